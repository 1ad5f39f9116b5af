#pragma once
// The coordinator of watched-folder capture: the user's watched-folder
// settings (at most 20 folders, each with its format and its HUD source
// review), one bounded capture turn every two seconds on its own thread,
// durable per-file cursors in `meta`, and the capture state of tables.
//
// Lock order: the store lock, then the watcher lock. A turn never holds the
// watcher lock while a file is read or imported; every step of a turn
// re-checks the configuration number and the health ticket, so a settings
// change or a stop ends a running turn at its next check.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sync.hpp"
#include "quill_mark/intake/capture_discovery.hpp"
#include "quill_mark/intake/capture_health.hpp"
#include "quill_mark/intake/capture_reader.hpp"
#include "quill_mark/intake/capture_schedule.hpp"

namespace qm::database {
class Database;
}

namespace qm::folder_watcher {

inline constexpr std::size_t MAX_FOLDERS = 20;
inline constexpr std::size_t MAX_ENTRIES = 2000;  // progress and issue maps
inline constexpr std::size_t MAX_ISSUE_CHARS = 1000;
inline constexpr std::size_t SHOWN_ENTRIES = 50;
inline constexpr std::size_t ABSENCE_CHECKS = 32;
inline constexpr int64_t SAFE_INTEGER_MAX = 9007199254740991;
inline constexpr const char* THREAD_NAME = "quillmark-history-watcher";
inline constexpr const char* LOAD_ERROR_PREFIX = "Review saved watch source selection: ";
inline constexpr const char* PAUSED_IMPORT =
    "Capture was paused or reconfigured; unprocessed source will resume from its durable cursor";
inline constexpr const char* NO_ROOT_OBSERVATION =
    "Capture source has no matching discovery root observation; checking is paused for this file.";
inline constexpr const char* ISSUE_OVERFLOW =
    "More source issues exist than can be displayed; fix the reported sources and explicitly reconfigure capture to "
    "check the remaining histories.";

struct Limits {
    int64_t scan_files = 2000;
    int64_t discovery_entries = 20000;
    int64_t turn_files = 8;
    double turn_seconds = 0.25;
    double pause_seconds = 2.0;
};

// Monotonic seconds of work time, and the wall-clock stamp.
using WorkClock = std::function<double()>;
using Now = std::function<std::string()>;

// The `meta` key of a file's durable cursor.
std::string cursor_key(const std::string& path_key);

// The optional members of a configure request; an omitted map differs
// from null.
struct ConfigureOptions {
    std::optional<nlohmann::json> source_selections;
    nlohmann::json require_source_review = false;
    std::optional<nlohmann::json> hud_reviews;
    nlohmann::json expected_watch_revision;
    nlohmann::json expected_policy_revision;
    nlohmann::json pause_only = false;
};

class FolderWatcher {
public:
    explicit FolderWatcher(database::Database& store, Limits limits = {}, WorkClock work_clock = {}, Now now = {});
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    void start();
    void stop();
    nlohmann::json state();
    nlohmann::json configure(const nlohmann::json& folders, const nlohmann::json& enabled,
                             const ConfigureOptions& options);
    nlohmann::json review_source(const nlohmann::json& record, const nlohmann::json& version,
                                 const nlohmann::json& expected_policy_revision,
                                 const nlohmann::json& expected_watch_revision);
    nlohmann::json decorate_tables(const nlohmann::json& tables, database::Database& store, const std::string& dataset);
    // One capture turn; the worker loop's step (tests drive it directly).
    void scan();

    // What the Application reads and, after a restore, overrides.
    bool enabled();
    nlohmann::json last_error();
    void pause_after_restore(const std::optional<std::string>& error);

    struct Settings;

private:
    using Builder = std::function<void(core::Connection& db, Settings& candidate, const std::string& stamp)>;

    void load();
    bool stopping() const { return stop_event_.is_set(); }
    bool running_locked();
    nlohmann::json state_locked();
    nlohmann::json settings_json(const Settings& settings) const;
    void check_policy(int64_t expected);
    int64_t retire(const nlohmann::json& expected_watch_revision, bool pause);
    void commit(int64_t number, const Builder& builder);
    nlohmann::json review_fingerprint(const Settings& settings, const std::string& root) const;
    nlohmann::json import_captured(const capture_reader::ImportCall& call, const capture_health::HealthTicket& ticket,
                                   const nlohmann::json& hud_source, const std::string& root);
    void record_issue(const std::string& path, const std::vector<std::string>& messages);
    void forget(const std::string& path);
    void absence_checks(const std::vector<std::string>& folders, int64_t& made);
    void worker();

    database::Database& store_;
    Limits limits_;
    WorkClock work_clock_;
    Now now_;

    std::recursive_mutex lock_;  // the watcher lock
    std::mutex scan_lock_;
    std::unique_ptr<Settings> published_;
    nlohmann::json raw_;  // the persisted "watch" text, or null
    bool enabled_ = false;
    int64_t configuration_ = 0;
    nlohmann::json last_scan_, last_import_at_, last_error_, last_result_, scan_summary_;
    std::list<std::pair<std::string, nlohmann::json>> progress_;
    std::unordered_map<std::string, std::list<std::pair<std::string, nlohmann::json>>::iterator> progress_index_;
    std::list<std::pair<std::string, std::string>> issues_;
    std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> issue_index_;
    bool progress_truncated_ = false;
    bool issue_overflow_ = false;
    int64_t untracked_issues_ = 0;
    std::size_t absence_position_ = 0;

    core::Event stop_event_;
    std::thread thread_;
    std::atomic<bool> thread_alive_{false};

    capture_reader::CaptureReader reader_;
    capture_discovery::CaptureDiscovery discovery_;
    capture_schedule::CaptureSchedule schedule_;
    capture_health::CaptureHealth health_;
};

}  // namespace qm::folder_watcher
