// The map chunk, read in one place: by the open that finds the map at the
// end of the file, by the open that takes the newest map on the chain of
// headers (CKzFileChunkerChain.cpp) when the file does not end in one, and
// by the repair. And what a writable open may cut after such a map.
//
// A map is judged by one rule wherever it is found: its entries and the
// mark that ends them (the map signature and the map's own offset) are the
// file's state. The bytes between that mark and the map's last 40 bytes
// (zeros as written) and those 40 bytes (its own copy of the file's
// trailer) are not looked at: damage there, or a file cut after the mark
// that took some or all of them, leaves the map whole. A map that does not
// read is judged by judgeMap, for the open, a write-back's open and the
// repair alike: where its entries end, zeros (or the mark's first bytes
// then zeros) are a write torn before its end (the file grew by those
// zeros), and the map before it is the file's state; the mark there, or
// any other bytes (the mark garbled, however many of its bytes changed),
// were written: that map was the file's state, which the open cannot show
// (a code, never an older state in its place) and the repair keeps.
#include "vt5file/CKzFileChunker.h"

#include <algorithm>
#include <cstddef>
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
// of data and a hole of gigabytes). A map of up to this length goes
// straight into one allocation of its length, no piece copied again: a
// bounded allocation, whatever the file holds, and the system is not asked
// (its look for holes walks the pages of a file in memory, which costs
// more than a few percent of such an open). A longer one does so only where
// the system tells that the file's data hold every byte of its entries (no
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
        // A map that still carries the unfinished mark is being written (a
        // write-back that has not put its magic in place yet, the file
        // ending where the map does until then) or was cut short so: the
        // map before it is the file's state, as for any chunk not finished.
        if (check)
            check->ended = found && get32(head) != kUnfinishedMagic;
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
    bool held = n <= kLongMap;
    if (!held && rest > kFirstPiece) {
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

// The first piece of a map's data a judgement reads with its header.
constexpr u64 kFirstJudged = 512;

// The bytes at p that can begin an entry's name: neither zero nor its "!".
u64 NameRun(const unsigned char* p)
{
    u64 n = 0;
    while (n < kMaxName && p[n] != 0 && p[n] != '!')
        ++n;
    return n;
}


// A map chunk on the chain, as the search keeps it.
struct MapLink {
    u64 at;
    u64 dataLength;
    u64 entriesBefore;  // the most bytes the entries of a map here take: one per complete chunk before it
    bool endsFile;      // its data ends at the end of the file, or runs past it
};

} // namespace

CKzFileChunker::MapEnd CKzFileChunker::JudgeMapEnd(const unsigned char* p, u64 from, u64 fileSize, u64 at,
                                                    std::string_view previous, u64* tear)
{
    static_assert(kMarkWindow == kMaxName + 1 + kTrailer + kBlock, "a name, its \"!\", the mark, a block");
    unsigned char mark[kTrailer];
    std::memcpy(mark, kMapSignature, 32);
    put64(mark + 32, at);
    const auto zeros = [p](u64 begin, u64 end) {
        for (u64 i = begin; i < end; ++i)
            if (p[i] != 0)
                return false;
        return true;
    };
    size_t same = 0;
    while (same < kTrailer && p[same] == mark[same])
        ++same;
    if (same == kTrailer)
        return MapEnd::kWhole;
    // A write torn before the end of the map leaves zeros where the rest of
    // it goes (the file grew by them, or ends there): after the mark's first
    // bytes, or, where the tear came inside the entries, after the first
    // bytes of the next entry's name (which sorts before the entry before
    // it), to the end of that block. Any other bytes there
    // were written, and changed since: a garbled mark is damage, however
    // many of its bytes changed.
    if (zeros(same, kTrailer)) {
        if (tear)
            *tear = from + same;
        return MapEnd::kTorn;
    }
    // The tear may fall at any byte: an open beside the write sees the
    // bytes copied so far, then the zeros the file grew by. Inside the next
    // entry: its name's first bytes, or its name, its "!" and the first of
    // its 16 bytes of offset and size.
    const u64 name = NameRun(p);
    const std::string_view start(reinterpret_cast<const char*>(p), static_cast<size_t>(name));
    u64 torn = name;
    if (name > 0 && p[name] == '!') {
        torn = name + 1;
        for (u64 i = name + 1; i < name + 17; ++i)
            if (p[i] != 0)
                torn = i + 1;
    }
    // What its 16 bytes show (those not written yet read as zeros) names a
    // chunk before the map, as every entry does: a mark whose first bytes
    // changed into a name is followed by the map's own offset.
    if (name > 0 && p[name] == '!') {
        const u64 offset = get64(p + name + 1), size = get64(p + name + 9);
        if (offset >= at || size > at - offset)
            return MapEnd::kDamaged;
    }
    if (name > 0 && (previous.empty() || start < previous) &&
        zeros(torn, std::max<u64>(torn + kTrailer, roundUp(from + torn + 1) - from))) {
        if (tear)
            *tear = from + torn;
        return MapEnd::kTorn;
    }
    return MapEnd::kDamaged;
}

int CKzFileChunker::judgeMap(u64 at, u64 fileSize, u64 most, MapEnd& end, ChunkMap* entries)
{
    end = MapEnd::kNone;
    if (at >= fileSize)
        return KZ_OK;
    // The header, zeros past the end of the file. A map is what a writer
    // of maps leaves: one field of its header damaged still leaves a map,
    // two do not (a chunk of another kind, zeros, no header).
    unsigned char head[kMapHead] = {};
    const size_t headBytes = static_cast<size_t>(std::min<u64>(kMapHead, fileSize - at));
    size_t got = 0;
    if (m_Wrapper.ReadAt(at, head, headBytes, nullptr, 0, &got) != KZ_OK || got != headBytes)
        return KZ_ERR_FAILED;
    const u64 length = get64(head + 8);
    const bool lengthFits = length >= 2 * kTrailer && length <= kMaxData && (kMapHead + length) % kBlock == 0;
    const int wrong = int(get32(head) != kMagic) + int(get32(head + 4) != kNameFieldSig) + int(!lengthFits) +
                      int(std::memcmp(head + 16, kMapName, kNameFieldSig) != 0);
    if (wrong > 1)
        return KZ_OK;
    // A torn map is the last thing its writer began: every byte after the
    // tear, to the end of the file, is one the write did not reach (zeros,
    // the file grown ahead of it). Bytes there, the map's own end among
    // them, were written: the map reached the file and is damaged.
    const auto tornFrom = [&](u64 tear) {
        bool zeros = true;
        if (tear < fileSize && m_Wrapper.IsZeroRange(tear, fileSize, zeros) != KZ_OK)
            return KZ_ERR_FAILED;
        end = zeros ? MapEnd::kTorn : MapEnd::kDamaged;
        return KZ_OK;
    };
    // A map that still carries the unfinished mark was never finished (the
    // open passes over such a chunk), also where the file ends with it: its
    // write extends the file to its end before its writer puts the real
    // magic in place, and an open may look in between. Its bytes are the
    // writer's, however far it got. A map of one block never carries the
    // mark: it goes down in one write, with its magic.
    if (get32(head) == kUnfinishedMagic) {
        if (lengthFits && kMapHead + length <= kBlock) {
            end = MapEnd::kDamaged;
            return KZ_OK;
        }
        return tornFrom(lengthFits ? std::min(fileSize, at + kMapHead + length) : fileSize);
    }

    // The entries, from the start of the data, parsed as far as the bytes
    // read let the parse decide; more is read in growing pieces: bytes that
    // stop being entries (a hole reads as zeros, a garbled mark is no
    // entry) end the read after at most 8 times what was entries before
    // them. An entry names a chunk before the map, which its size keeps
    // before the map, and the names come in a writer's descending order:
    // garbage where the mark goes is taken for no entry, so the mark's
    // place is found however it is damaged. Past the end of the file the
    // data reads as zeros.
    const u64 room = fileSize - at > kMapHead ? fileSize - at - kMapHead : 0;
    const u64 n = std::min<u64>({room, most, kMaxData});
    struct Entry {
        u64 name, length;  // in d, with the "!"
        SKzChunkMapMember member;
    };
    std::vector<unsigned char> d;
    std::vector<Entry> found;
    const auto nameOf = [&d](const Entry& e) {
        return std::string_view(reinterpret_cast<const char*>(d.data() + e.name), static_cast<size_t>(e.length));
    };
    u64 pos = 0, have = 0;
    bool need = n > 0;
    while (need) {
        const u64 want = std::min<u64>(n, have == 0 ? kFirstJudged : have * 8);
        d.resize(static_cast<size_t>(want));
        if (m_Wrapper.ReadAt(at + kMapHead + have, nullptr, 0, d.data() + have, static_cast<size_t>(want - have),
                             &got) != KZ_OK ||
            got != want - have)
            return KZ_ERR_FAILED;
        have = want;
        const bool more = have < n;
        if (!more && n == room) {
            d.resize(static_cast<size_t>(have + 16), 0);  // an entry the end of the file cut
            have += 16;
        }
        need = false;
        for (;;) {
            const u64 left = have - pos;
            // The mark, or a name that begins as the map signature does
            // (a mark damaged after its first 31 bytes): the entries end.
            if (left >= 31 && std::memcmp(d.data() + pos, kMapSignature, 31) == 0)
                break;
            if (left < 31 && more && std::memcmp(d.data() + pos, kMapSignature, static_cast<size_t>(left)) == 0) {
                need = true;
                break;
            }
            const u64 longest = std::min<u64>(left, kMaxName + 1);
            u64 bang = pos;
            while (bang < pos + longest && d[bang] != '!' && d[bang] != 0)
                ++bang;
            if (bang == pos + longest && longest <= kMaxName && more) {
                need = true;  // the name runs on past the bytes read
                break;
            }
            if (bang == pos || bang == pos + longest || d[bang] != '!')
                break;
            if (have - bang - 1 < 16) {
                need = more;
                break;
            }
            const std::string_view name(reinterpret_cast<const char*>(d.data() + pos),
                                        static_cast<size_t>(bang + 1 - pos));
            const SKzChunkMapMember member{get64(d.data() + bang + 1), get64(d.data() + bang + 9)};
            if (member.uiOffset >= at || member.uiSize > at - member.uiOffset ||
                (!found.empty() && !(name < nameOf(found.back()))))
                break;
            found.push_back(Entry{pos, bang + 1 - pos, member});
            pos = bang + 17;
        }
    }

    // The bytes where the mark goes: what the parse read of them, the rest
    // from the file, zeros past its end. The end of their block only where
    // a name torn there is to be told from damage.
    std::vector<unsigned char> window(kMarkWindow, 0);
    const u64 from = at + kMapHead + pos;
    u64 filled = 0;
    const auto fill = [&](u64 upTo) {
        const u64 inData = pos < have ? std::min<u64>(have - pos, upTo) : 0;
        if (filled < inData) {
            std::memcpy(window.data() + filled, d.data() + pos + filled, static_cast<size_t>(inData - filled));
            filled = inData;
        }
        if (filled < upTo && from + filled < fileSize) {
            const size_t bytes = static_cast<size_t>(std::min<u64>(upTo - filled, fileSize - from - filled));
            if (m_Wrapper.ReadAt(from + filled, nullptr, 0, window.data() + filled, bytes, &got) != KZ_OK ||
                got != bytes)
                return false;
        }
        filled = upTo;
        return true;
    };
    if (!fill(kMaxName + 1 + kTrailer))
        return KZ_ERR_FAILED;
    // A tear inside an entry is judged by the zeros to the end of its block.
    if (NameRun(window.data()) > 0 && !fill(kMarkWindow))
        return KZ_ERR_FAILED;
    u64 tear = fileSize;
    end = JudgeMapEnd(window.data(), from, fileSize, at, found.empty() ? std::string_view() : nameOf(found.back()),
                      &tear);
    if (end == MapEnd::kTorn && tornFrom(tear) != KZ_OK)
        return KZ_ERR_FAILED;
    if (entries && (end == MapEnd::kWhole || end == MapEnd::kDamaged)) {
        ChunkMap map;
        for (const Entry& e : found)
            if (!map.contains(nameOf(e)))
                map.set(nameOf(e), e.member);
        entries->swap(map);
    }
    return KZ_OK;
}

bool CKzFileChunker::wholeLengthBorneOut(u64 at, u64 fileSize, const SKzChunkHeader& header)
{
    const u64 head = 16 + static_cast<u64>(header.uiNameLength);
    if (at > fileSize || head > fileSize - at || header.uiDataLength > fileSize - at - head)
        return false;
    const u64 next = roundUp(at + head + header.uiDataLength);
    if (next >= fileSize)
        return true;
    ChainLink link;
    if (!readLinkAt(next, fileSize, link)) {
        unsigned char h[16] = {};
        const size_t want = static_cast<size_t>(std::min<u64>(sizeof h, fileSize - next));
        size_t got = 0;
        return m_Wrapper.ReadAt(next, h, want, nullptr, 0, &got) == KZ_OK && got == want &&
               std::all_of(h, h + want, [](unsigned char b) { return b == 0; });
    }
    return link.name != kMapName || mapEndsAsItsOwn(next, fileSize, link.header.uiDataLength);
}

bool CKzFileChunker::mapEndsAsItsOwn(u64 at, u64 fileSize, u64 dataLength)
{
    unsigned char last[kMapTail];
    const u64 tail = ReadMapTail(m_Wrapper, at, dataLength, fileSize, last);
    return tail != 0 && EntriesEndFits(last, tail, at);
}

int CKzFileChunker::mapPastDamage(u64 from, u64 stop, u64 fileSize, u64 entries, int& tries, u64& mapAt,
                                  u64& named)
{
    const auto read = [this](u64 pos, unsigned char* to, size_t n) {
        size_t got = 0;
        return m_Wrapper.ReadAt(pos, to, n, nullptr, 0, &got) == KZ_OK && got == n;
    };
    // Judges the map chunk at `at`: taken when it reads whole and the chain
    // leads to it as it tells. False when it is not taken, or when no more
    // maps are to be judged (outcome says which).
    int outcome = 1;
    const auto judged = [&](u64 at) {
        if (tries <= 0)
            return true;  // given up: none taken
        --tries;
        // A map names one entry per chunk before it: at most those the
        // walk took and one per block since.
        const u64 most = entries + ((at - from) / kBlock + 1) * (kMaxName + 1 + 16) + kMapTail;
        ChunkMap found;
        const int m = readMapChunk(at, fileSize, false, found, most);
        if (m == KZ_ERR_OUT_OF_MEMORY) {
            outcome = m;
            return true;
        }
        if (m != KZ_OK || !chainLeadsTo(from, at, fileSize, found, named))
            return false;
        mapAt = at;
        outcome = KZ_OK;
        return true;
    };
    // Where the header at `stop` still tells its lengths (its magic or its
    // name damaged), the maps on the chain after that extent are judged, in
    // file order: no byte of the chunk is read for them. Only a map the
    // chain leads to as that map tells it is taken, whatever those lengths.
    // Where those lengths lead to a chain that holds maps, no other map is
    // looked for: the bytes inside the extent they claim are the chunk's.
    bool chainOfMaps = false;
    if (stop + 16 <= fileSize) {
        unsigned char h[16];
        if (!read(stop, h, sizeof h))
            return KZ_ERR_FAILED;
        // Zeros where a header goes: the file grown ahead of a writer, no
        // damaged chunk.
        if (std::all_of(h, h + sizeof h, [](unsigned char c) { return c == 0; }))
            return 1;
        const u64 field = get32(h + 4), length = get64(h + 8);
        if (field > 0 && field <= kMaxNameField && length <= kMaxData && stop + 16 + field + length < fileSize) {
            bool taken = false;
            walkChain(roundUp(stop + 16 + field + length), fileSize, [&](const ChainLink& l) {
                if (l.header.uiMagic != kMagic || l.name != kMapName)
                    return true;
                chainOfMaps = true;
                taken = judged(l.at);
                return !taken;
            });
            if (taken || chainOfMaps)
                return outcome;
        }
    }
    // Otherwise every block after `stop` is looked at for a map.
    // Reads grow from one block, so that a map close by costs little.
    static constexpr size_t kScan = 65536;
    std::unique_ptr<unsigned char[]> scan(new (std::nothrow) unsigned char[kScan]);
    if (!scan)
        return KZ_ERR_OUT_OF_MEMORY;
    HoleSkip skip(m_Wrapper);
    const int r = ScanForMagic(
        stop + 1, fileSize, fileSize, scan.get(), kBlock, kScan, read,
        [&](u64 at, const unsigned char* h, const unsigned char* end) {
            // A map is a chunk: it starts on a block, under the real magic.
            if (at % kBlock != 0 || h[3] != 0x0A)
                return false;
            unsigned char head[kMapHead];
            if (end - h >= static_cast<std::ptrdiff_t>(kMapHead))
                std::memcpy(head, h, kMapHead);
            else if (!read(at, head, kMapHead))
                return false;
            if (MapLength(head, kMaxData) == 0)
                return false;
            return judged(at);
        },
        skip);
    return r == KZ_ERR_FAILED ? r : outcome;
}

int CKzFileChunker::readLastGoodMap(u64 fileSize, bool besideWriter)
{
    // A writer that appends to a finished file (a tag write-back) puts its
    // new chunks and its new map after the old map. Cut short, it leaves
    // the old map and every chunk it names whole on the chain, and after
    // them only what judgeRest takes for a cut-short write's: then the old
    // map is the file as it was before. One header read per link; the maps
    // kept are the last two (a map older than the one before the newest is
    // never the state: the newest is either whole, or torn with nothing
    // after it).
    MapLink maps[2] = {};
    size_t mapCount = 0;
    u64 entries = 0;
    m_bRestCutShort = false;
    m_bStateAfter = false;
    m_bMovedMeanwhile = false;
    // The last link the walk took: where a search past a damaged chunk
    // starts its own walk.
    bool anyLink = false, lastPastEnd = false, lastDamageable = false;
    u64 lastAt = 0;
    const auto visit = [&](const ChainLink& l) {
        anyLink = true;
        lastAt = l.at;
        lastPastEnd = l.pastEnd;
        // A chunk claiming the rest of the file under the real magic, and
        // no map: a damaged length, or a later state.
        lastDamageable = l.header.uiMagic == kMagic && l.name != kMapName;
        if (l.header.uiMagic != kMagic)
            return true;  // no map, and no entry may name it
        if (l.name == kMapName) {
            if (mapCount == 2)
                maps[0] = maps[1];
            maps[mapCount == 2 ? 1 : mapCount++] =
                MapLink{l.at, l.header.uiDataLength, entries, l.pastEnd || l.end == fileSize};
        }
        if (!l.pastEnd)
            entries += l.name.size() + 16;
        return true;
    };
    u64 chainStop = walkChain(0, fileSize, visit);
    // The newest map on the chain, read no longer than the chunks before it
    // can name, is judged as an open at the end of the file judges it: its
    // entries and the mark that ends them are the file's state, whatever
    // its padding, its last 40 bytes or the file's trailer say. It is taken
    // only where what follows it is what a cut-short write leaves (damage
    // there may hide a later state: the open cannot tell what the file
    // holds, and says so). Where it does not read, the map before it is
    // taken only where the newest is a write torn before its end, judged
    // with everything else that follows that one.
    // (The map is read first: where it does not read, the rest after the
    // map before it is judged once, this one included.)
    const auto judge = [&]() -> int {
        for (size_t k = mapCount; k-- > 0;) {
            const MapLink& m = maps[k];
            ChunkMap found;
            const int r = readMapChunk(m.at, fileSize, false, found, m.entriesBefore + kMapTail);
            if (r == KZ_ERR_OUT_OF_MEMORY)
                return r;
            if (r != KZ_OK)
                continue;
            RestOfFile rest;
            if (!m.endsFile && !besideWriter) {
                const int judged = judgeRest(roundUp(m.at + kMapHead + m.dataLength), fileSize, rest);
                if (judged != KZ_OK)
                    return judged;
                if (!rest.cutShort) {
                    m_bStateAfter = true;
                    // A header where the walk found none: written while the file
                    // was looked at (a write-back beside this open).
                    m_bMovedMeanwhile = rest.lastLinkAt != ~u64(0) && rest.lastLinkAt >= chainStop;
                    m_uLaterAt = rest.laterAt;
                    std::memcpy(m_LaterSeen, rest.seen, kSeenBytes);
                    return KZ_ERR_FAILED;
                }
            }
            // An empty map after which the file goes on is a container made
            // empty and cut short while being filled: no state to show.
            if (found.empty() && !m.endsFile)
                return KZ_ERR_FAILED;
            m_Map.swap(found);
            m_uOpenMapEnd = roundUp(m.at + kMapHead + m.dataLength);
            m_bRestCutShort = rest.cutShort && rest.grown;
            return KZ_OK;
        }
        return KZ_ERR_FAILED;
    };
    const int first = judge();
    if (first != KZ_ERR_FAILED)
        return first;
    // The walk may have stopped at a damaged chunk (its magic, its name or
    // its lengths) before the newest map: no header where it stopped, or a
    // header that claims the rest of the file. A map after it that reads
    // whole and names that chunk, and to which the chain leads as that map
    // tells it, gives the chunk's extent: the walk goes on from that map.
    // A chunk no such map names, or bytes no chunk holds, still stop it. The
    // bytes after each stop are read once; the maps judged so are few.
    int tries = 4;
    bool resumed = false;
    for (;;) {
        u64 stop = 0;
        if (chainStop < fileSize)
            stop = chainStop;
        else if (anyLink && lastPastEnd && lastDamageable)
            stop = lastAt;
        else
            break;
        u64 mapAt = 0, named = 0;
        const int found = mapPastDamage(anyLink ? lastAt : 0, stop, fileSize, entries, tries, mapAt, named);
        if (found == KZ_ERR_OUT_OF_MEMORY)
            return found;
        if (found != KZ_OK)
            break;
        resumed = true;
        entries += named;
        chainStop = walkChain(mapAt, fileSize, visit);
    }
    if (!resumed)
        return first;
    // Judged again with the maps past the damage; where that judgement
    // refuses without a later state of its own, the first one's stands.
    const bool stateAfter = m_bStateAfter, moved = m_bMovedMeanwhile;
    const u64 laterAt = m_uLaterAt;
    unsigned char seen[kSeenBytes];
    std::memcpy(seen, m_LaterSeen, kSeenBytes);
    m_bStateAfter = false;
    m_bMovedMeanwhile = false;
    const int second = judge();
    if (second == KZ_ERR_FAILED && !m_bStateAfter) {
        m_bStateAfter = stateAfter;
        m_bMovedMeanwhile = moved;
        m_uLaterAt = laterAt;
        std::memcpy(m_LaterSeen, seen, kSeenBytes);
    }
    return second;
}
