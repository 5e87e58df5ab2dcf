#include <legacy/CVkXMLAPI.h>

#include <legacy/CVkStringA.h>
#include <legacy/detail/VkVariantDetail.h>

#include <expat.h>

#include <cstdint>
#include <cwchar>
#include <string>

namespace ZanLegacy {
namespace {

// The references that escaping writes and unescaping replaces, in the order of replacement, and the
// characters they stand for.
constexpr const wchar_t* kReferences[] = {L"&#x003C;", L"&#x0022;", L"&#x000d;", L"&#x000a;", L"&#x0026;"};
constexpr wchar_t kReferenced[] = {L'<', L'"', L'\r', L'\n', L'&'};
constexpr std::size_t kReferenceCount = sizeof(kReferenced) / sizeof(kReferenced[0]);
constexpr std::size_t kReferenceLength = 8;

// Control characters that XML cannot carry in an attribute are moved to this private-use block.
constexpr std::uint32_t kControlBase = 0xF0000;

bool beginsReference(const wchar_t* p) {
    for (const wchar_t* reference : kReferences)
        if (std::wcsncmp(p, reference, kReferenceLength) == 0)
            return true;
    return false;
}

// Code points that an XML document cannot hold at all, not even as a character reference.
bool outsideXml(std::uint32_t c) {
    return (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF;
}

bool isPlainList(const CVkVariant& node) {
    return node.GetRunType().GetName() == "CVkListVariant";
}

// Gives node, which holds no value, the kind that a runtype attribute names and the name: a string when
// there is none, no value for "unknown", a registered run type as such (its sample's defaults), anything
// else a plain list. Made in place, so that a record's members are copied once. The node's type-change
// flag is left as it was.
void makeKind(CVkVariant& node, const CVkStringA& runtype, const CVkStringW& name) {
    const bool previous = node.EnableTypeChange(true);
    if (runtype.IsEmpty()) {
        node = CVkStringW();
    } else if (!(runtype == "unknown")) {
        const CVkVariantRunType type(runtype);
        if (CVkVariant::GetRunTypeIndex(type, false) != 0xFFFFFFFFu)
            node = CVkVariant::GetRunTypeSample(type);
        else
            node = CVkListVariant();
    }
    node.SetName(name);
    node.EnableTypeChange(previous);
}

// The nodes that makeKind builds for runtype.
std::size_t nodesOfKind(SVkXMLParseState& state, const CVkStringA& runtype) {
    if (runtype.IsEmpty() || runtype == "unknown")
        return 1;
    return detail::SampleTreeNodes(state.sampleNodes, CVkVariantRunType(runtype));
}

// The first of the elements that entry's list held when it was entered that is named name, or null.
CVkVariant* findEntered(SVkXMLParseState::Entry& entry, const wchar_t* name) {
    if (!entry.names) {
        // Built once: a list entered again may hold many elements, each looked up by the next ones.
        auto names = std::make_unique<std::unordered_map<std::wstring_view, CVkVariant*>>();
        names->reserve(static_cast<std::size_t>(entry.marker));
        for (int i = 0; i < entry.marker; ++i)
            if (CVkVariant* element = entry.node->IndexPtr(i))
                names->emplace(
                    std::wstring_view(element->GetName().GetString(), element->GetName().GetLength()),
                    element);
        entry.names = std::move(names);
    }
    const auto it = entry.names->find(std::wstring_view(name));
    return it == entry.names->end() ? nullptr : it->second;
}

} // namespace

void SVkXMLParseState::Fail(int failure) {
    if (status == kParsing || status == kDone)
        status = failure;
    if (parser)
        XML_StopParser(static_cast<XML_Parser>(parser), XML_FALSE);
}

void CVkXMLAPI::StartElement(void* statePtr, const wchar_t* name, const wchar_t** attributes) {
    auto& state = *static_cast<SVkXMLParseState*>(statePtr);
    if (state.status != SVkXMLParseState::kParsing)
        return;
    CVkVariant& root = *state.root;

    if (state.depth == -1) {
        bool versioned = false;
        for (const wchar_t** a = attributes; a && a[0] && a[1]; a += 2)
            if (zan_wcsicmp(a[0], L"version") == 0 && zan_wcsicmp(a[1], L"1.0") == 0)
                versioned = true;
        if (zan_wcsicmp(name, L"variant") == 0 && versioned) {
            state.depth = 0;
            return;
        }
        const bool previous = root.EnableTypeChange(true);
        root.MakeNull();
        root.EnableTypeChange(previous);
        state.Fail(zan_wcsicmp(name, L"variant") == 0 ? SVkXMLParseState::kBadVersion
                                                      : SVkXMLParseState::kNotVariant);
        return;
    }
    if (state.depth >= SVkXMLParseState::kMaxDepth) {
        state.Fail(SVkXMLParseState::kTooDeep);
        return;
    }

    CVkStringA runtype;
    const wchar_t* value = nullptr;
    for (const wchar_t** a = attributes; a && a[0] && a[1]; a += 2) {
        if (zan_wcsicmp(a[0], L"runtype") == 0)
            runtype = a[1];
        else if (zan_wcsicmp(a[0], L"value") == 0)
            value = a[1];
    }
    const CVkStringW elementName(name);

    // A node made for the element (not one filled in place) is paid for from the budget first.
    const auto affordNew = [&] {
        if (detail::TakeTreeNodes(state.nodesLeft, nodesOfKind(state, runtype)))
            return true;
        state.Fail(SVkXMLParseState::kTooLarge);
        return false;
    };
    SVkXMLParseState::Entry entry{nullptr, 0, nullptr, nullptr};
    if (state.depth == 0) {
        if (!affordNew())
            return;
        state.savedTypeChange = root.EnableTypeChange(true);
        state.rootEntered = true;
        root.MakeNull();
        makeKind(root, runtype, elementName);
        entry.node = &root;
    } else {
        SVkXMLParseState::Entry& parentEntry = state.stack.back();
        CVkVariant& parent = *parentEntry.node;
        if (!isPlainList(parent)) {
            // A record takes only its own members; a scalar or a node without a value takes nothing.
            entry.node = parent.SearchFixedOneLevel(name);
        } else {
            if (parentEntry.marker > 0)
                entry.node = findEntered(parentEntry, name);
            if (!entry.node) {
                if (!affordNew())
                    return;
                CVkVariant& added = parent.Append(CVkVariant());
                if (&added != &undefVariant()) {
                    makeKind(added, runtype, elementName);
                    entry.node = &added;
                }
            }
        }
        if (!entry.node) {
            if (!affordNew())
                return;
            entry.owned = std::make_unique<CVkVariant>();
            makeKind(*entry.owned, runtype, elementName);
            entry.node = entry.owned.get();
        }
    }
    entry.marker = entry.owned ? SVkXMLParseState::kDiscard : entry.node->GetCount();

    if (value) {
        CVkStringW text(value);
        if (entry.node->GetRunType().GetName() == "CVkStringW")
            RevalidateXML_AttValue(text);
        entry.node->Read(text);
    }
    state.stack.push_back(std::move(entry));
    ++state.depth;
}

void CVkXMLAPI::EndElement(void* statePtr, const wchar_t* /*name*/) {
    auto& state = *static_cast<SVkXMLParseState*>(statePtr);
    if (state.status != SVkXMLParseState::kParsing)
        return;
    --state.depth;
    if (state.depth >= 1) {
        state.stack.pop_back(); // destroys a discarded node with its subtree
    } else if (state.depth == 0) {
        state.root->EnableTypeChange(state.savedTypeChange);
        state.rootEntered = false;
        state.status = SVkXMLParseState::kDone;
    }
}

void CVkXMLAPI::ValidateXML_AttValue(CVkStringW& value) {
    const wchar_t* text = value.GetString();
    std::wstring out;
    out.reserve(value.GetLength());
    for (const wchar_t* p = text; *p; ++p) {
        const auto c = static_cast<std::uint32_t>(*p);
        switch (c) {
        case '<':
            out += kReferences[0];
            break;
        case '"':
            out += kReferences[1];
            break;
        case '\r':
            out += kReferences[2];
            break;
        case '\n':
            out += kReferences[3];
            break;
        case '\t':
            // A literal TAB would reach the reader as a blank (attribute value normalisation).
            out += L"&#x0009;";
            break;
        case '&':
            out += kReferences[4];
            // The parser decodes the reference, then unescaping replaces the reference texts once
            // more; an ampersand that begins such a text in the value is written so that it comes
            // out of the parser as "&#x0026;" and out of unescaping as itself.
            if (beginsReference(p))
                out += kReferences[4] + 1;
            break;
        default:
            if (c < 32)
                out += static_cast<wchar_t>(kControlBase + c);
            else if (outsideXml(c))
                out += L'\xFFFD';
            else
                out += static_cast<wchar_t>(c);
        }
    }
    value = out;
}

void CVkXMLAPI::RevalidateXML_AttValue(CVkStringW& value) {
    std::wstring text(value.GetString(), value.GetLength());
    bool changed = false;
    for (wchar_t& ch : text) {
        const auto c = static_cast<std::uint32_t>(ch);
        if (c >= kControlBase && c < kControlBase + 32) {
            const std::uint32_t control = c - kControlBase;
            if (control != '\t' && control != '\n' && control != '\r') {
                ch = static_cast<wchar_t>(control);
                changed = true;
            }
        }
    }
    if (changed)
        value = text;
    if (value.Find(L'&') < 0)
        return;
    for (std::size_t i = 0; i < kReferenceCount; ++i) {
        const wchar_t replacement[2] = {kReferenced[i], 0};
        value.Replace(kReferences[i], replacement);
    }
}

} // namespace ZanLegacy
