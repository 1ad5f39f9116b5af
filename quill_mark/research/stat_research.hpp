#pragma once
// The research engine's admission: one request over one exact statistic
// revision, admitted on the caller's connection into a pinned view, the text
// of a chain of named stages (scope, evaluation, anchors, research_base, the
// root conditions, `research` last) with its bind values in text order.
// Readers append their own stages and one final SELECT; the stage names and
// the markers ",research AS (", ",research_base AS (" and
// ",context_population AS (" are a textual contract for the code that
// rewrites them. Admission runs no population statement.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/research/event_context.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/query_filters.hpp"

namespace qm::stat_research {

using json = nlohmann::json;

inline constexpr std::string_view COMPOSITION_DIMENSION = "holding_composition";
inline constexpr std::string_view CAUSAL_COMPOSITION_DIMENSION = "holding_composition_v1";

// The research dimensions (event_context::DIMENSIONS) and the causal
// composition dimension.
bool is_constraint_dimension(std::string_view id);

inline constexpr std::array<std::string_view, 37> CONTROLS = {
    "statistic_id", "version", "population", "decision", "facing", "round", "opponent", "opponent_basis",
    "dimension", "bucket", "dimension_only", "constraints", "group_limit", "group_offset", "group_search", "limit",
    "offset", "include_review", "prior_line", "holding_classifier", "holding_group", "matrix_selection",
    "holding_predicate", "holding_predicate_inspection", "numeric_constraints", "analysis_selection",
    "size_range_inspection", "holding_condition_inspection", "depth_condition_inspection", "sizing_dimension",
    "profile_selection", "expected_generation", "expected_causal_wager_generation", "expected_depth_generation",
    "expected_sizing_revision", "expected_dataset", "expected_database_epoch"};

inline constexpr std::array<std::string_view, 22> PRIOR_PREVIEW_CONTROLS = {
    "round", "facing", "version", "decision", "opponent", "population", "prior_line", "constraints",
    "preview_step", "statistic_id", "holding_group", "preview_limit", "opponent_basis", "preview_offset",
    "expected_dataset", "holding_classifier", "preview_classifier", "expected_generation", "numeric_constraints",
    "expected_database_epoch", "expected_causal_wager_generation", "profile_selection"};

inline constexpr int64_t MAX_GROUPS = 60;
inline constexpr std::size_t MAX_INTERSECTIONS = 12;
inline constexpr std::size_t MAX_INTERSECTION_TEXT = 30000;
inline constexpr std::size_t MAX_BUCKET = 2000;
inline constexpr std::size_t MAX_GROUP_SEARCH = 160;

// Research intersections: null or "" is none; a list (or its strict JSON
// text) of at most 12 {dimension, bucket}, each dimension once.
json constraints(const json& value);

// Which decision roots a statistic unit: the candidate decisions `d` of the
// unit row `e`, their priority (lower first), and the sentences carried as
// the view's basis and unit.
struct AnchorPolicy {
    std::string candidate;
    std::string priority = "0";
    std::string basis;
    std::string unit;
    bool per_decision = false;  // a decision statistic: each opportunity is its root
};

inline constexpr const char* PLAYER_HAND_ANCHORS = "player-hand anchors";
inline constexpr const char* DECISIONS_INSIDE = "decisions inside player-hands";

AnchorPolicy anchor(const json& definition);

// The candidate predicate of a built-in opening opportunity column
// `<key>_opportunity`, rebound from the participant to the unit row `e`.
std::string derived_anchor(std::string_view key);

// The admitted question: the stage chain and its binds, and every other
// member as a map that readers may extend while answering one request.
struct ResearchView {
    std::string sql;
    std::vector<core::SqlValue> args;
    json members = json::object();
};

struct PrepareOptions {
    bool reviewed_ownership = false;
    json identities = nullptr;
    // The unconditioned opportunity population: no decision context in the
    // evaluation and no root condition of the request.
    bool raw_context = false;
    json definition = nullptr;  // used instead of the stored revision
    json scope_options = nullptr;
    bool preview_prior = false;
};

class StatResearch {
public:
    using Check = std::function<void()>;
    using Row = std::map<std::string, core::SqlValue>;

    StatResearch(core::Connection& db, Check check = {});
    // The statistics engine calls back into this instance's check.
    StatResearch(const StatResearch&) = delete;
    StatResearch& operator=(const StatResearch&) = delete;
    virtual ~StatResearch() = default;

    // Admits one request; every refusal is an AnalyticsError unless stated.
    // The readers prepare through this, so a retrospective engine can put
    // its own population in place of the causal one.
    virtual ResearchView prepare(const json& params, const PrepareOptions& options = {});

    // Every read of the engine: the check before the statement and before
    // each row; the statement is closed on every path.
    std::vector<Row> rows(std::string_view sql, const std::vector<core::SqlValue>& args);

    // The caller's cancellation check.
    void check() const { run_check(); }
    core::Connection& db() { return *db_; }
    analytics::Analytics& engine() { return analytics_; }

private:
    void run_check() const;

    core::Connection* db_;
    Check check_;
    analytics::Analytics analytics_;
};

// A read value as JSON; a blob reads as null.
json value_json(const core::SqlValue& value);

// The earlier-holding choices of a view prepared with `preview_prior`: the
// admitted line must reach `step` and belong to the pinned pure-draw game of
// the request's filters (and to its own pin, if it has one); a line that
// reads prices needs the request's causal wager pin. Then the prior-line
// storage check, and the preview expression over the aliases
// "sample_event" and "h" (one JSON array per root), whose bind values are
// appended to `args`. The research preview that pages these choices is its
// caller. AnalyticsErrors with the preview's messages.
std::string earlier_holding_expression(core::Connection& db, const ResearchView& view, int64_t step,
                                       const json& pin, std::vector<core::SqlValue>& args);

// The witness partition of a view's outer root holding predicate over its
// roots of the view's population: {schema_version, unit "decisions",
// input_decisions and the match, nonmatch, indeterminate and unavailable
// counts}; null without an outer predicate. One statement.
json root_holding_coverage(StatResearch& research, const ResearchView& view);

// Steps 32 and 33 of admission on a view whose members are set: the
// connected selection admitted at step 10 (null for none, and then a range
// inspection is refused), its range inspection and the choice-stream
// readiness, then the sizing, stage-holding and event-depth admissions in
// that order. The view's support for connected analysis is checked with the
// selection at step 10.
void admit_stage_conditions(core::Connection& db, json& members, const json& selection);

}  // namespace qm::stat_research
