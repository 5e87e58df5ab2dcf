// Reads of strips, tiles, regions and whole planes of the plain TIFF format's read side: a plane's blocks
// planned in runs, decoded on the frame device's workers and reported in block order on the calling thread.

#include <tiff/detail/TifBlockBytes.h>

#include <io/detail/RowCopy.h>
#include <io/detail/Workers.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Zan {

namespace {

using detail::appendRowParts;
using detail::clearRows;
using detail::coalignedBytes;
using detail::copyOut;
using detail::invertBytes;
using detail::maxBatchBlocks;
using detail::maxDirectRunBytes;
using detail::maxScratchRunBytes;
using detail::minRunShare;
using detail::passPlainSamples;
using detail::pixelBytesOf;
using detail::plainSamples;
using detail::swapSamples;

} // namespace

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

bool TifFileDevice::BaseFormat::readOwnBlocks(TifReadContext& ctx, const TifStoredLayout& layout, char* dst,
                                              unsigned long stride, unsigned short first,
                                              unsigned short count, unsigned y, unsigned rows) {
    const Fields& f = layout.tags;
    const bool striped = f.rowsPerStrip != 0;
    if (layout.decoder == TifBlockDecoder::Libtiff || f.useRgba ||
        (!striped && (f.tileWidth == 0 || f.tileLength == 0)) || count == 0 || rows == 0)
        return false;
    // A palette image whose colour map cannot be loaded is read block by block, which reports it.
    if (loadPalette(layout))
        return false;
    const char* operation = striped ? "readCurrentStrip" : "readCurrentTile";
    requireInside(f, presentedPlanes(f), 0, 0, first, operation);
    requireInside(f, presentedPlanes(f), 0, 0, static_cast<unsigned short>(first + count - 1), operation);
    const std::uint64_t pixel = pixelBytesOf(f), planeBytes = std::uint64_t(rows) * stride;
    const std::uint64_t across = striped ? 1 : (std::uint64_t(f.width) + f.tileWidth - 1) / f.tileWidth;
    const std::uint64_t blockHeight = striped ? f.rowsPerStrip : f.tileLength;
    const std::uint64_t firstBand = y / blockHeight;
    const std::uint64_t bands = (std::uint64_t(y) + rows + blockHeight - 1) / blockHeight - firstBand;
    const std::uint64_t perPlane = across * bands, blocks = perPlane * count;
    // Every plane's blocks as one set, in batches, so that the bookkeeping of a frame of very many small
    // blocks stays small beside it.
    std::vector<BlockJob> jobs;
    for (std::uint64_t firstBlock = 0; firstBlock < blocks; firstBlock += maxBatchBlocks) {
        jobs.clear();
        for (std::uint64_t b = firstBlock; b < std::min(blocks, firstBlock + maxBatchBlocks); ++b) {
            BlockJob& job = jobs.emplace_back();
            const std::uint64_t k = b / perPlane, inPlane = b % perPlane;
            const auto plane = static_cast<unsigned short>(first + k);
            char* out = dst + k * planeBytes;
            const std::uint64_t band = inPlane / across;
            const std::uint64_t top = (firstBand + band) * blockHeight, x = inPlane % across * f.tileWidth;
            const auto height = static_cast<unsigned>(std::min<std::uint64_t>(blockHeight, f.height - top));
            char* at = out + (top - y) * stride;
            job.read =
                striped ? stripRead(layout, at, stride, static_cast<unsigned>(top), height, plane)
                        : tileRead(layout, at + x * pixel, stride, static_cast<unsigned>(x),
                                   static_cast<unsigned>(top),
                                   static_cast<unsigned>(std::min<std::uint64_t>(f.tileWidth, f.width - x)),
                                   height, plane);
            // Strips are one row of blocks: any of them may be read together with the next. Tiles only with
            // those of their own row of their own plane.
            job.band = striped ? 0 : k * bands + band;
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
        TifReadContext collect(&job.failures, ctx.operation);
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
    // whose rows are the caller's straight into them (a scattered read where the caller pads its rows and
    // they are long enough), other strips and the tiles of a row of tiles into scratch, from which the
    // caller's rows are then written in order. Runs stay small enough for every worker to have several, and
    // bytes that are swapped or inverted after the read are still in the cache then.
    std::vector<BlockRun> runs;
    const bool uncompressed = layout.decoder == TifBlockDecoder::Uncompressed;
    const bool tiles = !jobs.empty() && jobs[0].read.block.tile;
    // Padded rows go scattered where this process measured that to cost less: measured here, before the
    // workers start, on the strips at the start that follow each other in the file and in the caller's
    // rows, when it has not yet been for rows of their size.
    const auto padded = [&](const BlockJob& job) {
        const BlockRead& read = job.read;
        return uncompressed && !tiles && plainSamples(layout) && job.stored == Stored::InFile &&
               read.wholeRows && read.block.decodedBytes == read.rows * read.rowBytes &&
               read.stride != read.rowBytes && read.columns * pixel == read.rowBytes;
    };
    if (!jobs.empty() && padded(jobs[0]) && !detail::PaddedRows::scatter(jobs[0].read.rowBytes)) {
        BlockRead sample = jobs[0].read;
        for (std::size_t i = 1;
             i < jobs.size() && sample.rows * sample.rowBytes < (std::uint64_t(1) << 20) && padded(jobs[i]) &&
             jobs[i].read.block.offset == sample.block.offset + sample.rows * sample.rowBytes &&
             jobs[i].read.dst == sample.dst + std::uint64_t(sample.rows) * stride;
             ++i)
            sample.rows += jobs[i].read.rows;
        scattersPaddedRows(scratch, sample, sample.rowBytes);
    }
    // Deflate tiles of a row of tiles too: decoded into scratch side by side, their rows are copied out in
    // the caller's order.
    const bool runnable = plainSamples(layout) && (uncompressed || tiles);
    const bool pass = layout.byteSwapped || f.photometric == PHOTOMETRIC_MINISWHITE;
    const std::uint64_t share = std::max(minRunShare, bytes / (4 * std::uint64_t(workers)));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const BlockRead& read = jobs[i].read;
        const bool direct = read.wholeRows && read.block.decodedBytes == read.rows * read.rowBytes &&
                            (decodesInPlace(layout, read.stride, read.rowBytes) ||
                             (padded(jobs[i]) && scattersPaddedRows(scratch, read, read.rowBytes)));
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
    detail::runTasks(workers, [&](int worker) {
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
                    TifReadContext collect(&job.failures, ctx.operation);
                    collect.streamingRows = streaming;
                    job.retry = !decodeOwn(collect, layout, s, job.read, &job.produced);
                }
                if (!job.retry)
                    clearPixels(job.read.dst + std::uint64_t(job.produced) * stride, stride, pixel,
                                job.read.columns, job.read.rows - job.produced);
            }
        }
    });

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
            if (layout.decoder == TifBlockDecoder::Uncompressed) {
                target = coalignedBytes(s.block, run.bytes, first.offset);
            } else {
                s.block.resize(static_cast<std::size_t>(run.bytes));
                target = s.block.data();
            }
        }
        const BlockRead& head = jobs[run.begin].read;
        if (layout.decoder == TifBlockDecoder::Uncompressed && run.direct && head.stride != head.rowBytes) {
            // Rows the caller pads: each row straight to its own.
            s.parts.clear();
            for (std::size_t i = run.begin; i < run.end; ++i)
                appendRowParts(s.parts, jobs[i].read.dst, jobs[i].read.stride, jobs[i].read.rows,
                               jobs[i].read.rowBytes, 0, nullptr);
            if (device->readScattered(static_cast<long>(first.offset), s.parts.data(), s.parts.size()) !=
                run.bytes)
                return false;
            for (const IoDevice::Part& part : s.parts)
                passPlainSamples(layout, static_cast<char*>(part.data), part.size);
            for (std::size_t i = run.begin; i < run.end; ++i)
                jobs[i].produced = jobs[i].read.rows;
            return true;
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
        // The caller's rows are written in order: the strips one after another, the tiles of a row of tiles
        // row by row across them.
        const std::uint64_t pixel = pixelBytesOf(layout.tags);
        const auto copyRow = [&](std::size_t i, const char* block, unsigned row) {
            const BlockRead& read = jobs[i].read;
            if (row < read.rows && !jobs[i].retry)
                copyOut(read.dst + std::uint64_t(row) * read.stride,
                        block + std::uint64_t(row) * read.rowBytes, read.columns * pixel, streaming);
        };
        if (jobs[run.begin].read.block.tile) {
            unsigned rows = 0;
            for (std::size_t i = run.begin; i < run.end; ++i)
                rows = std::max(rows, jobs[i].read.rows);
            for (unsigned row = 0; row < rows; ++row) {
                const char* block = target;
                for (std::size_t i = run.begin; i < run.end; block += jobs[i].read.block.decodedBytes, ++i)
                    copyRow(i, block, row);
            }
        } else {
            const char* block = target;
            for (std::size_t i = run.begin; i < run.end; block += jobs[i].read.block.decodedBytes, ++i)
                for (unsigned row = 0; row < jobs[i].read.rows; ++row)
                    copyRow(i, block, row);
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
    readCurrentImages(ctx, layout, dst, stride, plane, 1, 0, layout.tags.height);
}

void TifFileDevice::BaseFormat::readCurrentImages(TifReadContext& ctx, const TifStoredLayout& layout,
                                                  void* dst, unsigned long stride, unsigned short first,
                                                  unsigned short count, unsigned y, unsigned rows) {
    const Fields& f = layout.tags;
    if (count == 0 || rows == 0)
        return;
    char* out = static_cast<char*>(dst);
    // The rows of a large image go past the cache, fenced once at the end; whatever ends the read, later
    // reads of the context do not. Only rows that meet: a line of memory that such stores leave partly
    // unwritten (the padding of the caller's rows) costs far more than an ordinary store (measured: four
    // times over a frame of padded rows).
    ctx.streamingRows = std::uint64_t(rows) * stride * count >= std::uint64_t(detail::streamingCopyBytes) &&
                        stride == f.width * pixelBytesOf(f);
    const struct StreamingEnds {
        bool& on;
        ~StreamingEnds() {
            if (on)
                detail::fenceStreaming();
            on = false;
        }
    } streamingEnds{ctx.streamingRows};
    const std::uint64_t blockHeight = f.rowsPerStrip != 0 ? f.rowsPerStrip : f.tileLength;
    const std::uint64_t end = std::uint64_t(y) + rows;
    // Rows that begin and end where the directory's blocks do (a directory of another layout than the
    // frame's may not) are read block by block, the others region by region.
    const bool onBlocks =
        blockHeight != 0 && y % blockHeight == 0 && (end % blockHeight == 0 || end == f.height);
    if (onBlocks && readOwnBlocks(ctx, layout, out, stride, first, count, y, rows))
        return;
    const std::uint64_t planeBytes = std::uint64_t(rows) * stride;
    for (unsigned k = 0; k < count; ++k, out += planeBytes) {
        const auto plane = static_cast<unsigned short>(first + k);
        if (!onBlocks && blockHeight != 0) {
            readCurrentRegion(ctx, layout, out, stride, 0, y, f.width, rows, plane);
        } else if (f.rowsPerStrip != 0) {
            for (std::uint64_t row = y; row < end; row += f.rowsPerStrip) {
                ctx.checkAbort();
                readCurrentStrip(ctx, layout, out + (row - y) * stride, stride, static_cast<unsigned>(row),
                                 plane);
            }
        } else if (f.tileWidth != 0 && f.tileLength != 0) {
            const std::uint64_t pixel = pixelBytesOf(f);
            for (std::uint64_t top = y; top < end; top += f.tileLength)
                for (std::uint64_t x = 0; x < f.width; x += f.tileWidth) {
                    ctx.checkAbort();
                    readCurrentTile(ctx, layout, out + (top - y) * stride + x * pixel, stride,
                                    static_cast<unsigned>(x), static_cast<unsigned>(top), plane);
                }
        } else {
            // Neither strips nor tiles (libtiff always gives rows per strip, so this is no file it read).
            ctx.fail(
                blockFailure(ctx.operation, layout, "the image", "a directory of neither strips nor tiles"));
            clearPixels(out, stride, pixelBytesOf(f), f.width, rows);
        }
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
        ctx.fail(blockFailure(ctx.operation, layout, "the image", "a directory of neither strips nor tiles"));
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

} // namespace Zan
