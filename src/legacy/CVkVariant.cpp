/*
 * Implements the value side of CVkVariant: construction, naming, the type-change guard,
 * assignment, comparison and the typed getters. Each node owns its value through m_data, a
 * CVkVariantData whose concrete CVkVariantDataT<T> is found by dynamic_cast (valueOf), so the
 * getters try the stored kinds in a fixed order and convert. Assignment stores in place when the
 * kind matches and otherwise replaces m_data only when m_typeChangeEnabled is set, printing a
 * diagnostic instead. Comparisons with plain values go through the getters and so share their
 * conversions. undefVariant is one function-local static, recognised by address.
 */
#include <legacy/CVkVariant.h>

#include <io/detail/Utf8.h>
#include <legacy/VkDiagnostics.h>
#include <legacy/detail/VkVariantDetail.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace ZanLegacy {

namespace {

// Refusal messages passed to assignValue: the int and long assignments print their own wording,
// every other kind prints kAssignOther.
constexpr const wchar_t* kAssignInt =
    L"Error: CVkVariant::operator=, can't do assignment - type change not enabled";
constexpr const wchar_t* kAssignLong = L"Error: can't do assignment, type change not enabled.";
constexpr const wchar_t* kAssignOther = L"Error: can't do assignment, type change not enabled";

// Text given as UTF-8: a byte at which no valid sequence starts stands as U+FFFD, so that the value holds
// Unicode scalars only (as every writer requires) and keeps the text after it.
CVkStringW wideFromUtf8(const char* text) {
    // A null pointer gives an empty string rather than a node without a value.
    if (!text)
        return CVkStringW();
    return CVkStringW(Zan::detail::utf8ToWide(text, Zan::detail::Utf8Policy::Replace).c_str());
}

// Validates a copy, since ValidateName edits its argument and the constructors receive the name by
// const reference.
CVkStringW validated(const CVkStringW& name) {
    CVkStringW copy(name);
    CVkVariant::ValidateName(copy);
    return copy;
}

template <class T>
std::unique_ptr<CVkVariantData> makeData(const T& value) {
    return std::make_unique<CVkVariantDataT<T>>(value);
}

template <class T>
const T* valueOf(const CVkVariantData* data) {
    // dynamic_cast of a null pointer yields null, so a node without a value and a node of another
    // kind both give null here and callers need no separate check.
    const auto* typed = dynamic_cast<const CVkVariantDataT<T>*>(data);
    return typed ? &typed->GetValue() : nullptr;
}

// ok is optional in every getter, so every write to it goes through this null check.
void setOk(bool* ok, bool value) {
    if (ok)
        *ok = value;
}

// Little-endian integer of the first n bytes.
std::uint64_t littleEndian(const unsigned char* bytes, unsigned n) {
    // Byte i lands at bit 8*i: the bytes 01 02 give 0x0201.
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i)
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// Doubles convert to integers truncated toward zero and saturated at the target's range; NaN gives 0.
std::int64_t saturateInt64(double v) {
    // The bounds 2^63 and -2^63 are exact doubles. The cast is reached only strictly inside them,
    // where truncation toward zero is defined.
    if (std::isnan(v))
        return 0;
    if (v >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

template <class R>
R fromDouble(double v) {
    // For int the limits are 2^31 and -2^31-1. So -2147483648.7 still truncates to INT_MIN through
    // the cast, while -2147483649.0 and below saturate.
    if constexpr (std::is_same_v<R, int>) {
        if (std::isnan(v))
            return 0;
        if (v >= 2147483648.0)
            return std::numeric_limits<int>::max();
        if (v <= -2147483649.0)
            return std::numeric_limits<int>::min();
        return static_cast<int>(v);
    } else if constexpr (std::is_same_v<R, unsigned long>) {
        // Values from 2^63 up are cast directly and saturate at the maximum from 2^64 on. Smaller
        // values go through saturateInt64 and are then converted to unsigned long.
        if (!std::isnan(v) && v >= 9223372036854775808.0)
            return v >= 18446744073709551616.0 ? std::numeric_limits<unsigned long>::max()
                                               : static_cast<unsigned long>(v);
        return static_cast<unsigned long>(saturateInt64(v));
    } else {
        // int64, and uint32 as the low 32 bits of the signed 64-bit value.
        return static_cast<R>(saturateInt64(v));
    }
}

// The integer getters share one conversion: integer sources give their bits widened with their own
// signedness, and the result keeps the low bits that fit.
template <class R>
R getInteger(const CVkVariantData* data, bool* ok, R failure, const wchar_t* message) {
    // ok starts true and is cleared only on the two failure paths. Worked case: an int -1 read as
    // unsigned long widens to int64 -1, giving 0xFFFFFFFFFFFFFFFF. An unsigned 0xFFFFFFFF read as
    // int keeps the low 32 bits and gives -1.
    setOk(ok, true);
    constexpr unsigned width = sizeof(R);
    if (const int* v = valueOf<int>(data))
        return static_cast<R>(static_cast<std::uint64_t>(static_cast<std::int64_t>(*v)));
    if (const unsigned* v = valueOf<unsigned>(data))
        return static_cast<R>(static_cast<std::uint64_t>(*v));
    if (const long* v = valueOf<long>(data))
        return static_cast<R>(static_cast<std::uint64_t>(*v));
    if (const unsigned long* v = valueOf<unsigned long>(data))
        return static_cast<R>(*v);
    if (const double* v = valueOf<double>(data))
        return fromDouble<R>(*v);
    if (const bool* v = valueOf<bool>(data))
        return static_cast<R>(*v ? 1 : 0);
    if (void* const* v = valueOf<void*>(data))
        return static_cast<R>(reinterpret_cast<std::uintptr_t>(*v));
    // Text is parsed by the data class of R itself, so the accepted forms are those of its Read;
    // the result is that object's value after Read.
    if (const CVkStringW* v = valueOf<CVkStringW>(data)) {
        CVkVariantDataT<R> parsed;
        parsed.Read(*v);
        return parsed.GetValue();
    }
    if (const CVkByteArray* v = valueOf<CVkByteArray>(data)) {
        // An array shorter than R fails without a diagnostic. A longer one uses only its first
        // sizeof(R) bytes: 2A 00 00 00 FF read as int gives 42.
        if (v->GetSize() < width) {
            setOk(ok, false);
            return failure;
        }
        return static_cast<R>(littleEndian(v->GetData(), width));
    }
    setOk(ok, false);
    VkPrintDiagnostic(message);
    return failure;
}

} // namespace

// Created on first call and shared by the whole process; isUndef tests a node's address against
// it.
CVkVariant& undefVariant() {
    static CVkVariant undefined;
    return undefined;
}

// Construction.

CVkVariant::CVkVariant() = default;
// Each value constructor stores a fresh data object of the overload's exact type. An int argument
// gives int data, and later assignments of another kind count as a kind change.
CVkVariant::CVkVariant(const int& value, const CVkStringW& name)
    : m_data(makeData(value)), m_name(validated(name)) {}
CVkVariant::CVkVariant(const unsigned int& value, const CVkStringW& name)
    : m_data(makeData(value)), m_name(validated(name)) {}
CVkVariant::CVkVariant(const long& value, const CVkStringW& name)
    : m_data(makeData(value)), m_name(validated(name)) {}
CVkVariant::CVkVariant(const unsigned long& value, const CVkStringW& name)
    : m_data(makeData(value)), m_name(validated(name)) {}
CVkVariant::CVkVariant(const double& value, const CVkStringW& name)
    : m_data(makeData(value)), m_name(validated(name)) {}
CVkVariant::CVkVariant(const bool& value, const CVkStringW& name)
    : m_data(makeData(value)), m_name(validated(name)) {}
CVkVariant::CVkVariant(void* const& value, const CVkStringW& name)
    : m_data(makeData(value)), m_name(validated(name)) {}
// Both char pointer forms convert through wideFromUtf8, so a null pointer gives an empty string
// value, not a node without a value.
CVkVariant::CVkVariant(char* const& value, const CVkStringW& name)
    : m_data(makeData(wideFromUtf8(value))), m_name(validated(name)) {}
CVkVariant::CVkVariant(wchar_t* const& value, const CVkStringW& name)
    : m_data(makeData(CVkStringW(value))), m_name(validated(name)) {}
CVkVariant::CVkVariant(const char* value, const CVkStringW& name)
    : m_data(makeData(wideFromUtf8(value))), m_name(validated(name)) {}
CVkVariant::CVkVariant(const wchar_t* value, const CVkStringW& name)
    : m_data(makeData(CVkStringW(value))), m_name(validated(name)) {}
CVkVariant::CVkVariant(const CVkStringW& value, const CVkStringW& name)
    : m_data(makeData(value)), m_name(validated(name)) {}
CVkVariant::CVkVariant(const CVkByteArray& value, const CVkStringW& name)
    : m_data(makeData(value)), m_name(validated(name)) {}
// Lists use the dedicated list data class rather than CVkVariantDataT, which is what asList looks
// for.
CVkVariant::CVkVariant(const CVkListVariant& value, const CVkStringW& name)
    : m_data(std::make_unique<CVkVariantDataCVkListVariant>(value)), m_name(validated(name)) {}

// The registry supplies the value: the node gets a clone of the registered sample's data, and
// stays without a value when the sample has none.
CVkVariant::CVkVariant(const CVkVariantRunType& rt, const CVkStringW& name) : m_name(validated(name)) {
    const CVkVariant& sample = GetRunTypeSample(rt);
    if (sample.m_data)
        m_data.reset(sample.m_data->Clone());
}

// copyData deep-copies, so a list value brings copies of all its members; the name is copied
// without validation.
CVkVariant::CVkVariant(const CVkVariant& other)
    : m_data(other.m_data ? CVkListVariant::copyData(*other.m_data) : nullptr), m_name(other.m_name),
      m_typeChangeEnabled(other.m_typeChangeEnabled) {}

CVkVariant::~CVkVariant() = default;

bool CVkVariant::isUndef() const {
    return this == &undefVariant();
}

// Null for a node without a value or with a non-list value.
CVkVariantDataCVkListVariant* CVkVariant::asList() const {
    return dynamic_cast<CVkVariantDataCVkListVariant*>(m_data.get());
}

// Names.

int CVkVariant::SetName(const CVkStringW& name) {
    // The undefined variant keeps its empty name, and 0 is reported for it.
    if (isUndef())
        return 0;
    m_name = name;
    return ValidateName(m_name);
}

// Worked case: "9a b" becomes "_a_b". A digit is allowed only after the first position and a space
// nowhere; the result is 1.
int CVkVariant::ValidateName(CVkStringW& name) {
    if (name.IsEmpty()) {
        name = L"no_name";
        return 1;
    }
    const auto letter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
    // Works on a std::wstring copy and assigns back only when some character changed, so a valid
    // name is left as it was.
    std::wstring text(name.GetString(), name.GetLength());
    bool changed = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        const bool valid =
            letter(c) || c == L'_' || (i > 0 && ((c >= L'0' && c <= L'9') || c == L'-' || c == L'.'));
        if (!valid) {
            text[i] = L'_';
            changed = true;
        }
    }
    if (!changed)
        return 0;
    name = text;
    return 1;
}

// Value and kind.

const CVkVariantRunType& CVkVariant::GetRunType() const {
    // A node without a value reports the unknown run type.
    return m_data ? m_data->GetRunType() : CVkVariantRunType::GetUnknown();
}

void* CVkVariant::GetValueVoidPtr() {
    return m_data ? m_data->GetValueVoidPtr() : nullptr;
}

int CVkVariant::Write(CVkStringW& text) const {
    return m_data ? m_data->Write(text) : 0;
}

// Without a value there is no data object to parse into, so Read returns 0 and the node stays
// empty.
int CVkVariant::Read(const CVkStringW& text) {
    return m_data ? m_data->Read(text) : 0;
}

int CVkVariant::Read(const wchar_t* text) {
    return m_data ? m_data->Read(text) : 0;
}

// The undefined variant ignores the request, so its flag stays false and it can never change kind;
// the previous flag is still returned.
bool CVkVariant::EnableTypeChange(bool enable) {
    const bool previous = m_typeChangeEnabled;
    if (!isUndef())
        m_typeChangeEnabled = enable;
    return previous;
}

void CVkVariant::MakeNull() {
    // Dropping the value counts as a kind change and is refused the same way.
    if (!m_typeChangeEnabled) {
        VkPrintDiagnostic(L"Error: CVkVariant::MakeNull()), type change not enabled!");
        return;
    }
    m_data.reset();
}

// Assignment.

template <class T>
CVkVariant& CVkVariant::assignValue(const T& value, const wchar_t* refusal) {
    // Only an exact CVkVariantDataT<T> match stores in place; an int node assigned a long is a
    // kind change and needs the flag.
    if (auto* same = dynamic_cast<CVkVariantDataT<T>*>(m_data.get())) {
        same->SetValue(value);
        return *this;
    }
    if (!m_typeChangeEnabled) {
        VkPrintDiagnostic(refusal);
        return *this;
    }
    m_data = makeData(value);
    return *this;
}

CVkVariant& CVkVariant::operator=(const int& value) {
    return assignValue(value, kAssignInt);
}
CVkVariant& CVkVariant::operator=(const unsigned int& value) {
    return assignValue(value, kAssignOther);
}
CVkVariant& CVkVariant::operator=(const long& value) {
    return assignValue(value, kAssignLong);
}
CVkVariant& CVkVariant::operator=(const unsigned long& value) {
    return assignValue(value, kAssignOther);
}
CVkVariant& CVkVariant::operator=(const double& value) {
    return assignValue(value, kAssignOther);
}
CVkVariant& CVkVariant::operator=(const bool& value) {
    return assignValue(value, kAssignOther);
}
CVkVariant& CVkVariant::operator=(void* const& value) {
    return assignValue(value, kAssignOther);
}
CVkVariant& CVkVariant::operator=(const CVkStringW& value) {
    return assignValue(value, kAssignOther);
}
CVkVariant& CVkVariant::operator=(const wchar_t* value) {
    return assignValue(CVkStringW(value), kAssignOther);
}
CVkVariant& CVkVariant::operator=(const char* value) {
    return assignValue(wideFromUtf8(value), kAssignOther);
}
CVkVariant& CVkVariant::operator=(const CVkByteArray& value) {
    return assignValue(value, kAssignOther);
}

CVkVariant& CVkVariant::operator=(const CVkListVariant& value) {
    CVkVariantDataCVkListVariant* list = asList();
    // A record-typed list counts as a different kind from the plain list here and is replaced only
    // with type change on.
    if (list && list->GetRunType() == CVkVariantDataCVkListVariant::GetOrigRunType()) {
        list->GetList().SetValue(value);
        return *this;
    }
    if (!m_typeChangeEnabled) {
        VkPrintDiagnostic(kAssignOther);
        return *this;
    }
    // Built before the old value goes: value may lie inside it.
    m_data = std::make_unique<CVkVariantDataCVkListVariant>(value);
    return *this;
}

CVkVariant& CVkVariant::operator=(const CVkVariant& source) {
    // Self-assignment, or two nodes sharing one data object, does nothing.
    if (&source == this || m_data.get() == source.m_data.get())
        return *this;
    if (source.m_data) {
        // With equal run types the value is copied into the existing data object, which keeps its
        // own identity.
        if (m_data && m_data->GetRunType() == source.m_data->GetRunType()) {
            source.m_data->GetValueCopy(*m_data);
            return *this;
        }
        if (!m_typeChangeEnabled) {
            // Both run-type names are narrow strings, printed through %hs.
            detail::VkPrintFormatted(
                512, L"Error: can't do assignment from type: %hs to: %hs, type change not enabled!",
                source.GetRunType().GetName().GetString(), GetRunType().GetName().GetString());
            return *this;
        }
        // Copy first, then replace: source may be a member of this node.
        m_data = CVkListVariant::copyData(*source.m_data);
        return *this;
    }
    // A source without a value clears this node's value, which again needs the flag.
    if (!m_typeChangeEnabled) {
        VkPrintDiagnostic(L"Error: can't do assignment, type change not enabled!");
        return *this;
    }
    m_data.reset();
    return *this;
}

// Comparison.

bool CVkVariant::operator==(const CVkVariant& other) const {
    // With either side empty, the nodes are equal only when both are empty; otherwise the data
    // classes' Eq decides.
    if (!m_data || !other.m_data)
        return !m_data && !other.m_data;
    return m_data->Eq(*other.m_data);
}
bool CVkVariant::operator!=(const CVkVariant& other) const {
    return !(*this == other);
}

namespace {

// A plain-value comparison: the getter must succeed and its result equal the value.
template <class T, class Getter, class Equal>
bool equalsVia(const CVkVariant& v, Getter get, const T& value, Equal equal) {
    // A failed conversion makes == false even when the failure value matches: a node without a
    // value does not equal -1, though GetVk_int32 returns -1 for it.
    bool ok = false;
    const auto got = (v.*get)(&ok);
    return ok && equal(got, value);
}

constexpr auto kSame = [](const auto& a, const auto& b) { return a == b; };

} // namespace

bool CVkVariant::operator==(const int& value) const {
    return equalsVia(*this, &CVkVariant::GetVk_int32, value, kSame);
}
bool CVkVariant::operator==(const unsigned int& value) const {
    return equalsVia(*this, &CVkVariant::GetVk_uint32, value, kSame);
}
bool CVkVariant::operator==(const long& value) const {
    return equalsVia(*this, &CVkVariant::GetVk_int64, value, kSame);
}
bool CVkVariant::operator==(const unsigned long& value) const {
    return equalsVia(*this, &CVkVariant::GetVk_uint64, value, kSame);
}
bool CVkVariant::operator==(const double& value) const {
    // Doubles compare through AlmostEqual rather than exact equality.
    return equalsVia(*this, &CVkVariant::GetDouble, value,
                     [](double a, double b) { return AlmostEqual(a, b, 3); });
}
bool CVkVariant::operator==(const bool& value) const {
    return equalsVia(*this, &CVkVariant::GetBool, value, kSame);
}
bool CVkVariant::operator==(void* const& value) const {
    return equalsVia(*this, &CVkVariant::GetVoidPtr, value, kSame);
}
bool CVkVariant::operator==(const CVkStringW& value) const {
    // GetCVkStringW is the node's written text, so any kind with a text form can compare equal to
    // a string.
    return equalsVia(*this, &CVkVariant::GetCVkStringW, value,
                     [](const CVkStringW& a, const CVkStringW& b) { return a.Equals(b); });
}
bool CVkVariant::operator==(const wchar_t* value) const {
    return *this == CVkStringW(value);
}
bool CVkVariant::operator==(const char* value) const {
    // char text is converted as in the constructors, with U+FFFD for bad bytes, before comparing.
    return *this == wideFromUtf8(value);
}
bool CVkVariant::operator==(const CVkByteArray& value) const {
    return equalsVia(*this, &CVkVariant::GetCVkByteArray, value, kSame);
}
bool CVkVariant::operator==(const CVkListVariant& value) const {
    // Only a list node compares with a list. The argument is wrapped in a plain list data object
    // so that the list data class's Eq compares the two.
    const CVkVariantDataCVkListVariant* list = asList();
    if (!list) {
        VkPrintDiagnostic(L"Error: invalid variant type for array operation.");
        return false;
    }
    const CVkVariantDataCVkListVariant plain(value);
    return list->Eq(plain);
}

bool CVkVariant::operator!=(const int& value) const {
    return !(*this == value);
}
bool CVkVariant::operator!=(const unsigned int& value) const {
    return !(*this == value);
}
bool CVkVariant::operator!=(const long& value) const {
    return !(*this == value);
}
bool CVkVariant::operator!=(const unsigned long& value) const {
    return !(*this == value);
}
bool CVkVariant::operator!=(const double& value) const {
    return !(*this == value);
}
bool CVkVariant::operator!=(const bool& value) const {
    return !(*this == value);
}
bool CVkVariant::operator!=(void* const& value) const {
    return !(*this == value);
}
bool CVkVariant::operator!=(const CVkStringW& value) const {
    return !(*this == value);
}
bool CVkVariant::operator!=(const wchar_t* value) const {
    return !(*this == value);
}
bool CVkVariant::operator!=(const char* value) const {
    return !(*this == value);
}
bool CVkVariant::operator!=(const CVkByteArray& value) const {
    return !(*this == value);
}
bool CVkVariant::operator!=(const CVkListVariant& value) const {
    return !(*this == value);
}

// Typed getters.

int CVkVariant::GetVk_int32(bool* ok) const {
    // Failure values are -1 for the signed getters and 0 for the unsigned ones.
    return getInteger<int>(m_data.get(), ok, -1, L"Can't convert to vk_int32!");
}

unsigned int CVkVariant::GetVk_uint32(bool* ok) const {
    return getInteger<unsigned int>(m_data.get(), ok, 0u, L"Can't convert to vk_uint32!");
}

long CVkVariant::GetVk_int64(bool* ok) const {
    return getInteger<long>(m_data.get(), ok, -1L, L"Can't convert to vk_int64!");
}

unsigned long CVkVariant::GetVk_uint64(bool* ok) const {
    return getInteger<unsigned long>(m_data.get(), ok, 0UL, L"Can't convert to vk_uint64!");
}

// The kinds are tried in the same order as getInteger, without void*. An int64 or uint64 beyond
// 2^53 can lose precision in the conversion.
double CVkVariant::GetDouble(bool* ok) const {
    setOk(ok, true);
    const CVkVariantData* data = m_data.get();
    if (const int* v = valueOf<int>(data))
        return *v;
    if (const unsigned* v = valueOf<unsigned>(data))
        return *v;
    if (const long* v = valueOf<long>(data))
        return static_cast<double>(*v);
    if (const unsigned long* v = valueOf<unsigned long>(data))
        return static_cast<double>(*v);
    if (const double* v = valueOf<double>(data))
        return *v;
    if (const bool* v = valueOf<bool>(data))
        return *v ? 1.0 : 0.0;
    if (const CVkStringW* v = valueOf<CVkStringW>(data)) {
        CVkVariantDataDouble parsed;
        parsed.Read(*v);
        return parsed.GetValue();
    }
    // Needs at least 8 bytes, whose little-endian bits are copied into the double. With IEEE
    // doubles, 00 00 00 00 00 00 F0 3F gives 1.0.
    if (const CVkByteArray* v = valueOf<CVkByteArray>(data)) {
        if (v->GetSize() < 8) {
            setOk(ok, false);
            return 0.0;
        }
        const std::uint64_t bits = littleEndian(v->GetData(), 8);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    setOk(ok, false);
    VkPrintDiagnostic(L"Can't convert to double!");
    return 0.0;
}

bool CVkVariant::GetBool(bool* ok) const {
    setOk(ok, true);
    const CVkVariantData* data = m_data.get();
    if (const int* v = valueOf<int>(data))
        return *v != 0;
    if (const unsigned* v = valueOf<unsigned>(data))
        return *v != 0;
    if (const long* v = valueOf<long>(data))
        return *v != 0;
    if (const unsigned long* v = valueOf<unsigned long>(data))
        return *v != 0;
    if (const double* v = valueOf<double>(data))
        return *v != 0.0;
    if (const bool* v = valueOf<bool>(data))
        return *v;
    if (void* const* v = valueOf<void*>(data))
        return *v != nullptr;
    // Text goes through CVkVariantDataBool's Read, so the forms it accepts decide the result.
    if (const CVkStringW* v = valueOf<CVkStringW>(data)) {
        CVkVariantDataBool parsed;
        parsed.Read(*v);
        return parsed.GetValue();
    }
    if (const CVkByteArray* v = valueOf<CVkByteArray>(data)) {
        // Only the first byte counts, and an empty array fails without a diagnostic.
        if (v->GetSize() < 1) {
            setOk(ok, false);
            return false;
        }
        return v->GetData()[0] != 0;
    }
    setOk(ok, false);
    VkPrintDiagnostic(L"Can't convert to bool!");
    return false;
}

void* CVkVariant::GetVoidPtr(bool* ok) const {
    setOk(ok, true);
    // A byte array yields its data pointer instead of a copy of the bytes.
    if (void* const* v = valueOf<void*>(m_data.get()))
        return *v;
    if (const CVkByteArray* v = valueOf<CVkByteArray>(m_data.get()))
        return v->GetData();
    setOk(ok, false);
    VkPrintDiagnostic(L"Can't convert to void*!");
    return nullptr;
}

CVkStringW CVkVariant::GetCVkStringW(bool* ok) const {
    CVkStringW text;
    // Only a Write result of exactly 1 counts as success; a node without a value writes 0 and so
    // gives an empty string with ok false.
    const bool written = Write(text) == 1;
    setOk(ok, written);
    return written ? text : CVkStringW();
}

CVkByteArray CVkVariant::GetCVkByteArray(bool* ok) const {
    setOk(ok, true);
    if (const CVkByteArray* v = valueOf<CVkByteArray>(m_data.get()))
        return *v;
    // An int becomes its four bytes, least significant first: 258 gives 02 01 00 00. Any other
    // kind fails.
    if (const int* v = valueOf<int>(m_data.get())) {
        const auto bits = static_cast<std::uint32_t>(*v);
        const unsigned char bytes[4] = {
            static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
            static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
        return CVkByteArray(bytes, 4, 1024);
    }
    setOk(ok, false);
    VkPrintDiagnostic(L"Can't convert to CVkByteArray!");
    return CVkByteArray();
}

void CVkVariant::DebugVisualizersTest() {
    CVkVariant root;
    root.Append(CVkVariant(1, L"MyInt32"));
    root.Append(CVkVariant(L"StringValue", L"MyString"));
    root.Append(CVkVariant(CVkListVariant(), L"MyEmptyList"));
    CVkVariant list;
    list.Append(CVkVariant(2, L"MyInt32"));
    list.SetName(L"MyList");
    root.Append(list);
}

} // namespace ZanLegacy
