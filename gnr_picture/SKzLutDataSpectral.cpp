// Spectral colour data of LUT parameters: groups (nodes) with colours,
// offsets and gains, spread over the channels of a spectral picture.
#include "gnr_picture/SKzLutParam.h"

#include "gnr_picture/CKzPicMemAPI.h"
#include "gnr_picture/KzKernelCommon.h"
#include "gnr_picture/KzLutColour.h"
#include "gnr_system/CKzRangeMask.h"

#include <algorithm>
#include <new>

using Spectral = SKzLutParam::SKzLUTDataSpectral;

namespace {

// Every length, group count and channel count in this file is clamped to this cap.
constexpr u32 kMax = SKzLutParam::kMaxComponents;
// Colours pack red in the low byte, green in the next and blue in bits 16 to 23, as DimColour
// unpacks them. A nonzero top byte marks a disabled group, so all of these constants are enabled
// colours.
constexpr u32 kBlue = 0x00FF0000u;
// Start colours for the first three groups, in the order blue, green, red.
constexpr u32 kDefaultColours[3] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu};
constexpr u32 kWhite = 0x00FFFFFFu;
// Masks off the disabled flag and leaves the colour.
constexpr u32 kLow24 = 0x00FFFFFFu;

// A one-element array, so the single values can be freed with delete[] like the per-group arrays.
// Returns null when memory is short, so callers test it before they write.
double* NewValue(double v)
{
    double* p = new (std::nothrow) double[1];
    if (p) *p = v;
    return p;
}

template <class T>
T* NewArray(u32 n)
{
    // A count of zero gives null rather than a zero-sized array, so null here means either "empty"
    // or "out of memory".
    return n ? new (std::nothrow) T[n] : nullptr;
}

// Modes 0 and 3 hold one value; 1 and 2 one per group.
bool SingleMode(u32 m) { return m == 0 || m == 3; }
// Any mode above 3 is neither single nor group. The getters then return -1, and the setters do
// nothing.
bool GroupMode(u32 m) { return m == 1 || m == 2; }

// Makes a disabled group look dimmer: saturation and intensity drop to two thirds (255 becomes
// 170) while hue is kept. The result has no flag byte.
u32 DimColour(u32 c)
{
    unsigned char h, s, i, r, g, b;
    CKzPicMemAPI::ConvertColorRGB8toHSI8(h, s, i, u8(c), u8(c >> 8), u8(c >> 16));
    CKzPicMemAPI::ConvertColorHSI8toRGB8(r, g, b, h, u8(2 * s / 3), u8(2 * i / 3));
    return u32(r) | u32(g) << 8 | u32(b) << 16;
}

} // namespace

// The group arrays stay empty until Realloc sizes them. Only the single values of modes 0 and 3
// exist from the start.
Spectral::SKzLUTDataSpectral(SKzLutParam* owner)
    : pdOffset{nullptr, nullptr, nullptr, nullptr},
      pdGain{nullptr, nullptr, nullptr, nullptr},
      puiColorCustom(nullptr),
      puiColorGroup(nullptr),
      uiLength(0),
      uiGroupCount(3),
      pOwner(owner),
      uiCompCount(0),
      uiSpectralColorMode(0)
{
    // The single values of modes 0 and 3 always exist: a record without them
    // would read and save as another one. The destructor does not run when
    // the constructor throws, so what was made is released here.
    pdOffset[0] = NewValue(0.0);
    pdOffset[3] = NewValue(0.0);
    pdGain[0] = NewValue(1.0);
    pdGain[3] = NewValue(1.0);
    if (!pdOffset[0] || !pdOffset[3] || !pdGain[0] || !pdGain[3]) {
        for (int m : {0, 3}) {
            delete[] pdOffset[m];
            delete[] pdGain[m];
        }
        throw std::bad_alloc();
    }
}

// The copy starts with no owner, and operator= never copies pOwner, so the copy sees no channels
// until an owner is set.
Spectral::SKzLUTDataSpectral(const SKzLUTDataSpectral& other) : SKzLUTDataSpectral(nullptr) { *this = other; }

// release frees only the mode 1 and 2 arrays and the colours, so the single values are freed here.
Spectral::~SKzLUTDataSpectral()
{
    release();
    for (int m : {0, 3}) {
        delete[] pdOffset[m];
        delete[] pdGain[m];
    }
}

// The mode 0 and 3 values survive this. Only the per-group arrays go, and uiLength returns to 0 so
// that nothing indexes them.
void Spectral::release()
{
    for (int m : {1, 2}) {
        delete[] pdOffset[m];
        delete[] pdGain[m];
        pdOffset[m] = pdGain[m] = nullptr;
    }
    delete[] puiColorCustom;
    delete[] puiColorGroup;
    puiColorCustom = puiColorGroup = nullptr;
    uiLength = 0;
}

Spectral& Spectral::operator=(const SKzLUTDataSpectral& other)
{
    if (this == &other) return *this;
    // Everything that must be allocated is allocated before anything
    // changes: without memory the copy throws and this record stays as it was.
    double* single[2][2] = {};  // [offset, gain][mode 0, mode 3]
    const int modes[2] = {0, 3};
    bool ok = true;
    for (int j = 0; j < 2; ++j) {
        const int m = modes[j];
        // A single value is made only where the source has one and this record lacks it. Where the
        // source has none, this record keeps its own value.
        if (other.pdOffset[m] && !pdOffset[m]) ok &= (single[0][j] = NewValue(0.0)) != nullptr;
        if (other.pdGain[m] && !pdGain[m]) ok &= (single[1][j] = NewValue(1.0)) != nullptr;
    }
    // The source length, capped at kMax. It is zero when the source has no colour array, and then
    // the group arrays here are dropped.
    const u32 len = other.puiColorCustom ? std::min(other.uiLength, kMax) : 0;
    // Arrays of the same length are reused in place. For example, lengths 3 and 3 with arrays
    // present need no allocation.
    const bool fresh = len != uiLength || !puiColorCustom;
    double* o1 = nullptr;
    double* o2 = nullptr;
    double* g1 = nullptr;
    double* g2 = nullptr;
    u32* cc = nullptr;
    u32* cg = nullptr;
    if (fresh && len) {
        o1 = NewArray<double>(len), o2 = NewArray<double>(len);
        g1 = NewArray<double>(len), g2 = NewArray<double>(len);
        cc = NewArray<u32>(len), cg = NewArray<u32>(len);
        ok &= o1 && o2 && g1 && g2 && cc && cg;
    }
    if (!ok) {
        for (auto& row : single)
            for (double* p : row) delete[] p;
        delete[] o1, delete[] o2, delete[] g1, delete[] g2, delete[] cc, delete[] cg;
        throw std::bad_alloc();
    }

    // The counts are clamped on the way in, so later loops bounded by them stay within kMax.
    uiCompCount = std::min(other.uiCompCount, kMax);
    uiGroupCount = std::min(other.uiGroupCount, kMax);
    uiSpectralColorMode = other.uiSpectralColorMode;
    for (int j = 0; j < 2; ++j) {
        const int m = modes[j];
        if (single[0][j]) pdOffset[m] = single[0][j];
        if (single[1][j]) pdGain[m] = single[1][j];
        // Written through the pointers only after every allocation above has succeeded.
        if (other.pdOffset[m]) *pdOffset[m] = *other.pdOffset[m];
        if (other.pdGain[m]) *pdGain[m] = *other.pdGain[m];
    }
    // When fresh, the old arrays are freed only now, after the new ones exist. A zero length
    // leaves this record with no arrays.
    if (fresh) {
        release();
        if (len) {
            pdOffset[1] = o1, pdOffset[2] = o2, pdGain[1] = g1, pdGain[2] = g2;
            puiColorCustom = cc, puiColorGroup = cg;
            uiLength = len;
        }
    }
    // Entries the source has no array for take the defaults: offset 0, gain 1, blue group colour.
    // The source colour array exists whenever uiLength is nonzero here.
    for (u32 i = 0; i < uiLength; ++i) {
        for (int m : {1, 2}) {
            pdOffset[m][i] = other.pdOffset[m] ? other.pdOffset[m][i] : 0.0;
            pdGain[m][i] = other.pdGain[m] ? other.pdGain[m][i] : 1.0;
        }
        puiColorCustom[i] = other.puiColorCustom[i];
        puiColorGroup[i] = other.puiColorGroup ? other.puiColorGroup[i] : kBlue;
    }
    return *this;
}

// Resizes the six per-group arrays together and keeps the leading entries. The count is clamped to
// kMax. The same size is a no-op, and 0 frees the arrays. On failure it returns
// KZ_ERR_OUT_OF_MEMORY and the old arrays are untouched. For example, going from length 2 to 4
// keeps entries 0 and 1 and sets entries 2 and 3 to offset 0, gain 1 and blue.
int Spectral::Realloc(u32 count)
{
    count = std::min(count, kMax);
    const bool have = puiColorCustom != nullptr && uiLength > 0;
    if (have && count == uiLength) return KZ_OK;
    const u32 old = have ? uiLength : 0;
    if (count == 0) {
        release();
        return KZ_OK;
    }
    double* o[2] = {NewArray<double>(count), NewArray<double>(count)};
    double* g[2] = {NewArray<double>(count), NewArray<double>(count)};
    u32* cc = NewArray<u32>(count);
    u32* cg = NewArray<u32>(count);
    if (!o[0] || !o[1] || !g[0] || !g[1] || !cc || !cg) {
        delete[] o[0], delete[] o[1], delete[] g[0], delete[] g[1], delete[] cc, delete[] cg;
        return KZ_ERR_OUT_OF_MEMORY;
    }
    const u32 keep = std::min(old, count);
    for (u32 i = 0; i < count; ++i) {
        for (int m = 0; m < 2; ++m) {
            o[m][i] = i < keep && pdOffset[m + 1] ? pdOffset[m + 1][i] : 0.0;
            g[m][i] = i < keep && pdGain[m + 1] ? pdGain[m + 1][i] : 1.0;
        }
        cc[i] = i < keep ? puiColorCustom[i] : kBlue;
        cg[i] = i < keep && puiColorGroup ? puiColorGroup[i] : kBlue;
    }
    // Only a fresh set of arrays gets the start colours. A count of 2 gives blue and green.
    if (old == 0) {
        for (u32 i = 0; i < std::min(count, 3u); ++i) cc[i] = cg[i] = kDefaultColours[i];
    }
    // The old arrays are freed only after the copy into the new ones.
    release();
    pdOffset[1] = o[0], pdOffset[2] = o[1], pdGain[1] = g[0], pdGain[2] = g[1];
    puiColorCustom = cc, puiColorGroup = cg;
    uiLength = count;
    return KZ_OK;
}

namespace {

// Channels whose groups the owner's records give (none without an owner).
u32 Channels(const Spectral& s) { return s.pOwner ? std::min(s.uiCompCount, kMax) : 0; }

// Runs of equal groups over the channels; every run but the last records its
// last channel in last (when given).
u32 WalkRuns(const Spectral& s, u32* last)
{
    // Counts the runs of equal uiGroup along the channels. Groups 0,0,1,1,1,2 give j=3 with
    // last[0]=1 and last[1]=4. The last run's end is never written here.
    const u32 n = Channels(s);
    u32 j = 0, prev = 0;
    for (u32 k = 0; k < n; ++k) {
        const u32 g = s.pOwner->sCompLutParam[k].uiGroup;
        if (k == 0 || g != prev) {
            // On a change of group, the run that just ended gets its last channel.
            if (k > 0 && last) last[j - 1] = k - 1;
            ++j;
            prev = g;
        }
    }
    return j;
}

} // namespace

// Assigns channel k to group l once k reaches n/groups*l. For n=5 and groups=3 the step is 1.67,
// so the channels get groups 0,0,1,1,2 with last[0]=1 and last[1]=3. The last group's end is left
// for the caller. With more groups than channels, the higher groups get no channel.
void Spectral::spreadEvenly(u32 groups, u32* last)
{
    const u32 n = Channels(*this);
    if (n == 0 || groups == 0) return;
    u32 l = 0;
    for (u32 k = 0; k < n; ++k) {
        // l+1 < groups keeps the index below groups, however the floating-point step rounds.
        while (l + 1 < groups && k >= (double)n / groups * (l + 1)) {
            if (last && k > 0) last[l] = k - 1;
            ++l;
        }
        pOwner->sCompLutParam[k].uiGroup = l;
    }
}

// The error code is dropped. When a regroup cannot allocate, the unchanged uiGroupCount is
// returned.
u32 Spectral::GetAllGroupCount(u32* last, bool regroup)
{
    u32 count = uiGroupCount;
    groupCount(last, regroup, count);
    return count;
}

// Compares the channel runs with uiGroupCount. On a mismatch with regroup set, it resets to min(n,
// 3) groups with the start colours and spreads the channels evenly. For example, 6 channels in 4
// runs with uiGroupCount 3 become groups 0,0,1,1,2,2 with last = 1,3,5.
int Spectral::groupCount(u32* last, bool regroup, u32& count)
{
    const u32 n = Channels(*this);
    count = uiGroupCount;
    // Without an owner or channels, there is nothing to regroup, and the count is uiGroupCount.
    if (n == 0) return KZ_OK;
    u32 j = WalkRuns(*this, last);
    int rc = KZ_OK;
    if (j != uiGroupCount && regroup) {
        // The arrays are made first: without them the groups stay as they are.
        const u32 groups = std::min(n, 3u);
        rc = Realloc(groups);
        if (rc == KZ_OK) {
            uiGroupCount = groups;
            if (puiColorCustom)
                for (u32 i = 0; i < std::min(uiGroupCount, uiLength); ++i)
                    puiColorCustom[i] = puiColorGroup[i] = kDefaultColours[i];
            // Gives last[0] a value before the spread writes the ends of the earlier groups.
            if (last) last[0] = 0;
            spreadEvenly(uiGroupCount, last);
            j = uiGroupCount;
        }
    }
    // Closes the final run on channel n-1. A single run covers every channel. Otherwise the last
    // run ends at n-1 when the run before it ended earlier.
    if (last && j > 0) {
        if (j == 1)
            last[0] = n - 1;
        else if (last[j - 2] < n - 1)
            last[j - 1] = n - 1;
    }
    count = uiGroupCount;
    return rc;
}

// Sizes the arrays to the group count without regrouping. Callers still check indexes against both
// g and uiLength.
u32 Spectral::sync()
{
    const u32 g = std::min(GetAllGroupCount(nullptr, false), kMax);
    Realloc(g);
    return g;
}

// ends must hold kMax entries. Every entry starts at n-1, and used is clamped to uiGroupCount. The
// last used group then always reaches the last channel. For example, runs 0,0,1,1,1 with
// uiGroupCount 1 give ends[0]=4, so every channel falls in group 0.
u32 Spectral::groupEnds(u32* ends)
{
    const u32 n = Channels(*this);
    if (n == 0) return 0;
    std::fill(ends, ends + kMax, n - 1);
    const u32 used = std::min({WalkRuns(*this, ends), uiGroupCount, kMax});
    if (used > 0) ends[used - 1] = n - 1;
    return used;
}

// The mask has one bit per group, set where the group's flag byte is zero.
void Spectral::GetEnabledGroupMask(CKzRangeMask& mask)
{
    const u32 g = sync();
    mask.SetSize(uiGroupCount);
    mask.Reset();
    for (u32 i = 0; i < g && i < uiLength; ++i)
        if (puiColorGroup && (puiColorGroup[i] >> 24) == 0) mask.Set(i, true);
}

// Counts the enabled groups, and resizes the arrays through sync on the way.
u32 Spectral::GetSpectralGroupCount()
{
    CKzRangeMask m;
    GetEnabledGroupMask(m);
    return m.GetCount();
}

// One bit per channel, set for each channel of an enabled group.
void Spectral::GetComponentEnabledGroupMask(CKzRangeMask& mask)
{
    const u32 g = sync();
    mask.SetSize(uiCompCount);
    mask.Reset();
    u32 ends[kMax];
    const u32 used = std::min({groupEnds(ends), g, uiLength});
    for (u32 l = 0; l < used; ++l) {
        if ((puiColorGroup[l] >> 24) != 0) continue;
        // Group l spans from the channel after the previous group's end through ends[l].
        for (u32 k = l ? ends[l - 1] + 1 : 0; k <= ends[l]; ++k) mask.Set(k, true);
    }
}

// The flag goes into both colour arrays, so a group stays enabled or disabled when the colour mode
// changes.
void Spectral::EnableGroup(u32 i, bool enable)
{
    const u32 g = sync();
    if (i >= g || i >= uiLength || !puiColorCustom) return;
    if (enable) {
        puiColorCustom[i] &= kLow24;
        puiColorGroup[i] &= kLow24;
    } else {
        puiColorCustom[i] |= 0xFF000000u;
        puiColorGroup[i] |= 0xFF000000u;
    }
}

bool Spectral::IsGroupEnabled(u32 i)
{
    const u32 g = sync();
    return i < g && i < uiLength && puiColorGroup && (puiColorGroup[i] >> 24) == 0;
}

// In modes 0 and 3 a single value serves every group, though i must still be below the group
// count. A missing value is made again. In modes 1 and 2 the group's own entry is set. Other modes
// ignore the call.
void Spectral::SetOffset(u32 i, double x)
{
    const u32 g = sync();
    const u32 m = uiSpectralColorMode;
    if (i >= g) return;
    if (SingleMode(m)) {
        if (!pdOffset[m]) pdOffset[m] = NewValue(0.0);
        if (pdOffset[m]) *pdOffset[m] = x;
    } else if (GroupMode(m) && i < uiLength && pdOffset[m]) {
        pdOffset[m][i] = x;
    }
}

void Spectral::SetGain(u32 i, double x)
{
    const u32 g = sync();
    const u32 m = uiSpectralColorMode;
    if (i >= g) return;
    if (SingleMode(m)) {
        if (!pdGain[m]) pdGain[m] = NewValue(1.0);
        if (pdGain[m]) *pdGain[m] = x;
    } else if (GroupMode(m) && i < uiLength && pdGain[m]) {
        pdGain[m][i] = x;
    }
}

// Returns -1 for an index out of range or an unknown mode. A missing single value reads as 0.
double Spectral::GetOffset(u32 i)
{
    const u32 g = sync();
    const u32 m = uiSpectralColorMode;
    if (i >= g) return -1.0;
    if (SingleMode(m)) return pdOffset[m] ? *pdOffset[m] : 0.0;
    if (GroupMode(m) && i < uiLength && pdOffset[m]) return pdOffset[m][i];
    return -1.0;
}

double Spectral::GetGain(u32 i)
{
    const u32 g = sync();
    const u32 m = uiSpectralColorMode;
    if (i >= g) return -1.0;
    if (SingleMode(m)) return pdGain[m] ? *pdGain[m] : 1.0;
    if (GroupMode(m) && i < uiLength && pdGain[m]) return pdGain[m][i];
    return -1.0;
}

// The colour is stored as given, top byte included, so it can also enable or disable the group.
// Modes other than 1 and 2 ignore the call.
void Spectral::SetColor(u32 i, u32 colour)
{
    const u32 g = sync();
    if (i >= g || i >= uiLength || !puiColorCustom) return;
    if (uiSpectralColorMode == 1)
        puiColorCustom[i] = colour;
    else if (uiSpectralColorMode == 2)
        puiColorGroup[i] = colour;
}

// Acts only on the values of the current mode.
void Spectral::Reset(u32 i)
{
    SetOffset(i, 0.0);
    SetGain(i, 1.0);
}

// Resets the groups below the synced count, for the current mode only.
void Spectral::Reset()
{
    const u32 g = sync();
    for (u32 i = 0; i < g; ++i) Reset(i);
}

// Linear interpolation between nodes placed at ascending positions. out must reach
// positions[count-1]. Nodes {0,1} at positions {0,4} give 0, .25, .5, .75 and then 1.
void Spectral::InterpolateVals(const double* nodes, double* out, u32 count, const u32* positions)
{
    if (!nodes || !out || count == 0) return;
    if (count == 1) {
        out[0] = nodes[0];
        return;
    }
    if (!positions) return;
    out[0] = nodes[0];
    for (u32 s = 0; s + 1 < count; ++s) {
        const u32 p0 = positions[s], p1 = positions[s + 1];
        for (u32 j = p0; j < p1; ++j)
            out[j] = (1.0 / double(p1 - p0)) * (nodes[s + 1] - nodes[s]) * double(j - p0) + nodes[s];
    }
    // The last node is written exactly, since the loops stop one short of each end.
    out[positions[count - 1]] = nodes[count - 1];
}

// Fills both outputs with the single value, or with 0 and 1 outside modes 0 and 3. Mode 1 then
// interpolates between group nodes spread evenly over the channels. Mode 2 gives each channel its
// group's value.
void Spectral::GetCompOffsetAndGains(double* offsets, double* gains)
{
    const u32 n = std::min(uiCompCount, kMax);
    if (n == 0) return;
    const u32 m = uiSpectralColorMode;
    double off = 0.0, gain = 1.0;
    if (SingleMode(m)) {
        if (pdOffset[m]) off = *pdOffset[m];
        if (pdGain[m]) gain = *pdGain[m];
    }
    if (offsets) std::fill(offsets, offsets + n, off);
    if (gains) std::fill(gains, gains + n, gain);
    if (!GroupMode(m)) return;
    const u32 g = sync();
    // With the arrays shorter than the group count, the channels keep the fill values.
    if (g == 0 || uiLength < g || !pdOffset[m] || !pdGain[m]) return;
    if (m == 1) {
        if (g == 1) {
            if (offsets) std::fill(offsets, offsets + n, pdOffset[1][0]);
            if (gains) std::fill(gains, gains + n, pdGain[1][0]);
            return;
        }
        u32 pos[kMax];
        // For 7 channels and 3 groups, the nodes sit on channels 0, 3 and 6.
        for (u32 k = 0; k < g; ++k) pos[k] = u32(u64(k) * (n - 1) / (g - 1));
        if (offsets) InterpolateVals(pdOffset[1], offsets, g, pos);
        if (gains) InterpolateVals(pdGain[1], gains, g, pos);
        return;
    }
    // Mode 2 follows the channel runs recorded in the owner.
    u32 ends[kMax];
    const u32 used = std::min(groupEnds(ends), g);
    for (u32 l = 0; l < used; ++l)
        for (u32 k = l ? ends[l - 1] + 1 : 0; k <= ends[l]; ++k) {
            if (offsets) offsets[k] = pdOffset[2][l];
            if (gains) gains[k] = pdGain[2][l];
        }
}

// Channels start white. Outside mode 2 the custom colours are blended in HSI across the channels.
// In mode 2 each channel takes its group colour, dimmed when disabled if asked. Without keepFlag
// the flag bytes are stripped.
void Spectral::GetCompColors(u32* colours, bool keepFlag, bool dimDisabled)
{
    const u32 n = std::min(uiCompCount, kMax);
    if (!colours || n == 0) return;
    const u32 g = sync();
    std::fill(colours, colours + n, kWhite);
    const bool arrays = g > 0 && uiLength >= g && puiColorCustom && puiColorGroup;
    if (arrays && uiSpectralColorMode != 2) {
        if (g == 1) {
            std::fill(colours, colours + n, puiColorCustom[0]);
        } else {
            // For 7 channels and 3 groups the step is 3. The first segment covers channels 0 to 3,
            // and the last covers 4 to 6.
            const double step = double(n - 1) / double(g - 1);
            u32 next = 0;
            for (u32 k = 0; k + 1 < g; ++k) {
                const double pk = step * k, pk1 = step * (k + 1);
                // The last segment always closes on the last channel.
                const i64 end = k + 2 == g ? i64(n) - 1 : std::min<i64>(KzTruncToInt64(pk1), i64(n) - 1);
                // The flags are masked off, so only colour is blended.
                const u32 a = puiColorCustom[k] & kLow24, b = puiColorCustom[k + 1] & kLow24;
                for (; i64(next) <= end; ++next) {
                    const double d = pk1 - pk;
                    i64 w = 0;
                    // The weight grows with the distance into the segment and is clamped to
                    // 0..65536. With a step of 3, channels 0 to 3 get 0, 23333, 46666 and 65536.
                    if (d > 0) w = std::clamp<i64>(KzTruncToInt64((double(next) - pk) * 70000 / d), 0, 65536);
                    colours[next] = InterpolateColorHSI8(a, b, int(w));
                }
            }
        }
    } else if (arrays) {
        u32 ends[kMax];
        const u32 used = std::min(groupEnds(ends), g);
        for (u32 l = 0; l < used; ++l) {
            u32 c = puiColorGroup[l];
            // Only the copy for this run is dimmed. The stored colour keeps its flag.
            if (dimDisabled && (c >> 24) != 0) c = DimColour(c);
            for (u32 k = l ? ends[l - 1] + 1 : 0; k <= ends[l]; ++k) colours[k] = c;
        }
    }
    // Strips the flag byte from the white fill as well as from the computed colours.
    if (!keepFlag)
        for (u32 k = 0; k < n; ++k) colours[k] &= kLow24;
}

u32 Spectral::GetCompColor(u32 i, bool keepFlag)
{
    // White for a channel out of range, the same as the fill for a channel no group covers.
    if (i >= std::min(uiCompCount, kMax)) return kWhite;
    u32 colours[kMax];
    GetCompColors(colours, keepFlag, false);
    return colours[i];
}

// Regroups first, so a mismatched record may change here. A group can be inserted only while there
// are more channels than groups. Position may equal the count, which appends.
bool Spectral::IsAbleToInsertGroup(u32 position)
{
    GetAllGroupCount(nullptr, true);
    return uiCompCount > uiGroupCount && position <= uiGroupCount;
}

// At least one group must stay.
bool Spectral::IsAbleToRemoveGroup(u32 i)
{
    const u32 g = GetAllGroupCount(nullptr, false);
    return g > 1 && i < g;
}

// Copies the entries to the stack, shrinks the arrays by one and rewrites them with entry i
// skipped. For g=3 and i=1, entries 0 and 2 stay. The channels are then spread evenly again, not
// along the old group bounds.
int Spectral::RemoveGroup(u32 i, u32* newCount)
{
    const u32 g = std::min(GetAllGroupCount(nullptr, false), kMax);
    if (g <= 1 || i >= g) return KZ_ERR_FAILED;
    double off[2][kMax], gain[2][kMax];
    u32 cc[kMax], cg[kMax];
    for (u32 k = 0; k < g; ++k) {
        const bool have = k < uiLength;
        for (int m = 0; m < 2; ++m) {
            off[m][k] = have && pdOffset[m + 1] ? pdOffset[m + 1][k] : 0.0;
            gain[m][k] = have && pdGain[m + 1] ? pdGain[m + 1][k] : 1.0;
        }
        cc[k] = have && puiColorCustom ? puiColorCustom[k] : kBlue;
        cg[k] = have && puiColorGroup ? puiColorGroup[k] : kBlue;
    }
    // A shorter result than expected means the rewrite below would not fit.
    if (Realloc(g - 1) != KZ_OK || uiLength != g - 1) return KZ_ERR_FAILED;
    for (u32 k = 0; k + 1 < g; ++k) {
        const u32 from = k < i ? k : k + 1;
        for (int m = 0; m < 2; ++m) {
            pdOffset[m + 1][k] = off[m][from];
            pdGain[m + 1][k] = gain[m][from];
        }
        puiColorCustom[k] = cc[from];
        puiColorGroup[k] = cg[from];
    }
    spreadEvenly(g - 1, nullptr);
    if (newCount) *newCount = g - 1;
    uiGroupCount = g - 1;
    return KZ_OK;
}
