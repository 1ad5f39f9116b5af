#pragma once
// The backend's single application object: the "user" and "demo" stores of
// one data folder, which of them is active, and the long-lived services that
// work on them, started in one order and stopped in the reverse order.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sync.hpp"
#include "quill_mark/intake/manual_import_worker.hpp"
#include "quill_mark/intake/folder_watcher.hpp"
#include "quill_mark/recovery/hand_archive_export.hpp"
#include "quill_mark/recovery/recovery_manager.hpp"
#include "quill_mark/storage/queries/support_report.hpp"
#include "quill_mark/storage/queries/report_executor.hpp"
#include "quill_mark/storage/schema/startup.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::application {

inline constexpr const char* USER_DATABASE = "hands.sqlite3";
inline constexpr const char* DEMO_DATABASE = "demo.sqlite3";

// Opens a verified backup copy as a full store (no pre-upgrade checkpoint)
// for the recovery manager's migration and audits.
std::unique_ptr<recovery_manager::StagedStore> open_staged_copy(const std::string& path,
                                                                startup::StartupProgress* progress);

class Application {
public:
    // Opens "user" then "demo" and creates the services. With a start-up
    // control, progress is reported and every step raises
    // startup::StartupCancelled once cancellation was requested. A failure
    // closes whatever was created and re-raises; when that clean-up cannot
    // finish, startup::StartupCleanupError carries it for retrying.
    explicit Application(std::string data_dir, startup::StartupControl* control = nullptr);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    // Closes what close() did not finish, quietly.
    ~Application();

    const std::string data_dir;
    // Guards the active dataset, its generation and the choice of store.
    // First in the lock order, before any Store lock. Reads take it shared,
    // so they never queue behind each other while one waits for a store;
    // a switch or restore takes it exclusively and waits for them all.
    core::SharedRecursiveMutex switch_lock;
    // Set when shutdown begins (or construction fails); never cleared.
    core::Event closing;
    // Set while a restore replaces a database; the restore callback of the
    // recovery service sets it and clears it however the restore ends.
    core::Event restoring;

    std::string dataset();
    // Switches the active database; raises core::ValueError "Choose user or
    // demo dataset" for anything else. Writing the active one changes nothing.
    void set_dataset(const std::string& dataset);
    // The selection generation: raised by one on every switch.
    uint64_t dataset_generation();
    // The active dataset and its generation read together without
    // switch_lock, for answers that must not wait behind a write.
    std::pair<std::string, uint64_t> selection() const;

    // What the status route keeps between requests (server_application):
    // the last record of each store taken with the locks free, answered
    // while a write holds them. Status requests take their turn one at a
    // time under `turn`, which guards the rest.
    struct StatusMemo {
        std::mutex turn;
        std::map<const store::Store*, nlohmann::ordered_json> records;
    };
    StatusMemo status_memo;

    store::Store& store();  // the active store
    store::Store& store_of(const std::string& dataset);
    report_executor::ReportExecutor& report_executor() { return *report_executor_; }
    manual_import_worker::ManualImportWorkers& manual_imports() { return *manual_imports_; }

    // Raises unless the identity still names the selected, open database:
    // 503 while closing, ManualImportConflict after a switch or during a
    // restore, and the store's own refusal for another epoch or file.
    void manual_import_current(const manual_import_worker::Identity& identity);
    // The same check for hand-archive jobs, with the archive messages: 503
    // while closing, 409 after a switch or during a restore.
    void archive_current(const hand_archive_export::Identity& identity);
    hand_archive_export::HandArchiveExports& hand_archives() { return *hand_archives_; }
    support_report::SupportReportPreviews& support_previews() { return *support_previews_; }
    recovery_manager::RecoveryManager& recovery() { return *recovery_; }
    // Watched-folder capture into the "user" store; readers take
    // switch_lock first, since a restore may replace it.
    folder_watcher::FolderWatcher& watcher() { return *watcher_; }

    // The restore callback of the recovery manager, on its restore thread:
    // pauses imports, withdraws archives and shared reports, checks that the
    // job's database is still the active one, stops capture of the "user"
    // database, restores with the current folder settings carried over with
    // capture off, and puts a watcher back however the restore ended.
    nlohmann::ordered_json restore(const recovery_manager::RestoreRequest& request,
                                   const recovery_manager::RestoreProgress& progress);

    // Stops admitting work; idempotent.
    void begin_shutdown();
    // Closes every service and store. The first step that fails ends the
    // call with its error; every step is safe to repeat, so the caller calls
    // again until it completes.
    void close();

private:
    // One entry of the service list: what it does when shutdown begins and
    // when it is closed. The list is kept in start-up order; shutdown and
    // close walk it backwards, and a failed construction runs `abandon`
    // (or `close`) backwards.
    struct Service {
        std::string name;
        std::function<void()> stop_admitting;
        std::function<bool()> close;
        std::function<bool()> abandon;
    };
    void add_service(Service service);

    // Shared with the clean-up of a failed construction, which may outlive
    // this object.
    using Stores = std::vector<std::pair<std::string, std::shared_ptr<store::Store>>>;
    std::shared_ptr<Stores> stores_ = std::make_shared<Stores>();
    std::string dataset_ = "user";
    uint64_t dataset_generation_ = 0;
    // The generation shifted left by one, the low bit set for "demo".
    std::atomic<uint64_t> selection_{0};
    std::shared_ptr<folder_watcher::FolderWatcher> watcher_;
    std::shared_ptr<report_executor::ReportExecutor> report_executor_;
    std::shared_ptr<manual_import_worker::ManualImportWorkers> manual_imports_;
    std::shared_ptr<support_report::SupportReportPreviews> support_previews_;
    std::shared_ptr<recovery_manager::RecoveryManager> recovery_;
    std::shared_ptr<hand_archive_export::HandArchiveExports> hand_archives_;
    std::vector<Service> services_;
    std::atomic<bool> closed_{false};
};

}  // namespace qm::application
