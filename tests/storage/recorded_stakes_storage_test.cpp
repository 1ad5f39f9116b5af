/*
 * Checks the tables, triggers and revision counter that keep recorded stakes in SQLite. The
 * storage tests install the schema whole, in part or with altered objects and look at which error
 * comes back. The counter tests write rows through upsert and insert_context, change or delete the
 * hands row behind them, and read the counter in between. Those expected numbers are running
 * totals, so a step added or moved shifts the ones after it. The plain stakes table, the native
 * one and the game context table all feed the same counter.
 */
#include <gtest/gtest.h>

#include <string>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/import/native_recorded_stakes.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/queries/stakes_sql.hpp"
#include "storage/metadata_fixture.hpp"
#include "support/error_text.hpp"

namespace qm {
namespace {

using recorded_stakes::RecordedStakes;
using testing::error_text;
using testing::MetadataDatabase;

const char* const STORAGE_ERROR = recorded_stakes::STORAGE_ERROR;

nlohmann::json cash_hand(const std::string& hand_id) {
    return {{"schema_version", 1}, {"room", "PokerStars"}, {"hand_id", hand_id}, {"variant", "deuce_triple"},
            {"timestamp", "2024-05-01T12:00:00Z"}, {"betting", "limit"}, {"currency", "USD"},
            {"unit_scale", 100}};
}

// Leaves both bets unset and schema_version at its default; the native test overrides the version
// and the basis on the returned record.
RecordedStakes blinds(int64_t small, int64_t big) {
    RecordedStakes record;
    record.betting = "no_limit";
    record.currency = "USD";
    record.unit_scale = 100;
    record.small_blind = small;
    record.big_blind = big;
    record.basis = "canonical_blinds";
    return record;
}

// Stores a row the way the writers do (same upsert statement).
void upsert(MetadataDatabase& fixture, const char* table, int64_t row_id, int version, const RecordedStakes& record) {
    auto statement = fixture.db.prepare(stakes_sql::upsert_sql(table));
    // The digest is the one stored for the hand, but the raw hash is a fixed filler. Two calls
    // with equal stakes therefore bind exactly the same values, which the identical-rewrite checks
    // depend on.
    stakes_sql::bind_upsert(statement, row_id, version, fixture.digest_of(row_id), std::string(64, 'a'), record);
    statement.run();
}

// On conflict just the kind, tournament and level are replaced, so a second call with the same
// kind writes back the values already there. The hand has to exist first, because its digest is
// bound into the row.
void insert_context(MetadataDatabase& fixture, int64_t row_id, const std::string& kind) {
    auto statement = fixture.db.prepare(
        "INSERT INTO hand_game_context(hand_row_id,context_version,canonical_digest,raw_sha256,game_kind,"
        "tournament_id,level,basis,issue,data) VALUES(?1,1,?2,'x',?3,?4,NULL,'canonical',NULL,'{}') "
        "ON CONFLICT(hand_row_id) DO UPDATE SET game_kind=excluded.game_kind,tournament_id=excluded.tournament_id,"
        "level=excluded.level");
    statement.bind(1, row_id).bind(2, fixture.digest_of(row_id)).bind(3, kind);
    if (kind == "tournament") {
        statement.bind(4, "77");
    } else {
        // The tournament id is bound as NULL for other kinds, so going from cash to tournament
        // changes two columns in one update and still has to count once.
        statement.bind(4, nullptr);
    }
    statement.run();
}

TEST(RecordedStakesStorage, InstallCreatesEveryObjectOnceAndSeedsTheCounter) {
    MetadataDatabase fixture;
    EXPECT_EQ(fixture.revision(), 0);
    // Sixteen names are listed and sixteen must be found, so one table, index or trigger missing
    // from the install lowers the count.
    EXPECT_EQ(*fixture.db.query_int64(
                  "SELECT count(*) FROM sqlite_master WHERE name IN ('hand_recorded_stakes',"
                  "'hand_recorded_stakes_scope','recorded_stakes_revision','recorded_stakes_insert',"
                  "'recorded_stakes_update','recorded_stakes_delete','recorded_stakes_source_update',"
                  "'recorded_stakes_context_insert','recorded_stakes_context_update','recorded_stakes_context_delete',"
                  "'hand_native_recorded_stakes','native_stakes_scope','native_stakes_insert','native_stakes_update',"
                  "'native_stakes_delete','native_stakes_source_update')"),
              16);
    // Installing again over a complete schema must neither add a second counter row nor move the
    // counter.
    recorded_stakes::install_schema(fixture.db);
    EXPECT_EQ(*fixture.db.query_int64("SELECT count(*) FROM recorded_stakes_revision"), 1);
    EXPECT_EQ(recorded_stakes::metadata_revision(fixture.db), 0);
}

TEST(RecordedStakesStorage, InstallRequiresTheCallersTransaction) {
    // This plain connection has no transaction open, unlike the fixture used in the other tests.
    core::Connection db = testing::open_memory_database();
    EXPECT_EQ(error_text([&] { recorded_stakes::install_schema(db); }),
              "Recorded stakes installation requires a transaction");
    EXPECT_EQ(error_text([&] { native_recorded_stakes::install_schema(db); }),
              "Native stakes installation requires the caller transaction");
    EXPECT_EQ(error_text([&] { recorded_stakes::assert_schema(db); }), STORAGE_ERROR);
}

TEST(RecordedStakesStorage, KeptTextIsComparedWithBlanksCollapsedAndCaseKept) {
    struct Case {
        const char* name;
        std::string index_sql;
        bool admitted;
    };
    const std::string expected = recorded_stakes::INDEX_SQL;
    std::string spaced = expected;
    // The four characters of " ON " are swapped for the same keyword with other white space around
    // it, which leaves the statement equal once blanks are collapsed.
    spaced.replace(spaced.find(" ON "), 4, "\n   ON\t");
    std::string lower_keyword = expected;
    lower_keyword.replace(lower_keyword.find(" ON "), 4, " on ");
    std::string other_column = expected;
    // Still a valid index under the right name, but on another column, so a check by name alone
    // would accept it.
    other_column.replace(other_column.find("ante_mode"), 9, "ante_amount");
    const Case cases[] = {
        {"other spacing", spaced, true},
        {"keyword case", lower_keyword, false},
        {"other column", other_column, false},
    };
    for (const Case& c : cases) {
        // Passing false leaves the stakes schema out, so the table and index can be put in place
        // by hand before the install meets them. The context schema goes first because the stakes
        // install adds triggers for context rows, and SQLite cannot create a trigger on a table
        // that does not exist.
        MetadataDatabase fixture(false);
        game_context::install_schema(fixture.db);
        fixture.db.exec(recorded_stakes::TABLE_SQL);
        fixture.db.exec(c.index_sql);
        const std::string outcome = error_text([&] { recorded_stakes::install_schema(fixture.db); });
        EXPECT_EQ(outcome, c.admitted ? "(no error)" : STORAGE_ERROR) << c.name;
    }
}

TEST(RecordedStakesStorage, DamagedOrMissingCounterIsRefused) {
    // The first two spoil the counter row itself. The third leaves the value intact but drops a
    // trigger, after which context updates would no longer be counted, so the number could not be
    // relied on.
    const char* damages[] = {
        "UPDATE recorded_stakes_revision SET revision='seven'",
        "DELETE FROM recorded_stakes_revision",
        "DROP TRIGGER recorded_stakes_context_update",
    };
    for (const char* damage : damages) {
        MetadataDatabase fixture;
        fixture.db.exec("PRAGMA ignore_check_constraints=ON");
        fixture.db.exec(damage);
        EXPECT_EQ(error_text([&] { recorded_stakes::metadata_revision(fixture.db); }), STORAGE_ERROR) << damage;
    }
}

TEST(RecordedStakesStorage, NativeStorageIsRequiredForReadsAndNeverCompletedWhenPartial) {
    MetadataDatabase fixture(false);
    game_context::install_schema(fixture.db);
    // The false argument installs the plain stakes without the native part. That state is reported
    // as not ready rather than as damaged, and a later native install completes it.
    recorded_stakes::install_schema(fixture.db, false);
    EXPECT_FALSE(native_recorded_stakes::schema_ready(fixture.db));
    EXPECT_EQ(error_text([&] { recorded_stakes::metadata_revision(fixture.db); }),
              native_recorded_stakes::NOT_INSTALLED_ERROR);
    native_recorded_stakes::install_schema(fixture.db);
    EXPECT_TRUE(native_recorded_stakes::schema_ready(fixture.db));
    EXPECT_EQ(recorded_stakes::metadata_revision(fixture.db), 0);

    fixture.db.exec("DROP TRIGGER native_stakes_delete");
    // The unary plus turns each lambda into a plain function pointer; without it the three would
    // have different types and could not share one braced list. A partly present layout makes even
    // schema_ready throw instead of returning false, and the install does not repair it.
    for (auto* step : {+[](core::Connection& db) { native_recorded_stakes::schema_ready(db); },
                       +[](core::Connection& db) { native_recorded_stakes::install_schema(db); },
                       +[](core::Connection& db) { recorded_stakes::assert_schema(db); }}) {
        EXPECT_EQ(error_text([&] { step(fixture.db); }), native_recorded_stakes::LAYOUT_ERROR);
    }
}

TEST(RecordedStakesStorage, ForeignObjectNamedLikeNativeStorageIsRefused) {
    MetadataDatabase fixture;
    // The genuine objects are all present here; the extra table is refused for its name alone.
    fixture.db.exec("CREATE TABLE native_stakes_extra(x)");
    EXPECT_EQ(error_text([&] { native_recorded_stakes::schema_ready(fixture.db); }),
              native_recorded_stakes::LAYOUT_ERROR);
}

TEST(RecordedStakesCounter, AdvancesOnRealChangesOnly) {
    MetadataDatabase fixture;
    // The first hand in a fresh database gets id 1, which the SQL further down writes out
    // literally.
    const int64_t row = fixture.insert_hand(cash_hand("1"), "raw");
    upsert(fixture, "hand_recorded_stakes", row, 1, blinds(10, 25));
    EXPECT_EQ(fixture.revision(), 1);
    upsert(fixture, "hand_recorded_stakes", row, 1, blinds(10, 25));
    EXPECT_EQ(fixture.revision(), 1) << "an identical rewrite changes nothing";
    upsert(fixture, "hand_recorded_stakes", row, 1, blinds(10, 20));
    EXPECT_EQ(fixture.revision(), 2);

    insert_context(fixture, row, "cash");
    EXPECT_EQ(fixture.revision(), 3);
    insert_context(fixture, row, "cash");
    EXPECT_EQ(fixture.revision(), 3) << "an identical context rewrite changes nothing";
    insert_context(fixture, row, "tournament");
    EXPECT_EQ(fixture.revision(), 4);

    // A real change of the hand's source removes its stakes rows (one
    // advance for the delete, one for the source change).
    fixture.db.exec("UPDATE hands SET raw_text='raw' WHERE id=1");
    // The update stored the text that was already there, so it matched the row without counting as
    // a change.
    EXPECT_EQ(fixture.revision(), 4);
    fixture.db.exec("UPDATE hands SET raw_text='changed' WHERE id=1");
    EXPECT_EQ(fixture.revision(), 6);
    EXPECT_EQ(*fixture.db.query_int64("SELECT count(*) FROM hand_recorded_stakes"), 0);

    // The stakes row went with the source change above, so the context row is the one thing left
    // to count: 6 becomes 7.
    fixture.db.exec("DELETE FROM hands WHERE id=1");
    EXPECT_EQ(fixture.revision(), 7) << "the cascade removes the context row";
}

TEST(RecordedStakesCounter, NativeRowsMoveTheSameCounterAndGoWithTheirSource) {
    MetadataDatabase fixture;
    const int64_t row = fixture.insert_hand(cash_hand("1"), "raw");
    RecordedStakes native = blinds(50, 100);
    native.schema_version = 2;
    native.basis = "native_header";
    upsert(fixture, "hand_native_recorded_stakes", row, 2, native);
    upsert(fixture, "hand_native_recorded_stakes", row, 2, native);
    EXPECT_EQ(fixture.revision(), 1);
    // A changed digest acts like changed raw text: one advance for the removed native row and one
    // for the source, taking the counter from 1 to 3.
    fixture.db.exec("UPDATE hands SET digest='other' WHERE id=1");
    EXPECT_EQ(*fixture.db.query_int64("SELECT count(*) FROM hand_native_recorded_stakes"), 0);
    EXPECT_EQ(fixture.revision(), 3);
}

TEST(RecordedStakesCounter, ExhaustedCounterAbortsEveryStakesAndContextWrite) {
    MetadataDatabase fixture;
    const int64_t row = fixture.insert_hand(cash_hand("1"), "raw");
    // Puts the counter at the value from which a further advance is refused, without making the
    // writes that would lead there.
    fixture.db.exec("UPDATE recorded_stakes_revision SET revision=9007199254740991");
    EXPECT_EQ(error_text([&] { upsert(fixture, "hand_recorded_stakes", row, 1, blinds(10, 25)); }),
              recorded_stakes::REVISION_EXHAUSTED);
    EXPECT_EQ(error_text([&] { insert_context(fixture, row, "cash"); }), recorded_stakes::REVISION_EXHAUSTED);
    // The refusal has to undo the row as well as the advance; a row left behind would be a change
    // the counter never showed.
    EXPECT_EQ(*fixture.db.query_int64("SELECT count(*) FROM hand_recorded_stakes"), 0);
    EXPECT_EQ(*fixture.db.query_int64("SELECT count(*) FROM hand_game_context"), 0);
}

}  // namespace
}  // namespace qm
