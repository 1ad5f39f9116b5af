/*
 * Admits a bounded number of read-only SQLite snapshots of one WAL database and can call them all
 * back before the file is replaced or closed. A caller captures a request, may wait in reserve for
 * a slot, and hands the reservation to open, which turns it into a lease with its own connection
 * and open transaction. The registry's mutex_ guards queue, grants, leases and generation, while
 * each lease guards its connection and error with state_lock_. cancel_and_drain raises the
 * admission generation, so earlier requests fail, and waits until the leases have unregistered.
 * Leases are connected and cancelled outside mutex_, because closing one takes that mutex.
 */
#include "quill_mark/storage/queries/readers.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "quill_mark/core/errors.hpp"

namespace qm::readers {

namespace {

// 409: the data the caller relied on changed; 503: busy, late or closing.
constexpr int CONFLICT = 409;
constexpr int UNAVAILABLE = 503;

constexpr const char* OTHER_DATABASE = "The report request belongs to another database. Refresh before retrying.";
constexpr const char* SHUTTING_DOWN = "The database is shutting down. Retry after restarting Quillmark.";
constexpr const char* RESTORING = "The hand database is being restored. Refresh before retrying the report.";
// Raised by reserve, which can queue; NO_FREE_SLOT below is for open without a reservation, which
// does not wait.
constexpr const char* QUEUE_FULL =
    "All report readers are busy and the report admission queue is full. Retry shortly.";
constexpr const char* OTHER_RESERVATION =
    "The report reservation belongs to another database. Refresh before retrying.";
constexpr const char* RESERVATION_USED = "The report reservation was already released or used. Retry shortly.";
constexpr const char* NO_FREE_SLOT = "All report readers are busy. Retry shortly.";
constexpr const char* RESTORED = "The hand database was restored or replaced. Refresh before retrying.";
constexpr const char* FILE_REPLACED = "The hand database file was replaced. Refresh before retrying.";
constexpr const char* FILE_UNAVAILABLE = "The hand database file is unavailable. Refresh before retrying.";
constexpr const char* NOT_WAL = "The report database must use WAL journal mode.";
constexpr const char* SNAPSHOT_FAILED = "The report snapshot could not be opened. Retry shortly.";
// Shared by the deadline timer and by check, so a caller sees the same message whichever notices
// the deadline first.
constexpr const char* TIME_LIMIT = "The report exceeded its time limit. Narrow the filters and retry.";
constexpr const char* DRAIN_TIMED_OUT =
    "Report readers did not finish releasing their snapshots. No database pages were copied; retry shortly.";

// Turns fractional seconds into clock ticks, cutting off what is smaller than a tick: 0.25 becomes
// 250 milliseconds. Callers pass values that finite_positive has accepted, since infinity or NaN
// has no tick count.
Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

bool finite_positive(double value) { return std::isfinite(value) && value > 0; }

// Runs in the constructor's initializer list, so a bad option stops the registry from being built
// at all.
RegistryOptions validated(RegistryOptions options) {
    if (options.capacity <= 0) throw core::ValueError("Report reader capacity must be positive");
    if (options.queue_capacity <= 0) throw core::ValueError("Report admission queue capacity must be positive");
    if (!finite_positive(options.lifetime) || !finite_positive(options.drain_timeout)) {
        throw core::ValueError("Report reader time limits must be finite and positive");
    }
    if (!finite_positive(options.admission_timeout)) {
        throw core::ValueError("Report admission timeout must be finite and positive");
    }
    return options;
}

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char may hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// A failed lookup and a missing file both count as unavailable, and a path that is no regular file
// counts as replaced. All are conflicts (409), so callers handle one error type instead of file
// system exceptions.
core::FileIdentity file_identity(const std::string& path) {
    std::optional<core::PathStatus> status;
    try {
        status = core::path_status(path);
    } catch (const std::exception&) {
        throw ReportReadError(FILE_UNAVAILABLE, CONFLICT);
    }
    if (!status) throw ReportReadError(FILE_UNAVAILABLE, CONFLICT);
    if (!status->regular) throw ReportReadError(FILE_REPLACED, CONFLICT);
    return status->identity;
}

// ------------------------------------------------------------ reservation

ReportReservation::~ReportReservation() {
    // A finished reservation holds no slot, so the mutex is not needed. An unfinished one that its
    // owner drops gives the slot back here instead of holding it until its deadline.
    if (finished_.load()) return;
    try {
        close();
    } catch (...) {
    }
}

void ReportReservation::check() {
    std::lock_guard lock(registry_->mutex_);
    registry_->check_reservation_locked(*this);
}

// Closing twice, or after open has consumed the reservation, changes nothing: finished_ ends the
// call early, and release_locked tests the state again under the lock.
void ReportReservation::close() {
    if (finished_.load()) return;
    std::lock_guard lock(registry_->mutex_);
    registry_->release_locked(*this, std::nullopt);
}

bool ReportReservation::closed() const { return finished_.load(); }

// ------------------------------------------------------------------ lease

ReportReader::~ReportReader() {
    try {
        if (!closed()) close();
    } catch (...) {
    }
}

// The pointer is null before attach and after close. It is borrowed from the lease and must not be
// used once the lease closes.
core::Connection* ReportReader::db() {
    std::lock_guard lock(state_lock_);
    return db_.get();
}

// Requires a recorded error. check calls this while it holds state_lock_, so that mutex must let
// the same thread lock it again.
void ReportReader::raise_recorded() {
    std::lock_guard lock(state_lock_);
    throw ReportReadError(error_->what(), error_->status());
}

void ReportReader::check() {
    {
        std::lock_guard lock(state_lock_);
        if (error_) raise_recorded();
    }
    if (Clock::now() >= deadline_) {
        // cancel keeps an error that is already recorded, so a drain that came first still gives
        // the reason raised below. On a closed lease cancel records nothing, and the last throw
        // reports the time limit itself.
        cancel(TIME_LIMIT, UNAVAILABLE);
        std::lock_guard lock(state_lock_);
        if (error_) raise_recorded();
        throw ReportReadError(TIME_LIMIT, UNAVAILABLE);
    }
}

// The first reason wins, and later cancels leave it unchanged. The interrupt is held back once
// close has begun, because it could break off the ROLLBACK that close runs.
void ReportReader::cancel(const std::string& message, int status) {
    std::lock_guard lock(state_lock_);
    if (closed_) return;
    if (!error_) error_.emplace(message, status);
    cancellation_.set();
    if (db_ && !closing_) db_->interrupt();
}

// Takes no state_lock_, since the progress handler calls it again and again while a statement
// runs. It also compares the clock, so a statement stops at the deadline even if the timer has not
// fired.
bool ReportReader::cancelled() const { return cancellation_.is_set() || Clock::now() >= deadline_; }

bool ReportReader::closed() const {
    std::lock_guard lock(state_lock_);
    return closed_;
}

void ReportReader::cancel_deadline_timer() {
    // The id is taken out under the lock, but the wait happens after the lock is released: the
    // timer's callback calls cancel, which needs state_lock_.
    std::optional<core::TimerQueue::Id> timer;
    {
        std::lock_guard lock(state_lock_);
        timer = timer_;
        timer_.reset();
    }
    if (!timer) return;
    registry_->timers_.cancel(*timer);
    registry_->timers_.wait(*timer);
}

void ReportReader::attach(core::Connection connection) {
    std::lock_guard lock(state_lock_);
    db_ = std::make_unique<core::Connection>(std::move(connection));
    if (cancellation_.is_set()) db_->interrupt();
}

// Ends the snapshot, then keeps or closes the connection, and unregisters the lease last. A drain
// waits for that last step, so the lease must stay registered while its transaction may still be
// open. close_lock_ makes concurrent callers take turns; a later one finds closed_ set and just
// repeats the harmless unregister.
void ReportReader::close() {
    std::lock_guard serial(close_lock_);
    core::Connection* db = nullptr;
    {
        std::lock_guard lock(state_lock_);
        if (closed_) {
            registry_->unregister(this);
            return;
        }
        closing_ = true;
        db = db_.get();
        if (timer_) {
            registry_->timers_.cancel(*timer_);
            timer_.reset();
        }
    }
    std::exception_ptr remembered;
    if (db != nullptr) {
        try {
            // Cleared before the ROLLBACK, because the handler of a cancelled or late lease would
            // stop that statement too. The handler also points at this lease and must not stay on
            // a connection that outlives it.
            db->clear_progress_handler();
        } catch (...) {
            remembered = std::current_exception();
        }
        try {
            if (db->in_transaction()) db->exec("ROLLBACK");
        } catch (...) {
            if (!remembered) remembered = std::current_exception();
        }
        bool kept = false;
        // Only a background lease that ended without error or cancel may pass its connection on.
        // keep_background moves it out just when it accepts; on refusal the connection returns to
        // db_ and is closed below.
        if (background_ && !remembered && !cancellation_.is_set()) {
            std::unique_ptr<core::Connection> held;
            {
                std::lock_guard lock(state_lock_);
                held = std::move(db_);
            }
            kept = registry_->keep_background(*this, held);
            if (!kept) {
                std::lock_guard lock(state_lock_);
                db_ = std::move(held);
            }
        }
        if (!kept) {
            try {
                db->close();
            } catch (...) {
                std::lock_guard lock(state_lock_);
                // A failed close leaves the lease registered and open to another attempt. The
                // error goes to the caller, and a drain keeps counting this lease.
                closing_ = false;
                throw;
            }
        }
    }
    {
        std::lock_guard lock(state_lock_);
        db_.reset();
        closed_ = true;
        closing_ = false;
    }
    registry_->unregister(this);
    // An error from the handler or the ROLLBACK is raised only now, after the connection is gone
    // and the slot is free.
    if (remembered) std::rethrow_exception(remembered);
}

// --------------------------------------------------------------- registry

ReportReaderRegistry::ReportReaderRegistry(const std::string& path, core::FileIdentity identity,
                                           RegistryOptions options)
    : path_(std::filesystem::absolute(path).string()),
      identity_(identity),
      options_(validated(options)),
      timers_("report-timers") {}

// The timers stop before the members are destroyed, because an expiry callback uses this
// registry's mutex and containers.
ReportReaderRegistry::~ReportReaderRegistry() { timers_.stop(); }

void ReportReaderRegistry::check_request_locked(const ReportReaderRequest& request) const {
    if (request.registry() != this) throw ReportReadError(OTHER_DATABASE, CONFLICT);
    if (closing_) throw ReportReadError(SHUTTING_DOWN, UNAVAILABLE);
    // The generation refuses a request captured before a drain even when that drain has ended: a
    // request from generation 4 fails once the drain has made it 5, and the caller must capture a
    // new one.
    if (draining_ > 0 || request.admission_generation() != admission_generation_) {
        throw ReportReadError(RESTORING, CONFLICT);
    }
}

ReportReaderRequest ReportReaderRegistry::request(const std::string& database_epoch, int64_t lifecycle_generation) {
    std::lock_guard lock(mutex_);
    ReportReaderRequest captured(this, database_epoch, lifecycle_generation, admission_generation_);
    check_request_locked(captured);
    return captured;
}

// Requires mutex_ and a free slot. The timer holds a weak pointer, so it does not keep a dropped
// reservation alive. If it cannot be scheduled, the slot is given back at once, as nothing would
// expire it later.
void ReportReaderRegistry::grant_locked(const std::shared_ptr<ReportReservation>& reservation) {
    reservation->state_ = ReportReservation::State::Reserved;
    granted_.insert(reservation.get());
    try {
        std::weak_ptr<ReportReservation> weak = reservation;
        reservation->timer_ = timers_.schedule(reservation->deadline_, [this, weak] { expire(weak); });
    } catch (...) {
        release_locked(*reservation, std::nullopt);
        throw;
    }
    changed_.notify_all();
}

// Requires mutex_. Closed and Consumed return early, so an expiry that arrives after open has
// consumed the reservation cannot touch the lease made from it. The queue and the granted set hold
// raw pointers, so the entry must leave them before the reservation dies. The notify wakes
// waiters, one of which may now have a slot.
void ReportReaderRegistry::release_locked(ReportReservation& reservation, const std::optional<ReportReadError>& error) {
    using State = ReportReservation::State;
    if (reservation.state_ == State::Closed || reservation.state_ == State::Consumed) return;
    if (reservation.state_ == State::Waiting) {
        queue_.erase(std::remove(queue_.begin(), queue_.end(), &reservation), queue_.end());
    }
    granted_.erase(&reservation);
    reservation.state_ = State::Closed;
    reservation.finished_.store(true);
    if (error && !reservation.error_) reservation.error_ = error;
    if (reservation.timer_) {
        timers_.cancel(*reservation.timer_);
        reservation.timer_.reset();
    }
    changed_.notify_all();
}

void ReportReaderRegistry::expire(const std::weak_ptr<ReportReservation>& weak) {
    // Locked before mutex_ is taken, so the mutex is released first if this turns out to be the
    // last reference.
    const auto reservation = weak.lock();
    if (!reservation) return;
    std::lock_guard lock(mutex_);
    release_locked(*reservation, ReportReadError(WAIT_EXPIRED, UNAVAILABLE));
}

void ReportReaderRegistry::check_reservation_locked(ReportReservation& reservation) {
    if (reservation.registry_ != this) throw ReportReadError(OTHER_RESERVATION, CONFLICT);
    // The recorded reason is tested before the state. A reservation ended by a drain or its
    // deadline reports that cause, and one that was simply closed or used reports
    // RESERVATION_USED.
    if (reservation.error_) throw ReportReadError(reservation.error_->what(), reservation.error_->status());
    if (reservation.state_ != ReportReservation::State::Reserved) {
        throw ReportReadError(RESERVATION_USED, UNAVAILABLE);
    }
    // The clock is tested here too, because the expiry timer may be late.
    if (Clock::now() >= reservation.deadline_) {
        const ReportReadError expired(WAIT_EXPIRED, UNAVAILABLE);
        release_locked(reservation, expired);
        throw expired;
    }
    check_request_locked(reservation.request_);
}

// Blocks the calling thread until a slot is granted, the window ends or a drain begins. The window
// also covers the time between grant and open: with 5 seconds, a wait of 3 leaves 2 to open the
// reader.
std::shared_ptr<ReportReservation> ReportReaderRegistry::reserve(const ReportReaderRequest& request,
                                                                 std::optional<double> timeout) {
    const double window = timeout.value_or(options_.admission_timeout);
    if (!finite_positive(window)) throw core::ValueError("Report admission timeout must be finite and positive");
    // Created before the lock, so that on an exception the lock is released first; the destructor
    // of an unfinished reservation takes mutex_ itself.
    std::shared_ptr<ReportReservation> reservation(
        new ReportReservation(this, request, Clock::now() + seconds(window)));

    std::unique_lock lock(mutex_);
    check_request_locked(request);
    // A free slot is not enough while others wait: a newcomer joins the queue behind them, which
    // keeps admission in order of arrival.
    if (queue_.empty() && occupied_locked() < options_.capacity) {
        grant_locked(reservation);
        return reservation;
    }
    if (static_cast<int>(queue_.size()) >= options_.queue_capacity) {
        // Marked finished by hand, as it entered neither the queue nor the granted set and has
        // nothing to release.
        reservation->state_ = ReportReservation::State::Closed;
        reservation->finished_.store(true);
        throw ReportReadError(QUEUE_FULL, UNAVAILABLE);
    }
    queue_.push_back(reservation.get());
    try {
        while (true) {
            // A drain releases waiting reservations with its reason, which the woken waiter finds
            // here. By then the reservation is already out of the queue, so this test must precede
            // the look at queue_.front().
            if (reservation->error_) {
                throw ReportReadError(reservation->error_->what(), reservation->error_->status());
            }
            check_request_locked(request);
            if (Clock::now() >= reservation->deadline_) throw ReportReadError(WAIT_EXPIRED, UNAVAILABLE);
            // Only the front waiter may take a slot. Granting wakes the others, so the next one
            // sees itself at the front and uses a second free slot if there is one.
            if (queue_.front() == reservation.get() && occupied_locked() < options_.capacity) {
                queue_.pop_front();
                grant_locked(reservation);
                return reservation;
            }
            changed_.wait_until(lock, reservation->deadline_);
        }
    } catch (...) {
        // Leaves the queue on every failure, since an abandoned entry at the front would block all
        // waiters behind it. Does nothing if a drain has already released it.
        release_locked(*reservation, std::nullopt);
        throw;
    }
}

std::shared_ptr<ReportReader> ReportReaderRegistry::open(const std::string& database_epoch,
                                                         int64_t lifecycle_generation,
                                                         const std::shared_ptr<ReportReservation>& reservation,
                                                         bool background) {
    if (reservation && background) throw core::ValueError("Background work cannot consume a foreground reservation");
    std::shared_ptr<ReportReader> lease;
    std::unique_ptr<core::Connection> kept;
    {
        std::lock_guard lock(mutex_);
        if (!reservation) {
            // This request is built with the current generation, so for a caller without a
            // reservation the test amounts to refusing while the registry closes or drains.
            check_request_locked(ReportReaderRequest(this, database_epoch, lifecycle_generation, admission_generation_));
            // Background work leaves one slot for foreground reports: with capacity 4 it is
            // refused once 3 are occupied. With capacity 1 it may use the single slot, or it could
            // not run at all.
            const int limit = background && options_.capacity > 1 ? options_.capacity - 1 : options_.capacity;
            if (!queue_.empty() || occupied_locked() >= limit) throw ReportReadError(NO_FREE_SLOT, UNAVAILABLE);
        } else {
            try {
                check_reservation_locked(*reservation);
                if (reservation->database_epoch() != database_epoch ||
                    reservation->lifecycle_generation() != lifecycle_generation) {
                    throw ReportReadError(RESTORED, CONFLICT);
                }
            } catch (...) {
                // A reservation that fails here loses its slot at once. One from another registry
                // is left alone, because its state is guarded by that registry's mutex.
                if (reservation->registry_ == this) release_locked(*reservation, std::nullopt);
                throw;
            }
            // The slot passes from granted_ to open_ under one lock, so no other thread can take
            // it in between. Capacity is not tested again, as the grant already did that.
            granted_.erase(reservation.get());
            reservation->state_ = ReportReservation::State::Consumed;
            reservation->finished_.store(true);
            if (reservation->timer_) {
                timers_.cancel(*reservation->timer_);
                reservation->timer_.reset();
            }
        }
        lease.reset(new ReportReader(this, database_epoch, lifecycle_generation, identity_,
                                     Clock::now() + seconds(options_.lifetime), background, admission_generation_));
        open_.emplace(lease.get(), lease);
        // Taken under the lock, so a single background lease gets the kept connection; the others
        // open their own.
        if (background) kept = std::move(kept_background_);
        changed_.notify_all();
    }
    return connect(lease, std::move(kept));
}

// Holds at most one idle connection. It refuses during a drain or after one that began since the
// lease was opened, so a connection to the earlier file is not kept past a restore. On refusal the
// caller still owns the connection.
bool ReportReaderRegistry::keep_background(const ReportReader& lease, std::unique_ptr<core::Connection>& connection) {
    std::lock_guard lock(mutex_);
    if (closing_ || draining_ > 0 || lease.admission_generation_ != admission_generation_ || kept_background_ ||
        !connection || connection->in_transaction()) {
        return false;
    }
    kept_background_ = std::move(connection);
    return true;
}

// Runs without mutex_, as it opens files and, on failure, closes the lease, which takes that
// mutex. The lease is already in open_, so a drain can cancel it and wait for it while it is still
// connecting.
std::shared_ptr<ReportReader> ReportReaderRegistry::connect(const std::shared_ptr<ReportReader>& lease,
                                                            std::unique_ptr<core::Connection> kept) {
    try {
        if (readers::file_identity(path_) != identity_) throw ReportReadError(FILE_REPLACED, CONFLICT);
        const bool fresh = !kept;
        if (fresh) {
            core::Connection connection(core::file_uri(path_, "mode=ro"),
                                        core::OpenOptions{.read_only = true, .create = false, .uri = true});
            connection.busy_timeout(static_cast<int>(std::min<double>(BUSY_TIMEOUT_MS, options_.lifetime * 1000)));
            lease->attach(std::move(connection));
        } else {
            lease->attach(std::move(*kept));
            kept.reset();
        }
        core::Connection& db = *lease->db();
        ReportReader* raw = lease.get();
        // Called about every 1000 virtual machine steps; a non-zero result stops the statement.
        // The raw pointer holds because close removes the handler before the lease ends.
        db.set_progress_handler(1000, [raw] { return raw->cancelled() ? 1 : 0; });
        if (fresh) {
            db.exec("PRAGMA query_only=ON");
            if (lower(db.query_text("PRAGMA journal_mode").value_or("")) != "wal") {
                throw ReportReadError(NOT_WAL, UNAVAILABLE);
            }
        }
        // A kept connection starts a new snapshot here like a fresh one.
        db.exec("BEGIN");
        // The first read fixes the snapshot.
        const auto epoch = db.query_text("SELECT value FROM meta WHERE key = 'database_epoch'");
        // BEGIN alone does not fix a snapshot, so the epoch is read inside the transaction. The
        // file identity is compared again as well, to catch a replacement between the first test
        // and this read.
        if (!epoch || *epoch != lease->database_epoch() || readers::file_identity(path_) != identity_) {
            throw ReportReadError(RESTORED, CONFLICT);
        }
        // Catches a cancel or deadline that arrived while the connection was being set up, before
        // the lease is handed out.
        lease->check();
        std::lock_guard lock(lease->state_lock_);
        if (!lease->closed_) {
            std::weak_ptr<ReportReader> weak = lease;
            // The timer holds the lease weakly, so an owner that drops it early still closes it at
            // once.
            lease->timer_ = timers_.schedule(lease->deadline_, [weak] {
                if (auto held = weak.lock()) held->cancel(TIME_LIMIT, UNAVAILABLE);
            });
        }
        return lease;
    } catch (const core::SqliteError&) {
        try {
            // A cancelled statement surfaces as an SQLite error. check turns it into the recorded
            // reason, such as the time limit; if there is none, the SQLite error is nested in the
            // general snapshot error.
            lease->check();
        } catch (...) {
            lease->close();
            throw;
        }
        lease->close();
        std::throw_with_nested(ReportReadError(SNAPSHOT_FAILED, UNAVAILABLE));
    } catch (...) {
        lease->close();
        throw;
    }
}

void ReportReaderRegistry::unregister(ReportReader* lease) {
    std::lock_guard lock(mutex_);
    open_.erase(lease);
    changed_.notify_all();
}

// Ends admissions, cancels what is open and returns when no lease is registered, or throws after
// drain_timeout. When closing is true, closing_ stays set afterwards and new requests remain
// refused; otherwise requests captured after the drain are accepted again.
void ReportReaderRegistry::cancel_and_drain(bool closing) {
    std::vector<std::shared_ptr<ReportReader>> leases;
    std::unique_ptr<core::Connection> kept;
    std::unique_lock lock(mutex_);
    if (closing) closing_ = true;
    ++admission_generation_;
    // A count rather than a flag, so that when two drains overlap, the first to finish does not
    // reopen admission.
    ++draining_;
    kept = std::move(kept_background_);
    const ReportReadError error = closing ? ReportReadError(SHUTTING_DOWN, UNAVAILABLE)
                                          : ReportReadError(RESTORING, CONFLICT);
    try {
        // Copied first, because release_locked removes entries from the very container being
        // walked.
        const std::vector<ReportReservation*> queued(queue_.begin(), queue_.end());
        for (auto* reservation : queued) release_locked(*reservation, error);
        const std::vector<ReportReservation*> granted(granted_.begin(), granted_.end());
        for (auto* reservation : granted) release_locked(*reservation, error);
        changed_.notify_all();
        for (const auto& [raw, weak] : open_) {
            // A lease whose last owner is just dropping it gives no pointer here. Its destructor
            // closes it, and it stays in open_ until then, so the wait below covers it.
            if (auto held = weak.lock()) leases.push_back(std::move(held));
        }
        // Released for the cancels and for clearing the list: a closing lease can hold its
        // state_lock_ while it waits for mutex_, and dropping a last reference runs close, which
        // needs mutex_.
        lock.unlock();
        kept.reset();  // no transaction is open on it, so it closes
        for (const auto& lease : leases) lease->cancel(error.what(), error.status());
        leases.clear();  // a lease dropped by its owner meanwhile closes here
        lock.lock();
        const auto until = Clock::now() + seconds(options_.drain_timeout);
        if (!changed_.wait_until(lock, until, [&] { return open_.empty(); })) {
            throw ReportReadError(DRAIN_TIMED_OUT, UNAVAILABLE);
        }
    } catch (...) {
        // An exception may arrive while the mutex is released, and draining_ must be lowered under
        // it; otherwise admission would stay refused.
        if (!lock.owns_lock()) lock.lock();
        --draining_;
        changed_.notify_all();
        throw;
    }
    --draining_;
    changed_.notify_all();
}

// Counts leases from before they connect until they have unregistered, so one that is still
// opening or closing is included.
int ReportReaderRegistry::active_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(open_.size());
}

int ReportReaderRegistry::waiting_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(queue_.size());
}

// Reservations that were granted a slot but not yet opened, closed or expired.
int ReportReaderRegistry::reserved_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(granted_.size());
}

// The same figure that reserve and open compare with the capacity.
int ReportReaderRegistry::occupied_count() const {
    std::lock_guard lock(mutex_);
    return occupied_locked();
}

bool ReportReaderRegistry::closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
}

}  // namespace qm::readers
