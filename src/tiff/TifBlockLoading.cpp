// Block loading of the plain TIFF format's read side: where a strip or tile lies, its decode by libtiff or
// by this code (Deflate through libdeflate, uncompressed bytes by positioned reads), the RGBA interface, and
// one block decoded and converted into the caller's rows.

#include <tiff/detail/TifBlockBytes.h>

#include <io/Exception.h>
#include <io/detail/QuotedText.h>
#include <io/detail/Workers.h>

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Zan {

namespace {

using detail::appendRowParts;
using detail::blockName;
using detail::coalignedBytes;
using detail::complaint;
using detail::copyOut;
using detail::invertBytes;
using detail::PaddedRows;
using detail::passPlainSamples;
using detail::pixelBytesOf;
using detail::plainSamples;
using detail::tooLarge;
using detail::undoStorage;

} // namespace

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
    return detail::workersFor(threads, bytes, count, bytesPerWorker);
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
           (fileName.empty() ? std::string("a TIFF in memory") : detail::quotedText(fileName)) + ": " + why;
}

void TifFileDevice::BaseFormat::failBlock(TifReadContext& ctx, const TifStoredLayout& layout,
                                          const Block& block, const std::string& why,
                                          const char* operation) const {
    if (!operation)
        operation = ctx.operation;
    ctx.fail(blockFailure(operation, layout, blockName(block.tile, block.index), why));
}

TifFileDevice::BaseFormat::Stored TifFileDevice::BaseFormat::storedBlock(TifReadContext& ctx,
                                                                         const TifStoredLayout& layout,
                                                                         Block& block) const {
    const std::uint64_t offset = TIFFGetStrileOffset(tif, block.index),
                        count = TIFFGetStrileByteCount(tif, block.index);
    block.offset = offset;
    block.count = count;
    const std::uint32_t blocks = block.tile ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // A table shorter than the directory's blocks was padded with zeros: its missing entries are damage.
    // (Where libtiff cuts one large uncompressed strip into several, their entries are its own, not zeros.)
    const bool noOffset = block.index >= layout.offsetEntries && offset == 0,
               noCount = block.index >= layout.countEntries && count == 0;
    if (noOffset || noCount) {
        const char* table = block.tile ? (noOffset ? "TileOffsets" : "TileByteCounts")
                                       : (noOffset ? "StripOffsets" : "StripByteCounts");
        failBlock(ctx, layout, block,
                  std::string("the directory's ") + table + " table holds " +
                      std::to_string(noOffset ? layout.offsetEntries : layout.countEntries) + " of its " +
                      std::to_string(blocks) + " entries, none for it");
        return Stored::Failed;
    }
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
    const char* operation = block.tile ? "TIFFReadEncodedTile" : "TIFFReadEncodedStrip";
    failBlock(ctx, layout, block,
              n > 0 && !messages.warned() && messages.first().empty()
                  ? std::to_string(n) + " of " + std::to_string(block.decodedBytes) + " bytes"
                  : complaint(messages, std::to_string(block.count) + " bytes stored at offset " +
                                            std::to_string(block.offset) + " do not decode to its " +
                                            std::to_string(block.decodedBytes) + " bytes"),
              operation);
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
                                      unsigned x, unsigned y, unsigned rows, const std::string& name,
                                      std::vector<Block>* blocks) const {
    // The colour planes and an alpha plane are what libtiff's RGBA interface reads.
    const Fields& f = layout.tags;
    const unsigned planes = f.planarConfig == PLANARCONFIG_SEPARATE ? std::min(f.samplesPerPixel, 4u) : 1;
    unsigned leftOut = 0;
    blocks->clear();
    for (unsigned s = 0; s < planes; ++s) {
        const auto sample = static_cast<std::uint16_t>(s);
        Block& block = blocks->emplace_back(
            tile ? Block{true, TIFFComputeTile(tif, x, y, 0, sample), TIFFTileSize64(tif)}
                 : Block{false, TIFFComputeStrip(tif, y, sample), TIFFVStripSize64(tif, rows)});
        const Stored where = storedBlock(ctx, layout, block);
        if (where == Stored::Failed)
            return where;
        leftOut += where == Stored::LeftOut;
    }
    if (leftOut == 0)
        return Stored::InFile;
    if (leftOut == planes)
        return Stored::LeftOut;
    ctx.fail(blockFailure(ctx.operation, layout, name, "some of its sample planes are left out, others not"));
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
    std::vector<Block> blocks;
    const Stored where = rgbaBlocks(
        ctx, layout, tile, x, y, tile ? f.tileLength : std::min(f.rowsPerStrip, f.height - y), name, &blocks);
    if (where != Stored::InFile)
        return where;
    const char* operation = tile ? "TIFFReadRGBATile" : "TIFFReadRGBAStrip";
    const std::uint64_t bytes = std::uint64_t(blockWidth) * blockHeight * 4;
    if (!sizeBuffer(bytes)) {
        ctx.fail(blockFailure(ctx.operation, layout, name, tooLarge(bytes)));
        return Stored::Failed;
    }
    auto* raster = reinterpret_cast<std::uint32_t*>(buffer.data());
    // An image of one block is read whole first.
    const bool oneBlock = f.width <= blockWidth && f.height <= blockHeight;
    bool whole = false;
    const auto readRaster = [&] {
        const TifMessageCapture messages(tif);
        whole = !oneBlock || TIFFReadRGBAImage(tif, f.width, f.height, raster, 1) == 1;
        const bool read = whole && (tile ? TIFFReadRGBATileExt(tif, x, y, raster, 1)
                                         : TIFFReadRGBAStripExt(tif, y, raster, 1)) == 1;
        return read && !messages.warned() ? std::string() : complaint(messages);
    };
    const std::string why = readRaster();
    if (why.empty())
        return Stored::InFile;
    // Deflate blocks that zlib refuses and libdeflate decodes whole read as they do through this code's own
    // decoder: through libtiff's libdeflate path, which decodes such blocks whole.
    if (layout.tags.compression == COMPRESSION_ADOBE_DEFLATE ||
        layout.tags.compression == COMPRESSION_DEFLATE) {
        bool inflates = true;
        for (const Block& block : blocks) {
            scratch.block.resize(static_cast<std::size_t>(block.decodedBytes));
            inflates = inflates && inflateStored(scratch, layout, block, scratch.block.data());
        }
        if (inflates) {
            TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_LIBDEFLATE);
            const bool read = readRaster().empty();
            TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
            if (read)
                return Stored::InFile;
        }
    }
    ctx.fail(blockFailure(whole ? operation : "TIFFReadRGBAImage", layout, name, why));
    return Stored::Failed;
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
    return inflateStored(s, layout, read.block, out) &&
           undoStorage(layout, out, read.block.decodedBytes, read.rowBytes, s.line);
}

bool TifFileDevice::BaseFormat::inflateStored(TifBlockScratch& s, const TifStoredLayout& layout,
                                              const Block& block, char* out) const {
    IoDevice* device = byteDevice();
    if (!device || block.count == 0 || block.count > maxBlockBytes ||
        block.offset > static_cast<std::uint64_t>(std::numeric_limits<long>::max()))
        return false;
    char* raw = coalignedBytes(s.raw, block.count, block.offset);
    const auto count = static_cast<unsigned long>(block.count);
    if (device->readAt(static_cast<long>(block.offset), raw, count) != count)
        return false;
    if (layout.fillOrder == FILLORDER_LSB2MSB)
        TIFFReverseBits(reinterpret_cast<std::uint8_t*>(raw), static_cast<tmsize_t>(count));
    if (!s.inflater)
        s.inflater.reset(libdeflate_alloc_decompressor());
    // Without a count of the bytes written, libdeflate succeeds only when the stream fills the block
    // exactly.
    return s.inflater && libdeflate_zlib_decompress(s.inflater.get(), raw, count, out,
                                                    static_cast<std::size_t>(block.decodedBytes),
                                                    nullptr) == LIBDEFLATE_SUCCESS;
}

namespace {

// The way measured for each power-of-two range of row sizes: 0 not yet, 1 scattered, 2 copied; and a way
// tests force on every size (-1: none).
std::atomic<std::uint8_t> paddedWays[65];
std::atomic<int> forcedPaddedWay{-1};

} // namespace

std::optional<bool> PaddedRows::scatter(std::uint64_t rowBytes) {
    if (const int forced = forcedPaddedWay.load(std::memory_order_relaxed); forced >= 0)
        return forced == 1;
    if (rowBytes < minScatteredRowBytes)
        return false;
    const std::uint8_t way = paddedWays[std::bit_width(rowBytes)].load(std::memory_order_relaxed);
    if (way == 0)
        return std::nullopt;
    return way == 1;
}

void PaddedRows::note(std::uint64_t rowBytes, bool scatter) {
    paddedWays[std::bit_width(rowBytes)].store(scatter ? 1 : 2, std::memory_order_relaxed);
}

void PaddedRows::force(std::optional<bool> scatter) {
    forcedPaddedWay.store(scatter ? (*scatter ? 1 : 0) : -1, std::memory_order_relaxed);
    if (!scatter)
        for (auto& way : paddedWays)
            way.store(0, std::memory_order_relaxed);
}

bool TifFileDevice::BaseFormat::scattersPaddedRows(TifBlockScratch& s, const BlockRead& read,
                                                   std::uint64_t used) const {
    if (const std::optional<bool> known = PaddedRows::scatter(used))
        return *known;
    // Six portions of the rows, each 128 KiB or so, read in turn scattered and copied, each into the
    // caller's rows that it fills (which the read that follows writes again): each way writes rows that
    // neither wrote before, as the read does. Rows too few for that are read the way that suits rows of
    // their size on most systems, and rows of their size are measured by a later read.
    const std::uint64_t portion = std::max<std::uint64_t>(1, (std::uint64_t(128) << 10) / read.rowBytes);
    IoDevice* device = byteDevice();
    const Block& block = read.block;
    if (!device || used > read.rowBytes || read.rows < 6 * portion ||
        block.offset > static_cast<std::uint64_t>(std::numeric_limits<long>::max() / 2))
        return used >= PaddedRows::unmeasuredScatteredRowBytes;
    const std::uint64_t skip = read.rowBytes - used, wanted = portion * read.rowBytes - skip;
    // The scratch a copy reads into is the device's own, kept from read to read: its pages are in place
    // before the timing, as they are for the reads that follow.
    std::memset(coalignedBytes(s.block, wanted, block.offset), 0, static_cast<std::size_t>(wanted));
    s.parts.reserve(static_cast<std::size_t>(2 * portion));
    s.skipped.resize(static_cast<std::size_t>(skip));
    using Clock = std::chrono::steady_clock;
    double scattered = 0, copied = 0;
    try {
        for (std::uint64_t k = 0; k < 6; ++k) {
            const auto at = static_cast<long>(block.offset + k * portion * read.rowBytes);
            char* dst = read.dst + k * portion * read.stride;
            const auto start = Clock::now();
            if (k % 2 == 0) {
                s.parts.clear();
                appendRowParts(s.parts, dst, read.stride, portion, used, skip, s.skipped.data());
                if (device->readScattered(at, s.parts.data(), s.parts.size()) != wanted)
                    return false;
            } else {
                char* rows = coalignedBytes(s.block, wanted, static_cast<std::uint64_t>(at));
                if (device->readAt(at, rows, static_cast<unsigned long>(wanted)) != wanted)
                    return false;
                for (std::uint64_t r = 0; r < portion; ++r)
                    std::memcpy(dst + r * read.stride, rows + r * read.rowBytes,
                                static_cast<std::size_t>(used));
            }
            (k % 2 == 0 ? scattered : copied) += std::chrono::duration<double>(Clock::now() - start).count();
        }
    } catch (const std::exception&) {
        // What the device cannot read is read again, and reported, by the read itself.
        return false;
    }
    PaddedRows::note(used, scattered < copied);
    return scattered < copied;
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
            // A scattered read pays the system a part of a copy for each row it writes: rows for which that
            // costs more are read into scratch and copied.
            if (!contiguous && !scattersPaddedRows(s, read, used)) {
                const std::uint64_t wanted = read.rows * read.rowBytes - skip;
                char* rows = coalignedBytes(s.block, wanted, block.offset);
                if (device->readAt(at, rows, static_cast<unsigned long>(wanted)) != wanted)
                    return false;
                passPlainSamples(layout, rows, wanted);
                for (unsigned r = 0; r < read.rows; ++r)
                    copyOut(read.dst + std::uint64_t(r) * read.stride,
                            rows + std::uint64_t(r) * read.rowBytes, used, ctx.streamingRows);
                *produced = read.rows;
                return true;
            }
            s.parts.clear();
            s.skipped.resize(static_cast<std::size_t>(skip));
            appendRowParts(s.parts, read.dst, read.stride, read.rows, used, skip, s.skipped.data());
            const std::uint64_t wanted = read.rows * read.rowBytes - skip;
            if (device->readScattered(at, s.parts.data(), s.parts.size()) != wanted)
                return false;
            for (unsigned r = 0; r < read.rows; ++r)
                passPlainSamples(layout, read.dst + std::uint64_t(r) * read.stride, used);
            *produced = read.rows;
            return true;
        }
        if (layout.decoder == TifBlockDecoder::Uncompressed) {
            decoded = coalignedBytes(s.block, bytes, block.offset);
            if (device->readAt(at, decoded, static_cast<unsigned long>(bytes)) != bytes)
                return false;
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

} // namespace Zan
