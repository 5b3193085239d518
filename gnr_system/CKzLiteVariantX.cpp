// Whole-record operations of the lite-variant reader: extraction, merge and
// the tag text of a blob.
#include "gnr_system/CKzLiteVariant.h"
#include "gnr_system/CKzAlloc.h"
#include "gnr_system/CKzString.h"
#include "gnr_system/Base64Coder.h"
#include "gnr_system/CKzVariantText.h"

#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

namespace {

// Name of the text record that carries a level's run type. LiteVariantFromXML writes it as a
// level's first record, and toXML reads it back and leaves it out of the values.
const wchar_t kRunTypeKey[] = L"__m_runType";

// Codes eKzLVBool through eKzLVBytes are value records; level codes are handled separately by the
// callers.
bool isValueCode(int code) { return code >= eKzLVBool && code <= eKzLVBytes; }

// Puts a reader back into the level and onto the record where an operation
// began, after the operation failed somewhere below it.
struct Position {
    CKzLiteVariantR& r;
    int depth;
    unsigned long at;
    // The depth and offset are taken at construction, so a Position must be made before the
    // operation moves the reader.
    explicit Position(CKzLiteVariantR& reader) : r(reader), depth(reader.GetLevelDepth()), at(reader.GetCurrentOffset()) {}
    // Closes any levels opened since capture before setting the offset, so the offset is applied
    // at the original depth.
    void Restore() const
    {
        while (r.GetLevelDepth() > depth) r.LevelEnd();
        r.SetCurrentOffset(at);
    }
};

} // namespace

// Copies the record under the cursor, whether a value or a whole level, into a new heap block and
// gives that block to target through SetPointer.
int CKzLiteVariantR::ExtractCurrent(CKzLiteVariantR& target)
{
    u64 c = cursor();
    if (c >= blobSize()) return KZ_ERR_FAILED;
    u8 code = blob()[c];
    if (code == 0 || code > eKzLVLevel) return KZ_ERR_FAILED;
    u64 ext;
    if (!extentAt(c, levelEnd(), ext)) return KZ_ERR_FAILED;
    void* copy = CKzAlloc::Alloc(0, ext);
    if (!copy) return KZ_ERR_OUT_OF_MEMORY;
    std::memcpy(copy, blob() + c, ext);
    int r = target.SetPointer(copy, ext, ext);
    // When target is this reader, its blob has just been replaced and c no longer applies to it.
    if (&target == this) return r;
    setCursor(c);
    return r;
}

// Finds name, extracts that record and, on success into another reader, moves this reader's cursor
// past it.
int CKzLiteVariantR::Extract(const wchar_t* name, CKzLiteVariantR& target)
{
    unsigned long off;
    if (Find(name, off) != KZ_OK) return KZ_ERR_FAILED;
    setCursor(off);
    u64 ext;
    // The extent is measured here, before ExtractCurrent, because extracting into this reader
    // replaces the blob that off refers to.
    if (!extentAt(off, levelEnd(), ext)) return KZ_ERR_FAILED;
    int r = ExtractCurrent(target);
    if (r == KZ_OK && &target != this) setCursor(off + ext);
    return r;
}

// Re-creates the current value record in w under name, using the Set overload for its type.
// currentPayload first checks that the payload can be read.
int CKzLiteVariantR::copyValue(CKzLiteVariantW& w, const wchar_t* name)
{
    u64 pl, ext;
    int code = GetCurrentType();
    if (!isValueCode(code) || !currentPayload((u8)code, (u8)code, pl, ext)) return KZ_ERR_FAILED;
    switch (code) {
    case eKzLVBool: return w.Set(GetCurrentValue(false), name);
    case eKzLVInt32: return w.Set(GetCurrentValue((int)0), name);
    case eKzLVUInt32: return w.Set(GetCurrentValue((unsigned int)0), name);
    case eKzLVInt64: return w.Set(GetCurrentValue((long)0), name);
    case eKzLVUInt64: return w.Set(GetCurrentValue((unsigned long)0), name);
    case eKzLVDouble: return w.Set(GetCurrentValue(0.0), name);
    case eKzLVPointer: return w.Set(GetCurrentValue((void*)nullptr), name);
    case eKzLVText:
        // Text goes through m_text, which is overwritten on each call.
        currentText(m_text);
        return w.Set(m_text.c_str(), name);
    default: {
        unsigned long len = 0;
        const void* p = GetCurrentValue(&len);
        return w.Set(p, len, name);
    }
    }
}

int CKzLiteVariantR::MergeLevel(CKzLiteVariantW& writer, CKzLiteVariantR& a, CKzLiteVariantR& b)
{
    return mergeLevel(writer, a, b, 0);
}

// Merges the current levels of a and b into w's open level in two passes: first every record of a
// in order, then each record of b whose name a lacks. A value in a wins over a same-named record
// of b. A level present in both is merged recursively, and a level present in only one side is
// copied whole.
int CKzLiteVariantR::mergeLevel(CKzLiteVariantW& w, CKzLiteVariantR& a, CKzLiteVariantR& b, int depth)
{
    // Both sides move their own cursors; one reader cannot be both.
    if (depth >= MAX_DEPTH || &a == &b) return KZ_ERR_FAILED;
    // Buffers on the heap: this recurses once per level, and a deep blob must
    // fit a small thread stack.
    std::vector<wchar_t> nameBuf(1025);
    wchar_t* name = nameBuf.data();
    a.FirstValue();
    // Every record of a, in written order; each step either advances a or ends the merge.
    while (a.IsNextValue()) {
        a.convertAt(a.cursor());
        int code = a.GetCurrentType();
        if (a.GetCurrentName(name, 1024) != KZ_OK) return KZ_ERR_FAILED;
        int r;
        if (isValueCode(code)) {
            r = a.copyValue(w, name);
        } else if (code == eKzLVLevel) {
            // b is moved into its level of the same name, so that the matching records can be
            // merged.
            const int lb = b.LevelBegin(name, nullptr);
            if (lb == KZ_ERR_OUT_OF_MEMORY) return lb;   // not the same as b lacking the level
            if (lb != KZ_OK) {
                // b has no such level, so a's level goes across unchanged.
                r = w.Append(a);
            } else {
                r = a.CurrentLevelBegin(nullptr);
                if (r == KZ_OK) {
                    r = w.LevelBegin(name);
                    if (r == KZ_OK) r = mergeLevel(w, a, b, depth + 1);
                    if (r == KZ_OK) r = w.LevelEnd();
                    // Each reader that entered a level leaves it again whatever the merge
                    // returned, so their depths stay balanced for Position::Restore.
                    a.LevelEnd();
                }
                b.LevelEnd();
            }
        } else {
            return KZ_ERR_FAILED;
        }
        if (r != KZ_OK) return r;
        if (a.NextValue() != KZ_OK) return KZ_ERR_FAILED;
    }
    // Both readers rewind to the first record of their current level before the second pass.
    a.FirstValue();
    b.FirstValue();
    while (b.IsNextValue()) {
        b.convertAt(b.cursor());
        int code = b.GetCurrentType();
        if (b.GetCurrentName(name, 1024) != KZ_OK) return KZ_ERR_FAILED;
        int r = KZ_OK;
        // Records of b named like one of a's were already covered in the first pass.
        if (!a.IsValueSet(name)) {
            if (isValueCode(code))
                r = b.copyValue(w, name);
            else if (code == eKzLVLevel)
                r = w.Append(b);
            else
                return KZ_ERR_FAILED;
        }
        if (r != KZ_OK) return r;
        if (b.NextValue() != KZ_OK) return KZ_ERR_FAILED;
    }
    return KZ_OK;
}

// On failure (-9 for records that cannot be merged, -3 when memory runs out)
// this reader keeps its blob, and both readers are put back where they were.
int CKzLiteVariantR::Merge(CKzLiteVariantR& other)
{
    if (&other == this) {
        // Merging a blob with itself gives the same records; work on a copy.
        try {
            // The copy is a separate reader, so the call below takes the normal path.
            CKzLiteVariantR copy(*this);
            copy.Reset();
            return Merge(copy);
        } catch (const std::bad_alloc&) {
            return KZ_ERR_OUT_OF_MEMORY;
        }
    }
    // Positions are captured before anything moves, so a failure puts both readers back where the
    // caller left them.
    const Position mine(*this), theirs(other);
    int r;
    try {
        r = mergeWhole(other);
    } catch (const std::bad_alloc&) {
        r = KZ_ERR_OUT_OF_MEMORY;
    }
    if (r != KZ_OK) {
        mine.Restore();
        theirs.Restore();
    }
    return r;
}

// Requires the first record to be a level. It enters that level and the same-named level of other,
// merges them into a new root of that name, and swaps the result in only on success.
int CKzLiteVariantR::mergeWhole(CKzLiteVariantR& other)
{
    FirstValue();
    // An absolute-offset root is converted first, so that it can be read as a level.
    if (GetCurrentType() == eKzLVLevelAbsolute) convertAt(cursor());
    if (GetCurrentType() != eKzLVLevel) return KZ_ERR_FAILED;
    wchar_t name[1025];
    if (GetCurrentName(name, 1024) != KZ_OK) return KZ_ERR_FAILED;
    if (const int lb = CurrentLevelBegin(nullptr); lb != KZ_OK)
        return lb == KZ_ERR_OUT_OF_MEMORY ? lb : KZ_ERR_FAILED;
    if (const int lb = other.LevelBegin(name, nullptr); lb != KZ_OK) {
        LevelEnd();
        return lb == KZ_ERR_OUT_OF_MEMORY ? lb : KZ_ERR_FAILED;
    }
    CKzLiteVariantW w;
    int r = w.LevelBegin(name);
    if (r == KZ_OK) r = mergeLevel(w, *this, other, 1);
    if (r == KZ_OK) r = w.LevelEnd();
    // Both readers leave their roots before the result is checked.
    other.LevelEnd();
    LevelEnd();
    if (r != KZ_OK) return r;
    // The merged blob replaces this one only once it is complete.
    CKzLiteVariantR merged;
    // Finalize returns null when the writer failed.
    if (!w.Finalize(merged)) return KZ_ERR_OUT_OF_MEMORY;
    adopt(merged);
    return KZ_OK;
}

// Drops this reader's level stack, takes the data of from, and rewinds the cursor to the start.
void CKzLiteVariantR::adopt(CKzLiteVariantR& from) noexcept
{
    releaseStack();
    SwapData(from);
    setCursor(0);
}

// ---- tag text ---------------------------------------------------------------

// The text is built aside and appended whole: 0, or -3 when memory runs out
// (out unchanged, the reader back where it began).
int CKzLiteVariantR::LiteVariantToXML(CKzStringW& out)
{
    // The position is captured for restore, in case building the text runs out of memory.
    const Position start(*this);
    try {
        std::wstring text;
        toXML(text, 0);
        kzvariant::AppendChecked(out, text.data(), text.size());
    } catch (const std::bad_alloc&) {
        start.Restore();
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

// Runs the whole conversion into a text that is discarded, so only the status remains.
int CKzLiteVariantR::Trace()
{
    CKzStringW scratch;
    return LiteVariantToXML(scratch);
}

// Numbers are formatted into a fixed buffer; the only way such a format can
// fail is the library running out of memory.
static void formatNumber(wchar_t* buf, const wchar_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = vswprintf(buf, 512, fmt, ap);
    va_end(ap);
    if (n < 0) throw std::bad_alloc();
}

// Writes each record from the cursor to the end of the current level. A level becomes an element
// that wraps its records; a value becomes a self-closing element with runtype and value
// attributes. Malformed records return KZ_ERR_FAILED, and running out of memory is thrown.
int CKzLiteVariantR::toXML(std::wstring& out, int depth)
{
    // Buffers on the heap: this recurses once per level, and a deep blob must
    // fit a small thread stack.
    std::vector<wchar_t> buffers(256 + 512);
    wchar_t* name = buffers.data();
    // num holds the 512 characters formatNumber writes.
    wchar_t* num = name + 256;
    while (IsNextValue()) {
        convertAt(cursor());
        int code = GetCurrentType();
        if (GetCurrentName(name, 255) != KZ_OK) return KZ_ERR_FAILED;
        // An empty name prints as no_name.
        const wchar_t* nm = name[0] ? name : L"no_name";
        if (code == eKzLVLevel) {
            if (depth >= MAX_DEPTH) return KZ_ERR_FAILED;
            if (const int lb = CurrentLevelBegin(nullptr); lb != KZ_OK) {
                if (lb == KZ_ERR_OUT_OF_MEMORY) throw std::bad_alloc();
                return KZ_ERR_FAILED;
            }
            // The run type stays CKzListVariant unless the level's first record is a text named
            // __m_runType.
            std::wstring rt = L"CKzListVariant";
            if (IsNextValue() && GetCurrentType() == eKzLVText) {
                wchar_t* rn = num; // free until the values below
                if (GetCurrentName(rn, 256) == KZ_OK && !std::wcscmp(rn, kRunTypeKey) && currentText(m_text))
                    rt = m_text;
            }
            out += L"<";
            out += nm;
            out += L" runtype=\"";
            out += rt.c_str();   // up to a zero, as the text always took it
            out += L"\">";
            // The closing tag and LevelEnd follow even when the inner call failed, so the reader
            // leaves the level it entered.
            int r = toXML(out, depth + 1);
            LevelEnd();
            out += L"</";
            out += nm;
            out += L">";
            if (r != KZ_OK) return r;
        } else if (isValueCode(code)) {
            u64 pl, ext;
            if (!currentPayload((u8)code, (u8)code, pl, ext)) return KZ_ERR_FAILED;
            // The __m_runType record itself is not printed, since its text already went into the
            // parent's runtype attribute.
            if (std::wcscmp(name, kRunTypeKey) != 0) {
                const wchar_t* rt = L"";
                const wchar_t* val = num;
                num[0] = 0;
                std::wstring big;
                switch (code) {
                case eKzLVBool:
                    rt = L"bool";
                    val = GetCurrentValue(false) ? L"true" : L"false";
                    break;
                case eKzLVInt32:
                    rt = L"kz_int32";
                    formatNumber(num, L"%d", GetCurrentValue((int)0));
                    break;
                case eKzLVUInt32:
                    rt = L"kz_uint32";
                    formatNumber(num, L"%u", GetCurrentValue((unsigned int)0));
                    break;
                case eKzLVInt64:
                    rt = L"kz_int64";
                    formatNumber(num, L"%lld", (long long)GetCurrentValue((long)0));
                    break;
                case eKzLVUInt64:
                    rt = L"kz_uint64";
                    formatNumber(num, L"%llu", (unsigned long long)GetCurrentValue((unsigned long)0));
                    break;
                case eKzLVDouble:
                    rt = L"double";
                    // Fixed-point with 15 decimals: 0.5 prints as 0.500000000000000.
                    formatNumber(num, L"%.15f", GetCurrentValue(0.0));
                    break;
                case eKzLVPointer:
                    rt = L"voidPtr";
                    formatNumber(num, L"%p", GetCurrentValue((void*)nullptr));
                    break;
                case eKzLVText:
                    rt = L"CKzStringW";
                    currentText(m_text);
                    val = m_text.c_str();
                    break;
                default: {
                    rt = L"CKzByteArray";
                    unsigned long len = 0;
                    const unsigned char* p = (const unsigned char*)GetCurrentValue(&len);
                    // Base64 of the bytes; the coder counts in 32 bits.
                    if (len && len <= 0xBFFFFFFFu / 2) {
                        Base64Coder coder;
                        if (!coder.Encode(p, (unsigned)len)) throw std::bad_alloc();   // the size fits
                        unsigned n = 0;
                        const char* t = coder.EncodedBuffer(&n);
                        if (t) big.assign(t, t + n);
                    }
                    val = big.c_str();
                    break;
                }
                }
                out += L"<";
                out += nm;
                out += L" runtype=\"";
                out += rt;
                out += L"\" value=\"";
                out += val;
                out += L"\"/>";
            }
        } else {
            return KZ_ERR_FAILED;
        }
        if (NextValue() != KZ_OK) return KZ_ERR_FAILED;
    }
    return KZ_OK;
}

namespace {

// True when word occurs at s[i] within the first len characters; requires i <= len, which every
// caller keeps.
bool startsWith(const wchar_t* s, size_t i, size_t len, const wchar_t* word)
{
    size_t n = std::wcslen(word);
    return len - i >= n && std::wmemcmp(s + i, word, n) == 0;
}

// Returns the index of the first c at or after i, or len when there is none.
size_t findChar(const wchar_t* s, size_t i, size_t len, wchar_t c)
{
    for (; i < len; ++i)
        if (s[i] == c) return i;
    return len;
}

// Writer failures show in the writer itself (HasFailed); a value that cannot
// be decoded for lack of memory throws std::bad_alloc.
void writeValue(CKzLiteVariantW& w, const std::wstring& name, const std::wstring& rt, const std::wstring& value)
{
    // Adds one record to w of the type named by rt, parsed from value. A number that does not
    // parse stays 0, and an rt not listed here writes nothing.
    const wchar_t* nm = name.c_str();
    const wchar_t* v = value.c_str();
    if (rt == L"bool") {
        w.Set(value == L"true", nm);
    } else if (rt == L"CKzByteArray") {
        // An empty value gives a zero-length bytes record.
        if (value.empty()) {
            w.Set((const void*)nullptr, 0UL, nm);
            return;
        }
        Base64Coder coder;
        if (!coder.DecodeW(v)) throw std::bad_alloc();
        unsigned n = 0;
        const unsigned char* p = coder.DecodedBuffer(&n);
        w.Set((const void*)p, (unsigned long)n, nm);
    } else if (rt == L"double") {
        double d = 0;
        swscanf(v, L"%lf", &d);
        w.Set(d, nm);
    } else if (rt == L"kz_int32") {
        int x = 0;
        swscanf(v, L"%d", &x);
        w.Set(x, nm);
    } else if (rt == L"kz_uint32") {
        unsigned int x = 0;
        swscanf(v, L"%u", &x);
        w.Set(x, nm);
    } else if (rt == L"kz_int64") {
        long long x = 0;
        swscanf(v, L"%lld", &x);
        w.Set((long)x, nm);
    } else if (rt == L"kz_uint64") {
        unsigned long long x = 0;
        swscanf(v, L"%llu", &x);
        w.Set((unsigned long)x, nm);
    } else if (rt == L"voidPtr") {
        void* x = nullptr;
        swscanf(v, L"%p", &x);
        w.Set(x, nm);
    } else if (rt == L"CKzStringW") {
        w.Set(v, nm);
    }
}

} // namespace

// 0, or -3 when memory runs out: the blob is replaced only by a complete one.
int CKzLiteVariantR::LiteVariantFromXML(CKzStringW& text)
try {
    // Scans the text tag by tag rather than parsing it fully. Each opening tag with a runtype
    // becomes a level or a value record, and each closing tag other than </variant> closes the
    // innermost level. </variant> or a cut-off tag stops the scan. Example: <cfg runtype="Foo"><n
    // runtype="kz_int32" value="5"/></cfg> gives a level cfg holding a text __m_runType of Foo and
    // an int32 n of 5.
    CKzLiteVariantW w;
    const wchar_t* s = text.GetString();
    size_t len = (size_t)text.GetLength();
    size_t i = 0;
    std::wstring pending;
    while (i < len) {
        // Text between tags is skipped.
        if (s[i] != L'<') {
            ++i;
            continue;
        }
        if (i + 1 < len && s[i + 1] == L'/') {
            size_t j = findChar(s, i + 2, len, L'>');
            if (j >= len) break;
            // </variant> ends the scan; any levels still open are closed by Finalize.
            if (std::wstring(s + i + 2, j - i - 2) == L"variant") break;
            w.LevelEnd();
            i = j + 1;
            continue;
        }
        // Opening tag: the element name runs to the next blank. A tag that
        // closes before any blank carries no run type and is skipped.
        size_t k = i + 1;
        while (k < len && s[k] != L' ' && s[k] != L'>') ++k;
        if (k >= len) break;
        if (s[k] == L'>') {
            i = k + 1;
            continue;
        }
        std::wstring elem(s + i + 1, k - i - 1);
        i = k + 1;
        // A tag whose first attribute is not runtype is passed over and makes no record.
        if (!startsWith(s, i, len, L"runtype=\"")) continue;
        i += 9;
        size_t q = findChar(s, i, len, L'"');
        if (q >= len) break;
        std::wstring rt(s + i, q - i);
        i = q + 1;
        bool isValue = false;
        std::wstring value;
        // The tag opens a level. CKzListVariant gives a plain one; any other runtype without a
        // value is kept in pending and written as the level's __m_runType record, which toXML
        // reads back.
        if (rt != L"CKzListVariant") {
            if (startsWith(s, i, len, L" value=\"")) {
                i += 8;
                q = findChar(s, i, len, L'"');
                if (q >= len) break;
                value.assign(s + i, q - i);
                i = q + 1;
                while (i < len && (s[i] == L' ' || s[i] == L'\t' || s[i] == L'\r' || s[i] == L'\n')) ++i;
                // A value element must end with / after its value.
                if (i >= len || s[i] != L'/') break;
                isValue = true;
            } else {
                pending = rt;
            }
        }
        size_t gt = findChar(s, i, len, L'>');
        if (gt >= len) break;
        i = gt + 1;
        if (isValue) {
            writeValue(w, elem, rt, value);
        } else {
            w.LevelBegin(elem.c_str());
            if (!pending.empty()) {
                w.Set(pending.c_str(), kRunTypeKey);
                pending.clear();
            }
        }
    }
    // Writer failures show only here, since the results of the writer calls above are not checked.
    if (w.HasFailed()) return KZ_ERR_OUT_OF_MEMORY;
    const bool empty = w.GetUsed() == 0;
    CKzLiteVariantR built;
    // An empty writer finalizes to no data, which counts as success: this reader is then left with
    // an empty blob.
    if (!w.Finalize(built) && !empty) return KZ_ERR_OUT_OF_MEMORY;
    adopt(built);
    return KZ_OK;
} catch (const std::bad_alloc&) {
    return KZ_ERR_OUT_OF_MEMORY;
}
