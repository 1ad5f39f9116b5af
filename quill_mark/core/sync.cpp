/*
 * Three primitives built on a mutex and a condition variable. An event publishes an atomic flag.
 * The timer queue keeps callbacks by id beside an index ordered by deadline, and its one thread
 * takes the earliest due entry out of both and runs it unlocked. The recursive lock counts the
 * owner's levels and the readers' holds under a short internal mutex, with a per-thread table
 * telling a re-entering reader from a new one.
 */
#include "quill_mark/core/sync.hpp"

#include <pthread.h>

#include <stdexcept>

namespace qm::core {

void Event::set() {
    {
        // The flag changes under the mutex so that a waiter cannot test it, miss the notification
        // and then sleep. Readers of is_set() take no lock, hence the release store.
        std::lock_guard lock(mutex_);
        set_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
}

void Event::clear() {
    std::lock_guard lock(mutex_);
    set_.store(false, std::memory_order_release);
}

void Event::wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return is_set(); });
}

bool Event::wait_for(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return is_set(); });
}

void name_current_thread(const std::string& name) {
    // Linux allows 15 characters plus the terminator.
    const std::string shortened = name.substr(0, 15);
    // Linux refuses a longer name outright instead of cutting it, so the thread would keep its old
    // one.
    pthread_setname_np(pthread_self(), shortened.c_str());
}

TimerQueue::TimerQueue(std::string thread_name) : thread_name_(std::move(thread_name)) {}

TimerQueue::~TimerQueue() { stop(); }

TimerQueue::Id TimerQueue::schedule(Clock::time_point when, std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    if (stopping_) throw std::runtime_error("timer queue is stopped");
    // The new thread blocks on mutex_ at the start of run() until this call returns, so thread_id_
    // and the new entry are in place before it looks at them.
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
        thread_id_ = thread_.get_id();
    }
    // Ids start at 1, which leaves 0 free to mean that no callback is running.
    const Id id = next_id_++;
    entries_.emplace(id, Entry{when, std::move(callback)});
    order_.emplace(when, id);
    changed_.notify_all();
    return id;
}

bool TimerQueue::cancel(Id id) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return false;
    // Several timers may share a deadline, so the id picks the right one among them. Both
    // containers must lose the entry together, because run() expects each id in order_ to be in
    // entries_ too.
    const auto range = order_.equal_range(found->second.when);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == id) {
            order_.erase(it);
            break;
        }
    }
    entries_.erase(found);
    changed_.notify_all();
    return true;
}

void TimerQueue::wait(Id id) {
    std::unique_lock lock(mutex_);
    // A callback that waited for its own timer would never return, as running_ is reset only after
    // it ends.
    if (std::this_thread::get_id() == thread_id_) return;
    changed_.wait(lock, [&] { return running_ != id && entries_.count(id) == 0; });
}

void TimerQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        entries_.clear();
        order_.clear();
    }
    changed_.notify_all();
    // The join happens without the mutex, which run() needs in order to leave its loop. A callback
    // may call stop(); a thread cannot join itself, so the join is then left to a later call from
    // another thread, such as the destructor's.
    if (thread_.joinable() && std::this_thread::get_id() != thread_id_) thread_.join();
}

void TimerQueue::run() {
    name_current_thread(thread_name_);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (order_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto first = order_.begin();
        const Clock::time_point when = first->first;  // the entry may go while we wait
        if (when > Clock::now()) {
            changed_.wait_until(lock, when);
            // Start over after each wake-up: an earlier timer may have been added, this one
            // cancelled, or the queue stopped.
            continue;
        }
        const Id id = first->second;
        order_.erase(first);
        auto node = entries_.extract(id);
        // Set before the mutex is released, so wait() never sees the timer as neither pending nor
        // running while its callback is still to come.
        running_ = id;
        // Callbacks run unlocked so that they can schedule or cancel timers themselves.
        lock.unlock();
        try {
            node.mapped().callback();
        } catch (...) {
        }
        node = {};  // release what the callback captured outside the lock
        lock.lock();
        running_ = 0;
        // Wakes threads in wait() for this id.
        changed_.notify_all();
    }
}

namespace {

// Under the lock's mutex: another level for the exclusive holder, if the
// caller is it.
bool reenter(std::thread::id owner, int& depth) {
    if (depth == 0 || owner != std::this_thread::get_id()) return false;
    ++depth;
    return true;
}

// Drops one level of the exclusive holder; only the last one frees the lock and wakes the waiters.
void release_level(std::thread::id& owner, int& depth, std::condition_variable& changed) {
    if (--depth == 0) {
        owner = std::thread::id();
        changed.notify_all();
    }
}

}  // namespace

int& SharedRecursiveMutex::shared_depth() {
    // Few of these locks exist and a thread holds few at once.
    thread_local std::vector<std::pair<const SharedRecursiveMutex*, int>> held;
    // Look for this lock's own slot first; taking a free slot earlier in the list could give one
    // lock two counts.
    for (auto& [lock, depth] : held) {
        if (lock == this) return depth;
    }
    for (auto& [lock, depth] : held) {
        // Slots with no holds are reused, so the list grows only to the number of locks the thread
        // holds at once. The returned reference lasts until the same thread adds a slot.
        if (depth == 0) {
            lock = this;
            return depth;
        }
    }
    return held.emplace_back(this, 0).second;
}

void SharedRecursiveMutex::lock() {
    std::unique_lock guard(mutex_);
    if (reenter(owner_, owner_depth_)) return;
    // The thread's own holds keep readers_ above zero, so the wait below would never end.
    if (shared_depth() > 0) throw std::logic_error("An exclusive lock was requested by a thread holding it shared");
    // While this is above zero, threads without a shared hold stay out and readers_ can drain.
    ++exclusive_waiting_;
    changed_.wait(guard, [&] { return owner_depth_ == 0 && readers_ == 0; });
    --exclusive_waiting_;
    owner_ = std::this_thread::get_id();
    owner_depth_ = 1;
}

bool SharedRecursiveMutex::try_lock() {
    std::lock_guard guard(mutex_);
    if (reenter(owner_, owner_depth_)) return true;
    if (owner_depth_ > 0 || readers_ > 0) return false;
    owner_ = std::this_thread::get_id();
    owner_depth_ = 1;
    return true;
}

void SharedRecursiveMutex::unlock() {
    std::lock_guard guard(mutex_);
    // Levels taken shared by the owner count as well: after lock() and lock_shared(), this leaves
    // a depth of 1 and the lock still held.
    release_level(owner_, owner_depth_, changed_);
}

void SharedRecursiveMutex::lock_shared() {
    std::unique_lock guard(mutex_);
    if (reenter(owner_, owner_depth_)) return;
    int& depth = shared_depth();
    // Only a first hold waits. A thread taking the lock shared twice has depth 2 and adds 2 to
    // readers_, so it must release twice.
    if (depth == 0) changed_.wait(guard, [&] { return owner_depth_ == 0 && exclusive_waiting_ == 0; });
    ++depth;
    ++readers_;
}

bool SharedRecursiveMutex::try_lock_shared() {
    std::lock_guard guard(mutex_);
    if (reenter(owner_, owner_depth_)) return true;
    int& depth = shared_depth();
    if (depth == 0 && (owner_depth_ > 0 || exclusive_waiting_ > 0)) return false;
    ++depth;
    ++readers_;
    return true;
}

void SharedRecursiveMutex::unlock_shared() {
    std::lock_guard guard(mutex_);
    // The owner's shared holds were added to owner_depth_ by reenter(), not to readers_, so they
    // are given back there.
    if (owner_depth_ > 0 && owner_ == std::this_thread::get_id()) {
        release_level(owner_, owner_depth_, changed_);
        return;
    }
    --shared_depth();
    if (--readers_ == 0) changed_.notify_all();
}

}  // namespace qm::core
