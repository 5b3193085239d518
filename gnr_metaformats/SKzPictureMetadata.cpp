/*
 * Holds per-picture acquisition metadata: times, stage position and stage matrix, temperature,
 * calibration and objective data, axis settings, a heap array of named physical variables and a
 * set of picture planes. The struct owns the variable array, made by NewVars and freed by
 * ReleaseVars, and the planes, freed by SKzPicturePlanes::Free; Discard frees both and keeps the
 * scalar fields. Copy and SetCalibration change a record in place. Two pairs of functions persist
 * it, either as a variant node typed "RKzPictureMetadata" or as a lite-variant level named
 * "SKzPictureMetadata", and both loaders call Discard when they run out of memory.
 */
#include "gnr_metaformats/SKzPictureMetadata.h"
#include "gnr_metaformats/KzMetaInternal.h"
#include "gnr_system/CKzDateTime.h"

#include <cmath>
#include <new>

namespace {

// Returns null both for zero elements and when allocation fails, whether nothrow new gives null or
// an element's constructor throws, so callers test a single pointer.
SKzPhysicalVar* NewVars(unsigned n)
{
    if (n == 0) return nullptr;
    try {
        return new (std::nothrow) SKzPhysicalVar[n];
    } catch (...) {
        return nullptr;
    }
}

} // namespace

// Starts scalars at -1 or with all bits set, whereas SetToDefault uses zeros and the current time;
// the stage matrix starts as identity (CT11 = CT22 = 1, CT12 = CT21 = 0), and no variables or
// planes are owned.
SKzPictureMetadata::SKzPictureMetadata()
    : dTimeAbsolute(-1.0), dTimeMSec(-1.0), dXPos(-1.0), dYPos(-1.0), uiRow(0xFFFFFFFFu), uiCol(0xFFFFFFFFu),
      dZPos(-1.0), bZPosAbsolute(false), dAngle(-1.0), dTemperK(-1.0), dCalibration(-1.0), dAspect(-1.0),
      bCalibrated(false), dObjectiveMag(-1.0), dObjectiveNA(-1.0), dRefractIndex1(-1.0), dRefractIndex2(-1.0),
      dZoom(-1.0), dProjectiveMag(-1.0), pPhysicalVar(nullptr), uiPhysicalVarCount(0), ePictureXAxis(0),
      ePictureYAxis(1), dTimeAxisCalibration(-1.0), dZAxisCalibration(-1.0), dStgLgCT11(1.0), dStgLgCT21(0.0),
      dStgLgCT12(0.0), dStgLgCT22(1.0)
{
}

// Runs the default constructor first, so Copy starts from a valid empty destination.
SKzPictureMetadata::SKzPictureMetadata(const SKzPictureMetadata& src) : SKzPictureMetadata()
{
    // A source without planes or sample settings still gives its copy (-4);
    // a copy that runs out of memory is no copy at all.
    if (Copy(*this, src) == KZ_ERR_OUT_OF_MEMORY) throw std::bad_alloc();
}

SKzPictureMetadata::~SKzPictureMetadata()
{
    ReleaseVars();
    SKzPicturePlanes::Free(sPicturePlanes);
}

// delete[] pairs with the new[] in NewVars; resetting the count stops the savers from writing
// entries of a freed array.
void SKzPictureMetadata::ReleaseVars()
{
    delete[] pPhysicalVar;
    pPhysicalVar = nullptr;
    uiPhysicalVarCount = 0;
}

// Frees owned storage only; scalars and strings keep their values.
void SKzPictureMetadata::Discard()
{
    ReleaseVars();
    SKzPicturePlanes::Free(sPicturePlanes);
}

// Sets the time from now, positions and indices to zero, temperature to 293, and the
// calibration-type fields to -1, then empties both strings and all owned storage.
void SKzPictureMetadata::SetToDefault()
{
    dTimeMSec = 0.0;
    // A Julian day, as every reader of the field expects.
    dTimeAbsolute = CKzDateTime::UNow().GetJulianDayNumber();
    dXPos = dYPos = dZPos = dAngle = 0.0;
    uiRow = uiCol = 0;
    bZPosAbsolute = bCalibrated = false;
    dTemperK = 293.0;
    dCalibration = dAspect = dObjectiveMag = dObjectiveNA = dRefractIndex1 = dRefractIndex2 = dZoom = dProjectiveMag =
        dTimeAxisCalibration = dZAxisCalibration = -1.0;
    wsObjectiveName.Empty();
    wsCustomData.Empty();
    ePictureXAxis = 0;
    ePictureYAxis = 1;
    dStgLgCT11 = dStgLgCT22 = 1.0;
    dStgLgCT21 = dStgLgCT12 = 0.0;
    ReleaseVars();
    SKzPicturePlanes::Free(sPicturePlanes);
}

int SKzPictureMetadata::Copy(SKzPictureMetadata& dst, const SKzPictureMetadata& src)
{
    // Copying onto itself changes nothing and returns KZ_OK only when the source has both planes
    // and samples.
    if (&dst == &src) return src.sPicturePlanes.uiCount && src.sPicturePlanes.pPlanes && src.sPicturePlanes.uiSampleCount &&
                                      src.sPicturePlanes.pSamples ? KZ_OK : KZ_ERR_INVALID_ARG;
    // Drops the old variables first, so dst holds none if a later step returns early.
    dst.ReleaseVars();
    dst.dTimeAbsolute = src.dTimeAbsolute;
    dst.dTimeMSec = src.dTimeMSec;
    dst.dXPos = src.dXPos;
    dst.dYPos = src.dYPos;
    dst.uiRow = src.uiRow;
    dst.uiCol = src.uiCol;
    dst.dZPos = src.dZPos;
    dst.bZPosAbsolute = src.bZPosAbsolute;
    dst.dAngle = src.dAngle;
    dst.dTemperK = src.dTemperK;
    dst.dCalibration = src.dCalibration;
    dst.dAspect = src.dAspect;
    dst.bCalibrated = src.bCalibrated;
    dst.wsObjectiveName = src.wsObjectiveName;
    dst.dObjectiveMag = src.dObjectiveMag;
    dst.dObjectiveNA = src.dObjectiveNA;
    dst.dRefractIndex1 = src.dRefractIndex1;
    dst.dRefractIndex2 = src.dRefractIndex2;
    dst.dZoom = src.dZoom;
    dst.dProjectiveMag = src.dProjectiveMag;
    dst.wsCustomData = src.wsCustomData;
    dst.ePictureXAxis = src.ePictureXAxis;
    dst.ePictureYAxis = src.ePictureYAxis;
    dst.dTimeAxisCalibration = src.dTimeAxisCalibration;
    dst.dZAxisCalibration = src.dZAxisCalibration;
    dst.dStgLgCT11 = src.dStgLgCT11;
    dst.dStgLgCT21 = src.dStgLgCT21;
    dst.dStgLgCT12 = src.dStgLgCT12;
    dst.dStgLgCT22 = src.dStgLgCT22;
    // Description and representation are set before SKzPicturePlanes::Copy, so they reach dst even
    // when that copy fails.
    dst.sPicturePlanes.sDescription = src.sPicturePlanes.sDescription;
    dst.sPicturePlanes.eRepresentation = src.sPicturePlanes.eRepresentation;
    const int r = SKzPicturePlanes::Copy(dst.sPicturePlanes, src.sPicturePlanes);
    // Running out of memory drops dst's planes and variables; the scalars already copied stay.
    if (r == KZ_ERR_OUT_OF_MEMORY) dst.Discard();
    // Physical variables are copied only when the planes copy returned KZ_OK; with any other code
    // dst ends without variables, even when the source has some.
    if (r != KZ_OK || src.uiPhysicalVarCount == 0 || !src.pPhysicalVar) return r;
    // Builds the variables in a separate array and attaches it only after every entry is filled,
    // so dst never points at a partly copied array.
    SKzPhysicalVar* v = NewVars(src.uiPhysicalVarCount);
    if (!v) {
        dst.Discard();
        return KZ_ERR_OUT_OF_MEMORY;
    }
    for (unsigned i = 0; i < src.uiPhysicalVarCount; ++i) {
        v[i].wsName = src.pPhysicalVar[i].wsName;
        v[i].uiIntepretation = src.pPhysicalVar[i].uiIntepretation;
        v[i].dValue = src.pPhysicalVar[i].dValue;
    }
    dst.pPhysicalVar = v;
    dst.uiPhysicalVarCount = src.uiPhysicalVarCount;
    return KZ_OK;
}

// Stores the calibration scaled by factorX and divided by zoom times projective magnification, and
// the aspect scaled by factorY/factorX. For example, calibration 0.5, factorX 2, zoom 2 and
// projectiveMag 1 give 0.5 * 2 / (2 * 1) = 0.5, and aspect 1 with factorY 3 gives 1.5.
int SKzPictureMetadata::SetCalibration(SKzPictureMetadata& md, double calibration, double aspect,
                                       const wchar_t* objectiveName, double factorX, double factorY,
                                       double projectiveMag, double zoom)
{
    CKzStringW name;
    if (!kzmeta::SetText(name, objectiveName)) return KZ_ERR_OUT_OF_MEMORY;   // nothing changed
    // Zero or NaN magnification and zoom become 1, so these inputs never make the divisor zero or
    // NaN; negative values pass through unchanged.
    if (projectiveMag == 0.0 || std::isnan(projectiveMag)) projectiveMag = 1.0;
    if (zoom == 0.0 || std::isnan(zoom)) zoom = 1.0;
    // Because !(x > 0) also catches NaN, zero, negative and NaN factors all become 1.
    if (!(factorX > 0)) factorX = 1.0;
    if (!(factorY > 0)) factorY = 1.0;
    // A zero or NaN calibration marks the record uncalibrated, yet dCalibration still receives the
    // computed value.
    md.bCalibrated = calibration != 0.0 && !std::isnan(calibration);
    md.dCalibration = calibration * factorX / (zoom * projectiveMag);
    md.dAspect = (factorY / factorX) * aspect;
    md.wsObjectiveName = name;
    md.dProjectiveMag = projectiveMag;
    md.dZoom = zoom;
    // An uncalibrated record gets the default axes 0 and 1 and axis calibrations of -1.
    if (!md.bCalibrated) {
        md.ePictureXAxis = 0;
        md.ePictureYAxis = 1;
        md.dTimeAxisCalibration = -1.0;
        md.dZAxisCalibration = -1.0;
    }
    return KZ_OK;
}

// ---- variant form -----------------------------------------------------------------

int SKzPictureMetadata::SaveToVariant(CKzVariant& node, const SKzPictureMetadata& md)
{
    // Writes every field in a fixed order into a node typed "RKzPictureMetadata": the planes go in
    // as a nested member between dAngle and dTemperK, and the variables as a list between
    // dProjectiveMag and wsCustomData.
    return kzmeta::Guard([&] {
        kzmeta::NodeWriter out(node, "RKzPictureMetadata");
        out.Put(L"dTimeMSec", md.dTimeMSec);
        out.Put(L"dTimeAbsolute", md.dTimeAbsolute);
        out.Put(L"dXPos", md.dXPos);
        out.Put(L"dYPos", md.dYPos);
        out.Put(L"uiRow", static_cast<unsigned int>(md.uiRow));
        out.Put(L"uiCol", static_cast<unsigned int>(md.uiCol));
        out.Put(L"dZPos", md.dZPos);
        out.Put(L"bZPosAbsolute", md.bZPosAbsolute);
        out.Put(L"dAngle", md.dAngle);
        if (CKzVariant* m = out.Member(L"sPicturePlanes")) {
            if (out.Nested(SKzPicturePlanes::SaveToVariant(*m, md.sPicturePlanes)) != KZ_OK)
                kzmeta::MetaFailure(__LINE__);
        }
        out.Put(L"dTemperK", md.dTemperK);
        out.Put(L"dCalibration", md.dCalibration);
        out.Put(L"dAspect", md.dAspect);
        out.Put(L"bCalibrated", md.bCalibrated);
        out.Put(L"wsObjectiveName", md.wsObjectiveName);
        out.Put(L"dObjectiveMag", md.dObjectiveMag);
        out.Put(L"dObjectiveNA", md.dObjectiveNA);
        out.Put(L"dRefractIndex1", md.dRefractIndex1);
        out.Put(L"dRefractIndex2", md.dRefractIndex2);
        out.Put(L"dZoom", md.dZoom);
        out.Put(L"dProjectiveMag", md.dProjectiveMag);
        // The count is written as 0 when the array pointer is null, so it matches the number of
        // entries written below.
        const unsigned n = md.pPhysicalVar ? md.uiPhysicalVarCount : 0;
        out.Put(L"uiPhysicalVarCount", static_cast<unsigned int>(n));
        CKzVariant* list = out.List(L"pPhysicalVar");
        // Stops at the first failure or when no child can be appended; each variable is a node of
        // its own type, and its result is folded into out.
        for (unsigned i = 0; i < n && !out.Failed(); ++i) {
            CKzVariant* c = out.Append(list);
            if (!c) break;
            kzmeta::NodeWriter v(*c, "RKzPictureMetadata.RKzPictureMetadata");
            v.Put(L"wsName", md.pPhysicalVar[i].wsName);
            v.Put(L"uiIntepretation", static_cast<unsigned int>(md.pPhysicalVar[i].uiIntepretation));
            v.Put(L"dValue", md.pPhysicalVar[i].dValue);
            out.Nested(v.Result());
        }
        out.Put(L"wsCustomData", md.wsCustomData);
        out.Put(L"ePictureXAxis", static_cast<int>(md.ePictureXAxis));
        out.Put(L"ePictureYAxis", static_cast<int>(md.ePictureYAxis));
        out.Put(L"dTimeAxisCalibration", md.dTimeAxisCalibration);
        out.Put(L"dZAxisCalibration", md.dZAxisCalibration);
        out.Put(L"dStgLgCT11", md.dStgLgCT11);
        out.Put(L"dStgLgCT12", md.dStgLgCT12);
        out.Put(L"dStgLgCT21", md.dStgLgCT21);
        out.Put(L"dStgLgCT22", md.dStgLgCT22);
        return out.Result();
    });
}

namespace {

// Sets every plane's pinhole diameter to twice the radius, so a radius of 0.25 gives 0.5; does
// nothing without a plane array.
void ScalePinholes(SKzPicturePlanes& s, double radius)
{
    if (!s.pPlanes) return;
    for (unsigned i = 0; i < s.uiCount; ++i) s.pPlanes[i].dPinholeDiameter = 2 * radius;
}

} // namespace

int SKzPictureMetadata::LoadFromVariant(SKzPictureMetadata& md, const CKzVariant& node)
{
    // A node of any other type is rejected before md is touched.
    if (!kzmeta::IsRunType(node, "RKzPictureMetadata")) return KZ_ERR_INVALID_ARG;
    const int rc = kzmeta::Guard([&] {
        md.dTimeMSec = node[L"dTimeMSec"].GetDouble();
        const CKzVariant& abs = node[L"dTimeAbsolute"];
        // dTimeAbsolute keeps its current value when the node lacks it; the other fields here are
        // overwritten from the node whether or not they are present.
        if (!abs.IsUndefined()) md.dTimeAbsolute = abs.GetDouble();
        md.dXPos = node[L"dXPos"].GetDouble();
        md.dYPos = node[L"dYPos"].GetDouble();
        md.uiRow = node[L"uiRow"].GetKz_uint32();
        md.uiCol = node[L"uiCol"].GetKz_uint32();
        md.dZPos = node[L"dZPos"].GetDouble();
        md.bZPosAbsolute = node[L"bZPosAbsolute"].GetBool();
        md.dAngle = node[L"dAngle"].GetDouble();
        // Planes are loaded before dPinholeRadius is read, so the scaling below applies to the
        // planes just loaded.
        const int planes = SKzPicturePlanes::LoadFromVariant(md.sPicturePlanes, node[L"sPicturePlanes"]);
        if (planes == KZ_ERR_OUT_OF_MEMORY) return planes;
        if (planes != KZ_OK) kzmeta::MetaFailure(__LINE__);
        md.dTemperK = node[L"dTemperK"].GetDouble();
        md.dCalibration = node[L"dCalibration"].GetDouble();
        md.dAspect = node[L"dAspect"].GetDouble();
        md.bCalibrated = node[L"bCalibrated"].GetBool();
        md.wsObjectiveName = node[L"wsObjectiveName"].GetCKzStringW();
        md.dObjectiveMag = node[L"dObjectiveMag"].GetDouble();
        md.dObjectiveNA = node[L"dObjectiveNA"].GetDouble();
        md.dRefractIndex1 = node[L"dRefractIndex1"].GetDouble();
        md.dRefractIndex2 = node[L"dRefractIndex2"].GetDouble();
        const CKzVariant& pinhole = node[L"dPinholeRadius"];
        if (!pinhole.IsUndefined()) {
            const double r = pinhole.GetDouble();
            // Only a positive radius rescales the planes.
            if (r > 0) ScalePinholes(md.sPicturePlanes, r);
        }
        md.dZoom = node[L"dZoom"].GetDouble();
        md.dProjectiveMag = node[L"dProjectiveMag"].GetDouble();

        // Old variables are released before reading, so a failure leaves none rather than a stale
        // array.
        md.ReleaseVars();
        const unsigned stored = node[L"uiPhysicalVarCount"].GetKz_uint32();
        const CKzVariant& list = node[L"pPhysicalVar"];
        const int children = list.GetCount();   // -1 when not a list
        // A mismatch between the stored count and the list size is reported, but loading goes on:
        // stored 3 with 2 entries gives 2 variables, and a non-list (GetCount -1) gives 0.
        if (static_cast<int>(stored) != children) kzmeta::MetaFailure(__LINE__);
        // Only variables actually present are made: a stored count never sizes the array.
        const unsigned n = children > 0 ? static_cast<unsigned>(children) : 0;
        if (n) {
            SKzPhysicalVar* v = NewVars(n);
            if (!v) return KZ_ERR_OUT_OF_MEMORY;
            md.pPhysicalVar = v;
            md.uiPhysicalVarCount = n;
            for (unsigned j = 0; j < n; ++j) {
                const CKzVariant* c = list.IndexPtr(static_cast<int>(j));
                // A missing child leaves that variable default-constructed.
                if (!c) continue;
                v[j].wsName = (*c)[L"wsName"].GetCKzStringW();
                v[j].uiIntepretation = (*c)[L"uiIntepretation"].GetKz_uint32();
                v[j].dValue = (*c)[L"dValue"].GetDouble();
            }
        }
        md.wsCustomData = node[L"wsCustomData"].GetCKzStringW();
        md.ePictureXAxis = node[L"ePictureXAxis"].GetKz_int32();
        md.ePictureYAxis = node[L"ePictureYAxis"].GetKz_int32();
        md.dTimeAxisCalibration = node[L"dTimeAxisCalibration"].GetDouble();
        md.dZAxisCalibration = node[L"dZAxisCalibration"].GetDouble();
        md.dStgLgCT11 = node[L"dStgLgCT11"].GetDouble();
        md.dStgLgCT12 = node[L"dStgLgCT12"].GetDouble();
        md.dStgLgCT21 = node[L"dStgLgCT21"].GetDouble();
        md.dStgLgCT22 = node[L"dStgLgCT22"].GetDouble();
        return KZ_OK;
    });
    // On out of memory the planes and variables are freed, while the scalars read before the
    // failure stay.
    if (rc == KZ_ERR_OUT_OF_MEMORY) md.Discard();
    return rc;
}

// ---- lite form -------------------------------------------------------------------

int SKzPictureMetadata::SaveToLiteVariant(CKzLiteVariantW& w, const SKzPictureMetadata& md)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteWriter out(w);
        // If the outer level cannot be opened, nothing else is written.
        if (!out.Begin(L"SKzPictureMetadata")) return out.Result();
        out.Set(md.dTimeMSec, L"dTimeMSec");
        out.Set(md.dTimeAbsolute, L"dTimeAbsolute");
        out.Set(md.dXPos, L"dXPos");
        out.Set(md.dYPos, L"dYPos");
        out.Set(static_cast<unsigned int>(md.uiRow), L"uiRow");
        // This key must stay identical to the one LoadFromLiteVariant reads for uiCol.
        out.Set(static_cast<unsigned int>(md.uiCol), L"uiCon20(L");
        out.Set(md.dZPos, L"dZPos");
        out.Set(md.bZPosAbsolute, L"bZPosAbsolute");
        out.Set(md.dAngle, L"dAngle");
        if (out.Begin(L"sPicturePlanes")) {
            if (out.Note(SKzPicturePlanes::SaveToLiteVariant(w, md.sPicturePlanes)) != KZ_OK)
                kzmeta::MetaFailure(__LINE__);
            out.End();
        }
        out.Set(md.dTemperK, L"dTemperK");
        out.Set(md.dCalibration, L"dCalibration");
        out.Set(md.dAspect, L"dAspect");
        out.Set(md.bCalibrated, L"bCalibrated");
        out.Set(md.wsObjectiveName.GetString(), L"wsObjectiveName");
        out.Set(md.dObjectiveMag, L"dObjectiveMag");
        out.Set(md.dObjectiveNA, L"dObjectiveNA");
        out.Set(md.dRefractIndex1, L"dRefractIndex1");
        out.Set(md.dRefractIndex2, L"dRefractIndex2");
        out.Set(md.dZoom, L"dZoom");
        out.Set(md.dProjectiveMag, L"dProjectiveMag");
        // The count is 0 when the pointer is null. Each variable is an unnamed level, and one
        // whose level cannot be opened is skipped without a matching End.
        const unsigned n = md.pPhysicalVar ? md.uiPhysicalVarCount : 0;
        out.Set(static_cast<unsigned int>(n), L"uiPhysicalVarCount");
        if (out.Begin(L"pPhysicalVar")) {
            for (unsigned i = 0; i < n; ++i) {
                if (!out.Begin(L"")) continue;
                out.Set(md.pPhysicalVar[i].wsName.GetString(), L"wsName");
                out.Set(static_cast<unsigned int>(md.pPhysicalVar[i].uiIntepretation), L"uiIntepretation");
                out.Set(md.pPhysicalVar[i].dValue, L"dValue");
                out.End();
            }
            out.End();
        }
        out.Set(md.wsCustomData.GetString(), L"wsCustomData");
        out.Set(static_cast<int>(md.ePictureXAxis), L"ePictureXAxis");
        out.Set(static_cast<int>(md.ePictureYAxis), L"ePictureYAxis");
        out.Set(md.dTimeAxisCalibration, L"dTimeAxisCalibration");
        out.Set(md.dZAxisCalibration, L"dZAxisCalibration");
        out.Set(md.dStgLgCT11, L"dStgLgCT11");
        out.Set(md.dStgLgCT12, L"dStgLgCT12");
        out.Set(md.dStgLgCT21, L"dStgLgCT21");
        out.Set(md.dStgLgCT22, L"dStgLgCT22");
        // Closes the outer level opened at the start.
        out.End();
        return out.Result();
    });
}

// Every Get passes md's current value as its default, so keys absent from the reader keep md's
// values, unlike the variant loader, which overwrites from the node.
int SKzPictureMetadata::LoadFromLiteVariant(SKzPictureMetadata& md, CKzLiteVariantR& r)
{
    const int rc = kzmeta::Guard([&] {
        kzmeta::LiteReader in(r);
        // Without the outer level, md is left as it was.
        if (!in.Enter(L"SKzPictureMetadata")) return in.Result();
        md.dTimeMSec = r.Get(L"dTimeMSec", md.dTimeMSec);
        md.dTimeAbsolute = r.Get(L"dTimeAbsolute", md.dTimeAbsolute);
        md.dXPos = r.Get(L"dXPos", md.dXPos);
        md.dYPos = r.Get(L"dYPos", md.dYPos);
        md.uiRow = r.Get(L"uiRow", static_cast<unsigned int>(md.uiRow));
        md.uiCol = r.Get(L"uiCon20(L", static_cast<unsigned int>(md.uiCol));
        md.dZPos = r.Get(L"dZPos", md.dZPos);
        md.bZPosAbsolute = r.Get(L"bZPosAbsolute", md.bZPosAbsolute);
        md.dAngle = r.Get(L"dAngle", md.dAngle);
        if (in.Enter(L"sPicturePlanes")) {
            if (in.Note(SKzPicturePlanes::LoadFromLiteVariant(md.sPicturePlanes, r)) != KZ_OK)
                kzmeta::MetaFailure(__LINE__);
            in.Leave();
        }
        // Stops after the planes if the reader failed there, leaving the remaining fields
        // unchanged.
        if (in.Failed()) return in.Result();
        md.dTemperK = r.Get(L"dTemperK", md.dTemperK);
        md.dCalibration = r.Get(L"dCalibration", md.dCalibration);
        md.dAspect = r.Get(L"dAspect", md.dAspect);
        md.bCalibrated = r.Get(L"bCalibrated", md.bCalibrated);
        // The default is a temporary copy of the field rather than a pointer into the string being
        // assigned.
        in.Text(md.wsObjectiveName, L"wsObjectiveName", CKzStringW(md.wsObjectiveName).GetString());
        md.dObjectiveMag = r.Get(L"dObjectiveMag", md.dObjectiveMag);
        md.dObjectiveNA = r.Get(L"dObjectiveNA", md.dObjectiveNA);
        md.dRefractIndex1 = r.Get(L"dRefractIndex1", md.dRefractIndex1);
        md.dRefractIndex2 = r.Get(L"dRefractIndex2", md.dRefractIndex2);
        // As in the variant form, this runs after the planes are loaded; here any set value
        // rescales, and -1.0 is only Get's fallback.
        if (r.IsValueSet(L"dPinholeRadius")) ScalePinholes(md.sPicturePlanes, r.Get(L"dPinholeRadius", -1.0));
        md.dZoom = r.Get(L"dZoom", md.dZoom);
        md.dProjectiveMag = r.Get(L"dProjectiveMag", md.dProjectiveMag);

        // The old count is saved as the default for uiPhysicalVarCount before ReleaseVars resets
        // it.
        const unsigned oldCount = md.uiPhysicalVarCount;
        md.ReleaseVars();
        const unsigned stored = r.Get(L"uiPhysicalVarCount", oldCount);
        // If the pPhysicalVar level is absent, md ends with no variables, since they were released
        // above.
        if (!in.Failed() && in.Enter(L"pPhysicalVar")) {
            // The records actually present size the array, and a different stored count is only
            // reported; with zero records NewVars gives null and the count stays 0.
            const unsigned present = kzmeta::CountRecords(r);
            if (present != stored) kzmeta::MetaFailure(__LINE__);
            SKzPhysicalVar* v = NewVars(present);
            if (present && !v) return KZ_ERR_OUT_OF_MEMORY;
            md.pPhysicalVar = v;
            md.uiPhysicalVarCount = present;
            // Rewinds to the first record before reading entries.
            r.FirstValue();
            // The loop is bounded by the array size and by the records still available, and stops
            // once the reader fails; records not entered keep default-constructed values.
            for (unsigned j = 0; j < present && r.IsNextValue() && !in.Failed(); ++j) {
                if (in.EnterCurrent()) {
                    in.Text(v[j].wsName, L"wsName", L"");
                    v[j].uiIntepretation = r.Get(L"uiIntepretation", 0u);
                    v[j].dValue = r.Get(L"dValue", 0.0);
                    in.Leave();
                }
                // Advances even past a record that could not be entered.
                if (r.NextValue() != KZ_OK) break;
            }
            in.Leave();
        }
        if (in.Failed()) return in.Result();
        in.Text(md.wsCustomData, L"wsCustomData", CKzStringW(md.wsCustomData).GetString());
        md.ePictureXAxis = r.Get(L"ePictureXAxis", static_cast<int>(md.ePictureXAxis));
        md.ePictureYAxis = r.Get(L"ePictureYAxis", static_cast<int>(md.ePictureYAxis));
        md.dTimeAxisCalibration = r.Get(L"dTimeAxisCalibration", md.dTimeAxisCalibration);
        md.dZAxisCalibration = r.Get(L"dZAxisCalibration", md.dZAxisCalibration);
        md.dStgLgCT11 = r.Get(L"dStgLgCT11", md.dStgLgCT11);
        md.dStgLgCT12 = r.Get(L"dStgLgCT12", md.dStgLgCT12);
        md.dStgLgCT21 = r.Get(L"dStgLgCT21", md.dStgLgCT21);
        md.dStgLgCT22 = r.Get(L"dStgLgCT22", md.dStgLgCT22);
        in.Leave();
        return in.Result();
    });
    // Frees planes and variables on out of memory, as the variant loader does.
    if (rc == KZ_ERR_OUT_OF_MEMORY) md.Discard();
    return rc;
}
