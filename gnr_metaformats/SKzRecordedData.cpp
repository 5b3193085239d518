// Recorded-value definitions: copies, comparison and both persisted forms.
#include "gnr_metaformats/SKzRecordedData.h"
#include "gnr_metaformats/KzExperimentCommon.h"

using kzexp::AppendTo;
using kzexp::DblEq;
using kzexp::NameNode;

namespace {

// Items match on key, description and selection only. uiFlags is left out, so a temporary item
// equals a persisted one with the same texts.
bool itemEqual(const SKzND_RecordedData& a, const SKzND_RecordedData& b)
{
    return a.wsRDKey == b.wsRDKey && a.wsRDDescription == b.wsRDDescription && a.bRDCheck == b.bRDCheck;
}

// Order counts: item i is only ever matched against item i, so the same items in another order
// compare unequal.
bool listEqual(const std::vector<SKzND_RecordedData>& a, const std::vector<SKzND_RecordedData>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!itemEqual(a[i], b[i])) return false;
    return true;
}

// A whole-key, case-sensitive match: "x" or "X1" is not forced.
bool isXY(const CKzStringW& key) { return key == L"X" || key == L"Y"; }

// The stage coordinates are always recorded in record mode 1.
void forceXY(SKzRecordedData& d)
{
    // Any mode other than 1 leaves the stored selections as they are, and only VectorRD_Other is
    // ever touched.
    if (d.eRecordOther != 1) return;
    for (auto& it : d.VectorRD_Other)
        if (isXY(it.wsRDKey)) it.bRDCheck = true;
}


// The list is built in place in `list`, a new member of the node.
void listToVariant(CKzVariant& node, const wchar_t* name, const std::vector<SKzND_RecordedData>& vec)
{
    CKzVariant empty;
    NameNode(empty, name);
    CKzVariant& list = AppendTo(node, empty);
    for (const auto& it : vec) {
        CKzVariant el;
        // Elements carry an empty name, so they are told apart only by position. listFromVariant
        // reads them back by index in the same order.
        kzexp::CheckName(el, L"");
        el.EnableTypeChange(true);
        // uiFlags is not written in this form, and temporary items are not filtered out here,
        // unlike in listToLite.
        AppendTo(el, kzexp::NamedValue(it.wsRDKey, L"wsRDKey"));
        AppendTo(el, kzexp::NamedValue(it.wsRDDescription, L"wsRDDescription"));
        AppendTo(el, kzexp::NamedValue(it.bRDCheck, L"bRDCheck"));
        AppendTo(list, el);
    }
}

// bForce: items keyed "X" or "Y" keep the selection forced on them.
void listFromVariant(std::vector<SKzND_RecordedData>& vec, const CKzVariant& node, bool force)
{
    const int n = node.GetCount();
    // A negative count leaves vec untouched, while a count of 0 empties it.
    if (n < 0) return;
    // resize keeps the leading items already in vec, including their uiFlags, which this loader
    // never sets. With 5 items and n = 3, items 0..2 are kept and overwritten, and 3..4 are
    // dropped.
    vec.resize((size_t)n);
    for (int i = 0; i < n; ++i) {
        const CKzVariant* c = node.IndexPtr(i);
        // A missing or undefined element is skipped, so its slot keeps the earlier item, or a
        // default item where resize created it.
        if (!c || c->IsUndefined()) continue;
        SKzND_RecordedData& it = vec[(size_t)i];
        it.wsRDKey = (*c)[L"wsRDKey"].GetCKzStringW();
        it.wsRDDescription = (*c)[L"wsRDDescription"].GetCKzStringW();
        // The forced value overrides whatever bRDCheck was stored.
        if (force && isXY(it.wsRDKey))
            it.bRDCheck = true;
        else
            it.bRDCheck = (*c)[L"bRDCheck"].GetBool();
    }
}

// "size" is counted in a first pass so it precedes the item level. With three items, one of them
// with bit 0 set, and skipTemporary true, "size" is 2.
void listToLite(CKzLiteVariantW& w, const wchar_t* name, const wchar_t* items,
                const std::vector<SKzND_RecordedData>& vec, bool skipTemporary)
{
    // If the list level cannot be opened, nothing of this list is written.
    if (w.LevelBegin(name) != KZ_OK) return;
    int n = 0;
    for (const auto& it : vec)
        if (!skipTemporary || !(it.uiFlags & 1u)) ++n;
    w.Set(n, L"size");
    if (w.LevelBegin(items) == KZ_OK) {
        for (const auto& it : vec) {
            if (skipTemporary && (it.uiFlags & 1u)) continue;
            // An item whose level cannot be opened is skipped without a LevelEnd, keeping levels
            // balanced.
            if (w.LevelBegin(L"") != KZ_OK) continue;
            w.Set(it.wsRDKey.GetString(), L"wsRDKey");
            w.Set(it.wsRDDescription.GetString(), L"wsRDDescription");
            w.Set(it.bRDCheck, L"bRDCheck");
            w.LevelEnd();
        }
        // The item level is closed before the list level, mirroring the two LevelBegin calls.
        w.LevelEnd();
    }
    w.LevelEnd();
}

void itemFromLite(SKzND_RecordedData& it, CKzLiteVariantR& r)
{
    kzexp::ReadText(r, L"wsRDKey", it.wsRDKey);
    kzexp::ReadText(r, L"wsRDDescription", it.wsRDDescription);
    // A missing bRDCheck reads as selected, unlike the default constructor, which leaves items
    // unselected.
    it.bRDCheck = r.Get(L"bRDCheck", true);
}

void listFromLite(CKzLiteVariantR& r, const wchar_t* name, const wchar_t* items, std::vector<SKzND_RecordedData>& vec)
{
    // When the list level cannot be entered, vec keeps what it held.
    if (!kzexp::Enter(r, name)) return;
    // An absent "size" reads as 0.
    const u32 n = r.Get(L"size", 0u);
    kzexp::VectorFromLite(r, vec, n, items, itemFromLite);
    r.LevelEnd();
}

} // namespace

SKzND_RecordedData::SKzND_RecordedData() : uiFlags(0), bRDCheck(false) {}

SKzND_RecordedData::~SKzND_RecordedData() {}

// Unlike equality, assignment carries uiFlags, so a copied temporary item stays temporary.
SKzND_RecordedData& SKzND_RecordedData::operator=(const SKzND_RecordedData& o)
{
    wsRDKey = o.wsRDKey;
    wsRDDescription = o.wsRDDescription;
    uiFlags = o.uiFlags;
    bRDCheck = o.bRDCheck;
    return *this;
}

SKzND_FindRecordedData_Key::SKzND_FindRecordedData_Key(const CKzStringW& key) : m_key(key) {}

bool SKzND_FindRecordedData_Key::operator()(const SKzND_RecordedData& item) const { return item.wsRDKey == m_key; }

SKzRecordedData::SKzRecordedData()
    : dValTime(100.0), dValFrequnce(1.0), eRecordOther((EKzRecordMode)1), eRecordAngIn((EKzRecordMode)1),
      bReserved(false), iVersion(0)
{
}

SKzRecordedData& SKzRecordedData::operator=(const SKzRecordedData& o)
{
    // Self-assignment returns early rather than making three needless list copies.
    if (this == &o) return *this;
    // The lists are copied before anything changes.
    std::vector<SKzND_RecordedData> other(o.VectorRD_Other), ang(o.VectorRD_AngIn), ttl(o.VectorRD_TTLIn);
    // Vector swap does not allocate, so once the three copies exist no later step can throw.
    VectorRD_Other.swap(other);
    VectorRD_AngIn.swap(ang);
    VectorRD_TTLIn.swap(ttl);
    dValTime = o.dValTime;
    dValFrequnce = o.dValFrequnce;
    eRecordOther = o.eRecordOther;
    eRecordAngIn = o.eRecordAngIn;
    iVersion = o.iVersion;
    return *this;
}

bool SKzRecordedData::operator==(const SKzRecordedData& o) const
{
    return iVersion == o.iVersion && eRecordOther == o.eRecordOther && eRecordAngIn == o.eRecordAngIn &&
           DblEq(dValTime, o.dValTime) && DblEq(dValFrequnce, o.dValFrequnce) &&
           listEqual(VectorRD_Other, o.VectorRD_Other) && listEqual(VectorRD_AngIn, o.VectorRD_AngIn) &&
           listEqual(VectorRD_TTLIn, o.VectorRD_TTLIn);
}

// This is a stable compaction. With flags [0,1,0,1], items 0 and 2 are moved to the front in
// order, k ends at 2 and the tail is erased. VectorRD_AngIn and VectorRD_TTLIn keep temporary
// items.
int SKzRecordedData::RemoveTemporaryData()
{
    size_t k = 0;
    for (size_t i = 0; i < VectorRD_Other.size(); ++i) {
        if (VectorRD_Other[i].uiFlags & 1u) continue;
        // This skips assigning an item to itself while no item has yet been removed.
        if (k != i) VectorRD_Other[k] = VectorRD_Other[i];
        ++k;
    }
    VectorRD_Other.erase(VectorRD_Other.begin() + (std::ptrdiff_t)k, VectorRD_Other.end());
    return KZ_OK;
}

int SKzRecordedData::SaveToVariant(CKzVariant& v, const SKzRecordedData& d)
{
    // The earlier type-change setting is restored below even after std::bad_alloc, since the catch
    // sits inside.
    const bool old = v.EnableTypeChange(true);
    int r = KZ_OK;
    try {
        AppendTo(v, kzexp::NamedValue((int)d.iVersion, L"iVersion"));
        AppendTo(v, kzexp::NamedValue(d.dValTime, L"dValTime"));
        AppendTo(v, kzexp::NamedValue(d.dValFrequnce, L"dValFrequnce"));
        AppendTo(v, kzexp::NamedValue((int)d.eRecordOther, L"eRecordOther"));
        AppendTo(v, kzexp::NamedValue((int)d.eRecordAngIn, L"eRecordAngIn"));
        listToVariant(v, L"VectorRD_Other", d.VectorRD_Other);
        listToVariant(v, L"VectorRD_AngIn", d.VectorRD_AngIn);
        listToVariant(v, L"VectorRD_TTLIn", d.VectorRD_TTLIn);
    } catch (const std::bad_alloc&) {
        r = KZ_ERR_OUT_OF_MEMORY;
    }
    v.EnableTypeChange(old);
    return r;
}

// Scalars are reset to the constructor defaults first, then overwritten only by members that are
// present. A node missing "dValTime" therefore loads 100.
int SKzRecordedData::LoadFromVariant(SKzRecordedData& d, const CKzVariant& v)
{
    try {
        d.dValTime = 100.0;
        d.dValFrequnce = 1.0;
        d.eRecordOther = (EKzRecordMode)1;
        d.eRecordAngIn = (EKzRecordMode)1;
        d.iVersion = 0;
        const CKzVariant& ver = v[L"iVersion"];
        if (!ver.IsUndefined()) d.iVersion = kzexp::VarI32(ver);
        const CKzVariant& t = v[L"dValTime"];
        if (!t.IsUndefined()) d.dValTime = t.GetDouble();
        const CKzVariant& f = v[L"dValFrequnce"];
        if (!f.IsUndefined()) d.dValFrequnce = f.GetDouble();
        const CKzVariant& mo = v[L"eRecordOther"];
        if (!mo.IsUndefined()) d.eRecordOther = (EKzRecordMode)kzexp::VarI32(mo);
        const CKzVariant& ma = v[L"eRecordAngIn"];
        if (!ma.IsUndefined()) d.eRecordAngIn = (EKzRecordMode)kzexp::VarI32(ma);
        // The forcing uses the mode just loaded, which is why the lists are read after the
        // scalars.
        listFromVariant(d.VectorRD_Other, v[L"VectorRD_Other"], d.eRecordOther == 1);
        listFromVariant(d.VectorRD_AngIn, v[L"VectorRD_AngIn"], false);
        listFromVariant(d.VectorRD_TTLIn, v[L"VectorRD_TTLIn"], false);
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

// Temporary items are dropped from VectorRD_Other only. The analog and TTL lists are written
// whole.
int SKzRecordedData::SaveToLiteVariant(CKzLiteVariantW& w, const SKzRecordedData& d)
{
    try {
        w.Set((int)d.iVersion, L"iVersion");
        w.Set(d.dValTime, L"dValTime");
        w.Set(d.dValFrequnce, L"dValFrequnce");
        w.Set((int)d.eRecordOther, L"eRecordOther");
        w.Set((int)d.eRecordAngIn, L"eRecordAngIn");
        listToLite(w, L"VectorRD_Other", L"nameOther", d.VectorRD_Other, true);
        listToLite(w, L"VectorRD_AngIn", L"nameAngIn", d.VectorRD_AngIn, false);
        listToLite(w, L"VectorRD_TTLIn", L"nameTTLIn", d.VectorRD_TTLIn, false);
    } catch (const std::bad_alloc&) {
        // The writer is marked as failed, so the HasFailed check below reports -3. Any earlier
        // writer failure reports -3 as well.
        kzexp::SpoilWriter(w);
    }
    return w.HasFailed() ? KZ_ERR_OUT_OF_MEMORY : KZ_OK;
}

int SKzRecordedData::LoadFromLiteVariant(SKzRecordedData& d, CKzLiteVariantR& r)
{
    // The reader's depth is noted so that a std::bad_alloc thrown inside an entered list level can
    // unwind back to it.
    const int depth = r.GetLevelDepth();
    try {
        // The defaults for absent values match the constructor's.
        d.iVersion = r.Get(L"iVersion", 0);
        d.dValTime = r.Get(L"dValTime", 100.0);
        d.dValFrequnce = r.Get(L"dValFrequnce", 1.0);
        d.eRecordOther = (EKzRecordMode)r.Get(L"eRecordOther", 1);
        d.eRecordAngIn = (EKzRecordMode)r.Get(L"eRecordAngIn", 1);
        listFromLite(r, L"VectorRD_Other", L"nameOther", d.VectorRD_Other);
        listFromLite(r, L"VectorRD_AngIn", L"nameAngIn", d.VectorRD_AngIn);
        listFromLite(r, L"VectorRD_TTLIn", L"nameTTLIn", d.VectorRD_TTLIn);
        // Forcing runs once all lists are read, against the mode loaded above.
        forceXY(d);
    } catch (const std::bad_alloc&) {
        kzexp::LeaveTo(r, depth);
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}
