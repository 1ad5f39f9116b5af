#pragma once
// Historical research questions: the closed, storable recipe of one
// research question over one exact pure-draw game, asked of one immutable
// statistic definition the caller has already resolved. Saved workbook
// cards store exactly what `normalize_question` returns; `execute_question`
// runs a recipe through the research engine (or the shown-unchanged engine)
// as a trusted entry, so its caller has checked the recipe, the database
// context and the population. Nothing here is stored or cached.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/analytics.hpp"

namespace qm::research_questions {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr std::array<std::string_view, 8> EXACT = {"room",     "family",     "variant", "ruleset_id",
                                                          "currency", "unit_scale", "betting", "game_kind"};
inline constexpr std::array<std::string_view, 6> CONTROL = {"round",      "facing",         "decision",
                                                            "opponent",   "population",     "opponent_basis"};
inline constexpr std::array<std::string_view, 7> QUESTION = {
    "filters", "controls", "prior_line", "constraints", "holding_basis", "numeric_constraints",
    "retrospective_selection"};

inline constexpr const char* BEFORE_DECISION = "before_decision";
inline constexpr const char* GROUP_BASIS =
    "Pool exact recorded opportunities and hits, never account percentages; frozen groups do not merge identity or "
    "grant HUD authority.";

// The canonical recipe of `value` asked of `definition` (the whole body).
// AnalyticsError on the first refusal, in the documented order.
json normalize_question(const json& value, const json& definition);

// Whether a statistic body is an ordinary pure-draw percentage whose
// participant opportunity is a certified anchor: what a recipe may ask.
bool ordinary_draw_percentage(const json& definition);

// Whether a dimension may stand in a saved recipe or a run's refinements.
bool question_dimension(std::string_view id);

// The named arguments of one run.
struct Execution {
    // {kind "account", room, player} or a frozen group {kind "group",
    // alias_id, alias_revision, membership_hash, name, members} with members
    // sorted by room, then player.
    json population;
    json view = json::object();  // the checked run view
    json refinements = json::array();
    json expected_generation = nullptr;
    json expected_retrospective_generation = nullptr;
    json source_revision = nullptr;
    std::string dataset;
    std::string epoch;
    std::function<void()> check = {};
    bool hands = false;
    json sample = nullptr;  // {mode, bucket, limit, offset} with `hands`
    json row_axis = nullptr;  // the axis saved with the card
    json expected_causal_wager_generation = nullptr;  // already checked by the caller
};

// The engine's report or sample page of a normalised recipe, with the
// question's context stamped on it. Runs on the caller's read connection.
ordered_json execute_question(core::Connection& db, const json& definition, const json& question,
                              const Execution& run);

// Exact per-account cash of a frozen group on a sample page: every hand
// gains `research_group_accounts` and `research_group_net`. At most 100
// distinct hands.
void enrich_group_hands(analytics::Analytics& analytics, ordered_json& result, const json& members);

}  // namespace qm::research_questions
