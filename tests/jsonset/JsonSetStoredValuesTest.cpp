// What a set stores passes one door: every setter and frame write refuses, where the value enters, what
// the write-back could not store (text that is not UTF-8, numbers that are not finite, nesting deeper than
// the description holds, a frame far past the set's end), and takes what is just like it. Whether a value
// was taken or refused, the set is written back whole, by close() as by the destructor.

#include <jsonset/JsonFileDevice.h>

#include <support/ChildProcess.h>
#include <support/Expect.h>
#include <support/FileText.h>
#include <support/JsonSets.h>
#include <support/PeakMemory.h>
#include <support/TempDir.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using Zan::IoDevice;
using Zan::IoImageDataDevice;
using Zan::JsonFileDevice;
using ZanTest::SetGeometry;
using json = nlohmann::json;

const SetGeometry threeFrames{6, 4, 8, 1, 3};

// An array nested levels deep: [] is one level.
json nestedArray(std::size_t levels) {
    json value = json::array();
    for (std::size_t i = 1; i < levels; ++i)
        value = json::array({std::move(value)});
    return value;
}

enum class Member { TextInfo, Metadata, Attributes, Experiment, FrameMetadata, FrameRef };

struct Stored {
    const char* name;
    Member member;
    unsigned frame; // for the frame's members
    json value;
    // Empty when the value is taken; else the exact message of the refusal.
    std::string refusal;
    bool notText = false; // the refusal is std::range_error
};

// Where the value lies in the description.
json::json_pointer placeOf(const Stored& c) {
    switch (c.member) {
    case Member::TextInfo:
        return json::json_pointer("/textInfo");
    case Member::Metadata:
        return json::json_pointer("/metadata");
    case Member::Attributes:
        return json::json_pointer("/attributes");
    case Member::Experiment:
        return json::json_pointer("/experiment");
    case Member::FrameMetadata:
        return json::json_pointer("/frames/" + std::to_string(c.frame) + "/metadata");
    case Member::FrameRef:
        return json::json_pointer("/frames/" + std::to_string(c.frame) + "/files");
    }
    return json::json_pointer();
}

void store(JsonFileDevice& set, const Stored& c) {
    switch (c.member) {
    case Member::TextInfo:
        return set.setTextInfo(c.value);
    case Member::Metadata:
        return set.setMetadata(c.value);
    case Member::Attributes:
        return set.setAttributes(c.value);
    case Member::Experiment:
        return set.setExperiment(c.value);
    case Member::FrameMetadata:
        return set.setFrameMetadata(c.frame, c.value);
    case Member::FrameRef:
        return set.setFrameRef(c.frame, c.value);
    }
}

json attributesWith(const char* key, const json& value) {
    json attributes = ZanTest::setAttributes(threeFrames);
    attributes[key] = value;
    return attributes;
}

json timeLoopOfThreeWith(const json& periodMs) {
    return json::array({{{"type", "TimeLoop"}, {"count", 3}, {"parameters", {{"periodMs", periodMs}}}}});
}

json frameTime(double ms) {
    return {{"channels", {{{"time", {{"relativeTimeMs", ms}}}}}}};
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();
const double largest = std::numeric_limits<double>::max();

std::vector<Stored> storedCases() {
    const std::string text =
        "JsonFileDevice::setTextInfo: \"textInfo/description\" holds text that is not UTF-8";
    const std::string time =
        "JsonFileDevice::setFrameMetadata: \"frames/0/metadata/channels/0/time/relativeTimeMs\" holds ";
    return {
        // Text: a Latin-1 byte, a sequence cut short, a surrogate, an overlong "/", a name; and text just
        // like
        // each that is UTF-8. Four-byte sequences: up to U+10FFFF, not beyond it nor overlong.
        {"latin1_byte",
         Member::TextInfo,
         0,
         {{"description", "5 \xb5m steps"}},
         text + " (byte 0xB5 at offset 2)",
         true},
        {"micro_sign", Member::TextInfo, 0, {{"description", "5 \xc2\xb5m steps"}}, ""},
        {"cut_short",
         Member::TextInfo,
         0,
         {{"description", "20 \xe2\x82"}},
         text + " (byte 0xE2 at offset 3)",
         true},
        {"euro_sign", Member::TextInfo, 0, {{"description", "20 \xe2\x82\xac"}}, ""},
        {"surrogate",
         Member::TextInfo,
         0,
         {{"description", "\xed\xa0\x80"}},
         text + " (byte 0xED at offset 0)",
         true},
        {"four_bytes", Member::TextInfo, 0, {{"description", "\xf0\x9f\x94\xac"}}, ""},
        {"largest_code_point", Member::TextInfo, 0, {{"description", "x\xf4\x8f\xbf\xbf"}}, ""},
        {"beyond_largest_code_point",
         Member::TextInfo,
         0,
         {{"description", "x\xf4\x90\x80\x80"}},
         text + " (byte 0xF4 at offset 1)",
         true},
        {"overlong_four_bytes",
         Member::TextInfo,
         0,
         {{"description", "\xf0\x8f\xbf\xbf"}},
         text + " (byte 0xF0 at offset 0)",
         true},
        {"four_bytes_name", Member::TextInfo, 0, {{"\xf0\x9f\x94\xac", "x"}}, ""},
        {"overlong_slash",
         Member::TextInfo,
         0,
         {{"description", "a\xc0\xaf"}},
         text + " (byte 0xC0 at offset 1)",
         true},
        {"latin1_name",
         Member::TextInfo,
         0,
         {{"caf\xe9", "x"}},
         "JsonFileDevice::setTextInfo: \"textInfo/caf\\xE9\" is a name that is not UTF-8 (byte 0xE9 at "
         "offset 3)",
         true},
        {"utf8_name", Member::TextInfo, 0, {{"caf\xc3\xa9", "x"}}, ""},
        {"latin1_file_name",
         Member::FrameRef,
         5,
         {"\xff.tif"},
         "JsonFileDevice::setFrameRef: \"frames/5/files/0\" holds text that is not UTF-8 (byte 0xFF at "
         "offset 0)",
         true},
        {"file_name", Member::FrameRef, 5, {"\xc3\xbf.tif"}, ""},
        {"channel_name_in_metadata",
         Member::Metadata,
         0,
         {{"channels", {{{"name", "\xb5"}}}}},
         "JsonFileDevice::setMetadata: \"metadata/channels/0/name\" holds text that is not UTF-8 (byte 0xB5 "
         "at "
         "offset 0)",
         true},
        // Numbers: NaN and the infinities, and the largest and smallest finite values, and -0.
        {"nan_time", Member::FrameMetadata, 0, frameTime(nan),
         time + "NaN, which a description cannot store"},
        {"infinite_time", Member::FrameMetadata, 0, frameTime(infinity),
         time + "infinity, which a description cannot store"},
        {"negative_infinite_time", Member::FrameMetadata, 0, frameTime(-infinity),
         time + "-infinity, which a description cannot store"},
        {"largest_time", Member::FrameMetadata, 0, frameTime(largest), ""},
        {"most_negative_time", Member::FrameMetadata, 0, frameTime(-largest), ""},
        {"least_time", Member::FrameMetadata, 0, frameTime(std::numeric_limits<double>::denorm_min()), ""},
        {"negative_zero_time", Member::FrameMetadata, 0, frameTime(-0.0), ""},
        {"least_negative_time", Member::FrameMetadata, 0,
         frameTime(-std::numeric_limits<double>::denorm_min()), ""},
        {"nan_compression_level", Member::Attributes, 0, attributesWith("compressionLevel", nan),
         "JsonFileDevice::setAttributes: \"attributes/compressionLevel\" holds NaN, which a description "
         "cannot "
         "store"},
        {"largest_compression_level", Member::Attributes, 0, attributesWith("compressionLevel", largest), ""},
        {"infinite_period", Member::Experiment, 0, timeLoopOfThreeWith(infinity),
         "JsonFileDevice::setExperiment: \"experiment/0/parameters/periodMs\" holds infinity, which a "
         "description cannot store"},
        {"largest_period", Member::Experiment, 0, timeLoopOfThreeWith(largest), ""},
        // Nesting: a part lies one level down in the description, a frame's member three, and the
        // description holds 256 levels in all.
        {"text_info_of_255_levels", Member::TextInfo, 0, {{"deep", nestedArray(254)}}, ""},
        {"text_info_of_256_levels",
         Member::TextInfo,
         0,
         {{"deep", nestedArray(255)}},
         "JsonFileDevice::setTextInfo: \"textInfo\" is nested deeper than 255 levels"},
        {"frame_metadata_of_253_levels", Member::FrameMetadata, 0, {{"deep", nestedArray(252)}}, ""},
        {"frame_metadata_of_254_levels",
         Member::FrameMetadata,
         0,
         {{"deep", nestedArray(253)}},
         "JsonFileDevice::setFrameMetadata: \"frames/0/metadata\" is nested deeper than 253 levels"},
        // Frames: the set's end is its 3 declared frames and 3 entries; up to 65,536 past it is taken.
        {"frame_at_the_margin", Member::FrameMetadata, 3 + 65'535, frameTime(1.0), ""},
        {"frame_past_the_margin", Member::FrameMetadata, 3 + 65'536, frameTime(1.0),
         "JsonFileDevice::setFrameMetadata: seqIndex out of range: frame 65539 lies more than 65536 frames "
         "past "
         "the set's end (3 frames declared, 3 entries stored)"},
        {"frame_five_million", Member::FrameMetadata, 5'000'000, json::object(),
         "JsonFileDevice::setFrameMetadata: seqIndex out of range: frame 5000000 lies more than 65536 frames "
         "past the set's end (3 frames declared, 3 entries stored)"},
        {"frame_99999999", Member::FrameMetadata, 99'999'999, json::object(),
         "JsonFileDevice::setFrameMetadata: seqIndex out of range: frame 99999999 lies more than 65536 "
         "frames "
         "past the set's end (3 frames declared, 3 entries stored)"},
        {"frame_beyond_any_set",
         Member::FrameRef,
         4'000'000'000u,
         {"x.tif"},
         "JsonFileDevice::setFrameRef: seqIndex out of range: frame 4000000000 lies beyond the most frames a "
         "set "
         "holds (100000000)"},
    };
}

// A new set of three frames, then the value; then close() or the destructor. The set's files afterwards:
// the description with the value taken (or without it), every frame as written, and a setter called after
// a refusal stored as well.
TEST(JsonSetStoredValues, EveryValueIsTakenOrRefusedWhereItEnters) {
    for (const Stored& c : storedCases()) {
        for (const bool closed : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (closed ? " through close()" : " through the destructor"));
            ZanTest::TempDir dir;
            const std::string path = dir.file("set.json");
            const json after = frameTime(42.0);
            {
                JsonFileDevice set(path);
                ASSERT_TRUE(set.open(IoDevice::Write | IoDevice::Update, 3, nullptr));
                set.setAttributes(ZanTest::setAttributes(threeFrames));
                for (long f = 0; f < threeFrames.frames; ++f)
                    ZanTest::writeSetFrame(set, threeFrames, f);
                const json before = set.contents();
                if (c.refusal.empty()) {
                    EXPECT_NO_THROW(store(set, c));
                } else {
                    const std::string message =
                        c.notText ? ZanTest::messageOf<std::range_error>([&] { store(set, c); })
                                  : ZanTest::messageOf<std::runtime_error>([&] { store(set, c); });
                    EXPECT_EQ(message, c.refusal);
                    // Refused: the set is as it was, and still takes what it can store.
                    EXPECT_EQ(set.contents(), before);
                }
                set.setFrameMetadata(1, after);
                if (closed) {
                    EXPECT_NO_THROW(set.close());
                }
            }
            JsonFileDevice set(path);
            ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
            const json description = set.contents();
            if (c.refusal.empty()) {
                EXPECT_EQ(description.at(placeOf(c)), c.value);
                // Equal as text too: -0.0 keeps its sign, and every double its bits.
                EXPECT_EQ(description.at(placeOf(c)).dump(), c.value.dump());
            } else if (c.member == Member::Attributes) {
                EXPECT_EQ(description["attributes"], ZanTest::setAttributes(threeFrames));
            } else {
                EXPECT_FALSE(description.contains(placeOf(c)));
            }
            EXPECT_EQ(description["frames"][1]["metadata"], after);
            ASSERT_EQ(set.sequenceCount(), 3u);
            for (long f = 0; f < threeFrames.frames; ++f)
                EXPECT_EQ(ZanTest::readSetFrame(set, threeFrames, f), ZanTest::setFrame(threeFrames, f)) << f;
        }
    }
}

// The margin is past the end, and the end moves with the entries: frames stored one after another are
// taken however many, far past what the set declared.
TEST(JsonSetStoredValues, FramesStoredOneAfterAnotherAreNeverRefused) {
    ZanTest::TempDir dir;
    const std::string path = dir.file("set.json");
    constexpr unsigned frames = 3 * 65'536;
    {
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Write | IoDevice::Update, 3, nullptr));
        set.setAttributes(ZanTest::setAttributes({6, 4, 8, 1, 0}));
        for (unsigned f = 0; f < frames; ++f)
            set.setFrameMetadata(f, {{"index", f}});
        EXPECT_THROW(set.setFrameMetadata(frames + 65'536, json::object()), std::runtime_error);
        set.setFrameMetadata(frames + 65'535, json::object());
    }
    const json description = json::parse(ZanTest::readFileText(path));
    ASSERT_EQ(description["frames"].size(), frames + 65'536u);
    EXPECT_EQ(description["frames"][frames - 1]["metadata"]["index"], frames - 1);
}

// The bytes of address space this process holds now.
unsigned long long addressSpaceBytes() {
    unsigned long long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
}

// Letting a set go never throws, not even when memory runs out: a set whose writer declared 10^8 frames
// takes frame 99,999,999 only as far as memory allows (all or none here), and a description holding 8
// million numbers is let go with 48 MB of address space to spare, less than the 128 MB the JSON library's
// own teardown of it would first set aside. The child ends normally either way.
TEST(JsonSetStoredValues, NothingIsThrownWhenASetIsLetGo) {
    if (ZanTest::sanitized)
        GTEST_SKIP() << "a sanitizer's shadow takes no address limit";
    ZanTest::TempDir dir;
    const std::string path = dir.file("set.json");
    const ZanTest::ChildOutcome run = ZanTest::runInChild(
        [&] {
            std::string answers;
            {
                JsonFileDevice set(path);
                if (!set.open(IoDevice::Write | IoDevice::Update, 3, nullptr))
                    return std::string("no open");
                set.setAttributes(ZanTest::setAttributes({6, 4, 8, 1, 100'000'000}));
                set.setTextInfo({{"numbers", std::vector<int>(8'000'000, 7)}});
                // The soft limit alone, which the process may lift again.
                const auto limitTo = [](rlim_t most) {
                    rlimit limit{};
                    return ::getrlimit(RLIMIT_AS, &limit) == 0 && (limit.rlim_cur = most, true) &&
                           ::setrlimit(RLIMIT_AS, &limit) == 0;
                };
                if (!limitTo(addressSpaceBytes() + (48ull << 20)))
                    return std::string("no limit");
                try {
                    set.setFrameMetadata(99'999'999, json::object());
                    answers += "taken; ";
                } catch (const std::bad_alloc&) {
                    answers += "no memory; ";
                }
                if (!limitTo(RLIM_INFINITY))
                    return answers + "no lifting the limit";
                answers += set.contents().contains("frames") ? "frames; " : "no frames; ";
                if (!limitTo(addressSpaceBytes() + (48ull << 20)))
                    return std::string("no limit");
                try {
                    set.close();
                } catch (const std::exception&) {
                    // Printing the description may not fit either; failing, close says so.
                }
            }
            return answers + "let go";
        },
        120);
    EXPECT_EQ(run.signal, 0) << run.text;
    EXPECT_EQ(run.exitCode, 0) << run.text;
    EXPECT_EQ(run.text, "no memory; no frames; let go");
}

// A description read from a file holds 256 levels, the document's own among them: one of 256 reads, one of
// 257 is refused with the reader's message.
TEST(JsonSetStoredValues, ADescriptionReadHoldsTwoHundredFiftySixLevels) {
    for (const std::size_t levels : {256u, 257u}) {
        SCOPED_TRACE(levels);
        ZanTest::TempDir dir;
        const std::string path = dir.file("set.json");
        ZanTest::writeFileText(path, json({{"textInfo", {{"deep", nestedArray(levels - 2)}}}}).dump());
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Read, 3, nullptr));
        if (levels == 256)
            EXPECT_EQ(set.textInfo(), json({{"deep", nestedArray(levels - 2)}}));
        else
            ZAN_EXPECT_THROW_MSG(set.textInfo(), std::runtime_error,
                                 "JsonFileDevice: description: nested deeper than 256 levels");
    }
}

// 60 MB of "[" are refused as they are read, at the 257th level: the peak stays far below the size of the
// file, where the whole nest was built before.
TEST(JsonSetStoredValues, DeepNestingIsRefusedAsItIsRead) {
    ZanTest::TempDir dir;
    const std::string path = dir.file("set.json");
    ZanTest::writeNestedDescription(path, 60);
    ASSERT_GT(std::filesystem::file_size(path), 60'000'000u);
    const ZanTest::ChildOutcome run = ZanTest::runInChild([&] {
        JsonFileDevice set(path);
        if (!set.open(IoDevice::Read, 3, nullptr))
            return std::string("no open");
        const long before = ZanTest::peakRssKiB();
        std::string answer;
        try {
            (void)set.rawMetadata();
            answer = "read";
        } catch (const std::runtime_error& e) {
            answer = e.what();
        }
        return answer + "; " + std::to_string(ZanTest::peakRssKiB() - before) + " KiB";
    });
    EXPECT_EQ(run.exitCode, 0) << run.text;
    const std::string refusal = "JsonFileDevice: description: nested deeper than 256 levels; ";
    ASSERT_EQ(run.text.rfind(refusal, 0), 0u) << run.text;
    EXPECT_LT(std::stol(run.text.substr(refusal.size())), 8 * 1024) << run.text;
}

} // namespace
