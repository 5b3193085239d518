// Float filters against scipy, and the filter rules the reference does not
// cover: sizes, shapes, local contrast, border fade, statistics.

#include "floatpic_support.h"
// The border fade has an overload for integer pictures of the same name:
// declared here too, the calls below choose among the same two in every
// batch of test files this file is compiled in.
#include "gnr_picture/KzIntFilters.h"

#include <algorithm>

namespace floatpic_filter_test {

using namespace floatpic_test;
using F = CKzFloatPicBufAPI;

namespace {
#include "floatpic_reference.inc"

// Checks the float picture filters: box and Gaussian smoothing and the median are compared with
// reference tables, with renormalised window sums computed here, or with each window sorted by
// compareh. Argument codes, validity-aware smoothing, sharpening, clipping, region statistics,
// local contrast (plain and tiled) and the border fade are then checked on small hand-built
// pictures with worked values. Load gives a picture the reference size and fills it with
// kFilterSrc, and ExpectNear checks a whole picture against a row-major table of kFW columns. Each
// test builds its own pictures, so no test depends on another's state.
void Load(FPic& p)
{
    ASSERT_EQ(F::Reinit(p.get(), kFW, kFH, 0, 1, false), 0);
    p.fill(kFilterSrc);
}

// Relative tolerance 1e-5 against the double-precision reference.
void ExpectNear(FPic& p, const double* expect, const char* what, unsigned size)
{
    // ASSERT_NEAR stops only this helper at the first bad sample, so the calling test goes on to
    // its next filter. The tolerance has a floor of 1: e = 0.2 allows 1e-5, while e = 300 allows
    // 3e-3.
    for (unsigned y = 0; y < kFH; ++y)
        for (unsigned x = 0; x < kFW; ++x) {
            const double e = expect[y * kFW + x];
            ASSERT_NEAR(p.at(x, y), e, 1e-5 * std::max(1.0, std::fabs(e)))
                << what << " size " << size << " at " << x << "," << y;
        }
}

// The three box entry points must give the same table for every size, and Smooth with type 0 is
// the box.
TEST(FloatPicFilter, BoxMeanMatchesScipy)
{
    FPic src, dst(kFW, kFH, 1);
    Load(src);
    for (const auto& c : kBoxCases) {
        ASSERT_EQ(SmoothSquare_1xfloat(dst.get(), src.get(), int(c.size)), 0);
        ExpectNear(dst, c.expect, "SmoothSquare_1xfloat", c.size);
        ASSERT_EQ(F::SmoothSquare(dst.get(), src.get(), int(c.size)), 0);
        ExpectNear(dst, c.expect, "SmoothSquare", c.size);
        ASSERT_EQ(F::Smooth(dst.get(), src.get(), 0, c.size), 0);
        ExpectNear(dst, c.expect, "Smooth box", c.size);
    }
    // In place.
    FPic inPlace;
    Load(inPlace);
    // Source and destination are one picture here, and the result must still match kBox5.
    ASSERT_EQ(F::SmoothSquare(inPlace.get(), inPlace.get(), 5), 0);
    ExpectNear(inPlace, kBox5, "in place", 5);
}

// Smooth with type 1 is the Gaussian, checked for each size in kGaussCases.
TEST(FloatPicFilter, GaussMatchesScipy)
{
    FPic src, dst(kFW, kFH, 1);
    Load(src);
    for (const auto& c : kGaussCases) {
        ASSERT_EQ(F::Smooth(dst.get(), src.get(), 1, c.size), 0);
        ExpectNear(dst, c.expect, "Smooth gauss", c.size);
    }
}

TEST(FloatPicFilter, LargePicturesMatchTheWindowDefinition)
{
    // Pictures larger than the caches take another store path: sampled
    // outputs against the normalised 2D window sums, edges included.
    const unsigned w = 2048, h = 1100;
    FPic src(w, h, 1), dst(w, h, 1);
    unsigned seed = 99;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            // A linear congruential generator with a fixed seed, so every run sees the same
            // picture.
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits of the seed, scaled by 1/65536, give values in [0, 256).
            src.at(x, y) = float(seed >> 8) * (1.0f / 65536.0f);
        }
    const struct {
        unsigned type, size;
    } cases[] = {{1, 5}, {0, 15}, {1, 9}};
    for (const auto& c : cases) {
        ASSERT_EQ(F::Smooth(dst.get(), src.get(), c.type, c.size), 0);
        // The box needs all weights 1. The Gaussian weights come from GetGauss with sigma size / 3
        // (0.33333334f is the float nearest 1/3).
        std::vector<float> k(size_t(c.size) * c.size, 1.0f);
        if (c.type == 1)
            GetGauss(k.data(), int(c.size), float(c.size) * 0.33333334f);
        const int b = int(c.size / 2);
        // Eight fixed pixels and then 292 pseudo-random ones are checked for each case.
        for (unsigned i = 0; i < 300; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // For i < 8, bit 0 picks the left or right side and bit 1 the top or bottom. i = 0
            // gives (0, 0), i = 3 gives (w-2, h-1) and i = 7 gives (w-4, h-2), so all four corners
            // and their neighbours are covered.
            const int x = i < 8 ? int((i & 1) ? w - 1 - i / 2 : i / 2) : int(seed % w);
            const int y = i < 8 ? int((i & 2) ? h - 1 - i / 4 : i / 4) : int((seed >> 11) % h);
            double sum = 0, wsum = 0;
            // Taps outside the picture are skipped, and their weights stay out of wsum, so an edge
            // pixel is the mean over the part of the window that lies in the picture.
            for (int m = std::max(0, y - b); m < std::min(int(h), y - b + int(c.size)); ++m)
                for (int j = std::max(0, x - b); j < std::min(int(w), x - b + int(c.size)); ++j) {
                    const double kw = k[size_t(m - y + b) * c.size + size_t(j - x + b)];
                    sum += kw * src.at(unsigned(j), unsigned(m));
                    wsum += kw;
                }
            // The tolerance is relative only, 1e-5 of the expected value.
            ASSERT_NEAR(dst.at(unsigned(x), unsigned(y)), sum / wsum, 1e-5 * std::fabs(sum / wsum))
                << c.type << "/" << c.size << " at " << x << "," << y;
        }
    }
}

TEST(FloatPicFilter, MultiComponentFiltersWorkPerComponent)
{
    // Three components: the reference picture, it times -2, and it plus 7.
    FPic src(kFW, kFH, 3), dst(kFW, kFH, 3);
    // Smoothing is linear and its weights sum to 1, so component 1 must give -2 times and
    // component 2 the table plus 7.
    for (unsigned y = 0; y < kFH; ++y)
        for (unsigned x = 0; x < kFW; ++x) {
            const float v = kFilterSrc[y * kFW + x];
            src.at(x, y, 0) = v;
            src.at(x, y, 1) = -2.0f * v;
            src.at(x, y, 2) = v + 7.0f;
        }
    const struct {
        unsigned type, size;
        const double* expect;
    } cases[] = {{0, 3, kBox3}, {0, 8, kBox8}, {1, 5, kGauss5}, {1, 4, kGauss4}};
    for (const auto& c : cases) {
        ASSERT_EQ(F::Smooth(dst.get(), src.get(), c.type, c.size), 0);
        for (unsigned y = 0; y < kFH; ++y)
            for (unsigned x = 0; x < kFW; ++x) {
                const double e = c.expect[y * kFW + x];
                // The three components share one window, so a mismatch here means the components
                // were mixed.
                ASSERT_NEAR(dst.at(x, y, 0), e, 1e-5 * e) << c.type << "/" << c.size;
                ASSERT_NEAR(dst.at(x, y, 1), -2 * e, 2e-5 * e) << c.type << "/" << c.size;
                ASSERT_NEAR(dst.at(x, y, 2), e + 7, 1e-5 * (e + 7)) << c.type << "/" << c.size;
            }
    }
    // The median is checked only on components 0 and 2. Adding 7 keeps the order, so that median
    // is the table plus 7, but negating reverses the order.
    ASSERT_EQ(F::MedianFilter(dst.get(), src.get(), 3), 0);
    for (unsigned y = 0; y < kFH; ++y)
        for (unsigned x = 0; x < kFW; ++x) {
            // A median picks an input sample, so exact equality is required.
            ASSERT_EQ(dst.at(x, y, 0), kMedian3[y * kFW + x]);
            ASSERT_EQ(dst.at(x, y, 2), kMedian3[y * kFW + x] + 7.0f);
        }
}

TEST(FloatPicFilter, MedianMatchesInPictureMedian)
{
    FPic src, dst(kFW, kFH, 1);
    Load(src);
    for (const auto& c : kMedianCases) {
        // Each size in kMedianCases is checked exactly against its table.
        ASSERT_EQ(F::MedianFilter(dst.get(), src.get(), c.size), 0);
        for (unsigned y = 0; y < kFH; ++y)
            for (unsigned x = 0; x < kFW; ++x)
                ASSERT_EQ(dst.at(x, y), c.expect[y * kFW + x]) << c.size << " at " << x << "," << y;
    }
    // A bright spot in a dark picture goes; NaN sorts above every number.
    FPic spot(5, 5, 1), out(5, 5, 1);
    // In a picture of zeros, one bright spot, a NaN corner and an infinite corner.
    spot.at(2, 2) = 1000.0f;
    spot.at(0, 0) = kNaN;
    spot.at(4, 4) = kInf;
    ASSERT_EQ(F::MedianFilter(out.get(), spot.get(), 3), 0);
    // The 3x3 window at the centre holds eight zeros and 1000, so the spot is removed.
    EXPECT_EQ(out.at(2, 2), 0.0f);
    EXPECT_EQ(out.at(0, 0), 0.0f);  // 0 0 0 NaN -> element 2
    // Size 0 is rejected with -4.
    EXPECT_EQ(F::MedianFilter(out.get(), spot.get(), 0), -4);
}

TEST(FloatPicFilter, MedianOrdersSpecialValuesLikeTheSort)
{
    // Interior pixels (a fixed network) and border pixels (selection) both
    // give element count / 2 of the window sorted with compareh.
    const float vals[] = {-3.5f, 0.0f, -0.0f, kNaN, kInf, -kInf, kMarker, 2.0f, 1e-38f, -7.0f, 5.0f};
    FPic src(9, 7, 1), out(9, 7, 1);
    unsigned seed = 7;
    for (unsigned y = 0; y < 7; ++y)
        for (unsigned x = 0; x < 9; ++x) {
            seed = seed * 1103515245u + 12345u;
            src.at(x, y) = vals[(seed >> 16) % 11];
        }
    // Size 4 is even, so with h = 2 the window runs from x-2 to x+1, one sample more on the low
    // side.
    for (unsigned size : {3u, 4u, 5u}) {
        ASSERT_EQ(F::MedianFilter(out.get(), src.get(), size), 0);
        const int h = int(size / 2);
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 9; ++x) {
                std::vector<float> win;
                // The window is clipped to the 9x7 picture, so border windows hold fewer samples.
                for (int m = std::max(0, y - h); m < std::min(7, y - h + int(size)); ++m)
                    for (int j = std::max(0, x - h); j < std::min(9, x - h + int(size)); ++j)
                        win.push_back(src.at(unsigned(j), unsigned(m)));
                // The reference median is element size()/2 of the window sorted with compareh.
                std::sort(win.begin(), win.end(),
                          [](float a, float b) { return compareh(&a, &b) < 0; });
                // SameFloat is used here, not ==, because the median can be NaN.
                ASSERT_TRUE(SameFloat(out.at(unsigned(x), unsigned(y)), win[win.size() / 2]))
                    << size << " at " << x << "," << y << ": " << out.at(unsigned(x), unsigned(y)) << " vs "
                    << win[win.size() / 2];
            }
    }
    // In place.
    FPic copy;
    // A copy of src, filtered in place, must match the out-of-place result sample for sample.
    ASSERT_EQ(F::ReinitAndCopy(copy.get(), src.get()), 0);
    ASSERT_EQ(F::MedianFilter(out.get(), src.get(), 3), 0);
    ASSERT_EQ(F::MedianFilter(copy.get(), copy.get(), 3), 0);
    for (unsigned y = 0; y < 7; ++y)
        for (unsigned x = 0; x < 9; ++x)
            ASSERT_TRUE(SameFloat(copy.at(x, y), out.at(x, y)));
}

TEST(FloatPicFilter, GaussKernelAndNoiseEstimate)
{
    for (const auto& c : kGetGaussCases) {
        std::vector<float> k(c.size * c.size);
        // Each kernel is checked with a relative tolerance of 1e-6, floored at 1.
        GetGauss(k.data(), int(c.size), float(c.size) * 0.33333334f);
        for (size_t i = 0; i < k.size(); ++i)
            ASSERT_NEAR(k[i], c.expect[i], 1e-6f * std::max(1.0f, c.expect[i])) << c.size << " entry " << i;
    }
    std::vector<float> k5(25);
    GetGauss(k5.data(), 5, 5.0f / 3.0f);
    // Index 12 is the centre of the 5x5 kernel. A centre of exactly 1 shows the kernel is scaled
    // to peak 1, not to sum 1.
    EXPECT_EQ(k5[12], 1.0f);

    FPic src;
    Load(src);
    // The noise estimate of the reference picture must match kImmerkaer to a relative 1e-9.
    EXPECT_NEAR(GetImmerkaerNoiseEstimation1xFloat(src.get()), kImmerkaer, 1e-9 * kImmerkaer);
    // Constant and linear ramps have no noise; fewer than 3 rows give 0.
    FPic ramp(10, 6, 2), thin(10, 2, 1);
    for (unsigned y = 0; y < 6; ++y)
        for (unsigned x = 0; x < 10; ++x) {
            // Component 0 is constant and component 1 is the ramp 3x + 2y, and both must give a
            // sigma of 0.
            ramp.at(x, y, 0) = 5.0f;
            ramp.at(x, y, 1) = float(3 * x + 2 * y);
        }
    // Both entries start at -1, so an entry that is never written fails the checks.
    double sigma[2] = {-1, -1};
    F::GetImmerkaerNoiseEstimation(ramp.get(), sigma);
    EXPECT_EQ(sigma[0], 0.0);
    EXPECT_EQ(sigma[1], 0.0);
    // thin has only 2 rows.
    EXPECT_EQ(GetImmerkaerNoiseEstimation1xFloat(thin.get()), 0.0);
}

TEST(FloatPicFilter, SizesAndShapes)
{
    // strided differs from the others only in its row stride, and other only in its width.
    FPic a(3, 3, 1), b(3, 3, 1), other(4, 3, 1), strided(3, 3, 1, 16);
    for (unsigned i = 0; i < 9; ++i)
        a.at(i % 3, i / 3) = float(i);
    ASSERT_EQ(SmoothSquare_1xfloat(b.get(), a.get(), 3), 0);
    // The clipped corner window covers 0, 1, 3 and 4, so the mean is 2.
    EXPECT_FLOAT_EQ(b.at(0, 0), (0 + 1 + 3 + 4) / 4.0f);
    EXPECT_FLOAT_EQ(b.at(1, 1), 4.0f);
    // Size 1 gives -2 from this function but -9 from F::SmoothSquare.
    EXPECT_EQ(SmoothSquare_1xfloat(b.get(), a.get(), 1), -2);
    EXPECT_EQ(F::SmoothSquare(b.get(), a.get(), 1), -9);
    // A destination with another width or another stride gives -9.
    EXPECT_EQ(F::SmoothSquare(other.get(), a.get(), 3), -9);
    EXPECT_EQ(F::SmoothSquare(strided.get(), a.get(), 3), -9);
    // Smooth returns -2 for the unknown type 2 and -4 for size 0.
    EXPECT_EQ(F::Smooth(b.get(), a.get(), 2, 3), -2);
    EXPECT_EQ(F::Smooth(b.get(), a.get(), 1, 0), -4);
    EXPECT_EQ(F::MedianFilter(strided.get(), a.get(), 3), -9);
    // A constant picture stays constant, edges included.
    FPic cst(7, 5, 1), out(7, 5, 1);
    for (unsigned y = 0; y < 5; ++y)
        for (unsigned x = 0; x < 7; ++x)
            cst.at(x, y) = 3.25f;
    // Sizes from 2 to 100, wider than the 7x5 picture, must all leave a constant picture constant,
    // both for the box and for the Gaussian.
    for (unsigned type : {0u, 1u})
        for (unsigned size : {2u, 5u, 9u, 100u}) {
            ASSERT_EQ(F::Smooth(out.get(), cst.get(), type, size), 0);
            for (unsigned y = 0; y < 5; ++y)
                for (unsigned x = 0; x < 7; ++x)
                    ASSERT_NEAR(out.at(x, y), 3.25f, 1e-5f) << type << "/" << size;
        }
    // A window larger than the picture gives the in-picture mean everywhere.
    ASSERT_EQ(F::SmoothSquare(b.get(), a.get(), 1000), 0);
    // With a 1000-wide window every pixel sees all nine samples, so the mean is (0+...+8)/9 = 4.
    EXPECT_FLOAT_EQ(b.at(2, 0), 4.0f);
}

TEST(FloatPicFilter, SmoothWithValidity)
{
    FPic src(4, 3, 1, 24), dst(4, 3, 1);
    // kMarker and NaN both mark samples as invalid.
    const float v[12] = {1, 2, kMarker, 4, 5, kNaN, 7, 8, 9, 10, 11, 12};
    src.fill(v);
    ASSERT_EQ(F::Smooth_WithValidity(dst.get(), src.get(), 2), 0);  // as 3
    // The corner window holds 1, 2, 5 and NaN. The NaN is dropped, so the result is the mean of
    // three.
    EXPECT_FLOAT_EQ(dst.at(0, 0), (1 + 2 + 5) / 3.0f);
    EXPECT_EQ(dst.at(2, 0), kMarker);
    EXPECT_EQ(dst.at(1, 1), kMarker);  // invalid centre stays invalid
    // The window for (2,1) covers columns 1 to 3 of all three rows. Without the marker and NaN
    // that leaves seven samples.
    EXPECT_FLOAT_EQ(dst.at(2, 1), (2 + 4 + 7 + 8 + 10 + 11 + 12) / 7.0f);
    FPic all(2, 2, 1), out(2, 2, 1);
    const float inv[4] = {kMarker, kMarker, kMarker, 1.0f};
    all.fill(inv);
    // With size 1 each sample stays as it is, and an invalid one stays the marker.
    ASSERT_EQ(F::Smooth_WithValidity(out.get(), all.get(), 1), 0);
    EXPECT_EQ(out.at(0, 0), kMarker);
    EXPECT_EQ(out.at(1, 1), 1.0f);
    FPic three(2, 2, 3), three2(2, 2, 3);
    // Pictures of three components are rejected with -9.
    EXPECT_EQ(F::Smooth_WithValidity(three2.get(), three.get(), 3), -9);
}

TEST(FloatPicFilter, SharpenCutAndStatistics)
{
    FPic shape(3, 1, 1), pic(3, 1, 1);
    const float v[3] = {1, 3, 5};
    pic.fill(v);
    // pic is changed in place, left to right, so each sample uses its left neighbour already
    // sharpened. Each sample is scaled by 1 + 0.2 s, where s is the sample standard deviation of
    // it and its row neighbours.
    ASSERT_EQ(F::Sharpen(shape.get(), pic.get(), 0), 0);
    // 1 with its neighbour 3: s = sqrt(2); then 3 with the new left and 5.
    const float p0 = float(1.0 * (1 + 0.2 * std::sqrt(2.0)));
    EXPECT_FLOAT_EQ(pic.at(0, 0), p0);
    const double m = (p0 + 3.0 + 5.0) / 3;
    // This is the sample standard deviation of the new left value, 3 and 5, divided by n - 1 = 2.
    const double s = std::sqrt(((p0 - m) * (p0 - m) + (3 - m) * (3 - m) + (5 - m) * (5 - m)) / 2);
    EXPECT_FLOAT_EQ(pic.at(1, 0), float(3 * (1 + 0.2 * s)));

    FPic rgb(2, 1, 2), cut(2, 1, 2);
    const float c[4] = {1, 10, 5, -3};
    rgb.fill(c);
    // Each component has its own limit: 2 for component 0 and 0 for component 1.
    float lim[2] = {2, 0};
    ASSERT_EQ(F::CutBy(cut.get(), rgb.get(), lim), 0);
    // CutBy lowers samples above the limit to the limit (5 becomes 2, 10 becomes 0) and keeps
    // lower ones.
    EXPECT_EQ(cut.at(0, 0, 0), 1.0f);
    EXPECT_EQ(cut.at(0, 0, 1), 0.0f);
    EXPECT_EQ(cut.at(1, 0, 0), 2.0f);
    // CutByLow raises samples below the limit (-3 becomes 0) and keeps higher ones, such as 10.
    ASSERT_EQ(F::CutByLow(cut.get(), rgb.get(), lim), 0);
    EXPECT_EQ(cut.at(1, 0, 1), 0.0f);
    EXPECT_EQ(cut.at(0, 0, 1), 10.0f);

    FPic st(4, 3, 2, 40);
    for (unsigned y = 0; y < 3; ++y)
        for (unsigned x = 0; x < 4; ++x) {
            // Component 0 is x + 4y and component 1 is -x, on rows with padding in the stride.
            st.at(x, y, 0) = float(x + 4 * y);
            st.at(x, y, 1) = -float(x);
        }
    float mn[2], mx[2], mean[2], dev[2], med[2];
    // The four ints after the first select columns 1 to 2 and rows 1 to 2, as the expected 5, 6,
    // 9, 10 show, with the ends exclusive.
    SKzImageStat stat{0, 1, 1, 3, 3, mn, mx, mean, dev, med};
    ASSERT_EQ(F::GetStat(&stat, st.get()), 0);
    EXPECT_EQ(mn[0], 5.0f);
    EXPECT_EQ(mx[0], 10.0f);
    EXPECT_FLOAT_EQ(mean[0], 7.5f);
    EXPECT_EQ(med[0], 9.0f);  // 5 6 9 10 -> element 2
    // Component 1 holds -1, -2, -1, -2. The squared deviations sum to 1, and dividing by n - 1 = 3
    // gives a deviation of sqrt(1/3).
    EXPECT_FLOAT_EQ(dev[1], float(std::sqrt(1.0 / 3.0)));
    SKzImageStat one{0, 2, 2, 3, 3, mn, mx, mean, dev, med};
    ASSERT_EQ(F::GetStat(&one, st.get()), 0);
    // With one pixel, n - 1 is 0, so the deviation is NaN.
    EXPECT_TRUE(std::isnan(dev[0]));
    for (auto r : {SKzImageStat{0, 0, 0, 0, 3, mn, mx, mean, dev, med}, SKzImageStat{0, 0, 0, 5, 3, mn, mx, mean, dev, med},
                   SKzImageStat{0, -1, 0, 2, 3, mn, mx, mean, dev, med}, SKzImageStat{0, 0, 2, 2, 4, mn, mx, mean, dev, med}}) {
        // An empty range, an end past the width of 4, a negative start and an end past the height
        // of 3 each give -4.
        EXPECT_EQ(F::GetStat(&r, st.get()), -4);
    }
}

TEST(FloatPicFilter, LocalContrastSizesAndFactors)
{
    FPic a(100, 100, 1), b(100, 100, 1);
    for (unsigned y = 0; y < 100; ++y)
        for (unsigned x = 0; x < 100; ++x)
            a.at(x, y) = float((x * 7 + y * 13) % 50);
    int size = 7;
    // size is passed by reference and may be changed: 7 comes back as 6.
    ASSERT_EQ(F::LocalContrast_Tailed(b.get(), a.get(), size, 1.0, true), 0);
    EXPECT_EQ(size, 6);
    // A factor of 1 leaves the samples as they are, to within 1e-4.
    for (unsigned y = 0; y < 100; y += 7)
        for (unsigned x = 0; x < 100; x += 3)
            ASSERT_NEAR(b.at(x, y), a.at(x, y), 1e-4f);
    FPic c(100, 50, 1), d(100, 50, 1);
    size = 500;
    // A size of 500 on a 100x50 picture comes back as 49.
    ASSERT_EQ(F::LocalContrast_Tailed(d.get(), c.get(), size, 2.0, false), 0);
    EXPECT_EQ(size, 49);

    // Factor 0: every sample becomes the envelope midpoint; on a picture
    // of two flat halves that is the half's value away from the edge.
    FPic h(40, 20, 1), o(40, 20, 1);
    for (unsigned y = 0; y < 20; ++y)
        for (unsigned x = 0; x < 40; ++x)
            h.at(x, y) = x < 20 ? 10.0f : 30.0f;
    size = 4;
    // Factor 0 with size 4 on the picture of two halves, 10 and 30.
    ASSERT_EQ(LocalContrast_float(o.get(), h.get(), size, 0.0, false), 0);
    EXPECT_EQ(o.at(4, 10), 10.0f);
    EXPECT_EQ(o.at(36, 10), 30.0f);
    // Column 20 (a grid column): the minimum plane's columns 17..19 are
    // interpolated towards grid column 20 (15, 20, 25), so the row window
    // 19..22 gives the minimum 25 and the maximum 30.
    EXPECT_EQ(o.at(20, 10), 27.5f);
    // Several components, each by itself.
    FPic m(40, 20, 2), mo(40, 20, 2);
    for (unsigned y = 0; y < 20; ++y)
        for (unsigned x = 0; x < 40; ++x) {
            m.at(x, y, 0) = h.at(x, y);
            m.at(x, y, 1) = 5.0f;
        }
    // LocalContrast_Tailed on two components must give component 0 the values of the one-component
    // run and leave the constant component at 5.
    ASSERT_EQ(F::LocalContrast_Tailed(mo.get(), m.get(), size, 0.0, false), 0);
    EXPECT_EQ(mo.at(4, 10, 0), 10.0f);
    EXPECT_EQ(mo.at(20, 10, 0), 27.5f);
    EXPECT_EQ(mo.at(20, 10, 1), 5.0f);
    FPic wrong(40, 21, 1);
    // A destination one row taller gives -9.
    EXPECT_EQ(F::LocalContrast_Tailed(wrong.get(), h.get(), size, 1.0, false), -9);
}

TEST(FloatPicFilter, TiledLocalContrastOnAWidePicture)
{
    // 2500 x 800: three tiles across (833, 833, 834), one down.
    FPic a(2500, 800, 1), tiled(2500, 800, 1), whole(2500, 800, 1);
    for (unsigned y = 0; y < 800; ++y)
        for (unsigned x = 0; x < 2500; ++x)
            a.at(x, y) = float((x / 50 + y / 40) % 2) * 100.0f + float(x % 7);
    int size = 20;
    // LocalContrast tiles the picture and leaves size at 20.
    ASSERT_EQ(F::LocalContrast(tiled.get(), a.get(), size, 1.5, true), 0);
    EXPECT_EQ(size, 20);
    int size2 = 20;
    // The untiled run of the whole picture is the reference for the first tile.
    ASSERT_EQ(F::LocalContrast_Tailed(whole.get(), a.get(), size2, 1.5, true), 0);
    // The first tile shares the whole picture's grid: equal away from its seam.
    for (unsigned y = 0; y < 800; y += 37)
        for (unsigned x = 0; x < 780; x += 13)
            ASSERT_EQ(tiled.at(x, y), whole.at(x, y)) << x << "," << y;
    // The last tile (x 1666, 834 wide) is its extension of 20 columns on the
    // left run by itself.
    FPic ext(854, 800, 1), extOut(854, 800, 1);
    // The slice of 854 columns starting at column 1646 of a is copied to the origin of ext.
    ASSERT_EQ(F::CopyRect(0, 0, 854, 800, ext.get(), 1646, 0, a.get()), 0);
    int s2 = 20;
    ASSERT_EQ(F::LocalContrast_Tailed(extOut.get(), ext.get(), s2, 1.5, true), 0);
    for (unsigned y = 0; y < 800; y += 11)
        for (unsigned x = 1666; x < 2500; x += 7)
            ASSERT_EQ(tiled.at(x, y), extOut.at(x - 1646, y)) << x << "," << y;
    // Rows of tiles: a 900 x 2100 picture is cut into 1 x 3 tiles.
    FPic tall(900, 2100, 1), tallOut(900, 2100, 1);
    int s3 = 8;
    // Only the return code of the run down a tall picture is checked.
    ASSERT_EQ(F::LocalContrast(tallOut.get(), tall.get(), s3, 2.0, false), 0);
}

TEST(FloatPicFilter, BorderFade)
{
    FPic p(6, 5, 2);
    for (unsigned y = 0; y < 5; ++y)
        for (unsigned x = 0; x < 6; ++x)
            for (unsigned k = 0; k < 2; ++k)
                p.at(x, y, k) = 1.0f;
    // With n = 2 on a picture of ones, the outer row and column go to 0 and the next to 0.5. From
    // distance 2 inward the value stays 1, for each component.
    ExpandAndSmoothToBordersAPI(p.get(), 2);
    EXPECT_EQ(p.at(0, 2, 0), 0.0f);
    EXPECT_EQ(p.at(1, 2, 1), 0.5f);
    EXPECT_EQ(p.at(2, 2, 0), 1.0f);
    // The right side fades the same way: column 5 goes to 0 and column 4 to 0.5.
    EXPECT_EQ(p.at(5, 2, 0), 0.0f);
    EXPECT_EQ(p.at(4, 2, 0), 0.5f);
    EXPECT_EQ(p.at(2, 0, 0), 0.0f);
    EXPECT_EQ(p.at(2, 1, 0), 0.5f);
    EXPECT_EQ(p.at(2, 4, 1), 0.0f);
    // n 0 and n at least a side leave the picture alone.
    for (unsigned n : {0u, 5u, 6u, 1000000u}) {
        FPic q(6, 5, 1);
        q.at(0, 0) = 3.0f;
        // n = 0, and n equal to or larger than a side of 5 or 6, leave even the corner untouched.
        ExpandAndSmoothToBordersAPI(q.get(), n);
        EXPECT_EQ(q.at(0, 0), 3.0f) << n;
    }
    // Large n below the sides: both fades overlap without leaving the rows.
    FPic r(5, 9, 1);
    for (unsigned y = 0; y < 9; ++y)
        for (unsigned x = 0; x < 5; ++x)
            r.at(x, y) = 2.0f;
    // n = 4 on a width of 5 makes the left and right fades overlap. The corner still reaches 0.
    ExpandAndSmoothToBordersAPI(r.get(), 4);
    EXPECT_EQ(r.at(0, 0), 0.0f);
}

} // namespace

}  // namespace floatpic_filter_test
