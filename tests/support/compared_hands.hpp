#pragma once
// The stored hands every read road is compared on, and every built-in's
// answers over them: alone and through the batch road, in four scopes.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/store/store.hpp"
#include "statistics/derived_flags.hpp"
#include "statistics/situation_database.hpp"
#include "storage/hand_fixture.hpp"
#include "support/shared_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qm::testing {

// A random draw hand with the events the draw statistics test besides
// decisions: an automatic fold of the sitting-out player, returned bets and
// collections.
inline nlohmann::json controlled_hand(std::mt19937& random, int index) {
    nlohmann::json hand = testing::random_hand(random, "c" + std::to_string(index));
    if (random() % 3 == 0) {
        hand["players"][2]["sitting_out"] = true;
        hand["events"].insert(hand["events"].begin() + 2,
                              nlohmann::json{{"kind", "fold"}, {"actor", "Cy"}, {"automatic", true}});
    }
    const std::string winner = random() % 2 == 0 ? "Ann" : "Bob";
    if (random() % 2 == 0) hand["events"].push_back({{"kind", "return"}, {"actor", winner}, {"amount", 2}});
    hand["events"].push_back({{"kind", "collect"}, {"actor", winner}, {"amount", 5}});
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-%02d-%02dT10:00:00Z", 3 + index % 4, 1 + index % 28);
    hand["timestamp"] = stamp;
    if (index % 4 != 0) return hand;
    // Hybrid hands of one betting round, their controls included.
    const std::string opener = random() % 2 == 0 ? "Ann" : "Bob";
    const std::string other = opener == "Ann" ? "Bob" : "Ann";
    const std::vector<std::string> script = {opener + " raise 4", "Cy autofold", other + " fold", opener + " return 3",
                                             opener + " collect 5"};
    nlohmann::json hybrid = testing::hybrid_twin(testing::scripted_hand("c" + std::to_string(index), script, true));
    hybrid["timestamp"] = stamp;
    return hybrid;
}

struct Answers {
    std::map<std::string, nlohmann::json> alone;
    std::vector<nlohmann::json> batched;
};

// Every answer of a road equals the plain road's.
inline void expect_same_answers(const Answers& road, const Answers& plain, const std::string& name) {
    ASSERT_EQ(road.alone.size(), plain.alone.size()) << name;
    for (const auto& [key, result] : plain.alone) EXPECT_EQ(road.alone.at(key), result) << name << " " << key;
    EXPECT_EQ(road.batched, plain.batched) << name;
}

// The coverage states the answers alone carry, so a comparison is known to
// include "calculating" and "unavailable".
inline std::set<std::string> coverage_states(const Answers& answers) {
    std::set<std::string> out;
    for (const auto& [key, result] : answers.alone) {
        if (result.contains("coverage") && result["coverage"].contains("state"))
            out.insert(result["coverage"]["state"].get<std::string>());
    }
    return out;
}

// The sum of `member` over the answers alone whose key holds any of `parts`.
inline int64_t summed(const Answers& answers, const std::vector<std::string>& parts, const char* member) {
    int64_t out = 0;
    for (const auto& [key, result] : answers.alone) {
        const bool named = std::any_of(parts.begin(), parts.end(),
                                       [&](const std::string& part) { return key.find(part) != std::string::npos; });
        if (named && result.contains(member) && result[member].is_number_integer()) out += result[member].get<int64_t>();
    }
    return out;
}

// The stored hands every road is compared on: the shared PokerStars draw
// histories, 100 random draw and hybrid hands with controls, one hybrid
// hand, a pending and an invalid hand; and the scopes asked: everything,
// all players, one player in a situation, a stakes selector.
struct ComparedHands {
    testing::TempDir dir;
    store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    core::Connection& db = *store.db;
    std::vector<nlohmann::json> cases;

    ComparedHands() {
        // The real histories join the controlled hands when they are there.
        const std::filesystem::path folder = std::filesystem::path(QM_SHARED_FIXTURES) / "pokerstars-draw";
        if (std::filesystem::is_directory(folder)) {
            for (const auto& file : std::filesystem::directory_iterator(folder)) {
                if (file.path().extension() != ".txt") continue;
                const auto text = testing::read_shared_fixture("pokerstars-draw/" + file.path().filename().string());
                if (!text) throw std::runtime_error("unreadable shared fixture");
                store.import_text(*text, file.path().filename().string());
            }
        }
        std::mt19937 random(87);
        for (int i = 0; i < 100; ++i) testing::write_stored_hand(db, controlled_hand(random, i));
        testing::write_stored_hand(db, testing::hybrid_hand());
        testing::write_stored_hand(db, controlled_hand(random, 1000), "pending");
        testing::write_stored_hand(db, controlled_hand(random, 1001), "invalid");
        cases = {nlohmann::json::object(), nlohmann::json{{"hero_only", false}},
                 nlohmann::json{{"player", "Ann"}, {"situation", situation()}},
                 nlohmann::json{{"hero_only", false}, {"stakes", common_stakes().dump()}}};
    }

    // The most common recorded stakes, as a stakes selector.
    nlohmann::json common_stakes() {
        auto common = db.prepare(
            "SELECT h.room, rs.betting, rs.currency, rs.unit_scale, rs.small_blind, rs.big_blind, rs.small_bet, "
            "rs.big_bet, rs.ante_amount, rs.ante_mode FROM hand_recorded_stakes rs JOIN hands h ON h.id = "
            "rs.hand_row_id WHERE rs.betting IS NOT NULL AND rs.currency IS NOT NULL GROUP BY 1, 2, 3, 4, 5, 6, 7, "
            "8, 9, 10 ORDER BY COUNT(*) DESC LIMIT 1");
        if (!common.step()) throw std::runtime_error("no recorded stakes");
        nlohmann::json stakes = {{"schema_version", 1}};
        const char* names[] = {"room",     "betting",  "currency",    "unit_scale", "small_blind",
                               "big_blind", "small_bet", "big_bet", "ante_amount", "ante_mode"};
        for (int i = 0; i < 10; ++i) {
            const auto value = common.column_value(i);
            if (const auto* text = std::get_if<std::string>(&value)) {
                stakes[names[i]] = *text;
            } else if (const auto* number = std::get_if<int64_t>(&value)) {
                stakes[names[i]] = *number;
            } else {
                stakes[names[i]] = nullptr;
            }
        }
        return stakes;
    }

    static nlohmann::json situation() {
        return {{"schema_version", 1}, {"evaluation_version", 1}, {"mode", "betting"}, {"family", "draw"},
                {"stage", 1},          {"actions", {"bet"}},      {"facing", "any"}};
    }

    // The answers inside one transaction, as a report's snapshot reads
    // (stored read-side rows are read only there).
    Answers answer_in_snapshot() {
        db.exec("BEGIN");
        Answers out = answer();
        db.exec("COMMIT");
        return out;
    }

    // Every built-in alone, then through the batch road in groups small
    // enough to share one statement, for every scope.
    Answers answer() {
        analytics::Analytics engine(db, false);
        const auto& order = statistic_catalogue::registries().order;
        Answers out;
        for (size_t c = 0; c < cases.size(); ++c) {
            for (const auto& id : order) {
                out.alone[std::to_string(c) + " " + id] = statistic_evaluation::evaluate(engine, id, cases[c]);
            }
            for (size_t from = 0; from < order.size(); from += statistic_batches::BATCH_DEFINITIONS) {
                nlohmann::json definitions = nlohmann::json::array();
                for (size_t i = from; i < std::min(order.size(), from + statistic_batches::BATCH_DEFINITIONS); ++i)
                    definitions.push_back(engine.definition(order[i]));
                out.batched.push_back(statistic_batches::evaluate_full_many(engine, definitions, cases[c]));
            }
        }
        return out;
    }
};

}  // namespace qm::testing
