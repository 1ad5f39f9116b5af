#pragma once
// The sizing cells of a walk: the current decisions of a connected
// navigation split by one recorded sizing quantity, with each cell's
// holdings, recorded big-blind cashflow and the joint patterns of the
// opponents' next episode and the subject's next betting choice. The cells
// describe the sample; the question and its rate stay the navigation's.

#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/spots/spot_analysis.hpp"

namespace qm::navigation_sizing {

using json = nlohmann::json;

// The stages to append after the navigation's compiled relations (they read
// nav_current_full with the dimension's bucket column, nav_lineages and
// nav_proof) and the union rows "sizing_coverage", "sizing_cell" and
// "sizing_pattern", each led by " UNION ALL ".
struct Aggregate {
    std::string stages;
    std::string tail;
};
Aggregate aggregate_sql(const json& view);

// The `analysis_sizing` packet from the report's rows, checked against the
// current decisions of the navigation packet `analysis`.
json packet(const json& view, const std::vector<spot_analysis::Row>& rows, const json& analysis);

}  // namespace qm::navigation_sizing
