// Split and merge outputs that cannot be written: the caller gets the reason once, naming the output as it
// named it, the step and the system's reason, never a temporary; every file stays as it was. Outputs that
// exist are replaced where the file system refuses hard links, and long output names are written whole.

#include "SplitMergeTestSupport.h"

#include <support/ChildProcess.h>
#include <support/FileText.h>
#include <support/WriteFailures.h>

#include <io/detail/StagedFiles.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using namespace split_test;
using ZanTest::TempDir;
using ZanTest::WriteFailure;
namespace fs = std::filesystem;

const NativeGeometry gray{"g", 13, 11, 16, 16, 1};
const ZStackLayout stack{ZStackLayout::TimeAround, 2, 3};

// What call did in a child process under failure (folder made read-only for a read-only folder): "true",
// "false", or the exception's kind and message; then a line break and what it printed.
std::string outcomeUnder(std::optional<WriteFailure> failure, const fs::path& folder,
                         const std::function<Outcome()>& call) {
    const auto mode = fs::status(folder).permissions();
    if (failure == WriteFailure::ReadOnlyFolder)
        fs::permissions(folder, fs::perms(0555));
    const ZanTest::ChildOutcome run = ZanTest::runInChild([&] {
        if (failure == WriteFailure::FileSizeLimit) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{ZanTest::fileSizeLimit, ZanTest::fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return std::string("no file-size limit");
        } else if (failure == WriteFailure::ReadOnlyFolder) {
            ZanTest::detail::dropModeOverride();
        }
        try {
            const Outcome run = call();
            return std::string(run.result ? "true" : "false") + "\n" + run.output;
        } catch (const std::system_error& e) {
            return std::string("system_error: ") + e.what();
        } catch (const std::runtime_error& e) {
            return std::string("runtime_error: ") + e.what();
        }
    });
    fs::permissions(folder, mode);
    return run.signal != 0 ? "killed by " + std::string(::strsignal(run.signal)) : run.text;
}

// An output that cannot be opened (its folder missing, read-only or not to be made, a folder at its name)
// makes the call return false after its header, with no tile or progress line and no exception; one that
// cannot be written once open throws the reason once, naming the output as the caller named it, the step
// and the system's reason. Either way every file stays as it was.
TEST(SplitMergeWriteFailures, FalseWhenAnOutputDoesNotOpenAndTheReasonWhenItCannotBeWritten) {
    const auto reason = [](const char* kind, const std::string& output, const char* step, int error) {
        return std::string(kind) + ": " + output + ": " + step + ": " + std::strerror(error);
    };
    enum class Obstacle { OldFile, Folder, NoFolder, FileForFolder };
    const struct {
        const char* what;
        std::optional<WriteFailure> failure;
        Obstacle obstacle;
        bool merge;
        const char* output; // in the folder out
        const char* step;   // null where the call returns false
        int error;
    } cases[] = {
        {"a merge into a read-only folder", WriteFailure::ReadOnlyFolder, Obstacle::OldFile, true, "m.qpx",
         nullptr, 0},
        {"a merge into a missing folder", std::nullopt, Obstacle::NoFolder, true, "no/m.qpx", nullptr, 0},
        {"a merge over a folder", std::nullopt, Obstacle::Folder, true, "m.qpx", nullptr, 0},
        {"a merge under a file-size limit", WriteFailure::FileSizeLimit, Obstacle::OldFile, true, "m.qpx",
         "writing the new file", EFBIG},
        {"a split into a read-only folder", WriteFailure::ReadOnlyFolder, Obstacle::OldFile, false,
         "t_x0_y0_z0.qpx", nullptr, 0},
        {"a split with a folder at a tile's name", std::nullopt, Obstacle::Folder, false, "t_x1_y0_z0.qpx",
         nullptr, 0},
        {"a split whose folder cannot be made", std::nullopt, Obstacle::FileForFolder, false,
         "file/t_x0_y0_z0.qpx", nullptr, 0},
        {"a split under a file-size limit", WriteFailure::FileSizeLimit, Obstacle::OldFile, false,
         "t_x0_y0_z0.qpx", "writing the new file", EFBIG},
    };
    const Grid pieces{2, 1, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string source = dir.file("s.qpx"), out = dir.file("out"),
                          output = dir.file("out/") + c.output;
        const std::string base = output.substr(0, output.rfind("_x") + 1); // of a split's tiles
        ZanTest::writeZStackFile(source, gray, stack);
        ASSERT_TRUE(split(source, dir.file("t_"), pieces).result);
        fs::create_directory(out);
        switch (c.obstacle) {
        case Obstacle::OldFile:
            ZanTest::writeFileText(output, "an old output");
            break;
        case Obstacle::Folder:
            fs::create_directory(output);
            break;
        case Obstacle::NoFolder:
            break;
        case Obstacle::FileForFolder:
            ZanTest::writeFileText(dir.file("out/file"), "a file where the tiles' folder would be");
            break;
        }
        const auto before = ZanTest::snapshot(dir.path());
        const std::string outcome = outcomeUnder(c.failure, out, [&] {
            return c.merge ? merge(output, dir.file("t_"), pieces) : split(source, base, pieces);
        });
        const std::string result = outcome.substr(0, outcome.find('\n'));
        const std::string printed = outcome.substr(std::min(outcome.size(), result.size() + 1));
        if (c.step) {
            EXPECT_EQ(result, reason("system_error", output, c.step, c.error));
        } else {
            EXPECT_EQ(result, "false");
            EXPECT_EQ(printed.find(c.merge ? "Merging file " + output : "Splitting file " + source), 0u)
                << printed;
            EXPECT_EQ(printed.find(" file ("), std::string::npos) << printed;
        }
        EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(dir.path())), std::vector<std::string>{});
    }
}

// Splits the source in dir into two tiles named from base and merges them into merged: the merged frames
// are the source's, and the folder holds the source, the two tiles and the merged file.
void expectSplitAndMergedBack(const TempDir& dir, const std::string& base, const std::string& merged) {
    const std::string source = dir.file("s.qpx");
    ASSERT_TRUE(split(source, base, {2, 1, 1}).result);
    ASSERT_TRUE(merge(merged, base, {2, 1, 1}).result);
    const auto in = openForReading(source), out = openForReading(merged);
    ASSERT_EQ(out->sequenceCount(), in->sequenceCount());
    for (unsigned f = 0; f < out->sequenceCount(); ++f)
        EXPECT_EQ(framePixels(*out, f), framePixels(*in, f)) << "frame " << f;
    EXPECT_EQ(filesIn(dir.path()),
              (std::set<std::string>{"s.qpx", fs::path(base + "x0_y0_z0.qpx").filename().string(),
                                     fs::path(base + "x1_y0_z0.qpx").filename().string(),
                                     fs::path(merged).filename().string()}));
}

// Where the file system refuses hard links (FAT, many network and FUSE mounts), outputs that exist are
// replaced all the same.
TEST(SplitMergeWriteFailures, OutputsAreReplacedWithoutHardLinks) {
    struct RefusedHardLinks {
        RefusedHardLinks() { Zan::detail::refuseHardLinks(EPERM); }
        ~RefusedHardLinks() { Zan::detail::refuseHardLinks(0); }
    };
    TempDir dir;
    const std::string source = dir.file("s.qpx"), base = dir.file("t_"), merged = dir.file("m.qpx");
    ZanTest::writeZStackFile(source, gray, stack);
    ZanTest::writeFileText(base + "x0_y0_z0.qpx", "an old tile");
    ZanTest::writeFileText(merged, "an old merged image");
    const RefusedHardLinks refused;
    expectSplitAndMergedBack(dir, base, merged);
}

// Another user's rights are enough: a merge and a split into a folder they may write into but not list
// (0733, a drop folder on a shared machine), and a merge over a file of theirs they may write but not read
// (0200), which keeps its mode and owner. Run as the user nobody in a child process.
TEST(SplitMergeWriteFailures, AnotherUsersRightsAreEnough) {
    using ZanTest::nobody, ZanTest::nogroup;
    TempDir dir;
    const std::string source = dir.file("s.qpx"), drop = dir.file("drop"), own = dir.file("own");
    ZanTest::writeZStackFile(source, gray, stack);
    ASSERT_TRUE(split(source, dir.file("t_"), {2, 1, 1}).result);
    fs::create_directory(drop);
    fs::create_directory(own);
    ZanTest::writeFileText(own + "/m.qpx", "an old merged image");
    if (::chown(own.c_str(), nobody, nogroup) != 0 || ::chown((own + "/m.qpx").c_str(), nobody, nogroup) != 0)
        GTEST_SKIP() << "this process cannot give a file to another user: " << std::strerror(errno);
    ASSERT_EQ(::chmod((own + "/m.qpx").c_str(), 0200), 0);
    ASSERT_EQ(::chmod(drop.c_str(), 0733), 0);
    const ZanTest::ChildOutcome run = ZanTest::runAsUser(nobody, nogroup, [&] {
        std::string said;
        try {
            for (const std::string& merged : {drop + "/m.qpx", own + "/m.qpx"})
                said += merge(merged, dir.file("t_"), {2, 1, 1}).result ? "merged, " : "not merged, ";
            said += split(source, drop + "/t_", {2, 1, 1}).result ? "split" : "not split";
        } catch (const std::exception& e) {
            said += e.what();
        }
        return said;
    });
    if (run.text.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << run.text;
    ASSERT_EQ(run.text, "merged, merged, split");
    struct stat st {};
    ASSERT_EQ(::stat((own + "/m.qpx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0200u);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(filesIn(drop), (std::set<std::string>{"m.qpx", "t_x0_y0_z0.qpx", "t_x1_y0_z0.qpx"}));
    const auto in = openForReading(source);
    for (const std::string& merged : {drop + "/m.qpx", own + "/m.qpx"}) {
        SCOPED_TRACE(merged);
        const auto out = openForReading(merged);
        ASSERT_EQ(out->sequenceCount(), in->sequenceCount());
        for (unsigned f = 0; f < out->sequenceCount(); ++f)
            EXPECT_EQ(framePixels(*out, f), framePixels(*in, f)) << "frame " << f;
    }
}

// Names of 95 bytes that end in a two-byte character, and names of the longest length a file system
// takes: the files written beside them never cut them.
TEST(SplitMergeWriteFailures, LongNamesAreWrittenWhole) {
    const std::string e = "\xC3\xA9";
    const struct {
        const char* what;
        std::string mergedName, tileBase; // the tiles' names add "x0_y0_z0.qpx" and the like to the base
    } cases[] = {
        {"95 bytes and a two-byte character", std::string(95, 'a') + e + ".qpx", std::string(95, 'b') + e},
        {"255 bytes", std::string(251, 'a') + ".qpx", std::string(243, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ZanTest::writeZStackFile(dir.file("s.qpx"), gray, stack);
        expectSplitAndMergedBack(dir, dir.file(c.tileBase), dir.file(c.mergedName));
    }
}

} // namespace
