// Native files written by our devices, then damaged one thing at a time: frame chunks and metadata
// chunks. Each case names what must fail and how; nothing may crash, read past a chunk or report a
// partial frame as whole.

#include "QpxFileTestSupport.h"

#include <support/Expect.h>
#include <support/FixedCodeBits.h>

#include <io/Exception.h>
#include <qpx/QpxImageData.h>
#include <qpx/detail/QpxFrameInflate.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

namespace {

using namespace native_test;
using chunked_test::getLe;
using chunked_test::putLe;
using nlohmann::json;
using Zan::IoDevice;
using Zan::IoImageDataDevice;

const NativeGeometry raw16{"gray16", 8, 4, 16, 16, 1}; // plane 64 bytes
const NativeGeometry zlib16{"gray16_zlib", 8, 4, 16, 16, 1, true};

// Positions of the chunks of a file, and where their data begin.
struct Chunks {
    Bytes& bytes;
    long position(const std::string& name) const {
        auto chunked = chunked_test::memoryDevice(bytes);
        chunked->open(IoDevice::Read, 1, nullptr);
        long pos = -1;
        chunked->hasChunkInMap(name, &pos, nullptr);
        return pos;
    }
    long data(const std::string& name) const {
        const long pos = position(name);
        return pos + 16 + static_cast<long>(getLe(bytes, static_cast<std::size_t>(pos) + 4, 4));
    }
    // The size field of the name's entry in the chunk map (the last copy of the name in the file).
    std::size_t mapSize(const std::string& name) const { return bytes.rfind(name) + name.size() + 8; }
};

std::string readMessage(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Opens frame 1 with mode and reads it whole; the failure's message, or "" when it read.
std::string frameOneMessage(QpxFileDevice& file, IoImageDataDevice::OpenMode mode) {
    return readMessage([&] {
        auto frame = file.imageData(1);
        if (!frame->open(mode))
            throw std::runtime_error("no frame");
        Bytes out(64, '\0');
        frame->packedImage(out.data(), 16);
    });
}

struct Damage {
    const char* name;
    const NativeGeometry* geometry;
    std::function<void(Chunks&)> apply;
    std::function<void(QpxFileDevice&)> check;
};

const std::string frame1 = "ImageDataSeq|1!";
const std::string badHeader = "error reading chunk header";
const std::string inflateFailed = "QPX ImageData: zlib uncompress failed";

// A stream of frame 1 that does not decode: the message names the chunk, then the stream's size and
// offset.
const std::string frameOneInflateFailed = inflateFailed + ": chunk \"ImageDataSeq|1!\": ";

// What a message begins with, up to the length of prefix.
std::string head(const std::string& message, const std::string& prefix) {
    return message.substr(0, prefix.size());
}

// Frame 1 fails the same way mapped and by positioned reads (with message, or a message that begins with
// it); frame 0 still reads.
std::function<void(QpxFileDevice&)> frameOneFails(const std::string& message, bool whole = true) {
    return [message, whole](QpxFileDevice& file) {
        for (const IoImageDataDevice::OpenMode mode : {0x5u, 0x1u}) {
            const std::string actual = frameOneMessage(file, mode);
            EXPECT_EQ(whole ? actual : head(actual, message), message) << actual;
        }
        auto frame = file.imageData(0);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    };
}

const std::string shortRaw(long held) {
    return "QpxFileDevice::ImageData::open: chunk \"ImageDataSeq|1!\" holds " + std::to_string(held) +
           " data bytes, fewer than the 72 of its prefix and plane";
}

const Damage damages[] = {
    {"frame_magic", &raw16, [](Chunks& c) { c.bytes[c.position(frame1)] ^= 1; }, frameOneFails(badHeader)},
    {"frame_length_past_end", &raw16,
     [](Chunks& c) { putLe(c.bytes, c.position(frame1) + 8, 1ull << 40, 8); }, frameOneFails(badHeader)},
    {"frame_header_short", &raw16, [](Chunks& c) { putLe(c.bytes, c.position(frame1) + 8, 40, 8); },
     frameOneFails(shortRaw(40))},
    {"frame_map_size_short", &raw16, [](Chunks& c) { putLe(c.bytes, c.mapSize(frame1), 71, 8); },
     frameOneFails(shortRaw(71))},
    {"zlib_frame_magic", &zlib16, [](Chunks& c) { c.bytes[c.position(frame1)] ^= 1; },
     frameOneFails(badHeader)},
    {"zlib_stream_damaged", &zlib16, [](Chunks& c) { c.bytes[c.data(frame1) + 12] ^= 0x40; },
     frameOneFails(frameOneInflateFailed, false)},
    {"zlib_stream_cut", &zlib16,
     [](Chunks& c) {
         const long pos = c.position(frame1);
         putLe(c.bytes, pos + 8, getLe(c.bytes, pos + 8, 8) - 5, 8);
         putLe(c.bytes, c.mapSize(frame1), getLe(c.bytes, c.mapSize(frame1), 8) - 5, 8);
     },
     frameOneFails(frameOneInflateFailed, false)},
    {"zlib_checksum", &zlib16,
     [](Chunks& c) { c.bytes[c.data(frame1) + getLe(c.bytes, c.position(frame1) + 8, 8) - 1] ^= 1; },
     frameOneFails(frameOneInflateFailed, false)},
    // Sizes one byte too large: the stream is followed by the first byte of the next chunk.
    {"zlib_trailing_byte", &zlib16,
     [](Chunks& c) {
         const long pos = c.position(frame1);
         putLe(c.bytes, pos + 8, getLe(c.bytes, pos + 8, 8) + 1, 8);
         putLe(c.bytes, c.mapSize(frame1), getLe(c.bytes, c.mapSize(frame1), 8) + 1, 8);
     },
     frameOneFails(frameOneInflateFailed, false)},
    {"zlib_prefix_cut", &zlib16,
     [](Chunks& c) {
         putLe(c.bytes, c.position(frame1) + 8, 5, 8);
         putLe(c.bytes, c.mapSize(frame1), 5, 8);
     },
     frameOneFails(
         "QpxFileDevice::ImageData::open: chunk \"ImageDataSeq|1!\" holds 5 data bytes, fewer than the "
         "8 of its prefix")},
    {"attributes_magic", &raw16, [](Chunks& c) { c.bytes[c.position("ImageAttributesLV!")] ^= 1; },
     [](QpxFileDevice& file) {
         ZAN_EXPECT_THROW_MSG(file.attributes(), std::runtime_error, "Cannot parse image attributes");
         ZAN_EXPECT_THROW_MSG(file.imageData(0), std::runtime_error, "Cannot parse image attributes");
     }},
    {"attributes_data", &raw16,
     [](Chunks& c) { c.bytes.replace(c.data("ImageAttributesLV!"), 16, Bytes(16, '\xFF')); },
     [](QpxFileDevice& file) {
         ZAN_EXPECT_THROW_MSG(file.attributes(), std::runtime_error, "Cannot parse image attributes");
     }},
    {"experiment_data", &raw16,
     [](Chunks& c) { c.bytes.replace(c.data("ImageMetadataLV!"), 16, Bytes(16, '\xFF')); },
     [](QpxFileDevice& file) {
         // Without an experiment each frame the file stores is still a frame, and reads.
         EXPECT_TRUE(file.experiment().is_null());
         EXPECT_EQ(file.sequenceCount(), 2u);
         EXPECT_TRUE(file.loopIndexes(1).empty());
         EXPECT_EQ(frameOneMessage(file, 0x5), "");
     }},
    {"text_info_data", &raw16,
     [](Chunks& c) { c.bytes.replace(c.data("ImageTextInfoLV!"), 16, Bytes(16, '\xFF')); },
     [](QpxFileDevice& file) {
         EXPECT_TRUE(file.textInfo().is_null());
         EXPECT_EQ(file.attributes()["widthPx"], 8);
     }},
    {"picture_metadata_data", &raw16,
     [](Chunks& c) { c.bytes.replace(c.data("ImageMetadataSeqLV|0!"), 16, Bytes(16, '\xFF')); },
     [](QpxFileDevice& file) {
         EXPECT_EQ(file.metadata()["/contents/channelCount"_json_pointer], 1);
         EXPECT_EQ(frameOneMessage(file, 0x1), "");
     }},
};

class QpxCorruption : public ::testing::TestWithParam<Damage> {};

TEST_P(QpxCorruption, FailsAsExpected) {
    const Damage& d = GetParam();
    Bytes bytes = nativeFileBytes(*d.geometry, 2);
    Chunks chunks{bytes};
    d.apply(chunks);
    QpxFileDevice file(bytes.size(), bytes.data());
    ASSERT_TRUE(file.open(IoDevice::Read, 3, nullptr));
    d.check(file);
}

INSTANTIATE_TEST_SUITE_P(All, QpxCorruption, ::testing::ValuesIn(damages),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Damaged streams meet the same error from both decoders.

using Zan::detail::FrameInflate;

Bytes zlibStream(const Bytes& data, int level) {
    Bytes out(compressBound(data.size()), '\0');
    uLongf n = out.size();
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                  data.size(), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(n);
    return out;
}

// A zlib header of method byte cmf and flag bits flags, with its check bits right.
void setHeader(Bytes& stream, unsigned cmf, unsigned flags) {
    stream[0] = static_cast<char>(cmf);
    stream[1] = static_cast<char>(flags + (31 - (cmf * 256 + flags) % 31) % 31);
}

// The message of decoding stream into size bytes one way, or "" with the bytes in decoded.
std::string decodeMessage(const Bytes& stream, std::size_t size, FrameInflate way, Bytes& decoded) {
    decoded.assign(size, '\0');
    return readMessage([&] {
        Zan::detail::inflateFrame(
            stream.data(), stream.size(), size ? decoded.data() : nullptr, size, [] {}, way);
    });
}

// A stream of one fixed-code block that uses length code 286: the literal 'a', code 286 at distance 1
// (259 bytes of 'a' when read as length 258), the end of the block; then the checksum of checked.
Bytes lengthCode286Stream(const Bytes& checked) {
    ZanTest::FixedCodeBits writer;
    writer.put(1, 1);                 // final block
    writer.put(1, 2);                 // fixed codes
    writer.code(0x30 + 'a', 8);       // literal 'a'
    writer.code(0xC0 + 286 - 280, 8); // length code 286
    writer.code(0, 5);                // distance 1
    writer.code(0, 7);                // end of block
    const Bytes bits = writer.finish();
    const uLong adler = adler32(1, reinterpret_cast<const Bytef*>(checked.data()), checked.size());
    Bytes stream = Bytes("\x78\x01", 2) + bits;
    for (const int shift : {24, 16, 8, 0})
        stream.push_back(static_cast<char>(adler >> shift & 0xFF));
    return stream;
}

TEST(QpxCorruptionStreams, BothDecodersRefuseAlike) {
    Bytes plane(90000, '\0'); // more than one 64 KiB zlib step
    for (std::size_t i = 0; i < plane.size(); ++i)
        plane[i] = static_cast<char>((i * 7 + i / 300 * 131) & 0xFF);
    struct Case {
        const char* name;
        std::function<void(Bytes& stream, std::size_t& size)> damage;
        bool decodes = false;
    };
    const Case cases[] = {
        {"intact", [](Bytes&, std::size_t&) {}, true},
        {"cut_by_one", [](Bytes& s, std::size_t&) { s.pop_back(); }},
        {"cut_before_checksum", [](Bytes& s, std::size_t&) { s.resize(s.size() - 4); }},
        {"cut_in_half", [](Bytes& s, std::size_t&) { s.resize(s.size() / 2); }},
        {"empty", [](Bytes& s, std::size_t&) { s.clear(); }},
        {"plane_one_byte_smaller", [](Bytes&, std::size_t& n) { --n; }},
        {"plane_one_byte_larger", [](Bytes&, std::size_t& n) { ++n; }},
        {"no_plane", [](Bytes&, std::size_t& n) { n = 0; }},
        {"bad_checksum", [](Bytes& s, std::size_t&) { s.back() ^= 0x10; }},
        {"trailing_zero", [](Bytes& s, std::size_t&) { s.push_back('\0'); }},
        {"trailing_stream", [](Bytes& s, std::size_t&) { s += zlibStream("", 6); }},
        {"data_damaged", [](Bytes& s, std::size_t&) { s[s.size() / 2] ^= 0x24; }},
        {"header_check", [](Bytes& s, std::size_t&) { s[1] ^= 0x01; }},
        {"not_deflate", [](Bytes& s, std::size_t&) { setHeader(s, 0x79, 0x80); }},
        {"window_too_large", [](Bytes& s, std::size_t&) { setHeader(s, 0x88, 0x80); }},
        {"preset_dictionary", [](Bytes& s, std::size_t&) { setHeader(s, 0x78, 0xA0); }},
    };
    for (const int level : {0, 1, 6, 9}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            Bytes stream = zlibStream(plane, level);
            std::size_t size = plane.size();
            c.damage(stream, size);
            Bytes once, steps;
            const std::string message = decodeMessage(stream, size, FrameInflate::OneCall, once);
            EXPECT_EQ(decodeMessage(stream, size, FrameInflate::Steps, steps), message);
            EXPECT_EQ(message, c.decodes ? "" : inflateFailed);
            if (c.decodes) {
                EXPECT_EQ(once, plane);
                EXPECT_EQ(steps, plane);
            }
        }
    }
    // Length code 286, which RFC 1951 leaves unused and zlib refuses, is read by libdeflate as length 258:
    // a stream that uses it and whose checksum holds then decodes alike both ways, whatever the plane's
    // size. (Found by the decoder fuzz target.)
    {
        const Bytes plane(259, 'a');
        for (const FrameInflate way : {FrameInflate::OneCall, FrameInflate::Steps}) {
            Bytes out;
            EXPECT_EQ(decodeMessage(lengthCode286Stream(plane), plane.size(), way, out), "");
            EXPECT_EQ(out, plane);
        }
    }
    // An empty plane comes only from a stream of nothing.
    for (const FrameInflate way : {FrameInflate::OneCall, FrameInflate::Steps}) {
        Bytes out;
        EXPECT_EQ(decodeMessage(zlibStream("", 6), 0, way, out), "");
        EXPECT_EQ(decodeMessage(zlibStream("x", 6), 0, way, out), inflateFailed);
    }
}

// The abort flag is looked at after a single decoding call as well as before it.
TEST(QpxCorruptionStreams, AbortAfterOneCall) {
    const Bytes plane(1000, 'a');
    const Bytes stream = zlibStream(plane, 6);
    Bytes out(plane.size(), '\0');
    int looks = 0;
    EXPECT_THROW(Zan::detail::inflateFrame(
                     stream.data(), stream.size(), out.data(), out.size(),
                     [&] {
                         if (++looks == 2)
                             throw Zan::Exception::Aborted();
                     },
                     FrameInflate::OneCall),
                 Zan::Exception::Aborted);
    EXPECT_EQ(looks, 2);
}

// The stepped decode, which frames above 64 MiB take, meets a damaged stream. The single libdeflate call
// that may follow runs only for a refusal that libdeflate reads otherwise, and an abort asked for while it
// runs is what the caller hears of. The flag is set from the decode's own looks at it: a look sets it (as
// another thread would right after), and any look that finds it set stops the decode.
TEST(QpxCorruptionStreams, AbortDuringTheRejectionOfADamagedFrame) {
    struct Looks {
        int count = 0, setAt = -1;
        void operator()() {
            if (count++ == setAt)
                return;
            if (setAt >= 0 && count > setAt)
                throw Zan::Exception::Aborted();
        }
    };
    const auto decode = [](const Bytes& stream, std::size_t size, Looks& looks) {
        Bytes out(size, '\0');
        return readMessage([&] {
            try {
                Zan::detail::inflateFrame(
                    stream.data(), stream.size(), out.data(), size, [&] { looks(); }, FrameInflate::Steps);
            } catch (const Zan::Exception::Aborted&) {
                throw std::runtime_error("aborted");
            }
        });
    };
    // A checksum that fails after several steps: zlib's refusal is final, no second pass runs, so the
    // flag set at the last look of the steps is never looked at again.
    Bytes plane(300000, '\0');
    for (std::size_t i = 0; i < plane.size(); ++i)
        plane[i] = static_cast<char>((i * 7 + i / 300 * 131) & 0xFF);
    Bytes damaged = zlibStream(plane, 6);
    damaged.back() ^= 0x10;
    Looks counted;
    EXPECT_EQ(decode(damaged, plane.size(), counted), inflateFailed);
    ASSERT_GT(counted.count, 2);
    Looks lastSet{0, counted.count - 1};
    EXPECT_EQ(decode(damaged, plane.size(), lastSet), inflateFailed);
    EXPECT_EQ(lastSet.count, counted.count);
    // Length code 286 with a damaged checksum: zlib refuses the code, libdeflate reads it once more (and
    // refuses the checksum). The flag set by the look before that call is honoured by the look after it.
    const Bytes a(259, 'a');
    const Bytes bad = lengthCode286Stream(a + "b");
    Looks plain;
    EXPECT_EQ(decode(bad, a.size(), plain), inflateFailed);
    EXPECT_EQ(plain.count, 3) << "one step, then a look before and one after the libdeflate call";
    Looks duringRetry{0, 1};
    EXPECT_EQ(decode(bad, a.size(), duringRetry), "aborted");
    EXPECT_EQ(duringRetry.count, 3);
}

// Planes up to the one-call limit decode in one call (the flag looked at twice); larger ones in steps, the
// flag looked at before each, so an abort stops such a decode part way.
TEST(QpxCorruptionStreams, LargePlanesDecodeInStepsThatSeeTheAbortFlag) {
    for (const std::size_t size :
         {Zan::detail::maxOneCallInflateBytes, Zan::detail::maxOneCallInflateBytes + 1}) {
        SCOPED_TRACE(size);
        const Bytes plane(size, 'a');
        const Bytes stream = zlibStream(plane, 1);
        Bytes out(size, '\0');
        int looks = 0;
        Zan::detail::inflateFrame(stream.data(), stream.size(), out.data(), out.size(), [&] { ++looks; });
        EXPECT_TRUE(out == plane);
        if (size > Zan::detail::maxOneCallInflateBytes) {
            EXPECT_GT(looks, 2);
            looks = 0;
            EXPECT_THROW(Zan::detail::inflateFrame(stream.data(), stream.size(), out.data(), out.size(),
                                                   [&] {
                                                       if (++looks == 3)
                                                           throw Zan::Exception::Aborted();
                                                   }),
                         Zan::Exception::Aborted);
            EXPECT_EQ(looks, 3);
        } else {
            EXPECT_EQ(looks, 2);
        }
    }
}

// Attributes that promise more than a frame chunk holds: the frames are refused, not read past.
TEST(QpxCorruptionAttributes, GeometryBeyondTheChunks) {
    for (const NativeGeometry* g : {&raw16, &zlib16}) {
        SCOPED_TRACE(g->name);
        const Bytes bytes = nativeFileBytes(*g, 2);
        QpxFileDevice file(std::make_unique<QpxFileDevice::Impl>(
            std::make_unique<Zan::IoMemoryBuffer>(bytes.size(), bytes.data())));
        ASSERT_TRUE(file.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
        json raw = ZanTest::nativeRaw(*g, 2);
        raw["Attributes_dic"]["uiWidth_u32"] = 1u << 20;
        raw["Attributes_dic"]["uiHeight_u32"] = 1u << 20;
        ASSERT_TRUE(file.setRawMetadata(raw));
        file.close();
        const auto* buffer = dynamic_cast<const Zan::IoMemoryBuffer*>(file.chunkedDevice().device());
        Bytes damaged(buffer->data(), static_cast<std::size_t>(buffer->size()));
        QpxFileDevice fresh(damaged.size(), damaged.data());
        ASSERT_TRUE(fresh.open(IoDevice::Read, 1, nullptr));
        const std::string message = frameOneMessage(fresh, 0x1);
        const Chunks chunks{damaged};
        const std::size_t stream =
            getLe(damaged, static_cast<std::size_t>(chunks.position(frame1)) + 8, 8) - 8;
        EXPECT_EQ(message, g->lossless
                               ? frameOneInflateFailed + std::to_string(stream) + " stream bytes at offset " +
                                     std::to_string(chunks.data(frame1) + 8) + " for a plane of " +
                                     std::to_string(2048L << 30) + " bytes"
                               : "QpxFileDevice::ImageData::open: chunk \"ImageDataSeq|1!\" holds 72 data "
                                 "bytes, fewer than the 2199023255560 of its prefix and plane");
    }
}

} // namespace
