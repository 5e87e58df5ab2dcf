#pragma once

// Files written beside their targets and renamed over them only once all of them are complete (internal).
//
// Every operation that replaces a user's file (split tiles, a merged image, a rewritten description, a frame
// file, a copy target) writes a temporary in the target's own folder, so that the rename stays on one file
// system and is atomic, and renames it over the target only when everything it writes is complete. Until
// then, and whatever leaves the scope, every target keeps what it held (or stays absent). The rename gives
// the target's name a new file, so a hard link to a file outside is broken rather than written through.

#include <string>
#include <string_view>
#include <vector>

namespace Zan::detail {

class StagedFiles {
public:
    // How a target that is a symbolic link is treated.
    enum class Links {
        Follow,  // the file the link names receives the result, with that file's mode; the link stays
        Replace, // the link itself is replaced by the new file
    };

    StagedFiles() = default;
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;
    // Removes every temporary not committed; the targets keep what they held.
    ~StagedFiles();

    // The name to write target's new bytes to: a file that does not exist yet, in the folder of the file
    // that target names. Throws std::system_error when a chain of links cannot be resolved.
    std::string stage(const std::string& target, Links links = Links::Follow);

    // Has commit remove path (not following a symbolic link) together with the renames: a move is a new
    // file staged at the target (a hard link to the source where the file system allows it) and the source
    // removed. A path that does not exist counts as removed.
    void remove(const std::string& path);

    // Renames every temporary over its target, then removes what remove named, all or nothing: when one
    // step fails, every target already replaced gets its old file back (a target that did not exist goes
    // again), every file already removed comes back, and every temporary is removed. A replaced file's mode
    // passes to the new one; a new file keeps the mode it was created with. False on failure, with the
    // reason in *error when error is not null.
    bool commit(std::string* error = nullptr);

    // The names the temporaries will take (symbolic links resolved as asked), in staging order.
    std::vector<std::string> targets() const;

private:
    struct File {
        std::string target, temporary, backup;
        bool existed = false;
    };
    struct Removal {
        std::string path, aside;
    };
    void rollBack(std::size_t replaced);
    std::vector<File> files_;
    std::vector<Removal> removals_;
};

// Replaces target's contents with bytes through a temporary beside it: on failure target is left as it
// was, and the reason is in *error when error is not null.
bool replaceFile(const std::string& target, std::string_view bytes, StagedFiles::Links links,
                 std::string* error = nullptr);

} // namespace Zan::detail
