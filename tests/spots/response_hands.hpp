#pragma once
// Seven small three-handed limit Five Card Draw hands, one per response
// episode: every opponent folds, a call then a raise, the same raise over
// an all-in bettor, two calls (twice, one copy for changed rows), a checked
// round, and a raise against one fold and one all-in blind.

#include <string>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"

namespace qm::testing {

inline const nlohmann::json ANN_WINS = show("Ann", {"Ah", "Ad", "Ks", "Kd", "2c"});
inline const nlohmann::json BOB_LOSES = show("Bob", {"Qc", "Jd", "9h", "7s", "3c"});
inline const nlohmann::json CY_LOSES = show("Cy", {"8c", "8d", "6h", "5s", "4c"});

// Three-handed limit Five Card Draw: Ann on the button, Bob and Cy in the
// blinds, Bob first after the draw.
inline nlohmann::json response_hand(const std::string& id, nlohmann::json events, long long bob = 100,
                                    long long cy = 100) {
    nlohmann::json out = draw_hand({{"Ann", 1}, {"Bob", 2, bob}, {"Cy", 3, cy}}, std::move(events), id);
    out["variant"] = "five_card_draw";
    return out;
}

// One account's exact game of these hands, as connected Research needs;
// `ruleset` is the stored hands' ruleset.
inline nlohmann::json response_game(const std::string& player, const std::string& ruleset) {
    return {{"player", player},   {"room", "PokerStars"}, {"variant", "five_card_draw"}, {"ruleset_id", ruleset},
            {"currency", "USD"},  {"unit_scale", 100},    {"betting", "limit"},          {"game_kind", "unknown"}};
}

inline nlohmann::json limped(nlohmann::json after) {
    nlohmann::json events = {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("call", "Ann", 2), ev("call", "Bob", 1),
                   ev("check", "Cy"),    phase(1),            drew("Bob", 0),      drew("Cy", 0),
                   drew("Ann", 0)};
    for (auto& event : after) events.push_back(event);
    return events;
}

inline nlohmann::json response_hands() {
    return nlohmann::json::array({
        response_hand("all-fold", {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Ann", 4), ev("fold", "Bob"),
                          ev("fold", "Cy"), ev("return", "Ann", 2), ev("collect", "Ann", 5)}),
        response_hand("call-raise", limped({ev("bet", "Bob", 2), ev("call", "Cy", 2), ev("raise", "Ann", 4), ev("call", "Bob", 2),
                                   ev("call", "Cy", 2), ANN_WINS, BOB_LOSES, CY_LOSES, ev("collect", "Ann", 18)})),
        response_hand("all-in-bettor", limped({ev("bet", "Bob", 2), ev("call", "Cy", 2), ev("raise", "Ann", 4),
                                      ev("call", "Cy", 2), ANN_WINS, BOB_LOSES, CY_LOSES, ev("collect", "Ann", 16)}),
             4),
        response_hand("two-calls", limped({ev("check", "Bob"), ev("check", "Cy"), ev("bet", "Ann", 2), ev("call", "Bob", 2),
                                  ev("call", "Cy", 2), ANN_WINS, BOB_LOSES, CY_LOSES, ev("collect", "Ann", 12)})),
        response_hand("short-call", limped({ev("check", "Bob"), ev("check", "Cy"), ev("bet", "Ann", 2), ev("call", "Bob", 2),
                                   ev("call", "Cy", 2), ANN_WINS, BOB_LOSES, CY_LOSES, ev("collect", "Ann", 12)})),
        response_hand("checked", limped({ev("check", "Bob"), ev("check", "Cy"), ev("check", "Ann"), ANN_WINS, BOB_LOSES,
                                CY_LOSES, ev("collect", "Ann", 6)})),
        response_hand("live-all-in", {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Ann", 4), ev("fold", "Bob"),
                             ev("return", "Ann", 2), phase(1), drew("Cy", 0), drew("Ann", 0), ANN_WINS, CY_LOSES,
                             ev("collect", "Ann", 5)},
             100, 2),
    });
}

}  // namespace qm::testing
