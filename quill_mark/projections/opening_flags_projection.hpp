#pragma once
// The four first-round opening flags of every player-hand, stored in
// `opening_flags` so that scopes can join them instead of correlated
// subqueries over `decision_facts`. The rows are disposable: the fact writer
// publishes them, triggers clear them on any change to the hand or its
// facts, and the store rebuilds them wholesale at start-up whenever they are
// not trusted. Trust rests on exact table and trigger texts, an admitted
// fact layout and a schema cookie (`PRAGMA schema_version` at the last full
// rebuild), so that any later schema change withdraws it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/schema/startup.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::opening_flags_projection {

inline constexpr int64_t FORMAT_VERSION = 1;
inline constexpr std::string_view FORMAT_KEY = "opening_projection_format";
inline constexpr std::string_view COOKIE_KEY = "opening_projection_schema_cookie";
inline constexpr std::string_view TABLE = "opening_flags";
inline constexpr std::array<std::string_view, 4> FIELDS = {"rfi", "rfi_opportunity", "hybrid_rfi",
                                                           "hybrid_rfi_opportunity"};

extern const std::string_view TABLE_DDL;

// One decision as the flags read it; each test is 1 when true, else 0 or
// null (a null column fails every test).
struct Record {
    std::optional<int64_t> event_index;
    std::string player;
    std::string kind;
    std::optional<int64_t> phase_zero;
    std::optional<int64_t> betting_zero;
    std::optional<int64_t> positive;
    std::optional<int64_t> funded;
};

struct Flags {
    std::string player;
    int64_t rfi = 0;
    int64_t rfi_opportunity = 0;
    int64_t hybrid_rfi = 0;
    int64_t hybrid_rfi_opportunity = 0;
    bool operator==(const Flags&) const = default;
};

// The flags of one hand, one per participant in the given order; `records`
// in event order.
std::vector<Flags> hand_flags(const std::vector<std::string>& participants, const std::vector<Record>& records);

// The fact writer's step: replaces the hand's rows from the in-memory facts,
// inside the caller's transaction; nothing while the table is absent.
void publish_hand(statement_cache::StatementCache& sql, int64_t row_id,
                  const std::vector<facts::ParticipantFact>& participants,
                  const std::vector<facts::DecisionFact>& decisions);
void publish_hand(core::Connection& db, int64_t row_id, const std::vector<facts::ParticipantFact>& participants,
                  const std::vector<facts::DecisionFact>& decisions);

// One expected trigger: name and exact text, built from the live `hands`
// layout.
struct Trigger {
    std::string name;
    std::string sql;
};
std::vector<Trigger> expected_triggers(core::Connection& db);

// Whether the fact and hand tables have a layout the projection can reason
// about.
bool facts_layout_admitted(core::Connection& db);

// Read-only admission: true only when the stored rows can be trusted.
bool capability(core::Connection& db);

// The refusals of install_schema, read-only, in its order (the start-up
// planner's check).
void check_refusals(core::Connection& db);

// Creates what is missing and refuses what is wrong, in the caller's
// transaction; true when every row must be rebuilt (rows and markers are
// then already cleared).
bool install_schema(core::Connection& db);

// Rebuilds every row from the fact tables, then writes the format and the
// cookie, in the caller's transaction.
void backfill(core::Connection& db, startup::StartupProgress* startup = nullptr);

// The store's last start-up step: install and, when asked, rebuild, in one
// savepoint "ensure_opening_projection"; cancellation rolls it all back.
void ensure_projection(core::Connection& db, startup::StartupProgress* startup = nullptr);

// Drops the pre-27 form of `opening_hand_before_update`; true when it did.
bool upgrade_validation_storage_trigger(core::Connection& db);

// Writes the current `PRAGMA schema_version` as the cookie (migrations'
// own later DDL keeps a capable projection capable).
void record_cookie(core::Connection& db);

// The scope the engine compiled, as SQL text and bind values. Its last
// common table expression is `eligible`.
struct CompiledScope {
    std::string sql;
    std::vector<core::SqlValue> binds;
};

// Admission remembered per analytics connection, keyed by (schema version,
// format marker, cookie).
struct AdmissionCache {
    std::optional<std::tuple<int64_t, std::optional<std::string>, std::optional<std::string>>> key;
    bool capable = false;
};

// The opening fields' part of the scope compiler. `derived` are the asked
// derived columns; `expressions` the engine's derived-column text
// ("<expression> AS <alias>") of each field; `compile` compiles the scope
// for a set of derived columns. Uses the stored flags only inside a
// transaction and after admission; a missing row falls back to the
// engine's expression for that row.
CompiledScope instance_scope(core::Connection& db, AdmissionCache& cache, const std::vector<std::string>& derived,
                             const std::vector<std::string>& derived_columns,
                             const std::vector<std::pair<std::string, std::string>>& expressions,
                             const std::function<CompiledScope(const std::vector<std::string>&)>& compile);

}  // namespace qm::opening_flags_projection
