/*
 * Builds one hand as JSON from an index and a random engine. The index alone sets the hand id,
 * timestamp and table, while players, stacks and actions come from the engine, so equal seeds and
 * call order repeat the same hands. The events are appended in playing order while a list of live
 * players and a running pot are kept, and the final collect pays out exactly that pot.
 */
#pragma once
// Generated complete limit triple draw hands for the storage benchmarks: 2 to
// 6 players from a pool of 400 accounts at one of 50 tables; blinds, a first
// round of calls, folds and checks, one draw round, a bet called by everyone
// left, and one collect. Hands are a few seconds apart so that table heads
// keep moving forward.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace generated_hands {

// A negative amount means the event has none and leaves the key out; zero would be written.
inline nlohmann::json event(const std::string& kind, const std::string& actor, int64_t amount = -1) {
    nlohmann::json e = {{"kind", kind}, {"actor", actor}};
    if (amount >= 0) e["amount"] = amount;
    return e;
}

inline nlohmann::json generate(int index, std::mt19937& random) {
    using nlohmann::json;
    const int players = 2 + static_cast<int>(random() % 5);
    json seats = json::array();
    std::vector<std::string> names;
    int base = static_cast<int>(random() % 400);
    for (int i = 0; i < players; ++i) {
        // Steps of 37 over at most six players span 185, less than 400, so names never repeat
        // within a hand. From base 390 the second player is 427 % 400 = player27.
        std::string name = "player" + std::to_string((base + i * 37) % 400);
        names.push_back(name);
        seats.push_back({{"name", name}, {"seat", i + 1}, {"stack", 2000 + static_cast<int>(random() % 3000)}});
    }
    // With two players the button in seat 1 posts the small blind; otherwise seats 2 and 3 post.
    const std::string& sb = names[players == 2 ? 0 : 1];
    const std::string& bb = names[players == 2 ? 1 : 2 % players];
    json events = json::array({event("post", sb, 10), event("post", bb, 20)});
    events[0]["post_type"] = "small blind";
    events[1]["post_type"] = "big blind";
    std::vector<std::string> live;
    int64_t pot = 30;
    for (int i = 0; i < players; ++i) {
        // With three or more players the offset starts after the big blind and ends on it: five
        // players act as indexes 3, 4, 0, 1, 2.
        const std::string& name = names[static_cast<size_t>((i + 3) % players)];
        if (name == bb && live.empty()) continue;
        int choice = static_cast<int>(random() % 3);
        if (choice == 0 && name != bb) {
            events.push_back(event("fold", name));
        } else {
            // Only the missing part of the 20 is paid. With four players, a call, a fold, the
            // small blind's call and a check make the pot 30 + 20 + 10 = 60.
            int64_t owed = name == sb ? 10 : (name == bb ? 0 : 20);
            events.push_back(owed > 0 ? event("call", name, owed) : event("check", name));
            pot += owed;
            live.push_back(name);
        }
    }
    // Everyone folded, so the big blind takes the 30 in blinds; this also keeps live from being
    // empty for the modulo below.
    if (live.empty()) live.push_back(bb);
    events.push_back({{"kind", "phase"}, {"phase", 1}});
    for (const auto& name : live) {
        json draw = {{"kind", "draw"}, {"actor", name}, {"draw_count", static_cast<int>(random() % 4)}, {"phase", 1}};
        events.push_back(draw);
    }
    if (live.size() > 1) {
        events.push_back(event("bet", live[0], 20));
        for (size_t i = 1; i < live.size(); ++i) events.push_back(event("call", live[i], 20));
        pot += 20 * static_cast<int64_t>(live.size());
    }
    events.push_back(event("collect", live[random() % live.size()], pot));
    char stamp[40];
    // The index counts seconds from 1 May: 3725 gives 01:02:05. It must stay below 2,678,400, or
    // the day passes 31.
    std::snprintf(stamp, sizeof stamp, "2024-05-%02dT%02d:%02d:%02dZ", 1 + index / 86400, (index / 3600) % 24,
                  (index / 60) % 60, index % 60);
    return {{"schema_version", 1},
            {"hand_id", std::to_string(100000000 + index)},
            {"room", "PokerStars"},
            {"variant", "deuce_triple"},
            {"timestamp", stamp},
            {"table_name", "Table " + std::to_string(index % 50)},
            {"betting", "limit"},
            {"currency", "USD"},
            {"unit_scale", 100},
            {"small_blind", 10},
            {"big_blind", 20},
            {"button_seat", 1},
            {"hero", names[0]},
            {"players", seats},
            {"events", events},
            {"complete", true}};
}

}  // namespace generated_hands
