/*
 * Runs retained manual imports in small steps on a shared pool of worker threads. A wake admits a
 * job under its store and id and queues that key; a worker pops it, runs one quantum without the
 * pool mutex, then requeues, replaces or drops the task. Stopping is cooperative: a flag set from
 * another thread makes the next check throw, and the quantum turns that exception into a stored
 * interruption. One mutex guards the queue, task map, error list and thread count, and one
 * condition variable announces changes to them.
 */
#include "quill_mark/intake/manual_import_worker.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sync.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "quill_mark/storage/database.hpp"

namespace qm::manual_import_worker {

using nlohmann::json;

namespace {

constexpr size_t ERRORS_KEPT = 16;
constexpr size_t MESSAGE_CHARACTERS = 1000;

// Counts UTF-8 characters rather than bytes by skipping continuation bytes, so a cut never splits
// a character. With limit 2, "aéb" is cut when the loop reaches "b" at byte 3, giving the three
// bytes of "aé".
std::string cut(const std::string& text, size_t limit) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == limit) return text.substr(0, i);
    }
    return text;
}

}  // namespace

struct ManualImportWorkers::Task {
    Identity identity;
    std::string id;
    // Kept across quanta, so a job claims once and later quanta go on under the same lease. Only
    // the worker running the task touches it, which is why it needs no lock.
    json lease;  // null until the first claim
    // A wake for a job that is already admitted parks its task here, and the loop swaps it in
    // after the current quantum. A later wake overwrites it, so the newest one wins.
    std::shared_ptr<Task> replacement;

    std::atomic<bool> stopped{false};
    std::mutex reason_mutex;
    std::string reason = "Manual import paused.";

    // Under the pool's mutex.
    void stop(const std::string& why) {
        {
            std::lock_guard guard(reason_mutex);
            reason = cut(why, MESSAGE_CHARACTERS);
        }
        // Set after the reason is written, so a check that sees the flag also finds the matching
        // reason.
        stopped.store(true);
        // Without this, a parked wake would start running right after the stop that was meant to
        // end the job.
        if (replacement) replacement->stop(why);
    }
    // The check handed to every store quantum: reads only the flag.
    void check() {
        if (!stopped.load()) return;
        std::lock_guard guard(reason_mutex);
        throw manual_imports::ManualImportInterrupted(reason);
    }
};

ManualImportWorkers::ManualImportWorkers(Current current, Settings settings)
    : current_(std::move(current)), settings_(settings) {
    if (settings_.max_workers < 1 || settings_.max_workers > 4) {
        throw core::ValueError("Choose one to four import workers");
    }
    if (settings_.max_jobs < 1 || settings_.max_jobs > 16) {
        throw core::ValueError("Choose one to sixteen admitted import jobs");
    }
}

ManualImportWorkers::~ManualImportWorkers() {
    try {
        close();
    } catch (const std::exception&) {
        // Threads still running finish their quantum; wait for them below.
    }
    {
        std::lock_guard guard(mutex_);
        closing_ = true;
        for (auto& [key, task] : tasks_) task->stop(CLOSING_REASON);
    }
    changed_.notify_all();
    // Joined without holding the mutex, because the workers need it to leave their loop. This wait
    // has no time limit, since running threads still use this object.
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

// The caller must hold the pool mutex. A 17th error pushes out the oldest.
void ManualImportWorkers::record_error(const std::string& id, const std::string& message) {
    errors_.push_back({{"id", id}, {"message", cut(message, MESSAGE_CHARACTERS)}});
    while (errors_.size() > ERRORS_KEPT) errors_.pop_front();
}

void ManualImportWorkers::wake(const Identity& identity, const std::string& id) {
    auto task = std::make_shared<Task>();
    task->identity = identity;
    task->id = id;
    const Key key{identity.store, id};
    std::unique_lock guard(mutex_);
    // The command before a wake has committed, so each refusal is an answer
    // the caller acts on, never an unexpected failure.
    if (closing_) throw core::ReportReadError("Quillmark is closing; resume the retained import after reopening.", 503);
    // Replacing a task leaves the number of jobs unchanged, so this comes before the capacity
    // test. The key is not queued again: it is either waiting already or held by a worker, and a
    // second entry could let two workers run one job at once.
    if (const auto admitted = tasks_.find(key); admitted != tasks_.end()) {
        admitted->second->replacement = std::move(task);
        changed_.notify_all();
        return;
    }
    if (static_cast<int>(tasks_.size()) >= settings_.max_jobs) {
        throw manual_imports::ManualImportConflict(
            "The import worker queue is full. Pause an unfinished import before continuing.");
    }
    if (threads_.empty()) {
        for (int i = 0; i < settings_.max_workers; ++i) {
            try {
                threads_.emplace_back([this, name = THREAD_PREFIX + std::to_string(i)] {
                    core::name_current_thread(name);
                    loop();
                });
                // The mutex is still held, so a new thread cannot enter its loop, or lower this
                // count, before it is raised here.
                ++running_;
            } catch (const std::system_error& error) {
                record_error(id, error.what());
                changed_.notify_all();
                throw core::ReportReadError(
                    "The import worker could not start. The source is retained; refresh its status before pausing "
                    "or retrying.",
                    503);
            }
        }
    }
    tasks_.emplace(key, std::move(task));
    queue_.push_back(key);
    changed_.notify_all();
}

void ManualImportWorkers::signal(const Identity& identity, const std::string& id, const std::string& reason) {
    {
        std::lock_guard guard(mutex_);
        const auto admitted = tasks_.find(Key{identity.store, id});
        if (admitted == tasks_.end()) return;
        const Identity& own = admitted->second->identity;
        // The key matches only store and id, so a signal from an earlier epoch, selection or
        // dataset leaves the admitted task running.
        if (own.database_epoch == identity.database_epoch &&
            own.selection_generation == identity.selection_generation && own.dataset == identity.dataset) {
            admitted->second->stop(reason);
        }
    }
    changed_.notify_all();
}

void ManualImportWorkers::pause_all(const std::string& reason) {
    {
        std::lock_guard guard(mutex_);
        for (auto& [key, task] : tasks_) task->stop(reason);
    }
    changed_.notify_all();
}

json ManualImportWorkers::diagnostics() {
    std::lock_guard guard(mutex_);
    json errors = json::array();
    for (const auto& error : errors_) errors.push_back(error);
    return {{"closing", closing_},
            {"admitted_jobs", tasks_.size()},
            {"running_threads", running_},
            {"errors", std::move(errors)}};
}

bool ManualImportWorkers::wait_idle(double timeout_seconds) {
    std::unique_lock guard(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    return changed_.wait_until(guard, deadline, [&] { return tasks_.empty(); });
}

void ManualImportWorkers::close(double timeout_seconds) {
    std::unique_lock guard(mutex_);
    closing_ = true;
    for (auto& [key, task] : tasks_) task->stop(CLOSING_REASON);
    changed_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    // Threads end only once the queue is empty, after every stopped task ran
    // the quantum that pauses it durably.
    const bool ended = changed_.wait_until(guard, deadline, [&] { return running_ == 0; });
    // The thread handles stay in place on this path and closing stays set, so a later call can
    // wait again.
    if (!ended) throw std::runtime_error("An import worker has not stopped. Preserve the open database and retry shutdown.");
    std::vector<std::thread> threads = std::move(threads_);
    threads_.clear();
    const bool left = !tasks_.empty() || !queue_.empty();
    guard.unlock();
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
    if (left) throw std::runtime_error("Import task closure is incomplete. Preserve the database and retry shutdown.");
}

bool ManualImportWorkers::quantum(Task& task) {
    database::Database& store = *task.identity.store;
    const json epoch = task.identity.database_epoch;
    try {
        if (task.lease.is_null()) {
            // A task stopped before its first quantum still claims first, because recording the
            // interruption below needs a lease.
            task.lease = manual_imports::claim(store, task.id, epoch);
            if (task.lease.is_null()) return false;
        }
        task.check();
        current_(task.identity);
        // Checked again because a stop may arrive while the currency callback runs.
        task.check();
        const json view = manual_imports::work(store, task.id, task.lease, [&task] { task.check(); });
        return view.value("state", "") == "working";
    } catch (const std::exception& error) {
        // The claim itself threw, so there is no lease to interrupt under.
        if (task.lease.is_null()) return false;
        try {
            manual_imports::interrupt(store, task.id, task.lease, cut(error.what(), MESSAGE_CHARACTERS), epoch);
        } catch (const std::exception& failure) {
            // The quantum runs without the pool mutex, so it is taken here for the error list.
            std::lock_guard guard(mutex_);
            record_error(task.id, failure.what());
        }
        return false;
    }
}

void ManualImportWorkers::loop() {
    std::unique_lock guard(mutex_);
    for (;;) {
        changed_.wait(guard, [&] { return !queue_.empty() || closing_; });
        // Closing alone does not end a worker; it drains the queue first, so stopped tasks still
        // get their quantum.
        if (queue_.empty()) break;
        const Key key = queue_.front();
        queue_.pop_front();
        const auto found = tasks_.find(key);
        if (found == tasks_.end()) continue;
        const std::shared_ptr<Task> task = found->second;
        guard.unlock();
        const bool more = quantum(*task);
        guard.lock();
        const auto now = tasks_.find(key);
        // The map is looked up afresh because the mutex was released during the quantum.
        if (now != tasks_.end() && now->second == task) {
            if (task->replacement) {
                now->second = task->replacement;
                queue_.push_back(key);
            } else if (more) {
                // Unfinished jobs go to the back, so with one worker jobs A and B alternate as A,
                // B, A, B instead of A holding the thread to its end.
                queue_.push_back(key);
            } else {
                tasks_.erase(now);
            }
        }
        changed_.notify_all();
    }
    --running_;
    changed_.notify_all();
}

}  // namespace qm::manual_import_worker
