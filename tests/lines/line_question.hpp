#pragma once
// A valid first-version line tendency question for one account, in fold
// mode, that the tests of this folder edit.

#include <string>

#include <nlohmann/json.hpp>

namespace qm::testing {

inline nlohmann::json line_question(const std::string& variant, const std::string& player, const std::string& epoch) {
    return {{"schema_version", 1},
            {"mode", "folds"},
            {"filters",
             {{"family", "draw"},
              {"variant", variant},
              {"ruleset_id", "legacy." + variant + ".v1"},
              {"currency", "USD"},
              {"unit_scale", 100}}},
            {"population", {{"kind", "account"}, {"room", "PokerStars"}, {"player", player}}},
            {"cutoff", nullptr},
            {"opponent_position", nullptr},
            {"min_samples", 1},
            {"sort", "frequency_desc"},
            {"limit", 25},
            {"offset", 0},
            {"selection", nullptr},
            {"expected_dataset", "user"},
            {"expected_database_epoch", epoch},
            {"expected_source_revision", nullptr},
            {"expected_summary_hash", nullptr}};
}

}  // namespace qm::testing
