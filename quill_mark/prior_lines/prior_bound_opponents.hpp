#pragma once
// Bound opponents: a prior line that names up to four opponents by roles of
// the author's choosing. Each role is chosen once, before any step, from the
// accounts of the hand by a closed identity basis and an anchor relation,
// and stays bound to the same account through every step and at the anchor.
// Context clauses constrain one named opponent at one exact frame (a step's
// chosen event or the anchor). A line may have no steps at all; it then
// describes the anchor situation alone and must say something about it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::prior_bound_opponents {

using nlohmann::json;

inline constexpr int64_t VERSION = 6;
inline constexpr std::size_t MAX_BINDINGS = 4;
inline constexpr std::size_t MAX_CONTEXTS = 28;
inline constexpr std::array<std::string_view, 7> BASES = {
    "prior_opponent",        "original_opener",       "opening_caller",         "opening_three_bettor",
    "current_aggressor",     "opening_first_raiser",  "opening_final_aggressor"};
inline constexpr std::array<std::string_view, 3> RELATIONS = {"prior", "live", "current_aggressor"};

// The clean line; every refusal is an AnalyticsError. Pure: group captures
// are checked for their own consistency only, and two different captures of
// one alias are refused when the line runs, not here.
json normalize_line(const json& value);

// Role name to its internal column ("b1" to "b4", in stored binding order).
// Role names never become SQL identifiers; only these columns do.
std::map<std::string, std::string> slot_map(const json& line);

// Whether the line reads the certified money ledger: the retained basis, or
// a clause on an all-in or actionable opponent.
bool needs_money(const json& line);

// One scalar "(WITH ... SELECT ...)" per anchor decision: the state 0 (known
// non-match), 1 (match), 2 (pending) or 3 (unavailable), or with `witness`
// the JSON of the first fully known matching chain. Normalises the line;
// wrong aliases are a ValueError. Only the candidate stages bind values.
std::string compile_line(const json& line, std::vector<core::SqlValue>& args, std::string_view event = "ctx",
                         std::string_view hand = "context_hand", bool witness = false);

// The earlier holdings of one step's possible decisions at each anchor, as
// a JSON array text (see prior_lines::preview_json_sql).
std::string preview_json_sql(const json& line, std::vector<core::SqlValue>& args, const json& step_index,
                             const json& classifier, std::string_view event = "sample_event",
                             std::string_view hand = "h");

}  // namespace qm::prior_bound_opponents
