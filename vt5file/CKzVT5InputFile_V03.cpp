// Reader of version-3 VT5 files: descriptions as lite variants.
#include <cstring>
#include <cwchar>

#include "gnr_system/CKzLiteVariant.h"
#include "vt5file/CKzVT5InputFile.h"
#include "vt5file/KzVT5Names.h"

// Builds a reader whose state and frame, custom-data and rectangle operations are those of the
// version-2 reader; only how descriptions are decoded differs.
CKzVT5InputFile_V03::CKzVT5InputFile_V03(IKzImageFormat* format, const CKzFileChunker& container)
    : CKzVT5InputFile_V02(format, container)
{
}

// Throws as the version-2 reader over a file being written does: std::bad_alloc when memory fails,
// std::runtime_error when the file cannot be opened.
CKzVT5InputFile_V03::CKzVT5InputFile_V03(CKzVT5OutputFile_V02& writer, const SKzExperiment* unused)
    : CKzVT5InputFile_V02(writer, unused)
{
}

CKzVT5InputFile_V03::~CKzVT5InputFile_V03() {}

// Missing keys keep the caller's values, except eCompression, which falls back to 0 (deflated
// frames, since GetData reads raw only when it is not 0), and ePixelType, which falls back to 1.
int CKzVT5InputFile_V03::ReadLiteAttributes(CKzFileChunker& container, SKzImageAttributes& attributes)
{
    CKzLiteVariantR r;
    if (const int g = container.GetChunk(r, vt5names::kAttributesLV); g != KZ_OK)
        return g;
    r.Reset();
    if (const int e = r.LevelBegin(L"SKzImageAttributes"); e != KZ_OK)
        return vt5names::LevelFailure(e);
    attributes.uiWidth = r.Get(L"uiWidth", (unsigned int)attributes.uiWidth);
    attributes.uiWidthBytes = r.Get(L"uiWidthBytes", (unsigned int)attributes.uiWidthBytes);
    attributes.uiHeight = r.Get(L"uiHeight", (unsigned int)attributes.uiHeight);
    attributes.uiComp = r.Get(L"uiComp", (unsigned int)attributes.uiComp);
    // The casts keep the low byte only: a stored depth of 256 becomes 0, which GetImageAttributes
    // then refuses.
    attributes.uiBpcInMemory = (u8)r.Get(L"uiBpcInMemory", (int)attributes.uiBpcInMemory);
    attributes.uiBpcSignificant = (u8)r.Get(L"uiBpcSignificant", (int)attributes.uiBpcSignificant);
    attributes.uiSequenceCount = r.Get(L"uiSequenceCount", (unsigned int)attributes.uiSequenceCount);
    attributes.uiTileWidth = r.Get(L"uiTileWidth", (unsigned int)attributes.uiTileWidth);
    attributes.uiTileHeight = r.Get(L"uiTileHeight", (unsigned int)attributes.uiTileHeight);
    attributes.eCompression = r.Get(L"eCompression", (int)0);
    attributes.dCompressionParam = r.Get(L"dCompressionParam", attributes.dCompressionParam);
    attributes.ePixelType = r.Get(L"ePixelType", (int)1);
    r.LevelEnd();
    return KZ_OK;
}

int CKzVT5InputFile_V03::GetImageAttributes(SKzImageAttributes& attributes)
{
    Lock lock(m_Lock);
    if (const int r = ReadLiteAttributes(m_Chunker, attributes); r != KZ_OK)
        return r;
    // The compression and frame count are remembered before the size checks, so attributes refused
    // below still set them; for a stored count of 0, noteFrameCount may also scan the frame chunks
    // for their times.
    m_iCompression = attributes.eCompression;
    attributes.uiSequenceCount = noteFrameCount(attributes.uiSequenceCount);
    // A zero width, height, component count or depth gives -9, with the values read left in
    // attributes.
    if (!attributes.uiWidth || !attributes.uiHeight || !attributes.uiComp || !attributes.uiBpcInMemory ||
        !attributes.uiBpcSignificant)
        return KZ_ERR_FAILED;
    return KZ_OK;
}

int CKzVT5InputFile_V03::GetImageTextInfo(SKzImageTextInfo& info)
{
    Lock lock(m_Lock);
    CKzLiteVariantR r;
    if (const int g = m_Chunker.GetChunk(r, vt5names::kTextInfoLV); g != KZ_OK)
        return g;
    r.Reset();
    if (const int e = r.LevelBegin(L"SKzImageTextInfo"); e != KZ_OK)
        return vt5names::LevelFailure(e);
    // Items copied before a failing one stay in info.
    for (u32 k = 0; k < SKzImageTextInfo::eStored; ++k) {
        wchar_t key[32];
        std::swprintf(key, 32, L"TextInfoItem_%u", k);
        // A text that memory did not suffice for would come out empty.
        const wchar_t* stored = r.Get(key, (const wchar_t*)L"");
        CKzStringW text(stored);
        if ((size_t)text.GetLength() != std::wcslen(stored))
            return KZ_ERR_OUT_OF_MEMORY;
        info.wsText[k] = text;
    }
    r.LevelEnd();
    return KZ_OK;
}
