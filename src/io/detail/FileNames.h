#pragma once

// File names that callers give, converted between UTF-8 and wide text (internal). A name that has no form in
// the other encoding is refused with a message that quotes it, so that the caller learns which name it was.

#include <io/StringConversions.h>
#include <io/detail/QuotedText.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace Zan::detail {

// The wide form of a UTF-8 name; a name that is not UTF-8 (a Latin-1 "caf\xE9.qpx") throws std::range_error
// "<operation>: the file name "caf\xE9.qpx" is not valid UTF-8".
inline std::wstring wideFileName(const std::string& name, const char* operation) {
    try {
        return StringConversions::utf8_to_wstring(name);
    } catch (const std::range_error&) {
        throw std::range_error(std::string(operation) + ": the file name " + quotedText(name) +
                               " is not valid UTF-8");
    }
}

// The UTF-8 form of a wide name; one holding a surrogate or a value above U+10FFFF throws std::range_error
// "<operation>: the file name "\u{D800}.qpx" has no UTF-8 form".
inline std::string utf8FileName(const std::wstring& name, const char* operation) {
    try {
        return StringConversions::wstring_to_utf8(name);
    } catch (const std::range_error&) {
        throw std::range_error(std::string(operation) + ": the file name " +
                               quotedText(std::wstring_view(name)) + " has no UTF-8 form");
    }
}

// Whether a name holds a zero character: the system ends a name there, so such a name would open another
// file than the one it spells.
template <typename Char>
bool holdsZero(const std::basic_string<Char>& name) {
    return name.find(Char(0)) != std::basic_string<Char>::npos;
}

} // namespace Zan::detail
