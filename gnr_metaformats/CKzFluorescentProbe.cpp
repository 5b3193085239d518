/*
 * Describes a fluorescent probe as a name, a display colour and an excitation and an emission
 * spectrum, and converts it to and from two stored forms. The constructors either copy given
 * spectra or build each spectrum from a single line point at a wavelength; the wavelength-only
 * form also derives the colour from the emission wavelength. The wavelength queries prefer a
 * spectrum's peak and fall back to a transmission-weighted mean, while SelectExcitation ranks
 * offered wavelengths by excitation transmission. Both save/load pairs handle the name, then the
 * colour, then the two spectra, handing each spectrum to CKzOpticalFilterSpectrum's matching
 * method.
 */
#include "gnr_metaformats/CKzFluorescentProbe.h"
#include "gnr_metaformats/KzMetaInternal.h"
#include "gnr_system/KzWavelengthColor.h"

#include <cmath>

// White is the colour until one is set; both spectra start default-constructed.
CKzFluorescentProbe::CKzFluorescentProbe() : m_uiColor(0xFFFFFF) {}

CKzFluorescentProbe::CKzFluorescentProbe(CKzStringW& name, unsigned int colour, CKzOpticalFilterSpectrum& excitation,
                                         CKzOpticalFilterSpectrum& emission)
    : m_sName(name), m_uiColor(colour), m_ExcitationSpectrum(excitation), m_EmissionSpectrum(emission)
{
}

// Each spectrum holds exactly one line point, at the given wavelength.
CKzFluorescentProbe::CKzFluorescentProbe(CKzStringW& name, unsigned int colour, unsigned int excitationWavelength,
                                         unsigned int emissionWavelength)
    : m_sName(name), m_uiColor(colour),
      m_ExcitationSpectrum(static_cast<double>(excitationWavelength), SKzOFSpectrumPoint::eOFPointLine),
      m_EmissionSpectrum(static_cast<double>(emissionWavelength), SKzOFSpectrumPoint::eOFPointLine)
{
}

CKzFluorescentProbe::CKzFluorescentProbe(CKzStringW& name, unsigned int excitationWavelength,
                                         unsigned int emissionWavelength)
    : CKzFluorescentProbe(name, 0xFFFFFFu, excitationWavelength, emissionWavelength)
{
    // The colour stays white unless KZ_RGBFromWavelength reports KZ_OK, so c is only used after a
    // success.
    unsigned int c = 0;
    if (KZ_RGBFromWavelength(&c, static_cast<double>(emissionWavelength)) == KZ_OK) m_uiColor = c;
}

CKzFluorescentProbe::CKzFluorescentProbe(const CKzFluorescentProbe& o)
    : m_sName(o.m_sName), m_uiColor(o.m_uiColor), m_ExcitationSpectrum(o.m_ExcitationSpectrum),
      m_EmissionSpectrum(o.m_EmissionSpectrum)
{
}

CKzFluorescentProbe& CKzFluorescentProbe::operator=(const CKzFluorescentProbe& o)
{
    if (this == &o) return *this;
    // The spectra first: they are what may throw.
    m_ExcitationSpectrum = o.m_ExcitationSpectrum;
    m_EmissionSpectrum = o.m_EmissionSpectrum;
    // Name and colour follow the spectra, so they keep their old values if a spectrum copy throws.
    m_sName = o.m_sName;
    m_uiColor = o.m_uiColor;
    return *this;
}

CKzFluorescentProbe::~CKzFluorescentProbe() {}

kz_result CKzFluorescentProbe::GetExcitationPeakAndFwhm(double& peak, double& low, double& high) const
{
    return m_ExcitationSpectrum.GetPeakAndFwhm(peak, low, high);
}

kz_result CKzFluorescentProbe::GetEmissionPeakAndFwhm(double& peak, double& low, double& high) const
{
    return m_EmissionSpectrum.GetPeakAndFwhm(peak, low, high);
}

namespace {

// Uses the peak when GetPeakAndFwhm succeeds. Otherwise an empty spectrum gives 0, a one-point
// spectrum gives that point's wavelength, and more points give the mean wavelength weighted by
// dTValue, rounded. Example: 500 nm at 1 and 510 nm at 3 give 2030 / 4 = 507.5, rounded to 508.
double SpectrumWavelength(const CKzOpticalFilterSpectrum& s)
{
    double peak = 0, low = 0, high = 0;
    if (s.GetPeakAndFwhm(peak, low, high) == KZ_OK) return peak;
    const unsigned n = s.GetCount();
    if (n == 0) return 0.0;
    if (n == 1) return s.GetPoint(0)->dWavelength;
    double sumWV = 0, sumV = 0;
    for (unsigned i = 0; i < n; ++i) {
        sumWV += s.GetPoint(i)->dWavelength * s.GetPoint(i)->dTValue;
        sumV += s.GetPoint(i)->dTValue;
    }
    // A weight sum of 0, below 0 or NaN gives 0 instead of a division.
    if (!(sumV > 0)) return 0.0;
    // Rounded in floating point: a value from a file may be far outside any integer.
    return std::trunc(sumWV / sumV + 0.5);
}

} // namespace

double CKzFluorescentProbe::GetExcitationWavelength() { return SpectrumWavelength(m_ExcitationSpectrum); }
double CKzFluorescentProbe::GetEmissionWavelength() { return SpectrumWavelength(m_EmissionSpectrum); }

// Returns the index into wavelengths whose nearest excitation point has the highest dTValue. It
// returns -1 for a null array, for a count below 1, or when no lookup succeeds. Wavelengths whose
// nearest-point lookup fails are skipped, and the strict comparison keeps the earlier index on
// ties. Example: values 0.2 and 0.7 at two offered wavelengths give 1.
int CKzFluorescentProbe::SelectExcitation(double* wavelengths, int count)
{
    if (!wavelengths || count < 1) return -1;
    int best = -1;
    double bestValue = 0;
    for (int k = 0; k < count; ++k) {
        unsigned int index = 0;
        if (m_ExcitationSpectrum.FindNearestPoint(wavelengths[k], index) != KZ_OK) continue;
        const double v = m_ExcitationSpectrum.GetPoint(index)->dTValue;
        if (best < 0 || v > bestValue) {
            best = k;
            bestValue = v;
        }
    }
    return best;
}

// Empties the emission spectrum by removing its last point until none is left; the result is KZ_OK
// whatever the spectrum held.
kz_result CKzFluorescentProbe::DeleteEmissionSpectrum()
{
    while (m_EmissionSpectrum.GetCount()) m_EmissionSpectrum.RemovePoint(m_EmissionSpectrum.GetCount() - 1);
    return KZ_OK;
}

// Writes a node typed RKzFluorescentProbe: name, colour, then each spectrum into its own member
// node. A spectrum whose member node cannot be obtained is skipped. A failed spectrum save is
// recorded through Nested and reported to kzmeta::Failure, and the writer's Result is returned.
kz_result CKzFluorescentProbe::SaveToVariant(CKzVariant& node, const CKzFluorescentProbe& p)
{
    return kzmeta::Guard([&] {
        kzmeta::NodeWriter out(node, "RKzFluorescentProbe");
        out.Put(L"m_sName", p.m_sName);
        out.Put(L"m_uiColor", p.m_uiColor);
        CKzVariant* m = out.Member(L"m_ExcitationSpectrum");
        if (m && out.Nested(CKzOpticalFilterSpectrum::SaveToVariant(*m, p.m_ExcitationSpectrum)) != KZ_OK)
            kzmeta::Failure(__LINE__);
        m = out.Member(L"m_EmissionSpectrum");
        if (m && out.Nested(CKzOpticalFilterSpectrum::SaveToVariant(*m, p.m_EmissionSpectrum)) != KZ_OK)
            kzmeta::Failure(__LINE__);
        return out.Result();
    });
}

kz_result CKzFluorescentProbe::LoadFromVariant(CKzFluorescentProbe& p, const CKzVariant& node)
{
    // The run type is checked before anything is assigned, so a wrong node leaves p untouched.
    if (!kzmeta::IsRunType(node, "RKzFluorescentProbe")) return KZ_ERR_INVALID_ARG;
    p.m_sName = node[L"m_sName"].GetCKzStringW();
    p.m_uiColor = node[L"m_uiColor"].GetKz_uint32();
    // Name and colour are already replaced here, so an out-of-memory return leaves p partly
    // loaded; other spectrum failures go to kzmeta::Failure instead of the return value.
    int r = CKzOpticalFilterSpectrum::LoadFromVariant(p.m_ExcitationSpectrum, node[L"m_ExcitationSpectrum"]);
    if (r == KZ_ERR_OUT_OF_MEMORY) return r;
    if (r != KZ_OK) kzmeta::Failure(__LINE__);
    r = CKzOpticalFilterSpectrum::LoadFromVariant(p.m_EmissionSpectrum, node[L"m_EmissionSpectrum"]);
    if (r == KZ_ERR_OUT_OF_MEMORY) return r;
    if (r != KZ_OK) kzmeta::Failure(__LINE__);
    return KZ_OK;
}

kz_result CKzFluorescentProbe::SaveToVariantNew(CKzLiteVariantW& w, const CKzFluorescentProbe& p)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteWriter out(w);
        out.Set(p.m_sName.GetString(), L"m_sName");
        out.Set(p.m_uiColor, L"m_uiColor");
        if (out.Begin(L"m_ExcitationSpectrum")) {
            if (out.Note(CKzOpticalFilterSpectrum::SaveToVariantNew(w, p.m_ExcitationSpectrum)) != KZ_OK)
                kzmeta::Failure(__LINE__);
            out.End();
        }
        if (out.Begin(L"m_EmissionSpectrum")) {
            if (out.Note(CKzOpticalFilterSpectrum::SaveToVariantNew(w, p.m_EmissionSpectrum)) != KZ_OK)
                kzmeta::Failure(__LINE__);
            out.End();
        }
        return out.Result();
    });
}

kz_result CKzFluorescentProbe::LoadFromVariantNew(CKzFluorescentProbe& p, CKzLiteVariantR& r)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteReader in(r);
        // A missing name reads as empty and a missing colour as 0.
        in.Text(p.m_sName, L"m_sName", L"");
        p.m_uiColor = r.Get(L"m_uiColor", 0u);
        // Each spectrum is entered only while the reader has not failed and the member is found;
        // otherwise that spectrum keeps its previous contents.
        if (!in.Failed() && in.Enter(L"m_ExcitationSpectrum")) {
            if (in.Note(CKzOpticalFilterSpectrum::LoadFromVariantNew(p.m_ExcitationSpectrum, r)) != KZ_OK)
                kzmeta::Failure(__LINE__);
            in.Leave();
        }
        if (!in.Failed() && in.Enter(L"m_EmissionSpectrum")) {
            if (in.Note(CKzOpticalFilterSpectrum::LoadFromVariantNew(p.m_EmissionSpectrum, r)) != KZ_OK)
                kzmeta::Failure(__LINE__);
            in.Leave();
        }
        return in.Result();
    });
}
