#pragma once
// The small cooperative pool that carries manual import sessions out in the
// background: one task per admitted session, a first-in first-out queue that
// a task re-enters after each quantum, and a few owned threads that each run
// one store quantum at a time, so sessions of both databases advance fairly.
// The pool owns no bytes and no durable state; a stop reaches a running
// quantum only through the task's in-memory flag.
//
// Lock order: callers may hold the application's switch lock when they
// call in; the pool's own mutex is taken after it, and no Store lock is
// ever taken while the pool's mutex is held.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/files.hpp"

namespace qm::database {
class Database;
}

namespace qm::manual_import_worker {

inline constexpr const char* DEFAULT_REASON = "The database selection changed. Resume the retained import explicitly.";
inline constexpr const char* CLOSING_REASON = "Quillmark is closing. Resume the retained import after reopening.";
inline constexpr const char* THREAD_PREFIX = "quillmark-manual-import-";

// The database a job was requested for, captured by the route; compared by
// the application's current-context check before every quantum.
struct Identity {
    database::Database* store = nullptr;
    std::string dataset;
    std::string database_epoch;
    int64_t selection_generation = 0;
    int64_t report_lifecycle_generation = 0;
    core::FileIdentity file_identity;
};

struct Settings {
    int max_workers = 2;
    int max_jobs = 16;
};

// Raises when the identity no longer names the selected, open database.
using Current = std::function<void(const Identity&)>;

class ManualImportWorkers {
public:
    // Refuses settings out of range ("Choose one to four import workers",
    // "Choose one to sixteen admitted import jobs").
    explicit ManualImportWorkers(Current current, Settings settings = {});
    ManualImportWorkers(const ManualImportWorkers&) = delete;
    ManualImportWorkers& operator=(const ManualImportWorkers&) = delete;
    // Closes and joins whatever close() left.
    ~ManualImportWorkers();

    // Admits a task for the session, or hands a newer task to the admitted
    // one. The first wake starts the threads. A closing pool or a thread
    // that cannot start is a ReportReadError (503), a full queue a
    // ManualImportConflict; the session stays as its command left it.
    void wake(const Identity& identity, const std::string& id);
    // Stops the session's task when it belongs to the same database.
    void signal(const Identity& identity, const std::string& id, const std::string& reason);
    void pause_all(const std::string& reason = DEFAULT_REASON);
    // {closing, admitted_jobs, running_threads, errors}
    nlohmann::json diagnostics();
    // True when no task is admitted before the timeout.
    bool wait_idle(double timeout_seconds = 5);
    // Stops every task and joins the threads within one deadline; raises
    // when a thread or task remains, and may be called again.
    void close(double timeout_seconds = 5);

private:
    struct Task;
    using Key = std::pair<database::Database*, std::string>;

    void loop();
    bool quantum(Task& task);
    void record_error(const std::string& id, const std::string& message);

    Current current_;
    Settings settings_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Key, std::shared_ptr<Task>> tasks_;
    std::deque<Key> queue_;
    std::vector<std::thread> threads_;
    int running_ = 0;
    bool closing_ = false;
    std::deque<nlohmann::json> errors_;
};

}  // namespace qm::manual_import_worker
