// Sets written in folders other users share: links another user puts at the names the new files will take
// are never followed nor written (a new set of two frames, a frame rewritten); a frame's new file is the
// writer's alone (0600) while it is written, and the rewritten frame keeps its attributes and access control
// list; a frame, a copy target or a facade's copy target that is a FIFO is not replaced; and a write-back
// that the system refuses throws std::system_error with its code.

#include <imagefile/IoImageFile.h>
#include <jsonset/JsonFileDevice.h>

#include <support/ChildProcess.h>
#include <support/FileText.h>
#include <support/JsonSets.h>
#include <support/SharedFolders.h>
#include <support/TempDir.h>
#include <support/WriteFailures.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using Zan::IoDevice;
using Zan::IoImageDataDevice;
using Zan::JsonFileDevice;
using ZanTest::FileLayout;
using ZanTest::SetGeometry;
using ZanTest::TempDir;

const SetGeometry geometry{8, 6, 16, 1, 2};

// Frame 0 of the set rewritten with frame n's pixels through the set opened for update; hook runs while the
// frame's device is open for writing, after the pixels are written.
void rewriteFrame(const std::string& description, long n, const std::function<void()>& hook = {}) {
    JsonFileDevice set(description);
    ASSERT_TRUE(set.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
    const auto frame = set.imageData(0);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
    const std::vector<char> pixels = ZanTest::setFrame(geometry, n);
    frame->setPackedImage(pixels.data(), ZanTest::setLineBytes(geometry));
    if (hook)
        hook();
    frame->close();
    set.close();
}

// Frame f of the set holds frame n's pixels.
void expectFrame(const std::string& description, long f, long n) {
    JsonFileDevice set(description);
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    EXPECT_EQ(ZanTest::readSetFrame(set, geometry, f), ZanTest::setFrame(geometry, n)) << "frame " << f;
}

// Another user who may write into the folder (0777, not sticky) puts symbolic links to root's file outside
// it, and hard links to a file they may write, at the first names of every kind of temporary. Root writes a
// new set of two frames there, then rewrites a frame: every file is written, no link is followed.
TEST(JsonSetSharedFolders, LinksPutAtTheNextNamesAreNeverWritten) {
    TempDir dir;
    ZanTest::PlantedFolder planted(dir.path());
    if (planted.refusal.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << planted.refusal;
    ASSERT_EQ(planted.refusal, "");
    const std::string description = planted.share + "/set.json";

    JsonFileDevice set(description);
    ZanTest::writeSet(set, geometry, FileLayout::PerFrame);
    planted.names.restart();
    rewriteFrame(description, 7);
    EXPECT_TRUE(planted.untouched());
    expectFrame(description, 0, 7);
    expectFrame(description, 1, 1);
}

// While a 0600 frame with a user attribute and an access control list for another user is rewritten, its
// new file is mode 0600 and the writer's; the rewritten frame keeps the attribute, the list and the mode,
// so the other user keeps their access. The list is skipped where the file system keeps none.
TEST(JsonSetSharedFolders, ARewrittenFrameIsTheWritersAloneAndKeepsItsAttributes) {
    TempDir dir;
    const std::string description = dir.file("set.json"), frame = dir.file(ZanTest::perFrameName(0));
    {
        JsonFileDevice set(description);
        ZanTest::writeSet(set, geometry, FileLayout::PerFrame);
    }
    ASSERT_EQ(::chmod(frame.c_str(), 0600), 0);
    const std::string acl = ZanTest::aclForOtherUser(6);
    std::string refused;
    for (const std::string& why : {ZanTest::setAttribute(frame, "user.lab", "keep"),
                                   ZanTest::setAttribute(frame, ZanTest::accessAclName, acl)})
        if (refused.empty())
            refused = why;
    if (!refused.empty())
        std::cout << "[  SKIPPED ] attributes: " << refused << std::endl;
    struct stat before {};
    ASSERT_EQ(::stat(frame.c_str(), &before), 0);

    std::vector<std::string> temporaries;
    rewriteFrame(description, 5, [&] {
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".zan-", 0) != 0)
                continue;
            struct stat st {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
            EXPECT_EQ(st.st_uid, ::geteuid()) << name;
            temporaries.push_back(name);
        }
    });
    EXPECT_EQ(temporaries.size(), 1u);
    expectFrame(description, 0, 5);
    struct stat after {};
    ASSERT_EQ(::stat(frame.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    if (refused.empty()) {
        EXPECT_EQ(ZanTest::attributeOf(frame, "user.lab"), "keep");
        EXPECT_EQ(ZanTest::attributeOf(frame, ZanTest::accessAclName), acl);
    }
}

// A FIFO at a frame's name is not replaced by a regular file: the frame does not open for writing, a copy of
// the set onto a folder with a FIFO at a frame's name returns false, and so does the facade's copy of a TIFF
// onto a FIFO. Every FIFO stays one, and the copy writes no other file.
TEST(JsonSetSharedFolders, FifosAreNotReplaced) {
    TempDir dir;
    const std::string from = dir.file("a/set.json"), to = dir.file("b/set.json");
    fs::create_directory(dir.file("a"));
    fs::create_directory(dir.file("b"));
    {
        JsonFileDevice set(from);
        ZanTest::writeSet(set, geometry, FileLayout::PerFrame);
    }
    const std::string copiedOnto = dir.file("b/" + ZanTest::perFrameName(1));
    ASSERT_EQ(ZanTest::makeFifo(copiedOnto), "");
    EXPECT_FALSE(JsonFileDevice().copyFile(from, to, true));
    EXPECT_EQ(ZanTest::typeOf(copiedOnto), mode_t{S_IFIFO});
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("b")), fs::directory_iterator()), 1);

    const std::string frame = dir.file("a/" + ZanTest::perFrameName(0));
    fs::remove(frame);
    ASSERT_EQ(ZanTest::makeFifo(frame), "");
    {
        JsonFileDevice set(from);
        ASSERT_TRUE(set.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
        EXPECT_FALSE(set.imageData(0)->open(IoImageDataDevice::Write));
    }
    EXPECT_EQ(ZanTest::typeOf(frame), mode_t{S_IFIFO});

    const std::string tiff = dir.file("b/plain.tif"), fifo = dir.file("b/fifo.tif");
    ZanTest::writeFileText(tiff, "a TIFF's bytes");
    ASSERT_EQ(ZanTest::makeFifo(fifo), "");
    EXPECT_FALSE(Zan::IoImageFile::copyFile(tiff, fifo, true));
    EXPECT_EQ(ZanTest::typeOf(fifo), mode_t{S_IFIFO});
}

// A write-back whose renames the system refuses (every second name failing with EIO) throws
// std::system_error with that code, naming the file and the step; the set stays as it was.
TEST(JsonSetSharedFolders, ARefusedWriteBackThrowsTheSystemsCode) {
    TempDir dir;
    const std::string description = dir.file("set.json"), frame = dir.file(ZanTest::perFrameName(0));
    {
        JsonFileDevice set(description);
        ZanTest::writeSet(set, geometry, FileLayout::PerFrame);
    }
    const auto before = ZanTest::snapshot(dir.path());
    const ZanTest::RefusedHardLinks refused(EIO);
    const std::string reason = std::string(": keeping the previous file: ") + std::strerror(EIO);
    try {
        JsonFileDevice set(description);
        ASSERT_TRUE(set.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
        set.setTextInfo({{"author", "someone"}});
        set.close();
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EIO, std::generic_category()));
        EXPECT_EQ(std::string(e.what()), "JsonFileDevice::flush: " + description + reason);
    }
    try {
        rewriteFrame(description, 3);
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EIO, std::generic_category()));
        EXPECT_EQ(std::string(e.what()), "JsonFileDevice::ImageData::close: " + frame + reason);
    }
    EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(dir.path())), std::vector<std::string>{});
}

// A new set of many frames, written back with its description, holds few descriptors while it waits: a
// process that may hold 64 writes 200 frames, and every frame arrives.
TEST(JsonSetSharedFolders, ANewSetOfManyFramesHoldsFewDescriptors) {
    TempDir dir;
    const SetGeometry many{4, 4, 8, 1, 200};
    const std::string description = dir.file("set.json");
    const ZanTest::ChildOutcome run = ZanTest::runInChild([&] {
        const rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return std::string("no descriptor limit: ") + std::strerror(errno);
        try {
            JsonFileDevice set(description);
            ZanTest::writeSet(set, many, FileLayout::PerFrame);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("written");
    });
    ASSERT_EQ(run.text, "written");
    JsonFileDevice set(description);
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    ASSERT_EQ(set.sequenceCount(), 200u);
    for (long f = 0; f < many.frames; ++f)
        ASSERT_EQ(ZanTest::readSetFrame(set, many, f), ZanTest::setFrame(many, f)) << "frame " << f;
}

} // namespace
