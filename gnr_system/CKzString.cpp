// Character helpers and the locale conversions shared by both string widths.
#include "gnr_system/CKzStringImpl.inl"

#include <strings.h>

// PTHREAD_MUTEX_INITIALIZER makes the mutex usable with no runtime init call, so it exists before
// any static constructor runs.
pthread_mutex_t CKzWORMLock_CS::ms_worm_cs = PTHREAD_MUTEX_INITIALIZER;

wchar_t KZ_ToLower(wchar_t c)
{
    // towlower takes and returns wint_t, hence the casts; the result follows the LC_CTYPE category
    // of the current locale.
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

wchar_t KZ_ToUpper(wchar_t c)
{
    return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
}

int KZ_lstrlen(const wchar_t* text)
{
    if (!text) return 0;
    const size_t n = std::wcslen(text);
    // Lengths are int across this API, so a longer text reports INT_MAX; a text of 3,000,000,000
    // characters gives 2147483647.
    return n > (size_t)INT_MAX ? INT_MAX : (int)n;
}

int KZ_Sstrcmp(const wchar_t* a, const wchar_t* b)
{
    // Substituting L"" makes a null pointer compare equal to an empty text: KZ_Sstrcmp(nullptr,
    // L"") is 0.
    return std::wcscmp(a ? a : L"", b ? b : L"");
}

int KZ_Sstricmp(const wchar_t* a, const wchar_t* b)
{
    if (!a) a = L"";
    if (!b) b = L"";
    for (;; ++a, ++b) {
        wchar_t ca = *a, cb = *b;
        // Equal characters skip the locale calls; only a mismatching pair is lowered and compared
        // again.
        if (ca != cb) {
            // Only upper-case characters are lowered, so 'A' against 'a' becomes 'a' against 'a'
            // and the loop goes on.
            if (std::iswupper(static_cast<wint_t>(ca))) ca = KZ_ToLower(ca);
            if (std::iswupper(static_cast<wint_t>(cb))) cb = KZ_ToLower(cb);
            if (ca != cb) {
                // Both values are widened to 64 bits and the result is clamped, because the
                // difference of two 32-bit wchar_t values can exceed int. L'b' against L'a' gives
                // 1.
                const long long d = (long long)ca - (long long)cb;
                if (d > INT_MAX) return INT_MAX;
                if (d < INT_MIN) return INT_MIN;
                return (int)d;
            }
        }
        // This is reached only when ca equals cb after lowering, so a 0 here means both texts
        // ended together.
        if (ca == 0) return 0;
    }
}

int kzstr::CharOps<char>::CmpNoCase(const char* a, const char* b)
{
    // Uses POSIX strcasecmp from <strings.h>, which folds single bytes by the current locale.
    return strcasecmp(a, b);
}

namespace kzstr {

// One multibyte sequence at p (at most 16 of the `left` bytes offered):
// its length and character, or 0 for a byte that starts no valid sequence.
// Every character set a locale of the system library can use keeps ASCII
// as it is, so those bytes skip the conversion call.
static size_t DecodeOne(const char* p, size_t left, wchar_t* out)
{
    if (static_cast<unsigned char>(*p) < 0x80) {
        *out = static_cast<wchar_t>(*p);
        return 1;
    }
    // A fresh state per call decodes each sequence on its own; no shift state is carried from one
    // character to the next.
    std::mbstate_t st{};
    const size_t r = std::mbrtowc(out, p, left < 16 ? left : 16, &st);
    // An invalid sequence (-1), an incomplete one within the offered bytes (-2) and a decoded null
    // character (0) all return 0, so the caller treats the first byte as undecodable.
    if (r == (size_t)-1 || r == (size_t)-2 || r == 0) return 0;
    return r;
}

wchar_t* MbToWide(const char* text, size_t* count)
{
    if (!text) text = "";
    const size_t bytes = std::strlen(text);
    size_t n = 0;
    // The first pass steps exactly as the second does, one character per decoded sequence or per
    // bad byte, so n is the exact count to allocate.
    for (size_t i = 0; i < bytes;) {
        wchar_t c;
        const size_t k = DecodeOne(text + i, bytes - i, &c);
        i += k ? k : 1;
        ++n;
    }
    wchar_t* out = static_cast<wchar_t*>(CKzAlloc::Alloc(1, (n + 1) * sizeof(wchar_t)));
    if (!out) throw std::bad_alloc();
    size_t w = 0;
    // w < n keeps writes inside the block counted in the first pass. In a UTF-8 locale "a\xFFb"
    // gives three characters, L"a?b".
    for (size_t i = 0; i < bytes && w < n;) {
        wchar_t c;
        const size_t k = DecodeOne(text + i, bytes - i, &c);
        out[w++] = k ? c : L'?';
        i += k ? k : 1;
    }
    out[w] = 0;
    if (count) *count = w;
    return out;
}

char* WideToMb(const wchar_t* text, size_t* count)
{
    if (!text) text = L"";
    // tmp holds the longest sequence wcrtomb may write for one character (MB_LEN_MAX), and never
    // fewer than 16 bytes.
    char tmp[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
    size_t n = 0;
    for (const wchar_t* p = text; *p; ++p) {
        if (static_cast<unsigned>(*p) < 0x80) {
            ++n;
            continue;
        }
        std::mbstate_t st{};
        const size_t k = std::wcrtomb(tmp, *p, &st);
        // A character the locale cannot encode is counted as one byte, for the '?' the second pass
        // writes.
        n += (k == (size_t)-1) ? 1 : k;
    }
    char* out = static_cast<char*>(CKzAlloc::Alloc(1, n + 1));
    if (!out) throw std::bad_alloc();
    size_t w = 0;
    for (const wchar_t* p = text; *p; ++p) {
        if (static_cast<unsigned>(*p) < 0x80) {
            out[w++] = static_cast<char>(*p);
            continue;
        }
        std::mbstate_t st{};
        const size_t k = std::wcrtomb(tmp, *p, &st);
        if (k == (size_t)-1) {
            out[w++] = '?';
        } else {
            std::memcpy(out + w, tmp, k);
            w += k;
        }
    }
    out[w] = 0;
    if (count) *count = w;
    return out;
}

wchar_t* RewriteWideFormat(const wchar_t* fmt, size_t* count)
{
    // fmt must not be null, because wcslen is called on it directly.
    const size_t n = std::wcslen(fmt);
    // Each "%s" grows by one character at most: "%ls".
    wchar_t* out = static_cast<wchar_t*>(CKzAlloc::Alloc(0, (n + n / 2 + 2) * sizeof(wchar_t)));
    // Worst case: "%s%s" has n = 4, so the block holds 8 characters; the output "%ls%ls" uses 6
    // plus the terminator.
    if (!out) throw std::bad_alloc();
    size_t w = 0;
    size_t i = 0;
    auto isDigit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
    while (i < n) {
        const wchar_t c = fmt[i++];
        out[w++] = c;
        if (c != L'%') continue;
        // "%%" is copied whole so that its second '%' does not start a conversion.
        if (i < n && fmt[i] == L'%') {
            out[w++] = fmt[i++];
            continue;
        }
        // Argument position ("1$"), flags, width, precision, length modifiers.
        size_t j = i;
        while (j < n && isDigit(fmt[j])) ++j;
        // Digits are an argument position only when '$' follows them; otherwise they are left for
        // the width loop below. "%2$s" becomes "%2$ls".
        if (j < n && j > i && fmt[j] == L'$') {
            while (i <= j) out[w++] = fmt[i++];
        }
        while (i < n && std::wcschr(L"-+ #0'I", fmt[i])) out[w++] = fmt[i++];
        // A '*' width may name its argument, as in "*3$".
        if (i < n && fmt[i] == L'*') {
            out[w++] = fmt[i++];
            while (i < n && (isDigit(fmt[i]) || fmt[i] == L'$')) out[w++] = fmt[i++];
        }
        while (i < n && isDigit(fmt[i])) out[w++] = fmt[i++];
        // Precision: '.' followed by '*', digits or a positional '$' form.
        if (i < n && fmt[i] == L'.') {
            out[w++] = fmt[i++];
            if (i < n && fmt[i] == L'*') out[w++] = fmt[i++];
            while (i < n && (isDigit(fmt[i]) || fmt[i] == L'$')) out[w++] = fmt[i++];
        }
        // Any length modifier leaves the conversion as written, so "%ls" and "%hs" pass through
        // unchanged.
        bool modifier = false;
        while (i < n && std::wcschr(L"hlLqjzt", fmt[i])) {
            out[w++] = fmt[i++];
            modifier = true;
        }
        // A specifier cut off at the end of fmt is copied as far as it goes.
        if (i >= n) break;
        const wchar_t conv = fmt[i++];
        // vswprintf reads a plain %s argument as narrow, so %s becomes %ls to take a wide text.
        if (conv == L's' && !modifier) {
            out[w++] = L'l';
            out[w++] = L's';
        } else if (conv == L'S' && !modifier) {
            out[w++] = L's';
        } else {
            out[w++] = conv;
        }
    }
    out[w] = 0;
    if (count) *count = w;
    return out;
}

}  // namespace kzstr
