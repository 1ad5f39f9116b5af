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

    const testing::Answers stored = hands.answer_in_snapshot();
    const auto states = testing::coverage_states(stored);
    EXPECT_TRUE(states.contains("unavailable")) << json(states).dump();
    EXPECT_TRUE(states.contains("calculating")) << json(states).dump();
    EXPECT_GT(testing::summed(stored, {"wtsd", "won_a"}, "hits"), 0);

    // Rows gone: each player-hand is computed the plain way.
    db.exec("DELETE FROM outcome_flags");
    const testing::Answers missing = hands.answer_in_snapshot();
    // Not admitted (a trigger is missing): the plain road throughout.
    db.exec("DROP TRIGGER outcome_flags_decision_update");
    ASSERT_FALSE(outcome_flags::schema_ready(db));
    const testing::Answers plain = hands.answer_in_snapshot();
    testing::expect_same_answers(stored, plain, "stored");
    testing::expect_same_answers(missing, plain, "missing");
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
    EXPECT_GT(testing::expect_joined_by_key(db, [&] { answer(); }, "outcome_flags", "stored_outcome"), 0);
    db.exec("UPDATE outcome_flags SET draw_outcome_went = 1 - draw_outcome_went WHERE draw_outcome_went IS NOT NULL");
    EXPECT_NE(answer()["hits"], before["hits"]);
    db.exec("DELETE FROM outcome_flags");
    EXPECT_EQ(answer(), before);
}

}  // namespace
}  // namespace qm
