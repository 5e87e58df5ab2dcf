// Frames of a set: written through the device, one TIFF per frame or per component, and read back.

#include <jsonset/detail/JsonFileDeviceImpl.h>

#include <support/Expect.h>
#include <support/FileText.h>
#include <support/JsonSets.h>
#include <support/TempDir.h>

#include <tiff/TifFileDevice.h>

#include <gtest/gtest.h>

#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Zan::IoDevice;
using Zan::IoImageDataDevice;
using Zan::JsonFileDevice;
using ZanTest::FileLayout;
using ZanTest::SetGeometry;
using json = nlohmann::json;

struct LayoutCase {
    const char* name;
    SetGeometry geometry;
    FileLayout layout;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonSetRoundTrip : public ::testing::TestWithParam<LayoutCase> {};

// Every frame is written and read back byte for byte, with the description that names its files.
TEST_P(JsonSetRoundTrip, FramesAndDescriptionComeBack) {
    const SetGeometry& g = GetParam().geometry;
    const FileLayout layout = GetParam().layout;
    ZanTest::TempDir dir;
    const std::string path = dir.file("set.json");
    {
        JsonFileDevice set(path);
        ZanTest::writeSet(set, g, layout);
    }

    const json doc = json::parse(ZanTest::readFileText(path));
    EXPECT_EQ(doc["attributes"], ZanTest::setAttributes(g));
    ASSERT_EQ(doc["frames"].size(), static_cast<std::size_t>(g.frames));
    // Nothing but what the writer gave and the frames' names is stored.
    EXPECT_EQ(doc.size(), 2u);

    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    ASSERT_EQ(set.sequenceCount(), static_cast<unsigned>(g.frames));
    const bool perComponent = layout == FileLayout::PerComponent && g.components > 1;
    for (long f = 0; f < g.frames; ++f) {
        const json files = set.frameRef(static_cast<unsigned>(f));
        ASSERT_EQ(files.size(), perComponent ? static_cast<std::size_t>(g.components) : 1u);
        for (std::size_t c = 0; c < files.size(); ++c) {
            const std::string expected =
                layout == FileLayout::PerFrame
                    ? ZanTest::perFrameName(f)
                    : JsonFileDevice::Impl::frameFileName(static_cast<unsigned>(f), static_cast<long>(c),
                                                          g.frames, g.components);
            EXPECT_EQ(files[c], expected);
            EXPECT_TRUE(std::filesystem::exists(dir.file(expected)));
        }

        const auto frame = set.imageData(static_cast<unsigned>(f));
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        EXPECT_EQ(frame->width(), g.width);
        EXPECT_EQ(frame->height(), g.height);
        EXPECT_EQ(frame->bitsPerComponentStored(), g.bits);
        EXPECT_EQ(frame->channels(), g.components);
        EXPECT_EQ(frame->planes(), perComponent ? g.components : 1);
        std::vector<char> pixels(static_cast<std::size_t>(ZanTest::setLineBytes(g) * g.height), 0);
        frame->packedImage(pixels.data(), ZanTest::setLineBytes(g));
        EXPECT_EQ(pixels, ZanTest::setFrame(g, f)) << "frame " << f;
        frame->close();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, JsonSetRoundTrip,
    ::testing::Values(LayoutCase{"gray8_perComponent", {13, 7, 8, 1, 3}, FileLayout::PerComponent},
                      LayoutCase{"gray16_perFrame", {9, 5, 16, 1, 2}, FileLayout::PerFrame},
                      LayoutCase{"rgb8_perFrame", {11, 6, 8, 3, 2}, FileLayout::PerFrame},
                      LayoutCase{"rgb16_perComponent", {10, 4, 16, 3, 2}, FileLayout::PerComponent},
                      LayoutCase{"four16_perFrame", {6, 3, 16, 4, 1}, FileLayout::PerFrame},
                      LayoutCase{"ten8_perComponent", {5, 3, 8, 10, 1}, FileLayout::PerComponent}),
    [](const auto& info) { return std::string(info.param.name); });

// A colour frame in one file is stored red, green, blue, as TIFF readers expect, while the frame device
// takes and hands out blue, green, red.
TEST(JsonSetFrames, ColourFramesAreStoredRedGreenBlue) {
    ZanTest::TempDir dir;
    const SetGeometry g{4, 2, 8, 3, 1};
    {
        JsonFileDevice set(dir.file("set.json"));
        ZanTest::writeSet(set, g, FileLayout::PerFrame);
    }
    TIFF* tif = TIFFOpen(dir.file(ZanTest::perFrameName(0)).c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::uint16_t photometric = 0;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
    std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1);
    TIFFClose(tif);
    const std::vector<char> written = ZanTest::setFrame(g, 0);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(row[static_cast<std::size_t>(c)],
                  static_cast<unsigned char>(written[static_cast<std::size_t>(2 - c)]));
}

// A frame without files is named by the set; the names enter the description when a write opens the
// frame, and are written back with it. Asking for the frame's device adds nothing.
TEST(JsonSetFrames, GeneratedNamesAreWrittenBackWithTheDescription) {
    ZanTest::TempDir dir;
    const std::string path = dir.file("set.json");
    {
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Write, 3, nullptr));
        set.setAttributes(ZanTest::setAttributes({4, 4, 8, 3, 5}));
        const auto frame = set.imageData(0);
        EXPECT_EQ(frame->openMode(), 0u);
        EXPECT_EQ(dynamic_cast<JsonFileDevice::ImageDataN*>(frame.get()) != nullptr, true);
        set.flush();
        EXPECT_FALSE(json::parse(ZanTest::readFileText(path)).contains("frames"));
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        const std::vector<char> pixels = ZanTest::setFrame({4, 4, 8, 3, 5}, 0);
        frame->setPackedImage(pixels.data(), 12);
        frame->close();
        set.flush();
        EXPECT_EQ(json::parse(ZanTest::readFileText(path))["frames"][0]["files"],
                  json({"seq001_c1.tif", "seq001_c2.tif", "seq001_c3.tif"}));
    }
    {
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Write | IoDevice::Update, 3, nullptr));
        set.setAttributes(ZanTest::setAttributes({4, 4, 8, 1, 12000}));
        const auto frame = set.imageData(9);
        EXPECT_EQ(dynamic_cast<JsonFileDevice::ImageData*>(frame.get()) != nullptr, true);
        EXPECT_EQ(set.frameRef(9), json());
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        EXPECT_EQ(set.frameRef(9), json({"seq0010_c1.tif"}));
        // Frames beyond the declared count are named as well, a bounded way past the set's end.
        EXPECT_EQ(set.frameRef(12000), json());
        EXPECT_NO_THROW(set.imageData(12000 + 65535));
        EXPECT_THROW(set.imageData(12000 + 65536), std::runtime_error);
        EXPECT_THROW(set.imageData(4000000000u), std::runtime_error);
    }
}

// A writer that learns its frame count only at the end: frames are written past the count it declared
// first, and the count set last is what the set reads back with.
TEST(JsonSetFrames, ASetWrittenWithACountFoundAtTheEnd) {
    ZanTest::TempDir dir;
    const SetGeometry g{6, 4, 8, 2, 5};
    const std::string path = dir.file("set.json");
    {
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Write, 3, nullptr));
        SetGeometry unknown = g;
        unknown.frames = 0;
        set.setAttributes(ZanTest::setAttributes(unknown));
        for (long f = 0; f < g.frames; ++f)
            ZanTest::writeSetFrame(set, g, f);
        set.setAttributes(ZanTest::setAttributes(g));
        set.close();
    }
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    ASSERT_EQ(set.sequenceCount(), 5u);
    for (long f = 0; f < g.frames; ++f)
        EXPECT_EQ(ZanTest::readSetFrame(set, g, f), ZanTest::setFrame(g, f)) << "frame " << f;
}

// A set written without loops and without a count counts its frames as they are written, whether or not
// the count was asked before; reopened, it says the same.
TEST(JsonSetFrames, ASetWrittenWithoutLoopsCountsEachFrameAsItIsWritten) {
    const SetGeometry g{6, 4, 8, 1, 4};
    for (const bool askedFirst : {false, true}) {
        SCOPED_TRACE(askedFirst);
        ZanTest::TempDir dir;
        const std::string path = dir.file("set.json");
        {
            JsonFileDevice set(path);
            ASSERT_TRUE(set.open(IoDevice::Write | IoDevice::Update, 3, nullptr));
            SetGeometry unknown = g;
            unknown.frames = 0;
            set.setAttributes(ZanTest::setAttributes(unknown));
            if (askedFirst) {
                EXPECT_EQ(set.sequenceCount(), 0u);
            }
            for (long f = 0; f < g.frames; ++f) {
                ZanTest::writeSetFrame(set, g, f);
                EXPECT_EQ(set.sequenceCount(), static_cast<unsigned>(f + 1));
            }
            EXPECT_TRUE(set.loopIndexes(1).empty());
            EXPECT_EQ(set.allLoopIndexes().size(), 4u);
            EXPECT_THROW(set.loopIndexes(4), std::out_of_range);
            EXPECT_EQ(ZanTest::readSetFrame(set, g, 3), ZanTest::setFrame(g, 3));
            set.close();
        }
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
        ASSERT_EQ(set.sequenceCount(), 4u);
        for (long f = 0; f < g.frames; ++f)
            EXPECT_EQ(ZanTest::readSetFrame(set, g, f), ZanTest::setFrame(g, f)) << "frame " << f;
    }
}

// A set without loops, frames 0 and 1 written, open for writing: asking for frames not yet written (their
// devices, metadata, files, coordinates) changes neither the count nor the description, nor the files the
// set writes back.
TEST(JsonSetFrames, GettersOfFramesNotWrittenChangeNothing) {
    const SetGeometry g{6, 4, 8, 1, 0};
    const std::pair<const char*, std::function<void(JsonFileDevice&)>> getters[] = {
        {"imageData", [](JsonFileDevice& set) { (void)set.imageData(7); }},
        {"imageData of the next frame", [](JsonFileDevice& set) { (void)set.imageData(2); }},
        {"imageData opened to read",
         [](JsonFileDevice& set) { (void)set.imageData(7)->open(IoImageDataDevice::Read); }},
        {"frameMetadata", [](JsonFileDevice& set) { (void)set.frameMetadata(7, ""); }},
        {"frameRef", [](JsonFileDevice& set) { (void)set.frameRef(7); }},
        {"loopIndexes", [](JsonFileDevice& set) { (void)set.loopIndexes(7); }},
    };
    for (const IoDevice::OpenMode mode :
         {IoDevice::Write | IoDevice::Update, IoDevice::Read | IoDevice::Update, IoDevice::Update}) {
        for (const auto& [name, getter] : getters) {
            SCOPED_TRACE(std::string(name) + " in mode " + std::to_string(mode));
            ZanTest::TempDir dir;
            const std::string path = dir.file("set.json");
            JsonFileDevice set(path);
            if (mode & IoDevice::Write) {
                ASSERT_TRUE(set.open(mode, 3, nullptr));
            } else {
                ASSERT_TRUE(set.open(IoDevice::Write, 3, nullptr));
                set.setAttributes(ZanTest::setAttributes(g));
                set.close();
                ASSERT_TRUE(set.open(mode, 3, nullptr));
            }
            set.setAttributes(ZanTest::setAttributes(g));
            for (long f = 0; f < 2; ++f) {
                set.setFrameRef(static_cast<unsigned>(f), {ZanTest::perFrameName(f)});
                ZanTest::writeSetFrame(set, g, f);
            }
            const json before = set.contents();
            ASSERT_EQ(set.sequenceCount(), 2u);
            try {
                getter(set);
            } catch (const std::exception&) {
                // Answered or refused, it changes nothing.
            }
            EXPECT_EQ(set.sequenceCount(), 2u);
            EXPECT_EQ(set.contents(), before);
            set.close();
            EXPECT_EQ(json::parse(ZanTest::readFileText(path)), before);
            ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
            EXPECT_EQ(set.sequenceCount(), 2u);
            EXPECT_EQ(ZanTest::readSetFrame(set, g, 1), ZanTest::setFrame(g, 1));
        }
    }
}

// A frame enters the set when a write opens it, and counts at once; a write that does not finish (its
// device let go while open, or closed short) takes its names out again, whether the frame is one file or
// one per component. A device handed out before its set closed does not write after it. The set reopened
// holds what was written, and no name of a file that was not.
TEST(JsonSetFrames, AFrameEntersTheSetWhenAWriteOpensIt) {
    for (const long components : {1L, 3L}) {
        SCOPED_TRACE(std::to_string(components) + " components");
        const SetGeometry g{6, 4, 8, components, 0};
        ZanTest::TempDir dir;
        const std::string path = dir.file("set.json");
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Write | IoDevice::Update, 3, nullptr));
        set.setAttributes(ZanTest::setAttributes(g));
        for (long f = 0; f < 2; ++f)
            ZanTest::writeSetFrame(set, g, f);

        const auto frame = set.imageData(3);
        EXPECT_EQ(set.sequenceCount(), 2u);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        EXPECT_EQ(set.sequenceCount(), 4u);
        EXPECT_EQ(set.frameRef(3).size(), static_cast<std::size_t>(components));
        EXPECT_TRUE(set.frameRef(2).is_null());
        const std::vector<char> pixels = ZanTest::setFrame(g, 3);
        frame->setPackedImage(pixels.data(), ZanTest::setLineBytes(g));
        frame->close();
        EXPECT_EQ(set.sequenceCount(), 4u);

        // Let go while open.
        {
            const auto abandoned = set.imageData(5);
            ASSERT_TRUE(abandoned->open(IoImageDataDevice::Write));
            EXPECT_EQ(set.sequenceCount(), 6u);
        }
        EXPECT_EQ(set.sequenceCount(), 4u);
        EXPECT_TRUE(set.frameRef(5).is_null());
        // Closed before any plane was written.
        const auto cut = set.imageData(6);
        ASSERT_TRUE(cut->open(IoImageDataDevice::Write));
        EXPECT_THROW(cut->close(), std::runtime_error);
        EXPECT_EQ(set.sequenceCount(), 4u);
        EXPECT_TRUE(set.frameRef(6).is_null());
        // A frame beyond the margin past the set's end is refused before anything is opened.
        EXPECT_THROW(set.imageData(4 + 65'536), std::runtime_error);

        const auto late = set.imageData(4);
        set.close();
        ZAN_EXPECT_THROW_MSG(late->open(IoImageDataDevice::Write), std::logic_error,
                             "JsonFileDevice::ImageData::open: the set was closed after it handed out the "
                             "frame, which it names; the frame is not written");

        ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
        ASSERT_EQ(set.sequenceCount(), 4u);
        EXPECT_EQ(set.contents()["frames"].size(), 4u);
        for (const long f : {0L, 1L, 3L})
            EXPECT_EQ(ZanTest::readSetFrame(set, g, f), ZanTest::setFrame(g, f)) << f;
        ZAN_EXPECT_THROW_MSG(set.imageData(2), std::runtime_error,
                             "JsonFileDevice: files missing for frame #2");
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename().string().find("seq005"), std::string::npos) << entry.path();
    }
}

// Pixels need the attributes and the frame's entry only: a set whose loops disagree with its frame count
// reads every frame, and the calls that return metadata (and a write, which stores it) report the fault.
TEST(JsonSetFrames, PixelsAreReadWithoutTheMetadata) {
    ZanTest::TempDir dir;
    const SetGeometry g{6, 4, 8, 1, 3};
    const std::string path = dir.file("set.json");
    {
        JsonFileDevice writer(path);
        ZanTest::writeSet(writer, g, FileLayout::PerFrame);
    }
    json doc = json::parse(ZanTest::readFileText(path));
    doc["experiment"] = {{{"type", "TimeLoop"}, {"count", 2}}};
    ZanTest::writeFileText(path, doc.dump());
    const std::string differs = Zan::JsonMetadata::FrameCoordinates::loopCountMismatch;
    for (const IoDevice::OpenMode mode : {IoDevice::Read, IoDevice::Read | IoDevice::Update}) {
        SCOPED_TRACE(mode);
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(mode, 3, nullptr));
        for (long f = 0; f < g.frames; ++f)
            EXPECT_EQ(ZanTest::readSetFrame(set, g, f), ZanTest::setFrame(g, f)) << "frame " << f;
        ZAN_EXPECT_THROW_MSG(set.metadata(), std::runtime_error, differs);
        ZAN_EXPECT_THROW_MSG(set.sequenceCount(), std::runtime_error, differs);
        if (mode & IoDevice::Update)
            ZAN_EXPECT_THROW_MSG(set.imageData(0)->open(IoImageDataDevice::Write), std::runtime_error,
                                 differs);
    }
    EXPECT_EQ(json::parse(ZanTest::readFileText(path)), doc);
}

TEST(JsonSetFrames, FramesThatCannotBeReadAreRefused) {
    ZanTest::TempDir dir;
    const std::string path = dir.file("set.json");
    json attributes = ZanTest::setAttributes({4, 4, 8, 3, 4});
    std::ofstream(path) << json({{"attributes", attributes},
                                 {"frames",
                                  {{{"files", {"a.tif", "b.tif"}}}, json::object(), {{"files", {7}}}}}})
                               .dump();
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    ZAN_EXPECT_THROW_MSG(set.imageData(0), std::runtime_error,
                         "JsonFileDevice: unexpected number of files for frame #0");
    ZAN_EXPECT_THROW_MSG(set.imageData(1), std::runtime_error, "JsonFileDevice: files missing for frame #1");
    EXPECT_THROW(set.imageData(2), json::type_error);
    ZAN_EXPECT_THROW_MSG(set.imageData(3), std::runtime_error, "JsonFileDevice: seqIndex out of range");

    // A frame of no files in a set of no components has nothing to read.
    attributes["componentCount"] = 0;
    std::ofstream(path)
        << json({{"attributes", attributes}, {"frames", {{{"files", json::array()}}}}}).dump();
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    ZAN_EXPECT_THROW_MSG(set.imageData(0), std::runtime_error, "JsonFileDevice: no files for frame #0");

    // A frame file that is not there: the frame device does not open and stays closed.
    attributes["componentCount"] = 1;
    std::ofstream(path) << json({{"attributes", attributes}, {"frames", {{{"files", {"gone.tif"}}}}}}).dump();
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    const auto frame = set.imageData(0);
    EXPECT_FALSE(frame->open(IoImageDataDevice::Read));
    EXPECT_EQ(frame->openMode(), 0u);
}

TEST(JsonSetFrames, FrameDevicesCheckTheirState) {
    ZanTest::TempDir dir;
    const SetGeometry g{6, 4, 8, 3, 1};
    const std::string path = dir.file("set.json");
    {
        JsonFileDevice set(path);
        ZanTest::writeSet(set, g, FileLayout::PerComponent);
    }
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));

    JsonFileDevice::ImageData single(dir.file("seq001_c1.tif"), json(), json());
    ZAN_EXPECT_THROW_MSG(single.width(), std::logic_error,
                         "JsonFileDevice::ImageData::idd imageDataDevice not available");
    ASSERT_TRUE(single.open(IoImageDataDevice::Read));
    EXPECT_EQ(single.width(), 6);
    ZAN_EXPECT_THROW_MSG(single.packedImageRect(nullptr, 1, {0, 0, 1, 1}), std::logic_error,
                         "JsonFileDevice::ImageData::readCurrentPlane: not implemented");
    single.close();
    EXPECT_THROW(single.close(), std::logic_error);

    const auto frame = set.imageData(0);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    // Plane 2 is the third file.
    frame->setCurrentPlane(2);
    std::vector<unsigned char> plane(static_cast<std::size_t>(g.width * g.height));
    frame->readCurrentPlane(plane.data(), g.width);
    const std::vector<char> packed = ZanTest::setFrame(g, 0);
    for (std::size_t i = 0; i < plane.size(); ++i)
        ASSERT_EQ(plane[i], static_cast<unsigned char>(packed[i * 3 + 2])) << i;
    ZAN_EXPECT_THROW_MSG(frame->writeCurrentPlaneRect(plane.data(), 1, {0, 0, 1, 1}), std::logic_error,
                         "JsonFileDevice::ImageData::writeCurrentPlane: not implemented");
    for (long outside : {-1L, 3L}) {
        frame->setCurrentPlane(outside);
        EXPECT_EQ(frame->currentPlane(), outside);
        EXPECT_THROW(frame->readCurrentPlane(plane.data(), g.width), std::out_of_range);
        EXPECT_THROW(frame->width(), std::out_of_range);
    }
    frame->close();
    EXPECT_EQ(frame->openMode(), 0u);

    // When one part does not open, none stays open.
    std::filesystem::remove(dir.file("seq001_c3.tif"));
    const auto broken = set.imageData(0);
    EXPECT_FALSE(broken->open(IoImageDataDevice::Read));
    EXPECT_EQ(broken->openMode(), 0u);
}

TEST(JsonSetFrames, FramePathsAreRelativeToTheDescription) {
    ZanTest::TempDir dir;
    JsonFileDevice::Impl named(L"/data/set.json");
    EXPECT_EQ(named.absoluteFramePath("tiles/seq001.tif"), "/data/tiles/seq001.tif");
    EXPECT_EQ(named.absoluteFramePath("/elsewhere/a.tif"), "/elsewhere/a.tif");
    JsonFileDevice::Impl unrooted(L"set.json");
    EXPECT_EQ(unrooted.absoluteFramePath("tiles/seq001.tif"), "tiles/seq001.tif");
    EXPECT_EQ(Zan::toFileOpenMode(IoImageDataDevice::Write | IoImageDataDevice::Read), IoDevice::Write);
    EXPECT_EQ(Zan::toFileOpenMode(IoImageDataDevice::Read), IoDevice::Read);
}

// A rewritten frame replaces its files only when close follows a write that reached every plane: a whole
// frame, every plane, every strip or every tile of each. Anything less is refused at close, naming the
// planes reached, and the files stay as they were. Frames of one file (one plane) and of one file per
// component (one plane per file), striped and tiled.
TEST(JsonSetFrames, AFrameIsReplacedOnlyWhenEveryPlaneWasWritten) {
    ZanTest::TempDir dir;
    const SetGeometry g{32, 32, 8, 2, 1};
    const std::vector<char> fresh = ZanTest::setFrame(g, 5);
    using Write = std::function<void(IoImageDataDevice&, long skipped)>;
    // Plane p of the fresh pixels as the frame's files hold it.
    const auto planeOf = [&](IoImageDataDevice& frame, long p) {
        if (frame.planes() == 1)
            return fresh;
        std::vector<char> plane(static_cast<std::size_t>(g.width * g.height));
        for (std::size_t i = 0; i < plane.size(); ++i)
            plane[i] = fresh[i * static_cast<std::size_t>(g.components) + static_cast<std::size_t>(p)];
        return plane;
    };
    // Every strip or tile of every plane, but block skipped of the last plane.
    const auto byBlocks = [&](bool tiles) -> Write {
        return [&, tiles](IoImageDataDevice& frame, long skipped) {
            for (long p = 0; p < frame.planes(); ++p) {
                frame.setCurrentPlane(p);
                const std::vector<char> plane = planeOf(frame, p);
                const long line = g.width * frame.componentsPerPixel();
                long w = g.width, h = 1, index = 0;
                if (tiles) {
                    ASSERT_TRUE(frame.isTiled(&w, &h));
                }
                for (long y = 0; y < g.height; y += h)
                    for (long x = 0; x < g.width; x += w, ++index) {
                        if (index == skipped && p == frame.planes() - 1)
                            continue;
                        const char* at = plane.data() + y * line + x * frame.componentsPerPixel();
                        if (tiles) {
                            frame.setCurrentTile(x, y);
                            frame.writeCurrentTile(at, line);
                        } else {
                            frame.setCurrentStrip(y);
                            frame.writeCurrentStrip(at, line);
                        }
                    }
            }
        };
    };
    const Write whole = [&](IoImageDataDevice& frame, long) {
        frame.setPackedImage(fresh.data(), ZanTest::setLineBytes(g));
    };
    const Write planeZero = [&](IoImageDataDevice& frame, long) {
        frame.setCurrentPlane(0);
        frame.writeCurrentPlane(planeOf(frame, 0).data(), g.width * frame.componentsPerPixel());
    };
    const Write nothing = [](IoImageDataDevice&, long) {};
    const struct {
        const char* write;
        bool tiled;
        Write run;
        long skipped; // the block left out, -1 for none
        const char* perFile;      // what close says for a frame of one file: "" when it replaces
        const char* perComponent; // the same for one file per component
    } cases[] = {
        {"the whole frame", false, whole, -1, "", ""},
        {"every strip", false, byBlocks(false), -1, "", ""},
        {"every tile", true, byBlocks(true), -1, "", ""},
        {"all strips but one", false, byBlocks(false), 7, "0 of 1", "1 of 2"},
        {"all tiles but one", true, byBlocks(true), 2, "0 of 1", "1 of 2"},
        {"plane 0", false, planeZero, -1, "", "1 of 2"},
        {"nothing", false, nothing, -1, "0 of 1", "0 of 2"},
    };
    int n = 0;
    for (const FileLayout layout : {FileLayout::PerFrame, FileLayout::PerComponent})
        for (const auto& c : cases) {
            const bool perFile = layout == FileLayout::PerFrame;
            SCOPED_TRACE(std::string(perFile ? "one file: " : "one file per component: ") + c.write);
            const std::filesystem::path folder = dir.path() / std::to_string(n++);
            std::filesystem::create_directory(folder);
            const std::string path = (folder / "set.json").string();
            {
                JsonFileDevice set(path);
                json attributes = ZanTest::setAttributes(g);
                if (c.tiled)
                    attributes["tileWidthPx"] = attributes["tileHeightPx"] = 16;
                ASSERT_TRUE(set.open(IoDevice::Write, 3, nullptr));
                set.setAttributes(attributes);
                if (perFile)
                    set.setFrameRef(0, {ZanTest::perFrameName(0)});
                ZanTest::writeSetFrame(set, g, 0);
                set.close();
            }
            const auto before = ZanTest::snapshot(folder);
            JsonFileDevice set(path);
            ASSERT_TRUE(set.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
            {
                const auto frame = set.imageData(0);
                ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
                c.run(*frame, c.skipped);
                const std::string refusal = perFile ? c.perFile : c.perComponent;
                const std::string operation =
                    perFile
                        ? "JsonFileDevice::ImageData::close: \"" + (folder / "frame000.tif").string() + "\""
                        : "JsonFileDevice::ImageDataN::close: the frame's files";
                if (refusal.empty()) {
                    frame->close();
                } else {
                    ZAN_EXPECT_THROW_MSG(frame->close(), std::runtime_error,
                                         operation + ": the write reached " + refusal +
                                             " planes; nothing is replaced");
                }
                EXPECT_EQ(frame->openMode(), 0u);
                if (!refusal.empty()) {
                    EXPECT_EQ(ZanTest::changedFiles(before, ZanTest::snapshot(folder)), std::vector<std::string>{});
                }
                EXPECT_EQ(ZanTest::readSetFrame(set, g, 0), refusal.empty() ? fresh : ZanTest::setFrame(g, 0));
            }
        }
}

// A set opened to write a new document over an old one keeps the old set whole until it is written back:
// a frame written waits beside its file (a set that may read reads it there), and replaces it with the
// description. A frame device of the new document closed after the set replaces nothing.
TEST(JsonSetFrames, ANewDocumentReplacesTheOldSetAtWriteBack) {
    ZanTest::TempDir dir;
    const SetGeometry g{8, 4, 16, 1, 2};
    const std::string path = dir.file("set.json");
    {
        JsonFileDevice set(path);
        ZanTest::writeSet(set, g);
    }
    const auto old = ZanTest::snapshot(dir.path());
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Write | IoDevice::Update, 3, nullptr));
    set.setAttributes(ZanTest::setAttributes(g));
    set.setTextInfo({{"description", "new"}});
    const std::vector<char> pixels = ZanTest::setFrame(g, 40);
    const auto late = set.imageData(1);
    ASSERT_TRUE(late->open(IoImageDataDevice::Write));
    late->setPackedImage(pixels.data(), ZanTest::setLineBytes(g));
    {
        const auto frame = set.imageData(0);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        frame->setPackedImage(pixels.data(), ZanTest::setLineBytes(g));
        frame->close();
    }
    EXPECT_EQ(ZanTest::readSetFrame(set, g, 0), pixels);
    EXPECT_EQ(ZanTest::changedFiles(old, ZanTest::snapshot(dir.path())).size(), 2u); // the new files, hidden
    set.close();
    ZAN_EXPECT_THROW_MSG(late->close(), std::runtime_error,
                         "JsonFileDevice::ImageData::close: \"" + dir.file("seq002_c1.tif") +
                             "\": the set was closed before the frame; nothing is replaced");
    EXPECT_EQ(ZanTest::changedFiles(old, ZanTest::snapshot(dir.path())),
              (std::vector<std::string>{"seq001_c1.tif (changed)", "set.json (changed)"}));
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    EXPECT_EQ(ZanTest::readSetFrame(set, g, 0), pixels);
    EXPECT_EQ(ZanTest::readSetFrame(set, g, 1), ZanTest::setFrame(g, 1));
}

// Frame files whose names are long and end in a character of two bytes, cut by nothing the set does: the
// set is written, a frame rewritten, and the set copied and moved.
TEST(JsonSetFrames, LongNamesEndingInATwoByteCharacter) {
    ZanTest::TempDir dir;
    const SetGeometry g{4, 3, 8, 1, 1};
    const std::string name = std::string(95, 'a') + "\xC3\xA9.tif";
    std::filesystem::create_directory(dir.path() / "copy");
    std::filesystem::create_directory(dir.path() / "moved");
    const std::string path = dir.file("set.json");
    {
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Write, 3, nullptr));
        set.setAttributes(ZanTest::setAttributes(g));
        set.setFrameRef(0, {name});
        ZanTest::writeSetFrame(set, g, 0);
        set.close();
    }
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
    {
        const auto frame = set.imageData(0);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        frame->setPackedImage(ZanTest::setFrame(g, 3).data(), ZanTest::setLineBytes(g));
        frame->close();
    }
    set.close();
    EXPECT_TRUE(set.copyFile(path, dir.file("copy/set.json"), false));
    EXPECT_TRUE(set.moveFile(path, dir.file("moved/set.json")));
    for (const char* place : {"copy", "moved"}) {
        SCOPED_TRACE(place);
        JsonFileDevice arrived(dir.file(std::string(place) + "/set.json"));
        ASSERT_TRUE(arrived.open(IoDevice::Read, 3, nullptr));
        EXPECT_EQ(ZanTest::readSetFrame(arrived, g, 0), ZanTest::setFrame(g, 3));
        EXPECT_TRUE(std::filesystem::exists(dir.path() / place / name));
    }
}

} // namespace
