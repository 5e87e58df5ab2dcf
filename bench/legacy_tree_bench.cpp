// The cost of building legacy variant trees from stored metadata, against the bytes read. Each row loads
// one document as the metadata bridge does and reports, beside its time, "doc_bytes", "ns_per_byte",
// "result" (the loader's result: 0 loaded, -9 refused) and, measured once in a child process of its own,
// "peak_MiB" and "peak_per_byte" (how far the child's peak resident memory rose over the load, in MiB and
// per byte of the document). Time per byte and peak per byte must stay flat as the document grows.
//
//   BM_XmlRecordElements/<n>: a plain list of n empty elements naming the picture-metadata record type
//     (33 bytes each, each standing for a whole copy of that type's sample).
//   BM_XmlSavedRecords/<n>: a plain list of n picture-metadata records as the XML save writes them.
//   BM_XmlListEnteredAgain/<n>: a record holding the list "pPhysicalVar" twice, with n distinct children
//     each time. Counter "vs_one_list": its time over that of the same children in one list, loaded in
//     turns with it (the floor).
//   BM_LiteRecordLevels/<n>: a binary block of n empty levels naming the picture-metadata record type,
//     built into a tree (CVkLiteVariantR::GetCurrentValue).
//   BM_LiteSavedRecords/<n>: a binary block of n picture-metadata records written whole, built into a tree.
//
// Linked to the shared library, so that the same program measures another build of it: run it with
// LD_LIBRARY_PATH set to that build's src/ folder.

#include <support/LegacyXmlDocuments.h>
#include <support/PeakInChild.h>

#include <legacy/CVkLiteVariantR.h>
#include <legacy/CVkVariant.h>
#include <legacy/VkDiagnostics.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using ZanLegacy::CVkLiteVariantR;
using ZanLegacy::CVkVariant;

// The rise of the peak resident memory of a child process of its own over one run of body, in KiB.
long childPeakKiB(const std::function<void()>& body) {
    return ZanTest::peakInChild(
               [&] {
                   body();
                   return std::string();
               },
               600)
        .riseKiB;
}

double secondsOf(const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counters of a row whose iterations took seconds in all.
void report(benchmark::State& state, std::size_t bytes, double seconds, int result, long peakKiB) {
    const double iterations = static_cast<double>(state.iterations());
    state.counters["doc_bytes"] = static_cast<double>(bytes);
    state.counters["ns_per_byte"] =
        iterations > 0 ? seconds * 1e9 / iterations / static_cast<double>(bytes) : 0;
    state.counters["result"] = result;
    state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
    state.counters["peak_per_byte"] = static_cast<double>(peakKiB) * 1024.0 / static_cast<double>(bytes);
}

void loadXml(benchmark::State& state, const std::string& text) {
    // Measured first, while nothing this row frees is left for the child to reuse.
    const long peak = childPeakKiB([&] {
        CVkVariant root;
        ZanTest::loadVariantDocument(root, text);
    });
    int result = 0;
    double total = 0;
    for (auto _ : state) {
        const double s = secondsOf([&] {
            CVkVariant root;
            result = ZanTest::loadVariantDocument(root, text);
            benchmark::DoNotOptimize(root);
        });
        state.SetIterationTime(s);
        total += s;
    }
    report(state, text.size(), total, result, peak);
}

void BM_XmlRecordElements(benchmark::State& state) {
    loadXml(state, ZanTest::recordElementsDocument(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_XmlRecordElements)
    ->UseManualTime()
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond);

void BM_XmlSavedRecords(benchmark::State& state) {
    loadXml(state, ZanTest::savedRecordsDocument(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_XmlSavedRecords)->UseManualTime()->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_XmlListEnteredAgain(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string again = ZanTest::listEnteredAgainDocument(n);
    const std::string once = ZanTest::oneListDocument(n);
    const long peak = childPeakKiB([&] {
        CVkVariant root;
        ZanTest::loadVariantDocument(root, again);
    });
    const auto timed = [](const std::string& text, int& result) {
        return secondsOf([&] {
            CVkVariant root;
            result = ZanTest::loadVariantDocument(root, text);
            benchmark::DoNotOptimize(root);
        });
    };
    double againSeconds = 0, onceSeconds = 0;
    int result = 0, onceResult = 0;
    bool againFirst = true;
    for (auto _ : state) {
        double a, o;
        if (againFirst) {
            a = timed(again, result);
            o = timed(once, onceResult);
        } else {
            o = timed(once, onceResult);
            a = timed(again, result);
        }
        againFirst = !againFirst;
        againSeconds += a;
        onceSeconds += o;
        state.SetIterationTime(a);
    }
    report(state, again.size(), againSeconds, result, peak);
    state.counters["vs_one_list"] = onceSeconds > 0 ? againSeconds / onceSeconds : 0;
}
BENCHMARK(BM_XmlListEnteredAgain)->Arg(2000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);

void buildTree(benchmark::State& state, const std::function<void(CVkLiteVariantR&)>& make) {
    CVkLiteVariantR block;
    make(block);
    const std::size_t bytes = block.GetSize();
    const long peak = childPeakKiB([&] {
        CVkVariant tree;
        block.Reset();
        block.GetCurrentValue(tree);
    });
    int result = 0;
    double total = 0;
    for (auto _ : state) {
        const double s = secondsOf([&] {
            CVkVariant tree;
            block.Reset();
            result = block.GetCurrentValue(tree);
            benchmark::DoNotOptimize(tree);
        });
        state.SetIterationTime(s);
        total += s;
    }
    report(state, bytes, total, result, peak);
}

void BM_LiteRecordLevels(benchmark::State& state) {
    buildTree(state, [&](CVkLiteVariantR& r) {
        ZanTest::recordLevelsBlock(r, static_cast<std::size_t>(state.range(0)));
    });
}
BENCHMARK(BM_LiteRecordLevels)
    ->UseManualTime()
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);

void BM_LiteSavedRecords(benchmark::State& state) {
    buildTree(state, [&](CVkLiteVariantR& r) {
        ZanTest::savedRecordsBlock(r, static_cast<std::size_t>(state.range(0)));
    });
}
BENCHMARK(BM_LiteSavedRecords)
    ->UseManualTime()
    ->Arg(100)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // What the loader says of the documents it refuses is no output of the bench's, as for the bridge.
    const ZanLegacy::CVkDiagnosticCapture quiet;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
