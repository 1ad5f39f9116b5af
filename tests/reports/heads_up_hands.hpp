#pragma once
// Small five-card draw hands for the results tests: heads-up between Ann
// (button, small blind) and Bob, or three-handed with Cy, imported as JSON.

#include <string>

#include <nlohmann/json.hpp>

#include "storage/hand_fixture.hpp"

namespace qm::testing {

inline nlohmann::json cards_of(const char* a, const char* b, const char* c, const char* d, const char* e) {
    return nlohmann::json::array({a, b, c, d, e});
}

inline nlohmann::json shows(const std::string& actor, nlohmann::json cards) {
    return {{"kind", "show"}, {"actor", actor}, {"cards", std::move(cards)}};
}

inline nlohmann::json at_time(nlohmann::json hand, int minute) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-05-%02dT%02d:%02d:00Z", 1 + minute / 1440, (minute / 60) % 24, minute % 60);
    hand["timestamp"] = stamp;
    hand["variant"] = "five_card_draw";
    return hand;
}

// Ann bets after the draw. Bob folds (and Ann may show anyway) or calls and
// both show, Ann's seven-high winning.
inline nlohmann::json heads_up(const std::string& id, int minute, bool bob_folds, bool ann_shows = false) {
    nlohmann::json events = {ev("post", "Ann", 1), ev("post", "Bob", 2), ev("call", "Ann", 1), ev("check", "Bob"),
                             phase(1),
                             {{"kind", "draw"}, {"actor", "Bob"}, {"draw_count", 1}, {"phase", 1}},
                             {{"kind", "draw"}, {"actor", "Ann"}, {"draw_count", 1}, {"phase", 1}},
                             ev("check", "Bob"), ev("bet", "Ann", 2)};
    if (bob_folds) {
        events.push_back(ev("fold", "Bob"));
        events.push_back(ev("return", "Ann", 2));
        if (ann_shows) events.push_back(shows("Ann", cards_of("7c", "5s", "4h", "3d", "2c")));
        events.push_back(ev("collect", "Ann", 4));
    } else {
        events.push_back(ev("call", "Bob", 2));
        events.push_back(shows("Ann", cards_of("7c", "5s", "4h", "3d", "2c")));
        events.push_back(shows("Bob", cards_of("Kc", "Ks", "Qh", "Jd", "9c")));
        events.push_back(ev("collect", "Ann", 8));
    }
    return at_time(draw_hand({{"Ann", 1}, {"Bob", 2}}, events, id), minute);
}

// Ann folds her small blind: Bob takes 1.
inline nlohmann::json folded_blind(const std::string& id, int minute) {
    return at_time(draw_hand({{"Ann", 1}, {"Bob", 2}},
                             {ev("post", "Ann", 1), ev("post", "Bob", 2), ev("fold", "Ann"), ev("return", "Bob", 1),
                              ev("collect", "Bob", 2)},
                             id),
                   minute);
}

}  // namespace qm::testing
