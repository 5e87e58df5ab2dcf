// The JSON form of variant trees and binary variants, both ways.

#include "../legacy/LiteVariantTestSupport.h"
#include "MetadataTestSupport.h"
#include "support/Expect.h"
#include "support/RawMetadataFixtures.h"

#include <metadata/JsonBridge.h>
#include <metadata/detail/CheckedReads.h>
#include <metadata/detail/RawMetadataBlocks.h>

#include <legacy/CVkVariant.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

using namespace Zan::JsonMetadata;
using metadata_test::jsonErrorId;
using ZanLegacy::CVkByteArray;
using ZanLegacy::CVkLiteVariantR;
using ZanLegacy::CVkLiteVariantW;
using ZanLegacy::CVkStringW;
using ZanLegacy::CVkVariant;

namespace {

CVkVariant list(const wchar_t* name, std::initializer_list<CVkVariant> members) {
    return CVkVariant::CreateStruct(name, members);
}

json fromTree(const CVkVariant& root) {
    json out;
    makeJsonFromCVkVariant(out, root);
    return out;
}

json fromBytes(const Zan::ByteVector& bytes) {
    CVkLiteVariantR reader;
    lite_test::load(reader, lite_test::Bytes(bytes.begin(), bytes.end()));
    json out;
    makeJsonFromCVkLiteVariantR(out, reader);
    return out;
}

json fromWriter(const std::function<void(CVkLiteVariantW&)>& fill) {
    const lite_test::Bytes b = lite_test::written(fill);
    return fromBytes(Zan::ByteVector(b.begin(), b.end()));
}

// A chain of n objects, each the only member of the one before.
json nested(int n) {
    json inner = {{"v_i32", 1}};
    for (int i = 1; i < n; ++i)
        inner = json{{"l_dic", inner}};
    return inner;
}

TEST(RawMetadataFromTree, KeysByNameSuffixAndPosition) {
    CVkVariant unnamed = list(L"", {CVkVariant(1.5, L"c")});
    unnamed.SetName(L""); // stored as "no_name"
    CVkVariant none;
    none.SetName(L"gone");
    const CVkVariant root =
        list(L"root",
             {CVkVariant(5, L"a"), CVkVariant(L"x", L"b"), unnamed, none,
              CVkVariant(static_cast<void*>(&none), L"pointer"), list(L"emptyList", {}),
              CVkVariant(CVkByteArray(), L"noBytes"), CVkVariant(7, L"a"), CVkVariant(true, L"t"),
              CVkVariant(4000000000u, L"u"), CVkVariant(-5L, L"l"), CVkVariant(~0UL, L"ul"),
              CVkVariant(L"gr\u00fc\u00df \U0001F600", L"s"),
              CVkVariant(CVkByteArray("\x01\x02\x03", 3, 16), L"bytes"), list(L"", {CVkVariant(2, L"")})});
    const json expected = {{"root_dic",
                            {{"a_i32", 7}, // the later member of the same key wins
                             {"b_str", "x"},
                             {"i0000000002_dic", {{"c_dbl", 1.5}}},
                             {"noBytes_bar", nullptr},
                             {"t_bol", true},
                             {"u_u32", 4000000000u},
                             {"l_i64", -5},
                             {"ul_u64", ~0ULL},
                             {"s_str", "gr\u00fc\u00df \U0001F600"},
                             {"bytes_bar", "AQID"},
                             {"i0000000014_dic", {{"i0000000000_i32", 2}}}}}};
    EXPECT_EQ(fromTree(root), expected);
    EXPECT_TRUE(fromTree(root)["root_dic"]["u_u32"].is_number_unsigned());
    EXPECT_TRUE(fromTree(root)["root_dic"]["a_i32"].is_number_integer());
}

TEST(RawMetadataFromTree, Roots) {
    json out = {{"kept", 1}};
    makeJsonFromCVkVariant(out, CVkVariant());       // no value
    makeJsonFromCVkVariant(out, CVkVariant(3, L"")); // "no_name" is a name for the root
    EXPECT_EQ(out, (json{{"kept", 1}, {"no_name_i32", 3}}));
    EXPECT_EQ(fromTree(list(L"empty", {})), (json{{"empty_", nullptr}}));
    EXPECT_EQ(fromTree(CVkVariant(2.5, L"d")), (json{{"d_dbl", 2.5}}));
}

TEST(RawMetadataFromTree, TreesTooDeepForTheStackAreRefused) {
    CVkVariant deep = list(L"l", {});
    CVkVariant* inner = &deep;
    for (int i = 0; i < CVkVariant::kMaxNestingDepth; ++i)
        inner = &inner->Append(list(L"l", {}));
    inner->Append(CVkVariant(1, L"v"));
    json out;
    EXPECT_THROW(makeJsonFromCVkVariant(out, deep), std::runtime_error);
    EXPECT_TRUE(out.is_null());
}

TEST(RawMetadataToTree, MembersBySuffix) {
    CVkVariant out;
    out.EnableTypeChange(true);
    makeCVkVariantFromJson(out, {{"b_bol", true},
                                 {"u_u32", -1},
                                 {"i_i32", true},
                                 {"l_i64", 2.9},
                                 {"ul_u64", 5},
                                 {"d_dbl", 3},
                                 {"s_str", "\u00e9t\u00e9"},
                                 {"bytes_bar", "AQID"},
                                 {"x_dbl", 1.5},
                                 {"x_i32", 2}, // the same name: the later key replaces the member
                                 {"skipped_abc", 1},
                                 {"nothing_dic", 1},
                                 {"Struct", {{"c_dbl", 0.5}}}});
    EXPECT_EQ(out.GetCount(), 10);
    EXPECT_EQ(out[L"b"].GetBool(), true);
    EXPECT_EQ(out[L"u"].GetVk_uint32(), 4294967295u);
    EXPECT_EQ(out[L"i"].GetVk_int32(), 1);
    EXPECT_EQ(out[L"l"].GetVk_int64(), 2);
    EXPECT_EQ(out[L"ul"].GetVk_uint64(), 5u);
    EXPECT_EQ(out[L"d"].GetDouble(), 3.0);
    EXPECT_EQ(out[L"s"].GetCVkStringW().GetUtf8(), "\u00e9t\u00e9");
    EXPECT_EQ(out[L"bytes"].GetCVkByteArray(), CVkByteArray("\x01\x02\x03", 3, 16));
    EXPECT_EQ(out[L"x"].GetRunType(), ZanLegacy::CVkVariantRunType("vk_int32"));
    EXPECT_EQ(out[L"x"].GetVk_int32(), 2);
    EXPECT_EQ(out[L"Struct"][L"c"].GetDouble(), 0.5);
    EXPECT_EQ(out.IndexOf(L"skipped"), -9);
}

TEST(RawMetadataToLegacy, ErrorsOfTheJsonLibraryPassOn) {
    struct Case {
        json in;
        int id;
    };
    const Case cases[] = {{{{"x_bol", 1}}, 302},
                          {{{"x_u32", "1"}}, 302},
                          {{{"x_str", 1}}, 302},
                          {{{"x_dbl", true}}, 302},
                          {{{"x_i64", false}}, 302},
                          {{{"x_bar", 5}}, 302},
                          {json::array({1, 2}), 207},
                          {"text", 207},
                          {{{"a_dic", json::array({1})}}, 207}};
    for (const Case& c : cases) {
        CVkVariant tree;
        EXPECT_EQ(jsonErrorId([&] { makeCVkVariantFromJson(tree, c.in); }), c.id) << c.in.dump();
        CVkLiteVariantW writer;
        writer.LevelBegin(L"root");
        EXPECT_EQ(jsonErrorId([&] { makeCVkLiteVariantWFromJson(writer, c.in); }), c.id) << c.in.dump();
    }
    CVkVariant untouched;
    makeCVkVariantFromJson(untouched, nullptr);
    EXPECT_EQ(untouched.GetData(), nullptr);
}

// What the legacy forms cannot hold is refused, with the key's path in the message, rather than stored
// cut short: a NUL ends a string or a name there, and the binary form keeps 255 UTF-16 units of a name.
// A name that fits is stored exactly, so keys that agree in their first 254 units stay apart.
TEST(RawMetadataToLegacy, WhatTheFormsCannotHoldIsRefusedByKey) {
    const std::string n254(254, 'n');
    const json fits = {{n254 + "a_i32", 1}, // 255 units: the whole of nameLen, no 0 unit
                       {n254 + "b_i32", 2}, // equal to the first in its first 254 units
                       {n254 + "_i32", 3},  // the 254 units themselves
                       {"s_str", "a"},
                       {std::string(127, 'p') + "\U0001F52C" + std::string(126, 'q') + "_str", "pair"}};
    const json back = fromBytes(ZanTest::liteVariantBytes(fits, "R"));
    EXPECT_EQ(back, (json{{"R_dic", fits}}));

    struct Case {
        const char* what;
        json part;
        std::string binaryMessage;
        std::string treeMessage; // empty: the tree stores it
    };
    const std::string nul("a\0b", 3);
    const Case cases[] = {
        {"a string with a NUL",
         {{"L_dic", {{"s_str", nul}}}},
         "makeCVkLiteVariantWFromJson: \"R/L_dic/s_str\" holds a string with a NUL character, which cannot "
         "be stored",
         "makeCVkVariantFromJson: \"R/L_dic/s_str\" holds a string with a NUL character, which cannot be "
         "stored"},
        {"a name with a NUL",
         {{nul + "_i32", 1}},
         "makeCVkLiteVariantWFromJson: \"R/a\\x00b_i32\" has a name with a NUL character, which cannot be "
         "stored",
         "makeCVkVariantFromJson: \"R/a\\x00b_i32\" has a name with a NUL character, which cannot be stored"},
        {"a name of 256 units",
         {{std::string(256, 'n') + "_i32", 1}},
         "makeCVkLiteVariantWFromJson: \"R/" + std::string(256, 'n') +
             "_i32\" has a name of 256 UTF-16 units; at most 255 can be stored",
         ""},
        {"a level name of 300 units",
         {{std::string(300, 'l') + "_dic", {{"x_i32", 1}}}},
         "has a name of 300 UTF-16 units; at most 255 can be stored",
         ""},
        {"255 units and a pair: 257 units",
         {{std::string(255, 'n') + "\U0001F52C_i32", 1}},
         "has a name of 257 UTF-16 units",
         ""},
    };
    const auto message = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return {};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const json wrapper = {{"R", c.part}};
        CVkLiteVariantW writer;
        const std::string binary = message([&] { makeCVkLiteVariantWFromJson(writer, wrapper); });
        EXPECT_NE(binary.find(c.binaryMessage), std::string::npos) << binary;
        CVkVariant tree;
        tree.EnableTypeChange(true);
        const std::string fromTree = message([&] { makeCVkVariantFromJson(tree, wrapper); });
        if (!c.treeMessage.empty()) {
            EXPECT_NE(fromTree.find(c.treeMessage), std::string::npos) << fromTree;
        } else {
            EXPECT_EQ(fromTree, "");
        }
        // As a part of a document, refused before its block is written.
        CVkLiteVariantR a, e, m, t;
        EXPECT_THROW(writeRawMetadataToLiteVariants(
                         {{"Attributes_dic", {{"x_i32", 1}}}, {"TextInfo_dic", c.part}}, a, e, m, t),
                     std::runtime_error);
        EXPECT_EQ(t.GetSize(), 0u);
    }
}

// What the JSON-to-legacy writers refuse of a raw-metadata document, through each route a document takes
// into the legacy forms: each message names the part and the key path down to the member ("{op}" stands
// for the route's operation), says what is wrong with the value, and keeps the exception's type.
TEST(RawMetadataToLegacy, RefusalsNameThePartAndTheKeyPath) {
    struct Case {
        const char* what;
        json raw;
        const char* type;
        std::string message;
        bool treeStores = false; // the variant tree has no name limit
    };
    const json attributes = {{"uiWidth_u32", 4}};
    const auto with = [&](const char* part, json value) {
        json raw = {{"Attributes_dic", attributes}};
        raw[part] = std::move(value);
        return raw;
    };
    const std::string longName = std::string(256, 'n') + "_str";
    const Case cases[] = {
        {"a NUL in a text-info string",
         with("TextInfo_dic", {{"TextInfoItem_1_str", std::string("a\0b", 3)}}), "runtime_error",
         "{op}: \"TextInfo_dic/TextInfoItem_1_str\" holds a string with a NUL character, which cannot be "
         "stored"},
        {"a string cut inside a character",
         with("Metadata_dic", {{"sPicturePlanes_dic", {{"sDescription_str", "ab\xC3("}}}}), "range_error",
         "{op}: \"Metadata_dic/sPicturePlanes_dic/sDescription_str\" holds a string that is not valid UTF-8 "
         "at "
         "byte 2"},
        {"a string ending inside a character", with("TextInfo_dic", {{"TextInfoItem_4_str", "caf\xC3"}}),
         "range_error",
         "{op}: \"TextInfo_dic/TextInfoItem_4_str\" holds a string that is not valid UTF-8 at byte 3"},
        {"a key with a stray byte", json{{"Attributes_dic", {{"uiWidth_u32", 4}, {"ui\xFFHeight_u32", 2}}}},
         "range_error",
         "{op}: \"Attributes_dic/ui\\xFFHeight_u32\" has a name that is not valid UTF-8 at byte 2"},
        {"an array where a level's members belong", with("Experiment_dic", {{"uLoopPars_dic", {1, 2}}}),
         "invalid_iterator.207",
         "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators: {op}: "
         "\"Experiment_dic/uLoopPars_dic\" is an array, where an object of members belongs"},
        {"a number where a boolean belongs", with("Metadata_dic", {{"bCalibrated_bol", 1}}), "type_error.302",
         "[json.exception.type_error.302] type must be boolean, but is number: {op}: "
         "\"Metadata_dic/bCalibrated_bol\""},
        {"a number where Base64 text belongs", with("Metadata_dic", {{"l_dic", {{"Data_bar", 5}}}}),
         "type_error.302",
         "[json.exception.type_error.302] type must be string, but is number: {op}: "
         "\"Metadata_dic/l_dic/Data_bar\""},
        {"a name longer than an item stores", with("TextInfo_dic", {{longName, "x"}}), "runtime_error",
         "{op}: \"TextInfo_dic/" + longName + "\" has a name of 256 UTF-16 units; at most 255 can be stored",
         true},
    };
    // The type of what f throws, and its message.
    const auto refusal = [](const std::function<void()>& f) -> std::pair<std::string, std::string> {
        try {
            f();
        } catch (const json::type_error& e) {
            return {"type_error." + std::to_string(e.id), e.what()};
        } catch (const json::invalid_iterator& e) {
            return {"invalid_iterator." + std::to_string(e.id), e.what()};
        } catch (const std::range_error& e) {
            return {"range_error", e.what()};
        } catch (const std::invalid_argument& e) {
            return {"invalid_argument", e.what()};
        } catch (const std::runtime_error& e) {
            return {"runtime_error", e.what()};
        }
        return {"nothing", ""};
    };
    const auto expected = [](std::string message, const std::string& op) {
        message.replace(message.find("{op}"), 4, op);
        return message;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVkLiteVariantR a, e, m, t;
        EXPECT_EQ(refusal([&] { writeRawMetadataToLiteVariants(c.raw, a, e, m, t); }),
                  std::make_pair(std::string(c.type), expected(c.message, "writeRawMetadataToLiteVariants")));
        EXPECT_EQ(refusal([&] { detail::buildRawMetadataBlocks(c.raw, a, e, m, t); }),
                  std::make_pair(std::string(c.type), expected(c.message, "setRawMetadata")));
        // The tree converter walks the document itself: the same path from the part down.
        CVkVariant tree;
        tree.EnableTypeChange(true);
        const auto fromTree = refusal([&] { makeCVkVariantFromJson(tree, c.raw); });
        if (c.treeStores)
            EXPECT_EQ(fromTree.first, "nothing");
        else
            EXPECT_EQ(fromTree,
                      std::make_pair(std::string(c.type), expected(c.message, "makeCVkVariantFromJson")));
    }

    // Parts that are no object: the stored document names the part and what it is.
    CVkLiteVariantR a, e, m, t;
    ZAN_EXPECT_THROW_MSG(
        detail::buildRawMetadataBlocks(json{{"Attributes_dic", attributes}, {"Metadata_dic", 5}}, a, e, m, t),
        std::invalid_argument,
        "setRawMetadata: \"Metadata_dic\" is a number, where an object of members (or null for "
        "none) belongs");
    ZAN_EXPECT_THROW_MSG(detail::buildRawMetadataBlocks(json::array({attributes}), a, e, m, t),
                         std::invalid_argument,
                         "setRawMetadata: the raw metadata are an array, where an object of parts belongs");
    EXPECT_EQ(jsonErrorId([&] {
                  writeRawMetadataToLiteVariants(json{{"Attributes_dic", attributes}, {"Metadata_dic", {1}}},
                                                 a, e, m, t);
              }),
              207);
}

// A writer step that fails is refused too: a binary block holds one level at its top.
TEST(RawMetadataToLegacy, ASecondTopLevelIsRefused) {
    CVkLiteVariantW writer;
    try {
        makeCVkLiteVariantWFromJson(writer, {{"A", {{"x_i32", 1}}}, {"B", {{"y_i32", 2}}}});
        ADD_FAILURE() << "a second top-level level was written";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "makeCVkLiteVariantWFromJson: \"B\" could not be written: the binary form holds "
                     "a single level at its top");
    }
}

TEST(RawMetadataBinary, RoundTripOfEverySuffix) {
    const json part = {{"b_bol", true},
                       {"f_bol", false},
                       {"i_i32", -7},
                       {"u_u32", 4000000000u},
                       {"m_u32", -1}, // an unsigned value given as -1
                       {"l_i64", -9000000000LL},
                       {"ul_u64", ~0ULL},
                       {"mu_u64", -1},
                       {"d_dbl", -0.25},
                       {"s_str", "\u00c5ngstr\u00f6m \u00b5m \U0001F52C"},
                       {"e_str", ""},
                       {"bytes_bar", "AAEC/w=="},
                       {"a\\b_i32", 3},
                       {"Nested_dic", {{"i0000000000_dic", {{"z_dbl", 1e-300}}}, {"k_u32", 1}}},
                       {"Empty_dic", json::object()},
                       {"noBytes_bar", ""},
                       {"nullBytes_bar", nullptr}};
    json expected = part;
    expected["m_u32"] = 4294967295u;
    expected["mu_u64"] = ~0ULL;
    expected.erase("Empty_dic");
    expected["Empty_"] = nullptr; // an empty level keeps its name without a form
    expected.erase("noBytes_bar");
    expected.erase("nullBytes_bar");
    expected["noBytes_"] = nullptr;
    expected["nullBytes_"] = nullptr;
    const json back = fromBytes(ZanTest::liteVariantBytes(part, "Root"));
    EXPECT_EQ(back, (json{{"Root_dic", expected}}));
    EXPECT_TRUE(back["Root_dic"]["u_u32"].is_number_unsigned());
    EXPECT_TRUE(back["Root_dic"]["i_i32"].is_number_integer());
    EXPECT_TRUE(back["Root_dic"]["d_dbl"].is_number_float());
}

TEST(RawMetadataBinary, ItemsWithoutJsonFormAndUnnamedItems) {
    const json back = fromWriter([](CVkLiteVariantW& w) {
        w.LevelBegin(L"r");
        w.Set(1, nullptr);
        w.Set(reinterpret_cast<void*>(std::uintptr_t(0x1234)), L"p");
        w.Set(2, L"no_name");
        w.Set(3, nullptr);
        w.LevelBegin(nullptr);
        w.Set(4, L"x");
        w.LevelEnd();
    });
    EXPECT_EQ(back, (json{{"r_dic",
                           {{"i0000000000_i32", 1},
                            {"p_", nullptr}, // pointers have no JSON form
                            {"no_name_i32", 2},
                            {"i0000000003_i32", 3},
                            {"i0000000004_dic", {{"x_i32", 4}}}}}}));
}

// A level is read as it stands at the cursor: a name beginning with a backslash is no path, and a
// level whose name an earlier sibling shares is still itself.
TEST(RawMetadataBinary, LevelNamesAreNotPaths) {
    const json back = fromWriter([](CVkLiteVariantW& w) {
        const struct {
            const wchar_t* level;
            const wchar_t* member;
            int value;
        } levels[] = {{L"\\r", L"v", 1}, {L"\\", L"v", 2}, {L"twin", L"first", 3}, {L"twin", L"second", 4}};
        w.LevelBegin(L"r");
        for (const auto& l : levels) {
            w.LevelBegin(l.level);
            w.Set(l.value, l.member);
            w.LevelEnd();
        }
    });
    EXPECT_EQ(
        back,
        (json{
            {"r_dic",
             {{"\\r_dic", {{"v_i32", 1}}}, {"\\_dic", {{"v_i32", 2}}}, {"twin_dic", {{"second_i32", 4}}}}}}));
}

TEST(RawMetadataBinary, OldFormBuffersAreRead) {
    const Zan::ByteVector current =
        ZanTest::liteVariantBytes({{"a_i32", 1}, {"In_dic", {{"b_str", "x"}}}}, "R");
    lite_test::Bytes old(current.begin(), current.end());
    lite_test::toOldForm(old);
    ASSERT_NE(old, lite_test::Bytes(current.begin(), current.end()));
    EXPECT_EQ(fromBytes(Zan::ByteVector(old.begin(), old.end())), fromBytes(current));
}

TEST(RawMetadataBinary, EmptyAndDamagedReaders) {
    json out = {{"kept", 1}};
    makeJsonFromCVkLiteVariantR(out, CVkLiteVariantR());
    EXPECT_EQ(out, (json{{"kept", 1}}));

    // A root cut short is damage, refused as damage inside is.
    const Zan::ByteVector bytes = ZanTest::liteVariantBytes({{"a_i32", 1}, {"b_i32", 2}}, "R");
    const Zan::ByteVector cut(bytes.begin(), bytes.end() - 1);
    EXPECT_TRUE(jsonFromLiteVariant(cut).is_null());
    CVkLiteVariantR reader;
    lite_test::load(reader, lite_test::Bytes(cut.begin(), cut.end()));
    ZAN_EXPECT_THROW_MSG(makeJsonFromCVkLiteVariantR(out, reader), std::runtime_error,
                         "makeJsonFromCVkLiteVariantR: no readable item at the cursor of a block of " +
                             std::to_string(cut.size()) +
                             " bytes: its header or its stated extent is damaged");
    EXPECT_EQ(out, (json{{"kept", 1}}));
}

// The root ends where its block ends, or is followed by zero bytes only (a writer's padding). A damaged type
// byte that makes the root a small value leaves the rest of the block unread: the block is refused, not read
// as that value.
TEST(RawMetadataBinary, RootsEndWhereTheirBlockEnds) {
    // L { a_i32 1, b_i32 2 }: 54 bytes.
    const Zan::ByteVector sound = ZanTest::liteVariantBytes({{"a_i32", 1}, {"b_i32", 2}}, "L");
    ASSERT_EQ(sound.size(), 54u);
    const json read = {{"L_dic", {{"a_i32", 1}, {"b_i32", 2}}}};
    const auto with = [&](std::size_t at, char byte, std::size_t grow = 0) {
        Zan::ByteVector b = sound;
        b.resize(b.size() + grow, '\0');
        if (at < b.size())
            b[at] = byte;
        return b;
    };
    const struct {
        const char* what;
        Zan::ByteVector block;
        bool reads;
    } cases[] = {
        {"as written", sound, true},
        {"padded with zeros", with(~std::size_t(0), 0, 4096), true},
        {"followed by one byte", with(54, 'x', 1), false},
        {"followed by zeros and a byte", with(99, 1, 46), false},
        {"root read as a bool", with(0, 1), false},
        {"root read as a 32-bit number", with(0, 2), false},
        {"root read as a 64-bit number", with(0, 5), false},
        {"root read as a double", with(0, 6), false},
        {"root read as a pointer", with(0, 7), false},
        {"root read as a string", with(0, 8), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(jsonFromLiteVariant(c.block), c.reads ? read : json());
        if (c.reads) {
            EXPECT_EQ(readRawMetadataFromLiteVariants(c.block, {}, {}, {}),
                      (json{{"Attributes_dic", read["L_dic"]}}));
            continue;
        }
        ZAN_EXPECT_THROW_MSG(readRawMetadataFromLiteVariants(c.block, {}, {}, {}), std::runtime_error,
                             "Cannot parse image attributes");
        // As another part, the block is left out.
        EXPECT_FALSE(readRawMetadataFromLiteVariants(sound, c.block, {}, {}).contains("Experiment_dic"));
    }
    // The fault as it came: the block reads as no value, and says why.
    CVkLiteVariantR reader;
    const Zan::ByteVector bool54 = with(0, 1);
    lite_test::load(reader, lite_test::Bytes(bool54.begin(), bool54.end()));
    json out = {{"kept", 1}};
    ZAN_EXPECT_THROW_MSG(
        makeJsonFromCVkLiteVariantR(out, reader), std::runtime_error,
        "makeJsonFromCVkLiteVariantR: the root item \"L\" ends at byte 7 of a block of 54 bytes, "
        "and what follows it is not padding");
    EXPECT_EQ(out, (json{{"kept", 1}}));
    EXPECT_EQ(reader.GetCurrentType(), 1) << "the reader stands where it stood";

    // A root that is a value and fills its block reads; a compressed block is judged by what it holds.
    const lite_test::Bytes value = lite_test::written([](CVkLiteVariantW& w) { w.Set(true, L"L"); });
    ASSERT_EQ(value.size(), 7u);
    EXPECT_EQ(fromBytes(Zan::ByteVector(value.begin(), value.end())), (json{{"L_bol", true}}));
    const lite_test::Bytes packed = lite_test::written(
        [](CVkLiteVariantW& w) {
            w.LevelBegin(L"L");
            w.Set(1, L"a");
            w.Set(2, L"b");
        },
        1);
    ASSERT_EQ(packed[0], 'L');
    EXPECT_EQ(fromBytes(Zan::ByteVector(packed.begin(), packed.end())), read);
}

// A level's count decides where the level ends and its next sibling starts. One that disagrees with the
// items the level holds is refused, with the block, rather than read with items lost and reported as read.
TEST(RawMetadataBinary, LevelsWhoseCountDisagreesWithTheirItemsAreRefused) {
    // R { a { x_i32 1 }, b_i32 2 }: the nested level comes first.
    const Zan::ByteVector sound = ZanTest::liteVariantBytes({{"a_dic", {{"x_i32", 1}}}, {"b_i32", 2}}, "R");
    const lite_test::Bytes base(sound.begin(), sound.end());
    namespace lv = ZanLegacy::LiteVariant;
    lv::ItemView root, inner;
    ASSERT_TRUE(lv::ParseItem(base.data(), 0, base.size(), root));
    ASSERT_TRUE(lv::ParseItem(base.data(), root.children, root.index, inner));
    ASSERT_EQ(inner.type, lv::kLevel);
    EXPECT_EQ(fromBytes(sound), (json{{"R_dic", {{"a_dic", {{"x_i32", 1}}}, {"b_i32", 2}}}}));

    const struct {
        const char* what;
        std::size_t countAt;
        std::uint32_t count;
        std::size_t grow; // zero bytes appended, so that the larger index still fits the buffer
    } cases[] = {
        {"nested count too small", inner.value, 0, 0},
        {"nested count too large", inner.value, 2, 0},
        {"root count too small", root.value, 1, 0},
        {"root count too large", root.value, 3, 8},
        {"root count too large for the block", root.value, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lite_test::Bytes damaged = base;
        lite_test::put32(damaged, c.countAt, c.count);
        damaged.resize(damaged.size() + c.grow);
        const Zan::ByteVector block(damaged.begin(), damaged.end());
        EXPECT_TRUE(jsonFromLiteVariant(block).is_null());
        CVkLiteVariantR reader;
        lite_test::load(reader, damaged);
        const std::uint8_t type = reader.GetCurrentType();
        const std::wstring name = reader.GetCurrentName().GetString();
        json out = {{"kept", 1}};
        EXPECT_THROW(makeJsonFromCVkLiteVariantR(out, reader), std::runtime_error);
        EXPECT_EQ(out, (json{{"kept", 1}}));
        // The reader is left at the top, where it stood (on the root again where the root can be read).
        EXPECT_EQ(reader.GetCurrentType(), type);
        EXPECT_EQ(reader.GetCurrentName().GetString(), name);
        EXPECT_EQ(type == lv::kLevel, c.grow > 0 || c.count < 3);
        // As the attributes part, the block gives no document at all.
        ZAN_EXPECT_THROW_MSG(readRawMetadataFromLiteVariants(block, {}, {}, {}), std::runtime_error,
                             "Cannot parse image attributes");
    }
}

// A reader enters 256 levels; a document nested deeper is refused before anything is written, rather
// than written into bytes that would read back without their inner levels.
TEST(RawMetadataBinary, NestingLimit) {
    const json deepest = nested(256); // with the root: 256 levels
    EXPECT_EQ(fromBytes(ZanTest::liteVariantBytes(deepest, "R")), (json{{"R_dic", deepest}}));

    CVkLiteVariantW writer;
    EXPECT_THROW(makeCVkLiteVariantWFromJson(writer, json{{"R", nested(257)}}), std::runtime_error);
    CVkLiteVariantR reader;
    writer.Finalize(reader, 0);
    EXPECT_EQ(reader.GetSize(), 0u);

    CVkVariant tree;
    ZAN_EXPECT_THROW_MSG(makeCVkVariantFromJson(tree, nested(CVkVariant::kMaxNestingDepth + 2)),
                         std::runtime_error, "makeCVkVariantFromJson: nested deeper than 1000 levels");
    EXPECT_EQ(tree.GetData(), nullptr);
    CVkVariant deepestTree;
    deepestTree.EnableTypeChange(true);
    makeCVkVariantFromJson(deepestTree, nested(CVkVariant::kMaxNestingDepth + 1));
    EXPECT_NE(deepestTree.GetData(), nullptr);
}

// One measure of nesting serves every limit: a scalar is 0 deep, each object or array one more, and the
// walk stops one level past the limit it is asked about.
TEST(RawMetadataNesting, OneMeasure) {
    using detail::nestingDepth;
    EXPECT_EQ(nestingDepth(json(5), 10), 0u);
    EXPECT_EQ(nestingDepth(json::object(), 10), 1u);
    EXPECT_EQ(nestingDepth(json::array({json::array(), 1}), 10), 2u);
    EXPECT_EQ(nestingDepth(json::parse(R"({"a": 1, "b": {"c": [1, [2]]}})"), 10), 4u);
    EXPECT_EQ(nestingDepth(nested(7), 10), 7u);
    EXPECT_EQ(nestingDepth(nested(5000), 256), 257u);
    EXPECT_TRUE(detail::withinNesting(nested(256)));
    EXPECT_FALSE(detail::withinNesting(nested(257)));
    ZAN_EXPECT_THROW_MSG(detail::checkNesting(nested(4), "what", 3), std::runtime_error,
                         "what: nested deeper than 3 levels");
}

TEST(RawMetadataBase64, EncodeAndDecode) {
    EXPECT_TRUE(encodeBase64(nullptr, 3).is_null());
    EXPECT_TRUE(encodeBase64("abc", 0).is_null());
    EXPECT_EQ(encodeBase64("\xff\x00\x10", 3), "/wAQ");
    EXPECT_EQ(encodeBase64("ab", 2), "YWI=");
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i)
            s += static_cast<char>(i);
        return s;
    }();
    const std::vector<unsigned char> back = decodeBase64(encodeBase64(all.data(), all.size()));
    EXPECT_EQ(std::string(back.begin(), back.end()), all);
    EXPECT_TRUE(decodeBase64("").empty());
    EXPECT_EQ(jsonErrorId([] { decodeBase64(nullptr); }), 302);
    EXPECT_EQ(jsonErrorId([] { decodeBase64(json::array()); }), 302);
}

} // namespace
