// Locale-independent number texts and saturated conversions for variants.
#include "gnr_system/CKzVariantText.h"
#include "gnr_system/CKzString.h"
#include "gnr_system/CKzByteArray.h"

#include <atomic>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <limits>
#include <locale.h>
#include <new>

namespace kzvariant {

// Turns numbers into locale-independent ASCII text and back, and builds strings and byte arrays so
// that a failed allocation shows up as std::bad_alloc instead of a short result. The append
// helpers compare the length before and after AddChars, and TextOf, CopyBytes and CheckConverted
// rest on the same idea. The integer scanners read optional leading whitespace, an optional sign
// and decimal digits, and clamp the result to the target type's limits. ScanDouble parses under a
// C locale that is created once and shared between threads. The DoubleTo conversions map NaN to
// zero and clamp out-of-range values to the type's limits.
template <class S, class Ch>
static void AppendCheckedT(S& out, const Ch* text, size_t n)
{
    if (n == 0 || !text) return;
    const long long before = out.GetLength();
    // String lengths are int, so an append that would pass INT32_MAX is refused: with before =
    // INT32_MAX - 2, an n of 3 throws.
    if ((long long)n > (long long)INT32_MAX - before) throw std::bad_alloc();
    out.AddChars(text, (int)n);
    // If the length did not grow by exactly n, AddChars could not get its memory.
    if (out.GetLength() != before + (long long)n) throw std::bad_alloc();
}

void AppendChecked(CKzStringW& out, const wchar_t* text, size_t n) { AppendCheckedT(out, text, n); }
void AppendChecked(CKzStringA& out, const char* text, size_t n) { AppendCheckedT(out, text, n); }

CKzStringW TextOf(const wchar_t* text, size_t n)
{
    CKzStringW s;
    AppendChecked(s, text, n);
    return s;
}

CKzStringW TextOf(const wchar_t* text)
{
    return TextOf(text, text ? std::wcslen(text) : 0);
}

void CheckConverted(const CKzStringW& converted, bool sourceEmpty)
{
    // An empty result from a non-empty source is taken as a conversion that ran out of memory.
    if (!sourceEmpty && converted.GetLength() == 0) throw std::bad_alloc();
}

void CheckConverted(const CKzStringA& converted, bool sourceEmpty)
{
    if (!sourceEmpty && converted.GetLength() == 0) throw std::bad_alloc();
}

void CopyBytes(CKzByteArray& dst, const CKzByteArray& src)
{
    if (&dst == &src) return;
    // The bytes go into a separate array first and are swapped in afterwards, so dst keeps its old
    // bytes when SetData fails.
    CKzByteArray copy(dst.GetIncrement());
    if (src.GetSize() &&
        copy.SetData(src.GetData(), src.GetSize(), CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact) != KZ_OK)
        throw std::bad_alloc();
    dst.SwapData(copy);
}

// Digits by hand: the library's own code, so no integer-formatting template
// of the standard library is instantiated (and exported) here.
std::string FormatU64(unsigned long long v)
{
    // 2^64-1 has 20 digits, so 24 chars always suffice.
    char buf[24];
    int i = 24;
    do {
        // Digits are written from the end backward: v = 305 stores '5', '0', '3' and leaves i at
        // 21.
        buf[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    return std::string(buf + i, (size_t)(24 - i));
}

std::string FormatI64(long long v)
{
    if (v >= 0) return FormatU64((unsigned long long)v);
    // The negation is done in unsigned arithmetic, so INT64_MIN yields 9223372036854775808 without
    // signed overflow.
    return "-" + FormatU64(0ull - (unsigned long long)v);
}

static std::string FormatNonFinite(double v)
{
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    return v < 0 ? "-inf" : "inf";
}

std::string FormatDoubleFixed15(double v)
{
    if (!std::isfinite(v)) return FormatNonFinite(v);
    char buf[400];   // 309 integer digits, point, 15 decimals, sign
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 15);
    if (r.ec != std::errc()) return "0.000000000000000";
    return std::string(buf, r.ptr);
}

std::string FormatDoubleG15(double v)
{
    if (!std::isfinite(v)) return FormatNonFinite(v);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    if (r.ec != std::errc()) return "0";
    return std::string(buf, r.ptr);
}

std::string FormatDoubleG17(double v)
{
    if (!std::isfinite(v)) return FormatNonFinite(v);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    if (r.ec != std::errc()) return "0";
    return std::string(buf, r.ptr);
}

std::string FormatPointer(const void* p)
{
    char buf[32];
    // The exact text of %p is set by the C library; ScanPointer accepts hex digits with or without
    // a 0x prefix.
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

static bool IsSpaceW(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// Sign and magnitude of a decimal number; the magnitude saturates at 2^64-1.
static bool ScanMagnitude(const wchar_t* text, bool& negative, unsigned long long& mag)
{
    if (!text) return false;
    const wchar_t* p = text;
    while (IsSpaceW(*p)) ++p;
    negative = false;
    if (*p == L'+' || *p == L'-') {
        negative = (*p == L'-');
        ++p;
    }
    // At least one digit is required, so "+" or "x" returns false and the caller's value stays
    // unchanged.
    if (*p < L'0' || *p > L'9') return false;
    unsigned long long m = 0;
    bool over = false;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        unsigned d = (unsigned)(*p - L'0');
        // This test is true exactly when m * 10 + d would pass the maximum. From then on, further
        // digits are still consumed but m no longer changes.
        if (m > (std::numeric_limits<unsigned long long>::max() - d) / 10) over = true;
        if (!over) m = m * 10 + d;
    }
    mag = over ? std::numeric_limits<unsigned long long>::max() : m;
    return true;
}

template <class T>
static bool ScanSigned(const wchar_t* text, T& out)
{
    bool neg;
    unsigned long long mag;
    if (!ScanMagnitude(text, neg, mag)) return false;
    using U = std::make_unsigned_t<T>;
    const unsigned long long maxPos = (unsigned long long)std::numeric_limits<T>::max();
    if (neg) {
        // A negative magnitude is capped at the magnitude of the minimum: for 32 bits,
        // "-3000000000" gives INT32_MIN. The negation is done in the unsigned type before the
        // cast.
        if (mag > maxPos + 1) mag = maxPos + 1;
        out = (T)(U)(0 - (U)mag);
    } else {
        out = (T)(mag > maxPos ? maxPos : mag);
    }
    return true;
}

template <class T>
static bool ScanUnsigned(const wchar_t* text, T& out)
{
    bool neg;
    unsigned long long mag;
    if (!ScanMagnitude(text, neg, mag)) return false;
    const unsigned long long maxV = std::numeric_limits<T>::max();
    if (mag > maxV) mag = maxV;
    // A negative text wraps modulo the type's range, so "-1" gives the largest value.
    out = neg ? (T)(0 - (T)mag) : (T)mag;
    return true;
}

bool ScanI32(const wchar_t* text, kz_int32& out) { return ScanSigned(text, out); }
bool ScanU32(const wchar_t* text, kz_uint32& out) { return ScanUnsigned(text, out); }
bool ScanI64(const wchar_t* text, kz_int64& out) { return ScanSigned(text, out); }
bool ScanU64(const wchar_t* text, kz_uint64& out) { return ScanUnsigned(text, out); }

bool ScanPointer(const wchar_t* text, void*& out)
{
    if (!text) return false;
    const wchar_t* p = text;
    while (IsSpaceW(*p)) ++p;
    // The prefix is skipped only when a hex digit follows, so "0x" alone reads its 0 and returns
    // 0.
    if (p[0] == L'0' && (p[1] == L'x' || p[1] == L'X')) {
        const wchar_t c = p[2];
        if ((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F')) p += 2;
    }
    uintptr_t v = 0;
    bool any = false;
    for (;; ++p) {
        unsigned d;
        if (*p >= L'0' && *p <= L'9') d = (unsigned)(*p - L'0');
        else if (*p >= L'a' && *p <= L'f') d = (unsigned)(*p - L'a' + 10);
        else if (*p >= L'A' && *p <= L'F') d = (unsigned)(*p - L'A' + 10);
        else break;
        v = (v << 4) | d;
        any = true;
    }
    if (!any) return false;
    out = (void*)v;
    return true;
}

// The C locale object, made at first use and kept for the process. Making it
// fails only when memory runs out; it is then tried again at the next use,
// and the text is not read under whatever locale the host set.
static locale_t CLocale()
{
    // A null locale means it has not been made yet.
    static std::atomic<locale_t> kept{(locale_t)0};
    locale_t loc = kept.load(std::memory_order_acquire);
    if (loc != (locale_t)0) return loc;
    locale_t made = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    if (made == (locale_t)0) throw std::bad_alloc();
    // If another thread stored its locale first, the failed exchange loads that locale into loc.
    if (!kept.compare_exchange_strong(loc, made, std::memory_order_acq_rel)) {
        freelocale(made);   // another thread was first
        return loc;
    }
    return made;
}

double ScanDouble(const wchar_t* text)
{
    if (!text) return 0.0;
    // Numbers are ASCII; anything else cannot be part of one.
    std::string narrow;
    for (const wchar_t* p = text; *p; ++p) {
        if (narrow.size() > 4096) break;   // no number is longer
        // Any non-ASCII char becomes '?', which strtod_l cannot parse, so the number ends there.
        narrow.push_back((*p > 0 && *p < 0x80) ? (char)*p : '?');
    }
    return strtod_l(narrow.c_str(), nullptr, CLocale());
}

kz_int32 DoubleToI32(double d)
{
    if (std::isnan(d)) return 0;
    // Both bounds are exact doubles, so values at or past them clamp and every value in between
    // truncates toward zero.
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return (kz_int32)d;
}

kz_uint32 DoubleToU32(double d)
{
    if (std::isnan(d) || d <= 0.0) return 0;
    if (d >= 4294967295.0) return UINT32_MAX;
    return (kz_uint32)d;
}

kz_int64 DoubleToI64(double d)
{
    if (std::isnan(d)) return 0;
    // 2^63 is the first double above INT64_MAX. -2^63 itself still converts through the cast.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return (kz_int64)d;
}

kz_uint64 DoubleToU64(double d)
{
    if (std::isnan(d) || d <= 0.0) return 0;
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    // Subtracting 2^63 keeps the operand of the cast below 2^63: 2^63 + 2048 converts as 2048, and
    // then 2^63 is added back.
    if (d >= 9223372036854775808.0)
        return (kz_uint64)(d - 9223372036854775808.0) + 9223372036854775808ull;
    return (kz_uint64)d;
}

} // namespace kzvariant
