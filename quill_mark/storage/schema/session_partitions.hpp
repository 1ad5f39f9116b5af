#pragma once
// Stored Sessions partitions: per role ("hero", "all") and (room, player,
// table name), the session groups and first 500 members that the Sessions
// query gives, sealed by the exact query text, the fact format, the SQLite
// build and a database-local incarnation. Fact and hand writes mark
// partitions dirty through triggers in their own transaction; the
// maintenance worker rebuilds one pending partition per turn and publishes
// it with a compare-and-set. Readers use a partition only while its stored
// state matches the current seal and source generation.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::session_partitions {

inline constexpr int64_t PROJECTION_VERSION = 1;
inline constexpr int64_t FACT_VERSION = 10;
inline constexpr std::string_view INCARNATION_KEY = "session_projection_incarnation";
inline constexpr std::array<std::string_view, 2> MODES = {"hero", "all"};
inline constexpr std::string_view MEMBER_POLICY = "first500_base_rows_julianday_then_id_v1";
inline constexpr int64_t MEMBER_LIMIT = 500;
inline constexpr std::array<std::string_view, 22> GROUP_COLUMNS = {
    "room",     "player",    "table_name", "session_number", "family", "variant", "ruleset_id", "currency",
    "unit_scale", "betting", "anchor",     "hands",          "net",    "invested", "won",       "rake",
    "start",    "end",       "end_jd",     "duration_seconds", "bb_net", "bb_samples"};
inline constexpr std::array<std::string_view, 3> MEMBER_COLUMNS = {"session_number", "position", "hand_row_id"};
inline constexpr std::array<std::string_view, 3> TABLES = {"session_projection_partitions",
                                                           "session_projection_groups", "session_projection_members"};
inline constexpr std::array<std::string_view, 13> TRIGGERS = {
    "session_projection_participant_before_insert", "session_projection_participant_insert",
    "session_projection_participant_delete",        "session_projection_participant_update",
    "session_projection_participant_before_update", "session_projection_summary_insert",
    "session_projection_summary_delete",            "session_projection_summary_update",
    "session_projection_hand_insert",               "session_projection_hand_before_insert",
    "session_projection_hand_before_update",        "session_projection_hand_delete",
    "session_projection_hand_identity_update"};

// The ticket no longer names the snapshot of its builder or publisher.
class SessionProjectionStale : public core::ValueError {
public:
    using ValueError::ValueError;
};

using Check = std::function<void()>;

// The thirteen trigger texts the installer writes for this database's
// `hands` layout, by name.
std::vector<std::pair<std::string, std::string>> expected_triggers(core::Connection& db);

// Whether installation would repair: a table or trigger missing or changed,
// or no valid incarnation.
bool needs_repair(core::Connection& db);

// Creates or repairs the projection inside the caller's transaction; with
// `backfill` every partition of the facts is enrolled again.
void install_projection(core::Connection& db, const nlohmann::json& backfill = false);

// Whether every table and trigger of the projection exists.
bool installed(core::Connection& db);

// The seal record's fixed parts read on this connection; the roles (mode,
// sql, args) come from the statistics engine.
nlohmann::json seal_record(core::Connection& db, const nlohmann::json& roles);

// Up to `limit` pending tickets after `after` (a cursor, or null), each
// with its `cursor`.
nlohmann::json pending_partitions(core::Connection& db, const nlohmann::json& seal, const nlohmann::json& limit = 1,
                                  const nlohmann::json& after = nullptr);

// Refuses anything but a ticket ("Invalid session projection ticket").
void validate_ticket(const nlohmann::json& ticket);
// Whether the directory row and `meta` still hold what the ticket names.
bool ticket_matches(core::Connection& db, const nlohmann::json& ticket);

// The compare-and-set publication inside the caller's writer transaction:
// true when published, false when stale.
bool publish_partition(core::Connection& db, const nlohmann::json& built, const Check& check = {});

}  // namespace qm::session_partitions
