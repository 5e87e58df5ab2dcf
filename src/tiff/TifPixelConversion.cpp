// The read side of the plain TIFF format: strips and tiles decoded (by libtiff, or by this code for Deflate
// and uncompressed blocks) and converted into the caller's pixel layout (bytes, 16-bit or 32-bit words per
// component, colour pixels blue, green, red).

#include <tiff/detail/TifFileDeviceImpl.h>

#include <io/Exception.h>
#include <io/ParallelFor.h>
#include <io/detail/RowCopy.h>

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace Zan {

namespace {

using detail::loadSample;
using detail::storeSample;

// Bits [bit, bit + bits) of a line, most significant bit first, touching only the bytes that hold them.
inline std::uint32_t packedSample(const unsigned char* line, std::uint64_t bit, unsigned bits) {
    const unsigned char* p = line + bit / 8;
    const unsigned skip = static_cast<unsigned>(bit % 8);
    const unsigned span = (skip + bits + 7) / 8;
    std::uint64_t word = 0;
    for (unsigned i = 0; i < span; ++i)
        word = word << 8 | p[i];
    return static_cast<std::uint32_t>(word >> (span * 8 - skip - bits)) & ((std::uint32_t(1) << bits) - 1);
}

template <typename T>
void unpackPacked(T* out, const unsigned char* in, unsigned count, unsigned bits, bool expand) {
    constexpr unsigned width = sizeof(T) * 8;
    const unsigned shift = width - bits;
    const std::uint32_t fill = (std::uint32_t(1) << shift) - 1;
    for (unsigned i = 0; i < count; ++i) {
        const std::uint32_t v = packedSample(in, std::uint64_t(i) * bits, bits);
        storeSample<T>(reinterpret_cast<char*>(out + i), static_cast<T>(expand ? v << shift | fill : v));
    }
}

unsigned elementBytes(unsigned bits) {
    return bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
}

// Pixel x's samples at in + x * span elements become three elements, the third sample first.
template <typename T>
void reverseColour(char* out, const char* in, unsigned width, unsigned span) {
    constexpr unsigned size = sizeof(T);
    for (unsigned x = 0; x < width; ++x, out += 3 * size, in += span * size) {
        const T first = loadSample<T>(in), second = loadSample<T>(in + size),
                third = loadSample<T>(in + 2 * size);
        storeSample<T>(out, third);
        storeSample<T>(out + size, second);
        storeSample<T>(out + 2 * size, first);
    }
}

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
    if (bits == 8)
        return line[x];
    if (bits == 16)
        return loadSample<std::uint16_t>(reinterpret_cast<const char*>(line) + 2 * x);
    return packedSample(line, std::uint64_t(x) * bits, bits);
}

std::string tooLarge(std::uint64_t bytes) {
    return "decoded, it would take " + std::to_string(bytes) + " bytes, above the limit of " +
           std::to_string(TifFileDevice::BaseFormat::maxBlockBytes);
}

// What libtiff said about a decode that did not give its block.
std::string complaint(const TifMessageCapture& messages) {
    if (messages.warned())
        return "libtiff warns: " + messages.first();
    return messages.first().empty() ? "nothing decoded" : messages.first();
}

std::string blockName(bool tile, std::uint32_t index) {
    return (tile ? "tile " : "strip ") + std::to_string(index);
}

void invertBytes(void* bytes, std::uint64_t count) {
    auto* b = static_cast<unsigned char*>(bytes);
    for (std::uint64_t i = 0; i < count; ++i)
        b[i] = static_cast<unsigned char>(~b[i]);
}

// Bytes of one pixel as the device hands it out.
std::uint64_t pixelBytesOf(const TifFileDevice::Fields& f) {
    return std::uint64_t(presentedComponents(f)) * presentedBitsStored(f) / 8;
}

void clearRows(char* dst, unsigned long stride, std::uint64_t rowBytes, std::uint64_t rows) {
    for (std::uint64_t r = 0; r < rows; ++r)
        std::memset(dst + r * stride, 0, rowBytes);
}

// Elements of a line that hold bits-wide two's-complement samples (24-bit ones in their high three bytes,
// as unpackLine leaves them) become the same values in the element's width.
template <typename T>
void signExtend(char* line, unsigned count, unsigned bits) {
    using S = std::make_signed_t<T>;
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
    if (!unpackLine(dst, dstStride, src, srcStride, line, bits, count, bits <= 8 && !isSigned, report))
        return false;
    if (isSigned && bits != 8 && bits != 16 && bits != 32) {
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

// ---- What libtiff does to a block after its codec, for the blocks this code decodes itself.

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

// libtiff's byte swap of the samples of a file in the other byte order: 16, 24 and 32-bit samples of the
// bytes; other depths stay as they are.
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

// Undoes the predictor and the byte swap that libtiff runs after the codec over bytes decoded bytes in
// rows of rowBytes; false where libtiff would fail the block (rows that do not divide into whole samples).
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

// Rows at least this long go from the file straight to the caller's rows, one part of a scattered read each.
constexpr std::uint64_t scatteredRowBytes = 2048;
// The most bytes one read of blocks that follow each other in the file takes: into the caller's rows, and
// into scratch that should stay in the cache until its rows are copied out.
constexpr std::uint64_t maxDirectRunBytes = std::uint64_t(4) << 20;
constexpr std::uint64_t maxScratchRunBytes = std::uint64_t(1) << 20;
// Runs are cut to leave every worker several, but not below this: a read of less is not worth two.
constexpr std::uint64_t minRunShare = std::uint64_t(64) << 10;
// The most blocks of a plane planned and decoded together: their bookkeeping stays small beside the plane.
constexpr std::uint64_t maxBatchBlocks = 4096;

// Copies bytes bytes of a row to the caller, past the cache when streaming.
void copyOut(char* to, const char* from, std::uint64_t bytes, bool streaming) {
    if (streaming)
        detail::copyStreaming(to, from, static_cast<std::size_t>(bytes));
    else
        std::memcpy(to, from, static_cast<std::size_t>(bytes));
}

// Samples that reach the caller as they are stored: whole bytes, words or double words of grey or of one
// colour plane.
bool plainSamples(const TifStoredLayout& layout) {
    const TifFileDevice::Fields& f = layout.tags;
    const std::uint32_t bits = f.bitsPerSample, photometric = f.photometric;
    const bool plain = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK ||
                       (photometric == PHOTOMETRIC_RGB && f.planarConfig == PLANARCONFIG_SEPARATE);
    return plain && !layout.halfFloat && (bits == 8 || bits == 16 || bits == 32);
}

} // namespace

float halfToFloat(std::uint16_t half) {
    const std::uint32_t sign = std::uint32_t(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1Fu;
    std::uint32_t mantissa = half & 0x3FFu;
    std::uint32_t bits = 0;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | mantissa << 13;
    } else if (exponent != 0) {
        bits = sign | (exponent + 112) << 23 | mantissa << 13;
    } else if (mantissa != 0) {
        // Subnormal: normalise the mantissa.
        std::uint32_t e = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | e << 23 | (mantissa & 0x3FFu) << 13;
    } else {
        bits = sign;
    }
    return std::bit_cast<float>(bits);
}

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

// ---- Loading

void TifReadContext::fail(const std::string& message) {
    if (collected_) {
        collected_->push_back(message);
        return;
    }
    ++failures_;
    if (firstFailure_ && firstFailure_->empty())
        *firstFailure_ = message;
    if (stopOnError_)
        throw std::runtime_error(message);
}

void TifReadContext::checkAbort() const {
    if (abortFlag && std::atomic_ref<bool>(*abortFlag).load(std::memory_order_relaxed))
        throw Exception::Aborted();
}

int TifReadContext::workersFor(std::uint64_t bytes, std::size_t count) const {
    std::uint64_t cores = threads < 1 ? 1 : static_cast<std::uint64_t>(threads);
    if (threads < 0) {
        const unsigned hardware = std::thread::hardware_concurrency();
        cores = hardware == 0 ? 1 : hardware;
    }
    const std::uint64_t byBytes = bytes / std::max<std::uint64_t>(bytesPerWorker, 1);
    return static_cast<int>(
        std::max<std::uint64_t>(1, std::min({cores, byBytes, std::uint64_t(count), std::uint64_t(256)})));
}

void TifDeflateCloser::operator()(libdeflate_decompressor* d) const {
    libdeflate_free_decompressor(d);
}

bool TifFileDevice::BaseFormat::sizeBuffer(std::uint64_t bytes) {
    if (bytes == 0 || bytes > maxBlockBytes)
        return false;
    if (buffer.size() != bytes)
        buffer.resize(static_cast<std::size_t>(bytes));
    return true;
}

std::string TifFileDevice::BaseFormat::blockFailure(const char* operation, const TifStoredLayout& layout,
                                                    const std::string& block, const std::string& why) const {
    return std::string(operation) + " failed: " + block + " of directory " +
           std::to_string(layout.directory) + " of " +
           (fileName.empty() ? std::string("a TIFF in memory") : "\"" + fileName + "\"") + ": " + why;
}

void TifFileDevice::BaseFormat::failBlock(TifReadContext& ctx, const TifStoredLayout& layout,
                                          const Block& block, const std::string& why) const {
    ctx.fail(blockFailure(block.tile ? "TIFFReadEncodedTile" : "TIFFReadEncodedStrip", layout,
                          blockName(block.tile, block.index), why));
}

TifFileDevice::BaseFormat::Stored TifFileDevice::BaseFormat::storedBlock(TifReadContext& ctx,
                                                                         const TifStoredLayout& layout,
                                                                         Block& block) const {
    const std::uint64_t offset = TIFFGetStrileOffset(tif, block.index),
                        count = TIFFGetStrileByteCount(tif, block.index);
    block.offset = offset;
    block.count = count;
    const std::uint32_t blocks = block.tile ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // Writers of sparse files leave out blocks that hold nothing; readers take them for zeros.
    if (offset == 0 && count == 0 && block.index < blocks)
        return Stored::LeftOut;
    const bool inFile = count != 0 && offset <= fileBytes && count <= fileBytes - offset;
    // Uncompressed blocks are their pixels: fewer bytes cannot decode.
    const bool whole = layout.tags.compression != COMPRESSION_NONE || count >= block.decodedBytes;
    if (inFile && whole)
        return Stored::InFile;
    const std::string where = std::to_string(count) + " bytes at offset " + std::to_string(offset);
    const std::string why =
        count == 0 ? "no bytes at offset " + std::to_string(offset)
        : inFile   ? where + " hold fewer than its " + std::to_string(block.decodedBytes) + " bytes"
                   : where + " lie beyond the file's " + std::to_string(fileBytes) + " bytes";
    failBlock(ctx, layout, block, why);
    return Stored::Failed;
}

bool TifFileDevice::BaseFormat::decodeBlock(TifReadContext& ctx, const TifStoredLayout& layout,
                                            const Block& block, void* dst, std::uint64_t size) {
    const TifMessageCapture messages(tif);
    const tmsize_t n = block.tile ? TIFFReadEncodedTile(tif, block.index, dst, static_cast<tmsize_t>(size))
                                  : TIFFReadEncodedStrip(tif, block.index, dst, static_cast<tmsize_t>(size));
    // libtiff reports a block decoded with all its bytes, or nothing; a warning during the decode means it
    // filled what the data did not give.
    if (n > 0 && static_cast<std::uint64_t>(n) >= block.decodedBytes && !messages.warned())
        return true;
    failBlock(ctx, layout, block,
              n > 0 && !messages.warned() && messages.first().empty()
                  ? std::to_string(n) + " of " + std::to_string(block.decodedBytes) + " bytes"
                  : complaint(messages));
    return false;
}

bool TifFileDevice::BaseFormat::loadBlock(TifReadContext& ctx, const TifStoredLayout& layout,
                                          const Block& block, std::uint64_t size) {
    if (!sizeBuffer(size)) {
        failBlock(ctx, layout, block, tooLarge(size));
        return false;
    }
    return decodeBlock(ctx, layout, block, buffer.data(), buffer.size());
}

TifFileDevice::BaseFormat::Stored
TifFileDevice::BaseFormat::rgbaBlocks(TifReadContext& ctx, const TifStoredLayout& layout, bool tile,
                                      unsigned x, unsigned y, unsigned rows, const std::string& name) const {
    // The colour planes and an alpha plane are what libtiff's RGBA interface reads.
    const Fields& f = layout.tags;
    const unsigned planes = f.planarConfig == PLANARCONFIG_SEPARATE ? std::min(f.samplesPerPixel, 4u) : 1;
    unsigned leftOut = 0;
    for (unsigned s = 0; s < planes; ++s) {
        const auto sample = static_cast<std::uint16_t>(s);
        Block block = tile ? Block{true, TIFFComputeTile(tif, x, y, 0, sample), TIFFTileSize64(tif)}
                           : Block{false, TIFFComputeStrip(tif, y, sample), TIFFVStripSize64(tif, rows)};
        const Stored where = storedBlock(ctx, layout, block);
        if (where == Stored::Failed)
            return where;
        leftOut += where == Stored::LeftOut;
    }
    if (leftOut == 0)
        return Stored::InFile;
    if (leftOut == planes)
        return Stored::LeftOut;
    ctx.fail(blockFailure(tile ? "TIFFReadRGBATile" : "TIFFReadRGBAStrip", layout, name,
                          "some of its sample planes are left out, others not"));
    return Stored::Failed;
}

// libtiff's RGBA reads are told to stop at the first failure: going on, they hand out whatever their
// buffers held for the blocks they could not decode.
TifFileDevice::BaseFormat::Stored TifFileDevice::BaseFormat::loadRGBA(TifReadContext& ctx,
                                                                      const TifStoredLayout& layout,
                                                                      bool tile, unsigned x, unsigned y) {
    const Fields& f = layout.tags;
    const std::string name = tile ? "tile at (" + std::to_string(x) + ", " + std::to_string(y) + ")"
                                  : "strip at row " + std::to_string(y);
    const std::uint32_t blockWidth = tile ? f.tileWidth : f.width,
                        blockHeight = tile ? f.tileLength : f.rowsPerStrip;
    const Stored where = rgbaBlocks(ctx, layout, tile, x, y,
                                    tile ? f.tileLength : std::min(f.rowsPerStrip, f.height - y), name);
    if (where != Stored::InFile)
        return where;
    const char* operation = tile ? "TIFFReadRGBATile" : "TIFFReadRGBAStrip";
    const std::uint64_t bytes = std::uint64_t(blockWidth) * blockHeight * 4;
    if (!sizeBuffer(bytes)) {
        ctx.fail(blockFailure(operation, layout, name, tooLarge(bytes)));
        return Stored::Failed;
    }
    auto* raster = reinterpret_cast<std::uint32_t*>(buffer.data());
    const TifMessageCapture messages(tif);
    // An image of one block is read whole first.
    const bool oneBlock = f.width <= blockWidth && f.height <= blockHeight;
    const bool whole = !oneBlock || TIFFReadRGBAImage(tif, f.width, f.height, raster, 1) == 1;
    const bool read = whole && (tile ? TIFFReadRGBATileExt(tif, x, y, raster, 1)
                                     : TIFFReadRGBAStripExt(tif, y, raster, 1)) == 1;
    if (read && !messages.warned())
        return Stored::InFile;
    ctx.fail(blockFailure(whole ? operation : "TIFFReadRGBAImage", layout, name, complaint(messages)));
    return Stored::Failed;
}

// ---- Reading strips, tiles and planes

void TifFileDevice::BaseFormat::requireInside(const Fields& f, long planeCount, unsigned x, unsigned y,
                                              unsigned short plane, const char* operation) const {
    if (x >= f.width || y >= f.height || plane >= planeCount)
        throw std::invalid_argument("TifFileDevice::BaseFormat::" + std::string(operation) + ": pixel (" +
                                    std::to_string(x) + ", " + std::to_string(y) + ") of plane " +
                                    std::to_string(plane) + " outside the image of " +
                                    std::to_string(f.width) + " x " + std::to_string(f.height) +
                                    " pixels and " + std::to_string(planeCount) + " planes");
}

void TifFileDevice::BaseFormat::clearPixels(void* dst, unsigned long stride, std::uint64_t pixelBytes,
                                            unsigned columns, unsigned rows) {
    clearRows(static_cast<char*>(dst), stride, columns * pixelBytes, rows);
}

unsigned short TifFileDevice::BaseFormat::samplePlane(const TifStoredLayout& layout,
                                                      unsigned short plane) const {
    // Every colour plane of a palette image looks its colour up from the one plane of indexes.
    return layout.tags.photometric == PHOTOMETRIC_PALETTE ? 0 : plane;
}

bool TifFileDevice::BaseFormat::decodesInPlace(const TifStoredLayout& layout, unsigned long stride,
                                               std::uint64_t rowBytes) const {
    return plainSamples(layout) && stride == rowBytes;
}

TifFileDevice::BaseFormat::BlockRead TifFileDevice::BaseFormat::stripRead(const TifStoredLayout& layout,
                                                                          char* dst, unsigned long stride,
                                                                          unsigned row, unsigned rows,
                                                                          unsigned short plane) const {
    BlockRead read;
    read.block = {false, TIFFComputeStrip(tif, row, samplePlane(layout, plane)), TIFFVStripSize64(tif, rows)};
    read.dst = dst;
    read.stride = stride;
    read.rowBytes = TIFFScanlineSize64(tif);
    read.bufferBytes = TIFFStripSize64(tif);
    read.columns = layout.tags.width;
    read.rows = rows;
    read.wholeRows = true;
    read.plane = plane;
    return read;
}

TifFileDevice::BaseFormat::BlockRead TifFileDevice::BaseFormat::tileRead(const TifStoredLayout& layout,
                                                                         char* dst, unsigned long stride,
                                                                         unsigned x, unsigned y,
                                                                         unsigned columns, unsigned rows,
                                                                         unsigned short plane) const {
    BlockRead read;
    read.block = {true, TIFFComputeTile(tif, x, y, 0, samplePlane(layout, plane)), TIFFTileSize64(tif)};
    read.dst = dst;
    read.stride = stride;
    read.rowBytes = TIFFTileRowSize64(tif);
    read.bufferBytes = read.block.decodedBytes;
    read.columns = columns;
    read.rows = rows;
    // A whole tile whose rows are the caller's (a tile as wide as the image) decodes in place too.
    read.wholeRows = columns == layout.tags.tileWidth && rows == layout.tags.tileLength;
    read.plane = plane;
    return read;
}

unsigned TifFileDevice::BaseFormat::convertStrip(TifReadContext& ctx, const TifStoredLayout& layout,
                                                 char* dst, unsigned long stride, unsigned row, unsigned rows,
                                                 unsigned short plane) {
    const Fields& f = layout.tags;
    if (f.useRgba) {
        if (loadRGBA(ctx, layout, false, 0, row) != Stored::InFile)
            return 0;
        currentDataRGB(dst, stride, buffer.data(), std::uint64_t(f.width) * 4, f.width, rows);
        return rows;
    }
    BlockRead read = stripRead(layout, dst, stride, row, rows, plane);
    return convertBlock(ctx, layout, read, true);
}

unsigned TifFileDevice::BaseFormat::convertTile(TifReadContext& ctx, const TifStoredLayout& layout, char* dst,
                                                unsigned long stride, unsigned x, unsigned y,
                                                unsigned columns, unsigned rows, unsigned short plane) {
    const Fields& f = layout.tags;
    if (f.useRgba) {
        if (loadRGBA(ctx, layout, true, x, y) != Stored::InFile)
            return 0;
        // The raster is a whole tile, its top row last.
        const std::uint64_t rasterStride = std::uint64_t(f.tileWidth) * 4;
        currentDataRGB(dst, stride, buffer.data() + (f.tileLength - rows) * rasterStride, rasterStride,
                       columns, rows);
        return rows;
    }
    BlockRead read = tileRead(layout, dst, stride, x, y, columns, rows, plane);
    return convertBlock(ctx, layout, read, true);
}

unsigned TifFileDevice::BaseFormat::convertBlock(TifReadContext& ctx, const TifStoredLayout& layout,
                                                 BlockRead& read, bool own) {
    Block& block = read.block;
    if (read.rowBytes == 0 || block.decodedBytes == 0) {
        failBlock(ctx, layout, block, "libtiff gives its rows no size");
        return 0;
    }
    if (storedBlock(ctx, layout, block) != Stored::InFile)
        return 0;
    // A colour map that cannot be loaded is reported by the conversion below.
    unsigned produced = 0;
    if (own && layout.decoder != TifBlockDecoder::Libtiff && !loadPalette(layout) &&
        decodeOwn(ctx, layout, scratch, read, &produced))
        return produced;
    if (read.wholeRows && decodesInPlace(layout, read.stride, read.rowBytes) &&
        block.decodedBytes == std::uint64_t(read.rows) * read.rowBytes) {
        // The samples need no conversion: the block decodes straight into the caller's rows.
        if (!decodeBlock(ctx, layout, block, read.dst, block.decodedBytes))
            return 0;
        if (layout.tags.photometric == PHOTOMETRIC_MINISWHITE)
            invertBytes(read.dst, block.decodedBytes);
        return read.rows;
    }
    if (!loadBlock(ctx, layout, block, read.bufferBytes))
        return 0;
    checkPaletteLoaded(ctx, layout);
    return currentData(ctx, layout, scratch, read.dst, read.stride, buffer.data(), block.decodedBytes,
                       read.rowBytes, read.columns, read.rows, read.plane)
               ? read.rows
               : 0;
}

bool TifFileDevice::BaseFormat::inflateBlock(TifBlockScratch& s, const TifStoredLayout& layout,
                                             const BlockRead& read, char* out) const {
    const Block& block = read.block;
    IoDevice* device = byteDevice();
    if (!device || block.count == 0 || block.count > maxBlockBytes ||
        block.offset > static_cast<std::uint64_t>(std::numeric_limits<long>::max()))
        return false;
    if (s.raw.size() < block.count)
        s.raw.resize(static_cast<std::size_t>(block.count));
    const auto count = static_cast<unsigned long>(block.count);
    if (device->readAt(static_cast<long>(block.offset), s.raw.data(), count) != count)
        return false;
    if (!s.inflater)
        s.inflater.reset(libdeflate_alloc_decompressor());
    // Without a count of the bytes written, libdeflate succeeds only when the stream fills the block
    // exactly.
    return s.inflater &&
           libdeflate_zlib_decompress(s.inflater.get(), s.raw.data(), count, out,
                                      static_cast<std::size_t>(block.decodedBytes),
                                      nullptr) == LIBDEFLATE_SUCCESS &&
           undoStorage(layout, out, block.decodedBytes, read.rowBytes, s.line);
}

bool TifFileDevice::BaseFormat::decodeOwn(TifReadContext& ctx, const TifStoredLayout& layout,
                                          TifBlockScratch& s, const BlockRead& read,
                                          unsigned* produced) const {
    *produced = 0;
    const Block& block = read.block;
    const std::uint64_t bytes = block.decodedBytes;
    IoDevice* device = byteDevice();
    // The offset lies inside the file (storedBlock saw to it), so it is a position of the device.
    if (!device || bytes > maxBlockBytes || block.count > maxBlockBytes ||
        block.offset > static_cast<std::uint64_t>(std::numeric_limits<long>::max()))
        return false;
    const auto at = static_cast<long>(block.offset);
    const bool inPlace = read.wholeRows && decodesInPlace(layout, read.stride, read.rowBytes) &&
                         bytes == read.rows * read.rowBytes;
    char* decoded = nullptr;
    try {
        if (layout.decoder == TifBlockDecoder::Uncompressed && plainSamples(layout)) {
            // The rows go straight to the caller's: one scattered read, the bytes of each row beyond the
            // caller's columns into a scratch row.
            const std::uint64_t used = read.columns * pixelBytesOf(layout.tags);
            if (used > read.rowBytes || read.rows == 0)
                return false;
            const std::uint64_t skip = read.rowBytes - used;
            const bool contiguous = skip == 0 && read.stride == used;
            // A scattered read pays the system a good part of a copy for each row it writes: short rows are
            // read into scratch and copied.
            if (!contiguous && used < scatteredRowBytes) {
                const std::uint64_t wanted = read.rows * read.rowBytes - skip;
                s.block.resize(static_cast<std::size_t>(wanted));
                if (device->readAt(at, s.block.data(), static_cast<unsigned long>(wanted)) != wanted)
                    return false;
                if (layout.byteSwapped)
                    swapSamples(s.block.data(), wanted, layout.storedBits());
                if (layout.tags.photometric == PHOTOMETRIC_MINISWHITE)
                    invertBytes(s.block.data(), wanted);
                for (unsigned r = 0; r < read.rows; ++r)
                    copyOut(read.dst + std::uint64_t(r) * read.stride,
                            s.block.data() + std::uint64_t(r) * read.rowBytes, used, ctx.streamingRows);
                *produced = read.rows;
                return true;
            }
            s.parts.clear();
            if (skip == 0 && read.stride == used) {
                s.parts.push_back({read.dst, static_cast<unsigned long>(used * read.rows)});
            } else {
                s.skipped.resize(static_cast<std::size_t>(skip));
                for (unsigned r = 0; r < read.rows; ++r) {
                    s.parts.push_back(
                        {read.dst + std::uint64_t(r) * read.stride, static_cast<unsigned long>(used)});
                    if (skip != 0 && r + 1 < read.rows)
                        s.parts.push_back({s.skipped.data(), static_cast<unsigned long>(skip)});
                }
            }
            const std::uint64_t wanted = read.rows * read.rowBytes - skip;
            if (device->readScattered(at, s.parts.data(), s.parts.size()) != wanted)
                return false;
            for (unsigned r = 0; r < read.rows; ++r) {
                char* row = read.dst + std::uint64_t(r) * read.stride;
                if (layout.byteSwapped)
                    swapSamples(row, used, layout.storedBits());
                if (layout.tags.photometric == PHOTOMETRIC_MINISWHITE)
                    invertBytes(row, used);
            }
            *produced = read.rows;
            return true;
        }
        if (layout.decoder == TifBlockDecoder::Uncompressed) {
            s.block.resize(static_cast<std::size_t>(bytes));
            if (device->readAt(at, s.block.data(), static_cast<unsigned long>(bytes)) != bytes)
                return false;
            decoded = s.block.data();
            if (!undoStorage(layout, decoded, bytes, read.rowBytes, s.line))
                return false;
        } else {
            if (!inPlace)
                s.block.resize(static_cast<std::size_t>(bytes));
            decoded = inPlace ? read.dst : s.block.data();
            if (!inflateBlock(s, layout, read, decoded))
                return false;
        }
    } catch (const std::exception&) {
        // What the byte device could not read, libtiff reads again and reports.
        return false;
    }
    if (inPlace) {
        if (layout.tags.photometric == PHOTOMETRIC_MINISWHITE)
            invertBytes(decoded, bytes);
        *produced = read.rows;
        return true;
    }
    *produced = currentData(ctx, layout, s, read.dst, read.stride, decoded, bytes, read.rowBytes,
                            read.columns, read.rows, read.plane)
                    ? read.rows
                    : 0;
    return true;
}

bool TifFileDevice::BaseFormat::readOwnBlocks(TifReadContext& ctx, const TifStoredLayout& layout, char* dst,
                                              unsigned long stride, unsigned short plane) {
    const Fields& f = layout.tags;
    const bool striped = f.rowsPerStrip != 0;
    if (layout.decoder == TifBlockDecoder::Libtiff || f.useRgba ||
        (!striped && (f.tileWidth == 0 || f.tileLength == 0)))
        return false;
    // A palette image whose colour map cannot be loaded is read block by block, which reports it.
    if (loadPalette(layout))
        return false;
    requireInside(f, presentedPlanes(f), 0, 0, plane, striped ? "readCurrentStrip" : "readCurrentTile");
    const std::uint64_t pixel = pixelBytesOf(f);
    const std::uint64_t across = striped ? 1 : (std::uint64_t(f.width) + f.tileWidth - 1) / f.tileWidth;
    const std::uint64_t blockHeight = striped ? f.rowsPerStrip : f.tileLength;
    const std::uint64_t blocks = across * ((std::uint64_t(f.height) + blockHeight - 1) / blockHeight);
    // In batches, so that the bookkeeping of a frame of very many small blocks stays small beside it.
    std::vector<BlockJob> jobs;
    for (std::uint64_t first = 0; first < blocks; first += maxBatchBlocks) {
        jobs.clear();
        for (std::uint64_t b = first; b < std::min(blocks, first + maxBatchBlocks); ++b) {
            BlockJob& job = jobs.emplace_back();
            job.band = b / across;
            const std::uint64_t y = job.band * blockHeight, x = b % across * f.tileWidth;
            const auto rows = static_cast<unsigned>(std::min<std::uint64_t>(blockHeight, f.height - y));
            job.read =
                striped ? stripRead(layout, dst + y * stride, stride, static_cast<unsigned>(y), rows, plane)
                        : tileRead(layout, dst + y * stride + x * pixel, stride, static_cast<unsigned>(x),
                                   static_cast<unsigned>(y),
                                   static_cast<unsigned>(std::min<std::uint64_t>(f.tileWidth, f.width - x)),
                                   rows, plane);
            // Strips are one row of blocks: any of them may be read together with the next.
            if (striped)
                job.band = 0;
        }
        decodeJobs(ctx, layout, jobs, stride);
    }
    return true;
}

void TifFileDevice::BaseFormat::decodeJobs(TifReadContext& ctx, const TifStoredLayout& layout,
                                           std::vector<BlockJob>& jobs, unsigned long stride) {
    const Fields& f = layout.tags;
    const std::uint64_t pixel = pixelBytesOf(f);
    // Where the blocks lie is libtiff's to say: looked up here, before any worker starts.
    std::uint64_t bytes = 0;
    for (BlockJob& job : jobs) {
        TifReadContext collect(&job.failures);
        BlockRead& read = job.read;
        if (read.rowBytes == 0 || read.block.decodedBytes == 0)
            failBlock(collect, layout, read.block, "libtiff gives its rows no size");
        else
            job.stored = storedBlock(collect, layout, read.block);
        bytes += read.block.decodedBytes;
    }
    const int workers = ctx.workersFor(bytes, jobs.size());
    if (workerScratch.size() + 1 < static_cast<std::size_t>(workers))
        workerScratch.resize(static_cast<std::size_t>(workers) - 1);
    const bool streaming = ctx.streamingRows;

    // Uncompressed blocks that follow each other in the file are read with one positioned read: strips
    // whose rows are the caller's straight into them, others (the tiles of a row of tiles) into scratch,
    // from which the caller's rows are then written. Runs stay small enough for every worker to have
    // several, and bytes that are swapped or inverted after the read are still in the cache then.
    std::vector<BlockRun> runs;
    const bool uncompressed = layout.decoder == TifBlockDecoder::Uncompressed;
    // Deflate tiles of a row of tiles too: decoded into scratch side by side, their rows are copied out in
    // the caller's order.
    const bool runnable =
        plainSamples(layout) && (uncompressed || (!jobs.empty() && jobs[0].read.block.tile));
    const bool pass = layout.byteSwapped || f.photometric == PHOTOMETRIC_MINISWHITE;
    const std::uint64_t share = std::max(minRunShare, bytes / (4 * std::uint64_t(workers)));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const BlockRead& read = jobs[i].read;
        const bool direct = read.wholeRows && decodesInPlace(layout, read.stride, read.rowBytes) &&
                            read.block.decodedBytes == read.rows * read.rowBytes;
        if (runnable && !runs.empty() && runs.back().direct == direct && jobs[i].stored == Stored::InFile &&
            jobs[i - 1].stored == Stored::InFile && jobs[i].band == jobs[i - 1].band) {
            const BlockRead& last = jobs[i - 1].read;
            BlockRun& run = runs.back();
            const std::uint64_t cap =
                std::min(direct && !pass ? maxDirectRunBytes : maxScratchRunBytes, share);
            const bool follows =
                uncompressed ? read.block.offset == last.block.offset + last.block.decodedBytes &&
                                   (!direct || read.dst == last.dst + std::uint64_t(last.rows) * stride)
                             : !direct;
            if (follows && run.bytes + read.block.decodedBytes <= cap) {
                run.end = i + 1;
                run.bytes += read.block.decodedBytes;
                continue;
            }
        }
        runs.push_back({i, i + 1, direct, read.block.decodedBytes});
    }

    std::atomic<std::size_t> next{0};
    ParallelFor(
        0, workers,
        [&](int worker) {
            TifBlockScratch& s = worker == 0 ? scratch : workerScratch[static_cast<std::size_t>(worker) - 1];
            // Stores that bypass the cache are fenced by the thread that made them.
            const detail::StreamingFence fence(streaming && workers > 1);
            for (std::size_t r = next++; r < runs.size(); r = next++) {
                ctx.checkAbort();
                const BlockRun& run = runs[r];
                if (run.end - run.begin > 1 && readRun(s, layout, jobs.data(), run, streaming))
                    continue;
                for (std::size_t i = run.begin; i < run.end; ++i) {
                    BlockJob& job = jobs[i];
                    if (job.stored == Stored::InFile) {
                        TifReadContext collect(&job.failures);
                        collect.streamingRows = streaming;
                        job.retry = !decodeOwn(collect, layout, s, job.read, &job.produced);
                    }
                    if (!job.retry)
                        clearPixels(job.read.dst + std::uint64_t(job.produced) * stride, stride, pixel,
                                    job.read.columns, job.read.rows - job.produced);
                }
            }
        },
        workers);

    // Failures in the order of the blocks, so that the first one is the same however many workers ran; a
    // block the own decoder did not decode whole goes to libtiff, one at a time.
    for (BlockJob& job : jobs) {
        for (const std::string& failure : job.failures)
            ctx.fail(failure);
        if (job.retry) {
            ctx.checkAbort();
            const unsigned produced = convertBlock(ctx, layout, job.read, false);
            clearPixels(job.read.dst + std::uint64_t(produced) * stride, stride, pixel, job.read.columns,
                        job.read.rows - produced);
        }
    }
}

bool TifFileDevice::BaseFormat::readRun(TifBlockScratch& s, const TifStoredLayout& layout, BlockJob* jobs,
                                        const BlockRun& run, bool streaming) const {
    const Block& first = jobs[run.begin].read.block;
    IoDevice* device = byteDevice();
    if (!device || first.offset > static_cast<std::uint64_t>(std::numeric_limits<long>::max()))
        return false;
    char* target = run.direct ? jobs[run.begin].read.dst : nullptr;
    try {
        if (!target) {
            s.block.resize(static_cast<std::size_t>(run.bytes));
            target = s.block.data();
        }
        if (layout.decoder == TifBlockDecoder::Uncompressed) {
            if (device->readAt(static_cast<long>(first.offset), target,
                               static_cast<unsigned long>(run.bytes)) != run.bytes)
                return false;
            if (layout.byteSwapped)
                swapSamples(target, run.bytes, layout.storedBits());
        } else {
            // Each block on its own; one that does not decode whole goes to libtiff, the others are copied.
            char* block = target;
            for (std::size_t i = run.begin; i < run.end; block += jobs[i].read.block.decodedBytes, ++i)
                jobs[i].retry = !inflateBlock(s, layout, jobs[i].read, block);
        }
    } catch (const std::exception&) {
        return false;
    }
    if (layout.tags.photometric == PHOTOMETRIC_MINISWHITE)
        invertBytes(target, run.bytes);
    if (!run.direct) {
        const std::uint64_t pixel = pixelBytesOf(layout.tags);
        const auto copyRow = [&](const BlockRead& read, const char* block, unsigned row) {
            copyOut(read.dst + std::uint64_t(row) * read.stride, block + std::uint64_t(row) * read.rowBytes,
                    read.columns * pixel, streaming);
        };
        if (jobs[run.begin].read.block.tile) {
            // The tiles of a row of tiles row by row across them, so that the caller's rows are written in
            // order.
            unsigned rows = 0;
            for (std::size_t i = run.begin; i < run.end; ++i)
                rows = std::max(rows, jobs[i].read.rows);
            for (unsigned row = 0; row < rows; ++row) {
                const char* block = target;
                for (std::size_t i = run.begin; i < run.end; block += jobs[i].read.block.decodedBytes, ++i)
                    if (row < jobs[i].read.rows && !jobs[i].retry)
                        copyRow(jobs[i].read, block, row);
            }
        } else {
            const char* block = target;
            for (std::size_t i = run.begin; i < run.end; block += jobs[i].read.block.decodedBytes, ++i)
                for (unsigned row = 0; row < jobs[i].read.rows; ++row)
                    copyRow(jobs[i].read, block, row);
        }
    }
    for (std::size_t i = run.begin; i < run.end; ++i)
        jobs[i].produced = jobs[i].retry ? 0 : jobs[i].read.rows;
    return true;
}

void TifFileDevice::BaseFormat::readCurrentStrip(TifReadContext& ctx, const TifStoredLayout& layout,
                                                 void* dst, unsigned long stride, unsigned row,
                                                 unsigned short plane) {
    const Fields& f = layout.tags;
    requireInside(f, presentedPlanes(f), 0, row, plane, "readCurrentStrip");
    const unsigned rows = std::min(f.height - row, f.rowsPerStrip);
    char* out = static_cast<char*>(dst);
    // Rows the strip does not produce are zero, whatever a failed decode left in them.
    const unsigned produced = rows == 0 ? 0 : convertStrip(ctx, layout, out, stride, row, rows, plane);
    clearPixels(out + std::uint64_t(produced) * stride, stride, pixelBytesOf(f), f.width, rows - produced);
}

void TifFileDevice::BaseFormat::readCurrentTile(TifReadContext& ctx, const TifStoredLayout& layout, void* dst,
                                                unsigned long stride, unsigned x, unsigned y,
                                                unsigned short plane) {
    const Fields& f = layout.tags;
    requireInside(f, presentedPlanes(f), x, y, plane, "readCurrentTile");
    const unsigned columns = std::min(f.width - x, f.tileWidth);
    const unsigned rows = std::min(f.tileLength, f.height - y);
    char* out = static_cast<char*>(dst);
    const unsigned produced =
        columns == 0 || rows == 0 ? 0 : convertTile(ctx, layout, out, stride, x, y, columns, rows, plane);
    clearPixels(out + std::uint64_t(produced) * stride, stride, pixelBytesOf(f), columns, rows - produced);
}

void TifFileDevice::BaseFormat::readCurrentImage(TifReadContext& ctx, const TifStoredLayout& layout,
                                                 void* dst, unsigned long stride, unsigned short plane) {
    const Fields& f = layout.tags;
    char* out = static_cast<char*>(dst);
    // The rows of a large image go past the cache, fenced once at the end; whatever ends the read, later
    // reads of the context do not.
    ctx.streamingRows = std::uint64_t(f.height) * stride >= std::uint64_t(detail::streamingCopyBytes);
    const struct StreamingEnds {
        bool& on;
        ~StreamingEnds() {
            if (on)
                detail::fenceStreaming();
            on = false;
        }
    } streamingEnds{ctx.streamingRows};
    if (readOwnBlocks(ctx, layout, out, stride, plane))
        return;
    if (f.rowsPerStrip != 0) {
        for (std::uint64_t row = 0; row < f.height; row += f.rowsPerStrip) {
            ctx.checkAbort();
            readCurrentStrip(ctx, layout, out + row * stride, stride, static_cast<unsigned>(row), plane);
        }
    } else if (f.tileWidth != 0 && f.tileLength != 0) {
        const std::uint64_t pixel = pixelBytesOf(f);
        for (std::uint64_t y = 0; y < f.height; y += f.tileLength)
            for (std::uint64_t x = 0; x < f.width; x += f.tileWidth) {
                ctx.checkAbort();
                readCurrentTile(ctx, layout, out + y * stride + x * pixel, stride, static_cast<unsigned>(x),
                                static_cast<unsigned>(y), plane);
            }
    } else {
        // Neither strips nor tiles (libtiff always gives rows per strip, so this is no file it read).
        ctx.fail(blockFailure("TIFFReadEncodedStrip", layout, "the image",
                              "a directory of neither strips nor tiles"));
        clearPixels(dst, stride, pixelBytesOf(f), f.width, f.height);
    }
}

const char* TifFileDevice::BaseFormat::regionBlockAt(TifReadContext& ctx, const TifStoredLayout& layout,
                                                     unsigned x, unsigned y, unsigned short plane,
                                                     std::uint64_t* blockStride) {
    // The block's pixels inside the image, so that the buffer is no larger than the frame, whatever size
    // the file gives its tiles.
    const Fields& f = layout.tags;
    const bool striped = f.rowsPerStrip != 0;
    const unsigned columns = striped ? f.width : std::min(f.tileWidth, f.width - x);
    const unsigned rows = std::min(striped ? f.rowsPerStrip : f.tileLength, f.height - y);
    *blockStride = columns * pixelBytesOf(f);
    if (regionBlockValid && regionX == x && regionY == y && regionPlane == plane)
        return regionBlock.data();
    regionBlockValid = false;
    regionBlock.resize(static_cast<std::size_t>(*blockStride * rows));
    const unsigned failures = ctx.failures();
    if (striped)
        readCurrentStrip(ctx, layout, regionBlock.data(), *blockStride, y, plane);
    else
        readCurrentTile(ctx, layout, regionBlock.data(), *blockStride, x, y, plane);
    // A block that failed is read again by the next read that needs it, which reports it in its turn.
    regionBlockValid = ctx.failures() == failures;
    regionX = x;
    regionY = y;
    regionPlane = plane;
    return regionBlock.data();
}

void TifFileDevice::BaseFormat::readCurrentRegion(TifReadContext& ctx, const TifStoredLayout& layout,
                                                  void* dst, unsigned long stride, unsigned x, unsigned y,
                                                  unsigned columns, unsigned rows, unsigned short plane) {
    const Fields& f = layout.tags;
    requireInside(f, presentedPlanes(f), x, y, plane, "readCurrentRegion");
    columns = std::min(columns, f.width - x);
    rows = std::min(rows, f.height - y);
    const bool striped = f.rowsPerStrip != 0;
    const std::uint64_t pixel = pixelBytesOf(f);
    if (!striped && (f.tileWidth == 0 || f.tileLength == 0)) {
        ctx.fail(blockFailure("TIFFReadEncodedStrip", layout, "the image",
                              "a directory of neither strips nor tiles"));
        clearPixels(dst, stride, pixel, columns, rows);
        return;
    }
    const std::uint64_t blockWidth = striped ? f.width : f.tileWidth;
    const std::uint64_t blockHeight = striped ? f.rowsPerStrip : f.tileLength;
    const std::uint64_t right = std::uint64_t(x) + columns, bottom = std::uint64_t(y) + rows;
    char* out = static_cast<char*>(dst);
    // Block by block, the part of each that lies in the region; a block read leaves every byte of its
    // pixels written (or zero), so nothing of the block buffer's old contents is copied.
    for (std::uint64_t by = y / blockHeight * blockHeight; by < bottom; by += blockHeight)
        for (std::uint64_t bx = striped ? 0 : x / blockWidth * blockWidth; bx < right; bx += blockWidth) {
            const std::uint64_t x0 = std::max<std::uint64_t>(x, bx), x1 = std::min(right, bx + blockWidth);
            const std::uint64_t y0 = std::max<std::uint64_t>(y, by), y1 = std::min(bottom, by + blockHeight);
            std::uint64_t blockStride = 0;
            const char* block = regionBlockAt(ctx, layout, static_cast<unsigned>(bx),
                                              static_cast<unsigned>(by), plane, &blockStride);
            char* at = out + (y0 - y) * stride + (x0 - x) * pixel;
            for (std::uint64_t row = y0; row < y1; ++row)
                std::memcpy(at + (row - y0) * stride, block + (row - by) * blockStride + (x0 - bx) * pixel,
                            (x1 - x0) * pixel);
        }
}

// ---- Conversion

void TifFileDevice::BaseFormat::currentDataRGB(void* dst, unsigned long dstStride, const void* src,
                                               unsigned long srcStride, unsigned width, unsigned rows) {
    // libtiff fills RGBA rasters bottom-up: output row r is raster row rows - 1 - r.
    const auto* in = static_cast<const unsigned char*>(src);
    auto* out = static_cast<unsigned char*>(dst);
    for (unsigned r = 0; r < rows; ++r)
        RGBAtoBGR(out + std::uint64_t(r) * dstStride, in + std::uint64_t(rows - 1 - r) * srcStride, width);
}

void TifFileDevice::BaseFormat::checkPaletteLoaded(TifReadContext& ctx, const TifStoredLayout& layout) {
    if (const char* why = loadPalette(layout))
        ctx.fail(why);
}

const char* TifFileDevice::BaseFormat::loadPalette(const TifStoredLayout& layout) {
    if (layout.tags.photometric != PHOTOMETRIC_PALETTE)
        return nullptr;
    const std::uint32_t bits = layout.tags.bitsPerSample;
    if (bits > 16)
        return "unsupported bitdepth";
    const std::size_t entries = std::size_t(1) << bits, entryBytes = bits <= 8 ? 3 : 6;
    if (palette.size() == entries * entryBytes)
        return nullptr;
    std::uint16_t* red = nullptr;
    std::uint16_t* green = nullptr;
    std::uint16_t* blue = nullptr;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || !red || !green || !blue)
        return "missing colormap";
    palette.resize(entries * entryBytes);
    for (std::size_t i = 0; i < entries; ++i) {
        if (bits <= 8) {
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
    if (!src || srcSize == 0 || width == 0 || rows == 0 || std::uint64_t(srcStride) * rows > srcSize)
        throw std::invalid_argument("TifFileDevice::BaseFormat::currentData got null src argument");
    const Fields& f = layout.tags;
    const std::uint32_t photometric = f.photometric, planar = f.planarConfig, spp = f.samplesPerPixel;
    if (photometric == PHOTOMETRIC_MINISWHITE) {
        invertBytes(src, srcSize);
    }
    if (layout.halfFloat) {
        // 16-bit floats become the 32-bit floats the device hands out.
        const unsigned long halves = srcStride / 2;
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
            for (unsigned r = 0; r < rows; ++r)
                ctx.fail("unexpected bits per sample (palette)");
            return false;
        }
        // Without its colour map (reported when it was looked for) a palette image converts nothing.
        const std::size_t entryBytes = bits <= 8 ? 3 : 6;
        if (palette.size() != (std::size_t(1) << bits) * entryBytes)
            return false;
        const unsigned elementSize = bits <= 8 ? 1 : 2;
        for (unsigned r = 0; r < rows; ++r) {
            const unsigned char* indexes = in + std::uint64_t(r) * srcStride;
            char* pixels = out + std::uint64_t(r) * dstStride;
            if (planar == PLANARCONFIG_CONTIG) {
                for (unsigned x = 0; x < width; ++x)
                    std::memcpy(pixels + std::uint64_t(x) * entryBytes,
                                palette.data() + std::size_t(paletteIndex(indexes, x, bits)) * entryBytes,
                                entryBytes);
            } else {
                // Colour planes in the order of RGB planes (red first), so that a packed copy of a palette
                // image is the same whichever planar configuration it was stored in.
                const std::size_t element = 2 - std::min<unsigned short>(plane, 2);
                for (unsigned x = 0; x < width; ++x)
                    std::memcpy(pixels + std::uint64_t(x) * elementSize,
                                palette.data() + std::size_t(paletteIndex(indexes, x, bits)) * entryBytes +
                                    element * elementSize,
                                elementSize);
            }
        }
        return true;
    }
    const unsigned count = planar == PLANARCONFIG_CONTIG ? width * spp : width;
    if (bits == 8 || bits == 16 || bits == 32) {
        // Whole samples: each row is a copy.
        const std::size_t rowBytes = std::size_t(count) * (bits / 8);
        for (unsigned r = 0; r < rows; ++r) {
            char* to = out + std::uint64_t(r) * dstStride;
            const auto* from = reinterpret_cast<const char*>(in) + std::uint64_t(r) * srcStride;
            if (ctx.streamingRows)
                detail::copyStreaming(to, from, rowBytes);
            else
                std::memcpy(to, from, rowBytes);
        }
        return true;
    }
    for (unsigned r = 0; r < rows; ++r)
        if (!unpackSamples(dst, dstStride, src, srcStride, r, f, count, report))
            return false;
    return true;
}

} // namespace Zan
