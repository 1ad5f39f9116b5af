#pragma once
// The live opponents a research row recorded before its decision, decoded
// from the stored context the way a test states it.

#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::testing {

// The number of well-formed `opponent_prior_draws` entries, or -1 when the
// evidence is missing or malformed (never zero opponents).
inline int64_t recorded_opponents(const std::string& context, const std::string& actor) {
    const nlohmann::json parsed = nlohmann::json::parse(context, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("opponent_prior_draws")) return -1;
    const nlohmann::json& list = parsed["opponent_prior_draws"];
    if (!list.is_array() || list.size() > 63) return -1;
    std::set<std::string> players;
    for (const nlohmann::json& item : list) {
        if (!item.is_object() || !item.contains("player") || !item["player"].is_string() || !item.contains("draws") ||
            !item["draws"].is_array()) {
            return -1;
        }
        const std::string player = item["player"].get<std::string>();
        if (player.empty() || player == actor || !players.insert(player).second) return -1;
    }
    return static_cast<int64_t>(list.size());
}

}  // namespace qm::testing
