// The repair of a file's chunk map in place: the plan (CKzFileChunkerRepairPlan.cpp)
// decides what the new map files; this writes it, or hands it to the
// salvaged copy (CKzFileChunkerSalvage.cpp), which never writes the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "gnr_system/KzTextConv.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileChunkerInternal.h"
#include "vt5file/internal/CKzFileChunkerRepairWalk.h"
#include "vt5file/internal/CKzFileLockBytes.h"

#include <zlib.h>

using namespace vt5_chunk_detail;
using namespace vt5_repair_detail;

int CKzFileChunker::CreateMissingChunkMap(ChunkFn chunkFn, void* user, ProgressFn progress)
{
    return CreateMissingChunkMap(chunkFn, user, progress, nullptr);
}

int CKzFileChunker::askAddedChunk(ChunkFn chunkFn, void* user, int n, std::string& name, CKzByteArray& data)
{
    SKzChunkHeader scratch{0, 0, 0};
    CKzStringA asked;
    asked.Format("##ADD_NEW_CHUNKS##%i", n);
    const int answer = chunkFn(scratch, asked, data, user);
    if (answer == KZ_ERR_TRUNCATED)
        return KZ_ERR_TRUNCATED;
    if (answer != KZ_OK)
        return 1;
    if (!normalizeName(asked.GetString(), name) || !writableName(name))
        return KZ_ERR_INVALID_ARG;
    if (data.GetSize() > kMaxData)
        return KZ_ERR_FILE_WRITE;
    return KZ_OK;
}

int CKzFileChunker::CreateMissingChunkMap(ChunkFn chunkFn, void* user, ProgressFn progress, SRepairReport* report)
{
    SRepairReport scratch;
    SRepairReport& told = report ? *report : scratch;
    // What the caller hands in stays; everything else is told anew.
    const std::wstring salvageTo = told.wsSalvageTo;
    std::string filedPrefix = std::move(told.sFiledPrefix);
    const auto planned = told.pfnPlanned;
    const auto hostsOwn = told.pfnHostsOwn;
    told = SRepairReport();
    told.wsSalvageTo = salvageTo;
    told.sFiledPrefix = filedPrefix;
    told.pfnPlanned = planned;
    told.pfnHostsOwn = hostsOwn;
    const bool salvage = !salvageTo.empty();
    if (!m_bOpen || m_bFinalized)
        return KZ_ERR_FAILED;
    // A file that a writer which created its path still writes in place
    // holds no killed writer's chunks: a map of ours would cut off, or be
    // overwritten by, the frames it is adding, and a copy of it would be a
    // moment of an acquisition under way. Neither is done.
    const auto held = [&] {
        told.bHeld = true;
        return KZ_ERR_FILE_OPEN;
    };
    if (m_Wrapper.IsClaimed())
        return held();
    // A container handed a writer's map reads a file that is still being
    // written: not ours to mend.
    if (m_Wrapper.GetReadOnly() && !m_bMapMissing && m_bMapHandedOver)
        return KZ_ERR_FAILED;
    const bool memory = m_Wrapper.IsMemory();
    if (salvage && memory)
        return KZ_ERR_FAILED;
    const std::wstring path = m_Wrapper.GetFileName();
    CKzByteArray* array = m_Wrapper.GetArray();

    auto reopen = [&](bool bReadOnly) -> int {
        m_bSizeKnown = false;
        m_uFileEnd = 0;
        if (memory)
            return array ? m_Wrapper.Initialize(*array, bReadOnly, true) : KZ_ERR_FAILED;
        m_Wrapper.Finalize();
        return m_Wrapper.Initialize(path.c_str(), bReadOnly, true);
    };
    // (A chunk whose header claims past the end is kept and told, marked,
    // whether or not the file keeps a map.)
    auto undecided = [](const SRepairReport& r) {
        return r.uiLeftOut != 0 || !r.aUndecided.empty() || !r.aUnread.empty() || !r.aLater.empty() ||
               !r.aMarked.empty();
    };
    auto keep = [&](RepairWalk& plan) {
        // A chunk that does not read may have an older copy the map files
        // in its place: the reader then sees the value it replaced.
        std::vector<SRepairChunk>& unread = plan.report.aUnread;
        if (!unread.empty()) {
            std::vector<size_t> byName(unread.size());
            for (size_t i = 0; i < byName.size(); ++i)
                byName[i] = i;
            std::sort(byName.begin(), byName.end(),
                      [&](size_t a, size_t b) { return unread[a].sName < unread[b].sName; });
            for (const RepairChunk& f : plan.filed) {
                auto it = std::lower_bound(byName.begin(), byName.end(), f.name,
                                           [&](size_t i, const std::string& n) { return unread[i].sName < n; });
                for (; it != byName.end() && unread[*it].sName == f.name; ++it)
                    if (unread[*it].uiOffset != f.at)
                        unread[*it].uiOlderOffset = f.at;
            }
        }
        told = std::move(plan.report);
        told.wsSalvageTo = salvageTo;
        told.sFiledPrefix = filedPrefix;
        told.pfnPlanned = planned;
        told.pfnHostsOwn = hostsOwn;
    };

    // The walk of the file's `length` bytes into `w`. Where a repair stopped
    // after it stamped the file, the file is walked again as that repair
    // walked it (its first bytes, its marks as before), so that this run
    // plans and writes what it would have: its stamp, marks, chunks and map
    // go where they went, over its own leftovers, and no byte it kept is
    // written over.
    const auto walkFile = [&](std::unique_ptr<RepairWalk>& w, u64 length) -> int {
        w = std::make_unique<RepairWalk>(*this, length);
        w->hostsOwn = hostsOwn;
        int r = w->run();
        if (r == KZ_OK && w->replan && w->stopped.at < length) {
            auto again = std::make_unique<RepairWalk>(*this, w->stopped.at);
            again->hostsOwn = hostsOwn;
            again->stopped = std::move(w->stopped);
            again->asStopped = true;
            w = std::move(again);
            r = w->run();
        }
        return r;
    };

    CKzStringA version;
    // Whether the format opens the file with a map of what the repair
    // files: it reads what it needs through that map. 0 when it does, -3
    // when memory ran out; a container whose format says nothing of it
    // takes every map as readable.
    const SRepairFrames* const format = GetRepairFrames();
    const auto judgedVersion = [&] {
        return format && format->pfnOpens &&
               (!format->pfnOwnsVersion || format->pfnOwnsVersion(version.GetString()));
    };
    // The entry the new map gives a chunk the repair files.
    const auto entryOf = [](const RepairChunk& f) {
        return f.kept ? f.entry : SKzChunkMapMember{f.at, 16 + f.header.uiNameLength + f.header.uiDataLength};
    };
    // The map of what the repair files, built once: the format judges it,
    // and it is the map written. A map of 100,000 frames takes megabytes;
    // built a second time, it would not all fit where the first was freed.
    CKzFileChunkerMap filedMap;
    const RepairWalk* filedFor = nullptr;  // the walk filedMap is built for
    // The format's word on a map of what `w` files, with `other` (when
    // given) in place of the chunk of its name. A map built for `w` whole
    // is kept (in filedMap) when `keep` is set, and taken from there when
    // it was kept: `other` then replaces an entry of it while the format
    // looks, and the entry is put back.
    const auto opensWith = [&](const RepairWalk& w, const SRepairChunk* other, bool keep) {
        int opens = KZ_ERR_FAILED;
        MapAside aside(m_Map);
        const bool built = filedFor == &w;
        if (built)
            m_Map.swap(filedMap);
        bool had = false;
        SKzChunkMapMember before{0, 0};
        try {
            if (!built)
                for (const RepairChunk& f : w.filed)
                    m_Map.set(f.name, entryOf(f));
            if (other) {
                had = m_Map.get(other->sName, before);
                m_Map.set(other->sName, SKzChunkMapMember{other->uiOffset, other->uiSize});
            }
            opens = format->pfnOpens(*this, version.GetString());
        } catch (const std::bad_alloc&) {
            opens = KZ_ERR_OUT_OF_MEMORY;
        } catch (...) {
            opens = KZ_ERR_FAILED;
        }
        if (other) {
            // Replacing an entry that is there allocates nothing.
            if (had)
                m_Map.set(other->sName, before);
            else
                m_Map.erase(other->sName);
        }
        if (built || (keep && opens != KZ_ERR_OUT_OF_MEMORY)) {
            filedMap.swap(m_Map);
            filedFor = &w;
        }
        m_bSizeKnown = false;
        return opens;
    };
    // No map is kept for a walk that is dropped.
    const auto dropFiled = [&] {
        CKzFileChunkerMap().swap(filedMap);
        filedFor = nullptr;
    };
    // The format's word on what the plan walked last files, once asked
    // (1: not asked).
    int judgedOpens = 1;
    // A complete chunk the format cannot use, where an older copy of its
    // name stands (the attributes a writer stored when it created the file,
    // where a power loss tore the ones its close wrote), gives way to that
    // copy, as a chunk that does not read does: it is told, its bytes stay,
    // and every later run tells it so (a later copy no map names would
    // otherwise be told as newer, and be the salvage's choice). Tried for
    // the chunks written last, a few at most, each with a walk of its own:
    // the cost stays that of a few walks of the file.
    const auto judge = [&](std::unique_ptr<RepairWalk>& walked) -> int {
        judgedOpens = 1;
        const u64 size = walked->size;
        if (!judgedVersion() || walked->barren())
            return KZ_OK;
        judgedOpens = opensWith(*walked, nullptr, true);
        if (judgedOpens == KZ_ERR_OUT_OF_MEMORY)
            return judgedOpens;
        static constexpr size_t kTries = 4;
        std::vector<u64> tries;
        try {
            if (judgedOpens != KZ_OK) {
                // The copy filed is the one the format cannot use. The first
                // complete copy of each name, sorted by name (types of this
                // function's own: the library exports no container
                // instantiated for them).
                struct First {
                    std::string_view name;
                    u64 at;
                };
                std::vector<First> first;
                for (const RepairWalk::Link& l : walked->links)
                    if (l.complete())
                        first.push_back(First{l.name, l.at});
                std::sort(first.begin(), first.end(), [](const First& a, const First& b) {
                    return a.name != b.name ? a.name < b.name : a.at < b.at;
                });
                for (auto f = walked->filed.rbegin(); f != walked->filed.rend() && tries.size() < kTries; ++f) {
                    if (f->name == kSignatureName || f->name == kMapName)
                        continue;
                    const auto it = std::lower_bound(first.begin(), first.end(), std::string_view(f->name),
                                                     [](const First& a, std::string_view n) { return a.name < n; });
                    if (it != first.end() && it->name == f->name && it->at < f->at)
                        tries.push_back(f->at);
                }
            } else {
                // A later copy no map names, which the format cannot use.
                struct Newer {
                    const SRepairChunk* chunk;
                };
                std::vector<Newer> newer;
                for (const SRepairLeftOut& g : walked->report.aLeftOut)
                    if (g.bNewer)
                        for (const SRepairChunk& chunk : g.aChunks)
                            newer.push_back(Newer{&chunk});
                std::sort(newer.begin(), newer.end(),
                          [](const Newer& a, const Newer& b) { return a.chunk->uiOffset > b.chunk->uiOffset; });
                for (const Newer& n : newer) {
                    if (tries.size() >= kTries)
                        break;
                    const int opens = opensWith(*walked, n.chunk, false);
                    if (opens == KZ_ERR_OUT_OF_MEMORY)
                        return opens;
                    if (opens != KZ_OK)
                        tries.push_back(n.chunk->uiOffset);
                }
            }
            // Each walk tried has a map of its own: the one kept goes first.
            if (!tries.empty())
                dropFiled();
            for (const u64 at : tries) {
                auto retry = std::make_unique<RepairWalk>(*this, size);
                retry->hostsOwn = hostsOwn;
                retry->refused = at;
                retry->stopped = walked->stopped;
                retry->asStopped = walked->asStopped;
                const int r = retry->run();
                if (r == KZ_ERR_OUT_OF_MEMORY)
                    return r;
                if (r != KZ_OK || retry->barren())
                    continue;
                const int opens = opensWith(*retry, nullptr, true);
                if (opens == KZ_ERR_OUT_OF_MEMORY)
                    return opens;
                if (opens == KZ_OK) {
                    walked = std::move(retry);
                    judgedOpens = KZ_OK;
                    break;
                }
                dropFiled();
            }
        } catch (const std::bad_alloc&) {
            return KZ_ERR_OUT_OF_MEMORY;
        }
        return KZ_OK;
    };

    // A file whose map names exactly the complete chunks it holds is left
    // as it is, and so is the container; so is a file where the repair
    // cannot tell what to file. The whole file is walked for that (the
    // repair runs only when asked), with positioned reads that leave the
    // stream alone.
    const int valid = checkValidFile(version);
    if (valid == KZ_OK && !salvage) {
        u64 size = 0;
        if (m_Wrapper.GetSize(&size) == KZ_OK) {
            std::unique_ptr<RepairWalk> walked;
            int status;
            try {
                status = walkFile(walked, size);
            } catch (const std::bad_alloc&) {
                status = KZ_ERR_OUT_OF_MEMORY;
            }
            // Judged only where that may make the map right: a later copy
            // the format cannot use is what keeps it from being so.
            if (status == KZ_OK && walked->exact && walked->report.aUndecided.empty() &&
                std::any_of(walked->report.aLeftOut.begin(), walked->report.aLeftOut.end(),
                            [](const SRepairLeftOut& g) { return g.bNewer; }))
                status = judge(walked);
            if (status == KZ_ERR_OUT_OF_MEMORY)
                return status;
            RepairWalk& plan = *walked;
            if (status == KZ_OK && (plan.exact || !plan.report.aUndecided.empty())) {
                // A container that found no map when it opened takes the
                // one the file has now (mended since); any other keeps its own.
                if (plan.exact && m_bMapMissing) {
                    m_Map.swap(plan.endMap);
                    m_bMapMissing = false;
                    m_bSizeKnown = false;
                }
                const bool right = plan.exact;
                keep(plan);
                told.bMapRight = right;
                // A right map files all a repair could: what it leaves out
                // (chunks that do not read, complete chunks no map names, a
                // later state kept before it) a repair before left so, and
                // no later run would file any of it. It is told, and there
                // is nothing to repair: a file a repair made comes clean.
                if (right && told.aUndecided.empty())
                    return KZ_ERR_FAILED;
                return undecided(told) ? KZ_ERR_AMBIGUOUS : KZ_ERR_FAILED;
            }
            dropFiled();
        }
        // Missing, wrong or incomplete: rebuilt below.
    }

    // Bytes a writer handed over are kept before the file is examined.
    if (!m_Wrapper.GetReadOnly())
        closeStream();
    m_bStreaming = false;
    m_sStreamName.clear();
    m_uiPending = 0;

    // The walk runs on a read-only stream, so nothing it meets can change the file.
    if (reopen(true) != KZ_OK) {
        m_bOpen = false;
        return KZ_ERR_FAILED;
    }
    // The path was opened again: the file it names now may be a writer's.
    if (m_Wrapper.IsClaimed())
        return held();
    // Without its signature the file is not ours to repair.
    if (valid != KZ_OK || checkValidFile(version) != KZ_OK)
        return KZ_ERR_FAILED;
    u64 size = 0;
    if (m_Wrapper.GetSize(&size) != KZ_OK)
        return KZ_ERR_FAILED;
    // Walked again: closing a writer's stream may have changed the file.
    std::unique_ptr<RepairWalk> walk;
    try {
        const int r = walkFile(walk, size);
        if (r != KZ_OK)
            return r;
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    if (const int r = judge(walk); r != KZ_OK)
        return r;
    const bool judged = judgedVersion();
    RepairWalk& plan = *walk;
    keep(plan);
    if (!told.sFiledPrefix.empty()) {
        try {
            told.bOpenMapKnown = plan.openNamed(told.sFiledPrefix, told.aOpenNamed);
        } catch (const std::bad_alloc&) {
            return KZ_ERR_OUT_OF_MEMORY;
        }
    }
    if (salvage) {
        // The copy's map is built by the salvage itself.
        dropFiled();
        return plan.salvage(salvageTo, told, chunkFn, user);
    }
    // The chunks the caller asked to be told of, and how it uses chunkFn
    // now that it knows them: a caller that only adds chunks has no chunk
    // read whole to be shown.
    ChunkFn showFn = chunkFn;
    if (!told.sFiledPrefix.empty()) {
        try {
            for (const RepairChunk& f : plan.filed)
                if (f.name.compare(0, told.sFiledPrefix.size(), told.sFiledPrefix) == 0)
                    told.aFiled.push_back(SRepairReport::SRepairFiled{
                        f.name, f.at, f.at + 16 + f.header.uiNameLength, f.header.uiDataLength});
        } catch (const std::bad_alloc&) {
            return KZ_ERR_OUT_OF_MEMORY;
        }
    }
    if (chunkFn && told.pfnPlanned) {
        switch (told.pfnPlanned(told, user)) {
        case SRepairReport::eNotUsed:
            chunkFn = nullptr;
            showFn = nullptr;
            break;
        case SRepairReport::eAskOnly:
            showFn = nullptr;
            break;
        default:
            break;
        }
    }
    // A map that would name nothing but the signature (and old maps) makes
    // nothing readable, whether or not chunks are left out: the file stays
    // as it was (a file whose every chunk carries the unfinished mark keeps
    // their bytes). Only chunks chunkFn adds could give such a map
    // something to name.
    const bool barren = plan.barren();
    if (!told.aUndecided.empty() || told.bClaimTooFar)
        return KZ_ERR_AMBIGUOUS;
    // Said apart when no chunk on the chain after the signature is complete
    // at all (not even an old map): there is no state to file.
    const auto noneComplete = [&] {
        return std::none_of(plan.links.begin(), plan.links.end(), [](const RepairWalk::Link& l) {
            return l.chain == 0 && l.at != 0 && l.complete();
        });
    };
    // The map of what the repair files: built once, by the first of the
    // format's looks at it or below, and written.
    const auto opensFiled = [&] { return opensWith(plan, nullptr, true); };
    if (barren && (!chunkFn || told.uiLeftOut != 0)) {
        told.bNoneComplete = noneComplete();
        // Old maps alone: the file would not open with them either.
        told.bWouldNotOpen = !told.bNoneComplete && judged && opensFiled() != KZ_OK;
        return KZ_ERR_AMBIGUOUS;
    }
    // Nor does a map the format would not open the file with (what it
    // needs to open one is not among the chunks filed): a writer cut short
    // before it stored them leaves such a file, and a map would only make
    // it longer and hide that nothing of it reads. Asked before the chunks
    // the caller may add, which are judged as before once known
    // (writeRepairedMap).
    bool unopenable = false;
    if (!barren && judged) {
        const int opens = judgedOpens != 1 ? judgedOpens : opensFiled();
        if (opens == KZ_ERR_OUT_OF_MEMORY)
            return opens;
        unopenable = opens != KZ_OK;
        if (unopenable && !chunkFn) {
            told.bWouldNotOpen = true;
            return KZ_ERR_AMBIGUOUS;
        }
    }

    const bool filedBuilt = filedFor == &plan;
    if (filedBuilt)
        m_Map.swap(filedMap);
    else
        m_Map.clear();
    dropFiled();
    // What the walk holds per chunk of the file is asked no more: what the
    // map files is decided. Given back before the map is written, whose
    // copies take memory of their own.
    const bool filedNoneComplete = barren && noneComplete();
    plan.releaseLinks();
    CKzByteArray data(kBlock);
    for (size_t i = 0; i < plan.filed.size(); ++i) {
        const RepairChunk& chunk = plan.filed[i];
        const SKzChunkHeader& header = chunk.header;
        const u64 end = chunk.at + 16 + header.uiNameLength + header.uiDataLength;
        // A chunk too large to be read whole is filed without being shown.
        if (showFn && header.uiDataLength <= kMaxData) {
            const int r = readData(chunk.at, header, data);
            if (r != KZ_OK) {
                m_Map.clear();
                return r;
            }
            CKzStringA chunkName(chunk.name.c_str(), 0);
            SKzChunkHeader seen = header;
            showFn(seen, chunkName, data, user);
        }
        if (!filedBuilt)
            m_Map.set(chunk.name, entryOf(chunk));
        if (progress && progress(std::min(static_cast<double>(end) / static_cast<double>(size), 1.0), nullptr)) {
            // Stopped: the map holds the chunks filed so far, as when it
            // is built chunk by chunk.
            if (filedBuilt) {
                m_Map.clear();
                for (size_t j = 0; j <= i; ++j)
                    m_Map.set(plan.filed[j].name, entryOf(plan.filed[j]));
            }
            return KZ_ERR_TRUNCATED;
        }
    }

    // Opened for writing only now: a file that may not be written fails
    // here, untouched. It must be the file walked, as it was walked, and no
    // other writer may begin on it until the map is written: the writable
    // description takes the locks by which writers keep off a file (a
    // writer already holding them is met here) and holds them until the
    // reopen below closes it.
    struct stat walked = {};
    const bool file = !memory && ::fstat(m_Wrapper.GetDescriptor(), &walked) == 0;
    if (!memory && !file)
        return KZ_ERR_FILE_OPEN;
    bool opened = reopen(false) == KZ_OK;
    if (opened && file) {
        struct stat now = {};
        u64 length = 0;
        const int fd = m_Wrapper.GetDescriptor();
        opened = ::fstat(fd, &now) == 0;
        if (opened && (now.st_dev != walked.st_dev || now.st_ino != walked.st_ino ||
                       !vt5_wrapper_detail::HoldLockBytes(fd, F_WRLCK) || m_Wrapper.GetSize(&length) != KZ_OK ||
                       length != size)) {
            opened = false;
            told.bHeld = true;
        }
    }
    if (!opened) {
        if (reopen(true) != KZ_OK)
            m_bOpen = false;
        return KZ_ERR_FILE_OPEN;
    }
    SRepairReport::EFile state = SRepairReport::eAsItWas;
    const int r = writeRepairedMap(plan.resume, plan.size, chunkFn, user, barren || unopenable, state, told.aMarked);
    told.eFile = state;
    // Nothing written, no chunk added: nothing would have read.
    if (r == KZ_ERR_AMBIGUOUS && state == SRepairReport::eAsItWas) {
        told.bNoneComplete = filedNoneComplete;
        told.bWouldNotOpen = unopenable || (barren && !told.bNoneComplete && judged && opensFiled() != KZ_OK);
    }
    told.bWritten = state == SRepairReport::eRepaired || state == SRepairReport::eUnsynced;
    // Read-only again whatever happened: no map follows unsynced. (The
    // path's bytes take memory: none left is -3, the report as it stands.)
    int reopened = KZ_ERR_FAILED;
    try {
        reopened = reopen(true);
    } catch (const std::bad_alloc&) {
        reopened = KZ_ERR_OUT_OF_MEMORY;
    }
    if (reopened != KZ_OK) {
        m_bOpen = false;
        return r != KZ_OK ? r : reopened == KZ_ERR_OUT_OF_MEMORY ? reopened : KZ_ERR_FAILED;
    }
    if (r != KZ_OK)
        return r;
    m_bMapMissing = false;
    if (progress)
        progress(1.0, nullptr);
    return undecided(told) ? KZ_ERR_AMBIGUOUS : KZ_OK;
}

int CKzFileChunker::writeRepairedMap(u64 resume, u64 planned, ChunkFn chunkFn, void* user, bool barren,
                                     SRepairReport::EFile& state, const std::vector<SRepairChunk>& marked)
{
    // The new map goes past the end of the file first: until it is whole
    // and on the disk nothing of the file is overwritten but the first block
    // after the last complete chunk (kept, and put back when the repair
    // fails), the file's end stays what it was, and a failure (no room, a
    // file-size limit, an I/O error) leaves the file byte for byte as it
    // was. Only then is it written again after the last complete chunk (no
    // chunk's bytes: the walk put resume after every one) and the file cut
    // after that copy. The first copy lies far enough past the end for the
    // second never to overlap it, and a chunk with the unfinished mark fills
    // the room before it, so that the chain of headers from the signature
    // reaches whichever copy the file has at any moment.
    state = SRepairReport::eAsItWas;
    u64 old = 0;
    if (m_Wrapper.GetSize(&old) != KZ_OK)
        return KZ_ERR_FILE_SIZE;

    // The chunks the caller adds are asked for before anything is written,
    // and kept: they are written at both places, before the map.
    struct Added {
        std::string name;
        std::vector<unsigned char> data;
        SKzChunkMapMember far;  // its entry at the first place
        bool filed;             // the plan's map has the name: its entry before
        SKzChunkMapMember before;
    };
    std::vector<Added> added;
    u64 addedExtent = 0;
    u64 entries = m_Map.nameBytes() + 16 * static_cast<u64>(m_Map.size());
    // What memory is asked for before the first write, and the map's
    // copies, which are assembled in memory, fail with -3: nothing of a
    // failure crosses the call.
    const auto guarded = [](auto&& step) -> int {
        try {
            return step();
        } catch (const std::bad_alloc&) {
            return static_cast<int>(KZ_ERR_OUT_OF_MEMORY);
        }
    };
    const int asked = guarded([&]() -> int {
        if (chunkFn) {
            CKzByteArray extra(kBlock);
            for (int n = 0; n < INT_MAX; ++n) {
                Added a;
                const int answer = askAddedChunk(chunkFn, user, n, a.name, extra);
                if (answer == KZ_ERR_TRUNCATED)
                    break;
                if (answer == 1)
                    continue;
                if (answer != KZ_OK)
                    return answer;
                a.data.assign(extra.GetData(), extra.GetData() + extra.GetSize());
                a.far = SKzChunkMapMember{0, 0};
                // One part: header, name and data padded to whole blocks.
                addedExtent += roundUp(16 + a.name.size() + a.data.size());
                a.filed = m_Map.get(a.name, a.before);
                const bool named = a.filed || std::any_of(added.begin(), added.end(),
                                                          [&](const Added& b) { return b.name == a.name; });
                if (!named)
                    entries += a.name.size() + 16;
                added.push_back(std::move(a));
            }
        }
        return KZ_OK;
    });
    if (asked != KZ_OK)
        return asked;
    // A map that would name nothing but the signature, or that the file
    // would not open with, makes nothing readable, unless the caller added
    // chunks for it to name.
    if (barren && added.empty())
        return KZ_ERR_AMBIGUOUS;
    // As mapChunkData lays the map out: header, name, entries, two
    // trailers and the padding between them, whole blocks.
    const u64 mapExtent = roundUp(16 + kNameFieldSig + entries + 2 * kTrailer);
    const u64 need = addedExtent + mapExtent;
    // Nothing after the last complete chunk: the first copy is the last.
    // (Past the length planned for lies only a stopped repair's own work.)
    const u64 end = roundUp(std::min(planned, old));
    const bool move = resume < end;
    // The room's chunk reaches past the end of the file at least a block
    // (the room's own write makes the file no longer than `end`): a repair
    // stopped before its first copy leaves the file ending in a chunk with
    // the unfinished mark that claims the rest of it, as an append cut
    // short leaves one, so that write-backs take the file as before. Ending
    // exactly where the file ends, it would be neither that nor followed by
    // zeros.
    if (move && end > static_cast<u64>(LONG_MAX) - kBlock)
        return KZ_ERR_FAILED;
    // A plan may put the map past the end (after what a kept map's header
    // claims there): the chain reaches it across the zeros between.
    // The first copy lies at least a block past where the second ends, so
    // that a move stopped after the second copy always leaves a room chunk
    // between the two: two equal maps side by side are what a writer that
    // opened the file and closed it without a change leaves, and a later
    // run tells the repair's own copies by their room chunk alone.
    if (move && (need > static_cast<u64>(LONG_MAX) - kBlock || resume > static_cast<u64>(LONG_MAX) - kBlock - need))
        return KZ_ERR_FAILED;
    const u64 at = move ? std::max(end + kBlock, resume + need + kBlock) : std::max(end, resume);
    if (at > static_cast<u64>(LONG_MAX) || need > static_cast<u64>(LONG_MAX) - at)
        return KZ_ERR_FAILED;
    // Between the second copy and the first, once the second is in place
    // (a block at least): stepped over by a chunk with the unfinished mark
    // until the cut takes it away, so that the chain runs from the second
    // copy to the first whatever step after the move fails.
    const u64 gap = move ? at - (resume + need) : 0;

    // What the room's chunk overwrites, for a repair that fails.
    std::vector<unsigned char> kept;
    bool roomTried = false;
    // Puts the kept bytes back where the file's differ from them (only what
    // the room's write changed), through the container's checked writes:
    // a write the system refused changed nothing, and nothing is written
    // back then (the hole of a sparse file on a full volume takes no zeros,
    // and no write reaches past a file-size limit). True when the file's
    // bytes are the kept ones again.
    const auto putBack = [&]() -> bool {
        const size_t n = kept.size();
        unsigned char now[kBlock];
        for (int look = 0; look < 2; ++look) {
            size_t got = 0;
            if (m_Wrapper.ReadAt(resume, now, n, nullptr, 0, &got) != KZ_OK || got != n)
                return false;
            size_t lo = 0, hi = n;
            while (lo < n && now[lo] == kept[lo])
                ++lo;
            if (lo == n)
                return true;
            if (look > 0)
                return false;
            while (hi > lo && now[hi - 1] == kept[hi - 1])
                --hi;
            writeAt(resume + lo, kept.data() + lo, hi - lo);
        }
        return false;
    };
    // The headers this run marked, whose magic is put back when the repair
    // fails.
    std::vector<u64> marks;
    auto undo = [&](int code) {
        // The file is as it was where its bytes and length are: what the
        // repair appended is cut off (a refused write may have left part of
        // itself), and the room's block and the marked headers' magic are
        // put back.
        if (roomTried && !putBack())
            state = SRepairReport::eChanged;
        for (const u64 mark : marks) {
            unsigned char magic[4];
            put32(magic, kMagic);
            if (writeAt(mark, magic, sizeof magic) != KZ_OK)
                state = SRepairReport::eChanged;
        }
        u64 now = 0;
        if (m_Wrapper.GetSize(&now) != KZ_OK || now < old || (now > old && m_Wrapper.Truncate(old) != KZ_OK))
            state = SRepairReport::eChanged;
        m_uFileEnd = 0;
        // No entry names what was cut off.
        for (auto a = added.rbegin(); a != added.rend(); ++a) {
            if (a->filed)
                m_Map.set(a->name, a->before);
            else
                m_Map.erase(a->name);
        }
        return code;
    };
    const unsigned failures = m_uWriteFailures;
    auto writeFailure = [&](int code) {
        // A refused write or growth is told as the file's: the usual cause is no room.
        return code == KZ_ERR_OUT_OF_MEMORY ? code
               : code == KZ_ERR_FAILED || m_uWriteFailures != failures ? KZ_ERR_FILE_WRITE
                                                                      : code;
    };
    // The map in memory stays the one written: its own chunk is no entry of it.
    SKzChunkMapMember oldMap;
    const bool hadMap = m_Map.get(kMapName, oldMap);
    const auto restore = [&] {
        if (hadMap)
            m_Map.set(kMapName, oldMap);
        else
            m_Map.erase(kMapName);
    };

    m_uFileEnd = 0;
    if (move) {
        // The room's chunk: one block at resume whose lengths reach the
        // first copy.
        if (guarded([&] {
                kept.resize(static_cast<size_t>(std::min<u64>(kBlock, old - resume)));
                return KZ_OK;
            }) != KZ_OK)
            return KZ_ERR_OUT_OF_MEMORY;
        size_t got = 0;
        if (m_Wrapper.ReadAt(resume, kept.data(), kept.size(), nullptr, 0, &got) != KZ_OK || got != kept.size())
            return KZ_ERR_FILE_READ;
        unsigned char room[kBlock] = {};
        makeHeader(room, kUnfinishedMagic, kBlock - 16, at - resume - kBlock);
        std::memcpy(room + 16, kRoomName, sizeof kRoomName - 1);
        roomTried = true;
        const int r = writeAt(resume, room, sizeof room);
        if (r != KZ_OK)
            return undo(writeFailure(r));
    }
    // A mark is the repair's own only by the stamp that names it: the stamp
    // goes down first, right after the file's last byte (inside every claim,
    // so no claim is made whole by it), and reaches the disk before any
    // mark. Then the marks, which reach the disk before anything past the
    // claims: until then the file stays shorter than each claim. A run
    // after a stop anywhere in here finds the stamp, plans as this run did
    // and writes what it would have; a run after this one finished tells
    // each mark as this repair's, with the bytes the file held.
    if (!marked.empty()) {
        std::vector<unsigned char> stamp;
        if (guarded([&] {
                stamp.assign(static_cast<size_t>(StampLength(marked.size())), 0);
                return KZ_OK;
            }) != KZ_OK)
            return KZ_ERR_OUT_OF_MEMORY;
        for (size_t k = 0; k < marked.size(); ++k)
            put64(stamp.data() + 8 * k, marked[k].uiOffset);
        put64(stamp.data() + 8 * marked.size(), marked.size());
        std::memcpy(stamp.data() + 8 * marked.size() + 8, kStampName, sizeof kStampName - 1);
        if (const int r = writeAt(planned, stamp.data(), stamp.size()); r != KZ_OK)
            return undo(writeFailure(r));
        if (m_Wrapper.Sync() != KZ_OK)
            return undo(KZ_ERR_FILE_WRITE);
        for (const SRepairChunk& m : marked) {
            unsigned char magic[4];
            size_t got = 0;
            if (m_Wrapper.ReadAt(m.uiOffset, magic, sizeof magic, nullptr, 0, &got) != KZ_OK || got != sizeof magic)
                return undo(KZ_ERR_FILE_READ);
            // Marked by the run that stopped.
            if (planned < old && get32(magic) == kUnfinishedMagic)
                continue;
            if (get32(magic) != kMagic)
                return undo(KZ_ERR_FILE_READ);
            put32(magic, kUnfinishedMagic);
            const int r = writeAt(m.uiOffset, magic, sizeof magic);
            marks.push_back(m.uiOffset);  // a refused write may have left part of itself
            if (r != KZ_OK)
                return undo(writeFailure(r));
        }
        if (m_Wrapper.Sync() != KZ_OK)
            return undo(KZ_ERR_FILE_WRITE);
    }
    // What a stopped repair wrote past its claims goes: this run writes it
    // again, where it went.
    if (planned < old && old > at && m_Wrapper.Truncate(at) != KZ_OK)
        return undo(KZ_ERR_FILE_WRITE);
    m_uFileEnd = 0;
    m_uWritePos = at;
    for (Added& a : added) {
        a.far = SKzChunkMapMember{m_uWritePos, a.data.size()};
        const int r =
            guarded([&] { return SetChunk(a.data.data(), static_cast<unsigned int>(a.data.size()), a.name.c_str()); });
        if (r != KZ_OK)
            return undo(writeFailure(r));
    }
    // The chunks reach the disk before the map that names them, and the map
    // and the folder before the repair reports anything done: a power loss
    // then leaves the file as it was or as it became.
    // (The chunks a killed writer left may not be on the disk yet.)
    if (m_Wrapper.Sync() != KZ_OK)
        return undo(KZ_ERR_FILE_WRITE);
    // Without added chunks the map goes past the end in one write, and the
    // file ends in its old bytes until it is whole. After added chunks
    // (the file no longer ends as it did) it goes into the block of zeros
    // the file grew by past them, as every chunk appended is followed by
    // one, and the cut after it takes the zeros off.
    int r = guarded([&] { return writeMapChunk(added.empty()); });
    restore();
    if (r != KZ_OK)
        return undo(writeFailure(r));
    if (!added.empty() && truncateAt(m_uWritePos) != KZ_OK)
        return undo(KZ_ERR_FILE_WRITE);
    if (m_Wrapper.Sync() != KZ_OK)
        return undo(KZ_ERR_FILE_WRITE);
    // The file opens with the new map from here on, whatever fails next.
    state = SRepairReport::eUnsynced;

    if (move) {
        // The same chunks again, in the same order, and the same map: the
        // entries differ only in their offsets. Everything but the first
        // block goes first, inside the room's chunk, and that block last,
        // in one write: until it is there the room's chunk leads the chain
        // to the first copy, which ends the file until the cut. After the
        // second copy, a chunk with the unfinished mark steps over what
        // lies before the first.
        std::vector<unsigned char> region;
        try {
            region.assign(static_cast<size_t>(need + (gap ? kBlock : 0)), 0);
            u64 pos = 0;
            for (const Added& a : added) {
                const u64 length = a.data.size();
                const u64 field = length ? roundUp(16 + a.name.size() + length) - 16 - length : a.name.size();
                makeHeader(region.data() + pos, kMagic, field, length);
                std::memcpy(region.data() + pos + 16, a.name.data(), a.name.size());
                if (length)
                    std::memcpy(region.data() + pos + 16 + field, a.data.data(), static_cast<size_t>(length));
                m_Map.set(a.name, SKzChunkMapMember{resume + pos, length});
                pos += roundUp(16 + a.name.size() + length);
            }
            std::vector<unsigned char> data;
            mapChunkData(resume + pos, data);
            if (pos + 16 + kNameFieldSig + data.size() == need) {
                makeHeader(region.data() + pos, kMagic, kNameFieldSig, data.size());
                std::memcpy(region.data() + pos + 16, kMapName, kNameFieldSig);
                std::memcpy(region.data() + pos + 16 + kNameFieldSig, data.data(), data.size());
            } else {
                r = KZ_ERR_FAILED;  // the same entries make a map as long as the first copy
            }
            if (gap) {
                makeHeader(region.data() + need, kUnfinishedMagic, kBlock - 16, gap - kBlock);
                std::memcpy(region.data() + need + 16, kRoomName, sizeof kRoomName - 1);
            }
        } catch (const std::bad_alloc&) {
            r = KZ_ERR_OUT_OF_MEMORY;
        }
        if (r == KZ_OK && region.size() > kBlock)
            r = writeAt(resume + kBlock, region.data() + kBlock, region.size() - kBlock);
        if (r == KZ_OK)
            r = writeAt(resume, region.data(), static_cast<size_t>(kBlock));
        if (r == KZ_OK)
            r = m_Wrapper.Sync();
        if (r == KZ_OK)
            r = truncateAt(resume + need);
        if (r != KZ_OK) {
            // The file is the first copy's: so are the entries read with.
            for (const Added& a : added)
                m_Map.set(a.name, a.far);
            m_uFileEnd = 0;
            return r == KZ_ERR_OUT_OF_MEMORY ? r : KZ_ERR_FILE_WRITE;
        }
        if (m_Wrapper.Sync() != KZ_OK)
            return KZ_ERR_FILE_WRITE;
    }
    // The repair changed the file's size, and a host renames what it
    // repaired: the folder's entries follow the file to the disk.
    // The path's bytes take memory: none left is -3, as for the move.
    if (!m_Wrapper.IsMemory()) {
        const int folder = guarded([&]() -> int {
            CKzStringA narrow;
            return CKzStringUtils::WtoUTF8(m_Wrapper.GetFileName(), narrow) &&
                           m_Wrapper.SyncFolderOf(narrow.GetString()) == KZ_OK
                       ? KZ_OK
                       : KZ_ERR_FILE_WRITE;
        });
        if (folder != KZ_OK)
            return folder;
    }
    state = SRepairReport::eRepaired;
    return KZ_OK;
}
