// The threaded kernels (spectral rendering, the box-averaging reduction, the
// eight-tap 3D wavelets) honour OMP_NUM_THREADS: a positive first entry caps
// the processors a call spreads over, anything else leaves them as they are.
// A call inside a parallel region of the host's OpenMP runtime takes the team
// a nested region would. The sweep program's allocator counts every
// allocation and thread start (tests/numerics/failing_allocator.h): a call
// under the variable or inside a region must make exactly the events of a
// call forced to the capped team, and give the same bytes as a call without.
#include "../numerics/failing_allocator.h"

#include "gnr_picture/KzProcessorCount.h"
#include "gnr_picture/KzProcessorCountInternal.h"
#include "gnr_picture/KzSpectral.h"
#include "gnr_picture/KzStretch.h"
#include "gnr_picture/SKzLut.h"
#include "numerics/CKzWavelet.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Sets OMP_NUM_THREADS for a test and puts back what the process had.
class ThreadsVariable {
public:
    ThreadsVariable()
    {
        const char* v = std::getenv(kName);
        had_ = v != nullptr;
        if (had_) saved_ = v;
    }
    ~ThreadsVariable()
    {
        if (had_)
            setenv(kName, saved_.c_str(), 1);
        else
            unsetenv(kName);
    }
    void Set(const char* value)
    {
        if (value)
            setenv(kName, value, 1);
        else
            unsetenv(kName);
    }

private:
    static constexpr const char* kName = "OMP_NUM_THREADS";
    bool had_ = false;
    std::string saved_;
};

struct Lut {
    SKzLut lut;
    explicit Lut(unsigned comps)
    {
        EXPECT_EQ(SKzLut::Alloc(lut, 8, u8(comps), 8, 3), 0);
        EXPECT_EQ(SKzLut::ReinitParametric(lut), 0);
        for (unsigned k = 0; k < comps; ++k)
            lut.pParametric[k] = SKzLutParametric{double(k), 1.0 + 0.25 * k, 1.0, 0x00102030u * (k + 1)};
        lut.iPredefLut = -1;
    }
    ~Lut() { SKzLut::Free(lut); }
};

template <class T>
std::vector<T> Samples(size_t n, unsigned top, int salt)
{
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = T((i * 7919 + size_t(salt) * 104729) % (top + 1));
    return v;
}

struct Counted {
    std::vector<unsigned char> bytes;
    long events;
};

// The output and the allocator's events (allocations and thread starts) of
// one call.
Counted Count(const std::function<std::vector<unsigned char>()>& call)
{
    failalloc::Arm(0);
    std::vector<unsigned char> bytes = call();
    const failalloc::Tally t = failalloc::Disarm();
    return Counted{std::move(bytes), t.events};
}

Counted Forced(int team, const std::function<std::vector<unsigned char>()>& call)
{
    kzthreads::SetProcessorCountOverride(team);
    Counted r = Count(call);
    kzthreads::SetProcessorCountOverride(0);
    return r;
}

// The threaded kernels on a small fixture each: spectral rendering of 9 rows
// of 7 pixels of 10 components, box averaging of 400 x 300 samples onto
// 37 x 29, and the eight-tap 3D wavelets of a 16 x 12 x 10 volume.
struct Kernels {
    struct Kernel {
        const char* name;
        unsigned rows;  // the most threads the kernel can use
        std::function<std::vector<unsigned char>()> call;
    };

    static constexpr unsigned W = 7, R = 9, N = 10;
    static constexpr unsigned SW = 400, SH = 300, DW = 37, DH = 29;
    static constexpr unsigned w = 16, h = 12, d = 10, band = 8 * 6 * 5;
    Lut lut{N};
    std::vector<unsigned char> s8 = Samples<unsigned char>(size_t(W) * R * N, 255, 1);
    std::vector<unsigned char> big8 = Samples<unsigned char>(size_t(SW) * SH, 255, 3);
    std::vector<float> flo, fhi;
    std::vector<float> vol = Samples<float>(size_t(w) * h * d, 1000, 5);
    float* bands[8] = {};
    std::vector<Kernel> list;

    Kernels()
    {
        double* lo = nullptr;
        double* hi = nullptr;
        int taps = 0;
        CKzDaubechies2DWave::GetMotherWavelet(lo, &taps, 4);
        CKzDaubechies2DWave::GetFatherWavelet(hi, &taps, 4);
        EXPECT_EQ(taps, 8);
        flo.assign(lo, lo + taps);
        fhi.assign(hi, hi + taps);
        std::free(lo);
        std::free(hi);
        unsigned w2, h2, d2;
        EXPECT_EQ(CKzWavelet3D::WaveletDecompositionImage8(bands[0], bands[1], bands[2], bands[3], bands[4], bands[5],
                                                           bands[6], bands[7], w2, h2, d2, vol.data(), w, h, d,
                                                           fhi.data(), flo.data(), 8),
                  0);
        auto bytesOf = [](const void* p, size_t n) {
            const unsigned char* b = static_cast<const unsigned char*>(p);
            return std::vector<unsigned char>(b, b + n);
        };
        list = {
            {"spectral rendering", R,
             [this] {
                 std::vector<unsigned char> out(size_t(W) * 3 * R);
                 EXPECT_EQ(spect_render_Nx8_3x8_sse_overexp_underexp(out.data(), W * 3, s8.data(), 8, W * N, N,
                                                                     &lut.lut, W, W * R),
                           0);
                 return out;
             }},
            {"box averaging", 2,
             [this] {
                 std::vector<unsigned char> out(size_t(DW) * DH);
                 EXPECT_EQ(stretch_hybrid_mt_1<unsigned char>(out.data(), DW, DW, DH, big8.data(), SW, SW, SH, 1, 8),
                           0);
                 return out;
             }},
            {"3D wavelet decomposition", d,
             [this, bytesOf] {
                 float* o[8] = {};
                 unsigned w2, h2, d2;
                 EXPECT_EQ(CKzWavelet3D::WaveletDecompositionImage8(o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7],
                                                                    w2, h2, d2, vol.data(), w, h, d, fhi.data(),
                                                                    flo.data(), 8),
                           0);
                 std::vector<unsigned char> out;
                 for (float*& p : o) {
                     const std::vector<unsigned char> b = bytesOf(p, band * sizeof(float));
                     out.insert(out.end(), b.begin(), b.end());
                     CKzWavelet3D::FreeBuf(p);
                 }
                 return out;
             }},
            {"3D wavelet reconstruction", d,
             [this, bytesOf] {
                 float* back = nullptr;
                 unsigned w1, h1, d1;
                 EXPECT_EQ(CKzWavelet3D::WaveletReconstructionImage8(back, w1, h1, d1, bands[0], bands[1], bands[2],
                                                                     bands[3], bands[4], bands[5], bands[6], bands[7],
                                                                     8, 6, 5, fhi.data(), flo.data(), 8),
                           0);
                 std::vector<unsigned char> out = bytesOf(back, vol.size() * sizeof(float));
                 CKzWavelet3D::FreeBuf(back);
                 return out;
             }},
        };
    }
    ~Kernels()
    {
        for (float* p : bands) CKzWavelet3D::FreeBuf(p);
    }
};

TEST(ThreadLimit, KernelsTakeNoMoreThreadsThanTheHostAllows)
{
    const int P = KZ_GetProcessorCount();
    if (P < 2) GTEST_SKIP() << "one processor: a capped team cannot be told from an uncapped one";
    ThreadsVariable env;
    env.Set(nullptr);
    const Kernels kernels;

    // Values of the variable and the team each leaves, as an OpenMP runtime
    // reads them: the first entry of a list, blanks allowed around it.
    const struct {
        const char* value;
        int team;
    } settings[] = {
        {"1", 1},           {"2", std::min(2, P)},   {" 2 , 1", std::min(2, P)}, {"+3", std::min(3, P)},
        {"1,4", 1},         {"0", P},                {"-2", P},                  {"two", P},
        {"2x", P},          {"", P},                 {"99999999999", P},
    };
    for (const Kernels::Kernel& k : kernels.list) {
        SCOPED_TRACE(k.name);
        const Counted all = Count(k.call);  // no variable: every processor
        const int most = std::min(P, int(k.rows));
        EXPECT_EQ(all.events, Forced(P, k.call).events);
        // The fixture tells a team of one from a full one.
        EXPECT_LT(Forced(1, k.call).events, Forced(most, k.call).events);
        for (const auto& s : settings) {
            SCOPED_TRACE(testing::Message() << "OMP_NUM_THREADS=\"" << s.value << "\"");
            env.Set(s.value);
            const Counted capped = Count(k.call);
            env.Set(nullptr);
            EXPECT_EQ(capped.bytes, all.bytes);
            EXPECT_EQ(capped.events, Forced(s.team, k.call).events);
        }
    }
    // The reduction runs on one thread when one is all the host allows.
    EXPECT_EQ(Forced(1, kernels.list[1].call).events + 1, Forced(2, kernels.list[1].call).events);
}

// A host that calls a kernel inside a parallel region of its own OpenMP
// runtime gets the team a region nested there would get: one thread while the
// host allows no nesting (the runtime's default), and the runtime's team size
// for that level when it does. Outside a region the runtime changes nothing.
TEST(ThreadLimit, CallsInsideAHostParallelRegionTakeItsTeam)
{
    const int P = KZ_GetProcessorCount();
    if (P < 2) GTEST_SKIP() << "one processor: a capped team cannot be told from an uncapped one";
    ThreadsVariable env;
    env.Set(nullptr);
    const Kernels kernels;
    const int levels = omp_get_max_active_levels();
    const struct {
        const char* what;
        int maxLevels;  // omp_set_max_active_levels before the region
        int nested;     // omp_set_num_threads inside the region (0: not called)
        int team;
    } cases[] = {
        {"no nesting allowed", 1, 0, 1},
        {"no nesting allowed, 3 threads asked for the next level", 1, 3, 1},
        {"nesting allowed, 2 threads asked", 2, 2, std::min(2, P)},
        {"nesting allowed, 1 thread asked", 2, 1, 1},
    };
    for (const Kernels::Kernel& k : kernels.list) {
        SCOPED_TRACE(k.name);
        const Counted all = Count(k.call);
        EXPECT_EQ(all.events, Forced(P, k.call).events);
        EXPECT_LT(Forced(1, k.call).events, Forced(std::min(P, int(k.rows)), k.call).events);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            omp_set_max_active_levels(c.maxLevels);
            Counted inside{};
            int regionThreads = 0;
#pragma omp parallel num_threads(2)
            {
#pragma omp master
                {
                    regionThreads = omp_get_num_threads();
                    if (c.nested) omp_set_num_threads(c.nested);
                    inside = Count(k.call);
                }
            }
            omp_set_max_active_levels(levels);
            ASSERT_EQ(regionThreads, 2);
            EXPECT_EQ(inside.bytes, all.bytes);
            EXPECT_EQ(inside.events, Forced(c.team, k.call).events);
        }
    }
}

}  // namespace
