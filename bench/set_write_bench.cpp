// Frames written per second into a JSON image set of 1,000 frames of 512 x 512 16-bit samples (one
// uncompressed TIFF per frame, 512 KiB of pixels each), beside the floor of the same run.
//   Floor (timed in every iteration first): the same frames written straight into 1,000 TIFF files through
//   the TIFF device, with nothing staged, renamed or flushed.
//   WriteNewSet: a new set opened Write over the set of the iteration before (frames and description
//   replaced together at close).
//   RewriteFrames: every frame of an existing set rewritten through the set opened Read | Update (each frame
//   replaced on its own when its device closes).
// "frames_per_s" is the set's rate, "ratio" the sum of set times over the sum of floor times. The files live
// in a temporary directory on the disk that holds it (about 1 GiB): check that it is not memory.

#include <jsonset/JsonFileDevice.h>
#include <tiff/TifFileDevice.h>

#include <support/JsonSets.h>
#include <support/TempDir.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const ZanTest::SetGeometry kGeometry{512, 512, 16, 1, 1000};

struct Files {
    ZanTest::TempDir dir;
    std::string description = dir.file("set/set.json");
    std::filesystem::path floor = dir.path() / "floor";
    std::vector<char> pixels = ZanTest::setFrame(kGeometry, 0);

    Files() {
        std::filesystem::create_directory(dir.path() / "set");
        std::filesystem::create_directory(floor);
    }
};

Files& files() {
    static Files f;
    return f;
}

void writeFrame(Zan::IoImageFileDevice& file, unsigned f, const std::vector<char>& pixels) {
    const auto frame = file.imageData(f);
    if (!frame->open(Zan::IoImageDataDevice::Write))
        throw std::runtime_error("cannot open frame " + std::to_string(f));
    frame->setPackedImage(pixels.data(), ZanTest::setLineBytes(kGeometry));
    frame->close();
}

double floorSeconds(Files& f) {
    const auto start = Clock::now();
    for (long i = 0; i < kGeometry.frames; ++i) {
        Zan::TifFileDevice tiff((f.floor / ("frame" + std::to_string(i) + ".tif")).string());
        if (!tiff.open(Zan::IoDevice::Write, 3, nullptr))
            throw std::runtime_error("cannot create a floor file");
        nlohmann::json attributes = ZanTest::setAttributes(kGeometry);
        attributes["sequenceCount"] = 1;
        tiff.setAttributes(attributes);
        writeFrame(tiff, 0, f.pixels);
        tiff.close();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void writeSet(Files& f) {
    Zan::JsonFileDevice set(f.description);
    if (!set.open(Zan::IoDevice::Write, 3, nullptr))
        throw std::runtime_error("cannot create the set");
    set.setAttributes(ZanTest::setAttributes(kGeometry));
    for (long i = 0; i < kGeometry.frames; ++i)
        writeFrame(set, static_cast<unsigned>(i), f.pixels);
    set.close();
}

void rewriteFrames(Files& f) {
    Zan::JsonFileDevice set(f.description);
    if (!set.open(Zan::IoDevice::Read | Zan::IoDevice::Update, 3, nullptr))
        throw std::runtime_error("cannot open the set");
    for (long i = 0; i < kGeometry.frames; ++i)
        writeFrame(set, static_cast<unsigned>(i), f.pixels);
    set.close();
}

template <typename Op>
void againstFloor(benchmark::State& state, Op op) {
    Files& f = files();
    double seconds = 0, floorTotal = 0;
    for (auto _ : state) {
        floorTotal += floorSeconds(f);
        const auto start = Clock::now();
        op(f);
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        seconds += s;
        state.SetIterationTime(s);
    }
    const double frames = static_cast<double>(state.iterations() * kGeometry.frames);
    state.counters["frames_per_s"] = frames / seconds;
    state.counters["floor_frames_per_s"] = frames / floorTotal;
    state.counters["ratio"] = seconds / floorTotal;
    state.SetItemsProcessed(state.iterations() * kGeometry.frames);
}

void WriteNewSet(benchmark::State& state) {
    againstFloor(state, writeSet);
}

void RewriteFrames(benchmark::State& state) {
    writeSet(files());
    againstFloor(state, rewriteFrames);
}

// A new set of many frames of 8 x 8 samples, each written and closed in turn: the staging's own work per
// frame stays the same however many frames the set holds ("us_per_frame" alike for 2,000 and 32,000; the
// file system's work per new file in one folder grows a little), where looking through every file staged
// before made 48,000 frames take nearly twice as long as their count suggests.
void ManySmallFrames(benchmark::State& state) {
    const ZanTest::SetGeometry geometry{8, 8, 8, 1, static_cast<long>(state.range(0))};
    const std::vector<char> pixels = ZanTest::setFrame(geometry, 0);
    double seconds = 0;
    for (auto _ : state) {
        ZanTest::TempDir dir;
        std::filesystem::create_directory(dir.path() / "set");
        const auto start = Clock::now();
        Zan::JsonFileDevice set(dir.file("set/set.json"));
        if (!set.open(Zan::IoDevice::Write, 3, nullptr))
            throw std::runtime_error("cannot create the set");
        set.setAttributes(ZanTest::setAttributes(geometry));
        for (long i = 0; i < geometry.frames; ++i) {
            const auto frame = set.imageData(static_cast<unsigned>(i));
            if (!frame->open(Zan::IoImageDataDevice::Write))
                throw std::runtime_error("cannot open frame " + std::to_string(i));
            frame->setPackedImage(pixels.data(), ZanTest::setLineBytes(geometry));
            frame->close();
        }
        set.close();
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        seconds += s;
        state.SetIterationTime(s);
    }
    state.counters["us_per_frame"] =
        seconds / static_cast<double>(state.iterations() * geometry.frames) * 1e6;
}

} // namespace

BENCHMARK(WriteNewSet)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RewriteFrames)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ManySmallFrames)
    ->Arg(2000)
    ->Arg(32000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
