// Writes of a set that fail (a full disk, a folder that takes no new file) leave every file as it was: the
// description written back, a frame written, a copy and a move. Files are replaced by new ones, so a frame
// or description hard-linked from outside the set (a snapshot) keeps its bytes.

#include <jsonset/JsonFileDevice.h>

#include <support/Expect.h>
#include <support/FileText.h>
#include <support/JsonSets.h>
#include <support/TempDir.h>
#include <support/WriteFailures.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Zan::IoDevice;
using Zan::IoImageDataDevice;
using Zan::JsonFileDevice;
using ZanTest::FileLayout;
using ZanTest::SetGeometry;
using ZanTest::WriteFailure;
using json = nlohmann::json;

// 40 frames of 32 x 32 bytes: every frame file, and the description, is larger than the file-size limit.
const SetGeometry geometry{32, 32, 8, 1, 40};
// An older set at the target of copies and moves.
const SetGeometry older{16, 16, 8, 1, 3};

class JsonSetWriteFailures : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(source);
        fs::create_directory(target);
        JsonFileDevice set(from);
        ZanTest::writeSet(set, geometry, FileLayout::PerComponent);
        JsonFileDevice old(to);
        ZanTest::writeSet(old, older, FileLayout::PerComponent);
    }

    // Frame 0 rewritten with frame 1's pixels through a set open for update; true when the write failed
    // and said so.
    bool writeFrameFails() const {
        JsonFileDevice set(from);
        if (!set.open(IoDevice::Read | IoDevice::Update, 3, nullptr))
            return false;
        const auto frame = set.imageData(0);
        try {
            if (!frame->open(IoImageDataDevice::Write))
                return true;
            const std::vector<char> pixels = ZanTest::setFrame(geometry, 1);
            frame->setPackedImage(pixels.data(), ZanTest::setLineBytes(geometry));
            frame->close();
        } catch (const std::runtime_error&) {
            return true;
        }
        return false;
    }

    // The description written back with a change; true when close reported the failure.
    bool writeBackFails() const {
        JsonFileDevice set(from);
        if (!set.open(IoDevice::Read | IoDevice::Update, 3, nullptr))
            return false;
        set.setTextInfo({{"author", "someone"}});
        try {
            set.close();
        } catch (const std::runtime_error&) {
            return set.openMode() == 0;
        }
        return false;
    }

    JsonFileDevice device; // unnamed and never opened, as the facade uses it
    ZanTest::TempDir dir;
    fs::path source = dir.path() / "a", target = dir.path() / "b";
    std::string from = (source / "set.json").string(), to = (target / "set.json").string();
};

TEST_F(JsonSetWriteFailures, EveryFileStaysAsItWas) {
    // Cutting the description first, then writing it, would have left the first kilobyte of it.
    ASSERT_GT(fs::file_size(from), ZanTest::fileSizeLimit);
    const struct {
        const char* operation;
        WriteFailure failure;
        fs::path folder; // made read-only
        std::function<bool()> fails;
    } cases[] = {
        {"description write-back", WriteFailure::FileSizeLimit, source, [&] { return writeBackFails(); }},
        {"description write-back", WriteFailure::ReadOnlyFolder, source, [&] { return writeBackFails(); }},
        {"frame write", WriteFailure::FileSizeLimit, source, [&] { return writeFrameFails(); }},
        {"frame write", WriteFailure::ReadOnlyFolder, source, [&] { return writeFrameFails(); }},
        {"copy", WriteFailure::FileSizeLimit, target, [&] { return !device.copyFile(from, to, true); }},
        {"copy", WriteFailure::ReadOnlyFolder, target, [&] { return !device.copyFile(from, to, true); }},
        {"move", WriteFailure::ReadOnlyFolder, target, [&] { return !device.moveFile(from, to); }},
        // Every file is in place at the target before the sources cannot be removed: they come back.
        {"move", WriteFailure::ReadOnlyFolder, source, [&] { return !device.moveFile(from, to); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " under a " + ZanTest::nameOf(c.failure) + " at " +
                     c.folder.filename().string());
        const auto before = ZanTest::snapshot(dir.path());
        EXPECT_EQ(ZanTest::runUnder(c.failure, c.folder, c.fails), 0);
        EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(dir.path())), std::vector<std::string>{});
    }
    // Both sets still read back whole.
    JsonFileDevice set(from);
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    ASSERT_EQ(set.sequenceCount(), 40u);
    EXPECT_EQ(ZanTest::readSetFrame(set, geometry, 0), ZanTest::setFrame(geometry, 0));
}

// A move within one file system renames: it writes no byte, so a full disk does not stop it.
TEST_F(JsonSetWriteFailures, AMoveWritesNoBytes) {
    const auto before = ZanTest::snapshot(source);
    EXPECT_EQ(
        ZanTest::runUnder(WriteFailure::FileSizeLimit, target, [&] { return device.moveFile(from, to); }), 0);
    EXPECT_FALSE(fs::exists(source / "seq001_c1.tif"));
    auto after = ZanTest::snapshot(target);
    for (const auto& [name, bytes] : before)
        EXPECT_EQ(after[name], bytes) << name;
}

// A failed write-back is reported by flush and close; the destructor, which tries again, stays silent.
TEST_F(JsonSetWriteFailures, AFailedWriteBackIsReportedByCloseAndFlushOnly) {
    const auto before = ZanTest::snapshot(dir.path());
    EXPECT_EQ(ZanTest::runUnder(WriteFailure::ReadOnlyFolder, source,
                                [&] {
                                    const auto openChanged = [&](JsonFileDevice& set) {
                                        set.open(IoDevice::Read | IoDevice::Update, 3, nullptr);
                                        set.setTextInfo({{"author", "x"}});
                                    };
                                    JsonFileDevice flushed(from), closed(from), destroyed(from);
                                    openChanged(flushed);
                                    openChanged(closed);
                                    openChanged(destroyed);
                                    bool reported = false;
                                    try {
                                        flushed.flush();
                                    } catch (const std::runtime_error&) {
                                        // Still pending, so a second try fails alike.
                                        try {
                                            flushed.flush();
                                        } catch (const std::runtime_error&) {
                                            reported = true;
                                        }
                                    }
                                    try {
                                        closed.close();
                                        reported = false;
                                    } catch (const std::runtime_error&) {
                                        reported = reported && closed.openMode() == 0;
                                    }
                                    return reported;
                                }),
              0);
    EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(dir.path())), std::vector<std::string>{});
}

// A snapshot made of hard links (cp -al, rsync --link-dest) shares the files of the set: writing a frame
// and the description gives the set new files and leaves the snapshot's as they were.
TEST_F(JsonSetWriteFailures, HardLinksFromOutsideKeepTheirBytes) {
    const fs::path snapshot = dir.path() / "snapshot";
    fs::create_directory(snapshot);
    for (const auto& entry : fs::directory_iterator(source))
        fs::create_hard_link(entry.path(), snapshot / entry.path().filename());
    const auto before = ZanTest::snapshot(snapshot);

    JsonFileDevice set(from);
    ASSERT_TRUE(set.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
    set.setTextInfo({{"author", "someone"}});
    {
        const auto frame = set.imageData(0);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        const std::vector<char> pixels = ZanTest::setFrame(geometry, 7);
        frame->setPackedImage(pixels.data(), ZanTest::setLineBytes(geometry));
        frame->close();
    }
    set.close();

    EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(snapshot)), std::vector<std::string>{});
    EXPECT_NE(ZanTest::readFileText(source / "seq001_c1.tif"), before.at("seq001_c1.tif"));
    EXPECT_NE(ZanTest::readFileText(from), before.at("set.json"));
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    EXPECT_EQ(set.textInfo()["author"], "someone");
    EXPECT_EQ(ZanTest::readSetFrame(set, geometry, 0), ZanTest::setFrame(geometry, 7));
}

} // namespace
