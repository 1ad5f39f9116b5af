#pragma once
// The closed research question of a Saved Research draft card: one club
// account (or, with an empty player, a group) in limit deuce-to-seven
// triple draw cash games, before the decision, without refinements.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/query_filters.hpp"

namespace qm::testing {

inline nlohmann::json workbook_filters(const std::string& player = "Ann") {
    return query_filters::QueryFilters::parse(nlohmann::json{{"room", "Club"},
                                                             {"family", "draw"},
                                                             {"variant", "deuce_triple"},
                                                             {"ruleset_id", "legacy.deuce_triple.v1"},
                                                             {"currency", "USD"},
                                                             {"unit_scale", 100},
                                                             {"betting", "limit"},
                                                             {"game_kind", "cash"},
                                                             {"player", player}})
        .to_json();
}

inline nlohmann::json workbook_question(const std::string& player = "Ann") {
    return {{"filters", workbook_filters(player)},
            {"controls",
             {{"round", nullptr},
              {"facing", "any"},
              {"decision", "all"},
              {"opponent", "any"},
              {"population", "opportunities"},
              {"opponent_basis", "aggressor"}}},
            {"prior_line", nullptr},
            {"constraints", nlohmann::json::array()},
            {"holding_basis", "before_decision"},
            {"numeric_constraints", nlohmann::json::array()},
            {"retrospective_selection", nullptr}};
}

}  // namespace qm::testing
