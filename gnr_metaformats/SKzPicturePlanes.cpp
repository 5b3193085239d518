/*
 * Manages a plane set's arrays and reads and writes the set in two forms: a lite variant and a
 * variant tree. Alloc, Free and Copy own or replace the arrays, while construction and assignment
 * only share them. Each plane names its sample setting through uiSampleIndex; GetPlaneSettings
 * resolves that index, and the OC-name and camera-name accessors all go through it. Both loaders
 * fill a temporary set held by Loading, and Into hands it to the caller only when the load returns
 * KZ_OK. When no sample-setting list is stored, a legacy helper builds one setting from the first
 * old plane's camera settings.
 */
#include "gnr_metaformats/SKzPicturePlanes.h"
#include "gnr_metaformats/KzMetaInternal.h"
#include "gnr_metaformats/SKzCameraSetting.h"

#include <new>

namespace {

// Answers null both for a zero count and for a failed allocation, so callers must test the count
// as well. The nothrow form covers allocation failure, and the catch covers exceptions that
// element constructors throw.
SKzSampleSetting* NewSamples(unsigned n)
{
    if (n == 0) return nullptr;
    try {
        return new (std::nothrow) SKzSampleSetting[n];
    } catch (...) {
        return nullptr;
    }
}

// The counts are zeroed together with the pointer, so the set then reads as empty rather than as
// planes without storage.
void FreePlanes(SKzPicturePlanes& s)
{
    SKzPicturePlaneDesc::FreeArray(s.pPlanes);
    s.pPlanes = nullptr;
    s.uiCount = 0;
    s.uiCompCount = 0;
}

void FreeSamples(SKzPicturePlanes& s)
{
    delete[] s.pSamples;
    s.pSamples = nullptr;
    s.uiSampleCount = 0;
}

// Name "a<j>".
struct IndexName {
    wchar_t text[24];
    explicit IndexName(unsigned j) { swprintf(text, 24, L"a%i", static_cast<int>(j)); }
};

} // namespace

SKzPicturePlanes::SKzPicturePlanes()
    : uiCount(0), uiCompCount(0), pPlanes(nullptr), uiSampleCount(0), pSamples(nullptr), eRepresentation(0)
{
}

SKzPicturePlanes::SKzPicturePlanes(const SKzPicturePlanes& o)
    : uiCount(o.uiCount), uiCompCount(o.uiCompCount), pPlanes(o.pPlanes), uiSampleCount(o.uiSampleCount),
      pSamples(o.pSamples), sDescription(o.sDescription), eRepresentation(o.eRepresentation)
{
}

SKzPicturePlanes& SKzPicturePlanes::operator=(const SKzPicturePlanes& o)
{
    uiCount = o.uiCount;
    uiCompCount = o.uiCompCount;
    pPlanes = o.pPlanes;
    uiSampleCount = o.uiSampleCount;
    pSamples = o.pSamples;
    sDescription = o.sDescription;
    eRepresentation = o.eRepresentation;
    return *this;
}

SKzPicturePlanes::~SKzPicturePlanes() {}

// Both arrays are obtained before s is touched: if the sample array fails, the plane array is
// released again and s is left unchanged. uiCompCount is not set here.
int SKzPicturePlanes::Alloc(SKzPicturePlanes& s, unsigned planes, unsigned samples)
{
    SKzPicturePlaneDesc* p = nullptr;
    if (SKzPicturePlaneDesc::AllocArray(p, planes) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
    SKzSampleSetting* q = NewSamples(samples);
    // A null q is an error only when samples were asked for; for zero samples NewSamples returns
    // null on purpose.
    if (samples && !q) {
        SKzPicturePlaneDesc::FreeArray(p);
        return KZ_ERR_OUT_OF_MEMORY;
    }
    s.uiCount = planes;
    s.pPlanes = p;
    s.uiSampleCount = samples;
    s.pSamples = q;
    return KZ_OK;
}

void SKzPicturePlanes::Free(SKzPicturePlanes& s)
{
    FreePlanes(s);
    FreeSamples(s);
}

namespace {

// Reuses dst's arrays when their counts already match src's and allocates fresh ones otherwise. An
// early return can leave dst with part of src's contents.
int CopyInto(SKzPicturePlanes& dst, const SKzPicturePlanes& src)
{
    if (!dst.pPlanes || dst.uiCount != src.uiCount) {
        SKzPicturePlaneDesc* p = nullptr;
        if (SKzPicturePlaneDesc::AllocArray(p, src.uiCount) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
        // A dst made by copy construction or assignment may point at src's own array; that array
        // is then only dropped from dst, because src still owns it.
        if (dst.pPlanes != src.pPlanes) SKzPicturePlaneDesc::FreeArray(dst.pPlanes);
        dst.pPlanes = p;
    }
    dst.uiCount = src.uiCount;
    dst.uiCompCount = src.uiCompCount;
    dst.eRepresentation = src.eRepresentation;
    dst.sDescription = src.sDescription;
    const int r = SKzPicturePlaneDesc::CopyArray(dst.pPlanes, src.pPlanes, src.uiCount);
    if (r != KZ_OK) return r;
    // Checked only after the planes are copied, so on -4 dst already holds src's planes, counts,
    // description and representation.
    if (src.uiSampleCount == 0 || !src.pSamples) return KZ_ERR_INVALID_ARG;
    if (!dst.pSamples || dst.uiSampleCount != src.uiSampleCount) {
        SKzSampleSetting* q = NewSamples(src.uiSampleCount);
        if (!q) return KZ_ERR_OUT_OF_MEMORY;
        if (dst.pSamples != src.pSamples) delete[] dst.pSamples;
        dst.pSamples = q;
        dst.uiSampleCount = src.uiSampleCount;
    }
    return SKzSampleSetting::CopyArray(dst.pSamples, src.pSamples, src.uiSampleCount);
}

} // namespace

int SKzPicturePlanes::Copy(SKzPicturePlanes& dst, const SKzPicturePlanes& src)
{
    if (src.uiCount == 0 || !src.pPlanes) return KZ_ERR_INVALID_ARG;
    // Copying a set onto itself changes nothing; only the result of the sample check is reported.
    if (&dst == &src) return src.uiSampleCount && src.pSamples ? KZ_OK : KZ_ERR_INVALID_ARG;
    const int r = CopyInto(dst, src);
    // Only running out of memory empties dst; any other error code leaves dst with whatever
    // CopyInto had written.
    if (r == KZ_ERR_OUT_OF_MEMORY) {
        // Half a copy would pass for a whole one: the set is emptied. Arrays
        // it still shares with src stay src's.
        if (dst.pPlanes == src.pPlanes) {
            dst.pPlanes = nullptr;
            dst.uiCount = 0;
        }
        if (dst.pSamples == src.pSamples) {
            dst.pSamples = nullptr;
            dst.uiSampleCount = 0;
        }
        Free(dst);
    }
    return r;
}

// Two steps: plane i's uiSampleIndex, then that slot of pSamples. For example, with uiCount 3 and
// uiSampleCount 2, a plane whose index is 2 yields null.
SKzSampleSetting* SKzPicturePlanes::GetPlaneSettings(unsigned i)
{
    if (i >= uiCount || !pPlanes || !pSamples) return nullptr;
    const kz_uint32 k = pPlanes[i].uiSampleIndex;
    return k < uiSampleCount ? &pSamples[k] : nullptr;
}

const SKzSampleSetting* SKzPicturePlanes::GetPlaneSettings(unsigned i) const
{
    // Reuses the non-const lookup, which reads but never changes the set.
    return const_cast<SKzPicturePlanes*>(this)->GetPlaneSettings(i);
}

// This accessor and the ones after it answer an empty string when the plane has no setting;
// SetPlaneOCName answers KZ_ERR_FAILED then.
CKzStringW SKzPicturePlanes::GetPlaneOCName(const SKzPicturePlanes& s, unsigned i, unsigned key)
{
    const SKzSampleSetting* ss = s.GetPlaneSettings(i);
    return ss ? SKzSampleSetting::GetOCName(*ss, key) : CKzStringW();
}

CKzStringW SKzPicturePlanes::GetPlaneOCNameAll(const SKzPicturePlanes& s, unsigned i)
{
    const SKzSampleSetting* ss = s.GetPlaneSettings(i);
    return ss ? SKzSampleSetting::GetOCNameAll(*ss) : CKzStringW();
}

int SKzPicturePlanes::SetPlaneOCName(SKzPicturePlanes& s, unsigned i, unsigned key, const CKzStringW& name)
{
    SKzSampleSetting* ss = s.GetPlaneSettings(i);
    return ss ? SKzSampleSetting::SetOCName(*ss, key, name) : KZ_ERR_FAILED;
}

CKzStringW SKzPicturePlanes::GetPlaneCameraUniqueName(const SKzPicturePlanes& s, unsigned i)
{
    const SKzSampleSetting* ss = s.GetPlaneSettings(i);
    return ss ? ss->GetCameraUniqueName() : CKzStringW();
}

CKzStringW SKzPicturePlanes::GetPlaneCameraUserName(const SKzPicturePlanes& s, unsigned i)
{
    const SKzSampleSetting* ss = s.GetPlaneSettings(i);
    return ss ? ss->GetCameraUserName() : CKzStringW();
}

// ---- lite form ----------------------------------------------------------------

int SKzPicturePlanes::SaveToLiteVariant(CKzLiteVariantW& w, const SKzPicturePlanes& s)
{
    // The stored counts are written as they are, but the loops use 0 for null arrays. For example,
    // uiCount 3 with null pPlanes writes uiCount 3 and an empty list, and the loader then drops
    // the planes because 0 is not 3.
    return kzmeta::Guard([&] {
        const unsigned planes = s.pPlanes ? s.uiCount : 0;
        const unsigned samples = s.pSamples ? s.uiSampleCount : 0;
        kzmeta::LiteWriter out(w);
        out.Set(static_cast<unsigned int>(s.uiCount), L"uiCount");
        out.Set(static_cast<unsigned int>(s.uiCompCount), L"uiCompCount");
        if (out.Begin(L"sPlaneNew")) {
            // Stops once the writer has failed. A single entry that fails is reported through
            // MetaFailure, and the loop goes on with the next one.
            for (unsigned j = 0; j < planes && !out.Failed(); ++j) {
                // End is called only for levels that Begin opened.
                if (!out.Begin(IndexName(j).text)) continue;
                if (out.Note(SKzPicturePlaneDesc::SaveToLiteVariant(w, s.pPlanes[j])) != KZ_OK)
                    kzmeta::MetaFailure(__LINE__);
                out.End();
            }
            out.End();
        }
        out.Set(static_cast<unsigned int>(s.uiSampleCount), L"uiSampleCount");
        if (out.Begin(L"sSampleSetting")) {
            for (unsigned j = 0; j < samples && !out.Failed(); ++j) {
                if (!out.Begin(IndexName(j).text)) continue;
                if (out.Note(SKzSampleSetting::SaveToLiteVariant(w, s.pSamples[j])) != KZ_OK)
                    kzmeta::MetaFailure(__LINE__);
                out.End();
            }
            out.End();
        }
        out.Set(s.sDescription.GetString(), L"sDescription");
        out.Set(static_cast<unsigned int>(s.eRepresentation), L"eRepresentation");
        return out.Result();
    });
}

namespace {

// Holds a set being loaded; what it still holds when it goes is released.
struct Loading {
    // Frees on destruction whatever arrays the loaded set still holds, including those of a load
    // that failed partway.
    SKzPicturePlanes s;
    ~Loading() { SKzPicturePlanes::Free(s); }
    // Hands the loaded arrays to the set the caller gave, releasing its old ones.
    void Into(SKzPicturePlanes& target)
    {
        SKzPicturePlanes::Free(target);
        target = s;
        // Without this reset, the destructor would release the arrays target now refers to.
        s = SKzPicturePlanes();
    }
};

// One sample setting from the legacy keys of the first plane of "sPlane"
// (the reader stands in the set's level); none when the plane holds no usable
// camera settings. -3 when memory ran out.
int LegacySampleLite(SKzPicturePlanes& s, CKzLiteVariantR& r)
{
    kzmeta::LiteReader in(r);   // leaves the plane levels on every way out
    // Without an "sPlane" level or its "a0" entry, no setting is added and the reader's result is
    // returned.
    if (!in.Enter(L"sPlane")) return in.Result();
    if (in.Note(kzmeta::EnterChild(r, L"a0", 0)) != KZ_OK) return in.Result();
    SKzCameraSetting cam;
    int rc = KZ_ERR_FAILED;
    if (in.Enter(L"sCameraSetting")) {
        rc = in.Note(SKzCameraSetting::LoadFromLiteVariant(cam, r));
        in.Leave();
    }
    // Missing or unreadable camera settings also leave the set without a sample setting.
    if (rc != KZ_OK) return in.Result();
    CKzVariant tree;
    if (r.IsValueSet(L"sOpticalConfigFull")) in.Note(r.Get(L"sOpticalConfigFull", tree));
    CKzStringW name;
    in.Text(name, L"sOpticalConfigName", L"");
    if (in.Failed()) return in.Result();
    SKzSampleSetting* q = NewSamples(1);
    if (!q) return KZ_ERR_OUT_OF_MEMORY;
    s.pSamples = q;
    s.uiSampleCount = 1;
    // The exposure is scaled by the plane count: an exposure of 10 with uiCount 3 becomes 30. This
    // happens only when the translation succeeds.
    if (SKzSampleSetting::TranslateSettings(cam, q[0]) == KZ_OK) q[0].dExposureTime *= s.uiCount;
    const SKzSettingsHandlers& d = SKzSampleSetting::sDeviceHandlers;
    if (d.pfnLoadFromVariant && q[0].pDeviceSetting) in.Note(d.DeviceLoadFromVariant()(tree, q[0].pDeviceSetting));
    // This reaches the new setting only when plane 0's uiSampleIndex is 0; otherwise
    // SetPlaneOCName fails and the reader notes the failure.
    in.Note(SKzPicturePlanes::SetPlaneOCName(s, 0, 15, name));
    return in.Result();
}

int LoadLite(SKzPicturePlanes& s, kzmeta::LiteReader& in)
{
    CKzLiteVariantR& r = in.R();
    // uiCount falls back to uiCompCount, so a record with uiCompCount 3 and no uiCount expects 3
    // planes.
    s.uiCompCount = r.Get(L"uiCompCount", 0u);
    s.uiCount = r.Get(L"uiCount", static_cast<unsigned int>(s.uiCompCount));
    // The current "sPlaneNew" list is preferred, and "sPlane" is read only when it is absent.
    bool haveList = in.Enter(L"sPlaneNew");
    if (!haveList && !in.Failed()) haveList = in.Enter(L"sPlane");
    if (in.Failed()) return in.Result();
    bool planesRead = false;
    if (haveList) {
        const unsigned present = kzmeta::CountRecords(r);
        // A list is used only when its record count equals the stored uiCount and is not zero.
        // Otherwise the planes are dropped below.
        if (present == s.uiCount && present != 0) {
            if (SKzPicturePlaneDesc::AllocArray(s.pPlanes, present) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
            planesRead = true;
            for (unsigned j = 0; j < present; ++j) {
                // A missing entry aborts the load only if the reader has failed; otherwise it is
                // reported and the plane keeps its default contents.
                if (in.Note(kzmeta::EnterChild(r, IndexName(j).text, j)) != KZ_OK) {
                    if (in.Failed()) return in.Result();
                    kzmeta::MetaFailure(__LINE__);
                    continue;
                }
                if (in.Note(SKzPicturePlaneDesc::LoadFromLiteVariant(s.pPlanes[j], r)) != KZ_OK)
                    kzmeta::MetaFailure(__LINE__);
                in.Leave();
                if (in.Failed()) return in.Result();
            }
        }
        in.Leave();
    }
    // Zeroes the counts so they agree with the null plane array.
    if (!planesRead) {
        s.pPlanes = nullptr;
        s.uiCount = 0;
        s.uiCompCount = 0;
    }
    const unsigned samples = r.Get(L"uiSampleCount", 0u);
    if (in.Enter(L"sSampleSetting")) {
        const unsigned present = kzmeta::CountRecords(r);
        // Follows the same rule as the planes: the record count must equal uiSampleCount, or no
        // settings are read.
        if (present == samples && present != 0) {
            SKzSampleSetting* q = NewSamples(present);
            if (!q) return KZ_ERR_OUT_OF_MEMORY;
            s.pSamples = q;
            s.uiSampleCount = present;
            for (unsigned j = 0; j < present; ++j) {
                if (in.Note(kzmeta::EnterChild(r, IndexName(j).text, j)) != KZ_OK) {
                    if (in.Failed()) return in.Result();
                    kzmeta::MetaFailure(__LINE__);
                    continue;
                }
                if (in.Note(SKzSampleSetting::LoadFromLiteVariant(q[j], r)) != KZ_OK) kzmeta::MetaFailure(__LINE__);
                in.Leave();
                if (in.Failed()) return in.Result();
            }
        }
        in.Leave();
    } else if (in.Failed()) {
        return in.Result();
    } else if (s.uiCount) {
        if (in.Note(LegacySampleLite(s, r)) != KZ_OK) return in.Result();
    }
    in.Text(s.sDescription, L"sDescription", L"");
    // When the key is absent, the value the caller's set had is kept, since it was seeded into the
    // loading set.
    s.eRepresentation = r.Get(L"eRepresentation", static_cast<unsigned int>(s.eRepresentation));
    return in.Result();
}

} // namespace

int SKzPicturePlanes::LoadFromLiteVariant(SKzPicturePlanes& s, CKzLiteVariantR& r)
{
    // Loaded aside: a load that runs out of memory leaves the set as it was.
    Loading t;
    // Seeded so that a record without "eRepresentation" keeps the caller's value.
    t.s.eRepresentation = s.eRepresentation;
    const int rc = kzmeta::Guard([&] {
        kzmeta::LiteReader in(r);
        return LoadLite(t.s, in);
    });
    // Any failure, not only running out of memory, returns before Into, so s keeps its arrays and
    // the partly loaded ones are freed by t.
    if (rc != KZ_OK) return rc;
    t.Into(s);
    return KZ_OK;
}

// ---- variant form ---------------------------------------------------------------

int SKzPicturePlanes::SaveToVariant(CKzVariant& node, const SKzPicturePlanes& s)
{
    // Each plane is written twice: once in the old "sPlane" form, which SaveToVariantOld builds
    // from the whole set and index j, and once as "sPlaneNew". The node is tagged with the run
    // type that LoadFromVariant checks.
    return kzmeta::Guard([&] {
        const unsigned planes = s.pPlanes ? s.uiCount : 0;
        const unsigned samples = s.pSamples ? s.uiSampleCount : 0;
        kzmeta::NodeWriter out(node, "RKzPicturePlanes");
        out.Put(L"uiCount", static_cast<unsigned int>(s.uiCount));
        out.Put(L"uiCompCount", static_cast<unsigned int>(s.uiCompCount));
        CKzVariant* old = out.List(L"sPlane");
        for (unsigned j = 0; j < planes && !out.Failed(); ++j) {
            CKzVariant* c = out.Append(old, IndexName(j).text);
            if (c && out.Nested(SKzPicturePlaneDesc::SaveToVariantOld(*c, s, j)) != KZ_OK)
                kzmeta::MetaFailure(__LINE__);
        }
        CKzVariant* cur = out.List(L"sPlaneNew");
        for (unsigned j = 0; j < planes && !out.Failed(); ++j) {
            CKzVariant* c = out.Append(cur, IndexName(j).text);
            if (c && out.Nested(SKzPicturePlaneDesc::SaveToVariant(*c, s.pPlanes[j])) != KZ_OK)
                kzmeta::MetaFailure(__LINE__);
        }
        out.Put(L"uiSampleCount", static_cast<unsigned int>(s.uiSampleCount));
        CKzVariant* ss = out.List(L"sSampleSetting");
        for (unsigned j = 0; j < samples && !out.Failed(); ++j) {
            CKzVariant* c = out.Append(ss, IndexName(j).text);
            if (c && out.Nested(SKzSampleSetting::SaveToVariant(*c, s.pSamples[j])) != KZ_OK)
                kzmeta::MetaFailure(__LINE__);
        }
        out.Put(L"sDescription", s.sDescription);
        out.Put(L"eRepresentation", static_cast<unsigned int>(s.eRepresentation));
        return out.Result();
    });
}

namespace {

// One sample setting from the legacy members of the first plane of
// "sPlane"; none when that plane holds no usable camera settings. -3 when
// memory ran out.
int LegacySampleVariant(SKzPicturePlanes& s, const CKzVariant& node)
{
    const CKzVariant& list = node[L"sPlane"];
    const CKzVariant* a0 = kzmeta::ChildOf(list, L"a0", 0);
    // A missing "a0" entry or unreadable camera settings answer KZ_OK without a sample setting;
    // only running out of memory or a later noted failure is passed on.
    if (!a0) return KZ_OK;
    SKzCameraSetting cam;
    if (SKzCameraSetting::LoadFromVariant(cam, (*a0)[L"sCameraSetting"]) != KZ_OK) return KZ_OK;
    const CKzVariant& full = (*a0)[L"sOpticalConfigFull"];
    // The device tree is used only when "sOpticalConfigFull" holds exactly one child; otherwise
    // the undefined variant is passed.
    const CKzVariant& tree = full.GetCount() == 1 ? full[0] : g_UndefVariant;
    const CKzStringW name = (*a0)[L"sOpticalConfigName"].GetCKzStringW();
    SKzSampleSetting* q = NewSamples(1);
    if (!q) return KZ_ERR_OUT_OF_MEMORY;
    s.pSamples = q;
    s.uiSampleCount = 1;
    if (SKzSampleSetting::TranslateSettings(cam, q[0]) == KZ_OK) q[0].dExposureTime *= s.uiCount;
    kzmeta::Outcome out;
    const SKzSettingsHandlers& d = SKzSampleSetting::sDeviceHandlers;
    if (d.pfnLoadFromVariant && q[0].pDeviceSetting) out.Note(d.DeviceLoadFromVariant()(tree, q[0].pDeviceSetting));
    out.Note(SKzPicturePlanes::SetPlaneOCName(s, 0, 15, name));
    return out.Result();
}

int LoadVariant(SKzPicturePlanes& s, const CKzVariant& node)
{
    s.uiCompCount = node[L"uiCompCount"].GetKz_uint32();
    // Unlike the lite form, uiCount has no fallback to uiCompCount.
    s.uiCount = node[L"uiCount"].GetKz_uint32();
    const CKzVariant& cur = node[L"sPlaneNew"];
    const CKzVariant& old = node[L"sPlane"];
    // Negative counts are treated as 0.
    const int nCur = cur.GetCount() > 0 ? cur.GetCount() : 0, nOld = old.GetCount() > 0 ? old.GetCount() : 0;
    const unsigned larger = static_cast<unsigned>(nCur > nOld ? nCur : nOld);
    // The larger list must match uiCount. For example, uiCount 2, "sPlaneNew" with 2 entries and
    // "sPlane" with none reads 2 planes.
    if (s.uiCount != 0 && s.uiCount == larger) {
        if (SKzPicturePlaneDesc::AllocArray(s.pPlanes, larger) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
        // "sPlaneNew" is read whenever it has entries, and "sPlane" otherwise.
        const CKzVariant& list = nCur > 0 ? cur : old;
        for (unsigned j = 0; j < larger; ++j) {
            const CKzVariant* c = kzmeta::ChildOf(list, IndexName(j).text, j);
            const int r = c ? SKzPicturePlaneDesc::LoadFromVariant(s.pPlanes[j], *c) : KZ_ERR_FAILED;
            // Only running out of memory aborts; other plane failures are reported, and the plane
            // keeps its allocated defaults.
            if (r == KZ_ERR_OUT_OF_MEMORY) return r;
            if (r != KZ_OK) kzmeta::MetaFailure(__LINE__);
        }
    } else {
        s.pPlanes = nullptr;
        s.uiCount = 0;
        s.uiCompCount = 0;
    }
    const unsigned samples = node[L"uiSampleCount"].GetKz_uint32();
    const CKzVariant& ss = node[L"sSampleSetting"];
    bool read = false;
    // Sample settings are read only when the list size equals a non-zero uiSampleCount.
    if (samples != 0 && ss.GetCount() > 0 && static_cast<unsigned>(ss.GetCount()) == samples) {
        SKzSampleSetting* q = NewSamples(samples);
        if (!q) return KZ_ERR_OUT_OF_MEMORY;
        s.pSamples = q;
        s.uiSampleCount = samples;
        read = true;
        for (unsigned j = 0; j < samples; ++j) {
            const CKzVariant* c = kzmeta::ChildOf(ss, IndexName(j).text, j);
            const int r = c ? SKzSampleSetting::LoadFromVariant(q[j], *c) : KZ_ERR_FAILED;
            if (r == KZ_ERR_OUT_OF_MEMORY) return r;
            if (r != KZ_OK) kzmeta::MetaFailure(__LINE__);
        }
    }
    // Builds the legacy setting only when no list was read and planes exist.
    if (!read && s.uiCount) {
        const int r = LegacySampleVariant(s, node);
        if (r != KZ_OK) return r;
    }
    s.sDescription = node[L"sDescription"].GetCKzStringW();
    const CKzVariant& rep = node[L"eRepresentation"];
    // When the key is absent, the value seeded from the caller's set is kept.
    if (!rep.IsUndefined()) s.eRepresentation = rep.GetKz_uint32();
    return KZ_OK;
}

} // namespace

int SKzPicturePlanes::LoadFromVariant(SKzPicturePlanes& s, const CKzVariant& node)
{
    // Checked before anything is loaded, so a node of another run type leaves s unchanged.
    if (!kzmeta::IsRunType(node, "RKzPicturePlanes")) return KZ_ERR_INVALID_ARG;
    // Loaded aside: a load that runs out of memory leaves the set as it was.
    Loading t;
    t.s.eRepresentation = s.eRepresentation;
    const int rc = kzmeta::Guard([&] { return LoadVariant(t.s, node); });
    if (rc != KZ_OK) return rc;
    t.Into(s);
    return KZ_OK;
}
