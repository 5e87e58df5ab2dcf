// The native frame device over a chunked device: every read path of the image-data interface on raw
// frames (mapped and by positioned reads) and compressed ones, over memory and over a file; writes by
// plane, rectangle and strip; the frame chunk's layout; masking; and the checks that keep damaged chunks,
// rectangles and rows from reaching bytes a frame does not own.

#include "ChunkedTestSupport.h"

#include <support/ChildProcess.h>
#include <support/Expect.h>
#include <support/FlushedStreams.h>
#include <support/ImageDataReadPaths.h>
#include <support/NativeFiles.h>
#include <support/PeakMemory.h>

#include <io/Exception.h>
#include <io/IoMemoryBuffer.h>
#include <qpx/QpxImageData.h>
#include <qpx/detail/QpxFrameInflate.h>
#include <qpx/detail/QpxImageDataImpl.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace chunked_test;
using Zan::IoDevice;
using Zan::IoImageDataDevice;
using ImageData = Zan::QpxFileDevice::ImageData;
using ZanTest::Geometry;

const std::string frameName = "ImageDataSeq|0!";

// A memory buffer that counts its reads, to see how many calls a frame read makes and of which kind; with
// shortReads set, reads of more than a byte come back a byte short.
class CountingBuffer : public Zan::IoMemoryBuffer {
public:
    using IoMemoryBuffer::IoMemoryBuffer;
    unsigned long readData(void* buffer, unsigned long n) override {
        ++reads;
        return IoMemoryBuffer::readData(buffer, shortReads && n > 1 ? n - 1 : n);
    }
    unsigned long readAt(long position, void* buffer, unsigned long n) override {
        ++positionedReads;
        positionedBytes += n;
        return IoMemoryBuffer::readAt(position, buffer, shortReads && n > 1 ? n - 1 : n);
    }
    long reads = 0;           // at the position, which they move
    long positionedReads = 0; // which leave the position alone
    unsigned long positionedBytes = 0;
    bool shortReads = false;
};

// A chunked device over a memory buffer or a file, reopened as the tests need. Frames are made with the
// geometry of a read-path case.
class FrameStore {
public:
    explicit FrameStore(bool onFile) : dir_("frames") {
        if (onFile) {
            device_ = fileDevice(dir_ / "frames.qpx");
        } else {
            auto buffer = std::make_unique<CountingBuffer>();
            buffer_ = buffer.get();
            device_ = std::make_unique<Chunked>(std::move(buffer));
        }
        reopen(IoDevice::Write | IoDevice::Update);
    }
    Chunked& chunked() { return *device_; }
    CountingBuffer* buffer() { return buffer_; }
    void reopen(IoDevice::OpenMode mode) {
        if (device_->isOpen())
            device_->close();
        ASSERT_TRUE(device_->open(mode, (mode & IoDevice::Write) ? 2 : 3, nullptr));
    }
    // mapAnySize: a frame asked to map its chunk maps it whatever its size (the tests' frames are small,
    // and the mapped paths are theirs to run); otherwise below the size the device maps from it reads by
    // positioned reads.
    std::unique_ptr<ImageData> frame(const Geometry& g, ImageData::Compression compression, int level = 0,
                                     const std::string& name = frameName, bool mapAnySize = true) {
        auto impl = std::make_unique<ImageData::Impl>(
            *device_, name, g.width, g.height, g.bitsUsed, g.bitsStored, g.components,
            static_cast<IoImageDataDevice::Interpretation>(g.interpretation),
            static_cast<IoImageDataDevice::DataFormat>(g.format), compression, level, nullptr);
        if (mapAnySize)
            impl->minMappedBytes = 0;
        return std::make_unique<ImageData>(std::move(impl));
    }

private:
    TempDir dir_;
    std::unique_ptr<Chunked> device_;
    CountingBuffer* buffer_ = nullptr;
};

long lineBytesOf(const Geometry& g) {
    return (g.width * ZanTest::bytesOf(g.bitsStored) * g.components + 3) / 4 * 4;
}

// The frame of a geometry in the plane layout, sample (x, y, c) = sample(x, y, c).
Bytes planeOf(const Geometry& g, const std::function<std::uint64_t(long, long, long)>& sample) {
    const long s = ZanTest::bytesOf(g.bitsStored), line = lineBytesOf(g);
    Bytes plane(static_cast<std::size_t>(line * g.height), '\0');
    for (long y = 0; y < g.height; ++y)
        for (long x = 0; x < g.width; ++x)
            for (long c = 0; c < g.components; ++c) {
                const std::uint64_t v = sample(x, y, c);
                std::memcpy(plane.data() + y * line + (x * g.components + c) * s, &v, static_cast<size_t>(s));
            }
    return plane;
}

Bytes patternPlane(const Geometry& g) {
    return planeOf(g, [&](long x, long y, long c) { return ZanTest::patternSample(g, 0, x, y, c); });
}

// Row padding is not read: it stays as the buffer was, zero unless told otherwise.
Bytes readPlane(IoImageDataDevice& frame, long stride, char fill = '\0') {
    Bytes out(static_cast<std::size_t>(stride * frame.height()), fill);
    frame.readCurrentPlane(out.data(), stride);
    return out;
}

// Writes plane into a new frame (whole, through writeCurrentPlane) and closes it.
void store(FrameStore& files, const Geometry& g, ImageData::Compression compression, const Bytes& plane,
           const std::string& name = frameName, int level = 0) {
    auto frame = files.frame(g, compression, level, name);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
    frame->writeCurrentPlane(plane.data(), lineBytesOf(g));
    frame->close();
}

// ---- Every read path on every way a frame is held.

struct Holding {
    const char* name;
    bool onFile;
    ImageData::Compression compression;
    IoImageDataDevice::OpenMode mode;
    bool mapped;
    int level = 0; // of a compressed frame: 0 stores its plane in the stream as it is, 6 does not
    // The memory buffer stays writable and a chunk is appended once the frame is open: the buffer grows and
    // moves its bytes, which the frame must not have kept a mapping of.
    bool appended = false;
    // A frame asked to map maps whatever its size; otherwise one this small is read instead.
    bool mapAnySize = true;
};

constexpr IoImageDataDevice::OpenMode decodeOnRead = IoImageDataDevice::Read | ImageData::DecodeOnRead;

const Holding holdings[] = {
    {"memory_raw_mapped", false, ImageData::None, 0x5, true},
    {"memory_raw_positioned", false, ImageData::None, 0x1, false},
    {"memory_lossless", false, ImageData::Lossless, 0x5, false},
    {"memory_lossless_positioned", false, ImageData::Lossless, 0x1, false},
    {"file_raw_mapped", true, ImageData::None, 0x5, true},
    {"file_raw_small_map_asked", true, ImageData::None, 0x5, false, 0, false, false},
    {"file_lossless_small_map_asked", true, ImageData::Lossless, 0x5, false, 0, false, false},
    {"file_raw_nomap", true, ImageData::None, 0xD, false},
    {"file_lossless_loaded", true, ImageData::Lossless, 0x1, false},
    {"file_lossless_mapped", true, ImageData::Lossless, 0x5, false},
    {"file_lossless_decode_on_read", true, ImageData::Lossless, decodeOnRead, false},
    {"file_lossless_decode_on_read_mapped", true, ImageData::Lossless, decodeOnRead | 0x4, false},
    {"file_level6_loaded", true, ImageData::Lossless, 0x1, false, 6},
    {"file_level6_mapped", true, ImageData::Lossless, 0x5, false, 6},
    {"file_level6_decode_on_read", true, ImageData::Lossless, decodeOnRead, false, 6},
    {"writable_memory_raw_mapped_appended", false, ImageData::None, 0x5, false, 0, true},
    {"writable_memory_lossless_mapped_appended", false, ImageData::Lossless, 0x5, false, 0, true},
    {"writable_memory_lossless_decode_on_read_mapped_appended", false, ImageData::Lossless,
     decodeOnRead | 0x4, false, 0, true},
    {"writable_memory_level6_mapped_appended", false, ImageData::Lossless, 0x5, false, 6, true},
    {"writable_memory_level6_decode_on_read_mapped_appended", false, ImageData::Lossless, decodeOnRead | 0x4,
     false, 6, true},
};

using ReadPathCase = std::tuple<Geometry, Holding>;

class FrameReadPaths : public ::testing::TestWithParam<ReadPathCase> {};

TEST_P(FrameReadPaths, MatchTheModel) {
    const auto& [g, h] = GetParam();
    FrameStore files(h.onFile);
    store(files, g, h.compression, patternPlane(g), frameName, h.level);
    files.reopen(h.appended ? IoDevice::Read | IoDevice::Update : IoDevice::Read);
    auto frame = files.frame(g, h.compression, 0, frameName, h.mapAnySize);
    ASSERT_TRUE(frame->open(h.mode));
    if (h.appended) {
        const Bytes other(static_cast<std::size_t>(2 * files.buffer()->size() + (1 << 20)), 'o');
        files.chunked().storeChunk("Other!", other.data(), other.size());
    }
    EXPECT_EQ(frame->memoryMappedPlane() != nullptr, h.mapped);
    EXPECT_EQ((frame->openMode() & ImageData::Mapped) != 0, h.mapped);
    ZanTest::expectReadPathsMatch(
        *frame,
        {g, [g = g](long p, long x, long y, long c) { return ZanTest::patternSample(g, p, x, y, c); }},
        ZanTest::FrameDevice::Native);
    frame->close();
}

INSTANTIATE_TEST_SUITE_P(
    All, FrameReadPaths,
    ::testing::Combine(::testing::ValuesIn(ZanTest::readPathGeometries(ZanTest::FrameDevice::Native)),
                       ::testing::ValuesIn(holdings)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// ---- Writes by plane, rectangle and strip, read back whole.

const Geometry rgb16{"rgb16", 21, 9, 16, 16, 3, 1};
const Geometry gray8{"gray8", 13, 7, 8, 8, 1, 1};
const Geometry gray12{"gray12", 10, 6, 12, 16, 1, 1};

struct WriteWay {
    const char* name;
    bool onFile;
    ImageData::Compression compression;
    IoImageDataDevice::OpenMode mode;
};

const WriteWay writeWays[] = {
    {"file_raw_mapped", true, ImageData::None, 0x6},
    {"file_raw_positioned", true, ImageData::None, 0x2},
    {"memory_raw", false, ImageData::None, 0x6},
    {"memory_lossless", false, ImageData::Lossless, 0x2},
};

class FrameWrites : public ::testing::TestWithParam<WriteWay> {};

// Four rectangles and a band of strips make the whole frame; nothing outside the rectangles is touched, so
// the frame reads back exactly.
TEST_P(FrameWrites, RectanglesAndStripsReadBackWhole) {
    const WriteWay& w = GetParam();
    FrameStore files(w.onFile);
    const Geometry& g = rgb16;
    const Bytes plane = patternPlane(g);
    const long line = lineBytesOf(g), px = 6;
    {
        auto frame = files.frame(g, w.compression);
        ASSERT_TRUE(frame->open(w.mode));
        EXPECT_EQ((frame->openMode() & ImageData::Mapped) != 0, w.onFile && (w.mode & 0x4));
        // Caller rows wider than the rectangles: the bytes past each rectangle's width are not the frame's.
        const long stride = line + 10;
        Bytes wide(static_cast<std::size_t>(stride * g.height), '\x77');
        for (long y = 0; y < g.height; ++y)
            std::memcpy(wide.data() + y * stride, plane.data() + y * line, static_cast<size_t>(line));
        const Zan::Rectangle quadrants[] = {{0, 0, 8, 4}, {8, 0, 13, 4}, {0, 4, 8, 3}, {8, 4, 13, 3}};
        for (const Zan::Rectangle& r : quadrants)
            frame->writeCurrentPlaneRect(wide.data() + r.y * stride + r.x * px, stride, r);
        for (long y = 7; y < g.height; ++y) {
            frame->setCurrentStrip(y);
            frame->writeCurrentStrip(plane.data() + y * line, line);
        }
        frame->close();
    }
    files.reopen(IoDevice::Read);
    auto frame = files.frame(g, w.compression);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    EXPECT_TRUE(sameBytes(readPlane(*frame, line), plane));
}

INSTANTIATE_TEST_SUITE_P(All, FrameWrites, ::testing::ValuesIn(writeWays),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The frame chunk.

TEST(FrameChunk, RawFrameIsReservedAndReadsZeros) {
    FrameStore files(false);
    auto frame = files.frame(gray8, ImageData::None);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read | IoImageDataDevice::Write));
    long size = 0;
    ASSERT_TRUE(files.chunked().hasChunk(frameName, &size));
    EXPECT_EQ(size, 16 * 7 + 8);
    EXPECT_TRUE(sameBytes(readPlane(*frame, 13, '\x5A'), Bytes(13 * 7, '\0')));
}

TEST(FrameChunk, CompressedFrameIsStoredOnlyWhenWritten) {
    FrameStore files(false);
    const Bytes plane = patternPlane(rgb16);
    {
        auto frame = files.frame(rgb16, ImageData::Lossless);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        frame->close();
        EXPECT_FALSE(files.chunked().hasChunk(frameName, nullptr));
    }
    for (int level : {0, 6}) {
        SCOPED_TRACE(level);
        store(files, rgb16, ImageData::Lossless, plane); // level 0
        auto frame = files.frame(rgb16, ImageData::Lossless, level);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read | IoImageDataDevice::Write));
        frame->writeCurrentPlane(plane.data(), lineBytesOf(rgb16));
        frame->close();
        const Zan::ByteVector chunk = files.chunked().loadChunk(frameName);
        ASSERT_GT(chunk.size(), 8u);
        EXPECT_EQ(Bytes(chunk.data(), 8), Bytes(8, '\0'));
        Bytes inflated(plane.size() + 16, '\0');
        uLongf length = inflated.size();
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &length,
                             reinterpret_cast<const Bytef*>(chunk.data() + 8), chunk.size() - 8),
                  Z_OK);
        inflated.resize(length);
        EXPECT_TRUE(sameBytes(inflated, plane));
        // Level 0 stores blocks as they are, level 6 compresses the pattern.
        EXPECT_EQ(chunk.size() > plane.size(), level == 0);
    }
}

// Read and write keeps the pixels outside a rewritten rectangle; write alone starts from zeros.
TEST(FrameChunk, CompressedRectangleRewrite) {
    for (const IoImageDataDevice::OpenMode mode : {0x3u, 0x2u}) {
        SCOPED_TRACE(mode);
        FrameStore files(false);
        const Bytes plane = patternPlane(gray8);
        store(files, gray8, ImageData::Lossless, plane);
        {
            auto frame = files.frame(gray8, ImageData::Lossless);
            ASSERT_TRUE(frame->open(mode));
            const Bytes ones(12, '\x01');
            frame->writeCurrentPlaneRect(ones.data(), 4, {2, 1, 4, 3});
            frame->close();
        }
        Bytes expected = mode == 0x3 ? plane : Bytes(plane.size(), '\0');
        for (long y = 1; y < 4; ++y)
            std::memset(expected.data() + y * 16 + 2, 1, 4);
        auto frame = files.frame(gray8, ImageData::Lossless);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        EXPECT_TRUE(sameBytes(readPlane(*frame, 16), expected));
    }
}

// Damaged frame chunks are refused when the frame opens: never a partial frame read as whole.
TEST(FrameChunk, DamagedChunksAreRefusedOnOpen) {
    const Geometry& g = gray8; // plane 112 bytes
    const Bytes plane = patternPlane(g);
    const auto zlibOf = [](const Bytes& data, int level = 6) {
        Bytes out(compressBound(data.size()), '\0');
        uLongf n = out.size();
        compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                  data.size(), level);
        out.resize(n);
        return out;
    };
    const std::string inflateFailed = "QPX ImageData: zlib uncompress failed";
    struct Case {
        const char* name;
        ImageData::Compression compression;
        Bytes chunk;
        std::string error;
    };
    const Bytes stream = zlibOf(plane);
    Bytes flipped = stream, badChecksum = stream;
    flipped[flipped.size() / 2] ^= 0x55;
    badChecksum.back() ^= 0x01;
    // A stream of stored blocks (level 0, as the device writes): header, block header, plane, checksum.
    const Bytes stored = zlibOf(plane, 0);
    Bytes storedFlipped = stored, storedBadLength = stored, storedNotLast = stored;
    storedFlipped[2 + 5 + 40] ^= 0x01;
    storedBadLength[2 + 3] ^= 0x01; // the length's complement
    storedNotLast[2] &= ~1;         // no final block: the stream goes on past its checksum
    const Case cases[] = {
        {"raw_short_by_one", ImageData::None, zeros(8) + plane.substr(1),
         "QpxFileDevice::ImageData::open: chunk \"ImageDataSeq|0!\" holds 119 data bytes, fewer than the 120 "
         "of "
         "its prefix and plane"},
        {"raw_prefix_only", ImageData::None, zeros(8),
         "QpxFileDevice::ImageData::open: chunk \"ImageDataSeq|0!\" holds 8 data bytes, fewer than the 120 "
         "of "
         "its prefix and plane"},
        {"compressed_short_prefix", ImageData::Lossless, zeros(5),
         "QpxFileDevice::ImageData::open: chunk \"ImageDataSeq|0!\" holds 5 data bytes, fewer than the 8 of "
         "its prefix"},
        {"compressed_prefix_only", ImageData::Lossless, zeros(8), inflateFailed},
        {"stream_truncated", ImageData::Lossless, zeros(8) + stream.substr(0, stream.size() - 6),
         inflateFailed},
        {"stream_damaged", ImageData::Lossless, zeros(8) + flipped, inflateFailed},
        {"stream_ends_early", ImageData::Lossless, zeros(8) + zlibOf(plane.substr(0, 100)), inflateFailed},
        {"stream_too_long", ImageData::Lossless, zeros(8) + zlibOf(plane + "x"), inflateFailed},
        {"stream_bad_checksum", ImageData::Lossless, zeros(8) + badChecksum, inflateFailed},
        {"stream_then_a_byte", ImageData::Lossless, zeros(8) + stream + zeros(1), inflateFailed},
        {"not_zlib", ImageData::Lossless, zeros(8) + plane, inflateFailed},
        {"stored_damaged", ImageData::Lossless, zeros(8) + storedFlipped, inflateFailed},
        {"stored_bad_length", ImageData::Lossless, zeros(8) + storedBadLength, inflateFailed},
        {"stored_not_last", ImageData::Lossless, zeros(8) + storedNotLast, inflateFailed},
        {"stored_truncated", ImageData::Lossless, zeros(8) + stored.substr(0, stored.size() - 1),
         inflateFailed},
        {"stored_then_a_byte", ImageData::Lossless, zeros(8) + stored + zeros(1), inflateFailed},
        {"stored_a_byte_short", ImageData::Lossless, zeros(8) + zlibOf(plane.substr(1), 0), inflateFailed},
        {"stored_a_byte_long", ImageData::Lossless, zeros(8) + zlibOf(plane + "x", 0), inflateFailed},
    };
    // A stream that does not decode is named with its size and offset.
    const auto expected = [&](const Case& c, Chunked& chunked) {
        if (c.error != inflateFailed)
            return c.error;
        return inflateFailed + ": chunk \"ImageDataSeq|0!\": " + std::to_string(c.chunk.size() - 8) +
               " stream bytes at offset " + std::to_string(chunked.chunkDataOffset(frameName) + 8) +
               " for a plane of 112 bytes";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const IoImageDataDevice::OpenMode mode : {0x1u, 0x5u, 0x3u}) {
            SCOPED_TRACE(mode);
            FrameStore files(true);
            files.chunked().storeChunk(frameName, c.chunk.data(), c.chunk.size());
            auto frame = files.frame(g, c.compression);
            ZAN_EXPECT_THROW_MSG(frame->open(mode), std::runtime_error, expected(c, files.chunked()));
            EXPECT_EQ(frame->openMode(), 0u);
        }
        // Decoded on the first read, a stream that cannot decode fails every read instead of the open.
        for (const IoImageDataDevice::OpenMode mode : {decodeOnRead, decodeOnRead | 0x4}) {
            SCOPED_TRACE(mode);
            FrameStore files(true);
            files.chunked().storeChunk(frameName, c.chunk.data(), c.chunk.size());
            auto frame = files.frame(g, c.compression);
            if (c.error != inflateFailed || c.compression == ImageData::None) {
                EXPECT_THROW(frame->open(mode), std::runtime_error);
                continue;
            }
            ASSERT_TRUE(frame->open(mode));
            const std::string error = expected(c, files.chunked());
            Bytes out(plane.size(), '\0');
            for (int again = 0; again < 2; ++again) {
                ZAN_EXPECT_THROW_MSG(frame->readCurrentPlane(out.data(), lineBytesOf(g)), std::runtime_error,
                                     error);
                ZAN_EXPECT_THROW_MSG(frame->readCurrentPlaneRect(out.data(), lineBytesOf(g), {1, 1, 3, 3}),
                                     std::runtime_error, error);
                frame->setCurrentStrip(2);
                ZAN_EXPECT_THROW_MSG(frame->readCurrentStrip(out.data(), lineBytesOf(g)), std::runtime_error,
                                     error);
            }
        }
    }
}

// A plane no stream of the chunk's size can inflate to is refused before its buffer is allocated.
TEST(FrameChunk, ImpossiblePlaneIsRefusedBeforeAllocation) {
    FrameStore files(false);
    files.chunked().storeChunk(frameName, zeros(40).data(), 40);
    auto frame = std::make_unique<ImageData>(files.chunked(), frameName, 1L << 20, 1L << 20, 16, 16, 1,
                                             IoImageDataDevice::Plain, IoImageDataDevice::UnsignedInteger,
                                             ImageData::Lossless, 0);
    ZAN_EXPECT_THROW_MSG(
        frame->open(IoImageDataDevice::Read), std::runtime_error,
        "QPX ImageData: zlib uncompress failed: chunk \"ImageDataSeq|0!\": 32 stream bytes at "
        "offset " +
            std::to_string(files.chunked().chunkDataOffset(frameName) + 8) + " for a plane of " +
            std::to_string(2048L << 30) + " bytes");
}

TEST(FrameChunk, GeometryThatOverflowsIsRefused) {
    FrameStore files(false);
    const auto make = [&](long w, long h, long bits, long comps) {
        return ImageData(files.chunked(), frameName, w, h, bits, bits, comps, IoImageDataDevice::Plain,
                         IoImageDataDevice::UnsignedInteger, ImageData::None, 0);
    };
    EXPECT_THROW(make(1L << 40, 1L << 30, 16, 1), std::runtime_error);
    EXPECT_THROW(make(4294967295L, 1, 64, 4294967295L), std::runtime_error);
    EXPECT_THROW(make(-1, 4, 8, 1), std::runtime_error);
    // Pixels without bytes.
    EXPECT_THROW(make(4, 4, 8, 0), std::runtime_error);
    EXPECT_THROW(make(4, 4, 65, 1), std::runtime_error);
    EXPECT_EQ(make(0, 0, 8, 1).planeSize(), 0);
}

// ---- Both decoders of a compressed frame: one libdeflate call and zlib's stepped inflate.

// Frames of every sample size, and one of random bytes that no level can shrink; all above the 64 KiB of
// one zlib step, with row padding in the 8-bit one.
const Geometry decodedGeometries[] = {
    {"noise", 257, 300, 8, 8, 1, 1},
    {"gray8", 301, 250, 8, 8, 1, 1},
    {"gray12", 200, 190, 12, 16, 1, 1},
    {"gray16", 256, 160, 16, 16, 1, 1},
    {"rgb16", 90, 100, 16, 16, 3, 1},
    {"float32", 120, 150, 32, 32, 1, 1, 4, IoImageDataDevice::Plain, IoImageDataDevice::FloatingPoint},
};

Bytes decodedPlane(const Geometry& g) {
    if (std::string(g.name) != "noise")
        return patternPlane(g);
    std::mt19937 random(23);
    return planeOf(g, [&](long, long, long) { return random() & 0xFF; });
}

using DecodeCase = std::tuple<Geometry, int>;

class FrameDecoders : public ::testing::TestWithParam<DecodeCase> {};

// The stream our writer stores at each level decodes to the same plane through both decoders and the
// device.
TEST_P(FrameDecoders, GiveTheSameBytes) {
    const auto& [g, level] = GetParam();
    const Bytes plane = decodedPlane(g);
    FrameStore files(false);
    {
        auto frame = files.frame(g, ImageData::Lossless, level);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        frame->writeCurrentPlane(plane.data(), lineBytesOf(g));
        frame->close();
    }
    const Zan::ByteVector chunk = files.chunked().loadChunk(frameName);
    ASSERT_GT(chunk.size(), 8u);
    const auto decoded = [&](Zan::detail::FrameInflate way) {
        Bytes out(plane.size(), '\x5A');
        Zan::detail::inflateFrame(
            chunk.data() + 8, chunk.size() - 8, out.data(), out.size(), [] {}, way);
        return out;
    };
    EXPECT_TRUE(sameBytes(decoded(Zan::detail::FrameInflate::OneCall), plane));
    EXPECT_TRUE(sameBytes(decoded(Zan::detail::FrameInflate::Steps), plane));
    // Level 0 stores the plane in the stream as it is: read straight out of the stream, in memory or from
    // the chunk by positioned reads, any range gives the plane's bytes, across the blocks' boundaries too.
    // (Other levels may store blocks too, of bytes they cannot shrink: then the same holds.)
    using Stored = Zan::detail::StoredFrame;
    const char* stream = chunk.data() + 8;
    const std::size_t count = chunk.size() - 8;
    Stored inMemory, fromChunk;
    const Stored::Parse parsed = inMemory.parse(stream, count, plane.size(), [] {});
    const auto readAt = [&](std::size_t offset, char* out, std::size_t n) {
        const std::size_t k = std::min(n, count - std::min(offset, count));
        std::memcpy(out, stream + offset, k);
        return k;
    };
    EXPECT_EQ(fromChunk.parse(readAt, count, plane.size(), [] {}), parsed);
    if (level == 0) {
        EXPECT_EQ(parsed, Stored::Parse::Stored);
    }
    if (parsed == Stored::Parse::Stored) {
        std::mt19937 random(level);
        for (int k = 0; k < 50; ++k) {
            const std::size_t from = random() % plane.size(), n = random() % (plane.size() - from + 1);
            for (const Stored* s : {&inMemory, &fromChunk}) {
                Bytes part(n, '\x5A');
                s->copy(from, part.data(), n);
                EXPECT_EQ(part, plane.substr(from, n)) << from << " + " << n;
            }
        }
    }
    for (const IoImageDataDevice::OpenMode mode : {0x1u, 0x5u, decodeOnRead}) {
        SCOPED_TRACE(mode);
        auto frame = files.frame(g, ImageData::Lossless);
        ASSERT_TRUE(frame->open(mode));
        EXPECT_TRUE(sameBytes(readPlane(*frame, lineBytesOf(g)), plane));
    }
}

INSTANTIATE_TEST_SUITE_P(All, FrameDecoders,
                         ::testing::Combine(::testing::ValuesIn(decodedGeometries), ::testing::Range(0, 10)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_level" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The decompressor a file's frames hand on serves every decoding alike: after a stream that fails, and on
// several threads at once, each stream decodes to its own plane.
TEST(FrameDecoders, AKeptDecompressorDecodesEachStreamAlike) {
    const Geometry g{"gray8", 64, 64, 8, 8, 1, 1};
    std::vector<Zan::ByteVector> streams;
    std::vector<Bytes> planes;
    for (int k = 0; k < 3; ++k) {
        const Bytes plane =
            planeOf(g, [k](long x, long y, long) { return std::uint64_t((x * (k + 1) + y * 3) & 0xFF); });
        FrameStore files(false);
        store(files, g, ImageData::Lossless, plane, frameName, 6);
        const Zan::ByteVector chunk = files.chunked().loadChunk(frameName);
        streams.emplace_back(chunk.begin() + 8, chunk.end());
        planes.push_back(plane);
    }
    Zan::detail::KeptDecompressor kept;
    const auto decode = [&](std::size_t k) {
        Bytes out(planes[k].size(), '\x5A');
        Zan::detail::inflateFrame(
            streams[k].data(), streams[k].size(), out.data(), out.size(), [] {},
            Zan::detail::FrameInflate::OneCall, "", &kept);
        return out;
    };
    EXPECT_TRUE(sameBytes(decode(0), planes[0]));
    Zan::ByteVector damaged = streams[1];
    damaged[damaged.size() / 2] ^= 0x55;
    Bytes out(planes[1].size(), '\0');
    EXPECT_THROW(Zan::detail::inflateFrame(
                     damaged.data(), damaged.size(), out.data(), out.size(), [] {},
                     Zan::detail::FrameInflate::OneCall, "", &kept),
                 std::runtime_error);
    EXPECT_TRUE(sameBytes(decode(1), planes[1]));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const auto k = static_cast<std::size_t>((t + i) % 3);
                wrong += !sameBytes(decode(k), planes[k]);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- Streams as streaming writers cut them: every valid stream reads, however long.

// Where a stream's length lies: within the bound the device once refused beyond, beyond it but decoded from
// memory in one call, or decoded from the file through a window.
enum class StreamLength { WithinFormerBound, BeyondFormerBound, BeyondOneCall };

struct CutStream {
    ZanTest::Flushing cut;
    StreamLength length;
    // For the streams made to lie just inside or beyond a bound: which one.
    enum { NoBound, FormerBound, OneCallBound } near = NoBound;
    bool beyond = false;
};

// A frame of noise (which no level shrinks, so that every byte of overhead counts) in rows of 1024 bytes.
const Geometry noise16{"noise16", 512, 1024, 16, 16, 1, 1};

Bytes noisePlane(const Geometry& g, unsigned seed) {
    std::mt19937 random(seed);
    return planeOf(g, [&](long, long, long) { return random() & 0xFFFF; });
}

const CutStream cutStreams[] = {
    {{"one_call_level6"}, StreamLength::WithinFormerBound},
    {{"one_call_level0", 0}, StreamLength::WithinFormerBound},
    {{"per_row_level6", 6, 1024}, StreamLength::BeyondFormerBound},
    {{"per_row_full_flush_level1", 1, 1024, Z_FULL_FLUSH}, StreamLength::BeyondFormerBound},
    {{"per_row_level6_8_empty_blocks", 6, 1024, Z_SYNC_FLUSH, 8}, StreamLength::BeyondFormerBound},
    {{"per_16_bytes_level6", 6, 16}, StreamLength::BeyondFormerBound},
    {{"per_16_bytes_level0", 0, 16, Z_FULL_FLUSH}, StreamLength::BeyondFormerBound},
    {{"per_16_bytes_partial_flush", 6, 16, Z_PARTIAL_FLUSH}, StreamLength::BeyondFormerBound},
    {{"per_16_bytes_level6_4_empty_blocks", 6, 16, Z_SYNC_FLUSH, 4}, StreamLength::BeyondOneCall},
    {{"per_16_bytes_level0_2_empty_blocks", 0, 16, Z_FULL_FLUSH, 2}, StreamLength::BeyondOneCall},
    {{"just_inside_former_bound", 6}, StreamLength::WithinFormerBound, CutStream::FormerBound, false},
    {{"just_beyond_former_bound", 6}, StreamLength::BeyondFormerBound, CutStream::FormerBound, true},
    {{"just_inside_one_call_bound", 0}, StreamLength::BeyondFormerBound, CutStream::OneCallBound, false},
    {{"just_beyond_one_call_bound", 0}, StreamLength::BeyondOneCall, CutStream::OneCallBound, true},
};

Bytes streamOf(const Bytes& plane, const CutStream& c) {
    switch (c.near) {
    case CutStream::FormerBound:
        return ZanTest::streamNear(plane, c.cut, ZanTest::formerStreamBound(plane.size()), c.beyond);
    case CutStream::OneCallBound:
        return ZanTest::streamNear(plane, c.cut, ZanTest::oneCallStreamBound(plane.size()), c.beyond);
    case CutStream::NoBound:
        break;
    }
    return ZanTest::flushedStream(plane, c.cut);
}

StreamLength lengthOf(std::size_t stream, std::size_t plane) {
    if (stream <= ZanTest::formerStreamBound(plane))
        return StreamLength::WithinFormerBound;
    return stream <= ZanTest::oneCallStreamBound(plane) ? StreamLength::BeyondFormerBound
                                                        : StreamLength::BeyondOneCall;
}

class FrameStreams : public ::testing::TestWithParam<CutStream> {};

// Each stream decodes to the plane through zlib; stored as a frame in a file or in memory, it reads exactly
// by every way of opening the frame: decoded on open, mapped, decoded by the first read into the caller's
// rows or (a rectangle, a strip) into the device's plane, and opened to be written as well.
TEST_P(FrameStreams, ReadExactly) {
    const CutStream& c = GetParam();
    const Geometry& g = noise16;
    const Bytes plane = noisePlane(g, 5);
    const Bytes stream = streamOf(plane, c);
    EXPECT_EQ(lengthOf(stream.size(), plane.size()), c.length) << stream.size() << " stream bytes";
    if (c.near == CutStream::OneCallBound) {
        EXPECT_EQ(stream.size() > ZanTest::oneCallStreamBound(plane.size()), c.beyond);
    }
    Bytes inflated(plane.size(), '\0');
    uLongf length = inflated.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &length,
                         reinterpret_cast<const Bytef*>(stream.data()), stream.size()),
              Z_OK);
    ASSERT_TRUE(sameBytes(inflated, plane)) << "zlib reads the stream";
    const long line = lineBytesOf(g);
    const Bytes chunk = zeros(8) + stream;
    for (const bool onFile : {true, false}) {
        FrameStore files(onFile);
        files.chunked().storeChunk(frameName, chunk.data(), chunk.size());
        files.reopen(IoDevice::Read);
        for (const IoImageDataDevice::OpenMode mode : {0x1u, 0x5u, decodeOnRead, decodeOnRead | 0x4u, 0x3u}) {
            SCOPED_TRACE(std::string(onFile ? "file " : "memory ") + std::to_string(mode));
            if (mode == 0x3u)
                files.reopen(IoDevice::Read | IoDevice::Update);
            auto frame = files.frame(g, ImageData::Lossless);
            ASSERT_TRUE(frame->open(mode));
            EXPECT_TRUE(sameBytes(readPlane(*frame, line), plane));
            Bytes part(4 * 6, '\0');
            frame->readCurrentPlaneRect(part.data(), 6, {100, 500, 3, 4});
            for (long y = 0; y < 4; ++y)
                EXPECT_EQ(part.substr(static_cast<std::size_t>(y * 6), 6),
                          plane.substr(static_cast<std::size_t>((500 + y) * line + 200), 6));
            Bytes row(static_cast<std::size_t>(line), '\0');
            frame->setCurrentStrip(g.height - 1);
            frame->readCurrentStrip(row.data(), line);
            EXPECT_TRUE(sameBytes(row, plane.substr(plane.size() - static_cast<std::size_t>(line))));
            frame->close();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, FrameStreams, ::testing::ValuesIn(cutStreams),
                         [](const auto& info) { return std::string(info.param.cut.name); });

// A stream decoded from the file stops at its end: anything after it, a byte or a gigabyte, and anything
// that ends it early or damages it, fails as a stream in memory does, with the same message.
TEST(FrameStreams, LongStreamsAreCheckedAsAnyOther) {
    const Geometry& g = gray8; // 112 bytes
    const Bytes plane = patternPlane(g);
    const Bytes padded = ZanTest::flushedStream(plane, {"padded", 6, 0, Z_SYNC_FLUSH, 0, 20000});
    ASSERT_GT(padded.size(), ZanTest::oneCallStreamBound(plane.size()));
    Bytes flipped = padded, badChecksum = padded;
    flipped[padded.size() / 2] ^= 0x01; // within the empty blocks: a header, a length or its complement
    badChecksum.back() ^= 0x01;
    const std::string failed = "QPX ImageData: zlib uncompress failed";
    const struct {
        const char* name;
        Bytes stream;
        bool reads;
    } cases[] = {
        {"whole", padded, true},
        {"then_a_byte", padded + zeros(1), false},
        {"then_zeros", padded + zeros(300000), false},
        {"truncated", padded.substr(0, padded.size() - 1), false},
        {"damaged", flipped, false},
        {"bad_checksum", badChecksum, false},
        {"ends_early", ZanTest::flushedStream(plane.substr(1), {"short", 6, 0, Z_SYNC_FLUSH, 0, 20000}),
         false},
        {"goes_on", ZanTest::flushedStream(plane + "x", {"long", 6, 0, Z_SYNC_FLUSH, 0, 20000}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameStore files(true);
        files.chunked().storeChunk(frameName, (zeros(8) + c.stream).data(), c.stream.size() + 8);
        const std::string message =
            failed + ": chunk \"ImageDataSeq|0!\": " + std::to_string(c.stream.size()) +
            " stream bytes at offset " + std::to_string(files.chunked().chunkDataOffset(frameName) + 8) +
            " for a plane of 112 bytes";
        for (const IoImageDataDevice::OpenMode mode : {0x1u, 0x5u, 0x3u}) {
            auto frame = files.frame(g, ImageData::Lossless);
            if (c.reads) {
                ASSERT_TRUE(frame->open(mode));
                EXPECT_TRUE(sameBytes(readPlane(*frame, 16), plane));
            } else {
                ZAN_EXPECT_THROW_MSG(frame->open(mode), std::runtime_error, message);
            }
        }
        auto frame = files.frame(g, ImageData::Lossless);
        ASSERT_TRUE(frame->open(decodeOnRead));
        Bytes out(plane.size(), '\0');
        if (c.reads) {
            frame->readCurrentPlane(out.data(), 16);
            EXPECT_TRUE(sameBytes(out, plane));
        } else {
            ZAN_EXPECT_THROW_MSG(frame->readCurrentPlane(out.data(), 16), std::runtime_error, message);
        }
    }
    // A chunk that goes on for 16 MiB past its stream is refused in the first window, which holds the
    // stream's end: the rest is never read.
    FrameStore files(false);
    const Bytes chunk = zeros(8) + padded + zeros(16 << 20);
    files.chunked().storeChunk(frameName, chunk.data(), chunk.size());
    files.reopen(IoDevice::Read);
    auto frame = files.frame(g, ImageData::Lossless);
    files.buffer()->positionedBytes = 0;
    EXPECT_THROW(frame->open(IoImageDataDevice::Read), std::runtime_error);
    EXPECT_LE(files.buffer()->positionedBytes, 1u << 20) << "the chunk's header and one window at most";
}

// A stream of 64 MiB for a plane of 4 MiB, decoded from the file: memory is the plane and a window, by every
// way of opening the frame, and the abort flag stops the decoding. Measured in a child process, whose peak is
// its own.
TEST(FrameStreams, ALongStreamCostsThePlaneAndAWindow) {
    const Geometry g{"noise16_4MiB", 2048, 1024, 16, 16, 1, 1};
    FrameStore files(true);
    std::size_t planeBytes = 0;
    {
        const Bytes plane = noisePlane(g, 9);
        planeBytes = plane.size();
        const Bytes chunk =
            zeros(8) + ZanTest::flushedStream(plane, {"padded", 1, 1 << 16, Z_SYNC_FLUSH, 200, 12 << 20});
        ASSERT_GT(chunk.size(), std::size_t(64) << 20);
        files.chunked().storeChunk(frameName, chunk.data(), chunk.size());
    }
    files.reopen(IoDevice::Read);
    for (const IoImageDataDevice::OpenMode mode : {0x1u, 0x5u, decodeOnRead}) {
        SCOPED_TRACE(mode);
        const ZanTest::ChildOutcome run = ZanTest::runInChild(
            [&] {
                const long before = ZanTest::peakRssKiB();
                Bytes out(planeBytes, '\0');
                auto frame = files.frame(g, ImageData::Lossless);
                if (!frame->open(mode))
                    return std::string("not opened");
                frame->readCurrentPlane(out.data(), lineBytesOf(g));
                const Bytes plane = noisePlane(g, 9);
                if (out != plane)
                    return std::string("other bytes");
                // The caller's buffer, the expected plane, the device's plane: three planes at most.
                const long allowed = 3 * static_cast<long>(planeBytes >> 10) + (8 << 10) +
                                     ZanTest::sanitizerShadowKiB(4 * planeBytes);
                const long used = ZanTest::peakRssKiB() - before;
                // The thread sanitizer shadows each byte touched several times over: there only the bytes
                // count.
                return used <= allowed || ZanTest::threadSanitized ? std::string("read")
                                                                   : "used " + std::to_string(used) + " KiB";
            },
            120);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.text, "read");
    }
    bool abort = true;
    auto frame = files.frame(g, ImageData::Lossless);
    frame->setAbortFlag(&abort);
    EXPECT_THROW(frame->open(IoImageDataDevice::Read), Zan::Exception::Aborted);
}

// ---- Geometry and interface details.

TEST(FrameGeometry, LineBytesAndPixelOffsets) {
    FrameStore files(false);
    struct Case {
        long width, bits, components, lineBytes;
    } cases[] = {{3, 8, 1, 4}, {3, 16, 3, 20}, {5, 32, 1, 20}, {1, 12, 1, 4}, {2, 64, 1, 16}, {3, 0, 1, 4}};
    for (const Case& c : cases) {
        const ImageData frame(files.chunked(), frameName, c.width, 2, c.bits, c.bits, c.components,
                              IoImageDataDevice::Plain, IoImageDataDevice::UnsignedInteger, ImageData::None,
                              0);
        EXPECT_EQ(frame.lineBytes(), c.lineBytes);
        EXPECT_EQ(frame.planeSize(), 2 * c.lineBytes);
    }
    // Rectangle x = 2 of a 16-bit, 3-component frame starts 12 bytes into the row.
    const Geometry g{"rgb16_3", 3, 2, 16, 16, 3, 1};
    store(files, g, ImageData::None, planeOf(g, [](long x, long y, long c) { return 100 * y + 10 * x + c; }));
    auto frame = files.frame(g, ImageData::None);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    std::uint16_t pixel[3] = {};
    frame->readCurrentPlaneRect(pixel, 6, {2, 1, 1, 1});
    EXPECT_EQ(pixel[0], 120);
    EXPECT_EQ(pixel[2], 122);
}

TEST(FrameGeometry, InterfaceAnswers) {
    FrameStore files(false);
    ImageData frame(files.chunked(), frameName, 5, 4, 12, 16, 3, IoImageDataDevice::Colour,
                    IoImageDataDevice::UnsignedInteger, ImageData::None, 0);
    long a = -7, b = -8;
    EXPECT_FALSE(frame.isTiled(&a, &b));
    EXPECT_EQ(a, -7);
    EXPECT_EQ(b, -8);
    EXPECT_TRUE(frame.isStriped(nullptr));
    EXPECT_TRUE(frame.isStriped(&a));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(frame.interpretation(), IoImageDataDevice::Colour);
    EXPECT_EQ(frame.lineAlignment(), 4);
    EXPECT_EQ(frame.planes(), 1);
    frame.setCurrentPlane(0);
    EXPECT_THROW(frame.setCurrentPlane(1), std::out_of_range);
    frame.setCurrentStrip(42);
    EXPECT_EQ(frame.currentStrip(), 42);
    char buffer[64] = {};
    ZAN_EXPECT_THROW_MSG(frame.currentTileX(), std::logic_error, "Illegal call");
    ZAN_EXPECT_THROW_MSG(frame.currentTileY(), std::logic_error, "Illegal call");
    ZAN_EXPECT_THROW_MSG(frame.setCurrentTile(0, 0), std::logic_error, "Illegal call");
    ZAN_EXPECT_THROW_MSG(frame.readCurrentTile(buffer, 8), std::logic_error, "Illegal call");
    ZAN_EXPECT_THROW_MSG(frame.writeCurrentTile(buffer, 8), std::logic_error, "Illegal call");
    ZAN_EXPECT_THROW_MSG(frame.memoryMappedPlane(), std::logic_error,
                         "QpxFileDevice::ImageData::memoryMappedPlane: not open");
}

TEST(FrameOpen, ModesAndRefusals) {
    FrameStore files(false);
    const std::string prefix = "QpxFileDevice::ImageData::";
    {
        // A missing frame opened read-only: false, still closed, silent destruction.
        auto frame = files.frame(gray8, ImageData::None);
        EXPECT_FALSE(frame->open(IoImageDataDevice::Read));
        ZAN_EXPECT_THROW_MSG(frame->memoryMappedPlane(), std::logic_error,
                             prefix + "memoryMappedPlane: not open");
        ZAN_EXPECT_THROW_MSG(frame->close(), std::logic_error, prefix + "close: already closed");
    }
    store(files, gray8, ImageData::None, patternPlane(gray8));
    store(files, gray8, ImageData::Lossless, patternPlane(gray8), "ImageDataSeq|1!");
    char row[16] = {};
    for (const auto compression : {ImageData::None, ImageData::Lossless}) {
        auto frame = files.frame(gray8, compression, 0, compression ? "ImageDataSeq|1!" : frameName);
        // Neither read nor write: true, and the device stays closed.
        EXPECT_TRUE(frame->open(0));
        EXPECT_EQ(frame->openMode(), 0u);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        ZAN_EXPECT_THROW_MSG(frame->open(IoImageDataDevice::Read), std::logic_error,
                             prefix + "open: already open");
        ZAN_EXPECT_THROW_MSG(frame->writeCurrentPlane(row, 16), std::logic_error,
                             prefix + "writeCurrentPlane: not writable");
        ZAN_EXPECT_THROW_MSG(frame->writeCurrentStrip(row, 16), std::logic_error,
                             prefix + "writeCurrentStrip: not writable");
        frame->close();
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write | 0x4));
        ZAN_EXPECT_THROW_MSG(frame->readCurrentPlaneRect(row, 16, {0, 0, 1, 1}), std::logic_error,
                             prefix + "readCurrentPlane: not readible");
        ZAN_EXPECT_THROW_MSG(frame->readCurrentStrip(row, 16), std::logic_error,
                             prefix + "readCurrentStrip: not readible");
        frame->close();
    }
    files.reopen(IoDevice::Read);
    ZAN_EXPECT_THROW_MSG(files.frame(gray8, ImageData::None)->open(IoImageDataDevice::Write),
                         std::logic_error, prefix + "open: write access denied");
    files.reopen(IoDevice::Write);
    ZAN_EXPECT_THROW_MSG(files.frame(gray8, ImageData::None)->open(IoImageDataDevice::Read), std::logic_error,
                         prefix + "open: read access denied");
}

// A growable memory buffer that can be written is not mapped: appending a chunk moves its bytes.
TEST(FrameOpen, WritableMemoryBufferIsNotMapped) {
    FrameStore files(false);
    auto first = files.frame(gray8, ImageData::None);
    ASSERT_TRUE(first->open(IoImageDataDevice::Read | IoImageDataDevice::Write | 0x4));
    EXPECT_EQ(first->memoryMappedPlane(), nullptr);
    auto second = files.frame(gray8, ImageData::None, 0, "ImageDataSeq|1!");
    ASSERT_TRUE(second->open(IoImageDataDevice::Write | 0x4)); // appends a chunk of its own
    const Bytes plane = patternPlane(gray8);
    first->writeCurrentPlane(plane.data(), 16);
    EXPECT_TRUE(sameBytes(readPlane(*first, 16), plane));
}

// A frame decoded by a read keeps what it decoded: every read after the one that decoded the stream into
// the device's plane comes from that plane, as a stream damaged afterwards (where the frame maps it, in a
// memory file) shows. A first read of the whole plane decodes straight into the caller's rows and leaves
// the stream to the next read, which decodes it into the plane.
TEST(FrameDecodeOnRead, LaterReadsComeFromTheDecodedPlane) {
    const Geometry& g = rgb16;
    const Bytes plane = patternPlane(g);
    const long line = lineBytesOf(g);
    for (const bool wholeFirst : {false, true}) {
        SCOPED_TRACE(wholeFirst);
        FrameStore files(false);
        store(files, g, ImageData::Lossless, plane, frameName, 6);
        files.reopen(IoDevice::Read);
        auto frame = files.frame(g, ImageData::Lossless);
        ASSERT_TRUE(frame->open(decodeOnRead | ImageData::Map));
        if (wholeFirst) {
            EXPECT_TRUE(sameBytes(readPlane(*frame, line), plane));
        }
        Bytes part(18, '\0');
        frame->readCurrentPlaneRect(part.data(), 6, {2, 4, 1, 3});
        EXPECT_TRUE(sameBytes(part, plane.substr(4 * line + 12, 6) + plane.substr(5 * line + 12, 6) +
                                        plane.substr(6 * line + 12, 6)));
        unsigned long size = 0;
        char* chunk = files.buffer()->data() + files.chunked().chunkDataOffset(frameName, &size);
        chunk[size - 1] ^= 0x01; // the stream's checksum
        for (int again = 0; again < 2; ++again) {
            EXPECT_TRUE(sameBytes(readPlane(*frame, line), plane));
            Bytes row(static_cast<std::size_t>(line), '\0');
            frame->setCurrentStrip(8);
            frame->readCurrentStrip(row.data(), line);
            EXPECT_TRUE(sameBytes(row, plane.substr(8 * line, line)));
        }
    }
}

// A stored frame read out of its chunk by positioned reads (a stream longer than the window its open reads
// first) names the chunk, the block and the stream bytes that did not come.
TEST(FrameStoredBlocks, AShortReadNamesTheChunkAndTheBlock) {
    const Geometry g{"gray8_300KB", 600, 500, 8, 8, 1, 1}; // 5 stored blocks, the first from stream byte 7
    FrameStore files(false);
    store(files, g, ImageData::Lossless, patternPlane(g));
    files.reopen(IoDevice::Read);
    auto frame = files.frame(g, ImageData::Lossless);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    unsigned long size = 0;
    const long at = files.chunked().chunkDataOffset(frameName, &size);
    files.buffer()->shortReads = true;
    Bytes out(300000, '\0');
    ZAN_EXPECT_THROW_MSG(
        frame->readCurrentPlane(out.data(), 600), std::runtime_error,
        "QPX ImageData: could not read all data of a stored frame: chunk \"ImageDataSeq|0!\": " +
            std::to_string(size - 8) + " stream bytes at offset " + std::to_string(at + 8) +
            " for a plane of 300000 bytes: block 0 of 5, stream bytes 7 to 65542: 65534 read");
}

// A frame opened to be read alone reads its chunk's bytes once: a stream of other blocks, or a stored one
// within the first window, is read into memory whole (reads then copy from it); a longer stored one is
// checked from the file, its first window not read twice, and read from the file.
TEST(FrameStoredBlocks, AStreamIsReadOnceToBeOpened) {
    const struct {
        const char* what;
        Geometry geometry;
        int level;
        bool readsFromFile;
    } cases[] = {
        {"stored, 4 KiB", {"gray8_4KiB", 64, 64, 8, 8, 1, 1}, 0, false},
        {"level 6, 4 KiB", {"gray8_4KiB", 64, 64, 8, 8, 1, 1}, 6, false},
        {"stored, 300 KB", {"gray8_300KB", 600, 500, 8, 8, 1, 1}, 0, true},
        // Noise that level 1 cannot shrink: stored blocks too.
        {"level 1 of noise, 300 KB", {"gray8_300KB", 600, 500, 8, 8, 1, 1}, 1, true},
        {"level 6, 300 KB", {"gray8_300KB", 600, 500, 8, 8, 1, 1}, 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Geometry& g = c.geometry;
        const Bytes plane = c.level == 6 ? patternPlane(g) : noisePlane(g, 5);
        FrameStore files(false);
        store(files, g, ImageData::Lossless, plane, frameName, c.level);
        files.reopen(IoDevice::Read);
        unsigned long size = 0;
        files.chunked().chunkDataOffset(frameName, &size);
        files.buffer()->positionedBytes = 0;
        auto frame = files.frame(g, ImageData::Lossless);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        EXPECT_EQ(files.buffer()->positionedBytes, size) << "the chunk's data, each byte once";
        files.buffer()->positionedBytes = 0;
        EXPECT_TRUE(sameBytes(readPlane(*frame, lineBytesOf(g)), plane));
        EXPECT_EQ(files.buffer()->positionedBytes, c.readsFromFile ? plane.size() : 0u);
    }
}

// A stream of stored blocks is read out of the stream while its blocks hold 256 plane bytes or more on
// average (empty blocks not counted), so that their list stays a small part of the plane; one cut finer is
// decoded instead. Either way the frame reads exactly.
TEST(FrameStoredBlocks, BlocksCutFinerThan256BytesAreDecodedInstead) {
    const Geometry g{"gray8_4KiB", 64, 64, 8, 8, 1, 1};
    const Bytes plane = noisePlane(g, 11);
    using Stored = Zan::detail::StoredFrame;
    const struct {
        ZanTest::Flushing cut;
        Stored::Parse parsed;
    } cases[] = {
        {{"one_block", 0}, Stored::Parse::Stored},
        {{"blocks_of_256", 0, 256, Z_FULL_FLUSH}, Stored::Parse::Stored},
        {{"blocks_of_241", 0, 241, Z_FULL_FLUSH}, Stored::Parse::Stored},    // 17 blocks
        {{"blocks_of_240", 0, 240, Z_FULL_FLUSH}, Stored::Parse::NotStored}, // 18 blocks
        {{"blocks_of_256_with_empty_ones", 0, 256, Z_FULL_FLUSH, 40}, Stored::Parse::Stored},
        {{"blocks_of_16", 0, 16, Z_FULL_FLUSH}, Stored::Parse::NotStored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut.name);
        const Bytes stream = ZanTest::flushedStream(plane, c.cut);
        Stored frame;
        EXPECT_EQ(frame.parse(stream.data(), stream.size(), plane.size(), [] {}), c.parsed);
        FrameStore files(false);
        files.chunked().storeChunk(frameName, (zeros(8) + stream).data(), stream.size() + 8);
        files.reopen(IoDevice::Read);
        for (const IoImageDataDevice::OpenMode mode : {0x1u, 0x5u}) {
            auto device = files.frame(g, ImageData::Lossless);
            ASSERT_TRUE(device->open(mode));
            EXPECT_TRUE(sameBytes(readPlane(*device, lineBytesOf(g)), plane));
        }
    }
}

// ---- Masking of 9 to 15 significant bits in 16-bit samples.

TEST(FrameMasking, TwelveBitSamples) {
    const Geometry& g = gray12;
    const Bytes dirty = planeOf(g, [](long x, long y, long) { return 0xF000u | (x * 16 + y); });
    const Bytes clean = planeOf(g, [](long x, long y, long) { return std::uint64_t(x * 16 + y); });
    for (const auto& [name, mode, keepsHighBits] :
         {std::tuple{"mapped", 0x6u, false}, std::tuple{"positioned", 0x2u, true}}) {
        SCOPED_TRACE(name);
        FrameStore files(true);
        {
            auto frame = files.frame(g, ImageData::None);
            ASSERT_TRUE(frame->open(mode));
            frame->writeCurrentPlane(dirty.data(), 20);
            frame->close();
        }
        // Positioned writes store the caller's bytes; in-memory writes store them masked.
        const Zan::ByteVector chunk = files.chunked().loadChunk(frameName);
        EXPECT_EQ(Bytes(chunk.data() + 8, chunk.size() - 8) == dirty, keepsHighBits);
        for (const IoImageDataDevice::OpenMode read : {0x1u, 0x5u}) {
            auto frame = files.frame(g, ImageData::None);
            ASSERT_TRUE(frame->open(read));
            EXPECT_TRUE(sameBytes(readPlane(*frame, 20), clean));
            Bytes row(20, '\0');
            frame->setCurrentStrip(3);
            frame->readCurrentStrip(row.data(), 20);
            EXPECT_TRUE(sameBytes(row, clean.substr(60, 20)));
        }
    }
    // Compressed frames whose streams hold unmasked samples read masked, decoded on open or on the first
    // read, whole or by strip or rectangle.
    for (const int level : {0, 6}) {
        Bytes stream(compressBound(dirty.size()), '\0');
        uLongf n = stream.size();
        compress2(reinterpret_cast<Bytef*>(stream.data()), &n, reinterpret_cast<const Bytef*>(dirty.data()),
                  dirty.size(), level);
        const Bytes chunk = zeros(8) + stream.substr(0, n);
        FrameStore files(true);
        files.chunked().storeChunk(frameName, chunk.data(), chunk.size());
        for (const IoImageDataDevice::OpenMode read : {0x1u, 0x5u, decodeOnRead, decodeOnRead | 0x4}) {
            SCOPED_TRACE(std::to_string(level) + " " + std::to_string(read));
            for (const bool whole : {true, false}) {
                auto frame = files.frame(g, ImageData::Lossless);
                ASSERT_TRUE(frame->open(read));
                if (whole) {
                    EXPECT_TRUE(sameBytes(readPlane(*frame, 20), clean));
                }
                Bytes row(20, '\0');
                frame->setCurrentStrip(3);
                frame->readCurrentStrip(row.data(), 20);
                EXPECT_TRUE(sameBytes(row, clean.substr(60, 20)));
                Bytes part(8, '\0');
                frame->readCurrentPlaneRect(part.data(), 4, {2, 1, 2, 2});
                EXPECT_TRUE(sameBytes(part, clean.substr(24, 4) + clean.substr(44, 4)));
            }
        }
    }
    // 8 and 16 significant bits are never masked.
    for (const long used : {8L, 16L}) {
        FrameStore files(false);
        const Geometry full{"gray16", 10, 6, used, 16, 1, 1};
        store(files, full, ImageData::None, dirty);
        auto frame = files.frame(full, ImageData::None);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        EXPECT_TRUE(sameBytes(readPlane(*frame, 20), dirty));
    }
}

// ---- Clipping: rectangles, strips and columns reach only the frame's own bytes.

TEST(FrameClipping, RectanglesAreCutToThePlane) {
    for (const bool mapped : {true, false}) {
        SCOPED_TRACE(mapped);
        FrameStore files(true);
        const Geometry& g = gray8; // 13 x 7, rows of 16 bytes
        const Bytes plane = patternPlane(g);
        store(files, g, ImageData::None, plane);
        auto frame = files.frame(g, ImageData::None);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read | (mapped ? 0x4 : 0)));
        struct Case {
            Zan::Rectangle r;
            long stride;
        } cases[] = {{{10, 5, 8, 8}, 8}, {{-2, -3, 6, 5}, 6}, {{12, 6, 1, 1}, 1}, {{0, 0, 0, 5}, 4},
                     {{0, 0, 5, 0}, 5},  {{20, 2, 3, 3}, 3},  {{3, 1, 4, 2}, 2}};
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << c.r.x << "," << c.r.y << "," << c.r.width << "," << c.r.height);
            const std::size_t rows = static_cast<std::size_t>(std::max<long>(c.r.height, 0));
            Bytes actual(rows * static_cast<std::size_t>(c.stride) + 32, '\x5A');
            Bytes expected = actual;
            for (long i = 0; i < c.r.height; ++i)
                for (long j = 0; j < c.r.width && j < c.stride; ++j) {
                    const long x = c.r.x + j, y = c.r.y + i;
                    if (x >= 0 && y >= 0 && x < g.width && y < g.height)
                        expected[static_cast<std::size_t>(i * c.stride + j)] =
                            plane[static_cast<std::size_t>(y * 16 + x)];
                }
            frame->readCurrentPlaneRect(actual.data(), c.stride, c.r);
            EXPECT_TRUE(sameBytes(actual, expected));
        }
        for (const long row : {-1L, 7L}) {
            char buffer[16];
            frame->setCurrentStrip(row);
            EXPECT_THROW(frame->readCurrentStrip(buffer, 16), std::out_of_range);
        }
    }
}

TEST(FrameClipping, WritesStayInsideTheirRectangle) {
    for (const WriteWay& w : writeWays) {
        SCOPED_TRACE(w.name);
        FrameStore files(w.onFile);
        const Geometry& g = gray8;
        const Bytes plane = patternPlane(g);
        store(files, g, w.compression, plane);
        {
            auto frame = files.frame(g, w.compression);
            ASSERT_TRUE(frame->open(w.mode | IoImageDataDevice::Read));
            // A rectangle of 3 pixels in rows of 8 bytes, and one reaching past the right and lower edges.
            const Bytes ones(64, '\x01');
            frame->writeCurrentPlaneRect(ones.data(), 8, {4, 2, 3, 2});
            frame->writeCurrentPlaneRect(ones.data(), 8, {11, 5, 8, 8});
            frame->setCurrentStrip(9);
            EXPECT_THROW(frame->writeCurrentStrip(ones.data(), 16), std::out_of_range);
            frame->close();
        }
        Bytes expected = plane;
        for (long y : {2, 3})
            std::memset(expected.data() + y * 16 + 4, 1, 3);
        for (long y : {5, 6})
            std::memset(expected.data() + y * 16 + 11, 1, 2);
        files.reopen(IoDevice::Read);
        auto frame = files.frame(g, w.compression);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        EXPECT_TRUE(sameBytes(readPlane(*frame, 16), expected));
    }
}

// ---- Positioned reads in runs; worker threads; the abort flag.

TEST(FrameCopies, PositionedReadsGoInRunsOfRows) {
    FrameStore files(false);
    const Geometry g{"gray16", 64, 40, 16, 16, 1, 1};
    store(files, g, ImageData::None, patternPlane(g));
    files.reopen(IoDevice::Read);
    auto frame = files.frame(g, ImageData::None);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    files.buffer()->reads = files.buffer()->positionedReads = 0;
    EXPECT_TRUE(sameBytes(readPlane(*frame, 128), patternPlane(g)));
    EXPECT_EQ(files.buffer()->positionedReads, 1);
    // A rectangle narrower than the rows reads row by row.
    files.buffer()->positionedReads = 0;
    Bytes part(10 * 20, '\0');
    frame->readCurrentPlaneRect(part.data(), 20, {5, 3, 10, 10});
    EXPECT_EQ(files.buffer()->positionedReads, 10);
    frame->setCurrentStrip(7);
    frame->readCurrentStrip(part.data(), 20);
    EXPECT_EQ(files.buffer()->positionedReads, 11);
    EXPECT_EQ(files.buffer()->reads, 0) << "no read at the device's position";
}

// A frame's chunk header is checked against the file once: later frame devices of the same chunk read the
// plane alone, until something is written to the file, after which the header is read and checked again (a
// header damaged through the byte device is refused, not taken from memory).
TEST(FrameCopies, AChunkHeaderIsReadAgainOnlyAfterAWrite) {
    FrameStore files(false);
    const Geometry g{"gray8", 64, 64, 8, 8, 1, 1};
    store(files, g, ImageData::None, patternPlane(g));
    files.reopen(IoDevice::Read | IoDevice::Update);
    const auto readsOfOneFrame = [&] {
        files.buffer()->positionedReads = 0;
        auto frame = files.frame(g, ImageData::None);
        EXPECT_TRUE(frame->open(IoImageDataDevice::Read));
        EXPECT_TRUE(sameBytes(readPlane(*frame, 64), patternPlane(g)));
        return files.buffer()->positionedReads;
    };
    EXPECT_EQ(readsOfOneFrame(), 2) << "the header, then the plane";
    EXPECT_EQ(readsOfOneFrame(), 1);
    EXPECT_EQ(readsOfOneFrame(), 1);
    files.chunked().storeChunk("CustomData|other!", "x", 1);
    EXPECT_EQ(readsOfOneFrame(), 2);
    long position = 0;
    ASSERT_TRUE(files.chunked().hasChunkInMap(frameName, &position, nullptr));
    Zan::IoDevice& bytes = *files.chunked().device();
    bytes.seek(position, IoDevice::Begin);
    ASSERT_EQ(bytes.writeData("\0\0\0\0", 4), 4u);
    auto frame = files.frame(g, ImageData::None);
    ZAN_EXPECT_THROW_MSG(frame->open(IoImageDataDevice::Read), std::runtime_error,
                         "error reading chunk header");
}

// A frame opened only to be read maps its chunk from a measured size on: below it, mapping and releasing it
// cost more than the reads. Frames that can be written map whatever their size; every frame reads alike.
TEST(FrameCopies, SmallFramesReadOnlyAreReadRatherThanMapped) {
    constexpr unsigned long from = ImageData::Impl::defaultMinMappedBytes;
    // Planes whose chunk (plane and prefix) lies just below, at and above the size.
    const long justBelow = static_cast<long>(from - 8 - 4), at = static_cast<long>(from - 8);
    const struct {
        const char* what;
        Geometry geometry;
        ImageData::Compression compression;
        IoImageDataDevice::OpenMode mode;
        bool mapped;
    } cases[] = {
        {"raw just below, read", {"below", justBelow, 1, 8, 8, 1, 1}, ImageData::None, 0x5, false},
        {"raw at, read", {"at", at, 1, 8, 8, 1, 1}, ImageData::None, 0x5, true},
        {"raw just below, read and written", {"below", justBelow, 1, 8, 8, 1, 1}, ImageData::None, 0x7, true},
        {"raw small, read and written", {"gray8", 13, 8, 8, 8, 1, 1}, ImageData::None, 0x7, true},
        {"raw small, not mapped", {"gray8", 13, 8, 8, 8, 1, 1}, ImageData::None, 0xD, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Geometry& g = c.geometry;
        FrameStore files(true);
        const Bytes plane = noisePlane(g, 3);
        store(files, g, c.compression, plane);
        files.reopen(IoDevice::Read | IoDevice::Update);
        auto frame = files.frame(g, c.compression, 0, frameName, false);
        ASSERT_TRUE(frame->open(c.mode));
        EXPECT_EQ(frame->memoryMappedPlane() != nullptr, c.mapped);
        EXPECT_EQ((frame->openMode() & ImageData::Mapped) != 0, c.mapped);
        EXPECT_TRUE(sameBytes(readPlane(*frame, lineBytesOf(g)), plane));
    }
}

// Large reads of contiguous rows of a mapped frame go through positioned reads, which see what was written
// through the mapping and are masked alike.
TEST(FrameCopies, MappedFramesReadLargeRunsByPositionedReads) {
    const Geometry g{"gray12_large", 256, 200, 12, 16, 1, 1}; // 100 KiB
    const Bytes dirty = planeOf(g, [](long x, long y, long) { return 0xF000u | ((x + y) & 0xFFF); });
    const Bytes clean = planeOf(g, [](long x, long y, long) { return std::uint64_t((x + y) & 0xFFF); });
    FrameStore files(true);
    {
        auto frame = files.frame(g, ImageData::None);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read | IoImageDataDevice::Write | 0x4));
        ASSERT_NE(frame->memoryMappedPlane(), nullptr);
        frame->writeCurrentPlane(dirty.data(), 512);
        EXPECT_TRUE(sameBytes(readPlane(*frame, 512), clean));
        // Unmasked bytes through the mapping, as another writer may leave them.
        std::memcpy(const_cast<void*>(frame->memoryMappedPlane()), dirty.data(), dirty.size());
        EXPECT_TRUE(sameBytes(readPlane(*frame, 512), clean));
    }
    FrameStore memory(false);
    store(memory, g, ImageData::None, clean);
    memory.reopen(IoDevice::Read);
    auto frame = memory.frame(g, ImageData::None);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read | 0x4));
    ASSERT_NE(frame->memoryMappedPlane(), nullptr);
    memory.buffer()->positionedReads = 0;
    EXPECT_TRUE(sameBytes(readPlane(*frame, 512), clean));
    EXPECT_EQ(memory.buffer()->positionedReads, 1);
    // A rectangle of part of each row is copied out of the mapping.
    Bytes part(10 * 20, '\0');
    frame->readCurrentPlaneRect(part.data(), 20, {5, 3, 10, 10});
    EXPECT_EQ(memory.buffer()->positionedReads, 1);
}

// Any Threads property (the caller alone, a few, far more than the machine's cores) and copies on either
// side of the size that gets a second worker give the same bytes: out of a decoded plane, a mapping or
// stored blocks, into rows as long as the frame's and into padded ones.
TEST(FrameCopies, ThreadCountsGiveTheSameBytes) {
    const struct {
        Geometry geometry;
        ImageData::Compression compression;
        int level;
        IoImageDataDevice::OpenMode mode;
    } cases[] = {
        {{"rgb16_big", 700, 800, 16, 16, 3, 1}, ImageData::Lossless, 0, IoImageDataDevice::Read},
        // Exactly a megabyte (one worker), and half as much again (two).
        {{"gray8_1MiB", 1024, 1024, 8, 8, 1, 1}, ImageData::Lossless, 6, IoImageDataDevice::Read},
        {{"gray8_1.5MiB", 1024, 1536, 8, 8, 1, 1}, ImageData::Lossless, 6, IoImageDataDevice::Read},
        {{"gray8_1MiB", 1024, 1024, 8, 8, 1, 1},
         ImageData::None,
         0,
         IoImageDataDevice::Read | ImageData::Map},
        {{"gray8_1.5MiB", 1024, 1536, 8, 8, 1, 1},
         ImageData::None,
         0,
         IoImageDataDevice::Read | ImageData::Map},
        {{"gray8_1.5MiB", 1024, 1536, 8, 8, 1, 1}, ImageData::Lossless, 0, IoImageDataDevice::Read},
    };
    for (const auto& c : cases) {
        const Geometry& g = c.geometry;
        FrameStore files(false);
        const Bytes plane = patternPlane(g);
        store(files, g, c.compression, plane, frameName, c.level);
        const long line = lineBytesOf(g);
        for (const long stride : {line, line + 12})
            for (const int threads : {-1, 0, 1, 2, 3, 100000}) {
                SCOPED_TRACE(std::string(g.name) + " level " + std::to_string(c.level) + " stride " +
                             std::to_string(stride) + " threads " + std::to_string(threads));
                auto frame = files.frame(g, c.compression);
                frame->setPropertyInt(IoImageDataDevice::Threads, threads);
                ASSERT_TRUE(frame->open(c.mode));
                const Bytes got = readPlane(*frame, stride);
                long wrong = 0;
                for (long y = 0; y < g.height; ++y)
                    wrong += got.compare(static_cast<std::size_t>(y * stride), static_cast<std::size_t>(line),
                                         plane, static_cast<std::size_t>(y * line),
                                         static_cast<std::size_t>(line)) != 0;
                EXPECT_EQ(wrong, 0);
            }
    }
}

// A frame read once (its chunk's header known) and rewritten with a stream of another length reads the new
// stream: shorter or longer, in place or moved, through the same chunked device.
TEST(FrameCopies, ARewrittenFrameReadsItsNewStream) {
    const Geometry g{"gray16", 300, 200, 16, 16, 1, 1};
    const Bytes first = noisePlane(g, 5);
    const Bytes second = patternPlane(g);
    for (const bool onFile : {false, true})
        for (const auto& [before, after] : std::vector<std::pair<int, int>>{{0, 9}, {9, 0}}) {
            SCOPED_TRACE(std::string(onFile ? "file" : "memory") + " level " + std::to_string(before) +
                         " then " + std::to_string(after));
            FrameStore files(onFile);
            store(files, g, ImageData::Lossless, first, frameName, before);
            {
                auto frame = files.frame(g, ImageData::Lossless);
                ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
                EXPECT_TRUE(sameBytes(readPlane(*frame, lineBytesOf(g)), first));
            }
            store(files, g, ImageData::Lossless, second, frameName, after);
            auto frame = files.frame(g, ImageData::Lossless);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
            EXPECT_TRUE(sameBytes(readPlane(*frame, lineBytesOf(g)), second));
        }
}

// Frames of 8 MiB and more are copied past the cache, on any number of workers: raw ones out of their
// mapping, compressed ones out of their stored blocks or their decoded plane; every byte arrives at any
// alignment of the destination, and nothing beyond it is touched.
TEST(FrameCopies, LargeFramesGiveEveryByte) {
    const Geometry g{"gray16_8MiB", 2048, 2049, 16, 16, 1, 1};
    const Bytes plane =
        planeOf(g, [](long x, long y, long) { return std::uint64_t(x * 31 + y * 7) & 0xFFFF; });
    const struct {
        const char* name;
        ImageData::Compression compression;
        int level;
        IoImageDataDevice::OpenMode mode;
    } ways[] = {
        {"raw_mapped", ImageData::None, 0, 0x5},
        {"stored_mapped", ImageData::Lossless, 0, 0x5},
        {"stored_positioned", ImageData::Lossless, 0, 0x1},
        {"level6_decoded", ImageData::Lossless, 6, 0x1},
        {"level6_decode_on_read", ImageData::Lossless, 6, decodeOnRead},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        FrameStore files(true);
        store(files, g, w.compression, plane, frameName, w.level);
        files.reopen(IoDevice::Read);
        for (const int threads : {1, 3}) {
            for (const long misalign : {0L, 3L}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(misalign));
                auto frame = files.frame(g, w.compression);
                frame->setPropertyInt(IoImageDataDevice::Threads, threads);
                ASSERT_TRUE(frame->open(w.mode));
                Bytes out(plane.size() + misalign + 64, '\x5A');
                frame->readCurrentPlane(out.data() + misalign, lineBytesOf(g));
                EXPECT_TRUE(out.substr(static_cast<std::size_t>(misalign), plane.size()) == plane);
                EXPECT_EQ(out.substr(plane.size() + misalign), Bytes(64, '\x5A'));
            }
        }
    }
}

TEST(FrameCopies, AbortFlagStopsInflateAndCopies) {
    const Geometry g{"gray16_big", 1024, 600, 16, 16, 1, 1};
    FrameStore files(false);
    store(files, g, ImageData::Lossless, patternPlane(g));
    bool abort = true;
    auto frame = files.frame(g, ImageData::Lossless);
    frame->setAbortFlag(&abort);
    EXPECT_THROW(frame->open(IoImageDataDevice::Read), Zan::Exception::Aborted);
    EXPECT_EQ(frame->openMode(), 0u);
    abort = false;
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    abort = true;
    Bytes out(static_cast<std::size_t>(lineBytesOf(g) * g.height), '\0');
    for (const int threads : {1, 4}) {
        frame->setPropertyInt(IoImageDataDevice::Threads, threads);
        EXPECT_THROW(frame->readCurrentPlane(out.data(), lineBytesOf(g)), Zan::Exception::Aborted);
    }
}

} // namespace

// ---- Reads after writes: two devices of one raw frame, each mapped or by positioned transfers, see
// every byte either wrote, whether or not the plane is a whole number of pages (a partial page shares the
// buffered page of the chunk's header).

struct ReadAfterWrite {
    const char* name;
    IoImageDataDevice::OpenMode writer, reader;
};

TEST(FrameCoherence, ReadsAfterWritesSeeTheWrittenBytes) {
    constexpr IoImageDataDevice::OpenMode rw = IoImageDataDevice::Read | IoImageDataDevice::Write;
    constexpr IoImageDataDevice::OpenMode map = ImageData::Map;
    const ReadAfterWrite ways[] = {
        {"mapped_writer_mapped_reader", rw | map, IoImageDataDevice::Read | map},
        {"mapped_writer_positioned_reader", rw | map, IoImageDataDevice::Read},
        {"positioned_writer_mapped_reader", rw, IoImageDataDevice::Read | map},
        {"positioned_writer_positioned_reader", rw, IoImageDataDevice::Read},
    };
    const Geometry geometries[] = {
        {"gray16_1023_rows", 256, 1023, 16, 16, 1, 1}, // 523,776 bytes: not whole pages
        {"gray16_whole_pages", 256, 200, 16, 16, 1, 1},
        {"gray8_small", 37, 29, 8, 8, 1, 1}, // below the size that reads in positioned runs
    };
    for (const Geometry& g : geometries)
        for (const ReadAfterWrite& w : ways)
            for (const bool readFirst : {false, true}) {
                SCOPED_TRACE(std::string(g.name) + " " + w.name + (readFirst ? " read first" : ""));
                const long line = lineBytesOf(g);
                const Bytes before =
                    planeOf(g, [](long x, long y, long) { return std::uint64_t(x + 3 * y); });
                Bytes after = planeOf(g, [](long x, long y, long) { return std::uint64_t(7 * x + y + 11); });
                const Zan::Rectangle rect{3, 5, 9, 7};
                const Bytes patch(static_cast<std::size_t>(line * rect.height), '\x5a');
                for (long y = 0; y < rect.height; ++y)
                    std::memset(after.data() + (rect.y + y) * line + rect.x * ZanTest::bytesOf(g.bitsStored),
                                0x5a, static_cast<std::size_t>(rect.width * ZanTest::bytesOf(g.bitsStored)));
                FrameStore files(true);
                store(files, g, ImageData::None, before);
                files.reopen(IoDevice::Read | IoDevice::Update);
                auto writer = files.frame(g, ImageData::None);
                auto reader = files.frame(g, ImageData::None);
                ASSERT_TRUE(writer->open(w.writer));
                ASSERT_TRUE(reader->open(w.reader));
                EXPECT_EQ(writer->memoryMappedPlane() != nullptr, (w.writer & map) != 0);
                // The open read the chunk's header, whose page stdio keeps in its buffer; reads of the old
                // bytes leave others there.
                if (readFirst) {
                    EXPECT_TRUE(sameBytes(readPlane(*writer, line), before));
                    EXPECT_TRUE(sameBytes(readPlane(*reader, line), before));
                }
                const Bytes whole =
                    planeOf(g, [](long x, long y, long) { return std::uint64_t(7 * x + y + 11); });
                writer->writeCurrentPlane(whole.data(), line);
                writer->writeCurrentPlaneRect(patch.data(), line, rect);
                EXPECT_TRUE(sameBytes(readPlane(*writer, line), after));
                EXPECT_TRUE(sameBytes(readPlane(*reader, line), after));
                Bytes row(static_cast<std::size_t>(line), '\0');
                reader->setCurrentStrip(rect.y);
                reader->readCurrentStrip(row.data(), line);
                EXPECT_TRUE(sameBytes(row, after.substr(static_cast<std::size_t>(rect.y * line), line)));
                writer->close();
                EXPECT_TRUE(sameBytes(readPlane(*reader, line), after));
                reader->close();
                files.reopen(IoDevice::Read);
                auto fresh = files.frame(g, ImageData::None);
                ASSERT_TRUE(fresh->open(IoImageDataDevice::Read));
                EXPECT_TRUE(sameBytes(readPlane(*fresh, line), after));
            }
}

// ---- Memory of a damaged compressed frame.

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitized = true;
#else
constexpr bool addressSanitized = false;
#endif
#else
constexpr bool addressSanitized = false;
#endif

// Frames whose attributes declare planes of 512 MiB (decoded in steps) and 48 MiB (in one call), whose
// stream (of a megabyte, enough for such planes to be plausible) stops after a megabyte of output: the open
// fails having committed memory for what it decoded, not for the declared plane. Measured in a child
// process, whose peak is its own.
TEST(FrameMemory, DamagedStreamCostsWhatItDecodes) {
    std::string plain(1 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : plain)
        c = static_cast<char>(random());
    uLongf length = compressBound(static_cast<uLong>(plain.size()));
    std::string chunk(8 + length, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(chunk.data() + 8), &length,
                        reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()), 1),
              Z_OK);
    chunk.resize(8 + length);
    const auto peakKiB = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<long>(usage.ru_maxrss);
    };
    for (const Geometry& g : {Geometry{"gray8_512MiB", 32768, 16384, 8, 8, 1, 1},
                              Geometry{"gray8_48MiB", 8192, 6144, 8, 8, 1, 1}}) {
        SCOPED_TRACE(g.name);
        FrameStore files(false);
        files.chunked().storeChunk(frameName, chunk.data(), chunk.size());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const long before = peakKiB();
            auto frame = files.frame(g, ImageData::Lossless);
            bool refused = false;
            try {
                frame->open(IoImageDataDevice::Read);
            } catch (const std::runtime_error&) {
                refused = true;
            }
            // The address sanitizer poisons a shadow byte for every 8 bytes allocated.
            const long shadowKiB = addressSanitized ? g.width * g.height / 8 / 1024 : 0;
            _exit(!refused ? 2 : peakKiB() - before > (16L << 10) + shadowKiB ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "1: more memory committed than decoded; 2: the open did not fail";
    }
}
