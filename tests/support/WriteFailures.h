#pragma once

// Write failures made real, for tests that show what a failed write leaves on disk: a file-size limit (a
// full disk, as far as the writer can tell) or a folder that takes no new names. Each runs the writer in a
// child process, so that the limit and the lost rights end with it. RefusedHardLinks makes the library's
// hard links fail as on a file system without them (FAT, many network mounts), for tables run both ways;
// RefusedExchanges and RefusedFolderFlushes do the same for exchanges of two names and folder flushes.
// runAsUser runs a body with another user's rights (a folder it may write into but not list, a file it
// owns but may not read, a file another user owns), and mountSmallTmpfs gives a child a full file system.
//
//   const auto before = ZanTest::snapshot(dir.path());
//   EXPECT_EQ(ZanTest::runUnder(ZanTest::WriteFailure::FileSizeLimit, folder, [&] { return !write(); }), 0);
//   EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(dir.path())), std::vector<std::string>{});

#include <io/detail/StagedFiles.h>

#include <support/ChildProcess.h>
#include <support/FileText.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ZanTest {

enum class WriteFailure {
    FileSizeLimit,  // no file may grow beyond fileSizeLimit bytes (RLIMIT_FSIZE, SIGXFSZ ignored)
    ReadOnlyFolder, // the folder given is made 0555; a root child also gives up overriding file modes
};

inline const char* nameOf(WriteFailure failure) {
    return failure == WriteFailure::FileSizeLimit ? "file-size limit" : "read-only folder";
}

constexpr rlim_t fileSizeLimit = 1024;

// A failure injected into the library's staging while this lives: every call of its kind fails with error
// (0: none does).
template <void (*refuse)(int)>
class Refused {
public:
    explicit Refused(int error) { refuse(error); }
    ~Refused() { refuse(0); }
    Refused(const Refused&) = delete;
    Refused& operator=(const Refused&) = delete;
};

// Every hard link made for staging, every exchange of two names, every flush of a folder after the renames.
using RefusedHardLinks = Refused<Zan::detail::refuseHardLinks>;
using RefusedExchanges = Refused<Zan::detail::refuseExchanges>;
using RefusedFolderFlushes = Refused<Zan::detail::refuseFolderFlushes>;

// The links of a table run both ways: 0 (the file system's hard links) and EPERM (refused, as FAT does).
inline const int hardLinkModes[] = {0, EPERM};

inline std::string hardLinkModeName(int error) {
    return error == 0 ? "WithHardLinks" : "WithoutHardLinks";
}

namespace detail {

// Root writes into any folder whatever its mode; without CAP_DAC_OVERRIDE the owner's bits hold for it too.
inline void dropModeOverride() {
    if (::geteuid() != 0)
        return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        ::_exit(3);
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    if (::syscall(SYS_capset, &header, data) != 0)
        ::_exit(3);
}

} // namespace detail

// Runs body in a child process under failure (folder is the folder made read-only) and returns the child's
// exit status: 0 when body returned true, 1 when it returned false, 2 when it threw; -1 when the child did
// not exit (a crash, or a body still running after timeLimit seconds). The folder gets its mode back before
// this returns.
inline int runUnder(WriteFailure failure, const std::filesystem::path& folder,
                    const std::function<bool()>& body, unsigned timeLimit = 300) {
    const auto mode = std::filesystem::status(folder).permissions();
    if (failure == WriteFailure::ReadOnlyFolder)
        std::filesystem::permissions(folder, std::filesystem::perms(0555));
    const ChildOutcome run = runInChild(
        [&] {
            if (failure == WriteFailure::FileSizeLimit) {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{fileSizeLimit, fileSizeLimit};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    ::_exit(3);
            } else {
                detail::dropModeOverride();
            }
            try {
                return std::string(body() ? "0" : "1");
            } catch (...) {
                return std::string("2");
            }
        },
        timeLimit);
    std::filesystem::permissions(folder, mode);
    if (run.signal != 0 || run.exitCode < 0)
        return -1;
    return run.exitCode != 0 ? run.exitCode : run.text == "0" ? 0 : run.text == "1" ? 1 : 2;
}

// Users of the tests that drop rights: the unprivileged user nobody, and another one (no entry in the user
// database is needed for a file's owner).
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
constexpr uid_t otherUser = 65533;
constexpr gid_t otherGroup = 65533;

// Runs body in a child process as user uid of group gid, with no other groups, and returns what it returned.
// Where this process cannot become that user (it is not root), the text is "skip: " and the reason.
inline ChildOutcome runAsUser(uid_t uid, gid_t gid, const std::function<std::string()>& body,
                              unsigned timeLimit = 60) {
    return runInChild(
        [&] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                ::setresuid(uid, uid, uid) != 0)
                return "skip: this process cannot run as user " + std::to_string(uid) + ": " +
                       std::strerror(errno);
            return body();
        },
        timeLimit);
}

// Mounts a tmpfs of size bytes ("512k") at folder in a mount namespace of this process's own, for a child
// that needs a file system that fills up; the reason when it cannot.
inline std::string mountSmallTmpfs(const std::string& folder, const char* size) {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("no mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts are not private: ") + std::strerror(errno);
    if (::mount("zanfile-test", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
        return std::string("no tmpfs: ") + std::strerror(errno);
    return {};
}

} // namespace ZanTest
