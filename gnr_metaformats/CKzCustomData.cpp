// Tagged custom data: the tag classes, the store, its description variant and
// its value chunks.
#include "gnr_metaformats/CKzCustomData.h"
#include "gnr_metaformats/KzMetaInternal.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzRangeMask.h"
#include "gnr_system/CKzVariant.h"
#include "vt5file/IKzImageFile.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

typedef CKzCustomData CD;
typedef CKzCustomData::CKzCustomTag Tag;

namespace {

// Name of the description variant in the file: SaveCustomData writes it with SetCustomDataVar and
// LoadCustomData reads it back with GetCustomDataVar before any value chunk is touched.
const wchar_t kVariantName[] = L"CustomDataV2_0";
// Root name a description variant must carry; LoadFromVariant refuses any variant whose name
// differs.
const wchar_t kRootName[] = L"CustomTagDescription_v1.0";
// A described vector longer than this is refused when a description is read.
const kz_int32 kMaxDescribedSize = 1 << 24;
// A string vector element is stored in a fixed field of 1024 bytes, that is 256 units of 4 bytes,
// and LoadCustomData reads at most this many units of one field.
const unsigned kFieldChars = 256;
// SaveCustomData keeps at most 255 characters of an element, so the 256th unit of the zero-filled
// field stays 0 and ends the text when it is read back.
const unsigned kFieldKeptChars = 255;

// Tags whose names begin with "Camera_" are counted in m_iCameraCount, which
// ContainsDataFromCamera tests.
bool IsCameraName(const wchar_t* name) { return wcsncmp(name, L"Camera_", 7) == 0; }

// Grows v to index + 1 elements when needed, then stores value.
template <class T, class V>
int SetGrowing(std::vector<T>& v, unsigned index, const V& value)
{
    // UINT_MAX is refused outright, so no index can ask for a vector of 2^32 elements.
    if (index == UINT_MAX) return KZ_ERR_FAILED;
    // The vector only grows: an index inside it overwrites in place. For example, size 1 and index
    // 4 resizes to 5, so elements 1 to 3 take default values and element 4 takes the value.
    if (index >= v.size()) {
        try {
            v.resize((size_t)index + 1);
        } catch (...) {
            // A failed allocation is reported as a code rather than thrown, so tag setters never
            // throw out of this helper.
            return KZ_ERR_OUT_OF_MEMORY;
        }
    }
    v[index] = value;
    return KZ_OK;
}

// Used by the vector tags' SetSize: a smaller n drops trailing elements and a larger n appends
// default values; an allocation failure becomes KZ_ERR_OUT_OF_MEMORY.
template <class T>
int Resize(std::vector<T>& v, unsigned n)
{
    try {
        v.resize(n);
    } catch (...) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

// Writes one character as 4 little-endian bytes whatever the width of wchar_t, which is the unit
// of the stored string form; for example L'A' becomes 41 00 00 00.
void StoreChar(unsigned char* p, wchar_t c)
{
    u32 u = (u32)c;
    p[0] = (unsigned char)u;
    p[1] = (unsigned char)(u >> 8);
    p[2] = (unsigned char)(u >> 16);
    p[3] = (unsigned char)(u >> 24);
}

// Inverse of StoreChar: the 4 bytes at p are read as a little-endian 32-bit unit.
u32 LoadU32(const unsigned char* p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }

// Text of up to maxUnits whole 32-bit units at p, ending at the first 0;
// std::bad_alloc when it cannot be had.
std::wstring LoadText(const unsigned char* p, u64 maxUnits)
{
    // The length is found first and the string reserved once. maxUnits keeps the scan inside the
    // caller's buffer: bytes 41 00 00 00 42 00 00 00 00 00 00 00 with maxUnits 3 give "AB", and a
    // buffer without a zero unit is taken whole.
    u64 n = 0;
    while (n < maxUnits && LoadU32(p + 4 * n) != 0) ++n;
    std::wstring w;
    w.reserve((size_t)n);
    for (u64 i = 0; i < n; ++i) w.push_back((wchar_t)LoadU32(p + 4 * i));
    return w;
}

// One element (or the scalar value, index ~0u) of src written through the
// indexed setter of src's type at position pos of dst. -3 when dst could not
// take it; a refusal of dst (another kind or type) is no failure.
int CopyElement(const Tag& src, unsigned index, bool scalar, Tag& dst, unsigned pos)
{
    // Only KZ_ERR_OUT_OF_MEMORY survives: a destination of another type, or a scalar asked for an
    // indexed element, refuses through its base setter, and that refusal becomes KZ_OK. A string
    // that cannot be read leaves s empty.
    int r = KZ_OK;
    switch (src.GetType()) {
    case CD::eKzCustomDataString: {
        CKzStringW s;
        if (scalar)
            src.GetString(s);
        else
            src.GetString(index, s);
        r = dst.SetString(pos, s.GetString());
        break;
    }
    case CD::eKzCustomDataInt:
        r = dst.SetInt(pos, scalar ? src.GetInt() : src.GetInt(index));
        break;
    case CD::eKzCustomDataDouble:
        r = dst.SetDouble(pos, scalar ? src.GetDouble() : src.GetDouble(index));
        break;
    default:
        break;
    }
    return r == KZ_ERR_OUT_OF_MEMORY ? r : KZ_OK;
}

// A setter's text into its member: the member changes only when the whole
// text could be had (-3 otherwise).
int Assign(CKzStringW& member, const wchar_t* text)
{
    CKzStringW t;
    if (!kzmeta::SetText(t, text)) return KZ_ERR_OUT_OF_MEMORY;
    member = t;
    return KZ_OK;
}

// A tag's answer as the store passes it on: only a lack of memory counts.
int Passed(int r) { return r == KZ_ERR_OUT_OF_MEMORY ? r : KZ_OK; }

} // namespace

// ---------------------------------------------------------------------------
// Base tag

Tag::CKzCustomTag() {}
// Copies only the fields of the base. Each derived tag's implicit copy constructor adds its value,
// and every Duplicate relies on that.
Tag::CKzCustomTag(const CKzCustomTag& o) : m_wsDescription(o.m_wsDescription), m_wsUnit(o.m_wsUnit) {}
Tag::~CKzCustomTag() {}
// The base reports size 0 and every setter fails, and add never stores a plain base tag. A size of
// 0 is what marks a tag as scalar for Describe, add, Crop and SaveCustomData.
CD::EKzCustomDataType Tag::GetType() const { return (EKzCustomDataType)0; }
unsigned Tag::GetSize() const { return 0; }
// Scalars keep this refusal; Crop never calls it for them, since their size is 0.
int Tag::SetSize(unsigned) { return KZ_ERR_FAILED; }

int Tag::GetDescription(CKzStringW& out) const
{
    out = m_wsDescription;
    return KZ_OK;
}

int Tag::GetUnit(CKzStringW& out) const
{
    out = m_wsUnit;
    return KZ_OK;
}

int Tag::SetDescription(const wchar_t* text)
{
    return Assign(m_wsDescription, text);
}

int Tag::SetUnit(const wchar_t* text)
{
    return Assign(m_wsUnit, text);
}

// The base getters answer 0 or failure, and each derived tag overrides only those of its own kind.
// So a store query on a tag of another kind gets a neutral answer: GetInt on a double tag gives 0,
// while an int tag converts to double.
int Tag::GetString(unsigned, CKzStringW&) const { return KZ_ERR_FAILED; }
int Tag::GetInt(unsigned) const { return 0; }
double Tag::GetDouble(unsigned) const { return 0.0; }
int Tag::GetString(CKzStringW&) const { return KZ_ERR_FAILED; }
int Tag::GetInt() const { return 0; }
double Tag::GetDouble() const { return 0.0; }
int Tag::SetString(unsigned, const wchar_t*) { return KZ_ERR_FAILED; }
int Tag::SetInt(unsigned, int) { return KZ_ERR_FAILED; }
int Tag::SetDouble(unsigned, double) { return KZ_ERR_FAILED; }
int Tag::SetString(const wchar_t*) { return KZ_ERR_FAILED; }
int Tag::SetInt(int) { return KZ_ERR_FAILED; }
int Tag::SetDouble(double) { return KZ_ERR_FAILED; }
// Returns null rather than throwing when memory runs out; the store's copy constructor turns that
// null into std::bad_alloc.
Tag* Tag::Duplicate() const { return new (std::nothrow) CKzCustomTag(*this); }

// ---------------------------------------------------------------------------
// Scalar tags

CD::EKzCustomDataType CD::CKzStringTag::GetType() const { return eKzCustomDataString; }
// A scalar always reports size 0, which is how it is told apart from a vector.
unsigned CD::CKzStringTag::GetSize() const { return 0; }
int CD::CKzStringTag::GetString(CKzStringW& out) const
{
    out = m_value;
    return KZ_OK;
}
int CD::CKzStringTag::SetString(const wchar_t* text)
{
    return Assign(m_value, text);
}
Tag* CD::CKzStringTag::Duplicate() const { return new (std::nothrow) CKzStringTag(*this); }

CD::EKzCustomDataType CD::CKzIntTag::GetType() const { return eKzCustomDataInt; }
unsigned CD::CKzIntTag::GetSize() const { return 0; }
int CD::CKzIntTag::GetInt() const { return m_value; }
// An int tag answers double queries by conversion; the reverse is not so, as CKzDoubleTag keeps
// the base GetInt, which returns 0.
double CD::CKzIntTag::GetDouble() const { return (double)m_value; }
int CD::CKzIntTag::SetInt(int value)
{
    m_value = value;
    return KZ_OK;
}
Tag* CD::CKzIntTag::Duplicate() const { return new (std::nothrow) CKzIntTag(*this); }

CD::EKzCustomDataType CD::CKzDoubleTag::GetType() const { return eKzCustomDataDouble; }
unsigned CD::CKzDoubleTag::GetSize() const { return 0; }
double CD::CKzDoubleTag::GetDouble() const { return m_value; }
int CD::CKzDoubleTag::SetDouble(double value)
{
    m_value = value;
    return KZ_OK;
}
Tag* CD::CKzDoubleTag::Duplicate() const { return new (std::nothrow) CKzDoubleTag(*this); }

// ---------------------------------------------------------------------------
// Vector tags

CD::CKzStringVectorTag::CKzStringVectorTag() : m_values(1) {}
CD::EKzCustomDataType CD::CKzStringVectorTag::GetType() const { return eKzCustomDataString; }
// A new vector tag starts with one element, so it reports size 1 and is never taken for a scalar.
unsigned CD::CKzStringVectorTag::GetSize() const { return (unsigned)m_values.size(); }
int CD::CKzStringVectorTag::SetSize(unsigned n) { return Resize(m_values, n); }
int CD::CKzStringVectorTag::GetString(unsigned index, CKzStringW& out) const
{
    // An index out of range fails and leaves out untouched, whereas the int and double vectors
    // answer 0 in that case.
    if (index >= m_values.size()) return KZ_ERR_FAILED;
    out = m_values[index];
    return KZ_OK;
}
int CD::CKzStringVectorTag::SetString(unsigned index, const wchar_t* text)
{
    // The text may be one of this vector's elements, which the growth moves.
    CKzStringW copy;
    if (!kzmeta::SetText(copy, text)) return KZ_ERR_OUT_OF_MEMORY;
    // Setting past the end grows the vector. For example, size 1 and index 2 gives three elements
    // with an empty middle one.
    return SetGrowing(m_values, index, copy);
}
Tag* CD::CKzStringVectorTag::Duplicate() const { return new (std::nothrow) CKzStringVectorTag(*this); }

CD::CKzIntVectorTag::CKzIntVectorTag() : m_values(1, 0) {}
CD::EKzCustomDataType CD::CKzIntVectorTag::GetType() const { return eKzCustomDataInt; }
unsigned CD::CKzIntVectorTag::GetSize() const { return (unsigned)m_values.size(); }
int CD::CKzIntVectorTag::SetSize(unsigned n) { return Resize(m_values, n); }
// An out-of-range read yields 0 rather than an error.
int CD::CKzIntVectorTag::GetInt(unsigned index) const { return index < m_values.size() ? m_values[index] : 0; }
double CD::CKzIntVectorTag::GetDouble(unsigned index) const
{
    return index < m_values.size() ? (double)m_values[index] : 0.0;
}
// Grows as needed: {5} with SetInt(3, 7) becomes {5, 0, 0, 7}.
int CD::CKzIntVectorTag::SetInt(unsigned index, int value) { return SetGrowing(m_values, index, value); }
Tag* CD::CKzIntVectorTag::Duplicate() const { return new (std::nothrow) CKzIntVectorTag(*this); }

CD::CKzDoubleVectorTag::CKzDoubleVectorTag() : m_values(1, 0.0) {}
CD::EKzCustomDataType CD::CKzDoubleVectorTag::GetType() const { return eKzCustomDataDouble; }
unsigned CD::CKzDoubleVectorTag::GetSize() const { return (unsigned)m_values.size(); }
int CD::CKzDoubleVectorTag::SetSize(unsigned n) { return Resize(m_values, n); }
double CD::CKzDoubleVectorTag::GetDouble(unsigned index) const
{
    return index < m_values.size() ? m_values[index] : 0.0;
}
int CD::CKzDoubleVectorTag::SetDouble(unsigned index, double value) { return SetGrowing(m_values, index, value); }
Tag* CD::CKzDoubleVectorTag::Duplicate() const { return new (std::nothrow) CKzDoubleVectorTag(*this); }

// ---------------------------------------------------------------------------
// Store

CD::CKzCustomData() : m_iCameraCount(0) {}

// Deep copy: each tag is duplicated, so the new store owns its own tag objects and deletes them in
// Clear.
CD::CKzCustomData(const CKzCustomData& o) : m_iCameraCount(o.m_iCameraCount)
{
    try {
        for (const auto& e : o.m_mapTags) {
            Tag* d = e.second->Duplicate();
            // A null duplicate is turned into bad_alloc so that the catch below frees what was
            // copied so far.
            if (!d) throw std::bad_alloc();
            try {
                // If emplace throws, the map does not yet own d, so it is deleted here before the
                // exception goes on.
                m_mapTags.emplace(e.first, d);
            } catch (...) {
                delete d;
                throw;
            }
        }
    } catch (...) {
        // The destructor does not run for a store that was not made.
        Clear();
        // The exception goes on to the caller; the copies made in this file are made inside
        // kzmeta::Guard.
        throw;
    }
}

// The store owns the tag objects behind the map's pointers; Clear deletes each one.
CD::~CKzCustomData() { Clear(); }

unsigned CD::GetCustomDataCount() const { return (unsigned)m_mapTags.size(); }
bool CD::ContainsDataFromCamera() const { return m_iCameraCount > 0; }

// Bytes of one element in the stored value chunk: each string element takes a 1024-byte field. A
// scalar string is sized by its text instead, and an unknown type gives 0, which SaveCustomData
// skips.
unsigned CD::SizeOf(EKzCustomDataType type)
{
    switch (type) {
    case eKzCustomDataString: return 1024;
    case eKzCustomDataInt: return 4;
    case eKzCustomDataDouble: return 8;
    default: return 0;
    }
}

// A null name finds nothing. Every getter and setter of the store goes through this lookup.
const Tag* CD::tag(const wchar_t* name) const
{
    if (!name) return nullptr;
    auto it = m_mapTags.find(name);
    return it == m_mapTags.end() ? nullptr : it->second;
}

Tag* CD::tag(const wchar_t* name)
{
    // The mutable lookup reuses the const one; the cast is sound because this object is not const.
    return const_cast<Tag*>(static_cast<const CKzCustomData*>(this)->tag(name));
}

namespace {

// Each output is optional, so a null pointer skips that field; vector is true exactly when the tag
// reports a nonzero size.
void Describe(const Tag& t, CD::EKzCustomDataType* type, CKzStringW* description, CKzStringW* unit, bool* vector)
{
    if (type) *type = t.GetType();
    if (description) t.GetDescription(*description);
    if (unit) t.GetUnit(*unit);
    if (vector) *vector = t.GetSize() != 0;
}

} // namespace

int CD::GetCustomDataDescription(unsigned index, EKzCustomDataType* type, CKzStringW* name, CKzStringW* description,
                                 CKzStringW* unit, bool* vector) const
{
    // The index counts tags in the map's iteration order, and std::advance walks there step by
    // step.
    if (index >= m_mapTags.size()) return KZ_ERR_FAILED;
    auto it = m_mapTags.begin();
    std::advance(it, index);
    if (name) *name = it->first;
    Describe(*it->second, type, description, unit, vector);
    return KZ_OK;
}

int CD::GetCustomDataDescription(const wchar_t* name, EKzCustomDataType* type, CKzStringW* description,
                                 CKzStringW* unit, bool* vector) const
{
    const Tag* t = tag(name);
    if (!t) return KZ_ERR_FAILED;
    Describe(*t, type, description, unit, vector);
    return KZ_OK;
}

int CD::GetCustomDataDescriptionLang(unsigned index, EKzCustomDataType* type, CKzStringW* name,
                                     CKzStringW* description, CKzStringW* unit, bool* vector) const
{
    // The Lang variants give the same answers as the plain descriptions.
    return GetCustomDataDescription(index, type, name, description, unit, vector);
}

int CD::GetCustomDataDescriptionLang(const wchar_t* name, EKzCustomDataType* type, CKzStringW* description,
                                     CKzStringW* unit, bool* vector) const
{
    return GetCustomDataDescription(name, type, description, unit, vector);
}

unsigned CD::GetCount(const wchar_t* name) const
{
    const Tag* t = tag(name);
    // A missing tag and a scalar tag both give 0.
    return t ? t->GetSize() : 0;
}

int CD::Find(const wchar_t* name) const { return tag(name) ? KZ_OK : KZ_ERR_FAILED; }

// Succeeds for any existing tag whatever its type; the value then comes from the base default, so
// an int read from a string tag gives 0 with KZ_OK.
int CD::Get(const wchar_t* name, int* value) const
{
    const Tag* t = tag(name);
    if (!t || !value) return KZ_ERR_FAILED;
    *value = t->GetInt();
    return KZ_OK;
}

int CD::Get(const wchar_t* name, unsigned index, int* value) const
{
    const Tag* t = tag(name);
    if (!t || !value) return KZ_ERR_FAILED;
    *value = t->GetInt(index);
    return KZ_OK;
}

int CD::Get(const wchar_t* name, double* value) const
{
    const Tag* t = tag(name);
    if (!t || !value) return KZ_ERR_FAILED;
    *value = t->GetDouble();
    return KZ_OK;
}

int CD::Get(const wchar_t* name, unsigned index, double* value) const
{
    const Tag* t = tag(name);
    if (!t || !value) return KZ_ERR_FAILED;
    *value = t->GetDouble(index);
    return KZ_OK;
}

int CD::Get(const wchar_t* name, CKzStringW* value) const
{
    const Tag* t = tag(name);
    if (!t || !value) return KZ_ERR_FAILED;
    // The tag's own result is not passed on: a tag of another kind leaves *value unchanged and the
    // call still returns KZ_OK.
    t->GetString(*value);
    return KZ_OK;
}

int CD::Get(const wchar_t* name, unsigned index, CKzStringW* value) const
{
    const Tag* t = tag(name);
    if (!t || !value) return KZ_ERR_FAILED;
    t->GetString(index, *value);
    return KZ_OK;
}

// Routes to the indexed getter of the given type, which fills only the matching output pointer.
int CD::Get(const wchar_t* name, unsigned index, EKzCustomDataType type, CKzStringW* text, int* i, double* d) const
{
    switch (type) {
    case eKzCustomDataString: return Get(name, index, text);
    case eKzCustomDataInt: return Get(name, index, i);
    case eKzCustomDataDouble: return Get(name, index, d);
    default: return KZ_ERR_FAILED;
    }
}

// A missing name gives KZ_ERR_NOT_FOUND. A tag of another kind refuses, but Passed reports that
// refusal as KZ_OK, so Set(name, 2.5) on an int tag returns KZ_OK and leaves the value as it was.
int CD::Set(const wchar_t* name, int value)
{
    Tag* t = tag(name);
    if (!t) return KZ_ERR_NOT_FOUND;
    return Passed(t->SetInt(value));
}

// The unsigned value is converted to int, so values above INT_MAX do not keep their magnitude;
// 0xFFFFFFFF is stored as -1 on the usual two's-complement platforms.
int CD::Set(const wchar_t* name, unsigned value) { return Set(name, (int)value); }

int CD::Set(const wchar_t* name, unsigned index, int value)
{
    Tag* t = tag(name);
    if (!t) return KZ_ERR_NOT_FOUND;
    // On a scalar tag the indexed setter is the base refusal, so nothing changes and the call
    // returns KZ_OK.
    return Passed(t->SetInt(index, value));
}

int CD::Set(const wchar_t* name, unsigned index, unsigned value) { return Set(name, index, (int)value); }

int CD::Set(const wchar_t* name, double value)
{
    Tag* t = tag(name);
    if (!t) return KZ_ERR_NOT_FOUND;
    return Passed(t->SetDouble(value));
}

int CD::Set(const wchar_t* name, unsigned index, double value)
{
    Tag* t = tag(name);
    if (!t) return KZ_ERR_NOT_FOUND;
    return Passed(t->SetDouble(index, value));
}

int CD::Set(const wchar_t* name, const wchar_t* value)
{
    Tag* t = tag(name);
    if (!t) return KZ_ERR_NOT_FOUND;
    return Passed(t->SetString(value));
}

int CD::Set(const wchar_t* name, unsigned index, const wchar_t* value)
{
    Tag* t = tag(name);
    if (!t) return KZ_ERR_NOT_FOUND;
    return Passed(t->SetString(index, value));
}

int CD::Set(const wchar_t* name, unsigned index, EKzCustomDataType type, const wchar_t* text, int i, double d)
{
    switch (type) {
    case eKzCustomDataString:
        // A null text is refused here, before the lookup; the other types ignore text.
        if (!text) return KZ_ERR_FAILED;
        return Set(name, index, text);
    case eKzCustomDataInt: return Set(name, index, i);
    case eKzCustomDataDouble: return Set(name, index, d);
    default: return KZ_ERR_FAILED;
    }
}

// An existing tag of the same type and shape (vector or scalar) keeps its values, and only a
// description or unit that is given replaces the old one. Any other existing tag is replaced by a
// new empty tag, and its values are lost.
int CD::add(EKzCustomDataType type, const wchar_t* name, const wchar_t* description, const wchar_t* unit, bool vector)
{
    if (!name) return KZ_ERR_FAILED;
    auto it = m_mapTags.find(name);
    if (it != m_mapTags.end() && (it->second->GetSize() != 0) == vector && it->second->GetType() == type) {
        if (description && it->second->SetDescription(description) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
        if (unit && it->second->SetUnit(unit) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
        return KZ_OK;
    }
    Tag* t = nullptr;
    switch (type) {
    // A vector is made with one default element and a scalar with its default value.
    case eKzCustomDataString: t = vector ? (Tag*)new (std::nothrow) CKzStringVectorTag() : new (std::nothrow) CKzStringTag(); break;
    case eKzCustomDataInt: t = vector ? (Tag*)new (std::nothrow) CKzIntVectorTag() : new (std::nothrow) CKzIntTag(); break;
    case eKzCustomDataDouble: t = vector ? (Tag*)new (std::nothrow) CKzDoubleVectorTag() : new (std::nothrow) CKzDoubleTag(); break;
    default: return KZ_ERR_FAILED;
    }
    if (!t) return KZ_ERR_OUT_OF_MEMORY;
    CKzStringW key;
    // A key copy is made only when the name is new. Any failure deletes the new tag, so the store
    // is left unchanged.
    if (t->SetDescription(description) != KZ_OK || t->SetUnit(unit) != KZ_OK ||
        (it == m_mapTags.end() && !kzmeta::SetText(key, name))) {
        delete t;
        return KZ_ERR_OUT_OF_MEMORY;
    }
    // On replacement the old tag object is deleted and the map entry keeps its key and takes the
    // new pointer.
    if (it != m_mapTags.end()) {
        delete it->second;
        it->second = t;
    } else {
        try {
            m_mapTags.emplace(key, t);
        } catch (...) {
            delete t;
            return KZ_ERR_OUT_OF_MEMORY;
        }
    }
    // The camera count grows by one on each successful add of a "Camera_" name.
    if (IsCameraName(name)) ++m_iCameraCount;
    return KZ_OK;
}

int CD::AddInt(const wchar_t* name, const wchar_t* description, const wchar_t* unit, bool vector)
{
    return add(eKzCustomDataInt, name, description, unit, vector);
}

int CD::AddDouble(const wchar_t* name, const wchar_t* description, const wchar_t* unit, bool vector)
{
    return add(eKzCustomDataDouble, name, description, unit, vector);
}

int CD::AddString(const wchar_t* name, const wchar_t* description, const wchar_t* unit, bool vector)
{
    return add(eKzCustomDataString, name, description, unit, vector);
}

int CD::SetCustomDataDescription(EKzCustomDataType type, const CKzStringW& name, const wchar_t* description,
                                 const wchar_t* unit, bool vector)
{
    // Types outside the String to Double range are refused; LoadFromVariant applies the same range
    // check to described types.
    if (type < eKzCustomDataString || type > eKzCustomDataDouble) return KZ_ERR_FAILED;
    return add(type, name.GetString(), description, unit, vector);
}

int CD::Remove(const wchar_t* name)
{
    if (!name) return KZ_ERR_NOT_FOUND;
    auto it = m_mapTags.find(name);
    if (it == m_mapTags.end()) return KZ_ERR_NOT_FOUND;
    delete it->second;
    m_mapTags.erase(it);
    // Removing a "Camera_" tag lowers the camera count that add raised.
    if (IsCameraName(name)) --m_iCameraCount;
    return KZ_OK;
}

int CD::RemoveVariable(const wchar_t* name)
{
    if (!name) return KZ_ERR_NOT_FOUND;
    auto it = m_mapTags.find(name);
    if (it == m_mapTags.end()) return KZ_ERR_NOT_FOUND;
    delete it->second;
    m_mapTags.erase(it);
    return KZ_ERR_FAILED;
}

int CD::Clear()
{
    // Every owned tag is deleted before the map is emptied, so no pointer outlives its tag.
    for (auto& e : m_mapTags) delete e.second;
    m_mapTags.clear();
    return KZ_OK;
}

int CD::Crop(unsigned n)
{
    // Only vectors longer than n shrink; scalars report 0 and are never cut. Results of SetSize
    // are ignored.
    for (auto& e : m_mapTags)
        if (e.second->GetSize() > n) e.second->SetSize(n);
    return KZ_OK;
}

// Always KZ_ERR_NOT_SUPPORTED; neither store is read or changed.
int CD::MakeDifferenceFrom(const CKzCustomData*, CKzCustomData*) { return KZ_ERR_NOT_SUPPORTED; }

// ---------------------------------------------------------------------------
// Description variant

int CD::SaveToVariant(CKzVariant& v) const
{
    // A shared undefined variant cannot be written to, so the save fails before any change.
    if (v.IsSharedUndef()) return KZ_ERR_FAILED;
    // Type change is enabled so that MakeNull and the list assignment below can change v's kind;
    // the previous setting is restored after the guarded body, on success and on failure alike.
    const bool old = v.EnableTypeChange(true);
    const int r = kzmeta::Guard([&] {
        v.MakeNull();
        v.SetName(CKzStringW(kRootName));
        // The name is read back because an assignment that could not allocate shows up only as a
        // different name.
        if (std::wcscmp(v.GetName().GetString(), kRootName) != 0) return KZ_ERR_OUT_OF_MEMORY;
        // Each child is appended and then filled: a member that cannot be
        // made, or does not get its name, fails the save.
        auto add = [](CKzVariant& list, const wchar_t* name) -> CKzVariant* {
            // A negative count is taken as 0, so the check after Append expects exactly one more
            // child.
            const int before = list.GetCount() < 0 ? 0 : list.GetCount();
            CKzVariant& c = list.Append(CKzVariant());
            c.SetName(CKzStringW(name));
            // A child that stayed shared-undefined, a count that did not grow, or a name that did
            // not stick means the append failed for lack of memory.
            if (c.IsSharedUndef() || list.GetCount() != before + 1 || std::wcscmp(c.GetName().GetString(), name) != 0)
                return nullptr;
            return &c;
        };
        int i = 0;
        for (const auto& e : m_mapTags) {
            const Tag& t = *e.second;
            wchar_t childName[24];
            // Children are named Tag0, Tag1 and so on in map order. The numbering is not read
            // back; LoadFromVariant goes by position.
            swprintf(childName, 24, L"Tag%d", i++);
            CKzVariant* child = add(v, childName);
            if (!child) return KZ_ERR_OUT_OF_MEMORY;
            CKzStringW desc, unit;
            t.GetDescription(desc);
            t.GetUnit(unit);
            // Each child holds five members, ID, Type, Size, Desc and Unit; Size is 0 for a scalar
            // and the element count for a vector.
            CKzVariant* m[5] = {add(*child, L"ID"), nullptr, nullptr, nullptr, nullptr};
            if (!m[0]) return KZ_ERR_OUT_OF_MEMORY;
            *m[0] = e.first;
            if (!(m[1] = add(*child, L"Type"))) return KZ_ERR_OUT_OF_MEMORY;
            *m[1] = (int)t.GetType();
            if (!(m[2] = add(*child, L"Size"))) return KZ_ERR_OUT_OF_MEMORY;
            *m[2] = (int)t.GetSize();
            if (!(m[3] = add(*child, L"Desc"))) return KZ_ERR_OUT_OF_MEMORY;
            *m[3] = desc;
            if (!(m[4] = add(*child, L"Unit"))) return KZ_ERR_OUT_OF_MEMORY;
            *m[4] = unit;
        }
        // A store without tags still describes itself as an empty list.
        if (m_mapTags.empty()) {
            // With no tags, v becomes an empty list, and a nonzero count after the assignment is
            // taken as a failed allocation.
            v = CKzListVariant();
            if (v.GetCount() != 0) return KZ_ERR_OUT_OF_MEMORY;
        }
        return KZ_OK;
    });
    v.EnableTypeChange(old);
    return r;
}

int CD::LoadFromVariant(const CKzVariant& v)
{
    // Only a defined variant with the root name is read.
    if (v.IsUndefined() || !v.GetName().Equals(kRootName)) return KZ_ERR_FAILED;
    // Loaded into a copy: a load that runs out of memory leaves the store as
    // it was rather than with some of the described tags.
    return kzmeta::Guard([&] {
        // The copy may throw bad_alloc; kzmeta::Guard then handles it, and the store is untouched.
        CKzCustomData work(*this);
        kz_int32 size = 0;  // one running value: a child without "Size" takes the previous one
        int count = v.GetCount();
        for (int i = 0; i < count; ++i) {
            const CKzVariant& c = v[i];
            // The walk stops at the first undefined child, so children after it are not read.
            if (c.IsUndefined()) break;
            CKzStringW name, desc, unit;
            if (const CKzVariant* p = c.SearchFixedOneLevel(L"ID")) name = p->GetCKzStringW();
            if (const CKzVariant* p = c.SearchFixedOneLevel(L"Desc")) desc = p->GetCKzStringW();
            if (const CKzVariant* p = c.SearchFixedOneLevel(L"Unit")) unit = p->GetCKzStringW();
            kz_int32 type = 0;
            if (const CKzVariant* p = c.SearchFixedOneLevel(L"Type")) type = p->GetKz_int32();
            if (const CKzVariant* p = c.SearchFixedOneLevel(L"Size")) size = p->GetKz_int32();
            // Children with a negative or oversized Size, or an unknown Type, are skipped and do
            // not end the load. The Size they carried still stays as the running value.
            if (size < 0 || size > kMaxDescribedSize) continue;
            if (type < eKzCustomDataString || type > eKzCustomDataDouble) continue;
            // A nonzero size asks add for a vector tag; an existing tag of the same type and shape
            // keeps its values.
            const int added =
                work.add((EKzCustomDataType)type, name.GetString(), desc.GetString(), unit.GetString(), size != 0);
            if (added == KZ_ERR_OUT_OF_MEMORY) return added;
            // A scalar is finished once added; a vector still needs its length.
            if (added != KZ_OK || size == 0) continue;
            Tag* t = work.tag(name.GetString());
            if (!t) continue;
            // A vector reaches its described length by writing a default last element: Size 3
            // writes index 2, and the vector grows from 1 to 3 elements.
            unsigned last = (unsigned)size - 1;
            int r;
            switch (type) {
            case eKzCustomDataString: r = t->SetString(last, L""); break;
            case eKzCustomDataInt: r = t->SetInt(last, 0); break;
            default: r = t->SetDouble(last, 0.0); break;
            }
            if (r == KZ_ERR_OUT_OF_MEMORY) return r;
        }
        // The commit swaps maps and camera counts; work's destructor then frees the old tags.
        m_mapTags.swap(work.m_mapTags);
        std::swap(m_iCameraCount, work.m_iCameraCount);
        return KZ_OK;
    });
}

// ---------------------------------------------------------------------------
// Stored form

int CD::SaveCustomData(IKzOutputImageFile* file, unsigned maxCount) const
{
    // A null file is refused before any variant is built.
    if (!file) return KZ_ERR_INVALID_ARG;
    CKzVariant description;
    int r = SaveToVariant(description);
    if (r != KZ_OK) return r;
    // The description variant is written first, then one value chunk per tag under the tag's own
    // name; any negative result stops the save.
    r = file->SetCustomDataVar(kVariantName, &description);
    if (r < 0) return r;
    // A maxCount of 0 means the longest vector, so no element is left out. A smaller maxCount
    // still sizes each chunk by its full count and leaves the rest zero: 5 ints with maxCount 2
    // give 20 bytes, of which the last 12 are zero.
    if (maxCount == 0)
        for (const auto& e : m_mapTags)
            if (e.second->GetSize() > maxCount) maxCount = e.second->GetSize();

    std::vector<unsigned char> buf;
    for (const auto& e : m_mapTags) {
        const Tag& t = *e.second;
        EKzCustomDataType type = t.GetType();
        unsigned count = t.GetSize();
        u64 size;
        CKzStringW text;
        if (count > 0) {
            // A vector chunk is count times the element size, so 3 strings give 3072 bytes and 4
            // doubles give 32.
            size = (u64)count * SizeOf(type);
        } else if (type == eKzCustomDataString) {
            t.GetString(text);
            // A scalar string keeps its whole text plus a zero unit: "abc" gives (3 + 1) * 4 = 16
            // bytes.
            size = ((u64)text.GetLength() + 1) * 4;
        } else {
            size = SizeOf(type);
        }
        // Only an unknown type gives size 0, and such a tag writes no chunk.
        if (size == 0) continue;
        try {
            buf.assign((size_t)size, 0);  // unfilled bytes stay zero
        } catch (...) {
            return KZ_ERR_OUT_OF_MEMORY;
        }
        unsigned char* p = buf.data();
        if (count > 0) {
            unsigned n = count < maxCount ? count : maxCount;
            for (unsigned i = 0; i < n; ++i) {
                switch (type) {
                case eKzCustomDataInt: {
                    kz_int32 v = t.GetInt(i);
                    std::memcpy(p + (size_t)i * 4, &v, 4);
                    break;
                }
                case eKzCustomDataDouble: {
                    double v = t.GetDouble(i);
                    std::memcpy(p + (size_t)i * 8, &v, 8);
                    break;
                }
                default: {
                    CKzStringW s;
                    t.GetString(i, s);
                    unsigned len = (unsigned)s.GetLength();
                    // The cut to 255 characters keeps the field's last unit zero for the reader.
                    if (len > kFieldKeptChars) len = kFieldKeptChars;
                    unsigned char* f = p + (size_t)i * 1024;
                    // Each element is written at its own 1024-byte offset, so element i starts at
                    // byte i * 1024.
                    for (unsigned k = 0; k < len; ++k) StoreChar(f + 4 * k, s.GetString()[k]);
                    break;
                }
                }
            }
        } else if (type == eKzCustomDataInt) {
            kz_int32 v = t.GetInt();
            std::memcpy(p, &v, 4);
        } else if (type == eKzCustomDataDouble) {
            double v = t.GetDouble();
            std::memcpy(p, &v, 8);
        } else {
            for (int k = 0; k < text.GetLength(); ++k) StoreChar(p + 4 * (size_t)k, text.GetString()[k]);
        }
        // The pointer and size describe the whole chunk, including the zero-filled parts.
        r = file->SetCustomData(e.first.GetString(), p, (size_t)size);
        if (r < 0) return r;
    }
    return KZ_OK;
}

int CD::LoadCustomData(IKzInputImageFile* file, bool loadValues)
{
    if (!file) return KZ_ERR_INVALID_ARG;
    CKzVariant description;
    // A missing or unreadable description fails the load before the store is touched.
    int r = file->GetCustomDataVar(kVariantName, description);
    if (r < 0) return r;
    r = LoadFromVariant(description);
    if (r < 0) return r;
    // Without values, the tags keep the defaults that LoadFromVariant gave them.
    if (!loadValues) return r;
    for (auto& e : m_mapTags) {
        Tag& t = *e.second;
        CKzByteArray data;
        r = file->GetCustomData(e.first.GetString(), data);
        if (r == KZ_ERR_OUT_OF_MEMORY) return r;
        // A tag without a readable chunk keeps its default; only a lack of memory ends the load.
        if (r < 0) continue;
        // A value the tag cannot take for lack of memory ends the load.
        int set = KZ_OK;
        const unsigned char* p = data.GetData();
        // A chunk without data counts as 0 bytes, so nothing below reads through a null pointer.
        u64 size = p ? (u64)data.GetSize() : 0;
        EKzCustomDataType type = t.GetType();
        unsigned count = t.GetSize();
        if (count > 0) {
            u64 es = SizeOf(type);
            if (es == 0) continue;
            // Only whole elements are read, and never more than the described count: 10 bytes for
            // a 4-element int vector set elements 0 and 1, and the trailing 2 bytes are ignored.
            u64 whole = size / es;
            u64 n = whole < count ? whole : count;
            for (u64 j = 0; j < n; ++j) {
                const unsigned char* q = p + j * es;
                switch (type) {
                case eKzCustomDataInt: {
                    kz_int32 v;
                    std::memcpy(&v, q, 4);
                    set = t.SetInt((unsigned)j, v);
                    break;
                }
                case eKzCustomDataDouble: {
                    double v;
                    std::memcpy(&v, q, 8);
                    set = t.SetDouble((unsigned)j, v);
                    break;
                }
                default:
                    // Each field is read through LoadText, up to 256 units; since only whole
                    // 1024-byte elements are counted, the read stays inside the chunk.
                    set = kzmeta::Guard([&] { return t.SetString((unsigned)j, LoadText(q, kFieldChars).c_str()); });
                    break;
                }
                if (set == KZ_ERR_OUT_OF_MEMORY) return set;
            }
        } else if (type == eKzCustomDataInt) {
            // A scalar chunk shorter than its value leaves the default in place.
            if (size >= 4) {
                kz_int32 v;
                std::memcpy(&v, p, 4);
                t.SetInt(v);
            }
        } else if (type == eKzCustomDataDouble) {
            if (size >= 8) {
                double v;
                std::memcpy(&v, p, 8);
                t.SetDouble(v);
            }
        } else if (type == eKzCustomDataString && size > 0) {
            // A scalar string reads size / 4 whole units, up to the first zero; trailing bytes
            // past the last whole unit are ignored.
            set = kzmeta::Guard([&] { return t.SetString(LoadText(p, size / 4).c_str()); });
        }
        if (set == KZ_ERR_OUT_OF_MEMORY) return set;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Merging and slicing

int CD::appendFrom(const CKzCustomData& source)
{
    // Each source tag is appended to the tag of the same name here. A name not yet here is first
    // created as a vector of the source's type.
    for (const auto& e : source.m_mapTags) {
        const Tag& src = *e.second;
        unsigned pos = 0;
        Tag* dst = tag(e.first.GetString());
        if (!dst) {
            CKzStringW desc, unit;
            src.GetDescription(desc);
            src.GetUnit(unit);
            const int made =
                SetCustomDataDescription(src.GetType(), e.first, desc.GetString(), unit.GetString(), true);
            if (made == KZ_ERR_OUT_OF_MEMORY) return made;
            if (made != KZ_OK) continue;
            dst = tag(e.first.GetString());
            if (!dst) continue;
        } else {
            // An existing destination is appended after its last element. A freshly made vector
            // has one default element and pos 0, so the first copy overwrites that element
            // instead.
            pos = dst->GetSize();
        }
        unsigned n = src.GetSize();
        if (n == 0) {
            // A scalar source gives its single value at pos; a scalar destination refuses indexed
            // sets, and CopyElement lets that pass.
            if (CopyElement(src, 0, true, *dst, pos) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
            continue;
        }
        for (unsigned i = 0; i < n; ++i) {
            if (CopyElement(src, i, false, *dst, pos) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
            // Taking the size after each write keeps pos at the end: {1, 2} with {3, 4} appended
            // becomes {1, 2, 3, 4}. A destination of another type does not grow, so pos stays put.
            pos = dst->GetSize();
        }
    }
    return KZ_OK;
}

int CD::AddCustomData(const CKzCustomData* other)
{
    if (!other) return KZ_ERR_FAILED;
    return kzmeta::Guard([&] {
        if (other == this) {
            // Appending a store to itself reads a snapshot, so the walk ends.
            CKzCustomData snapshot(*this);
            return appendFrom(snapshot);
        }
        return appendFrom(*other);
    });
}

// Copies elements first to last (capped at the last index) in steps of step into target, starting
// at position 0, so earlier target elements are overwritten. Target elements past the copied ones
// remain.
int CD::sliceInto(CKzCustomData& target, unsigned first, unsigned last, unsigned step) const
{
    for (const auto& e : m_mapTags) {
        const Tag& src = *e.second;
        Tag* dst = target.tag(e.first.GetString());
        if (!dst) {
            CKzStringW desc, unit;
            src.GetDescription(desc);
            src.GetUnit(unit);
            const int made =
                target.SetCustomDataDescription(src.GetType(), e.first, desc.GetString(), unit.GetString(), true);
            if (made == KZ_ERR_OUT_OF_MEMORY) return made;
            if (made != KZ_OK) continue;
            dst = target.tag(e.first.GetString());
            if (!dst) continue;
        }
        unsigned n = src.GetSize();
        if (n == 0) {
            // A scalar source goes to position 0 of the target.
            if (CopyElement(src, 0, true, *dst, 0) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
            continue;
        }
        // The arithmetic is 64-bit, so last = UINT_MAX or a large step cannot wrap. For example, n
        // = 10, first 2, last 7 and step 2 copy elements 2, 4 and 6 to positions 0, 1 and 2.
        u64 end = (u64)last + 1;
        if (end > n) end = n;
        unsigned pos = 0;
        for (u64 idx = first; idx < end; idx += step) {
            if (CopyElement(src, (unsigned)idx, false, *dst, pos) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
            pos = dst->GetSize();
        }
    }
    return KZ_OK;
}

int CD::GetSlice(CKzCustomData& target, CKzRangeMask& mask) const
{
    unsigned first, last, step;
    // A range that cannot be read, or a step of 0, which would never advance the copy loop, fails
    // at once.
    if (mask.GetRange(&first, &last, &step) != KZ_OK || step == 0) return KZ_ERR_FAILED;
    return kzmeta::Guard([&] {
        // Slicing a store into itself reads from a snapshot, so the source does not change under
        // the copy.
        if (&target == this) {
            CKzCustomData snapshot(*this);
            return snapshot.sliceInto(target, first, last, step);
        }
        return sliceInto(target, first, last, step);
    });
}
