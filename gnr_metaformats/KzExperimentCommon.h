// Small helpers shared by the experiment model's records (internal).
#pragma once

#include "gnr_system/kz_base.h"
#include "gnr_system/CKzString.h"
#include "gnr_system/CKzLiteVariant.h"
#include "gnr_system/CKzVariant.h"

#include <cstddef>
#include <cwchar>
#include <new>
#include <vector>

namespace kzexp {

// ---- memory failure --------------------------------------------------------------------
// Inside the savers, loaders and copies of the experiment model a step that
// cannot get its memory throws std::bad_alloc; the public functions catch it,
// release or reset their partial output and return -3. So nothing below ever
// reports success with less than it was asked to produce.
[[noreturn]] inline void NoMemory() { throw std::bad_alloc(); }

// A result of a sub-step: -3 becomes the exception; other codes stay the
// caller's to judge.
inline int PassOnMemory(int rc)
{
    if (rc == KZ_ERR_OUT_OF_MEMORY) NoMemory();
    return rc;
}

// Assigns a text to a string. A string that cannot get its buffer keeps its
// old text silently, which is caught here by comparing.
inline void AssignText(CKzStringW& dst, const wchar_t* src)
{
    if (!src) src = L"";
    dst = src;
    if (std::wcscmp(dst.GetString(), src) != 0) NoMemory();
}

// A string holding the text.
inline CKzStringW MakeText(const wchar_t* src)
{
    CKzStringW s;
    AssignText(s, src);
    return s;
}

// Reader calls whose failure for memory must not look like a missing record:
// entering a level (the reader's level stack may have to grow), a text record
// (missing: empty) and byte arrays. Enter is true when the level was entered.
inline bool Enter(CKzLiteVariantR& r, const wchar_t* name)
{
    return PassOnMemory(r.LevelBegin(name)) == KZ_OK;
}
inline bool EnterCurrent(CKzLiteVariantR& r) { return PassOnMemory(r.CurrentLevelBegin()) == KZ_OK; }
inline void ReadText(CKzLiteVariantR& r, const wchar_t* name, CKzStringW& dst)
{
    AssignText(dst, r.Get(name, (const wchar_t*)L""));
}
inline void ReadCurrentText(CKzLiteVariantR& r, CKzStringW& dst)
{
    AssignText(dst, r.GetCurrentValue((const wchar_t*)L""));
}
// True when a byte-array record was read into out.
inline bool ReadBytes(CKzLiteVariantR& r, const wchar_t* name, CKzByteArray& out)
{
    return PassOnMemory(r.Get(name, out)) == KZ_OK;
}

// Leaves the levels a failed reader call entered, back to `depth`
// (CKzLiteVariantR::GetLevelDepth before the call).
inline void LeaveTo(CKzLiteVariantR& r, int depth)
{
    while (r.GetLevelDepth() > depth)
        if (r.LevelEnd() != KZ_OK) break;
}

// A writer whose blob lost records must not hand out the rest as complete:
// asking for more room than a blob may ever have makes it refuse every
// further record, and Finalize then gives no blob.
inline void SpoilWriter(CKzLiteVariantW& w) { w.Reserve(~0ul); }

// ---- variant nodes written -------------------------------------------------------------
// The variant calls report no failure to store a name, so the writers check
// what they built. Node names follow the name rule of the variants: `raw`
// below is the name asked for, which the rule may have changed ("no_name"
// for an empty one, '_' for characters a name may not hold).

// True when `stored` is the name the rule makes of `raw`.
bool SameNodeName(const wchar_t* stored, const wchar_t* raw);
// std::bad_alloc when the node's name is not the one the rule makes of raw
// (the shared undefined variant passes).
void CheckName(const CKzVariant& node, const wchar_t* raw);
// Sets a node's name and checks it.
void NameNode(CKzVariant& node, const wchar_t* raw);
// The member `name` of a structure node (appended on a structure no host
// registered; the shared undefined variant when a registered sample lacks it).
CKzVariant& Member(CKzVariant& node, const wchar_t* name);
// Appends a copy of v to a list and returns it.
CKzVariant& AppendTo(CKzVariant& list, const CKzVariant& v);
// A value named from `raw`.
template <class T>
CKzVariant NamedValue(const T& value, const wchar_t* raw)
{
    CKzVariant v(value, MakeText(raw));
    CheckName(v, raw);
    return v;
}

// Copies at most cap - 1 characters of a text (null counts as empty) into a
// fixed array of cap characters and terminates it.
inline void SetFixed(wchar_t* dst, size_t cap, const wchar_t* src)
{
    size_t i = 0;
    if (src)
        for (; i + 1 < cap && src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
}

// Copies a fixed array into another of the same capacity, always terminated.
template <size_t N>
inline void CopyFixed(wchar_t (&dst)[N], const wchar_t (&src)[N])
{
    SetFixed(dst, N, src);
}

// Texts of fixed arrays compared up to their capacity.
template <size_t N>
inline bool FixedEqual(const wchar_t (&a)[N], const wchar_t (&b)[N])
{
    for (size_t i = 0; i < N; ++i) {
        if (a[i] != b[i]) return false;
        if (!a[i]) return true;
    }
    return true;
}

// Two doubles differ only when one is less or greater than the other, so a
// NaN on either side never makes two values differ.
inline bool DblEq(double a, double b) { return !(a < b || a > b); }

// Reads a text record of the open level into a fixed array.
template <size_t N>
inline void ReadFixed(CKzLiteVariantR& r, const wchar_t* name, wchar_t (&dst)[N])
{
    SetFixed(dst, N, r.Get(name, (const wchar_t*)L""));
}

// A signed 32-bit member of a variant node; 0 when it holds no number.
inline kz_int32 VarI32(const CKzVariant& v)
{
    bool ok = false;
    const kz_int32 x = v.GetKz_int32(&ok);
    return ok ? x : 0;
}

// A bool from a stored byte, made 0 or 1.
inline bool ByteFlag(const unsigned char* p, size_t i) { return p[i] != 0; }

// Reads the elements of a stored vector from the entered level `items` of
// the current level: element i from the i-th record while i < count and a
// record follows. Elements that exist keep their content where the record is
// no level; the vector ends with exactly the positions visited, so a stored
// count never allocates more than the records hold. std::bad_alloc when
// memory runs out (the levels entered stay entered: see LeaveTo).
template <class T, class F>
void VectorFromLite(CKzLiteVariantR& r, std::vector<T>& vec, u32 count, const wchar_t* items, F readOne)
{
    size_t k = 0;
    if (count && Enter(r, items)) {
        while (k < count && r.IsNextValue()) {
            if (k >= vec.size()) vec.emplace_back();
            if (EnterCurrent(r)) {
                readOne(vec[k], r);
                r.LevelEnd();
            }
            ++k;
            if (r.NextValue() != KZ_OK) break;
        }
        r.LevelEnd();
    }
    if (k < vec.size()) vec.erase(vec.begin() + (std::ptrdiff_t)k, vec.end());
}

// Records from the cursor of the entered level, at most max; with levelsOnly
// the count stops at the first record that is no level. The cursor returns to
// the level's first record. Loaders size their arrays by it, so a stored count
// never allocates more than the records the blob holds.
inline u32 CountRecords(CKzLiteVariantR& r, u32 max, bool levelsOnly)
{
    u32 k = 0;
    while (k < max && r.IsNextValue()) {
        if (levelsOnly) {
            const int t = r.GetCurrentType();
            if (t != eKzLVLevel && t != eKzLVLevelAbsolute) break;
        }
        ++k;
        if (r.NextValue() != KZ_OK) break;
    }
    r.FirstValue();
    return k;
}

} // namespace kzexp
