#pragma once
// The backend's application object as the routes see it, and the status
// record of the active database.

#include <nlohmann/json.hpp>

#include "quill_mark/service/application.hpp"
#include "quill_mark/service/server_routes.hpp"

namespace qm::server {

// The status record of "/api/status" and the dataset switch, its members in
// their documented order.
// It never waits long behind a write: when a lock stays busy for 0.1 s it
// answers the active store's last record taken with the locks free.
nlohmann::ordered_json application_status(application::Application& app);
// Takes that record of both stores (before publication, so there always is one).
void remember_status(application::Application& app);

class ApplicationRoutes : public RouteApplication {
public:
    explicit ApplicationRoutes(application::Application& app) : app_(app) {}

    core::SharedRecursiveMutex& switch_lock() override { return app_.switch_lock; }
    std::string dataset() override { return app_.dataset(); }
    int64_t dataset_generation() override { return static_cast<int64_t>(app_.dataset_generation()); }
    store::Store& store() override { return app_.store(); }
    store::Store& store_for(const std::string& dataset) override { return app_.store_of(dataset); }
    void set_dataset(const std::string& dataset) override { app_.set_dataset(dataset); }
    bool closing() override { return app_.closing.is_set(); }
    bool restoring() override { return app_.restoring.is_set(); }
    nlohmann::ordered_json status() override { return application_status(app_); }
    report_executor::ReportExecutor* report_executor() override { return &app_.report_executor(); }
    void manual_import_current(const manual_import_worker::Identity& identity) override {
        app_.manual_import_current(identity);
    }
    manual_import_worker::ManualImportWorkers* manual_import_workers() override { return &app_.manual_imports(); }
    folder_watcher::FolderWatcher& watcher() override { return app_.watcher(); }
    void archive_current(const hand_archive_export::Identity& identity) override { app_.archive_current(identity); }
    hand_archive_export::HandArchiveExports* hand_archives() override { return &app_.hand_archives(); }
    support_report::SupportReportPreviews* support_previews() override { return &app_.support_previews(); }
    recovery_manager::RecoveryManager* recovery() override { return &app_.recovery(); }
    recovery_manager::RestoreCallback restore_callback() override {
        // The routes object lives for one request; the application outlives
        // the restore thread.
        application::Application* app = &app_;
        return [app](const recovery_manager::RestoreRequest& request,
                     const recovery_manager::RestoreProgress& progress) { return app->restore(request, progress); };
    }

private:
    application::Application& app_;
};

}  // namespace qm::server
