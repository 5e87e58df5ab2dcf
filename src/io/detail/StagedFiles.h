#pragma once

// Files written beside their targets and renamed over them only once all of them are complete (internal).
//
// Every operation that replaces a user's file (split tiles, a merged image, a rewritten description, a frame
// file, a copy target) writes a temporary in the target's own folder, so that the rename stays on one file
// system and is atomic, and renames it over the target only when everything it writes is complete. Until
// then, and whatever leaves the scope, every target keeps what it held (or stays absent). The rename gives
// the target's name a new file, so a hard link to a file outside is broken rather than written through.
//
// A temporary is made where others may write (a group's shared folder, a drop folder), so it is created
// once, here, and never opened by its name again: exclusively (O_CREAT | O_EXCL | O_NOFOLLOW), mode 0600,
// under a name nobody can foresee (random per file; a name taken already, by a file or a link someone put
// there, is passed over for another). The writer gets a descriptor of it and writes through that, and the
// staging keeps one of its own, through which the file is finished: flushed to disk, then given the owner and
// group (where the system allows: always for root, a group of their own for other users), the extended
// attributes (user attributes and the access control list) and the mode of the file it replaces, or, for a
// new target, the mode a new file gets in its folder (the umask, or the folder's default access control
// list). A file is finished when its writer is done with it (finish(), or at the latest at commit), and the
// staging then lets its descriptor go: a staging of thousands of files holds a descriptor only for those
// still being written. A file staged under a new name (stageExisting) is an existing file and keeps its own.
//
// A target is replaced only where the caller could have opened it: a file that is there must be a regular
// file the caller may write (a symbolic link that is replaced as such may be replaced), never a folder, a
// FIFO, a device or a socket, nor another user's file the caller may not write. That is checked before
// anything is written and again at commit; a folder at the target's name fails with EISDIR, another
// non-regular file with ENXIO (as a file device refuses to open one), a file the caller may not write with
// the system's reason (EACCES, EROFS).
//
// Nothing here needs hard links. Where the file system refuses them (FAT, exFAT, many network and FUSE
// mounts), the new file and the replaced one change names in one step (renameat2 with RENAME_EXCHANGE), and
// change back the same way; a process killed at any instant of a commit leaves every target with its old
// file or its new one. Only where the exchange is refused too is a replaced file set aside by a rename just
// before the new one takes its name: there a process killed between the two renames leaves the target's
// name empty, and the old file under a hidden ".zan-previous-" name beside it. (The last file of a commit
// that removes nothing is renamed straight over its target, and has no such instant.)
//
// After the renames a commit flushes every folder it changed, so that a power loss leaves the old file or
// the new one, never an empty one. That last flush is durability, not atomicity: a folder that cannot be
// opened (one others may write into but not list, of mode 0733) or flushed undoes nothing, and the commit
// succeeds.
//
// Failures carry the system's code and a sentence that names the caller's target (never a temporary) and
// the step: "b/c/f.tif: keeping the previous file", whose text adds the system's reason. Callers put their
// own operation in front and do not repeat the path.

#include <io/detail/DescriptorFileDevice.h>

#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

namespace Zan::detail {

// A staging step that failed: the system's code (empty when nothing failed), and the caller's file with the
// step.
struct StagingFailure {
    std::error_code code;
    std::string where; // "b/c/f.tif: keeping the previous file"

    explicit operator bool() const { return static_cast<bool>(code); }
    // where and the system's reason: "b/c/f.tif: keeping the previous file: Input/output error".
    std::string text() const;
    // Throws std::system_error with the code, whose what() is prefix followed by text().
    [[noreturn]] void raise(const std::string& prefix = {}) const;
};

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

    // What create would refuse, without creating anything: links that cannot be resolved, a target that may
    // not be replaced, a folder that does not exist or does not let the caller make a file in it.
    StagingFailure check(const std::string& target, Links links = Links::Follow) const;

    // Creates target's new file beside it and returns a descriptor of it, open for reading and writing, for
    // the writer to write through (a DescriptorFileDevice named as target, say). Staging a target again drops
    // the new file staged for it before. Throws std::system_error, naming target and the step, when target
    // may not be replaced or the file cannot be created; the staging then is as it was.
    FileDescriptor create(const std::string& target, Links links = Links::Follow);

    // Stages bytes as target's new content, finished at once.
    StagingFailure stage(const std::string& target, std::string_view bytes, Links links);

    // Stages a copy of the file that source names (a symbolic link followed) as target's new content: it
    // takes target's owner, group, attributes and mode like any new content. Throws std::system_error when
    // target may not be replaced or source cannot be copied.
    void stageCopy(const std::string& target, const std::string& source, Links links) {
        stageCopy(target, source, links, false);
    }

    // Stages target as the file that source names, a symbolic link at source followed: a second name of
    // that file where the file system allows it, else a copy of it, flushed to disk, with its mode,
    // attributes and (where the system allows) its owner and group. Either way the file keeps its own: a
    // move does not change the file it moves. Throws std::system_error when target may not be replaced or
    // source cannot be linked nor copied (a link that leads nowhere, say).
    void stageExisting(const std::string& target, const std::string& source, Links links = Links::Replace);

    // Has commit remove path (not following a symbolic link) together with the renames: a move is the
    // source staged at the target (stageExisting) and the source removed. A path that does not exist counts
    // as removed.
    void remove(const std::string& path);

    // Finishes the new files not finished yet, oldest first, until at most keepUnfinished are left: each is
    // flushed to disk and given the owner, group, attributes and mode of the file it replaces, and the
    // staging lets go of its descriptor. Only for files whose writers are done with them (their own
    // descriptors closed). A file that cannot be finished stays staged, unfinished, and the failure says why.
    // Files left unfinished, whose writers are done, are written to disk by the system from now on and
    // flushed at commit; a writer of many files keeps a few so (unfinishedKept), and holds no more
    // descriptors than that.
    StagingFailure finish(std::size_t keepUnfinished = 0);
    static constexpr std::size_t unfinishedKept = 32;

    // Takes over what other staged (and what it is to remove), to be committed with this staging's files;
    // other is left empty. A target staged here already gets other's new file.
    void adopt(StagedFiles& other);

    // A descriptor, open for reading, of the new file staged for target (named as it was staged), or none
    // when there is none: what a reader of the target sees once this staging is committed. Throws
    // std::system_error when the new file is no longer where it was made.
    FileDescriptor openStaged(const std::string& target) const;

    bool empty() const { return files_.empty() && removals_.empty(); }

    // Finishes every new file not finished yet, then renames every temporary over its target and removes
    // what remove named, all or nothing: when one step fails, every target already replaced gets its old
    // file back (a target that did not exist goes again), every file already removed comes back, and every
    // new file stays staged for another commit (or for the destructor to remove). After the renames each
    // folder changed is flushed, once, and whether that succeeds does not change the outcome. After success
    // nothing stays staged.
    StagingFailure commit();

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
        // The staging's descriptor of the new file until it is finished.
        FileDescriptor descriptor;
        // Its writer is done, and the system has been asked to write its bytes to disk.
        bool writtenBack = false;
        // The new file, to know it again under its name.
        dev_t device = 0;
        ino_t inode = 0;
        // The file whose owner, group, attributes and mode the new file takes at finishing: target when
        // empty, else this file (a symbolic link followed).
        std::string like;
        bool ownMode = false; // an existing file staged under a new name: its owner and mode are its own
    };
    struct Removal {
        std::string path, aside;
    };
    // Creates target's new file and stages it, or says why not (and stages nothing); made is the staged
    // file, and *writer, when asked for, a descriptor of it for the writer.
    StagingFailure make(const std::string& target, Links links, File*& made,
                        FileDescriptor* writer = nullptr);
    // As the public one; ownAttributes: the copy takes source's owner, group, attributes and mode.
    void stageCopy(const std::string& target, const std::string& source, Links links, bool ownAttributes);
    StagingFailure finish(File& file);
    // Drops file, the last one staged.
    void unstage(File& file);
    // Drops the new file staged for target, if any.
    void drop(const std::string& target);
    // Closes file's descriptor and removes its temporary, if that is still the file made here.
    void discard(File& file);
    void rollBack(std::size_t replaced);
    void restoreRemovals(std::size_t removed);
    std::vector<File> files_;
    // The targets of files_, so that a writer of many files finds whether a target is staged at once.
    std::unordered_set<std::string> targets_;
    // How many files at the start of files_ are finished: a writer of many files finishes them in turn,
    // and each finish looks only at those after.
    std::size_t finished_ = 0;
    std::vector<Removal> removals_;
};

// Replaces target's contents with bytes through a temporary beside it: on failure target is left as it
// was, and the failure says why.
StagingFailure replaceFile(const std::string& target, std::string_view bytes, StagedFiles::Links links);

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

// For tests: the part of each hidden name that is otherwise random comes from next, so that a test knows
// the names a staging will try and can put links there first; null for random names again.
void nameTemporariesWith(std::string (*next)());

} // namespace Zan::detail
