#pragma once

// zlib streams of a plane cut as streaming writers cut them: flushed every few bytes, with empty stored
// blocks between the flushes, at any level; and the two lengths at which the native frame device changes how
// it reads a stream (the bound it once refused beyond, and the one beyond which it decodes from the file).

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace ZanTest {

// An empty stored block that is not the last: its header bits, the rest of its byte, LEN 0 and NLEN 0xFFFF.
inline const std::string emptyStoredBlock("\x00\x00\x00\xFF\xFF", 5);

// One piece of a plane given to deflate: bytes bytes (fewer where the plane ends), then a flush of kind
// flush; after a flush that aligns the output to a byte (Z_SYNC_FLUSH, Z_FULL_FLUSH) come emptyBlocks
// empty stored blocks, which decode to nothing.
struct Piece {
    std::size_t bytes;
    int flush = Z_SYNC_FLUSH;
    int emptyBlocks = 0;
};

// The zlib stream of plane at level and strategy, cut into pieces; the rest of the plane follows with
// Z_FINISH, after one more sync flush and tailBlocks empty blocks when tailBlocks is above 0.
inline std::string flushedStream(const std::string& plane, int level, int strategy,
                                 const std::vector<Piece>& pieces, int tailBlocks = 0) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out;
    std::vector<char> buffer(1 << 16);
    // Runs deflate with flush over input until it has taken all of it and given all its output.
    const auto run = [&](const char* input, std::size_t n, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
        z.avail_in = static_cast<uInt>(n);
        int result = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            result = deflate(&z, flush);
            if (result == Z_STREAM_ERROR)
                throw std::runtime_error("deflate failed");
            out.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0 || z.avail_in != 0);
        return result;
    };
    const auto padding = [&](int blocks) {
        for (int i = 0; i < blocks; ++i)
            out += emptyStoredBlock;
    };
    std::size_t at = 0;
    for (const Piece& piece : pieces) {
        const std::size_t n = std::min(piece.bytes, plane.size() - at);
        run(plane.data() + at, n, piece.flush);
        at += n;
        if (piece.flush == Z_SYNC_FLUSH || piece.flush == Z_FULL_FLUSH)
            padding(piece.emptyBlocks);
    }
    if (tailBlocks > 0) {
        run(plane.data() + at, plane.size() - at, Z_SYNC_FLUSH);
        at = plane.size();
        padding(tailBlocks);
    }
    const int finished = run(plane.data() + at, plane.size() - at, Z_FINISH);
    deflateEnd(&z);
    if (finished != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

// How a stream is cut evenly. every 0: one deflate call for the whole plane. Otherwise the plane goes in
// pieces of every bytes, each followed by a flush of kind flush and emptyBlocks empty blocks, the last piece
// with Z_FINISH; tailBlocks as above.
struct Flushing {
    const char* name;
    int level = 6;
    std::size_t every = 0;
    int flush = Z_SYNC_FLUSH;
    int emptyBlocks = 0;
    int tailBlocks = 0;
};

inline std::string flushedStream(const std::string& plane, const Flushing& f) {
    std::vector<Piece> pieces;
    for (std::size_t at = 0; f.every > 0 && plane.size() - at > f.every; at += f.every)
        pieces.push_back({f.every, f.flush, f.emptyBlocks});
    return flushedStream(plane, f.level, Z_DEFAULT_STRATEGY, pieces, f.tailBlocks);
}

// The longest stream the frame device once accepted for a plane, and the longest it decodes from memory.
inline std::size_t formerStreamBound(std::size_t plane) {
    return compressBound(static_cast<uLong>(plane)) + plane / 1024 + 4096;
}
inline std::size_t oneCallStreamBound(std::size_t plane) {
    return 2 * compressBound(static_cast<uLong>(plane)) + 65536;
}

// The stream of f with as many empty stored blocks before its end as bring it to within five bytes below
// length (exactly length when the difference is a multiple of five), or just beyond it with beyond set.
inline std::string streamNear(const std::string& plane, Flushing f, std::size_t length, bool beyond) {
    // The sync flush before the final block adds a few bytes of its own: measured with one empty block.
    f.tailBlocks = 1;
    const std::size_t withOne = flushedStream(plane, f).size();
    if (withOne > length)
        throw std::runtime_error("the stream is longer than " + std::to_string(length) + " already");
    f.tailBlocks = 1 + static_cast<int>((length - withOne) / emptyStoredBlock.size()) + (beyond ? 1 : 0);
    return flushedStream(plane, f);
}

} // namespace ZanTest
