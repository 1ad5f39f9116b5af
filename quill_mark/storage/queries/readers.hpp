#pragma once
// Report readers: bounded, first-come admission to read-only snapshot
// connections of one database file, with hard time limits and a drain that
// cancels every reader before a restore or at shutdown.
//
// The registry must outlive every reservation and lease that is still open;
// its owner drains it (cancel_and_drain) before destroying it. Closed leases
// and reservations may outlive it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/files.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/core/sync.hpp"

namespace qm::readers {

using core::ReportReadError;
using Clock = std::chrono::steady_clock;

// The refusal of a reservation whose admission wait ran out (callers that
// wait in short steps retry on it).
inline constexpr const char* WAIT_EXPIRED =
    "All report readers are busy. The report admission wait expired; retry shortly.";

// How long a reader waits on a lock held by a writer or a checkpoint (never
// longer than its lifetime).
inline constexpr int BUSY_TIMEOUT_MS = 1000;

// The identity of the database file, read without following a final link.
// Refuses with 409 when the file cannot be examined or is not a regular file.
core::FileIdentity file_identity(const std::string& path);

struct RegistryOptions {
    int capacity = 4;
    double lifetime = 30.0;  // seconds
    double drain_timeout = 5.0;
    int queue_capacity = 16;
    double admission_timeout = 5.0;
};

class ReportReaderRegistry;

// A fence captured under the store lock; owns no connection and no slot.
class ReportReaderRequest {
public:
    const ReportReaderRegistry* registry() const { return registry_; }
    const std::string& database_epoch() const { return database_epoch_; }
    int64_t lifecycle_generation() const { return lifecycle_generation_; }
    int64_t admission_generation() const { return admission_generation_; }

private:
    friend class ReportReaderRegistry;
    ReportReaderRequest(const ReportReaderRegistry* registry, std::string epoch, int64_t lifecycle, int64_t admission)
        : registry_(registry), database_epoch_(std::move(epoch)), lifecycle_generation_(lifecycle),
          admission_generation_(admission) {}
    const ReportReaderRegistry* registry_;
    std::string database_epoch_;
    int64_t lifecycle_generation_;
    int64_t admission_generation_;
};

// One capacity permit. Dropping it releases it.
class ReportReservation {
public:
    ~ReportReservation();
    ReportReservation(const ReportReservation&) = delete;
    ReportReservation& operator=(const ReportReservation&) = delete;

    // Raises unless the reservation is still usable.
    void check();
    // Releases the permit; repeatable.
    void close();
    bool closed() const;
    const std::string& database_epoch() const { return request_.database_epoch(); }
    int64_t lifecycle_generation() const { return request_.lifecycle_generation(); }
    const ReportReaderRequest& request() const { return request_; }
    Clock::time_point deadline() const { return deadline_; }

private:
    friend class ReportReaderRegistry;
    enum class State { Waiting, Reserved, Consumed, Closed };
    ReportReservation(ReportReaderRegistry* registry, ReportReaderRequest request, Clock::time_point deadline)
        : registry_(registry), request_(std::move(request)), deadline_(deadline) {}

    ReportReaderRegistry* registry_;
    ReportReaderRequest request_;
    Clock::time_point deadline_;
    // Guarded by the registry's condition.
    State state_ = State::Waiting;
    std::optional<ReportReadError> error_;
    std::optional<core::TimerQueue::Id> timer_;
    std::atomic<bool> finished_{false};  // closed or consumed
};

// A read-only snapshot lease. Its owner closes it (dropping it also closes);
// other threads only cancel it.
class ReportReader {
public:
    ~ReportReader();
    ReportReader(const ReportReader&) = delete;
    ReportReader& operator=(const ReportReader&) = delete;

    // The snapshot connection, for the owning work only; null once closed.
    core::Connection* db();
    // Raises the recorded cancellation, or the time-limit error once the
    // deadline has passed. Report code passes it as its periodic check.
    void check();
    // Rolls back and closes the connection, then unregisters. A failure of
    // the close itself leaves the lease open and registered for a retry.
    void close();
    // Records the first cause, sets the cancellation and interrupts a
    // running statement. Callable from any thread.
    void cancel(const std::string& message, int status);
    // Stops the deadline timer and waits until it is no longer running.
    void cancel_deadline_timer();

    bool cancelled() const;
    bool closed() const;
    Clock::time_point deadline() const { return deadline_; }
    const std::string& database_epoch() const { return database_epoch_; }
    int64_t lifecycle_generation() const { return lifecycle_generation_; }
    const core::FileIdentity& file_identity() const { return file_identity_; }
    const ReportReaderRegistry* registry() const { return registry_; }

private:
    friend class ReportReaderRegistry;
    ReportReader(ReportReaderRegistry* registry, std::string epoch, int64_t lifecycle, core::FileIdentity identity,
                 Clock::time_point deadline, bool background, int64_t admission)
        : registry_(registry), database_epoch_(std::move(epoch)), lifecycle_generation_(lifecycle),
          file_identity_(identity), deadline_(deadline), background_(background), admission_generation_(admission) {}
    void attach(core::Connection connection);
    [[noreturn]] void raise_recorded();

    ReportReaderRegistry* registry_;
    const std::string database_epoch_;
    const int64_t lifecycle_generation_;
    const core::FileIdentity file_identity_;
    const Clock::time_point deadline_;
    const bool background_;
    const int64_t admission_generation_;
    core::Event cancellation_;
    mutable std::recursive_mutex state_lock_;
    std::mutex close_lock_;
    std::optional<ReportReadError> error_;
    std::unique_ptr<core::Connection> db_;
    bool closing_ = false;
    bool closed_ = false;
    std::optional<core::TimerQueue::Id> timer_;
};

class ReportReaderRegistry {
public:
    ReportReaderRegistry(const std::string& path, core::FileIdentity identity, RegistryOptions options = {});
    ReportReaderRegistry(const ReportReaderRegistry&) = delete;
    ReportReaderRegistry& operator=(const ReportReaderRegistry&) = delete;
    ~ReportReaderRegistry();

    // Captures the fence and checks it at once. Called under the store lock.
    ReportReaderRequest request(const std::string& database_epoch, int64_t lifecycle_generation);
    // Waits first-come-first-served for a slot; opens no connection. The
    // default window is the admission timeout.
    std::shared_ptr<ReportReservation> reserve(const ReportReaderRequest& request,
                                               std::optional<double> timeout = std::nullopt);
    // Turns a reservation into a lease, or without one takes a free slot at
    // once (background work leaves one slot for foreground reports).
    std::shared_ptr<ReportReader> open(const std::string& database_epoch, int64_t lifecycle_generation,
                                       const std::shared_ptr<ReportReservation>& reservation = nullptr,
                                       bool background = false);
    // Cancels all admission and all leases, then waits for the leases to close.
    void cancel_and_drain(bool closing = false);

    int active_count() const;
    int waiting_count() const;
    int reserved_count() const;
    int occupied_count() const;
    bool closing() const;

    const std::string& path() const { return path_; }
    const core::FileIdentity& file_identity() const { return identity_; }
    const RegistryOptions& options() const { return options_; }

private:
    friend class ReportReservation;
    friend class ReportReader;

    void check_request_locked(const ReportReaderRequest& request) const;
    void check_reservation_locked(ReportReservation& reservation);
    void grant_locked(const std::shared_ptr<ReportReservation>& reservation);
    void release_locked(ReportReservation& reservation, const std::optional<ReportReadError>& error);
    void expire(const std::weak_ptr<ReportReservation>& reservation);
    void unregister(ReportReader* lease);
    std::shared_ptr<ReportReader> connect(const std::shared_ptr<ReportReader>& lease,
                                          std::unique_ptr<core::Connection> kept);
    // Keeps a closing background lease's connection, its snapshot ended, for
    // the next background lease; false when it must be closed instead.
    bool keep_background(const ReportReader& lease, std::unique_ptr<core::Connection>& connection);
    int occupied_locked() const { return static_cast<int>(open_.size() + granted_.size()); }

    const std::string path_;
    const core::FileIdentity identity_;
    const RegistryOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<ReportReader*, std::weak_ptr<ReportReader>> open_;
    std::set<ReportReservation*> granted_;
    std::deque<ReportReservation*> queue_;
    int64_t admission_generation_ = 0;
    int draining_ = 0;
    bool closing_ = false;
    // Background work opens a lease per cycle; opening a connection reads
    // and parses the whole schema, so one is kept between them. A drain
    // closes it with the generation it belongs to.
    std::unique_ptr<core::Connection> kept_background_;
    core::TimerQueue timers_;
};

}  // namespace qm::readers
