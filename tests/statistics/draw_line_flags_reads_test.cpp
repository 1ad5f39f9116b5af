// The stored post-draw line columns, filled from the stored facts of
// real-shaped hands: equal to the engine's own expressions on every draw
// decision, and every built-in answers alike whether the rows are read,
// missing or not admitted.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/projections/draw_line_flags.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "support/compared_hands.hpp"
#include "support/draw_line_flags_check.hpp"
#include "support/row_count.hpp"
#include "support/statement_trace.hpp"

namespace qm {
namespace {

using nlohmann::json;
using testing::row_count;

void refill_draw_lines(core::Connection& db) {
    db.exec("BEGIN");
    draw_line_flags::install_schema(db, false);
    draw_line_flags::backfill(db);
    db.exec("COMMIT");
}

TEST(DrawLineFlags, StoredColumnsEqualTheEngineExpressionsAndEveryBuiltInAnswersAlike) {
    if (testing::shared_histories_absent()) GTEST_SKIP() << testing::SHARED_FIXTURES_ABSENT;
    testing::ComparedHands hands;
    core::Connection& db = hands.db;
    refill_draw_lines(db);
    ASSERT_TRUE(draw_line_flags::schema_ready(db));
    ASSERT_GT(row_count(db, "SELECT COUNT(*) FROM draw_line_flags"), 100);
    // Every column takes both values somewhere, so the comparison is not
    // between constants.
    for (const std::string_view field : draw_line_flags::FIELDS) {
        for (int value : {0, 1}) {
            EXPECT_GT(row_count(db, "SELECT COUNT(*) FROM draw_line_flags WHERE " + std::string(field) + "=" +
                                        std::to_string(value)),
                      0)
                << field << " " << value;
        }
    }
    EXPECT_EQ(testing::draw_line_flag_differences(db), 0);

    const testing::Answers stored = hands.answer_in_snapshot();
    const auto states = testing::coverage_states(stored);
    EXPECT_TRUE(states.contains("unavailable")) << json(states).dump();
    EXPECT_TRUE(states.contains("calculating")) << json(states).dump();
    for (const std::string stem : {"donk", "barrel", "bet_draw_vs", "check_raise", "fold_vs_pat", "fold_vs_draw"})
        EXPECT_GT(testing::summed(stored, {stem}, "opportunities"), 0) << stem;

    // Rows gone: each decision is computed the plain way.
    db.exec("DELETE FROM draw_line_flags");
    const testing::Answers missing = hands.answer_in_snapshot();
    // Not admitted (a trigger is missing): the plain road throughout, even
    // where the stored rows are wrong.
    db.exec("DROP TRIGGER draw_line_flags_source_event_update");
    ASSERT_FALSE(draw_line_flags::schema_ready(db));
    refill_draw_lines(db);
    db.exec("DROP TRIGGER draw_line_flags_decision_delete");
    db.exec("UPDATE draw_line_flags SET draw_line_first_unopened=1-draw_line_first_unopened, "
            "draw_line_check_raise_opportunity=1-draw_line_check_raise_opportunity, "
            "draw_line_aggressor_draw_count=NULL");
    const testing::Answers plain = hands.answer_in_snapshot();
    testing::expect_same_answers(stored, plain, "stored");
    testing::expect_same_answers(missing, plain, "missing");
}

// The stored rows are what the reads use, found by key: changed rows change
// the answer, alone and in the totals, for a flag and for the count.
TEST(DrawLineFlags, ReadsTakeTheStoredRowsByKey) {
    testing::ComparedHands hands;
    core::Connection& db = hands.db;
    refill_draw_lines(db);
    analytics::Analytics engine(db, false);
    const json everyone = {{"hero_only", false}};
    struct Case {
        const char* statistic;
        const char* emptying;  // leaves the statistic no opportunity
        bool real_histories;   // only the shared histories hold a check-raise
    };
    for (const Case& c :
         {Case{"bet_draw_vs_draw_draw_1", "UPDATE draw_line_flags SET draw_line_live_drew = 0", false},
          Case{"check_raise_draw_1", "UPDATE draw_line_flags SET draw_line_check_raise_opportunity = 0", true},
          Case{"fold_vs_pat_draw_1", "UPDATE draw_line_flags SET draw_line_aggressor_draw_count = 7", false}}) {
        SCOPED_TRACE(c.statistic);
        if (c.real_histories && testing::shared_histories_absent()) continue;
        refill_draw_lines(db);
        const auto answer = [&] {
            db.exec("BEGIN");
            json result = statistic_evaluation::evaluate(engine, c.statistic, everyone);
            result["totals"] = statistic_batches::evaluate_many(engine, json::array({c.statistic}), everyone);
            db.exec("COMMIT");
            return result;
        };
        const json before = answer();
        ASSERT_GT(before["opportunities"].get<int64_t>(), 0);
        // The evaluation and the totals both join the stored rows, by key.
        EXPECT_GE(testing::expect_joined_by_key(db, [&] { answer(); }, "draw_line_flags", "stored_line"), 2);
        db.exec(c.emptying);
        const json changed = answer();
        EXPECT_EQ(changed["opportunities"], 0);
        EXPECT_EQ(changed["totals"][c.statistic]["opportunities"], 0);
        db.exec("DELETE FROM draw_line_flags");
        EXPECT_EQ(answer(), before);
    }
}

}  // namespace
}  // namespace qm
