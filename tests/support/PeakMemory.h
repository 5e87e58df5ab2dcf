#pragma once

// The peak resident memory of this process, for checks that a call allocates nothing near what a file
// declares: the peak only grows, so a rise measured around a call bounds what the call held at once.

#include <cstddef>

#include <sys/resource.h>

namespace ZanTest {

inline long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The address sanitizer writes a shadow byte for every 8 bytes allocated or freed: a peak measured in such a
// build allows for it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool addressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool addressSanitized = true;
#else
inline constexpr bool addressSanitized = false;
#endif
#else
inline constexpr bool addressSanitized = false;
#endif

// The thread sanitizer shadows every byte allocated as well.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool threadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool threadSanitized = true;
#else
inline constexpr bool threadSanitized = false;
#endif
#else
inline constexpr bool threadSanitized = false;
#endif

// Either sanitizer: its allocator, not the system's, serves every block, and its shadow takes no address
// limit.
inline constexpr bool sanitized = addressSanitized || threadSanitized;

// The shadow written for bytes allocated or freed, in KiB; 0 without the address sanitizer.
constexpr long sanitizerShadowKiB(std::size_t bytes) {
    return addressSanitized ? static_cast<long>(bytes / 8 / 1024) : 0;
}

} // namespace ZanTest
