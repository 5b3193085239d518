// Custom-data tags of a handle (loaded at the open, written at the close),
// foreign blocks for C++ hosts and the acquisition records of the maker's
// instruments.
#include "w32_qorfilesdk/KzQorCustomData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <new>

#include "gnr_system/CKzAlloc.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/ImageFormatManager.h"
#include "gnr_system/KzTextConv.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileChunkerInternal.h"
#include "vt5file/CKzImageFormatVT5.h"
#include "vt5file/CKzVT5OutputFile.h"
#include "vt5file/IKzImageFile.h"
#include "vt5file/KzVT5Names.h"
#include "w32_qorfilesdk/QorFile.h"
#include "w32_qorfilesdk/SKzQorFileHandle.h"
#include "w32_qorfilesdk/internal/KzQorHandleInternal.h"
#include "w32_qorfilesdk/internal/KzQorReadInternal.h"
#include "w32_qorfilesdk/internal/QorFileWriteTarget.h"

namespace {

const wchar_t kNameList[] = L"QorApi_CustomData";

// Writes one tag; a tag without bytes has no chunk (its name is listed).
kz_result WriteTag(IKzOutputImageFile* writer, const CKzStringW& name, const CKzByteArray& bytes)
{
    if (bytes.GetSize() == 0)
        return KZ_OK;
    return writer->SetCustomData(name.GetString(), bytes.GetData(), bytes.GetSize());
}

kz_result WriteNameList(IKzOutputImageFile* writer, const std::vector<CKzStringW>& names)
{
    std::vector<u32> list;
    KzQorEncodeNameList(names.data(), names.size(), list);
    return writer->SetCustomData(kNameList, list.data(), list.size() * sizeof(u32));
}

typedef std::vector<const SKzQorFileHandle::TagMap::value_type*> TagList;

// While it lives, the chunks the writer stores keep the unfinished mark
// until its close has synced them (CKzVT5OutputFile_V02::HoldMagicsToClose).
struct HeldToClose {
    CKzVT5OutputFile_V02* writer;
    explicit HeldToClose(CKzVT5OutputFile_V02* w) : writer(w)
    {
        if (writer)
            writer->HoldMagicsToClose(true);
    }
    ~HeldToClose()
    {
        if (writer)
            writer->HoldMagicsToClose(false);
    }
    HeldToClose(const HeldToClose&) = delete;
    HeldToClose& operator=(const HeldToClose&) = delete;
};

std::vector<CKzStringW> ListNames(const TagList& tags)
{
    std::vector<CKzStringW> names;
    names.reserve(tags.size());
    for (const auto* e : tags)
        names.push_back(e->first);
    return names;
}

// The VT5 writer behind a handle's writer, or null.
CKzVT5OutputFile_V02* VT5Of(IKzOutputImageFile* writer)
{
    if (CKzQorOutputTarget* target = CKzQorOutputTarget::From(writer))
        return target->GetVT5();
    return dynamic_cast<CKzVT5OutputFile_V02*>(writer);
}

// Whether the name list of `tags` and the bytes of each, stored now, fit
// under the file-size limit with what the writer's close stores after them.
bool TagsFit(CKzVT5OutputFile_V02& writer, const TagList& tags)
{
    u64 characters = 1;  // the list's end
    std::vector<CKzVT5OutputFile_V02::SCustomSize> items;
    items.reserve(tags.size() + 1);
    items.push_back({kNameList, 0});
    for (const auto* e : tags) {
        characters += (u64)e->first.GetLength() + 1;
        if (e->second.GetSize())
            items.push_back({e->first.GetString(), (u64)e->second.GetSize()});
    }
    items[0].length = characters * sizeof(u32);
    return writer.CustomDataFits(items.data(), items.size());
}

// The tags a write handle's close stores, in map order: all of them,
// unless the file-size limit leaves room for fewer (room is kept for the
// tags as they are set, see KeepTagsRoom, but a tag set or made larger
// after the last frame may not fit). Then each tag in turn that still fits
// with the ones taken before it: first those whose room the frames left,
// which all fit, then the others. False when a tag was left out.
bool TagsToStore(IKzOutputImageFile* writer, const SKzQorFileHandle::TagMap& map, TagList& tags)
{
    tags.clear();
    tags.reserve(map.size());
    for (const auto& e : map)
        tags.push_back(&e);
    // Without a file-size limit every tag fits.
    CKzVT5OutputFile_V02* vt5 = VT5Of(writer);
    if (!vt5 || !vt5->KeepsRoom())
        return true;
    TagList held, late;
    for (const auto* e : tags)
        (e->second.GetSize() == 0 || vt5->CustomDataRoomHeld(e->first.GetString()) ? held : late).push_back(e);
    // The list and the tags are stored now: their room is what they take
    // from here on.
    vt5->KeepRoomForCustomData(kNameList, 0);
    for (const auto* e : tags)
        vt5->KeepRoomForCustomData(e->first.GetString(), 0);
    if (TagsFit(*vt5, tags))
        return true;
    TagList taken;
    for (const TagList* part : {&held, &late}) {
        for (const auto* e : *part) {
            taken.push_back(e);
            if (!TagsFit(*vt5, taken))
                taken.pop_back();
        }
    }
    // Stored in the order of their names.
    TagList kept;
    for (const auto* e : tags)
        if (std::find(taken.begin(), taken.end(), e) != taken.end())
            kept.push_back(e);
    tags.swap(kept);
    return false;
}

}  // namespace

void kzqor::KeepTagsRoom(SKzQorFileHandle& rec, const CKzStringW* changed)
{
    CKzVT5OutputFile_V02* vt5 = VT5Of(rec.m_pOutputFile);
    if (!vt5 || !vt5->KeepsRoom())
        return;
    // A room memory does not suffice for is not kept: the close then
    // stores that tag only where it finds room for it.
    if (changed) {
        const auto it = rec.m_aCustomDataMap.find(*changed);
        if (it != rec.m_aCustomDataMap.end())
            (void)vt5->KeepRoomForCustomData(it->first.GetString(), it->second.GetSize());
    }
    u64 characters = 1;  // the list's end
    for (const auto& e : rec.m_aCustomDataMap) {
        characters += (u64)e.first.GetLength() + 1;
        if (!changed)
            (void)vt5->KeepRoomForCustomData(e.first.GetString(), e.second.GetSize());
    }
    (void)vt5->KeepRoomForCustomData(kNameList, characters * sizeof(u32));
}

// ---------------------------------------------------------------------------
// The name list

void KzQorEncodeNameList(const CKzStringW* names, size_t count, std::vector<u32>& out)
{
    out.clear();
    for (size_t i = 0; i < count; ++i) {
        const wchar_t* p = names[i].GetString();
        for (; *p; ++p)
            out.push_back((u32)*p);
        out.push_back(0);
    }
    out.push_back(0);
}

void KzQorDecodeNameList(const unsigned char* data, u64 size, KzQorNameVector& names)
{
    if (!data)
        return;
    const u64 count = size / 4;
    u64 i = 0;
    std::vector<wchar_t> name;
    while (i < count) {
        name.clear();
        for (; i < count; ++i) {
            u32 c;
            std::memcpy(&c, data + i * 4, 4);
            if (c == 0)
                break;
            name.push_back((wchar_t)c);
        }
        ++i;  // the terminator
        if (name.empty())
            return;
        CKzStringW text;
        kzqor::SetText(text, name.data(), name.size());
        names.push_back(text);
    }
}

// ---------------------------------------------------------------------------
// Tags of a handle

bool SKzQorFileHandle::IsStorableTagName(const wchar_t* name)
{
    if (!name || !*name)
        return false;
    if (std::wcschr(name, L'!'))
        return false;
    // The name list and the frames' acquisition times have chunks of their
    // own under the same prefix: a tag of either name would replace them.
    if (std::wcscmp(name, kNameList) == 0 || std::wcscmp(name, L"AcqTimesCache") == 0)
        return false;
    return vt5names::Custom(vt5names::kCustomData, name).size() <= vt5_chunk_detail::kMaxName;
}

kz_result SKzQorFileHandle::LoadCustomData()
{
    m_aCustomDataMap.clear();
    if (!m_pInputFile)
        return KZ_OK;
    // Tags that memory does not suffice for fail the load (-3); a list or a
    // tag that is absent or damaged is left out.
    CKzByteArray list;
    if (const int r = m_pInputFile->GetCustomData(kNameList, list); r != KZ_OK)
        return kzqor::IsNoMemory(r) ? r : KZ_OK;
    KzQorNameVector names;
    KzQorDecodeNameList(list.GetData(), list.GetSize(), names);
    for (const CKzStringW& name : names) {
        CKzByteArray read(1024);
        const int r = m_pInputFile->GetCustomData(name.GetString(), read);
        if (kzqor::IsNoMemory(r))
            return r;
        CKzByteArray& bytes = m_aCustomDataMap[name];
        if (r == KZ_OK)
            bytes.SwapData(read);
    }
    return KZ_OK;
}

kz_result SKzQorFileHandle::SaveCustomData()
{
    if (!m_pOutputFile)
        return KZ_ERR_FAILED;
    // The tags go first and their list last, and the list names the tags
    // stored, and only those: a tag left out for the file-size limit or
    // whose write failed (a full volume, an I/O error) is not listed. A
    // writer that dies before the list leaves tags that no list names (a
    // repair then shows none of them), never a name whose bytes are
    // missing, which would read as a tag set empty.
    // The tags and the list keep the unfinished mark until the close has
    // synced their bytes: a power loss before the close returned then
    // leaves each of them whole or unfinished (which the repair tells),
    // never one whose magic reached the disk before a block of its bytes.
    TagList tags;
    const bool all = TagsToStore(m_pOutputFile, m_aCustomDataMap, tags);
    const HeldToClose held(VT5Of(m_pOutputFile));
    kz_result first = KZ_OK;
    TagList stored;
    stored.reserve(tags.size());
    for (const auto* e : tags) {
        const kz_result r = WriteTag(m_pOutputFile, e->first, e->second);
        if (r == KZ_OK)
            stored.push_back(e);
        if (first == KZ_OK)
            first = r;
    }
    const kz_result listed = WriteNameList(m_pOutputFile, ListNames(stored));
    if (first == KZ_OK)
        first = listed;
    if (!all) {
        // The file keeps the frames, not the host's tags: the write code,
        // and a file that was to be replaced is kept.
        if (CKzQorOutputTarget* target = CKzQorOutputTarget::From(m_pOutputFile))
            target->NoteLost(KZ_ERR_FILE_WRITE);
        if (first == KZ_OK)
            first = KZ_ERR_FILE_WRITE;
    }
    return first;
}

namespace {

// Takes the exclusive turn at the file the path names when the turn comes.
// A file that a writer replaced at the path while this write-back waited
// is let go, and the turn taken at the file the path names now: the
// write-back goes to the file the path names while it holds the turn
// (`named` receives its status). 0; -1000 when no turn came within the
// wait (FileTurnWait); -9 when the path names no regular file that can be
// written.
int TakeWriteBackTurn(const CKzStringW& path, kzqor::FileTurn& turn, struct stat& named)
{
    CKzStringA utf8;
    if (!CKzStringUtils::WtoUTF8(path.GetString(), utf8))
        return KZ_ERR_FAILED;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kzqor::FileTurnWait());
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (turn.Take(path, true, left > 0 ? (int)left : 0) != KZ_OK)
            return turn.TimedOut() ? KZ_ERR_FILE_OPEN : KZ_ERR_FAILED;
        if (kzqor::g_pfnWriteBackTurnHook)
            kzqor::g_pfnWriteBackTurnHook(0);
        if (::stat(utf8.GetString(), &named) != 0)
            return KZ_ERR_FAILED;  // removed meanwhile
        if (turn.Holds(named.st_dev, named.st_ino))
            return KZ_OK;
        turn.Release();
        if (Clock::now() >= deadline)
            return KZ_ERR_FILE_OPEN;
    }
}

// Takes away everything a failed write-back appended: its tags, its map
// and the room it made ahead of them, all of which lie past `appendStart`,
// the length the file had when the write-back began to append (after its
// open took away what a write-back cut short before had left). The file
// then ends in the map it was opened through, and synced so. A file that
// is not longer than that holds nothing of the write-back's. False when
// the file may still show the write-back's tags: the system refused the
// cut, or, once a map of the write-back went out (`mapWritten`), the sync
// that makes the cut last. Without such a map the file's bytes past
// `appendStart` are what a cut-short write-back leaves, which every open
// passes over, whether the cut reached the disk or not.
bool CutBackToAppendStart(int fd, u64 appendStart, bool mapWritten)
{
    if (appendStart > (u64)INT64_MAX)
        return false;
    struct stat now;
    if (::fstat(fd, &now) == 0 && (u64)now.st_size <= appendStart)
        return true;
    int r;
    while ((r = vt5_wrapper_detail::g_pfnTruncate(fd, (off_t)appendStart)) != 0 && errno == EINTR) {
    }
    if (r != 0)
        return false;
    return vt5_wrapper_detail::SyncFd(fd) == KZ_OK || !mapWritten;
}

}  // namespace

kz_result SKzQorFileHandle::UpdateCustomData()
{
    if (m_aChangedTags.empty())
        return KZ_OK;
    IKzImageFormatManager* registry = InitFormatManager();
    if (!registry)
        return KZ_ERR_FAILED;
    IKzImageFormat* format = nullptr;
    if (const int r = registry->GetImageFormatByFilename(m_wsFileName, format); r != KZ_OK)
        return r;
    if (!format)
        return KZ_ERR_FAILED;
    {
        struct FormatRef {
            IKzImageFormat* p;
            ~FormatRef() { p->Release(); }
        } formatRef{format};
        CKzStringA id;
        if (format->GetID(id) != KZ_OK || std::strcmp(id.GetString(), "VTIMX") != 0)
            return KZ_ERR_NOT_SUPPORTED;
    }

    // One write-back at a time per file, here and in other processes. It
    // writes only through the description it holds the turn on: a writer
    // that replaces the path meanwhile cannot send it into another file.
    kzqor::FileTurn turn;
    struct stat before;  // the file the turn is held on: the path names it
    if (const int r = TakeWriteBackTurn(m_wsFileName, turn, before); r != KZ_OK)
        return r;
    if (kzqor::g_pfnWriteBackTurnHook)
        kzqor::g_pfnWriteBackTurnHook(1);
    // A file that a writer creating its path still writes in place (a new
    // acquisition at a path whose file was removed) has no map of its own
    // yet, and bytes added to it would land among that writer's frames: it
    // gets none, refused at once.
    if (kzqor::IsClaimed(turn.Descriptor()))
        return KZ_ERR_FILE_OPEN;
    if (before.st_size == 0)
        return KZ_ERR_FAILED;  // no container to append to
    const int fd = ::fcntl(turn.Descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return KZ_ERR_FAILED;

    // What a failure takes away is only what this write-back appended, and
    // only once the container opened on the file: a file it cannot open (no
    // map: another program writing it in place, a copy over the path still
    // running) is left exactly as it is.
    CKzFileChunker container;
    kz_result result = KZ_OK;
    bool opened = false;
    try {
        CKzStringA version;
        result = container.Initialize_Descriptor(fd, false, true, version);
        opened = result == KZ_OK;
        if (result == KZ_OK) {
            const int number = CKzImageFormatVT5::ParseVersion(version.GetString());
            if (number < 0 || number == 1)
                result = KZ_ERR_FAILED;  // a version that gets no writer
        }
        // Accepted: from here until its map is written (or the file is cut
        // back), what follows the file's last whole map is this
        // write-back's work in progress, and opens beside it take that map.
        if (result == KZ_OK)
            turn.HoldAppending();
        // The list written is the file's list as it is now with this
        // handle's tags added (tags other handles wrote back since this one
        // was opened stay listed); only the tags this handle set are written.
        const std::string listChunk = vt5names::Custom(vt5names::kCustomData, kNameList);
        TagSet listed(m_aChangedTags);
        if (result == KZ_OK) {
            CKzByteArray list(1024);
            const int r = container.GetChunk(list, listChunk.c_str());
            if (kzqor::IsNoMemory(r))
                result = r;
            else if (r == KZ_OK) {
                KzQorNameVector current;
                KzQorDecodeNameList(list.GetData(), list.GetSize(), current);
                for (const CKzStringW& name : current)
                    listed.insert(name);
                // A listed tag the host set whose chunk the map names but
                // which does not read there (its header damaged since)
                // refuses the write-back as a damaged list does: the new map
                // would no longer give that chunk its extent, and the
                // repair would then take the damaged header's lengths, which
                // may reach over the host's new bytes. A listed tag the host
                // did not set keeps its entry as it stands (the new map names
                // what the old one named, and the repair finds it as
                // before), so its chunk is not read here: a write-back costs
                // no reads per tag the file lists.
                for (auto it = current.begin(); result == KZ_OK && it != current.end(); ++it) {
                    if (m_aChangedTags.find(*it) == m_aChangedTags.end())
                        continue;
                    const std::string chunk = vt5names::Custom(vt5names::kCustomData, it->GetString());
                    SKzChunkHeader header{};
                    if (container.ExistChunk(chunk.c_str()) &&
                        container.GetChunkPartTo(header, nullptr, 0, 0, chunk.c_str()) != KZ_OK)
                        result = KZ_ERR_FAILED;
                }
            } else if (r != KZ_ERR_NOT_FOUND) {
                result = KZ_ERR_FAILED;  // the list the map names does not read
            }
        }
        // The changed tags go first and the list last: a write-back that
        // ends between them leaves no list that names a tag whose new bytes
        // are not in the file (the file's list and map still name the
        // copies it had). A tag without bytes is only listed, unless the
        // file holds earlier bytes of it: a chunk without data then replaces
        // them, where leaving the chunk out would keep them.
        for (auto it = m_aChangedTags.begin(); result == KZ_OK && it != m_aChangedTags.end(); ++it) {
            auto tag = m_aCustomDataMap.find(*it);
            if (tag == m_aCustomDataMap.end())
                continue;
            const CKzByteArray& bytes = tag->second;
            if ((u64)bytes.GetSize() > 0xFFFFFFFFull) {
                result = KZ_ERR_FAILED;
                break;
            }
            const std::string chunk = vt5names::Custom(vt5names::kCustomData, it->GetString());
            if (bytes.GetSize() == 0 && !container.ExistChunk(chunk.c_str()))
                continue;
            result = container.SetChunk(bytes.GetSize() ? bytes.GetData() : nullptr, (unsigned int)bytes.GetSize(),
                                        chunk.c_str());
        }
        if (result == KZ_OK) {
            std::vector<u32> list;
            const std::vector<CKzStringW> names(listed.begin(), listed.end());
            KzQorEncodeNameList(names.data(), names.size(), list);
            result = container.SetChunk(list.data(), (unsigned int)(list.size() * sizeof(u32)), listChunk.c_str());
        }
    } catch (const std::bad_alloc&) {
        result = KZ_ERR_OUT_OF_MEMORY;
    } catch (...) {
        result = KZ_ERR_FAILED;
    }
    // The new map reaches the disk only after what it names: a power loss
    // then leaves the file as it was or as it became. The file is stored
    // once the map is on the disk too. After a failure nothing more is
    // written, the map least of all: it would list tags whose bytes are not
    // in the file, and a kill before the undo's cut would leave it there.
    if (result == KZ_OK)
        result = vt5_wrapper_detail::SyncFd(turn.Descriptor());
    const bool mapWritten = result == KZ_OK;
    if (mapWritten)
        result = container.Finalize();
    else
        container.Abandon();
    // The file ends in the new map: opens read it there.
    if (result == KZ_OK)
        turn.EndAppending();
    if (result == KZ_OK)
        result = vt5_wrapper_detail::SyncFd(turn.Descriptor());
    // A write, a growth of the file or a sync the system refused is the
    // file's write failure, whatever the step that met it reported.
    if (result != KZ_OK && result != KZ_ERR_OUT_OF_MEMORY && container.GetWriteFailures() != 0)
        result = KZ_ERR_FILE_WRITE;
    if (result != KZ_OK) {
        // An undo the system refuses may leave the tags in the file: the
        // host learns so from the code of a file end not set.
        if (opened && !CutBackToAppendStart(turn.Descriptor(), container.GetAppendStart(), mapWritten))
            result = KZ_ERR_FILE_SETEOF;
        turn.EndAppending();
        return result;
    }
    m_aChangedTags.clear();
    return KZ_OK;
}

u32 SKzQorFileHandle::GetCustomDataTag(const wchar_t* name, void* buffer)
{
    if (!name)
        return 0;
    // Found by the text itself: a lookup that needed memory could fail, and
    // 0 would then tell the host the file has no such tag.
    auto it = m_aCustomDataMap.find(name);
    if (it == m_aCustomDataMap.end())
        return 0;
    const u32 size = (u32)it->second.GetSize();
    if (buffer && size)
        std::memcpy(buffer, it->second.GetData(), size);
    return size;
}

kz_result SKzQorFileHandle::FileSetCustomDataTag(int handle, const wchar_t* name, const void* bytes, u32 size)
{
    kzqor::HandleUse use(handle);
    SKzQorFileHandle* record = GetHandle(handle);
    if (!record)
        return KZ_ERR_NOT_FOUND;
    if (!IsStorableTagName(name) || (!bytes && size))
        return KZ_ERR_INVALID_ARG;
    try {
        CKzStringW key;
        kzqor::SetText(key, name);
        CKzByteArray value(1024);
        if (size && value.SetData(bytes, size, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact) != KZ_OK)
            return KZ_ERR_OUT_OF_MEMORY;
        if (record->m_pInputFile)
            record->m_aChangedTags.insert(key);
        record->m_aCustomDataMap[key].SwapData(value);
        kzqor::KeepTagsRoom(*record, &key);
        return KZ_OK;
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

// ---------------------------------------------------------------------------
// Tags through the C records

namespace {

// A name of a record entry: up to its terminator or the field's end.
// Throws std::bad_alloc rather than giving less of the name.
CKzStringW EntryName(const QORFILECUSTOMDATA& e)
{
    CKzStringW name;
    kzqor::SetText(name, e.wsTag, QOR_CUSTOMDATA_TAG_LENGTH);
    return name;
}

// The name into the entry's field, always terminated: a longer name is cut
// to the field's length less one (a host reads the field as a string; the
// tag itself keeps its whole name).
void PutEntryName(QORFILECUSTOMDATA& e, const CKzStringW& name)
{
    const wchar_t* p = name.GetString();
    size_t i = 0;
    for (; i + 1 < QOR_CUSTOMDATA_TAG_LENGTH && p[i]; ++i)
        e.wsTag[i] = p[i];
    e.wsTag[i] = 0;
}

// At most the entry's byte count of the tag into the entry's memory.
void PutEntryBytes(QORFILECUSTOMDATA& e, const CKzByteArray& bytes)
{
    if (!e.pData)
        return;
    const u64 n = bytes.GetSize() < e.uiSize ? bytes.GetSize() : e.uiSize;
    if (n)
        std::memcpy(e.pData, bytes.GetData(), (size_t)n);
}

}  // namespace

kz_result SKzQorFileHandle::GetCustomData(_QORFILECUSTOMDATASET* record)
{
    if (!record)
        return KZ_ERR_INVALID_ARG;
    if (m_aCustomDataMap.size() > QOR_MAX_CUSTOMDATA)
        return KZ_ERR_TOO_MANY;
    record->uiCount = (uint32_t)m_aCustomDataMap.size();
    u32 i = 0;
    for (const auto& e : m_aCustomDataMap) {
        QORFILECUSTOMDATA& entry = record->sData[i++];
        PutEntryName(entry, e.first);
        PutEntryBytes(entry, e.second);
        entry.uiSize = (uint32_t)e.second.GetSize();
    }
    return KZ_OK;
}

kz_result SKzQorFileHandle::FileSetCustomData(int handle, const _QORFILECUSTOMDATASET* record)
{
    kzqor::HandleUse use(handle);
    SKzQorFileHandle* rec = nullptr;
    if (!GetOutputFile(handle, &rec) || !rec)
        return KZ_ERR_NOT_FOUND;
    return rec->setCustomData(record);
}

kz_result SKzQorFileHandle::setCustomData(const _QORFILECUSTOMDATASET* record)
{
    if (!record)
        return KZ_ERR_INVALID_ARG;
    if (record->uiCount > QOR_MAX_CUSTOMDATA)
        return KZ_ERR_FAILED;
    try {
        // Everything is checked and copied before the map changes.
        std::vector<std::pair<CKzStringW, CKzByteArray>> set;
        set.reserve(record->uiCount);
        for (u32 i = 0; i < record->uiCount; ++i) {
            const QORFILECUSTOMDATA& e = record->sData[i];
            CKzStringW name = EntryName(e);
            if (!IsStorableTagName(name.GetString()) || (!e.pData && e.uiSize))
                return KZ_ERR_INVALID_ARG;
            set.emplace_back(name, CKzByteArray(1024));
            if (e.uiSize && set.back().second.SetData(e.pData, e.uiSize, CKzByteArray::eModeOpReplace,
                                                      CKzByteArray::eModeAllocExact) != KZ_OK)
                return KZ_ERR_OUT_OF_MEMORY;
        }
        // Each tag's place is made before any tag changes; places made for a
        // record that then fails are taken away again.
        std::vector<TagMap::iterator> made;
        made.reserve(set.size());
        try {
            for (auto& e : set) {
                auto placed = m_aCustomDataMap.try_emplace(e.first);
                if (placed.second)
                    made.push_back(placed.first);
            }
        } catch (...) {
            for (TagMap::iterator it : made)
                m_aCustomDataMap.erase(it);
            throw;
        }
        for (auto& e : set)
            m_aCustomDataMap[e.first].SwapData(e.second);
        kzqor::KeepTagsRoom(*this);
        return KZ_OK;
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

QORRESULT Qor_FileSetCustomDataTag(QORFILEHANDLE handle, const wchar_t* name, const void* data, int size)
{
    return kzqorread::GuardCode([&]() -> int {
        kzqor::HandleUse use(handle);
        if (!SKzQorFileHandle::GetHandle(handle))
            return KZ_ERR_NOT_FOUND;
        if (size < 0 || (!data && size))
            return KZ_ERR_INVALID_ARG;
        return SKzQorFileHandle::FileSetCustomDataTag(handle, name, data, (u32)size);
    });
}

QORRESULT Qor_FileGetCustomData(QORFILEHANDLE handle, QORFILECUSTOMDATASET* set)
{
    return kzqorread::GuardCode([&]() -> int {
        kzqor::HandleUse use(handle);
        SKzQorFileHandle* rec = nullptr;
        if (!SKzQorFileHandle::GetInputFile(handle, &rec) || !rec)
            return KZ_ERR_NOT_FOUND;
        if (!set)
            return KZ_ERR_INVALID_ARG;
        if (rec->m_aCustomDataMap.size() > QOR_MAX_CUSTOMDATA)
            return KZ_ERR_FAILED;
        u32 i = 0;
        for (const auto& e : rec->m_aCustomDataMap) {
            QORFILECUSTOMDATA& entry = set->sData[i++];
            PutEntryBytes(entry, e.second);
            entry.uiSize = (uint32_t)e.second.GetSize();
            PutEntryName(entry, e.first);
        }
        set->uiCount = i;
        return KZ_OK;
    });
}

int Qor_FileGetCustomData(QORFILEHANDLE handle, void* buffer)
{
    return kzqorread::GuardCode([&]() -> int {
        kzqor::HandleUse use(handle);
        IKzInputImageFile* reader = SKzQorFileHandle::GetInputFile(handle, nullptr);
        if (!reader)
            return KZ_ERR_NOT_FOUND;
        CKzByteArray list(1024);
        if (const int r = reader->GetCustomData(kNameList, list); r != KZ_OK)
            return kzqor::IsNoMemory(r) ? r : 0;
        if ((u64)list.GetSize() > (u64)INT_MAX)
            return KZ_ERR_FAILED;
        if (buffer && list.GetSize())
            std::memcpy(buffer, list.GetData(), list.GetSize());
        return (int)list.GetSize();
    });
}

unsigned int Qor_FileGetCustomDataTag(QORFILEHANDLE handle, const wchar_t* name, void* buffer)
{
    return kzqorread::Guard(0u, [&]() -> unsigned int {
        kzqor::HandleUse use(handle);
        SKzQorFileHandle* rec = nullptr;
        if (!SKzQorFileHandle::GetInputFile(handle, &rec) || !rec)
            return 0;
        return rec->GetCustomDataTag(name, buffer);
    });
}

// ---------------------------------------------------------------------------
// Foreign blocks

SKz3rdPartyCustomData::SKz3rdPartyCustomData() : m_uiSize(0), m_pData(nullptr) {}

SKz3rdPartyCustomData::SKz3rdPartyCustomData(const CKzStringW& name) : m_strName(name), m_uiSize(0), m_pData(nullptr)
{
}

SKz3rdPartyCustomData::SKz3rdPartyCustomData(const CKzStringW& name, u32 size, const void* bytes)
    : m_strName(name), m_uiSize(0), m_pData(nullptr)
{
    if (size && bytes) {
        m_pData = CKzAlloc::Alloc(0, size);
        if (m_pData) {
            std::memcpy(m_pData, bytes, size);
            m_uiSize = size;
        }
    }
}

SKz3rdPartyCustomData::SKz3rdPartyCustomData(const SKz3rdPartyCustomData& o)
    : SKz3rdPartyCustomData(o.m_strName, o.m_uiSize, o.m_pData)
{
}

SKz3rdPartyCustomData::~SKz3rdPartyCustomData() { CKzAlloc::Free(m_pData); }

SKz3rdPartyCustomData& SKz3rdPartyCustomData::operator=(const SKz3rdPartyCustomData& o)
{
    if (this == &o)
        return *this;
    Set(o.m_strName, o.m_uiSize, o.m_pData);
    return *this;
}

kz_result SKz3rdPartyCustomData::Set(const CKzStringW& name, u32 size, const void* bytes)
{
    if (size && !bytes)
        return KZ_ERR_INVALID_ARG;
    m_strName = name;
    if (!size) {
        CKzAlloc::Free(m_pData);
        m_pData = nullptr;
        m_uiSize = 0;
        return KZ_OK;
    }
    // A new block first: the source may be this block's own bytes.
    void* block = CKzAlloc::Alloc(0, size);
    if (!block) {
        CKzAlloc::Free(m_pData);
        m_pData = nullptr;
        m_uiSize = 0;
        return KZ_ERR_OUT_OF_MEMORY;
    }
    std::memcpy(block, bytes, size);
    CKzAlloc::Free(m_pData);
    m_pData = block;
    m_uiSize = size;
    return KZ_OK;
}

kz_result QorApiSupport_FileSave3rdPartyCustomDataHeader(IKzOutputImageFile* writer, const KzQorNameVector& names)
{
    if (!writer)
        return KZ_ERR_INVALID_ARG;
    try {
        return WriteNameList(writer, names);
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

kz_result QorApiSupport_FileSave3rdPartyCustomData(IKzOutputImageFile* writer, const KzQor3rdPartyMap& blocks)
{
    if (!writer)
        return KZ_ERR_INVALID_ARG;
    for (const auto& e : blocks) {
        if (!e.second.m_uiSize)
            continue;
        const kz_result r = writer->SetCustomData(e.first.GetString(), e.second.m_pData, e.second.m_uiSize);
        if (r != KZ_OK)
            return r;
    }
    return KZ_OK;
}

kz_result QorApiSupport_FileLoad3rdPartyCustomData(SKz3rdPartyCustomData& block, const wchar_t* name,
                                                   IKzInputImageFile* reader)
{
    if (!reader || !name)
        return KZ_ERR_INVALID_ARG;
    try {
        CKzByteArray bytes(1024);
        const int r = reader->GetCustomData(name, bytes);
        if (r != KZ_OK)
            return r;
        if ((u64)bytes.GetSize() > 0xFFFFFFFFull)
            return KZ_ERR_FAILED;
        return block.Set(CKzStringW(name), (u32)bytes.GetSize(), bytes.GetData());
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

kz_result QorApiSupport_FileLoad3rdPartyCustomDataGetAllTags(KzQorNameVector& names, IKzInputImageFile* reader)
{
    if (!reader)
        return KZ_ERR_INVALID_ARG;
    try {
        CKzByteArray list(1024);
        if (reader->GetCustomData(kNameList, list) != KZ_OK || list.GetSize() == 0)
            return KZ_ERR_NOT_FOUND;
        KzQorDecodeNameList(list.GetData(), list.GetSize(), names);
        return KZ_OK;
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

kz_result QorApiSupport_File3rdPartyCustomDataGetAllTagsFromMap(KzQorNameVector& names,
                                                               const KzQor3rdPartyMap& blocks)
{
    try {
        names.reserve(names.size() + blocks.size());
        for (const auto& e : blocks)
            names.push_back(e.first);
        return KZ_OK;
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

kz_result QorApiSupport_FileLoad3rdPartyCustomDataMap(KzQor3rdPartyMap& blocks, const KzQorNameVector& names,
                                                      IKzInputImageFile* reader)
{
    if (!reader)
        return KZ_ERR_INVALID_ARG;
    try {
        for (const CKzStringW& name : names) {
            SKz3rdPartyCustomData block;
            if (QorApiSupport_FileLoad3rdPartyCustomData(block, name.GetString(), reader) != KZ_OK)
                continue;
            blocks.emplace(name, block);
        }
        return KZ_OK;
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

// ---------------------------------------------------------------------------
// Acquisition records

kz_result QorApiSupport_FileSaveQuarnSimAcqData(IKzOutputImageFile* writer, const SKzQuarnSimAcqData& record)
{
    if (!writer)
        return KZ_ERR_INVALID_ARG;
    return writer->SetCustomData(L"QuarnSimAcqDataV1_0", &record, sizeof(record));
}

kz_result QorApiSupport_FileSaveQuarnStormAcqData(IKzOutputImageFile* writer, const SKzQuarnStormAcqData_v3& record)
{
    if (!writer)
        return KZ_ERR_INVALID_ARG;
    return writer->SetCustomData(L"QuarnStormAcqDataV3_0", &record, sizeof(record));
}

kz_result QorApiSupport_FileLoadQuarnSimAcqData(SKzQuarnSimAcqData& record, IKzInputImageFile* reader)
{
    if (!reader)
        return KZ_ERR_INVALID_ARG;
    try {
        CKzByteArray bytes(1024);
        if (const int r = reader->GetCustomData(L"QuarnSimAcqDataV1_0", bytes); r != KZ_OK)
            return r;
        if (bytes.GetSize() != sizeof(record))
            return KZ_FAIL;
        std::memcpy(&record, bytes.GetData(), sizeof(record));
        return KZ_OK;
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

namespace {

constexpr size_t kStormV2Size = 7192;
constexpr size_t kStormV1Size = 2944;

// One row of the version-2 to version-3 moves: `count` entries of `width`
// bytes, entry i from v2 + i * width to v3 + i * stride3.
struct SStormMove {
    u32 v3;
    u32 v2;
    u32 width;
    u32 count;
    u32 stride3;
};

// The version-3 layout gives the eight-entry arrays room for 32 entries; the
// tail from version-2 offset 0x0B78 on keeps its shape.
const SStormMove kStormMoves[] = {
    {0x0008, 0x0008, 8, 1, 8},      {0x0010, 0x0010, 4, 1, 4},      {0x0014, 0x0014, 4, 8, 4},
    {0x0098, 0x0038, 32, 8, 32},    {0x0498, 0x0138, 32, 8, 32},    {0x0898, 0x0238, 4, 8, 4},
    {0x0918, 0x0258, 8, 8, 8},      {0x0A18, 0x0298, 8, 8, 8},      {0x0B18, 0x02D8, 8, 8, 8},
    {0x0C18, 0x0318, 8, 8, 8},      {0x0D18, 0x0358, 4, 8, 4},      {0x0D98, 0x0378, 256, 8, 256},
    {0x2D98, 0x0B78, 4, 1, 4},      {0x2DA0, 0x0B80, 8, 1, 8},      {0x2DA8, 0x0B88, 8, 1, 8},
    {0x2DB0, 0x0B90, 4, 1, 4},      {0x2DB4, 0x0B94, 4, 16, 4},     {0x2EB4, 0x0BD4, 4, 16, 4},
    {0x2FB4, 0x0C14, 256, 16, 256},
};

}  // namespace

kz_result QorApiSupport_FileLoadQuarnStormAcqData(SKzQuarnStormAcqData_v3& record, IKzInputImageFile* reader)
{
    if (!reader)
        return KZ_ERR_INVALID_ARG;
    try {
        std::memset(&record, 0, sizeof(record));
        CKzByteArray bytes(1024);
        if (reader->GetCustomData(L"QuarnStormAcqDataV3_0", bytes) == KZ_OK) {
            if (bytes.GetSize() != sizeof(record))
                return KZ_FAIL;
            std::memcpy(&record, bytes.GetData(), sizeof(record));
            return KZ_OK;
        }
        std::vector<unsigned char> v2(kStormV2Size, 0);
        CKzByteArray older(1024);
        if (reader->GetCustomData(L"QuarnStormAcqDataV2_0", older) == KZ_OK) {
            if (older.GetSize() != kStormV2Size)
                return KZ_FAIL;
            std::memcpy(v2.data(), older.GetData(), kStormV2Size);
        } else {
            if (const int r = reader->GetCustomData(L"QuarnStormAcqDataV1_0", older); r != KZ_OK)
                return r;
            if (older.GetSize() != kStormV1Size)
                return KZ_FAIL;
            std::memcpy(v2.data(), older.GetData(), kStormV1Size);
        }
        unsigned char* out = reinterpret_cast<unsigned char*>(&record);
        for (const SStormMove& m : kStormMoves)
            for (u32 i = 0; i < m.count; ++i)
                std::memcpy(out + m.v3 + (size_t)i * m.stride3, v2.data() + m.v2 + (size_t)i * m.width, m.width);
        record.uiVersion = 3;
        return KZ_OK;
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}
