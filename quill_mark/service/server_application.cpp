#include "quill_mark/service/server_application.hpp"

#include <mutex>

#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/service/desktop_protocol.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"

namespace qm::server {

nlohmann::ordered_json application_status(application::Application& app) {
    std::lock_guard switch_guard(app.switch_lock);
    const std::string dataset = app.dataset();
    store::Store& store = app.store();
    nlohmann::json watch = app.watcher().state();
    std::lock_guard store_guard(store.lock);
    // The revision, the counts and the HUD generations come from one snapshot
    // of the database (nulls while it needs recovery).
    std::string revision = dataset + ":" + store.database_epoch + ":" + std::to_string(store.revision);
    const char* count_names[] = {"hand_count", "complete_count", "pending_count", "invalid_count"};
    nlohmann::json counts = nlohmann::json::object();
    for (const char* name : count_names) counts[name] = nullptr;
    nlohmann::json context_revision = nullptr;
    nlohmann::json policy_revision = nullptr;
    if (!store.recovery_required) {
        hud_manifest::configuration_snapshot(*store.db, [&store] { store.assert_available(); }, [&] {
            revision = dataset + ":" + store.database_epoch + ":" + store.read_revision();
            const auto read = store.counts();
            for (const char* name : count_names) counts[name] = read.at(name);
            policy_revision = hud_eligibility::ownership_identity(*store.db).policy_revision;
            context_revision = hud_scope::context_revision(*store.db);
        });
    }
    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    status["name"] = "Quillmark";
    status["version"] = desktop_protocol::VERSION;
    status["hand_note_source_version"] = 1;
    status["manual_import_transport_version"] = 1;
    status["manual_import_limits"] = manual_imports::limits();
    status["manual_import_workers"] = app.manual_imports().diagnostics();
    status["hand_archive_transport_version"] = 1;
    status["hand_export_context_version"] = 1;
    status["dataset_generation"] = app.dataset_generation();
    status["report_filter_version"] = 6;
    status["recorded_stakes_version"] = 1;
    status["saved_report_view_version"] = 3;
    status["hud_manifest_schema_version"] = hud_manifest::SCHEMA_VERSION;
    status["hud_context_revision"] = std::move(context_revision);
    status["hud_ownership_version"] = hud_eligibility::OWNERSHIP_VERSION;
    status["ownership_policy_revision"] = std::move(policy_revision);
    status["db_path"] = store.path;
    status["dataset"] = dataset;
    status["database_epoch"] = store.database_epoch;
    status["demo_available"] = true;
    status["watch"] = std::move(watch);
    status["revision"] = std::move(revision);
    status["recovery_required"] = store.recovery_required;
    status["recovery_error"] = store.recovery_error ? nlohmann::json(*store.recovery_error) : nlohmann::json(nullptr);
    for (const char* name : count_names) status[name] = counts[name];
    return status;
}

}  // namespace qm::server
