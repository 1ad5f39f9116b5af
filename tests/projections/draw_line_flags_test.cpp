// The stored post-draw line columns as the import writes them: equal to the
// engine's own expressions over real hands and to a rebuild's, gone with any
// change to their hand's facts, and made again at start-up.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "projections/disposable_rows.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/projections/draw_line_flags.hpp"
#include "support/draw_line_flags_check.hpp"
#include "support/row_count.hpp"

namespace {

namespace lines = qm::draw_line_flags;
using qm::testing::row_count;

class DrawLineFlagsLife : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
};

TEST_F(DrawLineFlagsLife, ImportWritesTheEngineAnswerForEveryDrawDecision) {
    qm::store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    auto& db = *store.db;
    if (qm::testing::import_shared_stars(store) == 0) GTEST_SKIP() << qm::testing::SHARED_FIXTURES_ABSENT;
    const int64_t decisions = row_count(
        db, "SELECT COUNT(*) FROM decision_facts d JOIN participant_facts p ON p.hand_row_id=d.hand_row_id AND "
            "p.player=d.player WHERE p.family='draw' AND d.phase IN (1,2,3)");
    ASSERT_GT(decisions, 50);
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM draw_line_flags"), decisions);
    EXPECT_GT(row_count(db, "SELECT COUNT(*) FROM draw_line_flags WHERE draw_line_first_unopened=1"), 0);
    EXPECT_EQ(qm::testing::draw_line_flag_differences(db), 0);
    const auto imported = qm::testing::query(db, qm::testing::DRAW_LINE_FLAG_ROWS + " ORDER BY 1, 2");
    db.exec("BEGIN");
    lines::backfill(db);
    db.exec("COMMIT");
    EXPECT_EQ(qm::testing::query(db, qm::testing::DRAW_LINE_FLAG_ROWS + " ORDER BY 1, 2"), imported);
}

// Any change to a hand's participant, decision or source-event rows that
// the columns read, or its deletion, removes that hand's rows and no
// other's.
TEST_F(DrawLineFlagsLife, AnyChangeToAHandsFactsRemovesItsRows) {
    qm::store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    auto& db = *store.db;
    if (qm::testing::import_shared_stars(store) == 0) GTEST_SKIP() << qm::testing::SHARED_FIXTURES_ABSENT;
    std::vector<int64_t> rows;
    for (const auto& row : qm::testing::query(
             db, "SELECT DISTINCT hand_row_id FROM fact_source_events WHERE hand_row_id IN (SELECT hand_row_id FROM "
                 "draw_line_flags) ORDER BY 1"))
        rows.push_back(std::get<int64_t>(row.at(0)));
    const std::vector<std::pair<std::string, bool>> changes = {
        {"UPDATE participant_facts SET position=position WHERE hand_row_id=?", false},
        {"UPDATE decision_facts SET pot_before=pot_before WHERE hand_row_id=?", false},
        {"UPDATE participant_facts SET family=family WHERE hand_row_id=?", true},
        {"DELETE FROM participant_facts WHERE hand_row_id=? AND rowid=(SELECT MIN(rowid) FROM participant_facts "
         "WHERE hand_row_id=?)",
         true},
        {"UPDATE decision_facts SET facing_bet=facing_bet WHERE hand_row_id=?", true},
        {"UPDATE decision_facts SET event_index=event_index+0 WHERE hand_row_id=?", true},
        {"DELETE FROM decision_facts WHERE hand_row_id=? AND event_index=(SELECT MAX(event_index) FROM "
         "decision_facts WHERE hand_row_id=?)",
         true},
        {"UPDATE fact_source_events SET event_index=event_index+0 WHERE hand_row_id=?", true},
        {"DELETE FROM fact_source_events WHERE hand_row_id=? AND event_index=(SELECT MIN(event_index) FROM "
         "fact_source_events WHERE hand_row_id=?)",
         true},
        {"INSERT INTO fact_source_events(hand_row_id,event_index,actor,kind,automatic) VALUES (?,100000,'x','post',"
         "NULL)",
         true},
        {"DELETE FROM hands WHERE id=?", true},
    };
    qm::testing::expect_changes_clear(db, "draw_line_flags", rows, changes);
}

// A database without the table, with the table of an older layout, or with
// any of its objects changed, is repaired at start-up: the rows come back equal to what the import wrote.
TEST_F(DrawLineFlagsLife, StartUpMakesMissingOrChangedObjectsAgainWithTheirRows) {
    const std::string path = dir.file("hands.sqlite3");
    {
        qm::store::Store store(path, nullptr, false);
        if (qm::testing::import_shared_stars(store) == 0) GTEST_SKIP() << qm::testing::SHARED_FIXTURES_ABSENT;
    }
    qm::testing::expect_start_up_repairs(
        path, qm::testing::DRAW_LINE_FLAG_ROWS + " ORDER BY 1, 2",
        {
            "DROP TABLE draw_line_flags",
            // A database written before the response columns were stored.
            "DROP TABLE draw_line_flags; CREATE TABLE draw_line_flags(hand_row_id INTEGER NOT NULL REFERENCES "
            "hands(id) ON DELETE CASCADE, event_index INTEGER NOT NULL, draw_line_first_unopened INTEGER NOT NULL, "
            "draw_line_live_pat INTEGER NOT NULL, draw_line_live_drew INTEGER NOT NULL, draw_line_donk_opportunity "
            "INTEGER NOT NULL, draw_line_fold_donk_opportunity INTEGER NOT NULL, draw_line_barrel_2_opportunity "
            "INTEGER NOT NULL, draw_line_barrel_3_opportunity INTEGER NOT NULL, PRIMARY KEY(hand_row_id,event_index)) "
            "WITHOUT ROWID",
            "DROP TRIGGER draw_line_flags_decision_update",
            "DROP TRIGGER draw_line_flags_source_event_insert; CREATE TRIGGER draw_line_flags_source_event_insert "
            "AFTER INSERT ON fact_source_events BEGIN SELECT 1; END; DELETE FROM draw_line_flags",
        },
        lines::schema_ready);
}

}  // namespace
