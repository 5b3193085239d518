// The image-format registry and loading frame 0 of a file straight into a
// picture, with every allocation failed in turn
// (tests/numerics/failing_allocator.h): each call reports a failure, or gives
// what an undisturbed call gives; nothing stays allocated, no exception
// reaches the caller, and destroying a registry allocates nothing.
#include "../numerics/failing_allocator.h"

#include "gnr_metaformats/SKzPictureMetadata.h"
#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_system/IKzInterface.h"
#include "gnr_system/ImageFormatManager.h"
#include "vt5file/vt5io_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

class LoadPictureAllocationSweep : public ct::TempDirTest {};

// What one load gives, kept in memory the allocator does not hand out.
struct Loaded {
    int code = 0;
    bool threw = false;
    unsigned width = 0, height = 0, rowBytes = 0;
    unsigned char pixels[256] = {};
    double first = -1, second = -1, timeMs = 0, xPos = 0, calibration = 0;
    wchar_t objective[64] = {};

    bool SameAs(const Loaded& o) const
    {
        return code == o.code && !threw && width == o.width && height == o.height && rowBytes == o.rowBytes &&
               std::memcmp(pixels, o.pixels, sizeof pixels) == 0 && first == o.first && second == o.second &&
               timeMs == o.timeMs && xPos == o.xPos && calibration == o.calibration &&
               std::wcscmp(objective, o.objective) == 0;
    }
};

Loaded Load(const std::wstring& path, bool withMetadata)
{
    Loaded l;
    SKzPicBuf pic;
    CKzPicBufAPI::Init(&pic);
    try {
        SKzPictureMetadata md;
        l.code = KZ_LoadPictureFromFile(path.c_str(), &pic, &l.first, &l.second, withMetadata ? &md : nullptr,
                                        nullptr);
        l.timeMs = md.dTimeMSec;
        l.xPos = md.dXPos;
        l.calibration = md.dCalibration;
        md.wsObjectiveName.CopyToBufferW(l.objective, 64);
    } catch (...) {
        l.threw = true;
    }
    l.width = pic.uiWidth;
    l.height = pic.uiHeight;
    l.rowBytes = pic.uiWidthBytes;
    if (pic.pData) std::memcpy(l.pixels, pic.pData, pic.uiSize < sizeof l.pixels ? pic.uiSize : sizeof l.pixels);
    CKzPicBufAPI::Free(&pic);
    return l;
}

TEST_F(LoadPictureAllocationSweep, ReportsOrLoadsEverything)
{
    for (int version : {2, 3}) {
        SCOPED_TRACE(version);
        const std::wstring path = wpath("p" + std::to_string(version) + ".vt5");
        IKzOutputImageFile* w = vt::openWriter(path, version);
        ASSERT_NE(w, nullptr);
        const SKzImageAttributes a = vt::attrs(6, 2, 1, 8, 2);
        ASSERT_EQ(w->SetImageAttributes(a), KZ_OK);
        SKzPictureMetadata md;
        md.dTimeMSec = 77.0;
        md.dXPos = 12.5;
        md.dCalibration = 0.325;
        md.bCalibrated = true;
        md.wsObjectiveName = L"Plan Apo 20x, a name that needs a block";
        ASSERT_EQ(w->SetImageMetadata(0, md, nullptr), KZ_OK);
        const vt::Bytes f = vt::frame(a, 2);
        ASSERT_EQ(w->FlushData(0, const_cast<u8*>(f.data()), nullptr, nullptr), KZ_OK);
        w->Release();

        // The version-2 metadata comes from its XML description; the
        // version-3 lite form is left to the metadata's own sweeps.
        const bool withMetadata = version == 2;
        const Loaded ref = Load(path, withMetadata);
        ASSERT_EQ(ref.code, KZ_OK);
        ASSERT_FALSE(ref.threw);
        if (withMetadata)
            ASSERT_EQ(std::wstring(ref.objective), L"Plan Apo 20x, a name that needs a block");
        long bad = 0;
        const long runs = failalloc::SweepEvery(
            failalloc::kLargeStride, [&] { return Load(path, withMetadata); },
            [&](const Loaded& l, const failalloc::Tally& t, long n) {
                // -9 too: the container takes a map it could not read for
                // lack of memory for a file without one.
                const bool reported = l.code == KZ_ERR_OUT_OF_MEMORY || l.code == KZ_ERR_FAILED;
                const bool ok = !l.threw && (reported ? t.failed : l.SameAs(ref));
                if (!ok || t.live != 0) ++bad;
                EXPECT_TRUE(ok) << "failure point " << n << " gave " << l.code << (l.threw ? " and threw" : "");
                EXPECT_EQ(t.live, 0) << "failure point " << n << " left blocks behind";
            });
        std::printf("version %d: %ld failure points\n", version, runs);
        EXPECT_GT(runs, 0);
        EXPECT_EQ(bad, 0);
    }
}

// A registry loads the VT5 format, finds it by identifier and extension and
// is destroyed; a load that fails registers nothing, and the next one works.
TEST(ImageFormatRegistryAllocationSweep, LoadsTheFormatOrReportsAndRetries)
{
    // The loaded flag is process-wide: the process registry is loaded first,
    // so that it is not left empty behind a flag that says it is loaded.
    IKzImageFormatManager* process = static_cast<IKzImageFormatManager*>(
        CKzRTTI::CreateAndQuery("CKzImageFormatManagerImpl", "IKzImageFormatManager", SKzFileLine{"no file", -1}));
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(process->LoadAllImageFormats(false), KZ_OK);

    struct Run {
        int load = 0, retry = 0;
        bool threw = false;         // a load let an exception pass
        bool lookupThrew = false;   // the lookups did (std::bad_alloc may leave them)
        unsigned countAfterLoad = 0, countAfterRetry = 0;
        bool found = false;
    };
    auto call = [] {
        Run r;
        try {
            CKzImageFormatManagerImpl reg;
            try {
                r.load = reg.LoadAllImageFormats(true);
                r.countAfterLoad = reg.GetImageFormatCount();
                if (r.load != KZ_OK) {
                    r.retry = reg.LoadAllImageFormats(false);
                    r.countAfterRetry = reg.GetImageFormatCount();
                }
            } catch (...) {
                r.threw = true;
                return r;
            }
            IKzImageFormat* byId = nullptr;
            IKzImageFormat* byName = nullptr;
            r.found = reg.GetImageFormatByID(CKzStringA("VTIMX"), byId) == KZ_OK &&
                      reg.GetImageFormatByFilename(CKzStringW(L"a.vt5"), byName) == KZ_OK && byId && byId == byName;
        } catch (const std::bad_alloc&) {
            r.lookupThrew = true;
        }
        return r;
    };
    failalloc::Arm(0);
    const Run ref = call();
    const long refLive = failalloc::Disarm().live;
    ASSERT_EQ(ref.load, KZ_OK);
    ASSERT_EQ(ref.countAfterLoad, 1u);
    ASSERT_TRUE(ref.found);
    long bad = 0;
    const long runs = failalloc::Sweep(call, [&](const Run& r, const failalloc::Tally& t, long n) {
        bool ok;
        const bool foundOrThrew = r.found || (r.lookupThrew && t.failed);
        if (r.threw)
            ok = false;  // loading reports memory with -3
        else if (r.load == KZ_OK)
            ok = r.countAfterLoad == 1 && foundOrThrew;
        else
            ok = t.failed && r.load == KZ_ERR_OUT_OF_MEMORY && r.countAfterLoad == 0 && r.retry == KZ_OK &&
                 r.countAfterRetry == 1 && foundOrThrew;
        // Every run ends with the format loaded, which stays for good (formats
        // are never deleted): a failed load leaves no more than an undisturbed one.
        const bool leaked = t.live > refLive;
        if (!ok || leaked) ++bad;
        EXPECT_TRUE(ok) << "failure point " << n << ": load " << r.load << ", retry " << r.retry
                        << (r.threw ? ", threw" : "");
        EXPECT_FALSE(leaked) << "failure point " << n << " left blocks behind";
    });
    std::printf("registry: %ld failure points\n", runs);
    EXPECT_GT(runs, 0);
    EXPECT_EQ(bad, 0);
}

}  // namespace
