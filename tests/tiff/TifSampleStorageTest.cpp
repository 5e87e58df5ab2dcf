// Undamaged TIFF files in both byte orders and every predictor (1; 2; 3 for floating-point samples), of
// integer and floating-point depths, in strips and tiles, 63 and 64 pixels wide (rows that are and are not
// the caller's packed rows; uncompressed ones also over 2 KiB wide), uncompressed, Deflate and LZW: the
// frame reads, with stop-on-error on, into buffers of two patterns and on one worker or several, exactly as
// libtiff itself decodes the file, and that decode is what the fixture wrote.

#include <support/TempDir.h>
#include <support/TiffFixtures.h>

#include <tiff/TifFileDevice.h>
#include <tiff/detail/TifBlockBytes.h>
#include <tiff/detail/TifFileDeviceImpl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace ZanTest;
using Zan::IoImageDataDevice;

namespace ZanTest {
void PrintTo(const TiffSpec& spec, std::ostream* os);
} // namespace ZanTest

namespace {

std::vector<TiffSpec> storages() {
    struct Depth {
        std::uint16_t bits, format;
    };
    const Depth depths[] = {{8, SAMPLEFORMAT_UINT},
                            {16, SAMPLEFORMAT_UINT},
                            {32, SAMPLEFORMAT_UINT},
                            {16, SAMPLEFORMAT_IEEEFP},
                            {32, SAMPLEFORMAT_IEEEFP}};
    std::vector<TiffSpec> out;
    for (bool bigEndian : {false, true})
        for (const Depth& depth : depths)
            for (std::uint16_t predictor : {PREDICTOR_NONE, PREDICTOR_HORIZONTAL, PREDICTOR_FLOATINGPOINT}) {
                if (predictor == PREDICTOR_FLOATINGPOINT && depth.format != SAMPLEFORMAT_IEEEFP)
                    continue;
                for (bool tiles : {false, true})
                    for (std::uint32_t width : {63u, 64u})
                        for (std::uint16_t compression :
                             {COMPRESSION_NONE, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_LZW}) {
                            if (compression == COMPRESSION_NONE && predictor != PREDICTOR_NONE)
                                continue;
                            TiffSpec spec;
                            spec.width = width;
                            spec.bits = depth.bits;
                            spec.sampleFormat = depth.format;
                            spec.predictor = predictor;
                            spec.bigEndian = bigEndian;
                            spec.compression = compression;
                            spec.tileWidth = spec.tileLength = tiles ? 16 : 0;
                            out.push_back(spec);
                        }
            }
    // Uncompressed rows of 1 KiB and of 2 KiB, which reach padded rows of the caller through scratch or
    // straight from the file (both ways are read).
    for (bool bigEndian : {false, true})
        for (std::uint32_t bytes : {1025u, 2049u}) {
            TiffSpec wide;
            wide.width = bigEndian ? (bytes + 1) / 2 : bytes;
            wide.bits = bigEndian ? 16 : 8;
            wide.bigEndian = bigEndian;
            out.push_back(wide);
        }
    return out;
}

// The frame as libtiff decodes it (as it comes, libdeflate and all), packed into rows of width samples,
// 16-bit floats widened as the device hands them out.
std::vector<unsigned char> libtiffFrame(const std::string& path, const TiffSpec& spec) {
    TIFF* tif = openTiff(path, "r");
    if (!tif)
        throw std::runtime_error("libtiff cannot open " + path);
    const bool half = spec.sampleFormat == SAMPLEFORMAT_IEEEFP && spec.bits == 16;
    const std::size_t stored = spec.bits / 8, handedOut = half ? 4 : stored;
    const std::uint32_t blockWidth = spec.tiled() ? spec.tileWidth : spec.width;
    const std::uint32_t blockHeight = spec.tiled() ? spec.tileLength : spec.rowsPerStrip;
    const tmsize_t size = spec.tiled() ? TIFFTileSize(tif) : TIFFStripSize(tif);
    std::vector<unsigned char> block(static_cast<std::size_t>(size)),
        frame(spec.width * spec.height * handedOut);
    for (std::uint32_t y = 0; y < spec.height; y += blockHeight)
        for (std::uint32_t x = 0; x < spec.width; x += blockWidth) {
            const tmsize_t n =
                spec.tiled() ? TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, 0), block.data(), size)
                             : TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, 0), block.data(), size);
            EXPECT_GT(n, 0) << "libtiff cannot decode the block at " << x << ", " << y;
            for (std::uint32_t r = 0; r < blockHeight && y + r < spec.height; ++r)
                for (std::uint32_t c = 0; c < blockWidth && x + c < spec.width; ++c) {
                    const unsigned char* from = &block[(std::size_t(r) * blockWidth + c) * stored];
                    unsigned char* to = &frame[((y + r) * std::size_t(spec.width) + x + c) * handedOut];
                    if (half) {
                        std::uint16_t bits16 = 0;
                        std::memcpy(&bits16, from, 2);
                        const float value = Zan::halfToFloat(bits16);
                        std::memcpy(to, &value, 4);
                    } else {
                        std::memcpy(to, from, stored);
                    }
                }
        }
    TIFFClose(tif);
    return frame;
}

class SampleStorages : public testing::TestWithParam<TiffSpec> {};

TEST_P(SampleStorages, ReadAsLibtiffDecodesThem) {
    const TiffSpec& spec = GetParam();
    TempDir dir;
    const std::string path = dir.file("storage.tif");
    writeTiff(path, spec);
    const std::vector<unsigned char> reference = libtiffFrame(path, spec);

    // libtiff's decode is what the fixture wrote: the file is what it claims to be.
    const auto widen = [](std::uint16_t half) {
        return std::bit_cast<std::uint32_t>(Zan::halfToFloat(half));
    };
    const std::size_t sampleBytes = reference.size() / (spec.width * spec.height);
    std::vector<unsigned char> pattern(reference.size());
    for (std::uint32_t y = 0; y < spec.height; ++y)
        for (std::uint32_t x = 0; x < spec.width; ++x) {
            const std::uint64_t v = expectedSample(spec, 0, x, y, 0, widen);
            std::memcpy(&pattern[(y * std::size_t(spec.width) + x) * sampleBytes], &v, sampleBytes);
        }
    ASSERT_TRUE(reference == pattern);

    const std::vector<char> bytes = readBytes(path);
    Zan::TifFileDevice device(bytes.size(), bytes.data());
    ASSERT_TRUE(device.open(Zan::IoDevice::Read, 0, nullptr));
    auto frame = device.imageData(0);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    frame->setPropertyInt(IoImageDataDevice::StopOnError, 1);
    // A frame this small goes to several workers only when the device is told to give each one block.
    dynamic_cast<Zan::TifFileDevice::ImageData&>(*frame).setBytesPerWorker(1);
    // Padded uncompressed rows both ways, and as the process measures.
    for (const std::optional<bool> scatter :
         {std::optional<bool>(false), std::optional<bool>(true), std::optional<bool>()})
        for (int threads : {1, 4, -1}) {
            Zan::detail::PaddedRows::force(scatter);
            frame->setPropertyInt(IoImageDataDevice::Threads, threads);
            // Rows of the file's own size, and rows padded to 4 bytes, which go through the device's scratch
            // rows.
            for (long alignment : {1L, 4L}) {
                const long stride = frame->packedLineSize(alignment);
                const std::size_t row = spec.width * sampleBytes;
                for (unsigned char fill : {0xA5, 0x5A}) {
                    std::vector<unsigned char> packed(static_cast<std::size_t>(stride) * spec.height, fill);
                    frame->packedImage(packed.data(), stride);
                    for (std::uint32_t y = 0; y < spec.height; ++y)
                        ASSERT_EQ(std::memcmp(&packed[y * std::size_t(stride)], &reference[y * row], row), 0)
                            << "row " << y << ", alignment " << alignment << ", prefilled with " << int(fill)
                            << ", threads " << threads << ", padded rows scattered " << scatter.value_or(-1);
                }
            }
        }
    Zan::detail::PaddedRows::force(std::nullopt);
    EXPECT_EQ(Zan::TifFileDevice::firstReadFailure(*frame), "");
}

// Which way padded rows take is measured once for each range of row sizes, by the first read that has
// enough of them (a small frame is read the default way and leaves the size unmeasured); rows shorter than
// a couple of cache lines are always copied. Every way gives the same bytes.
TEST(PaddedRows, AreMeasuredOnceForEachRangeOfSizes) {
    using Zan::detail::PaddedRows;
    PaddedRows::force(std::nullopt);
    EXPECT_EQ(PaddedRows::scatter(100), std::optional<bool>(false));
    EXPECT_EQ(PaddedRows::scatter(PaddedRows::minScatteredRowBytes - 1), std::optional<bool>(false));
    EXPECT_EQ(PaddedRows::scatter(PaddedRows::minScatteredRowBytes), std::nullopt);
    EXPECT_EQ(PaddedRows::scatter(1023), std::nullopt);
    const auto readPadded = [](std::uint32_t height) -> std::vector<unsigned char> {
        TiffSpec spec;
        spec.width = 1023;
        spec.height = height;
        spec.rowsPerStrip = 16;
        TempDir dir;
        writeTiff(dir.file("padded.tif"), spec);
        const std::vector<char> bytes = readBytes(dir.file("padded.tif"));
        Zan::TifFileDevice device(bytes.size(), bytes.data());
        EXPECT_TRUE(device.open(Zan::IoDevice::Read, 0, nullptr));
        auto frame = device.imageData(0);
        EXPECT_TRUE(frame->open(IoImageDataDevice::Read));
        frame->setPropertyInt(IoImageDataDevice::StopOnError, 1);
        std::vector<unsigned char> rows(1024 * std::size_t(height), 0xA5);
        frame->packedImage(rows.data(), 1024);
        long wrong = 0;
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < 1023; ++x)
                wrong += rows[y * 1024 + x] != expectedSample(spec, 0, x, y, 0, {});
        EXPECT_EQ(wrong, 0) << height << " rows";
        return rows;
    };
    readPadded(64);
    EXPECT_EQ(PaddedRows::scatter(1023), std::nullopt) << "too few rows to measure";
    const std::vector<unsigned char> measured = readPadded(1024);
    const std::optional<bool> way = PaddedRows::scatter(1023);
    ASSERT_TRUE(way.has_value());
    EXPECT_EQ(PaddedRows::scatter(600), way) << "the same range of sizes";
    EXPECT_EQ(PaddedRows::scatter(1024), std::nullopt) << "another range";
    PaddedRows::force(!*way);
    EXPECT_TRUE(readPadded(1024) == measured);
    PaddedRows::force(std::nullopt);
}

// What a file stores of a frame is the bytes of its strips or tiles that lie inside the file: all of them
// where all do, none of a block that ends beyond the file's last byte, never more than the file.
TEST(StoredBytes, AreTheBlocksInsideTheFile) {
    TiffSpec tiles;
    tiles.tileWidth = tiles.tileLength = 16;
    for (const TiffSpec& spec : {TiffSpec{}, tiles}) {
        SCOPED_TRACE(spec.tiled() ? "tiles" : "strips");
        TempDir dir;
        writeTiff(dir.file("blocks.tif"), spec);
        const auto fileBytes = static_cast<std::uint64_t>(readBytes(dir.file("blocks.tif")).size());
        TIFF* tif = openTiff(dir.file("blocks.tif"), "r");
        ASSERT_NE(tif, nullptr);
        const std::uint32_t blocks = spec.tiled() ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        ASSERT_GE(blocks, 2u);
        std::uint64_t all = 0, lastEnd = 0;
        for (std::uint32_t b = 0; b < blocks; ++b) {
            all += TIFFGetStrileByteCount(tif, b);
            lastEnd = std::max(lastEnd, TIFFGetStrileOffset(tif, b) + TIFFGetStrileByteCount(tif, b));
        }
        const std::uint32_t last = blocks - 1;
        const std::uint64_t lastBytes = TIFFGetStrileByteCount(tif, last);
        const std::uint64_t lastOffset = TIFFGetStrileOffset(tif, last);
        ASSERT_EQ(lastOffset + lastBytes, lastEnd) << "the fixture writes its blocks in order";
        using Format = Zan::TifFileDevice::BaseFormat;
        EXPECT_EQ(Format::blockBytes(tif, fileBytes), all);
        EXPECT_EQ(Format::blockBytes(tif, lastEnd), all) << "the last block ends at the file's last byte";
        EXPECT_EQ(Format::blockBytes(tif, lastEnd - 1), all - lastBytes) << "the last block ends beyond it";
        EXPECT_EQ(Format::blockBytes(tif, lastOffset), all - lastBytes) << "the last block starts at its end";
        EXPECT_EQ(Format::blockBytes(tif, 0), 0u);
        TIFFClose(tif);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SampleStorages, testing::ValuesIn(storages()),
                         [](const testing::TestParamInfo<TiffSpec>& info) {
                             std::string name =
                                 fixtureName(info.param) + "_" + std::to_string(info.param.width);
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

} // namespace
