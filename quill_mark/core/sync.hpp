#pragma once
// Small synchronisation pieces: a one-way event and a queue of timers run by
// one owned, named thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>  // std::shared_lock, for SharedRecursiveMutex
#include <string>
#include <thread>
#include <vector>

namespace qm::core {

// Set once, never cleared; waitable from any thread.
class Event {
public:
    void set();
    void clear();
    bool is_set() const { return set_.load(std::memory_order_acquire); }
    void wait() const;
    // True when the event was set within `timeout`.
    bool wait_for(std::chrono::steady_clock::duration timeout) const;

private:
    std::atomic<bool> set_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

// Callbacks that fire at a monotonic deadline, run one after another on a
// single thread that the queue starts on first use and joins when it is
// stopped or destroyed. A callback's exception is dropped: timers only signal.
class TimerQueue {
public:
    using Id = uint64_t;
    using Clock = std::chrono::steady_clock;

    explicit TimerQueue(std::string thread_name);
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;
    ~TimerQueue();

    // Raises std::runtime_error once the queue is stopped (or when its thread
    // cannot be started).
    Id schedule(Clock::time_point when, std::function<void()> callback);
    // Removes a pending timer; false when it already ran, is running or is unknown.
    bool cancel(Id id);
    // Waits until the timer is neither pending nor running. Returns at once
    // when called from the timer thread itself.
    void wait(Id id);
    // Drops every pending timer and joins the thread.
    void stop();

private:
    void run();

    struct Entry {
        Clock::time_point when;
        std::function<void()> callback;
    };
    std::string thread_name_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Id, Entry> entries_;
    std::multimap<Clock::time_point, Id> order_;
    Id next_id_ = 1;
    Id running_ = 0;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id thread_id_;
};

// A readers-writer lock for code that re-enters it. The exclusive holder may
// take it again either way; a thread that holds it shared takes it shared
// again at once, even past a waiting exclusive taker (waiting there would
// deadlock). Other new shared takers wait while an exclusive taker waits, so
// readers cannot starve it. Asking for it exclusively while holding it only
// shared could never be granted and raises std::logic_error.
class SharedRecursiveMutex {
public:
    SharedRecursiveMutex() = default;
    SharedRecursiveMutex(const SharedRecursiveMutex&) = delete;
    SharedRecursiveMutex& operator=(const SharedRecursiveMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    int& shared_depth();  // the calling thread's shared holds of this lock

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread::id owner_;
    int owner_depth_ = 0;      // exclusive holds, and shared ones of the owner
    int readers_ = 0;          // shared holds of other threads
    int exclusive_waiting_ = 0;
};

// Names the calling thread (truncated to the platform's limit).
void name_current_thread(const std::string& name);

}  // namespace qm::core
