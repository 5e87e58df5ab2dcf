// The set device's description: opening, access, cached parts, writing back, frame entries, loop indexes.

#include <jsonset/JsonFileDevice.h>

#include <support/Expect.h>
#include <support/FileText.h>
#include <support/TempDir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using Zan::IoDevice;
using Zan::JsonFileDevice;
using json = nlohmann::json;

// An 8×4 image of one 8-bit component and four frames; widthBytes works out to 8 (8 px × 1
// component × 8 bits / 8), and a description without an experiment gets one TimeLoop whose count
// is this sequenceCount of 4.
const json attributes4 = {{"widthPx", 8},
                          {"heightPx", 4},
                          {"componentCount", 1},
                          {"bitsPerComponentInMemory", 8},
                          {"bitsPerComponentSignificant", 8},
                          {"sequenceCount", 4}};

// Each test gets a fresh temporary directory, and every openSet call in a test rewrites the same
// set.json inside it.
class JsonFileDeviceTest : public ::testing::Test {
protected:
    // A description holding doc, opened with mode.
    std::unique_ptr<JsonFileDevice> openSet(const json& doc, IoDevice::OpenMode mode = IoDevice::Read) {
        // The file is written compactly with dump(), so a device that never writes back leaves
        // exactly these bytes (GettersLeaveTheEntriesAsTheyAre compares them).
        ZanTest::writeFileText(path, doc.dump());
        auto set = std::make_unique<JsonFileDevice>(path);
        // EXPECT rather than ASSERT, so a failed open still returns the device and the test
        // reports later failures too.
        EXPECT_TRUE(set->open(mode, 3, nullptr));
        return set;
    }

    // dir is declared before path because members are initialized in declaration order and path's
    // initializer calls dir.file.
    ZanTest::TempDir dir;
    std::string path = dir.file("set.json");
};

// The extension is matched without regard to case and only at the very end: "dir.tif/set.Json"
// passes, while "a.json.tif", "set.json.bak" and a bare "json" with no dot do not.
TEST_F(JsonFileDeviceTest, NameTest) {
    for (const char* name : {"set.json", "A.JSON", "dir.tif/set.Json"})
        EXPECT_TRUE(JsonFileDevice::isAcceptableFilename(std::string(name))) << name;
    for (const char* name : {"a.json.tif", "set.json.bak", "set.jsonx", "json", ""})
        EXPECT_FALSE(JsonFileDevice::isAcceptableFilename(std::string(name))) << name;
    // The wide overload takes non-ASCII names and applies the same rule.
    EXPECT_TRUE(JsonFileDevice::isAcceptableFilename(std::wstring(L"\u00e9t\u00e9.JSON")));
    EXPECT_FALSE(JsonFileDevice::isAcceptableFilename(std::wstring(L"json")));
}

TEST_F(JsonFileDeviceTest, ConstructionAndOpenModes) {
    // Construction from memory is refused outright with logic_error, and a name that is not valid
    // UTF-8 throws range_error in the constructor, before any open.
    ZAN_EXPECT_THROW_MSG(JsonFileDevice(4, "abcd"), std::logic_error,
                         "JsonFileDevice::Impl::Impl construction from memory not supported");
    EXPECT_THROW(JsonFileDevice(std::string("\xff.json")), std::range_error);

    // A missing file makes a Read open return false and leaves openMode at 0, while Append throws
    // instead of returning false; filename keeps the name as given.
    JsonFileDevice missing(dir.file("missing.json"));
    EXPECT_FALSE(missing.open(IoDevice::Read, 3, nullptr));
    EXPECT_EQ(missing.openMode(), 0u);
    ZAN_EXPECT_THROW_MSG(missing.open(IoDevice::Append, 3, nullptr), std::logic_error,
                         "JsonFileDevice: Unrecognized open mode");
    EXPECT_EQ(missing.filename(), dir.file("missing.json"));

    // Write on an unnamed device opens without a file; other modes have nothing to open.
    JsonFileDevice unnamed;
    EXPECT_FALSE(unnamed.open(IoDevice::Read, 3, nullptr));
    ASSERT_TRUE(unnamed.open(IoDevice::Write, 3, nullptr));
    unnamed.setAttributes(attributes4);
    unnamed.flush();
    EXPECT_EQ(unnamed.openMode(), IoDevice::Write);
    unnamed.close();
    EXPECT_EQ(unnamed.openMode(), 0u);
}

// The closed device shows the three different refusals: readers say "not open for reading",
// imageData says only "not open", setters say "not open for writing".
TEST_F(JsonFileDeviceTest, AccessChecksFollowTheOpenMode) {
    JsonFileDevice closed(path);
    ZAN_EXPECT_THROW_MSG(closed.attributes(), std::logic_error, "JsonFileDevice: not open for reading");
    ZAN_EXPECT_THROW_MSG(closed.imageData(0), std::logic_error, "JsonFileDevice: not open");
    ZAN_EXPECT_THROW_MSG(closed.setTextInfo(json::object()), std::logic_error,
                         "JsonFileDevice: not open for writing");

    auto reader = openSet({{"attributes", attributes4}});
    EXPECT_NO_THROW(reader->attributes());
    ZAN_EXPECT_THROW_MSG(reader->setAttributes(attributes4), std::logic_error,
                         "JsonFileDevice: not open for writing");
    // An absent custom key gives null, not an exception, through both overloads.
    EXPECT_TRUE(reader->customMetadata("x").is_null());
    EXPECT_TRUE(reader->customMetadata("x", 0).is_null());
    reader.reset();

    JsonFileDevice writer(path);
    ASSERT_TRUE(writer.open(IoDevice::Write, 3, nullptr));
    // Write alone gives no read access, not even to attributes.
    ZAN_EXPECT_THROW_MSG(writer.attributes(), std::logic_error, "JsonFileDevice: not open for reading");
    // Update counts as both readable and writable, with or without Read.
    for (IoDevice::OpenMode both : {IoDevice::Read | IoDevice::Update, IoDevice::Update}) {
        auto set = openSet({{"attributes", attributes4}}, both);
        EXPECT_NO_THROW(set->attributes());
        EXPECT_NO_THROW(set->setTextInfo({{"author", "me"}}));
    }
}

TEST_F(JsonFileDeviceTest, MissingPartsGetDefaultsThatAreNeverWritten) {
    // The empty experiment array is treated like a missing one: one TimeLoop of count 4, so the
    // loop index table is {0}..{3}, and the metadata gets a single channel named ch0.
    auto set = openSet({{"attributes", attributes4}, {"experiment", json::array()}, {"custom", {1, 2}}},
                       IoDevice::Read | IoDevice::Update);
    const json experiment = set->experiment();
    ASSERT_EQ(experiment.size(), 1u);
    EXPECT_EQ(experiment[0]["type"], "TimeLoop");
    EXPECT_EQ(experiment[0]["count"], 4);
    EXPECT_EQ(set->allLoopIndexes(), (std::vector<std::vector<unsigned>>{{0}, {1}, {2}, {3}}));
    EXPECT_EQ(set->sequenceCount(), 4u);
    EXPECT_EQ(set->metadata()["channels"][0]["channel"]["name"], "ch0");
    EXPECT_EQ(set->attributes()["widthBytes"], 8);
    EXPECT_TRUE(set->textInfo().is_null());
    EXPECT_TRUE(set->rawMetadata().is_null());

    set->setTextInfo({{"author", "Ann"}});
    set->close();
    // Compared as parsed JSON, so key order and layout do not matter; only textInfo was added, the
    // "custom" key survives, and none of the defaults above were written.
    const json written = json::parse(ZanTest::readFileText(path));
    EXPECT_EQ(written, json({{"attributes", attributes4},
                             {"experiment", json::array()},
                             {"custom", {1, 2}},
                             {"textInfo", {{"author", "Ann"}}}}));
}

TEST_F(JsonFileDeviceTest, AttributesAreRequired) {
    // A missing attributes object and an array in its place give the same error, and sequenceCount
    // fails with it because it is read from the attributes.
    for (const json& doc : {json::object(), json({{"attributes", {1, 2}}})}) {
        auto set = openSet(doc);
        ZAN_EXPECT_THROW_MSG(set->attributes(), std::runtime_error,
                             "JsonFileDevice: object attributes missing");
        ZAN_EXPECT_THROW_MSG(set->sequenceCount(), std::runtime_error,
                             "JsonFileDevice: object attributes missing");
    }
}

TEST_F(JsonFileDeviceTest, StoredPartsAreReturnedAndSettersInvalidateOnlyTheirOwn) {
    const json metadata = {{"contents", {{"channelCount", 0}, {"frameCount", 6}}},
                           {"channels", json::array()}};
    auto set = openSet(
        {{"attributes",
          {{"widthPx", 2},
           {"heightPx", 2},
           {"componentCount", 1},
           {"bitsPerComponentInMemory", 8},
           {"sequenceCount", 6}}},
         {"experiment", {{{"type", "XYPosLoop"}, {"count", 2}}, {{"type", "ZStackLoop"}, {"count", 3}}}},
         {"metadata", metadata},
         {"rawMetadata", "raw"},
         {"textInfo", {{"author", "Bo"}}}},
        IoDevice::Read | IoDevice::Update);
    // Loop counts 2 and 3 give six frames with the last loop running fastest: frame = xy × 3 + z,
    // so {1,0} is frame 3 and {1,2} frame 5.
    EXPECT_EQ(set->allLoopIndexes(),
              (std::vector<std::vector<unsigned>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
    unsigned index = 99;
    EXPECT_TRUE(set->sequenceIndex({1, 0}, &index));
    EXPECT_EQ(index, 3u);
    EXPECT_TRUE(set->sequenceIndex({1, 2}, nullptr));
    // An index past a loop's count ({2,0}) or of the wrong length ({1}) gives false and leaves the
    // out value untouched; a null out pointer is accepted.
    index = 99;
    EXPECT_FALSE(set->sequenceIndex({2, 0}, &index));
    EXPECT_FALSE(set->sequenceIndex({1}, &index));
    EXPECT_EQ(index, 99u);
    // Frame 4 = 1 × 3 + 1, so its indexes are {1,1}; frame 6 is past the six frames and throws
    // out_of_range.
    EXPECT_EQ(set->loopIndexes(4), (std::vector<unsigned>{1, 1}));
    EXPECT_THROW(set->loopIndexes(6), std::out_of_range);
    EXPECT_EQ(set->metadata(), metadata);
    EXPECT_EQ(set->rawMetadata(), "raw");
    EXPECT_EQ(set->textInfo()["author"], "Bo");
    EXPECT_EQ(set->experiment()[1]["jsonParameters"]["homeIndex"], 1);

    // The table stays; the experiment is read again.
    set->setExperiment({{{"type", "TimeLoop"}, {"count", 6}}});
    EXPECT_EQ(set->experiment()[0]["type"], "TimeLoop");
    EXPECT_EQ(set->allLoopIndexes().size(), 6u);
    EXPECT_EQ(set->allLoopIndexes()[5], (std::vector<unsigned>{1, 2}));
    // widthBytes is recomputed from the new attributes: 3 px × 1 × 8 bits / 8 = 3.
    set->setAttributes({{"widthPx", 3}, {"componentCount", 1}, {"bitsPerComponentInMemory", 8}});
    EXPECT_EQ(set->attributes()["widthBytes"], 3);
    EXPECT_EQ(set->contents()["attributes"]["widthPx"], 3);
}

TEST_F(JsonFileDeviceTest, LoopCountsMustMultiplyToTheSequenceCount) {
    const std::string differs = "JsonFileDevice: LoopIndex count differs from SequenceCount";
    struct Case {
        json experiment;
        long long sequenceCount;
    };
    // 2 × 3 = 6 differs from 5; for 65536 × 65536 the true product 2^32 differs from 0 although it
    // would wrap to 0 in 32 bits; a count of 0 gives 0, not 3.
    for (const Case& c :
         {Case{{{{"count", 2}}, {{"count", 3}}}, 5},
          // Negative counts whose product matches start no walk.
          Case{{{{"count", -2}}, {{"count", -3}}}, 6},
          // Neither do products that wrap 32 bits.
          Case{{{{"count", 65536}}, {{"count", 65536}}}, 0}, Case{{{{"count", 0}}, {{"count", 3}}}, 3}}) {
        json attributes = attributes4;
        attributes["sequenceCount"] = c.sequenceCount;
        auto set = openSet({{"attributes", attributes}, {"experiment", c.experiment}});
        EXPECT_EQ(ZanTest::messageOf<std::runtime_error>([&] { set->sequenceCount(); }), differs)
            << c.experiment;
    }
    // A set of no frames has an empty table.
    json empty = attributes4;
    // sequenceCount 0 is accepted with no experiment, and then no frame has loop indexes, not even
    // frame 0.
    empty["sequenceCount"] = 0;
    auto set = openSet({{"attributes", empty}});
    EXPECT_EQ(set->sequenceCount(), 0u);
    EXPECT_THROW(set->loopIndexes(0), std::out_of_range);
}

TEST_F(JsonFileDeviceTest, WritingBackFollowsTheModeAndTheChanges) {
    // Write, no change: the file exists and is empty.
    {
        // Opening for Write and closing with no change leaves an empty file, not an empty JSON
        // object.
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Write, 3, nullptr));
        set.close();
        EXPECT_EQ(ZanTest::readFileText(path), "");
    }
    // Write | Update on an old file: the old content is not read, the new document is written as printed.
    ZanTest::writeFileText(path, R"({"old": true, "attributes": {"widthPx": 1}})");
    {
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Write | IoDevice::Update, 3, nullptr));
        EXPECT_EQ(set.contents(), json::object());
        set.setAttributes({{"widthPx", 2}, {"name", "\u00e9"}});
        set.close();
        // The expected text is dump(2), so the written layout is two-space indentation with the
        // non-ASCII name kept as its UTF-8 characters.
        EXPECT_EQ(ZanTest::readFileText(path),
                  json({{"attributes", {{"widthPx", 2}, {"name", "\u00e9"}}}}).dump(2));
    }
    // Update (append): the whole file is rewritten, not appended to.
    {
        JsonFileDevice set(path);
        // Update alone reads the file first, so the rewritten document keeps widthPx 2 from the
        // previous block beside the new textInfo.
        ASSERT_TRUE(set.open(IoDevice::Update, 3, nullptr));
        set.setTextInfo({{"author", "Cy"}});
    } // the destructor writes
    EXPECT_EQ(json::parse(ZanTest::readFileText(path))["textInfo"]["author"], "Cy");
    EXPECT_EQ(json::parse(ZanTest::readFileText(path))["attributes"]["widthPx"], 2);
}

TEST_F(JsonFileDeviceTest, ReopeningReadsTheFileAfreshAndKeepsPendingChanges) {
    JsonFileDevice set(path);
    ZanTest::writeFileText(path,
                           json({{"attributes", attributes4}, {"textInfo", {{"author", "old"}}}}).dump());
    ASSERT_TRUE(set.open(IoDevice::Read | IoDevice::Update, 3, nullptr));
    set.setTextInfo({{"author", "new"}});
    // Reopening an open device writes what it holds first.
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    EXPECT_EQ(set.textInfo()["author"], "new");
    set.close();

    // A truncating reopen starts from an empty document and never writes the old one back.
    ASSERT_TRUE(set.open(IoDevice::Write, 3, nullptr));
    set.close();
    EXPECT_EQ(ZanTest::readFileText(path), "");
    ZanTest::writeFileText(path,
                           json({{"attributes", attributes4}, {"textInfo", {{"author", "other"}}}}).dump());
    // The reopen sees the text written behind the device's back, so nothing read before is kept
    // across opens.
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    EXPECT_EQ(set.textInfo()["author"], "other");
}

TEST_F(JsonFileDeviceTest, DamagedDescriptionsFailWithTheLibrarysErrors) {
    ZanTest::writeFileText(path, "{\"attributes\": ");
    JsonFileDevice set(path);
    // open succeeds on a truncated description; the parse error only comes at the first access.
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    EXPECT_THROW(set.attributes(), json::parse_error);
    // Nesting deeper than the library copies safely is refused.
    ZanTest::writeFileText(path, "{\"rawMetadata\": " + std::string(300, '[') + std::string(300, ']') + "}");
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    // 300 nested arrays: the refusal comes from rawMetadata as a runtime_error.
    EXPECT_THROW(set.rawMetadata(), std::runtime_error);
    ZanTest::writeFileText(
        path, R"({"attributes": {"widthPx": "wide", "componentCount": 1, "bitsPerComponentInMemory": 8}})");
    ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
    // A string for widthPx makes attributes() throw the library's type_error rather than a device
    // error.
    EXPECT_THROW(set.attributes(), json::type_error);
}

TEST_F(JsonFileDeviceTest, FrameEntries) {
    json doc = {{"attributes", attributes4}, {"frames", {{{"files", {"a.tif"}}}, 7}}};
    auto reader = openSet(doc);
    // Entry 0 gives its files array, entry 1 (the number 7, not an object) reads as null, and
    // entry 2, past the stored entries, is refused on a read-only device although the set declares
    // four frames.
    EXPECT_EQ(reader->frameRef(0), json({"a.tif"}));
    EXPECT_TRUE(reader->frameRef(1).is_null());
    ZAN_EXPECT_THROW_MSG(reader->frameRef(2), std::runtime_error, "JsonFileDevice: seqIndex out of range");
    EXPECT_EQ(reader->allFrameFilenames(), std::vector<std::string>{"a.tif"});
    reader.reset();

    // A writable device creates entries for its setters, past the declared count too (a writer may learn
    // its count only at the end), a bounded way past its end; and writes them back. Reading an entry it
    // could create finds none and adds none.
    auto writer = openSet(doc, IoDevice::Read | IoDevice::Update);
    // Frames 3 and 5 read as null, 5 lying past the four declared frames, while 4000000000 is
    // refused against the limit of 100000000.
    EXPECT_TRUE(writer->frameRef(3).is_null());
    EXPECT_TRUE(writer->frameRef(5).is_null());
    ZAN_EXPECT_THROW_MSG(
        writer->setFrameRef(4000000000u, {"x.tif"}), std::runtime_error,
        "JsonFileDevice::setFrameRef: seqIndex out of range: frame 4000000000 lies beyond the "
        "most frames a set holds (100000000)");
    // Setting frame 3 pads the missing entry 2 with an empty object, and the 7 in entry 1 is
    // written back unchanged.
    writer->setFrameRef(3, {"d.tif"});
    writer->close();
    const json frames = json::parse(ZanTest::readFileText(path))["frames"];
    EXPECT_EQ(frames, json({{{"files", {"a.tif"}}}, 7, json::object(), {{"files", {"d.tif"}}}}));
}

// Getters never change a set: on a writable device, a read of a frame the description has no entry for
// (small or huge, answered or refused) adds none, so the file is not even written back.
TEST_F(JsonFileDeviceTest, GettersLeaveTheEntriesAsTheyAre) {
    json attributes = attributes4;
    attributes["sequenceCount"] = 3;
    const json doc = {{"attributes", attributes}, {"frames", {{{"files", {"a.tif"}}}, json::object(), 7}}};
    const std::string stored = doc.dump();
    for (const IoDevice::OpenMode mode :
         {IoDevice::Read | IoDevice::Update, IoDevice::Update, IoDevice::Read}) {
        SCOPED_TRACE(mode);
        auto set = openSet(doc, mode);
        const bool writable = mode != IoDevice::Read;
        // Frames from just past the three stored entries up to 4000000000: frameMetadata and
        // imageData always throw, and frameRef gives null only on a writable device below the
        // limit of 100000000.
        for (const unsigned frame : {3u, 10u, 5000000u, 99999999u, 100000000u, 4000000000u}) {
            SCOPED_TRACE(frame);
            EXPECT_THROW(set->frameMetadata(frame, ""), std::exception);
            EXPECT_THROW(set->imageData(frame), std::runtime_error);
            if (writable && frame < 100000000u)
                EXPECT_TRUE(set->frameRef(frame).is_null());
            else
                ZAN_EXPECT_THROW_MSG(set->frameRef(frame), std::runtime_error,
                                     "JsonFileDevice: seqIndex out of range");
        }
        // A writable device passes the entry check for frame 10 and fails later in loopIndexes
        // with out_of_range; a read-only one fails at the entry check.
        if (writable)
            ZAN_EXPECT_THROW_MSG(set->frameMetadata(10, ""), std::out_of_range,
                                 "JsonFileDevice::loopIndexes: frame 10 of a set of 3 frames");
        else
            ZAN_EXPECT_THROW_MSG(set->frameMetadata(10, ""), std::runtime_error,
                                 "JsonFileDevice: seqIndex out of range");
        // Entries it stores read as they are, and an entry without files still opens no frame.
        EXPECT_EQ(set->frameRef(0), json({"a.tif"}));
        EXPECT_TRUE(set->frameRef(2).is_null());
        // Entry 1 stores no metadata, so its time comes from the default TimeLoop: frame 1 gives
        // 1000 ms, as frame 2 gives 2000 below.
        EXPECT_EQ(set->frameMetadata(1, "")["channels"][0]["time"]["relativeTimeMs"], 1000.0);
        ZAN_EXPECT_THROW_MSG(set->imageData(1), std::runtime_error,
                             "JsonFileDevice: files missing for frame #1");
        EXPECT_EQ(set->contents(), doc);
        set->close();
        // The file keeps its compact dump() bytes; a write-back would have produced the indented
        // dump(2) form instead.
        EXPECT_EQ(ZanTest::readFileText(path), stored);
    }
}

TEST_F(JsonFileDeviceTest, FrameMetadataTakesTheFramesTimesAndPositions) {
    const json time = {{"relativeTimeMs", 12.5}}, position = {{"stagePositionUm", {1.0, 2.0, 3.0}}};
    json attributes = attributes4;
    // Two components give two channels, matching the two stored in frame 0's metadata.
    attributes["componentCount"] = 2;
    attributes["sequenceCount"] = 3;
    auto set = openSet({{"attributes", attributes},
                        {"frames",
                         {{{"metadata", {{"channels", {{{"time", time}}, {{"position", position}}}}}}},
                          {{"metadata", {{"channels", {{{"time", time}}}}}}},
                          json::object()}}});
    const json global = set->metadata();
    const json first = set->frameMetadata(0, "");
    // Each stored channel overrides only the parts it holds: channel 0 gains a time but no
    // position, channel 1 a position, and both keep the global channel definition.
    EXPECT_EQ(first["channels"][0]["time"], time);
    EXPECT_FALSE(first["channels"][0].contains("position"));
    EXPECT_EQ(first["channels"][1]["position"], position);
    EXPECT_EQ(first["channels"][1]["channel"], global["channels"][1]["channel"]);
    // Here the "/channels/0" argument gives the same result as the empty one.
    EXPECT_EQ(set->frameMetadata(0, "/channels/0"), first);
    // Another channel count: the global metadata as it is.
    EXPECT_EQ(set->frameMetadata(1, ""), global);
    // No stored metadata: times and positions from the loops, in every channel.
    const json third = set->frameMetadata(2, "");
    for (const json& channel : third["channels"]) {
        EXPECT_EQ(channel["time"]["relativeTimeMs"], 2000.0);
        EXPECT_EQ(channel["position"]["stagePositionUm"], json({0.0, 0.0, 0.0}));
    }
    auto writer = openSet({{"attributes", attributes}}, IoDevice::Read | IoDevice::Update);
    // setFrameMetadata works on a set whose description has no frames list yet, and the next read
    // returns what was set.
    writer->setFrameMetadata(1, {{"channels", {{{"time", time}}, {{"time", time}}}}});
    EXPECT_EQ(writer->frameMetadata(1, "")["channels"][1]["time"], time);
}

} // namespace
