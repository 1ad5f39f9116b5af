#pragma once
// The read-only starter catalogue users copy HUD profiles from, and the
// exact game scopes per-game defaults may name. Both are fixed values
// computed on each call; nothing here writes.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::hud_presets {

inline constexpr int CATALOG_REVISION = 4;
inline constexpr int GENERATIONS = 3;
inline constexpr std::size_t MAX_GAME_DEFAULTS = 22;

// {schema_version 1, revision 4, presets (the 22 generation-1 presets in
// table order, then generation 2, then 3), current_preset_ids}.
const nlohmann::json& preset_catalog();

// The catalogue preset with this id (any generation), or null.
const nlohmann::json* find_preset(const nlohmann::json& preset_id);

// {schema_version 1, revision 1, scopes [{label, scope}]}: the pure draw
// games of the importable game list in its order, then every hybrid rule set
// sorted by id. ValueError when the game list breaks the catalogue's bounds.
nlohmann::json supported_game_scopes();

// The scope {family, variant, ruleset_id} as the compact array text
// [family, variant, ruleset_id] when it is an advertised exact scope, else
// ValueError "Choose an exact supported game scope" (wrong shape) or
// "Choose an advertised exact game scope".
std::string game_key(const nlohmann::json& scope);

// The game keys of every advertised scope.
bool is_advertised_key(const std::string& key);

}  // namespace qm::hud_presets
