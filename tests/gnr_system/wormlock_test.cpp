/*
 * Tests of CKzWORMLock, a lock that many readers can hold at once while a writer holds it alone.
 * Each test runs the blocking side of the lock on a thread started by Start and polls its future
 * through Done. A short wait that times out shows the thread is still blocked, and a long wait
 * that succeeds shows it got through once the lock was freed. The cases cover readers sharing, a
 * writer waiting for every reader, a writer that takes the lock twice, a writer that also reads,
 * unbalanced unlocks, mutual exclusion under load, and copies that start free.
 */
#include "gnr_system/CKzWORMLock.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace wormlock_test {

using namespace std::chrono_literals;

namespace {

// Starts `f` on a thread; the future tells whether it has returned.
template <class F>
std::future<void> Start(F f)
{
    // launch::async forces a new thread, so a blocking lock call cannot be deferred onto the
    // thread that waits for it.
    return std::async(std::launch::async, f);
}

// With the default wait of zero this only polls; a future that is not ready within the wait counts
// as still blocked.
bool Done(std::future<void>& f, std::chrono::milliseconds wait = 0ms)
{
    return f.wait_for(wait) == std::future_status::ready;
}

}  // namespace

TEST(CKzWORMLock, ReadersShareAndAWriterWaitsForAll)
{
    CKzWORMLock lock;
    std::promise<void> release1, release2;
    std::atomic<int> reading{0};
    // Each reader holds its read lock until its own promise is fulfilled, so the test controls
    // when each one leaves.
    auto reader = [&](std::promise<void>& release) {
        EXPECT_EQ(lock.rLock(), 0);
        ++reading;
        release.get_future().wait();
        EXPECT_EQ(lock.rUnLock(), 0);
    };
    auto r1 = Start([&] { reader(release1); });
    auto r2 = Start([&] { reader(release2); });
    while (reading.load() < 2) std::this_thread::yield();  // both read at once

    std::atomic<bool> wrote{false};
    auto w = Start([&] {
        lock.wLock();
        wrote = true;
        lock.wUnLock();
    });
    // Both readers are inside, so the writer must still be waiting after 50 ms.
    EXPECT_FALSE(Done(w, 50ms));
    release1.set_value();
    r1.get();
    EXPECT_FALSE(Done(w, 50ms));  // one reader is still inside
    EXPECT_FALSE(wrote.load());
    release2.set_value();
    r2.get();
    EXPECT_TRUE(Done(w, 5000ms));
    EXPECT_TRUE(wrote.load());
}

// Two wLock calls by one thread need two wUnLock calls before a reader on another thread gets in.
TEST(CKzWORMLock, RecursiveWriterNeedsEveryUnlock)
{
    CKzWORMLock lock;
    lock.wLock();
    lock.wLock();
    auto r = Start([&] {
        lock.rLock();
        lock.rUnLock();
    });
    EXPECT_FALSE(Done(r, 50ms));
    lock.wUnLock();
    EXPECT_FALSE(Done(r, 50ms));
    lock.wUnLock();
    EXPECT_TRUE(Done(r, 5000ms));
}

TEST(CKzWORMLock, WriterMayReadWithoutReleasingTheWrite)
{
    CKzWORMLock lock;
    lock.wLock();
    // The thread that holds the write lock may also take the read lock without blocking on itself.
    EXPECT_EQ(lock.rLock(), 0);  // returns at once
    EXPECT_EQ(lock.rUnLock(), 0);
    auto r = Start([&] {
        lock.rLock();
        lock.rUnLock();
    });
    EXPECT_FALSE(Done(r, 50ms));  // still written
    lock.wUnLock();
    EXPECT_TRUE(Done(r, 5000ms));
}

TEST(CKzWORMLock, UnbalancedUnlocksAreReportedAndDoNotBreakTheLock)
{
    CKzWORMLock lock;
    scratch::CaptureStdout();
    EXPECT_EQ(lock.rUnLock(), 0);
    EXPECT_EQ(lock.wUnLock(), 0);
    // Each unbalanced unlock prints one failure report and still returns 0.
    EXPECT_EQ(scratch::GetCapturedStdout(),
              "\nFailure! File: gnr_system/CKzWORMLock, line: 38\n"
              "\nFailure! File: gnr_system/CKzWORMLock, line: 72\n");
    // Counts stayed at 0: a writer gets in, and readers after it.
    auto w = Start([&] {
        lock.wLock();
        lock.wUnLock();
    });
    EXPECT_TRUE(Done(w, 5000ms));
    lock.rLock();
    auto w2 = Start([&] {
        lock.wLock();
        lock.wUnLock();
    });
    // A writer that arrives while one reader holds the lock waits for that reader.
    EXPECT_FALSE(Done(w2, 50ms));  // one real reader holds it
    lock.rUnLock();
    EXPECT_TRUE(Done(w2, 5000ms));
}

TEST(CKzWORMLock, WritersExcludeEachOther)
{
    CKzWORMLock lock;
    int counter = 0;  // guarded by the write lock only
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                lock.wLock();
                // fetch_add returning nonzero means another writer was already inside.
                if (inside.fetch_add(1) != 0) overlap = true;
                ++counter;
                inside.fetch_sub(1);
                lock.wUnLock();
                lock.rLock();
                // A reader that sees a writer inside means reading and writing overlapped.
                if (inside.load() != 0) overlap = true;
                lock.rUnLock();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(overlap.load());
    // Four threads of 2000 increments each give 8000 only if no increment was lost.
    EXPECT_EQ(counter, 8000);
}

TEST(CKzWORMLock, ACopyIsAFreeLockOfItsOwn)
{
    CKzWORMLock lock;
    lock.wLock();
    // The copy starts free even though its source is held for writing.
    CKzWORMLock copy(lock);
    auto w = Start([&] {
        copy.wLock();  // would wait forever if the copy had taken the writer state
        copy.wUnLock();
    });
    EXPECT_TRUE(Done(w, 5000ms));
    // Assignment also leaves the target free, so a reader gets in at once.
    copy = lock;
    auto r = Start([&] {
        copy.rLock();
        copy.rUnLock();
    });
    EXPECT_TRUE(Done(r, 5000ms));
    lock.wUnLock();
}

}  // namespace wormlock_test
