#pragma once

// Decoding of a compressed native frame (internal): one zlib stream that must decode to exactly the plane.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct libdeflate_decompressor;

namespace Zan::detail {

// libdeflate's decompressor, freed with its holder.
struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const;
};
using Decompressor = std::unique_ptr<libdeflate_decompressor, DecompressorFree>;

// A decompressor that the frames of one file hand on to each other: making one zeroes some kilobytes, which
// the decoding of a small frame would otherwise pay again every time. take() gives the kept one, or a new
// one when none is kept (null when none can be made); give() keeps it for the next. Any thread may take and
// give: a decompressor is used by one thread at a time.
class KeptDecompressor {
public:
    Decompressor take();
    void give(Decompressor decompressor);

private:
    std::mutex mutex_;
    Decompressor kept_;
};

// How the stream is decoded. Auto takes one libdeflate call for planes up to maxOneCallInflateBytes and
// zlib's streaming inflate in steps above that, so that the abort flag is still looked at while a very
// large frame decodes. libdeflate reads a few codes that zlib refuses (the length codes 286 and 287, the
// distance codes 30 and 31, tables declaring them, a single-codeword code-length code, code-length repeats
// that run past the last code); a stream that zlib refuses for one of those reasons, and only such a one,
// is tried once more in one libdeflate call, with the abort flag looked at before and after it. So the two
// give the same bytes and the same errors; tests run both.
enum class FrameInflate { Auto, OneCall, Steps };

constexpr std::size_t maxOneCallInflateBytes = std::size_t(64) << 20;

// Decodes the zlib stream source[0, count) into out[0, size). The stream must decode to exactly size bytes,
// pass its checksum and end at the last byte of the source; anything else throws std::runtime_error
// "QPX ImageData: zlib uncompress failed", followed by ": " and where when where is not empty (the chunk
// and the stream's offset), and out is then undefined. checkAbort runs before and after a single call
// (after it whatever its outcome, so that an abort is never reported as a damaged stream) and before every
// step, and may throw to stop the decoding. out may be null when size is 0.
// kept, when not null, lends the decompressor of a decoding in one call.
void inflateFrame(const char* source, std::size_t count, char* out, std::size_t size,
                  const std::function<void()>& checkAbort, FrameInflate way = FrameInflate::Auto,
                  const std::string& where = std::string(), KeptDecompressor* kept = nullptr);

// Reads n bytes of a stream from offset into out; returns how many it read.
using ReadAt = std::function<std::size_t(std::size_t offset, char* out, std::size_t n)>;

// As inflateFrame with zlib in steps, for a stream of count bytes read by readAt a window of 256 KiB at a
// time: memory is the plane and the window however long the stream is, and nothing is read beyond the window
// that holds the stream's end. A read that comes back short fails as a damaged stream does. zlib alone
// decodes here: the few codes only libdeflate reads are refused.
void inflateFrameFrom(const ReadAt& readAt, std::size_t count, char* out, std::size_t size,
                      const std::function<void()>& checkAbort, const std::string& where = std::string());

// The error of a stream that cannot be the plane; where as for inflateFrame.
[[noreturn]] void throwInflateFailed(const std::string& where = std::string());

// A zlib stream made of stored blocks only, as level 0 writes it: the plane's bytes lie in the stream as
// they are, a few bytes of block header between every 64 KiB. Such a frame is read by copying from its
// stream, without a decoded copy of the plane. The stream is in memory (which must stay where it is while
// this is used) or read from its file by positioned reads.
class StoredFrame {
public:
    using ReadAt = detail::ReadAt;
    enum class Parse { NotStored, Stored, BadChecksum };

    // For a stream of count bytes that is to decode to size bytes (size > 0): Stored when its header is
    // sound, every block is stored with a length that agrees with its complement, the blocks hold exactly
    // size bytes, in no more blocks that are not empty than one for every 256 of them and one, the 4-byte
    // checksum ends at the stream's last byte and the bytes agree with it; BadChecksum when only that last
    // fails. Otherwise NotStored: another kind of stream, one cut finer, or a damaged one, which the caller
    // decodes as any other. checkAbort runs between steps.
    Parse parse(const char* source, std::size_t count, std::size_t size,
                const std::function<void()>& checkAbort);
    // The same for a stream read by readAt, once, a window at a time; where names the chunk and the
    // stream's offset in messages. head, when not null, holds the stream's first headBytes bytes, read
    // already: they are not read again.
    Parse parse(ReadAt readAt, std::size_t count, std::size_t size, const std::function<void()>& checkAbort,
                const std::string& where = std::string(), const char* head = nullptr,
                std::size_t headBytes = 0);
    // True when the first count bytes of a stream (at least its zlib header and first block header) begin
    // as a stream of stored blocks does: any other stream is known not to be one from them.
    static bool startsStored(const char* head, std::size_t count);
    // Stream bytes a stream read from its file is taken in at a time: large enough that its reads cost
    // little each, small enough to stay in the cache while its bytes are summed or decoded.
    static constexpr std::size_t windowBytes = std::size_t(256) << 10;
    // Copies the plane's bytes [offset, offset + n) into out; the range must lie inside the plane. A read
    // from the file that comes back short throws std::runtime_error "QPX ImageData: could not read all data
    // of a stored frame", followed by where, the block and the stream bytes that did not come. streaming
    // copies from memory with stores that bypass the cache.
    void copy(std::size_t offset, char* out, std::size_t n, bool streaming = false) const;
    // True when the stream is read from its file.
    bool fromFile() const { return !source_; }

private:
    struct Block {
        std::size_t planeOffset; // first plane byte the block holds
        std::size_t streamOffset;
        std::size_t bytes;
    };
    // The blocks, from a window that serves view(offset, n): n contiguous stream bytes, or null when they
    // cannot be read.
    template <typename View>
    Parse parseBlocks(View&& view, std::size_t count, std::size_t size,
                      const std::function<void()>& checkAbort);

    const char* source_ = nullptr;
    ReadAt readAt_;
    std::string where_;
    std::vector<Block> blocks_;
};

} // namespace Zan::detail
