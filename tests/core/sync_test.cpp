#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "quill_mark/core/sync.hpp"

using qm::core::Event;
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
    std::latch done(2);
    const auto now = TimerQueue::Clock::now();
    auto record = [&](int value) {
        return [&, value] {
            {
                std::lock_guard lock(mutex);
                fired.push_back(value);
            }
            done.count_down();
        };
    };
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
    const auto id = timers.schedule(TimerQueue::Clock::now(), [&] {
        started.count_down();
        release.wait();
        finished = true;
    });
    started.wait();
    EXPECT_FALSE(timers.cancel(id));  // already running
    std::thread releaser([&] { release.count_down(); });
    timers.wait(id);
    EXPECT_TRUE(finished);
    releaser.join();
}

TEST(TimerQueue, StopDropsPendingTimersAndRefusesNewOnes) {
    bool fired = false;
    {
        TimerQueue timers("test-timers");
        timers.schedule(TimerQueue::Clock::now() + 1h, [&] { fired = true; });
        timers.stop();
        EXPECT_THROW(timers.schedule(TimerQueue::Clock::now(), [] {}), std::runtime_error);
    }
    EXPECT_FALSE(fired);
}
