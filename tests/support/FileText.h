#pragma once

// Whole files and trees of them as text, for tests that compare what a writer left on disk.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ZanTest {

// Every byte of the file; empty when it cannot be read.
inline std::string readFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file's content with text.
inline void writeFileText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every file below dir, hidden ones included, with its bytes; folders by name with a trailing "/".
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = std::filesystem::relative(entry.path(), dir).string();
        if (entry.is_symlink()) {
            files[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            files[name + "/"] = "";
        } else {
            files[name] = readFileText(entry.path());
        }
    }
    return files;
}

// The names that before and after do not share, or hold with other bytes.
inline std::vector<std::string> changedFiles(const std::map<std::string, std::string>& before,
                                             const std::map<std::string, std::string>& after) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : before) {
        const auto it = after.find(name);
        if (it == after.end())
            names.push_back(name + " (gone)");
        else if (it->second != bytes)
            names.push_back(name + " (changed)");
    }
    for (const auto& [name, bytes] : after)
        if (!before.contains(name))
            names.push_back(name + " (new)");
    return names;
}

} // namespace ZanTest
