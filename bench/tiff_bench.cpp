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
//   Padded: grey of 8 or 16 bits 1023, 1024, 2047 or 2048 pixels wide and 4096 high in strips of 16 rows,
//   read with the C interface's rows (a multiple of 4 bytes: the odd widths are padded); uncompressed or
//   Deflate.
//   Goal: a padded width within 1.15 of the unpadded one beside it per pixel (compare the ratios).
//   Rgb: 2048 x 2048 RGB of 16 bits in strips of 16 rows, stored one plane per component or contiguous
//   (the same pixels), uncompressed or Deflate. Goal: planar within 1.2 of contiguous (compare the times).
// Files are written once per process into the temporary directory.

#include <support/AgainstMemcpy.h>
#include <support/TiffFixtures.h>

#include <tiff/TifFileDevice.h>

#include <benchmark/benchmark.h>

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

void PaddedFrame(benchmark::State& state) {
    TiffSpec spec = specOf(static_cast<std::uint16_t>(state.range(1)), false,
                           state.range(2) ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE, false);
    spec.width = static_cast<std::uint32_t>(state.range(0));
    Frame(state, spec, static_cast<int>(state.range(3)), 4);
}

void RgbFrame(benchmark::State& state) {
    TiffSpec spec = specOf(16, false, state.range(1) ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE, true);
    spec.width = spec.height = 2048;
    if (!state.range(0))
        spec.planar = PLANARCONFIG_CONTIG;
    Frame(state, spec, static_cast<int>(state.range(2)));
}

} // namespace

BENCHMARK(GreyFrame)
    ->ArgNames({"bits", "tiles", "deflate", "threads"})
    ->ArgsProduct({{8, 16}, {0, 1}, {0, 1}, {1, -1}})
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
    ->ArgsProduct({{1023, 1024, 2047, 2048}, {8, 16}, {0, 1}, {1, -1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RgbFrame)
    ->ArgNames({"planar", "deflate", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, -1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
