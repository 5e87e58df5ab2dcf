#pragma once

// What a JSON set's description holds (internal): the one door of values that enter it, reading it with
// its nesting refused as it is read, and letting go of it without allocating.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

namespace Zan::detail {

// Where a value goes in the description: the member key of the document, or of frame's entry in "frames".
struct StoredMember {
    const char* key;
    long long frame = -1; // -1: a member of the document itself

    // "textInfo", "frames/3/metadata".
    std::string text() const;
};

// The one door of values a set stores in its description, taken by every setter and frame write before
// anything changes: what writing the description back, or reading it again, would refuse is refused here,
// where the caller still holds the value. levels is how deep value may nest (the description's limit less
// the levels above member). Refusals name operation and the value's place, member first
// ("textInfo/description"), quoted:
//   text or a member name that is not UTF-8: std::range_error "... holds text that is not UTF-8 (byte 0xB5
//     at offset 2)" or "... is a name that is not UTF-8 (...)";
//   a number that is not finite: std::runtime_error "... holds NaN|infinity|-infinity, which a description
//     cannot store";
//   nesting deeper than levels: std::runtime_error "... is nested deeper than <levels> levels".
// Returns the length of value's compact text, at the least (quotes and separators counted, escapes not).
// Allocates nothing unless it refuses.
std::uint64_t storableJson(const nlohmann::json& value, const char* operation, const StoredMember& member,
                           std::size_t levels);

// The length of value's compact text, at the least, as storableJson counts it, without its checks (for a
// value the description holds already, which is no deeper than the description's limit).
std::uint64_t jsonTextBytes(const nlohmann::json& value);

// The JSON value of in, read as the library's parser reads it (its errors, strict to the end), except
// that an object or array nested deeper than limit is refused as soon as it opens, with
// std::runtime_error "<what>: nested deeper than <limit> levels": what is refused is never built.
nlohmann::json parseWithinNesting(std::istream& in, std::size_t limit, const std::string& what);

// Empties value from its leaves up, so that tearing it down allocates nothing: the library's own teardown
// first copies a container's members aside, which for a large document under memory pressure would fail
// inside a destructor and end the process. Leaves value an empty container or a scalar.
void releaseJson(nlohmann::json& value) noexcept;

} // namespace Zan::detail
