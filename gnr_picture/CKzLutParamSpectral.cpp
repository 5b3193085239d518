// LUT parameter classes of spectral pictures. The three classes share their
// shape handling, comparison and lite-variant form through a view of their
// members (Parts), which differ only in the colour and group-size arrays.
#include "gnr_picture/CKzLutParam.h"

#include "gnr_picture/KzLutColour.h"
#include "gnr_picture/KzLutParamLite.h"
#include "gnr_system/CKzLiteVariant.h"

#include <algorithm>
#include <new>

namespace kzlutparam {

// The kind decides which optional arrays the view carries and whether the slot count uses the node
// count or a single slot.
enum Kind { kTrueColor, kCustomColor, kGrouped };

// The members of one object.
struct Parts {
    Kind kind;
    // The reference members bind to the object's own fields, so writing through a view changes the
    // object; a view must not outlive its object.
    unsigned& bpc;
    unsigned* nodes;  // node or group count; null for the true-colour class
    unsigned& spectral;
    unsigned& channels;
    unsigned& comps;
    // These are references to the object's pointers, so replacing an array through the view
    // replaces the object's pointer too.
    unsigned*& counts;
    double*& offsets;
    double*& gains;
    // The optional arrays are reached through pointers to the members, so a null pointer here
    // means the class has no such array at all, not an empty one.
    unsigned** colours;     // null for the true-colour class
    unsigned** groupSizes;  // grouped class only
    double& gamma;

    // A class without a node member reads as 0 nodes.
    unsigned Nodes() const { return nodes ? *nodes : 0; }
};

} // namespace kzlutparam

using kzlutparam::Parts;
using kzlutparam::Kind;
using kzlutparam::kTrueColor;
using kzlutparam::kCustomColor;
using kzlutparam::kGrouped;

namespace {

constexpr unsigned kMaxCounts = CKzLutParamMCH::kMaxCounts;
// Also used as a mask that keeps the low 24 bits of a stored colour.
constexpr unsigned kWhite = 0x00FFFFFFu;

unsigned SlotCount(Kind kind, unsigned nodes, unsigned spectral, unsigned channels)
{
    // Gives one slot per node, or a single slot for the true-colour kind, plus one per
    // non-spectral channel. Three nodes with 10 channels, 8 of them spectral, give 3 + 2 = 5
    // slots; the true-colour kind with the same shape gives 3. The caller must ensure channels is
    // at least spectral.
    return (kind == kTrueColor ? 1 : nodes) + channels - spectral;
}

unsigned Slots(const Parts& p)
{
    // Guards the unsigned subtraction in SlotCount.
    if (p.channels < p.spectral) return 0;
    return SlotCount(p.kind, p.Nodes(), p.spectral, p.channels);
}

template <class T>
T* NewArray(unsigned n, T fill)
{
    // A null result means either n was 0 or the allocation failed; callers check n to tell them
    // apart.
    if (!n) return nullptr;
    T* a = new (std::nothrow) T[n];
    if (a) std::fill(a, a + n, fill);
    return a;
}

template <class T>
bool Dup(T*& out, const T* src, unsigned n)
{
    // Out is cleared first so every output can be deleted whatever the results were; nothing to
    // copy counts as success.
    out = nullptr;
    if (!n || !src) return true;
    out = new (std::nothrow) T[n];
    if (!out) return false;
    std::copy(src, src + n, out);
    return true;
}

void Release(Parts& p)
{
    // Frees every owned array and zeroes the shape, but keeps the bit depth and gamma.
    delete[] p.counts;
    delete[] p.offsets;
    delete[] p.gains;
    p.counts = nullptr;
    p.offsets = p.gains = nullptr;
    if (p.colours) {
        delete[] *p.colours;
        *p.colours = nullptr;
    }
    if (p.groupSizes) {
        delete[] *p.groupSizes;
        *p.groupSizes = nullptr;
    }
    p.spectral = p.channels = p.comps = 0;
    if (p.nodes) *p.nodes = 0;
}

void Empty(Parts& p)
{
    // Drops pointers without freeing them, so it is only for construction.
    p.bpc = p.spectral = p.channels = p.comps = 0;
    if (p.nodes) *p.nodes = 0;
    p.counts = nullptr;
    p.offsets = p.gains = nullptr;
    if (p.colours) *p.colours = nullptr;
    if (p.groupSizes) *p.groupSizes = nullptr;
    p.gamma = 1.0;
}

unsigned SpectralComponents(const unsigned* counts, unsigned spectral)
{
    // Sums the sizes of the first spectral channels in 64 bits and saturates at UINT32_MAX. It
    // gives 0 for null counts, and the counts must hold at least spectral entries.
    u64 n = 0;
    if (counts)
        for (unsigned k = 0; k < spectral; ++k) n += counts[k];
    return unsigned(std::min<u64>(n, UINT32_MAX));
}

// Takes every member of src (same class). Throws std::bad_alloc, with d left
// as it was, when the copies cannot be made.
void Assign(Parts& d, const Parts& s)
{
    // The arrays are sized from the source: offsets and gains by its slot count, counts by its
    // channel count, and colours and group sizes by its node count.
    const unsigned slots = Slots(s);
    const unsigned nodes = s.Nodes();
    unsigned *counts, *colours = nullptr, *sizes = nullptr;
    double *off, *gain;
    // Every copy is attempted (each result is released below either way).
    bool ok =
        (int(Dup(counts, s.counts, s.channels)) & int(Dup(off, s.offsets, slots)) & int(Dup(gain, s.gains, slots))) != 0;
    // The optional arrays are copied only when the class has them; both views are of one class, so
    // d has the same members. The &= still runs Dup every time.
    if (s.colours) ok &= Dup(colours, *s.colours, nodes);
    if (s.groupSizes) ok &= Dup(sizes, *s.groupSizes, nodes);
    if (!ok) {
        delete[] counts, delete[] off, delete[] gain, delete[] colours, delete[] sizes;
        throw std::bad_alloc();
    }
    // The destination is released only after every copy exists; this gives the strong guarantee
    // stated above.
    Release(d);
    d.gamma = s.gamma;
    d.bpc = s.bpc;
    d.spectral = s.spectral;
    d.channels = s.channels;
    d.comps = s.comps;
    if (d.nodes) *d.nodes = nodes;
    d.counts = counts, d.offsets = off, d.gains = gain;
    if (d.colours) *d.colours = colours;
    if (d.groupSizes) *d.groupSizes = sizes;
}

// Takes S spectral channels out of K channels, plus nodes or groups, their group sizes, the
// component counts and the bits.
int Reinit(Parts& p, unsigned nodes, const unsigned* groupSizes, unsigned S, unsigned K, unsigned comps,
           const unsigned* compSizes, unsigned bits)
{
    // Only a lower bound applies to the bits here, unlike the multichannel class. Every refusal
    // returns before any member changes.
    if (bits < 8 || S > K || K > kMaxCounts || comps > kMaxCounts || nodes > kMaxCounts) return KZ_ERR_FAILED;
    if (compSizes && comps != 0) {
        u64 sum = 0;
        for (unsigned k = 0; k < K; ++k) sum += compSizes[k];
        if (sum != comps) return KZ_ERR_FAILED;
    }
    // The coloured kinds get at most one node per spectral channel; for example, 12 nodes over 8
    // spectral channels become 8.
    if (p.kind != kTrueColor) nodes = std::min(nodes, S);
    const bool newCounts = comps != p.comps || K != p.channels;
    // These are the sizes the counts array will hold afterwards: the new ones, the reused old
    // ones, or null for a fresh zero array. When fresh counts come without sizes, spectralComps is
    // 0 and any group size is refused below.
    const unsigned* after = compSizes ? compSizes : newCounts ? nullptr : p.counts;
    const unsigned spectralComps = SpectralComponents(after, S);
    const unsigned slots = SlotCount(p.kind, nodes, S, K);
    // The existing offsets, gains, colours and group sizes survive only when the slot layout is
    // unchanged. That needs the same number of non-spectral channels, the same node count for
    // coloured kinds and an object set up before. Eight spectral plus two extra becoming 12 plus
    // two keeps them; eight plus three does not. Kept values are not rescaled for new bits.
    const bool keep = (p.offsets || Slots(p) == 0) && p.channels >= p.spectral && K - S == p.channels - p.spectral &&
                      (p.kind == kTrueColor || nodes == p.Nodes()) && p.bpc != 0;
    // Group sizes are needed when groups exist and either the layout is rebuilt or the caller
    // passes new sizes.
    const bool takeSizes = p.kind == kGrouped && nodes > 0 && (!keep || groupSizes);
    if (takeSizes) {
        if (!groupSizes) return KZ_ERR_FAILED;
        u64 sum = 0;
        for (unsigned g = 0; g < nodes; ++g) {
            // Each group needs at least one component, and the total may not exceed the spectral
            // components. Groups {2, 2, 3} need at least 7.
            if (groupSizes[g] == 0) return KZ_ERR_FAILED;
            sum += groupSizes[g];
        }
        if (sum > spectralComps) return KZ_ERR_FAILED;
    }

    // Everything new is allocated before anything changes.
    unsigned* counts = newCounts ? NewArray<unsigned>(K, 0) : p.counts;
    // A kept layout reuses the object's arrays; a new one starts at offset 0 and gain 1 in every
    // slot.
    double* off = keep ? p.offsets : NewArray<double>(slots, 0.0);
    double* gain = keep ? p.gains : NewArray<double>(slots, 1.0);
    // Colours are reallocated, filled with kWhite, only when the layout is rebuilt for a class
    // that has them.
    unsigned* colours = p.colours && !keep ? NewArray<unsigned>(nodes, kWhite) : nullptr;
    // A fresh array of ones is made unless a kept group-size array can take the caller's sizes in
    // place.
    unsigned* sizes = takeSizes && !(keep && p.groupSizes && *p.groupSizes) ? NewArray<unsigned>(nodes, 1u) : nullptr;
    // Each allocation counts as failed only when it was requested for a non-zero size, because
    // NewArray also returns null for zero.
    const bool failed = (newCounts && K && !counts) || (!keep && slots && (!off || !gain)) ||
                        (p.colours && !keep && nodes && !colours) ||
                        (takeSizes && !(keep && p.groupSizes && *p.groupSizes) && !sizes);
    if (failed) {
        if (newCounts) delete[] counts;
        // When kept, off and gain are the object's live arrays and must not be freed.
        if (!keep) delete[] off, delete[] gain;
        delete[] colours;
        delete[] sizes;
        return KZ_ERR_OUT_OF_MEMORY;
    }
    if (newCounts) {
        delete[] p.counts;
        p.counts = counts;
        p.comps = comps;
    }
    // Copies into the counts array whether it is new or reused.
    if (compSizes)
        for (unsigned k = 0; k < K; ++k) p.counts[k] = compSizes[k];
    // A rebuilt layout drops the old colours and group sizes; the group sizes come back below from
    // sizes.
    if (!keep) {
        delete[] p.offsets;
        delete[] p.gains;
        p.offsets = off;
        p.gains = gain;
        if (p.colours) {
            delete[] *p.colours;
            *p.colours = colours;
        }
        if (p.groupSizes) {
            delete[] *p.groupSizes;
            *p.groupSizes = nullptr;
        }
    }
    // The caller's group sizes go into either the new array or the kept one.
    if (p.groupSizes) {
        if (sizes) {
            delete[] *p.groupSizes;
            *p.groupSizes = sizes;
        }
        if (takeSizes) std::copy(groupSizes, groupSizes + nodes, *p.groupSizes);
    }
    // The component count changed only with new counts; otherwise it already matched.
    p.bpc = bits;
    p.channels = K;
    p.spectral = S;
    if (p.nodes) *p.nodes = nodes;
    return KZ_OK;
}

bool Compare(const Parts& a, const Parts& b)
{
    // Only members in the view are compared, so the true-colour class's gradient is not.
    if (a.bpc != b.bpc || a.spectral != b.spectral || a.channels != b.channels || a.comps != b.comps ||
        a.gamma != b.gamma || a.Nodes() != b.Nodes())
        return false;
    const unsigned slots = Slots(a);
    if (slots != Slots(b)) return false;
    for (unsigned i = 0; i < slots; ++i) {
        // Missing arrays read as offset 0 and gain 1, so a null array equals one holding only
        // neutral values.
        const double oa = a.offsets ? a.offsets[i] : 0.0, ob = b.offsets ? b.offsets[i] : 0.0;
        const double ga = a.gains ? a.gains[i] : 1.0, gb = b.gains ? b.gains[i] : 1.0;
        if (oa != ob || ga != gb) return false;
    }
    for (unsigned i = 0; i < a.Nodes(); ++i) {
        // Colours and group sizes are compared only where both objects have them; a null array
        // matches anything.
        if (a.colours && *a.colours && *b.colours && (*a.colours)[i] != (*b.colours)[i]) return false;
        if (a.groupSizes && *a.groupSizes && *b.groupSizes && (*a.groupSizes)[i] != (*b.groupSizes)[i]) return false;
    }
    // Counts are likewise compared only when both exist.
    if (a.counts && b.counts)
        for (unsigned k = 0; k < a.channels; ++k)
            if (a.counts[k] != b.counts[k]) return false;
    return true;
}

bool IsUnit(const Parts& p)
{
    // Unit means gamma 1 and every slot at gain 1 and offset 0. Colours and group sizes do not
    // matter, and with no slot arrays only the gamma counts.
    if (p.gamma != 1.0) return false;
    if (!p.offsets || !p.gains) return true;
    for (unsigned i = 0; i < Slots(p); ++i)
        if (p.gains[i] != 1.0 || p.offsets[i] != 0.0) return false;
    return true;
}

void SetUnit(Parts& p)
{
    // The gamma is reset even when there are no slot arrays.
    p.gamma = 1.0;
    if (!p.offsets || !p.gains) return;
    for (unsigned i = 0; i < Slots(p); ++i) {
        p.gains[i] = 1.0;
        p.offsets[i] = 0.0;
    }
}

const wchar_t* ClassName(Kind k)
{
    // Load opens the level under this name, so a record saved by one kind is refused by another.
    return k == kTrueColor ? L"CKzLutParamSpectralTrueColor"
                           : k == kCustomColor ? L"CKzLutParamSpectralCustomColor" : L"CKzLutParamSpectralGrouped";
}

void UnnamedU32(CKzLiteVariantW& w, unsigned v, const wchar_t* name)
{
    // A refused level silently drops the value; the writer's final state reports it.
    if (w.LevelBegin(L"") != KZ_OK) return;
    w.Set(v, name);
    w.LevelEnd();
}

// A writer that fails to grow refuses every later record; the save then
// reports it at the end.
int Save(const Parts& p, CKzLiteVariantW& w)
{
    // Load depends on this order of unnamed levels: K channel counts, then the group sizes
    // (grouped kind), then after the gamma the node or group colours, then the slots.
    if (const int rc = w.LevelBegin(ClassName(p.kind)); rc != KZ_OK) return kzlutparam::LevelRefused(rc);
    w.Set(1, L"version");
    w.Set(p.bpc, L"m_uiBpc");
    w.Set(p.channels, L"m_uiChannelCount");
    // The node count is stored under a different key for each coloured kind, and the true-colour
    // kind stores none.
    if (p.kind == kCustomColor) w.Set(p.Nodes(), L"m_uiNodeCount");
    if (p.kind == kGrouped) w.Set(p.Nodes(), L"m_uiGroupCount");
    w.Set(p.comps, L"m_uiCompCount");
    for (unsigned k = 0; k < p.channels; ++k) UnnamedU32(w, p.counts ? p.counts[k] : 0u, L"puiComp");
    if (p.kind == kGrouped)
        for (unsigned g = 0; g < p.Nodes(); ++g)
            UnnamedU32(w, *p.groupSizes ? (*p.groupSizes)[g] : 1u, L"uiGroupSize");
    w.Set(p.spectral, L"m_uiSpectralChannelCount");
    w.Set(p.gamma, L"dGamma");
    if (p.colours)
        for (unsigned g = 0; g < p.Nodes(); ++g) UnnamedU32(w, *p.colours ? (*p.colours)[g] : kWhite, L"uiColor");
    for (unsigned i = 0; i < Slots(p); ++i) {
        // Each slot writes a gain and an offset in one unnamed level.
        if (w.LevelBegin(L"") != KZ_OK) continue;
        w.Set(p.gains ? p.gains[i] : 1.0, L"dGain");
        w.Set(p.offsets ? p.offsets[i] : 0.0, L"dOffset");
        w.LevelEnd();
    }
    w.LevelEnd();
    return kzlutparam::Written(w);
}

// Every header is read before Reinit, so a refused record leaves the object as it was, gamma
// included.
int Load(Parts& p, CKzLiteVariantR& r)
{
    if (const int rc = r.LevelBegin(ClassName(p.kind)); rc != KZ_OK) return kzlutparam::LevelRefused(rc);
    const unsigned S = r.Get(L"m_uiSpectralChannelCount", 0u);
    const unsigned K = r.Get(L"m_uiChannelCount", 0u);
    const unsigned comps = r.Get(L"m_uiCompCount", 0u);
    const unsigned bits = r.Get(L"m_uiBpc", 0u);
    const unsigned N = p.kind == kCustomColor ? r.Get(L"m_uiNodeCount", 0u)
                       : p.kind == kGrouped   ? r.Get(L"m_uiGroupCount", 0u)
                                              : 0u;
    // These bounds guard the fixed arrays below. The spectral count is left to Reinit, which
    // refuses S > K.
    if (K > kMaxCounts || N > kMaxCounts) {
        r.LevelEnd();
        return KZ_ERR_FAILED;
    }
    // Unnamed levels: K channel counts, G group sizes (grouped), then after
    // the gamma N node or G group colours, then the slots.
    const unsigned sizeLevels = p.kind == kGrouped ? N : 0;
    unsigned counts[kMaxCounts] = {};
    unsigned sizes[kMaxCounts];
    std::fill(sizes, sizes + kMaxCounts, 1u);
    // The first pass reads the levels before the gamma. With K = 10 and three groups, levels 0 to
    // 9 are counts and 10 to 12 are group sizes; the first level past them returns false.
    int rc = kzlutparam::ForEachUnnamedLevel(r, [&](unsigned i) {
        if (i < K)
            counts[i] = r.Get(L"puiComp", 0u);
        else if (i - K < sizeLevels)
            sizes[i - K] = r.Get(L"uiGroupSize", 1u);
        else
            return false;
        return true;
    });
    // Counts and sizes are always non-null here, so the size sum is checked whenever comps is not
    // 0, and the grouped kind always takes the stored sizes.
    if (rc == KZ_OK) rc = Reinit(p, N, sizes, S, K, comps, counts, bits);
    if (rc != KZ_OK) {
        r.LevelEnd();
        return rc == KZ_ERR_OUT_OF_MEMORY ? rc : KZ_ERR_FAILED;
    }
    // Read only after Reinit succeeded, so a refused record keeps the old gamma.
    p.gamma = r.Get(L"dGamma", 1.0);
    // The indices continue the stored layout. In the example above, colours take levels 13 to 15
    // and slots start at 16.
    const unsigned colourBase = K + sizeLevels;
    const unsigned colourLevels = p.kind == kTrueColor ? 0 : N;
    const unsigned slotBase = colourBase + colourLevels;
    // Reinit may have capped the node count below the stored N, so the slot count comes from the
    // object; surplus colour levels are skipped by the Nodes() test below.
    const unsigned slots = Slots(p);
    rc = kzlutparam::ForEachUnnamedLevel(r, [&](unsigned i) {
        if (i < colourBase) return true;
        if (i < slotBase) {
            if (p.colours && *p.colours && i - colourBase < p.Nodes())
                (*p.colours)[i - colourBase] = r.Get(L"uiColor", kWhite);
            return true;
        }
        const unsigned s = i - slotBase;
        if (s >= slots) return false;
        // Reinit has allocated or kept arrays for these slots, and s is already bounded by the
        // slot count.
        p.gains[s] = r.Get(L"dGain", 1.0);
        p.offsets[s] = r.Get(L"dOffset", 0.0);
        return true;
    });
    r.LevelEnd();
    return rc;
}

// A missing array or an index past the slot count returns the neutral value.
double GetSlot(const double* a, unsigned slots, unsigned i, double neutral) { return a && i < slots ? a[i] : neutral; }

int SetSlot(double* a, unsigned slots, unsigned i, double v)
{
    // Fails without writing when the array is missing or the index is past the slot count.
    if (!a || i >= slots) return KZ_ERR_FAILED;
    a[i] = v;
    return KZ_OK;
}

} // namespace

// ---- the three classes -----------------------------------------------------------

Parts CKzLutParamSpectralTrueColor::parts() const
{
    // The const_cast lets const members build the shared view; the const callers, namely Compare,
    // Save, IsUnit and the slot getters, only read through it.
    auto& m = const_cast<CKzLutParamSpectralTrueColor&>(*this);
    // This kind has no node, colour or group-size members, so those are null and Nodes() is 0.
    return Parts{kTrueColor, m.m_uiBpc,   nullptr, m.m_uiSpectralChannelCount, m.m_uiChannelCount, m.m_uiCompCount,
                 m.m_puiComp, m.m_pdOffset, m.m_pdGain, nullptr, nullptr, m.m_dGamma};
}

Parts CKzLutParamSpectralCustomColor::parts() const
{
    auto& m = const_cast<CKzLutParamSpectralCustomColor&>(*this);
    // No group sizes for this kind.
    return Parts{kCustomColor, m.m_uiBpc,     &m.m_uiNodeCount, m.m_uiSpectralChannelCount,
                 m.m_uiChannelCount, m.m_uiCompCount, m.m_puiComp, m.m_pdOffset, m.m_pdGain,
                 &m.m_puiColor, nullptr, m.m_dGamma};
}

Parts CKzLutParamSpectralGrouped::parts() const
{
    auto& m = const_cast<CKzLutParamSpectralGrouped&>(*this);
    return Parts{kGrouped,           m.m_uiBpc,       &m.m_uiGroupCount, m.m_uiSpectralChannelCount,
                 m.m_uiChannelCount, m.m_uiCompCount, m.m_puiComp,       m.m_pdOffset,
                 m.m_pdGain,         &m.m_puiColor,   &m.m_puiGroupSize, m.m_dGamma};
}

// What the three classes share.
#define KZ_SPECTRAL_COMMON(Class)                                                                    \
    Class::Class(const Class& other) : Class() { *this = other; }                                  \
    Class::~Class() { Free(); }                                                                      \
    void Class::Free()                                                                               \
    {                                                                                                \
        Parts p = parts();                                                                           \
        Release(p);                                                                                  \
    }                                                                                                \
    Class& Class::operator=(const Class& o)                                                          \
    {                                                                                                \
        if (this == &o) return *this;                                                                \
        Parts d = parts();                                                                           \
        Assign(d, o.parts());                                                                        \
        return *this;                                                                                \
    }                                                                                                \
    int Class::GetComponentSizes(unsigned** out) const                                               \
    {                                                                                                \
        if (!out) return KZ_ERR_FAILED;                                                              \
        *out = m_puiComp;                                                                            \
        return KZ_OK;                                                                                \
    }                                                                                                \
    unsigned Class::GetSpectralComponentCount() const                                                \
    {                                                                                                \
        return SpectralComponents(m_puiComp, std::min(m_uiSpectralChannelCount, m_uiChannelCount));  \
    }                                                                                                \
    unsigned Class::GetSlotCount() const { return m_pdOffset && m_pdGain ? Slots(parts()) : 0; }     \
    double Class::GetOffset(unsigned i) const { return GetSlot(m_pdOffset, GetSlotCount(), i, 0.0); } \
    double Class::GetGain(unsigned i) const { return GetSlot(m_pdGain, GetSlotCount(), i, 1.0); }     \
    int Class::SetOffset(unsigned i, double v) { return SetSlot(m_pdOffset, GetSlotCount(), i, v); }  \
    int Class::SetGain(unsigned i, double v) { return SetSlot(m_pdGain, GetSlotCount(), i, v); }      \
    int Class::SetGamma(double g)                                                                    \
    {                                                                                                \
        m_dGamma = g;                                                                                \
        return KZ_OK;                                                                                \
    }                                                                                                \
    bool Class::CompareWith(const Class& o) const { return Compare(parts(), o.parts()); }            \
    bool Class::IsUnit() const { return ::IsUnit(parts()); }                                         \
    void Class::SetUnit()                                                                            \
    {                                                                                                \
        Parts p = parts();                                                                           \
        ::SetUnit(p);                                                                                \
    }                                                                                                \
    int Class::SaveToLiteVariant(CKzLiteVariantW& w) const { return Save(parts(), w); }              \
    int Class::LoadFromLiteVariant(CKzLiteVariantR& r)                                               \
    {                                                                                                \
        Parts p = parts();                                                                           \
        return Load(p, r);                                                                           \
    }

// Each class gets the copy constructor (default construct, then assign), Free, assignment, and the
// slot and gamma accessors. The slot count is 0 unless both slot arrays exist, and the spectral
// component count never reads past the channel count.
KZ_SPECTRAL_COMMON(CKzLutParamSpectralTrueColor)
KZ_SPECTRAL_COMMON(CKzLutParamSpectralCustomColor)
KZ_SPECTRAL_COMMON(CKzLutParamSpectralGrouped)

// ---- true colour ---------------------------------------------------------------------

CKzLutParamSpectralTrueColor::CKzLutParamSpectralTrueColor() { Init(); }

CKzLutParamSpectralTrueColor::CKzLutParamSpectralTrueColor(unsigned spectral, unsigned channels, unsigned comps,
                                                           unsigned* compSizes, unsigned bits)
{
    // Init must run first because Reinit compares against and frees the current arrays.
    Init();
    // Refused arguments leave the object empty; missing memory cannot.
    if (Reinit(spectral, channels, comps, compSizes, bits) == KZ_ERR_OUT_OF_MEMORY) throw std::bad_alloc();
}

void CKzLutParamSpectralTrueColor::Init()
{
    Parts p = parts();
    Empty(p);
    // The gradient lives outside the shared view and starts at -1.
    m_iGradient = -1;
}

int CKzLutParamSpectralTrueColor::Reinit(unsigned spectral, unsigned channels, unsigned comps, unsigned* compSizes,
                                         unsigned bits)
{
    Parts p = parts();
    // This kind has no nodes or group sizes, so its slot count is one plus the non-spectral
    // channels.
    return ::Reinit(p, 0, nullptr, spectral, channels, comps, compSizes, bits);
}

int CKzLutParamSpectralTrueColor::SetGradient(int gradient)
{
    // Stored without checks.
    m_iGradient = gradient;
    return KZ_OK;
}

// ---- custom colours --------------------------------------------------------------------

CKzLutParamSpectralCustomColor::CKzLutParamSpectralCustomColor() { Init(); }

CKzLutParamSpectralCustomColor::CKzLutParamSpectralCustomColor(unsigned nodes, unsigned spectral, unsigned channels,
                                                               unsigned comps, unsigned* compSizes, unsigned bits)
{
    Init();
    // Refused arguments leave the object empty; only missing memory throws.
    if (Reinit(nodes, spectral, channels, comps, compSizes, bits) == KZ_ERR_OUT_OF_MEMORY) throw std::bad_alloc();
}

void CKzLutParamSpectralCustomColor::Init()
{
    Parts p = parts();
    Empty(p);
}

int CKzLutParamSpectralCustomColor::Reinit(unsigned nodes, unsigned spectral, unsigned channels, unsigned comps,
                                           unsigned* compSizes, unsigned bits)
{
    Parts p = parts();
    // There are no group sizes; the node count is capped at the spectral count inside Reinit.
    return ::Reinit(p, nodes, nullptr, spectral, channels, comps, compSizes, bits);
}

unsigned CKzLutParamSpectralCustomColor::GetColor(unsigned i) const
{
    // Returns the stored value unmasked, unlike the grouped class's GetColor.
    return i < m_uiNodeCount && m_puiColor ? m_puiColor[i] : kWhite;
}

void CKzLutParamSpectralCustomColor::SetColor(unsigned i, unsigned c)
{
    // An out-of-range index is ignored silently.
    if (i < m_uiNodeCount && m_puiColor) m_puiColor[i] = c;
}

// The out array must hold m_uiCompCount entries. Node colours are spread over the n spectral
// components, and every entry from n up to the total gets kWhite.
int CKzLutParamSpectralCustomColor::GetCompColors(unsigned* out) const
{
    if (!out) return KZ_ERR_FAILED;
    const unsigned total = m_uiCompCount;
    if (total == 0) return KZ_OK;
    const unsigned n = GetSpectralComponentCount();
    // Nodes count only when the colour array exists.
    const unsigned N = m_puiColor ? m_uiNodeCount : 0;
    if (N == 1) {
        for (unsigned i = 0; i < n && i < total; ++i) out[i] = m_puiColor[0];
    } else if (N > 1 && n > 0) {
        // Node k sits at position step*k. With n = 9 and N = 3, step is 4, so the nodes sit at 0,
        // 4 and 8; segment 0 covers components 0 to 4 and segment 1 covers 5 to 8.
        const double step = double(n - 1) / double(N - 1);
        unsigned next = 0;
        for (unsigned k = 0; k + 1 < N && next < total; ++k) {
            const double pk = step * k, pk1 = step * (k + 1);
            // The last segment always closes on the last spectral component.
            const i64 end = k + 2 == N ? i64(n) - 1 : std::min<i64>(KzTruncToInt64(pk1), i64(n) - 1);
            // Both end colours are masked to their low 24 bits before interpolation.
            const unsigned a = m_puiColor[k] & kWhite, b = m_puiColor[k + 1] & kWhite;
            for (; i64(next) <= end && next < total; ++next) {
                const double d = pk1 - pk;
                i64 w = 0;
                // The weight is the position inside the segment scaled by 70000 and clamped to
                // 0..65536. Component 6 in segment 1 gives (6-4)*70000/4 = 35000, and component 4
                // in segment 0 gives 70000, clamped to 65536.
                if (d > 0) w = std::clamp<i64>(KzTruncToInt64((double(next) - pk) * 70000 / d), 0, 65536);
                out[next] = InterpolateColorHSI8(a, b, int(w));
            }
        }
    }
    for (unsigned i = n; i < total; ++i) out[i] = kWhite;
    return KZ_OK;
}

// ---- grouped ---------------------------------------------------------------------------

CKzLutParamSpectralGrouped::CKzLutParamSpectralGrouped() { Init(); }

CKzLutParamSpectralGrouped::CKzLutParamSpectralGrouped(unsigned groups, unsigned* groupSizes, unsigned spectral,
                                                       unsigned channels, unsigned comps, unsigned* compSizes,
                                                       unsigned bits)
{
    Init();
    // As with the other classes, only missing memory throws.
    if (Reinit(groups, groupSizes, spectral, channels, comps, compSizes, bits) == KZ_ERR_OUT_OF_MEMORY)
        throw std::bad_alloc();
}

void CKzLutParamSpectralGrouped::Init()
{
    Parts p = parts();
    Empty(p);
}

int CKzLutParamSpectralGrouped::Reinit(unsigned groups, unsigned* groupSizes, unsigned spectral, unsigned channels,
                                       unsigned comps, unsigned* compSizes, unsigned bits)
{
    Parts p = parts();
    // With groups, either valid sizes must be passed or the kept layout's sizes are used; missing
    // sizes on a rebuilt layout are refused.
    return ::Reinit(p, groups, groupSizes, spectral, channels, comps, compSizes, bits);
}

int CKzLutParamSpectralGrouped::GetGroupSizes(unsigned** out) const
{
    // Hands out the object's own array, which may be null; Reinit, Free and assignment can replace
    // or delete it.
    if (!out) return KZ_ERR_FAILED;
    *out = m_puiGroupSize;
    return KZ_OK;
}

unsigned CKzLutParamSpectralGrouped::GetColor(unsigned i) const
{
    // Masked to the low 24 bits, though SetColor stores the value unmasked.
    return i < m_uiGroupCount && m_puiColor ? (m_puiColor[i] & kWhite) : kWhite;
}

void CKzLutParamSpectralGrouped::SetColor(unsigned i, unsigned c)
{
    // An out-of-range index is ignored silently.
    if (i < m_uiGroupCount && m_puiColor) m_puiColor[i] = c;
}
