#pragma once

// Bytes of strips and tiles as the read side of the TIFF device handles them (internal): shared by the block
// loading, the reads of strips, tiles and planes and the sample conversion.

#include <tiff/detail/TifFileDeviceImpl.h>

#include <io/detail/RowCopy.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace Zan::detail {

inline std::string tooLarge(std::uint64_t bytes) {
    return "decoded, it would take " + std::to_string(bytes) + " bytes, above the limit of " +
           std::to_string(TifFileDevice::BaseFormat::maxBlockBytes);
}

// What libtiff said about a decode that did not give its block; where it says nothing (no text, or a module
// followed by an empty reason, as zlib's failures without a message come), the block's sizes as well.
inline std::string complaint(const TifMessageCapture& messages, const std::string& sizes = {}) {
    const std::string& said = messages.first();
    if (messages.warned())
        return "libtiff warns: " + said;
    std::string text = said;
    while (!text.empty() && (text.back() == ' ' || text.back() == ':'))
        text.pop_back();
    const bool silent = text.empty() || said.back() == ':' || said.back() == ' ';
    if (!silent || sizes.empty())
        return said.empty() ? "nothing decoded" : said;
    return text.empty() ? sizes : text + "; " + sizes;
}

inline std::string blockName(bool tile, std::uint32_t index) {
    return (tile ? "tile " : "strip ") + std::to_string(index);
}

inline void invertBytes(void* bytes, std::uint64_t count) {
    auto* b = static_cast<unsigned char*>(bytes);
    for (std::uint64_t i = 0; i < count; ++i)
        b[i] = static_cast<unsigned char>(~b[i]);
}

// Bytes of one pixel as the device hands it out.
inline std::uint64_t pixelBytesOf(const TifFileDevice::Fields& f) {
    return std::uint64_t(presentedComponents(f)) * presentedBitsStored(f) / 8;
}

inline void clearRows(char* dst, unsigned long stride, std::uint64_t rowBytes, std::uint64_t rows) {
    for (std::uint64_t r = 0; r < rows; ++r)
        std::memset(dst + r * stride, 0, rowBytes);
}

// How uncompressed rows that the caller pads reach its rows: from the file straight into them, one part of
// a scattered read each, or read whole into scratch (at their offset within a page) with the rest of their
// run of strips and copied out. Which costs less depends on the system: a scattered read pays the system a
// part of a copy for each row, and how much differs (tiff_bench's PaddedFrame, counter
// "scattered_vs_copy": on one machine rows of 1 KiB read a tenth slower scattered and rows of 2 KiB as
// fast; on another rows of 256 bytes read a quarter slower scattered, rows of 512 bytes a tenth faster,
// rows of 1 KiB a third faster). So it is measured, once per process for each power-of-two range of row
// sizes, on the rows of the first read that has enough of them (portions of its rows read each way in
// turn), and kept. Rows shorter than minScatteredRowBytes are always copied; until rows of a size are
// measured, they go scattered from unmeasuredScatteredRowBytes on.
class PaddedRows {
public:
    static constexpr std::uint64_t minScatteredRowBytes = 128;
    static constexpr std::uint64_t unmeasuredScatteredRowBytes = 1024;
    // True when rows of rowBytes go scattered, false when they are copied; empty while not yet measured.
    static std::optional<bool> scatter(std::uint64_t rowBytes);
    static void note(std::uint64_t rowBytes, bool scatter);
    // For tests: every row size takes this way (empty: measured again, every range forgotten).
    static void force(std::optional<bool> scatter);
};
// The most bytes one read of blocks that follow each other in the file takes: into the caller's rows, and
// into scratch that should stay in the core's own cache until its rows are copied out (measured on padded
// rows of 1 KiB: read and copied 128 KiB at a time, 1.5 times a read of unpadded rows; 1 MiB at a time,
// 1.8 times).
constexpr std::uint64_t maxDirectRunBytes = std::uint64_t(4) << 20;
constexpr std::uint64_t maxScratchRunBytes = std::uint64_t(128) << 10;
// Runs are cut to leave every worker several, but not below this: a read of less is not worth two.
constexpr std::uint64_t minRunShare = std::uint64_t(64) << 10;
// The most blocks of a plane planned and decoded together: their bookkeeping stays small beside the plane.
constexpr std::uint64_t maxBatchBlocks = 4096;

// Appends to parts the parts of a scattered read of rows rows of used bytes each, row r to dst + r * stride,
// each but the last followed in the file by skip bytes that go to skipped (the columns of a tile beyond the
// image). Rows that follow each other in dst, with nothing between them in the file, join one part.
inline void appendRowParts(std::vector<IoDevice::Part>& parts, char* dst, std::uint64_t stride,
                           std::uint64_t rows, std::uint64_t used, std::uint64_t skip, char* skipped) {
    for (std::uint64_t r = 0; r < rows; ++r) {
        char* row = dst + r * stride;
        if (!parts.empty() && static_cast<char*>(parts.back().data) + parts.back().size == row)
            parts.back().size += static_cast<unsigned long>(used);
        else
            parts.push_back({row, static_cast<unsigned long>(used)});
        if (skip != 0 && r + 1 < rows)
            parts.push_back({skipped, static_cast<unsigned long>(skip)});
    }
}

// bytes bytes of buffer (grown as needed) that stand at the same offset within a page of memory as
// fileOffset does within a page of the file: a positioned read from the page cache into them copies aligned
// words (measured: four times as fast as into a buffer that stands otherwise).
inline char* coalignedBytes(ByteVector& buffer, std::uint64_t bytes, std::uint64_t fileOffset) {
    constexpr std::uint64_t page = 4096;
    if (buffer.size() < bytes + page - 1)
        buffer.resize(static_cast<std::size_t>(bytes + page - 1));
    const auto at = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffer.data()));
    return buffer.data() + ((fileOffset - at) & (page - 1));
}

// Copies bytes bytes of a row to the caller, past the cache when streaming.
inline void copyOut(char* to, const char* from, std::uint64_t bytes, bool streaming) {
    if (streaming)
        copyStreaming(to, from, static_cast<std::size_t>(bytes));
    else
        std::memcpy(to, from, static_cast<std::size_t>(bytes));
}

// Samples that reach the caller as they are stored: whole bytes, words or double words of grey or of one
// colour plane.
inline bool plainSamples(const TifStoredLayout& layout) {
    const TifFileDevice::Fields& f = layout.tags;
    const std::uint32_t bits = f.bitsPerSample, photometric = f.photometric;
    const bool plain = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK ||
                       (photometric == PHOTOMETRIC_RGB && f.planarConfig == PLANARCONFIG_SEPARATE);
    return plain && !layout.halfFloat && (bits == 8 || bits == 16 || bits == 32);
}

// libtiff's byte swap of the samples of a file in the other byte order: 16, 24 and 32-bit samples of the
// bytes; other depths stay as they are.
void swapSamples(char* data, std::uint64_t bytes, std::uint32_t bits);
// What libtiff does to plain uncompressed samples as it reads them: swaps them to this machine's byte order
// and inverts white-is-zero ones.
inline void passPlainSamples(const TifStoredLayout& layout, char* data, std::uint64_t bytes) {
    if (layout.byteSwapped)
        swapSamples(data, bytes, layout.storedBits());
    if (layout.tags.photometric == PHOTOMETRIC_MINISWHITE)
        invertBytes(data, bytes);
}
// Undoes the predictor and the byte swap that libtiff runs after the codec over bytes decoded bytes in
// rows of rowBytes; false where libtiff would fail the block (rows that do not divide into whole samples).
bool undoStorage(const TifStoredLayout& layout, char* data, std::uint64_t bytes, std::uint64_t rowBytes,
                 ByteVector& copy);

} // namespace Zan::detail
