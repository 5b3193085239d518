// No exception leaves an exported function: one that is not std::bad_alloc
// (here std::system_error from a lock that cannot be taken) becomes the
// function's failure value as well, and the handles work as before once the
// locks can be taken again.
//
// This program's pthread_mutex_lock can fail one lock of a recursive mutex
// (the locks of handles and of readers and writers) with EAGAIN on a thread
// that asks for it, which std::recursive_mutex::lock reports by throwing;
// every other lock, and every lock on other threads, is the C library's.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <string>
#include <vector>

#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_system/ImageFormatManager.h"
#include "w32_qorfilesdk/QorFile.h"
#include "w32_qorfilesdk/handle_test_support.h"

namespace {

// Recursive locks this thread takes before the one that fails; -1: none fails.
thread_local int t_passBeforeFailing = -1;

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept
{
    using Lock = int (*)(pthread_mutex_t*);
    static std::atomic<Lock> s_real{nullptr};
    Lock real = s_real.load(std::memory_order_acquire);
    if (!real) {
        real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        s_real.store(real, std::memory_order_release);
    }
    if (t_passBeforeFailing >= 0 && (mutex->__data.__kind & 3) == PTHREAD_MUTEX_RECURSIVE_NP &&
        t_passBeforeFailing-- == 0)
        return EAGAIN;
    return real(mutex);
}

namespace {

// The recursive lock that this thread takes after `pass` others fails while
// a FailingLock lives. No test assertion may run inside.
struct FailingLock {
    explicit FailingLock(int pass) { t_passBeforeFailing = pass; }
    ~FailingLock() { t_passBeforeFailing = -1; }
};

struct Call {
    const char* name;
    std::function<long long()> run;
    long long failure;  // the function's failure value for such an exception
    int pass = 0;       // recursive locks taken before the one that fails
};

TEST(CapiBoundary, ExceptionsBecomeTheFailureValue)
{
    ht::FileSpec shape;
    shape.frames = 3;
    const auto [path, wpath, outPath, wout] = ht::WriteSource("boundary", shape);

    // The fixture's lock failures reach the library: a lock of the library's
    // own kind fails on this thread while armed.
    {
        std::recursive_mutex probe;
        bool threw = false;
        {
            FailingLock failing(0);
            try {
                probe.lock();
                probe.unlock();
            } catch (const std::system_error&) {
                threw = true;
            }
        }
        ASSERT_TRUE(threw) << "pthread_mutex_lock is not this program's";
    }

    const int h = Qor_FileOpenForRead(wpath.c_str());
    ASSERT_NE(h, 0);
    ht::HandleGuard guard(h);
    const int w = ht::OpenWriteHandle(outPath);
    ASSERT_NE(w, 0);
    ht::HandleGuard writeGuard(w);

    QORPICTURE pic{};
    ASSERT_GT(Qor_InitPicture(&pic, shape.width, shape.height, 8, 1), 0u);
    std::vector<unsigned char> rect(4096), tag(64);
    std::unique_ptr<QORMETADATA_DESC> md(new QORMETADATA_DESC());
    std::unique_ptr<QOREXPERIMENT> exp(new QOREXPERIMENT());
    std::unique_ptr<QORTEXTINFO> text(new QORTEXTINFO());
    std::unique_ptr<QORFILECUSTOMDATASET> tags(new QORFILECUSTOMDATASET());
    std::unique_ptr<QORBINARIES> binaries(new QORBINARIES());
    QORATTRIBUTES attributes{};
    QORUSEREVENT event{};
    wchar_t name[256];
    double info[4], value = 0;
    int id = 1, type = 0, length = 0, count = 0, ix = 0, iy = 0;
    uint32_t flags = 0;
    const int frames[1] = {0};
    const uint32_t px[1] = {1}, py[1] = {1};
    double sx = 0, sy = 0, sz = 0;
    SKzPicBuf loaded;
    CKzPicBufAPI::Init(&loaded);
    ASSERT_EQ(Qor_FileGetMetadata(h, md.get()), 0);

    const std::vector<Call> calls = {
        // An open's first recursive lock is the new reader's own, taken while
        // no other thread can hold it; the second is the reader's when the
        // open reads. So for the load of a picture.
        {"Qor_FileOpenForRead", [&] { return (long long)Qor_FileOpenForRead(wpath.c_str()); }, 0, 1},
        {"Qor_FileCreateModifiedFile",
         [&] { return (long long)Qor_FileCreateModifiedFile(wout.c_str(), h, nullptr, nullptr, nullptr, nullptr); },
         0},
        {"Qor_FileGetAttributes", [&] { return (long long)Qor_FileGetAttributes(h, &attributes); }, QOR_FAIL},
        {"Qor_FileGetMetadata", [&] { return (long long)Qor_FileGetMetadata(h, md.get()); }, QOR_FAIL},
        {"Qor_FileGetTextinfo", [&] { return (long long)Qor_FileGetTextinfo(h, text.get()); }, QOR_FAIL},
        {"Qor_FileGetExperiment", [&] { return (long long)Qor_FileGetExperiment(h, exp.get()); }, QOR_FAIL},
        {"Qor_FileGetImageData", [&] { return (long long)Qor_FileGetImageData(h, 0, &pic, info); }, QOR_FAIL},
        {"Qor_FileGetImageRectData",
         [&] { return (long long)Qor_FileGetImageRectData(h, 0, 8, 6, 0, 0, 8, 6, rect.data(), 8, 0, info); },
         QOR_FAIL},
        {"Qor_GetMultipointName", [&] { return (long long)Qor_GetMultipointName(h, 0, name); }, QOR_FAIL},
        {"Qor_GetZStackHome", [&] { return (long long)Qor_GetZStackHome(h); }, -1},
        {"Qor_GetLargeImageDimensions",
         [&] { return (long long)Qor_GetLargeImageDimensions(h, &ix, &iy, &value); }, QOR_FAIL},
        {"Qor_GetRecordedDataDouble", [&] { return (long long)Qor_GetRecordedDataDouble(h, L"X", 0, &value); },
         QOR_FAIL},
        {"Qor_GetNextUserEvent", [&] { return (long long)Qor_GetNextUserEvent(h, &id, &event); }, QOR_FAIL},
        {"Qor_GetCustomDataCount", [&] { return (long long)Qor_GetCustomDataCount(h); }, 0},
        {"Qor_GetCustomDataInfo",
         [&] { return (long long)Qor_GetCustomDataInfo(h, 0, name, name, &type, &flags); }, QOR_FAIL},
        {"Qor_GetCustomDataDouble", [&] { return (long long)Qor_GetCustomDataDouble(h, 0, &value); }, QOR_FAIL},
        {"Qor_GetCustomDataString",
         [&] { return (long long)Qor_GetCustomDataString(h, 0, name, &length); }, QOR_FAIL},
        {"Qor_GetStageCoordinates",
         [&] { return (long long)Qor_GetStageCoordinates(h, 1, frames, px, py, &sx, &sy, &sz); }, QOR_FAIL},
        {"Qor_GetAlignmentPoints",
         [&] { return (long long)Qor_GetAlignmentPoints(h, &count, nullptr, nullptr, nullptr, nullptr, nullptr); },
         QOR_FAIL},
        {"Qor_FileGetCustomData (record)", [&] { return (long long)Qor_FileGetCustomData(h, tags.get()); },
         QOR_FAIL},
        {"Qor_FileGetCustomData (list)", [&] { return (long long)Qor_FileGetCustomData(h, (void*)nullptr); },
         QOR_FAIL},
        {"Qor_FileGetCustomDataTag", [&] { return (long long)Qor_FileGetCustomDataTag(h, L"alpha", tag.data()); },
         0},
        {"Qor_FileSetCustomDataTag", [&] { return (long long)Qor_FileSetCustomDataTag(h, L"fresh", "abc", 3); },
         QOR_FAIL},
        {"Qor_FileGetBinaryDescriptors",
         [&] { return (long long)Qor_FileGetBinaryDescriptors(h, binaries.get()); }, QOR_FAIL},
        {"Qor_FileGetBinary", [&] { return (long long)Qor_FileGetBinary(h, 0, 0, &pic); }, QOR_FAIL},
        {"Qor_FileModifyAttributes", [&] { return (long long)Qor_FileModifyAttributes(w, 8, 6, 8, 8); },
         QOR_FAIL},
        {"FileSetMetadataDesc", [&] { return (long long)FileSetMetadataDesc(w, md.get()); }, QOR_FAIL},
        {"Qor_FileAppendImageData", [&] { return (long long)Qor_FileAppendImageData(w, &pic, nullptr); },
         QOR_FAIL},
        {"KZ_LoadPictureFromFile",
         [&] {
             return (long long)KZ_LoadPictureFromFile(wpath.c_str(), &loaded, nullptr, nullptr, nullptr, nullptr);
         },
         KZ_ERR_FAILED, 1},
    };

    std::vector<long long> got(calls.size());
    std::vector<bool> escaped(calls.size(), false);
    for (size_t i = 0; i < calls.size(); ++i) {
        FailingLock failing(calls[i].pass);
        try {
            got[i] = calls[i].run();
        } catch (...) {
            escaped[i] = true;
        }
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_FALSE(escaped[i]) << calls[i].name << " let an exception out";
        if (!escaped[i])
            EXPECT_EQ(got[i], calls[i].failure) << calls[i].name;
    }

    // The locks back: the handles serve as before, and the write handle's
    // file is completed.
    EXPECT_EQ(Qor_FileGetAttributes(h, &attributes), 0);
    EXPECT_EQ(attributes.uiSequenceCount, shape.frames);
    EXPECT_EQ(Qor_FileGetImageData(h, 1, &pic, info), 0);
    EXPECT_EQ(Qor_FileModifyAttributes(w, shape.width, shape.height, 8, 8), 0);
    EXPECT_EQ(Qor_FileAppendImageData(w, &pic, nullptr), 0);
    EXPECT_EQ(Qor_FileClose(writeGuard.release()), 0);
    EXPECT_EQ(KZ_LoadPictureFromFile(wpath.c_str(), &loaded, nullptr, nullptr, nullptr, nullptr), 0);
    CKzPicBufAPI::Free(&loaded);
    Qor_DestroyPicture(&pic);
}

}  // namespace
