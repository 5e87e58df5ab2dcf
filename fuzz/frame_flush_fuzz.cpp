// A property of compressed native frames: whatever a writer's zlib stream looks like, as long as it is valid,
// the frame reads back exactly. The input chooses a frame's geometry and content, a level and strategy, and
// how the stream is cut: pieces of any size, each with a flush of any kind and empty stored blocks after it,
// and empty blocks before the end in numbers that carry the stream beyond the length decoded from memory.
// That stream is stored as frame 0; frame 1 is the same plane written by the frame device at the level.
// Both read back exactly by every way of opening them, into buffers prefilled with two patterns (so that no
// byte of a read that succeeds comes from what the buffer held); any failure aborts.
#include <support/FlushedStreams.h>
#include <support/FuzzBytes.h>
#include <support/FuzzRequire.h>

#include <io/IoMemoryBuffer.h>
#include <qpx/QpxChunkedDevice.h>
#include <qpx/QpxImageData.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Zan::IoDevice;
using Zan::IoImageDataDevice;
using ImageData = Zan::QpxFileDevice::ImageData;
using Chunked = Zan::QpxFileDevice::ChunkedDevice;

struct Kind {
    long bits, components;
};
constexpr Kind kinds[] = {{8, 1}, {16, 1}, {16, 3}, {32, 1}, {8, 3}};
constexpr int flushes[] = {Z_NO_FLUSH, Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK};

std::unique_ptr<ImageData> frameOf(Chunked& chunked, const std::string& name, long width, long height,
                                   const Kind& k, int level) {
    return std::make_unique<ImageData>(
        chunked, name, width, height, k.bits, k.bits, k.components, IoImageDataDevice::Plain,
        k.bits == 32 ? IoImageDataDevice::FloatingPoint : IoImageDataDevice::UnsignedInteger,
        ImageData::Lossless, level);
}

// Reads the frame whole, into buffers prefilled with two patterns, and in parts: every read gives the plane's
// pixel bytes (row padding is not read).
void expectReadsExactly(ImageData& frame, const std::string& plane) {
    const long line = frame.lineBytes(), width = frame.width(), height = frame.height();
    const long pixel = frame.bitsPerComponentStored() / 8 * frame.componentsPerPixel();
    // Rows [first, height) of the frame, from pixel x on, in rows of line bytes of out.
    const auto holdsPlane = [&](const std::string& out, long x, long first) {
        const auto n = static_cast<std::size_t>((width - x) * pixel);
        for (long r = first; r < height; ++r)
            if (out.compare(static_cast<std::size_t>((r - first) * line), n, plane,
                            static_cast<std::size_t>(r * line + x * pixel), n) != 0)
                return false;
        return true;
    };
    std::string a(plane.size(), '\x5A'), b(plane.size(), '\xA5');
    frame.readCurrentPlane(a.data(), line);
    frame.readCurrentPlane(b.data(), line);
    ZanTest::fuzzRequire(holdsPlane(a, 0, 0) && holdsPlane(b, 0, 0));
    // The lower right quarter, and the last row.
    const long x = width / 2, y = height / 2;
    std::string part(static_cast<std::size_t>((height - y) * line), '\x5A');
    frame.readCurrentPlaneRect(part.data(), line, {x, y, width - x, height - y});
    ZanTest::fuzzRequire(holdsPlane(part, x, y));
    std::string row(static_cast<std::size_t>(line), '\x5A');
    frame.setCurrentStrip(height - 1);
    frame.readCurrentStrip(row.data(), line);
    ZanTest::fuzzRequire(row == plane.substr(plane.size() - static_cast<std::size_t>(line)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ZanTest::FuzzBytes in(data, size);
    const long width = in.range(1, 300), height = in.range(1, 40);
    const Kind& kind = kinds[in.range(0, 4)];
    const int level = static_cast<int>(in.range(0, 9));
    const int strategy = static_cast<int>(in.range(0, 4));
    const long content = in.range(0, 2);
    std::mt19937 random(in.next());

    std::unique_ptr<Chunked> chunked = std::make_unique<Chunked>(std::make_unique<Zan::IoMemoryBuffer>());
    ZanTest::fuzzRequire(chunked->open(IoDevice::Write | IoDevice::Update, 3, nullptr));
    // The plane in the frame's layout, row padding zero: noise, a pattern, or runs.
    std::string plane;
    {
        const auto frame = frameOf(*chunked, "ImageDataSeq|0!", width, height, kind, level);
        plane.assign(static_cast<std::size_t>(frame->planeSize()), '\0');
        const long line = frame->lineBytes();
        const long used = (width * kind.bits * kind.components + 7) / 8;
        char run = 0;
        for (long r = 0; r < height; ++r)
            for (long i = 0; i < used; ++i) {
                const auto at = static_cast<std::size_t>(r * line + i);
                if (content == 0)
                    plane[at] = static_cast<char>(random());
                else if (content == 1)
                    plane[at] = static_cast<char>(i * 7 + r * 3);
                else
                    plane[at] = random() % 16 == 0 ? (run = static_cast<char>(random())) : run;
            }
    }

    std::vector<ZanTest::Piece> pieces(static_cast<std::size_t>(in.range(0, 64)));
    for (ZanTest::Piece& piece : pieces) {
        piece.bytes = static_cast<std::size_t>(in.range(0, 255) * 16 + in.range(1, 16));
        piece.flush = flushes[in.range(0, 4)];
        piece.emptyBlocks = static_cast<int>(in.range(0, 3));
    }
    const int tailBlocks = static_cast<int>(in.range(0, 255) * 64);
    const std::string stream = ZanTest::flushedStream(plane, level, strategy, pieces, tailBlocks);
    const std::string chunk = std::string(ImageData::prefixBytes, '\0') + stream;
    chunked->storeChunk("ImageDataSeq|0!", chunk.data(), chunk.size());
    {
        const auto frame = frameOf(*chunked, "ImageDataSeq|1!", width, height, kind, level);
        ZanTest::fuzzRequire(frame->open(IoImageDataDevice::Write));
        frame->writeCurrentPlane(plane.data(), frame->lineBytes());
        frame->close();
    }
    chunked->close();

    try {
        for (const IoDevice::OpenMode file : {IoDevice::Read, IoDevice::Read | IoDevice::Update})
            for (const char* name : {"ImageDataSeq|0!", "ImageDataSeq|1!"}) {
                ZanTest::fuzzRequire(chunked->open(file, 1, nullptr));
                const IoImageDataDevice::OpenMode read = IoImageDataDevice::Read;
                for (const IoImageDataDevice::OpenMode mode :
                     {read, read | ImageData::Map, read | ImageData::DecodeOnRead,
                      read | ImageData::DecodeOnRead | ImageData::Map, read | IoImageDataDevice::Write}) {
                    if ((mode & IoImageDataDevice::Write) != 0 && (file & IoDevice::Update) == 0)
                        continue;
                    const auto frame = frameOf(*chunked, name, width, height, kind, level);
                    ZanTest::fuzzRequire(frame->open(mode));
                    expectReadsExactly(*frame, plane);
                    frame->close();
                }
                chunked->close();
            }
    } catch (const std::exception&) {
        // A valid stream never fails to read.
        std::abort();
    }
    return 0;
}
