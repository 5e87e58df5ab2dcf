// What a JSON set's description holds: the door of stored values, the description read within its
// nesting, and a teardown that allocates nothing.

#include <jsonset/detail/StoredJson.h>

#include <io/detail/QuotedText.h>
#include <io/detail/Utf8.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace Zan::detail {

namespace {

using json = nlohmann::json;

std::uint64_t decimalDigits(std::uint64_t value) {
    std::uint64_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// The compact text of a scalar, at the least: floats print at least three characters ("1.0").
std::uint64_t scalarBytes(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return 4;
    case json::value_t::boolean:
        return value.get<bool>() ? 4 : 5;
    case json::value_t::number_integer: {
        const auto v = value.get<std::int64_t>();
        return v < 0 ? 1 + decimalDigits(0 - static_cast<std::uint64_t>(v))
                     : decimalDigits(static_cast<std::uint64_t>(v));
    }
    case json::value_t::number_unsigned:
        return decimalDigits(value.get<std::uint64_t>());
    case json::value_t::number_float:
        return 3;
    case json::value_t::string:
        return value.get_ref<const std::string&>().size() + 2;
    default:
        return 2;
    }
}

// A container's brackets and the commas between its members.
std::uint64_t containerBytes(const json& value) {
    return 2 + (value.empty() ? 0 : value.size() - 1);
}

std::string hexByte(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

std::string notUtf8(std::string_view text, std::size_t at) {
    return "that is not UTF-8 (byte " + hexByte(static_cast<unsigned char>(text[at])) + " at offset " +
           std::to_string(at) + ")";
}

// The walk of storableJson and jsonTextBytes, depth first. Each level is a call, so the depth of the walk
// is bounded by the nesting checked on the way down, and each call knows its place from its parent's, so a
// refusal can name it without anything kept for the values taken.
class Walk {
public:
    // No checks when operation is null.
    Walk(const char* operation, const StoredMember* member, std::size_t levels)
        : operation_(operation), member_(member), levels_(levels) {}

    std::uint64_t run(const json& value) { return visit(value, nullptr, 0); }

private:
    // A member visited: its name (objects) or its index (arrays), and where its container lies.
    struct Place {
        const Place* parent;
        const std::string* key;
        std::size_t index;
    };

    bool checks() const { return operation_ != nullptr; }

    // The operation and the quoted place.
    std::string where(const Place* place) const {
        std::vector<const Place*> chain;
        for (; place; place = place->parent)
            chain.push_back(place);
        std::string path = member_->text();
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            path += '/' + ((*it)->key ? *(*it)->key : std::to_string((*it)->index));
        return std::string(operation_) + ": " + quotedText(path);
    }

    std::uint64_t visit(const json& value, const Place* place, std::size_t depth) {
        if (!value.is_structured())
            return scalar(value, place);
        if (checks() && depth >= levels_)
            throw std::runtime_error(std::string(operation_) + ": " + quotedText(member_->text()) +
                                     " is nested deeper than " + std::to_string(levels_) + " levels");
        std::uint64_t bytes = containerBytes(value);
        if (value.is_object()) {
            for (auto it = value.cbegin(); it != value.cend(); ++it) {
                const Place member{place, &it.key(), 0};
                if (checks())
                    if (const std::size_t bad = invalidUtf8At(it.key()); bad != std::string_view::npos)
                        throw std::range_error(where(&member) + " is a name " + notUtf8(it.key(), bad));
                bytes += it.key().size() + 3 + visit(*it, &member, depth + 1);
            }
        } else {
            std::size_t index = 0;
            for (const json& item : value) {
                const Place member{place, nullptr, index++};
                bytes += visit(item, &member, depth + 1);
            }
        }
        return bytes;
    }

    std::uint64_t scalar(const json& value, const Place* place) const {
        if (checks()) {
            if (value.is_string()) {
                const std::string& text = value.get_ref<const std::string&>();
                if (const std::size_t bad = invalidUtf8At(text); bad != std::string_view::npos)
                    throw std::range_error(where(place) + " holds text " + notUtf8(text, bad));
            } else if (value.is_number_float()) {
                const double v = value.get<double>();
                if (!std::isfinite(v))
                    throw std::runtime_error(where(place) + " holds " +
                                             (std::isnan(v) ? "NaN"
                                              : v > 0       ? "infinity"
                                                            : "-infinity") +
                                             ", which a description cannot store");
            }
        }
        return scalarBytes(value);
    }

    const char* operation_;
    const StoredMember* member_;
    std::size_t levels_;
};

// The library's document builder, with the depth of what is open counted: an object or array beyond the
// limit is refused when it opens, so that a file of nothing but "[" costs the limit's levels.
class NestingBoundedBuilder {
public:
    NestingBoundedBuilder(json& result, std::size_t limit, const std::string& what)
        : builder_(result, true), limit_(limit), what_(what) {}

    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return builder_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return builder_.number_float(value, text);
    }
    bool string(json::string_t& value) { return builder_.string(value); }
    bool binary(json::binary_t& value) { return builder_.binary(value); }
    bool start_object(std::size_t members) {
        enter();
        return builder_.start_object(members);
    }
    bool key(json::string_t& value) { return builder_.key(value); }
    bool end_object() {
        --depth_;
        return builder_.end_object();
    }
    bool start_array(std::size_t members) {
        enter();
        return builder_.start_array(members);
    }
    bool end_array() {
        --depth_;
        return builder_.end_array();
    }
    // The builder throws the error as what it is (a parse error keeps its type).
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return builder_.parse_error(position, token, error);
    }

private:
    void enter() {
        if (++depth_ > limit_)
            throw std::runtime_error(what_ + ": nested deeper than " + std::to_string(limit_) + " levels");
    }

    nlohmann::detail::json_sax_dom_parser<json> builder_;
    std::size_t limit_;
    const std::string& what_;
    std::size_t depth_ = 0;
};

// Empties value's members, deepest first; depth bounds the recursion, beyond it the library tears down.
void release(json& value, std::size_t depth) noexcept {
    if (depth > 4096)
        return;
    if (value.is_array()) {
        auto& members = value.get_ref<json::array_t&>();
        while (!members.empty()) {
            release(members.back(), depth + 1);
            members.pop_back();
        }
    } else if (value.is_object()) {
        auto& members = value.get_ref<json::object_t&>();
        while (!members.empty()) {
            const auto last = std::prev(members.end());
            release(last->second, depth + 1);
            members.erase(last);
        }
    }
}

} // namespace

std::string StoredMember::text() const {
    return frame < 0 ? std::string(key) : "frames/" + std::to_string(frame) + "/" + key;
}

std::uint64_t storableJson(const json& value, const char* operation, const StoredMember& member,
                           std::size_t levels) {
    return Walk(operation, &member, levels).run(value);
}

std::uint64_t jsonTextBytes(const json& value) {
    return Walk(nullptr, nullptr, 0).run(value);
}

json parseWithinNesting(std::istream& in, std::size_t limit, const std::string& what) {
    json result;
    NestingBoundedBuilder builder(result, limit, what);
    json::sax_parse(in, &builder);
    return result;
}

void releaseJson(json& value) noexcept {
    release(value, 0);
}

} // namespace Zan::detail
