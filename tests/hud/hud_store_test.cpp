// The HUD storage through the store: migration, start-up classification,
// construction at open, the position repair and the explicit rebuild.

#include <string>

#include <gtest/gtest.h>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/hand_fixture.hpp"
#include "storage/schema_fixture.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using qm::core::Connection;
using qm::store::Store;
using qm::testing::error_text;
using qm::testing::TempDir;

namespace {

// A file at the given schema holding three replayable hands and no derived
// rows: the first open replays them.
void create_database(const std::string& path, int64_t schema) {
    // Only the number in meta makes this an older file: the tables come from the fixture whatever
    // schema is asked for. The hands get the IDs "2000" to "2002", and everything is written in
    // one transaction.
    Connection db(path);
    qm::testing::install_hand_schema(db);
    db.exec("BEGIN");
    for (int i = 0; i < 3; ++i) qm::testing::store_hand_row(db, qm::testing::replayable_hand(std::to_string(2000 + i)));
    db.exec("UPDATE meta SET value='" + std::to_string(schema) + "' WHERE key='schema_version'");
    db.exec("COMMIT");
}

// A current database with its three hands counted.
void create_current(const std::string& path) {
    // Starts at schema 1 so that the open below runs the migration and replays the hands. The
    // store is closed again, which leaves a finished file for the test to damage or reopen.
    create_database(path, 1);
    Store(path, nullptr, false).close();
}

// Returns -1 when the query yields no value, which no row count can equal, so an absent result
// cannot pass as zero.
int64_t number(Connection& db, const std::string& sql) { return db.query_int64(sql).value_or(-1); }

// Returns the start-up plan as JSON text without opening a Store. The plan is computed in a
// transaction that is rolled back, so asking for it does not change the file.
std::string plan_of(const std::string& path) {
    Connection db(path);
    db.exec("BEGIN");
    const std::string plan = qm::migrations::startup_plan(db).to_json().dump();
    db.exec("ROLLBACK");
    return plan;
}

// Inserts one counter directly, so that a test can tell a reset from a cache that was empty all
// along.
void plant_counter(Connection& db, const std::string& player) {
    auto insert = db.prepare(
        "INSERT INTO hud_statistic_cache(definition_id, definition_version, definition_hash, room, family, variant,"
        " ruleset_id, betting, game_kind, currency, unit_scale, player, hits, opportunities)"
        " VALUES ('vpip', 1, 'x', 'PokerStars', 'draw', 'deuce_triple', 'legacy.deuce_triple.v1', 'limit', 'unknown',"
        " 'USD', 100, ?1, 0, 1)");
    insert.bind(1, player).run();
}

// Drops the cache and its hooks as a database opened before the cache
// existed would lack them.
void drop_cache_storage(const std::string& path) {
    // The hooks have to go together with the tables. A trigger left behind would still name the
    // dropped tables and make later writes to its own table fail. Setting cache_hooks_version to 0
    // keeps the ownership metadata in step with the missing hooks.
    Connection db(path);
    db.exec("BEGIN");
    for (auto name : qm::hud_eligibility::CACHE_TRIGGERS) db.exec("DROP TRIGGER " + std::string(name));
    for (auto name : qm::hud_scope::CONTEXT_TRIGGERS) db.exec("DROP TRIGGER " + std::string(name));
    db.exec("DROP TABLE hud_statistic_cache; DROP TABLE hud_cache_completions; DROP TABLE hud_cache_meta;"
            " UPDATE hud_ownership_meta SET cache_hooks_version=0");
    db.exec("COMMIT");
}

}  // namespace

TEST(HudStoreOpen, AFreshDatabaseCarriesTheWholeHudStorage) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    create_current(path);
    // The second open of the same file. It is already current, so no upgrade is planned and no
    // checkpoint is recorded.
    Store store(path);
    auto& db = *store.db;
    EXPECT_EQ(store.upgrade_checkpoint_record, nullptr);
    qm::hud_scope::assert_hud_storage(db);
    // Reads id 1, policy revision 0 and cache hooks version 1, joined into one text so that a
    // single comparison covers the row.
    EXPECT_EQ(db.query_text("SELECT id || ',' || policy_revision || ',' || cache_hooks_version FROM hud_ownership_meta"),
              "1,0,1");
    EXPECT_EQ(qm::hud_scope::context_revision(db), 0);
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM hud_cache_completions"), 3);
    // Compares addresses: the statistics object has to work on the store's own connection, not on
    // a second one to the same file.
    EXPECT_EQ(&store.hud_statistics->db(), &db);
}

TEST(HudStoreOpen, ASchema23FileGetsOwnershipStorageAndLeftoversRefuseIt) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    create_database(path, 23);
    {
        Store store(path, nullptr, false);
        qm::hud_scope::assert_hud_storage(*store.db);
        // The upgrade also counts the hands, giving one completion for each of the three.
        EXPECT_EQ(number(*store.db, "SELECT COUNT(*) FROM hud_cache_completions"), 3);
    }
    const std::string leftover = dir.file("leftover.sqlite3");
    create_database(leftover, 23);
    // The temporary connection closes at the end of this statement, before the store opens the
    // file. One table with a reserved name is enough to refuse the upgrade.
    Connection(leftover).exec("CREATE TABLE hud_own_accounts (id TEXT)");
    EXPECT_EQ(error_text([&] { Store(leftover, nullptr, false); }),
              "Prior database contains HUD ownership namespace objects; preserve the database before upgrading");
    // The version still reads 23, so the refused open left no half-finished upgrade behind.
    EXPECT_EQ(Connection(leftover).query_text("SELECT value FROM meta WHERE key='schema_version'"), "23");
}

TEST(HudStoreOpen, ACurrentDatabaseWithoutOwnershipStorageIsRefused) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    create_current(path);
    // The cache goes first, then the core triggers and tables, so the file claims the current
    // schema without any ownership storage.
    drop_cache_storage(path);
    {
        Connection db(path);
        for (auto name : qm::hud_eligibility::CORE_TRIGGERS) db.exec("DROP TRIGGER " + std::string(name));
        for (auto name : qm::hud_eligibility::TABLES) db.exec("DROP TABLE " + std::string(name));
    }
    // The plan and the open must fail with the same error. Unlike a missing cache, missing
    // ownership storage is not rebuilt at start-up.
    EXPECT_EQ(error_text([&] { plan_of(path); }), qm::hud_eligibility::STORAGE_ERROR);
    EXPECT_EQ(error_text([&] { Store(path, nullptr, false); }), qm::hud_eligibility::STORAGE_ERROR);
}

TEST(HudStoreOpen, AMissingCacheIsARepairTakenAfterACheckpoint) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    create_current(path);
    drop_cache_storage(path);
    // Source and target agree on schema 47 and reconstruction 6, so the missing cache is the only
    // reason for the upgrade.
    EXPECT_EQ(plan_of(path),
              R"({"kind":"upgrade","reasons":["service_schema_repair:hud_cache"],"source_reconstruction":6,)"
              R"("source_schema":47,"target_reconstruction":6,"target_schema":47})");
    {
        Store store(path);
        // A repair at an unchanged schema number still counts as an upgrade and records a
        // checkpoint before it writes.
        EXPECT_NE(store.upgrade_checkpoint_record, nullptr);
        qm::hud_scope::assert_hud_storage(*store.db);
        EXPECT_EQ(number(*store.db, "SELECT COUNT(*) FROM hud_cache_completions"), 3);
    }
    EXPECT_NE(plan_of(path).find(R"("kind":"current")"), std::string::npos);

    // The replacement table has the right name and column names but none of the expected
    // constraints. It is refused, not dropped and recreated, so the existing data stays in place.
    Connection(path).exec("DROP TABLE hud_cache_meta; CREATE TABLE hud_cache_meta (key TEXT, value TEXT)");
    EXPECT_EQ(error_text([&] { plan_of(path); }), "Unsupported HUD cache metadata layout; preserve the database");
}

TEST(HudStoreOpen, ChangedPositionLabelsResetTheCountersAndAdvanceTheRevision) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    create_current(path);
    // Makes the file look older: schema 45 and position projection 2, with a wrong label on hand
    // 1. It also plants a counter and removes the completion of hand 2, so a reset has something
    // to delete and something to recount.
    const auto age = [&](const std::string& revision) {
        Connection db(path);
        plant_counter(db, "Ann");
        db.exec("DELETE FROM hud_cache_completions WHERE hand_row_id=2;"
                " UPDATE participant_facts SET position='MP' WHERE hand_row_id=1;"
                " UPDATE meta SET value='45' WHERE key='schema_version';"
                " UPDATE meta SET value='2' WHERE key='position_projection_version';"
                " UPDATE hud_cache_meta SET value='" + revision + "' WHERE key='context_revision'");
    };
    age("4");
    {
        Store store(path, nullptr, false);
        auto& db = *store.db;
        // The planted counter is gone, the completion of hand 2 is back, and the revision has gone
        // from 4 to 5.
        EXPECT_EQ(number(db, "SELECT COUNT(*) FROM hud_statistic_cache"), 0);
        EXPECT_EQ(number(db, "SELECT COUNT(*) FROM hud_cache_completions"), 3);
        EXPECT_EQ(qm::hud_scope::context_revision(db), 5);
    }
    // Labels already current: nothing changes, the revision stays.
    Connection(path).exec("UPDATE meta SET value='45' WHERE key='schema_version';"
                          " UPDATE meta SET value='2' WHERE key='position_projection_version'");
    {
        // Only the version numbers were set back this time. The repair runs again, finds the
        // labels correct, and leaves the revision at 5.
        Store store(path, nullptr, false);
        EXPECT_EQ(qm::hud_scope::context_revision(*store.db), 5);
    }
    // At the ceiling the revision cannot advance, so the label repair cannot be published and the
    // open has to fail.
    age("9007199254740991");
    EXPECT_EQ(error_text([&] { Store(path, nullptr, false); }), "HUD context revision is exhausted; preserve the database");
    Connection db(path);
    // Both the old schema number and the planted counter survive, which shows that the failed
    // repair was rolled back as a whole.
    EXPECT_EQ(db.query_text("SELECT value FROM meta WHERE key='schema_version'"), "45");
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM hud_statistic_cache"), 1);
}

TEST(HudStoreOpen, RebuildingProjectionsEmptiesTheCountersInOneTransaction) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    create_current(path);
    Store store(path, nullptr, false);
    auto& db = *store.db;
    plant_counter(db, "Ann");
    // With no completions left, the count of 3 after the rebuild can only come from the rebuild
    // itself.
    db.exec("DELETE FROM hud_cache_completions");
    const int64_t revision = store.revision;
    EXPECT_EQ(store.rebuild_projections(), nlohmann::json({{"rebuilt", true}}));
    EXPECT_EQ(store.revision, revision + 1);
    // The rebuild ends its own transaction, on success here and on failure below, so the
    // connection is free for the next caller.
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM hud_statistic_cache"), 0);
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM hud_cache_completions"), 3);

    // A failure rolls everything back, the revision included.
    plant_counter(db, "Ann");
    // Makes the rebuild fail at its first insert into hand_summaries, when it may already have
    // removed older derived rows.
    db.exec("CREATE TRIGGER refuse_summaries BEFORE INSERT ON hand_summaries BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_EQ(error_text([&] { store.rebuild_projections(); }), "no");
    EXPECT_EQ(store.revision, revision + 1);
    EXPECT_FALSE(db.in_transaction());
    // The counter planted after the first rebuild is still there, and hand 1 keeps a fact for each
    // of its three players, so the deletions were undone too.
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM hud_statistic_cache"), 1);
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM participant_facts WHERE hand_row_id=1"), 3);
}
