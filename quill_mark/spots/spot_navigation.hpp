#pragma once
// Successive recorded-event navigation: a connected selection of schema 2
// to 5 walks each Research root through its hand's recorded choice stream,
// hop by hop, moving a cursor to what the opponents or the subject did
// next. Roots, their hit bits and their subjects never change; the current
// decision is the subject's latest own decision at or before the cursor.
// Between statements the walk carries only the lineages, bound as one
// compact JSON text, so a hop never repeats the Research chain.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/spots/spot_analysis.hpp"

namespace qm::spot_navigation {

using json = nlohmann::json;

inline constexpr int64_t MAX_HOPS = 8;
inline constexpr int64_t MAX_EPISODE = 64;
inline constexpr int64_t DETAIL_LIMIT = 500;

struct Route {
    std::string_view operation;
    std::string_view scope;
    std::string_view label;
    std::string_view absent;  // the bucket of a proven recorded absence
};

// In route-number order.
inline constexpr std::array<Route, 4> ROUTES = {{
    {"faced_next", "betting", "Faced next \u00b7 recorded opponent continuation",
     "no later recorded opponent betting episode"},
    {"actor_next", "betting", "Subject\u2019s next recorded betting decision", "no later recorded subject betting decision"},
    {"actor_next", "draw", "Subject\u2019s next recorded draw decision", "no later recorded subject draw decision"},
    {"actor_next", "decision", "Subject\u2019s next recorded decision", "no later recorded subject decision"},
}};

inline constexpr std::string_view UNAVAILABLE = "source continuation unavailable";
inline constexpr std::string_view OVERFLOW = "opponent episode exceeds 64 recorded actions";
inline constexpr std::string_view FOLDED = "subject already folded";

// A deep copy of a valid selection of schema 2 to 5, or AnalyticsError.
json normalize(const json& value);

// The route of (operation, scope), or null.
const Route* find_route(std::string_view operation, std::string_view scope);
// One of the three stop buckets or a route's absent bucket.
bool is_stop_bucket(std::string_view bucket);

// Stages `name`_input, _first, _scan and _episode (faced next only), _classified and
// `name`: every row of `source` (hand_row_id, player, cursor_event,
// cursor_player, subject_event) with continuation_known, subject_folded,
// self_next, first_event, episode_count, end_event, pattern,
// transition_state, transition_bucket and the position after the hop
// (child_cursor, child_player, child_subject: unchanged unless found);
// faced next also carries `_episode`, the episode's one-scan summary.
// `nav_proof` must be defined before it. ValueError for an unknown route.
std::string transition_sql(std::string_view source, std::string_view name, std::string_view operation,
                           std::string_view scope);

// What the research engine lends the walk: its read snapshot, its check
// and the view's chain of stages with their bind values.
struct Engine {
    core::Connection& db;
    std::function<void()> check;
    std::string sql;
    std::vector<core::SqlValue> args;
};

// The research engine's SQL that the navigation reads, installed by the
// engine (it ranks above this group) before it admits a selection.
struct ResearchSql {
    // The research context stage ",<name> AS (...)" over the key relation
    // `keys` (hand_row_id, player, event_index, stat_hit); strict for
    // schemas 4 and 5.
    std::function<std::string(const json& view, std::string_view keys, std::string_view name)> context;
    // The remaining-net expression over participant facts `p` and decision
    // facts `d`.
    std::string remaining_net;
};
void install_research(ResearchSql sql);

// An expression that is always 0 but reads the current decision's stored
// inputs: its remaining net and, when the research projection is ready and
// the schema is 2 or 3, its stored research context, which fails the
// statement when present but not valid JSON.
std::string context_read_guard(const json& view, std::string_view hand,
                               std::string_view player, std::string_view event);
// ",<name> AS (...)": the lineages of `source` with the guard added to
// root_hit at their current decision.
std::string checked_lineages_sql(const json& view, std::string_view source,
                                 std::string_view name);

struct Sql {
    std::string text;
    std::vector<core::SqlValue> args;
    std::string relation;  // the relation the text ends in
};

// The current decisions of `source` that pass `path` (and, for roots, the
// population): `prefix`_rows.
Sql filter_sql(const json& view, std::string_view source, const json& path, std::string_view prefix,
               std::string_view population = "opportunities", bool selection_only = false);

// One hop over the relation `nav_input` (nav_proof defined before it).
Sql stage_sql(const json& view, const json& stage, bool witnesses);

// Runs the walk once per view and stores `_navigation_roots_json`,
// `_navigation_lineages_json`, `_navigation_proof_json` (the choice-stream
// proof of the roots' hands, worked out once for every later statement),
// `_range_coverage`, `_holding_coverage` and `_depth_coverage` in it; a prepared view is left as it is. With `seeds`
// (lineages) the walk starts from those whose subject decision passes the
// first stage's path instead of from the view's population.
void prepare(const Engine& engine, json& view, bool root_bucket = false, bool witnesses = false,
             const json* seeds = nullptr);

// While one lives on this thread, walks store no proof of their hands and
// every statement works out its own: the differential tests' old road.
class ProveEveryStatement {
public:
    ProveEveryStatement();
    ProveEveryStatement(const ProveEveryStatement&) = delete;
    ProveEveryStatement& operator=(const ProveEveryStatement&) = delete;
    ~ProveEveryStatement();

private:
    bool before_;
};

// The final relations of a prepared view: nav_roots, nav_lineages,
// nav_proof, nav_current_keys, nav_current_full, analysis_rows (every
// current decision once, labelled) and, with `options`, nav_option0 to
// nav_option3. The text continues the view's chain; its values follow the
// view's. AnalyticsError "Successive navigation admission is missing" for a
// view that was not walked.
Sql compile(const json& view, bool options = false);

// Display references: `pointer_sql` of the decision_facts row (null when
// there is none; the aggressor only under the hand's choice-stream proof,
// so `nav_proof` must be in the statement), `event_sql` of a choice-stream
// row `alias`, and the steps of lineage `alias` expanded for display
// (events only under the proof). Each is a JSON value.
std::string pointer_sql(std::string_view hand, std::string_view player, std::string_view event);
std::string event_sql(std::string_view alias);
std::string expanded_steps_sql(std::string_view alias);
// The NavigationRootWitness of lineage `alias`; `prior_line`, when given,
// is the SQL of the root's prior-line witness (JSON text). The root's
// holding and depth witnesses are added by the page.
std::string root_witness_sql(const json& view, std::string_view alias, const std::string& prior_line = {});

// The navigation panels of a prepared view carrying a schema 2 to 5
// selection: the report's stages, its tail and their values.
spot_analysis::Aggregate aggregate_sql(const json& view);
// The navigation `spot_analysis` packet from the report's rows.
json packet(const json& view, const std::vector<spot_analysis::Row>& rows);

}  // namespace qm::spot_navigation
