// Lite-variant levels of the custom description items. Every class level
// holds its base class's level first, then its own records; presets and
// selection labels are levels of unnamed children.
#include "gnr_metaformats/CKzCustomDescription.h"
#include "gnr_metaformats/KzCustomDescriptionImpl.h"
#include "gnr_metaformats/KzMetaInternal.h"
#include "gnr_system/CKzLiteVariant.h"

using Desc = CKzCustomDescription;
using namespace kzdesc;

namespace {

// A child count read from a blob: a level of n children carries n 8-byte
// index entries, so a count the blob cannot hold is cut to what it can.
unsigned BoundedCount(const CKzLiteVariantR& r, unsigned n)
{
    // Each child needs an 8-byte index entry, so a 40-byte blob fits at most 5 children: a claimed
    // count of 1000 becomes 5, and any count is then capped at kMaxListEntries.
    u64 fit = (u64)r.GetSize() / 8;
    if (n > fit) n = (unsigned)fit;
    if (n > (unsigned)kMaxListEntries) n = (unsigned)kMaxListEntries;
    return n;
}

// -3 when the writer ran out of memory (it refuses every write after that).
int WriteValue(kzmeta::LiteWriter& w, int v) { return w.Set(v, L"aValue"); }
int WriteValue(kzmeta::LiteWriter& w, double v) { return w.Set(v, L"aValue"); }
int WriteValue(kzmeta::LiteWriter& w, const CKzStringW& v) { return w.Set(v.GetString(), L"aValue"); }
// Date presets keep their value as a Julian day number.
int WriteValue(kzmeta::LiteWriter& w, const CKzDateTime& v) { return w.Set(v.GetJulianDayNumber(), L"aValue"); }

// A missing aValue reads as 0, 0.0 or empty text; a date is set from the stored day number read
// back with a double default.
void ReadValue(kzmeta::LiteReader& in, int& v) { v = in.R().Get(L"aValue", 0); }
void ReadValue(kzmeta::LiteReader& in, double& v) { v = in.R().Get(L"aValue", 0.0); }
void ReadValue(kzmeta::LiteReader& in, CKzStringW& v) { in.Text(v, L"aValue", L""); }
void ReadValue(kzmeta::LiteReader& in, CKzDateTime& v) { v.Set(in.R().Get(L"aValue", 0.0)); }

// An empty list writes no vPresets level at all, which is what makes LoadPresets clear its list
// when the level is absent.
template <class P>
void SavePresets(kzmeta::LiteWriter& w, const std::vector<P>& presets)
{
    if (presets.empty()) return;
    // When the level cannot be opened nothing of the list is written and the failure stays in the
    // writer's result.
    if (!w.Begin(L"vPresets")) return;
    for (const P& p : presets) {
        // Once a child level cannot be opened the writer refuses further writes, so the loop
        // stops; the outer End still runs to match the Begin above.
        if (!w.Begin(L"")) break;
        w.Set(p.wsName.GetString(), L"sName");
        WriteValue(w, p.value);
        w.Set(p.bEmpty, L"bEmpty");
        w.End();
    }
    w.End();
}

// The presets, built aside: a load that runs out of memory keeps the old list.
template <class P>
void LoadPresets(kzmeta::LiteReader& in, std::vector<P>& presets)
{
    CKzLiteVariantR& r = in.R();
    unsigned n = 0;
    // A missing vPresets level means an empty list was saved, so the list is cleared, unless the
    // reader had already failed, in which case the old list is kept.
    if (!in.Enter(L"vPresets", &n)) {
        if (!in.Failed()) presets.clear();
        return;
    }
    n = BoundedCount(r, n);
    std::vector<P> loaded;
    try {
        // The copy keeps old presets at indices below both sizes; resize trims extra old entries
        // or adds default ones, so each slot holds something even if its child is skipped.
        loaded = presets;
        loaded.resize(n);
    } catch (const std::bad_alloc&) {
        in.Fail();
        in.Leave();
        return;
    }
    // The loop ends at the bounded count, on a reader failure, or when the blob has no further
    // value.
    for (unsigned i = 0; i < n && !in.Failed(); ++i) {
        if (!r.IsNextValue()) break;
        // A child that is not a level is stepped over and its slot keeps the copied or default
        // preset.
        if (r.GetCurrentType() == eKzLVLevel && in.EnterCurrent()) {
            P& p = loaded[i];
            in.Text(p.wsName, L"sName", L"");
            ReadValue(in, p.value);
            // A preset with no bEmpty record counts as empty.
            p.bEmpty = r.Get(L"bEmpty", true);
            in.Leave();
        }
        if (r.NextValue() != KZ_OK) break;
    }
    // The level is left before the swap, so the reader returns to the parent level whether or not
    // the load succeeded.
    in.Leave();
    // Only a load that did not fail replaces the list; a partly filled copy is dropped.
    if (!in.Failed()) presets.swap(loaded);
}

} // namespace

// ---------------------------------------------------------------------------
// Base level

int Desc::CKzItem::SaveToLiteVariant(CKzLiteVariantW& writer) const
{
    return kzmeta::Guard([&] {
        kzmeta::LiteWriter w(writer);
        // The item's records sit inside a CKzItem level under the same keys that
        // LoadFromLiteVariant reads back.
        if (!w.Begin(L"CKzItem")) return w.Result();
        w.Set((int)m_eType, L"eType");
        w.Set(m_wsName.GetString(), L"sName");
        w.Set(m_wsDescription.GetString(), L"sDescription");
        w.Set(m_bEmpty, L"bEmpty");
        w.Set(m_bEmptyDefault, L"bEmptyDefault");
        w.Set(m_bMandatory, L"bMandatory");
        // The ID is stored as a long under the key iID.
        w.Set((long)m_lID, L"iID");
        w.Set(m_bEnabled, L"bEnabled");
        w.End();
        return w.Result();
    });
}

int Desc::CKzItem::LoadFromLiteVariant(CKzLiteVariantR& reader)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteReader in(reader);
        CKzLiteVariantR& r = reader;
        // Records absent from the level keep the defaults given below: not mandatory, enabled,
        // empty, empty by default and ID 0.
        if (!in.Enter(L"CKzItem")) return in.Result();
        m_eType = (EKzType)r.Get(L"eType", 0);
        in.Text(m_wsName, L"sName", L"");
        in.Text(m_wsDescription, L"sDescription", L"");
        m_bEmpty = r.Get(L"bEmpty", true);
        m_bEmptyDefault = r.Get(L"bEmptyDefault", true);
        m_bMandatory = r.Get(L"bMandatory", false);
        m_lID = r.Get(L"iID", (long)0);
        m_bEnabled = r.Get(L"bEnabled", true);
        in.Leave();
        return in.Result();
    });
}

// ---------------------------------------------------------------------------
// Class levels

int Desc::CKzLabel::SaveToLiteVariant(CKzLiteVariantW& writer) const
{
    return kzmeta::Guard([&] {
        kzmeta::LiteWriter w(writer);
        // Each class opens its own level and writes its base class's level inside it before its
        // own records, the order its load reads them in.
        if (!w.Begin(L"CKzLabel")) return w.Result();
        w.Note(CKzItem::SaveToLiteVariant(writer));
        w.Set(m_iCheck, L"iChecked");
        w.Set(m_iDefault, L"iDefault");
        SavePresets(w, m_vPresets);
        w.End();
        return w.Result();
    });
}

int Desc::CKzLabel::LoadFromLiteVariant(CKzLiteVariantR& reader)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteReader in(reader);
        CKzLiteVariantR& r = reader;
        if (!in.Enter(L"CKzLabel")) return in.Result();
        // The class's own records are read only after the base level reported KZ_OK.
        if (in.Note(CKzItem::LoadFromLiteVariant(reader)) != KZ_OK) return in.Result();
        m_iCheck = r.Get(L"iChecked", 0);
        m_iDefault = r.Get(L"iDefault", 0);
        LoadPresets(in, m_vPresets);
        in.Leave();
        return in.Result();
    });
}

int Desc::CKzNumber::SaveToLiteVariant(CKzLiteVariantW& writer) const
{
    return kzmeta::Guard([&] {
        kzmeta::LiteWriter w(writer);
        if (!w.Begin(L"CKzNumber")) return w.Result();
        w.Note(CKzItem::SaveToLiteVariant(writer));
        w.Set(m_wsUnit.GetString(), L"sUnit");
        w.Set(m_dValue, L"dValue");
        w.Set(m_dDefault, L"dDefault");
        // The format is written as unsigned and read back the same way before being cast to the
        // enum.
        w.Set((unsigned)m_eFormat, L"eFormat");
        w.Set(m_uiPlaces, L"uiPlaces");
        SavePresets(w, m_vPresets);
        w.End();
        return w.Result();
    });
}

int Desc::CKzNumber::LoadFromLiteVariant(CKzLiteVariantR& reader)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteReader in(reader);
        CKzLiteVariantR& r = reader;
        if (!in.Enter(L"CKzNumber")) return in.Result();
        if (in.Note(CKzItem::LoadFromLiteVariant(reader)) != KZ_OK) return in.Result();
        in.Text(m_wsUnit, L"sUnit", L"");
        m_dValue = r.Get(L"dValue", 0.0);
        m_dDefault = r.Get(L"dDefault", 0.0);
        m_eFormat = (EKzNumberFormat)(int)r.Get(L"eFormat", 0u);
        // A number with no stored uiPlaces gets 3 decimal places.
        m_uiPlaces = r.Get(L"uiPlaces", 3u);
        LoadPresets(in, m_vPresets);
        in.Leave();
        return in.Result();
    });
}

int Desc::CKzText::SaveToLiteVariant(CKzLiteVariantW& writer) const
{
    return kzmeta::Guard([&] {
        kzmeta::LiteWriter w(writer);
        if (!w.Begin(L"CKzText")) return w.Result();
        w.Note(CKzItem::SaveToLiteVariant(writer));
        w.Set(m_wsText.GetString(), L"sText");
        w.Set(m_wsDefault.GetString(), L"sDefault");
        SavePresets(w, m_vPresets);
        w.End();
        return w.Result();
    });
}

int Desc::CKzText::LoadFromLiteVariant(CKzLiteVariantR& reader)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteReader in(reader);
        // Only text records follow the base level, so all of them go through the reader's Text
        // helper.
        if (!in.Enter(L"CKzText")) return in.Result();
        if (in.Note(CKzItem::LoadFromLiteVariant(reader)) != KZ_OK) return in.Result();
        in.Text(m_wsText, L"sText", L"");
        in.Text(m_wsDefault, L"sDefault", L"");
        LoadPresets(in, m_vPresets);
        in.Leave();
        return in.Result();
    });
}

// A long text is its text level wrapped in a level of its own name.
int Desc::CKzLongText::SaveToLiteVariant(CKzLiteVariantW& writer) const
{
    return kzmeta::Guard([&] {
        kzmeta::LiteWriter w(writer);
        // The result nests three levels deep: CKzLongText holds CKzText, which holds CKzItem.
        if (!w.Begin(L"CKzLongText")) return w.Result();
        w.Note(CKzText::SaveToLiteVariant(writer));
        w.End();
        return w.Result();
    });
}

int Desc::CKzLongText::LoadFromLiteVariant(CKzLiteVariantR& reader)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteReader in(reader);
        if (!in.Enter(L"CKzLongText")) return in.Result();
        // The inner result is only noted; Leave runs whatever it was.
        in.Note(CKzText::LoadFromLiteVariant(reader));
        in.Leave();
        return in.Result();
    });
}

int Desc::CKzSelection::SaveToLiteVariant(CKzLiteVariantW& writer) const
{
    return kzmeta::Guard([&] {
        kzmeta::LiteWriter w(writer);
        if (!w.Begin(L"CKzSelection")) return w.Result();
        w.Note(CKzItem::SaveToLiteVariant(writer));
        w.Set(m_iSelection, L"iSelection");
        w.Set(m_iDefault, L"iDefault");
        // Labels are unnamed text values in one child level; if that level cannot be opened the
        // labels are skipped and the presets are still attempted.
        if (w.Begin(L"vLabels")) {
            for (const CKzStringW& l : m_vLabels) w.Set(l.GetString(), L"");
            w.End();
        }
        SavePresets(w, m_vPresets);
        w.End();
        return w.Result();
    });
}

int Desc::CKzSelection::LoadFromLiteVariant(CKzLiteVariantR& reader)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteReader in(reader);
        CKzLiteVariantR& r = reader;
        if (!in.Enter(L"CKzSelection")) return in.Result();
        if (in.Note(CKzItem::LoadFromLiteVariant(reader)) != KZ_OK) return in.Result();
        m_iSelection = r.Get(L"iSelection", 0);
        m_iDefault = r.Get(L"iDefault", 0);
        unsigned n = 0;
        if (in.Enter(L"vLabels", &n)) {
            n = BoundedCount(r, n);
            // The new list is sized to the bounded count, so a non-text entry or a list that ends
            // early leaves empty strings in the remaining slots.
            std::vector<CKzStringW> labels(n);
            bool more = true;
            for (unsigned i = 0; i < n && more && !in.Failed(); ++i) {
                if (!r.IsNextValue()) break;
                if (r.GetCurrentType() == eKzLVText) in.CurrentText(labels[i], L"");
                // Once stepping to the next value fails, the loop ends.
                more = r.NextValue() == KZ_OK;
            }
            in.Leave();
            // On failure the old labels are kept, since the swap below is skipped.
            if (in.Failed()) return in.Result();
            m_vLabels.swap(labels);
        }
        if (in.Failed()) return in.Result();
        LoadPresets(in, m_vPresets);
        in.Leave();
        return in.Result();
    });
}

int Desc::CKzDate::SaveToLiteVariant(CKzLiteVariantW& writer) const
{
    return kzmeta::Guard([&] {
        kzmeta::LiteWriter w(writer);
        if (!w.Begin(L"CKzDate")) return w.Result();
        w.Note(CKzItem::SaveToLiteVariant(writer));
        // Both dates are written as long values from GetValue and read back with 0 when absent.
        w.Set((long)m_aValue.GetValue(), L"aDate");
        w.Set((long)m_aDefault.GetValue(), L"aDefault");
        w.Set((int)m_eDateFormat, L"eDateFormat");
        SavePresets(w, m_vPresets);
        w.End();
        return w.Result();
    });
}

int Desc::CKzDate::LoadFromLiteVariant(CKzLiteVariantR& reader)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteReader in(reader);
        CKzLiteVariantR& r = reader;
        if (!in.Enter(L"CKzDate")) return in.Result();
        if (in.Note(CKzItem::LoadFromLiteVariant(reader)) != KZ_OK) return in.Result();
        m_aValue.SetValue(r.Get(L"aDate", (long)0));
        m_aDefault.SetValue(r.Get(L"aDefault", (long)0));
        // The date format is stored as an int, and a missing record reads as format 0.
        m_eDateFormat = (EKzDateFormat)r.Get(L"eDateFormat", 0);
        LoadPresets(in, m_vPresets);
        in.Leave();
        return in.Result();
    });
}
