/*
 * Models an optical filter and an ordered path of filters, and stores both in two formats. A
 * filter keeps names, placement, nature, spectrum type, colour and three spectra. Its placement
 * alone decides which spectra the getters hand out, with null for the rest. A path owns a heap
 * array of filters plus a description: CopyFrom replaces the array with copies and keeps the old
 * one on failure, while Reset empties it before allocating. The path's wavelength queries search
 * its filters in a staged order by placement and spectrum shape, and emission queries fall back to
 * combining all visible spectra.
 */
#include "gnr_metaformats/CKzOpticalFilter.h"
#include "gnr_metaformats/KzMetaInternal.h"

#include <new>

using PT = SKzOFSpectrumPoint;

// ---- filter -------------------------------------------------------------------

CKzOpticalFilter::CKzOpticalFilter()
    : m_ePlacement(eOFPlacementExcitation), m_eNature(eOFNatureUnknown), m_eSpctType(eOFSpctTypeDefault), m_uiColor(0)
{
}

// The user name starts as a copy of the given name.
CKzOpticalFilter::CKzOpticalFilter(CKzStringW& name, EKzOpticalFilterPlacement placement, EKzOpticalFilterNature nature,
                                   EKzOpticalFilterSpctType spctType, unsigned int colour,
                                   CKzOpticalFilterSpectrum& excitation, CKzOpticalFilterSpectrum& emission,
                                   CKzOpticalFilterSpectrum& mirror)
    : m_sName(name), m_sUserName(name), m_ePlacement(placement), m_eNature(nature), m_eSpctType(spctType),
      m_uiColor(colour), m_ExcitationSpectrum(excitation), m_EmissionSpectrum(emission), m_MirrorSpectrum(mirror)
{
}

CKzOpticalFilter::CKzOpticalFilter(const CKzOpticalFilter& o)
    : m_sName(o.m_sName), m_sUserName(o.m_sUserName), m_ePlacement(o.m_ePlacement), m_eNature(o.m_eNature),
      m_eSpctType(o.m_eSpctType), m_uiColor(o.m_uiColor), m_ExcitationSpectrum(o.m_ExcitationSpectrum),
      m_EmissionSpectrum(o.m_EmissionSpectrum), m_MirrorSpectrum(o.m_MirrorSpectrum)
{
}

CKzOpticalFilter& CKzOpticalFilter::operator=(const CKzOpticalFilter& o)
{
    if (this == &o) return *this;
    m_sName = o.m_sName;
    m_sUserName = o.m_sUserName;
    m_ePlacement = o.m_ePlacement;
    m_eNature = o.m_eNature;
    m_eSpctType = o.m_eSpctType;
    m_uiColor = o.m_uiColor;
    m_ExcitationSpectrum = o.m_ExcitationSpectrum;
    m_EmissionSpectrum = o.m_EmissionSpectrum;
    m_MirrorSpectrum = o.m_MirrorSpectrum;
    return *this;
}

CKzOpticalFilter::~CKzOpticalFilter() {}

namespace {
// Placement values for which each spectrum is visible: excitation for 1, 3, 4 and 6, emission for
// 2, 3 and 6, mirror only for 3.
bool ExcitationCounts(unsigned p) { return p == 1 || p == 3 || p == 4 || p == 6; }
bool EmissionCounts(unsigned p) { return p == 2 || p == 3 || p == 6; }
bool MirrorCounts(unsigned p) { return p == 3; }
} // namespace

// The spectrum is stored whatever the placement, but callers get null when the placement hides it,
// so every caller must check the pointer.
CKzOpticalFilterSpectrum* CKzOpticalFilter::GetExcitationSpectrum()
{
    return ExcitationCounts(m_ePlacement) ? &m_ExcitationSpectrum : nullptr;
}
CKzOpticalFilterSpectrum* CKzOpticalFilter::GetEmissionSpectrum()
{
    return EmissionCounts(m_ePlacement) ? &m_EmissionSpectrum : nullptr;
}
CKzOpticalFilterSpectrum* CKzOpticalFilter::GetMirrorSpectrum()
{
    return MirrorCounts(m_ePlacement) ? &m_MirrorSpectrum : nullptr;
}
const CKzOpticalFilterSpectrum* CKzOpticalFilter::GetExcitationSpectrum() const
{
    return ExcitationCounts(m_ePlacement) ? &m_ExcitationSpectrum : nullptr;
}
const CKzOpticalFilterSpectrum* CKzOpticalFilter::GetEmissionSpectrum() const
{
    return EmissionCounts(m_ePlacement) ? &m_EmissionSpectrum : nullptr;
}
const CKzOpticalFilterSpectrum* CKzOpticalFilter::GetMirrorSpectrum() const
{
    return MirrorCounts(m_ePlacement) ? &m_MirrorSpectrum : nullptr;
}

// Only a move between the excitation and emission placements is accepted. The spectrum that
// becomes visible receives a copy of the one that was visible, and the old slot keeps its data.
// Any other pair, including the current placement again, gives KZ_ERR_INVALID_ARG with nothing
// changed. The copy runs before the placement changes, so a throwing copy leaves the placement as
// it was.
kz_result CKzOpticalFilter::SetPlacement(EKzOpticalFilterPlacement placement)
{
    return kzmeta::Guard([&] {
        if (m_ePlacement == eOFPlacementExcitation && placement == eOFPlacementEmission) {
            m_EmissionSpectrum = m_ExcitationSpectrum;
        } else if (m_ePlacement == eOFPlacementEmission && placement == eOFPlacementExcitation) {
            m_ExcitationSpectrum = m_EmissionSpectrum;
        } else {
            return KZ_ERR_INVALID_ARG;
        }
        m_ePlacement = placement;
        return KZ_OK;
    });
}

// Changes only m_sName; the user name stays as it was.
kz_result CKzOpticalFilter::SetName(const wchar_t* name)
{
    return kzmeta::SetText(m_sName, name) ? KZ_OK : KZ_ERR_OUT_OF_MEMORY;
}

namespace {

// The order matches the spectra arrays built in each save and load loop, so index k names the k-th
// spectrum.
const wchar_t* const kSpectrumNames[3] = {L"m_ExcitationSpectrum", L"m_EmissionSpectrum", L"m_MirrorSpectrum"};

} // namespace

kz_result CKzOpticalFilter::SaveToVariant(CKzVariant& node, const CKzOpticalFilter& f)
{
    return kzmeta::Guard([&] {
        kzmeta::NodeWriter out(node, "RKzOpticalFilter");
        out.Put(L"m_sUserName", f.m_sUserName);
        out.Put(L"m_sName", f.m_sName);
        // Enumerations are stored as unsigned integers and cast back on load.
        out.Put(L"m_ePlacement", static_cast<unsigned int>(f.m_ePlacement));
        out.Put(L"m_eNature", static_cast<unsigned int>(f.m_eNature));
        out.Put(L"m_eSpctType", static_cast<unsigned int>(f.m_eSpctType));
        out.Put(L"m_uiColor", f.m_uiColor);
        const CKzOpticalFilterSpectrum* spectra[3] = {&f.m_ExcitationSpectrum, &f.m_EmissionSpectrum,
                                                      &f.m_MirrorSpectrum};
        for (int k = 0; k < 3; ++k) {
            CKzVariant* m = out.Member(kSpectrumNames[k]);
            if (m && out.Nested(CKzOpticalFilterSpectrum::SaveToVariant(*m, *spectra[k])) != KZ_OK)
                kzmeta::Failure(__LINE__);
        }
        return out.Result();
    });
}

kz_result CKzOpticalFilter::LoadFromVariant(CKzOpticalFilter& f, const CKzVariant& node)
{
    // The run type is checked before any field is assigned.
    if (!kzmeta::IsRunType(node, "RKzOpticalFilter")) return KZ_ERR_INVALID_ARG;
    f.m_sUserName = node[L"m_sUserName"].GetCKzStringW();
    f.m_sName = node[L"m_sName"].GetCKzStringW();
    f.m_ePlacement = static_cast<EKzOpticalFilterPlacement>(node[L"m_ePlacement"].GetKz_uint32());
    f.m_eNature = static_cast<EKzOpticalFilterNature>(node[L"m_eNature"].GetKz_uint32());
    f.m_eSpctType = static_cast<EKzOpticalFilterSpctType>(node[L"m_eSpctType"].GetKz_uint32());
    f.m_uiColor = node[L"m_uiColor"].GetKz_uint32();
    CKzOpticalFilterSpectrum* spectra[3] = {&f.m_ExcitationSpectrum, &f.m_EmissionSpectrum, &f.m_MirrorSpectrum};
    for (int k = 0; k < 3; ++k) {
        const int r = CKzOpticalFilterSpectrum::LoadFromVariant(*spectra[k], node[kSpectrumNames[k]]);
        // An out-of-memory return leaves the names, enumerations, colour and any earlier spectra
        // already loaded; other failures go to kzmeta::Failure rather than to the return value.
        if (r == KZ_ERR_OUT_OF_MEMORY) return r;
        if (r != KZ_OK) kzmeta::Failure(__LINE__);
    }
    return KZ_OK;
}

kz_result CKzOpticalFilter::SaveToLiteVariant(CKzLiteVariantW& w, const CKzOpticalFilter& f)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteWriter out(w);
        out.Set(f.m_sUserName.GetString(), L"m_sUserName");
        out.Set(f.m_sName.GetString(), L"m_sName");
        out.Set(static_cast<unsigned int>(f.m_ePlacement), L"m_ePlacement");
        out.Set(static_cast<unsigned int>(f.m_eNature), L"m_eNature");
        out.Set(static_cast<unsigned int>(f.m_eSpctType), L"m_eSpctType");
        out.Set(f.m_uiColor, L"m_uiColor");
        const CKzOpticalFilterSpectrum* spectra[3] = {&f.m_ExcitationSpectrum, &f.m_EmissionSpectrum,
                                                      &f.m_MirrorSpectrum};
        kz_result r = KZ_OK;
        for (int k = 0; k < 3; ++k) {
            // A level that cannot be opened skips that spectrum and its End, so begins and ends
            // stay paired.
            r = out.Note(w.LevelBegin(kSpectrumNames[k]));
            if (r != KZ_OK) {
                kzmeta::Failure(__LINE__);
                continue;
            }
            r = out.Note(CKzOpticalFilterSpectrum::SaveToVariantNew(w, *spectra[k]));
            if (r != KZ_OK) kzmeta::Failure(__LINE__);
            out.End();
        }
        // The writer's recorded result wins; when it is KZ_OK, the result of the last spectrum's
        // save is returned.
        return out.Result() != KZ_OK ? out.Result() : r;
    });
}

kz_result CKzOpticalFilter::LoadFromLiteVariant(CKzOpticalFilter& f, CKzLiteVariantR& r)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteReader in(r);
        in.Text(f.m_sUserName, L"m_sUserName", L"");
        in.Text(f.m_sName, L"m_sName", L"");
        // Missing names read as empty and missing numbers as 0.
        f.m_ePlacement = static_cast<EKzOpticalFilterPlacement>(r.Get(L"m_ePlacement", 0u));
        f.m_eNature = static_cast<EKzOpticalFilterNature>(r.Get(L"m_eNature", 0u));
        f.m_eSpctType = static_cast<EKzOpticalFilterSpctType>(r.Get(L"m_eSpctType", 0u));
        f.m_uiColor = r.Get(L"m_uiColor", 0u);
        CKzOpticalFilterSpectrum* spectra[3] = {&f.m_ExcitationSpectrum, &f.m_EmissionSpectrum, &f.m_MirrorSpectrum};
        // The loop stops once the reader has failed; a spectrum whose member is absent keeps its
        // previous contents.
        for (int k = 0; k < 3 && !in.Failed(); ++k) {
            if (!in.Enter(kSpectrumNames[k])) continue;
            if (in.Note(CKzOpticalFilterSpectrum::LoadFromVariantNew(*spectra[k], r)) != KZ_OK)
                kzmeta::Failure(__LINE__);
            in.Leave();
        }
        return in.Result();
    });
}

// Writes only the user name and the name; when the writer has recorded no failure, the result of
// the name's Set is returned.
kz_result CKzOpticalFilter::SaveUserNameToLiteVariant(CKzLiteVariantW& w, const CKzOpticalFilter& f)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteWriter out(w);
        out.Set(f.m_sUserName.GetString(), L"m_sUserName");
        const int last = out.Set(f.m_sName.GetString(), L"m_sName");
        return out.Result() != KZ_OK ? out.Result() : last;
    });
}

kz_result CKzOpticalFilter::LoadUserNameFromLiteVariant(CKzOpticalFilter& f, CKzLiteVariantR& r)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteReader in(r);
        // Reads only the two names, each empty when missing; the rest of the filter is untouched.
        in.Text(f.m_sUserName, L"m_sUserName", L"");
        in.Text(f.m_sName, L"m_sName", L"");
        return in.Result();
    });
}

// ---- path ---------------------------------------------------------------------

CKzOpticalFilterPath::CKzOpticalFilterPath() : m_uiCount(0), m_pFilter(nullptr) {}

// The path starts empty, so CopyFrom has nothing to release; a failed allocation reaches the
// caller as std::bad_alloc.
CKzOpticalFilterPath::CKzOpticalFilterPath(const CKzOpticalFilter& f1) : m_uiCount(0), m_pFilter(nullptr)
{
    CopyFrom(&f1, 1);
}

CKzOpticalFilterPath::CKzOpticalFilterPath(const CKzOpticalFilter& f1, const CKzOpticalFilter& f2)
    : m_uiCount(0), m_pFilter(nullptr)
{
    // The filters are gathered into a temporary array so that one CopyFrom call copies them in
    // order.
    const CKzOpticalFilter filters[2] = {f1, f2};
    CopyFrom(filters, 2);
}

CKzOpticalFilterPath::CKzOpticalFilterPath(const CKzOpticalFilter& f1, const CKzOpticalFilter& f2,
                                           const CKzOpticalFilter& f3)
    : m_uiCount(0), m_pFilter(nullptr)
{
    const CKzOpticalFilter filters[3] = {f1, f2, f3};
    CopyFrom(filters, 3);
}

CKzOpticalFilterPath::CKzOpticalFilterPath(CKzOpticalFilter* filters, unsigned int n) : m_uiCount(0), m_pFilter(nullptr)
{
    // A null array gives an empty path whatever n is.
    if (filters) CopyFrom(filters, n);
}

CKzOpticalFilterPath::CKzOpticalFilterPath(const CKzOpticalFilterPath& o)
    : m_uiCount(0), m_pFilter(nullptr), m_sDescr(o.m_sDescr)
{
    CopyFrom(o.m_pFilter, o.m_uiCount);
}

CKzOpticalFilterPath& CKzOpticalFilterPath::operator=(const CKzOpticalFilterPath& o)
{
    if (this == &o) return *this;
    // With equal counts the existing array is reused and each filter is assigned in place;
    // otherwise CopyFrom builds a new array.
    if (m_uiCount == o.m_uiCount) {
        // In place: a filter that cannot take its spectra throws, and the
        // path holds the filters assigned so far.
        for (unsigned i = 0; i < m_uiCount; ++i) m_pFilter[i] = o.m_pFilter[i];
    } else {
        CopyFrom(o.m_pFilter, o.m_uiCount);
    }
    // The description is assigned only after the filters, so it keeps its old value if copying
    // them throws.
    m_sDescr = o.m_sDescr;
    return *this;
}

CKzOpticalFilterPath::~CKzOpticalFilterPath() { delete[] m_pFilter; }

// Unlike CopyFrom, this releases the old filters before allocating, so a false result leaves the
// path empty with a null array. An n of 0 empties the path and succeeds.
bool CKzOpticalFilterPath::Reset(unsigned int n)
{
    delete[] m_pFilter;
    m_pFilter = nullptr;
    m_uiCount = 0;
    if (n == 0) return true;
    m_pFilter = new (std::nothrow) CKzOpticalFilter[n];
    if (!m_pFilter) return false;
    m_uiCount = n;
    return true;
}

void CKzOpticalFilterPath::CopyFrom(const CKzOpticalFilter* filters, unsigned int n)
{
    // The copies are made before the old filters go, so a failure leaves the
    // path as it was.
    CKzOpticalFilter* copies = nullptr;
    if (n) {
        copies = new (std::nothrow) CKzOpticalFilter[n];
        // The nothrow allocation is turned into std::bad_alloc so that a failure reaches the
        // caller as an exception.
        if (!copies) throw std::bad_alloc();
        try {
            for (unsigned i = 0; i < n; ++i) copies[i] = filters[i];
        } catch (...) {
            delete[] copies;
            throw;
        }
    }
    // An n of 0 leaves a null array and a count of 0.
    delete[] m_pFilter;
    m_pFilter = copies;
    m_uiCount = n;
}

namespace {

// What an emission or excitation search found.
struct SFound {
    // Set only when a search matched; band tells whether s and e are the two ends of a band or
    // both the same point.
    bool found = false;
    bool band = false;
    double s = 0, e = 0;   // the band, or the point in s
};

// True only for a non-null spectrum with exactly one point.
bool SinglePoint(const CKzOpticalFilterSpectrum* sp) { return sp && sp->GetCount() == 1; }

bool SimpleBand(const CKzOpticalFilterSpectrum* sp)
{
    // A band needs exactly two points, a band start followed by a band end.
    return sp && sp->GetCount() == 2 && sp->GetPoint(0)->eType == PT::eOFPointBandStart &&
           sp->GetPoint(1)->eType == PT::eOFPointBandEnd;
}

bool RangeMiddlePositive(const CKzOpticalFilterSpectrum* sp)
{
    double lo = 0, hi = 0;
    // False when the range cannot be read; the const_cast lets the const spectrum reach
    // GetWavelenghtRange.
    if (const_cast<CKzOpticalFilterSpectrum*>(sp)->GetWavelenghtRange(lo, hi) != KZ_OK) return false;
    return (lo + hi) / 2 > 0;
}

// The staged search: emission (placements 6, 2, 2, 3, 3) or excitation (6, 1, 1, 3, 3).
SFound StagedSearch(const CKzOpticalFilter* f, unsigned n, bool emission, bool needRange)
{
    // main is 2 for emission and 1 for excitation. Stages run in order, and within a stage the
    // filters run in path order; the first filter matching the stage's placement and shape wins.
    // The range check applies only to the fourth stage, and only for emission with needRange.
    // Example: a placement-2 band 500–550 and a placement-3 single point at 600 match stage three
    // first, giving the band 500 to 550.
    SFound r;
    const unsigned main = emission ? 2 : 1;
    struct Stage {
        unsigned placement;
        bool band;
        bool range;
    } stages[5] = {{6, false, false}, {main, false, false}, {main, true, false}, {3, false, emission && needRange},
                   {3, true, false}};
    for (const Stage& st : stages) {
        for (unsigned i = 0; i < n; ++i) {
            if (f[i].GetPlacement() != st.placement) continue;
            const CKzOpticalFilterSpectrum* sp = emission ? f[i].GetEmissionSpectrum() : f[i].GetExcitationSpectrum();
            if (st.band ? !SimpleBand(sp) : !SinglePoint(sp)) continue;
            if (st.range && !RangeMiddlePositive(sp)) continue;
            r.found = true;
            r.band = st.band;
            r.s = sp->GetPoint(0)->dWavelength;
            // A single point sets e equal to s, so the mean and low/high queries work the same for
            // points and bands.
            r.e = st.band ? sp->GetPoint(1)->dWavelength : r.s;
            return r;
        }
    }
    return r;
}

// The fallback over the combined excitation and emission spectra.
SFound CombinedSearch(const CKzOpticalFilter* f, unsigned n, bool needRange)
{
    // Every visible excitation spectrum is merged into exc and every visible emission spectrum
    // into em. When needRange is set, an emission spectrum is merged only if its range middle is
    // positive. Each merge goes through a local copy of the filter's spectrum.
    SFound r;
    CKzOpticalFilterSpectrum exc, em;
    for (unsigned i = 0; i < n; ++i) {
        const CKzOpticalFilterSpectrum* x = f[i].GetExcitationSpectrum();
        if (x && x->GetCount()) {
            CKzOpticalFilterSpectrum c(*x);
            exc.Combine(c, true);
        }
        const CKzOpticalFilterSpectrum* e = f[i].GetEmissionSpectrum();
        if (e && e->GetCount() && (!needRange || RangeMiddlePositive(e))) {
            CKzOpticalFilterSpectrum c(*e);
            em.Combine(c, true);
        }
    }
    // The cut is the first band end or line point of the combined excitation spectrum.
    const SKzOFSpectrumPoint* cut = nullptr;
    for (unsigned i = 0; i < exc.GetCount(); ++i) {
        const SKzOFSpectrumPoint* p = exc.GetPoint(i);
        if (p->eType == PT::eOFPointBandEnd || p->eType == PT::eOFPointLine) {
            cut = p;
            break;
        }
    }
    // Without a cut or without any emission point, nothing is found.
    if (!cut || em.GetCount() == 0) return r;
    // The first emission band start or line strictly beyond the cut is taken; a band start takes
    // the next point's wavelength as its end when one follows. Example: an excitation line at 488
    // and an emission band 500–550 give the band 500 to 550.
    for (unsigned i = 0; i < em.GetCount(); ++i) {
        const SKzOFSpectrumPoint* p = em.GetPoint(i);
        if ((p->eType != PT::eOFPointBandStart && p->eType != PT::eOFPointLine) || !(p->dWavelength > cut->dWavelength))
            continue;
        r.found = true;
        r.s = p->dWavelength;
        if (p->eType == PT::eOFPointBandStart && i + 1 < em.GetCount()) {
            r.band = true;
            r.e = em.GetPoint(i + 1)->dWavelength;
        } else {
            r.e = r.s;
        }
        return r;
    }
    return r;
}

SFound EmissionSearch(const CKzOpticalFilter* f, unsigned n, bool needRange)
{
    // The combined search runs only when no stage matched; the excitation queries below use only
    // the staged search.
    SFound r = StagedSearch(f, n, true, needRange);
    if (!r.found) r = CombinedSearch(f, n, needRange);
    return r;
}

} // namespace

// The search uses the range check, and when nothing is found the text is left unchanged. A band
// formats as "500.0 - 550.0" and a point as "500.0".
void CKzOpticalFilterPath::GetEmissionWavelengthDescription(CKzStringW& text)
{
    const SFound r = EmissionSearch(m_pFilter, m_uiCount, true);
    if (!r.found) return;
    CKzStringW t;
    const int f = r.band ? t.Format(L"%.1lf - %.1lf", r.s, r.e) : t.Format(L"%.1lf", r.s);
    if (f < 0) throw std::bad_alloc();   // the caller's text stays as it was
    text = t;
}

double CKzOpticalFilterPath::GetMeanEmissionWavelength()
{
    const SFound r = EmissionSearch(m_pFilter, m_uiCount, true);
    // Midpoint of the found band, e.g. 500 and 550 give 525; a point gives itself; 0 when nothing
    // is found.
    return r.found ? (r.s + r.e) / 2 : 0.0;
}

double CKzOpticalFilterPath::GetLowEmissionWavelength() const
{
    // Searches without the range check and returns the smaller end, or 0 when nothing is found.
    const SFound r = EmissionSearch(m_pFilter, m_uiCount, false);
    return r.found ? (r.s < r.e ? r.s : r.e) : 0.0;
}

double CKzOpticalFilterPath::GetHightEmissionWavelength() const
{
    // Same search as the low value, returning the larger end.
    const SFound r = EmissionSearch(m_pFilter, m_uiCount, false);
    return r.found ? (r.s > r.e ? r.s : r.e) : 0.0;
}

double CKzOpticalFilterPath::GetLowExcitationWavelength() const
{
    // Staged search only, so the combined fallback never applies to excitation.
    const SFound r = StagedSearch(m_pFilter, m_uiCount, false, false);
    return r.found ? (r.s < r.e ? r.s : r.e) : 0.0;
}

double CKzOpticalFilterPath::GetHightExcitationWavelength() const
{
    const SFound r = StagedSearch(m_pFilter, m_uiCount, false, false);
    return r.found ? (r.s > r.e ? r.s : r.e) : 0.0;
}

double CKzOpticalFilterPath::GetMeanExcitationWavelength()
{
    // An empty path gives 0.
    if (m_uiCount == 0) return 0.0;
    // The first placement-6 filter in path order with a single excitation point decides the result
    // outright.
    for (unsigned i = 0; i < m_uiCount; ++i) {
        const CKzOpticalFilterSpectrum* sp = m_pFilter[i].GetExcitationSpectrum();
        if (m_pFilter[i].GetPlacement() == 6 && SinglePoint(sp)) return sp->GetPoint(0)->dWavelength;
    }
    // Otherwise filters with placement 1, 3 or 4 and one or two excitation points are averaged,
    // each weighted by its first point's dTValue. A pair starting with a band start contributes
    // its midpoint. Example: a line at 488 with weight 1 and a band 540–560 with weight 3 give
    // (488 + 550 × 3) / 4 = 534.5.
    double sumW = 0, sumV = 0;
    double firstW = 0;
    bool firstContributed = false;
    for (unsigned i = 0; i < m_uiCount; ++i) {
        const unsigned pl = m_pFilter[i].GetPlacement();
        if (pl != 1 && pl != 3 && pl != 4) continue;
        const CKzOpticalFilterSpectrum* sp = m_pFilter[i].GetExcitationSpectrum();
        const unsigned c = sp ? sp->GetCount() : 0;
        if (c != 1 && c != 2) continue;
        const SKzOFSpectrumPoint* p0 = sp->GetPoint(0);
        double w = p0->dWavelength;
        if (c == 2 && p0->eType == PT::eOFPointBandStart) w = (w + sp->GetPoint(1)->dWavelength) / 2;
        sumW += w * p0->dTValue;
        sumV += p0->dTValue;
        if (i == 0) {
            firstW = w;
            firstContributed = true;
        }
    }
    if (sumV > 0) return sumW / sumV;
    // With no positive weight sum, the first filter's value is used if that filter contributed.
    if (firstContributed) return firstW;
    const CKzOpticalFilterSpectrum* sp = m_pFilter[0].GetExcitationSpectrum();
    if (sp && (sp->GetCount() == 0 || sp->GetCount() > 2) && sp->GetPoint(0)->eType == PT::eOFPointLine)
        return sp->GetPoint(0)->dWavelength;
    return 0.0;
}

kz_result CKzOpticalFilterPath::SaveToVariant(CKzVariant& node, const CKzOpticalFilterPath& p)
{
    // Writes the description, the count and then one nested node per filter in the m_pFilter list.
    // The loop stops once the writer has failed, and a null appended node skips its filter.
    return kzmeta::Guard([&] {
        kzmeta::NodeWriter out(node, "RKzOpticalFilterPath");
        out.Put(L"m_sDescr", p.m_sDescr);
        out.Put(L"m_uiCount", p.m_uiCount);
        CKzVariant* list = out.List(L"m_pFilter");
        for (unsigned i = 0; i < p.m_uiCount && !out.Failed(); ++i) {
            CKzVariant* c = out.Append(list);
            if (c && out.Nested(CKzOpticalFilter::SaveToVariant(*c, p.m_pFilter[i])) != KZ_OK)
                kzmeta::Failure(__LINE__);
        }
        return out.Result();
    });
}

kz_result CKzOpticalFilterPath::LoadFromVariant(CKzOpticalFilterPath& p, const CKzVariant& node)
{
    // The type check happens before the guard and before anything is assigned.
    if (!kzmeta::IsRunType(node, "RKzOpticalFilterPath")) return KZ_ERR_INVALID_ARG;
    return kzmeta::Guard([&] {
        p.m_sDescr = node[L"m_sDescr"].GetCKzStringW();
        const CKzVariant& list = node[L"m_pFilter"];
        // The filter count comes from the list's children, not from the stored m_uiCount; a
        // negative count reads as 0.
        const int children = list.GetCount();
        // Reset discards the old filters first, so an allocation failure returns with an empty
        // path.
        if (!p.Reset(children > 0 ? static_cast<unsigned>(children) : 0)) return KZ_ERR_OUT_OF_MEMORY;
        for (unsigned i = 0; i < p.m_uiCount; ++i) {
            const CKzVariant* c = list.IndexPtr(static_cast<int>(i));
            const int r = c ? CKzOpticalFilter::LoadFromVariant(p.m_pFilter[i], *c) : KZ_ERR_FAILED;
            // Out of memory empties the whole path. Any other failure, including a missing child,
            // leaves a default filter at that index and is passed to kzmeta::Failure.
            if (r == KZ_ERR_OUT_OF_MEMORY) {
                p.Reset(0);
                return r;
            }
            if (r != KZ_OK) {
                p.m_pFilter[i] = CKzOpticalFilter();
                kzmeta::Failure(__LINE__);
            }
        }
        return KZ_OK;
    });
}

kz_result CKzOpticalFilterPath::SaveToLiteVariant(CKzLiteVariantW& w, const CKzOpticalFilterPath& p)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteWriter out(w);
        out.Set(p.m_sDescr.GetString(), L"m_sDescr");
        out.Set(p.m_uiCount, L"m_uiCount");
        // With no filters, or when the list level cannot be opened, only the description and the
        // count are written.
        if (p.m_uiCount == 0 || !out.Begin(L"m_pFilter")) return out.Result();
        for (unsigned i = 0; i < p.m_uiCount; ++i) {
            // Each filter goes into an unnamed level; a level that cannot be opened is skipped
            // without an End.
            if (!out.Begin(L"")) {
                kzmeta::Failure(__LINE__);
                continue;
            }
            if (out.Note(CKzOpticalFilter::SaveToLiteVariant(w, p.m_pFilter[i])) != KZ_OK) kzmeta::Failure(__LINE__);
            out.End();
        }
        out.End();
        return out.Result();
    });
}

kz_result CKzOpticalFilterPath::LoadFromLiteVariant(CKzOpticalFilterPath& p, CKzLiteVariantR& r)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteReader in(r);
        in.Text(p.m_sDescr, L"m_sDescr", L"");
        const unsigned stored = r.Get(L"m_uiCount", 0u);
        // The old filters are dropped before any check, so every early return leaves an empty
        // path.
        p.Reset(0);
        if (in.Failed()) return in.Result();
        if (stored == 0 || !in.Enter(L"m_pFilter")) return in.Result();
        const unsigned present = kzmeta::CountRecords(r);
        // Only as many filters as both the stored count and the records present allow are read; a
        // stored 3 with 2 records gives 2.
        const unsigned n = stored < present ? stored : present;
        if (!p.Reset(n)) return KZ_ERR_OUT_OF_MEMORY;
        // Reading stops at the end of the records, on a reader failure or when NextValue fails;
        // entries not reached stay default filters.
        for (unsigned i = 0; i < n && r.IsNextValue() && !in.Failed(); ++i) {
            if (in.EnterCurrent()) {
                in.Note(CKzOpticalFilter::LoadFromLiteVariant(p.m_pFilter[i], r));
                in.Leave();
            }
            if (r.NextValue() != KZ_OK) break;
        }
        in.Leave();
        // A reader failure empties the path, so a partly loaded path is never returned with a
        // failure.
        if (in.Failed()) p.Reset(0);
        return in.Result();
    });
}
