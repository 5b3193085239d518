// Custom description items: value views, setters, defaults, presets,
// comparison, value transfer and the trace line.
#include "gnr_metaformats/CKzCustomDescription.h"
#include "gnr_system/CKzLiteVariant.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace descitems_test {

namespace {

using Desc = CKzCustomDescription;
using Item = Desc::CKzItem;

// Converts a CKzStringW to std::wstring so gtest can compare and print it. GetString is expected
// to give a null-terminated wide string.
std::wstring W(const CKzStringW& s) { return std::wstring(s.GetString()); }

// C locale and UTC for every test; restored afterwards.
class DescItems : public ::testing::Test {
protected:
    // SetUp saves the current locale and TZ, then forces the C locale and UTC. Without this,
    // decimal separators and the date strings in the expected values, such as "1970-01-02
    // 01:00:00", would depend on the host.
    void SetUp() override
    {
        // Passing nullptr only queries the locale. The result is copied into m_locale at once
        // because a later setlocale call may overwrite the returned buffer.
        const char* loc = std::setlocale(LC_ALL, nullptr);
        m_locale = loc ? loc : "C";
        std::setlocale(LC_ALL, "C");
        // Whether TZ existed is recorded on its own. An absent TZ must be restored with unsetenv,
        // not by setting it to an empty string.
        const char* tz = std::getenv("TZ");
        m_hadTZ = tz != nullptr;
        if (m_hadTZ) m_tz = tz;
        setenv("TZ", "UTC0", 1);
        // tzset makes the C library re-read TZ. RefreshZoneInfo is called after it, so it runs
        // with UTC0 already in effect.
        tzset();
        CKzDateTime::RefreshZoneInfo();
    }
    // TearDown undoes SetUp: it restores or removes TZ, refreshes the zone data again, and then
    // puts the saved locale back.
    void TearDown() override
    {
        if (m_hadTZ)
            setenv("TZ", m_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        CKzDateTime::RefreshZoneInfo();
        std::setlocale(LC_ALL, m_locale.c_str());
    }
    // Copies of the saved locale and TZ, kept because the pointers returned by setlocale and
    // getenv need not stay valid.
    std::string m_locale, m_tz;
    bool m_hadTZ = false;
};

// One row of the value-view table: a trace label, a factory whose heap item the loop takes over,
// and the expected GetText, GetNumber and GetCheck results.
struct ViewCase {
    const char* what;
    std::function<Item*()> make;
    // A null text skips the text check. The NaN case uses this because its text is not pinned
    // down.
    const wchar_t* text;
    // A NaN here means GetNumber must return NaN. It is tested with isnan, since NaN is never near
    // itself.
    double number;
    int check;
};

// Checks the three value views of every item class in a single table, so each class's text, number
// and check conversions can be compared side by side.
TEST_F(DescItems, ValueViewsOfEveryClass)
{
    // Rows to note: a label's SetNumber(0.5) yields "On" with check 1, and -1 yields "Off". A
    // number's check truncates, so -7.9 gives -7, and 1e12 clamps to INT_MAX. A text's number
    // comes from its leading digits ("12.5 mm" gives 12.5), and its check is 1 for any non-empty
    // text. Text SetNumber stores 7.9 as "07", and 1e300 as "2147483647". A new date reads one
    // millisecond before 2440587.5, the Julian day at the 1970 epoch.
    const ViewCase cases[] = {
        {"plain item", [] { return new Item(L"p"); }, L"", 0.0, 0},
        {"new label", [] { return new Desc::CKzLabel(L"l"); }, L"", 0.0, 0},
        {"checked label", [] { return new Desc::CKzLabel(L"l", 3); }, L"On", 3.0, 3},
        {"unchecked label", [] { return new Desc::CKzLabel(L"l", 0); }, L"Off", 0.0, 0},
        {"label SetNumber(-1)", [] { auto* l = new Desc::CKzLabel(L"l"); l->SetNumber(-1.0); return l; }, L"Off", 0.0, 0},
        {"label SetNumber(0.5)", [] { auto* l = new Desc::CKzLabel(L"l"); l->SetNumber(0.5); return l; }, L"On", 1.0, 1},
        {"new number", [] { return new Desc::CKzNumber(L"n"); }, L"", 0.0, 0},
        {"number 2.5", [] { auto* n = new Desc::CKzNumber(L"n"); n->SetNumber(2.5); return n; }, L"2.500", 2.5, 2},
        {"number exp", [] { auto* n = new Desc::CKzNumber(L"n"); n->SetNumber(2.5); n->SetNumberFormat(Item::eKzExponent, 3); return n; }, L"2.500e+00", 2.5, 2},
        {"number -7.9", [] { return new Desc::CKzNumber(L"n", -7.9, L"m"); }, L"-7.900", -7.9, -7},
        {"number 0 places", [] { auto* n = new Desc::CKzNumber(L"n", 2.5, L""); n->SetNumberFormat(Item::eKzFixed, 0); return n; }, L"2", 2.5, 2},
        {"number huge places", [] { auto* n = new Desc::CKzNumber(L"n", 0.5, L""); n->SetNumberFormat(Item::eKzFixed, 0xFFFFFFFFu); return n; }, L"0.50000000000000000000", 0.5, 0},
        {"number beyond int", [] { return new Desc::CKzNumber(L"n", 1e12, L""); }, L"1000000000000.000", 1e12, INT_MAX},
        {"number NaN", [] { return new Desc::CKzNumber(L"n", std::nan(""), L""); }, nullptr, std::nan(""), 0},
        {"text", [] { return new Desc::CKzText(L"t", L"12.5 mm"); }, L"12.5 mm", 12.5, 1},
        {"text no number", [] { return new Desc::CKzText(L"t", L"abc"); }, L"abc", 0.0, 1},
        {"empty text", [] { return new Desc::CKzText(L"t"); }, L"", 0.0, 0},
        {"text SetNumber", [] { auto* t = new Desc::CKzText(L"t"); t->SetNumber(7.9); return t; }, L"07", 7.0, 1},
        {"text SetNumber huge", [] { auto* t = new Desc::CKzText(L"t"); t->SetNumber(1e300); return t; }, L"2147483647", 2147483647.0, 1},
        {"long text", [] { return new Desc::CKzLongText(L"t", L"3"); }, L"3", 3.0, 1},
        {"selection", [] { CKzStringW l[] = {L"1.5", L"B"}; return new Desc::CKzSelection(L"s", 0, 2, l); }, L"1.5", 1.5, 1},
        {"selection outside", [] { CKzStringW l[] = {L"A"}; return new Desc::CKzSelection(L"s", 3, 1, l); }, L"<Empty>", 0.0, 0},
        {"selection empty", [] { CKzStringW l[] = {L"A"}; auto* s = new Desc::CKzSelection(L"s", 0, 1, l); s->SetEmpty(); return s; }, L"<Empty>", 0.0, 0},
        {"selection SetNumber", [] { CKzStringW l[] = {L"A", L"B"}; auto* s = new Desc::CKzSelection(L"s", 0, 2, l); s->SetEmpty(); s->SetNumber(1.9); return s; }, L"B", 0.0, 1},
        {"new date", [] { return new Desc::CKzDate(L"d"); }, L"", 2440587.5 - 1.0 / 86400000.0, 0},
        {"date", [] { return new Desc::CKzDate(L"d", CKzDateTime(86400000LL + 3600000LL)); }, L"1970-01-02 01:00:00", 2440588.5 + 1.0 / 24, 0},
    };
    // The unique_ptr owns each factory result, so every item is deleted even when an expectation
    // in the loop fails.
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Item> item(c.make());
        if (c.text) EXPECT_EQ(W(item->GetText()), c.text);
        if (std::isnan(c.number))
            EXPECT_TRUE(std::isnan(item->GetNumber()));
        else
            EXPECT_NEAR(item->GetNumber(), c.number, 1e-6);
        // The check is compared for every case, including those where the text is skipped.
        EXPECT_EQ(item->GetCheck(), c.check);
    }
}

// Dates are milliseconds since 1970 in UTC. 86400000 + 3723000 is one day plus 1 h 2 min 3 s.
// Time-of-day shows "  01:02" with two leading spaces, but gives the full date-time at exactly
// midnight or 500 ms past it. At 1000 ms past it already gives "  00:00". The unknown format 77
// also gives the full date-time.
TEST_F(DescItems, DateTextByFormat)
{
    struct Case {
        long long ms;
        Desc::CKzDate::EKzDateFormat format;
        const wchar_t* text;
    } cases[] = {
        {86400000LL + 3723000LL, Desc::CKzDate::eKzDateTime, L"1970-01-02 01:02:03"},
        {86400000LL + 3723000LL, Desc::CKzDate::eKzDateOnly, L"1970-01-02"},
        {86400000LL + 3723000LL, Desc::CKzDate::eKzTimeOfDay, L"  01:02"},
        {86400000LL, Desc::CKzDate::eKzTimeOfDay, L"1970-01-02 00:00:00"},
        {86400000LL + 500, Desc::CKzDate::eKzTimeOfDay, L"1970-01-02 00:00:00"},
        {86400000LL + 1000, Desc::CKzDate::eKzTimeOfDay, L"  00:00"},
        {86400000LL, (Desc::CKzDate::EKzDateFormat)77, L"1970-01-02 00:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        // A fresh date is built per case, so the format set in one case never reaches the next.
        Desc::CKzDate d(L"d", CKzDateTime(c.ms));
        d.SetDateFormat(c.format);
        EXPECT_EQ(W(d.GetText()), c.text);
    }
}

// Setter return codes and empty flags per class. Note that the same call can succeed on one class
// and return -9 on another.
TEST_F(DescItems, SettersAndEmptyFlags)
{
    // Number from text.
    Desc::CKzNumber n(L"n");
    // A null text on a number returns -9 and leaves it empty. "4.25abc" is accepted, and only its
    // leading number is kept.
    EXPECT_EQ(n.SetText(nullptr), -9);
    EXPECT_TRUE(n.IsEmpty());
    EXPECT_EQ(n.SetText(L"4.25abc"), 0);
    EXPECT_FALSE(n.IsEmpty());
    EXPECT_DOUBLE_EQ(n.GetNumber(), 4.25);

    // Text: empty flag follows the text.
    Desc::CKzText t(L"t", L"x");
    // On a text, both "" and nullptr succeed and set the empty flag. Any non-empty text clears it.
    EXPECT_EQ(t.SetText(L""), 0);
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_EQ(t.SetText(L"y"), 0);
    EXPECT_FALSE(t.IsEmpty());
    EXPECT_EQ(t.SetText(nullptr), 0);
    EXPECT_TRUE(t.IsEmpty());

    // Label: base text setter.
    Desc::CKzLabel l(L"l", 1);
    // On a label, the text "On" returns -9 yet the label stays non-empty. A null text returns 0
    // and empties it, and SetCheck(5) returns 1 and clears the empty flag again.
    EXPECT_EQ(l.SetText(L"On"), -9);
    EXPECT_FALSE(l.IsEmpty());
    EXPECT_EQ(l.SetText(nullptr), 0);
    EXPECT_TRUE(l.IsEmpty());
    EXPECT_EQ(l.SetCheck(5), 1);
    EXPECT_FALSE(l.IsEmpty());

    // Selection by label text.
    CKzStringW labels[] = {L"A", L"B", L"B"};
    Desc::CKzSelection s(L"s", 0, 3, labels);
    EXPECT_EQ(s.SetText(L"B"), 0);
    EXPECT_EQ(s.GetSelection(), 1);
    // After SetEmpty, an unknown label returns -9 and changes neither the index nor the empty
    // flag.
    s.SetEmpty();
    EXPECT_EQ(s.SetText(L"Z"), -9);
    EXPECT_EQ(s.GetSelection(), 1);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.SetSelection(2), 1);
    EXPECT_FALSE(s.IsEmpty());
    // Indexes -1, 65536 and INT_MAX are rejected without growing the list. Index 5 on three labels
    // pads labels 3 and 4 with empty strings, making six, and reading index 6 gives "".
    EXPECT_EQ(s.SetSelectionLabel(-1, L"x"), -9);
    EXPECT_EQ(s.SetSelectionLabel(65536, L"x"), -9);
    EXPECT_EQ(s.SetSelectionLabel(INT_MAX, L"x"), -9);
    EXPECT_EQ(s.GetSelectionLabelCount(), 3);
    EXPECT_EQ(s.SetSelectionLabel(5, L"F"), 0);
    EXPECT_EQ(s.GetSelectionLabelCount(), 6);
    EXPECT_EQ(W(s.GetSelectionLabel(4)), L"");
    EXPECT_EQ(W(s.GetSelectionLabel(5)), L"F");
    EXPECT_EQ(W(s.GetSelectionLabel(6)), L"");
    // Removing label 0 shifts the rest down. The stored index stays 2, so it now names a different
    // label.
    EXPECT_EQ(s.RemoveLabel(6), -9);
    EXPECT_EQ(s.RemoveLabel(0), 0);
    EXPECT_EQ(W(s.GetSelectionLabel(0)), L"B");
    EXPECT_EQ(s.GetSelection(), 2);  // not adjusted
    // Clear differs from SetEmpty: the text reads "<Empty>" and the check is 0, yet IsEmpty is
    // false.
    EXPECT_EQ(s.Clear(), 0);
    EXPECT_EQ(W(s.GetText()), L"<Empty>");
    EXPECT_EQ(s.GetCheck(), 0);
    EXPECT_FALSE(s.IsEmpty());

    // Date from text and from a Julian day.
    Desc::CKzDate d(L"d");
    // The text is parsed as UTC. One day plus one second is 86401000 ms.
    EXPECT_EQ(d.SetText(L"1970-01-02 00:00:01"), 0);
    EXPECT_EQ(d.GetDateTime().GetValue(), 86401000LL);
    EXPECT_FALSE(d.IsEmpty());
    EXPECT_EQ(d.SetText(L""), 0);
    EXPECT_TRUE(d.IsEmpty());
    // 2440587.5 is the Julian day of the epoch, so it maps to 0 ms and clears the empty flag.
    EXPECT_EQ(d.SetNumber(2440587.5), 0);
    EXPECT_EQ(d.GetDateTime().GetValue(), 0);
    EXPECT_FALSE(d.IsEmpty());

    // Base item.
    Item p(L"p");
    // The base item has no number setter, and it reports selection -1.
    EXPECT_EQ(p.SetNumber(1.0), -9);
    EXPECT_EQ(p.GetSelection(), -1);
    // The outputs are preset to 9 to show that the failing GetNumberFormat leaves them untouched.
    // The number n from above then reports format 0 with 3 places, matching the "2.500" text in
    // the view table.
    Item::EKzNumberFormat f = (Item::EKzNumberFormat)9;
    unsigned places = 9;
    EXPECT_EQ(p.GetNumberFormat(&f, &places), -9);
    EXPECT_EQ((int)f, 9);
    EXPECT_EQ(places, 9u);
    EXPECT_EQ(n.GetNumberFormat(&f, &places), 0);
    EXPECT_EQ((int)f, 0);
    EXPECT_EQ(places, 3u);
}

TEST_F(DescItems, FlagsAndAccessors)
{
    // SetID returns the ID it replaces (0, then 5). SetMandatory, SetEnabled and SetUsed likewise
    // return the previous flag, as each pair of calls shows.
    Item i(L"x", Desc::eKzTypeNumber);
    EXPECT_EQ(i.SetID(5), 0);
    EXPECT_EQ(i.SetID(7), 5);
    EXPECT_EQ(i.GetID(), 7);
    EXPECT_FALSE(i.SetMandatory(true));
    EXPECT_TRUE(i.SetMandatory(false));
    EXPECT_TRUE(i.SetEnabled(false));
    EXPECT_FALSE(i.IsEnabled());
    EXPECT_FALSE(i.SetUsed(true));
    EXPECT_TRUE(i.IsUsed());
    EXPECT_TRUE(i.IsQuantity());
    EXPECT_FALSE(i.IsQuality());
    EXPECT_FALSE(i.IsNULL());  // type 2
    // Text, selection and long text are quality types, and number and date are quantity types.
    // Item, label and the out-of-range type 7 are neither.
    const struct {
        Desc::EKzType type;
        bool quality, quantity;
    } kinds[] = {{Desc::eKzTypeItem, false, false}, {Desc::eKzTypeLabel, false, false},
                 {Desc::eKzTypeNumber, false, true}, {Desc::eKzTypeText, true, false},
                 {Desc::eKzTypeSelection, true, false}, {Desc::eKzTypeLongText, true, false},
                 {Desc::eKzTypeDate, false, true}, {(Desc::EKzType)7, false, false}};
    for (const auto& k : kinds) {
        Item it(k.type);
        EXPECT_EQ(it.IsQuality(), k.quality) << k.type;
        EXPECT_EQ(it.IsQuantity(), k.quantity) << k.type;
    }
    // A default-constructed item is NULL, and a named one is not. SetText(nullptr) on a default
    // item keeps it NULL.
    Item null;
    EXPECT_TRUE(null.IsNULL());
    Item named(L"n");
    EXPECT_FALSE(named.IsNULL());
    Item unset;
    unset.SetText(nullptr);
    EXPECT_TRUE(unset.IsNULL());
    EXPECT_EQ(Desc::CKzLongText(L"l").GetType(), Desc::eKzTypeLongText);
}

TEST_F(DescItems, DefaultsSwitchAndIsDefault)
{
    // SwitchDefaultValue(false) exchanges the current and default values, while true copies the
    // default over the current value. After that reset both hold 2.0, so a further exchange
    // changes nothing.
    Desc::CKzNumber n(L"n", 2.0, L"m");
    EXPECT_TRUE(n.IsDefault());
    n.SetNumber(3.0);
    EXPECT_FALSE(n.IsDefault());
    n.SwitchDefaultValue(false);  // exchange
    EXPECT_DOUBLE_EQ(n.GetNumber(), 2.0);
    n.SwitchDefaultValue(false);
    EXPECT_DOUBLE_EQ(n.GetNumber(), 3.0);
    n.SwitchDefaultValue(true);  // reset
    EXPECT_DOUBLE_EQ(n.GetNumber(), 2.0);
    n.SwitchDefaultValue(false);
    EXPECT_DOUBLE_EQ(n.GetNumber(), 2.0);

    // The empty flags travel with the values.
    Desc::CKzText t(L"t");  // empty, no default
    // A text built without a default counts as default while empty. After the exchange, the
    // current value is empty and the default holds "v"; swapping back restores "v" and an empty
    // default.
    EXPECT_TRUE(t.IsDefault());
    t.SetText(L"v");
    EXPECT_FALSE(t.IsDefault());
    t.SwitchDefaultValue(false);
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_FALSE(t.IsEmptyDefault());
    t.SwitchDefaultValue(false);
    EXPECT_EQ(W(t.GetText()), L"v");
    EXPECT_TRUE(t.IsEmptyDefault());

    // A selection is at its default when its empty flags agree.
    CKzStringW l[] = {L"A", L"B"};
    Desc::CKzSelection s(L"s", 0, 2, l);
    // Selecting index 1 still counts as default because both empty flags are clear. SetEmpty makes
    // the flags differ.
    s.SetSelection(1);
    EXPECT_TRUE(s.IsDefault());
    s.SetEmpty();
    EXPECT_FALSE(s.IsDefault());

    Desc::CKzDate d(L"d", CKzDateTime(1000));
    d.SetDateTime(CKzDateTime(2000));
    EXPECT_FALSE(d.IsDefault());
    // Resetting restores the constructed 1000 ms.
    d.SwitchDefaultValue(true);
    EXPECT_EQ(d.GetDateTime().GetValue(), 1000);
    Desc::CKzLabel lb(L"l", 0);
    lb.SetCheck(1);
    // The exchange moves the default check 0 into the current value and 1 into the default.
    lb.SwitchDefaultValue(false);
    EXPECT_EQ(lb.GetCheck(), 0);
    EXPECT_FALSE(lb.IsDefault());  // the default is now 1
}

// Every class handles presets alike; each case stores values through its own setter.
struct PresetClass {
    const char* what;
    // Returns a heap item that the caller owns. The test wraps it in a unique_ptr.
    std::function<Item*()> make;
    std::function<void(Item&, int)> set;  // value k
    // Decodes the stored value back to k, so the same 4.0 check fits every class: numbers store k
    // + 0.5 and dates store k seconds.
    std::function<double(const Item&)> get;
};

// One entry per item class with presets. The selection has a single label "a", so indexes 4 and 9
// lie beyond its labels.
std::vector<PresetClass> PresetClasses()
{
    return {
        {"label", [] { return new Desc::CKzLabel(L"l", 0); },
         [](Item& i, int k) { static_cast<Desc::CKzLabel&>(i).SetCheck(k); }, [](const Item& i) { return (double)i.GetCheck(); }},
        {"number", [] { return new Desc::CKzNumber(L"n", 0.0, L""); }, [](Item& i, int k) { i.SetNumber(k + 0.5); },
         [](const Item& i) { return i.GetNumber() - 0.5; }},
        {"text", [] { return new Desc::CKzText(L"t", L"0"); }, [](Item& i, int k) { i.SetText(std::to_wstring(k).c_str()); },
         [](const Item& i) { return i.GetNumber(); }},
        {"long text", [] { return new Desc::CKzLongText(L"t", L"0"); },
         [](Item& i, int k) { i.SetText(std::to_wstring(k).c_str()); }, [](const Item& i) { return i.GetNumber(); }},
        {"selection", [] { return new Desc::CKzSelection(L"s", 0, std::set<CKzStringW>{L"a"}); },
         [](Item& i, int k) { static_cast<Desc::CKzSelection&>(i).SetSelection(k); }, [](const Item& i) { return (double)i.GetSelection(); }},
        {"date", [] { return new Desc::CKzDate(L"d", CKzDateTime(0)); },
         [](Item& i, int k) { static_cast<Desc::CKzDate&>(i).SetDateTime(CKzDateTime(k * 1000LL)); },
         [](const Item& i) { return (double)static_cast<const Desc::CKzDate&>(i).GetDateTime().GetValue() / 1000.0; }},
    };
}

TEST_F(DescItems, PresetsOfEveryClass)
{
    for (const PresetClass& pc : PresetClasses()) {
        SCOPED_TRACE(pc.what);
        std::unique_ptr<Item> i(pc.make());
        // A missing preset name is nullptr on these classes, but "" on the base item (see the end
        // of this test).
        EXPECT_EQ(i->GetPresetCount(), 0);
        EXPECT_EQ(i->GetPresetName(0), nullptr);
        pc.set(*i, 4);
        // Out-of-range indexes fail and create no presets.
        EXPECT_EQ(i->StorePreset(-1, L"x"), -9);
        EXPECT_EQ(i->StorePreset(65536, L"x"), -9);
        EXPECT_EQ(i->StorePreset(INT_MAX, L"x"), -9);
        EXPECT_EQ(i->GetPresetCount(), 0);
        // Storing at index 3 pads indexes 0 to 2 with unnamed gap presets, so the count is 4.
        EXPECT_EQ(i->StorePreset(3, L"three"), 0);
        EXPECT_EQ(i->GetPresetCount(), 4);
        EXPECT_STREQ(i->GetPresetName(3), L"three");
        EXPECT_STREQ(i->GetPresetName(1), L"");  // a gap preset
        pc.set(*i, 9);
        // The item is emptied first, so preset 1 records an empty state. Its null name reads back
        // as "".
        i->SetEmpty();
        EXPECT_EQ(i->StorePreset(1, nullptr), 0);
        EXPECT_STREQ(i->GetPresetName(1), L"");
        // Index 4 equals the count and is rejected. The failed uses leave the item empty.
        EXPECT_EQ(i->UsePreset(4), -9);
        EXPECT_EQ(i->UsePreset(-1), -9);
        EXPECT_TRUE(i->IsEmpty());
        // Preset 3 restores value 4 and clears the empty flag, and preset 1 makes the item empty
        // again.
        EXPECT_EQ(i->UsePreset(3), 0);
        EXPECT_FALSE(i->IsEmpty());
        EXPECT_DOUBLE_EQ(pc.get(*i), 4.0);
        EXPECT_EQ(i->UsePreset(1), 0);
        EXPECT_TRUE(i->IsEmpty());
        EXPECT_EQ(i->UsePreset(0), 0);  // gap preset: not empty
        EXPECT_FALSE(i->IsEmpty());
        EXPECT_EQ(i->RemovePreset(4), -9);
        // Removing preset 0 shifts the rest down, so "three" moves from index 3 to 2.
        EXPECT_EQ(i->RemovePreset(0), 0);
        EXPECT_EQ(i->GetPresetCount(), 3);
        EXPECT_STREQ(i->GetPresetName(2), L"three");
        // The copy carries the presets.
        std::unique_ptr<Item> d(i->Duplicate());
        EXPECT_EQ(d->GetPresetCount(), 3);
        EXPECT_EQ(d->Compare(i.get(), false), 0);
    }
    // The base item supports no presets: every preset call returns -9.
    Item base(L"b");
    EXPECT_EQ(base.StorePreset(0, L"x"), -9);
    EXPECT_EQ(base.UsePreset(0), -9);
    EXPECT_EQ(base.RemovePreset(0), -9);
    EXPECT_EQ(base.GetPresetCount(), 0);
    EXPECT_STREQ(base.GetPresetName(0), L"");
}

// Compare returns -1, 0 or 1. With true it ignores the current value, the empty flag and the
// enabled flag; with false these count too.
TEST_F(DescItems, CompareOrders)
{
    // Base steps.
    struct Case {
        const char* what;
        std::function<void(Item&)> a, b;
        int structural, full;
    };
    auto none = [](Item&) {};
    // Rows to note: an empty or disabled item sorts after one that is not. A mandatory b makes a
    // sort after it. Description is compared before name. A default of 3 sorts before 5, and an
    // empty default sorts last. A unit of "mm" sorts after none, exponent format after fixed, 2
    // places before 3, and having a preset after having none.
    const Case cases[] = {
        {"equal", none, none, 0, 0},
        {"value", [](Item& i) { i.SetNumber(1); }, [](Item& i) { i.SetNumber(2); }, 0, -1},
        {"empty last", [](Item& i) { i.SetNumber(9); }, [](Item& i) { i.SetEmpty(); }, 0, -1},
        {"disabled last", none, [](Item& i) { i.SetEnabled(false); }, 0, -1},
        {"mandatory first", none, [](Item& i) { i.SetMandatory(true); }, 1, 1},
        {"description", [](Item& i) { i.SetDescription(L"b"); }, [](Item& i) { i.SetDescription(L"a"); }, 1, 1},
        {"name", [](Item& i) { i.SetName(L"a"); }, [](Item& i) { i.SetName(L"b"); }, -1, -1},
        {"description before name", [](Item& i) { i.SetName(L"z"); i.SetDescription(L"a"); },
         [](Item& i) { i.SetName(L"a"); i.SetDescription(L"b"); }, -1, -1},
        {"default value", [](Item& i) { i.SetNumber(3); i.SwitchDefaultValue(false); }, none, -1, -1},
        {"no default last", [](Item& i) { i.SetEmpty(); i.SwitchDefaultValue(false); }, none, 1, 1},
        {"unit", [](Item& i) { static_cast<Desc::CKzNumber&>(i).SetUnit(L"mm"); }, none, 1, 1},
        {"format", [](Item& i) { static_cast<Desc::CKzNumber&>(i).SetNumberFormat(Item::eKzExponent, 3); }, none, 1, 1},
        {"places", [](Item& i) { static_cast<Desc::CKzNumber&>(i).SetNumberFormat(Item::eKzFixed, 2); }, none, -1, -1},
        {"presets", [](Item& i) { i.StorePreset(0, L"A"); }, none, 1, 1},
    };
    // Each row starts from two equal numbers of 5.0. It also checks that reversing the operands
    // negates the result, and that == holds exactly when the full compare is 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Desc::CKzNumber a(L"n", 5.0, L"");
        Desc::CKzNumber b(L"n", 5.0, L"");
        c.a(a);
        c.b(b);
        EXPECT_EQ(a.Compare(&b, true), c.structural);
        EXPECT_EQ(a.Compare(&b, false), c.full);
        EXPECT_EQ(b.Compare(&a, false), -c.full);
        EXPECT_EQ(a == b, c.full == 0);
    }
    Desc::CKzNumber n(L"n");
    // Any item sorts after a null one.
    EXPECT_EQ(n.Compare(nullptr, false), 1);
    Desc::CKzLabel l(L"n");
    EXPECT_EQ(l.Compare(&n, false), -1);  // type 1 before type 2
    // Items of another class are equal as far as the base goes.
    Item plain(L"n", Desc::eKzTypeNumber);
    EXPECT_EQ(n.Compare(&plain, false), 0);
    Item plain0(L"n");
    EXPECT_TRUE(plain0 == l);  // a type of 0 compares by name only
    EXPECT_TRUE(l == plain0);
    // Different names make the items unequal, and != is the negation of ==.
    EXPECT_FALSE(Item(L"m") == l);
    EXPECT_TRUE(Item(L"m") != l);
    Desc::CKzText t(L"n");
    Desc::CKzLongText lt(L"n");
    // A text sorts before a long text of the same name.
    EXPECT_EQ(t.Compare(&lt, false), -1);
}

TEST_F(DescItems, ClassCompareSteps)
{
    // Selection: label count, then the labels.
    CKzStringW ab[] = {L"a", L"b"}, ac[] = {L"a", L"c"};
    Desc::CKzSelection s1(L"s", 0, 2, ab), s2(L"s", 0, 2, ac), s3(L"s", 0, 1, ac);
    // Labels are compared in order: "b" before "c" gives -1, and one label sorts before two.
    EXPECT_EQ(s1.Compare(&s2, true), -1);
    EXPECT_EQ(s3.Compare(&s1, true), -1);
    s2.SetSelection(1);
    EXPECT_EQ(s1.Compare(&s1, false), 0);
    // The copy differs from s1 only in its current index, so only the full compare sees it, and 0
    // sorts before 1.
    Desc::CKzSelection s4(s1);
    s4.SetSelection(1);
    EXPECT_EQ(s1.Compare(&s4, true), 0);
    EXPECT_EQ(s1.Compare(&s4, false), -1);

    // Labels: a check of 0 before a non-zero one, defaults first.
    Desc::CKzLabel l0(L"l", 0), l1(L"l", 7), l2(L"l", 9);
    EXPECT_EQ(l0.Compare(&l1, true), -1);
    EXPECT_EQ(l1.Compare(&l2, false), 0);  // both non-zero
    Desc::CKzLabel nodef(L"l");
    // nodef was built without a check, so l1 sorts first.
    EXPECT_EQ(l1.Compare(&nodef, true), -1);

    // Texts compare the own text against the other's view.
    Desc::CKzText ta(L"t", L"a"), tb(L"t", L"a");
    tb.SetText(L"b");
    EXPECT_EQ(ta.Compare(&tb, false), -1);
    EXPECT_EQ(ta.Compare(&tb, true), 0);

    // Dates by milliseconds and format.
    Desc::CKzDate d1(L"d", CKzDateTime(5)), d2(L"d", CKzDateTime(6));
    EXPECT_EQ(d1.Compare(&d2, true), -1);
    Desc::CKzDate d3(L"d", CKzDateTime(5));
    d3.SetDateFormat(Desc::CKzDate::eKzDateOnly);
    // Same milliseconds, but the date-only format sorts after the default format.
    EXPECT_EQ(d1.Compare(&d3, true), -1);
}

TEST_F(DescItems, PresetListOrder)
{
    // Name first, then empty before non-empty, then value; a prefix first.
    auto withPresets = [](std::initializer_list<std::tuple<const wchar_t*, double, bool>> ps) {
        auto* n = new Desc::CKzNumber(L"n", 0.0, L"");
        int k = 0;
        for (auto& p : ps) {
            n->SetNumber(std::get<1>(p));
            // SetEmpty comes after SetNumber, so the preset records an empty state alongside the
            // value.
            if (std::get<2>(p)) n->SetEmpty();
            n->StorePreset(k++, std::get<0>(p));
        }
        n->SetNumber(0.0);
        return std::unique_ptr<Desc::CKzNumber>(n);
    };
    struct Case {
        const char* what;
        std::unique_ptr<Desc::CKzNumber> a, b;
        int expected;
    };
    // "name first" shows that name B beats emptiness. "prefix" puts the shorter list first.
    // "second" is decided at index 1, where C sorts after B.
    Case cases[] = {
        {"empty first", withPresets({{L"A", 0.0, true}}), withPresets({{L"A", 5.0, false}}), -1},
        {"name first", withPresets({{L"B", 0.0, true}}), withPresets({{L"A", 5.0, false}}), 1},
        {"value", withPresets({{L"A", 1.0, false}}), withPresets({{L"A", 5.0, false}}), -1},
        {"prefix", withPresets({{L"A", 1.0, false}}), withPresets({{L"A", 1.0, false}, {L"B", 0.0, false}}), -1},
        {"second", withPresets({{L"A", 1.0, false}, {L"C", 0.0, false}}), withPresets({{L"A", 1.0, false}, {L"B", 0.0, false}}), 1},
        {"same", withPresets({{L"A", 1.0, false}}), withPresets({{L"A", 1.0, false}}), 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a->Compare(c.b.get(), true), c.expected);
        EXPECT_EQ(c.b->Compare(c.a.get(), true), -c.expected);
    }
    // Date presets order by their stored time: 1 ms before 2 ms.
    Desc::SKzDatePreset d1, d2;
    d1.value = CKzDateTime(1);
    d2.value = CKzDateTime(2);
    EXPECT_TRUE(d1 < d2);
    EXPECT_FALSE(d2 < d1);
}

TEST_F(DescItems, SetValueAcrossClasses)
{
    Desc::CKzNumber n(L"n");
    Desc::CKzNumber src(L"s", 4.5, L"");
    // SetValue from a source of the same class copies its value and its empty flag.
    EXPECT_EQ(n.SetValue(&src), 0);
    EXPECT_DOUBLE_EQ(n.GetNumber(), 4.5);
    EXPECT_FALSE(n.IsEmpty());
    // An empty source empties; a source of another class changes nothing else.
    Desc::CKzNumber empty(L"e");
    // An empty source sets the empty flag but keeps the old number 4.5. A label source and a null
    // source return 0 and leave the number alone.
    EXPECT_EQ(n.SetValue(&empty), 0);
    EXPECT_TRUE(n.IsEmpty());
    EXPECT_DOUBLE_EQ(n.GetNumber(), 4.5);
    Desc::CKzLabel lab(L"l", 1);
    n.SetNumber(1.0);
    EXPECT_EQ(n.SetValue(&lab), 0);
    EXPECT_DOUBLE_EQ(n.GetNumber(), 1.0);
    EXPECT_EQ(n.SetValue(nullptr), 0);
    // A long text serves a text.
    Desc::CKzText t(L"t");
    Desc::CKzLongText lt(L"l", L"long");
    // Text and long text take each other's value in both directions.
    EXPECT_EQ(t.SetValue(&lt), 0);
    EXPECT_EQ(W(t.GetText()), L"long");
    // Both text classes share the text setter.
    Desc::CKzLongText lt2(L"l2");
    Desc::CKzText tx(L"t", L"x");
    lt2.SetValue(&tx);
    EXPECT_EQ(W(lt2.GetText()), L"x");
    CKzStringW ls[] = {L"a", L"b"};
    // A selection copies the index, a date the milliseconds, and a label the check. l0 had no
    // check and becomes non-empty.
    Desc::CKzSelection s1(L"s", 0, 2, ls), s2(L"s", 1, 2, ls);
    s1.SetValue(&s2);
    EXPECT_EQ(s1.GetSelection(), 1);
    Desc::CKzDate d1(L"d"), d2(L"d", CKzDateTime(77));
    d1.SetValue(&d2);
    EXPECT_EQ(d1.GetDateTime().GetValue(), 77);
    Desc::CKzLabel l0(L"l");
    l0.SetValue(&lab);
    EXPECT_EQ(l0.GetCheck(), 1);
    EXPECT_FALSE(l0.IsEmpty());
}

TEST_F(DescItems, TraceLines)
{
    // Each Trace call appends one line to out. A default item writes "NULL", and Trace(nullptr)
    // returns 0.
    CKzStringW out;
    Item().Trace(&out);
    Desc::CKzLabel(L"Chk", 1).Trace(&out);
    Desc::CKzNumber(L"Gain", 2.5, L"dB").Trace(&out);
    Desc::CKzText(L"T", L"hi").Trace(&out);
    CKzStringW ls[] = {L"a"};
    Desc::CKzSelection(L"S", 0, 1, ls).Trace(&out);
    Desc::CKzLongText(L"L", L"").Trace(&out);
    Desc::CKzDate(L"D", CKzDateTime(0)).Trace(&out);
    Desc::CKzNumber big(L"Big", 1e20, L"");
    big.Trace(&out);
    EXPECT_EQ(Item().Trace(nullptr), 0);
    // Lines read "name: class, Text, Number with three places, Check". The date shows "Unknown" as
    // its class and its Julian day as the number. Here (X) appears exactly for the items whose
    // check is non-zero, and 1e20 prints in full without an exponent.
    EXPECT_EQ(W(out),
              L"NULL\n"
              L"Chk: Label, Text: On, Number: 1.000, Check: (X)\n"
              L"Gain: Number, Text: 2.500, Number: 2.500, Check: (X)\n"
              L"T: Text, Text: hi, Number: 0.000, Check: (X)\n"
              L"S: Selection, Text: a, Number: 0.000, Check: (X)\n"
              L"L: LongText, Text: , Number: 0.000, Check: (O)\n"
              L"D: Unknown, Text: 1970-01-01 00:00:00, Number: 2440587.500, Check: (O)\n"
              L"Big: Number, Text: 100000000000000000000.000, Number: 100000000000000000000.000, Check: (X)\n");
}

TEST_F(DescItems, DuplicateDropsKeptRawCopy)
{
    // A writer variant is filled and finalized into a raw variant, whose bytes are then attached
    // to the text as its unknown data.
    CKzLiteVariantW w;
    w.Set(5, L"x");
    CKzLiteVariantR raw;
    w.Finalize(raw);
    Desc::CKzText t(L"t", L"v");
    EXPECT_EQ(t.GetUnknownData(), nullptr);
    EXPECT_EQ(t.SetUnknownData(raw), 0);
    ASSERT_NE(t.GetUnknownData(), nullptr);
    EXPECT_EQ(t.GetUnknownData()->GetSize(), raw.GetSize());
    // Both Duplicate and the copy constructor copy the text but not the attached raw data.
    std::unique_ptr<Item> d(t.Duplicate());
    EXPECT_EQ(d->GetUnknownData(), nullptr);
    EXPECT_EQ(W(d->GetText()), L"v");
    Desc::CKzText c(t);
    EXPECT_EQ(c.GetUnknownData(), nullptr);
    // Replacing keeps one copy, of the new bytes.
    CKzLiteVariantW w2;
    w2.Set(1.0, L"y");
    CKzLiteVariantR raw2;
    w2.Finalize(raw2);
    // Setting new data replaces the old, and the size now matches raw2.
    EXPECT_EQ(t.SetUnknownData(raw2), 0);
    EXPECT_EQ(t.GetUnknownData()->GetSize(), raw2.GetSize());
    // This duplicate is disposed of through Release instead of a unique_ptr.
    Item* r = t.Duplicate();
    r->Release();
}

} // namespace

}  // namespace descitems_test
