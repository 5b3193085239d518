// LUT parameter classes of multichannel and true-colour pictures.
#include "gnr_picture/CKzLutParam.h"

#include "gnr_picture/KzLutParamLite.h"
#include "gnr_system/CKzLiteVariant.h"

#include <algorithm>
#include <new>

using kzlutparam::FullValue;
using kzlutparam::Rescale;

namespace {

// Bit depths from 8 to 31 are accepted; both classes' Reinit and the RGB load refuse anything else
// before touching the object.
bool BitsOk(unsigned bits) { return bits >= 8 && bits <= 31; }

template <class T>
T* NewArray(unsigned n)
{
    // Elements are value-initialised to zero. A null result means either n was 0 or the allocation
    // failed, so callers tell the two apart by checking n.
    return n ? new (std::nothrow) T[n]() : nullptr;
}

template <class T>
bool Dup(T*& out, const T* src, unsigned n)
{
    // Out is cleared first so a caller can delete[] every output of a group of Dup calls, whatever
    // their results were.
    out = nullptr;
    // Nothing to copy counts as success and leaves out null; only a failed allocation returns
    // false.
    if (!n || !src) return true;
    out = new (std::nothrow) T[n];
    if (!out) return false;
    std::copy(src, src + n, out);
    return true;
}

} // namespace

// ---- CKzLutParamMCH -------------------------------------------------------------

CKzLutParamMCH::CKzLutParamMCH() { Init(); }

CKzLutParamMCH::CKzLutParamMCH(unsigned channels, unsigned comps, unsigned* compSizes, unsigned bits)
{
    // Init must run first because Reinit reads the current bit depth, channel count and arrays and
    // deletes the old arrays.
    Init();
    // Refused arguments leave the object empty; missing memory cannot.
    if (Reinit(channels, comps, compSizes, bits) == KZ_ERR_OUT_OF_MEMORY) throw std::bad_alloc();
}

CKzLutParamMCH::CKzLutParamMCH(const CKzLutParamMCH& other)
{
    // Init must run first because operator= ends in Free, which would otherwise delete
    // uninitialised pointers.
    Init();
    *this = other;
}

CKzLutParamMCH::~CKzLutParamMCH() { Free(); }

// Sets the empty state without releasing anything, so it is only for construction. A bit depth of
// 0 marks the object as never set up.
void CKzLutParamMCH::Init()
{
    m_uiBpc = m_uiChannelCount = m_uiCompCount = 0;
    m_puiComp = m_puiMin = m_puiMax = nullptr;
    m_pdGamma = nullptr;
    m_eOutside = eLutOutsideClamp;
    m_iGradient = 0;
}

// Only the arrays and counts are cleared; the bit depth, outside mode and gradient stay, so
// getters fall back to neutral values against the old bit depth.
void CKzLutParamMCH::Free()
{
    delete[] m_puiComp;
    delete[] m_puiMin;
    delete[] m_puiMax;
    delete[] m_pdGamma;
    m_puiComp = m_puiMin = m_puiMax = nullptr;
    m_pdGamma = nullptr;
    m_uiChannelCount = m_uiCompCount = 0;
}

CKzLutParamMCH& CKzLutParamMCH::operator=(const CKzLutParamMCH& o)
{
    if (this == &o) return *this;
    // All four source arrays are taken to hold one entry per channel.
    const unsigned n = o.m_uiChannelCount;
    unsigned *comp, *mn, *mx;
    double* g;
    // Every copy is attempted (each result is released below either way).
    const bool ok = (int(Dup(comp, o.m_puiComp, n)) & int(Dup(mn, o.m_puiMin, n)) & int(Dup(mx, o.m_puiMax, n)) &
                     int(Dup(g, o.m_pdGamma, n))) != 0;
    if (!ok) {
        delete[] comp, delete[] mn, delete[] mx, delete[] g;
        throw std::bad_alloc();  // this object is left as it was
    }
    // The old arrays are released only after every copy exists, so a throw above leaves this
    // object unchanged.
    Free();
    m_uiBpc = o.m_uiBpc;
    m_eOutside = o.m_eOutside;
    m_iGradient = o.m_iGradient;
    m_puiComp = comp, m_puiMin = mn, m_puiMax = mx, m_pdGamma = g;
    m_uiChannelCount = n;
    m_uiCompCount = o.m_uiCompCount;
    return *this;
}

// Takes n channels, c components, s per-channel component sizes and b bits. The size sum is
// checked only when s is given and c is not 0; for example, n = 3 with s = {1, 1, 2} needs c = 4.
int CKzLutParamMCH::Reinit(unsigned n, unsigned c, unsigned* s, unsigned b)
{
    if (!BitsOk(b) || n > kMaxCounts || c > kMaxCounts) return KZ_ERR_FAILED;
    if (s && c != 0) {
        u64 sum = 0;
        for (unsigned k = 0; k < n; ++k) sum += s[k];
        if (sum != c) return KZ_ERR_FAILED;
    }
    // Everything new is allocated before any member changes, so a failure returns with the object
    // untouched.
    unsigned* mn = NewArray<unsigned>(n);
    unsigned* mx = NewArray<unsigned>(n);
    double* g = NewArray<double>(n);
    // The counts array is replaced only when the channel or component count changes; otherwise
    // m_puiComp is reused and overwritten in place from s.
    const bool newCounts = c != m_uiCompCount || n != m_uiChannelCount;
    unsigned* counts = newCounts ? NewArray<unsigned>(n) : m_puiComp;
    // With n = 0 every NewArray returns null legitimately, so allocation failure is only tested
    // when n > 0.
    if (n && (!mn || !mx || !g || !counts)) {
        delete[] mn, delete[] mx, delete[] g;
        if (newCounts) delete[] counts;
        return KZ_ERR_OUT_OF_MEMORY;
    }
    // Without s the counts keep their old values when reused, or stay zero when newly allocated.
    if (s)
        for (unsigned k = 0; k < n; ++k) counts[k] = s[k];
    // Channels that carry their settings over. There are none when the object was never set up.
    // Example: from 4 channels at 8 bits to 6 at 16, channels 0 to 3 have min and max passed
    // through Rescale(v, 8, 16) and keep their gamma, while 4 and 5 get 0, FullValue(16) and 1.0.
    const unsigned keep = m_uiBpc ? std::min(m_uiChannelCount, n) : 0;
    for (unsigned k = 0; k < n; ++k) {
        if (k < keep) {
            mn[k] = Rescale(m_puiMin[k], m_uiBpc, b);
            mx[k] = Rescale(m_puiMax[k], m_uiBpc, b);
            g[k] = m_pdGamma[k];
        } else {
            mn[k] = 0;
            mx[k] = FullValue(b);
            g[k] = 1.0;
        }
    }
    // The old arrays are freed only now because the loop above read them.
    delete[] m_puiMin;
    delete[] m_puiMax;
    delete[] m_pdGamma;
    m_puiMin = mn, m_puiMax = mx, m_pdGamma = g;
    // When counts were reused, c already equals m_uiCompCount, so the count needs no update.
    if (newCounts) {
        delete[] m_puiComp;
        m_puiComp = counts;
        m_uiCompCount = c;
    }
    m_uiChannelCount = n;
    m_uiBpc = b;
    return KZ_OK;
}

bool CKzLutParamMCH::CompareWith(const CKzLutParamMCH& o) const
{
    // The headers are compared first, so the per-channel loop below runs over a channel count that
    // both objects share.
    if (m_uiBpc != o.m_uiBpc || m_uiChannelCount != o.m_uiChannelCount || m_uiCompCount != o.m_uiCompCount ||
        m_iGradient != o.m_iGradient || m_eOutside != o.m_eOutside)
        return false;
    for (unsigned k = 0; k < m_uiChannelCount; ++k) {
        if (GetMin(k) != o.GetMin(k) || GetMax(k) != o.GetMax(k) || GetGamma(k) != o.GetGamma(k)) return false;
        // Component sizes are compared only when both arrays exist; a null array matches anything.
        if (m_puiComp && o.m_puiComp && m_puiComp[k] != o.m_puiComp[k]) return false;
    }
    return true;
}

// Hands out the object's own array, not a copy. It may be null, and Reinit with new counts, Free
// or assignment deletes it.
int CKzLutParamMCH::GetComponentSizes(unsigned** out) const
{
    if (!out) return KZ_ERR_FAILED;
    *out = m_puiComp;
    return KZ_OK;
}

// Out-of-range channels and an empty object read as the neutral range: 0 here, FullValue(m_uiBpc)
// for the max and 1.0 for the gamma.
unsigned CKzLutParamMCH::GetMin(unsigned ch) const { return ch < m_uiChannelCount && m_puiMin ? m_puiMin[ch] : 0; }

unsigned CKzLutParamMCH::GetMax(unsigned ch) const
{
    return ch < m_uiChannelCount && m_puiMax ? m_puiMax[ch] : FullValue(m_uiBpc);
}

double CKzLutParamMCH::GetGamma(unsigned ch) const
{
    return ch < m_uiChannelCount && m_pdGamma ? m_pdGamma[ch] : 1.0;
}

int CKzLutParamMCH::SetMin(unsigned ch, unsigned value)
{
    // Fails for a channel past the count or before any Reinit; the value is clamped to the full
    // value of the current bit depth.
    if (ch >= m_uiChannelCount || !m_puiMin) return KZ_ERR_FAILED;
    m_puiMin[ch] = std::min(value, FullValue(m_uiBpc));
    return KZ_OK;
}

int CKzLutParamMCH::SetMax(unsigned ch, unsigned value)
{
    if (ch >= m_uiChannelCount || !m_puiMax) return KZ_ERR_FAILED;
    m_puiMax[ch] = std::min(value, FullValue(m_uiBpc));
    return KZ_OK;
}

int CKzLutParamMCH::SetGamma(unsigned ch, double gamma)
{
    if (ch >= m_uiChannelCount || !m_pdGamma) return KZ_ERR_FAILED;
    // The gamma is stored unchecked; zero or negative values are accepted.
    m_pdGamma[ch] = gamma;
    return KZ_OK;
}

int CKzLutParamMCH::SetGradient(int gradient)
{
    // The gradient and the outside mode are stored without checks and always succeed.
    m_iGradient = gradient;
    return KZ_OK;
}

int CKzLutParamMCH::SetOutside(EKzLutOutside outside)
{
    m_eOutside = outside;
    return KZ_OK;
}

bool CKzLutParamMCH::IsUnit() const
{
    // An object with no channels counts as unit. Otherwise every channel needs min 0, max
    // FullValue(m_uiBpc) and gamma 1. The gradient and outside mode are not considered.
    if (!m_uiChannelCount || !m_puiMin || !m_puiMax || !m_pdGamma) return true;
    for (unsigned k = 0; k < m_uiChannelCount; ++k)
        if (m_puiMin[k] != 0 || m_puiMax[k] != FullValue(m_uiBpc) || m_pdGamma[k] != 1.0) return false;
    return true;
}

void CKzLutParamMCH::SetUnit()
{
    // Does nothing on an empty object; the gradient and outside mode are left as they are.
    if (!m_puiMin || !m_puiMax || !m_pdGamma) return;
    for (unsigned k = 0; k < m_uiChannelCount; ++k) {
        m_puiMin[k] = 0;
        m_puiMax[k] = FullValue(m_uiBpc);
        m_pdGamma[k] = 1.0;
    }
}

int CKzLutParamMCH::SaveToLiteVariant(CKzLiteVariantW& w) const
{
    // Record order is what the load relies on: the counts, then one unnamed level per channel
    // holding its component size, then the bit depth, then one unnamed level per channel holding
    // min, max and gamma. Neither the outside mode nor the gradient is written.
    if (const int rc = w.LevelBegin(L"CKzLutParamMCH"); rc != KZ_OK) return kzlutparam::LevelRefused(rc);
    w.Set(1, L"version");
    w.Set(m_uiChannelCount, L"m_uiChannelCount");
    w.Set(m_uiCompCount, L"m_uiCompCount");
    for (unsigned k = 0; k < m_uiChannelCount; ++k) {
        // A refused level skips that channel's record and does not stop the save; the final status
        // comes from Written.
        if (w.LevelBegin(L"") != KZ_OK) continue;
        w.Set(m_puiComp ? m_puiComp[k] : 0u, L"puiComp");
        w.LevelEnd();
    }
    w.Set(m_uiBpc, L"m_uiBpc");
    for (unsigned k = 0; k < m_uiChannelCount; ++k) {
        if (w.LevelBegin(L"") != KZ_OK) continue;
        w.Set(GetMin(k), L"uiMin");
        w.Set(GetMax(k), L"uiMax");
        w.Set(GetGamma(k), L"dGamma");
        w.LevelEnd();
    }
    w.LevelEnd();
    return kzlutparam::Written(w);
}

int CKzLutParamMCH::LoadFromLiteVariant(CKzLiteVariantR& r)
{
    if (const int rc = r.LevelBegin(L"CKzLutParamMCH"); rc != KZ_OK) return kzlutparam::LevelRefused(rc);
    // All headers are read before anything is checked, so a bad record changes nothing.
    const unsigned n = r.Get(L"m_uiChannelCount", 0u);
    const unsigned bits = r.Get(L"m_uiBpc", 0u);
    const unsigned c = r.Get(L"m_uiCompCount", 0u);
    // Checked before the fixed array below is indexed by channel.
    if (n > kMaxCounts) {
        r.LevelEnd();
        return KZ_ERR_FAILED;
    }
    unsigned counts[kMaxCounts] = {};
    // The first pass takes unnamed levels 0 to n-1 as component sizes and returns false at the
    // first level past them.
    int rc = kzlutparam::ForEachUnnamedLevel(r, [&](unsigned i) {
        if (i >= n) return false;
        counts[i] = r.Get(L"puiComp", 0u);
        return true;
    });
    // Reinit validates the bits, the limits and the size sum. Every failure except missing memory
    // is reported as KZ_ERR_FAILED, and the level is closed on every path.
    if (rc == KZ_OK) rc = Reinit(n, c, counts, bits);
    if (rc != KZ_OK) {
        r.LevelEnd();
        return rc == KZ_ERR_OUT_OF_MEMORY ? rc : KZ_ERR_FAILED;
    }
    // A missing uiMax defaults to the full value of the stored bit depth.
    const unsigned full = FullValue(bits);
    // The second pass skips the n count levels and maps level i to channel i - n; with n = 2,
    // levels 2 and 3 fill channels 0 and 1. Loaded values are not clamped as SetMin and SetMax
    // clamp them.
    rc = kzlutparam::ForEachUnnamedLevel(r, [&](unsigned i) {
        if (i < n) return true;
        const unsigned k = i - n;
        if (k >= n) return false;
        m_puiMin[k] = r.Get(L"uiMin", 0u);
        m_puiMax[k] = r.Get(L"uiMax", full);
        m_pdGamma[k] = r.Get(L"dGamma", 1.0);
        return true;
    });
    r.LevelEnd();
    return rc;
}

// ---- CKzLutParamRGB ---------------------------------------------------------------

CKzLutParamRGB::CKzLutParamRGB() { Init(); }

CKzLutParamRGB::CKzLutParamRGB(unsigned bits)
{
    Init();
    // The result is not checked; when the bits are refused, m_uiBpc stays 0.
    Reinit(bits);
}

void CKzLutParamRGB::Init()
{
    // A bit depth of 0 marks the object as unset, so the next Reinit writes a full identity range.
    m_uiBpc = 0;
    for (int i = 0; i < 3; ++i) {
        m_uiMin[i] = m_uiMax[i] = m_uiMaxDst[i] = 0;
        m_dGamma[i] = 1.0;
    }
}

// The arrays are fixed-size, so only the bit depth is cleared. The next Reinit then resets every
// range as for a new object.
void CKzLutParamRGB::Free() { m_uiBpc = 0; }

int CKzLutParamRGB::Reinit(unsigned b)
{
    // The unset case writes the identity for b: min 0, and max and max-destination FullValue(b).
    // This happens even when b is then refused below.
    if (m_uiBpc == 0) {
        for (int i = 0; i < 3; ++i) {
            m_uiMin[i] = 0;
            m_uiMax[i] = m_uiMaxDst[i] = FullValue(b);
            m_dGamma[i] = 1.0;
        }
    }
    if (!BitsOk(b)) return KZ_ERR_FAILED;
    // Moving from 8 to 16 bits passes each min, max and max-destination through Rescale(v, 8, 16).
    // The gamma is kept, and equal bits change nothing.
    if (m_uiBpc != 0 && m_uiBpc != b) {
        for (int i = 0; i < 3; ++i) {
            m_uiMin[i] = Rescale(m_uiMin[i], m_uiBpc, b);
            m_uiMax[i] = Rescale(m_uiMax[i], m_uiBpc, b);
            m_uiMaxDst[i] = Rescale(m_uiMaxDst[i], m_uiBpc, b);
        }
    }
    m_uiBpc = b;
    return KZ_OK;
}

bool CKzLutParamRGB::CompareWith(const CKzLutParamRGB& o) const
{
    // Unlike the multichannel class, the destination maxima are part of the comparison.
    if (m_uiBpc != o.m_uiBpc) return false;
    for (int i = 0; i < 3; ++i)
        if (m_uiMin[i] != o.m_uiMin[i] || m_uiMax[i] != o.m_uiMax[i] || m_uiMaxDst[i] != o.m_uiMaxDst[i] ||
            m_dGamma[i] != o.m_dGamma[i])
            return false;
    return true;
}

unsigned CKzLutParamRGB::GetMin(unsigned i) const { return i < 3 ? m_uiMin[i] : 0; }
unsigned CKzLutParamRGB::GetMax(unsigned i) const { return i < 3 ? m_uiMax[i] : FullValue(m_uiBpc); }
unsigned CKzLutParamRGB::GetMaxDst(unsigned i) const { return i < 3 ? m_uiMaxDst[i] : FullValue(m_uiBpc); }

unsigned CKzLutParamRGB::GetMaxDst(unsigned i, unsigned bits) const
{
    const u32 full = FullValue(bits);
    const u32 own = FullValue(m_uiBpc);
    // Returns the full value for bits when the index is out of range or the object is unset, which
    // also avoids dividing by zero. Otherwise the destination max is scaled by full/own; a
    // max-destination equal to its own full value maps to exactly FullValue(bits).
    if (i > 2 || own == 0) return full;
    return kzlutparam::RoundU32(double(full) * (double(m_uiMaxDst[i]) / double(own)));
}

double CKzLutParamRGB::GetGamma(unsigned i) const { return i < 3 ? m_dGamma[i] : 1.0; }

int CKzLutParamRGB::SetMin(unsigned i, unsigned v)
{
    if (i > 2) return KZ_ERR_FAILED;
    m_uiMin[i] = std::min(v, FullValue(m_uiBpc));
    return KZ_OK;
}

int CKzLutParamRGB::SetMax(unsigned i, unsigned v)
{
    if (i > 2) return KZ_ERR_FAILED;
    m_uiMax[i] = std::min(v, FullValue(m_uiBpc));
    return KZ_OK;
}

int CKzLutParamRGB::SetMaxDst(unsigned i, unsigned v)
{
    if (i > 2) return KZ_ERR_FAILED;
    // Clamped, like SetMin and SetMax, to the current full value.
    m_uiMaxDst[i] = std::min(v, FullValue(m_uiBpc));
    return KZ_OK;
}

int CKzLutParamRGB::SetGamma(unsigned i, double g)
{
    if (i > 2) return KZ_ERR_FAILED;
    m_dGamma[i] = g;
    return KZ_OK;
}

bool CKzLutParamRGB::IsUnit() const
{
    // Unit also requires each destination max to equal its max, which is then the full value.
    for (int i = 0; i < 3; ++i)
        if (m_uiMin[i] != 0 || m_uiMax[i] != FullValue(m_uiBpc) || m_uiMaxDst[i] != m_uiMax[i] || m_dGamma[i] != 1.0)
            return false;
    return true;
}

void CKzLutParamRGB::SetUnit()
{
    for (int i = 0; i < 3; ++i) {
        m_uiMin[i] = 0;
        m_uiMax[i] = m_uiMaxDst[i] = FullValue(m_uiBpc);
        m_dGamma[i] = 1.0;
    }
}

// Writes the bit depth and three unnamed levels of min, max and gamma; the destination maxima are
// not written.
int CKzLutParamRGB::SaveToLiteVariant(CKzLiteVariantW& w) const
{
    if (const int rc = w.LevelBegin(L"CKzLutParamRGB"); rc != KZ_OK) return kzlutparam::LevelRefused(rc);
    w.Set(1, L"version");
    w.Set(m_uiBpc, L"m_uiBpc");
    for (int i = 0; i < 3; ++i) {
        if (w.LevelBegin(L"") != KZ_OK) continue;
        w.Set(m_uiMin[i], L"uiMin");
        w.Set(m_uiMax[i], L"uiMax");
        w.Set(m_dGamma[i], L"dGamma");
        w.LevelEnd();
    }
    w.LevelEnd();
    return kzlutparam::Written(w);
}

int CKzLutParamRGB::LoadFromLiteVariant(CKzLiteVariantR& r)
{
    if (const int rc = r.LevelBegin(L"CKzLutParamRGB"); rc != KZ_OK) return kzlutparam::LevelRefused(rc);
    const unsigned bits = r.Get(L"m_uiBpc", 0u);
    // Stored bits this class refuses leave the object as it was.
    if (!BitsOk(bits)) {
        r.LevelEnd();
        return KZ_ERR_FAILED;
    }
    // The bits were checked above, so this cannot fail. An unset object gets destination maxima of
    // FullValue(bits); a set one with other bits has them rescaled. Either way they survive the
    // load, since no record holds them.
    Reinit(bits);
    const unsigned full = FullValue(m_uiBpc);
    // At most three levels are taken. Missing keys default to min 0, max full and gamma 1.
    const int rc = kzlutparam::ForEachUnnamedLevel(r, [&](unsigned i) {
        if (i >= 3) return false;
        m_uiMin[i] = r.Get(L"uiMin", 0u);
        m_uiMax[i] = r.Get(L"uiMax", full);
        m_dGamma[i] = r.Get(L"dGamma", 1.0);
        return true;
    });
    r.LevelEnd();
    return rc;
}
