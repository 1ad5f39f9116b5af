#include "quill_mark/recovery/upgrade_checkpoint.hpp"

#include <memory>
#include <string>

#include "quill_mark/core/files.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/database_admission.hpp"
#include "quill_mark/storage/migrations.hpp"
#include "quill_mark/storage/store.hpp"

namespace qm::upgrade_checkpoint {

namespace {

struct Probe {
    std::unique_ptr<core::Connection> db;
    migrations::StartupPlan plan;
};

Probe probe(const std::string& path, startup::StartupProgress* startup) {
    const auto main = core::path_status(path);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const auto status = core::path_status(path + suffix);
        if (status && !status->single_name_file()) {
            throw UpgradeCheckpointError("Checkpoint paths must be ordinary files with one name.");
        }
    }
    const bool empty = !main || std::filesystem::file_size(path) == 0;
    if (empty) {
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            if (core::path_status(path + suffix)) {
                throw UpgradeCheckpointError("A new database has SQLite sidecars; preserve them before retrying.");
            }
        }
        return {};
    }
    Probe result;
    result.db = std::make_unique<core::Connection>(core::file_uri(path, "mode=ro"),
                                                   core::OpenOptions{.read_only = true, .create = false, .uri = true});
    result.plan = startup::sql_progress_scope(*result.db, startup, [&] {
        result.db->exec("BEGIN");
        auto plan = migrations::startup_plan(*result.db);
        result.db->exec("ROLLBACK");
        return plan;
    });
    return result;
}

}  // namespace

nlohmann::json protect_store(store::Store& store, startup::StartupProgress* startup) {
    if (startup != nullptr) startup->check();
    auto plan = probe(store.path, startup).plan;
    if (plan.kind == "current") return nullptr;
    if (!store.database_admission()->close()) throw UpgradeCheckpointError("The shared startup lease has not closed.");
    auto exclusive = std::make_unique<database_admission::DatabaseAdmission>(store.path);
    exclusive->acquire(true);
    store.replace_database_admission(std::move(exclusive));
    store.database_admission()->check();
    store::check_open_guards(store.path);
    plan = probe(store.path, startup).plan;
    if (plan.kind == "current") {
        store.database_admission()->demote_to_shared();
        return nullptr;
    }
    if (plan.kind == "new") return nullptr;
    throw UpgradeCheckpointError(
        "This build cannot yet take a verified pre-upgrade checkpoint; the database was not changed.");
}

}  // namespace qm::upgrade_checkpoint
