// Binary-layer descriptors and byte-array sequences.
#include "w32_qorfilesdk/CKzBinaryMetadata.h"

#include <new>

#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzVariant.h"
#include "vt5file/IKzImageFile.h"
#include "w32_qorfilesdk/internal/KzQorHandleInternal.h"

namespace {

const wchar_t kVariantName[] = L"BinaryMetadata_v1";
const wchar_t kItemName[] = L"BinaryItem";

// Looks up the named member of node. A missing member, or one that cannot be read as a u32, gives
// 0, so a partial node still yields a defined number.
u32 ReadU32(const CKzVariant& node, const wchar_t* name)
{
    const CKzVariant& v = node[name];
    if (v.IsUndefined())
        return 0;
    bool ok = false;
    const u32 x = v.GetKz_uint32(&ok);
    return ok ? x : 0;
}

// Same lookup for text: a missing member, or one that cannot be read as a string, gives an empty
// string.
CKzStringW ReadText(const CKzVariant& node, const wchar_t* name)
{
    const CKzVariant& v = node[name];
    if (v.IsUndefined())
        return CKzStringW();
    bool ok = false;
    CKzStringW s = v.GetCKzStringW(&ok);
    return ok ? s : CKzStringW();
}

}  // namespace

CKzBinaryMetadata::CKzBinaryMetadata() {}

CKzBinaryMetadata::~CKzBinaryMetadata() {}

void CKzBinaryMetadata::Clear() { m_vItems.clear(); }

CKzBinaryMetadata::SKzBinaryItem* CKzBinaryMetadata::GetItem(u32 index)
{
    return index < m_vItems.size() ? &m_vItems[index] : nullptr;
}

const CKzBinaryMetadata::SKzBinaryItem* CKzBinaryMetadata::GetItem(u32 index) const
{
    return index < m_vItems.size() ? &m_vItems[index] : nullptr;
}

void CKzBinaryMetadata::InitItem(SKzBinaryItem& item)
{
    item.uiState = 0;
    item.uiColor = 0;
    item.uiCompOrder = 0;
    item.strName.Empty();
    item.strCompName.Empty();
    item.strFileTag.Empty();
}

CKzStringW CKzBinaryMetadata::DefaultFileTag(u32 position)
{
    CKzStringW tag;
    tag.Format(L"RleZipBinarySequence_%d_v1", (int)position);
    return tag;
}

// The tag position is counted from 1 and is the slot the item will take. With two items already
// held, the new item gets "RleZipBinarySequence_3_v1" and index 2.
int CKzBinaryMetadata::AddItem(SKzBinaryItem& item)
{
    try {
        // Room is reserved before anything else, so a failed allocation returns before the
        // caller's item is given a tag and before the list changes.
        m_vItems.reserve(m_vItems.size() + 1);
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    if (item.strFileTag.GetLength() == 0) {
        // A tag that memory did not suffice for would leave the layers nowhere to go.
        CKzStringW tag = DefaultFileTag((u32)m_vItems.size() + 1);
        if (tag.IsEmpty())
            return KZ_ERR_OUT_OF_MEMORY;
        item.strFileTag = tag;
    }
    m_vItems.push_back(item);  // room reserved: copies strings by reference only
    return (int)m_vItems.size() - 1;
}

// Every field is assigned, each looked up by its name rather than its position. Earlier values in
// item never survive, and the order of members in the node does not matter.
void CKzBinaryMetadata::LoadItemFromVariant(SKzBinaryItem& item, const CKzVariant& node)
{
    item.uiState = ReadU32(node, L"uiState");
    item.uiColor = ReadU32(node, L"uiColor");
    item.uiCompOrder = ReadU32(node, L"uiCompOrder");
    item.strName = ReadText(node, L"strName");
    item.strFileTag = ReadText(node, L"strFileTag");
    item.strCompName = ReadText(node, L"strCompName");
}

namespace {

// A node built by appends holds every member it was given, each named:
// appends and names that memory did not suffice for leave less behind.
bool Complete(const CKzVariant& node, int count)
{
    // Checking the count catches an append that was dropped. Checking each child's name catches
    // one that kept its value but lost its name.
    if (node.GetCount() != count)
        return false;
    for (int i = 0; i < count; ++i) {
        const CKzVariant* c = node.IndexPtr(i);
        if (!c || c->IsUndefined() || c->GetName().IsEmpty())
            return false;
    }
    return true;
}

}  // namespace

void CKzBinaryMetadata::SaveItemToVariant(CKzVariant& node, const SKzBinaryItem& item)
{
    // MakeNull discards whatever node held, so a reused node gets no stale members. The caller's
    // type-change setting is restored before the completeness check, so it is restored even when
    // that check throws.
    const bool old = node.EnableTypeChange(true);
    node.MakeNull();
    node.SetName(kzqor::MakeText(kItemName));
    node.Append(CKzVariant((unsigned int)item.uiState, kzqor::MakeText(L"uiState")));
    node.Append(CKzVariant((unsigned int)item.uiColor, kzqor::MakeText(L"uiColor")));
    node.Append(CKzVariant((unsigned int)item.uiCompOrder, kzqor::MakeText(L"uiCompOrder")));
    node.Append(CKzVariant(item.strName, kzqor::MakeText(L"strName")));
    node.Append(CKzVariant(item.strFileTag, kzqor::MakeText(L"strFileTag")));
    node.Append(CKzVariant(item.strCompName, kzqor::MakeText(L"strCompName")));
    node.EnableTypeChange(old);
    // Six is the number of members appended just above. Adding a field means changing both this
    // count and LoadItemFromVariant.
    if (!Complete(node, 6))
        throw std::bad_alloc();
}

void CKzBinaryMetadata::SaveToVariant(CKzVariant& root) const
{
    // Unlike SaveItemToVariant, this leaves type changes on root disabled at the end, whatever
    // they were before.
    root.EnableTypeChange(true);
    root.MakeNull();
    root.SetName(kzqor::MakeText(kVariantName));
    for (const SKzBinaryItem& item : m_vItems) {
        CKzVariant node;
        SaveItemToVariant(node, item);
        root.Append(node);
    }
    // An empty list still reads back as a list (an undefined root would not).
    if (m_vItems.empty())
        root = CKzListVariant();
    root.EnableTypeChange(false);
    // For three items, root must hold three named children and each child six named members. An
    // empty list only needs a defined root.
    bool complete = m_vItems.empty() ? !root.IsUndefined() : Complete(root, (int)m_vItems.size());
    for (int i = 0; complete && i < (int)m_vItems.size(); ++i)
        complete = Complete(*root.IndexPtr(i), 6);
    if (!complete)
        throw std::bad_alloc();
}

int CKzBinaryMetadata::LoadFromInputFile(IKzInputImageFile* reader)
{
    if (!reader)
        return KZ_ERR_INVALID_ARG;
    try {
        CKzVariant root;
        // Any result other than KZ_OK, such as custom data that is absent, is returned as it is,
        // and the items stay as they were.
        const int r = reader->GetCustomDataVar(kVariantName, root);
        if (r != KZ_OK)
            return r;
        const int n = root.GetCount();
        if (n <= 0)
            return r;
        // The items are made aside: the list changes only when all of them could be had.
        std::vector<SKzBinaryItem> items((size_t)n);
        for (int i = 0; i < n; ++i) {
            // Each item is zeroed first, so a child that IndexPtr cannot give still takes its slot
            // as an all-zero item and the count stays n.
            InitItem(items[(size_t)i]);
            if (const CKzVariant* child = root.IndexPtr(i))
                LoadItemFromVariant(items[(size_t)i], *child);
        }
        // The previous items move into the local vector and are destroyed when it leaves scope.
        m_vItems.swap(items);
        return r;
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

int CKzBinaryMetadata::SaveToOutputFile(IKzOutputImageFile* writer) const
{
    if (!writer)
        return KZ_ERR_INVALID_ARG;
    try {
        CKzVariant root;
        SaveToVariant(root);
        // A bad_alloc thrown by SaveToVariant never reaches the writer; the writer's own result is
        // passed through unchanged.
        return writer->SetCustomDataVar(kVariantName, &root);
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

// ---------------------------------------------------------------------------

CKzBinaryByteArrayMetadata::CKzBinaryByteArrayMetadata() {}

CKzBinaryByteArrayMetadata::~CKzBinaryByteArrayMetadata() { Clear(); }

void CKzBinaryByteArrayMetadata::Clear()
{
    // Every pointer in the list is owned by this object: AddItem stores only a new allocation or
    // an array it was told to take.
    for (CKzByteArray* a : m_vItems)
        delete a;
    m_vItems.clear();
}

CKzByteArray* CKzBinaryByteArrayMetadata::GetItem(u32 index)
{
    return index < m_vItems.size() ? m_vItems[index] : nullptr;
}

int CKzBinaryByteArrayMetadata::AddItem(CKzByteArray* item, bool take)
{
    CKzByteArray* added = nullptr;
    // If the reserve throws while take is set, the function returns before item is stored, so the
    // caller still owns it. The push_back below cannot throw because room was reserved.
    try {
        m_vItems.reserve(m_vItems.size() + 1);
        if (!item)
            added = new CKzByteArray(1024);
        else if (take)
            added = item;
        else
            added = new CKzByteArray(*item);
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    m_vItems.push_back(added);
    return (int)m_vItems.size() - 1;
}

int CKzBinaryByteArrayMetadata::SaveToOutputFile(const wchar_t* name, IKzOutputImageFile* writer) const
{
    if (!name || !writer)
        return KZ_ERR_INVALID_ARG;
    // The sequence index equals the position in the list, so reading indices 0..count-1 with
    // LoadFromInputFile returns the arrays in the same order.
    for (size_t i = 0; i < m_vItems.size(); ++i)
        writer->SetCustomDataSeq(name, (u32)i, m_vItems[i]->GetData(), m_vItems[i]->GetSize());
    return KZ_OK;
}

int CKzBinaryByteArrayMetadata::LoadFromInputFile(const wchar_t* name, IKzInputImageFile* reader, u32 count)
{
    if (!name || !reader)
        return KZ_ERR_INVALID_ARG;
    // New arrays are appended after any already held. With two held and count 3, sequence items 0,
    // 1 and 2 land at indices 2, 3 and 4. That is why the array is reached through at rather than
    // i.
    for (u32 i = 0; i < count; ++i) {
        const int at = AddItem(nullptr, false);
        if (at < 0)
            return at;
        reader->GetCustomDataSeq(name, i, *m_vItems[(size_t)at]);
    }
    return KZ_OK;
}
