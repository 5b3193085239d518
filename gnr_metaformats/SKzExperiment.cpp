// Experiment levels: construction, set-up, tear-down and release.
#include "gnr_metaformats/SKzExperiment.h"
#include "gnr_metaformats/KzExperimentInternal.h"
#include "gnr_system/CKzAlloc.h"

#include <cstring>

using namespace kzexp;

// Refuses zero and any count whose pointer block would exceed 2^40 bytes. With 8-byte pointers
// that bound is 2^37 entries, above any kz_uint32 count, so from Init only zero is refused, and
// Init calls this only for children > 0.
SKzExperiment** kzexp::NewChildArray(u64 n)
{
    if (n == 0 || n > ((u64)1 << 40) / sizeof(SKzExperiment*)) return nullptr;
    return (SKzExperiment**)CKzAlloc::Alloc(1, (size_t)n * sizeof(SKzExperiment*));
}

// Allocates the five per-position arrays all or nothing. If any allocation fails, those that
// succeeded are released through FreeItemArrays and every pointer is left null.
bool kzexp::NewItemArrays(XYPosLoop& l, u64 n)
{
    l.dPosX = NewArray<double>(n);
    l.dPosY = NewArray<double>(n);
    l.dPosZ = NewArray<double>(n);
    l.dHZKOffset = NewArray<double>(n);
    l.pPosName = NewArray<CKzStringW>(n);
    if (l.dPosX && l.dPosY && l.dPosZ && l.dHZKOffset && l.pPosName) return true;
    FreeItemArrays(l);
    return false;
}

// The pointers are nulled after delete[], so a second call (Init's failure path runs Uninit after
// a failed NewItemArrays) deletes nothing twice.
void kzexp::FreeItemArrays(XYPosLoop& l)
{
    delete[] l.dPosX;
    delete[] l.dPosY;
    delete[] l.dPosZ;
    delete[] l.dHZKOffset;
    delete[] l.pPosName;
    l.dPosX = l.dPosY = l.dPosZ = l.dHZKOffset = nullptr;
    l.pPosName = nullptr;
}

// The same all-or-nothing rule applies to the row, column and Z arrays.
bool kzexp::NewItemArrays(XYDiscrLoop& l, u64 n)
{
    l.uiRow = NewArray<kz_uint32>(n);
    l.uiCol = NewArray<kz_uint32>(n);
    l.dPosZ = NewArray<double>(n);
    if (l.uiRow && l.uiCol && l.dPosZ) return true;
    FreeItemArrays(l);
    return false;
}

void kzexp::FreeItemArrays(XYDiscrLoop& l)
{
    delete[] l.uiRow;
    delete[] l.uiCol;
    delete[] l.dPosZ;
    l.uiRow = l.uiCol = nullptr;
    l.dPosZ = nullptr;
}

// Clears one time-loop or period record to zero counts and times, an empty phase name, cleared
// autofocus records and zero type, group and stimulation count; bDurationPref is left as it was.
void kzexp::ClearPeriod(TimeLoop& p)
{
    p.uiCount = 0;
    p.dStart = p.dPeriod = p.dDuration = 0;
    p.dMinPeriodDiff = p.dMaxPeriodDiff = p.dAvgPeriodDiff = 0;
    p.wsPhaseName[0] = 0;
    AutoFocus::SetToNull(p.sAutoFocusBeforePeriod);
    AutoFocus::SetToNull(p.sAutoFocusBeforeCapture);
    p.uiLoopType = p.uiGroup = p.uiStimulationCount = 0;
}

// Releases the per-period child levels. Each period's subtrees are destroyed through
// FreeRecursive, then that period's CKzAlloc block is freed, then the array is deleted. The array
// must hold uiPeriodCount entries; a null pSubLoops means nothing is done.
void kzexp::FreeSubLoops(NETimeLoop& l)
{
    if (!l.pSubLoops) return;
    for (u32 p = 0; p < l.uiPeriodCount; ++p) {
        SubLoops& s = l.pSubLoops[p];
        if (s.ppNextLevelEx)
            for (u32 i = 0; i < s.uiNextLevelCount; ++i) {
                SKzExperiment::FreeRecursive(s.ppNextLevelEx[i]);
                s.ppNextLevelEx[i] = nullptr;
            }
        CKzAlloc::Free(s.ppNextLevelEx);
        s.ppNextLevelEx = nullptr;
        s.uiNextLevelCount = 0;
    }
    delete[] l.pSubLoops;
    l.pSubLoops = nullptr;
}

// Running the destructor releases the level's whole subtree. Placement new then leaves the object
// in constructed state at the same address, so references to lv stay valid.
void kzexp::ResetLevel(SKzExperiment& lv)
{
    // Neither the destructor nor the constructor allocates or throws.
    lv.~SKzExperiment();
    ::new (static_cast<void*>(&lv)) SKzExperiment();
}

// ---- autofocus -------------------------------------------------------------------------

void SKzExperiment::SKzExpAutoFocus::SetToNull(SKzExpAutoFocus& af)
{
    // Zeroes every member, so eType is 0, the focus plane holds no coefficients and sZDrive is an
    // empty string.
    std::memset((void*)&af, 0, sizeof(af));
}

bool SKzExperiment::SKzExpAutoFocus::IsEqual(const SKzExpAutoFocus& a, const SKzExpAutoFocus& b)
{
    if (a.eType != b.eType || !DblEq(a.dStep, b.dStep) || !DblEq(a.dRange, b.dRange) ||
        !DblEq(a.dPrecision, b.dPrecision) || !DblEq(a.dSpeed, b.dSpeed))
        return false;
    if (a.aFocusPlane.iDegree != b.aFocusPlane.iDegree || a.aFocusPlane.uiValues != b.aFocusPlane.uiValues)
        return false;
    // Capping the loop at 6 keeps the index inside pCoeff even if uiValues is larger; b's count
    // already equals a's at this point.
    const u32 n = a.aFocusPlane.uiValues < 6 ? a.aFocusPlane.uiValues : 6;
    for (u32 i = 0; i < n; ++i)
        if (!DblEq(a.aFocusPlane.pCoeff[i], b.aFocusPlane.pCoeff[i])) return false;
    if (a.uiFlags != b.uiFlags || a.iFocusCriterion != b.iFocusCriterion) return false;
    if (a.sZDrive[0] && b.sZDrive[0] && !FixedEqual(a.sZDrive, b.sZDrive)) return false;
    return true;
}

// ---- level -----------------------------------------------------------------------------

SKzExperiment::SKzExperiment()
    : eType(eExpNone), pItemValid(nullptr), bControlShutter(true), bControlLight(false), bUseHZK(false),
      bUseHWSequencer(false), bUseWqRecipe(false), bUseIntenzityCorrection(false), pLargeImage(nullptr),
      pNIExperiment(nullptr), pRecordedData(nullptr), ppNextLevelEx(nullptr), uiNextLevelCount(0), uiRepeatCount(0)
{
    // The whole union is zeroed, so a level left as constructed holds nulls.
    std::memset((void*)&uLoopPars, 0, sizeof(uLoopPars));
    // sAutoFocusBeforeLoop lies outside the union, so it is cleared separately.
    SKzExpAutoFocus::SetToNull(sAutoFocusBeforeLoop);
}

SKzExperiment::~SKzExperiment()
{
    // The sub-loop children are freed while eType still names the non-equidistant type.
    // FreeSubLoops nulls pSubLoops, so the later call inside Uninit finds nothing to release.
    if (eType == eExpNETimeLoop) FreeSubLoops(uLoopPars.sNETimeLoop);
    // Children are destroyed here because Uninit frees only the pointer block, not the levels it
    // points to.
    if (ppNextLevelEx)
        for (u32 i = 0; i < uiNextLevelCount; ++i) {
            FreeRecursive(ppNextLevelEx[i]);
            ppNextLevelEx[i] = nullptr;
        }
    Uninit(*this);
}

int SKzExperiment::Alloc(SKzExperiment** level)
{
    if (!level) return KZ_ERR_INVALID_ARG;
    *level = new (std::nothrow) SKzExperiment();
    // On allocation failure *level is left null and -3 is returned.
    return *level ? KZ_OK : KZ_ERR_OUT_OF_MEMORY;
}

// delete runs the destructor, which recurses into every child and per-period child.
void SKzExperiment::FreeRecursive(SKzExperiment* level) { delete level; }

void SKzExperiment::Free(SKzExperiment* level)
{
    if (!level) return;
    // Freeing the pointer block and zeroing the count before delete means the destructor finds no
    // children, so the child levels survive; levels made by Copy share their source's children and
    // rely on this.
    CKzAlloc::Free(level->ppNextLevelEx);
    level->ppNextLevelEx = nullptr;
    level->uiNextLevelCount = 0;
    delete level;
}

int SKzExperiment::Init(SKzExperiment& lv, EKzExperimentType type, bool itemValid, kz_uint32 items,
                        kz_uint32 periods, kz_uint32 children, kz_uint32 samples)
{
    SKzExpAutoFocus::SetToNull(lv.sAutoFocusBeforeLoop);
    SKzParallelExperiment::Clear(lv.sParallelExperiment);
    lv.eType = type;
    lv.pItemValid = nullptr;
    // The count is set before the block is allocated; on failure it is zeroed again so Uninit sees
    // no children.
    lv.uiNextLevelCount = children;
    if (children > 0) {
        lv.ppNextLevelEx = NewChildArray(children);
        if (!lv.ppNextLevelEx) {
            lv.uiNextLevelCount = 0;
            Uninit(lv);
            return KZ_ERR_OUT_OF_MEMORY;
        }
    }
    // An initialised level repeats once, whereas a constructed level has repeat count 0.
    lv.uiRepeatCount = 1;
    bool ok = true;
    ULoopPars& u = lv.uLoopPars;
    switch (type) {
    case eExpTimeLoop:
    // A manual time loop is set up through the union's sTimeLoop view, which starts with the same
    // uiCount.
    case eExpManualTimeLoop: {
        TimeLoop& t = u.sTimeLoop;
        // bDurationPref is kept across the reset.
        const bool pref = t.bDurationPref;
        ClearPeriod(t);
        t.bDurationPref = pref;
        t.uiCount = items;
        break;
    }
    case eExpXYPosLoop: {
        XYPosLoop& l = u.sXYPosLoop;
        l.bRelativeXY = false;
        l.dReferenceX = l.dReferenceY = 0;
        l.bRedefineAfterHZK = l.bRedefineAfterAutoFocus = l.bKeepHZKOn = l.bSplitMultipoints = false;
        l.uiCount = items;
        // The pointers are nulled before any allocation, so a zero-item loop, or a failure, leaves
        // only nulls for Uninit to delete.
        l.dPosX = l.dPosY = l.dPosZ = l.dHZKOffset = nullptr;
        l.pPosName = nullptr;
        if (items > 0) ok = NewItemArrays(l, items);
        SKzExpAutoFocus::SetToNull(l.sAutoFocusBeforeCapture);
        l.sZDevice[0] = 0;
        break;
    }
    case eExpXYDiscrLoop: {
        XYDiscrLoop& l = u.sXYDiscrLoop;
        l.uiCount = items;
        l.uiRow = l.uiCol = nullptr;
        l.dPosZ = nullptr;
        if (items > 0) ok = NewItemArrays(l, items);
        break;
    }
    case eExpZStackLoop: {
        ZStackLoop& z = u.sZStackLoop;
        z.uiCount = items;
        z.dZLow = z.dZLowHZKOffset = z.dZHigh = z.dZHighHZKOffset = z.dZHome = z.dReferencePosition = 0;
        // A negative step means the step follows from the Z range and the count, as the header
        // states.
        z.dZStep = -1.0;
        z.dTIRFPosition = 0.000333;
        z.dTIRFHZKOffset = -1.0;
        z.iType = 0;
        z.bAbsolute = z.bTriggeredPiezo = z.bZInverted = z.bTIRF = false;
        z.sZDevice[0] = z.sCommandBeforeCapture[0] = z.sCommandAfterCapture[0] = 0;
        break;
    }
    case eExpPolarLoop: u.sPolarLoop.uiCount = items; break;
    // samples is used only here, passed to SpectInit together with the channel count.
    case eExpSpectLoop: ok = SpectInit(u.sSpectLoop, items, samples) == KZ_OK; break;
    case eExpCustomLoop:
        u.sCustomLoop.uiCount = items;
        // An empty description string is allocated; if that fails, Uninit's delete of the null
        // pointer does nothing.
        u.sCustomLoop.wsDescription = new (std::nothrow) CKzStringW();
        ok = u.sCustomLoop.wsDescription != nullptr;
        break;
    case eExpNETimeLoop: {
        NETimeLoop& l = u.sNETimeLoop;
        l.uiCount = items;
        l.uiPeriodCount = periods;
        l.pSubLoops = nullptr;
        l.pPeriod = nullptr;
        l.szCommandBeforePeriod = l.szCommandAfterPeriod = nullptr;
        l.pPeriodValid = nullptr;
        SKzExpAutoFocus::SetToNull(l.sAutoFocusBeforePeriod);
        SKzExpAutoFocus::SetToNull(l.sAutoFocusBeforeCapture);
        // pSubLoops stays null here. Every period starts valid, and if any of the four arrays
        // fails, ok turns false and Uninit deletes the ones that were allocated.
        if (periods > 0) {
            l.pPeriod = NewArray<TimeLoop>(periods);
            l.szCommandBeforePeriod = NewArray<CKzStringW>(periods);
            l.szCommandAfterPeriod = NewArray<CKzStringW>(periods);
            l.pPeriodValid = NewArray<bool>(periods);
            ok = l.pPeriod && l.szCommandBeforePeriod && l.szCommandAfterPeriod && l.pPeriodValid;
            if (ok)
                for (u32 p = 0; p < periods; ++p) l.pPeriodValid[p] = true;
        }
        break;
    }
    default: break;
    }
    // Item-valid flags are created for any loop type, but only when they are requested, items > 0
    // and everything before succeeded.
    if (ok && items > 0 && itemValid) {
        lv.pItemValid = NewArray<bool>(items);
        if (lv.pItemValid)
            for (u32 i = 0; i < items; ++i) lv.pItemValid[i] = true;
        else ok = false;
    }
    // Because eType is already set, Uninit releases everything this call allocated, including the
    // child block and the type's arrays, and resets the type to eExpNone.
    if (!ok) {
        Uninit(lv);
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

void SKzExperiment::Uninit(SKzExperiment& lv)
{
    ULoopPars& u = lv.uLoopPars;
    switch (lv.eType) {
    case eExpTimeLoop:
    case eExpZStackLoop:
    // These types own no arrays, so only the count is cleared, through the uiCount member that
    // every union member begins with.
    case eExpPolarLoop: u.uiCount = 0; break;
    case eExpXYPosLoop: {
        XYPosLoop& l = u.sXYPosLoop;
        FreeItemArrays(l);
        l.uiCount = 0;
        l.sZDevice[0] = 0;
        break;
    }
    case eExpXYDiscrLoop: {
        XYDiscrLoop& l = u.sXYDiscrLoop;
        FreeItemArrays(l);
        l.uiCount = 0;
        break;
    }
    case eExpSpectLoop: SpectUninit(u.sSpectLoop); break;
    case eExpCustomLoop:
        delete u.sCustomLoop.wsDescription;
        u.sCustomLoop.wsDescription = nullptr;
        u.sCustomLoop.uiCount = 0;
        break;
    case eExpNETimeLoop: {
        NETimeLoop& l = u.sNETimeLoop;
        // Sub-loops are released first, while uiPeriodCount still gives the number of period
        // entries to walk.
        FreeSubLoops(l);
        delete[] l.pPeriod;
        delete[] l.szCommandBeforePeriod;
        delete[] l.szCommandAfterPeriod;
        delete[] l.pPeriodValid;
        l.pPeriod = nullptr;
        l.szCommandBeforePeriod = l.szCommandAfterPeriod = nullptr;
        l.pPeriodValid = nullptr;
        l.uiPeriodCount = 0;
        l.uiCount = 0;
        break;
    }
    default: break;
    }
    delete[] lv.pItemValid;
    lv.pItemValid = nullptr;
    // Only the pointer block is freed here; the destructor destroys the children before calling
    // Uninit.
    CKzAlloc::Free(lv.ppNextLevelEx);
    lv.ppNextLevelEx = nullptr;
    lv.uiNextLevelCount = 0;
    delete lv.pRecordedData;
    lv.pRecordedData = nullptr;
    delete lv.pNIExperiment;
    lv.pNIExperiment = nullptr;
    delete[] lv.pLargeImage;
    lv.pLargeImage = nullptr;
    // With eType reset to eExpNone, a later Uninit or destructor call takes the default branch and
    // touches no loop arrays.
    lv.eType = eExpNone;
}
