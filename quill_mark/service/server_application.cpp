#include "quill_mark/service/server_application.hpp"

#include <mutex>

#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/service/desktop_protocol.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"

namespace qm::server {

nlohmann::json application_status(application::Application& app) {
    std::lock_guard switch_guard(app.switch_lock);
    const std::string dataset = app.dataset();
    store::Store& store = app.store();
    nlohmann::json watch = app.watcher().state();
    std::lock_guard store_guard(store.lock);
    nlohmann::json status = {
        {"name", "Quillmark"},
        {"version", desktop_protocol::VERSION},
        {"hand_note_source_version", 1},
        {"manual_import_transport_version", 1},
        {"manual_import_limits", manual_imports::limits()},
        {"manual_import_workers", app.manual_imports().diagnostics()},
        {"hand_archive_transport_version", 1},
        {"dataset_generation", app.dataset_generation()},
        {"report_filter_version", 6},
        {"recorded_stakes_version", 1},
        {"saved_report_view_version", 3},
        {"hud_manifest_schema_version", hud_manifest::SCHEMA_VERSION},
        {"hud_ownership_version", hud_eligibility::OWNERSHIP_VERSION},
        {"db_path", store.path},
        {"dataset", dataset},
        {"database_epoch", store.database_epoch},
        {"demo_available", true},
        {"watch", std::move(watch)},
        {"recovery_required", store.recovery_required},
        {"recovery_error", store.recovery_error ? nlohmann::json(*store.recovery_error) : nlohmann::json(nullptr)},
    };
    const char* count_names[] = {"hand_count", "complete_count", "pending_count", "invalid_count"};
    if (store.recovery_required) {
        status["revision"] = dataset + ":" + store.database_epoch + ":" + std::to_string(store.revision);
        for (const char* name : count_names) status[name] = nullptr;
        status["hud_context_revision"] = nullptr;
        status["ownership_policy_revision"] = nullptr;
    } else {
        // One snapshot for the revision, the counts and the HUD generations.
        hud_manifest::configuration_snapshot(*store.db, [&store] { store.assert_available(); }, [&] {
            status["revision"] = dataset + ":" + store.database_epoch + ":" + store.read_revision();
            const auto counts = store.counts();
            for (const char* name : count_names) status[name] = counts.at(name);
            status["ownership_policy_revision"] = hud_eligibility::ownership_identity(*store.db).policy_revision;
            status["hud_context_revision"] = hud_scope::context_revision(*store.db);
        });
    }
    return status;
}

}  // namespace qm::server
