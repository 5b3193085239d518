// A C++ host against the installed library: an allocation, one call of each
// conversion between the C records and the library's records, and a chunk
// container in memory whose map is handed to another (SwapMap, inline in
// older headers, once failed to link), linked from the shared library.
#include "gnr_metaformats/SKzExperiment.h"
#include "gnr_metaformats/SKzPictureMetadata.h"
#include "gnr_system/CKzAlloc.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/IKzImageFile.h"
#include "w32_qorfilesdk/KzQorConversions.h"
#include "w32_qorfilesdk/SKzQorFileHandle.h"

#include <cstdio>
#include <cwchar>
#include <memory>

namespace {

// Sets only width, height and the compression parameter, then checks both directions: the check
// expects 0.857 to come out as quality 86 and quality 50 to come back as 0.5.
bool Attributes()
{
    SKzImageAttributes a{};
    a.uiWidth = 640;
    a.uiHeight = 480;
    a.dCompressionParam = 0.857;
    QORATTRIBUTES r{};
    // A nonzero return from either conversion fails the check before any field is compared.
    if (SKzQorFileHandle::ConvertGetAttributes(r, a) != 0 || r.uiWidth != 640 || r.uiQuality != 86) return false;
    r.uiQuality = 50;
    SKzImageAttributes b{};
    return SKzQorFileHandle::ConvertSetAttributes(b, r) == 0 && b.uiHeight == 480 && b.dCompressionParam == 0.5;
}

// Puts text in slot 5 of the library record and expects it in wsItem5 of the C record, then
// converts back.
bool TextInfo()
{
    SKzImageTextInfo info;
    info.wsText[5] = L"long text";
    // `new QORTEXTINFO()` value-initializes the record, so every text field starts zeroed before
    // the conversion fills it.
    std::unique_ptr<QORTEXTINFO> r(new QORTEXTINFO());
    if (SKzQorFileHandle::ConvertGetTextinfo(*r, info) != 0 || std::wcscmp(r->wsItem5, L"long text") != 0)
        return false;
    return SKzQorFileHandle::ConvertSetTextinfo(info, *r) == 0;
}

// Covers both metadata records (the described form and the plain form), then one plane of each
// through the single-plane conversions.
bool Metadata()
{
    // Host -> library keeps a count above the record's 256 planes; the way
    // back reports 256.
    std::unique_ptr<QORMETADATA_DESC> d(new QORMETADATA_DESC());
    d->uiPlaneCount = 300;
    d->sPlanes[0].uiCompCount = 1;
    d->sPlanes[0].dEmissionWavelength = 520.0;
    std::wcscpy(d->sPlanes[0].wsName, L"GFP");
    SKzPictureMetadata md;
    if (QorApiSupport_MetadataDesc_ApiToQor(*d, md) != 0 || md.sPicturePlanes.uiCount != 300) return false;
    std::unique_ptr<QORMETADATA_DESC> back(new QORMETADATA_DESC());
    // Only plane 0 is compared on the way back; its wavelength and name must survive both
    // conversions unchanged.
    if (QorApiSupport_MetadataDesc_QorToApi(md, *back) != 0 || back->uiPlaneCount != 256 ||
        back->sPlanes[0].dEmissionWavelength != 520.0 || std::wcscmp(back->sPlanes[0].wsName, L"GFP") != 0)
        return false;

    std::unique_ptr<QORMETADATA> o(new QORMETADATA());
    o->uiPlaneCount = 1;
    o->dTemperK = 300.0;
    o->sPlanes[0].dFilterExcitationLow = 460.0;
    o->sPlanes[0].dFilterExcitationHigh = 490.0;
    SKzPictureMetadata old;
    // Temperature and filter edges are set on the plain record to check that fields outside the
    // plane description also cross both ways.
    if (QorApiSupport_Metadata_ApiToQor(*o, old) != 0 || old.dTemperK != 300.0) return false;
    std::unique_ptr<QORMETADATA> oBack(new QORMETADATA());
    if (QorApiSupport_Metadata_QorToApi(old, *oBack) != 0 || oBack->sPlanes[0].dFilterExcitationHigh != 490.0)
        return false;

    // Single planes, both records.
    SKzPicturePlaneDesc plane;
    // The plane description goes library-ward from d's plane 0 and back into a fresh record p, so
    // p's wavelength can only come from the conversion.
    std::unique_ptr<QORPICTUREPLANE_DESC> p(new QORPICTUREPLANE_DESC());
    if (QorApiSupport_PicturePlaneDesc_ApiToQor(plane, d->sPlanes[0]) != 0 ||
        QorApiSupport_PicturePlaneDesc_QorToApi(*p, plane) != 0 || p->dEmissionWavelength != 520.0)
        return false;
    std::unique_ptr<QORPICTUREPLANE> q(new QORPICTUREPLANE());
    return QorApiSupport_PicturePlane_ApiToQor(plane, o->sPlanes[0]) == 0 &&
           QorApiSupport_PicturePlane_QorToApi(*q, plane) == 0 && q->dFilterExcitationLow == 460.0;
}

// Two loop levels (time, then z) become an SKzExperiment tree and back; the top level is also
// converted alone.
bool Experiment()
{
    std::unique_ptr<QOREXPERIMENT> r(new QOREXPERIMENT());
    r->uiLevelCount = 2;
    r->sLevels[0] = {QOR_LOOP_TIME, 3, 100.0};
    r->sLevels[1] = {QOR_LOOP_Z, 5, 0.5};
    SKzExperiment* root = nullptr;
    if (QorApiSupport_Experiment_ApiToQor(*r, root) != 0 || !root) return false;
    std::unique_ptr<QOREXPERIMENT> back(new QOREXPERIMENT());
    bool ok = QorApiSupport_Experiment_QorToApi(*root, *back) == 0 && back->uiLevelCount == 2 &&
              back->sLevels[1].uiType == QOR_LOOP_Z && back->sLevels[1].uiSize == 5;
    // The returned level record is owned by the caller here and is deleted by the unique_ptr.
    std::unique_ptr<QOREXPERIMENTLEVEL> top(QorApiSupport_ExperimentLevel_QorToApi(root));
    ok = ok && top && top->uiType == QOR_LOOP_TIME && top->dValue == 100.0;
    SKzExperiment* level = nullptr;
    // `ok && ...` skips this conversion after an earlier failure, so level can stay null.
    ok = ok && QorApiSupport_ExperimentLevel_ApiToQor(r->sLevels[1], level) == 0 && level;
    // Both trees are released before returning, whatever ok is.
    SKzExperiment::FreeRecursive(level);
    SKzExperiment::FreeRecursive(root);
    return ok;
}

// Builds a chunk container in a 4096-byte memory array, writes one chunk and checks that SwapMap
// moves the whole map both ways.
bool Container()
{
    CKzByteArray memory(4096);
    CKzStringA version("Ver3.0", 0);
    CKzFileChunker writer, other;
    if (writer.Initialize_Memory(memory, false, false, version) != 0 || writer.SetChunk("abc", 3, "A") != 0)
        return false;
    const size_t chunks = writer.GetChunkCount();
    // After the swap the writer must report no chunks and other must hold all of them.
    writer.SwapMap(other);
    bool ok = chunks > 0 && writer.GetChunkCount() == 0 && other.GetChunkCount() == chunks;
    other.SwapMap(writer);
    SKzChunkMapMember member{};  // names are filed with the container's "!" ending
    // Finalize must succeed and leave data in the memory array.
    ok = ok && writer.GetMapMember("A!", member) && writer.Finalize() == 0 && memory.GetSize() > 0;
    return ok;
}

} // namespace

int main()
{
    // The check expects the last of the 16 bytes to read zero.
    void* p = CKzAlloc::Alloc(1, 16);
    bool ok = p && static_cast<unsigned char*>(p)[15] == 0;
    CKzAlloc::Free(p);
    const struct {
        const char* name;
        bool (*check)();
    } checks[] = {{"attributes", Attributes}, {"text information", TextInfo}, {"metadata", Metadata},
                  {"experiment", Experiment}, {"chunk container", Container}};
    // Every check runs even after a failure, so each failing one is printed by name.
    for (const auto& c : checks) {
        if (!c.check()) {
            std::printf("consumer: %s check failed\n", c.name);
            ok = false;
        }
    }
    std::puts(ok ? "consumer ok" : "consumer failed");
    // Exit code 0 only when the allocation and all five checks pass.
    return ok ? 0 : 1;
}
