// Items of custom description forms: values, defaults, presets, comparison,
// value transfer, text/number/check views and the diagnostic trace.
#include "gnr_metaformats/CKzCustomDescription.h"
#include "gnr_metaformats/KzCustomDescriptionImpl.h"
#include "gnr_metaformats/KzMetaInternal.h"
#include "gnr_system/CKzLiteVariant.h"
#include "gnr_system/CKzVariantText.h"

#include <cwchar>

using Desc = CKzCustomDescription;
using namespace kzdesc;

namespace kzdesc {

// Builds the new text in a temporary and assigns it only when kzmeta::SetText succeeds, so on a
// failed allocation the caller's member keeps its old text and the setter returns -3.
int Assign(CKzStringW& member, const wchar_t* text)
{
    CKzStringW t;
    if (!kzmeta::SetText(t, text)) return KZ_ERR_OUT_OF_MEMORY;
    member = t;
    return KZ_OK;
}

// The throwing counterpart of Assign, used where an item hands out a text, so running out of
// memory surfaces as std::bad_alloc rather than as a result code.
CKzStringW Text(const wchar_t* text)
{
    CKzStringW t;
    kzmeta::SetTextOrThrow(t, text);
    return t;
}

} // namespace kzdesc

// ---------------------------------------------------------------------------
// CKzItem

Desc::CKzItem::CKzItem() : CKzItem(nullptr, eKzTypeItem) {}
Desc::CKzItem::CKzItem(EKzType type) : CKzItem(nullptr, type) {}
Desc::CKzItem::CKzItem(const wchar_t* name) : CKzItem(name, eKzTypeItem) {}

// Every item starts unnamed unless named, with an empty value and an empty default, enabled, not
// mandatory, not used and with no kept raw entry; setting the name throws std::bad_alloc when it
// cannot get memory.
Desc::CKzItem::CKzItem(const wchar_t* name, EKzType type)
    : m_lID(0), m_eType(type), m_wsName(), m_wsDescription(), m_bEmpty(true), m_bEmptyDefault(true),
      m_bMandatory(false), m_bEnabled(true), m_bUsed(false), m_pUnknown(nullptr)
{
    kzmeta::SetTextOrThrow(m_wsName, name);
}

// The kept raw copy of an unknown class stays with the original.
Desc::CKzItem::CKzItem(const CKzItem& o)
    : m_lID(o.m_lID), m_eType(o.m_eType), m_wsName(o.m_wsName), m_wsDescription(o.m_wsDescription),
      m_bEmpty(o.m_bEmpty), m_bEmptyDefault(o.m_bEmptyDefault), m_bMandatory(o.m_bMandatory),
      m_bEnabled(o.m_bEnabled), m_bUsed(o.m_bUsed), m_pUnknown(nullptr)
{
}

// The item owns its raw copy of an unknown entry; the copy constructor never shares it, so each
// copy deletes only its own.
Desc::CKzItem::~CKzItem()
{
    delete m_pUnknown;
}

const wchar_t* Desc::CKzItem::GetName() const { return m_wsName.GetString(); }
const wchar_t* Desc::CKzItem::GetDescription() const { return m_wsDescription.GetString(); }
Desc::EKzType Desc::CKzItem::GetType() const { return m_eType; }
// A plain item holds no value, so its views answer nothing: an empty text, zero, unchecked,
// selection -1, no labels and a failing number format.
CKzStringW Desc::CKzItem::GetText() const { return CKzStringW(); }
double Desc::CKzItem::GetNumber() const { return 0.0; }
int Desc::CKzItem::GetCheck() const { return 0; }
int Desc::CKzItem::GetSelection() const { return -1; }
CKzStringW Desc::CKzItem::GetSelectionLabel(int) const { return CKzStringW(); }
int Desc::CKzItem::GetSelectionLabelCount() const { return 0; }
int Desc::CKzItem::GetNumberFormat(EKzNumberFormat*, unsigned*) const { return KZ_ERR_FAILED; }
// Only a plain item whose value is empty and whose name is empty counts as the null item; a
// default-constructed CKzItem meets all three conditions.
bool Desc::CKzItem::IsNULL() const { return m_eType == eKzTypeItem && m_bEmpty && m_wsName.IsEmpty(); }
bool Desc::CKzItem::IsEmpty() const { return m_bEmpty; }
bool Desc::CKzItem::IsEmptyDefault() const { return m_bEmptyDefault; }
bool Desc::CKzItem::IsMandatory() const { return m_bMandatory; }
bool Desc::CKzItem::IsEnabled() const { return m_bEnabled; }
bool Desc::CKzItem::IsUsed() const { return m_bUsed; }
// Types 3, 4 and 5 count as quality; 2 and 6 count as quantity; labels and plain items are
// neither.
bool Desc::CKzItem::IsQuality() const
{
    return m_eType == eKzTypeText || m_eType == eKzTypeSelection || m_eType == eKzTypeLongText;
}
bool Desc::CKzItem::IsQuantity() const { return m_eType == eKzTypeNumber || m_eType == eKzTypeDate; }
// With no value to differ from a default, a plain item is always at its default.
bool Desc::CKzItem::IsDefault() const { return true; }
long Desc::CKzItem::GetID() const { return m_lID; }

// Returns the previous ID so a caller can restore it.
long Desc::CKzItem::SetID(long id)
{
    long old = m_lID;
    m_lID = id;
    return old;
}

// Orders by type number first (a Label, 1, sorts before a Number, 2), then enabled before disabled
// (skipped in structure-only mode), mandatory before optional, then description and name by
// character codes; a null other makes this item sort after it.
int Desc::CKzItem::CompareBase(const CKzItem* o, bool structureOnly) const
{
    if (!o) return 1;
    if (m_eType != o->m_eType) return m_eType < o->m_eType ? -1 : 1;
    if (!structureOnly && m_bEnabled != o->m_bEnabled) return m_bEnabled ? -1 : 1;
    if (m_bMandatory != o->m_bMandatory) return m_bMandatory ? -1 : 1;
    int c = Sign(wcscmp(m_wsDescription.GetString(), o->m_wsDescription.GetString()));
    if (c) return c;
    return Sign(wcscmp(m_wsName.GetString(), o->m_wsName.GetString()));
}

int Desc::CKzItem::Compare(const CKzItem* other, bool structureOnly) const
{
    return CompareBase(other, structureOnly);
}

// Builds one line: "NULL" for the null item, otherwise name, kind, text, the number with three
// decimals and the check as X or O; for example, a checked label "Lid" gives "Lid: Label, Text:
// On, Number: 1.000, Check: (X)". Dates are not in the switch and print as Unknown.
int Desc::CKzItem::Trace(CKzStringW* out) const
{
    CKzStringW line;
    if (IsNULL()) {
        if (!kzmeta::SetText(line, L"NULL")) return KZ_ERR_OUT_OF_MEMORY;
    } else {
        const wchar_t* word;
        switch (m_eType) {
        case eKzTypeLabel: word = L"Label"; break;
        case eKzTypeNumber: word = L"Number"; break;
        case eKzTypeText: word = L"Text"; break;
        case eKzTypeSelection: word = L"Selection"; break;
        case eKzTypeLongText: word = L"LongText"; break;
        default: word = L"Unknown"; break;
        }
        // A subclass's GetText may throw std::bad_alloc here, which this function does not catch.
        CKzStringW text = GetText();
        if (line.Format(L"%s: %s, Text: %s, Number: %.3lf, Check: (%s)", m_wsName.GetString(), word,
                        text.GetString(), GetNumber(), GetCheck() ? L"X" : L"O") < 0)
            return KZ_ERR_OUT_OF_MEMORY;
    }
    // With a null out the line is built but goes nowhere; otherwise it is appended with a trailing
    // newline, so repeated calls stack one item per line.
    if (out && out->AppendFormat(L"%s\n", line.GetString()) < 0) return KZ_ERR_OUT_OF_MEMORY;
    return KZ_OK;
}

// Returns null when the object's memory cannot be got; the copy starts without the raw unknown
// entry.
Desc::CKzItem* Desc::CKzItem::Duplicate() const { return new (std::nothrow) CKzItem(*this); }

// Creates the holder on first use, then copies the reader into it; when the reader is already the
// holder there is nothing to copy.
int Desc::CKzItem::SetUnknownData(CKzLiteVariantR& reader)
{
    if (!m_pUnknown) {
        m_pUnknown = new (std::nothrow) CKzLiteVariantR();
        if (!m_pUnknown) return KZ_ERR_OUT_OF_MEMORY;
    }
    // Guards against assigning the holder to itself, which would also reset the caller's own
    // reader.
    if (m_pUnknown == &reader) return KZ_OK;
    try {
        *m_pUnknown = reader;
    } catch (const std::bad_alloc&) {
        // No earlier entry stays to be written back in place of this one.
        m_pUnknown->Clear();
        return KZ_ERR_OUT_OF_MEMORY;
    }
    // Only the copy is reset; the caller's reader keeps its position.
    m_pUnknown->Reset();
    return KZ_OK;
}

const CKzLiteVariantR* Desc::CKzItem::GetUnknownData() const { return m_pUnknown; }

// Swaps the empty flag with the default's empty flag; with keep set, the default's flag is copied
// in and left unchanged. Example: empty true, default-empty false, keep false gives empty false
// and default-empty true. Each subclass swaps its value first and then chains here.
int Desc::CKzItem::SwitchDefaultValue(bool keep)
{
    bool old = m_bEmpty;
    m_bEmpty = m_bEmptyDefault;
    if (!keep) m_bEmptyDefault = old;
    return KZ_OK;
}

// Plain items keep no presets: using, storing or removing one fails, the count is zero and every
// name is empty.
int Desc::CKzItem::UsePreset(int) { return KZ_ERR_FAILED; }
int Desc::CKzItem::StorePreset(int, const wchar_t*) { return KZ_ERR_FAILED; }
int Desc::CKzItem::RemovePreset(int) { return KZ_ERR_FAILED; }
int Desc::CKzItem::GetPresetCount() const { return 0; }
const wchar_t* Desc::CKzItem::GetPresetName(int) const { return L""; }

// Each flag setter returns the previous flag so a caller can restore it.
bool Desc::CKzItem::SetMandatory(bool v)
{
    bool old = m_bMandatory;
    m_bMandatory = v;
    return old;
}

bool Desc::CKzItem::SetEnabled(bool v)
{
    bool old = m_bEnabled;
    m_bEnabled = v;
    return old;
}

bool Desc::CKzItem::SetUsed(bool v)
{
    bool old = m_bUsed;
    m_bUsed = v;
    return old;
}

int Desc::CKzItem::SetName(const wchar_t* name)
{
    return Assign(m_wsName, name);
}

int Desc::CKzItem::SetDescription(const wchar_t* description)
{
    return Assign(m_wsDescription, description);
}

// Only the flag changes; the stored value stays and comes back when the item is next set non-empty
// through SetValue, a preset or a default switch.
int Desc::CKzItem::SetEmpty()
{
    m_bEmpty = true;
    return KZ_OK;
}

// The shared last step of every SetValue: an empty source empties this item, while a non-empty
// source leaves the flag to the subclass, which has already copied the value.
int Desc::CKzItem::SetValue(const CKzItem* other)
{
    if (other && other->IsEmpty()) m_bEmpty = true;
    return KZ_OK;
}

void Desc::CKzItem::Release() { delete this; }

// A plain item has nothing to hold text, so only a null text (meaning "clear") is accepted.
int Desc::CKzItem::SetText(const wchar_t* text)
{
    if (text) return KZ_ERR_FAILED;
    m_bEmpty = true;
    return KZ_OK;
}

int Desc::CKzItem::SetNumber(double) { return KZ_ERR_FAILED; }

// Items with different names are never equal; when either side is a plain item the names alone
// decide; otherwise the left item's full Compare decides, including values and the enabled flag.
bool Desc::CKzItem::operator==(const CKzItem& o) const
{
    if (wcscmp(m_wsName.GetString(), o.m_wsName.GetString()) != 0) return false;
    if (m_eType == eKzTypeItem || o.m_eType == eKzTypeItem) return true;
    return Compare(&o, false) == 0;
}

// The registered creator for the base class; returns null when memory runs out.
Desc::CKzItem* Desc::CKzItem::Create() { return new (std::nothrow) CKzItem(); }

// ---------------------------------------------------------------------------
// CKzLabel

Desc::CKzLabel::CKzLabel() : CKzLabel(nullptr) {}
// A label made without a check starts unchecked, with both its value and its default empty.
Desc::CKzLabel::CKzLabel(const wchar_t* name) : CKzItem(name, eKzTypeLabel), m_iCheck(0), m_iDefault(0) {}
// Giving a check makes both the value and the default non-empty, and the default equal to the
// check.
Desc::CKzLabel::CKzLabel(const wchar_t* name, int check) : CKzItem(name, eKzTypeLabel), m_iCheck(check), m_iDefault(check)
{
    m_bEmpty = m_bEmptyDefault = false;
}
Desc::CKzLabel::CKzLabel(const CKzLabel& o)
    : CKzItem(o), m_iCheck(o.m_iCheck), m_iDefault(o.m_iDefault), m_vPresets(o.m_vPresets)
{
}
Desc::CKzLabel::~CKzLabel() {}

// "On" for any nonzero check and "Off" for zero; an empty label gives an empty text.
CKzStringW Desc::CKzLabel::GetText() const
{
    if (m_bEmpty) return CKzStringW();
    return Text(m_iCheck ? L"On" : L"Off");
}
// Reports the stored check even while the label is marked empty.
double Desc::CKzLabel::GetNumber() const { return (double)m_iCheck; }
int Desc::CKzLabel::GetCheck() const { return m_iCheck; }

// When the default is empty, the label is at its default only while it is empty itself; otherwise
// it must be non-empty with the same check. Example: default 1, check 1, non-empty gives true.
bool Desc::CKzLabel::IsDefault() const
{
    if (m_bEmptyDefault) return m_bEmpty;
    return !m_bEmpty && m_iCheck == m_iDefault;
}

// Checks are compared as booleans, so a check of 2 equals a check of 1; in structure-only mode the
// comparison stops before the current emptiness and value, and when other is not a label the base
// result stands.
int Desc::CKzLabel::Compare(const CKzItem* other, bool structureOnly) const
{
    int c = CompareBase(other, structureOnly);
    const CKzLabel* o = dynamic_cast<const CKzLabel*>(other);
    if (c || !o) return c;
    if ((c = CompareFlagFirst(!m_bEmptyDefault, !o->m_bEmptyDefault))) return c;
    if ((c = CompareValue(m_iDefault != 0, o->m_iDefault != 0))) return c;
    if ((c = ComparePresets(m_vPresets, o->m_vPresets))) return c;
    if (structureOnly) return 0;
    if ((c = CompareFlagFirst(!m_bEmpty, !o->m_bEmpty))) return c;
    return CompareValue(m_iCheck != 0, o->m_iCheck != 0);
}

Desc::CKzItem* Desc::CKzLabel::Duplicate() const { return new (std::nothrow) CKzLabel(*this); }

// Swaps the check with the default (or copies the default in when keep is set), then lets the base
// swap the empty flags.
int Desc::CKzLabel::SwitchDefaultValue(bool keep)
{
    int old = m_iCheck;
    m_iCheck = m_iDefault;
    if (!keep) m_iDefault = old;
    return CKzItem::SwitchDefaultValue(keep);
}

// The preset operations share helpers that act on this item's preset list, current check and empty
// flag.
int Desc::CKzLabel::UsePreset(int index) { return UsePresetOf(m_vPresets, index, m_iCheck, m_bEmpty); }
int Desc::CKzLabel::StorePreset(int index, const wchar_t* name)
{
    return StorePresetOf(m_vPresets, index, name, m_iCheck, m_bEmpty);
}
int Desc::CKzLabel::RemovePreset(int index) { return RemovePresetOf(m_vPresets, index); }
int Desc::CKzLabel::GetPresetCount() const { return (int)m_vPresets.size(); }
const wchar_t* Desc::CKzLabel::GetPresetName(int index) const { return PresetNameOf(m_vPresets, index); }

// Only a non-empty label or label subclass passes its check; SetCheck then clears the empty flag,
// and an empty source goes on to mark this label empty while its check stays.
int Desc::CKzLabel::SetValue(const CKzItem* other)
{
    if (other && !other->IsEmpty() && dynamic_cast<const CKzLabel*>(other)) SetCheck(other->GetCheck());
    return CKzItem::SetValue(other);
}

// Any positive number checks the label; zero, negatives and NaN (whose comparison is false)
// uncheck it.
int Desc::CKzLabel::SetNumber(double x)
{
    m_iCheck = x > 0 ? 1 : 0;
    m_bEmpty = false;
    return KZ_OK;
}

// Stores any integer as given and returns the old check; the label becomes non-empty.
int Desc::CKzLabel::SetCheck(int check)
{
    int old = m_iCheck;
    m_iCheck = check;
    m_bEmpty = false;
    return old;
}

Desc::CKzItem* Desc::CKzLabel::Create() { return new (std::nothrow) CKzLabel(); }

// ---------------------------------------------------------------------------
// CKzNumber

Desc::CKzNumber::CKzNumber() : CKzNumber(nullptr) {}
// A number starts at zero, with an empty unit, fixed-point form, three places and an empty value
// and default.
Desc::CKzNumber::CKzNumber(const wchar_t* name)
    : CKzItem(name, eKzTypeNumber), m_dValue(0.0), m_dDefault(0.0), m_wsUnit(), m_eFormat(eKzFixed), m_uiPlaces(3)
{
}
// The given value becomes the default too, and both count as set; copying the unit throws
// std::bad_alloc when memory runs out.
Desc::CKzNumber::CKzNumber(const wchar_t* name, double value, const wchar_t* unit)
    : CKzItem(name, eKzTypeNumber), m_dValue(value), m_dDefault(value), m_wsUnit(), m_eFormat(eKzFixed),
      m_uiPlaces(3)
{
    kzmeta::SetTextOrThrow(m_wsUnit, unit);
    m_bEmpty = m_bEmptyDefault = false;
}
Desc::CKzNumber::CKzNumber(const CKzNumber& o)
    : CKzItem(o), m_dValue(o.m_dValue), m_dDefault(o.m_dDefault), m_wsUnit(o.m_wsUnit), m_eFormat(o.m_eFormat),
      m_uiPlaces(o.m_uiPlaces), m_vPresets(o.m_vPresets)
{
}
Desc::CKzNumber::~CKzNumber() {}

// Formats the value in the stored form; for example, 3.14159 with 3 places gives "3.142"
// fixed-point and "3.142e+00" in exponent form. An empty number gives an empty text.
CKzStringW Desc::CKzNumber::GetText() const
{
    CKzStringW s;
    if (m_bEmpty) return s;
    // Stored places are kept as read; printing takes a sane precision.
    int places = m_uiPlaces > 20 ? 20 : (int)m_uiPlaces;
    // A negative result from Format is reported by throwing std::bad_alloc, like the other texts
    // items give out.
    if (s.Format(m_eFormat == eKzExponent ? L"%.*le" : L"%.*lf", places, m_dValue) < 0) throw std::bad_alloc();
    return s;
}
double Desc::CKzNumber::GetNumber() const { return m_dValue; }
// The check is the value converted by kzvariant::DoubleToI32, so any value that converts to a
// nonzero integer counts as checked.
int Desc::CKzNumber::GetCheck() const { return kzvariant::DoubleToI32(m_dValue); }

// Always succeeds; each null out-pointer is simply skipped.
int Desc::CKzNumber::GetNumberFormat(EKzNumberFormat* format, unsigned* places) const
{
    if (format) *format = m_eFormat;
    if (places) *places = m_uiPlaces;
    return KZ_OK;
}

// Values are compared with ==, so a NaN value never matches its default.
bool Desc::CKzNumber::IsDefault() const
{
    if (m_bEmptyDefault) return m_bEmpty;
    return !m_bEmpty && m_dValue == m_dDefault;
}

// Unit, number form and places belong to the structure, so two numbers with different units differ
// even in structure-only mode; the current value is compared last.
int Desc::CKzNumber::Compare(const CKzItem* other, bool structureOnly) const
{
    int c = CompareBase(other, structureOnly);
    const CKzNumber* o = dynamic_cast<const CKzNumber*>(other);
    if (c || !o) return c;
    if ((c = CompareFlagFirst(!m_bEmptyDefault, !o->m_bEmptyDefault))) return c;
    if ((c = CompareValue(m_dDefault, o->m_dDefault))) return c;
    if ((c = Sign(wcscmp(m_wsUnit.GetString(), o->m_wsUnit.GetString())))) return c;
    if ((c = CompareValue((int)m_eFormat, (int)o->m_eFormat))) return c;
    if ((c = CompareValue(m_uiPlaces, o->m_uiPlaces))) return c;
    if ((c = ComparePresets(m_vPresets, o->m_vPresets))) return c;
    if (structureOnly) return 0;
    if ((c = CompareFlagFirst(!m_bEmpty, !o->m_bEmpty))) return c;
    return CompareValue(m_dValue, o->m_dValue);
}

Desc::CKzItem* Desc::CKzNumber::Duplicate() const { return new (std::nothrow) CKzNumber(*this); }

int Desc::CKzNumber::SwitchDefaultValue(bool keep)
{
    double old = m_dValue;
    m_dValue = m_dDefault;
    if (!keep) m_dDefault = old;
    return CKzItem::SwitchDefaultValue(keep);
}

int Desc::CKzNumber::UsePreset(int index) { return UsePresetOf(m_vPresets, index, m_dValue, m_bEmpty); }
int Desc::CKzNumber::StorePreset(int index, const wchar_t* name)
{
    return StorePresetOf(m_vPresets, index, name, m_dValue, m_bEmpty);
}
int Desc::CKzNumber::RemovePreset(int index) { return RemovePresetOf(m_vPresets, index); }
int Desc::CKzNumber::GetPresetCount() const { return (int)m_vPresets.size(); }
const wchar_t* Desc::CKzNumber::GetPresetName(int index) const { return PresetNameOf(m_vPresets, index); }

int Desc::CKzNumber::SetValue(const CKzItem* other)
{
    // Only a non-empty number passes its value; SetNumber clears the empty flag before the base
    // step runs.
    if (other && !other->IsEmpty() && dynamic_cast<const CKzNumber*>(other)) SetNumber(other->GetNumber());
    return CKzItem::SetValue(other);
}

// A null text fails and leaves the value as it was; any other text is read by
// kzvariant::ScanDouble, and the item becomes non-empty.
int Desc::CKzNumber::SetText(const wchar_t* text)
{
    if (!text) return KZ_ERR_FAILED;
    m_dValue = kzvariant::ScanDouble(text);
    m_bEmpty = false;
    return KZ_OK;
}

int Desc::CKzNumber::SetNumber(double x)
{
    m_dValue = x;
    m_bEmpty = false;
    return KZ_OK;
}

// Stored as given without bounds; GetText limits the places to 20 only when printing.
int Desc::CKzNumber::SetNumberFormat(EKzNumberFormat format, unsigned places)
{
    m_eFormat = format;
    m_uiPlaces = places;
    return KZ_OK;
}

CKzStringW Desc::CKzNumber::GetUnit() const { return m_wsUnit; }

int Desc::CKzNumber::SetUnit(const wchar_t* unit)
{
    return Assign(m_wsUnit, unit);
}

Desc::CKzItem* Desc::CKzNumber::Create() { return new (std::nothrow) CKzNumber(); }

// ---------------------------------------------------------------------------
// CKzText and CKzLongText

Desc::CKzText::CKzText() : CKzText(nullptr) {}
// A text made without a value has an empty text and default, both marked empty.
Desc::CKzText::CKzText(const wchar_t* name) : CKzItem(name, eKzTypeText) {}
// The default copies the given text, and both count as set even when that text is empty.
Desc::CKzText::CKzText(const wchar_t* name, const wchar_t* text) : CKzItem(name, eKzTypeText)
{
    kzmeta::SetTextOrThrow(m_wsText, text);
    m_wsDefault = m_wsText;
    m_bEmpty = m_bEmptyDefault = false;
}
Desc::CKzText::CKzText(const CKzText& o)
    : CKzItem(o), m_wsText(o.m_wsText), m_wsDefault(o.m_wsDefault), m_vPresets(o.m_vPresets)
{
}
Desc::CKzText::~CKzText() {}

CKzStringW Desc::CKzText::GetText() const { return m_bEmpty ? CKzStringW() : m_wsText; }
// Reads the stored text as a number even while the item is marked empty.
double Desc::CKzText::GetNumber() const { return kzvariant::ScanDouble(m_wsText.GetString()); }
// Any stored text counts as checked, whatever the empty flag says.
int Desc::CKzText::GetCheck() const { return m_wsText.IsEmpty() ? 0 : 1; }

bool Desc::CKzText::IsDefault() const
{
    if (m_bEmptyDefault) return m_bEmpty;
    return !m_bEmpty && m_wsText == m_wsDefault;
}

int Desc::CKzText::Compare(const CKzItem* other, bool structureOnly) const
{
    int c = CompareBase(other, structureOnly);
    const CKzText* o = dynamic_cast<const CKzText*>(other);
    if (c || !o) return c;
    if ((c = CompareFlagFirst(!m_bEmptyDefault, !o->m_bEmptyDefault))) return c;
    if ((c = Sign(wcscmp(m_wsDefault.GetString(), o->m_wsDefault.GetString())))) return c;
    if ((c = ComparePresets(m_vPresets, o->m_vPresets))) return c;
    if (structureOnly) return 0;
    if ((c = CompareFlagFirst(!m_bEmpty, !o->m_bEmpty))) return c;
    CKzStringW theirs = o->GetText();
    return Sign(wcscmp(m_wsText.GetString(), theirs.GetString()));
}

Desc::CKzItem* Desc::CKzText::Duplicate() const { return new (std::nothrow) CKzText(*this); }

// Swaps the text with the default (or copies the default in when keep is set), then lets the base
// swap the empty flags.
int Desc::CKzText::SwitchDefaultValue(bool keep)
{
    CKzStringW old = m_wsText;
    m_wsText = m_wsDefault;
    if (!keep) m_wsDefault = old;
    return CKzItem::SwitchDefaultValue(keep);
}

int Desc::CKzText::UsePreset(int index) { return UsePresetOf(m_vPresets, index, m_wsText, m_bEmpty); }
int Desc::CKzText::StorePreset(int index, const wchar_t* name)
{
    return StorePresetOf(m_vPresets, index, name, m_wsText, m_bEmpty);
}
int Desc::CKzText::RemovePreset(int index) { return RemovePresetOf(m_vPresets, index); }
int Desc::CKzText::GetPresetCount() const { return (int)m_vPresets.size(); }
const wchar_t* Desc::CKzText::GetPresetName(int index) const { return PresetNameOf(m_vPresets, index); }

// Long texts derive from CKzText, so values pass between texts and long texts both ways; a failure
// in SetText is returned before the base step runs.
int Desc::CKzText::SetValue(const CKzItem* other)
{
    if (other && !other->IsEmpty() && dynamic_cast<const CKzText*>(other)) {
        CKzStringW t = other->GetText();
        const int r = SetText(t.GetString());
        if (r != KZ_OK) return r;
    }
    return CKzItem::SetValue(other);
}

// A text that ends up empty also marks the item empty, so an empty string and a cleared item look
// the same.
int Desc::CKzText::SetText(const wchar_t* text)
{
    const int r = Assign(m_wsText, text);
    if (r != KZ_OK) return r;
    m_bEmpty = m_wsText.IsEmpty();
    return KZ_OK;
}

// Writes the number's integer part with at least two digits: 5 gives "05", 123 gives "123" and -3
// gives "-03".
int Desc::CKzText::SetNumber(double x)
{
    // The text is formatted aside (the string throws when it cannot grow), so
    // a failure leaves the item's text as it was.
    CKzStringW t;
    try {
        if (t.Format(L"%.2d", kzvariant::DoubleToI32(x)) < 0) return KZ_ERR_OUT_OF_MEMORY;
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    m_wsText = t;
    m_bEmpty = m_wsText.IsEmpty();
    return KZ_OK;
}

Desc::CKzItem* Desc::CKzText::Create() { return new (std::nothrow) CKzText(); }

Desc::CKzLongText::CKzLongText() : CKzLongText(nullptr) {}
// A long text is a text in every respect but its type, which is changed from 3 to 5 after the base
// constructor runs.
Desc::CKzLongText::CKzLongText(const wchar_t* name) : CKzText(name) { m_eType = eKzTypeLongText; }
Desc::CKzLongText::CKzLongText(const wchar_t* name, const wchar_t* text) : CKzText(name, text)
{
    m_eType = eKzTypeLongText;
}
Desc::CKzLongText::CKzLongText(const CKzLongText& o) : CKzText(o) {}
Desc::CKzLongText::~CKzLongText() {}
Desc::CKzItem* Desc::CKzLongText::Duplicate() const { return new (std::nothrow) CKzLongText(*this); }
Desc::CKzItem* Desc::CKzLongText::Create() { return new (std::nothrow) CKzLongText(); }

// ---------------------------------------------------------------------------
// CKzSelection

Desc::CKzSelection::CKzSelection() : CKzSelection(nullptr) {}
// Starts with selection 0, no labels and an empty value and default.
Desc::CKzSelection::CKzSelection(const wchar_t* name) : CKzItem(name, eKzTypeSelection), m_iSelection(0), m_iDefault(0) {}
// Copies count labels from the array, or none at all when the array is null; the selection is not
// checked against the labels.
Desc::CKzSelection::CKzSelection(const wchar_t* name, int selection, int count, CKzStringW* labels)
    : CKzItem(name, eKzTypeSelection), m_iSelection(selection), m_iDefault(selection)
{
    if (labels)
        for (int i = 0; i < count; ++i) m_vLabels.push_back(labels[i]);
    m_bEmpty = m_bEmptyDefault = false;
}
// Labels arrive in the set's order, without duplicates.
Desc::CKzSelection::CKzSelection(const wchar_t* name, int selection, const std::set<CKzStringW>& labels)
    : CKzItem(name, eKzTypeSelection), m_iSelection(selection), m_iDefault(selection),
      m_vLabels(labels.begin(), labels.end())
{
    m_bEmpty = m_bEmptyDefault = false;
}
Desc::CKzSelection::CKzSelection(const CKzSelection& o)
    : CKzItem(o), m_iSelection(o.m_iSelection), m_iDefault(o.m_iDefault), m_vLabels(o.m_vLabels),
      m_vPresets(o.m_vPresets)
{
}
Desc::CKzSelection::~CKzSelection() {}

// Unlike the other items, an empty selection or an index outside the labels gives the text
// "<Empty>" rather than an empty text.
CKzStringW Desc::CKzSelection::GetText() const
{
    if (!m_bEmpty && labelValid(m_iSelection)) return m_vLabels[m_iSelection];
    return Text(L"<Empty>");
}

// Reads the selected label as a number, even while the item is marked empty; an index outside the
// labels gives 0.
double Desc::CKzSelection::GetNumber() const
{
    if (!labelValid(m_iSelection)) return 0.0;
    return kzvariant::ScanDouble(m_vLabels[m_iSelection].GetString());
}

int Desc::CKzSelection::GetCheck() const { return !m_bEmpty && labelValid(m_iSelection) ? 1 : 0; }
int Desc::CKzSelection::GetSelection() const { return m_iSelection; }
CKzStringW Desc::CKzSelection::GetSelectionLabel(int index) const
{
    return labelValid(index) ? m_vLabels[index] : CKzStringW();
}
int Desc::CKzSelection::GetSelectionLabelCount() const { return (int)m_vLabels.size(); }
// Only the empty flags are weighed: selection 2 with default 0, both non-empty, still counts as
// the default.
bool Desc::CKzSelection::IsDefault() const { return m_bEmpty == m_bEmptyDefault; }

// Labels belong to the structure: first their count, then each pair in order, and only after that
// the default and presets.
int Desc::CKzSelection::Compare(const CKzItem* other, bool structureOnly) const
{
    int c = CompareBase(other, structureOnly);
    const CKzSelection* o = dynamic_cast<const CKzSelection*>(other);
    if (c || !o) return c;
    if ((c = CompareValue(m_vLabels.size(), o->m_vLabels.size()))) return c;
    for (size_t i = 0; i < m_vLabels.size(); ++i)
        if ((c = Sign(wcscmp(m_vLabels[i].GetString(), o->m_vLabels[i].GetString())))) return c;
    if ((c = CompareFlagFirst(!m_bEmptyDefault, !o->m_bEmptyDefault))) return c;
    if ((c = CompareValue(m_iDefault, o->m_iDefault))) return c;
    if ((c = ComparePresets(m_vPresets, o->m_vPresets))) return c;
    if (structureOnly) return 0;
    if ((c = CompareFlagFirst(!m_bEmpty, !o->m_bEmpty))) return c;
    return CompareValue(m_iSelection, o->m_iSelection);
}

Desc::CKzItem* Desc::CKzSelection::Duplicate() const { return new (std::nothrow) CKzSelection(*this); }

int Desc::CKzSelection::SwitchDefaultValue(bool keep)
{
    int old = m_iSelection;
    m_iSelection = m_iDefault;
    if (!keep) m_iDefault = old;
    return CKzItem::SwitchDefaultValue(keep);
}

int Desc::CKzSelection::UsePreset(int index) { return UsePresetOf(m_vPresets, index, m_iSelection, m_bEmpty); }
int Desc::CKzSelection::StorePreset(int index, const wchar_t* name)
{
    return StorePresetOf(m_vPresets, index, name, m_iSelection, m_bEmpty);
}
int Desc::CKzSelection::RemovePreset(int index) { return RemovePresetOf(m_vPresets, index); }
int Desc::CKzSelection::GetPresetCount() const { return (int)m_vPresets.size(); }
const wchar_t* Desc::CKzSelection::GetPresetName(int index) const { return PresetNameOf(m_vPresets, index); }

// Only the index passes over, not the labels, so it may fall outside this item's label list.
int Desc::CKzSelection::SetValue(const CKzItem* other)
{
    if (other && !other->IsEmpty() && dynamic_cast<const CKzSelection*>(other)) SetSelection(other->GetSelection());
    return CKzItem::SetValue(other);
}

// A null text empties the item; otherwise the first exactly equal label is selected. For example,
// with labels S, M and L, the text "M" selects 1. No match fails and changes nothing.
int Desc::CKzSelection::SetText(const wchar_t* text)
{
    if (!text) {
        m_bEmpty = true;
        return KZ_OK;
    }
    for (size_t i = 0; i < m_vLabels.size(); ++i) {
        if (wcscmp(m_vLabels[i].GetString(), text) == 0) {
            m_iSelection = (int)i;
            m_bEmpty = false;
            return KZ_OK;
        }
    }
    return KZ_ERR_FAILED;
}

// The number is converted by kzvariant::DoubleToI32 with no range check against the labels.
int Desc::CKzSelection::SetNumber(double x)
{
    m_iSelection = kzvariant::DoubleToI32(x);
    m_bEmpty = false;
    return KZ_OK;
}

// Takes any index without a range check, marks the item non-empty and returns the old index.
int Desc::CKzSelection::SetSelection(int selection)
{
    int old = m_iSelection;
    m_iSelection = selection;
    m_bEmpty = false;
    return old;
}

// Indices from kMaxListEntries upward fail; a larger index grows the list and fills the gap with
// empty labels. For example, two labels and index 4 give five labels, with 2 and 3 empty.
int Desc::CKzSelection::SetSelectionLabel(int index, const wchar_t* text)
{
    if (index < 0 || index >= kMaxListEntries) return KZ_ERR_FAILED;
    CKzStringW t;
    // The text is built before the list grows, so a failed allocation leaves the labels as they
    // were.
    if (!kzmeta::SetText(t, text)) return KZ_ERR_OUT_OF_MEMORY;
    try {
        if ((size_t)index >= m_vLabels.size()) m_vLabels.resize((size_t)index + 1);
    } catch (...) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    m_vLabels[index] = t;
    return KZ_OK;
}

// Removes only the labels; the selection, the default and the presets stay, and GetText then
// answers "<Empty>".
int Desc::CKzSelection::Clear()
{
    m_vLabels.clear();
    return KZ_OK;
}

// Later labels move down by one; the selection and default indices are left unchanged.
int Desc::CKzSelection::RemoveLabel(int index)
{
    if (!labelValid(index)) return KZ_ERR_FAILED;
    m_vLabels.erase(m_vLabels.begin() + index);
    return KZ_OK;
}

Desc::CKzItem* Desc::CKzSelection::Create() { return new (std::nothrow) CKzSelection(); }

// ---------------------------------------------------------------------------
// CKzDate

Desc::CKzDate::CKzDate() : CKzDate(nullptr) {}
// Value and default both start at CKzDateTime(-1), the same start value SKzDatePreset uses, in
// date-and-time form and marked empty.
Desc::CKzDate::CKzDate(const wchar_t* name)
    : CKzItem(name, eKzTypeDate), m_aValue(-1), m_aDefault(-1), m_eDateFormat(eKzDateTime)
{
}
Desc::CKzDate::CKzDate(const wchar_t* name, CKzDateTime value)
    : CKzItem(name, eKzTypeDate), m_aValue(value), m_aDefault(value), m_eDateFormat(eKzDateTime)
{
    m_bEmpty = m_bEmptyDefault = false;
}
Desc::CKzDate::CKzDate(const CKzDate& o)
    : CKzItem(o), m_aValue(o.m_aValue), m_aDefault(o.m_aDefault), m_eDateFormat(o.m_eDateFormat),
      m_vPresets(o.m_vPresets)
{
}
Desc::CKzDate::~CKzDate() {}

// A date-only item shows only the date; a time-of-day item shows the time, except at midnight; any
// other form shows the date and time.
CKzStringW Desc::CKzDate::GetText() const
{
    if (m_bEmpty) return CKzStringW();
    if (m_eDateFormat == eKzDateOnly) return m_aValue.FormatDate();
    if (m_eDateFormat == eKzTimeOfDay) {
        CKzDateTime::Tm t = m_aValue.GetTm();
        // Midnight stands for a whole day: the date is shown with it.
        if (t.hour == 0 && t.min == 0 && t.sec == 0) return m_aValue.FormatDateTime();
        // The time-of-day form "%H:%M:%S" without its seconds field.
        return m_aValue.Format(L"  %H:%M");
    }
    return m_aValue.FormatDateTime();
}

// Gives the Julian day number of the stored value even while the item is marked empty.
double Desc::CKzDate::GetNumber() const { return m_aValue.GetJulianDayNumber(); }

bool Desc::CKzDate::IsDefault() const
{
    if (m_bEmptyDefault) return m_bEmpty;
    return !m_bEmpty && m_aValue == m_aDefault;
}

// Defaults and values are compared by their raw stored values, and the date form belongs to the
// structure.
int Desc::CKzDate::Compare(const CKzItem* other, bool structureOnly) const
{
    int c = CompareBase(other, structureOnly);
    const CKzDate* o = dynamic_cast<const CKzDate*>(other);
    if (c || !o) return c;
    if ((c = CompareFlagFirst(!m_bEmptyDefault, !o->m_bEmptyDefault))) return c;
    if ((c = CompareValue(m_aDefault.GetValue(), o->m_aDefault.GetValue()))) return c;
    if ((c = CompareValue((int)m_eDateFormat, (int)o->m_eDateFormat))) return c;
    if ((c = ComparePresets(m_vPresets, o->m_vPresets))) return c;
    if (structureOnly) return 0;
    if ((c = CompareFlagFirst(!m_bEmpty, !o->m_bEmpty))) return c;
    return CompareValue(m_aValue.GetValue(), o->m_aValue.GetValue());
}

Desc::CKzItem* Desc::CKzDate::Duplicate() const { return new (std::nothrow) CKzDate(*this); }

int Desc::CKzDate::SwitchDefaultValue(bool keep)
{
    CKzDateTime old = m_aValue;
    m_aValue = m_aDefault;
    if (!keep) m_aDefault = old;
    return CKzItem::SwitchDefaultValue(keep);
}

int Desc::CKzDate::UsePreset(int index) { return UsePresetOf(m_vPresets, index, m_aValue, m_bEmpty); }
int Desc::CKzDate::StorePreset(int index, const wchar_t* name)
{
    return StorePresetOf(m_vPresets, index, name, m_aValue, m_bEmpty);
}
int Desc::CKzDate::RemovePreset(int index) { return RemovePresetOf(m_vPresets, index); }
int Desc::CKzDate::GetPresetCount() const { return (int)m_vPresets.size(); }
const wchar_t* Desc::CKzDate::GetPresetName(int index) const { return PresetNameOf(m_vPresets, index); }

// Only a non-empty CKzDate passes its value, unlike the other items, which check the source's kind
// before reading its emptiness.
int Desc::CKzDate::SetValue(const CKzItem* other)
{
    const CKzDate* o = dynamic_cast<const CKzDate*>(other);
    if (o && !o->IsEmpty()) SetDateTime(o->GetDateTime());
    return CKzItem::SetValue(other);
}

// A null or empty text empties the item; any other text is parsed and the item becomes non-empty
// whatever the parse gave, since ParseDateTime's result is not checked.
int Desc::CKzDate::SetText(const wchar_t* text)
{
    if (!text || !*text) {
        m_bEmpty = true;
        return KZ_OK;
    }
    m_aValue.ParseDateTime(text, false, false);
    m_bEmpty = false;
    return KZ_OK;
}

// The number is handed to CKzDateTime::Set, and the item becomes non-empty.
int Desc::CKzDate::SetNumber(double x)
{
    m_aValue.Set(x);
    m_bEmpty = false;
    return KZ_OK;
}

CKzDateTime Desc::CKzDate::GetDateTime() const { return m_aValue; }

int Desc::CKzDate::SetDateTime(CKzDateTime value)
{
    m_aValue = value;
    m_bEmpty = false;
    return KZ_OK;
}

// Always succeeds; a null out-pointer is skipped.
int Desc::CKzDate::GetDateFormat(EKzDateFormat* format) const
{
    if (format) *format = m_eDateFormat;
    return KZ_OK;
}

// Stored as given; GetText treats 2 as date only, 1 as time of day and any other value as date and
// time.
int Desc::CKzDate::SetDateFormat(EKzDateFormat format)
{
    m_eDateFormat = format;
    return KZ_OK;
}

Desc::CKzItem* Desc::CKzDate::Create() { return new (std::nothrow) CKzDate(); }
