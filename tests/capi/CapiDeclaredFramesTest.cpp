// Frame counts a few kilobytes of file can declare: native files and private-tag TIFFs whose experiment
// loops give up to the frame cap and beyond it, read through the class library and the C interface; files
// that store several frames without describing loops, each of whose frames must be reachable, also while
// they are written and beside a frame chunk beyond the cap; a frame chunk that declares far more bytes than
// its plane can need; and valid streams of every length a writer makes.

#include <capi/QpxReadSdk.h>

#include <support/DeclaredFrameFiles.h>
#include <support/Expect.h>
#include <support/FlushedStreams.h>
#include <support/PeakMemory.h>

#include <qpx/QpxChunkedDevice.h>
#include <qpx/QpxFileDevice.h>
#include <qpx/QpxImageData.h>
#include <tiff/TifFileDevice.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using nlohmann::json;
using ZanTest::NativeGeometry;
using ZanTest::TempDir;

const NativeGeometry& gray8 = ZanTest::declaredGray8;

std::unique_ptr<Zan::IoImageFileDevice> opened(const std::string& path) {
    std::unique_ptr<Zan::IoImageFileDevice> device;
    if (Zan::QpxFileDevice::isAcceptableFilename(path))
        device = std::make_unique<Zan::QpxFileDevice>(path);
    else
        device = std::make_unique<Zan::TifFileDevice>(path);
    EXPECT_TRUE(device->open(Zan::IoDevice::Read, 3, nullptr)) << path;
    return device;
}

std::string taken(char* text) {
    const std::string copy = text ? text : "(null)";
    Zan_FileFreeString(text);
    return copy;
}

struct Declared {
    const char* name;
    bool tiff;
    std::vector<std::uint32_t> counts;
    bool zInnermost;
    bool accepted; // the loops give at most the frame cap
};

class DeclaredFrames : public testing::TestWithParam<Declared> {};

TEST_P(DeclaredFrames, CountsCoordinatesAndMetadataComeFromTheCounts) {
    const Declared& c = GetParam();
    TempDir dir;
    const json experimentDic = ZanTest::nestedLoops(c.counts, c.zInnermost);
    const std::string path = c.tiff ? ZanTest::declaredPrivateTiff(dir, "declared.tif", experimentDic, 2)
                                    : ZanTest::declaredNativeFile(dir, "declared.qpx", experimentDic, 1, 1);
    ASSERT_LT(std::filesystem::file_size(path), 64u * 1024);

    std::uint64_t frames = 1;
    std::vector<unsigned> last;
    for (std::uint32_t count : c.counts) {
        frames *= count;
        last.push_back(count - 1);
    }
    const auto device = opened(path);
    Zan_FileHandle file = Zan_FileOpenForReadUtf8(path.c_str());
    ASSERT_NE(file, nullptr);
    if (!c.accepted) {
        EXPECT_THROW(device->sequenceCount(), std::runtime_error);
        EXPECT_THROW(device->loopIndexes(0), std::runtime_error);
        EXPECT_EQ(Zan_FileGetSeqCount(file), 0u);
        EXPECT_EQ(Zan_FileGetCoordSize(file), 0u);
        unsigned coords[8] = {};
        EXPECT_EQ(Zan_FileGetCoordsFromSeqIndex(file, 0, coords, 8), 0u);
        Zan_FileClose(file);
        return;
    }

    ASSERT_EQ(device->sequenceCount(), frames);
    const unsigned lastFrame = static_cast<unsigned>(frames - 1);
    EXPECT_EQ(device->loopIndexes(lastFrame), last);
    unsigned seq = 0;
    ASSERT_TRUE(device->sequenceIndex(last, &seq));
    EXPECT_EQ(seq, lastFrame);
    EXPECT_THROW(device->loopIndexes(lastFrame + 1), std::out_of_range);

    // Frame metadata follow the coordinates: the last frame lies where frame count(Z) - 1 lies, the last
    // plane of the first stack.
    const json frameMetadata = device->frameMetadata(lastFrame, "");
    EXPECT_TRUE(frameMetadata.is_object());
    if (c.zInnermost && c.counts.back() > 1) {
        EXPECT_EQ(frameMetadata, device->frameMetadata(c.counts.back() - 1, ""));
        EXPECT_NE(frameMetadata, device->frameMetadata(0, ""));
    }

    // The C interface answers the same.
    EXPECT_EQ(Zan_FileGetSeqCount(file), frames);
    EXPECT_EQ(Zan_FileGetCoordSize(file), c.counts.size());
    std::vector<unsigned> coords(c.counts.size() + 1, 77);
    EXPECT_EQ(Zan_FileGetCoordsFromSeqIndex(file, lastFrame, coords.data(), coords.size()), c.counts.size());
    coords.pop_back();
    EXPECT_EQ(coords, last);
    seq = 0;
    EXPECT_EQ(Zan_FileGetSeqIndexFromCoords(file, last.data(), last.size(), &seq), 1);
    EXPECT_EQ(seq, lastFrame);
    EXPECT_EQ(json::parse(taken(Zan_FileGetFrameMetadata(file, lastFrame))), frameMetadata);

    // Frame 0 is stored and reads; the last one is not, and fails cleanly.
    Zan_Picture picture = {};
    EXPECT_EQ(Zan_FileGetImageData(file, 0, &picture), 0);
    Zan_DestroyPicture(&picture);
    if (frames > 2) {
        EXPECT_EQ(Zan_FileGetImageData(file, lastFrame, &picture), -9);
        Zan_DestroyPicture(&picture);
        const auto frame = device->imageData(lastFrame);
        frame->setPropertyInt(Zan::IoImageDataDevice::StopOnError, 1);
        bool read = false;
        try {
            read = frame->open(Zan::IoImageDataDevice::Read);
            if (read) {
                std::vector<char> out(64);
                frame->packedImage(out.data(), 8);
            }
        } catch (const std::exception&) {
            read = false;
        }
        EXPECT_FALSE(read);
    }
    Zan_FileClose(file);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, DeclaredFrames,
    testing::Values(Declared{"native_time_by_z", false, {60000, 1000}, true, true},
                    Declared{"native_at_the_cap", false, {10000, 100, 100}, true, true},
                    Declared{"native_one_huge_loop", false, {100000000}, false, true},
                    Declared{"native_loops_of_one", false, {1, 1, 1}, true, true},
                    Declared{"native_beyond_the_cap", false, {100001, 1000}, true, false},
                    Declared{"native_beyond_32_bits", false, {65536, 65536}, false, false},
                    Declared{"tiff_ten_million", true, {10000000}, false, true},
                    Declared{"tiff_at_the_cap", true, {10000, 10000}, true, true},
                    Declared{"tiff_loops_of_one", true, {1, 1}, false, true},
                    Declared{"tiff_beyond_the_cap", true, {100000001}, false, false}),
    [](const testing::TestParamInfo<Declared>& info) { return std::string(info.param.name); });

// The packed bytes of frame f through the C interface, padding dropped.
std::vector<unsigned char> capiFrame(Zan_FileHandle file, unsigned f, std::size_t rowBytes) {
    Zan_Picture picture = {};
    EXPECT_EQ(Zan_FileGetImageData(file, f, &picture), 0) << "frame " << f;
    std::vector<unsigned char> pixels;
    for (unsigned y = 0; picture.imageData && y < picture.height; ++y) {
        const auto* row = static_cast<const unsigned char*>(picture.imageData) + y * picture.widthBytes;
        pixels.insert(pixels.end(), row, row + rowBytes);
    }
    Zan_DestroyPicture(&picture);
    return pixels;
}

// A gray8 native file of frames frames, each of its pattern: counted and read alike through the class
// library and the C interface, and the frame after the last one refused.
void expectStoredFramesRead(const std::string& path, unsigned frames) {
    const auto device = opened(path);
    ASSERT_EQ(device->sequenceCount(), frames);
    Zan_FileHandle file = Zan_FileOpenForReadUtf8(path.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Zan_FileGetSeqCount(file), frames);
    for (unsigned f = 0; f < frames; ++f) {
        const Zan::ByteVector plane = ZanTest::nativePlane(gray8, f);
        const std::vector<unsigned char> pixels(plane.begin(), plane.end());
        EXPECT_EQ(capiFrame(file, f, 8), pixels) << "frame " << f;
        const auto frame = device->imageData(f);
        ASSERT_TRUE(frame->open(Zan::IoImageDataDevice::Read));
        std::vector<unsigned char> read(pixels.size());
        frame->packedImage(read.data(), 8);
        EXPECT_EQ(read, pixels) << "frame " << f;
    }
    Zan_Picture picture = {};
    EXPECT_EQ(Zan_FileGetImageData(file, frames, &picture), -9);
    Zan_DestroyPicture(&picture);
    Zan_FileClose(file);
}

TEST(StoredFramesWithoutLoops, NativeFilesPresentEveryStoredFrame) {
    TempDir dir;
    // Three frames stored; the attributes declare three, more, or none.
    for (std::uint32_t declared : {3u, 10u, 0u}) {
        const std::string path = ZanTest::declaredNativeFile(
            dir, "loopless" + std::to_string(declared) + ".qpx", nullptr, declared, 3);
        const auto device = opened(path);
        EXPECT_TRUE(device->experiment().is_null());
        ASSERT_EQ(device->sequenceCount(), 3u) << declared;
        Zan_FileHandle file = Zan_FileOpenForReadUtf8(path.c_str());
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(Zan_FileGetSeqCount(file), 3u);
        EXPECT_EQ(Zan_FileGetCoordSize(file), 0u);
        for (unsigned f = 0; f < 3; ++f) {
            EXPECT_TRUE(device->loopIndexes(f).empty());
            const Zan::ByteVector plane = ZanTest::nativePlane(gray8, f);
            std::vector<unsigned char> pixels(plane.begin(), plane.end());
            EXPECT_EQ(capiFrame(file, f, 8), pixels) << "frame " << f;
            const auto frame = device->imageData(f);
            ASSERT_TRUE(frame->open(Zan::IoImageDataDevice::Read));
            std::vector<unsigned char> read(pixels.size());
            frame->packedImage(read.data(), 8);
            EXPECT_EQ(read, pixels);
        }
        Zan_FileClose(file);
    }

    // A file that declares fewer frames than it stores presents those it declares.
    const auto fewer = opened(ZanTest::declaredNativeFile(dir, "fewer.qpx", nullptr, 2, 3));
    EXPECT_EQ(fewer->sequenceCount(), 2u);
    // Nothing stored: the one frame of a file without loops.
    const auto none = opened(ZanTest::declaredNativeFile(dir, "none.qpx", nullptr, 5, 0));
    EXPECT_EQ(none->sequenceCount(), 1u);
}

// A file without loops counts each frame as it is written, so that the frame can be addressed at once; a
// frame no sequence can reach is refused before anything is stored, and every stored frame reads after
// the file is reopened.
TEST(StoredFramesWithoutLoops, AFileBeingWrittenCountsEachFrameItStores) {
    TempDir dir;
    const std::string path = dir.file("loopless.qpx");
    const std::string chunkName = "ImageDataSeq|100000000!";
    {
        Zan::QpxFileDevice file(path);
        ASSERT_TRUE(file.open(Zan::IoDevice::Write | Zan::IoDevice::Update, 3, nullptr));
        json raw = ZanTest::nativeRaw(gray8, 4);
        raw["Experiment_dic"] = ZanTest::level(ZanTest::TimeLevel, ZanTest::timePars(0));
        file.setRawMetadata(raw);
        EXPECT_EQ(file.sequenceCount(), 1u);
        for (unsigned f = 0; f < 4; ++f) {
            ASSERT_TRUE(file.setImageData(ZanTest::nativePlane(gray8, f), f));
            EXPECT_EQ(file.sequenceCount(), f + 1);
            EXPECT_TRUE(file.loopIndexes(f).empty());
            EXPECT_TRUE(file.frameMetadata(f, "").is_object());
            EXPECT_EQ(file.allLoopIndexes().size(), f + 1);
        }
        const auto far = file.imageData(100000000);
        ZAN_EXPECT_THROW_MSG(far->open(Zan::IoImageDataDevice::Write), std::out_of_range,
                             "QpxFileDevice::ImageData::open: frame 100000000 lies beyond the 100000000 "
                             "frames a sequence may hold; nothing is written");
        EXPECT_THROW(file.setImageData(ZanTest::nativePlane(gray8, 0), 100000000), std::out_of_range);
        ZAN_EXPECT_THROW_MSG(file.setChunkedData(chunkName, ZanTest::nativePlane(gray8, 0)), std::out_of_range,
                             "QpxFileDevice::setChunkedData: frame 100000000 lies beyond the 100000000 "
                             "frames a sequence may hold; nothing is written");
        EXPECT_FALSE(file.chunkedDevice().hasChunk(chunkName, nullptr));
        EXPECT_EQ(file.chunkedDevice().chunkNames("ImageDataSeq|").size(), 4u);
        EXPECT_EQ(file.sequenceCount(), 4u);
        file.close();
    }
    expectStoredFramesRead(path, 4);
}

// A compressed frame whose chunk is reserved at 1,500 MiB around a stream of a few hundred bytes: its
// header alone never sizes a buffer. Every way of reading it, through the class library and the C
// interface, refuses it (the bytes after the stream's end) without reading those bytes or growing the
// process by anything like them.
TEST(FrameChunks, AStreamFarLongerThanItsPlaneCanNeedIsRefusedBeforeItsBuffer) {
    const NativeGeometry g{"gray8_64_lossless", 64, 64, 8, 8, 1, true};
    const std::string name = "ImageDataSeq|0!";
    const unsigned long reserved = 1500UL << 20;
    TempDir dir;
    const std::string path = dir.file("reserved.qpx");
    long streamAt = 0;
    {
        Zan::QpxFileDevice file(path);
        ASSERT_TRUE(file.open(Zan::IoDevice::Write | Zan::IoDevice::Update, 3, nullptr));
        file.setRawMetadata(ZanTest::nativeRaw(g, 1));
        ASSERT_TRUE(file.setImageData(ZanTest::nativePlane(g, 0), 0));
        const Zan::ByteVector chunk = file.chunkedData(name);
        Zan::QpxFileDevice::ChunkedDevice& chunked = file.chunkedDevice();
        try {
            chunked.storeChunk(name, nullptr, reserved);
        } catch (const std::exception& e) {
            GTEST_SKIP() << "no sparse file of 1,500 MiB here: " << e.what();
        }
        const long at = chunked.chunkDataOffset(name);
        ASSERT_EQ(chunked.writeChunkData(at, chunk.data(), chunk.size()), chunk.size());
        streamAt = at + 8;
        file.close();
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || status.st_blocks * 512L > (64L << 20))
        GTEST_SKIP() << "the file system does not keep the reserved chunk sparse";

    const std::string refusal =
        "QPX ImageData: zlib uncompress failed: chunk \"ImageDataSeq|0!\": 1572863992 "
        "stream bytes at offset " +
        std::to_string(streamAt) + " for a plane of 4096 bytes";
    const long before = ZanTest::peakRssKiB();
    const auto device = opened(path);
    for (const Zan::IoImageDataDevice::OpenMode mode :
         {Zan::IoImageDataDevice::Read, Zan::IoImageDataDevice::Read | Zan::QpxFileDevice::ImageData::Map}) {
        SCOPED_TRACE(mode);
        const auto frame = device->imageData(0);
        ZAN_EXPECT_THROW_MSG(frame->open(mode), std::runtime_error, refusal);
    }
    {
        const auto frame = device->imageData(0);
        ASSERT_TRUE(frame->open(Zan::IoImageDataDevice::Read | Zan::QpxFileDevice::ImageData::DecodeOnRead));
        std::vector<unsigned char> out(4096);
        ZAN_EXPECT_THROW_MSG(frame->readCurrentPlane(out.data(), 64), std::runtime_error, refusal);
    }
    Zan_FileHandle file = Zan_FileOpenForReadUtf8(path.c_str());
    ASSERT_NE(file, nullptr);
    Zan_Picture picture = {};
    EXPECT_NE(Zan_FileGetImageData(file, 0, &picture), 0);
    Zan_DestroyPicture(&picture);
    Zan_FileClose(file);
    EXPECT_LT(ZanTest::peakRssKiB() - before, 64 * 1024);
}

// A frame chunk beyond the frames a sequence may hold, stored through the generic container (as any other
// writer may store it), is left out of every count: the frames below it keep their count and read, through
// the class library and the C interface, while the file is written and after it is reopened.
TEST(StoredFramesWithoutLoops, AFrameChunkBeyondTheCapLeavesTheOthersReachable) {
    TempDir dir;
    for (const bool loops : {false, true}) {
        SCOPED_TRACE(loops ? "a time loop of 3" : "no loop");
        const std::string path = dir.file(loops ? "loops.qpx" : "loopless.qpx");
        {
            Zan::QpxFileDevice file(path);
            ASSERT_TRUE(file.open(Zan::IoDevice::Write | Zan::IoDevice::Update, 3, nullptr));
            // Without loops the attributes declare no count: the frames stored make it.
            json raw = ZanTest::nativeRaw(gray8, loops ? 3 : 0);
            if (!loops)
                raw["Experiment_dic"] = ZanTest::level(ZanTest::TimeLevel, ZanTest::timePars(0));
            file.setRawMetadata(raw);
            for (unsigned f = 0; f < 3; ++f)
                ASSERT_TRUE(file.setImageData(ZanTest::nativePlane(gray8, f), f));
            EXPECT_EQ(file.sequenceCount(), 3u);
            const Zan::ByteVector plane = ZanTest::nativePlane(gray8, 7);
            Zan::ByteVector chunk(8, 0);
            chunk.insert(chunk.end(), plane.begin(), plane.end());
            for (const char* name : {"ImageDataSeq|100000000!", "ImageDataSeq|4294967295!"})
                file.chunkedDevice().storeChunk(name, chunk.data(), chunk.size());
            EXPECT_EQ(file.sequenceCount(), 3u) << "counted again as the map changed";
            EXPECT_EQ(file.allLoopIndexes().size(), 3u);
            // A frame within the cap stored the same way counts at once.
            file.chunkedDevice().storeChunk("ImageDataSeq|3!", chunk.data(), chunk.size());
            EXPECT_EQ(file.sequenceCount(), loops ? 3u : 4u);
            EXPECT_TRUE(file.chunkedDevice().removeChunkFromMap("ImageDataSeq|3!"));
            EXPECT_EQ(file.sequenceCount(), 3u);
            file.close();
        }
        expectStoredFramesRead(path, 3);
        EXPECT_EQ(opened(path)->allLoopIndexes().size(), 3u);
    }
}

// Valid streams of a compressed frame as streaming writers cut them, within the length the device once
// refused beyond, beyond it, and beyond the length it decodes from memory: each reads exactly through the C
// interface and the class library.
TEST(FrameChunks, StreamsOfEveryCutReadExactly) {
    const NativeGeometry g{"noise16_lossless", 512, 1024, 16, 16, 1, true};
    std::mt19937 random(3);
    std::string plane(static_cast<std::size_t>(ZanTest::nativeLineBytes(g) * g.height), '\0');
    for (char& c : plane)
        c = static_cast<char>(random());
    const std::vector<unsigned char> pixels(plane.begin(), plane.end());
    const std::size_t formerBound = ZanTest::formerStreamBound(plane.size());
    const std::size_t oneCall = ZanTest::oneCallStreamBound(plane.size());
    const struct {
        ZanTest::Flushing cut;
        std::size_t above, upTo; // the stream's length lies in (above, upTo]
    } cases[] = {
        {{"one_call_level0", 0}, 0, formerBound},
        {{"per_row_level6", 6, 1024}, formerBound, oneCall},
        {{"per_16_bytes_level6", 6, 16}, formerBound, oneCall},
        {{"per_16_bytes_level0", 0, 16, Z_FULL_FLUSH}, formerBound, oneCall},
        {{"per_16_bytes_level6_4_empty_blocks", 6, 16, Z_SYNC_FLUSH, 4}, oneCall, SIZE_MAX},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut.name);
        const std::string stream = ZanTest::flushedStream(plane, c.cut);
        EXPECT_GT(stream.size(), c.above);
        EXPECT_LE(stream.size(), c.upTo);
        const std::string path = dir.file(std::string(c.cut.name) + ".qpx");
        {
            Zan::QpxFileDevice file(path);
            ASSERT_TRUE(file.open(Zan::IoDevice::Write | Zan::IoDevice::Update, 3, nullptr));
            file.setRawMetadata(ZanTest::nativeRaw(g, 1));
            Zan::ByteVector chunk(8, 0);
            chunk.insert(chunk.end(), stream.begin(), stream.end());
            file.setChunkedData("ImageDataSeq|0!", chunk);
            file.close();
        }
        Zan_FileHandle file = Zan_FileOpenForReadUtf8(path.c_str());
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(capiFrame(file, 0, pixels.size() / g.height) == pixels);
        Zan_FileClose(file);
        const auto device = opened(path);
        const auto frame = device->imageData(0);
        ASSERT_TRUE(frame->open(Zan::IoImageDataDevice::Read));
        std::vector<unsigned char> read(pixels.size());
        frame->packedImage(read.data(), static_cast<long>(pixels.size() / g.height));
        EXPECT_TRUE(read == pixels);
    }
}

TEST(StoredFramesWithoutLoops, PrivateTagTiffsPresentEveryDirectoryGroup) {
    TempDir dir;
    const std::string path = ZanTest::declaredPrivateTiff(dir, "loopless.tif", nullptr, 3);
    const auto device = opened(path);
    ASSERT_EQ(device->sequenceCount(), 3u);
    Zan_FileHandle file = Zan_FileOpenForReadUtf8(path.c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(Zan_FileGetSeqCount(file), 3u);
    ZanTest::PrivateTiff spec;
    spec.page.width = 8;
    spec.page.height = 4;
    for (unsigned f = 0; f < 3; ++f) {
        const ZanTest::TiffSpec page = ZanTest::pageOf(spec, f);
        std::vector<unsigned char> pixels;
        for (std::uint32_t y = 0; y < 4; ++y)
            for (std::uint32_t x = 0; x < 8; ++x)
                pixels.push_back(static_cast<unsigned char>(ZanTest::storedSample(page, 0, x, y)));
        EXPECT_EQ(capiFrame(file, f, 8), pixels) << "frame " << f;
    }
    Zan_Picture picture = {};
    EXPECT_EQ(Zan_FileGetImageData(file, 3, &picture), -9);
    Zan_DestroyPicture(&picture);
    Zan_FileClose(file);
}

} // namespace
