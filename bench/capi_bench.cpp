// The C interface's frame fetch, each beside its floors in the same run (page cache warm):
//   BM_CapiFrame/<side>: Zan_FileGetImageData of a raw 16-bit frame of a native file into one reused
//     picture. Counter "vs_packedImage": against the class library reading the same frame with a new frame
//     device each time (as the interface does) through packedImage into the picture's buffer; counter
//     "vs_pread_coaligned": against pread of the frame's bytes into a buffer of its own that stands at the
//     same offset within a page as the frame in the file (the true floor); counter "vs_pread": against pread
//     into the picture's buffer, which pays whatever the picture's alignment costs. All four take turns at
//     going first.
//   BM_CapiCompressedFrame/<side>/<level>: the same fetch of a zlib-compressed frame (written at the level
//     given; the native device itself writes level 0) into one reused picture. Floors, into the same picture
//     buffer: counter "vs_uncompress", pread of the frame's stream into a reused buffer and zlib's
//     uncompress of it; counter "vs_libdeflate", the same pread and libdeflate_zlib_decompress.
// Goals for 4096 x 4096: raw within 1.05 of packedImage and within 1.05 of the co-aligned pread; compressed,
// at 2048 x 2048 and 4096 x 4096, within 1.10 of pread + libdeflate.
//   BM_CapiNewPictureFrame/<side>/<deflate>/<init>: the fetch of frame 0 (raw 16-bit, or compressed at zlib
//     level 6) into a picture of its own each time, as a client that keeps none does: an empty record (init
//     0) or one made with Zan_InitPicture (init 1), released with Zan_DestroyPicture. Floors, taking turns
//     with it: counter "vs_malloc_pread", malloc of the plane, pread of it and free; counter
//     "vs_malloc_pread_libdeflate", malloc of the plane, pread of the stream into a buffer kept,
//     libdeflate_zlib_decompress and free. Goal for empty records: within 1.15 at every size. Raw frames also
//     have counter "vs_pread_coaligned", against pread into a buffer kept at the frame's offset within a page
//     (the true floor), and "malloc_vs_file_line_offset", where malloc's buffer stood within a cache line
//     against the frame in the file (not 0: the malloc floor's copy runs at part speed).
//   BM_CapiPictureAtBound/<0|1|2>: the fetch of an 8-bit raw frame whose picture is 64 MiB - 4 bytes (0),
//     exactly 64 MiB (1) or 64 MiB + 4 (2) into an empty record each time, released after, against the fetch
//     into one reused picture: counter "vs_reused". Goal: within 1.5 at 0 and 1 (the block is kept for the
//     next picture); 2 is beyond the bound and pays for fresh pages each time.
//   BM_CapiTiffFrame/<width>/<deflate>: the fetch of an 8-bit grey TIFF frame 4096 rows high in strips of
//     16 rows (widths 1023 and 2047 give padded rows) into one reused picture. Floors, into the same
//     picture: counter "vs_libtiff", libtiff decoding every strip on one thread (a handle of its own,
//     opened once); counter "vs_pread", pread of the strips' stored bytes as they lie in the file; counter
//     "vs_pread_coaligned", the same pread into a buffer of its own at the strips' offset within a page.
//   BM_CapiPrivateTiffFrame/<planes>/<frame>: the fetch of frame 500 or 999 of a private-tag TIFF of 1,000
//     frames of 128 x 128 8-bit grey, each of 1 or 3 directories (planes), taking turns with the fetch of
//     frame 0, so that neither is the frame after the one read before. Counter "vs_frame0": its time over
//     frame 0's. Goal: within 2 (the cost of a frame does not depend on where it stands).
// Linked to the shared libraries, as C clients are.

#include <support/NativeFiles.h>
#include <support/PreadFloor.h>
#include <support/TempDir.h>
#include <support/TiffFixtures.h>
#include <support/TiffPrivateTagFiles.h>

#include <capi/QpxReadSdk.h>
#include <io/IoDevice.h>
#include <io/IoImageDataDevice.h>
#include <qpx/QpxChunkedDevice.h>
#include <qpx/QpxFileDevice.h>
#include <qpx/QpxImageData.h>

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Zan::IoDevice;
using Zan::IoImageDataDevice;
using Zan::QpxFileDevice;

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct FrameFile {
    std::filesystem::path path;
    ZanTest::NativeGeometry geometry;
    long planeOffset = 0;

    explicit FrameFile(long side)
        : path(std::filesystem::temp_directory_path() /
               ("capi_bench_" + std::to_string(::getpid()) + "_" + std::to_string(side) + ".qpx")),
          geometry{"frame", side, side, 16, 16, 1} {
        {
            QpxFileDevice file(path.string());
            ZanTest::writeNativeFile(file, geometry, 1);
        }
        QpxFileDevice file(path.string());
        if (!file.open(IoDevice::Read, 3, nullptr))
            throw std::runtime_error("cannot open " + path.string());
        planeOffset =
            file.chunkedDevice().chunkDataOffset("ImageDataSeq|0!") + QpxFileDevice::ImageData::prefixBytes;
    }
    ~FrameFile() { std::filesystem::remove(path); }
    long lineBytes() const { return ZanTest::nativeLineBytes(geometry); }
    long planeBytes() const { return lineBytes() * geometry.height; }
};

double packedImageOnce(QpxFileDevice& file, char* buffer, long line) {
    const auto start = Clock::now();
    const auto frame = file.imageData(0);
    if (!frame->open(IoImageDataDevice::Read))
        throw std::runtime_error("no frame");
    frame->packedImage(buffer, line);
    frame->close();
    benchmark::DoNotOptimize(buffer);
    return seconds(start);
}

// A file opened through the C interface with its frame 0 fetched once into a picture, which every later
// fetch reuses.
struct OpenedFrame {
    Zan_FileHandle handle = nullptr;
    Zan_Picture picture{};

    OpenedFrame(const std::filesystem::path& path, long planeBytes) {
        handle = Zan_FileOpenForReadUtf8(path.c_str());
        if (!handle)
            throw std::runtime_error("cannot open " + path.string());
        if (Zan_FileGetImageData(handle, 0, &picture) != 0 ||
            picture.size != static_cast<std::size_t>(planeBytes))
            throw std::runtime_error("no picture");
    }
    ~OpenedFrame() {
        Zan_DestroyPicture(&picture);
        Zan_FileClose(handle);
    }
    char* pixels() const { return static_cast<char*>(picture.imageData); }
    double fetchSeconds() {
        const auto start = Clock::now();
        if (Zan_FileGetImageData(handle, 0, &picture) != 0)
            throw std::runtime_error("frame fetch failed");
        benchmark::DoNotOptimize(picture.imageData);
        return seconds(start);
    }
};

// Runs the fetch (ways[0]) and its floors in turns, each going first in its turn: each read is slowed or
// sped by the one before it (what it left in the caches), so a fixed order would favour one of them. The
// fetch's time is the iteration's; returns the summed times of each.
template <std::size_t N>
std::array<double, N> takeTurns(benchmark::State& state, const std::array<std::function<double()>, N>& ways) {
    std::array<double, N> total{};
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < N; ++k) {
            const std::size_t way = (turn + k) % N;
            const double t = ways[way]();
            total[way] += t;
            if (way == 0)
                state.SetIterationTime(t);
        }
        ++turn;
    }
    return total;
}

void BM_CapiFrame(benchmark::State& state) {
    const FrameFile f(state.range(0));
    OpenedFrame opened(f.path, f.planeBytes());
    char* const buffer = opened.pixels();
    const ZanTest::CoalignedBuffer coaligned(f.planeBytes(), f.planeOffset);
    QpxFileDevice file(f.path.string());
    if (!file.open(IoDevice::Read, 3, nullptr))
        throw std::runtime_error("cannot open " + f.path.string());
    const int fd = ::open(f.path.c_str(), O_RDONLY);
    const auto total = takeTurns<4>(
        state,
        {[&] { return opened.fetchSeconds(); }, [&] { return packedImageOnce(file, buffer, f.lineBytes()); },
         [&] { return ZanTest::preadSeconds(fd, coaligned.data(), f.planeBytes(), f.planeOffset); },
         [&] { return ZanTest::preadSeconds(fd, buffer, f.planeBytes(), f.planeOffset); }});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * f.planeBytes());
    state.counters["vs_packedImage"] = total[0] / total[1];
    state.counters["vs_pread_coaligned"] = total[0] / total[2];
    state.counters["vs_pread"] = total[0] / total[3];
    state.counters["buffer_page_offset"] =
        static_cast<double>(reinterpret_cast<std::uintptr_t>(buffer) % 4096);
    state.counters["file_page_offset"] = static_cast<double>(f.planeOffset % 4096);
    ::close(fd);
}
BENCHMARK(BM_CapiFrame)
    ->Arg(512)
    ->Arg(2048)
    ->Arg(4096)
    ->ArgName("side")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A file of one frame compressed at a zlib level; where its stream lies in the file.
struct CompressedFile {
    std::filesystem::path path;
    ZanTest::NativeGeometry geometry;
    long streamOffset = 0;
    long streamBytes = 0;

    CompressedFile(long side, int level)
        : path(std::filesystem::temp_directory_path() /
               ("capi_bench_z_" + std::to_string(::getpid()) + "_" + std::to_string(side) + "_" +
                std::to_string(level) + ".qpx")),
          geometry{"frame", side, side, 16, 16, 1, true} {
        using ImageData = QpxFileDevice::ImageData;
        const std::string name = "ImageDataSeq|0!";
        QpxFileDevice file(path.string());
        if (!file.open(IoDevice::Write | IoDevice::Update, 3, nullptr))
            throw std::runtime_error("cannot create " + path.string());
        file.setRawMetadata(ZanTest::nativeRaw(geometry, 1));
        {
            ImageData frame(file.chunkedDevice(), name, side, side, 16, 16, 1, IoImageDataDevice::Plain,
                            IoImageDataDevice::UnsignedInteger, ImageData::Lossless, level);
            frame.open(IoImageDataDevice::Write);
            ZanTest::writeNativeFrame(frame, geometry, 0);
            frame.close();
        }
        unsigned long dataBytes = 0;
        streamOffset = file.chunkedDevice().chunkDataOffset(name, &dataBytes) + ImageData::prefixBytes;
        streamBytes = static_cast<long>(dataBytes) - ImageData::prefixBytes;
        file.close();
    }
    ~CompressedFile() { std::filesystem::remove(path); }
    long planeBytes() const { return ZanTest::nativeLineBytes(geometry) * geometry.height; }
};

void BM_CapiCompressedFrame(benchmark::State& state) {
    const CompressedFile f(state.range(0), static_cast<int>(state.range(1)));
    OpenedFrame opened(f.path, f.planeBytes());
    char* const pixels = opened.pixels();
    const int fd = ::open(f.path.c_str(), O_RDONLY);
    // The floors read the stream into a buffer they keep, as a reader of frame after frame would.
    std::vector<char> stream(static_cast<std::size_t>(f.streamBytes));
    libdeflate_decompressor* const decompressor = libdeflate_alloc_decompressor();
    const auto bytes = static_cast<std::size_t>(f.planeBytes());
    const auto readStream = [&] { ZanTest::preadSeconds(fd, stream.data(), f.streamBytes, f.streamOffset); };
    const auto total =
        takeTurns<3>(state, {[&] { return opened.fetchSeconds(); },
                             [&] {
                                 const auto start = Clock::now();
                                 readStream();
                                 uLongf length = static_cast<uLongf>(bytes);
                                 if (uncompress(reinterpret_cast<Bytef*>(pixels), &length,
                                                reinterpret_cast<const Bytef*>(stream.data()),
                                                static_cast<uLong>(stream.size())) != Z_OK ||
                                     length != bytes)
                                     throw std::runtime_error("uncompress failed");
                                 benchmark::DoNotOptimize(pixels);
                                 return seconds(start);
                             },
                             [&] {
                                 const auto start = Clock::now();
                                 readStream();
                                 if (libdeflate_zlib_decompress(decompressor, stream.data(), stream.size(),
                                                                pixels, bytes, nullptr) != LIBDEFLATE_SUCCESS)
                                     throw std::runtime_error("libdeflate_zlib_decompress failed");
                                 benchmark::DoNotOptimize(pixels);
                                 return seconds(start);
                             }});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * f.planeBytes());
    state.counters["vs_uncompress"] = total[0] / total[1];
    state.counters["vs_libdeflate"] = total[0] / total[2];
    state.counters["stream_vs_plane"] = static_cast<double>(f.streamBytes) / static_cast<double>(bytes);
    libdeflate_free_decompressor(decompressor);
    ::close(fd);
}
BENCHMARK(BM_CapiCompressedFrame)
    ->ArgsProduct({{2048, 4096}, {0, 1, 6}})
    ->ArgNames({"side", "level"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A picture of its own for every fetch: an empty record handed to Zan_FileGetImageData, or one the client
// made with Zan_InitPicture, released with Zan_DestroyPicture after the read.
double newPictureSeconds(Zan_FileHandle handle, unsigned side, bool initialised) {
    const auto start = Clock::now();
    Zan_Picture picture{};
    if (initialised && Zan_InitPicture(&picture, side, side, 16, 1) == 0)
        throw std::runtime_error("no picture");
    if (Zan_FileGetImageData(handle, 0, &picture) != 0)
        throw std::runtime_error("frame fetch failed");
    benchmark::DoNotOptimize(picture.imageData);
    Zan_DestroyPicture(&picture);
    return seconds(start);
}

// A buffer of its own for every read, as a reader without this library allocates one.
struct MallocedFrame {
    char* bytes;
    explicit MallocedFrame(long size)
        : bytes(static_cast<char*>(std::malloc(static_cast<std::size_t>(size)))) {
        if (!bytes)
            throw std::bad_alloc();
    }
    MallocedFrame(const MallocedFrame&) = delete;
    MallocedFrame& operator=(const MallocedFrame&) = delete;
    ~MallocedFrame() { std::free(bytes); }
};

void BM_CapiNewPictureFrame(benchmark::State& state) {
    const long side = state.range(0);
    const bool deflate = state.range(1) != 0, initialised = state.range(2) != 0;
    const auto fetch = [&](Zan_FileHandle handle) {
        return [&, handle] { return newPictureSeconds(handle, side, initialised); };
    };
    if (!deflate) {
        const FrameFile f(side);
        const Zan_FileHandle handle = Zan_FileOpenForReadUtf8(f.path.c_str());
        const int fd = ::open(f.path.c_str(), O_RDONLY);
        if (!handle || fd < 0)
            throw std::runtime_error("cannot open " + f.path.string());
        const ZanTest::CoalignedBuffer coaligned(f.planeBytes(), f.planeOffset);
        std::uintptr_t mallocAt = 0;
        const auto total = takeTurns<3>(
            state,
            {fetch(handle),
             [&] {
                 const auto start = Clock::now();
                 const MallocedFrame frame(f.planeBytes());
                 mallocAt = reinterpret_cast<std::uintptr_t>(frame.bytes);
                 ZanTest::preadSeconds(fd, frame.bytes, f.planeBytes(), f.planeOffset);
                 return seconds(start);
             },
             [&] { return ZanTest::preadSeconds(fd, coaligned.data(), f.planeBytes(), f.planeOffset); }});
        state.counters["vs_malloc_pread"] = total[0] / total[1];
        state.counters["vs_pread_coaligned"] = total[0] / total[2];
        // Where malloc's buffer stands against the frame in the file: the system copies at full speed only
        // into a buffer at the frame's offset within a cache line.
        state.counters["malloc_vs_file_line_offset"] =
            static_cast<double>((mallocAt - static_cast<std::uintptr_t>(f.planeOffset)) % 64);
        ::close(fd);
        Zan_FileClose(handle);
    } else {
        // Level 6, zlib's own default.
        const CompressedFile f(side, 6);
        const Zan_FileHandle handle = Zan_FileOpenForReadUtf8(f.path.c_str());
        const int fd = ::open(f.path.c_str(), O_RDONLY);
        if (!handle || fd < 0)
            throw std::runtime_error("cannot open " + f.path.string());
        // The stream goes into a buffer the reader keeps, as this library keeps its own.
        std::vector<char> stream(static_cast<std::size_t>(f.streamBytes));
        libdeflate_decompressor* const decompressor = libdeflate_alloc_decompressor();
        const auto total = takeTurns<2>(
            state, {fetch(handle), [&] {
                        const auto start = Clock::now();
                        const MallocedFrame frame(f.planeBytes());
                        ZanTest::preadSeconds(fd, stream.data(), f.streamBytes, f.streamOffset);
                        if (libdeflate_zlib_decompress(decompressor, stream.data(), stream.size(),
                                                       frame.bytes, static_cast<std::size_t>(f.planeBytes()),
                                                       nullptr) != LIBDEFLATE_SUCCESS)
                            throw std::runtime_error("libdeflate failed");
                        benchmark::DoNotOptimize(frame.bytes);
                        return seconds(start);
                    }});
        state.counters["vs_malloc_pread_libdeflate"] = total[0] / total[1];
        libdeflate_free_decompressor(decompressor);
        ::close(fd);
        Zan_FileClose(handle);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * side * side * 2);
}
BENCHMARK(BM_CapiNewPictureFrame)
    ->ArgsProduct({{512, 2048, 4096}, {0, 1}, {0, 1}})
    ->ArgNames({"side", "deflate", "init"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Pictures at the bound of the block the interface keeps for the next picture (pictures of up to 64 MiB):
// an 8-bit grey raw frame of 16380 x 4097 (64 MiB - 4 bytes: picture sizes are multiples of 4, so this is
// the nearest smaller picture), 8192 x 8192 (exactly 64 MiB, as are 4096 x 4096 float and 8192 x 4096
// 16-bit frames) or 388 x 172,961 (64 MiB + 4), fetched into an empty record each time and destroyed
// after, taking turns with the fetch into one reused picture: counter "vs_reused".
void BM_CapiPictureAtBound(benchmark::State& state) {
    static constexpr struct { long width, height; } shapes[] = {{16380, 4097}, {8192, 8192}, {388, 172961}};
    const auto& shape = shapes[state.range(0)];
    const ZanTest::NativeGeometry geometry{"bound", shape.width, shape.height, 8, 8, 1};
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("capi_bench_bound_" + std::to_string(::getpid()) + "_" + std::to_string(state.range(0)) + ".qpx");
    {
        QpxFileDevice file(path.string());
        ZanTest::writeNativeFile(file, geometry, 1);
    }
    const long planeBytes = ZanTest::nativeLineBytes(geometry) * geometry.height;
    {
        OpenedFrame reused(path, planeBytes);
        const auto total = takeTurns<2>(state, {[&] {
                                                    const auto start = Clock::now();
                                                    Zan_Picture picture{};
                                                    if (Zan_FileGetImageData(reused.handle, 0, &picture) != 0)
                                                        throw std::runtime_error("frame fetch failed");
                                                    benchmark::DoNotOptimize(picture.imageData);
                                                    Zan_DestroyPicture(&picture);
                                                    return seconds(start);
                                                },
                                                [&] { return reused.fetchSeconds(); }});
        state.counters["vs_reused"] = total[0] / total[1];
        state.counters["picture_bytes"] = static_cast<double>(planeBytes);
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * planeBytes);
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_CapiPictureAtBound)
    ->DenseRange(0, 2)
    ->ArgName("bound_minus_plus")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A TIFF written once per process into the temporary directory, removed at exit.
struct TiffFile {
    std::filesystem::path path;
    explicit TiffFile(const std::string& name, const std::vector<char>& bytes)
        : path(std::filesystem::temp_directory_path() /
               ("capi_bench_" + std::to_string(::getpid()) + "_" + name + ".tif")) {
        ZanTest::writeBytes(path.string(), bytes);
    }
    ~TiffFile() { std::filesystem::remove(path); }
};

// Frame seq fetched into a picture the interface sized on the first fetch.
struct TiffFetch {
    Zan_FileHandle handle = nullptr;
    Zan_Picture picture{};
    explicit TiffFetch(const std::filesystem::path& path) : handle(Zan_FileOpenForReadUtf8(path.c_str())) {
        if (!handle)
            throw std::runtime_error("cannot open " + path.string());
    }
    ~TiffFetch() {
        Zan_DestroyPicture(&picture);
        Zan_FileClose(handle);
    }
    double seconds(unsigned seq) {
        const auto start = Clock::now();
        if (Zan_FileGetImageData(handle, seq, &picture) != 0)
            throw std::runtime_error("frame fetch failed");
        benchmark::DoNotOptimize(picture.imageData);
        return ::seconds(start);
    }
};

void BM_CapiTiffFrame(benchmark::State& state) {
    ZanTest::TiffSpec spec;
    spec.width = static_cast<std::uint32_t>(state.range(0));
    spec.height = 4096;
    spec.rowsPerStrip = 16;
    spec.compression = state.range(1) ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE;
    // Smooth content, so that Deflate has something to do but does not degenerate.
    spec.sample = [](unsigned, std::uint32_t x, std::uint32_t y) -> std::uint64_t {
        return (x / 3 + y / 5 + ((x * y) >> 9)) & 0xFF;
    };
    const std::string name = "grey" + std::to_string(spec.width) + (state.range(1) ? "z" : "");
    std::vector<char> bytes;
    {
        ZanTest::TempDir dir;
        ZanTest::writeTiff(dir.file("f.tif"), spec);
        bytes = ZanTest::readBytes(dir.file("f.tif"));
    }
    const TiffFile f(name, bytes);
    TiffFetch fetch(f.path);
    fetch.seconds(0);
    char* const pixels = static_cast<char*>(fetch.picture.imageData);
    TIFF* tif = ZanTest::openTiff(f.path.string(), "rm");
    if (!tif)
        throw std::runtime_error("libtiff cannot open " + f.path.string());
    if (spec.compression != COMPRESSION_NONE)
        TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_LIBDEFLATE);
    // libtiff writes the strips one after the other.
    const std::uint32_t strips = TIFFNumberOfStrips(tif);
    const auto first = static_cast<long>(TIFFGetStrileOffset(tif, 0));
    const auto stored =
        static_cast<long>(TIFFGetStrileOffset(tif, strips - 1) + TIFFGetStrileByteCount(tif, strips - 1)) -
        first;
    const tmsize_t stripBytes = TIFFStripSize(tif);
    const int fd = ::open(f.path.c_str(), O_RDONLY);
    const ZanTest::CoalignedBuffer coaligned(stored, first);
    const auto total =
        takeTurns<4>(state, {[&] { return fetch.seconds(0); },
                             [&] {
                                 const auto start = Clock::now();
                                 char* at = pixels;
                                 for (std::uint32_t s = 0; s < strips; ++s) {
                                     const tmsize_t n = TIFFReadEncodedStrip(tif, s, at, stripBytes);
                                     if (n <= 0)
                                         throw std::runtime_error("libtiff failed");
                                     at += n;
                                 }
                                 benchmark::DoNotOptimize(pixels);
                                 return seconds(start);
                             },
                             [&] {
                                 return ZanTest::preadSeconds(
                                     fd, pixels, std::min<long>(stored, long(fetch.picture.size)), first);
                             },
                             [&] { return ZanTest::preadSeconds(fd, coaligned.data(), stored, first); }});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * spec.width * spec.height);
    state.counters["vs_libtiff"] = total[0] / total[1];
    state.counters["vs_pread"] = total[0] / total[2];
    state.counters["vs_pread_coaligned"] = total[0] / total[3];
    ::close(fd);
    TIFFClose(tif);
}
BENCHMARK(BM_CapiTiffFrame)
    ->ArgsProduct({{1023, 1024, 2047, 2048}, {0, 1}})
    ->ArgNames({"width", "deflate"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_CapiPrivateTiffFrame(benchmark::State& state) {
    const auto planes = static_cast<unsigned>(state.range(0));
    const auto seq = static_cast<unsigned>(state.range(1));
    ZanTest::PrivateTiff file;
    file.page.width = file.page.height = 128;
    file.page.rowsPerStrip = 16;
    file.directories = 1000 * planes;
    file.compPlanes = planes;
    file.data = ZanTest::namedBlob({{u"Custom", ZanTest::textBytes("bench")}});
    const TiffFile f("private" + std::to_string(planes), ZanTest::writePrivateTiff(file));
    TiffFetch fetch(f.path);
    fetch.seconds(0);
    const auto total =
        takeTurns<2>(state, {[&] { return fetch.seconds(seq); }, [&] { return fetch.seconds(0); }});
    state.counters["vs_frame0"] = total[0] / total[1];
}
BENCHMARK(BM_CapiPrivateTiffFrame)
    ->ArgsProduct({{1, 3}, {500, 999}})
    ->ArgNames({"planes", "frame"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Small frames: a native file of 64 frames of 64 x 64 grey of 8 bits, raw or compressed at zlib level 6;
// where each frame's bytes (its plane, or its stream) lie in the file.
struct SmallFramesFile {
    static constexpr long side = 64, frames = 64;
    std::filesystem::path path;
    std::vector<long> offsets, counts;

    explicit SmallFramesFile(bool deflate)
        : path(std::filesystem::temp_directory_path() /
               ("capi_bench_small_" + std::to_string(::getpid()) + (deflate ? "_z" : "") + ".qpx")) {
        using ImageData = QpxFileDevice::ImageData;
        const ZanTest::NativeGeometry geometry{"small", side, side, 8, 8, 1, deflate};
        QpxFileDevice file(path.string());
        if (!file.open(IoDevice::Write | IoDevice::Update, 3, nullptr))
            throw std::runtime_error("cannot create " + path.string());
        file.setRawMetadata(ZanTest::nativeRaw(geometry, frames));
        for (long f = 0; f < frames; ++f) {
            const std::string name = "ImageDataSeq|" + std::to_string(f) + "!";
            ImageData frame(file.chunkedDevice(), name, side, side, 8, 8, 1, IoImageDataDevice::Plain,
                            IoImageDataDevice::UnsignedInteger,
                            deflate ? ImageData::Lossless : ImageData::None, 6);
            frame.open(IoImageDataDevice::Write);
            ZanTest::writeNativeFrame(frame, geometry, f);
            frame.close();
            unsigned long dataBytes = 0;
            offsets.push_back(file.chunkedDevice().chunkDataOffset(name, &dataBytes) +
                              ImageData::prefixBytes);
            counts.push_back(deflate ? static_cast<long>(dataBytes) - ImageData::prefixBytes : side * side);
        }
        file.close();
    }
    ~SmallFramesFile() { std::filesystem::remove(path); }
};

// Every frame of the file fetched through the C interface into one reused picture, against the same
// frames' bytes read with pread into it (raw), or their streams read with pread into a buffer kept and
// decoded by libdeflate into it (compressed), in turns. Counters "vs_pread" and "vs_pread_libdeflate":
// goals within 2 and within 1.3.
void BM_CapiSmallFrames(benchmark::State& state) {
    const bool deflate = state.range(0) != 0;
    const SmallFramesFile f(deflate);
    TiffFetch fetch(f.path);
    fetch.seconds(0);
    char* const pixels = static_cast<char*>(fetch.picture.imageData);
    if (fetch.picture.size != static_cast<std::size_t>(SmallFramesFile::side * SmallFramesFile::side))
        throw std::runtime_error("the picture is not the frame");
    const int fd = ::open(f.path.c_str(), O_RDONLY);
    std::vector<char> stream(4 * SmallFramesFile::side * SmallFramesFile::side);
    libdeflate_decompressor* const decompressor = libdeflate_alloc_decompressor();
    const auto floor = [&] {
        const auto start = Clock::now();
        for (long k = 0; k < SmallFramesFile::frames; ++k) {
            const auto count = static_cast<std::size_t>(f.counts[static_cast<std::size_t>(k)]);
            char* into = deflate ? stream.data() : pixels;
            if (::pread(fd, into, count, f.offsets[static_cast<std::size_t>(k)]) !=
                static_cast<ssize_t>(count))
                throw std::runtime_error("pread failed");
            if (deflate && libdeflate_zlib_decompress(decompressor, into, count, pixels, fetch.picture.size,
                                                      nullptr) != LIBDEFLATE_SUCCESS)
                throw std::runtime_error("libdeflate_zlib_decompress failed");
            benchmark::DoNotOptimize(pixels);
        }
        return seconds(start);
    };
    const auto fetchAll = [&] {
        const auto start = Clock::now();
        for (unsigned k = 0; k < SmallFramesFile::frames; ++k)
            if (Zan_FileGetImageData(fetch.handle, k, &fetch.picture) != 0)
                throw std::runtime_error("frame fetch failed");
        benchmark::DoNotOptimize(fetch.picture.imageData);
        return seconds(start);
    };
    const auto total = takeTurns<2>(state, {fetchAll, floor});
    state.counters[deflate ? "vs_pread_libdeflate" : "vs_pread"] = total[0] / total[1];
    state.counters["us_per_frame"] =
        total[0] / static_cast<double>(state.iterations() * SmallFramesFile::frames) * 1e6;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * SmallFramesFile::frames);
    libdeflate_free_decompressor(decompressor);
    ::close(fd);
}
BENCHMARK(BM_CapiSmallFrames)
    ->ArgName("deflate")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
