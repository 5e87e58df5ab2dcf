#pragma once

#include <io/ZanExport.h>

#include <legacy/CVkStringW.h>
#include <legacy/CVkVariant.h>

#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ZanLegacy {

// State that the element handlers of one parse share (the expat user data). One parse, one thread.
struct ZAN_EXPORT SVkXMLParseState {
    struct Entry {
        CVkVariant* node; // the node the element fills
        // The node's element count when it was entered (-1 for a non-list), or kDiscard for a node
        // made for an element that has no place in the tree; that node is owned here.
        int marker;
        std::unique_ptr<CVkVariant> owned;
        // The first of the elements the node held when it was entered under each of their names, built
        // the first time a child is looked up among them.
        std::unique_ptr<std::unordered_map<std::wstring_view, CVkVariant*>> names;
    };
    static constexpr int kDiscard = -2;

    // Values of status.
    static constexpr int kParsing = 0;
    static constexpr int kDone = 100;                // the root element has ended
    static constexpr int kNotVariant = -100;         // the document element is not "variant"
    static constexpr int kBadVersion = -101;         // the document element lacks version "1.0"
    static constexpr int kDeclarationRefused = -102; // a document type or entity declaration
    static constexpr int kTooDeep = -103;            // elements nested deeper than kMaxDepth
    static constexpr int kHandlerFailed = -104;      // a handler could not complete (out of memory)
    static constexpr int kTooLarge = -105;           // more nodes than nodesLeft allowed

    // Elements nested below "variant", the root element included, that a document may hold.
    static constexpr int kMaxDepth = CVkVariant::kMaxNestingDepth;

    std::vector<Entry> stack;
    CVkVariant* root = nullptr;
    int depth = -1; // -1 before the "variant" element
    int status = kParsing;
    bool savedTypeChange = false; // the root's type-change flag before parsing
    bool rootEntered = false;     // the root's flag is changed and must be given back
    void* parser = nullptr;       // the expat parser, stopped when the parse cannot go on
    // Nodes the tree may still gain: the loader sets a bound that follows the document's bytes; the
    // default sets none. Elements filled in place cost nothing; a new element costs its node, or for a
    // record type the nodes of the type's sample (counted once per type in sampleNodes).
    std::size_t nodesLeft = std::numeric_limits<std::size_t>::max();
    std::map<CVkVariantRunType, std::size_t> sampleNodes;

    // Sets a failing status and stops the parser, so no further handler runs.
    void Fail(int failure);
};

// The element handlers of the XML variant reader and the escaping of attribute values. Names and
// values reach the handlers as wide text. The handlers keep all their state in the state object they
// are given; they throw what allocation throws, which the parser's callbacks catch.
class ZAN_EXPORT CVkXMLAPI {
public:
    // state points to an SVkXMLParseState.
    static void StartElement(void* state, const wchar_t* name, const wchar_t** attributes);
    static void EndElement(void* state, const wchar_t* name);

    // Escapes a value in place so that it can stand between the quotation marks of an attribute and
    // comes back unchanged from the XML parser and RevalidateXML_AttValue.
    static void ValidateXML_AttValue(CVkStringW& value);
    // Undoes what the parser's own reference decoding leaves of ValidateXML_AttValue, in place.
    static void RevalidateXML_AttValue(CVkStringW& value);
};

} // namespace ZanLegacy
