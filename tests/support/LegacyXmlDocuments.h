#pragma once

// Variant documents whose cost of loading is easy to get wrong, shared by the legacy tests and the bench:
// short elements that name large record types, and lists that a document enters a second time. Each is
// loaded as the metadata bridge loads the XML metadata of version-2 native files.

#include <legacy/CVkLiteVariantR.h>
#include <legacy/CVkLiteVariantW.h>
#include <legacy/CVkSerializerXMLString.h>
#include <legacy/CVkStringA.h>
#include <legacy/CVkVariant.h>

#include <cstddef>
#include <string>

namespace ZanTest {

inline const std::string kVariantDocumentHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">";
inline const std::string kVariantDocumentTail = "</variant>";

// A plain list of n empty elements that each name the record type runType: every one of them stands for a
// whole copy of that type's sample.
inline std::string recordElementsDocument(std::size_t n, const std::string& runType = "RVkPictureMetadata") {
    std::string out = kVariantDocumentHead + "<list runtype=\"CVkListVariant\">";
    const std::string element = "<e runtype=\"" + runType + "\"/>";
    out.reserve(out.size() + n * element.size() + 64);
    for (std::size_t i = 0; i < n; ++i)
        out += element;
    return out + "</list>" + kVariantDocumentTail;
}

// The children of a list: n distinct strings e<first + i>.
inline std::string distinctChildren(std::size_t first, std::size_t n) {
    std::string out;
    for (std::size_t i = first; i < first + n; ++i)
        out += "<e" + std::to_string(i) + " runtype=\"CVkStringW\" value=\"v\"/>";
    return out;
}

// A picture-metadata record that holds the list "pPhysicalVar" twice, with n distinct children each time:
// the second time the list is entered, every child is looked up among the n it already holds.
inline std::string listEnteredAgainDocument(std::size_t n) {
    const std::string open = "<pPhysicalVar runtype=\"CVkListVariant\">";
    return kVariantDocumentHead + "<m runtype=\"RVkPictureMetadata\">" + open + distinctChildren(0, n) +
           "</pPhysicalVar>" + open + distinctChildren(n, n) + "</pPhysicalVar></m>" + kVariantDocumentTail;
}

// The same children in one list: the floor of listEnteredAgainDocument.
inline std::string oneListDocument(std::size_t n) {
    return kVariantDocumentHead +
           "<m runtype=\"RVkPictureMetadata\"><pPhysicalVar runtype=\"CVkListVariant\">" +
           distinctChildren(0, 2 * n) + "</pPhysicalVar></m>" + kVariantDocumentTail;
}

// A plain list of n picture-metadata records as the XML save writes them (every member written out).
inline std::string savedRecordsDocument(std::size_t n) {
    ZanLegacy::CVkVariant list = ZanLegacy::CVkVariant::CreateStruct(L"list", {});
    const ZanLegacy::CVkVariant record(ZanLegacy::CVkVariantRunType("RVkPictureMetadata"), L"e");
    for (std::size_t i = 0; i < n; ++i)
        list.Append(record);
    ZanLegacy::CVkStringA out;
    ZanLegacy::CVkVariant params = ZanLegacy::CVkVariant::CreateStruct(
        L"params", {ZanLegacy::CVkVariant(static_cast<void*>(&out), L"stringUTF8")});
    ZanLegacy::CVkSerializerXMLString().Save(params, list);
    return std::string(out.GetString(), out.GetLength());
}

// Loads a document as the metadata bridge does (raw UTF-8 text and its length, into a root whose type
// change is on); the loader's result.
inline int loadVariantDocument(ZanLegacy::CVkVariant& root, const std::string& text) {
    const ZanLegacy::CVkVariant params = ZanLegacy::CVkVariant::CreateStruct(
        L"params",
        {ZanLegacy::CVkVariant(const_cast<void*>(static_cast<const void*>(text.data())), L"rawStringUTF8"),
         ZanLegacy::CVkVariant(static_cast<unsigned int>(text.size()), L"rawStringLen")});
    root.EnableTypeChange(true);
    return ZanLegacy::CVkSerializerXMLString().Load(root, params);
}

// A binary block whose root holds n empty levels that each name the record type runType.
inline void recordLevelsBlock(ZanLegacy::CVkLiteVariantR& out, std::size_t n,
                              const wchar_t* runType = L"RVkPictureMetadata") {
    ZanLegacy::CVkLiteVariantW w;
    w.LevelBegin(L"list");
    for (std::size_t i = 0; i < n; ++i) {
        w.LevelBegin(L"e");
        w.Set(runType, L"__m_runType");
        w.LevelEnd();
    }
    w.Finalize(out, 0);
}

// A binary block whose root holds n picture-metadata records written whole.
inline void savedRecordsBlock(ZanLegacy::CVkLiteVariantR& out, std::size_t n) {
    ZanLegacy::CVkVariant list = ZanLegacy::CVkVariant::CreateStruct(L"list", {});
    const ZanLegacy::CVkVariant record(ZanLegacy::CVkVariantRunType("RVkPictureMetadata"), L"e");
    for (std::size_t i = 0; i < n; ++i)
        list.Append(record);
    ZanLegacy::CVkLiteVariantW w;
    w.Set(list, nullptr);
    w.Finalize(out, 0);
}

} // namespace ZanTest
