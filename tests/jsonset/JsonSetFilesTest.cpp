// Copy, move and delete of whole sets, and the refusal of frame names that lead outside a set.

#include <jsonset/JsonFileDevice.h>

#include <support/FileText.h>
#include <support/JsonSets.h>
#include <support/TempDir.h>
#include <support/WriteFailures.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Zan::IoDevice;
using Zan::IoImageDataDevice;
using Zan::JsonFileDevice;
using ZanTest::FileLayout;
using ZanTest::SetGeometry;
using json = nlohmann::json;

const SetGeometry geometry{5, 3, 8, 2, 2};
const std::vector<std::string> frameFiles{"seq001_c1.tif", "seq001_c2.tif", "seq002_c1.tif", "seq002_c2.tif"};

// Every frame of the set at path reads back as written.
void expectReadable(const std::string& path) {
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr)) << path;
    ASSERT_EQ(set.sequenceCount(), static_cast<unsigned>(geometry.frames));
    for (long f = 0; f < geometry.frames; ++f) {
        const auto frame = set.imageData(static_cast<unsigned>(f));
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        std::vector<char> pixels(static_cast<std::size_t>(ZanTest::setLineBytes(geometry) * geometry.height));
        frame->packedImage(pixels.data(), ZanTest::setLineBytes(geometry));
        EXPECT_EQ(pixels, ZanTest::setFrame(geometry, f));
    }
}

class JsonSetFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(source);
        fs::create_directory(target);
        JsonFileDevice set(from);
        ZanTest::writeSet(set, geometry, FileLayout::PerComponent);
    }

    // The files of a set in dir, description first.
    std::vector<fs::path> setFiles(const fs::path& dir, const std::string& description = "set.json") const {
        std::vector<fs::path> files{dir / description};
        for (const std::string& name : frameFiles)
            files.push_back(dir / name);
        return files;
    }

    JsonFileDevice device; // unnamed and never opened, as the facade uses it
    ZanTest::TempDir dir;
    fs::path source = dir.path() / "source", target = dir.path() / "target";
    std::string from = (source / "set.json").string(), to = (target / "set.json").string();
};

TEST_F(JsonSetFilesTest, CopyTakesEveryFrameFile) {
    ASSERT_TRUE(device.copyFile(from, to, false));
    for (const fs::path& file : setFiles(source))
        EXPECT_EQ(ZanTest::readFileText(file), ZanTest::readFileText(target / file.filename())) << file;
    expectReadable(from);
    expectReadable(to);
}

TEST_F(JsonSetFilesTest, CopyWithoutOverwriteStopsAtTheFirstExistingFile) {
    std::ofstream(target / "seq001_c1.tif") << "mine";
    errno = 0;
    EXPECT_FALSE(device.copyFile(from, to, false));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ZanTest::readFileText(target / "seq001_c1.tif"), "mine");
    EXPECT_FALSE(fs::exists(target / "seq001_c2.tif"));
    EXPECT_FALSE(fs::exists(to));
    // Nor with overwrite: the file is no frame of a set the copy replaces.
    errno = 0;
    EXPECT_FALSE(device.copyFile(from, to, true));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ZanTest::readFileText(target / "seq001_c1.tif"), "mine");
    EXPECT_FALSE(fs::exists(to));

    fs::remove(target / "seq001_c1.tif");
    ASSERT_TRUE(device.copyFile(from, to, true));
    expectReadable(to);
    // Onto itself: refused before anything is touched.
    EXPECT_FALSE(device.copyFile(from, from, true));
    expectReadable(from);
}

TEST_F(JsonSetFilesTest, MoveTakesEveryFrameFile) {
    ASSERT_TRUE(device.moveFile(from, to));
    for (const fs::path& file : setFiles(source))
        EXPECT_FALSE(fs::exists(file)) << file;
    expectReadable(to);
    // Within one directory the frames stay where they are.
    const std::string renamed = (target / "renamed.json").string();
    ASSERT_TRUE(device.moveFile(to, renamed));
    EXPECT_FALSE(fs::exists(to));
    expectReadable(renamed);
    EXPECT_TRUE(device.moveFile(renamed, renamed));
    expectReadable(renamed);
}

// A set moved onto another file system (a tmpfs at /dev/shm), where no second name can be made, arrives as
// copies that keep each file's owner, group and mode, and its source goes; moved back, the same. A copy from
// there arrives whole too. Skipped where /dev/shm is not another writable file system.
TEST_F(JsonSetFilesTest, ASetMovesAndCopiesAcrossFileSystems) {
    struct Shm {
        fs::path path = fs::path("/dev/shm") / ("zanfile-test-" + std::to_string(::getpid()));
        ~Shm() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } shm;
    std::error_code error;
    struct stat here {};
    struct stat there {};
    if (!fs::create_directory(shm.path, error) || ::stat(shm.path.c_str(), &there) != 0 ||
        ::stat(dir.path().c_str(), &here) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "/dev/shm is not another writable file system";
    const fs::path frame = "seq001_c2.tif";
    if (::chown((source / frame).c_str(), ZanTest::otherUser, ZanTest::otherGroup) != 0)
        GTEST_SKIP() << "this process cannot give a file to another user: " << std::strerror(errno);
    fs::permissions(source / frame, fs::perms(0640));
    const auto files = ZanTest::snapshot(source);
    const auto expectKept = [&](const fs::path& folder) {
        struct stat st {};
        ASSERT_EQ(::stat((folder / frame).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ZanTest::otherUser);
        EXPECT_EQ(st.st_gid, ZanTest::otherGroup);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(ZanTest::snapshot(folder), files);
    };
    const std::string away = (shm.path / "set.json").string();
    ASSERT_TRUE(device.moveFile(from, away));
    EXPECT_TRUE(ZanTest::snapshot(source).empty());
    expectKept(shm.path);
    ASSERT_TRUE(device.copyFile(away, to, false));
    expectReadable(to);
    ASSERT_TRUE(device.moveFile(away, from));
    EXPECT_TRUE(ZanTest::snapshot(shm.path).empty());
    expectKept(source);
    expectReadable(from);
}

TEST_F(JsonSetFilesTest, AMoveThatFailsLeavesTheSourceWhole) {
    // The third frame file cannot be written at the target.
    fs::create_directory(target / "seq002_c1.tif");
    EXPECT_FALSE(device.moveFile(from, to));
    for (const fs::path& file : setFiles(source))
        EXPECT_TRUE(fs::exists(file)) << file;
    expectReadable(from);
    // The copies made before the failure are taken away again.
    EXPECT_FALSE(fs::exists(target / "seq001_c1.tif"));
    EXPECT_FALSE(fs::exists(to));
}

TEST_F(JsonSetFilesTest, DeleteRemovesEveryFrameFile) {
    ASSERT_TRUE(device.deleteFile(from));
    for (const fs::path& file : setFiles(source))
        EXPECT_FALSE(fs::exists(file)) << file;
    // A set that is not there is deleted already; so is a description whose frames are gone.
    EXPECT_TRUE(device.deleteFile(from));
}

TEST_F(JsonSetFilesTest, DeletingADescriptionThatCannotBeOpenedRemovesOnlyIt) {
    // A link to no file: the description does not open, so it names no frames.
    const fs::path dangling = source / "dangling.json";
    fs::create_symlink(source / "gone.json", dangling);
    ASSERT_TRUE(device.deleteFile(dangling.string()));
    EXPECT_FALSE(fs::is_symlink(dangling));
    for (const fs::path& file : setFiles(source))
        EXPECT_TRUE(fs::exists(file)) << file;
}

TEST_F(JsonSetFilesTest, ADescriptionThatIsNotJsonIsNeitherCopiedMovedNorDeleted) {
    const fs::path other = source / "other.tif";
    std::ofstream(other) << "frame";
    std::ofstream(from) << R"({"frames": [{"files": ["other.tif"]}], )";
    EXPECT_FALSE(device.copyFile(from, to, true));
    EXPECT_FALSE(device.moveFile(from, to));
    EXPECT_FALSE(device.deleteFile(from));
    EXPECT_TRUE(fs::exists(from));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::is_empty(target));
}

// A damaged or hostile description names files outside its set: nothing is touched, not even the set's
// own files, and every operation reports false.
TEST_F(JsonSetFilesTest, NamesOutsideTheSetAreRefusedBeforeAnythingIsTouched) {
    const fs::path outside = dir.path() / "outside";
    fs::create_directory(outside);
    const fs::path victim = outside / "victim.tif";
    std::ofstream(victim) << "precious";
    fs::create_directory_symlink(outside, source / "link");
    fs::create_directory(source / "sub");

    for (const std::string& name :
         {std::string("../outside/victim.tif"), victim.string(), std::string("sub/../../outside/victim.tif"),
          std::string("link/victim.tif"), std::string("."), std::string("sub"), std::string("sub/..")}) {
        json doc;
        {
            std::ifstream in(from);
            doc = json::parse(in);
        }
        // The hostile name comes last: the set's own files come before it.
        doc["frames"].push_back({{"files", {name}}});
        const std::string hostile = (source / "hostile.json").string();
        std::ofstream(hostile) << doc.dump();

        EXPECT_FALSE(device.deleteFile(hostile)) << name;
        EXPECT_FALSE(device.copyFile(hostile, to, true)) << name;
        EXPECT_FALSE(device.moveFile(hostile, to)) << name;
        EXPECT_EQ(ZanTest::readFileText(victim), "precious") << name;
        for (const fs::path& file : setFiles(source, "hostile.json"))
            EXPECT_TRUE(fs::exists(file)) << name << ": " << file;
        EXPECT_TRUE(fs::is_directory(source / "sub"));
        EXPECT_TRUE(fs::is_empty(target)) << name;
    }
}

// A link planted in the target folder at the name of a frame file or of the description: copy with
// overwrite and move refuse before anything is written, and the file the link leads to keeps its bytes.
TEST_F(JsonSetFilesTest, WritesOntoAPlantedLinkAreRefused) {
    const fs::path outside = dir.path() / "outside", victim = outside / "victim.tif";
    fs::create_directory(outside);
    std::ofstream(victim) << "precious";
    for (const std::string planted : {"seq002_c1.tif", "set.json"}) {
        SCOPED_TRACE(planted);
        fs::remove_all(target);
        fs::create_directory(target);
        fs::create_symlink(victim, target / planted);
        EXPECT_FALSE(device.copyFile(from, to, true));
        EXPECT_FALSE(device.moveFile(from, to));
        EXPECT_EQ(ZanTest::readFileText(victim), "precious");
        EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
        expectReadable(from);
    }
}

TEST_F(JsonSetFilesTest, NamesBelowTheSetAndRepeatedNamesAreFine) {
    fs::create_directory(source / "tiles");
    fs::create_directory(target / "tiles");
    std::ofstream(source / "tiles" / "extra.tif") << "extra";
    json doc;
    {
        std::ifstream in(from);
        doc = json::parse(in);
    }
    doc["frames"].push_back({{"files", {"tiles/./extra.tif"}}});
    doc["frames"].push_back({{"files", {"tiles/extra.tif"}}});
    doc["frames"].push_back({{"files", {"set.json"}}});
    std::ofstream(from) << doc.dump();

    ASSERT_TRUE(device.copyFile(from, to, false));
    EXPECT_EQ(ZanTest::readFileText(target / "tiles" / "extra.tif"), "extra");
    ASSERT_TRUE(device.deleteFile(from));
    EXPECT_FALSE(fs::exists(source / "tiles" / "extra.tif"));
    EXPECT_TRUE(fs::is_directory(source / "tiles"));
}

// Names whose targets meet the set's own files: into its own subfolder (a frame's target is another frame's
// source), onto the description, into its parent (a frame's target is the source description), and two
// frames that one target would take. Copy and move are refused before any file is touched.
TEST_F(JsonSetFilesTest, TargetsThatMeetTheSetsOwnFilesAreRefused) {
    const fs::path a = dir.path() / "a";
    const struct {
        const char* what;
        std::vector<std::string> frames;
        std::string from, to;
    } cases[] = {
        {"into its own subfolder", {"x.tif", "sub/x.tif"}, "set.json", "sub/set.json"},
        {"onto another frame", {"y.tif", "loop/y.tif"}, "set.json", "t/set.json"},
        {"onto the description", {"x.tif", "sub/set.json"}, "set.json", "sub/set.json"},
        {"into its parent", {"x.tif", "sub/set.json"}, "sub/set.json", "set.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(a);
        fs::create_directories(a / "sub" / "sub");
        fs::create_directories(a / "t");
        // Inside the target folder, a link to that folder itself: two names of one target.
        fs::create_directory_symlink(".", a / "t" / "loop");
        fs::create_directory_symlink("t", a / "loop");
        json frames = json::array();
        const fs::path description = a / c.from;
        for (const std::string& name : c.frames) {
            const fs::path file = description.parent_path() / name;
            if (!fs::exists(file))
                ZanTest::writeFileText(file, "frame " + name);
            frames.push_back({{"files", {name}}});
        }
        ZanTest::writeFileText(
            description, json({{"attributes", ZanTest::setAttributes(geometry)}, {"frames", frames}}).dump());
        const auto before = ZanTest::snapshot(a);
        EXPECT_FALSE(device.copyFile(description.string(), (a / c.to).string(), true));
        EXPECT_FALSE(device.moveFile(description.string(), (a / c.to).string()));
        EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(a)), std::vector<std::string>{});
    }
}

// Copies (without and with overwrite) and moves of a set into a folder that is empty, that holds another set
// (whose frames are named alike), or that holds an earlier version of the same set, and of a set whose frames
// lie in subfolders: what each returns, and every file and folder of both folders afterwards. A frame target
// that exists is replaced only when it is a frame of the description replaced; subfolders the names need
// are made, and removed again when the operation fails (a frame gone from its set fails the copy); a
// subfolder that was there already stays, whatever happens.
TEST(SetTransfers, ReplaceOnlyWhatIsTheirs) {
    using Files = std::map<std::string, std::string>;
    enum Operation { Copy, CopyOver, Move };
    enum Source { Second, Deep, DeepMissingFrame };
    enum Target { Empty, OtherSet, SameSet, FolderThere };
    // The set that goes: two frames named as every set names them, or two frames in sub/dir.
    const SetGeometry second{6, 4, 8, 1, 2}, earlier{6, 4, 16, 1, 2}, first{3, 2, 8, 1, 3};
    const struct {
        Source source;
        Target target;
        bool copy, copyOver, move; // what each returns
    } rows[] = {
        {Second, Empty, true, true, true},     {Second, OtherSet, false, false, false},
        {Second, SameSet, false, true, true},  {Deep, Empty, true, true, true},
        {Deep, OtherSet, true, true, true},    {DeepMissingFrame, Empty, false, false, false},
        {Deep, FolderThere, true, true, true}, {DeepMissingFrame, FolderThere, false, false, false},
    };
    const char* sources[] = {"second", "deep", "deep, a frame missing"};
    const char* targets[] = {"empty", "another set", "the same set", "a folder holding sub, empty"};
    for (const auto& row : rows)
        for (const Operation operation : {Copy, CopyOver, Move}) {
            const bool expected = operation == Copy       ? row.copy
                                  : operation == CopyOver ? row.copyOver
                                                          : row.move;
            SCOPED_TRACE(std::string(sources[row.source]) + " into " + targets[row.target] + ", " +
                         (operation == Copy       ? "copy"
                          : operation == CopyOver ? "copy with overwrite"
                                                  : "move"));
            ZanTest::TempDir dir;
            const fs::path a = dir.path() / "a", b = dir.path() / "b";
            fs::create_directory(a);
            fs::create_directory(b);
            const std::string from = (b / "second.json").string(), to = (a / "second.json").string();
            {
                JsonFileDevice set(from);
                if (row.source == Second) {
                    ZanTest::writeSet(set, second, FileLayout::PerComponent);
                } else {
                    fs::create_directories(b / "sub" / "dir");
                    ASSERT_TRUE(set.open(IoDevice::Write, 3, nullptr));
                    set.setAttributes(ZanTest::setAttributes(second));
                    for (long f = 0; f < second.frames; ++f) {
                        set.setFrameRef(static_cast<unsigned>(f), {"sub/dir/x" + std::to_string(f) + ".tif"});
                        ZanTest::writeSetFrame(set, second, f);
                    }
                    set.close();
                    if (row.source == DeepMissingFrame)
                        fs::remove(b / "sub" / "dir" / "x1.tif");
                }
            }
            if (row.target == OtherSet) {
                JsonFileDevice set((a / "first.json").string());
                ZanTest::writeSet(set, first, FileLayout::PerComponent);
            } else if (row.target == SameSet) {
                JsonFileDevice set(to);
                ZanTest::writeSet(set, earlier, FileLayout::PerComponent);
            } else if (row.target == FolderThere) {
                fs::create_directory(a / "sub");
            }
            const Files inA = ZanTest::snapshot(a), inB = ZanTest::snapshot(b);

            JsonFileDevice device;
            errno = 0;
            const bool done = operation == Move ? device.moveFile(from, to)
                                                : device.copyFile(from, to, operation == CopyOver);
            EXPECT_EQ(done, expected);
            if (!done && row.source != DeepMissingFrame) {
                EXPECT_EQ(errno, EEXIST);
            }

            // Success: the set's files arrive over those they replace, and a move leaves only its folders
            // behind. Failure: nothing changed, and no folder was made.
            Files afterA = inA, afterB = inB;
            if (expected) {
                for (const auto& [name, bytes] : inB)
                    afterA[name] = bytes;
                if (operation == Move)
                    std::erase_if(afterB, [](const auto& file) { return !file.first.ends_with("/"); });
            }
            EXPECT_EQ(ZanTest::snapshot(a), afterA);
            EXPECT_EQ(ZanTest::snapshot(b), afterB);
            if (expected) {
                JsonFileDevice moved(to);
                ASSERT_TRUE(moved.open(IoDevice::Read, 3, nullptr));
                for (long f = 0; f < second.frames; ++f)
                    EXPECT_EQ(ZanTest::readSetFrame(moved, second, f), ZanTest::setFrame(second, f));
            }
        }
}

// A move moves what a name means: a frame or a description that is a symbolic link arrives as the file it
// names, with that file's mode, the link goes and the file it named stays. A link that names nothing is
// refused before anything is touched. With hard links and without them.
TEST_F(JsonSetFilesTest, LinkedFilesMoveAsTheFilesTheyName) {
    const fs::path store = dir.path() / "store";
    fs::create_directory(store);
    int n = 0;
    for (const int refusal : ZanTest::hardLinkModes)
        for (const std::string linked : {"seq001_c2.tif", "set.json"}) {
            SCOPED_TRACE(ZanTest::hardLinkModeName(refusal) + ": " + linked);
            const ZanTest::RefusedHardLinks links(refusal);
            fs::remove_all(source);
            fs::remove_all(target);
            fs::create_directory(source);
            fs::create_directories(target / "c");
            {
                JsonFileDevice set(from);
                ZanTest::writeSet(set, geometry, FileLayout::PerComponent);
            }
            const fs::path stored = store / (std::to_string(n++) + "-" + linked);
            fs::rename(source / linked, stored);
            fs::permissions(stored, fs::perms(0640));
            fs::create_symlink(fs::relative(stored, source), source / linked);
            const std::string bytes = ZanTest::readFileText(stored), moved = (target / "c" / "set.json").string();

            fs::create_symlink("../store/absent.tif", source / "seq002_c2.tif.link");
            fs::rename(source / "seq002_c2.tif", source / "seq002_c2.tif.kept");
            fs::rename(source / "seq002_c2.tif.link", source / "seq002_c2.tif");
            const auto before = ZanTest::snapshot(dir.path());
            EXPECT_FALSE(device.moveFile(from, moved));
            EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(dir.path())), std::vector<std::string>{});
            fs::remove(source / "seq002_c2.tif");
            fs::rename(source / "seq002_c2.tif.kept", source / "seq002_c2.tif");

            ASSERT_TRUE(device.moveFile(from, moved));
            const fs::path arrived = target / "c" / linked;
            EXPECT_FALSE(fs::is_symlink(arrived));
            EXPECT_EQ(ZanTest::readFileText(arrived), bytes);
            EXPECT_EQ(fs::status(arrived).permissions(), fs::perms(0640));
            EXPECT_FALSE(fs::exists(fs::symlink_status(source / linked)));
            EXPECT_EQ(ZanTest::readFileText(stored), bytes);
            EXPECT_TRUE(fs::is_empty(source));
            expectReadable(moved);
        }
}

} // namespace
