// The stored opening flags: the rule itself, what the import writes, the
// admission that decides whether readers may trust the rows, and the start-up
// rebuild.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/projections/opening_flags_projection.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/startup.hpp"
#include "support/error_text.hpp"
#include "support/row_count.hpp"
#include "support/shared_fixture.hpp"

namespace opening = qm::opening_flags_projection;
using nlohmann::json;
using opening::Flags;
using opening::Record;
using qm::store::Store;
using namespace qm::testing;

namespace {

// Each test gets a fresh fixture object. The stores are locals of the test bodies, so they are
// destroyed before the directory that holds their files.
class OpeningFlags : public ::testing::Test {
protected:
    TempDir dir;
};

// A decision on the round clock (phase 0) or the betting clock (phase null,
// betting round 0).
Record draw_decision(int64_t index, const std::string& player, const std::string& kind, int64_t amount = 0,
                     int64_t stack = 100) {
    // The amount and the stack are reduced to 1 or 0, because the rule asks only whether they are
    // positive. A call of 2 gives 1 and a call of 0 gives 0. The fourth member marks the round
    // clock and the fifth, left empty here, the betting clock.
    return Record{index, player, kind, 1, std::nullopt, amount > 0 ? 1 : 0, stack > 0 ? 1 : 0};
}
Record hybrid_decision(int64_t index, const std::string& player, const std::string& kind, int64_t amount = 0) {
    // The two clock members are swapped against draw_decision: no round clock, betting clock set.
    // The stack flag is fixed at 1, so a decision built here is never already all in.
    return Record{index, player, kind, std::nullopt, 1, amount > 0 ? 1 : 0, 1};
}

// Runs the rule on hand-built records, without a database. Each case pairs the players and their
// decisions with the flags expected for every participant.
TEST(OpeningFlagsRule, FirstDecisionsOnEachClock) {
    struct Case {
        const char* name;
        std::vector<std::string> participants;
        std::vector<Record> records;
        // After the player come four numbers: raised first in, had the opportunity, then the same
        // pair for the betting clock. The order of the rows follows the participants, not the
        // decisions.
        std::vector<Flags> expected;
    };
    // In the first case A folds with nothing opened, which is an opportunity not used (0, 1). B's
    // call of 2 still has the opportunity but is no raise, and it closes the clock. C's raise
    // comes after it, so C gets 0, 0. A participant with no decision of his own, like B in the
    // case with X, still gets a row of zeros.
    const std::vector<Case> cases = {
        {"fold, positive call, raise",
         {"A", "B", "C"},
         {draw_decision(2, "A", "fold"), draw_decision(3, "B", "call", 2), draw_decision(4, "C", "raise", 4)},
         {{"A", 0, 1, 0, 0}, {"B", 0, 1, 0, 0}, {"C", 0, 0, 0, 0}}},
        {"a raise as the first voluntary action",
         {"A", "B"},
         {draw_decision(2, "A", "raise", 4), draw_decision(3, "B", "call", 4)},
         {{"A", 1, 1, 0, 0}, {"B", 0, 0, 0, 0}}},
        {"posts never close it, a zero call does not either",
         {"A", "B", "C"},
         {draw_decision(0, "A", "post", 1), draw_decision(1, "B", "post", 2), draw_decision(2, "C", "call", 0),
          draw_decision(3, "A", "bet", 2)},
         {{"A", 1, 1, 0, 0}, {"B", 0, 0, 0, 0}, {"C", 0, 1, 0, 0}}},
        {"already all in is no opportunity",
         {"A", "B"},
         {draw_decision(2, "A", "check", 0, 0), draw_decision(3, "B", "bet", 2)},
         {{"A", 0, 0, 0, 0}, {"B", 1, 1, 0, 0}}},
        {"only the first decision counts",
         {"A", "B"},
         {draw_decision(2, "A", "check"), draw_decision(3, "B", "check"), draw_decision(4, "A", "bet", 2)},
         {{"A", 0, 1, 0, 0}, {"B", 0, 1, 0, 0}}},
        {"a non-participant's raise closes it",
         {"A", "B"},
         {draw_decision(2, "X", "raise", 4), draw_decision(3, "A", "raise", 8)},
         {{"A", 0, 0, 0, 0}, {"B", 0, 0, 0, 0}}},
        {"hybrid hands read the betting clock",
         {"A", "B"},
         {hybrid_decision(2, "A", "bet", 2), hybrid_decision(3, "B", "raise", 4)},
         {{"A", 0, 0, 1, 1}, {"B", 0, 0, 0, 0}}},
        {"a record without an event index is no opportunity and closes nothing",
         {"A", "B"},
         {Record{std::nullopt, "A", "raise", 1, std::nullopt, 1, 1}, draw_decision(3, "B", "bet", 2)},
         {{"A", 0, 0, 0, 0}, {"B", 1, 1, 0, 0}}},
    };
    // The case name is attached to the expectation, since a failing comparison in a loop would not
    // show which case it came from.
    for (const auto& c : cases) {
        EXPECT_EQ(opening::hand_flags(c.participants, c.records), c.expected) << c.name;
    }
}

// Reads one hand's stored flags as text, sorted by player so that a comparison does not depend on
// the order in which the rows were written. An empty result means the hand has no rows, which
// differs from a hand whose flags are all 0.
std::vector<std::vector<std::string>> flag_rows(qm::core::Connection& db, int64_t row_id) {
    std::vector<std::vector<std::string>> out;
    for (const auto& row : query(db, "SELECT player, rfi, rfi_opportunity, hybrid_rfi, hybrid_rfi_opportunity "
                                     "FROM opening_flags WHERE hand_row_id = " +
                                         std::to_string(row_id) + " ORDER BY player")) {
        std::vector<std::string> texts;
        for (const auto& value : row) texts.push_back(text_of(value));
        out.push_back(texts);
    }
    return out;
}

using qm::testing::row_count;

// Follows one hand through its life: the import writes the flags, a touched decision removes them,
// a rebuild restores them, and then two updates of the hand row show which columns matter.
TEST_F(OpeningFlags, ImportPublishesAndAnyFactChangeClearsTheHand) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
    const int64_t row = row_id_of(store, "2001");
    // Dee's positive call comes first: only he had the opportunity.
    EXPECT_EQ(flag_rows(*store.db, row), (std::vector<std::vector<std::string>>{{"Ann", "0", "0", "0", "0"},
                                                                               {"Bob", "0", "0", "0", "0"},
                                                                               {"Cy", "0", "0", "0", "0"},
                                                                               {"Dee", "0", "1", "0", "0"}}));
    EXPECT_TRUE(opening::capability(*store.db));

    // Assigning a column to itself changes no value, yet SQLite still fires an update trigger for
    // the row. The flags must go even so, because the triggers react to the write and do not
    // compare old and new values.
    store.db->exec("UPDATE decision_facts SET amount = amount WHERE hand_row_id = " + std::to_string(row) +
                   " AND event_index = 2");
    EXPECT_TRUE(flag_rows(*store.db, row).empty());
    // Rewriting the stored validation leaves them alone.
    qm::core::Connection& db = *store.db;
    // The flags were cleared just above, so they are rebuilt before the next check. The backfill
    // refuses to run outside a transaction, hence the explicit BEGIN and COMMIT.
    db.exec("BEGIN");
    opening::backfill(db);
    db.exec("COMMIT");
    // Validation is the column left out of the update trigger's list, so all four rows must
    // survive this write. The filename update that follows is in the list and clears them.
    db.exec("UPDATE hands SET validation = validation WHERE id = " + std::to_string(row));
    EXPECT_EQ(flag_rows(db, row).size(), 4u);
    db.exec("UPDATE hands SET filename = filename WHERE id = " + std::to_string(row));
    EXPECT_TRUE(flag_rows(db, row).empty());
}

// Covers the way a hand can vanish without its delete being noticed: a REPLACE that removes the
// old row because a new one takes its room and hand id.
TEST_F(OpeningFlags, ReplacingAHandClearsTheDisplacedFlags) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
    const int64_t row = row_id_of(store, "2001");
    ASSERT_EQ(flag_rows(*store.db, row).size(), 4u);
    // With foreign keys off a replaced row neither cascades nor fires its
    // delete triggers; the insert trigger still clears the displaced flags.
    store.db->exec("PRAGMA foreign_keys=OFF");
    // SQLite runs delete triggers for rows removed by REPLACE only when recursive triggers are on.
    // Switching them off, together with the foreign keys, leaves the insert trigger as the one
    // remaining way to clear the old flags.
    store.db->exec("PRAGMA recursive_triggers=OFF");
    // The copy keeps room and hand id but takes another row id, for example 1 becomes 1001. The
    // insert therefore collides on the hand's identity and not on its id, and the flags to clear
    // belong to an id that the new row does not carry.
    store.db->exec(
        "CREATE TEMP TABLE copy AS SELECT * FROM hands WHERE id = " + std::to_string(row) + ";"
        "UPDATE copy SET id = id + 1000;"
        "INSERT OR REPLACE INTO hands SELECT * FROM copy;");
    // The count is taken under the old id. Rows left there would describe a hand that no longer
    // exists.
    EXPECT_EQ(row_count(*store.db, "SELECT COUNT(*) FROM opening_flags WHERE hand_row_id = " + std::to_string(row)), 0);
}

// Pins the exact text of the trigger on hand updates. A new column in hands has to show up in this
// list, or an update of it would leave old flags standing.
TEST_F(OpeningFlags, TheUpdateTriggerNamesEveryHandColumnButValidation) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    std::optional<std::string> text;
    // The definitions are asked from the open database, and the one wanted is picked by name. If
    // it is not there, the optional stays empty and the assertion below stops the test before the
    // text is read.
    for (const auto& trigger : opening::expected_triggers(*store.db)) {
        if (trigger.name == "opening_hand_before_update") text = trigger.sql;
    }
    ASSERT_TRUE(text);
    // The names are quoted and sorted, and they include the row id aliases oid, rowid and _rowid_
    // beside id. The body clears the flags of the old and the new id, then those of a hand already
    // stored under the new room and hand id, which the update might displace.
    EXPECT_EQ(*text,
              "CREATE TRIGGER opening_hand_before_update BEFORE UPDATE OF "
              "\"_rowid_\",\"canonical\",\"created_at\",\"currency\",\"digest\",\"family\",\"filename\","
              "\"hand_id\",\"hero\",\"id\",\"oid\",\"raw_text\",\"room\",\"rowid\",\"ruleset_id\",\"status\","
              "\"table_name\",\"timestamp\",\"unit_scale\",\"updated_at\",\"variant\" ON hands BEGIN "
              "DELETE FROM opening_flags WHERE hand_row_id IN (OLD.id,NEW.id);"
              "DELETE FROM opening_flags WHERE hand_row_id IN "
              "(SELECT id FROM hands WHERE room=NEW.room AND hand_id=NEW.hand_id); END");
    // The total guards the whole set, so a trigger added or lost elsewhere also fails here.
    EXPECT_EQ(opening::expected_triggers(*store.db).size(), 14u);
}

// Runs in two stores on one file. The first leaves the projection stale and empty; the second must
// repair it on opening, and is then used to try altered, foreign and missing schema objects.
TEST_F(OpeningFlags, AdmissionRefusesAnyChangeAndStartUpRebuilds) {
    const std::string path = dir.file("hands.sqlite3");
    {
        // The inner block destroys this store before the same path is opened again, so the second
        // store goes through a real start-up.
        Store store(path, nullptr, false);
        ASSERT_EQ(import_hands(store, json::array({four_player_hand(), two_calls_hand()})).imported, 2);
        EXPECT_TRUE(opening::capability(*store.db));
        // Any schema change withdraws trust: the cookie is stale.
        store.db->exec("CREATE INDEX unrelated ON meta(value)");
        EXPECT_FALSE(opening::capability(*store.db));
        // Emptying the table does not change the schema, so the stale cookie from the index above
        // is what calls for the rebuild. The rows found after reopening can then only be new ones.
        store.db->exec("DELETE FROM opening_flags");
    }
    {
        Store store(path, nullptr, false);
        EXPECT_TRUE(opening::capability(*store.db));
        // Seven rows are four players of the first hand and three of the second.
        EXPECT_EQ(row_count(*store.db, "SELECT COUNT(*) FROM opening_flags"), 7);
        // The stored cookie must equal SQLite's own schema version, the counter that grows with
        // each schema change. That equality is what a later index or trigger breaks.
        EXPECT_EQ(meta(*store.db, std::string(opening::COOKIE_KEY)),
                  text_of(query(*store.db, "PRAGMA schema_version").at(0).at(0)));

        // One extra blank inside a trigger.
        auto& db = *store.db;
        const std::string name = "opening_decision_insert";
        const std::string altered =
            "CREATE TRIGGER opening_decision_insert AFTER INSERT ON decision_facts BEGIN DELETE FROM "
            "opening_flags WHERE hand_row_id  =NEW.hand_row_id; END";
        db.exec("DROP TRIGGER " + name);
        db.exec(altered);
        // Dropping and creating the trigger moved the schema version. Recording the cookie again
        // takes that reason away, so the refusal below must come from comparing the trigger's
        // text.
        opening::record_cookie(db);
        EXPECT_FALSE(opening::capability(db));
        db.exec("BEGIN");
        // An altered trigger is reported by name and not silently replaced. The rollback
        // afterwards ends the transaction, which the thrown error leaves to the caller.
        EXPECT_EQ(error_text([&] { opening::install_schema(db); }),
                  "Opening projection trigger has an unexpected definition: opening_decision_insert");
        db.exec("ROLLBACK");
        db.exec("DROP TRIGGER " + name);
        // The altered trigger is gone by now, so the fault left to find is an index that bears the
        // reserved prefix but is not part of the projection. It is refused, not dropped, as it may
        // belong to someone else.
        db.exec("CREATE INDEX opening_extra ON opening_flags(player)");
        db.exec("BEGIN");
        EXPECT_EQ(error_text([&] { opening::install_schema(db); }),
                  "Unexpected reserved opening projection object; preserve the database");
        db.exec("ROLLBACK");
        db.exec("DROP INDEX opening_extra");
        // No transaction is open here, and a trigger is still missing. Both calls must refuse for
        // lack of a transaction before they touch anything.
        EXPECT_EQ(error_text([&] { opening::install_schema(db); }),
                  "Opening projection installation requires a transaction");
        EXPECT_EQ(error_text([&] { opening::backfill(db); }), "Opening projection backfill requires a transaction");
        // A missing trigger is made again and the rows rebuilt.
        opening::ensure_projection(db);
        EXPECT_TRUE(opening::capability(db));
        EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM opening_flags"), 7);
    }
}

// Cancels at its n-th check.
class CancelAt final : public qm::startup::StartupProgress {
public:
    // The number counts checks from one: with 4, three checks pass and the fourth throws. With 1
    // or less the first check throws.
    explicit CancelAt(int n) : left_(n) {}
    void check() override {
        // The counter is not reset, so once it has run out every later check throws as well.
        if (--left_ <= 0) throw qm::startup::StartupCancelled();
    }
    void report(std::string_view, std::optional<std::string> = std::nullopt, std::optional<int64_t> = std::nullopt,
                std::optional<int64_t> = std::nullopt) override {}
    // Returns 0 and never sets the event below, so the exception from check() is the only way this
    // double cancels.
    int sql_progress() override { return 0; }
    const qm::core::Event& cancelled() const override { return event_; }

private:
    int left_;
    qm::core::Event event_;
};

// Interrupts a rebuild partway and checks that nothing of it remains, then lets a second run
// finish.
TEST_F(OpeningFlags, CancelledRebuildKeepsTheOldRowsAndMarkers) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand(), two_calls_hand()})).imported, 2);
    auto& db = *store.db;
    // Removes four of the seven rows, so the three left can be told apart both from an emptied
    // table and from a finished rebuild.
    db.exec("DELETE FROM opening_flags WHERE hand_row_id = " + std::to_string(row_id_of(store, "2001")));
    // A cookie of 0 does not match the schema version, which makes the projection stale and gives
    // ensure_projection a reason to rebuild.
    db.exec("UPDATE meta SET value = '0' WHERE key = 'opening_projection_schema_cookie'");
    CancelAt cancel(4);
    EXPECT_THROW(opening::ensure_projection(db, &cancel), qm::startup::StartupCancelled);
    EXPECT_FALSE(db.in_transaction());
    // Still three rows: the rebuild's deletes and inserts were rolled back together. The cookie
    // stays at 0 too, so the next start would see that the work is still to be done.
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM opening_flags"), 3);
    EXPECT_EQ(meta(db, "opening_projection_schema_cookie"), "0");
    EXPECT_EQ(meta(db, "opening_projection_format"), "1");
    opening::ensure_projection(db);
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM opening_flags"), 7);
    EXPECT_TRUE(opening::capability(db));
}

// The rule in plain words, written once as SQL over decision_facts: a
// player's first fold, check, call, bet or raise on the clock, made with
// chips left before any positive call, bet or raise on that clock by anyone.
std::string oracle_sql(const std::string& clock) {
    const std::string voluntary = "kind IN ('fold','check','call','bet','raise')";
    // The player's first decision is picked before anyone asks whether the pot was open. If A
    // checks and later bets, the check is the row judged, so A has the opportunity but no raise.
    // Posts are missing from the list of kinds and are therefore passed over.
    const std::string first = "SELECT f.kind, f.stack_before > 0 AND NOT EXISTS (SELECT 1 FROM decision_facts x "
                              "WHERE x.hand_row_id = f.hand_row_id AND x." + clock +
                              " = 0 AND x.event_index < f.event_index AND x.kind IN ('call','bet','raise') AND "
                              "x.amount > 0) AS open FROM decision_facts f WHERE f.hand_row_id = p.hand_row_id AND "
                              "f.player = p.player AND f." + clock + " = 0 AND f." + voluntary +
                              " ORDER BY f.event_index LIMIT 1";
    // A player without any such decision gives no row, hence NULL. COALESCE turns that into 0, as
    // the stored table has it.
    return "COALESCE((SELECT open AND kind IN ('bet','raise') FROM (" + first + ")), 0), COALESCE((SELECT open FROM (" +
           first + ")), 0)";
}

TEST_F(OpeningFlags, StoredFlagsEqualThePlainRuleOverRealHands) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    const int files = import_shared_stars(store);
    if (files == 0) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    ASSERT_TRUE(import_hands(store, json::array({four_player_hand(), two_calls_hand()})).imported == 2);
    auto& db = *store.db;
    // The column order must match the stored query below, because EXCEPT compares by position: the
    // round clock gives the first pair of flags and the betting clock the second.
    const std::string oracle = "SELECT p.hand_row_id, p.player, " + oracle_sql("phase") + ", " +
                               oracle_sql("betting_round") + " FROM participant_facts p";
    const std::string stored = "SELECT hand_row_id, player, rfi, rfi_opportunity, hybrid_rfi, "
                               "hybrid_rfi_opportunity FROM opening_flags";
    const int64_t participants = row_count(db, "SELECT COUNT(*) FROM participant_facts");
    // With few or no participants the comparisons would pass without proving much. The check for
    // at least one raise below serves the same end.
    ASSERT_GT(participants, 100);
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM opening_flags"), participants);
    EXPECT_GT(row_count(db, "SELECT COUNT(*) FROM opening_flags WHERE rfi = 1"), 0);
    // EXCEPT shows only rows missing from its right side, so it is run both ways. It also drops
    // duplicates, which is why the row count is compared separately.
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM (" + oracle + " EXCEPT " + stored + ")"), 0);
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM (" + stored + " EXCEPT " + oracle + ")"), 0);
    // The rebuild writes the same rows.
    db.exec("BEGIN");
    opening::backfill(db);
    db.exec("COMMIT");
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM (" + oracle + " EXCEPT " + stored + ")"), 0);
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM opening_flags"), participants);
}

// Calls the scope builder in three states: outside a transaction, inside one with the projection
// admitted, and inside one after a schema change.
TEST_F(OpeningFlags, InstanceScopeJoinsTheFlagsOnlyWhenAdmittedInsideATransaction) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    auto& db = *store.db;
    // One cache serves all three calls, so the last one also shows that an earlier admission does
    // not outlive a schema change.
    opening::AdmissionCache cache;
    std::vector<std::vector<std::string>> compiled;
    // Stands in for the engine's compiler. It notes which derived columns it was asked for and
    // returns a fixed scope, so the tests can see what was left to it and what was joined.
    const auto compile = [&](const std::vector<std::string>& derived) {
        compiled.push_back(derived);
        return opening::CompiledScope{"WITH eligible AS (SELECT hand_row_id, player FROM participant_facts)", {}};
    };
    const std::vector<std::string> columns = {"rfi", "rfi_opportunity", "vpip_x"};
    // The made-up values 7 and 8 are easy to find in the SQL. The second alias, ro, differs from
    // its column name to show that the alias of the expression is kept.
    const std::vector<std::pair<std::string, std::string>> expressions = {{"rfi", "(SELECT 7) AS \"rfi\""},
                                                                           {"rfi_opportunity", "(8) AS \"ro\""}};
    // Outside a transaction: the engine's own compilation, unchanged.
    auto plain = opening::instance_scope(db, cache, {"rfi", "vpip_x"}, columns, expressions, compile);
    EXPECT_EQ(plain.sql, "WITH eligible AS (SELECT hand_row_id, player FROM participant_facts)");
    EXPECT_EQ(compiled.back(), (std::vector<std::string>{"rfi", "vpip_x"}));

    db.exec("BEGIN");
    auto joined = opening::instance_scope(db, cache, {"rfi_opportunity", "vpip_x", "rfi"}, columns, expressions,
                                          compile);
    // Both stored flags are held back from the compiler, and vpip_x, which has no stored column,
    // is still passed on.
    EXPECT_EQ(compiled.back(), (std::vector<std::string>{"vpip_x"}));
    // The LEFT JOIN keeps a player whose flags are missing, and the CASE then falls back to the
    // engine's expression for that row. The flag asked for last comes first here, so the output
    // does not follow the order of the request.
    EXPECT_NE(joined.sql.find("(WITH eligible AS (SELECT hand_row_id, player FROM participant_facts) SELECT p.*,"
                              "CASE WHEN o.hand_row_id IS NULL THEN (SELECT 7) ELSE o.\"rfi\" END AS \"rfi\","
                              "CASE WHEN o.hand_row_id IS NULL THEN (8) ELSE o.\"rfi_opportunity\" END AS \"ro\" "
                              "FROM eligible p LEFT JOIN opening_flags o ON o.hand_row_id=p.hand_row_id AND "
                              "o.player=p.player)"),
              std::string::npos)
        << joined.sql;
    // The joined scope must still begin with the eligible table, the same name the compiler's own
    // scope starts with.
    EXPECT_EQ(joined.sql.rfind("WITH eligible AS ", 0), 0u);
    db.exec("ROLLBACK");

    // Not admitted: the engine's compilation with every asked column.
    db.exec("CREATE INDEX unrelated ON meta(value)");
    db.exec("BEGIN");
    auto fallback = opening::instance_scope(db, cache, {"rfi"}, columns, expressions, compile);
    EXPECT_EQ(fallback.sql, "WITH eligible AS (SELECT hand_row_id, player FROM participant_facts)");
    EXPECT_EQ(compiled.back(), (std::vector<std::string>{"rfi"}));
    db.exec("ROLLBACK");
}

}  // namespace
