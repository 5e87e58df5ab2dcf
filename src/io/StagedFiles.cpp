#include <io/detail/StagedFiles.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zan::detail {

namespace {

namespace fs = std::filesystem;

std::atomic<int> refusedLinks{0};
std::atomic<int> refusedExchanges{0};
std::atomic<int> refusedFolderFlushes{0};
std::atomic<void (*)()> stepHook{nullptr};

// What a commit says when a step fails: the caller's name for the file, the step and the system's reason.
std::string failure(const std::string& name, const char* step, int error) {
    return name + ": " + step + ": " + std::strerror(error);
}

// Every hard link of this file goes through here, so that a test can refuse them all.
int hardLink(const std::string& from, const std::string& to, bool followLinks) {
    if (const int error = refusedLinks.load()) {
        errno = error;
        return -1;
    }
    return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), followLinks ? AT_SYMLINK_FOLLOW : 0);
}

// The reasons a file system gives for having no hard links (or none across the two names): the caller then
// does without them.
bool linksRefused(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK || error == EXDEV;
}

// Gives each of two names in one folder the file the other named, in one step. A test can refuse it, as a
// file system without it does.
int exchangeNames(const std::string& a, const std::string& b) {
    if (const int error = refusedExchanges.load()) {
        errno = error;
        return -1;
    }
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

// The reasons for having no exchange of names: the file system (or the kernel) does not know it.
bool exchangeRefused(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Lets a test stop the process between two steps of a commit.
void commitStep() {
    if (void (*hook)() = stepHook.load())
        hook();
}

// A descriptor of a file this process wrote, for flushing it and setting its owner and mode: opened for
// writing, or for reading where a umask left its owner no right to write. -1 with errno when neither opens.
int openWritten(const std::string& path) {
    constexpr int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    const int fd = ::open(path.c_str(), O_WRONLY | flags);
    return fd >= 0 || errno != EACCES ? fd : ::open(path.c_str(), O_RDONLY | flags);
}

// Flushes what was written through fd to disk; 0 or the system's reason. A file system that cannot flush such
// a file has nothing to flush.
int flushFile(int fd) {
    return ::fsync(fd) != 0 && errno != EINVAL ? errno : 0;
}

// Gives the file of fd the owner and group of another where the system allows it: root gives both, an
// ordinary user a group of their own; otherwise the file stays this process's.
void takeOwner(int fd, const struct stat& of) {
    struct stat own {};
    if (::fstat(fd, &own) != 0 || (own.st_uid == of.st_uid && own.st_gid == of.st_gid))
        return;
    if (::fchown(fd, of.st_uid, of.st_gid) != 0 && own.st_gid != of.st_gid)
        (void)::fchown(fd, static_cast<uid_t>(-1), of.st_gid);
}

// A file this process wrote made ready for its rename: flushed to disk, then given the owner, group and mode
// of the file it stands for (replaced, when there is one). Flushed first, as a mode may take away the right
// to open it; the owner before the mode, as a new owner clears the set-user and set-group bits. The step that
// failed and its reason, or a null step and 0.
std::pair<const char*, int> finishWritten(const std::string& path, const struct stat* replaced) {
    const int fd = openWritten(path);
    if (fd < 0)
        return {"flushing the new file", errno};
    std::pair<const char*, int> outcome{nullptr, flushFile(fd)};
    if (outcome.second != 0) {
        outcome.first = "flushing the new file";
    } else if (replaced) {
        takeOwner(fd, *replaced);
        if (::fchmod(fd, replaced->st_mode & 07777) != 0)
            outcome = {"setting the mode", errno};
    }
    ::close(fd);
    return outcome;
}

// Flushes the names in a folder to disk; 0 or the system's reason (EACCES for a folder this process may write
// into but not open, a drop folder of mode 0733).
int flushFolder(const std::string& path) {
    if (const int error = refusedFolderFlushes.load())
        return error;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_DIRECTORY);
    if (fd < 0)
        return errno;
    const int error = ::fsync(fd) != 0 && errno != EINVAL ? errno : 0;
    ::close(fd);
    return error;
}

std::string folderOf(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// The file that target names once every symbolic link of its last component is followed: a link may name a
// file that does not exist yet, which is then created there.
std::string resolveLinks(const std::string& target) {
    fs::path p(target);
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p.string();
        if (hops == 40)
            throw std::system_error(ELOOP, std::generic_category(), target + ": following its links");
        std::vector<char> text(PATH_MAX + 1);
        const ssize_t n = ::readlink(p.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<std::size_t>(n) >= text.size())
            throw std::system_error(n < 0 ? errno : ENAMETOOLONG, std::generic_category(),
                                    target + ": following its links");
        const fs::path next(std::string(text.data(), static_cast<std::size_t>(n)));
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
}

// A name in target's folder that no other process or call uses: a fixed stem and a unique suffix. Nothing of
// target's own name goes into it, so it is as long as target's folder allows whatever target is called.
std::string besideName(const std::string& target, const char* kind) {
    static const unsigned long process = std::random_device{}();
    static std::atomic<unsigned long> counter{0};
    const std::string name = std::string(".zan-") + kind + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(process % 100000) + "-" + std::to_string(counter.fetch_add(1));
    return (fs::path(target).parent_path() / name).string();
}

} // namespace

void refuseHardLinks(int error) {
    refusedLinks.store(error);
}

void refuseExchanges(int error) {
    refusedExchanges.store(error);
}

void refuseFolderFlushes(int error) {
    refusedFolderFlushes.store(error);
}

void beforeCommitSteps(void (*hook)()) {
    stepHook.store(hook);
}

StagedFiles::~StagedFiles() {
    for (const File& file : files_)
        ::unlink(file.temporary.c_str());
}

StagedFiles::File& StagedFiles::add(const std::string& target, Links links) {
    File file;
    file.name = target;
    file.target = links == Links::Follow ? resolveLinks(target) : target;
    file.temporary = besideName(file.target, "partial");
    drop(file.target);
    files_.push_back(std::move(file));
    return files_.back();
}

void StagedFiles::drop(const std::string& target) {
    for (auto it = files_.begin(); it != files_.end(); ++it)
        if (it->target == target) {
            ::unlink(it->temporary.c_str());
            files_.erase(it);
            return;
        }
}

std::string StagedFiles::stage(const std::string& target, Links links) {
    return add(target, links).temporary;
}

bool StagedFiles::stage(const std::string& target, std::string_view bytes, Links links, std::string* error) {
    const auto fail = [&](const std::string& text) {
        if (error)
            *error = text;
        return false;
    };
    std::string temporary;
    try {
        temporary = stage(target, links);
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    // What could not be written is not staged.
    const auto drop = [&](const char* step, int reason) {
        ::unlink(temporary.c_str());
        files_.pop_back();
        errno = reason;
        return fail(failure(target, step, reason));
    };
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return drop("creating the new file", errno);
    std::size_t done = 0;
    int reason = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            reason = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && reason == 0)
        reason = errno;
    if (reason != 0)
        return drop("writing the new file", reason);
    return true;
}

void StagedFiles::adopt(StagedFiles& other) {
    for (File& file : other.files_) {
        drop(file.target);
        files_.push_back(std::move(file));
    }
    for (Removal& removal : other.removals_)
        removals_.push_back(std::move(removal));
    other.files_.clear();
    other.removals_.clear();
}

std::string StagedFiles::staged(const std::string& target) const {
    for (const File& file : files_)
        if (file.target == target)
            return file.temporary;
    return {};
}

void StagedFiles::stageExisting(const std::string& target, const std::string& source, Links links) {
    File& file = add(target, links);
    file.ownMode = true;
    if (hardLink(source, file.temporary, true) == 0)
        return;
    const int e = errno;
    std::error_code error(e, std::generic_category());
    if (linksRefused(e)) {
        error.clear();
        if (fs::copy_file(source, file.temporary, fs::copy_options::none, error) && !error) {
            // A file moved by copying is the same file to its owner: the copy takes its owner and group where
            // the system allows, and its mode.
            struct stat from {};
            const int reason =
                ::stat(source.c_str(), &from) != 0 ? errno : finishWritten(file.temporary, &from).second;
            if (reason == 0)
                return;
            error.assign(reason, std::generic_category());
        }
        ::unlink(file.temporary.c_str());
    }
    files_.pop_back();
    throw std::system_error(error ? error : std::make_error_code(std::errc::io_error),
                            target + ": taking " + source);
}

void StagedFiles::remove(const std::string& path) {
    removals_.push_back({path, {}});
}

std::vector<std::string> StagedFiles::targets() const {
    std::vector<std::string> names;
    for (const File& file : files_)
        names.push_back(file.target);
    return names;
}

void StagedFiles::rollBack(std::size_t replaced) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        File& file = files_[i];
        if (i < replaced) {
            // The new file goes back to its temporary name, for another commit, and the old one returns:
            // never leaving the target without a file where a second name or an exchange allows.
            switch (file.previous) {
            case Previous::Linked:
                hardLink(file.target, file.temporary, false);
                ::rename(file.backup.c_str(), file.target.c_str());
                break;
            case Previous::Exchanged:
                exchangeNames(file.temporary, file.target);
                break;
            case Previous::Aside:
                ::rename(file.target.c_str(), file.temporary.c_str());
                ::rename(file.backup.c_str(), file.target.c_str());
                break;
            default:
                if (::rename(file.target.c_str(), file.temporary.c_str()) != 0)
                    ::unlink(file.target.c_str());
            }
        } else if (file.previous == Previous::Linked) {
            ::unlink(file.backup.c_str());
        }
        file.previous = Previous::None;
        file.backup.clear();
    }
}

void StagedFiles::restoreRemovals(std::size_t removed) {
    for (std::size_t k = removed; k-- > 0;)
        if (!removals_[k].aside.empty())
            ::rename(removals_[k].aside.c_str(), removals_[k].path.c_str());
    for (Removal& removal : removals_)
        removal.aside.clear();
}

bool StagedFiles::commit(std::string* error) {
    const auto fail = [&](std::size_t replaced, const std::string& text) {
        rollBack(replaced);
        if (error)
            *error = text;
        return false;
    };
    // Each new file is on disk, with the owner, group and mode of the file it replaces, before any rename.
    // Every target that exists keeps a second name until all are replaced, to come back under its own name
    // if a later step fails: a hard link where the file system has them; else it changes names with the new
    // file in one step, or, where that too is refused, is renamed aside just before the new file takes its
    // place.
    for (File& file : files_) {
        file.previous = Previous::None;
        struct stat temporary {
        }, target{};
        if (::lstat(file.temporary.c_str(), &temporary) != 0)
            return fail(0, failure(file.name, "finding the new file", errno));
        const bool exists = ::lstat(file.target.c_str(), &target) == 0;
        if (!exists && errno != ENOENT)
            return fail(0, failure(file.name, "looking at the file", errno));
        if (exists && S_ISDIR(target.st_mode))
            return fail(0, failure(file.name, "replacing the file", EISDIR));
        // A file staged under a new name is an existing one, on disk already, with an owner and mode of its
        // own; a link replaced as such has none to give.
        if (!file.ownMode) {
            const auto [step, e] =
                finishWritten(file.temporary, exists && !S_ISLNK(target.st_mode) ? &target : nullptr);
            if (e != 0)
                return fail(0, failure(file.name, step, e));
        }
        if (!exists)
            continue;
        file.backup = besideName(file.target, "previous");
        if (hardLink(file.target, file.backup, false) == 0) {
            file.previous = Previous::Linked;
        } else {
            const int e = errno;
            if (!linksRefused(e))
                return fail(0, failure(file.name, "keeping the previous file", e));
            file.previous = Previous::Unlinked;
        }
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
        File& file = files_[i];
        commitStep();
        if (file.previous == Previous::Unlinked) {
            if (exchangeNames(file.temporary, file.target) == 0) {
                file.previous = Previous::Exchanged;
                continue;
            }
            const int e = errno;
            if (!exchangeRefused(e))
                return fail(i, failure(file.name, "renaming the new file", e));
            // The last step of a commit needs no way back: the new file is renamed straight over the old.
            // Any earlier one is set aside, and until the new file takes its place its name names nothing.
            if (i + 1 < files_.size() || !removals_.empty()) {
                if (::rename(file.target.c_str(), file.backup.c_str()) != 0)
                    return fail(i, failure(file.name, "keeping the previous file", errno));
                file.previous = Previous::Aside;
                commitStep();
            }
        }
        if (::rename(file.temporary.c_str(), file.target.c_str()) != 0) {
            const int e = errno;
            if (file.previous == Previous::Aside)
                ::rename(file.backup.c_str(), file.target.c_str());
            if (file.previous != Previous::Linked)
                file.previous = Previous::None;
            return fail(i, failure(file.name, "renaming the new file", e));
        }
    }
    // Files to remove are first set aside under a name of their own in their folder, to come back if a
    // later one cannot be.
    for (std::size_t i = 0; i < removals_.size(); ++i) {
        Removal& removal = removals_[i];
        removal.aside = besideName(removal.path, "removed");
        commitStep();
        if (::rename(removal.path.c_str(), removal.aside.c_str()) == 0)
            continue;
        const int e = errno;
        removal.aside.clear();
        if (e == ENOENT)
            continue;
        restoreRemovals(i);
        return fail(files_.size(), failure(removal.path, "removing the file", e));
    }
    // The renames are done: flushing the folders they changed makes them last through a power loss, but a
    // folder that cannot be opened or flushed undoes nothing, as the files are whole under either name.
    std::set<std::string> folders;
    for (const File& file : files_)
        folders.insert(folderOf(file.target));
    for (const Removal& removal : removals_)
        folders.insert(folderOf(removal.path));
    commitStep();
    for (const std::string& folder : folders)
        (void)flushFolder(folder);
    for (const Removal& removal : removals_)
        if (!removal.aside.empty()) {
            commitStep();
            ::unlink(removal.aside.c_str());
        }
    for (const File& file : files_) {
        const std::string& previous = file.previous == Previous::Exchanged ? file.temporary : file.backup;
        if (file.previous != Previous::None && file.previous != Previous::Unlinked) {
            commitStep();
            ::unlink(previous.c_str());
        }
    }
    commitStep();
    files_.clear();
    removals_.clear();
    return true;
}

bool replaceFile(const std::string& target, std::string_view bytes, StagedFiles::Links links,
                 std::string* error) {
    StagedFiles staged;
    return staged.stage(target, bytes, links, error) && staged.commit(error);
}

} // namespace Zan::detail
