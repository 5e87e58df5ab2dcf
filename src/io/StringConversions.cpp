/*
 * Converts text among wide strings, UTF-8 and UTF-16, one code point at a time, and throws
 * std::range_error on any wide value that is a surrogate or above U+10FFFF and on any unpaired
 * UTF-16 surrogate. UTF-8 decoding goes to detail::utf8ToWide with its throwing policy.
 */
#include <io/StringConversions.h>

#include <io/detail/Utf8.h>

#include <cstdint>
#include <stdexcept>

namespace Zan {
namespace StringConversions {
namespace {

const char* const kToBytes = "wstring_convert::to_bytes";

bool isScalarValue(std::uint32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

void appendUtf16(std::u16string& out, std::uint32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        // Splits into a surrogate pair, e.g. U+1F600: 0xF600 gives high 0xD800|0x3D = 0xD83D and
        // low 0xDC00|0x200 = 0xDE00.
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
}

} // namespace

std::string wstring_to_utf8(const std::wstring& text) {
    std::string out;
    // A lower bound: each character yields at least one byte.
    out.reserve(text.size());
    for (wchar_t w : text) {
        const auto c = static_cast<std::uint32_t>(w);
        if (!isScalarValue(c))
            throw std::range_error(kToBytes);
        detail::appendUtf8(out, c);
    }
    return out;
}

std::wstring utf8_to_wstring(const std::string& text) {
    return detail::utf8ToWide(text, detail::Utf8Policy::Throw);
}

std::wstring utf16_to_wstring(const std::u16string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate must be followed by a low one; one at the end of the text also
            // throws.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                throw std::range_error(kToBytes);
            const std::uint32_t low = text[++i];
            // E.g. 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            throw std::range_error(kToBytes);
        } else {
            out.push_back(static_cast<wchar_t>(unit));
        }
    }
    return out;
}

std::u16string wstring_to_utf16(const std::wstring& text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        const auto c = static_cast<std::uint32_t>(w);
        if (!isScalarValue(c))
            throw std::range_error(kToBytes);
        appendUtf16(out, c);
    }
    return out;
}

} // namespace StringConversions
} // namespace Zan
