/*
 * Lets callers with an equal key share one computed report. A claim either starts a flight and
 * makes the caller its leader, or joins a flight still in progress; the leader then runs its work,
 * reports its reader lease through admitted(), and finish() publishes a payload or an error that
 * the leader and followers collect in wait_outcome(). Flight and handle state is guarded by the
 * executor's one mutex, which is not held while the work runs or the result is copied. No timer is
 * involved: deadlines are noticed by the next claim, admission or waiter. Handles keep a raw
 * executor pointer and lock it even on destruction, so the executor must outlive them.
 */
#include "quill_mark/storage/queries/report_executor.hpp"

#include <cmath>

#include "quill_mark/core/errors.hpp"

namespace qm::report_executor {

using core::ReportReadError;

namespace {

constexpr int UNAVAILABLE = 503;
constexpr const char* TIME_LIMIT = "The report exceeded its time limit. Narrow the filters and retry.";
// Word for word the text of readers::WAIT_EXPIRED, so a flight that ran out of admission time
// reads to its callers like a refused reservation.
constexpr const char* WAIT_EXPIRED = "All report readers are busy. The report admission wait expired; retry shortly.";
constexpr const char* HANDLE_CLOSED = "The report request was closed.";

// Each caller gets an error of its own kind and status. A ReportReadError is
// copied; any other error is rethrown as the flight's own exception object,
// which is never modified after it was thrown, so its exact kind (with any
// fields of a subclass) reaches every caller.
[[noreturn]] void raise_copy(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ReportReadError& failure) {
        throw ReportReadError(failure.what(), failure.status());
    }
}

std::exception_ptr report_error(const std::string& message, int status) {
    return std::make_exception_ptr(ReportReadError(message, status));
}

}  // namespace

// State shared by a leader and its followers. A flight in joinable_ is also in counted_; a failed
// one leaves joinable_ at once but stays counted while its work is running.
struct Flight {
    std::string key;
    // Ends the admission window until admitted() replaces it with the lease's deadline.
    Clock::time_point deadline;
    bool admitted = false;
    Publication publication;
    bool running = false;
    bool done = false;
    std::shared_ptr<const ReportPayload> payload;
    std::exception_ptr error;
};

// ------------------------------------------------------------- executor

ReportExecutor::ReportExecutor(int flight_capacity, int follower_capacity)
    : flight_capacity_(flight_capacity), follower_capacity_(follower_capacity) {
    if (flight_capacity <= 0) throw core::ValueError("flight_capacity must be a positive integer");
    if (follower_capacity <= 0) throw core::ValueError("follower_capacity must be a positive integer");
}

void ReportExecutor::fail_locked(const std::shared_ptr<Flight>& flight, std::exception_ptr error) {
    // The first cause is kept; later failures do not overwrite it.
    if (!flight->error) flight->error = std::move(error);
    const auto joined = joinable_.find(flight->key);
    // The key may already belong to a newer flight, so the entry is erased only if it is still
    // this one.
    if (joined != joinable_.end() && joined->second == flight) joinable_.erase(joined);
    // A running leader keeps its capacity slot until finish(), because its work still uses
    // resources. With a capacity of 1, a failed but running flight for "a" cannot be joined, and a
    // new claim for "a" is refused until that work returns.
    if (!flight->running) counted_.erase(flight);
    changed_.notify_all();
}

std::exception_ptr ReportExecutor::expire_locked(const std::shared_ptr<Flight>& flight) {
    if (!flight->error && Clock::now() >= flight->deadline) {
        // Claimed at second 0 with a 5-second window and never admitted, a flight fails at second
        // 5 with WAIT_EXPIRED. Admitted at second 3 with a lease ending at second 33, it fails at
        // second 33 with TIME_LIMIT.
        fail_locked(flight, report_error(flight->admitted ? TIME_LIMIT : WAIT_EXPIRED, UNAVAILABLE));
    }
    return flight->error;
}

std::unique_ptr<ReportExecution> ReportExecutor::claim(const std::string& key, double admission_timeout) {
    if (!std::isfinite(admission_timeout) || admission_timeout <= 0) {
        throw core::ValueError("Report admission timeout must be finite and positive");
    }
    const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(admission_timeout));
    std::lock_guard lock(mutex_);
    if (closing_) throw ReportReadError("Quillmark is closing. The report was cancelled.", UNAVAILABLE);
    // Iterates over a copy, since expiring a flight can erase it from counted_. Doing this before
    // the lookup keeps the caller from joining an expired flight and frees idle slots.
    const std::vector<std::shared_ptr<Flight>> flights(counted_.begin(), counted_.end());
    for (const auto& flight : flights) expire_locked(flight);

    const auto joined = joinable_.find(key);
    if (joined != joinable_.end()) {
        if (followers_ >= follower_capacity_) {
            throw ReportReadError("Too many reports are waiting for shared results. Retry shortly.", UNAVAILABLE);
        }
        // The follower slot is taken here, before run(), and given back by close(). The follower
        // shares the flight's deadline; its own timeout is validated but not applied.
        ++followers_;
        return std::unique_ptr<ReportExecution>(new ReportExecution(this, joined->second, false));
    }
    if (static_cast<int>(counted_.size()) >= flight_capacity_) {
        throw ReportReadError("Too many reports are running or waiting. Retry shortly.", UNAVAILABLE);
    }
    auto flight = std::make_shared<Flight>();
    flight->key = key;
    flight->deadline = Clock::now() + window;
    joinable_.emplace(key, flight);
    counted_.insert(flight);
    return std::unique_ptr<ReportExecution>(new ReportExecution(this, flight, true));
}

void ReportExecutor::finish(const std::shared_ptr<Flight>& flight, std::exception_ptr error,
                            std::optional<ReportPayload> payload) {
    std::lock_guard lock(mutex_);
    if (error && !flight->error) flight->error = std::move(error);
    // An invalidation that arrived during the work wins over the result.
    if (!flight->error && payload) flight->payload = std::make_shared<const ReportPayload>(std::move(*payload));
    // Removal from both collections happens with done under one lock, so a later claim for the key
    // starts a fresh flight instead of joining a finished one.
    flight->running = false;
    flight->done = true;
    const auto joined = joinable_.find(flight->key);
    if (joined != joinable_.end() && joined->second == flight) joinable_.erase(joined);
    counted_.erase(flight);
    changed_.notify_all();
}

void ReportExecutor::invalidate(const std::string& message, int status, bool closing) {
    if (message.empty()) throw core::ValueError("Report cancellation requires a message");
    if (status < 400 || status > 599) throw core::ValueError("Report cancellation requires an HTTP error status");
    std::lock_guard lock(mutex_);
    if (closing) closing_ = true;
    const std::vector<std::shared_ptr<Flight>> flights(counted_.begin(), counted_.end());
    // Records the error and wakes waiters without stopping running work, which meets the error in
    // admitted() or has its result dropped by finish(). Finished flights are no longer counted and
    // are unaffected.
    for (const auto& flight : flights) fail_locked(flight, report_error(message, status));
    changed_.notify_all();
}

// Includes failed flights whose work is still running, and expired ones nobody has noticed yet.
int ReportExecutor::active_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(counted_.size());
}

int ReportExecutor::follower_count() const {
    std::lock_guard lock(mutex_);
    return followers_;
}

// ------------------------------------------------------------ execution

ReportExecution::~ReportExecution() { close(); }

void ReportExecution::close() {
    std::lock_guard lock(executor_->mutex_);
    if (closed_) return;
    closed_ = true;
    if (!leader_) {
        --executor_->followers_;
    } else if (!flight_->done) {
        // A leader that gives up early fails the flight, so followers wake now instead of waiting
        // for the deadline.
        executor_->fail_locked(flight_,
                               report_error("The report request was cancelled before completion.", UNAVAILABLE));
    }
    executor_->changed_.notify_all();
}

void ReportExecution::admitted(Clock::time_point deadline, Publication publication) {
    if (deadline <= Clock::now()) {
        throw ReportReadError("The report snapshot deadline is invalid or expired.", UNAVAILABLE);
    }
    if (!publication) throw ReportReadError("The report snapshot publication is missing.", UNAVAILABLE);
    std::unique_lock lock(executor_->mutex_);
    // Accepted once per flight, and only from inside the leader's running work.
    if (!leader_ || !used_ || closed_ || !flight_->running || flight_->admitted) {
        throw ReportReadError("The report snapshot was already admitted or is unavailable.", UNAVAILABLE);
    }
    if (auto error = executor_->expire_locked(flight_)) {
        lock.unlock();
        raise_copy(error);
    }
    flight_->admitted = true;
    flight_->deadline = deadline;
    flight_->publication = std::move(publication);
    // Wakes the waiters so they sleep against the new deadline, which may be earlier than the old
    // one.
    executor_->changed_.notify_all();
}

ReportOutcome ReportExecution::run(Work work) {
    // Closes the handle on every exit, including a refused second call. The locks below are scoped
    // so that the mutex is free when close() takes it.
    struct Closer {
        ReportExecution* execution;
        ~Closer() { execution->close(); }
    } closer{this};
    {
        std::lock_guard lock(executor_->mutex_);
        if (used_ || closed_) throw ReportReadError("The report request was already used or closed.", UNAVAILABLE);
        used_ = true;
        if (leader_) flight_->running = true;
    }
    if (!leader_) {
        if (work) throw core::ValueError("A report follower cannot execute work");
        return wait_outcome();
    }
    std::exception_ptr failure;
    std::optional<ReportPayload> payload;
    // Everything thrown is caught so that finish() runs. Otherwise running would stay true and the
    // flight would hold its capacity slot for good.
    try {
        std::exception_ptr earlier;
        {
            std::lock_guard lock(executor_->mutex_);
            earlier = flight_->error;
        }
        // The flight may have expired or been invalidated between claim() and run(); the work is
        // then skipped.
        if (earlier) raise_copy(earlier);
        if (!work) throw core::ValueError("A report leader requires a work function");
        ReportPayload result = work(*this);
        if (!result.data.is_object()) throw core::ValueError("Report work must return ReportPayload with dictionary data");
        if (result.status < 100 || result.status > 599) throw core::ValueError("Report payload status/download is invalid");
        Publication publication;
        {
            std::lock_guard lock(executor_->mutex_);
            publication = flight_->publication;
        }
        // The lease's own lock is never taken under the executor's condition.
        if (!publication || !publication->closed()) {
            throw ReportReadError("The report snapshot must be closed before publication.", UNAVAILABLE);
        }
        payload = std::move(result);
    } catch (...) {
        failure = std::current_exception();
    }
    executor_->finish(flight_, failure, std::move(payload));
    return wait_outcome();
}

ReportOutcome ReportExecution::wait_outcome() {
    std::unique_lock lock(executor_->mutex_);
    std::exception_ptr error;
    while (true) {
        if (closed_) throw ReportReadError(HANDLE_CLOSED, UNAVAILABLE);
        // Expiry is tested before done, so a finished result is still refused to a caller that
        // wakes after the deadline.
        error = executor_->expire_locked(flight_);
        if (error || flight_->done) break;
        executor_->changed_.wait_until(lock, flight_->deadline);
    }
    if (error) {
        lock.unlock();
        raise_copy(error);
    }
    if (!flight_->payload || !flight_->publication) {
        throw ReportReadError("The report finished without a snapshot result.", UNAVAILABLE);
    }
    const auto payload = flight_->payload;
    const auto publication = flight_->publication;
    lock.unlock();
    // The payload is const and held by a shared pointer, so several callers can copy it at once.
    nlohmann::ordered_json copy = payload->data;  // deep copy, outside the condition
    lock.lock();
    // The handle may have been closed, or the deadline passed, during the unlocked copy, so both
    // are checked again before the result is handed out.
    if (closed_) throw ReportReadError(HANDLE_CLOSED, UNAVAILABLE);
    if (auto late = executor_->expire_locked(flight_)) {
        lock.unlock();
        raise_copy(late);
    }
    return ReportOutcome{std::move(copy), payload->status, payload->download, publication};
}

}  // namespace qm::report_executor
