// Every allocation of the strings and the byte array is failed in turn
// (tests/numerics/failing_allocator.h): construction, concatenation,
// formatting, pieces, locale conversions, the changes that copy a shared text
// first, and byte-array copies. At every failure point the operation either
// throws std::bad_alloc, leaving what it was changing as it was, or gives
// exactly what an undisturbed run gives; nothing stays allocated.
#include "../numerics/failing_allocator.h"

#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "gnr_system/KzTextConv.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace string_alloc_sweep {

namespace {

// A copy of a text's or an array's bytes that allocates nothing.
struct Snap {
    // n is the number of bytes held in b. fits turns false when the source was longer than b, and
    // then n is 0 and no bytes are copied.
    size_t n = 0;
    bool fits = true;
    // This is a fixed array, so taking a snapshot allocates nothing. Taking one while an
    // allocation failure is being checked therefore cannot add a failure point or a live block of
    // its own.
    unsigned char b[8192];

    void Of(const void* p, size_t bytes)
    {
        // A source of 9000 bytes gives fits false and n 0, while one of 100 bytes copies all 100.
        // An empty source copies nothing and still fits.
        fits = bytes <= sizeof b;
        n = fits ? bytes : 0;
        if (n) std::memcpy(b, p, n);
    }
    // The length counts characters, so the byte count is that length times sizeof(wchar_t). The
    // terminator is left out, so a 3-character text gives 3 * sizeof(wchar_t) bytes.
    void Of(const CKzStringW& s) { Of(s.GetString(), sizeof(wchar_t) * (size_t)s.GetLength()); }
    void Of(const CKzStringA& s) { Of(s.GetString(), (size_t)s.GetLength()); }
    void Of(const CKzByteArray& a) { Of(a.GetData(), a.GetSize()); }
    // Equality needs both snapshots to fit. An oversized snapshot never equals anything, not even
    // itself, so an output too big to record fails the comparison instead of passing by default.
    bool operator==(const Snap& o) const { return fits && o.fits && n == o.n && std::memcmp(b, o.b, n) == 0; }
};

// One run of a case: how it ended, its number result and its output.
struct Outcome {
    // Only one of setupFailed and threw can be set: Change returns before the operation whenever
    // its preparation throws.
    bool setupFailed = false;  // making the object to change threw std::bad_alloc
    bool threw = false;        // the operation threw std::bad_alloc
    // intact is only read when threw is set. In a run that did not throw it keeps its default
    // true, and nothing looks at it.
    bool intact = true;        // ... and left its object as it was
    // ret stays 0 for Build cases, so those cases compare 0 with 0 and are judged on their output
    // alone.
    long ret = 0;
    Snap out;
};

// A change: prep makes the object (a copy sharing a text, or one of its own,
// whose making may fail too), op changes it and gives a number.
template <class T, class Prep, class Op>
void Change(Outcome& r, Prep prep, Op op)
{
    // An optional lets the object be made inside its own try, so a failure while making it is told
    // apart from a failure of the operation. t is destroyed when Change returns, inside the run,
    // so its blocks are freed before the sweep checks for live ones.
    std::optional<T> t;
    try {
        t.emplace(prep());
    } catch (const std::bad_alloc&) {
        r.setupFailed = true;
        return;
    }
    // This snapshot is taken after prep has succeeded and before op runs. intact therefore
    // compares against exactly the object op received.
    Snap before;
    before.Of(*t);
    try {
        r.ret = (long)op(*t);
        r.out.Of(*t);
    } catch (const std::bad_alloc&) {
        r.threw = true;
        // The snapshot after the failure also allocates nothing, so judging a failure cannot
        // trigger another one.
        Snap after;
        after.Of(*t);
        r.intact = after == before;
    }
}

// A new object, or a number computed from existing ones.
template <class Make>
void Build(Outcome& r, Make make)
{
    try {
        // v is destroyed at the end of the try block. Only its bytes survive, copied into r.out,
        // so a built object never counts as a live block.
        const auto v = make();
        r.out.Of(v);
    } catch (const std::bad_alloc&) {
        r.threw = true;
    }
}
template <class Compute>
void Number(Outcome& r, Compute compute)
{
    try {
        // Number leaves r.out empty with fits true and n 0. Its outputs therefore always compare
        // equal, and only ret decides.
        r.ret = (long)compute();
    } catch (const std::bad_alloc&) {
        r.threw = true;
    }
}

// run fills one Outcome per call. SweepCase calls it once for the reference, and the lambda it
// hands to failalloc::Sweep calls it again on each run.
struct Case {
    const char* name;
    std::function<void(Outcome&)> run;
};

// Runs a case at every failure point: a reported failure that changed
// nothing, or the undisturbed result; no block left behind.
long SweepCase(const Case& c)
{
    Outcome ref;
    c.run(ref);  // warms up, and gives the reference
    // The reference must neither throw nor overflow the snapshot buffer. Otherwise every later
    // comparison against it would mean nothing.
    EXPECT_FALSE(ref.setupFailed || ref.threw) << c.name;
    EXPECT_TRUE(ref.out.fits) << c.name;
    long failures = 0;
    // The checker gets each run's outcome, the tally of that run and the failure point number n.
    // The value Sweep returns is passed back and summed by the tests into the printed count.
    const long runs = failalloc::Sweep(
        [&] {
            Outcome r;
            c.run(r);
            return r;
        },
        [&](const Outcome& r, const failalloc::Tally& t, long n) {
            bool ok;
            // A failed setup is acceptable only when the tally shows an injected failure. A throw
            // must also come from an injected failure and leave its object unchanged. A run that
            // finishes normally must match the reference in both number and bytes, so a result
            // silently cut short fails here.
            if (r.setupFailed)
                ok = t.failed;
            else if (r.threw)
                ok = t.failed && r.intact;
            else
                ok = r.ret == ref.ret && r.out == ref.out;
            // A point is counted once even when it both gives a wrong result and leaks. This count
            // feeds the single summary check after the sweep.
            if (!ok || t.live != 0) ++failures;
            EXPECT_TRUE(ok) << c.name << ": failure point " << n
                            << (r.threw ? (r.intact ? " threw" : " threw and changed its object")
                                        : " gave another result");
            // Change and Build destroy their objects before returning, so any block still live
            // after a run was left behind by the operation itself.
            EXPECT_EQ(t.live, 0) << c.name << ": failure point " << n << " left blocks behind";
        });
    EXPECT_EQ(failures, 0) << c.name;
    return runs;
}

// Runs a body under the UTF-8 character type locale when there is one, so
// that the locale conversions meet multibyte sequences.
class Utf8Locale {
public:
    Utf8Locale()
    {
        // A null second argument only queries the current setting. The result is copied into a
        // std::string because the pointer setlocale returns may be overwritten by the next
        // setlocale call.
        const char* cur = std::setlocale(LC_CTYPE, nullptr);
        m_old = cur ? cur : "C";
        // If this locale is unavailable the call fails and leaves the setting as it was, and the
        // cases run under whatever character type locale was already active.
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
    // The saved setting is restored when the guard goes out of scope, so other tests do not
    // inherit the UTF-8 character type.
    ~Utf8Locale() { std::setlocale(LC_CTYPE, m_old.c_str()); }

private:
    std::string m_old;
};

// Texts of each width: longer than an empty string's room, so that every
// change needs a block of its own.
template <class S> struct Texts;
template <> struct Texts<CKzStringW> {
    static constexpr const wchar_t* kLong = L"The quick brown fox \u00e9\u20ac jumps over the lazy dog 0123456789";
    static constexpr const wchar_t* kOther = L"-- another text, long enough to need room --";
    // This text has 15 characters. The test asserts that a string built from it has no spare room,
    // so a single added character already needs a new block.
    static constexpr const wchar_t* kFifteen = L"fifteen chars!!";
    static constexpr const wchar_t* kShort = L"ab";
    static constexpr const wchar_t* kOld = L"o";
    static constexpr const wchar_t* kNew = L"<0>";
    static constexpr const wchar_t* kSet = L" T9";
    static constexpr const wchar_t* kFmt = L"%s|%d|%S|%.3f|%s";
    static constexpr wchar_t kChar = L'Z';
    // The other-width text for wide strings is a narrow byte string. It holds a two-byte UTF-8
    // sequence and a lone 0xff byte, so the locale conversion meets both a multibyte sequence and
    // a byte that is not valid UTF-8.
    static constexpr const char* kConvert = "caf\xc3\xa9 and more than fifteen bytes \xff of it";
};
template <> struct Texts<CKzStringA> {
    static constexpr const char* kLong = "The quick brown fox jumps over the lazy dog 0123456789";
    static constexpr const char* kOther = "-- another text, long enough to need room --";
    static constexpr const char* kFifteen = "fifteen chars!!";
    static constexpr const char* kShort = "ab";
    static constexpr const char* kOld = "o";
    static constexpr const char* kNew = "<0>";
    static constexpr const char* kSet = " T9";
    static constexpr const char* kFmt = "%s|%d|%s|%.3f|%s";
    static constexpr char kChar = 'Z';
    static constexpr const wchar_t* kConvert = L"caf\u00e9 and more than fifteen characters \u4e2d of it";
};

// The cases common to both widths.
template <class S>
std::vector<Case> StringCases(const S base, const S full, const S longText)
{
    // Every case lambda captures base, full and longText by value. The returned cases are run
    // after StringCases has returned, so they must not refer to its parameters.
    typedef Texts<S> T;
    typedef typename S::char_type Ch;
    auto shared = [=] { return S(base); };         // copy on write at the first change
    auto own = [=] { return S(base.GetString()); };  // a private buffer
    auto atCapacity = [=] { return S(full); };     // private once cloned, no room left
    // "append to itself" passes the string as its own source, and "insert own text" inserts from
    // the string's own buffer. Both check that a growth which fails partway leaves the source text
    // readable and the target unchanged.
    std::vector<Case> v = {
        {"construct from text", [=](Outcome& r) { Build(r, [&] { return S(T::kLong); }); }},
        {"construct with reservation", [=](Outcome& r) { Build(r, [&] { return S(T::kShort, 200); }); }},
        {"construct reserved", [=](Outcome& r) { Build(r, [&] { return S(40); }); }},
        {"construct from the other width", [=](Outcome& r) { Build(r, [&] { return S(T::kConvert); }); }},
        {"assign text to a shared copy",
         [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { s = T::kOther; return 0; }); }},
        {"assign longer text to a private one",
         [=](Outcome& r) { Change<S>(r, [&] { return S(T::kShort); }, [&](S& s) { s = T::kLong; return 0; }); }},
        {"assign the other width", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { s = T::kConvert; return 0; }); }},
        {"assign a character", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { s = T::kChar; return 0; }); }},
        {"append text to a shared copy",
         [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { s += T::kOther; return 0; }); }},
        {"append text that needs growth",
         [=](Outcome& r) { Change<S>(r, own, [&](S& s) { s += longText; return 0; }); }},
        {"append to itself", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { s += s; return 0; }); }},
        {"append the other width",
         [=](Outcome& r) { Change<S>(r, own, [&](S& s) { s += T::kConvert; return 0; }); }},
        {"append a character beyond the room",
         [=](Outcome& r) { Change<S>(r, atCapacity, [&](S& s) { s.AddChar(T::kChar); return 0; }); }},
        {"append some characters", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { s.AddChars(T::kOther, 20); return 0; }); }},
        {"append an integer", [=](Outcome& r) { Change<S>(r, atCapacity, [&](S& s) { s.AddInt(-123456); return 0; }); }},
        {"append a double", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { s.AddDouble(3.25, 40); return 0; }); }},
        {"concatenate strings", [=](Outcome& r) { Build(r, [&] { return base + longText; }); }},
        {"concatenate text and string", [=](Outcome& r) { Build(r, [&] { return T::kOther + base; }); }},
        {"concatenate string and text", [=](Outcome& r) { Build(r, [&] { return base + T::kOther; }); }},
        {"concatenate character and string", [=](Outcome& r) { Build(r, [&] { return T::kChar + base; }); }},
        {"concatenate string and character", [=](Outcome& r) { Build(r, [&] { return full + T::kChar; }); }},
        {"format a long text",
         [=](Outcome& r) {
             Change<S>(r, shared, [&](S& s) {
                 // The number Format returns is compared with the reference run's, as is the
                 // formatted text.
                 return s.Format(T::kFmt, base.GetString(), 42, T::kConvert, 2.5, longText.GetString());
             });
         }},
        {"format into a private string",
         [=](Outcome& r) { Change<S>(r, own, [&](S& s) { return s.Format(T::kFmt, T::kShort, 1, T::kConvert, 0.5, T::kShort); }); }},
        {"append a formatted text",
         [=](Outcome& r) {
             Change<S>(r, shared, [&](S& s) {
                 return s.AppendFormat(T::kFmt, longText.GetString(), 7, T::kConvert, 1.0, base.GetString());
             });
         }},
        {"middle piece", [=](Outcome& r) { Build(r, [&] { return base.Mid(3, 30); }); }},
        {"left piece", [=](Outcome& r) { Build(r, [&] { return base.Left(20); }); }},
        {"right piece", [=](Outcome& r) { Build(r, [&] { return base.Right(20); }); }},
        {"compare with the other width", [=](Outcome& r) { Number(r, [&] { return base.Equals(T::kConvert) * 2 + base.Less(T::kConvert); }); }},
        {"find ignoring case", [=](Outcome& r) { Number(r, [&] { return base.FindNoCase(T::kChar, 1) * 1000 + base.FindNoCase(T::kOld, 2); }); }},
        {"set a character", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { return s.SetAt(4, T::kChar); }); }},
        {"truncate", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { return s.TruncateAt(17); }); }},
        {"delete", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { return s.Delete(2, 5); }); }},
        {"delete left and right",
         [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { return s.DeleteLeft(3) * 10 + s.DeleteRight(2); }); }},
        {"trim", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { s.Trim(T::kSet); return 0; }); }},
        {"trim left and right",
         [=](Outcome& r) {
             Change<S>(r, shared, [&](S& s) {
                 s.TrimRight(T::kSet);
                 s.TrimLeft(T::kSet);
                 return 0;
             });
         }},
        {"remove a character", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { return s.Remove(T::kOld[0]); }); }},
        {"lower case", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { s.MakeLower(); return 0; }); }},
        {"upper case", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { s.MakeUpper(); return 0; }); }},
        {"insert", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { s.Insert(T::kOther, 5); return 0; }); }},
        {"insert own text",
         [=](Outcome& r) { Change<S>(r, own, [&](S& s) { s.Insert(s.GetString() + 3, 4, 10); return 0; }); }},
        {"replace in place", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { return s.ReplaceAt(1, 3, T::kNew); }); }},
        {"replace a range", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { return s.ReplaceAt(1, 2, T::kNew); }); }},
        {"replace every occurrence", [=](Outcome& r) { Change<S>(r, own, [&](S& s) { return s.Replace(T::kOld, T::kNew); }); }},
        {"replace ignoring case",
         [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { return s.ReplaceNoCase(T::kSet + 1, T::kNew); }); }},
        {"end in a slash", [=](Outcome& r) { Change<S>(r, atCapacity, [&](S& s) { s.EndInSlash(); return 0; }); }},
        {"preallocate",
         [=](Outcome& r) {
             Change<S>(r, shared, [&](S& s) {
                 // The result is 1 when the pointer returned is the string's own buffer
                 // afterwards. A run returning some other pointer gives 0 and mismatches the
                 // reference.
                 Ch* p = s.Preallocate(500);
                 return p == s.GetString() ? 1 : 0;
             });
         }},
        {"reset", [=](Outcome& r) { Change<S>(r, shared, [&](S& s) { s.Reset(); return 0; }); }},
    };
    return v;
}

TEST(StringAllocationSweep, StringsThrowAndStayOrGiveTheWholeResult)
{
    Utf8Locale loc;
    const CKzStringW baseW(Texts<CKzStringW>::kLong);
    const CKzStringW fullW(Texts<CKzStringW>::kFifteen);
    const CKzStringW longW(Texts<CKzStringW>::kOther);
    const CKzStringA baseA(Texts<CKzStringA>::kLong);
    const CKzStringA fullA(Texts<CKzStringA>::kFifteen);
    const CKzStringA longA(Texts<CKzStringA>::kOther);
    // These asserts make sure the atCapacity cases really start with a full buffer. If
    // construction left spare room, those cases would append without needing a new block.
    ASSERT_EQ(fullW.GetBufferLength(), fullW.GetLength());
    ASSERT_EQ(fullA.GetBufferLength(), fullA.GetLength());

    // These are zero-terminated 16-bit units, one of them above the ASCII range, used both as a
    // source for the wide string operations and for UTF16toW.
    static const unsigned short kUnits[] = {'1', '6', '-', 'b', 'i', 't', ' ', 'u', 'n', 'i', 't', 's', ' ',
                                            0xe9, ' ', 'a', 'n', 'd', ' ', 'm', 'o', 'r', 'e', 0};
    std::vector<Case> cases = StringCases(baseW, fullW, longW);
    const std::vector<Case> narrow = StringCases(baseA, fullA, longA);
    cases.insert(cases.end(), narrow.begin(), narrow.end());
    // These cases capture by reference. That holds because they run in this test body, while
    // baseW, fullW and the rest are still alive.
    const std::vector<Case> wideOnly = {
        {"wide from 16-bit units", [&](Outcome& r) { Build(r, [&] { return CKzStringW(kUnits); }); }},
        {"wide append of 16-bit units",
         [&](Outcome& r) { Change<CKzStringW>(r, [&] { return CKzStringW(fullW); }, [&](CKzStringW& s) { s += kUnits; return 0; }); }},
        {"wide assign of 16-bit units",
         [&](Outcome& r) { Change<CKzStringW>(r, [&] { return CKzStringW(baseW); }, [&](CKzStringW& s) { s = kUnits; return 0; }); }},
        {"wide append of a narrow character",
         [&](Outcome& r) { Change<CKzStringW>(r, [&] { return CKzStringW(fullW); }, [&](CKzStringW& s) { s.AddChar('x'); return 0; }); }},
        {"narrow append of a wide character",
         [&](Outcome& r) { Change<CKzStringA>(r, [&] { return CKzStringA(fullA); }, [&](CKzStringA& s) { s.AddChar(L'\u00e9'); return 0; }); }},
        {"wide copy out by the locale",
         [&](Outcome& r) {
             Number(r, [&] {
                 char out[200];
                 const int n = baseW.CopyToBufferA(out, (int)sizeof out);
                 // The count CopyToBufferA returns is checked against the length of what was
                 // actually written. A count that disagrees gives -1000, which mismatches the
                 // reference.
                 return n == (int)std::strlen(out) ? n : -1000;
             });
         }},
        // The conversions empty their output first: a failure leaves it
        // empty, never holding a cut text.
        {"UTF-8 to wide",
         [&](Outcome& r) {
             Change<CKzStringW>(r, [] { return CKzStringW(); }, [&](CKzStringW& s) {
                 // The output starts as an empty string. A failure that left a cut text in it
                 // would differ from the empty snapshot taken before, so it would fail the intact
                 // check.
                 return CKzStringUtils::UTF8toW("UTF-8 text \xc3\xa9\xe2\x82\xac and more of it", s);
             });
         }},
        {"wide to UTF-8",
         [&](Outcome& r) {
             Change<CKzStringA>(r, [] { return CKzStringA(); }, [&](CKzStringA& s) {
                 return CKzStringUtils::WtoUTF8(baseW.GetString(), s);
             });
         }},
        {"UTF-16 to wide",
         [&](Outcome& r) {
             Change<CKzStringW>(r, [] { return CKzStringW(); }, [&](CKzStringW& s) {
                 return CKzStringUtils::UTF16toW(kUnits, -1, s);
             });
         }},
        {"narrow copy out by the locale",
         [&](Outcome& r) {
             Number(r, [&] {
                 wchar_t out[200];
                 // The narrow string is built from the wide conversion text inside the Number
                 // body. That conversion's allocations are failed in turn along with those of the
                 // copy out.
                 const CKzStringA text(Texts<CKzStringW>::kConvert);
                 const int n = text.CopyToBufferW(out, 200);
                 return n == (int)std::wcslen(out) ? n : -1000;
             });
         }},
    };
    cases.insert(cases.end(), wideOnly.begin(), wideOnly.end());

    long points = 0;
    // Every failure point of every case is summed here for the printed line. Each case's failures
    // are reported by SweepCase itself.
    for (const Case& c : cases) points += SweepCase(c);
    std::printf("%zu string cases: %ld failure points\n", cases.size(), points);
}

TEST(StringAllocationSweep, ByteArrayCopiesThrowAndStayOrCopyEverything)
{
    std::vector<unsigned char> bytes(3000);
    // The truncated pattern gives 3, 10, 17 for the first three bytes and repeats only every 256
    // bytes. A copy that drops or shifts bytes therefore differs from the reference.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (unsigned char)(i * 7 + 3);
    const CKzByteArray big(bytes.data(), (unsigned long)bytes.size(), 1024);
    // small takes 40 bytes starting at offset 100 of the same pattern, so it differs from both the
    // start of big and its full size.
    const CKzByteArray small(bytes.data() + 100, 40, 16);
    ASSERT_EQ(big.GetSize(), bytes.size());
    ASSERT_EQ(small.GetSize(), 40u);

    const Case cases[] = {
        {"byte array from bytes",
         [&](Outcome& r) { Build(r, [&] { return CKzByteArray(bytes.data(), (unsigned long)bytes.size(), 1024); }); }},
        {"byte array copy", [&](Outcome& r) { Build(r, [&] { return CKzByteArray(big); }); }},
        {"byte array copy of an empty one", [&](Outcome& r) { Build(r, [&] { return CKzByteArray(CKzByteArray(64)); }); }},
        {"byte array assignment",
         [&](Outcome& r) {
             Change<CKzByteArray>(r, [&] { return CKzByteArray(small); }, [&](CKzByteArray& a) {
                 a = big;
                 // Folding the allocated size and the increment into one number makes the sweep
                 // also check that a completed assignment leaves the same capacity and increment
                 // as the reference run.
                 return (long)a.GetAllocated() * 10 + (long)a.GetIncrement();
             });
         }},
        {"byte array assignment of a smaller one",
         [&](Outcome& r) { Change<CKzByteArray>(r, [&] { return CKzByteArray(big); }, [&](CKzByteArray& a) { a = small; return 0; }); }},
        {"byte array assignment to itself",
         [&](Outcome& r) { Change<CKzByteArray>(r, [&] { return CKzByteArray(small); }, [&](CKzByteArray& a) {
             // Assigning through a reference to the same object makes the source and target one
             // array. Whether it throws or not, the 40 bytes must come out unchanged.
             const CKzByteArray& same = a;
             a = same;
             return 0;
         }); }},
    };
    long points = 0;
    for (const Case& c : cases) points += SweepCase(c);
    std::printf("byte array cases: %ld failure points\n", points);
}

}  // namespace

}  // namespace string_alloc_sweep
