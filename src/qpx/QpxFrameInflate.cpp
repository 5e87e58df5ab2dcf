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
#include <string_view>

namespace Zan::detail {

void throwInflateFailed(const std::string& where) {
    const std::string failed = "QPX ImageData: zlib uncompress failed";
    throw std::runtime_error(where.empty() ? failed : failed + ": " + where);
}

namespace {

// zlib is fed at most this much input and output per call, which bounds the time between two looks at the
// abort flag.
constexpr std::size_t inflateStep = 65536;
// A stream read from its file comes through a buffer of this size: large enough that its reads cost little
// each, small enough to stay in the cache while its bytes are summed or decoded.
constexpr std::size_t windowBytes = StoredFrame::windowBytes;

// Ends an inflate stream however the inflate loop is left.
struct InflateStream {
    z_stream stream{};
    bool live = false;
    ~InflateStream() {
        if (live)
            inflateEnd(&stream);
    }
};

// What zlib says of a stream.
enum class Stepped { Decoded, Refused, RefusedWhatLibdeflateReads };

// zlib's messages for the deflate data it refuses and libdeflate reads: the length codes 286 and 287 and the
// distance codes 30 and 31 (libdeflate reads them as 258 and as code 29), the unused codeword of a code of
// one symbol (libdeflate gives both codewords the symbol), tables that declare more than 286 length or 30
// distance codes, a code-length code of one codeword, and code-length repeats that run past the last code.
// Any other refusal (the header, the checksum, a stream that ends early or goes on past the plane, a
// distance beyond the output, a damaged table or block) libdeflate makes too.
constexpr std::string_view lenientlyRead[] = {"invalid literal/length code", "invalid distance code",
                                              "too many length or distance symbols",
                                              "invalid code lengths set", "invalid bit length repeat"};

bool libdeflateReads(const z_stream& z, int result) {
    if (result != Z_DATA_ERROR || !z.msg)
        return false;
    return std::find(std::begin(lenientlyRead), std::end(lenientlyRead), std::string_view(z.msg)) !=
           std::end(lenientlyRead);
}

// zlib's inflate in steps into out[0, size): next(n) gives the stream's next bytes, at most n of them, or
// none at its end; it throws when the bytes cannot be read. left() says how many bytes it has not given yet.
template <typename Next, typename Left>
Stepped inflateInSteps(Next&& next, Left&& left, char* out, std::size_t size,
                       const std::function<void()>& checkAbort) {
    // An empty plane inflates into a scratch byte, so that a stream holding anything at all is refused.
    char scratch = 0;
    std::size_t outLeft = size == 0 ? 1 : size;
    InflateStream z;
    if (inflateInit(&z.stream) != Z_OK)
        throw std::bad_alloc();
    z.live = true;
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
            const auto [bytes, n] = next(inflateStep);
            z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
            z.stream.avail_in = static_cast<uInt>(n);
        }
        result = inflate(&z.stream, Z_NO_FLUSH);
    } while (result == Z_OK);
    // A stream that ends early, would go on past the plane, or is followed by bytes that belong to no
    // stream is as damaged as one that does not decode. What follows its end is never read.
    if (result == Z_STREAM_END && z.stream.total_out == size && z.stream.avail_in == 0 && left() == 0)
        return Stepped::Decoded;
    return libdeflateReads(z.stream, result) ? Stepped::RefusedWhatLibdeflateReads : Stepped::Refused;
}

Stepped inflateInSteps(const char* source, std::size_t count, char* out, std::size_t size,
                       const std::function<void()>& checkAbort) {
    std::size_t given = 0;
    const auto next = [&](std::size_t n) {
        const std::size_t step = std::min(n, count - given);
        given += step;
        return std::pair<const char*, std::size_t>(source + given - step, step);
    };
    return inflateInSteps(
        next, [&] { return count - given; }, out, size, checkAbort);
}

void inflateInOneCall(const char* source, std::size_t count, char* out, std::size_t size,
                      const std::function<void()>& checkAbort, const std::string& where,
                      KeptDecompressor* kept) {
    checkAbort();
    // The file's kept decompressor, or one of this call's own; none is used by two threads at once.
    struct Lent {
        KeptDecompressor* kept;
        Decompressor d;
        ~Lent() {
            if (kept && d)
                kept->give(std::move(d));
        }
    } lent{kept, kept ? kept->take() : Decompressor(libdeflate_alloc_decompressor())};
    libdeflate_decompressor* const d = lent.d.get();
    if (!d)
        throw std::bad_alloc();
    char scratch = 0;
    std::size_t used = 0;
    // Without an output count libdeflate refuses a stream that decodes to more or fewer than size bytes.
    const bool decoded = libdeflate_zlib_decompress_ex(d, source, count, out ? out : &scratch, size, &used,
                                                       nullptr) == LIBDEFLATE_SUCCESS &&
                         used == count;
    // An abort asked for while the call ran is what the caller hears of, whatever the stream held.
    checkAbort();
    if (!decoded)
        throwInflateFailed(where);
}

} // namespace

void inflateFrameFrom(const ReadAt& readAt, std::size_t count, char* out, std::size_t size,
                      const std::function<void()>& checkAbort, const std::string& where) {
    // The window holds stream bytes [start, start + held), of which zlib has been given [start, start +
    // used).
    std::vector<char> window(std::min(count, windowBytes));
    std::size_t start = 0, held = 0, used = 0;
    const auto next = [&](std::size_t n) {
        if (used == held) {
            start += held;
            used = 0;
            held = std::min(window.size(), count - start);
            // A stream cut short by its file cannot decode.
            if (held > 0 && readAt(start, window.data(), held) != held)
                throwInflateFailed(where);
        }
        const std::size_t step = std::min(n, held - used);
        used += step;
        return std::pair<const char*, std::size_t>(window.data() + used - step, step);
    };
    if (inflateInSteps(
            next, [&] { return count - start - used; }, out, size, checkAbort) != Stepped::Decoded)
        throwInflateFailed(where);
}

void DecompressorFree::operator()(libdeflate_decompressor* d) const {
    libdeflate_free_decompressor(d);
}

Decompressor KeptDecompressor::take() {
    {
        const std::lock_guard lock(mutex_);
        if (kept_)
            return std::move(kept_);
    }
    return Decompressor(libdeflate_alloc_decompressor());
}

void KeptDecompressor::give(Decompressor decompressor) {
    const std::lock_guard lock(mutex_);
    if (!kept_)
        kept_ = std::move(decompressor);
}

void inflateFrame(const char* source, std::size_t count, char* out, std::size_t size,
                  const std::function<void()>& checkAbort, FrameInflate way, const std::string& where,
                  KeptDecompressor* kept) {
    if (way == FrameInflate::Auto)
        way = size <= maxOneCallInflateBytes ? FrameInflate::OneCall : FrameInflate::Steps;
    if (way == FrameInflate::OneCall) {
        inflateInOneCall(source, count, out, size, checkAbort, where, kept);
        return;
    }
    switch (inflateInSteps(source, count, out, size, checkAbort)) {
    case Stepped::Decoded:
        return;
    case Stepped::RefusedWhatLibdeflateReads:
        // Decoded once more by libdeflate, such a frame reads whatever its size, as the smaller frames do.
        inflateInOneCall(source, count, out, size, checkAbort, where, kept);
        return;
    case Stepped::Refused:
        throwInflateFailed(where);
    }
}

namespace {

// A stored frame's checksum looks at the abort flag every few megabytes.
constexpr std::size_t checksumStep = std::size_t(4) << 20;
// A stream is read as stored blocks while they hold this many plane bytes each on average (level 0 writes
// blocks of 64 KiB); its list of blocks then costs at most a tenth of the plane.
constexpr std::size_t minStoredBlockBytes = 256;

// The zlib header: deflate, a window of at most 32 KiB, no preset dictionary, its check bits right.
bool isZlibHeader(const char* bytes) {
    const auto* header = reinterpret_cast<const unsigned char*>(bytes);
    return (header[0] & 0x0F) == 8 && (header[0] >> 4) <= 7 && (header[1] & 0x20) == 0 &&
           (unsigned(header[0]) << 8 | header[1]) % 31 == 0;
}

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
    const char* header = view(0, 2);
    if (!header || !isZlibHeader(header))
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
        // The list of blocks stays a small part of the plane: a stream cut finer is decoded instead.
        if (length != 0 && blocks_.size() > size / minStoredBlockBytes)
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

bool StoredFrame::startsStored(const char* head, std::size_t count) {
    // Every block of an all-stored stream begins on a byte with its type bits 00.
    return count >= 2 + 5 && isZlibHeader(head) && ((static_cast<unsigned char>(head[2]) >> 1) & 3) == 0;
}

StoredFrame::Parse StoredFrame::parse(const char* source, std::size_t count, std::size_t size,
                                      const std::function<void()>& checkAbort) {
    source_ = source;
    readAt_ = nullptr;
    where_.clear();
    return parseBlocks([&](std::size_t offset, std::size_t) { return source + offset; }, count, size,
                       checkAbort);
}

StoredFrame::Parse StoredFrame::parse(ReadAt readAt, std::size_t count, std::size_t size,
                                      const std::function<void()>& checkAbort, const std::string& where,
                                      const char* head, std::size_t headBytes) {
    source_ = nullptr;
    readAt_ = std::move(readAt);
    where_ = where;
    // The window holds stream bytes [start, start + held); first those the caller has read already.
    std::vector<char> window(std::min(count, windowBytes));
    std::size_t start = 0, held = std::min({headBytes, window.size(), count});
    if (head && held > 0)
        std::memcpy(window.data(), head, held);
    else
        held = 0;
    const auto view = [&](std::size_t offset, std::size_t n) -> const char* {
        if (offset < start || offset + n > start + held) {
            // What the window holds from offset on stays; only the bytes after it are read.
            std::size_t kept = 0;
            if (offset >= start && offset < start + held) {
                kept = start + held - offset;
                std::memmove(window.data(), window.data() + (offset - start), kept);
            }
            start = offset;
            held = kept + readAt_(offset + kept, window.data() + kept,
                                  std::min(window.size(), count - offset) - kept);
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
        else if (const std::size_t got = readAt_(from, out, take); got != take)
            throw std::runtime_error("QPX ImageData: could not read all data of a stored frame" +
                                     (where_.empty() ? std::string() : ": " + where_) + ": block " +
                                     std::to_string(it - blocks_.begin()) + " of " +
                                     std::to_string(blocks_.size()) + ", stream bytes " +
                                     std::to_string(from) + " to " + std::to_string(from + take) + ": " +
                                     std::to_string(got) + " read");
        out += take;
        offset += take;
        n -= take;
        ++it;
    }
}

} // namespace Zan::detail
