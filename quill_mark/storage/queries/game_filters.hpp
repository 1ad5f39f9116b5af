#pragma once
// Game-kind filters: select hands by their recorded game context (cash,
// tournament, optionally one exact tournament, or unknown). No game filter
// means the whole history and references no context storage.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/queries/stakes_filters.hpp"

namespace qm::game_filters {

inline constexpr std::array<std::string_view, 2> GAME_FILTER_KEYS = {"game_kind", "tournament_id"};
inline constexpr int REPORT_FILTER_VERSION = 6;

struct GameFilter {
    std::string game_kind;      // "", "cash", "tournament" or "unknown"; "" is no filter
    std::string tournament_id;  // "" when absent; kept exactly as received
    bool operator==(const GameFilter&) const = default;
};

// `values` is null or a filter map with the keys "game_kind",
// "tournament_id" and "room" (missing or null read as the empty text).
GameFilter parse_game_filters(const nlohmann::json& values);

bool game_filter_active(const GameFilter& filters);

// A correlated predicate over hand_game_context for the hand row under
// `hand_alias`; empty when no game filter is active.
stakes_filters::SqlPredicate compile_game_filter(const GameFilter& filters, std::string_view hand_alias = "h");
stakes_filters::SqlPredicate compile_game_filter(const nlohmann::json& values, std::string_view hand_alias = "h");

// Read-only admission on the caller's snapshot: the stakes filter's storage,
// then, with an active game filter, the context storage.
void assert_game_filter_storage(core::Connection& db, const nlohmann::json& filters,
                                const std::function<void()>& check = {});

}  // namespace qm::game_filters
