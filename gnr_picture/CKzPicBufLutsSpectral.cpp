// Spectral LUT blocks: the per-component offset, gain, gamma and colour the
// spectral rendering kernels read, from the spectral parameter classes or the
// older LUT parameters; conversions of the older parameters into the classes
// and of visibility masks between components and spectral groups.
#include "gnr_picture/CKzPicBufAPI.h"

#include "gnr_picture/CKzLutParam.h"
#include "gnr_picture/SKzLut.h"
#include "gnr_picture/SKzLutParam.h"
#include "gnr_system/CKzRangeMask.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr unsigned kMax = SKzLutParam::kMaxComponents;
constexpr u32 kWhite = 0x00FFFFFFu;

// True only for a gradient from 1 to 255 that is also below the predefined LUT count, so 0,
// negatives and 300 all give false; CreateLutsSpectralTrueColor uses the answer to choose the
// shared-shape check in Write.
bool HasGradient(i64 g) { return g >= 1 && g <= 255 && u64(g) < SKzLut::GetPredefLutsCount(); }

// Offsets, gains and colours of every component.
struct Block {
    // Unset components keep offset 0, gain 1 and white; the grouped builder clears its spectral
    // entries itself.
    std::vector<double> offset, gain;
    std::vector<u32> colour;
    explicit Block(unsigned n) : offset(n, 0.0), gain(n, 1.0), colour(n, kWhite) {}
};

// Shapes the LUT, makes a fresh parametric block and writes the values.
int Write(SKzLut* lut, unsigned bits, unsigned comps, bool shared, const Block& b, double gamma)
{
    // A nonzero result from either shape check is returned unchanged, before any parametric record
    // is rebuilt.
    const int shaped = shared ? SKzLut::check_luts_spectral_ex(*lut, u8(bits), u8(comps), 8, 3)
                              : SKzLut::check_luts(*lut, u8(bits), u8(comps), 8, 3);
    if (shaped) return shaped;
    // A failed rebuild and a rebuild that leaves no records are both reported as out of memory.
    if (SKzLut::ReinitParametric(*lut) != KZ_OK || !lut->pParametric) return KZ_ERR_OUT_OF_MEMORY;
    // The LUT may have more inputs than comps; those extra inputs get gain 0 and colour 0, so they
    // add nothing. Offsets are stored negated.
    for (unsigned c = 0; c < lut->uiInComp; ++c) {
        SKzLutParametric& p = lut->pParametric[c];
        p.dOffset = c < comps ? -b.offset[c] : 0.0;
        p.dGain = c < comps ? b.gain[c] : 0.0;
        p.dGamma = gamma;
        p.uiColor = c < comps ? b.colour[c] : 0;
    }
    // After a successful write, the visibility mask covers exactly comps entries and all of them
    // are set.
    lut->maskComp.SetSize(comps);
    lut->maskComp.Set();
    return KZ_OK;
}

// The components of ordinary channel j take slot `slot + j` scaled by
// (0.5 / norm) / n_o.
template <class P>
void Ordinary(Block& b, const P& p, unsigned firstSlot, double norm)
{
    unsigned* sizes = nullptr;
    p.GetComponentSizes(&sizes);
    const unsigned S = p.GetSpectralChannelCount(), K = p.GetChannelCount(), comps = p.GetComponentCount();
    const unsigned ns = p.GetSpectralComponentCount();
    // With no size table, or with no components past the spectral ones, the spectral values are
    // left alone.
    if (!sizes || ns >= comps) return;
    // For example, norm 2 with 10 components of which 8 are spectral gives f = 0.25 / 2 = 0.125.
    const double f = (0.5 / norm) / double(comps - ns);
    unsigned c = ns;
    // Each ordinary channel ch takes slot firstSlot + ch - S for all sizes[ch] of its components;
    // c is capped at comps, so a size table larger than the component count is cut short.
    for (unsigned ch = S; ch < K; ++ch)
        for (unsigned k = 0; k < sizes[ch] && c < comps; ++k, ++c) {
            b.offset[c] = p.GetOffset(firstSlot + ch - S) * f;
            b.gain[c] = p.GetGain(firstSlot + ch - S) * f;
            b.colour[c] = kWhite;
        }
}

// Checks shared by the class-based builders: the component count fits the
// records and the spectral components lie within it.
template <class P>
bool Shape(const P& p, double norm)
{
    // The norm must be positive and finite, because gains are divided by it.
    const unsigned comps = p.GetComponentCount();
    return comps > 0 && comps <= kMax && p.GetSpectralComponentCount() <= comps && norm > 0 &&
           std::isfinite(norm);
}

} // namespace

int CKzPicBufAPI::CreateLutsSpectralTrueColor(SKzLut* lut, CKzLutParamSpectralTrueColor* param, unsigned* colours,
                                              double norm)
{
    // Null arguments and a shape that Shape rejects all give KZ_ERR_FAILED, before the LUT is
    // touched.
    if (!lut || !param || !Shape(*param, norm)) return KZ_ERR_FAILED;
    const unsigned comps = param->GetComponentCount(), ns = param->GetSpectralComponentCount();
    Block b(comps);
    // When ordinary channels exist, the spectral gain is halved as well: gain 4 with norm 2 gives
    // 1, and gives 2 without ordinary channels.
    const bool ordinary = param->GetChannelCount() > param->GetSpectralChannelCount();
    for (unsigned c = 0; c < ns; ++c) {
        // Every spectral component shares slot 0, so the ordinary slots start at 1.
        b.offset[c] = param->GetOffset(0);
        b.gain[c] = ordinary ? param->GetGain(0) * 0.5 / norm : param->GetGain(0) / norm;
    }
    Ordinary(b, *param, 1, norm);
    // When given, colours must hold one entry per component; without it every component is white.
    for (unsigned c = 0; c < comps; ++c) b.colour[c] = colours ? colours[c] : kWhite;
    if (int r = Write(lut, param->GetBpc(), comps, HasGradient(param->GetGradient()), b, param->GetGamma())) return r;
    // Set only after Write succeeds; only the low byte of the gradient is kept.
    lut->iPredefLut = param->GetGradient() & 0xFF;
    return KZ_OK;
}

int CKzPicBufAPI::CreateLutsSpectralCustomColor(SKzLut* lut, CKzLutParamSpectralCustomColor* param, double norm)
{
    if (!lut || !param || !Shape(*param, norm)) return KZ_ERR_FAILED;
    const unsigned comps = param->GetComponentCount(), ns = param->GetSpectralComponentCount();
    // The ordinary slots follow the N node slots (see the Ordinary call below).
    const unsigned N = param->GetNodeCount();
    Block b(comps);
    // Nodes spread over the spectral components; without any there is
    // nothing to spread them over.
    if (N > 1 && ns > 0) {
        std::vector<unsigned> pos(N);
        // Nodes are spread evenly over the spectral indexes, with the product taken in 64 bits; ns
        // = 10 with N = 4 gives positions 0, 3, 6, 9.
        for (unsigned k = 0; k < N; ++k) pos[k] = unsigned(u64(k) * (ns - 1) / (N - 1));
        for (unsigned k = 0; k + 1 < N; ++k) {
            const double o0 = param->GetOffset(k), o1 = param->GetOffset(k + 1);
            const double g0 = param->GetGain(k), g1 = param->GetGain(k + 1);
            // With more nodes than components, neighbouring positions can be equal; for example ns
            // = 2 with N = 4 gives 0, 0, 0, 1. The inner loop is then empty, so a zero span is
            // never divided by.
            const double span = double(pos[k + 1] - pos[k]);
            for (unsigned c = pos[k]; c < pos[k + 1]; ++c) {
                // Linear interpolation from node k up to, but not including, node k+1's position.
                b.offset[c] = o0 + (o1 - o0) * double(c - pos[k]) / span;
                b.gain[c] = g0 + (g1 - g0) * double(c - pos[k]) / span;
            }
        }
        // The loops stop before each next position, so the last node's own position is written
        // here.
        b.offset[pos[N - 1]] = param->GetOffset(N - 1);
        b.gain[pos[N - 1]] = param->GetGain(N - 1);
    } else {
        // With at most one node, every spectral component takes node 0.
        for (unsigned c = 0; c < ns; ++c) {
            b.offset[c] = param->GetOffset(0);
            b.gain[c] = param->GetGain(0);
        }
    }
    // Only the norm is applied here, with no 0.5 halving even when ordinary channels exist.
    for (unsigned c = 0; c < ns; ++c) b.gain[c] /= norm;
    Ordinary(b, *param, N, norm);
    param->GetCompColors(b.colour.data());
    return Write(lut, param->GetBpc(), comps, false, b, param->GetGamma());
}

int CKzPicBufAPI::CreateLutsSpectralGrouped(SKzLut* lut, CKzLutParamSpectralGrouped* param, double norm)
{
    if (!lut || !param || !Shape(*param, norm)) return KZ_ERR_FAILED;
    const unsigned comps = param->GetComponentCount(), ns = param->GetSpectralComponentCount();
    const unsigned G = param->GetGroupCount();
    unsigned* sizes = nullptr;
    param->GetGroupSizes(&sizes);
    // Groups without a size table are refused; with zero groups the table is never read.
    if (G > 0 && !sizes) return KZ_ERR_FAILED;
    u64 total = 0;
    for (unsigned g = 0; g < G; ++g) {
        if (sizes[g] == 0) return KZ_ERR_FAILED;
        total += sizes[g];
    }
    // Each group needs at least one component, and the groups together may not exceed the spectral
    // count.
    if (total > ns) return KZ_ERR_FAILED;
    Block b(comps);
    // Spectral components past the last group do not render.
    for (unsigned c = 0; c < ns; ++c) b.offset[c] = 0.0, b.gain[c] = 0.0, b.colour[c] = 0;
    unsigned c = 0;
    // Groups fill consecutive spectral components, starting at component 0.
    for (unsigned g = 0; g < G; ++g)
        for (unsigned k = 0; k < sizes[g]; ++k, ++c) {
            b.offset[c] = param->GetOffset(g);
            // Each group's gains sum to its gain times ns/G. For example, ns = 12 with sizes 2, 4,
            // 6 and norm 1 gives factors 2, 1 and 0.667, and each group totals 4.
            b.gain[c] = param->GetGain(g) * double(ns) / (double(sizes[g]) * double(G)) / norm;
            b.colour[c] = param->GetColor(g);
        }
    Ordinary(b, *param, G, norm);
    return Write(lut, param->GetBpc(), comps, false, b, param->GetGamma());
}

int CKzPicBufAPI::CreateLutsSpectral(SKzLut* lut, SKzLutParam* param, unsigned* colours, unsigned spectralComps,
                                     unsigned comps, double norm)
{
    // The same checks as Shape, taken from the arguments instead of a parameter class.
    if (!lut || !param || comps == 0 || comps > kMax || spectralComps > comps || !(norm > 0) || !std::isfinite(norm))
        return KZ_ERR_FAILED;
    // The block follows the table's components; a LUT without a table takes
    // the component count.
    if (lut->pLut && lut->uiInComp != comps) return KZ_ERR_FAILED;
    // A LUT that already has a table must have comps inputs; otherwise its input count is set
    // here, so the loop at the end covers exactly comps entries.
    if (!lut->pLut) lut->uiInComp = u8(comps);
    SKzLutParam::SKzLUTDataSpectral& s = param->sLutDataSpectral;
    // Mode 3 with a gradient of at most 255 keeps the gradient; anything else stores -1.
    lut->iPredefLut = s.uiSpectralColorMode == 3 && param->uiGradient <= 255 ? int(param->uiGradient) : -1;
    // The caller's parameter is changed: its spectral count is made to match spectralComps.
    if (s.uiCompCount != spectralComps) s.uiCompCount = spectralComps;

    // Offsets start at 0 and gains at 1 before the parameter fills them in.
    double offset[kMax] = {}, gain[kMax];
    std::fill(gain, gain + kMax, 1.0);
    s.GetCompOffsetAndGains(offset, gain);
    // In mode 2, the gains of visible groups are reweighted by the number of visible spectral
    // components.
    if (s.uiSpectralColorMode == 2 && spectralComps > 0) {
        const unsigned limit = std::min(spectralComps, lut->maskComp.GetSize());
        unsigned visible = 0;
        for (unsigned c = 0; c < limit; ++c) visible += lut->maskComp.Get(c) ? 1 : 0;
        u32 last[kMax];
        // Every group end defaults to the last spectral component before GetAllGroupCount writes
        // the real ends.
        std::fill(last, last + kMax, spectralComps - 1);
        const unsigned groups = std::min(s.GetAllGroupCount(last, true), kMax);
        // Group ends are clamped to the spectral range. Visibility is read from the group's first
        // component, and groups that are not visible keep their gain.
        for (unsigned g = 0, first = 0; g < groups && first < spectralComps; ++g) {
            const unsigned end = std::min(last[g], spectralComps - 1);
            // A group whose end lies before the current start is skipped, and first does not move.
            if (end < first) continue;
            if (lut->maskComp.Get(first)) {
                // For example, 6 visible components with 3 groups and a group of 2 gives a scale
                // of 6 / (2 × 3) = 1.
                const double scale = double(visible) / (double(end - first + 1) * double(groups));
                for (unsigned c = first; c <= end; ++c) gain[c] *= scale;
            }
            first = end + 1;
        }
    }
    const unsigned bits = lut->uiInBpc;
    for (unsigned c = spectralComps; c < comps; ++c) {
        offset[c] = double(param->GetMinSrc(c, bits)) - double(param->GetMinDst(c, bits));
        const double src = param->GetCompMaxSrcDbl(c);
        // Half of destination over source maximum; a source maximum that is not positive gives 0.5
        // × 100000.
        gain[c] = 0.5 * (src > 0 ? param->GetCompMaxDstDbl(c) / src : 100000.0);
    }
    // Spectral gains are halved when ordinary components follow them, as in the class-based
    // builders.
    const double spectralScale = spectralComps < comps ? 0.5 / norm : 1.0 / norm;
    for (unsigned c = 0; c < spectralComps; ++c) gain[c] *= spectralScale;

    // Unlike Write, this path neither checks the LUT shape nor touches maskComp.
    if (SKzLut::ReinitParametric(*lut) != KZ_OK || !lut->pParametric) return KZ_ERR_OUT_OF_MEMORY;
    for (unsigned c = 0; c < lut->uiInComp; ++c) {
        SKzLutParametric& p = lut->pParametric[c];
        p.dOffset = -offset[c];
        p.dGain = gain[c];
        p.dGamma = param->dGammaSrc;
        p.uiColor = colours ? colours[c] : kWhite;
    }
    return KZ_OK;
}

namespace {

// Offset and gain of an ordinary channel i of the older parameters: its
// effective source minimum, and destination over source maximum.
void OrdinarySlot(SKzLutParam& src, unsigned i, unsigned bits, double& offset, double& gain)
{
    offset = double(src.GetMinSrc(i, bits));
    const double mx = double(src.GetMaxSrc(i, bits));
    // A source maximum that is not positive gives gain 100000 instead of dividing.
    gain = mx > 0 ? double(src.GetMaxDst(i, bits)) / mx : 100000.0;
}

} // namespace

int CKzPicBufAPI::ConvertOldLutParamToLutSpectralTrueColor(CKzLutParamSpectralTrueColor* dst, SKzLutParam* src,
                                                           unsigned S, unsigned K, unsigned comps,
                                                           unsigned* compSizes, unsigned bits)
{
    if (!dst || !src) return KZ_ERR_FAILED;
    // A refused shape is carried on as before; missing memory is not.
    if (const int r = dst->Reinit(S, K, comps, compSizes, bits); r == KZ_ERR_OUT_OF_MEMORY) return r;
    // Without component sizes, only an all-spectral shape (S equal to K) is accepted; Reinit has
    // already run by this point.
    if (!compSizes && S != K) return KZ_ERR_FAILED;
    for (unsigned i = S; i < K; ++i) {
        double o, g;
        OrdinarySlot(*src, i, bits, o, g);
        // Ordinary channel i goes to slot i - S + 1, because slot 0 holds the spectral offset and
        // gain.
        dst->SetOffset(i - S + 1, o);
        dst->SetGain(i - S + 1, g);
    }
    dst->SetOffset(0, src->sLutDataSpectral.GetOffset(0));
    dst->SetGain(0, src->sLutDataSpectral.GetGain(0));
    dst->SetGamma(src->dGammaSrc);
    dst->SetGradient(int(src->uiGradient));
    return KZ_OK;
}

int CKzPicBufAPI::ConvertOldLutParamToLutSpectralCustomColor(CKzLutParamSpectralCustomColor* dst, SKzLutParam* src,
                                                             unsigned S, unsigned K, unsigned comps,
                                                             unsigned* compSizes, unsigned bits)
{
    if (!dst || !src) return KZ_ERR_FAILED;
    SKzLutParam::SKzLUTDataSpectral& s = src->sLutDataSpectral;
    // Regrouped and with arrays for every group before anything is read: the
    // getters below would otherwise answer for groups they could not make.
    u32 count = 0;
    // Regroups with no end table; a nonzero result is returned unchanged.
    if (const int r = s.groupCount(nullptr, true, count)) return r;
    const unsigned groups = std::min(count, kMax);
    if (const int r = s.Realloc(groups)) return r;
    // A refused shape is carried on as before; missing memory is not.
    if (const int r = dst->Reinit(groups, S, K, comps, compSizes, bits); r == KZ_ERR_OUT_OF_MEMORY) return r;
    if (!compSizes && S != K) return KZ_ERR_FAILED;
    // The node count is read back from dst, so the ordinary slots follow whatever number of nodes
    // Reinit kept.
    const unsigned N = dst->GetNodeCount();
    for (unsigned i = S; i < K; ++i) {
        double o, g;
        OrdinarySlot(*src, i, bits, o, g);
        dst->SetOffset(N + i - S, o);
        dst->SetGain(N + i - S, g);
    }
    for (unsigned k = 0; k < N; ++k) {
        dst->SetOffset(k, s.GetOffset(k));
        dst->SetGain(k, s.GetGain(k));
        // A node colour is copied only when the colour array exists and reaches that index.
        if (s.puiColorCustom && k < s.uiLength) dst->SetColor(k, s.puiColorCustom[k]);
    }
    dst->SetGamma(src->dGammaSrc);
    return KZ_OK;
}

int CKzPicBufAPI::ConvertOldLutParamToLutSpectralGrouped(CKzLutParamSpectralGrouped* dst, SKzLutParam* src,
                                                         unsigned S, unsigned K, unsigned comps, unsigned* compSizes,
                                                         unsigned bits)
{
    if (!dst || !src) return KZ_ERR_FAILED;
    SKzLutParam::SKzLUTDataSpectral& s = src->sLutDataSpectral;
    const unsigned n = std::min(s.uiCompCount, kMax);
    u32 last[kMax];
    // Every end defaults to the last spectral component, or to 0 when there is none.
    std::fill(last, last + kMax, n ? n - 1 : 0);
    u32 count = 0;
    if (const int r = s.groupCount(last, true, count)) return r;
    if (const int r = s.Realloc(std::min(count, kMax))) return r;  // as for the custom colours
    unsigned G = std::min(count, kMax);
    if (n == 0) G = 0;
    // The vector keeps at least one entry, so data() points to storage even with no groups.
    std::vector<unsigned> sizes(G ? G : 1, 1);
    for (unsigned g = 0; g < G; ++g) {
        const unsigned prev = g ? last[g - 1] : 0;
        // The first group holds last[0]+1 components and each later one holds the step between
        // ends; ends 3, 7, 11 give sizes 4, 4, 4, and an end that does not grow gives 0.
        sizes[g] = g ? (last[g] > prev ? last[g] - prev : 0) : last[0] + 1;
    }
    // A refused shape is carried on as before; missing memory is not.
    if (const int r = dst->Reinit(G, sizes.data(), S, K, comps, compSizes, bits); r == KZ_ERR_OUT_OF_MEMORY) return r;
    if (!compSizes && S != K) return KZ_ERR_FAILED;
    // The group count is read back from dst, since Reinit may keep a different number than G.
    const unsigned Gd = dst->GetGroupCount();
    for (unsigned i = S; i < K; ++i) {
        double o, g;
        OrdinarySlot(*src, i, bits, o, g);
        dst->SetOffset(Gd + i - S, o);
        dst->SetGain(Gd + i - S, g);
    }
    for (unsigned g = 0; g < Gd; ++g) {
        dst->SetOffset(g, s.GetOffset(g));
        dst->SetGain(g, s.GetGain(g));
        if (s.puiColorGroup && g < s.uiLength) dst->SetColor(g, s.puiColorGroup[g]);
    }
    dst->SetGamma(src->dGammaSrc);
    return KZ_OK;
}

int CKzPicBufAPI::ComponentMaskToSpectralGroupMask(CKzRangeMask& dst, const CKzRangeMask& src, SKzLutParam& param,
                                                   unsigned comps)
{
    const SKzLutParam::SKzLUTDataSpectral& s = param.sLutDataSpectral;
    // Only colour modes 1 and 2 have groups to map; any other mode fails.
    if (s.uiSpectralColorMode != 1 && s.uiSpectralColorMode != 2) return KZ_ERR_FAILED;
    const unsigned groups = std::min(s.uiGroupCount, kMax);
    // Components past the spectral count share one extra mask bit, placed after the groups.
    const bool extra = s.uiCompCount < comps;
    dst.SetSize(groups + (extra ? 1 : 0));
    dst.Reset();
    for (unsigned c = 0; c < comps && c < kMax; ++c) {
        const unsigned g = param.sCompLutParam[c].uiGroup;
        // A group is visible when any component in it is; group numbers past the clamped count are
        // ignored.
        if (src.Get(c) && g < groups) dst.Set(g, true);
    }
    // The extra bit follows the last component only.
    if (extra) dst.Set(groups, src.Get(comps - 1));
    return KZ_OK;
}

int CKzPicBufAPI::SpectralGroupMaskToComponentMask(CKzRangeMask& dst, const CKzRangeMask& src, SKzLutParam& param,
                                                   unsigned comps)
{
    const SKzLutParam::SKzLUTDataSpectral& s = param.sLutDataSpectral;
    if (s.uiSpectralColorMode != 1 && s.uiSpectralColorMode != 2) return KZ_ERR_FAILED;
    const unsigned groups = std::min(s.uiGroupCount, kMax);
    dst.SetSize(comps);
    dst.Reset();
    // The spectral count is clamped to the component count and to the record limit.
    const unsigned spectral = std::min({s.uiCompCount, comps, kMax});
    for (unsigned c = 0; c < spectral; ++c) {
        const unsigned g = param.sCompLutParam[c].uiGroup;
        if (g < groups && src.Get(g)) dst.Set(c, true);
    }
    // Every ordinary component takes the bit after the groups, and only when the source mask is
    // long enough to hold it.
    const bool others = src.GetSize() > groups && src.Get(groups);
    for (unsigned c = spectral; c < comps; ++c)
        if (others) dst.Set(c, true);
    return KZ_OK;
}
