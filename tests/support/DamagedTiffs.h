#pragma once

// Damaged TIFF files for the tests of failing frame reads. The blocks (strips or tiles) of a fixture that
// libtiff wrote are laid out again behind their directory, so that cutting the file's tail cuts blocks, not
// the directory; each damaged file says which of its blocks cannot be decoded, and expectedFrame gives the
// frame a quiet read hands out (zeros in those blocks). Files whose compressed blocks are damaged come with
// predictor 1, 2 and 3 (floating-point samples) in both byte orders, beside Deflate streams longer than
// their blocks, which are no damage: they read as the blocks' pixels.

#include <support/FixedCodeBits.h>
#include <support/TempDir.h>
#include <support/TiffFixtures.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ZanTest {

// A single-directory TIFF whose directory comes right after the header and whose blocks follow it.
struct FlatTiff {
    std::vector<char> bytes;
    std::vector<std::uint64_t> offsets, counts; // of each block
    std::size_t offsetsAt = 0, countsAt = 0;    // where the u32 arrays of offsets and byte counts lie
    bool bigEndian = false;
};

struct FlatDirectory {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    std::uint16_t predictor = PREDICTOR_NONE;
    std::uint16_t fillOrder = FILLORDER_MSB2LSB;                   // the blocks are in that bit order too
    bool bigEndian = false;                                        // the blocks are in that order too
    std::uint32_t rowsPerStrip = 0, tileWidth = 0, tileLength = 0; // tiles when tileWidth is set
    // Entries of tags libtiff does not know (60000, 60001, ...), as writers of GIS files leave them.
    std::uint16_t unknownTags = 0;
};

// Stores v at bytes[at] in the file's byte order.
inline void put32At(std::vector<char>& bytes, std::size_t at, std::uint32_t v, bool bigEndian = false) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(v >> (8 * (bigEndian ? 3 - i : i)));
}

inline FlatTiff layOutTiff(const FlatDirectory& d, const std::vector<std::vector<char>>& blocks) {
    const bool tiled = d.tileWidth != 0;
    const auto n = static_cast<std::uint32_t>(blocks.size());
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    constexpr std::uint16_t SHORT = 3, LONG = 4;
    std::vector<Entry> entries = {{256, LONG, 1, d.width},
                                  {257, LONG, 1, d.height},
                                  {258, SHORT, 1, d.bits},
                                  {259, SHORT, 1, d.compression},
                                  {262, SHORT, 1, d.photometric}};
    if (!tiled)
        entries.push_back({273, LONG, n, 0});
    if (d.fillOrder != FILLORDER_MSB2LSB)
        entries.push_back({266, SHORT, 1, d.fillOrder});
    entries.push_back({277, SHORT, 1, d.samples});
    if (!tiled) {
        entries.push_back({278, LONG, 1, d.rowsPerStrip});
        entries.push_back({279, LONG, n, 0});
    }
    entries.push_back({284, SHORT, 1, d.planar});
    if (tiled) {
        entries.push_back({322, LONG, 1, d.tileWidth});
        entries.push_back({323, LONG, 1, d.tileLength});
        entries.push_back({324, LONG, n, 0});
        entries.push_back({325, LONG, n, 0});
    }
    entries.push_back({339, SHORT, 1, d.sampleFormat});
    if (d.predictor != PREDICTOR_NONE)
        entries.push_back({317, SHORT, 1, d.predictor});
    for (std::uint16_t i = 0; i < d.unknownTags; ++i)
        entries.push_back({static_cast<std::uint16_t>(60000 + i), SHORT, 1, i});
    // Entries in ascending order of their tags.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

    FlatTiff out;
    out.bigEndian = d.bigEndian;
    const std::size_t ifdEnd = 8 + 2 + 12 * entries.size() + 4;
    // Arrays of more than one value lie behind the directory, then the blocks.
    const std::size_t arrays = n > 1 ? ifdEnd : 0;
    out.offsetsAt = n > 1 ? arrays : 0;
    out.countsAt = n > 1 ? arrays + 4 * n : 0;
    std::uint64_t at = n > 1 ? arrays + 8 * n : ifdEnd;
    for (const auto& block : blocks) {
        out.offsets.push_back(at);
        out.counts.push_back(block.size());
        at += block.size();
    }
    std::vector<char>& b = out.bytes;
    const bool be = d.bigEndian;
    auto put16 = [&](std::uint16_t v) {
        const char low = static_cast<char>(v & 0xFF), high = static_cast<char>(v >> 8);
        b.insert(b.end(), {be ? high : low, be ? low : high});
    };
    auto put32 = [&](std::uint64_t v) {
        b.resize(b.size() + 4);
        put32At(b, b.size() - 4, static_cast<std::uint32_t>(v), be);
    };
    b = be ? std::vector<char>{'M', 'M', 0, 42} : std::vector<char>{'I', 'I', 42, 0};
    put32(8);
    put16(static_cast<std::uint16_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry e = entries[i];
        const bool offsets = e.tag == 273 || e.tag == 324, counts = e.tag == 279 || e.tag == 325;
        if (offsets || counts) {
            if (n > 1)
                e.value = static_cast<std::uint32_t>(offsets ? out.offsetsAt : out.countsAt);
            else
                e.value = static_cast<std::uint32_t>(offsets ? out.offsets[0] : out.counts[0]);
            // A single value lies in the entry itself.
            if (n == 1)
                (offsets ? out.offsetsAt : out.countsAt) = 8 + 2 + 12 * i + 8;
        }
        put16(e.tag);
        put16(e.type);
        put32(e.count);
        if (e.type == SHORT && e.count == 1) {
            put16(static_cast<std::uint16_t>(e.value));
            put16(0);
        } else {
            put32(e.value);
        }
    }
    put32(0);
    if (n > 1) {
        for (std::uint64_t o : out.offsets)
            put32(o);
        for (std::uint64_t c : out.counts)
            put32(c);
    }
    for (const auto& block : blocks)
        b.insert(b.end(), block.begin(), block.end());
    return out;
}

inline FlatDirectory flatDirectoryOf(const TiffSpec& spec) {
    FlatDirectory d;
    d.width = spec.width;
    d.height = spec.height;
    d.bits = spec.bits;
    d.samples = spec.samples;
    d.photometric = spec.photometric;
    d.planar = spec.planar;
    d.sampleFormat = spec.sampleFormat;
    d.compression = spec.compression;
    d.predictor = spec.predictor;
    d.bigEndian = spec.bigEndian;
    d.rowsPerStrip = spec.rowsPerStrip == 0 ? spec.height : spec.rowsPerStrip;
    d.tileWidth = spec.tileWidth;
    d.tileLength = spec.tileLength;
    return d;
}

// The fixture's blocks as libtiff encoded them, laid out behind their directory (with unknownTags entries of
// tags libtiff does not know).
inline FlatTiff flatTiff(const TiffSpec& spec, std::uint16_t unknownTags = 0) {
    TempDir dir;
    const std::string path = dir.file("blocks.tif");
    writeTiff(path, spec);
    TIFF* tif = openTiff(path, "r");
    if (!tif)
        throw std::runtime_error("flatTiff: libtiff cannot read " + path);
    const bool tiled = TIFFIsTiled(tif) != 0;
    const std::uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    std::vector<std::vector<char>> blocks;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::vector<char> block(static_cast<std::size_t>(TIFFGetStrileByteCount(tif, i)));
        const tmsize_t size = static_cast<tmsize_t>(block.size());
        if ((tiled ? TIFFReadRawTile(tif, i, block.data(), size)
                   : TIFFReadRawStrip(tif, i, block.data(), size)) != size)
            throw std::runtime_error("flatTiff: block " + std::to_string(i));
        blocks.push_back(std::move(block));
    }
    TIFFClose(tif);
    FlatDirectory directory = flatDirectoryOf(spec);
    directory.unknownTags = unknownTags;
    return layOutTiff(directory, blocks);
}

struct DamagedTiff {
    std::string name;
    TiffSpec spec; // what the blocks that still decode hold
    std::vector<char> bytes;
    std::vector<bool> damaged; // per block: zeros in the frame a quiet read hands out
    // The zero blocks are left out of the file (offset and byte count 0), as writers of sparse files leave
    // blocks that hold nothing: they read as zeros without a failure.
    bool leftOut = false;

    // A read of the frame fails under stop-on-error.
    bool fails() const {
        return !leftOut && std::find(damaged.begin(), damaged.end(), true) != damaged.end();
    }
};

// Blocks that do not lie wholly inside the file, and those listed, are damaged.
inline DamagedTiff damagedTiff(std::string name, const TiffSpec& spec, const FlatTiff& flat,
                               std::vector<char> bytes, const std::vector<std::size_t>& broken = {}) {
    DamagedTiff d{std::move(name), spec, std::move(bytes), {}};
    for (std::size_t i = 0; i < flat.offsets.size(); ++i) {
        bool listed = false;
        for (std::size_t b : broken)
            listed = listed || b == i;
        d.damaged.push_back(listed || flat.offsets[i] + flat.counts[i] > d.bytes.size());
    }
    return d;
}

// The fixture with blocks `blocks` left out: offset and byte count 0.
inline DamagedTiff leftOutTiff(std::string name, const TiffSpec& spec,
                               const std::vector<std::size_t>& blocks) {
    FlatTiff flat = flatTiff(spec);
    for (std::size_t b : blocks) {
        put32At(flat.bytes, flat.offsetsAt + 4 * b, 0, flat.bigEndian);
        put32At(flat.bytes, flat.countsAt + 4 * b, 0, flat.bigEndian);
    }
    DamagedTiff d = damagedTiff(std::move(name), spec, flat, flat.bytes, blocks);
    d.leftOut = true;
    return d;
}

// Sets the value count of the directory entry of tag in a flat TIFF (entries of 12 bytes right after the
// header); std::runtime_error when the directory has no such entry.
inline void setEntryCount(FlatTiff& flat, std::uint16_t tag, std::uint32_t count) {
    const auto u16 = [&](std::size_t at) {
        const auto a = static_cast<unsigned char>(flat.bytes.at(at)),
                   b = static_cast<unsigned char>(flat.bytes.at(at + 1));
        return static_cast<std::uint16_t>(flat.bigEndian ? a << 8 | b : b << 8 | a);
    };
    for (std::size_t e = 0, entries = u16(8); e < entries; ++e)
        if (u16(10 + 12 * e) == tag) {
            put32At(flat.bytes, 10 + 12 * e + 4, count, flat.bigEndian);
            return;
        }
    throw std::runtime_error("setEntryCount: no tag " + std::to_string(tag));
}

// The fixture whose table of block offsets, of byte counts, or both, holds `entries` entries: the blocks
// beyond are damaged, whatever libtiff pads the table with (and however many tags it does not know the
// directory carries besides).
inline DamagedTiff shortTableTiff(std::string name, const TiffSpec& spec, std::uint32_t entries, bool offsets,
                                  bool counts, std::uint16_t unknownTags = 0) {
    FlatTiff flat = flatTiff(spec, unknownTags);
    const bool tiled = spec.tiled();
    if (offsets)
        setEntryCount(flat, tiled ? 324 : 273, entries);
    if (counts)
        setEntryCount(flat, tiled ? 325 : 279, entries);
    std::vector<std::size_t> beyond;
    for (std::size_t b = entries; b < flat.offsets.size(); ++b)
        beyond.push_back(b);
    return damagedTiff(std::move(name), spec, flat, flat.bytes, beyond);
}

// Sets the value count of the entry of tag in the first directory of a TIFF, classic or BigTIFF, in either
// byte order; std::runtime_error when it has no such entry.
inline void setFirstDirectoryEntryCount(std::vector<char>& bytes, std::uint16_t tag, std::uint64_t count) {
    const bool be = bytes.at(0) == 'M', big = bytes.at(2) == 43 || bytes.at(3) == 43;
    const auto load = [&](std::size_t at, unsigned n) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i)
            v = v << 8 | static_cast<unsigned char>(bytes.at(at + (be ? i : n - 1 - i)));
        return v;
    };
    const auto store = [&](std::size_t at, unsigned n, std::uint64_t v) {
        for (unsigned i = 0; i < n; ++i)
            bytes.at(at + (be ? n - 1 - i : i)) = static_cast<char>(v >> (8 * i));
    };
    const std::size_t ifd = big ? load(8, 8) : load(4, 4), head = big ? 8 : 2, entry = big ? 20 : 12;
    for (std::uint64_t e = 0, n = load(ifd, static_cast<unsigned>(head)); e < n; ++e) {
        const std::size_t at = ifd + head + e * entry;
        if (load(at, 2) == tag) {
            store(at + 4, big ? 8 : 4, count);
            return;
        }
    }
    throw std::runtime_error("setFirstDirectoryEntryCount: no tag " + std::to_string(tag));
}

// The fixture as libtiff writes it (a BigTIFF, say) with tables of block offsets and byte counts of
// `entries` entries: the blocks beyond are damaged.
inline DamagedTiff shortTablesAsWritten(std::string name, const TiffSpec& spec, std::uint32_t entries) {
    TempDir dir;
    const std::string path = dir.file("short.tif");
    writeTiff(path, spec);
    std::vector<char> bytes = readBytes(path);
    const bool tiled = spec.tiled();
    setFirstDirectoryEntryCount(bytes, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, entries);
    setFirstDirectoryEntryCount(bytes, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, entries);
    TIFF* tif = openTiff(path, "r");
    if (!tif)
        throw std::runtime_error("shortTablesAsWritten: libtiff cannot read " + path);
    const std::uint32_t blocks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    TIFFClose(tif);
    std::vector<bool> damaged(blocks, false);
    for (std::uint32_t b = entries; b < blocks; ++b)
        damaged[b] = true;
    return {std::move(name), spec, std::move(bytes), std::move(damaged)};
}

// The blocks of a fixture, each a vector of its stored bytes.
inline std::vector<std::vector<char>> blocksOf(const FlatTiff& flat) {
    std::vector<std::vector<char>> blocks;
    for (std::size_t i = 0; i < flat.offsets.size(); ++i)
        blocks.emplace_back(flat.bytes.begin() + long(flat.offsets[i]),
                            flat.bytes.begin() + long(flat.offsets[i] + flat.counts[i]));
    return blocks;
}

// What the Deflate codec of a fixture stores for strip `strip`: its rows after the predictor, in the file's
// byte order, inflated.
inline std::vector<unsigned char> deflatedRows(const TiffSpec& spec, std::size_t strip) {
    const FlatTiff flat = flatTiff(spec);
    const auto* in = reinterpret_cast<const Bytef*>(flat.bytes.data() + flat.offsets.at(strip));
    std::vector<unsigned char> rows(std::size_t(1) << 22);
    uLongf size = static_cast<uLongf>(rows.size());
    if (uncompress(rows.data(), &size, in, static_cast<uLong>(flat.counts[strip])) != Z_OK)
        throw std::runtime_error("deflatedRows: " + fixtureName(spec));
    rows.resize(size);
    return rows;
}

// A zlib stream of bytes at level (0: stored blocks).
inline std::vector<char> zlibStream(const std::vector<unsigned char>& bytes, int level) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<char> stream(size);
    if (compress2(reinterpret_cast<Bytef*>(stream.data()), &size, bytes.data(),
                  static_cast<uLong>(bytes.size()), level) != Z_OK)
        throw std::runtime_error("zlibStream");
    stream.resize(size);
    return stream;
}

// A zlib stream of count zeros in one block of fixed codes: a literal 0, then matches of 258 bytes at
// distance 1 written with the reserved length code 287 (which zlib refuses and libdeflate reads as 258),
// then literals for the rest, as a damaged writer (or one bit flipped in code 285) leaves them.
inline std::vector<char> reservedLengthStream(std::size_t count) {
    FixedCodeBits bits;
    bits.put(1, 1); // the last block
    bits.put(1, 2); // of fixed codes
    std::size_t left = count;
    if (left > 0) {
        bits.code(0x30, 8); // literal 0
        --left;
    }
    for (; left >= 258; left -= 258) {
        bits.code(0xC0 + (287 - 280), 8); // length code 287
        bits.code(0, 5);                  // distance 1
    }
    for (; left > 0; --left)
        bits.code(0x30, 8);
    bits.code(0, 7); // end of block
    const std::string header = "\x78\x9C", stream = header + bits.finish();
    std::vector<char> out(stream.begin(), stream.end());
    const std::vector<unsigned char> zeros(count, 0);
    const uLong check = adler32(adler32(0, nullptr, 0), zeros.data(), static_cast<uInt>(zeros.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((check >> shift) & 0xFF));
    return out;
}

// How the files of the damaged table store their samples: predictor 1, 2 and 3 (3 only for floating-point
// samples) in both byte orders. "-pred2-be" and the like end each name.
struct SampleStorage {
    std::uint16_t predictor;
    bool bigEndian;
    std::string suffix() const {
        return (predictor == PREDICTOR_NONE ? std::string() : "_pred" + std::to_string(predictor)) +
               (bigEndian ? "_be" : "");
    }
};

inline std::vector<SampleStorage> sampleStorages() {
    std::vector<SampleStorage> out;
    for (std::uint16_t predictor : {PREDICTOR_NONE, PREDICTOR_HORIZONTAL, PREDICTOR_FLOATINGPOINT})
        for (bool bigEndian : {false, true})
            out.push_back({predictor, bigEndian});
    return out;
}

// Deflate streams longer than their blocks, as writers leave them; none is damage. With libdeflate libtiff
// takes such a stream for a whole block but may stop writing before a match or a stored block that would
// run past the block's end, and its predictor and byte swap then run over what it left.
//   - strip 2 of a 64 x 64 (or 63-wide) frame, 8 rows a strip, and tile 6 of the frame in 16 x 16 tiles: a
//     stored block of its rows and 100 bytes more;
//   - a flat frame of 64 x 60 pixels, 8 rows a strip: its 4-row last strip holds a whole strip's 8 rows at
//     level 6.
inline void addLongerStreams(std::vector<DamagedTiff>& out, const TiffSpec& sample,
                             const std::string& suffix) {
    for (std::uint32_t width : {64u, 63u}) {
        TiffSpec spec = sample;
        spec.width = width;
        const FlatTiff flat = flatTiff(spec);
        std::vector<std::vector<char>> blocks = blocksOf(flat);
        std::vector<unsigned char> longer = deflatedRows(spec, 2);
        longer.resize(longer.size() + 100, 0x77);
        blocks[2] = zlibStream(longer, 0);
        out.push_back({"deflate_strip_longer_than_its_rows_" + std::to_string(width) + suffix, spec,
                       layOutTiff(flatDirectoryOf(spec), blocks).bytes,
                       std::vector<bool>(blocks.size(), false)});
    }
    TiffSpec tiled = sample;
    tiled.tileWidth = tiled.tileLength = 16;
    std::vector<std::vector<char>> tiles = blocksOf(flatTiff(tiled));
    std::vector<unsigned char> longerTile = deflatedRows(tiled, 6);
    longerTile.resize(longerTile.size() + 100, 0x77);
    tiles[6] = zlibStream(longerTile, 0);
    out.push_back({"deflate_tile_longer_than_its_rows" + suffix, tiled,
                   layOutTiff(flatDirectoryOf(tiled), tiles).bytes, std::vector<bool>(tiles.size(), false)});
    TiffSpec flat = sample;
    flat.sample = [float32 = sample.sampleFormat == SAMPLEFORMAT_IEEEFP](unsigned, std::uint32_t,
                                                                         std::uint32_t) -> std::uint64_t {
        return float32 ? 0x41200000u : 10u; // 10.0f or 10
    };
    TiffSpec taller = flat;
    flat.height = 60;
    taller.height = 64;
    std::vector<std::vector<char>> blocks = blocksOf(flatTiff(flat));
    blocks.back() = zlibStream(deflatedRows(taller, 7), 6);
    out.push_back({"short_last_strip_holding_a_whole_strip" + suffix, flat,
                   layOutTiff(flatDirectoryOf(flat), blocks).bytes, std::vector<bool>(blocks.size(), false)});
}

// 64 x 64 16-bit grey frames (32-bit floats for predictor 3, and one 8-bit RGB frame) with cut strips and
// tiles, a strip offset past the end, failed Deflate and LZW blocks, Deflate streams longer than their
// blocks, tables of block offsets and byte counts shorter than the blocks, and a frame of 1500 x 1000
// pixels in some 200 bytes. The compressed ones in every sample storage,
// the uncompressed ones in both byte orders.
inline std::vector<DamagedTiff> damagedTiffs() {
    std::vector<DamagedTiff> out;
    for (const SampleStorage& storage : sampleStorages()) {
        const std::string suffix = storage.suffix();
        TiffSpec gray;
        gray.width = gray.height = 64;
        gray.bits = 16;
        gray.rowsPerStrip = 8;
        gray.bigEndian = storage.bigEndian;
        if (storage.predictor == PREDICTOR_FLOATINGPOINT) {
            gray.bits = 32;
            gray.sampleFormat = SAMPLEFORMAT_IEEEFP;
        }
        TiffSpec tiled = gray;
        tiled.tileWidth = tiled.tileLength = 16;

        if (storage.predictor == PREDICTOR_NONE) {
            const FlatTiff strips = flatTiff(gray);
            out.push_back(
                damagedTiff("cut_strips" + suffix, gray, strips,
                            {strips.bytes.begin(), strips.bytes.begin() + long(strips.offsets[5] + 300)}));
            const FlatTiff tiles = flatTiff(tiled);
            out.push_back(
                damagedTiff("cut_tiles" + suffix, tiled, tiles,
                            {tiles.bytes.begin(), tiles.bytes.begin() + long(tiles.offsets[9] + 100)}));
            std::vector<char> beyond = strips.bytes;
            put32At(beyond, strips.offsetsAt + 4 * 2, static_cast<std::uint32_t>(beyond.size() + 1000),
                    storage.bigEndian);
            out.push_back(damagedTiff("strip_offset_past_the_end" + suffix, gray, strips, beyond, {2}));
            std::vector<char> longCount = strips.bytes;
            put32At(longCount, strips.countsAt + 4 * 7, static_cast<std::uint32_t>(strips.counts[7] + 1),
                    storage.bigEndian);
            out.push_back(
                damagedTiff("last_strip_count_past_the_end" + suffix, gray, strips, longCount, {7}));
            // A strip of no bytes somewhere in the file is no block left out.
            std::vector<char> empty = strips.bytes;
            put32At(empty, strips.countsAt + 4 * 4, 0, storage.bigEndian);
            out.push_back(damagedTiff("strip_of_no_bytes" + suffix, gray, strips, empty, {4}));
            out.push_back(leftOutTiff("left_out_strip" + suffix, gray, {2}));
            out.push_back(leftOutTiff("left_out_tiles" + suffix, tiled, {0, 5, 15}));
            // Tables of fewer entries than blocks, which libtiff pads with zeros: those blocks are damage,
            // not blocks left out (the full-length tables with zero entries above).
            out.push_back(shortTableTiff("short_strip_tables" + suffix, gray, 2, true, true));
            out.push_back(shortTableTiff("short_strip_offsets" + suffix, gray, 2, true, false));
            out.push_back(shortTableTiff("short_strip_byte_counts" + suffix, gray, 3, false, true));
            out.push_back(shortTableTiff("short_tile_tables" + suffix, tiled, 5, true, true));
            // Beside tags libtiff does not know, as files of GIS writers carry them (libtiff warns about each
            // of them before it warns about the table), uncompressed and Deflate; and in BigTIFFs.
            TiffSpec zipped = gray;
            zipped.compression = COMPRESSION_ADOBE_DEFLATE;
            // (400 of them make a directory longer than what is read of it first.)
            for (std::uint16_t unknown : {31, 32, 40, 100, 400}) {
                const std::string tags = "_" + std::to_string(unknown) + "_unknown_tags" + suffix;
                out.push_back(shortTableTiff("short_strip_tables" + tags, gray, 2, true, true, unknown));
                out.push_back(
                    shortTableTiff("short_deflate_strip_tables" + tags, zipped, 2, true, true, unknown));
            }
            const std::pair<const char*, TiffSpec> bigTiffs[] = {
                {"short_strip_tables_bigtiff", gray},
                {"short_deflate_strip_tables_bigtiff", zipped},
                {"short_tile_tables_bigtiff", tiled}};
            for (auto [name, big] : bigTiffs) {
                big.bigTiff = true;
                // Five values of any type lie outside the entry, where the full table lay.
                out.push_back(shortTablesAsWritten(name + suffix, big, 5));
            }
            // Through libtiff's RGBA interface: all of a tile's samples are left out together.
            TiffSpec cmyk = tiled;
            cmyk.bits = 8;
            cmyk.photometric = PHOTOMETRIC_SEPARATED;
            cmyk.samples = 4;
            out.push_back(leftOutTiff("left_out_cmyk_tile" + suffix, cmyk, {6}));
        }

        gray.predictor = tiled.predictor = storage.predictor;
        TiffSpec deflate = gray;
        deflate.compression = COMPRESSION_ADOBE_DEFLATE;
        TiffSpec lzwTiles = tiled;
        lzwTiles.compression = COMPRESSION_LZW;
        // A damaged zlib header, and LZW codes that name no table entry.
        const FlatTiff zipped = flatTiff(deflate);
        std::vector<char> badZip = zipped.bytes;
        badZip[zipped.offsets[3]] = badZip[zipped.offsets[3] + 1] = static_cast<char>(0xFF);
        out.push_back(damagedTiff("failed_deflate_strip" + suffix, deflate, zipped, badZip, {3}));
        const FlatTiff lzw = flatTiff(lzwTiles);
        std::vector<char> badLzw = lzw.bytes;
        for (std::uint64_t i = 0; i < lzw.counts[5]; ++i)
            badLzw[lzw.offsets[5] + i] = static_cast<char>(0xFF);
        out.push_back(damagedTiff("failed_lzw_tile" + suffix, lzwTiles, lzw, badLzw, {5}));
        TiffSpec deflateTiles = tiled;
        deflateTiles.compression = COMPRESSION_ADOBE_DEFLATE;
        const FlatTiff zippedTiles = flatTiff(deflateTiles);
        std::vector<char> badTile = zippedTiles.bytes;
        badTile[zippedTiles.offsets[6]] = badTile[zippedTiles.offsets[6] + 1] = static_cast<char>(0xFF);
        out.push_back(damagedTiff("failed_deflate_tile" + suffix, deflateTiles, zippedTiles, badTile, {6}));
        out.push_back(leftOutTiff("left_out_deflate_tile" + suffix, deflateTiles, {9}));
        out.push_back(shortTableTiff("short_deflate_strip_tables" + suffix, deflate, 2, true, true));
        out.push_back(shortTableTiff("short_deflate_tile_tables" + suffix, deflateTiles, 5, true, true));
        if (storage.predictor != PREDICTOR_FLOATINGPOINT) {
            TiffSpec rgb = deflate;
            rgb.bits = 8;
            rgb.photometric = PHOTOMETRIC_RGB;
            rgb.samples = 3;
            const FlatTiff colour = flatTiff(rgb);
            std::vector<char> badColour = colour.bytes;
            badColour[colour.offsets[1]] = badColour[colour.offsets[1] + 1] = static_cast<char>(0xFF);
            out.push_back(damagedTiff("failed_deflate_rgb_strip" + suffix, rgb, colour, badColour, {1}));
        }
        addLongerStreams(out, deflate, suffix);
    }

    // Deflate blocks that zlib refuses and libdeflate decodes whole (found by fuzzing), which read the same
    // in either bit order and through libtiff's RGBA interface: no damage. Strip 3 of sixteen rows of 259
    // grey zeros, the others plain streams; and the one strip of a CMYK frame of zeros.
    for (std::uint16_t fillOrder : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB}) {
        TiffSpec zeros;
        zeros.width = 259;
        zeros.height = 16;
        zeros.rowsPerStrip = 1;
        zeros.compression = COMPRESSION_ADOBE_DEFLATE;
        zeros.sample = [](unsigned, std::uint32_t, std::uint32_t) -> std::uint64_t { return 0; };
        FlatDirectory flat = flatDirectoryOf(zeros);
        flat.fillOrder = fillOrder;
        std::vector<std::vector<char>> strips(16, zlibStream(std::vector<unsigned char>(259, 0), 6));
        strips[3] = reservedLengthStream(259);
        if (fillOrder == FILLORDER_LSB2MSB)
            for (std::vector<char>& strip : strips)
                TIFFReverseBits(reinterpret_cast<std::uint8_t*>(strip.data()),
                                static_cast<tmsize_t>(strip.size()));
        out.push_back({fillOrder == FILLORDER_MSB2LSB ? "deflate_reserved_length_code"
                                                      : "deflate_reserved_length_code_lsb_first",
                       zeros, layOutTiff(flat, strips).bytes, std::vector<bool>(strips.size(), false)});
    }
    TiffSpec cmyk;
    cmyk.width = cmyk.height = 32;
    cmyk.rowsPerStrip = 32;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    cmyk.samples = 4;
    cmyk.compression = COMPRESSION_ADOBE_DEFLATE;
    cmyk.sample = [](unsigned, std::uint32_t, std::uint32_t) -> std::uint64_t { return 0; };
    out.push_back({"deflate_reserved_length_code_cmyk",
                   cmyk,
                   layOutTiff(flatDirectoryOf(cmyk), {reservedLengthStream(32 * 32 * 4)}).bytes,
                   {false}});

    // One strip of 1.5 MB claimed by 50 bytes of data (libtiff chops it into strips of a few rows).
    FlatDirectory huge;
    huge.width = 1500;
    huge.height = 1000;
    huge.rowsPerStrip = huge.height;
    TiffSpec hugeSpec;
    hugeSpec.width = huge.width;
    hugeSpec.height = huge.height;
    hugeSpec.rowsPerStrip = 0;
    const FlatTiff absurd = layOutTiff(huge, {std::vector<char>(50, 7)});
    DamagedTiff d{"absurd_dimensions", hugeSpec, absurd.bytes, {true}};
    out.push_back(d);
    return out;
}

// Frames of 4 MiB, which a read with the default threads decodes on several workers: 2048 x 1024 16-bit grey
// in strips of 8 rows (128 of them) or tiles of 32 x 32 (2048), uncompressed and cut short, a tile beyond
// the file in big-endian order, Deflate strips with the horizontal predictor in big-endian order of
// which two fail and one holds a stream longer than its rows, and Deflate tiles left out.
// 16-bit grey 2048 pixels wide in strips of 8 rows, and the same in big-endian tiles of 32 x 32.
inline TiffSpec largeGrey(std::uint32_t height) {
    TiffSpec gray;
    gray.width = 2048;
    gray.height = height;
    gray.bits = 16;
    gray.rowsPerStrip = 8;
    return gray;
}

inline TiffSpec largeGreyTiles(std::uint32_t height) {
    TiffSpec tiled = largeGrey(height);
    tiled.tileWidth = tiled.tileLength = 32;
    tiled.bigEndian = true;
    return tiled;
}

inline std::vector<DamagedTiff> largeDamagedTiffs() {
    std::vector<DamagedTiff> out;
    const TiffSpec gray = largeGrey(1024), tiled = largeGreyTiles(1024);

    const FlatTiff strips = flatTiff(gray);
    out.push_back(damagedTiff("large_cut_strips", gray, strips,
                              {strips.bytes.begin(), strips.bytes.begin() + long(strips.offsets[90] + 300)}));
    const FlatTiff tiles = flatTiff(tiled);
    std::vector<char> beyond = tiles.bytes;
    put32At(beyond, tiles.offsetsAt + 4 * 700, static_cast<std::uint32_t>(beyond.size() + 1000), true);
    out.push_back(damagedTiff("large_tile_offset_past_the_end_be", tiled, tiles, beyond, {700}));

    TiffSpec deflate = gray;
    deflate.compression = COMPRESSION_ADOBE_DEFLATE;
    deflate.predictor = PREDICTOR_HORIZONTAL;
    deflate.bigEndian = true;
    const FlatTiff zipped = flatTiff(deflate);
    std::vector<std::vector<char>> blocks = blocksOf(zipped);
    for (std::size_t broken : {3, 100})
        blocks[broken][0] = blocks[broken][1] = static_cast<char>(0xFF);
    std::vector<unsigned char> longer = deflatedRows(deflate, 50);
    longer.resize(longer.size() + 100, 0x77);
    blocks[50] = zlibStream(longer, 0);
    const FlatTiff relaid = layOutTiff(flatDirectoryOf(deflate), blocks);
    out.push_back(
        damagedTiff("large_failed_deflate_strips_pred2_be", deflate, relaid, relaid.bytes, {3, 100}));

    TiffSpec deflateTiles = tiled;
    deflateTiles.compression = COMPRESSION_ADOBE_DEFLATE;
    deflateTiles.bigEndian = false;
    out.push_back(leftOutTiff("large_left_out_deflate_tiles", deflateTiles, {0, 5, 600}));
    return out;
}

// The frame a quiet read of the file hands out, packed with rows stride bytes apart (padding zero): zeros
// in every damaged block. Files of one plane of contiguous samples only.
inline std::vector<unsigned char> expectedFrame(const DamagedTiff& d, std::size_t stride) {
    const TiffSpec& spec = d.spec;
    const TiffLayout layout = presentedLayout(spec);
    const std::size_t sampleBytes = static_cast<std::size_t>(layout.bitsStored / 8);
    std::vector<unsigned char> frame(stride * spec.height, 0);
    const std::uint32_t across = spec.tiled() ? (spec.width + spec.tileWidth - 1) / spec.tileWidth : 1;
    for (std::uint32_t y = 0; y < spec.height; ++y)
        for (std::uint32_t x = 0; x < spec.width; ++x) {
            const std::size_t block = spec.tiled() ? (y / spec.tileLength) * across + x / spec.tileWidth
                                      : spec.rowsPerStrip == 0 ? 0
                                                               : y / spec.rowsPerStrip;
            if (d.damaged[block])
                continue;
            for (long k = 0; k < layout.components; ++k) {
                const std::uint64_t v = expectedSample(spec, 0, x, y, k, {});
                std::memcpy(&frame[y * stride + (x * layout.components + std::size_t(k)) * sampleBytes], &v,
                            sampleBytes);
            }
        }
    return frame;
}

} // namespace ZanTest
