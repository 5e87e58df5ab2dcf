// Files written beside their targets: all or nothing across several targets, a failed commit that can be
// tried again, links followed or replaced, owners, groups and modes kept (an existing file staged under a
// new name keeps its own), hard links broken, names of any length, a write cut short by a file-size limit
// leaving the target as it was, a folder flush that fails undoing nothing, another user's rights (a folder
// it may write into but not list, a file it may write but not read, a file another user owns) being enough,
// a process killed between any two steps of a commit leaving each target its old file or its new one; and
// what another user sharing the folder can do: links put at the names temporaries take are never followed
// or written, a temporary is the writer's alone until it is finished, only a regular file the caller may
// write is replaced, and a rewrite keeps the file's attributes and access control list.
// Most cases run three times: with hard links; with hard links refused as FAT and many network mounts
// refuse them (names exchanged instead); and with the exchange refused too (the replaced file set aside).

#include <io/IoFileDevice.h>
#include <io/detail/StagedFiles.h>

#include <support/ChildProcess.h>
#include <support/FileText.h>
#include <support/SharedFolders.h>
#include <support/TempDir.h>
#include <support/WriteFailures.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Zan::detail::replaceFile;
using Zan::detail::StagedFiles;
using ZanTest::readFileText;
using ZanTest::TempDir;
using ZanTest::writeFileText;

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        names.insert(fs::relative(entry.path(), dir).string());
    return names;
}

// Writes text through fd, as a writer writes a staged file.
void writeThrough(const Zan::detail::FileDescriptor& fd, const std::string& text) {
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void stageText(StagedFiles& staged, const std::string& target, const std::string& text,
               StagedFiles::Links links = StagedFiles::Links::Follow) {
    writeThrough(staged.create(target, links), text);
}

// What the file of fd holds.
std::string textOf(const Zan::detail::FileDescriptor& fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n;
         fd.valid() && (n = ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sets the process's umask while it lives.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

using ZanTest::RefusedExchanges;
using ZanTest::RefusedHardLinks;

// What the file system of a table refuses: 0, or the error every hard link fails with, and every exchange
// of two names.
struct LinkMode {
    int links, exchanges;
    const char* name;
};

void PrintTo(const LinkMode& mode, std::ostream* out) {
    *out << mode.name;
}

const LinkMode linkModes[] = {
    {0, 0, "WithHardLinks"},
    {EPERM, 0, "WithoutHardLinks"},
    {EPERM, EINVAL, "WithoutHardLinksOrExchange"},
};

class StagedFilesTable : public ::testing::TestWithParam<LinkMode> {
protected:
    RefusedHardLinks links{GetParam().links};
    RefusedExchanges exchanges{GetParam().exchanges};
    TempDir d;
};

INSTANTIATE_TEST_SUITE_P(Links, StagedFilesTable, ::testing::ValuesIn(linkModes),
                         [](const auto& info) { return std::string(info.param.name); });

// A target that cannot be replaced fails the commit before any is; the new files stay staged, and once the
// obstacle is gone the same staging commits them all.
TEST_P(StagedFilesTable, CommitReplacesEveryTargetOrNoneAndCanBeTriedAgain) {
    writeFileText(d.file("a"), "old a");
    const auto stageAll = [&](StagedFiles& staged) {
        for (const char* name : {"a", "b", "c"})
            stageText(staged, d.file(name), std::string("new ") + name);
        // A folder comes to stand at a target's name after it was staged.
        fs::create_directory(d.file("c"));
    };
    {
        StagedFiles staged;
        // A folder at the name is refused at once, and nothing is staged for it.
        fs::create_directory(d.file("c"));
        EXPECT_THROW(staged.create(d.file("c")), std::system_error);
        EXPECT_TRUE(staged.empty());
        fs::remove(d.file("c"));
    }
    const std::set<std::string> before = namesIn(d.path());
    {
        StagedFiles staged;
        stageAll(staged);
        const auto failure = staged.commit();
        EXPECT_EQ(failure.code, std::error_code(EISDIR, std::generic_category()));
        EXPECT_EQ(failure.text(), d.file("c") + ": replacing the file: " + std::strerror(EISDIR));
        EXPECT_EQ(readFileText(d.file("a")), "old a");
        EXPECT_FALSE(fs::exists(d.file("b")));
        EXPECT_EQ(namesIn(d.path()).size(), before.size() + 4); // the folder and the new files, hidden
    }
    EXPECT_EQ(readFileText(d.file("a")), "old a");
    fs::remove(d.file("c"));
    EXPECT_EQ(namesIn(d.path()), before);

    StagedFiles staged;
    stageAll(staged);
    EXPECT_TRUE(staged.commit());
    fs::remove(d.file("c"));
    ASSERT_FALSE(staged.commit());
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(readFileText(d.file(name)), std::string("new ") + name);
    EXPECT_EQ(namesIn(d.path()), (std::set<std::string>{"a", "b", "c"}));
    // Nothing stays staged.
    ASSERT_FALSE(staged.commit());
    EXPECT_EQ(namesIn(d.path()), (std::set<std::string>{"a", "b", "c"}));
}

// A move: the source staged at the target, and the source removed in the same commit. When a source
// cannot be removed, every target gets its old file back and every source already removed returns.
TEST_P(StagedFilesTable, RemovalsGoWithTheRenamesOrNotAtAll) {
    fs::create_directory(d.file("from"));
    fs::create_directory(d.file("to"));
    for (const char* name : {"a", "b"})
        writeFileText(d.file(std::string("from/") + name), std::string("moved ") + name);
    writeFileText(d.file("to/a"), "old a");
    const auto stageMove = [&](StagedFiles& staged, const char* name) {
        staged.stageExisting(d.file(std::string("to/") + name), d.file(std::string("from/") + name));
        staged.remove(d.file(std::string("from/") + name));
    };
    const auto before = ZanTest::snapshot(d.path());
    {
        // A file that is not there counts as removed; one below a file cannot be set aside.
        StagedFiles staged;
        stageMove(staged, "a");
        stageMove(staged, "b");
        staged.remove(d.file("from/absent"));
        staged.remove(d.file("to/a/below"));
        EXPECT_EQ(staged.commit().text(),
                  d.file("to/a/below") + ": removing the file: " + std::strerror(ENOTDIR));
    }
    EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(d.path())), std::vector<std::string>{});

    StagedFiles staged;
    stageMove(staged, "a");
    stageMove(staged, "b");
    ASSERT_FALSE(staged.commit());
    EXPECT_EQ(namesIn(d.path()), (std::set<std::string>{"from", "to", "to/a", "to/b"}));
    EXPECT_EQ(readFileText(d.file("to/a")), "moved a");
    EXPECT_EQ(readFileText(d.file("to/b")), "moved b");
}

// New content takes the mode of the file it replaces; a file staged under a new name keeps its own, before
// and after the commit, and after a commit that fails.
TEST_P(StagedFilesTable, AnExistingFileKeepsItsOwnMode) {
    fs::create_directory(d.file("from"));
    fs::create_directory(d.file("to"));
    writeFileText(d.file("from/f"), "moved");
    writeFileText(d.file("to/f"), "old");
    writeFileText(d.file("to/g"), "old");
    ASSERT_EQ(::chmod(d.file("from/f").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(d.file("to/f").c_str(), 0444), 0);
    ASSERT_EQ(::chmod(d.file("to/g").c_str(), 0444), 0);
    const auto stage = [&](StagedFiles& staged) {
        staged.stageExisting(d.file("to/f"), d.file("from/f"));
        staged.remove(d.file("from/f"));
        stageText(staged, d.file("to/g"), "rewritten");
    };
    {
        StagedFiles staged;
        stage(staged);
        staged.remove(d.file("to/g/below"));
        EXPECT_TRUE(staged.commit());
        EXPECT_EQ(modeOf(d.file("from/f")), 0600u);
    }
    EXPECT_EQ(modeOf(d.file("from/f")), 0600u);
    EXPECT_EQ(modeOf(d.file("to/f")), 0444u);
    EXPECT_EQ(readFileText(d.file("to/f")), "old");

    StagedFiles staged;
    stage(staged);
    ASSERT_FALSE(staged.commit());
    EXPECT_EQ(modeOf(d.file("to/f")), 0600u);
    EXPECT_EQ(readFileText(d.file("to/f")), "moved");
    EXPECT_EQ(modeOf(d.file("to/g")), 0444u);
    EXPECT_EQ(readFileText(d.file("to/g")), "rewritten");
}

// A source that is a symbolic link is staged as the file it names; one that names nothing is refused and
// leaves nothing staged.
TEST_P(StagedFilesTable, AnExistingFileIsTakenThroughItsLinks) {
    fs::create_directory(d.file("store"));
    fs::create_directory(d.file("a"));
    fs::create_directory(d.file("b"));
    writeFileText(d.file("store/f"), "stored");
    fs::create_symlink("../store/f", d.file("a/f"));
    fs::create_symlink("../store/absent", d.file("a/dangling"));
    {
        StagedFiles staged;
        EXPECT_THROW(staged.stageExisting(d.file("b/g"), d.file("a/dangling")), std::system_error);
        EXPECT_TRUE(staged.targets().empty());
        EXPECT_TRUE(fs::is_empty(d.file("b")));
    }
    StagedFiles staged;
    staged.stageExisting(d.file("b/f"), d.file("a/f"));
    staged.remove(d.file("a/f"));
    ASSERT_FALSE(staged.commit());
    EXPECT_FALSE(fs::is_symlink(d.file("b/f")));
    EXPECT_EQ(readFileText(d.file("b/f")), "stored");
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.file("a/f"))));
    EXPECT_EQ(readFileText(d.file("store/f")), "stored");
}

// A target staged again, here or by a staging taken over, gets the later new file; the earlier one goes.
// A staged file can be found by its target until it is committed.
TEST_P(StagedFilesTable, ALaterNewFileForATargetWins) {
    StagedFiles set, frame;
    stageText(set, d.file("a"), "first a");
    stageText(set, d.file("b"), "first b");
    stageText(set, d.file("a"), "second a");
    stageText(frame, d.file("c"), "c");
    stageText(frame, d.file("b"), "second b");
    ASSERT_FALSE(frame.finish());
    set.adopt(frame);
    EXPECT_TRUE(frame.empty());
    EXPECT_EQ(textOf(set.openStaged(d.file("c"))), "c");
    EXPECT_EQ(textOf(set.openStaged(d.file("b"))), "second b");
    EXPECT_FALSE(set.openStaged(d.file("absent")).valid());
    EXPECT_EQ(namesIn(d.path()).size(), 3u);
    ASSERT_FALSE(set.commit());
    EXPECT_EQ(namesIn(d.path()), (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(readFileText(d.file("a")), "second a");
    EXPECT_EQ(readFileText(d.file("b")), "second b");
    EXPECT_FALSE(set.openStaged(d.file("c")).valid());
}

TEST_P(StagedFilesTable, UncommittedTemporariesGo) {
    writeFileText(d.file("a"), "old a");
    {
        StagedFiles staged;
        stageText(staged, d.file("a"), "new a");
        stageText(staged, d.file("b"), "new b");
    }
    EXPECT_EQ(namesIn(d.path()), std::set<std::string>{"a"});
    EXPECT_EQ(readFileText(d.file("a")), "old a");
}

TEST_P(StagedFilesTable, LinksAreFollowedOrReplacedAsAsked) {
    fs::create_directory(d.file("data"));
    writeFileText(d.file("data/real"), "old");
    ASSERT_EQ(::chmod(d.file("data/real").c_str(), 0640), 0);
    fs::create_symlink("data/real", d.file("link"));
    fs::create_symlink("link", d.file("link2"));
    fs::create_symlink("data/absent", d.file("dangling"));

    ASSERT_FALSE(replaceFile(d.file("link2"), "through two links", StagedFiles::Links::Follow));
    EXPECT_TRUE(fs::is_symlink(d.file("link")));
    EXPECT_TRUE(fs::is_symlink(d.file("link2")));
    EXPECT_EQ(readFileText(d.file("data/real")), "through two links");
    EXPECT_EQ(modeOf(d.file("data/real")), 0640u);

    ASSERT_FALSE(replaceFile(d.file("dangling"), "created", StagedFiles::Links::Follow));
    EXPECT_TRUE(fs::is_symlink(d.file("dangling")));
    EXPECT_EQ(readFileText(d.file("data/absent")), "created");

    ASSERT_FALSE(replaceFile(d.file("link"), "instead of the link", StagedFiles::Links::Replace));
    EXPECT_FALSE(fs::is_symlink(d.file("link")));
    EXPECT_EQ(readFileText(d.file("link")), "instead of the link");
    EXPECT_EQ(readFileText(d.file("data/real")), "through two links");

    fs::create_symlink("loop", d.file("loop"));
    EXPECT_EQ(replaceFile(d.file("loop"), "x", StagedFiles::Links::Follow).text(),
              d.file("loop") + ": following its links: " + std::strerror(ELOOP));
    EXPECT_TRUE(fs::is_symlink(d.file("loop")));
}

TEST_P(StagedFilesTable, HardLinksAreBrokenAndNewFilesTakeTheUmask) {
    writeFileText(d.file("outside"), "outside bytes");
    fs::create_hard_link(d.file("outside"), d.file("inside"));
    ASSERT_FALSE(replaceFile(d.file("inside"), "new", StagedFiles::Links::Follow));
    EXPECT_EQ(readFileText(d.file("inside")), "new");
    EXPECT_EQ(readFileText(d.file("outside")), "outside bytes");

    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        const Umask umask(mask);
        const std::string name = d.file("new-" + std::to_string(mask));
        ASSERT_FALSE(replaceFile(name, "new", StagedFiles::Links::Follow));
        EXPECT_EQ(modeOf(name), 0666u & ~mask);
    }
}

// No part of the target's name goes into a temporary's, so a long name that ends in a character of
// several bytes is never cut inside it: the file device, which refuses names that are not UTF-8, opens the
// temporary, and a name as long as the folder allows still has temporaries beside it.
TEST_P(StagedFilesTable, NamesOfAnyLengthHaveTemporaries) {
    for (const std::size_t length : {95u, 253u}) {
        const std::string name = d.file(std::string(length, 'a') + "\xC3\xA9");
        SCOPED_TRACE(length + 2);
        writeFileText(name, "old");
        StagedFiles staged;
        Zan::detail::DescriptorFileDevice file(staged.create(name), name);
        ASSERT_TRUE(file.open(Zan::IoDevice::Write));
        ASSERT_EQ(file.writeData("new", 3), 3u);
        file.close();
        auto failure = staged.commit();
        ASSERT_FALSE(failure) << failure.text();
        EXPECT_EQ(readFileText(name), "new");
        failure = replaceFile(name, "again", StagedFiles::Links::Follow);
        ASSERT_FALSE(failure) << failure.text();
        EXPECT_EQ(readFileText(name), "again");
    }
    EXPECT_EQ(namesIn(d.path()).size(), 2u);
}

// Failures made real: under a file-size limit the write fails, and in a folder that takes no new name the
// rename does; each says which file and which step, and the target keeps every byte.
TEST_P(StagedFilesTable, FailuresNameTheTargetAndTheStep) {
    fs::create_directory(d.file("sub"));
    const std::string old(3000, 'o'), target = d.file("sub/target"), fresh = d.file("sub/fresh");
    writeFileText(target, old);
    const auto before = ZanTest::snapshot(d.path());
    EXPECT_EQ(ZanTest::runUnder(
                  ZanTest::WriteFailure::FileSizeLimit, d.path(),
                  [&] {
                      return replaceFile(target, std::string(4096, 'n'), StagedFiles::Links::Follow).text() ==
                             target + ": writing the new file: " + std::strerror(EFBIG);
                  }),
              0);
    EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(d.path())), std::vector<std::string>{});

    // Staged before the folder takes no new name.
    StagedFiles staged;
    stageText(staged, fresh, "new");
    EXPECT_EQ(ZanTest::runUnder(ZanTest::WriteFailure::ReadOnlyFolder, d.file("sub"),
                                [&] {
                                    return staged.commit().text() ==
                                           fresh + ": renaming the new file: " + std::strerror(EACCES);
                                }),
              0);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(readFileText(target), old);
}

// Every error that says a file system has no hard links has the two files exchange names, and every error
// that says it has no exchange either has the previous file set aside by a rename; any other fails the
// commit, and the target keeps its bytes.
TEST(StagedFiles, LinksAndExchangesRefusedForAnyReasonAreDoneWithout) {
    TempDir d;
    const std::string target = d.file("target");
    writeFileText(target, "old");
    const auto expectDoneWithout = [&](void (*refuse)(int), std::initializer_list<int> refusals,
                                       const char* failedStep) {
        for (const int refusal : refusals) {
            SCOPED_TRACE(std::strerror(refusal));
            refuse(refusal);
            const auto failure = replaceFile(target, std::strerror(refusal), StagedFiles::Links::Follow);
            EXPECT_FALSE(failure) << failure.text();
            EXPECT_EQ(readFileText(target), std::strerror(refusal));
        }
        writeFileText(target, "old");
        refuse(EIO);
        const auto failure = replaceFile(target, "new", StagedFiles::Links::Follow);
        EXPECT_EQ(failure.code, std::error_code(EIO, std::generic_category()));
        EXPECT_EQ(failure.text(), target + ": " + failedStep + ": " + std::strerror(EIO));
        EXPECT_EQ(namesIn(d.path()), std::set<std::string>{"target"});
        EXPECT_EQ(readFileText(target), "old");
        refuse(0);
    };
    expectDoneWithout(Zan::detail::refuseHardLinks, {EPERM, EOPNOTSUPP, ENOSYS, EMLINK, EXDEV},
                      "keeping the previous file");
    const RefusedHardLinks links(EPERM);
    expectDoneWithout(Zan::detail::refuseExchanges, {EINVAL, ENOSYS, EOPNOTSUPP}, "renaming the new file");
}

struct stat statusOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// A replaced file keeps its owner and group as well as its mode: a file of another user rewritten by root
// stays theirs, and so does one moved by copying where there are no hard links. A new file is the writer's.
TEST_P(StagedFilesTable, OwnersAndGroupsAreKeptWhereTheSystemAllows) {
    fs::create_directory(d.file("from"));
    for (const char* name : {"theirs", "from/moved"}) {
        writeFileText(d.file(name), std::string("old ") + name);
        if (::chown(d.file(name).c_str(), ZanTest::otherUser, ZanTest::otherGroup) != 0)
            GTEST_SKIP() << "this process cannot give a file to another user: " << std::strerror(errno);
        ASSERT_EQ(::chmod(d.file(name).c_str(), 0600), 0);
    }
    auto failure = replaceFile(d.file("theirs"), "rewritten", StagedFiles::Links::Follow);
    ASSERT_FALSE(failure) << failure.text();
    StagedFiles staged;
    staged.stageExisting(d.file("moved"), d.file("from/moved"));
    staged.remove(d.file("from/moved"));
    stageText(staged, d.file("new"), "new");
    failure = staged.commit();
    ASSERT_FALSE(failure) << failure.text();
    for (const char* name : {"theirs", "moved"}) {
        SCOPED_TRACE(name);
        const struct stat st = statusOf(d.file(name));
        EXPECT_EQ(st.st_uid, ZanTest::otherUser);
        EXPECT_EQ(st.st_gid, ZanTest::otherGroup);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(readFileText(d.file("theirs")), "rewritten");
    EXPECT_EQ(readFileText(d.file("moved")), "old from/moved");
    EXPECT_EQ(statusOf(d.file("new")).st_uid, ::geteuid());
    EXPECT_EQ(namesIn(d.path()), (std::set<std::string>{"from", "moved", "new", "theirs"}));
}

// What another user may do, they can do through a staging: replace a file and make a new one in a folder
// they may write into but not list (0733, a drop folder on a shared machine, whose flush they cannot open),
// replace a file they own but may not read (0200), one another user owns but lets them write (0646), and
// one another user owns and lets its group, the caller's, write (0660): the mode and the group are kept
// though the owner cannot be. Run as the user nobody in a child process.
TEST_P(StagedFilesTable, AnotherUsersRightsAreEnough) {
    using ZanTest::nobody, ZanTest::nogroup, ZanTest::otherUser, ZanTest::otherGroup;
    const struct {
        const char* what;
        const char* folder;
        mode_t folderMode;
        uid_t folderOwner, fileOwner;
        gid_t fileGroup;
        mode_t fileMode;
    } cases[] = {
        {"a folder others may write into but not list", "drop", 0733, 0, nobody, nogroup, 0644},
        {"a file its owner may write but not read", "own", 0755, nobody, nobody, nogroup, 0200},
        {"a file another user owns and lets them write", "shared", 0777, 0, otherUser, otherGroup, 0646},
        {"a file another user owns and lets the caller's group write", "group", 0777, 0, otherUser, nogroup,
         0660},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = d.file(c.folder), file = folder + "/f", fresh = folder + "/g";
        fs::create_directory(folder);
        writeFileText(file, "old");
        if (::chown(file.c_str(), c.fileOwner, c.fileGroup) != 0 ||
            ::chown(folder.c_str(), c.folderOwner, c.folderOwner) != 0)
            GTEST_SKIP() << "this process cannot give a file to another user: " << std::strerror(errno);
        ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        const ZanTest::ChildOutcome run = ZanTest::runAsUser(nobody, nogroup, [&] {
            for (const auto& [name, text] : {std::pair(file, "new"), std::pair(fresh, "fresh")})
                if (const auto failure = replaceFile(name, text, StagedFiles::Links::Follow))
                    return failure.text();
            return std::string("replaced");
        });
        if (run.text.rfind("skip: ", 0) == 0)
            GTEST_SKIP() << run.text;
        EXPECT_EQ(run.text, "replaced");
        EXPECT_EQ(readFileText(file), "new");
        EXPECT_EQ(readFileText(fresh), "fresh");
        const struct stat st = statusOf(file);
        EXPECT_EQ(st.st_mode & 07777, c.fileMode);
        EXPECT_EQ(st.st_uid, c.fileOwner == otherUser ? nobody : c.fileOwner);
        // A group not the caller's cannot be given; its own can.
        EXPECT_EQ(st.st_gid, c.fileGroup == otherGroup ? nogroup : c.fileGroup);
        EXPECT_EQ(statusOf(fresh).st_uid, nobody);
        EXPECT_EQ(namesIn(folder), (std::set<std::string>{"f", "g"}));
    }
}

// The renames are done when the folders are flushed: a folder that cannot be flushed undoes none of them,
// and the commit succeeds with every target replaced, every removal done and no second name left.
TEST_P(StagedFilesTable, AFolderFlushThatFailsUndoesNothing) {
    writeFileText(d.file("a"), "old a");
    writeFileText(d.file("gone"), "to be removed");
    const ZanTest::RefusedFolderFlushes flushes(EIO);
    StagedFiles staged;
    stageText(staged, d.file("a"), "new a");
    stageText(staged, d.file("b"), "new b");
    staged.remove(d.file("gone"));
    const auto failure = staged.commit();
    ASSERT_FALSE(failure) << failure.text();
    EXPECT_EQ(namesIn(d.path()), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(readFileText(d.file("a")), "new a");
    EXPECT_EQ(readFileText(d.file("b")), "new b");
}

// The step of a commit at which the child process below kills itself, and the steps it has seen.
int killAtStep = 0;
int stepsSeen = 0;

void killAtTheChosenStep() {
    if (++stepsSeen == killAtStep)
        ::raise(SIGKILL);
}

// A process killed between any two steps of a commit leaves every target its old file or its new one, and
// a new target absent or whole: with hard links, and without them, where the two files exchange names.
// Where the exchange is refused too, a replaced file is set aside before the new one takes its name, an
// instant without a file that only the last file of a commit avoids: there a commit of one file is killed.
TEST_P(StagedFilesTable, AProcessKilledBetweenAnyTwoStepsLeavesOldOrNew) {
    const bool setAside = GetParam().exchanges != 0;
    const std::vector<std::string> replaced =
        setAside ? std::vector<std::string>{"a"} : std::vector<std::string>{"a", "b"};
    const std::string created = "c";
    for (int step = 1;; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        for (const auto& entry : fs::directory_iterator(d.path()))
            fs::remove(entry.path());
        for (const std::string& name : replaced)
            writeFileText(d.file(name), "old " + name);
        const ZanTest::ChildOutcome run = ZanTest::runInChild([&] {
            killAtStep = step;
            Zan::detail::beforeCommitSteps(&killAtTheChosenStep);
            StagedFiles staged;
            for (const std::string& name : replaced)
                stageText(staged, d.file(name), "new " + name);
            if (!setAside)
                stageText(staged, d.file(created), "new " + created);
            const auto failure = staged.commit();
            return failure ? failure.text() : std::string("committed");
        });
        bool allNew = true;
        for (const std::string& name : replaced) {
            ASSERT_TRUE(fs::exists(d.file(name))) << name;
            const std::string text = readFileText(d.file(name));
            EXPECT_TRUE(text == "old " + name || text == "new " + name) << name << ": " << text;
            allNew = allNew && text == "new " + name;
        }
        if (fs::exists(d.file(created))) {
            EXPECT_EQ(readFileText(d.file(created)), "new " + created);
        }
        if (run.signal == 0) {
            EXPECT_EQ(run.text, "committed");
            EXPECT_TRUE(allNew);
            EXPECT_EQ(namesIn(d.path()).size(), replaced.size() + (setAside ? 0 : 1));
            EXPECT_GT(step, 3);
            break;
        }
        ASSERT_EQ(run.signal, SIGKILL) << run.text;
        ASSERT_LT(step, 40) << "the commit does not end";
    }
}

// Another user who may write into the folder (0777, not sticky) puts symbolic links to a file of root's
// outside it, and hard links to a file they may write, at every name the staging will try first, of every
// kind. The staging passes over each of them: the write is done, no link is followed or written through,
// and every link stays as it was put.
TEST_P(StagedFilesTable, LinksPutAtTheNextNamesAreNeitherFollowedNorWritten) {
    constexpr int planted = 20;
    ZanTest::PlantedFolder folder(d.path(), planted);
    if (folder.refusal.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << folder.refusal;
    ASSERT_EQ(folder.refusal, "");
    const std::string &share = folder.share, &outside = folder.outside, &shared = folder.shared;
    writeFileText(share + "/old", "old");
    ASSERT_EQ(::chmod((share + "/old").c_str(), 0600), 0);
    writeFileText(share + "/gone", "to be removed");
    writeFileText(d.file("moving"), "moved");
    const struct stat sharedBefore = statusOf(shared);

    StagedFiles staged;
    stageText(staged, share + "/old", "new");
    stageText(staged, share + "/fresh", "fresh");
    staged.stageExisting(share + "/moved", d.file("moving"));
    staged.remove(share + "/gone");
    folder.names.restart(); // the second names of the replaced files meet the links too
    const auto failure = staged.commit();
    ASSERT_FALSE(failure) << failure.text();

    EXPECT_TRUE(folder.untouched());
    EXPECT_EQ(statusOf(shared).st_nlink, sharedBefore.st_nlink);
    EXPECT_EQ(readFileText(share + "/old"), "new");
    EXPECT_EQ(modeOf(share + "/old"), 0600u);
    EXPECT_EQ(readFileText(share + "/fresh"), "fresh");
    EXPECT_EQ(readFileText(share + "/moved"), "moved");
    EXPECT_FALSE(fs::exists(share + "/gone"));
    for (const char* kind : {"partial", "previous", "removed"})
        for (int i = 0; i < planted; ++i) {
            const std::string name = ZanTest::ForeseenNames::name(share, kind, i);
            if (i % 2 == 0) {
                ASSERT_TRUE(fs::is_symlink(name)) << name;
                EXPECT_EQ(fs::read_symlink(name), outside) << name;
            } else {
                EXPECT_EQ(statusOf(name).st_ino, sharedBefore.st_ino) << name;
            }
        }
    EXPECT_EQ(std::distance(fs::directory_iterator(share), fs::directory_iterator()), 3 + 3 * planted);
}

// The hidden files in folder that the staging made (not the links a test put there).
std::vector<std::string> temporariesIn(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".zan-", 0) == 0 && !entry.is_symlink())
            found.push_back(entry.path().string());
    return found;
}

// While a file is rewritten, its temporary is the writer's own, mode 0600 whatever the umask and the file's
// mode: another user can neither read it nor open it for writing. Once finished it takes the target's mode
// (or, for a new target, the one the umask gives).
TEST(StagedFiles, ATemporaryIsTheWritersAloneUntilItIsFinished) {
    TempDir d;
    const Umask umask(022);
    const std::string folder = d.file("f");
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    for (const auto& [name, mode] :
         {std::pair("private", 0600), std::pair("public", 0644), std::pair("new", 0)}) {
        SCOPED_TRACE(name);
        const std::string target = folder + "/" + name;
        if (mode != 0) {
            writeFileText(target, "old");
            ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(mode)), 0);
        }
        StagedFiles staged;
        const Zan::detail::FileDescriptor fd = staged.create(target);
        writeThrough(fd, "new");
        const std::vector<std::string> temporaries = temporariesIn(folder);
        ASSERT_EQ(temporaries.size(), 1u);
        const struct stat st = statusOf(temporaries[0]);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        const ZanTest::ChildOutcome run = ZanTest::runAsUser(ZanTest::nobody, ZanTest::nogroup, [&] {
            std::string said;
            for (const int flags : {O_RDONLY, O_WRONLY}) {
                const int other = ::open(temporaries[0].c_str(), flags);
                said += other >= 0 ? "opened " : std::string(std::strerror(errno)) + " ";
                if (other >= 0)
                    ::close(other);
            }
            return said;
        });
        if (run.text.rfind("skip: ", 0) != 0) {
            EXPECT_EQ(run.text, std::string(std::strerror(EACCES)) + " " + std::strerror(EACCES) + " ");
        }
        ASSERT_FALSE(staged.commit());
        EXPECT_EQ(readFileText(target), "new");
        EXPECT_EQ(modeOf(target), mode != 0 ? static_cast<mode_t>(mode) : 0644u);
        EXPECT_TRUE(temporariesIn(folder).empty());
    }
}

// Only what the caller could have opened for writing is replaced: a FIFO, a device node, a link to one (the
// link followed) and a folder are refused when staged and, when one comes to stand at the name after the
// staging, at commit, with the reason a file device gives; each stays what it was. A link to a FIFO that is
// replaced as a link is only a name, and is replaced.
TEST(StagedFiles, OnlyRegularFilesAndLinksAreReplaced) {
    TempDir d;
    using Links = StagedFiles::Links;
    ASSERT_EQ(ZanTest::makeFifo(d.file("fifo")), "");
    const std::string device = ZanTest::makeNullDevice(d.file("device"));
    const struct {
        const char* what;
        std::string (*make)(const std::string& path, const TempDir& d);
        Links links;
        int refusal;     // staged when it is there; 0: replaced
        int lateRefusal; // there once staged: a link is then a name like any other, replaced as such
        bool needsDevice = false;
    } cases[] = {
        {"a FIFO", [](const std::string& p, const TempDir&) { return ZanTest::makeFifo(p); }, Links::Follow,
         ENXIO, ENXIO},
        {"a device node", [](const std::string& p, const TempDir&) { return ZanTest::makeNullDevice(p); },
         Links::Follow, ENXIO, ENXIO, true},
        {"a link to a FIFO",
         [](const std::string& p, const TempDir& t) {
             return fs::create_symlink(t.file("fifo"), p), std::string();
         },
         Links::Follow, ENXIO, 0},
        {"a link to a device node",
         [](const std::string& p, const TempDir& t) {
             return fs::create_symlink(t.file("device"), p), std::string();
         },
         Links::Follow, ENXIO, 0, true},
        {"a folder",
         [](const std::string& p, const TempDir&) { return fs::create_directory(p), std::string(); },
         Links::Follow, EISDIR, EISDIR},
        {"a link to a FIFO, replaced as a link",
         [](const std::string& p, const TempDir& t) {
             return fs::create_symlink(t.file("fifo"), p), std::string();
         },
         Links::Replace, 0, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsDevice && !device.empty()) {
            std::cout << "[  SKIPPED ] " << c.what << ": " << device << std::endl;
            continue;
        }
        const std::string early = d.file("early" + std::to_string(n)),
                          late = d.file("late" + std::to_string(n));
        ++n;
        // Staged after it is there: refused at once.
        ASSERT_EQ(c.make(early, d), "");
        const mode_t type = ZanTest::typeOf(early);
        StagedFiles staged;
        const auto checked = staged.check(early, c.links);
        const auto failure = replaceFile(early, "new", c.links);
        if (c.refusal == 0) {
            EXPECT_FALSE(checked) << checked.text();
            EXPECT_FALSE(failure) << failure.text();
            EXPECT_EQ(readFileText(early), "new");
        } else {
            const std::string refused = early + ": replacing the file: " + std::strerror(c.refusal);
            EXPECT_EQ(checked.text(), refused);
            EXPECT_EQ(failure.text(), refused);
            try {
                staged.create(early, c.links);
                ADD_FAILURE() << "staged";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), std::error_code(c.refusal, std::generic_category()));
                EXPECT_EQ(std::string(e.what()), refused);
            }
            EXPECT_TRUE(staged.empty());
            EXPECT_EQ(ZanTest::typeOf(early), type);
        }
        // There once the staging is done: refused at commit.
        stageText(staged, late, "new", c.links);
        ASSERT_EQ(c.make(late, d), "");
        const auto committed = staged.commit();
        if (c.lateRefusal == 0) {
            EXPECT_FALSE(committed) << committed.text();
            EXPECT_EQ(readFileText(late), "new");
        } else {
            EXPECT_EQ(committed.text(), late + ": replacing the file: " + std::strerror(c.lateRefusal));
            EXPECT_EQ(ZanTest::typeOf(late), type);
        }
        // What the links name is untouched.
        EXPECT_EQ(ZanTest::typeOf(d.file("fifo")), mode_t{S_IFIFO});
    }
}

// A file another user owns and does not let the caller write is not taken over, even in a folder the caller
// may write into (0733, a drop folder): refused when staged, the file theirs with its bytes. One they let the
// caller write (0646), and one the caller owns, are replaced. Run as the user nobody in a child process.
TEST(StagedFiles, AnotherUsersFileIsReplacedOnlyWhereTheyLetTheCallerWriteIt) {
    using ZanTest::nobody, ZanTest::nogroup;
    TempDir d;
    const std::string drop = d.file("drop");
    fs::create_directory(drop);
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        int refusal;
    } cases[] = {{"roots", 0, 0644, EACCES}, {"shared", 0, 0646, 0}, {"own", nobody, 0644, 0}};
    for (const auto& c : cases) {
        writeFileText(drop + "/" + c.name, "old");
        if (::chown((drop + "/" + c.name).c_str(), c.owner, c.owner == 0 ? 0 : nogroup) != 0)
            GTEST_SKIP() << "this process cannot give a file to another user: " << std::strerror(errno);
        ASSERT_EQ(::chmod((drop + "/" + c.name).c_str(), c.mode), 0);
    }
    ASSERT_EQ(::chmod(drop.c_str(), 0733), 0);
    const ZanTest::ChildOutcome run = ZanTest::runAsUser(nobody, nogroup, [&] {
        std::string said;
        for (const auto& c : cases) {
            const std::string target = drop + "/" + c.name;
            const auto text = [](const Zan::detail::StagingFailure& f) {
                return f ? f.text() : std::string();
            };
            StagedFiles staged;
            said += text(staged.check(target)) + "|" +
                    text(replaceFile(target, "new", StagedFiles::Links::Follow)) + "\n";
        }
        return said;
    });
    if (run.text.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << run.text;
    std::string expected;
    for (const auto& c : cases) {
        const std::string target = drop + "/" + c.name;
        const std::string refusal =
            c.refusal ? target + ": replacing the file: " + std::strerror(c.refusal) : std::string();
        expected += refusal + "|" + refusal + "\n";
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readFileText(target), c.refusal ? "old" : "new");
        EXPECT_EQ(statusOf(target).st_uid, c.refusal || c.owner == nobody ? c.owner : nobody);
        EXPECT_EQ(modeOf(target), c.mode);
    }
    EXPECT_EQ(run.text, expected);
    EXPECT_EQ(namesIn(drop).size(), 3u);
}

// A umask that takes the owner's write bit (0222) does not keep a writer from writing its new file, nor the
// staging from giving it the replaced file's attributes: nothing reopens the file. A new file gets the mode
// the umask gives. Run as the user nobody, whom no right overrides.
TEST(StagedFiles, AUmaskWithoutTheOwnersWriteBitStagesAsAnyOther) {
    using ZanTest::nobody, ZanTest::nogroup;
    TempDir d;
    const std::string folder = d.file("own"), old = folder + "/old", fresh = folder + "/fresh";
    fs::create_directory(folder);
    writeFileText(old, "old");
    const bool attributes = ZanTest::setAttribute(old, "user.lab", "keep").empty();
    if (::chown(folder.c_str(), nobody, nogroup) != 0 || ::chown(old.c_str(), nobody, nogroup) != 0)
        GTEST_SKIP() << "this process cannot give a file to another user: " << std::strerror(errno);
    ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
    const ZanTest::ChildOutcome run = ZanTest::runAsUser(nobody, nogroup, [&] {
        ::umask(0222);
        StagedFiles staged;
        Zan::detail::DescriptorFileDevice device(staged.create(old), old);
        if (!device.open(Zan::IoDevice::Write | Zan::IoDevice::Update))
            return std::string("not opened: ") + std::strerror(errno);
        char back[3] = {};
        device.writeData("new", 3);
        device.seek(0, Zan::IoDevice::Begin);
        device.readData(back, 3);
        device.close();
        for (const auto& failure : {staged.commit(), replaceFile(fresh, "fresh", StagedFiles::Links::Follow)})
            if (failure)
                return failure.text();
        return std::string(back, 3);
    });
    if (run.text.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << run.text;
    EXPECT_EQ(run.text, "new");
    EXPECT_EQ(readFileText(old), "new");
    EXPECT_EQ(modeOf(old), 0640u);
    if (attributes) {
        EXPECT_EQ(ZanTest::attributeOf(old, "user.lab"), "keep");
    }
    EXPECT_EQ(readFileText(fresh), "fresh");
    EXPECT_EQ(modeOf(fresh), 0444u);
}

using ZanTest::AclEntry;

// In folder: rewrites a 0600 file with the attribute user.lab and an access control list that lets the other
// user read and write it, and one that lets them only read it (0640 as its mode shows, its group allowed
// nothing); moves one with both in (a second name, or a copy where there are no hard links); makes a new
// file in a folder with a default access control list. Every file keeps what it had; the new file gets what
// a file created there gets. Empty when so; "skip: " where the file system keeps no such attributes.
std::string attributesKeptIn(const fs::path& folder) {
    using ZanTest::attributeOf, ZanTest::accessAclName;
    const std::string readWrite = ZanTest::aclForOtherUser(6);
    const std::string readOnly = ZanTest::aclForOtherUser(4);
    const std::string rw = (folder / "rw").string(), r = (folder / "r").string(),
                      from = (folder / "from").string(), moved = (folder / "sub/moved").string();
    fs::create_directories(folder / "sub");
    for (const auto& [path, acl] :
         {std::pair(rw, readWrite), std::pair(r, readOnly), std::pair(from, readWrite)}) {
        writeFileText(path, "old");
        ::chmod(path.c_str(), 0600);
        for (const std::string& refused : {ZanTest::setAttribute(path, "user.lab", "keep"),
                                           ZanTest::setAttribute(path, accessAclName, acl)})
            if (!refused.empty())
                return "skip: " + refused;
    }
    // A folder whose new files let the other group write them.
    const std::string shared = (folder / "shared").string();
    fs::create_directory(shared);
    const std::string defaults = ZanTest::aclBytes({{AclEntry::Owner, 7},
                                                    {AclEntry::OwningGroup, 5},
                                                    {AclEntry::Group, 7, ZanTest::otherGroup},
                                                    {AclEntry::Mask, 7},
                                                    {AclEntry::Others, 5}});
    if (const std::string refused = ZanTest::setAttribute(shared, ZanTest::defaultAclName, defaults);
        !refused.empty())
        return "skip: " + refused;
    const int plain = ::open((shared + "/plain").c_str(), O_CREAT | O_WRONLY, 0666);
    if (plain < 0)
        return std::string("no plain file: ") + std::strerror(errno);
    ::close(plain);

    struct Kept {
        std::optional<std::string> lab, acl;
        mode_t mode;
        bool operator==(const Kept&) const = default;
    };
    const auto keptOf = [](const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return Kept{attributeOf(path, "user.lab"), attributeOf(path, accessAclName), st.st_mode & 07777};
    };
    const Kept before[] = {keptOf(rw), keptOf(r), keptOf(from)};
    if (before[1].mode != 0640)
        return "the read-only list shows mode " + std::to_string(before[1].mode);
    std::string said;
    for (const auto& failure : {replaceFile(rw, "new", StagedFiles::Links::Follow),
                                replaceFile(r, "new", StagedFiles::Links::Follow),
                                replaceFile(shared + "/new", "new", StagedFiles::Links::Follow)})
        if (failure)
            said += failure.text() + "; ";
    StagedFiles staged;
    staged.stageExisting(moved, from);
    staged.remove(from);
    if (const auto failure = staged.commit())
        said += failure.text() + "; ";
    const std::pair<std::string, Kept> expected[] = {
        {rw, before[0]}, {r, before[1]}, {moved, before[2]}, {shared + "/new", keptOf(shared + "/plain")}};
    for (const auto& [path, kept] : expected)
        if (!(keptOf(path) == kept) || readFileText(path) != (path == moved ? "old" : "new"))
            said += path + " lost its attributes, its list, its mode or its bytes; ";
    return said;
}

// A rewrite keeps the file's attributes and access control list, so nobody loses access and nobody gains
// it; a move keeps its file's; a new file gets its folder's default list as any new file there does. On the
// test folder's file system and on a tmpfs mounted for the test (a child process in a mount namespace of its
// own); skipped where the file system keeps no such attributes.
TEST_P(StagedFilesTable, AttributesAndTheAccessControlListAreKept) {
    const std::string onDisk = attributesKeptIn(d.path() / "disk");
    if (onDisk.rfind("skip: ", 0) == 0)
        std::cout << "[  SKIPPED ] the test folder's file system: " << onDisk << std::endl;
    else
        EXPECT_EQ(onDisk, "");
    fs::create_directory(d.file("tmpfs"));
    const ZanTest::ChildOutcome run = ZanTest::runInChild([&] {
        if (const std::string refused = ZanTest::mountSmallTmpfs(d.file("tmpfs"), "1m"); !refused.empty())
            return "skip: " + refused;
        return attributesKeptIn(d.path() / "tmpfs");
    });
    if (run.text.rfind("skip: ", 0) == 0)
        std::cout << "[  SKIPPED ] tmpfs: " << run.text << std::endl;
    else
        EXPECT_EQ(run.text, "");
}

// Where the file system keeps no extended attributes (ramfs), a rewrite keeps the mode and nothing fails for
// the attributes it cannot give.
TEST(StagedFiles, AFileSystemWithoutAttributesLosesNothing) {
    TempDir d;
    fs::create_directory(d.file("ramfs"));
    const ZanTest::ChildOutcome run = ZanTest::runInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("zanfile-test", d.file("ramfs").c_str(), "ramfs", 0, nullptr) != 0)
            return std::string("skip: no ramfs: ") + std::strerror(errno);
        const std::string target = d.file("ramfs/f");
        writeFileText(target, "old");
        ::chmod(target.c_str(), 0604);
        if (ZanTest::setAttribute(target, "user.lab", "keep").empty())
            return std::string("skip: this ramfs keeps attributes");
        if (const auto failure = replaceFile(target, "new", StagedFiles::Links::Follow))
            return failure.text();
        return readFileText(target) + " " + std::to_string(modeOf(target));
    });
    if (run.text.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << run.text;
    EXPECT_EQ(run.text, "new " + std::to_string(0604));
}

// A staging of many files holds few descriptors: each file's writer closes its own, and the staging finishes
// all but the last few (unfinishedKept) as it goes. 300 files are staged and committed by a process that may
// hold 64 descriptors; a commit finishes those left, and every file arrives whole. Every 50th file an earlier
// one, finished long since, is staged again: the new file replaces the staged one, and what the staging
// finishes after it is still every file but the last few.
TEST(StagedFiles, ManyFilesHoldFewDescriptors) {
    TempDir d;
    constexpr int files = 300;
    const auto text = [](int i) { return (i % 50 == 10 ? "again " : "new ") + std::to_string(i); };
    const ZanTest::ChildOutcome run = ZanTest::runInChild([&] {
        const rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return std::string("no descriptor limit: ") + std::strerror(errno);
        try {
            StagedFiles staged;
            for (int i = 0; i < files; ++i) {
                stageText(staged, d.file(std::to_string(i)), "new " + std::to_string(i));
                if (i % 50 == 49)
                    stageText(staged, d.file(std::to_string(i - 39)), text(i - 39));
                if (const auto failure = staged.finish(StagedFiles::unfinishedKept))
                    return failure.text();
            }
            const auto failure = staged.commit();
            return failure ? failure.text() : std::string("committed");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    ASSERT_EQ(run.text, "committed");
    for (int i = 0; i < files; ++i)
        ASSERT_EQ(readFileText(d.file(std::to_string(i))), text(i)) << i;
    EXPECT_EQ(namesIn(d.path()).size(), static_cast<std::size_t>(files));
}

} // namespace
