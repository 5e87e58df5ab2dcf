// Damaged TIFF files (cut strips and tiles, blocks beyond the end of the file, failed Deflate and LZW blocks,
// a frame far larger than the file) read through the facade, in every predictor and byte order, on one
// worker and on several: with stop-on-error every read fails; without it every read path hands out the
// pixels that decode and zeros for the rest, whatever the destination held, and the first failure is the
// same however many workers decoded. Deflate streams longer than their blocks, and blocks the file
// leaves out (offset and byte count 0, read as zeros), are rows of the same table that read without
// failure, with stop-on-error on or off.

#include <support/DamagedTiffs.h>
#include <support/ImageDataReadPaths.h>
#include <support/NoticeTiffs.h>
#include <support/TempDir.h>

#include <imagefile/IoImageFile.h>
#include <tiff/TifFileDevice.h>
#include <tiff/detail/TifFileDeviceImpl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

using namespace ZanTest;
using Zan::IoImageDataDevice;

namespace ZanTest {
void PrintTo(const DamagedTiff& d, std::ostream* out) {
    *out << d.name;
}
void PrintTo(const NoticeTiff& d, std::ostream* out) {
    *out << d.name;
}
} // namespace ZanTest

namespace {

class DamagedTiffReads : public testing::TestWithParam<DamagedTiff> {};

TEST_P(DamagedTiffReads, FailUnderStopOnErrorAndHandOutZerosForWhatCannotBeDecoded) {
    const DamagedTiff& d = GetParam();
    const bool damaged = d.fails();
    TempDir dir;
    const std::string path = dir.file("damaged.tif");
    writeBytes(path, d.bytes);
    Zan::IoImageFile file(path);
    ASSERT_TRUE(file.open(Zan::IoDevice::Read, 0, nullptr));
    // On one worker and on several (a frame this small only when each block is given one): the same pixels
    // and the same first failure.
    std::string firstFailure;
    for (int threads : {1, 4, -1}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        auto threaded = file.imageData(0);
        ASSERT_TRUE(threaded->open(IoImageDataDevice::Read));
        ASSERT_EQ(threaded->width(), d.spec.width);
        ASSERT_EQ(threaded->planes(), 1);
        dynamic_cast<Zan::TifFileDevice::ImageData&>(*threaded).setBytesPerWorker(1);
        threaded->setPropertyInt(IoImageDataDevice::Threads, threads);

        const long stride = threaded->packedLineSize(1);
        const std::vector<unsigned char> expected = expectedFrame(d, static_cast<std::size_t>(stride));
        std::vector<unsigned char> packed(static_cast<std::size_t>(stride * threaded->height()));
        for (int stop : {1, 0}) {
            threaded->setPropertyInt(IoImageDataDevice::StopOnError, stop);
            for (unsigned char fill : {0x00, 0xA5, 0x5A}) {
                std::fill(packed.begin(), packed.end(), fill);
                if (stop && damaged) {
                    EXPECT_THROW(threaded->packedImage(packed.data(), stride), std::runtime_error);
                    continue;
                }
                threaded->packedImage(packed.data(), stride);
                EXPECT_TRUE(packed == expected)
                    << "prefilled with " << int(fill) << ", stop-on-error " << stop;
            }
        }
        // The first failure is kept for the quiet reads' caller; it names the file and the directory.
        const std::string failure = Zan::TifFileDevice::firstReadFailure(*threaded);
        if (damaged)
            EXPECT_NE(failure.find(" of directory 0 of \"" + path + "\": "), std::string::npos) << failure;
        else
            EXPECT_EQ(failure, "");
        if (threads == 1)
            firstFailure = failure;
        EXPECT_EQ(failure, firstFailure);
    }
    auto frame = file.imageData(0);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    const long stride = frame->packedLineSize(1);
    const std::vector<unsigned char> expected = expectedFrame(d, static_cast<std::size_t>(stride));
    const TiffLayout layout = presentedLayout(d.spec);
    const Geometry geometry{"damaged",
                            d.spec.width,
                            d.spec.height,
                            frame->bitsPerComponentUsed(),
                            frame->bitsPerComponentStored(),
                            layout.components,
                            1,
                            1,
                            frame->interpretation(),
                            frame->dataFormat()};
    // Every other read path too; those of a file that holds every block fail on nothing.
    frame->setPropertyInt(IoImageDataDevice::StopOnError, damaged ? 0 : 1);
    const long sampleBytes = frame->bytesPerComponent();
    expectReadPathsMatch(*frame,
                         {geometry,
                          [&](long, long x, long y, long c) {
                              Sample v = 0;
                              std::memcpy(&v,
                                          &expected[y * stride + (x * layout.components + c) * sampleBytes],
                                          static_cast<std::size_t>(sampleBytes));
                              return v;
                          }},
                         FrameDevice::Tiff);
}

// Frames of several workers' worth of bytes, read with the default threads and on one: the same pixels,
// failures and first failure.
TEST(LargeDamagedTiffReads, ReadOnSeveralWorkersAsOnOne) {
    TempDir dir;
    for (const DamagedTiff& d : largeDamagedTiffs()) {
        SCOPED_TRACE(d.name);
        const std::string path = dir.file(d.name + ".tif");
        writeBytes(path, d.bytes);
        Zan::IoImageFile file(path);
        ASSERT_TRUE(file.open(Zan::IoDevice::Read, 0, nullptr));
        std::string firstFailure;
        for (int threads : {1, -1}) {
            auto frame = file.imageData(0);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
            frame->setPropertyInt(IoImageDataDevice::Threads, threads);
            const long stride = frame->packedLineSize(1);
            const std::vector<unsigned char> expected = expectedFrame(d, static_cast<std::size_t>(stride));
            std::vector<unsigned char> packed(expected.size(), 0xA5);
            frame->setPropertyInt(IoImageDataDevice::StopOnError, 1);
            if (d.fails())
                EXPECT_THROW(frame->packedImage(packed.data(), stride), std::runtime_error);
            else
                frame->packedImage(packed.data(), stride);
            frame->setPropertyInt(IoImageDataDevice::StopOnError, 0);
            std::fill(packed.begin(), packed.end(), 0x5A);
            frame->packedImage(packed.data(), stride);
            EXPECT_TRUE(packed == expected) << "threads " << threads;
            if (threads == 1)
                firstFailure = Zan::TifFileDevice::firstReadFailure(*frame);
            EXPECT_EQ(Zan::TifFileDevice::firstReadFailure(*frame), firstFailure);
            EXPECT_EQ(firstFailure.empty(), !d.fails()) << firstFailure;
        }
    }
}

// A planar colour frame whose planes are decoded as one set of blocks on the workers (band by band on one):
// a damaged Deflate strip in the second plane and one in the third fail the read under stop-on-error; a
// quiet read hands out zeros in their components only. The first failure is the block met first: the
// second plane's strip when the planes are read whole, however many workers decode them.
TEST(LargeDamagedTiffReads, PlanarFramesReadAsOneSetOfBlocks) {
    TiffSpec spec = largeGrey(512);
    spec.photometric = PHOTOMETRIC_RGB;
    spec.samples = 3;
    spec.planar = PLANARCONFIG_SEPARATE;
    spec.compression = COMPRESSION_ADOBE_DEFLATE;
    const FlatTiff flat = flatTiff(spec);
    const std::size_t perPlane = flat.offsets.size() / 3;
    const struct { std::size_t plane, strip; } damaged[] = {{1, 40}, {2, 7}};
    std::vector<char> bytes = flat.bytes;
    for (const auto& d : damaged) {
        const std::uint64_t at = flat.offsets[d.plane * perPlane + d.strip];
        bytes[at] = bytes[at + 1] = static_cast<char>(0xFF);
    }
    Zan::TifFileDevice whole(flat.bytes.size(), flat.bytes.data()), device(bytes.size(), bytes.data());
    ASSERT_TRUE(whole.open(Zan::IoDevice::Read, 0, nullptr));
    ASSERT_TRUE(device.open(Zan::IoDevice::Read, 0, nullptr));
    auto reference = whole.imageData(0);
    reference->open(IoImageDataDevice::Read);
    const long stride = reference->packedLineSize(4);
    std::vector<char> expected(static_cast<std::size_t>(stride * spec.height));
    reference->packedImage(expected.data(), stride);
    // Colour planes go to the components in reverse: plane p is component 2 - p.
    for (const auto& d : damaged)
        for (std::uint32_t y = d.strip * 8; y < d.strip * 8 + 8; ++y)
            for (std::uint32_t x = 0; x < spec.width; ++x)
                std::memset(&expected[y * stride + (x * 3 + 2 - d.plane) * 2], 0, 2);
    std::string firstFailure;
    for (int threads : {1, 4, -1}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        auto frame = device.imageData(0);
        frame->open(IoImageDataDevice::Read);
        dynamic_cast<Zan::TifFileDevice::ImageData&>(*frame).setBytesPerWorker(1);
        frame->setPropertyInt(IoImageDataDevice::Threads, threads);
        std::vector<char> packed(expected.size(), static_cast<char>(0xA5));
        frame->setPropertyInt(IoImageDataDevice::StopOnError, 1);
        EXPECT_THROW(frame->packedImage(packed.data(), stride), std::runtime_error);
        frame->setPropertyInt(IoImageDataDevice::StopOnError, 0);
        frame->packedImage(packed.data(), stride);
        EXPECT_TRUE(packed == expected);
        const std::string failure = Zan::TifFileDevice::firstReadFailure(*frame);
        const std::size_t strip = threads == 1 ? 2 * perPlane + 7 : perPlane + 40;
        EXPECT_EQ(failure.rfind("TIFFReadEncodedStrip failed: strip " + std::to_string(strip) + " of ", 0),
                  0u)
            << failure;
        if (threads == 4)
            firstFailure = failure;
        if (threads == -1) {
            EXPECT_EQ(failure, firstFailure);
        }
    }
}

// A file cut short after it was opened: the blocks it still holds read, those it lost fail (their bytes
// are read together with their neighbours' on workers, and then one at a time by libtiff, which reports
// them).
TEST(LargeDamagedTiffReads, BlocksLostAfterOpeningFail) {
    TempDir dir;
    for (const TiffSpec& spec : {largeGrey(256), largeGreyTiles(256)}) {
        SCOPED_TRACE(fixtureName(spec));
        const FlatTiff flat = flatTiff(spec);
        const std::size_t cut = flat.offsets[flat.offsets.size() / 2] + 100;
        const DamagedTiff d =
            damagedTiff("cut", spec, flat, {flat.bytes.begin(), flat.bytes.begin() + long(cut)});
        for (int threads : {1, 4, -1}) {
            const std::string path = dir.file("cut.tif");
            writeBytes(path, flat.bytes);
            Zan::IoImageFile file(path);
            ASSERT_TRUE(file.open(Zan::IoDevice::Read, 0, nullptr));
            auto frame = file.imageData(0);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
            dynamic_cast<Zan::TifFileDevice::ImageData&>(*frame).setBytesPerWorker(1);
            frame->setPropertyInt(IoImageDataDevice::Threads, threads);
            std::filesystem::resize_file(path, cut);
            const long stride = frame->packedLineSize(1);
            std::vector<unsigned char> packed(static_cast<std::size_t>(stride * frame->height()), 0xA5);
            frame->setPropertyInt(IoImageDataDevice::StopOnError, 1);
            EXPECT_THROW(frame->packedImage(packed.data(), stride), std::runtime_error);
            frame->setPropertyInt(IoImageDataDevice::StopOnError, 0);
            frame->packedImage(packed.data(), stride);
            EXPECT_TRUE(packed == expectedFrame(d, static_cast<std::size_t>(stride)))
                << "threads " << threads;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedTiffReads, testing::ValuesIn(damagedTiffs()),
                         [](const testing::TestParamInfo<DamagedTiff>& info) { return info.param.name; });

} // namespace

namespace {

// The first failure of a quiet read names the operation that ran (the read the caller called, or
// libtiff's decode), the block, its directory and the file, then what was found: libtiff's text without its
// module named twice, and where libtiff says nothing but its module, the block's stored and decoded sizes.
TEST(DamagedTiffTexts, NameTheOperationThatRanAndWhatItFound) {
    std::vector<DamagedTiff> files = damagedTiffs();
    const auto cutBlock = [&](std::uint16_t compression) {
        TiffSpec spec;
        spec.width = spec.height = 64;
        spec.rowsPerStrip = 8;
        spec.compression = compression;
        FlatTiff flat = flatTiff(spec);
        put32At(flat.bytes, flat.countsAt + 4 * 2, static_cast<std::uint32_t>(flat.counts[2] / 2));
        files.push_back(damagedTiff("cut_" + compressionName(compression), spec, flat, flat.bytes, {2}));
        return "TIFFReadEncodedStrip failed: strip 2 of directory 0 of a TIFF in memory: ";
    };
    const std::string cutDeflate = cutBlock(COMPRESSION_ADOBE_DEFLATE), cutLzw = cutBlock(COMPRESSION_LZW);
    const std::string ownStrip = "TifFileDevice::ImageData::readCurrentPlane failed: strip ";
    const struct {
        std::string name;
        std::string begins;
        std::string ends;
    } cases[] = {
        {"cut_strips", ownStrip + "5 of directory 0 of a TIFF in memory: 1024 bytes at offset ",
         " lie beyond the file's 5630 bytes"},
        {"short_strip_tables", ownStrip + "2 of directory 0 of a TIFF in memory: ",
         "the directory's StripOffsets table holds 2 of its 8 entries, none for it"},
        {"short_tile_tables",
         "TifFileDevice::ImageData::readCurrentPlane failed: tile 5 of directory 0 of a TIFF in memory: ",
         "the directory's TileOffsets table holds 5 of its 16 entries, none for it"},
        {"failed_deflate_strip",
         "TIFFReadEncodedStrip failed: strip 3 of directory 0 of a TIFF in memory: ZIPDecode: Decoding error",
         "incorrect header check"},
        {"cut_deflate", cutDeflate + "ZIPDecode: ZLib error; ",
         " bytes stored at offset 808 do not decode to its 512 bytes"},
        {"cut_lzw", cutLzw + "LZWDecode: Strip 2 not terminated", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d =
            std::find_if(files.begin(), files.end(), [&](const DamagedTiff& f) { return f.name == c.name; });
        ASSERT_NE(d, files.end());
        Zan::TifFileDevice device(d->bytes.size(), d->bytes.data());
        ASSERT_TRUE(device.open(Zan::IoDevice::Read, 0, nullptr));
        auto frame = device.imageData(0);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        const long stride = frame->packedLineSize(1);
        std::vector<char> out(static_cast<std::size_t>(stride * frame->height()));
        frame->packedImage(out.data(), stride);
        const std::string failure = Zan::TifFileDevice::firstReadFailure(*frame);
        EXPECT_EQ(failure.rfind(c.begins, 0), 0u) << failure;
        EXPECT_TRUE(failure.size() >= c.ends.size() &&
                    failure.compare(failure.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
            << failure;
        EXPECT_EQ(failure.find("LZWDecode: LZWDecode"), std::string::npos) << failure;
    }
}

} // namespace

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

// The frame of a grey 8-bit file read through the device on one worker and on several, with stop-on-error
// as given, into a buffer prefilled with fill; the first failure in *failure.
std::vector<unsigned char> readFrame(const std::vector<char>& bytes, int threads, int stop,
                                     unsigned char fill, std::string* failure) {
    Zan::TifFileDevice device(bytes.size(), bytes.data());
    if (!device.open(Zan::IoDevice::Read, 0, nullptr))
        throw std::runtime_error("the device cannot open the file");
    auto frame = device.imageData(0);
    frame->open(IoImageDataDevice::Read);
    frame->setPropertyInt(IoImageDataDevice::Threads, threads);
    frame->setPropertyInt(IoImageDataDevice::StopOnError, stop);
    std::vector<unsigned char> packed(static_cast<std::size_t>(frame->width() * frame->height()), fill);
    try {
        frame->packedImage(packed.data(), frame->width());
    } catch (...) {
        *failure = Zan::TifFileDevice::firstReadFailure(*frame);
        throw;
    }
    *failure = Zan::TifFileDevice::firstReadFailure(*frame);
    return packed;
}

// Whole data that libtiff or libjpeg say something about while decoding them read whole under
// stop-on-error, equal to libtiff's own decode: one row of the table of such notices each.
class WholeDataLibtiffWarnsAbout : public testing::TestWithParam<NoticeTiff> {};

TEST_P(WholeDataLibtiffWarnsAbout, ReadsWholeAsLibtiffDecodesIt) {
    const NoticeTiff& d = GetParam();
    const LibtiffDecode libtiff = libtiffFrame(d.bytes);
    ASSERT_TRUE(d.raises(libtiff.said)) << joined(libtiff.said);
    ASSERT_TRUE(libtiff.failedStrips.empty());
    for (int threads : {1, -1})
        for (unsigned char fill : {0x00, 0xA5}) {
            std::string failure;
            EXPECT_TRUE(readFrame(d.bytes, threads, 1, fill, &failure) == libtiff.frame)
                << "threads " << threads << ", prefilled with " << int(fill);
            EXPECT_EQ(failure, "");
        }
}

INSTANTIATE_TEST_SUITE_P(Table, WholeDataLibtiffWarnsAbout, testing::ValuesIn(wholeDataWithNotices()),
                         [](const testing::TestParamInfo<NoticeTiff>& info) { return info.param.name; });

// Beside it, damaged data they warn about while filling what is missing: stop-on-error fails the read; a
// quiet one hands out libtiff's decode of the other strips and zeros for the damaged one, and keeps the
// warning as its first failure. (The damaged-file table above holds the cut, missing and short blocks of
// every other kind.)
class DamagedDataLibtiffWarnsAbout : public testing::TestWithParam<NoticeTiff> {};

TEST_P(DamagedDataLibtiffWarnsAbout, FailsUnderStopOnErrorAndReadsAsZerosQuietly) {
    const NoticeTiff& d = GetParam();
    const LibtiffDecode libtiff = libtiffFrame(d.bytes);
    ASSERT_TRUE(d.raises(libtiff.said)) << joined(libtiff.said);
    std::vector<unsigned char> expected = libtiff.frame;
    const std::size_t stripBytes = 64 * 16;
    for (std::uint32_t s : d.damagedStrips)
        std::fill(expected.begin() + long(s * stripBytes), expected.begin() + long((s + 1) * stripBytes), 0);
    for (int threads : {1, -1}) {
        std::string failure;
        EXPECT_THROW(readFrame(d.bytes, threads, 1, 0xA5, &failure), std::runtime_error);
        for (unsigned char fill : {0x00, 0xA5}) {
            EXPECT_TRUE(readFrame(d.bytes, threads, 0, fill, &failure) == expected)
                << "threads " << threads << ", prefilled with " << int(fill);
            EXPECT_NE(failure.find("libtiff warns: " + d.module + ": "), std::string::npos) << failure;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedDataLibtiffWarnsAbout, testing::ValuesIn(damagedDataWithWarnings()),
                         [](const testing::TestParamInfo<NoticeTiff>& info) { return info.param.name; });

} // namespace
