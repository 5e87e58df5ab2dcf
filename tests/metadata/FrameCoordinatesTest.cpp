// Coordinates computed from loop counts against the table that the experiment document fills.

#include <metadata/JsonBridge.h>
#include <metadata/detail/FrameCoordinates.h>

#include "support/Expect.h"
#include "support/ExperimentDocs.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

using namespace Zan::JsonMetadata;
using namespace ZanTest;

namespace {

// A random nest of time, Z and custom levels (XY counts follow their points, so they are left out), of
// at most 4 levels and at most 2,000 frames.
json randomNest(std::mt19937& random, std::vector<std::uint32_t>& counts) {
    const std::uint32_t types[] = {TimeLevel, ZStackLevel, CustomLevel, ManTimeLevel};
    const int depth = std::uniform_int_distribution<int>(1, 4)(random);
    counts.clear();
    std::uint64_t frames = 1;
    for (int i = 0; i < depth; ++i) {
        const std::uint32_t count = std::uniform_int_distribution<std::uint32_t>(1, 9)(random);
        if (frames * count > 2000)
            break;
        frames *= count;
        counts.push_back(count);
    }
    json inner;
    for (std::size_t i = counts.size(); i-- > 0;) {
        const std::uint32_t type = types[std::uniform_int_distribution<int>(0, 3)(random)];
        const json pars = type == TimeLevel     ? timePars(counts[i])
                          : type == ZStackLevel ? zPars(counts[i], 0, 10, 1, 5)
                                                : countPars(counts[i]);
        inner = inner.is_null() ? level(type, pars) : level(type, pars, {inner});
    }
    return inner;
}

TEST(FrameCoordinates, AgreeWithTheTableOfRandomNests) {
    std::mt19937 random(20261211);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint32_t> counts;
        const json raw = rawWith(randomNest(random, counts));
        FrameTable table;
        const json loops = experiment(raw, {{"sequenceCount", 1}}, table);
        const FrameCoordinates frames = FrameCoordinates::ofExperiment(loops);
        ASSERT_EQ(frames.counts(), counts) << raw.dump();
        ASSERT_EQ(frames.frameCount(), table.size());
        for (std::uint64_t f = 0; f < table.size(); ++f) {
            ASSERT_EQ(frames.coordinates(f), table[f]) << "frame " << f << " of " << raw.dump();
            std::uint64_t back = ~0ull;
            ASSERT_TRUE(frames.frameOf(table[f], &back));
            ASSERT_EQ(back, f);
        }
        FrameTable filled = {{7}};
        frames.fillTable(filled);
        EXPECT_EQ(filled, table);
    }
}

TEST(FrameCoordinates, TuplesThatNameNoFrame) {
    const FrameCoordinates frames = FrameCoordinates::ofCounts({2, 3});
    std::uint64_t frame = 99;
    for (const std::vector<std::uint32_t>& key :
         std::vector<std::vector<std::uint32_t>>{{}, {1}, {2, 0}, {1, 3}, {0, 1, 0}, {0xFFFFFFFF, 0}})
        EXPECT_FALSE(frames.frameOf(key, &frame));
    EXPECT_EQ(frame, 99u);
    EXPECT_TRUE(frames.frameOf({1, 2}, nullptr));
    ZAN_EXPECT_THROW_MSG(frames.coordinates(6), std::out_of_range,
                         "FrameCoordinates: frame 6 of a sequence of 6");

    // Frames without loops: each has no coordinates, and the empty tuple names the first.
    const FrameCoordinates stored(5);
    EXPECT_EQ(stored.coordinates(4), std::vector<std::uint32_t>{});
    EXPECT_TRUE(stored.frameOf({}, &frame));
    EXPECT_EQ(frame, 0u);
    EXPECT_FALSE(stored.frameOf({0}, &frame));
    EXPECT_FALSE(FrameCoordinates(0).frameOf({}, &frame));
}

TEST(FrameCoordinates, DeclaredCountsCostNothingAndTablesAreCapped) {
    // The last frame of the cap, and of the widest loops a cap of 2^64 lets through, without a table.
    const FrameCoordinates capped = FrameCoordinates::ofCounts({10000, 100, 100});
    EXPECT_EQ(capped.frameCount(), maxFrameTableFrames);
    EXPECT_EQ(capped.coordinates(maxFrameTableFrames - 1), (std::vector<std::uint32_t>{9999, 99, 99}));
    std::uint64_t frame = 0;
    ASSERT_TRUE(capped.frameOf({5000, 1, 2}, &frame));
    EXPECT_EQ(frame, 50'000'102u);

    const FrameCoordinates wide = FrameCoordinates::ofCounts({0xFFFFFFFF, 0xFFFFFFFF}, ~0ull);
    EXPECT_EQ(wide.coordinates(wide.frameCount() - 1), (std::vector<std::uint32_t>{0xFFFFFFFE, 0xFFFFFFFE}));

    // Asking for the whole table beyond the cap is refused before anything is allocated.
    FrameTable table = {{7}};
    ZAN_EXPECT_THROW_MSG(wide.fillTable(table), std::runtime_error,
                         "Frame table: the experiment loops give more than 100000000 frames");
    EXPECT_EQ(table, FrameTable({{7}}));
    ZAN_EXPECT_THROW_MSG(FrameCoordinates::ofCounts({100001, 1000}), std::runtime_error,
                         "Frame table: the experiment loops give more than 100000000 frames");
    ZAN_EXPECT_THROW_MSG(FrameCoordinates::ofCounts({3, 0}), std::runtime_error,
                         "Frame table: experiment loop 1 has no iterations");
}

// The one check of loop counts against a declared sequence count: counts that are negative, that wrap or
// that exceed the cap never match, and a loop of count 0 gives a set of no frames.
TEST(FrameCoordinates, DeclaredCountsMustMultiplyToTheSequenceCount) {
    const struct {
        std::vector<std::int64_t> counts;
        std::int64_t sequenceCount;
        long long frames; // -1: refused
    } cases[] = {
        {{2, 3}, 6, 6},
        {{}, 1, 1},
        {{0, 3}, 0, 0},
        {{2, 3}, 5, -1},
        {{-2, -3}, 6, -1},
        {{65536, 65536}, 0, -1},
        {{0, 4'000'000'000LL}, 0, -1},
        {{10'000, 10'001}, 100'010'000, -1},
        {{2}, -2, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.counts).dump() + " for " + std::to_string(c.sequenceCount));
        if (c.frames < 0)
            ZAN_EXPECT_THROW_MSG(FrameCoordinates::declaredFrames(c.counts, c.sequenceCount),
                                 std::runtime_error, FrameCoordinates::loopCountMismatch);
        else
            EXPECT_EQ(FrameCoordinates::declaredFrames(c.counts, c.sequenceCount),
                      static_cast<std::uint64_t>(c.frames));
    }
}

// A device's whole table goes as far as its file stores frames, and always as far as the floor: 65,536
// frames and 262,144 coordinates (frames x loops), so that many loops do not make the floor dearer.
TEST(FrameCoordinates, WholeTablesFollowTheFramesAFileStores) {
    const FrameCoordinates atTheFloor = FrameCoordinates::ofCounts({256, 256});
    const FrameTable floorTable = atTheFloor.wholeTable(0, "op");
    ASSERT_EQ(floorTable.size(), tableFloorFrames);
    EXPECT_EQ(floorTable.back(), (std::vector<std::uint32_t>{255, 255}));

    const std::string beyondTheFloor = "; a table of more than 65536 frames or 262144 coordinates (frames x "
                                       "loops) is built only for frames the file stores (loopIndexes gives "
                                       "the coordinates of one frame)";
    const FrameCoordinates beyond = FrameCoordinates::ofCounts({70000});
    EXPECT_EQ(beyond.wholeTable(70000, "op").size(), 70000u);
    EXPECT_EQ(beyond.wholeTable(1000000, "op").size(), 70000u);
    ZAN_EXPECT_THROW_MSG(beyond.wholeTable(69999, "op"), std::runtime_error,
                         "op: the sequence declares 70000 frames and the file stores 69999" + beyondTheFloor);
    ZAN_EXPECT_THROW_MSG(FrameCoordinates::ofCounts({65537}).wholeTable(0, "op"), std::runtime_error,
                         "op: the sequence declares 65537 frames and the file stores 0" + beyondTheFloor);

    // Frames without loops: one empty tuple each.
    EXPECT_EQ(FrameCoordinates(3).wholeTable(3, "op"), FrameTable(3));
}

// The floor in coordinates, by the number of loops: the last table it holds whatever the file stores, and
// the first it refuses unless the file stores its frames.
TEST(FrameCoordinates, TheFloorHoldsWhateverTheLoops) {
    struct Case {
        std::size_t loops;
        // loops - 1 loops of 1, then one of lastCount: the most frames the floor holds
        std::uint32_t lastCount;
    };
    for (const Case& c :
         {Case{1, 65536}, Case{4, 65536}, Case{5, 52428}, Case{16, 16384}, Case{127, 2064}, Case{5016, 52}}) {
        SCOPED_TRACE(std::to_string(c.loops) + " loops");
        std::vector<std::uint32_t> counts(c.loops - 1, 1);
        counts.push_back(c.lastCount);
        EXPECT_TRUE(FrameCoordinates::tableFits(c.lastCount, c.loops, tableFloorFrames));
        EXPECT_FALSE(FrameCoordinates::tableFits(c.lastCount + 1u, c.loops, tableFloorFrames));
        const FrameTable table = FrameCoordinates::ofCounts(counts).wholeTable(0, "op");
        ASSERT_EQ(table.size(), c.lastCount);
        EXPECT_EQ(table.back().back(), c.lastCount - 1);

        counts.back() = c.lastCount + 1;
        const FrameCoordinates beyond = FrameCoordinates::ofCounts(counts);
        EXPECT_THROW(beyond.wholeTable(c.lastCount, "op"), std::runtime_error);
        EXPECT_EQ(beyond.wholeTable(c.lastCount + 1u, "op").size(), c.lastCount + 1u);
    }
    // Frames the file stores still stay under the cap in coordinates.
    const FrameCoordinates wide = FrameCoordinates::ofCounts(std::vector<std::uint32_t>(5016, 1));
    EXPECT_TRUE(FrameCoordinates::tableFits(1, 5016, tableFloorFrames));
    const std::uint64_t mostOfTheCap = maxFrameTableFrames * tableCoordinatesPerFrame / 5016;
    EXPECT_TRUE(FrameCoordinates::tableFits(mostOfTheCap, 5016, maxFrameTableFrames));
    EXPECT_FALSE(FrameCoordinates::tableFits(mostOfTheCap + 1, 5016, maxFrameTableFrames));
    EXPECT_EQ(wide.wholeTable(1, "op").size(), 1u);
}

} // namespace
