#pragma once
// Sequence guards: a bound-opponent line with versioned chronology guards.
// Each step may have to be its actor's first or last betting decision of
// its round; each gap between steps (and the last step and the anchor) may
// restrict which recorded choices lie in it and forbid raises there; and
// post-draw rounds may have to have been checked through before the anchor.
//
// The compiler is the bound-opponent one with these guards hooked in
// before each frontier is grouped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::line_sequence {

using nlohmann::json;

inline constexpr int64_t VERSION = 7;
inline constexpr std::array<std::string_view, 3> OCCURRENCES = {"any", "first_actor_betting_in_round",
                                                                "last_actor_betting_in_round"};
// Also the canonical order of a guard's allowed choices.
inline constexpr std::array<std::string_view, 6> CHOICES = {"fold", "check", "call", "bet", "raise", "draw"};
// Bound on the canonical JSON of a whole line, in UTF-8 bytes.
inline constexpr std::size_t MAX_BYTES = 589824;

// The clean sequence record for the given clean steps; AnalyticsError on
// refusal.
json normalize_sequence(const json& value, const json& steps);

// A deep copy of `line` without `sequence`, as a bound-opponent line.
json base_line(const json& line);

// The clean line; every refusal is an AnalyticsError.
json normalize_line(const json& value);

// An authoring copy of an existing pure-draw line of any schema carrying
// `sequence`, converted to this schema and normalised. Nothing stored is
// rewritten.
json copy_with_sequence(const json& value, const json& sequence);

// Whether the line reads the certified money ledger: its base line does, or
// some round must be proved checked through (all-in exemptions need stacks).
bool needs_money(const json& line);

// The state 0 to 3 of the line at each anchor decision, or with `witness`
// the JSON of the first fully known matching chain with its sequence
// evidence and round stack references. Normalises the line; wrong aliases
// are a ValueError.
std::string compile_line(const json& line, std::vector<core::SqlValue>& args, std::string_view event = "ctx",
                         std::string_view hand = "context_hand", bool witness = false);

// The earlier holdings of one step's possible decisions at each anchor
// under the guards, as a JSON array text.
std::string preview_json_sql(const json& line, std::vector<core::SqlValue>& args, const json& step_index,
                             const json& classifier, std::string_view event = "sample_event",
                             std::string_view hand = "h");

// The fixed explanation record of a line (normalised first).
json semantics(const json& line);

// The SQL test that no `line_stream` row lies strictly between the event
// indices `left` and `right` (SQL expressions) against `guard` (clean): a
// kind outside its allowed choices, or a raise under `no_raise`. "1" for a
// neutral guard.
std::string guard_sql(const json& guard, std::string_view right, std::string_view left);

// A step's sequence occurrence on the stream row alias `row`: the filter
// (no earlier, or no later, betting decision of the same player in the same
// round of `line_stream`; "1" for "any") and its mask against the anchor
// row alias `anchor` (2 for a last decision in a round still open at the
// anchor, else 0).
std::string occurrence_sql(const json& occurrence, std::string_view row);
std::string occurrence_mask_sql(const json& occurrence, std::string_view row, std::string_view anchor);

// The four stages proving post-draw betting round `round` checked through:
// "sequence_round_first_<r>" (the round's first row that is not a draw),
// "sequence_round_roster_<r>" (its player and live players),
// "sequence_round_checks_<r>" (the round's checks) and
// "sequence_round_state_<r>" (one `state` per anchor row: 0 not checked
// through, 1 checked through, 2 pending, 3 unavailable). They read
// `line_stream`, `line_anchor` (alias-free, with `phase` and
// `betting_round`) and `line_wager_header` (with `state`) of the same
// statement. The state stage holds the anchor-round test
// "WHEN COALESCE(a.phase,a.betting_round)<=<r> THEN 3" exactly once: other
// streams replace that text to reuse the stages.
std::vector<std::string> round_ctes(int64_t round);

}  // namespace qm::line_sequence
