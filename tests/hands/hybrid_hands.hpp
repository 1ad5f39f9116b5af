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

struct Seat {
    std::string name;
    int seat;
    long long stack;
};

class Hand {
public:
    explicit Hand(const char* rule, const std::vector<Seat>& seats = {{"Ann", 1, 1000}, {"Bob", 2, 1000}}) {
        json players = json::array();
        for (const auto& s : seats) players.push_back({{"name", s.name}, {"seat", s.seat}, {"stack", s.stack}});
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
        fields["kind"] = kind;
        fields["betting_round"] = round;
        fields["source_order"] = static_cast<int>(hand["events"].size()) + 1;
        hand["events"].push_back(std::move(fields));
        return *this;
    }
    Hand& act(const char* kind, int round, const char* actor, json fields = json::object()) {
        fields["actor"] = actor;
        return add(kind, round, std::move(fields));
    }
    Hand& pay(const char* kind, int round, const char* actor, long long amount) {
        return act(kind, round, actor, {{"amount", amount}});
    }
    Hand& board(int round, json cards) { return add("board", round, {{"cards", std::move(cards)}}); }
    Hand& round_end(int round) { return add("round_end", round); }
    Hand& declare(int round, const char* actor, int count, int draw_round = 1, json discards = nullptr) {
        json fields = {{"draw_count", count}, {"draw_round", draw_round}};
        if (!discards.is_null()) fields["discard_cards"] = std::move(discards);
        return act("draw", round, actor, std::move(fields));
    }
    Hand& replace(int round, const char* actor, json cards, int unknown, int draw_round = 1) {
        return act("deal", round, actor,
                   {{"reason", "replacement"}, {"cards", std::move(cards)}, {"unknown_count", unknown},
                    {"draw_round", draw_round}});
    }
    Hand& draw_end(int round, int draw_round = 1) { return add("draw_end", round, {{"draw_round", draw_round}}); }
    Hand& show(int round, const char* actor, json cards) { return act("show", round, actor, {{"cards", std::move(cards)}}); }
    Hand& collect(int round, const char* actor, long long amount, const char* component = nullptr) {
        json fields = {{"amount", amount}};
        if (component != nullptr) fields["component"] = component;
        return act("collect", round, actor, std::move(fields));
    }
    // Blinds 1 and 2, called and checked: 2 each in the pot.
    Hand& opening() {
        return pay("post", 0, "Ann", 1).pay("post", 0, "Bob", 2).pay("call", 0, "Ann", 1).act("check", 0, "Bob").round_end(0);
    }
    // Both check a street and close it.
    Hand& checks(int round) { return act("check", round, "Bob").act("check", round, "Ann").round_end(round); }

    json hand;
};

}  // namespace hybrid_hands
