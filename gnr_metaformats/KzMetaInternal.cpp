/*
 * Implements the shared helpers of the metadata records: text, byte and matrix copies that report
 * a memory failure as false instead of throwing, a NodeWriter that builds a structure node member
 * by member, LiteReader text reads that check what arrived, and small reader and list utilities.
 * NodeWriter and LiteReader keep their first failure through Outcome, so once a save has failed
 * every later Member, List and Append hands back null and the remaining steps store nothing.
 */
#include "gnr_metaformats/KzMetaInternal.h"
#include "gnr_system/CKzByteArray.h"
#include "numerics/CKzMatrix.h"

#include <cstring>
#include <cwchar>

namespace kzmeta {

bool SetText(CKzStringW& dst, const wchar_t* text)
{
    if (!text) text = L"";
    const size_t n = std::wcslen(text);
    try {
        dst = text;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A string that quietly refuses the text ends with another length, so comparing with wcslen
    // catches it; a 10-character text that arrives as 0 characters gives false.
    return static_cast<size_t>(dst.GetLength()) == n;
}

void SetTextOrThrow(CKzStringW& dst, const wchar_t* text)
{
    if (!SetText(dst, text)) throw std::bad_alloc();
}

bool SetBytes(CKzByteArray& dst, const CKzByteArray& src)
{
    // Assigning an array to itself copies nothing and counts as success.
    if (&dst == &src) return true;
    // The assignment copies aside: an array that cannot have the memory
    // throws and keeps what it held.
    try {
        dst = src;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool SetMatrix(CKzMatrix& dst, const CKzMatrix& src)
{
    if (&dst == &src) return true;
    dst = src;
    // The copy succeeded only when its validity matches the source's; a valid source whose copy
    // came out invalid means it could not be made.
    return dst.IsValid() == src.IsValid();
}

NodeWriter::NodeWriter(CKzVariant& node, const char* runType) : m_node(node)
{
    if (node.IsSharedUndef()) {
        // The caller's own lookup failed: nothing can be saved into it.
        Fail();
        return;
    }
    BeginStruct(node, runType);
    // A node that did not take the run type fails the save before any member is written.
    if (!IsRunType(node, runType)) Fail();
}

CKzVariant* NodeWriter::Member(const wchar_t* name)
{
    if (Failed()) return nullptr;
    CKzVariant& m = m_node[name];
    if (m.IsSharedUndef()) {
        // A structure a host registered holds the members of its sample: one
        // it lacks is not stored. Any other node should have made the member.
        if (CKzVariant::GetRunTypeIndex(m_node.GetRunType(), false) < 0) Fail();
        return nullptr;
    }
    // A member whose name differs from the one asked for fails the save rather than storing under
    // another name.
    if (std::wcscmp(m.GetName().GetString(), name) != 0) {
        Fail();
        return nullptr;
    }
    return &m;
}

void NodeWriter::Put(const wchar_t* name, const CKzByteArray& value)
{
    CKzVariant* m = Member(name);
    if (!m) return;
    *m = value;
    const CKzByteArray* held = static_cast<const CKzByteArray*>(m->GetValueVoidPtr());
    // The assignment reports no failure, so the held array is checked by run type and size
    // afterwards.
    if (m->GetRunType() != CKzVariantDataCKzByteArray::m_runType || !held || held->GetSize() != value.GetSize())
        Fail();
}

CKzVariant* NodeWriter::List(const wchar_t* name)
{
    CKzVariant* m = Member(name);
    if (!m) return nullptr;
    *m = CKzListVariant();
    // Children left after assigning a fresh list mean the reset did not take.
    if (m->GetCount() != 0) {
        Fail();
        return nullptr;
    }
    return m;
}

CKzVariant* NodeWriter::Append(CKzVariant* list, const wchar_t* name)
{
    if (Failed() || !list) return nullptr;   // no list: a member the structure does not hold
    const int before = list->GetCount();
    CKzVariant& c = list->Append(CKzVariant());
    if (name) c.SetName(CKzStringW(name));
    // An unnamed child must carry "no_name"; a count that did not grow by exactly one means the
    // append did not take.
    if (c.IsSharedUndef() || list->GetCount() != before + 1 ||
        std::wcscmp(c.GetName().GetString(), name ? name : L"no_name") != 0) {
        Fail();
        return nullptr;
    }
    return &c;
}

void LiteReader::Text(CKzStringW& out, const wchar_t* name, const wchar_t* def)
{
    // A stored text is taken as stored; a missing one takes the reader's own
    // way with the default. Either way its length tells whether it arrived.
    if (const wchar_t* stored = m_r.Get(name, static_cast<const wchar_t*>(nullptr))) {
        if (!SetText(out, stored)) Fail();
        return;
    }
    const size_t want = def ? std::wcslen(def) : 0;
    m_r.GetCKzStringW(out, name, def);
    // With default "nm" the length must be 2; anything else means the string refused it.
    if (static_cast<size_t>(out.GetLength()) != want) Fail();
}

void LiteReader::CurrentText(CKzStringW& out, const wchar_t* def)
{
    if (const wchar_t* stored = m_r.GetCurrentValue(static_cast<const wchar_t*>(nullptr))) {
        if (!SetText(out, stored)) Fail();
        return;
    }
    // Unlike Text, a missing value takes the default through SetText directly.
    if (!SetText(out, def)) Fail();
}

void BeginStruct(CKzVariant& node, const char* runType)
{
    const bool previous = node.IsEnabledTypeChange();
    node.EnableTypeChange(true);
    node.MakeNull();
    node.SetRunType(CKzVariantRunType(runType));
    node.EnableTypeChange(previous);
}

bool IsRunType(const CKzVariant& node, const char* runType)
{
    return std::strcmp(node.GetRunType().GetNameA(), runType) == 0;
}

unsigned CountRecords(CKzLiteVariantR& r)
{
    unsigned n = 0;
    r.FirstValue();
    while (r.IsNextValue()) {
        // A record counts only after the cursor moved past it; a failed step ends the count early.
        if (r.NextValue() != KZ_OK) break;
        ++n;
    }
    r.FirstValue();
    return n;
}

void Failure(int line)
{
    KZ_PrintFailure("gnr_metaformats/OpticalFilters", line);
}

void MetaFailure(int line)
{
    KZ_PrintFailure("gnr_metaformats/PictureMetadata", line);
}

int EnterChild(CKzLiteVariantR& r, const wchar_t* name, unsigned index)
{
    const int byName = r.LevelBegin(name);
    // A memory failure is returned as is, so it is not mistaken for a missing name and the
    // position is not tried.
    if (byName == KZ_OK || byName == KZ_ERR_OUT_OF_MEMORY) return byName;
    r.FirstValue();
    // Index 2 makes two steps from the first record and enters the third; running out of records
    // first fails.
    for (unsigned k = 0; k < index; ++k) {
        if (!r.IsNextValue() || r.NextValue() != KZ_OK) return KZ_ERR_FAILED;
    }
    if (!r.IsNextValue()) return KZ_ERR_FAILED;
    return r.CurrentLevelBegin();
}

const CKzVariant* ChildOf(const CKzVariant& list, const wchar_t* name, unsigned index)
{
    if (const CKzVariant* c = list.SearchFixedOneLevel(name)) return c;
    // An index above INT_MAX cannot become IndexPtr's int, so it means no child.
    if (index > 0x7FFFFFFFu) return nullptr;
    return list.IndexPtr(static_cast<int>(index));
}

} // namespace kzmeta
