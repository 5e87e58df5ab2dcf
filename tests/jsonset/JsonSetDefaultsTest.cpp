// Defaults for what a set's description leaves out.

#include <jsonset/detail/JsonFileDeviceImpl.h>

#include <support/Expect.h>

#include <gtest/gtest.h>

#include <limits>

namespace {

using Impl = Zan::JsonFileDevice::Impl;
using json = nlohmann::json;
// The frame cap that every helper below takes to count or check frames.
constexpr std::uint64_t maxFrames = Zan::JsonMetadata::maxFrameTableFrames;

// One 16-bit component over 100 pixels gives the 200-byte row that the widthBytes expectations
// below compare against.
json attributes16() {
    return {{"widthPx", 100},
            {"heightPx", 50},
            {"componentCount", 1},
            {"bitsPerComponentInMemory", 16},
            {"bitsPerComponentSignificant", 12},
            {"sequenceCount", 4}};
}

// Each absent key gets a default, and its JSON kind is checked too: compressionLevel must be a
// float, and the tile sizes must be integers.
TEST(JsonSetDefaults, MissingAttributeKeysAreFilledAndPresentOnesKept) {
    json a = attributes16();
    Impl::fixMissingAttributes(a);
    EXPECT_EQ(a["compressionType"], "none");
    EXPECT_TRUE(a["compressionLevel"].is_number_float());
    EXPECT_EQ(a["compressionLevel"], 0.0);
    EXPECT_EQ(a["pixelDataType"], "unsigned");
    EXPECT_TRUE(a["tileWidthPx"].is_number_integer());
    EXPECT_EQ(a["tileWidthPx"], 0);
    EXPECT_EQ(a["tileHeightPx"], 0);
    EXPECT_EQ(a["widthBytes"], 200);

    json kept = attributes16();
    kept["widthBytes"] = 256;
    kept["compressionType"] = 7; // present keys stay, whatever their value
    Impl::fixMissingAttributes(kept);
    EXPECT_EQ(kept["widthBytes"], 256);
    EXPECT_EQ(kept["compressionType"], 7);
}

// The row size callers size their buffers from is never below the row a frame delivers, nor more than
// 64 KiB above it: a stored one that is smaller (0, what a writer's record gives by default, among them),
// wider, or no whole number is replaced by it; a whole number of another JSON kind is kept as an integer.
TEST(JsonSetDefaults, AStoredRowSizeOutsideTheFramesRowIsReplaced) {
    // Each of these must give way to 200. 16, 0 and -1 lie below the row. 199.5 is not whole.
    // "wide" and null are not numbers. 65737 and 1e300 lie more than 65536 above it. 4294967360 is
    // 2^32 + 64 and -4294967096 is 200 - 2^32, so a check that cut them to 32 bits would see 64
    // and 200.
    for (const json& stored : {json(16), json(0), json(-1), json(199.5), json("wide"), json(nullptr),
                               json(200 + 65537), json(1e300), json(4294967360u), json(-4294967096LL)}) {
        json a = attributes16();
        a["widthBytes"] = stored;
        Impl::fixMissingAttributes(a);
        EXPECT_EQ(a["widthBytes"], 200) << stored;
    }
    // 256.0 is whole and within 65536 of the 200-byte row, so it stays, but it is stored as an
    // integer.
    json whole = attributes16();
    whole["widthBytes"] = 256.0;
    Impl::fixMissingAttributes(whole);
    EXPECT_TRUE(whole["widthBytes"].is_number_integer());
    EXPECT_EQ(whole["widthBytes"], 256);
    // Without the sizes there is no row to compare with, and no frame opens: the stored value stays.
    json unsized = {{"widthBytes", 16}, {"componentCount", 1}};
    Impl::fixMissingAttributes(unsized);
    EXPECT_EQ(unsized["widthBytes"], 16);
}

// The cases show components stored at 1, 2 or 4 bytes. 12 bits take 2 bytes, so 2 × 3 × 1000 =
// 6000. 24 bits take 4 bytes, so 4 × 10 = 40.
TEST(JsonSetDefaults, LineSizeCountsStoredComponentsAsTheFramesDeviceDoesIn64Bits) {
    struct Case {
        long long bits, components, width, expected;
    };
    for (const Case& c : {Case{12, 3, 1000, 6000}, Case{8, 1, 7, 7}, Case{24, 1, 10, 40}, Case{32, 4, 3, 48},
                          Case{0, 3, 10, 0},
                          // Beyond 32 bits: a row of four billion 16-bit pixels still fits.
                          Case{16, 1, 4'000'000'000LL, 8'000'000'000LL}}) {
        json a = {
            {"bitsPerComponentInMemory", c.bits}, {"componentCount", c.components}, {"widthPx", c.width}};
        Impl::fixMissingAttributes(a);
        EXPECT_EQ(a["widthBytes"], c.expected) << c.bits << " bits, " << c.components << " x " << c.width;
    }
    // 8 bytes × 65535 components × a quarter of the largest int64 overflows 64 bits, so this row
    // has to be refused rather than wrap.
    json huge = {{"bitsPerComponentInMemory", 64},
                 {"componentCount", 65535},
                 {"widthPx", std::numeric_limits<std::int64_t>::max() / 4}};
    EXPECT_THROW(Impl::fixMissingAttributes(huge), std::runtime_error);
    // A negative component count is refused rather than giving a negative row.
    json negative = {{"bitsPerComponentInMemory", 8}, {"componentCount", -3}, {"widthPx", 10}};
    EXPECT_THROW(Impl::fixMissingAttributes(negative), std::runtime_error);
    // A missing source key is the library's type error.
    json missing = {{"bitsPerComponentInMemory", 8}, {"componentCount", 1}};
    EXPECT_THROW(Impl::fixMissingAttributes(missing), json::type_error);
}

// The loop runs over the sequence count of 4 at a 1000 ms period. That gives durationMs 4000 and
// three period differences.
TEST(JsonSetDefaults, DefaultExperimentIsOneTimeLoopOverEveryFrame) {
    json a = attributes16();
    Impl::fixMissingAttributes(a);
    const json expected = json::parse(R"([{"count": 4, "nestingLevel": 0, "type": "TimeLoop",
        "parameters": {"durationMs": 4000.0, "periodDiff": [1000.0, 1000.0, 1000.0], "periodMs": 1000.0,
                       "startMs": 0}}])");
    EXPECT_EQ(Impl::defaultExperiment(a, maxFrames), expected);
}

TEST(JsonSetDefaults, StoredLoopsGainNestingLevelAndParameters) {
    json experiment = json::parse(R"([
        {"type": "ZStackLoop", "count": 7},
        {"type": "NETimeLoop", "count": 5, "nestingLevel": 0},
        {"type": "XYPosLoop", "count": 3},
        {"type": "CustomLoop", "count": 2},
        {"type": "TimeLoop", "count": 2, "jsonParameters": "mine", "parameters": {"periodMs": 9}}])");
    Impl::fixMissingExperiment(experiment, maxFrames);
    // The level counter starts at 0 with the first loop that has no level.
    EXPECT_EQ(experiment[0]["nestingLevel"], 0);
    EXPECT_EQ(experiment[0]["jsonParameters"],
              json::parse(R"({"bottomToTop": true, "deviceName": "ZDrive", "homeIndex": 3, "stepUm": 1.0})"));
    // NETimeLoop keeps its stored level and gets a 1 ms period. Its duration of 5 ms is its count
    // of 5 times that period.
    EXPECT_EQ(experiment[1]["nestingLevel"], 0);
    EXPECT_EQ(experiment[1]["jsonParameters"]["periodMs"], 1.0);
    EXPECT_EQ(experiment[1]["jsonParameters"]["durationMs"], 5.0);
    // The counter counts only the loops that lacked a level.
    EXPECT_EQ(experiment[2]["nestingLevel"], 1);
    // The default points run from "#1" with a step of 10 µm, so the third lies at [20, 20, 0].
    const json& third = experiment[2]["jsonParameters"]["points"][2];
    EXPECT_EQ(third["name"], "#3");
    EXPECT_EQ(third["stagePositionUm"], json({20.0, 20.0, 0.0}));
    EXPECT_EQ(third["pfsOffset"], 0);
    EXPECT_EQ(experiment[2]["jsonParameters"]["isSettingZ"], false);
    // A loop type that has no defaults gets a level but no jsonParameters.
    EXPECT_EQ(experiment[3]["nestingLevel"], 2);
    EXPECT_FALSE(experiment[3].contains("jsonParameters"));
    // A loop that already has jsonParameters keeps them, and its parameters are left as stored.
    EXPECT_EQ(experiment[4]["jsonParameters"], "mine");
    EXPECT_EQ(experiment[4]["parameters"], json({{"periodMs", 9}}));

    // Zero positions give an empty point list, not a missing one.
    EXPECT_EQ(Impl::defaultMPointLoopParameters(0)["points"], json::array());
    // For counting frames the XY loop gets no point list, and everything else as before.
    json counted = json::parse(R"([{"type": "ZStackLoop", "count": 7}, {"type": "XYPosLoop", "count": 3}])");
    Impl::fixMissingExperiment(counted, maxFrames, false);
    EXPECT_EQ(counted[0]["jsonParameters"]["homeIndex"], 3);
    // Without the point list, the XY loop gains only its level.
    EXPECT_EQ(counted[1], json({{"type", "XYPosLoop"}, {"count", 3}, {"nestingLevel", 1}}));
    json noCount = json::parse(R"([{"type": "TimeLoop"}])");
    // A loop with no count reaches the library's type error.
    EXPECT_THROW(Impl::fixMissingExperiment(noCount, maxFrames), json::type_error);
}

// A negative count, a very large one and a float are each refused in both modes. Since the
// counting mode builds no points, the refusal does not depend on building them.
TEST(JsonSetDefaults, PositionCountsAreCheckedBeforeTheyListPoints) {
    for (const char* count : {"-1", "2147483647", "1e300"}) {
        json experiment = json::parse(std::string(R"([{"type": "XYPosLoop", "count": )") + count + "}]");
        EXPECT_THROW(Impl::fixMissingExperiment(experiment, maxFrames), std::runtime_error) << count;
        EXPECT_THROW(Impl::fixMissingExperiment(experiment, maxFrames, false), std::runtime_error) << count;
    }
}

// Eight components give eight channels named by index. The colours repeat after six, so ch6 and
// ch7 take the first two again. Each channel maps every loop type to its place in the experiment.
TEST(JsonSetDefaults, GlobalMetadataHasOneChannelPerComponentOrOneColourChannel) {
    json a = attributes16();
    a["componentCount"] = 8;
    a["sequenceCount"] = 6;
    const json experiment =
        json::parse(R"([{"type": "XYPosLoop", "count": 2}, {"type": "ZStackLoop", "count": 3}])");
    const auto m = Impl::defaultGlobalMetadata(a, experiment, maxFrames).get<Zan::IoImageFile::Metadata>();
    ASSERT_EQ(m.channels.size(), 8u);
    // The frame count matches because 2 positions × 3 planes = 6.
    EXPECT_EQ(m.frameCount, 6);
    const std::uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0x00FFFF,
                                     0xFF00FF, 0xFFFF00, 0xFF0000, 0x00FF00};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(m.channels[i].channel.name, "ch" + std::to_string(i));
        EXPECT_EQ(m.channels[i].channel.colorRGB, colours[i]);
        EXPECT_EQ(m.channels[i].loops,
                  (std::map<std::string, std::int32_t>{{"XYPosLoop", 0}, {"ZStackLoop", 1}}));
        EXPECT_EQ(m.channels[i].volume.voxelCount, (std::array<std::int64_t, 3>{100, 50, 1}));
        EXPECT_EQ(m.channels[i].volume.bitsPerComponentSignificant, 12);
        EXPECT_EQ(m.channels[i].volume.componentCount, 1);
    }

    // Three components make one "rgb" channel that holds all three, rather than three channels.
    a["componentCount"] = 3;
    const auto rgb = Impl::defaultGlobalMetadata(a, experiment, maxFrames).get<Zan::IoImageFile::Metadata>();
    ASSERT_EQ(rgb.channels.size(), 1u);
    EXPECT_EQ(rgb.channels[0].channel.name, "rgb");
    EXPECT_EQ(rgb.channels[0].channel.colorRGB, 0xFFFFFFu);
    EXPECT_EQ(rgb.channels[0].volume.componentCount, 3);

    // Zero components give an empty channel list, not an error.
    a["componentCount"] = 0;
    EXPECT_TRUE(Impl::defaultGlobalMetadata(a, experiment, maxFrames)["channels"].empty());
}

TEST(JsonSetDefaults, GlobalMetadataRefusesCountsThatDoNotMultiplyToTheSequenceCount) {
    json a = attributes16();
    // messageFor sets both counts on the shared attributes, then returns the message that the
    // refusal carries.
    const auto messageFor = [&](const char* experiment, long long sequenceCount, long long components) {
        a["sequenceCount"] = sequenceCount;
        a["componentCount"] = components;
        return ZanTest::messageOf<std::runtime_error>(
            [&] { Impl::defaultGlobalMetadata(a, json::parse(experiment), maxFrames); });
    };
    // The one check of loop counts, with its one message, as the device's frame count has it.
    const std::string differs = Zan::JsonMetadata::FrameCoordinates::loopCountMismatch;
    EXPECT_EQ(messageFor(R"([{"type": "XYPosLoop", "count": 2}, {"type": "ZStackLoop", "count": 3}])", 5, 1),
              differs);
    // Negative counts whose product is the sequence count, and products that wrap, are refused as well.
    EXPECT_EQ(messageFor(R"([{"type": "TimeLoop", "count": -2}, {"type": "ZStackLoop", "count": -3}])", 6, 1),
              differs);
    // 65536 × 65536 = 4294967296 = 2^32. A 32-bit product would be 0, equal to this sequence
    // count, so only a wider product refuses it.
    EXPECT_EQ(messageFor(R"([{"count": 65536}, {"count": 65536}])", 0, 1), differs);
    // Counts that size the channels and the frames are range-checked first.
    EXPECT_EQ(messageFor(R"([{"count": 1}])", 1, 70000),
              "JsonFileDevice: componentCount 70000 outside [0, 65535]");
    EXPECT_EQ(messageFor(R"([{"count": 1}])", -1, 1),
              "JsonFileDevice: sequenceCount -1 outside [0, 100000000]");
}

TEST(JsonSetDefaults, FrameValuesFollowTheLoopIndexes) {
    // The stored loop entries have no count, since only the indexes passed in are used here.
    const json experiment = json::parse(R"([
        {"type": "TimeLoop", "parameters": {"periodMs": 250.0}},
        {"type": "XYPosLoop", "parameters": {"points": [{"stagePositionUm": [1, 2, 3, 4]},
                                                        {"stagePositionUm": [5.5, 6.5]}]}},
        {"type": "ZStackLoop"}, {"type": "NETimeLoop"}, {"type": "Other"}])");
    const json values = Impl::defaultFrameValues(experiment, {2, 1, 3, 1, 4});
    // The terms follow the loops in order. The time loop adds its index times 250 ms, and the
    // other loops add what each does by default at its index.
    EXPECT_EQ(values["time"]["relativeTimeMs"], 2 * 250.0 + 100.0 + 3 * 10.0 + 1000.0 + 4.0);
    // Index 1 picks the second point, whose two coordinates are padded with 0 to three.
    EXPECT_EQ(values["position"]["stagePositionUm"], json({5.5, 6.5, 0.0}));
    // An index beyond the stored points keeps the origin.
    EXPECT_EQ(Impl::defaultFrameValues(experiment, {0, 2})["position"]["stagePositionUm"],
              json({0.0, 0.0, 0.0}));
    // Without a stored period, the time loop counts 1 ms per index.
    EXPECT_EQ(
        Impl::defaultFrameValues(json::parse(R"([{"type": "TimeLoop"}])"), {3})["time"]["relativeTimeMs"],
        3.0);
}

// The frame number is frame + 1 and the component number is component + 1, both zero-filled.
TEST(JsonSetDefaults, FrameFileNamesAreZeroFilledToMinimumWidths) {
    struct Case {
        unsigned frame;
        long long component, sequenceCount, componentCount;
        const char* name;
    };
    // The cases fix the widths. A sequence count of 9998 keeps three digits, while 9999 and 12000
    // give four. A component count of 99 gives two digits, but 10 gives one. A number longer than
    // its width, 12345, is written in full.
    for (const Case& c : {Case{0, 0, 5, 3, "seq001_c1.tif"}, Case{0, 2, 5, 3, "seq001_c3.tif"},
                          Case{9, 0, 12000, 1, "seq0010_c1.tif"}, Case{0, 9, 5, 10, "seq001_c10.tif"},
                          Case{0, 0, 5, 10, "seq001_c1.tif"}, Case{0, 0, 9998, 99, "seq001_c01.tif"},
                          Case{0, 0, 9999, 1, "seq0001_c1.tif"}, Case{12344, 0, 20, 1, "seq12345_c1.tif"}})
        EXPECT_EQ(Impl::frameFileName(c.frame, c.component, c.sequenceCount, c.componentCount), c.name);
}

} // namespace
