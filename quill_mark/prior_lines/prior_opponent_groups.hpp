#pragma once
// Captured opponent groups: a prior line may require a bound opponent to
// belong to a saved research group. The line carries a complete immutable
// copy of the group (its alias id, revision, membership hash and snapshot),
// so a stored line stays readable after the alias changes but cannot run
// until the user adopts the current revision.
//
// A request admits the union of every capture it runs once per connection
// and room (`preflight`), executes with exactly that set through an
// in-memory membership function, and re-checks it before publishing
// (`assert_current`). Only a move of current authority (a changed or removed
// alias, a new database epoch) is an OpponentGroupConflict.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"

namespace qm::prior_opponent_groups {

using nlohmann::json;
using opponent_group_consumers::ResolvedGroups;

inline constexpr int64_t VERSION = 5;
inline constexpr std::string_view RECORDED = "recorded_actor_v3";
inline constexpr std::string_view RETAINED = "causal_retained_price_v1";
inline constexpr std::size_t MAX_LINE_BYTES = 524288;
inline constexpr std::size_t MAX_SNAPSHOT_UNION_BYTES = 8388608;
inline constexpr std::size_t MAX_DEPENDENCIES = 1024;
inline constexpr std::size_t MAX_MEMBERS = 1000;
// Alias rows read per statement (the bound-parameter limit).
inline constexpr std::size_t ROW_BATCH = 400;
inline constexpr std::string_view MEMBER_FUNCTION = "qm_prior_opponent_group_member_v1";

inline constexpr const char* ADMISSION_CHANGED = "Opponent group execution admission changed";

// One group capture {alias_id, alias_revision, membership_hash, snapshot},
// checked for its own consistency only; refusals are ValueErrors.
json normalize_group(const json& value);

// The clean schema-5 line; every refusal is an AnalyticsError.
json normalize_line(const json& value);

// Every distinct capture named by the lines of schema 5 to 7 (other entries
// are skipped), in ascending alias_id; two different captures of one alias
// and oversized unions are refused. Pure.
std::vector<json> dependencies(const std::vector<json>& lines);

// {schema_version 1, group_pins} of the captures, in their order.
json receipt(const std::vector<json>& groups);

// Admits the union of `groups` on `db` against the current alias rows and
// database epoch. Outside authoring registers MEMBER_FUNCTION for `room`,
// only after every check passed.
ResolvedGroups preflight(core::Connection& db, const std::vector<json>& groups,
                         const std::optional<std::string>& room = std::nullopt, bool authoring = false);

// Re-checks an admission on `db` (rows byte-identical to the admitted ones
// are not decoded) and returns its receipt; registers nothing.
json assert_current(core::Connection& db, const ResolvedGroups& resolved);

// The equivalent line without groups: schema 4 under the retained basis,
// else schema 3.
json base(const json& line);

}  // namespace qm::prior_opponent_groups
