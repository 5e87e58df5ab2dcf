// The coalesced row reads that frame devices use for positioned reads: which calls they make, how they are
// capped, and how an abort or a short read stops them; and the copy that writes large results past the
// cache.

#include <support/ImageDataTestDevices.h>

#include <io/Exception.h>
#include <io/detail/RowCopy.h>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace ZanTest;
using Zan::IoImageDataDevice;

namespace {

// A frame device that exposes the helper, reading from a "file" of bytes 0, 1, 2, ... and logging each call.
class RowReader : public TestImageDevice {
public:
    RowReader() : TestImageDevice({"rows", 4, 4, 8, 8, 1, 1}, {}), file(1 << 16) {
        // The counter is an unsigned char, so it wraps at 256 and the byte at offset o holds o mod
        // 256; every expected byte below is computed from the offset alone.
        std::iota(file.begin(), file.end(), static_cast<unsigned char>(0));
    }
    using IoImageDataDevice::maxRowRunBytes;
    using IoImageDataDevice::throwIfAborted;

    // Forwards to readRowRuns. The callback logs each call's offset and count, runs afterCall,
    // then copies what the file holds there; maxRun defaults to the device's own cap.
    void read(long start, long fileStride, char* dst, long dstStride, long rowBytes, long rows,
              long maxRun = maxRowRunBytes) {
        readRowRuns(
            [this](long offset, void* buffer, unsigned long count) -> unsigned long {
                calls.emplace_back(offset, count);
                if (afterCall)
                    afterCall();
                // At or past the end of the file nothing is available, so the callback returns
                // fewer bytes than asked and readRowRuns must report the short read.
                const unsigned long available = offset < static_cast<long>(file.size())
                                                    ? file.size() - static_cast<unsigned long>(offset)
                                                    : 0;
                const unsigned long n = std::min(count, available);
                std::copy_n(file.begin() + offset, n, static_cast<unsigned char*>(buffer));
                return n;
            },
            start, fileStride, dst, dstStride, rowBytes, rows, "short read of rows", maxRun);
    }

    std::vector<unsigned char> file;
    std::vector<std::pair<long, unsigned long>> calls;
    // Runs inside each call, after it is logged; the abort test uses it to raise the flag
    // mid-read.
    std::function<void()> afterCall;
};

using Calls = std::vector<std::pair<long, unsigned long>>;

TEST(RowRuns, RowsContiguousInFileAndDestinationAreReadInOneCall) {
    struct Case {
        const char* name;
        long start, fileStride, dstStride, rowBytes, rows, maxRun;
        Calls calls;
    };
    // Rows merge into one call only when both strides equal rowBytes. With a cap of 25 and 10-byte
    // rows, two rows fit (20) and three do not (30), so 7 rows give runs of 20, 20, 20 and 10 at
    // offsets 0, 20, 40 and 60. A cap below one row still reads each row whole.
    const Case cases[] = {
        {"whole frame", 8, 10, 10, 10, 5, RowReader::maxRowRunBytes, {{8, 50}}},
        {"padded file rows", 8, 12, 10, 10, 3, RowReader::maxRowRunBytes, {{8, 10}, {20, 10}, {32, 10}}},
        {"padded destination rows",
         8,
         10,
         16,
         10,
         3,
         RowReader::maxRowRunBytes,
         {{8, 10}, {18, 10}, {28, 10}}},
        {"capped runs", 0, 10, 10, 10, 7, 25, {{0, 20}, {20, 20}, {40, 20}, {60, 10}}},
        {"a row above the cap", 0, 10, 10, 10, 2, 4, {{0, 10}, {10, 10}}},
        {"no rows", 0, 10, 10, 10, 0, RowReader::maxRowRunBytes, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RowReader reader;
        // Eight spare bytes and the 0x55 fill show that nothing is written past a row's bytes or
        // past the last row.
        std::vector<char> dst(static_cast<size_t>(c.dstStride * c.rows + 8), '\x55');
        reader.read(c.start, c.fileStride, dst.data(), c.dstStride, c.rowBytes, c.rows, c.maxRun);
        EXPECT_EQ(reader.calls, c.calls);
        for (long r = 0; r < c.rows; ++r)
            for (long b = 0; b < c.dstStride; ++b) {
                // Byte b of row r comes from file offset start + r * fileStride + b; the padding
                // of a destination row keeps its fill.
                const char expected =
                    b < c.rowBytes ? static_cast<char>(c.start + r * c.fileStride + b) : '\x55';
                ASSERT_EQ(dst[r * c.dstStride + b], expected) << "row " << r << " byte " << b;
            }
    }
}

TEST(RowRuns, AbortIsCheckedBeforeEveryCall) {
    RowReader reader;
    bool abort = false;
    reader.setAbortFlag(&abort);
    reader.afterCall = [&] { abort = true; };
    std::vector<char> dst(64, '\0');
    // A cap of 20 makes runs of two rows, so the flag raised during the first call is seen before
    // a second call is made.
    EXPECT_THROW(reader.read(0, 10, dst.data(), 10, 10, 4, 20), Zan::Exception::Aborted);
    EXPECT_EQ(reader.calls, (Calls{{0, 20}}));
    EXPECT_EQ(dst[19], 19) << "the run read before the abort stays read";
    EXPECT_THROW(reader.throwIfAborted(), Zan::Exception::Aborted);
    abort = false;
    EXPECT_NO_THROW(reader.throwIfAborted());
}

TEST(RowRuns, ShortReadAndUnreachableOffsetsAreErrors) {
    RowReader reader;
    std::vector<char> dst(4096);
    const long end = static_cast<long>(reader.file.size());
    try {
        // Three contiguous rows of 10 are one call of 30 bytes, of which only 25 exist.
        reader.read(end - 25, 10, dst.data(), 10, 10, 3);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "short read of rows");
    }
    EXPECT_EQ(reader.calls, (Calls{{end - 25, 30}}));
    reader.calls.clear();
    // One of these offsets lies so near the largest long that the rows' ends cannot be
    // represented, and the other is negative; both are errors, and neither reaches the callback.
    EXPECT_THROW(reader.read(std::numeric_limits<long>::max() - 5, 10, dst.data(), 10, 10, 2),
                 std::runtime_error);
    EXPECT_THROW(reader.read(-1, 10, dst.data(), 10, 10, 1), std::runtime_error);
    EXPECT_TRUE(reader.calls.empty()) << "nothing is read at offsets that cannot exist";
}

} // namespace

// ---- Copies past the cache: every alignment of either side and every length give memcpy's bytes, and
// nothing beyond them is written.

namespace {

TEST(StreamingCopy, GivesMemcpyBytesAtEveryAlignmentAndLength) {
    std::vector<char> source(400);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>(i * 37 + 11);
    // Source and destination offsets 0 to 16 and lengths on either side of 16 and 64 bytes try
    // every alignment of both ends; the 0x5A fill catches bytes written outside the copied range.
    for (std::size_t from = 0; from < 17; ++from)
        for (std::size_t to = 0; to < 17; ++to)
            for (const std::size_t bytes : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 130u, 300u}) {
                std::vector<char> out(400, '\x5A'), expected(400, '\x5A');
                std::memcpy(expected.data() + to, source.data() + from, bytes);
                Zan::detail::copyStreaming(out.data() + to, source.data() + from, bytes);
                // Each copy is fenced before out is compared with memcpy's result.
                Zan::detail::fenceStreaming();
                ASSERT_EQ(out, expected) << from << " " << to << " " << bytes;
            }
}

} // namespace
