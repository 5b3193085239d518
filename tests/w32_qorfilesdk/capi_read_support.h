// Files for the C-interface tests, written with the library's own VT5
// writer (not through the handle interface under test): frames of a pattern,
// frame-0 metadata with per-frame times, an experiment, events, recorded
// per-frame data, tags and a custom description form. Also what the tests
// use around the interface: pictures of a pattern, read handles opened and
// closed through the handle layer, and what they read back (a handle's tags,
// its frames and rows, the names in a folder).
#pragma once

#include "scratch_folder.h"

#include "gnr_metaformats/CKzCustomDescription.h"
#include "gnr_metaformats/SKzExperiment.h"
#include "gnr_metaformats/SKzExperimentEvent.h"
#include "gnr_metaformats/SKzPictureMetadata.h"
#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_system/CKzAlloc.h"
#include "gnr_system/CKzLiteVariant.h"
#include "vt5file/CKzImageFormatVT5.h"
#include "vt5file/IKzImageFile.h"
#include "vt5file/chunker_test_support.h"
#include "w32_qorfilesdk/QorFile.h"
#include "w32_qorfilesdk/SKzQorFileHandle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace capitest {

using Bytes = std::vector<unsigned char>;

// A path in a folder of its own in the scratch folder, removed with the
// object (the path straight in the scratch folder where no folder could be
// made).
class TempPath {
public:
    explicit TempPath(const char* name) : dir_(scratch::NewFolder("capiread_"))
    {
        narrow_ = (dir_.empty() ? scratch::Root() : dir_) + "/" + name;
        wide_.assign(narrow_.begin(), narrow_.end());
    }
    ~TempPath()
    {
        std::remove(narrow_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    const wchar_t* w() const { return wide_.c_str(); }
    const std::string& a() const { return narrow_; }

private:
    std::string dir_, narrow_;
    std::wstring wide_;
};

inline SKzImageAttributes Attrs(u32 w, u32 h, u32 comp, u8 bits, u32 frames, i32 compression)
{
    SKzImageAttributes a;
    std::memset(&a, 0, sizeof a);
    a.uiWidth = w;
    a.uiHeight = h;
    a.uiComp = comp;
    a.uiBpcInMemory = bits;
    a.uiBpcSignificant = bits;
    a.ePixelType = 1;
    a.uiSequenceCount = frames;
    a.eCompression = compression;
    a.dCompressionParam = 0.06;
    return a;
}

// Row bytes the writer stores: the packed row.
inline u64 FileRow(const SKzImageAttributes& a) { return (u64)a.uiWidth * a.uiComp * ((a.uiBpcInMemory + 7) / 8); }

// Frame i of a file: bytes that differ from frame to frame and along rows.
inline Bytes FrameBytes(const SKzImageAttributes& a, u32 i)
{
    Bytes b(FileRow(a) * a.uiHeight);
    for (size_t k = 0; k < b.size(); ++k) b[k] = (unsigned char)(k * 7 + i * 31 + (k / 13));
    return b;
}

inline Bytes LiteBytes(CKzLiteVariantW& w)
{
    CKzLiteVariantR r;
    w.Finalize(r);
    return Bytes(r.GetData(), r.GetData() + r.GetSize());
}

// The tag-name list: each name and a 0 character, then one more 0.
inline Bytes TagList(const std::vector<std::wstring>& names)
{
    std::vector<wchar_t> w;
    for (const auto& n : names) {
        w.insert(w.end(), n.begin(), n.end());
        w.push_back(0);
    }
    w.push_back(0);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(w.data());
    return Bytes(p, p + w.size() * sizeof(wchar_t));
}

template <class T>
Bytes Slots(const std::vector<T>& v)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(v.data());
    return Bytes(p, p + v.size() * sizeof(T));
}

struct FileSpec {
    SKzImageAttributes attrs = Attrs(8, 4, 1, 16, 3, 2);
    std::vector<double> times;                 // per frame (ms); empty: none
    const SKzPictureMetadata* metadata = nullptr;
    const SKzExperiment* experiment = nullptr;
    const SKzExperimentRecord* events = nullptr;
    const CKzCustomDescription* form = nullptr;
    std::map<std::wstring, Bytes> custom;      // plain custom data
    std::map<std::wstring, Bytes> tags;        // host tags with their name list
};

inline void WriteFile(const TempPath& path, const FileSpec& s)
{
    CKzImageFormatVT5 format;
    IKzOutputImageFile* w = nullptr;
    ASSERT_EQ(0, format.CreateOutputImageFile(CKzStringW(path.w()), w));
    ASSERT_EQ(0, w->SetImageAttributes(s.attrs));
    if (s.metadata) {
        SKzPictureMetadata md(*s.metadata);
        for (u32 i = 0; i < s.attrs.uiSequenceCount; ++i) {
            md.dTimeMSec = i < s.times.size() ? s.times[i] : s.metadata->dTimeMSec;
            ASSERT_EQ(0, w->SetImageMetadata(i, md, nullptr));
        }
    }
    if (s.experiment) ASSERT_EQ(0, w->SetImageMetadata(*s.experiment, nullptr));
    if (s.events) ASSERT_EQ(0, w->SetImageEvents(*s.events, nullptr));
    for (const auto& [name, bytes] : s.custom) ASSERT_EQ(0, w->SetCustomData(name.c_str(), bytes.data(), bytes.size()));
    if (!s.tags.empty()) {
        std::vector<std::wstring> names;
        for (const auto& [name, bytes] : s.tags) {
            names.push_back(name);
            // A tag without bytes is only a name in the list.
            if (!bytes.empty()) ASSERT_EQ(0, w->SetCustomData(name.c_str(), bytes.data(), bytes.size()));
        }
        const Bytes list = TagList(names);
        ASSERT_EQ(0, w->SetCustomData(L"QorApi_CustomData", list.data(), list.size()));
    }
    if (s.form) {
        CKzLiteVariantW lw;
        ASSERT_EQ(0, s.form->SaveToLiteVariant(lw));
        const Bytes b = LiteBytes(lw);
        ASSERT_EQ(0, w->SetCustomData(L"CustomDescriptionV1_0", b.data(), b.size()));
    }
    for (u32 i = 0; i < s.attrs.uiSequenceCount; ++i) {
        Bytes f = FrameBytes(s.attrs, i);
        ASSERT_EQ(0, w->FlushData(i, f.data(), nullptr, nullptr));
    }
    ASSERT_EQ(0, w->Finalize());
    w->Release();
}

// Removes the frame-0 metadata from an open read handle's record (files of
// several frames always get at least a default record at the open).
inline void DropMetadata(int handle)
{
    SKzQorFileHandle* rec = nullptr;
    ASSERT_NE(nullptr, SKzQorFileHandle::GetInputFile(handle, &rec));
    delete rec->m_pMetadata;
    rec->m_pMetadata = nullptr;
}

// Opens the path through the interface and closes the handle at the end.
class Handle {
public:
    explicit Handle(const TempPath& p) : h_(Qor_FileOpenForRead(p.w())) {}
    ~Handle()
    {
        if (h_) Qor_FileClose(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    QORFILEHANDLE get() const { return h_; }
    operator QORFILEHANDLE() const { return h_; }

private:
    QORFILEHANDLE h_;
};

// A handle's tags by name.
typedef std::map<std::wstring, Bytes> Tags;

// The tags of an open read handle by name, read through the C record; none
// when the record cannot be read.
inline Tags HandleTags(int h)
{
    QORFILECUSTOMDATASET set;
    std::memset(&set, 0, sizeof set);
    Tags tags;
    if (Qor_FileGetCustomData(h, &set) != 0) return tags;
    std::vector<Bytes> store(set.uiCount);
    for (u32 i = 0; i < set.uiCount; ++i) {
        store[i].assign(set.sData[i].uiSize, 0);
        set.sData[i].pData = store[i].data();
    }
    if (Qor_FileGetCustomData(h, &set) != 0) return tags;
    for (u32 i = 0; i < set.uiCount; ++i)
        tags[std::wstring(set.sData[i].wsTag, wcsnlen(set.sData[i].wsTag, QOR_CUSTOMDATA_TAG_LENGTH))] = store[i];
    return tags;
}

// What an open of a file shows: whether it opened, its tags, and per frame
// what `frame` (given the handle and the frame's index) judges of it: 1
// read as written, 0 a code, -1 other bytes.
struct Shown {
    bool open = false;
    Tags tags;
    std::vector<int> frames;
};

template <class FrameJudge>
inline Shown ShowFile(const std::wstring& path, u32 frames, FrameJudge frame)
{
    Shown s;
    const int h = Qor_FileOpenForRead(path.c_str());
    if (!h) return s;
    s.open = true;
    s.tags = HandleTags(h);
    for (u32 f = 0; f < frames; ++f) s.frames.push_back(frame(h, f));
    Qor_FileClose(h);
    return s;
}

// True when every frame of an open read handle is the one WriteFile wrote
// for a file of the attributes a.
inline bool FramesWhole(int h, const SKzImageAttributes& a)
{
    QORPICTURE pic{};
    Qor_InitPicture(&pic, a.uiWidth, a.uiHeight, a.uiBpcInMemory, a.uiComp);
    bool whole = true;
    double info[4];
    for (u32 f = 0; f < a.uiSequenceCount && whole; ++f) {
        const Bytes want = FrameBytes(a, f);
        whole = Qor_FileGetImageData(h, f, &pic, info) == 0 &&
                std::memcmp(pic.pData, want.data(), want.size()) == 0;
    }
    Qor_DestroyPicture(&pic);
    return whole;
}

// What a fresh open of a file WriteFile wrote for the attributes a shows.
struct Opened {
    bool open = false, frames = false;
    Tags tags;
};

inline Opened OpenAndRead(const wchar_t* path, const SKzImageAttributes& a)
{
    Opened o;
    const int h = Qor_FileOpenForRead(path);
    if (!h) return o;
    o.open = true;
    o.frames = FramesWhole(h, a);
    o.tags = HandleTags(h);
    Qor_FileClose(h);
    return o;
}

// A picture allocated by the interface and freed with the test; fill() puts
// pattern samples in it.
struct PatternPicture {
    QORPICTURE p{};
    PatternPicture(u32 w, u32 h, u32 bits = 8, u32 comp = 1) { Qor_InitPicture(&p, w, h, bits, comp); }
    ~PatternPicture() { CKzAlloc::Free(p.pData); }
    PatternPicture(const PatternPicture&) = delete;
    PatternPicture& operator=(const PatternPicture&) = delete;
    unsigned char* bytes() { return static_cast<unsigned char*>(p.pData); }
    // Pattern samples in every row's used bytes.
    void fill(unsigned seed)
    {
        const size_t row = (size_t)p.uiWidth * p.uiComp * CKzPicBufAPI::CalcCompSize(p.uiBpc);
        const Bytes b = ct::pattern(row * p.uiHeight, seed);
        for (u32 y = 0; y < p.uiHeight; ++y)
            std::memcpy(bytes() + (size_t)y * p.uiWidthBytes, b.data() + y * row, row);
    }
    Bytes rows() const
    {
        const size_t row = (size_t)p.uiWidth * p.uiComp * CKzPicBufAPI::CalcCompSize(p.uiBpc);
        Bytes out;
        for (u32 y = 0; y < p.uiHeight; ++y) {
            const unsigned char* r = static_cast<const unsigned char*>(p.pData) + (size_t)y * p.uiWidthBytes;
            out.insert(out.end(), r, r + row);
        }
        return out;
    }
};

// Read handles and closing through the handle layer.
inline int OpenRead(const std::wstring& path) { return SKzQorFileHandle::OpenInputFile(path.c_str()); }
inline int Close(int h) { return SKzQorFileHandle::Close(h); }

// The used bytes of each row of frame `seq` of a read handle; empty when the
// frame cannot be read.
inline Bytes ReadRows(int h, u32 seq)
{
    SKzQorFileHandle* rec = nullptr;
    IKzInputImageFile* r = SKzQorFileHandle::GetInputFile(h, &rec);
    if (!r)
        return {};
    const SKzImageAttributes& a = rec->m_Attributes;
    Bytes frame((size_t)a.uiWidthBytes * a.uiHeight);
    if (r->GetData(seq, frame.data(), nullptr, nullptr) != KZ_OK)
        return {};
    const size_t row = (size_t)FileRow(a);
    Bytes out;
    for (u32 y = 0; y < a.uiHeight; ++y)
        out.insert(out.end(), frame.begin() + (size_t)y * a.uiWidthBytes,
                   frame.begin() + (size_t)y * a.uiWidthBytes + row);
    return out;
}

// The names in a folder, sorted.
inline std::vector<std::string> DirEntries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace capitest
