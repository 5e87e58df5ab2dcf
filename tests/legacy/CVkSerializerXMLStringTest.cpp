/*
 * Tests drive CVkSerializerXMLString only through a parameter struct: each helper wraps the
 * address of a text buffer in a pointer variant named stringUTF8, string, rawStringUTF8 (with
 * rawStringLen) or rawString, and hands it to a fresh serializer's Save or Load. The tests pin the
 * exact text written in UTF-8 and in wide form, the escaping of attribute values and its reverse,
 * and how records and lists are filled member by member on load. They also check the refusals,
 * with return codes -9 or -4 and their diagnostic lines, the nesting and node bounds, independence
 * from the process locale, and diagnostic capture per thread.
 */
#include <legacy/CVkSerializerXMLString.h>
#include <legacy/CVkStringA.h>
#include <legacy/CVkStringW.h>
#include <legacy/CVkVariant.h>
#include <legacy/CVkXMLAPI.h>
#include <legacy/VkDiagnostics.h>

#include "VariantTestSupport.h"

#include <support/DecimalCommaLocale.h>
#include <support/FuzzSeeds.h>
#include <support/LegacyXmlDocuments.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

using varianttest::RunTypeOf;
using ZanLegacy::CVkByteArray;
using ZanLegacy::CVkDiagnosticCapture;
using ZanLegacy::CVkSerializerXMLString;
using ZanLegacy::CVkStringA;
using ZanLegacy::CVkStringW;
using ZanLegacy::CVkVariant;
using ZanLegacy::CVkVariantRunType;
using ZanLegacy::CVkXMLAPI;

namespace {

// The exact prolog and document element that a UTF-8 save writes around every tree; a load needs
// version 1.0 on the document element.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">";
const std::string kTail = "</variant>";

// Wraps element text so that inputs and expected outputs name only the tree itself.
std::string document(const std::string& inner) {
    return kHead + inner + kTail;
}

// Copies GetLength characters instead of stopping at a null character, so comparisons see the
// whole contents.
std::wstring text(const CVkStringW& s) {
    return std::wstring(s.GetString(), s.GetLength());
}

// The serializer finds its buffers by these parameter names; the cast is needed because the
// variant constructor takes a non-const pointer, and it also lets loads be handed const buffers.
CVkVariant pointerParameter(const void* p, const wchar_t* name) {
    return CVkVariant(const_cast<void*>(p), name);
}

// The target starts as "left over", so a save that writes nothing shows up in the comparison; the
// text is returned even when the result check fails.
std::string saveUtf8(const CVkVariant& v) {
    CVkStringA out("left over");
    CVkVariant params = CVkVariant::CreateStruct(L"params", {pointerParameter(&out, L"stringUTF8")});
    EXPECT_EQ(CVkSerializerXMLString().Save(params, v), 0);
    return std::string(out.GetString(), out.GetLength());
}

// Same as saveUtf8, but the save writes to a wide string under the name string.
std::wstring saveWide(const CVkVariant& v) {
    CVkStringW out(L"left over");
    CVkVariant params = CVkVariant::CreateStruct(L"params", {pointerParameter(&out, L"string")});
    EXPECT_EQ(CVkSerializerXMLString().Save(params, v), 0);
    return text(out);
}

// Passes the bytes with an explicit length, so the text needs no terminating null and leading
// bytes such as "\xFF\xFE" reach the parser exactly as given.
int loadUtf8(CVkVariant& out, const std::string& xml) {
    const CVkVariant params = CVkVariant::CreateStruct(
        L"params", {pointerParameter(xml.data(), L"rawStringUTF8"),
                    CVkVariant(static_cast<unsigned int>(xml.size()), L"rawStringLen")});
    return CVkSerializerXMLString().Load(out, params);
}

// The copy through c_str ends at the first null character, which saved documents never contain.
int loadWide(CVkVariant& out, const std::wstring& xml) {
    const CVkStringW wide(xml.c_str());
    const CVkVariant params = CVkVariant::CreateStruct(L"params", {pointerParameter(&wide, L"string")});
    return CVkSerializerXMLString().Load(out, params);
}

} // namespace

// One small tree written both ways: in the UTF-8 form, < and & in values become hex character
// references.
TEST(CVkSerializerXMLString, ExactTextOfSmallTrees) {
    const CVkVariant plain = CVkVariant::CreateStruct(
        L"root", {CVkVariant(5, L"i"), CVkVariant(0.1, L"d"), CVkVariant(CVkStringW(L"x<y&z"), L"s")});
    const std::string inner = "<root runtype=\"CVkListVariant\"><i runtype=\"vk_int32\" value=\"5\"/>"
                              "<d runtype=\"double\" value=\"0.1\"/>"
                              "<s runtype=\"CVkStringW\" value=\"x&#x003C;y&#x0026;z\"/></root>";
    EXPECT_EQ(saveUtf8(plain), document(inner));
    // The wide form starts with U+FEFF and declares UTF-16; the inner text is the same characters,
    // widened one by one here because they are all ASCII.
    EXPECT_EQ(saveWide(plain), L"\xFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><variant version=\"1.0\">" +
                                   std::wstring(inner.begin(), inner.end()) + L"</variant>");

    // Every kind's value text; doubles with 15 significant digits where those read back to the same
    // value, else in the shortest text that does; byte arrays in Base64 unescaped.
    const unsigned char bytes[] = {0xFB, 0xFF, 0x01};
    // A variant made from a record's run type name holds all of the record's registered members,
    // so setting only y leaves x at 0, as the expected text shows.
    CVkVariant point(CVkVariantRunType("RVkIPoint"), L"p");
    point[L"y"] = -3;
    // Worked digits: 0.1 reads back from 15 significant digits and is written as "0.1", while 1/3
    // needs 16 and is written as 0.3333333333333333. The unnamed default variant is written as
    // no_name with run type unknown and an empty value, and the empty struct gets an end tag
    // rather than a self-closing one.
    const CVkVariant kinds = CVkVariant::CreateStruct(
        L"k", {CVkVariant(-7, L"a"), CVkVariant(4294967295u, L"b"), CVkVariant(-9000000000000000000l, L"c"),
               CVkVariant(std::numeric_limits<unsigned long>::max(), L"e"), CVkVariant(1.0 / 3, L"f"),
               CVkVariant(1e20, L"g"), CVkVariant(123456789012345678.0, L"h"), CVkVariant(true, L"t"),
               CVkVariant(CVkByteArray(bytes, 3, 16), L"ba"), CVkVariant(CVkByteArray(), L"none"),
               CVkVariant(), CVkVariant::CreateStruct(L"empty", std::initializer_list<CVkVariant>{}), point});
    EXPECT_EQ(
        saveUtf8(kinds),
        document("<k runtype=\"CVkListVariant\"><a runtype=\"vk_int32\" value=\"-7\"/>"
                 "<b runtype=\"vk_uint32\" value=\"4294967295\"/>"
                 "<c runtype=\"vk_int64\" value=\"-9000000000000000000\"/>"
                 "<e runtype=\"vk_uint64\" value=\"18446744073709551615\"/>"
                 "<f runtype=\"double\" value=\"0.3333333333333333\"/><g runtype=\"double\" value=\"1e+20\"/>"
                 "<h runtype=\"double\" value=\"123456789012345680\"/><t runtype=\"bool\" value=\"true\"/>"
                 "<ba runtype=\"CVkByteArray\" value=\"+/8B\"/><none runtype=\"CVkByteArray\" value=\"\"/>"
                 "<no_name runtype=\"unknown\" value=\"\"/><empty runtype=\"CVkListVariant\"></empty>"
                 "<p runtype=\"RVkIPoint\"><x runtype=\"vk_int32\" value=\"0\"/>"
                 "<y runtype=\"vk_int32\" value=\"-3\"/></p></k>"));
}

// ValidateXML_AttValue escapes in place: <, &, the quote, TAB, CR and LF become hex references,
// and > and non-ASCII characters are kept. Control characters such as 0x01 and 0x1F are mapped to
// U+F0001 and U+F001F.
TEST(CVkSerializerXMLString, EscapingOfAttributeValues) {
    struct Case {
        const wchar_t* value;
        const wchar_t* escaped;
    };
    const Case cases[] = {
        {L"a<b>c", L"a&#x003C;b>c"},
        {L"\"q\"", L"&#x0022;q&#x0022;"},
        {L"\r\n", L"&#x000d;&#x000a;"},
        {L"a\tb", L"a&#x0009;b"},                 // a literal TAB would come back as a blank
        {L"x&", L"x&#x0026;"},                    // an ampersand at the end like any other
        {L"&#65;", L"&#x0026;#65;"},              // always escaped, even before a number sign
        {L"&#x003C;", L"&#x0026;#x0026;#x003C;"}, // the texts that unescaping replaces come back unchanged
        {L"\x01\x1f", L"\U000F0001\U000F001F"},
        {L"caf\u00e9 \U0001F600", L"caf\u00e9 \U0001F600"},
        {L"\xFFFE", L"\xFFFD"}, // XML cannot carry it at all
    };
    // The trace prints the failing input, since the cases share one loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.value)));
        CVkStringW value(c.value);
        CVkXMLAPI::ValidateXML_AttValue(value);
        EXPECT_EQ(text(value), c.escaped);
    }

    // Unescaping after the parser has decoded the references.
    const Case decoded[] = {
        {L"\U000F0001\U000F0009\U000F000A", L"\x01\U000F0009\U000F000A"},
        {L"&#x003C;&#x0022;&#x000d;&#x000a;&#x0026;", L"<\"\r\n&"},
        {L"&#x0026;#x003C;", L"&#x003C;"},
        {L"no ampersand #x003C;", L"no ampersand #x003C;"},
    };
    for (const Case& c : decoded) {
        CVkStringW value(c.value);
        CVkXMLAPI::RevalidateXML_AttValue(value);
        EXPECT_EQ(text(value), c.escaped);
    }
}

// Each string is written and read back through both encodings. The list includes texts that look
// like references, control characters, runs of blanks that attribute normalization could collapse,
// a character beyond the BMP, and the empty string.
TEST(CVkSerializerXMLString, StringsLoadBackEqualInBothForms) {
    const wchar_t* strings[] = {L"a<b\"c\"&d>e",
                                L"\r\n\r",
                                L"\ttab\t",
                                L"ends with &",
                                L"&#65;&amp;&#x41;",
                                L"&#x003C;&#x0022;&#x000d;&#x000a;&#x0026;",
                                L"&#x0026;#x0026;",
                                L"\x01\x02\x1f",
                                L"  two  blanks  ",
                                L"caf\u00e9 \u20ac \U0001F600",
                                L""};
    for (const wchar_t* s : strings) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(s)));
        const CVkVariant tree = CVkVariant::CreateStruct(L"r", {CVkVariant(CVkStringW(s), L"s")});
        CVkVariant fromUtf8, fromWide;
        // ASSERT stops this case on a failed load, because the checks below index the member s and
        // need it to exist.
        ASSERT_EQ(loadUtf8(fromUtf8, saveUtf8(tree)), 0);
        ASSERT_EQ(loadWide(fromWide, saveWide(tree)), 0);
        EXPECT_EQ(text(fromUtf8[L"s"].GetCVkStringW()), s);
        EXPECT_EQ(text(fromWide[L"s"].GetCVkStringW()), s);
    }
}

// Load builds the record from its registered sample and fills only the named members. A value with
// a foreign run type is converted to the member's type, and members the record lacks are dropped
// along with their subtrees.
TEST(CVkSerializerXMLString, RecordsFillMemberByMember) {
    // A camera setting that names only some members, one with a foreign run type, one unknown member
    // with a subtree, and a nested record given in part.
    const std::string xml = document(
        "<cam runtype=\"RVkCameraSetting\"><dExposure runtype=\"double\" value=\"12.5\"/>"
        "<dGain runtype=\"CVkStringW\" value=\"2.25\"/>"
        "<sCameraName runtype=\"CVkStringW\" value=\"Cam&#x0026;1\"/>"
        "<unknownMember runtype=\"RVkIPoint\"><x runtype=\"vk_int32\" value=\"9\"/>"
        "<deeper runtype=\"CVkListVariant\"><z runtype=\"vk_int32\" value=\"1\"/></deeper></unknownMember>"
        "<rcCamChipSrc runtype=\"RVkIRect\"><right runtype=\"vk_int32\" value=\"640\"/>"
        "<extra runtype=\"vk_int32\" value=\"5\"/></rcCamChipSrc></cam>");
    CVkVariant out;
    ASSERT_EQ(loadUtf8(out, xml), 0);
    EXPECT_EQ(RunTypeOf(out), "RVkCameraSetting");
    EXPECT_EQ(text(out.GetName()), L"cam");
    // 28 is the member count of the registered RVkCameraSetting sample; the document names only
    // five members.
    EXPECT_EQ(out.GetCount(), 28);
    EXPECT_EQ(out[L"dExposure"].GetDouble(), 12.5);
    EXPECT_EQ(RunTypeOf(out[L"dGain"]), "double");
    EXPECT_EQ(out[L"dGain"].GetDouble(), 2.25);
    EXPECT_EQ(out[L"dGamma"].GetDouble(), 1.0); // absent: the registered default
    EXPECT_EQ(text(out[L"sCameraName"].GetCVkStringW()), L"Cam&1");
    // The unknown member and its nested elements leave no node behind.
    EXPECT_EQ(out.SearchFixedOneLevel(L"unknownMember"), nullptr);
    const CVkVariant& chip = out[L"rcCamChipSrc"];
    EXPECT_EQ(RunTypeOf(chip), "RVkIRect");
    // The nested rectangle keeps its four registered members; extra is not added.
    EXPECT_EQ(chip.GetCount(), 4);
    EXPECT_EQ(chip[L"right"].GetVk_int32(), 640);
    EXPECT_EQ(chip[L"left"].GetVk_int32(), 0);
    EXPECT_FALSE(out.IsEnabledTypeChange());

    // Saved and loaded again: the same values, member for member.
    CVkVariant again;
    // A save of the loaded record writes all 28 members, so a second load must compare equal and
    // must save to the same text.
    ASSERT_EQ(loadUtf8(again, saveUtf8(out)), 0);
    EXPECT_TRUE(again == out);
    EXPECT_EQ(saveUtf8(again), saveUtf8(out));
}

// Trace: the list is empty on the first entry, so both a elements are appended (1, 4). On the
// second entry, a "2" finds the first a by name and keeps its vk_int32 type, and b=3 is appended.
// On the third entry, b is found and set to 5, and both c elements are appended.
TEST(CVkSerializerXMLString, ListsEnteredAgainAreFilledByName) {
    // The second element of the same list member finds the elements of the first one by name.
    CVkVariant out;
    ASSERT_EQ(
        loadUtf8(out,
                 document("<p runtype=\"RVkOpticalFilterPath\">"
                          "<m_pFilter runtype=\"CVkListVariant\"><a runtype=\"vk_int32\" value=\"1\"/>"
                          "<a runtype=\"vk_int32\" value=\"4\"/></m_pFilter>"
                          "<m_pFilter runtype=\"CVkListVariant\"><a runtype=\"CVkStringW\" value=\"2\"/>"
                          "<b runtype=\"vk_int32\" value=\"3\"/></m_pFilter>"
                          // A third time: b, added the second time, is found too; c, twice in this
                          // element, is added twice, since only what the list held on entry is looked up.
                          "<m_pFilter runtype=\"CVkListVariant\"><c runtype=\"vk_int32\" value=\"6\"/>"
                          "<b runtype=\"vk_int32\" value=\"5\"/><c runtype=\"vk_int32\" value=\"7\"/>"
                          "</m_pFilter></p>")),
        0);
    const CVkVariant& filters = out[L"m_pFilter"];
    // Five elements: a, a, b, c, c, in that order.
    ASSERT_EQ(filters.GetCount(), 5);
    EXPECT_EQ(filters[0].GetVk_int32(), 2);
    EXPECT_EQ(RunTypeOf(filters[0]), "vk_int32");
    EXPECT_EQ(filters[1].GetVk_int32(), 4);
    EXPECT_EQ(text(filters[2].GetName()), L"b");
    EXPECT_EQ(filters[2].GetVk_int32(), 5);
    EXPECT_EQ(text(filters[3].GetName()), L"c");
    EXPECT_EQ(filters[3].GetVk_int32(), 6);
    EXPECT_EQ(text(filters[4].GetName()), L"c");
    EXPECT_EQ(filters[4].GetVk_int32(), 7);
}

// A case lists the text, Load's result, the output's run type afterwards and the diagnostic text.
// The document element and version attribute are matched without regard to case. A refused
// document resets the output to unknown, and an empty document leaves it untouched. An element
// with no runtype loads as a string, an unregistered type with children loads as a list, and
// elements after the first child of the document element do not change the result.
TEST(CVkSerializerXMLString, DocumentElementAndRootKinds) {
    struct Case {
        std::string xml;
        int result;
        std::string runType; // of the output afterwards
        std::string diagnostics;
    };
    const std::string invalid = "Error: structure of the data inside XML not valid";
    const Case cases[] = {
        {"<Variant VERSION=\"1.0\"><r runtype=\"vk_int32\" value=\"4\"/></Variant>", 0, "vk_int32", ""},
        {"<variant version=\"2.0\"><r runtype=\"vk_int32\" value=\"4\"/></variant>", -9, "unknown", invalid},
        {"<variant><r runtype=\"vk_int32\" value=\"4\"/></variant>", -9, "unknown", invalid},
        {"<other version=\"1.0\"><r runtype=\"vk_int32\" value=\"4\"/></other>", -9, "unknown", invalid},
        {document(""), 0, "double", ""}, // nothing inside: the output is left as it was
        {document("<r value=\"text\"/>"), 0, "CVkStringW", ""},
        {document("<r runtype=\"unknown\" value=\"1\"/>"), 0, "unknown", ""},
        {document("<r runtype=\"NoSuchType\"><a runtype=\"vk_int32\" value=\"1\"/></r>"), 0, "CVkListVariant",
         ""},
        {document("<r runtype=\"RVkDPoint\"/><after runtype=\"vk_int32\" value=\"1\"/>"), 0, "RVkDPoint", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        CVkDiagnosticCapture diagnostics;
        // The output starts as a double named before, so each case shows whether Load replaced it,
        // reset it or left it alone.
        CVkVariant out(2.5, L"before");
        EXPECT_EQ(loadUtf8(out, c.xml), c.result);
        EXPECT_EQ(RunTypeOf(out), c.runType);
        EXPECT_EQ(diagnostics.Text(), c.diagnostics);
        // Load leaves type change disabled in every case, successful or refused.
        EXPECT_FALSE(out.IsEnabledTypeChange());
    }
    // If type change is enabled before the load, it stays enabled, and the output takes both the
    // loaded type (int to bool) and the loaded name.
    CVkVariant kept(1, L"kept");
    kept.EnableTypeChange(true);
    ASSERT_EQ(loadUtf8(kept, document("<r runtype=\"bool\" value=\"true\"/>")), 0);
    EXPECT_TRUE(kept.IsEnabledTypeChange());
    EXPECT_EQ(kept.GetBool(), true);
    EXPECT_EQ(text(kept.GetName()), L"r");
}

// deep opens kMaxNestingDepth nested lists; one more inner list goes past the bound.
TEST(CVkSerializerXMLString, RefusesDeclarationsDamageAndDeepNesting) {
    std::string deep, deepEnd;
    for (int i = 0; i < CVkVariant::kMaxNestingDepth; ++i) {
        deep += "<l runtype=\"CVkListVariant\">";
        deepEnd += "</l>";
    }
    const std::string tooDeep = "Error: XML variant data nested deeper than 1000 elements";
    const std::string declarations =
        "Error: document type and entity declarations are not accepted in XML variant data";
    struct Case {
        std::string xml;
        std::string diagnostics;
    };
    // Declarations are refused whether they define entities or name an external subset. Truncated
    // text, an undefined entity, a mismatched end tag, a second top-level element and a byte-order
    // mark in front of narrow text are all refused with no diagnostic line. Worked bound for the
    // last case: 330109 / 3 = 110036, and 65536 + 110036 = 175572 nodes.
    const Case cases[] = {
        {"<?xml version=\"1.0\"?><!DOCTYPE variant [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
         "<variant version=\"1.0\"><r value=\"&b;\"/></variant>",
         declarations},
        {"<!DOCTYPE variant SYSTEM \"file:///etc/passwd\"><variant version=\"1.0\"/>", declarations},
        {document(
             "<r runtype=\"CVkListVariant\"><a runtype=\"RVkIPoint\"><x runtype=\"vk_int32\" value=\"1\"/>"),
         ""}, // cut short inside records
        // cut short inside an element that has no place in the record: the nodes made for it go too
        {document("<r runtype=\"RVkIPoint\"><z runtype=\"RVkDRect\"><w runtype=\"CVkListVariant\">"
                  "<q runtype=\"vk_int32\" value=\"1\"/>"),
         ""},
        {document("<r runtype=\"CVkListVariant\"><a value=\"&undefined;\"/></r>"), ""}, // unknown entity
        {document("<r runtype=\"CVkListVariant\"><a runtype=\"vk_int32\" value=\"1\"></b></r>"), ""},
        {document("<r runtype=\"RVkIPoint\"><x runtype=\"vk_int32\" value=\"1\"/></r>") + "<second/>", ""},
        {std::string("\xFF\xFE<") + "variant/>", ""},
        {document(deep + "<l runtype=\"CVkListVariant\"></l>" + deepEnd), tooDeep},
        // Ten thousand elements of 33 bytes, each standing for the 76 nodes of a picture-metadata record:
        // more than the 65,536 nodes and one per 3 bytes that a tree of 330,109 bytes may hold.
        {ZanTest::recordElementsDocument(10000),
         "Error: XML variant data of 330109 bytes would build a tree of more than 175572 nodes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml.substr(0, 120));
        CVkDiagnosticCapture diagnostics;
        CVkVariant out;
        // Every refusal, whatever its cause, returns -9.
        EXPECT_EQ(loadUtf8(out, c.xml), -9);
        EXPECT_EQ(diagnostics.Text(), c.diagnostics);
        EXPECT_FALSE(out.IsEnabledTypeChange());
    }
    // The deepest nesting allowed loads.
    CVkVariant out;
    // Exactly kMaxNestingDepth nested lists load. The walk counts levels with out as level 1 and
    // stops at the innermost list, whose count is 0.
    ASSERT_EQ(loadUtf8(out, document(deep + deepEnd)), 0);
    const CVkVariant* node = &out;
    int depth = 1;
    while (node->GetCount() == 1) {
        node = node->IndexPtr(0);
        ++depth;
    }
    EXPECT_EQ(depth, CVkVariant::kMaxNestingDepth);
}

// A document holds at most 65,536 nodes and one per 3 bytes of its text: elements naming a record type, each
// costing the type's sample, with a comment that brings the text to exactly the bytes the tree costs, load;
// one byte fewer and the document is refused.
TEST(CVkSerializerXMLString, ATreeAtTheNodeBoundLoadsAndOneNodeMoreIsRefused) {
    // The tree costs one node for the list plus the full node count of the record sample for each
    // element. bytes is the shortest text whose allowance, 65536 plus bytes / 3, reaches that
    // total. For bytes - 1 the division rounds down to one node fewer, which is exactly the figure
    // the refusal message shows.
    constexpr std::size_t records = 1500;
    const std::size_t nodes =
        1 + records * varianttest::NodesOf(CVkVariant(CVkVariantRunType("RVkPictureMetadata"), L"e"));
    const std::size_t bytes = 3 * (nodes - 65536);
    // The comment is placed right after the list's opening tag; the 7 subtracted covers "<!--" and
    // "-->", so the padded text is exactly length bytes.
    const auto padded = [&](std::size_t length) {
        const std::string plain = ZanTest::recordElementsDocument(records);
        const std::string open = "<list runtype=\"CVkListVariant\">";
        const std::size_t at = plain.find(open) + open.size();
        const std::size_t pad = length - plain.size() - 7;
        return plain.substr(0, at) + "<!--" + std::string(pad, 'x') + "-->" + plain.substr(at);
    };
    const std::string atBound = padded(bytes);
    // The padding must add up exactly, or the boundary under test would shift.
    ASSERT_EQ(atBound.size(), bytes);
    CVkDiagnosticCapture diagnostics;
    CVkVariant out;
    ASSERT_EQ(loadUtf8(out, atBound), 0);
    // The loaded tree has exactly the predicted number of nodes, which shows that each element
    // costs the whole sample.
    EXPECT_EQ(varianttest::NodesOf(out), nodes);
    EXPECT_EQ(diagnostics.Text(), "");

    CVkVariant refused;
    // The capture from above is still active; the first load added no line, so the text must now
    // be this refusal alone.
    EXPECT_EQ(loadUtf8(refused, padded(bytes - 1)), -9);
    EXPECT_EQ(diagnostics.Text(), "Error: XML variant data of " + std::to_string(bytes - 1) +
                                      " bytes would build a tree of more than " + std::to_string(nodes - 1) +
                                      " nodes");
}

// The UTF-8 text declares its encoding, while the wide text has no declaration and names its
// element b, so the name of the loaded root shows which buffer was read.
TEST(CVkSerializerXMLString, ParametersChooseTheText) {
    CVkSerializerXMLString serializer;
    const std::string utf8 = document("<a runtype=\"vk_int32\" value=\"1\"/>");
    const CVkStringA utf8String(utf8.c_str());
    const std::wstring wide = L"<variant version=\"1.0\"><b runtype=\"vk_int32\" value=\"2\"/></variant>";
    const CVkStringW wideString(wide.c_str());
    const auto load = [&](std::initializer_list<CVkVariant> params, const wchar_t* expectName) {
        CVkVariant out;
        const int result = serializer.Load(out, CVkVariant::CreateStruct(L"params", params));
        if (expectName) {
            EXPECT_EQ(text(out.GetName()), expectName);
        }
        return result;
    };
    const CVkVariant length(static_cast<unsigned int>(utf8.size()), L"rawStringLen");
    EXPECT_EQ(load({pointerParameter(utf8.data(), L"rawStringUTF8"), length}, L"a"), 0);
    // When stringUTF8 and string are both given, the wide string is the one loaded.
    EXPECT_EQ(
        load({pointerParameter(&utf8String, L"stringUTF8"), pointerParameter(&wideString, L"string")}, L"b"),
        0);
    EXPECT_EQ(load({pointerParameter(wide.c_str(), L"rawString"), length}, L"b"), 0);
    EXPECT_EQ(load({pointerParameter(&utf8String, L"stringUTF8")}, L"a"), 0);
    // The parameters may sit anywhere below the root.
    EXPECT_EQ(
        load({CVkVariant::CreateStruct(L"inner", {pointerParameter(&utf8String, L"stringUTF8")})}, L"a"), 0);
    // Raw pointers without rawStringLen give -9, the same code as damaged text. A missing
    // parameter, a non-pointer or a null pointer gives -4.
    EXPECT_EQ(load({pointerParameter(wide.c_str(), L"rawString")}, nullptr), -9);
    EXPECT_EQ(load({pointerParameter(utf8.data(), L"rawStringUTF8")}, nullptr), -9);
    EXPECT_EQ(load({CVkVariant(1, L"other")}, nullptr), -4);
    EXPECT_EQ(load({CVkVariant(1, L"string")}, nullptr), -4); // not a pointer
    EXPECT_EQ(load({pointerParameter(nullptr, L"string")}, nullptr), -4);

    // A save with no known target gives -4. With both targets present, only the wide string is
    // written, and the UTF-8 one keeps "old".
    CVkVariant none = CVkVariant::CreateStruct(L"params", {CVkVariant(1, L"other")});
    EXPECT_EQ(serializer.Save(none, CVkVariant(1, L"v")), -4);
    CVkStringA a("old");
    CVkStringW w(L"old");
    CVkVariant both = CVkVariant::CreateStruct(
        L"params", {pointerParameter(&a, L"stringUTF8"), pointerParameter(&w, L"string")});
    EXPECT_EQ(serializer.Save(both, CVkVariant(1, L"v")), 0);
    EXPECT_EQ(std::string(a.GetString()), "old");
    EXPECT_EQ(text(w).substr(0, 2), L"\xFEFF<");
}

// An unnamed root and an unnamed child are both written as no_name instead of being rejected.
TEST(CVkSerializerXMLString, NamesAreValidatedBeforeWriting) {
    CVkVariant unnamed;
    unnamed.Append(CVkVariant(1, L"a"));
    unnamed.Append(CVkVariant());
    EXPECT_EQ(saveUtf8(unnamed),
              document("<no_name runtype=\"CVkListVariant\"><a runtype=\"vk_int32\" value=\"1\"/>"
                       "<no_name runtype=\"unknown\" value=\"\"/></no_name>"));
}

// Trees built in code may be nested far deeper than a document may be: the save refuses them as it goes,
// without running out of stack, and leaves its target as it was.
TEST(CVkSerializerXMLString, DeepTreesAreRefusedWithoutRecursion) {
    // The tree is built in a loop, because Append returns a reference to the child it added, so
    // leaf moves down one level each time.
    constexpr int depth = 100000;
    CVkVariant root = CVkVariant::CreateStruct(L"r", std::initializer_list<CVkVariant>{});
    CVkVariant* leaf = &root;
    for (int i = 1; i < depth; ++i)
        leaf = &leaf->Append(CVkVariant::CreateStruct(L"n", std::initializer_list<CVkVariant>{}));
    leaf->Append(CVkVariant(1, L"i"));
    const std::string refusal =
        "Error: a variant tree nested deeper than 1000 levels cannot be written as XML";
    // The refusal is checked for both targets; each target starts as "left over" to show that
    // neither is written.
    for (const wchar_t* target : {L"stringUTF8", L"string"}) {
        CVkStringA utf8("left over");
        CVkStringW wide(L"left over");
        CVkVariant params = CVkVariant::CreateStruct(
            L"params", {pointerParameter(std::wstring(target) == L"string" ? static_cast<void*>(&wide)
                                                                           : static_cast<void*>(&utf8),
                                         target)});
        CVkDiagnosticCapture diagnostics;
        EXPECT_EQ(CVkSerializerXMLString().Save(params, root), -4) << target;
        EXPECT_EQ(diagnostics.Text(), refusal);
        EXPECT_EQ(std::string(utf8.GetString()), "left over");
        EXPECT_EQ(text(wide), L"left over");
    }
    CVkStringA out("kept");
    // The capture keeps the refusal line from being printed; its text is not checked here.
    CVkDiagnosticCapture diagnostics;
    // The static UTF-8 converter refuses the same tree with -4 and also leaves its target as it
    // was.
    EXPECT_EQ(CVkSerializerXMLString::VariantToXML_UTF8(out, root), -4);
    EXPECT_EQ(std::string(out.GetString()), "kept");
}

// Both the save and the load run while a locale with a decimal comma is active; it is restored
// before any assertion can return from the test.
TEST(CVkSerializerXMLString, NumberTextIgnoresTheProcessLocale) {
    ZanTest::DecimalCommaLocale decimalComma;
    if (!decimalComma.active())
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    const std::string xml = saveUtf8(CVkVariant::CreateStruct(L"r", {CVkVariant(2.5, L"d")}));
    CVkVariant out;
    const int result =
        loadUtf8(out, document("<r runtype=\"CVkListVariant\"><d runtype=\"double\" value=\"0.75\"/></r>"));
    decimalComma.restore();
    // 2.5 is written with a point, and 0.75 with a point is read back as 0.75.
    EXPECT_EQ(xml, document("<r runtype=\"CVkListVariant\"><d runtype=\"double\" value=\"2.5\"/></r>"));
    ASSERT_EQ(result, 0);
    EXPECT_EQ(out[L"d"].GetDouble(), 0.75);
}

TEST(CVkSerializerXMLString, SaveLoadSaveOfALargeRandomTreeGivesTheSameText) {
    // A fixed seed builds the same tree on every run; the 200 appended subtrees push the text past
    // 100000 bytes.
    varianttest::RandomTree random(20261210);
    CVkVariant tree = random.make(6);
    for (int i = 0; i < 200; ++i)
        tree.Append(random.make(5));
    const std::string first = saveUtf8(tree);
    ASSERT_GT(first.size(), 100000u);
    CVkVariant loaded;
    ASSERT_EQ(loadUtf8(loaded, first), 0);
    // A second save of the loaded tree must give the first text unchanged, in both encodings.
    EXPECT_EQ(saveUtf8(loaded), first);

    const std::wstring wide = saveWide(tree);
    CVkVariant loadedWide;
    ASSERT_EQ(loadWide(loadedWide, wide), 0);
    EXPECT_EQ(saveWide(loadedWide), wide);
}

TEST(CVkSerializerXMLString, ThreadsLoadingDamagedDocumentsEachCaptureTheirOwnLines) {
    // One kind of damage per thread, each with its own diagnostic line.
    const std::string wrongVersion =
        "<variant version=\"2.0\"><r runtype=\"vk_int32\" value=\"4\"/></variant>";
    const std::string withDeclarations = "<!DOCTYPE variant SYSTEM \"x\"><variant version=\"1.0\"/>";
    const std::string invalid = "Error: structure of the data inside XML not valid";
    const std::string declarations =
        "Error: document type and entity declarations are not accepted in XML variant data";
    constexpr int kLoads = 200;
    // Each thread writes only its own slot, and the main thread reads the slots only after both
    // joins.
    std::string captured[2];
    int failures[2] = {0, 0};
    auto run = [&](int k, const std::string& xml) {
        CVkDiagnosticCapture capture;
        for (int i = 0; i < kLoads; ++i) {
            CVkVariant out;
            // The comparison adds 1 for each load refused with -9.
            failures[k] += loadUtf8(out, xml) == -9;
        }
        captured[k] = capture.Text();
    };
    testing::internal::CaptureStdout();
    std::thread first(run, 0, wrongVersion), second(run, 1, withDeclarations);
    first.join();
    second.join();
    // The flush makes anything printed reach the captured stdout before it is read.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a captured thread prints nothing";
    // Captured lines are joined with no separator, so the expected text is the same line repeated
    // 200 times.
    std::string expected[2];
    for (int i = 0; i < kLoads; ++i) {
        expected[0] += invalid;
        expected[1] += declarations;
    }
    EXPECT_EQ(failures[0], kLoads);
    EXPECT_EQ(failures[1], kLoads);
    EXPECT_EQ(captured[0], expected[0]);
    EXPECT_EQ(captured[1], expected[1]);
}

// The capture on the main thread misses the other thread's refusal, which is printed instead; the
// document lacks the version attribute.
TEST(CVkSerializerXMLString, ACaptureOnOneThreadLeavesOtherThreadsPrinting) {
    testing::internal::CaptureStdout();
    CVkDiagnosticCapture mine;
    std::thread other([] {
        CVkVariant out;
        loadUtf8(out, "<variant><r runtype=\"vk_int32\" value=\"4\"/></variant>");
    });
    other.join();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: structure of the data inside XML not valid");
    EXPECT_EQ(mine.Text(), "");
}

// Seeds of the wide pass of the XML loader's fuzz target: saved wide documents, as the characters lie in
// memory. Written when ZAN_WRITE_FUZZ_SEEDS names a directory:
//   ZAN_WRITE_FUZZ_SEEDS=fuzz/corpus/xml_variant_load_fuzz build/release/tests/test_legacy
//   --gtest_filter='CVkSerializerXMLStringFuzzSeeds.*'
TEST(CVkSerializerXMLStringFuzzSeeds, Write) {
    // saveSeed writes the raw bytes of the wide characters, so the width and byte order follow the
    // platform's wchar_t.
    ZAN_SEED_DIRECTORY_OR_SKIP(dir);
    const auto save = [&](const char* name, const CVkVariant& v) {
        const std::wstring xml = saveWide(v);
        saveSeed(dir, name, xml.data(), xml.size() * sizeof(wchar_t));
    };
    const unsigned char bytes[] = {1, 2, 0xFA};
    save("wide-plain-list",
         CVkVariant::CreateStruct(L"root", {CVkVariant(5, L"i"), CVkVariant(0.1, L"d"),
                                            CVkVariant(CVkStringW(L"x<y&z\t\"\r\n\u00e9"), L"s"),
                                            CVkVariant(CVkByteArray(bytes, 3, 16), L"b")}));
    CVkVariant point(CVkVariantRunType("RVkIPoint"), L"pt");
    point[L"y"] = -3;
    save("wide-record", point);
}
