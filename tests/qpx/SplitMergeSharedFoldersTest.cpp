// Split and merge in folders other users share: links another user puts at the names the outputs' new
// files will take are never followed nor written; an output name that holds no regular file (a FIFO, a
// device node, a link to one) or another user's file the caller may not write makes the call return false
// and stays as it was; a umask that takes the owner's write bit changes nothing but the new files' modes; a
// merged file keeps the attributes and access control list of the file it replaces; and a commit that fails
// in the system throws std::system_error with the system's code.

#include "SplitMergeTestSupport.h"

#include <support/ChildProcess.h>
#include <support/FileText.h>
#include <support/SharedFolders.h>
#include <support/WriteFailures.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace split_test;
using ZanTest::TempDir;
namespace fs = std::filesystem;

const NativeGeometry gray{"g", 13, 11, 16, 16, 1};
const ZStackLayout stack{ZStackLayout::TimeAround, 2, 3};
const Grid pieces{2, 1, 1};

// The frames of merged are those of source.
void expectSameFrames(const std::string& source, const std::string& merged) {
    const auto in = openForReading(source), out = openForReading(merged);
    ASSERT_EQ(out->sequenceCount(), in->sequenceCount());
    for (unsigned f = 0; f < out->sequenceCount(); ++f)
        EXPECT_EQ(framePixels(*out, f), framePixels(*in, f)) << "frame " << f;
}

struct stat statusOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Another user who may write into the folder (0777, not sticky) puts symbolic links to root's file outside
// it, and hard links to a file they may write, at the first names of every kind of temporary. Root's split
// into that folder and its merges there, new and over the merged file, write every output and follow none
// of the links.
TEST(SplitMergeSharedFolders, LinksPutAtTheNextNamesAreNeverWritten) {
    TempDir dir;
    const std::string source = dir.file("s.qpx");
    ZanTest::writeZStackFile(source, gray, stack);
    ZanTest::PlantedFolder planted(dir.path());
    if (planted.refusal.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << planted.refusal;
    ASSERT_EQ(planted.refusal, "");
    const std::string share = planted.share;

    ASSERT_TRUE(split(source, share + "/t_", pieces).result);
    for (int pass = 0; pass < 2; ++pass) {
        planted.names.restart();
        ASSERT_TRUE(merge(share + "/m.qpx", share + "/t_", pieces).result) << "pass " << pass;
    }
    EXPECT_TRUE(planted.untouched());
    expectSameFrames(source, share + "/m.qpx");
    for (const char* tile : {"/t_x0_y0_z0.qpx", "/t_x1_y0_z0.qpx"})
        EXPECT_EQ(ZanTest::typeOf(share + tile), mode_t{S_IFREG}) << tile;
}

// A merged name that holds a FIFO, a device node or a link to one, and a split with a FIFO at a tile's
// name, return false: the FIFO, the node and the links stay what they were, and no tile is written. Nothing
// is replaced by a regular file, so a merged name linked to the system's null device could not replace it.
TEST(SplitMergeSharedFolders, OutputsThatAreNoRegularFilesAreRefused) {
    TempDir dir;
    const std::string source = dir.file("s.qpx");
    ZanTest::writeZStackFile(source, gray, stack);
    ASSERT_TRUE(split(source, dir.file("t_"), pieces).result);
    ASSERT_EQ(ZanTest::makeFifo(dir.file("fifo.qpx")), "");
    fs::create_symlink(dir.file("fifo.qpx"), dir.file("to-fifo.qpx"));
    const std::string device = ZanTest::makeNullDevice(dir.file("null.qpx"));
    if (device.empty())
        fs::create_symlink(dir.file("null.qpx"), dir.file("to-null.qpx"));
    else
        std::cout << "[  SKIPPED ] device nodes: " << device << std::endl;

    for (const char* name : {"fifo.qpx", "to-fifo.qpx", "null.qpx", "to-null.qpx"}) {
        if (!device.empty() && std::string(name).find("null") != std::string::npos)
            continue;
        SCOPED_TRACE(name);
        const mode_t type = ZanTest::typeOf(dir.file(name));
        EXPECT_FALSE(merge(dir.file(name), dir.file("t_"), pieces).result);
        EXPECT_EQ(ZanTest::typeOf(dir.file(name)), type);
    }
    EXPECT_EQ(ZanTest::typeOf(dir.file("fifo.qpx")), mode_t{S_IFIFO});
    if (device.empty()) {
        EXPECT_EQ(ZanTest::typeOf(dir.file("null.qpx")), mode_t{S_IFCHR});
    }

    fs::create_directory(dir.file("tiles"));
    ASSERT_EQ(ZanTest::makeFifo(dir.file("tiles/t_x1_y0_z0.qpx")), "");
    EXPECT_FALSE(split(source, dir.file("tiles/t_"), pieces).result);
    EXPECT_EQ(filesIn(dir.file("tiles")), std::set<std::string>{"t_x1_y0_z0.qpx"});
    EXPECT_EQ(ZanTest::typeOf(dir.file("tiles/t_x1_y0_z0.qpx")), mode_t{S_IFIFO});
}

// Root's tiles and merged file (0644) in a folder others may write into (0733): another user's split to the
// same base and merge over the merged file return false, and every file stays root's with its bytes. Run as
// the user nobody in a child process.
TEST(SplitMergeSharedFolders, AnotherUsersOutputsAreNotTakenOver) {
    using ZanTest::nobody, ZanTest::nogroup;
    TempDir dir;
    const std::string source = dir.file("s.qpx"), drop = dir.file("drop");
    ZanTest::writeZStackFile(source, gray, stack);
    fs::create_directory(drop);
    ASSERT_TRUE(split(source, drop + "/t_", pieces).result);
    ASSERT_TRUE(merge(drop + "/m.qpx", drop + "/t_", pieces).result);
    ASSERT_EQ(::chmod(drop.c_str(), 0733), 0);
    const auto before = ZanTest::snapshot(drop);
    const ZanTest::ChildOutcome run = ZanTest::runAsUser(nobody, nogroup, [&] {
        std::string said;
        try {
            said += split(source, drop + "/t_", pieces).result ? "split, " : "not split, ";
            said += merge(drop + "/m.qpx", drop + "/t_", pieces).result ? "merged" : "not merged";
        } catch (const std::exception& e) {
            said += e.what();
        }
        return said;
    });
    if (run.text.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << run.text;
    EXPECT_EQ(run.text, "not split, not merged");
    EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(drop)), std::vector<std::string>{});
    for (const char* name : {"/t_x0_y0_z0.qpx", "/t_x1_y0_z0.qpx", "/m.qpx"})
        EXPECT_EQ(statusOf(drop + name).st_uid, 0u) << name;
}

// Root's tiles and merged file that root lets everyone write (0666), or its group, the caller's (0660), in a
// folder others may write into (0733): another user's split to the same base and merge over the merged file
// replace them, and every output keeps its mode and group (its owner cannot be kept). Run as the user nobody
// in a child process.
TEST(SplitMergeSharedFolders, OutputsTheCallerMayWriteAreReplaced) {
    using ZanTest::nobody, ZanTest::nogroup;
    for (const mode_t mode : {mode_t{0666}, mode_t{0660}}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string source = dir.file("s.qpx"), drop = dir.file("drop");
        ZanTest::writeZStackFile(source, gray, stack);
        fs::create_directory(drop);
        ASSERT_TRUE(split(source, drop + "/t_", pieces).result);
        ASSERT_TRUE(merge(drop + "/m.qpx", drop + "/t_", pieces).result);
        const char* outputs[] = {"/t_x0_y0_z0.qpx", "/t_x1_y0_z0.qpx", "/m.qpx"};
        for (const char* name : outputs) {
            ASSERT_EQ(::chown((drop + name).c_str(), 0, nogroup), 0) << name;
            ASSERT_EQ(::chmod((drop + name).c_str(), mode), 0) << name;
        }
        ASSERT_EQ(::chmod(drop.c_str(), 0733), 0);
        const ZanTest::ChildOutcome run = ZanTest::runAsUser(nobody, nogroup, [&] {
            std::string said;
            try {
                said += split(source, drop + "/t_", pieces).result ? "split, " : "not split, ";
                said += merge(drop + "/m.qpx", drop + "/t_", pieces).result ? "merged" : "not merged";
            } catch (const std::exception& e) {
                said += e.what();
            }
            return said;
        });
        if (run.text.rfind("skip: ", 0) == 0)
            GTEST_SKIP() << run.text;
        EXPECT_EQ(run.text, "split, merged");
        for (const char* name : outputs) {
            SCOPED_TRACE(name);
            const struct stat st = statusOf(drop + name);
            EXPECT_EQ(st.st_uid, nobody);
            EXPECT_EQ(st.st_gid, nogroup);
            EXPECT_EQ(st.st_mode & 07777, mode);
        }
        expectSameFrames(source, drop + "/m.qpx");
        EXPECT_EQ(filesIn(drop), (std::set<std::string>{"m.qpx", "t_x0_y0_z0.qpx", "t_x1_y0_z0.qpx"}));
    }
}

// Under a umask that takes the owner's write bit (0222, or 0277), a split and a merge write their outputs as
// under any other: nothing reopens a file it made. The new files get the modes the umask gives. Run as the
// user nobody, whom no right overrides.
TEST(SplitMergeSharedFolders, AUmaskWithoutTheOwnersWriteBitWritesAsAnyOther) {
    using ZanTest::nobody, ZanTest::nogroup;
    TempDir dir;
    const std::string source = dir.file("s.qpx"), own = dir.file("own");
    ZanTest::writeZStackFile(source, gray, stack);
    fs::create_directory(own);
    if (::chown(own.c_str(), nobody, nogroup) != 0)
        GTEST_SKIP() << "this process cannot give a file to another user: " << std::strerror(errno);
    for (const mode_t mask : {mode_t{0222}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        const std::string base = own + "/t" + std::to_string(mask) + "_",
                          merged = own + "/m" + std::to_string(mask) + ".qpx";
        const ZanTest::ChildOutcome run = ZanTest::runAsUser(nobody, nogroup, [&] {
            ::umask(mask);
            try {
                std::string said = split(source, base, pieces).result ? "split, " : "not split, ";
                return said + (merge(merged, base, pieces).result ? "merged" : "not merged");
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        });
        if (run.text.rfind("skip: ", 0) == 0)
            GTEST_SKIP() << run.text;
        ASSERT_EQ(run.text, "split, merged");
        expectSameFrames(source, merged);
        for (const std::string& name : {base + "x0_y0_z0.qpx", base + "x1_y0_z0.qpx", merged})
            EXPECT_EQ(statusOf(name).st_mode & 07777, 0666u & ~mask) << name;
    }
}

// A merge over a file with a user attribute and an access control list that lets another user read and
// write it (0600 to its owner) leaves the merged file both: the other user keeps their access, and the group
// gains none. Skipped where the file system keeps no such attributes.
TEST(SplitMergeSharedFolders, AMergeKeepsTheAttributesOfTheFileItReplaces) {
    TempDir dir;
    const std::string source = dir.file("s.qpx"), merged = dir.file("m.qpx");
    ZanTest::writeZStackFile(source, gray, stack);
    ASSERT_TRUE(split(source, dir.file("t_"), pieces).result);
    ZanTest::writeFileText(merged, "an old merged image");
    ASSERT_EQ(::chmod(merged.c_str(), 0600), 0);
    const std::string acl = ZanTest::aclForOtherUser(6);
    for (const std::string& refused : {ZanTest::setAttribute(merged, "user.lab", "keep"),
                                       ZanTest::setAttribute(merged, ZanTest::accessAclName, acl)})
        if (!refused.empty())
            GTEST_SKIP() << refused;
    const mode_t mode = statusOf(merged).st_mode & 07777;
    ASSERT_TRUE(merge(merged, dir.file("t_"), pieces).result);
    expectSameFrames(source, merged);
    EXPECT_EQ(ZanTest::attributeOf(merged, "user.lab"), "keep");
    EXPECT_EQ(ZanTest::attributeOf(merged, ZanTest::accessAclName), acl);
    EXPECT_EQ(statusOf(merged).st_mode & 07777, mode);
}

// A step of the renames that the system refuses (every second name failing with EIO) throws
// std::system_error with that code, naming the output and the step; every output keeps its bytes.
TEST(SplitMergeSharedFolders, ARefusedCommitThrowsTheSystemsCode) {
    TempDir dir;
    const std::string source = dir.file("s.qpx"), merged = dir.file("m.qpx");
    ZanTest::writeZStackFile(source, gray, stack);
    ASSERT_TRUE(split(source, dir.file("t_"), pieces).result);
    ASSERT_TRUE(merge(merged, dir.file("t_"), pieces).result);
    const auto before = ZanTest::snapshot(dir.path());
    const ZanTest::RefusedHardLinks refused(EIO);
    const struct {
        const char* what;
        std::string output;
        bool (*call)(const TempDir&);
    } cases[] = {
        {"a merge", merged,
         [](const TempDir& d) { return merge(d.file("m.qpx"), d.file("t_"), pieces).result; }},
        {"a split", dir.file("t_x0_y0_z0.qpx"),
         [](const TempDir& d) { return split(d.file("s.qpx"), d.file("t_"), pieces).result; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call(dir);
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(EIO, std::generic_category()));
            EXPECT_EQ(std::string(e.what()), c.output + ": keeping the previous file: " + std::strerror(EIO));
        }
        EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(dir.path())), std::vector<std::string>{});
    }
}

} // namespace
