/*
 * Copies a byte range with streaming (non-temporal) stores on x86-64, so the written bytes bypass
 * the cache, and with plain memcpy elsewhere. copyStreaming does unaligned loads and aligned
 * streaming stores, first in 64-byte blocks and then in 16-byte blocks. Streaming stores are
 * weakly ordered, so fenceStreaming orders them before later stores.
 */
#include <io/detail/RowCopy.h>

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Zan::detail {

void copyStreaming(char* dst, const char* src, std::size_t bytes) {
#if defined(__x86_64__)
    // Streaming stores need an aligned destination: the bytes before the first 16-byte boundary and after
    // the last are copied plainly.
    const std::size_t head = std::min(bytes, (16 - reinterpret_cast<std::uintptr_t>(dst) % 16) % 16);
    std::memcpy(dst, src, head);
    std::size_t at = head;
    // For example, with dst ending in 5 and bytes = 100: head = 11, one 64-byte block ends at 75,
    // one 16-byte block ends at 91, and 9 bytes are left for the tail.
    for (; at + 64 <= bytes; at += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + at), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + at + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + at + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + at + 48), d);
    }
    for (; at + 16 <= bytes; at += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + at),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at)));
    // When bytes is smaller than head, head equals bytes, both loops are skipped and the tail is
    // empty.
    std::memcpy(dst + at, src + at, bytes - at);
#else
    std::memcpy(dst, src, bytes);
#endif
}

void fenceStreaming() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

} // namespace Zan::detail
