#pragma once
// The statistics engine bound to one connection. This build holds its
// definition store: the table of custom statistic revisions, the listing,
// the resolution of an identifier and optional version to one exact body,
// the revision history and the storage of a new revision under an
// optimistic version check. The engine holds no lock, no transaction of its
// own between calls and no cache of definitions; it runs inside its caller's
// transaction or read snapshot.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"

namespace qm::opening_flags_projection {
struct AdmissionCache;
}
namespace qm::outcome_flags {
struct AdmissionCache;
}
namespace qm::draw_line_flags {
struct AdmissionCache;
}

namespace qm::analytics {

inline constexpr int SESSION_GAP_MINUTES = 30;
inline constexpr int64_t DEFINITION_VERSION_MAXIMUM = 9007199254740991;
// Bodies with a decision context of these schema versions are bounded.
inline constexpr std::size_t CONTEXT10_BODY_LIMIT = 1048576;

inline constexpr const char* SAVEPOINT = "save_stat_definition";

// The built-in catalogue: the identifiers in catalogue order and every
// revision of each as compact JSON text, by version, with the derived-column
// registries beside them.
using BuiltinCatalogue = statistic_catalogue::Registries;
const BuiltinCatalogue& builtin_catalogue();

class Analytics;

// Validates a submitted statistic definition against this engine and returns
// the body to store. Expression bodies are normalised by the statistic
// expressions against their stored operands.
nlohmann::json validate_definition(Analytics& engine, const nlohmann::json& definition);

class Analytics {
public:
    using Row = std::map<std::string, core::SqlValue>;

    // With `initialize`, creates statistic_definitions when missing;
    // otherwise only probes it and refuses a database without it (or without
    // one of its columns) with AnalyticsError "Existing statistics schema is
    // required for read-only analytics". Other database errors propagate.
    explicit Analytics(core::Connection& db, bool initialize = true);
    // The same with `initialize` as received from a dynamic caller: anything
    // but a boolean is refused.
    Analytics(core::Connection& db, const nlohmann::json& initialize);

    core::Connection& db() const { return *db_; }

    // Attached by callers that can cancel (report services); long
    // evaluations call it between steps.
    std::function<void()> check;

    // The one capability check of the stored opening flags this engine's
    // connection remembers (keyed by schema version and markers).
    opening_flags_projection::AdmissionCache& opening_admission();
    // The same for the stored draw-outcome columns (keyed by schema version).
    outcome_flags::AdmissionCache& outcome_admission();
    // Whether a statement now may read the stored post-draw line columns.
    bool stored_lines();

    // One statement with bound arguments; every row as a map from column name
    // to value.
    std::vector<Row> rows(std::string_view sql, const std::vector<core::SqlValue>& args = {});

    // Every statistic the user can choose: each built-in at its highest
    // version in catalogue order, then the newest revision of every custom
    // identifier by name and then identifier (binary text order).
    std::vector<nlohmann::json> definitions();

    // Every revision of one identifier, newest first; empty when unknown.
    std::vector<nlohmann::json> definition_history(std::string_view stat_id);

    // One exact definition body, a fresh copy each time. `version` null means
    // none was given: a built-in then resolves to version 1, a custom
    // identifier to its newest revision. Raises AnalyticsError for a bad
    // identifier or version and UnknownStatisticDefinition when no such
    // revision exists.
    nlohmann::json definition(const nlohmann::json& stat_id, const nlohmann::json& version = nullptr);

    // Validates and stores a new revision; returns the saved body (with
    // `version`, `builtin` false and `updated_at`). The optimistic check
    // reads `version` from the submitted body, since validation drops it.
    nlohmann::json save_definition(const nlohmann::json& definition);

protected:
    // The storage steps of a save, for a body that validation has accepted:
    // plain-text name and Unicode checks, the immediate transaction when none
    // is open, savepoint `save_stat_definition`, the version check against
    // the newest stored revision (read from the body's `version`), the new revision's stamps, the size bound
    // of large decision contexts and the insert. A failure rolls back to the
    // savepoint, and the whole transaction when this call began it.
    nlohmann::json store_definition(const nlohmann::json& validated);

private:
    core::Connection* db_;
    std::shared_ptr<opening_flags_projection::AdmissionCache> opening_admission_;
    std::shared_ptr<outcome_flags::AdmissionCache> outcome_admission_;
    std::shared_ptr<draw_line_flags::AdmissionCache> line_admission_;
};

}  // namespace qm::analytics
