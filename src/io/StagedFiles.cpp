#include <io/detail/StagedFiles.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zan::detail {

namespace {

namespace fs = std::filesystem;

std::atomic<int> refusedLinks{0};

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

// Flushes what was written to the file (or the names in the folder) to disk; 0 or the system's reason. A
// file system that cannot flush such a file has nothing to flush.
int flushToDisk(const std::string& path, bool folder) {
    const int fd = ::open(path.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : O_NOFOLLOW));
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

StagedFiles::~StagedFiles() {
    for (const File& file : files_)
        ::unlink(file.temporary.c_str());
}

StagedFiles::File& StagedFiles::add(const std::string& target, Links links) {
    File file;
    file.name = target;
    file.target = links == Links::Follow ? resolveLinks(target) : target;
    file.temporary = besideName(file.target, "partial");
    files_.push_back(std::move(file));
    return files_.back();
}

std::string StagedFiles::stage(const std::string& target, Links links) {
    return add(target, links).temporary;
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
        if (fs::copy_file(source, file.temporary, fs::copy_options::none, error) && !error)
            return;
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
            // The new file goes back to its temporary name, for another commit, and the old one returns.
            if (file.existed && !file.setAside) {
                hardLink(file.target, file.temporary, false);
                ::rename(file.backup.c_str(), file.target.c_str());
            } else {
                if (::rename(file.target.c_str(), file.temporary.c_str()) != 0 && !file.existed)
                    ::unlink(file.target.c_str());
                if (file.existed)
                    ::rename(file.backup.c_str(), file.target.c_str());
            }
        } else if (file.existed && !file.setAside) {
            ::unlink(file.backup.c_str());
        }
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
    // Every target that exists keeps a second name until all are replaced, to come back under its own
    // name if a later step fails: a hard link, or where there are none, the name it is renamed to just
    // before the new file takes its place. Each new file is on disk before any rename.
    for (File& file : files_) {
        file.existed = file.setAside = false;
        struct stat temporary {
        }, target{};
        if (::lstat(file.temporary.c_str(), &temporary) != 0)
            return fail(0, failure(file.name, "finding the new file", errno));
        if (::lstat(file.target.c_str(), &target) == 0) {
            if (S_ISDIR(target.st_mode))
                return fail(0, failure(file.name, "replacing the file", EISDIR));
            file.existed = true;
            file.backup = besideName(file.target, "previous");
            if (hardLink(file.target, file.backup, false) != 0) {
                const int e = errno;
                if (!linksRefused(e))
                    return fail(0, failure(file.name, "keeping the previous file", e));
                file.setAside = true;
            }
            // New content takes the mode of the file it replaces (a link replaced as such has none to give);
            // a file staged under a new name keeps its own.
            if (!file.ownMode && !S_ISLNK(target.st_mode) &&
                ::chmod(file.temporary.c_str(), target.st_mode & 07777) != 0)
                return fail(0, failure(file.name, "setting the mode", errno));
        } else if (errno != ENOENT) {
            return fail(0, failure(file.name, "looking at the file", errno));
        }
        if (const int e = flushToDisk(file.temporary, false))
            return fail(0, failure(file.name, "flushing the new file", e));
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
        File& file = files_[i];
        if (file.setAside && ::rename(file.target.c_str(), file.backup.c_str()) != 0)
            return fail(i, failure(file.name, "keeping the previous file", errno));
        if (::rename(file.temporary.c_str(), file.target.c_str()) != 0) {
            const int e = errno;
            if (file.setAside)
                ::rename(file.backup.c_str(), file.target.c_str());
            return fail(i, failure(file.name, "renaming the new file", e));
        }
    }
    // Files to remove are first set aside under a name of their own in their folder, to come back if a
    // later one cannot be.
    for (std::size_t i = 0; i < removals_.size(); ++i) {
        Removal& removal = removals_[i];
        removal.aside = besideName(removal.path, "removed");
        if (::rename(removal.path.c_str(), removal.aside.c_str()) == 0)
            continue;
        const int e = errno;
        removal.aside.clear();
        if (e == ENOENT)
            continue;
        restoreRemovals(i);
        return fail(files_.size(), failure(removal.path, "removing the file", e));
    }
    // The renames reach the disk before success is reported; a folder that cannot say so undoes them.
    std::map<std::string, std::string> folders; // folder, the first name changed in it
    for (const File& file : files_)
        folders.emplace(folderOf(file.target), file.name);
    for (const Removal& removal : removals_)
        folders.emplace(folderOf(removal.path), removal.path);
    for (const auto& [folder, name] : folders)
        if (const int e = flushToDisk(folder, true)) {
            restoreRemovals(removals_.size());
            return fail(files_.size(), failure(name, "flushing its folder", e));
        }
    for (const Removal& removal : removals_)
        if (!removal.aside.empty())
            ::unlink(removal.aside.c_str());
    for (const File& file : files_)
        if (file.existed)
            ::unlink(file.backup.c_str());
    files_.clear();
    removals_.clear();
    return true;
}

bool replaceFile(const std::string& target, std::string_view bytes, StagedFiles::Links links,
                 std::string* error) {
    const auto fail = [&](const std::string& text) {
        if (error)
            *error = text;
        return false;
    };
    StagedFiles staged;
    std::string temporary;
    try {
        temporary = staged.stage(target, links);
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(failure(target, "creating the new file", errno));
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
        return fail(failure(target, "writing the new file", reason));
    return staged.commit(error);
}

} // namespace Zan::detail
