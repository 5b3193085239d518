// The handle table, the open sequence of a read handle, the close sequence
// and the per-frame time and stage position of a handle.
#include "w32_qorfilesdk/SKzQorFileHandle.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "gnr_system/CKzLiteVariant.h"
#include "gnr_system/CKzVariant.h"
#include "gnr_system/IKzInterface.h"
#include "gnr_system/ImageFormatManager.h"
#include "gnr_metaformats/CKzExperimentAPI.h"
#include "gnr_metaformats/SKzExperiment.h"
#include "gnr_metaformats/SKzPictureMetadata.h"
#include "w32_qorfilesdk/CKzBinaryMetadata.h"
#include "w32_qorfilesdk/FileWrapperTextInfo.h"
#include "w32_qorfilesdk/internal/KzQorHandleInternal.h"
#include "w32_qorfilesdk/internal/QorFileWriteTarget.h"

KzQorHandleMap g_mapFileHandles;
u32 g_uiHandleCounter = 1024;
SKzCriticalSectionWrapper g_sMapLock;
IKzImageFormatManager* SKzQorFileHandle::s_pImageFormatManager = nullptr;

// The lock a call on a handle holds. It outlives the handle for as long as
// a call still refers to it: m_iPins counts the holders (guarded by
// g_sMapLock), and the last one to let go of an unlinked gate deletes it.
struct kzqor::HandleGate {
    std::recursive_mutex m_Mutex;
    int m_iPins = 0;
    bool m_bUnlinked = false;
};

namespace {

// The gate of every filed record, by handle number; guarded by g_sMapLock
// like the table it runs beside.
std::map<int, kzqor::HandleGate*>& Gates()
{
    static std::map<int, kzqor::HandleGate*> gates;
    return gates;
}

// Drops the caller's pin; the last one of an unlinked gate deletes it.
void Unpin(kzqor::HandleGate* gate)
{
    bool last;
    {
        SKzCriticalSectionLock lock(g_sMapLock);
        last = --gate->m_iPins == 0 && gate->m_bUnlinked;
    }
    if (last)
        delete gate;
}

// Takes a gate the caller has pinned, and lets it go (unpinning it). A lock
// that fails (std::system_error) drops the pin before the failure passes on,
// since the caller then never leaves the gate.
void Enter(kzqor::HandleGate* gate)
{
    if (!gate)
        return;
    try {
        gate->m_Mutex.lock();
    } catch (...) {
        Unpin(gate);
        throw;
    }
}

void Leave(kzqor::HandleGate* gate)
{
    if (!gate)
        return;
    gate->m_Mutex.unlock();
    Unpin(gate);
}

// More components than this are not opened: fitting the plane set would
// build one description per component.
constexpr u32 kMaxComponents = 65536;

std::mutex& FormatManagerMutex()
{
    static std::mutex m;
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// The lock

SKzCriticalSectionWrapper::SKzCriticalSectionWrapper() { pthread_mutex_init(&m_Mutex, nullptr); }

SKzCriticalSectionWrapper::~SKzCriticalSectionWrapper() { pthread_mutex_destroy(&m_Mutex); }

void SKzCriticalSectionWrapper::Lock() { pthread_mutex_lock(&m_Mutex); }

void SKzCriticalSectionWrapper::Unlock() { pthread_mutex_unlock(&m_Mutex); }

// ---------------------------------------------------------------------------
// The record

SKzQorFileHandle::SKzQorFileHandle()
    : m_pInputFile(nullptr),
      m_pOutputFile(nullptr),
      m_Attributes(),
      m_pExperiment(nullptr),
      m_pMetadata(nullptr),
      m_aAcqTimes(1024),
      m_pBinaryMetadata(nullptr),
      m_uiFrameCount(0),
      m_pStageAlignment(nullptr)
{
    std::memset(&m_Attributes, 0, sizeof(m_Attributes));
    m_Attributes.eCompression = 2;
}

SKzQorFileHandle::SKzQorFileHandle(const SKzQorFileHandle& o)
    : m_pInputFile(o.m_pInputFile),
      m_pOutputFile(o.m_pOutputFile),
      m_strFormatID(o.m_strFormatID),
      m_wsFileName(o.m_wsFileName),
      m_Attributes(o.m_Attributes),
      m_pExperiment(o.m_pExperiment),
      m_pMetadata(o.m_pMetadata),
      m_aAcqTimes(1024),
      m_pBinaryMetadata(o.m_pBinaryMetadata),
      m_TextInfo(o.m_TextInfo),
      m_CustomDescription(o.m_CustomDescription),
      m_uiFrameCount(o.m_uiFrameCount),
      m_aCustomDataMap(o.m_aCustomDataMap),
      m_aChangedTags(o.m_aChangedTags),
      m_pStageAlignment(o.m_pStageAlignment)
{
    m_aAcqTimes = o.m_aAcqTimes;
}

SKzQorFileHandle::~SKzQorFileHandle() {}

namespace {

// Exchanges every member of two records but the custom description form;
// needs no memory.
void ExchangeMembers(SKzQorFileHandle& a, SKzQorFileHandle& b) noexcept
{
    std::swap(a.m_pInputFile, b.m_pInputFile);
    std::swap(a.m_pOutputFile, b.m_pOutputFile);
    std::swap(a.m_strFormatID, b.m_strFormatID);
    std::swap(a.m_wsFileName, b.m_wsFileName);
    std::swap(a.m_Attributes, b.m_Attributes);
    std::swap(a.m_pExperiment, b.m_pExperiment);
    std::swap(a.m_pMetadata, b.m_pMetadata);
    a.m_aAcqTimes.SwapData(b.m_aAcqTimes);
    std::swap(a.m_pBinaryMetadata, b.m_pBinaryMetadata);
    for (u32 i = 0; i < SKzImageTextInfo::eCount; ++i)
        std::swap(a.m_TextInfo.wsText[i], b.m_TextInfo.wsText[i]);
    std::swap(a.m_uiFrameCount, b.m_uiFrameCount);
    a.m_aCustomDataMap.swap(b.m_aCustomDataMap);
    a.m_aChangedTags.swap(b.m_aChangedTags);
    std::swap(a.m_pStageAlignment, b.m_pStageAlignment);
}

// Exchanges the custom description forms by copies (forms are small); may
// throw, and then neither form has changed.
void ExchangeForms(SKzQorFileHandle& a, SKzQorFileHandle& b)
{
    CKzCustomDescription fromA(a.m_CustomDescription);
    CKzCustomDescription fromB(b.m_CustomDescription);
    a.m_CustomDescription = fromB;
    b.m_CustomDescription = fromA;
}

}  // namespace

// Exchanges every member of two records. The forms go first: when they
// cannot be exchanged (std::bad_alloc), nothing has moved.
void kzqor::SwapRecords(SKzQorFileHandle& a, SKzQorFileHandle& b)
{
    ExchangeForms(a, b);
    ExchangeMembers(a, b);
}

// ---------------------------------------------------------------------------
// The table

namespace {

// Files a node under the next number with a gate of its own; 0 (node
// untouched, no number used) when the numbers are used up. Throws
// std::bad_alloc (nothing filed) when the gate cannot be made.
int FileNode(KzQorHandleMap::node_type& node)
{
    std::unique_ptr<kzqor::HandleGate> gate(new kzqor::HandleGate);
    SKzCriticalSectionLock lock(g_sMapLock);
    if (g_uiHandleCounter > (u32)INT_MAX)
        return 0;
    const int handle = (int)g_uiHandleCounter;
    if (g_mapFileHandles.count(handle) || !Gates().emplace(handle, gate.get()).second)  // may throw: nothing filed yet
        return 0;
    gate.release();
    ++g_uiHandleCounter;
    node.key() = handle;
    g_mapFileHandles.insert(std::move(node));
    return handle;
}

// Pins the gate of a filed handle; null for an unknown number.
kzqor::HandleGate* PinGate(int handle)
{
    SKzCriticalSectionLock lock(g_sMapLock);
    auto g = Gates().find(handle);
    if (g == Gates().end())
        return nullptr;
    ++g->second->m_iPins;
    return g->second;
}

// Holds a handle's gate for a close: waits for the call running on the
// handle and keeps later ones waiting while the record is finalized (once
// they get the gate they find the number unknown and never touch the
// record).
class Drained {
public:
    explicit Drained(kzqor::HandleGate* gate) : m_pGate(gate) { Enter(m_pGate); }
    ~Drained() { Leave(m_pGate); }
    Drained(const Drained&) = delete;
    Drained& operator=(const Drained&) = delete;

private:
    kzqor::HandleGate* m_pGate;
};

// Unlinks the record of a handle whose gate the caller holds, and the gate
// (which stays pinned by the caller); false when the number is unknown by
// now (another close came first). The call that ran on the handle has
// ended, so every lookup it made found the record; from here on no lookup
// does.
bool Unlink(int handle, KzQorHandleMap::node_type& node)
{
    SKzCriticalSectionLock lock(g_sMapLock);
    auto it = g_mapFileHandles.find(handle);
    if (it == g_mapFileHandles.end())
        return false;
    node = g_mapFileHandles.extract(it);
    auto g = Gates().find(handle);
    if (g != Gates().end()) {
        g->second->m_bUnlinked = true;
        Gates().erase(g);
    }
    return true;
}

}  // namespace

kzqor::HandleUse::HandleUse(int handle) : m_pGate(nullptr)
{
    {
        SKzCriticalSectionLock lock(g_sMapLock);
        auto it = Gates().find(handle);
        if (it != Gates().end()) {
            m_pGate = it->second;
            ++m_pGate->m_iPins;
        }
    }
    Enter(m_pGate);
}

kzqor::HandleUse::~HandleUse() { Leave(m_pGate); }

int SKzQorFileHandle::Append(const SKzQorFileHandle& record)
{
    try {
        // The copy is made outside the lock.
        KzQorHandleMap staging;
        staging.emplace(0, record);
        KzQorHandleMap::node_type node = staging.extract(staging.begin());
        return FileNode(node);
    } catch (...) {
        return 0;
    }
}

int SKzQorFileHandle::Append(SKzQorFileHandle&& record)
{
    KzQorHandleMap::node_type node;
    try {
        KzQorHandleMap staging;
        staging.emplace(std::piecewise_construct, std::forward_as_tuple(0), std::forward_as_tuple());
        node = staging.extract(staging.begin());
        kzqor::SwapRecords(node.mapped(), record);
    } catch (...) {
        return 0;  // nothing has moved
    }
    int handle = 0;
    try {
        handle = FileNode(node);
    } catch (...) {
        handle = 0;
    }
    if (!handle) {
        // Everything the record owns comes back; only its form may be lost
        // when memory does not suffice to copy it back.
        ExchangeMembers(node.mapped(), record);
        try {
            ExchangeForms(node.mapped(), record);
        } catch (...) {
        }
    }
    return handle;
}

IKzInputImageFile* SKzQorFileHandle::GetInputFile(int handle, SKzQorFileHandle** out)
{
    SKzCriticalSectionLock lock(g_sMapLock);
    auto it = g_mapFileHandles.find(handle);
    if (it == g_mapFileHandles.end())
        return nullptr;
    if (out)
        *out = &it->second;
    return it->second.m_pInputFile;
}

IKzOutputImageFile* SKzQorFileHandle::GetOutputFile(int handle, SKzQorFileHandle** out)
{
    SKzCriticalSectionLock lock(g_sMapLock);
    auto it = g_mapFileHandles.find(handle);
    if (it == g_mapFileHandles.end())
        return nullptr;
    if (out)
        *out = &it->second;
    return it->second.m_pOutputFile;
}

SKzQorFileHandle* SKzQorFileHandle::GetHandle(int handle)
{
    SKzCriticalSectionLock lock(g_sMapLock);
    auto it = g_mapFileHandles.find(handle);
    return it == g_mapFileHandles.end() ? nullptr : &it->second;
}

kz_result SKzQorFileHandle::Remove(int handle)
{
    kzqor::HandleGate* gate = PinGate(handle);
    if (!gate)
        return KZ_ERR_NOT_FOUND;
    const Drained drained(gate);
    KzQorHandleMap::node_type node;
    if (!Unlink(handle, node))
        return KZ_ERR_NOT_FOUND;
    kzqor::DeleteStageAlignment(node.mapped().m_pStageAlignment);
    return KZ_OK;  // the node destroys the record
}

IKzImageFormatManager* SKzQorFileHandle::InitFormatManager()
{
    IKzImageFormatManager* m = __atomic_load_n(&s_pImageFormatManager, __ATOMIC_ACQUIRE);
    if (m)
        return m;
    std::lock_guard<std::mutex> lock(FormatManagerMutex());
    m = s_pImageFormatManager;
    if (m)
        return m;
    IKzInterface* made =
        CKzRTTI::CreateAndQuery("CKzImageFormatManagerImpl", "IKzImageFormatManager", SKzFileLine{"no file", -1});
    m = static_cast<IKzImageFormatManager*>(made);
    if (!m)
        return nullptr;
    m->LoadAllImageFormats(false);
    __atomic_store_n(&s_pImageFormatManager, m, __ATOMIC_RELEASE);
    return m;
}

// ---------------------------------------------------------------------------
// Opening and closing

int SKzQorFileHandle::OpenInputFile(const wchar_t* path)
{
    if (!path)
        return 0;
    IKzImageFormatManager* registry = InitFormatManager();
    if (!registry)
        return 0;
    IKzImageFormat* format = nullptr;
    // The record is made in the node it is filed in: filing then copies
    // nothing that could fail.
    KzQorHandleMap::node_type node;
    try {
        CKzStringW name;
        kzqor::SetText(name, path);
        if (registry->GetImageFormatByFilename(name, format) != KZ_OK || !format)
            return 0;
        KzQorHandleMap staging;
        staging.emplace(std::piecewise_construct, std::forward_as_tuple(0), std::forward_as_tuple());
        node = staging.extract(staging.begin());
        // No turn is taken: a tag write-back only appends after the file's
        // map, and a file that does not end in a map (one being written
        // back, or whose write-back was cut short) is read through its last
        // complete map, as it was before the write-back. A file that a
        // writer creating its path still writes in place has no map yet:
        // the container refuses it at once, before it looks further back.
        const int r = node.mapped().InitInputFile(*format, path);
        format->Release();
        format = nullptr;
        if (r != KZ_OK)
            return 0;  // InitInputFile released what it made
        const int handle = FileNode(node);
        if (!handle)
            node.mapped().Discard();
        return handle;
    } catch (...) {
        if (format)
            format->Release();
        if (!node.empty())
            node.mapped().Discard();
        return 0;
    }
}

kz_result SKzQorFileHandle::Close(int handle)
{
    // The call running on the handle ends before the record leaves the
    // table: a call looks its handle up more than once (conversions, nested
    // calls), and each lookup must find the record it started on.
    kzqor::HandleGate* gate = PinGate(handle);
    if (!gate)
        return KZ_ERR_NOT_FOUND;
    const Drained drained(gate);
    KzQorHandleMap::node_type node;
    if (!Unlink(handle, node))
        return KZ_ERR_NOT_FOUND;
    try {
        return node.mapped().Finalize();
    } catch (...) {
        // The tags could not be stored: the file is finished without being
        // kept in place of one it would replace.
        if (CKzQorOutputTarget* target = CKzQorOutputTarget::From(node.mapped().m_pOutputFile))
            target->NoteLost(KZ_ERR_OUT_OF_MEMORY);
        node.mapped().Discard();
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

void SKzQorFileHandle::Discard()
{
    if (m_pInputFile) {
        m_pInputFile->Release();
        m_pInputFile = nullptr;
    }
    if (m_pOutputFile) {
        m_pOutputFile->Release();
        m_pOutputFile = nullptr;
    }
    releaseObjects();
}

void SKzQorFileHandle::releaseObjects()
{
    SKzExperiment::FreeRecursive(m_pExperiment);
    m_pExperiment = nullptr;
    delete m_pMetadata;
    m_pMetadata = nullptr;
    delete m_pBinaryMetadata;
    m_pBinaryMetadata = nullptr;
    kzqor::DeleteStageAlignment(m_pStageAlignment);
    m_aAcqTimes.FreeData();
}

kz_result SKzQorFileHandle::Finalize()
{
    kz_result result = KZ_OK;
    if (m_pInputFile) {
        // The reader closes the file before the tags are written back.
        m_pInputFile->Release();
        m_pInputFile = nullptr;
        result = UpdateCustomData();
    }
    if (m_pOutputFile) {
        const kz_result saved = SaveCustomData();
        const kz_result finished = m_pOutputFile->Finalize();
        m_pOutputFile->Release();
        m_pOutputFile = nullptr;
        result = finished != KZ_OK ? finished : saved;
    }
    releaseObjects();
    return result;
}

kz_result SKzQorFileHandle::InitInputFile(IKzImageFormat& format, const wchar_t* path)
{
    if (!path)
        return KZ_ERR_INVALID_ARG;
    // A part the file holds that cannot be loaded for lack of memory fails
    // the open: a handle without it would look like one of a file that has
    // none. A part that is absent or damaged is left out.
    try {
        if (const int r = format.GetID(m_strFormatID); r != KZ_OK)
            return r;
        kzqor::SetText(m_wsFileName, path);
        if (const int r = format.CreateInputImageFile(m_wsFileName, m_pInputFile); r != KZ_OK) {
            Discard();
            return r;
        }
        if (!m_pInputFile)
            return KZ_ERR_FAILED;
        const kz_result r = loadParts();
        if (r != KZ_OK)
            Discard();
        return r;
    } catch (...) {
        Discard();
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

kz_result SKzQorFileHandle::loadParts()
{
    if (const int r = m_pInputFile->GetImageAttributes(m_Attributes); r != KZ_OK)
        return r;
    if (m_Attributes.uiComp > kMaxComponents)
        return KZ_ERR_FAILED;

    // Experiment: a file without one (or with a damaged one) still opens.
    if (SKzExperiment::Alloc(&m_pExperiment) != KZ_OK || !m_pExperiment) {
        m_pExperiment = nullptr;
        return KZ_ERR_OUT_OF_MEMORY;
    }
    if (const int r = m_pInputFile->GetImageMetadata(*m_pExperiment, nullptr); r != KZ_OK) {
        SKzExperiment::FreeRecursive(m_pExperiment);
        m_pExperiment = nullptr;
        if (kzqor::IsNoMemory(r))
            return r;
    }

    // Picture metadata of frame 0.
    {
        std::unique_ptr<SKzPictureMetadata> md(new SKzPictureMetadata());
        const int r = m_pInputFile->GetImageMetadata(0, *md, nullptr);
        if (r == KZ_OK)
            m_pMetadata = md.release();
        else if (kzqor::IsNoMemory(r))
            return r;
    }

    // The plane set fitted to the file's components.
    const u32 frames = m_Attributes.uiSequenceCount;
    if (frames > 1 || (frames == 1 && m_Attributes.uiBpcSignificant > 1)) {
        if (!m_pMetadata)
            m_pMetadata = new SKzPictureMetadata();
        if (const int r = SKzPicturePlanes::MakeCompatible(m_pMetadata->sPicturePlanes, m_Attributes.uiComp);
            kzqor::IsNoMemory(r))
            return r;
    }
    // One-bit files have no planes.
    if (m_Attributes.uiBpcSignificant == 1 && m_pMetadata) {
        SKzPicturePlanes::Free(m_pMetadata->sPicturePlanes);
        m_pMetadata->sPicturePlanes.eRepresentation = 0;
    }

    if (const int r = loadTextInfo(); r != KZ_OK)
        return r;

    // The writing application's version string.
    {
        CKzVariant app;
        const int r = m_pInputFile->GetCustomDataVar(L"AppInfo_V1_0", app);
        if (kzqor::IsNoMemory(r))
            return r;
        if (r == KZ_OK) {
            if (const CKzVariant* v = app.Search(L"m_VersionString", nullptr)) {
                bool ok = false;
                CKzStringW text = v->GetCKzStringW(&ok);
                if (ok)
                    m_TextInfo.wsText[14] = text;
            }
        }
    }

    if (const int r = loadBinaryDescriptors(); r != KZ_OK)
        return r;
    if (const int r = LoadCustomData(); r != KZ_OK)
        return r;

    // Acquisition-time cache.
    if (const int r = m_pInputFile->GetCustomData(L"AcqTimesCache", m_aAcqTimes); r != KZ_OK) {
        if (kzqor::IsNoMemory(r))
            return r;
        m_aAcqTimes.SetSize(0);
    }
    CheckAcqTimes(m_aAcqTimes);

    // Custom description form.
    {
        CKzLiteVariantR form;
        const int r = m_pInputFile->GetCustomData(L"CustomDescriptionV1_0", form);
        if (kzqor::IsNoMemory(r))
            return r;
        if (r == KZ_OK) {
            form.Reset();
            if (const int loaded = m_CustomDescription.LoadFromLiteVariant(form); kzqor::IsNoMemory(loaded))
                return loaded;
        }
    }
    return KZ_OK;
}

kz_result SKzQorFileHandle::loadTextInfo()
{
    // Without frame metadata the templates take their values from an empty record.
    SKzPictureMetadata empty;
    SKzPictureMetadata& md = m_pMetadata ? *m_pMetadata : empty;
    FileWrapperTextInfo templates(md, m_pExperiment);
    templates.RegisterInfoSymbols();
    for (u32 i = 0; i < SKzImageTextInfo::eCount; ++i)
        m_TextInfo.wsText[i].Empty();
    FileWrapperTextInfo::ClearImageTextInfoInit(m_TextInfo);
    if (const int r = m_pInputFile->GetImageTextInfo(m_TextInfo); kzqor::IsNoMemory(r))
        return r;
    templates.AddDefaultsToTextInfo(m_TextInfo, m_TextInfo, templates.GetDefaults(), false, md, m_pExperiment);
    return KZ_OK;
}

kz_result SKzQorFileHandle::loadBinaryDescriptors()
{
    m_pBinaryMetadata = new CKzBinaryMetadata();
    const int r = m_pBinaryMetadata->LoadFromInputFile(m_pInputFile);
    if (r == KZ_OK)
        return KZ_OK;
    if (kzqor::IsNoMemory(r))
        return r;
    bool makeDefault = m_Attributes.uiBpcSignificant == 1;
    if (!makeDefault && m_Attributes.uiSequenceCount > 1) {
        CKzByteArray first;
        const int seq = m_pInputFile->GetCustomDataSeq(L"BinarySeqV1_0", 0, first);
        if (kzqor::IsNoMemory(seq))
            return seq;
        makeDefault = seq == KZ_OK;
    }
    if (makeDefault) {
        m_pBinaryMetadata->Clear();
        CKzBinaryMetadata::SKzBinaryItem item;
        CKzBinaryMetadata::InitItem(item);
        item.uiState = CKzBinaryMetadata::eStateDefault;
        kzqor::SetText(item.strName, L"Binary");
        return m_pBinaryMetadata->AddItem(item) < 0 ? KZ_ERR_OUT_OF_MEMORY : KZ_OK;
    }
    delete m_pBinaryMetadata;
    m_pBinaryMetadata = nullptr;
    return KZ_OK;
}

// ---------------------------------------------------------------------------
// Times and positions

kz_result SKzQorFileHandle::CheckAcqTimes(CKzByteArray& times)
{
    const u64 size = times.GetSize();
    if (size < 8)
        return KZ_ERR_FAILED;
    const u64 count = size / 8;
    unsigned char* bytes = times.GetData(times.GetSize());
    if (!bytes)
        return KZ_ERR_FAILED;
    // Only known times are compared: a frame whose time was never recorded
    // (-1, or a value that is not a number) stays unknown, and the evenly
    // spaced times replace a cache only when its known times go backwards.
    bool known = false;
    double previous = 0.0;
    for (u64 i = 0; i < count; ++i) {
        double t;
        std::memcpy(&t, bytes + i * 8, 8);
        if (t == -1.0 || !std::isfinite(t))
            continue;
        if (known && t < previous) {
            for (u64 j = 0; j < count; ++j) {
                const double even = (double)j * 100.0;
                std::memcpy(bytes + j * 8, &even, 8);
            }
            break;
        }
        previous = t;
        known = true;
    }
    return KZ_OK;
}

kz_result SKzQorFileHandle::GetLocalAcqTime(u32 frame, double* time)
{
    const u64 needed = ((u64)frame + 1) * 8;
    if ((u64)m_aAcqTimes.GetSize() >= needed) {
        if (time)
            std::memcpy(time, m_aAcqTimes.GetData() + (u64)frame * 8, 8);
        return KZ_OK;
    }
    if (!m_pInputFile)
        return KZ_ERR_FAILED;
    try {
        SKzPictureMetadata md;
        const int r = m_pInputFile->GetImageMetadata(frame, md, nullptr);
        if (r == KZ_OK && time)
            *time = md.dTimeMSec;
        return r;
    } catch (...) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

kz_result SKzQorFileHandle::GetLocalPos(u32 frame, double* x, double* y, double* z)
{
    if (!x || !y || !z)
        return KZ_ERR_INVALID_ARG;
    std::vector<u32> positions;
    u32 levels = 0;
    if (m_pExperiment) {
        if (kzqor::IsNoMemory(CKzExperimentAPI::CalcPosFromIdx(m_pExperiment, frame, nullptr, &levels)))
            return KZ_ERR_OUT_OF_MEMORY;
        if (levels == 0)
            return KZ_ERR_NOT_FOUND;
        try {
            positions.assign(levels, 0);
        } catch (const std::bad_alloc&) {
            return KZ_ERR_OUT_OF_MEMORY;
        }
        u32 again = levels;
        if (kzqor::IsNoMemory(CKzExperimentAPI::CalcPosFromIdx(m_pExperiment, frame, positions.data(), &again)))
            return KZ_ERR_OUT_OF_MEMORY;
    }

    double px = 0.0, py = 0.0, pz = 0.0;
    if (m_pMetadata) {
        px = m_pMetadata->dXPos;
        py = m_pMetadata->dYPos;
        pz = m_pMetadata->dZPos;
    }

    const SKzExperiment* level = m_pExperiment;
    for (u32 i = 0; i < levels && level; ++i) {
        const u32 pos = positions[i];
        if (level->eType == SKzExperiment::eExpXYPosLoop) {
            const SKzExperiment::SKzExpXYPosLoop& loop = level->uLoopPars.sXYPosLoop;
            // An item is taken only when it lies inside the level.
            u32 item = loop.uiCount;
            if (level->pItemValid) {
                u32 seen = 0;
                for (u32 j = 0; j < loop.uiCount; ++j) {
                    if (!level->pItemValid[j])
                        continue;
                    if (seen++ == pos) {
                        item = j;
                        break;
                    }
                }
            } else if (pos < loop.uiCount) {
                item = pos;
            }
            if (item < loop.uiCount) {
                if (loop.dPosX)
                    px = loop.dPosX[item];
                if (loop.dPosY)
                    py = loop.dPosY[item];
            }
        } else if (level->eType == SKzExperiment::eExpZStackLoop) {
            const SKzExperiment::SKzExpZStackLoop& loop = level->uLoopPars.sZStackLoop;
            double step = loop.dZStep;
            if (!(step > 0.0)) {
                double derived = step;
                if (CKzExperimentAPI::GetZStackStepSize(level, &derived) == KZ_OK)
                    step = derived;
            }
            double m = CKzExperimentAPI::GetZStackFirstMovePosition(loop, 0.0);
            if (!loop.bAbsolute)
                m -= loop.dZHome;
            if (loop.iType <= 3)
                pz = (double)pos * step + loop.dReferencePosition;
            else
                pz = loop.dReferencePosition - (double)pos * step;
            pz = loop.bZInverted ? pz - m : pz + m;
        }
        level = CKzExperimentAPI::GetNextLevelExperiment(level, pos);
    }
    *x = px;
    *y = py;
    *z = pz;
    return KZ_OK;
}
