// Every allocation fails in turn (tests/numerics/failing_allocator.h) while
// a VT5 writer is released without a Finalize (its destructor finishes the
// file) and while a finished file's container is opened. At every failure
// point: no abort and no leak; a released writer leaves a file that either
// reads back whole or does not open (a killed writer's file, recovered by
// the map rebuild); an open either succeeds with the whole map or fails with
// -3, and a sound file is never taken for one whose map is missing.
#include "numerics/failing_allocator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <sstream>
#include <string>

#include "vt5file/vt5io_test_support.h"

namespace writer_alloc_sweep {

namespace {

using ct::Bytes;

constexpr u32 kFrames = 2;

class WriterAllocSweep : public ct::TempDirTest {};

// A writer holding two frames of a small picture, not finalized.
IKzOutputImageFile* WriterWithFrames(const std::wstring& path, int version, const SKzImageAttributes& a)
{
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(path), ec);
    IKzOutputImageFile* w = vt::openWriter(path, version);
    if (!w)
        return nullptr;
    bool ok = w->SetImageAttributes(a) == KZ_OK;
    for (u32 k = 0; ok && k < kFrames; ++k) {
        Bytes f = vt::frame(a, k);
        ok = w->FlushData(k, f.data(), nullptr, nullptr) == KZ_OK;
    }
    if (!ok) {
        w->Release();
        return nullptr;
    }
    return w;
}

// Empty when the file opens with every frame as written, or does not open.
std::string FileDifference(const std::wstring& path, const SKzImageAttributes& a)
{
    int opened = 0;
    IKzInputImageFile* r = vt::openReader(path, &opened);
    if (!r)
        return opened == KZ_OK ? "opened without a reader" : "";
    std::ostringstream d;
    SKzImageAttributes got = vt::attrs(0, 0, 0, 0, 0);
    if (r->GetImageAttributes(got) != KZ_OK || got.uiSequenceCount != kFrames)
        d << "attributes (count " << got.uiSequenceCount << ") ";
    for (u32 k = 0; k < kFrames; ++k) {
        Bytes back(a.uiWidth * a.uiHeight);
        if (r->GetData(k, back.data(), nullptr, nullptr) != KZ_OK || back != vt::frame(a, k))
            d << "frame " << k << " ";
    }
    r->Release();
    return d.str();
}

TEST_F(WriterAllocSweep, ReleaseWithoutFinalizeNeverEndsTheProcess)
{
    const SKzImageAttributes a = vt::attrs(4, 2, 1, 8, 2);
    for (int version : {2, 3}) {
        SCOPED_TRACE(version);
        const std::wstring path = wpath("w" + std::to_string(version) + ".vt5");
        // Unhindered: the reference leak count, and the registries warmed up.
        IKzOutputImageFile* w = WriterWithFrames(path, version, a);
        ASSERT_NE(w, nullptr);
        failalloc::Arm(0);
        w->Release();
        const long refLive = failalloc::Disarm().live;
        ASSERT_EQ(FileDifference(path, a), "");
        std::string failures;
        // Armed around the release only.
        for (long n = 1;; ++n) {
            IKzOutputImageFile* made = WriterWithFrames(path, version, a);
            ASSERT_NE(made, nullptr);
            failalloc::Arm(n);
            made->Release();
            const failalloc::Tally t = failalloc::Disarm();
            std::ostringstream f;
            if (t.live != refLive)
                f << "leak " << (t.live - refLive) << " ";
            f << FileDifference(path, a);
            if (!f.str().empty())
                failures += "n=" + std::to_string(n) + ": " + f.str() + "\n";
            if (!t.failed)
                break;
        }
        EXPECT_EQ(failures, "");
    }
}

TEST_F(WriterAllocSweep, OpenThatMemoryDoesNotSufficeForIsNoMissingMap)
{
    const SKzImageAttributes a = vt::attrs(4, 2, 1, 8, 2);
    const std::wstring source = wpath("source.vt5");
    IKzOutputImageFile* w = WriterWithFrames(source, 3, a);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->Finalize(), KZ_OK);
    w->Release();
    const std::wstring copy = wpath("copy.vt5");
    const CKzStringW copyPath(copy.c_str());
    // A C++ member may also let std::bad_alloc pass.
    const auto attempt = [&](const auto& open, bool& missing) {
        try {
            return open(copyPath, missing);
        } catch (const std::bad_alloc&) {
            return KZ_ERR_OUT_OF_MEMORY;
        }
    };

    struct Case {
        const char* name;
        int (*open)(const CKzStringW& path, bool& mapMissing);
    };
    const Case cases[] = {
        {"container, read-only",
         [](const CKzStringW& path, bool& missing) {
             CKzFileChunker c;
             CKzStringA version;
             const int r = c.Initialize_File(path, true, false, version);
             missing = c.IsMapMissing();
             if (r == KZ_OK && c.GetChunkCount() == 0)
                 missing = true;
             c.Finalize();
             return r;
         }},
        {"container, writable over the file",
         [](const CKzStringW& path, bool& missing) {
             CKzFileChunker c;
             CKzStringA version;
             const int r = c.Initialize_File(path, false, true, version);
             missing = r == KZ_OK && c.GetChunkCount() == 0;
             c.Finalize();
             return r;
         }},
        {"format, reader",
         [](const CKzStringW& path, bool&) {
             CKzImageFormatVT5 format;
             IKzInputImageFile* r = nullptr;
             const int got = format.CreateInputImageFile(path, r);
             if (r)
                 r->Release();
             return got;
         }},
        {"format, writer over the file",
         [](const CKzStringW& path, bool&) {
             CKzImageFormatVT5 format;
             IKzOutputImageFile* w = nullptr;
             const int got = format.CreateOutputImageFile(path, w);
             if (w)
                 w->Release();
             return got;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fresh = [&]() {
            std::filesystem::copy_file(std::filesystem::path(source), std::filesystem::path(copy),
                                       std::filesystem::copy_options::overwrite_existing);
        };
        bool missing = false;
        fresh();
        ASSERT_EQ(attempt(c.open, missing), KZ_OK);  // warms up the format's registries
        fresh();
        failalloc::Arm(0);
        ASSERT_EQ(attempt(c.open, missing), KZ_OK);
        const long refLive = failalloc::Disarm().live;
        ASSERT_FALSE(missing);
        std::string failures;
        for (long n = 1;; ++n) {
            fresh();
            missing = false;
            failalloc::Arm(n);
            const int r = attempt(c.open, missing);
            const failalloc::Tally t = failalloc::Disarm();
            std::ostringstream f;
            if (r != KZ_OK && r != KZ_ERR_OUT_OF_MEMORY)
                f << "code " << r << " ";
            if (missing)
                f << "map missing ";
            if (t.live != refLive)
                f << "leak " << (t.live - refLive) << " ";
            if (!f.str().empty())
                failures += "n=" + std::to_string(n) + ": " + f.str() + "\n";
            if (!t.failed)
                break;
        }
        EXPECT_EQ(failures, "");
    }
}

}  // namespace

}  // namespace writer_alloc_sweep
