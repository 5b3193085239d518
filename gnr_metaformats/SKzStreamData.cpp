// The catalogue of streamed signals, its variant form and its load from a file.
#include "gnr_metaformats/SKzStreamData.h"
#include "gnr_metaformats/KzExperimentCommon.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzVariant.h"
#include "vt5file/IKzImageFile.h"

#include <cwchar>

namespace {

// Keeps five lists of stream items, one per signal kind, and moves them to and from a variant and
// an open image file. GetStreamDataVector maps a kind to its list, and every other method goes
// through it. AddDataItem, UpdateDataItem and UpdateDataItemCount edit the lists in memory.
// SaveToVariant and LoadFromVariant walk kPersisted, writing and finding one named list per kind.
// LoadFromInputFile reads the "StreamDataV1_0" variant, loads it, then asks the file for each
// stream's last block and drops the streams it cannot read.
typedef std::vector<SKzStreamDataItem> Items;

// Cap for iSeqMaxIndex, which is a signed 32-bit field.
const kz_int32 kMaxBlock = 0x7FFFFFFF;

// Null texts become empty strings, so callers may pass null for any text.
CKzStringW text(const wchar_t* t) { return CKzStringW(t ? t : L""); }

// Kind numbers of the sequences in files, and the variant's list names.
struct Kind {
    ERecordedDataType type;
    const wchar_t* name;
};
// SaveToVariant appends the lists in this order; LoadFromVariant finds them by these names, so a
// name change here breaks reading existing files.
const Kind kPersisted[] = {{eRecordedStreamAnalog, L"Vector_StreamAnalog"},
                           {eRecordedStreamDigital, L"Vector_StreamDigital"},
                           {eRecordedAnalog, L"Vector_Analog"},
                           {eRecordedDigital, L"Vector_Digital"},
                           {eRecordedOther, L"Vector_Other"}};

CKzStringW textOf(const CKzVariant& v)
{
    // Yields text only for a single value that converts to a string; an undefined node, a list
    // (count 0 or more) or a failed conversion gives an empty string.
    if (v.IsUndefined() || v.GetCount() >= 0) return CKzStringW();
    bool ok = false;
    CKzStringW s = v.GetCKzStringW(&ok);
    return ok ? s : CKzStringW();
}

} // namespace

// -1 marks a stream with no block yet.
SKzStreamDataItem::SKzStreamDataItem() : iSeqMaxIndex(-1), uiReserved(8), uiDataSize(0) {}

SKzStreamDataItem::SKzStreamDataItem(const wchar_t* key, const wchar_t* description, const wchar_t* caption,
                                     const wchar_t* unit)
    : wsKey(text(key)), wsDescription(text(description)), wsCaption(text(caption)), wsUnit(text(unit)),
      iSeqMaxIndex(-1), uiReserved(8), uiDataSize(0)
{
}

SKzStreamDataItem::SKzStreamDataItem(const SKzStreamDataItem& o)
    : wsKey(o.wsKey), wsDescription(o.wsDescription), wsCaption(o.wsCaption), wsUnit(o.wsUnit),
      iSeqMaxIndex(o.iSeqMaxIndex), uiReserved(o.uiReserved), uiDataSize(o.uiDataSize)
{
}

SKzStreamDataItem& SKzStreamDataItem::operator=(const SKzStreamDataItem& o)
{
    if (this == &o) return *this;
    wsKey = o.wsKey;
    wsDescription = o.wsDescription;
    wsCaption = o.wsCaption;
    wsUnit = o.wsUnit;
    iSeqMaxIndex = o.iSeqMaxIndex;
    uiReserved = o.uiReserved;
    uiDataSize = o.uiDataSize;
    return *this;
}

SKzStreamDataItem::~SKzStreamDataItem() {}

Items& SKzStreamData::GetStreamDataVector(ERecordedDataType type)
{
    switch (type) {
    case eRecordedStreamDigital: return Vector_StreamDigital;
    case eRecordedAnalog: return Vector_Analog;
    case eRecordedDigital: return Vector_Digital;
    case eRecordedOther: return Vector_Other;
    // Covers eRecordedStreamAnalog and every value outside the enum.
    default: return Vector_StreamAnalog;
    }
}

int SKzStreamData::AddDataItem(ERecordedDataType type, const wchar_t* key, const wchar_t* description,
                               const wchar_t* caption, const wchar_t* unit, SKzStreamDataItem* item,
                               kz_uint32* index)
{
    try {
        Items& v = GetStreamDataVector(type);
        // emplace_back or the copy into item may throw; catch (...) turns any exception into -3
        // before index is written.
        v.emplace_back(key, description, caption, unit);
        if (item) *item = v.back();
        if (index) *index = (kz_uint32)(v.size() - 1);
    } catch (...) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

int SKzStreamData::UpdateDataItem(ERecordedDataType type, const wchar_t* key, const wchar_t* description,
                                  const wchar_t* caption, const wchar_t* unit, SKzStreamDataItem* item,
                                  kz_uint32* index)
{
    Items& v = GetStreamDataVector(type);
    // A null key matches items whose key is empty.
    const CKzStringW k = text(key);
    for (size_t i = 0; i < v.size(); ++i) {
        SKzStreamDataItem& e = v[i];
        if (e.wsKey != k) continue;
        // Only non-null texts overwrite; the key itself never changes.
        if (description) e.wsDescription = description;
        if (caption) e.wsCaption = caption;
        if (unit) e.wsUnit = unit;
        if (item) *item = e;
        if (index) *index = (kz_uint32)i;
        return KZ_OK;
    }
    return KZ_ERR_NOT_FOUND;
}

int SKzStreamData::UpdateDataItemCount(ERecordedDataType type, kz_uint32 index, kz_uint64 offset, kz_uint32 length)
{
    Items& v = GetStreamDataVector(type);
    if (index >= v.size()) return KZ_ERR_INDEX;
    SKzStreamDataItem& e = v[index];
    // Saturating end of the written range. With offset 1000 and length 250, end is 1250. An offset
    // near 2^64 gives the maximum instead of wrapping.
    const kz_uint64 end = offset > ~(kz_uint64)0 - length ? ~(kz_uint64)0 : offset + length;
    // The size only grows; a write inside the known range leaves it as it is.
    if (end > e.uiDataSize) e.uiDataSize = end;
    const kz_uint64 block = e.uiDataSize / BLOCK_UNITS;
    // Example: a size of 1250 gives block 2, which is 1250 / 500 rounded down.
    e.iSeqMaxIndex = block > (kz_uint64)kMaxBlock ? kMaxBlock : (kz_int32)block;
    return KZ_OK;
}

int SKzStreamData::SaveToVariant(CKzVariant& v) const
{
    // The previous flag is restored below, after a bad_alloc as well.
    const bool old = v.EnableTypeChange(true);
    int r = KZ_OK;
    try {
        using kzexp::AppendTo;
        using kzexp::NamedValue;
        for (const Kind& k : kPersisted) {
            // const_cast only because GetStreamDataVector is non-const; the list is only read.
            const Items& items = const_cast<SKzStreamData*>(this)->GetStreamDataVector(k.type);
            CKzVariant list;
            kzexp::NameNode(list, k.name);
            for (const SKzStreamDataItem& e : items) {
                CKzVariant node;
                kzexp::CheckName(node, L"");
                node.EnableTypeChange(true);
                AppendTo(node, NamedValue(e.wsKey, L"wsKey"));
                AppendTo(node, NamedValue(e.wsDescription, L"wsDescription"));
                AppendTo(node, NamedValue(e.wsCaption, L"wsCaption"));
                AppendTo(node, NamedValue(e.wsUnit, L"wsUnit"));
                // Neither uiDataSize nor uiReserved is stored, so LoadFromInputFile rebuilds the
                // size from the file.
                AppendTo(node, NamedValue((int)e.iSeqMaxIndex, L"iSeqMaxIndex"));
                AppendTo(list, node);
            }
            AppendTo(v, list);
        }
    } catch (const std::bad_alloc&) {
        r = KZ_ERR_OUT_OF_MEMORY;
    }
    v.EnableTypeChange(old);
    return r;
}

int SKzStreamData::LoadFromVariant(const CKzVariant& v)
{
    try {
        for (const Kind& k : kPersisted) {
            const CKzVariant& list = v[k.name];
            // A missing list, or a single value, leaves the catalogue's.
            const int n = list.GetCount();
            if (n < 0) continue;
            Items& items = GetStreamDataVector(k.type);
            // The list takes the variant's length: surplus items go, new ones start as default
            // items, and items at kept positions keep their uiDataSize.
            items.resize((size_t)n);
            for (int i = 0; i < n; ++i) {
                const CKzVariant& node = list[i];
                // An undefined entry leaves the item at that position untouched, either old or
                // default.
                if (node.IsUndefined()) continue;
                SKzStreamDataItem& e = items[(size_t)i];
                e.wsKey = textOf(node[L"wsKey"]);
                e.wsDescription = textOf(node[L"wsDescription"]);
                e.wsCaption = textOf(node[L"wsCaption"]);
                e.wsUnit = textOf(node[L"wsUnit"]);
                e.iSeqMaxIndex = kzexp::VarI32(node[L"iSeqMaxIndex"]);
            }
        }
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

int SKzStreamData::LoadFromInputFile(IKzInputImageFile* file)
{
    // A null file counts as a missing catalogue.
    if (!file) return KZ_ERR_NOT_FOUND;
    try {
        CKzVariant v;
        v.EnableTypeChange(true);
        // Memory that runs out is no missing catalogue or stream.
        const int got = file->GetCustomDataVar(L"StreamDataV1_0", v);
        // Out of memory passes through; any other read failure reads as a missing catalogue.
        if (got == KZ_ERR_OUT_OF_MEMORY) return got;
        if (got != KZ_OK) return KZ_ERR_NOT_FOUND;
        const int loaded = LoadFromVariant(v);
        if (loaded == KZ_ERR_OUT_OF_MEMORY) return loaded;
        if (loaded != KZ_OK) return KZ_ERR_NOT_FOUND;
        const struct {
            Items* items;
            unsigned kind;
        } examined[] = {{&Vector_StreamAnalog, 6}, {&Vector_StreamDigital, 7}, {&Vector_Other, 10}, {&Vector_Analog, 8}};
        size_t remaining = 0;
        for (const auto& x : examined) {
            Items& items = *x.items;
            size_t at = 0;
            // j is the item's position in the loaded list, removed or not.
            for (unsigned j = 0; at < items.size(); ++j) {
                SKzStreamDataItem& e = items[at];
                wchar_t name[48];
                std::swprintf(name, 48, L"STREAM_%u_%u", x.kind, j);
                CKzByteArray block(1024);
                // A block number below 0, or a block too short to hold its
                // size, is a stream the file does not hold.
                const int read = e.iSeqMaxIndex >= 0 ? file->GetCustomDataSeq(name, (kz_uint32)e.iSeqMaxIndex, block)
                                                     : KZ_ERR_NOT_FOUND;
                if (read == KZ_ERR_OUT_OF_MEMORY) return read;
                // Success also needs at least four bytes, the length of the field read below.
                const bool found = read == KZ_OK && block.GetSize() >= 4 && block.GetData();
                if (found) {
                    const unsigned char* p = block.GetData();
                    // The block's first four bytes, little-endian, give the units in the last
                    // block. With iSeqMaxIndex 2 and a tail of 120, the size is 2 * 500 + 120 =
                    // 1120.
                    const kz_uint64 tail = (kz_uint64)p[0] | (kz_uint64)p[1] << 8 | (kz_uint64)p[2] << 16 |
                                           (kz_uint64)p[3] << 24;
                    e.uiDataSize = (kz_uint64)e.iSeqMaxIndex * BLOCK_UNITS + tail;
                    ++at;
                } else if (j == 0) {
                    items.clear();
                } else {
                    items.erase(items.begin() + (std::ptrdiff_t)at);
                }
            }
            remaining += items.size();
        }
        // Only the four probed lists count; a catalogue left with digital items alone still
        // returns -13.
        return remaining ? KZ_OK : KZ_ERR_NOT_FOUND;
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}
