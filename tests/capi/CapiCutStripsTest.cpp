// Strips cut short in every compression libtiff decodes here, read through the C interface: the frame of a
// file whose strip lost the second half of its bytes is refused (-9), into pictures of any contents, while
// the whole file reads; never other pixels reported as read. Decoders that only warn about short data
// (libjpeg's, the CCITT decoders') fill the rest of the strip themselves: their warning fails the strip,
// while the notices libtiff gives about whole data (the old JPEG scheme's age) fail nothing.

#include <support/DamagedTiffs.h>
#include <support/NoticeTiffs.h>
#include <support/TempDir.h>
#include <support/TiffFixtures.h>

#include <capi/QpxReadSdk.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ZanTest::TiffSpec;

struct CodecCase {
    const char* name;
    TiffSpec spec;
    // Writes the file when libtiff cannot write it from the fixture description alone.
    std::function<void(const std::string& path, const TiffSpec& spec)> write = nullptr;
};

void writeOldStyleJpeg(const std::string& path, const TiffSpec& spec) {
    ZanTest::writeBytes(path, ZanTest::oldStyleJpeg(spec));
}

void PrintTo(const CodecCase& c, std::ostream* out) {
    *out << c.name;
}

TiffSpec image(std::uint16_t compression, std::uint16_t photometric = PHOTOMETRIC_MINISBLACK,
               std::uint16_t bits = 8, std::uint16_t samples = 1) {
    TiffSpec spec;
    spec.width = spec.height = 64;
    spec.rowsPerStrip = 16;
    spec.compression = compression;
    spec.photometric = photometric;
    spec.bits = bits;
    spec.samples = samples;
    // Smooth content, as a photograph or a fax page would be.
    spec.sample = [bits](unsigned s, std::uint32_t x, std::uint32_t y) -> std::uint64_t {
        if (bits == 1)
            return ((x / 5 + y / 3) % 4) == 0;
        return (x * 2 + y * 3 + s * 40 + ((x * y) >> 6)) & 0xFF;
    };
    return spec;
}

std::vector<CodecCase> codecCases() {
    TiffSpec ycbcr = image(COMPRESSION_JPEG, PHOTOMETRIC_YCBCR, 8, 3);
    ycbcr.codecTags = [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB); };
    TiffSpec g3TwoD = image(COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE, 1);
    g3TwoD.codecTags = [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING); };
    TiffSpec webpLossless = image(COMPRESSION_WEBP, PHOTOMETRIC_RGB, 8, 3);
    webpLossless.codecTags = [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, 1); };
    TiffSpec jbig = image(COMPRESSION_JBIG, PHOTOMETRIC_MINISWHITE, 1);
    jbig.rowsPerStrip = 0; // libtiff writes JBIG as one strip
    TiffSpec oldJpeg = image(COMPRESSION_OJPEG);
    oldJpeg.rowsPerStrip = 0;
    return {
        {"jpeg_grey", image(COMPRESSION_JPEG)},
        {"jpeg_rgb", image(COMPRESSION_JPEG, PHOTOMETRIC_RGB, 8, 3)},
        {"jpeg_ycbcr", ycbcr},
        {"old_style_jpeg", oldJpeg, writeOldStyleJpeg},
        {"ccitt_rle", image(COMPRESSION_CCITTRLE, PHOTOMETRIC_MINISWHITE, 1)},
        {"ccitt_g3", image(COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE, 1)},
        {"ccitt_g3_2d", g3TwoD},
        {"ccitt_g4", image(COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 1)},
        {"jbig", jbig},
        {"lzw", image(COMPRESSION_LZW)},
        {"packbits", image(COMPRESSION_PACKBITS)},
        {"deflate", image(COMPRESSION_ADOBE_DEFLATE)},
        {"deflate_old_code", image(COMPRESSION_DEFLATE)},
        {"zstd", image(COMPRESSION_ZSTD)},
        {"lzma", image(COMPRESSION_LZMA)},
        {"webp", image(COMPRESSION_WEBP, PHOTOMETRIC_RGB, 8, 3)},
        {"webp_lossless", webpLossless},
        {"lerc", image(COMPRESSION_LERC, PHOTOMETRIC_MINISBLACK, 16)},
        {"pixarlog", image(COMPRESSION_PIXARLOG)},
    };
}

// Sets the byte count of strip `strip` in the first directory of a classic little-endian TIFF written by
// libtiff (its counts are SHORT or LONG values, in the entry when there is one); false when there is none.
bool setStripByteCount(std::vector<char>& bytes, std::uint32_t strip, std::uint32_t count) {
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(at)) |
                                          static_cast<unsigned char>(bytes.at(at + 1)) << 8);
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    const std::size_t ifd = u32(4);
    for (std::uint32_t e = 0, entries = u16(ifd); e < entries; ++e) {
        const std::size_t entry = ifd + 2 + 12 * std::size_t(e);
        if (u16(entry) != TIFFTAG_STRIPBYTECOUNTS)
            continue;
        const bool isShort = u16(entry + 2) == TIFF_SHORT;
        const std::uint32_t n = u32(entry + 4);
        if (strip >= n)
            return false;
        const std::size_t size = isShort ? 2 : 4;
        const std::size_t values = n * size <= 4 ? entry + 8 : u32(entry + 8);
        for (std::size_t i = 0; i < size; ++i)
            bytes.at(values + strip * size + i) = static_cast<char>(count >> (8 * i));
        return true;
    }
    return false;
}

// The frame through the C interface into a picture it sizes: the result.
int readFrame(const std::string& path) {
    Zan_FileHandle file = Zan_FileOpenForReadUtf8(path.c_str());
    if (!file)
        return -100;
    Zan_Picture picture{};
    const int rc = Zan_FileGetImageData(file, 0, &picture);
    Zan_DestroyPicture(&picture);
    Zan_FileClose(file);
    return rc;
}

class CapiCutStrips : public testing::TestWithParam<CodecCase> {};

TEST_P(CapiCutStrips, FailWhereTheWholeFileReads) {
    const CodecCase& c = GetParam();
    if (TIFFIsCODECConfigured(c.spec.compression) != 1)
        GTEST_SKIP() << "libtiff decodes no " << c.name << " here";
    ZanTest::TempDir dir;
    const std::string wholePath = dir.file("whole.tif");
    if (c.write)
        c.write(wholePath, c.spec);
    else
        ZanTest::writeTiff(wholePath, c.spec);
    // No decoder complains about the whole file.
    ASSERT_EQ(readFrame(wholePath), 0);

    // The strip keeps the first half of its bytes; the file keeps its size.
    TIFF* tif = ZanTest::openTiff(wholePath, "r");
    ASSERT_NE(tif, nullptr);
    const std::uint32_t strip = TIFFNumberOfStrips(tif) > 1 ? 1 : 0;
    const auto half = static_cast<std::uint32_t>(TIFFGetStrileByteCount(tif, strip) / 2);
    TIFFClose(tif);
    std::vector<char> cut = ZanTest::readBytes(wholePath);
    ASSERT_TRUE(setStripByteCount(cut, strip, half));
    const std::string cutPath = dir.file("cut.tif");
    ZanTest::writeBytes(cutPath, cut);
    Zan_FileHandle file = Zan_FileOpenForReadUtf8(cutPath.c_str());
    ASSERT_NE(file, nullptr);
    Zan_Picture empty{};
    EXPECT_EQ(Zan_FileGetImageData(file, 0, &empty), -9);
    EXPECT_EQ(empty.imageData, nullptr);
    for (unsigned char fill : {0x00, 0xA5, 0x5A}) {
        Zan_Picture picture{};
        ASSERT_GT(Zan_InitPicture(&picture, 64, 64,
                                  c.spec.samples == 3 ? 8
                                  : c.spec.bits <= 8  ? 8
                                                      : 16,
                                  c.spec.samples),
                  0u);
        std::memset(picture.imageData, fill, picture.size);
        EXPECT_EQ(Zan_FileGetImageData(file, 0, &picture), -9) << "prefilled with " << int(fill);
        Zan_DestroyPicture(&picture);
    }
    Zan_FileClose(file);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CapiCutStrips, testing::ValuesIn(codecCases()),
                         [](const testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

// A 64 x 64 frame of 8 strips whose tables of strip offsets and byte counts hold 2 entries is refused,
// however many tags libtiff does not know its directory carries beside them (libtiff warns about each of
// them first), uncompressed or Deflate, in a classic TIFF or a BigTIFF; the whole file reads.
TEST(CapiShortTables, AreRefusedWhateverElseTheDirectoryHolds) {
    ZanTest::TempDir dir;
    for (std::uint16_t compression : {COMPRESSION_NONE, COMPRESSION_ADOBE_DEFLATE}) {
        TiffSpec spec;
        spec.width = spec.height = 64;
        spec.rowsPerStrip = 8;
        spec.compression = compression;
        const std::string whole = dir.file("whole.tif");
        ZanTest::writeTiff(whole, spec);
        ASSERT_EQ(readFrame(whole), 0);
        for (std::uint16_t unknown : {0, 29, 31, 32, 40, 100, 400}) {
            SCOPED_TRACE(std::to_string(unknown) + " unknown tags, compression " +
                         std::to_string(compression));
            const std::string path = dir.file("short.tif");
            ZanTest::writeBytes(path, ZanTest::shortTableTiff("short", spec, 2, true, true, unknown).bytes);
            EXPECT_EQ(readFrame(path), -9);
            // Tables of all the blocks beside as many unknown tags read.
            ZanTest::writeBytes(path, ZanTest::flatTiff(spec, unknown).bytes);
            EXPECT_EQ(readFrame(path), 0);
        }
        TiffSpec big = spec;
        big.bigTiff = true;
        const std::string path = dir.file("big.tif");
        ZanTest::writeTiff(path, big);
        ASSERT_EQ(readFrame(path), 0);
        ZanTest::writeBytes(path, ZanTest::shortTablesAsWritten("short", big, 5).bytes);
        EXPECT_EQ(readFrame(path), -9) << "BigTIFF";
    }
}

} // namespace

namespace {

// One uncompressed strip of 32 KiB, which libtiff reads as several strips of its own making beyond the one
// entry of each table: whole, it reads; cut short with the file, it is refused.
TEST(CapiShortTables, OneStripLibtiffCutsIntoSeveralReadsWhole) {
    ZanTest::TempDir dir;
    TiffSpec spec;
    spec.width = 64;
    spec.height = 512;
    spec.rowsPerStrip = 0;
    ZanTest::FlatTiff flat = ZanTest::flatTiff(spec);
    const std::string path = dir.file("one.tif");
    ZanTest::writeBytes(path, flat.bytes);
    EXPECT_EQ(readFrame(path), 0);
    ZanTest::put32At(flat.bytes, flat.countsAt, 10000);
    flat.bytes.resize(flat.offsets[0] + 10000);
    ZanTest::writeBytes(path, flat.bytes);
    EXPECT_EQ(readFrame(path), -9);
}

// Whole data that libtiff or libjpeg say something about read (a last JPEG strip at a whole strip's
// height, bytes before a JPEG stream's end marker, the old LZW and JPEG schemes); damaged data they warn
// about are refused.
TEST(CapiNotices, WholeDataReadsAndDamagedDataIsRefused) {
    ZanTest::TempDir dir;
    const std::string path = dir.file("f.tif");
    for (const ZanTest::NoticeTiff& d : ZanTest::wholeDataWithNotices()) {
        ZanTest::writeBytes(path, d.bytes);
        EXPECT_EQ(readFrame(path), 0) << d.name;
    }
    for (const ZanTest::NoticeTiff& d : ZanTest::damagedDataWithWarnings()) {
        ZanTest::writeBytes(path, d.bytes);
        EXPECT_EQ(readFrame(path), -9) << d.name;
    }
}

} // namespace
