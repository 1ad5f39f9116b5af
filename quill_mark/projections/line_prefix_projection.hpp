#pragma once
// The recorded choice stream of a hand: one typed row per non-automatic
// decision in event order, with pointers to the actor's and the table's
// previous choices, the aggressor the actor faced, the live opponents and
// the research labels; or an "unavailable" header with its reason when the
// stream cannot be certified. A side table of the research header with no
// queue or generation of its own.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::line_prefix_projection {

inline constexpr int64_t FORMAT_VERSION = 1;
inline constexpr std::string_view FORMAT_KEY = "prior_line_version";
inline constexpr std::array<std::string_view, 29> EVENT_FIELDS = {
    "player",          "event_index",        "kind",          "phase",        "betting_round", "draw_round",
    "source_order",    "amount",             "pot_before",    "stack_before", "facing_bet",    "draw_count",
    "position",        "prev_actor_decision", "prev_actor_betting", "prev_table_decision", "aggressor",
    "aggressor_event_index", "live_players", "holding_state", "holding",     "rank_pattern",  "draw_pattern",
    "opponent_draw",   "action_size",        "facing_size",   "board_pattern", "aggressor_position",
    "opponent_count"};

// True for an event row (alias `events`) whose index is not a whole number
// from 0 to 4095; a stream this projection writes has none. The read index
// `prior_line_event_faults` holds exactly these rows, so a read testing a
// hand with this text seeks an (empty) index range instead of scanning the
// hand's events; without the index it answers the same by the scan.
std::string event_index_fault(std::string_view events);

// The kinds of a recorded choice the line explorer reads.
inline constexpr std::array<std::string_view, 6> CHOICE_KINDS = {"fold", "check", "call", "bet", "raise", "draw"};

// True for an event row (alias `events`) that is no readable choice: a kind
// outside CHOICE_KINDS, a round (phase, else betting round) that is no whole
// number from 0 to 3, or a draw without a whole round from 1 to 3 and count
// from 0 to 5. A stream this projection writes has none; the read index
// `line_stream_faults` holds exactly these rows, so the line explorer's
// proof seeks an (empty) index range per hand instead of testing every
// event; without the index it answers the same by reading the hand's rows.
std::string choice_fault(std::string_view events);

inline constexpr const char* STALE_FACTS = "Current decision fact bag differs from validated source";

struct Row {
    facts::DecisionFact fact;  // the first thirteen fields
    std::optional<int64_t> prev_actor_decision;
    std::optional<int64_t> prev_actor_betting;
    std::optional<int64_t> prev_table_decision;
    std::optional<std::string> aggressor;
    std::optional<int64_t> aggressor_event_index;
    std::string live_players;
    std::string holding_state, holding, rank_pattern, draw_pattern, opponent_draw, action_size, facing_size,
        board_pattern;
    std::string aggressor_position;
    std::string opponent_count;
};

struct Value {
    std::string state = "unavailable";
    std::optional<std::string> reason;
    std::vector<Row> rows;
    std::vector<facts::DecisionFact> facts;  // the decisions as projected, by event index
    // Set only for a value published in the savepoint that writes the hand's
    // decision facts from the decisions it was projected from: the stored
    // facts are then `facts`, and are not read back.
    bool facts_written = false;
};

using Check = std::function<void()>;

Value project(const nlohmann::json& hand, const std::vector<facts::DecisionFact>& decisions,
              std::string_view research_state, const std::vector<sidecar::ResearchRow>& research_rows,
              const nlohmann::json* validation, const Check& check = {});

// Replaces the hand's stream; a known value whose facts are no longer the
// stored ones is written "unavailable" with STALE_FACTS.
void write_rows(core::Connection& db, int64_t row_id, std::string_view digest, const Value& value);
void write_rows(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Value& value);

bool schema_ready(core::Connection& db);
void install_schema(core::Connection& db);
std::vector<sidecar::Object> expected_objects();

}  // namespace qm::line_prefix_projection
