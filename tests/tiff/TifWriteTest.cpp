// Writing single-frame TIFFs from an attributes document, in strips and tiles, and reading them back: every
// pixel, the attributes, the tags libtiff sees and the file bytes themselves.

#include "TifTestSupport.h"

#include <support/ChildProcess.h>
#include <support/Expect.h>
#include <support/TempDir.h>
#include <support/WriteFailures.h>

#include <io/IoMemoryBuffer.h>
#include <io/IoMemoryDevice.h>
#include <io/detail/QuotedText.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ZanTest;
using Zan::IoDevice;
using Zan::IoImageDataDevice;
using Zan::TifFileDevice;
using json = nlohmann::json;

namespace {

// One row of the write table. The first block of fields becomes the attributes document; tileWidth
// and tileHeight of zero ask for strips. The last two fields are the tile size the test expects
// libtiff to report afterwards, zero meaning strips: a request of 100 is expected back as 112, and
// a tile as wide as the 37-pixel image is expected to come back as strips.
struct WriteCase {
    const char* name;
    long width, height, components, bits, significant;
    bool isFloat;
    const char* compression; // "none", "lossless", "lossy"
    long tileWidth, tileHeight;
    // What the written file reports.
    long tiffTileWidth, tiffTileLength;
};

// Other tests pick rows by index: row 0 is the 37 x 23 gray8 strip frame with a packed row of 37
// bytes, row 4 the three-component 8-bit one, row 5 the 16-bit RGB tiles with a 222-byte row.
// Reordering the table changes those tests.
const WriteCase kWrites[] = {
    {"gray8-strips", 37, 23, 1, 8, 8, false, "none", 0, 0, 0, 0},
    {"gray12in16-tiles-lzw", 37, 23, 1, 16, 12, false, "lossless", 16, 16, 16, 16},
    {"gray16-tiles-rounded-up", 150, 120, 1, 16, 16, false, "none", 100, 100, 112, 112},
    {"gray8-tile-as-wide-as-the-image-strips", 37, 23, 1, 8, 8, false, "none", 37, 8, 0, 0},
    {"rgb8-strips-lossy-is-lzw", 37, 23, 3, 8, 8, false, "lossy", 0, 0, 0, 0},
    {"rgb16-tiles", 37, 23, 3, 16, 16, false, "none", 16, 16, 16, 16},
    {"uint32-tiles", 37, 23, 1, 32, 32, false, "lossless", 16, 16, 16, 16},
    {"float32-strips", 37, 23, 1, 32, 32, true, "none", 0, 0, 0, 0},
    {"four-components8-strips", 37, 23, 4, 8, 8, false, "none", 0, 0, 0, 0},
};

// Builds the attributes document a writer takes. The tile keys are added only when the row asks
// for tiles, so strip rows send no tile size at all.
json attributesOf(const WriteCase& c) {
    json a = {{"widthPx", c.width},
              {"heightPx", c.height},
              {"componentCount", c.components},
              {"bitsPerComponentInMemory", c.bits},
              {"bitsPerComponentSignificant", c.significant},
              {"pixelDataType", c.isFloat ? "float" : "unsigned"},
              {"compressionType", c.compression}};
    // The comma operator sets both tile keys under the one condition.
    if (c.tileWidth)
        a["tileWidthPx"] = c.tileWidth, a["tileHeightPx"] = c.tileHeight;
    return a;
}

// Packed frame bytes with a pattern in every sample (samples masked to the significant bits).
std::vector<char> packedFrame(const WriteCase& c) {
    // Bytes per sample come from the in-memory bits, so a 12-in-16 row uses 2 bytes. The gray8 row
    // has 37 * 23 * 1 = 851 samples, which is 851 bytes.
    const long bytes = c.bits / 8, count = c.width * c.height * c.components;
    std::vector<char> frame(static_cast<size_t>(count * bytes));
    for (long i = 0; i < count; ++i) {
        // A multiplicative hash of the index gives neighbouring samples unrelated values. For i =
        // 1 the product is 0x9E3779B1, shifted right by 3 that is 0x13C6EF36, which is 0x36 (54)
        // as an 8-bit sample and 0xF36 (3894) under a 12-bit mask.
        std::uint64_t v = (static_cast<std::uint64_t>(i) * 2654435761u) >> 3;
        if (c.isFloat) {
            const float f = static_cast<float>(i % 1000) * 0.5f - 17.0f;
            std::memcpy(&v, &f, 4);
        } else if (c.significant < 64) {
            // Integer samples are cut to the significant bits so that a 12-in-16 frame holds only
            // values the file can store. The guard keeps the shift below 64, since shifting a
            // 64-bit value by 64 is undefined.
            v &= (std::uint64_t(1) << c.significant) - 1;
        }
        std::memcpy(frame.data() + i * bytes, &v, static_cast<size_t>(bytes));
    }
    return frame;
}

// Opens the device, sets the attributes before asking for frame 0, hands over the whole packed
// frame, and releases the frame device before closing the file. The ASSERTs here end only this
// helper on failure, not the calling test.
void writeFrame(TifFileDevice& device, const json& attributes, const std::vector<char>& frame, long stride) {
    ASSERT_TRUE(device.open(IoDevice::Write, 0, nullptr));
    device.setAttributes(attributes);
    auto data = device.imageData(0);
    ASSERT_TRUE(data->open(IoImageDataDevice::Write));
    data->setPackedImage(frame.data(), stride);
    data.reset();
    device.close();
}

class Writes : public testing::TestWithParam<WriteCase> {};

// Each row is written twice to compare the bytes, then read back through the device for attributes
// and pixels, and finally read with libtiff for its tags.
TEST_P(Writes, ReadBackAsWritten) {
    const WriteCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("written.tif"), again = dir.file("again.tif");
    const std::vector<char> frame = packedFrame(c);
    // Stride is the packed row with no padding. For rgb16-tiles that is 37 * 3 * 16 / 8 = 222
    // bytes; for the 150-pixel gray16 row it is 300.
    const long stride = c.width * c.components * c.bits / 8;
    TifFileDevice writer(path);
    writeFrame(writer, attributesOf(c), frame, stride);
    // Nothing of the heap reaches the file: the same frame written again gives the same bytes.
    TifFileDevice second(again);
    writeFrame(second, attributesOf(c), frame, stride);
    // Both files come from the same frame and attributes, so any difference between them would
    // have to come from bytes outside the frame, such as uninitialised memory.
    EXPECT_TRUE(readBytes(path) == readBytes(again));

    TifFileDevice reader(path);
    ASSERT_TRUE(reader.open(IoDevice::Read, 0, nullptr));
    const json a = reader.attributes();
    EXPECT_EQ(a["widthPx"], c.width);
    EXPECT_EQ(a["heightPx"], c.height);
    EXPECT_EQ(a["componentCount"], c.components);
    EXPECT_EQ(a["bitsPerComponentInMemory"], c.bits);
    EXPECT_EQ(a["bitsPerComponentSignificant"], c.significant);
    EXPECT_EQ(a["pixelDataType"], c.isFloat ? "float" : "unsigned");
    if (std::string(c.compression) == "none")
        EXPECT_FALSE(a.contains("compressionType"));
    else
        EXPECT_EQ(a["compressionType"], "lossless");
    auto data = reader.imageData(0);
    ASSERT_TRUE(data->open(IoImageDataDevice::Read));
    data->setPropertyInt(IoImageDataDevice::StopOnError, 1);
    // Only three components read as colour. The four-component row reads as plain.
    EXPECT_EQ(data->interpretation(),
              c.components == 3 ? IoImageDataDevice::Colour : IoImageDataDevice::Plain);
    std::vector<char> back(frame.size() + 16, 'x');
    data->packedImage(back.data(), stride);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), back.begin()));
    EXPECT_EQ(back[frame.size()], 'x');
    data.reset();
    reader.close();

    const TiffTags tags = readTags(path);
    EXPECT_EQ(tags.tileWidth, c.tiffTileWidth);
    EXPECT_EQ(tags.tileLength, c.tiffTileLength);
    // The strip rows are expected to carry one row per strip. Tiled files are expected to report 0
    // here.
    EXPECT_EQ(tags.rowsPerStrip, c.tiffTileWidth ? 0 : 1);
    EXPECT_EQ(tags.photometric, c.components == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    // A "lossy" request is stored with LZW just like "lossless"; only "none" stays uncompressed.
    EXPECT_EQ(tags.compression, std::string(c.compression) == "none" ? COMPRESSION_NONE : COMPRESSION_LZW);
    EXPECT_EQ(tags.sampleFormat, c.isFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    if (c.components == 3) {
        // Memory holds blue, green, red; the file red, green, blue.
        const long s = c.bits / 8;
        // With 8-bit samples s is 1, so the file's first byte (red) must equal memory byte 2, and
        // file byte 2 (blue) must equal memory byte 0.
        EXPECT_EQ(std::memcmp(tags.firstPixel.data(), frame.data() + 2 * s, static_cast<size_t>(s)), 0);
        EXPECT_EQ(std::memcmp(tags.firstPixel.data() + 2 * s, frame.data(), static_cast<size_t>(s)), 0);
    }
}

// gtest does not accept '-' in parameterised test names, so hyphens become underscores.
INSTANTIATE_TEST_SUITE_P(RoundTrip, Writes, testing::ValuesIn(kWrites),
                         [](const testing::TestParamInfo<WriteCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

// Uses row 4, three 8-bit components. Metadata listing one channel of three components gives an
// RGB file; two such channels give the expected MINISBLACK instead.
TEST(TifWrite, AThreeComponentChannelIsRgbOnlyWhenTheMetadataSaySo) {
    TempDir dir;
    const WriteCase c = kWrites[4];
    for (int channels : {1, 2}) {
        const std::string path = dir.file("meta" + std::to_string(channels) + ".tif");
        TifFileDevice writer(path);
        ASSERT_TRUE(writer.open(IoDevice::Write, 0, nullptr));
        writer.setAttributes(attributesOf(c));
        json metadata = {{"channels", json::array()}};
        for (int i = 0; i < channels; ++i)
            metadata["channels"].push_back({{"volume", {{"componentCount", 3}}}});
        writer.setMetadata(metadata);
        auto data = writer.imageData(0);
        ASSERT_TRUE(data->open(IoImageDataDevice::Write));
        const std::vector<char> frame = packedFrame(c);
        // The row here is 37 * 3 = 111 bytes, written as the current plane rather than through
        // setPackedImage.
        data->writeCurrentPlane(frame.data(), c.width * 3);
        data.reset();
        writer.close();
        EXPECT_EQ(readTags(path).photometric, channels == 1 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    }
}

// The frame gets one extra byte so that page 1, read from frame + 1, holds the same number of
// bytes (851) but different pixels from page 0.
TEST(TifWrite, FramesAreWrittenInOrderEachWithTheTagsOfTheFirst) {
    TempDir dir;
    const std::string path = dir.file("pages.tif");
    const WriteCase c = kWrites[0];
    std::vector<char> frame = packedFrame(c);
    frame.push_back(0); // the second frame starts one byte later
    TifFileDevice writer(path);
    ASSERT_TRUE(writer.open(IoDevice::Write, 0, nullptr));
    writer.setAttributes(attributesOf(c));
    for (unsigned page : {0u, 1u}) {
        auto data = writer.imageData(page);
        ASSERT_TRUE(data->open(IoImageDataDevice::Write));
        data->writeCurrentPlane(frame.data() + page, c.width);
    }
    // Pages 0 and 1 have been written, so asking for page 3 skips page 2. The expected refusal
    // comes only on the write, after open has been called.
    auto skipping = writer.imageData(3);
    skipping->open(IoImageDataDevice::Write);
    ZAN_EXPECT_THROW_MSG(skipping->writeCurrentPlane(frame.data(), c.width), std::logic_error,
                         "TifFileDevice::setCurrentDirectory: must be set sequentially when writing");
    skipping.reset();
    writer.close();

    // readPages gives each directory's pixel bytes. Only the two sequential pages may be in the
    // file, each matching its own offset into the frame.
    const auto pages = readPages(path);
    ASSERT_EQ(pages.size(), 2u);
    for (unsigned page : {0u, 1u})
        EXPECT_TRUE(std::equal(pages[page].begin(), pages[page].end(), frame.begin() + page)) << page;
}

// A file's owner opens it as far as its mode lets them. Write needs only the right to write: a file of mode
// 0200 is written and reads back. A second directory, which libtiff links by reading the first back, needs
// the file read too: refused for 0200 (the first frame stays and is written), written for 0600. Read and
// Append read the file: refused for 0200. Run as the user nobody, the files' owner, in a child process.
TEST(TifWrite, AnOwnerOpensAFileAsFarAsItsModeLets) {
    // Each row gives the mode set on a file owned by nobody, how many frames are written, the text
    // the writer is expected to report, and how many pages must be in the file afterwards.
    const WriteCase c = kWrites[0];
    std::vector<char> frame = packedFrame(c);
    frame.push_back(0); // the second frame starts one byte later
    const struct {
        mode_t mode;
        unsigned pages;   // frames written
        const char* said; // what the writer met
        unsigned written; // pages the file holds afterwards
    } rows[] = {
        {0200, 1, "", 1},
        {0200, 2, "opening the file to read back its directories (as a second directory needs) failed for",
         1},
        {0600, 2, "", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.mode) + ", " + std::to_string(row.pages) + " pages");
        TempDir dir;
        const std::string path = dir.file("owned.tif");
        writeFileText(path, "old");
        // Handing the file to nobody needs privileges; without them the whole test is skipped
        // rather than failed.
        if (::chown(path.c_str(), nobody, nogroup) != 0 || ::chmod(path.c_str(), row.mode) != 0)
            GTEST_SKIP() << "this process cannot give a file to another user: " << std::strerror(errno);
        // The lambda runs in a child process as nobody; the text it returns is what the parent
        // compares.
        const ChildOutcome run = runAsUser(nobody, nogroup, [&] {
            std::string seen;
            for (const IoDevice::OpenMode mode : {IoDevice::Read, IoDevice::Append}) {
                TifFileDevice reader(path);
                errno = 0;
                if (row.mode == 0200 && !reader.open(mode, 0, nullptr))
                    seen += std::string(std::strerror(errno)) + "\n";
            }
            TifFileDevice writer(path);
            if (!writer.open(IoDevice::Write, 0, nullptr))
                return seen + "Write: " + std::strerror(errno);
            writer.setAttributes(attributesOf(c));
            // A write that fails on the second page throws system_error. Its text is kept, and the
            // writer is still closed so the first page stays in the file.
            try {
                for (unsigned page = 0; page < row.pages; ++page) {
                    auto data = writer.imageData(page);
                    data->open(IoImageDataDevice::Write);
                    data->writeCurrentPlane(frame.data() + page, c.width);
                }
            } catch (const std::system_error& e) {
                seen += e.what();
            }
            writer.close();
            return seen;
        });
        // The child reports a skip with a "skip: " prefix, which the parent passes on as a gtest
        // skip.
        if (run.text.rfind("skip: ", 0) == 0)
            GTEST_SKIP() << run.text;
        const std::string refused = std::string(std::strerror(EACCES)) + "\n";
        const std::string reads = row.mode == 0200 ? refused + refused : "";
        // The expected message is the row's text, the path in double quotes, and the EACCES
        // reason; rows with empty text expect nothing beyond the read refusals.
        const std::string met = *row.said ? "TifFileDevice: " + std::string(row.said) + " \"" + path +
                                                "\": " + std::strerror(EACCES)
                                          : "";
        EXPECT_EQ(run.text, reads + met);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Writing must leave the file's permission bits, 07777 included, exactly as they were set.
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        const auto pages = readPages(path);
        ASSERT_EQ(pages.size(), row.written);
        for (unsigned page = 0; page < row.written; ++page)
            EXPECT_TRUE(std::equal(pages[page].begin(), pages[page].end(), frame.begin() + page)) << page;
    }
}

// Each case changes one key of row 0's attributes and expects the exact refusal. Per the TIFF
// standard, 70000 components do not fit the 16-bit samples-per-pixel field and 5000000000 rows do
// not fit 32 bits. One writer takes every case in turn and is closed at the end.
TEST(TifWrite, AttributesATiffCannotHoldAreRefused) {
    TempDir dir;
    TifFileDevice writer(dir.file("refused.tif"));
    ASSERT_TRUE(writer.open(IoDevice::Write, 0, nullptr));
    const json base = attributesOf(kWrites[0]);
    const struct {
        const char* key;
        json value;
        const char* message;
    } cases[] = {
        {"bitsPerComponentInMemory", 12, "TifFileDevice::setAttributes: unsigned samples of 12 bits"},
        {"bitsPerComponentInMemory", 1, "TifFileDevice::setAttributes: unsigned samples of 1 bits"},
        {"pixelDataType", "float", "TifFileDevice::setAttributes: floating-point samples of 8 bits"},
        {"widthPx", 0, "TifFileDevice::setAttributes: image of 0 x 23 pixels"},
        {"heightPx", 5000000000L, "TifFileDevice::setAttributes: image of 37 x 5000000000 pixels"},
        {"componentCount", 70000, "TifFileDevice::setAttributes: 70000 components"},
    };
    for (const auto& c : cases) {
        json a = base;
        a[c.key] = c.value;
        ZAN_EXPECT_THROW_MSG(writer.setAttributes(a), std::invalid_argument, c.message);
    }
    writer.close();
}

// The 851-byte gray8 frame cannot fit in 600 bytes of fixed memory, so the strip write throws. The
// close that follows still throws about the directory, and afterwards the device reports NotOpen
// anyway.
TEST(TifWrite, AFailedPixelWriteThrowsWhateverStopOnErrorSays) {
    // Fixed memory too small for the frame: libtiff's strip write fails part way.
    std::vector<char> memory(600);
    auto device = std::make_unique<Zan::IoMemoryDevice>(memory.data(), memory.size());
    TifFileDevice writer(std::make_unique<TifFileDevice::Impl>(std::move(device)));
    ASSERT_TRUE(writer.open(IoDevice::Write, 0, nullptr));
    writer.setAttributes(attributesOf(kWrites[0]));
    auto data = writer.imageData(0);
    ASSERT_TRUE(data->open(IoImageDataDevice::Write));
    const std::vector<char> frame = packedFrame(kWrites[0]);
    // The memory gives no system reason; libtiff's text says what failed, marked as libtiff's.
    ZAN_EXPECT_THROW_MSG(
        data->writeCurrentPlane(frame.data(), 37), std::runtime_error,
        "TIFFWriteEncodedStrip failed: libtiff: TIFFAppendToStrip: Write error at scanline 0");
    data.reset();
    const std::string closing = ZanTest::messageOf<std::runtime_error>([&] { writer.close(); });
    EXPECT_EQ(closing.rfind("TifFileDevice::close: the directory could not be written: ", 0), 0u) << closing;
    EXPECT_EQ(writer.openMode(), IoDevice::NotOpen);
}

// A write that the file system cuts off says why: under a file-size limit and on a full file system, the
// strip write names the file and gives the system's reason before libtiff's text, and close after it does
// the same for the directory it could not write. Each runs in a child process with the limit, or with a
// small tmpfs of its own (skipped where mounting is not allowed). The file's name, which holds a quote, a
// line break and a direction mark, is quoted so that the message stays one line in its own order.
TEST(TifWrite, AWriteCutOffByTheFileSystemSaysWhy) {
    // A 256 x 256 8-bit frame is 65536 bytes, well beyond a 16k tmpfs.
    const WriteCase large{"gray8-strips", 256, 256, 1, 8, 8, false, "none", 0, 0, 0, 0};
    const struct {
        const char* what;
        bool fullDisk;
        int error;
    } cases[] = {{"a file-size limit", false, EFBIG}, {"a full file system", true, ENOSPC}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string folder = dir.file("fs"), path = folder + "/large\"\xE2\x80\xAE\n.tif";
        const std::string shown = Zan::detail::quotedText(path);
        ASSERT_EQ(shown.find('\n'), std::string::npos);
        ASSERT_EQ(shown.find("\xE2\x80\xAE"), std::string::npos);
        std::filesystem::create_directory(folder);
        // The size limit and the mount are set in a child process so they never reach the test
        // process.
        const ChildOutcome run = runInChild([&] {
            if (c.fullDisk) {
                if (const std::string refused = mountSmallTmpfs(folder, "16k"); !refused.empty())
                    return "skip: " + refused;
            } else {
                // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of the
                // signal ending the child.
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{fileSizeLimit, fileSizeLimit};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    return std::string("no file-size limit");
            }
            TifFileDevice writer(path);
            if (!writer.open(IoDevice::Write, 0, nullptr))
                return std::string("no file");
            writer.setAttributes(attributesOf(large));
            auto data = writer.imageData(0);
            if (!data->open(IoImageDataDevice::Write))
                return std::string("no frame");
            const std::vector<char> frame = packedFrame(large);
            const std::string strip =
                messageOf<std::system_error>([&] { data->setPackedImage(frame.data(), large.width); });
            data.reset();
            // The strip message and the close message are joined by one line break for the parent
            // to split.
            return strip + "\n" + messageOf<std::system_error>([&] { writer.close(); });
        });
        if (run.text.rfind("skip: ", 0) == 0) {
            std::cout << "[ SKIPPED  ] " << c.what << ": " << run.text << std::endl;
            continue;
        }
        // If the output has no line break, strip is the whole text and std::min keeps substr's
        // start within the string, so closing comes out empty.
        const std::string strip = run.text.substr(0, run.text.find('\n')),
                          closing = run.text.substr(std::min(run.text.size(), strip.size() + 1));
        // The system's reason first, then libtiff's text, which a seek that could not write out the stream's
        // bytes once turned into "Maximum TIFF file size exceeded".
        const std::string reason = std::string(": ") + std::strerror(c.error) + " (libtiff: ";
        const std::string written = "TIFFWriteEncodedStrip failed for " + shown + reason;
        EXPECT_EQ(strip.rfind(written, 0), 0u) << strip;
        EXPECT_TRUE(strip.ends_with(")")) << strip;
        EXPECT_EQ(strip.find("Maximum TIFF file size"), std::string::npos) << strip;
        const std::string closed = "TifFileDevice::close: the directory could not be written for " + shown;
        EXPECT_EQ(closing.rfind(closed + reason, 0), 0u) << closing;
        // Neither message may carry the literal 0xFFFFFFFF.
        EXPECT_EQ(closing.find("0xFFFFFFFF"), std::string::npos) << closing;
        // The close message must go on past the reason prefix, so libtiff's own text has not been
        // dropped.
        EXPECT_GT(closing.size(), closed.size() + reason.size() + 1) << "libtiff's text is kept: " << closing;
    }
}

// A file being written has no stored pixels to decode yet: the frame device says so instead of returning
// with the caller's bytes untouched, whether stop-on-error is on or off, and the writes go on.
TEST(TifWrite, FramesOfAFileBeingWrittenRefuseReads) {
    // The Write and Append cases differ only in that Append starts from a file already holding one
    // gray8 frame.
    for (IoDevice::OpenMode mode : {IoDevice::Write, IoDevice::Append}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string path = dir.file("written.tif");
        if (mode == IoDevice::Append) {
            TifFileDevice first(path);
            writeFrame(first, attributesOf(kWrites[0]), packedFrame(kWrites[0]), 37);
        }
        TifFileDevice writer(path);
        ASSERT_TRUE(writer.open(mode, 0, nullptr));
        writer.setAttributes({{"widthPx", 4},
                              {"heightPx", 2},
                              {"componentCount", 1},
                              {"bitsPerComponentInMemory", 8},
                              {"bitsPerComponentSignificant", 8},
                              {"compressionType", "none"}});
        auto frame = writer.imageData(0);
        // The frame is opened for both writing and reading, yet reads must still throw. The 0xEE
        // fill shows they touched none of the caller's bytes.
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write | IoImageDataDevice::Read));
        const std::vector<char> pixels = {1, 2, 3, 4, 5, 6, 7, 8};
        frame->setPackedImage(pixels.data(), 4);
        const std::string prefix = "TifFileDevice::ImageData::";
        for (int stop : {0, 1}) {
            frame->setPropertyInt(IoImageDataDevice::StopOnError, stop);
            std::vector<char> read(8, static_cast<char>(0xEE));
            ZAN_EXPECT_THROW_MSG(frame->packedImage(read.data(), 4), std::logic_error,
                                 prefix + "readCurrentPlane: the file is not open for reading");
            ZAN_EXPECT_THROW_MSG(frame->readCurrentStrip(read.data(), 4), std::logic_error,
                                 prefix + "readCurrentStrip: the file is not open for reading");
            EXPECT_TRUE(std::all_of(read.begin(), read.end(), [](char c) { return c == char(0xEE); }));
        }
        // A write after the refused reads still succeeds, and the file's last page must hold these
        // eight pixels.
        frame->setPackedImage(pixels.data(), 4);
        frame.reset();
        writer.close();
        const auto pages = readPages(path);
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), pages.back().begin()));
    }
}

// The writer takes ownership of the buffer, so a raw pointer is kept to reach the written bytes.
// They are read while the writer is still in scope.
TEST(TifWrite, AMemoryBufferHoldsTheWrittenFile) {
    auto buffer = std::make_unique<Zan::IoMemoryBuffer>();
    Zan::IoMemoryBuffer* bytes = buffer.get();
    TifFileDevice writer(std::make_unique<TifFileDevice::Impl>(std::move(buffer)));
    const std::vector<char> frame = packedFrame(kWrites[5]);
    writeFrame(writer, attributesOf(kWrites[5]), frame, 37 * 6);
    // The reader decodes the bytes straight from the buffer's memory. Each packed row of the
    // 16-bit RGB frame is 37 * 6 = 222 bytes.
    TifFileDevice reader(static_cast<unsigned long>(bytes->size()), bytes->data());
    ASSERT_TRUE(reader.open(IoDevice::Read, 0, nullptr));
    auto data = reader.imageData(0);
    data->open(IoImageDataDevice::Read);
    std::vector<char> back(frame.size());
    data->packedImage(back.data(), 37 * 6);
    EXPECT_TRUE(back == frame);
}

} // namespace

namespace {

// The file is written as one page and then opened in Append mode. Frame 0 of the appender must
// become the file's second page, holding the bytes from frame + 1.
TEST(TifWrite, AppendingAddsADirectoryAfterThoseInTheFile) {
    TempDir dir;
    const std::string path = dir.file("appended.tif");
    const WriteCase c = kWrites[0];
    std::vector<char> frame = packedFrame(c);
    frame.push_back(0); // the second frame starts one byte later
    TifFileDevice first(path);
    writeFrame(first, attributesOf(c), frame, c.width);
    TifFileDevice appender(path);
    ASSERT_TRUE(appender.open(IoDevice::Append, 0, nullptr));
    EXPECT_EQ(appender.openMode(), IoDevice::Append);
    appender.setAttributes(attributesOf(c));
    auto data = appender.imageData(0);
    ASSERT_TRUE(data->open(IoImageDataDevice::Write));
    data->writeCurrentPlane(frame.data() + 1, c.width);
    data.reset();
    appender.close();

    const auto pages = readPages(path);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_TRUE(std::equal(pages[0].begin(), pages[0].end(), frame.begin()));
    EXPECT_TRUE(std::equal(pages[1].begin(), pages[1].end(), frame.begin() + 1));
}

} // namespace
