// Descriptions that store many frame entries ("frames":[{},{},...], three bytes each) under many loops:
// every count and coordinate is exact, and whatever is built for all frames at once (the whole table, the
// default points) costs at most the floor or 20 bytes for each byte the description stores; beyond that it
// is refused, before anything is allocated.

#include <jsonset/JsonFileDevice.h>
#include <metadata/detail/FrameCoordinates.h>

#include <support/ChildProcess.h>
#include <support/FileText.h>
#include <support/JsonSets.h>
#include <support/PeakMemory.h>
#include <support/TempDir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

using Zan::IoDevice;
using Zan::JsonFileDevice;
using Zan::JsonMetadata::FrameCoordinates;
using json = nlohmann::json;

std::vector<std::uint32_t> countsOf(std::vector<std::uint32_t> counts, std::size_t loops) {
    counts.resize(loops, 1);
    return counts;
}

struct Large {
    const char* name;
    std::uint64_t entries;
    std::vector<std::uint32_t> counts;
};

class JsonSetLargeDescriptions : public testing::TestWithParam<Large> {};

TEST_P(JsonSetLargeDescriptions, CountsAreExactAndTablesCostWhatTheDescriptionStores) {
    const Large& c = GetParam();
    ZanTest::TempDir dir;
    const std::string path = dir.file("set.json");
    ZanTest::writeFileText(path, ZanTest::largeSetDescription(c.entries, c.counts));
    const std::uint64_t stored = std::filesystem::file_size(path);
    std::uint64_t frames = 1;
    std::vector<unsigned> last;
    for (const std::uint32_t count : c.counts) {
        frames *= count;
        last.push_back(count - 1);
    }

    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    ASSERT_EQ(set.sequenceCount(), frames);
    EXPECT_EQ(set.loopIndexes(static_cast<unsigned>(frames - 1)), last);
    unsigned seq = 0;
    ASSERT_TRUE(set.sequenceIndex(last, &seq));
    EXPECT_EQ(seq, frames - 1);
    EXPECT_EQ(set.experiment().size(), c.counts.size());
    if (frames <= c.entries) {
        EXPECT_EQ(set.frameMetadata(static_cast<unsigned>(frames - 1), "")["channels"].size(), 1u);
    }

    const std::uint64_t cost = FrameCoordinates::tableBytes(frames, c.counts.size());
    const bool whole = cost <= FrameCoordinates::tableAllowance(stored);
    EXPECT_EQ(whole, std::string(c.name).ends_with("_inside")) << cost << " for " << stored;
    const long before = ZanTest::peakRssKiB();
    try {
        const auto table = set.allLoopIndexes();
        EXPECT_TRUE(whole) << "a table of " << cost << " bytes for a description of " << stored;
        ASSERT_EQ(table.size(), frames);
        EXPECT_EQ(table.front(), std::vector<unsigned>(c.counts.size(), 0));
        EXPECT_EQ(table.back(), last);
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(whole) << e.what();
        EXPECT_NE(std::string(e.what()).find(" allowed for a file that stores " + std::to_string(stored) +
                                             " bytes"),
                  std::string::npos)
            << e.what();
    }
    // What a table given costs, with room for its reservation; a refused one is never begun. (The thread
    // sanitizer's shadow grows every peak past that.)
    const long most = whole ? static_cast<long>(cost / 1024) * 3 / 2 + 16 * 1024 : 16 * 1024;
    if (!ZanTest::threadSanitized)
        EXPECT_LT(ZanTest::peakRssKiB() - before, most);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, JsonSetLargeDescriptions,
    testing::Values(
        // Within 20 bytes a stored byte: a frame for every entry (56 bytes for three stored), of one loop
        // over 10^5 and 10^6 entries, of two and of five loops; 1,071,000 frames over 10^6 entries, in one
        // loop and in two, just inside; 1,072,000 just beyond.
        Large{"entries_1e5_one_loop_inside", 100'000, {100'000}},
        Large{"entries_1e6_one_loop_inside", 1'000'000, {1'000'000}},
        Large{"entries_1e6_two_loops_inside", 1'000'000, {1000, 1000}},
        Large{"entries_1e5_five_loops_inside", 100'000, {10, 10, 10, 10, 10}},
        Large{"entries_1e6_1071000_frames_one_loop_inside", 1'000'000, {1'071'000}},
        Large{"entries_1e6_1071000_frames_two_loops_inside", 1'000'000, {1071, 1000}},
        Large{"entries_1e6_1072000_frames_one_loop", 1'000'000, {1'072'000}},
        // Beyond it: a frame for every entry of seven loops (72 bytes for three stored); the repros, 65,536
        // entries of 16 loops of 2 and 5,000 of 1 (some 1.3 GB), and 10^6 entries of 400 loops (1.6 GB);
        // 10^5 entries of 5,000 loops.
        Large{"entries_1e5_seven_loops", 100'000, {10, 10, 10, 10, 10, 1, 1}},
        Large{"entries_65536_5016_loops", 65'536, countsOf(std::vector<std::uint32_t>(16, 2), 5016)},
        Large{"entries_1e6_400_loops", 1'000'000, countsOf({1000, 1000}, 400)},
        Large{"entries_1e5_5000_loops", 100'000, countsOf({100, 1000}, 5000)},
        // Loops that declare more frames than the entries: one loop of 10^7 over 10 entries.
        Large{"declared_1e7_stored_10", 10, {10'000'000}}),
    [](const testing::TestParamInfo<Large>& info) { return std::string(info.param.name); });

// One XY loop of as many positions as entries and no points: the default points are a fixed number, so
// experiment() of a 6 MB description costs a small multiple of the description, not gigabytes, and a
// frame's default position still follows from its place in the loops.
TEST(JsonSetLargeDescriptions, DefaultPointsOfAPointlessLoopAreFew) {
    ZanTest::TempDir dir;
    const std::string path = dir.file("set.json");
    ZanTest::writeFileText(path, ZanTest::largeSetDescription(2'000'000, {2'000'000}, "XYPosLoop"));
    ASSERT_LT(std::filesystem::file_size(path), 6'100'000u);
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    const long before = ZanTest::peakRssKiB();
    const json experiment = set.experiment();
    ASSERT_EQ(experiment.size(), 1u);
    EXPECT_EQ(experiment[0]["count"], 2'000'000);
    EXPECT_EQ(experiment[0]["jsonParameters"]["points"].size(), 1024u);
    ASSERT_EQ(set.sequenceCount(), 2'000'000u);
    const json last = set.frameMetadata(1'999'999, "")["channels"][0];
    EXPECT_EQ(last["time"]["relativeTimeMs"], 199'999'900.0);
    EXPECT_EQ(last["position"]["stagePositionUm"], json({0.0, 0.0, 0.0}));
    // The parsed description (some 160 bytes an entry) and little more.
    EXPECT_LT(ZanTest::peakRssKiB() - before, 512 * 1024 + ZanTest::sanitizerShadowKiB(512u << 20));
}

// 10^7 entries (30 MB) of one XY loop, read in a child under a 4 GB address limit: whatever the answers (a
// refusal is one), the child ends normally; before, the default points took the process down.
TEST(JsonSetLargeDescriptions, ThirtyMegabytesUnderAnAddressLimit) {
    if (ZanTest::sanitized)
        GTEST_SKIP() << "a sanitizer's shadow takes no address limit";
    ZanTest::TempDir dir;
    const std::string path = dir.file("set.json");
    ZanTest::writeFileText(path, ZanTest::largeSetDescription(10'000'000, {10'000'000}, "XYPosLoop"));
    ASSERT_GT(std::filesystem::file_size(path), 30'000'000u);
    const ZanTest::ChildOutcome run = ZanTest::runInChild(
        [&] {
            const rlimit limit{4ull << 30, 4ull << 30};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                return std::string("no limit");
            std::string answers;
            const auto ask = [&](const char* what, const auto& call) {
                try {
                    call();
                    answers += std::string(what) + " answered; ";
                } catch (const std::exception& e) {
                    answers += std::string(what) + " refused; ";
                }
            };
            JsonFileDevice set(path);
            if (!set.open(IoDevice::Read, 3, nullptr))
                return std::string("no open");
            ask("experiment", [&] { (void)set.experiment(); });
            ask("count", [&] {
                if (set.sequenceCount() != 10'000'000u)
                    throw std::runtime_error("wrong count");
            });
            ask("metadata", [&] { (void)set.metadata(); });
            ask("frame metadata", [&] { (void)set.frameMetadata(9'999'999, ""); });
            ask("table", [&] { (void)set.allLoopIndexes(); });
            return answers;
        },
        120);
    EXPECT_EQ(run.signal, 0) << run.text;
    EXPECT_EQ(run.exitCode, 0) << run.text;
    EXPECT_NE(run.text.find("experiment answered; count answered;"), std::string::npos) << run.text;
}

} // namespace
