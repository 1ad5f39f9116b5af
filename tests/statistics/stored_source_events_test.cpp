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
#include "support/compared_hands.hpp"
#include "support/shared_fixture.hpp"
#include "support/source_events_check.hpp"
#include "support/statement_trace.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using nlohmann::json;
using testing::Answers;
using testing::ComparedHands;

int refuse_canonical(void*, int action, const char* table, const char* column, const char*, const char*) {
    const bool canonical = action == SQLITE_READ && table != nullptr && column != nullptr &&
                           std::strcmp(table, "hands") == 0 && std::strcmp(column, "canonical") == 0;
    return canonical ? SQLITE_DENY : SQLITE_OK;
}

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

// The players' and the blinds' read indexes only change how rows are found:
// every built-in, alone and batched, answers the same in every scope once
// they are gone, and the hero's participant and decision statistics read
// them as covering.
TEST(PlayerReadIndexes, EveryBuiltInAnswersAlikeWithoutThem) {
    if (testing::shared_histories_absent()) GTEST_SKIP() << testing::SHARED_FIXTURES_ABSENT;
    ComparedHands hands;
    core::Connection& db = hands.db;
    for (const char* index : {"participant_player_reads", "decision_player_reads", "decision_blind_openings"}) {
        EXPECT_EQ(db.query_int64(std::string("SELECT COUNT(*) FROM sqlite_schema WHERE type='index' AND name='") +
                                 index + "'")
                      .value_or(0),
                  1)
            << index;
    }
    {
        analytics::Analytics engine(db, false);
        // A participant statistic may read either player-keyed participant
        // entry: both hold the player's rows narrowly and cover vpip, and
        // SQLite picks between them by width.
        using Indexes = std::vector<std::string>;
        for (const auto& [id, indexes] :
             {std::pair{"vpip", Indexes{"participant_player_reads", "participant_account_reads"}},
              std::pair{"pat_draw_1", Indexes{"decision_player_reads"}}}) {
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
            EXPECT_TRUE(std::any_of(indexes.begin(), indexes.end(), [&](const std::string& index) {
                return plans.find("USING COVERING INDEX " + index) != std::string::npos;
            })) << id << "\n"
                << plans;
        }
    }
    const Answers indexed = hands.answer();
    db.exec("DROP INDEX participant_player_reads");
    db.exec("DROP INDEX decision_player_reads");
    db.exec("DROP INDEX decision_blind_openings");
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
