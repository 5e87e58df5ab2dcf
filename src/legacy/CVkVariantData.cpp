/*
 * Implements the value holders behind variants: one template keeps a single value of one kind
 * (integer, double, bool, pointer, wide string or byte array), and a list holder keeps member
 * variants. Each holder writes its value as text and reads it back, compares itself with another
 * holder, copies its value into a holder of the same kind, and makes a fresh holder of its kind.
 * Kinds are told apart by dynamic_cast, so mixing kinds gives false or a printed diagnostic rather
 * than a conversion. A traits template per kind supplies the run-type name, the diagnostic text
 * and the scan/print format. The list holder walks nested lists with explicit stacks while holding
 * the recursive mutex shared by list variants, and keeps a run type of its own that SetRunType may
 * replace.
 */
#include <legacy/CVkVariantData.h>

#include <legacy/Base64Coder.h>
#include <legacy/CVkStringUtils.h>
#include <legacy/CVkVariant.h>
#include <legacy/VkDiagnostics.h>
#include <legacy/detail/VkFormat.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ZanLegacy {

// Exact equality is taken first, so equal infinities match; otherwise the gap must be under ulps
// times a tolerance that grows with the larger magnitude.
bool AlmostEqual(double a, double b, int ulps) {
    if (a == b)
        return true;
    // For a = 1.0 and b = 1.0 + 2*DBL_EPSILON, scale is about DBL_EPSILON, and the gap of
    // 2*DBL_EPSILON is below 3*scale, so Eq's call with 3 reports them equal. DBL_MIN keeps scale
    // above zero when both values are near zero.
    const double scale = std::max(DBL_MIN, DBL_EPSILON * std::max(std::fabs(a), std::fabs(b)));
    return std::fabs(a - b) < ulps * scale;
}

CVkVariantData::~CVkVariantData() = default;

// The base accepts no new run type: it prints a diagnostic when rt differs from the current one
// and returns -9 in every case. The list holder overrides this and accepts any run type.
int CVkVariantData::SetRunType(const CVkVariantRunType& rt) {
    if (rt != GetRunType())
        VkPrintDiagnostic(L"Error: CVkVariantData::SetRunType(), can't set runtype!");
    return -9;
}

bool CVkVariantData::IsArray() const {
    return false;
}

namespace {

// Per kind: run-type name, message of a refused GetValueCopy, and the scanf format of the kinds that
// are read with one.
template <class T>
struct Kind;
template <>
struct Kind<int> {
    static constexpr const char* name = "vk_int32";
    static constexpr const wchar_t* copyError =
        L"Error: CVkVariantDataVk_int32::GetValueCopy(), incompatible types!";
    static constexpr const wchar_t* format = L"%d";
};
template <>
struct Kind<unsigned int> {
    static constexpr const char* name = "vk_uint32";
    static constexpr const wchar_t* copyError =
        L"Error: CVkVariantDataVk_uint32::GetValueCopy, incompatible types!";
    static constexpr const wchar_t* format = L"%u";
};
// The 64-bit kinds use %lld and %llu, so Write and Read go through Scan (long long) whatever width
// long has.
template <>
struct Kind<long> {
    static constexpr const char* name = "vk_int64";
    static constexpr const wchar_t* copyError =
        L"Error: CVkVariantDataVk_int64::GetValueCopy, incompatible types!";
    static constexpr const wchar_t* format = L"%lld";
    using Scan = long long;
};
template <>
struct Kind<unsigned long> {
    static constexpr const char* name = "vk_uint64";
    static constexpr const wchar_t* copyError =
        L"Error: CVkVariantDataVk_uint64::GetValueCopy, incompatible types!";
    static constexpr const wchar_t* format = L"%llu";
    using Scan = unsigned long long;
};
template <>
struct Kind<double> {
    static constexpr const char* name = "double";
    static constexpr const wchar_t* copyError =
        L"Error: CVkVariantDataDouble::GetValueCopy, incompatible types!";
};
template <>
struct Kind<bool> {
    static constexpr const char* name = "bool";
    static constexpr const wchar_t* copyError =
        L"Error: CVkVariantDataBool::GetValueCopy, incompatible types!";
};
template <>
struct Kind<void*> {
    static constexpr const char* name = "voidPtr";
    static constexpr const wchar_t* copyError =
        L"Error: CVkVariantVoidPtr::GetValueCopy, incompatible types!";
    static constexpr const wchar_t* format = L"%p";
};
template <>
struct Kind<CVkStringW> {
    static constexpr const char* name = "CVkStringW";
    static constexpr const wchar_t* copyError =
        L"Error: CVkVariantCVkStringW::GetValueCopy, incompatible types!";
};
template <>
struct Kind<CVkByteArray> {
    static constexpr const char* name = "CVkByteArray";
    static constexpr const wchar_t* copyError =
        L"Error: CVkVariantCVkByteAray::GetValueCopy, incompatible types!";
};

// Read passes text through this, so a null pointer reads like an empty string and never reaches
// wcscmp, swscanf or the decoder.
const wchar_t* textOf(const wchar_t* text) {
    return text ? text : L"";
}

} // namespace

template <class T>
CVkVariantDataT<T>::CVkVariantDataT() : m_value() {}

template <class T>
CVkVariantDataT<T>::CVkVariantDataT(const T& value) : m_value(value) {}

template <class T>
CVkVariantDataT<T>::~CVkVariantDataT() = default;

template <class T>
const CVkVariantRunType& CVkVariantDataT<T>::GetClassRunType() {
    // Built on first call and shared by every holder of kind T.
    static const CVkVariantRunType runType(Kind<T>::name);
    return runType;
}

template <class T>
int CVkVariantDataT<T>::Write(CVkStringW& text) const {
    if constexpr (std::is_same_v<T, CVkStringW>) {
        text = m_value;
    } else if constexpr (std::is_same_v<T, CVkByteArray>) {
        if (m_value.GetSize() == 0)
            return 0;
        Base64Coder coder;
        coder.Encode(m_value.GetData(), m_value.GetSize());
        unsigned int n = 0;
        const unsigned char* encoded = coder.EncodedBuffer(&n);
        // A null encoded buffer gives an empty string rather than reading n bytes through a null
        // pointer.
        const std::string ascii(reinterpret_cast<const char*>(encoded), encoded ? n : 0);
        text = ascii.c_str();
    } else if constexpr (std::is_same_v<T, bool>) {
        text = m_value ? L"true" : L"false";
    } else if constexpr (std::is_same_v<T, double>) {
        text = detail::FormatDouble(m_value, detail::DoubleForm::Fixed15).c_str();
    } else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, unsigned long>) {
        text.Format(Kind<T>::format, static_cast<typename Kind<T>::Scan>(m_value));
    } else {
        text.Format(Kind<T>::format, m_value);
    }
    return 1;
}

// A string holder takes the text as it is; every other kind copies it and parses through the
// pointer overload.
template <class T>
int CVkVariantDataT<T>::Read(const CVkStringW& text) {
    if constexpr (std::is_same_v<T, CVkStringW>) {
        m_value = text;
        return 1;
    } else {
        const CVkStringW copy(text);
        return Read(copy.GetString());
    }
}

// Returns 1 for every kind, even when the text does not parse. In that case integers, pointers and
// byte arrays keep their previous value, bool becomes false, and double becomes 0 because strtod
// returns 0 when nothing converts.
template <class T>
int CVkVariantDataT<T>::Read(const wchar_t* text) {
    text = textOf(text);
    if constexpr (std::is_same_v<T, CVkStringW>) {
        m_value = text;
    } else if constexpr (std::is_same_v<T, CVkByteArray>) {
        Base64Coder coder;
        coder.DecodeW(text);
        unsigned long n = 0;
        const unsigned char* bytes = coder.DecodedBuffer(&n);
        // Empty or undecodable text leaves the previous bytes in place.
        if (bytes && n > 0)
            m_value.SetData(bytes, n, CVkByteArray::eOpWriteAtStart, CVkByteArray::eAllocExact);
    } else if constexpr (std::is_same_v<T, bool>) {
        // Only the exact lower-case text "true" gives true; "TRUE" or "1" give false.
        m_value = std::wcscmp(text, L"true") == 0;
    } else if constexpr (std::is_same_v<T, double>) {
        CVkStringA utf8;
        CVkStringUtils::WtoUTF8(text, utf8);
        // strtod follows the process locale's decimal separator, so the C locale makes "1.5" read
        // the same everywhere.
        const detail::ScopedCLocale cLocale;
        m_value = std::strtod(utf8.GetString(), nullptr);
    } else {
        // Number text must not depend on the process locale.
        const detail::ScopedCLocale cLocale;
        if constexpr (std::is_same_v<T, long> || std::is_same_v<T, unsigned long>) {
            typename Kind<T>::Scan value = m_value;
            // The value changes only when exactly one field converts: "abc" keeps the old value,
            // while "12abc" gives 12.
            if (std::swscanf(text, Kind<T>::format, &value) == 1)
                m_value = static_cast<T>(value);
        } else {
            T value = m_value;
            if (std::swscanf(text, Kind<T>::format, &value) == 1)
                m_value = value;
        }
    }
    return 1;
}

template <class T>
bool CVkVariantDataT<T>::Eq(const CVkVariantData& other) const {
    // Only a holder of exactly the same instantiation can compare equal; an int holder against a
    // long holder gives false.
    const auto* same = dynamic_cast<const CVkVariantDataT*>(&other);
    if (!same)
        return false;
    if constexpr (std::is_same_v<T, double>)
        return AlmostEqual(same->m_value, m_value, 3);
    else if constexpr (std::is_same_v<T, CVkStringW>)
        return m_value.Equals(same->m_value);
    else
        return m_value == same->m_value;
}

// The target must be of the same kind, otherwise the kind's diagnostic is printed and the target
// is untouched. Copying into itself is skipped.
template <class T>
void CVkVariantDataT<T>::GetValueCopy(CVkVariantData& target) const {
    auto* same = dynamic_cast<CVkVariantDataT*>(&target);
    if (!same) {
        VkPrintDiagnostic(Kind<T>::copyError);
        return;
    }
    if (same != this)
        same->m_value = m_value;
}

// The clone is of the same kind but holds a value-initialised value; GetValueCopy is what carries
// a value over.
template <class T>
CVkVariantData* CVkVariantDataT<T>::Clone() const {
    return new CVkVariantDataT();
}

// The member definitions live only in this file, so these nine kinds are the only ones that link.
template class CVkVariantDataT<int>;
template class CVkVariantDataT<unsigned int>;
template class CVkVariantDataT<long>;
template class CVkVariantDataT<unsigned long>;
template class CVkVariantDataT<double>;
template class CVkVariantDataT<bool>;
template class CVkVariantDataT<void*>;
template class CVkVariantDataT<CVkStringW>;
template class CVkVariantDataT<CVkByteArray>;

// List data.

CVkVariantDataCVkListVariant::CVkVariantDataCVkListVariant() : m_runType(GetOrigRunType()) {}

// Both this and the default constructor take the plain-list run type; the constructor taking rt is
// the one that gives a record run type, with no members.
CVkVariantDataCVkListVariant::CVkVariantDataCVkListVariant(const CVkListVariant& members)
    : m_list(members), m_runType(GetOrigRunType()) {}

CVkVariantDataCVkListVariant::CVkVariantDataCVkListVariant(const CVkVariantRunType& rt) : m_runType(rt) {}

CVkVariantDataCVkListVariant::~CVkVariantDataCVkListVariant() = default;

const CVkVariantRunType& CVkVariantDataCVkListVariant::GetOrigRunType() {
    static const CVkVariantRunType runType("CVkListVariant");
    return runType;
}

// Nested lists add their members' texts in place. Members with no data, or whose Write does not
// return 1 (an empty byte array), add only their separating blank.
int CVkVariantDataCVkListVariant::Write(CVkStringW& text) const {
    std::lock_guard<std::recursive_mutex> lock(CVkListVariant::recursiveMutex());
    // Pre-order walk with a stack of (list, next member): nested lists contribute their members'
    // texts in place, so the result is the same as joining each list's texts by blanks.
    struct Frame {
        const CVkListVariant* list;
        std::size_t next;
    };
    std::vector<Frame> stack{{&m_list, 0}};
    std::wstring out;
    CVkStringW piece;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next >= frame.list->m_members.size()) {
            stack.pop_back();
            continue;
        }
        const CVkVariant& member = *frame.list->m_members[frame.next++];
        // next has already moved past the member, so a blank precedes every member but the first
        // of its own list. Tracing [1, [], 2]: "1", a blank before the empty list, which adds
        // nothing, then a blank and "2", giving "1  2".
        if (frame.next > 1)
            out += L' ';
        const CVkVariantData* data = member.GetData();
        if (const auto* list = dynamic_cast<const CVkVariantDataCVkListVariant*>(data)) {
            // frame is not touched after push_back, which may move the stack's storage.
            stack.push_back({&list->m_list, 0});
        } else if (data) {
            piece.Empty();
            if (data->Write(piece) == 1)
                out.append(piece.GetString(), piece.GetLength());
        }
    }
    text = out;
    return 1;
}

// List holders cannot be parsed from text; both overloads return 0 and leave the list unchanged.
int CVkVariantDataCVkListVariant::Read(const CVkStringW&) {
    return 0;
}

int CVkVariantDataCVkListVariant::Read(const wchar_t*) {
    return 0;
}

// Two lists are equal when, at every nesting level, run types and member counts agree and every
// member of this side has an equal partner.
bool CVkVariantDataCVkListVariant::Eq(const CVkVariantData& other) const {
    std::lock_guard<std::recursive_mutex> lock(CVkListVariant::recursiveMutex());
    const auto* otherList = dynamic_cast<const CVkVariantDataCVkListVariant*>(&other);
    if (!otherList)
        return false;
    // The pairs of nested lists still to compare; the result is the conjunction over all of them.
    std::vector<std::pair<const CVkVariantDataCVkListVariant*, const CVkVariantDataCVkListVariant*>> work{
        {this, otherList}};
    while (!work.empty()) {
        // The pair is copied out before pop_back, because work may grow inside the loop.
        const auto [a, b] = work.back();
        work.pop_back();
        if (a->m_runType != b->m_runType)
            return false;
        const auto& am = a->m_list.m_members;
        const auto& bm = b->m_list.m_members;
        if (am.size() != bm.size())
            return false;
        for (std::size_t i = 0; i < am.size(); ++i) {
            const CVkVariant& m = *am[i];
            const CVkVariant* partner = nullptr;
            // Members named "no_name" pair by position; others pair with the first member of the
            // other list that has the same name. So {x:1, y:2} equals {y:2, x:1}, and with
            // duplicate names every one of them pairs with the first.
            if (m.GetName().Equals(L"no_name")) {
                partner = bm[i].get();
            } else {
                for (const auto& candidate : bm)
                    if (candidate->GetName().Equals(m.GetName())) {
                        partner = candidate.get();
                        break;
                    }
            }
            if (!partner)
                return false;
            const CVkVariantData* md = m.GetData();
            const CVkVariantData* pd = partner->GetData();
            // Two members that both have no data match; if only one has none, the lists differ.
            if (!md && !pd)
                continue;
            if (!md || !pd)
                return false;
            const auto* ml = dynamic_cast<const CVkVariantDataCVkListVariant*>(md);
            const auto* pl = dynamic_cast<const CVkVariantDataCVkListVariant*>(pd);
            // A nested pair is queued rather than compared by recursion, so deep trees do not grow
            // the call stack.
            if (ml && pl)
                work.emplace_back(ml, pl);
            else if (ml || pl || !md->Eq(*pd))
                return false;
        }
    }
    return true;
}

void CVkVariantDataCVkListVariant::GetValueCopy(CVkVariantData& target) const {
    auto* list = dynamic_cast<CVkVariantDataCVkListVariant*>(&target);
    // A list of another run type (a plain list and a record, or two records) is another kind.
    if (!list || list->m_runType != m_runType) {
        VkPrintDiagnostic(
            L"Error: CVkVariantDataCVkListVariant::GetValueCopy, can't get to this type of data!");
        return;
    }
    list->m_list.SetValue(m_list);
}

// Like the scalar Clone, the list's own members are not copied: a plain list clones to an empty
// plain list, and a record clones to a copy of its run type's sample layout.
CVkVariantData* CVkVariantDataCVkListVariant::Clone() const {
    if (m_runType == GetOrigRunType())
        return new CVkVariantDataCVkListVariant();
    std::lock_guard<std::recursive_mutex> lock(CVkListVariant::recursiveMutex());
    const CVkVariant& sample = CVkVariant::GetRunTypeSample(m_runType);
    const auto* sampleList = dynamic_cast<const CVkVariantDataCVkListVariant*>(sample.GetData());
    // A run type without a list sample has no layout to copy: the clone is a plain list.
    if (!sampleList)
        return new CVkVariantDataCVkListVariant();
    // The unique_ptr frees the clone if copyMembers throws.
    auto clone = std::make_unique<CVkVariantDataCVkListVariant>(m_runType);
    CVkListVariant::copyMembers(sampleList->m_list, clone->m_list);
    return clone.release();
}

// Any run type is accepted, and 0 is returned where the base class refuses with -9.
int CVkVariantDataCVkListVariant::SetRunType(const CVkVariantRunType& rt) {
    m_runType = rt;
    return 0;
}

bool CVkVariantDataCVkListVariant::IsArray() const {
    return true;
}

} // namespace ZanLegacy
