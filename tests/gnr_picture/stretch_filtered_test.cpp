/*
 * Tests the filtered stretch against exact expectations for 8-bit, 16-bit, float and
 * validity-float samples. LibraryTaps rebuilds a pass's tap lists with kzfilt::BuildTaps, and
 * these are compared with the reference tables included inline. HorzInt and HorzFloat choose the
 * horizontal member by component count, and ExpectSamples compares padded outputs sample by
 * sample. Further tests run a single horizontal pass and then the full two-pass stretch on
 * reference rectangles, check hand-worked numbers, check refusal codes on a poisoned destination,
 * run odd host filters, use sources that end at a guard page, and run reductions large enough that
 * each list collapses to one centre tap.
 */
#include "gnr_picture/KzStretch.h"
#include "gnr_picture/internal/KzStretchFilterCore.h"
#include "gnr_picture/internal/KzStretchTwoPass.h"

#include "stretch_filtered_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace stretch_filtered_test {

namespace {

using namespace filtered_test;

#include "resample_reference.inc"

// Tap lists of a rectangle pass with the library's builder: n destination
// indexes from m source pixels (origin 0, source of m pixels, step 1).
std::vector<std::vector<long>> LibraryTaps(unsigned m, unsigned n, bool useBell, bool isFloat)
{
    // The axis is filled by hand for a rectangle at origin 0 with step 1: n outputs, each covering
    // s = m/n source pixels. For example, 30 to 10 gives s = 3.
    kzfilt::Axis ax{};
    ax.n = n;
    ax.s = double(m) / double(n);
    const double D = useBell ? 3.0 : 2.0;
    // On reduction the width grows with the ratio (triangle 30 to 10 gives ceil(2 x 3) = 6); on
    // enlargement it stays at the filter's support D.
    ax.W = m > n ? std::ceil(D * ax.s) : D;
    ax.f = useBell ? (isFloat ? bellfloat : bell) : (isFloat ? trianglefloat : triangle);
    ax.o = 0;
    ax.S = m;
    ax.step = 1;
    // Integer weights are scaled to sum to 1024 and float weights to 65536: the bell lists below
    // give 128+768+128 and 8192+49152+8192. Only the integer weights are rounded.
    ax.scale = isFloat ? 65536 : 1024;
    ax.round = !isFloat;
    kzfilt::Taps t;
    const double s = ax.s;
    // The first lambda maps output j to its centre in source coordinates (30 to 10, j = 1 gives
    // 4.0, which the expected list over offsets 2..6 is symmetric about). The second drops the
    // half-pixel shift, and its values agree with the single full-weight taps expected below (4100
    // to 2, j = 1 gives 3075).
    EXPECT_EQ(kzfilt::BuildTaps(
                  t, ax, [s](size_t j) { return (double(j) + 0.5) * s - 0.5; },
                  [s](size_t j) { return (double(j) + 0.5) * s; }),
              0);
    // start holds n+1 bounds, and taps start[j] to start[j+1]-1 belong to output j. Each list is
    // flattened as offset, weight pairs so it can be compared with the reference directly.
    std::vector<std::vector<long>> lists;
    for (size_t j = 0; j < n; ++j) {
        std::vector<long> l;
        for (size_t i = t.start[j]; i < t.start[j + 1]; ++i) {
            l.push_back(long(t.off[i]));
            l.push_back(long(t.wt[i]));
        }
        lists.push_back(l);
    }
    return lists;
}

TEST(StretchFiltered, FilterFunctions)
{
    struct Case {
        double x, tri, bel;
    };
    const Case cases[] = {{0.0, 1.0, 0.75},   {0.25, 0.75, 0.6875}, {-0.5, 0.5, 0.5},      {1.0, 0.0, 0.125},
                          {-1.25, 0.0, 0.03125}, {1.5, 0.0, 0.0},   {2.0, 0.0, 0.0},       {-7.0, 0.0, 0.0}};
    for (const Case& c : cases) {
        EXPECT_EQ(triangle(c.x), c.tri) << c.x;
        EXPECT_EQ(trianglefloat(c.x), c.tri) << c.x;
        EXPECT_EQ(bell(c.x), c.bel) << c.x;
        EXPECT_EQ(bellfloat(c.x), c.bel) << c.x;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(triangle(nan), 0.0);
    EXPECT_EQ(bell(nan), 0.0);
}

TEST(StretchFiltered, TapListsMatchIndependentReference)
{
    for (const TapRef& r : kTapRef)
        EXPECT_EQ(LibraryTaps(r.m, r.n, r.bell, r.isFloat), r.lists)
            << r.m << " to " << r.n << (r.bell ? " bell" : " triangle") << (r.isFloat ? " float" : "");
    // The examples of the weights themselves.
    EXPECT_EQ(LibraryTaps(9, 9, true, false)[4], (std::vector<long>{3, 128, 4, 768, 5, 128}));
    // The float bell weights are the integer ones times 64 (128 x 64 = 8192, 768 x 64 = 49152),
    // reaching the 65536 scale.
    EXPECT_EQ(LibraryTaps(9, 9, true, true)[4], (std::vector<long>{3, 8192, 4, 49152, 5, 8192}));
    // In the 30 to 10 triangle reduction the five taps sum to 113+227+344+227+113 = 1024.
    EXPECT_EQ(LibraryTaps(30, 10, false, false)[1], (std::vector<long>{2, 113, 3, 227, 4, 344, 5, 227, 6, 113}));
    // In 7 to 3 the offset 0 appears twice and a zero weight stays in the list at offset 3; the
    // weights still sum to 127+319+386+192+0 = 1024.
    EXPECT_EQ(LibraryTaps(7, 3, false, false)[0], (std::vector<long>{0, 127, 0, 319, 1, 386, 2, 192, 3, 0}));
    // Past the all-zero-weight thresholds every list is one full-weight tap
    // at its centre.
    EXPECT_EQ(LibraryTaps(4100, 2, false, false)[1], (std::vector<long>{3075, 1024}));
    // For 100000 to 1 the one tap sits at 0.5 x 100000 = 50000 and carries the whole float scale.
    EXPECT_EQ(LibraryTaps(100000, 1, true, true)[0], (std::vector<long>{50000, 65536}));
}

// Runs the horizontal member for comps (1, 3 or plain) on the rectangle's rows.
template <class T>
int HorzInt(T* d, unsigned comps, unsigned ds, unsigned dw, unsigned rows, T* s, unsigned ss, unsigned sw,
            unsigned sh, unsigned l, unsigned t, unsigned w, unsigned h, bool useBell)
{
    // The bits argument is passed as 0 in each call below, and the support D is 3 for the bell and
    // 2 for the triangle. The _1 and _3 members receive their fixed component counts rather than
    // comps.
    auto f = useBell ? bell : triangle;
    const unsigned D = useBell ? 3 : 2;
    if (comps == 1)
        return stretch_generic_horz_1<T>(d, 1, ds, 0, dw, rows, s, ss, sw, sh, l, t, w, h, f, D);
    if (comps == 3)
        return stretch_generic_horz_3<T>(d, 3, ds, 0, dw, rows, s, ss, sw, sh, l, t, w, h, f, D);
    return stretch_generic_horz<T>(d, comps, ds, 0, dw, rows, s, ss, sw, sh, l, t, w, h, f, D);
}

// The validity flag takes precedence over the component count when choosing the member. The float
// members take no bits argument and no source width.
int HorzFloat(float* d, unsigned comps, unsigned ds, unsigned dw, unsigned rows, float* s, unsigned ss, unsigned sh,
              unsigned l, unsigned t, unsigned w, unsigned h, bool useBell, bool validity)
{
    auto f = useBell ? bellfloat : trianglefloat;
    const unsigned D = useBell ? 3 : 2;
    auto fn = validity ? stretch_float_generic_horz_1_validity
                       : comps == 1 ? stretch_float_generic_horz_1
                                    : comps == 3 ? stretch_float_generic_horz_3 : stretch_float_generic_horz;
    return fn(d, comps, ds, dw, rows, s, ss, sh, l, t, w, h, f, D);
}

// The row count is bytes / stride, and rows times rowSamples must match the reference count.
// Comparison is exact with no tolerance; at most five mismatches are printed, but all are counted.
// The padding around the rows must survive the call.
template <class T>
void ExpectSamples(const Padded& p, const std::vector<double>& want, unsigned rowSamples, const std::string& what)
{
    ASSERT_EQ(p.bytes.size() / p.stride * rowSamples, want.size()) << what;
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const T got = p.Sample<T>(i, rowSamples);
        if (!(double(got) == want[i]) && bad++ < 5)
            ADD_FAILURE() << what << " sample " << i << ": " << double(got) << " want " << want[i];
    }
    EXPECT_EQ(bad, 0u) << what;
    EXPECT_TRUE(p.PaddingIntact()) << what;
}

// For each reference rectangle, the horizontal pass runs alone over the rectangle's r.h rows into
// horz, and the full two-pass stretch runs into out. Both results are checked against the
// reference.
TEST(StretchFiltered, PassesAndCompositionMatchIndependentReference)
{
    for (const FilteredRectRef& r : kFilteredRectRef) {
        const std::string type = r.type, what = type + " case seed " + std::to_string(r.seed);
        const unsigned sb = SampleSize(type), rowSamples = r.dstW * r.comps;
        Seeded src(type, r.srcW, r.srcH, r.comps, r.pad, r.seed, r.maxValue);
        Padded horz(rowSamples * sb, r.h, 8), out(rowSamples * sb, r.dstH, 4);
        if (type == "u8" || type == "u16") {
            // A generic lambda instantiated through the pointee type of a null tag pointer serves
            // both 8-bit and 16-bit samples.
            const auto run = [&](auto* tag) {
                using T = std::remove_pointer_t<decltype(tag)>;
                // s points at the rectangle's top-left sample, while l and t are also passed so
                // the library knows how far taps may reach left of and above it.
                T* s = src.at<T>(r.l, r.t, r.comps);
                EXPECT_EQ(HorzInt<T>(reinterpret_cast<T*>(horz.bytes.data()), r.comps, horz.stride, r.dstW, r.h, s,
                                     src.stride, r.srcW, r.srcH, r.l, r.t, r.w, r.h, r.bell),
                          0);
                EXPECT_EQ(KzFilteredStretch<T>(reinterpret_cast<T*>(out.bytes.data()), r.comps, out.stride,
                                               type == "u8" ? 8 : 16, r.dstW, r.dstH, s, src.stride, r.srcW, r.srcH,
                                               r.l, r.t, r.w, r.h, r.bell),
                          0);
                ExpectSamples<T>(horz, r.horz, rowSamples, what + " horizontal");
                ExpectSamples<T>(out, r.out, rowSamples, what + " two-pass");
            };
            if (type == "u8")
                run(static_cast<unsigned char*>(nullptr));
            else
                run(static_cast<unsigned short*>(nullptr));
        } else {
            // The type name "val" selects the validity members and the validity flag of the
            // two-pass call.
            const bool validity = type == "val";
            float* s = src.at<float>(r.l, r.t, r.comps);
            EXPECT_EQ(HorzFloat(reinterpret_cast<float*>(horz.bytes.data()), r.comps, horz.stride, r.dstW, r.h, s,
                                src.stride, r.srcH, r.l, r.t, r.w, r.h, r.bell, validity),
                      0);
            EXPECT_EQ(KzFilteredStretchFloat(reinterpret_cast<float*>(out.bytes.data()), r.comps, out.stride, r.dstW,
                                             r.dstH, s, src.stride, r.srcH, r.l, r.t, r.w, r.h, r.bell, validity),
                      0);
            ExpectSamples<float>(horz, r.horz, rowSamples, what + " horizontal");
            ExpectSamples<float>(out, r.out, rowSamples, what + " two-pass");
        }
    }
}

// The worked examples, as one table over the sample types.
TEST(StretchFiltered, WorkedExamples)
{
    // Triangle enlarging 0, 255 to four pixels: 0, 63, 191, 255.
    {
        // Triangle, 2 to 4 pixels: s = 0.5 puts the centres at -0.25, 0.25, 0.75 and 1.25. Output
        // 1 is 0.75 x 0 + 0.25 x 255 = 63.75, giving 63; output 2 is 0.25 x 0 + 0.75 x 255 =
        // 191.25, giving 191.
        unsigned char s[2] = {0, 255}, d[4] = {};
        ASSERT_EQ(stretch_generic_horz_1<unsigned char>(d, 1, 4, 8, 4, 1, s, 2, 2, 1, 0, 0, 2, 1, triangle, 2), 0);
        EXPECT_EQ(std::vector<int>(d, d + 4), (std::vector<int>{0, 63, 191, 255}));
    }
    // Bell at equal size, rectangle at column 0: column 0 = (896 a + 128 b) >> 10.
    {
        // Strides are in bytes: three 16-bit samples make 6. At column 0 the weights land as 896
        // on a and 128 on b, which the expectation encodes.
        unsigned short s[3] = {1000, 3000, 50}, d[3] = {};
        ASSERT_EQ(stretch_generic_horz_1<unsigned short>(d, 1, 6, 16, 3, 1, s, 6, 3, 1, 0, 0, 3, 1, bell, 3), 0);
        EXPECT_EQ(d[0], (896 * 1000 + 128 * 3000) >> 10);
        EXPECT_EQ(d[1], (128 * 1000 + 768 * 3000 + 128 * 50) >> 10);
        // The float result is the weighted sum times 1.52587890625e-05, which is 1/65536, undoing
        // the float weight scale.
        float fs[3] = {1.0f, 2.0f, 4.0f}, fd[3] = {};
        ASSERT_EQ(stretch_float_generic_horz_1(fd, 1, 12, 3, 1, fs, 12, 1, 0, 0, 3, 1, bellfloat, 3), 0);
        EXPECT_EQ(fd[1], (1.0f * 8192.0f + 2.0f * 49152.0f + 4.0f * 8192.0f) * 1.52587890625e-05f);
    }
    // Triangle at equal size copies the rectangle, in every sample type.
    {
        // A 5x4 rectangle at (2,1) with 3 components gives 15 samples per destination row; the
        // strides are 15, 30 and 60 bytes for the three sample sizes.
        Seeded s8("u8", 9, 6, 3, 2, 5, 255), s16("u16", 9, 6, 3, 2, 6, 65535), sf("f32", 9, 6, 3, 4, 7, 0);
        std::vector<unsigned char> d8(5 * 4 * 3);
        std::vector<unsigned short> d16(5 * 4 * 3);
        std::vector<float> df(5 * 4 * 3);
        ASSERT_EQ(KzFilteredStretch<unsigned char>(d8.data(), 3, 15, 8, 5, 4, s8.at<unsigned char>(2, 1, 3), s8.stride,
                                                   9, 6, 2, 1, 5, 4, false),
                  0);
        ASSERT_EQ(KzFilteredStretch<unsigned short>(d16.data(), 3, 30, 16, 5, 4, s16.at<unsigned short>(2, 1, 3),
                                                    s16.stride, 9, 6, 2, 1, 5, 4, false),
                  0);
        ASSERT_EQ(KzFilteredStretchFloat(df.data(), 3, 60, 5, 4, sf.at<float>(2, 1, 3), sf.stride, 6, 2, 1, 5, 4,
                                         false, false),
                  0);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned i = 0; i < 15; ++i) {
                EXPECT_EQ(d8[y * 15 + i], s8.at<unsigned char>(2, y + 1, 3)[i]);
                EXPECT_EQ(d16[y * 15 + i], s16.at<unsigned short>(2, y + 1, 3)[i]);
                EXPECT_EQ(df[y * 15 + i], sf.at<float>(2, y + 1, 3)[i]);
            }
    }
    // A constant picture keeps its value at every scale, with both filters.
    for (const bool useBell : {false, true})
        for (const unsigned dw : {1u, 4u, 17u, 50u}) {
            // Bits is 13 here. Since the integer weights sum to 1024, a constant 4321 comes back
            // exactly: (4321 x 1024) >> 10 = 4321.
            std::vector<unsigned short> s(40 * 30, 4321), d(size_t(dw) * 13, 0);
            ASSERT_EQ(KzFilteredStretch<unsigned short>(d.data(), 1, dw * 2, 13, dw, 13, s.data(), 80, 40, 30, 0, 0,
                                                        40, 30, useBell),
                      0);
            for (unsigned short v : d)
                ASSERT_EQ(v, 4321) << dw << " bell " << useBell;
        }
    // Validity, bell at equal size, sample above invalid: (49152 b + 8192 c) / 57344;
    // three invalid samples give the invalid value; the next float up is valid.
    {
        const float b = 3.0f, c = 10.0f;
        // For output row 1 the bell taps rows 0, 1 and 2 with 8192, 49152 and 8192. Row 0 is
        // invalid, so it is dropped and the rest is divided by 49152+8192 = 57344.
        float col[3] = {kInvalid, b, c}, out[3] = {};
        ASSERT_EQ(stretch_float_generic_vert_1_validity(out, 1, 4, 1, 3, col, 4, 3, 0, 0, 1, 3, bellfloat, 3), 0);
        EXPECT_EQ(out[1], (49152.0f * b + 8192.0f * c) / 57344.0f);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // NaN and negative infinity are treated like kInvalid here, so with no valid tap the
        // output is kInvalid.
        float bad[3] = {kInvalid, nan, -std::numeric_limits<float>::infinity()};
        ASSERT_EQ(stretch_float_generic_vert_1_validity(out, 1, 4, 1, 3, bad, 4, 3, 0, 0, 1, 3, bellfloat, 3), 0);
        EXPECT_EQ(out[1], kInvalid);
        // The float just above kInvalid toward zero counts as valid. Multiplying it by 49152
        // overflows to negative infinity, so kInvalid is a negative float of huge magnitude.
        const float up = std::nextafter(kInvalid, 0.0f);
        float edge[3] = {kInvalid, up, kInvalid};
        ASSERT_EQ(stretch_float_generic_vert_1_validity(out, 1, 4, 1, 3, edge, 4, 3, 0, 0, 1, 3, bellfloat, 3), 0);
        // Counted as valid; weight x sample overflows the float sum.
        EXPECT_TRUE(std::isinf(out[1]) && out[1] < 0);
    }
    // A float sample beyond the largest float / 65536 overflows its accumulator.
    {
        // 1e34 x 65536 is about 6.6e38, past the float maximum of about 3.4e38, so output 1
        // becomes infinite. Output 0 takes only s[0] under the triangle at equal size, so it stays
        // 1.
        float s[3] = {1.0f, 1e34f, 1.0f}, d[3] = {};
        ASSERT_EQ(stretch_float_generic_horz_1(d, 1, 12, 3, 1, s, 12, 1, 0, 0, 3, 1, trianglefloat, 2), 0);
        EXPECT_TRUE(std::isinf(d[1]));
        EXPECT_EQ(d[0], 1.0f);
    }
}

// Host filters that break the usual assumptions: all-zero weights, nonzero out to 6 while handed
// support 2, negative to the left, and values of 1e300.
double ZeroFilter(double) { return 0.0; }
double WideFilter(double x) { return std::fabs(x) < 6.0 ? 1.0 : 0.0; }  // handed with support 2
double NegativeFilter(double x) { return x < 0 ? -1.0 : triangle(x); }
double HugeFilter(double x) { return std::fabs(x) < 1.0 ? 1e300 : 0.0; }

TEST(StretchFiltered, RefusalsAndEmptyCalls)
{
    // d is filled with kPoison, and every refused or empty call below must leave it untouched.
    unsigned char s[64] = {}, d[64];
    std::memset(d, kPoison, sizeof d);
    struct Case {
        const char* what;
        int want;
        int got;
    };
    float fs[16] = {}, fd[16];
    // Each call runs while the table is built; its return code is kept next to the expected one.
    // Bad arguments give -4, empty output (0 rows, width 0, height 0) gives 0, and the validity
    // two-pass with 3 components gives -2.
    const Case cases[] = {
        {"0 components", -4, stretch_generic_horz<unsigned char>(d, 0, 8, 8, 4, 2, s, 8, 8, 8, 0, 0, 8, 2, bell, 3)},
        {"_3 with 1", -4, stretch_generic_horz_3<unsigned char>(d, 1, 8, 8, 2, 2, s, 8, 8, 8, 0, 0, 8, 2, bell, 3)},
        {"_3 vert with 2", -4, stretch_generic_vert_3<unsigned char>(d, 2, 8, 8, 2, 2, s, 8, 8, 0, 0, 2, 8, bell, 3)},
        {"null filter", -4, stretch_generic_horz_1<unsigned char>(d, 1, 8, 8, 4, 2, s, 8, 8, 8, 0, 0, 8, 2, nullptr, 3)},
        {"empty rect", -4, stretch_generic_horz_1<unsigned char>(d, 1, 8, 8, 4, 2, s, 8, 8, 8, 0, 0, 0, 2, bell, 3)},
        {"empty source", -4, stretch_generic_horz_1<unsigned char>(d, 1, 8, 8, 4, 2, s, 8, 0, 8, 0, 0, 8, 2, bell, 3)},
        {"left outside", -4, stretch_generic_horz_1<unsigned char>(d, 1, 8, 8, 4, 2, s, 8, 8, 8, 8, 0, 1, 2, bell, 3)},
        {"top outside", -4, stretch_generic_vert_1<unsigned char>(d, 1, 8, 8, 4, 2, s, 8, 8, 0, 8, 4, 1, bell, 3)},
        {"empty rows", -4, stretch_generic_vert_1<unsigned char>(d, 1, 8, 8, 4, 2, s, 8, 8, 0, 0, 4, 0, bell, 3)},
        {"float width 0", -4, stretch_float_generic_horz_3(fd, 3, 16, 2, 1, fs, 8, 1, 0, 0, 1, 1, bellfloat, 3)},
        {"rows 0", 0, stretch_generic_horz_1<unsigned char>(d, 1, 8, 8, 4, 0, s, 8, 8, 8, 0, 0, 8, 2, bell, 3)},
        {"width 0", 0, stretch_generic_vert_1<unsigned char>(d, 1, 8, 8, 0, 4, s, 8, 8, 0, 0, 4, 8, bell, 3)},
        {"height 0", 0, stretch_float_generic_vert_1(fd, 1, 8, 4, 0, fs, 16, 4, 0, 0, 4, 4, bellfloat, 3)},
        {"two-pass rows outside", -4,
         KzFilteredStretch<unsigned char>(d, 1, 8, 8, 4, 4, s, 8, 8, 8, 0, 5, 8, 4, true)},
        {"two-pass validity 3", -2,
         KzFilteredStretchFloat(fd, 3, 48, 1, 1, fs, 48, 1, 0, 0, 1, 1, true, true)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // The check covers the empty calls that return 0 as well as the refusals: none may write.
    for (unsigned char v : d)
        EXPECT_EQ(v, kPoison);
}

TEST(StretchFiltered, HostFilters)
{
    Seeded src("u8", 12, 9, 1, 4, 3, 255);
    std::vector<unsigned char> d(7 * 5, 0);
    // Support 0 and an all-zero filter: every list falls back to its centre.
    for (double (*f)(double) : {ZeroFilter, triangle}) {
        // Both support 0 with the triangle and an all-zero filter collapse every list to one
        // centre tap. For ZeroFilter the tap is at unsigned((j+0.5) x 12/7): j = 0 gives 0 and j =
        // 6 gives 11.
        ASSERT_EQ(stretch_generic_horz_1<unsigned char>(d.data(), 1, 7, 8, 7, 5, src.at<unsigned char>(0, 0, 1),
                                                        src.stride, 12, 9, 0, 0, 12, 9, f, 0),
                  0);
        if (f == ZeroFilter)
            for (unsigned j = 0; j < 7; ++j)
                EXPECT_EQ(d[j], src.at<unsigned char>(unsigned((j + 0.5) * (12.0 / 7.0)), 0, 1)[0]);
    }
    // A filter wider than its support, a negative one and a huge one stay
    // inside the picture and within the sample range.
    for (double (*f)(double) : {WideFilter, NegativeFilter, HugeFilter}) {
        ASSERT_EQ(KzFilteredStretch<unsigned char>(d.data(), 1, 7, 8, 7, 5, src.at<unsigned char>(1, 1, 1),
                                                   src.stride, 12, 9, 1, 1, 10, 7, true),
                  0);
        // The vertical pass starts at row 2 with support 2, and the horizontal pass below starts
        // at column 3; only the return codes are checked.
        ASSERT_EQ(stretch_generic_vert_1<unsigned char>(d.data(), 1, 7, 8, 7, 5, src.at<unsigned char>(0, 2, 1),
                                                        src.stride, 9, 0, 2, 7, 6, f, 2),
                  0);
        ASSERT_EQ(stretch_generic_horz_1<unsigned char>(d.data(), 1, 7, 8, 7, 5, src.at<unsigned char>(3, 0, 1),
                                                        src.stride, 12, 9, 3, 0, 5, 5, f, 2),
                  0);
    }
}

// GuardBlock places the source's last byte just before an inaccessible page, so any read past the
// final sample would fault.
TEST(StretchFiltered, PicturesEndingAtAGuardPage)
{
    // Every member on a source whose last byte precedes an inaccessible page,
    // at reductions, enlargements and huge ratios.
    const unsigned w = 13, h = 11;
    // The 1x1 and 300x2 outputs give extreme reductions and enlargements on a 13x11 source.
    for (const unsigned comps : {1u, 3u, 4u})
        for (const bool useBell : {false, true})
            for (const auto& dims : {std::pair<unsigned, unsigned>{5, 4}, {40, 33}, {1, 1}, {300, 2}}) {
                const unsigned dw = dims.first, dh = dims.second;
                GuardBlock g8(size_t(w) * comps * h), g16(size_t(w) * comps * h * 2), gf(size_t(w) * comps * h * 4);
                ASSERT_TRUE(g8.data && g16.data && gf.data);
                std::vector<unsigned char> d8(size_t(dw) * dh * comps);
                std::vector<unsigned short> d16(d8.size());
                std::vector<float> df(d8.size());
                EXPECT_EQ(KzFilteredStretch<unsigned char>(d8.data(), comps, dw * comps, 8, dw, dh, g8.data, w * comps,
                                                           w, h, 0, 0, w, h, useBell),
                          0);
                // 16-bit samples run at 12 bits; each stride is samples times sample size.
                EXPECT_EQ(KzFilteredStretch<unsigned short>(d16.data(), comps, dw * comps * 2, 12, dw, dh,
                                                            reinterpret_cast<unsigned short*>(g16.data),
                                                            w * comps * 2, w, h, 0, 0, w, h, useBell),
                          0);
                EXPECT_EQ(KzFilteredStretchFloat(df.data(), comps, dw * comps * 4, dw, dh,
                                                 reinterpret_cast<float*>(gf.data), w * comps * 4, h, 0, 0, w, h,
                                                 useBell, false),
                          0);
                // The validity two-pass only accepts one component, since three are refused with
                // -2 above.
                if (comps == 1)
                    EXPECT_EQ(KzFilteredStretchFloat(df.data(), 1, dw * 4, dw, dh, reinterpret_cast<float*>(gf.data),
                                                     w * 4, h, 0, 0, w, h, useBell, true),
                              0);
                // A rectangle in the last rows and columns.
                EXPECT_EQ(KzFilteredStretch<unsigned char>(d8.data(), comps, dw * comps, 8, dw, dh,
                                                           g8.data + size_t(h - 3) * w * comps + size_t(w - 2) * comps,
                                                           w * comps, w, h, w - 2, h - 3, 2, 3, useBell),
                          0);
            }
}

// Centres at (j+0.5) x ratio: 4100 to 2 gives 1025 and 3075, 3100 to 2 gives 775 and 2325, and
// 140000 to 2 gives 35000 and 105000.
TEST(StretchFiltered, ReductionsPastTheZeroWeightThresholds)
{
    // 4100 columns to 2 (triangle) and 3100 to 2 (bell) in the integer
    // kernels, 140000 to 2 in the float ones: single centre taps.
    std::vector<unsigned char> s8(4100);
    for (size_t i = 0; i < s8.size(); ++i)
        s8[i] = (unsigned char)(i * 7);
    unsigned char d8[2];
    ASSERT_EQ(stretch_generic_horz_1<unsigned char>(d8, 1, 2, 8, 2, 1, s8.data(), 4100, 4100, 1, 0, 0, 4100, 1,
                                                    triangle, 2),
              0);
    EXPECT_EQ(d8[0], s8[1025]);
    EXPECT_EQ(d8[1], s8[3075]);
    // A source stride of 1 byte makes the 3100 samples a single column, so the vertical pass
    // reduces it.
    ASSERT_EQ(stretch_generic_vert_1<unsigned char>(d8, 1, 1, 8, 1, 2, s8.data(), 1, 3100, 0, 0, 1, 3100, bell, 3), 0);
    EXPECT_EQ(d8[0], s8[775]);
    EXPECT_EQ(d8[1], s8[2325]);
    std::vector<float> sf(140000);
    for (size_t i = 0; i < sf.size(); ++i)
        sf[i] = float(i);
    float df[2];
    // The stride of 560000 bytes is 140000 floats. Because sf[i] = i, each output equals its
    // centre tap's index.
    ASSERT_EQ(stretch_float_generic_horz_1(df, 1, 8, 2, 1, sf.data(), 560000, 1, 0, 0, 140000, 1, trianglefloat, 2),
              0);
    EXPECT_EQ(df[0], 35000.0f);
    EXPECT_EQ(df[1], 105000.0f);
}

} // namespace

}  // namespace stretch_filtered_test
