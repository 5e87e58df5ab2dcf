#pragma once

// How much memory a call holds at its peak, measured in a child process of its own: the child first gives
// the memory its parent freed back to the system (malloc_trim) and resets its peak resident size to what
// it holds then (/proc/self/clear_refs), so that neither pages the parent left resident nor the parent's
// own peak hide what the call takes. Also reports the call's time, for scaling tables (never asserted).

#include <support/ChildProcess.h>
#include <support/PeakMemory.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <malloc.h>

namespace ZanTest {

struct PeakInChild {
    long riseKiB = -1;  // how far the peak rose over the call; -1 when it could not be measured
    double seconds = 0; // the call's time
    std::string text;   // what the call returned, or what went wrong
};

// Resets this process's peak resident size to its present one; false where the system does not allow it.
inline bool resetPeakRss() {
    ::malloc_trim(0);
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    const bool written = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && written;
}

inline PeakInChild peakInChild(const std::function<std::string()>& call, unsigned seconds = 120) {
    const ChildOutcome run = runInChild(
        [&] {
            if (!resetPeakRss())
                return std::string("no reset");
            const long before = peakRssKiB();
            const auto start = std::chrono::steady_clock::now();
            const std::string text = call();
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return std::to_string(peakRssKiB() - before) + " " + std::to_string(elapsed) + " " + text;
        },
        seconds);
    PeakInChild out;
    if (run.signal != 0) {
        out.text = "child ended by signal " + std::to_string(run.signal) + ": " + run.text;
        return out;
    }
    long rise = 0;
    double elapsed = 0;
    int used = 0;
    if (std::sscanf(run.text.c_str(), "%ld %lf %n", &rise, &elapsed, &used) < 2) {
        out.text = run.text;
        return out;
    }
    out.riseKiB = rise;
    out.seconds = elapsed;
    out.text = run.text.substr(static_cast<std::size_t>(used));
    return out;
}

} // namespace ZanTest
