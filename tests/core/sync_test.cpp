/*
 * Runs an event, a timer queue and a recursive shared mutex against real threads. Latches,
 * promises and joins carry most of the ordering, so a test moves on only once the other thread has
 * reached a known point. Results written inside timer callbacks are read after a latch, a wait on
 * the timer or a stop of the queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <shared_mutex>
#include <mutex>
#include <thread>
#include <vector>

#include "quill_mark/core/sync.hpp"
#include "support/wait.hpp"

using qm::core::Event;
using qm::core::SharedRecursiveMutex;
using qm::testing::eventually;
using qm::core::TimerQueue;
using namespace std::chrono_literals;

TEST(Event, WaitersWakeWhenSetAndItStaysSet) {
    Event event;
    EXPECT_FALSE(event.is_set());
    EXPECT_FALSE(event.wait_for(1ms));
    std::thread setter([&] { event.set(); });
    event.wait();
    setter.join();
    EXPECT_TRUE(event.is_set());
    EXPECT_TRUE(event.wait_for(0ms));
}

TEST(TimerQueue, FiresInDeadlineOrderAndSkipsCancelledTimers) {
    TimerQueue timers("test-timers");
    std::mutex mutex;
    std::vector<int> fired;
    // Three timers are scheduled but the latch counts two, because the cancelled one never counts
    // down. With a count of three, done.wait() would block forever.
    std::latch done(2);
    const auto now = TimerQueue::Clock::now();
    auto record = [&](int value) {
        // The value is copied because the parameter is gone by the time the callback runs.
        return [&, value] {
            {
                std::lock_guard lock(mutex);
                fired.push_back(value);
            }
            // Counting down after the push means that once done.wait() returns, both values are in
            // the vector and it can be read without the mutex.
            done.count_down();
        };
    };
    // The timers go in latest first. Firing in insertion order would give 3, 1, so the expected 1,
    // 3 shows that the deadline decides.
    timers.schedule(now + 30ms, record(3));
    const auto cancelled = timers.schedule(now + 20ms, record(2));
    timers.schedule(now + 10ms, record(1));
    EXPECT_TRUE(timers.cancel(cancelled));
    EXPECT_FALSE(timers.cancel(cancelled));
    done.wait();
    EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST(TimerQueue, WaitReturnsOnlyAfterARunningCallbackFinished) {
    TimerQueue timers("test-timers");
    std::latch started(1);
    std::latch release(1);
    bool finished = false;
    // The deadline is already due, so the callback starts without delay and then stays inside
    // release.wait() until the test lets it go.
    const auto id = timers.schedule(TimerQueue::Clock::now(), [&] {
        started.count_down();
        release.wait();
        finished = true;
    });
    started.wait();
    EXPECT_FALSE(timers.cancel(id));  // already running
    // Another thread opens the latch because timers.wait(id) blocks this one. If the wait returned
    // early, finished could still be false.
    std::thread releaser([&] { release.count_down(); });
    timers.wait(id);
    EXPECT_TRUE(finished);
    releaser.join();
}

TEST(TimerQueue, StopDropsPendingTimersAndRefusesNewOnes) {
    bool fired = false;
    {
        TimerQueue timers("test-timers");
        // An hour is far beyond the test's run time, so the timer is still pending when stop() is
        // called.
        timers.schedule(TimerQueue::Clock::now() + 1h, [&] { fired = true; });
        timers.stop();
        EXPECT_THROW(timers.schedule(TimerQueue::Clock::now(), [] {}), std::runtime_error);
    }
    EXPECT_FALSE(fired);
}

// Readers hold it together; an exclusive taker waits for all of them and,
// while it waits, new readers queue behind it but a reader re-entering does
// not (that would deadlock).
TEST(SharedRecursiveMutex, ReadersShareAndTheExclusiveTakerWaitsForThemAll) {
    SharedRecursiveMutex lock;
    std::shared_lock first(lock);
    std::promise<void> release_second;
    std::latch second_in(1);
    std::thread second([&] {
        std::shared_lock held(lock);
        second_in.count_down();
        release_second.get_future().wait();
    });
    second_in.wait();  // both readers hold it at once

    std::atomic<bool> exclusive{false};
    std::thread writer([&] {
        std::lock_guard held(lock);
        exclusive = true;
    });
    // A fresh reader is refused only once the writer waits.
    ASSERT_TRUE(eventually([&] {
        // The probe needs a thread of its own: this one already holds a shared lock, so its try
        // would count as re-entry. A lock the probe does get is released at once, and the polling
        // goes on until one is refused.
        const bool taken = std::async(std::launch::async, [&] {
                               if (!lock.try_lock_shared()) return false;
                               lock.unlock_shared();
                               return true;
                           }).get();
        return !taken;
    }));
    EXPECT_FALSE(exclusive);
    {
        std::shared_lock again(lock);  // re-entry passes the waiting writer
    }
    first.unlock();
    EXPECT_FALSE(exclusive);  // the second reader still holds it
    // The second reader unlocks when its thread function ends, so only now can the writer get in.
    release_second.set_value();
    second.join();
    writer.join();
    EXPECT_TRUE(exclusive);
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

TEST(SharedRecursiveMutex, TheExclusiveHolderReentersEitherWayAndReadersCannotUpgrade) {
    SharedRecursiveMutex lock;
    {
        std::lock_guard outer(lock);
        std::shared_lock inner(lock);
        std::lock_guard innermost(lock);
        const bool other = std::async(std::launch::async, [&] { return lock.try_lock_shared(); }).get();
        EXPECT_FALSE(other);
    }
    // Every level was released: another thread takes it exclusively.
    EXPECT_TRUE(std::async(std::launch::async, [&] {
                    const bool taken = lock.try_lock();
                    if (taken) lock.unlock();
                    return taken;
                }).get());

    std::shared_lock reader(lock);
    // Waiting here would mean waiting for this thread's own shared lock, so the call throws
    // instead of blocking.
    EXPECT_THROW(lock.lock(), std::logic_error);
    // The refused upgrade leaves the shared lock in place, so another thread still cannot take it
    // exclusively.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return lock.try_lock(); }).get());
    reader.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}
