/*
 * Tests the helpers that split JSON keys into a name and a type suffix and join them back, and
 * those that form position names and chunk names. Also covered are the conditions and transforms
 * that jcpy and jcpyarray apply, the clamped number reads, and the name tables of RecordNames.
 * Each test calls the functions directly with small literal inputs; JSON library error ids are
 * checked through jsonErrorId.
 */
#include "MetadataTestSupport.h"

#include <metadata/JsonBridge.h>
#include <metadata/detail/CheckedReads.h>
#include <imagefile/detail/RecordNames.h>

#include <gtest/gtest.h>

#include <limits>

using namespace Zan::JsonMetadata;
using metadata_test::jsonErrorId;

namespace {

// makeVariantItemName returns the text before the last underscore and writes the text after it to
// suffix. A key with no underscore is returned whole and also becomes the suffix, as the
// SVkImageAttributes row shows.
TEST(JsonNames, SplitsAtTheLastUnderscore) {
    struct Case {
        const char* key;
        const char* name;
        const char* suffix;
    };
    const Case cases[] = {{"uiWidth_u32", "uiWidth", "u32"},
                          {"__m_runType_str", "__m_runType", "str"},
                          {"i0000000004_dic", "i0000000004", "dic"},
                          {"SVkImageAttributes", "SVkImageAttributes", "SVkImageAttributes"},
                          {"abc_", "abc", ""},
                          {"_str", "", "str"}};
    for (const Case& c : cases) {
        // The stale start value checks that every call overwrites the suffix, even with an empty
        // one.
        std::string suffix = "stale";
        EXPECT_EQ(makeVariantItemName(c.key, suffix), c.name) << c.key;
        EXPECT_EQ(suffix, c.suffix) << c.key;
        // Keys without an underscore are skipped, since makeJsonItemName joins name and suffix
        // with one, as the empty case below shows.
        if (std::string(c.key).find('_') != std::string::npos) {
            EXPECT_EQ(makeJsonItemName(c.name, c.suffix), c.key);
        }
    }
    EXPECT_EQ(makeJsonItemName("", ""), "_");
}

TEST(JsonNames, PositionNamesAndChunkNames) {
    // Position names are "i" and ten zero-padded digits, so as text they sort in index order; the
    // 9 before 10 check confirms it.
    EXPECT_EQ(makeJsonArrayNameFromIndex(0), "i0000000000");
    EXPECT_EQ(makeJsonArrayNameFromIndex(3), "i0000000003");
    EXPECT_EQ(makeJsonArrayNameFromIndex(std::numeric_limits<int>::max()), "i2147483647");
    EXPECT_EQ(makeJsonArrayNameFromIndex(4294967295u), "i4294967295");
    EXPECT_LT(makeJsonArrayNameFromIndex(9), makeJsonArrayNameFromIndex(10));
    // chunkName places the index or name between the prefix and a closing "!".
    EXPECT_EQ(chunkName("ImageDataSeq|", 0u), "ImageDataSeq|0!");
    EXPECT_EQ(chunkName("ImageDataSeq|", 7u), "ImageDataSeq|7!");
    EXPECT_EQ(chunkName("ImageDataSeq|", 4294967295u), "ImageDataSeq|4294967295!");
    EXPECT_EQ(chunkName("CustomData|", std::string("Foo")), "CustomData|Foo!");
    // A name ending in digits collides with another name's per-frame chunk.
    EXPECT_EQ(chunkName("CustomDataSeq|", "Foo1", 2u), chunkName("CustomDataSeq|", "Foo", 12u));
}

TEST(JsonCopyRules, ConditionsAndTransforms) {
    // condNonZeroUnsigned reads the value as 32 unsigned bits, so true counts as 1 and 2^32 as 0.
    // A value of the wrong JSON type raises error 302 rather than giving false.
    EXPECT_TRUE(condNonZeroUnsigned(json(1)));
    EXPECT_FALSE(condNonZeroUnsigned(json(0)));
    EXPECT_TRUE(condNonZeroUnsigned(json(true)));
    EXPECT_FALSE(condNonZeroUnsigned(json(4294967296ULL))); // low 32 bits are 0
    EXPECT_FALSE(condPositiveSigned(json(-3)));
    EXPECT_TRUE(condPositiveSigned(json(2.5)));
    EXPECT_FALSE(condPositiveReal(json(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_TRUE(condPositiveReal(json(0.1)));
    EXPECT_TRUE(condNonEmptyText(json("x")));
    EXPECT_FALSE(condNonEmptyText(json("")));
    EXPECT_EQ(jsonErrorId([] { condNonEmptyText(json(1)); }), 302);
    EXPECT_EQ(jsonErrorId([] { condNonZeroUnsigned(json("1")); }), 302);
    EXPECT_EQ(jsonErrorId([] { condPositiveReal(json::object()); }), 302);

    // xfDoubled returns a float even for integer input. xfPositiveOrZero keeps a positive value as
    // it is, but returns 0.0 for a negative one.
    EXPECT_EQ(xfDoubled(json(3)), json(6.0));
    EXPECT_TRUE(xfDoubled(json(3)).is_number_float());
    EXPECT_EQ(xfAxisName(json(2)), "time");
    EXPECT_EQ(xfAxisName(json(1)), "distance");
    EXPECT_EQ(xfTimerName(json(nullptr)), "NIDAQ");
    EXPECT_EQ(xfPositiveOrZero(json(5)), json(5));
    EXPECT_EQ(xfPositiveOrZero(json(-5)), json(0.0));
}

TEST(JsonCopyRules, NumbersFromFilesNeverConvertUndefined) {
    // Out-of-range doubles clamp to the target's limits, NaN gives 0, and a negative double gives
    // 0 for an unsigned target. The integer -1, by contrast, wraps to 2^32 - 1.
    EXPECT_EQ(jsonToInt32(json(1e300)), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(jsonToInt32(json(-1e300)), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(jsonToUint32(json(-1.5)), 0u);
    EXPECT_EQ(jsonToUint32(json(-1)), 4294967295u);
    EXPECT_EQ(jsonToInt64(json(std::numeric_limits<double>::quiet_NaN())), 0);
    EXPECT_EQ(jsonToUint64(json(std::numeric_limits<double>::infinity())),
              std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonCopyRules, Copies) {
    // Member a is null, so the jgetnotnull checks can tell a null member from a missing one.
    const json src = {{"w", 5}, {"a", nullptr}, {"b", 3}};
    json dst;
    // A source that is not an object, or lacks the key, copies nothing, and dst stays null.
    EXPECT_FALSE(jcpy(dst, "x", json::array(), "w"));
    EXPECT_TRUE(dst.is_null());
    EXPECT_FALSE(jcpy(dst, "x", src, "missing"));
    EXPECT_TRUE(jcpy(dst, "x", src, "w", condPositiveSigned, xfDoubled));
    EXPECT_EQ(dst, json({{"x", 10.0}}));
    EXPECT_FALSE(jcpy(dst, "y", json({{"w", 0}}), "w", condNonZeroUnsigned));

    // jcpyarray takes the values in key order. With a default given, a missing or empty key takes
    // the default: w, h and "" give {5, 1, 1]. Without one, the missing h is left out, giving {3,
    // 5}.
    jcpyarray(dst, "size", src, {"w", "h", ""}, json(1), condAlways, xfCopy);
    EXPECT_EQ(dst["size"], json({5, 1, 1}));
    jcpyarray(dst, "plain", src, {"b", "h", "w"});
    EXPECT_EQ(dst["plain"], json({3, 5}));

    // jgetnotnull stops at the first listed key that exists, even when its value is null, and
    // passes over only missing keys. A source that is not an object gives null.
    EXPECT_TRUE(jgetnotnull(src, {"a", "b"}).is_null());
    EXPECT_EQ(jgetnotnull(src, {"h", "b"}), json(3));
    EXPECT_TRUE(jgetnotnull(json(5), {"b"}).is_null());
}

TEST(RecordNames, TablesBothWays) {
    using namespace Zan::detail;
    // Name lookups ignore case, and an unknown or empty name maps to 0.
    EXPECT_EQ(convertCompressionType(1), "lossless");
    EXPECT_EQ(convertCompressionType(7), "none");
    EXPECT_EQ(compressionTypeFromName("lossy"), 2);
    EXPECT_EQ(compressionTypeFromName("LOSSLESS"), 0);
    EXPECT_EQ(pixelDataFormatFromName("float"), 1);
    EXPECT_EQ(pixelDataFormatFromName(""), 0);
    EXPECT_EQ(axisInterpretationFromName("time"), 1);
    EXPECT_EQ(experimentLoopTypeFromName("NETimeLoop"), 3);
    EXPECT_EQ(experimentLoopTypeFromName("ZStackLoopAccurate"), 0);
    EXPECT_EQ(convertExperimentLoopType(0), "unknown");
    // convertColorRGB takes red from the low byte, green from the next and blue from the third,
    // and ignores the top byte.
    EXPECT_EQ(convertColorRGB(255), "#ff0000");
    EXPECT_EQ(convertColorRGB(16711680), "#0000ff");
    EXPECT_EQ(convertColorRGB(86 | 52 << 8 | 18 << 16), "#563412");
    EXPECT_EQ(convertColorRGB(0xFF000000u), "#000000");
}

} // namespace
