#pragma once
// Progress and cooperative cancellation of database preparation at start-up,
// and the retryable clean-up of a half-built store or application.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/core/sync.hpp"

namespace qm::startup {

inline constexpr int64_t MAX_INTEGER = 9007199254740991;  // 2^53 - 1

// Preparation stopped because cancellation was requested; not a failure.
class StartupCancelled : public std::runtime_error {
public:
    explicit StartupCancelled(const std::string& message = "Startup was cancelled.") : std::runtime_error(message) {}
};

// A clean-up that reports completion: true when done. An operation that
// returns exactly false, or raises, is not done.
using Cleanup = std::function<bool()>;

// Raised by a constructor whose failure clean-up did not finish. It keeps the
// clean-up so that its owner can retry it until every handle is closed; the
// failure that started the clean-up is its nested cause.
class StartupCleanupError : public std::runtime_error {
public:
    explicit StartupCleanupError(Cleanup cleanup);

    bool cleanup_failed() const;
    // Runs the retained clean-up again; true once it is (or was) complete.
    // Raises std::runtime_error "Startup cleanup is still incomplete." (with
    // the clean-up's error nested) when it raised or returned false.
    bool retry_cleanup() const;

private:
    struct State {
        std::recursive_mutex lock;
        Cleanup cleanup;
        bool failed = true;
    };
    std::shared_ptr<State> state_;
};

// One retry function over `operations`: each call runs every still-pending
// operation once, in order, and keeps only those that did not complete;
// true when none remain. An operation that raises a StartupCleanupError whose
// clean-up is unfinished is replaced by that error's retry.
Cleanup cleanup_tasks(std::vector<Cleanup> operations);

// For a constructor's failure path, called inside its catch block: runs
// `cleanup`; when it completes, rethrows the current failure unchanged,
// otherwise raises StartupCleanupError carrying it, nested over the failure.
[[noreturn]] void fail_construction(const Cleanup& cleanup);

// The first failure under a chain of StartupCleanupErrors.
std::exception_ptr first_failure(std::exception_ptr error);

// The published start-up state, as read by the lifecycle health route.
struct StartupStatus {
    std::string state;
    bool ready = false;
    std::string phase;
    std::optional<std::string> dataset;
    std::optional<int64_t> completed;
    std::optional<int64_t> total;
    int64_t progress_sequence = 0;
    double progress_age_seconds = 0.0;
};

// What preparation code receives as its optional start-up argument.
class StartupProgress {
public:
    virtual ~StartupProgress() = default;
    // Raises StartupCancelled once cancellation was requested.
    virtual void check() = 0;
    virtual void report(std::string_view phase, std::optional<std::string> dataset = std::nullopt,
                        std::optional<int64_t> completed = std::nullopt,
                        std::optional<int64_t> total = std::nullopt) = 0;
    // The SQLite progress callback: 1 aborts the running statement.
    virtual int sql_progress() = 0;
    virtual const core::Event& cancelled() const = 0;
};

class DatasetStartup;

class StartupControl final : public StartupProgress {
public:
    using Clock = std::chrono::steady_clock;
    // `clock` is the monotonic time source (tests pass their own).
    explicit StartupControl(std::function<Clock::time_point()> clock = Clock::now);

    void check() override;
    void report(std::string_view phase, std::optional<std::string> dataset = std::nullopt,
                std::optional<int64_t> completed = std::nullopt,
                std::optional<int64_t> total = std::nullopt) override;
    int sql_progress() override;
    const core::Event& cancelled() const override { return cancelled_; }

    StartupStatus snapshot() const;
    // A view bound to "user" or "demo"; it lives as long as this control.
    DatasetStartup for_dataset(std::string_view dataset);

    bool request_cancel();
    bool mark_ready();
    void mark_failed();
    void mark_stopping();

private:
    void progress_step();

    std::function<Clock::time_point()> clock_;
    mutable std::recursive_mutex lock_;
    core::Event cancelled_;
    std::string state_ = "starting";
    std::string phase_ = "starting";
    std::optional<std::string> dataset_;
    std::optional<int64_t> completed_;
    std::optional<int64_t> total_;
    int64_t sequence_ = 0;
    Clock::time_point last_progress_;
    Clock::time_point last_sql_progress_;
};

// The view of a StartupControl handed to one store: reports carry its dataset.
class DatasetStartup final : public StartupProgress {
public:
    DatasetStartup(StartupControl& control, std::string dataset);

    void check() override { control_->check(); }
    // Refuses a dataset other than its own.
    void report(std::string_view phase, std::optional<std::string> dataset = std::nullopt,
                std::optional<int64_t> completed = std::nullopt,
                std::optional<int64_t> total = std::nullopt) override;
    int sql_progress() override { return control_->sql_progress(); }
    const core::Event& cancelled() const override { return control_->cancelled(); }
    StartupStatus snapshot() const { return control_->snapshot(); }
    const std::string& dataset() const { return dataset_; }

private:
    StartupControl* control_;
    std::string dataset_;
};

// True only when `startup` is given, its cancellation is set and `error` is
// an SQLite interrupt.
bool is_cancelled_interrupt(const std::exception& error, const StartupProgress* startup);

// Removes the progress handler when `startup` is given, ignoring SQLite
// errors. Call it before a rollback inside a scope, so that a cancelled
// start-up cannot interrupt its own rollback.
void clear_sql_progress(core::Connection& db, const StartupProgress* startup);

// Runs `body` with the start-up object's progress callback installed every
// 1000 virtual-machine steps (after a first `check`), and always removes it.
// An interrupt caused by cancellation becomes StartupCancelled (the SQLite
// error nested); every other failure passes through unchanged. Without a
// start-up object it only runs `body`.
template <typename F>
auto sql_progress_scope(core::Connection& db, StartupProgress* startup, F&& body) -> decltype(body()) {
    if (startup == nullptr) return body();
    startup->check();
    db.set_progress_handler(1000, [startup] { return startup->sql_progress(); });
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            clear_sql_progress(db, startup);
        } else {
            auto result = body();
            clear_sql_progress(db, startup);
            return result;
        }
    } catch (const std::exception& error) {
        clear_sql_progress(db, startup);
        if (is_cancelled_interrupt(error, startup)) std::throw_with_nested(StartupCancelled());
        throw;
    } catch (...) {
        clear_sql_progress(db, startup);
        throw;
    }
}

}  // namespace qm::startup
