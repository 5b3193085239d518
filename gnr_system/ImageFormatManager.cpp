// Image-format registry, the class factory's process-wide objects and loading
// a picture straight from a VT5 file.
#include "gnr_system/ImageFormatManager.h"

#include <cstring>
#include <cwctype>
#include <mutex>
#include <new>

#include "gnr_system/CKzSerializerXMLString.h"
#include "vt5file/CKzImageFormatVT5.h"

namespace {

// Loading and registering are serialised; lookups are not locked.
std::recursive_mutex& RegistryMutex()
{
    // The mutex is recursive because LoadAllImageFormats holds it while it calls Clear and
    // RegisterImageFormat, and both of those lock it again on the same thread.
    static std::recursive_mutex m;
    return m;
}

// This flag is process-wide and shared by every registry instance. It is reset before a reload and
// set only after the VT5 format has been registered.
bool g_bFormatsLoaded = false;

// Formats cleared out of the registry stay reachable: other code may still
// hold them, and formats are never deleted.
std::vector<IKzImageFormat*>& RetiredFormats()
{
    // The vector is allocated once and never deleted, so it is still there when a registry is
    // cleared late, even from its own destructor.
    static std::vector<IKzImageFormat*>* retired = new std::vector<IKzImageFormat*>();
    return *retired;
}

// Formats held by all registries. The retired list keeps room for every one
// of them (reserved when it is registered), so that clearing a registry, also
// from its destructor, never allocates.
size_t g_RegisteredFormats = 0;

// The caller guarantees that both a and b have at least n readable characters. Each pair is
// compared after towlower.
bool EqualNoCase(const wchar_t* a, const wchar_t* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (std::towlower((wint_t)a[i]) != std::towlower((wint_t)b[i]))
            return false;
    return true;
}

// The first case-insensitive occurrence of ext in list counts when it is a
// whole entry of the ";"-separated list.
bool ListHoldsExtension(const CKzStringW& list, const CKzStringW& ext)
{
    // ext arrives with its leading dot, as GetImageFormatByFilename cuts it. The entries of the
    // list are therefore compared together with that dot.
    const size_t n = (size_t)ext.GetLength();
    const size_t len = (size_t)list.GetLength();
    const wchar_t* l = list;
    // This check keeps i + n within the list for every position the loop tries.
    if (n > len)
        return false;
    for (size_t i = 0; i + n <= len; ++i) {
        if (!EqualNoCase(l + i, (const wchar_t*)ext, n))
            continue;
        const bool starts = i == 0 || l[i - 1] == L';';
        const bool ends = i + n == len || l[i + n] == L';';
        // Only the first position where the characters match is judged. For example, list
        // ".vt5;.abc" with ext ".VT5" matches at 0, and l[4] is ';', so the result is true.
        return starts && ends;
    }
    return false;
}

}  // namespace

IKzImageFormatManager::~IKzImageFormatManager() {}

CKzImageFormatManagerImpl::CKzImageFormatManagerImpl() {}

CKzImageFormatManagerImpl::~CKzImageFormatManagerImpl() { Clear(); }

void CKzImageFormatManagerImpl::Clear()
{
    // Taking the lock here, and not only in the callers, serialises the destructor's Clear with
    // registering on other threads.
    std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
    m_IDs.clear();
    std::vector<IKzImageFormat*>& retired = RetiredFormats();
    for (IKzImageFormat* f : m_Formats) {
        // Registration takes no reference of its own, so this Release gives up the reference that
        // the caller of RegisterImageFormat handed over.
        CKzRTTI::Release(f);
        retired.push_back(f);  // into the room reserved at its registration
    }
    // This keeps the global count equal to the formats still held by all registries.
    // RegisterImageFormat reserves room in the retired list from that count.
    g_RegisteredFormats -= m_Formats.size();
    m_Formats.clear();
}

// The order of steps makes failure leave no trace. The reserve can throw before anything changes,
// and a failing map insert undoes the push_back. The counter grows only after both have succeeded.
int CKzImageFormatManagerImpl::RegisterImageFormat(IKzImageFormat* format, u32* index)
{
    if (!format)
        return KZ_ERR_INVALID_ARG;
    std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
    CKzStringA id;
    if (const int r = format->GetID(id); r != KZ_OK)
        return r;
    const std::string key((const char*)id);
    if (m_IDs.count(key))
        return KZ_ERR_FORMAT_EXISTS;
    const u32 at = (u32)m_Formats.size();
    std::vector<IKzImageFormat*>& retired = RetiredFormats();
    // For example, with 5 retired pointers and 2 formats registered elsewhere, room for 8 is
    // reserved. Every held format can then be retired without allocating.
    retired.reserve(retired.size() + g_RegisteredFormats + 1);
    m_Formats.push_back(format);
    try {
        m_IDs[key] = SKzFormatIndex{at};
    } catch (...) {
        m_Formats.pop_back();
        throw;
    }
    ++g_RegisteredFormats;
    if (index)
        *index = at;
    return KZ_OK;
}

int CKzImageFormatManagerImpl::LoadAllImageFormats(bool bReload)
{
    std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
    // The flag is process-wide, so after any successful load a second registry that calls this
    // without bReload gets 0 even though it holds no formats.
    if (g_bFormatsLoaded && !bReload)
        return KZ_OK;
    Clear();
    // The flag is cleared before the attempt, so a failure below leaves the registry marked as not
    // loaded.
    g_bFormatsLoaded = false;
    // A format that could not be registered is no loaded registry: the call
    // reports it, and the next one tries again.
    CKzImageFormatVT5* vt5 = new (std::nothrow) CKzImageFormatVT5();
    if (!vt5)
        return KZ_ERR_OUT_OF_MEMORY;
    int r;
    try {
        r = RegisterImageFormat(vt5, nullptr);
    } catch (const std::bad_alloc&) {
        r = KZ_ERR_OUT_OF_MEMORY;
    }
    if (r != KZ_OK) {
        // Every failure of RegisterImageFormat leaves nothing registered, so the format is deleted
        // directly instead of being released.
        delete vt5;
        return r;
    }
    g_bFormatsLoaded = true;
    return KZ_OK;
}

// Like the lookups, this reads m_Formats without the lock.
u32 CKzImageFormatManagerImpl::GetImageFormatCount() { return (u32)m_Formats.size(); }

// format is reset first, so every error leaves it null. CKzImageFormatAPI::CreateInputImageFile
// releases the format it obtains through this path.
int CKzImageFormatManagerImpl::GetImageFormat(u32 index, IKzImageFormat*& format)
{
    format = nullptr;
    if (index >= m_Formats.size())
        return KZ_ERR_INVALID_ARG;
    IKzInterface* q = CKzRTTI::QueryInterface(m_Formats[index], "IKzImageFormat");
    if (!q)
        return KZ_ERR_INVALID_ARG;
    format = static_cast<IKzImageFormat*>(q);
    return KZ_OK;
}

int CKzImageFormatManagerImpl::GetImageFormatByID(CKzStringA id, IKzImageFormat*& format)
{
    format = nullptr;
    // The key is built the same way as in RegisterImageFormat: the identifier's characters as a
    // std::string.
    auto it = m_IDs.find(std::string((const char*)id));
    if (it == m_IDs.end())
        return KZ_ERR_INVALID_ARG;
    return GetImageFormat(it->second.uiIndex, format);
}

int CKzImageFormatManagerImpl::GetImageFormatByFilename(CKzStringW path, IKzImageFormat*& format)
{
    format = nullptr;
    const wchar_t* p = path;
    // The extension runs from the last dot to the end of the path, dot included; "scan.VT5" gives
    // ".VT5". A path without a dot gives an empty extension.
    const wchar_t* dot = std::wcsrchr(p, L'.');
    const CKzStringW ext(dot ? dot : L"");
    // Formats are tried in index order and the first one whose list holds the extension wins. A
    // format whose GetExtensions fails is skipped.
    for (u32 i = 0; i < m_Formats.size(); ++i) {
        CKzStringW list;
        if (m_Formats[i]->GetExtensions(list) != KZ_OK)
            continue;
        if (ListHoldsExtension(list, ext))
            return GetImageFormat(i, format);
    }
    return KZ_ERR_NO_FORMAT;
}

// The lookup's result and return code are ignored: this returns -5 in every case, as do the three
// operations below.
int CKzImageFormatManagerImpl::CopyImageFile(const wchar_t* from, const wchar_t*, int, int*, KzCopyProgressFn, void*)
{
    IKzImageFormat* f = nullptr;
    GetImageFormatByFilename(CKzStringW(from), f);
    return KZ_ERR_NO_FORMAT;
}

int CKzImageFormatManagerImpl::MoveImageFile(const wchar_t* from, const wchar_t*, int, int*, KzCopyProgressFn, void*)
{
    IKzImageFormat* f = nullptr;
    GetImageFormatByFilename(CKzStringW(from), f);
    return KZ_ERR_NO_FORMAT;
}

int CKzImageFormatManagerImpl::RemoveImageFile(const wchar_t* path, int)
{
    IKzImageFormat* f = nullptr;
    GetImageFormatByFilename(CKzStringW(path), f);
    return KZ_ERR_NO_FORMAT;
}

int CKzImageFormatManagerImpl::GetImageFileSize(const wchar_t* path, size_t*)
{
    IKzImageFormat* f = nullptr;
    GetImageFormatByFilename(CKzStringW(path), f);
    return KZ_ERR_NO_FORMAT;
}

// ---------------------------------------------------------------------------
// class factory

namespace {

IKzImageFormatManager* ProcessRegistry()
{
    // The registry is built on first use, and C++ makes that initialisation thread-safe. It is
    // never deleted, so its destructor never runs at process exit.
    static IKzImageFormatManager* const s_registry = new CKzImageFormatManagerImpl();
    return s_registry;
}

IKzSerializer* ProcessSerializer()
{
    static IKzSerializer* const s_serializer = new CKzSerializerXMLString();
    return s_serializer;
}

}  // namespace

CKzRTTI& CKzRTTI::getInstance()
{
    static CKzRTTI s_instance;
    return s_instance;
}

// Both process-wide objects are created before any name is checked. The two known names get the
// shared object itself, with no QueryInterface for interfaceName.
IKzInterface* CKzRTTI::CreateAndQuery(const char* className, const char* interfaceName, SKzFileLine)
{
    IKzInterface* registry = ProcessRegistry();
    if (className && std::strcmp(className, "CKzImageFormatManagerImpl") == 0)
        return registry;
    IKzInterface* serializer = ProcessSerializer();
    if (className && std::strcmp(className, "CKzSerializerXMLString") == 0)
        return serializer;
    // Any other name yields null, because Create returns null in both of its paths.
    IKzInterface* made = Create(className, SKzFileLine{"no file", -1});
    if (!made)
        return nullptr;
    IKzInterface* q = QueryInterface(made, interfaceName);
    Release(made);
    return q;
}

IKzInterface* CKzRTTI::Create(const char* className, SKzFileLine)
{
    CKzVariant entry;
    // A null className is looked up as an empty name. FindClassImpl always fails, so the function
    // returns here.
    if (FindClassImpl(entry, CKzStringA(className ? className : ""), CKzStringA(), CKzStringA()) != KZ_OK)
        return nullptr;
    return nullptr;  // the catalogue registers no creators
}

IKzInterface* CKzRTTI::Create_Fx(const char*, SKzFileLine) { return nullptr; }

IKzInterface* CKzRTTI::CreateAndQuery_Fx(const char*, const char*, SKzFileLine) { return nullptr; }

IKzInterface* CKzRTTI::QueryInterface(IKzInterface* object, const char* name)
{
    if (!object)
        return nullptr;
    CKzClass* c = object->GetClass();
    return c ? c->QueryInterface(name) : nullptr;
}

int CKzRTTI::AddRef(IKzInterface* object)
{
    CKzClass* c = object ? object->GetClass() : nullptr;
    // A null object, or one without a class, counts as 0 references; the same holds for Release
    // below.
    return c ? c->AddRef() : 0;
}

int CKzRTTI::Release(IKzInterface* object)
{
    CKzClass* c = object ? object->GetClass() : nullptr;
    return c ? c->Release() : 0;
}

const CKzVariant* CKzRTTI::GetCKzClassInfo(IKzInterface* object)
{
    CKzClass* c = object ? object->GetClass() : nullptr;
    return c ? c->GetCKzClassInfo() : nullptr;
}

int CKzRTTI::FindClassImpl(CKzVariant&, const CKzStringA&, const CKzStringA&, const CKzStringA&)
{
    // This call only makes sure that the singleton exists; the catalogue search itself always
    // reports failure.
    getInstance();
    return KZ_ERR_FAILED;
}

void CKzRTTI::UpdateCatalog() {}

void CKzRTTI::ForEachObject(int (*)(IKzInterface*, void*), void*) {}

int CKzRTTI::AppendCatalogInRuntime(CKzVariant*) { return KZ_ERR_FAILED; }

// ---------------------------------------------------------------------------

int CKzImageFormatAPI::CreateInputImageFile(IKzImageFormatManager* registry, const wchar_t* path,
                                            IKzInputImageFile*& reader)
{
    // reader is reset first, so every failure returns with a null reader.
    reader = nullptr;
    if (!registry) {
        KZ_PrintFailure("gnr_system/ImageFormatManager", 248);
        return KZ_ERR_INVALID_ARG;
    }
    IKzImageFormat* format = nullptr;
    // A null path is looked up as an empty string, which has no extension and so matches no
    // registered list.
    if (const int r = registry->GetImageFormatByFilename(CKzStringW(path ? path : L""), format); r != KZ_OK)
        return r;
    const int r = format->CreateInputImageFile(CKzStringW(path), reader);
    // The format reference is released whether or not the reader was created; only the reader goes
    // back to the caller.
    CKzRTTI::Release(format);
    return r;
}
