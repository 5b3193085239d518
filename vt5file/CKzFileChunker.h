// Chunk container: named blocks of bytes in one file, found again by name.
//
// File layout (little-endian, blocks of 4096 bytes):
//   chunk      = u32 magic 0x0ABECEDA, u32 name field length, u64 data length,
//                name field (name with final "!", zero padding), data,
//                zeros up to the next block boundary; chunks start on block boundaries.
//   offset 0   = signature chunk "VT5 FILE SIGNATURE CHUNK NAME01!" with 64 bytes
//                holding the version text.
//   end        = map chunk "VT5 FILEMAP SIGNATURE NAME 0001!" listing every chunk
//                (name, u64 offset, u64 size) in descending name order, then the
//                map signature and its offset, zero padding, and the 40-byte trailer
//                (signature + offset again) as the last bytes of the file.
// A chunk larger than a block is written with an "unfinished" mark in place
// of its magic and its real lengths; the magic replaces the mark once the
// rest of the chunk is in the file. A chunk of one block goes out in one
// write. So a chunk whose magic is in the file is complete, even when its
// writer was killed, and a scan of the file steps over an unfinished one whole.
// Chunks held for the close (HoldMagicsToClose) keep the mark, whatever
// their size, until the close has synced their bytes: their magics reach
// the disk only after all of their bytes, also through a power loss.
// Before a chunk goes at the end, the file grows to at least one block of
// zeros past it, in steps that make room for many chunks at once (the map's
// write cuts the zeros off again): a file cut short at any write ends in
// those zeros or in a whole map, never in a chunk's data, which may hold
// anything (a host's tag may end like a map). Neither a growth nor a write
// reaches past the process's file-size limit (the system would answer with
// SIGXFSZ, which ends a host that leaves it at its default): a chunk is
// written only when the limit leaves room after it for what the close
// writes (the chunks kept for, see KeepRoom) and for the map that then
// names them all, and is refused otherwise as a write the system refused;
// so a file whose chunks were written always has room for its close. The
// map, the last chunk, keeps as much of its block as the limit leaves.
// Where the file system cannot grow a file by setting its length, the
// block past each chunk is written as zeros.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gnr_system/kz_base.h"
#include "vt5file/CKzFileChunkerMap.h"
#include "vt5file/CKzFileMemoWrapper.h"

class CKzByteArray;
class CKzStringA;

struct SKzChunkHeader {
    u32 uiMagic;
    u32 uiNameLength;
    u64 uiDataLength;
};
static_assert(sizeof(SKzChunkHeader) == 16, "chunk header is 16 bytes on disk");

class KZ_EXPORT CKzFileChunker {
public:
    enum : u32 { eMagic = 0x0ABECEDAu, eBlock = 4096 };

    typedef int (*ChunkFn)(SKzChunkHeader& header, CKzStringA& name, CKzByteArray& data, void* user);
    typedef bool (*ProgressFn)(double fraction, void* user);

    CKzFileChunker();
    CKzFileChunker(const CKzFileChunker& other);
    CKzFileChunker& operator=(const CKzFileChunker&) = delete;
    virtual ~CKzFileChunker();

    int Initialize_File(const wchar_t* path, bool bReadOnly, bool bExisting, CKzStringA& version);
    int Initialize_Memory(CKzByteArray& data, bool bReadOnly, bool bExisting, CKzStringA& version);
    // As Initialize_File over a descriptor open on the file (for reading, or
    // reading and writing), which the container then owns: Finalize closes
    // it, and so does a failed open. A caller that must keep its descriptor
    // hands over a duplicate.
    int Initialize_Descriptor(int fd, bool bReadOnly, bool bExisting, CKzStringA& version);
    int Finalize();
    // Closes the file without writing anything more (no stream's end, no
    // map): for a writer whose write, growth or sync the system refused,
    // which then takes back what it appended (see GetAppendStart). A map
    // written after such a failure could name chunks that are not whole.
    int Abandon();

    int ExistChunk(const char* name);
    int GetNextChunkID(CKzStringA& next, const char* name);
    int GetChunk(CKzByteArray& data, const char* name);
    int GetChunkPart(SKzChunkHeader& header, CKzByteArray& data, size_t offset, unsigned int length,
                     const char* name);

    // As GetChunkPart, but reads the range straight into the caller's memory
    // (length bytes at buffer), so large frames need no intermediate copy.
    int GetChunkPartTo(SKzChunkHeader& header, void* buffer, u64 offset, u64 length, const char* name);
    // Several ranges of one chunk's data, each read straight into its pieces
    // of memory (a range is as long as its pieces together): the chunk is
    // located once, with the header cache of GetChunkPart, and each range
    // costs one positioned read. 0, or the failure of the first range that
    // cannot be read (-9 past the data), -13 without the chunk.
    struct SRange {
        u64 uiOffset;                 // from the start of the chunk's data
        const struct iovec* pPieces;
        size_t uiCount;
    };
    int GetChunkRangesTo(SKzChunkHeader& header, const SRange* ranges, size_t count, const char* name);
    // The names of the map that begin with prefix, in map order; their count.
    size_t GetChunkNamesByPrefix(const char* prefix, std::vector<std::string>& names) const;

    int SetChunk(const CKzByteArray& data, const char* name);
    int SetChunk(const void* data, unsigned int length, const char* name);
    int SetChunk(const void* part1, unsigned int length1, const void* part2, unsigned int length2,
                 const char* name);
    int SetChunkPart(const void* part1, unsigned int length1, const void* piece, unsigned int pieceLength,
                     size_t length2, bool bLast, const char* name);
    int SetMapChunk(const CKzFileChunker* other);
    int Reserve(size_t size);

    // Rebuilds the map of a file by scanning its chunks (see CKzFileChunkerRepair.cpp):
    // a file whose map is missing, or present but wrong (an entry that does
    // not lead to a complete chunk of its name and size). A file whose map
    // is right is not written and the container stays as it was: -9.
    int CreateMissingChunkMap(ChunkFn chunkFn, void* user, ProgressFn progress);

    // ---- What a repair leaves out (CKzFileChunkerRepairPlan.cpp) ----------
    // The chain of headers from the signature decides what is a chunk of the
    // file. A header on it that carries the not-complete mark, or whose
    // lengths reach past the end of the file, claims the bytes up to its end
    // (or the end of the file), and nothing inside them is filed. Complete
    // chunks found there (a damaged length may have swallowed them, or they
    // are a host's data) stay on the disk, unfiled, and are told here.
    // A complete chunk the repair met: its name, header offset and whole
    // length (header, name field and data).
    struct SRepairChunk {
        std::string sName;
        u64 uiOffset = 0;
        u64 uiSize = 0;
        // Of a chunk that does not read (aUnread): the header of an older
        // copy of the same name that a new map (where one is written,
        // bWritten) files in its place, so that a reader sees that older
        // value; kNoOlder when there is none to file.
        static constexpr u64 kNoOlder = ~u64(0);
        u64 uiOlderOffset = kNoOlder;
        // Of a chunk that does not read (aUnread): what it is. Where its
        // newest map does not name it, uiOlderOffset is the copy of its
        // name a new map files, which may lie after it.
        enum EUnread {
            // The newest map names it there, and no complete header of
            // that name reads there now (a damaged header). Also a host's
            // own value (SRepairReport::pfnHostsOwn) that a repair left out
            // so: the newest map that names it names it there.
            eNamed = 0,
            // The newest map does not name it: a header where the chain of
            // headers breaks or stops whose magic is damaged (its writer
            // finished it, a byte changed since). Its bytes may be the only
            // copy of what they hold.
            eNotNamed,
            // The newest map does not name it, and its header carries the
            // unfinished mark, as a writer killed while it wrote the chunk
            // leaves it, or a close that never finished leaves a host's tag
            // (held under the mark until the close synced it).
            eUnfinished,
            // Its header is whole, and the format cannot use what it holds
            // (the file would not open with it filed: its bytes torn in
            // their write, or damaged since); an older copy of its name,
            // where there is one, is filed in its place. Whether a map
            // names it or not.
            eRefused,
        };
        EUnread eUnread = eNamed;
        // Of a chunk under the unfinished mark (eUnfinished): a repair put
        // that mark on it (its header claimed past the end of the file, and
        // that repair's map went after the claim), not its writer; uiSize
        // is then the bytes of it the file held, as that repair told them
        // (aMarked), on every run.
        bool bMarkedByRepair = false;
    };
    struct SRepairLeftOut {
        std::string sName;   // the claiming chunk's name (empty when no header or map gives one)
        u64 uiOffset = 0;    // its header; for bBroken where the chain of headers broke
        bool bUnfinished = false;  // it carries the not-complete mark
        bool bPastEnd = false;     // its lengths (data or name field) reach past the end of the file
        // No header lies where the chain of headers led (a damaged one): a
        // chunk found after it is filed only where a map the repair trusts
        // names it, at its offset.
        bool bBroken = false;
        // A map the repair trusts (the one an open takes, and the maps on
        // the chain outside what those give other chunks) gives this chunk
        // its extent, whatever its header says now.
        bool bMapped = false;
        // It is filed, but its length is longer than its kind allows (a
        // frame longer than its raw frame or its zlib stream).
        bool bTooLong = false;
        // It is filed (an older copy of a name, the one the newest map
        // names), and the chunks told are later copies of that name that
        // no map names (a write-back cut before its map). The salvaged copy
        // takes the latest of them in its place. With sName empty, the
        // chunks told are new names such a write-back added, which no map
        // names at all (uiOffset: where that write-back began, after the
        // map it followed): not part of the file, nothing is filed for them.
        bool bNewer = false;
        u64 uiChunks = 0;    // complete chunks inside its extent, or after the break
        std::vector<SRepairChunk> aChunks;  // those chunks, in file order
    };
    struct SRepairReport {
        // In: when not empty, the file is not written at all. A new file at
        // this path (it must not exist) receives the chunks the repair files
        // plus the complete chunks it leaves out, each at its offset (the
        // bytes between them read as zeros), and a map of them: a name it
        // files keeps that chunk, unless a later copy of it is told as
        // newer (bNewer), a name met only among those left out takes the
        // later copy; a frame whose length swallowed chunks keeps the
        // length of its own bytes. A repair finds the copy right. They may
        // be a host's bytes (a tag that holds a file): the choice is the
        // caller's, after reading what was left out. chunkFn is shown the
        // chunks the copy holds, and the chunks it adds go into the copy
        // before its map, which names them.
        std::wstring wsSalvageTo;
        std::vector<SRepairLeftOut> aLeftOut;
        u64 uiLeftOut = 0;  // complete chunks left out, in all
        // Chunks that the map an open takes reads where the repair may file
        // nothing: the repair then writes nothing at all.
        std::vector<std::string> aUndecided;
        // The file's map names exactly what the repair files, and the chain
        // of headers from the signature reaches it: nothing to write.
        bool bMapRight = false;
        // What the file holds after the call.
        enum EFile {
            // Byte for byte as before: nothing was written, or what was is
            // cut off and put back again (only what the repair's own writes
            // changed: a write the system refused changed nothing).
            eAsItWas = 0,
            // Repaired: the new map ends the file where the chain of headers
            // from the signature reaches it; the file and its folder synced.
            eRepaired,
            // Repaired, not all on the disk: the new map is in the file and
            // synced, and the file opens with it, but a step after that failed
            // (the map's move back after the last complete chunk, the sync
            // after it, or the folder's sync). A power loss may bring back
            // the file as it was before that step, which opens with the map
            // too. Whichever copy of the map ends the file, the chain of
            // headers reaches it: a chunk with the unfinished mark steps
            // over what lies between the copy after the last complete chunk
            // and the one past the old end.
            eUnsynced,
            // Neither: a write or sync failed before the new map was on the
            // disk, and the file's bytes differ from what they were where
            // the repair wrote (putting them back failed too).
            eChanged,
        };
        EFile eFile = eAsItWas;
        bool bWritten = false;  // a new map is in the file and synced: eRepaired or eUnsynced
        // -1000 because another writer holds the file (a writer that created
        // its path and has not closed it, or a tag write-back), or the file
        // changed between the repair's look at it and its write: nothing
        // written.
        bool bHeld = false;
        // The left-out chunks the salvaged copy took, in file order.
        std::vector<SRepairChunk> aSalvaged;
        // Chunks the newest map names (the state the file's writers left)
        // where no complete header of that name reads now (a damaged
        // header): name, offset and size as that map gives them. Their bytes
        // stay in the file, nothing is written over them, and the result is
        // not 0.
        std::vector<SRepairChunk> aUnread;
        // Bytes after the file's last map that no write cut short leaves
        // there (a copy cut inside a chunk, bytes written since): a later
        // state that does not read, which no older map stands in for. Every
        // byte of it stays, the new map goes after it, and the result is
        // not 0.
        struct SRepairLater {
            u64 uiOffset = 0;  // its first byte
            u64 uiSize = 0;    // its bytes, up to the next chunk on a chain or the end of the file
            // The chunk whose header lies there, where one does: its name
            // (with its "!"), and whether its lengths reach past the end of
            // the file. Empty: bytes that are neither chunk nor zeros.
            std::string sName;
            bool bPastEnd = false;
        };
        std::vector<SRepairLater> aLater;
        // Where what follows the file's last map that reads stops being
        // what a write cut short leaves (the start of a later state, whose
        // complete chunks are filed or told as any others); ~0: nowhere.
        u64 uiLaterAt = ~u64(0);
        // Chunks whose header has the real magic and whose lengths reach
        // past the end of the file (a copy cut inside the chunk, a damaged
        // length), with or without a map in the file, which the new map
        // would otherwise lie inside, or make whole with zeros the file
        // never held: the repair puts the unfinished mark on each (its one
        // changed byte of the file's; every other byte stays), so that no
        // run and no salvage takes those zeros for the chunk's bytes, and
        // its map goes after what each claims. The mark follows a stamp
        // after the file's last byte, inside each claim, that names the
        // marked headers (on the disk before any mark): a run after a
        // repair stopped anywhere finishes it, and later runs tell these
        // chunks as the repair's (aUnread, bMarkedByRepair). Name, offset,
        // and the bytes the file holds of it. Told (-100) on the run that
        // marks.
        std::vector<SRepairChunk> aMarked;
        // Nothing written: a chunk as above claims so far past the end of
        // the file (further than the file's own length, or 1 MiB where that
        // is more) that the new map would make the file that much longer,
        // or so near it (a few bytes) that the repair's stamp of its mark
        // cannot lie inside the claim.
        bool bClaimTooFar = false;
        // Nothing written because no chunk on the chain after the signature
        // is complete (every one carries the unfinished mark, or there is
        // none).
        bool bNoneComplete = false;
        // Nothing written because the file would not open with the map the
        // repair could write (what the format needs to open a file is not
        // among the chunks it files).
        bool bWouldNotOpen = false;

        // What the walk found, handed to the caller before the repair reads
        // any chunk whole or writes anything, so that a caller which needs
        // a few chunks of the file need not walk the file once more.
        // A chunk the new map files: where its data lies, by its header.
        struct SRepairFiled {
            std::string sName;
            u64 uiOffset = 0;  // its header
            u64 uiData = 0;    // its data
            u64 uiDataLength = 0;
        };
        // In: the chunks filed (with wsSalvageTo: the chunks the copy
        // holds) whose names begin with this go to aFiled (empty: none do).
        std::string sFiledPrefix;
        // Those chunks, in file order, where they lie in this file.
        std::vector<SRepairFiled> aFiled;
        // With wsSalvageTo: the chunks under sFiledPrefix that the repair
        // in place files (aFiled without wsSalvageTo), in file order: what
        // the copy holds beyond them is more than the repair gives.
        std::vector<SRepairFiled> aRepairFiled;
        // The chunks under sFiledPrefix that the map an open takes names,
        // at the place it names (uiOffset; the other fields 0), in no
        // particular order: the state hosts saw, by which the repair judges
        // the file, also where this run finishes a repair that stopped (the
        // map an open took of the file as that repair found it, which the
        // stopped repair's own bytes at the end now hide from an open).
        // bOpenMapKnown false where no map opens.
        std::vector<SRepairFiled> aOpenNamed;
        bool bOpenMapKnown = false;
        // How the repair in place uses a chunkFn it is given.
        enum EChunkFnUse {
            eShowAndAsk = 0,  // shown every chunk filed (read whole), then asked for chunks to add
            eAskOnly,         // only asked for chunks to add: no chunk is read to be shown
            eNotUsed,         // not at all: the repair goes on as without one
        };
        // In: with a chunkFn, called once the walk has decided what a new
        // map files (aFiled, aLeftOut, aUnread are filled), before anything
        // is read whole or written, with the chunkFn's user pointer; it
        // tells how chunkFn is used. Null: eShowAndAsk. With wsSalvageTo
        // as well, told the chunks the copy holds.
        EChunkFnUse (*pfnPlanned)(const SRepairReport& report, void* user) = nullptr;
        // In: which chunks are a host's own values (its tags), each set by
        // a close or write-back of its own beside its others. Where the
        // newest copy of one does not read where the newest map names it
        // (aUnread, eNamed), no older copy of it is filed in its place, in
        // the file or in a salvaged copy: that older value beside the newest
        // state's other values is a state no close acknowledged. It is left
        // out (uiOlderOffset stays kNoOlder), its bytes kept. Null: none is
        // (an older copy is filed for every name, which also keeps a file
        // whose attributes lost their newest copy one that opens). Only the
        // caller knows which names under its prefix are such values: the
        // file does not tell a host's tag from its list of them.
        bool (*pfnHostsOwn)(std::string_view name) = nullptr;
    };
    // As above; `report` (may be null) receives what was left out. -100
    // (KZ_ERR_AMBIGUOUS) when complete chunks were left out, or chunks do
    // not read (aUnread), or a later state after the last map is kept
    // (aLater), or a header claiming past the end was marked (aMarked) (a
    // new map may have been written: bWritten), or nothing was
    // written: the repair could not tell (aUndecided), or a new map would
    // name nothing but the signature and old maps, whether or not chunks
    // were left out (every
    // chunk carries the unfinished mark, or there is none: bNoneComplete),
    // or the file would not open with it (the format's word, see
    // SRepairFrames::pfnOpens: bWouldNotOpen), and chunkFn added none. 0
    // only when every complete chunk is accounted for and the file and its
    // folder are synced. -9 with bMapRight when the map
    // is right, also where what it leaves out (aLeftOut, aUnread, aLater:
    // an earlier repair left them so) is told: a file a repair made comes
    // clean for every later run; a map the chain of headers from the signature does not
    // reach, nothing but maps lying past the chain's break (a move back
    // stopped by an older version), is not: the new map goes where the
    // chain breaks. eFile tells what the file holds after any of these.
    // A repair that fails before its map is on the disk leaves the file
    // byte for byte as it was (eAsItWas): -1000 when it cannot be opened for
    // writing or another writer holds it (bHeld; so also with wsSalvageTo),
    // -1003 when the new map cannot be written or synced (no room), -4 for
    // a chunk chunkFn adds under a name that cannot be written, -3 when
    // memory runs out; no write reaches past the process's file-size limit
    // (refused as by a full volume: -1003). -1003 with eUnsynced when a
    // step after the map reached the disk failed. A repair stopped at any
    // step (killed) leaves a file that opens, and takes tag write-backs,
    // at least as it did before; one stopped after it stamped the file for
    // its marks (aMarked) is finished by the next run, as it would have
    // ended. With wsSalvageTo: 0 when the copy is
    // written and synced, -4 when that path exists, or the failure of
    // writing it, -1003 also past the file-size limit (the copy removed).
    int CreateMissingChunkMap(ChunkFn chunkFn, void* user, ProgressFn progress, SRepairReport* report);
    // ---- end of the repair's report ----------------------------------------

    // ---- What the repair knows of frames -----------------------------------
    // A frame is the one kind of chunk whose length follows from other
    // chunks of the file: a frame chunk longer than its frame may have
    // swallowed the chunks after it, which the repair then tells. The
    // container knows nothing of frames itself; the format whose files it
    // holds describes them (SetRepairFrames).
    struct SRepairFrameShape {
        u64 uiHead = 0;          // bytes before the frame in a frame chunk's data
        u64 uiFrame = 0;         // bytes of one frame
        bool bDeflated = false;  // the frame is one zlib stream, else its raw bytes
    };
    struct SRepairFrames {
        const char* szPrefix;  // the names of frame chunks begin with it
        // The file's frame shape, read through `container`, whose map then
        // names the chunks the repair files; 0 when known.
        int (*pfnShape)(CKzFileChunker& container, SRepairFrameShape& shape);
        // Whether the format's open takes the file read through `container`,
        // whose map then names the chunks the repair files, and whose
        // signature holds `version`: 0 when it does, -3 when memory ran out
        // while judging, any other code when it does not (what the format
        // needs to open a file is not among those chunks). Null: every
        // file the repair can write a map for is taken as readable.
        int (*pfnOpens)(CKzFileChunker& container, const char* version);
        // Whether a container whose signature holds `version` is a file of
        // the format: only those are judged by pfnOpens; a container of
        // another version is the container's own to repair. Null: every one.
        bool (*pfnOwnsVersion)(const char* version);
    };
    // The description the repair uses from then on (null: none). The VT5
    // format hands in its own when the library loads.
    KZ_HIDDEN static void SetRepairFrames(const SRepairFrames* frames);
    // The description handed in last (null: none).
    KZ_HIDDEN static const SRepairFrames* GetRepairFrames();

    // Exchanges the chunk maps of two containers (nothing else): hands a
    // large map to another container without copying it.
    void SwapMap(CKzFileChunker& other) noexcept;

    // Set when a file opened read-only has a valid signature but no readable map.
    bool IsMapMissing() const { return m_bMapMissing; }
    bool IsFinalized() const { return m_bFinalized; }
    // Finalize waits for the chunks to reach the disk before it writes the
    // map that names them, and for the map after it (file backing; off
    // unless asked for).
    void SetSyncOnFinalize(bool bSync) { m_bSyncOnFinalize = bSync; }
    // While on, every chunk SetChunk writes goes down under the unfinished
    // mark, also a chunk of one block, and Finalize puts their magics in
    // place only once the rest of the file is synced, then syncs again
    // before it writes the map (one sync more per close, none per chunk;
    // one write for the magics of held chunks of one block that follow one
    // another, which carries their own bytes again).
    // A power loss before the close returned can then leave such a chunk
    // only whole with its magic, or under the mark (stepped over, never
    // filed), not with its magic over blocks of it that never reached the
    // disk. For chunks a close writes (a host's tags): nothing reads them
    // before the close, and a writer killed before its close leaves them
    // unfinished, as no close acknowledged them. The file a close finishes
    // is byte for byte what it is without this: only the order of its
    // writes changes. Streamed chunks and the map are not held.
    void HoldMagicsToClose(bool bHold) { m_bHoldMagics = bHold; }
    // ---- Room kept for the close under a file-size limit -----------------
    // A writer's close writes a few chunks before its map (its final
    // attributes, the frames' times, a host's list of tags). Under the
    // process's file-size limit their room is kept: every chunk is written
    // only when the file has room after it for the chunks kept for and for
    // the map, which then names them besides every chunk written so far.
    // KeepRoom keeps room for a one-part chunk of that name (with its "!")
    // and data length, in place of what was kept for that name (0, or -3
    // when memory runs out: nothing is kept then); FreeRoom lets it go,
    // right before the close writes that chunk (or once it will not be
    // written); FreeAllRoom lets all of it go. Without a limit the rooms
    // are not counted.
    int KeepRoom(std::string_view name, u64 length);
    void FreeRoom(std::string_view name);
    void FreeAllRoom();
    // False once the file is known to have no size limit (or for the
    // memory backing): room kept then is never counted, so a writer need
    // not measure what it would keep (KeepRoom keeps nothing then).
    bool KeepsRoom() const
    {
        return !m_Wrapper.IsMemory() && (!m_bSizeLimitKnown || m_uSizeLimit != UINT64_MAX);
    }
    // True when the room kept for name was there, as long as it is kept
    // now, after the last chunk written under the limit: it holds for the
    // close whatever else was kept for since.
    bool RoomHeld(std::string_view name) const;
    // A one-part chunk that may be written: its name (with its "!") and
    // data length.
    struct SChunkSize {
        std::string_view name;
        u64 length;
    };
    // True when chunks of these distinct names and lengths, written one
    // after the other now, fit under the file-size limit with the room kept
    // for the close and the map after them (always, without a limit).
    bool Fits(const SChunkSize* chunks, size_t count);
    // Writes, growths of the file and syncs the system refused (or writes
    // it took only part of), since the open.
    unsigned GetWriteFailures() const { return m_uWriteFailures; }
    // The length the file had when this container began to append to it:
    // after a writable open of an existing file, its length once the open
    // took away what a cut-short append had left (0 for a new container).
    // Cutting the file back to it takes away everything this container
    // appended, and nothing else.
    u64 GetAppendStart() const { return m_uAppendStart; }
    // Number of chunks in the map.
    size_t GetChunkCount() const { return m_Map.size(); }
    // The map entry of name (exactly as given); false when absent.
    bool GetMapMember(const char* name, SKzChunkMapMember& member) const;

private:
    typedef CKzFileChunkerMap ChunkMap;

    KZ_HIDDEN int initialize_low(bool bReadOnly, bool bExisting, CKzStringA& version);
    KZ_HIDDEN int checkValidFile(CKzStringA& version);
    KZ_HIDDEN int makeValidFile(const CKzStringA& version);
    // What reading a map chunk found, beside its entries.
    struct MapCheck {
        // The mark that ends its entries is there: the map's write reached
        // the file past its entries, whether or not the map is taken. With
        // atEnd, also looked for under a header that is the map's in all
        // but one field (damage to it).
        bool ended = false;
    };
    // What lies where the entries of a map chunk end: the one judgement of
    // a map that does not read, made alike by the open, a write-back's open
    // and the repair, so that they cannot disagree on it
    // (CKzFileChunkerCutShort.cpp, with the rest of a file's state).
    enum class MapEnd : unsigned char {
        // No map: its header is not a map's (two or more of its magic, its
        // name field length, its data length and its name wrong).
        kNone,
        // The end mark: the map signature and the map's own offset.
        kWhole,
        // Other bytes: the map was written past its entries and changed
        // since, however many of the mark's bytes changed; or its entries
        // end in zeros, with the mark where the header's data length puts
        // the map's end. It was the file's state, which no older map stands
        // in for.
        kDamaged,
        // Zeros, or the mark's first bytes then zeros, or where the entries
        // were torn, the first bytes of an entry's name then zeros from a
        // sector's boundary or the end of the file: a write torn before its
        // end (the file grew by those zeros). The map before it is the
        // file's state.
        kTorn,
    };
    // The bytes judged where a map's mark goes: an entry's name of at most
    // 511 characters and its "!", the mark's length, and a block.
    static constexpr size_t kMarkWindow = 512 + 40 + 4096;
    // Judges the kMarkWindow bytes at p, at offset `from` of a file of
    // fileSize bytes (those past its end given as zeros), where the entries
    // of a map chunk at `at` end; `previous` is the name of the last entry
    // before them (empty when none). Never kNone.
    KZ_HIDDEN static MapEnd JudgeMapEnd(const unsigned char* p, u64 from, u64 fileSize, u64 at,
                                        std::string_view previous, u64* tear = nullptr);
    // Judges the map chunk at `at` in a file of fileSize bytes whatever its
    // header's lengths say: its header (one field of it may be damaged),
    // then its entries parsed from the start of its data (each a name, its
    // "!", an offset before the map and a size that keeps the chunk before
    // it, the names in descending order; no further than `most` bytes, the
    // data past the end of the file read as zeros) up to where they end,
    // where the mark is judged (JudgeMapEnd). With kWhole or kDamaged the
    // entries go to *entries when given. 0; -9 when a read fails. Memory
    // grows with the entries read (std::bad_alloc when it runs out).
    // kTorn only as a write cut short leaves a map: zeros from the tear to
    // the end of the file (fileSize), and the unfinished mark only on a map
    // of more than one block (one block goes down in one write), or a whole
    // block of zeros inside a map, with zeros from its extent's end (a
    // block of its write a power loss took); else a map
    // torn so is kDamaged.
    KZ_HIDDEN int judgeMap(u64 at, u64 fileSize, u64 most, MapEnd& end, ChunkMap* entries = nullptr);
    // The map the file's trailer names (see readMapChunk), in a file of
    // *fileSize bytes when that is given and not 0, else of the length asked
    // now; *fileSize is then the length looked at.
    KZ_HIDDEN int readChunkMap(u64* fileSize = nullptr, MapCheck* check = nullptr);
    // Reads the map chunk whose header is at `at`, in a file (or array) of
    // fileSize bytes, and parses its entries into map, which changes only on
    // success. The one place a map chunk is read from the file: a map starts
    // exactly at `at` (nothing is searched for) and is what this library
    // writes, checked in this order:
    //  - the real magic; a name field of exactly the 32 characters of the
    //    map's name (no zeros, nothing longer); a data length of at least
    //    80 bytes, below 4 GiB, whose chunk lies within the file; with
    //    atEnd (the file's trailer named `at`) the chunk ends the file;
    //  - a data length of at most `most` bytes (the caller's bound: what
    //    entries naming the chunks before the map take, with its end);
    //    without atEnd the data may run past the end of the file (a file
    //    cut after the map) as long as the mark below is in the file: what
    //    is missing reads as zeros;
    //  - the end of the entries: the map signature and `at`, then fewer
    //    than a block of bytes (the padding, zeros as written), then the
    //    data's last 40 bytes (the map's own copy of the trailer). Neither
    //    the padding nor those 40 bytes are looked at: damage there leaves
    //    the map whole;
    //  - then the entries are read, in pieces of 64 KiB and then up to 8
    //    times what came before, each checked (a "!" in the first 528
    //    bytes of every block, as entries of names of at most 511
    //    characters have) before the next is read, and parsed. The pieces
    //    go straight into one allocation of the map's length, with no copy,
    //    for a map of at most 8 MiB, and for a longer one where the system
    //    tells that the file's data hold all of its entries (no hole among
    //    them); otherwise the room grows with them,
    //    never past what was read and the next piece (the length a header
    //    claims may be a hole of gigabytes). With atEnd, a map of over
    //    8 MiB is read only once its first 528 bytes hold a "!".
    // Before the checks pass nothing is read but the header, the name field
    // and the data's last 4175 bytes, and nothing is allocated; entries that
    // stop being entries (a hole) end the read after at most 8 times what
    // was entries before them. With atEnd, when the file holds at most 1 MiB
    // past the name field (and no more than `most`), header, name field and
    // data come in one read.
    // 0; -9 when no such map is there, a read falls short or the entries do
    // not parse; -3 when memory runs out. `check` (may be null) is told
    // whether the end of the entries was found.
    KZ_HIDDEN int readMapChunk(u64 at, u64 fileSize, bool atEnd, ChunkMap& map, u64 most = ~u64(0),
                               MapCheck* check = nullptr);
    // The map an open takes, judged by one rule wherever it is found (see
    // CKzFileChunkerOpenMap.cpp; a map that does not read, and what follows
    // one, CKzFileChunkerCutShort.cpp): the one the file's trailer names,
    // which ends the file (readChunkMap), or else, found on the chain of chunks
    // (readLastGoodMap), the map that ends the file though its last 40
    // bytes are damaged, or for a file that does not end in a map (a writer
    // appending after it was cut short, or still at work) the newest one
    // whose end reached the file (one cut after its end mark included). A
    // map that cannot be taken and that judgeMap does not judge torn (the
    // mark whole under a damaged header or entries, or the mark garbled)
    // refuses the open (-9), never an older state in its place. Tells
    // which in m_uOpenMapEnd. A *fileSize given and not 0
    // is the file's length for the first look at its trailer; when the map
    // that ends the file is taken, *fileSize is the length it ends at.
    KZ_HIDDEN int readOpenMap(u64* fileSize = nullptr);
    // After readLastGoodMap refused for a later state: whether the bytes it
    // judged at that place read otherwise now (a write in progress there),
    // in a file of fileSize bytes.
    KZ_HIDDEN bool laterSeenChanged(u64 fileSize);
    // The newest map chunk on the chain from the signature (one whose
    // lengths run past the end of the file included, when the cut spared
    // its mark), read no longer than the chunks before it can name: taken
    // when it reads and what follows it is what a cut-short write leaves
    // (judgeRest); where it does not read, the map before it, judged the
    // same way (then the newest must be a write torn before its end). An
    // empty map is taken only where it ends the file. Anything else after
    // the map, whatever its bytes, is a later state that does not read:
    // refused, and m_bStateAfter says so. Sets m_uOpenMapEnd to the end of
    // the map taken (past the end of the file when the file was cut after
    // its mark). A chunk whose header is damaged does not stop the walk
    // where a whole map after it names it (mapPastDamage): the walk goes on
    // from that map. -9 when there is none, -3 when memory runs out. With
    // besideWriter (a write-back appends after the file's last whole map
    // while it is looked at), the newest map is found the same way, past
    // every damaged chunk such a map names, and what follows the newest
    // one that reads is that writer's work in progress, not judged: that
    // map is taken, never one found before a damaged chunk.
    KZ_HIDDEN int readLastGoodMap(u64 fileSize, bool besideWriter = false);
    // The bytes of a place in the file kept with a judgement of it.
    static constexpr size_t kSeenBytes = 64;
    // What lies in a file of fileSize bytes from `from` (a block boundary
    // after a map) to its end, judged by the one rule of
    // CKzFileChunkerCutShort.cpp: whether it is what a write of this
    // library cut short leaves after the last map it finished (so that map
    // is the file's state), or holds a later state that does not read.
    struct RestOfFile {
        // Every byte from `from` on is what a cut-short write leaves (a
        // kill, or a power loss that took blocks written since the last
        // sync): whole chunks laid out as written, chunks still carrying
        // the unfinished mark, a header's block of zeros and what follows
        // it, a map torn before its end or missing a block, the zeros the
        // file grew by.
        bool cutShort = false;
        // Where the first byte lies that no cut-short write leaves
        // (fileSize when cutShort).
        u64 laterAt = 0;
        // The first bytes at laterAt as the judgement read them (a header,
        // or where the chain stopped): an open that finds other bytes there
        // afterwards looked at a file being written (see readOpenMap).
        unsigned char seen[kSeenBytes] = {};
        // Where the last header judged lies (~0: none).
        u64 lastLinkAt = ~u64(0);
        // The file goes on past the extent of the last chunk there (the
        // growth ahead of a writer that appends), or its last chunk carries
        // the unfinished mark and claims the rest of the file; or the rest
        // holds what only this library's writers leave (a header's block a
        // power loss took, a map missing a block, a map under the
        // unfinished mark, which ends the file where it reaches the
        // file-size limit, the repair's room and what it wrote past it).
        // Any other torn map that ends the file exactly, or one cut by its
        // end, cut short some other writer (one that grows the file by
        // writing zeros, or a copy): an older state to show, but not an
        // append's to cut.
        bool grown = false;
    };
    // 0 with `rest` filled; -9 when a read fails (no judgement), -3 when
    // memory runs out.
    KZ_HIDDEN int judgeRest(u64 from, u64 fileSize, RestOfFile& rest);
    // judgeRest where the chain stops at pos before bytes other than zeros:
    // a block of zeros there is a chunk's header a power loss took. 0 with
    // `rest` filled; -9 when a read fails, -3 when memory runs out.
    KZ_HIDDEN int judgeLostHeader(u64 pos, u64 fileSize, RestOfFile& rest);
    // The first map chunk after the block at `lost` that reads whole and
    // names the chunk at `lost` (`found`, 0 when none), the rest of the
    // file read once; `whole` (when given) receives the first that reads
    // whole before it, naming it or not (0 when none). 0; -9 when a read
    // fails, -3 when memory runs out.
    KZ_HIDDEN int findMapNaming(u64 lost, u64 fileSize, u64& found, u64* whole = nullptr);
    // Whether the map chunk at `at`, whose extent ends at `end`, shows the
    // start of its entries and then a whole block of zeros: a write of it
    // of which a power loss took a block. 0, -9 when a read fails.
    KZ_HIDDEN int mapLostABlock(u64 at, u64 end, bool& lost);
    // mapLostABlock of the map the trailer of a file of fileSize bytes
    // names.
    KZ_HIDDEN bool endMapLostABlock(u64 fileSize);
    // True when the last bytes of a file of fileSize bytes are a trailer
    // that leads to a complete map chunk, which starts at mapAt.
    KZ_HIDDEN bool endsInMap(u64 fileSize, u64& mapAt);
    // Whether the bytes from `at` to the end of a file of fileSize bytes are
    // what a map written past the end in one write leaves where a power
    // loss kept the file's growth and took the write's bytes, right after a
    // map that ended the file at `at` (a block boundary): zeros, no longer
    // than twice that map's extent (a block at least). False when a read
    // fails.
    KZ_HIDDEN bool lostMapWrite(u64 at, u64 fileSize);
    // A chunk the repair found, in file order.
    struct KZ_HIDDEN RepairChunk;
    // The repair's walk of the chain of headers, and what it files
    // (internal/CKzFileChunkerRepairWalk.h, CKzFileChunkerRepairPlan.cpp).
    struct KZ_HIDDEN RepairWalk;
    // True when the map names exactly the chunks the walk found.
    KZ_HIDDEN static bool mapNamesExactly(const ChunkMap& map, const std::vector<RepairChunk>& found);
    // The repair's writes (CKzFileChunkerRepair.cpp): the new map in m_Map
    // (and the chunks chunkFn adds) past the end of the file, far enough
    // that a copy at `resume` never overlaps it, synced; then written again
    // at `resume` and the file cut after it. A failure before the map is on
    // the disk puts back what the repair's writes changed (the file's old
    // length, the block at `resume`). `state` tells what the file holds:
    // changed only where its bytes differ from what they were. With
    // `barren` (m_Map names nothing but the signature and old maps, or the
    // file would not open with it) and no chunk added, nothing is written:
    // KZ_ERR_AMBIGUOUS.
    // `planned`: the file's length the plan was made for (less than its
    // length where a repair stopped after it stamped the file: what lies
    // after is that repair's own, and goes). `marked`: the chunks whose
    // magic becomes the unfinished mark before the map is written, once the
    // stamp that names them is on the disk (put back when the repair fails).
    KZ_HIDDEN int writeRepairedMap(u64 resume, u64 planned, ChunkFn chunkFn, void* user, bool barren,
                                   SRepairReport::EFile& state, const std::vector<SRepairChunk>& marked = {});
    // The map in m_Map as a chunk at the write position, then the file cut
    // after it (writeMapAndCut), or only the chunk (writeMapChunk), which
    // leaves the file's length alone. With bPastEnd the write position is
    // at or past the end of the file, and the chunk goes out in one write
    // that grows the file itself (see writeMapChunk).
    KZ_HIDDEN int writeMapAndCut();
    KZ_HIDDEN int writeMapChunk(bool bPastEnd = false);
    // The data of a map chunk whose header is at `start`, listing m_Map:
    // the entries, the signature and `start`, the padding that ends the
    // chunk on a block boundary, the signature and `start` again.
    KZ_HIDDEN void mapChunkData(u64 start, std::vector<unsigned char>& data);
    KZ_HIDDEN int setChunk(const void* part1, u64 length1, const void* part2, u64 length2, std::string_view name);
    // The 16 bytes of a chunk header, with the magic given (the real one or
    // the unfinished mark).
    KZ_HIDDEN static void makeHeader(unsigned char* header, u32 magic, u64 nameField, u64 dataLength);
    // Puts the real magic over the unfinished mark of the chunk at start.
    KZ_HIDDEN int finishChunk(u64 start);
    // Finalize's magics of the chunks held (HoldMagicsToClose), each once,
    // in file order, after a sync of everything before them and with one
    // after them (file backing with SetSyncOnFinalize): 0, or the failure
    // of the first that failed (no map is written then). Held chunks of
    // one block that follow one another get their magics in one write,
    // which carries their own bytes again from the first magic to the last.
    KZ_HIDDEN int finishHeld();
    KZ_HIDDEN int closeStream();
    // Forgets a stream whose bytes could not be written; KZ_ERR_FAILED.
    KZ_HIDDEN int dropStream();
    KZ_HIDDEN int readSize(u64& size);
    // Common start of the chunk reads: the name with its "!", its map entry
    // and the file's size; 0, -4, -13 or -9.
    KZ_HIDDEN int prepareRead(const char* name, std::string& n, SKzChunkMapMember& entry, u64& fileSize);
    // File position of `length` bytes at `offset` of a chunk's data, checked
    // against the chunk and the file; reads the header when header.uiMagic is 0.
    KZ_HIDDEN int locatePart(SKzChunkHeader& header, u64 offset, u64 length, const char* name, u64& pos);
    KZ_HIDDEN int writeAt(u64 offset, const void* data, size_t length);
    // One positioned write of up to CKzFileMemoWrapper::eMaxPieces pieces; 0
    // when every byte went out.
    KZ_HIDDEN int writePieces(u64 offset, const struct iovec* pieces, int count);
    KZ_HIDDEN int writeZeros(u64 offset, u64 length);
    // Makes the file end at end (extending it with zeros when shorter).
    KZ_HIDDEN int truncateAt(u64 end);
    // The wrapper's Sync, a failure counted among the write failures.
    KZ_HIDDEN int sync();
    // Before the chunk `name` whose last block ends at `end` is written:
    // grows the file (file backing) to at least one block past it, so that
    // a write in progress never leaves the file ending in a chunk's data.
    // The file grows ahead by more than that (see aheadFor), within the
    // file-size limit, so that most chunks find their room made. The map
    // is not grown ahead of, and its block past is cut short by the limit,
    // or left out where the file cannot be grown by its length.
    // KZ_ERR_FAILED, counted among the write failures, when the limit
    // leaves no room: for the map, its own; for another chunk, the room
    // after it that roomAfter asks for.
    KZ_HIDDEN int extendFor(u64 end, std::string_view name);
    // True when the file has room under `limit` after `end`, where a chunk
    // named `name` ends, for the chunks kept for the close (KeepRoom) and
    // for the map that then names them, this chunk and every chunk of the
    // map now.
    KZ_HIDDEN bool roomAfter(u64 end, std::string_view name, u64 limit);
    // How far past `need` the file grows when a chunk needs room up to it.
    KZ_HIDDEN u64 aheadFor(u64 need) const;
    // The process's file-size limit (RLIMIT_FSIZE), asked once per open
    // (and kept by a writer's copy of the container); UINT64_MAX when there
    // is none.
    KZ_HIDDEN u64 sizeLimit();

    // Validates the header at offset (magic or unfinished mark, name field,
    // name ending with "!", lengths within the file unless unfinished) and
    // reads the name; false when it does not check out.
    KZ_HIDDEN bool validHeaderAt(u64 offset, u64 fileSize, SKzChunkHeader& header, std::string& name);
    // The one judgement of a chunk's header, shared by every read by name
    // and by the repair: its lengths are ones a writer lays out for a chunk
    // of this name. The name field is the name and less than a block of
    // zeros that end the chunk's first part on a block boundary: all of the
    // data for a chunk of one part; the 8-byte head of a frame (a frame's
    // chunk has two parts). A chunk of another name may have two parts with
    // such a head too; its zeros (after the name, and after the data to the
    // end of its block) are then read as well, since only they tell that
    // layout from a damaged one-part header.
    // byData false: the stretch where the usual layout's data would start is
    // not asked for bytes other than zeros (a host's data may begin with
    // zeros): only what no layout of a writer leaves fails.
    KZ_HIDDEN bool headerAsWritten(u64 at, u64 fileSize, std::string_view name, const SKzChunkHeader& header,
                                   bool byData = true);
    // The header at `at` is the chunk `entry` names under `name`: its
    // lengths are as written and agree with the entry's size. Anything else
    // would serve other bytes under the name.
    // An entry that gives the whole chunk's length (as a rebuilt map does)
    // also agrees with a header whose data length was lowered by the block
    // a padded name field fills, read as a writer's map gives lengths: the
    // reader would serve the start of the value. Where both readings lay
    // the chunk out as its writer does (headerAgrees asks), the entry is
    // borne out only where the
    // header's chunk ends where a chunk does: at the end of the file, before
    // zeros, or before the file's next header (a map there only where its
    // mark names its own place; a map inside a tag's data names another).
    KZ_HIDDEN bool wholeLengthBorneOut(u64 at, u64 fileSize, const SKzChunkHeader& header);
    // The map chunk at `at` with dataLength bytes of data ends its entries
    // with the mark that names `at`: a map of this file, not one a chunk's
    // data holds (a tag may hold a whole file, whose maps' marks name places
    // in that file).
    KZ_HIDDEN bool mapEndsAsItsOwn(u64 at, u64 fileSize, u64 dataLength);
    KZ_HIDDEN bool headerAgrees(u64 at, u64 fileSize, std::string_view name, const SKzChunkMapMember& entry,
                                const SKzChunkHeader& header);
    KZ_HIDDEN static bool isFrameName(std::string_view name);
    // The first valid, complete chunk whose header starts at or after from,
    // stepping over unfinished chunks whole; -9 when none.
    KZ_HIDDEN int findChunk(u64 from, u64 fileSize, SKzChunkHeader& header, std::string& name, u64& at);
    // The first valid header (complete or unfinished) at or after from; -9
    // when none. What a scan finds is remembered, so that every byte of a
    // file is examined at most once however many lookups land in damaged places.
    KZ_HIDDEN int findHeader(u64 from, u64 fileSize, SKzChunkHeader& header, std::string& name, u64& at);
    // Scans [from, limit) for the first valid header; 0 with at set, 1 when
    // there is none before limit, -9 on a failed read.
    KZ_HIDDEN int scanForChunk(u64 from, u64 limit, u64 fileSize, SKzChunkHeader& header, std::string& name, u64& at);
    KZ_HIDDEN void forgetScans();
    // One link of the chain of headers that starts at the signature chunk.
    struct ChainLink {
        u64 at;                 // offset of the header
        SKzChunkHeader header;  // as read: the magic is the real one or the unfinished mark
        std::string name;       // the name field's text up to its first zero
        u64 end;                // end of the chunk's data; the end of the file when pastEnd
        bool pastEnd;           // its lengths reach past the end of the file: it claims the rest
    };
    // The header at `at` as a link: a real magic or the unfinished mark, a
    // name field of sane length whose text ends in "!". Its lengths may
    // reach past the end of the file (pastEnd). False when no header is there.
    // `seen` (when given) receives the first kSeenBytes bytes read there
    // (zeros past what was read): what the link was judged by.
    KZ_HIDDEN bool readLinkAt(u64 at, u64 fileSize, ChainLink& link, unsigned char* seen = nullptr);
    // The test readLinkAt makes, on the first `avail` bytes of a header at
    // `at` (its name field's start included, as far as they go): 1 with
    // nameLength set when they are a link, 0 when not, -1 when the bytes
    // given end before the name does (read more to decide).
    KZ_HIDDEN static int linkTest(const unsigned char* h, size_t avail, u64 at, u64 fileSize, size_t& nameLength);
    // Walks the chain from the header at `from` (0: the signature chunk):
    // visit sees each link in file order, and the next link is looked for
    // at the block after its extent. The walk ends when visit answers false,
    // after a link that claims the rest of the file, or where no header
    // lies (the chain breaks there). Returns where the next link would
    // have been: the break's offset, or the end of the file or beyond it
    // when the chain ran to the end. One read per link.
    KZ_HIDDEN u64 walkChain(u64 from, u64 fileSize, const std::function<bool(const ChainLink&)>& visit);
    // True when the chain from the link at `from` leads to the map chunk at
    // mapAt as `map` (that chunk's entries) tells it: a header that reads
    // and agrees with what the map says of its place is stepped over by its
    // own lengths, a chunk the map names whose header does not (damage) by
    // the extent its entry gives, one no map names (an older map, a
    // superseded copy) by the extent it shows (unnamedExtentEnd). Every
    // place stepped to holds a header
    // that reads, or one the map names. `named` receives the bytes the
    // entries of the chunks stepped over take (one per chunk). One header
    // read per chunk, a few for a damaged one.
    KZ_HIDDEN bool chainLeadsTo(u64 from, u64 mapAt, u64 fileSize, const ChunkMap& map, u64& named);
    // Where the chunk at `at`, whose header does not read and which no map
    // names, ends as it shows itself before `before`: a block of zeros (a
    // chunk of one block, lost), or the end of an older map (its own copy
    // of the trailer ends its last block); only an end from which the chain
    // goes on (leadsOn) is taken. 0 when it shows none.
    KZ_HIDDEN u64 unnamedExtentEnd(u64 at, u64 before, u64 fileSize, const std::function<bool(u64)>& leadsOn);
    // The first map chunk after `stop` (where a walk of the chain from the
    // link at `from` stopped: no header there, or a header claiming the
    // rest of the file) that reads whole and to which the chain from
    // `from` leads as that map tells it (chainLeadsTo). The maps on the
    // chain after the extent the header at `stop` still claims are judged
    // first; only where that chain holds none are the bytes after `stop`
    // read, once, stepping over holes, for a map on any block. At most
    // `tries` maps that are not taken are judged (each costs a walk); a map
    // taken gives its try back (the walk goes on past it). Zeros at `stop` are a
    // lost header where such a map follows (only zeros after them, a file
    // grown ahead of its writer, hold none): looked past as any damage is,
    // the map at `first` (not 0: one found naming that place) judged
    // before any byte after them is read.
    // KZ_OK with mapAt and named set; 1 when there is none; -9 when a read
    // fails; -3 when memory runs out. `entries` bounds, with the chunks
    // between, the map's length. `unvouched`: a map judged read whole but
    // the chain could not be shown to lead to it, or one left unjudged
    // once the tries ran out.
    KZ_HIDDEN int mapPastDamage(u64 from, u64 stop, u64 fileSize, u64 entries, int& tries, u64& mapAt, u64& named,
                                bool& unvouched, u64 first = 0);
    // The chunk at offset, or, when no valid header is there, the next valid one.
    KZ_HIDDEN int locateChunk(u64 offset, u64 fileSize, SKzChunkHeader& header, std::string& name, u64& at);
    KZ_HIDDEN int readData(u64 at, const SKzChunkHeader& header, CKzByteArray& data);

    KZ_HIDDEN static bool normalizeName(const char* name, std::string& out);
    KZ_HIDDEN static bool writableName(std::string_view name);
    // Asks a repair's chunkFn for the n-th chunk it adds: KZ_OK with its
    // stored name and its bytes in `data`; 1 when it adds none as the n-th
    // (it is asked on); KZ_ERR_TRUNCATED when it adds no more; -4 for a name
    // no map can give back, -1003 for bytes no chunk can hold.
    KZ_HIDDEN static int askAddedChunk(ChunkFn chunkFn, void* user, int n, std::string& name, CKzByteArray& data);

    ChunkMap m_Map;
    CKzFileMemoWrapper m_Wrapper;
    bool m_bFinalized;
    bool m_bOpen;
    std::vector<unsigned char> m_Staging;
    bool m_bMapMissing;

    // Streamed chunk: its name, its header offset and the header itself
    // (its magic is put in place when the stream ends), where its next whole block goes, the
    // second-part bytes declared and received, and the pending count.
    std::string m_sStreamName;
    unsigned char m_StreamHeader[16];
    u64 m_uStreamOffset;
    u64 m_uStreamWritePos;
    u64 m_uStreamDeclared;
    u64 m_uStreamReceived;
    u32 m_uiPending;
    bool m_bStreaming;
    // The entry the streamed chunk replaced, restored when the stream fails.
    bool m_bStreamReplaces;
    SKzChunkMapMember m_StreamReplaced;

    // Where the next chunk starts: chunks are written here whatever the
    // stream position is, so a read between two writes cannot misplace them.
    u64 m_uWritePos;

    // Size of a read-only file, asked once.
    u64 m_uSize;
    bool m_bSizeKnown;
    // The map came from another container (a writer's copy or SetMapChunk):
    // a read-only open keeps it instead of reading the file's map.
    bool m_bMapHandedOver;

    // Scanned stretches of the file: each key starts a stretch in which no
    // valid chunk header starts; its value is the first valid header after
    // it (kNoChunk: none up to the end). Valid for a file of m_uScannedSize
    // bytes, and forgotten whenever this container writes.
    struct KZ_HIDDEN ScanOrder {
        bool operator()(u64 a, u64 b) const { return a < b; }
    };
    std::map<u64, u64, ScanOrder> m_Scanned;
    u64 m_uScannedSize;

    bool m_bSyncOnFinalize = false;
    // See HoldMagicsToClose: whether chunks are held now, and the chunks
    // held, whose magics Finalize puts in place. Of a chunk of one block
    // the bytes that are not zeros are kept too (in m_HeldBytes, from
    // bytesAt: its header with the real magic and its name, then its data),
    // so that the magics of held chunks that follow one another go down in
    // one write of the blocks between them, the same bytes again.
    struct KZ_HIDDEN HeldChunk {
        u64 start;
        u64 bytesAt;  // kept bytes: head, then data
        u32 head;     // 16 + the name's length; 0: the bytes are not kept
        u32 gap;      // zeros between the name and the data
        u32 data;     // bytes of data
        u32 tail;     // zeros after the data, up to the end of the block
    };
    bool m_bHoldMagics = false;
    std::vector<HeldChunk> m_Held;
    std::vector<unsigned char> m_HeldBytes;
    unsigned m_uWriteFailures = 0;

    // Writable file backing: the length this container last gave the file
    // (0 when not known), so that a chunk inside it costs no system call.
    u64 m_uFileEnd = 0;
    // See sizeLimit: asked at the first write or growth after an open (a
    // copy that goes on writing the file keeps the answer).
    u64 m_uSizeLimit = 0;
    bool m_bSizeLimitKnown = false;
    // The room kept for the close (see KeepRoom): each chunk's name and the
    // bytes it takes in the file. A copy starts with none.
    struct KeptRoom {
        std::string name;
        u64 extent;
        bool held;  // see RoomHeld
    };
    std::vector<KeptRoom> m_Kept;
    // The file system answered a growth of the file by its length as an
    // operation it does not have: growths are written as zeros since.
    bool m_bGrowByZeros = false;
    // See GetAppendStart.
    u64 m_uAppendStart = 0;
    // Where the map the open took ends, when it is a map further back on
    // the chain; 0 when the open took the map that ends the file.
    u64 m_uOpenMapEnd = 0;
    // readLastGoodMap refused because of what follows the map it would
    // take (a later state, or a write-back beside the open at work): where,
    // and the bytes it judged there.
    bool m_bStateAfter = false;
    u64 m_uLaterAt = 0;
    unsigned char m_LaterSeen[kSeenBytes] = {};
    // That judgement met a header where the walk before it found none.
    bool m_bMovedMeanwhile = false;
    // readLastGoodMap took a map after which lies only what a cut-short
    // append of this library leaves (RestOfFile::cutShort and grown): a
    // writable open may cut it.
    bool m_bRestCutShort = false;

    // The container's tests walk the chain through this peer.
    friend struct CKzFileChunkerTestPeer;
};
