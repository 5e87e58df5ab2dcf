// Doubles through the three text forms of the legacy library (a value's own text, the XML form of trees,
// the flat XML form of binary buffers): each prints its usual form when that reads back to the same
// double, else the shortest text that does, so every value comes back bit for bit.
#include "LiteVariantTestSupport.h"

#include <support/DecimalCommaLocale.h>

#include <legacy/CVkLiteVariantR.h>
#include <legacy/CVkLiteVariantW.h>
#include <legacy/CVkSerializerXMLString.h>
#include <legacy/CVkStringA.h>
#include <legacy/CVkStringW.h>
#include <legacy/CVkVariant.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using ZanLegacy::CVkLiteVariantR;
using ZanLegacy::CVkLiteVariantW;
using ZanLegacy::CVkSerializerXMLString;
using ZanLegacy::CVkStringA;
using ZanLegacy::CVkStringW;
using ZanLegacy::CVkVariant;

namespace {

std::uint64_t bitsOf(double d) {
    return std::bit_cast<std::uint64_t>(d);
}

// Random bit patterns (NaNs left out), every kind of subnormal, the extremes and the infinities.
std::vector<double> values() {
    std::vector<double> out = {0.0,
                               -0.0,
                               std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::denorm_min(),
                               std::bit_cast<double>(std::uint64_t(0x000FFFFFFFFFFFFF)), // largest subnormal
                               std::bit_cast<double>(std::uint64_t(0x8000000000000123)),
                               std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::lowest(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               0.1 + 0.2,
                               123456789.12345679,
                               1e-20,
                               1.0 / 3,
                               9007199254740993.0};
    std::mt19937_64 random(61);
    while (out.size() < 20000) {
        const std::uint64_t bits = random();
        // One in four draws keeps its exponent small or large, so that the fixed form's edges are met.
        const std::uint64_t exponent = random() % 4 == 0
                                           ? (random() % 2 ? 0x3C0 + random() % 64 : 0x430 + random() % 64)
                                           : (bits >> 52) & 0x7FF;
        const double d = std::bit_cast<double>((bits & 0x800FFFFFFFFFFFFFull) | (exponent << 52));
        if (!std::isnan(d))
            out.push_back(d);
    }
    return out;
}

void expectSameBits(double back, double d, const char* form) {
    ASSERT_EQ(bitsOf(back), bitsOf(d)) << form << ": " << d;
}

void roundTripAllForms(const std::vector<double>& all) {
    // A value's own text (what the getters and the text dump show).
    for (double d : all) {
        CVkStringW text;
        ASSERT_EQ(CVkVariant(d, L"d").Write(text), 1);
        CVkVariant back(0.0, L"d");
        back.Read(text);
        expectSameBits(back.GetDouble(), d, "value text");
    }

    // The XML form, in UTF-8 and in wide text.
    CVkVariant list = CVkVariant::CreateStruct(L"list", std::initializer_list<CVkVariant>{});
    for (double d : all)
        list.Append(CVkVariant(d, L"d"));
    for (const wchar_t* parameter : {L"stringUTF8", L"string"}) {
        CVkStringA utf8;
        CVkStringW wide;
        void* target =
            std::wstring(parameter) == L"string" ? static_cast<void*>(&wide) : static_cast<void*>(&utf8);
        CVkVariant params = CVkVariant::CreateStruct(L"params", {CVkVariant(target, parameter)});
        CVkSerializerXMLString serializer;
        ASSERT_EQ(serializer.Save(params, list), 0);
        CVkVariant back;
        ASSERT_EQ(serializer.Load(back, params), 0);
        ASSERT_EQ(back.GetCount(), static_cast<int>(all.size()));
        for (std::size_t i = 0; i < all.size(); ++i)
            expectSameBits(back[i].GetDouble(), all[i], "XML");
    }

    // The flat XML form of a binary buffer: printed and scanned back, the same bytes.
    CVkLiteVariantW w;
    w.LevelBegin(L"list");
    for (double d : all)
        w.Set(d, L"d");
    CVkLiteVariantR buffer;
    ASSERT_EQ(w.Finalize(buffer, 0), 0);
    CVkStringW flat;
    ASSERT_EQ(buffer.LiteVariantToXML(flat), 0);
    CVkLiteVariantR back;
    ASSERT_EQ(back.LiteVariantFromXML(flat), 0);
    ASSERT_EQ(lite_test::bytesOf(back), lite_test::bytesOf(buffer));
}

std::wstring valueText(double d) {
    CVkStringW text;
    CVkVariant(d, L"d").Write(text);
    return std::wstring(text.GetString(), text.GetLength());
}

} // namespace

TEST(DoubleTextForms, EveryDoubleComesBackBitForBit) {
    const std::vector<double> all = values();
    roundTripAllForms(all);
    // Whatever the process's locale writes.
    ZanTest::DecimalCommaLocale decimalComma;
    if (decimalComma.active())
        roundTripAllForms(all);
}

// The usual forms stay wherever they are exact; the others take the shortest exact text.
TEST(DoubleTextForms, UsualFormsWhereExactShortestElsewhere) {
    EXPECT_EQ(valueText(0.1), L"0.100000000000000");
    EXPECT_EQ(valueText(-2.5), L"-2.500000000000000");
    EXPECT_EQ(valueText(1e-20), L"1e-20");
    EXPECT_EQ(valueText(0.1 + 0.2), L"0.30000000000000004");
    EXPECT_EQ(valueText(123456789.12345679), L"123456789.123456791043282"); // fifteen decimals hold it
    EXPECT_EQ(valueText(-0.0), L"-0.000000000000000");
    EXPECT_EQ(valueText(9007199254740994.0), L"9007199254740994.000000000000000"); // beyond 2^53, exact
    EXPECT_EQ(valueText(std::numeric_limits<double>::min()), L"2.2250738585072014e-308");
    EXPECT_EQ(valueText(std::numeric_limits<double>::denorm_min()), L"5e-324");
    // The longest fixed form there is, whole.
    EXPECT_EQ(valueText(std::numeric_limits<double>::lowest()),
              L"-17976931348623157081452742373170435679807056752584499659891747680315726078002853"
              L"87605895586327668781715404589535143824642343213268894641827684675467035375169860"
              L"49910576551282076245490090389328944075868508455133942304583236903222948165808559"
              L"332123348274797826204144723168738177180919299881250404026184124858368.000000000000000");

    const CVkVariant list = CVkVariant::CreateStruct(
        L"l", {CVkVariant(0.1, L"a"), CVkVariant(0.1 + 0.2, L"b"), CVkVariant(123456789.12345679, L"c"),
               CVkVariant(1e20, L"d"), CVkVariant(-0.0, L"e"),
               CVkVariant(std::numeric_limits<double>::max(), L"f"), CVkVariant(9007199254740994.0, L"g")});
    CVkStringA xml;
    CVkVariant params =
        CVkVariant::CreateStruct(L"params", {CVkVariant(static_cast<void*>(&xml), L"stringUTF8")});
    ASSERT_EQ(CVkSerializerXMLString().Save(params, list), 0);
    EXPECT_EQ(
        std::string(xml.GetString()),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\"><l runtype=\"CVkListVariant\">"
        "<a runtype=\"double\" value=\"0.1\"/><b runtype=\"double\" value=\"0.30000000000000004\"/>"
        "<c runtype=\"double\" value=\"123456789.12345679\"/><d runtype=\"double\" value=\"1e+20\"/>"
        "<e runtype=\"double\" value=\"-0\"/><f runtype=\"double\" value=\"1.7976931348623157e+308\"/>"
        "<g runtype=\"double\" value=\"9007199254740994\"/>"
        "</l></variant>");

    CVkLiteVariantW w;
    w.LevelBegin(L"l");
    w.Set(0.5, L"a");
    w.Set(1e-20, L"b");
    CVkLiteVariantR buffer;
    w.Finalize(buffer, 0);
    CVkStringW flat;
    ASSERT_EQ(buffer.LiteVariantToXML(flat), 0);
    EXPECT_EQ(std::wstring(flat.GetString()),
              L"<l runtype=\"CVkListVariant\"><a runtype=\"double\" value=\"0.500000000000000\"/>"
              L"<b runtype=\"double\" value=\"1e-20\"/></l>");
}
