#pragma once
// Resource bounds that every validator and the import transaction apply
// before any replay state is built.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::reconstruction_limits {

inline constexpr int MAX_PLAYERS = 10;
inline constexpr int MAX_EVENTS_PER_HAND = 4096;
inline constexpr int MAX_PLAYER_FRAME_ENTRIES = 32768;
inline constexpr std::string_view RESOURCE_LIMIT_PREFIX = "Reconstruction resource limit: ";

// The refusal text for an oversized hand, or nothing. Other shape faults are
// left to the validators.
std::optional<std::string> preflight_error(const nlohmann::json& hand);

}  // namespace qm::reconstruction_limits
