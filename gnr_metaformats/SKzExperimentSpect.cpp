// The spectral loop: its channel set, per-channel arrays, comparison, lite
// records and the extraction of its valid channels.
#include "gnr_metaformats/SKzExperiment.h"
#include "gnr_metaformats/KzExperimentInternal.h"
#include "gnr_metaformats/KzExperimentNav.h"

#include "gnr_metaformats/SKzPicturePlanes.h"
#include "gnr_system/CKzRangeMask.h"

using namespace kzexp;

namespace {

void releaseChannelArrays(SpectLoop& l)
{
    // Every pointer is nulled after the delete, so a second call, or a later makeChannelArrays,
    // starts from an empty set of arrays; uiCount and pPlanes are left alone, so callers reset the
    // count themselves.
    delete[] l.pAutoFocus;
    delete[] l.pZStackPos;
    delete[] l.szCommandBeforeCapture;
    delete[] l.szCommandAfterCapture;
    l.pAutoFocus = nullptr;
    l.pZStackPos = nullptr;
    l.szCommandBeforeCapture = l.szCommandAfterCapture = nullptr;
}

// Per-channel arrays for n channels; false when memory ran out (none then).
bool makeChannelArrays(SpectLoop& l, u32 n)
{
    // All four arrays are requested even when an earlier one came back null. The check below then
    // releases whatever did succeed, so the loop holds either all four arrays or none.
    l.pAutoFocus = NewArray<AutoFocus>(n);
    l.pZStackPos = NewArray<kz_int32>(n);
    l.szCommandBeforeCapture = NewArray<CKzStringW>(n);
    l.szCommandAfterCapture = NewArray<CKzStringW>(n);
    if (l.pAutoFocus && l.pZStackPos && l.szCommandBeforeCapture && l.szCommandAfterCapture) return true;
    releaseChannelArrays(l);
    return false;
}

} // namespace

namespace {

// Releases the plane contents first and then the set object itself. The per-channel arrays are
// left for releaseChannelArrays.
void releaseSet(SpectLoop& l)
{
    if (l.pPlanes) {
        SKzPicturePlanes::Free(*l.pPlanes);
        delete l.pPlanes;
        l.pPlanes = nullptr;
    }
}

// A missing flag array, or an index at or past the flag count, reads as valid. For example, f null
// gives true, and n = 2 with i = 3 gives true; only a stored false makes a channel invalid.
bool flagAt(const bool* f, u32 n, u32 i) { return !f || i >= n || f[i]; }

} // namespace

// Every pointer is cleared before anything is allocated, so SpectUninit can follow any early
// return. With count 0 the loop keeps an empty plane set, no arrays and count 0. uiCount is set
// only once both the planes and the arrays exist.
int kzexp::SpectInit(SpectLoop& l, u32 count, u32 samples)
{
    l.uiCount = 0;
    l.pAutoFocus = nullptr;
    l.pZStackPos = nullptr;
    l.szCommandBeforeCapture = l.szCommandAfterCapture = nullptr;
    l.bMergeCameras = false;
    l.pPlanes = new (std::nothrow) SKzPicturePlanes();
    if (!l.pPlanes) return KZ_ERR_OUT_OF_MEMORY;
    if (count == 0) return KZ_OK;
    // On this failure pPlanes is already set and uiCount is still 0, and SpectUninit releases the
    // set.
    if (SKzPicturePlanes::Alloc(*l.pPlanes, count, samples) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
    if (!makeChannelArrays(l, count)) return KZ_ERR_OUT_OF_MEMORY;
    l.uiCount = count;
    // A frame holds the components of every plane.
    u64 comps = 0;
    // The components are summed in 64 bits and then narrowed. For example, three planes with 1, 3
    // and 1 components give a frame of 5 components.
    for (u32 i = 0; i < count; ++i) comps = SatAdd(comps, l.pPlanes->pPlanes[i].uiCompCount);
    l.pPlanes->uiCompCount = (u32)comps;
    return KZ_OK;
}

void kzexp::SpectUninit(SpectLoop& l)
{
    // Works on a loop that SpectInit left at any of its early returns, because every pointer was
    // nulled there before the first allocation.
    l.uiCount = 0;
    l.bMergeCameras = false;
    releaseSet(l);
    releaseChannelArrays(l);
}

int kzexp::SpectCopy(SpectLoop& dst, const SpectLoop& src)
{
    // Whatever dst held is overwritten here, not released, so callers pass a loop that owns
    // nothing yet.
    dst.uiCount = 0;
    dst.pPlanes = nullptr;
    dst.pAutoFocus = nullptr;
    dst.pZStackPos = nullptr;
    dst.szCommandBeforeCapture = dst.szCommandAfterCapture = nullptr;
    dst.bMergeCameras = src.bMergeCameras;
    // A source without a set, or with an empty one, yields a dst with no set, no arrays and count
    // 0, keeping only the merge flag.
    if (!src.pPlanes || src.pPlanes->uiCount == 0) return KZ_OK;
    dst.pPlanes = new (std::nothrow) SKzPicturePlanes();
    if (!dst.pPlanes) return KZ_ERR_OUT_OF_MEMORY;
    // A set without sample settings copies with -4, its planes copied all the
    // same; only a copy cut short for memory fails the loop.
    if (SKzPicturePlanes::Copy(*dst.pPlanes, *src.pPlanes) == KZ_ERR_OUT_OF_MEMORY) return KZ_ERR_OUT_OF_MEMORY;
    // Count and arrays follow the plane count of the copied set.
    const u32 n = dst.pPlanes->uiCount;
    // An empty copied set leaves dst with the set object but no arrays and count 0.
    if (n == 0) return KZ_OK;
    if (!makeChannelArrays(dst, n)) return KZ_ERR_OUT_OF_MEMORY;
    dst.uiCount = n;
    // Only indexes present in both the copied set and the source's arrays are filled. For example,
    // with 3 planes and src.uiCount 2, the third element keeps the value NewArray gave it; a
    // missing source array leaves all of its elements that way.
    for (u32 i = 0; i < n && i < src.uiCount; ++i) {
        if (src.pAutoFocus) dst.pAutoFocus[i] = src.pAutoFocus[i];
        if (src.pZStackPos) dst.pZStackPos[i] = src.pZStackPos[i];
        if (src.szCommandBeforeCapture) dst.szCommandBeforeCapture[i] = src.szCommandBeforeCapture[i];
        if (src.szCommandAfterCapture) dst.szCommandAfterCapture[i] = src.szCommandAfterCapture[i];
    }
    return KZ_OK;
}

// Loops compare equal when their merge flags agree and, plane by plane, their validity flags,
// planes, autofocus, commands and z positions agree. A missing array, or an index past uiCount,
// compares as a cleared autofocus, empty text or z 0, so a loop without arrays equals one whose
// arrays hold exactly those values.
bool SKzExperiment::SKzExpSpectLoop::IsEqual(const SKzExpSpectLoop& a, const bool* fa, const SKzExpSpectLoop& b,
                                             const bool* fb)
{
    // Both flags are negated so that any two non-zero values count as the same setting.
    if (!a.bMergeCameras != !b.bMergeCameras) return false;
    // Two loops without sets are equal once their flags agree; a loop with a set never equals one
    // without.
    if (!a.pPlanes && !b.pPlanes) return true;
    if (!a.pPlanes || !b.pPlanes || a.pPlanes->uiCount != b.pPlanes->uiCount) return false;
    // A shared empty text, compared against wherever a command array or index is missing.
    static const CKzStringW empty;
    AutoFocus cleared;
    AutoFocus::SetToNull(cleared);
    for (u32 i = 0; i < a.pPlanes->uiCount; ++i) {
        const bool ina = i < a.uiCount, inb = i < b.uiCount;
        // flagAt reads past either flag count as valid, so a loop with flags for fewer channels
        // can still equal one without flags.
        if (flagAt(fa, a.uiCount, i) != flagAt(fb, b.uiCount, i)) return false;
        if (!SKzPicturePlanes::IsPlaneEqual(*a.pPlanes, i, *b.pPlanes, i)) return false;
        if (!AutoFocus::IsEqual(ina && a.pAutoFocus ? a.pAutoFocus[i] : cleared,
                                inb && b.pAutoFocus ? b.pAutoFocus[i] : cleared))
            return false;
        if ((ina && a.szCommandBeforeCapture ? a.szCommandBeforeCapture[i] : empty) !=
            (inb && b.szCommandBeforeCapture ? b.szCommandBeforeCapture[i] : empty))
            return false;
        if ((ina && a.szCommandAfterCapture ? a.szCommandAfterCapture[i] : empty) !=
            (inb && b.szCommandAfterCapture ? b.szCommandAfterCapture[i] : empty))
            return false;
        if ((ina && a.pZStackPos ? a.pZStackPos[i] : 0) != (inb && b.pZStackPos ? b.pZStackPos[i] : 0)) return false;
    }
    return true;
}

void kzexp::SpectWrite(CKzLiteVariantW& w, const SpectLoop& l)
{
    // The plane set is written in its own level, and the per-channel data follows under "Points",
    // one unnamed element per plane.
    if (l.pPlanes && w.LevelBegin(L"pPlanes") == KZ_OK) {
        PassOnMemory(SKzPicturePlanes::SaveToLiteVariant(w, *l.pPlanes));
        w.LevelEnd();
    }
    w.Set(l.bMergeCameras, L"bMergeCameras");
    // "Points" is written only with a set; each element carries the plane in the older description
    // form, which SpectRead uses to rebuild planes from files without "pPlanes".
    if (!l.pPlanes || w.LevelBegin(L"Points") != KZ_OK) return;
    AutoFocus cleared;
    AutoFocus::SetToNull(cleared);
    for (u32 i = 0; i < l.pPlanes->uiCount; ++i) {
        // An element whose level cannot be opened is skipped, and writing goes on with the next
        // plane.
        if (w.LevelBegin(nullptr) != KZ_OK) continue;
        // Planes past uiCount, or with a missing array, are written with a cleared autofocus,
        // empty commands and z position 0.
        const bool in = i < l.uiCount;
        if (w.LevelBegin(L"pAutoFocus") == KZ_OK) {
            PassOnMemory(AutoFocus::SaveToLiteVariant(w, in && l.pAutoFocus ? l.pAutoFocus[i] : cleared));
            w.LevelEnd();
        }
        if (w.LevelBegin(L"pPlaneDesc") == KZ_OK) {
            PassOnMemory(SKzPicturePlaneDesc::SaveToLiteVariantOld(w, *l.pPlanes, i));
            w.LevelEnd();
        }
        w.Set(in && l.szCommandAfterCapture ? l.szCommandAfterCapture[i].GetString() : L"", L"wsCommandAfterCapture");
        w.Set(in && l.szCommandBeforeCapture ? l.szCommandBeforeCapture[i].GetString() : L"", L"wsCommandBeforeCapture");
        w.Set((int)(in && l.pZStackPos ? l.pZStackPos[i] : 0), L"pZStackPos");
        w.LevelEnd();
    }
    w.LevelEnd();
}

void kzexp::SpectRead(CKzLiteVariantR& r, SpectLoop& l, LoadBudget& budget)
{
    // The pointers are cleared first, so every return below leaves the loop either without arrays
    // or with a full set of them.
    l.uiCount = 0;
    l.pAutoFocus = nullptr;
    l.pZStackPos = nullptr;
    l.szCommandBeforeCapture = l.szCommandAfterCapture = nullptr;
    l.pPlanes = new (std::nothrow) SKzPicturePlanes();
    if (!l.pPlanes) NoMemory();
    bool older = false;
    if (Enter(r, L"pPlanes")) {
        PassOnMemory(SKzPicturePlanes::LoadFromLiteVariant(*l.pPlanes, r));
        r.LevelEnd();
        // As many planes as records were stored; they count towards the bound
        // of the whole tree all the same.
        if (l.pPlanes->pPlanes && !budget.Take(l.pPlanes->uiCount, kChannelItemBytes))
            SKzPicturePlanes::Free(*l.pPlanes);
    } else {
        // Older files describe each channel inside its "Points" element: the
        // stored count of default planes, each filled from its element where
        // one is stored.
        older = true;
        // Missing "uiCount" reads as 0, which gives no planes; each allocated plane gets one
        // sample.
        const u32 stored = (u32)r.Get(L"uiCount", 0);
        if (stored > 0 && budget.Take(stored, kChannelItemBytes) &&
            PassOnMemory(SKzPicturePlanes::Alloc(*l.pPlanes, stored, 1)) != KZ_OK)
            SKzPicturePlanes::Free(*l.pPlanes);
    }
    l.bMergeCameras = r.Get(L"bMergeCameras", false);
    // n comes from the plane array actually present, so a set whose load or allocation failed
    // counts as empty.
    const u32 n = l.pPlanes->pPlanes ? l.pPlanes->uiCount : 0;
    if (n == 0) {
        releaseSet(l);
        return;
    }
    // From here on the loop owns arrays for all n channels, even when fewer elements are stored.
    if (!makeChannelArrays(l, n)) NoMemory();
    l.uiCount = n;
    if (Enter(r, L"Points")) {
        // At most n elements are read: extra elements are ignored, and channels without an element
        // keep the values NewArray gave them.
        for (u32 f = 0; f < n && r.IsNextValue(); ++f) {
            if (EnterCurrent(r)) {
                // Only the older form reads the plane descriptions here; the current form already
                // loaded its planes from "pPlanes".
                if (older && Enter(r, L"pPlaneDesc")) {
                    PassOnMemory(SKzPicturePlaneDesc::LoadFromLiteVariant(l.pPlanes->pPlanes[f], r));
                    r.LevelEnd();
                }
                if (Enter(r, L"pAutoFocus")) {
                    PassOnMemory(AutoFocus::LoadFromLiteVariant(l.pAutoFocus[f], r));
                    r.LevelEnd();
                }
                ReadText(r, L"wsCommandAfterCapture", l.szCommandAfterCapture[f]);
                ReadText(r, L"wsCommandBeforeCapture", l.szCommandBeforeCapture[f]);
                l.pZStackPos[f] = r.Get(L"pZStackPos", 0);
                r.LevelEnd();
            }
            // A failed step to the next element ends the reading, and the remaining channels keep
            // their defaults.
            if (r.NextValue() != KZ_OK) break;
        }
        r.LevelEnd();
    }
    if (older) {
        // Each older plane stands for its own channel; the frame's
        // components are the sum of the planes'.
        u64 comps = 0;
        for (u32 f = 0; f < n; ++f) {
            // For example, older planes with 1, 3 and 1 components get sample indexes 0, 1 and 2
            // and a frame of 5 components.
            l.pPlanes->pPlanes[f].uiSampleIndex = f;
            comps = SatAdd(comps, l.pPlanes->pPlanes[f].uiCompCount);
        }
        l.pPlanes->uiCompCount = (u32)comps;
    }
}

int SKzExperiment::ExtractValidPlanes(SKzPicturePlanes& dst, const SKzExperiment* lv)
{
    // Only a spectral level has a channel set; any other type, or a null level, is rejected before
    // dst is touched.
    if (!lv || lv->eType != eExpSpectLoop) return KZ_ERR_INVALID_ARG;
    const SpectLoop& l = lv->uLoopPars.sSpectLoop;
    SKzPicturePlanes* src = l.pPlanes;
    const u32 planes = src && src->pPlanes ? src->uiCount : 0;
    CKzRangeMask mask;
    // The mask has one bit per frame component. Bits are set below for the components of each
    // valid channel, in plane order.
    mask.SetSize(src ? src->uiCompCount : 0);
    u32 channels = 0;
    if (!lv->pItemValid) {
        // Without flags every component and every plane with a plane array are taken.
        mask.Set();
        channels = planes;
    } else {
        u32 comp = 0;
        for (u32 c = 0; c < planes; ++c) {
            const u32 k = src->pPlanes[c].uiCompCount;
            // A channel past uiCount counts as invalid here even when flags exist, unlike flagAt
            // in IsEqual.
            if (c < l.uiCount && lv->pItemValid[c]) {
                // For example, planes with 1, 3 and 1 components and flags {true, false, true} set
                // bits 0 and 4 and count 2 channels.
                for (u32 j = 0; j < k; ++j) mask.Set(comp + j, true);
                ++channels;
            }
            comp += k;
        }
        // With no count or no valid channel no bit was set above, so the diagnostic is printed and
        // nothing is selected.
        if (l.uiCount == 0 || channels == 0) {
            KZ_PrintFailure("gnr_metaformats/PictureSequence", 1771);
            channels = 0;
        }
    }
    // The destination counts no component until planes are extracted into it,
    // also when the level has no channel set to extract from.
    dst.uiCompCount = 0;
    if (!src) return KZ_OK;
    // dst is sized for the selected channels and the samples the mask reaches, and then the masked
    // planes are copied into it.
    SKzPicturePlanes::Alloc(dst, channels, SKzPicturePlanes::MaskedSampleCount(*src, mask));
    SKzPicturePlanes::ExtractPlanes(dst, *src, mask, false);
    return KZ_OK;
}
