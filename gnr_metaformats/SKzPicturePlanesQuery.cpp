// Questions about plane sets (likeness, spectral, QIRA and HDR
// acquisitions, transmitted-light channels, exposure, a layout hash),
// modality conversions and the display colour of every component.
#include "gnr_metaformats/SKzPicturePlanes.h"
#include "gnr_metaformats/internal/KzPlaneSetOps.h"
#include "gnr_picture/SKzLutParam.h"

#include <zlib.h>

#include <cstring>

using namespace kzplanes;

namespace {

// Answers questions about a plane set and rewrites its modality bits. Compatibility and equality
// compare two sets plane by plane, and equality also compares each plane's optical configurations.
// IsHDR, IsQIRA and IsSpectral read eRepresentation and each plane's uiModalityMask, and the
// ConvertTo methods rewrite those same fields. GetHash folds the plane layout and descriptions
// into a CRC-32 that starts from a seed the caller passes in. GetPlaneColors fills one display
// colour per component, using a LUT's spectral colours when the set tests spectral.
const kz_uint64 kDetectorGroup = 0x27E00000ull;
const kz_uint64 kLightGroup = 0x3ull;
const kz_uint32 kWhite = 0xFFFFFF;
// The spectral colours are computed into a scratch of this many components.
const unsigned kMaxSpectralComponents = 192;

} // namespace

// Compatible means the same uiCount, the same plane count and equal component counts plane by
// plane; descriptions, colours and modality bits are not compared.
bool SKzPicturePlanes::IsCompatible(SKzPicturePlanes& a, SKzPicturePlanes& b)
{
    if (a.uiCount != b.uiCount || PlaneCount(a) != PlaneCount(b)) return false;
    for (unsigned i = 0; i < PlaneCount(a); ++i)
        if (a.pPlanes[i].uiCompCount != b.pPlanes[i].uiCompCount) return false;
    return true;
}

// Out-of-range indices give false. Once the plane descriptions match, the two planes' sample
// settings must both be absent or hold the same optical configurations, compared key by key in
// iteration order.
bool SKzPicturePlanes::IsPlaneEqual(SKzPicturePlanes& a, unsigned i, SKzPicturePlanes& b, unsigned j)
{
    if (i >= PlaneCount(a) || j >= PlaneCount(b)) return false;
    if (!SKzPicturePlaneDesc::IsEqual(a.pPlanes[i], b.pPlanes[j])) return false;
    const SKzSampleSetting* sa = a.GetPlaneSettings(i);
    const SKzSampleSetting* sb = b.GetPlaneSettings(j);
    if (!sa || !sb) return !sa && !sb;
    // The sizes are checked first so that the loop below can advance x without testing it against
    // its own end.
    if (sa->sOpticalConfigs.size() != sb->sOpticalConfigs.size()) return false;
    auto x = sa->sOpticalConfigs.begin();
    for (auto y = sb->sOpticalConfigs.begin(); y != sb->sOpticalConfigs.end(); ++x, ++y)
        if (x->first != y->first || !x->second.Equals(y->second)) return false;
    return true;
}

// An empty set is never equal to anything, not even to itself.
bool SKzPicturePlanes::IsEqual(SKzPicturePlanes& a, SKzPicturePlanes& b)
{
    const unsigned n = PlaneCount(a);
    if (n == 0 || a.uiCount != b.uiCount || n != PlaneCount(b)) return false;
    for (unsigned i = 0; i < n; ++i)
        if (!IsPlaneEqual(a, i, b, i)) return false;
    return true;
}

bool SKzPicturePlanes::IsHDR() const { return eRepresentation == 2; }

// With n = 5, planes 0 and 1 pass with bit 0x400000, plane 2 passes if IsTD, and any plane passes
// with bit 0x800000. One failing plane, or an HDR set, gives false.
bool SKzPicturePlanes::IsQIRA() const
{
    const unsigned n = PlaneCount(*this);
    if (n < 2 || IsHDR()) return false;
    for (unsigned p = 0; p < n; ++p) {
        const SKzPicturePlaneDesc& d = pPlanes[p];
        const bool pass = ((d.uiModalityMask & 0x400000) && p < n / 2) || ((n & 1) && p == n / 2 && d.IsTD()) ||
                          (d.uiModalityMask & 0x800000);
        if (!pass) return false;
    }
    return true;
}

// Every plane must be spectral or IsTD, and at least one must be spectral. A set of IsTD planes
// alone, an empty set or an HDR set gives false.
bool SKzPicturePlanes::IsSpectral() const
{
    if (IsHDR()) return false;
    bool spectral = false;
    for (unsigned p = 0; p < PlaneCount(*this); ++p) {
        if (pPlanes[p].IsSpectral())
            spectral = true;
        else if (!pPlanes[p].IsTD())
            return false;
    }
    return spectral;
}

// Counts the planes without bit 0x2. With a mask, a plane counts only if its plane index, not a
// component index, is set in the mask.
unsigned SKzPicturePlanes::GetNonTransmittedPlanesCount(SKzPicturePlanes& s, const CKzRangeMask* m)
{
    unsigned n = 0;
    for (unsigned p = 0; p < PlaneCount(s); ++p)
        if (!(s.pPlanes[p].uiModalityMask & 0x2) && (!m || m->Get(p))) ++n;
    return n;
}

unsigned SKzPicturePlanes::GetNonTransmittedChannelCount(SKzPicturePlanes& s, const CKzRangeMask* m)
{
    // A single three-component plane always counts as three channels, and the mask is then
    // ignored.
    if (PlaneCount(s) == 1 && s.pPlanes[0].uiCompCount == 3) return 3;
    return GetNonTransmittedPlanesCount(s, m);
}

// Zero and negative exposure times are skipped, so the sum is never negative.
double SKzPicturePlanes::GetExposureTime(const SKzPicturePlanes& s)
{
    double total = 0.0;
    for (unsigned k = 0; k < SampleCount(s); ++k)
        if (s.pSamples[k].dExposureTime > 0) total += s.pSamples[k].dExposureTime;
    return total;
}

// h is both the seed and the result, and with no planes it is left unchanged. Each plane adds its
// 20-byte header and then its description as 32-bit units.
int SKzPicturePlanes::GetHash(unsigned& h) const
{
    const unsigned n = PlaneCount(*this);
    if (n == 0) return KZ_OK;
    uLong crc = h;
    for (unsigned p = 0; p < n; ++p) {
        const SKzPicturePlaneDesc& d = pPlanes[p];
        unsigned char head[20];
        // The machine's byte order is little-endian, as the hash defines.
        std::memcpy(head, &d.uiCompCount, 4);
        std::memcpy(head + 4, &d.uiSampleIndex, 4);
        std::memcpy(head + 8, &d.uiModalityMask, 8);
        std::memcpy(head + 16, &d.uiColor, 4);
        crc = crc32(crc, head, sizeof head);
        const wchar_t* name = d.sDescription.GetString();
        const int len = d.sDescription.GetLength();
        // Units are hashed in chunks of at most 256, so a 300-character description is fed as 256
        // units and then 44; the chunking does not change the CRC.
        unsigned char units[4 * 256];
        for (int k = 0; k < len;) {
            int m = 0;
            for (; m < 256 && k < len; ++m, ++k) {
                const kz_uint32 c = (kz_uint32)name[k];
                std::memcpy(units + 4 * m, &c, 4);
            }
            crc = crc32(crc, units, (uInt)(4 * m));
        }
    }
    h = (unsigned)crc;
    return KZ_OK;
}

// colours must hold uiCompCount entries, one per component. Only planes of one or three components
// are written; entries for other planes are left as they were.
int SKzPicturePlanes::GetPlaneColors(SKzPicturePlanes& s, unsigned* colours, CKzRangeMask* m, bool useColors,
                                     SKzLutParam* lut)
{
    if (!colours) return KZ_ERR_FAILED;
    const kz_uint64 entries = s.uiCompCount;  // the caller's array holds this many
    CKzRangeMask all;
    const CKzRangeMask* sel = m;
    if (!sel) {
        FullMask(s, all);
        sel = &all;
    }
    const unsigned selected = sel->GetCount();
    // Selecting every component switches to the planes' own colours, and with no mask that is the
    // case whenever the set has components.
    if (selected == s.uiCompCount) useColors = true;
    const bool spectral = s.IsSpectral();

    // A LUT's spectral data colours the components of a spectral set.
    SKzLutParam* view = spectral ? lut : nullptr;
    unsigned lutColours[kMaxSpectralComponents];
    unsigned lutCount = 0;
    int mode = 0;
    bool oneGroup = false;
    if (view) {
        SKzLutParam::SKzLUTDataSpectral& data = view->sLutDataSpectral;
        mode = (int)data.GetMode();
        const unsigned count = data.uiCompCount;
        // LUT colours are read only when the LUT's component count fits the 192-entry scratch.
        // Otherwise lutCount stays 0, and in modes 1 and 2 every spectral plane falls back to its
        // own uiColor.
        if (count > 0 && count <= kMaxSpectralComponents) {
            data.GetCompColors(lutColours, false, false);
            lutCount = count;
        }
        // In modes 1 and 2, a selection that forms one LUT group turns single components white
        // unless useColors is set.
        if (mode == 1 || mode == 2) oneGroup = view->IsGroupMask(*sel, nullptr);
    }

    // With no mask, or with at most one selected component, single components are white unless
    // useColors is set.
    const bool fewSelected = !m || selected <= 1;
    kz_uint64 c = 0;
    for (unsigned p = 0; p < PlaneCount(s) && c < entries; ++p) {
        const SKzPicturePlaneDesc& d = s.pPlanes[p];
        const kz_uint64 start = c;
        c += d.uiCompCount;
        if (d.uiCompCount == 1) {
            kz_uint32 colour;
            if (fewSelected && !useColors) {
                colour = kWhite;
            } else if (spectral) {
                // Without a LUT, a spectral plane shows its own colour only with useColors. Mode 3
                // is always white. Modes 1 and 2 take the LUT colour at this component's index and
                // fall back to uiColor past lutCount. Any other mode uses uiColor.
                if (!view)
                    colour = useColors ? d.uiColor : kWhite;
                else if (mode == 3)
                    colour = kWhite;
                else if (mode == 1 || mode == 2)
                    colour = oneGroup && !useColors ? kWhite : (start < lutCount ? lutColours[start] : d.uiColor);
                else
                    colour = d.uiColor;
            } else {
                // Unselected non-spectral single components get 0. The UINT_MAX test keeps the
                // 32-bit mask index from wrapping.
                const bool on = start <= UINT_MAX && sel->Get((unsigned)start);
                colour = !on ? 0 : useColors ? d.uiColor : kWhite;
            }
            colours[start] = colour;
        } else if (d.uiCompCount == 3) {
            // Each channel keeps only its own byte of uiColor: 0x123456 gives 0x120000, 0x003400
            // and 0x000056.
            static const kz_uint32 bytes[3] = {0xFF0000, 0x00FF00, 0x0000FF};
            for (unsigned k = 0; k < 3 && start + k < entries; ++k) {
                const bool on = start + k <= UINT_MAX && sel->Get((unsigned)(start + k));
                colours[start + k] = !on ? 0 : useColors ? (d.uiColor & bytes[k]) : kWhite;
            }
        }
    }
    return KZ_OK;
}

// Planes that already carry 0x200000 are skipped, and one-component planes with bit 0x2 are left
// as they are. Every other plane has its kDetectorGroup bits cleared and 0x200000 set.
int SKzPicturePlanes::ConvertToSpectral()
{
    for (unsigned p = 0; p < PlaneCount(*this); ++p) {
        SKzPicturePlaneDesc& d = pPlanes[p];
        if (d.uiModalityMask & 0x200000) continue;
        if (d.uiModalityMask & 0x2) {
            if (d.uiCompCount == 1) continue;
            // A multi-component plane with bit 0x2 stops the conversion. Planes before it keep
            // their rewritten masks, and eRepresentation is not reset.
            return KZ_ERR_FAILED;
        }
        d.uiModalityMask = (d.uiModalityMask & ~kDetectorGroup) | 0x200000;
    }
    eRepresentation = 0;
    return KZ_OK;
}

int SKzPicturePlanes::ConvertToNonSpectral()
{
    // HDR sets are refused. Otherwise bit 0x200000 is cleared on every plane and eRepresentation
    // is left alone.
    if (IsHDR()) return KZ_ERR_FAILED;
    for (unsigned p = 0; p < PlaneCount(*this); ++p) pPlanes[p].uiModalityMask &= ~0x200000ull;
    return KZ_OK;
}

// Needs at least two planes. With n = 5, planes 0 and 1 get 0x400000 | 0x1. Plane 2 keeps its
// kDetectorGroup bits, but its kLightGroup bits become 0x2. Planes 3 and 4 get 0x800000 | 0x1.
int SKzPicturePlanes::ConvertToQIRA()
{
    const unsigned n = PlaneCount(*this);
    if (n < 2) return KZ_ERR_FAILED;
    for (unsigned p = 0; p < n; ++p) {
        kz_uint64& mask = pPlanes[p].uiModalityMask;
        if (p < n / 2)
            mask = (mask & ~(kDetectorGroup | kLightGroup)) | 0x400000 | 0x1;
        else if ((n & 1) && p == n / 2)
            mask = (mask & ~kLightGroup) | 0x2;
        else
            mask = (mask & ~(kDetectorGroup | kLightGroup)) | 0x800000 | 0x1;
    }
    eRepresentation = 0;
    return KZ_OK;
}

int SKzPicturePlanes::ConvertToNonQIRA()
{
    if (IsHDR()) return KZ_ERR_FAILED;
    // 0xC00000 clears both 0x400000 and 0x800000, the bits ConvertToQIRA sets on the outer planes.
    for (unsigned p = 0; p < PlaneCount(*this); ++p) pPlanes[p].uiModalityMask &= ~0xC00000ull;
    return KZ_OK;
}

int SKzPicturePlanes::ConvertToHDR()
{
    // Only the representation changes and the plane masks are untouched, yet IsQIRA and IsSpectral
    // now report false.
    eRepresentation = 2;
    return KZ_OK;
}
