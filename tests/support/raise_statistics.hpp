#pragma once
// The raise statistic of the note and depth tests and benchmarks: betting
// decisions of pure-draw hands, hit when they raise, optionally under a
// root-depth context whose one condition every known depth meets.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/event_depth.hpp"

namespace qm::testing {

inline const nlohmann::json ANY_DEPTH = nlohmann::json::array(
    {{{"field", "actor_spr"}, {"target", {{"kind", "subject"}}}, {"lower_bps", 0}, {"upper_bps", nullptr}}});

// Betting decisions, hit when they raise; a root-depth context over an
// empty base when `depth` is set.
inline nlohmann::json raise_statistic(const std::string& id, bool depth, nlohmann::json families = {"draw"}) {
    nlohmann::json out = {{"id", id},
                          {"name", id},
                          {"source", "decision"},
                          {"families", std::move(families)},
                          {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "draw"}}},
                          {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}};
    if (depth) {
        out["decision_context"] = {{"schema_version", 14},
                                   {"base_schema_version", 2},
                                   {"constraints", nlohmann::json::array()},
                                   {"depth_contract", event_depth_conditions::contract_pin()},
                                   {"pair_contract", analysis_depth_conditions::pair_contract()},
                                   {"depth_conditions", ANY_DEPTH}};
    }
    return out;
}

}  // namespace qm::testing
