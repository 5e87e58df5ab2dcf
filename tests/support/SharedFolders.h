#pragma once

// What other users do to files in a folder they share with a writer, for tests of the library's staging:
// put symbolic and hard links at the names its temporaries will take (ForeseenNames makes those names known
// in advance, as a fixed stem and a counter once made them), give a file extended attributes and an access
// control list, and put a FIFO or a device node where a file is expected.
//
//   const ZanTest::ForeseenNames names;
//   ASSERT_EQ(ZanTest::plantLinks(folder, 20, outside, shared), "");   // as the user nobody
//   ... write through the library ...
//   EXPECT_EQ(ZanTest::readFileText(outside), "outside");

#include <io/detail/StagedFiles.h>

#include <support/ChildProcess.h>
#include <support/FileText.h>
#include <support/WriteFailures.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace ZanTest {

// While it lives, the hidden names of the library's temporaries are ".zan-<kind>-f0", ".zan-<kind>-f1", ...
// in the order they are tried (restart() starts again at f0), instead of random ones.
class ForeseenNames {
public:
    ForeseenNames() {
        counter() = 0;
        Zan::detail::nameTemporariesWith(&next);
    }
    ~ForeseenNames() { Zan::detail::nameTemporariesWith(nullptr); }
    ForeseenNames(const ForeseenNames&) = delete;
    ForeseenNames& operator=(const ForeseenNames&) = delete;
    void restart() { counter() = 0; }
    // The name that try number i of kind ("partial", "previous", "removed") takes in folder.
    static std::string name(const std::filesystem::path& folder, const char* kind, int i) {
        return (folder / (std::string(".zan-") + kind + "-f" + std::to_string(i))).string();
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    static std::string next() { return "f" + std::to_string(counter()++); }
};

// As the user nobody, in a child process: puts at the first count names of every kind of temporary in folder
// a symbolic link to symlinkTarget (even tries) or a hard link to hardLinkTarget (odd tries; a file nobody
// may read and write, which the system lets them link). Empty when done; "skip: " and the reason when this
// process cannot run as nobody; else what failed.
inline std::string plantLinks(const std::filesystem::path& folder, int count,
                              const std::string& symlinkTarget, const std::string& hardLinkTarget) {
    const ChildOutcome run = runAsUser(nobody, nogroup, [&] {
        for (const char* kind : {"partial", "previous", "removed"})
            for (int i = 0; i < count; ++i) {
                const std::string name = ForeseenNames::name(folder, kind, i);
                const int result = i % 2 == 0 ? ::symlink(symlinkTarget.c_str(), name.c_str())
                                              : ::link(hardLinkTarget.c_str(), name.c_str());
                if (result != 0)
                    return name + ": " + std::strerror(errno);
            }
        return std::string();
    });
    return run.signal != 0 ? "killed by signal " + std::to_string(run.signal) : run.text;
}

// A folder others may write into (share: 0777, not sticky) below parent, beside root's file outside (0644)
// and a file anyone may write (shared, 0666), with another user's links at the first count names of every
// kind of temporary in share (plantLinks), their names foreseen while this lives. refusal is empty when the
// links are there, "skip: " and the reason where this process cannot act as another user, else what failed.
struct PlantedFolder {
    explicit PlantedFolder(const std::filesystem::path& parent, int count = 20)
        : share((parent / "share").string()), outside((parent / "outside").string()),
          shared((parent / "shared").string()) {
        std::filesystem::create_directory(share);
        std::filesystem::permissions(share, std::filesystem::perms::all);
        writeFileText(outside, "outside");
        writeFileText(shared, "shared");
        std::filesystem::permissions(shared, std::filesystem::perms(0666));
        refusal = plantLinks(share, count, outside, shared);
    }
    // Neither file the links name was written.
    bool untouched() const { return readFileText(outside) == "outside" && readFileText(shared) == "shared"; }

    ForeseenNames names;
    std::string share, outside, shared, refusal;
};

// ---- Extended attributes and access control lists, as the system stores them ("system.posix_acl_access").

inline constexpr const char* accessAclName = "system.posix_acl_access";
inline constexpr const char* defaultAclName = "system.posix_acl_default";

struct AclEntry {
    enum Tag : std::uint16_t {
        Owner = 0x01,
        User = 0x02,
        OwningGroup = 0x04,
        Group = 0x08,
        Mask = 0x10,
        Others = 0x20
    };
    Tag tag;
    std::uint16_t permissions; // 4 read, 2 write, 1 execute
    std::uint32_t id = 0xFFFFFFFF;
};

// An access control list in the system's form: entries ordered by tag, then by id.
inline std::string aclBytes(std::initializer_list<AclEntry> entries) {
    std::string bytes;
    const auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.permissions, 2);
        put(e.id, 4);
    }
    return bytes;
}

// The list of a file its owner may read and write, and the other user too with permissions (its mode then
// shows the group those permissions, as the list's mask, while the owning group may do nothing).
inline std::string aclForOtherUser(std::uint16_t permissions) {
    return aclBytes({{AclEntry::Owner, 6},
                     {AclEntry::User, permissions, otherUser},
                     {AclEntry::OwningGroup, 0},
                     {AclEntry::Mask, permissions},
                     {AclEntry::Others, 0}});
}

// The attribute's value, or nullopt when the file has none.
inline std::optional<std::string> attributeOf(const std::string& path, const char* name) {
    const ssize_t size = ::lgetxattr(path.c_str(), name, nullptr, 0);
    if (size < 0)
        return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    if (::lgetxattr(path.c_str(), name, value.data(), value.size()) != size)
        return std::nullopt;
    return value;
}

// Sets an attribute; empty when done, else why not (a file system without such attributes, say).
inline std::string setAttribute(const std::string& path, const char* name, const std::string& value) {
    if (::lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0)
        return {};
    return std::string("the file system refuses ") + name + ": " + std::strerror(errno);
}

// ---- Files that are no regular files.

// A FIFO at path; empty when made.
inline std::string makeFifo(const std::string& path) {
    return ::mkfifo(path.c_str(), 0666) == 0 ? std::string()
                                             : std::string("no FIFO: ") + std::strerror(errno);
}

// A character device node at path that is the system's null device; empty when made, else why not (a process
// without the right to make device nodes).
inline std::string makeNullDevice(const std::string& path) {
    return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0
               ? std::string()
               : std::string("this process cannot make a device node: ") + std::strerror(errno);
}

// The type bits of what path names, not following a link; 0 when nothing is there.
inline mode_t typeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

} // namespace ZanTest
