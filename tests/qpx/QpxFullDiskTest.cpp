// Raw frames written on a full file system: a new frame's chunk is reserved as a hole, and a write into it
// through a mapping would raise SIGBUS where the file system has no block left. Every way of writing the
// frame either succeeds or throws the file system's error. The cases run in a child process with a small
// tmpfs of its own (a private mount namespace); they are skipped where mounting is not allowed.

#include <support/ChildProcess.h>
#include <support/NativeFiles.h>
#include <support/TempDir.h>
#include <support/WriteFailures.h>

#include <qpx/QpxFileDevice.h>
#include <qpx/QpxImageData.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using Zan::IoDevice;
using Zan::IoImageDataDevice;
using Zan::QpxFileDevice;
using ZanTest::NativeGeometry;

constexpr IoImageDataDevice::OpenMode Map = 0x4;

// Writes frame 0 of a new file of geometry g in folder with mode, by plane or row by row; what happened,
// and whether the frame was mapped.
std::string writeNewFrame(const std::string& folder, const NativeGeometry& g,
                          IoImageDataDevice::OpenMode mode, bool byRows) {
    const std::string path = folder + "/f.qpx";
    std::string outcome;
    {
        QpxFileDevice file(path);
        if (!file.open(IoDevice::Write | IoDevice::Update, 3, nullptr))
            return "the file does not open";
        file.setRawMetadata(ZanTest::nativeRaw(g, 1));
        const auto frame = file.imageData(0);
        if (!frame->open(mode))
            return "the frame does not open";
        const bool mapped = frame->memoryMappedPlane() != nullptr;
        const Zan::ByteVector plane = ZanTest::nativePlane(g, 0);
        const long line = ZanTest::nativeLineBytes(g);
        try {
            if (byRows)
                for (long y = 0; y < g.height; ++y) {
                    frame->setCurrentStrip(y);
                    frame->writeCurrentStrip(plane.data() + y * line, line);
                }
            else
                frame->writeCurrentPlane(plane.data(), line);
            frame->close();
            file.close();
            outcome = "written";
        } catch (const std::system_error& e) {
            outcome = e.code().value() == ENOSPC ? "no space" : std::string("another error: ") + e.what();
        }
        outcome += mapped ? ", mapped" : ", not mapped";
    }
    if (outcome.rfind("written", 0) == 0) {
        // What was written reads back.
        QpxFileDevice file(path);
        const auto frame = file.open(IoDevice::Read, 3, nullptr) ? file.imageData(0) : nullptr;
        Zan::ByteVector back(ZanTest::nativePlane(g, 0).size());
        if (!frame || !frame->open(IoImageDataDevice::Read))
            return outcome + ", does not read back";
        frame->readCurrentPlane(back.data(), ZanTest::nativeLineBytes(g));
        if (back != ZanTest::nativePlane(g, 0))
            outcome += ", reads back other pixels";
    }
    std::filesystem::remove(path);
    return outcome;
}

TEST(QpxFullDisk, RawFramesWrittenThroughAMappingOrNot) {
    const NativeGeometry large{"gray8", 1024, 1024, 8, 8, 1}, small{"gray8", 128, 128, 8, 8, 1};
    const struct {
        const char* what;
        const NativeGeometry& g;
        IoImageDataDevice::OpenMode mode;
        bool byRows;
        const char* outcome;
    } cases[] = {
        // 1 MiB on a file system of 512 KiB: refused, by the file system, through positioned writes.
        {"a large frame mapped", large, IoImageDataDevice::Write | Map, false, "no space, not mapped"},
        {"a large frame mapped, read too", large, IoImageDataDevice::Read | IoImageDataDevice::Write | Map,
         false, "no space, not mapped"},
        {"a large frame mapped, by rows", large, IoImageDataDevice::Write | Map, true,
         "no space, not mapped"},
        {"a large frame", large, IoImageDataDevice::Write, false, "no space, not mapped"},
        // 16 KiB: the mapping has its blocks and is used.
        {"a small frame mapped", small, IoImageDataDevice::Write | Map, false, "written, mapped"},
        {"a small frame mapped, by rows", small, IoImageDataDevice::Write | Map, true, "written, mapped"},
    };
    ZanTest::TempDir dir;
    const std::string folder = dir.file("tmpfs");
    std::filesystem::create_directory(folder);
    const ZanTest::ChildOutcome run = ZanTest::runInChild([&] {
        const std::string refused = ZanTest::mountSmallTmpfs(folder, "512k");
        if (!refused.empty())
            return "skip: " + refused;
        std::string seen;
        for (const auto& c : cases)
            seen += std::string(c.what) + ": " + writeNewFrame(folder, c.g, c.mode, c.byRows) + "\n";
        return seen;
    });
    if (run.text.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << run.text.substr(6);
    EXPECT_EQ(run.signal, 0) << "the child was killed by " << ::strsignal(run.signal);
    std::string expected;
    for (const auto& c : cases)
        expected += std::string(c.what) + ": " + c.outcome + "\n";
    EXPECT_EQ(run.text, expected);
}

} // namespace
