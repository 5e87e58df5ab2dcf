#pragma once

// Text that a file or a caller supplied (a name, a key, a path), quoted in a message (internal). Every
// message that quotes such text goes through here, so the message stays one line of text that reads in its
// own order, and two different texts never read alike:
// - control bytes (a NUL would end the message where it stands, a line break would forge a line), bytes of
//   no valid UTF-8 sequence, the backslash and the quote itself are shown as \xNN;
// - the controls above ASCII that viewers take for line breaks or text direction (U+0080 to U+009F, the line
//   and paragraph separators U+2028 and U+2029, the marks and embeddings U+200E, U+200F, U+202A to U+202E
//   and the isolates U+2066 to U+2069) are shown as \u{XXXX}.
// A wide name (UTF-32) is quoted alike: what has no UTF-8 form (a surrogate, a value above U+10FFFF) shows
// as \u{XXXX} too.

#include <io/detail/Utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Zan::detail {

namespace quoting {

inline constexpr char hex[] = "0123456789ABCDEF";

// Code points shown as \xNN: one byte each.
inline bool isByteEscaped(std::uint32_t c) {
    return c < 0x20 || c == 0x7F || c == '"' || c == '\\';
}

// Code points above ASCII shown as \u{XXXX}.
inline bool isControlEscaped(std::uint32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

inline void appendByte(std::string& out, unsigned char b) {
    out += {'\\', 'x', hex[b >> 4], hex[b & 15]};
}

// \u{XXXX}: at least four hex digits, more where the value needs them.
inline void appendCodePoint(std::string& out, std::uint32_t c) {
    out += "\\u{";
    int digits = 4;
    while (digits < 8 && (c >> (4 * digits)) != 0)
        ++digits;
    for (int d = digits; d-- > 0;)
        out += hex[(c >> (4 * d)) & 15];
    out += '}';
}

} // namespace quoting

// text with the characters above escaped, without quotes.
inline std::string escapedText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::uint32_t c = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        if (!decodeUtf8(text, i, c) || quoting::isByteEscaped(c)) {
            quoting::appendByte(out, static_cast<unsigned char>(text[from]));
            i = from + 1;
        } else if (quoting::isControlEscaped(c)) {
            quoting::appendCodePoint(out, c);
        } else {
            out.append(text, from, i - from);
        }
    }
    return out;
}

// text between double quotes, escaped as escapedText does.
inline std::string quotedText(std::string_view text) {
    return '"' + escapedText(text) + '"';
}

// A wide text between double quotes: each character as its UTF-8 form would be quoted, and one without a
// UTF-8 form as \u{XXXX}.
inline std::string quotedText(std::wstring_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (const wchar_t w : text) {
        const auto c = static_cast<std::uint32_t>(w);
        if (quoting::isByteEscaped(c))
            quoting::appendByte(out, static_cast<unsigned char>(c));
        else if (quoting::isControlEscaped(c) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            quoting::appendCodePoint(out, c);
        else
            appendUtf8(out, c);
    }
    return out + '"';
}

} // namespace Zan::detail
