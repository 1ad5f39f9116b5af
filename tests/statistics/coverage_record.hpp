#pragma once
// The CoverageRecord that coverage attaches, without kind or reason.

#include <nlohmann/json.hpp>

namespace qm::testing {

inline nlohmann::json coverage_record(const char* state, int total, int known, int pending, int unavailable) {
    return {{"version", 1},
            {"state", state},
            {"total_player_hands", total},
            {"known_player_hands", known},
            {"pending_player_hands", pending},
            {"unavailable_player_hands", unavailable}};
}

}  // namespace qm::testing
