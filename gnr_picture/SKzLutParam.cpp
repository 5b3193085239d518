// LUT parameters: ranges, per-component refinements, comparison and the
// variant form.
#include "gnr_picture/SKzLutParam.h"

#include "gnr_picture/KzKernelCommon.h"
#include "gnr_system/CKzRangeMask.h"
#include "gnr_system/CKzVariant.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <new>

namespace {

// Component records and spectral lengths are all capped at this.
constexpr u32 kMax = SKzLutParam::kMaxComponents;
using Spectral_t = SKzLutParam::SKzLUTDataSpectral;
constexpr double kF = 1.5259021896696422e-05;  // 1 / 65535

// 2^bits - 1 as a double (bits beyond 63 as 2^64 - 1).
double Full(u32 bits) { return bits >= 64 ? 18446744073709551615.0 : double((u64(1) << bits) - 1); }

// trunc(x + 0.5), clamped to the unsigned 32-bit range.
u32 Round(double x)
{
    const i64 v = KzTruncToInt64(x + 0.5);
    return u32(std::clamp<i64>(v, 0, i64(UINT32_MAX)));
}

// Truncates toward zero and clamps, so negative values become 0.
u32 Trunc(double x) { return u32(std::clamp<i64>(KzTruncToInt64(x), 0, i64(UINT32_MAX))); }

// A 16-bit fraction from x of full scale: trunc(x * 65535), clamped.
u16 Fraction(double x) { return u16(std::clamp<i64>(KzTruncToInt64(x * 65535), 0, 65535)); }

// Keeps the effective fractions within 0..1.
double Clamp01(double x) { return x < 0.0 ? 0.0 : x > 1.0 ? 1.0 : x; }

// Effective low end of a component fraction c within the global lo..hi.
double EffMin(u16 c, u16 lo, u16 hi) { return Clamp01((c * kF * (double(hi) - double(lo)) + lo) * kF); }
// Maps component 65535 onto hi and component 0 onto lo. With lo=0 and hi=32768, component 65535
// gives 0.5.
double EffMax(u16 c, u16 lo, u16 hi)
{
    return Clamp01((double(hi) - (65535.0 - c) * (double(hi) - double(lo)) * kF) * kF);
}

// Gammas count as equal within 0.001 in both IsUnit and CompareWith.
bool GammaClose(double a, double b) { return std::fabs(a - b) <= 0.001; }

// Identity record returned for an index out of range.
const SKzCompLutParam kDefaultComp;

} // namespace

// Identity: full source and destination ranges, gamma 1, group 0.
SKzCompLutParam::SKzCompLutParam()
    : uiMinSrc(0), uiMaxSrc(65535), dGammaSrc(1.0), uiMinDst(0), uiMaxDst(65535), uiGroup(0), fMinSrc(0.0f),
      fMaxSrc(1.0f)
{
}

SKzRatioDesc::SKzRatioDesc() : uiNumer(0), uiDenom(0), uiNumOffset(0), uiDenOffset(0), dMin(0.0), dMax(2.0) {}

// The spectral data gets this record as its owner, so it reads the channel groups here.
SKzLutParam::SKzLutParam()
    : uiGradient(0), uiOutside(0), sLutDataSpectral(this), uiMinSrc(0), uiMaxSrc(65535), dGammaSrc(1.0),
      uiMinDst(0), uiMaxDst(65535), bFloatSrc(false), fMinSrc(0.0f), fMaxSrc(1.0f), bColorOverExp(false),
      uiOverExpColor(255), bColorUnderExp(false), uiUnderExpColor(0), uiColorSpace(0), uiRepresentation(0),
      uiLutComponentCount(0)
{
}

// The spectral part keeps the owner set by the default constructor, since its operator= does not
// copy pOwner.
SKzLutParam::SKzLutParam(const SKzLutParam& other) : SKzLutParam() { *this = other; }

// Copies field by field. The spectral data goes first and may throw std::bad_alloc before anything
// changes.
SKzLutParam& SKzLutParam::operator=(const SKzLutParam& other)
{
    if (this == &other) return *this;
    // The spectral data first: it is the only part that allocates, and when
    // it throws nothing of this record has changed.
    sLutDataSpectral = other.sLutDataSpectral;  // keeps its owner
    uiGradient = other.uiGradient;
    uiOutside = other.uiOutside;
    uiMinSrc = other.uiMinSrc;
    uiMaxSrc = other.uiMaxSrc;
    dGammaSrc = other.dGammaSrc;
    uiMinDst = other.uiMinDst;
    uiMaxDst = other.uiMaxDst;
    bFloatSrc = other.bFloatSrc;
    fMinSrc = other.fMinSrc;
    fMaxSrc = other.fMaxSrc;
    // Copies all kMax component records, whatever the component count.
    std::copy(other.sCompLutParam, other.sCompLutParam + kMax, sCompLutParam);
    bColorOverExp = other.bColorOverExp;
    uiOverExpColor = other.uiOverExpColor;
    bColorUnderExp = other.bColorUnderExp;
    uiUnderExpColor = other.uiUnderExpColor;
    uiColorSpace = other.uiColorSpace;
    uiRepresentation = other.uiRepresentation;
    uiLutComponentCount = other.uiLutComponentCount;
    return *this;
}

// Copies the whole record only when the colour space, representation and both component counts
// match. Either way the groups are then checked and rebuilt when they disagree, and the rebuild's
// result is returned.
int SKzLutParam::CompatibleCopy(const SKzLutParam& other)
{
    if (uiColorSpace == other.uiColorSpace && uiRepresentation == other.uiRepresentation &&
        uiLutComponentCount == other.uiLutComponentCount &&
        sLutDataSpectral.uiCompCount == other.sLutDataSpectral.uiCompCount) {
        try {
            *this = other;
        } catch (const std::bad_alloc&) {
            return KZ_ERR_OUT_OF_MEMORY;  // nothing copied
        }
    }
    u32 groups = 0;
    return sLutDataSpectral.groupCount(nullptr, true, groups);
}

// Copies only the exposure colours with their switches, uiGradient and uiOutside. Ranges,
// components and spectral data stay as they are.
void SKzLutParam::PartialCopyIndependendOnEnable(const SKzLutParam& other)
{
    bColorOverExp = other.bColorOverExp;
    uiOverExpColor = other.uiOverExpColor;
    bColorUnderExp = other.bColorUnderExp;
    uiUnderExpColor = other.uiUnderExpColor;
    uiGradient = other.uiGradient;
    uiOutside = other.uiOutside;
}

// Colour space 1 forces one component in both counts. Any other space takes the counts, clamped to
// kMax.
void SKzLutParam::Init(u32 colourSpace, u32 representation, u32 lutComps, u32 comps)
{
    uiColorSpace = colourSpace;
    uiRepresentation = representation;
    if (colourSpace == 1) {
        uiLutComponentCount = 1;
        sLutDataSpectral.uiCompCount = 1;
    } else {
        uiLutComponentCount = std::min(lutComps, kMax);
        sLutDataSpectral.uiCompCount = std::min(comps, kMax);
    }
}

// Out-of-range indexes read the identity record, so the component getters return identity values
// for them.
const SKzCompLutParam& SKzLutParam::comp(u32 i) const { return i < kMax ? sCompLutParam[i] : kDefaultComp; }

// ---- global ranges ----------------------------------------------------------

double SKzLutParam::GetMinSrcDbl() const { return bFloatSrc ? fMinSrc : uiMinSrc * kF; }
double SKzLutParam::GetMaxSrcDbl() const { return bFloatSrc ? fMaxSrc : uiMaxSrc * kF; }
// In float mode bits is not used, and the float bound is truncated. Otherwise the fraction is
// scaled to the bit depth: 65535 at 8 bits gives 255.
u32 SKzLutParam::GetMinSrc(u32 bits) const { return bFloatSrc ? Trunc(fMinSrc) : Round(uiMinSrc * kF * Full(bits)); }
u32 SKzLutParam::GetMaxSrc(u32 bits) const { return bFloatSrc ? Trunc(fMaxSrc) : Round(uiMaxSrc * kF * Full(bits)); }

// Float mode stores x as is. Otherwise x is a fraction of full scale, truncated to 16 bits.
void SKzLutParam::SetMinSrcDbl(double x)
{
    if (bFloatSrc)
        fMinSrc = float(x);
    else
        uiMinSrc = Fraction(x);
}

void SKzLutParam::SetMaxSrcDbl(double x)
{
    if (bFloatSrc)
        fMaxSrc = float(x);
    else
        uiMaxSrc = Fraction(x);
}

double SKzLutParam::GetMinDstDbl() const { return uiMinDst * kF; }
double SKzLutParam::GetMaxDstDbl() const { return uiMaxDst * kF; }
// uiMinDst 32768 at 8 bits gives 127.50, rounded to 128.
u32 SKzLutParam::GetMinDst(u32 bits) const { return Round(uiMinDst * kF * Full(bits)); }
u32 SKzLutParam::GetMaxDst(u32 bits) const { return Round(uiMaxDst * kF * Full(bits)); }
void SKzLutParam::SetMinDstDbl(double x) { uiMinDst = Fraction(x); }
void SKzLutParam::SetMaxDstDbl(double x) { uiMaxDst = Fraction(x); }

// ---- a component's own values ------------------------------------------------

double SKzLutParam::GetCompMinSrcDbl(u32 i) const { return bFloatSrc ? comp(i).fMinSrc : comp(i).uiMinSrc * kF; }
// The component's own fraction, not yet placed within the global range.
double SKzLutParam::GetCompMaxSrcDbl(u32 i) const { return bFloatSrc ? comp(i).fMaxSrc : comp(i).uiMaxSrc * kF; }

// In float mode the float fraction is scaled by fMaxSrc, not by a bit depth.
u32 SKzLutParam::GetCompMinSrc(u32 i, u32 bits) const
{
    return Round(GetCompMinSrcDbl(i) * (bFloatSrc ? double(fMaxSrc) : Full(bits)));
}

u32 SKzLutParam::GetCompMaxSrc(u32 i, u32 bits) const
{
    return Round(GetCompMaxSrcDbl(i) * (bFloatSrc ? double(fMaxSrc) : Full(bits)));
}

// Indexes at or above kMax are ignored, as in every component setter.
void SKzLutParam::SetCompMinSrcDbl(u32 i, double x)
{
    if (i >= kMax) return;
    if (bFloatSrc)
        sCompLutParam[i].fMinSrc = float(x);
    else
        sCompLutParam[i].uiMinSrc = Fraction(x);
}

void SKzLutParam::SetCompMaxSrcDbl(u32 i, double x)
{
    if (i >= kMax) return;
    if (bFloatSrc)
        sCompLutParam[i].fMaxSrc = float(x);
    else
        sCompLutParam[i].uiMaxSrc = Fraction(x);
}

double SKzLutParam::GetCompGammaSrc(u32 i) const { return comp(i).dGammaSrc; }

void SKzLutParam::SetCompGammaSrc(u32 i, double x)
{
    if (i < kMax) sCompLutParam[i].dGammaSrc = x;
}

// Own destination values. The effective ones below pass them through the global range.
double SKzLutParam::GetCompMinDstDbl(u32 i) const { return comp(i).uiMinDst * kF; }
double SKzLutParam::GetCompMaxDstDbl(u32 i) const { return comp(i).uiMaxDst * kF; }
u32 SKzLutParam::GetCompMinDst(u32 i, u32 bits) const { return Round(GetCompMinDstDbl(i) * Full(bits)); }
u32 SKzLutParam::GetCompMaxDst(u32 i, u32 bits) const { return Round(GetCompMaxDstDbl(i) * Full(bits)); }

void SKzLutParam::SetCompMinDstDbl(u32 i, double x)
{
    if (i < kMax) sCompLutParam[i].uiMinDst = Fraction(x);
}

void SKzLutParam::SetCompMaxDstDbl(u32 i, double x)
{
    if (i < kMax) sCompLutParam[i].uiMaxDst = Fraction(x);
}

// ---- effective values of a component -----------------------------------------

double SKzLutParam::GetMinSrcDbl(u32 i) const
{
    // Effective values place the component's fraction inside the global range. In float mode the
    // component value is taken as is.
    return bFloatSrc ? comp(i).fMinSrc : EffMin(comp(i).uiMinSrc, uiMinSrc, uiMaxSrc);
}

double SKzLutParam::GetMaxSrcDbl(u32 i) const
{
    return bFloatSrc ? comp(i).fMaxSrc : EffMax(comp(i).uiMaxSrc, uiMinSrc, uiMaxSrc);
}

u32 SKzLutParam::GetMinSrc(u32 i, u32 bits) const
{
    return Round(GetMinSrcDbl(i) * (bFloatSrc ? double(fMaxSrc) : Full(bits)));
}

u32 SKzLutParam::GetMaxSrc(u32 i, u32 bits) const
{
    return Round(GetMaxSrcDbl(i) * (bFloatSrc ? double(fMaxSrc) : Full(bits)));
}

// In float mode the fraction maps onto fMinSrc..fMaxSrc. With 0..4, a fraction of 0.25 gives 1.0.
float SKzLutParam::GetMinSrcFlt(u32 i, u32 bits) const
{
    if (bFloatSrc) return float(GetMinSrcDbl(i)) * (fMaxSrc - fMinSrc) + fMinSrc;
    return float(GetMinSrcDbl(i) * Full(bits));
}

float SKzLutParam::GetMaxSrcFlt(u32 i, u32 bits) const
{
    if (bFloatSrc) return float(GetMaxSrcDbl(i)) * (fMaxSrc - fMinSrc) + fMinSrc;
    return float(GetMaxSrcDbl(i) * Full(bits));
}

// The component gamma is multiplied with the global gamma.
double SKzLutParam::GetGammaSrc(u32 i) const { return comp(i).dGammaSrc * dGammaSrc; }
double SKzLutParam::GetMinDstDbl(u32 i) const { return EffMin(comp(i).uiMinDst, uiMinDst, uiMaxDst); }
double SKzLutParam::GetMaxDstDbl(u32 i) const { return EffMax(comp(i).uiMaxDst, uiMinDst, uiMaxDst); }
u32 SKzLutParam::GetMinDst(u32 i, u32 bits) const { return Round(GetMinDstDbl(i) * Full(bits)); }
u32 SKzLutParam::GetMaxDst(u32 i, u32 bits) const { return Round(GetMaxDstDbl(i) * Full(bits)); }

// ---- identity, folding, comparison --------------------------------------------

bool SKzLutParam::IsUnit() const
{
    // Ranges must match exactly, and gammas within 0.001. The spectral data and the group numbers
    // are not part of the test.
    const bool src = bFloatSrc ? (fMinSrc == 0.0f && fMaxSrc == 1.0f) : (uiMinSrc == 0 && uiMaxSrc == 65535);
    if (!src || uiMinDst != 0 || uiMaxDst != 65535 || !GammaClose(1.0, dGammaSrc)) return false;
    for (const SKzCompLutParam& c : sCompLutParam) {
        const bool s = bFloatSrc ? (c.fMinSrc == 0.0f && c.fMaxSrc == 1.0f) : (c.uiMinSrc == 0 && c.uiMaxSrc == 65535);
        if (!s || !GammaClose(1.0, c.dGammaSrc) || c.uiMinDst != 0 || c.uiMaxDst != 65535) return false;
    }
    return true;
}

// The spectral Reset restores offset 0 and gain 1 only for the current colour mode.
void SKzLutParam::SetUnit()
{
    uiMinSrc = 0;
    uiMaxSrc = 65535;
    uiMinDst = 0;
    uiMaxDst = 65535;
    fMinSrc = 0.0f;
    fMaxSrc = 1.0f;
    dGammaSrc = 1.0;
    sLutDataSpectral.Reset();
    for (SKzCompLutParam& c : sCompLutParam) {
        c.uiMinSrc = 0;
        c.uiMaxSrc = 65535;
        c.dGammaSrc = 1.0;
        c.uiMinDst = 0;
        c.uiMaxDst = 65535;
        c.fMinSrc = 0.0f;
        c.fMaxSrc = 1.0f;
    }
}

// All components are computed before the globals are reset. Resetting inside the loop would change
// the effective values of later components. The folded values pass through 16-bit fractions.
void SKzLutParam::GlobalParamToComponent()
{
    for (u32 i = 0; i < kMax; ++i) {
        const double mn = GetMinSrcDbl(i), mx = GetMaxSrcDbl(i);
        const double dmn = GetMinDstDbl(i), dmx = GetMaxDstDbl(i), g = GetGammaSrc(i);
        SKzCompLutParam& c = sCompLutParam[i];
        c.uiMinSrc = Fraction(mn);
        c.uiMaxSrc = Fraction(mx);
        c.uiMinDst = Fraction(dmn);
        c.uiMaxDst = Fraction(dmx);
        c.dGammaSrc = g;
        // Scaled by fMaxSrc while it still holds the global value. It is set to 1 below.
        c.fMinSrc = float(mn * fMaxSrc);
        c.fMaxSrc = float(mx * fMaxSrc);
    }
    uiMinSrc = 0;
    uiMaxSrc = 65535;
    uiMinDst = 0;
    uiMaxDst = 65535;
    dGammaSrc = 1.0;
    fMinSrc = 0.0f;
    fMaxSrc = 1.0f;
    if (bFloatSrc) SetUnit();
}

// Compares the ranges of the current source mode, the gammas within 0.001, the exposure settings,
// the group numbers and the spectral offsets and gains of the current colour mode. Colours, colour
// space and component counts are not compared.
bool SKzLutParam::CompareWith(SKzLutParam& o)
{
    if (bFloatSrc != o.bFloatSrc) return false;
    if (bFloatSrc ? (fMinSrc != o.fMinSrc || fMaxSrc != o.fMaxSrc) : (uiMinSrc != o.uiMinSrc || uiMaxSrc != o.uiMaxSrc))
        return false;
    if (!GammaClose(dGammaSrc, o.dGammaSrc) || uiMinDst != o.uiMinDst || uiMaxDst != o.uiMaxDst ||
        uiGradient != o.uiGradient || uiOutside != o.uiOutside || bColorOverExp != o.bColorOverExp ||
        uiOverExpColor != o.uiOverExpColor || bColorUnderExp != o.bColorUnderExp ||
        uiUnderExpColor != o.uiUnderExpColor)
        return false;
    const Spectral_t& a = sLutDataSpectral;
    const Spectral_t& b = o.sLutDataSpectral;
    if (a.uiGroupCount != b.uiGroupCount || a.uiSpectralColorMode != b.uiSpectralColorMode) return false;
    for (u32 i = 0; i < kMax; ++i) {
        const SKzCompLutParam& x = sCompLutParam[i];
        const SKzCompLutParam& y = o.sCompLutParam[i];
        if (bFloatSrc ? (x.fMinSrc != y.fMinSrc || x.fMaxSrc != y.fMaxSrc)
                      : (x.uiMinSrc != y.uiMinSrc || x.uiMaxSrc != y.uiMaxSrc))
            return false;
        if (!GammaClose(x.dGammaSrc, y.dGammaSrc) || x.uiMinDst != y.uiMinDst || x.uiMaxDst != y.uiMaxDst ||
            x.uiGroup != y.uiGroup)
            return false;
    }
    const u32 m = a.uiSpectralColorMode;
    if (m == 1 || m == 2) {
        // Group values are compared only when both records hold the arrays, and only up to the
        // shorter length.
        if (a.pdOffset[m] && b.pdOffset[m] && a.pdGain[m] && b.pdGain[m]) {
            const u32 n = std::min({a.uiGroupCount, a.uiLength, b.uiLength});
            for (u32 i = 0; i < n; ++i)
                if (a.pdOffset[m][i] != b.pdOffset[m][i] || a.pdGain[m][i] != b.pdGain[m][i]) return false;
        }
    } else if (m == 0 || m == 3) {
        const double ao = a.pdOffset[m] ? *a.pdOffset[m] : 0.0, bo = b.pdOffset[m] ? *b.pdOffset[m] : 0.0;
        const double ag = a.pdGain[m] ? *a.pdGain[m] : 1.0, bg = b.pdGain[m] ? *b.pdGain[m] : 1.0;
        if (ao != bo || ag != bg) return false;
    }
    return true;
}

// Only in mode 2. Tests whether the set bits from the first one onward, until the first clear bit,
// lie in one group. Bits 2 and 3 on channels of group 1 give true.
bool SKzLutParam::IsGroupMask(const CKzRangeMask& mask, u32* first)
{
    if (sLutDataSpectral.uiGroupCount == 0 || sLutDataSpectral.uiSpectralColorMode != 2) return false;
    u32 f = 0;
    mask.GetFirst(&f);  // an empty mask starts at 0
    if (first) *first = f;
    const u32 end = std::min(mask.GetSize(), kMax);
    // A first bit beyond the channel records counts as a group mask.
    if (f >= end) return true;
    const u32 group = sCompLutParam[f].uiGroup;
    for (u32 i = f; i < end && mask.Get(i); ++i)
        if (sCompLutParam[i].uiGroup != group) return false;
    return true;
}

// ---- variant form ---------------------------------------------------------------

namespace {

CKzVariant U32(u32 v, const wchar_t* name) { return CKzVariant((unsigned int)v, CKzStringW(name)); }
CKzVariant Dbl(double v, const wchar_t* name) { return CKzVariant(v, CKzStringW(name)); }
CKzVariant Flag(bool v, const wchar_t* name) { return CKzVariant(v, CKzStringW(name)); }

// An empty list node named name.
CKzVariant Node(const wchar_t* name)
{
    // A list variant carrying the given name.
    CKzVariant v{CKzListVariant(), CKzStringW(name)};
    return v;
}

// Appends children and notes every one that did not come out whole: short of
// memory a child can be missing (the list could not grow), nameless or
// without its value, and a tree with such a child must not pass for the record.
struct Builder {
    // Cleared by any child that came out missing, undefined or misnamed, or whose parent was
    // missing.
    bool whole = true;

    // The appended child, or null (and the tree marked) when it is not whole
    // or the parent itself is missing.
    CKzVariant* Add(CKzVariant* list, const CKzVariant& value, const wchar_t* name)
    {
        // A missing parent means an earlier child failed, so every child under it is marked too.
        if (!list) {
            whole = false;
            return nullptr;
        }
        CKzVariant& c = list->Append(value);
        // Append can come back undefined or unnamed when memory runs short, so the name is checked
        // too.
        if (c.IsSharedUndef() || c.IsUndefined() || std::wcscmp(c.GetName().GetString(), name) != 0) {
            whole = false;
            return nullptr;
        }
        return &c;
    }
    void U(CKzVariant* list, u32 v, const wchar_t* name) { Add(list, U32(v, name), name); }
    void D(CKzVariant* list, double v, const wchar_t* name) { Add(list, Dbl(v, name), name); }
    void B(CKzVariant* list, bool v, const wchar_t* name) { Add(list, Flag(v, name), name); }
    CKzVariant* N(CKzVariant* list, const wchar_t* name) { return Add(list, Node(name), name); }
};

// Runs fill(builder) on v made an empty list (v may change type meanwhile; its
// type-change setting is restored). 0; -3 with v left undefined when memory
// ran out, whether a child came out incomplete or an allocation threw; -9 for
// the shared undefined variant of failed lookups, which keeps nothing.
template <class Fill>
int BuildTree(CKzVariant& v, Fill&& fill)
{
    if (v.IsSharedUndef()) return KZ_ERR_FAILED;  // it keeps nothing
    // Type changes are allowed so that v can become a list, whatever it held.
    const bool old = v.EnableTypeChange(true);
    int rc = KZ_OK;
    try {
        v.MakeNull();
        v = CKzListVariant();
        Builder b;
        fill(b);
        if (!b.whole) rc = KZ_ERR_OUT_OF_MEMORY;
    } catch (const std::bad_alloc&) {
        rc = KZ_ERR_OUT_OF_MEMORY;
    }
    // A partial tree is not left behind. v ends undefined.
    if (rc != KZ_OK) v.MakeNull();
    v.EnableTypeChange(old);
    return rc;
}

template <class T>
void ReadU(const CKzVariant& v, const wchar_t* name, T& out)
{
    // An absent child leaves out unchanged, so missing keys keep the current values.
    if (const CKzVariant* c = v.SearchFixedOneLevel(name)) out = T(c->GetKz_uint32());
}

void ReadD(const CKzVariant& v, const wchar_t* name, double& out)
{
    if (const CKzVariant* c = v.SearchFixedOneLevel(name)) out = c->GetDouble();
}

void ReadB(const CKzVariant& v, const wchar_t* name, bool& out)
{
    if (const CKzVariant* c = v.SearchFixedOneLevel(name)) out = c->GetBool();
}

// Names of the numbered records ("a00", "aGroup07", ...), made without memory.
struct IndexName {
    wchar_t text[24];
    // Formats into the fixed buffer. Index 7 gives "a07", and 12 with "aGroup%02i" gives
    // "aGroup12".
    IndexName(const wchar_t* format, u32 i) { std::swprintf(text, 24, format, int(i)); }
};

} // namespace

int SKzLutParam::SaveToVariant(CKzVariant& v, const SKzLutParam& p)
{
    return BuildTree(v, [&](Builder& b) {
        CKzVariant* root = &v;
        b.U(root, p.uiGradient, L"uiGradient");
        b.U(root, p.uiOutside, L"uiOutside");
        b.U(root, p.uiMinSrc, L"uiMinSrc");
        b.U(root, p.uiMaxSrc, L"uiMaxSrc");
        b.D(root, p.dGammaSrc, L"dGammaSrc");
        b.U(root, p.uiMinDst, L"uiMinDst");
        b.U(root, p.uiMaxDst, L"uiMaxDst");
        b.U(root, p.uiColorSpace, L"uiColorSpace");
        b.U(root, p.uiRepresentation, L"uiRepresentation");
        b.U(root, p.uiLutComponentCount, L"uiLutComponentCount");
        const SKzLUTDataSpectral& s = p.sLutDataSpectral;
        b.U(root, s.uiGroupCount, L"uiGroupCount");

        const u32 comps = std::min(s.uiCompCount, kMax);
        // Without components all kMax records are saved. Otherwise comps+1 are saved, at least 3
        // and capped at kMax: 1 component saves 3 records, 5 save 6.
        const u32 records = comps == 0 ? kMax : std::min(std::max(3u, comps + 1), kMax);
        CKzVariant* list = b.N(root, L"sCompLutParam");
        // Stops adding records once a child has failed, since the tree will be dropped anyway.
        for (u32 i = 0; i < records && b.whole; ++i) {
            const IndexName name(L"a%02i", i);
            CKzVariant* r = b.N(list, name.text);
            const SKzCompLutParam& c = p.sCompLutParam[i];
            b.U(r, c.uiMinSrc, L"uiMinSrc");
            b.U(r, c.uiMaxSrc, L"uiMaxSrc");
            b.D(r, c.dGammaSrc, L"dGammaSrc");
            b.U(r, c.uiMinDst, L"uiMinDst");
            b.U(r, c.uiMaxDst, L"uiMaxDst");
            b.U(r, c.uiGroup, L"uiGroup");
        }

        CKzVariant* sp = b.N(root, L"sLutDataSpectral");
        // Single values are saved only when present. A load then leaves the missing ones as they
        // were.
        if (s.pdGain[0]) b.D(sp, *s.pdGain[0], L"dGainTrueColor");
        if (s.pdOffset[0]) b.D(sp, *s.pdOffset[0], L"dOffsetTrueColor");
        if (s.pdGain[3]) b.D(sp, *s.pdGain[3], L"dGainGrayScale");
        if (s.pdOffset[3]) b.D(sp, *s.pdOffset[3], L"dOffsetGrayScale");
        b.U(sp, s.uiSpectralColorMode, L"uiSpectralColorMode");
        const u32 len = s.puiColorCustom ? std::min(s.uiLength, kMax) : 0;
        for (u32 i = 0; i < len && b.whole; ++i) {
            const IndexName name(L"aGroup%02i", i);
            CKzVariant* g = b.N(sp, name.text);
            // A missing group colour array saves 0 for each group.
            b.U(g, s.puiColorGroup ? s.puiColorGroup[i] : 0u, L"uiColorGroup");
            b.U(g, s.puiColorCustom[i], L"uiColorCustom");
            b.D(g, s.pdGain[1] ? s.pdGain[1][i] : 1.0, L"dGainCustom");
            b.D(g, s.pdOffset[1] ? s.pdOffset[1][i] : 0.0, L"dOffsetCustom");
            b.D(g, s.pdGain[2] ? s.pdGain[2][i] : 1.0, L"dGainGrouped");
            b.D(g, s.pdOffset[2] ? s.pdOffset[2][i] : 0.0, L"dOffsetGrouped");
        }

        b.B(root, p.bColorOverExp, L"bColorOverExp");
        b.U(root, p.uiOverExpColor, L"uiOverExpColor");
        b.B(root, p.bColorUnderExp, L"bColorUnderExp");
        b.U(root, p.uiUnderExpColor, L"uiUnderExpColor");
    });
}

int SKzLutParam::LoadFromVariant(SKzLutParam& p, const CKzVariant& v)
{
    SKzLUTDataSpectral& s = p.sLutDataSpectral;
    // The per-group arrays are the only memory a load needs; they are sized
    // first, so that a load without memory returns -3 with the record as it
    // was, and every load that returns 0 took every record.
    const CKzVariant* sp = v.SearchFixedOneLevel(L"sLutDataSpectral");
    u32 groups = s.uiGroupCount;
    ReadU(v, L"uiGroupCount", groups);
    groups = std::min(groups, kMax);
    // Arrays are resized only when the spectral node exists. The group count is still taken from
    // the tree either way.
    if (sp) {
        const int rc = s.Realloc(groups);
        if (rc != KZ_OK) return rc;
    }

    ReadU(v, L"uiGradient", p.uiGradient);
    ReadU(v, L"uiOutside", p.uiOutside);
    ReadU(v, L"uiMinSrc", p.uiMinSrc);
    ReadU(v, L"uiMaxSrc", p.uiMaxSrc);
    ReadD(v, L"dGammaSrc", p.dGammaSrc);
    ReadU(v, L"uiMinDst", p.uiMinDst);
    ReadU(v, L"uiMaxDst", p.uiMaxDst);
    // Written only after Realloc succeeded, so a failed load leaves the count unchanged.
    s.uiGroupCount = groups;
    ReadU(v, L"uiColorSpace", p.uiColorSpace);
    ReadU(v, L"uiRepresentation", p.uiRepresentation);
    ReadU(v, L"uiLutComponentCount", p.uiLutComponentCount);
    p.uiLutComponentCount = std::min(p.uiLutComponentCount, kMax);

    if (const CKzVariant* list = v.SearchFixedOneLevel(L"sCompLutParam")) {
        // Records a00 onward are looked up up to kMax, and missing ones are skipped. Records
        // beyond the saved count keep their values.
        for (u32 i = 0; i < kMax; ++i) {
            const IndexName name(L"a%02i", i);
            const CKzVariant* r = list->SearchFixedOneLevel(name.text);
            if (!r) continue;
            SKzCompLutParam& c = p.sCompLutParam[i];
            ReadU(*r, L"uiMinSrc", c.uiMinSrc);
            ReadU(*r, L"uiMaxSrc", c.uiMaxSrc);
            ReadD(*r, L"dGammaSrc", c.dGammaSrc);
            ReadU(*r, L"uiMinDst", c.uiMinDst);
            ReadU(*r, L"uiMaxDst", c.uiMaxDst);
            ReadU(*r, L"uiGroup", c.uiGroup);
        }
    }

    if (sp) {
        if (s.pdGain[0]) ReadD(*sp, L"dGainTrueColor", *s.pdGain[0]);
        if (s.pdOffset[0]) ReadD(*sp, L"dOffsetTrueColor", *s.pdOffset[0]);
        if (s.pdGain[3]) ReadD(*sp, L"dGainGrayScale", *s.pdGain[3]);
        if (s.pdOffset[3]) ReadD(*sp, L"dOffsetGrayScale", *s.pdOffset[3]);
        ReadU(*sp, L"uiSpectralColorMode", s.uiSpectralColorMode);
        // Realloc makes all six arrays together, so the gain and offset arrays exist whenever the
        // colour array does.
        const u32 len = s.puiColorCustom ? s.uiLength : 0;
        for (u32 i = 0; i < len; ++i) {
            const IndexName name(L"aGroup%02i", i);
            const CKzVariant* g = sp->SearchFixedOneLevel(name.text);
            if (!g) continue;
            ReadU(*g, L"uiColorGroup", s.puiColorGroup[i]);
            ReadU(*g, L"uiColorCustom", s.puiColorCustom[i]);
            ReadD(*g, L"dGainCustom", s.pdGain[1][i]);
            ReadD(*g, L"dOffsetCustom", s.pdOffset[1][i]);
            ReadD(*g, L"dGainGrouped", s.pdGain[2][i]);
            ReadD(*g, L"dOffsetGrouped", s.pdOffset[2][i]);
        }
    }

    ReadB(v, L"bColorOverExp", p.bColorOverExp);
    ReadU(v, L"uiOverExpColor", p.uiOverExpColor);
    ReadB(v, L"bColorUnderExp", p.bColorUnderExp);
    ReadU(v, L"uiUnderExpColor", p.uiUnderExpColor);
    return KZ_OK;
}

int SKzLutParam::SaveToVariant(CKzVariant& v, const SKzRatioDesc& d)
{
    return BuildTree(v, [&](Builder& b) {
        CKzVariant* root = &v;
        b.U(root, d.uiNumer, L"uiNumer");
        b.U(root, d.uiDenom, L"uiDenom");
        b.U(root, d.uiNumOffset, L"uiNumOffset");
        b.U(root, d.uiDenOffset, L"uiDenOffset");
        b.D(root, d.dMin, L"dMin");
        b.D(root, d.dMax, L"dMax");
    });
}

// The offsets are not read. They always become 0, while the other fields keep their values when
// absent.
int SKzLutParam::LoadFromVariant(SKzRatioDesc& d, const CKzVariant& v)
{
    ReadU(v, L"uiNumer", d.uiNumer);
    ReadU(v, L"uiDenom", d.uiDenom);
    ReadD(v, L"dMin", d.dMin);
    ReadD(v, L"dMax", d.dMax);
    d.uiNumOffset = 0;
    d.uiDenOffset = 0;
    return KZ_OK;
}
