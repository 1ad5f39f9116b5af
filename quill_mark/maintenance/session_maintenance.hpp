#pragma once
// The per-database background worker "Quillmark session maintenance": one
// thread that rotates five lanes (continuation bets, raise opportunities,
// research context, causal wager prices, stored Sessions partitions), each
// turn building a small bounded batch on a background report-reader snapshot
// and publishing it in a short transaction of its own under the store lock.
// It gives way at once to foreground reports and open transactions, never
// holds a snapshot while it waits for the store lock, and stops within five
// seconds.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/core/sync.hpp"
#include "quill_mark/storage/queries/readers.hpp"
#include "quill_mark/storage/database.hpp"

namespace qm::research_backfill {
struct Ahead;
}

namespace qm::session_maintenance {

inline constexpr int MAINTENANCE_LANES = 5;
inline constexpr double BURST_PAUSE_SECONDS = 0.01;
inline constexpr double DEFAULT_INTERVAL = 1.0;
inline constexpr double STOP_TIMEOUT = 5.0;
inline constexpr double LOCK_POLL_SECONDS = 0.05;
inline constexpr int BUSY_TIMEOUT_MS = 50;
inline constexpr int PROGRESS_STEPS = 1000;
inline constexpr int64_t COUNTER_CAP = 9007199254740991;
inline constexpr const char* THREAD_NAME = "Quillmark session maintenance";
inline constexpr const char* STOPPING = "Session maintenance is stopping.";

// Ends a turn early when the worker is stopping or giving way; never leaves
// the worker.
struct MaintenanceYield {};

class Worker;
using Lane = std::function<std::string(Worker&)>;
using Lease = std::shared_ptr<readers::ReportReader>;

// The twelve-item idle certificate of a statistic lane, compared whole.
struct Certificate {
    const void* store = nullptr;
    const void* writer = nullptr;
    const void* registry = nullptr;
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string database_epoch;
    int64_t lifecycle_generation = 0;
    int64_t schema_cookie = 0;
    int64_t temp_cookie = 0;
    std::string lane_generation;
    std::string research_generation;
    int64_t hand_count = 0;
    int64_t largest_id = 0;
    bool operator==(const Certificate&) const = default;
};

// The in-memory cursors of the research lane.
struct ResearchLaneState {
    std::optional<std::tuple<std::string, int64_t, int64_t, int64_t>> identity;
    int64_t after = 0;
    int64_t queue_after = 0;
    bool queue_first = true;
    // The next batch, computed during the last publication.
    std::shared_ptr<research_backfill::Ahead> ahead;
    // The publication cost per unit of work, as last measured.
    double seconds_per_unit = 0;
    double commit_seconds_per_unit = 0;
};

// The in-memory part of the causal wager lane (its window cursor is stored).
struct CausalLaneState {
    std::optional<std::tuple<std::string, int64_t, int64_t>> identity;
    int64_t queue_after = 0;
    bool queue_first = true;
};

// The in-memory cursor of a statistic lane: every hand up to `after` was
// served while the table stood at `generation`. Another change of the
// generation may have removed rows below it, so the walk starts over.
struct StatisticLaneState {
    std::optional<std::tuple<std::string, int64_t, int64_t>> identity;
    std::string generation;
    int64_t after = 0;
};

// The counts lane's memory: the counted statistics of a database epoch,
// and the epoch and fact generation at which every count was current.
struct CountsLaneState {
    std::string epoch;
    std::vector<nlohmann::json> definitions;
    std::optional<std::pair<std::string, int64_t>> current;
    // Recounting waits until the fact rows have held still this long: while
    // hands keep arriving (a live session) each count would be stale again
    // before a read could use it, and the turn would hold the worker from
    // the lanes that keep up with the import.
    std::chrono::steady_clock::duration settle = std::chrono::seconds(60);
    std::optional<std::pair<std::pair<std::string, int64_t>, std::chrono::steady_clock::time_point>> seen;
};

// The Sessions lane's position among pending partitions.
struct SessionLaneState {
    std::optional<std::tuple<std::string, int64_t, std::string>> identity;
    nlohmann::json cursor;  // null before the first ticket
};

class Worker : public database::SessionMaintenanceWorker {
public:
    // `interval` must be a finite positive number of seconds.
    Worker(database::Database& store, const nlohmann::json& interval = DEFAULT_INTERVAL);
    ~Worker() override;

    // Starts the thread once; refused after a stop.
    Worker& start();
    // Asks the thread to end and waits at most `timeout` seconds (0 < t <= 5);
    // true when no thread remains. From the worker's own thread: false.
    bool stop(double timeout) override;
    bool stop(const nlohmann::json& timeout = STOP_TIMEOUT);
    // Closes the checkpoint connection and opens none until the next
    // publication.
    void release_file() override;
    // Running, active, stopping, last error and the turn counters.
    nlohmann::json state() const;
    // The store's report-reader registry (null until the store admits
    // report reads).
    const readers::ReportReaderRegistry* registry();

    database::Database& store;
    const double interval;

    // Where the one line of a failed turn goes (the server log by default).
    std::function<void(const std::string&)> log;

    // ---- The lane contract ----
    // Runs `body` holding the store lock, taken in short attempts that test
    // the stop event; checks first.
    void with_store_lock(const std::function<void()>& body);
    // Raises the lease's read error, notes waiting foreground work, and
    // raises MaintenanceYield when stopping or giving way.
    void check(readers::ReportReader* lease = nullptr);
    // The SQLite progress callback: nonzero interrupts.
    int progress(readers::ReportReader* lease);

    // Turn protocol, step 1-2: opens a background lease under the store lock
    // (running `under_lock` there too), registers it and installs the
    // progress callback.
    Lease open_lease(const std::function<void(const Lease&)>& under_lock = {});
    // Step 3-4: runs `body` on the snapshot and closes the lease in every
    // case; an SQLite error is checked first so a stop or a yield surfaces as
    // itself.
    void build(const Lease& lease, const std::function<void(core::Connection&)>& body);
    // Steps 5-6: under the store lock, checks, asserts the lease current and
    // answers "yielded" when the writer is inside a transaction; `admit` may
    // answer an outcome of its own; else `publish` runs in BEGIN IMMEDIATE
    // with the short busy timeout and the progress callback, and `after`
    // (still under the lock) follows the commit. A log the commit left past
    // the writer's checkpoint threshold is checkpointed after the lock is let
    // go. Null when published.
    std::optional<std::string> publish(const Lease& lease,
                                       const std::function<std::optional<std::string>(core::Connection&)>& admit,
                                       const std::function<void(core::Connection&)>& body,
                                       const std::function<void()>& after = {});

    // `publish` again, each part in a transaction of its own, while the last
    // one published and `more` holds; the outcome of the last one.
    std::optional<std::string> publish_parts(const Lease& lease,
                                             const std::function<std::optional<std::string>(core::Connection&)>& admit,
                                             const std::function<void(core::Connection&)>& body,
                                             const std::function<void()>& after, const std::function<bool()>& more);

    // A lane turn starts without the foreground-yield flag of the last one.
    void clear_yield() { yielding_ = false; }
    // Maps what one turn raised to its outcome, as the thread does.
    std::string outcome_of(const std::function<std::string()>& turn);
    // One cycle: the next lane, and the Sessions turn after an idle lane and
    // on its own turn.
    std::string cycle();

    // Lane state, kept only in memory.
    ResearchLaneState research;
    CausalLaneState causal;
    SessionLaneState sessions;
    std::map<std::string, StatisticLaneState> statistic;
    std::map<std::string, Certificate> certificates;

    // The longest time a publication held the store lock (seconds).
    double longest_publication() const;
    // Told, under the store lock, how long each publication held it
    // (benchmarks read the distribution).
    std::function<void(double)> publication_held;

    // Lanes 0-3 and the Sessions turn; tests replace them to drive the
    // protocol.
    std::array<Lane, 4> lanes;
    Lane session_lane;
    // The recount of stale per-account statistic counts, after an idle
    // Sessions turn (none: never), and its memory.
    Lane counts_lane;
    CountsLaneState counts;

    // One line in the log, the same message at most once a minute per lane.
    void note_failure(const std::string& lane, const std::string& kind, const std::string& message);

private:
    void run();
    void record(const std::string& outcome);
    // Copies the write-ahead log into the database without the store lock.
    void checkpoint_log();
    // Closes the checkpoint's connection; `bar` keeps it closed until the
    // next publication.
    void close_checkpointer(bool bar);

    bool foreground_waiting();

    core::Event stop_event_;
    core::Event finished_;
    std::atomic<const readers::ReportReaderRegistry*> registry_{nullptr};
    mutable std::mutex state_lock_;
    std::thread thread_;
    std::thread::id thread_id_;
    bool started_ = false;
    Lease current_;
    bool active_ = false;
    std::map<std::string, int64_t> counters_;
    std::optional<std::string> last_error_;
    std::atomic<bool> yielding_{false};
    int lane_turn_ = -1;
    // Whether each rotating lane found nothing at its last turn: recounting
    // waits for all of them, so it never takes turns from a backfill.
    std::array<bool, MAINTENANCE_LANES - 1> lane_idle_{};
    std::string running_lane_;
    std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> logged_;
    double longest_publication_ = 0;
    // The log is checkpointed on a connection of the worker's own, kept
    // between checkpoints; `checkpoint_barred_` holds it closed from a
    // release until the next publication.
    std::mutex checkpointer_lock_;
    std::unique_ptr<core::Connection> checkpointer_;
    core::FileIdentity checkpointer_file_;
    bool checkpoint_barred_ = false;
    // The checkpoint's handle while it runs, for an interrupt.
    std::mutex checkpoint_running_lock_;
    sqlite3* checkpoint_running_ = nullptr;
    friend class IdleScan;
};

// The idle certificate of one statistic lane for one turn.
class IdleScan {
public:
    using Ready = std::function<bool(core::Connection&)>;
    using Generation = std::function<std::string(core::Connection&)>;
    // Under the store lock, right after the lease was opened.
    IdleScan(Worker& worker, Lease lease, std::string lane, Ready schema_ready, Generation generation);

    // The lane's batch, or an empty one without scanning when the stored
    // certificate still holds. `build_batch` receives the snapshot, the check
    // and the empty-scan callback.
    template <class Batch>
    Batch build(const std::function<Batch(core::Connection&, const std::function<void()>&,
                                          const std::function<void()>&)>& build_batch) {
        Batch out{};
        run_build([&](core::Connection& db, const std::function<void()>& check, const std::function<void()>& empty) {
            out = build_batch(db, check, empty);
            return out.empty();
        });
        return out;
    }
    // Under the store lock, after the lease was closed and the batch was
    // empty: "idle", or "stale" when the writer sees another state.
    std::string finish();
    void discard();

private:
    void run_build(const std::function<bool(core::Connection&, const std::function<void()>&,
                                            const std::function<void()>&)>& body);
    std::optional<Certificate> stamp(core::Connection& db, bool writer);

    Worker& worker_;
    Lease lease_;
    std::string lane_;
    Ready schema_ready_;
    Generation generation_;
    int64_t temp_cookie_ = 0;
    bool temp_objects_ = false;
    std::optional<Certificate> candidate_;
};

// Notes the worker the store started, for `state_of`.
void remember(const database::Database& store, const std::shared_ptr<Worker>& worker);
// The state of the worker running for `store`, or null when none runs.
nlohmann::json state_of(const database::Database& store);

// Forgets a lane's certificate without a scan object.
void discard(Worker& worker, const std::string& lane);

// Called after every publication that wrote rows a HUD answer may read: the
// store's HUD result cache must be cleared there.
void clear_hud_result_cache(database::Database& store);

// Creates and starts the worker for `store` and notes it for `state_of`.
std::shared_ptr<database::SessionMaintenanceWorker> start_session_projection_maintenance(database::Database& store,
                                                                                       double interval);

// Raises the store's revision by one (under the store lock).
void raise_store_revision(database::Database& store);

}  // namespace qm::session_maintenance
