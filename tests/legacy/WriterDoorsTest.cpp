// What the legacy writers take is what their readers give back: text that is not UTF-8 enters as Unicode
// scalars (or not at all), nesting is refused at the depth a reader stops at, and strings holding a NUL,
// which every stored form would end there, are refused.
#include "LiteVariantTestSupport.h"
#include "VariantTestSupport.h"
#include <support/LiteVariantWalk.h>

#include <legacy/CVkLiteVariantR.h>
#include <legacy/CVkLiteVariantW.h>
#include <legacy/CVkSerializerXMLString.h>
#include <legacy/CVkStringA.h>
#include <legacy/CVkStringUtils.h>
#include <legacy/CVkStringW.h>
#include <legacy/CVkVariant.h>
#include <legacy/VkDiagnostics.h>
#include <legacy/detail/LiteVariantFormat.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using lite_test::Bytes;
using ZanLegacy::CVkDiagnosticCapture;
using ZanLegacy::CVkLiteVariantR;
using ZanLegacy::CVkLiteVariantW;
using ZanLegacy::CVkSerializerXMLString;
using ZanLegacy::CVkStringA;
using ZanLegacy::CVkStringUtils;
using ZanLegacy::CVkStringW;
using ZanLegacy::CVkVariant;

namespace {

std::wstring text(const CVkStringW& s) {
    return std::wstring(s.GetString(), s.GetLength());
}

CVkVariant pointer(const void* p, const wchar_t* name) {
    return CVkVariant(const_cast<void*>(p), name);
}

// The XML save's result and its UTF-8 text ("left over" when it wrote nothing).
int saveXml(const CVkVariant& v, std::string& xml) {
    CVkStringA out("left over");
    CVkVariant params = CVkVariant::CreateStruct(L"params", {pointer(&out, L"stringUTF8")});
    const int r = CVkSerializerXMLString().Save(params, v);
    xml.assign(out.GetString(), out.GetLength());
    return r;
}

int loadXml(CVkVariant& out, const std::string& xml) {
    const CVkVariant params = CVkVariant::CreateStruct(
        L"params", {pointer(xml.data(), L"rawStringUTF8"),
                    CVkVariant(static_cast<unsigned int>(xml.size()), L"rawStringLen")});
    return CVkSerializerXMLString().Load(out, params);
}

// v written whole into a binary buffer and read back into back.
int binaryRoundTrip(const CVkVariant& v, CVkVariant& back) {
    CVkLiteVariantW w;
    if (int r = w.Set(v, nullptr))
        return r;
    CVkLiteVariantR reader;
    w.Finalize(reader, 0);
    return reader.GetCurrentValue(back);
}

// A chain of depth nodes: lists named "l", the last holding the int32 leaf = 1 (depth counts the leaf).
CVkVariant chain(int depth) {
    CVkVariant root = CVkVariant::CreateStruct(L"l", std::initializer_list<CVkVariant>{});
    CVkVariant* at = &root;
    for (int i = 2; i < depth; ++i)
        at = &at->Append(CVkVariant::CreateStruct(L"l", std::initializer_list<CVkVariant>{}));
    at->Append(CVkVariant(1, L"leaf"));
    return root;
}

} // namespace

// Bytes that are not UTF-8 through every constructor that takes UTF-8: the strings refuse them whole, the
// variants hold U+FFFD for each bad byte and keep the text after it (so every writer takes them and
// gives them back), and the legacy decoder drops them and says so.
TEST(WriterDoors, InvalidAndOverlongUtf8ThroughEveryConstructor) {
    struct Case {
        const char* utf8;
        std::wstring replaced;
        std::wstring dropped;
    };
    const Case cases[] = {
        {"a\xED\xA0\x80"
         "b",
         L"a\uFFFD\uFFFD\uFFFDb", L"ab"}, // a surrogate
        {"a\xF4\x90\x80\x80"
         "b",
         L"a\uFFFD\uFFFD\uFFFD\uFFFDb", L"ab"}, // above U+10FFFF
        {"a\xF7\xBF\xBF\xBF"
         "b",
         L"a\uFFFD\uFFFD\uFFFD\uFFFDb", L"ab"}, // a lead byte of no UTF-8
        {"ab\xC0\x80"
         "cd",
         L"ab\uFFFD\uFFFDcd", L"abcd"}, // an overlong NUL
        {"a\xE0\x80\xAF"
         "b",
         L"a\uFFFD\uFFFD\uFFFDb", L"ab"},      // an overlong '/'
        {"x\xE2\x82", L"x\uFFFD\uFFFD", L"x"}, // cut short by the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        // The strings: refused, and a string assigned or appended to keeps its text.
        EXPECT_THROW(CVkStringW(c.utf8), std::range_error);
        CVkStringW kept(L"kept");
        EXPECT_THROW(kept = c.utf8, std::range_error);
        EXPECT_THROW(kept += c.utf8, std::range_error);
        EXPECT_EQ(text(kept), L"kept");

        // The legacy decoder.
        CVkStringW decoded;
        EXPECT_FALSE(CVkStringUtils::UTF8toW(c.utf8, decoded));
        EXPECT_EQ(text(decoded), c.dropped);

        // The variants, however made.
        char* mutableText = const_cast<char*>(c.utf8);
        CVkVariant assigned(CVkStringW(L"old"), L"s");
        assigned = c.utf8;
        for (const CVkVariant& v : {CVkVariant(c.utf8, L"s"), CVkVariant(mutableText, L"s"), assigned}) {
            ASSERT_EQ(text(v.GetCVkStringW()), c.replaced);
            EXPECT_NO_THROW(v.GetCVkStringW().GetUtf8());
            CVkVariant back;
            ASSERT_EQ(binaryRoundTrip(v, back), 0);
            EXPECT_EQ(text(back.GetCVkStringW()), c.replaced);
            std::string xml;
            ASSERT_EQ(saveXml(v, xml), 0);
            CVkVariant loaded;
            ASSERT_EQ(loadXml(loaded, xml), 0);
            EXPECT_EQ(text(loaded.GetCVkStringW()), c.replaced);
        }
        EXPECT_TRUE(CVkVariant(c.utf8, L"s") == CVkStringW(c.replaced.c_str()));
    }
}

// Each writer fed the deepest input its reader accepts, which reads back, and one level more, which it
// refuses with nothing written.
TEST(WriterDoors, EachWriterTakesTheDeepestItsReaderAcceptsAndNoMore) {
    constexpr int kLevels = static_cast<int>(ZanLegacy::LiteVariant::kMaxDepth);

    // LevelBegin, level by level.
    for (int levels : {kLevels, kLevels + 1}) {
        SCOPED_TRACE(levels);
        CVkLiteVariantW w;
        int refused = 0;
        for (int i = 0; i < levels; ++i)
            if (int r = w.LevelBegin(L"l"))
                refused = r;
        EXPECT_EQ(refused, levels > kLevels ? -4 : 0);
        EXPECT_EQ(w.Set(1, L"x"), 0);
        CVkLiteVariantR r;
        ASSERT_EQ(w.Finalize(r, 0), 0);
        // What was written is the deepest buffer, whole, and it reads.
        EXPECT_EQ(lite_test::bytesOf(r), lite_test::nestedLevels(kLevels, lite_test::int32Item()));
        std::wstring walked;
        EXPECT_EQ(lite_walk::walkAll(r, walked), 0);
    }

    // The flat XML form scanned back into a writer.
    for (int levels : {kLevels, kLevels + 1}) {
        SCOPED_TRACE(levels);
        std::wstring flat;
        for (int i = 0; i < levels; ++i)
            flat += L"<l runtype=\"CVkListVariant\">";
        flat += L"<x runtype=\"vk_int32\" value=\"1\"/>";
        for (int i = 0; i < levels; ++i)
            flat += L"</l>";
        CVkStringW textIn(flat.c_str());
        CVkLiteVariantR r;
        lite_test::load(r, lite_test::exampleDocument());
        const Bytes before = lite_test::bytesOf(r);
        if (levels > kLevels) {
            EXPECT_EQ(r.LiteVariantFromXML(textIn), -9);
            EXPECT_EQ(lite_test::bytesOf(r), before);
        } else {
            ASSERT_EQ(r.LiteVariantFromXML(textIn), 0);
            EXPECT_EQ(lite_test::bytesOf(r), lite_test::nestedLevels(kLevels, lite_test::int32Item()));
        }
    }

    // The XML save: as deep as its load takes, counting the leaf.
    for (int depth : {CVkVariant::kMaxNestingDepth, CVkVariant::kMaxNestingDepth + 1}) {
        SCOPED_TRACE(depth);
        const CVkVariant tree = chain(depth);
        CVkDiagnosticCapture diagnostics;
        std::string xml;
        if (depth > CVkVariant::kMaxNestingDepth) {
            EXPECT_EQ(saveXml(tree, xml), -4);
            EXPECT_EQ(xml, "left over");
            EXPECT_EQ(diagnostics.Text(),
                      "Error: a variant tree nested deeper than 1000 levels cannot be written as XML");
        } else {
            ASSERT_EQ(saveXml(tree, xml), 0);
            CVkVariant back;
            ASSERT_EQ(loadXml(back, xml), 0);
            EXPECT_TRUE(back == tree);
            EXPECT_EQ(diagnostics.Text(), "");
        }
    }
}

// A string holding a NUL is refused by the binary and the XML writers, which would end it there, with
// nothing written, wherever it stands in the tree.
TEST(WriterDoors, StringsHoldingANulAreRefused) {
    const std::wstring withNul(L"ab\0cd", 5);
    CVkStringW value(L"ab");
    value += L'\0';
    value += L"cd";
    ASSERT_EQ(text(value), withNul);
    const CVkVariant alone(value, L"s");
    const CVkVariant inside = CVkVariant::CreateStruct(
        L"r", {CVkVariant(1, L"i"), CVkVariant::CreateStruct(L"sub", {CVkVariant(2, L"j"), alone})});
    for (const CVkVariant* v : {&alone, &inside}) {
        CVkLiteVariantW w;
        ASSERT_EQ(w.LevelBegin(L"top"), 0);
        ASSERT_EQ(w.Set(3, L"before"), 0);
        EXPECT_EQ(w.Set(*v, nullptr), -4);
        CVkLiteVariantR r;
        ASSERT_EQ(w.Finalize(r, 0), 0);
        EXPECT_EQ(lite_test::bytesOf(r), lite_test::written([](CVkLiteVariantW& x) {
                      x.LevelBegin(L"top");
                      x.Set(3, L"before");
                  }));

        CVkDiagnosticCapture diagnostics;
        std::string xml;
        EXPECT_EQ(saveXml(*v, xml), -4);
        EXPECT_EQ(xml, "left over");
        EXPECT_EQ(diagnostics.Text(),
                  "Error: a string value holding a NUL character cannot be written as XML");
    }
    // The same text without the NUL passes both.
    const CVkVariant plain(CVkStringW(L"abcd"), L"s");
    CVkVariant back;
    EXPECT_EQ(binaryRoundTrip(plain, back), 0);
    std::string xml;
    EXPECT_EQ(saveXml(plain, xml), 0);
}
