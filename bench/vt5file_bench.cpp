// Frame reads and writes of the VT5 readers and writers beside their plain
// peers, measured in the same run on page-cache-resident files of 4 MiB
// frames:
//   BM_RawGetData       reader GetData of raw frames vs pread of the same bytes
//   BM_DeflatedGetData  reader GetData of deflated frames vs zlib uncompress
//                       alone on the same stored bytes (already in memory)
//   BM_RawFlushData     writer FlushData of raw frames vs write of the same bytes
//   BM_RectOwnSize      reader GetRectData of a 512 x 512 rectangle at its own
//                       size from raw frames W wide (argument) and 1024 high,
//                       vs a pread of the rectangle's bytes of each of its rows
//                       straight into the output row
//   BM_RectReducedView  reader GetRectData of the whole frame (W wide, 1024
//                       high) viewed at 512 x 256, vs a pread of each needed
//                       row's bytes (first to last needed column) and a pick of
//                       the columns
// Ratio = peer time / our time (1.0: as fast as the peer), from the best and
// the median of several passes, each frame's two operations in turns, timed
// in the thread's CPU time. Files go to a scratch folder in /dev/shm when it
// exists, else /tmp; VT5_BENCH_DIR overrides (vt5bench::Scratch).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "gnr_system/CKzByteArray.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzImageFormatVT5.h"
#include "vt5file/CKzVT5OutputFile.h"
#include "vt5file/KzVT5Names.h"

namespace {

constexpr u32 kFrames = 16;
constexpr u32 kWidth = 2048, kHeight = 1024;  // 16-bit grey: 4 MiB a frame
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 2;
const int kPasses = vt5bench::passes(9);

struct Workspace {
    Workspace() : scratch("vt5file_bench")
    {
        // A smooth picture with some noise: deflates to a fraction, as camera frames do.
        frame.resize(kFrameBytes);
        u32 x = 12345;
        for (u32 r = 0; r < kHeight; ++r)
            for (u32 c = 0; c < kWidth; ++c) {
                x = x * 1664525u + 1013904223u;
                const u16 v = (u16)(1000 + r + c / 2 + (x >> 28));
                std::memcpy(&frame[((size_t)r * kWidth + c) * 2], &v, 2);
            }
        buffer.resize(kFrameBytes);
    }
    std::string file(const char* name) const { return scratch.file(name); }
    std::wstring wfile(const char* name) const { return scratch.wfile(name); }
    vt5bench::Scratch scratch;
    std::vector<u8> frame;
    std::vector<u8> buffer;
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


// One frame's work of the peer and of ours, timed apart, frame by frame in
// turns: which one goes first alternates, so neither always finds the caches
// as the other left them, and load on the machine falls on both alike.
// Times are the calling thread's CPU time (user and system): the page-cache
// copies run in the system part, and time the thread spends preempted by
// other load on the machine is left out.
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

void writeFile(const std::wstring& path, i32 compression, u32 width = kWidth, u32 height = kHeight,
               u32 frames = kFrames, const u8* frame = nullptr)
{
    CKzImageFormatVT5 format;
    IKzOutputImageFile* w = nullptr;
    if (format.CreateOutputImageFile(CKzStringW(path.c_str()), w) != 0)
        std::abort();
    SKzImageAttributes a{};
    a.uiWidth = width;
    a.uiHeight = height;
    a.uiComp = 1;
    a.uiBpcInMemory = a.uiBpcSignificant = 16;
    a.ePixelType = 1;
    a.eCompression = compression;
    a.dCompressionParam = 1;
    w->SetImageAttributes(a);
    for (u32 k = 0; k < frames; ++k)
        if (w->FlushData(k, const_cast<u8*>(frame ? frame : ws().frame.data()), nullptr, nullptr) != 0)
            std::abort();
    if (w->Release() != 0)
        std::abort();
}

IKzInputImageFile* openReader(const std::wstring& path)
{
    CKzImageFormatVT5 format;
    IKzInputImageFile* r = nullptr;
    if (format.CreateInputImageFile(CKzStringW(path.c_str()), r) != 0)
        std::abort();
    return r;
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

void BM_RawGetData(benchmark::State& state)
{
    const std::wstring path = ws().wfile("raw.vt5");
    writeFile(path, 2);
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
    IKzInputImageFile* r = openReader(path);
    std::vector<double> peer, ours;
    for (auto _ : state) {
        for (int pass = 0; pass < kPasses; ++pass) {
            double p = 0, o = 0;
            for (u32 f = 0; f < kFrames; ++f)
                inTurns(f + pass, p, o, [&] {
                    if (pread(fd, ws().buffer.data(), kFrameBytes, (off_t)at[f]) != (ssize_t)kFrameBytes)
                        std::abort();
                }, [&] {
                    if (r->GetData(f, ws().buffer.data(), nullptr, nullptr) != 0)
                        std::abort();
                });
            peer.push_back(p);
            ours.push_back(o);
        }
        benchmark::DoNotOptimize(ws().buffer.data());
    }
    r->Release();
    close(fd);
    report(state, peer, ours, double(kFrames) * kFrameBytes);
}
BENCHMARK(BM_RawGetData)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeflatedGetData(benchmark::State& state)
{
    const std::wstring path = ws().wfile("deflated.vt5");
    writeFile(path, 0);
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
    IKzInputImageFile* r = openReader(path);
    std::vector<double> peer, ours;
    for (auto _ : state) {
        for (int pass = 0; pass < kPasses; ++pass) {
            double p = 0, o = 0;
            for (u32 f = 0; f < kFrames; ++f)
                inTurns(f + pass, p, o, [&] {
                    uLongf n = kFrameBytes;
                    if (uncompress(ws().buffer.data(), &n, stored[f].data(), stored[f].size()) != Z_OK)
                        std::abort();
                }, [&] {
                    if (r->GetData(f, ws().buffer.data(), nullptr, nullptr) != 0)
                        std::abort();
                });
            peer.push_back(p);
            ours.push_back(o);
        }
        benchmark::DoNotOptimize(ws().buffer.data());
    }
    r->Release();
    state.counters["Stored_fraction"] = double(stored[0].size()) / kFrameBytes;
    report(state, peer, ours, double(kFrames) * kFrameBytes);
}
BENCHMARK(BM_DeflatedGetData)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawFlushData(benchmark::State& state)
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
            CKzImageFormatVT5 format;
            IKzOutputImageFile* w = nullptr;
            if (format.CreateOutputImageFile(CKzStringW(ws().wfile("w.vt5").c_str()), w) != 0)
                std::abort();
            SKzImageAttributes a{};
            a.uiWidth = kWidth;
            a.uiHeight = kHeight;
            a.uiComp = 1;
            a.uiBpcInMemory = a.uiBpcSignificant = 16;
            a.ePixelType = 1;
            a.eCompression = 2;
            w->SetImageAttributes(a);
            const double t2 = threadSeconds();
            p += t1 - t0;
            o += t2 - t1;
            for (u32 f = 0; f < kFrames; ++f)
                inTurns(f + pass, p, o, [&] {
                    if (write(fd, &t, 8) != 8 || write(fd, ws().frame.data(), kFrameBytes) != (ssize_t)kFrameBytes)
                        std::abort();
                }, [&] {
                    if (w->FlushData(f, ws().frame.data(), nullptr, nullptr) != 0)
                        std::abort();
                });
            const double v0 = threadSeconds();
            close(fd);
            const double v1 = threadSeconds();
            if (w->Release() != 0)
                std::abort();
            const double v2 = threadSeconds();
            peer.push_back(p + (v1 - v0));
            ours.push_back(o + (v2 - v1));
        }
    }
    report(state, peer, ours, double(kFrames) * kFrameBytes);
}
BENCHMARK(BM_RawFlushData)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rectangle reads: frames W wide (the argument) and 1024 high of 16-bit
// samples, a few of them, so that the 8192-wide file stays in memory.
constexpr u32 kRectFrames = 4, kRectHeight = 1024;

struct RectFile {
    std::wstring path;
    std::vector<u64> at;  // where each frame's bytes lie
};

RectFile rectFile(u32 width)
{
    RectFile f;
    const std::string name = "rect" + std::to_string(width) + ".vt5";
    f.path = ws().wfile(name.c_str());
    std::vector<u8> frame((size_t)width * kRectHeight * 2);
    u32 x = 777;
    for (size_t i = 0; i < frame.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        frame[i] = (u8)(x >> 24);
    }
    writeFile(f.path, 2, width, kRectHeight, kRectFrames, frame.data());
    CKzFileChunker c;
    CKzStringA v;
    c.Initialize_File(f.path.c_str(), true, false, v);
    for (u32 k = 0; k < kRectFrames; ++k) {
        SKzChunkMapMember m;
        if (!c.GetMapMember(vt5names::Indexed(vt5names::kFrame, k).c_str(), m))
            std::abort();
        f.at.push_back(m.uiOffset + 4096);  // the frame starts on the block after the time
    }
    c.Finalize();
    return f;
}

// Rounds of every frame's rectangle, peer and ours in turns.
template <class Peer, class Ours>
void rectRounds(benchmark::State& state, Peer peer, Ours ours, double bytes)
{
    constexpr int kRounds = 8;
    std::vector<double> p, o;
    for (auto _ : state) {
        for (int pass = 0; pass < kPasses; ++pass) {
            double tp = 0, to = 0;
            for (int round = 0; round < kRounds; ++round)
                for (u32 f = 0; f < kRectFrames; ++f)
                    inTurns(f + round + pass, tp, to, [&] { peer(f); }, [&] { ours(f); });
            p.push_back(tp);
            o.push_back(to);
        }
    }
    report(state, p, o, bytes * kRounds * kRectFrames);
}

void BM_RectOwnSize(benchmark::State& state)
{
    const u32 width = (u32)state.range(0);
    constexpr u32 kW = 512, kH = 512;
    const u32 x0 = (width - kW) / 2, y0 = (kRectHeight - kH) / 2;
    const RectFile file = rectFile(width);
    const int fd = open(std::string(file.path.begin(), file.path.end()).c_str(), O_RDONLY);
    IKzInputImageFile* r = openReader(file.path);
    std::vector<u8> mine((size_t)kW * kH * 2), theirs(mine.size());
    const u64 rowBytes = (u64)width * 2;
    rectRounds(
        state,
        [&](u32 f) {
            for (u32 j = 0; j < kH; ++j)
                if (pread(fd, theirs.data() + (size_t)j * kW * 2, kW * 2,
                          (off_t)(file.at[f] + (y0 + j) * rowBytes + x0 * 2)) != (ssize_t)(kW * 2))
                    std::abort();
        },
        [&](u32 f) {
            if (r->GetRectData(f, width, kRectHeight, x0, y0, kW, kH, mine.data(), kW * 2, 0, nullptr, nullptr) != 0)
                std::abort();
        },
        double(mine.size()));
    if (mine != theirs)
        std::abort();
    r->Release();
    close(fd);
}
BENCHMARK(BM_RectOwnSize)->Arg(2048)->Arg(8192)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RectReducedView(benchmark::State& state)
{
    const u32 width = (u32)state.range(0);
    constexpr u32 kW = 512, kH = 256;
    const RectFile file = rectFile(width);
    const int fd = open(std::string(file.path.begin(), file.path.end()).c_str(), O_RDONLY);
    IKzInputImageFile* r = openReader(file.path);
    std::vector<u8> mine((size_t)kW * kH * 2), theirs(mine.size());
    const u64 rowBytes = (u64)width * 2;
    // The peer's tables: each output column's source column, each output
    // row's source row, by nearest neighbour at pixel centres.
    std::vector<u32> cols(kW), rows(kH);
    for (u32 i = 0; i < kW; ++i)
        cols[i] = (u32)((2ull * i + 1) * width / (2ull * kW));
    for (u32 j = 0; j < kH; ++j)
        rows[j] = (u32)((2ull * j + 1) * kRectHeight / (2ull * kH));
    const u32 first = cols.front(), span = cols.back() - first + 1;
    for (u32& c : cols)
        c -= first;
    std::vector<u16> row(span);
    rectRounds(
        state,
        [&](u32 f) {
            for (u32 j = 0; j < kH; ++j) {
                if (pread(fd, row.data(), span * 2, (off_t)(file.at[f] + rows[j] * rowBytes + first * 2)) !=
                    (ssize_t)(span * 2))
                    std::abort();
                u16* out = reinterpret_cast<u16*>(theirs.data()) + (size_t)j * kW;
                for (u32 i = 0; i < kW; ++i)
                    out[i] = row[cols[i]];
            }
        },
        [&](u32 f) {
            if (r->GetRectData(f, kW, kH, 0, 0, kW, kH, mine.data(), kW * 2, 0, nullptr, nullptr) != 0)
                std::abort();
        },
        double(mine.size()));
    if (mine != theirs)
        std::abort();
    r->Release();
    close(fd);
}
BENCHMARK(BM_RectReducedView)->Arg(2048)->Arg(8192)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
