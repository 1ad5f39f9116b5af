/*
 * Tracks start-up progress under one lock, carries cancellation into running SQL, and retries
 * clean-up that did not finish. StartupControl moves from "starting" to ready, cancelling, failed
 * or stopping; reports and SQL callbacks advance its progress while it is still starting, and
 * snapshot copies the state out. DatasetStartup forwards to that control under a fixed dataset. On
 * the failure side, fail_construction wraps an unfinished clean-up in a StartupCleanupError, whose
 * retry can in turn become an operation of cleanup_tasks.
 */
#include "quill_mark/storage/schema/startup.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "quill_mark/core/errors.hpp"

namespace qm::startup {

namespace {

// The phases a caller may report. "ready", "cancelling", "failed" and "stopping" are missing
// because the state transitions set them themselves.
constexpr std::array<std::string_view, 7> WORK_PHASES{"starting",   "opening", "schema",   "reconstructing",
                                                      "verifying", "preferences", "finishing"};

bool known_dataset(std::string_view dataset) { return dataset == "user" || dataset == "demo"; }

bool safe_count(const std::optional<int64_t>& count) { return !count || (*count >= 0 && *count <= MAX_INTEGER); }

}  // namespace

// -------------------------------------------------------------- clean-up

StartupCleanupError::StartupCleanupError(Cleanup cleanup)
    : std::runtime_error("Startup cleanup did not finish; retain startup state until the owned process is stopped."),
      state_(std::make_shared<State>()) {
    if (!cleanup) throw core::ValueError("Startup cleanup must be callable");
    // The state is shared because exceptions get copied: a retry through one copy is seen as
    // complete by the others.
    state_->cleanup = std::move(cleanup);
}

bool StartupCleanupError::cleanup_failed() const {
    std::lock_guard lock(state_->lock);
    return state_->failed;
}

// The lock is held while the clean-up runs, so two threads cannot run it at once; being recursive,
// it lets the clean-up query this error on the same thread.
bool StartupCleanupError::retry_cleanup() const {
    std::lock_guard lock(state_->lock);
    if (!state_->cleanup) return true;
    bool done = false;
    try {
        done = state_->cleanup();
    } catch (...) {
        std::throw_with_nested(std::runtime_error("Startup cleanup is still incomplete."));
    }
    if (!done) throw std::runtime_error("Startup cleanup is still incomplete.");
    // Dropping the callable releases what it captured and makes later calls return true without
    // running it again. After a failure this point is not reached, so the callable stays for the
    // next try.
    state_->cleanup = nullptr;
    state_->failed = false;
    return true;
}

// Copies of the returned function share one pending list. With three operations where the first
// returns true, the second false and the third throws, the call returns false and the next call
// runs just the last two. The mutex is not recursive, so an operation must not call the returned
// function itself.
Cleanup cleanup_tasks(std::vector<Cleanup> operations) {
    struct Pending {
        std::mutex lock;
        std::vector<Cleanup> operations;
    };
    auto pending = std::make_shared<Pending>();
    pending->operations = std::move(operations);
    return [pending]() -> bool {
        std::lock_guard lock(pending->lock);
        std::vector<Cleanup> still;
        for (auto& operation : pending->operations) {
            try {
                if (!operation()) still.push_back(std::move(operation));
            } catch (const StartupCleanupError& error) {
                // The operation is not run again; the captured copy of the error shares its
                // clean-up state. If that clean-up has finished meanwhile, nothing is kept.
                if (error.cleanup_failed()) {
                    still.emplace_back([error] { return error.retry_cleanup(); });
                }
            } catch (...) {
                still.push_back(std::move(operation));
            }
        }
        pending->operations = std::move(still);
        return pending->operations.empty();
    };
}

// Needs an active exception, since a bare throw without one terminates the program. An error from
// the clean-up itself is swallowed and counts as not done.
void fail_construction(const Cleanup& cleanup) {
    bool done = false;
    try {
        done = cleanup();
    } catch (...) {
        done = false;
    }
    // The inner handler has ended by now, so the current exception is the construction failure
    // again, both for this rethrow and for the nesting below.
    if (done) throw;
    std::throw_with_nested(StartupCleanupError(cleanup));
}

// Unwraps one level per turn: an error nested over a second one, itself nested over an SQLite
// error, yields the SQLite error. A null pointer comes back as null, and a clean-up error with
// nothing nested is returned itself.
std::exception_ptr first_failure(std::exception_ptr error) {
    while (error) {
        try {
            std::rethrow_exception(error);
        } catch (const StartupCleanupError& cleanup) {
            const auto* nested = dynamic_cast<const std::nested_exception*>(&cleanup);
            if (nested == nullptr || !nested->nested_ptr()) return error;
            error = nested->nested_ptr();
        } catch (...) {
            return error;
        }
    }
    return error;
}

// -------------------------------------------------------- StartupControl

StartupControl::StartupControl(std::function<Clock::time_point()> clock)
    : clock_(std::move(clock)), last_progress_(clock_()), last_sql_progress_(last_progress_) {}

// The caller must hold lock_. The sequence stops at MAX_INTEGER instead of wrapping.
void StartupControl::progress_step() {
    sequence_ = std::min(sequence_ + 1, MAX_INTEGER);
    last_progress_ = clock_();
}

void StartupControl::check() {
    if (cancelled_.is_set()) throw StartupCancelled();
}

void StartupControl::report(std::string_view phase, std::optional<std::string> dataset,
                            std::optional<int64_t> completed, std::optional<int64_t> total) {
    if (std::find(WORK_PHASES.begin(), WORK_PHASES.end(), phase) == WORK_PHASES.end()) {
        throw core::ValueError("Choose a supported startup work phase");
    }
    if (dataset && !known_dataset(*dataset)) throw core::ValueError("Choose a supported startup dataset");
    if (!safe_count(completed) || !safe_count(total)) {
        throw core::ValueError("Startup progress counts must be safe nonnegative integers");
    }
    // Counts come as a pair or not at all: 0 of 0 passes, 5 of 3 is refused.
    if (completed.has_value() != total.has_value() || (completed && *completed > *total)) {
        throw core::ValueError("Startup progress requires ordered completed and total counts");
    }
    std::lock_guard lock(lock_);
    // Checked under the lock that request_cancel also takes, so a cancellation cannot slip in
    // between this check and the writes below.
    check();
    if (state_ != "starting") return;
    phase_ = std::string(phase);
    dataset_ = std::move(dataset);
    completed_ = completed;
    total_ = total;
    progress_step();
}

int StartupControl::sql_progress() {
    std::lock_guard lock(lock_);
    if (cancelled_.is_set()) return 1;
    if (state_ == "starting") {
        const auto now = clock_();
        // Long statements count as progress at most once per 100 ms: with callbacks 40, 90 and 130
        // ms after the last counted one, just the third advances the sequence.
        if (now - last_sql_progress_ >= std::chrono::milliseconds(100)) {
            last_sql_progress_ = now;
            progress_step();
        }
    }
    return 0;
}

StartupStatus StartupControl::snapshot() const {
    std::lock_guard lock(lock_);
    double age = std::chrono::duration<double>(clock_() - last_progress_).count();
    // A supplied clock may run backwards, so a negative age is shown as zero.
    if (!std::isfinite(age) || age < 0) age = 0.0;
    return StartupStatus{state_, state_ == "ready", phase_, dataset_, completed_, total_, sequence_, age};
}

DatasetStartup StartupControl::for_dataset(std::string_view dataset) {
    if (!known_dataset(dataset)) throw core::ValueError("Choose a supported startup dataset");
    return DatasetStartup(*this, std::string(dataset));
}

// True just for the call that starts the cancellation; a repeat, or a call after start-up has left
// "starting", returns false.
bool StartupControl::request_cancel() {
    std::lock_guard lock(lock_);
    if (state_ != "starting" || cancelled_.is_set()) return false;
    cancelled_.set();
    state_ = phase_ = "cancelling";
    return true;
}

// Repeating the call when already ready returns true without advancing the sequence. Once
// cancellation is set it returns false, so a cancelled start-up cannot become ready.
bool StartupControl::mark_ready() {
    std::lock_guard lock(lock_);
    if (cancelled_.is_set() || (state_ != "starting" && state_ != "ready")) return false;
    if (state_ == "starting") {
        state_ = phase_ = "ready";
        dataset_.reset();
        completed_.reset();
        total_.reset();
        progress_step();
    }
    return true;
}

// An error that follows cancellation or stopping does not replace that state. Dataset and counts
// are kept, so a snapshot still shows where the work failed.
void StartupControl::mark_failed() {
    std::lock_guard lock(lock_);
    if (state_ == "cancelling" || state_ == "stopping" || cancelled_.is_set()) return;
    state_ = phase_ = "failed";
}

// Applies from any state. Setting the cancellation also aborts SQL still running under the
// progress callback and blocks later ready, failed or cancel transitions.
void StartupControl::mark_stopping() {
    std::lock_guard lock(lock_);
    cancelled_.set();
    state_ = phase_ = "stopping";
    dataset_.reset();
    completed_.reset();
    total_.reset();
}

// -------------------------------------------------------- DatasetStartup

DatasetStartup::DatasetStartup(StartupControl& control, std::string dataset)
    : control_(&control), dataset_(std::move(dataset)) {}

void DatasetStartup::report(std::string_view phase, std::optional<std::string> dataset,
                            std::optional<int64_t> completed, std::optional<int64_t> total) {
    if (dataset && *dataset != dataset_) throw core::ValueError("Startup progress belongs to another dataset");
    control_->report(phase, dataset_, completed, total);
}

// ------------------------------------------------------ progress scopes

bool is_cancelled_interrupt(const std::exception& error, const StartupProgress* startup) {
    // An interrupt without a requested cancellation stays an ordinary SQLite error.
    if (startup == nullptr || !startup->cancelled().is_set()) return false;
    const auto* sqlite_error = dynamic_cast<const core::SqliteError*>(&error);
    return sqlite_error != nullptr && sqlite_error->is_interrupt();
}

void clear_sql_progress(core::Connection& db, const StartupProgress* startup) {
    if (startup == nullptr) return;
    // Callers use this while handling another exception, which an error thrown from here would
    // replace.
    try {
        db.clear_progress_handler();
    } catch (const core::SqliteError&) {
    }
}

}  // namespace qm::startup
