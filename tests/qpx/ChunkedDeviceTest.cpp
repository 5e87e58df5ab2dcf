// Operations of the chunked device: misuse and its messages, names the map cannot list, when the map is
// stored, checked writes, mappings and reserved chunks.

#include "ChunkedTestSupport.h"

#include <io/Exception.h>
#include <io/IoMapping.h>
#include <io/IoMemoryDevice.h>
#include <qpx/detail/QpxChunkedDeviceImpl.h>
#include <qpx/detail/QpxFrameChunks.h>

#include <support/MappingCounter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

using namespace chunked_test;

namespace {

// Short aliases for the open modes, so the tests can combine them as Read | Update.
constexpr Zan::IoDevice::OpenMode Read = Zan::IoDevice::Read;
constexpr Zan::IoDevice::OpenMode Write = Zan::IoDevice::Write;
constexpr Zan::IoDevice::OpenMode Append = Zan::IoDevice::Append;
constexpr Zan::IoDevice::OpenMode Update = Zan::IoDevice::Update;

// Passes only if the operation throws an Exception whose what() equals the message exactly. A
// derived type is caught by the first handler, so expectFailure<std::logic_error> also accepts a
// std::invalid_argument. No throw, or another std::exception, records a failure without ending the
// test. Anything not derived from std::exception escapes.
template <typename Exception>
void expectFailure(const std::function<void()>& operation, const std::string& message) {
    try {
        operation();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type with \"" << e.what() << "\"";
    }
}

// A small file made by our writer: two chunks and a map.
Bytes smallFile() {
    // Options 3 on a fresh memory device. The tests below expect the attributes chunk at 4096 with
    // 10 bytes, a chunk header at 8192 holding size 4, and a map written on close.
    auto device = memoryDevice();
    device->open(Write, 3, nullptr);
    device->storeChunk("ImageAttributesLV!", "attributes", 10);
    device->storeChunk("ImageTextInfoLV!", "text", 4);
    device->close();
    return contents(*device);
}

} // namespace

TEST(ChunkedDevice, MisuseIsReportedWithItsMessage) {
    const Bytes file = smallFile();
    auto closed = memoryDevice(file);
    auto reader = memoryDevice(file);
    ASSERT_TRUE(reader->open(Read, 1, nullptr));
    auto writer = memoryDevice();
    ASSERT_TRUE(writer->open(Write, 3, nullptr));
    char buffer[8];
    const std::string notOpen = "device is not open", notReadible = "device is not readible",
                      notWritable = "device is not writable";

    // A device that was never opened reports "not open" for lookups and map edits. Reading
    // operations report "not readible" and writing operations report "not writable" instead.
    for (Chunked* device : {closed.get()}) {
        expectFailure<std::logic_error>([&] { device->chunkNames(); }, notOpen);
        expectFailure<std::logic_error>([&] { device->hasChunk("ImageTextInfoLV!", nullptr); }, notOpen);
        expectFailure<std::logic_error>([&] { device->loadChunk("ImageTextInfoLV!"); }, notOpen);
        expectFailure<std::logic_error>([&] { device->chunkDataOffset("ImageTextInfoLV!"); }, notOpen);
        expectFailure<std::logic_error>([&] { device->mapChunkData("ImageTextInfoLV!", nullptr); }, notOpen);
        expectFailure<std::logic_error>([&] { device->setChunkIntoMap("A!", 0, 1); }, notOpen);
        expectFailure<std::logic_error>([&] { device->removeChunkFromMap("A!"); }, notOpen);
        expectFailure<std::logic_error>([&] { device->clearChunkMap(); }, notOpen);
        expectFailure<std::logic_error>([&] { device->nextChunk(0, nullptr); }, notReadible);
        expectFailure<std::logic_error>([&] { device->readChunk(0, nullptr); }, notReadible);
        expectFailure<std::logic_error>([&] { device->loadChunkMap(); }, notReadible);
        expectFailure<std::logic_error>([&] { device->newChunk(); }, notWritable);
        expectFailure<std::logic_error>([&] { device->storeChunkMap(); }, notWritable);
    }
    // A reader opened without Write refuses every way of writing, including a store of the map.
    expectFailure<std::logic_error>([&] { reader->newChunk(); }, notWritable);
    expectFailure<std::logic_error>([&] { reader->storeChunk("A!", "a", 1); }, notWritable);
    expectFailure<std::logic_error>([&] { reader->writeChunk(4096, "A!", "a", 1); }, notWritable);
    expectFailure<std::logic_error>([&] { reader->storeChunkMap(); }, notWritable);
    EXPECT_FALSE(reader->isChunkMapOk()); // a failed store leaves the map not ok
    expectFailure<std::logic_error>([&] { writer->nextChunk(0, nullptr); }, notReadible);
    expectFailure<std::logic_error>([&] { writer->readChunk(0, nullptr, buffer, sizeof buffer); },
                                    notReadible);

    // The closed device reports the zero size rather than its mode, so the size is checked before
    // the device's state.
    expectFailure<std::invalid_argument>([&] { closed->writeChunk(4096, "A!", "a", 0); }, "size is zero");
    expectFailure<std::invalid_argument>([&] { writer->storeChunk("A!", "a", 0); }, "size is zero");
    for (long start : {100L, 4095L, -4096L})
        expectFailure<std::logic_error>([&] { writer->writeChunk(start, "A!", "a", 1); },
                                        "chunkStart is not properly aligned");
    // Null data with the largest size is refused as an argument; only the exception's type is
    // checked.
    EXPECT_THROW(writer->writeChunk(4096, "A!", nullptr, ~0UL), std::invalid_argument);

    // Only chunkDataOffset throws for a name the map lacks. The other lookups answer null, empty
    // or false.
    expectFailure<std::runtime_error>([&] { reader->chunkDataOffset("ImageDataSeq|0!"); }, "no such chunk");
    EXPECT_EQ(reader->mapChunkData("ImageDataSeq|0!", nullptr), nullptr);
    EXPECT_TRUE(reader->loadChunk("ImageDataSeq|0!").empty());
    long size = 99;
    EXPECT_FALSE(reader->hasChunk("ImageDataSeq|0!", &size));
    // A lookup that fails leaves the caller's size untouched.
    EXPECT_EQ(size, 99);
}

TEST(ChunkedDevice, ReadsOfAChunkByPosition) {
    const Bytes file = smallFile();
    auto device = memoryDevice(file);
    ASSERT_TRUE(device->open(Read, 1, nullptr));
    long pos = 0, size = 0;
    ASSERT_TRUE(device->hasChunkInMap("ImageAttributesLV!", &pos, &size));
    // The first chunk begins at 4096, after the file's first 4096 bytes.
    EXPECT_EQ(pos, 4096);
    EXPECT_EQ(size, 10);
    std::string name;
    char head[4] = {};
    // Reads at most the buffer's 4 bytes of the 10 and returns how many it copied.
    EXPECT_EQ(device->readChunk(pos, &name, head, sizeof head), 4u);
    EXPECT_EQ(name, "ImageAttributesLV!");
    EXPECT_EQ(std::string(head, 4), "attr");
    // With no buffer nothing is copied and 0 comes back, whatever size is asked for.
    EXPECT_EQ(device->readChunk(pos, nullptr, nullptr, 100), 0u);
    // No chunk at a position: no data and no name.
    for (long bad : {-1L, 1L, 4097L, static_cast<long>(file.size()), 1L << 60}) {
        name = "stale";
        EXPECT_TRUE(device->readChunk(bad, &name).empty());
        EXPECT_EQ(name, "");
        EXPECT_EQ(device->readChunk(bad, &name, head, sizeof head), 0u);
        EXPECT_FALSE(device->nextChunk(bad, nullptr));
    }
    // The 16-byte header starts at 4096, and the data is placed to end at the next 4096 boundary.
    // 4096 + 16 + (4096 - 16 - 10) = 8182, and 8182 + 10 = 8192.
    EXPECT_EQ(device->chunkDataOffset("ImageAttributesLV!"), 4096 + 16 + 4096 - 16 - 10);
    // The expected codes are 0 for the empty name, 1 for an ordinary chunk and for the map
    // signature, 2 for the file signature and 3 for this literal name.
    EXPECT_EQ(device->chunkType(""), 0);
    EXPECT_EQ(device->chunkType("ImageAttributesLV!"), 1);
    EXPECT_EQ(device->chunkType(mapSignature), 1);
    EXPECT_EQ(device->chunkType(fileSignature), 2);
    EXPECT_EQ(device->chunkType("QPX FILEMAP SIGNATURE NAME 0001!"), 3);
}

TEST(ChunkedDevice, NamesTheMapCannotListAreRefused) {
    const Bytes file = smallFile();
    auto device = memoryDevice(file);
    ASSERT_TRUE(device->open(Read | Update, 3, nullptr));
    // Refused: no trailing "!", a second "!", a leading "!", an embedded NUL (the length 10 keeps
    // it in the string), the empty name and the map's own signature.
    const std::string refused[] = {"NoBang", "Two!Bangs!", "!Lead!", std::string("Zero\0Byte!", 10),
                                   "",       mapSignature};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_THROW(device->storeChunk(name, "x", 1), std::invalid_argument);
        EXPECT_THROW(device->setChunkIntoMap(name, 4096, 1), std::invalid_argument);
    }
    // Refused calls write nothing, so the bytes still equal the original file.
    EXPECT_TRUE(sameBytes(contents(*device), file));
    EXPECT_EQ(device->chunkNames().size(), 2u);
    // A lone "!", UTF-8 bytes, spaces and "|" are all accepted.
    for (const std::string name : {"!", "\xC3\xA9t\xC3\xA9!", "CustomData|a b|c!"})
        EXPECT_NO_THROW(device->storeChunk(name, "y", 1));
    device->close();
    auto reread = memoryDevice(contents(*device));
    ASSERT_TRUE(reread->open(Read, 1, nullptr));
    // The 2 original chunks plus the 3 accepted names.
    EXPECT_EQ(reread->chunkNames().size(), 5u);
    EXPECT_EQ(reread->loadChunk("\xC3\xA9t\xC3\xA9!").size(), 1u);
}

TEST(ChunkedDevice, MapIsStoredOnCloseOnlyWhenItIsTheFilesOwn) {
    const Bytes file = smallFile();
    TempDir dir("store");
    struct Case {
        const char* what;
        unsigned options;
        bool loadExplicitly;
        bool stored;
    };
    // Bit 0x2 makes close store the map; 0x1 alone does not. The first case shows that 0x2 needs
    // no explicit load.
    const Case cases[] = {
        {"option 0x2 alone: the map is loaded for the one stored on close", 2, false, true},
        {"option 0x2 after an explicit load", 2, true, true},
        {"options 0x3", 3, false, true},
        {"option 0x1 alone", 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir / "s.qpx", file);
        auto device = fileDevice(dir / "s.qpx");
        ASSERT_TRUE(device->open(Read | Update, c.options, nullptr));
        if (c.loadExplicitly) {
            ASSERT_TRUE(device->loadChunkMap());
        }
        device->close();
        const Bytes after = readFile(dir / "s.qpx");
        // A stored map adds exactly one 4096-byte block to the file.
        EXPECT_EQ(after.size(), file.size() + (c.stored ? 4096 : 0));
        // The original bytes stay unchanged; the map goes after them.
        EXPECT_EQ(after.substr(0, file.size()), file);
        ASSERT_TRUE(device->open(Read, 1, nullptr));
        // After each case the map read back with option 1 still lists just the two original
        // chunks.
        EXPECT_EQ(device->chunkNames(), (std::vector<std::string>{"ImageAttributesLV!", "ImageTextInfoLV!"}));
        device->close();
    }
}

TEST(ChunkedDevice, FailedStoreOnCloseIsReportedAndTheDeviceStillCloses) {
    Bytes file = smallFile();
    // Fixed memory that holds the file exactly: there is no room for another map.
    auto openFull = [&file] {
        // The memory device wraps the file's own buffer at its exact size, so any write past the
        // end comes back short.
        auto device =
            std::make_unique<Chunked>(std::make_unique<Zan::IoMemoryDevice>(file.data(), file.size()));
        EXPECT_TRUE(device->open(Read | Update, 3, nullptr));
        return device;
    };
    auto device = openFull();
    // Close with bit 0x2 tries to store the map, and the short write surfaces as a runtime_error.
    expectFailure<std::runtime_error>([&] { device->close(); }, "Could not write all data");
    // Even after the failure the device is closed and its map is marked not ok, so a second close
    // has nothing to do.
    EXPECT_FALSE(device->isOpen());
    EXPECT_FALSE(device->isChunkMapOk());
    EXPECT_NO_THROW(device->close());
    // The destructor cannot report and stays silent.
    EXPECT_NO_THROW(openFull().reset());
}

// A growable buffer over a disk that fills up: nothing is written at or past the cap.
class CappedBuffer : public Zan::IoMemoryBuffer {
public:
    explicit CappedBuffer(long cap) : cap_(cap) {}
    // Writes stop at the cap: with cap 200, a write of 100 bytes at position 150 stores 50 and
    // returns 50. Any write at or past the cap returns 0.
    unsigned long writeData(const void* buffer, unsigned long n) override {
        const long at = pos();
        if (at >= cap_)
            return 0;
        return IoMemoryBuffer::writeData(buffer,
                                         std::min<unsigned long>(n, static_cast<unsigned long>(cap_ - at)));
    }

private:
    long cap_;
};

TEST(ChunkedDevice, EveryWriteOfAChunkIsChecked) {
    // "Name!" with 100 data bytes at 4096: header to 4112, name to 4117, 3975 padding bytes, data 8092-8192.
    const std::string data(100, 'd');
    struct Case {
        const char* what;
        long cap;
        bool reserve;
    };
    // Each cap cuts one phase of the layout above. 4104 falls in the header (4096 to 4112) and
    // 4114 in the name (4112 to 4117). 4217 falls in the padding, and 8191 drops the data's last
    // byte. The reserve case passes null data, so it can only fail at 8191 if the last byte is
    // still written.
    const Case cases[] = {
        {"padding up to the chunk", 200, false},  {"header", 4096 + 8, false}, {"name", 4096 + 16 + 2, false},
        {"name padding", 4096 + 21 + 100, false}, {"data", 8191, false},       {"reserving byte", 8191, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Chunked device(std::make_unique<CappedBuffer>(c.cap));
        ASSERT_TRUE(device.open(Write | Update, 3, nullptr));
        expectFailure<std::runtime_error>(
            [&] { device.storeChunk("Name!", c.reserve ? nullptr : data.data(), data.size()); },
            "Could not write all data");
        // A store that failed part way leaves the name out of the map.
        EXPECT_FALSE(device.hasChunk("Name!", nullptr));
        // The short writes never grow the buffer past its cap.
        EXPECT_LE(device.device()->size(), c.cap);
        // Nor is there room for the map.
        expectFailure<std::runtime_error>([&] { device.close(); }, "Could not write all data");
        EXPECT_FALSE(device.isOpen());
    }
    // At cap 8192 the chunk fits exactly, both with data and reserved, and the device ends at
    // 8192.
    for (bool reserve : {false, true}) {
        Chunked device(std::make_unique<CappedBuffer>(8192));
        ASSERT_TRUE(device.open(Write | Update, 0, nullptr));
        EXPECT_EQ(device.storeChunk("Name!", reserve ? nullptr : data.data(), data.size()), data.size());
        EXPECT_EQ(device.device()->size(), 8192);
    }
}

// A file that another program cuts short while it is read: large reads come back short.
class ShrinkingBuffer : public Zan::IoMemoryBuffer {
public:
    using IoMemoryBuffer::IoMemoryBuffer;
    unsigned long readData(void* buffer, unsigned long n) override {
        // Any read over 5000 bytes returns half: a 10000-byte request yields 5000.
        return IoMemoryBuffer::readData(buffer, n > 5000 ? n / 2 : n);
    }
};

TEST(ChunkedDevice, ShortReadGivesOnlyTheBytesRead) {
    auto writer = memoryDevice();
    ASSERT_TRUE(writer->open(Write, 3, nullptr));
    const std::string data(10000, 'z');
    writer->storeChunk("CustomData|Big!", data.data(), data.size());
    writer->close();
    const Bytes file = contents(*writer);
    Chunked device(std::make_unique<ShrinkingBuffer>(file.size(), file.data()));
    ASSERT_TRUE(device.open(Read, 1, nullptr));
    // The chunk's 10000 bytes come back as the 5000 actually read, not padded to the full size.
    EXPECT_EQ(device.loadChunk("CustomData|Big!").size(), 5000u);
}

TEST(ChunkedDevice, AThrowWhileAChunkIsMappedLeavesNoMapping) {
    auto owned = std::make_unique<ZanTest::MappingCounter>();
    // The device takes ownership of the counter, so the reference is kept first to read the count
    // later.
    const ZanTest::MappingCounter& buffer = *owned;
    Chunked device(std::move(owned));
    ASSERT_TRUE(device.open(Write | Update, 3, nullptr));
    const std::string frame(300, 'f');
    device.storeChunk("ImageDataSeq|0!", frame.data(), frame.size());
    try {
        unsigned long size = 0;
        // The IoMapping takes the address returned by mapChunkData, and the test expects that
        // leaving this scope releases the mapping.
        const Zan::IoMapping mapped(*device.device(), device.mapChunkData("ImageDataSeq|0!", &size));
        ASSERT_TRUE(mapped);
        EXPECT_EQ(std::string(static_cast<const char*>(mapped.get()), size), frame);
        EXPECT_EQ(buffer.liveMappings(), 1);
        throw Zan::Exception::Aborted();
    } catch (const Zan::Exception::Aborted&) {
    }
    EXPECT_EQ(buffer.liveMappings(), 0);
}

TEST(ChunkedDevice, MappedChunkDataReadsAndWritesTheFile) {
    TempDir dir("map");
    auto device = fileDevice(dir / "m.qpx");
    ASSERT_TRUE(device->open(Write | Update, 3, nullptr));
    const std::string frame = "0123456789abcdef";
    // Null data reserves 5000 bytes, which the next lines read back as zeros.
    device->storeChunk("ImageDataSeq|0!", nullptr, 5000);
    device->storeChunk("ImageDataSeq|1!", frame.data(), frame.size());
    unsigned long size = 0;
    auto* reserved = static_cast<char*>(device->mapChunkData("ImageDataSeq|0!", &size));
    ASSERT_NE(reserved, nullptr);
    ASSERT_EQ(size, 5000u);
    EXPECT_EQ(std::string(reserved, size), zeros(5000));
    // Writes through the mapping go into the chunk's last 10 bytes, which are read back after a
    // close and reopen.
    std::memcpy(reserved + 4990, "written!!!", 10);
    device->unmapChunkData(reserved);
    auto* mapped = static_cast<const char*>(device->mapChunkData("ImageDataSeq|1!", &size));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(std::string(mapped, size), frame);
    device->close();
    device->unmapChunkData(const_cast<char*>(mapped)); // a file mapping outlives the open stream
    // A second unmap of the same address is refused.
    EXPECT_THROW(device->unmapChunkData(const_cast<char*>(mapped)), std::logic_error);

    ASSERT_TRUE(device->open(Read, 1, nullptr));
    const auto loaded = device->loadChunk("ImageDataSeq|0!");
    EXPECT_EQ(std::string(loaded.end() - 10, loaded.end()), "written!!!");
    char row[4];
    // The frame chunk's data starts at "0"; 12 bytes on, the next 4 are "cdef".
    EXPECT_EQ(device->readChunkData(device->chunkDataOffset("ImageDataSeq|1!") + 12, row, 4), 4u);
    EXPECT_EQ(std::string(row, 4), "cdef");
}

TEST(ChunkedDevice, AppendModeRefusesWritesThatWouldLandElsewhere) {
    TempDir dir("appendwrite");
    writeFile(dir / "a.qpx", smallFile());
    auto device = fileDevice(dir / "a.qpx");
    ASSERT_TRUE(device->open(Append | Update, 3, nullptr));
    // Appending with data succeeds and adds a chunk.
    EXPECT_EQ(device->storeChunk("CustomData|A!", "abc", 3), 3u);
    // In this mode a reserved chunk with null data is refused.
    EXPECT_THROW(device->storeChunk("CustomData|B!", nullptr, 100), std::runtime_error);
    const long offset = device->chunkDataOffset("ImageTextInfoLV!");
    // A write into an existing chunk's data returns 0 and changes nothing; "text" survives the
    // reopen.
    EXPECT_EQ(device->writeChunkData(offset, "TEXT", 4), 0u);
    device->close();
    ASSERT_TRUE(device->open(Read, 1, nullptr));
    const auto text = device->loadChunk("ImageTextInfoLV!");
    EXPECT_EQ(std::string(text.begin(), text.end()), "text");
    const auto added = device->loadChunk("CustomData|A!");
    EXPECT_EQ(std::string(added.begin(), added.end()), "abc");
}

TEST(ChunkedDevice, MapEditsInMemory) {
    auto device = memoryDevice(smallFile());
    ASSERT_TRUE(device->open(Read, 1, nullptr));
    // Size -1 takes the size from the chunk header at 8192, which is the 4-byte text chunk.
    EXPECT_TRUE(device->setChunkIntoMap("CustomData|Q!", 8192, -1));
    EXPECT_TRUE(device->setChunkIntoMap("CustomData|P!", 8192, 4));
    long size = 0;
    EXPECT_TRUE(device->hasChunk("CustomData|Q!", &size));
    EXPECT_EQ(size, 4); // read from the header at 8192
    EXPECT_EQ(device->chunkNames(), (std::vector<std::string>{"ImageAttributesLV!", "CustomData|P!",
                                                              "CustomData|Q!", "ImageTextInfoLV!"}));
    EXPECT_TRUE(device->removeChunkFromMap("CustomData|P!"));
    // Removing a name twice reports false the second time.
    EXPECT_FALSE(device->removeChunkFromMap("CustomData|P!"));
    EXPECT_TRUE(device->clearChunkMap());
    EXPECT_TRUE(device->chunkNames().empty());
    // Clearing the map in memory keeps it ok, and loadChunkMap restores the two chunks from the
    // file.
    EXPECT_TRUE(device->isChunkMapOk());
    EXPECT_TRUE(device->loadChunkMap());
    EXPECT_EQ(device->chunkNames().size(), 2u);

    // A file being written anew has no map to load.
    auto created = memoryDevice();
    ASSERT_TRUE(created->open(Write | Update, 0, nullptr));
    created->storeChunk("CustomData|A!", "a", 1);
    // The load succeeds with an empty result, but the map is not ok.
    EXPECT_TRUE(created->loadChunkMap());
    EXPECT_TRUE(created->chunkNames().empty());
    EXPECT_FALSE(created->isChunkMapOk());
}

TEST(ChunkedDevice, AdoptsAnImplementation) {
    // Writing with options 3 and closing gives an 8192-byte file.
    Chunked adopted(std::make_unique<Chunked::Impl>(std::make_unique<Zan::IoMemoryBuffer>()));
    ASSERT_TRUE(adopted.open(Write, 3, nullptr));
    EXPECT_TRUE(adopted.isTruncated());
    EXPECT_FALSE(adopted.isSequential());
    adopted.close();
    EXPECT_EQ(contents(adopted).size(), 8192u);
    // A null implementation cannot be opened.
    Chunked empty(std::unique_ptr<Chunked::Impl>{});
    EXPECT_FALSE(empty.open(Read, 1, nullptr));
}

// The map's generation changes with every change of the map (chunks stored, listed, pointed elsewhere,
// removed, a map cleared or loaded) and with nothing else; the native device's count of frame chunks, taken
// again at each change, follows it. Only names the native device reads frames from count, and frames beyond
// what a sequence may hold are left out.
TEST(ChunkedDevice, GenerationAndFrameChunkCountsFollowTheMap) {
    auto device = memoryDevice();
    ASSERT_TRUE(device->open(Write | Update, 3, nullptr));
    // The tally updates its count as the map changes. Each check compares it with a full recount,
    // countFrameChunks.
    Zan::detail::FrameChunkTally tally;
    std::uint64_t seen = device->generation();
    // Whether the map changed since the last look.
    const auto changed = [&] {
        const bool moved = device->generation() != seen;
        seen = device->generation();
        return moved;
    };
    const auto counts = [&] {
        const Zan::detail::FrameChunks counted = tally.of(*device);
        const Zan::detail::FrameChunks recounted = Zan::detail::countFrameChunks(*device);
        EXPECT_EQ(counted.count, recounted.count);
        EXPECT_EQ(counted.end, recounted.end);
        // Returns the frame count and the end, one past the highest index counted.
        return std::make_pair(counted.count, counted.end);
    };
    using Counts = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(counts(), Counts(0, 0));
    // None of these count as frames: a leading zero, an empty index, a value over 32 bits, a
    // negative index and other prefixes. Each store still changes the generation.
    for (const char* other : {"ImageDataSeq|007!", "ImageDataSeq|!", "ImageDataSeq|4294967296!",
                              "ImageDataSeq|-1!", "ImageDataSeqLV|3!", "CustomDataSeq|x|9!"}) {
        device->storeChunk(other, "x", 1);
        EXPECT_TRUE(changed()) << other;
    }
    EXPECT_EQ(counts(), Counts(0, 0));
    device->storeChunk("ImageDataSeq|0!", "a", 1);
    device->storeChunk("ImageDataSeq|9!", "b", 1);
    EXPECT_TRUE(changed());
    device->storeChunk("ImageDataSeq|9!", "c", 1); // a chunk stored again is one frame
    EXPECT_TRUE(changed()) << "the name points at another chunk";
    // Frames 0 and 9 give a count of 2 and an end of 10. Storing 9 again moves its entry to a new
    // chunk, but it is still one frame.
    EXPECT_EQ(counts(), Counts(2, 10));
    // The prefix lists names in byte order: "!" sorts before "-" and "0", and "0!" sorts before
    // "007!".
    EXPECT_EQ(device->chunkNames("ImageDataSeq|"),
              (std::vector<std::string>{"ImageDataSeq|!", "ImageDataSeq|-1!", "ImageDataSeq|0!",
                                        "ImageDataSeq|007!", "ImageDataSeq|4294967296!", "ImageDataSeq|9!"}));
    long pos = 0, size = 0;
    ASSERT_TRUE(device->hasChunkInMap("ImageDataSeq|9!", &pos, &size));
    // Setting an entry to the position and size it already has leaves the generation unchanged.
    EXPECT_TRUE(device->setChunkIntoMap("ImageDataSeq|9!", pos, size));
    EXPECT_FALSE(changed()) << "the same entry again";
    (void)device->loadChunk("ImageDataSeq|9!");
    EXPECT_FALSE(changed()) << "reads change nothing";
    // Beyond the frames a sequence may hold: stored, and left out of every count.
    device->setChunkIntoMap("ImageDataSeq|4294967295!", 4096, 1);
    device->storeChunk("ImageDataSeq|100000000!", "d", 1);
    EXPECT_TRUE(changed());
    EXPECT_EQ(counts(), Counts(2, 10));
    device->storeChunk("ImageDataSeq|99999999!", "e", 1);
    EXPECT_EQ(counts(), Counts(3, 100000000));
    EXPECT_TRUE(device->removeChunkFromMap("ImageDataSeq|99999999!"));
    EXPECT_TRUE(changed());
    EXPECT_FALSE(device->removeChunkFromMap("ImageDataSeq|99999999!"));
    EXPECT_FALSE(changed());
    EXPECT_EQ(counts(), Counts(2, 10));
    device->close();

    ASSERT_TRUE(device->open(Read | Update, 3, nullptr));
    // Reopening with Read and bit 0x2 loads the map, which counts as a change.
    EXPECT_TRUE(changed()) << "the map was loaded";
    EXPECT_EQ(counts(), Counts(2, 10));
    EXPECT_TRUE(device->removeChunkFromMap("ImageDataSeq|9!"));
    // Only frame 0 remains, giving a count of 1 and an end of 1.
    EXPECT_EQ(counts(), Counts(1, 1));
    device->clearChunkMap();
    EXPECT_TRUE(changed());
    EXPECT_EQ(counts(), Counts(0, 0));
    device->clearChunkMap();
    EXPECT_FALSE(changed()) << "an empty map cleared again";
    EXPECT_TRUE(device->loadChunkMap());
    EXPECT_TRUE(changed());
    EXPECT_EQ(counts(), Counts(2, 10));
    device->close();
    // A new file begins without frames, whatever the map held.
    ASSERT_TRUE(device->open(Write, 3, nullptr));
    EXPECT_EQ(counts(), Counts(0, 0));

    // The tally follows a few changes at a time and counts again after many: any mix of frames stored,
    // stored again and removed, looked at after 1 to 40 changes, gives what a count of every name gives.
    std::mt19937 random(7);
    for (int step = 0; step < 400; ++step) {
        const int changes = 1 + static_cast<int>(random() % 40);
        for (int c = 0; c < changes; ++c) {
            const std::string name = "ImageDataSeq|" + std::to_string(random() % 64) + "!";
            if (random() % 3 == 0)
                device->removeChunkFromMap(name);
            else
                device->storeChunk(name, "f", 1);
        }
        // The result is ignored; the check is the comparison between the tally and the recount
        // inside counts.
        counts();
    }
}
