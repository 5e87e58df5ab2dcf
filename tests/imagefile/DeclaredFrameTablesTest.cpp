// The whole frame table of small files whose loops declare far more frames than they store: every kind
// (native, private-tag TIFF, JSON set), through its device and through the facade, with one loop and with
// thousands. A table that costs more than the floor every file gets (the 3.5 MiB of 65,536 frames of four
// loops) and more than 20 bytes for each byte the file stores is refused before anything is allocated;
// the coordinates of any one frame still follow from the counts.

#include <imagefile/IoImageFile.h>
#include <jsonset/JsonFileDevice.h>
#include <metadata/detail/FrameCoordinates.h>
#include <qpx/QpxFileDevice.h>
#include <tiff/TifFileDevice.h>

#include <support/DeclaredFrameFiles.h>
#include <support/PeakMemory.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using Zan::IoDevice;
using Zan::IoImageFile;
using Zan::IoImageFileDevice;
using ZanTest::TempDir;

enum class Kind { Native, Tiff, JsonSet };

struct Declared {
    const char* name;
    Kind kind;
    std::vector<std::uint32_t> counts; // the loops, outermost first
    unsigned stored;                   // frames the file stores
};

std::uint64_t productOf(const std::vector<std::uint32_t>& counts) {
    std::uint64_t frames = 1;
    for (std::uint32_t count : counts)
        frames *= count;
    return frames;
}

std::string fileOf(const TempDir& dir, const Declared& c) {
    const std::uint64_t frames = productOf(c.counts);
    switch (c.kind) {
    case Kind::Native:
        return ZanTest::declaredNativeFile(dir, "declared.qpx", ZanTest::nestedLoops(c.counts, true),
                                           static_cast<std::uint32_t>(frames), c.stored);
    case Kind::Tiff:
        return ZanTest::declaredPrivateTiff(dir, "declared.tif", ZanTest::nestedLoops(c.counts, false),
                                            c.stored);
    case Kind::JsonSet:
        return ZanTest::declaredJsonSet(dir, "declared.json", c.counts, c.stored);
    }
    return {};
}

std::unique_ptr<IoImageFileDevice> deviceOf(Kind kind, const std::string& path) {
    switch (kind) {
    case Kind::Native:
        return std::make_unique<Zan::QpxFileDevice>(path);
    case Kind::Tiff:
        return std::make_unique<Zan::TifFileDevice>(path);
    case Kind::JsonSet:
        return std::make_unique<Zan::JsonFileDevice>(path);
    }
    return nullptr;
}

// The table of one file through one route, or the refusal's message.
struct Answer {
    std::vector<std::vector<unsigned>> table;
    std::string refusal;
};

Answer tableOf(const std::function<std::vector<std::vector<unsigned>>()>& all) {
    Answer answer;
    try {
        answer.table = all();
    } catch (const std::runtime_error& e) {
        answer.refusal = e.what();
    }
    return answer;
}

class DeclaredFrameTables : public testing::TestWithParam<Declared> {};

TEST_P(DeclaredFrameTables, TablesFollowWhatTheFileStores) {
    const Declared& c = GetParam();
    TempDir dir;
    const std::string path = fileOf(dir, c);
    // Some 64 KiB, and some 200 bytes for each further loop; within 1/16 of the floor, so that what a file of
    // this size may cost is the floor, whichever of its bytes a device counts.
    const std::uint64_t fileBytes = std::filesystem::file_size(path);
    ASSERT_LT(fileBytes, 64u * 1024 + 200 * c.counts.size());
    ASSERT_LT(fileBytes * Zan::JsonMetadata::tableBytesPerStoredByte, Zan::JsonMetadata::tableFloorBytes);
    const std::uint64_t frames = productOf(c.counts);
    const std::uint64_t tableBytes = Zan::JsonMetadata::FrameCoordinates::tableBytes(frames, c.counts.size());
    const bool whole = tableBytes <= Zan::JsonMetadata::tableFloorBytes;

    const auto device = deviceOf(c.kind, path);
    ASSERT_TRUE(device->open(IoDevice::Read, 3, nullptr));
    IoImageFile facade(path);
    ASSERT_TRUE(facade.open(IoDevice::Read, 3, nullptr));
    ASSERT_EQ(device->sequenceCount(), frames);
    ASSERT_EQ(facade.sequenceCount(), frames);

    const long before = ZanTest::peakRssKiB();
    for (const Answer& answer : {tableOf([&] { return device->allLoopIndexes(); }),
                                 tableOf([&] { return facade.allLoopIndexes(); })}) {
        if (whole) {
            ASSERT_EQ(answer.refusal, "");
            ASSERT_EQ(answer.table.size(), frames);
            EXPECT_EQ(answer.table.front(), std::vector<unsigned>(c.counts.size(), 0));
            EXPECT_EQ(answer.table.back(), device->loopIndexes(static_cast<unsigned>(frames - 1)));
        } else {
            EXPECT_TRUE(answer.table.empty());
            const std::string declared = "allLoopIndexes: a table of " + std::to_string(frames) +
                                         " frames of " + std::to_string(c.counts.size()) + " loops takes " +
                                         std::to_string(tableBytes) + " bytes, more than the 3670016 allowed";
            EXPECT_NE(answer.refusal.find(declared), std::string::npos) << answer.refusal;
            EXPECT_NE(answer.refusal.find("loopIndexes gives the coordinates of one frame"),
                      std::string::npos)
                << answer.refusal;
        }
    }
    // A table refused is never begun, and one given within the floor costs some 3.5 MiB whatever its loops:
    // the peak stays below two of those, which is far below a tenth of any table refused. (The thread
    // sanitizer's shadow grows every peak past that.)
    if (!ZanTest::threadSanitized)
        EXPECT_LT(ZanTest::peakRssKiB() - before, 12 * 1024);

    // Any one frame's coordinates still come from the counts.
    std::vector<unsigned> last;
    for (std::uint32_t count : c.counts)
        last.push_back(count - 1);
    EXPECT_EQ(facade.loopIndexes(static_cast<unsigned>(frames - 1)), last);
}

INSTANTIATE_TEST_SUITE_P(Files, DeclaredFrameTables,
                         testing::Values(Declared{"native_ten_million", Kind::Native, {10000, 1000}, 1},
                                         Declared{"native_hundred_million", Kind::Native, {100000, 1000}, 2},
                                         Declared{"native_one_beyond_the_floor", Kind::Native, {65537}, 3},
                                         Declared{"native_at_the_floor", Kind::Native, {256, 256}, 1},
                                         Declared{"tiff_ten_million", Kind::Tiff, {10000000}, 2},
                                         Declared{"tiff_hundred_million", Kind::Tiff, {10000, 10000}, 2},
                                         Declared{"tiff_at_the_floor", Kind::Tiff, {16, 4096}, 2},
                                         Declared{"json_set_ten_million", Kind::JsonSet, {10000000}, 2},
                                         Declared{"json_set_hundred_million", Kind::JsonSet, {100000000}, 2},
                                         Declared{"json_set_at_the_floor", Kind::JsonSet, {65536}, 2}),
                         [](const testing::TestParamInfo<Declared>& info) {
                             return std::string(info.param.name);
                         });

// loops - 1 loops of 1 and a last of lastCount, outermost first.
std::vector<std::uint32_t> onesThen(std::size_t loops, std::uint32_t lastCount) {
    std::vector<std::uint32_t> counts(loops - 1, 1);
    counts.push_back(lastCount);
    return counts;
}

// 65,536 frames in 16 loops of 2, and loops - 16 of 1 after them.
std::vector<std::uint32_t> sixteenTwosThenOnes(std::size_t loops) {
    std::vector<std::uint32_t> counts(16, 2);
    counts.resize(loops, 1);
    return counts;
}

// For every kind and each number of loops: the longest sequence the floor holds, and one beyond it (the
// last count one more, or 65,536 frames in 16 loops of 2, beyond it from 16 loops on). A native file and a
// private-tag TIFF nest their loops, each two levels deeper, so 127 is the most they hold; a set lists its
// loops.
std::vector<Declared> byLoops() {
    std::vector<Declared> cases;
    const struct {
        std::size_t loops;
        std::uint32_t floorFrames;
    } axis[] = {{1, 65536}, {16, 35288}, {127, 6648}, {5016, 182}};
    const std::pair<Kind, const char*> kinds[] = {
        {Kind::Native, "native"}, {Kind::Tiff, "tiff"}, {Kind::JsonSet, "json_set"}};
    static std::vector<std::string> names; // the cases keep pointers into it
    names.reserve(std::size(axis) * std::size(kinds) * 3);
    for (const auto& [kind, kindName] : kinds)
        for (const auto& a : axis) {
            if (a.loops > 127 && kind != Kind::JsonSet)
                continue;
            const std::string loops = std::to_string(a.loops) + "_loops";
            const unsigned stored = kind == Kind::Native ? 1 : 2;
            names.push_back(std::string(kindName) + "_" + loops + "_at_the_floor");
            cases.push_back({names.back().c_str(), kind, onesThen(a.loops, a.floorFrames), stored});
            names.push_back(std::string(kindName) + "_" + loops + "_one_frame_beyond");
            cases.push_back({names.back().c_str(), kind, onesThen(a.loops, a.floorFrames + 1), stored});
            if (a.loops >= 16) {
                names.push_back(std::string(kindName) + "_" + loops + "_of_65536_frames");
                cases.push_back({names.back().c_str(), kind, sixteenTwosThenOnes(a.loops), stored});
            }
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Loops, DeclaredFrameTables, testing::ValuesIn(byLoops()),
                         [](const testing::TestParamInfo<Declared>& info) {
                             return std::string(info.param.name);
                         });

// A native file whose only frame chunk is that of frame 99,999,999 presents every frame up to it, each
// reachable; its whole table is not built for the one frame it stores.
TEST(DeclaredFrameTables, ALoneFarFrameChunkGivesNoTable) {
    TempDir dir;
    const std::string path = ZanTest::declaredNativeFile(dir, "far.qpx", nullptr, 0, 0);
    {
        Zan::QpxFileDevice file(path);
        ASSERT_TRUE(file.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
        const auto frame = file.imageData(99999999);
        ASSERT_TRUE(frame->open(Zan::IoImageDataDevice::Write));
        ZanTest::writeNativeFrame(*frame, ZanTest::declaredGray8, 0);
        frame->close();
        file.close();
    }
    IoImageFile facade(path);
    ASSERT_TRUE(facade.open(IoDevice::Read, 3, nullptr));
    ASSERT_EQ(facade.sequenceCount(), 100000000u);
    EXPECT_TRUE(facade.loopIndexes(99999999).empty());
    const long before = ZanTest::peakRssKiB();
    try {
        (void)facade.allLoopIndexes();
        ADD_FAILURE() << "a table of 10^8 frames was built";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(
            std::string(e.what()).rfind("QpxFileDevice::allLoopIndexes: a table of 100000000 frames of 0 "
                                        "loops takes 2400000000 bytes, more than the 3670016 allowed for a "
                                        "file that stores 40 bytes",
                                        0),
            0u)
            << e.what();
    }
    EXPECT_LT(ZanTest::peakRssKiB() - before, 32 * 1024);
}

// Loops that a caller declares on a file or set it writes are its own container: their whole table is
// bounded by the cap alone, however few bytes are stored so far (none here). Read back, the same loops are
// what the file declares, and cost what it stores; a set read from a file and changed counts the bytes it
// was read with and those added since.
TEST(DeclaredFrameTables, AWritersOwnTableIsTheWriters) {
    TempDir dir;
    const std::vector<std::uint32_t> counts = {1000, 100};
    const std::uint64_t frames = 100'000;
    ASSERT_GT(Zan::JsonMetadata::FrameCoordinates::tableBytes(frames, 2), Zan::JsonMetadata::tableFloorBytes);
    const auto checkWhole = [&](IoImageFileDevice& file) {
        const auto table = file.allLoopIndexes();
        ASSERT_EQ(table.size(), frames);
        EXPECT_EQ(table.back(), (std::vector<unsigned>{999, 99}));
    };
    const auto checkRefused = [&](IoImageFileDevice& file) {
        const Answer answer = tableOf([&] { return file.allLoopIndexes(); });
        EXPECT_NE(
            answer.refusal.find("allLoopIndexes: a table of 100000 frames of 2 loops takes 5600000 bytes"),
            std::string::npos)
            << answer.refusal;
        EXPECT_EQ(file.loopIndexes(99'999), (std::vector<unsigned>{999, 99}));
    };

    const std::string native = dir.file("written.qpx");
    {
        Zan::QpxFileDevice file(native);
        ASSERT_TRUE(file.open(IoDevice::Write | IoDevice::Update, 3, nullptr));
        json raw = ZanTest::nativeRaw(ZanTest::declaredGray8, static_cast<std::uint32_t>(frames));
        raw["Experiment_dic"] = ZanTest::nestedLoops(counts, true);
        ASSERT_TRUE(file.setRawMetadata(raw));
        checkWhole(file);
        file.close();
    }
    {
        Zan::QpxFileDevice file(native);
        ASSERT_TRUE(file.open(IoDevice::Read, 3, nullptr));
        checkRefused(file);
    }

    const std::string set = dir.file("written.json");
    const json experiment = {{{"type", "TimeLoop"}, {"count", 1000}},
                             {{"type", "ZStackLoop"}, {"count", 100}}};
    for (const IoDevice::OpenMode mode : {IoDevice::Write | IoDevice::Update, IoDevice::Write}) {
        Zan::JsonFileDevice file(set);
        ASSERT_TRUE(file.open(mode, 3, nullptr));
        file.setAttributes(ZanTest::setAttributes({8, 4, 8, 1, static_cast<long>(frames)}));
        file.setExperiment(experiment);
        if (mode & IoDevice::Update)
            checkWhole(file);
        file.close();
    }
    for (const IoDevice::OpenMode mode : {IoDevice::Read, IoDevice::Read | IoDevice::Update}) {
        Zan::JsonFileDevice file(set);
        ASSERT_TRUE(file.open(mode, 3, nullptr));
        checkRefused(file);
    }
    // Changed after it was read: what it was read with and what was added count, without the
    // description being printed; a text of 300 kB lets the table through.
    Zan::JsonFileDevice file(set);
    ASSERT_TRUE(file.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
    file.setTextInfo({{"description", std::string(250'000, 'x')}});
    checkRefused(file);
    file.setTextInfo({{"description", std::string(300'000, 'x')}});
    checkWhole(file);
    file.setTextInfo(json::object());
    checkRefused(file);
}

// A private-tag TIFF's table follows the bytes its directories' strips and tiles take, never the file's
// apparent size: padded with a hole to 70 MB it is refused as before, with the same stored bytes.
TEST(DeclaredFrameTables, ATiffPaddedWithAHoleIsRefusedAsBefore) {
    TempDir dir;
    // 23 nested loops of 2 (8,388,608 frames) in one directory of 8 x 4 one-byte pixels.
    const std::vector<std::uint32_t> counts(23, 2);
    const std::string path =
        ZanTest::declaredPrivateTiff(dir, "nested.tif", ZanTest::nestedLoops(counts, false), 1);
    const auto refusal = [&] {
        Zan::TifFileDevice device(path);
        EXPECT_TRUE(device.open(IoDevice::Read, 3, nullptr));
        EXPECT_EQ(device.sequenceCount(), 8388608u);
        return tableOf([&] { return device.allLoopIndexes(); });
    };
    const Answer before = refusal();
    ASSERT_TRUE(before.table.empty());
    EXPECT_NE(before.refusal.find("allowed for a file that stores 32 bytes"), std::string::npos)
        << before.refusal;

    std::filesystem::resize_file(path, 70'000'000);
    const long peak = ZanTest::peakRssKiB();
    const Answer after = refusal();
    EXPECT_TRUE(after.table.empty());
    EXPECT_EQ(after.refusal, before.refusal);
    EXPECT_LT(ZanTest::peakRssKiB() - peak, 16 * 1024);
}

// The other side: a TIFF of many directories whose strips (or tiles) hold enough bytes builds a table just
// inside what they allow, above the floor, and one frame more is refused.
TEST(DeclaredFrameTables, ATiffOfManyDirectoriesBuildsATableJustInsideWhatItStores) {
    using Zan::JsonMetadata::FrameCoordinates;
    const unsigned directories = 600;
    for (const bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "tiles" : "strips");
        ZanTest::PrivateTiff file;
        file.page.width = 64;
        file.page.height = 32;
        file.page.rowsPerStrip = 8;
        if (tiled)
            file.page.tileWidth = file.page.tileLength = 16;
        file.directories = directories;
        const std::uint64_t stored = std::uint64_t(directories) * 64 * 32;
        const std::uint64_t allowed = FrameCoordinates::tableAllowance(stored);
        ASSERT_GT(allowed, Zan::JsonMetadata::tableFloorBytes);
        std::uint32_t inside = static_cast<std::uint32_t>(allowed / FrameCoordinates::tableBytes(1, 1));
        while (FrameCoordinates::tableBytes(inside, 1) > allowed)
            --inside;
        ASSERT_GT(FrameCoordinates::tableBytes(inside + 1u, 1), allowed);
        for (const std::uint32_t frames : {inside, inside + 1u}) {
            TempDir dir;
            file.data = ZanTest::namedBlob(
                {{u"ExperimentTiffV1_0", ZanTest::liteVariantBytes(ZanTest::nestedLoops({frames}, false),
                                                                   ZanTest::kExperimentRoot)}});
            const std::vector<char> bytes = ZanTest::writePrivateTiff(file);
            const std::string path = dir.file("many.tif");
            std::ofstream(path, std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            Zan::TifFileDevice device(path);
            ASSERT_TRUE(device.open(IoDevice::Read, 3, nullptr));
            ASSERT_EQ(device.sequenceCount(), frames);
            const Answer answer = tableOf([&] { return device.allLoopIndexes(); });
            if (frames == inside) {
                EXPECT_EQ(answer.refusal, "");
                ASSERT_EQ(answer.table.size(), frames);
                EXPECT_EQ(answer.table.back(), std::vector<unsigned>{frames - 1});
            } else {
                EXPECT_TRUE(answer.table.empty());
                EXPECT_NE(answer.refusal.find("allowed for a file that stores " + std::to_string(stored) +
                                              " bytes"),
                          std::string::npos)
                    << answer.refusal;
            }
        }
    }
}

} // namespace
