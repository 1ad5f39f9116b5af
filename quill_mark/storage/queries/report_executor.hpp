#pragma once
// Shared in-flight reports: identical report requests that arrive while one
// of them is being computed wait for that leader's result, and each caller
// receives its own deep copy. Finished results are never kept.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/storage/queries/readers.hpp"

namespace qm::report_executor {

using Clock = std::chrono::steady_clock;
using Publication = std::shared_ptr<readers::ReportReader>;

// What the leader's work returns. Replies keep their members' order.
struct ReportPayload {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    int status = 200;
    bool download = false;
};

// What every caller receives: its own copy of the data, and the leader's
// closed reader lease (the same object for every caller of the flight).
struct ReportOutcome {
    nlohmann::ordered_json data;
    int status = 200;
    bool download = false;
    Publication publication;
};

class ReportExecutor;
struct Flight;

// One caller's handle on a flight. Closing (also by destruction) releases it.
class ReportExecution {
public:
    using Work = std::function<ReportPayload(ReportExecution&)>;

    ~ReportExecution();
    ReportExecution(const ReportExecution&) = delete;
    ReportExecution& operator=(const ReportExecution&) = delete;

    // The leader passes its work; a follower passes nothing. Both wait for
    // the flight's outcome. Callable once; always closes the handle.
    ReportOutcome run(Work work = nullptr);
    // Called by the leader's work right after it opened its reader lease;
    // from then on the flight's deadline is the lease's.
    void admitted(Clock::time_point deadline, Publication publication);
    void close();
    bool leader() const { return leader_; }

private:
    friend class ReportExecutor;
    ReportExecution(ReportExecutor* executor, std::shared_ptr<Flight> flight, bool leader)
        : executor_(executor), flight_(std::move(flight)), leader_(leader) {}
    ReportOutcome wait_outcome();

    ReportExecutor* executor_;
    std::shared_ptr<Flight> flight_;
    const bool leader_;
    // Guarded by the executor's condition.
    bool used_ = false;
    bool closed_ = false;
};

class ReportExecutor {
public:
    explicit ReportExecutor(int flight_capacity = 20, int follower_capacity = 16);
    ReportExecutor(const ReportExecutor&) = delete;
    ReportExecutor& operator=(const ReportExecutor&) = delete;

    // A leader handle for a new key, a follower handle while a flight with
    // an equal key is joinable. Does no report work: callers claim while
    // they still hold their dataset and store locks.
    std::unique_ptr<ReportExecution> claim(const std::string& key, double admission_timeout = 5.0);
    // Fails every counted flight with the message and status; with
    // `closing`, every later claim is refused.
    void invalidate(const std::string& message, int status = 409, bool closing = false);

    int active_count() const;
    int follower_count() const;

private:
    friend class ReportExecution;

    std::exception_ptr expire_locked(const std::shared_ptr<Flight>& flight);
    void fail_locked(const std::shared_ptr<Flight>& flight, std::exception_ptr error);
    void finish(const std::shared_ptr<Flight>& flight, std::exception_ptr error,
                std::optional<ReportPayload> payload);

    const int flight_capacity_;
    const int follower_capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Flight>> joinable_;
    std::set<std::shared_ptr<Flight>> counted_;
    int followers_ = 0;
    bool closing_ = false;
};

}  // namespace qm::report_executor
