#include <io/StringConversions.h>
#include <io/detail/QuotedText.h>

#include "support/Expect.h"
#include "support/FuzzSeeds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

using namespace Zan::StringConversions;

namespace {

template <typename F>
std::string rangeErrorOf(F&& f) {
    return ZanTest::messageOf<std::range_error>(f);
}

} // namespace

TEST(StringConversions, RoundTripsAcrossAllThreeEncodings) {
    struct Case {
        std::wstring wide;
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {L"", "", u""},
        {L"abc", "abc", u"abc"},
        {L"\u00e9", "\xC3\xA9", u"\u00e9"},
        {L"\u20ac", "\xE2\x82\xAC", u"\u20ac"},
        {L"\U0001F600", "\xF0\x9F\x98\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},
        {L"\U0010FFFF", "\xF4\x8F\xBF\xBF", std::u16string{char16_t(0xDBFF), char16_t(0xDFFF)}},
        {std::wstring(1, L'\0') + L"x", std::string(1, '\0') + "x", std::u16string(1, u'\0') + u"x"},
        // A byte-order mark is an ordinary character: neither written nor consumed.
        {L"\ufeffa",
         "\xEF\xBB\xBF"
         "a",
         u"\ufeffa"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wstring_to_utf8(c.wide), c.utf8);
        EXPECT_EQ(utf8_to_wstring(c.utf8), c.wide);
        EXPECT_EQ(wstring_to_utf16(c.wide), c.utf16);
        EXPECT_EQ(utf16_to_wstring(c.utf16), c.wide);
    }
    EXPECT_EQ(utf8_to_wstring("\xF0\x9F\x98\x80").size(), 1u);
}

TEST(StringConversions, RefusesInvalidUtf8) {
    const std::string bad[] = {
        "\xC3",             // truncated two-byte sequence
        "a\xE2\x82",        // truncated three-byte sequence
        "\xF0\x9F\x98",     // truncated four-byte sequence
        "\x80",             // lone continuation byte
        "\xC0\xAF",         // overlong '/'
        "\xE0\x80\xAF",     // overlong
        "\xED\xA0\x80",     // encoded surrogate D800
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xC3\x28",         // bad continuation
        "\xFF",
    };
    for (const std::string& text : bad) {
        EXPECT_EQ(rangeErrorOf([&] { utf8_to_wstring(text); }), "wstring_convert::from_bytes") << text;
    }
}

TEST(StringConversions, RefusesUnencodableWideAndUtf16) {
    const std::wstring badWide[] = {std::wstring(1, wchar_t(0x110000)), std::wstring(1, wchar_t(0xD800)),
                                    L"ok" + std::wstring(1, wchar_t(0xDFFF))};
    for (const std::wstring& text : badWide) {
        EXPECT_EQ(rangeErrorOf([&] { wstring_to_utf8(text); }), "wstring_convert::to_bytes");
        EXPECT_EQ(rangeErrorOf([&] { wstring_to_utf16(text); }), "wstring_convert::to_bytes");
    }
    const std::u16string badUtf16[] = {std::u16string{char16_t(0xD800)},
                                       std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
                                       std::u16string{u'a', char16_t(0xD83D), u'b'}};
    for (const std::u16string& text : badUtf16)
        EXPECT_EQ(rangeErrorOf([&] { utf16_to_wstring(text); }), "wstring_convert::to_bytes");
}

// Seeds of string_conversions_fuzz: one text in UTF-8, in UTF-16 units and as wide characters, and bytes that
// each decoder refuses.
TEST(StringConversionsFuzzSeeds, Write) {
    ZAN_SEED_DIRECTORY_OR_SKIP(dir);
    const std::wstring text = L"caf\u00e9 \u20ac \U0001F600 \U0010FFFF";
    saveSeed(dir, "utf8", wstring_to_utf8(text));
    const std::u16string units = wstring_to_utf16(text);
    saveSeed(dir, "utf16", units.data(), units.size() * sizeof(char16_t));
    saveSeed(dir, "wide", text.data(), text.size() * sizeof(wchar_t));
    const std::u16string lone{u'a', char16_t(0xD83D), u'b', u'c'};
    saveSeed(dir, "lone-surrogate", lone.data(), lone.size() * sizeof(char16_t));
    saveSeed(dir, "truncated-utf8", "ab\xE2\x82");
}

// Text from a file quoted in a message: one line of text whatever the file held, and two different texts
// never quoted alike.
TEST(QuotedText, ControlBytesInvalidBytesQuotesAndBackslashesAreShownAsHex) {
    const struct {
        std::string text, quoted;
    } cases[] = {
        {"plain.tif", "\"plain.tif\""},
        {"", "\"\""},
        {std::string("f.tif\0A", 7), "\"f.tif\\x00A\""},
        {"line\nforged", "\"line\\x0Aforged\""},
        {"\t\x1F\x7F", "\"\\x09\\x1F\\x7F\""},
        {"\"q\"", "\"\\x22q\\x22\""},
        {"a\\x00", "\"a\\x5Cx00\""},
        {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x94\xAC", "\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x94\xAC\""},
        {"\xFF\xC3", "\"\\xFF\\xC3\""},
        {"\xED\xA0\x80", "\"\\xED\\xA0\\x80\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(Zan::detail::quotedText(c.text), c.quoted);
    }
}

// The controls above ASCII that viewers take for line breaks or a change of direction are shown as \u{XXXX};
// their neighbours, and every other character, pass as they are.
TEST(QuotedText, LineAndDirectionControlsAreShownAsCodePoints) {
    const auto utf8 = [](std::uint32_t c) {
        std::string out;
        Zan::detail::appendUtf8(out, c);
        return out;
    };
    const std::uint32_t escaped[] = {0x80,   0x85,   0x9F,   0x200E, 0x200F, 0x2028, 0x2029, 0x202A,
                                     0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
    for (std::uint32_t c : escaped) {
        char expected[16];
        std::snprintf(expected, sizeof expected, "\\u{%04X}", c);
        EXPECT_EQ(Zan::detail::escapedText("a" + utf8(c) + "b"), "a" + std::string(expected) + "b") << c;
    }
    const std::uint32_t passed[] = {0x7E,   0xA0,   0xE9,   0x200D, 0x2010, 0x2027,
                                    0x202F, 0x2065, 0x206A, 0x4E2D, 0xFFFD, 0x10FFFF};
    for (std::uint32_t c : passed)
        EXPECT_EQ(Zan::detail::escapedText(utf8(c)), utf8(c)) << c;
    // A frame name that would break the line and turn the rest of the message around stays one line.
    EXPECT_EQ(Zan::detail::quotedText("f\xC2\x85x\xE2\x80\xA8y\xE2\x80\xAEz.tif"),
              "\"f\\u{0085}x\\u{2028}y\\u{202E}z.tif\"");
}

// A wide name reads as its UTF-8 form would; what has no UTF-8 form shows as its value.
TEST(QuotedText, WideTextIsQuotedAsItsUtf8FormAndUnencodableCharactersAsValues) {
    const struct {
        std::wstring text;
        std::string quoted;
    } cases[] = {
        {L"caf\u00e9.qpx", "\"caf\xC3\xA9.qpx\""},
        {L"a\"b\\c\nd", "\"a\\x22b\\x5Cc\\x0Ad\""},
        {std::wstring(L"x\0y", 3), "\"x\\x00y\""},
        {L"\u2028\u202e\U0001F600", "\"\\u{2028}\\u{202E}\xF0\x9F\x98\x80\""},
        {std::wstring{L'a', wchar_t(0xD800), wchar_t(0xDFFF)}, "\"a\\u{D800}\\u{DFFF}\""},
        {L"\u4e2d\uFFFD\U0010FFFF", "\"\xE4\xB8\xAD\xEF\xBF\xBD\xF4\x8F\xBF\xBF\""},
        {std::wstring{wchar_t(0x110000)}, "\"\\u{110000}\""},
        {std::wstring{wchar_t(-1)}, "\"\\u{FFFFFFFF}\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(Zan::detail::quotedText(std::wstring_view(c.text)), c.quoted);
    }
    // The same text in either width quotes alike.
    const std::wstring text = L"d\u00e9j\u00e0\u0085 vu\t.tif";
    EXPECT_EQ(Zan::detail::quotedText(std::wstring_view(text)),
              Zan::detail::quotedText(wstring_to_utf8(text)));
}
