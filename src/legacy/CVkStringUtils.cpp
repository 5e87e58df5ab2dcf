/*
 * Static helpers for wide C strings, number parsing and conversion between wide text and UTF-8;
 * they keep no state, and Initialize and Uninitialize do nothing. The number parsers read under a
 * scoped C locale. The UTF-8 converters build the whole result in a std::string or std::wstring
 * first, then replace the output string's contents. They return false when some character could
 * not be carried over.
 */
#include <legacy/CVkStringUtils.h>

#include <io/detail/Utf8.h>
#include <legacy/detail/VkFormat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

namespace ZanLegacy {

unsigned long CVkStringUtils::GetWStringLen(const wchar_t* text) {
    return text ? std::wcslen(text) : 0;
}

// Copies at most n characters and stops early at the source terminator. It then terminates dst at
// the count copied, so dst needs room for n+1 characters. Returns the position in src just after
// the last copied character: for src "abc" and n 2, dst becomes "ab" and the result points at "c".
// A null dst copies nothing and returns src unchanged.
const wchar_t* CVkStringUtils::WStringCopy(wchar_t* dst, const wchar_t* src, int n) {
    if (!dst)
        return src;
    int i = 0;
    if (src)
        for (; i < n && src[i]; ++i)
            dst[i] = src[i];
    dst[i] = 0;
    return src ? src + i : src;
}

void CVkStringUtils::Initialize() {}

void CVkStringUtils::Uninitialize() {}

bool CVkStringUtils::ToNumber(CVkStringW text, unsigned int& value) {
    detail::ScopedCLocale cLocale;
    std::swscanf(text.GetString(), L"%ud", &value);
    return true;
}

bool CVkStringUtils::ToNumber(CVkStringW text, int& value) {
    detail::ScopedCLocale cLocale;
    std::swscanf(text.GetString(), L"%d", &value);
    return true;
}

bool CVkStringUtils::ToNumber(CVkStringA text, unsigned int& value) {
    detail::ScopedCLocale cLocale;
    value = static_cast<unsigned int>(std::strtol(text.GetString(), nullptr, 10));
    return true;
}

bool CVkStringUtils::ToNumber(CVkStringA text, int& value) {
    detail::ScopedCLocale cLocale;
    value = static_cast<int>(std::strtol(text.GetString(), nullptr, 10));
    return true;
}

bool CVkStringUtils::WtoUTF8(const wchar_t* text, CVkStringA& out) {
    std::string bytes;
    bool ok = true;
    for (const wchar_t* p = text; p && *p; ++p) {
        // A code above U+10FFFF is written as '!' and makes the result false; the text after it is
        // still converted.
        const auto c = static_cast<std::uint32_t>(*p);
        if (c <= 0x10FFFF) {
            Zan::detail::appendUtf8(bytes, c);
        } else {
            bytes.push_back('!');
            ok = false;
        }
    }
    out.Empty();
    out.AddChars(bytes.c_str(), -1);
    return ok;
}

bool CVkStringUtils::UTF8toW(const char* text, CVkStringW& out) {
    return UTF8toWn(text, out, UINT_MAX);
}

bool CVkStringUtils::UTF8toWn(const char* text, CVkStringW& out, unsigned int n) {
    // At most n bytes are read, fewer when a terminator comes first, so UTF8toW's UINT_MAX means
    // "up to the terminator". A null text gives an empty result that reports success.
    const std::string_view bytes(text ? text : "", text ? ::strnlen(text, n) : 0);
    std::wstring chars;
    chars.reserve(bytes.size());
    // Bad sequences are dropped and the text after them kept; the result reports them, except bytes 0xF8
    // to 0xFF, which no form of UTF-8 ever held.
    bool ok = true;
    Zan::detail::decodeUtf8Text(
        bytes, Zan::detail::Utf8Policy::Drop,
        [&](std::uint32_t c) { chars.push_back(static_cast<wchar_t>(c)); },
        [&](std::size_t at) {
            if (static_cast<unsigned char>(bytes[at]) < 0xF8)
                ok = false;
        });
    out.Empty();
    out.AddChars(chars.c_str(), -1);
    return ok;
}

} // namespace ZanLegacy
