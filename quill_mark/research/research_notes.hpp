#pragma once
// The research question a statistic-research note saves, selection schema
// 8: the population, selectors, dimension and bucket of the question, its
// intersections, its schema-4 prior line and its root holding condition.
// Transient paging and projection state never belongs to it.

#include <nlohmann/json.hpp>

namespace qm::research_notes {

// What every note selection shares, checked in order and rebuilt: the
// selectors, the round, the dimension and bucket, and the intersections,
// with the value's schema number.
nlohmann::json selection_base(const nlohmann::json& value);

// The root holding members into `clean` (whose intersections are clean):
// causal intersections exactly with a classifier pin, never a pin with a
// group, each normalised and every causal bucket a known label of the pin.
void root_holding(const nlohmann::json& value, nlohmann::json& clean);

// A prior line's classifier pin, when it has one, must be the root
// classifier and the root group's classifier where present.
void same_pin(const nlohmann::json& clean, const nlohmann::json& line);

// The clean selection; ValueError for its own refusals, the readers' errors
// (AnalyticsError where they raise it) unchanged.
nlohmann::json normalize_note8(const nlohmann::json& value);

}  // namespace qm::research_notes
