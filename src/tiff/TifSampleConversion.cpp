// Sample unpacking and conversion of the plain TIFF format's read side: decoded strip and tile bytes into the
// caller's pixel layout (bytes, 16-bit or 32-bit words per component, colour pixels blue, green, red).

#include <tiff/detail/TifBlockBytes.h>

#include <io/detail/RowCopy.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace Zan {

namespace {

using detail::invertBytes;
using detail::loadSample;
using detail::storeSample;

// Bits [bit, bit + bits) of a line, most significant bit first, touching only the bytes that hold them.
inline std::uint32_t packedSample(const unsigned char* line, std::uint64_t bit, unsigned bits) {
    // p is the byte holding the first wanted bit and skip is how many bits of that byte come
    // before it. span counts the bytes the sample touches; for example bit 13 and bits 6 give p =
    // line + 1, skip 5 and span (5 + 6 + 7) / 8 = 2.
    const unsigned char* p = line + bit / 8;
    const unsigned skip = static_cast<unsigned>(bit % 8);
    const unsigned span = (skip + bits + 7) / 8;
    std::uint64_t word = 0;
    for (unsigned i = 0; i < span; ++i)
        word = word << 8 | p[i];
    // The gathered bytes are shifted right past the bits after the sample and then masked to its
    // width. In the example word is 16 bits long, so the shift is 16 - 5 - 6 = 5 and the mask is
    // 0x3F. Callers here pass depths up to 16 bits.
    return static_cast<std::uint32_t>(word >> (span * 8 - skip - bits)) & ((std::uint32_t(1) << bits) - 1);
}

template <typename T>
void unpackPacked(T* out, const unsigned char* in, unsigned count, unsigned bits, bool expand) {
    // Each sample goes into its own element of T.
    constexpr unsigned width = sizeof(T) * 8;
    const unsigned shift = width - bits;
    // With expand set, the value is moved to the top of the element and the bits below it are
    // filled with ones. For 4 bits into a byte, shift is 4 and fill is 0x0F, so 0xA becomes 0xAF
    // and 0xF becomes 0xFF. Without expand, the raw value is stored.
    const std::uint32_t fill = (std::uint32_t(1) << shift) - 1;
    for (unsigned i = 0; i < count; ++i) {
        const std::uint32_t v = packedSample(in, std::uint64_t(i) * bits, bits);
        storeSample<T>(reinterpret_cast<char*>(out + i), static_cast<T>(expand ? v << shift | fill : v));
    }
}

// The element width in bytes that unpackLine writes for a depth. It gives 1 up to 8 bits, 2 up to
// 16 bits and 4 above that.
unsigned elementBytes(unsigned bits) {
    return bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
}

// Pixel x's samples at in + x * span elements become three elements, the third sample first.
template <typename T>
void reverseColour(char* out, const char* in, unsigned width, unsigned span) {
    constexpr unsigned size = sizeof(T);
    // Only the first three samples of each pixel are read, and the output holds exactly three
    // elements per pixel. Any further samples, such as a fourth one with span 4, are skipped.
    for (unsigned x = 0; x < width; ++x, out += 3 * size, in += span * size) {
        const T first = loadSample<T>(in), second = loadSample<T>(in + size),
                third = loadSample<T>(in + 2 * size);
        storeSample<T>(out, third);
        storeSample<T>(out + size, second);
        storeSample<T>(out + 2 * size, first);
    }
}

// Any size other than 1 or 2 is handled as 32-bit elements.
void reverseColour(unsigned size, char* out, const char* in, unsigned width, unsigned span) {
    if (size == 1)
        reverseColour<std::uint8_t>(out, in, width, span);
    else if (size == 2)
        reverseColour<std::uint16_t>(out, in, width, span);
    else
        reverseColour<std::uint32_t>(out, in, width, span);
}

// The palette index of pixel x of a line of bits-deep indexes (2, 4, 8 or 16).
inline unsigned paletteIndex(const unsigned char* line, unsigned x, unsigned bits) {
    // Eight-bit indexes are read as bytes and 16-bit ones through loadSample. Other depths are
    // read as packed bits.
    if (bits == 8)
        return line[x];
    if (bits == 16)
        return loadSample<std::uint16_t>(reinterpret_cast<const char*>(line) + 2 * x);
    return packedSample(line, std::uint64_t(x) * bits, bits);
}

// Elements of a line that hold bits-wide two's-complement samples (24-bit ones in their high three bytes,
// as unpackLine leaves them) become the same values in the element's width.
template <typename T>
void signExtend(char* line, unsigned count, unsigned bits) {
    using S = std::make_signed_t<T>;
    // A 4-bit sample in a byte is shifted left by 4 so that its top bit becomes the element's sign
    // bit. An arithmetic shift right then restores its size: 0x0E becomes 0xE0, which is -32, and
    // shifting back gives -2, stored as 0xFE.
    const unsigned shift = unsigned(sizeof(T)) * 8 - bits;
    for (unsigned i = 0; i < count; ++i) {
        char* at = line + std::size_t(i) * sizeof(T);
        const T v = loadSample<T>(at);
        const S value =
            bits == 24 ? static_cast<S>(v) >> shift : static_cast<S>(static_cast<T>(v << shift)) >> shift;
        storeSample<T>(at, static_cast<T>(value));
    }
}

// unpackLine for the samples of a directory: depths below a byte are scaled to the byte for unsigned
// samples; signed samples keep their values, sign-extended to the element.
bool unpackSamples(void* dst, unsigned long dstStride, const void* src, unsigned long srcStride,
                   unsigned long line, const TifFileDevice::Fields& f, unsigned count,
                   const std::function<void(const char*)>& report) {
    const unsigned bits = f.bitsPerSample;
    const bool isSigned = f.sampleFormat == SAMPLEFORMAT_INT;
    // Only unsigned depths of 8 bits or less are expanded to full scale. Signed samples are
    // unpacked raw, so their values are kept.
    if (!unpackLine(dst, dstStride, src, srcStride, line, bits, count, bits <= 8 && !isSigned, report))
        return false;
    // Samples of 8, 16 and 32 bits already fill their element, so they need no sign extension.
    if (isSigned && bits != 8 && bits != 16 && bits != 32) {
        // This is the same row address that unpackLine wrote to.
        char* out = static_cast<char*>(dst) + line * dstStride;
        if (bits < 8)
            signExtend<std::uint8_t>(out, count, bits);
        else if (bits < 16)
            signExtend<std::uint16_t>(out, count, bits);
        else
            signExtend<std::uint32_t>(out, count, bits);
    }
    return true;
}

} // namespace

float halfToFloat(std::uint16_t half) {
    // The sign moves from bit 15 to bit 31. The half's 5-bit exponent and 10-bit mantissa are
    // taken apart.
    const std::uint32_t sign = std::uint32_t(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1Fu;
    std::uint32_t mantissa = half & 0x3FFu;
    std::uint32_t bits = 0;
    // An all-ones exponent (infinity or NaN) maps to float's all-ones exponent. The mantissa is
    // kept, so a NaN stays a NaN.
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | mantissa << 13;
    } else if (exponent != 0) {
        // The exponent bias changes from 15 to 127, which adds 112.
        bits = sign | (exponent + 112) << 23 | mantissa << 13;
    } else if (mantissa != 0) {
        // Subnormal: normalise the mantissa.
        std::uint32_t e = 113;
        // The mantissa is shifted until bit 10 is set, lowering the exponent once per shift. For
        // mantissa 1 this takes 10 shifts and leaves e at 103, which is 2^(103-127) = 2^-24, the
        // smallest half subnormal.
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | e << 23 | (mantissa & 0x3FFu) << 13;
    } else {
        // Zero keeps its sign, so -0 stays -0.
        bits = sign;
    }
    return std::bit_cast<float>(bits);
}

// One row is unpacked into elements whose width depends on the depth. Depths of 1 to 8 bits give
// bytes, 10 to 16 bits give 16-bit elements, and 24 and 32 bits give 32-bit elements. The result
// is true only for the depths listed in the switch.
bool unpackLine(void* dst, unsigned long dstStride, const void* src, unsigned long srcStride,
                unsigned long line, unsigned bitsPerSample, unsigned count, bool expand,
                const std::function<void(const char*)>& report) {
    // Line offsets are plain byte offsets, whatever the depth: a 12-bit line of 3 pixels is 5 bytes long.
    const auto* in = static_cast<const unsigned char*>(src) + line * srcStride;
    char* out = static_cast<char*>(dst) + line * dstStride;
    switch (bitsPerSample) {
    case 1:
        for (unsigned i = 0; i < count; ++i)
            out[i] = static_cast<char>((in[i / 8] >> (7 - i % 8)) & 1 ? 0xFF : 0);
        return true;
    case 2:
    case 4:
    case 6:
        unpackPacked(reinterpret_cast<std::uint8_t*>(out), in, count, bitsPerSample, expand);
        return true;
    case 8:
        // Whole-byte depths are copied as they are, without changing byte order.
        std::memcpy(out, in, count);
        return true;
    case 10:
    case 12:
    case 14:
        unpackPacked(reinterpret_cast<std::uint16_t*>(out), in, count, bitsPerSample, expand);
        return true;
    case 16:
        std::memcpy(out, in, std::size_t(count) * 2);
        return true;
    case 24:
        // Each 3-byte sample takes 4 output bytes. Without expand the bytes are stored after a
        // zero byte. With expand they are stored before a 0xFF byte.
        for (unsigned i = 0; i < count; ++i, in += 3, out += 4) {
            const char bytes[4] = {
                static_cast<char>(expand ? in[0] : 0), static_cast<char>(expand ? in[1] : in[0]),
                static_cast<char>(expand ? in[2] : in[1]), static_cast<char>(expand ? 0xFF : in[2])};
            std::memcpy(out, bytes, 4);
        }
        return true;
    case 32:
        std::memcpy(out, in, std::size_t(count) * 4);
        return true;
    default:
        // Nothing is written: a caller that went on would hand out whatever its line held.
        if (report)
            report("unexpected bits per sample");
        return false;
    }
}

void TifFileDevice::BaseFormat::currentDataRGB(void* dst, unsigned long dstStride, const void* src,
                                               unsigned long srcStride, unsigned width, unsigned rows) {
    // libtiff fills RGBA rasters bottom-up: output row r is raster row rows - 1 - r.
    const auto* in = static_cast<const unsigned char*>(src);
    auto* out = static_cast<unsigned char*>(dst);
    for (unsigned r = 0; r < rows; ++r)
        RGBAtoBGR(out + std::uint64_t(r) * dstStride, in + std::uint64_t(rows - 1 - r) * srcStride, width);
}

void TifFileDevice::BaseFormat::checkPaletteLoaded(TifReadContext& ctx, const TifStoredLayout& layout) {
    // A null result means there is nothing to report. This covers images that are not palette
    // images and colour maps that are already loaded.
    if (const char* why = loadPalette(layout))
        ctx.fail(why);
}

const char* TifFileDevice::BaseFormat::loadPalette(const TifStoredLayout& layout) {
    if (layout.tags.photometric != PHOTOMETRIC_PALETTE)
        return nullptr;
    const std::uint32_t bits = layout.tags.bitsPerSample;
    if (bits > 16)
        return "unsupported bitdepth";
    // A palette of depth bits has 1 << bits entries. Each entry is blue, green and red, stored as
    // one byte each up to 8 bits and as 16-bit values above that; 8 bits give 256 × 3 bytes.
    const std::size_t entries = std::size_t(1) << bits, entryBytes = bits <= 8 ? 3 : 6;
    // A palette of exactly the expected size counts as loaded, so the colour map is not fetched
    // again.
    if (palette.size() == entries * entryBytes)
        return nullptr;
    std::uint16_t* red = nullptr;
    std::uint16_t* green = nullptr;
    std::uint16_t* blue = nullptr;
    // TIFFGetField returns 1 on success. The three arrays each hold one value per entry.
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || !red || !green || !blue)
        return "missing colormap";
    palette.resize(entries * entryBytes);
    for (std::size_t i = 0; i < entries; ++i) {
        if (bits <= 8) {
            // For depths of 8 bits or less, only the high byte of each 16-bit colour map value is
            // kept.
            palette[3 * i] = static_cast<char>(blue[i] >> 8);
            palette[3 * i + 1] = static_cast<char>(green[i] >> 8);
            palette[3 * i + 2] = static_cast<char>(red[i] >> 8);
        } else {
            const std::uint16_t entry[3] = {blue[i], green[i], red[i]};
            std::memcpy(palette.data() + 6 * i, entry, 6);
        }
    }
    return nullptr;
}

bool TifFileDevice::BaseFormat::currentData(TifReadContext& ctx, const TifStoredLayout& layout,
                                            TifBlockScratch& s, void* dst, unsigned long dstStride, void* src,
                                            unsigned long srcSize, unsigned long srcStride, unsigned width,
                                            unsigned rows, unsigned short plane) const {
    if (!dst || dstStride == 0)
        throw std::invalid_argument("TifFileDevice::BaseFormat::currentData got null dst argument");
    // Every one of the rows must fit inside srcSize at srcStride bytes per row.
    if (!src || srcSize == 0 || width == 0 || rows == 0 || std::uint64_t(srcStride) * rows > srcSize)
        throw std::invalid_argument("TifFileDevice::BaseFormat::currentData got null src argument");
    const Fields& f = layout.tags;
    const std::uint32_t photometric = f.photometric, planar = f.planarConfig, spp = f.samplesPerPixel;
    if (photometric == PHOTOMETRIC_MINISWHITE) {
        // The whole source buffer, all srcSize bytes, goes to invertBytes before any unpacking.
        invertBytes(src, srcSize);
    }
    if (layout.halfFloat) {
        // 16-bit floats become the 32-bit floats the device hands out.
        const unsigned long halves = srcStride / 2;
        // Each row of 2-byte halves becomes a row of 4-byte floats in scratch. A source stride of
        // 10 gives 5 halves and a 20-byte row. All later steps then read src, srcStride and
        // srcSize from the widened copy.
        s.widened.resize(std::size_t(rows) * halves * 4);
        for (unsigned r = 0; r < rows; ++r) {
            const char* in = static_cast<const char*>(src) + std::uint64_t(r) * srcStride;
            char* out = s.widened.data() + std::uint64_t(r) * halves * 4;
            for (unsigned long i = 0; i < halves; ++i)
                storeSample<float>(out + 4 * i, halfToFloat(loadSample<std::uint16_t>(in + 2 * i)));
        }
        src = s.widened.data();
        srcStride = halves * 4;
        srcSize = rows * srcStride;
    }
    const std::uint32_t bits = f.bitsPerSample;
    const std::function<void(const char*)> report = [&ctx](const char* message) { ctx.fail(message); };
    const auto* in = static_cast<const unsigned char*>(src);
    char* out = static_cast<char*>(dst);

    if (photometric == PHOTOMETRIC_RGB) {
        if (planar == PLANARCONFIG_SEPARATE) {
            // Each separate plane holds one sample per pixel, so each row is width samples.
            for (unsigned r = 0; r < rows; ++r)
                if (!unpackSamples(dst, dstStride, src, srcStride, r, f, width, report))
                    return false;
            return true;
        }
        if (planar != PLANARCONFIG_CONTIG) {
            ctx.fail("unknown planarconfig");
            return false;
        }
        if (bits > 32) {
            ctx.fail("unexpected bits per sample (RGB contig)");
            return false;
        }
        const unsigned size = elementBytes(bits);
        for (unsigned r = 0; r < rows; ++r) {
            const char* samples = reinterpret_cast<const char*>(in) + std::uint64_t(r) * srcStride;
            if (bits != 8 && bits != 16 && bits != 32) {
                s.line.resize(std::size_t(spp) * width * size);
                if (!unpackSamples(s.line.data(), 0, samples, 0, 0, f, spp * width, report))
                    return false;
                samples = s.line.data();
            }
            // For 8-bit RGBA, spp is 4. Each 4-byte pixel becomes 3 bytes in blue, green, red
            // order and the fourth sample is dropped.
            reverseColour(size, out + std::uint64_t(r) * dstStride, samples, width, spp);
        }
        return true;
    }
    if (photometric == PHOTOMETRIC_PALETTE) {
        if (planar != PLANARCONFIG_CONTIG && planar != PLANARCONFIG_SEPARATE) {
            ctx.fail("unknown planarconfig");
            return false;
        }
        // Deeper indexes were reported when the colour map was looked for.
        if (bits > 16)
            return false;
        const bool indexed = bits == 2 || bits == 4 || bits == 8 || bits == 16;
        if (!indexed) {
            // ctx.fail is called once for each row before returning.
            for (unsigned r = 0; r < rows; ++r)
                ctx.fail("unexpected bits per sample (palette)");
            return false;
        }
        // Without its colour map (reported when it was looked for) a palette image converts nothing.
        const std::size_t entryBytes = bits <= 8 ? 3 : 6;
        // The size is checked against the depth, so a palette loaded for a different depth is not
        // used.
        if (palette.size() != (std::size_t(1) << bits) * entryBytes)
            return false;
        const unsigned elementSize = bits <= 8 ? 1 : 2;
        for (unsigned r = 0; r < rows; ++r) {
            const unsigned char* indexes = in + std::uint64_t(r) * srcStride;
            char* pixels = out + std::uint64_t(r) * dstStride;
            if (planar == PLANARCONFIG_CONTIG) {
                // Each pixel gets its whole entry: 3 bytes up to 8 bits, 6 bytes above.
                for (unsigned x = 0; x < width; ++x)
                    std::memcpy(pixels + std::uint64_t(x) * entryBytes,
                                palette.data() + std::size_t(paletteIndex(indexes, x, bits)) * entryBytes,
                                entryBytes);
            } else {
                // Colour planes in the order of RGB planes (red first), so that a packed copy of a palette
                // image is the same whichever planar configuration it was stored in.
                const std::size_t element = 2 - std::min<unsigned short>(plane, 2);
                // Palette entries are stored blue, green, red. So plane 0 reads element 2 (red),
                // plane 1 reads green, and plane 2 or any higher plane reads element 0 (blue).
                for (unsigned x = 0; x < width; ++x)
                    std::memcpy(pixels + std::uint64_t(x) * elementSize,
                                palette.data() + std::size_t(paletteIndex(indexes, x, bits)) * entryBytes +
                                    element * elementSize,
                                elementSize);
            }
        }
        return true;
    }
    // Contiguous rows interleave spp samples per pixel. A separate plane holds one sample per
    // pixel.
    const unsigned count = planar == PLANARCONFIG_CONTIG ? width * spp : width;
    if (bits == 8 || bits == 16 || bits == 32) {
        // Whole samples: each row is a copy.
        const std::size_t rowBytes = std::size_t(count) * (bits / 8);
        for (unsigned r = 0; r < rows; ++r) {
            char* to = out + std::uint64_t(r) * dstStride;
            const auto* from = reinterpret_cast<const char*>(in) + std::uint64_t(r) * srcStride;
            // ctx.streamingRows chooses detail::copyStreaming in place of memcpy for the same
            // bytes.
            if (ctx.streamingRows)
                detail::copyStreaming(to, from, rowBytes);
            else
                std::memcpy(to, from, rowBytes);
        }
        return true;
    }
    // Depths that are not whole bytes go through unpackSamples row by row. It stops at the first
    // row that fails.
    for (unsigned r = 0; r < rows; ++r)
        if (!unpackSamples(dst, dstStride, src, srcStride, r, f, count, report))
            return false;
    return true;
}

} // namespace Zan
