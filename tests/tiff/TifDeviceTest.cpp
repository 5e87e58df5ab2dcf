// The TIFF device as a whole: names, open and close, the documents of a plain TIFF, geometry rules, the
// frame device's cursors and errors, damaged files with stop-on-error on and off, and libtiff's messages.

#include "TifTestSupport.h"

#include <io/Exception.h>
#include <support/DamagedTiffs.h>
#include <support/Expect.h>
#include <support/TempDir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ZanTest;
using Zan::IoDevice;
using Zan::IoImageDataDevice;
using Zan::TifFileDevice;
using json = nlohmann::json;

namespace {

// Writes spec with writeTiff into a temporary folder that exists only for this call and reads the
// file back, so tests can damage the bytes or open them from memory.
std::vector<char> fixtureBytes(const TiffSpec& spec) {
    TempDir dir;
    const std::string path = dir.file("f.tif");
    writeTiff(path, spec);
    return readBytes(path);
}

// Members are destroyed in reverse order: frame first, then device, then bytes. The device is
// built over a pointer into bytes, so the buffer outlives both users.
struct Opened {
    std::vector<char> bytes;
    std::unique_ptr<TifFileDevice> device;
    std::unique_ptr<IoImageDataDevice> frame;
};

// The bytes go into o before the device is built over o.bytes.data(). Returning o moves the
// vector, and a moved vector keeps its storage, so the device's pointer stays valid in the
// caller's copy.
Opened openFixture(const TiffSpec& spec) {
    Opened o{fixtureBytes(spec), nullptr, nullptr};
    o.device = std::make_unique<TifFileDevice>(o.bytes.size(), o.bytes.data());
    // The helper returns a value, and gtest's ASSERT macros only work in functions returning void.
    // So a fixture that fails to open throws instead, which fails the calling test.
    if (!o.device->open(IoDevice::Read, 0, nullptr))
        throw std::runtime_error("fixture does not open");
    o.frame = o.device->imageData(0);
    // The frame is opened for reading without checking the result; a failure shows up in the
    // test's later reads.
    o.frame->open(IoImageDataDevice::Read);
    return o;
}

TEST(TifDevice, NamesAreAcceptedByTheTextAfterTheirLastDot) {
    const struct {
        const char* name;
        bool accepted;
    } names[] = {{"scan.TIF", true},     {"scan.Tiff", true},  {"stack.STK", true},      {"a/b.tif", true},
                 {"scan.tif.gz", false}, {"scan.tifx", false}, {"dir.tif/name.x", false}};
    // Each name is asked twice, once as a narrow string and once widened byte by byte, which gives
    // the same text for these ASCII names.
    for (const auto& n : names) {
        EXPECT_EQ(TifFileDevice::isAcceptableFilename(std::string(n.name)), n.accepted) << n.name;
        const std::string narrow(n.name);
        EXPECT_EQ(TifFileDevice::isAcceptableFilename(std::wstring(narrow.begin(), narrow.end())),
                  n.accepted);
    }
    // A suffix holding the dotted capital I (U+0130) is refused: no case folding of that letter
    // may let the name pass as .tif.
    EXPECT_FALSE(TifFileDevice::isAcceptableFilename(std::wstring(L"scan.t\u0130f")));
    // A name without "." is refused rather than raising out_of_range: the devices' name tests are asked in
    // turn, and one that throws would hide the next.
    EXPECT_FALSE(TifFileDevice::isAcceptableFilename(std::string("scan")));
    EXPECT_FALSE(TifFileDevice::isAcceptableFilename(std::wstring(L"scan")));
}

TEST(TifDevice, AClosedDeviceRefusesWhatNeedsAnOpenFile) {
    // A device built without a file or bytes has nothing to open, so open returns false and the
    // device keeps no name.
    TifFileDevice device;
    EXPECT_FALSE(device.open(IoDevice::Read, 0, nullptr));
    EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
    EXPECT_EQ(device.filename(), "");
    // Each of these needs an open file and must throw logic_error "device is not open", not return
    // an empty result.
    const std::vector<std::function<void()>> needOpen = {
        [&] { device.close(); },
        [&] { device.sequenceCount(); },
        [&] { device.sequenceIndex({}, nullptr); },
        [&] { device.loopIndexes(0); },
        [&] { device.allLoopIndexes(); },
        [&] { device.rawMetadata(); },
        [&] { device.attributes(); },
        [&] { device.setAttributes(json::object()); },
        [&] { device.metadata(); },
        [&] { device.setMetadata(json::object()); },
        [&] { device.frameMetadata(0, ""); },
        [&] { device.experiment(); },
        [&] { device.textInfo(); },
        [&] { device.imageData(0); },
        [&] { device.customMetadata("x"); },
        [&] { device.customMetadata("x", 0); },
    };
    for (const auto& call : needOpen)
        ZAN_EXPECT_THROW_MSG(call(), std::logic_error, "device is not open");
    // The three setters report that they are not implemented even on a closed device, so they fail
    // on that before any check of the open state.
    ZAN_EXPECT_THROW_MSG(device.setTextInfo(json()), std::logic_error,
                         "TifFileDevice::setTextInfo not implemented");
    ZAN_EXPECT_THROW_MSG(device.setExperiment(json()), std::logic_error,
                         "TifFileDevice::setExperiment not implemented");
    ZAN_EXPECT_THROW_MSG(device.setFrameMetadata(0, json()), std::logic_error,
                         "TifFileDevice::setFrameMetadata not implemented");
}

TEST(TifDevice, OpenTakesReadWriteAndAppendOnlyAndLeavesNothingOpenWhenItFails) {
    TempDir dir;
    const std::string path = dir.file("modes.tif");
    writeTiff(path, TiffSpec{});
    TifFileDevice device(path);
    // Update is refused with Read and with Write alike, and the refusals leave the device not
    // open.
    EXPECT_FALSE(device.open(IoDevice::Read | IoDevice::Update, 0, nullptr));
    EXPECT_FALSE(device.open(IoDevice::Write | IoDevice::Update, 0, nullptr));
    EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
    // The code argument starts at 77 so the check after opening shows that a successful open
    // leaves it untouched.
    int code = 77;
    ASSERT_TRUE(device.open(IoDevice::Read, 3, &code));
    EXPECT_EQ(code, 77);
    EXPECT_EQ(device.openMode(), IoDevice::Read);
    EXPECT_EQ(device.filename(), path);
    // A second open of an open device is a misuse and throws; it is not reported as a failed open.
    ZAN_EXPECT_THROW_MSG(device.open(IoDevice::Read, 0, nullptr), std::logic_error, "already open");
    device.close();
    EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
    // Close is checked like the other calls: a second close throws, and a closed device may open
    // again.
    ZAN_EXPECT_THROW_MSG(device.close(), std::logic_error, "device is not open");
    ASSERT_TRUE(device.open(IoDevice::Read, 0, nullptr));

    const std::string junk = "II*\0 this is not a TIFF directory at all";
    TifFileDevice notTiff(junk.size(), junk.data());
    EXPECT_FALSE(notTiff.open(IoDevice::Read, 0, nullptr));
    EXPECT_FALSE(notTiff.open(IoDevice::Read, 0, nullptr)); // the byte device was closed again
    TifFileDevice missing(dir.file("missing.tif"));
    EXPECT_FALSE(missing.open(IoDevice::Read, 0, nullptr));
}

// Files whose tags the device cannot serve make open throw with a message naming the tag. Damaged
// headers, further down, make open return false instead.
TEST(TifDevice, FilesOfUnusableTagsAreRefusedAndReleased) {
    TiffSpec doubles;
    doubles.bits = 64;
    doubles.sampleFormat = SAMPLEFORMAT_IEEEFP;
    TiffSpec longs;
    longs.bits = 64;
    TiffSpec twoSampleRgb;
    twoSampleRgb.photometric = PHOTOMETRIC_RGB;
    twoSampleRgb.samples = 2;
    const struct {
        TiffSpec spec;
        const char* message;
    } cases[] = {{doubles, "TifFileDevice: floating-point samples of 64 bits are not supported"},
                 // Integers have no element to be handed out in either.
                 {longs, "TifFileDevice: samples of 64 bits are not supported"},
                 {twoSampleRgb, "TifFileDevice: RGB image of 2 samples per pixel"}};
    for (const auto& c : cases) {
        const std::vector<char> bytes = fixtureBytes(c.spec);
        TifFileDevice device(bytes.size(), bytes.data());
        ZAN_EXPECT_THROW_MSG(device.open(IoDevice::Read, 0, nullptr), std::runtime_error, c.message);
        EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
        // The byte device was closed: a second attempt fails the same way, not with "already open".
        ZAN_EXPECT_THROW_MSG(device.open(IoDevice::Read, 0, nullptr), std::runtime_error, c.message);
    }
}

TEST(TifDevice, DamagedHeadersAndDirectoriesMakeOpenFailAndLeaveNothingOpen) {
    const std::vector<char> good = fixtureBytes(TiffSpec{});
    // put32 copies the value in the host's byte order. That matches this little-endian ("II") file
    // only on a little-endian host, which the mutations below rely on.
    ASSERT_EQ(std::string(good.data(), 2), "II");
    std::uint32_t ifd = 0;
    // The first directory's offset is the 32-bit value at byte 4 of the header. The "entries past
    // the end" case overwrites the entry count stored there.
    std::memcpy(&ifd, good.data() + 4, 4);
    const auto put32 = [](std::vector<char>& b, std::size_t at, std::uint32_t v) {
        std::memcpy(&b[at], &v, 4);
    };
    const struct {
        const char* what;
        std::function<void(std::vector<char>&)> mutate;
    } cases[] = {
        {"byte order", [](std::vector<char>& b) { b[0] = b[1] = 'X'; }},
        {"version", [](std::vector<char>& b) { b[2] = b[3] = 0; }},
        {"first directory past the end",
         [&](std::vector<char>& b) { put32(b, 4, static_cast<std::uint32_t>(b.size() + 100)); }},
        {"first directory at 0", [&](std::vector<char>& b) { put32(b, 4, 0); }},
        {"entries past the end",
         [&](std::vector<char>& b) { b[ifd] = b[ifd + 1] = static_cast<char>(0xFF); }},
        {"only the header", [](std::vector<char>& b) { b.resize(8); }},
        {"empty", [](std::vector<char>& b) { b.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> bytes = good;
        c.mutate(bytes);
        TifFileDevice device(bytes.size(), bytes.data());
        // A failed open must leave nothing half open: the second attempt must fail the same way
        // rather than throw "already open".
        EXPECT_FALSE(device.open(IoDevice::Read, 0, nullptr));
        EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
        EXPECT_FALSE(device.open(IoDevice::Read, 0, nullptr)); // not "already open"
    }
}

TEST(TifDevice, APlainTiffIsOneFrameWithDocumentsFromItsTags) {
    TempDir dir;
    const std::string path = dir.file("plain.tif");
    TiffSpec spec;
    spec.bits = 16;
    // 1000 rows per strip covers all 23 rows, so the file has a single strip.
    spec.rowsPerStrip = 1000; // beyond the image: one strip of all rows
    writeTiff(path, spec);
    TifFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read, 0, nullptr));
    EXPECT_EQ(device.sequenceCount(), 1u);
    // With no loops, the only frame has an empty index. So there is one empty list, index {} maps
    // to 0, and {0} is refused.
    EXPECT_EQ(device.allLoopIndexes(), std::vector<std::vector<unsigned>>{{}});
    EXPECT_TRUE(device.loopIndexes(0).empty());
    EXPECT_THROW(device.loopIndexes(1), std::out_of_range);
    // The index starts at 9 so the check below proves sequenceIndex wrote 0 into it.
    unsigned index = 9;
    EXPECT_TRUE(device.sequenceIndex({}, &index));
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(device.sequenceIndex({0}, &index));
    // A plain TIFF has none of these documents: each comes back as a JSON null, not an empty
    // object.
    for (const json& nothing : {device.experiment(), device.textInfo(), device.frameMetadata(0, ""),
                                device.customMetadata("a"), device.customMetadata("a", 0)})
        EXPECT_TRUE(nothing.is_null());

    const json raw = device.rawMetadata();
    EXPECT_EQ(raw["Attributes_dic"]["uiWidthBytes_u32"], 76); // 37 x 2 bytes, rounded up to 4
    // With one strip over the image, the tile height reported is the whole image's 23 rows, and
    // the attributes have no tileHeightPx.
    EXPECT_EQ(raw["Attributes_dic"]["uiTileHeight_u32"], 23);
    const json attributes = device.attributes();
    EXPECT_EQ(attributes["sequenceCount"], 1);
    EXPECT_FALSE(attributes.contains("compressionType"));
    EXPECT_FALSE(attributes.contains("tileHeightPx")); // one strip over the whole image
    const json metadata = device.metadata();
    EXPECT_EQ(metadata["contents"]["channelCount"], 1);
    EXPECT_EQ(metadata.value(json::json_pointer("/channels/0/volume/bitsPerComponentInMemory"), json()), 16);

    auto frame = device.imageData(0);
    long rows = 0;
    EXPECT_TRUE(frame->isStriped(&rows));
    EXPECT_EQ(rows, 23);
}

TEST(TifDevice, DepthsAndLayoutsAreReportedByTheirRules) {
    // Builds a spec with a stored depth, a maximum sample value (-1 for none) and a sample format,
    // leaving the rest at the defaults.
    auto with = [](std::uint16_t bits, int max, std::uint16_t format = SAMPLEFORMAT_UINT) {
        TiffSpec s;
        s.bits = bits;
        s.maxSampleValue = max;
        s.sampleFormat = format;
        return s;
    };
    TiffSpec noRowsPerStrip;
    noRowsPerStrip.rowsPerStrip = 0;
    const struct {
        const char* what;
        TiffSpec spec;
        // stored and used are the bits per component in memory and the significant ones;
        // rowsPerStrip is what isStriped reports.
        long stored, used, rowsPerStrip;
    } cases[] = {
        {"12 bits, maximum 4095", with(12, 4095), 16, 12, 5},
        {"16 bits, maximum 4095", with(16, 4095), 16, 12, 5},
        {"16 bits, no maximum", with(16, -1), 16, 16, 5},
        // Maxima that name no depth from 9 to 16 bits fall back to the stored depth.
        {"12 bits, maximum 4096", with(12, 4096), 16, 12, 5},
        {"16 bits, maximum 255", with(16, 255), 16, 16, 5},
        {"16-bit floats", with(16, -1, SAMPLEFORMAT_IEEEFP), 32, 32, 5},
        {"no ROWSPERSTRIP", noRowsPerStrip, 8, 8, 23},
    };
    // The used depth comes from the maximum sample value when it is 2^n − 1 for an n from 9 to 16.
    // For example 4095 = 2^12 − 1 gives 12 used bits over 16 stored, while 4096 and 255 fall back
    // to the stored depth. Without ROWSPERSTRIP, one strip spans all 23 rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Opened o = openFixture(c.spec);
        EXPECT_EQ(o.frame->bitsPerComponentStored(), c.stored);
        EXPECT_EQ(o.frame->bitsPerComponentUsed(), c.used);
        long rows = 0;
        EXPECT_TRUE(o.frame->isStriped(&rows));
        EXPECT_EQ(rows, c.rowsPerStrip);
        EXPECT_EQ(o.device->attributes()["bitsPerComponentSignificant"], c.used);
    }
    TiffSpec uint32 = with(32, -1);
    // 32-bit unsigned integers open, unlike 64-bit ones, and are reported as "unsigned".
    EXPECT_EQ(openFixture(uint32).device->attributes()["pixelDataType"], "unsigned");
}

// Frames of 8 MiB and more are written past the cache: every pixel still arrives, at any alignment of the
// destination, and nothing beyond it is touched.
TEST(TifDevice, LargeFramesReadEveryPixel) {
    // Strips and 256-pixel tiles, raw and Deflate. At 2100 × 2050 16-bit samples the frame holds
    // 4200 × 2050 = 8,610,000 bytes, above the 8 MiB (8,388,608) the assertion below asks for.
    for (const bool tiles : {false, true})
        for (const std::uint16_t compression : {COMPRESSION_NONE, COMPRESSION_ADOBE_DEFLATE}) {
            TiffSpec spec;
            spec.width = 2100;
            spec.height = 2050;
            spec.bits = 16;
            spec.rowsPerStrip = 16;
            spec.tileWidth = spec.tileLength = tiles ? 256 : 0;
            spec.compression = compression;
            SCOPED_TRACE(fixtureName(spec));
            Opened o = openFixture(spec);
            const long stride = o.frame->packedLineSize(1);
            ASSERT_GE(stride * spec.height, 8L << 20);
            // A destination offset by 2 bytes tests an unaligned start. The 64 bytes after the
            // frame keep their 0x5A sentinel only if nothing is written past its last row.
            for (const long misalign : {0L, 2L}) {
                std::vector<char> out(static_cast<std::size_t>(stride * spec.height + misalign + 64), '\x5A');
                o.frame->packedImage(out.data() + misalign, stride);
                long wrong = 0;
                for (long y = 0; y < spec.height; ++y)
                    for (long x = 0; x < spec.width; ++x) {
                        std::uint16_t v = 0;
                        std::memcpy(&v, out.data() + misalign + y * stride + 2 * x, 2);
                        wrong += v != expectedSample(spec, 0, x, y, 0, {});
                    }
                EXPECT_EQ(wrong, 0);
                EXPECT_EQ(std::count(out.begin() + misalign + stride * spec.height, out.end(), '\x5A'), 64);
            }
        }
}

TEST(TifDevice, FrameCursorsFollowStripsAndTiles) {
    TiffSpec striped;
    striped.width = 300;
    striped.height = 40;
    striped.rowsPerStrip = 16;
    Opened s = openFixture(striped);
    // Strip cursors round down to the strip's first row: with 16 rows per strip, row 37 becomes 32
    // and row 15 becomes 0.
    s.frame->setCurrentStrip(37);
    EXPECT_EQ(s.frame->currentStrip(), 32);
    s.frame->setCurrentStrip(15);
    EXPECT_EQ(s.frame->currentStrip(), 0);
    // On a striped frame every tile call is an illegal call and throws logic_error, and tiled
    // frames below refuse strip calls the same way.
    ZAN_EXPECT_THROW_MSG(s.frame->setCurrentTile(0, 0), std::logic_error, "Illegal call");
    ZAN_EXPECT_THROW_MSG(s.frame->currentTileX(), std::logic_error, "Illegal call");
    ZAN_EXPECT_THROW_MSG(s.frame->readCurrentTile(nullptr, 1), std::logic_error, "Illegal call");
    EXPECT_EQ(s.frame->lineAlignment(), 1);
    EXPECT_EQ(s.frame->memoryMappedPlane(), nullptr);

    TiffSpec tiled = striped;
    tiled.tileWidth = tiled.tileLength = 256;
    Opened t = openFixture(tiled);
    // Tile cursors also round down to the tile's corner: (300, 10) with 256-pixel tiles gives
    // (256, 0).
    t.frame->setCurrentTile(300, 10);
    EXPECT_EQ(t.frame->currentTileX(), 256);
    EXPECT_EQ(t.frame->currentTileY(), 0);
    ZAN_EXPECT_THROW_MSG(t.frame->currentStrip(), std::logic_error, "Illegal call");
    ZAN_EXPECT_THROW_MSG(t.frame->setCurrentStrip(0), std::logic_error, "Illegal call");
    // A cursor beyond the frame is refused rather than wrapped into an unsigned position.
    std::vector<char> tile(256 * 256);
    // x = 600 lies past the 300-pixel width and −300 before it. Both are refused when the tile is
    // read, as is plane 1 of this one-plane frame.
    t.frame->setCurrentTile(600, 10);
    EXPECT_THROW(t.frame->readCurrentTile(tile.data(), 256), std::invalid_argument);
    t.frame->setCurrentTile(-300, 0);
    EXPECT_THROW(t.frame->readCurrentTile(tile.data(), 256), std::invalid_argument);
    t.frame->setCurrentTile(0, 0);
    t.frame->setCurrentPlane(1);
    EXPECT_THROW(t.frame->readCurrentTile(tile.data(), 256), std::invalid_argument);
}

TEST(TifDevice, FrameReadsAndWritesCheckTheirModeAndRectanglesAreNotImplemented) {
    Opened o = openFixture(TiffSpec{});
    // This frame device is never opened, so its reads fail as not readable. The opened one is
    // read-only and refuses every write.
    auto closed = o.device->imageData(0);
    std::vector<char> buffer(37 * 23);
    const std::string prefix = "TifFileDevice::ImageData::";
    ZAN_EXPECT_THROW_MSG(closed->readCurrentPlane(buffer.data(), 37), std::logic_error,
                         prefix + "readCurrentPlane: not radible");
    ZAN_EXPECT_THROW_MSG(closed->readCurrentStrip(buffer.data(), 37), std::logic_error,
                         prefix + "readCurrentStrip: not radible");
    ZAN_EXPECT_THROW_MSG(closed->readCurrentTile(buffer.data(), 37), std::logic_error,
                         prefix + "readCurrentTile: not radible");
    ZAN_EXPECT_THROW_MSG(o.frame->writeCurrentPlane(buffer.data(), 37), std::logic_error,
                         prefix + "writeCurrentPlane: not writable");
    ZAN_EXPECT_THROW_MSG(o.frame->writeCurrentStrip(buffer.data(), 37), std::logic_error,
                         prefix + "writeCurrentStrip: not writable");
    ZAN_EXPECT_THROW_MSG(o.frame->writeCurrentTile(buffer.data(), 37), std::logic_error,
                         prefix + "writeCurrentTile: not writable");
    ZAN_EXPECT_THROW_MSG(o.frame->readCurrentPlaneRect(buffer.data(), 37, {0, 0, 1, 1}), std::logic_error,
                         prefix + "readCurrentPlane: not implemented");
    ZAN_EXPECT_THROW_MSG(o.frame->writeCurrentPlaneRect(buffer.data(), 37, {0, 0, 1, 1}), std::logic_error,
                         prefix + "writeCurrentPlane: not implemented");
    // Frames of this read-only file have one directory.
    auto beyond = o.device->imageData(1);
    beyond->open(IoImageDataDevice::Read);
    EXPECT_THROW(beyond->readCurrentPlane(buffer.data(), 37), std::out_of_range);
    auto far = o.device->imageData(65536);
    far->open(IoImageDataDevice::Read);
    EXPECT_THROW(far->readCurrentPlane(buffer.data(), 37), std::out_of_range);

    // Used after its file was closed, a frame device says so instead of reaching a freed format.
    o.device->close();
    ZAN_EXPECT_THROW_MSG(o.frame->width(), std::logic_error,
                         prefix.substr(0, prefix.size() - 2) + ": the file is closed");
    ZAN_EXPECT_THROW_MSG(o.frame->readCurrentPlane(buffer.data(), 37), std::logic_error,
                         "TifFileDevice::ImageData: the file is closed");
}

// Offset of the first strip's data of a file with one strip per 5 rows.
std::uint64_t firstStripOffset(const std::vector<char>& bytes) {
    TempDir dir;
    const std::string path = dir.file("o.tif");
    writeBytes(path, bytes);
    TIFF* tif = openQuietly(path);
    const std::uint64_t offset = TIFFGetStrileOffset(tif, 0);
    TIFFClose(tif);
    return offset;
}

// Reads the whole plane into a buffer of sentinels, with stop-on-error as given.
std::vector<char> readWith(IoImageDataDevice& frame, int stopOnError, long bytes, long stride) {
    std::vector<char> out(static_cast<size_t>(bytes), static_cast<char>(0xA5));
    frame.setPropertyInt(IoImageDataDevice::StopOnError, stopOnError);
    frame.readCurrentPlane(out.data(), stride);
    return out;
}

TEST(TifDevice, AStripThatFailsToDecodeIsZeroOrThrowsWithStopOnError) {
    TiffSpec spec;
    spec.compression = COMPRESSION_ADOBE_DEFLATE;
    std::vector<char> bytes = fixtureBytes(spec);
    const std::uint64_t damaged = firstStripOffset(bytes);
    for (int i = 0; i < 8; ++i)
        bytes[damaged + i] = static_cast<char>(0xFF); // the zlib header and the first block
    TifFileDevice device(bytes.size(), bytes.data());
    ASSERT_TRUE(device.open(IoDevice::Read, 0, nullptr));
    auto frame = device.imageData(0);
    frame->open(IoImageDataDevice::Read);
    // The text names the block, its directory and the file, and says what libtiff found.
    const std::string failure = "TIFFReadEncodedStrip failed: strip 0 of directory 0 of a TIFF in memory: "
                                "ZIPDecode: Decoding error at scanline 0, incorrect header check";
    // Nothing has been read yet, so no failure is recorded.
    EXPECT_EQ(TifFileDevice::firstReadFailure(*frame), "");
    ZAN_EXPECT_THROW_MSG(readWith(*frame, 1, 37 * 23, 37), std::runtime_error, failure);
    // A quiet read's caller can still ask what failed: the frame device keeps its first failure.
    auto quiet = device.imageData(0);
    quiet->open(IoImageDataDevice::Read);
    const std::vector<char> out = readWith(*quiet, 0, 37 * 23, 37);
    EXPECT_EQ(TifFileDevice::firstReadFailure(*quiet), failure);
    EXPECT_EQ(TifFileDevice::firstReadFailure(*frame), failure);
    // The first strip's rows are zero, whatever the caller had there; the rest are read.
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 5 * 37, [](char c) { return c == 0; }));
    // With 5 rows per strip, only rows 0 to 4 (5 × 37 = 185 bytes) are zero; rows 5 to 22 must
    // hold the stored samples.
    for (long y = 5; y < 23; ++y)
        for (long x = 0; x < 37; ++x)
            ASSERT_EQ(static_cast<unsigned char>(out[y * 37 + x]), storedSample(spec, 0, x, y))
                << x << " " << y;
}

// The abort flag stops a plane read before its next block, whether its blocks are decoded on workers
// (Deflate tiles) or one at a time by libtiff (LZW strips); cleared, the same frame device reads.
TEST(TifDevice, TheAbortFlagStopsAPlaneRead) {
    for (std::uint16_t compression : {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_LZW}) {
        TiffSpec spec;
        spec.compression = compression;
        if (compression == COMPRESSION_ADOBE_DEFLATE)
            spec.tileWidth = spec.tileLength = 16;
        SCOPED_TRACE(fixtureName(spec));
        Opened o = openFixture(spec);
        // One byte per worker and 4 threads puts the Deflate tiles on workers. The LZW strips go
        // one at a time through libtiff, so both read paths check the flag.
        dynamic_cast<TifFileDevice::ImageData&>(*o.frame).setBytesPerWorker(1);
        o.frame->setPropertyInt(IoImageDataDevice::Threads, 4);
        bool abort = true;
        o.frame->setAbortFlag(&abort);
        std::vector<unsigned char> out(37 * 23, 0xA5);
        // The flag is set before the read starts, so the read throws Aborted. Clearing it lets the
        // same frame device read the whole plane afterwards.
        EXPECT_THROW(o.frame->readCurrentPlane(out.data(), 37), Zan::Exception::Aborted);
        abort = false;
        o.frame->readCurrentPlane(out.data(), 37);
        for (long y = 0; y < 23; ++y)
            for (long x = 0; x < 37; ++x)
                ASSERT_EQ(out[y * 37 + x], storedSample(spec, 0, x, y)) << x << " " << y;
    }
}

// LZW of libtiff's first style (codes least significant bit first) decodes in full; libtiff says so in a
// warning about the file's age, which fails nothing.
TEST(TifDevice, LzwCodesOfTheFirstStyleRead) {
    std::vector<char> stream;
    std::uint32_t bits = 0, held = 0;
    // Packs 9-bit codes least significant bit first. Each code is shifted above the bits still
    // held, and whole bytes are flushed from the bottom. For example, 256 gives bits 256 and held
    // 9, emitting 0x00 and keeping 1 bit. The next code, 11, makes bits 1 | 11 << 1 = 23 with held
    // 10, so 0x17 is emitted and 2 bits stay held.
    const auto put = [&](std::uint32_t code) {
        bits |= code << held;
        for (held += 9; held >= 8; held -= 8, bits >>= 8)
            stream.push_back(static_cast<char>(bits & 0xFF));
    };
    // Clear, 64 literal codes (the code table never grows past 9 bits), end of information.
    put(256);
    for (unsigned i = 0; i < 64; ++i)
        put((i * 37 + 11) & 0xFF);
    put(257);
    // The end code's last bits fill less than a byte, so that partial byte is written too.
    if (held > 0)
        stream.push_back(static_cast<char>(bits & 0xFF));
    FlatDirectory d;
    d.width = d.height = d.rowsPerStrip = 8;
    d.compression = COMPRESSION_LZW;
    // The stream is the single strip of an 8 × 8 one-strip LZW directory.
    const std::vector<char> bytes = layOutTiff(d, {stream}).bytes;
    TifFileDevice device(bytes.size(), bytes.data());
    ASSERT_TRUE(device.open(IoDevice::Read, 0, nullptr));
    auto frame = device.imageData(0);
    frame->open(IoImageDataDevice::Read);
    // The read runs under stop-on-error and still succeeds, so libtiff's warning about the old
    // style counts as no failure.
    const std::vector<char> out = readWith(*frame, 1, 64, 8);
    for (unsigned i = 0; i < 64; ++i)
        ASSERT_EQ(static_cast<unsigned char>(out[i]), (i * 37 + 11) & 0xFF) << i;
    EXPECT_EQ(TifFileDevice::firstReadFailure(*frame), "");
}

TEST(TifDevice, DepthsWithoutAConversionAreReportedAndReadAsZeros) {
    TiffSpec fiveBits;
    fiveBits.bits = 5;
    TiffSpec fiveBitRgb = fiveBits;
    fiveBitRgb.photometric = PHOTOMETRIC_RGB;
    fiveBitRgb.samples = 3;
    TiffSpec sixBitPalette;
    sixBitPalette.photometric = PHOTOMETRIC_PALETTE;
    sixBitPalette.bits = 6;
    const struct {
        TiffSpec spec;
        long bytes, stride;
        const char* message;
    } cases[] = {{fiveBits, 37 * 23, 37, "unexpected bits per sample"},
                 {fiveBitRgb, 37 * 23 * 3, 37 * 3, "unexpected bits per sample"},
                 {sixBitPalette, 37 * 23 * 3, 37 * 3, "unexpected bits per sample (palette)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fixtureName(c.spec));
        Opened o = openFixture(c.spec);
        ZAN_EXPECT_THROW_MSG(readWith(*o.frame, 1, c.bytes, c.stride), std::runtime_error, c.message);
        // Not the caller's bytes, nor a scratch line's: zeros.
        const std::vector<char> quiet = readWith(*o.frame, 0, c.bytes, c.stride);
        // Every byte is zero, both the 0xA5 sentinels and anything a scratch line could have left.
        EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](char b) { return b == 0; }));
    }
}

// Counts the calls of countError, which the test below installs as libtiff's process-wide error
// handler.
int processWideErrors = 0;
void countError(const char*, const char*, va_list) {
    ++processWideErrors;
}

TEST(TifDevice, LibtiffMessagesOfOurHandlesAreDroppedAndOtherUsersKeepTheirHandlers) {
    TiffSpec spec;
    spec.compression = COMPRESSION_ADOBE_DEFLATE;
    std::vector<char> bytes = fixtureBytes(spec);
    const std::uint64_t damaged = firstStripOffset(bytes);
    for (int i = 0; i < 8; ++i)
        bytes[damaged + i] = static_cast<char>(0xFF);

    // TIFFSetErrorHandler returns the handler it replaces, which is kept so it can be put back at
    // the end.
    const TIFFErrorHandler before = TIFFSetErrorHandler(countError);
    TempDir dir;
    const std::string captured = dir.file("stderr.txt");
    // stderr is flushed before descriptor 2 is pointed at the file, so earlier buffered output
    // cannot land in the captured text.
    std::fflush(stderr);
    const int saved = dup(2);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // From here on, anything libtiff prints to stderr goes into the captured file.
    dup2(file, 2);
    {
        TifFileDevice device(bytes.size(), bytes.data());
        ASSERT_TRUE(device.open(IoDevice::Read, 0, nullptr));
        auto frame = device.imageData(0);
        frame->open(IoImageDataDevice::Read);
        readWith(*frame, 0, 37 * 23, 37);
        const std::string junk = "MM\0*\0\0\0\x08\0\x01\x01\x00";
        TifFileDevice notTiff(junk.size(), junk.data());
        // The damaged strip and the file that is not a TIFF both make libtiff report errors. The
        // device handles those messages itself, so the file stays empty and countError is never
        // called.
        notTiff.open(IoDevice::Read, 0, nullptr);
    }
    std::fflush(stderr);
    // After a second flush, descriptor 2 is restored from the saved copy, and both extra
    // descriptors are closed.
    dup2(saved, 2);
    ::close(saved);
    ::close(file);
    EXPECT_EQ(readBytes(captured).size(), 0u);
    EXPECT_EQ(processWideErrors, 0);
    // Our opens left the process-wide handler as it was.
    EXPECT_EQ(TIFFSetErrorHandler(before), countError);
}

TEST(TifPixelConversion, PackedLinesStartAtByteOffsetsWhateverTheirDepth) {
    // Two lines of three 12-bit samples, 5 bytes each: 0x123 0x456 0x789 | 0xABC 0xDEF 0x012.
    const std::vector<unsigned char> packed = {0x12, 0x34, 0x56, 0x78, 0x90, 0xAB, 0xCD, 0xEF, 0x01, 0x20};
    std::vector<std::uint16_t> out(6, 0);
    for (unsigned long line : {0ul, 1ul})
        Zan::unpackLine(out.data(), 6, packed.data(), 5, line, 12, 3, false, nullptr);
    EXPECT_EQ(out, (std::vector<std::uint16_t>{0x123, 0x456, 0x789, 0xABC, 0xDEF, 0x012}));

    const std::vector<unsigned char> twoBits = {0b10011100};
    std::vector<unsigned char> bytes(4);
    // The four 2-bit samples 10 01 11 00 each land in the top two bits with the six below set: 2 →
    // 0b10111111 = 191, 1 → 127, 3 → 255, 0 → 63.
    Zan::unpackLine(bytes.data(), 0, twoBits.data(), 0, 0, 2, 4, true, nullptr);
    EXPECT_EQ(bytes, (std::vector<unsigned char>{191, 127, 255, 63}));
    std::string reported;
    // Five bits has no conversion, so unpackLine calls the report callback with this message
    // instead of writing samples.
    Zan::unpackLine(bytes.data(), 0, twoBits.data(), 0, 0, 5, 1, false, [&](const char* m) { reported = m; });
    EXPECT_EQ(reported, "unexpected bits per sample");
}

// A zero destination stride counts as a missing destination. A zero size, zero width, zero rows or
// a short source count as a missing source. For example, 3 rows of stride 10 need 30 bytes, so 29
// is refused.
TEST(TifPixelConversion, ConversionRefusesMissingBuffersAndSourcesShorterThanTheirRows) {
    // The checks come before the handle is touched: a format without one serves.
    TifFileDevice::BaseFormat format(nullptr);
    char dst[64] = {};
    char src[30] = {};
    const std::string noDst = "TifFileDevice::BaseFormat::currentData got null dst argument";
    const std::string noSrc = "TifFileDevice::BaseFormat::currentData got null src argument";
    const struct {
        const char* what;
        void* dst;
        unsigned long dstStride;
        void* src;
        unsigned long srcSize, srcStride;
        unsigned width, rows;
        const std::string& message;
    } cases[] = {
        {"no destination", nullptr, 10, src, 30, 10, 10, 3, noDst},
        {"destination stride 0", dst, 0, src, 30, 10, 10, 3, noDst},
        {"no source", dst, 10, nullptr, 30, 10, 10, 3, noSrc},
        {"source of 0 bytes", dst, 10, src, 0, 10, 10, 3, noSrc},
        {"width 0", dst, 10, src, 30, 10, 0, 3, noSrc},
        {"no rows", dst, 10, src, 30, 10, 10, 0, noSrc},
        {"source one byte short of its rows", dst, 10, src, 29, 10, 10, 3, noSrc},
    };
    // The read context, stored layout and scratch are only there to satisfy the signature; each
    // case must throw before using them.
    Zan::TifReadContext ctx(true, nullptr);
    const Zan::TifStoredLayout layout;
    Zan::TifBlockScratch scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZAN_EXPECT_THROW_MSG(format.currentData(ctx, layout, scratch, c.dst, c.dstStride, c.src, c.srcSize,
                                                c.srcStride, c.width, c.rows, 0),
                             std::invalid_argument, c.message);
    }
}

TEST(TifPixelConversion, HalfFloatsWidenExactly) {
    const struct {
        std::uint16_t half;
        float value;
    } cases[] = {
        {0x3C00, 1.0f}, {0xC000, -2.0f},           {0x7BFF, 65504.0f}, {0x0001, 5.9604644775390625e-8f},
        {0x0000, 0.0f}, {0x3555, 0.333251953125f}, {0x7C00, INFINITY}};
    for (const auto& c : cases)
        EXPECT_EQ(Zan::halfToFloat(c.half), c.value) << std::hex << c.half;
    // An all-ones exponent with a nonzero fraction stays NaN, and 0x8000 keeps its sign as
    // negative zero.
    EXPECT_TRUE(std::isnan(Zan::halfToFloat(0x7E00)));
    EXPECT_TRUE(std::signbit(Zan::halfToFloat(0x8000)));
}

} // namespace
