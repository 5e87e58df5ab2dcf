/*
 * Interleaves rows of several sample planes into one packed row: sample x of plane k lands at byte
 * (x * count + k) * sampleBytes of the output row. On x86-64, each row first goes to a vector path
 * for two, three or four planes, which fills every whole 16-byte block per plane. A scalar loop
 * then does the remaining samples, or the whole row when the vector path declines. Three planes
 * use byte shuffles that ThreeWay builds once per sample size, with a 32-byte AVX2 variant when
 * the CPU has it. Rows starting on a 16-byte boundary may use cache-bypassing stores, ordered by a
 * final fence.
 */
#include <io/detail/PlaneInterleave.h>

#include <io/detail/RowCopy.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define ZAN_INTERLEAVE_SIMD 1
#endif

namespace Zan::detail {

namespace {

template <typename T>
void interleaveScalar(const char* const* planes, long count, char* out, long first, long width) {
    // Starting at first lets this loop finish exactly what the vector path left.
    for (long x = first; x < width; ++x)
        for (long k = 0; k < count; ++k)
            storeSample<T>(out + (x * count + k) * long(sizeof(T)),
                           loadSample<T>(planes[k] + x * long(sizeof(T))));
}

void interleaveScalar(const char* const* planes, long count, char* out, long first, long width,
                      long sampleBytes) {
    // Any sample size other than 1 or 2 is copied as 4-byte samples.
    if (sampleBytes == 1)
        interleaveScalar<std::uint8_t>(planes, count, out, first, width);
    else if (sampleBytes == 2)
        interleaveScalar<std::uint16_t>(planes, count, out, first, width);
    else
        interleaveScalar<std::uint32_t>(planes, count, out, first, width);
}

#ifdef ZAN_INTERLEAVE_SIMD

// Unpacking of samples of S bytes (SSE2, part of every x86-64).
template <int S>
__m128i unpackLow(__m128i a, __m128i b) {
    if constexpr (S == 1)
        return _mm_unpacklo_epi8(a, b);
    else if constexpr (S == 2)
        return _mm_unpacklo_epi16(a, b);
    else if constexpr (S == 4)
        return _mm_unpacklo_epi32(a, b);
    else
        return _mm_unpacklo_epi64(a, b);
}

template <int S>
__m128i unpackHigh(__m128i a, __m128i b) {
    if constexpr (S == 1)
        return _mm_unpackhi_epi8(a, b);
    else if constexpr (S == 2)
        return _mm_unpackhi_epi16(a, b);
    else if constexpr (S == 4)
        return _mm_unpackhi_epi32(a, b);
    else
        return _mm_unpackhi_epi64(a, b);
}

inline __m128i load(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Stores that bypass the cache need 16-byte alignment; rows that lack it take ordinary stores.
inline void store(char* p, __m128i v, bool stream) {
    if (stream)
        _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

template <int S>
void interleave2(const char* const* in, char* out, long blocks, bool stream) {
    // unpackLow pairs the lower halves of a and c lane by lane, and unpackHigh pairs the upper
    // halves. With one-byte samples, a block writes a0 c0 a1 c1 ... a15 c15 over 32 bytes.
    for (long b = 0; b < blocks; ++b, out += 32) {
        const __m128i a = load(in[0] + b * 16), c = load(in[1] + b * 16);
        store(out, unpackLow<S>(a, c), stream);
        store(out + 16, unpackHigh<S>(a, c), stream);
    }
}

template <int S>
void interleave4(const char* const* in, char* out, long blocks, bool stream) {
    for (long b = 0; b < blocks; ++b, out += 64) {
        const __m128i p0 = load(in[0] + b * 16), p1 = load(in[1] + b * 16), p2 = load(in[2] + b * 16),
                      p3 = load(in[3] + b * 16);
        // Planes 0 and 1, and planes 2 and 3, are paired first, then those pairs are unpacked as
        // samples twice as wide. With 4-byte samples, low01 is a0 b0 a1 b1 and low23 is c0 d0 c1
        // d1. Their 8-byte unpacks give a0 b0 c0 d0, then a1 b1 c1 d1, and the high halves give
        // samples 2 and 3.
        const __m128i low01 = unpackLow<S>(p0, p1), high01 = unpackHigh<S>(p0, p1);
        const __m128i low23 = unpackLow<S>(p2, p3), high23 = unpackHigh<S>(p2, p3);
        store(out, unpackLow<2 * S>(low01, low23), stream);
        store(out + 16, unpackHigh<2 * S>(low01, low23), stream);
        store(out + 32, unpackLow<2 * S>(high01, high23), stream);
        store(out + 48, unpackHigh<2 * S>(high01, high23), stream);
    }
}

// Three planes: in a block of three output vectors every sample of a plane has a lane of its own (3 and the
// lanes per vector share no factor), so one shuffle per plane puts all of its samples in place and masks
// pick each output vector's share.
struct ThreeWay {
    std::array<std::array<std::uint8_t, 16>, 3> shuffle{};
    std::array<std::array<std::array<std::uint8_t, 16>, 3>, 3> select{}; // [output][plane]
    explicit ThreeWay(long sampleBytes) {
        const long lanes = 16 / sampleBytes;
        for (long q = 0; q < 3; ++q)
            for (long k = 0; k < lanes; ++k) {
                // Sample k of plane q is sample 3k+q of the 48-byte block, so it goes in output
                // vector at / lanes and lane at % lanes. Example with 4-byte samples and 4 lanes:
                // plane 0 sends samples 0 to 3 to lanes 0, 3, 2, 1 of outputs 0, 0, 1, 2.
                const long at = 3 * k + q, lane = at % lanes, output = at / lanes;
                for (long byte = 0; byte < sampleBytes; ++byte) {
                    shuffle[q][lane * sampleBytes + byte] = static_cast<std::uint8_t>(k * sampleBytes + byte);
                    // For one output, the masks of the three planes cover disjoint lanes that
                    // together fill all 16 bytes. ANDing and ORing them therefore rebuilds the
                    // output exactly.
                    select[output][q][lane * sampleBytes + byte] = 0xFF;
                }
            }
    }
};

inline __m128i tableOf(const std::array<std::uint8_t, 16>& bytes) {
    return load(reinterpret_cast<const char*>(bytes.data()));
}

inline __m128i pick(__m128i p0, __m128i p1, __m128i p2, __m128i m0, __m128i m1, __m128i m2) {
    return _mm_or_si128(_mm_or_si128(_mm_and_si128(p0, m0), _mm_and_si128(p1, m1)), _mm_and_si128(p2, m2));
}

// Loops over planes and outputs are written out: kept as loops, the vectors would live on the stack.
__attribute__((target("ssse3"))) void interleave3(const char* const* in, char* out, long blocks, bool stream,
                                                  const ThreeWay& t) {
    const __m128i shuffle0 = tableOf(t.shuffle[0]), shuffle1 = tableOf(t.shuffle[1]),
                  shuffle2 = tableOf(t.shuffle[2]);
    const __m128i s00 = tableOf(t.select[0][0]), s01 = tableOf(t.select[0][1]), s02 = tableOf(t.select[0][2]);
    const __m128i s10 = tableOf(t.select[1][0]), s11 = tableOf(t.select[1][1]), s12 = tableOf(t.select[1][2]);
    const __m128i s20 = tableOf(t.select[2][0]), s21 = tableOf(t.select[2][1]), s22 = tableOf(t.select[2][2]);
    const char *in0 = in[0], *in1 = in[1], *in2 = in[2];
    for (long b = 0; b < blocks; ++b, out += 48) {
        // The SSSE3 byte shuffle moves each plane's samples into the lanes they occupy in the
        // outputs.
        const __m128i p0 = _mm_shuffle_epi8(load(in0 + b * 16), shuffle0);
        const __m128i p1 = _mm_shuffle_epi8(load(in1 + b * 16), shuffle1);
        const __m128i p2 = _mm_shuffle_epi8(load(in2 + b * 16), shuffle2);
        store(out, pick(p0, p1, p2, s00, s01, s02), stream);
        store(out + 16, pick(p0, p1, p2, s10, s11, s12), stream);
        store(out + 32, pick(p0, p1, p2, s20, s21, s22), stream);
    }
}

// The same in 32-byte vectors: each 16-byte half makes one block of three, which a lane exchange puts in
// order.
__attribute__((target("avx2"), always_inline)) inline __m256i
wideTable(const std::array<std::uint8_t, 16>& bytes) {
    // The 32-byte byte shuffle works within each 16-byte half, so each table is repeated in both
    // halves.
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data())));
}

__attribute__((target("avx2"), always_inline)) inline __m256i wideLoad(const char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"), always_inline)) inline void wideStore(char* p, __m256i v, bool stream) {
    if (stream)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
    else
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

__attribute__((target("avx2"))) long interleave3Wide(const char* const* in, char* out, long blocks,
                                                     bool stream, const ThreeWay& t) {
    const __m256i shuffle0 = wideTable(t.shuffle[0]), shuffle1 = wideTable(t.shuffle[1]),
                  shuffle2 = wideTable(t.shuffle[2]);
    const __m256i take10 = wideTable(t.select[0][1]), take20 = wideTable(t.select[0][2]);
    const __m256i take11 = wideTable(t.select[1][1]), take21 = wideTable(t.select[1][2]);
    const __m256i take12 = wideTable(t.select[2][1]), take22 = wideTable(t.select[2][2]);
    // Each iteration advances out by 96 bytes, a multiple of 32, so alignment checked once holds
    // for the whole loop.
    const bool aligned = stream && reinterpret_cast<std::uintptr_t>(out) % 32 == 0;
    const char *in0 = in[0], *in1 = in[1], *in2 = in[2];
    const long pairs = blocks / 2;
    for (long b = 0; b < pairs; ++b, out += 96) {
        // Each 32-byte load holds two consecutive blocks: block 2b in the low half and block 2b+1
        // in the high half.
        const __m256i p0 = _mm256_shuffle_epi8(wideLoad(in0 + b * 32), shuffle0);
        const __m256i p1 = _mm256_shuffle_epi8(wideLoad(in1 + b * 32), shuffle1);
        const __m256i p2 = _mm256_shuffle_epi8(wideLoad(in2 + b * 32), shuffle2);
        // A blend takes its second operand where the mask byte's top bit is set. Starting from
        // plane 0 and laying planes 1 and 2 over their lanes therefore needs no plane-0 mask.
        const __m256i v0 = _mm256_blendv_epi8(_mm256_blendv_epi8(p0, p1, take10), p2, take20);
        const __m256i v1 = _mm256_blendv_epi8(_mm256_blendv_epi8(p0, p1, take11), p2, take21);
        const __m256i v2 = _mm256_blendv_epi8(_mm256_blendv_epi8(p0, p1, take12), p2, take22);
        // The low halves of v0, v1 and v2 hold outputs 0, 1 and 2 of the first block, and the high
        // halves those of the second. The three lane exchanges write first-block outputs 0 and 1,
        // then first-block 2 with second-block 0, then second-block 1 and 2.
        wideStore(out, _mm256_permute2x128_si256(v0, v1, 0x20), aligned);
        wideStore(out + 32, _mm256_permute2x128_si256(v2, v0, 0x30), aligned);
        wideStore(out + 64, _mm256_permute2x128_si256(v1, v2, 0x31), aligned);
    }
    // An odd last block is left for the caller's 16-byte loop.
    return pairs * 2;
}

bool hasSsse3() {
    // Tested once; later calls read the cached answer.
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}

bool hasAvx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

template <int S>
bool interleaveRowSimd(const char* const* in, long count, char* out, long blocks, bool stream) {
    switch (count) {
    case 2:
        interleave2<S>(in, out, blocks, stream);
        return true;
    case 3: {
        if (!hasSsse3())
            return false;
        // Built once for each instantiation, where S is the sample size.
        static const ThreeWay tables(S);
        long done = 0;
        if (hasAvx2()) {
            // Wide streaming stores need 32-byte alignment. A block makes 48 bytes, so one narrow block
            // first brings a row that starts 16 bytes off onto it for the rest of the row.
            if (stream && blocks > 0 && reinterpret_cast<std::uintptr_t>(out) % 32 != 0) {
                interleave3(in, out, 1, stream, tables);
                done = 1;
            }
            const char* wide[3] = {in[0] + done * 16, in[1] + done * 16, in[2] + done * 16};
            done += interleave3Wide(wide, out + done * 48, blocks - done, stream, tables);
        }
        const char* rest[3] = {in[0] + done * 16, in[1] + done * 16, in[2] + done * 16};
        // Finishes whatever the wide loop left, or the whole row when AVX2 is missing.
        interleave3(rest, out + done * 48, blocks - done, stream, tables);
        return true;
    }
    case 4:
        interleave4<S>(in, out, blocks, stream);
        return true;
    default:
        // Other plane counts take the scalar path for the whole row.
        return false;
    }
}

#endif

} // namespace

void interleavePlanes(const char* const* planes, long count, long srcStride, char* dst, long dstStride,
                      long width, long rows, long sampleBytes, bool streaming) {
    std::vector<const char*> lines(static_cast<size_t>(count));
    // Example: 2-byte samples give 8 lanes, and a width of 21 makes 2 blocks. The vector path then
    // covers samples 0 to 15 and the scalar loop covers 16 to 20.
    const long lanes = 16 / sampleBytes, blocks = width / lanes;
    for (long r = 0; r < rows; ++r) {
        for (long k = 0; k < count; ++k)
            lines[k] = planes[k] + r * srcStride;
        char* out = dst + r * dstStride;
        long done = 0;
#ifdef ZAN_INTERLEAVE_SIMD
        // Streaming stores are used only for rows that start 16-byte aligned, whatever the caller
        // asks.
        const bool stream = streaming && reinterpret_cast<std::uintptr_t>(out) % 16 == 0;
        const bool simd = sampleBytes == 1   ? interleaveRowSimd<1>(lines.data(), count, out, blocks, stream)
                          : sampleBytes == 2 ? interleaveRowSimd<2>(lines.data(), count, out, blocks, stream)
                                             : interleaveRowSimd<4>(lines.data(), count, out, blocks, stream);
        // When the vector path declines, done stays 0 and the scalar loop does the whole row.
        if (simd)
            done = blocks * lanes;
#endif
        interleaveScalar(lines.data(), count, out, done, width, sampleBytes);
    }
#ifdef ZAN_INTERLEAVE_SIMD
    // Cache-bypassing stores are weakly ordered. The fence makes them visible before any later
    // store.
    if (streaming)
        _mm_sfence();
#endif
}

} // namespace Zan::detail
