#pragma once
// The closed research question of a Saved Research draft card: one club
// account (or, with an empty player, a group) in limit deuce-to-seven
// triple draw cash games, before the decision, without refinements; and a
// card of one account's post-draw bets over the response hands.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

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

// The response hands' game (limit Five Card Draw at PokerStars) for one
// account; `whole` adds the betting structure and the hands' unknown game
// kind, which a saved question names too.
inline nlohmann::json response_filters(const std::string& player, bool whole = false) {
    nlohmann::json filters = {{"room", "PokerStars"},  {"family", "draw"},   {"variant", "five_card_draw"},
                              {"ruleset_id", "legacy.five_card_draw.v1"},     {"currency", "USD"},
                              {"unit_scale", 100},      {"player", player}};
    if (whole) filters.update({{"betting", "limit"}, {"game_kind", "unknown"}});
    return query_filters::QueryFilters::parse(filters).to_json();
}

// A draft card of `player`'s opportunities to bet after the draw over the
// response hands; `definition` is the body of "bet_no_bet_draw_1".
inline nlohmann::json response_card(const std::string& player, const nlohmann::json& definition) {
    nlohmann::json card = workbook_question(player);
    card.update({{"filters", response_filters(player, true)},
                 {"key", "a"},
                 {"label", player + " bets"},
                 {"definition",
                  {{"id", "bet_no_bet_draw_1"},
                   {"version", definition["version"]},
                   {"definition_hash", hud_manifest::canonical_hash(definition)}}},
                 {"population", {{"kind", "account"}, {"room", "PokerStars"}, {"player", player}}},
                 {"presentation",
                  {{"metric", "observations"}, {"dimension", "holding"}, {"group_limit", 10},
                   {"samples_mode", "opportunities"}}}});
    return card;
}

}  // namespace qm::testing
