#pragma once

// The UTF-8 encoder and decoder shared by the string conversions, the legacy strings and the metadata
// bridge's checks (internal).

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Zan::detail {

// Appends code point c (at most U+10FFFF; callers decide what to do with others and with surrogates).
inline void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Decodes the UTF-8 sequence that starts at text[i] into c and moves i past it. Returns false, leaving i
// and c, when no valid sequence starts there: a stray continuation byte, an overlong form, a surrogate, a
// value above U+10FFFF or a sequence cut short. i must be below text.size().
inline bool decodeUtf8(std::string_view text, std::size_t& i, std::uint32_t& c) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned lead = byte(i);
    if (lead < 0x80) {
        c = lead;
        ++i;
        return true;
    }
    std::size_t length;
    std::uint32_t value;
    std::uint32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    if (text.size() - i < length)
        return false;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned next = byte(i + k);
        if ((next & 0xC0) != 0x80)
            return false;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return false;
    c = value;
    i += length;
    return true;
}

// The offset of the first byte of text at which no valid UTF-8 sequence starts, or npos when it is all
// valid.
inline std::size_t invalidUtf8At(std::string_view text) {
    std::uint32_t c = 0;
    for (std::size_t i = 0; i < text.size();)
        if (!decodeUtf8(text, i, c))
            return i;
    return std::string_view::npos;
}

// What decoding does where no valid sequence starts (see decodeUtf8): Throw raises std::range_error
// "wstring_convert::from_bytes"; Replace gives U+FFFD for the byte; Drop leaves the byte out. Decoding goes
// on at the next byte, so the text after a bad sequence is kept. No policy yields a surrogate, a value
// above U+10FFFF or a NUL from an overlong form.
enum class Utf8Policy { Throw, Replace, Drop };

// Decodes text, handing each code point to emit and the offset of each byte at which no valid sequence
// starts to bad (before the policy acts on it).
template <class Emit, class Bad>
void decodeUtf8Text(std::string_view text, Utf8Policy policy, Emit&& emit, Bad&& bad) {
    std::uint32_t c = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (decodeUtf8(text, i, c)) {
            emit(c);
            continue;
        }
        bad(i);
        if (policy == Utf8Policy::Throw)
            throw std::range_error("wstring_convert::from_bytes");
        if (policy == Utf8Policy::Replace)
            emit(0xFFFD);
        ++i;
    }
}

// The wide text of text under the policy.
inline std::wstring utf8ToWide(std::string_view text, Utf8Policy policy) {
    std::wstring out;
    out.reserve(text.size());
    decodeUtf8Text(
        text, policy, [&](std::uint32_t c) { out.push_back(static_cast<wchar_t>(c)); }, [](std::size_t) {});
    return out;
}

} // namespace Zan::detail
