/*
 * Builds canonical hands as JSON values for replay tests. table gives the hand's fixed members
 * with an empty event list, and the small event builders, which all but phase go through ev, make
 * the entries to put in it. showdown_hand joins these into one finished hand. Tests may edit the
 * returned values freely, but those that address events by position depend on the order laid down
 * here.
 */
#pragma once
// Small canonical hands for replay tests, built in code so that each test
// shows the events it is about.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace replay_hands {

using nlohmann::json;

struct Seat {
    std::string name;
    int seat;
    long long stack;
};

// A limit 2-7 triple draw table with blinds 10/20, complete unless changed.
inline json table(const std::vector<Seat>& seats = {{"Ann", 1, 1000}, {"Bob", 2, 1000}, {"Cy", 3, 1000}},
                  const char* variant = "deuce_triple") {
    json players = json::array();
    for (const auto& s : seats) players.push_back({{"name", s.name}, {"seat", s.seat}, {"stack", s.stack}});
    return {{"schema_version", 1},   {"hand_id", "1001"},      {"room", "TestRoom"},
            {"variant", variant},    {"timestamp", "2024-03-01T12:00:00Z"},
            {"table_name", "Table"}, {"betting", "limit"},     {"currency", "USD"},
            {"unit_scale", 100},     {"small_blind", 10},      {"big_blind", 20},
            {"button_seat", 1},      {"players", players},     {"events", json::array()},
            {"complete", true}};
}

// Extra members are written after kind and actor, so an entry with either of those names replaces
// it.
inline json ev(const char* kind, const char* actor, json extra = json::object()) {
    json e = {{"kind", kind}, {"actor", actor}};
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
}
inline json pay(const char* kind, const char* actor, long long amount, json extra = json::object()) {
    // Set after the caller's extras, so the amount argument wins over an "amount" among them.
    extra["amount"] = amount;
    return ev(kind, actor, extra);
}
inline json phase(int n) { return {{"kind", "phase"}, {"phase", n}}; }
inline json cards(const char* kind, const char* actor, std::vector<std::string> held) {
    return ev(kind, actor, {{"cards", held}});
}
inline json draw(const char* actor, int count, json extra = json::object()) {
    extra["draw_count"] = count;
    return ev("draw", actor, extra);
}

// The posts match the default table: the button is at Ann's seat 1, so Bob in seat 2 posts 10 and
// Cy in seat 3 posts 20.
inline std::vector<json> blinds() {
    return {pay("post", "Bob", 10, {{"post_type", "small blind"}}), pay("post", "Cy", 20, {{"post_type", "big blind"}})};
}

inline std::vector<json> concat_events(const std::vector<std::vector<json>>& parts) {
    std::vector<json> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A whole complete hand: Ann (hero) wins a three-way limit triple draw at
// showdown against Cy after Bob folds on the first draw.
inline json showdown_hand() {
    json hand = table();
    hand["hero"] = "Ann";
    hand["rake"] = 5;
    hand["reported_total"] = 260;
    std::vector<json> events = blinds();
    // The chips add up to the totals above: 20 from each of three players makes 60, Cy's bet and
    // Ann's call make 100, and 80 from each in the last round makes 260. Less the rake of 5, Ann
    // collects 255. Her raise has equal amount and raise_to because she had put nothing in that
    // round.
    const std::vector<json> rest{
        cards("deal", "Ann", {"7c", "5d", "4h", "3s", "9c"}),
        pay("call", "Ann", 20),
        pay("call", "Bob", 10),
        ev("check", "Cy"),
        phase(1),
        draw("Bob", 2),
        draw("Cy", 1),
        draw("Ann", 1, {{"discard_cards", {"9c"}}, {"cards", {"7c", "5d", "4h", "3s", "2d"}}}),
        ev("check", "Bob"),
        pay("bet", "Cy", 20),
        pay("call", "Ann", 20),
        ev("fold", "Bob"),
        phase(2),
        draw("Cy", 0),
        draw("Ann", 0),
        ev("check", "Cy"),
        ev("check", "Ann"),
        phase(3),
        draw("Cy", 1),
        draw("Ann", 0),
        pay("bet", "Cy", 40),
        pay("raise", "Ann", 80, {{"raise_to", 80}}),
        pay("call", "Cy", 40),
        cards("show", "Cy", {"8c", "6d", "4c", "3d", "2h"}),
        cards("show", "Ann", {"7c", "5d", "4h", "3s", "2d"}),
        pay("collect", "Ann", 255),
    };
    events.insert(events.end(), rest.begin(), rest.end());
    hand["events"] = events;
    return hand;
}

}  // namespace replay_hands
