// Text side of CKzDateTime: localised names, formatting with milliseconds,
// and the parsers (RFC 822, by format, ISO, free-form dates and times).
#include "gnr_system/CKzDateTime.h"
#include "gnr_system/CKzString.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <string>
#include <time.h>

namespace {

typedef CKzDateTime DT;

// Capacity, in wide characters, of the stack buffer CFormat hands to wcsftime; it bounds the text
// a single C-formatted value may produce.
const size_t kFormatBuffer = 4096;

// The C formatter over a record; empty text when the result does not fit.
std::wstring CFormat(const wchar_t* format, const struct tm& t)
{
    wchar_t buffer[kFormatBuffer];
    // wcsftime counts characters without the terminator and returns 0 when the text does not fit,
    // so n is exactly the length to copy.
    const size_t n = wcsftime(buffer, kFormatBuffer, format, &t);
    return std::wstring(buffer, n);
}

struct tm ZeroTm()
{
    struct tm t;
    // Zeroing the whole record, rather than the standard fields one by one, also clears any
    // members a platform adds to struct tm.
    std::memset(&t, 0, sizeof(t));
    return t;
}

// A record holding a time of day on 1 January 1976, daylight flag 0.
struct tm TimeOfDayRecord(int hour, int minute, int second)
{
    // Only the time of day matters to the directives fed this record (%p, %X, %Z); the fixed date
    // keeps the record in the range every C library formats.
    struct tm t = ZeroTm();
    t.tm_year = 76;
    t.tm_mday = 1;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_wday = 4;  // 1 January 1976 was a Thursday
    t.tm_isdst = 0;
    return t;
}

// Case folding goes character by character through towlower under the current C locale, not
// through locale collation.
inline wchar_t Lower(wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); }

// Case-insensitive prefix test; returns the length matched or 0.
size_t StartsWithNoCase(const wchar_t* text, const wchar_t* word)
{
    // An empty word also returns 0, the same as no match, so callers only pass non-empty words.
    // Example: text "Noon!" and word "noon" give 4, leaving the caller at "!".
    size_t i = 0;
    for (; word[i] != 0; ++i)
        if (text[i] == 0 || Lower(text[i]) != Lower(word[i])) return 0;
    return i;
}

bool EqualNoCase(const wchar_t* a, size_t alen, const CKzStringW& b)
{
    // An empty name never matches, so a name the locale gave as empty text cannot be matched by an
    // empty token; lengths must agree exactly, so "Mar" does not match "March".
    if (b.GetLength() <= 0 || static_cast<size_t>(b.GetLength()) != alen) return false;
    const wchar_t* s = b.GetString();
    for (size_t i = 0; i < alen; ++i)
        if (Lower(a[i]) != Lower(s[i])) return false;
    return true;
}

std::wstring Number(const std::wstring& spec, long long v)
{
    wchar_t buffer[128];
    // The spec is one int conversion built by Format, such as "%02d" or "%+5d"; "%02d" with 7
    // gives "07". A negative return (over 128 characters or an encoding error) yields empty text.
    const int n = swprintf(buffer, 128, spec.c_str(), static_cast<int>(v));
    return n < 0 ? std::wstring() : std::wstring(buffer, static_cast<size_t>(n));
}

void ReplaceAll(std::wstring& s, const std::wstring& from, const std::wstring& to)
{
    // An empty pattern would be found at every position and never end the loop. The next search
    // starts behind the inserted text, so a replacement containing the pattern is not replaced
    // again.
    if (from.empty()) return;
    for (size_t pos = s.find(from); pos != std::wstring::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// The text as a string; std::bad_alloc when the string could not take it
// (a date shown empty would read as a date that has no text).
CKzStringW ToString(const std::wstring& s)
{
    CKzStringW r;
    r.AddChars(s.c_str(), static_cast<int>(s.size()));
    if (static_cast<size_t>(r.GetLength()) != s.size()) throw std::bad_alloc();
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

CKzStringW CKzDateTime::GetMonthName(Month month, NameFlags flags)
{
    // Inv_Month and any other int outside Jan..Dec give empty text, which EqualNoCase never
    // matches, so a name lookup then fails instead of accepting an empty token.
    if (month < Jan || month > Dec) return CKzStringW();
    struct tm t = ZeroTm();
    t.tm_mon = month;
    t.tm_mday = 1;
    t.tm_year = 76;
    return ToString(CFormat(flags == Name_Abbr ? L"%b" : L"%B", t));
}

CKzStringW CKzDateTime::GetWeekDayName(WeekDay wd, NameFlags flags)
{
    // Out-of-range week days, Inv_WeekDay included, give empty text as for months.
    if (wd < Sun || wd > Sat) return CKzStringW();
    // (28 + week day) November 1999: 28 November 1999 was a Sunday.
    Tm date;
    date.mday = static_cast<unsigned short>(28 + wd);
    date.mon = Nov;
    date.year = 1999;
    // Friday and Saturday give 33 and 34 November, past the month's 30 days; the fields are read
    // back only after AddDays(0) has run on the record.
    date.AddDays(0);
    struct tm t = ZeroTm();
    t.tm_year = date.year - 1900;
    t.tm_mon = date.mon;
    t.tm_mday = date.mday;
    t.tm_wday = date.GetWeekDay();
    return ToString(CFormat(flags == Name_Abbr ? L"%a" : L"%A", t));
}

void CKzDateTime::GetAmPmStrings(CKzStringW* am, CKzStringW* pm)
{
    // Hour 0 yields the morning designator and hour 13 the afternoon one; a null pointer skips
    // that designator.
    if (am != nullptr) *am = ToString(CFormat(L"%p", TimeOfDayRecord(0, 0, 0)));
    if (pm != nullptr) *pm = ToString(CFormat(L"%p", TimeOfDayRecord(13, 0, 0)));
}

int CKzDateTime::NameIndex(const wchar_t* text, bool months, int flags)
{
    // The count (12 or 7) means no match, also for null text. Each index tries the full name and
    // then the abbreviation, so "Mar" returns 2; names are formatted anew on every call, up to 24
    // times per lookup.
    const int count = months ? 12 : 7;
    if (text == nullptr) return count;
    const size_t len = wcslen(text);
    for (int i = 0; i < count; ++i) {
        if (flags & Name_Full) {
            const CKzStringW n = months ? GetMonthName(static_cast<Month>(i), Name_Full)
                                        : GetWeekDayName(static_cast<WeekDay>(i), Name_Full);
            if (EqualNoCase(text, len, n)) return i;
        }
        if (flags & Name_Abbr) {
            const CKzStringW n = months ? GetMonthName(static_cast<Month>(i), Name_Abbr)
                                        : GetWeekDayName(static_cast<WeekDay>(i), Name_Abbr);
            if (EqualNoCase(text, len, n)) return i;
        }
    }
    return count;
}

// ---------------------------------------------------------------------------
// Formatting

CKzStringW CKzDateTime::Format(const wchar_t* format, const TimeZone& tz) const
{
    if (format == nullptr) return CKzStringW();
    // The C formatter takes non-negative values without "%l", for which it has no directive; a
    // negative value, "%l" or a failed conversion falls through to the walk below over GetTm.
    if (m_time >= 0 && std::wcsstr(format, L"%l") == nullptr) {
        const time_t secs = static_cast<time_t>(m_time / 1000);
        struct tm t;
        bool ok = false;
        if (tz.IsLocal()) {
            ok = localtime_r(&secs, &t) != nullptr;
        } else {
            // A fixed zone is shown by shifting the seconds by its offset and breaking them down
            // as UTC: value 0 in GMT1 (offset 3600) reads 01:00 on 1 January 1970. A shift below
            // 0, as 0 in GMT_1, leaves ok false and takes the walk.
            const long long shifted = static_cast<long long>(secs) + tz.GetOffset();
            if (shifted >= 0) {
                const time_t s = static_cast<time_t>(shifted);
                ok = gmtime_r(&s, &t) != nullptr;
            }
        }
        if (ok) return ToString(CFormat(format, t));
    }

    Tm tm = GetTm(tz);
    if (tm.year == Inv_Year) return CKzStringW();  // a stored value beyond the calendar: no text
    std::wstring out;
    for (const wchar_t* p = format; *p != 0; ++p) {
        if (*p != L'%') {
            out += *p;
            continue;
        }
        ++p;
        // Flags and width: any run of "+", "-", blank and digits.
        std::wstring run;
        // Example: "%5H" at 7 o'clock gives run "5", spec "%5d" and "    7"; a run before a name
        // directive such as "%5a" is read and ignored.
        while (*p == L'+' || *p == L'-' || *p == L' ' || (*p >= L'0' && *p <= L'9')) {
            if (run.size() < 8) run += *p;  // a longer run is no sensible width
            ++p;
        }
        // A format ending in "%" or "%" plus flags writes a single "%" and stops, so "abc%" gives
        // "abc%" and the loop never steps past the terminator.
        if (*p == 0) {
            out += L'%';
            break;
        }
        const wchar_t d = *p;
        // Without flags or width, numbers take two digits, the year four, day of year and
        // milliseconds three: 7 milliseconds under "%l" give "007".
        std::wstring spec = run.empty() ? std::wstring(L"%02d") : L"%" + run + L"d";
        if (run.empty() && d == L'Y') spec = L"%04d";
        if (run.empty() && (d == L'j' || d == L'l')) spec = L"%03d";
        switch (d) {
        case L'a':
        case L'A': out += GetWeekDayName(tm.GetWeekDay(), d == L'a' ? Name_Abbr : Name_Full).GetString(); break;
        case L'b':
        case L'B':
            out += GetMonthName(tm.mon, d == L'b' ? Name_Abbr : Name_Full).GetString();
            break;
        case L'c':
        case L'x': {
            // A year of 1960..2015 with the same calendar stands in for the
            // real one, which the C formatter may not represent.
            const int y = tm.year;
            // J starts from a correction computed from y's century, K in 1970..1997 at y's place
            // in a 28-year cycle. Each step adds a year to K and two to J after a leap year, one
            // otherwise, until J is a multiple of 7. Example: 2024 gives J 0 and K 1996, so the
            // loop does not run.
            long long J = 15 - y / 100 + y / 400;
            const int r = y % 28;
            long long K = 1960 + r + (r < 10 ? 28 : 0);
            while (J % 7 != 0) {
                J += (K % 4 == 0) ? 2 : 1;
                K += 1;
            }
            struct tm t = ZeroTm();
            t.tm_sec = tm.sec;
            t.tm_min = tm.min;
            t.tm_hour = tm.hour;
            t.tm_mday = tm.mday;
            t.tm_mon = tm.mon;
            t.tm_wday = tm.GetWeekDay();
            t.tm_yday = GetDayOfYear(TimeZone(Local));
            t.tm_year = static_cast<int>(K - 1900);
            t.tm_isdst = 0;
            std::wstring text = CFormat(d == L'c' ? L"%c" : L"%x", t);
            ReplaceAll(text, Number(L"%d", K), Number(L"%04d", y));
            ReplaceAll(text, Number(L"%d", K % 100), Number(L"%02d", y % 100));
            out += text;
            break;
        }
        case L'd': out += Number(spec, tm.mday); break;
        case L'H': out += Number(spec, tm.hour); break;
        // Twelve-hour clock: hours 0 and 12 both show 12, 13 shows 1.
        case L'I': out += Number(spec, tm.hour % 12 == 0 ? 12 : tm.hour % 12); break;
        case L'j': out += Number(spec, GetDayOfYear(tz)); break;
        case L'l': out += Number(spec, tm.msec); break;
        case L'm': out += Number(spec, static_cast<int>(tm.mon) + 1); break;
        case L'M': out += Number(spec, tm.min); break;
        // These three directives are formatted from the time of day alone on the fixed 1976
        // record, not from the value's own date.
        case L'p': out += CFormat(L"%p", TimeOfDayRecord(tm.hour, tm.min, tm.sec)); break;
        case L'S': out += Number(spec, tm.sec); break;
        case L'U': out += Number(spec, GetWeekOfYear(Sunday_First, tz)); break;
        case L'W': out += Number(spec, GetWeekOfYear(Monday_First, tz)); break;
        case L'w': out += Number(spec, tm.GetWeekDay()); break;
        case L'X': out += CFormat(L"%X", TimeOfDayRecord(tm.hour, tm.min, tm.sec)); break;
        case L'y': out += Number(spec, tm.year % 100); break;
        case L'Y': out += Number(spec, tm.year); break;
        case L'Z': out += CFormat(L"%Z", TimeOfDayRecord(tm.hour, tm.min, tm.sec)); break;
        case L'%': out += L'%'; break;
        // An unknown directive writes its letter without the "%": "%q" gives "q".
        default: out += d; break;
        }
    }
    return ToString(out);
}

CKzStringW CKzDateTime::FormatDate(const TimeZone& tz) const
{
    return Format(L"%Y-%m-%d", tz);
}

CKzStringW CKzDateTime::FormatDateTime(const TimeZone& tz) const
{
    // Example: value 0 with TimeZone(UTC) gives "1970-01-01 00:00:00"; the same format serves both
    // formatter paths.
    return Format(L"%Y-%m-%d %H:%M:%S", tz);
}

// ---------------------------------------------------------------------------
// RFC 822

namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Reads exactly `n` digits.
bool Digits(const wchar_t*& p, int n, int* value)
{
    // The terminator is not a digit, so reading stops there; on failure p stays where it was.
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (!IsDigit(p[i])) return false;
        v = v * 10 + (p[i] - L'0');
    }
    p += n;
    *value = v;
    return true;
}

}  // namespace

const wchar_t* CKzDateTime::ParseRfc822Date(const wchar_t* date)
{
    if (date == nullptr) return nullptr;
    const wchar_t* p = date;
    // Everything before the first comma (the week day) is skipped unchecked; the comma must be
    // followed by exactly one blank, and text without a comma starts at the day.
    if (const wchar_t* comma = std::wcschr(date, L',')) {
        if (comma[1] != L' ') return nullptr;
        p = comma + 2;
    }
    // Day: one or two digits and a blank.
    if (!IsDigit(*p)) return nullptr;
    int day = *p++ - L'0';
    if (IsDigit(*p)) day = day * 10 + (*p++ - L'0');
    if (*p++ != L' ') return nullptr;
    // Month: three characters, compared exactly.
    static const wchar_t* const kMonths[12] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                               L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
    // Case matters, so "mar" fails; no two names share their three letters, so at most one index
    // matches.
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (std::wcsncmp(p, kMonths[i], 3) == 0) month = i;
    if (month < 0) return nullptr;  // "Invalid RFC 822 month name"
    p += 3;
    if (*p++ != L' ') return nullptr;
    // Year: two or four digits, used as they are.
    int digits = 0;
    while (IsDigit(p[digits]) && digits < 5) ++digits;
    // Counting stops at five, so five or more digits are rejected along with one or three; Digits
    // cannot fail after this count.
    if (digits != 2 && digits != 4) return nullptr;
    int year = 0;
    Digits(p, digits, &year);
    if (*p++ != L' ') return nullptr;
    int hour = 0, minute = 0, second = 0;
    // Hour and minute take exactly two digits each; the seconds are optional and stay 0 when
    // absent.
    if (!Digits(p, 2, &hour) || *p++ != L':' || !Digits(p, 2, &minute)) return nullptr;
    if (*p == L':') {
        ++p;
        if (!Digits(p, 2, &second)) return nullptr;
    }
    // A single blank must separate the time from the zone.
    if (*p++ != L' ') return nullptr;
    // Zone.
    int offsetMinutes = 0;
    // Example: "-0130" gives -90 minutes; "+1" fails because both halves need two digits.
    if (*p == L'+' || *p == L'-') {
        const bool negative = *p == L'-';
        ++p;
        int hh = 0, mm = 0;
        if (!Digits(p, 2, &hh) || !Digits(p, 2, &mm)) return nullptr;
        offsetMinutes = hh * 60 + mm;
        if (negative) offsetMinutes = -offsetMinutes;
    } else {
        size_t len = 0;
        while (std::iswalpha(static_cast<wint_t>(p[len]))) ++len;
        if (len == 0) return nullptr;
        // Letters A..I give -1..-9 hours, K..M -10..-12, N..Y +1..+12 and Z 0; J has no value.
        // Example: "C" gives -180 minutes.
        if (len == 1) {
            // Military zones; the letter must end the text.
            if (p[1] != 0) return nullptr;
            const wchar_t c = *p;
            if (c >= L'A' && c <= L'I') offsetMinutes = -(c - L'A' + 1) * 60;
            else if (c >= L'K' && c <= L'M') offsetMinutes = -(c - L'K' + 10) * 60;
            else if (c >= L'N' && c <= L'Y') offsetMinutes = (c - L'N' + 1) * 60;
            else if (c == L'Z') offsetMinutes = 0;
            else return nullptr;  // "Invalid militaty timezone "
        } else {
            // Names are compared with case and exact length, so "UT" and "UTC" are told apart and
            // "est" fails; "EDT" gives -240 minutes.
            static const struct { const wchar_t* name; int hours; } kZones[] = {
                {L"UT", 0}, {L"UTC", 0}, {L"GMT", 0}, {L"AST", -4}, {L"ADT", -3}, {L"EST", -5}, {L"EDT", -4},
                {L"CST", -6}, {L"CDT", -5}, {L"MST", -7}, {L"MDT", -6}, {L"PST", -8}, {L"PDT", -7},
            };
            bool found = false;
            for (const auto& z : kZones) {
                if (std::wcslen(z.name) == len && std::wcsncmp(p, z.name, len) == 0) {
                    offsetMinutes = z.hours * 60;
                    found = true;
                    break;
                }
            }
            if (!found) return nullptr;  // "Unknown RFC 822 timezone "
        }
        // The returned position lies just behind the zone; trailing text is left for the caller.
        p += len;
    }
    // The instant at which a clock of that offset showed the fields, computed
    // on the calendar directly: going through local time would depend on the
    // process zone's daylight saving (an hour off in a local gap, or where the
    // local rules and the setter disagree).
    const kz_int64 days = KZ_TruncatedJulianDay(day, month, year) - 2440587;
    // Example: "Tue, 05 Mar 2024 14:30:00 +0100" gives secs 14*3600 + 30*60 - 60*60 = 48600, so
    // m_time lands at 13:30 UTC that day; the 2440587 subtracted above counts days from 1 January
    // 1970.
    const kz_int64 secs = static_cast<kz_int64>(hour) * 3600 + minute * 60 + second - offsetMinutes * 60;
    m_time = days * 86400000 + secs * 1000;
    return p;
}

// ---------------------------------------------------------------------------
// Parsing by format

namespace {

// What a format read from the input.
struct SParsed {
    bool haveDay = false, haveMon = false, haveYear = false, haveYDay = false;
    bool haveHour = false, haveMin = false, haveSec = false;
    bool is12h = false, isPM = false;
    int day = 0, mon = 0, year = 0, yday = 0, hour = 0, min = 0, sec = 0;
};

// Reads a run of digits (at most `width` when given) into [lo, hi].
bool ReadNumber(const wchar_t*& p, int width, long long lo, long long hi, long long* out)
{
    // Width 0 reads up to 18 digits and demands the field end there; a width reads at most that
    // many and leaves the rest, so "%2d" on "0512" takes 5 and leaves "12". On any failure p does
    // not move.
    const int limit = width > 0 ? width : 18;
    long long v = 0;
    int n = 0;
    while (n < limit && IsDigit(p[n])) {
        // Saturates: a wide field of many digits must not wrap into range.
        if (v <= 99999999999999999LL) v = v * 10 + (p[n] - L'0');
        else v = 999999999999999999LL;
        ++n;
    }
    if (n == 0) return false;
    if (width <= 0 && IsDigit(p[n])) return false;  // too many digits for any field
    if (v < lo || v > hi) return false;
    p += n;
    *out = v;
    return true;
}

const wchar_t* ReadLetters(const wchar_t* p, std::wstring* word)
{
    word->clear();
    while (std::iswalpha(static_cast<wint_t>(*p))) *word += *p++;
    return p;
}

}  // namespace

namespace {
// The format walk itself; the composite directives call it again with their
// fixed inner formats, so the depth stays small.
const wchar_t* ParseInto(const wchar_t* input, const wchar_t* format, SParsed& r, int depth);

// Each form works on a copy of r, so one failing halfway leaves no stray fields; the first that
// succeeds commits its fields and end, so the order of the forms decides ambiguous input.
const wchar_t* ParseFirst(const wchar_t* input, const wchar_t* const* formats, int count, SParsed& r, int depth)
{
    for (int i = 0; i < count; ++i) {
        SParsed scratch = r;
        if (const wchar_t* end = ParseInto(input, formats[i], scratch, depth + 1)) {
            r = scratch;
            return end;
        }
    }
    return nullptr;
}

const wchar_t* ParseInto(const wchar_t* p, const wchar_t* f, SParsed& r, int depth)
{
    // The built-in forms nest at most to depth 3 (%c, then %X, then %T), so the limit only stops
    // deeper recursion.
    if (depth > 4) return nullptr;
    for (; *f != 0; ++f) {
        // A blank in the format accepts any run of white space, none included; other literal
        // characters must match exactly, case included.
        if (std::iswspace(static_cast<wint_t>(*f))) {
            while (std::iswspace(static_cast<wint_t>(*p))) ++p;
            continue;
        }
        if (*f != L'%') {
            if (*p != *f) return nullptr;
            ++p;
            continue;
        }
        ++f;
        // The width stops growing once it reaches 100, so a long digit run in the format cannot
        // overflow it.
        int width = 0;
        while (IsDigit(*f)) {
            if (width < 100) width = width * 10 + (*f - L'0');
            ++f;
        }
        long long n = 0;
        std::wstring word;
        switch (*f) {
        // The name must match the chosen form, full for %A and abbreviated for %a, but sets no
        // field: the date comes from the other directives.
        case L'a':
        case L'A': {
            p = ReadLetters(p, &word);
            const int flags = *f == L'a' ? DT::Name_Abbr : DT::Name_Full;
            int wd = 7;
            for (int i = 0; i < 7 && wd == 7; ++i) {
                const CKzStringW name = DT::GetWeekDayName(static_cast<DT::WeekDay>(i), static_cast<DT::NameFlags>(flags));
                if (EqualNoCase(word.c_str(), word.size(), name)) wd = i;
            }
            if (wd == 7) return nullptr;
            break;
        }
        case L'b':
        case L'B': {
            p = ReadLetters(p, &word);
            const int flags = *f == L'b' ? DT::Name_Abbr : DT::Name_Full;
            int m = 12;
            for (int i = 0; i < 12 && m == 12; ++i) {
                const CKzStringW name = DT::GetMonthName(static_cast<DT::Month>(i), static_cast<DT::NameFlags>(flags));
                if (EqualNoCase(word.c_str(), word.size(), name)) m = i;
            }
            if (m == 12) return nullptr;
            r.mon = m;
            r.haveMon = true;
            break;
        }
        case L'c': {
            // The fixed layout is tried first, then the locale's date and time in either order.
            static const wchar_t* const kForms[] = {L"%a %b %d %H:%M:%S %Y", L"%x %X", L"%X %x"};
            p = ParseFirst(p, kForms, 3, r, depth);
            if (p == nullptr) return nullptr;
            break;
        }
        case L'd':
            if (!ReadNumber(p, width, 1, 31, &n)) return nullptr;
            r.day = static_cast<int>(n);
            r.haveDay = true;
            break;
        case L'H':
            if (!ReadNumber(p, width, 0, 23, &n)) return nullptr;
            r.hour = static_cast<int>(n);
            r.haveHour = true;
            break;
        case L'I':
            if (!ReadNumber(p, width, 1, 12, &n)) return nullptr;
            // Twelve is stored as 0, so with %p "12 AM" gives hour 0 and "12 PM" gives 0 + 12.
            r.hour = n == 12 ? 0 : static_cast<int>(n);
            r.haveHour = true;
            r.is12h = true;
            break;
        case L'j':
            if (!ReadNumber(p, width, 1, 366, &n)) return nullptr;
            r.yday = static_cast<int>(n);
            r.haveYDay = true;
            break;
        case L'm':
            if (!ReadNumber(p, width, 1, 12, &n)) return nullptr;
            r.mon = static_cast<int>(n) - 1;
            r.haveMon = true;
            break;
        case L'M':
            if (!ReadNumber(p, width, 0, 59, &n)) return nullptr;
            r.min = static_cast<int>(n);
            r.haveMin = true;
            break;
        case L'p': {
            p = ReadLetters(p, &word);
            CKzStringW am, pm;
            DT::GetAmPmStrings(&am, &pm);
            if (EqualNoCase(word.c_str(), word.size(), pm)) r.isPM = true;
            else if (!EqualNoCase(word.c_str(), word.size(), am)) return nullptr;
            break;
        }
        case L'r': {
            static const wchar_t* const kForm[] = {L"%I:%M:%S %p"};
            if ((p = ParseFirst(p, kForm, 1, r, depth)) == nullptr) return nullptr;
            break;
        }
        case L'R': {
            static const wchar_t* const kForm[] = {L"%H:%M"};
            if ((p = ParseFirst(p, kForm, 1, r, depth)) == nullptr) return nullptr;
            break;
        }
        case L'S':
            // Seconds are accepted up to 61, the range of C's tm_sec.
            if (!ReadNumber(p, width, 0, 61, &n)) return nullptr;
            r.sec = static_cast<int>(n);
            r.haveSec = true;
            break;
        case L'T': {
            static const wchar_t* const kForm[] = {L"%H:%M:%S"};
            if ((p = ParseFirst(p, kForm, 1, r, depth)) == nullptr) return nullptr;
            break;
        }
        case L'w':
            if (!ReadNumber(p, width, 0, 6, &n)) return nullptr;
            break;
        case L'x': {
            static const wchar_t* const kDayFirst[] = {L"%d/%m/%y", L"%m/%d/%y"};
            static const wchar_t* const kMonthFirst[] = {L"%m/%d/%y", L"%d/%m/%y"};
            const DT::Country c = DT::GetCountry();
            // Countries 2..6 (western Europe and Russia) try day first; others, the USA and
            // unknown included, try month first, with the other order as fallback. Example:
            // "03/04/24" is 3 April 2024 in Germany and 4 March 2024 in the USA.
            const bool dayFirst = c >= DT::Country_WesternEurope_Start && c <= DT::Russia;
            if ((p = ParseFirst(p, dayFirst ? kDayFirst : kMonthFirst, 2, r, depth)) == nullptr) return nullptr;
            break;
        }
        case L'X': {
            static const wchar_t* const kForms[] = {L"%T", L"%r"};
            if ((p = ParseFirst(p, kForms, 2, r, depth)) == nullptr) return nullptr;
            break;
        }
        case L'y':
            if (!ReadNumber(p, width, 0, 99, &n)) return nullptr;
            // Years below 31 fall in 2000..2030, the rest in 1931..1999: "30" gives 2030, "31"
            // gives 1931.
            r.year = static_cast<int>(n < 31 ? 2000 + n : 1900 + n);
            r.haveYear = true;
            break;
        case L'Y':
            // The year is only bounded here; the date as a whole is checked when ParseFormat calls
            // Set.
            if (!ReadNumber(p, width, 0, 299999, &n)) return nullptr;
            r.year = static_cast<int>(n);
            r.haveYear = true;
            break;
        case L'%':
            if (*p != L'%') return nullptr;
            ++p;
            break;
        // Also reached by a "%" ending the format, where *f is the terminator; returning here
        // keeps the loop from stepping past it.
        default:
            return nullptr;  // unknown directive, or a "%" ending the format
        }
    }
    // Trailing input is not examined: "%Y-%m-%d" over "2024-03-05xyz" succeeds and returns the
    // position of "xyz".
    return p;
}

}  // namespace

const wchar_t* CKzDateTime::ParseFormat(const wchar_t* date, const wchar_t* format, const CKzDateTime& dateDef,
                                        bool startOfDay, bool endOfDay)
{
    // An empty format has nothing to understand.
    if (date == nullptr || format == nullptr || *format == 0) return nullptr;
    SParsed r;
    const wchar_t* end = ParseInto(date, format, r, 0);
    if (end == nullptr) return nullptr;

    // The reference is dateDef when valid, else this object; when neither is valid, or its
    // breakdown has no year or month, it is today at local midnight with milliseconds 0.
    Tm ref;
    if (dateDef.IsValid()) ref = dateDef.GetTm();
    else if (IsValid()) ref = GetTm();
    if (ref.year == Inv_Year || ref.mon == Inv_Month || !(dateDef.IsValid() || IsValid())) {
        CKzDateTime today = UNow();
        today.ResetTime();
        ref = today.GetTm();
        ref.msec = 0;
    }

    // A day or month read wins over a day of year, which wins over the reference: with only "%Y"
    // read, day and month stay the reference's.
    int day = ref.mday, mon = ref.mon;
    const int year = r.haveYear ? r.year : ref.year;
    if (r.haveDay || r.haveMon) {
        // What was read is used; a missing half comes from the reference.
        if (r.haveDay) day = r.day;
        if (r.haveMon) mon = r.mon;
    } else if (r.haveYDay) {
        Tm t;
        t.mday = 1;
        t.mon = Jan;
        t.year = year;
        t.AddDays(r.yday - 1);
        day = t.mday;
        mon = t.mon;
    }
    // A 12-hour reading gets 12 added for PM; -1 marks a field the format did not read.
    int hour = r.haveHour ? r.hour + (r.is12h && r.isPM ? 12 : 0) : -1;
    int min = r.haveMin ? r.min : -1;
    int sec = r.haveSec ? r.sec : -1;
    // startOfDay fills missing fields with 0 and endOfDay with 23:59:59, startOfDay winning when
    // both are set; otherwise the reference's time is used.
    if (hour < 0) hour = startOfDay ? 0 : endOfDay ? 23 : ref.hour;
    if (min < 0) min = startOfDay ? 0 : endOfDay ? 59 : ref.min;
    if (sec < 0) sec = startOfDay ? 0 : endOfDay ? 59 : ref.sec;

    // The date is built in a local object: a failed Set returns another object, detected by
    // address, and this object stays unchanged. The reference's milliseconds carry over.
    CKzDateTime dt;
    if (&dt.Set(static_cast<unsigned short>(day), static_cast<Month>(mon), year, static_cast<unsigned short>(hour),
                static_cast<unsigned short>(min), static_cast<unsigned short>(sec), ref.msec) != &dt)
        return nullptr;
    *this = dt;
    return end;
}

const wchar_t* CKzDateTime::ParseISODateTime(const wchar_t* date, bool startOfDay, bool endOfDay)
{
    // All six fields and the literal "T" are required, as in "2024-03-05T14:30:00"; fractions of a
    // second and zones are not read and remain as trailing text.
    return ParseFormat(date, L"%Y-%m-%dT%H:%M:%S", g_DefaultDateTime, startOfDay, endOfDay);
}

const wchar_t* CKzDateTime::ParseTime(const wchar_t* time)
{
    if (time == nullptr) return nullptr;
    // The words match as case-insensitive prefixes and set only the time of day through the
    // four-argument Set; "Noon tomorrow" returns at " tomorrow".
    if (size_t n = StartsWithNoCase(time, L"noon")) {
        if (&Set(12, 0, 0, 0) != this) return nullptr;
        return time + n;
    }
    if (size_t n = StartsWithNoCase(time, L"midnight")) {
        if (&Set(0, 0, 0, 0) != this) return nullptr;
        return time + n;
    }
    // The first form to match wins; forms with seconds precede those without, so "14:30:15" keeps
    // its seconds. Fields a form lacks come from this object, or today's midnight when it is
    // invalid: "%H" on "14" keeps this object's minutes.
    static const wchar_t* const kForms[] = {L"%X", L"%H:%M:%S", L"%I:%M:%S %p", L"%H:%M", L"%I:%M %p", L"%H", L"%I %p"};
    for (const wchar_t* f : kForms)
        if (const wchar_t* end = ParseFormat(time, f, g_DefaultDateTime, false, false)) return end;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Free-form dates

const wchar_t* CKzDateTime::ParseDate(const wchar_t* date)
{
    if (date == nullptr) return nullptr;
    const wchar_t* p = date;
    while (std::iswspace(static_cast<wint_t>(*p))) ++p;

    static const struct { const wchar_t* word; int days; } kRelative[] = {
        {L"today", 0}, {L"yesterday", -1}, {L"tomorrow", 1}};
    // The words match as prefixes, so "todays" counts as "today"; the result is local midnight of
    // that day and the return points just behind the word.
    for (const auto& rel : kRelative) {
        if (size_t n = StartsWithNoCase(p, rel.word)) {
            CKzDateTime dt = UNow();
            if (&dt.ResetTime() != &dt) return nullptr;
            if (rel.days != 0 && &dt.Add(CKzDateSpan(0, 0, 0, rel.days)) != &dt) return nullptr;
            *this = dt;
            return p + n;
        }
    }

    // Ordinals count only as whole tokens, and only up to the twentieth.
    static const wchar_t* const kOrdinals[20] = {
        L"first", L"second", L"third", L"fourth", L"fifth", L"sixth", L"seventh", L"eighth", L"ninth", L"tenth",
        L"eleventh", L"twelfth", L"thirteenth", L"fourteenth", L"fifteenth", L"sixteenth", L"seventeenth",
        L"eighteenth", L"nineteenth", L"twentieth"};
    auto isDelimiter = [](wchar_t c) {
        return c == L'.' || c == L',' || c == L'/' || c == L'-' || c == L'\t' || c == L'\n' || c == L' ';
    };

    // used marks the end of the last accepted token and is what a success returns, so an unknown
    // token ends the date and is left for the caller.
    bool haveDay = false, haveMon = false, haveYear = false, haveWDay = false;
    int day = 0, mon = 0, year = 0, wday = 0;
    const wchar_t* used = p;
    const int currentYear = GetCurrentYear();
    const wchar_t* q = p;
    for (;;) {
        while (*q != 0 && isDelimiter(*q)) ++q;
        if (*q == 0) break;
        const wchar_t* start = q;
        while (*q != 0 && !isDelimiter(*q)) ++q;
        const std::wstring token(start, static_cast<size_t>(q - start));

        bool digitsOnly = true;
        for (wchar_t c : token) digitsOnly = digitsOnly && IsDigit(c);
        if (digitsOnly) {
            long long n = 0;
            // Saturates near 10^9 so a long digit run cannot overflow; such a number can only
            // become the year.
            for (wchar_t c : token) n = n < 100000000 ? n * 10 + (c - L'0') : n;
            // Example: "5/3/2024": 5 becomes the month, 3 the day since May has 31 days, 2024 the
            // year, giving 3 May 2024; "25.12.2024" gives 25 December 2024.
            if (!haveMon && n >= 1 && n <= 12) {
                mon = static_cast<int>(n) - 1;
                haveMon = true;
            } else {
                // The day limit is the month's length once the month is known (in the year read,
                // else the current one), 31 before; a second number fitting as a day, or a second
                // year, ends the walk.
                const int maxDay = haveMon ? GetNumberOfDays(static_cast<Month>(mon), haveYear ? year : currentYear) : 31;
                if (n != 0 && n <= maxDay) {
                    if (haveDay) break;
                    day = static_cast<int>(n);
                    haveDay = true;
                } else {
                    if (haveYear) break;
                    year = static_cast<unsigned short>(n & 0xFFFF);
                    haveYear = true;
                }
            }
            used = q;
            continue;
        }
        // Month names are tried before week-day names, each full or abbreviated and ignoring case;
        // a second month name ends the walk.
        const int m = NameIndex(token.c_str(), true, Name_Full | Name_Abbr);
        if (m < 12) {
            if (haveMon) break;
            mon = m;
            haveMon = true;
            used = q;
            continue;
        }
        const int w = NameIndex(token.c_str(), false, Name_Full | Name_Abbr);
        if (w < 7) {
            if (haveWDay) break;
            wday = w;
            haveWDay = true;
            used = q;
            continue;
        }
        int ordinal = 0;
        for (int i = 0; i < 20 && ordinal == 0; ++i)
            if (token.size() == std::wcslen(kOrdinals[i]) && StartsWithNoCase(token.c_str(), kOrdinals[i])) ordinal = i + 1;
        if (ordinal != 0) {
            if (haveDay) break;
            day = ordinal;
            haveDay = true;
            used = q;
            continue;
        }
        // Any other token ends the walk without failing; what was read so far still counts.
        break;
    }

    // A day or week day is required: "March 2024" alone gives null.
    if (!haveDay && !haveWDay) return nullptr;
    CKzDateTime dt;
    // With a week day and other parts, day, month and year must all be present; the week day is
    // then only required, not compared with the date.
    if (haveWDay && (haveDay || haveMon || haveYear)) {
        if (!(haveDay && haveMon && haveYear)) return nullptr;
    } else if (haveWDay) {
        // A week day alone moves today's local midnight to that day of the current week.
        dt = UNow();
        if (&dt.ResetTime() != &dt || &dt.SetToWeekDayInSameWeek(static_cast<WeekDay>(wday)) != &dt) return nullptr;
        *this = dt;
        return used;
    }
    if (haveDay && haveYear && !haveMon) {
        // "5 2011" style: a small day is the month and the year the day.
        if (day > 12) return nullptr;
        mon = day - 1;
        if (year < 1 || year > GetNumberOfDays(static_cast<Month>(mon), currentYear)) return nullptr;
        day = year;
        year = currentYear;
        haveMon = true;
    }
    // Missing month and year come from the current date; the time is local midnight.
    if (!haveMon) mon = GetCurrentMonth();
    if (!haveYear) year = currentYear;
    if (&dt.Set(static_cast<unsigned short>(day), static_cast<Month>(mon), year, 0, 0, 0, 0) != &dt) return nullptr;
    *this = dt;
    return used;
}

// ---------------------------------------------------------------------------
// Locale dates and times, and both together

const wchar_t* CKzDateTime::ParseLocaleDate(const wchar_t* date, bool startOfDay, bool endOfDay)
{
    // The form FormatDate writes, then the locale's short date.
    static const wchar_t* const kForms[] = {L"%Y-%m-%d", L"%x"};
    // Time fields come from this object when valid, unless startOfDay or endOfDay fills them:
    // "2024-03-05" with startOfDay gives midnight.
    for (const wchar_t* f : kForms)
        if (const wchar_t* end = ParseFormat(date, f, g_DefaultDateTime, startOfDay, endOfDay)) return end;
    return nullptr;
}

const wchar_t* CKzDateTime::ParseLocaleTime(const wchar_t* time, bool startOfDay, bool endOfDay)
{
    // The time is read onto this object's date.
    static const wchar_t* const kForms[] = {L"%H:%M:%S", L"%H:%M", L"%X"};
    // The copy is the reference for every form, so fields a form lacks, such as the seconds under
    // "%H:%M", come from this object's own time.
    const CKzDateTime reference = *this;
    for (const wchar_t* f : kForms)
        if (const wchar_t* end = ParseFormat(time, f, reference, startOfDay, endOfDay)) return end;
    return nullptr;
}

const wchar_t* CKzDateTime::ParseDateTime(const wchar_t* text, bool startOfDay, bool endOfDay)
{
    if (text == nullptr) return nullptr;
    const wchar_t* p = text;
    while (*p != 0 && static_cast<unsigned int>(*p) <= 32) ++p;
    // Work happens on a copy, so a failed date leaves this object as it was.
    CKzDateTime dt = *this;
    const wchar_t* afterDate = dt.ParseLocaleDate(p, startOfDay, endOfDay);
    if (afterDate == nullptr) return nullptr;  // nothing understood
    p = afterDate;
    const wchar_t* q = p;
    while (*q != 0 && static_cast<unsigned int>(*q) <= 32) ++q;
    // A time is tried only when blanks separate it from the date; if it fails, the date alone is
    // kept and the position behind it returned. Example: "2024-03-05 14:30" reads the date, then
    // 14:30 onto it with the seconds kept.
    if (*q != 0 && q != p) {
        if (const wchar_t* afterTime = dt.ParseLocaleTime(q, startOfDay, endOfDay)) p = afterTime;
    }
    *this = dt;
    return p;
}
