/*
 * Checks JSON metadata values. Failures throw json type errors carrying the library's ids 302 and
 * 306, or runtime errors with readable messages. The cond* predicates first require a type and
 * throw on a mismatch, then test the value. nestingDepth measures depth with an explicit stack, so
 * a deeply nested document cannot exhaust the call stack before withinNesting, checkNesting or
 * checkMemberNesting refuses it.
 */
#include <metadata/detail/CheckedReads.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Zan {
namespace JsonMetadata {
namespace detail {

void throwCannotParseAttributes() {
    throw std::runtime_error("Cannot parse image attributes");
}

// Adds an article for messages: "an object", "an array", "a string"; null gets no article.
std::string kindOf(const json& value) {
    const std::string name = value.type_name();
    if (value.is_null())
        return name;
    return (value.is_object() || value.is_array() ? "an " : "a ") + name;
}

void requireNumber(const json& value) {
    if (!value.is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                       &value);
}

bool condNumber(const json& value) {
    requireNumber(value);
    return true;
}

bool condBoolean(const json& value) {
    (void)value.get<bool>(); // type error 302 for anything but a boolean
    return true;
}

// The type check comes first, so a string throws instead of yielding false; 0 and negatives yield
// false.
bool condPositiveNumber(const json& value) {
    requireNumber(value);
    return value.get<double>() > 0.0;
}

// The value as converted by jsonToInt32 must exceed zero.
bool condPositiveInteger(const json& value) {
    requireNumber(value);
    return jsonToInt32(value) > 0;
}

void requireObject(const json& o) {
    if (!o.is_object())
        throw json::type_error::create(306, std::string("cannot use value() with ") + o.type_name(), &o);
}

const json& memberOrNull(const json& o, const std::string& key) {
    // A static null gives a missing member a reference that stays valid after the call.
    static const json null;
    const json* m = member(o, key);
    return m ? *m : null;
}

const json* pointee(const json& doc, const json::json_pointer& ptr) {
    requireObject(doc);
    // contains is checked first, so a missing pointer gives null instead of an exception from at.
    return doc.contains(ptr) ? &doc.at(ptr) : nullptr;
}

// The root counts as depth 1 and scalars give 0. Once any node lies deeper than limit, limit + 1
// is returned without walking the rest: [[1]] gives 2, and with limit 1 the result is also 2.
std::size_t nestingDepth(const json& value, std::size_t limit) {
    if (!value.is_structured())
        return 0;
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > limit)
            return limit + 1;
        deepest = std::max(deepest, depth);
        for (const auto& child : *node)
            if (child.is_structured())
                pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

bool withinNesting(const json& value) {
    return nestingDepth(value, maxJsonNesting) <= maxJsonNesting;
}

void checkNesting(const json& value, const char* what, std::size_t limit) {
    if (nestingDepth(value, limit) > limit)
        throw std::runtime_error(std::string(what) + ": nested deeper than " + std::to_string(limit) +
                                 " levels");
}

void checkMemberNesting(const json& doc, const char* key, const char* builder) {
    // An absent member passes without a check.
    if (const json* part = member(doc, key))
        checkNesting(*part, (std::string(builder) + ": " + key).c_str());
}

} // namespace detail
} // namespace JsonMetadata
} // namespace Zan
