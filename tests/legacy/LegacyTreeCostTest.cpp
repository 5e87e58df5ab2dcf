// What building a legacy tree from stored bytes costs against those bytes: each row loads one document in
// a child process of its own and measures how far the child's peak memory rose (bench/legacy_tree_bench
// times the same documents). A tree holds at most 65,536 nodes and one more per 3 bytes read, so memory
// stays within kBytesPerByte bytes per document byte beyond kBaseMiB, whatever the document: documents of
// plain elements of any density load, documents of short elements that each name a large record type are
// refused with -9 once they would cost more.
#include "LiteVariantTestSupport.h"

#include <support/LegacyXmlDocuments.h>
#include <support/PeakInChild.h>

#include <legacy/CVkLiteVariantR.h>
#include <legacy/CVkLiteVariantW.h>
#include <legacy/CVkVariant.h>
#include <legacy/VkDiagnostics.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

using ZanLegacy::CVkDiagnosticCapture;
using ZanLegacy::CVkLiteVariantR;
using ZanLegacy::CVkLiteVariantW;
using ZanLegacy::CVkVariant;

namespace {

// The sanitizers keep freed memory aside and shadow what is allocated: their peaks say nothing of the tree.
constexpr bool kMemoryMeasured = !ZanTest::addressSanitized && !ZanTest::threadSanitized;

constexpr long kBytesPerByte = 96;
constexpr long kBaseMiB = 16;

struct Row {
    const char* name;
    // Makes the input in the parent; returns the loader in the child, which gives the result and a word on
    // the tree.
    std::function<std::function<std::string()>()> make;
    std::size_t (*bytes)();
    int result;
    std::string tree; // what the child says of the tree built ("" for a refusal)
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

std::string xmlDocument; // the input of the XML row under way
CVkLiteVariantR block;   // the input of a binary row under way

// The count of the list at the root, and of the list path inside it.
std::string describe(const CVkVariant& root) {
    std::string out = std::to_string(root.GetCount());
    if (const CVkVariant* list = root.SearchFixedOneLevel(L"pPhysicalVar"))
        out += " " + std::to_string(list->GetCount());
    if (root.GetCount() > 0)
        out += std::string(" ") + root[root.GetCount() - 1].GetRunType().GetName().GetString();
    return out;
}

std::function<std::string()> xmlLoad(std::string text) {
    xmlDocument = std::move(text);
    return [] {
        CVkDiagnosticCapture quiet;
        CVkVariant root;
        const int r = ZanTest::loadVariantDocument(root, xmlDocument);
        return std::to_string(r) + " " + (r == 0 ? describe(root) : std::string());
    };
}

std::function<std::string()> treeBuild() {
    return [] {
        CVkVariant tree(7, L"kept");
        block.Reset();
        const int r = block.GetCurrentValue(tree);
        // A refusal leaves the variant as it was.
        return std::to_string(r) + " " + (r == 0 ? describe(tree) : std::to_string(tree.GetVk_int32()));
    };
}

std::string densePlainDocument(std::size_t n) {
    std::string out = ZanTest::kVariantDocumentHead + "<list runtype=\"CVkListVariant\">";
    for (std::size_t i = 0; i < n; ++i)
        out += "<a/>";
    return out + "</list>" + ZanTest::kVariantDocumentTail;
}

// A plain list of n strings of length characters each.
std::string longStringsDocument(std::size_t n, std::size_t length) {
    std::string out = ZanTest::kVariantDocumentHead + "<list runtype=\"CVkListVariant\">";
    const std::string element = "<s runtype=\"CVkStringW\" value=\"" + std::string(length, 'x') + "\"/>";
    for (std::size_t i = 0; i < n; ++i)
        out += element;
    return out + "</list>" + ZanTest::kVariantDocumentTail;
}

void denseBlock(std::size_t n) {
    CVkLiteVariantW w;
    w.LevelBegin(L"list");
    for (std::size_t i = 0; i < n; ++i)
        w.Set(true, nullptr);
    w.Finalize(block, 0);
}

std::size_t xmlBytes() {
    return xmlDocument.size();
}
std::size_t blockBytes() {
    return block.GetSize();
}

class LegacyTreeCost : public testing::TestWithParam<Row> {};

} // namespace

TEST_P(LegacyTreeCost, MemoryFollowsTheBytesRead) {
    const Row& row = GetParam();
    const std::function<std::string()> load = row.make();
    const std::size_t bytes = row.bytes();
    const ZanTest::PeakInChild run = ZanTest::peakInChild(load, 300);
    ASSERT_NE(run.riseKiB, -1) << run.text;
    const std::string expected = std::to_string(row.result) + " " + row.tree;
    EXPECT_EQ(run.text, expected);
    const double perByte = static_cast<double>(run.riseKiB) * 1024.0 / static_cast<double>(bytes);
    std::printf("%-32s %10zu bytes  %8.3f s  %8.1f ns/byte  peak %8.1f MiB  %6.1f bytes/byte\n", row.name,
                bytes, run.seconds, run.seconds * 1e9 / static_cast<double>(bytes),
                static_cast<double>(run.riseKiB) / 1024.0, perByte);
    RecordProperty("document_bytes", std::to_string(bytes));
    RecordProperty("peak_KiB", std::to_string(run.riseKiB));
    RecordProperty("seconds", std::to_string(run.seconds));
    if (kMemoryMeasured) {
        EXPECT_LE(run.riseKiB, static_cast<long>(bytes) * kBytesPerByte / 1024 + kBaseMiB * 1024)
            << perByte << " bytes a document byte";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, LegacyTreeCost,
    testing::Values(
        // Elements that name the picture-metadata record type (33 bytes for 76 nodes each): a thousand fit
        // the base; ten and fifty thousand are refused, at the same cost a byte.
        Row{"xml_record_elements_1000", [] { return xmlLoad(ZanTest::recordElementsDocument(1000)); },
            xmlBytes, 0, "1000 RVkPictureMetadata"},
        Row{"xml_record_elements_10000", [] { return xmlLoad(ZanTest::recordElementsDocument(10000)); },
            xmlBytes, -9, ""},
        Row{"xml_record_elements_50000", [] { return xmlLoad(ZanTest::recordElementsDocument(50000)); },
            xmlBytes, -9, ""},
        // The same records as the XML save writes them: loaded, whatever their number.
        Row{"xml_saved_records_250", [] { return xmlLoad(ZanTest::savedRecordsDocument(250)); }, xmlBytes, 0,
            "250 RVkPictureMetadata"},
        Row{"xml_saved_records_1000", [] { return xmlLoad(ZanTest::savedRecordsDocument(1000)); }, xmlBytes,
            0, "1000 RVkPictureMetadata"},
        // A list entered again: its 2 x n distinct children.
        Row{"xml_list_entered_again_2000", [] { return xmlLoad(ZanTest::listEnteredAgainDocument(2000)); },
            xmlBytes, 0, "35 4000 double"},
        Row{"xml_list_entered_again_20000", [] { return xmlLoad(ZanTest::listEnteredAgainDocument(20000)); },
            xmlBytes, 0, "35 40000 double"},
        // The densest plain elements the form holds (4 bytes a node), well beyond the base.
        Row{"xml_dense_plain_200000", [] { return xmlLoad(densePlainDocument(200000)); }, xmlBytes, 0,
            "200000 CVkStringW"},
        // Strings, whose wide text takes four bytes a character: one of 8 MB, and 2,000 of 4,000 characters.
        Row{"xml_one_long_string", [] { return xmlLoad(longStringsDocument(1, 8'000'000)); }, xmlBytes, 0,
            "1 CVkStringW"},
        Row{"xml_long_strings_2000", [] { return xmlLoad(longStringsDocument(2000, 4000)); }, xmlBytes, 0,
            "2000 CVkStringW"},
        // The binary form: levels that name the record type (98 bytes for 76 nodes each), records written
        // whole, and the densest plain items (3 bytes and an index entry each).
        Row{"lite_record_levels_5000",
            [] {
                ZanTest::recordLevelsBlock(block, 5000);
                return treeBuild();
            },
            blockBytes, -9, "7"},
        Row{"lite_record_levels_20000",
            [] {
                ZanTest::recordLevelsBlock(block, 20000);
                return treeBuild();
            },
            blockBytes, -9, "7"},
        Row{"lite_saved_records_1000",
            [] {
                ZanTest::savedRecordsBlock(block, 1000);
                return treeBuild();
            },
            blockBytes, 0, "1000 RVkPictureMetadata"},
        Row{"lite_dense_200000",
            [] {
                denseBlock(200000);
                return treeBuild();
            },
            blockBytes, 0, "200000 bool"}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
