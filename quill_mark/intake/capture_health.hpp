#pragma once
// What this backend process observed about watched files in its latest
// capture turns, and the capture state of one table built from its durable
// capture receipt. Nothing here ever claims that a table is live: after a
// restart everything is "checking" again.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::capture_health {

inline constexpr const char* WORKER_STOPPED_ISSUE =
    "History watching is enabled, but its worker is not running. Reopen Quillmark to resume watching; imported "
    "hands remain available.";
inline constexpr const char* REPLACED_ISSUE =
    "The source was replaced or reset; this table has no matching capture receipt.";
inline constexpr const char* NOT_FOUND_ISSUE =
    "Capture source was not found as a regular supported history file in its watched folder.";
inline constexpr std::size_t MAX_ISSUE_CHARS = 1000;

// One capture turn: (configuration number, cycle number).
struct HealthTicket {
    int64_t configuration = 0;
    int64_t cycle = 0;
    bool operator==(const HealthTicket&) const = default;
};

// Issue text as shown: control characters as spaces, at most 1000
// characters; empty gives null.
nlohmann::json clean_issue(std::string_view text);

class CaptureHealth {
public:
    using Clock = std::function<std::string()>;
    explicit CaptureHealth(Clock clock, int64_t max_progress_sources = 2048);

    void observe_worker(const nlohmann::json& running);
    void configure(const std::vector<std::string>& folders, bool enabled, bool force = false);
    std::optional<HealthTicket> begin(const std::vector<std::string>& folders);
    bool accepts(const HealthTicket& ticket);
    void observe(const HealthTicket& ticket, const nlohmann::json& report);
    void root_done(const HealthTicket& ticket, const std::string& folder, const std::string& state,
                   const nlohmann::json& issue);
    void finish(const HealthTicket& ticket);
    std::string revision(const std::string& epoch);
    nlohmann::json table(const nlohmann::json& receipt, const std::string& epoch, const std::string& dataset);

    const std::string& run_id() const { return run_id_; }

private:
    struct Source {
        int64_t cycle = 0;
        std::string source_key, source_generation, format;
        std::string checked_at;
        nlohmann::json progress_at;
        nlohmann::json offset, remaining_bytes, pending_bytes;
        bool has_more = false, blocked = false;
        nlohmann::json issue;
    };
    struct Progress {
        std::string source_key, source_generation, format, at;
    };
    struct RootResult {
        std::string state;
        nlohmann::json issue;
    };
    bool current(const HealthTicket& ticket) const;
    void remember_progress(const std::string& path, Progress progress);

    Clock clock_;
    std::size_t max_progress_;
    std::recursive_mutex lock_;
    std::string run_id_;
    int64_t counter_ = 0;
    int64_t configuration_ = 0;
    int64_t cycle_ = 0;
    std::vector<std::string> roots_;
    bool enabled_ = false;
    std::optional<bool> worker_running_;
    std::map<std::string, Source> sources_;
    std::map<std::string, RootResult> root_results_;
    std::set<std::string> observed_;
    std::list<std::pair<std::string, Progress>> progress_;
    std::unordered_map<std::string, std::list<std::pair<std::string, Progress>>::iterator> progress_index_;
};

}  // namespace qm::capture_health
