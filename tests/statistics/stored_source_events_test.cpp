// Every built-in statistic reads typed rows only: evaluated alone and through
// the batch road (whose decision join keeps only its clusters' families) with the canonical hand text made unreadable, each answers
// exactly what it answers over source events taken from that text.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/storage/import/fact_events.hpp"
#include "quill_mark/store/store.hpp"
#include "statistics/derived_flags.hpp"
#include "statistics/situation_database.hpp"
#include "storage/hand_fixture.hpp"
#include "support/shared_fixture.hpp"
#include "support/source_events_check.hpp"
#include "support/statement_trace.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using nlohmann::json;

int refuse_canonical(void*, int action, const char* table, const char* column, const char*, const char*) {
    const bool canonical = action == SQLITE_READ && table != nullptr && column != nullptr &&
                           std::strcmp(table, "hands") == 0 && std::strcmp(column, "canonical") == 0;
    return canonical ? SQLITE_DENY : SQLITE_OK;
}

// A random draw hand with the events the draw statistics test besides
// decisions: an automatic fold of the sitting-out player, returned bets and
// collections.
json controlled_hand(std::mt19937& random, int index) {
    json hand = testing::random_hand(random, "c" + std::to_string(index));
    if (random() % 3 == 0) {
        hand["players"][2]["sitting_out"] = true;
        hand["events"].insert(hand["events"].begin() + 2,
                              json{{"kind", "fold"}, {"actor", "Cy"}, {"automatic", true}});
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
    json hybrid = testing::hybrid_twin(testing::scripted_hand("c" + std::to_string(index), script, true));
    hybrid["timestamp"] = stamp;
    return hybrid;
}

struct Answers {
    std::map<std::string, json> alone;
    std::vector<json> batched;
};

// The stored hands every road is compared on: the shared PokerStars draw
// histories, 100 random draw and hybrid hands with controls, one hybrid
// hand, a pending and an invalid hand; and the scopes asked: everything,
// all players, one player in a situation, a stakes selector.
struct ComparedHands {
    testing::TempDir dir;
    store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    core::Connection& db = *store.db;
    std::vector<json> cases;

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
        cases = {json::object(), json{{"hero_only", false}},
                 json{{"player", "Ann"}, {"situation", situation()}},
                 json{{"hero_only", false}, {"stakes", common_stakes().dump()}}};
    }

    // The most common recorded stakes, as a stakes selector.
    json common_stakes() {
        auto common = db.prepare(
            "SELECT h.room, rs.betting, rs.currency, rs.unit_scale, rs.small_blind, rs.big_blind, rs.small_bet, "
            "rs.big_bet, rs.ante_amount, rs.ante_mode FROM hand_recorded_stakes rs JOIN hands h ON h.id = "
            "rs.hand_row_id WHERE rs.betting IS NOT NULL AND rs.currency IS NOT NULL GROUP BY 1, 2, 3, 4, 5, 6, 7, "
            "8, 9, 10 ORDER BY COUNT(*) DESC LIMIT 1");
        if (!common.step()) throw std::runtime_error("no recorded stakes");
        json stakes = {{"schema_version", 1}};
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

    static json situation() {
        return {{"schema_version", 1}, {"evaluation_version", 1}, {"mode", "betting"}, {"family", "draw"},
                {"stage", 1},          {"actions", {"bet"}},      {"facing", "any"}};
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
                json definitions = json::array();
                for (size_t i = from; i < std::min(order.size(), from + statistic_batches::BATCH_DEFINITIONS); ++i)
                    definitions.push_back(engine.definition(order[i]));
                out.batched.push_back(statistic_batches::evaluate_full_many(engine, definitions, cases[c]));
            }
        }
        return out;
    }
};

TEST(StoredSourceEvents, EveryBuiltInAnswersAlikeWithoutTheCanonicalText) {
    if (testing::shared_histories_absent()) GTEST_SKIP() << testing::SHARED_FIXTURES_ABSENT;
    ComparedHands hands;
    core::Connection& db = hands.db;
    ASSERT_EQ(testing::source_event_differences(db), 0);
    const auto answer = [&] { return hands.answer(); };

    sqlite3_set_authorizer(db.handle(), refuse_canonical, nullptr);
    EXPECT_THROW(db.query_int64("SELECT length(canonical) FROM hands LIMIT 1"), std::exception);
    Answers typed;
    try {
        typed = answer();
    } catch (...) {
        sqlite3_set_authorizer(db.handle(), nullptr, nullptr);
        throw;
    }
    sqlite3_set_authorizer(db.handle(), nullptr, nullptr);

    // The source events again, this time taken from each hand's canonical
    // text, as the relation once read them.
    db.exec("BEGIN");
    db.exec("DROP TABLE fact_source_events");
    fact_events::install_schema(db, false);
    db.exec("COMMIT");
    ASSERT_EQ(testing::source_event_differences(db), 0);
    const Answers canonical = answer();

    ASSERT_EQ(typed.alone.size(), canonical.alone.size());
    int64_t source_event_hits = 0;
    for (const auto& [key, result] : typed.alone) {
        EXPECT_EQ(result, canonical.alone.at(key)) << key;
        const bool reads_events = key.find("draw_") != std::string::npos || key.find("wtsd") != std::string::npos;
        if (reads_events && result.contains("hits") && result["hits"].is_number_integer()) {
            source_event_hits += result["hits"].get<int64_t>();
        }
    }
    EXPECT_EQ(typed.batched, canonical.batched);
    EXPECT_GT(source_event_hits, 0);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The players' read indexes only change how rows are found: every built-in,
// alone and batched, answers the same in every scope once they are gone, and
// the hero's participant and decision statistics read them as covering.
TEST(PlayerReadIndexes, EveryBuiltInAnswersAlikeWithoutThem) {
    if (testing::shared_histories_absent()) GTEST_SKIP() << testing::SHARED_FIXTURES_ABSENT;
    ComparedHands hands;
    core::Connection& db = hands.db;
    for (const char* index : {"participant_player_reads", "decision_player_reads"}) {
        EXPECT_EQ(db.query_int64(std::string("SELECT COUNT(*) FROM sqlite_schema WHERE type='index' AND name='") +
                                 index + "'")
                      .value_or(0),
                  1)
            << index;
    }
    {
        analytics::Analytics engine(db, false);
        for (const auto& [id, index] : {std::pair{"vpip", "participant_player_reads"},
                                        std::pair{"pat_draw_1", "decision_player_reads"}}) {
            std::vector<std::string> statements;
            {
                testing::StatementTrace trace(db, true);
                statistic_evaluation::evaluate(engine, id, json{{"player", "Ann"}});
                statements = std::move(trace.sql);
            }
            std::string plans;
            for (const std::string& sql : statements) {
                if (!sql.starts_with("WITH")) continue;
                auto plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
                while (plan.step()) plans += plan.column_text(3) + "\n";
            }
            EXPECT_NE(plans.find(std::string("USING COVERING INDEX ") + index), std::string::npos) << id << "\n"
                                                                                                    << plans;
        }
    }
    const Answers indexed = hands.answer();
    db.exec("DROP INDEX participant_player_reads");
    db.exec("DROP INDEX decision_player_reads");
    const Answers plain = hands.answer();
    ASSERT_EQ(indexed.alone.size(), plain.alone.size());
    int64_t opportunities = 0;
    for (const auto& [key, result] : indexed.alone) {
        EXPECT_EQ(result, plain.alone.at(key)) << key;
        if (result.contains("opportunities") && result["opportunities"].is_number_integer())
            opportunities += result["opportunities"].get<int64_t>();
    }
    EXPECT_EQ(indexed.batched, plain.batched);
    EXPECT_GT(opportunities, 0);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// One player's decision rows are summed per hand alone (the player-hand row
// fixes every group within a hand): each built-in, alone and batched, gives
// that player the groups that player has among all players, where every
// hand and decision still counts per player.
TEST(OnePlayerHandKey, EveryBuiltInGivesThePlayerItsGroupsAmongAllPlayers) {
    ComparedHands hands;
    analytics::Analytics engine(hands.db, false);
    const json everyone = {{"hero_only", false}};
    const json ann = {{"hero_only", false}, {"player", "Ann"}};
    const auto& order = statistic_catalogue::registries().order;
    std::map<std::string, json> alone;
    int64_t decision_opportunities = 0;
    for (const auto& id : order) {
        const json all = statistic_evaluation::evaluate(engine, id, everyone);
        const json one = statistic_evaluation::evaluate(engine, id, ann);
        if (!one.contains("groups")) continue;  // expressions compose their leaves
        json expected = json::array();
        for (const json& group : all["groups"])
            if (group["player"] == "Ann") expected.push_back(group);
        EXPECT_EQ(one["groups"], expected) << id;
        if (one["definition"].value("source", "") == "decision") decision_opportunities += one["opportunities"].get<int64_t>();
        alone[id] = one;
    }
    EXPECT_GT(decision_opportunities, 0);
    for (size_t from = 0; from < order.size(); from += statistic_batches::BATCH_DEFINITIONS) {
        json definitions = json::array();
        for (size_t i = from; i < std::min(order.size(), from + statistic_batches::BATCH_DEFINITIONS); ++i)
            definitions.push_back(engine.definition(order[i]));
        const json batched = statistic_batches::evaluate_full_many(engine, definitions, ann);
        for (size_t i = 0; i < definitions.size(); ++i) {
            const std::string id = definitions[i]["id"];
            if (!alone.contains(id)) continue;
            EXPECT_EQ(batched["statistics"][i]["groups"], alone[id]["groups"]) << id;
            EXPECT_EQ(batched["statistics"][i]["hands"], alone[id]["hands"]) << id;
        }
    }
}

}  // namespace
}  // namespace qm
