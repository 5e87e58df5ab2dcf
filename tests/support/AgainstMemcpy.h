#pragma once

// For benchmarks: times an operation beside a reference doing the same work in the same run (the physical
// floor: a memcpy of the same bytes, or libtiff reading the same strips). Each iteration times the
// reference, then the operation; the reported (manual) time is the operation's and the counter named
// `counter` is the sum of operation times over the sum of reference times. Register the benchmark with
// UseManualTime().

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace ZanTest {

template <typename Reference, typename Op>
void againstReference(benchmark::State& state, const char* counter, Reference reference, Op op) {
    using Clock = std::chrono::steady_clock;
    double opSeconds = 0, referenceSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        reference();
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        op();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        referenceSeconds += std::chrono::duration<double>(t1 - t0).count();
        const double seconds = std::chrono::duration<double>(t2 - t1).count();
        opSeconds += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters[counter] = opSeconds / referenceSeconds;
}

// The reference is a memcpy of bytes bytes; the counter "memcpy_ratio".
template <typename Op>
void againstMemcpy(benchmark::State& state, long bytes, Op op) {
    std::vector<char> from(static_cast<size_t>(bytes), 1), to(static_cast<size_t>(bytes), 0);
    againstReference(
        state, "memcpy_ratio", [&] { std::memcpy(to.data(), from.data(), to.size()); }, op);
}

// Times once(threads) against once(1), taking turns at going first: the reported (manual) time is
// once(threads)'s, the counter "vs_threads1" the sum of its times over the sum of once(1)'s. once(count)
// runs the operation with the thread count given and returns its time in seconds.
template <typename Once>
void againstOneThread(benchmark::State& state, int threads, Once once) {
    double mine = 0, one = 0;
    bool first = true;
    for (auto _ : state) {
        const double a = first ? once(threads) : 0, b = once(1), c = first ? 0 : once(threads);
        mine += a + c;
        one += b;
        state.SetIterationTime(a + c);
        first = !first;
    }
    state.counters["vs_threads1"] = mine / one;
}

} // namespace ZanTest
