// Frames of the TIFF device against libtiff reading the same file in the same run. Each iteration times
// libtiff decoding every strip or tile of the frame, back to back, into one frame-sized buffer (a handle of
// its own, opened once, "rm": read(2) as the device does, on one thread), then the device's packedImage of
// the frame into a buffer of the same size; "libtiff_ratio" is the sum of device times over the sum of
// libtiff times. "threads" is the frame device's thread property: 1, or -1 (the default: the hardware's
// cores, as the C interface reads).
//   Frame: 4096 x 4096 grey of 8 or 16 bits, strips of 16 rows or tiles of 256 x 256, uncompressed or
//   Deflate. Goals with one thread: uncompressed within 1.10, Deflate within 1.05; with the default
//   threads, Deflate well below 1.
//   Planar: 4096 x 4096 RGB of 16 bits stored one plane per component (strips of 16 rows), which the
//   device interleaves band by band.
//   Stored: 4096 x 4096 grey of 16 bits in strips of 16 rows (or tiles of 256 x 256) with the horizontal
//   predictor or in big-endian byte order, which libtiff undoes after the codec and the device's own
//   decoder undoes after libdeflate.
//   Padded: grey of 8 or 16 bits 1023 or 2047 pixels wide and 4096 high in strips of 16 rows, read with
//   the C interface's rows (a multiple of 4 bytes: padded), taking turns in the same run with the frame one
//   pixel wider (whose rows need no padding); uncompressed or Deflate. "vs_unpadded" is the padded frame's
//   time per pixel over the unpadded one's. Goal: within 1.15. Uncompressed rows also time, in the same
//   run, the two ways the padded strips can reach the caller's rows: "scattered_vs_copy" is a scattered read
//   of each strip straight into the padded rows (preadv) over a read of the strip into scratch and a copy
//   of its rows (pread and memcpy), on one thread. The device reads rows scattered from the length where
//   this counter falls below 1.
//   Rgb: 2048 x 2048 RGB of 16 bits in strips of 16 rows stored one plane per component, taking turns in
//   the same run with the same pixels stored contiguous ("vs_contiguous"), uncompressed or Deflate. Goal:
//   within 1.2 on the default threads.
//   SmallReads/<read>/<threads>: small reads taking turns with the same read on one thread: read 0 a whole
//   64 x 64 frame of 8 bits (packedImage), read 1 ten scattered points and read 2 a 64 x 64 overview of the
//   4096 x 4096 16-bit Deflate frame in strips of 16 rows. "vs_threads1": the read's time over its time on
//   one thread. Goal: 1 (a read of little work runs on the calling thread whatever the count allows).
//   TilesAgainstStrips: 4096 x 4096 grey of 16 bits in tiles of 256 x 256, taking turns with the same
//   samples in strips of 16 rows (blocks of the same 128 KiB), Deflate (with or without the horizontal
//   predictor) or uncompressed, each fetched through the C interface into one reused picture.
//   "vs_strips": the tiles' time over the strips'. Goal: within 1.2.
// Files are written once per process into the temporary directory.

#include <support/AgainstMemcpy.h>
#include <support/TiffFixtures.h>

#include <capi/QpxReadSdk.h>
#include <tiff/TifFileDevice.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

using ZanTest::TiffSpec;

namespace {

constexpr std::uint32_t kSize = 4096;

TiffSpec specOf(std::uint16_t bits, bool tiles, std::uint16_t compression, bool planar,
                std::uint16_t predictor = PREDICTOR_NONE, bool bigEndian = false) {
    TiffSpec spec;
    spec.predictor = predictor;
    spec.bigEndian = bigEndian;
    spec.width = spec.height = kSize;
    spec.bits = bits;
    spec.compression = compression;
    spec.rowsPerStrip = 16;
    if (tiles)
        spec.tileWidth = spec.tileLength = 256;
    if (planar) {
        spec.photometric = PHOTOMETRIC_RGB;
        spec.samples = 3;
        spec.planar = PLANARCONFIG_SEPARATE;
    }
    // Smooth content, so that Deflate has something to do but does not degenerate.
    spec.sample = [](unsigned s, std::uint32_t x, std::uint32_t y) -> std::uint64_t {
        return (x / 3 + y / 5 + s * 1000 + ((x * y) >> 9)) & 0xFFFF;
    };
    return spec;
}

const std::string& fixture(const TiffSpec& spec) {
    static std::map<std::string, std::string> files;
    const std::string name =
        ZanTest::fixtureName(spec) + "-" + std::to_string(spec.width) + "x" + std::to_string(spec.height);
    auto& path = files[name];
    if (path.empty()) {
        path = (std::filesystem::temp_directory_path() / ("zanfile-bench-" + name + ".tif")).string();
        ZanTest::writeTiff(path, spec);
    }
    return path;
}

// libtiff's own reading of every strip or tile into one buffer.
void readWithLibtiff(TIFF* tif, std::vector<char>& out) {
    const bool tiled = TIFFIsTiled(tif);
    const std::uint32_t blocks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const tmsize_t blockSize = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    std::size_t at = 0;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        const tmsize_t n = tiled ? TIFFReadEncodedTile(tif, b, out.data() + at, blockSize)
                                 : TIFFReadEncodedStrip(tif, b, out.data() + at, blockSize);
        if (n > 0)
            at += static_cast<std::size_t>(n);
    }
}

// alignment: of the rows handed to packedImage (1: packed rows; 4: the C interface's).
void Frame(benchmark::State& state, const TiffSpec& spec, int threads, long alignment = 1) {
    const bool tiles = spec.tiled();
    const std::string& path = fixture(spec);

    TIFF* tif = ZanTest::openTiff(path, "rm");
    Zan::TifFileDevice device(path);
    if (!tif || !device.open(Zan::IoDevice::Read, 0, nullptr)) {
        state.SkipWithError("cannot open the fixture");
        return;
    }
    auto frame = device.imageData(0);
    frame->open(Zan::IoImageDataDevice::Read);
    frame->setPropertyInt(Zan::IoImageDataDevice::Threads, threads);
    const long stride = frame->packedLineSize(alignment);
    const std::size_t bytes = static_cast<std::size_t>(stride) * spec.height;
    // Tiles may reach beyond the frame; libtiff's buffer holds whole tiles.
    std::vector<char> reference(bytes + (tiles ? static_cast<std::size_t>(TIFFTileSize(tif)) * 16 : 0), 0);
    std::vector<char> dst(bytes, 0);

    ZanTest::againstReference(
        state, "libtiff_ratio", [&] { readWithLibtiff(tif, reference); },
        [&] { frame->packedImage(dst.data(), stride); });
    state.SetBytesProcessed(state.iterations() * static_cast<long>(bytes));
    frame.reset();
    device.close();
    TIFFClose(tif);
}

void GreyFrame(benchmark::State& state) {
    const auto compression = state.range(2) ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE;
    Frame(state,
          specOf(static_cast<std::uint16_t>(state.range(0)), state.range(1) != 0,
                 static_cast<std::uint16_t>(compression), false),
          static_cast<int>(state.range(3)));
}

void PlanarRgbFrame(benchmark::State& state) {
    Frame(state, specOf(16, false, COMPRESSION_NONE, true), static_cast<int>(state.range(0)));
}

void StoredFrame(benchmark::State& state) {
    const auto compression = state.range(2) ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE;
    Frame(state,
          specOf(16, state.range(3) != 0, static_cast<std::uint16_t>(compression), false,
                 static_cast<std::uint16_t>(state.range(0)), state.range(1) != 0),
          static_cast<int>(state.range(4)));
}

// A frame of the fixture read by packedImage into rows aligned as alignment says, in a buffer that starts
// on a page as the C interface's pictures do.
struct FrameRead {
    Zan::TifFileDevice device;
    std::unique_ptr<Zan::IoImageDataDevice> frame;
    long stride = 0;
    std::size_t bytes = 0;
    std::unique_ptr<char, decltype(&std::free)> dst{nullptr, &std::free};
    FrameRead(const std::string& path, int threads, long alignment) : device(path) {
        if (!device.open(Zan::IoDevice::Read, 0, nullptr))
            throw std::runtime_error("cannot open " + path);
        frame = device.imageData(0);
        frame->open(Zan::IoImageDataDevice::Read);
        frame->setPropertyInt(Zan::IoImageDataDevice::Threads, threads);
        stride = frame->packedLineSize(alignment);
        bytes = static_cast<std::size_t>(stride * frame->height());
        dst.reset(static_cast<char*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096)));
        std::memset(dst.get(), 0, bytes);
    }
    void read() { frame->packedImage(dst.get(), stride); }
    double pixels() const { return double(frame->width()) * double(frame->height()); }
    bool operator==(const FrameRead& other) const {
        return bytes == other.bytes && std::memcmp(dst.get(), other.dst.get(), bytes) == 0;
    }
};

// The strips of an uncompressed file (which lie one after another) reach rows stride bytes apart (in a
// buffer that starts on a page) in two
// ways, as the device reads runs of strips on one thread: a scattered read of up to 4 MiB of strips at a
// time straight into the rows (preadv, at most 1024 rows a call), and a read of up to 1 MiB of strips into
// scratch that stands at the strips' offset within a page, followed by a copy of their rows (pread and
// memcpy). The first's time over the second's, taking turns.
double scatteredOverCopy(const std::string& path, long stride) {
    TIFF* tif = ZanTest::openTiff(path, "rm");
    const auto row = static_cast<std::size_t>(TIFFScanlineSize64(tif));
    std::uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    const auto first = static_cast<off_t>(TIFFGetStrileOffset(tif, 0));
    TIFFClose(tif);
    const int fd = ::open(path.c_str(), O_RDONLY);
    const std::size_t bytes = static_cast<std::size_t>(stride) * height;
    const std::unique_ptr<char, decltype(&std::free)> rows(
        static_cast<char*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096)), &std::free);
    char* const dst = rows.get();
    std::memset(dst, 0, bytes);
    const std::size_t scratchRows = std::max<std::size_t>(1, (std::size_t(1) << 20) / row),
                      scatteredRows = std::max<std::size_t>(1, (std::size_t(4) << 20) / row);
    std::vector<char> scratchBytes(row * scratchRows + 4096);
    std::vector<iovec> parts(1024);
    using Clock = std::chrono::steady_clock;
    double scattered = 0, copied = 0;
    for (int turn = 0; turn < 40; ++turn) {
        const auto t0 = Clock::now();
        for (std::size_t y = 0; y < height; y += scatteredRows)
            for (std::size_t r = y; r < std::min<std::size_t>(height, y + scatteredRows); r += parts.size()) {
                const std::size_t n =
                    std::min({parts.size(), std::size_t(height) - r, y + scatteredRows - r});
                for (std::size_t i = 0; i < n; ++i)
                    parts[i] = {dst + (r + i) * stride, row};
                if (::preadv(fd, parts.data(), static_cast<int>(n), first + static_cast<off_t>(r * row)) < 0)
                    throw std::runtime_error("preadv");
            }
        const auto t1 = Clock::now();
        for (std::size_t y = 0; y < height; y += scratchRows) {
            const std::size_t n = std::min<std::size_t>(scratchRows, height - y);
            const auto at = static_cast<std::uint64_t>(first) + y * row;
            char* scratch =
                scratchBytes.data() + ((at - reinterpret_cast<std::uintptr_t>(scratchBytes.data())) & 4095);
            if (::pread(fd, scratch, row * n, static_cast<off_t>(at)) < 0)
                throw std::runtime_error("pread");
            for (std::size_t r = 0; r < n; ++r)
                std::memcpy(dst + (y + r) * stride, scratch + r * row, row);
        }
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(dst);
        scattered += std::chrono::duration<double>(t1 - t0).count();
        copied += std::chrono::duration<double>(t2 - t1).count();
    }
    ::close(fd);
    return scattered / copied;
}

void PaddedFrame(benchmark::State& state) {
    TiffSpec padded = specOf(static_cast<std::uint16_t>(state.range(1)), false,
                             state.range(2) ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE, false);
    padded.width = static_cast<std::uint32_t>(state.range(0));
    TiffSpec unpadded = padded;
    unpadded.width = padded.width + 1;
    const int threads = static_cast<int>(state.range(3));
    FrameRead paddedRead(fixture(padded), threads, 4), unpaddedRead(fixture(unpadded), threads, 4);
    if (paddedRead.stride == paddedRead.frame->packedLineSize(1) ||
        unpaddedRead.stride != unpaddedRead.frame->packedLineSize(1)) {
        state.SkipWithError("the widths do not pad as the row says");
        return;
    }
    ZanTest::againstReference(
        state, "vs_unpadded", [&] { unpaddedRead.read(); }, [&] { paddedRead.read(); });
    state.counters["vs_unpadded"] =
        state.counters["vs_unpadded"] * unpaddedRead.pixels() / paddedRead.pixels();
    if (padded.compression == COMPRESSION_NONE)
        state.counters["scattered_vs_copy"] = scatteredOverCopy(fixture(padded), paddedRead.stride);
    state.SetBytesProcessed(state.iterations() * static_cast<long>(paddedRead.bytes));
}

void RgbFrame(benchmark::State& state) {
    TiffSpec planar = specOf(16, false, state.range(0) ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE, true);
    planar.width = planar.height = 2048;
    TiffSpec contiguous = planar;
    contiguous.planar = PLANARCONFIG_CONTIG;
    const int threads = static_cast<int>(state.range(1));
    FrameRead planarRead(fixture(planar), threads, 1), contiguousRead(fixture(contiguous), threads, 1);
    ZanTest::againstReference(
        state, "vs_contiguous", [&] { contiguousRead.read(); }, [&] { planarRead.read(); });
    if (!(planarRead == contiguousRead))
        state.SkipWithError("the two files do not read as the same frame");
    state.SetBytesProcessed(state.iterations() * static_cast<long>(planarRead.bytes));
}

// Frame 0 of a file fetched through the C interface into a picture it sized on the first fetch.
struct CapiFetch {
    Zan_FileHandle handle = nullptr;
    Zan_Picture picture{};
    explicit CapiFetch(const std::string& path) : handle(Zan_FileOpenForReadUtf8(path.c_str())) {
        if (!handle || Zan_FileGetImageData(handle, 0, &picture) != 0)
            throw std::runtime_error("cannot fetch frame 0 of " + path);
    }
    ~CapiFetch() {
        Zan_DestroyPicture(&picture);
        Zan_FileClose(handle);
    }
    void fetch() {
        if (Zan_FileGetImageData(handle, 0, &picture) != 0)
            throw std::runtime_error("frame fetch failed");
    }
};

void TilesAgainstStrips(benchmark::State& state) {
    const auto compression = state.range(0) ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE;
    const auto predictor = static_cast<std::uint16_t>(state.range(1) ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE);
    TiffSpec tiles = specOf(16, true, static_cast<std::uint16_t>(compression), false, predictor);
    // Samples of the same entropy everywhere (ten bits of a hash of the pixel), so that a block's inflate
    // costs the same whatever its shape.
    tiles.sample = [](unsigned, std::uint32_t x, std::uint32_t y) -> std::uint64_t {
        return ((x * 2654435761u) ^ (y * 40503u + 977u)) * 2246822519u >> 22;
    };
    TiffSpec strips = tiles;
    strips.tileWidth = strips.tileLength = 0;
    CapiFetch tiled(fixture(tiles)), striped(fixture(strips));
    if (tiled.picture.size != striped.picture.size ||
        std::memcmp(tiled.picture.imageData, striped.picture.imageData, tiled.picture.size) != 0) {
        state.SkipWithError("the two files do not read as the same frame");
        return;
    }
    ZanTest::againstReference(
        state, "vs_strips", [&] { striped.fetch(); }, [&] { tiled.fetch(); });
    state.SetBytesProcessed(state.iterations() * static_cast<long>(tiled.picture.size));
}

void SmallReads(benchmark::State& state) {
    const int read = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    TiffSpec spec = specOf(16, false, COMPRESSION_ADOBE_DEFLATE, false);
    if (read == 0) {
        spec = specOf(8, false, COMPRESSION_NONE, false);
        spec.width = spec.height = 64;
    }
    FrameRead frame(fixture(spec), 1, 1);
    std::vector<Zan::IoImageDataDevice::Coordinates> points;
    for (long k = 0; k < 10; ++k)
        points.push_back({(k * 401) % 4096, (k * 1009) % 4096});
    std::vector<char> small(64 * 64 * 2);
    frame.frame->setCurrentPlane(0);
    const auto once = [&](int count) {
        frame.frame->setPropertyInt(Zan::IoImageDataDevice::Threads, count);
        const auto start = std::chrono::steady_clock::now();
        if (read == 0)
            frame.read();
        else if (read == 1)
            frame.frame->readCurrentPixels(points, small.data(), static_cast<long>(small.size()));
        else
            frame.frame->readCurrentDownsampledRect(64, 64, 0, 0, 64, 64, small.data(), 128);
        benchmark::ClobberMemory();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    ZanTest::againstOneThread(state, threads, once);
}

} // namespace

BENCHMARK(SmallReads)
    ->ArgNames({"read", "threads"})
    ->ArgsProduct({{0, 1, 2}, {2, -1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(TilesAgainstStrips)
    ->ArgNames({"deflate", "predictor"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(GreyFrame)
    ->ArgNames({"bits", "tiles", "deflate", "threads"})
    ->ArgsProduct({{8, 16}, {0, 1}, {0, 1}, {1, 2, -1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PlanarRgbFrame)
    ->ArgNames({"threads"})
    ->Args({1})
    ->Args({-1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StoredFrame)
    ->ArgNames({"predictor", "big_endian", "deflate", "tiles", "threads"})
    ->ArgsProduct({{PREDICTOR_HORIZONTAL}, {0, 1}, {1}, {0, 1}, {1, -1}})
    ->ArgsProduct({{PREDICTOR_NONE}, {1}, {0, 1}, {0}, {1, -1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PaddedFrame)
    ->ArgNames({"width", "bits", "deflate", "threads"})
    ->ArgsProduct({{127, 255, 511, 1023, 2047}, {8, 16}, {0, 1}, {1, -1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RgbFrame)
    ->ArgNames({"deflate", "threads"})
    ->ArgsProduct({{0, 1}, {1, -1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
