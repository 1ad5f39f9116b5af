#pragma once
// Named popups of a HUD profile and the ordered set of every statistic a
// profile selects. The popup record only routes statistics to what the HUD
// client shows; it never changes what is counted.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::hud_popups {

inline constexpr int SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_GROUPS = 20;
inline constexpr std::size_t MAX_PANELS = 20;
inline constexpr std::size_t MAX_POPUP_STATS = 40;
inline constexpr std::size_t MAX_PLACEMENTS = 400;
inline constexpr std::size_t MAX_SELECTED = 64;
inline constexpr std::size_t MAX_LABEL = 60;

// An object with exactly these members.
bool exact_fields(const nlohmann::json& value, std::initializer_list<const char*> keys);

// `[a-z][a-z0-9_]{0,79}`.
bool is_identifier(const nlohmann::json& value);

// Text of at most 60 code points without control characters (below 32 and
// 127 to 159); with `popup`, surrogate code points are refused too.
bool is_label(const nlohmann::json& value, bool popup = false);

// The profile's `stats`, then `popup_stats`, then every statistic of every
// popup section, each id at its first occurrence. Missing parts count as
// empty.
std::vector<std::string> ordered_ids(const nlohmann::json& profile);

// Null for null; otherwise the clean record {schema_version 1, groups,
// bindings} checked against the profile's main (`stats`) and default popup
// (`popup_stats`) lists. core::ValueError on the first failure.
nlohmann::json normalize(const nlohmann::json& value, const nlohmann::json& main, const nlohmann::json& popup);

}  // namespace qm::hud_popups
