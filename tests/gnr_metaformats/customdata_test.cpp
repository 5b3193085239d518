// Tagged custom data: tag classes, the store's rules, the description
// variant and the value chunks written to and read from an image file.
#include "gnr_metaformats/CKzCustomData.h"
#include "gnr_system/CKzRangeMask.h"
#include "gnr_system/CKzVariant.h"
#include "customdata_mocks.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace customdata_test {

namespace {

using CD = CKzCustomData;
using Tag = CD::CKzCustomTag;
using kztest::MockReader;
using kztest::MockWriter;
using kztest::StoredCustomData;
typedef std::vector<unsigned char> Bytes;

// Converts to std::wstring so EXPECT_EQ compares the text contents rather than pointers and prints
// both texts when a check fails.
std::wstring W(const CKzStringW& s) { return std::wstring(s.GetString()); }

// Little-endian pieces of expected chunks, written out byte by byte.
Bytes I32(int32_t v)
{
    // Casting to unsigned first keeps the shifts well defined for negative values: -1 gives FF FF
    // FF FF, and 70000 (0x00011170) gives 70 11 01 00, lowest byte first.
    uint32_t u = (uint32_t)v;
    return {(unsigned char)u, (unsigned char)(u >> 8), (unsigned char)(u >> 16), (unsigned char)(u >> 24)};
}
Bytes F64(double d)
{
    // memcpy copies the double's bit pattern into a same-sized integer, so the bytes match what a
    // little-endian writer puts in a chunk, e.g. 1.0 becomes 00 00 00 00 00 00 F0 3F.
    uint64_t u;
    std::memcpy(&u, &d, 8);
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back((unsigned char)(u >> (8 * i)));
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    // Joins the pieces in the given order, so Cat({I32(1), I32(2)}) is 8 bytes: 01 00 00 00 02 00
    // 00 00.
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Zeros(size_t n) { return Bytes(n, 0); }
// A text as 32-bit units, without terminator.
Bytes Units(const std::wstring& s)
{
    Bytes b;
    // Each wchar_t is widened to a 4-byte unit, so "ab" gives 8 bytes; callers add I32(0)
    // themselves where the chunk carries a terminating zero unit.
    for (wchar_t c : s) {
        Bytes u = I32((int32_t)c);
        b.insert(b.end(), u.begin(), u.end());
    }
    return b;
}
// One 1024-byte field of a text vector.
Bytes Field(const std::wstring& s) { return Cat({Units(s), Zeros(1024 - 4 * s.size())}); }

// Fixture that switches the process to the "C" locale for each test and puts the caller's locale
// back afterwards, so any locale-dependent formatting in the code under test follows the C rules.
class CustomData : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Passing nullptr only queries the current locale; a null answer falls back to "C" so
        // TearDown still has a name to restore.
        const char* loc = std::setlocale(LC_ALL, nullptr);
        m_locale = loc ? loc : "C";
        std::setlocale(LC_ALL, "C");
    }
    void TearDown() override { std::setlocale(LC_ALL, m_locale.c_str()); }
    // A copy of the locale name, because the pointer setlocale returns may be overwritten by the
    // next setlocale call.
    std::string m_locale;
};

// ---------------------------------------------------------------------------

struct TagCase {
    // Label shown by SCOPED_TRACE, so a failure names the tag class it came from.
    const char* what;
    std::function<Tag*()> make;
    // Expected GetType value: 0 for the base tag, 1 for text, 2 for integer and 3 for double, as
    // the table below lists them.
    int type;
    // Expected size right after construction: scalars report 0 and vector tags start with one
    // element.
    unsigned size;
};

TEST_F(CustomData, TagClassesAnswerTheirOwnOperations)
{
    const TagCase cases[] = {
        {"base", [] { return new Tag(); }, 0, 0},
        {"string", [] { return new CD::CKzStringTag(); }, 1, 0},
        {"int", [] { return new CD::CKzIntTag(); }, 2, 0},
        {"double", [] { return new CD::CKzDoubleTag(); }, 3, 0},
        {"string vector", [] { return new CD::CKzStringVectorTag(); }, 1, 1},
        {"int vector", [] { return new CD::CKzIntVectorTag(); }, 2, 1},
        {"double vector", [] { return new CD::CKzDoubleVectorTag(); }, 3, 1},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The tag is owned here and deleted through a Tag pointer when the iteration ends.
        std::unique_ptr<Tag> t(c.make());
        EXPECT_EQ((int)t->GetType(), c.type);
        EXPECT_EQ(t->GetSize(), c.size);
        // The initial size alone tells vector classes from scalars in the checks that follow.
        bool vector = c.size != 0;
        // Description and unit are plain texts.
        EXPECT_EQ(t->SetDescription(L"d"), 0);
        // A null unit is accepted and reads back as the empty text.
        EXPECT_EQ(t->SetUnit(nullptr), 0);
        // Pre-filled so that a getter that leaves its output alone shows up as "unchanged".
        CKzStringW s(L"unchanged");
        t->GetDescription(s);
        EXPECT_EQ(W(s), L"d");
        t->GetUnit(s);
        EXPECT_EQ(W(s), L"");
        // Each setter works only on its own class.
        EXPECT_EQ(t->SetInt(7), !vector && c.type == 2 ? 0 : -9);
        EXPECT_EQ(t->SetDouble(7.5), !vector && c.type == 3 ? 0 : -9);
        EXPECT_EQ(t->SetString(L"s"), !vector && c.type == 1 ? 0 : -9);
        // An indexed setter on a one-element vector of its own type grows it so that index 2
        // exists, which is why the size is 3 afterwards.
        EXPECT_EQ(t->SetInt(2, 7), vector && c.type == 2 ? 0 : -9);
        EXPECT_EQ(t->SetDouble(2, 7.5), vector && c.type == 3 ? 0 : -9);
        EXPECT_EQ(t->SetString(2, L"s"), vector && c.type == 1 ? 0 : -9);
        // Only the vector tags grew; every refused call left its tag's size unchanged.
        EXPECT_EQ(t->GetSize(), vector ? 3u : 0u);
        // Getters: an integer scalar also answers as a double; a double scalar has no integer view.
        EXPECT_EQ(t->GetInt(), !vector && c.type == 2 ? 7 : 0);
        EXPECT_EQ(t->GetDouble(), !vector ? (c.type == 3 ? 7.5 : c.type == 2 ? 7.0 : 0.0) : 0.0);
        EXPECT_EQ(t->GetInt(2), vector && c.type == 2 ? 7 : 0);
        EXPECT_EQ(t->GetDouble(2), vector ? (c.type == 3 ? 7.5 : c.type == 2 ? 7.0 : 0.0) : 0.0);
        s = L"unchanged";
        // Text getters report failure with -9 and leave the output untouched, unlike the numeric
        // getters, which answer 0.
        EXPECT_EQ(t->GetString(s), !vector && c.type == 1 ? 0 : -9);
        EXPECT_EQ(W(s), !vector && c.type == 1 ? L"s" : L"unchanged");
        s = L"unchanged";
        EXPECT_EQ(t->GetString(2, s), vector && c.type == 1 ? 0 : -9);
        EXPECT_EQ(W(s), vector && c.type == 1 ? L"s" : L"unchanged");
        // Past the end: zero answers; -9 and no change for texts.
        EXPECT_EQ(t->GetInt(3), 0);
        EXPECT_EQ(t->GetDouble(3), 0.0);
        EXPECT_EQ(t->GetString(3, s), -9);
        // Growth fills with defaults; index 4294967295 is refused.
        if (vector) {
            // Element 1 was never set; it was created with a default value when SetInt(2, ...)
            // grew the vector.
            EXPECT_EQ(t->GetInt(1), 0);
            EXPECT_EQ(t->GetDouble(1), 0.0);
            if (c.type == 1) {
                EXPECT_EQ(t->GetString(1, s), 0);
                EXPECT_EQ(W(s), L"");
            }
            // Index UINT_MAX is refused by each vector class, and none of the refused calls
            // changes the size of 3.
            EXPECT_EQ(t->SetInt(UINT_MAX, 1), c.type == 2 ? -9 : -9);
            EXPECT_EQ(t->SetDouble(UINT_MAX, 1), -9);
            EXPECT_EQ(t->SetString(UINT_MAX, L"x"), -9);
            EXPECT_EQ(t->GetSize(), 3u);
            // SetSize grows and shrinks; after shrinking to 2, index 2 is past the end again and
            // reads 0.
            EXPECT_EQ(t->SetSize(5), 0);
            EXPECT_EQ(t->GetSize(), 5u);
            EXPECT_EQ(t->SetSize(2), 0);
            EXPECT_EQ(t->GetInt(2), 0);
            EXPECT_EQ(t->SetSize(0), 0);
            EXPECT_EQ(t->GetSize(), 0u);
        } else {
            // Scalars refuse SetSize and keep reporting a size of 0.
            EXPECT_EQ(t->SetSize(5), -9);
            EXPECT_EQ(t->GetSize(), 0u);
        }
        // Duplicates keep class, texts and values.
        t->SetSize(2);
        // For scalars the SetSize(2) above was refused, so both the original and its duplicate
        // report 0.
        std::unique_ptr<Tag> d(t->Duplicate());
        // Tag is polymorphic, so typeid on the dereferenced pointers compares dynamic classes,
        // i.e. Duplicate returns the same class.
        EXPECT_EQ(typeid(*d), typeid(*t));
        EXPECT_EQ(d->GetSize(), t->GetSize());
        d->GetDescription(s);
        EXPECT_EQ(W(s), L"d");
        EXPECT_EQ(d->GetInt(), t->GetInt());
        EXPECT_EQ(d->GetDouble(0), t->GetDouble(0));
    }
}

TEST_F(CustomData, StoreAddsKeepsAndReplacesTags)
{
    CD s;
    // Arguments are name, description, unit and whether the tag is a vector.
    EXPECT_EQ(s.AddInt(L"n", L"first", L"mm", false), 0);
    s.Set(L"n", 5);
    // Same kind and type: kept with its value, texts updated where given.
    EXPECT_EQ(s.AddInt(L"n", nullptr, L"um", false), 0);
    int v = 0;
    EXPECT_EQ(s.Get(L"n", &v), 0);
    EXPECT_EQ(v, 5);
    CKzStringW desc, unit;
    // Pre-set to true so the call has to write false for a scalar.
    CD::EKzCustomDataType type;
    bool vector = true;
    EXPECT_EQ(s.GetCustomDataDescription(L"n", &type, &desc, &unit, &vector), 0);
    EXPECT_EQ(W(desc), L"first");
    EXPECT_EQ(W(unit), L"um");
    EXPECT_FALSE(vector);
    // Another kind or type: replaced by a new tag with the given texts only.
    EXPECT_EQ(s.AddInt(L"n", nullptr, nullptr, true), 0);
    EXPECT_EQ(s.GetCount(L"n"), 1u);
    EXPECT_EQ(s.Get(L"n", 0, &v), 0);
    EXPECT_EQ(v, 0);
    s.GetCustomDataDescription(L"n", &type, &desc, &unit, &vector);
    EXPECT_EQ(W(desc), L"");
    EXPECT_TRUE(vector);
    // Same kind (vector) but another type: replaced again, now by a double vector with description
    // "d".
    EXPECT_EQ(s.AddDouble(L"n", L"d", nullptr, true), 0);
    // Null output pointers are accepted; only the type is asked for.
    s.GetCustomDataDescription(L"n", &type, nullptr, nullptr, nullptr);
    EXPECT_EQ(type, CD::eKzCustomDataDouble);
    // Type 4 lies outside the types used here and is refused.
    EXPECT_EQ(s.SetCustomDataDescription((CD::EKzCustomDataType)4, CKzStringW(L"x"), nullptr, nullptr, false), -9);
    // Adds a text scalar named "x" directly from a type, name and texts, so the store now holds
    // "n" and "x".
    EXPECT_EQ(s.SetCustomDataDescription(CD::eKzCustomDataString, CKzStringW(L"x"), L"t", nullptr, false), 0);
    EXPECT_EQ(s.GetCustomDataCount(), 2u);
    // Find answers 0 for a present name and -9 for an absent one, whereas the setters below answer
    // -13 for an absent name.
    EXPECT_EQ(s.Find(L"x"), 0);
    EXPECT_EQ(s.Find(L"y"), -9);
    // A null name is refused before anything is added.
    EXPECT_EQ(s.AddInt(nullptr, nullptr, nullptr, false), -9);
}

TEST_F(CustomData, CameraCounter)
{
    CD s;
    // A new store starts without camera data.
    EXPECT_FALSE(s.ContainsDataFromCamera());
    s.AddInt(L"Camera_Gain", nullptr, nullptr, false);
    EXPECT_TRUE(s.ContainsDataFromCamera());
    // The first Remove answers 0 and lowers the camera count; removing the same name again answers
    // -13.
    EXPECT_EQ(s.Remove(L"Camera_Gain"), 0);
    EXPECT_FALSE(s.ContainsDataFromCamera());
    EXPECT_EQ(s.Remove(L"Camera_Gain"), -13);

    s.AddInt(L"Camera_Gain", nullptr, nullptr, false);
    // The expected results here: RemoveVariable answers -9, the camera flag stays set, yet the tag
    // is gone, as the second call's -13 and the zero count show.
    EXPECT_EQ(s.RemoveVariable(L"Camera_Gain"), -9);
    EXPECT_TRUE(s.ContainsDataFromCamera());
    EXPECT_EQ(s.RemoveVariable(L"Camera_Gain"), -13);
    EXPECT_EQ(s.GetCustomDataCount(), 0u);

    CD t;
    t.AddInt(L"Camera_X", nullptr, nullptr, false);
    t.AddInt(L"Camera_X", nullptr, nullptr, false);  // kept: not counted again
    t.AddDouble(L"Camera_X", nullptr, nullptr, false);  // replaced: counted
    t.AddInt(L"Camera", nullptr, nullptr, false);
    t.AddInt(L"camera_y", nullptr, nullptr, false);
    // The replacement above counted "Camera_X" a second time, so one removal leaves the count
    // above zero whatever "Camera" and "camera_y" add.
    t.Remove(L"Camera_X");
    EXPECT_TRUE(t.ContainsDataFromCamera());
    // The copy constructor carries the camera state along with the tags.
    CD copy(t);
    EXPECT_TRUE(copy.ContainsDataFromCamera());
    // Clear empties the tags, but the camera flag stays set.
    t.Clear();
    EXPECT_EQ(t.GetCustomDataCount(), 0u);
    EXPECT_TRUE(t.ContainsDataFromCamera());
}

TEST_F(CustomData, NamesInCharacterCodeOrder)
{
    CD s;
    s.AddInt(L"b", nullptr, nullptr, false);
    s.AddInt(L"B", nullptr, nullptr, false);
    s.AddInt(L"a", nullptr, nullptr, false);
    s.AddInt(L"\u00e9", nullptr, nullptr, false);
    // Names sort by character code: 'B' (0x42) < 'a' (0x61) < 'b' (0x62) < U+00E9 (0xE9), so upper
    // case comes before lower case and the accented letter comes last.
    const wchar_t* expected[] = {L"B", L"a", L"b", L"\u00e9"};
    for (unsigned i = 0; i < 4; ++i) {
        CKzStringW name;
        // The index overload takes the position in name order; its third argument receives the tag
        // name.
        EXPECT_EQ(s.GetCustomDataDescription(i, nullptr, &name, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(W(name), expected[i]);
        // The Lang variant lists the names in the same order here.
        EXPECT_EQ(s.GetCustomDataDescriptionLang(i, nullptr, &name, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(W(name), expected[i]);
    }
    // Index 4 equals the count and is past the end.
    EXPECT_EQ(s.GetCustomDataDescription(4, nullptr, nullptr, nullptr, nullptr, nullptr), -9);
    EXPECT_EQ(s.GetCustomDataDescription(L"c", nullptr, nullptr, nullptr, nullptr), -9);
    EXPECT_EQ(s.GetCustomDataDescriptionLang(L"c", nullptr, nullptr, nullptr, nullptr), -9);
}

TEST_F(CustomData, TypedGetAndSetThroughTheStore)
{
    CD s;
    s.AddInt(L"iv", nullptr, nullptr, true);
    s.AddDouble(L"d", nullptr, nullptr, false);
    s.AddString(L"sv", nullptr, nullptr, true);
    // Growth through the indexed setter.
    EXPECT_EQ(s.Set(L"iv", 5, 7), 0);
    EXPECT_EQ(s.GetCount(L"iv"), 6u);
    for (unsigned i = 0; i < 5; ++i) {
        int v = -1;
        s.Get(L"iv", i, &v);
        EXPECT_EQ(v, 0);
    }
    int v = 0;
    s.Get(L"iv", 5, &v);
    EXPECT_EQ(v, 7);
    // The unsigned overload stores 4000000000 in an int element; read back it is that value
    // converted to int, which is 4000000000 - 2^32 = -294967296 on two's-complement platforms.
    EXPECT_EQ(s.Set(L"iv", 1, 4000000000u), 0);
    s.Get(L"iv", 1, &v);
    EXPECT_EQ(v, (int)4000000000u);
    // The store answers 0 whatever the tag answered; -13 for an absent name.
    EXPECT_EQ(s.Set(L"d", 3), 0);
    EXPECT_EQ(s.Set(L"d", 3u), 0);
    double d = 9;
    EXPECT_EQ(s.Get(L"d", &d), 0);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(s.Set(L"d", 2.5), 0);
    // Reading a double tag into an int answers 0 and yields 0.
    EXPECT_EQ(s.Get(L"d", &v), 0);
    EXPECT_EQ(v, 0);  // no integer view of a double
    EXPECT_EQ(s.Set(L"missing", 1), -13);
    EXPECT_EQ(s.Set(L"missing", 1u), -13);
    EXPECT_EQ(s.Set(L"missing", 1, 2), -13);
    EXPECT_EQ(s.Set(L"missing", 1.0), -13);
    EXPECT_EQ(s.Set(L"missing", 1, 1.0), -13);
    EXPECT_EQ(s.Set(L"missing", L"x"), -13);
    EXPECT_EQ(s.Set(L"missing", 1, L"x"), -13);
    // Get answers -9 for an absent name, not the -13 the setters give.
    EXPECT_EQ(s.Get(L"missing", &v), -9);
    // A null output pointer is refused with -9.
    EXPECT_EQ(s.Get(L"d", (double*)nullptr), -9);
    EXPECT_EQ(s.Get(L"iv", 0, (int*)nullptr), -9);
    CKzStringW text(L"kept");
    // "sv" has one element, so index 3 is past the end: the call still answers 0 and the text
    // keeps "kept".
    EXPECT_EQ(s.Get(L"sv", 3, &text), 0);  // past the end: unchanged
    EXPECT_EQ(W(text), L"kept");
    // Index 1 grows "sv" to two elements.
    EXPECT_EQ(s.Set(L"sv", 1, L"one"), 0);
    EXPECT_EQ(s.Get(L"sv", 1, &text), 0);
    EXPECT_EQ(W(text), L"one");
    // Combined forms.
    struct Combined {
        // Selects which of the three values the combined forms read or write.
        CD::EKzCustomDataType type;
        const wchar_t* name;
        int getResult;
        int setResult;
    } combined[] = {
        {CD::eKzCustomDataString, L"sv", 0, 0}, {CD::eKzCustomDataInt, L"iv", 0, 0},
        {CD::eKzCustomDataDouble, L"d", 0, 0},  {(CD::EKzCustomDataType)0, L"iv", -9, -9},
        {(CD::EKzCustomDataType)4, L"iv", -9, -9}, {CD::eKzCustomDataInt, L"missing", -9, -13},
    };
    for (const Combined& c : combined) {
        SCOPED_TRACE(c.type);
        CKzStringW t;
        int i = 0;
        double x = 0;
        // The combined Get fills only the output that matches the type; types 0 and 4 give -9, and
        // an absent name gives -9 here but -13 from the combined Set.
        EXPECT_EQ(s.Get(c.name, 0, c.type, &t, &i, &x), c.getResult);
        // The combined Set writes "z", 11 or 1.5 according to the type, into element 0 of the
        // named tag.
        EXPECT_EQ(s.Set(c.name, 0, c.type, L"z", 11, 1.5), c.setResult);
    }
    int i = 0;
    s.Get(L"iv", 0, &i);
    EXPECT_EQ(i, 11);
    CKzStringW t;
    s.Get(L"sv", 0, &t);
    EXPECT_EQ(W(t), L"z");
    // With the output for the chosen type null the call fails, and a non-null output of another
    // type does not help.
    EXPECT_EQ(s.Get(L"iv", 0, CD::eKzCustomDataInt, nullptr, nullptr, nullptr), -9);
    EXPECT_EQ(s.Get(L"sv", 0, CD::eKzCustomDataString, nullptr, &i, nullptr), -9);
    EXPECT_EQ(s.Set(L"sv", 0, CD::eKzCustomDataString, nullptr, 0, 0.0), -9);
    // Passing the same store as both arguments gives -2.
    EXPECT_EQ(CD::MakeDifferenceFrom(&s, &s), -2);
    // Bytes per element in a value chunk: a text field is 1024 bytes (256 four-byte units), an
    // integer 4, a double 8, and anything else 0.
    EXPECT_EQ(CD::SizeOf(CD::eKzCustomDataString), 1024u);
    EXPECT_EQ(CD::SizeOf(CD::eKzCustomDataInt), 4u);
    EXPECT_EQ(CD::SizeOf(CD::eKzCustomDataDouble), 8u);
    EXPECT_EQ(CD::SizeOf((CD::EKzCustomDataType)0), 0u);
    EXPECT_EQ(CD::SizeOf((CD::EKzCustomDataType)-1), 0u);
    // Crop shortens only longer vectors.
    s.Crop(2);
    EXPECT_EQ(s.GetCount(L"iv"), 2u);
    EXPECT_EQ(s.GetCount(L"sv"), 2u);
    // Crop(0) empties every vector.
    s.Crop(0);
    EXPECT_EQ(s.GetCount(L"iv"), 0u);
}

// A store of every kind of tag, with names that test the order and texts
// that test escaping and non-ASCII characters.
CD SampleStore()
{
    CD s;
    // An integer vector; setting index 0 and then index 1 leaves it with two elements, -2 and
    // 70000.
    s.AddInt(L"b", L"counts", nullptr, true);
    s.Set(L"b", 0, -2);
    s.Set(L"b", 1, 70000);
    s.AddString(L"B", nullptr, nullptr, false);
    // A text holding '<'; it ends up only in the value chunk, which is not XML, so it needs no
    // escaping there.
    s.Set(L"B", L"x<y");
    // Description "D&B" must be escaped in the XML (as &#x0026;), and the unit's U+00B5 is written
    // as the UTF-8 bytes C2 B5.
    s.AddDouble(L"a", L"D&B", L"\u00b5m", false);
    s.Set(L"a", 2.5);
    s.AddDouble(L"dv", nullptr, nullptr, true);
    // Only index 1 is set, so element 0 keeps the default 0.0.
    s.Set(L"dv", 1, -0.5);
    s.AddInt(L"i", nullptr, nullptr, false);
    s.Set(L"i", -1);
    s.AddString(L"sv", nullptr, nullptr, true);
    s.Set(L"sv", 0, L"ab");
    // 300 characters are more than a 1024-byte field holds (256 units including the terminating
    // zero), so the saved field keeps 255 of them.
    s.Set(L"sv", 1, std::wstring(300, L'q').c_str());
    return s;
}

std::string TagXml(int i, const char* id, int type, int size, const char* desc, const char* unit)
{
    // Builds the expected XML of one description child: Tag<i> holding ID, Type, Size, Desc and
    // Unit in that order; desc and unit are passed already escaped and UTF-8 encoded.
    std::string n = "Tag" + std::to_string(i);
    return "<" + n + " runtype=\"CKzListVariant\"><ID runtype=\"CKzStringW\" value=\"" + id +
           "\"/><Type runtype=\"kz_int32\" value=\"" + std::to_string(type) +
           "\"/><Size runtype=\"kz_int32\" value=\"" + std::to_string(size) +
           "\"/><Desc runtype=\"CKzStringW\" value=\"" + desc + "\"/><Unit runtype=\"CKzStringW\" value=\"" + unit +
           "\"/></" + n + ">";
}

TEST_F(CustomData, SavedDescriptionAndChunksAreExact)
{
    CD s = SampleStore();
    StoredCustomData file;
    MockWriter w(file);
    // A limit of 0 writes every element; the next test passes 1.
    ASSERT_EQ(s.SaveCustomData(&w, 0), 0);

    // The description document, written by hand: tags in the order B, a, b, dv, i, sv.
    const std::string golden =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">"
        "<CustomTagDescription_v1.0 runtype=\"CKzListVariant\">" +
        TagXml(0, "B", 1, 0, "", "") + TagXml(1, "a", 3, 0, "D&#x0026;B", "\xc2\xb5m") +
        TagXml(2, "b", 2, 2, "counts", "") + TagXml(3, "dv", 3, 2, "", "") + TagXml(4, "i", 2, 0, "", "") +
        TagXml(5, "sv", 1, 2, "", "") + "</CustomTagDescription_v1.0></variant>";
    // One description document, under the name "CustomDataV2_0".
    ASSERT_EQ(file.documents.size(), 1u);
    EXPECT_EQ(file.documents[L"CustomDataV2_0"], golden);

    // The description first, then one chunk per tag in name order.
    std::vector<std::wstring> order = {L"var:CustomDataV2_0", L"B", L"a", L"b", L"dv", L"i", L"sv"};
    // The mock records the order of writes; the "var:" entry is the description document, written
    // before any value chunk.
    EXPECT_EQ(file.order, order);
    // A text scalar is its units plus one zero unit, 16 bytes for "x<y", not a 1024-byte field.
    EXPECT_EQ(file.chunks[L"B"], Cat({Units(L"x<y"), I32(0)}));
    EXPECT_EQ(file.chunks[L"a"], F64(2.5));
    // Each element is 4 bytes, lowest first: -2 is FE FF FF FF.
    EXPECT_EQ(file.chunks[L"b"], Cat({I32(-2), I32(70000)}));
    EXPECT_EQ(file.chunks[L"dv"], Cat({F64(0.0), F64(-0.5)}));
    EXPECT_EQ(file.chunks[L"i"], I32(-1));
    // Two 1024-byte fields: "ab" padded with zeros, and the 300 q's cut to 255 units (1020 bytes)
    // plus 4 zero bytes.
    EXPECT_EQ(file.chunks[L"sv"], Cat({Field(L"ab"), Field(std::wstring(255, L'q'))}));
}

TEST_F(CustomData, MaxCountLeavesLaterElementsZero)
{
    CD s;
    s.AddInt(L"iv", nullptr, nullptr, true);
    // Setting index 2 first grows the vector to three elements before 0 and 1 are filled.
    s.Set(L"iv", 2, 9);
    s.Set(L"iv", 0, 5);
    s.Set(L"iv", 1, 6);
    s.AddString(L"sv", nullptr, nullptr, true);
    s.Set(L"sv", 1, L"x");
    s.Set(L"sv", 0, L"y");
    s.AddDouble(L"d", nullptr, nullptr, false);
    s.Set(L"d", 1.0);
    StoredCustomData file;
    MockWriter w(file);
    // With a limit of 1 each vector chunk keeps its full length (3 x 4 = 12 bytes for "iv"), but
    // only element 0 carries its value and the rest are zeros.
    ASSERT_EQ(s.SaveCustomData(&w, 1), 0);
    EXPECT_EQ(file.chunks[L"iv"], Cat({I32(5), Zeros(8)}));
    // The second field is zeros even though it holds "x".
    EXPECT_EQ(file.chunks[L"sv"], Cat({Field(L"y"), Zeros(1024)}));
    EXPECT_EQ(file.chunks[L"d"], F64(1.0));  // scalars are whole
}

TEST_F(CustomData, EmptiedVectorsAreScalars)
{
    struct Case {
        const char* what;
        std::function<void(CD&)> add;
        Bytes chunk;
    } cases[] = {
        {"int", [](CD& s) { s.AddInt(L"t", nullptr, nullptr, true); }, I32(0)},
        {"double", [](CD& s) { s.AddDouble(L"t", nullptr, nullptr, true); }, F64(0.0)},
        {"string", [](CD& s) { s.AddString(L"t", nullptr, nullptr, true); }, I32(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CD s;
        c.add(s);
        // Crop(0) leaves the vector with no elements.
        s.Crop(0);
        StoredCustomData file;
        MockWriter w(file);
        ASSERT_EQ(s.SaveCustomData(&w, 0), 0);
        EXPECT_EQ(file.chunks[L"t"], c.chunk);
        // The empty vector is described with Size 0 and written as one scalar-sized value; a text
        // is then just a single zero unit, 4 bytes.
        EXPECT_NE(file.documents[L"CustomDataV2_0"].find("<Size runtype=\"kz_int32\" value=\"0\"/>"), std::string::npos);
        CD back;
        MockReader r(file);
        // Loading Size 0 back creates a scalar, so the vector kind does not survive an empty save.
        EXPECT_EQ(back.LoadCustomData(&r, true), 0);
        bool vector = true;
        back.GetCustomDataDescription(L"t", nullptr, nullptr, nullptr, &vector);
        EXPECT_FALSE(vector);
    }
}

TEST_F(CustomData, SaveAndLoadRoundTrip)
{
    CD s = SampleStore();
    StoredCustomData file;
    MockWriter w(file);
    ASSERT_EQ(s.SaveCustomData(&w, 0), 0);
    CD back;
    MockReader r(file);
    // true loads the values as well as the description.
    ASSERT_EQ(back.LoadCustomData(&r, true), 0);
    // The loop compares by index, which relies on both stores listing names in the same
    // character-code order.
    ASSERT_EQ(back.GetCustomDataCount(), s.GetCustomDataCount());
    for (unsigned i = 0; i < s.GetCustomDataCount(); ++i) {
        CKzStringW n1, n2, d1, d2, u1, u2;
        CD::EKzCustomDataType t1, t2;
        bool v1, v2;
        s.GetCustomDataDescription(i, &t1, &n1, &d1, &u1, &v1);
        back.GetCustomDataDescription(i, &t2, &n2, &d2, &u2, &v2);
        SCOPED_TRACE(W(n1));
        EXPECT_EQ(W(n1), W(n2));
        EXPECT_EQ(t1, t2);
        EXPECT_EQ(W(d1), W(d2));
        EXPECT_EQ(W(u1), W(u2));
        EXPECT_EQ(v1, v2);
        EXPECT_EQ(s.GetCount(n1), back.GetCount(n2));
    }
    int i = 0;
    back.Get(L"b", 1, &i);
    EXPECT_EQ(i, 70000);
    double d = 0;
    back.Get(L"a", &d);
    EXPECT_EQ(d, 2.5);
    CKzStringW t;
    back.Get(L"B", &t);
    EXPECT_EQ(W(t), L"x<y");
    back.Get(L"sv", 1, &t);
    // The value comes back with the 255 characters that the save kept, not the 300 that were set.
    EXPECT_EQ(W(t), std::wstring(255, L'q'));
    // Saving the reloaded store gives the same bytes.
    StoredCustomData again;
    MockWriter w2(again);
    // Saving the reloaded store must reproduce both the chunks and the description document byte
    // for byte.
    ASSERT_EQ(back.SaveCustomData(&w2, 0), 0);
    EXPECT_EQ(again.chunks, file.chunks);
    EXPECT_EQ(again.documents, file.documents);
    // Without values only the description is taken.
    CD descOnly;
    MockReader r2(file);
    // With false only the description is read: tags, types and sizes come back, values stay at
    // their defaults.
    EXPECT_EQ(descOnly.LoadCustomData(&r2, false), 0);
    descOnly.Get(L"a", &d);
    EXPECT_EQ(d, 0.0);
    // The size of two comes from the description's Size, not from a chunk.
    EXPECT_EQ(descOnly.GetCount(L"sv"), 2u);
}

TEST_F(CustomData, TruncatedChunksGivePartialValues)
{
    CD s;
    s.AddInt(L"iv", nullptr, nullptr, true);
    s.Set(L"iv", 2, 3);
    s.AddDouble(L"dv", nullptr, nullptr, true);
    s.Set(L"dv", 1, 2.0);
    s.AddString(L"sv", nullptr, nullptr, true);
    s.Set(L"sv", 1, L"b");
    s.AddInt(L"i", nullptr, nullptr, false);
    s.AddDouble(L"d", nullptr, nullptr, false);
    s.AddString(L"s", nullptr, nullptr, false);
    StoredCustomData file;
    MockWriter w(file);
    ASSERT_EQ(s.SaveCustomData(&w, 0), 0);
    // 8 bytes for a three-element vector: the two whole elements are read, the third keeps 0, and
    // the count still comes from the description (3).
    file.chunks[L"iv"] = Cat({I32(1), I32(2)});             // 2 of 3 elements
    // 11 bytes: one whole 8-byte element is read and the 3 leftover bytes are ignored.
    file.chunks[L"dv"] = Cat({F64(1.5), Bytes{1, 2, 3}});   // 1 whole element
    // One whole 1024-byte field followed by 8 bytes; the incomplete second field leaves element 1
    // empty.
    file.chunks[L"sv"] = Cat({Field(L"a"), Units(L"bc")});  // 1 whole field
    // An integer needs 4 bytes; with 3 the value already in the loading store (42, set below)
    // stays.
    file.chunks[L"i"] = Bytes{1, 2, 3};                     // too short: unchanged
    file.chunks[L"d"] = Cat({F64(4.0), Bytes{9}});          // extra bytes ignored
    // Without a zero unit the text ends at the last whole unit, "xy", and the 2-byte remainder is
    // dropped.
    file.chunks[L"s"] = Cat({Units(L"xy"), Bytes{7, 0}});   // no terminator, a partial unit
    CD back;
    // "i" already exists with the same kind and type, so the load keeps this tag and only
    // overwrites values it can read.
    back.AddInt(L"i", nullptr, nullptr, false);
    back.Set(L"i", 42);
    MockReader r(file);
    EXPECT_EQ(back.LoadCustomData(&r, true), 0);
    int v = -1;
    EXPECT_EQ(back.GetCount(L"iv"), 3u);
    back.Get(L"iv", 0, &v);
    EXPECT_EQ(v, 1);
    back.Get(L"iv", 1, &v);
    EXPECT_EQ(v, 2);
    back.Get(L"iv", 2, &v);
    EXPECT_EQ(v, 0);
    double d = -1;
    back.Get(L"dv", 0, &d);
    EXPECT_EQ(d, 1.5);
    back.Get(L"dv", 1, &d);
    EXPECT_EQ(d, 0.0);
    CKzStringW t;
    back.Get(L"sv", 0, &t);
    EXPECT_EQ(W(t), L"a");
    back.Get(L"sv", 1, &t);
    EXPECT_EQ(W(t), L"");
    back.Get(L"i", &v);
    EXPECT_EQ(v, 42);
    back.Get(L"d", &d);
    EXPECT_EQ(d, 4.0);
    back.Get(L"s", &t);
    EXPECT_EQ(W(t), L"xy");
    // An empty text chunk sets the empty text; a field without terminator stops at 256 characters.
    file.chunks[L"s"] = Bytes{};
    file.chunks[L"sv"] = Bytes(1024, 0x41);
    // Set just before the reload; the check below expects "old" to remain after the empty chunk is
    // read.
    back.Set(L"s", L"old");
    MockReader r2(file);
    back.LoadCustomData(&r2, true);
    back.Get(L"s", &t);
    EXPECT_EQ(W(t), L"old");
    back.Get(L"sv", 0, &t);
    // No zero unit in 1024 bytes of 0x41, so the read stops at 1024 / 4 = 256 units.
    EXPECT_EQ(t.GetLength(), 256);
    // Each unit is four 0x41 bytes read as one 32-bit value.
    EXPECT_EQ((unsigned)t.GetString()[0], 0x41414141u);
}

TEST_F(CustomData, LoadResultIsTheLastChunkRead)
{
    CD s;
    s.AddInt(L"a", nullptr, nullptr, false);
    s.AddInt(L"b", nullptr, nullptr, false);
    s.Set(L"a", 1);
    s.Set(L"b", 2);
    StoredCustomData file;
    MockWriter w(file);
    s.SaveCustomData(&w, 0);
    // With "a"'s chunk gone, its value stays 0, but the load result comes from the last chunk
    // read, "b", which is still present.
    file.chunks.erase(L"a");
    CD back;
    MockReader r(file);
    EXPECT_EQ(back.LoadCustomData(&r, true), 0);  // "b", read last, was there
    int v = -1;
    back.Get(L"a", &v);
    EXPECT_EQ(v, 0);
    back.Get(L"b", &v);
    EXPECT_EQ(v, 2);
    file.chunks.erase(L"b");
    // The mock answers this code for a missing chunk; now the last chunk read, "b", is missing, so
    // the load returns it.
    r.missingChunkCode = -1002;
    CD back2;
    EXPECT_EQ(back2.LoadCustomData(&r, true), -1002);
    // Description failures pass through.
    StoredCustomData none;
    MockReader r3(none);
    // A file without a description document fails with the reader's -13; a null reader gives -4.
    EXPECT_EQ(back2.LoadCustomData(&r3, true), -13);
    EXPECT_EQ(back2.LoadCustomData(nullptr, true), -4);
}

TEST_F(CustomData, WriterFailuresStopTheSave)
{
    CD s = SampleStore();
    // A null writer is refused with -4.
    EXPECT_EQ(s.SaveCustomData(nullptr, 0), -4);
    {
        StoredCustomData file;
        MockWriter w(file);
        // The description write fails, so the save stops before any value chunk.
        w.failVarWith = -1003;
        EXPECT_EQ(s.SaveCustomData(&w, 0), -1003);
        EXPECT_TRUE(file.chunks.empty());
    }
    {
        StoredCustomData file;
        MockWriter w(file);
        // The write of the chunk at index 2 fails, which stops the save with the writer's code
        // after two value chunks were already stored.
        w.failChunkAt = 2;
        w.failChunkWith = -1003;
        EXPECT_EQ(s.SaveCustomData(&w, 0), -1003);
        EXPECT_EQ(file.chunks.size(), 2u);  // the description and two chunks stay
        EXPECT_EQ(file.documents.size(), 1u);
    }
    // An empty store writes an empty description and no chunk; loading it adds nothing.
    CD empty;
    StoredCustomData file;
    MockWriter w(file);
    // An empty store still writes the description, with an empty list, and no value chunks.
    EXPECT_EQ(empty.SaveCustomData(&w, 0), 0);
    EXPECT_TRUE(file.chunks.empty());
    EXPECT_EQ(file.documents[L"CustomDataV2_0"],
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">"
              "<CustomTagDescription_v1.0 runtype=\"CKzListVariant\"></CustomTagDescription_v1.0></variant>");
    CD back;
    MockReader r(file);
    EXPECT_EQ(back.LoadCustomData(&r, true), 0);
    EXPECT_EQ(back.GetCustomDataCount(), 0u);
}

// Builds a description variant from (ID, Type, Size) triples; a Size of
// INT_MIN leaves the key out.
CKzVariant Description(std::initializer_list<std::tuple<const wchar_t*, int, int>> tags,
                       const wchar_t* rootName = L"CustomTagDescription_v1.0")
{
    // The root is a list variant named rootName; LoadFromVariant refuses a root with another name.
    CKzVariant v{CKzListVariant(), CKzStringW(rootName)};
    int i = 0;
    for (const auto& t : tags) {
        // Children are named Tag0, Tag1 and so on, as in a saved description.
        CKzVariant c(CKzListVariant(), CKzStringW((L"Tag" + std::to_wstring(i++)).c_str()));
        c.Append(CKzVariant(CKzStringW(std::get<0>(t)), CKzStringW(L"ID")));
        c.Append(CKzVariant(std::get<1>(t), CKzStringW(L"Type")));
        // INT_MIN is only a marker for the helper and is never stored as a Size.
        if (std::get<2>(t) != INT_MIN) c.Append(CKzVariant(std::get<2>(t), CKzStringW(L"Size")));
        v.Append(c);
    }
    return v;
}

TEST_F(CustomData, DescriptionVariantRules)
{
    CD s;
    // An empty variant is refused, as is a description whose root has another name; neither adds a
    // tag.
    EXPECT_EQ(s.LoadFromVariant(CKzVariant()), -9);
    EXPECT_EQ(s.LoadFromVariant(Description({{L"x", 2, 1}}, L"Other")), -9);
    EXPECT_EQ(s.GetCustomDataCount(), 0u);
    // Size is one running value; bad sizes and types skip their child.
    ASSERT_EQ(s.LoadFromVariant(Description({
                  {L"v3", 2, 3},
                  {L"inherits", 3, INT_MIN},   // takes the 3 before it
                  {L"neg", 2, -1},
                  {L"alsoNeg", 2, INT_MIN},    // the running -1: skipped too
                  {L"huge", 1, 0x7fffffff},
                  {L"over", 1, (1 << 24) + 1},
                  {L"scalar", 1, 0},
                  {L"badType", 4, 0},
                  {L"zeroType", 0, 0},
              })),
              0);
    // Only "v3", "inherits" and "scalar" survive: the running sizes -1, 0x7fffffff and 16777217
    // and the types 4 and 0 all skip their children.
    EXPECT_EQ(s.GetCustomDataCount(), 3u);
    EXPECT_EQ(s.GetCount(L"v3"), 3u);
    EXPECT_EQ(s.GetCount(L"inherits"), 3u);
    EXPECT_EQ(s.Find(L"neg"), -9);
    EXPECT_EQ(s.Find(L"alsoNeg"), -9);
    EXPECT_EQ(s.Find(L"huge"), -9);
    EXPECT_EQ(s.Find(L"over"), -9);
    EXPECT_EQ(s.Find(L"scalar"), 0);
    EXPECT_EQ(s.Find(L"badType"), -9);
    // Merging into existing tags: a kept vector grows to Size and its last element is reset.
    CD t;
    t.AddInt(L"v", nullptr, nullptr, true);
    t.Set(L"v", 0, 5);
    t.Set(L"v", 1, 6);
    // The existing vector [5, 6] meets a Size of 2: element 0 keeps 5 and the last element is
    // reset to 0.
    t.LoadFromVariant(Description({{L"v", 2, 2}}));
    int v = -1;
    t.Get(L"v", 0, &v);
    EXPECT_EQ(v, 5);
    t.Get(L"v", 1, &v);
    EXPECT_EQ(v, 0);
    t.LoadFromVariant(Description({{L"v", 2, 4}}));
    EXPECT_EQ(t.GetCount(L"v"), 4u);
    // The saved variant: root name, children Tag0.., five keys in order.
    CKzVariant out(5);
    out.EnableTypeChange(false);
    SampleStore().SaveToVariant(out);
    EXPECT_FALSE(out.IsEnabledTypeChange());
    EXPECT_EQ(W(out.GetName()), L"CustomTagDescription_v1.0");
    // Six children for six tags; child 2 is "b", third in the order B, a, b.
    ASSERT_EQ(out.GetCount(), 6);
    EXPECT_EQ(W(out[2].GetName()), L"Tag2");
    ASSERT_EQ(out[2].GetCount(), 5);
    const wchar_t* keys[] = {L"ID", L"Type", L"Size", L"Desc", L"Unit"};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(W(out[2][k].GetName()), keys[k]);
    EXPECT_EQ(W(out[2][0].GetCKzStringW()), L"b");
    // Size holds "b"'s element count of 2.
    EXPECT_EQ(out[2][2].GetKz_int32(), 2);
}

TEST_F(CustomData, AppendingStores)
{
    CD a;
    a.AddInt(L"iv", L"d", L"u", true);
    a.Set(L"iv", 1, 8);
    a.AddDouble(L"s", nullptr, nullptr, false);
    a.Set(L"s", 1.5);
    a.AddString(L"t", nullptr, nullptr, false);
    a.Set(L"t", L"z");
    CD b;
    // A null source is refused with -9.
    EXPECT_EQ(b.AddCustomData(nullptr), -9);
    // Into an empty store each source tag arrives as a vector: "iv" gets both elements and the
    // scalar "s" becomes a one-element vector, with the description copied.
    EXPECT_EQ(b.AddCustomData(&a), 0);
    // New targets are vectors holding the appended values from position 0.
    EXPECT_EQ(b.GetCount(L"iv"), 2u);
    EXPECT_EQ(b.GetCount(L"s"), 1u);
    CKzStringW desc;
    b.GetCustomDataDescription(L"iv", nullptr, &desc, nullptr, nullptr);
    EXPECT_EQ(W(desc), L"d");
    // A second append adds after the existing elements: "iv" holds 4 and its index 3 is the
    // source's index 1, 8.
    EXPECT_EQ(b.AddCustomData(&a), 0);
    EXPECT_EQ(b.GetCount(L"iv"), 4u);
    EXPECT_EQ(b.GetCount(L"s"), 2u);
    int v = 0;
    b.Get(L"iv", 3, &v);
    EXPECT_EQ(v, 8);
    double d = 0;
    b.Get(L"s", 1, &d);
    EXPECT_EQ(d, 1.5);
    CKzStringW t;
    b.Get(L"t", 1, &t);
    EXPECT_EQ(W(t), L"z");
    // Appending a store to itself doubles each vector once.
    EXPECT_EQ(b.AddCustomData(&b), 0);
    EXPECT_EQ(b.GetCount(L"iv"), 8u);
    EXPECT_EQ(b.GetCount(L"s"), 4u);
    // Targets of another kind or type stay unchanged.
    CD c;
    // "iv" is a double vector here and "s" an integer scalar, so neither matches the source's kind
    // and type and both stay as they are.
    c.AddDouble(L"iv", nullptr, nullptr, true);
    c.AddInt(L"s", nullptr, nullptr, false);
    c.Set(L"s", 4);
    c.AddCustomData(&a);
    EXPECT_EQ(c.GetCount(L"iv"), 1u);
    c.Get(L"s", &v);
    EXPECT_EQ(v, 4);
}

TEST_F(CustomData, SlicingVectors)
{
    CD src;
    src.AddInt(L"iv", nullptr, nullptr, true);
    // Ten elements, 0, 10, ..., 90, at indexes 0 to 9.
    for (unsigned i = 0; i < 10; ++i) src.Set(L"iv", i, (int)(i * 10));
    src.AddDouble(L"sc", nullptr, nullptr, false);
    src.Set(L"sc", 7.0);
    struct Case {
        unsigned first, last, step;
        std::vector<int> expected;
    } cases[] = {
        {0, 9, 1, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
        {2, 7, 2, {20, 40, 60}},
        {8, 30, 1, {80, 90}},
        {9, 9, 5, {90}},
        {0, 9, 4, {0, 40, 80}},
    };
    for (const Case& c : cases) {
        // Encodes first and step in one number, e.g. 202 for first 2 and step 2, so a failure
        // names its case.
        SCOPED_TRACE(c.first * 100 + c.step);
        CKzRangeMask mask(64, c.first, c.last, c.step);
        CD target;
        ASSERT_EQ(src.GetSlice(target, mask), 0);
        ASSERT_EQ(target.GetCount(L"iv"), c.expected.size());
        for (unsigned i = 0; i < c.expected.size(); ++i) {
            int v = -1;
            target.Get(L"iv", i, &v);
            EXPECT_EQ(v, c.expected[i]);
        }
        double d = 0;
        // The scalar is copied whole whatever the mask, as a single element.
        target.Get(L"sc", 0, &d);
        EXPECT_EQ(d, 7.0);
        EXPECT_EQ(target.GetCount(L"sc"), 1u);
    }
    // An existing target: element 0 overwritten, the rest appended.
    CD target;
    // Setting index 2 gives the target three elements: 0, 0 and 5.
    target.AddInt(L"iv", nullptr, nullptr, true);
    target.Set(L"iv", 2, 5);
    CKzRangeMask mask(64, 1, 2, 1);
    // Indexes 1 and 2 of the source (10 and 20): 10 overwrites element 0 and 20 is appended, so
    // the count goes from 3 to 4.
    src.GetSlice(target, mask);
    EXPECT_EQ(target.GetCount(L"iv"), 4u);
    int v = -1;
    target.Get(L"iv", 0, &v);
    EXPECT_EQ(v, 10);
    target.Get(L"iv", 3, &v);
    EXPECT_EQ(v, 20);
    // An empty mask gives -9 and creates nothing; a store sliced into itself ends.
    CKzRangeMask empty;
    empty.Reset();
    CD none;
    // An empty mask gives -9 and leaves the target without tags.
    EXPECT_EQ(src.GetSlice(none, empty), -9);
    EXPECT_EQ(none.GetCustomDataCount(), 0u);
    CKzRangeMask all(64, 0, 63, 1);
    // Slicing into itself takes only the original 10 elements: element 0 is overwritten by itself
    // and 9 are appended, giving 19.
    EXPECT_EQ(src.GetSlice(src, all), 0);
    EXPECT_EQ(src.GetCount(L"iv"), 19u);
    // The only selected index lies far past the ten elements, so the new target gets just its
    // default element.
    CKzRangeMask far(UINT_MAX, UINT_MAX - 1, UINT_MAX - 1, 1);
    CD farTarget;
    EXPECT_EQ(src.GetSlice(farTarget, far), 0);
    EXPECT_EQ(farTarget.GetCount(L"iv"), 1u);  // the default element only
}

TEST_F(CustomData, CopiesOwnTheirTags)
{
    CD a = SampleStore();
    // The copy holds its own tags, so writing to b leaves a's -2 in place.
    CD b(a);
    b.Set(L"b", 0, 99);
    int v = 0;
    a.Get(L"b", 0, &v);
    EXPECT_EQ(v, -2);
    b.Get(L"b", 0, &v);
    EXPECT_EQ(v, 99);
    EXPECT_EQ(b.GetCustomDataCount(), a.GetCustomDataCount());
    // Growing with SetInt(1, 3) gives two elements, and Duplicate keeps both the size and the
    // values.
    std::unique_ptr<Tag> two(new CD::CKzIntVectorTag());
    two->SetInt(1, 3);
    std::unique_ptr<Tag> dup(two->Duplicate());
    EXPECT_EQ(dup->GetSize(), 2u);
    EXPECT_EQ(dup->GetInt(1), 3);
}

} // namespace
}  // namespace customdata_test
