#pragma once
// The packet every sample page attaches to a returned hand to say at which
// recorded events its replay opens. One writer, so that every page keeps
// the same rules: one target per (player, event index), ascending event
// index then player, and a page refused rather than sent with two different
// targets for one event.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::replay_targets {

inline constexpr int64_t VERSION = 1;
inline constexpr const char* CONFLICT = "Two different replay targets name one recorded event";

struct Target {
    std::string player;
    int64_t event_index = 0;
    std::string kind;
    int64_t round = 0;
    int64_t amount = 0;
    std::optional<int64_t> draw_count;    // draws only
    std::optional<int64_t> source_order;
    bool operator==(const Target&) const = default;
};

// {version, hand_id, targets, complete}. Repeated identical targets are one;
// two different ones for a (player, event index) pair raise AnalyticsError
// CONFLICT. With no target `complete` is false whatever is passed.
nlohmann::json packet(int64_t hand_id, std::vector<Target> targets, bool complete);

}  // namespace qm::replay_targets
