// The read side of the plain TIFF format: strips and tiles decoded by libtiff and converted into the
// caller's pixel layout (bytes, 16-bit or 32-bit words per component, colour pixels blue, green, red).

#include <tiff/detail/TifFileDeviceImpl.h>

#include <io/detail/RowCopy.h>

#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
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
    ++failures_;
    if (firstFailure_ && firstFailure_->empty())
        *firstFailure_ = message;
    if (stopOnError_)
        throw std::runtime_error(message);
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
                                                                         const Block& block) const {
    const std::uint64_t offset = TIFFGetStrileOffset(tif, block.index),
                        count = TIFFGetStrileByteCount(tif, block.index);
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

bool TifFileDevice::BaseFormat::inflateWhole(const Block& block, void* dst) {
    const std::uint64_t count = TIFFGetStrileByteCount(tif, block.index);
    if (count == 0 || count > maxBlockBytes)
        return false;
    if (rawBlock.size() < count)
        rawBlock.resize(static_cast<std::size_t>(count));
    const auto size = static_cast<tmsize_t>(count);
    if ((block.tile ? TIFFReadRawTile(tif, block.index, rawBlock.data(), size)
                    : TIFFReadRawStrip(tif, block.index, rawBlock.data(), size)) != size)
        return false;
    if (!inflater)
        inflater.reset(libdeflate_alloc_decompressor());
    // Without a count of the bytes written, libdeflate succeeds only when the stream fills the block exactly.
    return inflater && libdeflate_zlib_decompress(
                           inflater.get(), rawBlock.data(), static_cast<std::size_t>(count), dst,
                           static_cast<std::size_t>(block.decodedBytes), nullptr) == LIBDEFLATE_SUCCESS;
}

bool TifFileDevice::BaseFormat::decodeBlock(TifReadContext& ctx, const TifStoredLayout& layout,
                                            const Block& block, void* dst, std::uint64_t size) {
    const TifMessageCapture messages(tif);
    if (layout.decoder == TifBlockDecoder::Libdeflate && inflateWhole(block, dst))
        return true;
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
        const Block block = tile
                                ? Block{true, TIFFComputeTile(tif, x, y, 0, sample), TIFFTileSize64(tif)}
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
    const Fields& f = layout.tags;
    const std::uint32_t bits = f.bitsPerSample, photometric = f.photometric;
    const bool plainSamples = photometric == PHOTOMETRIC_MINISWHITE ||
                              photometric == PHOTOMETRIC_MINISBLACK ||
                              (photometric == PHOTOMETRIC_RGB && f.planarConfig == PLANARCONFIG_SEPARATE);
    return plainSamples && !layout.halfFloat && (bits == 8 || bits == 16 || bits == 32) && stride == rowBytes;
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
    const Block block{false, TIFFComputeStrip(tif, row, samplePlane(layout, plane)),
                      TIFFVStripSize64(tif, rows)};
    return convertBlock(ctx, layout, block, dst, stride, TIFFScanlineSize64(tif), f.width, rows, true,
                        TIFFStripSize64(tif), plane);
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
    const Block block{true, TIFFComputeTile(tif, x, y, 0, samplePlane(layout, plane)), TIFFTileSize64(tif)};
    // A whole tile whose rows are the caller's (a tile as wide as the image) decodes in place too.
    return convertBlock(ctx, layout, block, dst, stride, TIFFTileRowSize64(tif), columns, rows,
                        columns == f.tileWidth && rows == f.tileLength, block.decodedBytes, plane);
}

unsigned TifFileDevice::BaseFormat::convertBlock(TifReadContext& ctx, const TifStoredLayout& layout,
                                                 const Block& block, char* dst, unsigned long stride,
                                                 std::uint64_t rowBytes, unsigned columns, unsigned rows,
                                                 bool wholeRows, std::uint64_t bufferBytes,
                                                 unsigned short plane) {
    if (rowBytes == 0 || block.decodedBytes == 0) {
        failBlock(ctx, layout, block, "libtiff gives its rows no size");
        return 0;
    }
    if (storedBlock(ctx, layout, block) != Stored::InFile)
        return 0;
    if (wholeRows && decodesInPlace(layout, stride, rowBytes) && block.decodedBytes == rows * rowBytes) {
        // The samples need no conversion: the block decodes straight into the caller's rows.
        if (!decodeBlock(ctx, layout, block, dst, block.decodedBytes))
            return 0;
        if (layout.tags.photometric == PHOTOMETRIC_MINISWHITE)
            invertBytes(dst, block.decodedBytes);
        return rows;
    }
    if (!loadBlock(ctx, layout, block, bufferBytes))
        return 0;
    return currentData(ctx, layout, dst, stride, buffer.data(), block.decodedBytes, rowBytes, columns, rows,
                       plane)
               ? rows
               : 0;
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
    if (f.rowsPerStrip != 0) {
        for (std::uint64_t row = 0; row < f.height; row += f.rowsPerStrip)
            readCurrentStrip(ctx, layout, out + row * stride, stride, static_cast<unsigned>(row), plane);
    } else if (f.tileWidth != 0 && f.tileLength != 0) {
        const std::uint64_t pixel = pixelBytesOf(f);
        for (std::uint64_t y = 0; y < f.height; y += f.tileLength)
            for (std::uint64_t x = 0; x < f.width; x += f.tileWidth)
                readCurrentTile(ctx, layout, out + y * stride + x * pixel, stride, static_cast<unsigned>(x),
                                static_cast<unsigned>(y), plane);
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
    if (layout.tags.photometric != PHOTOMETRIC_PALETTE)
        return;
    const std::uint32_t bits = layout.tags.bitsPerSample;
    if (bits > 16) {
        ctx.fail("unsupported bitdepth");
        return;
    }
    const std::size_t entries = std::size_t(1) << bits, entryBytes = bits <= 8 ? 3 : 6;
    if (palette.size() == entries * entryBytes)
        return;
    std::uint16_t* red = nullptr;
    std::uint16_t* green = nullptr;
    std::uint16_t* blue = nullptr;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || !red || !green || !blue) {
        ctx.fail("missing colormap");
        return;
    }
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
}

bool TifFileDevice::BaseFormat::currentData(TifReadContext& ctx, const TifStoredLayout& layout, void* dst,
                                            unsigned long dstStride, void* src, unsigned long srcSize,
                                            unsigned long srcStride, unsigned width, unsigned rows,
                                            unsigned short plane) {
    if (!dst || dstStride == 0)
        throw std::invalid_argument("TifFileDevice::BaseFormat::currentData got null dst argument");
    if (!src || srcSize == 0 || width == 0 || rows == 0 || std::uint64_t(srcStride) * rows > srcSize)
        throw std::invalid_argument("TifFileDevice::BaseFormat::currentData got null src argument");
    checkPaletteLoaded(ctx, layout);
    const Fields& f = layout.tags;
    const std::uint32_t photometric = f.photometric, planar = f.planarConfig, spp = f.samplesPerPixel;
    if (photometric == PHOTOMETRIC_MINISWHITE) {
        invertBytes(src, srcSize);
    }
    if (layout.halfFloat) {
        // 16-bit floats become the 32-bit floats the device hands out.
        const unsigned long halves = srcStride / 2;
        widened.resize(std::size_t(rows) * halves * 4);
        for (unsigned r = 0; r < rows; ++r) {
            const char* in = static_cast<const char*>(src) + std::uint64_t(r) * srcStride;
            char* out = widened.data() + std::uint64_t(r) * halves * 4;
            for (unsigned long i = 0; i < halves; ++i)
                storeSample<float>(out + 4 * i, halfToFloat(loadSample<std::uint16_t>(in + 2 * i)));
        }
        src = widened.data();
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
                line.resize(std::size_t(spp) * width * size);
                if (!unpackSamples(line.data(), 0, samples, 0, 0, f, spp * width, report))
                    return false;
                samples = line.data();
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
