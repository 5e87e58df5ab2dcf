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
        return v < 0 ? 1 + decimalDigits(0 - static_cast<std::uint64_t>(v)) : decimalDigits(static_cast<std::uint64_t>(v));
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

// The walk of storableJson and jsonTextBytes: depth first, without recursion, each open container with
// the member being visited, so that a refusal can name the value's place.
class Walk {
public:
    Walk(const std::string* operation, const std::string* member, std::size_t levels)
        : operation_(operation), member_(member), levels_(levels) {}

    std::uint64_t run(const json& value) {
        if (!value.is_structured()) {
            scalar(value);
            return bytes_;
        }
        enter(value);
        while (!stack_.empty()) {
            Open& open = stack_.back();
            if (open.at == open.node->cend()) {
                stack_.pop_back();
                if (!stack_.empty())
                    next(stack_.back());
                continue;
            }
            if (open.node->is_object()) {
                const std::string& key = open.at.key();
                if (checks())
                    if (const std::size_t bad = invalidUtf8At(key); bad != std::string_view::npos)
                        throw std::range_error(where() + " is a name " + notUtf8(key, bad));
                bytes_ += key.size() + 3;
            }
            const json& child = *open.at;
            if (child.is_structured()) {
                enter(child); // open may dangle from here on
                continue;
            }
            scalar(child);
            next(open);
        }
        return bytes_;
    }

private:
    struct Open {
        const json* node;
        json::const_iterator at;
        std::size_t index;
    };

    bool checks() const { return operation_ != nullptr; }

    static void next(Open& open) {
        ++open.at;
        ++open.index;
    }

    // The operation and the place of the value being visited.
    std::string where() const {
        std::string path = *member_;
        for (const Open& open : stack_) {
            path += '/';
            path += open.node->is_object() ? open.at.key() : std::to_string(open.index);
        }
        return *operation_ + ": " + quotedText(path);
    }

    void enter(const json& value) {
        if (checks() && stack_.size() >= levels_)
            throw std::runtime_error(*operation_ + ": " + quotedText(*member_) + " is nested deeper than " +
                                     std::to_string(levels_) + " levels");
        bytes_ += containerBytes(value);
        stack_.push_back({&value, value.cbegin(), 0});
    }

    void scalar(const json& value) {
        if (checks()) {
            if (value.is_string()) {
                const std::string& text = value.get_ref<const std::string&>();
                if (const std::size_t bad = invalidUtf8At(text); bad != std::string_view::npos)
                    throw std::range_error(where() + " holds text " + notUtf8(text, bad));
            } else if (value.is_number_float()) {
                const double v = value.get<double>();
                if (!std::isfinite(v))
                    throw std::runtime_error(where() + " holds " +
                                             (std::isnan(v) ? "NaN" : v > 0 ? "infinity" : "-infinity") +
                                             ", which a description cannot store");
            }
        }
        bytes_ += scalarBytes(value);
    }

    const std::string* operation_;
    const std::string* member_;
    std::size_t levels_;
    std::vector<Open> stack_;
    std::uint64_t bytes_ = 0;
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

std::uint64_t storableJson(const json& value, const std::string& operation, const std::string& member,
                           std::size_t levels) {
    return Walk(&operation, &member, levels).run(value);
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
