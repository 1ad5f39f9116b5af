/*
 * Builds hands as JSON values for the storage tests, from seats and a list of events. The event
 * helpers make single entries, draw_hand wraps them in the header fields of a schema-1 hand, and
 * two of the ready-made hands pass it fixed lines of play whose amounts add up. The hybrid hand is
 * written out whole because its schema-2 header differs. No state is shared, so a test may change
 * a returned hand freely.
 */
#pragma once
// Small canonical hands built in code for the storage tests.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::testing {

// The defaults let a seat be written as {"Ann", 1}: a stack of 100, not sitting out.
struct SeatSpec {
    std::string name;
    int seat;
    long long stack = 100;
    bool sitting_out = false;
};

// A complete schema-1 Triple Draw 2-7 hand with the given players and
// events; big blind 2, button on seat 1.
inline nlohmann::json draw_hand(const std::vector<SeatSpec>& seats, nlohmann::json events,
                                const std::string& hand_id = "1001") {
    // Starting from an array keeps players an empty list, not null, when no seats are given.
    nlohmann::json players = nlohmann::json::array();
    for (const auto& s : seats) {
        nlohmann::json player = {{"name", s.name}, {"seat", s.seat}, {"stack", s.stack}};
        // Written only when true, so an ordinary player has no such member at all.
        if (s.sitting_out) player["sitting_out"] = true;
        players.push_back(player);
    }
    return {{"schema_version", 1},
            {"hand_id", hand_id},
            {"room", "PokerStars"},
            {"variant", "deuce_triple"},
            {"timestamp", "2024-05-01T12:00:00Z"},
            {"table_name", "Alpha"},
            {"betting", "limit"},
            {"currency", "USD"},
            {"unit_scale", 100},
            {"small_blind", 1},
            {"big_blind", 2},
            {"button_seat", 1},
            {"hero", "Ann"},
            {"players", players},
            {"events", std::move(events)},
            {"complete", true}};
}

// A negative amount means none: ev("check", "Bob") has no amount member, while an amount of 0 is
// written.
inline nlohmann::json ev(const std::string& kind, const std::string& actor, long long amount = -1) {
    nlohmann::json event = {{"kind", kind}, {"actor", actor}};
    if (amount >= 0) event["amount"] = amount;
    return event;
}

inline nlohmann::json phase(int number) {
    return {{"kind", "phase"}, {"phase", number}};
}

// Carries no phase; the schema-1 hands below write their draws with one themselves.
inline nlohmann::json draw(const std::string& actor, int count) {
    return {{"kind", "draw"}, {"actor", actor}, {"draw_count", count}};
}

// The worked three-player hand: blinds 1 and 2, a raise to 4 and two calls,
// one draw round, then Ann bets, Bob folds, Cy calls and Ann collects.
inline nlohmann::json three_player_hand(const std::string& hand_id = "1001") {
    // Calls give the chips added: Bob's 3 brings his blind of 1 to 4 and Cy's 2 brings 2 to 4, so
    // the first round holds 12. After the draws Cy puts in 2, Ann 4 and Cy 2 more, which makes the
    // 20 that Ann collects.
    return draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}},
                     {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Ann", 4), ev("call", "Bob", 3),
                      ev("call", "Cy", 2), phase(1), nlohmann::json{{"kind", "draw"}, {"actor", "Bob"},
                                                                    {"draw_count", 2}, {"phase", 1}},
                      nlohmann::json{{"kind", "draw"}, {"actor", "Cy"}, {"draw_count", 0}, {"phase", 1}},
                      nlohmann::json{{"kind", "draw"}, {"actor", "Ann"}, {"draw_count", 1}, {"phase", 1}},
                      ev("check", "Bob"), ev("bet", "Cy", 2), ev("raise", "Ann", 4), ev("fold", "Bob"),
                      ev("call", "Cy", 2), ev("show", "Ann"), ev("collect", "Ann", 20)},
                     hand_id);
}

// A three-handed hand that replays as complete: one draw, then Ann's bet
// takes the pot uncontested.
inline nlohmann::json replayable_hand(const std::string& hand_id) {
    auto drew = [](const std::string& actor, int count) {
        return nlohmann::json{{"kind", "draw"}, {"actor", actor}, {"draw_count", count}, {"phase", 1}};
    };
    // Three players at 4 each make 12. Ann's last bet of 2 is not called, so the return event
    // gives it back and she collects 12, not 14.
    return draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}},
                     {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Ann", 4), ev("call", "Bob", 3),
                      ev("call", "Cy", 2), phase(1), drew("Bob", 2), drew("Cy", 0), drew("Ann", 1),
                      ev("check", "Bob"), ev("check", "Cy"), ev("bet", "Ann", 2), ev("fold", "Bob"),
                      ev("fold", "Cy"), ev("return", "Ann", 2), ev("collect", "Ann", 12)},
                     hand_id);
}

// A pot-limit hybrid hand: A raises in betting round 0, B calls.
inline nlohmann::json hybrid_hand() {
    // The raise amount is what the player adds: A's post of 1 and raise of 5 make 6, matched by
    // B's 2 and 4. Only the first post and the draw name a betting_round; the events between leave
    // it out, while source_order numbers all five without gaps. The hand stops at B's draw, with
    // no collect event and no complete member.
    return {{"schema_version", 2},
            {"family", "draw_community"},
            {"variant", "drawmaha_high"},
            {"ruleset_id", "drawmaha_high.barge.qm1"},
            {"room", "Club"},
            {"hand_id", "h1"},
            {"timestamp", "2024-05-01T12:00:00+00:00"},
            {"table_name", "T"},
            {"betting", "pot_limit"},
            {"currency", "CHIPS"},
            {"unit_scale", 1},
            {"big_blind", 2},
            {"button_seat", 1},
            {"players", nlohmann::json::array({{{"name", "A"}, {"seat", 1}, {"stack", 50}},
                                     {{"name", "B"}, {"seat", 2}, {"stack", 50}}})},
            {"events", nlohmann::json::array({
                           {{"kind", "post"}, {"actor", "A"}, {"amount", 1}, {"betting_round", 0}, {"source_order", 1}},
                           {{"kind", "post"}, {"actor", "B"}, {"amount", 2}, {"source_order", 2}},
                           {{"kind", "raise"}, {"actor", "A"}, {"amount", 5}, {"source_order", 3}},
                           {{"kind", "call"}, {"actor", "B"}, {"amount", 4}, {"source_order", 4}},
                           {{"kind", "draw"}, {"actor", "B"}, {"draw_count", 2}, {"betting_round", 1},
                            {"draw_round", 1}, {"source_order", 5}},
                       })}};
}

}  // namespace qm::testing
