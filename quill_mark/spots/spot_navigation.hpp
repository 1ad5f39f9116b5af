#pragma once
// Successive recorded-event navigation (analysis selections of schemas 2 to
// 5): where spot analysis hands those selections over.

#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/spots/spot_analysis.hpp"

namespace qm::spot_navigation {

// Validates a schema 2 to 5 selection object and returns its deep copy.
nlohmann::json normalize(const nlohmann::json& selection);

// The navigation panels of a view carrying a schema 2 to 5 selection.
spot_analysis::Aggregate aggregate_sql(const nlohmann::json& view);
nlohmann::json packet(const nlohmann::json& view, const std::vector<spot_analysis::Row>& rows);

}  // namespace qm::spot_navigation
