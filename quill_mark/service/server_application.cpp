#include "quill_mark/service/server_application.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/service/desktop_protocol.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"

namespace qm::server {

namespace {

// How long status waits for a lock before answering from its memo: long
// enough for the short holds of the watcher and the maintenance worker, far
// shorter than an import.
constexpr auto LOCK_PATIENCE = std::chrono::milliseconds(100);
constexpr auto LOCK_RETRY = std::chrono::milliseconds(1);

// `mutex` taken when it comes free before `deadline`; not owned otherwise.
template <typename Mutex>
std::unique_lock<Mutex> lock_before(Mutex& mutex, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex, std::try_to_lock);
    while (!lock.owns_lock() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(LOCK_RETRY);
        lock.try_lock();
    }
    return lock;
}

// The record of `store`, its members in their documented order; the caller
// holds switch_lock, the user store's lock (the watcher state reads it) and
// `store`'s lock.
nlohmann::ordered_json status_of(application::Application& app, const std::string& dataset, store::Store& store) {
    nlohmann::json watch = app.watcher().state();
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

// The record with every lock taken, however long that waits; the status
// turn comes last, as for the dataset switch, which answers status while
// it holds the switch lock.
nlohmann::ordered_json waited_status(application::Application& app, const std::string& dataset, store::Store& store) {
    std::lock_guard switch_guard(app.switch_lock);
    std::lock_guard user_guard(app.store_of("user").lock);
    std::lock_guard store_guard(store.lock);
    nlohmann::ordered_json status = status_of(app, dataset, store);
    std::lock_guard turn(app.status_memo.turn);
    app.status_memo.records[&store] = status;
    return status;
}

}  // namespace

nlohmann::ordered_json application_status(application::Application& app) {
    auto& memo = app.status_memo;
    // One at a time, as the locks made them before; a request waits here
    // only for other status requests, each bounded below: while the turn is
    // held the locks are tried for at most 0.1 s, never waited for.
    std::unique_lock turn(memo.turn);
    const auto deadline = std::chrono::steady_clock::now() + LOCK_PATIENCE;
    if (auto switch_guard = lock_before(app.switch_lock, deadline); switch_guard.owns_lock()) {
        const std::string dataset = app.dataset();
        store::Store& store = app.store();
        const auto user_guard = lock_before(app.store_of("user").lock, deadline);
        const auto store_guard = lock_before(store.lock, deadline);
        if (user_guard.owns_lock() && store_guard.owns_lock()) {
            nlohmann::ordered_json status = status_of(app, dataset, store);
            memo.records[&store] = status;
            return status;
        }
    }
    // A write holds a lock: the store's last record taken with the locks
    // free, with the live selection and worker state.
    const auto [dataset, generation] = app.selection();
    store::Store& store = app.store_of(dataset);
    const auto found = memo.records.find(&store);
    if (found == memo.records.end()) {
        turn.unlock();
        return waited_status(app, dataset, store);
    }
    nlohmann::ordered_json status = found->second;
    status["dataset"] = dataset;
    status["dataset_generation"] = generation;
    status["manual_import_workers"] = app.manual_imports().diagnostics();
    return status;
}

void remember_status(application::Application& app) {
    for (const char* dataset : {"user", "demo"}) {
        try {
            waited_status(app, dataset, app.store_of(dataset));
        } catch (const std::exception&) {
            // Start-up goes on; the route answers this failure when asked.
        }
    }
}

}  // namespace qm::server
