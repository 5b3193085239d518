// vt5-repair: recovers the frames of a VT5 file whose writer died (killed,
// crashed, out of power) before it closed the file, for hosts in any language.
//
// Such a file has all the chunks written before the end but no chunk map, so
// Qor_FileOpenForRead refuses it. The command rebuilds the map in place
// (CKzFileChunker::CreateMissingChunkMap), then opens the file and tells
// which frames read. The same repair mends a map that is there but wrong (a
// frame that reads with -9). A tag list that names tags whose bytes the
// file does not hold (or whose chunks do not read) is replaced by one
// naming only those it holds, in the file and in --salvage's copy; so is a
// list that leaves out a tag filed after it, or one the file's map names
// that is not filed (every tag filed is listed then, told so), each only
// where the map of a finished write names the tag: a tag no such map names
// is told and left unlisted.
//
// Usage: vt5-repair FILE [OUT.vt5]
//   FILE is repaired in place. A writer that was replacing an existing file
//   wrote to a temporary beside it (".NAME.PID-N.tmp"); the format is chosen
//   by the extension, so such a file is renamed to OUT.vt5 (default: FILE
//   with ".vt5" appended) once repaired. OUT is refused for a FILE ending
//   in .vt5, and so is an OUT that exists: it is never replaced. A repair
//   that fails leaves FILE byte for byte as it was. The repair decides on
//   and writes only the file FILE named when the command first opened it:
//   a file that a writer still writes (it created the path and has not
//   closed it) is refused, and so is one that another repair writes, or
//   that another file replaced at the path or that was written to since.
// vt5-repair --salvage FILE OUT.vt5
//   Writes a new OUT.vt5 (it must not exist) with the chunks the repair
//   files plus the complete chunks it leaves out, and those the file's map
//   reads where the repair may file nothing, each where an open reads it,
//   and leaves FILE as it was.
//   Exit code 0 when the file holds a chunk map (rebuilt or already there)
//   that leaves no complete chunk out, and every frame the file holds reads
//   (a frame its writer skipped, or that is lost, is told, not a failure);
//   1 when it cannot be repaired, when complete chunks were left out, when
//   a frame does not read, when a tag whose chunk reads whole is left
//   unlisted (named), when a tag that read in FILE does not read with
//   the same bytes in OUT (each such tag is named, with what OUT holds
//   instead), when OUT lists a tag that does not read so in FILE, which
//   opens, (named: more than FILE read, such as a tag of a write-back
//   killed before its map), when OUT of a FILE that does not open lists a
//   tag otherwise than the repair of FILE would (named), or when the
//   command's report could not be written; 2 for a wrong
//   command line or an OUT that exists.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

#include "gnr_system/CKzAlloc.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "gnr_system/KzTextConv.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileChunkerInternal.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "vt5file/KzVT5Names.h"
#include "vt5file/internal/CKzFileLockBytes.h"
#include "w32_qorfilesdk/KzQorCustomData.h"
#include "w32_qorfilesdk/QorFile.h"
#include "tools/vt5_repair_words.h"

namespace {

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// True when something is at path (a file, a folder, a link, even one that
// leads nowhere): a name the command never replaces.
bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

enum class Rebuilt {
    kDone,       // a new map names every complete chunk
    kWhole,      // the map was right: nothing written
    kLeftOut,    // complete chunks left out of the file's map (a new one, or the one it had)
    kLeftAlone,  // left as it was, with complete chunks it would leave out, or undecided
    kUnsynced,   // a new map written and synced, a later step (move back, sync, folder) failed
    kFailed,     // nothing written
};

// Why the repair failed, from its code.
const char* Why(int code)
{
    switch (code) {
    case KZ_ERR_FILE_OPEN: return "the file cannot be opened for writing (no write permission?)";
    case KZ_ERR_FILE_WRITE: return "the new map could not be written or synced (no room on the volume, or a file-size limit?)";
    case KZ_ERR_FILE_SETEOF: return "the file's length could not be changed";
    case KZ_ERR_FILE_SIZE: return "the file's size could not be read";
    case KZ_ERR_FILE_READ: return "the file could not be read";
    case KZ_ERR_OUT_OF_MEMORY: return "memory ran out";
    case KZ_ERR_INVALID_ARG: return "the output exists already";
    default: return "it could not be read or written";
    }
}

const char* Claim(const CKzFileChunker::SRepairLeftOut& l)
{
    if (l.bBroken)
        return "after a damaged header there, named by no map where they lie";
    if (l.bMapped)
        return "inside what the file's map gives that chunk";
    if (l.bTooLong)
        return "inside it: its length is longer than its kind allows";
    if (l.bNewer)
        return "later copies of it, which no map names: a write-back cut before its map";
    if (l.bUnfinished && l.bPastEnd)
        return "marked not complete, and reaching past the end of the file";
    return l.bUnfinished ? "marked not complete" : "reaching past the end of the file";
}

// "chunk" or "chunks", for a count of them.
const char* Chunks(unsigned long long n) { return n == 1 ? "chunk" : "chunks"; }

// What the repair left out, for the user; `where` says whether the file's
// map (new or already right) leaves them out.
// `copy`: the salvaged copy, once written.
void Tell(const std::string& path, const CKzFileChunker::SRepairReport& report, const char* where,
          const std::string& copy = "", const std::string& mended = "")
{
    if (report.uiLeftOut) {
        std::printf("%s: %llu complete %s %s, on the disk as %s:\n", path.c_str(),
                    (unsigned long long)report.uiLeftOut, Chunks(report.uiLeftOut), where,
                    report.uiLeftOut == 1 ? "it was" : "they were");
        for (const CKzFileChunker::SRepairLeftOut& l : report.aLeftOut) {
            if (l.bNewer && l.sName.empty())
                // New chunks of a write-back that never wrote its map: the
                // file is as it was before that write-back.
                std::printf("  %llu written from offset %llu by a write-back cut before its map, no part of the file:",
                            (unsigned long long)l.uiChunks, (unsigned long long)l.uiOffset);
            else
                std::printf("  %llu inside \"%s\" at offset %llu (%s):", (unsigned long long)l.uiChunks,
                            l.sName.empty() ? "?" : l.sName.c_str(), (unsigned long long)l.uiOffset,
                            l.bNewer && !l.aChunks.empty() ? vt5repair::NewerWhy(report, l.aChunks[0].uiOffset)
                                                           : Claim(l));
            const size_t shown = l.aChunks.size() < 8 ? l.aChunks.size() : 8;
            for (size_t i = 0; i < shown; ++i)
                std::printf(" \"%s\" at %llu", l.aChunks[i].sName.c_str(), (unsigned long long)l.aChunks[i].uiOffset);
            std::printf("%s\n", shown < l.aChunks.size() ? " ..." : "");
        }
    }
    // Bytes after the last map that no write of this library left cut
    // short: a later state the file held, which does not read. Kept where
    // they lie; no map names them.
    std::fputs(vt5repair::Later(report, path).c_str(), stdout);
    // A header claiming past the end, marked so that the new map after its
    // claim makes no chunk of the zeros between: by this run's map, or by
    // an earlier repair's (told so on every run after it).
    std::fputs(vt5repair::Marked(report, path, copy, mended).c_str(), stdout);
    if (!report.aUndecided.empty()) {
        std::printf("%s: its map reads %zu %s from where the repair may file nothing:", path.c_str(),
                    report.aUndecided.size(), Chunks(report.aUndecided.size()));
        const size_t shown = report.aUndecided.size() < 8 ? report.aUndecided.size() : 8;
        for (size_t i = 0; i < shown; ++i)
            std::printf(" \"%s\"", report.aUndecided[i].c_str());
        std::printf("%s\n", shown < report.aUndecided.size() ? " ..." : "");
    }
    std::fputs(vt5repair::Unread(report, path, copy, mended).c_str(), stdout);
}

// The file FILE named when the command first opened it: the one file the
// repair may decide on and write. It stays open while the command runs, so
// that its device and inode pass to no other file meanwhile.
class FirstOpen {
public:
    FirstOpen() = default;
    FirstOpen(const FirstOpen&) = delete;
    FirstOpen& operator=(const FirstOpen&) = delete;
    ~FirstOpen()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // False for a path that cannot be opened for reading or names no
    // regular file: the library's open then says what is wrong with it.
    // (Without O_NONBLOCK the open of a FIFO would wait for a writer.)
    bool Open(const std::string& path)
    {
        m_path = path;
        m_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (m_fd >= 0 && (::fstat(m_fd, &m_st) != 0 || !S_ISREG(m_st.st_mode))) {
            ::close(m_fd);
            m_fd = -1;
        }
        return m_fd >= 0;
    }
    bool IsOpen() const { return m_fd >= 0; }
    int Descriptor() const { return m_fd; }
    // The path names no file now, or another one.
    bool Gone() const
    {
        struct stat now;
        return m_fd >= 0 && ::stat(m_path.c_str(), &now) != 0;
    }
    bool Replaced() const
    {
        struct stat now;
        return m_fd >= 0 && (::stat(m_path.c_str(), &now) != 0 || now.st_dev != m_st.st_dev ||
                             now.st_ino != m_st.st_ino);
    }
    // Its length is not what it was at the open.
    bool Resized() const
    {
        struct stat now;
        return m_fd >= 0 && (::fstat(m_fd, &now) != 0 || now.st_size != m_st.st_size);
    }

private:
    std::string m_path;
    int m_fd = -1;
    struct stat m_st = {};
};

// The repair calls its progress callback once the file is walked and the
// new map is decided, before it opens the file for writing. The first
// call looks whether the path still names the file the command opened
// first (once per file); when it does not, the repair stops there (-8),
// nothing written. The library passes no user pointer: the file is here.
enum class Stopped { kNot, kReplaced };
struct AtProgress {
    const FirstOpen* first = nullptr;  // null once the first call was made
    Stopped stopped = Stopped::kNot;
};
AtProgress g_atProgress;

bool StopAtFirstProgress(double, void*)
{
    AtProgress& at = g_atProgress;
    if (!at.first)
        return false;
    const bool replaced = at.first->Replaced();
    at.first = nullptr;
    if (replaced)
        at.stopped = Stopped::kReplaced;
    return at.stopped != Stopped::kNot;
}

// What kept the repair off the file (-1000 with bHeld).
enum class Holder {
    kWriter,   // a writer that created its path and has not closed it, or a tag write-back
    kRepair,   // another repair, which holds what both of those hold
    kRenamed,  // another file took its path
    kMoved,    // its path names no file any more
    kChanged,  // its length changed
    kUnknown,  // whoever it was has let go, and left nothing to see
};

// What the command can still see of it, on the file it opened first: the
// locks another description holds (a writer's claim, a write-back's turn;
// a repair takes both), then the path and the length. The library refuses
// on what it saw a moment ago; what has let go since is not guessed at.
Holder WhoHeld(const FirstOpen& first)
{
    if (!first.IsOpen())
        return Holder::kUnknown;
    const bool claim = vt5_wrapper_detail::LockedElsewhere(first.Descriptor(), vt5_wrapper_detail::kClaimLockByte);
    const bool turn = vt5_wrapper_detail::LockedElsewhere(first.Descriptor(), vt5_wrapper_detail::kTurnLockByte);
    if (claim && turn)
        return Holder::kRepair;
    if (claim || turn)
        return Holder::kWriter;
    if (first.Replaced())
        return first.Gone() ? Holder::kMoved : Holder::kRenamed;
    return first.Resized() ? Holder::kChanged : Holder::kUnknown;
}

const char* Describe(Holder holder)
{
    switch (holder) {
    case Holder::kWriter: return "a writer still holds it (it is being written, and not closed yet)";
    case Holder::kRepair: return "another repair is writing it at the same time";
    case Holder::kRenamed: return "another file was renamed over its path since the command opened it";
    case Holder::kMoved: return "it was renamed or removed since the command opened it";
    case Holder::kChanged: return "it was written to since the command opened it (its length changed)";
    default: return "another program held or changed it while the repair looked at it, and has let go since";
    }
}

// The list of tag names a host's close stores ("QorApi_CustomData"). Builds
// that stored it before the tags leave, where the close was cut short
// between them, names listed whose bytes are not in the file, which a host
// would read as tags set empty; so does a tag whose chunk's header is
// damaged, which the repair does not file. Where the list filed names tags
// whose chunks were not filed, the repair adds a list of only those that
// were, which takes the old one's place in the new map. A list that lost
// its newest copy (its header damaged) leaves out the tags written back
// after the older copy filed: they are added, as every tag filed is where
// no copy of a list the map names is filed (the host set each tag it
// stored, and its close or write-back lists them all). A whole list is
// left as it is, and so the file.
// The repair tells the command the custom-data chunks it files (the
// salvage: those its copy holds) once its walk has decided them (Planned),
// and the command reads the list filed itself, a piece at a time: it asks
// the repair for the new list only where the old one needs it (SeeChunk),
// and no chunk is read to be shown. Where the command has no open of the
// file of its own, the repair shows SeeChunk every chunk it files.
struct TagList {
    const std::string listChunk = vt5names::Custom(vt5names::kCustomData, L"QorApi_CustomData");
    std::set<std::string> filed;  // the custom-data chunks filed
    bool listFiled = false;
    KzQorNameVector listed;  // the names it holds
    bool others = false;     // a chunk filed besides the signature and maps
    bool added = false;      // a new list added
    std::vector<std::string> dropped;  // the names it no longer holds (UTF-8)
    // The custom-data chunks filed in file order, and where the list filed
    // lies among them: a tag whose chunk lies after the list was set by a
    // write-back after it, and its list is the one lost.
    std::vector<std::string> order;
    std::vector<u64> orderAt;  // where each lies (kUnknownPlace: not told)
    size_t listPlace = 0;
    // The file's newest map names a list that is not filed (its header
    // damaged, or it lies where the repair may file nothing).
    bool listLost = false;
    // The tag chunks the map an open takes names (as the repair judged
    // the file: SRepairReport::aOpenNamed), each where it
    // names it: a finished write's state. Only a tag it names is listed
    // where no list that reads names it (a write cut before its map wrote
    // tags no close acknowledged: a power loss may have kept a list beside
    // them and lost a block of one, which then holds zeros).
    std::unordered_map<std::string, u64> mapped;
    // Tags filed that the new list names without a list to vouch for them
    // (listLost), those it adds after the names of the list filed (their
    // chunks lie after it, and the map names them), those it leaves
    // unlisted, and those after the list filed that no map names
    // (unconfirmed) (UTF-8).
    std::vector<std::string> unvouched, appended, unlisted, unconfirmed;
    // Tags whose chunks read whole are left unlisted where no list filed
    // could name them (a close cut before its list), or unconfirmed: a tag
    // a host set may be lost to it, and the run is no success.
    bool unlistedLost = false;
    // The repair in place: the command's first open of the file, through
    // which the list filed is read, and how the repair used the callback
    // (eNotUsed also when it never asked).
    int fd = -1;
    CKzFileChunker::SRepairReport::EChunkFnUse use = CKzFileChunker::SRepairReport::eNotUsed;
    // The names the list the repair gives holds (Mend): the list filed, or
    // the mended one.
    KzQorNameVector listing;
    // The salvage's: each tag the repair in place would list, with where
    // its chunk lies (known: found out).
    std::unordered_map<std::wstring, u64> repairState;
    bool repairStateKnown = false;
};

constexpr u64 kUnknownPlace = ~u64(0);

// A tag's name as the command's words give it (UTF-8; empty where it does
// not convert).
std::string Utf8Of(const std::wstring& name)
{
    CKzStringA utf8;
    CKzStringUtils::WtoUTF8(name.c_str(), utf8);
    return utf8.GetString() ? utf8.GetString() : "";
}

// Whether the map the file opened with names tag chunk `chunk` where it
// lies (`at`; kUnknownPlace: anywhere).
bool Mapped(const TagList& tags, const std::string& chunk, u64 at)
{
    const auto it = tags.mapped.find(chunk);
    return it != tags.mapped.end() && (at == kUnknownPlace || it->second == at);
}

// Whether that map is a finished write's whose own list is not the list
// filed: it names a list elsewhere (one that does not read). A map that
// names the list filed (a repair's own, which files what it finds) vouches
// for no tag that list leaves out.
bool MapListsElsewhere(const TagList& tags)
{
    const auto it = tags.mapped.find(tags.listChunk);
    if (it == tags.mapped.end())
        return false;
    if (!tags.listFiled)
        return true;
    return tags.listPlace < tags.orderAt.size() && tags.orderAt[tags.listPlace] != kUnknownPlace &&
           tags.orderAt[tags.listPlace] != it->second;
}

// A list larger than this is not read: no host lists so many tags, and
// such a list is left as it is.
constexpr unsigned long kMaxTagList = 16ul << 20;

// The tag a custom-data chunk's name stores, into `name` (UTF-8 into
// `utf8`): false for the list itself, for the chunk the library keeps for
// itself under the same prefix (the frames' acquisition times, which a host
// may not set as a tag), and for a name no host's tag gives.
bool TagOf(const TagList& tags, const std::string& chunk, CKzStringW& name, std::string& utf8)
{
    utf8 = vt5repair::TagOfChunk(chunk);
    return !utf8.empty() && chunk != tags.listChunk && CKzStringUtils::UTF8toW(utf8.c_str(), name) &&
           !name.IsEmpty() && vt5names::Custom(vt5names::kCustomData, name.GetString()) == chunk;
}

// The list the names listed and filed make, into `list`, the names it no
// longer holds into tags.dropped, and the tags filed it does not name into
// tags.unlisted: false when the list filed would do (nothing to mend). A
// tag filed that the list filed does not name is added where its chunk
// lies after that list (a write-back whose list was lost), and where no
// list is filed but the file's map names one, every tag filed is (told as
// listed without a list to vouch for it): either only where the map the
// file opened with names it there and names the list elsewhere, the state
// of a finished write whose own list does not read; one after the list
// filed that is not so is told as unconfirmed, any other stays unlisted,
// told.
bool Mend(TagList& tags, std::vector<u32>& list)
{
    KzQorNameVector kept;
    std::vector<std::string> dropped, unvouched, appended, unlisted, unconfirmed;
    std::set<std::string> named;
    const size_t prefix = std::strlen(vt5names::kCustomData);
    if (tags.listFiled)
        for (const CKzStringW& listedName : tags.listed) {
            const std::string tag = vt5names::Custom(vt5names::kCustomData, listedName.GetString());
            named.insert(tag);
            if (tags.filed.count(tag))
                kept.push_back(listedName);
            else
                dropped.push_back(tag.substr(prefix, tag.size() - prefix - 1));
        }
    bool added = false;
    const bool vouching = MapListsElsewhere(tags);
    for (size_t i = 0; i < tags.order.size(); ++i) {
        CKzStringW name;
        std::string utf8;
        if (named.count(tags.order[i]) || !TagOf(tags, tags.order[i], name, utf8))
            continue;
        named.insert(tags.order[i]);
        const bool after = tags.listFiled ? i > tags.listPlace : tags.listLost;
        if (after && vouching &&
            Mapped(tags, tags.order[i], i < tags.orderAt.size() ? tags.orderAt[i] : kUnknownPlace)) {
            kept.push_back(name);
            added = true;
            (tags.listFiled ? appended : unvouched).push_back(utf8);
        } else {
            (after && tags.listFiled ? unconfirmed : unlisted).push_back(utf8);
        }
    }
    tags.unlistedLost = !unconfirmed.empty() || (!tags.listFiled && !unlisted.empty());
    tags.listing = kept;
    tags.unlisted = std::move(unlisted);
    tags.unconfirmed = std::move(unconfirmed);
    if (dropped.empty() && !added)
        return false;
    KzQorEncodeNameList(kept.data(), kept.size(), list);
    tags.dropped = std::move(dropped);
    tags.unvouched = std::move(unvouched);
    tags.appended = std::move(appended);
    return true;
}

int SeeChunk(SKzChunkHeader&, CKzStringA& name, CKzByteArray& data, void* user)
{
    TagList& tags = *static_cast<TagList*>(user);
    const char* chunk = name.GetString();
    if (!chunk)
        return KZ_OK;
    constexpr char kAdd[] = "##ADD_NEW_CHUNKS##";
    const bool adding = std::strncmp(chunk, kAdd, sizeof kAdd - 1) == 0;
    try {
        if (!adding) {
            if (std::strcmp(chunk, vt5_chunk_detail::kSignatureName) != 0 &&
                std::strcmp(chunk, vt5_chunk_detail::kMapName) != 0)
                tags.others = true;
            if (std::strncmp(chunk, vt5names::kCustomData, std::strlen(vt5names::kCustomData)) == 0 &&
                tags.filed.insert(chunk).second) {
                tags.order.push_back(chunk);
                tags.orderAt.push_back(kUnknownPlace);
            }
            if (tags.listChunk == chunk) {
                tags.listPlace = tags.order.size() - 1;
                tags.listed.clear();
                tags.listFiled = data.GetSize() <= kMaxTagList;
                if (tags.listFiled)
                    KzQorDecodeNameList(data.GetData(), data.GetSize(), tags.listed);
            }
            return KZ_OK;
        }
        // One chunk at most is added: the list, where names are to go.
        std::vector<u32> list;
        if (tags.added || (!tags.listFiled && !tags.listLost)) {
            if (!tags.added)
                Mend(tags, list);  // the tags no list names, to be told
            return KZ_ERR_TRUNCATED;
        }
        std::vector<std::string> before = tags.dropped, vouchless = tags.unvouched, after = tags.appended;
        if (!Mend(tags, list))
            return KZ_ERR_TRUNCATED;
        if (data.SetData(list.data(), list.size() * sizeof(u32), CKzByteArray::eModeOpReplace,
                         CKzByteArray::eModeAllocExact) != KZ_OK) {
            // Nothing added: what the file's list is then left as.
            tags.dropped = std::move(before);
            tags.unvouched = std::move(vouchless);
            tags.appended = std::move(after);
            return KZ_ERR_TRUNCATED;
        }
        name = tags.listChunk.c_str();
        tags.added = true;
        return KZ_OK;
    } catch (const std::bad_alloc&) {
        // The list is then left as the file has it (nothing is told).
        return KZ_ERR_TRUNCATED;
    }
}

// A tag list is read in pieces of this size, its names decoded as they
// come: none of its bytes are kept.
constexpr size_t kListPiece = 64u << 10;

// Reads `length` bytes at `at` through fd, all of them: false when they
// cannot be read.
bool ReadAllAt(int fd, unsigned char* to, size_t n, u64 at)
{
    for (size_t got = 0; got < n;) {
        const ssize_t r = ::pread(fd, to + got, n - got, (off_t)(at + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The names the list whose data is `length` bytes at `from` holds, as a
// host's reader takes them: an empty name ends the list. False when it
// cannot be read.
bool ReadListNames(int fd, u64 from, u64 length, KzQorNameVector& names)
{
    std::vector<unsigned char> piece(kListPiece), units;
    const u64 count = length / 4;
    for (u64 u = 0; u < count;) {
        const size_t n = static_cast<size_t>(std::min<u64>(kListPiece / 4, count - u));
        if (!ReadAllAt(fd, piece.data(), n * 4, from + u * 4))
            return false;
        for (size_t k = 0; k < n; ++k) {
            const unsigned char* c = piece.data() + 4 * k;
            if (c[0] | c[1] | c[2] | c[3]) {
                units.insert(units.end(), c, c + 4);
                continue;
            }
            if (units.empty())
                return true;
            KzQorDecodeNameList(units.data(), units.size(), names);
            units.clear();
        }
        u += n;
    }
    if (!units.empty())
        KzQorDecodeNameList(units.data(), units.size(), names);
    return true;
}

// Takes the custom-data chunks `filed` into tags, in file order, and reads
// the names of the list among them.
void Take(const std::vector<CKzFileChunker::SRepairReport::SRepairFiled>& filed, TagList& tags)
{
    const CKzFileChunker::SRepairReport::SRepairFiled* list = nullptr;
    for (const auto& f : filed) {
        // A chunk too large to be read whole is not one a host reads.
        if (f.uiDataLength <= vt5_chunk_detail::kMaxData && tags.filed.insert(f.sName).second) {
            tags.order.push_back(f.sName);
            tags.orderAt.push_back(f.uiOffset);
        }
        if (f.sName == tags.listChunk) {
            list = &f;
            tags.listPlace = tags.order.size() - 1;
        }
    }
    tags.listFiled = list && list->uiDataLength <= kMaxTagList &&
                     ReadListNames(tags.fd, list->uiData, list->uiDataLength, tags.listed);
}

// The salvage's: the tags the repair in place would list (its rule, on the
// chunks it files), each with where its chunk lies, into tags.repairState.
// Where FILE does not open, that is the state its copy is held to: a copy
// that lists more (a later copy of a tag, or a later list, that no
// finished write's map names) holds what no close acknowledged.
void RepairState(const CKzFileChunker::SRepairReport& report, TagList& tags)
{
    TagList inPlace;
    inPlace.fd = tags.fd;
    inPlace.listLost = tags.listLost;
    inPlace.mapped.swap(tags.mapped);
    struct Back {
        TagList &from, &to;
        ~Back() { from.mapped.swap(to.mapped); }
    } back{inPlace, tags};
    Take(report.aRepairFiled, inPlace);
    std::vector<u32> unused;
    Mend(inPlace, unused);
    std::unordered_map<std::string, u64> at;
    for (size_t i = 0; i < inPlace.order.size(); ++i)
        at.emplace(inPlace.order[i], inPlace.orderAt[i]);
    for (const CKzStringW& name : inPlace.listing) {
        const auto it = at.find(vt5names::Custom(vt5names::kCustomData, name.GetString()));
        if (it != at.end())
            tags.repairState.emplace(name.GetString(), it->second);
    }
    tags.repairStateKnown = true;
}

// Told what the repair in place files, before it reads or writes anything
// for it: the callback is only asked for the new list, where the list
// filed names a tag whose chunk is not filed, and not used otherwise.
CKzFileChunker::SRepairReport::EChunkFnUse Planned(const CKzFileChunker::SRepairReport& report, void* user)
{
    using Report = CKzFileChunker::SRepairReport;
    TagList& tags = *static_cast<TagList*>(user);
    const auto named = [&](const CKzFileChunker::SRepairChunk& c) { return c.sName == tags.listChunk; };
    tags.listLost = std::any_of(report.aUnread.begin(), report.aUnread.end(), named) ||
                    std::find(report.aUndecided.begin(), report.aUndecided.end(), tags.listChunk) !=
                        report.aUndecided.end();
    // Without the command's own open of the file the list is read as the
    // salvage reads it: shown.
    if (tags.fd < 0)
        return tags.use = Report::eShowAndAsk;
    try {
        // The tags the map an open takes names, where it names them, as the
        // repair judged the file (none where memory runs out: then none is
        // listed from its chunk).
        tags.mapped.clear();
        if (report.bOpenMapKnown)
            for (const CKzFileChunker::SRepairReport::SRepairFiled& f : report.aOpenNamed)
                tags.mapped.emplace(f.sName, f.uiOffset);
        tags.others = tags.others || !report.aFiled.empty();
        std::vector<u32> mended;
        Take(report.aFiled, tags);
        if (!report.wsSalvageTo.empty())
            RepairState(report, tags);
        if ((tags.listFiled || tags.listLost) && Mend(tags, mended)) {
            tags.dropped.clear();
            tags.unvouched.clear();
            tags.appended.clear();
            return tags.use = Report::eAskOnly;
        }
        if (!tags.listFiled && !tags.listLost)
            Mend(tags, mended);  // the tags no list names, to be told
    } catch (const std::bad_alloc&) {
        // The list is then left as the file has it (nothing is told).
        tags.unlisted.clear();
        tags.unconfirmed.clear();
        tags.unlistedLost = false;
        tags.mapped.clear();
    }
    tags.listFiled = false;
    tags.listLost = false;
    return tags.use = Report::eNotUsed;
}

// What the library did with the file, before anything is said of it.
struct Rebuild {
    int opened = 0;          // the container's open
    bool container = false;  // a VT5 container, with or without its map
    int code = 0;            // the repair's result
    Holder holder = Holder::kUnknown;  // for a refusal (-1000, bHeld)
    std::vector<std::string> untagged;  // tag names the new list no longer holds
    std::vector<std::string> unvouched;  // tag names it holds that no list vouches for
    std::vector<std::string> appended;   // tag names it adds after those of the list filed
    std::vector<std::string> unlisted;   // tags filed that no list names
    std::vector<std::string> unconfirmed;  // tags filed after the list filed that no map names
    bool unlistedLost = false;           // tags whose chunks read whole left unlisted (TagList)
    std::string mendedList;              // the list's chunk, where a mended list takes its place
    // The salvage's: the tags the repair in place would list, each with
    // where its chunk lies; known where that was found out.
    std::unordered_map<std::wstring, u64> repairState;
    bool repairStateKnown = false;
    bool Held(const CKzFileChunker::SRepairReport& report) const
    {
        return code == KZ_ERR_FILE_OPEN && report.bHeld;
    }
};

// One run of the repair on the file `first` holds, on a container of its
// own; `tags` (null: none) is told the tags filed (the salvage: those its
// copy holds), and adds a mended list.
Rebuild RebuildOnce(const std::string& path, const FirstOpen& first, CKzFileChunker::SRepairReport& report,
                    const std::string& salvage, TagList* tags)
{
    if (tags) {
        tags->fd = first.Descriptor();
        report.sFiledPrefix = vt5names::kCustomData;
        report.pfnPlanned = &Planned;
    }
    // A host's tag whose newest chunk does not read keeps no older value
    // (the list of tags and the library's own chunks under the same prefix
    // do); on every run, with the callback or without.
    report.pfnHostsOwn = [](std::string_view chunk) {
        return chunk.compare(0, std::strlen(vt5names::kCustomData), vt5names::kCustomData) == 0 &&
               !vt5repair::TagOfChunk(std::string(chunk)).empty();
    };
    Rebuild done;
    CKzFileChunker container;
    CKzStringA version;
    // Read-only: the repair below is the only write, and only for a file
    // whose map is missing or wrong.
    done.opened = container.Initialize_File(Widen(path).c_str(), true, false, version);
    done.container = done.opened == 0 || (done.opened == KZ_ERR_NOT_FOUND && container.IsMapMissing());
    report.wsSalvageTo = Widen(salvage);
    done.code = done.opened;
    if (done.container) {
        if (first.Replaced()) {
            // The container may have opened another file than the first.
            done.code = KZ_ERR_FILE_OPEN;
            report.bHeld = true;
        } else {
            // The chunks found are filed as they are; the one chunk added
            // is a tag list in place of one that names tags the file does
            // not hold. A file that has a map is checked against its chunks
            // first: -9 with bMapRight and nothing written when they agree.
            g_atProgress = AtProgress{&first, Stopped::kNot};
            done.code =
                container.CreateMissingChunkMap(tags ? &SeeChunk : nullptr, tags, &StopAtFirstProgress, &report);
            const Stopped stopped = g_atProgress.stopped;
            g_atProgress = AtProgress();
            if (done.code == KZ_ERR_TRUNCATED && stopped == Stopped::kReplaced) {
                done.code = KZ_ERR_FILE_OPEN;
                report.bHeld = true;
            }
        }
    }
    // Closes the file in every case (the destructor does not); read-only,
    // it writes nothing. The locks the repair took go with it, so that only
    // others' are seen below.
    container.Finalize();
    // What the repair's walk held (a record per chunk of the file) is free
    // now but stays in the process's pages unless given back: the reads
    // that follow (the file opened again, every frame read) would then add
    // their own memory on top of it.
    ::malloc_trim(0);
    if (tags) {
        done.untagged = tags->dropped;
        done.unvouched = tags->unvouched;
        done.appended = tags->appended;
        done.unlisted = tags->unlisted;
        done.unconfirmed = tags->unconfirmed;
        done.unlistedLost = tags->unlistedLost;
        done.repairState = std::move(tags->repairState);
        done.repairStateKnown = tags->repairStateKnown;
        if (tags->added)
            done.mendedList = tags->listChunk;
    }
    if (done.Held(report))
        done.holder = WhoHeld(first);
    return done;
}

// Rebuilds the chunk map of the file `first` holds when it is missing or
// does not agree with the chunks, with a tag list that names only tags the
// file holds; with `salvage`, writes that path instead (FILE is not
// written). Says nothing.
Rebuild RebuildMap(const std::string& path, const FirstOpen& first, CKzFileChunker::SRepairReport& report,
                   const std::string& salvage)
{
    // The repair's own walk tells the tags it files (the salvage: those its
    // copy holds): the callback is asked for a new list only where the one
    // filed needs it (Planned), and left unused otherwise, which is then a
    // run without it.
    TagList tags;
    const Rebuild done = RebuildOnce(path, first, report, salvage, &tags);
    if (tags.use == CKzFileChunker::SRepairReport::eNotUsed)
        return done;
    if (!salvage.empty()) {
        // A chunk that cannot be read whole to be shown (memory): the copy
        // is made as it would be without the callback.
        if (done.code != KZ_ERR_OUT_OF_MEMORY && done.code != KZ_ERR_FAILED)
            return done;
        report = CKzFileChunker::SRepairReport();
        return RebuildOnce(path, first, report, salvage, nullptr);
    }
    // A repair that files nothing but the signature (and old maps) writes
    // nothing; with a callback it still opens the file for writing before
    // it finds that out, which a file that may not be written refuses. And
    // with a callback that is shown the chunks it reads each chunk it files
    // whole: a chunk that cannot be read so (memory, or a header the map it
    // trusts overrules) fails the repair before anything is written. Either
    // file is asked again without the callback, for the answer it gives
    // then.
    const bool untouched = !tags.added && !report.bMapRight && !report.bWritten &&
                           report.eFile == CKzFileChunker::SRepairReport::eAsItWas;
    const bool barren = !tags.others && report.uiLeftOut == 0 &&
                        (done.code == KZ_ERR_AMBIGUOUS || done.code == KZ_ERR_FILE_OPEN);
    const bool unread = done.code == KZ_ERR_OUT_OF_MEMORY || done.code == KZ_ERR_FAILED;
    if (done.container && untouched && (barren || unread)) {
        report = CKzFileChunker::SRepairReport();
        return RebuildOnce(path, first, report, salvage, nullptr);
    }
    return done;
}

// The state a repair left the file in, as its code and report tell it.
Rebuilt StateOf(const Rebuild& done, const CKzFileChunker::SRepairReport& report, bool salvage)
{
    const int r = done.code;
    if (!done.container || done.Held(report))
        return Rebuilt::kFailed;
    if (salvage)
        return r == 0 ? Rebuilt::kDone : Rebuilt::kFailed;
    if (r == KZ_ERR_FAILED && report.bMapRight)
        return Rebuilt::kWhole;
    // A file whose map is right goes on to be renamed; one left alone keeps
    // its name.
    if (r == KZ_ERR_AMBIGUOUS)
        return report.bWritten || report.bMapRight ? Rebuilt::kLeftOut : Rebuilt::kLeftAlone;
    if (r == 0)
        return Rebuilt::kDone;
    if (report.eFile == CKzFileChunker::SRepairReport::eUnsynced)
        return Rebuilt::kUnsynced;
    return Rebuilt::kFailed;
}

// What to do about a write the system refused.
const char* Advice(int code, bool salvage)
{
    if (code != KZ_ERR_FILE_WRITE)
        return "";
    struct rlimit limit;
    const bool limited = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    if (salvage)
        return limited ? "; the command runs under a file-size limit (ulimit -f): run it without one, or name an OUT"
                         " on a volume with room"
                       : "; name an OUT on a volume with room";
    return limited ? "; the command runs under a file-size limit (ulimit -f): run it without one; on a full volume,"
                     " copy the file to another volume with room and repair the copy"
                   : "; on a full volume, copy the file to another volume with room and repair the copy";
}

// The tag names the new map's list no longer holds, and why.
void TellUntagged(const std::string& path, const Rebuild& done, const CKzFileChunker::SRepairReport& report)
{
    std::fputs(vt5repair::Untagged(done.untagged, report, path).c_str(), stdout);
    std::fputs(vt5repair::Unlisted(done.unvouched, done.unlisted, path).c_str(), stdout);
    std::fputs(vt5repair::Unconfirmed(done.unconfirmed, path).c_str(), stdout);
    std::fputs(vt5repair::Appended(done.appended, path).c_str(), stdout);
}

// Says what the repair did; `named` is the file that holds the repair
// once the command is done with it (a renamed temporary's new name), for
// the command line it suggests.
void Say(const std::string& path, const Rebuild& done, const CKzFileChunker::SRepairReport& report,
         const std::string& salvage, const std::string& named, bool opens)
{
    const int r = done.code;
    if (!done.container) {
        // An open that ran out of memory says nothing of the file.
        if (done.opened == KZ_ERR_OUT_OF_MEMORY)
            std::fprintf(stderr, "%s: not repaired, left as it was: %s (%d)\n", path.c_str(), Why(done.opened),
                         done.opened);
        else
            std::fprintf(stderr, "%s cannot be repaired: not a readable VT5 file (%d)\n", path.c_str(), done.opened);
        return;
    }
    if (done.Held(report)) {
        // A writer's frames are still coming: neither the map nor a copy
        // would hold them. Anything else that kept the repair off passes.
        const bool writer = done.holder == Holder::kWriter, repair = done.holder == Holder::kRepair;
        const char* what = Describe(done.holder);
        if (salvage.empty())
            std::fprintf(stderr, "%s: not repaired, left as it was: %s (%d); run the command again%s\n", path.c_str(),
                         what, r,
                         writer   ? " once that writer has closed it or ended"
                         : repair ? " once that repair has ended"
                                  : "");
        else
            std::fprintf(stderr, "%s: %s not written: %s (%d)%s\n", path.c_str(), salvage.c_str(), what, r,
                         writer ? "; a copy of a file being written is no repair: run the command again once that"
                                  " writer has ended, if the file does not open then"
                         : repair ? "; run the command again once that repair has ended"
                                  : "; run the command again");
        return;
    }
    if (!salvage.empty()) {
        Tell(path, report, "the repair leaves out", r == 0 ? salvage : "", done.mendedList);
        if (r != 0)
            std::fprintf(stderr, "%s: %s not written: %s (%d)%s; %s is left as it was\n", path.c_str(),
                         salvage.c_str(),
                         r == KZ_ERR_FILE_WRITE ? "the copy could not be written or synced (no room on the volume,"
                                                  " or a file-size limit?)"
                                                : Why(r),
                         r, Advice(r, true), path.c_str());
        else
            TellUntagged(salvage, done, report);
        if (r == 0 && !report.aSalvaged.empty()) {
            // A copy without any chunk the repair leaves out is told once
            // it is known to open (Salvage).
            std::printf("%s: written with %zu %s the repair leaves out; %s is left as it was\n", salvage.c_str(),
                        report.aSalvaged.size(), Chunks(report.aSalvaged.size()), path.c_str());
            for (const CKzFileChunker::SRepairChunk& c : report.aSalvaged)
                std::printf("  took \"%s\" at offset %llu\n", c.sName.c_str(), (unsigned long long)c.uiOffset);
        }
        return;
    }
    switch (StateOf(done, report, false)) {
    case Rebuilt::kWhole:
        // What an earlier repair left out stays told, and so does the way
        // to a copy with it; the file itself is as a repair leaves it.
        Tell(path, report, "left out of its map", "", done.mendedList);
        std::printf("%s has its chunk map: nothing to repair%s%s%s\n", path.c_str(),
                    report.uiLeftOut ? "; vt5-repair --salvage " : "", report.uiLeftOut ? path.c_str() : "",
                    report.uiLeftOut ? " OUT.vt5 copies the file with the chunks left out" : "");
        return;
    case Rebuilt::kLeftOut:
    case Rebuilt::kLeftAlone:
        if (report.bWritten) {
            Tell(path, report, "left out of the new map", "", done.mendedList);
            TellUntagged(path, done, report);
            std::printf("%s: chunk map rebuilt without them (%d)%s%s%s\n", path.c_str(), r,
                        report.uiLeftOut ? "; vt5-repair --salvage " : "", report.uiLeftOut ? named.c_str() : "",
                        report.uiLeftOut ? " OUT.vt5 copies the file with them" : "");
            return;
        }
        Tell(path, report, report.bMapRight ? "left out of its map" : "the repair would leave out", "", done.mendedList);
        if (const std::string why = vt5repair::NothingFiledWhy(r, report); !why.empty()) {
            // Nothing filed: why, and whether anything can still be had.
            std::printf("%s: left as it was (%d): %s; %s\n", path.c_str(), r, why.c_str(),
                        vt5repair::WhatCanBeHad(report, path).c_str());
            return;
        }
        // A chunk that does not read keeps the file as it is (and a host's
        // write-backs out of it): the salvage's copy is the way on.
        std::printf("%s: left as it was (%d)%s%s%s%s\n", path.c_str(), r,
                    report.aUnread.empty() ? "" : ": nothing is written over the chunks that do not read",
                    report.uiLeftOut || !report.aUnread.empty() ? "; vt5-repair --salvage " : "",
                    report.uiLeftOut || !report.aUnread.empty() ? (report.bMapRight ? named : path).c_str() : "",
                    report.uiLeftOut         ? " OUT.vt5 copies the file with those chunks"
                    : report.aUnread.empty() ? ""
                                             : " OUT.vt5 copies what reads of it into a new file");
        return;
    case Rebuilt::kDone:
        TellUntagged(path, done, report);
        if (!opens) {
            // The map names every complete chunk, and they are not enough
            // for a file that opens: no success, whatever the code.
            std::fprintf(stderr,
                         "%s: a chunk map was written (%d), but the file does not open with it: the chunks the repair"
                         " can file do not make a file that opens; %s\n",
                         path.c_str(), r, vt5repair::WhatCanBeHad(report, path).c_str());
            return;
        }
        // A tag whose chunk reads whole left unlisted (told above) makes
        // the repair no success: said on the line that tells it done.
        std::printf("%s: chunk map rebuilt (0)%s\n", path.c_str(),
                    done.unlistedLost ? "; the tags named above are listed in it no more: no success" : "");
        return;
    case Rebuilt::kUnsynced:
        // The new map is on the disk and the file opens with it; a step
        // after it (the map's move back, a sync, the folder's sync) failed.
        Tell(path, report, "left out of the new map", "", done.mendedList);
        std::fprintf(stderr,
                     "%s: chunk map rebuilt and synced, but a later step failed (%d): the file opens repaired;"
                     " its last change or its folder may not be on the disk\n",
                     path.c_str(), r);
        return;
    case Rebuilt::kFailed:
        break;
    }
    if (report.eFile == CKzFileChunker::SRepairReport::eChanged)
        std::fprintf(stderr,
                     "%s: not repaired: %s (%d), and what the repair had written could not be taken away again\n",
                     path.c_str(), Why(r), r);
    else
        std::fprintf(stderr, "%s: not repaired, left as it was: %s (%d)%s\n", path.c_str(), Why(r), r,
                     Advice(r, false));
}

// Frame numbers as ranges ("0-1, 3, 5-57"), the first kShown ranges of them.
std::string Ranges(const std::vector<uint32_t>& frames)
{
    constexpr size_t kShown = 8;
    std::string out;
    size_t ranges = 0, more = 0;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1)
            ++j;
        if (ranges < kShown) {
            char buf[64];
            if (j == i)
                std::snprintf(buf, sizeof buf, "%s%u", ranges ? ", " : "", frames[i]);
            else
                std::snprintf(buf, sizeof buf, "%s%u-%u", ranges ? ", " : "", frames[i], frames[j]);
            out += buf;
        } else {
            ++more;
        }
        ++ranges;
        i = j + 1;
    }
    if (more)
        out += ", and " + std::to_string(more) + " ranges more";
    return out;
}

void Line(const char* what, const std::vector<uint32_t>& frames)
{
    if (frames.empty())
        std::printf("  %s: none\n", what);
    else
        std::printf("  %s: %zu (%s)\n", what, frames.size(), Ranges(frames).c_str());
}

// The frame number of a frame chunk's name ("ImageDataSeq|N!"), or -1.
long FrameOf(const std::string& name)
{
    const size_t n = std::char_traits<char>::length(vt5names::kFrame);
    if (name.size() < n + 2 || name.compare(0, n, vt5names::kFrame) != 0 || name.back() != '!')
        return -1;
    long f = 0;
    for (size_t i = n; i + 1 < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || f > 0x7FFFFFFF / 10)
            return -1;
        f = f * 10 + (name[i] - '0');
    }
    return f;
}

// A file the command opens for reading: once, for whether it opens and
// then for what reads of it.
class Reading {
public:
    Reading() = default;
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    ~Reading() { Close(); }
    // True when the file at path opens; a second call for the same path
    // answers from the first.
    bool Open(const std::string& path)
    {
        if (m_tried && m_path == path)
            return m_handle != 0;
        Close();
        m_path = path;
        m_tried = true;
        m_handle = Qor_FileOpenForRead(Widen(path).c_str());
        return m_handle != 0;
    }
    // The handle, which the caller then closes (0 when it does not open).
    QORFILEHANDLE Take(const std::string& path)
    {
        Open(path);
        const QORFILEHANDLE h = m_handle;
        m_handle = 0;
        m_tried = false;
        return h;
    }
    void Close()
    {
        if (m_handle)
            Qor_FileClose(m_handle);
        m_handle = 0;
        m_tried = false;
    }

private:
    std::string m_path;
    QORFILEHANDLE m_handle = 0;
    bool m_tried = false;
};

// Opens the repaired file (through `reading`, which may have opened it
// already) and tells which frames read; 0 when every frame the file holds
// reads. A frame whose complete chunk the repair left out is listed as
// such, not as one the file does not hold; so is one whose chunk the
// file's map names and does not read (its bytes are in the file, under a
// damaged header): it does not read.
int List(const std::string& path, const CKzFileChunker::SRepairReport& report, bool repaired, Reading& reading)
{
    std::vector<uint32_t> leftOutNames, unreadNames;
    for (const CKzFileChunker::SRepairLeftOut& l : report.aLeftOut)
        for (const CKzFileChunker::SRepairChunk& c : l.aChunks)
            if (const long f = FrameOf(c.sName); f >= 0)
                leftOutNames.push_back((uint32_t)f);
    for (const CKzFileChunker::SRepairChunk& c : report.aUnread)
        if (const long f = FrameOf(c.sName); f >= 0)
            unreadNames.push_back((uint32_t)f);
    const QORFILEHANDLE h = reading.Take(path);
    if (!h) {
        // What the repair left out may be what the file needs to open
        // (its attributes): the salvaged copy takes it back.
        std::fprintf(stderr, repaired ? "%s does not open after the repair%s%s%s\n" : "%s does not open%s%s%s\n",
                     path.c_str(), report.uiLeftOut ? "; vt5-repair --salvage " : "",
                     report.uiLeftOut ? path.c_str() : "",
                     report.uiLeftOut ? " OUT.vt5 is then the way to its frames: it copies the file with the chunks"
                                        " the repair left out"
                                      : "");
        return 1;
    }
    QORATTRIBUTES a{};
    Qor_FileGetAttributes(h, &a);
    std::printf("%s: %u frames of %u x %u, %u components of %u bits\n", path.c_str(), a.uiSequenceCount, a.uiWidth,
                a.uiHeight, a.uiComp, a.uiBpcInMemory);
    QORMETADATA_DESC* md = new QORMETADATA_DESC();
    if (Qor_FileGetMetadata(h, md) == 0 && md->uiPlaneCount > 0)
        std::printf("  channel 0: %ls, objective %ls\n", md->sPlanes[0].wsName, md->wsObjectiveName);
    delete md;
    std::vector<uint32_t> read, absent, failed, leftOut;
    QORPICTURE p{};
    if (a.uiSequenceCount && Qor_InitPicture(&p, a.uiWidth, a.uiHeight, a.uiBpcInMemory, a.uiComp) == 0) {
        Qor_FileClose(h);
        return 1;
    }
    for (uint32_t f = 0; f < a.uiSequenceCount; ++f) {
        double info[4] = {};
        const int r = Qor_FileGetImageData(h, f, &p, info);
        // -13: a frame the file does not hold (its writer skipped it, or it
        // is lost); no failure of the repair.
        const bool left = std::find(leftOutNames.begin(), leftOutNames.end(), f) != leftOutNames.end();
        const bool unread = std::find(unreadNames.begin(), unreadNames.end(), f) != unreadNames.end();
        (r == 0 ? read : r != QOR_ERR_NOT_FOUND || unread ? failed : left ? leftOut : absent).push_back(f);
    }
    CKzAlloc::Free(p.pData);
    Qor_FileClose(h);
    // Left-out frames past the count the file tells (a killed writer's
    // count grows with the frames its map holds).
    std::sort(leftOutNames.begin(), leftOutNames.end());
    leftOutNames.erase(std::unique(leftOutNames.begin(), leftOutNames.end()), leftOutNames.end());
    for (uint32_t f : leftOutNames)
        if (f >= a.uiSequenceCount)
            leftOut.push_back(f);
    std::sort(unreadNames.begin(), unreadNames.end());
    unreadNames.erase(std::unique(unreadNames.begin(), unreadNames.end()), unreadNames.end());
    for (uint32_t f : unreadNames)
        if (f >= a.uiSequenceCount)
            failed.push_back(f);
    Line("frames that read", read);
    Line("frames the file does not hold", absent);
    if (!leftOut.empty())
        Line("frames left out (complete in the file, not in its map)", leftOut);
    Line("frames that do not read", failed);
    return failed.empty() ? 0 : 1;
}

// Gives the file `from` the name `to` without ever replacing what `to`
// names, also when it appeared after the command looked: 0, or the errno
// of the refusal (EEXIST: something is there). `kept` receives the errno
// of an old name that could not be taken away (0 when it could).
int RenameNoReplace(const std::string& from, const std::string& to, int& kept)
{
    kept = 0;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
        return errno;
    // A file system that cannot rename so (network file systems): a second
    // name, which the system never gives over an existing one, then the
    // first one taken away.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    if (::unlink(from.c_str()) != 0)
        kept = errno;
    return 0;
}

// What the file FILE holds now, for the one line standard error may still
// take when the report could not be written ("" before a file is looked at).
std::string g_fileState;

int Repair(const std::string& file, const std::string& out)
{
    const bool temporary = !EndsWith(file, ".vt5");
    const std::string path = !temporary ? file : out.empty() ? file + ".vt5" : out;
    FirstOpen first;
    first.Open(file);
    CKzFileChunker::SRepairReport report;
    const Rebuild done = RebuildMap(file, first, report, "");
    const Rebuilt rebuilt = StateOf(done, report, false);
    // A map that names every complete chunk may still give a file that does
    // not open (its attributes are not among them): no repair. The format
    // goes by the name, so a temporary is tried once it has its new one.
    // The open that tells is the one the listing reads through.
    Reading reading;
    bool opens = temporary || !report.bWritten || reading.Open(file);
    g_fileState = file + ": " + (done.container ? vt5repair::FileState(done.code, report, opens)
                                                : "left as it was (" + std::to_string(done.code) + ")");
    // A writer that replaces its path lets the claim of its temporary go
    // just before it renames it, and holds the write-back turn through the
    // rename: the command holds both bytes from here on (a read lock, which
    // neither may take while another holds it), and a temporary whose
    // writer still holds one is its writer's to rename, complete or not.
    const bool held = temporary && first.IsOpen() && !vt5_wrapper_detail::HoldLockBytes(first.Descriptor(), F_RDLCK);
    const bool renaming = temporary && !held && rebuilt != Rebuilt::kFailed && rebuilt != Rebuilt::kLeftAlone &&
                          rebuilt != Rebuilt::kUnsynced;
    // The repaired temporary is renamed before anything is said, so that
    // what is said names the file that holds the repair: OUT, or FILE
    // itself where the rename cannot be done.
    int refused = 0, kept = 0, synced = KZ_OK;
    if (renaming) {
        refused = RenameNoReplace(file, path, kept);
        if (refused == 0) {
            // The rename reaches the disk before the command says it is
            // done: the library's folder sync, through the file for a
            // folder it may not open.
            CKzFileMemoWrapper renamed;
            const bool opened = renamed.Initialize(Widen(path).c_str(), true, true) == KZ_OK;
            synced = renamed.SyncFolderOf(path.c_str());
            if (opened)
                renamed.Finalize();
        }
    }
    const std::string& holder = renaming && refused == 0 ? path : file;
    if (holder != file) {
        opens = !report.bWritten || reading.Open(holder);
        g_fileState = holder + ": " + vt5repair::FileState(done.code, report, opens) + ", renamed from " + file;
    }
    const bool broken = rebuilt == Rebuilt::kDone && !opens;
    Say(file, done, report, "", holder, opens);
    if (!renaming) {
        if (held)
            std::fprintf(stderr, "%s not written: %s is not renamed, %s; run the command again once that writer"
                         " has closed it or ended\n", path.c_str(), file.c_str(), Describe(Holder::kWriter));
        else if (temporary)
            std::fprintf(stderr, "%s not written: %s was %s\n", path.c_str(), file.c_str(),
                         rebuilt == Rebuilt::kUnsynced ? "repaired, but not all of it is on the disk" : "not repaired");
        if (held)
            return 1;
        if (rebuilt == Rebuilt::kFailed || rebuilt == Rebuilt::kLeftAlone || rebuilt == Rebuilt::kUnsynced || broken)
            return 1;
    } else {
        if (refused != 0) {
            if (refused == EEXIST)
                std::fprintf(stderr, "%s is repaired, but not renamed: %s exists now, and is never replaced\n",
                             file.c_str(), path.c_str());
            else
                std::fprintf(stderr, "%s is repaired, but cannot be renamed to %s without the risk of replacing"
                             " a file there (%s); rename it yourself\n",
                             file.c_str(), path.c_str(), std::strerror(refused));
            return 1;
        }
        if (kept != 0)
            std::fprintf(stderr, "%s is %s now, but its old name could not be removed (%s)\n", file.c_str(),
                         path.c_str(), std::strerror(kept));
        if (synced != KZ_OK) {
            std::fprintf(stderr, "renamed %s to %s, but the folder could not be synced\n", file.c_str(),
                         path.c_str());
            return 1;
        }
        std::printf("renamed to %s\n", path.c_str());
    }
    if (broken)
        return 1;
    const int listed = List(holder, report, report.bWritten, reading);
    // A tag whose chunk reads whole and that the repaired file does not
    // list (told above) may be one a host set: no success.
    return rebuilt == Rebuilt::kLeftOut || done.unlistedLost ? 1 : listed;
}

// The tags a host's open of the file at path lists, in list order, each
// once (wide names): none where it does not open. False where memory ran
// out. `h` receives the open handle (0 when none), which the caller closes.
bool TagsListed(const std::string& path, QORFILEHANDLE& h, std::vector<std::wstring>& listed)
{
    h = Qor_FileOpenForRead(Widen(path).c_str());
    if (!h)
        return true;
    const int size = Qor_FileGetCustomData(h, static_cast<void*>(nullptr));
    if (size < 0)
        return false;
    std::vector<unsigned char> list(static_cast<size_t>(size));
    if (size > 0 && Qor_FileGetCustomData(h, static_cast<void*>(list.data())) != size)
        return false;
    KzQorNameVector names;
    KzQorDecodeNameList(list.data(), list.size(), names);
    std::unordered_set<std::wstring> seen;
    for (const CKzStringW& name : names)
        if (name.GetString() && seen.insert(name.GetString()).second)
            listed.emplace_back(name.GetString());
    return true;
}

// The bytes tag `name` reads with through handle h (empty: none).
std::vector<unsigned char> TagBytes(QORFILEHANDLE h, const std::wstring& name)
{
    const unsigned int size = Qor_FileGetCustomDataTag(h, name.c_str(), nullptr);
    std::vector<unsigned char> bytes(size);
    if (size && Qor_FileGetCustomDataTag(h, name.c_str(), bytes.data()) != size)
        bytes.clear();
    return bytes;
}

// Where the map of the file at path gives the chunks of `chunks` (~0 where
// it names none, or the file does not open so).
std::vector<u64> ChunkPlaces(const std::string& path, const std::vector<std::string>& chunks)
{
    std::vector<u64> at(chunks.size(), ~u64(0));
    CKzFileChunker container;
    CKzStringA version;
    if (container.Initialize_File(Widen(path).c_str(), true, false, version) == KZ_OK)
        for (size_t i = 0; i < chunks.size(); ++i) {
            SKzChunkMapMember member;
            if (container.GetMapMember(chunks[i].c_str(), member))
                at[i] = member.uiOffset;
        }
    container.Finalize();
    return at;
}

// Each tag that reads in `file` (a host's open, its list, each tag's bytes)
// and does not read with the same bytes in `copy`, with what the copy holds
// instead; `ok` false where that could not be found out (memory ran out).
// One look-up per tag in the copy's list.
// Into `unread`: each tag the copy lists that the file, where it opens,
// neither lists nor reads by its name with the same bytes (a tag no close
// acknowledged: a write-back's, killed before its map), or lists with no
// bytes that read where the copy holds bytes for it (an older copy of a tag
// whose newest chunk is damaged), with the bytes the copy holds. Where the
// file does not open, each tag the copy lists that
// `repaired` (the tags the repair in place would list, with where their
// chunks lie; null where that is not known) does not list with the chunk
// the copy holds: more than that repair gives. Not known, and the copy
// holds chunks the repair leaves out (`beyond`): `ok` false.
std::vector<vt5repair::TagAsRead> TagsNotAsRead(const std::string& file, const std::string& copy, bool& ok,
                                                std::vector<vt5repair::TagAsRead>& unread,
                                                const std::unordered_map<std::wstring, u64>* repaired, bool beyond,
                                                bool& opens)
{
    std::vector<vt5repair::TagAsRead> differ;
    QORFILEHANDLE hf = 0, hc = 0;
    ok = false;
    unread.clear();
    try {
        std::vector<std::wstring> listed, copyListed;
        if (TagsListed(file, hf, listed) && TagsListed(copy, hc, copyListed)) {
            if (hf) {
                const std::vector<size_t> inFile = vt5repair::PlacesIn(copyListed, listed);
                for (size_t i = 0; i < copyListed.size(); ++i) {
                    if (inFile[i] != vt5repair::kNowhere)
                        continue;
                    // Unlisted in FILE (its list lost), it may still read
                    // there by its name, as in the copy.
                    const std::vector<unsigned char> held = TagBytes(hc, copyListed[i]);
                    if (!held.empty() && TagBytes(hf, copyListed[i]) == held)
                        continue;
                    vt5repair::TagAsRead t;
                    t.uiCopyBytes = held.size();
                    t.sName = Utf8Of(copyListed[i]);
                    unread.push_back(std::move(t));
                }
            } else if (repaired) {
                // The copy keeps each chunk where it lies in the file: a tag
                // the copy holds elsewhere than the repair would file it, or
                // that the repair would not list, is more than it gives.
                std::vector<std::string> chunks;
                std::vector<u64> filedAt;
                std::vector<vt5repair::TagAsRead> held;
                for (const std::wstring& name : copyListed) {
                    vt5repair::TagAsRead t;
                    t.uiCopyBytes = TagBytes(hc, name).size();
                    if (t.uiCopyBytes == 0)
                        continue;
                    t.sName = Utf8Of(name);
                    chunks.push_back(vt5names::Custom(vt5names::kCustomData, name.c_str()));
                    const auto it = repaired->find(name);
                    filedAt.push_back(it == repaired->end() ? kUnknownPlace : it->second);
                    held.push_back(std::move(t));
                }
                const std::vector<u64> at = ChunkPlaces(copy, chunks);
                for (size_t i = 0; i < held.size(); ++i)
                    if (filedAt[i] == kUnknownPlace || filedAt[i] != at[i])
                        unread.push_back(std::move(held[i]));
            }
            const std::vector<size_t> inCopy = vt5repair::PlacesIn(listed, copyListed);
            std::vector<std::string> chunks;
            for (size_t i = 0; i < listed.size(); ++i) {
                const std::wstring& name = listed[i];
                const std::vector<unsigned char> read = TagBytes(hf, name);
                if (read.empty()) {
                    // Listed in FILE with no bytes that read (its chunk
                    // damaged): bytes the copy holds for it (an older copy
                    // of the tag) are more than FILE read.
                    if (inCopy[i] == vt5repair::kNowhere)
                        continue;
                    vt5repair::TagAsRead t;
                    t.uiCopyBytes = TagBytes(hc, name).size();
                    if (t.uiCopyBytes == 0)
                        continue;
                    t.sName = Utf8Of(name);
                    unread.push_back(std::move(t));
                    continue;
                }
                vt5repair::TagAsRead t;
                t.uiFileBytes = read.size();
                if (inCopy[i] != vt5repair::kNowhere) {
                    const std::vector<unsigned char> held = TagBytes(hc, name);
                    if (held == read)
                        continue;
                    t.eHeld = held.empty() ? vt5repair::TagAsRead::kNoBytes : vt5repair::TagAsRead::kOther;
                    t.uiCopyBytes = held.size();
                }
                t.sName = Utf8Of(name);
                chunks.push_back(vt5names::Custom(vt5names::kCustomData, name.c_str()));
                differ.push_back(std::move(t));
            }
            // The copy keeps each chunk at its offset in the file: a chunk
            // before the one the file read is an older copy of the tag.
            if (!differ.empty()) {
                const std::vector<u64> inFile = ChunkPlaces(file, chunks), held = ChunkPlaces(copy, chunks);
                for (size_t i = 0; i < differ.size(); ++i)
                    if (differ[i].eHeld == vt5repair::TagAsRead::kOther && inFile[i] != ~u64(0) && held[i] != ~u64(0) &&
                        held[i] != inFile[i])
                        differ[i].eHeld = held[i] < inFile[i] ? vt5repair::TagAsRead::kOlder : vt5repair::TagAsRead::kNewer;
            }
            // Where FILE does not open, the copy holds chunks the repair
            // leaves out, and what that repair would list is not known (its
            // memory ran out), the tags could not be compared.
            ok = hf || repaired || !beyond;
        }
    } catch (const std::bad_alloc&) {
        differ.clear();
        unread.clear();
        ok = false;
    }
    opens = hf != 0;
    if (hf)
        Qor_FileClose(hf);
    if (hc)
        Qor_FileClose(hc);
    return differ;
}

int Salvage(const std::string& file, const std::string& out)
{
    FirstOpen first;
    first.Open(file);
    CKzFileChunker::SRepairReport report;
    const Rebuild done = RebuildMap(file, first, report, out);
    Say(file, done, report, out, file, true);
    g_fileState = file + ": left as it was; " + out + " not written (" + std::to_string(done.code) + ")";
    if (StateOf(done, report, true) != Rebuilt::kDone)
        return 1;
    Reading reading;
    if (!reading.Open(out)) {
        // A copy that does not open is no salvage: none is left behind.
        std::remove(out.c_str());
        g_fileState = file + ": left as it was; " + out + " not kept: it does not open";
        if (report.aSalvaged.empty()) {
            // Nothing the plain repair leaves out, and what it files is
            // not a file: there was nothing to salvage.
            const std::string why = report.bWouldNotOpen || report.bNoneComplete
                                        ? vt5repair::NothingFiledWhy(KZ_ERR_AMBIGUOUS, report)
                                        : "the chunks it files do not make a file that opens";
            std::fprintf(stderr,
                         "%s: nothing to salvage: the repair leaves no complete chunk out of it, and %s; %s; %s is"
                         " not kept, %s is left as it was\n",
                         file.c_str(), why.c_str(), vt5repair::WhatCanBeHad(report, file).c_str(), out.c_str(),
                         file.c_str());
            return 1;
        }
        std::fprintf(stderr, "%s does not open, and was removed\n", out.c_str());
        return 1;
    }
    g_fileState = file + ": left as it was; " + out + " written (0)";
    if (report.aSalvaged.empty())
        std::printf("%s: written with 0 chunks the repair leaves out; %s is left as it was\n", out.c_str(),
                    file.c_str());
    // What reads of the copy: its frames as the copy holds them. A frame
    // whose chunk in FILE does not read (told above) is not in the copy: it
    // does not read there either, and the salvage is no success (OUT is
    // kept: it holds what reads).
    CKzFileChunker::SRepairReport unread;
    unread.aUnread = report.aUnread;
    const int listed = List(out, unread, false, reading);
    // A tag that read in FILE and that does not read with the same bytes
    // in the copy is lost to a host reading the copy: no success (OUT is
    // kept, and the tag named with what OUT holds instead). So is a tag
    // the copy lists that FILE did not: more than any close acknowledged.
    // Where FILE does not open, the copy is held to what the repair in
    // place gives: no more than that (a close acknowledged it).
    bool compared = false, opens = false;
    std::vector<vt5repair::TagAsRead> more;
    const std::vector<vt5repair::TagAsRead> differ =
        TagsNotAsRead(file, out, compared, more, done.repairStateKnown ? &done.repairState : nullptr,
                      !report.aSalvaged.empty(), opens);
    std::fputs(vt5repair::TagsNotAsRead(differ, file, out, compared).c_str(), stdout);
    std::fputs(vt5repair::TagsNotRead(more, file, out, opens).c_str(), stdout);
    return compared && differ.empty() && more.empty() && !done.unlistedLost ? listed : 1;
}

void Usage(std::FILE* to, const char* self)
{
    std::fprintf(to,
                 "usage: %s FILE [OUT.vt5]\n"
                 "       %s --salvage FILE OUT.vt5\n"
                 "Rebuilds the chunk map of a VT5 file whose writer ended before closing it,\n"
                 "in place, and tells which frames read, which the file does not hold, which\n"
                 "were left out of the map and which do not read. Run it on a file that does\n"
                 "not open, or whose frames read -9, or -13 below its frame count; not on a\n"
                 "file a writer still writes (it is refused). A file whose name does not end\n"
                 "in .vt5 (a writer's temporary) is renamed to OUT.vt5, by default FILE.vt5;\n"
                 "OUT is refused for a FILE ending in .vt5, and when it exists (it is never\n"
                 "replaced). A repair that fails leaves FILE as it was.\n"
                 "--salvage is for after the repair has listed complete chunks left out, when\n"
                 "you want them back: it writes a new OUT.vt5 (it must not exist) with the\n"
                 "chunks the repair files plus those it left out, lists those it took, and\n"
                 "leaves FILE as it was. Read the list first: chunks left out inside a tag may\n"
                 "be a host's bytes (a tag that holds a file); when in doubt, keep the repair.\n"
                 "Exit code: 0 repaired (or nothing to repair: a file a repair made, also\n"
                 "where it left chunks out, which are told again) and every frame the file\n"
                 "holds reads, or OUT salvaged, and it opens, its frames read and every tag\n"
                 "that read in FILE reads the same in it and no other is listed; 1 not\n"
                 "repaired, complete chunks left out by this run, a frame does not read, a\n"
                 "tag whose chunk reads whole left unlisted (named), a tag reads otherwise\n"
                 "in OUT (named, with what OUT holds), OUT lists a tag FILE did not (or,\n"
                 "where FILE does not open, its repair would not; named), or this report\n"
                 "could not be written; 2 wrong arguments, or OUT exists.\n",
                 self, self);
}

int Run(int argc, char** argv, const char* self)
{
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        Usage(stdout, self);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--salvage") == 0) {
        if (argc != 4 || argv[2][0] == '-' || argv[2][0] == 0 || argv[3][0] == 0) {
            Usage(stderr, self);
            return 2;
        }
        if (!EndsWith(argv[3], ".vt5")) {
            std::fprintf(stderr, "%s: OUT must end in .vt5, so that it opens as a VT5 file\n", self);
            return 2;
        }
        if (Exists(argv[3])) {
            std::fprintf(stderr, "%s: %s exists: OUT is never replaced; name a new file\n", self, argv[3]);
            return 2;
        }
        return Salvage(argv[2], argv[3]);
    }
    // A name starting with '-' is taken for an option: write ./-name.
    if (argc > 3 || (argc > 1 && (argv[1][0] == '-' || argv[1][0] == 0))) {
        Usage(stderr, self);
        return 2;
    }
    if (argc == 3 && EndsWith(argv[1], ".vt5")) {
        std::fprintf(stderr,
                     "%s: OUT is refused: %s is repaired in place; OUT names only the repaired copy of a\n"
                     "writer's temporary (a FILE whose name does not end in .vt5), or --salvage's copy\n",
                     self, argv[1]);
        return 2;
    }
    if (argc > 1) {
        // The name the repaired temporary is to take is checked before
        // anything is repaired.
        const std::string out = argc > 2 ? argv[2] : EndsWith(argv[1], ".vt5") ? "" : std::string(argv[1]) + ".vt5";
        if (!out.empty() && Exists(out)) {
            std::fprintf(stderr, "%s: %s exists: OUT is never replaced; %s is left as it was; name a new OUT.vt5\n",
                         self, out.c_str(), argv[1]);
            return 2;
        }
        return Repair(argv[1], argc > 2 ? argv[2] : "");
    }
    Usage(stderr, self);
    return 2;
}

// The command's report is part of what it does: a report that could not be
// written (standard output on a full volume, or closed) makes the run a
// failure, told on standard error where that still takes it.
int Reported(int code, const char* self)
{
    const int flushed = std::fflush(stdout) == 0 ? 0 : errno;
    if (flushed != 0 || std::ferror(stdout)) {
        // What became of the file is said here too: nothing else of the
        // report may be read.
        std::fprintf(stderr, "%s: its report could not be written to standard output (%s); run it again to read it%s%s\n",
                     self, flushed ? std::strerror(flushed) : "a write failed", g_fileState.empty() ? "" : "; ",
                     g_fileState.c_str());
        if (code == 0)
            code = 1;
    }
    if ((std::fflush(stderr) != 0 || std::ferror(stderr)) && code == 0)
        code = 1;
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* self = argc > 0 ? argv[0] : "vt5-repair";
    // Past a file-size limit a write fails (-1003) and the file is left as
    // it was, rather than the command being killed in the middle.
    std::signal(SIGXFSZ, SIG_IGN);
    return Reported(Run(argc, argv, self), self);
}
