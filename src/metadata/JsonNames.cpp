/*
 * Builds the keys of the raw-metadata document and the names of file chunks. A key is name + "_" +
 * suffix, it splits back at its last underscore, and unnamed items use "i" plus ten zero-padded
 * digits. Chunk names are a prefix followed by an index, a name, or both, ending in "!".
 */
#include <metadata/JsonBridge.h>

#include <charconv>
#include <cstdio>

namespace Zan {
namespace JsonMetadata {

std::string makeJsonItemName(const std::string& name, const std::string& suffix) {
    std::string key;
    key.reserve(name.size() + 1 + suffix.size());
    key.append(name).append(1, '_').append(suffix);
    return key;
}

std::string makeVariantItemName(const std::string& key, std::string& suffix) {
    const std::string::size_type p = key.rfind('_');
    // A key without an underscore is returned whole, both as the name and as the suffix.
    if (p == std::string::npos) {
        suffix = key;
        return key;
    }
    suffix = key.substr(p + 1);
    return key.substr(0, p);
}

std::string makeJsonArrayNameFromIndex(unsigned index) {
    char text[24];
    // Index 7 gives "i0000000007"; every 32-bit value fits within the ten digits and the buffer.
    std::snprintf(text, sizeof text, "i%010u", index);
    return text;
}

std::string chunkName(const std::string& prefix, unsigned index) {
    // Every frame read names its chunk: one allocation, no temporaries.
    char digits[10];
    // std::to_chars writes no terminator, so end marks where the digits stop; ten bytes hold every
    // 32-bit unsigned value.
    char* end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    std::string name;
    name.reserve(prefix.size() + static_cast<std::size_t>(end - digits) + 1);
    name.append(prefix).append(digits, end).push_back('!');
    return name;
}

std::string chunkName(const std::string& prefix, const std::string& name) {
    return prefix + name + "!";
}

std::string chunkName(const std::string& prefix, const std::string& name, unsigned index) {
    return prefix + name + std::to_string(index) + "!";
}

} // namespace JsonMetadata
} // namespace Zan
