// Plane sets and component masks: which planes a selection holds, and the
// plane sets that describe only the selected components.
#include "gnr_metaformats/SKzPicturePlanes.h"
#include "gnr_metaformats/KzMetaInternal.h"
#include "gnr_metaformats/internal/KzPlaneSetOps.h"

#include <map>

using namespace kzplanes;

namespace kzplanes {

// Turns a component mask over a plane set into per-plane answers and into new plane sets. Classify
// decides, from a plane's starting component and component count, whether the mask selects none,
// all or part of that plane. The counting and extracting methods walk the planes in order and
// accumulate each plane's starting component as they go. ExtractPlanes writes into the arrays dst
// already has, while ExtractPlanesEx and ExpandRGBPlanes list the planes to take and let Rebuild
// allocate fresh arrays, which ReplacePlanes and ReplaceSamples swap in, freeing the old ones.
// Partly selected planes become one-component planes made by MakeSplit, and sample settings are
// renumbered in order of first use.
Selection Classify(const CKzRangeMask& m, kz_uint64 start, kz_uint32 count)
{
    Selection sel{Selection::kNone, 0, 0};
    // A plane with no components counts as fully selected, so the whole-plane paths copy it.
    if (count == 0) {
        sel.kind = Selection::kFull;
        return sel;
    }
    const kz_uint64 size = m.GetSize();
    if (start >= size) return sel;
    // The plane is clipped to the mask. With a 5-bit mask, start 3 and count 3, only components 3
    // and 4 are summed.
    const kz_uint64 inside = size - start < count ? size - start : count;
    const unsigned chosen = m.Sum((unsigned)start, (unsigned)inside);
    if (chosen == 0) return sel;
    // A full selection needs the whole plane to lie inside the mask. In the example above, even
    // with bits 3 and 4 both set, the result is kPart with parts 0b11 and partCount 2.
    if (inside == count && chosen == count) {
        sel.kind = Selection::kFull;
        return sel;
    }
    sel.kind = Selection::kPart;
    // Only the first three components are recorded in parts, so a longer, partly selected plane
    // has a partCount of at most 3.
    for (unsigned k = 0; k < 3 && k < count && start + k < size; ++k) {
        if (m.Get((unsigned)(start + k))) {
            sel.parts |= 1u << k;
            ++sel.partCount;
        }
    }
    return sel;
}

// Zero gives null. The catch covers an exception thrown while constructing the elements, which
// nothrow new does not suppress.
SKzSampleSetting* NewSamples(unsigned n)
{
    if (n == 0) return nullptr;
    try {
        return new (std::nothrow) SKzSampleSetting[n];
    } catch (...) {
        return nullptr;
    }
}

void DeleteSamples(SKzSampleSetting* p) { delete[] p; }

// Gives null for zero or when AllocArray fails. Arrays swapped in by ReplacePlanes are later
// released with FreeArray.
SKzPicturePlaneDesc* NewPlanes(unsigned n)
{
    SKzPicturePlaneDesc* p = nullptr;
    if (n == 0 || SKzPicturePlaneDesc::AllocArray(p, n) != KZ_OK) return nullptr;
    return p;
}

CKzStringW Name(const wchar_t* text)
{
    CKzStringW n;
    kzmeta::SetTextOrThrow(n, text);
    return n;
}

// k picks entry k of both tables; a k of 3 or more keeps the source's colour and description. The
// name is built before dst is touched, so a failure in Name leaves dst unchanged.
void MakeSplit(SKzPicturePlaneDesc& dst, const SKzPicturePlaneDesc& src, unsigned k)
{
    static const kz_uint32 colours[3] = {0xFF0000, 0x00FF00, 0x0000FF};
    static const wchar_t* const names[3] = {L"Blue", L"Green", L"Red"};
    CKzStringW name;
    if (k < 3) name = Name(names[k]);
    CopyDesc(dst, src);
    dst.uiCompCount = 1;
    if (k < 3) {
        dst.uiColor = colours[k];
        dst.sDescription = name;
    }
}

// s takes ownership of p, and the old array is freed unless it is p itself. A null p sets uiCount
// to 0.
void ReplacePlanes(SKzPicturePlanes& s, SKzPicturePlaneDesc* p, unsigned n)
{
    SKzPicturePlaneDesc* old = s.pPlanes;
    s.pPlanes = p;
    s.uiCount = p ? n : 0;
    if (old && old != p) SKzPicturePlaneDesc::FreeArray(old);
}

// Same handover as ReplacePlanes, for the sample array and uiSampleCount.
void ReplaceSamples(SKzPicturePlanes& s, SKzSampleSetting* p, unsigned n)
{
    SKzSampleSetting* old = s.pSamples;
    s.pSamples = p;
    s.uiSampleCount = p ? n : 0;
    if (old && old != p) DeleteSamples(old);
}

} // namespace kzplanes

// For 3 components the result is 0b111. From 64 components on every bit is set, which avoids the
// undefined shift by 64.
kz_uint64 SKzPicturePlanes::FullMask(SKzPicturePlanes& s)
{
    return s.uiCompCount >= 64 ? ~0ull : (1ull << s.uiCompCount) - 1;
}

CKzRangeMask& SKzPicturePlanes::FullMask(SKzPicturePlanes& s, CKzRangeMask& m)
{
    m.SetSize(s.uiCompCount);
    m.Set();
    return m;
}

// Sums the component counts of the planes before i. An i past the end gives the total of all
// planes.
kz_uint64 SKzPicturePlanes::PlaneStartingComp(SKzPicturePlanes& s, unsigned i)
{
    kz_uint64 start = 0;
    const unsigned n = i < PlaneCount(s) ? i : PlaneCount(s);
    for (unsigned p = 0; p < n; ++p) start += s.pPlanes[p].uiCompCount;
    return start;
}

CKzRangeMask& SKzPicturePlanes::PlaneMask(SKzPicturePlanes& s, unsigned i, CKzRangeMask& m)
{
    if (i >= PlaneCount(s)) {
        m.Reset();  // past the planes: emptied, its size kept
        return m;
    }
    m.SetSize(s.uiCompCount);
    m.Reset();
    const kz_uint64 start = PlaneStartingComp(s, i);
    const kz_uint32 count = s.pPlanes[i].uiCompCount;
    // An empty plane, or one starting at or past uiCompCount, leaves the mask cleared. Otherwise
    // the range end is clipped to uiCompCount - 1.
    if (count == 0 || start >= s.uiCompCount) return m;
    const kz_uint64 last = start + count - 1;
    m.SetRange((unsigned)start, last >= s.uiCompCount ? s.uiCompCount - 1 : (unsigned)last, 1);
    return m;
}

// With planes of 1, 3 and 1 components, plane 1 runs from component 1 up to 4, giving 0b1110. Bits
// at 64 and above are dropped.
kz_uint64 SKzPicturePlanes::PlaneMask(SKzPicturePlanes& s, unsigned i)
{
    if (i >= PlaneCount(s)) return 0;
    const kz_uint64 start = PlaneStartingComp(s, i);
    kz_uint64 end = start + s.pPlanes[i].uiCompCount;
    if (end > s.uiCompCount) end = s.uiCompCount;
    if (end > 64) end = 64;
    if (start >= end) return 0;
    const kz_uint64 upTo = end >= 64 ? ~0ull : (1ull << end) - 1;
    return upTo & ~((1ull << start) - 1);
}

// A fully selected plane counts once. A partly selected plane counts its selected components among
// its first three, which is the number of planes ExtractPlanes makes from it.
unsigned SKzPicturePlanes::MaskedPlaneCount(SKzPicturePlanes& s, CKzRangeMask& m)
{
    kz_uint64 n = 0, start = 0;
    for (unsigned p = 0; p < PlaneCount(s); ++p) {
        const Selection sel = Classify(m, start, s.pPlanes[p].uiCompCount);
        n += sel.kind == Selection::kFull ? 1 : sel.partCount;
        start += s.pPlanes[p].uiCompCount;
    }
    return Clamp32(n);
}

// Fully selected planes add all their components; partly selected planes add at most three.
unsigned SKzPicturePlanes::MaskedCompCount(SKzPicturePlanes& s, CKzRangeMask& m)
{
    kz_uint64 n = 0, start = 0;
    for (unsigned p = 0; p < PlaneCount(s); ++p) {
        const kz_uint32 count = s.pPlanes[p].uiCompCount;
        const Selection sel = Classify(m, start, count);
        n += sel.kind == Selection::kFull ? count : sel.partCount;
        start += count;
    }
    return Clamp32(n);
}

// Counts the distinct sample settings used by planes with at least one selected component. Indices
// past the sample array are ignored, and a failed allocation gives 0.
unsigned SKzPicturePlanes::MaskedSampleCount(SKzPicturePlanes& s, CKzRangeMask& m)
{
    const unsigned samples = SampleCount(s);
    if (samples == 0) return 0;
    std::vector<bool> used;
    try {
        used.assign(samples, false);
    } catch (...) {
        return 0;
    }
    unsigned n = 0;
    kz_uint64 start = 0;
    for (unsigned p = 0; p < PlaneCount(s); ++p) {
        const kz_uint32 count = s.pPlanes[p].uiCompCount;
        const kz_uint64 size = m.GetSize();
        // At least one selected component.
        bool any = false;
        if (count && start < size) any = m.Sum((unsigned)start, (unsigned)(size - start < count ? size - start : count)) != 0;
        start += count;
        const kz_uint32 d = s.pPlanes[p].uiSampleIndex;
        if (any && d < samples && !used[d]) {
            used[d] = true;
            ++n;
        }
    }
    return n;
}

// Fills dst's existing plane and sample arrays, stops when dst's plane count is used up, and
// returns the number of planes written; dst.uiCount is left as it was. With redFirst, a partly
// selected plane's components are split in the order 2, 1, 0.
unsigned SKzPicturePlanes::ExtractPlanes(SKzPicturePlanes& dst, SKzPicturePlanes& src, CKzRangeMask& m, bool redFirst)
{
    dst.uiCompCount = 0;
    const unsigned srcPlanes = PlaneCount(src), room = PlaneCount(dst);
    if (srcPlanes == 0 || room == 0) return 0;
    const unsigned srcSamples = SampleCount(src), dstSamples = SampleCount(dst);
    IndexMap newIndex;  // source sample index -> new index, by first use
    unsigned k = 0;
    kz_uint64 comps = 0, start = 0;
    static const unsigned forward[3] = {0, 1, 2}, backward[3] = {2, 1, 0};
    for (unsigned p = 0; p < srcPlanes && k < room; ++p) {
        const SKzPicturePlaneDesc& sp = src.pPlanes[p];
        const Selection sel = Classify(m, start, sp.uiCompCount);
        start += sp.uiCompCount;
        const unsigned first = k;
        if (sel.kind == Selection::kFull) {
            CopyDesc(dst.pPlanes[k++], sp);
            comps += sp.uiCompCount;
        } else if (sel.kind == Selection::kPart) {
            const unsigned* order = redFirst ? backward : forward;
            for (unsigned o = 0; o < 3 && k < room; ++o) {
                if (!(sel.parts & (1u << order[o]))) continue;
                MakeSplit(dst.pPlanes[k++], sp, order[o]);
                ++comps;
            }
        }
        if (k == first) continue;
        const kz_uint32 d = sp.uiSampleIndex;
        if (d >= srcSamples) continue;  // no sample setting: the copied index stays
        auto it = newIndex.find(d);
        // The first use of a source sample copies it to its new index. If that index lies past
        // dst's sample array, nothing is copied and the planes point at sample 0.
        if (it == newIndex.end()) {
            it = newIndex.emplace(d, (kz_uint32)newIndex.size()).first;
            if (it->second < dstSamples) CopySample(dst.pSamples[it->second], src.pSamples[d]);
        }
        const kz_uint32 index = it->second < dstSamples ? it->second : 0;
        for (unsigned q = first; q < k; ++q) dst.pPlanes[q].uiSampleIndex = index;
    }
    dst.uiCompCount = Clamp32(comps);
    return k;
}

namespace {

// One plane of a rebuilt set: a whole source plane, or one component of it.
struct Taken {
    unsigned plane;
    // True when the entry takes one component of the plane, built by MakeSplit, rather than the
    // whole plane.
    bool split;
    unsigned colour;  // colour and name index of a split plane (3: the source's own)
};

// Builds dst's arrays from the planes taken: copies, with the sample settings
// they use renumbered in order of first use. Nothing of dst is released
// until everything is built.
unsigned Rebuild(SKzPicturePlanes& dst, const SKzPicturePlanes& src, const std::vector<Taken>& taken,
                 bool withSamples)
{
    // Returns dst's plane count, unchanged if an allocation fails. Without withSamples, the planes
    // keep their source sample indices, and dst's samples and uiCompCount are untouched.
    const unsigned n = (unsigned)taken.size();
    NewArrays made;
    SKzPicturePlaneDesc*& planes = made.planes;
    planes = NewPlanes(n);
    if (n && !planes) return PlaneCount(dst);
    IndexMap newIndex;
    std::vector<kz_uint32> oldOf;
    kz_uint64 comps = 0;
    for (unsigned k = 0; k < n; ++k) {
        const SKzPicturePlaneDesc& sp = src.pPlanes[taken[k].plane];
        if (taken[k].split)
            MakeSplit(planes[k], sp, taken[k].colour);
        else
            CopyDesc(planes[k], sp);
        comps += planes[k].uiCompCount;
        if (!withSamples) continue;
        auto it = newIndex.find(sp.uiSampleIndex);
        if (it == newIndex.end()) {
            // Planes using source samples 4, 1, 4 get the indices 0, 1, 0, and oldOf becomes {4,
            // 1}.
            it = newIndex.emplace(sp.uiSampleIndex, (kz_uint32)oldOf.size()).first;
            oldOf.push_back(sp.uiSampleIndex);
        }
        planes[k].uiSampleIndex = it->second;
    }
    if (withSamples) {
        made.samples = NewSamples((unsigned)oldOf.size());
        if (!oldOf.empty() && !made.samples) return PlaneCount(dst);
        for (size_t q = 0; q < oldOf.size(); ++q)
            if (oldOf[q] < SampleCount(src)) CopySample(made.samples[q], src.pSamples[oldOf[q]]);
        ReplaceSamples(dst, made.samples, (unsigned)oldOf.size());
        made.samples = nullptr;
    }
    ReplacePlanes(dst, planes, n);
    planes = nullptr;
    if (withSamples) dst.uiCompCount = Clamp32(comps);
    return PlaneCount(dst);
}

// Rebuild, or dst as it was (its plane count the answer) when memory runs out.
unsigned RebuildOrKeep(SKzPicturePlanes& dst, const SKzPicturePlanes& src, const std::vector<Taken>& taken,
                       bool withSamples)
{
    try {
        return Rebuild(dst, src, taken, withSamples);
    } catch (const std::bad_alloc&) {
        return PlaneCount(dst);
    }
}

} // namespace

// Unlike ExtractPlanes, every selected component of a partly selected plane becomes its own plane,
// not only the first three, and the result is built in fresh arrays. A failure while listing the
// planes leaves dst as it was.
unsigned SKzPicturePlanes::ExtractPlanesEx(SKzPicturePlanes& dst, SKzPicturePlanes& src, CKzRangeMask& m,
                                           bool redFirst)
{
    std::vector<Taken> taken;
    kz_uint64 start = 0;
    const kz_uint64 size = m.GetSize();
    try {
        for (unsigned p = 0; p < PlaneCount(src); ++p) {
            const kz_uint32 count = src.pPlanes[p].uiCompCount;
            const Selection sel = Classify(m, start, count);
            if (sel.kind == Selection::kFull) {
                taken.push_back({p, false, 3});
            } else if (sel.kind == Selection::kPart) {
                // Only members of the mask can be selected: the walk ends at its size.
                for (kz_uint64 j = 0; j < count && start + j < size; ++j) {
                    if (!m.Get((unsigned)(start + j))) continue;
                    // Components 0 to 2 take colour index j, or 2 - j with redFirst, so with
                    // redFirst component 0 gets index 2. From component 3 on, the source's own
                    // colour and name stay.
                    unsigned colour = j < 3 ? (redFirst ? 2 - (unsigned)j : (unsigned)j) : 3;
                    taken.push_back({p, true, colour});
                }
            }
            start += count;
        }
    } catch (...) {
        return PlaneCount(dst);
    }
    return RebuildOrKeep(dst, src, taken, true);
}

// Without split, dst must already match src in uiCount and plane count, and every order entry must
// name a source plane; entries may repeat. Plane j of the result copies source plane order[j], and
// all sample settings are copied unchanged.
int SKzPicturePlanes::ExtractReorderedPlanes(SKzPicturePlanes& dst, SKzPicturePlanes& src, const unsigned* order,
                                             bool split)
{
    if (!order) return KZ_ERR_FAILED;
    if (!split) {
        if (dst.uiCount != src.uiCount) return KZ_ERR_FAILED;
        const unsigned n = PlaneCount(src);
        if (n != src.uiCount || PlaneCount(dst) != n) return KZ_ERR_FAILED;
        for (unsigned j = 0; j < n; ++j)
            if (order[j] >= n) return KZ_ERR_FAILED;
        const unsigned samples = SampleCount(src);
        return kzmeta::Guard([&] {
            NewArrays made;
            made.samples = NewSamples(samples);
            // Both arrays are fully built before either swap, so running out of memory leaves dst
            // as it was.
            if (samples && !made.samples) return KZ_ERR_OUT_OF_MEMORY;
            made.planes = NewPlanes(n);
            if (n && !made.planes) return KZ_ERR_OUT_OF_MEMORY;
            kz_uint64 comps = 0;
            for (unsigned j = 0; j < n; ++j) {
                CopyDesc(made.planes[j], src.pPlanes[order[j]]);
                comps += made.planes[j].uiCompCount;
            }
            for (unsigned q = 0; q < samples; ++q) CopySample(made.samples[q], src.pSamples[q]);
            ReplacePlanes(dst, made.planes, n);
            ReplaceSamples(dst, made.samples, samples);
            made.planes = nullptr;
            made.samples = nullptr;
            dst.uiCompCount = Clamp32(comps);
            return KZ_OK;
        });
    }
    // With split, src must be one three-component plane, and dst must have room for three planes
    // and one sample.
    if (PlaneCount(src) != 1 || src.pPlanes[0].uiCompCount != 3) return KZ_ERR_FAILED;
    if (PlaneCount(dst) < 3 || SampleCount(dst) < 1) return KZ_ERR_FAILED;
    // Written into dst's own arrays: memory running out leaves some of it written (-3).
    return kzmeta::Guard([&] {
        SKzPicturePlaneDesc plane;
        // The source plane is copied first, so the splits still read it correctly when dst and src
        // are the same set.
        CopyDesc(plane, src.pPlanes[0]);
        // order[j] gives the colour and name index for plane j; a value of 3 or more keeps the
        // source's own colour and name.
        for (unsigned j = 0; j < 3; ++j) MakeSplit(dst.pPlanes[j], plane, order[j] < 3 ? order[j] : 3);
        dst.uiCount = 3;
        dst.uiCompCount = 3;
        // If the source plane's sample index is out of range, the split planes keep that index and
        // no sample is copied.
        if (plane.uiSampleIndex < SampleCount(src)) {
            CopySample(dst.pSamples[0], src.pSamples[plane.uiSampleIndex]);
            for (unsigned j = 0; j < 3; ++j) dst.pPlanes[j].uiSampleIndex = 0;
        }
        return KZ_OK;
    });
}

// Single-component planes are kept whole. A three-component plane is split into three planes when
// any of its components is selected. Planes of other sizes are dropped. Sample indices are kept,
// and dst's samples and uiCompCount are not updated.
unsigned SKzPicturePlanes::ExpandRGBPlanes(SKzPicturePlanes& dst, SKzPicturePlanes& src, CKzRangeMask& m)
{
    std::vector<Taken> taken;
    kz_uint64 start = 0;
    try {
        for (unsigned p = 0; p < PlaneCount(src); ++p) {
            const kz_uint32 count = src.pPlanes[p].uiCompCount;
            if (count == 1) {
                taken.push_back({p, false, 3});
            } else if (count == 3) {
                bool any = false;
                for (unsigned k = 0; k < 3; ++k)
                    if (start + k < m.GetSize() && m.Get((unsigned)(start + k))) any = true;
                if (!any)
                    taken.push_back({p, false, 3});
                else
                    for (unsigned k = 0; k < 3; ++k) taken.push_back({p, true, k});
            }
            start += count;
        }
    } catch (...) {
        return PlaneCount(dst);
    }
    return RebuildOrKeep(dst, src, taken, false);
}
