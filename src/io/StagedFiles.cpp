#include <io/detail/StagedFiles.h>

#include <io/detail/LittleEndian.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Zan::detail {

std::string StagingFailure::text() const {
    return where + ": " + code.message();
}

void StagingFailure::raise(const std::string& prefix) const {
    throw std::system_error(code, prefix + where);
}

namespace {

namespace fs = std::filesystem;

std::atomic<int> refusedLinks{0};
std::atomic<int> refusedExchanges{0};
std::atomic<int> refusedFolderFlushes{0};
std::atomic<void (*)()> stepHook{nullptr};
std::atomic<std::string (*)()> nameHook{nullptr};

// How many names a staging tries before it gives up: each one taken already costs a try, and a random name
// is taken only where someone put a file there on purpose.
constexpr int nameAttempts = 100;

const char* const accessAcl = "system.posix_acl_access";
const char* const defaultAcl = "system.posix_acl_default";

// What a step that failed says: the caller's name for the file, the step and the system's code.
StagingFailure failure(const std::string& name, const char* step, int error) {
    return {std::error_code(error != 0 ? error : EIO, std::generic_category()), name + ": " + step};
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

std::string folderOf(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// The file that target names once every symbolic link of its last component is followed: a link may name a
// file that does not exist yet, which is then created there.
StagingFailure resolveLinks(const std::string& target, std::string& resolved) {
    fs::path p(target);
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = p.string();
            return {};
        }
        if (hops == 40)
            return failure(target, "following its links", ELOOP);
        std::vector<char> text(PATH_MAX + 1);
        const ssize_t n = ::readlink(p.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<std::size_t>(n) >= text.size())
            return failure(target, "following its links", n < 0 ? errno : ENAMETOOLONG);
        const fs::path next(std::string(text.data(), static_cast<std::size_t>(n)));
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
}

// 96 random bits in hexadecimal, or what a test asks for.
std::string randomPart() {
    if (std::string(*next)() = nameHook.load())
        return next();
    unsigned char bytes[12];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            break;
    }
    if (got < sizeof bytes) {
        std::random_device device;
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(device());
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes)
        text += {hex[b >> 4], hex[b & 15]};
    return text;
}

// A hidden name in target's folder that nobody can foresee. Nothing of target's own name goes into it, so it
// is as long as target's folder allows whatever target is called.
std::string besideName(const std::string& target, const char* kind) {
    return (fs::path(target).parent_path() / (std::string(".zan-") + kind + "-" + randomPart())).string();
}

// Creates a new file beside target, exclusively: a name that is taken (by a file or a symbolic link, which is
// never followed) is passed over for another. The descriptor, open for reading and writing, with the name in
// *name; -1 with errno when none can be made.
int createBeside(const std::string& target, std::string* name) {
    for (int attempt = 0; attempt < nameAttempts; ++attempt) {
        *name = besideName(target, "partial");
        const int fd =
            ::open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Gives the file that from names a second, new name beside target, as createBeside makes names; 0 or the
// system's reason, the name in *name.
int linkBeside(const std::string& from, const std::string& target, const char* kind, bool followLinks,
               std::string* name) {
    for (int attempt = 0; attempt < nameAttempts; ++attempt) {
        *name = besideName(target, kind);
        if (hardLink(from, *name, followLinks) == 0)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// Gives the file that from names a new name beside target, as createBeside makes names, never taking a name
// that is taken (where the file system can tell; else the name is one nobody could foresee); 0 or the
// system's reason, the name in *name.
int renameBeside(const std::string& from, const std::string& target, const char* kind, std::string* name) {
    for (int attempt = 0; attempt < nameAttempts; ++attempt) {
        *name = besideName(target, kind);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name->c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno == EEXIST)
            continue;
        if (!exchangeRefused(errno))
            return errno;
        return ::rename(from.c_str(), name->c_str()) == 0 ? 0 : errno;
    }
    return EEXIST;
}

// Why a file at target may not be replaced, or 0: nothing there, a symbolic link (replaced as such), or a
// regular file the caller may write. A folder is EISDIR; a FIFO, a device or a socket ENXIO, as open(2) says
// of what it does not open as a file.
int refusalOf(const std::string& target, const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return 0;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return ENXIO;
    return ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int targetRefusal(const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    return refusalOf(target, st);
}

// The name target's new file takes (its links followed as asked) in *resolved, or why what is there may not
// be replaced: what every way of staging a target checks first.
StagingFailure replaceable(const std::string& target, StagedFiles::Links links, std::string& resolved) {
    resolved = target;
    if (links == StagedFiles::Links::Follow)
        if (StagingFailure f = resolveLinks(target, resolved))
            return f;
    if (const int e = targetRefusal(resolved))
        return failure(target, "replacing the file", e);
    return {};
}

// Flushes what was written through fd to disk; 0 or the system's reason. A file system that cannot flush such
// a file has nothing to flush.
int flushFile(int fd) {
    return ::fsync(fd) != 0 && errno != EINVAL ? errno : 0;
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

// Gives the file of fd the owner and group of another where the system allows it: root gives both, an
// ordinary user a group of their own; otherwise the file stays this process's.
void takeOwner(int fd, const struct stat& of) {
    struct stat own {};
    if (::fstat(fd, &own) != 0 || (own.st_uid == of.st_uid && own.st_gid == of.st_gid))
        return;
    if (::fchown(fd, of.st_uid, of.st_gid) != 0 && own.st_gid != of.st_gid)
        (void)::fchown(fd, static_cast<uid_t>(-1), of.st_gid);
}

// The file systems that keep no extended attributes, or none of a kind.
bool noAttributes(int error) {
    return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP;
}

// The value of attribute name of path (a symbolic link followed as asked); false with errno when it cannot
// be read.
bool readAttribute(const std::string& path, const char* name, bool follow, std::string& value) {
    for (;;) {
        const ssize_t size =
            follow ? ::getxattr(path.c_str(), name, nullptr, 0) : ::lgetxattr(path.c_str(), name, nullptr, 0);
        if (size < 0)
            return false;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = follow ? ::getxattr(path.c_str(), name, value.data(), value.size())
                                   : ::lgetxattr(path.c_str(), name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) // grown since it was measured
            return false;
    }
}

// The names of path's extended attributes; false with errno when they cannot be listed.
bool attributeNames(const std::string& path, bool follow, std::vector<std::string>& names) {
    std::string list;
    for (;;) {
        const ssize_t size =
            follow ? ::listxattr(path.c_str(), nullptr, 0) : ::llistxattr(path.c_str(), nullptr, 0);
        if (size < 0)
            return false;
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = follow ? ::listxattr(path.c_str(), list.data(), list.size())
                                   : ::llistxattr(path.c_str(), list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE)
            return false;
    }
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = list.find('\0', start);
        names.push_back(list.substr(start, end - start));
        start = end == std::string::npos ? list.size() : end + 1;
    }
    return true;
}

using StepError = std::pair<const char*, int>;

// Gives the file of fd the user attributes, the access control list and then the mode (st_mode) of the file
// at path. Attributes this process may not read (a file it may write but not read) are not there to give;
// the access control list always is. A file system without attributes has none to give. The step that failed
// and the system's reason, or a null step and 0.
StepError takeAttributes(int fd, const std::string& path, bool follow, mode_t mode) {
    std::vector<std::string> names;
    if (!attributeNames(path, follow, names) && !noAttributes(errno))
        return {"reading the file's attributes", errno};
    std::string value;
    bool ownerMayWrite = false;
    for (const std::string& name : names) {
        if (name.rfind("user.", 0) != 0)
            continue;
        if (!readAttribute(path, name.c_str(), follow, value)) {
            if (noAttributes(errno) || errno == EACCES || errno == EPERM)
                continue;
            return {"reading the file's attributes", errno};
        }
        // User attributes are written with the right to write the file, which a umask may have taken.
        if (!ownerMayWrite && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
            return {"setting the mode", errno};
        ownerMayWrite = true;
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
            return {"keeping the file's attributes", errno};
    }
    // The access control list, or none where the replaced file had none (the new file may have taken one from
    // its folder's default): who may open the file stays who could.
    if (readAttribute(path, accessAcl, follow, value)) {
        if (::fsetxattr(fd, accessAcl, value.data(), value.size(), 0) != 0)
            return {"keeping the access control list", errno};
    } else if (!noAttributes(errno)) {
        return {"reading the file's attributes", errno};
    } else if (::fremovexattr(fd, accessAcl) != 0 && !noAttributes(errno)) {
        return {"keeping the access control list", errno};
    }
    // After the list, which the mode agrees with: its group bits are the list's mask.
    if (::fchmod(fd, mode & 07777) != 0)
        return {"setting the mode", errno};
    return {nullptr, 0};
}

// The process's umask, read without changing it where the system tells it.
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) {
            char* end = nullptr;
            const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
            if (end != line.c_str() + 6 && mask <= 0777)
                return static_cast<mode_t>(mask);
        }
    static std::mutex turns;
    const std::lock_guard<std::mutex> lock(turns);
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

// A folder's default access control list made the access list of a file created in it with mode: what the
// system gives a new file there (the owner's, the mask's, or without a mask the group's, and the others'
// entries narrowed to mode). Empty when the list is not one.
std::string createdAcl(std::string acl, mode_t mode) {
    constexpr std::size_t header = 4, entry = 8;
    if (acl.size() < header || (acl.size() - header) % entry != 0)
        return {};
    auto* bytes = reinterpret_cast<unsigned char*>(acl.data());
    unsigned char* group = nullptr;
    unsigned char* mask = nullptr;
    const auto narrow = [](unsigned char* e, unsigned bits) {
        storeLE16(e + 2, static_cast<std::uint16_t>(loadLE16(e + 2) & bits));
    };
    for (std::size_t at = header; at < acl.size(); at += entry) {
        unsigned char* e = bytes + at;
        switch (loadLE16(e)) {
        case 0x01: // the owner
            narrow(e, (mode >> 6) & 7);
            break;
        case 0x04: // the owning group
            group = e;
            break;
        case 0x10: // the mask
            mask = e;
            break;
        case 0x20: // the others
            narrow(e, mode & 7);
            break;
        default:
            break;
        }
    }
    if (mask || group)
        narrow(mask ? mask : group, (mode >> 3) & 7);
    return acl;
}

// Gives the file of fd the mode a file created in folder gets: from the folder's default access control
// list where it has one, else 0666 without the umask's bits. 0 or the system's reason.
int takeNewFileMode(int fd, const std::string& folder) {
    constexpr mode_t created = 0666;
    std::string acl;
    if (readAttribute(folder, defaultAcl, true, acl) && !(acl = createdAcl(acl, created)).empty())
        return ::fsetxattr(fd, accessAcl, acl.data(), acl.size(), 0) == 0 ? 0 : errno;
    return ::fchmod(fd, created & ~currentUmask()) == 0 ? 0 : errno;
}

// Copies the bytes of from to to, both at their start; the step that failed and the reason, or 0.
StepError copyBytes(int from, int to) {
    bool ranges = true;
    for (;;) {
        if (ranges) {
            const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t(1) << 30, 0);
            if (n > 0)
                continue;
            if (n == 0)
                return {nullptr, 0};
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF)
                return {"writing the new file", errno};
            ranges = false; // not between these files: through a buffer
        }
        char buffer[1 << 16];
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0)
            return {nullptr, 0};
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {"reading the file", errno};
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return {"writing the new file", w < 0 ? errno : ENOSPC};
            done += w;
        }
    }
}

// The regular file that path names (a symbolic link followed), open for reading; -1 with errno.
int openSource(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    const int error = ::fstat(fd, &st) != 0 ? errno
                      : S_ISREG(st.st_mode) ? 0
                      : S_ISDIR(st.st_mode) ? EISDIR
                                            : ENXIO;
    if (error == 0)
        return fd;
    ::close(fd);
    errno = error;
    return -1;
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

void nameTemporariesWith(std::string (*next)()) {
    nameHook.store(next);
}

StagedFiles::~StagedFiles() {
    for (File& file : files_)
        discard(file);
}

void StagedFiles::discard(File& file) {
    file.descriptor.reset();
    // Only the file made here goes: a name that another has taken since stays theirs.
    struct stat st {};
    if (::lstat(file.temporary.c_str(), &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode)
        ::unlink(file.temporary.c_str());
}

void StagedFiles::drop(const std::string& target) {
    if (!targets_.contains(target))
        return;
    for (auto it = files_.begin(); it != files_.end(); ++it)
        if (it->target == target) {
            discard(*it);
            files_.erase(it);
            targets_.erase(target);
            finished_ = 0;
            return;
        }
}

StagingFailure StagedFiles::check(const std::string& target, Links links) const {
    std::string resolved;
    if (StagingFailure f = replaceable(target, links, resolved))
        return f;
    if (::faccessat(AT_FDCWD, folderOf(resolved).c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return failure(target, "creating the new file", errno);
    return {};
}

StagingFailure StagedFiles::make(const std::string& target, Links links, File*& made,
                                 FileDescriptor* writer) {
    File file;
    file.name = target;
    if (StagingFailure f = replaceable(target, links, file.target))
        return f;
    file.descriptor.reset(createBeside(file.target, &file.temporary));
    struct stat st {};
    if (!file.descriptor.valid() || ::fstat(file.descriptor.get(), &st) != 0) {
        const int e = errno;
        if (file.descriptor.valid())
            ::unlink(file.temporary.c_str());
        return failure(target, "creating the new file", e);
    }
    file.device = st.st_dev;
    file.inode = st.st_ino;
    if (writer) {
        writer->reset(::fcntl(file.descriptor.get(), F_DUPFD_CLOEXEC, 0));
        if (!writer->valid()) {
            const int e = errno;
            ::unlink(file.temporary.c_str());
            return failure(target, "creating the new file", e);
        }
    }
    drop(file.target);
    targets_.insert(file.target);
    files_.push_back(std::move(file));
    made = &files_.back();
    return {};
}

void StagedFiles::unstage(File& file) {
    discard(file);
    targets_.erase(file.target);
    files_.pop_back();
    finished_ = std::min(finished_, files_.size());
}

FileDescriptor StagedFiles::create(const std::string& target, Links links) {
    File* file = nullptr;
    FileDescriptor writer;
    if (const StagingFailure f = make(target, links, file, &writer))
        f.raise();
    return writer;
}

StagingFailure StagedFiles::stage(const std::string& target, std::string_view bytes, Links links) {
    File* file = nullptr;
    if (StagingFailure f = make(target, links, file))
        return f;
    // What could not be written or finished is not staged.
    const int fd = file->descriptor.get();
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const StagingFailure f = failure(target, "writing the new file", n < 0 ? errno : ENOSPC);
            unstage(*file);
            return f;
        }
        done += static_cast<std::size_t>(n);
    }
    if (StagingFailure f = finish(*file)) {
        unstage(*file);
        return f;
    }
    return {};
}

void StagedFiles::stageCopy(const std::string& target, const std::string& source, Links links,
                            bool ownAttributes) {
    const std::string step = "taking " + source;
    const FileDescriptor from(openSource(source));
    if (!from.valid())
        failure(target, step.c_str(), errno).raise();
    File* file = nullptr;
    if (const StagingFailure f = make(target, links, file))
        f.raise();
    if (ownAttributes)
        file->like = source;
    const int e = copyBytes(from.get(), file->descriptor.get()).second;
    const StagingFailure f = e != 0 ? failure(target, step.c_str(), e) : finish(*file);
    if (f) {
        unstage(*file);
        f.raise();
    }
}

void StagedFiles::stageExisting(const std::string& target, const std::string& source, Links links) {
    std::string resolved;
    if (const StagingFailure f = replaceable(target, links, resolved))
        f.raise();
    File file;
    const int e = linkBeside(source, resolved, "partial", true, &file.temporary);
    if (e != 0 && !linksRefused(e))
        failure(target, ("taking " + source).c_str(), e).raise();
    // A file moved by copying is the same file to its owner: the copy takes its owner and group where the
    // system allows, its attributes and its mode.
    if (e != 0)
        return stageCopy(target, source, links, true);
    file.name = target;
    file.target = resolved;
    file.ownMode = true;
    struct stat st {};
    if (::lstat(file.temporary.c_str(), &st) == 0) {
        file.device = st.st_dev;
        file.inode = st.st_ino;
    }
    drop(file.target);
    targets_.insert(file.target);
    files_.push_back(std::move(file));
}

void StagedFiles::remove(const std::string& path) {
    removals_.push_back({path, {}});
}

StagingFailure StagedFiles::finish(File& file) {
    if (!file.descriptor.valid())
        return {};
    const int fd = file.descriptor.get();
    // Flushed first, as a mode may take away the right to write it; the owner before the attributes and the
    // mode, as a new owner clears the set-user and set-group bits.
    if (const int e = flushFile(fd))
        return failure(file.name, "flushing the new file", e);
    const bool follow = !file.like.empty();
    const std::string& from = follow ? file.like : file.target;
    struct stat like {};
    const bool found = (follow ? ::stat(from.c_str(), &like) : ::lstat(from.c_str(), &like)) == 0;
    if (!found && errno != ENOENT)
        return failure(file.name, "looking at the file", errno);
    // A symbolic link replaced as such has nothing to give: the new file is new in its folder.
    if (found && S_ISREG(like.st_mode)) {
        takeOwner(fd, like);
        if (const auto [step, e] = takeAttributes(fd, from, follow, like.st_mode); e != 0)
            return failure(file.name, step, e);
    } else if (const int e = takeNewFileMode(fd, folderOf(file.target))) {
        return failure(file.name, "setting the mode", e);
    }
    file.descriptor.reset();
    return {};
}

StagingFailure StagedFiles::finish(std::size_t keepUnfinished) {
    while (finished_ < files_.size() && !files_[finished_].descriptor.valid())
        ++finished_;
    const auto rest = files_.begin() + static_cast<std::ptrdiff_t>(finished_);
    std::size_t unfinished = 0;
    for (auto it = rest; it != files_.end(); ++it)
        unfinished += it->descriptor.valid() ? 1 : 0;
    for (auto it = rest; it != files_.end(); ++it) {
        File& file = *it;
        if (!file.descriptor.valid())
            continue;
        if (unfinished > keepUnfinished) {
            if (StagingFailure f = finish(file))
                return f;
            --unfinished;
        } else if (!file.writtenBack) {
            // Its writer is done: the system starts writing its bytes to disk now, while the next file is
            // written, so that the flush at commit finds little left to write. A hint: the flush reports.
            (void)::sync_file_range(file.descriptor.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            file.writtenBack = true;
        }
    }
    return {};
}

void StagedFiles::adopt(StagedFiles& other) {
    for (File& file : other.files_) {
        drop(file.target);
        targets_.insert(file.target);
        files_.push_back(std::move(file));
    }
    for (Removal& removal : other.removals_)
        removals_.push_back(std::move(removal));
    other.files_.clear();
    other.targets_.clear();
    other.finished_ = 0;
    other.removals_.clear();
}

FileDescriptor StagedFiles::openStaged(const std::string& target) const {
    for (const File& file : files_) {
        if (file.target != target)
            continue;
        // Its own descriptor would share its position with the writer's: the name is opened, and taken only
        // when it still names the file made here.
        FileDescriptor fd(
            ::open(file.temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
            failure(file.name, "finding the new file", errno).raise();
        if (st.st_dev != file.device || st.st_ino != file.inode)
            failure(file.name, "finding the new file", ENOENT).raise();
        return fd;
    }
    return {};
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

StagingFailure StagedFiles::commit() {
    const auto fail = [&](std::size_t replaced, StagingFailure f) {
        rollBack(replaced);
        return f;
    };
    // Each new file is on disk, with the owner, group, attributes and mode of the file it replaces, before
    // any rename, and is still the file made here. Every target that exists may still be replaced, and
    // keeps a second name until all are replaced, to come back under its own name if a later step fails: a
    // hard link where the file system has them; else it changes names with the new file in one step, or,
    // where that too is refused, is renamed aside just before the new file takes its place.
    for (File& file : files_) {
        file.previous = Previous::None;
        if (StagingFailure f = finish(file))
            return fail(0, std::move(f));
        struct stat temporary {
        }, target{};
        if (::lstat(file.temporary.c_str(), &temporary) != 0)
            return fail(0, failure(file.name, "finding the new file", errno));
        if (temporary.st_dev != file.device || temporary.st_ino != file.inode)
            return fail(0, failure(file.name, "finding the new file", ENOENT));
        const bool exists = ::lstat(file.target.c_str(), &target) == 0;
        if (!exists && errno != ENOENT)
            return fail(0, failure(file.name, "looking at the file", errno));
        if (!exists)
            continue;
        if (const int e = refusalOf(file.target, target))
            return fail(0, failure(file.name, "replacing the file", e));
        const int e = linkBeside(file.target, file.target, "previous", false, &file.backup);
        if (e == 0) {
            file.previous = Previous::Linked;
        } else {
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
                if (const int aside = renameBeside(file.target, file.target, "previous", &file.backup))
                    return fail(i, failure(file.name, "keeping the previous file", aside));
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
        commitStep();
        const int e = renameBeside(removal.path, removal.path, "removed", &removal.aside);
        if (e == 0)
            continue;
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
    targets_.clear();
    finished_ = 0;
    removals_.clear();
    return {};
}

StagingFailure replaceFile(const std::string& target, std::string_view bytes, StagedFiles::Links links) {
    StagedFiles staged;
    if (StagingFailure f = staged.stage(target, bytes, links))
        return f;
    return staged.commit();
}

} // namespace Zan::detail
