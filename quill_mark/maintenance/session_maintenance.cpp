/*
 * Keeps one database's derived rows up to date from a background thread. run() calls cycle(),
 * which picks a lane; the lane calls back into open_lease(), build() and publish() in that order,
 * reading from a snapshot and writing through the store's writer connection. What the turn returns
 * or throws becomes an outcome that record() counts and run() turns into the next pause. check()
 * in plain code and progress() inside SQLite end a turn early for a stop or a waiting reader.
 * IdleScan spares a lane a repeated scan by comparing certificates. state_lock_ guards what stop()
 * and state() share with the thread.
 */
#include "quill_mark/maintenance/session_maintenance.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/maintenance/account_counts_lane.hpp"
#include "quill_mark/maintenance/causal_wager_lane.hpp"
#include "quill_mark/maintenance/research_backfill.hpp"
#include "quill_mark/maintenance/session_lane.hpp"
#include "quill_mark/maintenance/statistic_lanes.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"

namespace qm::session_maintenance {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Indexed by lane_turn_, so the order must match the `lanes` initializer in the constructor;
// otherwise a failure is logged under another lane's name.
constexpr const char* LANE_NAMES[] = {"draw_continuation", "raise_opportunities", "research", "causal_wager"};
// Apart from "cycles" these are the outcomes a turn can end with. An outcome missing here would
// still be counted by record() but would not show in state(), which walks this list.
constexpr const char* COUNTERS[] = {"cycles", "published", "advanced", "stale", "yielded", "errors"};
constexpr auto LOG_REPEAT = std::chrono::minutes(1);

std::chrono::duration<double> seconds(double value) { return std::chrono::duration<double>(value); }

// The type is tested first because get<double>() throws a JSON error of its own on text or null.
// NaN and infinity fail the finite test, so the pause computed in run() is a real, positive time.
double checked_interval(const json& interval) {
    if (!interval.is_number() || !std::isfinite(interval.get<double>()) || interval.get<double>() <= 0) {
        throw core::ValueError("Maintenance interval must be finite and positive");
    }
    return interval.get<double>();
}

// The writer's settings a publication changes, to be put back.
struct WriterSettings {
    int64_t busy = 0;
    int64_t synchronous = 2;
    int64_t autocheckpoint = 0;
};

void restore_writer(core::Connection& writer, const WriterSettings& kept) {
    writer.clear_progress_handler();
    writer.busy_timeout(static_cast<int>(kept.busy));
    // SQLite's own checkpoint back in place of the counting hook, whose
    // counter lives no longer than the publication.
    sqlite3_wal_hook(writer.handle(), nullptr, nullptr);
    // Setting the threshold installs SQLite's own log hook again, so this has to follow the
    // removal of the counting hook; with 0 no hook is left.
    writer.exec("PRAGMA wal_autocheckpoint=" + std::to_string(kept.autocheckpoint));
    // SQLite refuses to change the synchronous level inside a transaction, hence the test.
    if (!writer.in_transaction()) writer.exec("PRAGMA synchronous=" + std::to_string(kept.synchronous));
}

// After a commit, in place of the automatic checkpoint: the log's length.
int note_log_frames(void* frames, sqlite3*, const char*, int count) {
    *static_cast<int*>(frames) = count;
    // Any other code would be reported as an error of the statement that committed, although the
    // commit itself stands.
    return SQLITE_OK;
}

// Some SQLite errors roll the transaction back by themselves, and a second ROLLBACK would then
// fail and hide the first error.
void rollback_open(core::Connection& writer) {
    if (writer.in_transaction()) writer.exec("ROLLBACK");
}

}  // namespace

// A bad interval throws here, before any thread exists. The order of `lanes` is the order of turns
// in cycle().
Worker::Worker(database::Database& store_, const json& interval_)
    : store(store_), interval(checked_interval(interval_)),
      log([](const std::string& line) { std::cerr << line << std::endl; }),
      lanes{statistic_lanes::draw_continuation_cycle, statistic_lanes::raise_opportunities_cycle,
            research_backfill::maintenance_cycle, causal_wager_lane::maintenance_cycle},
      session_lane(session_lane::maintenance_cycle), counts_lane(account_counts_lane::maintenance_cycle) {
    // Each counter is seeded with zero because state() reads them with at(), which throws on a
    // missing name.
    for (const char* name : COUNTERS) counters_[name] = 0;
    registry();
}

// The first registry found is kept for the worker's life. It sits in an atomic so that progress()
// can read it from within a running statement without taking a lock.
const readers::ReportReaderRegistry* Worker::registry() {
    if (const auto* known = registry_.load()) return known;
    try {
        registry_ = store.report_reader_request().registry();
    } catch (const std::exception&) {
        // Not admitting report reads (closing or awaiting recovery): every
        // lease is refused until it does.
    }
    return registry_.load();
}

// With no registry known yet, nobody counts as waiting.
bool Worker::foreground_waiting() {
    const auto* readers = registry_.load();
    return readers != nullptr && (readers->waiting_count() > 0 || readers->reserved_count() > 0);
}

// The stop flag is set before the current lease is copied: a lease registered after the copy meets
// the flag in open_lease()'s own check, and one registered before it is cancelled here. So a long
// statement does not hold up the join.
Worker::~Worker() {
    stop_event_.set();
    Lease lease;
    {
        std::lock_guard guard(state_lock_);
        lease = current_;
    }
    if (lease) lease->cancel(STOPPING, 503);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (thread_.joinable()) thread_.detach();
}

// A second call changes nothing, but once a stop was asked for even the first call throws. The
// lock makes concurrent callers agree on a single thread.
Worker& Worker::start() {
    std::lock_guard guard(state_lock_);
    if (stop_event_.is_set()) throw std::runtime_error("Stopped maintenance cannot restart");
    if (started_) return *this;
    started_ = true;
    thread_ = std::thread([this] { run(); });
    // The kernel keeps 15 characters of a thread name.
    pthread_setname_np(thread_.native_handle(), std::string(THREAD_NAME).substr(0, 15).c_str());
    thread_id_ = thread_.get_id();
    return *this;
}

// Tests the type before converting, so text or null raises the same ValueError as a number out of
// range, and a JSON integer such as 3 passes as 3.0.
bool Worker::stop(const json& timeout) {
    if (!timeout.is_number() || !std::isfinite(timeout.get<double>()) || timeout.get<double>() <= 0 ||
        timeout.get<double>() > STOP_TIMEOUT) {
        throw core::ValueError("Maintenance shutdown timeout must be at most five seconds");
    }
    return stop(timeout.get<double>());
}

// Waits on the finished_ event because std::thread's join has no time limit. After a false answer
// caused by the timeout the thread is still joinable and the stop flag stays set, so a later call
// can wait again.
bool Worker::stop(double timeout) {
    if (!std::isfinite(timeout) || timeout <= 0 || timeout > STOP_TIMEOUT) {
        throw core::ValueError("Maintenance shutdown timeout must be at most five seconds");
    }
    // Waiting for itself could not succeed. This answer comes before the stop flag is touched, so
    // the worker goes on running.
    if (std::this_thread::get_id() == thread_id_) return false;
    stop_event_.set();
    Lease lease;
    {
        std::lock_guard guard(state_lock_);
        lease = current_;
    }
    // Interrupts a statement running on the snapshot.
    if (lease) lease->cancel(STOPPING, 503);
    // True at once when the thread was never started or was already joined.
    std::unique_lock guard(state_lock_);
    if (!thread_.joinable()) return true;
    // Let go for the wait, because run() needs this lock in record() and again before it sets
    // finished_; holding it would make the wait run into its timeout.
    guard.unlock();
    if (!finished_.wait_for(std::chrono::duration_cast<Clock::duration>(seconds(timeout)))) return false;
    guard.lock();
    // Tested again, as another caller may have joined while this one waited. The join is short:
    // setting finished_ is the last thing run() does.
    if (thread_.joinable()) thread_.join();
    return true;
}

// A thread that has ended but was not joined yet already counts as not running, since finished_ is
// looked at too.
json Worker::state() const {
    std::lock_guard guard(state_lock_);
    json out = {{"running", thread_.joinable() && !finished_.is_set()},
                {"active", active_},
                {"stopping", stop_event_.is_set()},
                {"last_error", last_error_ ? json(*last_error_) : json(nullptr)}};
    for (const char* name : COUNTERS) out[name] = counters_.at(name);
    return out;
}

double Worker::longest_publication() const {
    std::lock_guard guard(state_lock_);
    return longest_publication_;
}

// The yield flag is latched: once a foreground reader was seen waiting, the turn ends even if that
// reader has gone by the next check, until clear_yield() starts another turn. The lease's own
// error takes precedence over a yield.
void Worker::check(readers::ReportReader* lease) {
    if (lease != nullptr) lease->check();
    if (foreground_waiting()) yielding_ = true;
    if (stop_event_.is_set() || yielding_) throw MaintenanceYield{};
}

// Signals by return value because SQLite calls it from inside a statement. The interrupted
// statement then fails with an SQLite error, and the check() that build() and publish() make in
// their handlers finds the latched flag and throws MaintenanceYield in its place.
int Worker::progress(readers::ReportReader* lease) {
    if (foreground_waiting()) yielding_ = true;
    if (stop_event_.is_set() || yielding_) return 1;
    if (lease != nullptr && (lease->cancelled() || Clock::now() >= lease->deadline())) return 1;
    return 0;
}

// Each attempt polls every millisecond for LOCK_POLL_SECONDS, 50 ms, and the stop flag is tested
// between attempts, so a stop is noticed within about that time even while another thread keeps
// the lock. The mutex is recursive, so a caller that already holds it does not block.
void Worker::with_store_lock(const std::function<void()>& body) {
    std::unique_lock<std::recursive_mutex> guard(store.lock, std::defer_lock);
    const auto attempt = std::chrono::duration_cast<Clock::duration>(seconds(LOCK_POLL_SECONDS));
    for (;;) {
        if (stop_event_.is_set()) throw MaintenanceYield{};
        const auto until = Clock::now() + attempt;
        bool taken = guard.try_lock();
        while (!taken && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            taken = guard.try_lock();
        }
        if (taken) break;
    }
    // Tried again here because the store may have begun to admit report reads since the
    // constructor looked.
    registry();
    // Readers may have queued up during the wait for the lock; yielding now lets go of it before
    // any work is done.
    check();
    body();
}

// The snapshot is opened under the store lock but used after the lock is let go. `under_lock` sees
// the store in the state the snapshot was taken from, which IdleScan's constructor relies on.
Lease Worker::open_lease(const std::function<void(const Lease&)>& under_lock) {
    Lease lease;
    with_store_lock([&] {
        lease = store.open_report_reader(nullptr, true);
        if (!under_lock) return;
        try {
            under_lock(lease);
        } catch (...) {
            // The lease is not in current_ yet, so neither build() nor a stop would close it.
            lease->close();
            throw;
        }
    });
    {
        // From here on stop() and the destructor can find the lease and cancel it.
        std::lock_guard guard(state_lock_);
        current_ = lease;
        active_ = true;
    }
    try {
        // Catches a stop that looked at current_ just before the lease was stored there and so had
        // nothing to cancel.
        check(lease.get());
        auto* raw = lease.get();
        lease->db()->set_progress_handler(PROGRESS_STEPS, [this, raw] { return progress(raw); });
    } catch (...) {
        // An empty body makes build() just close the lease and clear current_, the same clean-up
        // as after a normal turn.
        build(lease, {});
        throw;
    }
    return lease;
}

// The lease object outlives the close: publish() and IdleScan::finish() go on using its epoch,
// generation and file identity, while the snapshot is already let go and does not hold back the
// log.
void Worker::build(const Lease& lease, const std::function<void(core::Connection&)>& body) {
    const auto close = [&] {
        lease->close();
        std::lock_guard guard(state_lock_);
        // Compared first, so that closing an older lease cannot drop a newer one from the reach of
        // stop().
        if (current_ == lease) current_.reset();
    };
    if (!body) {
        close();
        return;
    }
    try {
        body(*lease->db());
    } catch (const core::SqliteError&) {
        // Closed before the check, because the check may throw and the snapshot must not stay open
        // then.
        close();
        check(lease.get());
        throw;
    } catch (...) {
        close();
        throw;
    }
    close();
}

// An outcome means nothing was written by this call; null means the commit went through. Failures
// are thrown after the writer has been rolled back and given its settings back. `admit` runs on
// the writer under the store lock but before the transaction begins.
std::optional<std::string> Worker::publish(const Lease& lease,
                                           const std::function<std::optional<std::string>(core::Connection&)>& admit,
                                           const std::function<void(core::Connection&)>& body,
                                           const std::function<void()>& after) {
    std::optional<std::string> outcome;
    int log_frames = 0;
    int64_t checkpoint_at = 0;
    with_store_lock([&] {
        const auto started = Clock::now();
        check(lease.get());
        store.assert_report_current(*lease);
        auto& writer = *store.db;
        // A BEGIN inside an open transaction would fail, and the rows would otherwise mix with
        // somebody else's work. checkpoint_at is still 0 here, so an early return checkpoints
        // nothing.
        if (writer.in_transaction()) {
            outcome = "yielded";
            return;
        }
        if (admit) {
            outcome = admit(writer);
            if (outcome) return;
        }
        {
            // Whatever needed the file to itself has let it go.
            std::lock_guard checkpointer(checkpointer_lock_);
            checkpoint_barred_ = false;
        }
        // Read before anything is changed. The checkpoint threshold in particular reads as 0 once
        // another hook has taken the place of SQLite's own.
        const WriterSettings busy{writer.query_int64("PRAGMA busy_timeout").value_or(0),
                                  writer.query_int64("PRAGMA synchronous").value_or(2),
                                  writer.query_int64("PRAGMA wal_autocheckpoint").value_or(0)};
        // The store lock is held meanwhile, so a file locked by another connection should fail
        // this turn soon rather than keep everyone waiting.
        writer.busy_timeout(BUSY_TIMEOUT_MS);
        // Lane rows are derived and a later turn writes them again, so a
        // publication commits without waiting for the disk: the transaction
        // stays atomic, and only a machine crash can lose the latest ones.
        if (busy.synchronous > 1) writer.exec("PRAGMA synchronous=NORMAL");
        // The commit would copy the log into the database when the log is
        // long, all under the store lock; the copy is taken after the lock
        // is let go instead, on a connection of its own.
        sqlite3_wal_hook(writer.handle(), note_log_frames, &log_frames);
        // The threshold and the hook's count are both in log pages. With a threshold of 1000, a
        // commit that leaves 1200 pages is followed by checkpoint_log() and one that leaves 900 is
        // not; a threshold of 0 never leads to one.
        checkpoint_at = busy.autocheckpoint;
        auto* raw = lease.get();
        writer.set_progress_handler(PROGRESS_STEPS, [this, raw] { return progress(raw); });
        // A lane journals each hand under a savepoint, as the import does.
        const import_transaction::JournalsInMemory journals(writer);
        try {
            // IMMEDIATE takes the write lock at once, so a busy file fails here and not halfway
            // through the body.
            writer.exec("BEGIN IMMEDIATE");
            body(writer);
            // The last point at which a stop, a waiting reader or a lease error still undoes the
            // whole publication.
            check(lease.get());
            writer.exec("COMMIT");
        } catch (const core::SqliteError&) {
            // Taken off before the rollback, which the latched yield flag could otherwise
            // interrupt. The settings are put back before check(), since that may throw.
            writer.clear_progress_handler();
            rollback_open(writer);
            restore_writer(writer, busy);
            check(lease.get());
            throw;
        } catch (...) {
            writer.clear_progress_handler();
            rollback_open(writer);
            restore_writer(writer, busy);
            throw;
        }
        restore_writer(writer, busy);
        // The rows are committed by now, so an exception from `after` reaches the caller without
        // undoing them.
        if (after) after();
        // Counted from just after the lock was taken, so the wait for it is left out while `admit`
        // and `after` are included. Turns that returned early or threw are not measured.
        const double held = std::chrono::duration<double>(Clock::now() - started).count();
        if (publication_held) publication_held(held);
        std::lock_guard guard(state_lock_);
        if (held > longest_publication_) longest_publication_ = held;
    });
    // A stopping worker leaves the log to the writer's own checkpoint.
    if (checkpoint_at > 0 && log_frames >= checkpoint_at && !stop_event_.is_set()) checkpoint_log();
    return outcome;
}

// The store lock is let go between parts, so others get their turn, and each part checks the lease
// again. If a later part fails or answers an outcome, the parts before it stay committed. The
// first part runs without asking `more`.
std::optional<std::string> Worker::publish_parts(
    const Lease& lease, const std::function<std::optional<std::string>(core::Connection&)>& admit,
    const std::function<void(core::Connection&)>& body, const std::function<void()>& after,
    const std::function<bool()>& more) {
    std::optional<std::string> outcome;
    do {
        outcome = publish(lease, admit, body, after);
    } while (!outcome && more());
    return outcome;
}

// Holds checkpointer_lock_ for the whole checkpoint, so the connection cannot be closed under it.
// No failure leaves this method: the published rows are committed whether or not the log is
// copied.
void Worker::checkpoint_log() {
    std::lock_guard guard(checkpointer_lock_);
    // A log may have passed the threshold just before release_file(); without this test the file
    // would be opened again behind the caller that wanted it released.
    if (checkpoint_barred_) return;
    try {
        // The file may have been replaced since the last checkpoint.
        const auto identity = readers::file_identity(store.path);
        if (checkpointer_ && !(checkpointer_file_ == identity)) checkpointer_.reset();
        if (!checkpointer_) {
            checkpointer_ = std::make_unique<core::Connection>(
                store.path, core::OpenOptions{.read_only = false, .create = false});
            checkpointer_file_ = identity;
            // A first read opens the log; a checkpoint before it finds none.
            checkpointer_->query_int64("PRAGMA main.schema_version");
        }
        // A passive checkpoint waits for nobody: the writer goes on appending
        // meanwhile, and readers keep their snapshots. The call, unlike the
        // pragma, needs no schema.
        {
            // The handle is published under a lock of its own, because close_checkpointer() must
            // reach it while checkpointer_lock_ is taken.
            std::lock_guard running(checkpoint_running_lock_);
            checkpoint_running_ = checkpointer_->handle();
        }
        const int rc =
            sqlite3_wal_checkpoint_v2(checkpointer_->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        {
            // Cleared while the connection is still open, so an interrupt cannot hit a closed
            // handle.
            std::lock_guard running(checkpoint_running_lock_);
            checkpoint_running_ = nullptr;
        }
        // Busy is an ordinary result when another checkpoint is under way, so the connection is
        // kept. After any other error, an interrupt included, the next checkpoint opens a new one.
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) checkpointer_.reset();
    } catch (const std::exception&) {
        // The log stays as long as it is until the next commit past the
        // threshold checkpoints it, as SQLite would have done.
        checkpointer_.reset();
    }
}

// The interrupt comes first: taking checkpointer_lock_ straight away would wait for the entire
// copy.
void Worker::close_checkpointer(bool bar) {
    {
        // A running checkpoint is cut short rather than waited for (what it
        // copied stays copied).
        std::lock_guard running(checkpoint_running_lock_);
        if (checkpoint_running_ != nullptr) sqlite3_interrupt(checkpoint_running_);
    }
    std::lock_guard guard(checkpointer_lock_);
    checkpointer_.reset();
    // Set under the lock that checkpoint_log() tests it under, so no checkpoint can slip in
    // between the close and the bar. The thread's own shutdown passes false.
    if (bar) checkpoint_barred_ = true;
}

void Worker::release_file() { close_checkpointer(true); }

// A repeat does not renew the time: the same message at 0, 30 and 61 seconds is logged at 0 and
// 61. Just the last message of a lane is remembered, so a different one is logged at once, and two
// that alternate are logged each time.
void Worker::note_failure(const std::string& lane, const std::string& kind, const std::string& message) {
    const auto now = Clock::now();
    auto found = logged_.find(lane);
    if (found != logged_.end() && found->second.first == message && now - found->second.second < LOG_REPEAT) return;
    logged_[lane] = {message, now};
    if (log) log("Quillmark session maintenance: lane " + lane + " failed (" + kind + "): " + message);
}

// MaintenanceYield is a plain struct that a std::exception handler would miss, and the specific
// errors stand before the general one. Ending early and losing the snapshot are normal outcomes
// and are not logged; what reaches note_failure() counts as "errors".
std::string Worker::outcome_of(const std::function<std::string()>& turn) {
    try {
        return turn();
    } catch (const MaintenanceYield&) {
        return "yielded";
    } catch (const core::ReportReadError&) {
        return "stale";
    } catch (const core::SqliteError& error) {
        // An SQLite error during a stop or while a reader waits is taken for the interrupt that
        // progress() asked for, not for a failure of the lane.
        const auto* readers = registry_.load();
        if (stop_event_.is_set() || (readers != nullptr && readers->waiting_count() > 0)) return "yielded";
        note_failure(running_lane_, "sqlite", error.what());
    } catch (const core::ValueError& error) {
        note_failure(running_lane_, "invalid_argument", error.what());
    } catch (const core::ConflictError& error) {
        note_failure(running_lane_, "conflict", error.what());
    } catch (const std::exception& error) {
        note_failure(running_lane_, "runtime", error.what());
    }
    return "errors";
}

// lane_turn_ starts at -1, so the turns run 0, 1, 2, 3, 4 and round again. On 0 to 3 a rotating
// lane goes first, and the Sessions turn follows in the same cycle if that lane was idle; on 4 the
// Sessions turn runs alone.
std::string Worker::cycle() {
    lane_turn_ = (lane_turn_ + 1) % MAINTENANCE_LANES;
    if (lane_turn_ < MAINTENANCE_LANES - 1) {
        clear_yield();
        // Set before the lane runs, since outcome_of() logs a thrown error under this name.
        running_lane_ = LANE_NAMES[lane_turn_];
        std::string outcome = lanes[lane_turn_](*this);
        lane_idle_[static_cast<size_t>(lane_turn_)] = outcome == "idle";
        if (outcome != "idle") return outcome;
    }
    clear_yield();
    running_lane_ = "sessions";
    std::string outcome = session_lane(*this);
    // Recounting is the longest work here and never blocks a read (stale
    // counts send reads to the statement), so it takes only idle time.
    if (outcome != "idle" || !counts_lane) return outcome;
    // The flags start false, so after a start recounting waits at least until the fourth cycle,
    // when each rotating lane has had one idle turn.
    if (!std::all_of(lane_idle_.begin(), lane_idle_.end(), [](bool idle) { return idle; })) return outcome;
    clear_yield();
    running_lane_ = "account_counts";
    return counts_lane(*this);
}

// An idle turn raises "cycles" alone. Any outcome but "errors" clears the last error, a yield
// included. last_error_ holds a fixed word; the details go to the log.
void Worker::record(const std::string& outcome) {
    std::lock_guard guard(state_lock_);
    active_ = false;
    const auto raise = [&](const std::string& name) {
        auto& counter = counters_[name];
        // Stops at the cap instead of overflowing.
        if (counter < COUNTER_CAP) counter += 1;
    };
    raise("cycles");
    if (outcome != "idle") raise(outcome);
    if (outcome == "errors") {
        last_error_ = "maintenance_failed";
    } else {
        last_error_.reset();
    }
}

// `quiet` counts idle cycles since the last progress. With an interval of 1 s, a published turn
// sets it to 0 and the pause to 10 ms; four idle cycles keep the short pause and the fifth brings
// back the full second, so each lane gets a turn before the worker slows down. Stale, yielded and
// failed turns go to the full pause at once.
void Worker::run() {
    int quiet = MAINTENANCE_LANES;
    while (!stop_event_.is_set()) {
        const std::string outcome = outcome_of([this] { return cycle(); });
        record(outcome);
        if (outcome == "published" || outcome == "advanced") {
            quiet = 0;
        } else if (outcome == "idle") {
            quiet = std::min(quiet + 1, MAINTENANCE_LANES);
        } else {
            quiet = MAINTENANCE_LANES;
        }
        const double pause = quiet < MAINTENANCE_LANES ? std::min(interval, BURST_PAUSE_SECONDS) : interval;
        // Waits on the stop event rather than sleeping, so a stop ends even a long interval at
        // once.
        stop_event_.wait_for(std::chrono::duration_cast<Clock::duration>(seconds(pause)));
    }
    // Done before finished_ is set, so a stop() that answers true after waiting leaves no
    // checkpoint connection open.
    close_checkpointer(false);
    {
        std::lock_guard guard(state_lock_);
        active_ = false;
    }
    finished_.set();
}

// ---- Idle certificates -------------------------------------------------------------

namespace {

// The format is tested first because stoll throws on text that is not a number.
bool usable_generation(const std::string& text) {
    if (!sidecar::valid_generation(core::SqlValue(text))) return false;
    return std::stoll(text) < sidecar::MAX_REVISION;
}

// SQLite looks up an unqualified table name in the temporary schema before main, so a temporary
// table could stand in for one that stamp() reads. Any such object therefore rules out a
// certificate.
bool temp_objects(core::Connection& db) {
    return db.query_int64("SELECT EXISTS(SELECT 1 FROM temp.sqlite_master)").value_or(0) != 0;
}

// The writer's temporary schema is looked at only while it is open: opening
// it would make the next import's switch of temporary storage close it again
// and expire every statement the writer keeps, once per import batch. A
// closed one holds no objects.
bool temp_open(core::Connection& db) { return sqlite3_db_filename(db.handle(), "temp") != nullptr; }

// -1 marks a closed temporary schema and keeps it apart from an open one whose cookie is 0.
int64_t writer_temp_cookie(core::Connection& db) {
    return temp_open(db) ? db.query_int64("PRAGMA temp.schema_version").value_or(0) : -1;
}

bool writer_temp_objects(core::Connection& db) { return temp_open(db) && temp_objects(db); }

}  // namespace

// The snapshot's connection cannot see the writer's temporary schema, so its state is noted here,
// while the store lock still keeps the writer still. Stamps of the snapshot carry this noted
// cookie, and finish() compares it with a fresh one.
IdleScan::IdleScan(Worker& worker, Lease lease, std::string lane, Ready schema_ready, Generation generation)
    : worker_(worker), lease_(std::move(lease)), lane_(std::move(lane)), schema_ready_(std::move(schema_ready)),
      generation_(std::move(generation)) {
    auto& writer = *worker_.store.db;
    temp_cookie_ = writer_temp_cookie(writer);
    temp_objects_ = writer_temp_objects(writer);
}

// Nothing returned means the state cannot be certified, not that the turn failed: the lane still
// scans, but no certificate is kept. With `writer` set the temporary schema is read afresh;
// otherwise the values noted in the constructor count.
std::optional<Certificate> IdleScan::stamp(core::Connection& db, bool writer) {
    worker_.check(lease_.get());
    if (temp_objects_ || (writer ? writer_temp_objects(db) : temp_objects(db))) return std::nullopt;
    if (!schema_ready_(db)) return std::nullopt;
    Certificate out;
    out.lane_generation = generation_(db);
    if (!usable_generation(out.lane_generation)) return std::nullopt;
    try {
        if (!stat_research_projection::schema_ready(db)) return std::nullopt;
        out.research_generation = stat_research_projection::generation(db);
        if (!usable_generation(out.research_generation)) return std::nullopt;
        // A missing answer counts as pending work, so it cannot lead to a certificate.
        if (db.query_int64("SELECT EXISTS(SELECT 1 FROM stat_research_pending)").value_or(1) != 0) {
            return std::nullopt;
        }
    } catch (const core::SqliteError& error) {
        // An interrupt has to end the turn; swallowed here, it would pass for a state that merely
        // cannot be certified.
        if (error.is_interrupt()) throw;
        worker_.check(lease_.get());
        return std::nullopt;
    } catch (const core::ReportReadError&) {
        throw;
    } catch (const std::runtime_error&) {
        worker_.check(lease_.get());
        return std::nullopt;
    }
    out.database_epoch = db.query_text("SELECT value FROM meta WHERE key='database_epoch'").value_or("");
    if (out.database_epoch != lease_->database_epoch()) return std::nullopt;
    const auto* registry = worker_.registry();
    if (registry == nullptr || lease_->registry() != registry) return std::nullopt;
    const auto identity = readers::file_identity(worker_.store.path);
    // The path, the lease and the registry must all name the same file, or the stamp would
    // describe a database that has since been replaced.
    if (!(identity == lease_->file_identity()) || !(identity == registry->file_identity())) return std::nullopt;
    out.store = &worker_.store;
    out.writer = worker_.store.db.get();
    out.registry = registry;
    out.device = identity.device;
    out.inode = identity.inode;
    out.lifecycle_generation = lease_->lifecycle_generation();
    out.schema_cookie = db.query_int64("PRAGMA main.schema_version").value_or(0);
    out.temp_cookie = writer ? writer_temp_cookie(db) : temp_cookie_;
    // Count and largest id together notice changes that one alone misses: with hands 1 to 100,
    // deleting 40 and adding 101 leaves the count at 100 but moves the largest id to 101.
    out.hand_count = db.query_int64("SELECT COUNT(*) FROM hands").value_or(0);
    out.largest_id = db.query_int64("SELECT COALESCE(MAX(id), 0) FROM hands").value_or(0);
    return out;
}

// When the stored certificate equals the snapshot's stamp the body is skipped, and build() hands
// back its empty batch. Otherwise the old certificate is dropped before the scan, so none outlives
// a scan that finds work or fails.
void IdleScan::run_build(const std::function<bool(core::Connection&, const std::function<void()>&,
                                                  const std::function<void()>&)>& body) {
    try {
        auto& db = *lease_->db();
        const auto first = stamp(db, false);
        const auto stored = worker_.certificates.find(lane_);
        if (first && stored != worker_.certificates.end() && stored->second == *first) {
            worker_.check(lease_.get());
            candidate_ = first;
            return;
        }
        discard();
        bool exhausted = false;
        const std::function<void()> check = [this] { worker_.check(lease_.get()); };
        // An empty batch alone proves nothing, as a bounded scan may have stopped before the end.
        // The body has to call the callback to say that it reached the end without finding work.
        const bool empty = body(db, check, [&] {
            check();
            exhausted = true;
        });
        check();
        if (empty && exhausted && first) {
            // Stamped again because the file, the registry or the lease may have changed during
            // the scan.
            const auto second = stamp(db, false);
            if (second && *second == *first) candidate_ = second;
        }
    } catch (...) {
        discard();
        throw;
    }
}

// Compares the snapshot's certificate with the writer's present state, so work that arrived after
// the snapshot was taken is not hidden by a certificate. Without a candidate the turn is idle and
// nothing is stored.
std::string IdleScan::finish() {
    auto& writer = *worker_.store.db;
    try {
        worker_.check(lease_.get());
        worker_.store.assert_report_current(*lease_);
        if (!candidate_) return "idle";
        // The stamp needs a transaction of its own, and an open one may hold uncommitted changes.
        if (writer.in_transaction()) {
            discard();
            return "idle";
        }
        std::optional<Certificate> now;
        auto* raw = lease_.get();
        writer.set_progress_handler(PROGRESS_STEPS, [this, raw] { return worker_.progress(raw); });
        try {
            // A transaction that just reads: it makes all the stamp's queries see one state and is
            // rolled back afterwards.
            writer.exec("BEGIN");
            now = stamp(writer, true);
            worker_.check(lease_.get());
        } catch (...) {
            writer.clear_progress_handler();
            rollback_open(writer);
            throw;
        }
        writer.clear_progress_handler();
        rollback_open(writer);
        if (!now || !(*now == *candidate_)) {
            discard();
            return "stale";
        }
        // From the next turn on, run_build() can skip this lane's scan for as long as a fresh
        // stamp equals this one in every field.
        worker_.certificates[lane_] = *now;
        return "idle";
    } catch (const core::SqliteError&) {
        discard();
        worker_.check(lease_.get());
        throw;
    } catch (...) {
        discard();
        throw;
    }
}

void IdleScan::discard() { session_maintenance::discard(worker_, lane_); }

void discard(Worker& worker, const std::string& lane) { worker.certificates.erase(lane); }

void clear_hud_result_cache(database::Database& store) {
    // Republished evidence can change counts without moving the read
    // revision a cached answer is keyed by.
    store.clear_hud_results();
}

void raise_store_revision(database::Database& store) { store.revision += 1; }

namespace {

// Guards the map below. The map holds weak pointers, so noting a worker does not keep it alive or
// delay its shutdown.
std::mutex running_lock;
std::map<const database::Database*, std::weak_ptr<Worker>>& running() {
    static std::map<const database::Database*, std::weak_ptr<Worker>> workers;
    return workers;
}

}  // namespace

// Entries of workers that are gone are swept out here, so the map does not grow as stores come and
// go. A newer worker for the same store replaces the older entry.
void remember(const database::Database& store, const std::shared_ptr<Worker>& worker) {
    std::lock_guard guard(running_lock);
    auto& workers = running();
    for (auto it = workers.begin(); it != workers.end();) {
        it = it->second.expired() ? workers.erase(it) : std::next(it);
    }
    workers[&store] = worker;
}

// The worker is locked into a shared pointer under the map's lock, but its state is read after
// that lock is let go, so the two locks are not held together.
nlohmann::json state_of(const database::Database& store) {
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard guard(running_lock);
        const auto found = running().find(&store);
        if (found != running().end()) worker = found->second.lock();
    }
    return worker ? worker->state() : nlohmann::json(nullptr);
}

// A bad interval throws in the constructor, before anything is noted or started. The caller has to
// keep the returned pointer: the map's reference is weak, and dropping the last strong one runs
// the destructor, which stops the thread.
std::shared_ptr<database::SessionMaintenanceWorker> start_session_projection_maintenance(database::Database& store,
                                                                                       double interval) {
    auto worker = std::make_shared<Worker>(store, interval);
    remember(store, worker);
    worker->start();
    return worker;
}

}  // namespace qm::session_maintenance
