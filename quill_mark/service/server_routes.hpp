#pragma once
// The route map of the local JSON API: every "/api/" route in one table
// with its method, road, operation and context rule, and the two
// dispatchers the roads share. The roads themselves (snapshot reports,
// context-checked writes, the GET store road) live beside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sync.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::report_service {
class ReportService;
}
namespace qm::report_executor {
class ReportExecutor;
}
namespace qm::manual_import_worker {
struct Identity;
class ManualImportWorkers;
}
namespace qm::folder_watcher {
class FolderWatcher;
}
namespace qm::hand_archive_export {
struct Identity;
class HandArchiveExports;
}
namespace qm::support_report {
class SupportReportPreviews;
}
namespace qm::recovery_manager {
class RecoveryManager;
struct RestoreRequest;
}

namespace qm::server {

// The refusal of a request whose database context is no longer the active one.
inline constexpr const char* OTHER_WINDOW =
    "The active database changed in another window. Refresh before continuing.";

// A reply whose body is not a JSON map: its own headers, and either fixed
// bytes or a stream that writes chunks through `write`. A stream that fails
// after the status line was sent only ends the connection early.
struct RawReply {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::function<void(const std::function<void(std::string_view)>& write)> stream;
};

// One API reply before it is written: the JSON map, its status, and whether
// it leaves as a file download; or a raw reply. The map keeps its members in
// insertion order, so records with a documented order are written in it.
struct ApiReply {
    nlohmann::ordered_json data;
    int status = 200;
    bool download = false;
    std::shared_ptr<RawReply> raw = nullptr;
};

// What the routes need of the backend's application object. Lock order:
// switch_lock(), then a store's lock.
class RouteApplication {
public:
    virtual ~RouteApplication() = default;
    virtual core::SharedRecursiveMutex& switch_lock() = 0;
    // Under switch_lock: the active dataset, its selection generation and
    // its store.
    virtual std::string dataset() = 0;
    virtual int64_t dataset_generation() = 0;
    virtual store::Store& store() = 0;
    virtual store::Store& store_for(const std::string& dataset) = 0;
    // Switches the active dataset ("user" or "demo", else a value error
    // "Choose user or demo dataset"); the same dataset changes nothing.
    virtual void set_dataset(const std::string& dataset) = 0;
    // Read without a lock.
    virtual bool closing() = 0;
    virtual bool restoring() = 0;
    virtual nlohmann::ordered_json status() = 0;
    // The executor that lets identical concurrent shared reports run once;
    // none: every request runs its own report.
    virtual report_executor::ReportExecutor* report_executor() { return nullptr; }
    // Manual imports: whether a captured identity still names the selected,
    // open database (raises otherwise), and the background workers (none:
    // the routes refuse with 503).
    virtual void manual_import_current(const manual_import_worker::Identity& identity);
    virtual manual_import_worker::ManualImportWorkers* manual_import_workers() { return nullptr; }
    // The folder watcher of the "user" database; under switch_lock.
    virtual folder_watcher::FolderWatcher& watcher() = 0;
    // Hand archives: the application's archive context check (raises
    // otherwise) and the exports (none: the routes refuse with 503).
    virtual void archive_current(const hand_archive_export::Identity& identity);
    virtual hand_archive_export::HandArchiveExports* hand_archives() { return nullptr; }
    // The reviewed support previews (none: support reports are refused).
    virtual support_report::SupportReportPreviews* support_previews() { return nullptr; }
    // Managed backups and restore jobs (none: the routes refuse with 503).
    virtual recovery_manager::RecoveryManager* recovery() { return nullptr; }
    // The restore callback handed to the recovery manager (none: apply is
    // refused with 503).
    virtual std::function<nlohmann::ordered_json(const recovery_manager::RestoreRequest&,
                                                 const std::function<void(const std::string&, int, int)>&)>
    restore_callback() {
        return {};
    }
};

enum class Road {
    Direct,    // answered before any fence
    Snapshot,  // admitted under the locks, run on a report reader, re-checked
    Store,     // GET on the active store under both locks
    Write,     // POST through the context-checked write road
};

// The database context a route holds its controls to.
enum class Context {
    Optional,  // expected_dataset / expected_database_epoch checked when present
    Required,  // both present and current; every query key exactly once
};

// The arguments of one operation. `store` is set on the store and write
// roads, `reports` on the snapshot road.
struct RouteCall {
    RouteApplication& app;
    const std::string& path;
    const nlohmann::json& params;
    const std::string& dataset;
    store::Store* store = nullptr;
    report_service::ReportService* reports = nullptr;
    // A snapshot read's store, for its in-memory memos only: never its
    // connection.
    store::Store* memos = nullptr;
};

// Which refusals a write answers when its context is stale: the generic
// value errors, or the conflicts that keep a family's draft.
// HudProfile: a body with `action` (a preset or default choice) holds the
// database context and answers a moved one with a selection conflict.
enum class WriteFamily { Generic, ImportRetry, Ownership, HudProfile, Tournament, SavedView, Comparison, Sizing, Note };

using Operation = ApiReply (*)(RouteCall& call);
// Field rules of a write, run on the body before any lock.
using FieldRule = void (*)(const nlohmann::json& body);
// A GET store-road route's own admission under the switch lock, in place of
// the generic dataset check.
using StoreAdmission = void (*)(RouteApplication& app, const std::string& dataset, store::Store& store,
                                const nlohmann::json& params);

struct Route {
    std::string_view path;
    bool post = false;
    Road road = Road::Store;
    Operation operation = nullptr;
    Context context = Context::Optional;
    // A prefix route serves the path followed by one more segment.
    bool prefix = false;
    FieldRule fields = nullptr;
    // Store road: whether the store must be available; write road: whether
    // the write runs under the store's lock with an epoch check.
    bool store_fenced = true;
    bool epoch_required = false;
    WriteFamily family = WriteFamily::Generic;
    StoreAdmission admit = nullptr;
    // A GET store-road route's own admission under the store's lock as well,
    // after the availability check and before the epoch; it replaces the
    // generic dataset check.
    StoreAdmission store_admit = nullptr;
    // A write without the store lock that still proves the active database
    // epoch and the user database's watch epoch.
    bool watch_epoch = false;
};

// The GET routes whose identical concurrent requests share one run.
inline constexpr std::string_view SHARED_REPORT_PATHS[] = {"/api/stakes",  "/api/results",     "/api/sessions",
                                                            "/api/statistics", "/api/results/hands",
                                                            "/api/statistics/batch"};
bool is_shared_report_path(std::string_view path);

// The whole table; later features add their rows here.
const std::vector<Route>& route_map();
// The row serving `path` with this method, or nullptr.
const Route* find_route(std::string_view path, bool post);
// Snapshot GET routes, including every "/api/hands/" detail.
bool is_snapshot_path(std::string_view path);
bool is_context_report_path(std::string_view path);
// GET routes whose query keys must each occur exactly once: the routes that
// require the database context (snapshot or store road), the manual-import,
// hand-archive and ownership reads, the HUD breakdowns and the support
// download.
bool is_context_checked_read(std::string_view path);

ApiReply unknown_endpoint();

// The shared dispatchers: `read_api` answers both the store road (call.store)
// and the snapshot road (call.reports); an unknown path answers 404.
ApiReply read_api(RouteCall& call);
ApiReply write_api(RouteCall& call);

// Entry points of the handler for paths under "/api/": GET controls as text
// values, POST bodies already read as JSON objects.
ApiReply get_api(RouteApplication& app, const std::string& path, const nlohmann::json& params);
ApiReply post_api(RouteApplication& app, const std::string& path, const nlohmann::json& body);

// `record` as a reply: each element of its array member `key` written by
// `element` (a record with a documented member order), the rest as it is.
nlohmann::ordered_json with_ordered_elements(
    const nlohmann::json& record, std::string_view key,
    const std::function<nlohmann::ordered_json(const nlohmann::json&)>& element);

// True for text of exactly `size` characters from "0123456789abcdef".
bool is_lower_hex(const nlohmann::json& value, size_t size);

// The optional text control `key` (nullopt when absent); anything but text
// is refused.
std::optional<std::string> text_control(const nlohmann::json& params, const char* key);

}  // namespace qm::server
