// Frames through the exported C interface beside their plain peers, measured
// in the same run on page-cache-resident files of 4 MiB frames:
//   BM_QorGetDataRaw       Qor_FileGetImageData of raw frames vs pread of the
//                          same bytes
//   BM_QorGetDataDeflated  Qor_FileGetImageData of deflated frames vs zlib
//                          uncompress alone on the same stored bytes (in memory)
//   BM_QorAppendRaw        Qor_FileAppendImageData of raw frames (and the
//                          close) vs write of the same bytes (and close)
//   BM_QorAppendSmall      1,000 frames of 64 x 64 x 8 bits through
//                          Qor_FileOpenForWrite, the close included, vs
//                          write of the produced file's bytes, one write per
//                          chunk; both sync their file at the close. Beside
//                          them the floor: the same chunks written as any
//                          crash-safe writer must (two positioned writes for
//                          a chunk over a page: the body with an unfinished
//                          mark, then its magic), also synced at the close
//   BM_QorAppendLayered    frames of 256 x 256 x 8 bits with two binary
//                          layers through Qor_FileCreateModifiedFile, the
//                          close included, vs compress2 of each layer's
//                          stored run-length bytes and write of everything;
//                          both sync their file at the close. Beside them
//                          the floor: the peer plus the making of each
//                          layer's run-length bytes from its mask
// Ratio = peer time / our time (1.0: as fast as the peer), from the best and
// the median of several passes, each frame's two operations in turns, timed
// in the thread's CPU time. Files go to a scratch folder in /dev/shm when it
// exists, else /tmp; VT5_BENCH_DIR overrides (vt5bench::Scratch).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_picture/CKzRLEPicBufAPI.h"
#include "gnr_system/CKzByteArray.h"
#include "vt5file/IKzImageFile.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/KzVT5Names.h"
#include "w32_qorfilesdk/QorFile.h"
#include "w32_qorfilesdk/SKzQorFileHandle.h"

namespace {

constexpr u32 kFrames = 16;
constexpr u32 kWidth = 2048, kHeight = 1024;  // 16-bit grey: 4 MiB a frame
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 2;
const int kPasses = vt5bench::passes(9);

struct Workspace {
    Workspace() : scratch("qorfile_bench")
    {
        if (!Qor_InitPicture(&frame, kWidth, kHeight, 16, 1) || !Qor_InitPicture(&buffer, kWidth, kHeight, 16, 1))
            std::abort();
        // A smooth picture with some noise: deflates to a fraction, as camera frames do.
        u32 x = 12345;
        for (u32 r = 0; r < kHeight; ++r)
            for (u32 c = 0; c < kWidth; ++c) {
                x = x * 1664525u + 1013904223u;
                const u16 v = (u16)(1000 + r + c / 2 + (x >> 28));
                std::memcpy(static_cast<u8*>(frame.pData) + ((size_t)r * kWidth + c) * 2, &v, 2);
            }
    }
    ~Workspace()
    {
        Qor_DestroyPicture(&frame);
        Qor_DestroyPicture(&buffer);
    }
    std::string file(const char* name) const { return scratch.file(name); }
    std::wstring wfile(const char* name) const { return scratch.wfile(name); }
    vt5bench::Scratch scratch;
    QORPICTURE frame{};
    QORPICTURE buffer{};
};

Workspace& ws()
{
    static Workspace w;
    return w;
}

double threadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// One frame's work of the peer and of ours, timed apart, in turns: which one
// goes first alternates, so neither always finds the caches as the other left
// them. Thread CPU time (user and system): the page-cache copies run in the
// system part, and time spent preempted by other load is left out.
template <class Peer, class Ours>
void inTurns(u32 turn, double& peerTime, double& ourTime, Peer peer, Ours ours)
{
    for (int step = 0; step < 2; ++step) {
        const bool doPeer = (step == 0) == (turn % 2 == 0);
        const double t0 = threadSeconds();
        if (doPeer)
            peer();
        else
            ours();
        (doPeer ? peerTime : ourTime) += threadSeconds() - t0;
    }
}

// A write handle for a new file of the bench's geometry and compression.
int openForWrite(const std::wstring& path, u32 compression)
{
    const int w = Qor_FileOpenForWrite(path.c_str());
    if (!w)
        std::abort();
    QORATTRIBUTES a{};
    a.uiWidth = kWidth;
    a.uiWidthBytes = kWidth * 2;
    a.uiHeight = kHeight;
    a.uiComp = 1;
    a.uiBpcInMemory = a.uiBpcSignificant = 16;
    a.uiCompression = compression;
    a.uiQuality = 100;  // zlib level 1
    if (SKzQorFileHandle::FileSetAttributes(w, &a) != 0)
        std::abort();
    return w;
}

void writeFile(const std::wstring& path, u32 compression)
{
    const int w = openForWrite(path, compression);
    for (u32 k = 0; k < kFrames; ++k)
        if (Qor_FileAppendImageData(w, &ws().frame, nullptr) != 0)
            std::abort();
    if (Qor_FileClose(w) != 0)
        std::abort();
}

int openForRead(const std::wstring& path)
{
    const int h = Qor_FileOpenForRead(path.c_str());
    if (!h)
        std::abort();
    return h;
}

void report(benchmark::State& state, std::vector<double> peer, std::vector<double> ours, double bytes)
{
    std::sort(peer.begin(), peer.end());
    std::sort(ours.begin(), ours.end());
    const double gib = double(1 << 30);
    state.counters["Peer_GiBps_best"] = bytes / peer.front() / gib;
    state.counters["Ours_GiBps_best"] = bytes / ours.front() / gib;
    state.counters["Ratio_best"] = peer.front() / ours.front();
    state.counters["Ratio_median"] = peer[peer.size() / 2] / ours[ours.size() / 2];
}

void BM_QorGetDataRaw(benchmark::State& state)
{
    const std::wstring path = ws().wfile("raw.vt5");
    writeFile(path, QOR_COMPRESSION_RAW);
    // Where each frame's bytes lie, for the plain reads of the same bytes.
    std::vector<u64> at(kFrames);
    {
        CKzFileChunker c;
        CKzStringA v;
        c.Initialize_File(path.c_str(), true, false, v);
        for (u32 k = 0; k < kFrames; ++k) {
            SKzChunkMapMember m;
            if (!c.GetMapMember(vt5names::Indexed(vt5names::kFrame, k).c_str(), m))
                std::abort();
            at[k] = m.uiOffset + 4096;  // the frame starts on the block after the time
        }
        c.Finalize();
    }
    const int fd = open(ws().file("raw.vt5").c_str(), O_RDONLY);
    const int h = openForRead(path);
    double info[4];
    std::vector<double> peer, ours;
    for (auto _ : state) {
        for (int pass = 0; pass < kPasses; ++pass) {
            double p = 0, o = 0;
            for (u32 f = 0; f < kFrames; ++f)
                inTurns(f + pass, p, o, [&] {
                    if (pread(fd, ws().buffer.pData, kFrameBytes, (off_t)at[f]) != (ssize_t)kFrameBytes)
                        std::abort();
                }, [&] {
                    if (Qor_FileGetImageData(h, f, &ws().buffer, info) != 0)
                        std::abort();
                });
            peer.push_back(p);
            ours.push_back(o);
        }
        benchmark::DoNotOptimize(ws().buffer.pData);
    }
    Qor_FileClose(h);
    close(fd);
    report(state, peer, ours, double(kFrames) * kFrameBytes);
}
BENCHMARK(BM_QorGetDataRaw)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QorGetDataDeflated(benchmark::State& state)
{
    const std::wstring path = ws().wfile("deflated.vt5");
    writeFile(path, QOR_COMPRESSION_DEFLATE);
    // The stored zlib streams, in memory, for uncompress alone.
    std::vector<std::vector<u8>> stored(kFrames);
    {
        CKzFileChunker c;
        CKzStringA v;
        c.Initialize_File(path.c_str(), true, false, v);
        CKzByteArray b;
        for (u32 k = 0; k < kFrames; ++k) {
            if (c.GetChunk(b, vt5names::Indexed(vt5names::kFrame, k).c_str()) != 0)
                std::abort();
            stored[k].assign(b.GetData() + 8, b.GetData() + b.GetSize());
        }
        c.Finalize();
    }
    const int h = openForRead(path);
    double info[4];
    std::vector<double> peer, ours;
    for (auto _ : state) {
        for (int pass = 0; pass < kPasses; ++pass) {
            double p = 0, o = 0;
            for (u32 f = 0; f < kFrames; ++f)
                inTurns(f + pass, p, o, [&] {
                    uLongf n = kFrameBytes;
                    if (uncompress(static_cast<Bytef*>(ws().buffer.pData), &n, stored[f].data(), stored[f].size()) !=
                        Z_OK)
                        std::abort();
                }, [&] {
                    if (Qor_FileGetImageData(h, f, &ws().buffer, info) != 0)
                        std::abort();
                });
            peer.push_back(p);
            ours.push_back(o);
        }
        benchmark::DoNotOptimize(ws().buffer.pData);
    }
    Qor_FileClose(h);
    state.counters["Stored_fraction"] = double(stored[0].size()) / kFrameBytes;
    report(state, peer, ours, double(kFrames) * kFrameBytes);
}
BENCHMARK(BM_QorGetDataDeflated)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QorAppendRaw(benchmark::State& state)
{
    std::vector<double> peer, ours;
    const double t = 0.0;
    for (auto _ : state) {
        for (int pass = 0; pass < kPasses; ++pass) {
            std::filesystem::remove(ws().file("plain.bin"));
            std::filesystem::remove(ws().file("w.vt5"));
            double p = 0, o = 0;
            const double t0 = threadSeconds();
            const int fd = open(ws().file("plain.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const double t1 = threadSeconds();
            const int w = openForWrite(ws().wfile("w.vt5"), QOR_COMPRESSION_RAW);
            const double t2 = threadSeconds();
            p += t1 - t0;
            o += t2 - t1;
            for (u32 f = 0; f < kFrames; ++f)
                inTurns(f + pass, p, o, [&] {
                    if (write(fd, &t, 8) != 8 ||
                        write(fd, ws().frame.pData, kFrameBytes) != (ssize_t)kFrameBytes)
                        std::abort();
                }, [&] {
                    if (Qor_FileAppendImageData(w, &ws().frame, nullptr) != 0)
                        std::abort();
                });
            const double v0 = threadSeconds();
            close(fd);
            const double v1 = threadSeconds();
            if (Qor_FileClose(w) != 0)
                std::abort();
            const double v2 = threadSeconds();
            peer.push_back(p + (v1 - v0));
            ours.push_back(o + (v2 - v1));
        }
    }
    report(state, peer, ours, double(kFrames) * kFrameBytes);
}
BENCHMARK(BM_QorAppendRaw)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Appends `count` copies of a frame (with its layers, when given) to a new
// write handle and closes it; any failure ends the benchmark.
void appendAndClose(int w, const QORPICTURE& frame, const QORPICTURE* layers, u32 count)
{
    if (!w)
        std::abort();
    for (u32 f = 0; f < count; ++f)
        if (Qor_FileAppendImageData(w, &frame, layers) != 0)
            std::abort();
    if (Qor_FileClose(w) != 0)
        std::abort();
}

// The peer's side of a write: the pieces in order, then a sync and a close.
void writePieces(const std::string& path, const std::vector<std::pair<const u8*, size_t>>& pieces)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        std::abort();
    for (const auto& [data, size] : pieces)
        if (write(fd, data, size) != (ssize_t)size)
            std::abort();
    if (fsync(fd) != 0 || close(fd) != 0)
        std::abort();
}

// The least any writer must do whose killed chunk never looks complete: a
// chunk that spans more than one page goes out in one positioned write with
// the unfinished mark in place of its magic, then the magic in a second
// write of 4 bytes; a chunk within one page goes out in one write (a kill
// cannot split it). A sync and a close at the end.
constexpr u32 kUnfinishedMark = 0xF5BECEDAu;
constexpr u32 kChunkMagic = 0x0ABECEDAu;

struct FloorPiece {
    const u8* data;
    size_t size;
    u64 at;
    bool twoWrites;
};

void writeFloor(const std::string& path, const std::vector<FloorPiece>& pieces)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        std::abort();
    for (const FloorPiece& p : pieces) {
        if (pwrite(fd, p.data, p.size, (off_t)p.at) != (ssize_t)p.size)
            std::abort();
        if (p.twoWrites && pwrite(fd, &kChunkMagic, 4, (off_t)p.at) != 4)
            std::abort();
    }
    if (fsync(fd) != 0 || close(fd) != 0)
        std::abort();
}

// Three sides in turns: the order rotates from pass to pass.
template <class Peer, class Floor, class Ours>
void runsInTurns3(std::vector<double>& peer, std::vector<double>& floor, std::vector<double>& ours, Peer peerRun,
                  Floor floorRun, Ours ourRun)
{
    for (int pass = 0; pass < kPasses; ++pass) {
        for (int step = 0; step < 3; ++step) {
            const int which = (step + pass) % 3;
            const double t0 = threadSeconds();
            if (which == 0)
                peerRun();
            else if (which == 1)
                floorRun();
            else
                ourRun();
            (which == 0 ? peer : which == 1 ? floor : ours).push_back(threadSeconds() - t0);
        }
    }
}

// Ratio_floor_* = floor time / our time; the last counter (by default
// Floor_vs_write_median) = peer time / floor time: what the floor itself
// costs against the peer.
void reportFloor(benchmark::State& state, std::vector<double> peer, std::vector<double> floor,
                 std::vector<double> ours, const char* floorVsPeer = "Floor_vs_write_median")
{
    std::sort(peer.begin(), peer.end());
    std::sort(floor.begin(), floor.end());
    std::sort(ours.begin(), ours.end());
    state.counters["Ratio_floor_best"] = floor.front() / ours.front();
    state.counters["Ratio_floor_median"] = floor[floor.size() / 2] / ours[ours.size() / 2];
    state.counters[floorVsPeer] = peer[peer.size() / 2] / floor[floor.size() / 2];
}

std::vector<u8> readFile(const std::string& path)
{
    std::vector<u8> bytes(std::filesystem::file_size(path));
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || read(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
        std::abort();
    close(fd);
    return bytes;
}

void BM_QorAppendSmall(benchmark::State& state)
{
    constexpr u32 kSmallFrames = 1000, kSide = 64;
    QORPICTURE frame{};
    if (!Qor_InitPicture(&frame, kSide, kSide, 8, 1))
        std::abort();
    for (u32 i = 0; i < kSide * kSide; ++i)
        static_cast<u8*>(frame.pData)[i] = (u8)(i * 7 + i / 64);
    const std::wstring ourPath = ws().wfile("small.vt5");
    const std::string peerPath = ws().file("small.bin");
    const std::string floorPath = ws().file("small_floor.bin");
    const auto ourRun = [&] {
        std::filesystem::remove(ws().file("small.vt5"));
        appendAndClose(Qor_FileOpenForWrite(ourPath.c_str()), frame, nullptr, kSmallFrames);
    };
    // The file ours produces, cut at its chunks: the peer writes each chunk
    // (with the bytes up to the next one) in one write.
    ourRun();
    const std::vector<u8> bytes = readFile(ws().file("small.vt5"));
    std::vector<u64> starts{0};
    {
        CKzFileChunker c;
        CKzStringA v;
        if (c.Initialize_File(ourPath.c_str(), true, false, v) != 0)
            std::abort();
        std::vector<std::string> names;
        c.GetChunkNamesByPrefix("", names);
        for (const std::string& n : names) {
            SKzChunkMapMember m;
            if (c.GetMapMember(n.c_str(), m) && m.uiOffset != 0)
                starts.push_back(m.uiOffset);
        }
        c.Finalize();
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    starts.push_back(bytes.size());
    std::vector<std::pair<const u8*, size_t>> pieces;
    for (size_t i = 0; i + 1 < starts.size(); ++i)
        pieces.emplace_back(bytes.data() + starts[i], size_t(starts[i + 1] - starts[i]));
    // The floor's bytes: the same, with the unfinished mark in the header of
    // every chunk that spans more than one page.
    std::vector<u8> marked = bytes;
    std::vector<FloorPiece> floorPieces;
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        const size_t size = size_t(starts[i + 1] - starts[i]);
        const bool twoWrites = size > 4096;
        if (twoWrites)
            std::memcpy(marked.data() + starts[i], &kUnfinishedMark, 4);
        floorPieces.push_back({marked.data() + starts[i], size, starts[i], twoWrites});
    }
    std::vector<double> peer, floor, ours;
    for (auto _ : state)
        runsInTurns3(peer, floor, ours, [&] { writePieces(peerPath, pieces); },
                     [&] { writeFloor(floorPath, floorPieces); }, ourRun);
    state.counters["Writes_per_frame_peer"] = double(pieces.size()) / kSmallFrames;
    report(state, peer, ours, double(bytes.size()));
    reportFloor(state, peer, floor, ours);
    if (readFile(floorPath) != bytes)
        std::abort();  // the floor wrote what ours did
    Qor_DestroyPicture(&frame);
}
BENCHMARK(BM_QorAppendSmall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QorAppendLayered(benchmark::State& state)
{
    constexpr u32 kLayeredFrames = 200, kSide = 256, kLayers = 2;
    QORPICTURE frame{};
    QORPICTURE layers[kLayers]{};
    if (!Qor_InitPicture(&frame, kSide, kSide, 8, 1))
        std::abort();
    for (u32 i = 0; i < kSide * kSide; ++i)
        static_cast<u8*>(frame.pData)[i] = (u8)(i * 13 + i / 256);
    // Masks of a few dozen objects each, as segmentations give.
    u32 x = 99;
    for (u32 l = 0; l < kLayers; ++l) {
        if (!Qor_InitPicture(&layers[l], kSide, kSide, 8, 1))
            std::abort();
        u8* m = static_cast<u8*>(layers[l].pData);
        std::memset(m, 0, (size_t)layers[l].uiWidthBytes * kSide);
        for (int o = 0; o < 40; ++o) {
            x = x * 1664525u + 1013904223u;
            const u32 cx = (x >> 8) % (kSide - 20), cy = (x >> 20) % (kSide - 20), r = 3 + (x >> 28) % 6;
            for (u32 y = cy; y < cy + 2 * r; ++y)
                for (u32 c = cx; c < cx + 2 * r; ++c)
                    if ((y - cy - r) * (y - cy - r) + (c - cx - r) * (c - cx - r) <= r * r)
                        m[(size_t)y * layers[l].uiWidthBytes + c] = 1;
        }
    }
    // The source: one frame of the geometry, raw.
    const std::wstring srcPath = ws().wfile("layered_src.vt5");
    {
        const int w = Qor_FileOpenForWrite(srcPath.c_str());
        if (!w || Qor_FileAppendImageData(w, &frame, nullptr) != 0 || Qor_FileClose(w) != 0)
            std::abort();
    }
    const int src = openForRead(srcPath);
    auto binaries = std::make_unique<QORBINARIES>();
    std::memset(binaries.get(), 0, sizeof(QORBINARIES));
    binaries->uiCount = kLayers;
    std::wcscpy(binaries->sBinaries[0].wsName, L"Nuclei");
    std::wcscpy(binaries->sBinaries[1].wsName, L"Cells");
    const std::wstring ourPath = ws().wfile("layered.vt5");
    const auto ourRun = [&] {
        std::filesystem::remove(ws().file("layered.vt5"));
        appendAndClose(Qor_FileCreateModifiedFile(ourPath.c_str(), src, nullptr, nullptr, binaries.get(), nullptr),
                       frame, layers, kLayeredFrames);
    };
    // The run-length bytes each layer is stored as (the stored blob inflated):
    // the peer deflates the same bytes.
    ourRun();
    std::vector<u8> rle[kLayers];
    {
        const int h = openForRead(ourPath);
        SKzQorFileHandle* rec = nullptr;
        IKzInputImageFile* reader = SKzQorFileHandle::GetInputFile(h, &rec);
        for (u32 l = 0; l < kLayers; ++l) {
            CKzByteArray block;
            const std::wstring tag = L"RleZipBinarySequence_" + std::to_wstring(l + 1) + L"_v1";
            if (!reader || reader->GetCustomDataSeq(tag.c_str(), 0, block) != 0 || block.GetSize() < 4)
                std::abort();
            u32 n = 0;
            std::memcpy(&n, block.GetData(), 4);
            rle[l].resize(n);
            uLongf got = n;
            if (uncompress(rle[l].data(), &got, block.GetData() + 4, block.GetSize() - 4) != Z_OK || got != n)
                std::abort();
        }
        Qor_FileClose(h);
    }
    const double t = 0.0;
    std::vector<u8> deflated[kLayers];
    // Both sides below write the same file: each frame's layers deflated
    // with compress2 (layerBytes(l) gives layer l's run-length bytes), then
    // its time and its samples; a sync and a close at the end.
    const auto writeDeflated = [&](const std::string& path, auto&& layerBytes) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            std::abort();
        for (u32 f = 0; f < kLayeredFrames; ++f) {
            for (u32 l = 0; l < kLayers; ++l) {
                const std::vector<u8>& raw = layerBytes(l);
                uLongf n = compressBound(raw.size());
                deflated[l].resize(n);
                if (compress2(deflated[l].data(), &n, raw.data(), raw.size(), 6) != Z_OK ||
                    write(fd, deflated[l].data(), n) != (ssize_t)n)
                    std::abort();
            }
            if (write(fd, &t, 8) != 8 || write(fd, frame.pData, kSide * kSide) != (ssize_t)(kSide * kSide))
                std::abort();
        }
        if (fsync(fd) != 0 || close(fd) != 0)
            std::abort();
    };
    const auto peerRun = [&] {
        writeDeflated(ws().file("layered.bin"), [&](u32 l) -> const std::vector<u8>& { return rle[l]; });
    };
    // The floor: the peer plus what it is spared, making each layer's
    // run-length bytes from its mask (the library's own conversion, which
    // any writer of these layers must do).
    std::vector<u8> encoded;
    const auto floorRun = [&] {
        writeDeflated(ws().file("layered_floor.bin"), [&](u32 l) -> const std::vector<u8>& {
            SKzPicBuf pic;
            CKzPicBufAPI::Init(&pic);
            pic.uiWidth = layers[l].uiWidth;
            pic.uiHeight = layers[l].uiHeight;
            pic.uiWidthBytes = layers[l].uiWidthBytes;
            pic.uiBpc = (u8)layers[l].uiBpc;
            pic.uiComp = layers[l].uiComp;
            pic.uiSize = layers[l].uiSize;
            pic.pData = static_cast<u8*>(layers[l].pData);
            SKzRLEPicBuf runs;
            std::memset(&runs, 0, sizeof runs);
            CKzRLEPicBufAPI::Init(&runs, 0, true);
            CKzRLEPicBufAPI::Reinit(&runs, kSide, kSide);
            if (CKzRLEPicBufAPI::ConvertPicBufToPaintedRLE(&runs, &pic, 8) != KZ_OK)
                std::abort();
            encoded.resize(CKzRLEPicBufAPI::SaveToMemory(&runs, nullptr));
            CKzRLEPicBufAPI::SaveToMemory(&runs, encoded.data());
            CKzRLEPicBufAPI::Free(&runs);
            return encoded;
        });
    };
    floorRun();
    if (encoded != rle[kLayers - 1])
        std::abort();  // the floor encodes what ours stores
    std::vector<double> peer, floor, ours;
    for (auto _ : state)
        runsInTurns3(peer, floor, ours, peerRun, floorRun, ourRun);
    state.counters["Layer_rle_bytes"] = double(rle[0].size());
    report(state, peer, ours, double(kLayeredFrames) * kSide * kSide);
    reportFloor(state, peer, floor, ours, "Floor_vs_peer_median");
    Qor_FileClose(src);
    for (auto& l : layers)
        Qor_DestroyPicture(&l);
    Qor_DestroyPicture(&frame);
}
BENCHMARK(BM_QorAppendLayered)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
