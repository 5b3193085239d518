// The repair's plan: the walk of the chain of headers, and what a new map
// files (CKzFileChunkerRepairPlan.cpp, with the judgements of
// CKzFileChunkerRepairDamage.cpp, CKzFileChunkerRepairLater.cpp and
// CKzFileChunkerRepairClaims.cpp). Shared by the repair's steps only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileChunkerInternal.h"

namespace vt5_repair_detail {

// The name of the chunk that holds the room between the last complete chunk
// and the first copy of a new map while the repair writes: it carries the
// unfinished mark, so it is stepped over whole and never filed.
inline constexpr char kRoomName[] = "VT5 REPAIR ROOM!";

// The stamp a repair puts right after the file's last byte before it marks
// the headers that claim past that end: the offsets of those headers (8
// bytes each), their count (8 bytes), and these 16 bytes, which end it. It
// lies inside every claim it names (the file stays shorter than each), so
// that it never makes a claim whole; it tells every later run which marks
// are the repair's own and how many bytes of each chunk the file held.
inline constexpr char kStampName[] = "VT5 REPAIR MARK!";
inline constexpr u64 kStampMarksMost = 64;
inline constexpr u64 StampLength(u64 marks) { return 8 * marks + 8 + (sizeof kStampName - 1); }

// Two names of one length that differ in a few bytes: one may be a damaged
// copy of the other.
inline bool nearlyTheSame(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    size_t differ = 0;
    for (size_t k = 0; k < a.size(); ++k)
        differ += a[k] != b[k];
    return differ != 0 && differ <= 4;
}

// Puts a container's map aside while another map is read into its place,
// and back afterwards, also when memory runs out on the way.
struct KZ_HIDDEN MapAside {
    CKzFileChunkerMap& map;
    CKzFileChunkerMap saved;
    explicit MapAside(CKzFileChunkerMap& m) : map(m) { saved.swap(map); }
    ~MapAside() { map.swap(saved); }
    MapAside(const MapAside&) = delete;
    MapAside& operator=(const MapAside&) = delete;
};

// What `read` (a read of a map into `map`) gives, taken into `out`, with
// `map` as it was before.
template <class Read>
int ReadMapAside(CKzFileChunkerMap& map, CKzFileChunkerMap& out, Read&& read)
{
    MapAside aside(map);
    const int r = read();
    out.swap(map);
    return r;
}

}  // namespace vt5_repair_detail

struct KZ_HIDDEN CKzFileChunker::RepairChunk {
    std::string name;
    u64 at;
    SKzChunkHeader header;
    bool kept;                // as the map an open takes names it
    SKzChunkMapMember entry;  // that entry
    // A frame longer than its own bytes, whose length swallowed complete
    // chunks: the data length its own bytes take (0: not such a frame).
    u64 ownData = 0;
};

struct KZ_HIDDEN CKzFileChunker::RepairWalk {
    // A header on the chain, or on a chain found after a break.
    struct Link {
        u64 at;
        u64 end;  // end of the data; the end of the file when pastEnd
        SKzChunkHeader header;
        std::string name;
        unsigned chain;  // 0 from the signature, one more after each break
        bool pastEnd;
        bool complete() const { return header.uiMagic == vt5_chunk_detail::kMagic && !pastEnd; }
        u64 whole() const { return end - at; }
    };
    // What a map the repair trusts gives a chunk: its place and extent.
    struct Extent {
        u64 at, end;
        std::string name;
    };

    RepairWalk(CKzFileChunker& container, u64 fileSize) : c(container), size(fileSize) {}

    // Walks the file and decides what a new map names. 0, -9 when the file
    // cannot be read, -3 when memory runs out.
    int run();
    // The salvaged copy at `out` (CKzFileChunkerSalvage.cpp): what run()
    // files, plus the left-out chunks `told` lists that it does not; the
    // chunks it took go to told.aSalvaged. `chunkFn` (may be null) is shown
    // the copy's chunks and adds chunks to it, as a repair in place does.
    int salvage(const std::wstring& out, SRepairReport& told, ChunkFn chunkFn, void* user);
    // Gives back what the walk holds per chunk of the file and the maps it
    // read, once what the new map files is decided and the map of it built
    // (filed, resume and report stay): the map is written with no more in
    // memory than it needs.
    void releaseLinks()
    {
        std::vector<Link>().swap(links);
        std::vector<char>().swap(m_damagedMap);
        std::vector<unsigned char>().swap(m_window);
        std::vector<Extent>().swap(m_extents);
        std::vector<char>().swap(m_vouched);
        std::vector<char>().swap(m_unreadable);
        std::vector<std::pair<size_t, SKzChunkMapMember>>().swap(m_shortened);
        std::vector<std::pair<size_t, SKzChunkMapMember>>().swap(m_swallowedMaps);
        std::vector<char>().swap(m_mapReads);
        std::vector<u64>().swap(m_cutAt);
        std::vector<char>().swap(m_namedHere);
        std::vector<OtherName>().swap(m_otherName);
        std::vector<std::pair<size_t, u64>>().swap(m_markedHeld);
        ChunkMap().swap(m_openMap);
        ChunkMap().swap(m_newest);
        ChunkMap().swap(endMap);
        std::map<std::string, SKzChunkMapMember, std::less<>>().swap(m_hostNamed);
    }
    // True when a new map would name nothing but the signature and old
    // maps: it would make nothing readable, whatever is left out.
    bool barren() const
    {
        for (const RepairChunk& f : filed)
            if (f.name != vt5_chunk_detail::kSignatureName && f.name != vt5_chunk_detail::kMapName)
                return false;
        return true;
    }

    CKzFileChunker& c;
    const u64 size;
    std::vector<Link> links;
    unsigned chains = 1;
    // Per chain after the first: where the chain before it broke.
    std::vector<u64> breaks{0};
    // What a new map names, in file order.
    std::vector<RepairChunk> filed;
    // Where a new map goes: after every complete chunk, also those left out;
    // where the chain from the signature breaks when nothing but maps lies
    // past the break (see run()).
    u64 resume = 0;
    // Left out, and what the repair could not tell.
    SRepairReport report;
    // The file ends in a map that names exactly what would be filed.
    bool exact = false;
    // In: the header of a complete chunk the format cannot use (the file
    // would not open with it filed): told as one that does not read, its
    // bytes kept, an older copy of its name filed in its place. ~0: none.
    u64 refused = ~u64(0);
    // That map.
    ChunkMap endMap;
    // In: the caller's SRepairReport::pfnHostsOwn (null: none).
    bool (*hostsOwn)(std::string_view name) = nullptr;
    // A repair stopped after it stamped the file: where its stamp lies (the
    // file's length when that repair planned), and the headers it marks.
    // Found by run(); or given, for the walk that plans as that repair did.
    struct Stopped {
        u64 at = ~u64(0);
        std::vector<u64> marks;
    };
    Stopped stopped;
    // In: this walk plans as the stopped repair did, over the file's first
    // `size` bytes (what that repair wrote after them is its own), with the
    // headers it marks read as they were before their mark.
    bool asStopped = false;
    // Out: the stopped repair did not finish: the file is to be walked
    // again as it did (asStopped, size stopped.at), and its plan written.
    bool replan = false;

    // The chunks whose names begin with `prefix` that the map an open takes
    // names, at the place it names, into `out`; false (nothing added) where
    // no map opened. May throw std::bad_alloc.
    bool openNamed(const std::string& prefix, std::vector<SRepairReport::SRepairFiled>& out) const;

private:
    static constexpr size_t kNone = ~size_t(0);
    static constexpr u64 kOpenMap = ~u64(0);
    enum Why { kClaim, kBroken, kMapped, kTooLong, kNewer };

    int walk();
    int findLink(u64 from, u64 limit, bool completeOnly, ChainLink& link);
    int scanClaims();
    int trust();
    // `mapAt`: where the map's chunk lies (kOpenMap: the map an open takes).
    void addMap(const ChunkMap& map, u64 mapAt);
    // Entry `e` of the map at `mapAt` names link i, whose header gives the
    // chunk a shorter length than the entry, ending it blocks before the
    // entry does: where the header's length leads to no chunk the map names
    // there and the entry's leads to a header (or the end of the file), the
    // header's length is the damaged one. Filed with it, the chunk would
    // read the start of its bytes.
    // wholeLengths: wholeLengths(map) once asked (-1 before).
    bool shortened(size_t i, const SKzChunkMapMember& e, const ChunkMap& map, u64 mapAt, int& wholeLengths);
    // How many entries of the map (0, 1, or 2 for more) agree with their
    // header only as the whole chunk's length: a repair's map gives that,
    // a writer's gives data lengths.
    int wholeLengths(const ChunkMap& map) const;
    // Bytes no cut-short write leaves where the chain breaks or stops: a
    // header whose magic is damaged (neither the unfinished mark nor
    // zeros), a chunk of one block under the unfinished mark, a larger one
    // under it that a complete chunk follows on its chain (a close's tag).
    // Kept, and told unless they are a map's.
    int keepDamaged();
    // True when the chain breaks right at `at` (a damaged header there).
    bool breaksAt(u64 at) const;
    // True when the link after link i on its chain is what follows a chunk
    // whose header is right: a chunk `map` names where it lies, a map, or
    // the end of the file.
    bool leadsOn(size_t i, const ChunkMap& map) const;
    // The end of a deflated frame's stream whose data start at `at` and may
    // run `length` bytes, inflating to `frame` bytes: its length in `used`;
    // false when it does not end so.
    bool streamEnd(u64 at, u64 length, u64 frame, u64& used);
    // Reads and parses the map chunk of link `m`: every map the walk reads
    // goes through here.
    int readMapAt(const Link& m, ChunkMap& map);
    int select();
    // Complete chunks inside filed frames longer than a frame may be.
    int tooLong();
    size_t linkAt(u64 at) const;
    size_t linkAround(u64 at) const;
    // The extent a trusted map gives another chunk around at (at lies
    // strictly inside it), or kNone.
    size_t extentAround(u64 at) const;
    // What lies at `at` as a map, judged as the open judges it
    // (CKzFileChunker::judgeMap): its entries, and where they end the mark
    // whole, or damaged (other bytes than zeros or a torn write's), else no
    // map's end; no further than `limit`. The entries into *out (may be
    // null) unless kNoMark.
    enum MarkState { kNoMark, kMarkWhole, kMarkDamaged };
    MarkState wholeMapAt(u64 at, ChunkMap* out, u64 limit = ~u64(0));
    // Every entry names a complete header of its name where it says.
    bool checksAgainstChain(const ChunkMap& map) const;
    // The file's last map when no read takes it but its entries and mark
    // are there: kept, and the newest state.
    int judgeLastMap();
    // The map whose entries are the state the file's writers left: the
    // newest map on the chain that reads, or the one an open takes.
    const ChunkMap* newestMap() const;
    // The chunks a map the repair reads names whose header on the chain is
    // damaged where the chain runs on through it: a name a byte or so away
    // from the entry's, a padded name field whose first part does not end
    // on a block boundary, or (the newest map's) a data length that
    // disagrees with the entry's. Their links are not filed
    // (m_unreadable); findUnread tells those the newest map names.
    void findDamagedHeaders();
    // Complete chunks named a byte or so away from the map's name that hold
    // a map's entries and mark (m_damagedMap).
    void findDamagedMaps();
    // Marks the links `map` names at their offsets: under their own name
    // (m_namedHere), or under another one (m_otherName). `mapAt`: where the
    // map's chunk lies (kOpenMap: the map an open takes, which the walk
    // also reads where it lies).
    void markNames(const ChunkMap& map, u64 mapAt);
    // Where entry `e` and the header of link `l` disagree on its length:
    // the entry's is the one its writer laid out, the header's is not.
    static bool entryAsWritten(const Link& l, const SKzChunkMapMember& e);
    // `map` names a whole chunk inside what the header of link `l` claims:
    // the header's length is the damaged one.
    bool swallowsNamed(const Link& l, const ChunkMap& map);
    // The chunks the newest map names where no complete header of that name
    // reads now (report.aUnread); resume goes past their bytes.
    void findUnread();
    // Tells the complete chunk of link i as one that does not read, under
    // the name its header shows: filed under no name (m_unreadable), its
    // bytes kept (resume goes past them).
    void tellUnread(size_t i, SRepairChunk::EUnread what = SRepairChunk::eNamed);
    // What follows the last map on the chain that reads, judged by the rule
    // the open and a write-back's open judge it by (judgeRest): a write cut
    // short before its map (m_cutFrom: its chunks are no part of the file),
    // or a later state (m_laterFrom: every byte of it kept and told).
    int judgeTail();
    // Keeps the later state from m_laterFrom on (resume past it) and tells it.
    void keepLater();
    // Headers with the real magic that claim past the end of the file, which
    // the new map would lie in: marked (report.aMarked), resume past their
    // claims; or report.bClaimTooFar.
    void markClaims(bool bridge);
    // The stamp of a repair inside what link l claims: the last bytes
    // before the zeros that end its claim (or the file). True when there
    // is one that names l; its place and marks into `found`.
    bool stampIn(const Link& l, Stopped& found);
    // Finds a stopped repair's stamp (stopped), and each link it marks
    // (m_markedHeld); in a walk asStopped, reads those headers as they were.
    int findStamp();
    // The chunks of write-backs cut before their maps (m_cutAt): those after
    // m_cutFrom, and those an earlier run kept between two maps that read,
    // where no map names any chunk of that stretch where it lies and no map
    // names their names at all.
    int findCutWrites();
    // With hostsOwn: a host's value that no map names at all, lying between
    // two maps that read, is a cut write-back's too where that stretch
    // holds a chunk a map names (a list a repair added after it): m_cutAt.
    void findCutHostValues();
    // With hostsOwn: a host's value the newest map does not name, whose
    // copy where the last map that names it puts it does not read, is told
    // as a run whose map named it there told it (aUnread, eNamed).
    void findUnreadHostValues();
    // Each map past the chain's break reads and names each chunk where the
    // new map files it: the new map may take their place.
    bool mapsPastAreSuperseded();
    // What a repair stopped in its map's move leaves after the last chunk it
    // filed: its room chunk, the copy after that chunk, the copy the file
    // ends in (each map naming the same entries). From the first of them
    // on (m_leftoverFrom) the links are the repair's own, and the new map
    // goes where they start.
    int findLeftovers();
    // The map the file ends in, when it does (ends), into endMap.
    int readEndMap(bool& ends);
    void leaveOut(Why why, const std::string& claimant, u64 claimantAt, const Link* claim, const std::string& name,
                  u64 at, u64 whole);
    // Where the bytes before `end` stop being zeros, no further back than
    // `from` (`from` where all are zeros), into `out`: stepped back over
    // zeros 64 KiB at a time as the system tells them (holes are not read),
    // then read back a block at a time within the step that holds data.
    // 0; -9 when a read fails, with `out` as far back as it got (every byte
    // from there to `end` that was looked at is zero).
    int endOfBytes(u64 from, u64 end, u64& out);
    // How far past the end of the file a header's claim may reach for the
    // new map to go after it (a copy cut inside its chunk, a length a
    // little damaged).
    static constexpr u64 kNearClaim = u64(1) << 20;
    // Where the new map may go after what link l claims past the end of the
    // file: the end of that claim, on a block, where its data length and
    // the claim's reach past the end are at most kNearClaim; else 0.
    u64 nearClaimEnd(const Link& l) const;
    // The complete chunks whose data length swallowed the map written after
    // them, which names them with another length (m_swallowedMaps): not
    // filed, told by findUnread. 0, -3 when memory runs out.
    int findSwallowedMaps();

    // A chunk the salvaged copy holds: its bytes at `at`, and its map entry.
    struct Piece {
        u64 at, length;
        bool kept;  // entry as the map an open takes names it
        SKzChunkMapMember entry;
        bool patched;  // written with header's data length instead of the file's
        SKzChunkHeader header;
        std::string_view name;  // the name the copy's map gives it
    };
    // A chunk chunkFn adds to the copy: written after the pieces, before
    // the map, which then names it.
    struct Added {
        std::string name;
        std::vector<unsigned char> data;
    };
    // Shows chunkFn each piece (in file order) under its name (unless
    // `askOnly`), then asks it for the chunks it adds, into `added`.
    // A piece's header: its own, or for a chunk left out, as the walk found it.
    bool pieceHeader(const Piece& p, SKzChunkHeader& header);
    int showPieces(const std::vector<Piece>& pieces, ChunkFn chunkFn, void* user, bool askOnly,
                   std::vector<Added>& added);
    // Writes the copy at `out` (it must not exist): the pieces' bytes, the
    // chunks added, and the map in the container's map; removed again when
    // that fails.
    int writeCopy(const std::wstring& out, const std::vector<Piece>& pieces, const std::vector<Added>& added);

    // After every complete chunk on the chain from the signature (the
    // first chain) and those found in what its links claim.
    u64 m_resumeOnChain = 0;
    // Every complete chunk past the first chain's break (on later chains,
    // or found in what their links claim) is a map.
    bool m_onlyMapsPast = true;
    // Where the last chain stops short of the end of the file with no
    // header after it (a damaged header there); ~0 when it does not.
    u64 m_stop = ~u64(0);
    // The links of headers a repair marked itself (its stamp names them),
    // each with the bytes of its chunk the file held then: a few at most.
    std::vector<std::pair<size_t, u64>> m_markedHeld;
    // Those bytes for link i; 0 where the repair did not mark it.
    u64 markedHeld(size_t i) const
    {
        for (const auto& [link, held] : m_markedHeld)
            if (link == i)
                return held;
        return 0;
    }
    // The first link of a stopped repair's leftovers; kNone when none.
    size_t m_leftoverFrom = kNone;
    // The offset the file's trailer names, when its last 40 bytes are one.
    u64 m_trailerAt = ~u64(0);
    // The file's last map, which no read takes, has its entries and mark:
    // kept; and whether its entries check against the chain.
    bool m_keptLastMap = false;
    u64 m_keptMapAt = ~u64(0);
    // Per link: a complete chunk that holds a map's entries and mark, its
    // name damaged (the last map kept so, the one before the map the file
    // ends in, one whose name is a byte or so away from the map's): not
    // filed, not told.
    std::vector<char> m_damagedMap;
    bool m_lastMapChecks = false;

    // What a map's entries may take at most: those of every link, and a
    // map's end (wholeMapAt; 0 until asked).
    u64 m_entriesBound = 0;
    std::vector<unsigned char> m_window;
    std::vector<Extent> m_extents;
    std::vector<char> m_vouched;
    // Per link: a header on the chain a map names, damaged within its block.
    std::vector<char> m_unreadable;
    // The links whose header a map gives a longer length (shortened()),
    // with the entry of the first map read that does so.
    std::vector<std::pair<size_t, SKzChunkMapMember>> m_shortened;
    // The first byte keepDamaged() keeps; ~0 when it keeps none.
    u64 m_keptFrom = ~u64(0);
    // Per link: a map on the chain that reads (trust()).
    std::vector<char> m_mapReads;
    // Where a write-back cut before its map begins (the end of the last map
    // that reads), when all after it is what such a write leaves; ~0: none.
    u64 m_cutFrom = ~u64(0);
    // Where the bytes of a later state after the last map that reads begin
    // that no map would file (judgeTail); ~0: none.
    u64 m_laterFrom = ~u64(0);
    // Per link: a chunk of a write-back cut before its map, with where that
    // write-back began (0: none). Not filed, told.
    std::vector<u64> m_cutAt;
    // Per link: a map the repair reads names it at its offset under its own
    // name. And the links a map names under a name a byte or so away from
    // their own.
    std::vector<char> m_namedHere;
    struct OtherName {
        size_t link;
        std::string name;  // the name the map gives it
        u64 mapAt;         // the map's chunk (kOpenMap: the map an open takes)
        // The same map names the link's own name at another chunk of that
        // name: the link is a second chunk under that name.
        bool second;
    };
    std::vector<OtherName> m_otherName;
    // Each host's own value (hostsOwn) a map on the chain names, with the
    // entry the last such map gives it.
    std::map<std::string, SKzChunkMapMember, std::less<>> m_hostNamed;
    // The map an open takes, when it takes one.
    ChunkMap m_openMap;
    bool m_opened = false;
    // The last map on the chain that reads and lies in no other chunk's
    // extent, when it is later than the one an open takes: the newest
    // state the file's maps give (an open passes it over for a damaged
    // entry or a damaged trailer).
    ChunkMap m_newest;
    bool m_hasNewest = false;
    u64 m_newestAt = kOpenMap;
    // The links whose data length swallowed the map written after them
    // (findSwallowedMaps), each with that map's entry for it.
    std::vector<std::pair<size_t, SKzChunkMapMember>> m_swallowedMaps;
};
