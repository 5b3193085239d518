// Writer of the lite-variant binary form and the UTF-16 helpers of the form.
#include "gnr_system/CKzLiteVariant.h"
#include "gnr_system/CKzAlloc.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Largest blob the writer builds; a request beyond it is a caller error, not a
// reason to ask the heap for absurd amounts.
const u64 kMaxBlob = u64(1) << 36;
// Names stop at 254 UTF-16 units, so the header's count byte, which holds the units plus a
// terminator, stays within 255.
const unsigned kMaxNameUnits = 254;

// True for a Unicode scalar value: below 0x110000 and outside the surrogate range 0xD800 to
// 0xDFFF.
inline bool isScalar(u32 c) { return c < 0xD800u || (c >= 0xE000u && c <= 0x10FFFFu); }

} // namespace

namespace kzlv {

void WideToUnits(const wchar_t* text, size_t len, std::u16string& out)
{
    out.clear();
    if (!text) return;
    // Converts len wide characters to UTF-16. Each non-scalar value becomes U+FFFD, and each value
    // from 0x10000 up becomes a surrogate pair. A null text gives an empty output. Example:
    // 0x1F600 less 0x10000 is 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
    // 0xDE00.
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        u32 c = (u32)text[i];
        if (!isScalar(c)) {
            out.push_back(u'\xFFFD');
        } else if (c < 0x10000u) {
            out.push_back((char16_t)c);
        } else {
            c -= 0x10000u;
            out.push_back((char16_t)(0xD800u + (c >> 10)));
            out.push_back((char16_t)(0xDC00u + (c & 0x3FFu)));
        }
    }
}

// Fills out with the UTF-16 units of a zero-terminated name, with no terminator, and returns their
// count, at most kMaxNameUnits; out must hold that many units. A null name gives 0, the same as an
// empty one, so both are written as unnamed.
unsigned NameUnits(const wchar_t* name, unsigned short* out)
{
    if (!name) return 0;
    unsigned n = 0;
    for (const wchar_t* p = name; *p; ++p) {
        u32 c = (u32)*p;
        if (!isScalar(c)) c = 0xFFFDu;
        if (c < 0x10000u) {
            if (n + 1 > kMaxNameUnits) break;
            out[n++] = (unsigned short)c;
        } else {
            // A pair that does not fit whole is dropped: a cut name must stay valid UTF-16.
            if (n + 2 > kMaxNameUnits) break;
            c -= 0x10000u;
            out[n++] = (unsigned short)(0xD800u + (c >> 10));
            out[n++] = (unsigned short)(0xDC00u + (c & 0x3FFu));
        }
    }
    return n;
}

// Decodes count UTF-16 units read with ld16 from p. A high surrogate followed by a low one becomes
// one character, and any other surrogate becomes U+FFFD. After a high surrogate that is followed
// by a non-low unit, that next unit is decoded on its own. Example: 0xD83D then 0xDE00 gives
// 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
void UnitsToWide(const u8* p, size_t count, std::wstring& out)
{
    out.clear();
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        u32 u = ld16(p + 2 * i);
        if (u < 0xD800u || u > 0xDFFFu) {
            out.push_back((wchar_t)u);
        } else if (u <= 0xDBFFu && i + 1 < count) {
            u32 l = ld16(p + 2 * (i + 1));
            if (l >= 0xDC00u && l <= 0xDFFFu) {
                out.push_back((wchar_t)(0x10000u + ((u - 0xD800u) << 10) + (l - 0xDC00u)));
                ++i;
            } else {
                out.push_back((wchar_t)0xFFFD);
            }
        } else {
            out.push_back((wchar_t)0xFFFD);
        }
    }
}

} // namespace kzlv

// The strict conversions give an empty output for a non-empty input only
// when memory ran out (invalid input still yields U+FFFD): that is thrown,
// never handed on as an empty text.
base::string16& GetQORWideStringFromSysString(base::string16& out, const wchar_t* text, int len)
{
    out.clear();
    if (!text) return out;
    // A len of zero or less takes the text up to its terminator.
    size_t n = len > 0 ? (size_t)len : wcslen(text);
    if (!base::WideToUTF16(text, n, &out) && n && out.empty()) throw std::bad_alloc();
    return out;
}

std::wstring& GetSysWideStringFromQORString(std::wstring& out, const unsigned short* text, int len)
{
    out.clear();
    if (!text) return out;
    // As above: a len of zero or less measures the text up to its zero unit.
    size_t n = len > 0 ? (size_t)len : base::c16len(text);
    if (!base::UTF16ToWide(text, n, &out) && n && out.empty()) throw std::bad_alloc();
    return out;
}

// An m_iLevel of -1 means no level is open; the buffer and the level stack are allocated on first
// use.
CKzLiteVariantW::CKzLiteVariantW()
    : m_pBuffer(nullptr), m_uiCapacity(0), m_uiUsed(0), m_iLevel(-1), m_uiStackCapacity(0),
      m_pStack(nullptr), m_bFailed(false)
{
}

CKzLiteVariantW::~CKzLiteVariantW()
{
    CKzAlloc::Free(m_pBuffer);
    releaseStack();
}

// Frees the child-offset arrays of the levels still open, then the stack itself, and leaves the
// writer with no open level. Levels that are already closed freed their arrays in LevelEnd.
void CKzLiteVariantW::releaseStack()
{
    if (m_pStack) {
        for (i32 i = 0; i <= m_iLevel; ++i) CKzAlloc::Free(m_pStack[i].pChildOffsets);
        CKzAlloc::Free(m_pStack);
    }
    m_pStack = nullptr;
    m_uiStackCapacity = 0;
    m_iLevel = -1;
}

// Makes room for n more bytes after m_uiUsed. A failure sets m_bFailed, and from then on every
// Reserve, and so every write, returns KZ_ERR_OUT_OF_MEMORY until Finalize resets the writer.
int CKzLiteVariantW::Reserve(unsigned long n)
{
    if (m_bFailed) return KZ_ERR_OUT_OF_MEMORY;
    // n is checked on its own first, so that m_uiUsed + n cannot wrap around.
    if (n > kMaxBlob || m_uiUsed + n > kMaxBlob) {
        m_bFailed = true;
        return KZ_ERR_OUT_OF_MEMORY;
    }
    u64 need = m_uiUsed + n;
    if (m_uiCapacity >= need) return KZ_OK;
    u64 cap;
    // The first buffer is 4096 bytes and a later one starts at double the old capacity; either
    // keeps doubling until need fits. Example: 3000 bytes used plus 2000 needs 5000, so a first
    // buffer is 8192 bytes.
    if (!m_pBuffer) {
        cap = 4096;
        while (cap < need) cap *= 2;
    } else {
        cap = m_uiCapacity * 2;
        while (cap < need) cap *= 2;
    }
    void* p = CKzAlloc::ReAlloc(m_pBuffer, cap, 0);
    if (!p) {
        m_bFailed = true;
        return KZ_ERR_OUT_OF_MEMORY;
    }
    m_pBuffer = (u8*)p;
    m_uiCapacity = cap;
    return KZ_OK;
}

// Records a new record's offset, relative to the start of the innermost open level, in that
// level's child list, which LevelEnd turns into the index. A record outside any level is not
// listed.
int CKzLiteVariantW::addChild(u64 recordOffset)
{
    if (m_iLevel < 0) return KZ_OK;
    SLevel& l = m_pStack[m_iLevel];
    if (l.uiCount == 0xFFFFFFFFu) {
        m_bFailed = true;
        return KZ_ERR_OUT_OF_MEMORY;
    }
    // The list grows by 32 entries at a time and is capped at the largest 32-bit count.
    if (l.uiCount >= l.uiCapacity) {
        u64 cap = (u64)l.uiCapacity + 32;
        if (cap > 0xFFFFFFFFu) cap = 0xFFFFFFFFu;
        void* p = CKzAlloc::ReAlloc(l.pChildOffsets, cap * sizeof(u64), 0);
        if (!p) {
            m_bFailed = true;
            return KZ_ERR_OUT_OF_MEMORY;
        }
        l.pChildOffsets = (u64*)p;
        l.uiCapacity = (u32)cap;
    }
    l.pChildOffsets[l.uiCount++] = recordOffset - l.uiOffset;
    return KZ_OK;
}

// Writes the type byte and the name at m_uiUsed, into space the caller has already reserved. An
// unnamed record has a zero second byte. Otherwise that byte holds the unit count plus one, and
// the units follow low byte first, then a zero unit. Example: the name "ab" gives type, 3, 'a', 0,
// 'b', 0, 0, 0, which is eight bytes.
int CKzLiteVariantW::writeHeader(unsigned char type, const unsigned short* name, unsigned n)
{
    u8* p = m_pBuffer + m_uiUsed;
    p[0] = type;
    if (n == 0) {
        p[1] = 0;
        m_uiUsed += 2;
        return KZ_OK;
    }
    p[1] = (u8)(n + 1);
    for (unsigned i = 0; i < n; ++i) {
        p[2 + 2 * i] = (u8)(name[i] & 0xFF);
        p[3 + 2 * i] = (u8)(name[i] >> 8);
    }
    p[2 + 2 * n] = 0;
    p[3 + 2 * n] = 0;
    m_uiUsed += 2 + 2 * (u64)(n + 1);
    return KZ_OK;
}

// Opens a level record: a header, then 12 zero bytes for the child count and size that LevelEnd
// fills in. The level is listed as a child of its parent and then pushed, so later records go into
// it.
int CKzLiteVariantW::LevelBegin(const wchar_t* name)
{
    if (m_bFailed) return KZ_ERR_OUT_OF_MEMORY;
    // Only one top-level record is allowed: once something has been written outside every level,
    // no new root can begin.
    if (m_iLevel < 0 && m_uiUsed > 0) return KZ_ERR_FAILED;
    unsigned short units[256];
    unsigned n = kzlv::NameUnits(name, units);
    // Example: the name "ab" has 2 units, so 6 name bytes and a record of 2 + 6 + 12 = 20 bytes.
    u64 nameBytes = n ? 2 * (u64)(n + 1) : 0;
    u64 recSize = 2 + nameBytes + 12;
    if (Reserve(recSize) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;

    // Room on the level stack and the new level's child offsets first, so that a
    // failure leaves nothing half written.
    if ((u32)(m_iLevel + 1) >= m_uiStackCapacity) {
        u32 cap = m_uiStackCapacity + 8;
        void* p = CKzAlloc::ReAlloc(m_pStack, (size_t)cap * sizeof(SLevel), 0);
        if (!p) {
            m_bFailed = true;
            return KZ_ERR_OUT_OF_MEMORY;
        }
        m_pStack = (SLevel*)p;
        m_uiStackCapacity = cap;
    }
    // Each new level starts with room for 32 child offsets.
    u64* children = (u64*)CKzAlloc::Alloc(0, 32 * sizeof(u64));
    if (!children) {
        m_bFailed = true;
        return KZ_ERR_OUT_OF_MEMORY;
    }
    // Listing in the parent comes before the push, so the level lands in its parent's list. If
    // listing fails, the new array is freed and nothing has been pushed.
    if (addChild(m_uiUsed) != KZ_OK) {
        CKzAlloc::Free(children);
        return KZ_ERR_OUT_OF_MEMORY;
    }
    ++m_iLevel;
    SLevel& l = m_pStack[m_iLevel];
    l.pChildOffsets = children;
    l.uiOffset = m_uiUsed;
    l.uiCount = 0;
    l.uiCapacity = 32;

    writeHeader(eKzLVLevel, units, n);
    std::memset(m_pBuffer + m_uiUsed, 0, 12);
    m_uiUsed += 12;
    return KZ_OK;
}

// Closes the innermost level. It writes the child count and size into the placeholder, then
// appends the child offsets sorted by name, one 8-byte entry per child.
int CKzLiteVariantW::LevelEnd()
{
    // A LevelEnd with no open level fails without putting the writer into its failed state.
    if (m_iLevel < 0) return KZ_ERR_FAILED;
    if (m_bFailed) return KZ_ERR_OUT_OF_MEMORY;
    SLevel& l = m_pStack[m_iLevel];
    u32 k = l.uiCount;
    // Reserve may move the buffer, so the pointer to the level header is taken only after it.
    if (Reserve(8 * (u64)k) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
    u8* level = m_pBuffer + l.uiOffset;
    // level[1] is the name's unit count including the terminator, or 0, so the count sits at 2 +
    // 2n and the size at 6 + 2n. Example: the name "ab" stores 3, so the count is at bytes 8 to 11
    // and the size at 12 to 19.
    u64 n = level[1];
    kzlv::st32(level + 2 + 2 * n, k);
    // The size is taken before the index is appended, so it covers the header, the placeholder and
    // the children but not the index.
    kzlv::st64(level + 6 + 2 * n, m_uiUsed - l.uiOffset);
    // The sort is stable, so children with equal names keep the order they were written in.
    std::stable_sort(l.pChildOffsets, l.pChildOffsets + k, [level](u64 a, u64 b) {
        return CompareItems(level + a, level + b) < 0;
    });
    u8* p = m_pBuffer + m_uiUsed;
    for (u32 i = 0; i < k; ++i) kzlv::st64(p + 8 * (u64)i, l.pChildOffsets[i]);
    m_uiUsed += 8 * (u64)k;
    CKzAlloc::Free(l.pChildOffsets);
    l.pChildOffsets = nullptr;
    --m_iLevel;
    // Closing the root also frees the level stack.
    if (m_iLevel < 0) releaseStack();
    return KZ_OK;
}

// Appends one record to the innermost level: the header, an 8-byte length only for eKzLVBytes,
// then size bytes of payload copied from data, or zeros when data is null.
int CKzLiteVariantW::Write(unsigned char type, const wchar_t* name, const void* data, unsigned long size)
{
    if (m_bFailed) return KZ_ERR_OUT_OF_MEMORY;
    unsigned short units[256];
    unsigned n = kzlv::NameUnits(name, units);
    u64 nameBytes = n ? 2 * (u64)(n + 1) : 0;
    u64 extra = type == eKzLVBytes ? 8 : 0;
    // Checking size before the sum keeps total from overflowing.
    if (size > kMaxBlob) {
        m_bFailed = true;
        return KZ_ERR_OUT_OF_MEMORY;
    }
    u64 total = 2 + nameBytes + extra + size;
    if (Reserve(total) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
    if (addChild(m_uiUsed) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
    writeHeader(type, units, n);
    if (extra) {
        kzlv::st64(m_pBuffer + m_uiUsed, size);
        m_uiUsed += 8;
    }
    if (size) {
        if (data)
            std::memcpy(m_pBuffer + m_uiUsed, data, size);
        else
            std::memset(m_pBuffer + m_uiUsed, 0, size);
        m_uiUsed += size;
    }
    return KZ_OK;
}

int CKzLiteVariantW::Set(bool v, const wchar_t* name)
{
    // A bool is stored as a single byte, 0 or 1.
    u8 b = v ? 1 : 0;
    return Write(eKzLVBool, name, &b, 1);
}
// Numbers are stored as the bytes of the value as it sits in memory.
int CKzLiteVariantW::Set(int v, const wchar_t* name) { return Write(eKzLVInt32, name, &v, 4); }
int CKzLiteVariantW::Set(unsigned int v, const wchar_t* name) { return Write(eKzLVUInt32, name, &v, 4); }
int CKzLiteVariantW::Set(long v, const wchar_t* name) { return Write(eKzLVInt64, name, &v, 8); }
int CKzLiteVariantW::Set(unsigned long v, const wchar_t* name) { return Write(eKzLVUInt64, name, &v, 8); }
int CKzLiteVariantW::Set(double v, const wchar_t* name) { return Write(eKzLVDouble, name, &v, 8); }
int CKzLiteVariantW::Set(void* v, const wchar_t* name)
{
    // The pointer's value is widened to 64 bits, so the record always carries 8 bytes.
    u64 bits = (u64)(uintptr_t)v;
    return Write(eKzLVPointer, name, &bits, 8);
}

int CKzLiteVariantW::Set(const wchar_t* text, const wchar_t* name)
{
    // A null text fails without putting the writer into its failed state.
    if (!text) return KZ_ERR_FAILED;
    if (m_bFailed) return KZ_ERR_OUT_OF_MEMORY;
    // Example: "hi" gives two units and a payload of 6 bytes, terminator included.
    std::u16string units;
    try {
        kzlv::WideToUnits(text, wcslen(text), units);
    } catch (const std::bad_alloc&) {
        m_bFailed = true;
        return KZ_ERR_OUT_OF_MEMORY;
    }
    // The units and their terminator, little-endian.
    return Write(eKzLVText, name, units.c_str(), 2 * ((u64)units.size() + 1));
}

int CKzLiteVariantW::Set(const void* data, const unsigned long& size, const wchar_t* name)
{
    return Write(eKzLVBytes, name, data, size);
}

int CKzLiteVariantW::Set(const CKzByteArray& bytes, const wchar_t* name)
{
    return Write(eKzLVBytes, name, bytes.GetData(), bytes.GetSize());
}

// Orders two records by name, unit by unit, over the shorter stored count. That count includes the
// zero terminator, so a name that is a prefix of another sorts first, and an unnamed record (count
// 0) sorts before every named one. Example: "ab" (3) against "abc" (4) meets 0 against 'c' and
// returns -1.
int CKzLiteVariantW::CompareItems(const void* a, const void* b)
{
    const u8* pa = (const u8*)a;
    const u8* pb = (const u8*)b;
    unsigned na = pa[1], nb = pb[1];
    unsigned m = na < nb ? na : nb;
    for (unsigned i = 0; i < m; ++i) {
        unsigned ua = kzlv::ld16(pa + 2 + 2 * i), ub = kzlv::ld16(pb + 2 + 2 * i);
        if (ua != ub) return ua < ub ? -1 : 1;
    }
    return (int)na - (int)nb;
}

// Copies the reader's current record, with all of its contents when it is a level, as one record
// of the writer's innermost level.
int CKzLiteVariantW::Append(const CKzLiteVariantR& cr)
{
    if (m_bFailed) return KZ_ERR_OUT_OF_MEMORY;
    CKzLiteVariantR& r = const_cast<CKzLiteVariantR&>(cr);
    const u8* p = r.blob();
    u64 size = r.blobSize();
    u64 cur = r.cursor();
    if (!p || cur >= size) return KZ_ERR_FAILED;
    u8 code = p[cur];
    // Only codes from 1 up to eKzLVLevel are records that can be copied.
    if (code == 0 || code > eKzLVLevel) return KZ_ERR_FAILED;

    const u8* src = p + cur;
    u64 ext = 0;
    CKzLiteVariantR tmp;
    if (code == eKzLVLevelAbsolute) {
        // The source blob is not changed: a copy is converted and the level taken from it.
        if (tmp.SetData(p, size, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact) != KZ_OK) {
            m_bFailed = true;
            return KZ_ERR_OUT_OF_MEMORY;
        }
        u8* q = const_cast<u8*>(tmp.blob());
        // A conversion result other than out-of-memory is reported as KZ_ERR_FAILED and leaves the
        // writer usable.
        if (const int c = OffsetIndicesToRelative(q, size, cur); c != KZ_OK) {
            if (c != KZ_ERR_OUT_OF_MEMORY) return KZ_ERR_FAILED;
            m_bFailed = true;
            return c;
        }
        u8 c2;
        // The converted record is measured against the whole blob; any other record is measured
        // against the end of the reader's current level.
        if (!kzlv::Extent(q, cur, size, ext, c2)) return KZ_ERR_FAILED;
        src = q + cur;
    } else {
        u8 c2;
        if (!kzlv::Extent(p, cur, r.levelEnd(), ext, c2)) return KZ_ERR_FAILED;
    }
    if (Reserve(ext) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
    if (addChild(m_uiUsed) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
    // src may point into tmp, which is still alive here.
    std::memcpy(m_pBuffer + m_uiUsed, src, ext);
    m_uiUsed += ext;
    return KZ_OK;
}

// Closes every level still open, hands the buffer to r, and resets the writer so it can build a
// new blob. On failure the buffer is freed and r is cleared. The result is r's data, which callers
// test for null.
const void* CKzLiteVariantW::Finalize(CKzLiteVariantR& r)
{
    while (m_iLevel >= 0 && !m_bFailed) LevelEnd();
    if (m_bFailed) {
        CKzAlloc::Free(m_pBuffer);
        r.Clear();
    } else if (r.SetPointer(m_pBuffer, m_uiUsed, m_uiCapacity) != KZ_OK) {
        r.Clear();   // no blob rather than the reader's old one (SetPointer freed the buffer)
    }
    m_pBuffer = nullptr;
    m_uiCapacity = 0;
    m_uiUsed = 0;
    releaseStack();
    m_bFailed = false;
    return r.GetData();
}
