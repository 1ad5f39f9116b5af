#pragma once
// Bounds of composed prior lines against one exact draw game.

#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::professional_context {

inline constexpr const char* GAME_EXCEEDED = "Composed conditions exceed the pinned pure-draw game";

// Raises AnalyticsError GAME_EXCEEDED when a composed line (bound
// opponents, with or without sequence guards) reaches a round, a draw count
// or a checked-through round that the game `variant` does not have. Checks
// nothing for a missing line, another schema or an unknown variant.
void validate_game(const nlohmann::json& line, std::string_view variant);

}  // namespace qm::professional_context
