// The threaded kernels on small fixtures, and a count of the allocations and
// thread starts one call makes, for the programs that check how many threads
// a call starts: the thread-limit sweep and the OpenMP host programs. Each of
// them links the counting allocator (tests/numerics/failing_allocator.h).
#pragma once

#include "../numerics/failing_allocator.h"

#include "gnr_picture/KzProcessorCountInternal.h"
#include "gnr_picture/KzSpectral.h"
#include "gnr_picture/KzStretch.h"
#include "gnr_picture/SKzLut.h"
#include "numerics/CKzWavelet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

namespace threadedkernels {

// Owns an SKzLut for the given component count, with one parametric entry per component. The
// destructor frees it, so the table lasts exactly as long as the fixture. Setup is checked with
// EXPECT, so construction always finishes and the kernels still run on a bad table.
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

// Value i is (i * 7919 + salt * 104729) mod (top + 1), so every value lies in 0..top and each salt
// gives its own sequence. For example, with top 255 and salt 1, values 0 and 1 are 25 and 8.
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
inline Counted Count(const std::function<std::vector<unsigned char>()>& call)
{
    // Only what happens between Arm and Disarm is counted, so the allocations inside the call, its
    // returned vector included, are in the tally, while the Counted built afterwards is not.
    failalloc::Arm(0);
    std::vector<unsigned char> bytes = call();
    const failalloc::Tally t = failalloc::Disarm();
    return Counted{std::move(bytes), t.events};
}

// The override is set back to 0 right after the counted call, so it covers that one call only.
inline Counted Forced(int team, const std::function<std::vector<unsigned char>()>& call)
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
    // band is the element count of each of the eight decomposition outputs: halving 16 x 12 x 10
    // gives 8 x 6 x 5, which is 240 floats or 960 bytes a band. The reconstruction is given the
    // same 8, 6 and 5.
    static constexpr unsigned w = 16, h = 12, d = 10, band = 8 * 6 * 5;
    Lut lut{N};
    std::vector<unsigned char> s8 = Samples<unsigned char>(size_t(W) * R * N, 255, 1);
    std::vector<unsigned char> big8 = Samples<unsigned char>(size_t(SW) * SH, 255, 3);
    std::vector<float> flo, fhi;
    std::vector<float> vol = Samples<float>(size_t(w) * h * d, 1000, 5);
    float* bands[8] = {};
    // The calls capture this, so a Kernels must stay where it was built: a copy's list would still
    // run on the original's buffers.
    std::vector<Kernel> list;

    Kernels()
    {
        double* lo = nullptr;
        double* hi = nullptr;
        int taps = 0;
        // The buffers the getters return are copied and released with std::free. taps must come
        // back as 8 to match the 8 passed last to every wavelet call.
        CKzDaubechies2DWave::GetMotherWavelet(lo, &taps, 4);
        CKzDaubechies2DWave::GetFatherWavelet(hi, &taps, 4);
        EXPECT_EQ(taps, 8);
        flo.assign(lo, lo + taps);
        fhi.assign(hi, hi + taps);
        std::free(lo);
        std::free(hi);
        // This decomposition runs outside any counting window, so its allocations never show up in
        // a kernel's events. Its sizes are unused.
        unsigned w2, h2, d2;
        EXPECT_EQ(CKzWavelet3D::WaveletDecompositionImage8(bands[0], bands[1], bands[2], bands[3], bands[4], bands[5],
                                                           bands[6], bands[7], w2, h2, d2, vol.data(), w, h, d,
                                                           fhi.data(), flo.data(), 8),
                  0);
        auto bytesOf = [](const void* p, size_t n) {
            const unsigned char* b = static_cast<const unsigned char*>(p);
            return std::vector<unsigned char>(b, b + n);
        };
        // Order matters, because the sweep program reaches box averaging as list[1]. rows sets the
        // largest team the sweep compares with a team of one, min(P, rows).
        list = {
            {"spectral rendering", R,
             [this] {
                 // Three bytes per pixel: 7 * 3 * 9 = 189 bytes, written with a row stride of W *
                 // 3.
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
                 // The call allocates all eight outputs. Each one is copied and freed inside the
                 // lambda, so the counted window ends with nothing left allocated. The bands are
                 // joined in order, 7680 bytes in all.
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
                 // Read back as the whole volume, 1920 floats or 7680 bytes, then freed inside the
                 // counted call.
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

}  // namespace threadedkernels
