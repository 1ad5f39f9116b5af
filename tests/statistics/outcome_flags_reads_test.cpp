// The stored draw-outcome columns, filled from the stored facts of
// real-shaped hands: equal to the engine's own expressions on every
// player-hand, and every built-in answers alike whether the rows are read,
// missing or not admitted.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/projections/outcome_flags.hpp"
#include "support/compared_hands.hpp"
#include "support/outcome_flags_check.hpp"
#include "support/row_count.hpp"
#include "support/statement_trace.hpp"

namespace qm {
namespace {

using nlohmann::json;
using testing::row_count;

void install_outcome_flags(core::Connection& db) {
    db.exec("BEGIN");
    outcome_flags::install_schema(db, false);
    db.exec("COMMIT");
}

// The stored rows are read only inside a transaction, as a report's
// snapshot reads.
testing::Answers answer_in_snapshot(testing::ComparedHands& hands) {
    hands.db.exec("BEGIN");
    testing::Answers out = hands.answer();
    hands.db.exec("COMMIT");
    return out;
}

TEST(OutcomeFlags, StoredColumnsEqualTheEngineExpressionsAndEveryBuiltInAnswersAlike) {
    if (testing::shared_histories_absent()) GTEST_SKIP() << testing::SHARED_FIXTURES_ABSENT;
    testing::ComparedHands hands;
    core::Connection& db = hands.db;
    install_outcome_flags(db);
    ASSERT_TRUE(outcome_flags::schema_ready(db));
    const int64_t participants = row_count(db, "SELECT COUNT(*) FROM participant_facts");
    ASSERT_GT(participants, 100);
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM outcome_flags"), participants);
    // Every column takes both values somewhere, so the comparison is not
    // between constants.
    for (const std::string_view field : outcome_flags::FIELDS) {
        for (int value : {0, 1}) {
            EXPECT_GT(row_count(db, "SELECT COUNT(*) FROM outcome_flags WHERE " + std::string(field) + "=" +
                                        std::to_string(value)),
                      0)
                << field << " " << value;
        }
    }
    EXPECT_EQ(testing::outcome_flag_differences(db), 0);

    const testing::Answers stored = answer_in_snapshot(hands);
    // Coverage states are part of the answers compared.
    std::set<std::string> states;
    int64_t outcome_hits = 0;
    for (const auto& [key, result] : stored.alone) {
        if (result.contains("coverage") && result["coverage"].contains("state"))
            states.insert(result["coverage"]["state"].get<std::string>());
        const bool reads_outcome = key.find("wtsd") != std::string::npos || key.find("won_a") != std::string::npos;
        if (reads_outcome && result.contains("hits") && result["hits"].is_number_integer())
            outcome_hits += result["hits"].get<int64_t>();
    }
    EXPECT_TRUE(states.contains("unavailable")) << json(states).dump();
    EXPECT_TRUE(states.contains("calculating")) << json(states).dump();
    EXPECT_GT(outcome_hits, 0);

    // Rows gone: each player-hand is computed the plain way.
    db.exec("DELETE FROM outcome_flags");
    const testing::Answers missing = answer_in_snapshot(hands);
    // Not admitted (a trigger is missing): the plain road throughout.
    db.exec("DROP TRIGGER outcome_flags_decision_update");
    ASSERT_FALSE(outcome_flags::schema_ready(db));
    const testing::Answers plain = answer_in_snapshot(hands);

    ASSERT_EQ(stored.alone.size(), plain.alone.size());
    for (const auto& [key, result] : plain.alone) {
        EXPECT_EQ(stored.alone.at(key), result) << key;
        EXPECT_EQ(missing.alone.at(key), result) << key;
    }
    EXPECT_EQ(stored.batched, plain.batched);
    EXPECT_EQ(missing.batched, plain.batched);
}

// The stored rows are what the reads use: changed rows change the answer.
TEST(OutcomeFlags, ReadsTakeTheStoredRows) {
    testing::ComparedHands hands;
    core::Connection& db = hands.db;
    install_outcome_flags(db);
    analytics::Analytics engine(db, false);
    const json everyone = {{"hero_only", false}};
    const auto answer = [&] {
        db.exec("BEGIN");
        json result = statistic_evaluation::evaluate(engine, "wtsd_after_first_draw", everyone);
        db.exec("COMMIT");
        return result;
    };
    const json before = answer();
    ASSERT_GT(before["opportunities"].get<int64_t>(), 0);
    // Each row's stored columns are found by key, never by a scan.
    {
        std::vector<std::string> statements;
        {
            testing::StatementTrace trace(db, true);
            answer();
            statements = std::move(trace.sql);
        }
        std::string plans;
        for (const std::string& sql : statements) {
            if (sql.find("outcome_flags stored_outcome") == std::string::npos) continue;
            auto plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
            while (plan.step()) plans += plan.column_text(3) + "\n";
        }
        EXPECT_NE(plans.find("SEARCH stored_outcome USING PRIMARY KEY"), std::string::npos) << plans;
        EXPECT_EQ(plans.find("SCAN stored_outcome"), std::string::npos) << plans;
    }
    db.exec("UPDATE outcome_flags SET draw_outcome_went = 1 - draw_outcome_went WHERE draw_outcome_went IS NOT NULL");
    EXPECT_NE(answer()["hits"], before["hits"]);
    db.exec("DELETE FROM outcome_flags");
    EXPECT_EQ(answer(), before);
}

}  // namespace
}  // namespace qm
