#include <qpx/detail/QpxFrameInflate.h>

#include <io/detail/RowCopy.h>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace Zan::detail {

void throwInflateFailed() {
    throw std::runtime_error("QPX ImageData: zlib uncompress failed");
}

namespace {

// zlib is fed at most this much input and output per call, which bounds the time between two looks at the
// abort flag.
constexpr std::size_t inflateStep = 65536;

// Ends an inflate stream however the inflate loop is left.
struct InflateStream {
    z_stream stream{};
    bool live = false;
    ~InflateStream() {
        if (live)
            inflateEnd(&stream);
    }
};

struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// False when the stream does not decode to exactly the plane.
bool inflateInSteps(const char* source, std::size_t count, char* out, std::size_t size,
                    const std::function<void()>& checkAbort) {
    // An empty plane inflates into a scratch byte, so that a stream holding anything at all is refused.
    char scratch = 0;
    std::size_t outLeft = size == 0 ? 1 : size;
    std::size_t inLeft = count;
    InflateStream z;
    if (inflateInit(&z.stream) != Z_OK)
        return false;
    z.live = true;
    z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(source));
    z.stream.next_out = reinterpret_cast<Bytef*>(size == 0 ? &scratch : out);
    int result = Z_OK;
    do {
        checkAbort();
        if (z.stream.avail_out == 0) {
            const auto step = static_cast<uInt>(std::min(outLeft, inflateStep));
            z.stream.avail_out = step;
            outLeft -= step;
        }
        if (z.stream.avail_in == 0) {
            const auto step = static_cast<uInt>(std::min(inLeft, inflateStep));
            z.stream.avail_in = step;
            inLeft -= step;
        }
        result = inflate(&z.stream, Z_NO_FLUSH);
    } while (result == Z_OK);
    // A stream that ends early, would go on past the plane, or is followed by bytes that belong to no
    // stream is as damaged as one that does not decode.
    return result == Z_STREAM_END && z.stream.total_out == size && z.stream.avail_in == 0 && inLeft == 0;
}

void inflateInOneCall(const char* source, std::size_t count, char* out, std::size_t size,
                      const std::function<void()>& checkAbort) {
    checkAbort();
    // One decompressor per call: they are small, and none is shared between threads.
    const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(libdeflate_alloc_decompressor());
    if (!d)
        throw std::bad_alloc();
    char scratch = 0;
    std::size_t used = 0;
    // Without an output count libdeflate refuses a stream that decodes to more or fewer than size bytes.
    if (libdeflate_zlib_decompress_ex(d.get(), source, count, out ? out : &scratch, size, &used, nullptr) !=
            LIBDEFLATE_SUCCESS ||
        used != count)
        throwInflateFailed();
    checkAbort();
}

} // namespace

void inflateFrame(const char* source, std::size_t count, char* out, std::size_t size,
                  const std::function<void()>& checkAbort, FrameInflate way) {
    if (way == FrameInflate::Auto)
        way = size <= maxOneCallInflateBytes ? FrameInflate::OneCall : FrameInflate::Steps;
    if (way == FrameInflate::OneCall) {
        inflateInOneCall(source, count, out, size, checkAbort);
        return;
    }
    // libdeflate takes a few streams that zlib refuses (length codes 286 and 287, which RFC 1951 leaves
    // unused, read as length 258) and whose checksum then holds; decoded once more by libdeflate, such a
    // frame reads whatever its size, as the smaller frames do.
    if (!inflateInSteps(source, count, out, size, checkAbort))
        inflateInOneCall(source, count, out, size, checkAbort);
}

namespace {

// A stored frame's checksum looks at the abort flag every few megabytes.
constexpr std::size_t checksumStep = std::size_t(4) << 20;
// A stream read from its file comes through a buffer of this size: large enough that its reads cost little
// each, small enough to stay in the cache while its bytes are summed.
constexpr std::size_t windowBytes = std::size_t(256) << 10;

std::uint32_t loadBE32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

} // namespace

template <typename View>
StoredFrame::Parse StoredFrame::parseBlocks(View&& view, std::size_t count, std::size_t size,
                                            const std::function<void()>& checkAbort) {
    blocks_.clear();
    // A stream holds at least its header, one block header and its checksum.
    if (size == 0 || count < 2 + 5 + 4)
        return Parse::NotStored;
    // The zlib header: deflate, a window of at most 32 KiB, no preset dictionary, its check bits right.
    const auto* header = reinterpret_cast<const unsigned char*>(view(0, 2));
    if (!header || (header[0] & 0x0F) != 8 || (header[0] >> 4) > 7 || (header[1] & 0x20) != 0 ||
        (unsigned(header[0]) << 8 | header[1]) % 31 != 0)
        return Parse::NotStored;
    std::size_t at = 2, held = 0, sinceCheck = 0;
    std::uint32_t adler = 1;
    checkAbort();
    for (bool last = false; !last;) {
        // Every block of an all-stored stream begins on a byte: three header bits, the rest of the byte
        // unused, then the length and its complement.
        const auto* in = reinterpret_cast<const unsigned char*>(count - at >= 5 ? view(at, 5) : nullptr);
        if (!in || ((in[0] >> 1) & 3) != 0)
            return Parse::NotStored;
        last = (in[0] & 1) != 0;
        const std::size_t length = in[1] | std::size_t(in[2]) << 8;
        const std::size_t complement = in[3] | std::size_t(in[4]) << 8;
        at += 5;
        if ((length ^ 0xFFFF) != complement || length > count - at || length > size - held)
            return Parse::NotStored;
        if (length != 0)
            blocks_.push_back({held, at, length});
        for (std::size_t done = 0; done < length;) {
            const std::size_t n = std::min(length - done, windowBytes);
            const char* bytes = view(at + done, n);
            if (!bytes)
                return Parse::NotStored;
            adler = libdeflate_adler32(adler, bytes, n);
            done += n;
            if ((sinceCheck += n) >= checksumStep) {
                checkAbort();
                sinceCheck = 0;
            }
        }
        held += length;
        at += length;
    }
    const auto* trailer = reinterpret_cast<const unsigned char*>(count - at == 4 ? view(at, 4) : nullptr);
    if (held != size || !trailer)
        return Parse::NotStored;
    return adler == loadBE32(trailer) ? Parse::Stored : Parse::BadChecksum;
}

StoredFrame::Parse StoredFrame::parse(const char* source, std::size_t count, std::size_t size,
                                      const std::function<void()>& checkAbort) {
    source_ = source;
    readAt_ = nullptr;
    return parseBlocks([&](std::size_t offset, std::size_t) { return source + offset; }, count, size,
                       checkAbort);
}

StoredFrame::Parse StoredFrame::parse(ReadAt readAt, std::size_t count, std::size_t size,
                                      const std::function<void()>& checkAbort) {
    source_ = nullptr;
    readAt_ = std::move(readAt);
    // The window holds stream bytes [start, start + held).
    std::vector<char> window(std::min(count, windowBytes));
    std::size_t start = 0, held = 0;
    const auto view = [&](std::size_t offset, std::size_t n) -> const char* {
        if (offset < start || offset + n > start + held) {
            start = offset;
            held = readAt_(offset, window.data(), std::min(window.size(), count - offset));
        }
        return offset + n <= start + held ? window.data() + (offset - start) : nullptr;
    };
    return parseBlocks(view, count, size, checkAbort);
}

void StoredFrame::copy(std::size_t offset, char* out, std::size_t n, bool streaming) const {
    if (n == 0)
        return;
    // The last block that begins at or before offset.
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                               [](std::size_t at, const Block& b) { return at < b.planeOffset; });
    --it;
    while (n > 0) {
        const std::size_t skip = offset - it->planeOffset, take = std::min(n, it->bytes - skip);
        const std::size_t from = it->streamOffset + skip;
        if (source_ && streaming)
            copyStreaming(out, source_ + from, take);
        else if (source_)
            std::memcpy(out, source_ + from, take);
        else if (readAt_(from, out, take) != take)
            throw std::runtime_error("QPX ImageData: could not read all data of a stored frame");
        out += take;
        offset += take;
        n -= take;
        ++it;
    }
}

} // namespace Zan::detail
