#pragma once

// Files written beside their targets and renamed over them only once all of them are complete (internal).
//
// Every operation that replaces a user's file (split tiles, a merged image, a rewritten description, a frame
// file, a copy target) writes a temporary in the target's own folder, so that the rename stays on one file
// system and is atomic, and renames it over the target only when everything it writes is complete. Until
// then, and whatever leaves the scope, every target keeps what it held (or stays absent). The rename gives
// the target's name a new file, so a hard link to a file outside is broken rather than written through.
//
// Nothing here needs hard links: where the file system refuses them (FAT, exFAT, many network and FUSE
// mounts), a replaced file is set aside by a rename instead, and comes back the same way. A commit flushes
// every new file to disk before its rename and every folder it changed after them, so that a power loss
// leaves the old file or the new one, never an empty one.
//
// Failures are sentences that name the caller's target (never a temporary) and the step, with the system's
// reason: "b/c/f.tif: keeping the previous file: Operation not permitted". Callers put their own operation
// in front and do not repeat the path.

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
    // that target names, made of a short fixed stem and a unique suffix (never of a part of target's name).
    // At commit the new file takes the mode of the file it replaces. Throws std::system_error when a chain
    // of links cannot be resolved.
    std::string stage(const std::string& target, Links links = Links::Follow);

    // Stages target as the file that source names, a symbolic link at source followed: a second name of
    // that file where the file system allows it, else a copy of it with its mode. Either way the file keeps
    // its own mode: a move does not change the file it moves. Throws std::system_error when source cannot
    // be linked nor copied (a link that leads nowhere, say).
    void stageExisting(const std::string& target, const std::string& source, Links links = Links::Replace);

    // Has commit remove path (not following a symbolic link) together with the renames: a move is the
    // source staged at the target (stageExisting) and the source removed. A path that does not exist counts
    // as removed.
    void remove(const std::string& path);

    // Renames every temporary over its target, then removes what remove named, all or nothing: when one
    // step fails, every target already replaced gets its old file back (a target that did not exist goes
    // again), every file already removed comes back, and every new file stays staged for another commit
    // (or for the destructor to remove). Before the renames each new file is flushed to disk, and after
    // them each folder changed, once. A new file keeps the mode it was created with when it replaces no
    // file. False on failure, with the reason in *error when error is not null; after success nothing
    // stays staged.
    bool commit(std::string* error = nullptr);

    // The names the temporaries will take (symbolic links resolved as asked), in staging order.
    std::vector<std::string> targets() const;

private:
    struct File {
        std::string name;      // as the caller gave it, for messages
        std::string target;    // where the new file goes (links resolved as asked)
        std::string temporary; // the new file
        std::string backup;    // the replaced file's second name while the commit runs
        bool existed = false;
        bool setAside = false; // the replaced file is renamed to backup, not linked
        bool ownMode = false;  // an existing file staged under a new name: its mode is its own
    };
    struct Removal {
        std::string path, aside;
    };
    File& add(const std::string& target, Links links);
    void rollBack(std::size_t replaced);
    void restoreRemovals(std::size_t removed);
    std::vector<File> files_;
    std::vector<Removal> removals_;
};

// Replaces target's contents with bytes through a temporary beside it: on failure target is left as it
// was, and the reason is in *error when error is not null.
bool replaceFile(const std::string& target, std::string_view bytes, StagedFiles::Links links,
                 std::string* error = nullptr);

// For tests: every hard link made for staging (keeping a replaced file, staging an existing one) fails with
// error, as on a file system without hard links; 0 lets them through again.
void refuseHardLinks(int error);

} // namespace Zan::detail
