// Feeds arbitrary streams to the decoders of compressed native frames: the first three bytes give the plane
// size (below 16 MiB), the rest is the stream. The two that decode from memory must agree: both refuse with
// the same message, or both decode the same bytes; the one that reads from a file through a window decodes
// what they decode, or refuses a stream of the codes only libdeflate reads. A stream that the reader of
// stored blocks takes, in memory or read from a file, must decode, and every range it copies must be the
// decoded bytes; one whose checksum it refuses must not decode.
#include <qpx/detail/QpxFrameInflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The message of a refusal, or "" when the stream decoded into out.
std::string decode(const char* stream, std::size_t count, std::vector<char>& out,
                   Zan::detail::FrameInflate way) {
    try {
        Zan::detail::inflateFrame(
            stream, count, out.data(), out.size(), [] {}, way);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || size > (1u << 20))
        return 0;
    const std::size_t plane = data[0] | std::size_t(data[1]) << 8 | std::size_t(data[2]) << 16;
    // No deflate stream decodes to more than 1032 bytes a byte; the device refuses such planes before it
    // allocates them.
    if (plane / 1032 > size)
        return 0;
    const char* stream = reinterpret_cast<const char*>(data) + 3;
    std::vector<char> once(plane), steps(plane);
    const std::string a = decode(stream, size - 3, once, Zan::detail::FrameInflate::OneCall);
    const std::string b = decode(stream, size - 3, steps, Zan::detail::FrameInflate::Steps);
    if (a != b || (a.empty() && once != steps))
        std::abort();
    // Read from a file through a window, zlib alone decodes: what it decodes the others decode alike, and
    // what they refuse it refuses with their message (it also refuses the few codes only libdeflate reads).
    std::vector<char> windowed(plane);
    std::string c;
    try {
        Zan::detail::inflateFrameFrom(
            [&](std::size_t offset, char* out, std::size_t n) {
                const std::size_t k = offset < size - 3 ? std::min(n, size - 3 - offset) : 0;
                std::memcpy(out, stream + offset, k);
                return k;
            },
            size - 3, windowed.data(), windowed.size(), [] {});
    } catch (const std::runtime_error& e) {
        c = e.what();
    }
    if ((c.empty() && (!a.empty() || windowed != once)) || (!a.empty() && c != a))
        std::abort();

    using Stored = Zan::detail::StoredFrame;
    const std::size_t count = size - 3;
    Stored inMemory, fromFile;
    const Stored::Parse parsed = inMemory.parse(stream, count, plane, [] {});
    const auto readAt = [&](std::size_t offset, char* out, std::size_t n) {
        const std::size_t k = offset < count ? std::min(n, count - offset) : 0;
        std::memcpy(out, stream + offset, k);
        return k;
    };
    if (fromFile.parse(readAt, count, plane, [] {}) != parsed)
        std::abort();
    if (parsed == Stored::Parse::BadChecksum && a.empty())
        std::abort();
    if (parsed != Stored::Parse::Stored)
        return 0;
    if (!a.empty())
        std::abort();
    std::vector<char> copied(plane, '\x5A');
    const std::size_t from = count % plane, n = std::min(plane - from, std::size_t(data[0]) * 257 + 1);
    for (const Stored* s : {&inMemory, &fromFile}) {
        s->copy(0, copied.data(), plane);
        if (copied != once)
            std::abort();
        s->copy(from, copied.data(), n);
        if (std::memcmp(copied.data(), once.data() + from, n) != 0)
            std::abort();
    }
    return 0;
}
