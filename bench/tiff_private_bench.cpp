// Every frame of a private-tag TIFF read in order through the TIFF device, against libtiff reading the same
// directories one after the other in the same run. Each iteration times libtiff stepping from directory 0
// through the last and decoding each one's strips into a frame buffer (a handle of its own, opened once),
// then the device handing out every frame and reading it with packedImage; "libtiff_ratio" is the sum of
// device times over the sum of libtiff times; items are frames.
//   File: 1000 or 4000 directories of 64 x 64 grey of 8 bits, one directory per frame, the blobs in the
//   last. Goal: the ratio stays flat as the count grows (frames are found by reading on from the directory
//   loaded before, not by walking the chain from the first), within 2.
// PackedAgainstPlanar/<frame>: frame 0 or 999 of a file of 1,000 frames of 3 directories (planes) of
// 128 x 128 grey of 8 bits, read by a new frame device each time through packedImage, against the same
// through planarImage in the same run ("vs_planarImage"). Goal: within 1.2.
// CapiThreeDirectories/<side>/<rows per strip>: a 4096 x 4096 frame of 16-bit grey in 3 directories (planes,
// 96 MB), or one of 2048 x 2048 (24 MB), fetched through the C interface into one reused picture, against
// the same samples stored as one directory of 3 separate planes fetched the same way in the same run
// ("vs_one_directory"); strips of 1 or 16 rows, uncompressed (and 2048 x 2048 in strips of 16 rows Deflate
// too). Goal for 4096 x 4096 in strips of 1 row and of 16 rows: within 1.3, on all cores and on one (the
// planes of a chunk of rows are read directory after directory, then interleaved once; a frame of 96 MB
// turns to each directory a few times).
// OpenFile/<directories>/<private>: a file opened and closed through the TIFF device, against libtiff opening
// the same file and reading every directory in the same run ("libtiff_ratio"): 1,000 or 4,000 directories of
// 64 x 64 grey in strips of 16 rows with the blobs in the last (the device reads each to count its frames and
// the bytes their strips take), or one directory of 2048 x 2048 grey in 2,048 strips of one row, plain or
// with the blobs. Goal for the files of many directories: within 1.6 (the device adds what it keeps of each
// directory to libtiff's walk). The rows of one directory show the fixed cost of an open beside libtiff's
// (it reads the directory's tags again and sums the bytes of its 2,048 strips); no goal.
// Files are written once per process into the temporary directory. Linked to the shared libraries, as C
// clients are.

#include <support/AgainstMemcpy.h>
#include <support/TiffPrivateTagFiles.h>

#include <capi/QpxReadSdk.h>
#include <tiff/TifFileDevice.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kSize = 64;

const std::string& fixture(unsigned directories, std::uint32_t side = kSize, unsigned planes = 1) {
    static std::map<std::string, std::string> files;
    const std::string name =
        std::to_string(directories) + "-" + std::to_string(side) + "-" + std::to_string(planes);
    auto& path = files[name];
    if (path.empty()) {
        ZanTest::PrivateTiff file;
        file.page.width = file.page.height = side;
        file.page.rowsPerStrip = 16;
        file.directories = directories;
        if (planes > 1)
            file.compPlanes = planes;
        file.data = ZanTest::namedBlob({{u"Custom", ZanTest::textBytes("bench")}});
        path = (std::filesystem::temp_directory_path() / ("zanfile-bench-private-" + name + ".tif")).string();
        ZanTest::writeBytes(path, ZanTest::writePrivateTiff(file));
    }
    return path;
}

void readDirectoryWithLibtiff(TIFF* tif, std::vector<char>& out) {
    const tmsize_t size = TIFFStripSize(tif);
    std::size_t at = 0;
    for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        const tmsize_t n = TIFFReadEncodedStrip(tif, s, out.data() + at, size);
        if (n > 0)
            at += static_cast<std::size_t>(n);
    }
}

void SequentialFrames(benchmark::State& state) {
    const auto directories = static_cast<unsigned>(state.range(0));
    const std::string& path = fixture(directories);
    TIFF* tif = ZanTest::openTiff(path, "rm");
    Zan::TifFileDevice device(path);
    if (!tif || !device.open(Zan::IoDevice::Read, 0, nullptr)) {
        state.SkipWithError("cannot open the fixture");
        return;
    }
    std::vector<char> reference(kSize * kSize), dst(kSize * kSize);
    ZanTest::againstReference(
        state, "libtiff_ratio",
        [&] {
            TIFFSetDirectory(tif, 0);
            do
                readDirectoryWithLibtiff(tif, reference);
            while (TIFFReadDirectory(tif) == 1);
        },
        [&] {
            for (unsigned f = 0; f < directories; ++f) {
                auto frame = device.imageData(f);
                frame->open(Zan::IoImageDataDevice::Read);
                frame->packedImage(dst.data(), kSize);
            }
        });
    state.SetItemsProcessed(state.iterations() * directories);
    device.close();
    TIFFClose(tif);
}

void PackedAgainstPlanar(benchmark::State& state) {
    constexpr std::uint32_t side = 128;
    constexpr unsigned planes = 3;
    const auto seq = static_cast<unsigned>(state.range(0));
    Zan::TifFileDevice device(fixture(1000 * planes, side, planes));
    if (!device.open(Zan::IoDevice::Read, 0, nullptr)) {
        state.SkipWithError("cannot open the fixture");
        return;
    }
    std::vector<char> dst(side * side * planes);
    const auto read = [&](bool packed) {
        auto frame = device.imageData(seq);
        frame->open(Zan::IoImageDataDevice::Read);
        if (packed)
            frame->packedImage(dst.data(), side * planes);
        else
            frame->planarImage(dst.data(), side);
    };
    ZanTest::againstReference(
        state, "vs_planarImage", [&] { read(false); }, [&] { read(true); });
    device.close();
}

void OpenFile(benchmark::State& state) {
    const auto directories = static_cast<unsigned>(state.range(0));
    const bool blobs = state.range(1) != 0;
    std::string path;
    if (directories > 1) {
        path = fixture(directories);
    } else {
        static std::map<bool, std::string> files;
        path = files[blobs];
        if (path.empty()) {
            ZanTest::PrivateTiff file;
            file.page.width = file.page.height = 2048;
            file.page.rowsPerStrip = 1;
            if (blobs)
                file.data = ZanTest::namedBlob({{u"Custom", ZanTest::textBytes("bench")}});
            path = (std::filesystem::temp_directory_path() /
                    (std::string("zanfile-bench-open-") + (blobs ? "private" : "plain") + ".tif"))
                       .string();
            ZanTest::writeBytes(path, ZanTest::writePrivateTiff(file));
            files[blobs] = path;
        }
    }
    ZanTest::againstReference(
        state, "libtiff_ratio",
        [&] {
            TIFF* tif = ZanTest::openTiff(path, "rm");
            while (tif && TIFFReadDirectory(tif) == 1) {
            }
            if (tif)
                TIFFClose(tif);
        },
        [&] {
            Zan::TifFileDevice device(path);
            if (device.open(Zan::IoDevice::Read, 0, nullptr))
                device.close();
            else
                state.SkipWithError("cannot open the fixture");
        });
}

// Frame seq fetched into a picture the interface sized on the first fetch.
struct CapiFetch {
    Zan_FileHandle handle = nullptr;
    Zan_Picture picture{};
    explicit CapiFetch(const std::string& path) : handle(Zan_FileOpenForReadUtf8(path.c_str())) {}
    ~CapiFetch() {
        Zan_DestroyPicture(&picture);
        Zan_FileClose(handle);
    }
    bool fetch() { return handle && Zan_FileGetImageData(handle, 0, &picture) == 0; }
};

void CapiThreeDirectories(benchmark::State& state) {
    const auto side = static_cast<std::uint32_t>(state.range(0));
    const auto rowsPerStrip = static_cast<std::uint32_t>(state.range(1));
    const bool deflate = state.range(2) != 0;
    const std::string name =
        std::to_string(side) + "-" + std::to_string(rowsPerStrip) + (deflate ? "-deflate" : "");
    const std::string base =
        (std::filesystem::temp_directory_path() / ("zanfile-bench-planes-" + name)).string();
    static std::map<std::string, bool> written;
    ZanTest::PrivateTiff file;
    file.page.width = file.page.height = side;
    file.page.bits = 16;
    file.page.rowsPerStrip = rowsPerStrip;
    if (deflate)
        file.page.compression = COMPRESSION_ADOBE_DEFLATE;
    file.directories = 3;
    file.compPlanes = 3;
    file.data = ZanTest::namedBlob({{u"Custom", ZanTest::textBytes("bench")}});
    if (!written[name]) {
        ZanTest::writeBytes(base + "-private.tif", ZanTest::writePrivateTiff(file));
        // Plane s holds what directory s of the private-tag file holds.
        ZanTest::TiffSpec planar = file.page;
        planar.samples = 3;
        planar.planar = PLANARCONFIG_SEPARATE;
        planar.sample = [&file](unsigned s, std::uint32_t x, std::uint32_t y) {
            return ZanTest::pageOf(file, s).sample(0, x, y);
        };
        ZanTest::writeTiff(base + "-planar.tif", planar);
        written[name] = true;
    }
    CapiFetch threeDirectories(base + "-private.tif"), oneDirectory(base + "-planar.tif");
    if (!threeDirectories.fetch() || !oneDirectory.fetch() ||
        threeDirectories.picture.size != oneDirectory.picture.size ||
        std::memcmp(threeDirectories.picture.imageData, oneDirectory.picture.imageData,
                    threeDirectories.picture.size) != 0) {
        state.SkipWithError("the two files do not read as the same frame");
        return;
    }
    ZanTest::againstReference(
        state, "vs_one_directory", [&] { oneDirectory.fetch(); }, [&] { threeDirectories.fetch(); });
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(threeDirectories.picture.size));
}

} // namespace

BENCHMARK(CapiThreeDirectories)
    ->ArgNames({"side", "rows_per_strip", "deflate"})
    ->ArgsProduct({{4096, 2048}, {1, 16}, {0}})
    ->Args({2048, 16, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OpenFile)
    ->ArgNames({"directories", "private"})
    ->Args({1000, 1})
    ->Args({4000, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SequentialFrames)
    ->ArgName("directories")
    ->Arg(1000)
    ->Arg(4000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PackedAgainstPlanar)
    ->ArgName("frame")
    ->Arg(0)
    ->Arg(999)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
