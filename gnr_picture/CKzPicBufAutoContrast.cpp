// Auto-contrast: the levels below and above which given percentages of a
// picture's pixels lie, found in its histogram and written into LUT
// parameters or linear contrast LUTs.
#include "gnr_picture/CKzPicBufAPI.h"

#include "gnr_picture/CKzHistoAPI.h"
#include "gnr_picture/CKzLutParam.h"
#include "gnr_picture/CKzPicMemAPI.h"
#include "gnr_picture/KzKernelCommon.h"
#include "gnr_picture/KzFloatPicMem.h"
#include "gnr_picture/KzLutParamLite.h"
#include "gnr_picture/SKzLut.h"
#include "gnr_picture/SKzFloatPicBuf.h"
#include "gnr_picture/SKzLutParam.h"
#include "gnr_system/CKzRangeMask.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {

constexpr double kLn2 = 0.6931471805599453;

// Reads one bin of one histogram row as a 64-bit count, whether the counters are 4 or 8 bytes
// wide. GetHistoRange accepts only those two widths before it calls this.
u64 Counter(const SKzHisto& h, unsigned row, size_t bin)
{
    const void* r = h.ppHistRows[row];
    return h.uiCounterSize == 8 ? static_cast<const u64*>(r)[bin] : static_cast<const u32*>(r)[bin];
}

// trunc(P x (percent x 0.01)), at least 1 (a NaN percentage asks for 1).
u64 CutCount(u64 pixels, double percent)
{
    // Worked example: 1000 pixels at 0.5 percent gives 1000 × 0.005 = 5. At 0.05 percent the
    // product 0.5 truncates to 0 and is raised to 1, so a cut always needs at least one pixel.
    const i64 v = KzTruncToInt64(double(pixels) * (percent * 0.01));
    return v < 1 ? 1 : u64(v);
}

// A gamma from the middle level, or the given one, within [0.5, 2]; NaN
// becomes 1 first.
double LimitGamma(double g)
{
    if (std::isnan(g)) g = 1.0;
    return std::clamp(g, 0.5, 2.0);
}

double GammaFromMiddle(double middle, double lo, double hi) { return -kLn2 / std::log((middle - lo) / (hi - lo)); }

// A histogram of the whole picture, counted from zero. 64-bit counters from
// 2^32 - 1 pixels on.
struct PictureHisto {
    // Owned for the object's lifetime: Init in the constructor, Free in the destructor, so every
    // return path releases the counters.
    SKzHisto h;
    PictureHisto() { CKzHistoAPI::Init(&h); }
    ~PictureHisto() { CKzHistoAPI::Free(&h); }
    int Count(SKzPicBuf* pic)
    {
        // The pixel count is formed in 64 bits, so a 65536 × 65536 picture does not wrap to 0.
        const u64 pixels = u64(pic->uiWidth) * pic->uiHeight;
        // 32-bit counters would overflow once a single bin could hold every pixel, so from 2^32 -
        // 1 pixels on the 64-bit form is used.
        const int r = pixels >= 0xFFFFFFFFull ? CKzHistoAPI::Reinit64(&h, pic) : CKzHistoAPI::Reinit32(&h, pic);
        if (r != KZ_OK) return r;
        // A successful Reinit without a counter block is still treated as a failure here.
        if (!h.pHistData) return KZ_ERR_OUT_OF_MEMORY;
        // Counts start from zero before the picture is added, so old contents of the block never
        // leak into the result.
        CKzHistoAPI::ResetToZero(&h);
        CKzHistoAPI::Calculate(&h, pic, true);
        return KZ_OK;
    }
};

} // namespace

int CKzPicBufAPI::GetHistoRange(SKzHisto* histo, unsigned firstRow, unsigned endRow, unsigned* low,
                                unsigned* high, unsigned* middle, double lowPercent, double highPercent,
                                unsigned* lowRow, unsigned* highRow)
{
    // At least one of the two cuts must be wanted; the middle alone is not enough.
    if (!histo || !histo->ppHistRows || histo->uiHistComp == 0 || (!low && !high)) return KZ_ERR_FAILED;
    if (firstRow >= histo->uiHistComp || endRow > histo->uiHistComp) return KZ_ERR_FAILED;
    if ((histo->uiCounterSize != 4 && histo->uiCounterSize != 8) || histo->uiHistBpc > 16) return KZ_ERR_FAILED;
    const SKzHisto& h = *histo;
    const unsigned rowEnd = std::max(endRow, firstRow + 1);
    for (unsigned r = firstRow; r < rowEnd; ++r)
        if (!h.ppHistRows[r]) return KZ_ERR_FAILED;
    // Row 0 is read for the pixel total even when the range starts later, so it must exist as
    // well.
    if (!h.ppHistRows[0]) return KZ_ERR_FAILED;
    const size_t bins = size_t(1) << h.uiHistBpc;
    const i64 m = i64(bins) - 1;

    u64 pixels = 0;
    // The percentages refer to row 0's total, not to the sum of the searched rows. With several
    // rows searched, each row's own sum is compared against a count taken from row 0.
    for (size_t b = 0; b < bins; ++b) pixels += Counter(h, 0, b);
    const u64 lowCount = CutCount(pixels, lowPercent), highCount = CutCount(pixels, highPercent);

    // Unreached cuts lie beyond the bins: low above them, high below.
    i64 lo = 0, hi = m;
    unsigned loRow = firstRow, hiRow = firstRow;
    // One running sum per searched row. A cut is found by the first row whose own sum reaches the
    // count, not by the rows added together.
    std::vector<u64> sums(rowEnd - firstRow);
    if (low) {
        lo = m + 1;
        std::fill(sums.begin(), sums.end(), 0);
        // Bins are scanned upward, and within each bin the rows are scanned in order. The inner
        // break stops at the first row to reach the count, and lo <= m then ends the outer loop.
        // For one row with counts 0, 3, 5 and a count of 4, the sums are 0, 3, 8, so lo = 2.
        for (size_t b = 0; b < bins && lo > m; ++b)
            for (unsigned r = firstRow; r < rowEnd; ++r)
                if ((sums[r - firstRow] += Counter(h, r, b)) >= lowCount) {
                    lo = i64(b);
                    loRow = r;
                    break;
                }
    }
    if (high) {
        hi = -1;
        std::fill(sums.begin(), sums.end(), 0);
        const bool oneRow = rowEnd == firstRow + 1;
        // With several rows the downward scan stops at bin 1, so bin 0 is never a high cut. With
        // one row it goes down to bin 0.
        for (i64 b = m; b >= (oneRow ? 0 : 1) && hi < 0; --b)
            for (unsigned r = firstRow; r < rowEnd; ++r)
                if ((sums[r - firstRow] += Counter(h, r, size_t(b))) >= highCount) {
                    hi = b;
                    hiRow = r;
                    break;
                }
    }
    i64 mid = lo;
    // Finds the median bin between the cuts. For counts 2, 2, 6 in bins lo..lo+2 and hi = lo+3,
    // the total is 10 and half is 5. The sum runs 2, 4, 10, so mid ends at lo+3, one past the bin
    // that reached half.
    if (middle && lo < hi) {
        auto binCount = [&](i64 b) {
            u64 s = 0;
            for (unsigned r = firstRow; r < rowEnd; ++r) s += Counter(h, r, size_t(b));
            return s;
        };
        u64 total = 0;
        for (i64 b = lo; b < hi; ++b) total += binCount(b);
        const u64 half = total / 2;
        u64 acc = 0;
        mid = lo;
        while (acc < half && mid < hi) acc += binCount(mid++);
    }
    // Cuts that met or crossed are widened. A high inside 1..m-1 gets lo = hi - 1. Otherwise the
    // full range 0..m is used. An example is a low cut that was never reached (lo = m + 1) while
    // the high stayed at m.
    if (lo >= hi) {
        mid = lo;
        if (hi > 0 && hi < m) {
            lo = hi - 1;
        } else {
            lo = 0;
            hi = m;
        }
    }
    if (low) *low = unsigned(lo);
    if (high) *high = unsigned(hi);
    // The middle is kept inside the final window, also after the widening above.
    if (middle) *middle = unsigned(std::clamp(mid, lo, hi));
    // The row outputs are written only together with their cut, since an unsearched cut keeps
    // firstRow.
    if (lowRow && low) *lowRow = loRow;
    if (highRow && high) *highRow = hiRow;
    return KZ_OK;
}

int CKzPicBufAPI::GetHistoRange(SKzHisto* histo, unsigned firstRow, unsigned endRow, unsigned* low,
                                unsigned* high, unsigned* middle, double percent, unsigned* lowRow, unsigned* highRow)
{
    // The same percentage is used at both ends of the histogram.
    return GetHistoRange(histo, firstRow, endRow, low, high, middle, percent, percent, lowRow, highRow);
}

int CKzPicBufAPI::FindLowHighInHistogram(SKzPicBuf* pic, unsigned* lows, unsigned* highs, double lowPercent,
                                         double highPercent)
{
    // A picture without pixels is no picture to cut.
    if (!pic || (!lows && !highs) || pic->uiWidth == 0 || pic->uiHeight == 0 || pic->uiComp == 0)
        return KZ_ERR_INVALID_ARG;
    // The histogram is only built for up to 16 bits, which keeps its bin count at most 2^16.
    if (pic->uiBpc > 16) return KZ_ERR_NOT_SUPPORTED;
    PictureHisto ph;
    // An allocation failure of the histogram is passed on as Count's code.
    if (int r = ph.Count(pic)) return r;
    // The histogram search takes fractions of the pixel count; the
    // percentages are in percent.
    return CKzHistoAPI::GetLowHigh(&ph.h, lows, highs, lowPercent * 0.01, highPercent * 0.01);
}

namespace {

int AutoContrastCuts(SKzLutParam* param, SKzLut* lut, SKzPicBuf* pic, double lowPercent, double highPercent,
                     bool combined, bool fullRange)
{
    if (!pic) return KZ_ERR_FAILED;
    if (pic->uiBpc > 16) return KZ_ERR_NOT_SUPPORTED;
    if (pic->uiWidth == 0 || pic->uiHeight == 0 || pic->uiBpc == 0) return KZ_ERR_FAILED;
    const unsigned comps = pic->uiComp, bits = pic->uiBpc;
    // The component count is passed to the LUT check as a byte, so more than 255 components are
    // refused here.
    if (comps == 0 || comps > 255) return KZ_ERR_FAILED;
    // m is the full value of the depth. It is both the default high of every component and the
    // scale for the fractions below.
    const u32 m = kzlutparam::FullValue(bits);
    // With fullRange these stay at 0 and m, and every component gets the whole range.
    std::vector<unsigned> lows(comps, 0), highs(comps, m);
    // The full range is the combined range too (an inverted m .. 0 would
    // give an inverted window or no table at all).
    unsigned cl = 0, ch = m;
    if (!fullRange) {
        // The combined window starts inverted so that the first component's cuts replace both
        // ends. It then becomes the smallest low and the largest high of all components.
        cl = m;
        ch = 0;
        if (int r = CKzPicBufAPI::FindLowHighInHistogram(pic, lows.data(), highs.data(), lowPercent, highPercent))
            return r;
        for (unsigned c = 0; c < comps; ++c) {
            cl = std::min(cl, lows[c]);
            ch = std::max(ch, highs[c]);
        }
    }
    // The fractions divide by m; md keeps a zero m from dividing by zero.
    const double md = m ? double(m) : 1.0;
    if (param) {
        // A single component always gets the global range from its own cuts, whatever combined
        // says.
        if (comps == 1) {
            param->SetMinSrcDbl(lows[0] / md);
            param->SetMaxSrcDbl(highs[0] / md);
        } else if (combined) {
            param->SetMinSrcDbl(cl / md);
            param->SetMaxSrcDbl(ch / md);
        } else if (!fullRange) {
            param->SetMinSrcDbl(0.0);
            param->SetMaxSrcDbl(1.0);
            for (unsigned c = 0; c < comps; ++c) {
                param->SetCompMinSrcDbl(c, lows[c] / md);
                param->SetCompMaxSrcDbl(c, highs[c] / md);
            }
        }
        return KZ_OK;
    }
    if (!lut) return KZ_ERR_FAILED;
    // Checks the LUT against the picture's depth and component count before any table is written;
    // a failing check returns its code.
    if (int r = SKzLut::check_luts(*lut, u8(bits), 1, u8(bits), u8(comps))) return r;
    int r = KZ_OK;
    for (unsigned c = 0; c < comps && r == KZ_OK; ++c) {
        const unsigned lo = combined ? cl : lows[c], hi = combined ? ch : highs[c];
        // A window that closed on one nonzero level has no width to stretch. That component's
        // table is then built from the full value alone.
        if (lo == hi && lo != 0)
            r = SKzLut::CreateLinearTable(*lut, u8(c), 0, i32(m), i32(m), i32(m));
        else
            r = SKzLut::CreateLinearTable(*lut, u8(c), lowPercent > 0 ? i32(lo) : 0, 0,
                                          highPercent > 0 ? i32(hi) : i32(m), i32(m));
    }
    // A failed table frees the whole LUT, so no partly built set of tables remains behind.
    if (r != KZ_OK) {
        SKzLut::Free(*lut);
        return r;
    }
    return KZ_OK;
}

} // namespace

int CKzPicBufAPI::GetAutoContrast(SKzLutParam* param, SKzLut* lut, SKzPicBuf* pic, double lowPercent,
                                  double highPercent, bool combined, bool fullRange)
{
    // The cut lists are made before anything is written, so a failure to
    // make them leaves param and lut as they were.
    try {
        // The only things that can throw here are the vectors of cuts and sums. They are all made
        // before param or lut is written.
        return AutoContrastCuts(param, lut, pic, lowPercent, highPercent, combined, fullRange);
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

int CKzPicBufAPI::AutoContrast(SKzLutParam* param, SKzHisto* histo, unsigned* lows, bool autoLow, bool autoHigh,
                               bool autoGamma, double, double lowPercent, double highPercent)
{
    if (!histo || !param) return KZ_ERR_FAILED;
    unsigned low = 0, high = 0, middle = 0;
    // All histogram rows are searched together. The low cut is only searched when no list of lows
    // is given, and the middle only when a gamma is wanted.
    if (GetHistoRange(histo, 0, histo->uiHistComp, autoLow && !lows ? &low : nullptr, autoHigh ? &high : nullptr,
                      autoGamma ? &middle : nullptr, lowPercent, highPercent, nullptr, nullptr) != KZ_OK)
        return KZ_ERR_FAILED;
    const double m = double(kzlutparam::FullValue(histo->uiHistBpc));
    // With a float source, the fractions are placed into fMinSrc..fMaxSrc; otherwise into 0..1.
    // For example, with fMinSrc 0, fMaxSrc 4 and a high of 0.5, the maximum becomes 2.
    const double base = param->bFloatSrc ? double(param->fMinSrc) : 0.0;
    const double span = param->bFloatSrc ? double(param->fMaxSrc) - double(param->fMinSrc) : 1.0;
    // One level as a fraction, e.g. 1/255 when m is 255. The high stays at least one level above
    // 0, and the low at least one level below the high.
    const double step = 1.0 / m;
    double hi = autoHigh ? high / m : param->GetMaxSrcDbl();
    // A NaN maximum becomes 1 before clamping, because std::clamp gives no usable result for NaN.
    hi = std::clamp(std::isnan(hi) ? 1.0 : hi, step, 1.0);
    param->SetMaxSrcDbl(base + span * hi);
    double lo = 0.0;
    if (autoLow) {
        if (lows) {
            u64 sum = 0;
            // The given lows are averaged over every histogram row, so the list must hold
            // uiHistComp entries. For example, lows 10, 20, 30 give 20.
            for (unsigned r = 0; r < histo->uiHistComp; ++r) sum += lows[r];
            low = unsigned(sum / histo->uiHistComp);
        }
        lo = std::min(low / m, hi - step);
    }
    // Without autoLow the minimum is set to the bottom of the range (base), whatever it was
    // before.
    param->SetMinSrcDbl(base + span * lo);
    param->dGammaSrc = LimitGamma(autoGamma ? GammaFromMiddle(middle / m, lo, hi) : param->dGammaSrc);
    return KZ_OK;
}

namespace {

int OneComp(SKzLutParam* param, unsigned first, unsigned end, SKzHisto* histo, unsigned* lows, bool autoLow,
            bool autoHigh, bool autoGamma, double lowPercent, double highPercent)
{
    if (!histo || !param) return KZ_ERR_FAILED;
    unsigned low = 0, high = 0, middle = 0;
    // One search over rows first..end together gives one pair of cuts and one middle shared by all
    // those components.
    if (CKzPicBufAPI::GetHistoRange(histo, first, end, autoLow && !lows ? &low : nullptr,
                                    autoHigh ? &high : nullptr, autoGamma ? &middle : nullptr, lowPercent,
                                    highPercent, nullptr, nullptr) != KZ_OK)
        return KZ_ERR_FAILED;
    const double m = double(kzlutparam::FullValue(histo->uiHistBpc));
    const double step = 1.0 / m;
    for (unsigned c = first; c < end; ++c) {
        // The high comes either from the shared cut or from the component's current maximum, which
        // is then clamped like a cut.
        double hi = autoHigh ? high / m : param->GetCompMaxSrcDbl(c);
        hi = std::clamp(std::isnan(hi) ? 1.0 : hi, step, 1.0);
        param->SetCompMaxSrcDbl(c, hi);
        // A list of lows is indexed by component number, so it must reach end - 1. Without autoLow
        // the low is set to 0.
        const double lo = autoLow ? std::min((lows ? lows[c] : low) / m, hi - step) : 0.0;
        param->SetCompMinSrcDbl(c, lo);
        param->SetCompGammaSrc(
            c, LimitGamma(autoGamma ? GammaFromMiddle(middle / m, lo, hi) : param->GetCompGammaSrc(c)));
    }
    return KZ_OK;
}

} // namespace

int CKzPicBufAPI::AutoOneCompContrast(SKzLutParam* param, unsigned firstComp, unsigned endComp, SKzHisto* histo,
                                      bool autoLow, bool autoHigh, bool autoGamma, double lowPercent,
                                      double highPercent)
{
    return OneComp(param, firstComp, endComp, histo, nullptr, autoLow, autoHigh, autoGamma, lowPercent, highPercent);
}

int CKzPicBufAPI::AutoOneCompContrast(SKzLutParam* param, unsigned firstComp, unsigned endComp, SKzHisto* histo,
                                      unsigned* lows, bool autoLow, bool autoHigh, bool autoGamma, double lowPercent,
                                      double highPercent)
{
    return OneComp(param, firstComp, endComp, histo, lows, autoLow, autoHigh, autoGamma, lowPercent, highPercent);
}

int CKzPicBufAPI::GetAutoContrastMCH(CKzLutParamMCH* param, SKzHisto* histo, bool autoLow, bool autoHigh,
                                     double lowPercent, double highPercent)
{
    if (!param || !histo) return KZ_ERR_FAILED;
    unsigned* sizes = nullptr;
    // The parameter class hands out its per-channel component counts; a null answer is refused.
    param->GetComponentSizes(&sizes);
    if (!sizes) return KZ_ERR_FAILED;
    const double m = double(kzlutparam::FullValue(histo->uiHistBpc));
    // Cuts are measured at the histogram's depth and rescaled to the parameters' depth. For
    // example, with m = 255 and full = 4095, a low of 128 gives 128 / 255 × 4095 ≈ 2055.5 before
    // RoundU32.
    const double full = double(kzlutparam::FullValue(param->GetBpc()));
    // Channel k covers the sizes[k] histogram rows that follow those of the channels before it;
    // first is that channel's first row.
    u64 first = 0;
    for (unsigned k = 0; k < param->GetChannelCount(); ++k) {
        unsigned low = 0, high = 0;
        // The row range must fit the 32-bit arguments of GetHistoRange. It is checked in 64 bits
        // before the casts.
        if (first > UINT32_MAX || first + sizes[k] > UINT32_MAX) return KZ_ERR_FAILED;
        if (GetHistoRange(histo, unsigned(first), unsigned(first + sizes[k]), autoLow ? &low : nullptr,
                          autoHigh ? &high : nullptr, nullptr, lowPercent, highPercent, nullptr, nullptr) != KZ_OK)
            return KZ_ERR_FAILED;
        if (autoLow) param->SetMin(k, kzlutparam::RoundU32(low / m * full));
        if (autoHigh) param->SetMax(k, kzlutparam::RoundU32(high / m * full));
        first += sizes[k];
    }
    return KZ_OK;
}

int CKzPicBufAPI::GetAutoContrastRGB(CKzLutParamRGB* param, SKzHisto* histo, bool autoLow, bool autoHigh,
                                     double lowPercent, double highPercent)
{
    if (!param || !histo) return KZ_ERR_FAILED;
    unsigned low = 0, high = 0;
    // Rows 0 to 2 are searched together, and the single pair of cuts goes to all three channels.
    if (GetHistoRange(histo, 0, 3, autoLow ? &low : nullptr, autoHigh ? &high : nullptr, nullptr, lowPercent,
                      highPercent, nullptr, nullptr) != KZ_OK)
        return KZ_ERR_FAILED;
    const double m = double(kzlutparam::FullValue(histo->uiHistBpc));
    const double full = double(kzlutparam::FullValue(param->GetBpc()));
    for (unsigned i = 0; i < 3; ++i) {
        if (autoLow) param->SetMin(i, kzlutparam::RoundU32(low / m * full));
        if (autoHigh) param->SetMax(i, kzlutparam::RoundU32(high / m * full));
    }
    return KZ_OK;
}

// ---- spectral parameter classes ----------------------------------------------------

namespace {

double SpectralGain(const double* rgb) 
{
    const double x = std::max({rgb[0], rgb[1], rgb[2]});
    // Gain that lifts the brightest rendered channel to 255. For example, a peak of 51 gives a
    // gain of 5. An all-black rendering (peak 0) gets 50.
    return x > 0 ? 255.0 / x : 50.0;
}

// What the three spectral classes share: shape checks, the ordinary channels'
// offsets and gains from the picture's histogram, and the measurement of the
// spectral rendering with a set of weights.
template <class P>
int SpectralCommon(P& param, SKzPicBuf* pic, unsigned firstOrdinarySlot, bool autoLow, bool autoHigh,
                   double lowPercent, double highPercent)
{
    // The parameters must describe exactly the picture's depth and component count.
    if (param.GetBpc() != pic->uiBpc || param.GetComponentCount() != pic->uiComp) return KZ_ERR_FAILED;
    if (pic->uiBpc == 0 || pic->uiBpc > 16) return KZ_ERR_NOT_SUPPORTED;
    const unsigned comps = param.GetComponentCount(), ns = param.GetSpectralComponentCount();
    // The spectral components come first and can be no more than all components.
    if (pic->uiWidth == 0 || pic->uiHeight == 0 || comps == 0 || comps > SKzLutParam::kMaxComponents || ns > comps) return KZ_ERR_FAILED;
    unsigned* sizes = nullptr;
    param.GetComponentSizes(&sizes);
    const unsigned S = param.GetSpectralChannelCount(), K = param.GetChannelCount();
    // Channels S..K-1 are the ordinary channels after the S spectral ones. The histogram is only
    // built when there is at least one of them.
    if (K > S) {
        if (!sizes) return KZ_ERR_FAILED;
        PictureHisto ph;
        if (int r = ph.Count(pic)) return r;
        const double m = double(kzlutparam::FullValue(ph.h.uiHistBpc));
        // Histogram rows of the ordinary channels start after the ns spectral components. Each
        // channel takes sizes[ch] rows, and a range past the last row makes GetHistoRange fail.
        unsigned r0 = ns;
        for (unsigned ch = S; ch < K; ++ch) {
            unsigned low = 0, high = 0;
            if (CKzPicBufAPI::GetHistoRange(&ph.h, r0, r0 + sizes[ch], autoLow ? &low : nullptr,
                                            autoHigh ? &high : nullptr, nullptr, lowPercent, highPercent, nullptr,
                                            nullptr) != KZ_OK)
                return KZ_ERR_FAILED;
            double lo = autoLow ? low / m : 0.0;
            const double hi = high / m;
            // A low within 87.5 % of the high is lowered by an eighth. For example, lo 0.9 with hi
            // 1.0 becomes 0.7875, so the channel keeps some contrast.
            if (autoHigh && hi > 0 && lo / hi > 0.875) lo *= 0.875;
            // Ordinary channel slots follow the spectral slots, starting at firstOrdinarySlot. The
            // offset is given in levels (the fraction times m).
            param.SetOffset(firstOrdinarySlot + ch - S, lo * m);
            // The gain maps the high cut onto the full value. A high of 0 gets a fixed gain of
            // 100000 in place of a division by zero.
            param.SetGain(firstOrdinarySlot + ch - S, high ? m / high : 100000.0);
            r0 += sizes[ch];
        }
    }
    return KZ_OK;
}

// The block holds every row the shape describes.
bool Fits(const SKzPicBuf* pic)
{
    // An empty shape needs no block.
    if (pic->uiWidth == 0 || pic->uiHeight == 0) return true;
    // The row's bytes are formed in 64 bits, so a wide row of 8-byte samples cannot wrap before
    // the comparisons.
    const u64 row = u64(pic->uiWidth) * pic->uiComp * CKzPicBufAPI::CalcCompSize(pic->uiBpc);
    return pic->pData && row <= pic->uiWidthBytes &&
           u64(pic->uiHeight - 1) * pic->uiWidthBytes + row <= pic->uiSize;
}

// The rows of a picture in bands whose pixel count fits the 32-bit count of
// the spectral kernels; f(first row, rows, count) for each band.
template <class F>
int InBands(const SKzPicBuf* pic, F f)
{
    const u64 width = pic->uiWidth, height = pic->uiHeight;
    if (width == 0 || height == 0) return KZ_OK;
    // Rows per band are (2^32 - 1) / width, at least 1. For a width of 100000 that gives 42949
    // rows, i.e. 4294900000 pixels per band.
    const u64 band = std::max<u64>(1, 0xFFFFFFFFull / width);
    for (u64 y = 0; y < height; y += band) {
        const u64 rows = std::min(band, height - y);
        // The first band whose kernel fails stops the walk, and its code is returned.
        if (int r = f(y, unsigned(rows * width))) return r;
    }
    return KZ_OK;
}

// The brightest value each rendered channel reaches over the whole picture:
// through the colours and flags, or (lut not null) through a LUT's block.
int MaxRGB(SKzPicBuf* pic, const u32* colours, const unsigned short* flags, double factor, SKzLut* lut, double* rgb)
{
    // The result starts black, so an empty picture or a failed check leaves zeros.
    rgb[0] = rgb[1] = rgb[2] = 0.0;
    if (!Fits(pic)) return KZ_ERR_FAILED;
    return InBands(pic, [&](u64 y, unsigned count) {
        double band[3] = {0.0, 0.0, 0.0};
        u8* rows = pic->pData + y * pic->uiWidthBytes;
        const int r = lut ? CKzPicMemAPI::SpetralGetMaxRGBEx(band, rows, pic->uiWidthBytes, pic->uiBpc, pic->uiComp,
                                                            pic->uiWidth, count, lut)
                          : CKzPicMemAPI::SpetralGetMaxRGB(band, rows, pic->uiWidthBytes, pic->uiBpc, pic->uiComp,
                                                          pic->uiWidth, count, const_cast<u32*>(colours),
                                                          const_cast<unsigned short*>(flags), factor);
        // Each band's maxima are merged channel by channel, so the result is the maximum over the
        // whole picture.
        for (int k = 0; k < 3; ++k) rgb[k] = std::max(rgb[k], band[k]);
        return r;
    });
}

// The brightest channel of the spectral rendering of the components whose
// flag is set, each coloured by colours[c], scaled by factor.
int Measure(SKzPicBuf* pic, const std::vector<u32>& colours, const std::vector<unsigned short>& flags, double factor,
            double* rgb)
{
    return MaxRGB(pic, colours.data(), flags.data(), factor, nullptr, rgb);
}

std::vector<unsigned short> SpectralFlags(unsigned comps, unsigned first, unsigned end)
{
    std::vector<unsigned short> f(comps, 0);
    // Marks components first..end-1, cut to the component count, as rendered.
    for (unsigned c = first; c < end && c < comps; ++c) f[c] = 0xFFFF;
    return f;
}

} // namespace

int CKzPicBufAPI::GetAutoContrastSpectralTrueColor(CKzLutParamSpectralTrueColor* param, unsigned* colours,
                                                   SKzPicBuf* pic, bool autoLow, bool autoHigh, double lowPercent,
                                                   double highPercent)
{
    if (!param || !colours || !pic) return KZ_ERR_FAILED;
    // Slot 0 is the one spectral slot; the ordinary channels use slots 1 onward.
    if (int r = SpectralCommon(*param, pic, 1, autoLow, autoHigh, lowPercent, highPercent)) return r;
    const unsigned comps = param->GetComponentCount(), ns = param->GetSpectralComponentCount();
    // colours must hold one entry per component.
    std::vector<u32> cols(colours, colours + comps);
    double rgb[3];
    // Every spectral component is rendered. The factor 1/ns averages them, and 1 is used when
    // there are none.
    if (int r = Measure(pic, cols, SpectralFlags(comps, 0, ns), ns ? 1.0 / ns : 1.0, rgb)) return r;
    param->SetOffset(0, 0.0);
    param->SetGain(0, SpectralGain(rgb));
    return KZ_OK;
}

int CKzPicBufAPI::GetAutoContrastSpectralCustomColor(CKzLutParamSpectralCustomColor* param, SKzPicBuf* pic,
                                                     bool autoLow, bool autoHigh, double lowPercent,
                                                     double highPercent)
{
    if (!param || !pic) return KZ_ERR_FAILED;
    // The ordinary channels' slots follow the node slots.
    if (int r = SpectralCommon(*param, pic, param->GetNodeCount(), autoLow, autoHigh, lowPercent, highPercent))
        return r;
    const unsigned comps = param->GetComponentCount(), ns = param->GetSpectralComponentCount();
    // Components whose colour GetCompColors leaves unwritten stay white.
    std::vector<u32> cols(comps, 0x00FFFFFFu);
    param->GetCompColors(cols.data());
    double rgb[3];
    if (int r = Measure(pic, cols, SpectralFlags(comps, 0, ns), ns ? 1.0 / ns : 1.0, rgb)) return r;
    const double gain = SpectralGain(rgb);
    // Every node gets the same gain from one measurement of the whole spectral rendering.
    for (unsigned k = 0; k < param->GetNodeCount(); ++k) {
        param->SetOffset(k, 0.0);
        param->SetGain(k, gain);
    }
    return KZ_OK;
}

int CKzPicBufAPI::GetAutoContrastSpectralGrouped(CKzLutParamSpectralGrouped* param, SKzPicBuf* pic, bool autoLow,
                                                 bool autoHigh, double lowPercent, double highPercent)
{
    if (!param || !pic) return KZ_ERR_FAILED;
    const unsigned G = param->GetGroupCount();
    unsigned* sizes = nullptr;
    param->GetGroupSizes(&sizes);
    if (G > 0 && !sizes) return KZ_ERR_FAILED;
    // Every group holds at least one spectral component, all of them together
    // no more than there are.
    const unsigned comps = param->GetComponentCount(), ns = param->GetSpectralComponentCount();
    u64 total = 0;
    for (unsigned g = 0; g < G; ++g) {
        if (sizes[g] == 0) return KZ_ERR_FAILED;
        total += sizes[g];
    }
    if (total > ns) return KZ_ERR_FAILED;
    if (int r = SpectralCommon(*param, pic, G, autoLow, autoHigh, lowPercent, highPercent)) return r;
    std::vector<u32> cols(comps, 0x00FFFFFFu);
    std::vector<unsigned> first(G);
    unsigned c = 0;
    // Groups take consecutive spectral components in order, each of them in its group's colour. c
    // < ns stops at the spectral components.
    for (unsigned g = 0; g < G; ++g) {
        first[g] = c;
        for (unsigned k = 0; k < sizes[g] && c < ns; ++k, ++c) cols[c] = param->GetColor(g);
    }
    for (unsigned g = 0; g < G; ++g) {
        double rgb[3];
        // Each group is measured alone and averaged over its members. The gain is G times the
        // single-group gain; for example, with G = 2 and a peak of 127.5 the gain is 2 × 2 = 4.
        if (int r = Measure(pic, cols, SpectralFlags(comps, first[g], first[g] + sizes[g]), 1.0 / sizes[g], rgb))
            return r;
        param->SetOffset(g, 0.0);
        param->SetGain(g, double(G) * SpectralGain(rgb));
    }
    // Groups whose colours share a channel add up where they overlap: the
    // whole rendering is measured once more and every group scaled down.
    bool overlap = false;
    for (unsigned a = 0; a < G && !overlap; ++a)
        for (unsigned b = a + 1; b < G && !overlap; ++b) {
            const u32 x = param->GetColor(a), y = param->GetColor(b);
            // Two colours share a channel when any of their three low bytes is nonzero in both.
            // For example, 0x0000FF and 0x00FF00 give 0, while 0x00FFFF and 0x0000FF do not.
            overlap = (x & 0xFF) * (y & 0xFF) + ((x >> 8) & 0xFF) * ((y >> 8) & 0xFF) +
                          ((x >> 16) & 0xFF) * ((y >> 16) & 0xFF) != 0;
        }
    if (overlap) {
        SKzLut lut;
        // The LUT is built from the gains just set, with norm 1, and the full rendering is
        // measured through it.
        int r = CreateLutsSpectralGrouped(&lut, param, 1.0);
        double rgb[3] = {0, 0, 0};
        if (r == KZ_OK) r = MaxRGB(pic, nullptr, nullptr, 1.0, &lut, rgb);
        // The temporary LUT is freed on every path before an error is returned.
        SKzLut::Free(lut);
        if (r != KZ_OK) return r;
        // For example, a combined peak of 510 gives a scale of 0.5, which halves every group's
        // gain.
        const double scale = SpectralGain(rgb);
        for (unsigned g = 0; g < G; ++g) {
            param->SetGain(g, param->GetGain(g) * scale);
            param->SetOffset(g, 0.0);
        }
    }
    return KZ_OK;
}

// ---- spectral data of the older parameters ------------------------------------------

namespace {

constexpr unsigned kMaxSpectral = SKzLutParam::kMaxComponents;

// What the two picture kinds measure: the low and the high of every rendered
// colour channel, through colours and per-component switches or through a
// LUT's parametric block. The integer kernels give only highs (lows 0).
struct IntMeter {
    SKzPicBuf* pic;
    unsigned bits() const { return pic->uiBpc; }
    int Measure(const u32* colours, const std::vector<bool>& on, double factor, double* lo, double* hi) const
    {
        std::vector<unsigned short> flags(pic->uiComp, 0);
        for (size_t c = 0; c < on.size() && c < flags.size(); ++c) flags[c] = on[c] ? 0xFFFF : 0;
        lo[0] = lo[1] = lo[2] = 0.0;
        return MaxRGB(pic, colours, flags.data(), factor, nullptr, hi);
    }
    int MeasureEx(SKzLut* lut, double* lo, double* hi) const
    {
        lo[0] = lo[1] = lo[2] = 0.0;
        return MaxRGB(pic, nullptr, nullptr, 1.0, lut, hi);
    }
};

struct FloatMeter {
    SKzFloatPicBuf* pic;
    double lowPercent, highPercent;  // -1 for a cut that is off
    // Offsets of ordinary components in the temporary LUT are fractions of
    // a 16-bit scale.
    unsigned bits() const { return 16; }
    // A 32-bit product; the float entry point refuses pictures of more than 2^32 - 1 pixels before
    // measuring.
    unsigned count() const { return pic->uiWidth * pic->uiHeight; }
    int Measure(const u32* colours, const std::vector<bool>& on, double factor, double* lo, double* hi) const
    {
        std::vector<unsigned> visible(pic->uiComp, 0);
        for (size_t c = 0; c < on.size() && c < visible.size(); ++c) visible[c] = on[c] ? 0xFFFFFFFFu : 0u;
        lo[0] = lo[1] = lo[2] = hi[0] = hi[1] = hi[2] = 0.0;
        return CKzFloatPicMemAPI::SpetralGetLoHiRGB(lo, hi, pic->pData, pic->uiWidthBytes, pic->fMin, pic->fMax,
                                                    pic->uiComp, pic->uiWidth, count(), const_cast<u32*>(colours),
                                                    visible.data(), factor, lowPercent, highPercent);
    }
    int MeasureEx(SKzLut* lut, double* lo, double* hi) const
    {
        lo[0] = lo[1] = lo[2] = hi[0] = hi[1] = hi[2] = 0.0;
        return CKzFloatPicMemAPI::SpetralGetLoHiRGBEx(lo, hi, pic->pData, pic->uiWidthBytes, pic->fMin, pic->fMax,
                                                      pic->uiComp, pic->uiWidth, count(), lut, lowPercent,
                                                      highPercent);
    }
};

double Largest(const double* v) { return std::max({v[0], v[1], v[2]}); }

// Offsets and gains of the spectral data for the visible spectral components
// of a picture of comps components (see the header).
template <class Meter>
int SpectAutocontrast(SKzLutParam& param, const Meter& meter, unsigned comps, CKzRangeMask& visible, int group,
                      unsigned* colours, SKzHisto* histo, bool autoLow, bool autoHigh, double lowPercent,
                      double highPercent)
{
    SKzLutParam::SKzLUTDataSpectral& s = param.sLutDataSpectral;
    const unsigned ns = s.uiCompCount;
    // colours is indexed by component, so it must hold comps entries.
    if (!colours || comps == 0 || comps > kMaxSpectral || ns > comps) return KZ_ERR_FAILED;
    const unsigned mode = s.uiSpectralColorMode;

    // The ordinary components' ranges from the histogram; a low close to the
    // high is lowered so that the component keeps some contrast.
    auto ordinary = [&]() -> int {
        // The ordinary ranges are skipped without a histogram, without ordinary components, or
        // when neither cut is wanted.
        if (!histo || ns >= comps || (!autoLow && !autoHigh)) return KZ_OK;
        // Histogram rows ns..comps-1 give one shared pair of cuts for the ordinary components. The
        // gamma is left as it is.
        if (int r = CKzPicBufAPI::AutoOneCompContrast(&param, ns, comps, histo, autoLow, autoHigh, false, lowPercent,
                                                      highPercent))
            return r;
        const double mx = param.GetCompMaxSrcDbl(ns), mn = param.GetCompMinSrcDbl(ns);
        // Only component ns, the first ordinary one, is checked and lowered by an eighth here.
        if (mx > 0 && mn / mx > 0.875) param.SetCompMinSrcDbl(ns, mn * 0.875);
        return KZ_OK;
    };

    double lo[3], hi[3];
    // Grouped colour mode with group -1: each visible group is measured on its own.
    if (group < 0 && mode == 2) {
        u32 last[kMaxSpectral];
        // Every entry starts at the last spectral component. colourOf later reads last[i], clipped
        // to comps - 1, as the component whose colour stands for group i.
        std::fill(last, last + kMaxSpectral, ns ? ns - 1 : 0);
        const unsigned G = std::min(s.GetAllGroupCount(last, true), kMaxSpectral);
        CKzRangeMask groupsShown;
        // The visible components are turned into a mask of visible groups.
        CKzPicBufAPI::ComponentMaskToSpectralGroupMask(groupsShown, visible, param, comps);
        std::vector<unsigned> shown;
        for (unsigned i = 0; i < G; ++i)
            if (groupsShown.Get(i)) shown.push_back(i);
        // Each group alone: its members' brightest channel at G times the
        // share a group has of the rendering.
        for (unsigned i : shown) {
            std::vector<bool> on(comps, false);
            unsigned members = 0;
            // Members are the spectral components whose uiGroup is i. At least one is assumed for
            // the factor, so an empty group is measured with factor 1.
            for (unsigned c = 0; c < ns; ++c)
                if (param.sCompLutParam[c].uiGroup == i) on[c] = true, ++members;
            if (int r = meter.Measure(colours, on, 1.0 / std::max(members, 1u), lo, hi)) return r;
            const double x = Largest(hi);
            s.SetGain(i, double(G) * (x > 0 ? 255.0 / x : 50.0));
            s.SetOffset(i, Largest(lo));
        }
        // Groups whose colours share a channel add up there: the rendering
        // of all of them is measured once more and every group scaled down.
        auto colourOf = [&](unsigned i) { return colours[std::min<u32>(last[i], comps - 1)]; };
        bool overlap = false;
        for (size_t a = 0; a < shown.size() && !overlap; ++a)
            for (size_t b = a + 1; b < shown.size() && !overlap; ++b) {
                const u32 x = colourOf(shown[a]), y = colourOf(shown[b]);
                overlap = (x & 0xFF) * (y & 0xFF) + ((x >> 8) & 0xFF) * ((y >> 8) & 0xFF) +
                              ((x >> 16) & 0xFF) * ((y >> 16) & 0xFF) != 0;
            }
        if (shown.size() > 1 && overlap) {
            SKzLut lut;
            // The temporary LUT renders the visible components at the meter's depth (16 for float
            // pictures) into three 8-bit outputs. CreateLutsSpectral then fills its parametric
            // block.
            lut.maskComp = visible;
            lut.uiInBpc = u8(meter.bits());
            lut.uiOutBpc = 8;
            lut.uiOutComp = 3;
            int r = CKzPicBufAPI::CreateLutsSpectral(&lut, &param, colours, ns, comps, 1.0);
            if (r == KZ_OK) r = meter.MeasureEx(&lut, lo, hi);
            SKzLut::Free(lut);
            if (r != KZ_OK) return r;
            const double x = Largest(hi);
            const double scale = x > 0 ? 255.0 / x : 50.0;
            for (unsigned i : shown) {
                s.SetGain(i, s.GetGain(i) * scale);
                // Every shown group gets the largest low of the whole rendering as its offset, in
                // place of its own.
                s.SetOffset(i, Largest(lo));
            }
        }
        // In this branch the ordinary ranges are set only after the spectral data.
        return ordinary();
    }

    // One group of a grouped set, or every visible spectral component.
    const bool oneGroup = group >= 0 && mode == 2;
    CKzRangeMask members;
    // Only a group index up to kMaxSpectral is turned into a one-group mask, which is then
    // converted into its components.
    if (oneGroup && unsigned(group) <= kMaxSpectral) {
        CKzRangeMask just;
        just.SetSize(unsigned(group) + 1);
        just.Reset();
        just.Set(unsigned(group), true);
        CKzPicBufAPI::SpectralGroupMaskToComponentMask(members, just, param, comps);
    }
    std::vector<bool> on(comps, false);
    unsigned count = 0;
    for (unsigned c = 0; c < ns; ++c)
        if (visible.Get(c) && (!oneGroup || members.Get(c))) on[c] = true, ++count;
    if (int r = ordinary()) return r;
    if (int r = meter.Measure(colours, on, 1.0 / std::max(count, 1u), lo, hi)) return r;
    const double x = Largest(hi);
    const double gain = x > 0 ? 255.0 / x : 50.0, offset = Largest(lo);
    // Colour modes 0 and 3 write slot 0. Mode 1, and mode 2 with every group, give all groups the
    // same values. A single group in mode 2 writes the group's own slot.
    if (mode == 0 || mode == 3) {
        s.SetGain(0, gain);
        s.SetOffset(0, offset);
    } else if (mode == 1 || (mode == 2 && !oneGroup)) {
        const unsigned G = std::min(s.GetAllGroupCount(nullptr, true), kMaxSpectral);
        for (unsigned i = 0; i < G; ++i) {
            s.SetGain(i, gain);
            s.SetOffset(i, offset);
        }
    } else if (mode == 2) {
        s.SetGain(unsigned(group), gain);
        s.SetOffset(unsigned(group), offset);
    }
    return KZ_OK;
}

} // namespace

int CKzPicBufAPI::GetLutParamSpectAutocontrast(SKzLutParam& param, SKzPicBuf* pic, CKzRangeMask& visible, int group,
                                               unsigned* colours, SKzHisto* histo, bool autoLow, bool autoHigh,
                                               double lowPercent, double highPercent)
{
    if (!pic || pic->uiWidth == 0 || pic->uiHeight == 0) return KZ_ERR_FAILED;
    // The integer kernels read at most 16 bits.
    if (pic->uiBpc == 0 || pic->uiBpc > 16) return KZ_ERR_NOT_SUPPORTED;
    return SpectAutocontrast(param, IntMeter{pic}, pic->uiComp, visible, group, colours, histo, autoLow, autoHigh,
                             lowPercent, highPercent);
}

int CKzPicBufAPI::GetLutParamSpectAutocontrast(SKzLutParam& param, SKzFloatPicBuf* pic, CKzRangeMask& visible,
                                               int group, unsigned* colours, SKzHisto* histo, bool autoLow,
                                               bool autoHigh, double lowPercent, double highPercent)
{
    if (!pic || !pic->pData || pic->uiWidth == 0 || pic->uiHeight == 0) return KZ_ERR_FAILED;
    // The block holds every row, and the float kernels count pixels in 32
    // bits.
    const u64 row = u64(pic->uiWidth) * pic->uiComp * sizeof(float);
    if (row > pic->uiWidthBytes || u64(pic->uiHeight - 1) * pic->uiWidthBytes + row > pic->uiSize ||
        u64(pic->uiWidth) * pic->uiHeight > 0xFFFFFFFFull)
        return KZ_ERR_FAILED;
    // A cut that is not wanted is passed to the float kernels as -1.
    const FloatMeter meter{pic, autoLow ? lowPercent : -1.0, autoHigh ? highPercent : -1.0};
    return SpectAutocontrast(param, meter, pic->uiComp, visible, group, colours, histo, autoLow, autoHigh, lowPercent,
                             highPercent);
}
