/*
 * Gives the situation tests two independent answers to one question: which of a player's hands
 * does a selector pick. SituationDatabase stores hands, then either runs the compiled selector as
 * SQL or reads the stored decisions back as PlayerHand streams. model() evaluates the same
 * selector over such a stream in plain C++, so the two results can be compared. Hands come from
 * short scripts, written by hand or drawn at random from a seeded generator. The model expects
 * selectors in canonical form and streams in event order.
 */
#pragma once
// Small hand databases for the situation tests: hands written from compact
// scripts through the real fact writers, the player-hands a selector picks,
// and a plain C++ model of draw, betting, group, difference and sequence
// selectors over the stored decision streams.

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/study_filters.hpp"
#include "storage/stored_hands.hpp"

namespace qm::testing {

// `events` followed by those of a script. Words: "| 2" starts phase 2;
// "Ann draw 1"; "Bob bet 2"; "Cy fold"; "Cy autofold" (an automatic fold);
// "mark" (an event that is no decision).
inline nlohmann::json script_events(nlohmann::json events, const std::vector<std::string>& script) {
    // Holds the number from the last "|" line and is stamped on the draws that follow; before any
    // such line it is 0.
    int phase_number = 0;
    for (const auto& line : script) {
        std::istringstream words(line);
        std::string actor, kind;
        long long amount = -1;
        words >> actor;
        // The bar is read as a word of its own, so it needs a space before the number.
        if (actor == "|") {
            words >> phase_number;
            events.push_back(phase(phase_number));
            continue;
        }
        if (actor == "mark") {
            events.push_back({{"kind", "chat"}, {"text", "marker"}});
            continue;
        }
        // The amount is optional: in "Cy fold" this read fails, which the last branch tests
        // through the stream's state.
        words >> kind >> amount;
        if (kind == "draw") {
            // A draw line must give its count, because the amount is used here without testing the
            // read.
            events.push_back({{"kind", "draw"}, {"actor", actor}, {"draw_count", amount}, {"phase", phase_number}});
        } else if (kind == "autofold") {
            events.push_back({{"kind", "fold"}, {"actor", actor}, {"automatic", true}});
        } else {
            events.push_back(ev(kind, actor, words ? amount : -1));
        }
    }
    return events;
}

// A schema-1 draw hand between Ann (button), Bob and Cy (the blinds, posted
// first).
inline nlohmann::json scripted_hand(const std::string& hand_id, const std::vector<std::string>& script,
                                    bool cy_sitting_out = false) {
    // The two posts come ahead of the script, so scripted events start at the third event of those
    // passed in.
    return draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3, 100, cy_sitting_out}},
                     script_events({ev("post", "Bob", 1), ev("post", "Cy", 2)}, script), hand_id);
}

// One stored decision, as the model reads it.
struct Decision {
    // The optional fields mirror columns that may be NULL. An empty optional equals no number, so
    // such a decision matches no stage or round in the model.
    int64_t event_index = 0;
    std::string kind;
    std::optional<int64_t> phase, betting_round, draw_round, draw_count;
    int64_t facing_bet = 0;
};

// One player's part in one hand. The stream may be empty, and model_sequence relies on its order.
struct PlayerHand {
    std::string hand_id;
    std::string family;
    std::vector<Decision> stream;  // in event order
};

struct SituationDatabase {
    StoredHands hands;
    std::map<std::string, int64_t> rows;  // hand id -> row id

    // The right side of an assignment is evaluated first, so the map gains no entry if storing the
    // hand throws. The new row id is both kept and returned.
    int64_t add(const nlohmann::json& hand) { return rows[hand["hand_id"].get<std::string>()] = hands.add(hand); }

    // The hand ids of `player`'s participant rows that the selector picks.
    std::set<std::string> selected(const nlohmann::json& selector, const std::string& player = "Ann",
                                   const study_filters::CompileOptions& options = {}) {
        // The alias "p" must be the one given to participant_facts in the query below, since the
        // compiled condition refers to it.
        const auto compiled = study_filters::compile_situation(selector, "p", options);
        auto query = hands.db.prepare(
            "SELECT h.hand_id FROM participant_facts p JOIN hands h ON h.id=p.hand_row_id WHERE p.player=? AND " +
            compiled.sql);
        query.bind(1, player);
        // Parameter 1 is the player, whose placeholder stands before the compiled condition, so
        // the selector's values start at 2.
        int index = 2;
        for (const auto& value : compiled.values) query.bind(index++, value);
        std::set<std::string> out;
        while (query.step()) out.insert(query.column_text(0));
        return out;
    }

    std::vector<PlayerHand> player_hands(const std::string& player) {
        std::vector<PlayerHand> out;
        auto participants = hands.db.prepare(
            "SELECT h.hand_id, p.family, p.hand_row_id FROM participant_facts p JOIN hands h ON h.id=p.hand_row_id "
            "WHERE p.player=? ORDER BY h.id");
        participants.bind(1, player);
        while (participants.step()) {
            // A participant without decisions is kept with an empty stream, because a difference
            // selector can still pick that hand.
            PlayerHand one{participants.column_text(0), participants.column_text(1), {}};
            auto decisions = hands.db.prepare(
                "SELECT event_index, kind, phase, betting_round, draw_round, draw_count, facing_bet FROM "
                "decision_facts WHERE hand_row_id=? AND player=? ORDER BY event_index");
            decisions.bind(1, participants.column_int64(2)).bind(2, player);
            while (decisions.step()) {
                // The columns fill Decision by position, so the SELECT list and the struct's
                // fields must keep the same order.
                one.stream.push_back({decisions.column_int64(0), decisions.column_text(1),
                                      decisions.column_optional_int64(2), decisions.column_optional_int64(3),
                                      decisions.column_optional_int64(4), decisions.column_optional_int64(5),
                                      decisions.column_int64(6)});
            }
            out.push_back(std::move(one));
        }
        return out;
    }
};

// ---- The model ---------------------------------------------------------------

inline bool model_step(const nlohmann::json& s, const Decision& d, const std::string& family) {
    // A null count accepts any number of cards. The selector is const, and nlohmann's operator[]
    // on a const object requires the key to exist, so canonical form has to spell out the null.
    if (s["mode"] == "draw") {
        return d.kind == "draw" && d.draw_round == s["round"].get<int64_t>() &&
               (s["count"].is_null() || d.draw_count == s["count"].get<int64_t>());
    }
    // The stage is compared with the phase in draw hands and with the betting round in other
    // families.
    const auto& clock = family == "draw" ? d.phase : d.betting_round;
    bool action = false;
    for (const auto& a : s["actions"]) action = action || a == d.kind;
    const std::string facing = s["facing"];
    return clock == s["stage"].get<int64_t>() && action &&
           (facing == "any" || (facing == "positive" ? d.facing_bet > 0 : d.facing_bet == 0));
}

inline bool model_sequence(const nlohmann::json& s, const PlayerHand& h, size_t step, size_t from,
                           bool next_only) {
    // Tries each possible row for a step and backtracks. For steps A then B joined by
    // next_own_decision and the stream A, X, A, B, the first A fails because X follows it, and the
    // search goes on to the second A and succeeds. Taking only the first match would miss this.
    // gaps[step] lies between a step and the next, so it is not read for the last step.
    const auto& steps = s["steps"];
    for (size_t row = from; row < h.stream.size(); ++row) {
        if (model_step(steps[step], h.stream[row], s["family"])) {
            if (step + 1 == steps.size()) return true;
            if (model_sequence(s, h, step + 1, row + 1, s["gaps"][step] == "next_own_decision")) return true;
        }
        // An immediate successor has only the row at from to match, so the search ends after that
        // one.
        if (next_only) break;
    }
    return false;
}

// Draw, betting, group, difference and sequence selectors (canonical form).
inline bool model(const nlohmann::json& s, const PlayerHand& h) {
    const std::string mode = s["mode"];
    if (mode == "group") {
        // One loop serves both operators: the first child whose result differs from all decides
        // the group, false for "all" and true otherwise.
        const bool all = s["op"] == "all";
        for (const auto& child : s["children"]) {
            if (model(child, h) != all) return !all;
        }
        // No child decided the group, so "all" holds and the other operator does not; a group
        // without children ends here too.
        return all;
    }
    // A null include stands for every hand, so the selector then picks whatever the exclusion does
    // not match.
    if (mode == "difference") return (s["include"].is_null() || model(s["include"], h)) && !model(s["exclude"], h);
    if (mode == "sequence") return s["family"] == h.family && model_sequence(s, h, 0, 0, false);
    // Only betting selectors are tied to a family here; a draw selector is tested on its decisions
    // alone.
    if (mode == "betting" && s["family"] != h.family) return false;
    for (const auto& d : h.stream) {
        if (model_step(s, d, h.family)) return true;
    }
    return false;
}

// ---- Random hands --------------------------------------------------------------

// A draw hand of four betting rounds with random draws and actions.
inline nlohmann::json random_hand(std::mt19937& random, const std::string& hand_id) {
    // Gives 0 to n - 1. The output of mt19937 is fixed by the C++ standard, so a seed and this
    // remainder produce the same hands on every platform.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::vector<std::string> players = {"Ann", "Bob", "Cy"};
    std::vector<std::string> script;
    std::set<std::string> folded;
    // Round 0 is played before any draw, so four betting rounds have three draws between them.
    for (int round = 0; round <= 3; ++round) {
        if (round > 0) {
            script.push_back("| " + std::to_string(round));
            for (const auto& player : players) {
                // A player still in the hand draws seven times in eight, taking 0 to 3 cards;
                // otherwise the stream has no draw decision for that round.
                if (!folded.count(player) && pick(8) != 0) {
                    script.push_back(player + " draw " + std::to_string(pick(4)));
                }
            }
        }
        const int actions = 1 + pick(5);
        for (int i = 0; i < actions; ++i) {
            const std::string& actor = players[static_cast<size_t>(pick(3))];
            // A folded player uses up the attempt, so a round may hold fewer actions than were
            // rolled, or none.
            if (folded.count(actor)) continue;
            // Call and bet are listed twice and so come up twice as often. Nothing ties an action
            // to the ones before it: a raise may come without a bet.
            static const char* kinds[] = {"check", "bet", "raise", "call", "fold", "call", "bet"};
            const std::string kind = kinds[pick(7)];
            if (kind == "fold") folded.insert(actor);
            script.push_back(actor + " " + kind + (kind == "check" || kind == "fold" ? "" : " 2"));
            // A mark takes an event index without being a decision, so a player's next own
            // decision need not have the next index.
            if (pick(12) == 0) script.push_back("mark");
        }
    }
    return scripted_hand(hand_id, script);
}

}  // namespace qm::testing
