#pragma once
// Literal half-open size ranges on the recorded event a connected-analysis
// stage targets: the same quantities as the sizing study, measured from
// integer facts and compared without division. Also the resolution of a
// stage condition's target event, which the holding and depth conditions
// share.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::analysis_size_ranges {

using nlohmann::json;

inline constexpr int64_t MAX_BPS = 1000000000;
inline constexpr int64_t MAX_COUNT = 4096;
inline constexpr std::size_t MAX_RANGES = 12;

// The canonical stage list (unchanged copies sorted by target and
// dimension), or AnalyticsError.
json normalize(const json& value, bool subject_only = false);

// Whether `current` keeps every saved range, equal or narrower.
bool extends(const json& current, const json& saved);

// The dimensions named by the size ranges of a selection of schema 3 to 5.
std::set<std::string> dimensions(const json& selection);

// A copy of a valid range rejection partition {stage_index, state}, or
// AnalyticsError "Choose one exact range rejection partition".
json normalize_inspection(const json& value, const json& selection);

// SQL for the target event index, target player and availability of one
// condition over a lineage row `alias`.
struct Target {
    std::string event;
    std::string player;
    std::string available;
};
Target target_event(const json& item, std::string_view alias = "a");

// One materialised stage `name` adding the measured columns of one
// dimension, each named `prefix` + state, numerator, denominator, count,
// stakes_field, stakes_digest. The source rows carry the decision columns
// the sizing terms read, `_range_target_available` and `_range_choice_known`.
// Rows outside `only` (an SQL condition; every row when empty) are left
// unmeasured, "unavailable".
std::string measurement_sql(const json& view, std::string_view source, std::string_view name,
                            std::string_view dimension, std::string_view prefix = "_range_",
                            std::string_view only = {});

// One RangeWitness from a measured row {state, numerator, denominator,
// count, stakes_field, stakes_digest, player, event_index}.
json evaluate(const json& item, const json& row);

// "nonmatch", then "not_applicable", then "unavailable", else "match".
using event_depth_conditions::combined;

// The stage's coverage receipt over the combined state of each input.
json coverage(int64_t stage, const json& ranges, const std::vector<std::string>& states);

// Line-explorer paths: for each dimension (sorted) a measurement stage
// "line_range_scalar<n>" over the previous one, then `name` adding
// `_range_measurements` {player, event_index, quantities: {dimension:
// [state, numerator, denominator, count, stakes_field, stakes_digest]}}.
std::string tree_measurements_sql(const json& view, std::string_view source, std::string_view name,
                                  const std::set<std::string>& dimensions);
// Subject-only ranges (JSON text accepted) against one measurements object
// (JSON text accepted): one witness per range, and their combined state.
json tree_witnesses(const json& ranges, const json& measurements);
std::string tree_state(const json& ranges, const json& measurements);

// The lineages (JSON objects of the lineage fields) that survive one
// stage's ranges, in input order, and the stage's receipt; one statement on
// the caller's snapshot for all lineages and ranges, `check` before it and
// before each row. Survivors match, or, with an inspection {stage_index,
// state}, are those rejected in that state. With `witnesses` each survivor's
// `range_witnesses` gains {stage_index, measurements}.
struct Filtered {
    json lineages = json::array();
    json receipt = nullptr;
};
Filtered filter_lineages(core::Connection& db, const std::function<void()>& check, const json& view,
                         const json& lineages, const json& ranges, int64_t stage, bool witnesses = false,
                         const json& inspection = nullptr);

}  // namespace qm::analysis_size_ranges
