// Experiment levels: one-level and deep copies, comparison.
#include "gnr_metaformats/SKzExperiment.h"
#include "gnr_metaformats/KzExperimentInternal.h"
#include "gnr_system/CKzAlloc.h"

#include <cstring>

using namespace kzexp;

namespace {

// Entry i of a per-item array that may be null.
template <class T>
T at(const T* a, u32 i)
{
    // A null array reads as a value-initialized T, for example 0.0 for a position. Comparisons
    // therefore treat a missing array like one filled with zeros.
    return a ? a[i] : T();
}

// Returns a reference, so the fallback must be a function-local static that outlives the call. A
// missing text array then compares like an array of empty strings.
const CKzStringW& textAt(const CKzStringW* a, u32 i)
{
    static const CKzStringW empty;
    return a ? a[i] : empty;
}

// A missing flag array counts every item as valid, so null and an all-true array compare the same.
bool flagAt(const bool* f, u32 i) { return !f || f[i]; }

// Copies n entries of src (zeros when src is null) into a new array; true
// when nothing was needed or the array was made.
template <class T>
bool copyArray(T*& dst, const T* src, u32 n)
{
    // dst is nulled before anything else, so on n == 0 or a failed allocation the caller finds
    // null rather than a stale pointer.
    dst = nullptr;
    if (n == 0) return true;
    dst = NewArray<T>(n);
    if (!dst) return false;
    if (src)
        for (u32 i = 0; i < n; ++i) dst[i] = src[i];
    return true;
}

// The loop structure of src into dst, whose loop holds nothing. False when
// memory ran out.
bool copyLoop(SKzExperiment& dst, const SKzExperiment& src)
{
    // Precondition: copyOne has zeroed dst.uLoopPars and set dst.eType. Every pointer this
    // function does not assign stays null, so a partial failure leaves only arrays it actually
    // made.
    SKzExperiment::ULoopPars& d = dst.uLoopPars;
    const SKzExperiment::ULoopPars& s = src.uLoopPars;
    // Dispatches on the source type, which copyOne has already written to dst. Only the default
    // branch changes dst.eType.
    switch (src.eType) {
    case SKzExperiment::eExpTimeLoop: d.sTimeLoop = s.sTimeLoop; return true;
    case SKzExperiment::eExpManualTimeLoop: d.sManualTimeLoop.uiCount = s.sManualTimeLoop.uiCount; return true;
    case SKzExperiment::eExpXYPosLoop: {
        XYPosLoop& l = d.sXYPosLoop;
        const XYPosLoop& o = s.sXYPosLoop;
        l.uiCount = o.uiCount;
        // The && chain stops at the first failed array; the arrays after it are never requested
        // and keep the null from the zeroing. The scalar fields below are still copied, so the
        // level is fully described even when false is returned.
        bool ok = copyArray(l.dPosX, o.dPosX, o.uiCount) && copyArray(l.dPosY, o.dPosY, o.uiCount) &&
                  copyArray(l.dPosZ, o.dPosZ, o.uiCount) && copyArray(l.dHZKOffset, o.dHZKOffset, o.uiCount) &&
                  copyArray(l.pPosName, o.pPosName, o.uiCount);
        l.bUseZ = o.bUseZ;
        l.bRelativeXY = o.bRelativeXY;
        l.dReferenceX = o.dReferenceX;
        l.dReferenceY = o.dReferenceY;
        l.bRedefineAfterHZK = o.bRedefineAfterHZK;
        l.bRedefineAfterAutoFocus = o.bRedefineAfterAutoFocus;
        l.bKeepHZKOn = o.bKeepHZKOn;
        l.bSplitMultipoints = o.bSplitMultipoints;
        l.sAutoFocusBeforeCapture = o.sAutoFocusBeforeCapture;
        CopyFixed(l.sZDevice, o.sZDevice);
        return ok;
    }
    case SKzExperiment::eExpXYDiscrLoop: {
        XYDiscrLoop& l = d.sXYDiscrLoop;
        const XYDiscrLoop& o = s.sXYDiscrLoop;
        l.uiCount = o.uiCount;
        l.bUseZ = o.bUseZ;
        // Row, column and Z arrays all take uiCount entries. A failure stops the chain and leaves
        // the remaining pointers null.
        return copyArray(l.uiRow, o.uiRow, o.uiCount) && copyArray(l.uiCol, o.uiCol, o.uiCount) &&
               copyArray(l.dPosZ, o.dPosZ, o.uiCount);
    }
    case SKzExperiment::eExpZStackLoop: d.sZStackLoop = s.sZStackLoop; return true;
    case SKzExperiment::eExpPolarLoop: d.sPolarLoop = s.sPolarLoop; return true;
    // The spectral part is copied by SpectCopy; any result other than KZ_OK counts as running out
    // of memory here.
    case SKzExperiment::eExpSpectLoop: return SpectCopy(d.sSpectLoop, s.sSpectLoop) == KZ_OK;
    case SKzExperiment::eExpCustomLoop:
        d.sCustomLoop.uiCount = s.sCustomLoop.uiCount;
        // The description is a separately allocated string. A null source description becomes an
        // empty string, so a successful copy always holds a non-null wsDescription.
        d.sCustomLoop.wsDescription = new (std::nothrow)
            CKzStringW(s.sCustomLoop.wsDescription ? *s.sCustomLoop.wsDescription : CKzStringW());
        return d.sCustomLoop.wsDescription != nullptr;
    case SKzExperiment::eExpNETimeLoop: {
        NETimeLoop& l = d.sNETimeLoop;
        const NETimeLoop& o = s.sNETimeLoop;
        l.sAutoFocusBeforePeriod = o.sAutoFocusBeforePeriod;
        l.sAutoFocusBeforeCapture = o.sAutoFocusBeforeCapture;
        l.uiCount = o.uiCount;
        l.uiPeriodCount = o.uiPeriodCount;
        // Per-period child lists are never shared: a one-level copy has
        // none, a deep copy makes its own (CopyRecursive).
        l.pSubLoops = nullptr;
        l.pPeriod = nullptr;
        l.szCommandBeforePeriod = l.szCommandAfterPeriod = nullptr;
        l.pPeriodValid = nullptr;
        const u32 n = o.uiPeriodCount;
        // With uiPeriodCount 0 no per-period array exists; this counts as success.
        if (n == 0) return true;
        bool ok = copyArray(l.szCommandBeforePeriod, o.szCommandBeforePeriod, n) &&
                  copyArray(l.szCommandAfterPeriod, o.szCommandAfterPeriod, n);
        // Both arrays are requested even after a failed text copy, and a single check follows.
        // Whatever was made stays in dst, which copyOne then passes to Uninit.
        l.pPeriod = NewArray<TimeLoop>(n);
        l.pPeriodValid = NewArray<bool>(n);
        if (!ok || !l.pPeriod || !l.pPeriodValid) return false;
        for (u32 p = 0; p < n; ++p) {
            // Without a source period array each period is cleared through ClearPeriod. Without
            // source flags each period is marked valid (flagAt).
            if (o.pPeriod) l.pPeriod[p] = o.pPeriod[p];
            else ClearPeriod(l.pPeriod[p]);
            l.pPeriodValid[p] = flagAt(o.pPeriodValid, p);
        }
        return true;
    }
    // An unrecognized type becomes eExpNone with no loop data. copyOne then skips the item flags
    // for it.
    default: dst.eType = SKzExperiment::eExpNone; return true;
    }
}

// Number of items of a loop, the length of its item flags.
u32 itemCount(const SKzExperiment& lv) { return lv.uLoopPars.uiCount; }

// One-level copy; false when memory ran out (dst is then torn down, its
// child pointer array released).
bool copyOne(SKzExperiment& dst, const SKzExperiment& src)
{
    // Self-copy must return early: the Uninit below would otherwise destroy the source before it
    // is read.
    if (&dst == &src) return true;
    SKzExperiment::Uninit(dst);
    // Uninit clears only the fields of the type the level had; the copy's
    // type reads others, which must not hold what the old type left.
    std::memset((void*)&dst.uLoopPars, 0, sizeof(dst.uLoopPars));
    // Plain fields are copied unconditionally, so even a failed copy carries them until the final
    // Uninit.
    dst.sAutoFocusBeforeLoop = src.sAutoFocusBeforeLoop;
    // The result of the parallel-experiment copy gates every later allocation: once ok is false,
    // no further heap copies are attempted.
    bool ok = SKzParallelExperiment::Copy(dst.sParallelExperiment, src.sParallelExperiment) == KZ_OK;
    dst.bControlShutter = src.bControlShutter;
    dst.bControlLight = src.bControlLight;
    dst.bUseHZK = src.bUseHZK;
    dst.bUseHWSequencer = src.bUseHWSequencer;
    dst.bUseWqRecipe = src.bUseWqRecipe;
    dst.bUseIntenzityCorrection = src.bUseIntenzityCorrection;
    // The large-image descriptor is always a pair, [0] and [1]. IsEqual reads the same two
    // entries.
    if (ok && src.pLargeImage) {
        dst.pLargeImage = NewArray<LIDesc>(2);
        if (dst.pLargeImage) {
            dst.pLargeImage[0] = src.pLargeImage[0];
            dst.pLargeImage[1] = src.pLargeImage[1];
        } else ok = false;
    }
    // Plain new, the assignments and the string copies can throw std::bad_alloc. The catch turns
    // that into ok = false, so the cleanup at the end still runs.
    try {
        if (ok && src.pNIExperiment) {
            dst.pNIExperiment = new SKzExperimentNI();
            *dst.pNIExperiment = *src.pNIExperiment;
            // A copy whose input or output vectors did not come out the same size as the source's
            // counts as failed.
            ok = dst.pNIExperiment->VectorNISetupInputs.size() == src.pNIExperiment->VectorNISetupInputs.size() &&
                 dst.pNIExperiment->VectorNISetupOutputs.size() == src.pNIExperiment->VectorNISetupOutputs.size();
        }
        if (ok && src.pRecordedData) {
            dst.pRecordedData = new SKzRecordedData();
            *dst.pRecordedData = *src.pRecordedData;
        }
        dst.wsApplicationDesc = src.wsApplicationDesc;
        dst.wsUserDesc = src.wsUserDesc;
        dst.aMeasProbesBase64 = src.aMeasProbesBase64;
        dst.wsCameraName = src.wsCameraName;
        dst.wsCommandBeforeLoop = src.wsCommandBeforeLoop;
        dst.wsCommandBeforeCapture = src.wsCommandBeforeCapture;
        dst.wsCommandAfterCapture = src.wsCommandAfterCapture;
        dst.wsCommandAfterLoop = src.wsCommandAfterLoop;
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    dst.uiRepeatCount = src.uiRepeatCount;
    // Only the pointer array is new; its entries are the source's own children, so the copy shares
    // them. CopyRecursive later either drops this array (shallow) or replaces each entry with an
    // owned duplicate (deep).
    if (ok && src.ppNextLevelEx && src.uiNextLevelCount) {
        dst.ppNextLevelEx = NewChildArray(src.uiNextLevelCount);
        if (dst.ppNextLevelEx) {
            std::memcpy((void*)dst.ppNextLevelEx, (const void*)src.ppNextLevelEx,
                        (size_t)src.uiNextLevelCount * sizeof(SKzExperiment*));
            dst.uiNextLevelCount = src.uiNextLevelCount;
        } else ok = false;
    }
    // The type must be set before copyLoop, whose default branch overwrites it with eExpNone for
    // unknown types.
    dst.eType = src.eType;
    // copyLoop runs only on a clean state, so its failure is the only reason ok changes here.
    if (ok) ok = copyLoop(dst, src);
    // Item flags follow the copied item count (for a spectral loop the
    // plane count of the copied channel set).
    const u32 n = itemCount(dst);
    // Flags are made only when the source has them, the copy has items and its type is known.
    // Otherwise pItemValid stays null, which flagAt reads as all valid.
    if (ok && src.pItemValid && n > 0 && dst.eType != SKzExperiment::eExpNone) {
        dst.pItemValid = NewArray<bool>(n);
        if (dst.pItemValid) {
            const u32 m = itemCount(src);
            // Source entries beyond the copy's count are dropped, and missing ones are filled with
            // true. Example: with a source count m = 3 and n = 5, entries 0..2 come from the
            // source and entries 3 and 4 are true.
            for (u32 i = 0; i < n; ++i) dst.pItemValid[i] = i < m ? src.pItemValid[i] : true;
        } else ok = false;
    }
    // Only the pointer array is released here; the children it points to belong to src. The
    // counters are zeroed before Uninit so it never reaches them.
    if (!ok) {
        // Shared children are not the copy's to release.
        CKzAlloc::Free(dst.ppNextLevelEx);
        dst.ppNextLevelEx = nullptr;
        dst.uiNextLevelCount = 0;
        SKzExperiment::Uninit(dst);
    }
    return ok;
}

// Doubles are compared through DblEq and fixed texts through FixedEqual; every other field must
// match exactly.
bool lidescEqual(const LIDesc& a, const LIDesc& b)
{
    return a.iMethod == b.iMethod && a.iXFields == b.iXFields && a.iYFields == b.iYFields && DblEq(a.dXmm, b.dXmm) &&
           DblEq(a.dYmm, b.dYmm) && a.bStitch == b.bStitch && a.bValid == b.bValid &&
           a.bControlShutter == b.bControlShutter && DblEq(a.dOverlap, b.dOverlap) && a.uiOrder == b.uiOrder &&
           a.uiStitchingChannel == b.uiStitchingChannel && FixedEqual(a.sPattern, b.sPattern) &&
           FixedEqual(a.sCamera, b.sCamera);
}

} // namespace

// Throwing counterpart of a one-level copy. On success dst keeps the source's child pointers,
// shared and not owned. On failure dst is reset before std::bad_alloc leaves.
SKzExperiment& SKzExperiment::Copy(SKzExperiment& dst, const SKzExperiment& src)
{
    if (!copyOne(dst, src)) {
        ResetLevel(dst);
        throw std::bad_alloc();
    }
    return dst;
}

namespace {

// The deep part of CopyRecursive; dst holds the one-level copy. -3 leaves
// what was copied in dst, every level in it owned.
int copyChildren(SKzExperiment* dst, const SKzExperiment& src)
{
    // Precondition: copyOne succeeded, so dst->ppNextLevelEx, if present, has uiNextLevelCount
    // slots that mirror src.
    int r = KZ_OK;
    // The copy's slots still point at the source's children: clear them
    // first, so a failure leaves nothing shared behind.
    if (dst->ppNextLevelEx) {
        // Zeroing every slot before any duplication means that a stop at child i leaves slots i
        // and after null, never pointing into src.
        std::memset((void*)dst->ppNextLevelEx, 0, (size_t)dst->uiNextLevelCount * sizeof(SKzExperiment*));
        // The loop stops at the first failure. A null source child stays a null slot rather than
        // being duplicated.
        for (u32 i = 0; i < dst->uiNextLevelCount && r == KZ_OK; ++i)
            if (src.ppNextLevelEx[i]) r = SKzExperiment::Duplicate(&dst->ppNextLevelEx[i], *src.ppNextLevelEx[i], true);
    }
    // Per-period child lists of an NE time loop exist only in deep copies; copyLoop left pSubLoops
    // null.
    if (r == KZ_OK && src.eType == SKzExperiment::eExpNETimeLoop && src.uLoopPars.sNETimeLoop.pSubLoops &&
        src.uLoopPars.sNETimeLoop.uiPeriodCount) {
        const NETimeLoop& o = src.uLoopPars.sNETimeLoop;
        NETimeLoop& l = dst->uLoopPars.sNETimeLoop;
        l.pSubLoops = NewArray<SubLoops>(o.uiPeriodCount);
        // An early return leaves everything duplicated so far in dst, owned by it, for
        // CopyRecursive to reset.
        if (!l.pSubLoops) return KZ_ERR_OUT_OF_MEMORY;
        for (u32 p = 0; p < o.uiPeriodCount && r == KZ_OK; ++p) {
            const SubLoops& s = o.pSubLoops[p];
            // Periods without children are skipped, and their SubLoops entry keeps what NewArray
            // gave it.
            if (!s.ppNextLevelEx || s.uiNextLevelCount == 0) continue;
            SubLoops& d = l.pSubLoops[p];
            d.ppNextLevelEx = NewChildArray(s.uiNextLevelCount);
            if (!d.ppNextLevelEx) return KZ_ERR_OUT_OF_MEMORY;
            d.uiNextLevelCount = s.uiNextLevelCount;
            // Children of each period are duplicated deep, like the level's own children, so
            // nested NE loops are copied all the way down.
            for (u32 i = 0; i < s.uiNextLevelCount && r == KZ_OK; ++i)
                if (s.ppNextLevelEx[i]) r = SKzExperiment::Duplicate(&d.ppNextLevelEx[i], *s.ppNextLevelEx[i], true);
        }
    }
    return r;
}

} // namespace

// A copy that cannot be completed leaves dst a fresh level: no part of a tree
// passes for the whole of it.
int SKzExperiment::CopyRecursive(SKzExperiment* dst, const SKzExperiment& src, bool deep)
{
    // A null target is an argument error. Copying a level onto itself succeeds and does nothing.
    if (!dst) return KZ_ERR_INVALID_ARG;
    if (dst == &src) return KZ_OK;
    if (!copyOne(*dst, src)) {
        ResetLevel(*dst);
        return KZ_ERR_OUT_OF_MEMORY;
    }
    // A shallow CopyRecursive drops the shared child pointers entirely, so the result has no
    // children. Copy and Duplicate with deep false keep them instead.
    if (!deep) {
        CKzAlloc::Free(dst->ppNextLevelEx);
        dst->ppNextLevelEx = nullptr;
        dst->uiNextLevelCount = 0;
        return KZ_OK;
    }
    // Any failure in the deep part, whatever its code, is reported as out of memory after dst is
    // reset.
    const int r = copyChildren(dst, src);
    if (r != KZ_OK) {
        ResetLevel(*dst);
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

// *copy is nulled first, so a failure always hands back null. The caller owns the level it
// receives.
int SKzExperiment::Duplicate(SKzExperiment** copy, const SKzExperiment& src, bool deep)
{
    if (!copy) return KZ_ERR_INVALID_ARG;
    *copy = nullptr;
    SKzExperiment* lv = nullptr;
    if (Alloc(&lv) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
    // A deep duplicate owns its whole subtree, so a failure frees it recursively.
    if (deep) {
        if (CopyRecursive(lv, src, true) != KZ_OK) {
            FreeRecursive(lv);
            return KZ_ERR_OUT_OF_MEMORY;
        }
    } else if (!copyOne(*lv, src)) {
        Free(lv);
        return KZ_ERR_OUT_OF_MEMORY;
    }
    *copy = lv;
    return KZ_OK;
}

// ---- comparison --------------------------------------------------------------------------

bool SKzExperiment::SKzExpTimeLoop::IsEqual(const SKzExpTimeLoop& a, const bool* fa, const SKzExpTimeLoop& b,
                                            const bool* fb)
{
    // Counts are compared first, so the flag loop below never reads past either array.
    if (a.uiCount != b.uiCount) return false;
    // Item flags must be present on both sides or on neither; here one null array never matches an
    // all-true one.
    if ((fa == nullptr) != (fb == nullptr)) return false;
    if (fa)
        for (u32 i = 0; i < a.uiCount; ++i)
            if (fa[i] != fb[i]) return false;
    return DblEq(a.dStart, b.dStart) && DblEq(a.dPeriod, b.dPeriod) && DblEq(a.dDuration, b.dDuration) &&
           DblEq(a.dMinPeriodDiff, b.dMinPeriodDiff) && DblEq(a.dMaxPeriodDiff, b.dMaxPeriodDiff) &&
           DblEq(a.dAvgPeriodDiff, b.dAvgPeriodDiff) && FixedEqual(a.wsPhaseName, b.wsPhaseName) &&
           a.uiLoopType == b.uiLoopType && a.bDurationPref == b.bDurationPref;
}

bool SKzExperiment::SKzExpNETimeLoop::IsEqual(const SKzExpNETimeLoop& a, const bool* fa, const SKzExpNETimeLoop& b,
                                              const bool* fb)
{
    // An NE time loop compares unequal whenever either side carries level item flags; its validity
    // is held per period in pPeriodValid.
    if (fa || fb) return false;
    if (a.uiPeriodCount != b.uiPeriodCount) return false;
    if (!SKzExpAutoFocus::IsEqual(a.sAutoFocusBeforePeriod, b.sAutoFocusBeforePeriod) ||
        !SKzExpAutoFocus::IsEqual(a.sAutoFocusBeforeCapture, b.sAutoFocusBeforeCapture))
        return false;
    // Missing per-period arrays read as defaults: flags valid, texts empty, periods cleared. A
    // level without them therefore equals one whose arrays hold those defaults.
    for (u32 p = 0; p < a.uiPeriodCount; ++p) {
        if (flagAt(a.pPeriodValid, p) != flagAt(b.pPeriodValid, p)) return false;
        if (textAt(a.szCommandBeforePeriod, p) != textAt(b.szCommandBeforePeriod, p)) return false;
        if (textAt(a.szCommandAfterPeriod, p) != textAt(b.szCommandAfterPeriod, p)) return false;
        SKzExpTimeLoop pa, pb;
        if (a.pPeriod) pa = a.pPeriod[p];
        else ClearPeriod(pa);
        if (b.pPeriod) pb = b.pPeriod[p];
        else ClearPeriod(pb);
        // Each period is compared as a plain time loop with no item flags.
        if (!SKzExpTimeLoop::IsEqual(pa, nullptr, pb, nullptr)) return false;
    }
    return true;
}

bool SKzExperiment::SKzExpManualTimeLoop::IsEqual(const SKzExpManualTimeLoop&, const bool*,
                                                  const SKzExpManualTimeLoop&, const bool*)
{
    // Any two manual time loops compare equal here, so their uiCount takes no part in
    // SKzExperiment::IsEqual.
    return true;
}

bool SKzExperiment::SKzExpXYPosLoop::IsEqual(const SKzExpXYPosLoop& a, const bool* fa, const SKzExpXYPosLoop& b,
                                             const bool* fb)
{
    // All scalar settings are checked before any per-item arrays are read, so a cheap mismatch
    // returns early.
    if (a.uiCount != b.uiCount || a.bRelativeXY != b.bRelativeXY || !DblEq(a.dReferenceX, b.dReferenceX) ||
        !DblEq(a.dReferenceY, b.dReferenceY) || a.bRedefineAfterHZK != b.bRedefineAfterHZK ||
        a.bRedefineAfterAutoFocus != b.bRedefineAfterAutoFocus || a.bKeepHZKOn != b.bKeepHZKOn ||
        a.bSplitMultipoints != b.bSplitMultipoints ||
        !SKzExpAutoFocus::IsEqual(a.sAutoFocusBeforeCapture, b.sAutoFocusBeforeCapture) || a.bUseZ != b.bUseZ ||
        !FixedEqual(a.sZDevice, b.sZDevice))
        return false;
    // Each item is compared through the null-tolerant readers: a missing array reads as zeros or
    // empty names, and missing flags read as valid.
    for (u32 i = 0; i < a.uiCount; ++i)
        if (flagAt(fa, i) != flagAt(fb, i) || !DblEq(at(a.dPosX, i), at(b.dPosX, i)) ||
            !DblEq(at(a.dPosY, i), at(b.dPosY, i)) || !DblEq(at(a.dPosZ, i), at(b.dPosZ, i)) ||
            !DblEq(at(a.dHZKOffset, i), at(b.dHZKOffset, i)) || textAt(a.pPosName, i) != textAt(b.pPosName, i))
            return false;
    return true;
}

bool SKzExperiment::SKzExpXYDiscrLoop::IsEqual(const SKzExpXYDiscrLoop& a, const bool* fa,
                                               const SKzExpXYDiscrLoop& b, const bool* fb)
{
    // The XY discrete loop compares only its count, its Z flag and then its per-item values below.
    if (a.uiCount != b.uiCount || a.bUseZ != b.bUseZ) return false;
    for (u32 i = 0; i < a.uiCount; ++i)
        if (flagAt(fa, i) != flagAt(fb, i) || at(a.uiRow, i) != at(b.uiRow, i) || at(a.uiCol, i) != at(b.uiCol, i) ||
            !DblEq(at(a.dPosZ, i), at(b.dPosZ, i)))
            return false;
    return true;
}

// Z stack, polar and custom loops ignore item flags; only their own fields are compared.
bool SKzExperiment::SKzExpZStackLoop::IsEqual(const SKzExpZStackLoop& a, const bool*, const SKzExpZStackLoop& b,
                                              const bool*)
{
    return a.uiCount == b.uiCount && DblEq(a.dZLow, b.dZLow) && DblEq(a.dZLowHZKOffset, b.dZLowHZKOffset) &&
           DblEq(a.dZHigh, b.dZHigh) && DblEq(a.dZHighHZKOffset, b.dZHighHZKOffset) && DblEq(a.dZHome, b.dZHome) &&
           DblEq(a.dZStep, b.dZStep) && a.bAbsolute == b.bAbsolute && a.bTriggeredPiezo == b.bTriggeredPiezo &&
           a.iType == b.iType && a.bZInverted == b.bZInverted && DblEq(a.dReferencePosition, b.dReferencePosition) &&
           DblEq(a.dTIRFPosition, b.dTIRFPosition) && DblEq(a.dTIRFHZKOffset, b.dTIRFHZKOffset) &&
           a.bTIRF == b.bTIRF && FixedEqual(a.sZDevice, b.sZDevice) &&
           FixedEqual(a.sCommandBeforeCapture, b.sCommandBeforeCapture) &&
           FixedEqual(a.sCommandAfterCapture, b.sCommandAfterCapture);
}

bool SKzExperiment::SKzExpPolarLoop::IsEqual(const SKzExpPolarLoop& a, const bool*, const SKzExpPolarLoop& b,
                                             const bool*)
{
    return a.uiCount == b.uiCount && DblEq(a.dAngleStart, b.dAngleStart) && DblEq(a.dAngleFinish, b.dAngleFinish) &&
           a.bSceneRotates == b.bSceneRotates;
}

// A null description compares like an empty one, through the same static fallback as textAt.
bool SKzExperiment::SKzExpCustomLoop::IsEqual(const SKzExpCustomLoop& a, const bool*, const SKzExpCustomLoop& b,
                                              const bool*)
{
    static const CKzStringW empty;
    return a.uiCount == b.uiCount &&
           (a.wsDescription ? *a.wsDescription : empty) == (b.wsDescription ? *b.wsDescription : empty);
}

// children selects whether the repeat count and the child levels take part; repeat is read only
// when children is true.
bool SKzExperiment::IsEqual(const SKzExperiment& a, const SKzExperiment& b, bool children, bool repeat)
{
    if (a.wsApplicationDesc != b.wsApplicationDesc || a.wsUserDesc != b.wsUserDesc ||
        a.aMeasProbesBase64 != b.aMeasProbesBase64 || a.wsCameraName != b.wsCameraName)
        return false;
    if (!SKzExpAutoFocus::IsEqual(a.sAutoFocusBeforeLoop, b.sAutoFocusBeforeLoop)) return false;
    if (!SKzParallelExperiment::IsEqual(a.sParallelExperiment, b.sParallelExperiment)) return false;
    if (a.wsCommandBeforeLoop != b.wsCommandBeforeLoop || a.wsCommandBeforeCapture != b.wsCommandBeforeCapture ||
        a.wsCommandAfterCapture != b.wsCommandAfterCapture || a.wsCommandAfterLoop != b.wsCommandAfterLoop)
        return false;
    if (a.bControlShutter != b.bControlShutter || a.bControlLight != b.bControlLight || a.bUseHZK != b.bUseHZK ||
        a.bUseHWSequencer != b.bUseHWSequencer || a.bUseWqRecipe != b.bUseWqRecipe ||
        a.bUseIntenzityCorrection != b.bUseIntenzityCorrection)
        return false;
    // The large-image pair must be present on both sides or on neither before its two entries are
    // compared.
    if ((a.pLargeImage == nullptr) != (b.pLargeImage == nullptr)) return false;
    if (a.pLargeImage &&
        (!lidescEqual(a.pLargeImage[0], b.pLargeImage[0]) || !lidescEqual(a.pLargeImage[1], b.pLargeImage[1])))
        return false;
    // Identical pointers, including both null, skip the deep comparison. One null against one
    // present is a mismatch.
    if (a.pNIExperiment != b.pNIExperiment) {
        if (!a.pNIExperiment || !b.pNIExperiment || !(*a.pNIExperiment == *b.pNIExperiment)) return false;
    }
    if (a.pRecordedData != b.pRecordedData) {
        if (!a.pRecordedData || !b.pRecordedData || !(*a.pRecordedData == *b.pRecordedData)) return false;
    }
    // Types outside the range from eExpTimeLoop to eExpManualTimeLoop return false here, so such a
    // level equals no level, not even an identical one.
    if (a.eType != b.eType || a.eType < eExpTimeLoop || a.eType > eExpManualTimeLoop) return false;
    const ULoopPars &ua = a.uLoopPars, &ub = b.uLoopPars;
    const bool *fa = a.pItemValid, *fb = b.pItemValid;
    bool loop = false;
    switch (a.eType) {
    case eExpTimeLoop: loop = SKzExpTimeLoop::IsEqual(ua.sTimeLoop, fa, ub.sTimeLoop, fb); break;
    case eExpXYPosLoop: loop = SKzExpXYPosLoop::IsEqual(ua.sXYPosLoop, fa, ub.sXYPosLoop, fb); break;
    case eExpXYDiscrLoop: loop = SKzExpXYDiscrLoop::IsEqual(ua.sXYDiscrLoop, fa, ub.sXYDiscrLoop, fb); break;
    case eExpZStackLoop: loop = SKzExpZStackLoop::IsEqual(ua.sZStackLoop, fa, ub.sZStackLoop, fb); break;
    case eExpPolarLoop: loop = SKzExpPolarLoop::IsEqual(ua.sPolarLoop, fa, ub.sPolarLoop, fb); break;
    case eExpSpectLoop: loop = SKzExpSpectLoop::IsEqual(ua.sSpectLoop, fa, ub.sSpectLoop, fb); break;
    case eExpCustomLoop: loop = SKzExpCustomLoop::IsEqual(ua.sCustomLoop, fa, ub.sCustomLoop, fb); break;
    case eExpNETimeLoop: loop = SKzExpNETimeLoop::IsEqual(ua.sNETimeLoop, fa, ub.sNETimeLoop, fb); break;
    case eExpManualTimeLoop:
        loop = SKzExpManualTimeLoop::IsEqual(ua.sManualTimeLoop, fa, ub.sManualTimeLoop, fb);
        break;
    default: break;
    }
    if (!loop) return false;
    // With children false the comparison ends after the loop, and the repeat count and child
    // levels are ignored.
    if (!children) return true;
    if (repeat && a.uiRepeatCount != b.uiRepeatCount) return false;
    if (a.uiNextLevelCount != b.uiNextLevelCount) return false;
    if ((a.ppNextLevelEx == nullptr) != (b.ppNextLevelEx == nullptr)) return false;
    if (a.ppNextLevelEx)
        for (u32 i = 0; i < a.uiNextLevelCount; ++i) {
            const SKzExperiment *ca = a.ppNextLevelEx[i], *cb = b.ppNextLevelEx[i];
            // A null child on either side makes the levels unequal, even when both are null.
            // Children are always compared with their own children and repeat counts.
            if (!ca || !cb || !IsEqual(*ca, *cb, true, true)) return false;
        }
    return true;
}
