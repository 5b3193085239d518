// Wide copy-on-write string.
#include "gnr_system/CKzStringImpl.inl"

// Every operation below hands its work to KzStringImpl instantiated for this class. The same
// template also serves the narrow class that CopyToBufferA uses.
typedef KzStringImpl<CKzStringW> ImplW;

namespace {
// The process-wide empty wide text: constant-initialised, so it exists before
// any static constructor of the library or of a host runs, and never freed.
wchar_t g_EmptyCharsW[16] = {};
// The default constructor, init_empty and SharedEmpty all hand out this one buffer, so making an
// empty string allocates nothing.
constinit SKzStrBuffW g_SharedEmptyBuffW(g_EmptyCharsW, 15);
}  // namespace

// Returns the same shared buffer that the default constructor installs.
SKzStrBuffW* CKzStringW::init_empty()
{
    return &g_SharedEmptyBuffW;
}

// Template code that asks for the empty buffer gets, through this specialisation, the one the
// constructors here install.
template <>
SKzStrBuffW* KzStringImpl<CKzStringW>::SharedEmpty()
{
    return &g_SharedEmptyBuffW;
}

namespace {
// Appends narrow text converted by the current locale.
bool AppendMb(CKzStringW& s, const char* text)
{
    // Null and empty text append nothing and report success without calling the converter.
    if (!text || !*text) return true;
    size_t n = 0;
    // n receives the converted length from MbToWide. FreeOnExit frees the converted block on
    // return, also when Append throws.
    const kzstr::FreeOnExit w(kzstr::MbToWide(text, &n));
    return ImplW::Append(s, static_cast<const wchar_t*>(w.p), (long long)n);
}

// The string becomes narrow text converted by the current locale.
void AssignMb(CKzStringW& s, const char* text)
{
    // Null or empty text empties the string without a conversion.
    if (!text || !*text) {
        ImplW::Empty(s);
        return;
    }
    size_t n = 0;
    const kzstr::FreeOnExit w(kzstr::MbToWide(text, &n));
    ImplW::AssignChars(s, static_cast<const wchar_t*>(w.p), (long long)n);
}

// Each 16-bit unit is widened to one wchar_t as it is, with no decoding of pairs. A null or empty
// text appends nothing and reports success.
bool Append16(CKzStringW& s, const unsigned short* text)
{
    if (!text) return true;
    size_t n = 0;
    while (text[n]) ++n;
    if (n == 0) return true;
    const int len = s.GetLength();
    // The sum is taken in long long so that a long string plus a long text cannot wrap an int
    // before Writable sees it. On false nothing is written.
    if (!ImplW::Writable(s, (long long)len + (long long)n)) return false;
    // Writing through the const pointer relies on Writable having given this string room for len +
    // n characters in a buffer it may change.
    wchar_t* p = const_cast<wchar_t*>(s.GetString()) + len;
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<wchar_t>(text[i]);
    // The new length is recorded only after all n characters are in place.
    ImplW::SetLength(s, (int)(len + n));
    return true;
}

int FormatWide(CKzStringW& s, const wchar_t* fmt, va_list args, bool append)
{
    // A null format fails with KZ_FAIL and leaves the string as it was.
    if (!fmt) return KZ_FAIL;
    size_t flen = 0;
    // vswprintf is given the rewritten copy of fmt, not fmt itself. flen is that copy's length,
    // and the copy is freed on return.
    const kzstr::FreeOnExit rewritten(kzstr::RewriteWideFormat(fmt, &flen));
    const wchar_t* rfmt = static_cast<const wchar_t*>(rewritten.p);
    // The room formatting needs does not depend on the string's own length:
    // sizing it by that made every append to a long string allocate and
    // clear a block as long as the whole string.
    size_t work = 0;
    // The first try gets at least 255 characters or the format's own length. A 40-character format
    // starts at 255 and fits the 256-slot stack block; a 300-character one starts at 300 and goes
    // to the heap.
    if (work < flen) work = flen;
    if (work < 255) work = 255;
    wchar_t stackBlock[256];
    kzstr::FreeOnExit block(nullptr);
    int result = KZ_FAIL;
    for (;;) {
        wchar_t* out = stackBlock;
        // Only sizes above the stack block use the heap. The previous heap block is freed before a
        // larger one is taken, and a failed allocation throws.
        if (work + 1 > sizeof(stackBlock) / sizeof(stackBlock[0])) {
            CKzAlloc::Free(block.p);
            block.p = CKzAlloc::Alloc(0, (work + 1) * sizeof(wchar_t));
            if (!block.p) throw std::bad_alloc();
            out = static_cast<wchar_t*>(block.p);
        }
        va_list ap;
        // Each try works on its own copy of the arguments, since vswprintf consumes the list it is
        // given and args must stay fresh for the next try.
        va_copy(ap, args);
        errno = 0;
        // vswprintf returns -1 when the output does not fit, without telling the size needed. So a
        // -1 with errno clear is taken as too little room and work doubles: 255, 510, 1020 and so
        // on.
        const int r = std::vswprintf(out, work + 1, rfmt, ap);
        va_end(ap);
        if (r >= 0) {
            // On success r counts the characters written, without the terminator. The append flag
            // chooses, as Format or AppendFormat ask, whether they replace the current text or
            // follow it.
            result = ImplW::TakeFormatted(s, out, r, append);
            break;
        }
        // -1 with errno set is a conversion the system library cannot do (an
        // argument the locale cannot convert): more room would not help.
        if (errno != 0 || work >= (size_t)INT_MAX / 2) break;
        // Doubling stops once work reaches INT_MAX / 2, so it cannot overflow and the loop always
        // ends.
        work *= 2;
    }
    // KZ_FAIL when no try succeeded; in that case this function has not touched the string.
    return result;
}
}  // namespace

// ---- construction, assignment, storage --------------------------------------
CKzStringW::CKzStringW() : m_pBuff(&g_SharedEmptyBuffW), m_pStr(g_EmptyCharsW) {}

// The constructors that allocate first delegate to the default one: when a
// later step throws std::bad_alloc, the destructor then releases what was
// reserved.
CKzStringW::CKzStringW(int n) : CKzStringW()
{
    // n is only a capacity hint; the string stays empty.
    ImplW::Reserve(*this, n);
}

CKzStringW::CKzStringW(const CKzStringW& other) : m_pBuff(other.m_pBuff), m_pStr(other.m_pStr)
{
    // Copying shares the other string's buffer and counts one more reference instead of copying
    // characters.
    ImplW::AddRef(m_pBuff);
}

CKzStringW::CKzStringW(CKzStringW&& other) noexcept : m_pBuff(other.m_pBuff), m_pStr(other.m_pStr)
{
    // The moved-from string is pointed back at the shared empty buffer, so its destructor releases
    // nothing that now belongs to this one.
    ImplW::InitEmpty(other);
}

CKzStringW::CKzStringW(const wchar_t* text, int n) : CKzStringW()
{
    ImplW::Reserve(*this, n);
    ImplW::AppendText(*this, text);
}

CKzStringW::CKzStringW(const unsigned short* text, int n) : CKzStringW()
{
    ImplW::Reserve(*this, n);
    Append16(*this, text);
}

CKzStringW::CKzStringW(const char* text, int n) : CKzStringW()
{
    ImplW::Reserve(*this, n);
    AppendMb(*this, text);
}

CKzStringW::~CKzStringW()
{
    // Drops this string's reference to its buffer.
    ImplW::Release(m_pBuff);
}

CKzStringW& CKzStringW::operator=(const CKzStringW& other)
{
    ImplW::Copy(*this, other);
    return *this;
}

CKzStringW& CKzStringW::operator=(CKzStringW&& other) noexcept
{
    ImplW::Move(*this, other);
    return *this;
}

CKzStringW& CKzStringW::operator=(const wchar_t* text)
{
    ImplW::AssignText(*this, text);
    return *this;
}

CKzStringW& CKzStringW::operator=(const char* text)
{
    // The text is converted into a temporary first, so the whole conversion is done before this
    // string changes.
    CKzStringW tmp(text);
    ImplW::Copy(*this, tmp);
    return *this;
}

CKzStringW& CKzStringW::operator=(const unsigned short* text)
{
    CKzStringW tmp(text);
    ImplW::Copy(*this, tmp);
    return *this;
}

CKzStringW& CKzStringW::operator=(wchar_t c)
{
    // A nul character gives an empty string, not a one-character string holding a terminator.
    ImplW::AssignChars(*this, &c, c != 0 ? 1 : 0);
    return *this;
}

CKzStringW& CKzStringW::operator=(char c)
{
    // One narrow character goes through the locale conversion like any narrow text; a 0 gives an
    // empty string.
    const char text[2] = {c, 0};
    AssignMb(*this, text);
    return *this;
}

void CKzStringW::Empty()
{
    ImplW::Empty(*this);
}

void CKzStringW::Reset()
{
    ImplW::Reset(*this);
}

wchar_t* CKzStringW::Preallocate(int n)
{
    return ImplW::Preallocate(*this, n);
}

// ---- reading -----------------------------------------------------------------
CKzStringW CKzStringW::Mid(int start, int count) const
{
    return ImplW::Mid(*this, start, count);
}

CKzStringW CKzStringW::Left(int n) const
{
    return ImplW::Left(*this, n);
}

CKzStringW CKzStringW::Right(int n) const
{
    return ImplW::Right(*this, n);
}

int CKzStringW::CopyToBufferW(wchar_t* dst, int size) const
{
    return ImplW::CopyOut(m_pStr, (size_t)m_pBuff->m_iLength, dst, size);
}

int CKzStringW::CopyToBufferA(char* dst, int size) const
{
    // A missing or zero-size buffer fails before any conversion. Otherwise the whole string is
    // converted before CopyOut is given the result.
    if (!dst || size < 1) return KZ_FAIL;
    size_t n = 0;
    const kzstr::FreeOnExit mb(kzstr::WideToMb(m_pStr, &n));
    return KzStringImpl<CKzStringA>::CopyOut(static_cast<const char*>(mb.p), n, dst, size);
}

// ---- changing ----------------------------------------------------------------
int CKzStringW::SetAt(int i, wchar_t c)
{
    return ImplW::SetAt(*this, i, c);
}

int CKzStringW::TruncateAt(int i)
{
    return ImplW::TruncateAt(*this, i);
}

int CKzStringW::Delete(int start, int count)
{
    return ImplW::Delete(*this, start, count);
}

int CKzStringW::DeleteLeft(int n)
{
    // A negative count is rejected here; otherwise this is Delete from position 0.
    if (n < 0) return KZ_ERR_INDEX;
    return ImplW::Delete(*this, 0, n);
}

int CKzStringW::DeleteRight(int n)
{
    return ImplW::DeleteRight(*this, n);
}

CKzStringW& CKzStringW::TrimLeft(const wchar_t* set)
{
    ImplW::TrimLeft(*this, set);
    return *this;
}

CKzStringW& CKzStringW::TrimRight(const wchar_t* set)
{
    ImplW::TrimRight(*this, set);
    return *this;
}

CKzStringW& CKzStringW::Trim(const wchar_t* set)
{
    ImplW::Trim(*this, set);
    return *this;
}

int CKzStringW::Remove(wchar_t c)
{
    return ImplW::Remove(*this, c);
}

CKzStringW& CKzStringW::MakeLower()
{
    ImplW::Map(*this, KZ_ToLower);
    return *this;
}

CKzStringW& CKzStringW::MakeUpper()
{
    ImplW::Map(*this, KZ_ToUpper);
    return *this;
}

CKzStringW& CKzStringW::Insert(const wchar_t* text, int pos, int count)
{
    ImplW::Insert(*this, text, pos, count);
    return *this;
}

int CKzStringW::ReplaceAt(int pos, int count, const wchar_t* text)
{
    return ImplW::ReplaceAt(*this, pos, count, text);
}

int CKzStringW::Replace(const wchar_t* oldText, const wchar_t* newText)
{
    return ImplW::Replace(*this, oldText, newText, false);
}

int CKzStringW::ReplaceNoCase(const wchar_t* oldText, const wchar_t* newText)
{
    return ImplW::Replace(*this, oldText, newText, true);
}

CKzStringW& CKzStringW::EndInSlash()
{
    // A backslash is added only when the last character is not one already, so calling this twice
    // adds a single backslash.
    if (GetLastChar() != L'\\') AddChar(L'\\');
    return *this;
}

// ---- appending ---------------------------------------------------------------
CKzStringW& CKzStringW::operator+=(const CKzStringW& s)
{
    return AddString(s);
}

CKzStringW& CKzStringW::operator+=(const wchar_t* text)
{
    ImplW::AppendText(*this, text);
    return *this;
}

CKzStringW& CKzStringW::operator+=(const char* text)
{
    AppendMb(*this, text);
    return *this;
}

CKzStringW& CKzStringW::operator+=(const unsigned short* text)
{
    Append16(*this, text);
    return *this;
}

CKzStringW& CKzStringW::operator+=(wchar_t c)
{
    return AddChar(c);
}

CKzStringW& CKzStringW::AddString(const CKzStringW& s)
{
    // A copy of the argument keeps its characters alive and, for s += s,
    // makes the change happen in a fresh buffer.
    CKzStringW hold(s);
    ImplW::Append(*this, hold.m_pStr, hold.m_pBuff->m_iLength);
    return *this;
}

CKzStringW& CKzStringW::AddString(const wchar_t* text)
{
    ImplW::AppendText(*this, text);
    return *this;
}

CKzStringW& CKzStringW::AddString(const char* text)
{
    AppendMb(*this, text);
    return *this;
}

CKzStringW& CKzStringW::AddString(const unsigned short* text)
{
    Append16(*this, text);
    return *this;
}

CKzStringW& CKzStringW::AddChar(wchar_t c)
{
    // A nul character appends nothing.
    if (c != 0) ImplW::AppendOne(*this, c);
    return *this;
}

CKzStringW& CKzStringW::AddChar(char c)
{
    const char text[2] = {c, 0};
    AppendMb(*this, text);
    return *this;
}

CKzStringW& CKzStringW::AddChars(const wchar_t* text, int count)
{
    // A null text or a zero count adds nothing; a negative count appends the whole text.
    if (!text || count == 0) return *this;
    if (count < 0) return AddString(text);
    // The text may end before count: read no further than its terminator.
    int n = 0;
    while (n < count && text[n]) ++n;
    // Example: AddChars(L"ab", 5) stops at the terminator and appends 2 characters.
    ImplW::Append(*this, text, n);
    return *this;
}

// ---- searching ---------------------------------------------------------------
int CKzStringW::Find(wchar_t c, int start) const
{
    return ImplW::Find(*this, c, start);
}

int CKzStringW::Find(const wchar_t* text, int start) const
{
    return ImplW::Find(*this, text, start);
}

int CKzStringW::FindNoCase(wchar_t c, int start) const
{
    return ImplW::FindNoCase(*this, c, start);
}

int CKzStringW::FindNoCase(const wchar_t* text, int start) const
{
    return ImplW::FindNoCase(*this, text, start);
}

int CKzStringW::ReverseFind(wchar_t c, int start) const
{
    return ImplW::ReverseFind(*this, c, start, false);
}

int CKzStringW::ReverseFindNoCase(wchar_t c, int start) const
{
    return ImplW::ReverseFind(*this, c, start, true);
}

int CKzStringW::FindOneOf(const wchar_t* set, int start) const
{
    return ImplW::FindOneOf(*this, set, start);
}

// ---- comparing ---------------------------------------------------------------
int CKzStringW::Compare(const wchar_t* text) const
{
    return ImplW::Compare(*this, text);
}

int CKzStringW::CompareNoCase(const wchar_t* text) const
{
    return ImplW::CompareNoCase(*this, text);
}

bool CKzStringW::Equals(const CKzStringW& s) const
{
    return ImplW::Equals(*this, s);
}

bool CKzStringW::Equals(const wchar_t* text) const
{
    // Equality here follows Compare's rules.
    return Compare(text) == 0;
}

bool CKzStringW::Equals(const char* text) const
{
    // The narrow text is converted by the current locale into a temporary string before the
    // comparison.
    return Compare(CKzStringW(text)) == 0;
}

bool CKzStringW::Less(const CKzStringW& s) const
{
    // Comparing against s.m_pStr reads s only up to its first nul.
    return Compare(s.m_pStr) < 0;
}

bool CKzStringW::Less(const wchar_t* text) const
{
    return Compare(text) < 0;
}

bool CKzStringW::Less(const char* text) const
{
    return Compare(CKzStringW(text)) < 0;
}

bool CKzStringW::LessEqual(const CKzStringW& s) const
{
    return Compare(s.m_pStr) <= 0;
}

bool CKzStringW::LessEqual(const wchar_t* text) const
{
    return Compare(text) <= 0;
}

bool CKzStringW::LessEqual(const char* text) const
{
    return Compare(CKzStringW(text)) <= 0;
}

// ---- formatting --------------------------------------------------------------
int CKzStringW::Format(const wchar_t* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = FormatWide(*this, fmt, args, false);
    va_end(args);
    return r;
}

int CKzStringW::FormatV(const wchar_t* fmt, va_list args)
{
    return FormatWide(*this, fmt, args, false);
}

int CKzStringW::AppendFormat(const wchar_t* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = FormatWide(*this, fmt, args, true);
    va_end(args);
    return r;
}

CKzStringW& CKzStringW::AddInt(int n)
{
    AppendFormat(L"%d", n);
    return *this;
}

CKzStringW& CKzStringW::AddDouble(double x, int digits)
{
    // Beyond this no double has further significant decimals.
    if (digits > 1100) digits = 1100;
    // The precision comes as an argument before the value, so digits 2 and 3.14159 give 3.14.
    AppendFormat(L"%.*f", digits, x);
    return *this;
}

// ---- building operators ------------------------------------------------------
CKzStringW operator+(const CKzStringW& a, const CKzStringW& b)
{
    // SumHint sizes the result from both lengths up front, before the two appends.
    CKzStringW r(kzstr::SumHint(a.GetLength(), b.GetLength()));
    r += a;
    r += b;
    return r;
}

CKzStringW operator+(const wchar_t* a, const CKzStringW& b)
{
    CKzStringW r(kzstr::SumHint(KZ_lstrlen(a), b.GetLength()));
    r += a;
    r += b;
    return r;
}

CKzStringW operator+(const CKzStringW& a, const wchar_t* b)
{
    CKzStringW r(kzstr::SumHint(a.GetLength(), KZ_lstrlen(b)));
    r += a;
    r += b;
    return r;
}

CKzStringW operator+(wchar_t a, const CKzStringW& b)
{
    // The character counts as length 1 in the hint even when it is nul and AddChar appends
    // nothing.
    CKzStringW r(kzstr::SumHint(1, b.GetLength()));
    r.AddChar(a);
    r += b;
    return r;
}

CKzStringW operator+(const CKzStringW& a, wchar_t b)
{
    CKzStringW r(kzstr::SumHint(a.GetLength(), 1));
    r += a;
    r.AddChar(b);
    return r;
}
