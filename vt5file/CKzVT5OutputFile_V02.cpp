// Writer of version-2 VT5 files; frames, custom data, calibration, binary
// picture, acquisition times and finishing serve version 3 as well.
#include "vt5file/CKzVT5OutputFile.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <string>

#include "gnr_system/CKzSerializerXMLString.h"
#include "gnr_system/CKzVariant.h"
#include "gnr_system/KzTextConv.h"
#include "vt5file/CKzVT5InputFile.h"
#include "vt5file/KzVT5Names.h"

namespace {
// Frame indexes beyond this have no place in the acquisition-time cache.
const u32 kMaxCachedFrame = 10000000;
// The reservation for frames is a hint for the file system, never more.
const u64 kMaxReservation = 4ull << 30;

// The chunk name of frame seq, as vt5names::Indexed spells it (the index
// as a signed decimal), in a buffer of the caller's: a frame costs no
// formatting through the C library and no name on the heap.
struct FrameName {
    static constexpr size_t kPrefix = std::char_traits<char>::length(vt5names::kFrame);
    explicit FrameName(u32 seq)
    {
        std::memcpy(text, vt5names::kFrame, kPrefix);
        // Digits by hand: std::to_chars would export its digit table from
        // the library as a unique global symbol.
        char* p = text + kPrefix;
        const int value = static_cast<int>(seq);
        u32 magnitude = static_cast<u32>(value);
        if (value < 0) {
            *p++ = '-';
            magnitude = 0u - magnitude;
        }
        char digits[10];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        while (n)
            *p++ = digits[--n];
        p[0] = '!';
        p[1] = 0;
    }
    // The prefix, "-2147483648" at the longest, "!" and the end.
    char text[kPrefix + 11 + 2];
};

// Runs f when it goes out of scope.
template <class F>
struct ScopeExit {
    F f;
    ~ScopeExit() { f(); }
};
template <class F>
ScopeExit<F> OnExit(F f)
{
    return ScopeExit<F>{f};
}

// A member name (std::bad_alloc when memory does not suffice for it).
CKzStringW Name(const wchar_t* text) { return CKzStringW(text); }

// A variant built member by member holds all `count` of them: when memory
// runs out, appends leave members out.
int Built(const CKzVariant& v, int count)
{
    if (v.GetCount() != count)
        return KZ_ERR_OUT_OF_MEMORY;
    for (int i = 0; i < count; ++i) {
        const CKzVariant* c = v.IndexPtr(i);
        if (!c || c->IsUndefined())
            return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}
}  // namespace

CKzVT5OutputFile_V02::CKzVT5OutputFile_V02(IKzImageFormat* format, CKzStringW path, bool bExisting,
                                           CKzFileChunker& container)
    : m_iRef(0),
      m_pFormat(format),
      m_wsPath(path),
      m_Chunker(container),
      m_pSerializer(new CKzSerializerXMLString()),
      m_bFinalized(false),
      m_bMetadataStored(false),
      m_uiExpectedCount(0),
      m_bAppending(bExisting),
      m_bCacheStored(false),
      m_bGeometryStored(false),
      m_bKeepGeometry(false),
      m_uTimed(0),
      m_uRoomDigits(0)
{
    initImageAttributes();
    if (bExisting) {
        // The destructor does not run for a writer that was never made.
        try {
            SKzImageAttributes a = m_Attributes;
            if (CKzVT5OutputFile_V02::_GetImageAttributes(a) == KZ_OK)
                m_Attributes = a;
            loadExistingTimes();
        } catch (...) {
            delete m_pSerializer;
            throw;
        }
    }
}

CKzVT5OutputFile_V02::CKzVT5OutputFile_V02(IKzImageFormat* format, CKzByteArray&, bool bExisting,
                                           CKzFileChunker& container)
    : m_iRef(0),
      m_pFormat(format),
      m_Chunker(container),
      m_pSerializer(new CKzSerializerXMLString()),
      m_bFinalized(false),
      m_bMetadataStored(false),
      m_uiExpectedCount(0),
      m_bAppending(bExisting),
      m_bCacheStored(false),
      m_bGeometryStored(false),
      m_bKeepGeometry(false),
      m_uTimed(0),
      m_uRoomDigits(0)
{
    initImageAttributes();
}

CKzVT5OutputFile_V02::~CKzVT5OutputFile_V02()
{
    // Last chance: when the final attributes cannot be stored, the file is
    // still closed with its times and map. The attributes stored with the
    // first frame then stand, and readers count the frames present.
    if (Finalize() != KZ_OK) {
        bool unfinished;
        {
            Lock lock(m_Lock);
            unfinished = !m_bFinalized;
            if (unfinished)
                m_bKeepGeometry = true;
        }
        if (unfinished)
            Finalize();
    }
    // A file that could not even be closed so is left as a writer that was
    // killed leaves it: the map rebuild recovers its frames.
    delete m_pSerializer;
}

void CKzVT5OutputFile_V02::initImageAttributes()
{
    std::memset(&m_Attributes, 0, sizeof(m_Attributes));
    m_Attributes.ePixelType = 1;
    m_Attributes.dCompressionParam = 1.0;
}

void CKzVT5OutputFile_V02::loadExistingTimes()
{
    // Appending keeps the times the file holds for its frames: the cache
    // chunk is rewritten whole at the end.
    CKzByteArray bytes;
    if (m_Chunker.GetChunk(bytes, vt5names::kAcqTimesCache) != KZ_OK)
        return;
    const u64 n = std::min<u64>(bytes.GetSize() / 8, (u64)kMaxCachedFrame + 1);
    m_Times.resize(n);
    m_States.assign(n, 2);
    if (n)
        std::memcpy(m_Times.data(), bytes.GetData(), n * 8);
    m_uTimed = n;
    m_bCacheStored = true;
}

int CKzVT5OutputFile_V02::AddRef() { return m_iRef.fetch_add(1, std::memory_order_relaxed) + 1; }

int CKzVT5OutputFile_V02::Release()
{
    // The last reference finishes the file with everything the other
    // threads wrote before they dropped theirs.
    const int r = m_iRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (r == 0)
        delete this;
    return r;
}

IKzImageFormat* CKzVT5OutputFile_V02::GetImageFormat() { return m_pFormat; }

int CKzVT5OutputFile_V02::CompressionLevel(double parameter)
{
    if (!(parameter >= 1.0))  // below 1, and NaN
        return 6;
    if (parameter >= 10.0)
        return 9;
    return (int)parameter;
}

// ---------------------------------------------------------------------------
// attributes

void CKzVT5OutputFile_V02::normalizeImageAttributes() { NormalizeAttributes(m_Attributes); }

void CKzVT5OutputFile_V02::NormalizeAttributes(SKzImageAttributes& a)
{
    const u32 depth = ((u32)a.uiBpcInMemory + 7) / 8 * 8;
    a.uiBpcInMemory = depth > 255 ? 0 : (u8)depth;  // no depth above 248 fits
    if (a.uiTileWidth == 0)
        a.uiTileWidth = a.uiWidth;
    if (a.uiTileHeight == 0)
        a.uiTileHeight = a.uiHeight;
    const u64 row = (u64)a.uiWidth * a.uiComp * (a.uiBpcInMemory / 8);
    if (a.uiWidthBytes < row && row <= UINT_MAX)
        a.uiWidthBytes = (u32)row;
}

int CKzVT5OutputFile_V02::validateImageAttributes()
{
    Lock lock(m_Lock);
    const SKzImageAttributes& a = m_Attributes;
    if (!a.uiWidth || !a.uiHeight || !a.uiComp || !a.uiBpcInMemory || !a.uiBpcSignificant)
        return KZ_ERR_FAILED;
    return KZ_OK;
}

int CKzVT5OutputFile_V02::SetImageAttributes(const SKzImageAttributes& attributes)
{
    Lock lock(m_Lock);
    if (attributes.uiBpcSignificant == 1)
        return KZ_ERR_FAILED;
    m_Attributes = attributes;
    // The attributes the close stores are these now, in whatever length
    // their form takes.
    m_uRoomDigits = 0;
    return keepAttributesRoom(m_Attributes.uiSequenceCount);
}

int CKzVT5OutputFile_V02::saveImageAttributes()
{
    Lock lock(m_Lock);
    normalizeImageAttributes();
    CKzByteArray bytes;
    const char* chunk = nullptr;
    if (const int r = attributesChunk(m_Attributes, bytes, chunk); r != KZ_OK)
        return r;
    return m_Chunker.SetChunk(bytes, chunk);
}

int CKzVT5OutputFile_V02::attributesChunk(const SKzImageAttributes& a, CKzByteArray& bytes, const char*& chunk)
{
    CKzVariant v;
    v.Append(CKzVariant((unsigned int)a.uiWidth, Name(L"uiWidth")));
    v.Append(CKzVariant((unsigned int)a.uiWidthBytes, Name(L"uiWidthBytes")));
    v.Append(CKzVariant((unsigned int)a.uiHeight, Name(L"uiHeight")));
    v.Append(CKzVariant((unsigned int)a.uiComp, Name(L"uiComp")));
    v.Append(CKzVariant((unsigned int)a.uiBpcInMemory, Name(L"uiBpcInMemory")));
    v.Append(CKzVariant((unsigned int)a.uiBpcSignificant, Name(L"uiBpcSignificant")));
    v.Append(CKzVariant((unsigned int)a.uiSequenceCount, Name(L"uiSequenceCount")));
    v.Append(CKzVariant((unsigned int)a.uiTileWidth, Name(L"uiTileWidth")));
    v.Append(CKzVariant((unsigned int)a.uiTileHeight, Name(L"uiTileHeight")));
    v.Append(CKzVariant((int)a.eCompression, Name(L"eCompression")));
    v.Append(CKzVariant(a.dCompressionParam, Name(L"dCompressionParam")));
    if (a.uiComp != 0)
        v.Append(CKzVariant((unsigned int)a.uiComp, Name(L"uiVirtualComponents")));
    if (const int r = Built(v, a.uiComp != 0 ? 12 : 11); r != KZ_OK)
        return r;
    if (const int r = low_VariantToByteArray(bytes, v, m_pSerializer); r != KZ_OK)
        return r;
    if ((u64)bytes.GetSize() > UINT_MAX)
        return KZ_ERR_FAILED;
    chunk = vt5names::kAttributes;
    return KZ_OK;
}

int CKzVT5OutputFile_V02::_GetImageAttributes(SKzImageAttributes& attributes)
{
    Lock lock(m_Lock);
    return CKzVT5InputFile_V02::ReadXmlAttributes(m_Chunker, attributes);
}

// ---------------------------------------------------------------------------
// descriptions as XML text

int CKzVT5OutputFile_V02::low_VariantToByteArray(CKzByteArray& bytes, const CKzVariant& value,
                                                 IKzSerializer* serializer)
{
    if (!serializer)
        return KZ_ERR_FAILED;
    CKzStringA text;
    CKzVariant params;
    params.Append(CKzVariant((void*)&text, Name(L"stringUTF8")));
    if (const int r = Built(params, 1); r != KZ_OK)
        return r;
    if (const int r = serializer->Save(params, value); r != KZ_OK)
        return r;
    return low_StringToByteArray(bytes, text);
}

int CKzVT5OutputFile_V02::low_StringToByteArray(CKzByteArray& bytes, const CKzStringW& text)
{
    CKzStringA utf8;
    if (!CKzStringUtils::WtoUTF8(text, utf8))
        return KZ_ERR_FAILED;
    return low_StringToByteArray(bytes, utf8);
}

int CKzVT5OutputFile_V02::low_StringToByteArray(CKzByteArray& bytes, const CKzStringA& text)
{
    return bytes.SetData((const char*)text, (unsigned long)text.GetLength(), CKzByteArray::eModeOpReplace,
                         CKzByteArray::eModeAllocExact);
}

int CKzVT5OutputFile_V02::storeVariant(const CKzVariant& value, const char* chunk)
{
    CKzByteArray bytes;
    if (const int r = low_VariantToByteArray(bytes, value, m_pSerializer); r != KZ_OK)
        return r;
    if ((u64)bytes.GetSize() > UINT_MAX)
        return KZ_ERR_FAILED;
    return m_Chunker.SetChunk(bytes, chunk);
}

int CKzVT5OutputFile_V02::SetImageCalibration(u32 seq, double calibration, double aspect, bool bValid,
                                              const CKzStringW& objective)
{
    Lock lock(m_Lock);
    CKzVariant v;
    v.Append(CKzVariant(bValid ? calibration : 0.0, Name(L"dCalibration")));
    v.Append(CKzVariant(bValid ? aspect : 1.0, Name(L"dAspect")));
    v.Append(CKzVariant(bValid, Name(L"bValid")));
    v.Append(CKzVariant(objective, Name(L"sObjective")));
    if (const int r = Built(v, 4); r != KZ_OK)
        return r;
    return storeVariant(v, vt5names::Indexed(vt5names::kCalibration, seq).c_str());
}

int CKzVT5OutputFile_V02::SetImageTextInfo(const SKzImageTextInfo& info)
{
    Lock lock(m_Lock);
    CKzVariant v;
    for (u32 k = 0; k < SKzImageTextInfo::eStored; ++k) {
        wchar_t key[32];
        std::swprintf(key, 32, L"TextInfoItem_%u", k);
        v.Append(CKzVariant(info.wsText[k], Name(key)));
    }
    if (const int r = Built(v, (int)SKzImageTextInfo::eStored); r != KZ_OK)
        return r;
    return storeVariant(v, vt5names::kTextInfo);
}

int CKzVT5OutputFile_V02::SetImageBinary(void* bits)
{
    Lock lock(m_Lock);
    if (!bits)
        return KZ_ERR_INVALID_ARG;
    const u64 size = vt5names::BinaryBytes(m_Attributes.uiWidth, m_Attributes.uiHeight);
    if (size == 0 || size > UINT_MAX)
        return KZ_ERR_FAILED;
    return m_Chunker.SetChunk(bits, (unsigned int)size, vt5names::kBinary);
}

// ---------------------------------------------------------------------------
// custom data

int CKzVT5OutputFile_V02::SetCustomData(const wchar_t* name, const void* data, size_t length)
{
    Lock lock(m_Lock);
    if (!name || !*name || !data || length == 0 || length > UINT_MAX)
        return KZ_ERR_INVALID_ARG;
    const std::string chunk = vt5names::Custom(vt5names::kCustomData, name);
    if (chunk == vt5names::kAcqTimesCache) {
        m_bCacheStored = true;  // the caller's cache stands
        m_Chunker.FreeRoom(vt5names::kAcqTimesCache);
    }
    return m_Chunker.SetChunk(data, (unsigned int)length, chunk.c_str());
}

int CKzVT5OutputFile_V02::KeepRoomForCustomData(const wchar_t* name, size_t length)
{
    Lock lock(m_Lock);
    if (!name || !*name || length > UINT_MAX)
        return KZ_ERR_INVALID_ARG;
    try {
        const std::string chunk = vt5names::Custom(vt5names::kCustomData, name);
        if (length == 0) {
            m_Chunker.FreeRoom(chunk);
            return KZ_OK;
        }
        return m_Chunker.KeepRoom(chunk, length);
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

bool CKzVT5OutputFile_V02::CustomDataRoomHeld(const wchar_t* name)
{
    Lock lock(m_Lock);
    return name && *name && m_Chunker.RoomHeld(vt5names::Custom(vt5names::kCustomData, name));
}

bool CKzVT5OutputFile_V02::KeepsRoom()
{
    Lock lock(m_Lock);
    return m_Chunker.KeepsRoom();
}

bool CKzVT5OutputFile_V02::CustomDataFits(const SCustomSize* items, size_t count)
{
    Lock lock(m_Lock);
    std::vector<std::string> names(count);
    std::vector<CKzFileChunker::SChunkSize> chunks(count);
    for (size_t i = 0; i < count; ++i) {
        names[i] = vt5names::Custom(vt5names::kCustomData, items[i].name);
        chunks[i] = CKzFileChunker::SChunkSize{names[i], items[i].length};
    }
    return m_Chunker.Fits(chunks.data(), count);
}

int CKzVT5OutputFile_V02::SetCustomDataSeq(const wchar_t* name, u32 index, const void* data, size_t length)
{
    Lock lock(m_Lock);
    if (!name || !*name || !data || length == 0 || length > UINT_MAX)
        return KZ_ERR_INVALID_ARG;
    return m_Chunker.SetChunk(data, (unsigned int)length,
                              vt5names::CustomIndexed(vt5names::kCustomDataSeq, name, index).c_str());
}

int CKzVT5OutputFile_V02::SetCustomDataVar(const wchar_t* name, const CKzVariant* value)
{
    Lock lock(m_Lock);
    if (!name || !*name || !value)
        return KZ_ERR_INVALID_ARG;
    return storeVariant(*value, vt5names::Custom(vt5names::kCustomDataVar, name).c_str());
}

int CKzVT5OutputFile_V02::SetCustomDataVarSeq(const wchar_t* name, u32 index, const CKzVariant* value)
{
    Lock lock(m_Lock);
    if (!name || !*name || !value)
        return KZ_ERR_INVALID_ARG;
    return storeVariant(*value, vt5names::CustomIndexed(vt5names::kCustomDataVarSeq, name, index).c_str());
}

int CKzVT5OutputFile_V02::SetAcqTime(double time)
{
    Lock lock(m_Lock);
    const CKzVariant v(time, Name(L"AcqTimeV1_0"));
    return SetCustomDataVar(L"AcqTimeV1_0", &v);
}

// ---------------------------------------------------------------------------
// acquisition times

int CKzVT5OutputFile_V02::setTimeToAcqTimesCache(u32 seq, double time, bool bSet)
{
    if (seq > kMaxCachedFrame)
        return KZ_ERR_INVALID_ARG;
    if (seq < m_Times.size() && seq < m_States.size()) {
        m_Times[seq] = time;
        if (m_States[seq] == 2)
            --m_uTimed;
        m_States[seq] = 1;
    } else {
        const size_t had = m_Times.size();
        try {
            m_Times.resize((size_t)seq + 1, -1.0);
            m_States.resize((size_t)seq + 1, 0);
        } catch (const std::bad_alloc&) {
            m_Times.resize(had);  // the two stay as long as each other
            return KZ_ERR_OUT_OF_MEMORY;
        }
        m_Times[seq] = time;
        m_States[seq] = bSet ? 1 : 0;
    }
    m_bCacheStored = false;
    return keepTimesRoom(false);
}

int CKzVT5OutputFile_V02::getTimeFromAcqTimesCache(u32 seq, double& time)
{
    if (seq > kMaxCachedFrame)
        return KZ_ERR_INVALID_ARG;
    if (seq >= m_Times.size())
        return KZ_ERR_NOT_FOUND;
    time = m_Times[seq];
    return KZ_OK;
}

int CKzVT5OutputFile_V02::validateTimeToAcqTimesCache(u32 seq)
{
    if (seq > kMaxCachedFrame)
        return KZ_ERR_INVALID_ARG;
    if (seq >= m_States.size())
        return KZ_ERR_NOT_FOUND;
    if (m_States[seq] == 1) {
        m_States[seq] = 2;
        ++m_uTimed;
    }
    return KZ_OK;
}

int CKzVT5OutputFile_V02::keepTimesRoom(bool timedFrame)
{
    if (!m_Chunker.KeepsRoom())
        return KZ_OK;
    // The close stores every time once a frame with a known time is stored.
    const u64 bytes = (u64)m_Times.size() * 8;
    if (m_bCacheStored || (m_uTimed == 0 && !timedFrame) || bytes == 0 || bytes > UINT_MAX) {
        m_Chunker.FreeRoom(vt5names::kAcqTimesCache);
        return KZ_OK;
    }
    return m_Chunker.KeepRoom(vt5names::kAcqTimesCache, bytes);
}

int CKzVT5OutputFile_V02::keepAttributesRoom(u32 count)
{
    if (!m_Chunker.KeepsRoom())
        return KZ_OK;
    // The close stores the attributes with the final count; their length
    // changes only with the count's digits (and with attributes set anew,
    // which measure again), so they are measured that seldom.
    if (count == 0 || m_bKeepGeometry) {
        m_uRoomDigits = 0;
        m_Chunker.FreeRoom(vt5names::kAttributes);
        m_Chunker.FreeRoom(vt5names::kAttributesLV);
        return KZ_OK;
    }
    u32 digits = 1;
    for (u32 c = count; c >= 10; c /= 10)
        ++digits;
    if (digits == m_uRoomDigits)
        return KZ_OK;
    SKzImageAttributes a = m_Attributes;
    NormalizeAttributes(a);
    a.uiSequenceCount = count;
    CKzByteArray bytes;
    const char* chunk = nullptr;
    int r;
    try {
        r = attributesChunk(a, bytes, chunk);
    } catch (const std::bad_alloc&) {
        r = KZ_ERR_OUT_OF_MEMORY;
    }
    if (r == KZ_OK)
        r = m_Chunker.KeepRoom(chunk, bytes.GetSize());
    if (r != KZ_OK)
        return r;
    m_uRoomDigits = digits;
    return KZ_OK;
}

void CKzVT5OutputFile_V02::reserveForFrames(u64 frames)
{
    if (m_bAppending)
        return;
    const SKzImageAttributes& a = m_Attributes;
    const u64 sample = ((u64)a.uiBpcInMemory + 7) / 8;
    // Saturating 64-bit product, capped: the reservation is only a hint.
    unsigned __int128 want = (unsigned __int128)frames * a.uiComp * a.uiWidth;
    want = want > kMaxReservation ? kMaxReservation : want * a.uiHeight;
    want = want > kMaxReservation ? kMaxReservation : want * sample;
    u64 bytes = want > kMaxReservation ? kMaxReservation : (u64)want;
    bytes = (bytes + 4095) / 4096 * 4096;
    // A volume that refuses the room (a size limit, a full disk, no files of
    // 4 GiB) changes nothing: the frames are written as they come.
    (void)m_Chunker.Reserve((size_t)std::max<u64>(bytes, 40960000ull));
}

// ---------------------------------------------------------------------------
// frames

int CKzVT5OutputFile_V02::prepareFrame(u32 seq, double& time)
{
    // The count the close stores once this frame is, and the room kept for
    // the attributes that carry it, before anything of the frame is written.
    const u32 closing = (u32)std::min<u64>(std::max<u64>(m_Attributes.uiSequenceCount, (u64)seq + 1), UINT_MAX);
    if (const int r = keepAttributesRoom(closing); r != KZ_OK)
        return r;
    // The first frame stores the geometry whatever count the caller set, so
    // that a file whose writer never finishes still opens once its map is
    // rebuilt. The count stored now is 0: until the close stores the final
    // one, readers count the frames the file holds.
    if (!m_bGeometryStored) {
        const u32 count = m_Attributes.uiSequenceCount;
        m_Attributes.uiSequenceCount = 0;
        if (saveImageAttributes() == KZ_OK)
            m_bGeometryStored = true;
        m_Attributes.uiSequenceCount = count;
    }
    if (getTimeFromAcqTimesCache(seq, time) != KZ_OK) {
        // The frame's entry in the times comes first: a frame stored without
        // one would leave the times short of the frames.
        if (const int r = setTimeToAcqTimesCache(seq, -1.0, false); r != KZ_OK)
            return r;
        time = 0.0;
    }
    m_Attributes.uiSequenceCount = closing;
    // The times the close stores, with this frame's once it is stored.
    return keepTimesRoom(seq < m_States.size() && m_States[seq] == 1);
}

void CKzVT5OutputFile_V02::dropTimes(size_t count)
{
    // Entries a frame that was not stored added (no time known, state 0):
    // the times the close stores, and the room kept for them, end before
    // them again.
    if (m_Times.size() > count && m_States.size() > count) {
        m_Times.resize(count);
        m_States.resize(count);
    }
    keepTimesRoom(false);
}

int CKzVT5OutputFile_V02::FlushData(u32 seq, void* frame, KzImageProgressFn, void*)
{
    Lock lock(m_Lock);
    if (!frame)
        return KZ_ERR_INVALID_ARG;
    // Frames are sized from normalised attributes, whatever order the
    // caller set them in; an incomplete frame geometry stores nothing.
    normalizeImageAttributes();
    if (validateImageAttributes() != KZ_OK)
        return KZ_ERR_FAILED;
    const u64 size = (u64)m_Attributes.uiHeight * m_Attributes.uiWidthBytes;
    if (size == 0 || size > UINT_MAX)
        return KZ_ERR_FAILED;
    double time = 0.0;
    // A frame that is not stored takes back the time entries it added.
    const size_t times = m_Times.size();
    bool stored = false;
    const auto undo = OnExit([&] {
        if (!stored)
            dropTimes(times);
    });
    if (const int p = prepareFrame(seq, time); p != KZ_OK)
        return p;
    const FrameName name(seq);
    int r;
    if (m_Attributes.eCompression != 0) {
        r = m_Chunker.SetChunk(&time, 8, frame, (unsigned int)size, name.text);
    } else {
        const u64 bound = std::max<u64>((u64)compressBound((uLong)size), (u64)((double)size * 1.2) + 12);
        try {
            if (m_Deflate.size() < bound)
                m_Deflate.resize(bound);
        } catch (const std::bad_alloc&) {
            return KZ_ERR_OUT_OF_MEMORY;
        }
        unsigned long out = (unsigned long)bound;
        // One stream for all the frames of the file: compress2's bytes
        // without setting zlib up for each frame.
        if (m_FrameStream.Compress(m_Deflate.data(), &out, static_cast<const unsigned char*>(frame),
                                   (unsigned long)size, CompressionLevel(m_Attributes.dCompressionParam)) != Z_OK)
            return KZ_ERR_OUT_OF_MEMORY;
        if (out > UINT_MAX)
            return KZ_ERR_FAILED;
        r = m_Chunker.SetChunk(&time, 8, m_Deflate.data(), (unsigned int)out, name.text);
    }
    if (r == KZ_OK) {
        validateTimeToAcqTimesCache(seq);
        stored = true;
    }
    return r;
}

int CKzVT5OutputFile_V02::FlushData(void* frame, KzImageProgressFn progress, void* user)
{
    return FlushData(0, frame, progress, user);
}

int CKzVT5OutputFile_V02::FlushTileData(u32 seq, u32, u32 row, void* rowData, KzImageProgressFn, void*)
{
    Lock lock(m_Lock);
    if (!rowData)
        return KZ_ERR_INVALID_ARG;
    if (m_Attributes.eCompression != 2)
        return KZ_ERR_NOT_SUPPORTED;
    normalizeImageAttributes();
    if (validateImageAttributes() != KZ_OK)
        return KZ_ERR_FAILED;
    const SKzImageAttributes& a = m_Attributes;
    const u64 size = (u64)a.uiHeight * a.uiWidthBytes;
    if (size == 0 || size > UINT_MAX || row >= a.uiHeight)
        return row >= a.uiHeight ? KZ_ERR_INVALID_ARG : KZ_ERR_FAILED;
    const std::string name = vt5names::Indexed(vt5names::kFrame, seq);
    if (row == 0) {
        double time = 0.0;
        const size_t times = m_Times.size();
        int r = prepareFrame(seq, time);
        if (r == KZ_OK)
            r = m_Chunker.SetChunkPart(&time, 8, rowData, a.uiWidthBytes, (size_t)size, a.uiHeight == 1,
                                       name.c_str());
        if (r == KZ_OK)
            validateTimeToAcqTimesCache(seq);
        else
            dropTimes(times);
        return r;
    }
    return m_Chunker.SetChunkPart(nullptr, 0, rowData, a.uiWidthBytes, (size_t)size, row + 1 == a.uiHeight,
                                  name.c_str());
}

int CKzVT5OutputFile_V02::FlushTileData(u32 tile, u32 row, void* rowData, KzImageProgressFn progress, void* user)
{
    return FlushTileData(0, tile, row, rowData, progress, user);
}

int CKzVT5OutputFile_V02::AbortAndDelete() { return KZ_OK; }

int CKzVT5OutputFile_V02::DeleteLastTiles(u32) { return KZ_OK; }

int CKzVT5OutputFile_V02::SetImageAnnotation(void*) { return KZ_ERR_FEATURE; }

int CKzVT5OutputFile_V02::SetImageOperationHistory(CKzStringW&) { return KZ_ERR_NOT_SUPPORTED; }

// ---------------------------------------------------------------------------
// readers over the file being written, finishing

CKzVT5InputFile_V02* CKzVT5OutputFile_V02::newReader() { return new CKzVT5InputFile_V02(*this, nullptr); }

int CKzVT5OutputFile_V02::CreateInputImageFile(u32 seq, IKzInputImageFile*& reader, const SKzExperiment*)
{
    Lock lock(m_Lock);
    if (seq == 0xFFFFFFFFu && reader) {
        CKzVT5InputFile_V02* mine = dynamic_cast<CKzVT5InputFile_V02*>(reader);
        if (!mine)
            return KZ_ERR_INVALID_ARG;
        return mine->updateFromWriter(m_Attributes.uiSequenceCount, m_Times, m_Chunker);
    }
    CKzVT5InputFile_V02* made = nullptr;
    try {
        made = newReader();
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    } catch (...) {
        return KZ_ERR_FAILED;
    }
    made->AddRef();
    reader = made;
    return KZ_OK;
}

int CKzVT5OutputFile_V02::Finalize()
{
    // Never throws: destructors finish the file through here. A step that
    // memory does not suffice for leaves the writer unfinished.
    try {
        return finalize();
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    } catch (...) {
        return KZ_ERR_FAILED;
    }
}

int CKzVT5OutputFile_V02::finalize()
{
    Lock lock(m_Lock);
    if (m_bFinalized)
        return KZ_OK;
    const int valid = validateImageAttributes();
    // What the close stores, in order: the attributes, the times, the map.
    // The room kept for them under a file-size limit is let go as each is
    // stored (a host's chunks, stored before, have let theirs go).
    const size_t n = std::min(m_States.size(), m_Times.size());
    const bool storeTimes = !m_bCacheStored && n != 0 && m_uTimed != 0 && m_Times.size() * 8 <= UINT_MAX;
    m_Chunker.FreeAllRoom();
    // A room memory does not suffice for only lets the attributes take it.
    if (storeTimes)
        (void)m_Chunker.KeepRoom(vt5names::kAcqTimesCache, m_Times.size() * 8);
    // A failure stops here and leaves the writer unfinished, so that the
    // destructor tries again instead of closing a file without its count.
    if (m_Attributes.uiSequenceCount != 0 && !m_bKeepGeometry) {
        if (const int r = saveImageAttributes(); r != KZ_OK)
            return r;
    }
    m_Chunker.FreeAllRoom();
    // Times that cannot be stored do not keep the file from being closed;
    // the close then reports their loss.
    int times = KZ_OK;
    if (storeTimes) {
        // Only the times of frames stored are known.
        for (size_t i = 0; i < n; ++i)
            if (m_States[i] != 2)
                m_Times[i] = -1.0;
        times = m_Chunker.SetChunk(m_Times.data(), (unsigned int)(m_Times.size() * 8), vt5names::kAcqTimesCache);
        if (times == KZ_OK)
            m_bCacheStored = true;
    }
    if (const int r = m_Chunker.Finalize(); r != KZ_OK)
        return r;
    m_bFinalized = true;
    return times != KZ_OK ? times : valid;
}
