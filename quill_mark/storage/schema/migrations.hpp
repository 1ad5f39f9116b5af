#pragma once
// Start-up classification and the one atomic migration that brings every
// hand database to the current schema and replay version. The storage of
// every subsystem is installed or admitted through one ordered list of
// entries (`subsystems`), because several install functions inspect tables
// and markers that earlier ones create.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/startup.hpp"

namespace qm::migrations {

inline constexpr int64_t SCHEMA_VERSION = 47;
inline constexpr int64_t RECONSTRUCTION_VERSION = 6;  // the replay's validation version

struct StartupPlan {
    std::string kind = "new";  // "new", "current" or "upgrade"
    std::optional<int64_t> source_schema;
    std::optional<int64_t> source_reconstruction;
    int64_t target_schema = SCHEMA_VERSION;
    int64_t target_reconstruction = RECONSTRUCTION_VERSION;
    std::vector<std::string> reasons;

    nlohmann::json to_json() const;
};

struct MigrationVersions {
    int64_t schema = 1;
    int64_t reconstruction = 0;
};

// Schema and reconstruction versions after the version refusals. Read-only.
MigrationVersions migration_versions(core::Connection& db);

// Read-only classification on the caller's read snapshot. Raises
// std::runtime_error for a database that must be preserved.
StartupPlan startup_plan(core::Connection& db);

// The whole migration inside savepoint "migrate_facts", under the start-up
// progress scope when `startup` is given.
void migrate(core::Connection& db, startup::StartupProgress* startup = nullptr);

// What one subsystem's install step sees.
struct MigrationContext {
    core::Connection& db;
    startup::StartupProgress* startup;
    int64_t source_schema;          // V, read before the migration
    int64_t source_reconstruction;  // R
    void check() const {
        if (startup != nullptr) startup->check();
    }
};

// One subsystem's storage as the migration and start-up see it. Every hook
// is optional. Within each migration step the entries run in list order, and
// the version refusals and readiness checks run in list order too.
// Subsystems built later add their entries to `subsystems()`.
struct Subsystem {
    std::string_view name;
    // Creates or admits the storage inside the migration savepoint, before
    // the rebuild.
    std::function<void(const MigrationContext&)> install = {};
    // Streams missing or stale derived rows, after the rebuild.
    std::function<void(const MigrationContext&)> backfill = {};
    // Admits the storage again once every row is written.
    std::function<void(const MigrationContext&)> admit = {};
    // The "required from schema N" refusals, given the stored schema.
    std::function<void(core::Connection&, int64_t schema)> refuse = {};
    // Start-up classification at the current schema: a repair reason, or
    // nothing when the storage is ready. May raise a refusal.
    std::function<std::optional<std::string>(core::Connection&)> readiness = {};
    // `meta` markers of this storage, upserted at the end of the migration.
    std::vector<std::pair<std::string_view, std::string_view>> markers = {};
    // The Store's last start-up step, after its services (own transaction).
    std::function<void(core::Connection&, startup::StartupProgress*)> start = {};
};

const std::vector<Subsystem>& subsystems();

// Appends the entries of a subsystem that lives above this layer, in order,
// once (entries whose name is already listed are ignored). Only before the
// list is first used: a later call raises std::logic_error.
void add_subsystems(std::vector<Subsystem> entries);

// Every entry's start hook, in list order.
void run_start_steps(core::Connection& db, startup::StartupProgress* startup);

// Stored meta value, or nullopt.
std::optional<std::string> meta_value(core::Connection& db, std::string_view key);

}  // namespace qm::migrations
