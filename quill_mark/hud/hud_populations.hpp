#pragma once
// Person-alias populations of a HUD table: which seated accounts a profile
// that combines person aliases sums with the alias's other accounts in the
// same room, and one seat's counter read (its own account, or the summed
// accounts of its row). A seat's own name is never replaced; group aliases
// and members in other rooms never enter.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hud/hud_cache.hpp"

namespace qm::hud_populations {

inline constexpr std::size_t MAX_ROWS = 10;
inline constexpr std::size_t MAX_MEMBERS = 100;
inline constexpr std::size_t MAX_BYTES = 45000;

inline constexpr const char* LINEUP_CHANGED = "The table lineup changed; review its current HUD configuration";
inline constexpr const char* TOO_MANY =
    "This table has too many combined alias accounts; use an account-only HUD profile";

// {version 1, players: rows sorted by player}; `table` is a line-up row,
// carrying `players` for a replay table. Each row: player, alias_id,
// alias_revision, name, members (this room's, in the alias's order).
nlohmann::json populations(core::Connection& db, const nlohmann::json& table);

// The row of `player` in a manifest's `alias_populations`, or null.
nlohmann::json population(const nlohmann::json& manifest, const std::string& player);

// One seat's counter read of `ids`: its own account when `selected` is
// null, else the summed accounts of `selected`'s members.
nlohmann::json values(hud_cache::HudCache& cache, const nlohmann::json& ids, const nlohmann::json& scope,
                      const nlohmann::json& selected = nullptr, const nlohmann::json& versions = nullptr);

}  // namespace qm::hud_populations
