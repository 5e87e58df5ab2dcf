#pragma once

// zlib streams of a plane cut as streaming writers cut them: flushed every few bytes, with empty stored
// blocks between the flushes, at any level; and the two lengths at which the native frame device changes how
// it reads a stream (the bound it once refused beyond, and the one beyond which it decodes from the file).

#include <zlib.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace ZanTest {

// How a stream is cut. every 0: one deflate call for the whole plane. Otherwise the plane goes in pieces of
// every bytes, each followed by a flush of kind flush; after a flush that aligns the output to a byte
// (Z_SYNC_FLUSH, Z_FULL_FLUSH) come emptyBlocks empty stored blocks (five bytes each), which decode to
// nothing. tailBlocks more come before the final block, after one more sync flush.
struct Flushing {
    const char* name;
    int level = 6;
    std::size_t every = 0;
    int flush = Z_SYNC_FLUSH;
    int emptyBlocks = 0;
    int tailBlocks = 0;
};

// An empty stored block that is not the last: its header bits, the rest of its byte, LEN 0 and NLEN 0xFFFF.
inline const std::string emptyStoredBlock("\x00\x00\x00\xFF\xFF", 5);

inline std::string flushedStream(const std::string& plane, const Flushing& f) {
    z_stream z{};
    if (deflateInit(&z, f.level) != Z_OK)
        throw std::runtime_error("deflateInit failed");
    std::string out;
    char buffer[1 << 16];
    // Runs deflate with flush over input until it has taken all of it and given all its output.
    const auto run = [&](const char* input, std::size_t n, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
        z.avail_in = static_cast<uInt>(n);
        int result = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            result = deflate(&z, flush);
            if (result == Z_STREAM_ERROR)
                throw std::runtime_error("deflate failed");
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0 || z.avail_in != 0);
        return result;
    };
    const auto padding = [&](int blocks) {
        for (int i = 0; i < blocks; ++i)
            out += emptyStoredBlock;
    };
    const bool aligned = f.flush == Z_SYNC_FLUSH || f.flush == Z_FULL_FLUSH;
    std::size_t at = 0;
    if (f.every > 0)
        for (; plane.size() - at > f.every; at += f.every) {
            run(plane.data() + at, f.every, f.flush);
            if (aligned)
                padding(f.emptyBlocks);
        }
    if (f.tailBlocks > 0) {
        run(plane.data() + at, plane.size() - at, Z_SYNC_FLUSH);
        at = plane.size();
        padding(f.tailBlocks);
    }
    if (run(plane.data() + at, plane.size() - at, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    deflateEnd(&z);
    return out;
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
