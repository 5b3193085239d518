// Frame 0 of a VT5 file into a picture, without registry or handle.
#include <cstring>
#include <new>

#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_system/ImageFormatManager.h"
#include "vt5file/CKzImageFormatVT5.h"
#include "vt5file/CKzVT5InputFile.h"

namespace {

// Releases the reader and the format however the load ends.
struct LoadParts {
    CKzImageFormatVT5* format = nullptr;
    IKzInputImageFile* reader = nullptr;
    LoadParts() = default;
    LoadParts(const LoadParts&) = delete;
    LoadParts& operator=(const LoadParts&) = delete;
    ~LoadParts()
    {
        if (reader)
            reader->Release();
        delete format;
    }
};

// A step's failure: memory that ran out stays -3, anything else is -9.
int Failed(int r)
{
    return r == KZ_ERR_OUT_OF_MEMORY ? r : KZ_ERR_FAILED;
}

int LoadPicture(LoadParts& parts, const wchar_t* path, SKzPicBuf* picture, double* first, double* second,
                SKzPictureMetadata* metadata)
{
    parts.format = new (std::nothrow) CKzImageFormatVT5();
    if (!parts.format)
        return KZ_ERR_OUT_OF_MEMORY;
    int r = parts.format->CreateInputImageFile(CKzStringW(path), parts.reader);
    if (r != KZ_OK || !parts.reader)
        return Failed(r);
    IKzInputImageFile* reader = parts.reader;
    SKzImageAttributes a;
    std::memset(&a, 0, sizeof(a));
    a.ePixelType = 1;
    // Frame 0 must be there, and plausible, before a picture of the
    // attributes' size is allocated.
    CKzVT5InputFile_V02* vt5 = dynamic_cast<CKzVT5InputFile_V02*>(reader);
    if ((r = reader->GetImageAttributes(a)) != KZ_OK)
        return Failed(r);
    if (!vt5)
        return KZ_ERR_FAILED;
    if ((r = vt5->CheckFrameChunk(0)) != KZ_OK)
        return Failed(r);
    r = CKzPicBufAPI::Reinit(picture, a.uiWidth, a.uiHeight, a.uiWidthBytes, a.uiBpcSignificant, a.uiComp, false);
    if (r != KZ_OK)
        return Failed(r);
    if (!picture->pData || picture->uiSize < (u64)a.uiWidthBytes * a.uiHeight)
        return KZ_ERR_FAILED;
    if ((r = reader->GetData(0, picture->pData, nullptr, nullptr)) != KZ_OK)
        return Failed(r);
    if (first)
        *first = 0.0;
    if (second)
        *second = 1.0;
    // A frame without metadata leaves the record as the reader leaves it;
    // metadata the file holds but that could not be read for lack of memory
    // is no success.
    if (metadata && reader->GetImageMetadata(0, *metadata, nullptr) == KZ_ERR_OUT_OF_MEMORY)
        return KZ_ERR_OUT_OF_MEMORY;
    return KZ_OK;
}

}  // namespace

int KZ_LoadPictureFromFile(const wchar_t* path, SKzPicBuf* picture, double* first, double* second,
                           SKzPictureMetadata* metadata, SKzImageTextInfo*)
{
    if (!path || !picture)
        return KZ_ERR_FAILED;
    try {
        LoadParts parts;
        return LoadPicture(parts, path, picture, first, second, metadata);
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    } catch (...) {
        // Anything else (a lock of the reader that fails, ...) is a failed
        // load as well: no exception reaches the host.
        return KZ_ERR_FAILED;
    }
}
