#pragma once
// Small no-limit Five Card Draw hands for the sizing reports: Ann folds
// first, Bob (small blind, first to act after the draw) and Cy (big blind)
// play it out; two more hands see the draw three-handed.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"

namespace qm::testing {

inline nlohmann::json deal(const std::string& actor, std::vector<std::string> cards) {
    return {{"kind", "deal"}, {"actor", actor}, {"cards", std::move(cards)}};
}

// `dealt` (Cy's cards when given) comes right after the blinds; `draws` are
// Bob's and Cy's counts; `after` is the final round.
inline nlohmann::json duel(const std::string& id, const std::vector<std::string>& dealt, int bob_draw, int cy_draw, nlohmann::json after,
          long long bob_stack = 100) {
    nlohmann::json events = {ev("post", "Bob", 1), ev("post", "Cy", 2)};
    if (!dealt.empty()) events.push_back(deal("Cy", dealt));
    for (const nlohmann::json& e : {ev("fold", "Ann"), ev("call", "Bob", 1), ev("check", "Cy"), phase(1), drew("Bob", bob_draw),
                          drew("Cy", cy_draw)}) {
        events.push_back(e);
    }
    for (auto& e : after) events.push_back(e);
    nlohmann::json hand = qm::testing::draw_hand({{"Ann", 1}, {"Bob", 2, bob_stack}, {"Cy", 3}}, std::move(events), id);
    hand["variant"] = "five_card_draw";
    hand["betting"] = "no_limit";
    hand["hero"] = "Cy";
    return hand;
}

inline const std::vector<std::string> TENS = {"Ts", "Th", "4d", "3c", "2s"};
inline const std::vector<std::string> NINES = {"9s", "9h", "4d", "3c", "2s"};

// Cy's pat tens bet half the pot after Bob's check; Bob folds.
inline nlohmann::json value_bet(const std::string& id) {
    return duel(id, TENS, 2, 0, {ev("check", "Bob"), ev("bet", "Cy", 2), ev("fold", "Bob"), ev("return", "Cy", 2),
                                 ev("collect", "Cy", 4)});
}

inline nlohmann::json fixture_sizing_hands() {
    return nlohmann::json::array({
        value_bet("value"),
        // Pat nines bet the pot after Bob's check; Bob calls and loses.
        duel("bluff", NINES, 1, 0,
             {ev("check", "Bob"), ev("bet", "Cy", 4), ev("call", "Bob", 4), show("Cy", NINES),
              show("Bob", {"Kc", "Qd", "8h", "6s", "5c"}), ev("collect", "Cy", 12)}),
        // Cy drew one unseen card: partial before the bet, shown unchanged.
        duel("shown", {"Ts", "Th", "4d", "3c", "Ks"}, 2, 1,
             {ev("check", "Bob"), ev("bet", "Cy", 8), ev("call", "Bob", 8), show("Cy", TENS),
              show("Bob", {"Kc", "Qd", "8h", "6s", "5c"}), ev("collect", "Cy", 20)}),
        // Bob bets first, Cy raises, Bob folds.
        duel("raise", {}, 0, 0,
             {ev("bet", "Bob", 2), ev("raise", "Cy", 6), ev("fold", "Bob"), ev("return", "Cy", 4),
              ev("collect", "Cy", 8)}),
        // Bob checks, Cy bets, Bob check-raises, Cy folds.
        duel("check-raise", {}, 3, 0,
             {ev("check", "Bob"), ev("bet", "Cy", 2), ev("raise", "Bob", 8), ev("fold", "Cy"), ev("return", "Bob", 6),
              ev("collect", "Bob", 8)}),
        // Bob has 8 behind when Cy bets 20: his call is capped.
        duel("capped", {}, 0, 0,
             {ev("check", "Bob"), ev("bet", "Cy", 20), ev("call", "Bob", 8), ev("return", "Cy", 12),
              show("Cy", TENS), show("Bob", {"Kc", "Qd", "8h", "6s", "5c"}), ev("collect", "Cy", 20)},
             10),
    });
}

// Three see the draw: Bob folds, then Cy bets into Ann alone (no check
// before it), or Ann checks and Cy bets into two.
inline nlohmann::json three_way(const std::string& id, bool bob_folds) {
    nlohmann::json events = {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("call", "Ann", 2), ev("call", "Bob", 1),
                   ev("check", "Cy"),    phase(1),            drew("Bob", 0),      drew("Cy", 0),
                   drew("Ann", 0)};
    const nlohmann::json after = bob_folds
                           ? nlohmann::json{ev("fold", "Bob"), ev("bet", "Cy", 2), ev("fold", "Ann"), ev("return", "Cy", 2),
                                  ev("collect", "Cy", 6)}
                           : nlohmann::json{ev("check", "Bob"), ev("bet", "Cy", 2), ev("fold", "Ann"), ev("fold", "Bob"),
                                  ev("return", "Cy", 2), ev("collect", "Cy", 6)};
    for (const auto& e : after) events.push_back(e);
    nlohmann::json hand = qm::testing::draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}}, std::move(events), id);
    hand["variant"] = "five_card_draw";
    hand["betting"] = "no_limit";
    return hand;
}

}  // namespace qm::testing
