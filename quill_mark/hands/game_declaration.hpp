#pragma once
// The `game_context` record of a hand (cash game, tournament or unknown,
// with its tournament id and level) and the parser of the explicit,
// versioned declaration a canonical JSON hand may carry.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::game_declaration {

inline constexpr int CONTEXT_VERSION = 1;
inline constexpr size_t TOURNAMENT_ID_LIMIT = 160;
inline constexpr size_t LEVEL_LIMIT = 80;

inline constexpr const char* INVALID_ISSUE = "Game context metadata is invalid or contradicts the recorded source.";

// The `game_context` record.
struct GameContext {
    std::string kind = "unknown";  // "cash", "tournament" or "unknown"
    std::optional<std::string> tournament_id;
    std::optional<std::string> level;
    std::string basis = "unknown";  // "stars_header", "canonical" or "unknown"
    std::optional<std::string> issue;

    nlohmann::json to_json() const;
    bool operator==(const GameContext&) const = default;
};

// A refused declaration raises ValueError(INVALID_ISSUE).
GameContext parse_declaration(const nlohmann::json& value);

}  // namespace qm::game_declaration
