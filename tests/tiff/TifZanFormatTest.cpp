// TIFF files with the private tags: frames of several directories, the documents, times and custom data of
// the blobs (as binary or XML variants, blobs of more than 65,535 bytes), the frame and directory counts,
// damaged blobs and plane counts, directories of other layouts and colour maps, and the fallback of files
// without blobs to the plain format.

#include "TifTestSupport.h"
#include <support/TiffPrivateTagFiles.h>

#include <support/Expect.h>
#include <support/ExperimentDocs.h>
#include <support/ImageDataReadPaths.h>
#include <support/RawMetadataFixtures.h>
#include <support/TempDir.h>

#include <io/IoMemoryBuffer.h>
#include <io/detail/Workers.h>
#include <metadata/JsonBridge.h>
#include <tiff/TifFileDevice.h>
#include <tiff/detail/TifZanFormat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

using namespace ZanTest;
using Zan::ByteVector;
using Zan::IoDevice;
using Zan::IoImageDataDevice;
using Zan::TifFileDevice;
using json = nlohmann::json;
using ZanFormat = Zan::TifFileDevice::ZanFormat;

namespace {

// A device over the bytes, opened for reading, with its implementation object at hand for customData.
struct Opened {
    // Not owning: the implementation object is moved into `device` in `openBytes`, so this pointer
    // is used only while `device` is alive.
    TifFileDevice::Impl* impl = nullptr;
    std::unique_ptr<TifFileDevice> device;
};

// Builds an in-memory buffer over `bytes`, wraps it in an implementation object and opens the
// device for reading. A false return from `open` becomes a `runtime_error`, so a test fails at
// this call rather than at a later read.
Opened openBytes(const std::vector<char>& bytes) {
    auto impl = std::make_unique<TifFileDevice::Impl>(
        std::make_unique<Zan::IoMemoryBuffer>(bytes.size(), bytes.data()));
    // Elements of a braced initializer are evaluated left to right, so `impl.get()` is taken
    // before `std::move` empties `impl`.
    Opened o{impl.get(), std::make_unique<TifFileDevice>(std::move(impl))};
    if (!o.device->open(IoDevice::Read, 0, nullptr))
        throw std::runtime_error("the file does not open");
    return o;
}

// Null when the open chose another format than the private-tag one. The plain fallback test relies
// on this null.
const ZanFormat* zanFormat(const Opened& o) {
    return dynamic_cast<const ZanFormat*>(&o.impl->format());
}

// Converts a 16-bit half to float and returns that float's bit pattern as 32 bits.
// `expectedSample` is given this as the way to widen half samples.
std::uint32_t widenHalf(std::uint16_t half) {
    return std::bit_cast<std::uint32_t>(Zan::halfToFloat(half));
}

// The pixels of every plane of frame f, compared by every read path with directories compPlanes * f + p;
// planes whose directory is `foreign` (of another geometry than the frame's) read as zeros, with
// stop-on-error off.
void expectFramePixels(TifFileDevice& device, const PrivateTiff& file, unsigned f, unsigned compPlanes,
                       const std::function<bool(unsigned directory)>& foreign = {}) {
    // Pixel mismatches are reported together with the frame index.
    SCOPED_TRACE("frame " + std::to_string(f));
    auto frame = device.imageData(f);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    // Stop-on-error stays on unless a `foreign` predicate is given. With a predicate, reads of
    // foreign planes must not throw, so the comparison can expect zeros for them.
    frame->setPropertyInt(IoImageDataDevice::StopOnError, foreign ? 0 : 1);
    // The frame's geometry is that of the directory holding the blobs.
    const TiffSpec frameSpec =
        pageOf(file, file.blobDirectory < 0 ? file.directories - 1 : unsigned(file.blobDirectory));
    const TiffLayout layout = presentedLayout(frameSpec);
    // Each directory contributes `layout.planes` planes. For example, two component planes of
    // separate-plane RGB directories give 2 × 3 = 6 frame planes.
    ASSERT_EQ(frame->planes(), long(compPlanes) * layout.planes);
    const Geometry geometry{"private",
                            frameSpec.width,
                            frameSpec.height,
                            frame->bitsPerComponentUsed(),
                            frame->bitsPerComponentStored(),
                            layout.components,
                            frame->planes(),
                            1,
                            frame->interpretation(),
                            frame->dataFormat()};
    expectReadPathsMatch(*frame,
                         {geometry,
                          [&](long p, long x, long y, long c) -> Sample {
                              // Maps frame plane `p` back to its directory. With `compPlanes` 2
                              // and 3 sample planes a directory, frame 1, plane 4 gives `d` = 1 ×
                              // 2 + 4 / 3 = 3 and sample plane 4 % 3 = 1.
                              const unsigned d = f * compPlanes + unsigned(p / layout.planes);
                              if (foreign && foreign(d))
                                  return 0;
                              return expectedSample(pageOf(file, d), p % layout.planes, x, y, c, widenHalf);
                          }},
                         FrameDevice::Tiff);
}

// ---- A whole file: documents, times, custom data and pixels.

const json experimentPart = level(TimeLevel, timePars(2, 250.0));
// The device reports item 4 as `author`, as checked further down, so "Ann" is the value to look
// for there.
const json textPart = {{"TextInfoItem_4_str", "Ann"}, {"TextInfoItem_0_str", "scan of the day"}};
const json metadataPart = {
    {"sPicturePlanes_dic",
     {{"uiCount_u32", 1},
      {"sPlaneNew_dic", {{positionKey(0), {{"uiCompCount_u32", 3}, {"sDescription_str", "channel 0"}}}}}}}};
const json notesPart = {{"sNote_str", "first"}};
const json stagePart = {{"dX_dbl", 1.5}};

// 70,000 bytes, more than a 16-bit size can hold. The pattern i × 31 mod 251 differs along the
// whole value (byte 9 is 279 mod 251 = 28), so a cut-off or shifted copy cannot compare equal.
ByteVector bigValue() {
    ByteVector value(70'000);
    for (std::size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<char>(i * 31 % 251);
    return value;
}

// One storage variant of the whole-file test; `name` becomes the instance's test name.
struct Storage {
    const char* name;
    bool xml; // the documents as XML variants in ZANVariant, else binary variants in ZANData
    TiffSpec page;
};

// A page with the given sample depth and codec, tiled in 16 × 16 tiles when `tiles` is set, else
// left with the spec's default strips.
TiffSpec page(std::uint16_t bits, bool tiles, std::uint16_t compression) {
    TiffSpec spec;
    spec.bits = bits;
    spec.compression = compression;
    if (tiles)
        spec.tileWidth = spec.tileLength = 16;
    return spec;
}

// Six directories at three component planes give two frames of three planes. The two stored times,
// 0 and 250, match the time loop of two points 250 apart.
PrivateTiff wholeFile(const Storage& storage) {
    PrivateTiff file;
    file.page = storage.page;
    file.directories = 6;
    file.compPlanes = 3.0;
    const ByteVector times = doubleBytes({0.0, 250.0});
    // The XML variant keeps all three documents in the variant blobs, leaving only the times and
    // custom values in the data blob.
    if (storage.xml) {
        file.variant = namedBlob({{u"ExperimentTiffV1_0", xmlVariantBytes(experimentPart, kExperimentRoot)},
                                  {u"TextInfoTiffV1_0", xmlVariantBytes(textPart, kTextInfoRoot)},
                                  {u"Notes", xmlVariantBytes(notesPart, "Notes")}});
        file.variantSeq =
            sequenceBlob({{u"MetadataTiffV1_0", {{0, xmlVariantBytes(metadataPart, kMetadataRoot)}}},
                          {u"Stage", {{1, xmlVariantBytes(stagePart, "Stage")}}}});
        // The 70,000-byte custom value makes this data blob larger than 65,535 bytes, which the
        // test asserts.
        file.data = namedBlob({{u"AcqTimesCache", times}, {u"Custom", bigValue()}});
        // Frame bytes are stored for frame 1 only, so frame 0's lookup must come back empty.
        file.dataSeq = sequenceBlob({{u"FrameBytes", {{1, textBytes("one")}}}});
    } else {
        // The binary variant keeps the documents in the data blobs. Notes and Stage stay XML in
        // the variant blobs, so the custom-metadata checks hold for both storages.
        file.data = namedBlob({{u"ExperimentTiffV1_0", liteVariantBytes(experimentPart, kExperimentRoot)},
                               {u"TextInfoTiffV1_0", liteVariantBytes(textPart, kTextInfoRoot)},
                               {u"AcqTimesCache", times},
                               {u"Custom", bigValue()}});
        file.dataSeq =
            sequenceBlob({{u"MetadataTiffV1_0", {{0, liteVariantBytes(metadataPart, kMetadataRoot)}}},
                          {u"FrameBytes", {{1, textBytes("one")}}}});
        file.variant = namedBlob({{u"Notes", xmlVariantBytes(notesPart, "Notes")}});
        file.variantSeq = sequenceBlob({{u"Stage", {{1, xmlVariantBytes(stagePart, "Stage")}}}});
    }
    return file;
}

class PrivateTagFiles : public testing::TestWithParam<Storage> {};

TEST_P(PrivateTagFiles, EveryDocumentTimeCustomEntryAndPixel) {
    // Pixels, documents and custom entries are all checked against the same generated file.
    const PrivateTiff file = wholeFile(GetParam());
    const std::vector<char> bytes = writePrivateTiff(file);
    // Ensures the blob really needs more than 16 bits of size before its value is compared.
    ASSERT_GT(file.data.size(), 65'535u);
    const Opened o = openBytes(bytes);
    TifFileDevice& device = *o.device;
    // The remaining format checks dereference this pointer, so a null stops the test here.
    ASSERT_NE(zanFormat(o), nullptr);
    EXPECT_EQ(zanFormat(o)->frameCount(), 2);
    EXPECT_EQ(zanFormat(o)->componentPlanes(), 3);

    // Raw metadata: the attributes of two frames of three planes, the parts as stored.
    const json raw = device.rawMetadata();
    // The attributes report the page size, the three component planes per frame and two sequences.
    const json& a = raw["Attributes_dic"];
    EXPECT_EQ(a["uiWidth_u32"], file.page.width);
    EXPECT_EQ(a["uiHeight_u32"], file.page.height);
    EXPECT_EQ(a["uiComp_u32"], 3);
    EXPECT_EQ(a["uiSequenceCount_u32"], 2);
    EXPECT_EQ(raw["Experiment_dic"], experimentPart);
    EXPECT_EQ(raw["TextInfo_dic"], textPart);
    EXPECT_EQ(raw["Metadata_dic"], metadataPart);

    // The public documents are those of the raw document.
    json attributes = Zan::JsonMetadata::attributes(raw);
    // The device's attributes match the conversion of the raw document once `pixelDataType` is set
    // to "unsigned".
    attributes["pixelDataType"] = "unsigned";
    EXPECT_EQ(device.attributes(), attributes);
    EXPECT_EQ(device.attributes()["componentCount"], 3);
    EXPECT_EQ(device.attributes()["sequenceCount"], 2);
    const json loops = device.experiment();
    ASSERT_TRUE(loops.is_array());
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops[0]["type"], "TimeLoop");
    EXPECT_EQ(loops[0]["count"], 2);
    EXPECT_EQ(device.sequenceCount(), 2u);
    EXPECT_EQ(device.allLoopIndexes(), (std::vector<std::vector<unsigned>>{{0}, {1}}));
    // Seeded with a value other than the expected 1, so the check shows that `sequenceIndex` wrote
    // it.
    unsigned seq = 9;
    EXPECT_TRUE(device.sequenceIndex({1}, &seq));
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(device.textInfo()["author"], "Ann");
    EXPECT_EQ(device.textInfo(), Zan::JsonMetadata::textInfo(raw));
    // The global metadata is built with time 0.0 and reused for each frame's expected metadata
    // below.
    const json global = Zan::JsonMetadata::globalMetadata(raw, loops, device.textInfo(), 0.0);
    EXPECT_EQ(device.metadata(), Zan::JsonMetadata::metadata(raw, global, {}, {}));
    EXPECT_EQ(device.metadata()["/contents/channelCount"_json_pointer], 1);

    // Frame metadata with the stored acquisition times.
    for (unsigned f = 0; f < 2; ++f)
        EXPECT_EQ(device.frameMetadata(f, ""),
                  Zan::JsonMetadata::frameMetadata(global, device.metadata(), loops, f * 250.0, {f}, ""));
    EXPECT_EQ(device.frameMetadata(1, "/channels/0/time/relativeTimeMs"), 250.0);
    EXPECT_EQ(device.frameMetadata(0, "/channels/0/channel/name"), "channel 0");
    // With two frames, index 2 is the first out of range and must throw rather than return empty
    // metadata.
    EXPECT_THROW(device.frameMetadata(2, ""), std::out_of_range);

    // Custom data and metadata; the large value keeps its tail.
    EXPECT_EQ(o.impl->customData("Custom"), bigValue());
    EXPECT_EQ(o.impl->customData("FrameBytes", 1), textBytes("one"));
    // `FrameBytes` exists only for frame 1, and the lookup for frame 0 gives an empty vector
    // rather than frame 1's bytes.
    EXPECT_TRUE(o.impl->customData("FrameBytes", 0).empty());
    EXPECT_TRUE(o.impl->customData("Missing").empty());
    // Notes sits in the named variant blob under both storages, and its JSON equals the direct
    // parse of the stored XML bytes.
    const json notes = device.customMetadata("Notes");
    EXPECT_FALSE(notes.is_null());
    EXPECT_EQ(notes, Zan::JsonMetadata::jsonFromSerializedVariant(xmlVariantBytes(notesPart, "Notes")));
    EXPECT_EQ(device.customMetadata("Stage", 1),
              Zan::JsonMetadata::jsonFromSerializedVariant(xmlVariantBytes(stagePart, "Stage")));
    // Stage is stored for frame 1 only, so frame 0 gets null.
    EXPECT_TRUE(device.customMetadata("Stage", 0).is_null());
    EXPECT_TRUE(device.customMetadata("Missing").is_null());

    // Each frame's three planes come from directories 3f, 3f + 1 and 3f + 2.
    for (unsigned f = 0; f < 2; ++f)
        expectFramePixels(device, file, f, 3);

    // Read only, whatever mode the frame device is opened in.
    auto frame = device.imageData(0);
    // Opened for writing on purpose: the write below must still be refused.
    frame->open(IoImageDataDevice::Write);
    // Four bytes per pixel, enough room for either storage's sample depth.
    std::vector<char> pixels(std::size_t(file.page.width) * file.page.height * 4);
    ZAN_EXPECT_THROW_MSG(frame->writeCurrentPlane(pixels.data(), file.page.width * 4), std::logic_error,
                         "ZanFormat::writePlane not implemented");
}

// Runs the whole-file test once on 16-bit LZW strips with binary documents, and once on 8-bit
// uncompressed tiles with XML documents.
INSTANTIATE_TEST_SUITE_P(Table, PrivateTagFiles,
                         testing::Values(Storage{"lite_gray16_strips_lzw", false,
                                                 page(16, false, COMPRESSION_LZW)},
                                         Storage{"xml_gray8_tiles", true, page(8, true, COMPRESSION_NONE)}),
                         [](const testing::TestParamInfo<Storage>& info) { return info.param.name; });

// ---- Frames, planes and directories.

TEST(PrivateTagFrames, FramesAreWholeGroupsOfDirectories) {
    // Frames are whole groups of `compPlanes` directories, with the plane count truncated. Eight
    // directories at 3.9 give 3 planes and 2 frames, 7 at 3.0 give 2 frames with directory 6 left
    // over, and absent, 0 or 0.5 give one plane per directory. Two directories at 3 planes still
    // give one frame.
    const struct {
        unsigned directories;
        std::optional<double> compPlanes;
        unsigned frames, planes;
    } cases[] = {
        {6, 3.0, 2, 3}, {7, 3.0, 2, 3}, {2, 3.0, 1, 3}, {3, std::nullopt, 3, 1},
        {3, 0.0, 3, 1}, {3, 0.5, 3, 1}, {8, 3.9, 2, 3}, {4, 65535.0, 1, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.directories) + " directories, planes " +
                     (c.compPlanes ? std::to_string(*c.compPlanes) : "absent"));
        PrivateTiff file;
        file.page.width = 5;
        file.page.height = 3;
        file.directories = c.directories;
        file.compPlanes = c.compPlanes;
        file.data = namedBlob({{u"Custom", textBytes("x")}});
        const Opened o = openBytes(writePrivateTiff(file));
        ASSERT_NE(zanFormat(o), nullptr);
        EXPECT_EQ(zanFormat(o)->frameCount(), c.frames);
        EXPECT_EQ(o.device->rawMetadata()["Attributes_dic"]["uiSequenceCount_u32"], c.frames);
        // Opens the last frame. For 2 directories at 3 planes it is frame 0, whose third plane has
        // no directory.
        auto last = o.device->imageData(c.frames - 1);
        last->open(IoImageDataDevice::Read);
        EXPECT_EQ(last->planes(), long(c.planes));
        // The last plane of the last frame, read into a pattern of directory compPlanes * frame + plane, or
        // refused where that directory is beyond the file.
        const unsigned directory = (c.frames - 1) * c.planes + c.planes - 1;
        last->setCurrentPlane(c.planes - 1);
        // One plane of 5 × 3 8-bit pixels, prefilled so a read that writes nothing does not match
        // by chance.
        std::vector<char> plane(15, '\x5A');
        if (directory < c.directories) {
            last->readCurrentPlane(plane.data(), 5);
            EXPECT_EQ(static_cast<unsigned char>(plane[0]),
                      expectedSample(pageOf(file, directory), 0, 0, 0, 0, {}));
        } else {
            EXPECT_THROW(last->readCurrentPlane(plane.data(), 5), std::out_of_range);
        }
        // A frame beyond the file's frames is refused, not read from another frame's directories.
        auto beyond = o.device->imageData(c.frames);
        beyond->open(IoImageDataDevice::Read);
        EXPECT_THROW(beyond->readCurrentPlane(plane.data(), 5), std::out_of_range);
    }
}

// Each separate-plane RGB directory gives three planes. Four directories at two component planes
// make two frames of six planes each.
TEST(PrivateTagFrames, DirectoriesOfSeveralSamplePlanesGiveEachOfThemAPlane) {
    PrivateTiff file;
    file.page.photometric = PHOTOMETRIC_RGB;
    file.page.samples = 3;
    file.page.planar = PLANARCONFIG_SEPARATE;
    file.directories = 4;
    file.compPlanes = 2.0;
    file.data = namedBlob({{u"Custom", textBytes("x")}});
    const Opened o = openBytes(writePrivateTiff(file));
    // Frame 1, plane 4 is sample plane 1 of directory 3.
    for (unsigned f = 0; f < 2; ++f)
        expectFramePixels(*o.device, file, f, 2);
}

// A frame of several directories decodes each directory's blocks on the same workers: one read starts no
// more threads than it runs at once, however many directories (or chunks of rows) it reads. The bytes are
// those of one worker.
TEST(PrivateTagFrames, AReadOfSeveralDirectoriesStartsItsWorkersOnce) {
    // 48 rows at 4 rows a strip give 12 strips a directory, and the frame's 3 directories give 36
    // blocks in one read.
    PrivateTiff file;
    file.page.width = 64;
    file.page.height = 48;
    file.page.rowsPerStrip = 4;
    file.directories = 3;
    file.compPlanes = 3.0;
    file.data = namedBlob({{u"Custom", textBytes("x")}});
    const Opened o = openBytes(writePrivateTiff(file));
    // Reads frame 0 packed with `threads` workers and counts the worker threads started during
    // that read. One byte per worker makes every block large enough to be handed out as its own
    // job.
    const auto packedWith = [&](int threads, std::uint64_t* started) {
        auto frame = o.device->imageData(0);
        EXPECT_TRUE(frame->open(IoImageDataDevice::Read));
        frame->setPropertyInt(IoImageDataDevice::StopOnError, 1);
        frame->setPropertyInt(IoImageDataDevice::Threads, threads);
        dynamic_cast<TifFileDevice::ImageData&>(*frame).setBytesPerWorker(1);
        std::vector<char> packed(64 * 48 * 3);
        const std::uint64_t before = Zan::detail::workerThreadsStarted();
        frame->packedImage(packed.data(), 64 * 3);
        *started = Zan::detail::workerThreadsStarted() - before;
        return packed;
    };
    std::uint64_t started = 0;
    const std::vector<char> one = packedWith(1, &started);
    // A single-thread read starts no worker threads at all.
    EXPECT_EQ(started, 0u);
    // The expected pool is four workers, or fewer on a machine with fewer cores.
    const int workers = std::min(4, Zan::detail::machineCores());
    // The threaded read must give the same bytes as the single-thread one.
    EXPECT_TRUE(packedWith(4, &started) == one);
    // One fewer than the workers in total, the same as for one directory, not once per directory
    // or per chunk.
    EXPECT_EQ(started, static_cast<std::uint64_t>(workers - 1)) << "for 3 directories of 12 strips each";
    // The packed layout interleaves the three planes per pixel at byte (y × 64 + x) × 3 + p, and
    // plane p is directory p.
    for (std::uint64_t y = 0; y < 48; ++y)
        for (std::uint64_t x = 0; x < 64; ++x)
            for (unsigned p = 0; p < 3; ++p)
                ASSERT_EQ(static_cast<unsigned char>(one[(y * 64 + x) * 3 + p]),
                          expectedSample(pageOf(file, p), 0, static_cast<long>(x), static_cast<long>(y), 0,
                                         widenHalf))
                    << x << ", " << y << ", plane " << p;
}

// NaN, infinity, negatives and anything above 65,535 are refused. 65,535 itself is accepted in the
// frame table above.
TEST(PrivateTagFrames, PlaneCountsThatAreNoCountAreRefused) {
    for (double planes : {std::nan(""), std::numeric_limits<double>::infinity(), -1.0, 65536.0, 1e300}) {
        SCOPED_TRACE(planes);
        PrivateTiff file;
        file.directories = 2;
        file.compPlanes = planes;
        file.data = namedBlob({{u"Custom", textBytes("x")}});
        const std::vector<char> bytes = writePrivateTiff(file);
        // Built directly rather than through `openBytes`, so the open's own exception can be
        // checked and the device inspected afterwards.
        TifFileDevice device(bytes.size(), bytes.data());
        EXPECT_THROW(device.open(IoDevice::Read, 0, nullptr), std::runtime_error);
        // A refused open leaves no half-open device behind.
        EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
    }
}

// The blobs sit in directory 0, and directory 1 is one pixel wider. The file counts as a single
// frame in directory 0's geometry, not as one frame of two planes.
TEST(PrivateTagFrames, DirectoriesOfAnotherSizeLeaveOneFrameOfTheFirst) {
    PrivateTiff file;
    file.directories = 3;
    file.compPlanes = 2.0;
    file.blobDirectory = 0;
    file.vary = [](unsigned d, TiffSpec& spec) {
        if (d == 1)
            spec.width += 1;
    };
    file.data = namedBlob({{u"Custom", textBytes("first")}});
    const Opened o = openBytes(writePrivateTiff(file));
    ASSERT_NE(zanFormat(o), nullptr);
    EXPECT_EQ(zanFormat(o)->frameCount(), 1);
    EXPECT_EQ(o.impl->customData("Custom"), textBytes("first"));
    auto frame = o.device->imageData(0);
    frame->open(IoImageDataDevice::Read);
    EXPECT_EQ(frame->width(), file.page.width);
    // One 8-bit plane of the page size, read with a stride of one row's width.
    std::vector<char> plane(std::size_t(file.page.width) * file.page.height);
    frame->readCurrentPlane(plane.data(), file.page.width);
    // `plane[1]` is the pixel at x = 1, y = 0 of directory 0.
    EXPECT_EQ(static_cast<unsigned char>(plane[1]), expectedSample(pageOf(file, 0), 0, 1, 0, 0, {}));
    // Only the first directory is read: directory 1 differs in size.
    frame->setCurrentPlane(1);
    // Plane 1 would be directory 1, which is not part of any frame, so the read is out of range.
    EXPECT_THROW(frame->readCurrentPlane(plane.data(), file.page.width), std::out_of_range);
}

// Directories of one file that differ from the one holding the blobs (the last, whose geometry the frames
// are reported in): in how they store their pixels, or in their geometry.
struct DirectoryVariation {
    const char* name;
    unsigned directories;
    unsigned compPlanes;
    std::function<void(TiffSpec&)> page;
    std::function<void(unsigned d, TiffSpec&)> vary;
    // Directories of another geometry than the frames': their frames' reads fail.
    std::vector<unsigned> foreign;
};

// Lets googletest print a variation by its name instead of its bytes.
void PrintTo(const DirectoryVariation& v, std::ostream* out) {
    *out << v.name;
}

// A `compPlanes` of 1 is left unset, which the frame table shows gives one plane per directory,
// like an explicit 1.
PrivateTiff variedFile(const DirectoryVariation& v) {
    PrivateTiff file;
    if (v.page)
        v.page(file.page);
    file.directories = v.directories;
    if (v.compPlanes != 1)
        file.compPlanes = v.compPlanes;
    file.vary = v.vary;
    file.data = namedBlob({{u"Custom", textBytes("x")}});
    return file;
}

void tiles(TiffSpec& spec, std::uint32_t size) {
    spec.tileWidth = spec.tileLength = size;
}

// The blobs are left in the last directory, so its storage and geometry are the frames'. The
// `foreign` entries therefore name earlier directories.
const DirectoryVariation variations[] = {
    // Storage only: every frame reads its own directories' pixels, by every path.
    {"rows_per_strip_4_then_2",
     3,
     1,
     [](TiffSpec& s) { s.rowsPerStrip = 2; },
     [](unsigned d, TiffSpec& s) { s.rowsPerStrip = d == 0 ? 4 : 2; },
     {}},
    {"rows_per_strip_2_then_7",
     2,
     1,
     {},
     [](unsigned d, TiffSpec& s) { s.rowsPerStrip = d == 0 ? 2 : 7; },
     {}},
    {"tiled_then_striped", 2, 1, {}, [](unsigned d, TiffSpec& s) { tiles(s, d == 0 ? 16 : 0); }, {}},
    {"striped_then_tiled", 2, 1, {}, [](unsigned d, TiffSpec& s) { tiles(s, d == 0 ? 0 : 16); }, {}},
    {"tiles_32_then_16", 2, 1, {}, [](unsigned d, TiffSpec& s) { tiles(s, d == 0 ? 32 : 16); }, {}},
    {"compressions",
     3,
     1,
     {},
     [](unsigned d, TiffSpec& s) {
         // Directories 0, 1 and 2 use LZW, Deflate and no compression.
         s.compression = d == 0 ? COMPRESSION_LZW : d == 1 ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE;
     },
     {}},
    {"rgb16_tiled_then_striped",
     2,
     1,
     [](TiffSpec& s) {
         s.photometric = PHOTOMETRIC_RGB;
         s.samples = 3;
         s.bits = 16;
     },
     [](unsigned d, TiffSpec& s) { tiles(s, d == 0 ? 16 : 0); },
     {}},
    {"two_planes_in_strips_and_tiles",
     4,
     2,
     [](TiffSpec& s) { s.bits = 16; },
     [](unsigned d, TiffSpec& s) {
         // Even directories are tiled and odd ones striped at 3 rows. The first frame's two
         // directories are Deflate and the second frame's uncompressed, so each frame mixes
         // layouts.
         if (d % 2 == 0)
             tiles(s, 16);
         else
             s.rowsPerStrip = 3;
         s.compression = d < 2 ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE;
     },
     {}},
    // Geometry: the frames of the directories that differ fail, and read as zeros without stop-on-error.
    {"16_bits_then_8", 2, 1, {}, [](unsigned d, TiffSpec& s) { s.bits = d == 0 ? 16 : 8; }, {0}},
    {"rgb_then_grey",
     2,
     1,
     {},
     [](unsigned d, TiffSpec& s) {
         // Only directory 0 is RGB; the last directory, and therefore the frame, is grey.
         if (d == 0) {
             s.photometric = PHOTOMETRIC_RGB;
             s.samples = 3;
         }
     },
     {0}},
    {"contiguous_then_separate_rgb",
     2,
     1,
     [](TiffSpec& s) {
         s.photometric = PHOTOMETRIC_RGB;
         s.samples = 3;
     },
     [](unsigned d, TiffSpec& s) { s.planar = d == 0 ? PLANARCONFIG_CONTIG : PLANARCONFIG_SEPARATE; },
     {0}},
    {"float_then_unsigned",
     2,
     1,
     [](TiffSpec& s) { s.bits = 32; },
     [](unsigned d, TiffSpec& s) { s.sampleFormat = d == 0 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT; },
     {0}},
    {"white_is_zero_then_black_is_zero",
     2,
     1,
     {},
     [](unsigned d, TiffSpec& s) {
         s.photometric = d == 0 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
     },
     {0}},
    // Two planes a frame whose first planes are of another depth: the multi-plane copies get zeros for
    // them, never what their scratch held.
    {"two_planes_8_and_16_bits",
     4,
     2,
     {},
     [](unsigned d, TiffSpec& s) { s.bits = d % 2 == 0 ? 8 : 16; },
     {0, 2}},
};

class PrivateTagDirectories : public testing::TestWithParam<DirectoryVariation> {};

TEST_P(PrivateTagDirectories, FramesReadTheirOwnStorageAndRefuseAnotherGeometry) {
    const DirectoryVariation& v = GetParam();
    const PrivateTiff file = variedFile(v);
    const Opened o = openBytes(writePrivateTiff(file));
    ASSERT_NE(zanFormat(o), nullptr);
    // Integer division of the directory count gives the frame count, with any leftover directories
    // dropped.
    const unsigned frames = v.directories / v.compPlanes;
    ASSERT_EQ(zanFormat(o)->frameCount(), frames);
    const auto foreign = [&](unsigned d) {
        return std::find(v.foreign.begin(), v.foreign.end(), d) != v.foreign.end();
    };
    for (unsigned f = 0; f < frames; ++f) {
        bool anyForeign = false;
        // A frame is handled as failing as soon as any one of its directories is foreign.
        for (unsigned p = 0; p < v.compPlanes; ++p)
            anyForeign = anyForeign || foreign(f * v.compPlanes + p);
        if (!anyForeign) {
            expectFramePixels(*o.device, file, f, v.compPlanes);
            continue;
        }
        // Under stop-on-error every read of the frame fails, naming the directory.
        auto frame = o.device->imageData(f);
        frame->open(IoImageDataDevice::Read);
        frame->setPropertyInt(IoImageDataDevice::StopOnError, 1);
        // A packed line of the frame; the buffer holds the whole frame's height of such lines.
        const long line = frame->packedLineSize(1);
        std::vector<char> packed(static_cast<std::size_t>(line * frame->height()));
        const std::string message =
            messageOf<std::runtime_error>([&] { frame->packedImage(packed.data(), line); });
        // `rfind(…, 0) == 0` checks the message starts with the prefix. The named directory is the
        // frame's first: for two planes, frame 1 names directory 2.
        EXPECT_EQ(message.rfind("TifFileDevice::ZanFormat: directory " + std::to_string(f * v.compPlanes), 0),
                  0u)
            << message;
        // Stop-on-error off this time, with the foreign planes expected as zeros.
        expectFramePixels(*o.device, file, f, v.compPlanes, foreign);
    }
}

// Bands of rows of every plane (as the packed copy of a large frame reads them, one plane at a time, and as
// the copies of whole planes read all of them at once) hold what the planes read one by one hold, whichever
// storage each directory has: bands on the frame's strips or tiles, and bands that end at the bottom.
TEST_P(PrivateTagDirectories, BandsOfRowsReadAsTheWholePlanes) {
    const DirectoryVariation& v = GetParam();
    const Opened o = openBytes(writePrivateTiff(variedFile(v)));
    for (unsigned f = 0; f < v.directories / v.compPlanes; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        auto frame = o.device->imageData(f);
        frame->open(IoImageDataDevice::Read);
        // `stride` is one row of one plane in bytes, and `whole` stacks the planes one after
        // another, each `height` rows.
        const long planes = frame->planes(), height = frame->height(),
                   stride = frame->width() * frame->componentsPerPixel() * frame->bytesPerComponent();
        std::vector<char> whole(static_cast<std::size_t>(stride * height * planes));
        for (long p = 0; p < planes; ++p) {
            frame->setCurrentPlane(p);
            frame->readCurrentPlane(whole.data() + p * height * stride, stride);
        }
        // `block` is the rows of a strip, or a tile's length when the frame is tiled. Bands are
        // cut at multiples of it.
        long block = 0, tileWidth = 0;
        if (!frame->isStriped(&block))
            frame->isTiled(&tileWidth, &block);
        auto& rows = dynamic_cast<TifFileDevice::ImageData&>(*frame);
        // Every first plane is tried, reading either that plane alone or all the planes from it to
        // the last.
        for (long first = 0; first < planes; ++first)
            for (long count : {1L, planes - first})
                for (long y = 0; y < height; y += 2 * block) {
                    const long n = std::min(2 * block, height - y);
                    // Prefilled with 0xA5 so rows the read skips cannot equal the reference.
                    std::vector<char> band(static_cast<std::size_t>(stride * n * count), static_cast<char>(0xA5));
                    // The band holds `count` planes one after another, each `n` rows of `stride`
                    // bytes, and is compared plane by plane with the same rows of `whole`.
                    rows.readPlaneRows(band.data(), stride, first, count, y, n);
                    for (long k = 0; k < count; ++k)
                        ASSERT_EQ(std::memcmp(band.data() + k * n * stride,
                                              whole.data() + ((first + k) * height + y) * stride,
                                              static_cast<std::size_t>(n * stride)),
                                  0)
                            << "planes " << first << " + " << count << ", rows " << y << " + " << n;
                }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PrivateTagDirectories, testing::ValuesIn(variations),
                         [](const testing::TestParamInfo<DirectoryVariation>& info) {
                             return info.param.name;
                         });

TEST(PrivateTagFrames, ADirectoryOfAnotherGeometryIsNamedWithBothGeometries) {
    // Variation 8 is "16_bits_then_8": directory 0 holds 16-bit samples, while the frame takes 8
    // bits from the last directory.
    const Opened o = openBytes(writePrivateTiff(variedFile(variations[8])));
    auto frame = o.device->imageData(0);
    frame->open(IoImageDataDevice::Read);
    // The reported depth is the frame's, taken from the last directory, not the 16 bits of
    // directory 0.
    EXPECT_EQ(frame->bitsPerComponentStored(), 8);
    frame->setPropertyInt(IoImageDataDevice::StopOnError, 1);
    // One 8-bit plane of 37 × 23 pixels. The message gives the directory's actual geometry first,
    // then the frame's.
    std::vector<char> plane(37 * 23);
    ZAN_EXPECT_THROW_MSG(frame->readCurrentPlane(plane.data(), 37), std::runtime_error,
                         "TifFileDevice::ZanFormat: directory 0 holds 37 x 23 pixels of 1 samples of 16 bits "
                         "(format 1, photometric 1, planar 1), not 37 x 23 pixels of 1 samples of 8 bits "
                         "(format 1, photometric 1, planar 1)");
}

// Directories of one sequence may store their samples with other predictors and codecs: each is decoded
// with its own, in either byte order, and a block that fails is named with its own directory.
TEST(PrivateTagFrames, EachDirectoryIsDecodedWithItsOwnPredictor) {
    // Both byte orders, since the horizontal predictor undoes differences on 16-bit samples whose
    // order depends on the file.
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        PrivateTiff file;
        file.page.bits = 16;
        file.page.bigEndian = bigEndian;
        file.page.compression = COMPRESSION_ADOBE_DEFLATE;
        file.directories = 3;
        // Directory 0 has no predictor, 1 the horizontal one with Deflate, and 2 the horizontal
        // one with LZW.
        file.vary = [](unsigned d, TiffSpec& spec) {
            spec.predictor = d == 0 ? PREDICTOR_NONE : PREDICTOR_HORIZONTAL;
            if (d == 2)
                spec.compression = COMPRESSION_LZW;
        };
        file.data = namedBlob({{u"Custom", textBytes("x")}});
        std::vector<char> bytes = writePrivateTiff(file);
        {
            const Opened o = openBytes(bytes);
            // Read out of file order, so no directory is decoded right after the one before it in
            // the file.
            for (unsigned f : {2u, 0u, 1u})
                expectFramePixels(*o.device, file, f, 1);
        }
        // A damaged zlib header in strip 1 of directory 1.
        TempDir dir;
        writeBytes(dir.file("private.tif"), bytes);
        // libtiff, on a copy written to disk, gives the file offset of strip 1 of directory 1. The
        // bytes in memory are then changed at that offset.
        TIFF* tif = openQuietly(dir.file("private.tif"));
        ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
        const std::uint64_t at = TIFFGetStrileOffset(tif, 1);
        TIFFClose(tif);
        // Overwriting the first two bytes of the Deflate stream breaks its zlib header.
        bytes[at] = bytes[at + 1] = static_cast<char>(0xFF);
        const Opened o = openBytes(bytes);
        auto frame = o.device->imageData(1);
        frame->open(IoImageDataDevice::Read);
        frame->setPropertyInt(IoImageDataDevice::StopOnError, 1);
        // One 16-bit plane, with a stride of 37 × 2 bytes a row.
        std::vector<char> plane(37 * 23 * 2);
        try {
            frame->readCurrentPlane(plane.data(), 37 * 2);
            ADD_FAILURE() << "the damaged strip read";
        } catch (const std::runtime_error& e) {
            // Only the prefix is fixed; the decoder's own words after "ZIPDecode: " are not
            // checked.
            EXPECT_EQ(std::string(e.what()).rfind(
                          "TIFFReadEncodedStrip failed: strip 1 of directory 1 of a TIFF in "
                          "memory: ZIPDecode: ",
                          0),
                      0u)
                << e.what();
        }
    }
}

// Any frame is read from where the open found its directories, in any order, each plane whole; a directory
// whose block table is shorter than its blocks is damaged there (libtiff's complaint is listened to when it
// loads the directory), while the others read.
TEST(PrivateTagFrames, FramesReadInAnyOrderAndAShortBlockTableIsDamage) {
    // 36 directories at 3 planes give 12 frames.
    PrivateTiff file;
    file.directories = 36;
    file.compPlanes = 3.0;
    file.data = namedBlob({{u"Custom", textBytes("x")}});
    std::vector<char> bytes = writePrivateTiff(file);
    {
        const Opened o = openBytes(bytes);
        // Frame 7 is read twice in a row, so a second read of the same frame must give the same
        // pixels.
        for (unsigned f : {11u, 0u, 7u, 7u, 3u, 10u})
            expectFramePixels(*o.device, file, f, 3);
    }
    // Directory 22 (frame 7, plane 1) keeps one entry of its StripOffsets table.
    TempDir dir;
    writeBytes(dir.file("private.tif"), bytes);
    TIFF* tif = openQuietly(dir.file("private.tif"));
    ASSERT_EQ(TIFFSetDirectory(tif, 22), 1);
    // The offset of directory 22's entry table, where the tag entries are patched below.
    const std::uint64_t ifd = TIFFCurrentDirOffset(tif);
    TIFFClose(tif);
    // A little-endian 16-bit read; the file is written little-endian here.
    const auto u16 = [&](std::uint64_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) |
                                     static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    bool patched = false;
    // A TIFF directory holds its entry count in 2 bytes, then 12-byte entries: tag, type, then the
    // value count at byte 4. Setting that count's low byte to 1 leaves one offset, since the table
    // held only 5 entries.
    for (unsigned e = 0; e < u16(ifd); ++e)
        if (u16(ifd + 2 + 12 * e) == TIFFTAG_STRIPOFFSETS) {
            bytes[ifd + 2 + 12 * e + 4] = 1;
            patched = true;
        }
    ASSERT_TRUE(patched);
    const Opened o = openBytes(bytes);
    // The neighbouring frames 8 and 6 still read whole, so the damage stays within frame 7.
    for (unsigned f : {8u, 6u})
        expectFramePixels(*o.device, file, f, 3);
    auto frame = o.device->imageData(7);
    frame->open(IoImageDataDevice::Read);
    frame->setPropertyInt(IoImageDataDevice::StopOnError, 1);
    // Three 8-bit planes of 37 × 23, packed.
    std::vector<char> packed(37 * 23 * 3);
    ZAN_EXPECT_THROW_MSG(
        frame->packedImage(packed.data(), 37 * 3), std::runtime_error,
        "TifFileDevice::ImageData::readPlaneRows failed: strip 1 of directory 22 of a TIFF "
        "in memory: the directory's StripOffsets table holds 1 of its 5 entries, none for it");
}

// Each directory gets its own palette from its seed. A pixel value must map through the colour map
// of the directory it came from.
TEST(PrivateTagFrames, EachDirectoryIsLookedUpInItsOwnColourMap) {
    PrivateTiff file;
    file.page.photometric = PHOTOMETRIC_PALETTE;
    file.page.bits = 8;
    file.directories = 3;
    file.vary = [](unsigned d, TiffSpec& spec) { spec.paletteSeed = d; };
    file.data = namedBlob({{u"Custom", textBytes("x")}});
    const Opened o = openBytes(writePrivateTiff(file));
    // Frames 2, 0, 1: the palette of the directory read before does not stay.
    for (unsigned f : {2u, 0u, 1u})
        expectFramePixels(*o.device, file, f, 1);
}

// ---- Files without blobs.

TEST(PrivateTagFallback, APlainMultiPageTiffReadsItsFirstDirectory) {
    // No private tags, so the plain format is used. Directory 2 differs in depth but is never
    // read.
    PrivateTiff file; // no blobs at all
    file.directories = 3;
    file.vary = [](unsigned d, TiffSpec& spec) {
        if (d == 2)
            spec.bits = 16;
    };
    const Opened o = openBytes(writePrivateTiff(file));
    EXPECT_EQ(zanFormat(o), nullptr);
    EXPECT_EQ(o.device->sequenceCount(), 1u);
    EXPECT_TRUE(o.device->experiment().is_null());
    // The depth comes from the first directory, not from the 16-bit third one.
    EXPECT_EQ(o.device->attributes()["bitsPerComponentInMemory"], 8);
    auto frame = o.device->imageData(0);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    frame->setPropertyInt(IoImageDataDevice::StopOnError, 1);
    // One 8-bit component and one plane: only the first page is exposed.
    const Geometry geometry{"plain", file.page.width, file.page.height, 8, 8, 1, 1, 1};
    expectReadPathsMatch(*frame,
                         {geometry, [&](long p, long x, long y,
                                        long c) { return expectedSample(pageOf(file, 0), p, x, y, c, {}); }},
                         FrameDevice::Tiff);
}

// ---- Blob layouts.

TEST(PrivateTagBlobs, NamesRepeatsAndEmptyItemLists) {
    const ByteVector named =
        namedBlob({{u"A\u0142", textBytes("first")}, {u"AB", textBytes("second")}, {u"", {}}});
    // The parse gives a map keyed by name. A repeated name keeps the first entry, and an empty
    // name with an empty value is still an entry.
    const auto entries = ZanFormat::parseNamedEntries(named, "ZANData");
    ASSERT_EQ(entries.size(), 2u);
    // 0x0142 keeps its low byte 0x42 ("B"): both names read "AB", and the first entry stays.
    const auto& ab = entries.at("AB");
    EXPECT_EQ(std::string(named.data() + ab.offset, ab.size), "first");
    EXPECT_EQ(entries.at("").size, 0u);

    // Within one name a repeated index keeps its first item. A second entry named "S" is dropped
    // whole, and a name with no items is kept with an empty item list.
    const ByteVector seq =
        sequenceBlob({{u"S", {{3, textBytes("three")}, {3, textBytes("again")}, {1, textBytes("one")}}},
                      {u"S", {{7, textBytes("dropped")}}},
                      {u"Empty", {}}});
    const auto items = ZanFormat::parseSequenceEntries(seq, "ZANDataSeq");
    ASSERT_EQ(items.size(), 2u);
    ASSERT_EQ(items.at("S").size(), 2u);
    const auto& three = items.at("S").at(3);
    EXPECT_EQ(std::string(seq.data() + three.offset, three.size), "three");
    EXPECT_TRUE(items.at("Empty").empty());
    // An empty blob parses to an empty map rather than throwing.
    EXPECT_TRUE(ZanFormat::parseNamedEntries({}, "ZANData").empty());
}

// Little-endian u32 at offset of a blob.
void put32(ByteVector& blob, std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        blob[offset + i] = static_cast<char>(v >> (8 * i));
}

TEST(PrivateTagBlobs, LayoutsThatRunPastTheBlobAreRefused) {
    // Named blob of one entry "ab" = 2 units: count at 0, n at 4, name at 8, size at 12, offset at 16, value
    // at 20. Sequence blob of "ab" with one item: k at 12, index at 16, size at 20, offset at 24, value
    // at 28.
    const ByteVector named = namedBlob({{u"ab", textBytes("value")}});
    const ByteVector seq = sequenceBlob({{u"ab", {{0, textBytes("value")}}}});
    // Takes the blob by value, so each case changes its own copy.
    const auto mutated = [](ByteVector blob, std::size_t offset, std::uint32_t v) {
        put32(blob, offset, v);
        return blob;
    };
    const std::string prefix = "TifFileDevice::ZanFormat: ";
    const struct {
        const char* what;
        bool sequence;
        ByteVector blob;
        std::string message;
    } cases[] = {
        {"short count", false, ByteVector(3),
         "ZANData entry 0: entry count of 4 bytes at offset 0 runs past the blob's 3 bytes"},
        {"count beyond entries", false, mutated(named, 0, 2),
         "ZANData entry 1: name of 3940074220 bytes at offset 24 runs past the blob's 25 bytes"},
        {"name past the end", false, mutated(named, 4, 0x7FFFFFFF),
         "ZANData entry 0: name of 4294967294 bytes at offset 8 runs past the blob's 25 bytes"},
        {"name of 2^32 - 1 units", false, mutated(named, 4, 0xFFFFFFFF),
         "ZANData entry 0: name of 8589934590 bytes at offset 8 runs past the blob's 25 bytes"},
        {"value past the end", false, mutated(named, 12, 6),
         "ZANData entry 0 (\"ab\"): value of 6 bytes at offset 20 runs past the blob's 25 bytes"},
        {"offset and size wrap in 32 bits", false, mutated(mutated(named, 12, 0xFFFFFFFF), 16, 0x10),
         "ZANData entry 0 (\"ab\"): value of 4294967295 bytes at offset 16 runs past the blob's 25 bytes"},
        {"items past the end", true, mutated(seq, 12, 0x20000000),
         "ZANDataSeq entry 0: item size of 4 bytes at offset 32 runs past the blob's 33 bytes"},
        {"item value past the end", true, mutated(seq, 24, 29),
         "ZANDataSeq entry 0 (\"ab\"): value of 5 bytes at offset 29 runs past the blob's 33 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = messageOf<std::runtime_error>([&] {
            if (c.sequence)
                ZanFormat::parseSequenceEntries(c.blob, "ZANDataSeq");
            else
                ZanFormat::parseNamedEntries(c.blob, "ZANData");
        });
        EXPECT_EQ(message, prefix + c.message);
    }

    // The open of a file with such a blob fails and leaves the device closed.
    PrivateTiff file;
    // Only the variant sequence blob is damaged. The message names it "ZANVariantSeq", showing
    // that each blob is checked under its own name.
    file.variantSeq = mutated(seq, 24, 29);
    const std::vector<char> bytes = writePrivateTiff(file);
    TifFileDevice device(bytes.size(), bytes.data());
    ZAN_EXPECT_THROW_MSG(device.open(IoDevice::Read, 0, nullptr), std::runtime_error,
                         prefix +
                             "ZANVariantSeq entry 0 (\"ab\"): value of 5 bytes at offset 29 runs past the "
                             "blob's 33 bytes");
    // A refused open leaves the device unopened.
    EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
}

// ---- Which blob answers which question.

TEST(PrivateTagLookups, MetadataOfFrameZeroOnlyAndCustomLookupsInTheirOwnBlobs) {
    PrivateTiff file;
    // Metadata of frames 1 and 2 only: no metadata part, and the XML blob's frame 0 is not consulted.
    file.dataSeq = sequenceBlob({{u"MetadataTiffV1_0",
                                  {{1, liteVariantBytes(metadataPart, kMetadataRoot)},
                                   {2, liteVariantBytes(metadataPart, kMetadataRoot)}}},
                                 {u"Both", {{0, textBytes("data")}}}});
    file.variantSeq =
        sequenceBlob({{u"MetadataTiffV1_0", {{0, xmlVariantBytes(metadataPart, kMetadataRoot)}}},
                      {u"Both", {{0, xmlVariantBytes(notesPart, "Notes")}}}});
    // Twenty zero bytes of times: two zero doubles and four bytes left over.
    file.data = namedBlob({{u"AcqTimesCache", ByteVector(20, 0)}, {u"One", textBytes("data")}});
    file.variant = namedBlob({{u"Two", xmlVariantBytes(notesPart, "Notes")}});
    const Opened o = openBytes(writePrivateTiff(file));
    // The metadata part is built from frame 0's data-sequence entry only. With none stored there,
    // the XML blob's frame-0 entry does not stand in.
    EXPECT_FALSE(o.device->rawMetadata().contains("Metadata_dic"));
    // `customData` answers from the data blobs and `customMetadata` from the variant blobs, so the
    // same name "Both" gives a different answer from each.
    EXPECT_EQ(o.impl->customData("Both", 0), textBytes("data"));
    EXPECT_EQ(o.device->customMetadata("Both", 0),
              Zan::JsonMetadata::jsonFromSerializedVariant(xmlVariantBytes(notesPart, "Notes")));
    EXPECT_EQ(o.impl->customData("One"), textBytes("data"));
    // "One" is stored only as data, so it has no metadata.
    EXPECT_TRUE(o.device->customMetadata("One").is_null());
    // "Two" is stored only as a variant, so it has no custom data.
    EXPECT_TRUE(o.impl->customData("Two").empty());
    EXPECT_FALSE(o.device->customMetadata("Two").is_null());
}

TEST(PrivateTagLookups, FramesBeyondTheStoredTimesHaveNone) {
    PrivateTiff file;
    file.directories = 3;
    // 20 bytes: two times, the remainder ignored.
    ByteVector times = doubleBytes({5.0, 7.5});
    times.resize(20, 1);
    file.data = namedBlob(
        {{u"AcqTimesCache", times},
         {u"ExperimentTiffV1_0", liteVariantBytes(level(TimeLevel, timePars(3)), kExperimentRoot)}});
    file.dataSeq =
        sequenceBlob({{u"MetadataTiffV1_0", {{0, liteVariantBytes(metadataPart, kMetadataRoot)}}}});
    const Opened o = openBytes(writePrivateTiff(file));
    ASSERT_EQ(o.device->sequenceCount(), 3u);
    // Frame 1's time is the second stored double.
    EXPECT_EQ(o.device->frameMetadata(1, "/channels/0/time/relativeTimeMs"), 7.5);
    const json third = o.device->frameMetadata(2, "");
    ASSERT_TRUE(third["channels"].is_array());
    // No stored time: the frame has the global time of the file, not another frame's.
    EXPECT_EQ(third["/channels/0/time/relativeTimeMs"_json_pointer], 0.0);
}

// ---- libtiff's other users.

TEST(PrivateTagRegistration, OnlyThisDevicesHandlesLearnThePrivateTags) {
    // One device opens the file first, so any tag registration it does has happened before libtiff
    // is used directly.
    PrivateTiff file;
    file.data = namedBlob({{u"Custom", textBytes("x")}});
    const std::vector<char> bytes = writePrivateTiff(file);
    const Opened o = openBytes(bytes);
    ASSERT_NE(zanFormat(o), nullptr);
    TempDir dir;
    const std::string path = dir.file("other.tif");
    writeBytes(path, bytes);
    TIFF* tif = openQuietly(path);
    // A second handle, opened with libtiff directly on a copy of the same bytes, is asked how it
    // knows the private data tag.
    const TIFFField* field = TIFFFindField(tif, Zan::ZanDataTag, TIFF_ANY);
    ASSERT_NE(field, nullptr);
    // Anonymous means libtiff made up the field only on reading the file. The device's tag
    // definitions stayed with the device's own handles.
    EXPECT_TRUE(TIFFFieldIsAnonymous(field)) << "a handle of another user of libtiff got our tag definitions";
    TIFFClose(tif);
}

} // namespace
