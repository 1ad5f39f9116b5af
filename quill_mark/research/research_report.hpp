#pragma once
// The research report: one admitted request answered on the engine's
// connection with the statistic's own counts, the context rate of the root
// conditions and its coverage, the groups of the research rows by
// dimension, the outcomes and cashflow of the visible groups, and the fixed
// sentences that say what the numbers are not. The full form groups every
// offered dimension; the selected form (`dimension_only`) reads only the
// selected dimension, in one statement.

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/research/stat_research.hpp"

namespace qm::research_report {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr int64_t MAX_OUTCOMES = 300;

// The boundary sentences every report carries, in order; the opponent
// sentence depends on the basis and the numeric one on numeric literals.
inline constexpr std::string_view SOURCE_CARDS =
    "Only source-observed cards available before the decision are classified; later shows and terminal "
    "summaries are excluded.";
inline constexpr std::string_view AGGRESSOR_POSITION =
    "Aggressor position is the last earlier positive bettor/raiser in this same betting round, meaningful only "
    "when facing a positive call amount; it is not the actor\u2019s position or a future raiser.";
inline constexpr std::string_view OPPONENT_COUNT =
    "Opponent count uses live opponents in the digest-bound pre-action snapshot, including all-in opponents and "
    "excluding earlier folds and future sitting-out enrollment. Missing/stale context is unavailable, never "
    "heads-up or zero opponents.";
inline constexpr std::string_view VERSUS_AGGRESSOR =
    "Versus hero means the last earlier positive voluntary bettor/raiser in this betting round is the hand\u2019s "
    "recorded hero, still live, and this decision faces a positive call amount.";
inline constexpr std::string_view VERSUS_LIVE =
    "Versus hero means the recorded hero is among the live opponents before this decision; multiway hands are "
    "included. Missing hero identity or causal context is unknown.";
inline constexpr std::string_view CONTEXT_RATE =
    "Context statistics apply the exact intersection to eligible decisions, or to player-hands with at least one "
    "matching decision for an unanchored hand statistic. Hit/miss display selection does not change that context "
    "rate.";
inline constexpr std::string_view LATER_OUTCOMES =
    "Response and next-round columns are later observed outcomes, never decision-time knowledge.";
inline constexpr std::string_view LATER_REVEALS =
    "Later revealed holdings are separate retrospective outcomes from an explicit complete show or terminal "
    "observation. The draw-event and exchange counts begin at the selected pre-action snapshot, including that "
    "draw action if applicable. These cards never replace the earlier holding or imply that it was known then.";
inline constexpr std::string_view NET =
    "Net is the complete recorded hand outcome, including source rake and returns; it is not action profit, "
    "action EV, or a counterfactual.";
inline constexpr std::string_view NET_FROM_DECISION =
    "Net from decision compares final recorded stack to stack before this action, including this action and all "
    "later transfers. It excludes earlier investments and is not a counterfactual or strategy recommendation.";
inline constexpr std::string_view SELECTION_BIAS =
    "Unknown or partial holdings remain in the selected population. Known-card distributions can be strongly "
    "selection-biased.";
inline constexpr std::string_view ALTERNATIVES =
    "Alternative actions describe this selected anchor population; they do not certify strategic equivalence or "
    "recommend a play.";
inline constexpr std::string_view NUMERIC_RANGES =
    "Numeric ranges use the exact recorded event. Opening-bet size describes the actor\u2019s recorded own bet, "
    "excludes raises/calls/checks/folds, and is not pre-action knowledge. Price to call includes folds and is not "
    "the amount paid. Unknown numeric inputs suppress the conditional rate; nonapplicable actions are known "
    "nonmatches.";

using Dimensions = std::vector<std::pair<std::string_view, std::string_view>>;

// Every research dimension when the view computes the composition column,
// else the legacy set.
Dimensions active_dimensions(const json& members);

// The numeric-constraint coverage packet of a prepared view ({state,
// total_decisions, known_decisions, unavailable_decisions}), null without
// numeric constraints.
json view_numeric_coverage(stat_research::StatResearch& research, const stat_research::ResearchView& view);

// The report of one request, inside the request's captured opponent-group
// admission; every refusal is the admission's or an AnalyticsError.
ordered_json report(stat_research::StatResearch& research, const json& params, bool reviewed_ownership = false,
                    const json& identities = nullptr);

}  // namespace qm::research_report
