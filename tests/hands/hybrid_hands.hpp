/*
 * Builds complete hand documents as json through a chainable builder. The constructor fills in the
 * header from a rule id and a seat list, and each helper then appends one or more events through a
 * single method that stamps kind, betting round and order. Call order is therefore event order.
 * Nothing here checks betting or card logic, so whoever writes a hand must keep stacks, pots and
 * cards consistent. Two ready-made hands at the end cover a split pot with one draw and a heads-up
 * hand with three.
 */
#pragma once
// Small schema-2 hands for hybrid replay tests, built in code so that each
// test shows the events it is about. Events get consecutive source_order
// values as they are added.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/hybrid_rules.hpp"

namespace hybrid_hands {

using nlohmann::json;

// Events refer to players by name, so the actor strings passed to the builder must match these
// names.
struct Seat {
    std::string name;
    int seat;
    long long stack;
};

class Hand {
public:
    // The default seats put Ann on the button, as button_seat is fixed at 1. The opening and
    // checks helpers name Ann and Bob directly, so they fit only a seat list with those two.
    explicit Hand(const char* rule, const std::vector<Seat>& seats = {{"Ann", 1, 1000}, {"Bob", 2, 1000}}) {
        json players = json::array();
        for (const auto& s : seats) players.push_back({{"name", s.name}, {"seat", s.seat}, {"stack", s.stack}});
        // An unknown id throws here, so a mistyped rule fails at construction and not later in a
        // replay.
        const auto& profile = qm::hybrid_rules::get_hybrid_rule(rule);
        hand = {{"schema_version", 2},
                {"family", "draw_community"},
                {"ruleset_id", rule},
                {"variant", std::string(profile.variant)},
                {"room", "TestRoom"},
                {"hand_id", "h-1"},
                {"timestamp", "2026-11-02T18:00:00Z"},
                {"table_name", "Table"},
                {"currency", "USD"},
                {"unit_scale", 100},
                {"betting", "limit"},
                {"small_blind", 1},
                {"big_blind", 2},
                {"button_seat", 1},
                {"players", players},
                {"events", json::array()},
                {"complete", true}};
    }

    // Adds one event in betting round `round`.
    Hand& add(const char* kind, int round, json fields = json::object()) {
        // These three keys overwrite any of the same name in the caller's fields.
        fields["kind"] = kind;
        fields["betting_round"] = round;
        // Read before the push, so the first event gets 1 and the one after three events gets 4.
        // Removing or inserting events in the document by hand does not renumber the rest.
        fields["source_order"] = static_cast<int>(hand["events"].size()) + 1;
        hand["events"].push_back(std::move(fields));
        return *this;
    }
    Hand& act(const char* kind, int round, const char* actor, json fields = json::object()) {
        fields["actor"] = actor;
        return add(kind, round, std::move(fields));
    }
    // The amount is what this event adds, not the player's total: in the opening Ann posts 1 and
    // then calls 1 to reach 2.
    Hand& pay(const char* kind, int round, const char* actor, long long amount) {
        return act(kind, round, actor, {{"amount", amount}});
    }
    Hand& board(int round, json cards) { return add("board", round, {{"cards", std::move(cards)}}); }
    Hand& round_end(int round) { return add("round_end", round); }
    // Without named discards the field is left out altogether, which records that the count was
    // seen but the cards were not. An empty array is not null and would be written.
    Hand& declare(int round, const char* actor, int count, int draw_round = 1, json discards = nullptr) {
        json fields = {{"draw_count", count}, {"draw_round", draw_round}};
        if (!discards.is_null()) fields["discard_cards"] = std::move(discards);
        return act("draw", round, actor, std::move(fields));
    }
    // Named cards plus the unknown count should equal the count declared for the same draw; a
    // player who drew none gets no replacement event.
    Hand& replace(int round, const char* actor, json cards, int unknown, int draw_round = 1) {
        return act("deal", round, actor,
                   {{"reason", "replacement"}, {"cards", std::move(cards)}, {"unknown_count", unknown},
                    {"draw_round", draw_round}});
    }
    Hand& draw_end(int round, int draw_round = 1) { return add("draw_end", round, {{"draw_round", draw_round}}); }
    Hand& show(int round, const char* actor, json cards) { return act("show", round, actor, {{"cards", std::move(cards)}}); }
    // Leaving out the component records a collection that is not tied to either half.
    Hand& collect(int round, const char* actor, long long amount, const char* component = nullptr) {
        json fields = {{"amount", amount}};
        if (component != nullptr) fields["component"] = component;
        return act("collect", round, actor, std::move(fields));
    }
    // Blinds 1 and 2, called and checked: 2 each in the pot.
    Hand& opening() {
        // Ann posts the small blind on the button and acts first here; on later streets Bob acts
        // first.
        return pay("post", 0, "Ann", 1).pay("post", 0, "Bob", 2).pay("call", 0, "Ann", 1).act("check", 0, "Bob").round_end(0);
    }
    // Both check a street and close it.
    Hand& checks(int round) { return act("check", round, "Bob").act("check", round, "Ann").round_end(round); }

    // Public so that a test can change header fields or events after building.
    json hand;
};

// Six-handed single draw: blinds, a raised flop, a draw with named discards
// and replacements, turn and river betting, two shows and split collections.
inline json six_handed_single_draw() {
    Hand h("drawmaha_high.swc.qm1", {{"P1", 1, 1000}, {"P2", 2, 1000}, {"P3", 3, 1000},
                                     {"P4", 4, 1000}, {"P5", 5, 1000}, {"P6", 6, 1000}});
    h.pay("post", 0, "P1", 1).pay("post", 0, "P2", 2);
    h.act("deal", 0, "P3", {{"reason", "initial"}, {"cards", {"Ah", "Ac", "Qd", "Jc", "4s"}}, {"unknown_count", 0}});
    h.pay("call", 0, "P3", 2).act("fold", 0, "P4").pay("call", 0, "P5", 2).act("fold", 0, "P6");
    h.pay("call", 0, "P1", 1).act("check", 0, "P2").round_end(0);
    h.board(1, {"As", "Kd", "7c"});
    h.act("check", 1, "P1").pay("bet", 1, "P2", 2).pay("call", 1, "P3", 2);
    // P5 has put nothing in on this street, so the amount and the raise_to level are both 4. P2
    // and P3 already have 2 in and call 2 more.
    h.act("raise", 1, "P5", {{"amount", 4}, {"raise_to", 4}}).act("fold", 1, "P1");
    h.pay("call", 1, "P2", 2).pay("call", 1, "P3", 2).round_end(1);
    // Three levels of knowledge: P2's two discards are unnamed, P3's is named, and P5 stands pat
    // and so is missing from the replacements.
    h.declare(1, "P2", 2).declare(1, "P3", 1, 1, {"4s"}).declare(1, "P5", 0);
    h.replace(1, "P2", json::array(), 2).replace(1, "P3", {"8c"}, 0).draw_end(1);
    h.board(2, {"2h"}).act("check", 2, "P2").pay("bet", 2, "P3", 4).pay("call", 2, "P5", 4).pay("call", 2, "P2", 4);
    h.round_end(2).board(3, {"9s"}).act("check", 3, "P2").act("check", 3, "P3").act("check", 3, "P5").round_end(3);
    // P3 shows the dealt hand with 4s exchanged for 8c. Aces with the board's As win the Omaha
    // half, while P5's tens and sixes beat the pair of aces in the draw half.
    h.show(3, "P3", {"Ah", "Ac", "Qd", "Jc", "8c"}).show(3, "P5", {"Th", "Tc", "6h", "6s", "3d"});
    // The pot is 8 before the flop, 12 on it and 12 on the turn: 32, split 16 and 16.
    h.collect(3, "P3", 16, "omaha_high").collect(3, "P5", 16, "draw_high");
    return h.hand;
}

// Heads-up triple draw whose every knowledge operation re-checks the trace.
inline json heads_up_triple_draw() {
    Hand h("drawmaha_high.barge_triple.qm1");
    h.act("deal", 0, "Ann", {{"reason", "initial"}, {"cards", {"Ah", "Ac", "Kh", "Qs", "Js"}}, {"unknown_count", 0}});
    h.opening().board(1, {"As", "Kd", "7c"});
    // In this profile the draw comes after the street's board and before its betting, so draw_end
    // precedes the bet, unlike the single-draw hand above.
    h.declare(1, "Bob", 2, 1, {"5d", "6d"}).declare(1, "Ann", 1, 1, {"Js"});
    h.replace(1, "Bob", json::array(), 2, 1).replace(1, "Ann", {"Jd"}, 0, 1).draw_end(1, 1);
    h.pay("bet", 1, "Bob", 2).pay("call", 1, "Ann", 2).round_end(1);
    h.board(2, {"2h"}).declare(2, "Bob", 1, 2, {"3d"}).declare(2, "Ann", 0, 2);
    h.replace(2, "Bob", {"4d"}, 0, 2).draw_end(2, 2).checks(2);
    h.board(3, {"9s"}).declare(3, "Bob", 1, 3).declare(3, "Ann", 0, 3).replace(3, "Bob", json::array(), 1, 3);
    // Ann shows the dealt cards with Js exchanged for Jd. The pot is 4 from the opening plus 2
    // each on the flop, and one collection takes all 8.
    h.draw_end(3, 3).checks(3).show(3, "Ann", {"Ah", "Ac", "Kh", "Qs", "Jd"}).collect(3, "Ann", 8);
    return h.hand;
}

}  // namespace hybrid_hands
