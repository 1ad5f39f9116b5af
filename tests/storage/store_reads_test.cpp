/*
 * Exercises the read side of a Store on real database files: hand lists, single hands, dashboard,
 * players, tables, diagnostics and the history audit. Hands get in either through
 * write_stored_hand, which puts a row straight on the store's connection, or through import_text
 * with a fixture file, which runs the whole import. The expected numbers depend on which of the
 * two was used. Several tests end by closing the store, after which the calls they make must
 * refuse with one common message.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using qm::testing::error_text;

// The second constructor argument is the start-up progress object, left null here, and the third
// is the start-up checkpoint policy.
TEST(StoreReads, OpeningAddsTheReadIndexesToNewAndKeptDatabases) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    // Counts by exact name, so other indexes in the file do not matter and 4 means that the whole
    // set is there.
    const auto present = [&](qm::core::Connection& db) {
        return db
            .query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                         "('hands_status_scope','participant_showdowns','participant_hero_money','hands_search')")
            .value_or(0);
    };
    {
        qm::store::Store store(path, nullptr, false);
        qm::testing::write_stored_hand(*store.db, qm::testing::variant_of("1", "2024-05-01T12:00:00Z"));
        EXPECT_EQ(present(*store.db), 4);
        // A database kept from before the indexes existed.
        store.db->exec("DROP INDEX hands_status_scope; DROP INDEX participant_hero_money; DROP INDEX hands_search");
        store.close();
    }
    qm::store::Store store(path, nullptr, false);
    // Three of the four were dropped and one was left in place, so 4 needs the open to recreate
    // the missing ones and to accept the one that already exists.
    EXPECT_EQ(present(*store.db), 4);
    EXPECT_EQ(store.list_hands({{"status", "complete"}})["total"], 1);
}

TEST(StoreReads, WrappersOverTheStoreConnection) {
    qm::testing::TempDir dir;
    qm::store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    const int64_t row =
        qm::testing::write_stored_hand(*store.db, qm::testing::variant_of("1", "2024-05-01T12:00:00Z"));

    EXPECT_EQ(store.hand(row)["hand"]["hand_id"], "1");
    // An unknown row id gives JSON null, not an error. The file holds one hand, so the next id is
    // certain to be unused.
    EXPECT_TRUE(store.hand(row + 1).is_null());
    EXPECT_EQ(store.list_hands(json::object())["total"], 1);

    // Two counters move here. note_version belongs to the one note and must be sent back with the
    // next save; revision belongs to the store and goes up by one with each accepted write. The
    // first save sends 0 because no note exists yet, and gets 1 back.
    const int64_t before = store.revision;
    const json saved = store.save_note(row, "note", json{"t"}, 0);
    EXPECT_EQ(saved["note_version"], 1);
    EXPECT_EQ(store.revision, before + 1);
    // A refused save leaves the write counter alone.
    EXPECT_EQ(error_text([&] { store.save_note(row, "again", json::array(), 0); }),
              "This hand note changed since it was loaded. Reload the saved note before saving your draft.");
    // The stored version is 1 at this point, so a boolean true converted to a number would match
    // it and overwrite the note. It is refused by its type instead.
    EXPECT_EQ(error_text([&] { store.save_note(row, "again", json::array(), true); }),
              "Hand note version must be a nonnegative safe integer");
    EXPECT_EQ(store.revision, before + 1);
    EXPECT_EQ(store.list_hands({{"tag", "t"}})["total"], 1);

    const json board = store.dashboard(json::object());
    EXPECT_EQ(board["summary"]["net"], 12);
    // The dashboard must carry the whole compiled table of definitions. The next check relies on
    // vpip being entry 0, so reordering that table breaks it.
    EXPECT_EQ(board["stat_definitions"].size(), qm::facts::STAT_DEFINITIONS.size());
    EXPECT_EQ(board["stat_definitions"]["vpip"], std::string(qm::facts::STAT_DEFINITIONS[0].text));

    const json players = store.players({{"player", "Cy"}});
    ASSERT_EQ(players["players"].size(), 1u);
    EXPECT_EQ(players["players"][0]["net"], -8);
    EXPECT_EQ(players["player_directory"].size(), 1u);
    EXPECT_EQ(store.drilldown({{"player", "Cy"}})["total"], 1);

    // The id is worked out from room and table name by the same function the store uses, so the
    // test pins the link between the two reads and not a literal. A lookup without the id is
    // refused rather than answered with some table.
    const std::string binding = qm::facts::table_binding_id("PokerStars", "Alpha");
    EXPECT_EQ(store.tables(json::object())["tables"][0]["binding_id"], binding);
    EXPECT_EQ(store.table_lookup({{"binding_id", binding}})["players"].size(), 3u);
    EXPECT_EQ(error_text([&] { store.table_lookup(json::object()); }), "An exact table binding_id is required");

    store.close();
    const std::string closed = "The database is closed. Restart Quillmark before continuing.";
    EXPECT_EQ(error_text([&] { store.hand(row); }), closed);
    EXPECT_EQ(error_text([&] { store.list_hands(json::object()); }), closed);
    EXPECT_EQ(error_text([&] { store.save_note(row, "x", json::array(), 1); }), closed);
}

// Reads in binary mode so that line endings reach the importer as they are in the file. A file
// that cannot be opened gives an empty string, which is why the callers assert the imported count
// before they look at anything else.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QM_TEST_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes one limit hand from its text to every report built on it, so that a figure that goes wrong
// in one place shows up against the others: the net of 54 must appear both in the list and in the
// dashboard.
TEST(StoreReads, ImportedPokerStarsHistory) {
    qm::testing::TempDir dir;
    qm::store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    const auto imported = store.import_text(fixture("stars/triple_draw_hand.txt"), "vega.txt");
    ASSERT_EQ(imported.imported, 1) << imported.errors.dump();

    const json page = store.list_hands(json::object());
    // This has to be an ASSERT: indexing a const JSON array beyond its end is undefined, so the
    // test must stop before it takes the row. The row is a reference into the page, which
    // therefore has to stay alive.
    ASSERT_EQ(page["total"], 1);
    const json& row = page["hands"][0];
    EXPECT_EQ(row["hand_id"], "200000001");
    EXPECT_EQ(row["table_name"], "Vega II");
    EXPECT_EQ(row["hero"], "Hero");
    EXPECT_EQ(row["status"], "complete");
    EXPECT_EQ(row["net"], 54);  // collects 114 after putting in 60
    EXPECT_EQ(store.list_hands({{"q", "villain"}})["total"], 1);
    EXPECT_EQ(store.list_hands({{"game_kind", "cash"}})["total"], 1);

    // The lookup goes by the database row id; the hand_id printed in the history is a different
    // value.
    const json detail = store.hand(row["id"]);
    EXPECT_EQ(detail["validation"]["valid"], true);
    EXPECT_EQ(detail["recorded_stakes"]["basis"], "stars_header");
    EXPECT_EQ(detail["recorded_stakes"]["small_bet"], 10);  // a limit header names its bets, not its blinds
    EXPECT_TRUE(detail["recorded_stakes"]["big_blind"].is_null());
    EXPECT_EQ(detail["ante_evidence"]["state"], "unknown");
    EXPECT_NE(detail["raw_text"].get<std::string>().find("Table 'Vega II'"), std::string::npos);

    const json board = store.dashboard(json::object());
    EXPECT_EQ(board["summary"]["rake"], 6);
    EXPECT_EQ(board["summary"]["net"], 54);
    // One hand with a net of 54 is 5400 per 100 hands. The expected 540 means division by 10, the
    // number recorded as the small bet, as this hand has no recorded big blind.
    EXPECT_EQ(board["summary"]["bb_per_100"], 540.0);
    EXPECT_EQ(board["recent_jobs"].size(), 1u);

    const json tables = store.tables({{"game_kind", "cash"}})["tables"];
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0]["game_kind"], "cash");
    EXPECT_EQ(tables[0]["source"]["filename"], "vega.txt");
    const json lookup = store.table_lookup({{"binding_id", tables[0]["binding_id"]}});
    ASSERT_TRUE(lookup.is_object());
    int heroes = 0;
    for (const auto& player : lookup["players"]) heroes += player["hero"] == true ? 1 : 0;
    EXPECT_EQ(heroes, 1);

    const auto diagnostics = store.diagnostics();
    std::vector<std::string> keys;
    for (const auto& [key, value] : diagnostics.items()) keys.push_back(key);
    // The comparison includes the order, and this order is not alphabetical. A plain
    // nlohmann::json object sorts its keys, so diagnostics has to return a kind that keeps the
    // order of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"product", "version", "schema_version", "integrity", "counts",
                                              "imports", "db_path"}));
    EXPECT_EQ(diagnostics["version"], "0.2.0");
    EXPECT_EQ(diagnostics["schema_version"], 47);
    EXPECT_EQ(diagnostics["integrity"], "ok");
    EXPECT_EQ(diagnostics["counts"]["hand_count"], 1);
    EXPECT_EQ(diagnostics["counts"]["complete_count"], 1);
    EXPECT_EQ(diagnostics["counts"]["sources"], 1);
    EXPECT_EQ(diagnostics["counts"]["participant_facts"], store.db->query_int64("SELECT COUNT(*) FROM participant_facts"));
    EXPECT_GT(diagnostics["counts"]["decision_facts"].get<int64_t>(), 0);
    EXPECT_EQ(diagnostics["imports"].size(), 1u);
    EXPECT_EQ(diagnostics["db_path"], store.path);
    // The whole object is compared, so a count that is added, dropped or renamed fails here just
    // as a wrong number does.
    EXPECT_EQ(store.recovery_counts(),
              (json{{"hand_count", 1},
                    {"complete_count", 1},
                    {"pending_count", 0},
                    {"invalid_count", 0},
                    {"tournament_outcome_count", 0},
                    {"tournament_revision_count", 0},
                    {"hud_ownership_meta_count", 1},
                    {"hud_own_accounts_count", 0},
                    {"hud_source_reviews_count", 0},
                    {"hud_current_hand_inputs_count", 1},
                    {"hud_hand_eligibility_revisions_count", 1},
                    {"hud_import_ownership_count", 1},
                    {"hud_hand_eligibility_receipts_count", 0},
                    {"hud_import_hand_links_count", 1},
                    {"manual_import_sessions", 0},
                    {"manual_import_chunks", 0},
                    {"manual_import_raw_bytes", 0}}));
}

TEST(StoreReads, DiagnosticsListQuickCheckProblems) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    {
        qm::store::Store store(path, nullptr, false);
        ASSERT_EQ(store.import_text(fixture("stars/triple_draw_hand.txt")).imported, 1);
        store.close();
    }
    // A NULL that the stored layout forbids: written while the constraint is
    // lifted, then the layout is put back exactly.
    auto set_filename_rule = [&](const char* from, const char* to) {
        // Each call uses a connection of its own. SQLite keeps the layout it has already parsed,
        // so only a later connection works under the edited text. Without writable_schema the
        // update of sqlite_schema would be refused.
        qm::core::Connection raw(path);
        raw.exec("PRAGMA writable_schema=ON");
        raw.exec(std::string("UPDATE sqlite_schema SET sql = replace(sql, '") + from + "', '" + to +
                 "') WHERE name = 'sources'");
    };
    set_filename_rule("filename TEXT NOT NULL,", "filename TEXT,");
    qm::core::Connection(path).exec("UPDATE sources SET filename = NULL");
    // Must be the exact reverse of the first edit. replace() leaves the text alone without an
    // error when nothing matches, and a layout that differs from the expected one could stop the
    // open below before diagnostics runs.
    set_filename_rule("filename TEXT,", "filename TEXT NOT NULL,");

    qm::store::Store store(path, nullptr, false);
    const auto integrity = store.diagnostics()["integrity"];
    // With problems present the field is an array of messages; when there are none it is the plain
    // string "ok", as the import test above expects.
    EXPECT_EQ(integrity, json::array({"NULL value in sources.filename"}));
}

TEST(StoreReads, HistoryKnowledgeAuditComparesEveryStoredHandWithAFreshValidation) {
    qm::testing::TempDir dir;
    qm::store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(store.import_text(fixture("stars/triple_draw_hand.txt")).imported, 1);
    EXPECT_EQ(store.audit_history_knowledge(), 1);
    int checks = 0;
    // The callback is optional and is called while the audit runs. The test asks only for at least
    // one call, so the interval between calls can change. The result is the number of hands
    // compared.
    EXPECT_EQ(store.audit_history_knowledge([&] { ++checks; }), 1);
    EXPECT_GT(checks, 0);
    // The audit reads one snapshot and leaves no transaction behind.
    EXPECT_FALSE(store.db->in_transaction());

    // A stored status the validation does not give is found.
    store.db->exec("UPDATE hands SET status='pending'");
    EXPECT_EQ(error_text([&] { store.audit_history_knowledge(); }),
              "Terminal knowledge/validation audit failed; preserve the original database");
    store.close();
    EXPECT_EQ(error_text([&] { store.audit_history_knowledge(); }),
              "The database is closed. Restart Quillmark before continuing.");
}

}  // namespace
