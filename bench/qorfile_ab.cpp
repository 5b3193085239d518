// Two builds of the library side by side in one process: each is loaded with
// dlopen (its own copy of every symbol) and driven through the exported C
// interface only, so a build of any age can stand beside this one.
//
//   taskset -c 6 build/default/bench/qorfile_ab <libvt5.so A> <libvt5.so B> <folder>...
//
// for example A = build/default/libvt5.so, B = a reference build's libvt5.so,
// folders /dev/shm (tmpfs) and a folder on a disk file system (ext4). One
// core, and an otherwise idle machine, give the steadiest figures; a disk's
// syncs vary most, so run it several times. Only some rounds:
//   AB_ROUNDS=wb100,wb2m AB_PASSES=41 taskset -c 6 build/default/bench/qorfile_ab A.so B.so /dev/shm /work/tmp/x
//
// Rounds (each folder gets every round chosen):
//   appends     1,000 frames of 64 x 64 x 8 bits through Qor_FileOpenForWrite
//               and Qor_FileAppendImageData, the close (which syncs) included
//   deflated    the same with deflated frames (level 6), beside a peer that
//               deflates each frame through one kept zlib stream (deflateReset
//               per frame, zlib's default window, memory level and strategy,
//               as compress2 uses) and writes it in the room the file gives
//               it (a block before it, whole blocks), syncing as a writer of
//               a new file must (the file before and after its map, the
//               folder)
//   wb100       a 100-byte tag set on a read handle of a file of 10 frames and
//               written back by its close (open, set, close)
//   wb2m        the same with a tag of 2 MiB
//   wb-tags1, wb-tags100, wb-tags10k
//               a 100-byte tag written back the same way into a file of
//               100 frames that lists 1, 100 or 10,000 tags of 16 bytes
//               (made once per folder by build B): the write-back's cost
//               per tag the file lists
//   close-tags30, close-tags1k
//               the close of a write handle that appended 10 frames of
//               64 x 64 x 8 bits and was given 30 or 1,000 tags of 16 bytes
//               (the handle's open, frames and tags untimed): what a close
//               that stores the host's tags costs per tag. Beside the two
//               builds, two floors that finish build B's file with the
//               fewest calls (see CloseFloor): "plain", each chunk with its
//               magic, a sync, the map, a sync; "held", the tags under the
//               unfinished mark until a sync, their magics, a sync, the
//               map, a sync. held/plain is what that order costs at least.
//   open10, open1k, open100k
//               Qor_FileOpenForRead and Qor_FileClose of a file whose map has
//               10, 1,000 or 100,000 entries (frames of 8 x 8 x 8 bits, made
//               once per folder by build B)
//   first100k, first300k
//               the same for files of 100,000 and 300,000 frames (a map of
//               3.5 MB and of 10.7 MB), each open the first and only one of
//               a fresh process, as a host that opens one file has: this
//               program starts itself anew per open (posix_spawn), the new
//               process loads the one build and times its open and close;
//               the heap it opens with is a new process's. Printed beside
//               that: the processor time of the open and the close ("cpu":
//               without the time the process waited for a processor), and
//               the whole process, from its start to its end as this
//               program waits for it ("process"). The files take some
//               0.8 GB and 2.5 GB, each only while its round runs.
// Each write-back runs on a fresh copy of the file; the copy and its folder
// are synced before the timed part, so the timed close writes out nothing
// but the write-back. Beside the two builds the write-backs time their
// floor: what any writer that keeps the durability rules must do for the
// same bytes (read the signature, the trailer and the map; give the file
// the length of the new chunks, the map and a block of zeros past it;
// write the new chunks, a chunk over one page with an unfinished mark in
// place of its magic and then the magic; sync; write the map; cut the
// block past it; sync), and "writes", the same without the two length
// changes (what a writer that extends the file by its writes does, as
// builds before the rule did); both write the file build B wrote. Printed
// for them too: A-floor and B-writes, each build's time beyond the least its
// design must do, and their ratio (1: A spends beyond the rules' own work
// what B spends beyond its writes). Both builds' files are compared byte
// for byte after each round; the program exits with 3 when they differ.
//
// Every side first runs AB_WARMUP untimed passes (default 3); then in every
// pass the sides run in turns, the first of them changing from pass to pass.
// Printed per side: the best and the median wall-clock time; and the ratios
// of the bests and of the medians (X/Y is X's time over Y's: below 1 is X
// faster).
// The deflated rounds run first, in every folder. Each pass of a side of
// them runs in a child process of its own, with glibc's default heap
// thresholds fixed, so that every side starts from the same heap, one that
// no other round grew and that gives its freed top back to the system.
// Environment: AB_PASSES (default 21: timed passes of appends; write-backs
// and opens run three times as many), AB_WARMUP, AB_ROUNDS (a comma list of
// the round names above; default all).
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "w32_qorfilesdk/QorFile.h"

namespace {

struct Build {
    const char* path = nullptr;
    void* lib = nullptr;
    QORFILEHANDLE (*openForWrite)(const wchar_t*) = nullptr;  // of C++ linkage
    QORFILEHANDLE (*openForRead)(const wchar_t*) = nullptr;
    QORRESULT (*setAttributes)(QORFILEHANDLE, QORATTRIBUTES*) = nullptr;  // SKzQorFileHandle::FileSetAttributes
    QORRESULT (*append)(QORFILEHANDLE, const QORPICTURE*, const QORPICTURE*) = nullptr;
    QORRESULT (*setTag)(QORFILEHANDLE, const wchar_t*, const void*, int) = nullptr;
    QORRESULT (*close)(QORFILEHANDLE) = nullptr;
};

template <class F>
bool Find(void* lib, const char* name, F& fn)
{
    fn = reinterpret_cast<F>(::dlsym(lib, name));
    if (!fn)
        std::fprintf(stderr, "%s: %s\n", name, ::dlerror());
    return fn != nullptr;
}

bool Load(Build& b)
{
    // Local and deep: each build's calls among its own symbols stay its own.
    b.lib = ::dlopen(b.path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!b.lib) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return false;
    }
    return Find(b.lib, "_Z20Qor_FileOpenForWritePKw", b.openForWrite) &&
           Find(b.lib, "Qor_FileOpenForRead", b.openForRead) &&
           Find(b.lib, "_ZN16SKzQorFileHandle17FileSetAttributesEiP14_QORATTRIBUTES", b.setAttributes) &&
           Find(b.lib, "Qor_FileAppendImageData", b.append) && Find(b.lib, "Qor_FileSetCustomDataTag", b.setTag) &&
           Find(b.lib, "Qor_FileClose", b.close);
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Frames of side x side x 8 bits: a smooth picture with some noise, which
// deflates to a fraction as camera frames do.
struct Frames {
    std::vector<std::vector<unsigned char>> data;
    std::vector<QORPICTURE> pictures;
    Frames(unsigned count, unsigned side)
    {
        data.resize(count);
        pictures.resize(count);
        unsigned x = 12345;
        for (unsigned f = 0; f < count; ++f) {
            data[f].resize((size_t)side * side);
            for (size_t i = 0; i < data[f].size(); ++i) {
                x = x * 1664525u + 1013904223u;
                data[f][i] = (unsigned char)(100 + (i / side + i % side) / 4 + f + (x >> 28));
            }
            QORPICTURE& p = pictures[f];
            std::memset(&p, 0, sizeof p);
            p.uiWidth = side;
            p.uiHeight = side;
            p.uiBpc = 8;
            p.uiComp = 1;
            p.uiWidthBytes = side;
            p.uiSize = (uint64_t)side * side;
            p.pData = data[f].data();
        }
    }
};

// Seconds for one acquisition of `count` frames (cycling through the
// frames given) into a new file at path; < 0 on failure. `deflated`: the
// frames are deflated at level 6.
double Appends(const Build& b, const std::string& path, const Frames& frames, unsigned count, bool deflated)
{
    std::filesystem::remove(path);
    const std::wstring w = Wide(path);
    const double t0 = Now();
    const QORFILEHANDLE h = b.openForWrite(w.c_str());
    if (h == 0)
        return -1;
    if (deflated) {
        const QORPICTURE& p = frames.pictures[0];
        QORATTRIBUTES a{};
        a.uiWidth = p.uiWidth;
        a.uiWidthBytes = p.uiWidthBytes;
        a.uiHeight = p.uiHeight;
        a.uiComp = 1;
        a.uiBpcInMemory = a.uiBpcSignificant = 8;
        a.uiCompression = QOR_COMPRESSION_DEFLATE;
        a.uiQuality = 600;  // zlib level 6
        if (b.setAttributes(h, &a) != 0)
            return -1;
    }
    for (unsigned f = 0; f < count; ++f)
        if (b.append(h, &frames.pictures[f % frames.pictures.size()], nullptr) != 0)
            return -1;
    if (b.close(h) != 0)
        return -1;
    return Now() - t0;
}

bool SyncPath(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// The peer of deflated appends: the same frames deflated through one kept
// stream and written, each as the file's frame chunks lie (a block before
// it, the deflated bytes up to a whole block) in one write; then the syncs
// that any writer of a new file that keeps the durability rules makes: the
// file (its frames reach the disk before a map names them), a block in the
// map's place and the file again, and the folder (the file's entry).
struct KeptStreamPeer {
    static constexpr size_t kBlock = 4096;
    z_stream zs{};
    std::vector<unsigned char> out;
    KeptStreamPeer()
    {
        if (deflateInit2(&zs, 6, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            std::abort();
    }
    ~KeptStreamPeer() { deflateEnd(&zs); }
    double Run(const std::string& path, const Frames& frames, unsigned count)
    {
        const double t0 = Now();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return -1;
        for (unsigned f = 0; f < count; ++f) {
            const QORPICTURE& p = frames.pictures[f % frames.pictures.size()];
            const size_t bound = deflateBound(&zs, (uLong)p.uiSize);
            if (out.size() < kBlock + bound + kBlock)
                out.resize(kBlock + bound + kBlock);
            if (deflateReset(&zs) != Z_OK)
                return -1;
            zs.next_in = static_cast<Bytef*>(p.pData);
            zs.avail_in = (uInt)p.uiSize;
            zs.next_out = out.data() + kBlock;
            zs.avail_out = (uInt)bound;
            if (deflate(&zs, Z_FINISH) != Z_STREAM_END)
                return -1;
            const size_t used = kBlock + zs.total_out, whole = (used + kBlock - 1) / kBlock * kBlock;
            std::memset(out.data() + used, 0, whole - used);
            if (::write(fd, out.data(), whole) != (ssize_t)whole)
                return -1;
        }
        std::memset(out.data(), 0, kBlock);
        if (::fsync(fd) != 0 || ::write(fd, out.data(), kBlock) != (ssize_t)kBlock || ::fsync(fd) != 0 ||
            ::close(fd) != 0 || !SyncPath(std::filesystem::path(path).parent_path().string(), O_RDONLY | O_DIRECTORY))
            return -1;
        return Now() - t0;
    }
};

// run() in a child process forked for it: each side of a round starts from
// the same heap (that of this process), whatever the sides before it left,
// and with glibc's default thresholds fixed (a process whose heap has not
// grown them, as a host's may not have, gives a freed top of the heap back
// to the system and takes it again).
double InChild(const std::function<double()>& run)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        const double t = run();
        const bool sent = ::write(fds[1], &t, sizeof t) == (ssize_t)sizeof t;
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    double t = -1;
    if (pid < 0 || ::read(fds[0], &t, sizeof t) != (ssize_t)sizeof t)
        t = -1;
    ::close(fds[0]);
    int status = 0;
    if (pid > 0 && (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0))
        t = -1;
    return t;
}


// A fresh copy of `from` at `to`, on the disk with its folder's entry.
bool CopySynced(const std::string& from, const std::string& to)
{
    std::error_code ec;
    std::filesystem::remove(to, ec);
    if (!std::filesystem::copy_file(from, to, ec))
        return false;
    return SyncPath(to, O_RDONLY) &&
           SyncPath(std::filesystem::path(to).parent_path().string(), O_RDONLY | O_DIRECTORY);
}

std::vector<unsigned char> ReadAll(const std::string& path)
{
    std::vector<unsigned char> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

const std::vector<unsigned char>& TagBytes(size_t size)
{
    static std::vector<unsigned char> tag;
    if (tag.size() != size) {
        tag.resize(size);
        for (size_t i = 0; i < size; ++i)
            tag[i] = (unsigned char)(0x5A + i * 31 + i / 4093);
    }
    return tag;
}

// Seconds for one write-back of a tag of `size` bytes into path, a synced copy of a file.
double WriteBack(const Build& b, const std::string& path, size_t size)
{
    const std::vector<unsigned char>& tag = TagBytes(size);
    const std::wstring w = Wide(path);
    const double t0 = Now();
    const QORFILEHANDLE h = b.openForRead(w.c_str());
    if (h == 0)
        return -1;
    if (b.setTag(h, L"Note", tag.data(), (int)tag.size()) != 0)
        return -1;
    if (b.close(h) != 0)
        return -1;
    return Now() - t0;
}

// A write handle at path (a new file) with `count` frames appended and
// `tags` tags of 16 bytes set, all still in memory or unsynced: what the
// timed close of a close round then writes. 0 on failure.
QORFILEHANDLE OpenTagged(const Build& b, const std::string& path, const Frames& frames, unsigned count, unsigned tags)
{
    std::filesystem::remove(path);
    const std::wstring w = Wide(path);
    const QORFILEHANDLE h = b.openForWrite(w.c_str());
    if (h == 0)
        return 0;
    bool ok = true;
    for (unsigned f = 0; ok && f < count; ++f)
        ok = b.append(h, &frames.pictures[f % frames.pictures.size()], nullptr) == 0;
    unsigned char value[16];
    for (unsigned t = 0; ok && t < tags; ++t) {
        wchar_t name[16];
        std::swprintf(name, 16, L"Tag%05u", t);
        std::memset(value, (int)(t & 0xFF), sizeof value);
        ok = b.setTag(h, name, value, (int)sizeof value) == 0;
    }
    if (!ok) {
        b.close(h);
        return 0;
    }
    return h;
}

// A file of `count` frames and `tags` tags of 16 bytes, made at path by
// build b through a write handle. False on failure.
bool MakeTagged(const Build& b, const std::string& path, const Frames& frames, unsigned count, unsigned tags)
{
    const QORFILEHANDLE h = OpenTagged(b, path, frames, count, tags);
    return h != 0 && b.close(h) == 0;
}

// The floor of a close round: the calls a writer must make to finish the
// file `after` (build B's) from the state its close starts in, with the
// bytes written straight from `after`. The state: the file up to the host's
// first tag chunk ("CustomData|...") as written, unsynced, and long enough
// for every chunk. Then, timed: each chunk up to the map in a write of its
// own (one over a block under the unfinished mark, then its magic); a sync;
// the map; the cut after it; a sync; the folder's sync. With `held`, the
// host's tag chunks (and their list) go under the unfinished mark whatever
// their size, and after the first sync their magics, those of tag chunks of
// a block that follow one another in one write (the blocks between them
// again, up to the last magic), each other one alone; then a sync more.
struct CloseFloor {
    static constexpr unsigned kMagic = 0x0ABECEDAu, kUnfinishedMark = 0xF5BECEDAu, kBlock = 4096;
    struct Chunk {
        unsigned long long at, size;
        bool tag;
    };
    std::vector<unsigned char> after;
    std::vector<Chunk> chunks;  // from the first tag chunk to the map
    unsigned long long first = 0, map = 0;
    bool ok = false;

    explicit CloseFloor(std::vector<unsigned char> bytes) : after(std::move(bytes))
    {
        if (after.size() < 40)
            return;
        std::memcpy(&map, after.data() + after.size() - 8, 8);
        if (map >= after.size())
            return;
        bool seen = false;
        for (unsigned long long at = 0; at < map;) {
            if (map - at < 16)
                return;
            unsigned magic, nameLen;
            unsigned long long dataLen;
            std::memcpy(&magic, &after[at], 4);
            std::memcpy(&nameLen, &after[at + 4], 4);
            std::memcpy(&dataLen, &after[at + 8], 8);
            if (magic != kMagic || nameLen > map - at - 16 || dataLen > map - at - 16 - nameLen)
                return;
            const unsigned long long size = (16 + nameLen + dataLen + kBlock - 1) / kBlock * kBlock;
            const bool tag = nameLen >= 11 && std::memcmp(&after[at + 16], "CustomData|", 11) == 0;
            if (tag && !seen) {
                seen = true;
                first = at;
            }
            if (seen)
                chunks.push_back({at, size, tag});
            at += size;
        }
        ok = seen;
    }
    // The state the close starts in, at path.
    bool Prepare(const std::string& path) const
    {
        std::filesystem::remove(path);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        bool good = ::pwrite(fd, after.data(), first, 0) == (ssize_t)first &&
                    ::ftruncate(fd, (off_t)(after.size() + kBlock)) == 0;
        good = ::close(fd) == 0 && good;
        return good && SyncPath(std::filesystem::path(path).parent_path().string(), O_RDONLY | O_DIRECTORY);
    }
    double Run(const std::string& path, bool held) const
    {
        const double t0 = Now();
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return -1;
        bool good = true;
        const auto write = [&](const void* p, unsigned long long n, unsigned long long at) {
            good = good && ::pwrite(fd, p, n, (off_t)at) == (ssize_t)n;
        };
        std::vector<unsigned char> head(kBlock);
        for (const Chunk& c : chunks) {
            const bool marked = c.size > kBlock || (held && c.tag);
            if (!marked) {
                write(&after[c.at], c.size, c.at);
                continue;
            }
            std::memcpy(head.data(), &after[c.at], kBlock);
            std::memcpy(head.data(), &kUnfinishedMark, 4);
            const struct iovec pieces[2] = {{head.data(), kBlock},
                                            {const_cast<unsigned char*>(&after[c.at + kBlock]), c.size - kBlock}};
            good = good && ::pwritev(fd, pieces, 2, (off_t)c.at) == (ssize_t)c.size;
            if (!(held && c.tag))
                write(&kMagic, 4, c.at);
        }
        good = good && ::fsync(fd) == 0;
        if (held) {
            for (size_t i = 0; i < chunks.size(); ++i) {
                if (!chunks[i].tag)
                    continue;
                size_t last = i;
                while (last + 1 < chunks.size() && chunks[last].size == kBlock && chunks[last + 1].tag)
                    ++last;
                write(&after[chunks[i].at], chunks[last].at + 4 - chunks[i].at, chunks[i].at);
                i = last;
            }
            good = good && ::fsync(fd) == 0;
        }
        write(&after[map], after.size() - map, map);
        good = good && ::ftruncate(fd, (off_t)after.size()) == 0 && ::fsync(fd) == 0;
        good = ::close(fd) == 0 && good;
        good = good && SyncPath(std::filesystem::path(path).parent_path().string(), O_RDONLY | O_DIRECTORY);
        return good ? Now() - t0 : -1;
    }
};

// What any writer that keeps the durability rules must do for a write-back
// that turns the file `before` into `after` (which appends to it): read the
// signature, the trailer and the old map; give the file the length of the
// new chunks, the map and a block past it (every write then lands below
// zeros, so a file cut short at any write ends in zeros, never in a chunk's
// data or a torn map); write the new chunks (each over one page with the
// unfinished mark in place of its magic, and then its magic); sync; write
// the new map; cut the block past it, so that the file ends in its trailer;
// sync. Without the two length changes (`lengths` false) it is the writes
// and syncs alone: what a writer that extends the file by its writes does.
struct WriteBackFloor {
    static constexpr unsigned kMagic = 0x0ABECEDAu, kUnfinishedMark = 0xF5BECEDAu, kBlock = 4096;
    std::vector<unsigned char> chunks;  // the new chunks, marked
    std::vector<unsigned long long> magics;  // where the marks go, from the end of `before`
    std::vector<unsigned char> map;
    unsigned long long oldSize = 0, oldMap = 0;
    bool ok = false;

    static unsigned long long U64(const unsigned char* p)
    {
        unsigned long long v;
        std::memcpy(&v, p, 8);
        return v;
    }
    WriteBackFloor(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after)
    {
        if (before.size() < 40 || after.size() < before.size() + 40 ||
            !std::equal(before.begin(), before.end(), after.begin()))
            return;
        oldSize = before.size();
        oldMap = U64(before.data() + before.size() - 8);
        const unsigned long long newMap = U64(after.data() + after.size() - 8);
        if (oldMap >= oldSize || newMap < oldSize || newMap >= after.size())
            return;
        chunks.assign(after.begin() + (long)oldSize, after.begin() + (long)newMap);
        map.assign(after.begin() + (long)newMap, after.end());
        // Walk the new chunks by their headers.
        for (size_t at = 0; at + 16 <= chunks.size();) {
            unsigned magic, nameLen;
            unsigned long long dataLen;
            std::memcpy(&magic, &chunks[at], 4);
            std::memcpy(&nameLen, &chunks[at + 4], 4);
            std::memcpy(&dataLen, &chunks[at + 8], 8);
            if (magic != kMagic)
                return;
            const unsigned long long size = (16 + nameLen + dataLen + kBlock - 1) / kBlock * kBlock;
            if (size > kBlock) {
                std::memcpy(&chunks[at], &kUnfinishedMark, 4);
                magics.push_back(at);
            }
            at += size;
        }
        ok = true;
    }
    double Run(const std::string& path, bool lengths) const
    {
        const double t0 = Now();
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return -1;
        unsigned char head[112], tail[40];
        struct stat st;
        std::vector<unsigned char> oldMapBytes(oldSize - oldMap);
        bool good = ::pread(fd, head, sizeof head, 0) == (ssize_t)sizeof head && ::fstat(fd, &st) == 0 &&
                    (unsigned long long)st.st_size == oldSize &&
                    ::pread(fd, tail, sizeof tail, (off_t)(oldSize - 40)) == (ssize_t)sizeof tail &&
                    ::pread(fd, oldMapBytes.data(), oldMapBytes.size(), (off_t)oldMap) ==
                        (ssize_t)oldMapBytes.size();
        const unsigned long long end = oldSize + chunks.size() + map.size();
        good = good && (!lengths || ::ftruncate(fd, (off_t)(end + kBlock)) == 0);
        good = good && ::pwrite(fd, chunks.data(), chunks.size(), (off_t)oldSize) == (ssize_t)chunks.size();
        for (unsigned long long at : magics)
            good = good && ::pwrite(fd, &kMagic, 4, (off_t)(oldSize + at)) == 4;
        good = good && ::fdatasync(fd) == 0;
        good = good && ::pwrite(fd, map.data(), map.size(), (off_t)(oldSize + chunks.size())) == (ssize_t)map.size();
        good = good && (!lengths || ::ftruncate(fd, (off_t)end) == 0);
        good = good && ::fdatasync(fd) == 0;
        good = ::close(fd) == 0 && good;
        return good ? Now() - t0 : -1;
    }
};

// Seconds for an open of a read handle and its close.
double OpenClose(const Build& b, const std::wstring& path)
{
    const double t0 = Now();
    const QORFILEHANDLE h = b.openForRead(path.c_str());
    if (h == 0)
        return -1;
    if (b.close(h) != 0)
        return -1;
    return Now() - t0;
}

// Seconds of processor time this process has used.
double ProcessorTime()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The child of a first open: loads the build at `lib`, opens `file` for
// reading and closes it, and prints the seconds of the open and the close,
// wall-clock and of processor time.
int FirstOpenChild(const char* lib, const char* file)
{
    void* l = ::dlopen(lib, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!l) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 1;
    }
    QORFILEHANDLE (*openForRead)(const wchar_t*) = nullptr;
    QORRESULT (*close)(QORFILEHANDLE) = nullptr;
    if (!Find(l, "Qor_FileOpenForRead", openForRead) || !Find(l, "Qor_FileClose", close))
        return 1;
    const std::wstring w = Wide(file);
    const double cpu0 = ProcessorTime();
    const double t = OpenClose(Build{lib, l, nullptr, openForRead, nullptr, nullptr, nullptr, close}, w);
    const double cpu = ProcessorTime() - cpu0;
    if (t < 0)
        return 1;
    std::printf("%.9f %.9f\n", t, cpu);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Seconds of the first open in a fresh process of this program (see
// FirstOpenChild), < 0 on failure; *process gets the seconds from the
// process's start to its end, *cpu the processor time of the open.
double FirstOpen(const Build& b, const std::string& file, double* process, double* cpu)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    char* const argv[] = {const_cast<char*>("qorfile_ab"), const_cast<char*>("--first-open"),
                          const_cast<char*>(b.path), const_cast<char*>(file.c_str()), nullptr};
    std::fflush(nullptr);
    pid_t pid = -1;
    const double t0 = Now();
    const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char text[64] = {};
    size_t have = 0;
    for (ssize_t r; spawned == 0 && have + 1 < sizeof text &&
                    (r = ::read(fds[0], text + have, sizeof text - 1 - have)) != 0;) {
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0)
            have += (size_t)r;
    }
    ::close(fds[0]);
    int status = 0;
    const bool ended = spawned == 0 && ::waitpid(pid, &status, 0) == pid;
    *process = Now() - t0;
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    char* end = nullptr;
    const double t = std::strtod(text, &end);
    char* cpuEnd = nullptr;
    *cpu = std::strtod(end, &cpuEnd);
    return end != text && cpuEnd != end ? t : -1;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Side {
    std::string name;
    std::function<double()> run;  // seconds, < 0 on failure
    std::function<bool()> prepare = [] { return true; };  // untimed, before each run
};

int Warmup()
{
    return std::getenv("AB_WARMUP") ? std::max(0, std::atoi(std::getenv("AB_WARMUP"))) : 3;
}

// Runs the sides in turns and prints each side's best and median and the
// ratios of each side to each later one.
struct Figures {
    std::vector<double> best, median;
};

bool Round(const char* what, const std::string& folder, std::vector<Side>& sides, int passes,
           Figures* figures = nullptr)
{
    const size_t n = sides.size();
    std::vector<std::vector<double>> times(n);
    const int warm = Warmup();
    for (int pass = -warm; pass < passes; ++pass) {
        for (size_t k = 0; k < n; ++k) {
            const size_t i = (size_t)(pass + warm + (int)k) % n;
            if (!sides[i].prepare()) {
                std::fprintf(stderr, "%s: preparing %s failed in %s\n", what, sides[i].name.c_str(), folder.c_str());
                return false;
            }
            const double t = sides[i].run();
            if (t < 0) {
                std::fprintf(stderr, "%s failed with %s in %s\n", what, sides[i].name.c_str(), folder.c_str());
                return false;
            }
            if (pass >= 0)
                times[i].push_back(t);
        }
    }
    std::printf("%-9s %-12s (%d passes, %d warm-up)\n", what, folder.c_str(), passes, warm);
    std::vector<double> best(n), median(n);
    for (size_t i = 0; i < n; ++i) {
        best[i] = *std::min_element(times[i].begin(), times[i].end());
        median[i] = Median(times[i]);
        std::printf("    %-6s best %10.3f ms  median %10.3f ms\n", sides[i].name.c_str(), best[i] * 1e3,
                    median[i] * 1e3);
    }
    for (size_t i = 0; i + 1 < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            std::printf("    %s/%-*s best %6.3f   median %6.3f\n", sides[i].name.c_str(),
                        (int)(11 - sides[i].name.size()), sides[j].name.c_str(), best[i] / best[j],
                        median[i] / median[j]);
    if (figures)
        *figures = {best, median};
    return true;
}

// Two files of a round (both builds', or the floor's and B's), byte for byte.
bool SameBytes(const char* what, const std::string& a, const std::string& b)
{
    const std::vector<unsigned char> x = ReadAll(a), y = ReadAll(b);
    if (x.empty() || x != y) {
        size_t at = 0;
        while (at < x.size() && at < y.size() && x[at] == y[at])
            ++at;
        std::printf("    %s: the files DIFFER (sizes %zu and %zu, first difference at byte %zu)\n", what, x.size(),
                    y.size(), at);
        return false;
    }
    std::printf("    %s: the same %zu bytes\n", what, x.size());
    return true;
}

bool Chosen(const char* round)
{
    const char* list = std::getenv("AB_ROUNDS");
    if (!list || !*list)
        return true;
    const std::string s = std::string(",") + list + ",";
    return s.find(std::string(",") + round + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--first-open") == 0)
        return FirstOpenChild(argv[2], argv[3]);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <libvt5.so A> <libvt5.so B> <folder>...\n", argv[0]);
        return 2;
    }
    Build builds[2];
    builds[0].path = argv[1];
    builds[1].path = argv[2];
    if (!Load(builds[0]) || !Load(builds[1]))
        return 1;
    std::printf("A = %s\nB = %s\n", builds[0].path, builds[1].path);
    std::fflush(stdout);
    const Frames small(16, 64), tiny(1, 8);
    const int passes = std::getenv("AB_PASSES") ? std::max(1, std::atoi(std::getenv("AB_PASSES"))) : 21;
    bool same = true;
    // The deflated rounds come first, for every folder: their children then
    // start from a heap that no other round grew.
    for (int step = 0; step < 2 * (argc - 3); ++step) {
        const int arg = 3 + step % (argc - 3);
        const bool deflatedStep = step < argc - 3;
        char made[4096];
        std::snprintf(made, sizeof made, "%s/qorfile_ab_XXXXXX", argv[arg]);
        if (!::mkdtemp(made)) {
            std::perror(argv[arg]);
            return 1;
        }
        const std::string dir = made;
        const std::string folder = argv[arg];
        const auto file = [&](const std::string& name) { return dir + "/" + name; };
        const auto sidesOf = [&](auto&& run) {
            std::vector<Side> sides;
            for (int k = 0; k < 2; ++k)
                sides.push_back({k == 0 ? "A" : "B", [&, k, run] { return run(builds[k], k); }});
            return sides;
        };
        bool ok = true;
        if (ok && !deflatedStep && Chosen("appends")) {
            std::vector<Side> sides = sidesOf([&](const Build& b, int k) {
                return Appends(b, file("a" + std::to_string(k) + ".vt5"), small, 1000, false);
            });
            ok = Round("appends", folder, sides, passes);
            same = SameBytes("A and B", file("a0.vt5"), file("a1.vt5")) && same;
        }
        if (ok && deflatedStep && Chosen("deflated")) {
            std::vector<Side> sides = sidesOf([&](const Build& b, int k) {
                return InChild([&] { return Appends(b, file("d" + std::to_string(k) + ".vt5"), small, 1000, true); });
            });
            KeptStreamPeer peer;
            sides.push_back({"peer", [&] { return InChild([&] { return peer.Run(file("d_peer.bin"), small, 1000); }); }});
            ok = Round("deflated", folder, sides, passes);
            same = SameBytes("A and B", file("d0.vt5"), file("d1.vt5")) && same;
        }
        const std::string base = file("base.vt5");
        if (ok && !deflatedStep && (Chosen("wb100") || Chosen("wb2m")))
            ok = Appends(builds[1], base, small, 10, false) >= 0;
        for (const auto& [name, size] : {std::pair<const char*, size_t>{"wb100", 100}, {"wb2m", 2u << 20}}) {
            if (!ok || deflatedStep || !Chosen(name))
                continue;
            std::vector<Side> sides = sidesOf(
                [&, size = size](const Build& b, int k) { return WriteBack(b, file("w" + std::to_string(k) + ".vt5"), size); });
            for (int k = 0; k < 2; ++k)
                sides[(size_t)k].prepare = [&, k] { return CopySynced(base, file("w" + std::to_string(k) + ".vt5")); };
            // The floor writes what build B writes.
            if (!CopySynced(base, file("w1.vt5")) || WriteBack(builds[1], file("w1.vt5"), size) < 0) {
                ok = false;
                break;
            }
            const WriteBackFloor floor(ReadAll(base), ReadAll(file("w1.vt5")));
            if (!floor.ok) {
                std::fprintf(stderr, "%s: the file B wrote does not extend the file\n", name);
                ok = false;
                break;
            }
            sides.push_back({"floor", [&] { return floor.Run(file("wf.vt5"), true); },
                             [&] { return CopySynced(base, file("wf.vt5")); }});
            sides.push_back({"writes", [&] { return floor.Run(file("ww.vt5"), false); },
                             [&] { return CopySynced(base, file("ww.vt5")); }});
            Figures f;
            ok = Round(name, folder, sides, passes * 3, &f);
            // What each build spends beyond the least its design must do: A
            // (which keeps the rules) over the floor, B (which extends the
            // file by its writes) over the writes alone.
            if (ok)
                std::printf("    A-floor      best %7.3f ms  median %7.3f ms\n"
                            "    B-writes     best %7.3f ms  median %7.3f ms\n"
                            "    (A-floor)/(B-writes) best %6.3f   median %6.3f\n",
                            (f.best[0] - f.best[2]) * 1e3, (f.median[0] - f.median[2]) * 1e3,
                            (f.best[1] - f.best[3]) * 1e3, (f.median[1] - f.median[3]) * 1e3,
                            (f.best[0] - f.best[2]) / (f.best[1] - f.best[3]),
                            (f.median[0] - f.median[2]) / (f.median[1] - f.median[3]));
            same = SameBytes("A and B", file("w0.vt5"), file("w1.vt5")) && same;
            same = SameBytes("floor and B", file("wf.vt5"), file("w1.vt5")) && same;
            same = SameBytes("writes and B", file("ww.vt5"), file("w1.vt5")) && same;
        }
        // A write-back of one tag into files that list more and more tags:
        // what it reads of the file beside the new chunks must not grow
        // with the tags listed.
        for (const auto& [name, tags] :
             {std::pair<const char*, unsigned>{"wb-tags1", 1}, {"wb-tags100", 100}, {"wb-tags10k", 10000}}) {
            if (!ok || deflatedStep || !Chosen(name))
                continue;
            const std::string tagged = file(std::string(name) + ".vt5");
            if (!(ok = MakeTagged(builds[1], tagged, small, 100, tags))) {
                std::fprintf(stderr, "%s: build B made no file of %u tags\n", name, tags);
                break;
            }
            std::vector<Side> sides = sidesOf(
                [&](const Build& b, int k) { return WriteBack(b, file("t" + std::to_string(k) + ".vt5"), 100); });
            for (int k = 0; k < 2; ++k)
                sides[(size_t)k].prepare = [&, k] { return CopySynced(tagged, file("t" + std::to_string(k) + ".vt5")); };
            ok = Round(name, folder, sides, passes * 3);
            same = SameBytes("A and B", file("t0.vt5"), file("t1.vt5")) && same;
            std::filesystem::remove(tagged);
        }
        // The close of an acquisition that stores the host's tags: the
        // handle is opened, given its frames and tags, and its new file's
        // folder synced untimed; the close alone is timed.
        for (const auto& [name, tags] :
             {std::pair<const char*, unsigned>{"close-tags30", 30}, {"close-tags1k", 1000}}) {
            if (!ok || deflatedStep || !Chosen(name))
                continue;
            QORFILEHANDLE open[2] = {0, 0};
            std::vector<Side> sides = sidesOf([&](const Build& b, int k) {
                const double t0 = Now();
                const QORFILEHANDLE h = open[k];
                open[k] = 0;
                return h != 0 && b.close(h) == 0 ? Now() - t0 : -1;
            });
            for (int k = 0; k < 2; ++k)
                sides[(size_t)k].prepare = [&, k, tags = tags] {
                    const std::string path = file("c" + std::to_string(k) + ".vt5");
                    open[k] = OpenTagged(builds[k], path, small, 10, tags);
                    return open[k] != 0 && SyncPath(dir, O_RDONLY | O_DIRECTORY);
                };
            // The floors finish the file build B made.
            {
                const QORFILEHANDLE h = OpenTagged(builds[1], file("c1.vt5"), small, 10, tags);
                if (h == 0 || builds[1].close(h) != 0) {
                    ok = false;
                    break;
                }
            }
            const CloseFloor floor(ReadAll(file("c1.vt5")));
            if (!floor.ok) {
                std::fprintf(stderr, "%s: no tag chunk in the file B wrote\n", name);
                ok = false;
                break;
            }
            sides.push_back({"held", [&] { return floor.Run(file("ch.vt5"), true); },
                             [&] { return floor.Prepare(file("ch.vt5")); }});
            sides.push_back({"plain", [&] { return floor.Run(file("cp.vt5"), false); },
                             [&] { return floor.Prepare(file("cp.vt5")); }});
            ok = Round(name, folder, sides, passes * 3);
            same = SameBytes("A and B", file("c0.vt5"), file("c1.vt5")) && same;
            same = SameBytes("held and B", file("ch.vt5"), file("c1.vt5")) && same;
            same = SameBytes("plain and B", file("cp.vt5"), file("c1.vt5")) && same;
        }
        // A file of `frames` tiny frames, made by build B, for the open rounds.
        const auto makeByB = [&](const char* name, const std::string& path, unsigned frames) {
            const double made = Appends(builds[1], path, tiny, frames, false);
            if (made < 0)
                return false;
            std::printf("%s: %u frames made by B in %.2f s\n", name, frames, made);
            return true;
        };
        for (const auto& [name, frames] :
             {std::pair<const char*, unsigned>{"open10", 10}, {"open1k", 1000}, {"open100k", 100000}}) {
            if (!ok || deflatedStep || !Chosen(name))
                continue;
            const std::string path = file(std::string(name) + ".vt5");
            if (!(ok = makeByB(name, path, frames)))
                break;
            const std::wstring w = Wide(path);
            std::vector<Side> sides = sidesOf([&](const Build& b, int) { return OpenClose(b, w); });
            ok = Round(name, folder, sides, passes * 3);
            std::filesystem::remove(path);
        }
        for (const auto& [name, frames] : {std::pair<const char*, unsigned>{"first100k", 100000}, {"first300k", 300000}}) {
            if (!ok || deflatedStep || !Chosen(name))
                continue;
            const std::string path = file(std::string(name) + ".vt5");
            if (!(ok = makeByB(name, path, frames)))
                break;
            std::vector<double> process[2], cpu[2];
            std::vector<Side> sides = sidesOf([&](const Build& b, int k) {
                double whole = 0, used = 0;
                const double t = FirstOpen(b, path, &whole, &used);
                process[k].push_back(whole);
                cpu[k].push_back(used);
                return t;
            });
            ok = Round(name, folder, sides, passes * 3);
            std::filesystem::remove(path);
            if (!ok)
                break;
            // The processor times and process times of the timed passes
            // (the last of each side).
            for (const auto& [what, times] : {std::pair<const char*, std::vector<double>*>{"cpu", cpu}, {"process", process}}) {
                double best[2], median[2];
                for (int k = 0; k < 2; ++k) {
                    const std::vector<double> timed(times[k].end() - passes * 3, times[k].end());
                    best[k] = *std::min_element(timed.begin(), timed.end());
                    median[k] = Median(timed);
                    std::printf("    %s %-7s best %10.3f ms  median %10.3f ms\n", k ? "B" : "A", what, best[k] * 1e3,
                                median[k] * 1e3);
                }
                std::printf("    A/B %-7s best %6.3f   median %6.3f\n", what, best[0] / best[1], median[0] / median[1]);
            }
        }
        std::fflush(stdout);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (!ok)
            return 1;
    }
    return same ? 0 : 3;
}
