// Coordinates computed from loop counts against the table that the experiment document fills.

#include <metadata/JsonBridge.h>
#include <metadata/detail/FrameCoordinates.h>

#include "support/Expect.h"
#include "support/ExperimentDocs.h"
#include "support/PeakMemory.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include <malloc.h>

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

// What a table costs is what the allocator gives it: the vector of each frame (24 bytes) and the block of
// its coordinates, rounded with its 8-byte header to 16 bytes and never below 32. Measured here against the
// allocator itself, for the loop counts whose blocks change size.
TEST(FrameCoordinates, TheCostRuleIsWhatTheAllocatorTakes) {
    EXPECT_EQ(FrameCoordinates::tableBytes(1, 0), 24u);
    for (const std::size_t loops : {1u, 4u, 6u})
        EXPECT_EQ(FrameCoordinates::tableBytes(1, loops), 56u) << loops;
    EXPECT_EQ(FrameCoordinates::tableBytes(1, 7), 72u);
    EXPECT_EQ(FrameCoordinates::tableBytes(1, 11), 88u);
    EXPECT_EQ(FrameCoordinates::allocationBytes(0), 0u);
    EXPECT_EQ(FrameCoordinates::allocationBytes(~0ull), ~0ull);
    // glibc reports the usable size of a block: the block less its 8-byte header. The sanitizers'
    // allocators report what was asked for.
    if (ZanTest::sanitized)
        return;
    for (std::size_t loops = 1; loops <= 40; ++loops) {
        const std::vector<std::uint32_t> coordinates(loops);
        EXPECT_EQ(malloc_usable_size(const_cast<std::uint32_t*>(coordinates.data())) + 8,
                  FrameCoordinates::allocationBytes(4 * loops))
            << loops << " loops";
    }
}

// A device's whole table costs at most the floor (some 3.5 MiB, the cost of 65,536 frames of four loops)
// or 20 bytes for each byte its file stores, whichever is more, and never more than the cap.
TEST(FrameCoordinates, WholeTablesCostAMultipleOfTheBytesAFileStores) {
    EXPECT_EQ(tableFloorBytes, 3'670'016u);
    EXPECT_EQ(FrameCoordinates::tableBytes(65536, 4), tableFloorBytes);
    EXPECT_EQ(FrameCoordinates::tableBytes(3, 0), 72u);
    EXPECT_EQ(FrameCoordinates::tableBytes(~0ull, 2), ~0ull);
    EXPECT_EQ(FrameCoordinates::tableBytes(2, ~std::size_t{0}), ~0ull);
    EXPECT_EQ(FrameCoordinates::tableAllowance(0), tableFloorBytes);
    EXPECT_EQ(FrameCoordinates::tableAllowance(1'000'000), 20'000'000u);
    EXPECT_EQ(FrameCoordinates::tableAllowance(~0ull), ~0ull);

    const FrameCoordinates atTheFloor = FrameCoordinates::ofCounts({256, 256});
    const FrameTable floorTable = atTheFloor.wholeTable(0, "op");
    ASSERT_EQ(floorTable.size(), 65536u);
    EXPECT_EQ(floorTable.back(), (std::vector<std::uint32_t>{255, 255}));

    // 65,537 frames of one loop cost 3,670,072 bytes: beyond the floor, within 20 x 183,504 stored bytes.
    const FrameCoordinates beyond = FrameCoordinates::ofCounts({65537});
    ZAN_EXPECT_THROW_MSG(beyond.wholeTable(183503, "op"), std::runtime_error,
                         "op: a table of 65537 frames of 1 loops takes 3670072 bytes, more than the 3670060 "
                         "allowed for a file that stores 183503 bytes (3670016 whatever it stores, 20 for "
                         "each byte it stores); loopIndexes gives the coordinates of one frame");
    EXPECT_EQ(beyond.wholeTable(183504, "op").size(), 65537u);
    EXPECT_EQ(beyond.wholeTable(~0ull, "op").back(), std::vector<std::uint32_t>{65536});

    // Frames without loops: one empty tuple each.
    EXPECT_EQ(FrameCoordinates(3).wholeTable(0, "op"), FrameTable(3));

    // The shapes of small files that declare tables of gigabytes: 65,536 frames of 5,016 loops in a
    // description of 1.47 MB, 10^6 frames of 400 loops in 2 MB; and a description of 10^7 entries of 3
    // bytes ("{},") with one loop, whose 560 MB table is within 20 x 30 MB, while 11 x 10^6 frames
    // (616 MB) are beyond.
    std::vector<std::uint32_t> wide(16, 2);
    wide.resize(5016, 1);
    EXPECT_EQ(FrameCoordinates::tableBytes(65536, 5016), 1'317'535'744u);
    ZAN_EXPECT_THROW_MSG(FrameCoordinates::ofCounts(wide).wholeTable(1'470'000, "op"), std::runtime_error,
                         "op: a table of 65536 frames of 5016 loops takes 1317535744 bytes, more than the "
                         "29400000 allowed for a file that stores 1470000 bytes (3670016 whatever it stores, "
                         "20 for each byte it stores); loopIndexes gives the coordinates of one frame");
    std::vector<std::uint32_t> million = {1000, 1000};
    million.resize(400, 1);
    EXPECT_THROW(FrameCoordinates::ofCounts(million).wholeTable(2'000'000, "op"), std::runtime_error);
    EXPECT_GT(FrameCoordinates::tableBytes(11'000'000, 1), FrameCoordinates::tableAllowance(30'000'000));
    EXPECT_LE(FrameCoordinates::tableBytes(10'000'000, 1), FrameCoordinates::tableAllowance(30'000'000));
}

// Loops a caller declared on a file it writes are its own container: their table is bounded by the cap
// alone, whatever the file stores so far, and refused beyond it before anything is allocated.
TEST(FrameCoordinates, ACallersTableIsBoundedByTheCap) {
    const FrameTable table = FrameCoordinates::ofCounts({1000, 100}).callersTable("op");
    ASSERT_EQ(table.size(), 100'000u);
    EXPECT_EQ(table.back(), (std::vector<std::uint32_t>{999, 99}));
    EXPECT_EQ(FrameCoordinates(5).callersTable("op"), FrameTable(5));
    std::vector<std::uint32_t> counts(5015, 1);
    counts.push_back(278'552);
    ZAN_EXPECT_THROW_MSG(FrameCoordinates::ofCounts(counts).callersTable("op"), std::runtime_error,
                         "op: a table of 278552 frames of 5016 loops takes 5600009408 bytes, more than the "
                         "5600000000 allowed for any table (100000000 frames of 4 loops); loopIndexes gives "
                         "the coordinates of one frame");
}

// The floor in bytes, by the number of loops: the longest table it holds whatever the file stores, and one
// frame more, which a file of enough bytes gets.
TEST(FrameCoordinates, TheFloorHoldsFewerFramesOfMoreLoops) {
    struct Case {
        std::size_t loops;
        // loops - 1 loops of 1, then one of lastCount: the most frames the floor holds
        std::uint32_t lastCount;
    };
    for (const Case& c : {Case{1, 65536}, Case{4, 65536}, Case{6, 65536}, Case{7, 50972}, Case{16, 35288},
                          Case{127, 6648}, Case{5016, 182}}) {
        SCOPED_TRACE(std::to_string(c.loops) + " loops");
        EXPECT_LE(FrameCoordinates::tableBytes(c.lastCount, c.loops), tableFloorBytes);
        EXPECT_GT(FrameCoordinates::tableBytes(c.lastCount + 1u, c.loops), tableFloorBytes);
        std::vector<std::uint32_t> counts(c.loops - 1, 1);
        counts.push_back(c.lastCount);
        const FrameTable table = FrameCoordinates::ofCounts(counts).wholeTable(0, "op");
        ASSERT_EQ(table.size(), c.lastCount);
        EXPECT_EQ(table.back().back(), c.lastCount - 1);

        counts.back() = c.lastCount + 1;
        const FrameCoordinates beyond = FrameCoordinates::ofCounts(counts);
        const std::uint64_t enough =
            (FrameCoordinates::tableBytes(c.lastCount + 1u, c.loops) + tableBytesPerStoredByte - 1) /
            tableBytesPerStoredByte;
        EXPECT_THROW(beyond.wholeTable(enough - 1, "op"), std::runtime_error);
        EXPECT_EQ(beyond.wholeTable(enough, "op").size(), c.lastCount + 1u);
    }
    // Whatever a file stores, a table stays under the cap: the bytes of 10^8 frames of four loops.
    const std::uint64_t mostOfTheCap =
        FrameCoordinates::tableBytes(maxFrameTableFrames, 4) / FrameCoordinates::tableBytes(1, 5016);
    EXPECT_TRUE(FrameCoordinates::tableFits(mostOfTheCap, 5016, maxFrameTableFrames));
    EXPECT_FALSE(FrameCoordinates::tableFits(mostOfTheCap + 1, 5016, maxFrameTableFrames));
    std::vector<std::uint32_t> counts(5015, 1);
    counts.push_back(static_cast<std::uint32_t>(mostOfTheCap + 1));
    EXPECT_THROW(FrameCoordinates::ofCounts(counts).wholeTable(~0ull, "op"), std::runtime_error);
}

} // namespace
