#pragma once
// One stage of a research chain: every decision key of a key relation
// (hand_row_id, player, event_index, stat_hit) joined with its hand, the
// player's participant facts, the decision's facts, the current aggressor,
// the hand's game context and the digest-bound research projection rows.
// Each key is described from the projection row of its own decision, so a
// later decision never inherits its root's context or opening proof.
//
// Fixed aliases, which the computed-dimension expressions and the callers'
// `where` clauses use:
//   a     the key relation
//   h     the hands row of the key's hand
//   p     the participant_facts row of (hand, player)
//   d     the decision_facts row of (hand, player, event index)
//   last  the current aggressor's decision before d (any player, same round)
//   gc    the hand's usable game-context row
//   m, r  the research projection's hand and decision rows
// plus the opening-proof and stack-depth joins of their modules over (h, d).
//
// Missing evidence never drops a key (except a key without a participant
// row) and never reads as a known bucket.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace qm::event_context {

// What every projection column reads when its evidence is absent.
inline constexpr std::string_view UNAVAILABLE = "projection unavailable";
// The composition label when the projection is not ready.
inline constexpr std::string_view COMPOSITION_UNAVAILABLE = "Unclassified \u00b7 unavailable";

// The stage's columns copied from the projection decision row, in order.
inline constexpr std::array<std::string_view, 10> STORED_DIMENSIONS = {
    "holding",  "rank_pattern", "draw_pattern",      "opponent_draw", "action_size",
    "facing_size", "response",  "actor_response", "next_round_action", "board_pattern"};

// The research dimensions, id and label, in the research order. Each id is
// a column of the stage; holding_composition only with the composition option.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 17> LEGACY_DIMENSIONS = {{
    {"holding", "Recorded holding class"},
    {"rank_pattern", "Recorded holding detail"},
    {"draw_pattern", "Own prior draw pattern"},
    {"opponent_draw", "Opponents\u2019 prior draws"},
    {"action", "Recorded action / alternative responses"},
    {"action_size", "Amount paid / pre-action pot"},
    {"facing_size", "Amount to call / pre-action pot"},
    {"response", "Observed direct responses"},
    {"actor_response", "Actor\u2019s later response to a raise"},
    {"next_round_action", "Actor\u2019s next recorded betting round"},
    {"board_pattern", "Board known at decision"},
    {"round_label", "Decision round"},
    {"opponent_context", "Opponent context"},
    {"later_holding", "Later revealed holding"},
    {"draws_before_reveal", "Own draws before later reveal"},
    {"aggressor_position", "Current aggressor\u2019s recorded position"},
    {"opponent_count", "Live opponents before decision"},
}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 18> DIMENSIONS = {{
    LEGACY_DIMENSIONS[0], LEGACY_DIMENSIONS[1], LEGACY_DIMENSIONS[2], LEGACY_DIMENSIONS[3], LEGACY_DIMENSIONS[4],
    LEGACY_DIMENSIONS[5], LEGACY_DIMENSIONS[6], LEGACY_DIMENSIONS[7], LEGACY_DIMENSIONS[8], LEGACY_DIMENSIONS[9],
    LEGACY_DIMENSIONS[10], LEGACY_DIMENSIONS[11], LEGACY_DIMENSIONS[12], LEGACY_DIMENSIONS[13],
    LEGACY_DIMENSIONS[14], LEGACY_DIMENSIONS[15], LEGACY_DIMENSIONS[16],
    {"holding_composition", "Holding composition"},
}};

// True for an id of DIMENSIONS.
bool is_dimension(std::string_view id);

// Who the decision is played against: the current aggressor, or the live
// opponents recorded before the decision.
enum class OpponentBasis { aggressor, live };

struct Options {
    // Core opening metadata (a contract-2 opportunity context), or null.
    nlohmann::json core_opening;
    // Legacy opening base id; wins over core_opening when both are given.
    // Either one joins the opening proof and adds `_opening_proof_state`.
    std::optional<std::string> legacy_opening;
    // Keep keys whose decision row is missing (as a null decision).
    bool retain_unresolved = false;
    // Add the `_depth_` stack-depth columns and `_depth_state`.
    bool stack_depth = false;
    // Add `holding_composition`; `causal_composition` adds
    // `holding_composition_v1`. The composition functions must be
    // registered on the connection that runs the text.
    bool composition = false;
    bool causal_composition = false;
    OpponentBasis opponent_basis = OpponentBasis::aggressor;
    // An SQL condition over the fixed aliases, the stage's WHERE clause.
    std::string where = "1=1";
    // The key relation's name and the stage's name.
    std::string anchors = "anchors";
    std::string name = "research_base";
    // Accept the projection row only when its context is a well-formed
    // holding snapshot of exactly this decision.
    bool strict_context = false;
    // Read the opponent presence evidence and the later reveal through the
    // native context functions (decision_context_sql::
    // register_context_functions on the connection that runs the text):
    // the same answers, one plain pass over each context.
    bool native_context = false;
    // Read the participant's columns and starting stack from its narrow
    // cashflow row (alias "pc") instead of the wide participant row (only
    // where participant_cashflow_reads::ready holds): the same values.
    bool participant_reads = false;
};

// The stage text: "," + name + " AS (" + one SELECT + ")". `ready` tells
// whether the research projection layout is ready on the connection that
// will run it; when false every projection column reads unavailable. The
// text carries no bind values.
std::string event_context_sql(bool ready, const Options& options = {});

}  // namespace qm::event_context
