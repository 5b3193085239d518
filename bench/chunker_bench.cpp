// Writes 256 frames of 4 MiB as two-part chunks (8-byte time + frame) and
// reads them back by name, beside the same bytes written and read with plain
// stdio in the same run: the counters give both throughputs and their ratio
// (plain time / chunker time; 1.0 means as fast as plain stdio).
// BM_ReadOneOfMany shows the cost of reading one chunk as the map grows.
// BM_OpenVsMapRead opens a container read-only beside a plain read of its map
// chunk's bytes (open, pread into a fresh buffer, close) in the same run, and
// times closing and destroying it. BM_DamagedMapOpen and BM_DamagedMapRepair
// take a file whose map took damage after its writer closed it (no entry
// leads to its chunk): what a reader's open of it costs (its refusal, or
// the open and a read of every entry where the open gives the file), and
// what its repair costs.
// BM_SmallAppends writes 1,000 small frames beside write() of the same bytes.
// BM_CutShortOpen opens a file whose last append was cut short beside the
// same file before the append. BM_LostHeaderOpen opens a file crafted to
// hold a map header at every block after a lost header beside a plain read
// of its bytes, at two sizes.
// The files go to a scratch folder in /dev/shm when it exists, else /tmp;
// VT5_BENCH_DIR overrides (vt5bench::Scratch, which removes it however the
// program ends).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileChunkerMap.h"

namespace {

constexpr int kFrames = 256;
constexpr size_t kFrameBytes = size_t(4) << 20;

struct Workspace {
    Workspace() : scratch("chunker_bench")
    {
        frame.resize(kFrameBytes);
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    }
    std::string file(const char* name) const { return scratch.file(name); }
    std::wstring wfile(const char* name) const { return scratch.wfile(name); }
    vt5bench::Scratch scratch;
    std::vector<unsigned char> frame;
};

Workspace& ws()
{
    static Workspace w;
    return w;
}

std::string frameName(int i)
{
    CKzStringA n;
    n.Format("ImageDataSeq|%i!", i);
    return n.GetString();
}

void writeChunker(const std::wstring& path, int frames)
{
    CKzFileChunker c;
    CKzStringA v("Ver3.0", 0);
    if (c.Initialize_File(path.c_str(), false, false, v) != 0)
        std::abort();
    for (int i = 0; i < frames; ++i) {
        const u64 t = 1000u + i;
        if (c.SetChunk(&t, 8, ws().frame.data(), static_cast<unsigned>(kFrameBytes), frameName(i).c_str()) != 0)
            std::abort();
    }
    if (c.Finalize() != 0)
        std::abort();
}

void writeStdio(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    for (int i = 0; i < kFrames; ++i) {
        const u64 t = 1000u + i;
        if (std::fwrite(&t, 1, 8, f) != 8 || std::fwrite(ws().frame.data(), 1, kFrameBytes, f) != kFrameBytes)
            std::abort();
    }
    std::fclose(f);
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Throughputs and ratio (plain time / chunker time) from the best and the
// median pass of each method: the best pass is the one least disturbed by
// other load on the machine.
void report(benchmark::State& state, std::vector<double> plain, std::vector<double> ours)
{
    std::sort(plain.begin(), plain.end());
    std::sort(ours.begin(), ours.end());
    const double bytes = double(kFrames) * (kFrameBytes + 8);
    const double gib = double(1 << 30);
    state.counters["Stdio_GiBps_best"] = bytes / plain.front() / gib;
    state.counters["Chunker_GiBps_best"] = bytes / ours.front() / gib;
    state.counters["Ratio_best"] = plain.front() / ours.front();
    state.counters["Ratio_median"] = plain[plain.size() / 2] / ours[ours.size() / 2];
}

// Each iteration writes the frames once with stdio and once as chunks, in
// alternating order, each into a file removed beforehand.
void BM_WriteFrames(benchmark::State& state)
{
    std::vector<double> plain, ours;
    bool stdioFirst = true;
    for (auto _ : state) {
        double pair = 0;
        for (int k = 0; k < 2; ++k) {
            const bool doStdio = (k == 0) == stdioFirst;
            std::remove(ws().file(doStdio ? "frames.raw" : "frames.vt5").c_str());
            const auto t0 = std::chrono::steady_clock::now();
            if (doStdio)
                writeStdio(ws().file("frames.raw"));
            else
                writeChunker(ws().wfile("frames.vt5"), kFrames);
            const double t = seconds(t0, std::chrono::steady_clock::now());
            (doStdio ? plain : ours).push_back(t);
            pair += t;
        }
        stdioFirst = !stdioFirst;
        state.SetIterationTime(pair);
    }
    report(state, plain, ours);
}

// Each iteration reads every frame back once from each file: by name from
// the container, by offset from the plain file.
void BM_ReadFrames(benchmark::State& state)
{
    writeStdio(ws().file("frames.raw"));
    writeChunker(ws().wfile("frames.vt5"), kFrames);
    CKzByteArray data(4096);
    std::vector<unsigned char> buf(kFrameBytes + 8);
    std::vector<std::string> names;
    for (int i = 0; i < kFrames; ++i)
        names.push_back(frameName(i));
    std::vector<double> plain, ours;
    bool stdioFirst = true;
    for (auto _ : state) {
        double pair = 0;
        for (int k = 0; k < 2; ++k) {
            const bool doStdio = (k == 0) == stdioFirst;
            const auto t0 = std::chrono::steady_clock::now();
            if (doStdio) {
                FILE* f = std::fopen(ws().file("frames.raw").c_str(), "rb");
                if (!f)
                    std::abort();
                for (int i = 0; i < kFrames; ++i) {
                    if (fseeko(f, static_cast<off_t>(i) * (kFrameBytes + 8), SEEK_SET) != 0 ||
                        std::fread(buf.data(), 1, buf.size(), f) != buf.size())
                        std::abort();
                }
                std::fclose(f);
                benchmark::DoNotOptimize(buf.data());
            } else {
                CKzFileChunker c;
                CKzStringA v;
                if (c.Initialize_File(ws().wfile("frames.vt5").c_str(), true, true, v) != 0)
                    std::abort();
                for (int i = 0; i < kFrames; ++i)
                    if (c.GetChunk(data, names[i].c_str()) != 0 || data.GetSize() != kFrameBytes + 8)
                        std::abort();
                c.Finalize();
                benchmark::DoNotOptimize(data.GetData());
            }
            const double t = seconds(t0, std::chrono::steady_clock::now());
            (doStdio ? plain : ours).push_back(t);
            pair += t;
        }
        stdioFirst = !stdioFirst;
        state.SetIterationTime(pair);
    }
    report(state, plain, ours);
}

// Reading one small chunk by name while the container holds more and more chunks.
void BM_ReadOneOfMany(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const std::wstring path = ws().wfile("many.vt5");
    {
        CKzFileChunker c;
        CKzStringA v("Ver3.0", 0);
        if (c.Initialize_File(path.c_str(), false, false, v) != 0)
            std::abort();
        for (int i = 0; i < count; ++i) {
            const u64 t = i;
            if (c.SetChunk(&t, 8, frameName(i).c_str()) != 0)
                std::abort();
        }
        c.Finalize();
    }
    CKzFileChunker c;
    CKzStringA v;
    if (c.Initialize_File(path.c_str(), true, true, v) != 0)
        std::abort();
    CKzByteArray data(4096);
    const std::string name = frameName(count / 2);
    for (auto _ : state) {
        if (c.GetChunk(data, name.c_str()) != 0)
            std::abort();
        benchmark::DoNotOptimize(data.GetData());
    }
    c.Finalize();
}


void le32(std::vector<unsigned char>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void le64(std::vector<unsigned char>& b, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

const char kSigName[] = "VT5 FILE SIGNATURE CHUNK NAME01!";
const char kMapName[] = "VT5 FILEMAP SIGNATURE NAME 0001!";
const char kMapSig[] = "VT5 CHUNK MAP SIGNATURE 0000001!";

// Appends the map chunk (entries listed in descending name order) and the
// trailer to the file bytes f; returns the offset and length of its data.
std::pair<uint64_t, uint64_t> appendMap(std::vector<unsigned char>& f, const std::map<std::string, uint64_t>& entries)
{
    f.resize((f.size() + 4095) / 4096 * 4096, 0);
    const uint64_t mapAt = f.size();
    std::vector<unsigned char> data;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        data.insert(data.end(), it->first.begin(), it->first.end());
        le64(data, it->second);
        le64(data, 8);
    }
    data.insert(data.end(), kMapSig, kMapSig + 32);
    le64(data, mapAt);
    const size_t fixed = 48 + data.size() + 40;
    data.resize(data.size() + (4096 - fixed % 4096) % 4096, 0);
    data.insert(data.end(), kMapSig, kMapSig + 32);
    le64(data, mapAt);
    le32(f, 0x0ABECEDA);
    le32(f, 32);
    le64(f, data.size());
    f.insert(f.end(), kMapName, kMapName + 32);
    f.insert(f.end(), data.begin(), data.end());
    return {mapAt + 48, data.size()};
}

std::vector<unsigned char> signatureBlock()
{
    std::vector<unsigned char> f;
    le32(f, 0x0ABECEDA);
    le32(f, 32);
    le64(f, 64);
    f.insert(f.end(), kSigName, kSigName + 32);
    const char version[] = "Ver3.0";
    f.insert(f.end(), version, version + 6);
    f.resize(4096, 0);
    return f;
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& f)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || std::fwrite(f.data(), 1, f.size(), out) != f.size())
        std::abort();
    std::fclose(out);
}

// Opening read-only against a plain read of the map's bytes; the counters
// give open / plain read (best and median pass) and the cost of closing and
// destroying the container per chunk.
void BM_OpenVsMapRead(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    // A map as a writer of frames leaves it: names sharing their first 13
    // characters; the entries' chunks are not read by opening.
    std::vector<unsigned char> f = signatureBlock();
    std::map<std::string, uint64_t> entries;
    for (int i = 0; i < count; ++i)
        entries[frameName(i)] = 4096u * (i + 1);
    const auto [dataAt, dataLength] = appendMap(f, entries);
    const std::string path = ws().file("open.vt5");
    writeBytes(path, f);
    const std::wstring wpath(path.begin(), path.end());

    std::vector<double> plain, open, close, walk;
    bool plainFirst = true;
    for (auto _ : state) {
        {
            // The map's own work alone: its bytes already read (in cache, as
            // after the read), walked and checked into a map.
            const int fd = ::open(path.c_str(), O_RDONLY);
            std::unique_ptr<char[]> buf(new char[dataLength]);
            if (fd < 0 || pread(fd, buf.get(), dataLength, static_cast<off_t>(dataAt)) != ssize_t(dataLength))
                std::abort();
            ::close(fd);
            CKzFileChunkerMap m;
            const auto t0 = std::chrono::steady_clock::now();
            if (m.parse(std::move(buf), dataLength) != 0 || m.size() != size_t(count))
                std::abort();
            walk.push_back(seconds(t0, std::chrono::steady_clock::now()));
        }
        double pair = 0;
        for (int k = 0; k < 2; ++k) {
            const bool doPlain = (k == 0) == plainFirst;
            if (doPlain) {
                const auto t0 = std::chrono::steady_clock::now();
                const int fd = ::open(path.c_str(), O_RDONLY);
                std::unique_ptr<char[]> buf(new char[dataLength]);
                if (fd < 0 || pread(fd, buf.get(), dataLength, static_cast<off_t>(dataAt)) != ssize_t(dataLength))
                    std::abort();
                ::close(fd);
                benchmark::DoNotOptimize(buf.get());
                buf.reset();
                const double t = seconds(t0, std::chrono::steady_clock::now());
                plain.push_back(t);
                pair += t;
            } else {
                const auto t0 = std::chrono::steady_clock::now();
                auto* c = new CKzFileChunker;
                CKzStringA v;
                if (c->Initialize_File(wpath.c_str(), true, true, v) != 0 || c->GetChunkCount() != size_t(count))
                    std::abort();
                const auto t1 = std::chrono::steady_clock::now();
                c->Finalize();
                delete c;
                const auto t2 = std::chrono::steady_clock::now();
                open.push_back(seconds(t0, t1));
                close.push_back(seconds(t1, t2));
                pair += seconds(t0, t2);
            }
        }
        plainFirst = !plainFirst;
        state.SetIterationTime(pair);
    }
    std::sort(plain.begin(), plain.end());
    std::sort(open.begin(), open.end());
    std::sort(close.begin(), close.end());
    std::sort(walk.begin(), walk.end());
    state.counters["MapWalk_us_best"] = walk.front() * 1e6;
    state.counters["MapBytes"] = double(dataLength);
    state.counters["Open_us_best"] = open.front() * 1e6;
    state.counters["MapRead_us_best"] = plain.front() * 1e6;
    state.counters["OpenPerMapRead_best"] = open.front() / plain.front();
    state.counters["OpenPerMapRead_median"] = open[open.size() / 2] / plain[plain.size() / 2];
    state.counters["Open_ns_per_chunk"] = open.front() * 1e9 / count;
    state.counters["Close_ns_per_chunk"] = close.front() * 1e9 / count;
}

// A file the container wrote, `count` chunks of one block each, whose map
// took damage afterwards: no entry leads to its chunk any more, half of them
// one byte into their chunk's header, half to the header of the chunk
// written before theirs (a chunk of another name). Its version is not a VT5
// file's, so the repair takes it as the container's own (a VT5 file's repair
// would also ask whether the VT5 reader opens it). Made once per count; the
// path is returned.
std::string damagedMapFile(int count)
{
    const std::string name = "damaged" + std::to_string(count) + ".vt5";
    const std::string path = ws().file(name.c_str());
    if (std::filesystem::exists(path))
        return path;
    {
        CKzFileChunker c;
        CKzStringA v("ChunkerBench", 0);
        if (c.Initialize_File(ws().wfile(name.c_str()).c_str(), false, false, v) != 0)
            std::abort();
        for (int i = 0; i < count; ++i) {
            const u64 t = i;
            if (c.SetChunk(&t, 8, ("C" + std::to_string(i) + "!").c_str()) != 0)
                std::abort();
        }
        if (c.Finalize() != 0)
            std::abort();
    }
    std::vector<unsigned char> f(std::filesystem::file_size(path));
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || pread(fd, f.data(), f.size(), 0) != ssize_t(f.size()))
            std::abort();
        ::close(fd);
    }
    // The trailer's last 8 bytes give the map chunk's header; its data (after
    // the 32-byte name field) lists name, offset and size up to the signature.
    uint64_t mapAt = 0;
    std::memcpy(&mapAt, f.data() + f.size() - 8, 8);
    size_t at = mapAt + 48;
    int entry = 0;
    while (at + 32 <= f.size() && std::memcmp(f.data() + at, kMapSig, 32) != 0) {
        const void* bang = std::memchr(f.data() + at, '!', f.size() - at);
        if (!bang)
            std::abort();
        const size_t offsetAt = static_cast<const unsigned char*>(bang) - f.data() + 1;
        uint64_t o = 0;
        std::memcpy(&o, f.data() + offsetAt, 8);
        o = entry % 2 ? o - CKzFileChunker::eBlock : o + 1;
        std::memcpy(f.data() + offsetAt, &o, 8);
        at = offsetAt + 16;
        ++entry;
    }
    if (entry != count)
        std::abort();
    writeBytes(path, f);
    return path;
}

// What a reader meets on that file: each iteration opens it read-only and,
// where the open gives the file, reads every entry of its map. Refused is 1
// where the open refuses the file (the rest of the row is then the cost of
// that answer), Read the entries that read as chunks; ns_per_entry is the
// time over the map's entries.
void BM_DamagedMapOpen(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const std::string path = damagedMapFile(count);
    const std::wstring wpath(path.begin(), path.end());
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back("C" + std::to_string(i) + "!");
    CKzByteArray data(64);
    int refused = 0, read = 0;
    for (auto _ : state) {
        CKzFileChunker c;
        CKzStringA v;
        const int opened = c.Initialize_File(wpath.c_str(), true, true, v);
        refused = opened == KZ_ERR_NOT_FOUND;
        read = 0;
        if (opened == 0) {
            for (const std::string& n : names)
                read += c.GetChunk(data, n.c_str()) == 0;
        }
        c.Finalize();
        if (opened != 0 && !refused) {
            state.SkipWithError(("the open gave " + std::to_string(opened)).c_str());
            break;
        }
    }
    state.counters["Refused"] = refused;
    state.counters["Read"] = read;
    state.counters["ns_per_entry"] =
        benchmark::Counter(double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The repair of that file (CKzFileChunker::CreateMissingChunkMap, as the
// repair command runs it: a read-only open, which may refuse the map, the
// repair and the close), each iteration on a fresh copy at the same path;
// only the repair is timed. It must write a new map. ns_per_entry is the
// repair's time over the chunks it files.
void BM_DamagedMapRepair(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const std::string source = damagedMapFile(count);
    const std::string path = ws().file("repaired.vt5");
    const std::wstring wpath(path.begin(), path.end());
    for (auto _ : state) {
        std::error_code ec;
        std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            state.SkipWithError(("copy: " + ec.message()).c_str());
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        CKzFileChunker c;
        CKzStringA v;
        CKzFileChunker::SRepairReport report;
        const int opened = c.Initialize_File(wpath.c_str(), true, false, v);
        int repaired = opened;
        if (opened == 0 || opened == KZ_ERR_NOT_FOUND)
            repaired = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
        const int closed = c.Finalize();
        state.SetIterationTime(seconds(t0, std::chrono::steady_clock::now()));
        if (repaired != 0 || closed != 0 || !report.bWritten) {
            state.SkipWithError(("the repair gave " + std::to_string(repaired) + ", the close " +
                                 std::to_string(closed) + (report.bWritten ? "" : ", no map written"))
                                    .c_str());
            break;
        }
    }
    std::filesystem::remove(path);
    state.counters["FileBytes"] = double(std::filesystem::file_size(source));
    state.counters["ns_per_entry"] =
        benchmark::Counter(double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

// Small appends: 1,000 frames of 4 KiB (a 64 x 64 frame of 8 bits) with
// their 8-byte times, as two-part chunks of two blocks each, beside the
// same file bytes written by plain write() in the same run: one write of
// the two blocks per frame (the peer), and two positioned writes per frame
// (the floor: the least a chunk that a kill must not leave half-made can
// cost; the container's second write puts the magic in place). Every side
// opens a new file, writes the signature block first, and syncs the file
// at the end. Ratio_* = peer time / container time.
constexpr int kSmall = 1000;
constexpr size_t kSmallFrame = 4096;

double syncAndTime(const std::string& path, std::chrono::steady_clock::time_point t0)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0)
        std::abort();
    ::close(fd);
    return seconds(t0, std::chrono::steady_clock::now());
}

void BM_SmallAppends(benchmark::State& state)
{
    // The bytes of each chunk as the container lays them out.
    std::vector<unsigned char> chunks(size_t(kSmall) * 2 * 4096, 0);
    for (int i = 0; i < kSmall; ++i) {
        unsigned char* c = chunks.data() + size_t(i) * 2 * 4096;
        const std::string n = frameName(i);
        const u32 magic = 0x0ABECEDAu, nf = static_cast<u32>(4096 - 16 - 8);
        const u64 dl = 8 + kSmallFrame, t = 1000u + i;
        std::memcpy(c, &magic, 4);
        std::memcpy(c + 4, &nf, 4);
        std::memcpy(c + 8, &dl, 8);
        std::memcpy(c + 16, n.data(), n.size());
        std::memcpy(c + 4096 - 8, &t, 8);
        std::memcpy(c + 4096, ws().frame.data(), kSmallFrame);
    }
    std::vector<unsigned char> signature(4096, 0);
    std::vector<std::string> names;
    for (int i = 0; i < kSmall; ++i)
        names.push_back(frameName(i));
    std::vector<double> peer, floor, ours;
    int order = 0;
    for (auto _ : state) {
        double all = 0;
        for (int k = 0; k < 3; ++k) {
            const int which = (k + order) % 3;
            const std::string path = ws().file(which == 0 ? "small.vt5" : "small.raw");
            std::remove(path.c_str());
            const auto t0 = std::chrono::steady_clock::now();
            if (which == 0) {
                CKzFileChunker c;
                CKzStringA v("Ver3.0", 0);
                if (c.Initialize_File(ws().wfile("small.vt5").c_str(), false, false, v) != 0)
                    std::abort();
                for (int i = 0; i < kSmall; ++i) {
                    const u64 t = 1000u + i;
                    if (c.SetChunk(&t, 8, ws().frame.data(), static_cast<unsigned>(kSmallFrame),
                                   names[i].c_str()) != 0)
                        std::abort();
                }
                if (c.Finalize() != 0)
                    std::abort();
            } else {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                if (fd < 0 || ::write(fd, signature.data(), 4096) != 4096)
                    std::abort();
                for (int i = 0; i < kSmall; ++i) {
                    const unsigned char* c = chunks.data() + size_t(i) * 2 * 4096;
                    const off_t at = off_t(4096) * (1 + 2 * i);
                    if (which == 1) {
                        if (::write(fd, c, 2 * 4096) != 2 * 4096)
                            std::abort();
                    } else if (::pwrite(fd, c, 2 * 4096, at) != 2 * 4096 || ::pwrite(fd, c, 4, at) != 4) {
                        std::abort();
                    }
                }
                ::close(fd);
            }
            const double t = syncAndTime(path, t0);
            (which == 0 ? ours : which == 1 ? peer : floor).push_back(t);
            all += t;
        }
        order = (order + 1) % 3;
        state.SetIterationTime(all);
    }
    std::sort(peer.begin(), peer.end());
    std::sort(floor.begin(), floor.end());
    std::sort(ours.begin(), ours.end());
    state.counters["Ratio_write_best"] = peer.front() / ours.front();
    state.counters["Ratio_write_median"] = peer[peer.size() / 2] / ours[ours.size() / 2];
    state.counters["Ratio_floor_best"] = floor.front() / ours.front();
    state.counters["Ratio_floor_median"] = floor[floor.size() / 2] / ours[ours.size() / 2];
    state.counters["Floor_vs_write_median"] = peer[peer.size() / 2] / floor[floor.size() / 2];
}

// Per iteration, time(0) and time(1), each giving the seconds it timed, in
// an order that turns from one iteration to the next so that neither
// always goes first; the iteration takes their sum. The median of each.
template <class Time>
std::array<double, 2> medianPair(benchmark::State& state, const Time& time)
{
    std::vector<double> times[2];
    int first = 0;
    for (auto _ : state) {
        double pair = 0;
        for (int k = 0; k < 2; ++k) {
            const int which = (k + first) % 2;
            const double t = time(which);
            times[which].push_back(t);
            pair += t;
        }
        first = 1 - first;
        state.SetIterationTime(pair);
    }
    std::array<double, 2> median{};
    for (int which = 0; which < 2; ++which) {
        std::sort(times[which].begin(), times[which].end());
        median[which] = times[which][times[which].size() / 2];
    }
    return median;
}

// An open of a file whose last append was cut short (it ends in a chunk
// that no map names and a block of zeros, as a killed tag write-back leaves
// it) beside the open of the same file before that append, in the same
// run: the cut file is read through the last good map on its chain of
// chunks, which costs one header read per chunk. `count` chunks of one
// block each (the most chunks a file of its size can hold);
// Ratio_cut_to_finished is the median cut open over the median finished open.
void BM_CutShortOpen(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const std::wstring finished = ws().wfile("finished.vt5"), cut = ws().wfile("cut.vt5");
    {
        CKzFileChunker c;
        CKzStringA v("Ver3.0", 0);
        if (c.Initialize_File(finished.c_str(), false, false, v) != 0)
            std::abort();
        for (int i = 0; i < count; ++i) {
            const u64 t = 1000u + i;
            if (c.SetChunk(&t, 8, frameName(i).c_str()) != 0)
                std::abort();
        }
        if (c.Finalize() != 0)
            std::abort();
    }
    // The cut append: a 1 MiB tag whose map never reached the file.
    std::vector<unsigned char> f;
    {
        const std::string p = ws().file("finished.vt5");
        f.resize(std::filesystem::file_size(p));
        const int fd = ::open(p.c_str(), O_RDONLY);
        if (fd < 0 || pread(fd, f.data(), f.size(), 0) != ssize_t(f.size()))
            std::abort();
        ::close(fd);
    }
    const std::string tag = "CustomData|Tag!";
    const size_t at = f.size(), data = (size_t(1) << 20) - 4096;
    f.resize(at + 4096 + data + 4096, 0);
    const u32 magic = 0x0ABECEDAu, field = static_cast<u32>(4096 - 16);
    const u64 length = data;
    std::memcpy(f.data() + at, &magic, 4);
    std::memcpy(f.data() + at + 4, &field, 4);
    std::memcpy(f.data() + at + 8, &length, 8);
    std::memcpy(f.data() + at + 16, tag.data(), tag.size());
    writeBytes(ws().file("cut.vt5"), f);

    const auto [finishedMedian, cutMedian] = medianPair(state, [&](int which) {
        const auto t0 = std::chrono::steady_clock::now();
        CKzFileChunker c;
        CKzStringA v;
        if (c.Initialize_File((which ? cut : finished).c_str(), true, true, v) != 0 ||
            c.GetChunkCount() != size_t(count))
            std::abort();
        const double t = seconds(t0, std::chrono::steady_clock::now());
        c.Finalize();
        return t;
    });
    state.counters["Finished_us_median"] = finishedMedian * 1e6;
    state.counters["Cut_us_median"] = cutMedian * 1e6;
    state.counters["Ratio_cut_to_finished"] = cutMedian / finishedMedian;
    state.counters["Cut_ns_per_chunk"] = cutMedian * 1e9 / count;
}

// An open of a file whose rest after a lost header is crafted to hold a
// map header at every block (a block of zeros where a header goes, then
// `count` blocks each under a map header whose data runs to the end of the
// file, its entries stopping at once), beside the plain read of the same
// bytes (open, pread of the whole file into a buffer in place, close) in the
// same run. The open reads the rest once: Ratio_open_to_pread stays the
// same as the file grows (a search that reads each header's extent would
// grow it with `count`).
void BM_LostHeaderOpen(benchmark::State& state)
{
    const uint64_t count = static_cast<uint64_t>(state.range(0));
    std::vector<unsigned char> f = signatureBlock();
    // A chunk of 8 bytes, and the map that names it.
    le32(f, 0x0ABECEDAu);
    le32(f, 4096 - 16 - 8);
    le64(f, 8);
    const std::string name = "S!";
    f.insert(f.end(), name.begin(), name.end());
    f.resize(2 * 4096, 0x11);
    std::memset(f.data() + 4096 + 16 + name.size(), 0, 4096 - 16 - name.size() - 8);
    appendMap(f, {{name, 4096}});
    const uint64_t start = f.size() + 4096, size = start + (count + 1) * 4096;
    f.resize(size, 0);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = start + i * 4096;
        std::memset(f.data() + at, 0x55, 4096);
        std::vector<unsigned char> h;
        le32(h, 0x0ABECEDAu);
        le32(h, 32);
        le64(h, size - at - 48);
        h.insert(h.end(), kMapName, kMapName + 32);
        const char entry[] = "Tag!";
        h.insert(h.end(), entry, entry + 4);
        h.resize(h.size() + 16, 0xFF);
        std::memcpy(f.data() + at, h.data(), h.size());
    }
    const std::string path = ws().file("lost.vt5");
    const std::wstring wpath(path.begin(), path.end());
    writeBytes(path, f);
    // The plain read's room, its pages touched before it is timed.
    std::vector<unsigned char> bytes(f.size(), 1);
    const auto [preadMedian, openMedian] = medianPair(state, [&](int which) {
        const auto t0 = std::chrono::steady_clock::now();
        if (which == 0) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || pread(fd, bytes.data(), f.size(), 0) != ssize_t(f.size()))
                std::abort();
            ::close(fd);
            benchmark::DoNotOptimize(bytes.data());
        } else {
            CKzFileChunker c;
            CKzStringA v;
            if (c.Initialize_File(wpath.c_str(), true, true, v) != 0)
                std::abort();
            c.Finalize();
        }
        return seconds(t0, std::chrono::steady_clock::now());
    });
    state.counters["Pread_us_median"] = preadMedian * 1e6;
    state.counters["Open_us_median"] = openMedian * 1e6;
    state.counters["Ratio_open_to_pread"] = openMedian / preadMedian;
    state.counters["File_MiB"] = double(f.size()) / (1 << 20);
}

BENCHMARK(BM_WriteFrames)->Iterations(vt5bench::passes(10))->UseManualTime();
BENCHMARK(BM_ReadFrames)->Iterations(vt5bench::passes(12))->UseManualTime();
BENCHMARK(BM_ReadOneOfMany)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenVsMapRead)->Arg(10)->Arg(1000)->Arg(100000)->Iterations(vt5bench::passes(40))->UseManualTime();
BENCHMARK(BM_SmallAppends)->Iterations(vt5bench::passes(30))->UseManualTime();
BENCHMARK(BM_CutShortOpen)->Arg(10)->Arg(1000)->Arg(10000)->Iterations(vt5bench::passes(20))->UseManualTime();
BENCHMARK(BM_LostHeaderOpen)->Arg(250)->Arg(4000)->Iterations(vt5bench::passes(20))->UseManualTime();
BENCHMARK(BM_DamagedMapOpen)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DamagedMapRepair)->Arg(1000)->Arg(10000)->Iterations(vt5bench::passes(5))->UseManualTime()->Unit(benchmark::kMillisecond);
