// The writer of a write handle: the format's writer, over a temporary file
// that replaces an existing path at the close. Its reference count is
// atomic; its other state is used under the gate of the handle it serves.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "gnr_picture/CKzRLEPicBufAPI.h"
#include "vt5file/IKzImageFile.h"

class CKzVT5OutputFile_V02;

namespace vt5_target_detail {
// The link by which a write target claims a new path; tests replace it to
// play file systems that refuse links. (Folders are synced through
// vt5_wrapper_detail's calls, CKzFileMemoWrapper.h.)
typedef int (*LinkFn)(const char* from, const char* to);
extern LinkFn g_pfnLink;  // link of a claimed new file under its path
// The rename of a finished temporary over the path it replaces; tests
// replace it to look at the files between the temporary's release and its
// rename.
typedef int (*RenameFn)(const char* from, const char* to);
extern RenameFn g_pfnRename;
}  // namespace vt5_target_detail

class CKzQorOutputTarget final : public IKzOutputImageFile {
public:
    // The format's writer for `path`, wrapped (one reference). An existing
    // regular file (or the file a link names) is written anew under a
    // temporary name beside it; a path naming something else is refused.
    static int Open(IKzImageFormat& format, const wchar_t* path, IKzOutputImageFile*& writer);
    // The wrapper behind a handle's writer, or null for another writer.
    static CKzQorOutputTarget* From(IKzOutputImageFile* writer);

    // Closes the file without keeping it: the temporary file, or a file this
    // writer created, is removed; an existing file is left as it was.
    void Abandon();
    // Something the file should hold could not be stored: the close reports
    // the first such failure (and an existing file is then kept).
    void NoteLost(int code);
    // Writes the system refused since the open (a full volume, an I/O
    // error): a frame that meets one is not stored.
    unsigned WriteFailures() const;
    // The attributes the writer accepted last; false before any.
    bool GetFrameGeometry(SKzImageAttributes& geometry) const;
    // A scratch block of at least `size` bytes for a frame in the file's row
    // layout; null when it cannot be had. Valid until the next call.
    void* RepackBuffer(size_t size);
    // The deflate stream the file's binary layers go through, one after the
    // other (set up at the first layer, freed with the writer).
    CKzDeflateStream& LayerStream() { return m_LayerStream; }
    // The temporary file written instead of the path (empty when the path is
    // written directly).
    const std::string& GetTempPath() const { return m_strTemp; }
    // The format's writer when it is the VT5 one, else null.
    CKzVT5OutputFile_V02* GetVT5() const { return m_pVT5; }

    int AddRef() override;
    int Release() override;
    int Finalize() override;
    IKzImageFormat* GetImageFormat() override;
    int SetImageBinary(void* bits) override;
    int SetImageCalibration(u32 seq, double calibration, double aspect, bool bValid,
                            const CKzStringW& objective) override;
    int SetImageAttributes(const SKzImageAttributes& attributes) override;
    int SetImageMetadata(const SKzExperiment& experiment, const CKzVariant* unused) override;
    int SetImageMetadata(u32 seq, const SKzPictureMetadata& metadata, const CKzVariant* description) override;
    int SetCustomData(const wchar_t* name, const void* data, size_t length) override;
    int FlushData(u32 seq, void* frame, KzImageProgressFn progress, void* user) override;
    int SetCustomDataSeq(const wchar_t* name, u32 index, const void* data, size_t length) override;
    int CreateInputImageFile(u32 seq, IKzInputImageFile*& reader, const SKzExperiment* experiment) override;
    int SetCustomDataVar(const wchar_t* name, const CKzVariant* value) override;
    int SetImageTextInfo(const SKzImageTextInfo& info) override;
    int SetAcqTime(double time) override;
    int SetImageEvents(const SKzExperimentRecord& record, const CKzVariant* unused) override;

private:
    CKzQorOutputTarget(IKzOutputImageFile* inner, std::string temp, std::string target, std::string created,
                       int claim);
    ~CKzQorOutputTarget();
    // Puts the temporary file under the path; `synced`: its bytes are on the disk already.
    int commit(bool synced);
    // The inner writer's Finalize, its exceptions turned into codes.
    int finishInner();

    std::atomic<int> m_iRef;
    IKzOutputImageFile* m_pInner;
    CKzVT5OutputFile_V02* m_pVT5 = nullptr;  // the same writer, when it is the VT5 one
    std::string m_strTemp;     // temporary file (UTF-8), empty when writing the path itself
    std::string m_strTarget;   // the file replaced at the close
    std::string m_strCreated;  // the path, when this writer created it
    // The description that claims the file written (a created path, or the
    // temporary), or -1. A finished temporary's claim is traded for the
    // turn of tag write-backs before its rename, held until the close ends.
    int m_iClaim;
    bool m_bFinalized = false;
    bool m_bFrameStored = false;  // a frame reached the file
    bool m_bRenamed = false;      // the temporary file took the target's name
    int m_iFinalResult = KZ_OK;
    int m_iLost = KZ_OK;  // first tag or description that could not be stored
    bool m_bGeometry = false;
    SKzImageAttributes m_Geometry;
    std::vector<unsigned char> m_Repack;
    CKzDeflateStream m_LayerStream;
};
