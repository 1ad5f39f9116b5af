// The stored draw-outcome columns as the import writes them: equal to the
// engine's own expressions over real hands and to a rebuild's, gone with any
// change to their hand's facts, and made again at start-up.

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/disposable_rows.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/projections/outcome_flags.hpp"
#include "support/outcome_flags_check.hpp"
#include "support/row_count.hpp"

namespace {

namespace outcome = qm::outcome_flags;
using nlohmann::json;
using qm::testing::row_count;

class OutcomeFlagsLife : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
};

// What the import writes for real hands is what the engine's expressions
// give, and what a rebuild from the stored facts writes.
TEST_F(OutcomeFlagsLife, ImportWritesTheEngineAnswerForEveryPlayerHand) {
    qm::store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    auto& db = *store.db;
    if (qm::testing::import_shared_stars(store) == 0) GTEST_SKIP() << qm::testing::SHARED_FIXTURES_ABSENT;
    const int64_t participants = row_count(db, "SELECT COUNT(*) FROM participant_facts");
    ASSERT_GT(participants, 50);
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM outcome_flags"), participants);
    EXPECT_GT(row_count(db, "SELECT COUNT(*) FROM outcome_flags WHERE draw_outcome_went=1"), 0);
    EXPECT_GT(row_count(db, "SELECT COUNT(*) FROM outcome_flags WHERE draw_outcome_terminal_known=0"), 0);
    EXPECT_EQ(qm::testing::outcome_flag_differences(db), 0);
    const auto imported = qm::testing::query(db, qm::testing::OUTCOME_FLAG_ROWS + " ORDER BY 1, 2");
    db.exec("BEGIN");
    outcome::backfill(db);
    db.exec("COMMIT");
    EXPECT_EQ(qm::testing::query(db, qm::testing::OUTCOME_FLAG_ROWS + " ORDER BY 1, 2"), imported);
}

// Any change to a hand's participant, decision or source-event rows, or its
// deletion, removes that hand's rows and no other's.
TEST_F(OutcomeFlagsLife, AnyChangeToAHandsFactsRemovesItsRows) {
    qm::store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    auto& db = *store.db;
    if (qm::testing::import_shared_stars(store) == 0) GTEST_SKIP() << qm::testing::SHARED_FIXTURES_ABSENT;
    // Hands with source events of every kind the changes below need.
    std::vector<int64_t> rows;
    for (const auto& row : qm::testing::query(db, "SELECT DISTINCT hand_row_id FROM fact_source_events ORDER BY 1"))
        rows.push_back(std::get<int64_t>(row.at(0)));
    // Each change, and whether it touches what the flags read.
    const std::vector<std::pair<std::string, bool>> changes = {
        {"UPDATE participant_facts SET position=position WHERE hand_row_id=?", false},
        {"UPDATE decision_facts SET position=position WHERE hand_row_id=?", false},
        {"UPDATE participant_facts SET showdown=showdown WHERE hand_row_id=?", true},
        {"DELETE FROM participant_facts WHERE hand_row_id=? AND rowid=(SELECT MIN(rowid) FROM participant_facts "
         "WHERE hand_row_id=?)",
         true},
        {"UPDATE decision_facts SET amount=amount WHERE hand_row_id=?", true},
        {"DELETE FROM decision_facts WHERE hand_row_id=? AND event_index=(SELECT MAX(event_index) FROM "
         "decision_facts WHERE hand_row_id=?)",
         true},
        {"UPDATE fact_source_events SET automatic=automatic WHERE hand_row_id=?", true},
        {"DELETE FROM fact_source_events WHERE hand_row_id=? AND event_index=(SELECT MIN(event_index) FROM "
         "fact_source_events WHERE hand_row_id=?)",
         true},
        {"DELETE FROM hands WHERE id=?", true},
    };
    qm::testing::expect_changes_clear(db, "outcome_flags", rows, changes);
    // A decision row added to a hand removes its rows too.
    const int64_t added = rows[changes.size()];
    const std::string columns =
        "hand_row_id, event_index, player, phase, betting_round, draw_round, source_order, kind, amount, pot_before, "
        "stack_before, facing_bet, prior_aggressor, draw_count, pat, position";
    db.exec("INSERT INTO decision_facts(" + columns + ") SELECT hand_row_id, event_index+1000, player, phase, betting_round, "
            "draw_round, source_order, kind, amount, pot_before, stack_before, facing_bet, prior_aggressor, "
            "draw_count, pat, position FROM decision_facts WHERE hand_row_id=" + std::to_string(added) +
            " AND event_index=(SELECT MIN(event_index) FROM decision_facts WHERE hand_row_id=" +
            std::to_string(added) + ")");
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM outcome_flags WHERE hand_row_id=" + std::to_string(added)), 0);
}

// A database without the table, or with any of its objects changed, is
// repaired at start-up: the rows come back equal to what the import wrote.
TEST_F(OutcomeFlagsLife, StartUpMakesMissingOrChangedObjectsAgainWithTheirRows) {
    const std::string path = dir.file("hands.sqlite3");
    {
        qm::store::Store store(path, nullptr, false);
        if (qm::testing::import_shared_stars(store) == 0) GTEST_SKIP() << qm::testing::SHARED_FIXTURES_ABSENT;
    }
    qm::testing::expect_start_up_repairs(
        path, qm::testing::OUTCOME_FLAG_ROWS + " ORDER BY 1, 2",
        {
            "DROP TABLE outcome_flags",
            "DROP TRIGGER outcome_flags_source_event_delete",
            "DROP TRIGGER outcome_flags_participant_insert; CREATE TRIGGER outcome_flags_participant_insert AFTER "
            "INSERT ON participant_facts BEGIN SELECT 1; END; DELETE FROM outcome_flags",
        },
        outcome::schema_ready);
}

}  // namespace
