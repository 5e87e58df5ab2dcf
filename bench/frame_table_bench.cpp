// Two costs of declared frame counts.
//
// BM_OpenCountAndLastFrame: a native file of a few kilobytes and a JSON-set description whose loops
// declare 10^3 to 10^8 frames (one frame stored), opened, asked for the sequence count and for the
// coordinates of the last frame and back. Coordinates follow from the loop counts, so the time must not
// grow with the count; "peak_rss_growth_MiB" is how far the process's peak resident memory rose during the
// benchmark (run the 10^8 case alone, --benchmark_filter=.../100000000, to read it against a fresh
// baseline).
//
// BM_LargeDescription: a JSON-set description of N entries "{}" (three bytes each) under the given loops,
// opened and asked for its experiment and its whole table (allLoopIndexes), as a reader that lists a set
// does: 65,536 entries of 16 loops of 2 and 5,000 of 1 (1.3 GB of table), 10^6 entries of 400 loops (1.6
// GB), 10^6 entries of one loop (56 MB, within 20 bytes a stored byte), and 2 x 10^6 entries under one XY
// loop without points (whose default points cost gigabytes). "table_given" is 1 when the table was built,
// 0 when it was refused; run each row alone to read "peak_rss_growth_MiB".
//
// BM_ExperimentAndFrameTable: the whole table, as the experiment document's table argument and
// allLoopIndexes build it, of 1,000, 10,000 and 100,000 frames (time, XY and Z loops), beside the floor of
// the same run: filling a reserved table with copies of one coordinate vector. "per_frame" is the time per
// frame; "vs_floor" is experiment's time over the floor's, which must stay flat as the frame count grows.
//
// BM_LooplessWriteCounted: a native file without loops written frame by frame (4 x 4 pixels), its sequence
// count asked after each frame, as a writer that reports progress does; "per_frame" must stay flat from
// 2,000 to 20,000 frames (a count that read every frame name again would grow with the frames written).
//
// BM_SetWriterPerFrame: a new JSON set without loops described frame by frame, as a writer does that names
// its files itself: setFrameRef and setFrameMetadata (a time and a position) for each frame, and the
// sequence count asked after each; "per_frame" must stay flat from 1,000 to 100,000 frames. Writing the
// description back is not timed.
//
// BM_WritersOwnTable: a new JSON set whose writer declares a time loop of 1,000 and a Z stack of 100, asked
// for its whole table (100,000 frames, 5.6 MB); "table_given" is 1 when the table was built.
//
// BM_DeepNesting: a description of 60 MB of "[" under "rawMetadata", opened and asked for its raw metadata,
// which is refused; "peak_rss_growth_MiB" is how far the peak rose (run the row alone to read it).

#include <jsonset/JsonFileDevice.h>
#include <metadata/JsonBridge.h>
#include <qpx/QpxFileDevice.h>

#include <support/ExperimentDocs.h>
#include <support/FileText.h>
#include <support/JsonSets.h>
#include <support/NativeFiles.h>
#include <support/PeakMemory.h>
#include <support/TempDir.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Zan::JsonMetadata::FrameTable;
using Zan::JsonMetadata::json;
using Clock = std::chrono::steady_clock;

// Loop counts (time, points, planes) for each frame count.
struct Shape {
    std::uint64_t time, points, planes;
};
Shape shapeOf(std::int64_t frames) {
    switch (frames) {
    case 1000:
        return {10, 10, 10};
    case 10000:
        return {10, 10, 100};
    default:
        return {100, 10, 100};
    }
}

json rawOf(const Shape& s) {
    using namespace ZanTest;
    std::vector<std::pair<double, double>> points;
    for (std::uint64_t i = 0; i < s.points; ++i)
        points.emplace_back(100.0 * static_cast<double>(i), 50.0);
    return rawWith(
        level(TimeLevel, timePars(s.time),
              {level(XYPosLevel, xyPars(points), {level(ZStackLevel, zPars(s.planes, 0, 10, 0.1, 5, 2))})}),
        s.time * s.points * s.planes);
}

double floorSeconds(std::size_t frames) {
    const auto start = Clock::now();
    FrameTable table;
    table.reserve(frames);
    const std::vector<std::uint32_t> coordinates = {1, 2, 3};
    for (std::size_t i = 0; i < frames; ++i)
        table.push_back(coordinates);
    benchmark::DoNotOptimize(table.data());
    table = FrameTable();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Time (outer) by Z (inner) counts of a declared frame count.
std::pair<std::uint32_t, std::uint32_t> timeByZ(std::int64_t frames) {
    const std::uint32_t z = frames >= 1000 ? 1000 : 1;
    return {static_cast<std::uint32_t>(frames / z), z};
}

// A native file whose loops declare the frames, storing frame 0 only.
const Zan::ByteVector& nativeFile(std::int64_t frames) {
    static std::map<std::int64_t, Zan::ByteVector> files;
    Zan::ByteVector& bytes = files[frames];
    if (!bytes.empty())
        return bytes;
    using namespace ZanTest;
    const NativeGeometry g{"gray8", 8, 4, 8, 8, 1};
    const auto [t, z] = timeByZ(frames);
    json raw = nativeRaw(g, 1);
    raw["Experiment_dic"] = level(TimeLevel, timePars(t), {level(ZStackLevel, zPars(z, 0, 10, 0, 5, 2))});
    const TempDir dir;
    const std::string path = dir.file("declared.qpx");
    {
        Zan::QpxFileDevice file(path);
        file.open(Zan::IoDevice::Write | Zan::IoDevice::Update, 3, nullptr);
        file.setRawMetadata(raw);
        const auto frame = file.imageData(0);
        frame->open(Zan::IoImageDataDevice::Write);
        writeNativeFrame(*frame, g, 0);
        frame->close();
        file.close();
    }
    const std::string text = readFileText(path);
    bytes.assign(text.begin(), text.end());
    return bytes;
}

// Open, sequence count, the last frame's coordinates and the frame they name.
void countAndLastFrame(Zan::IoImageFileDevice& file, benchmark::State& state) {
    const unsigned frames = file.sequenceCount();
    if (frames != static_cast<unsigned>(state.range(0)))
        state.SkipWithError("wrong frame count");
    const std::vector<unsigned> last = file.loopIndexes(frames - 1);
    unsigned seq = 0;
    if (!file.sequenceIndex(last, &seq) || seq != frames - 1)
        state.SkipWithError("the last frame's coordinates lead elsewhere");
}

void BM_OpenCountAndLastFrame_Native(benchmark::State& state) {
    const Zan::ByteVector& bytes = nativeFile(state.range(0));
    const long baseline = ZanTest::peakRssKiB();
    for (auto _ : state) {
        Zan::QpxFileDevice file(bytes.size(), bytes.data());
        if (!file.open(Zan::IoDevice::Read, 3, nullptr))
            state.SkipWithError("no open");
        countAndLastFrame(file, state);
    }
    state.counters["file_KiB"] = static_cast<double>(bytes.size()) / 1024.0;
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(ZanTest::peakRssKiB() - baseline) / 1024.0;
}

void BM_OpenCountAndLastFrame_JsonSet(benchmark::State& state) {
    const ZanTest::TempDir dir;
    const std::string path = dir.file("set.json");
    const auto [t, z] = timeByZ(state.range(0));
    const json doc = {
        {"attributes",
         {{"widthPx", 8},
          {"heightPx", 4},
          {"componentCount", 1},
          {"bitsPerComponentInMemory", 8},
          {"bitsPerComponentSignificant", 8},
          {"sequenceCount", state.range(0)}}},
        {"experiment", {{{"type", "XYPosLoop"}, {"count", t}}, {{"type", "ZStackLoop"}, {"count", z}}}}};
    ZanTest::writeFileText(path, doc.dump());
    const long baseline = ZanTest::peakRssKiB();
    for (auto _ : state) {
        Zan::JsonFileDevice set(path);
        if (!set.open(Zan::IoDevice::Read, 3, nullptr))
            state.SkipWithError("no open");
        countAndLastFrame(set, state);
    }
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(ZanTest::peakRssKiB() - baseline) / 1024.0;
}

BENCHMARK(BM_OpenCountAndLastFrame_Native)
    ->RangeMultiplier(10)
    ->Range(1000, 100000000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCountAndLastFrame_JsonSet)
    ->RangeMultiplier(10)
    ->Range(1000, 100000000)
    ->Unit(benchmark::kMicrosecond);

struct LargeShape {
    std::uint64_t entries;
    std::vector<std::uint32_t> counts;
    const char* type;
};

LargeShape largeShape(std::int64_t row) {
    switch (row) {
    case 0: {
        std::vector<std::uint32_t> counts(16, 2);
        counts.resize(5016, 1);
        return {65536, counts, "TimeLoop"};
    }
    case 1: {
        std::vector<std::uint32_t> counts = {1000, 1000};
        counts.resize(400, 1);
        return {1000000, counts, "TimeLoop"};
    }
    case 2:
        return {1000000, {1000000}, "TimeLoop"};
    default:
        return {2000000, {2000000}, "XYPosLoop"};
    }
}

void BM_LargeDescription(benchmark::State& state) {
    const LargeShape shape = largeShape(state.range(0));
    const ZanTest::TempDir dir;
    const std::string path = dir.file("set.json");
    const std::string text = ZanTest::largeSetDescription(shape.entries, shape.counts, shape.type);
    ZanTest::writeFileText(path, text);
    const long baseline = ZanTest::peakRssKiB();
    bool given = false;
    for (auto _ : state) {
        Zan::JsonFileDevice set(path);
        if (!set.open(Zan::IoDevice::Read, 3, nullptr))
            state.SkipWithError("no open");
        benchmark::DoNotOptimize(set.experiment());
        try {
            const auto table = set.allLoopIndexes();
            given = table.size() == set.sequenceCount();
        } catch (const std::runtime_error&) {
            given = false;
        }
    }
    state.counters["description_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["table_given"] = given ? 1 : 0;
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(ZanTest::peakRssKiB() - baseline) / 1024.0;
}
BENCHMARK(BM_LargeDescription)->DenseRange(0, 3)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_ExperimentAndFrameTable(benchmark::State& state) {
    const Shape shape = shapeOf(state.range(0));
    const json raw = rawOf(shape);
    const json attributes = {{"sequenceCount", state.range(0)}};
    double experimentTime = 0.0, floorTime = 0.0;
    for (auto _ : state) {
        // Both timings include freeing the table, so neither runs on memory the other still holds.
        const auto start = Clock::now();
        {
            FrameTable table;
            json doc = Zan::JsonMetadata::experiment(raw, attributes, table);
            benchmark::DoNotOptimize(doc);
            benchmark::DoNotOptimize(table.data());
            if (table.size() != static_cast<std::size_t>(state.range(0)))
                state.SkipWithError("wrong frame count");
        }
        experimentTime += std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        floorTime += floorSeconds(static_cast<std::size_t>(state.range(0)));
        state.ResumeTiming();
    }
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(state.range(0)),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["vs_floor"] = experimentTime / floorTime;
}
BENCHMARK(BM_ExperimentAndFrameTable)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

void BM_LooplessWriteCounted(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    const ZanTest::NativeGeometry g{"gray8", 4, 4, 8, 8, 1};
    ZanTest::TempDir dir;
    nlohmann::json raw = ZanTest::nativeRaw(g, frames);
    raw.erase("Experiment_dic");
    for (auto _ : state) {
        Zan::QpxFileDevice file(dir.file("loopless.qpx"));
        if (!file.open(Zan::IoDevice::Write | Zan::IoDevice::Update, 3, nullptr)) {
            state.SkipWithError("cannot create the file");
            return;
        }
        file.setRawMetadata(raw);
        for (std::uint32_t f = 0; f < frames; ++f) {
            const auto frame = file.imageData(f);
            frame->open(Zan::IoImageDataDevice::Write);
            ZanTest::writeNativeFrame(*frame, g, f);
            frame->close();
            if (file.sequenceCount() != f + 1) {
                state.SkipWithError("the count does not follow the frames written");
                return;
            }
        }
        file.close();
    }
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_LooplessWriteCounted)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_SetWriterPerFrame(benchmark::State& state) {
    const auto frames = static_cast<unsigned>(state.range(0));
    const ZanTest::TempDir dir;
    const nlohmann::json attributes = {{"widthPx", 8},
                                       {"heightPx", 4},
                                       {"componentCount", 1},
                                       {"bitsPerComponentInMemory", 8},
                                       {"bitsPerComponentSignificant", 8},
                                       {"sequenceCount", 0}};
    for (auto _ : state) {
        auto set = std::make_unique<Zan::JsonFileDevice>(dir.file("set.json"));
        if (!set->open(Zan::IoDevice::Write | Zan::IoDevice::Update, 3, nullptr)) {
            state.SkipWithError("cannot create the set");
            return;
        }
        set->setAttributes(attributes);
        for (unsigned f = 0; f < frames; ++f) {
            set->setFrameRef(f, {ZanTest::perFrameName(f)});
            set->setFrameMetadata(f, {{"channels",
                                       {{{"time", {{"relativeTimeMs", 100.0 * f}}},
                                         {"position", {{"stagePositionUm", {1.5 * f, 2.5, 3.5}}}}}}}});
            if (set->sequenceCount() != f + 1) {
                state.SkipWithError("the count does not follow the frames named");
                return;
            }
        }
        state.PauseTiming();
        set.reset();
        state.ResumeTiming();
    }
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(frames),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SetWriterPerFrame)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_WritersOwnTable(benchmark::State& state) {
    const ZanTest::TempDir dir;
    bool given = false;
    for (auto _ : state) {
        Zan::JsonFileDevice set(dir.file("set.json"));
        if (!set.open(Zan::IoDevice::Write | Zan::IoDevice::Update, 3, nullptr)) {
            state.SkipWithError("cannot create the set");
            return;
        }
        set.setAttributes({{"widthPx", 8},
                           {"heightPx", 4},
                           {"componentCount", 1},
                           {"bitsPerComponentInMemory", 8},
                           {"sequenceCount", 100000}});
        set.setExperiment(
            {{{"type", "TimeLoop"}, {"count", 1000}}, {{"type", "ZStackLoop"}, {"count", 100}}});
        try {
            given = set.allLoopIndexes().size() == 100000;
        } catch (const std::runtime_error&) {
            given = false;
        }
    }
    state.counters["table_given"] = given ? 1 : 0;
}
BENCHMARK(BM_WritersOwnTable)->Unit(benchmark::kMillisecond);

void BM_DeepNesting(benchmark::State& state) {
    const ZanTest::TempDir dir;
    const std::string path = dir.file("set.json");
    ZanTest::writeNestedDescription(path, 60);
    const long baseline = ZanTest::peakRssKiB();
    bool refused = false;
    for (auto _ : state) {
        Zan::JsonFileDevice set(path);
        if (!set.open(Zan::IoDevice::Read, 3, nullptr))
            state.SkipWithError("no open");
        try {
            benchmark::DoNotOptimize(set.rawMetadata());
        } catch (const std::exception&) {
            refused = true;
        }
    }
    state.counters["refused"] = refused ? 1 : 0;
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(ZanTest::peakRssKiB() - baseline) / 1024.0;
}
BENCHMARK(BM_DeepNesting)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
