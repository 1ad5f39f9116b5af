#pragma once
// The research question a statistic-research note saves, selection schema
// 8: the population, selectors, dimension and bucket of the question, its
// intersections, its schema-4 prior line and its root holding condition.
// Transient paging and projection state never belongs to it.

#include <nlohmann/json.hpp>

namespace qm::research_notes {

// The clean selection; ValueError for its own refusals, the readers' errors
// (AnalyticsError where they raise it) unchanged.
nlohmann::json normalize_note8(const nlohmann::json& value);

}  // namespace qm::research_notes
