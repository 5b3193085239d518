// The map chunk, read in one place: by the open that finds the map at the
// end of the file, by the open that takes the newest map on the chain of
// headers (CKzFileChunkerChain.cpp) when the file does not end in one, and
// by the repair. And what a writable open may cut after such a map.
//
// A map is judged by one rule wherever the open finds it: its entries and
// the mark that ends them (the map signature and the map's own offset) are
// the file's state. The bytes between that mark and the map's last 40
// bytes (zeros as written) and those 40 bytes (its own copy of the file's
// trailer) are not looked at: damage there, or a file cut after the mark
// that took some or all of them, leaves the map whole. A map with zeros
// where its mark goes is a write torn before it (the file grew by those
// zeros), and the map before it is the file's state. A map with that mark
// that cannot be taken (damage to its header or its entries, a file cut
// inside the mark), or whose mark is there with bytes changed, is no state
// the open can show: the open gives a code, never an older state in its
// place.
#include "vt5file/CKzFileChunker.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "vt5file/CKzFileChunkerInternal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace vt5_chunk_detail;

namespace {

// What ends a map chunk's data: the signature and the map's offset, which
// end the entries, fewer than a block of zeros, and the same 40 bytes again.
constexpr u64 kMapHead = 16 + kNameFieldSig;
constexpr u64 kMapTail = kTrailer + (kBlock - 1) + kTrailer;
// A map whose chunk is the end of the file comes in with its header in one
// read when it is at most this long.
constexpr u64 kMapAtOnce = u64(1) << 20;
// A map's entries are read from the file in pieces, each checked before the
// next is read: the first of this size, then each step reads up to kGrowth
// times what was read before (few reads for a real map, little read of one
// whose entries stop).
constexpr u64 kFirstPiece = u64(64) << 10;
constexpr u64 kGrowth = 8;
// The length a map's header claims is no measure of what the file holds
// (a map the trailer names ends the file, but the file may be a few blocks
// of data and a hole of gigabytes): its pieces go straight into one
// allocation of the map's length, no piece copied again, only where the
// system tells that the file's data hold every byte of its entries (no
// hole among them; memory backing holds them all). Otherwise, or where the
// system cannot tell, the room grows with the pieces: never more than what
// was read and found to be entries, plus the next piece. A map the trailer
// names longer than this is first looked at where its entries start: a
// hole there is refused after one small read.
constexpr u64 kLongMap = u64(8) << 20;

// The header and name field of a map chunk whose data may run `room`
// bytes: its data length, or 0 when it is no map's.
u64 MapLength(const unsigned char* head, u64 room)
{
    if (get32(head) != kMagic || get32(head + 4) != kNameFieldSig ||
        std::memcmp(head + 16, kMapName, kNameFieldSig) != 0)
        return 0;
    const u64 n = get64(head + 8);
    return n >= 2 * kTrailer && n <= room && n <= kMaxData ? n : 0;
}

// Of the four fields of a map chunk's header (magic, name field length,
// data length, name), how many differ from those of the map whose data
// runs `room` bytes to the end of the file.
int WrongFields(const unsigned char* head, u64 room)
{
    return int(get32(head) != kMagic) + int(get32(head + 4) != kNameFieldSig) + int(get64(head + 8) != room) +
           int(std::memcmp(head + 16, kMapName, kNameFieldSig) != 0);
}

#if defined(__x86_64__)
// Of the n bytes at p, how many at their end are zeros, counted 256 bytes
// at a time (a multiple of 256; the rest is the caller's to count).
__attribute__((target("avx2"))) u64 ZeroTailAvx2(const unsigned char* p, u64 n)
{
    u64 zeros = 0;
    for (; zeros + 256 <= n; zeros += 256) {
        const __m256i* q = reinterpret_cast<const __m256i*>(p + n - zeros - 256);
        const __m256i v =
            _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(q), _mm256_loadu_si256(q + 1)),
                                            _mm256_or_si256(_mm256_loadu_si256(q + 2), _mm256_loadu_si256(q + 3))),
                            _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(q + 4), _mm256_loadu_si256(q + 5)),
                                            _mm256_or_si256(_mm256_loadu_si256(q + 6), _mm256_loadu_si256(q + 7))));
        if (!_mm256_testz_si256(v, v))
            break;
    }
    return zeros;
}
#endif

bool Marks(const unsigned char* p, u64 at)
{
    return std::memcmp(p, kMapSignature, 32) == 0 && get64(p + 32) == at;
}

// True when the last `length` bytes of a map's data (all of it when
// shorter than kMapTail) hold the end of its entries as a map at `at`
// writes it: the signature and `at`, then fewer than a block of bytes
// (zeros as written), then 40 bytes. Neither those bytes nor the last 40
// are looked at: damage there leaves the map whole. *markEnd (when given)
// receives where in the tail the mark found ends.
bool EntriesEndFits(const unsigned char* tail, u64 length, u64 at, u64* markEnd = nullptr)
{
    if (length < 2 * kTrailer)
        return false;
    // The usual map: its padding is zeros, counted back from its last 40
    // bytes, less the offset's own high zero bytes, which lie just before
    // them. Counted 256 bytes a step where the processor has 32-byte
    // vectors, else a word at a time: a small map is mostly padding, and
    // this is on the path of every open (a write-back makes two).
    const u64 before = length - kTrailer;
    u64 zeros = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        zeros = ZeroTailAvx2(tail, before);
#endif
    for (u64 w[4]; zeros + 32 <= before; zeros += 32) {
        std::memcpy(w, tail + before - zeros - 32, 32);
        if (w[0] | w[1] | w[2] | w[3])
            break;
    }
    while (zeros < before && tail[before - 1 - zeros] == 0)
        ++zeros;
    const u64 high = at ? static_cast<u64>(__builtin_clzll(at)) / 8 : 8;
    if (zeros >= high) {
        const u64 padding = zeros - high;
        if (padding < kBlock && length >= 2 * kTrailer + padding &&
            Marks(tail + length - 2 * kTrailer - padding, at)) {
            if (markEnd)
                *markEnd = length - kTrailer - padding;
            return true;
        }
    }
    // A byte of the padding that is not zero: the end mark is looked for
    // wherever fewer than a block of bytes can lie between it and the last
    // 40 bytes.
    const u64 latest = length - 2 * kTrailer;
    const unsigned char* p = tail + (latest > kBlock - 1 ? latest - (kBlock - 1) : 0);
    const unsigned char* const stop = tail + latest + 1;
    while (p < stop) {
        const void* v = std::memchr(p, kMapSignature[0], static_cast<size_t>(stop - p));
        if (!v)
            return false;
        p = static_cast<const unsigned char*>(v);
        if (Marks(p, at)) {
            if (markEnd)
                *markEnd = static_cast<u64>(p - tail) + kTrailer;
            return true;
        }
        ++p;
    }
    return false;
}

// Checks data[from, have), as far as it lies before stop, for what entries
// always hold: a "!" in every 528 bytes (an entry is a name of at most 511
// characters, its "!", and 16 bytes), one such window looked at in every
// block. A hole of the file (which reads as zeros) fails at its first
// block. `from` moves to the first window not looked at yet.
bool EntriesPlausible(const char* data, u64 have, u64 stop, u64& from)
{
    constexpr u64 kWindow = kMaxName + 1 + 16;
    for (; from < stop && have - from >= kWindow; from += kBlock) {
        // A "!" lies among the first bytes of a window of entries: looked
        // for 16 bytes a step in place, without a call per window.
        const char* const w = data + from;
        bool bang = false;
#if defined(__x86_64__)
        static_assert(kWindow % 16 == 0, "the window is whole steps of 16 bytes");
        const __m128i mark = _mm_set1_epi8('!');
        for (u64 i = 0; i < kWindow && !bang; i += 16)
            bang = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)), mark)) != 0;
#else
        bang = std::memchr(w, '!', kWindow) != nullptr;
#endif
        if (!bang)
            return false;
    }
    return true;
}

// Reads the last bytes of the data of the map chunk at `at` with n bytes
// of data (kMapTail of them, or all when fewer) into last, as far as the
// file of fileSize bytes holds them; those past its end read as zeros.
// Their count, 0 when the read failed.
u64 ReadMapTail(CKzFileMemoWrapper& file, u64 at, u64 n, u64 fileSize, unsigned char* last)
{
    const u64 tail = n < kMapTail ? n : kMapTail;
    // A data length past anything a map can be (damage) puts the end
    // nowhere in the file.
    const u64 from = n <= kMaxData && at <= fileSize ? at + kMapHead + (n - tail) : fileSize;
    const u64 present = from >= fileSize ? 0 : std::min(tail, fileSize - from);
    std::memset(last + present, 0, static_cast<size_t>(tail - present));
    size_t got = 0;
    if (present &&
        (file.ReadAt(from, last, static_cast<size_t>(present), nullptr, 0, &got) != KZ_OK || got != present))
        return 0;
    return tail;
}

} // namespace

int CKzFileChunker::readMapChunk(u64 at, u64 fileSize, bool atEnd, ChunkMap& map, u64 most, MapCheck* check)
{
    if (check)
        *check = MapCheck();
    // A map that ends the file holds its mark and its last 40 bytes; one
    // found on the chain, at least its mark (a file cut after it).
    if (at > fileSize || fileSize - at < kMapHead + (atEnd ? 2 * kTrailer : kTrailer))
        return KZ_ERR_FAILED;
    const u64 room = fileSize - at - kMapHead;
    unsigned char head[kMapHead];
    size_t got = 0;
    // The header of a map that ends the file is known: its data runs to the
    // end. Only a map with that very header is taken; one field of it wrong
    // (damage) still leaves the map's end to be looked for, for the caller
    // to tell a map written whole from none.
    int wrong = 0;
    u64 markEnd = 0;
    const auto ends = [&](const unsigned char* tail, u64 length) {
        const bool found = EntriesEndFits(tail, length, at, &markEnd);
        if (check)
            check->ended = found;
        return found && wrong == 0;
    };
    // The usual open: a map that ends the file, whose bytes come in with its
    // header. The map's bytes become the arena of its names: no copy.
    if (atEnd && room <= kMapAtOnce && room <= most) {
        std::unique_ptr<char[]> data(new (std::nothrow) char[room]);
        if (!data)
            return KZ_ERR_OUT_OF_MEMORY;
        if (m_Wrapper.ReadAt(at, head, kMapHead, data.get(), static_cast<size_t>(room), &got) != KZ_OK ||
            got != kMapHead + room)
            return KZ_ERR_FAILED;
        // The trailer that named the map is its last 40 bytes.
        const u64 tail = room < kMapTail ? room : kMapTail;
        wrong = WrongFields(head, room);
        if (wrong > 1 || !ends(reinterpret_cast<unsigned char*>(data.get()) + (room - tail), tail))
            return KZ_ERR_FAILED;
        return map.parse(std::move(data), room);
    }
    // Otherwise nothing of the data is read, and nothing allocated for it,
    // before its header and its end check out: a damaged or crafted header
    // may claim up to 4 GiB over a hole of the file. Nor is a map longer
    // than the caller's bound (what the chunks before it can name).
    if (m_Wrapper.ReadAt(at, head, kMapHead, nullptr, 0, &got) != KZ_OK || got != kMapHead)
        return KZ_ERR_FAILED;
    u64 n = 0;
    if (atEnd) {
        wrong = WrongFields(head, room);
        n = wrong <= 1 && room <= kMaxData ? room : 0;
    } else {
        // A map whose chunk runs past the end of the file (a file cut
        // after the map was written) is still whole when the cut spared
        // the mark: what went is padding and the map's copy of the
        // trailer, which are not looked at. Its last bytes read as zeros.
        n = MapLength(head, kMaxData);
    }
    if (n == 0 || n > most)
        return KZ_ERR_FAILED;
    unsigned char last[kMapTail];
    const u64 tail = ReadMapTail(m_Wrapper, at, n, fileSize, last);
    if (tail == 0 || !ends(last, tail))
        return KZ_ERR_FAILED;
    if (n > room && markEnd > (room > n - tail ? room - (n - tail) : 0))
        return KZ_ERR_FAILED;  // the cut took the mark, or part of it
    // The entries, in growing pieces, each checked before the next is read:
    // entries that stop being entries (a hole reads as zeros) end the read,
    // at most kGrowth times what was entries before them.
    const u64 rest = n - tail;
    // A long map the trailer names is first judged where its entries start,
    // as its first piece would be: a hole there (a file grown with zeros, a
    // crafted header) is refused at the cost of one small read.
    if (atEnd && n > kLongMap) {
        char start[kMaxName + 1 + 16];
        if (m_Wrapper.ReadAt(at + kMapHead, nullptr, 0, start, sizeof start, &got) != KZ_OK || got != sizeof start)
            return KZ_ERR_FAILED;
        if (!std::memchr(start, '!', sizeof start))
            return KZ_ERR_FAILED;
    }
    // One allocation where the file's data hold the entries, else room that
    // grows with what was read (see kLongMap).
    bool held = false;
    if (rest > kFirstPiece) {
        u64 dataAt = 0, dataEnd = 0;
        held = m_Wrapper.FindData(at + kMapHead, dataAt, dataEnd) == KZ_OK && dataAt == at + kMapHead &&
               dataEnd != ~u64(0) && dataEnd - dataAt >= rest;
    }
    std::unique_ptr<char[]> data;
    u64 allocated = 0, have = 0, checked = 0;
    for (;;) {
        const u64 piece = std::min(rest - have, std::max(kFirstPiece, (kGrowth - 1) * have));
        // The last piece's room takes the map's end too.
        const u64 need = have + piece == rest ? n : have + piece;
        if (need > allocated) {
            const u64 size = held ? n : need;
            std::unique_ptr<char[]> grown(new (std::nothrow) char[size]);
            if (!grown)
                return KZ_ERR_OUT_OF_MEMORY;
            if (have)
                std::memcpy(grown.get(), data.get(), static_cast<size_t>(have));
            data = std::move(grown);
            allocated = size;
        }
        if (piece && (m_Wrapper.ReadAt(at + kMapHead + have, nullptr, 0, data.get() + have, static_cast<size_t>(piece),
                                       &got) != KZ_OK ||
                      got != piece))
            return KZ_ERR_FAILED;
        have += piece;
        if (!EntriesPlausible(data.get(), have, rest, checked))
            return KZ_ERR_FAILED;
        if (have == rest)
            break;
    }
    std::memcpy(data.get() + rest, last, static_cast<size_t>(tail));
    return map.parse(std::move(data), n);
}

namespace {

// Maps one search reads at most: the newest map on the chain is the file's
// state, or the open is refused, unless its end never reached the file (a
// write torn inside it); then the one before it is judged the same way.
constexpr int kMaxMapsChecked = 4;

// A map chunk on the chain, as the search keeps it.
struct MapLink {
    u64 at;
    u64 dataLength;
    u64 entriesBefore;  // the most bytes the entries of a map here take: one per complete chunk before it
    bool endsFile;      // its data ends at the end of the file, or runs past it
};

// Of the 40 bytes of a map's end mark, how many must stand at their places
// for bytes to be that mark damaged rather than something else.
constexpr int kMarkLike = 30;

// True when, where the end mark of a map at `at` can lie in the last
// `length` bytes of its data (as ReadMapTail read them), there are bytes
// that are that mark with some of its bytes changed: kMarkLike or more of
// its 40 bytes at their places. A write torn before the mark leaves zeros
// there (the file grew by them), which look like no mark; nor do entries.
// Only asked where no mark was found: a walk of a few thousand places.
bool MarkDamaged(const unsigned char* tail, u64 length, u64 at)
{
    if (length < 2 * kTrailer)
        return false;
    unsigned char mark[kTrailer];
    std::memcpy(mark, kMapSignature, 32);
    for (int i = 0; i < 8; ++i)
        mark[32 + i] = static_cast<unsigned char>(at >> (8 * i));
    const u64 latest = length - 2 * kTrailer;
    for (u64 p = latest > kBlock - 1 ? latest - (kBlock - 1) : 0; p <= latest; ++p) {
        int same = 0;
        for (u64 i = 0; i < kTrailer; ++i)
            same += tail[p + i] == mark[i];
        if (same >= kMarkLike)
            return true;
    }
    return false;
}

} // namespace

int CKzFileChunker::readLastGoodMap(u64 fileSize)
{
    // A writer that appends to a finished file (a tag write-back) puts its
    // new chunks and its new map after the old map. Cut short, it leaves
    // the old map and every chunk it names whole on the chain, and after
    // them at most chunks that no map names yet, a map torn inside its own
    // write, then zeros (the file grows ahead of each chunk): the newest
    // map whose end reached the file is the file as it was before. One
    // header read per link; memory for the map chunks on the chain.
    std::vector<MapLink> maps;
    u64 entries = 0;
    m_bChainEndsUnfinished = false;
    m_uMapsAfterOpenMap = 0;
    m_uLastMapAt = m_uLastMapLength = 0;
    m_uChainStop = walkChain(0, fileSize, [&](const ChainLink& l) {
        m_bChainEndsUnfinished = l.pastEnd && l.header.uiMagic == kUnfinishedMagic;
        if (l.header.uiMagic != kMagic)
            return true;  // no map, and no entry may name it
        // A map chunk whose lengths run past the end of the file is the
        // last link (a file cut inside it, or a write of it torn past the
        // end): taken when the cut spared its mark, judged by its end like
        // any other.
        if (l.name == kMapName)
            maps.push_back(MapLink{l.at, l.header.uiDataLength, entries, l.pastEnd || l.end == fileSize});
        if (!l.pastEnd)
            entries += l.name.size() + 16;
        return true;
    });

    // The newest map on the chain, read no longer than the chunks before it
    // can name, is judged as an open at the end of the file judges it: its
    // entries and the mark that ends them are the file's state, whatever
    // its padding, its last 40 bytes or the file's trailer say, and the
    // chunks its entries name are read where they say (a damaged entry
    // reads a code, as it does when the map ends the file). A writer cut
    // short never leaves a map of its own whose end is in the file but
    // which is not the file's state, so no older map stands in for one that
    // reached the file and does not read (damage to its entries or its end
    // mark, a file cut inside the mark; with or without a write-back cut
    // short after it): the open cannot tell what the file holds, and says
    // so rather than show an older state. Only a map whose end never
    // reached the file (a write torn inside it: zeros where its mark goes)
    // is passed over, and an empty one after which the file goes on (a
    // writer that made an empty container and was cut short while filling
    // it).
    int checked = 0;
    for (auto m = maps.rbegin(); m != maps.rend() && checked < kMaxMapsChecked; ++m, ++checked) {
        ChunkMap found;
        const int r = readMapChunk(m->at, fileSize, false, found, m->entriesBefore + kMapTail);
        if (r == KZ_ERR_OUT_OF_MEMORY)
            return r;
        if (r == KZ_OK) {
            if (found.empty() && !m->endsFile)
                continue;
            m_Map.swap(found);
            m_uOpenMapEnd = roundUp(m->at + kMapHead + m->dataLength);
            m_uMapsAfterOpenMap = static_cast<u64>(m - maps.rbegin());
            m_uLastMapAt = maps.back().at;
            m_uLastMapLength = maps.back().dataLength;
            return KZ_OK;
        }
        unsigned char last[kMapTail];
        const u64 tail = ReadMapTail(m_Wrapper, m->at, m->dataLength, fileSize, last);
        if (tail == 0 || EntriesEndFits(last, tail, m->at))
            return KZ_ERR_FAILED;
        // No mark: a write torn before it left zeros where the mark goes
        // (the file grew by them), and the map before it is the state. A
        // mark with bytes changed was written, and damaged since: the map
        // was the file's state, and is no state the open can show.
        if (MarkDamaged(last, tail, m->at))
            return KZ_ERR_FAILED;
    }
    return KZ_ERR_FAILED;
}

bool CKzFileChunker::leftByCutShortAppend(u64 fileSize)
{
    // A cut-short append leaves at most its own map after the map the open
    // took, and that one only as far as a write torn inside it reached: a
    // map there whose last 40 bytes are in the file was written to its end
    // (its end mark damaged since), and several maps were not left by one
    // append.
    if (m_uMapsAfterOpenMap > 1)
        return false;
    if (m_uMapsAfterOpenMap == 1) {
        unsigned char last[kMapTail];
        const u64 tail = ReadMapTail(m_Wrapper, m_uLastMapAt, m_uLastMapLength, fileSize, last);
        if (tail == 0 || (tail >= kTrailer && Marks(last + tail - kTrailer, m_uLastMapAt)))
            return false;
    }
    if (m_bChainEndsUnfinished)
        return true;
    // The chain breaks where a cut-short append's next chunk was to go: the
    // file grew with zeros there, to its end, before that chunk's first
    // byte. A chain that runs to the end, or breaks at other bytes, or at
    // zeros followed by other bytes (a file written out of order, bytes
    // appended after a gap), was not left so.
    if (m_uChainStop >= fileSize)
        return false;
    bool zeros = false;
    return m_Wrapper.IsZeroRange(m_uChainStop, fileSize, zeros) == KZ_OK && zeros;
}
