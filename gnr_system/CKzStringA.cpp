// Narrow copy-on-write string.
#include "gnr_system/CKzStringImpl.inl"

// ImplA holds the shared algorithms for the narrow class; every CKzStringA member below forwards
// to it.
typedef KzStringImpl<CKzStringA> ImplA;

namespace {
// 16 zero bytes: the 15 characters of capacity given to the shared buffer plus its terminator.
char g_EmptyCharsA[16] = {};
}  // namespace

// The process-wide empty narrow text: constant-initialised, so it exists
// before any static constructor of the library or of a host runs; never freed.
constinit SKzStrBuffA CKzStringA::ms_SharedEmptyBuffA_(g_EmptyCharsA, 15);

// Gives the template the narrow shared empty buffer. Its two-argument constructor set the static
// bit, so it stays out of reference counting.
template <>
SKzStrBuffA* KzStringImpl<CKzStringA>::SharedEmpty()
{
    return &CKzStringA::ms_SharedEmptyBuffA_;
}

namespace {
// Null gives 0 and a longer text gives INT_MAX; the building operators use it only to size their
// reservation.
int NarrowLen(const char* text)
{
    if (!text) return 0;
    const size_t n = std::strlen(text);
    return n > (size_t)INT_MAX ? INT_MAX : (int)n;
}

// Appends wide text converted by the current locale.
bool AppendWide(CKzStringA& s, const wchar_t* text)
{
    // A null or empty text appends nothing and reports success without calling the converter.
    if (!text || !*text) return true;
    size_t n = 0;
    // n receives the converted byte count, with unconvertible characters already turned into '?',
    // so Append gets an exact length.
    const kzstr::FreeOnExit mb(kzstr::WideToMb(text, &n));
    return ImplA::Append(s, static_cast<const char*>(mb.p), (long long)n);
}

// The string becomes wide text converted by the current locale.
void AssignWide(CKzStringA& s, const wchar_t* text)
{
    // A null or empty wide text empties the string instead of converting.
    if (!text || !*text) {
        ImplA::Empty(s);
        return;
    }
    size_t n = 0;
    const kzstr::FreeOnExit mb(kzstr::WideToMb(text, &n));
    ImplA::AssignChars(s, static_cast<const char*>(mb.p), (long long)n);
}

int FormatNarrow(CKzStringA& s, const char* fmt, va_list args, bool append)
{
    // A null format fails before anything is formatted, and the string keeps its text.
    if (!fmt) return KZ_FAIL;
    // The first attempt writes at most 511 characters plus the terminator into this stack block.
    char stackBlock[512];
    // A first attempt on the stack; its result gives the exact room for a
    // second. (The room does not depend on the string's own length: sizing
    // it by that made every append to a long string allocate and clear a
    // block as long as the whole string.)
    size_t work = sizeof(stackBlock) - 1;
    char* out = stackBlock;
    va_list ap;
    // vsnprintf consumes the va_list it is given, so each pass works on its own copy and args
    // stays intact for the second pass.
    va_copy(ap, args);
    int r = std::vsnprintf(out, work + 1, fmt, ap);
    va_end(ap);
    kzstr::FreeOnExit block(nullptr);
    // vsnprintf reports the full length it needed. An output of 700 characters gives r = 700 >
    // 511, so 701 bytes are allocated and formatting runs again.
    if (r >= 0 && (size_t)r > work) {
        // The first attempt told the exact size: one more pass fits it.
        block.p = CKzAlloc::Alloc(0, (size_t)r + 1);
        if (!block.p) throw std::bad_alloc();
        out = static_cast<char*>(block.p);
        va_copy(ap, args);
        const int r2 = std::vsnprintf(out, (size_t)r + 1, fmt, ap);
        va_end(ap);
        // The second pass must yield the same length as the first; any other result is treated as
        // a failure.
        r = r2 == r ? r2 : -1;
    }
    // A negative result from vsnprintf, such as an encoding error, gives KZ_FAIL with the string
    // unchanged.
    if (r < 0) return KZ_FAIL;
    // append selects between adding the r formatted characters to the text and replacing the text
    // with them.
    return ImplA::TakeFormatted(s, out, r, append);
}
}  // namespace

// ---- construction, assignment, storage --------------------------------------
CKzStringA::CKzStringA() : m_pBuff(&ms_SharedEmptyBuffA_), m_pStr(g_EmptyCharsA) {}

// The constructors that allocate first delegate to the default one: when a
// later step throws std::bad_alloc, the destructor then releases what was
// reserved.
CKzStringA::CKzStringA(int n) : CKzStringA()
{
    ImplA::Reserve(*this, n);
}

CKzStringA::CKzStringA(const CKzStringA& other) : m_pBuff(other.m_pBuff), m_pStr(other.m_pStr)
{
    // The copy shares the other string's buffer; AddRef records one more user instead of copying
    // characters.
    ImplA::AddRef(m_pBuff);
}

CKzStringA::CKzStringA(CKzStringA&& other) noexcept : m_pBuff(other.m_pBuff), m_pStr(other.m_pStr)
{
    // other is reset to the empty state, so its destructor releases nothing that now belongs to
    // this string.
    ImplA::InitEmpty(other);
}

CKzStringA::CKzStringA(const char* text, int n) : CKzStringA()
{
    // The reservation comes first, so the appended text fills a block of at least n characters.
    ImplA::Reserve(*this, n);
    ImplA::AppendText(*this, text);
}

CKzStringA::CKzStringA(const wchar_t* text, int n) : CKzStringA()
{
    ImplA::Reserve(*this, n);
    AppendWide(*this, text);
}

CKzStringA::~CKzStringA()
{
    // Drops this string's use of the buffer; the shared empty buffer is never counted, so it is
    // never freed here.
    ImplA::Release(m_pBuff);
}

CKzStringA& CKzStringA::operator=(const CKzStringA& other)
{
    ImplA::Copy(*this, other);
    return *this;
}

CKzStringA& CKzStringA::operator=(CKzStringA&& other) noexcept
{
    ImplA::Move(*this, other);
    return *this;
}

CKzStringA& CKzStringA::operator=(const char* text)
{
    ImplA::AssignText(*this, text);
    return *this;
}

CKzStringA& CKzStringA::operator=(const wchar_t* text)
{
    // The conversion happens in a temporary first. If it throws std::bad_alloc, *this is
    // untouched; Copy then shares the result.
    CKzStringA tmp(text);
    ImplA::Copy(*this, tmp);
    return *this;
}

CKzStringA& CKzStringA::operator=(char c)
{
    // A count of 0 for c == 0 makes assigning '\0' give an empty string.
    ImplA::AssignChars(*this, &c, c != 0 ? 1 : 0);
    return *this;
}

CKzStringA& CKzStringA::operator=(wchar_t c)
{
    // A two-element text lets the single character go through the locale conversion; L'\0' empties
    // the string through AssignWide's empty check.
    const wchar_t text[2] = {c, 0};
    AssignWide(*this, text);
    return *this;
}

void CKzStringA::Empty()
{
    ImplA::Empty(*this);
}

void CKzStringA::Reset()
{
    ImplA::Reset(*this);
}

char* CKzStringA::Preallocate(int n)
{
    return ImplA::Preallocate(*this, n);
}

// ---- reading -----------------------------------------------------------------
CKzStringA CKzStringA::Mid(int start, int count) const
{
    return ImplA::Mid(*this, start, count);
}

CKzStringA CKzStringA::Left(int n) const
{
    return ImplA::Left(*this, n);
}

CKzStringA CKzStringA::Right(int n) const
{
    return ImplA::Right(*this, n);
}

int CKzStringA::CopyToBufferW(wchar_t* dst, int size) const
{
    // A null buffer or a size below 1 fails before any conversion is done.
    if (!dst || size < 1) return KZ_FAIL;
    size_t n = 0;
    // The whole text is converted to wide form first; the wide CopyOut then copies min(characters,
    // size - 1) of it and a terminator.
    const kzstr::FreeOnExit w(kzstr::MbToWide(m_pStr, &n));
    return KzStringImpl<CKzStringW>::CopyOut(static_cast<const wchar_t*>(w.p), n, dst, size);
}

int CKzStringA::CopyToBufferA(char* dst, int size) const
{
    return ImplA::CopyOut(m_pStr, (size_t)m_pBuff->m_iLength, dst, size);
}

// ---- changing ----------------------------------------------------------------
int CKzStringA::SetAt(int i, char c)
{
    return ImplA::SetAt(*this, i, c);
}

int CKzStringA::TruncateAt(int i)
{
    return ImplA::TruncateAt(*this, i);
}

int CKzStringA::Delete(int start, int count)
{
    return ImplA::Delete(*this, start, count);
}

int CKzStringA::DeleteLeft(int n)
{
    // A negative count is refused here; otherwise removing from the left is Delete from index 0.
    if (n < 0) return KZ_ERR_INDEX;
    return ImplA::Delete(*this, 0, n);
}

int CKzStringA::DeleteRight(int n)
{
    return ImplA::DeleteRight(*this, n);
}

CKzStringA& CKzStringA::TrimLeft(const char* set)
{
    ImplA::TrimLeft(*this, set);
    return *this;
}

CKzStringA& CKzStringA::TrimRight(const char* set)
{
    ImplA::TrimRight(*this, set);
    return *this;
}

CKzStringA& CKzStringA::Trim(const char* set)
{
    ImplA::Trim(*this, set);
    return *this;
}

int CKzStringA::Remove(char c)
{
    return ImplA::Remove(*this, c);
}

CKzStringA& CKzStringA::MakeLower()
{
    // Map applies the narrow Lower function to the characters.
    ImplA::Map(*this, kzstr::CharOps<char>::Lower);
    return *this;
}

CKzStringA& CKzStringA::MakeUpper()
{
    ImplA::Map(*this, kzstr::CharOps<char>::Upper);
    return *this;
}

CKzStringA& CKzStringA::Insert(const char* text, int pos, int count)
{
    ImplA::Insert(*this, text, pos, count);
    return *this;
}

int CKzStringA::ReplaceAt(int pos, int count, const char* text)
{
    return ImplA::ReplaceAt(*this, pos, count, text);
}

int CKzStringA::Replace(const char* oldText, const char* newText)
{
    // The last argument selects case-insensitive matching: false here, true in ReplaceNoCase.
    return ImplA::Replace(*this, oldText, newText, false);
}

int CKzStringA::ReplaceNoCase(const char* oldText, const char* newText)
{
    return ImplA::Replace(*this, oldText, newText, true);
}

CKzStringA& CKzStringA::EndInSlash()
{
    // GetLastChar returns 0 for an empty string, so an empty string becomes a single backslash.
    if (GetLastChar() != '\\') AddChar('\\');
    return *this;
}

// ---- appending ---------------------------------------------------------------
CKzStringA& CKzStringA::operator+=(const CKzStringA& s)
{
    return AddString(s);
}

CKzStringA& CKzStringA::operator+=(const char* text)
{
    ImplA::AppendText(*this, text);
    return *this;
}

CKzStringA& CKzStringA::operator+=(const wchar_t* text)
{
    AppendWide(*this, text);
    return *this;
}

CKzStringA& CKzStringA::operator+=(char c)
{
    return AddChar(c);
}

CKzStringA& CKzStringA::AddString(const CKzStringA& s)
{
    // A copy of the argument keeps its characters alive and, for s += s,
    // makes the change happen in a fresh buffer.
    CKzStringA hold(s);
    // Appends exactly hold's length, read from its buffer, with no scan for a terminator.
    ImplA::Append(*this, hold.m_pStr, hold.m_pBuff->m_iLength);
    return *this;
}

CKzStringA& CKzStringA::AddString(const char* text)
{
    ImplA::AppendText(*this, text);
    return *this;
}

CKzStringA& CKzStringA::AddString(const wchar_t* text)
{
    AppendWide(*this, text);
    return *this;
}

CKzStringA& CKzStringA::AddChar(char c)
{
    // A zero character would end the text, so it is never stored.
    if (c != 0) ImplA::AppendOne(*this, c);
    return *this;
}

CKzStringA& CKzStringA::AddChar(wchar_t c)
{
    // A wide 0 adds nothing; any other character is converted by the locale and may add several
    // bytes, or '?' when it cannot be converted.
    if (c == 0) return *this;
    const wchar_t text[2] = {c, 0};
    AppendWide(*this, text);
    return *this;
}

CKzStringA& CKzStringA::AddChars(const char* text, int count)
{
    // A null text or a count of 0 adds nothing; a negative count adds the whole text.
    if (!text || count == 0) return *this;
    if (count < 0) return AddString(text);
    // The text may end before count: read no further than its terminator.
    int n = 0;
    while (n < count && text[n]) ++n;
    // n stops at the terminator, so AddChars("ab", 5) appends just "ab".
    ImplA::Append(*this, text, n);
    return *this;
}

// ---- searching ---------------------------------------------------------------
int CKzStringA::Find(char c, int start) const
{
    return ImplA::Find(*this, c, start);
}

int CKzStringA::Find(const char* text, int start) const
{
    return ImplA::Find(*this, text, start);
}

int CKzStringA::FindNoCase(char c, int start) const
{
    return ImplA::FindNoCase(*this, c, start);
}

int CKzStringA::FindNoCase(const char* text, int start) const
{
    return ImplA::FindNoCase(*this, text, start);
}

int CKzStringA::ReverseFind(char c, int start) const
{
    // false selects case-sensitive matching; ReverseFindNoCase passes true.
    return ImplA::ReverseFind(*this, c, start, false);
}

int CKzStringA::ReverseFindNoCase(char c, int start) const
{
    return ImplA::ReverseFind(*this, c, start, true);
}

int CKzStringA::FindOneOf(const char* set, int start) const
{
    return ImplA::FindOneOf(*this, set, start);
}

// ---- comparing ---------------------------------------------------------------
int CKzStringA::Compare(const char* text) const
{
    return ImplA::Compare(*this, text);
}

int CKzStringA::CompareNoCase(const char* text) const
{
    return ImplA::CompareNoCase(*this, text);
}

bool CKzStringA::Equals(const CKzStringA& s) const
{
    return ImplA::Equals(*this, s);
}

bool CKzStringA::Equals(const char* text) const
{
    return Compare(text) == 0;
}

bool CKzStringA::Equals(const wchar_t* text) const
{
    // The wide text is converted to a narrow temporary and compared through its const char*
    // conversion.
    return Compare(CKzStringA(text)) == 0;
}

bool CKzStringA::Less(const CKzStringA& s) const
{
    // Compares against the other string's characters, so it agrees with Compare on every text.
    return Compare(s.m_pStr) < 0;
}

bool CKzStringA::Less(const char* text) const
{
    return Compare(text) < 0;
}

bool CKzStringA::Less(const wchar_t* text) const
{
    return Compare(CKzStringA(text)) < 0;
}

bool CKzStringA::LessEqual(const CKzStringA& s) const
{
    return Compare(s.m_pStr) <= 0;
}

bool CKzStringA::LessEqual(const char* text) const
{
    return Compare(text) <= 0;
}

bool CKzStringA::LessEqual(const wchar_t* text) const
{
    return Compare(CKzStringA(text)) <= 0;
}

// ---- formatting --------------------------------------------------------------
int CKzStringA::Format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // args is ended here after FormatNarrow has worked on its copies of it.
    const int r = FormatNarrow(*this, fmt, args, false);
    va_end(args);
    return r;
}

int CKzStringA::FormatV(const char* fmt, va_list args)
{
    return FormatNarrow(*this, fmt, args, false);
}

int CKzStringA::AppendFormat(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = FormatNarrow(*this, fmt, args, true);
    va_end(args);
    return r;
}

CKzStringA& CKzStringA::AddInt(int n)
{
    // Goes through AppendFormat, so a failure leaves the string unchanged and reports nothing to
    // the caller.
    AppendFormat("%d", n);
    return *this;
}

CKzStringA& CKzStringA::AddDouble(double x, int digits)
{
    // Beyond this no double has further significant decimals.
    if (digits > 1100) digits = 1100;
    // The precision is passed as an int argument through "%.*f"; a large value is formatted in the
    // heap block that FormatNarrow sizes from its first pass.
    AppendFormat("%.*f", digits, x);
    return *this;
}

// ---- building operators ------------------------------------------------------
CKzStringA operator+(const CKzStringA& a, const CKzStringA& b)
{
    // r starts with a reservation computed by kzstr::SumHint from both lengths; a and b are then
    // appended in order.
    CKzStringA r(kzstr::SumHint(a.GetLength(), b.GetLength()));
    r += a;
    r += b;
    return r;
}

CKzStringA operator+(const char* a, const CKzStringA& b)
{
    CKzStringA r(kzstr::SumHint(NarrowLen(a), b.GetLength()));
    r += a;
    r += b;
    return r;
}

CKzStringA operator+(const CKzStringA& a, const char* b)
{
    CKzStringA r(kzstr::SumHint(a.GetLength(), NarrowLen(b)));
    r += a;
    r += b;
    return r;
}

CKzStringA operator+(char a, const CKzStringA& b)
{
    CKzStringA r(kzstr::SumHint(1, b.GetLength()));
    // AddChar is used so that a '\0' adds nothing: '\0' + b equals b.
    r.AddChar(a);
    r += b;
    return r;
}

CKzStringA operator+(const CKzStringA& a, char b)
{
    CKzStringA r(kzstr::SumHint(a.GetLength(), 1));
    r += a;
    r.AddChar(b);
    return r;
}
