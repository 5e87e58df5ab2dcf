// Writes of a set that fail leave every file as it was: made real (a full disk, a folder that takes no new
// file) for the description written back, a frame written, a new document written over a set, a copy and a
// move; and at every moment a frame write can stop short (a refused call, an exception after one plane, a
// device dropped without close, close after a partial write). The tables run with hard links and without
// them. Files are replaced by new ones, so a frame or description hard-linked from outside the set (a
// snapshot) keeps its bytes.

#include <jsonset/JsonFileDevice.h>

#include <support/Expect.h>
#include <support/FileText.h>
#include <support/JsonSets.h>
#include <support/TempDir.h>
#include <support/WriteFailures.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using Zan::IoDevice;
using Zan::IoImageDataDevice;
using Zan::JsonFileDevice;
using ZanTest::FileLayout;
using json = nlohmann::json;
using ZanTest::SetGeometry;
using ZanTest::WriteFailure;
using json = nlohmann::json;

// 40 frames of 32 x 32 bytes: every frame file, and the description, is larger than the file-size limit.
const SetGeometry geometry{32, 32, 8, 1, 40};
// An older set at the target of copies and moves.
const SetGeometry older{16, 16, 8, 1, 3};
// A set whose frame files stay below the file-size limit, rewritten as a new document whose description
// does not fit under it.
const SetGeometry small{8, 8, 8, 1, 2};

class SetWrites : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(source);
        fs::create_directory(target);
        fs::create_directory(smallFolder);
        fs::create_directory(freshFolder);
        JsonFileDevice set(from);
        ZanTest::writeSet(set, geometry, FileLayout::PerComponent);
        JsonFileDevice old(to);
        ZanTest::writeSet(old, older, FileLayout::PerComponent);
        JsonFileDevice smallSet(smallDescription);
        ZanTest::writeSet(smallSet, small, FileLayout::PerComponent);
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

    // A new document over the small set: other pixels and a text of 4 kB. True when the write failed and
    // said so once, naming the step and the description (which, under the file-size limit, alone fails).
    bool newDocumentFails(const std::string& expected, const std::string& description) const {
        try {
            JsonFileDevice set(description);
            if (!set.open(IoDevice::Write, 3, nullptr))
                return true;
            set.setAttributes(ZanTest::setAttributes(small));
            set.setTextInfo({{"description", std::string(4096, 'n')}});
            const std::vector<char> pixels = ZanTest::setFrame(small, 50);
            for (unsigned f = 0; f < small.frames; ++f) {
                const auto frame = set.imageData(f);
                if (!frame->open(IoImageDataDevice::Write))
                    return true;
                frame->setPackedImage(pixels.data(), ZanTest::setLineBytes(small));
                frame->close();
            }
            set.close();
        } catch (const std::runtime_error& e) {
            return expected.empty() || e.what() == expected;
        }
        return false;
    }

    JsonFileDevice device; // unnamed and never opened, as the facade uses it
    ZanTest::TempDir dir;
    fs::path source = dir.path() / "a", target = dir.path() / "b", smallFolder = dir.path() / "c",
             freshFolder = dir.path() / "d";
    std::string from = (source / "set.json").string(), to = (target / "set.json").string(),
                smallDescription = (smallFolder / "set.json").string(),
                freshDescription = (freshFolder / "set.json").string();
};

// The parameter: 0, or the error every hard link fails with.
class JsonSetWriteFailures : public SetWrites, public ::testing::WithParamInterface<int> {
protected:
    ZanTest::RefusedHardLinks links{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Links, JsonSetWriteFailures, ::testing::ValuesIn(ZanTest::hardLinkModes),
                         [](const auto& info) { return ZanTest::hardLinkModeName(info.param); });

TEST_P(JsonSetWriteFailures, EveryFileStaysAsItWas) {
    // Cutting the description first, then writing it, would have left the first kilobyte of it.
    ASSERT_GT(fs::file_size(from), ZanTest::fileSizeLimit);
    ASSERT_LT(fs::file_size(smallFolder / "seq001_c1.tif"), ZanTest::fileSizeLimit);
    // Its frames are written before the description fails: they must not be left over the old ones.
    const auto tooLarge = [](const std::string& description) {
        return "JsonFileDevice::flush: " + description + ": writing the new file: " + std::strerror(EFBIG);
    };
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
        {"new document", WriteFailure::FileSizeLimit, smallFolder,
         [&] { return newDocumentFails(tooLarge(smallDescription), smallDescription); }},
        {"new document", WriteFailure::ReadOnlyFolder, smallFolder,
         [&] { return newDocumentFails("", smallDescription); }},
        // A new set's description is made by its write-back: a set that cannot be written leaves no file.
        {"new set", WriteFailure::FileSizeLimit, freshFolder,
         [&] { return newDocumentFails(tooLarge(freshDescription), freshDescription); }},
        {"new set", WriteFailure::ReadOnlyFolder, freshFolder,
         [&] { return newDocumentFails("", freshDescription); }},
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
    // Every set still reads back whole.
    JsonFileDevice set(from);
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    ASSERT_EQ(set.sequenceCount(), 40u);
    EXPECT_EQ(ZanTest::readSetFrame(set, geometry, 0), ZanTest::setFrame(geometry, 0));
    JsonFileDevice smallSet(smallDescription);
    ASSERT_TRUE(smallSet.open(IoDevice::Read, 3, nullptr));
    EXPECT_TRUE(smallSet.textInfo().is_null());
    EXPECT_EQ(ZanTest::readSetFrame(smallSet, small, 1), ZanTest::setFrame(small, 1));
}

// A frame write that stops short, at each moment it can, in a set open for update: every file of the
// frame stays as it was, whether the frame is one file or one file per component.
TEST_P(JsonSetWriteFailures, AFrameWriteThatStopsShortChangesNoFile) {
    const SetGeometry g{32, 32, 8, 2, 2};
    const fs::path folder = dir.path() / "m";
    fs::create_directory(folder);
    const std::string perComponent = (folder / "components.json").string(),
                      perFrame = (folder / "frames.json").string();
    {
        JsonFileDevice set(perComponent);
        ZanTest::writeSet(set, g, FileLayout::PerComponent);
        JsonFileDevice one(perFrame);
        ZanTest::writeSet(one, g, FileLayout::PerFrame);
    }
    const std::vector<char> pixels = ZanTest::setFrame(g, 9);
    // Each opens frame 0 for writing; true when what happened was reported as the moment says.
    using Moment = std::function<bool(IoImageDataDevice&)>;
    const auto writePlane0 = [&](IoImageDataDevice& frame) {
        frame.setCurrentPlane(0);
        frame.writeCurrentPlane(pixels.data(), frame.width() * frame.componentsPerPixel());
    };
    const struct {
        const char* moment;
        Moment write;
    } moments[] = {
        {"a call refused by the stride guard, the device dropped while the exception unwinds",
         [&](IoImageDataDevice& frame) {
             ZAN_EXPECT_THROW_MSG(frame.setPackedImage(pixels.data(), 16), std::invalid_argument,
                                  "IoImageDataDevice::setPackedImage: stride 16 below the row of 64 bytes");
             throw std::runtime_error("the caller gives up");
             return false;
         }},
        {"an exception after plane 0",
         [&](IoImageDataDevice& frame) {
             writePlane0(frame);
             throw std::runtime_error("the caller gives up");
             return false;
         }},
        {"the device dropped without close after a whole write",
         [&](IoImageDataDevice& frame) {
             frame.setPackedImage(pixels.data(), ZanTest::setLineBytes(g));
             return true;
         }},
        {"close after one strip",
         [&](IoImageDataDevice& frame) {
             frame.setCurrentStrip(0);
             frame.writeCurrentStrip(pixels.data(), frame.width() * frame.componentsPerPixel());
             try {
                 frame.close();
             } catch (const std::runtime_error& e) {
                 return std::string(e.what()).ends_with("; nothing is replaced");
             }
             return false;
         }},
    };
    for (const std::string& description : {perComponent, perFrame})
        for (const auto& m : moments) {
            SCOPED_TRACE(fs::path(description).filename().string() + ": " + m.moment);
            const auto before = ZanTest::snapshot(dir.path());
            JsonFileDevice set(description);
            ASSERT_TRUE(set.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
            try {
                const auto frame = set.imageData(0);
                ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
                EXPECT_TRUE(m.write(*frame));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "the caller gives up");
            }
            EXPECT_EQ(ZanTest::readSetFrame(set, g, 0), ZanTest::setFrame(g, 0));
            set.close();
            EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(dir.path())),
                      std::vector<std::string>{});
        }
}

// A new document whose writer leaves by an exception, with one frame written whole, is not written back
// when the set is destroyed on the way out: it would replace part of the old set only. The old set stays
// whole; the same writer, left normally, replaces it.
TEST_F(SetWrites, ANewDocumentLeftByAnExceptionLeavesTheOldSet) {
    const std::vector<char> pixels = ZanTest::setFrame(small, 50);
    const auto writeFrame0 = [&](bool thenThrow) {
        JsonFileDevice set(smallDescription);
        ASSERT_TRUE(set.open(IoDevice::Write, 3, nullptr));
        set.setAttributes(ZanTest::setAttributes(small));
        set.setTextInfo({{"description", "new set"}});
        const auto frame = set.imageData(0);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        frame->setPackedImage(pixels.data(), ZanTest::setLineBytes(small));
        frame->close();
        if (thenThrow)
            throw std::runtime_error("the caller gives up");
    };
    const auto before = ZanTest::snapshot(dir.path());
    EXPECT_THROW(writeFrame0(true), std::runtime_error);
    EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(dir.path())), std::vector<std::string>{});
    {
        JsonFileDevice set(smallDescription);
        ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
        EXPECT_TRUE(set.textInfo().is_null());
        EXPECT_EQ(ZanTest::readSetFrame(set, small, 0), ZanTest::setFrame(small, 0));
    }
    writeFrame0(false);
    JsonFileDevice set(smallDescription);
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    EXPECT_EQ(set.textInfo(), json({{"description", "new set"}}));
    EXPECT_EQ(ZanTest::readSetFrame(set, small, 0), pixels);
}

// A new set is made by its write-back: one whose writer leaves by an exception leaves no file at all, and
// neither does one that cannot be opened for want of a folder. One closed with nothing set is an empty
// description, as one opened over an old file and left empty replaces it with one.
TEST_F(SetWrites, ANewSetThatIsNotWrittenLeavesNothing) {
    const std::vector<char> pixels = ZanTest::setFrame(small, 50);
    EXPECT_THROW(
        {
            JsonFileDevice set(freshDescription);
            ASSERT_TRUE(set.open(IoDevice::Write, 3, nullptr));
            EXPECT_FALSE(fs::exists(freshDescription));
            set.setAttributes(ZanTest::setAttributes(small));
            const auto frame = set.imageData(0);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
            frame->setPackedImage(pixels.data(), ZanTest::setLineBytes(small));
            frame->close();
            throw std::runtime_error("the caller gives up");
        },
        std::runtime_error);
    EXPECT_TRUE(fs::is_empty(freshFolder));

    JsonFileDevice missing((freshFolder / "no" / "set.json").string());
    errno = 0;
    EXPECT_FALSE(missing.open(IoDevice::Write, 3, nullptr));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(fs::is_empty(freshFolder));

    {
        JsonFileDevice set(freshDescription);
        ASSERT_TRUE(set.open(IoDevice::Write, 3, nullptr));
        set.close();
    }
    EXPECT_EQ(ZanTest::readFileText(freshDescription), "");
    EXPECT_EQ(ZanTest::snapshot(freshFolder).size(), 1u);
}

// Rewritten files keep their owner's access. Rewritten by root, a user's frame and description stay the
// user's with their modes; and the user's own rights are enough for a frame they may write but not read
// (0200) and for a set in a folder they may write into but not list (0733), run as the user nobody in a
// child process.
TEST_P(JsonSetWriteFailures, RewrittenFilesKeepTheirOwnersAccess) {
    using ZanTest::nobody, ZanTest::nogroup;
    const fs::path frame = source / "seq001_c1.tif";
    // Frame 0 rewritten with frame n's pixels, and the text info with n; empty, or what failed.
    const auto rewrite = [&](int n) {
        try {
            JsonFileDevice set(from);
            if (!set.open(IoDevice::Read | IoDevice::Update, 3, nullptr))
                return std::string("the set does not open: ") + std::strerror(errno);
            set.setTextInfo({{"author", n}});
            const auto data = set.imageData(0);
            if (!data->open(IoImageDataDevice::Write))
                return std::string("the frame does not open");
            const std::vector<char> pixels = ZanTest::setFrame(geometry, n);
            data->setPackedImage(pixels.data(), ZanTest::setLineBytes(geometry));
            data->close();
            set.close();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const auto expectRewritten = [&](int n, mode_t frameMode) {
        struct stat st {};
        for (const fs::path& file : {frame, fs::path(from)}) {
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, nobody) << file;
            EXPECT_EQ(st.st_gid, nogroup) << file;
        }
        ASSERT_EQ(::stat(frame.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, frameMode);
        JsonFileDevice set(from);
        ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
        EXPECT_EQ(set.textInfo(), json({{"author", n}}));
        EXPECT_EQ(ZanTest::readSetFrame(set, geometry, 0), ZanTest::setFrame(geometry, n));
    };
    for (const fs::path& file : {source, frame, fs::path(from)})
        if (::chown(file.c_str(), nobody, nogroup) != 0)
            GTEST_SKIP() << "this process cannot give a file to another user: " << std::strerror(errno);
    fs::permissions(frame, fs::perms(0600));
    EXPECT_EQ(rewrite(1), "");
    expectRewritten(1, 0600);

    fs::permissions(frame, fs::perms(0200));
    ZanTest::ChildOutcome run = ZanTest::runAsUser(nobody, nogroup, [&] { return rewrite(2); });
    if (run.text.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << run.text;
    EXPECT_EQ(run.text, "");
    expectRewritten(2, 0200);

    fs::permissions(frame, fs::perms(0644));
    ASSERT_EQ(::chown(source.c_str(), 0, 0), 0);
    fs::permissions(source, fs::perms(0733));
    run = ZanTest::runAsUser(nobody, nogroup, [&] { return rewrite(3); });
    fs::permissions(source, fs::perms(0755));
    EXPECT_EQ(run.text, "");
    expectRewritten(3, 0644);
}

// A new document reads nothing of the description it replaces: its owner writes one of mode 0200 (which
// keeps its mode), while Read and Read | Update, which read it, are refused. A description its owner may
// only read (0400) is refused to Write, as open(2) would refuse it. Run as the user nobody, owner of the
// set and its folder, in a child process.
TEST_F(SetWrites, ANewDocumentNeedsOnlyTheRightToWriteTheDescription) {
    using ZanTest::nobody, ZanTest::nogroup;
    for (const fs::path& file : {smallFolder, fs::path(smallDescription), smallFolder / "seq001_c1.tif",
                                 smallFolder / "seq002_c1.tif"})
        if (::chown(file.c_str(), nobody, nogroup) != 0)
            GTEST_SKIP() << "this process cannot give a file to another user: " << std::strerror(errno);
    for (const mode_t mode : {0200, 0400}) {
        SCOPED_TRACE(mode);
        fs::permissions(smallDescription, fs::perms(mode));
        const auto before = ZanTest::snapshot(smallFolder);
        const ZanTest::ChildOutcome run = ZanTest::runAsUser(nobody, nogroup, [&] {
            std::string seen;
            for (const IoDevice::OpenMode reading : {IoDevice::Read, IoDevice::Read | IoDevice::Update}) {
                JsonFileDevice set(smallDescription);
                errno = 0;
                seen += set.open(reading, 3, nullptr) ? "opened; " : std::string(std::strerror(errno)) + "; ";
            }
            JsonFileDevice set(smallDescription);
            errno = 0;
            if (!set.open(IoDevice::Write, 3, nullptr))
                return seen + "Write: " + std::strerror(errno);
            set.setAttributes(ZanTest::setAttributes(small));
            set.setTextInfo({{"author", "owner"}});
            for (long f = 0; f < small.frames; ++f) {
                const auto frame = set.imageData(static_cast<unsigned>(f));
                if (!frame->open(IoImageDataDevice::Write))
                    return seen + "no frame";
                const std::vector<char> pixels = ZanTest::setFrame(small, f + 7);
                frame->setPackedImage(pixels.data(), ZanTest::setLineBytes(small));
                frame->close();
            }
            set.close();
            return seen + "written";
        });
        if (run.text.rfind("skip: ", 0) == 0)
            GTEST_SKIP() << run.text;
        const std::string refused = std::string(std::strerror(EACCES)) + "; ";
        if (mode == 0400) {
            EXPECT_EQ(run.text, "opened; " + refused + "Write: " + std::strerror(EACCES));
            EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(smallFolder)),
                      std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(run.text, refused + refused + "written");
        EXPECT_EQ(fs::status(smallDescription).permissions(), fs::perms(0200));
        JsonFileDevice written(smallDescription);
        ASSERT_TRUE(written.open(IoDevice::Read, 3, nullptr));
        EXPECT_EQ(written.textInfo(), json({{"author", "owner"}}));
        for (long f = 0; f < small.frames; ++f)
            EXPECT_EQ(ZanTest::readSetFrame(written, small, f), ZanTest::setFrame(small, f + 7));
    }
}

// A frame write that the file system cuts off names the frame's file (never the file beside it that the
// write goes to) and gives the system's reason before libtiff's text: under a file-size limit, and on a full
// file system (a small tmpfs of the child's own; skipped where mounting is not allowed).
TEST_F(SetWrites, AFrameWriteCutOffNamesTheFrameAndTheReason) {
    const SetGeometry large{256, 256, 8, 1, 1};
    const std::string frame = (freshFolder / "seq001_c1.tif").string();
    for (const bool fullDisk : {false, true}) {
        SCOPED_TRACE(fullDisk ? "a full file system" : "a file-size limit");
        const ZanTest::ChildOutcome run = ZanTest::runInChild([&] {
            if (fullDisk) {
                if (const std::string refused = ZanTest::mountSmallTmpfs(freshFolder.string(), "16k");
                    !refused.empty())
                    return "skip: " + refused;
            } else {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{ZanTest::fileSizeLimit, ZanTest::fileSizeLimit};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    return std::string("no file-size limit");
            }
            JsonFileDevice set(freshDescription);
            if (!set.open(IoDevice::Write, 3, nullptr))
                return std::string("no set");
            set.setAttributes(ZanTest::setAttributes(large));
            const auto data = set.imageData(0);
            if (!data->open(IoImageDataDevice::Write))
                return std::string("no frame");
            const std::vector<char> pixels = ZanTest::setFrame(large, 0);
            try {
                data->setPackedImage(pixels.data(), ZanTest::setLineBytes(large));
            } catch (const std::system_error& e) {
                return std::string(e.what());
            }
            return std::string("written");
        });
        if (run.text.rfind("skip: ", 0) == 0) {
            std::cout << "[ SKIPPED  ] " << run.text << std::endl;
            continue;
        }
        const std::string expected = "TIFFWriteEncodedStrip failed for \"" + frame +
                                     "\": " + std::strerror(fullDisk ? ENOSPC : EFBIG) + " (libtiff: ";
        EXPECT_EQ(run.text.rfind(expected, 0), 0u) << run.text;
        EXPECT_EQ(run.text.find(".zan-"), std::string::npos) << run.text;
    }
}

// A move takes each file as it is: a moved file keeps its own mode over a file of another mode, and a move
// whose sources cannot be removed leaves both modes as they were.
TEST_P(JsonSetWriteFailures, AMovedFileKeepsItsMode) {
    const fs::path frame = source / "seq001_c1.tif", over = target / "seq001_c1.tif";
    fs::permissions(frame, fs::perms(0600));
    fs::permissions(over, fs::perms(0444));
    const auto before = ZanTest::snapshot(dir.path());
    EXPECT_EQ(
        ZanTest::runUnder(WriteFailure::ReadOnlyFolder, source, [&] { return !device.moveFile(from, to); }),
        0);
    EXPECT_EQ(fs::status(frame).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(over).permissions(), fs::perms(0444));
    EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(dir.path())), std::vector<std::string>{});

    ASSERT_TRUE(device.moveFile(from, to));
    EXPECT_EQ(fs::status(over).permissions(), fs::perms(0600));
    JsonFileDevice moved(to);
    ASSERT_TRUE(moved.open(IoDevice::Read, 3, nullptr));
    EXPECT_EQ(ZanTest::readSetFrame(moved, geometry, 0), ZanTest::setFrame(geometry, 0));
}

// A move within one file system renames: it writes no byte, so a full disk does not stop it.
TEST_F(SetWrites, AMoveWritesNoBytes) {
    const auto before = ZanTest::snapshot(source);
    EXPECT_EQ(
        ZanTest::runUnder(WriteFailure::FileSizeLimit, target, [&] { return device.moveFile(from, to); }), 0);
    EXPECT_FALSE(fs::exists(source / "seq001_c1.tif"));
    auto after = ZanTest::snapshot(target);
    for (const auto& [name, bytes] : before)
        EXPECT_EQ(after[name], bytes) << name;
}

// A failed write-back is reported by flush and close; the destructor, which tries again, stays silent.
TEST_F(SetWrites, AFailedWriteBackIsReportedByCloseAndFlushOnly) {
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
TEST_F(SetWrites, HardLinksFromOutsideKeepTheirBytes) {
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
