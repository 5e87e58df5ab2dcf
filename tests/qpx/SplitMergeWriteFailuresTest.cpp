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

namespace {

using namespace split_test;
using ZanTest::TempDir;
using ZanTest::WriteFailure;
namespace fs = std::filesystem;

const NativeGeometry gray{"g", 13, 11, 16, 16, 1};
const ZStackLayout stack{ZStackLayout::TimeAround, 2, 3};

// What call did in a child process under failure (folder made read-only for a read-only folder): "true",
// "false", or the exception's kind and message.
std::string outcomeUnder(std::optional<WriteFailure> failure, const fs::path& folder,
                         const std::function<bool()>& call) {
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
            return std::string(call() ? "true" : "false");
        } catch (const std::system_error& e) {
            return std::string("system_error: ") + e.what();
        } catch (const std::runtime_error& e) {
            return std::string("runtime_error: ") + e.what();
        }
    });
    fs::permissions(folder, mode);
    return run.signal != 0 ? "killed by " + std::string(::strsignal(run.signal)) : run.text;
}

TEST(SplitMergeWriteFailures, TheReasonNamesTheOutputAndTheStep) {
    const auto reason = [](const char* kind, const std::string& output, const char* step, int error) {
        return std::string(kind) + ": " + output + ": " + step + ": " + std::strerror(error);
    };
    const struct {
        const char* what;
        std::optional<WriteFailure> failure;
        bool merge;
        const char* output; // in the folder out; an old file stands there
        const char* kind;
        const char* step;
        int error;
    } cases[] = {
        {"a merge into a read-only folder", WriteFailure::ReadOnlyFolder, true, "m.qpx", "system_error",
         "creating the new file", EACCES},
        {"a merge under a file-size limit", WriteFailure::FileSizeLimit, true, "m.qpx", "system_error",
         "writing the new file", EFBIG},
        {"a merge over a folder", std::nullopt, true, "m.qpx", "runtime_error", "replacing the file", EISDIR},
        {"a split into a read-only folder", WriteFailure::ReadOnlyFolder, false, "t_x0_y0_z0.qpx",
         "system_error", "creating the new file", EACCES},
        {"a split under a file-size limit", WriteFailure::FileSizeLimit, false, "t_x0_y0_z0.qpx",
         "system_error", "writing the new file", EFBIG},
        {"a split over a folder", std::nullopt, false, "t_x1_y0_z0.qpx", "runtime_error",
         "replacing the file", EISDIR},
    };
    const Grid pieces{2, 1, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string source = dir.file("s.qpx"), out = dir.file("out"),
                          output = dir.file("out/") + c.output;
        ZanTest::writeZStackFile(source, gray, stack);
        ASSERT_TRUE(split(source, dir.file("t_"), pieces).result);
        fs::create_directory(out);
        if (c.failure)
            ZanTest::writeFileText(output, "an old output");
        else
            fs::create_directory(output);
        const auto before = ZanTest::snapshot(dir.path());
        const std::string outcome = outcomeUnder(c.failure, out, [&] {
            return c.merge ? merge(output, dir.file("t_"), pieces).result
                           : split(source, dir.file("out/t_"), pieces).result;
        });
        EXPECT_EQ(outcome, reason(c.kind, output, c.step, c.error));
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
