#pragma once

// Text that a file supplied (a name, a key, a path), quoted in a message (internal). Every message that
// quotes such text goes through here: control bytes (a NUL would end the message where it stands, a line
// break would forge a line), bytes of no valid UTF-8 sequence, the backslash and the quote itself are shown
// as \xNN, so the message stays one line of text and two different texts never read alike.

#include <io/detail/Utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Zan::detail {

// text with the bytes above shown as \xNN, without quotes.
inline std::string escapedText(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    std::uint32_t c = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        if (decodeUtf8(text, i, c) && c >= 0x20 && c != 0x7F && c != '"' && c != '\\') {
            out.append(text, from, i - from);
            continue;
        }
        const auto b = static_cast<unsigned char>(text[from]);
        i = from + 1;
        out += {'\\', 'x', hex[b >> 4], hex[b & 15]};
    }
    return out;
}

// text between double quotes, escaped as escapedText does.
inline std::string quotedText(std::string_view text) {
    return '"' + escapedText(text) + '"';
}

} // namespace Zan::detail
