// Opening a file through the handle layer does no per-frame work beyond the
// container's own map and the acquisition-time cache. Two files of the same
// description, 10 and 100,000 frames, are opened (and closed) through the
// handle layer; beside that, in the same run and in turns, the bare
// container open (and close) and the acquisition-time cache load (its chunk
// read and checked on an open container) are timed:
//   rest = handle open - bare container open - cache load
// BM_HandleOpenRest reports each time (medians) and Ratio_rest = rest(100,000)
// / rest(10), the rest taken per pass and its median over many passes; the
// target is at most 1.2. Ratio_small_open_to_map is the open and close of
// the 10-frame file through the handle layer over the bare container open
// of the same file (its map read), the median of the per-pass ratios.
// BM_OpenBesideWriteBack times the open and close of a read handle of a file
// that a thread writes tags back into in a loop (wall time: the open may
// look at the file more than once while the write-back holds it), against
// the same open of a quiet file of the same description, in turns in the
// same run: medians and the slowest of each, and Ratio_busy_to_quiet.
// Times are the process's CPU time (the container walks a large map on
// several threads); large blocks are kept in the heap (mallopt) so that page
// faults of fresh mappings do not blur them. Files go to a scratch folder in
// /dev/shm when it exists, else /tmp; VT5_BENCH_DIR overrides
// (vt5bench::Scratch).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "gnr_metaformats/SKzExperiment.h"
#include "gnr_metaformats/SKzPictureMetadata.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzVariant.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzImageFormatVT5.h"
#include "w32_qorfilesdk/SKzQorFileHandle.h"

namespace {

constexpr u32 kSmall = 10, kLarge = 100000;
const int kPasses = vt5bench::passes(301);

struct Workspace {
    Workspace() : scratch("qorhandle_bench") {}
    std::wstring wfile(const char* name) const { return scratch.wfile(name); }
    vt5bench::Scratch scratch;
};

Workspace& ws()
{
    static Workspace w;
    return w;
}

double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A file of `frames` 4 x 4 frames with the same description whatever the
// count: a time loop of the frames, frame metadata, texts, two tags, two
// binary-layer descriptors; the writer stores the time cache at the close.
void writeFile(const std::wstring& path, u32 frames)
{
    CKzImageFormatVT5 format;
    IKzOutputImageFile* w = nullptr;
    if (format.CreateOutputImageFile(CKzStringW(path.c_str()), w) != 0)
        std::abort();
    SKzImageAttributes a{};
    a.uiWidth = 4;
    a.uiHeight = 4;
    a.uiComp = 1;
    a.uiBpcInMemory = a.uiBpcSignificant = 8;
    a.ePixelType = 1;
    a.eCompression = 2;
    a.uiSequenceCount = frames;
    w->SetImageAttributes(a);
    SKzPictureMetadata md;
    md.wsObjectiveName = L"Plan 20x";
    SKzPicturePlanes::Alloc(md.sPicturePlanes, 1, 1);
    md.sPicturePlanes.uiCompCount = 1;
    md.dTimeMSec = 0;
    w->SetImageMetadata(0, md, nullptr);
    SKzExperiment* e = nullptr;
    SKzExperiment::Alloc(&e);
    SKzExperiment::Init(*e, SKzExperiment::eExpTimeLoop, false, frames, 0, 0, 1);
    e->uLoopPars.sTimeLoop.dPeriod = 100.0;
    w->SetImageMetadata(*e, nullptr);
    SKzExperiment::FreeRecursive(e);
    SKzImageTextInfo info;
    info.wsText[0] = L"%OBJECTIVE%";
    w->SetImageTextInfo(info);
    const u32 list[] = {'a', 0, 'b', 0, 0};
    w->SetCustomData(L"QorApi_CustomData", list, sizeof(list));
    w->SetCustomData(L"a", "tag a", 5);
    w->SetCustomData(L"b", "tag b", 5);
    CKzVariant root;
    root.EnableTypeChange(true);
    root.SetName(CKzStringW(L"BinaryMetadata_v1"));
    for (int i = 0; i < 2; ++i) {
        CKzVariant item;
        item.SetName(CKzStringW(L"BinaryItem"));
        item.Append(CKzVariant(CKzStringW(i ? L"Nuclei" : L"Cells"), CKzStringW(L"strName")));
        root.Append(item);
    }
    w->SetCustomDataVar(L"BinaryMetadata_v1", &root);
    unsigned char frame[16] = {};
    for (u32 f = 0; f < frames; ++f) {
        if (f) {
            md.dTimeMSec = f * 100.0;
            w->SetImageMetadata(f, md, nullptr);
        }
        if (w->FlushData(f, frame, nullptr, nullptr) != 0)
            std::abort();
    }
    if (w->Release() != 0)
        std::abort();
}

struct Times {
    std::vector<double> handle, bare, cache;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One pass over a file: the three measurements, in an order that turns.
void pass(const std::wstring& path, int turn, Times& t)
{
    for (int step = 0; step < 3; ++step) {
        switch ((step + turn) % 3) {
        case 0: {
            const double t0 = cpuSeconds();
            const int h = SKzQorFileHandle::OpenInputFile(path.c_str());
            if (!h || SKzQorFileHandle::Close(h) != 0)
                std::abort();
            t.handle.push_back(cpuSeconds() - t0);
            break;
        }
        case 1: {
            const double t0 = cpuSeconds();
            CKzFileChunker c;
            CKzStringA v;
            if (c.Initialize_File(path.c_str(), true, false, v) != 0)
                std::abort();
            c.Finalize();
            t.bare.push_back(cpuSeconds() - t0);
            break;
        }
        default: {
            CKzFileChunker c;
            CKzStringA v;
            if (c.Initialize_File(path.c_str(), true, false, v) != 0)
                std::abort();
            const double t0 = cpuSeconds();
            CKzByteArray cache(1024);
            if (c.GetChunk(cache, "CustomData|AcqTimesCache!") != 0)
                std::abort();
            SKzQorFileHandle::CheckAcqTimes(cache);
            t.cache.push_back(cpuSeconds() - t0);
            c.Finalize();
            break;
        }
        }
    }
}

void BM_HandleOpenRest(benchmark::State& state)
{
    const std::wstring small = ws().wfile("small.vt5");
    const std::wstring large = ws().wfile("large.vt5");
    // Large blocks stay in the heap between opens: otherwise every open of
    // the large file maps and faults in fresh pages for its chunk map and
    // time cache, and that noise drowns the difference measured here.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    writeFile(small, kSmall);
    writeFile(large, kLarge);
    SKzQorFileHandle::InitFormatManager();
    Times ts, tl;
    for (auto _ : state) {
        for (int p = 0; p < kPasses; ++p) {
            pass(small, p, ts);
            pass(large, p, tl);
        }
    }
    const double us = 1e6;
    // The rest of each pass (its three measurements were taken next to each
    // other), then the median over the passes.
    auto rest = [](const Times& t) {
        std::vector<double> r;
        for (size_t i = 0; i < t.handle.size(); ++i)
            r.push_back(t.handle[i] - t.bare[i] - t.cache[i]);
        return median(r);
    };
    const double restSmall = rest(ts), restLarge = rest(tl);
    state.counters["Small_handle_us"] = median(ts.handle) * us;
    state.counters["Small_bare_us"] = median(ts.bare) * us;
    state.counters["Small_cache_us"] = median(ts.cache) * us;
    state.counters["Small_rest_us"] = restSmall * us;
    state.counters["Large_handle_us"] = median(tl.handle) * us;
    state.counters["Large_bare_us"] = median(tl.bare) * us;
    state.counters["Large_cache_us"] = median(tl.cache) * us;
    state.counters["Large_rest_us"] = restLarge * us;
    state.counters["Ratio_rest"] = restLarge / restSmall;
    // The whole open and close of the small file against reading its map
    // (the bare container open), per pass and then the median: what the
    // handle layer adds around the map read, with no per-frame work.
    auto perMap = [](const Times& t) {
        std::vector<double> r;
        for (size_t i = 0; i < t.handle.size(); ++i)
            r.push_back(t.handle[i] / t.bare[i]);
        return median(r);
    };
    state.counters["Ratio_small_open_to_map"] = perMap(ts);
}
BENCHMARK(BM_HandleOpenRest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenBesideWriteBack(benchmark::State& state)
{
    const std::wstring quiet = ws().wfile("quiet.vt5");
    const std::wstring busy = ws().wfile("busy.vt5");
    writeFile(quiet, kSmall);
    writeFile(busy, kSmall);
    SKzQorFileHandle::InitFormatManager();
    // The writer sets two tags of 64 KiB and closes, again and again.
    std::atomic<bool> stop{false};
    std::atomic<long> writeBacks{0};
    std::thread writer([&] {
        std::vector<unsigned char> bytes(64 << 10);
        for (unsigned round = 0; !stop.load(std::memory_order_relaxed); ++round) {
            const int h = SKzQorFileHandle::OpenInputFile(busy.c_str());
            if (!h)
                std::abort();
            std::fill(bytes.begin(), bytes.end(), (unsigned char)round);
            SKzQorFileHandle::FileSetCustomDataTag(h, L"x", bytes.data(), (u32)bytes.size());
            SKzQorFileHandle::FileSetCustomDataTag(h, L"y", bytes.data(), (u32)bytes.size() / 2);
            if (SKzQorFileHandle::Close(h) != 0)
                std::abort();
            writeBacks.fetch_add(1, std::memory_order_relaxed);
        }
    });
    using Clock = std::chrono::steady_clock;
    auto openClose = [](const std::wstring& path) {
        const Clock::time_point t0 = Clock::now();
        const int h = SKzQorFileHandle::OpenInputFile(path.c_str());
        if (!h || SKzQorFileHandle::Close(h) != 0)
            std::abort();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    std::vector<double> tq, tb;
    const int opens = vt5bench::passes(20) * 100;
    for (auto _ : state) {
        for (int k = 0; k < opens; ++k) {
            if (k % 2) {
                tq.push_back(openClose(quiet));
                tb.push_back(openClose(busy));
            } else {
                tb.push_back(openClose(busy));
                tq.push_back(openClose(quiet));
            }
        }
    }
    stop = true;
    writer.join();
    const double us = 1e6;
    state.counters["Quiet_open_us"] = median(tq) * us;
    state.counters["Busy_open_us"] = median(tb) * us;
    state.counters["Quiet_slowest_us"] = *std::max_element(tq.begin(), tq.end()) * us;
    state.counters["Busy_slowest_us"] = *std::max_element(tb.begin(), tb.end()) * us;
    state.counters["Ratio_busy_to_quiet"] = median(tb) / median(tq);
    state.counters["Write_backs"] = (double)writeBacks.load();
}
BENCHMARK(BM_OpenBesideWriteBack)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
