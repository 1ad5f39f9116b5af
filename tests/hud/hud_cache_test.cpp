/*
 * Takes the counter cache's storage through its life: creation, rebuilding from an older format,
 * refusal of layouts it does not know, admission checks and emptying. HudStorage supplies the
 * connection and the statistics engine, and constructed with false it leaves the cache unbuilt so
 * that a test can lay out its own tables first. Tests change the tables with plain SQL, call build
 * or an admission function, and read the outcome back from the metadata, the counters and the
 * ledger of counted hands.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "hud/hud_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_cache.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "support/error_text.hpp"

using qm::hud_cache::HudCache;
using qm::testing::error_text;
using qm::testing::HudStorage;

namespace {

// A missing key gives a marker text, so a failed comparison tells an absent row from one with an
// empty value.
std::string meta(HudStorage& hud, const std::string& key) {
    auto select = hud.db.prepare("SELECT value FROM hud_cache_meta WHERE key=?1");
    select.bind(1, key);
    return select.step() ? select.column_text(0) : "(absent)";
}

// Complete, pending and complete hands, none counted yet.
void add_hands(HudStorage& hud) {
    // The hands get row ids 1, 2 and 3 in this order. Row 2 is pending, which is why the ledgers
    // expected below read 1,3.
    hud.add(qm::testing::three_player_hand("1"));
    hud.add(qm::testing::three_player_hand("2"), "pending");
    hud.add(qm::testing::three_player_hand("3"));
}

// The stored objects and the cache's rows: what a refused build must leave.
std::string stored_state(HudStorage& hud) {
    // SQLite stores no text for the indexes it makes itself. Joined to a null, such an entry would
    // vanish from the list, so an empty text stands in and the object's name still counts.
    std::string out = hud.db.query_text("SELECT group_concat(name || ':' || ifnull(sql, '')) FROM sqlite_master").value_or("");
    // Some refused cases start without the cache tables, and a query on a missing table would fail
    // to compile.
    if (qm::layout::table_exists(hud.db, "hud_cache_meta")) {
        out += hud.db.query_text("SELECT group_concat(key || '=' || value) FROM hud_cache_meta").value_or("");
    }
    if (qm::layout::table_exists(hud.db, "hud_cache_completions")) {
        out += std::to_string(hud.count("SELECT COUNT(*) FROM hud_cache_completions"));
    }
    return out;
}

const char* const LEDGER = "SELECT group_concat(hand_row_id) FROM hud_cache_completions";

}  // namespace

TEST(HudCacheStorage, AFreshDatabaseGetsTheCurrentStorageAndLaterOpensWriteNothing) {
    HudStorage hud;
    EXPECT_EQ(meta(hud, "format_version"), "5");
    EXPECT_EQ(meta(hud, "context_revision"), "0");
    EXPECT_EQ(qm::hud_eligibility::cache_hooks_version(hud.db), 1);
    qm::hud_scope::assert_hud_storage(hud.db);

    add_hands(hud);
    const int64_t changes = hud.db.total_changes();
    // Opening a second cache on current storage may write nothing, so the connection's change
    // count must stand still. The three new hands also stay out of the ledger: opening does not
    // mark them.
    HudCache again(hud.db, *hud.analytics);
    EXPECT_EQ(hud.db.total_changes(), changes);
    EXPECT_EQ(hud.count("SELECT COUNT(*) FROM hud_cache_completions"), 0);
}

TEST(HudCacheStorage, AnOlderFormatIsRebuiltAndEveryCompleteHandMarked) {
    // Left unbuilt so that the older tables below are in place before the cache first looks at the
    // database.
    HudStorage hud(false);
    add_hands(hud);
    // Format 4 keyed its counters without betting or game kind; the revision
    // it kept goes on.
    hud.db.exec(
        "CREATE TABLE hud_statistic_cache (id INTEGER PRIMARY KEY, definition_id TEXT NOT NULL, room TEXT NOT NULL,"
        " player TEXT NOT NULL, hits INTEGER NOT NULL, opportunities INTEGER NOT NULL);"
        " INSERT INTO hud_statistic_cache VALUES (1, 'vpip', 'PokerStars', 'Ann', 1, 2);"
        " CREATE TABLE hud_cache_meta (key TEXT PRIMARY KEY,value TEXT NOT NULL);"
        " INSERT INTO hud_cache_meta VALUES ('format_version', '4'), ('context_revision', '7')");
    // The reason is reported before the repair and gone after it, so asking for it does not itself
    // repair anything.
    EXPECT_EQ(qm::hud_cache::repair_reason(hud.db), "service_schema_repair:hud_cache");
    hud.build();
    EXPECT_EQ(meta(hud, "format_version"), "5");
    EXPECT_EQ(hud.revision(), 7);
    // The older table had no such column, so finding it shows that the table was made anew and not
    // kept.
    EXPECT_TRUE(qm::layout::find_column(qm::layout::table_columns(hud.db, "hud_statistic_cache"), "betting"));
    EXPECT_EQ(hud.counters(), 0);
    // The rebuild throws the old counters away, and a later read counts the stored hands from the
    // beginning. Marking the complete hands now keeps add_hand from adding them a second time; the
    // pending hand stays unmarked.
    EXPECT_EQ(hud.db.query_text(LEDGER), "1,3");
    EXPECT_EQ(qm::hud_cache::repair_reason(hud.db), std::nullopt);
}

TEST(HudCacheStorage, MetadataMadeFirstByTheStatisticsEngineKeepsItsRevision) {
    HudStorage hud(false);
    // The metadata table is there with a revision but no format. Without the rest of the cache's
    // storage this counts as a first build, whereas a missing format beside installed hooks is
    // refused in the next test.
    hud.db.exec("CREATE TABLE hud_cache_meta (key TEXT PRIMARY KEY,value TEXT NOT NULL);"
                " INSERT INTO hud_cache_meta VALUES ('context_revision', '12')");
    hud.build();
    EXPECT_EQ(hud.revision(), 12);
    EXPECT_EQ(meta(hud, "format_version"), "5");
}

TEST(HudCacheStorage, RefusesWhatItCannotRebuildAndWritesNothing) {
    // The flag says whether the cache is built before the change is applied, that is, whether
    // current storage is damaged or foreign objects are met at the first build.
    const struct {
        const char* name;
        bool built;
        const char* change;
        const char* message;
    } cases[] = {
        {"unknown format", false,
         "CREATE TABLE hud_cache_meta (key TEXT PRIMARY KEY,value TEXT NOT NULL);"
         " INSERT INTO hud_cache_meta VALUES ('format_version', '6')",
         "HUD cache format is unavailable or unsupported"},
        {"hooks without format", true, "DELETE FROM hud_cache_meta WHERE key='format_version'",
         "Current HUD cache storage cannot be silently recreated"},
        {"hooks with a newer format", true, "UPDATE hud_cache_meta SET value='6' WHERE key='format_version'",
         "Current HUD cache storage cannot be silently recreated"},
        {"metadata keyed otherwise", false, "CREATE TABLE hud_cache_meta (key INTEGER PRIMARY KEY, value TEXT)",
         "Unsupported HUD cache metadata layout; preserve the database"},
        {"a foreign context trigger", false,
         "CREATE TRIGGER hud_context_update AFTER UPDATE ON hand_game_context BEGIN SELECT 1; END",
         "HUD context invalidation storage has an unsupported layout"},
        {"an altered counter index", true,
         "DROP INDEX hud_statistic_cache_scope; CREATE INDEX hud_statistic_cache_scope ON hud_statistic_cache(room)",
         "HUD cache storage has an unsupported layout"},
        {"a missing context trigger", true, "DROP TRIGGER hud_context_insert",
         "HUD context invalidation storage has an unsupported layout"},
    };
    for (const auto& c : cases) {
        HudStorage hud(c.built);
        add_hands(hud);
        hud.db.exec(c.change);
        // Taken after the change and before the build, so the comparison covers the build alone.
        const std::string before = stored_state(hud);
        EXPECT_EQ(error_text([&] { hud.build(); }), c.message) << c.name;
        EXPECT_EQ(stored_state(hud), before) << c.name;
        // A refused build must also close the transaction it opened, or the caller's next BEGIN
        // would fail.
        EXPECT_FALSE(hud.db.in_transaction()) << c.name;
    }
}

TEST(HudCacheStorage, SharesOneConnectionWithTheStatisticsEngine) {
    HudStorage hud;
    HudStorage other;
    // Each fixture has its own connection, so this pairs one database with the engine of another.
    // Counters and facts could then not be written in one transaction.
    EXPECT_EQ(error_text([&] { HudCache(hud.db, *other.analytics); }),
              "HUD cache and analytics must share one transactional connection");
    EXPECT_THROW(HudCache(hud.db, *other.analytics), qm::core::ValueError);
}

TEST(HudCacheStorage, AdmissionIsReadOnlyAndCallsTheCheck) {
    HudStorage hud;
    int checks = 0;
    qm::hud_cache::assert_cache_storage(hud.db, [&] { ++checks; });
    EXPECT_EQ(checks, 8);  // four objects, three triggers, the end
    // What the callback throws comes out unchanged, which lets a caller use the check to stop an
    // admission midway.
    EXPECT_EQ(error_text([&] { qm::hud_cache::assert_cache_storage(hud.db, [] { throw std::out_of_range("stop"); }); }),
              "stop");
    hud.db.exec("UPDATE hud_cache_meta SET value='4' WHERE key='format_version'");
    EXPECT_EQ(error_text([&] { qm::hud_cache::assert_cache_storage(hud.db); }),
              "HUD cache format is unavailable or unsupported");
    // Case, white space and IF NOT EXISTS are removed, so a layout is compared by its meaning and
    // not by how its statement was typed.
    EXPECT_EQ(qm::hud_cache::normal_sql("CREATE TABLE IF NOT EXISTS t (\n  a INT ,b TEXT)"), "createtablet(aint,btext)");
}

TEST(HudCacheStorage, AdmissionIsRepeatedOnceAnythingMovedSinceItPassed) {
    HudStorage hud;
    // Uses the number of callback calls as the measure of work: a full admission calls it several
    // times, a remembered one just once.
    const auto checks_of = [&] {
        int checks = 0;
        qm::hud_scope::assert_hud_storage(hud.db, [&] { ++checks; });
        return checks;
    };
    const int whole = checks_of();
    ASSERT_GT(whole, 1);
    // Nothing moved: only the cancellation check runs, in and out of a
    // read transaction.
    EXPECT_EQ(checks_of(), 1);
    hud.db.exec("BEGIN");
    // BEGIN alone takes no snapshot in SQLite; the first read does. This query makes the next
    // admission run inside a real read transaction.
    EXPECT_EQ(hud.count("SELECT COUNT(*) FROM hud_cache_meta") > 0, true);
    EXPECT_EQ(checks_of(), 1);
    hud.db.exec("COMMIT");
    // Any change of this connection's, even one undone, admits again.
    hud.db.exec("BEGIN");
    // Writing a value over itself still counts as a changed row in SQLite, and a rollback does not
    // take that count back.
    hud.db.exec("UPDATE hud_cache_meta SET value=value WHERE key='format_version'");
    hud.db.exec("ROLLBACK");
    EXPECT_EQ(checks_of(), whole);
    // The earlier passes must not hide a real change, so the altered format is refused on the very
    // next call.
    hud.db.exec("UPDATE hud_cache_meta SET value='4' WHERE key='format_version'");
    EXPECT_EQ(error_text([&] { qm::hud_scope::assert_hud_storage(hud.db); }),
              "HUD ownership requires admitted cache format 5");
}

TEST(HudCacheStorage, InvalidateAllEmptiesCountersAndMarksCompleteHands) {
    HudStorage hud;
    add_hands(hud);
    // Gives the cache a counter row to lose, so that the zero expected below means something.
    hud.counter("Ann");
    hud.db.exec("BEGIN");
    hud.cache->invalidate_all();
    EXPECT_TRUE(hud.db.in_transaction());  // nested in the caller's transaction
    hud.db.exec("COMMIT");
    EXPECT_EQ(hud.counters(), 0);
    EXPECT_EQ(hud.db.query_text(LEDGER), "1,3");
    // Emptying the counters leaves the context revision alone.
    EXPECT_EQ(hud.revision(), 0);
}
