/*
 * Unit tests that fix the behavior of the CKzStringUtils converters between wide, UTF-8 and UTF-16
 * text, their number parsing and copy helpers, the CKzStringTokenizer splitter, the strict base::
 * UTF conversions, the char16 memory helpers and base::StringPiece searching. Each test builds its
 * inputs inline, calls the function under test and compares the results with gtest expectations.
 * Case tables are looped over, with the input streamed into the failure message. The
 * CKzStringUtils converters leave out what they cannot encode or decode, while the base::
 * converters put U+FFFD in its place; both report malformed input through their bool result.
 */
#include "gnr_system/KzTextConv.h"
#include "text_test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace textconv_test {

namespace {
using kztest::W;
using kztest::A;
// Builds a base::string16 from literal code units, so expected UTF-16 values, including lone
// surrogates, can be written as plain numbers.
base::string16 U16(std::initializer_list<unsigned short> units) { return base::string16(units.begin(), units.end()); }
}  // namespace

// ---------------------------------------------------------------------------
// CKzStringUtils: UTF-8
// ---------------------------------------------------------------------------

TEST(CKzStringUtils, WtoUTF8)
{
    // A wide character above U+10FFFF or a negative wchar_t becomes '!' and makes the call return
    // false, but the rest of the text is still converted, as "a!b" shows.
    struct Case { std::wstring in; std::string out; bool ok; } cases[] = {
        {L"abc", "abc", true},
        {L"\u00e9", "\xc3\xa9", true},
        {L"\u20ac", "\xe2\x82\xac", true},
        {std::wstring(1, wchar_t(0x1F600)), "\xf0\x9f\x98\x80", true},
        {std::wstring(1, wchar_t(0x10FFFF)), "\xf4\x8f\xbf\xbf", true},
        {std::wstring(1, wchar_t(0xD800)), "\xed\xa0\x80", true},  // surrogates are encoded like any other
        {std::wstring(1, wchar_t(0x110000)), "!", false},
        {std::wstring(L"a") + wchar_t(-5) + L"b", "a!b", false},
        {L"", "", true},
    };
    for (const auto& c : cases) {
        // Prefilled with "stale", so each case also checks that the output is replaced rather than
        // appended to.
        CKzStringA out("stale");
        EXPECT_EQ(CKzStringUtils::WtoUTF8(c.in.c_str(), out), c.ok) << c.out;
        EXPECT_EQ(A(out), c.out);
    }
    // Longer than the internal chunk: nothing lost at the seams.
    std::wstring big;
    std::string want;
    // 1000 groups of 1+2+3 bytes give 6000 bytes of output, so a multibyte sequence split between
    // chunks would show up as a mismatch.
    for (int i = 0; i < 1000; ++i) {
        big += L"x\u00e9\u20ac";
        want += "x\xc3\xa9\xe2\x82\xac";
    }
    CKzStringA out;
    EXPECT_TRUE(CKzStringUtils::WtoUTF8(big.c_str(), out));
    EXPECT_EQ(A(out), want);
}

TEST(CKzStringUtils, UTF8toW)
{
    // A broken sequence yields nothing and makes the result false. A following ASCII byte or new
    // lead byte ends it, so the next character decodes normally. Bytes F8 and FF and the overlong
    // pair C0 80 are dropped without making the result false.
    struct Case { const char* in; std::wstring out; bool ok; } cases[] = {
        {"abc", L"abc", true},
        {"\xc3\xa9", L"\u00e9", true},
        {"\xf0\x9f\x98\x80", std::wstring(1, wchar_t(0x1F600)), true},
        {"\xa9", L"", false},          // continuation byte with no sequence open
        {"\xc3", L"", false},          // input ends inside a sequence
        {"\xe2\x82", L"", false},
        {"a\xa9z", L"az", false},
        // A broken sequence must not leak into the next character.
        {"\xe2\x82" "A", L"A", false},
        {"\xe2\xc3\xa9", L"\u00e9", false},
        {"\xf0\x9f\xc3\xa9x", L"\u00e9x", false},
        {"a\xf8\xff" "b", L"ab", true},  // bytes that start no sequence are skipped
        {"a\xc0\x80" "b", L"ab", true},    // an overlong 0 never cuts the text
    };
    for (const auto& c : cases) {
        // Failed cases expect out to hold only the decoded characters, so the stale text must be
        // cleared on failure as well.
        CKzStringW out(L"stale");
        EXPECT_EQ(CKzStringUtils::UTF8toW(c.in, out), c.ok) << c.in;
        EXPECT_EQ(W(out), c.out) << c.in;
    }
    CKzStringW out;
    // A null source is not an error: it succeeds with an empty result.
    EXPECT_TRUE(CKzStringUtils::UTF8toW(nullptr, out));
    EXPECT_EQ(W(out), L"");
}

TEST(CKzStringUtils, UTF8toWn)
{
    CKzStringW out;
    // The third argument caps the bytes read. With 1 the two-byte sequence C3 A9 is cut, so
    // nothing is produced and the call fails. With 3, the bytes C3 A9 78 give é and x.
    EXPECT_FALSE(CKzStringUtils::UTF8toWn("\xc3\xa9", out, 1));  // the limit cuts the sequence
    EXPECT_EQ(W(out), L"");
    EXPECT_TRUE(CKzStringUtils::UTF8toWn("\xc3\xa9xyz", out, 3));
    EXPECT_EQ(W(out), L"\u00e9x");
    // The 0 byte ends conversion before the limit of 5 is reached.
    EXPECT_TRUE(CKzStringUtils::UTF8toWn("ab\0cd", out, 5));  // stops at a 0 byte
    EXPECT_EQ(W(out), L"ab");
    // A limit of 0 reads nothing and still succeeds.
    EXPECT_TRUE(CKzStringUtils::UTF8toWn("abc", out, 0));
    EXPECT_EQ(W(out), L"");
    // Round trip of a long mixed text.
    std::wstring big;
    // 0x20 + (i*37 mod 0x2FFF) stays within U+0020..U+301E. That range covers one-, two- and
    // three-byte UTF-8 forms but no surrogates, so the round trip must be exact.
    for (int i = 0; i < 2000; ++i) big += wchar_t(0x20 + (i * 37) % 0x2FFF);
    CKzStringA utf8;
    ASSERT_TRUE(CKzStringUtils::WtoUTF8(big.c_str(), utf8));
    // Passing the UTF-8 length as the byte limit makes the whole text be read.
    ASSERT_TRUE(CKzStringUtils::UTF8toWn(utf8.GetString(), out, (unsigned)utf8.GetLength()));
    EXPECT_EQ(W(out), big);
}

// ---------------------------------------------------------------------------
// CKzStringUtils: UTF-16
// ---------------------------------------------------------------------------

TEST(CKzStringUtils, WtoUTF16)
{
    const wchar_t text[] = {L'A', wchar_t(0x1F600), L'B', 0};
    // With a null buffer and count -1, the call succeeds and sets count to the units needed. That
    // is 4 here: one each for A and B, and the pair D83D DE00 for U+1F600.
    int count = -1;
    EXPECT_TRUE(CKzStringUtils::WtoUTF16(text, nullptr, count));
    EXPECT_EQ(count, 4);
    unsigned short buf[8] = {};
    // With a buffer, count carries its capacity in and the number of units written out.
    count = 8;
    EXPECT_TRUE(CKzStringUtils::WtoUTF16(text, buf, count));
    EXPECT_EQ(count, 4);
    EXPECT_EQ(std::vector<unsigned short>(buf, buf + 4), (std::vector<unsigned short>{0x41, 0xD83D, 0xDE00, 0x42}));

    const wchar_t smile[] = {wchar_t(0x1F600), 0};
    unsigned short one[2] = {0x7777, 0x7777};
    count = 1;
    // Capacity 1 cannot hold both units of the pair, so the call fails and leaves the buffer
    // untouched, as the 0x7777 sentinel shows.
    EXPECT_FALSE(CKzStringUtils::WtoUTF16(smile, one, count));  // the pair does not fit
    EXPECT_EQ(one[0], 0x7777);
    // A negative capacity with a real buffer also fails.
    count = -3;
    EXPECT_FALSE(CKzStringUtils::WtoUTF16(smile, one, count));

    const wchar_t skip[] = {L'a', wchar_t(0x110000), L'b', 0};
    count = 8;
    EXPECT_TRUE(CKzStringUtils::WtoUTF16(skip, buf, count));  // characters above U+10FFFF are skipped
    // Only a and b are written; the character above U+10FFFF takes no units.
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(CKzStringUtils::WtoUTF16(skip, nullptr, count));
}

TEST(CKzStringUtils, UTF16toW)
{
    const unsigned short pair[] = {0xD83D, 0xDE00, 0};
    CKzStringW out;
    // The second argument counts UTF-16 units; two units here make one wide character.
    EXPECT_TRUE(CKzStringUtils::UTF16toW(pair, 2, out));
    EXPECT_EQ(W(out), std::wstring(1, wchar_t(0x1F600)));
    // A count of -1 means read up to the 0 terminator.
    EXPECT_TRUE(CKzStringUtils::UTF16toW(pair, -1, out));
    EXPECT_EQ(out.GetLength(), 1);

    const unsigned short lowAlone[] = {0x41, 0xDE00, 0x42, 0};
    // A low surrogate with no high one before it stops conversion. The call fails and out keeps
    // only what came before, here "A".
    EXPECT_FALSE(CKzStringUtils::UTF16toW(lowAlone, -1, out));
    EXPECT_EQ(W(out), L"A");  // what came before stays
    const unsigned short highLast[] = {0x41, 0xD83D};
    // A high surrogate as the last counted unit has no partner and fails the same way.
    EXPECT_FALSE(CKzStringUtils::UTF16toW(highLast, 2, out));
    EXPECT_EQ(W(out), L"A");
    const unsigned short highThenA[] = {0xD83D, 0x41, 0};
    // A high surrogate followed by a non-surrogate unit also fails.
    EXPECT_FALSE(CKzStringUtils::UTF16toW(highThenA, -1, out));
    const unsigned short exact[] = {0x61, 0x62, 0x63};  // no terminator: count says where it ends
    EXPECT_TRUE(CKzStringUtils::UTF16toW(exact, 2, out));
    EXPECT_EQ(W(out), L"ab");
    // Only -1 means "until the terminator"; other negative counts and a null source with a count
    // fail.
    EXPECT_FALSE(CKzStringUtils::UTF16toW(exact, -2, out));
    EXPECT_FALSE(CKzStringUtils::UTF16toW(nullptr, 3, out));
}

// ---------------------------------------------------------------------------
// CKzStringUtils: numbers and small services
// ---------------------------------------------------------------------------

TEST(CKzStringUtils, ToNumber)
{
    int i = 77;
    unsigned u = 77;
    // Leading spaces are skipped and parsing stops at the first non-digit, so "  34xyz" gives 34.
    EXPECT_TRUE(CKzStringUtils::ToNumber(CKzStringW(L"-12"), i));
    EXPECT_EQ(i, -12);
    EXPECT_TRUE(CKzStringUtils::ToNumber(CKzStringW(L"  34xyz"), u));
    EXPECT_EQ(u, 34u);
    i = 77;
    u = 77;
    // Both overloads return true even when no digits are found; they differ only in what they
    // leave in the target.
    EXPECT_TRUE(CKzStringUtils::ToNumber(CKzStringW(L"none"), i));
    EXPECT_TRUE(CKzStringUtils::ToNumber(CKzStringW(L""), u));
    EXPECT_EQ(i, 77);  // wide: unchanged when nothing parses
    EXPECT_EQ(u, 77u);
    EXPECT_TRUE(CKzStringUtils::ToNumber(CKzStringA("none"), i));
    EXPECT_TRUE(CKzStringUtils::ToNumber(CKzStringA("none"), u));
    EXPECT_EQ(i, 0);  // narrow: 0 when nothing parses
    EXPECT_EQ(u, 0u);
    EXPECT_TRUE(CKzStringUtils::ToNumber(CKzStringA("56"), u));
    EXPECT_EQ(u, 56u);
}

TEST(CKzStringUtils, LengthsCopyAndStubs)
{
    const unsigned short u16[] = {1, 2, 3, 0};
    // Lengths count units before the 0 terminator for both wchar_t and unsigned short text; a null
    // pointer gives 0.
    EXPECT_EQ(CKzStringUtils::GetWStringLen(L"abcd"), 4);
    EXPECT_EQ(CKzStringUtils::GetWStringLen(u16), 3);
    EXPECT_EQ(CKzStringUtils::GetWStringLen(static_cast<const wchar_t*>(nullptr)), 0);
    wchar_t dst[8];
    // Filling with '#' lets the checks see that a terminator was written after the copied
    // characters.
    std::wmemset(dst, L'#', 8);
    // At most n characters are copied and a terminator follows. A limit above the source length
    // stops at the source's end, and -1 yields an empty string.
    CKzStringUtils::WStringCopy(dst, L"abcdef", 3);
    EXPECT_STREQ(dst, L"abc");
    CKzStringUtils::WStringCopy(dst, L"ab", 5);
    EXPECT_STREQ(dst, L"ab");
    CKzStringUtils::WStringCopy(dst, L"ab", -1);
    EXPECT_STREQ(dst, L"");
    // These calls are only required to return. GuessEncoding gives an empty name, and the "latin1"
    // conversions report false.
    CKzStringUtils::Initialize();
    CKzStringUtils::Uninitialize();
    EXPECT_TRUE(CKzStringUtils::GuessEncoding(CKzStringW(L"x")).IsEmpty());
    EXPECT_TRUE(CKzStringUtils::GuessEncoding("x", 1).IsEmpty());
    CKzStringA a;
    CKzStringW w;
    EXPECT_FALSE(CKzStringUtils::Wide2Binary(L"x", a, "latin1"));
    EXPECT_FALSE(CKzStringUtils::Binary2Wide("x", 1, w, "latin1"));
}

// ---------------------------------------------------------------------------
// Tokenizer
// ---------------------------------------------------------------------------

TEST(CKzStringTokenizer, SplitsAtEveryDelimiter)
{
    // Each delimiter character ends a token, so ",," gives an empty token and "a,b,,c" splits into
    // four.
    CKzStringTokenizer t(L"a,b,,c", L",");
    EXPECT_EQ(t.Size(), 4);
    std::vector<std::wstring> tokens;
    while (t.HasMoreTokens()) tokens.push_back(W(t.GetNextToken()));
    EXPECT_EQ(tokens, (std::vector<std::wstring>{L"a", L"b", L"", L"c"}));
    // After the last token the position is 6, the full length of the text.
    EXPECT_EQ(t.GetPosition(), 6);
    EXPECT_EQ(W(t.GetToken(0)), L"a");
    EXPECT_EQ(W(t.GetToken(2)), L"");
    EXPECT_EQ(W(t.GetToken(3)), L"c");
    // Indexes outside 0..Size()-1 give an empty token rather than failing.
    EXPECT_EQ(W(t.GetToken(5)), L"");
    EXPECT_EQ(W(t.GetToken(-1)), L"");

    // The delimiter argument is a set of characters: '-' and '/' both split.
    CKzStringTokenizer d(L"2024-05/17", L"-/");
    EXPECT_EQ(d.Size(), 3);
    EXPECT_EQ(W(d.GetNextToken()), L"2024");
    // Position 5 is just past the '-' at index 4 that ended the first token.
    EXPECT_EQ(d.GetPosition(), 5);
    EXPECT_EQ(W(d.GetNextToken()), L"05");
    EXPECT_EQ(W(d.GetNextToken()), L"17");
    EXPECT_FALSE(d.HasMoreTokens());
    // Asking past the last token gives an empty string.
    EXPECT_EQ(W(d.GetNextToken()), L"");

    // A trailing delimiter yields a trailing empty token, yet an empty text yields no tokens at
    // all.
    CKzStringTokenizer trailing(L"a,", L",");
    EXPECT_EQ(trailing.Size(), 2);
    EXPECT_EQ(W(trailing.GetToken(1)), L"");
    CKzStringTokenizer empty(L"", L",");
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_FALSE(empty.HasMoreTokens());
    // Null text and delimiters are accepted and give zero tokens.
    CKzStringTokenizer nulls(nullptr, nullptr);
    EXPECT_EQ(nulls.Size(), 0);
}

// ---------------------------------------------------------------------------
// Strict conversions
// ---------------------------------------------------------------------------

TEST(BaseConversions, WideAndUtf16)
{
    const std::wstring w = std::wstring(L"A\u00e9") + wchar_t(0x1F600);
    const base::string16 u = base::WideToUTF16(w);
    EXPECT_EQ(u, U16({0x41, 0xE9, 0xD83D, 0xDE00}));
    EXPECT_EQ(base::UTF16ToWide(u), w);
    std::wstring out;
    // The unpaired high surrogate becomes one U+FFFD, the 'A' after it survives, and the call
    // returns false.
    const base::string16 broken = U16({0xD83D, 0x41});
    EXPECT_FALSE(base::UTF16ToWide(broken.data(), broken.size(), &out));
    EXPECT_EQ(out, L"\uFFFDA");
    const base::string16 lone = U16({0xDE00});
    EXPECT_FALSE(base::UTF16ToWide(lone.data(), lone.size(), &out));
    EXPECT_EQ(out, L"\uFFFD");
    base::string16 o16;
    // A lone surrogate and a value above U+10FFFF in wide input each become one U+FFFD; valid text
    // after them is kept.
    const std::wstring bad = std::wstring(1, wchar_t(0xD800)) + wchar_t(0x110000) + L"z";
    EXPECT_FALSE(base::WideToUTF16(bad.data(), bad.size(), &o16));
    EXPECT_EQ(o16, U16({0xFFFD, 0xFFFD, 0x7A}));
    EXPECT_EQ(base::c16len(u.c_str()), 4u);
}

TEST(BaseConversions, Utf8Strictness)
{
    // Overlong forms, encoded surrogates and values above U+10FFFF each become a single U+FFFD.
    // Each stray byte gets its own U+FFFD. The embedded 0 byte survives because the sized overload
    // is told the length.
    struct Case { std::string in; std::wstring out; bool ok; } cases[] = {
        {"ab\xc3\xa9", L"ab\u00e9", true},
        {"\xf0\x9f\x98\x80", std::wstring(1, wchar_t(0x1F600)), true},
        {"\xc0\x80", L"\uFFFD", false},                 // overlong
        {"\xe0\x80\xaf", L"\uFFFD", false},             // overlong three bytes
        {"\xed\xa0\x80", L"\uFFFD", false},             // surrogate
        {"\xf4\x90\x80\x80", L"\uFFFD", false},         // above U+10FFFF
        {"\x80z", L"\uFFFDz", false},                   // stray continuation
        {"\xfe\xff", L"\uFFFD\uFFFD", false},
        {"\xc3z", L"\uFFFDz", false},                   // trail missing: z survives
        {"\xe2\x82", L"\uFFFD", false},                 // runs past the end
        {"\xf8\x88\x80\x80\x80z", L"\uFFFDz", false},   // five-byte form consumes its trail bytes
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3), true},
    };
    for (const auto& c : cases) {
        std::wstring out;
        EXPECT_EQ(base::UTF8ToWide(c.in.data(), c.in.size(), &out), c.ok) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    EXPECT_EQ(base::UTF8ToWide(base::StringPiece("x\xc3\xa9")), L"x\u00e9");
    EXPECT_EQ(base::WideToUTF8(L"x\u00e9"), "x\xc3\xa9");
    std::string o8;
    const std::wstring bad(1, wchar_t(0xDC00));
    // A lone low surrogate in wide input becomes EF BF BD, the UTF-8 form of U+FFFD, and the call
    // returns false.
    EXPECT_FALSE(base::WideToUTF8(bad.data(), bad.size(), &o8));
    EXPECT_EQ(o8, "\xef\xbf\xbd");
    EXPECT_EQ(base::UTF16ToUTF8(U16({0xD83D, 0xDE00})), "\xf0\x9f\x98\x80");
    EXPECT_EQ(base::UTF8ToUTF16("\xf0\x9f\x98\x80"), U16({0xD83D, 0xDE00}));
    base::string16 none;
    EXPECT_FALSE(base::UTF8ToUTF16(nullptr, 3, &none));  // a null source with a length
    // A null source with length 0 is an empty input and succeeds.
    EXPECT_TRUE(base::UTF8ToUTF16(nullptr, 0, &none));
}

TEST(BaseConversions, ReadAndWriteUnicodeCharacter)
{
    const char* s = "\xc3\xa9x";
    int32_t i = 0;
    uint32_t cp = 0;
    // The index goes in at the first byte and comes out on the last byte consumed: starting at 0
    // on C3 A9 gives 1.
    EXPECT_TRUE(base::ReadUnicodeCharacter(s, 3, &i, &cp));
    EXPECT_EQ(cp, 0xE9u);
    EXPECT_EQ(i, 1);  // on the last byte consumed
    i = 5;
    EXPECT_FALSE(base::ReadUnicodeCharacter(s, 3, &i, &cp));  // index outside the input
    std::string out;
    // The return value is the number of units appended: 4 bytes in UTF-8 and a surrogate pair in
    // UTF-16.
    EXPECT_EQ(base::WriteUnicodeCharacter(0x1F600, &out), 4u);
    base::string16 o16;
    EXPECT_EQ(base::WriteUnicodeCharacter(0x1F600, &o16), 2u);
    EXPECT_EQ(base_icu::utf8_countTrailBytes[0xC3], 1);
    EXPECT_EQ(base_icu::utf8_countTrailBytes[0xF0], 3);
    const uint8_t seq[] = {0xE2, 0x82, 0xAC};
    int32_t pi = 1;
    // The index is passed already past the lead byte, and the lead byte is given separately. A
    // whole sequence yields U+20AC and moves the index to 3; with length 2 the sequence is cut and
    // the call yields -1.
    EXPECT_EQ(base_icu::utf8_nextCharSafeBody(seq, &pi, 3, 0xE2, -1), 0x20AC);
    EXPECT_EQ(pi, 3);
    pi = 1;
    EXPECT_EQ(base_icu::utf8_nextCharSafeBody(seq, &pi, 2, 0xE2, -1), -1);
}

TEST(BaseConversions, C16Helpers)
{
    const base::char16 a[] = {1, 2, 0xFFFF, 0};
    const base::char16 b[] = {1, 2, 3, 0};
    EXPECT_EQ(base::c16memcmp(a, b, 2), 0);
    // Units compare as unsigned, so 0xFFFF is greater than 3.
    EXPECT_EQ(base::c16memcmp(a, b, 3), 1);  // unsigned comparison
    EXPECT_EQ(base::c16memcmp(b, a, 3), -1);
    EXPECT_EQ(base::c16memchr(a, 0xFFFF, 3), a + 2);
    EXPECT_EQ(base::c16memchr(a, 7, 3), nullptr);
    base::char16 buf[4];
    base::c16memset(buf, 9, 4);
    EXPECT_EQ(buf[3], 9);
    base::c16memcpy(buf, a, 3);
    // The ranges overlap: buf holds {1, 2, 0xFFFF, 9}, and moving three units one place right must
    // give {1, 1, 2, 0xFFFF}.
    base::c16memmove(buf + 1, buf, 3);
    EXPECT_EQ(buf[1], 1);
    EXPECT_EQ(buf[3], 0xFFFF);
    std::ostringstream os;
    // Streaming a string16 writes UTF-8 bytes, so 0xE9 appears as C3 A9.
    os << U16({0x41, 0xE9}) << "|" << base::StringPiece("pie");
    EXPECT_EQ(os.str(), "A\xc3\xa9|pie");
}

TEST(StringPiece, Operations)
{
    using base::StringPiece;
    // "hello world" has 11 characters; 'o' sits at 4 and 7, 'w' at 6 and 'l' at 2, 3 and 9.
    const StringPiece p("hello world");
    const auto npos = StringPiece::npos;
    EXPECT_TRUE(p == StringPiece("hello world"));
    EXPECT_TRUE(p != StringPiece("hello"));
    std::string s = "x";
    p.AppendToString(&s);
    EXPECT_EQ(s, "xhello world");
    p.CopyToString(&s);
    EXPECT_EQ(s, "hello world");
    char buf[8] = {};
    // copy(buf, n, pos) copies up to n characters from pos. From 6 that is "world"; from 11, the
    // size, nothing.
    EXPECT_EQ(p.copy(buf, 5, 6), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(p.copy(buf, 5, 11), 0u);
    EXPECT_EQ(p.substr(6).as_string(), "world");
    // A start past the end gives an empty piece rather than an error.
    EXPECT_EQ(p.substr(20, 2).size(), 0u);
    EXPECT_EQ(p.find('o'), 4u);
    EXPECT_EQ(p.find('o', 5), 7u);
    EXPECT_EQ(p.find("wor"), 6u);
    EXPECT_EQ(p.find("xyz"), npos);
    // An empty needle matches at the start position if it is at most the size: 11 matches, 12
    // gives npos.
    EXPECT_EQ(p.find(""), 0u);
    EXPECT_EQ(p.find("", 11), 11u);
    EXPECT_EQ(p.find("", 12), npos);
    EXPECT_EQ(p.rfind('o'), 7u);
    EXPECT_EQ(p.rfind('o', 6), 4u);
    EXPECT_EQ(p.rfind("o"), 7u);
    // rfind looks for matches starting at or before pos, so "hello" limited to 3 is found at 0.
    EXPECT_EQ(p.rfind("hello", 3), 0u);
    // An empty needle matches at the last allowed start: the size 11, or 3 when limited to 3.
    EXPECT_EQ(p.rfind(""), 11u);
    EXPECT_EQ(p.rfind("", 3), 3u);
    EXPECT_EQ(p.find_first_of("ow"), 4u);
    EXPECT_EQ(p.find_first_of("w"), 6u);
    EXPECT_EQ(p.find_first_of(""), npos);
    EXPECT_EQ(p.find_first_not_of("hel"), 4u);
    EXPECT_EQ(p.find_first_not_of("", 5), 0u);
    EXPECT_EQ(p.find_first_not_of('h'), 1u);
    // The last 'l' or 'o' is the 'l' at 9; limited to 5 it is the 'o' at 4.
    EXPECT_EQ(p.find_last_of("lo"), 9u);
    EXPECT_EQ(p.find_last_of("lo", 5), 4u);
    EXPECT_EQ(p.find_last_of(""), npos);
    // Scanning back from the end skips d at 10 and l at 9, stopping on r at 8.
    EXPECT_EQ(p.find_last_not_of("dl"), 8u);
    // With an empty set every character qualifies, so the answer is the last index allowed: 10, or
    // 3 when limited to 3.
    EXPECT_EQ(p.find_last_not_of(""), 10u);
    EXPECT_EQ(p.find_last_not_of("", 3), 3u);
    EXPECT_EQ(p.find_last_not_of('d'), 9u);
    // A default piece is empty, so every search gives npos.
    const StringPiece e;
    EXPECT_EQ(e.find('a'), npos);
    EXPECT_EQ(e.find_first_not_of(""), npos);
    EXPECT_EQ(e.find_last_not_of("a"), npos);
    EXPECT_EQ(e.rfind('a'), npos);
}

}  // namespace textconv_test
