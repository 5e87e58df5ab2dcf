#include <io/detail/StagedFiles.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zan::detail {

namespace {

namespace fs = std::filesystem;

std::string errorText(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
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
            throw std::system_error(ELOOP, std::generic_category(), "StagedFiles: " + target);
        std::vector<char> text(PATH_MAX + 1);
        const ssize_t n = ::readlink(p.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<std::size_t>(n) >= text.size())
            throw std::system_error(n < 0 ? errno : ENAMETOOLONG, std::generic_category(),
                                    "StagedFiles: " + p.string());
        const fs::path next(std::string(text.data(), static_cast<std::size_t>(n)));
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
}

// A name in target's folder that no other process or call uses: the folder, a dot, a bounded part of the
// target's own name (so that the name stays within the file system's limit) and a unique suffix.
std::string besideName(const std::string& target, const char* kind) {
    static const unsigned long process = std::random_device{}();
    static std::atomic<unsigned long> counter{0};
    const fs::path t(target);
    std::string base = t.filename().string().substr(0, 96);
    const std::string name = "." + base + "." + kind + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(process % 100000) + "-" + std::to_string(counter.fetch_add(1));
    return (t.parent_path() / name).string();
}

} // namespace

StagedFiles::~StagedFiles() {
    for (const File& file : files_)
        if (!file.temporary.empty())
            ::unlink(file.temporary.c_str());
}

std::string StagedFiles::stage(const std::string& target, Links links) {
    File file;
    file.target = links == Links::Follow ? resolveLinks(target) : target;
    file.temporary = besideName(file.target, "partial");
    files_.push_back(file);
    return file.temporary;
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
            if (file.existed)
                ::rename(file.backup.c_str(), file.target.c_str());
            else
                ::unlink(file.target.c_str());
        } else if (!file.backup.empty()) {
            ::unlink(file.backup.c_str());
        }
        file.backup.clear();
        if (!file.temporary.empty())
            ::unlink(file.temporary.c_str());
        file.temporary.clear();
    }
}

bool StagedFiles::commit(std::string* error) {
    const auto fail = [&](std::size_t replaced, const std::string& text) {
        rollBack(replaced);
        if (error)
            *error = text;
        return false;
    };
    // Every target that exists keeps a second name until all are replaced, to come back under its own
    // name if a later rename fails. Nothing is replaced before each of them has one.
    for (File& file : files_) {
        if (file.temporary.empty())
            return fail(0, "StagedFiles: " + file.target + " was committed already");
        struct stat temporary {
        }, target{};
        if (::lstat(file.temporary.c_str(), &temporary) != 0)
            return fail(0, errorText("StagedFiles: cannot find the new file for", file.target, errno));
        if (::lstat(file.target.c_str(), &target) != 0) {
            if (errno != ENOENT)
                return fail(0, errorText("StagedFiles: cannot look at", file.target, errno));
            continue;
        }
        if (S_ISDIR(target.st_mode))
            return fail(0, "StagedFiles: " + file.target + " is a folder");
        file.existed = true;
        file.backup = besideName(file.target, "previous");
        if (::link(file.target.c_str(), file.backup.c_str()) != 0) {
            const int e = errno;
            file.backup.clear();
            return fail(0, errorText("StagedFiles: cannot keep the previous", file.target, e));
        }
        // The new file takes the mode of the one it replaces (a link replaced as such has none to give).
        if (!S_ISLNK(target.st_mode) && ::chmod(file.temporary.c_str(), target.st_mode & 07777) != 0)
            return fail(0, errorText("StagedFiles: cannot set the mode of", file.temporary, errno));
    }
    for (std::size_t i = 0; i < files_.size(); ++i)
        if (::rename(files_[i].temporary.c_str(), files_[i].target.c_str()) != 0)
            return fail(i, errorText("StagedFiles: cannot rename over", files_[i].target, errno));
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
        const std::string text = errorText("StagedFiles: cannot remove", removal.path, e);
        for (std::size_t k = i; k-- > 0;)
            if (!removals_[k].aside.empty())
                ::rename(removals_[k].aside.c_str(), removals_[k].path.c_str());
        removals_.clear();
        return fail(files_.size(), text);
    }
    for (Removal& removal : removals_)
        if (!removal.aside.empty())
            ::unlink(removal.aside.c_str());
    removals_.clear();
    for (File& file : files_) {
        file.temporary.clear();
        if (!file.backup.empty())
            ::unlink(file.backup.c_str());
        file.backup.clear();
    }
    return true;
}

bool replaceFile(const std::string& target, std::string_view bytes, StagedFiles::Links links,
                 std::string* error) {
    StagedFiles staged;
    std::string temporary;
    try {
        temporary = staged.stage(target, links);
    } catch (const std::system_error& e) {
        if (error)
            *error = e.what();
        return false;
    }
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (error)
            *error = errorText("replaceFile: cannot create", temporary, errno);
        return false;
    }
    std::size_t done = 0;
    int failure = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failure = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0) {
        if (error)
            *error = errorText("replaceFile: cannot write", target, failure);
        return false;
    }
    return staged.commit(error);
}

} // namespace Zan::detail
