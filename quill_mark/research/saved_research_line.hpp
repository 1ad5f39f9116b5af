#pragma once
// A saved Research line: one connected-analysis selection kept beside a
// saved question, with the panel it was read in and an optional sizing
// quantity. Only semantic selectors are kept; every run resolves them on
// its own snapshot. A later run may narrow or prolong the line, never
// widen or replace it.

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::saved_research_line {

using json = nlohmann::json;

inline constexpr std::array<std::string_view, 5> PANELS = {"actions", "holdings", "after", "outcomes", "sizes"};
inline constexpr const char* WIDENED = "A saved Research line cannot be widened or replaced; return to its saved prefix";

// The checked line with its selection normalised; AnalyticsError otherwise.
json normalize(const json& value, const json& holding_basis = "before_decision");

// True when `selection` (already normalised) only narrows or prolongs
// `saved`; never raises.
bool extends(const json& selection, const json& saved);

// A copy of the run's view whose `analysis_selection` is the admitted
// extension of the line (the saved selection when the view has none) and
// whose `sizing_dimension` falls back to the line's.
json apply(const json& view, const json& recipe, const json& holding_basis = "before_decision");

}  // namespace qm::saved_research_line
