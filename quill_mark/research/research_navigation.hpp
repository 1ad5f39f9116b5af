#pragma once
// The research engine's side of successive navigation: the context stage
// and remaining-net expression the walk reads, and the walk of a view that
// carries a selection of schema 2 to 5, on the engine's snapshot.

#include <string>
#include <string_view>

#include "quill_mark/research/stat_research.hpp"

namespace qm::research_navigation {

// Installs the engine's SQL into the navigation (idempotent).
void install();

// True when the view carries a selection of schema 2 to 5.
bool navigated(const stat_research::ResearchView& view);

// Walks the view once (see spot_navigation::prepare); nothing for a view
// without a successive selection.
void prepare(stat_research::StatResearch& research, stat_research::ResearchView& view, bool root_bucket = false,
             bool witnesses = false, const nlohmann::json* seeds = nullptr);

// The research context stage ",<name> AS (...)" of the key relation `keys`
// (hand_row_id, player, event_index, stat_hit), described as the view's
// roots are.
std::string context_sql(const nlohmann::json& view, std::string_view keys, std::string_view name);

}  // namespace qm::research_navigation
