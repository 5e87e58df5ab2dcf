#pragma once

// Files written beside their targets and renamed over them only once all of them are complete (internal).
//
// Every operation that replaces a user's file (split tiles, a merged image, a rewritten description, a frame
// file, a copy target) writes a temporary in the target's own folder, so that the rename stays on one file
// system and is atomic, and renames it over the target only when everything it writes is complete. Until
// then, and whatever leaves the scope, every target keeps what it held (or stays absent). The rename gives
// the target's name a new file, so a hard link to a file outside is broken rather than written through.
//
// Nothing here needs hard links. Where the file system refuses them (FAT, exFAT, many network and FUSE
// mounts), the new file and the replaced one change names in one step (renameat2 with RENAME_EXCHANGE), and
// change back the same way; a process killed at any instant of a commit leaves every target with its old
// file or its new one. Only where the exchange is refused too is a replaced file set aside by a rename just
// before the new one takes its name: there a process killed between the two renames leaves the target's
// name empty, and the old file under a hidden ".zan-previous-" name beside it. (The last file of a commit
// that removes nothing is renamed straight over its target, and has no such instant.)
//
// A commit flushes every new file to disk through a descriptor of its own before its rename, and then gives
// it the owner and group (where the system allows: always for root, a group of their own for other users)
// and the mode of the file it replaces; a file staged under a new name is an existing file and keeps its
// own. After the renames it flushes every folder it changed, so that a power loss leaves the old file or the
// new one, never an empty one. That last flush is durability, not atomicity: a folder that cannot be opened
// (one others may write into but not list, of mode 0733) or flushed undoes nothing, and the commit succeeds.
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
    // At commit the new file takes the owner, group and mode of the file it replaces. Staging a target
    // again drops the new file staged for it before. Throws std::system_error when a chain of links cannot
    // be resolved.
    std::string stage(const std::string& target, Links links = Links::Follow);

    // Stages bytes as target's new content; false with the reason in *error when error is not null (and the
    // system's in errno).
    bool stage(const std::string& target, std::string_view bytes, Links links, std::string* error = nullptr);

    // Stages target as the file that source names, a symbolic link at source followed: a second name of
    // that file where the file system allows it, else a copy of it, flushed to disk, with its mode and (where
    // the system allows) its owner and group. Either way the file keeps its own: a move does not change the
    // file it moves. Throws std::system_error when source cannot be linked nor copied (a link that leads
    // nowhere, say).
    void stageExisting(const std::string& target, const std::string& source, Links links = Links::Replace);

    // Has commit remove path (not following a symbolic link) together with the renames: a move is the
    // source staged at the target (stageExisting) and the source removed. A path that does not exist counts
    // as removed.
    void remove(const std::string& path);

    // Takes over what other staged (and what it is to remove), to be committed with this staging's files;
    // other is left empty. A target staged here already gets other's new file.
    void adopt(StagedFiles& other);

    // The new file staged for target (named as it was staged), or empty: what a reader of the target sees
    // once this staging is committed.
    std::string staged(const std::string& target) const;

    bool empty() const { return files_.empty() && removals_.empty(); }

    // Renames every temporary over its target, then removes what remove named, all or nothing: when one
    // step fails, every target already replaced gets its old file back (a target that did not exist goes
    // again), every file already removed comes back, and every new file stays staged for another commit
    // (or for the destructor to remove). Before the renames each new file is flushed to disk and takes the
    // owner, group and mode of the file it replaces; after them each folder changed is flushed, once, and
    // whether that succeeds does not change the outcome. A new file keeps the owner and mode it was
    // created with when it replaces no file. False on failure, with the reason in *error when error is not
    // null; after success nothing stays staged.
    bool commit(std::string* error = nullptr);

    // The names the temporaries will take (symbolic links resolved as asked), in staging order.
    std::vector<std::string> targets() const;

private:
    // Where the file a target held is while a commit runs.
    enum class Previous {
        None,      // the target held no file
        Linked,    // under backup too (a hard link)
        Unlinked,  // under the target only: the file system refused the link
        Exchanged, // under temporary: the new file and it changed names
        Aside,     // under backup only: renamed there, the exchange refused too
    };
    struct File {
        std::string name;      // as the caller gave it, for messages
        std::string target;    // where the new file goes (links resolved as asked)
        std::string temporary; // the new file
        std::string backup;    // the replaced file's second name while the commit runs
        Previous previous = Previous::None;
        bool ownMode = false; // an existing file staged under a new name: its owner and mode are its own
    };
    struct Removal {
        std::string path, aside;
    };
    File& add(const std::string& target, Links links);
    // Drops the new file staged for target, if any.
    void drop(const std::string& target);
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

// For tests: every exchange of two names fails with error (EINVAL: as on a file system without it); 0 lets
// them through again.
void refuseExchanges(int error);

// For tests: every flush of a folder fails with error; 0 lets them through again.
void refuseFolderFlushes(int error);

// For tests: hook runs before every step of a commit that changes a name, before the folders are flushed and
// once at the end, so that a test can stop the process between two steps; null for none.
void beforeCommitSteps(void (*hook)());

} // namespace Zan::detail
