// Variant tree: names, construction, assignment, children, searches,
// equality, trace text, typed getters and the run-type registry.
#include "gnr_system/CKzVariant.h"
#include "gnr_system/CKzVariantText.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

using namespace kzvariant;

// Start-up order: the run-type objects, the shared undefined variant, then the
// registry with its built-in types (all in this unit, so the order holds).
const CKzVariantRunType CKzVariantDataKz_int32::m_runType("kz_int32");
// Each value class names its run type here. These names must match the literal names the registry
// is built from, so that samples found by name line up with the classes' own run types.
const CKzVariantRunType CKzVariantDataKz_uint32::m_runType("kz_uint32");
const CKzVariantRunType CKzVariantDataKz_int64::m_runType("kz_int64");
const CKzVariantRunType CKzVariantDataKz_uint64::m_runType("kz_uint64");
const CKzVariantRunType CKzVariantDataDouble::m_runType("double");
const CKzVariantRunType CKzVariantDataBool::m_runType("bool");
const CKzVariantRunType CKzVariantDataVoidPtr::m_runType("voidPtr");
const CKzVariantRunType CKzVariantDataCKzStringW::m_runType("CKzStringW");
const CKzVariantRunType CKzVariantDataCKzByteArray::m_runType("CKzByteArray");
// A list whose run type still equals m_runTypeOrig is a plain list. Any other variant with list
// data is a structure.
const CKzVariantRunType CKzVariantDataCKzListVariant::m_runTypeOrig("CKzListVariant");
// m_unknown is what GetRunType reports for a variant with no data.
const CKzVariantRunType CKzVariantRunType::m_unknown("unknown");

// Failed lookups return this variant. The changing methods here check IsSharedUndef and leave it
// alone, so writes through a returned reference are dropped.
CKzVariant g_UndefVariant;

// ---------------------------------------------------------------------------
// run-type registry

namespace {

// index is the registration order, a small number that stays fixed for each type.
struct RegEntry {
    CKzVariant* sample;   // owned, never deleted: references stay valid
    unsigned index;
};

// Lookups take the lock shared, and RegisterRunType takes it exclusively to insert. The
// constructor fills the map without the lock, as nothing else can see it yet.
struct Registry {
    std::shared_mutex mtx;
    std::map<CKzVariantRunType, RegEntry> map;
    unsigned nextIndex = 0;

    // The built-ins get indices in the order listed: unknown 0, kz_int32 1, and so on up to
    // CKzListVariant 10.
    Registry()
    {
        // Built from literal names: this may run before the static run-type
        // objects of the value classes are constructed.
        Add("unknown", new CKzVariant());
        Add("kz_int32", new CKzVariant((int)0));
        Add("kz_uint32", new CKzVariant((unsigned int)0));
        Add("kz_int64", new CKzVariant((long)0));
        Add("kz_uint64", new CKzVariant((unsigned long)0));
        Add("double", new CKzVariant(0.0));
        Add("bool", new CKzVariant(false));
        Add("voidPtr", new CKzVariant((void*)nullptr));
        Add("CKzStringW", new CKzVariant(CKzStringW()));
        Add("CKzByteArray", new CKzVariant(CKzByteArray(1024)));
        Add("CKzListVariant", new CKzVariant(CKzListVariant()));
    }

    // The name is widened byte by byte, which keeps ASCII names as they are, and becomes the
    // sample's name.
    void Add(const char* name, CKzVariant* sample)
    {
        std::wstring w(name, name + std::strlen(name));
        sample->SetName(CKzStringW(w.c_str()));
        map.emplace(CKzVariantRunType(name), RegEntry{sample, nextIndex++});
    }

    // The entry pointer is used after the shared lock is released. That holds because map nodes
    // keep their addresses and nothing here erases entries.
    const RegEntry* Find(const CKzVariantRunType& type)
    {
        std::shared_lock<std::shared_mutex> lock(mtx);
        auto it = map.find(type);
        return it == map.end() ? nullptr : &it->second;   // map nodes never move
    }
};

Registry& Reg()
{
    // The registry is never deleted, so it stays usable from other static destructors. The
    // function-local static builds it only once, even with several threads.
    static Registry* r = new Registry();   // lives until the process ends
    return *r;
}

// Encodes to UTF-8: L'é' (0xE9) becomes 0xC3 0xA9. Values above 0x10FFFF become '?'.
std::string WideToNarrowName(const CKzStringW& w)
{
    // Run-type names are ASCII by convention; anything else is kept as UTF-8
    // so that distinct names stay distinct whatever the locale.
    std::string s;
    for (const wchar_t* p = w.GetString(); *p; ++p) {
        u32 c = (u32)*p;
        if (c < 0x80) s.push_back((char)c);
        else if (c < 0x800) { s.push_back((char)(0xC0 | (c >> 6))); s.push_back((char)(0x80 | (c & 0x3F))); }
        else if (c < 0x10000) { s.push_back((char)(0xE0 | (c >> 12))); s.push_back((char)(0x80 | ((c >> 6) & 0x3F))); s.push_back((char)(0x80 | (c & 0x3F))); }
        else if (c <= 0x10FFFF) { s.push_back((char)(0xF0 | (c >> 18))); s.push_back((char)(0x80 | ((c >> 12) & 0x3F))); s.push_back((char)(0x80 | ((c >> 6) & 0x3F))); s.push_back((char)(0x80 | (c & 0x3F))); }
        else s.push_back('?');
    }
    return s;
}

bool IsPlainList(const CKzVariantData* d)
{
    // A structure keeps list data under its own run type. So only array data that still carries
    // the list's original run type counts as plain.
    return d && d->IsArray() && d->GetRunType() == CKzVariantDataCKzListVariant::m_runTypeOrig;
}

bool IsUnregisteredStructure(const CKzVariantRunType& t)
{
    // With report false, GetRunTypeIndex gives -1 for a type the registry lacks.
    return t.IsStructure() && CKzVariant::GetRunTypeIndex(t, false) < 0;
}

} // namespace

// The sample's name is the key. A name already registered keeps its first sample, and the call
// still returns KZ_OK.
int CKzVariant::RegisterRunType(const CKzVariant& sample)
{
    CKzVariantRunType key(WideToNarrowName(sample.GetName()).c_str());
    Registry& r = Reg();
    if (r.Find(key)) return KZ_OK;
    // The copy is made and stamped with the key as its run type outside the lock, so the exclusive
    // hold covers only the insert.
    std::unique_ptr<CKzVariant> copy(new CKzVariant(sample));
    if (copy->m_pData) copy->m_pData->SetRunType(key);
    std::unique_lock<std::shared_mutex> lock(r.mtx);
    auto res = r.map.emplace(key, RegEntry{copy.get(), r.nextIndex});
    // Another thread may have inserted the same key between Find and the lock. Then emplace fails
    // and the unique_ptr deletes the copy. nextIndex advances only when an entry was added, so
    // indices have no gaps.
    if (res.second) {
        ++r.nextIndex;
        copy.release();   // the registry owns it now
    }
    return KZ_OK;
}

int CKzVariant::RegisterKnownTypes()
{
    Reg();   // the built-in types are registered when the registry is made
    return KZ_OK;
}

int CKzVariant::GetRunTypeIndex(const CKzVariantRunType& type, bool report)
{
    const RegEntry* e = Reg().Find(type);
    // An unknown type gives 0, the index of "unknown", when report is set, and -1 otherwise.
    if (!e) return report ? 0 : -1;
    return (int)e->index;
}

const CKzVariant& CKzVariant::GetRunTypeSample(const CKzVariantRunType& type)
{
    const RegEntry* e = Reg().Find(type);
    // An unregistered type yields the shared undefined variant, whose data is null.
    return e ? *e->sample : g_UndefVariant;
}

// Make sure the registry exists before main, as the rest of start-up does.
static const int s_registryReady = CKzVariant::RegisterKnownTypes();

// ---------------------------------------------------------------------------
// construction

#define KZ_VARIANT_INIT m_ppData(&m_pData), m_pData(nullptr), m_bTypeChange(false)

// ValidateName turns the empty name into no_name. For the shared undefined variant this first name
// is the one it keeps, since SetName refuses to rename it later.
CKzVariant::CKzVariant() : KZ_VARIANT_INIT { SetName(CKzStringW()); }

CKzVariant::CKzVariant(const CKzVariant& other)
    : m_ppData(&m_pData), m_pData(nullptr), m_name(other.m_name), m_bTypeChange(other.m_bTypeChange)
{
    // Deep copy: Clone gives data of the same kind, and GetValueCopy then copies the value into
    // it. A null Clone leaves the copy without data, and m_ppData points at the new object's own
    // m_pData.
    if (other.m_pData) {
        std::unique_ptr<CKzVariantData> d(other.m_pData->Clone());
        if (d) other.m_pData->GetValueCopy(*d);
        m_pData = d.release();
    }
}

// A list becomes an empty list with the same run type, and its children are not copied. Other
// values are copied as the copy constructor does. The caller owns the returned variant.
CKzVariant* CKzVariant::NewShallowCopy(const CKzVariant& v)
{
    std::unique_ptr<CKzVariant> c(new CKzVariant());
    c->m_name = v.m_name;
    c->m_bTypeChange = v.m_bTypeChange;
    if (!v.m_pData) return c.release();
    if (v.m_pData->IsArray()) {
        std::unique_ptr<CKzVariantDataCKzListVariant> l(new CKzVariantDataCKzListVariant());
        l->m_runType = v.m_pData->GetRunType();
        c->m_pData = l.release();
    } else {
        std::unique_ptr<CKzVariantData> d(v.m_pData->Clone());
        if (d) v.m_pData->GetValueCopy(*d);
        c->m_pData = d.release();
    }
    return c.release();
}

// Narrow text converted with the current locale; a text that does not come
// through whole is no value.
static CKzVariantData* NarrowTextData(const char* v)
{
    // A null text is treated as empty.
    CKzStringW w(v ? v : "");
    CheckConverted(w, !v || !*v);
    return new CKzVariantDataCKzStringW(w);
}

// Each value comes with the name as a string or as a plain text. The name is
// set first: when it cannot be stored no value has been made, and a value
// that cannot be made leaves only the name, which the member's destructor
// releases.
#define KZ_VARIANT_CTOR(PARAM, MAKE)                                                                 \
    CKzVariant::CKzVariant(PARAM, const CKzStringW& name) : KZ_VARIANT_INIT                            \
    {                                                                                              \
        SetName(name);                                                                             \
        m_pData = MAKE;                                                                            \
    }                                                                                              \
    CKzVariant::CKzVariant(PARAM, const wchar_t* name) : KZ_VARIANT_INIT                               \
    {                                                                                              \
        SetName(name);                                                                             \
        m_pData = MAKE;                                                                            \
    }

// Each line makes two constructors, one for a CKzStringW name and one for a wide text name. long
// and unsigned long map to the 64-bit data classes, int and unsigned int to the 32-bit ones.
KZ_VARIANT_CTOR(const int& v, new CKzVariantDataKz_int32(v))
KZ_VARIANT_CTOR(const unsigned int& v, new CKzVariantDataKz_uint32(v))
KZ_VARIANT_CTOR(const long& v, new CKzVariantDataKz_int64(v))
KZ_VARIANT_CTOR(const unsigned long& v, new CKzVariantDataKz_uint64(v))
KZ_VARIANT_CTOR(const double& v, new CKzVariantDataDouble(v))
KZ_VARIANT_CTOR(const bool& v, new CKzVariantDataBool(v))
KZ_VARIANT_CTOR(void* const& v, new CKzVariantDataVoidPtr(v))
KZ_VARIANT_CTOR(const CKzStringW& v, new CKzVariantDataCKzStringW(v))
KZ_VARIANT_CTOR(wchar_t* const& v, new CKzVariantDataCKzStringW(TextOf(v)))
KZ_VARIANT_CTOR(const wchar_t* v, new CKzVariantDataCKzStringW(TextOf(v)))
KZ_VARIANT_CTOR(char* const& v, NarrowTextData(v))
KZ_VARIANT_CTOR(const char* v, NarrowTextData(v))
KZ_VARIANT_CTOR(const CKzByteArray& v, new CKzVariantDataCKzByteArray(v))
KZ_VARIANT_CTOR(const CKzListVariant& v, new CKzVariantDataCKzListVariant(v))

#undef KZ_VARIANT_CTOR

// Default value of a registered run type; a structure no host registered is
// an empty list that keeps the name of the structure, so that its savers and
// readers keep it too.
static CKzVariantData* RunTypeData(const CKzVariantRunType& type)
{
    // A registered type gives a clone of its sample's data. An unregistered non-structure gives
    // null, so the variant has no data.
    const CKzVariant& sample = CKzVariant::GetRunTypeSample(type);
    if (const CKzVariantData* d = sample.GetData()) return d->Clone();
    if (!type.IsStructure()) return nullptr;
    std::unique_ptr<CKzVariantDataCKzListVariant> l(new CKzVariantDataCKzListVariant());
    l->SetRunType(type);
    return l.release();
}

// When RunTypeData gives null, the variant is left without data; SetRunType uses that to reject a
// type.
CKzVariant::CKzVariant(const CKzVariantRunType& type, const CKzStringW& name) : KZ_VARIANT_INIT
{
    SetName(name);
    m_pData = RunTypeData(type);
}

CKzVariant::CKzVariant(const CKzVariantRunType& type, const wchar_t* name) : KZ_VARIANT_INIT
{
    SetName(name);
    m_pData = RunTypeData(type);
}

CKzVariant::~CKzVariant() { delete m_pData; }

// ---------------------------------------------------------------------------
// name and flags

bool CKzVariant::IsSharedUndef() const { return this == &g_UndefVariant; }

static bool IsAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// A name must start with an ASCII letter or '_' and go on with letters, digits, '-', '.' or '_'.
// The first pass only checks, so a valid name is not copied.
bool CKzVariant::ValidateName(CKzStringW& name)
{
    const int n = name.GetLength();
    if (n == 0) {
        name = TextOf(L"no_name");
        return true;
    }
    const wchar_t* s = name.GetString();
    bool need = false;
    for (int i = 0; i < n && !need; ++i) {
        const wchar_t c = s[i];
        const bool ok = i == 0 ? (IsAsciiLetter(c) || c == L'_')
                               : (IsAsciiLetter(c) || (c >= L'0' && c <= L'9') || c == L'-' || c == L'.' || c == L'_');
        if (!ok) need = true;
    }
    if (!need) return false;
    std::wstring w(s, s + n);
    // Each bad character becomes '_', so "3d name" becomes "_d_name". The result is true when
    // anything changed, including an empty name turned into no_name.
    for (int i = 0; i < n; ++i) {
        const wchar_t c = w[i];
        const bool ok = i == 0 ? (IsAsciiLetter(c) || c == L'_')
                               : (IsAsciiLetter(c) || (c >= L'0' && c <= L'9') || c == L'-' || c == L'.' || c == L'_');
        if (!ok) w[i] = L'_';
    }
    name = TextOf(w.data(), w.size());
    return true;
}

bool CKzVariant::SetName(const CKzStringW& name)
{
    // The shared undefined variant keeps the first name it got. The result says whether the given
    // name had to be changed.
    if (IsSharedUndef() && m_name.GetLength() != 0) return false;
    CKzStringW n(name);
    const bool changed = ValidateName(n);
    m_name = n;
    return changed;
}

bool CKzVariant::SetName(const wchar_t* name)
{
    return SetName(TextOf(name));
}

bool CKzVariant::EnableTypeChange(bool enable)
{
    const bool old = m_bTypeChange;
    // Returns the previous flag; the shared undefined variant's flag never changes.
    if (!IsSharedUndef()) m_bTypeChange = enable;
    return old;
}

void CKzVariant::MakeNull() { ReplaceData(nullptr); }

const CKzVariantRunType& CKzVariant::GetRunType() const
{
    return m_pData ? m_pData->GetRunType() : CKzVariantRunType::m_unknown;
}

void CKzVariant::ReplaceData(CKzVariantData* data)
{
    // The shared undefined variant still takes ownership of the offered data and deletes it, so
    // callers that pass new data never leak it.
    if (IsSharedUndef()) {
        delete data;
        return;
    }
    CKzVariantData* old = *m_ppData;   // m_ppData always points at m_pData
    *m_ppData = data;
    // The old data is deleted only after the new one is in place.
    delete old;
}

void CKzVariant::SwapValue(CKzVariant& other)
{
    if (IsSharedUndef() || other.IsSharedUndef()) return;
    // Only the values change places; names and type-change flags stay with their variants.
    std::swap(m_pData, other.m_pData);
}

CKzVariantDataCKzListVariant* CKzVariant::ListData() const
{
    // Any array data is returned, structures included, whatever its run type.
    return (m_pData && m_pData->IsArray()) ? static_cast<CKzVariantDataCKzListVariant*>(m_pData) : nullptr;
}

// ---------------------------------------------------------------------------
// assignment

template <class DATA, class T>
static void AssignScalar(CKzVariant& self, CKzVariantData*& data, const T& v, void (CKzVariant::*replace)(CKzVariantData*))
{
    if (data && data->GetRunType() == DATA::m_runType) static_cast<DATA*>(data)->m_value = v;
    else (self.*replace)(new DATA(v));
}

// With the same run type, the value is overwritten in the existing data. With another type or no
// data, new data replaces the old. The type-change flag is not consulted, so assignment can change
// a variant's type.
#define KZ_ASSIGN(TYPE, DATA)                                                  \
    CKzVariant& CKzVariant::operator=(const TYPE& v)                           \
    {                                                                          \
        if (IsSharedUndef()) return *this;                                     \
        if (m_pData && m_pData->GetRunType() == DATA::m_runType)               \
            static_cast<DATA*>(m_pData)->m_value = v;                          \
        else                                                                   \
            ReplaceData(new DATA(v));                                          \
        return *this;                                                          \
    }

KZ_ASSIGN(int, CKzVariantDataKz_int32)
KZ_ASSIGN(unsigned int, CKzVariantDataKz_uint32)
KZ_ASSIGN(long, CKzVariantDataKz_int64)
KZ_ASSIGN(unsigned long, CKzVariantDataKz_uint64)
KZ_ASSIGN(bool, CKzVariantDataBool)
KZ_ASSIGN(CKzStringW, CKzVariantDataCKzStringW)

CKzVariant& CKzVariant::operator=(void* const& v)
{
    if (IsSharedUndef()) return *this;
    if (m_pData && m_pData->GetRunType() == CKzVariantDataVoidPtr::m_runType)
        static_cast<CKzVariantDataVoidPtr*>(m_pData)->m_value = v;
    else
        ReplaceData(new CKzVariantDataVoidPtr(v));
    return *this;
}

CKzVariant& CKzVariant::operator=(const double& v)
{
    if (IsSharedUndef()) return *this;
    // When new double data is made, a NaN value is stored as 1.0.
    if (m_pData && m_pData->GetRunType() == CKzVariantDataDouble::m_runType)
        static_cast<CKzVariantDataDouble*>(m_pData)->m_value = v;
    else
        ReplaceData(new CKzVariantDataDouble(std::isnan(v) ? 1.0 : v));
    return *this;
}

CKzVariant& CKzVariant::operator=(const wchar_t* v)
{
    // TextOf turns the wide text into a string, which is then assigned as a CKzStringW.
    return *this = TextOf(v);
}

CKzVariant& CKzVariant::operator=(const CKzByteArray& v)
{
    if (IsSharedUndef()) return *this;
    // With the same run type, CopyBytes copies the bytes into the existing array.
    if (m_pData && m_pData->GetRunType() == CKzVariantDataCKzByteArray::m_runType) {
        CopyBytes(static_cast<CKzVariantDataCKzByteArray*>(m_pData)->m_value, v);
    } else {
        ReplaceData(new CKzVariantDataCKzByteArray(v));
    }
    return *this;
}

CKzVariant& CKzVariant::operator=(const CKzListVariant& v)
{
    if (IsSharedUndef()) return *this;
    // Only a plain list is assigned in place. A structure gets new plain list data, so its run
    // type goes back to the list's own.
    if (IsPlainList(m_pData))
        static_cast<CKzVariantDataCKzListVariant*>(m_pData)->m_value = v;   // copies first
    else
        ReplaceData(new CKzVariantDataCKzListVariant(v));
    return *this;
}

CKzVariant& CKzVariant::operator=(const CKzVariant& other)
{
    if (this == &other || IsSharedUndef()) return *this;
    // A source without data leaves this variant without data too.
    if (!other.m_pData) {
        MakeNull();
        return *this;
    }
    if (m_pData && m_pData->GetRunType() == other.m_pData->GetRunType()) {
        // Lists copy the children before they release their own, so other
        // may be one of this variant's descendants.
        other.m_pData->GetValueCopy(*m_pData);
        return *this;
    }
    // Build the copy completely before the old value (which may hold other) goes.
    std::unique_ptr<CKzVariantData> d(other.m_pData->Clone());
    if (d) other.m_pData->GetValueCopy(*d);
    ReplaceData(d.release());
    return *this;
}

// ---------------------------------------------------------------------------
// children

int CKzVariant::GetCount() const
{
    const CKzVariantDataCKzListVariant* l = ListData();
    // Gives -1 for anything but list data, including a variant without data. Structures report
    // their child count.
    return l ? l->m_value.GetSize() : -1;
}

CKzVariant* CKzVariant::IndexPtr(int i)
{
    const CKzVariantDataCKzListVariant* l = ListData();
    return l ? l->m_value.GetAt(i) : nullptr;
}

const CKzVariant* CKzVariant::IndexPtr(int i) const
{
    const CKzVariantDataCKzListVariant* l = ListData();
    return l ? l->m_value.GetAt(i) : nullptr;
}

CKzVariant& CKzVariant::operator[](int i)
{
    CKzVariant* c = IndexPtr(i);
    // A failed index lookup falls back to the shared undefined variant.
    return c ? *c : g_UndefVariant;
}

const CKzVariant& CKzVariant::operator[](int i) const
{
    const CKzVariant* c = IndexPtr(i);
    return c ? *c : g_UndefVariant;
}

const CKzVariant* CKzVariant::SearchFixedOneLevel(const wchar_t* name) const
{
    const CKzVariantDataCKzListVariant* l = ListData();
    if (!l || !name) return nullptr;
    // Only direct children are looked at, and names must match exactly, case included; the first
    // match wins.
    for (CKzVariant* c : l->m_value.Items())
        if (std::wcscmp(c->m_name.GetString(), name) == 0) return c;
    return nullptr;
}

CKzVariant* CKzVariant::SearchFixedOneLevel(const wchar_t* name)
{
    return const_cast<CKzVariant*>(static_cast<const CKzVariant*>(this)->SearchFixedOneLevel(name));
}

CKzVariant& CKzVariant::operator[](const wchar_t* name)
{
    // Lookup by name may create a child. In a structure the registry does not know, a missing
    // child is appended with no data and the given name (validated by SetName), and that child is
    // returned. Plain lists and registered structures give the shared undefined variant instead.
    if (CKzVariant* c = SearchFixedOneLevel(name)) return *c;
    CKzVariantDataCKzListVariant* l = ListData();
    if (l && name && !IsSharedUndef() && IsUnregisteredStructure(l->m_runType)) {
        std::unique_ptr<CKzVariant> c(new CKzVariant());
        c->SetName(name);
        l->m_value.Items().push_back(c.get());
        return *c.release();
    }
    return g_UndefVariant;
}

const CKzVariant& CKzVariant::operator[](const wchar_t* name) const
{
    const CKzVariant* c = SearchFixedOneLevel(name);
    // The const form never creates a child.
    return c ? *c : g_UndefVariant;
}

int CKzVariant::IndexOf(const CKzStringW& name) const
{
    const CKzVariantDataCKzListVariant* l = ListData();
    // Not a list gives -1; a list without that name gives KZ_ERR_FAILED.
    if (!l) return -1;
    const auto& items = l->m_value.Items();
    for (size_t i = 0; i < items.size(); ++i)
        if (std::wcscmp(items[i]->m_name.GetString(), name.GetString()) == 0) return (int)i;
    return KZ_ERR_FAILED;
}

// The names form a path ended by a null pointer, each one looked up among the direct children of
// the previous match. SearchFixed(L"a", L"b", nullptr) returns child b of child a.
static const CKzVariant* SearchFixedV(const CKzVariant* node, const wchar_t* name, va_list ap)
{
    if (!name) return nullptr;
    for (const wchar_t* n = name; n; n = va_arg(ap, const wchar_t*)) {
        node = node->SearchFixedOneLevel(n);
        if (!node) return nullptr;
    }
    return node;
}

namespace {
struct QueueItem {
    const CKzVariant* v;
};
} // namespace

// The search is breadth first from start itself: start is tested first, then its children, then
// theirs, so the match nearest the top wins. Queue items are passed by head, never removed, so the
// vector may grow to hold the whole tree.
static const CKzVariant* SearchBreadthFirst(const CKzVariant* start, const wchar_t* name)
{
    std::vector<QueueItem> queue;
    queue.push_back({start});
    for (size_t head = 0; head < queue.size(); ++head) {
        const CKzVariant* v = queue[head].v;
        if (std::wcscmp(v->GetName().GetString(), name) == 0) return v;
        const int n = v->GetCount();
        for (int i = 0; i < n; ++i) queue.push_back({v->IndexPtr(i)});
    }
    return nullptr;
}

// Each name is looked for in the subtree of the previous match, the match itself included.
// Search(L"a", L"a", nullptr) on a node named a returns that node.
static const CKzVariant* SearchV(const CKzVariant* node, const wchar_t* name, va_list ap)
{
    if (!name) return nullptr;
    for (const wchar_t* n = name; n; n = va_arg(ap, const wchar_t*)) {
        node = SearchBreadthFirst(node, n);
        if (!node) return nullptr;
    }
    return node;
}

CKzVariant* CKzVariant::SearchFixed(const wchar_t* name, ...)
{
    va_list ap;
    va_start(ap, name);
    const CKzVariant* r = SearchFixedV(this, name, ap);
    va_end(ap);
    return const_cast<CKzVariant*>(r);
}

const CKzVariant* CKzVariant::SearchFixed(const wchar_t* name, ...) const
{
    va_list ap;
    va_start(ap, name);
    const CKzVariant* r = SearchFixedV(this, name, ap);
    va_end(ap);
    return r;
}

CKzVariant* CKzVariant::Search(const wchar_t* name, ...)
{
    va_list ap;
    va_start(ap, name);
    const CKzVariant* r = SearchV(this, name, ap);
    va_end(ap);
    return const_cast<CKzVariant*>(r);
}

const CKzVariant* CKzVariant::Search(const wchar_t* name, ...) const
{
    va_list ap;
    va_start(ap, name);
    const CKzVariant* r = SearchV(this, name, ap);
    va_end(ap);
    return r;
}

void CKzVariant::EnsurePlainList()
{
    // A structure is relabelled as a plain list and keeps its children. Any other value is
    // replaced by an empty list and is lost.
    if (CKzVariantDataCKzListVariant* l = ListData()) l->SetRunType(CKzVariantDataCKzListVariant::m_runTypeOrig);
    else ReplaceData(new CKzVariantDataCKzListVariant());
}

CKzVariant& CKzVariant::Insert(const CKzVariant& v, int index)
{
    if (IsSharedUndef()) return g_UndefVariant;
    std::unique_ptr<CKzVariant> copy(new CKzVariant(v));   // before v can change with this variant
    EnsurePlainList();
    auto& items = ListData()->m_value.Items();
    // Valid positions run from 0 to the count. Outside them the copy is deleted and the shared
    // undefined variant is returned, though the variant has already become a plain list.
    if (index < 0 || (size_t)index > items.size()) return g_UndefVariant;
    items.insert(items.begin() + index, copy.get());
    return *copy.release();
}

CKzVariant& CKzVariant::Append(const CKzVariant& v)
{
    if (IsSharedUndef()) return g_UndefVariant;
    std::unique_ptr<CKzVariant> copy(new CKzVariant(v));
    EnsurePlainList();
    // The returned reference is to the copy held in the list, not to v.
    ListData()->m_value.Items().push_back(copy.get());
    return *copy.release();
}

int CKzVariant::SetOrAppend(const CKzStringW& name, CKzVariant& v)
{
    // A found child gets only v's value and keeps its own name. Otherwise v itself is renamed
    // before a copy of it is appended, and IndexOf's negative result is returned.
    const int i = IndexOf(name);
    if (i < 0) {
        v.SetName(name);
        Append(v);
        return i;
    }
    (*this)[i] = v;
    return i;
}

bool CKzVariant::Delete(unsigned int index)
{
    if (!m_pData || IsSharedUndef()) return false;
    // A structure is relabelled as a plain list before anything is deleted.
    if (!IsPlainList(m_pData)) m_pData->SetRunType(CKzVariantDataCKzListVariant::m_runTypeOrig);
    CKzVariantDataCKzListVariant* l = ListData();
    if (!l) return false;
    const int i = (int)index;
    auto& items = l->m_value.Items();
    // An index at or beyond the count returns false and deletes nothing.
    if (i < 0 || (size_t)i >= items.size()) return false;
    CKzVariant* gone = items[(size_t)i];
    items.erase(items.begin() + i);
    delete gone;   // its children go without recursion
    return true;
}

bool CKzVariant::Member(const CKzVariant& v) const
{
    const CKzVariantDataCKzListVariant* l = ListData();
    if (!l) return false;
    // Children match by value through operator==; names are not compared.
    for (const CKzVariant* c : l->m_value.Items())
        if (*c == v) return true;
    return false;
}

// ---------------------------------------------------------------------------
// equality and structure

bool CKzVariant::operator==(const CKzVariant& other) const
{
    // Two variants without data are equal, and one without data never equals one with data.
    // Otherwise the data decide, and names play no part.
    if (!m_pData || !other.m_pData) return !m_pData && !other.m_pData;
    return m_pData->Eq(*other.m_pData);
}

int CKzVariant::CompareStructure(const CKzVariant& a, const CKzVariant& b, bool recursive)
{
    // Without recursion, or when a is no list, only the counts and run types are compared. The
    // result is 0 when alike and -1 otherwise.
    if (!recursive || a.GetCount() < 0) {
        if (a.GetCount() != b.GetCount()) return -1;
        return a.GetRunType() == b.GetRunType() ? 0 : -1;
    }
    // Lists: children at equal positions, level by level from a work list
    // (no recursion over deep trees). Run types of lists are not compared.
    struct Pair {
        const CKzVariant* x;
        const CKzVariant* y;
    };
    std::vector<Pair> work{{&a, &b}};
    while (!work.empty()) {
        const Pair p = work.back();
        work.pop_back();
        const int n = p.x->GetCount();
        // Example: two lists of two children, one holding int and int, the other int and double,
        // have equal counts but fail on the run types of the second pair.
        if (n != p.y->GetCount()) return -1;
        if (n >= 0) {
            for (int i = 0; i < n; ++i) work.push_back({p.x->IndexPtr(i), p.y->IndexPtr(i)});
        } else if (p.x->GetRunType() != p.y->GetRunType()) {
            return -1;
        }
    }
    return 0;
}

int compareStructure_Special(const CKzVariant& a, const CKzVariant& b)
{
    // Goes one level only: the counts first, then each pair of children by count and run type,
    // without going deeper.
    const int n = a.GetCount();
    if (n != b.GetCount()) return -1;
    if (n < 0) return a.GetRunType() == b.GetRunType() ? 0 : -1;
    for (int i = 0; i < n; ++i)
        if (CKzVariant::CompareStructure(*a.IndexPtr(i), *b.IndexPtr(i), false) != 0) return -1;
    return 0;
}

// ---------------------------------------------------------------------------
// trace

static void AppendNarrow(std::wstring& out, const char* s)
{
    for (; *s; ++s) out.push_back((wchar_t)*s);   // char by char, as the text always was
}

static void AppendWide(std::wstring& out, const CKzStringW& s)
{
    out.append(s.GetString(), (size_t)s.GetLength());
}

// The text is built aside and appended whole: out gets all of it or, when
// memory runs out, nothing (std::bad_alloc).
void CKzVariant::TraceLow(CKzStringW* out, const CKzVariant& v, bool flag, int depth)
{
    if (!out) return;
    std::wstring text;
    // A negative depth asks for a whole document: a wrapper element around the tree, which then
    // starts at depth 0.
    const bool document = depth < 0;
    if (document) {
        text += L"<variant version=\"1.0\">\r\n";
        depth = 0;
    }
    // Walked with an explicit stack: a list is opened, its children follow,
    // then it is closed.
    struct Frame {
        const CKzVariant* v;
        int depth;
        int next;   // -1: not opened yet
    };
    std::vector<Frame> stack{{&v, depth, -1}};
    while (!stack.empty()) {
        // f is not used after push_back, which may move the frames in the vector.
        Frame& f = stack.back();
        const CKzVariant& node = *f.v;
        const size_t indent = (size_t)f.depth;
        if (f.next < 0) {
            // Indentation is one space per level.
            text.append(indent, L' ');
            text += L"<";
            AppendWide(text, node.GetName());
            text += L" runtype=\"";
            AppendNarrow(text, node.GetRunType().GetNameA());
            // A variant that is not a list is written as one self-closing element carrying its
            // text value from GetCKzStringW.
            if (node.GetCount() < 0) {
                text += L"\" value=\"";
                AppendWide(text, node.GetCKzStringW());
                text += L"\"/>\r\n";
                stack.pop_back();
                continue;
            }
            text += L"\">\r\n";
            f.next = 0;
        }
        // Each visit to an opened list pushes its next child; when no child is left, the closing
        // tag is written.
        if (f.next < node.GetCount()) {
            const Frame child{node.IndexPtr(f.next++), f.depth + 1, -1};
            stack.push_back(child);
            continue;
        }
        text.append(indent, L' ');
        text += L"</";
        AppendWide(text, node.GetName());
        text += L">\r\n";
        stack.pop_back();
    }
    (void)flag;
    if (document) text += L"</variant>\r\n";
    AppendChecked(*out, text.data(), text.size());
}

// This overload does nothing.
void CKzVariant::Trace(const CKzVariant&) {}

CKzStringW& CKzVariant::Trace(CKzStringW& out, const CKzVariant& v)
{
    // The text is built into a temporary and then assigned, so out is replaced, not appended to,
    // and stays as it was when TraceLow throws.
    CKzStringW text;
    TraceLow(&text, v, false, -1);
    out = text;
    return out;
}

// ---------------------------------------------------------------------------
// text form and getters

bool CKzVariant::Write(CKzStringW& out) const
{
    // A variant without data writes nothing and reports false.
    if (!m_pData) return false;
    return m_pData->Write(out);
}

bool CKzVariant::Read(const CKzStringW& text)
{
    // The shared undefined variant and variants without data refuse to read. A null text is read
    // as empty.
    if (!m_pData || IsSharedUndef()) return false;
    return m_pData->Read(text);
}

bool CKzVariant::Read(const wchar_t* text)
{
    if (!m_pData || IsSharedUndef()) return false;
    return m_pData->Read(text ? text : L"");
}

namespace {

enum class Kind { Undef, I32, U32, I64, U64, Dbl, Bool, Ptr, Str, Bytes, List };

Kind KindOf(const CKzVariantData* d)
{
    if (!d) return Kind::Undef;
    const CKzVariantRunType& t = d->GetRunType();
    // Array data is checked first, so every structure counts as List. Types not named here come
    // out as Undef.
    if (d->IsArray()) return Kind::List;
    if (t == CKzVariantDataKz_int32::m_runType) return Kind::I32;
    if (t == CKzVariantDataKz_uint32::m_runType) return Kind::U32;
    if (t == CKzVariantDataKz_int64::m_runType) return Kind::I64;
    if (t == CKzVariantDataKz_uint64::m_runType) return Kind::U64;
    if (t == CKzVariantDataDouble::m_runType) return Kind::Dbl;
    if (t == CKzVariantDataBool::m_runType) return Kind::Bool;
    if (t == CKzVariantDataVoidPtr::m_runType) return Kind::Ptr;
    if (t == CKzVariantDataCKzStringW::m_runType) return Kind::Str;
    if (t == CKzVariantDataCKzByteArray::m_runType) return Kind::Bytes;
    return Kind::Undef;
}

template <class D> const auto& Val(const CKzVariantData* d) { return static_cast<const D*>(d)->m_value; }

// Copies the first sizeof(T) bytes in the machine's own order. A shorter array fails: three bytes
// are too few for a kz_int32.
template <class T> bool FirstBytes(const CKzVariantData* d, T& out)
{
    const CKzByteArray& b = Val<CKzVariantDataCKzByteArray>(d);
    if (b.GetSize() < sizeof(T) || !b.GetData()) return false;
    std::memcpy(&out, b.GetData(), sizeof(T));
    return true;
}

void SetOk(bool* ok, bool v) { if (ok) *ok = v; }

// Integer getters share one table: the value as a signed or unsigned 64-bit
// pattern, then cut to the target width.
template <class T>
T GetInteger(const CKzVariantData* d, bool* ok, T (*fromDouble)(double), bool (*scan)(const wchar_t*, T&), T failure)
{
    // ok starts true and turns false only when the kind has no conversion.
    SetOk(ok, true);
    switch (KindOf(d)) {
    // Signed values widen through i64 and unsigned ones through u64 before the cast, so a kz_int32
    // of -1 read as kz_uint32 gives 0xFFFFFFFF.
    case Kind::I32: return (T)(i64)Val<CKzVariantDataKz_int32>(d);
    case Kind::U32: return (T)(u64)Val<CKzVariantDataKz_uint32>(d);
    case Kind::I64: return (T)Val<CKzVariantDataKz_int64>(d);
    case Kind::U64: return (T)Val<CKzVariantDataKz_uint64>(d);
    case Kind::Dbl: return fromDouble(Val<CKzVariantDataDouble>(d));
    // true gives 1 and false gives 0.
    case Kind::Bool: return (T)(Val<CKzVariantDataBool>(d) ? 1 : 0);
    case Kind::Ptr: return (T)(uintptr_t)Val<CKzVariantDataVoidPtr>(d);
    case Kind::Str: {
        T v = 0;
        // The scan's own result is not looked at. ok stays true for any string, and v keeps
        // whatever the scan left in it, starting from 0.
        scan(Val<CKzVariantDataCKzStringW>(d).GetString(), v);
        return v;
    }
    case Kind::Bytes: {
        T v;
        if (FirstBytes(d, v)) return v;
        break;
    }
    default: break;
    }
    SetOk(ok, false);
    // The failure value differs per getter: -1 for the signed ones, 0 for the unsigned ones.
    return failure;
}

kz_uint32 U32FromDouble(double x) { return DoubleToU32(x); }

} // namespace

bool CKzVariant::GetBool(bool* ok) const
{
    SetOk(ok, true);
    const CKzVariantData* d = m_pData;
    switch (KindOf(d)) {
    case Kind::I32: return Val<CKzVariantDataKz_int32>(d) != 0;
    case Kind::U32: return Val<CKzVariantDataKz_uint32>(d) != 0;
    case Kind::I64: return Val<CKzVariantDataKz_int64>(d) != 0;
    case Kind::U64: return Val<CKzVariantDataKz_uint64>(d) != 0;
    // The two comparisons make NaN count as false, like zero.
    case Kind::Dbl: { double x = Val<CKzVariantDataDouble>(d); return x < 0.0 || x > 0.0; }
    case Kind::Bool: return Val<CKzVariantDataBool>(d);
    case Kind::Ptr: return Val<CKzVariantDataVoidPtr>(d) != nullptr;
    // Only the exact text "true", case included, is true; ok stays true for other texts.
    case Kind::Str: return std::wcscmp(Val<CKzVariantDataCKzStringW>(d).GetString(), L"true") == 0;
    // A byte array is true when its first byte is nonzero; an empty array fails.
    case Kind::Bytes: { u8 b; if (FirstBytes(d, b)) return b != 0; break; }
    default: break;
    }
    SetOk(ok, false);
    return false;
}

double CKzVariant::GetDouble(bool* ok) const
{
    SetOk(ok, true);
    const CKzVariantData* d = m_pData;
    switch (KindOf(d)) {
    case Kind::I32: return (double)Val<CKzVariantDataKz_int32>(d);
    case Kind::U32: return (double)Val<CKzVariantDataKz_uint32>(d);
    case Kind::I64: return (double)Val<CKzVariantDataKz_int64>(d);
    case Kind::U64: return (double)Val<CKzVariantDataKz_uint64>(d);
    case Kind::Dbl: return Val<CKzVariantDataDouble>(d);
    case Kind::Bool: return Val<CKzVariantDataBool>(d) ? 1.0 : 0.0;
    case Kind::Str: return ScanDouble(Val<CKzVariantDataCKzStringW>(d).GetString());
    case Kind::Bytes: { double x; if (FirstBytes(d, x)) return x; break; }
    // Pointers and lists have no double form and fall to the failure case.
    default: break;
    }
    SetOk(ok, false);
    return 0.0;
}

kz_int32 CKzVariant::GetKz_int32(bool* ok) const
{
    return GetInteger<kz_int32>(m_pData, ok, DoubleToI32, ScanI32, -1);
}

kz_uint32 CKzVariant::GetKz_uint32(bool* ok) const
{
    return GetInteger<kz_uint32>(m_pData, ok, U32FromDouble, ScanU32, 0);
}

kz_int64 CKzVariant::GetKz_int64(bool* ok) const
{
    return GetInteger<kz_int64>(m_pData, ok, DoubleToI64, ScanI64, -1);
}

kz_uint64 CKzVariant::GetKz_uint64(bool* ok) const
{
    return GetInteger<kz_uint64>(m_pData, ok, DoubleToU64, ScanU64, 0);
}

CKzStringW CKzVariant::GetCKzStringW(bool* ok) const
{
    CKzStringW s;
    // The text form comes from the data's Write. A failed Write gives an empty string and ok
    // false.
    const bool r = Write(s);
    SetOk(ok, r);
    if (!r) return CKzStringW();
    return s;
}

CKzByteArray CKzVariant::GetCKzByteArray(bool* ok) const
{
    switch (KindOf(m_pData)) {
    case Kind::Bytes: {
        SetOk(ok, true);
        const CKzByteArray& own = Val<CKzVariantDataCKzByteArray>(m_pData);
        // The copy takes the source's increment, and CopyBytes then fills it.
        CKzByteArray copy(own.GetIncrement());
        CopyBytes(copy, own);
        return copy;
    }
    case Kind::I32: {
        SetOk(ok, true);
        const kz_int32 v = Val<CKzVariantDataKz_int32>(m_pData);
        // A kz_int32 becomes its four bytes in machine order. An array that did not get all four
        // is reported as out of memory.
        CKzByteArray bytes(&v, 4, 1024);
        if (bytes.GetSize() != 4) throw std::bad_alloc();
        return bytes;
    }
    default: break;
    }
    SetOk(ok, false);
    // Other kinds give an empty array and ok false.
    return CKzByteArray(1024);
}

void* CKzVariant::GetVoidPtr(bool* ok) const
{
    switch (KindOf(m_pData)) {
    case Kind::Ptr: SetOk(ok, true); return Val<CKzVariantDataVoidPtr>(m_pData);
    case Kind::Bytes:
        SetOk(ok, true);
        // For a byte array this points into the variant's own bytes, and it is valid only while
        // that data lives unchanged.
        return (void*)Val<CKzVariantDataCKzByteArray>(m_pData).GetData();
    default: break;
    }
    SetOk(ok, false);
    return nullptr;
}

const CKzListVariant& CKzVariant::GetCKzListVariant(bool* ok) const
{
    if (const CKzVariantDataCKzListVariant* l = ListData()) {
        SetOk(ok, true);
        return l->m_value;
    }
    SetOk(ok, false);
    // The fallback empty list is made once and never freed, so the returned reference stays valid.
    static const CKzListVariant* empty = new CKzListVariant();
    return *empty;
}

void* CKzVariant::GetValueVoidPtr() const
{
    return m_pData ? m_pData->GetValueVoidPtr() : nullptr;
}

// ---------------------------------------------------------------------------
// typed comparisons

bool CKzVariant::operator==(const bool& v) const { bool ok; bool x = GetBool(&ok); return ok && x == v; }
// Each typed comparison converts this variant with the matching getter and is false when that
// conversion reports failure.
bool CKzVariant::operator==(const int& v) const { bool ok; kz_int32 x = GetKz_int32(&ok); return ok && x == v; }
bool CKzVariant::operator==(const unsigned int& v) const { bool ok; kz_uint32 x = GetKz_uint32(&ok); return ok && x == v; }
bool CKzVariant::operator==(const long& v) const { bool ok; kz_int64 x = GetKz_int64(&ok); return ok && x == v; }
bool CKzVariant::operator==(const unsigned long& v) const { bool ok; kz_uint64 x = GetKz_uint64(&ok); return ok && x == v; }
bool CKzVariant::operator==(const double& v) const { bool ok; double x = GetDouble(&ok); return ok && AlmostEqual(v, x, 3); }
bool CKzVariant::operator==(const CKzStringW& v) const
{
    bool ok;
    CKzStringW x = GetCKzStringW(&ok);
    // The length check also tells apart texts that agree up to an embedded nul.
    return ok && std::wcscmp(x.GetString(), v.GetString()) == 0 && x.GetLength() == v.GetLength();
}
bool CKzVariant::operator==(const CKzByteArray& v) const { bool ok; CKzByteArray x = GetCKzByteArray(&ok); return ok && x == v; }
bool CKzVariant::operator==(void* const& v) const { bool ok; void* x = GetVoidPtr(&ok); return ok && x == v; }
bool CKzVariant::operator==(const CKzListVariant& v) const
{
    if (!m_pData) return false;
    // v is wrapped in temporary list data so that the data's own Eq decides.
    CKzVariantDataCKzListVariant tmp(v);
    return m_pData->Eq(tmp);
}

// ---------------------------------------------------------------------------
// run-type changes and structure builders

int CKzVariant::SetRunType_helper(CKzVariant& target, const CKzVariant& sample, bool rename)
{
    // Copies run types from sample onto target down the tree, child by child at the same
    // positions; with rename it also copies the names. A position the sample lacks is skipped, and
    // the recursion goes as deep as the tree.
    if (target.IsSharedUndef()) return KZ_OK;
    if (target.m_pData && sample.m_pData) target.m_pData->SetRunType(sample.GetRunType());
    if (rename) target.m_name = sample.m_name;
    const int n = target.GetCount();
    for (int i = 0; i < n; ++i) {
        const CKzVariant* s = sample.IndexPtr(i);
        if (s) SetRunType_helper(*target.IndexPtr(i), *s, true);
    }
    return KZ_OK;
}

int CKzVariant::SetRunType(const CKzVariantRunType& type)
{
    // Changing the type needs EnableTypeChange(true). The new default comes from the registry, and
    // a type that gives no data is rejected with KZ_ERR_INVALID_ARG.
    if (GetRunType() == type) return KZ_OK;
    if (!m_bTypeChange || IsSharedUndef()) return KZ_ERR_FAILED;
    CKzVariant temp(type, CKzStringW());
    if (!temp.m_pData) return KZ_ERR_INVALID_ARG;
    // A different shape replaces the value with the type's default, losing the old values but
    // keeping this variant's name. The same shape keeps the values and only relabels them.
    if (CompareStructure(*this, temp, true) != 0) *this = temp;
    else SetRunType_helper(*this, temp, false);
    return KZ_OK;
}

// Children are matched by name, not by position. Nested lists that both have children recurse, and
// a leaf of the same run type takes source's value; other children keep the default.
int CKzVariant::SetRunTypeCompatible_helper(CKzVariant& target, const CKzVariant& source)
{
    const int n = target.GetCount();
    for (int i = 0; i < n; ++i) {
        CKzVariant& t = *target.IndexPtr(i);
        const int j = source.IndexOf(t.GetName());
        if (j < 0) continue;
        const CKzVariant& s = *source.IndexPtr(j);
        if (t.GetCount() > 0 && s.GetCount() > 0) SetRunTypeCompatible_helper(t, s);
        else if (t.GetRunType() == s.GetRunType()) t = s;
    }
    return KZ_OK;
}

int CKzVariant::SetRunTypeCompatible(const CKzVariantRunType& type)
{
    if (GetRunType() == type) return KZ_OK;
    if (!m_bTypeChange || IsSharedUndef()) return KZ_ERR_FAILED;
    CKzVariant temp(type, CKzStringW());
    if (!temp.m_pData) return KZ_ERR_INVALID_ARG;
    // Before replacing this variant, values from the old tree are carried into the new default
    // wherever names and run types agree.
    if (CompareStructure(*this, temp, true) != 0) {
        SetRunTypeCompatible_helper(temp, *this);
        *this = temp;
    } else {
        SetRunType_helper(*this, temp, false);
    }
    return KZ_OK;
}

void CKzVariant::ClearList()
{
    if (IsSharedUndef()) return;
    // A structure or non-list is turned into a plain list through SetRunType, which needs type
    // change enabled. When that does not happen, nothing is cleared.
    if (!IsPlainList(m_pData)) SetRunType(CKzVariantDataCKzListVariant::m_runTypeOrig);
    if (IsPlainList(m_pData)) ListData()->m_value.Clear();
}

CKzVariant CKzVariant::CreateStruct(const CKzStringW& name, const CKzVariant* first, ...)
{
    // Copies of the arguments are appended in order. The argument list ends at a null pointer or
    // at a variant without data, and a first argument of that kind gives an empty list.
    CKzVariant result(CKzListVariant(), name);
    if (!first || !first->m_pData) return result;
    result.Append(*first);
    va_list ap;
    va_start(ap, first);
    // va_end must run even when an Append throws, hence the catch and rethrow.
    try {
        for (;;) {
            const CKzVariant* v = va_arg(ap, const CKzVariant*);
            if (!v || !v->m_pData) break;
            result.Append(*v);
        }
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    return result;
}

CKzVariant CKzVariant::CreateStructNamed(const CKzVariantRunType& type, const CKzStringW& name,
                                         const CKzVariant* first, ...)
{
    // Children are set by name through operator[]. For an unregistered structure each missing name
    // is created. For a registered type, a name the sample lacks leads to the shared undefined
    // variant, and that value is dropped.
    CKzVariant result(type, name);
    if (!first || !first->m_pData) return result;
    result[first->GetName().GetString()] = *first;
    va_list ap;
    va_start(ap, first);
    try {
        for (;;) {
            const CKzVariant* v = va_arg(ap, const CKzVariant*);
            if (!v || !v->m_pData) break;
            result[v->GetName().GetString()] = *v;
        }
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    return result;
}
