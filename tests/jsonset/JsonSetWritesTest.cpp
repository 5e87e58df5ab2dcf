// Writes of a set stay inside its folder: frame files opened for writing, the description, and the
// targets of copy and move never lead out of it by name or through a symbolic link. Reads may follow the
// names a description gives.

#include <jsonset/JsonFileDevice.h>
#include <jsonset/detail/JsonSetPaths.h>

#include <support/ChildProcess.h>
#include <support/Expect.h>
#include <support/FileText.h>
#include <support/JsonSets.h>
#include <support/TempDir.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using Zan::IoDevice;
using Zan::IoImageDataDevice;
using Zan::JsonFileDevice;
using ZanTest::FrameFile;
using json = nlohmann::json;

const std::string precious = "precious, not part of any set";

// set/ holds the set; outside/ a file no write may touch, and a TIFF that reads may reach.
class JsonSetWrites : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(set);
        fs::create_directories(outside);
        std::ofstream(victim) << precious;
        ZanTest::writeFrameFile((outside / "shared.tif").string(), frame);
        fs::create_symlink(victim, set / "link.tif");
        fs::create_directory_symlink(outside, set / "out");
        fs::create_directory(set / "sub");
    }

    // A set of one frame of the files names.
    void describe(const json& names) const {
        std::ofstream(description) << json({{"attributes", ZanTest::frameFileAttributes(frame)},
                                            {"frames", {{{"files", names}}}}})
                                          .dump();
    }

    void expectUntouched() const { EXPECT_EQ(ZanTest::readFileText(victim), precious); }

    ZanTest::TempDir dir;
    fs::path set = dir.path() / "set", outside = dir.path() / "outside", victim = outside / "victim.txt";
    std::string description = (set / "set.json").string();
    FrameFile frame{4, 3, 8, 1};
};

// Names that are absolute, climb with "..", or pass through a link to a file or to a folder: a frame
// device of a set open for update refuses to open them for writing, and the file they name keeps its
// bytes; a frame stored one file per component is refused before any of its files is cut.
TEST_F(JsonSetWrites, FrameFilesOutsideTheFolderAreNotWritten) {
    const std::string good = "good.tif";
    const struct {
        std::string name, refusal;
    } cases[] = {
        {"../outside/victim.txt", "climbs out of the set's folder"},
        {"sub/../../outside/victim.txt", "climbs out of the set's folder"},
        {victim.string(), "is absolute"},
        {"link.tif", "is a symbolic link"},
        {"out/victim.txt", "leads out of the set's folder through a symbolic link"},
        {"sub", "is a folder"},
        {"set.json", "is the set's description"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZanTest::writeFrameFile((set / good).string(), frame);
        const std::string goodBytes = ZanTest::readFileText(set / good);
        const std::string expected = "JsonFileDevice::ImageData::open: frame file \"" + c.name + "\" " +
                                     c.refusal + "; it is not written";
        for (const json& names : {json{c.name}, json{good, c.name}}) {
            FrameFile stored = frame;
            stored.components = static_cast<long>(names.size());
            std::ofstream(description) << json({{"attributes", ZanTest::frameFileAttributes(stored)},
                                                {"frames", {{{"files", names}}}}})
                                              .dump();
            JsonFileDevice device(description);
            ASSERT_TRUE(device.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
            const auto data = device.imageData(0);
            ZAN_EXPECT_THROW_MSG(data->open(IoImageDataDevice::Write), std::runtime_error, expected);
            EXPECT_EQ(data->openMode(), 0u);
            device.close();
            expectUntouched();
            EXPECT_EQ(ZanTest::readFileText(set / good), goodBytes);
        }
    }
    // Two components in one file would leave neither.
    FrameFile two = frame;
    two.components = 2;
    std::ofstream(description) << json({{"attributes", ZanTest::frameFileAttributes(two)},
                                        {"frames", {{{"files", {"good.tif", "./good.tif"}}}}}})
                                      .dump();
    JsonFileDevice device(description);
    ASSERT_TRUE(device.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
    ZAN_EXPECT_THROW_MSG(device.imageData(0)->open(IoImageDataDevice::Write), std::runtime_error,
                         "JsonFileDevice::ImageDataN::open: \"" + (set / "./good.tif").string() +
                             "\" holds two components of the frame; it is not written");
}

// Reads follow the names: a frame outside the folder, named by "..", by an absolute name or through a
// link to a folder, reads back.
TEST_F(JsonSetWrites, FramesNamedOutsideTheFolderAreRead) {
    const std::vector<char> expected = ZanTest::frameFilePixels(frame);
    for (const std::string& name : {std::string("../outside/shared.tif"), (outside / "shared.tif").string(),
                                    std::string("out/shared.tif")}) {
        SCOPED_TRACE(name);
        describe({name});
        JsonFileDevice device(description);
        ASSERT_TRUE(device.open(IoDevice::Read, 3, nullptr));
        const auto data = device.imageData(0);
        ASSERT_TRUE(data->open(IoImageDataDevice::Read));
        std::vector<char> pixels(expected.size());
        data->packedImage(pixels.data(), ZanTest::frameFileLineBytes(frame));
        EXPECT_EQ(pixels, expected);
    }
}

// A description that is a link is read, never written through: it does not open for writing, and a link
// planted in its place while it is open is not written through when the changes are.
TEST_F(JsonSetWrites, TheDescriptionIsNotWrittenThroughALink) {
    describe({"good.tif"});
    const fs::path linked = set / "linked.json";
    fs::create_symlink(description, linked);
    for (IoDevice::OpenMode mode : {IoDevice::Write, IoDevice::Read | IoDevice::Update, IoDevice::Update,
                                    IoDevice::Write | IoDevice::Update}) {
        // The reason is in errno, as open(2) with O_NOFOLLOW leaves it; the caller's error code is the
        // native format's and stays as it was.
        for (const auto& [name, reason] : {std::pair{linked, ELOOP}, std::pair{set / "sub", EISDIR}}) {
            JsonFileDevice device(name.string());
            int code = 77;
            errno = 0;
            EXPECT_FALSE(device.open(mode, 3, &code)) << mode;
            EXPECT_EQ(errno, reason) << mode << " " << name;
            EXPECT_EQ(code, 77);
        }
    }
    JsonFileDevice reader(linked.string());
    ASSERT_TRUE(reader.open(IoDevice::Read, 3, nullptr));
    EXPECT_EQ(reader.frameRef(0), json({"good.tif"}));

    const std::string before = ZanTest::readFileText(description);
    JsonFileDevice device(description);
    ASSERT_TRUE(device.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
    device.setTextInfo({{"author", "me"}});
    fs::rename(description, (set / "moved.json").string());
    fs::create_symlink(victim, description);
    ZAN_EXPECT_THROW_MSG(device.close(), std::runtime_error,
                         "JsonFileDevice::flush: \"" + description +
                             "\" is a symbolic link; the description is not written through it");
    expectUntouched();
    EXPECT_EQ(ZanTest::readFileText(set / "moved.json"), before);
}

// Only a regular file is a description: a FIFO would block its reader for good and a device holds no
// document, so neither opens in any mode, with open(2)'s reason in errno. A child process with a time limit
// runs it, so that a regression hangs only the child.
TEST_F(JsonSetWrites, ADescriptionThatIsNoRegularFileDoesNotOpen) {
    const fs::path fifo = set / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(set / "folder.json");
    const ZanTest::ChildOutcome run = ZanTest::runInChild([&] {
        std::string seen;
        for (const auto& [name, reason] :
             {std::pair{fifo.string(), ENXIO}, std::pair{std::string("/dev/null"), ENXIO},
              std::pair{(set / "folder.json").string(), EISDIR}})
            for (IoDevice::OpenMode mode :
                 {IoDevice::Read, IoDevice::Write, IoDevice::Read | IoDevice::Update, IoDevice::Update,
                  IoDevice::Write | IoDevice::Update}) {
                JsonFileDevice device(name);
                errno = 0;
                const bool opened = device.open(mode, 3, nullptr);
                if (opened || errno != reason)
                    seen += name + " mode " + std::to_string(mode) +
                            (opened ? ": opened; " : ": errno " + std::to_string(errno) + "; ");
            }
        return seen;
    });
    EXPECT_EQ(run.signal, 0) << "the child hung or crashed";
    EXPECT_EQ(run.text, "");
}

// The one rule for names, as copy, move, delete and the frame devices see it.
TEST_F(JsonSetWrites, WhereANameLeads) {
    using Zan::detail::FrameUse;
    using Zan::detail::locateFrame;
    const struct {
        std::string name;
        std::string change, write; // refusals
    } cases[] = {
        {"a.tif", "", ""},
        {"sub/./a.tif", "", ""},
        {"link.tif", "", "is a symbolic link"},
        {"", "is empty", "is empty"},
        {"/a.tif", "is absolute", "is absolute"},
        {"sub/../a.tif", "climbs out of the set's folder", "climbs out of the set's folder"},
        {"sub/", "names no file", "names no file"},
        {".", "names no file", "names no file"},
        {"sub", "is a folder", "is a folder"},
        {"set.json", "", "is the set's description"},
        {"out/new.tif", "leads out of the set's folder through a symbolic link",
         "leads out of the set's folder through a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(locateFrame(description, c.name, FrameUse::Read).refusal, "");
        EXPECT_EQ(locateFrame(description, c.name, FrameUse::Change).refusal, c.change);
        EXPECT_EQ(locateFrame(description, c.name, FrameUse::Write).refusal, c.write);
    }
    // A zero byte leads nowhere, for any use.
    for (const FrameUse use : {FrameUse::Read, FrameUse::Change, FrameUse::Write})
        EXPECT_EQ(locateFrame(description, std::string("a.tif\0b", 7), use).refusal,
                  "holds a zero byte, which no file name holds");
    EXPECT_EQ(locateFrame(description, "sub/a.tif", FrameUse::Write).path, set / "sub/a.tif");
    EXPECT_EQ(locateFrame(description, "/x/a.tif", FrameUse::Read).path, fs::path("/x/a.tif"));
    EXPECT_EQ(locateFrame("set.json", "a.tif", FrameUse::Read).path, fs::path("a.tif"));
}

// Two frame names that differ after a zero byte would lead to one file ("f.tif"), so that writing one frame
// replaced the other: every name with a zero byte is refused, for reading and writing a frame and for copy,
// move and delete, and the refusal quotes the whole name.
TEST_F(JsonSetWrites, NamesWithAZeroByteAreRefused) {
    const std::string a("f.tif\0A", 7), b("f.tif\0B", 7);
    const json doc = {{"attributes", ZanTest::frameFileAttributes(frame)},
                      {"frames", {{{"files", {a}}}, {{"files", {b}}}}}};
    std::ofstream(description) << doc.dump();
    for (const IoDevice::OpenMode mode : {IoDevice::Read, IoDevice::Read | IoDevice::Update}) {
        JsonFileDevice device(description);
        ASSERT_TRUE(device.open(mode, 3, nullptr));
        for (const std::string& name : {a, b})
            ZAN_EXPECT_THROW_MSG(device.imageData(name == a ? 0 : 1), std::runtime_error,
                                 "JsonFileDevice: frame file \"f.tif\\x00" + name.substr(6) +
                                     "\" holds a zero byte, which no file name holds");
        device.close();
    }
    EXPECT_FALSE(fs::exists(set / "f.tif"));
    JsonFileDevice files;
    const std::string copy = (dir.path() / "copy.json").string();
    EXPECT_FALSE(files.copyFile(description, copy, true));
    EXPECT_FALSE(files.moveFile(description, copy));
    EXPECT_FALSE(files.deleteFile(description));
    EXPECT_TRUE(fs::exists(description));
    EXPECT_FALSE(fs::exists(copy));

    // A set being written that is given such names refuses to write them, and writes no file.
    const std::string created = (set / "new.json").string();
    {
        JsonFileDevice writer(created);
        ASSERT_TRUE(writer.open(IoDevice::Write, 3, nullptr));
        writer.setAttributes(ZanTest::frameFileAttributes(frame));
        writer.setFrameRef(0, {a});
        EXPECT_THROW(writer.imageData(0), std::runtime_error);
    }
    EXPECT_FALSE(fs::exists(set / "f.tif"));
}

} // namespace
