// What libtiff does to a block after its codec (the predictor undone, the samples swapped into the
// machine's order), for the blocks this code decodes itself.

#include <tiff/detail/TifBlockBytes.h>

#include <bit>
#include <cstring>
#include <utility>

namespace Zan::detail {

namespace {

template <typename T>
T swapBytes(T v) {
    if constexpr (sizeof(T) == 2)
        return static_cast<T>(__builtin_bswap16(v));
    else if constexpr (sizeof(T) == 4)
        return static_cast<T>(__builtin_bswap32(v));
    else
        return v;
}

// Swaps the bytes of count samples of T (2 or 4 bytes), eight bytes at a time.
template <typename T>
void swapEach(char* data, std::uint64_t count) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4);
    constexpr std::uint64_t perWord = 8 / sizeof(T);
    const std::uint64_t words = count / perWord;
    for (std::uint64_t w = 0; w < words; ++w) {
        char* at = data + w * 8;
        std::uint64_t word = loadSample<std::uint64_t>(at);
        if constexpr (sizeof(T) == 2)
            word = (word & 0x00FF00FF00FF00FFull) << 8 | (word >> 8 & 0x00FF00FF00FF00FFull);
        else
            word = std::rotr(__builtin_bswap64(word), 32);
        storeSample<std::uint64_t>(at, word);
    }
    for (std::uint64_t i = words * perWord; i < count; ++i)
        storeSample<T>(data + i * sizeof(T), swapBytes(loadSample<T>(data + i * sizeof(T))));
}

} // namespace

void swapSamples(char* data, std::uint64_t bytes, std::uint32_t bits) {
    switch (bits) {
    case 16:
        swapEach<std::uint16_t>(data, bytes / 2);
        break;
    case 24:
        for (std::uint64_t i = 0; i + 3 <= bytes; i += 3)
            std::swap(data[i], data[i + 2]);
        break;
    case 32:
        swapEach<std::uint32_t>(data, bytes / 4);
        break;
    default:
        break;
    }
}

namespace {

// Horizontal differencing undone over a row of count samples: sample i adds sample i - stride, in the
// sample's width and wrapping as it does; samples are first swapped when swap is set.
template <typename T>
void accumulateRow(char* row, std::uint64_t count, unsigned stride, bool swap) {
    if constexpr (sizeof(T) > 1)
        if (swap)
            swapEach<T>(row, count);
    if (stride == 1) {
        T previous = count ? loadSample<T>(row) : T(0);
        for (std::uint64_t i = 1; i < count; ++i) {
            previous = static_cast<T>(previous + loadSample<T>(row + i * sizeof(T)));
            storeSample<T>(row + i * sizeof(T), previous);
        }
        return;
    }
    for (std::uint64_t i = stride; i < count; ++i)
        storeSample<T>(row + i * sizeof(T), static_cast<T>(loadSample<T>(row + i * sizeof(T)) +
                                                           loadSample<T>(row + (i - stride) * sizeof(T))));
}

// The floating-point predictor undone over a row: its bytes accumulated stride apart, then the bytes of
// each sample gathered from the row's byte planes (most significant plane first) in the machine's order.
void floatingPointRow(char* row, std::uint64_t bytes, unsigned sampleBytes, unsigned stride,
                      ByteVector& copy) {
    auto* b = reinterpret_cast<unsigned char*>(row);
    for (std::uint64_t i = stride; i < bytes; ++i)
        b[i] = static_cast<unsigned char>(b[i] + b[i - stride]);
    copy.resize(static_cast<std::size_t>(bytes));
    std::memcpy(copy.data(), row, static_cast<std::size_t>(bytes));
    const auto* planes = reinterpret_cast<const unsigned char*>(copy.data());
    const std::uint64_t samples = bytes / sampleBytes;
    for (std::uint64_t i = 0; i < samples; ++i)
        for (unsigned byte = 0; byte < sampleBytes; ++byte) {
            const unsigned plane = std::endian::native == std::endian::little ? sampleBytes - 1 - byte : byte;
            b[i * sampleBytes + byte] = planes[plane * samples + i];
        }
}

} // namespace

bool undoStorage(const TifStoredLayout& layout, char* data, std::uint64_t bytes, std::uint64_t rowBytes,
                 ByteVector& copy) {
    const TifFileDevice::Fields& f = layout.tags;
    const std::uint32_t bits = layout.storedBits();
    if (layout.predictor == PREDICTOR_NONE) {
        if (layout.byteSwapped)
            swapSamples(data, bytes, bits);
        return true;
    }
    const unsigned stride = f.planarConfig == PLANARCONFIG_CONTIG ? f.samplesPerPixel : 1;
    const unsigned sampleBytes = bits / 8;
    if (rowBytes == 0 || bytes % rowBytes != 0 || rowBytes % (std::uint64_t(sampleBytes) * stride) != 0)
        return false;
    const std::uint64_t samples = rowBytes / sampleBytes;
    for (char* row = data; row < data + bytes; row += rowBytes) {
        if (layout.predictor == PREDICTOR_FLOATINGPOINT)
            floatingPointRow(row, rowBytes, sampleBytes, stride, copy);
        else if (bits == 8)
            accumulateRow<std::uint8_t>(row, samples, stride, false);
        else if (bits == 16)
            accumulateRow<std::uint16_t>(row, samples, stride, layout.byteSwapped);
        else
            accumulateRow<std::uint32_t>(row, samples, stride, layout.byteSwapped);
    }
    return true;
}

} // namespace Zan::detail
