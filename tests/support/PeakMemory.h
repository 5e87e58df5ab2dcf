#pragma once

// The peak resident memory of this process, for checks that a call allocates nothing near what a file
// declares: the peak only grows, so a rise measured around a call bounds what the call held at once.

#include <sys/resource.h>

namespace ZanTest {

inline long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace ZanTest
