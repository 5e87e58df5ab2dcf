#include <io/StringConversions.h>
#include <io/detail/Utf8.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

using Zan::detail::Utf8Policy;
using Zan::detail::utf8ToWide;

namespace {

bool isScalar(wchar_t c) {
    const auto v = static_cast<std::uint32_t>(c);
    return v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF);
}

} // namespace

// Each byte at which no valid sequence starts is replaced or dropped, and decoding goes on at the next
// byte, so the text after it is kept.
TEST(Utf8Policy, BadSequencesAreReplacedOrDroppedAndTheTextAfterKept) {
    struct Case {
        const char* what;
        std::string utf8;
        std::wstring replaced;
        std::wstring dropped;
    };
    const Case cases[] = {
        {"surrogate D800",
         "a\xED\xA0\x80"
         "b",
         L"a\uFFFD\uFFFD\uFFFDb", L"ab"},
        {"above U+10FFFF",
         "a\xF4\x90\x80\x80"
         "b",
         L"a\uFFFD\uFFFD\uFFFD\uFFFDb", L"ab"},
        {"lead F7",
         "a\xF7\xBF\xBF\xBF"
         "b",
         L"a\uFFFD\uFFFD\uFFFD\uFFFDb", L"ab"},
        {"overlong NUL",
         "ab\xC0\x80"
         "cd",
         L"ab\uFFFD\uFFFDcd", L"abcd"},
        {"overlong three bytes",
         "a\xE0\x80\xAF"
         "b",
         L"a\uFFFD\uFFFD\uFFFDb", L"ab"},
        {"overlong four bytes",
         "a\xF0\x80\x80\xAF"
         "b",
         L"a\uFFFD\uFFFD\uFFFD\uFFFDb", L"ab"},
        {"cut short by a letter", "\xC3z", L"\uFFFDz", L"z"},
        {"cut short by a lead byte", "\xE2\x82\xC3\xA9", L"\uFFFD\uFFFD\u00e9", L"\u00e9"},
        {"cut short by the end", "ab\xE2\x82", L"ab\uFFFD\uFFFD", L"ab"},
        {"valid", "x\xE2\x82\xAC\xF0\x9F\x98\x80", L"x\u20ac\U0001F600", L"x\u20ac\U0001F600"},
        // The other side of the refusals above: the values next to them, and U+FFFD itself, are kept.
        {"valid edges", "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", L"\u0080\uD7FF\uE000\U0010FFFF",
         L"\u0080\uD7FF\uE000\U0010FFFF"},
        {"U+FFFD itself",
         "a\xEF\xBF\xBD"
         "b",
         L"a\uFFFDb", L"a\uFFFDb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8ToWide(c.utf8, Utf8Policy::Replace), c.replaced);
        EXPECT_EQ(utf8ToWide(c.utf8, Utf8Policy::Drop), c.dropped);
        if (c.replaced != c.dropped) {
            EXPECT_THROW(utf8ToWide(c.utf8, Utf8Policy::Throw), std::range_error);
        } else {
            EXPECT_EQ(utf8ToWide(c.utf8, Utf8Policy::Throw), c.dropped);
        }
    }
}

// Random bytes, biased towards the lead and continuation bytes: no policy ever yields a value that is not
// a Unicode scalar or a NUL the bytes do not hold; Replace gives one U+FFFD per bad byte, Drop none, and
// Throw throws exactly when some byte is bad.
TEST(Utf8Policy, NoPolicyYieldsAnythingButScalarsOfTheText) {
    std::mt19937 random(61);
    const unsigned char favoured[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                      0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF, 0xA0, 0x90};
    for (int round = 0; round < 20000; ++round) {
        std::string bytes(random() % 12, '\0');
        for (char& b : bytes)
            b = static_cast<char>(random() % 2 ? favoured[random() % sizeof favoured] : random() % 256);
        std::size_t bad = 0;
        std::wstring replaced;
        Zan::detail::decodeUtf8Text(
            bytes, Utf8Policy::Replace, [&](std::uint32_t c) { replaced.push_back(static_cast<wchar_t>(c)); },
            [&](std::size_t) { ++bad; });
        const std::wstring dropped = utf8ToWide(bytes, Utf8Policy::Drop);
        const std::size_t nuls = std::count(bytes.begin(), bytes.end(), '\0');
        for (const std::wstring* text : {static_cast<const std::wstring*>(&replaced), &dropped}) {
            for (wchar_t c : *text)
                ASSERT_TRUE(isScalar(c)) << std::hex << static_cast<std::uint32_t>(c);
            ASSERT_EQ(static_cast<std::size_t>(std::count(text->begin(), text->end(), L'\0')), nuls);
        }
        ASSERT_EQ(static_cast<std::size_t>(std::count(replaced.begin(), replaced.end(), L'\uFFFD')) -
                      static_cast<std::size_t>(std::count(dropped.begin(), dropped.end(), L'\uFFFD')),
                  bad);
        ASSERT_EQ(replaced.size(), dropped.size() + bad);
        ASSERT_EQ(bad == 0, Zan::detail::invalidUtf8At(bytes) == std::string::npos);
        if (bad) {
            ASSERT_THROW(Zan::StringConversions::utf8_to_wstring(bytes), std::range_error);
        } else {
            ASSERT_EQ(Zan::StringConversions::utf8_to_wstring(bytes), dropped);
        }
    }
}
