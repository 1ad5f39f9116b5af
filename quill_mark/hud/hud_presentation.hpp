#pragma once
// The HUD appearance record of a profile: grid, sections, labels, colour
// thresholds, decimals and minimum samples. It shapes what the client shows
// and never selects sample data.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::hud_presentation {

inline constexpr std::size_t MAX_SECTIONS = 20;
inline constexpr double THRESHOLD_LIMIT = 1000000000.0;

// Null for null; otherwise the clean record {schema_version, columns,
// font_size, main_panels, popup_panels, statistics}. `main` and `popup` are
// the profile's `stats` and `popup_stats`; `extra` further selected ids that
// may carry a style; `units` maps an id to its unit (signed thresholds only
// for "percentage_points" under schema 2). core::ValueError on the first
// failure.
nlohmann::json normalize(const nlohmann::json& value, const nlohmann::json& main, const nlohmann::json& popup,
                         const std::vector<std::string>& extra, const std::map<std::string, std::string>& units);

}  // namespace qm::hud_presentation
