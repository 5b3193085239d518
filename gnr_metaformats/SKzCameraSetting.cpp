/*
 * Holds one camera's acquisition parameters and converts them to and from two stored forms: a
 * CKzVariant node of run type "RKzCameraSetting", and the lite variant written through
 * CKzLiteVariantW and read through CKzLiteVariantR. The parameters are overall and per-colour
 * exposure, offset, gain and gamma, chip size, pixel counts, binning, a source rectangle, flip
 * flags, two names and a settings string. Each form uses the member names as keys and stores the
 * rectangle as a nested group named "rcCamChipSrc" holding left, right, top and bottom. Both
 * savers and the lite loader run inside kzmeta::Guard and return their writer's or reader's
 * Result(); the variant loader checks the run type and then reads every key directly.
 */
#include "gnr_metaformats/SKzCameraSetting.h"
#include "gnr_metaformats/KzMetaInternal.h"

// Starts from sentinel values: -1 for exposure, offset, gain, gamma and chip size, all bits set
// for the pixel counts, binning 1, an empty rectangle and no flips. These differ from
// SetToDefault's values, so a constructed setting can be told apart from a defaulted one.
SKzCameraSetting::SKzCameraSetting()
    : dExposure(-1.0), iOffset(-1), dGain(-1.0), dGamma(-1.0), dExposureRed(-1.0), iOffsetRed(-1), dGainRed(-1.0),
      dGammaRed(-1.0), dExposureGreen(-1.0), iOffsetGreen(-1), dGainGreen(-1.0), dGammaGreen(-1.0),
      dExposureBlue(-1.0), iOffsetBlue(-1), dGainBlue(-1.0), dGammaBlue(-1.0), dCamChipSizeX(-1.0),
      dCamChipSizeY(-1.0), uiCamPxlCountX(0xFFFFFFFFu), uiCamPxlCountY(0xFFFFFFFFu), dCamBinningX(1.0),
      dCamBinningY(1.0), rcCamChipSrc{0, 0, 0, 0}, bFlippedUpDown(false), bFlippedLeftRight(false)
{
}

SKzCameraSetting::~SKzCameraSetting() {}

// Neutral values: zero exposure, offset, chip size and pixel counts, unit gain, gamma and binning,
// empty strings, a zero rectangle and no flips.
void SKzCameraSetting::SetToDefault()
{
    sCameraName.Empty();
    sCameraFormatName.Empty();
    sSpecSettings.Empty();
    dExposure = dExposureRed = dExposureGreen = dExposureBlue = 0.0;
    iOffset = iOffsetRed = iOffsetGreen = iOffsetBlue = 0;
    dGain = dGainRed = dGainGreen = dGainBlue = 1.0;
    dGamma = dGammaRed = dGammaGreen = dGammaBlue = 1.0;
    dCamChipSizeX = dCamChipSizeY = 0.0;
    uiCamPxlCountX = uiCamPxlCountY = 0;
    dCamBinningX = dCamBinningY = 1.0;
    rcCamChipSrc = SKzCameraRect{0, 0, 0, 0};
    bFlippedUpDown = bFlippedLeftRight = false;
}

kz_result SKzCameraSetting::SaveToVariant(CKzVariant& node, const SKzCameraSetting& s)
{
    // Every write happens inside the guarded lambda; the code returned is the writer's Result()
    // after the last key.
    return kzmeta::Guard([&] {
        // Gives the node the run type "RKzCameraSetting", which LoadFromVariant requires before it
        // reads anything.
        kzmeta::NodeWriter out(node, "RKzCameraSetting");
        out.Put(L"sCameraName", s.sCameraName);
        out.Put(L"dExposure", s.dExposure);
        // Offsets are written as int and pixel counts as unsigned int, so the matching Put
        // overloads are chosen; the loader reads them back with GetKz_int32 and GetKz_uint32.
        out.Put(L"iOffset", static_cast<int>(s.iOffset));
        out.Put(L"dGain", s.dGain);
        out.Put(L"dGamma", s.dGamma);
        out.Put(L"dExposureRed", s.dExposureRed);
        out.Put(L"iOffsetRed", static_cast<int>(s.iOffsetRed));
        out.Put(L"dGainRed", s.dGainRed);
        out.Put(L"dGammaRed", s.dGammaRed);
        out.Put(L"dExposureGreen", s.dExposureGreen);
        out.Put(L"iOffsetGreen", static_cast<int>(s.iOffsetGreen));
        out.Put(L"dGainGreen", s.dGainGreen);
        out.Put(L"dGammaGreen", s.dGammaGreen);
        out.Put(L"dExposureBlue", s.dExposureBlue);
        out.Put(L"iOffsetBlue", static_cast<int>(s.iOffsetBlue));
        out.Put(L"dGainBlue", s.dGainBlue);
        out.Put(L"dGammaBlue", s.dGammaBlue);
        out.Put(L"sCameraFormatName", s.sCameraFormatName);
        out.Put(L"dCamChipSizeX", s.dCamChipSizeX);
        out.Put(L"dCamChipSizeY", s.dCamChipSizeY);
        out.Put(L"uiCamPxlCountX", static_cast<unsigned int>(s.uiCamPxlCountX));
        out.Put(L"uiCamPxlCountY", static_cast<unsigned int>(s.uiCamPxlCountY));
        out.Put(L"dCamBinningX", s.dCamBinningX);
        out.Put(L"dCamBinningY", s.dCamBinningY);
        // The rectangle becomes a list child of the node, and each corner is appended to it as a
        // named element.
        CKzVariant* rc = out.List(L"rcCamChipSrc");
        // The table order is left, right, top, bottom; the loaders look corners up by name, so the
        // order only decides how they are laid out in the list.
        const struct {
            const wchar_t* name;
            int value;
        } corners[4] = {{L"left", s.rcCamChipSrc.left},
                        {L"right", s.rcCamChipSrc.right},
                        {L"top", s.rcCamChipSrc.top},
                        {L"bottom", s.rcCamChipSrc.bottom}};
        for (const auto& c : corners)
            if (CKzVariant* v = out.Append(rc, c.name)) *v = c.value;
        out.Put(L"bFlippedUpDown", s.bFlippedUpDown);
        out.Put(L"bFlippedLeftRight", s.bFlippedLeftRight);
        out.Put(L"sSpecSettings", s.sSpecSettings);
        return out.Result();
    });
}

kz_result SKzCameraSetting::LoadFromVariant(SKzCameraSetting& s, const CKzVariant& node)
{
    // A node of another run type returns KZ_ERR_INVALID_ARG before any member of s is assigned, so
    // s keeps its previous values.
    if (!kzmeta::IsRunType(node, "RKzCameraSetting")) return KZ_ERR_INVALID_ARG;
    // Each member is read by its key with the getter of its stored type; unlike the other three
    // functions, these reads are not wrapped in kzmeta::Guard.
    s.sCameraName = node[L"sCameraName"].GetCKzStringW();
    s.dExposure = node[L"dExposure"].GetDouble();
    s.iOffset = node[L"iOffset"].GetKz_int32();
    s.dGain = node[L"dGain"].GetDouble();
    s.dGamma = node[L"dGamma"].GetDouble();
    s.dExposureRed = node[L"dExposureRed"].GetDouble();
    s.iOffsetRed = node[L"iOffsetRed"].GetKz_int32();
    s.dGainRed = node[L"dGainRed"].GetDouble();
    s.dGammaRed = node[L"dGammaRed"].GetDouble();
    s.dExposureGreen = node[L"dExposureGreen"].GetDouble();
    s.iOffsetGreen = node[L"iOffsetGreen"].GetKz_int32();
    s.dGainGreen = node[L"dGainGreen"].GetDouble();
    s.dGammaGreen = node[L"dGammaGreen"].GetDouble();
    s.dExposureBlue = node[L"dExposureBlue"].GetDouble();
    s.iOffsetBlue = node[L"iOffsetBlue"].GetKz_int32();
    s.dGainBlue = node[L"dGainBlue"].GetDouble();
    s.dGammaBlue = node[L"dGammaBlue"].GetDouble();
    s.sCameraFormatName = node[L"sCameraFormatName"].GetCKzStringW();
    s.dCamChipSizeX = node[L"dCamChipSizeX"].GetDouble();
    s.dCamChipSizeY = node[L"dCamChipSizeY"].GetDouble();
    s.uiCamPxlCountX = node[L"uiCamPxlCountX"].GetKz_uint32();
    s.uiCamPxlCountY = node[L"uiCamPxlCountY"].GetKz_uint32();
    s.dCamBinningX = node[L"dCamBinningX"].GetDouble();
    s.dCamBinningY = node[L"dCamBinningY"].GetDouble();
    // Corners are looked up by name inside the rectangle child, matching the names SaveToVariant
    // appends.
    const CKzVariant& rc = node[L"rcCamChipSrc"];
    s.rcCamChipSrc.left = rc[L"left"].GetKz_int32();
    s.rcCamChipSrc.right = rc[L"right"].GetKz_int32();
    s.rcCamChipSrc.top = rc[L"top"].GetKz_int32();
    s.rcCamChipSrc.bottom = rc[L"bottom"].GetKz_int32();
    s.bFlippedUpDown = node[L"bFlippedUpDown"].GetBool();
    s.bFlippedLeftRight = node[L"bFlippedLeftRight"].GetBool();
    s.sSpecSettings = node[L"sSpecSettings"].GetCKzStringW();
    // Once the run type has matched, the function returns KZ_OK whatever the individual reads
    // produced.
    return KZ_OK;
}

kz_result SKzCameraSetting::SaveToLiteVariant(CKzLiteVariantW& w, const SKzCameraSetting& s)
{
    return kzmeta::Guard([&] {
        // LiteWriter::Set takes the value first and the key second, the reverse of
        // NodeWriter::Put; strings are handed over as raw pointers from GetString().
        kzmeta::LiteWriter out(w);
        out.Set(s.sCameraName.GetString(), L"sCameraName");
        out.Set(s.dExposure, L"dExposure");
        out.Set(static_cast<int>(s.iOffset), L"iOffset");
        out.Set(s.dGain, L"dGain");
        out.Set(s.dGamma, L"dGamma");
        out.Set(s.dExposureRed, L"dExposureRed");
        out.Set(static_cast<int>(s.iOffsetRed), L"iOffsetRed");
        out.Set(s.dGainRed, L"dGainRed");
        out.Set(s.dGammaRed, L"dGammaRed");
        out.Set(s.dExposureGreen, L"dExposureGreen");
        out.Set(static_cast<int>(s.iOffsetGreen), L"iOffsetGreen");
        out.Set(s.dGainGreen, L"dGainGreen");
        out.Set(s.dGammaGreen, L"dGammaGreen");
        out.Set(s.dExposureBlue, L"dExposureBlue");
        out.Set(static_cast<int>(s.iOffsetBlue), L"iOffsetBlue");
        out.Set(s.dGainBlue, L"dGainBlue");
        out.Set(s.dGammaBlue, L"dGammaBlue");
        out.Set(s.sCameraFormatName.GetString(), L"sCameraFormatName");
        out.Set(s.dCamChipSizeX, L"dCamChipSizeX");
        out.Set(s.dCamChipSizeY, L"dCamChipSizeY");
        out.Set(static_cast<unsigned int>(s.uiCamPxlCountX), L"uiCamPxlCountX");
        out.Set(static_cast<unsigned int>(s.uiCamPxlCountY), L"uiCamPxlCountY");
        out.Set(s.dCamBinningX, L"dCamBinningX");
        out.Set(s.dCamBinningY, L"dCamBinningY");
        // Only when the nested "rcCamChipSrc" level can be begun are the corners written and the
        // level closed with End(); otherwise the rectangle is left out and the flags are still
        // written at the outer level.
        if (out.Begin(L"rcCamChipSrc")) {
            out.Set(static_cast<int>(s.rcCamChipSrc.left), L"left");
            out.Set(static_cast<int>(s.rcCamChipSrc.right), L"right");
            out.Set(static_cast<int>(s.rcCamChipSrc.top), L"top");
            out.Set(static_cast<int>(s.rcCamChipSrc.bottom), L"bottom");
            out.End();
        }
        out.Set(s.bFlippedUpDown, L"bFlippedUpDown");
        out.Set(s.bFlippedLeftRight, L"bFlippedLeftRight");
        out.Set(s.sSpecSettings.GetString(), L"sSpecSettings");
        // The writer's Result() reports the outcome of every Set above.
        return out.Result();
    });
}

kz_result SKzCameraSetting::LoadFromLiteVariant(SKzCameraSetting& s, CKzLiteVariantR& r)
{
    return kzmeta::Guard([&] {
        // Strings are read through the LiteReader with "" as the fallback; numbers and flags are
        // read straight from r, with the second argument to Get as the fallback.
        kzmeta::LiteReader in(r);
        in.Text(s.sCameraName, L"sCameraName", L"");
        // The fallbacks are 0.0 for every double, including gain, gamma and binning, which
        // SetToDefault sets to 1.0.
        s.dExposure = r.Get(L"dExposure", 0.0);
        s.iOffset = r.Get(L"iOffset", 0);
        s.dGain = r.Get(L"dGain", 0.0);
        s.dGamma = r.Get(L"dGamma", 0.0);
        s.dExposureRed = r.Get(L"dExposureRed", 0.0);
        s.iOffsetRed = r.Get(L"iOffsetRed", 0);
        s.dGainRed = r.Get(L"dGainRed", 0.0);
        s.dGammaRed = r.Get(L"dGammaRed", 0.0);
        s.dExposureGreen = r.Get(L"dExposureGreen", 0.0);
        s.iOffsetGreen = r.Get(L"iOffsetGreen", 0);
        s.dGainGreen = r.Get(L"dGainGreen", 0.0);
        s.dGammaGreen = r.Get(L"dGammaGreen", 0.0);
        s.dExposureBlue = r.Get(L"dExposureBlue", 0.0);
        s.iOffsetBlue = r.Get(L"iOffsetBlue", 0);
        s.dGainBlue = r.Get(L"dGainBlue", 0.0);
        s.dGammaBlue = r.Get(L"dGammaBlue", 0.0);
        in.Text(s.sCameraFormatName, L"sCameraFormatName", L"");
        s.dCamChipSizeX = r.Get(L"dCamChipSizeX", 0.0);
        s.dCamChipSizeY = r.Get(L"dCamChipSizeY", 0.0);
        // The 0u fallback selects the unsigned Get overload, matching the kz_uint32 members.
        s.uiCamPxlCountX = r.Get(L"uiCamPxlCountX", 0u);
        s.uiCamPxlCountY = r.Get(L"uiCamPxlCountY", 0u);
        s.dCamBinningX = r.Get(L"dCamBinningX", 0.0);
        s.dCamBinningY = r.Get(L"dCamBinningY", 0.0);
        // When "rcCamChipSrc" cannot be entered, the rectangle keeps whatever s held before.
        // Leave() returns to the outer level, so the flags and sSpecSettings are looked up beside
        // the other members.
        if (in.Enter(L"rcCamChipSrc")) {
            s.rcCamChipSrc.left = r.Get(L"left", 0);
            s.rcCamChipSrc.right = r.Get(L"right", 0);
            s.rcCamChipSrc.top = r.Get(L"top", 0);
            s.rcCamChipSrc.bottom = r.Get(L"bottom", 0);
            in.Leave();
        }
        s.bFlippedUpDown = r.Get(L"bFlippedUpDown", false);
        s.bFlippedLeftRight = r.Get(L"bFlippedLeftRight", false);
        in.Text(s.sSpecSettings, L"sSpecSettings", L"");
        // The reader's Result() covers the Text reads and the nested level.
        return in.Result();
    });
}
