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

// What a line with chronology guards adds to the compilation of its
// bound-opponent base. The pieces are SQL over the compiler's fixed aliases:
// `d` a step's candidate row, `f` the frontier row it joins, `a` the anchor
// row. Guards act before each grouping, so they never pick another anchor
// nor multiply the counted unit.
struct Sequencing {
    int64_t schema_version = VERSION;
    json question;                          // the clean line the witness hashes
    std::vector<std::string> step_filters;  // per step, over `d`
    std::vector<std::string> step_masks;    // per step, over `d` and `a`
    std::vector<std::string> gap_guards;    // per step after the first, over `d` and `f`
    std::string anchor_guard = "1";         // over `a` and `f`
    std::vector<std::string> stages;        // appended after the frontiers
    std::string suffix_terms;               // conjuncts on the last frontier
    std::string anchor_mask = "0";          // raises the anchor mask
    std::string excluded = "0";             // true when no chain can match
    std::string witness_members;            // ",'key',value" pairs
    bool money = false;                     // reads the money ledger beyond the base
};

// compile_line and the preview body for a clean base line with guards; the
// caller normalises and checks its own arguments first.
std::string compile_sequenced(const json& base, const Sequencing& sequencing, std::vector<core::SqlValue>& args,
                              std::string_view event, std::string_view hand, bool witness);
std::string preview_sequenced(const json& base, const Sequencing& sequencing, std::vector<core::SqlValue>& args,
                              int step_index, const json& pin, std::string_view event, std::string_view hand);

// An SQL string literal of `text`, every single quote doubled: how the
// line's closed or validated texts enter the generated SQL.
std::string sql_literal(const std::string& text);

// A stack reference of account `player` at a frame, as the composed-line
// proof recomputes it: starting stack, stack left, ledger prefix and header
// hashes. Every argument is an SQL expression the compiler wrote; `extra`
// holds leading "'key',value," pairs.
std::string stack_ref_sql(const std::string& player, const std::string& frame_player,
                          const std::string& frame_event_index, const std::string& hand_row_id,
                          const std::string& extra);

}  // namespace qm::prior_bound_opponents
