// Files written beside their targets: all or nothing across several targets, a failed commit that can be
// tried again, links followed or replaced, modes kept (an existing file staged under a new name keeps its
// own), hard links broken, names of any length, and a write cut short by a file-size limit leaving the
// target as it was. Every case runs twice: with hard links, and with hard links refused as FAT and many
// network mounts refuse them.

#include <io/IoFileDevice.h>
#include <io/detail/StagedFiles.h>

#include <support/FileText.h>
#include <support/TempDir.h>
#include <support/WriteFailures.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <sys/stat.h>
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

// Hard links refused with an error while it lives (0: allowed).
class RefusedHardLinks {
public:
    explicit RefusedHardLinks(int error) { Zan::detail::refuseHardLinks(error); }
    ~RefusedHardLinks() { Zan::detail::refuseHardLinks(0); }
};

std::string linkName(const ::testing::TestParamInfo<int>& info) {
    return info.param == 0 ? "WithHardLinks" : "WithoutHardLinks";
}

// The parameter: 0, or the error every hard link fails with.
class StagedFilesTable : public ::testing::TestWithParam<int> {
protected:
    RefusedHardLinks links{GetParam()};
    TempDir d;
};

INSTANTIATE_TEST_SUITE_P(Links, StagedFilesTable, ::testing::Values(0, EPERM), linkName);

// A target that cannot be replaced fails the commit before any is; the new files stay staged, and once the
// obstacle is gone the same staging commits them all.
TEST_P(StagedFilesTable, CommitReplacesEveryTargetOrNoneAndCanBeTriedAgain) {
    writeFileText(d.file("a"), "old a");
    fs::create_directory(d.file("c"));
    const std::set<std::string> before = namesIn(d.path());
    {
        StagedFiles staged;
        for (const char* name : {"a", "b", "c"})
            writeFileText(staged.stage(d.file(name)), std::string("new ") + name);
        std::string error;
        EXPECT_FALSE(staged.commit(&error));
        EXPECT_EQ(error, d.file("c") + ": replacing the file: " + std::strerror(EISDIR));
        EXPECT_EQ(readFileText(d.file("a")), "old a");
        EXPECT_FALSE(fs::exists(d.file("b")));
        EXPECT_EQ(namesIn(d.path()).size(), before.size() + 3); // the new files, hidden
    }
    EXPECT_EQ(readFileText(d.file("a")), "old a");
    EXPECT_EQ(namesIn(d.path()), before);

    StagedFiles staged;
    for (const char* name : {"a", "b", "c"})
        writeFileText(staged.stage(d.file(name)), std::string("new ") + name);
    EXPECT_FALSE(staged.commit());
    fs::remove(d.file("c"));
    ASSERT_TRUE(staged.commit());
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(readFileText(d.file(name)), std::string("new ") + name);
    EXPECT_EQ(namesIn(d.path()), (std::set<std::string>{"a", "b", "c"}));
    // Nothing stays staged.
    ASSERT_TRUE(staged.commit());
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
        std::string error;
        EXPECT_FALSE(staged.commit(&error));
        EXPECT_EQ(error, d.file("to/a/below") + ": removing the file: " + std::strerror(ENOTDIR));
    }
    EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(d.path())), std::vector<std::string>{});

    StagedFiles staged;
    stageMove(staged, "a");
    stageMove(staged, "b");
    ASSERT_TRUE(staged.commit());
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
        writeFileText(staged.stage(d.file("to/g")), "rewritten");
    };
    {
        StagedFiles staged;
        stage(staged);
        staged.remove(d.file("to/g/below"));
        EXPECT_FALSE(staged.commit());
        EXPECT_EQ(modeOf(d.file("from/f")), 0600u);
    }
    EXPECT_EQ(modeOf(d.file("from/f")), 0600u);
    EXPECT_EQ(modeOf(d.file("to/f")), 0444u);
    EXPECT_EQ(readFileText(d.file("to/f")), "old");

    StagedFiles staged;
    stage(staged);
    ASSERT_TRUE(staged.commit());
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
    ASSERT_TRUE(staged.commit());
    EXPECT_FALSE(fs::is_symlink(d.file("b/f")));
    EXPECT_EQ(readFileText(d.file("b/f")), "stored");
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.file("a/f"))));
    EXPECT_EQ(readFileText(d.file("store/f")), "stored");
}

TEST_P(StagedFilesTable, UncommittedTemporariesGo) {
    writeFileText(d.file("a"), "old a");
    {
        StagedFiles staged;
        writeFileText(staged.stage(d.file("a")), "new a");
        writeFileText(staged.stage(d.file("b")), "new b");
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

    std::string error;
    ASSERT_TRUE(replaceFile(d.file("link2"), "through two links", StagedFiles::Links::Follow, &error))
        << error;
    EXPECT_TRUE(fs::is_symlink(d.file("link")));
    EXPECT_TRUE(fs::is_symlink(d.file("link2")));
    EXPECT_EQ(readFileText(d.file("data/real")), "through two links");
    EXPECT_EQ(modeOf(d.file("data/real")), 0640u);

    ASSERT_TRUE(replaceFile(d.file("dangling"), "created", StagedFiles::Links::Follow, &error)) << error;
    EXPECT_TRUE(fs::is_symlink(d.file("dangling")));
    EXPECT_EQ(readFileText(d.file("data/absent")), "created");

    ASSERT_TRUE(replaceFile(d.file("link"), "instead of the link", StagedFiles::Links::Replace, &error))
        << error;
    EXPECT_FALSE(fs::is_symlink(d.file("link")));
    EXPECT_EQ(readFileText(d.file("link")), "instead of the link");
    EXPECT_EQ(readFileText(d.file("data/real")), "through two links");

    fs::create_symlink("loop", d.file("loop"));
    EXPECT_FALSE(replaceFile(d.file("loop"), "x", StagedFiles::Links::Follow, &error));
    EXPECT_EQ(error, d.file("loop") + ": following its links: " + std::strerror(ELOOP));
    EXPECT_TRUE(fs::is_symlink(d.file("loop")));
}

TEST_P(StagedFilesTable, HardLinksAreBrokenAndNewFilesTakeTheUmask) {
    writeFileText(d.file("outside"), "outside bytes");
    fs::create_hard_link(d.file("outside"), d.file("inside"));
    ASSERT_TRUE(replaceFile(d.file("inside"), "new", StagedFiles::Links::Follow));
    EXPECT_EQ(readFileText(d.file("inside")), "new");
    EXPECT_EQ(readFileText(d.file("outside")), "outside bytes");

    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        const Umask umask(mask);
        const std::string name = d.file("new-" + std::to_string(mask));
        ASSERT_TRUE(replaceFile(name, "new", StagedFiles::Links::Follow));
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
        Zan::IoFileDevice file(staged.stage(name));
        ASSERT_TRUE(file.open(Zan::IoDevice::Write));
        ASSERT_EQ(file.writeData("new", 3), 3u);
        file.close();
        std::string error;
        ASSERT_TRUE(staged.commit(&error)) << error;
        EXPECT_EQ(readFileText(name), "new");
        ASSERT_TRUE(replaceFile(name, "again", StagedFiles::Links::Follow, &error)) << error;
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
    EXPECT_EQ(ZanTest::runUnder(ZanTest::WriteFailure::FileSizeLimit, d.path(),
                                [&] {
                                    std::string error;
                                    return !replaceFile(target, std::string(4096, 'n'),
                                                        StagedFiles::Links::Follow, &error) &&
                                           error == target + ": writing the new file: " +
                                                        std::strerror(EFBIG);
                                }),
              0);
    EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(d.path())), std::vector<std::string>{});

    // Staged before the folder takes no new name.
    StagedFiles staged;
    writeFileText(staged.stage(fresh), "new");
    EXPECT_EQ(ZanTest::runUnder(ZanTest::WriteFailure::ReadOnlyFolder, d.file("sub"),
                                [&] {
                                    std::string error;
                                    return !staged.commit(&error) &&
                                           error == fresh + ": renaming the new file: " +
                                                        std::strerror(EACCES);
                                }),
              0);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(readFileText(target), old);
}

// Every error that says a file system has no hard links has the previous file set aside by a rename; any
// other fails the commit, and the target keeps its bytes.
TEST(StagedFiles, HardLinksRefusedForAnyReasonAreDoneWithout) {
    TempDir d;
    const std::string target = d.file("target");
    writeFileText(target, "old");
    for (const int refusal : {EPERM, EOPNOTSUPP, ENOSYS, EMLINK, EXDEV}) {
        SCOPED_TRACE(std::strerror(refusal));
        const RefusedHardLinks links(refusal);
        std::string error;
        ASSERT_TRUE(replaceFile(target, std::strerror(refusal), StagedFiles::Links::Follow, &error)) << error;
        EXPECT_EQ(readFileText(target), std::strerror(refusal));
    }
    writeFileText(target, "old");
    const RefusedHardLinks links(EIO);
    std::string error;
    EXPECT_FALSE(replaceFile(target, "new", StagedFiles::Links::Follow, &error));
    EXPECT_EQ(error, target + ": keeping the previous file: " + std::strerror(EIO));
    EXPECT_EQ(namesIn(d.path()), std::set<std::string>{"target"});
    EXPECT_EQ(readFileText(target), "old");
}

} // namespace
