// Files written beside their targets: all or nothing across several targets, links followed or replaced,
// modes kept, hard links broken, and a write cut short by a file-size limit leaving the target as it was.

#include <io/detail/StagedFiles.h>

#include <support/FileText.h>
#include <support/TempDir.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

TEST(StagedFiles, CommitReplacesEveryTargetOrNone) {
    TempDir d;
    writeFileText(d.file("a"), "old a");
    fs::create_directory(d.file("c"));
    const std::set<std::string> before = namesIn(d.path());
    {
        StagedFiles staged;
        for (const char* name : {"a", "b", "c"})
            writeFileText(staged.stage(d.file(name)), std::string("new ") + name);
        std::string error;
        EXPECT_FALSE(staged.commit(&error));
        EXPECT_NE(error.find(d.file("c")), std::string::npos) << error;
        EXPECT_EQ(namesIn(d.path()), before);
    }
    EXPECT_EQ(readFileText(d.file("a")), "old a");
    EXPECT_EQ(namesIn(d.path()), before);

    fs::remove(d.file("c"));
    StagedFiles staged;
    for (const char* name : {"a", "b", "c"})
        writeFileText(staged.stage(d.file(name)), std::string("new ") + name);
    ASSERT_TRUE(staged.commit());
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(readFileText(d.file(name)), std::string("new ") + name);
    EXPECT_EQ(namesIn(d.path()), (std::set<std::string>{"a", "b", "c"}));
}

// A move: the new file is a second name of the source, and the source goes in the same commit. When a
// source cannot be removed, every target gets its old file back and every source already removed returns.
TEST(StagedFiles, RemovalsGoWithTheRenamesOrNotAtAll) {
    TempDir d;
    fs::create_directory(d.file("from"));
    fs::create_directory(d.file("to"));
    for (const char* name : {"a", "b"})
        writeFileText(d.file(std::string("from/") + name), std::string("moved ") + name);
    writeFileText(d.file("to/a"), "old a");
    const auto stageMove = [&](StagedFiles& staged, const char* name, const char* gone) {
        const std::string from = d.file(std::string("from/") + name);
        ASSERT_EQ(::link(from.c_str(), staged.stage(d.file(std::string("to/") + name)).c_str()), 0);
        staged.remove(d.file(std::string("from/") + gone));
    };
    const std::set<std::string> before = namesIn(d.path());
    {
        // A file that is not there counts as removed; one below a file cannot be set aside.
        StagedFiles staged;
        stageMove(staged, "a", "a");
        stageMove(staged, "b", "b");
        staged.remove(d.file("from/absent"));
        staged.remove(d.file("to/a/below"));
        std::string error;
        EXPECT_FALSE(staged.commit(&error));
        EXPECT_NE(error.find("cannot remove"), std::string::npos) << error;
    }
    EXPECT_EQ(namesIn(d.path()), before);
    EXPECT_EQ(readFileText(d.file("to/a")), "old a");
    EXPECT_EQ(readFileText(d.file("from/a")), "moved a");

    StagedFiles staged;
    stageMove(staged, "a", "a");
    stageMove(staged, "b", "b");
    ASSERT_TRUE(staged.commit());
    EXPECT_EQ(namesIn(d.path()), (std::set<std::string>{"from", "to", "to/a", "to/b"}));
    EXPECT_EQ(readFileText(d.file("to/a")), "moved a");
    EXPECT_EQ(readFileText(d.file("to/b")), "moved b");
}

TEST(StagedFiles, UncommittedTemporariesGo) {
    TempDir d;
    writeFileText(d.file("a"), "old a");
    {
        StagedFiles staged;
        writeFileText(staged.stage(d.file("a")), "new a");
        writeFileText(staged.stage(d.file("b")), "new b");
    }
    EXPECT_EQ(namesIn(d.path()), std::set<std::string>{"a"});
    EXPECT_EQ(readFileText(d.file("a")), "old a");
}

TEST(StagedFiles, LinksAreFollowedOrReplacedAsAsked) {
    TempDir d;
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
    EXPECT_TRUE(fs::is_symlink(d.file("loop")));
}

TEST(StagedFiles, HardLinksAreBrokenAndNewFilesTakeTheUmask) {
    TempDir d;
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

// Under a file-size limit, in a child process: the write fails and the target keeps every byte.
TEST(StagedFiles, WriteCutShortLeavesTheTarget) {
    TempDir d;
    const std::string old(3000, 'o');
    writeFileText(d.file("target"), old);
    const std::set<std::string> before = namesIn(d.path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        const bool written =
            replaceFile(d.file("target"), std::string(4096, 'n'), StagedFiles::Links::Follow, &error);
        ::_exit(!written && error.find("cannot write") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFileText(d.file("target")), old);
    EXPECT_EQ(namesIn(d.path()), before);
}

} // namespace
