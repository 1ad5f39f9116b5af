#pragma once
// Connected spot analysis inside Research: a schema-1 `analysis_selection`
// chooses which later consequences of the admitted opportunity anchors are
// shown and paged; it never changes the statistic's question, its
// opportunities or its rate. This module owns the one entry point that
// admits every selection schema, the test of whether a prepared view may
// carry connected consequences, the SQL that narrows a view's source stage
// to the selected decisions and labels each one (its next recorded betting
// action and its actor-hand's terminal outcome are labelled here), and the
// one-statement aggregate with the packet built from its rows.
//
// The view is passed as its member map (the research engine's
// `ResearchView::members`): this group sits below the engine. Every stage
// appended here is a named common-table expression for the view's WITH
// chain; every bucket is a bound value.

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::spot_analysis {

using json = nlohmann::json;

inline constexpr std::size_t MAX_TEXT = 160000;         // any schema, as text
inline constexpr std::size_t MAX_SCHEMA1_TEXT = 20000;  // schema 1, as text
inline constexpr std::size_t MAX_PATH = 6;
inline constexpr std::size_t MAX_BUCKET = 2000;
inline constexpr int64_t MAX_FACET_GROUPS = 6;
inline constexpr int64_t MAX_MONEY_GROUPS = 300;

inline constexpr std::array<std::string_view, 6> BASE_FACETS = {
    "action", "holding", "opponent_draw", "response", "actor_response", "next_round_action"};
inline constexpr std::array<std::string_view, 8> LEGACY_FACETS = {
    "action",         "holding",     "opponent_draw", "response", "actor_response", "next_betting_action",
    "next_round_action", "terminal_outcome"};
inline constexpr std::array<std::string_view, 3> HOLDING_DIMENSIONS = {"holding", "holding_composition",
                                                                       "rank_pattern"};
inline constexpr std::array<std::string_view, 10> FACETS = {
    "action",         "holding",     "opponent_draw", "response",         "actor_response", "next_betting_action",
    "next_round_action", "terminal_outcome", "holding_composition", "rank_pattern"};
inline constexpr std::array<std::string_view, 8> EXACT = {"room",     "family",     "variant", "ruleset_id",
                                                          "currency", "unit_scale", "betting", "game_kind"};
inline constexpr std::array<std::string_view, 25> FIELDS = {
    "hand_row_id",   "player",        "event_index", "stat_hit",   "context_known",  "holding_state",
    "projection_state", "action",     "holding",     "opponent_draw", "response",    "actor_response",
    "next_round_action", "room",      "family",      "variant",    "ruleset_id",     "betting",
    "game_kind",     "tournament_id", "currency",    "unit_scale", "net",            "remaining_net",
    "cashflow_big_blind"};
inline constexpr std::array<std::string_view, 9> COVERAGE = {
    "decisions",      "hands",          "player_hands",    "hit_anchors",          "projected_decisions",
    "known_holdings", "partial_holdings", "unknown_holdings", "unavailable_decisions"};

// The terminal outcome buckets, in order.
inline constexpr std::array<std::string_view, 5> TERMINAL = {
    "Terminal contest \u00b7 positive payout", "Terminal contest \u00b7 no payout",
    "Terminal contest \u00b7 payout unknown", "Actor did not reach terminal contest",
    "Terminal chronology unavailable"};
inline constexpr std::string_view NO_LATER_BETTING = "no later recorded betting decision";
inline constexpr std::string_view PROJECTION_UNAVAILABLE = "projection unavailable";

inline constexpr const char* UNSUPPORTED =
    "Connected spot analysis requires one exact historical pure-draw account or frozen group and a certified causal "
    "percentage question; HUD, shown holdings and unanchored hand statistics are not supported";

// The panel label of a facet; empty for an unknown id.
std::string_view label(std::string_view facet);

// The single entry point for every selection schema (a JSON object, or its
// strict JSON text). Schema 1 is admitted here; schemas 2 to 5 go to the
// navigation validator (spot_navigation::normalize). Returns a deep copy;
// refusals are AnalyticsErrors.
json normalize(const json& value);

// Whether a prepared view (its members) may carry connected consequences.
bool supported(const json& view);
void require_supported(const json& view);

// {schema_version, selection, selection_hash} of a normalized selection.
json context(const json& selection);

std::vector<std::string> active_facets(const json& view);
std::vector<std::string> active_fields(const json& view);

struct Sql {
    std::string text;  // stages to append to the view's WITH chain, each led by ","
    std::vector<core::SqlValue> args;
};

// Narrows the view's stage `source` to the schema-1 selection of the view's
// `analysis_selection` and labels it; the last stage is `<prefix>_rows`.
// Every stage is named `<prefix>_...` and nothing else in the text carries
// the prefix, so a caller picks its own names instead of rewriting ours.
// `membership_only` keeps just the decision keys (labels are worked out
// only where the path filters on them). AnalyticsError "Terminal chronology
// contract changed" when the draw-outcome predicates no longer nest.
Sql cohort_sql(const json& view, std::string_view source, bool membership_only = false,
               std::string_view prefix = "analysis");

// The same narrowing for an explicit schema-1 selection (the navigation
// filters a stage's path this way).
Sql cohort_sql_for(const json& view, const json& selection, std::string_view source, bool membership_only,
                   std::string_view prefix);

// The research engine's cashflow pieces (its big-blind aggregate select
// list over `remaining_net` and `cashflow_big_blind`, its cashflow group
// and big-blind formatters), installed by the engine, which sits above this
// group, before it admits a connected selection.
struct CashflowFormat {
    std::string big_blind_aggregates;
    std::function<json(const std::vector<json>&, std::string_view)> groups;
    std::function<json(json&, int64_t)> big_blinds;
};
void install_cashflow(CashflowFormat format);
// The installed formats; ValueError before the engine installed them.
const CashflowFormat& installed_cashflow();

// The big-blind aggregate columns: counts inside the JSON value, reals in
// their own report columns.
inline constexpr std::array<std::string_view, 4> BB_COUNTS = {
    "bb_decision_count", "bb_known_decisions", "bb_missing_cashflow_decisions", "bb_unavailable_blind_decisions"};
inline constexpr std::array<std::string_view, 4> BB_FLOATS = {"bb_sum", "bb_average", "bb_minimum", "bb_maximum"};

struct Aggregate {
    std::string stages;  // appended to the view's WITH chain
    std::string tail;    // "SELECT ... UNION ALL ..." rows of the report's eight columns
    std::vector<core::SqlValue> args;  // the stages' values (the tail binds none)
};

// The panels, coverage, money and cashflow over `analysis_rows`. Unless
// `prepared`, the cohort over "interactive_context" is appended first.
// Schemas 2 to 5 (not prepared) belong to the navigation aggregate.
Aggregate aggregate_sql(const json& view, bool prepared = false);

// A report row of the eight columns, as the research engine reads it.
using Row = std::map<std::string, core::SqlValue>;

// The `spot_analysis` packet from the report's rows (rows whose kind does
// not begin with "analysis_" are ignored). Schemas 2 to 5 (not prepared) go
// to the navigation packet.
json packet(const json& view, const std::vector<Row>& rows, bool prepared = false);

}  // namespace qm::spot_analysis
