// One behaviour table run against all three byte devices: file, growable buffer and fixed memory.

#include <io/IoFileDevice.h>
#include <io/IoMemoryBuffer.h>
#include <io/IoMemoryDevice.h>
#include <support/Expect.h>
#include <support/TempDir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

using Zan::IoBaseDevice;
using Zan::IoDevice;

namespace {

using Bytes = std::vector<char>;

// A device under test over some initial bytes, and a way to look at what it holds afterwards.
class Subject {
public:
    virtual ~Subject() = default;
    virtual IoBaseDevice& device() = 0;
    virtual Bytes contents() = 0;
};

class FileSubject : public Subject {
public:
    // Members are built in declaration order, so the directory exists before the path is taken
    // from it, and the path is set before the device is built over it. The file itself is written
    // only afterwards, in the constructor body.
    explicit FileSubject(const Bytes& initial) : path_(dir_.file("device.bin")), device_(path_) {
        // The unnamed stream is destroyed at the end of this statement, which closes the file, so
        // the bytes are on disk before any test opens the device.
        std::ofstream(path_, std::ios::binary).write(initial.data(), static_cast<long>(initial.size()));
    }
    IoBaseDevice& device() override { return device_; }
    // Reads the file through a separate stream rather than through the device, so the device's
    // position plays no part in the result.
    Bytes contents() override {
        // Only an open device is flushed, so that its pending writes reach the file before the
        // file is read. A closed device is read straight from disk.
        if (device_.isOpen())
            device_.flush();
        std::ifstream in(path_, std::ios::binary);
        // The default-constructed iterator marks end of stream, so this reads every byte in the
        // file unformatted.
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

private:
    ZanTest::TempDir dir_;
    std::string path_;
    Zan::IoFileDevice device_;
};

class BufferSubject : public Subject {
public:
    // The growable buffer is built from a size and a source pointer; for the default subject that
    // is 8 bytes.
    explicit BufferSubject(const Bytes& initial) : device_(initial.size(), initial.data()) {}
    IoBaseDevice& device() override { return device_; }
    // Reads through data() and size() rather than through the device, so the bytes appear whatever
    // the position, and a grown buffer shows its new size.
    Bytes contents() override { return Bytes(device_.data(), device_.data() + device_.size()); }

private:
    Zan::IoMemoryBuffer device_;
};

class MemorySubject : public Subject {
public:
    // memory_ is declared before device_, so the device is handed the data pointer of an
    // already-filled vector. Nothing resizes that vector afterwards, so the pointer stays valid.
    explicit MemorySubject(const Bytes& initial)
        : memory_(initial), device_(memory_.data(), memory_.size()) {}
    IoBaseDevice& device() override { return device_; }
    // The device writes straight into memory_, so returning that vector shows every write without
    // going through the device.
    Bytes contents() override { return memory_; }

private:
    Bytes memory_;
    Zan::IoMemoryDevice device_;
};

// One row of the behaviour table; each test picks its branch from these flags.
struct Kind {
    const char* name;
    // Builds a fresh subject over the given bytes, once for every test run.
    std::function<std::unique_ptr<Subject>(const Bytes&)> make;
    bool grows;        // writes past the end extend the device
    bool truncates;    // mode 2 empties the device
    bool appends;      // modes 4 and 0x104 are accepted
    // Besides the error kind, several tests use this flag to tell the file apart from the two
    // memory devices.
    bool systemErrors; // seek refusals are system errors (the file) rather than invalid arguments
};

// File sets every flag and Memory sets none. Buffer differs from File only in the kind of error a
// refused seek raises.
const Kind kKinds[] = {
    {"File", [](const Bytes& b) { return std::make_unique<FileSubject>(b); }, true, true, true, true},
    {"Buffer", [](const Bytes& b) { return std::make_unique<BufferSubject>(b); }, true, true, true, false},
    {"Memory", [](const Bytes& b) { return std::make_unique<MemorySubject>(b); }, false, false, false, false},
};

// Eight distinct letters, so the byte at position p is the p-th letter: position 0 is 'a' and
// position 7 is 'h'.
const Bytes kAbcdefgh{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};

// Each TEST_P below runs once for every row of kKinds.
class ByteDevice : public ::testing::TestWithParam<Kind> {
protected:
    std::unique_ptr<Subject> make(const Bytes& initial = kAbcdefgh) { return GetParam().make(initial); }
};

// Makes a single readData call and shrinks the vector to the count it returns. For example, n = 10
// at position 7 of an 8-byte device yields one byte.
Bytes readAll(IoDevice& device, unsigned long n) {
    Bytes out(n);
    out.resize(device.readData(out.data(), n));
    return out;
}

TEST_P(ByteDevice, OpenModesAcceptedAndRefused) {
    // Each accepted mode is one of 0x1, 0x2 or 0x4, alone or combined with 0x100.
    const IoDevice::OpenMode accepted[] = {0x1, 0x2, 0x4, 0x101, 0x102, 0x104};
    for (IoDevice::OpenMode mode : accepted) {
        auto subject = make();
        IoBaseDevice& device = subject->device();
        // A kind without append throws for a mode that carries the Append bit, instead of
        // returning false, and stays closed.
        if (!GetParam().appends && (mode & IoDevice::Append)) {
            ZAN_EXPECT_THROW_MSG(device.open(mode), std::logic_error, "illegal mode");
            EXPECT_FALSE(device.isOpen());
            continue;
        }
        ASSERT_TRUE(device.open(mode)) << std::hex << mode;
        EXPECT_EQ(device.openMode(), mode);
        // The masks derive the expected flags. For example, mode 0x102 is readable through its
        // 0x100 bit, writable, and truncated through its 0x2 bit. Mode 0x4 is writable only.
        EXPECT_EQ(device.isReadible(), (mode & 0x101) != 0);
        EXPECT_EQ(device.isWritable(), (mode & 0x106) != 0);
        EXPECT_EQ(device.isTruncated(), (mode & 0x2) != 0);
        EXPECT_FALSE(device.isSequential());
        // A second open throws rather than returning false, and it leaves the first mode in place.
        ZAN_EXPECT_THROW_MSG(device.open(IoDevice::Read), std::logic_error, "already open");
        EXPECT_EQ(device.openMode(), mode);
        device.close();
        EXPECT_EQ(device.openMode(), 0u);
        EXPECT_FALSE(device.isOpen());
        EXPECT_TRUE(device.open(IoDevice::Read)) << "a closed device opens again";
    }
    // Refused modes include none at all, two base bits together, bits outside those listed as
    // accepted, and 0x100 with no base bit. Each makes open return false, with no exception.
    const IoDevice::OpenMode refused[] = {0x0, 0x3, 0x8, 0x10, 0x11, 0x12, 0x100, 0x110, 0x111, 0x103, 0x200};
    for (IoDevice::OpenMode mode : refused) {
        auto subject = make();
        EXPECT_FALSE(subject->device().open(mode)) << std::hex << mode;
        EXPECT_FALSE(subject->device().isOpen());
        // For the file this also shows that a refused open neither creates nor truncates the file
        // on disk.
        EXPECT_EQ(subject->contents(), kAbcdefgh) << "a refused open leaves the data alone";
    }
}

TEST_P(ByteDevice, TruncatingOpen) {
    auto subject = make();
    ASSERT_TRUE(subject->device().open(IoDevice::Write | IoDevice::Update));
    // A truncating open starts at position 0 in every kind, including fixed memory, which keeps
    // its bytes.
    EXPECT_EQ(subject->device().pos(), 0);
    if (GetParam().truncates) {
        EXPECT_EQ(subject->device().size(), 0);
        EXPECT_TRUE(subject->contents().empty());
        // The old bytes must not come back through a gap left after truncation.
        subject->device().seek(5, IoDevice::Begin);
        EXPECT_EQ(subject->device().writeData("xyz", 3), 3u);
        EXPECT_EQ(subject->contents(), (Bytes{0, 0, 0, 0, 0, 'x', 'y', 'z'}));
    } else {
        EXPECT_EQ(subject->contents(), kAbcdefgh) << "fixed memory keeps its bytes";
    }
}

TEST_P(ByteDevice, SeekOriginsAndRefusals) {
    auto subject = make();
    IoBaseDevice& device = subject->device();
    ASSERT_TRUE(device.open(IoDevice::Read));
    struct Step {
        long offset;
        IoDevice::Origin origin;
        long expected;
    };
    // Traced from position 0: Begin 3 gives 3, Current +2 gives 5, Current -1 gives 4, End 0 gives
    // 8, End -2 gives 6, End -8 gives 0, and Begin 20 gives 20. A read-only device may be
    // positioned past its end.
    const Step steps[] = {{3, IoDevice::Begin, 3},  {2, IoDevice::Current, 5},    {-1, IoDevice::Current, 4},
                          {0, IoDevice::End, 8},    {-40 + 38, IoDevice::End, 6}, {-8, IoDevice::End, 0},
                          {20, IoDevice::Begin, 20}};
    for (const Step& step : steps) {
        device.seek(step.offset, step.origin);
        EXPECT_EQ(device.pos(), step.expected) << step.offset << " from " << step.origin;
    }
    // Seeking past the end of a read-only device does not extend it.
    EXPECT_EQ(device.size(), 8);
    EXPECT_EQ(device.pos(), 20) << "size() leaves the position where it was";

    device.seek(2, IoDevice::Begin);
    if (GetParam().systemErrors) {
        EXPECT_THROW(device.seek(-1, IoDevice::Begin), std::system_error);
        // Origin 3 is cast from an integer and is none of the three origins used above.
        EXPECT_THROW(device.seek(0, static_cast<IoDevice::Origin>(3)), std::system_error);
    } else {
        ZAN_EXPECT_THROW_MSG(device.seek(-1, IoDevice::Begin), std::invalid_argument,
                             "pos points before origin");
        // End -9 on an 8-byte device would be position -1, so it is refused like Begin -1.
        ZAN_EXPECT_THROW_MSG(device.seek(-9, IoDevice::End), std::invalid_argument,
                             "pos points before origin");
        ZAN_EXPECT_THROW_MSG(device.seek(0, static_cast<IoDevice::Origin>(3)), std::invalid_argument,
                             "origin is incorrect");
    }
    // Every refusal above left the position at 2.
    EXPECT_EQ(device.pos(), 2) << "a refused seek leaves the position";
}

TEST_P(ByteDevice, ReadsUpToTheEnd) {
    auto subject = make();
    IoBaseDevice& device = subject->device();
    ASSERT_TRUE(device.open(IoDevice::Read));
    EXPECT_EQ(readAll(device, 3), (Bytes{'a', 'b', 'c'}));
    EXPECT_FALSE(device.atEnd());
    device.seek(7, IoDevice::Begin);
    // Only one byte remains after position 7, so a request for 10 returns 'h', leaves the position
    // at 8 and sets the end flag.
    EXPECT_EQ(readAll(device, 10), (Bytes{'h'}));
    EXPECT_TRUE(device.atEnd());
    EXPECT_EQ(device.pos(), 8);
    EXPECT_EQ(readAll(device, 1), Bytes{});
    char c = 'x';
    EXPECT_FALSE(device.getChar(&c));
    // A failed getChar still stores 0 into its target, overwriting the 'x' put there.
    EXPECT_EQ(c, 0);
    device.seek(0, IoDevice::Begin);
    EXPECT_FALSE(device.atEnd()) << "a seek clears the end flag";
    EXPECT_TRUE(device.getChar(&c));
    EXPECT_EQ(c, 'a');
    // A null target still consumes a byte and reports success.
    EXPECT_TRUE(device.getChar(nullptr));
    device.seek(100, IoDevice::Begin);
    // Starting far past the end, a read returns no bytes and does not throw.
    EXPECT_EQ(readAll(device, 4), Bytes{}) << "a read past the end returns nothing";
}

TEST_P(ByteDevice, WritesInPlaceAndPastTheEnd) {
    auto subject = make();
    IoBaseDevice& device = subject->device();
    ASSERT_TRUE(device.open(IoDevice::Read | IoDevice::Update));
    device.seek(2, IoDevice::Begin);
    // Writing at 2 moves the position to 4. putChar then writes at 4, and the read that follows
    // starts at 5, which holds 'f'.
    EXPECT_EQ(device.writeData("XY", 2), 2u);
    EXPECT_EQ(device.pos(), 4);
    EXPECT_TRUE(device.putChar('Z'));
    EXPECT_EQ(readAll(device, 1), Bytes{'f'}) << "a read right after a write continues after it";
    EXPECT_EQ(subject->contents(), (Bytes{'a', 'b', 'X', 'Y', 'Z', 'f', 'g', 'h'}));

    // Position 12 is four bytes past the 8-byte end.
    device.seek(12, IoDevice::Begin);
    if (GetParam().grows) {
        EXPECT_EQ(device.writeData("END", 3), 3u);
        // Writing 3 bytes at 12 gives size 15. Positions 8 to 11 are the gap.
        EXPECT_EQ(device.size(), 15);
        const Bytes expected{'a', 'b', 'X', 'Y', 'Z', 'f', 'g', 'h', 0, 0, 0, 0, 'E', 'N', 'D'};
        EXPECT_EQ(subject->contents(), expected) << "the gap reads as zeros";
        device.seek(0, IoDevice::Begin);
        // Asking for 100 bytes returns all 15, gap included, in one call.
        EXPECT_EQ(readAll(device, 100), expected);
    } else {
        // Past the end of fixed memory a write returns 0 rather than throwing, and putChar returns
        // false.
        EXPECT_EQ(device.writeData("END", 3), 0u) << "fixed memory never grows";
        EXPECT_FALSE(device.putChar('!'));
        device.seek(6, IoDevice::Begin);
        // Only positions 6 and 7 remain, so 2 of the 6 bytes are written: '1' and '2'.
        EXPECT_EQ(device.writeData("123456", 6), 2u) << "a write is cut at the end of the memory";
        EXPECT_EQ(subject->contents(), (Bytes{'a', 'b', 'X', 'Y', 'Z', 'f', '1', '2'}));
    }
}

// Nothing written changes nothing, wherever the position stands: past the end neither device grows, as a file
// does not.
TEST_P(ByteDevice, EmptyWritesChangeNeitherSizeNorPosition) {
    const Bytes abc{'a', 'b', 'c'};
    // The positions are the start, the middle, exactly the end of the 3 bytes, and past the end.
    for (const long at : {0L, 2L, 3L, 10L}) {
        auto subject = make(abc);
        IoBaseDevice& device = subject->device();
        ASSERT_TRUE(device.open(IoDevice::Read | IoDevice::Update));
        device.seek(at, IoDevice::Begin);
        EXPECT_EQ(device.writeData("x", 0), 0u);
        EXPECT_EQ(device.size(), 3) << "after an empty write at " << at;
        EXPECT_EQ(device.pos(), at);
        EXPECT_EQ(subject->contents(), abc);
        // And the next write that does write still fills a gap with zeros.
        if (GetParam().grows && at == 10) {
            // After the empty write at 10, a one-byte write there gives size 11. Positions 3 to 9
            // become seven zero bytes.
            EXPECT_EQ(device.writeData("z", 1), 1u);
            EXPECT_EQ(subject->contents(), (Bytes{'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 'z'}));
        }
    }
    // The append part needs modes that fixed memory refuses.
    if (!GetParam().appends)
        return;
    for (IoDevice::OpenMode mode : {IoDevice::Append, IoDevice::Append | IoDevice::Update}) {
        auto subject = make(abc);
        ASSERT_TRUE(subject->device().open(mode));
        // Position 7 lies past the 3-byte end, yet an empty write there still leaves the size at
        // 3.
        subject->device().seek(7, IoDevice::Begin);
        EXPECT_EQ(subject->device().writeData("x", 0), 0u);
        EXPECT_EQ(subject->device().size(), 3) << std::hex << mode;
        EXPECT_EQ(subject->contents(), abc);
    }
}

// A chunk copied within one device: the source is the device's own mapped bytes, overlapping the target or
// about to move when a buffer grows.
TEST_P(ByteDevice, WritesFromItsOwnMappedBytes) {
    auto subject = make();
    IoBaseDevice& device = subject->device();
    ASSERT_TRUE(device.open(IoDevice::Read | IoDevice::Update));
    // The pointer is released with unmap once this stage ends, and mapped afresh for the growing
    // stage.
    const char* mapped = static_cast<const char*>(device.map(0, 8));
    ASSERT_NE(mapped, nullptr);
    device.seek(2, IoDevice::Begin);
    // Six bytes from offset 0 are written at offset 2, so source and target overlap. The result,
    // "ababcdef", is what a copy reading every source byte before overwriting any would give.
    EXPECT_EQ(device.writeData(mapped, 6), 6u);
    EXPECT_EQ(subject->contents(), (Bytes{'a', 'b', 'a', 'b', 'c', 'd', 'e', 'f'}));
    device.unmap(const_cast<char*>(mapped));
    // Only the growing kinds go on to writes that extend the device.
    if (!GetParam().grows)
        return;
    mapped = static_cast<const char*>(device.map(0, 8));
    ASSERT_NE(mapped, nullptr);
    // Writing starts at the end, position 8. The first 8 bytes no longer change, so every chunk is
    // "ababcdef".
    device.seek(0, IoDevice::End);
    // Large enough that a growing buffer must move its bytes before it copies them.
    Bytes expected = subject->contents();
    // 200 chunks of 8 bytes add 1600 bytes, for 1608 in all.
    for (int i = 0; i < 200; ++i) {
        // For the buffer, the source pointer may be stale once this write grows the storage. The
        // write itself has to cope with that, since the pointer is only refreshed after it
        // returns.
        EXPECT_EQ(device.writeData(mapped, 8), 8u);
        expected.insert(expected.end(), {'a', 'b', 'a', 'b', 'c', 'd', 'e', 'f'});
        if (!GetParam().systemErrors) // a buffer's bytes, and so its mapping, move as it grows
            mapped = static_cast<const char*>(device.map(0, 8));
    }
    EXPECT_EQ(subject->contents(), expected);
    device.unmap(const_cast<char*>(mapped));
}

TEST_P(ByteDevice, AppendWritesAtTheEnd) {
    if (!GetParam().appends)
        GTEST_SKIP() << "fixed memory cannot append";
    for (IoDevice::OpenMode mode : {IoDevice::Append, IoDevice::Append | IoDevice::Update}) {
        // Three bytes, so an append lands at position 3.
        auto subject = make(Bytes{'a', 'b', 'c'});
        IoBaseDevice& device = subject->device();
        ASSERT_TRUE(device.open(mode));
        // A buffer starts appending at position 0; a file stream opened for appending alone may start at its
        // end.
        if (!GetParam().systemErrors) {
            EXPECT_EQ(device.pos(), 0) << std::hex << mode;
        }
        EXPECT_TRUE(device.putChar('d'));
        // Whatever the starting position, putChar wrote at the end, so the position is 4 in both
        // modes.
        EXPECT_EQ(device.pos(), 4);
        device.seek(0, IoDevice::Begin);
        // The seek to 0 does not redirect the write: "e" still goes after "d".
        EXPECT_EQ(device.writeData("e", 1), 1u);
        EXPECT_EQ(subject->contents(), (Bytes{'a', 'b', 'c', 'd', 'e'})) << "append never overwrites";
    }
}

TEST_P(ByteDevice, DirectionAndClosedChecks) {
    auto subject = make();
    IoBaseDevice& device = subject->device();
    char buffer[4];
    // On a closed device, read and write report a missing direction, and pos, atEnd and seek
    // report the device as not open.
    ZAN_EXPECT_THROW_MSG(device.readData(buffer, 1), std::logic_error, "device is not open for read");
    ZAN_EXPECT_THROW_MSG(device.writeData(buffer, 1), std::logic_error, "device is not open for write");
    ZAN_EXPECT_THROW_MSG(device.pos(), std::logic_error, "device is not open");
    ZAN_EXPECT_THROW_MSG(device.atEnd(), std::logic_error, "device is not open");
    ZAN_EXPECT_THROW_MSG(device.seek(0, IoDevice::Begin), std::logic_error, "device is not open");
    // Mapping needs read access, so on a closed device it fails with the read message.
    ZAN_EXPECT_THROW_MSG(device.map(0, 1), std::logic_error, "device is not open for read");

    ASSERT_TRUE(device.open(IoDevice::Read));
    ZAN_EXPECT_THROW_MSG(device.writeData(buffer, 1), std::logic_error, "device is not open for write");
    device.close();
    device.close(); // closing a closed device does nothing
    // Fixed memory throws on append modes, so it uses Write. The other kinds use Append, which
    // gives write access without a truncating mode.
    const IoDevice::OpenMode writeOnly = GetParam().appends ? IoDevice::Append : IoDevice::Write;
    ASSERT_TRUE(device.open(writeOnly));
    ZAN_EXPECT_THROW_MSG(device.readData(buffer, 1), std::logic_error, "device is not open for read");
    // A device open for writing only still refuses to map.
    ZAN_EXPECT_THROW_MSG(device.map(0, 1), std::logic_error, "device is not open for read");
}

TEST_P(ByteDevice, MapAndUnmap) {
    auto subject = make();
    IoBaseDevice& device = subject->device();
    ASSERT_TRUE(device.open(IoDevice::Read));
    // Two mappings are taken and held at the same time; they are unmapped in the opposite order to
    // how they were made.
    char* whole = static_cast<char*>(device.map(0, 8));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(Bytes(whole, whole + 8), kAbcdefgh);
    char* tail = static_cast<char*>(device.map(5, 3));
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(Bytes(tail, tail + 3), (Bytes{'f', 'g', 'h'}));
    // A negative position is refused by every kind, but with a different message from the file
    // than from the memory devices.
    ZAN_EXPECT_THROW_MSG(device.map(-1, 1), std::logic_error,
                         GetParam().systemErrors ? "device is not open for read" : "cannot map beyond end");
    // One past the tail mapping is not an address that map returned, so unmap refuses it.
    ZAN_EXPECT_THROW_MSG(device.unmap(tail + 3), std::logic_error, "invalid address");
    device.unmap(tail);
    device.unmap(whole);
}

// Only a growable buffer that can be written moves what it maps: as long as it is open with write access.
TEST_P(ByteDevice, MappingsCanMoveOnlyInAGrowableBufferThatCanBeWritten) {
    // With these modes only the buffer opened 0x101 or 0x102 reports movable mappings. The buffer
    // opened 0x1, the file and fixed memory never do.
    for (const IoDevice::OpenMode mode : {0x1u, 0x101u, 0x102u}) {
        auto subject = make();
        IoBaseDevice& device = subject->device();
        EXPECT_FALSE(device.mappingsCanMove()) << "closed";
        ASSERT_TRUE(device.open(mode));
        const bool file = GetParam().systemErrors;
        // The expected value is true only when the kind grows, is not the file, and the mode
        // carries a write bit.
        EXPECT_EQ(device.mappingsCanMove(), GetParam().grows && !file && mode != 0x1) << std::hex << mode;
        device.close();
        EXPECT_FALSE(device.mappingsCanMove());
    }
}

TEST_P(ByteDevice, MapBeyondTheEndIsRefused) {
    auto subject = make();
    IoBaseDevice& device = subject->device();
    ASSERT_TRUE(device.open(IoDevice::Read));
    if (GetParam().systemErrors) {
        // A mapping past the file's end would fault on access; the file device refuses it.
        EXPECT_EQ(device.map(1, 8), nullptr);
        EXPECT_EQ(device.map(4096, 1), nullptr);
    } else {
        ZAN_EXPECT_THROW_MSG(device.map(1, 8), std::logic_error, "cannot map beyond end");
        // Position 9 starts past the end even with length 0.
        ZAN_EXPECT_THROW_MSG(device.map(9, 0), std::logic_error, "cannot map beyond end");
        // Adding this length to position 2 wraps around unsigned long, and the request is still
        // refused.
        ZAN_EXPECT_THROW_MSG(device.map(2, ~0ul), std::logic_error, "cannot map beyond end");
    }
}

TEST_P(ByteDevice, HugePositionsCannotOverflow) {
    auto subject = make();
    IoBaseDevice& device = subject->device();
    ASSERT_TRUE(device.open(IoDevice::Read | IoDevice::Update));
    char buffer[4];
    // Seeking to LONG_MAX is accepted by the memory devices; the file skips this part.
    if (!GetParam().systemErrors) {
        device.seek(std::numeric_limits<long>::max(), IoDevice::Begin);
        EXPECT_EQ(device.readData(buffer, 4), 0u);
        // From LONG_MAX, one more byte would overflow long, so the seek is refused.
        EXPECT_THROW(device.seek(1, IoDevice::Current), std::invalid_argument);
        if (GetParam().grows)
            EXPECT_THROW(device.writeData(buffer, ~0ul), std::bad_alloc);
        else
            EXPECT_EQ(device.writeData(buffer, ~0ul), 0u);
        EXPECT_EQ(subject->contents(), kAbcdefgh);
    }
    // After those failures the device still reads from the start.
    device.seek(0, IoDevice::Begin);
    EXPECT_EQ(device.readData(buffer, 4), 4u);
}

TEST_P(ByteDevice, SetOpenModeOnlyStoresTheMode) {
    auto subject = make();
    IoBaseDevice& device = subject->device();
    device.setOpenMode(IoDevice::Read);
    // setOpenMode opens nothing, yet the device then reports itself open, so a real open
    // afterwards throws.
    EXPECT_TRUE(device.isOpen());
    EXPECT_TRUE(device.isReadible());
    ZAN_EXPECT_THROW_MSG(device.open(IoDevice::Read), std::logic_error, "already open");
}

// Bytes that differ from their neighbours and from a shifted copy of themselves.
Bytes patterned(std::size_t size) {
    // Byte i is i*7 plus i/251, cut to char. For example, i = 1 gives 7, and i = 37 gives 259,
    // which wraps to 3. The i/251 term shifts the pattern every 251 bytes.
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(i * 7 + i / 251);
    return out;
}

// Positioned reads of an open device over `expected`: the position stays, reads stop at the end, a
// scattered read fills its parts in turn (more of them than one system call takes), and eight threads
// reading at once read what a single one does.
void expectPositionedReads(IoDevice& device, const Bytes& expected) {
    // Positions are long, so the size is converted once for the arithmetic below.
    const long size = static_cast<long>(expected.size());
    // Returns the expected bytes in [position, position + n). The caller keeps that range within
    // the data.
    const auto at = [&](long position, std::size_t n) {
        return Bytes(expected.begin() + position, expected.begin() + position + static_cast<long>(n));
    };
    // Positioned reads start from position 3, so the checks that follow can show it is untouched.
    device.seek(3, IoDevice::Begin);
    Bytes buffer(64);
    EXPECT_EQ(device.readAt(100, buffer.data(), 16), 16u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), at(100, 16));
    EXPECT_EQ(device.pos(), 3) << "a positioned read leaves the position";
    // This ordinary read moves the position from 3 to 5, the value later checks expect.
    EXPECT_EQ(readAll(device, 2), at(3, 2));
    // Starting 5 bytes before the end, a 16-byte request returns 5.
    EXPECT_EQ(device.readAt(size - 5, buffer.data(), 16), 5u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), at(size - 5, 5));
    // A start past the end and a zero length both return 0.
    EXPECT_EQ(device.readAt(size + 10, buffer.data(), 16), 0u);
    EXPECT_EQ(device.readAt(0, buffer.data(), 0), 0u);

    // Part i holds (i + salt) % 41 bytes of 'x', so some parts are empty. The device must fill the
    // parts in order from position, stop after min(asked, size - position) bytes, and leave the
    // 'x' beyond that untouched.
    const auto scattered = [&](long position, std::size_t partCount, std::size_t salt) {
        std::vector<Bytes> storage(partCount);
        std::vector<IoDevice::Part> parts;
        std::size_t asked = 0;
        for (std::size_t i = 0; i < partCount; ++i) {
            storage[i].assign((i + salt) % 41, 'x');
            parts.push_back({storage[i].data(), static_cast<unsigned long>(storage[i].size())});
            asked += storage[i].size();
        }
        const std::size_t total = std::min<std::size_t>(asked, static_cast<std::size_t>(size - position));
        if (device.readScattered(position, parts.data(), parts.size()) != total)
            return false;
        std::size_t done = 0;
        for (const Bytes& part : storage) {
            const std::size_t n = std::min(part.size(), total - done);
            if (Bytes(part.begin(), part.begin() + static_cast<long>(n)) !=
                    at(static_cast<long>(done) + position, n) ||
                std::count(part.begin() + static_cast<long>(n), part.end(), 'x') !=
                    static_cast<long>(part.size() - n))
                return false;
            done += n;
        }
        return true;
    };
    // Part sizes cycle from 0 to 40. 3000 parts are 73 full cycles of 820 bytes plus 21, so 59881
    // bytes, which fits in the 65519 bytes after position 17.
    EXPECT_TRUE(scattered(17, 3000, 0));
    // Salt 5 gives sizes 5 to 24, 290 bytes in all, but only 100 remain. The read stops inside the
    // parts, and later parts keep their 'x'.
    EXPECT_TRUE(scattered(size - 100, 20, 5)) << "the parts past the end stay as they were";
    EXPECT_EQ(device.pos(), 5);

    // Failures inside the threads are counted in an atomic and checked once after every thread has
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            Bytes mine(300);
            for (int i = 0; i < 200; ++i) {
                // The modulus keeps position + 300 within the data, which needs more than 300
                // bytes.
                const long position = (t * 7919L + i * 104729L) % (size - 300);
                if (device.readAt(position, mine.data(), 300) != 300 || mine != at(position, 300) ||
                    !scattered(position, 30, static_cast<std::size_t>(i)))
                    ++wrong;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(device.pos(), 5);
}

TEST_P(ByteDevice, PositionedReads) {
    const Bytes initial = patterned(1 << 16);
    auto subject = make(initial);
    IoBaseDevice& device = subject->device();
    char byte = 0;
    // A positioned read on a closed device fails like readData, with the read message.
    ZAN_EXPECT_THROW_MSG(device.readAt(0, &byte, 1), std::logic_error, "device is not open for read");
    ASSERT_TRUE(device.open(IoDevice::Read));
    // A negative position throws even on an open device.
    EXPECT_THROW(device.readAt(-1, &byte, 1), std::invalid_argument);
    expectPositionedReads(device, initial);
}

TEST_P(ByteDevice, PositionedReadsSeeWhatWasWritten) {
    auto subject = make();
    IoBaseDevice& device = subject->device();
    ASSERT_TRUE(device.open(IoDevice::Read | IoDevice::Update));
    device.seek(2, IoDevice::Begin);
    ASSERT_EQ(device.writeData("XY", 2), 2u);
    char read[4] = {};
    // The positioned read from 1 returns 'b' and then the just-written "XY" and 'e'.
    EXPECT_EQ(device.readAt(1, read, 4), 4u);
    EXPECT_EQ(Bytes(read, read + 4), (Bytes{'b', 'X', 'Y', 'e'}));
    // The position stays at 4, where the write left it.
    EXPECT_EQ(device.pos(), 4);
}

// Lets the test framework print a parameter as its kind name.
void PrintTo(const Kind& kind, std::ostream* os) {
    *os << kind.name;
}

// The generator names each instance after its kind: File, Buffer or Memory.
INSTANTIATE_TEST_SUITE_P(AllDevices, ByteDevice, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return info.param.name; });

} // namespace

namespace {

// A byte device that knows nothing of positioned reads: every operation goes to a buffer it holds.
class PlainDevice : public IoDevice {
public:
    // readAt and readScattered are not overridden here, so calls to them reach IoDevice's own
    // versions, built on these forwarded calls.
    explicit PlainDevice(const Bytes& bytes) : buffer_(bytes.size(), bytes.data()) {}
    OpenMode openMode() const override { return buffer_.openMode(); }
    bool atEnd() const override { return buffer_.atEnd(); }
    void close() override { buffer_.close(); }
    bool open(OpenMode mode) override { return buffer_.open(mode); }
    long pos() const override { return buffer_.pos(); }
    void seek(long offset, Origin origin) override { buffer_.seek(offset, origin); }
    long size() override { return buffer_.size(); }
    unsigned long readData(void* buffer, unsigned long n) override { return buffer_.readData(buffer, n); }
    unsigned long writeData(const void* buffer, unsigned long n) override {
        return buffer_.writeData(buffer, n);
    }
    void* map(long position, unsigned long length) override { return buffer_.map(position, length); }
    void unmap(void* address) override { buffer_.unmap(address); }

private:
    Zan::IoMemoryBuffer buffer_;
};

} // namespace

// The base implementation takes turns over the device's one position and puts it back.
TEST(ByteDeviceBase, PositionedReadsTakeTurnsAndKeepThePosition) {
    const Bytes initial = patterned(1 << 16);
    PlainDevice device(initial);
    ASSERT_TRUE(device.open(IoDevice::Read));
    expectPositionedReads(device, initial);
}

namespace {

// A device without positioned reads whose next read waits, once held is set, until the test releases it.
class HeldDevice : public PlainDevice {
public:
    using PlainDevice::PlainDevice;
    // std::exchange clears held, so only the first read after held is set blocks. It signals
    // entered and then waits for release.
    unsigned long readData(void* buffer, unsigned long n) override {
        if (std::exchange(held, false)) {
            entered.set_value();
            release.wait();
        }
        return PlainDevice::readData(buffer, n);
    }
    // Set by the test thread before the reader thread starts, so starting the thread orders the
    // write before the read.
    bool held = false;
    std::promise<void> entered;
    std::shared_future<void> release;
};

} // namespace

// The base implementation's turns belong to each device: a reader of one device never waits for a reader
// of another, however long that one takes.
TEST(ByteDeviceBase, PositionedReadsOfOneDeviceNeverWaitForAnother) {
    const Bytes initial = patterned(4096);
    HeldDevice slow(initial);
    PlainDevice other(initial);
    ASSERT_TRUE(slow.open(IoDevice::Read));
    ASSERT_TRUE(other.open(IoDevice::Read));
    std::promise<void> go;
    // release is filled before held is set and before the reader starts, so the wait inside
    // readData has a future to wait on.
    slow.release = go.get_future().share();
    slow.held = true;
    std::future<void> entered = slow.entered.get_future();
    std::thread reader([&] {
        char bytes[16];
        slow.readAt(100, bytes, sizeof bytes);
    });
    // From here on, the slow device's reader is stopped inside readData, in the middle of its
    // positioned read.
    entered.wait();
    std::future<Bytes> read = std::async(std::launch::async, [&] {
        Bytes bytes(16, '\0');
        bytes.resize(other.readAt(200, bytes.data(), bytes.size()));
        return bytes;
    });
    // Gives the other device's read up to 20 seconds. The slow reader is released whether or not
    // that read finished, so the join cannot hang.
    const bool done = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    go.set_value();
    reader.join();
    EXPECT_TRUE(done) << "the other device's read waited for the held one";
    // The other device's bytes 200 to 215 come back unchanged.
    EXPECT_EQ(read.get(), Bytes(initial.begin() + 200, initial.begin() + 216));
}

// The system ends a file name at a zero character: a name holding one is refused in every mode and width
// (false, errno EINVAL), and neither the file its first part names nor any other is opened, made or cut.
TEST(FileDeviceNames, ANameHoldingAZeroCharacterOpensNothing) {
    ZanTest::TempDir dir;
    const std::string kept = dir.file("keep.bin");
    std::ofstream(kept, std::ios::binary) << "kept bytes";
    // The names are: a zero inside the name, a zero at the end, a zero after a new file name (8
    // characters, the zero included), and a zero first.
    const std::string narrow[] = {kept + std::string(1, '\0') + ".evil", kept + std::string(1, '\0'),
                                  dir.file(std::string("new.bin\0", 8)), std::string(1, '\0') + kept};
    const IoDevice::OpenMode modes[] = {0x1, 0x2, 0x4, 0x101, 0x102, 0x104};
    for (const std::string& name : narrow)
        for (const bool wide : {false, true})
            for (const IoDevice::OpenMode mode : modes) {
                SCOPED_TRACE(::testing::Message() << (wide ? "wide " : "narrow ") << std::hex << mode);
                // The wide name widens each character of the narrow one, zero included.
                Zan::IoFileDevice device = wide ? Zan::IoFileDevice(std::wstring(name.begin(), name.end()))
                                                : Zan::IoFileDevice(name);
                // errno is cleared so the check sees what this open set.
                errno = 0;
                EXPECT_FALSE(device.open(mode));
                EXPECT_EQ(errno, EINVAL);
                EXPECT_FALSE(device.isOpen());
                std::ifstream in(kept, std::ios::binary);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept bytes");
                // The directory still holds exactly one entry, keep.bin, so nothing was created.
                EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
            }
    // The same device under its name without the zero opens as ever.
    Zan::IoFileDevice device(std::string("x\0", 2));
    device.setFileName(kept);
    ASSERT_TRUE(device.open(IoDevice::Read | IoDevice::Update));
    EXPECT_EQ(device.size(), 10);
}

// A buffer made or grown without data reads as zeros, never as what the heap held there before.
TEST(MemoryBuffer, WithoutDataBeginsZeroed) {
    // Sizes run from 1 byte to 4 MiB.
    for (const unsigned long size : {1ul, 100ul, 4096ul, 65536ul, 1ul << 22}) {
        SCOPED_TRACE(size);
        const auto zeros = [](const char* p, unsigned long n) {
            return std::all_of(p, p + n, [](char c) { return c == 0; });
        };
        // A block of old bytes freed just before, where the allocator is likely to hand out the new one.
        {
            std::unique_ptr<char[]> old(new char[size]);
            std::memset(old.get(), 0xAB, size);
        }
        // A null source gives a buffer of size bytes.
        Zan::IoMemoryBuffer buffer(size, nullptr);
        ASSERT_EQ(buffer.size(), static_cast<long>(size));
        EXPECT_TRUE(zeros(buffer.data(), size));
        ASSERT_TRUE(buffer.open(IoDevice::Read | IoDevice::Update));
        // The target is filled with 'x', so any byte the read did not write would show.
        Bytes read(size, 'x');
        EXPECT_EQ(buffer.readData(read.data(), size), size);
        EXPECT_TRUE(zeros(read.data(), size));

        // Grown without data: the bytes it held stay, the new ones are zeros.
        buffer.data()[0] = 'k';
        {
            std::unique_ptr<char[]> old(new char[3 * size]);
            std::memset(old.get(), 0xAB, 3 * size);
        }
        // Growing to three times the size with no source keeps the first byte and zeroes the new
        // ones.
        buffer.setData(3 * size, nullptr);
        ASSERT_EQ(buffer.size(), static_cast<long>(3 * size));
        EXPECT_EQ(buffer.data()[0], 'k');
        EXPECT_TRUE(zeros(buffer.data() + 1, 3 * size - 1));
        // Shrinking to 0 and growing back shows the dropped 'k' is gone, not restored.
        buffer.setData(0, nullptr);
        EXPECT_EQ(buffer.size(), 0);
        buffer.setData(size, nullptr);
        EXPECT_TRUE(zeros(buffer.data(), size)) << "bytes dropped do not come back";
    }
}

TEST(MemoryBuffer, SetDataCopiesEvenFromItsOwnBytes) {
    Zan::IoMemoryBuffer::Vector source{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    Zan::IoMemoryBuffer buffer(std::move(source));
    // The buffer took a copy: the moved-from vector still holds its 8 bytes.
    EXPECT_EQ(source.size(), 8u) << "the vector keeps its bytes";
    ASSERT_TRUE(buffer.open(IoDevice::Read));
    char byte = 0;
    buffer.seek(0, IoDevice::End);
    // Seeking to the end and failing a getChar sets the end flag, which the next setData clears.
    EXPECT_FALSE(buffer.getChar(&byte));
    EXPECT_TRUE(buffer.atEnd());
    // A tail of its own bytes becomes the whole buffer.
    buffer.setData(3, buffer.data() + 5);
    EXPECT_FALSE(buffer.atEnd());
    EXPECT_EQ(Bytes(buffer.data(), buffer.data() + buffer.size()), (Bytes{'f', 'g', 'h'}));
    // Copying the whole buffer onto itself leaves it unchanged.
    buffer.setData(buffer.size(), buffer.data());
    EXPECT_EQ(Bytes(buffer.data(), buffer.data() + buffer.size()), (Bytes{'f', 'g', 'h'}));
    // Three bytes from offset 1 would reach offset 3, past the 3-byte end, so setData refuses.
    ZAN_EXPECT_THROW_MSG(buffer.setData(3, buffer.data() + 1), std::invalid_argument,
                         "IoMemoryBuffer::setData: source runs past the buffer's end");
    buffer.setData(source);
    EXPECT_EQ(buffer.size(), 8);
    // Shrinking to 2 with no source keeps the first two of the 8 bytes, 'a' and 'b'.
    buffer.setData(2, nullptr);
    EXPECT_EQ(buffer.size(), 2);
    EXPECT_EQ(buffer.data()[1], 'b') << "no data: the kept bytes stay";
}
