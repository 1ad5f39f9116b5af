// Every road that rewrites a hand's facts publishes its side tables again,
// and start-up installs, completes or upgrades their storage.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/rebuild.hpp"
#include "support/error_text.hpp"
#include "support/row_count.hpp"

namespace research = qm::stat_research_projection;
using nlohmann::json;
using qm::store::Store;
using namespace qm::testing;

namespace {

using qm::testing::row_count;

// Complete hands current in the research table and its four side tables.
int64_t current(qm::core::Connection& db) {
    // The inner joins drop a hand as soon as one of the five headers is absent or carries a digest
    // other than the hand's own. The revealed range header only has to exist with the right
    // digest; its state is not compared, unlike that of the other four.
    return row_count(db,
                 "SELECT COUNT(*) FROM hands h"
                 " JOIN stat_research_hands r ON r.hand_row_id = h.id AND r.source_digest = h.digest"
                 " JOIN revealed_range_hands v ON v.hand_row_id = h.id AND v.source_digest = h.digest"
                 " JOIN stack_depth_hands s ON s.hand_row_id = h.id AND s.source_digest = h.digest"
                 " JOIN line_prefix_hands l ON l.hand_row_id = h.id AND l.source_digest = h.digest"
                 " JOIN pair_depth_hands p ON p.hand_row_id = h.id AND p.source_digest = h.digest"
                 " WHERE h.status = 'complete' AND r.state = 'known' AND s.state = 'known' AND l.state = 'known'"
                 " AND p.state = 'known'");
}

TEST(SidecarRoads, RebuildAndPositionRepairPublishAgain) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand(), two_calls_hand()})).imported, 2);
    auto& db = *store.db;
    ASSERT_EQ(current(db), 2);

    // The generation is text, so the comparison further down turns both values into numbers; as
    // strings, "10" would sort before "9".
    const std::string before = research::generation(db);
    qm::rebuild::rebuild(db);
    EXPECT_EQ(current(db), 2);
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM stat_research_pending"), 0);
    // Only growth is required here, because a rebuild may raise the counter more than once.
    EXPECT_GT(std::stoll(research::generation(db)), std::stoll(before));

    // A stale position label: the repair rewrites it and republishes.
    db.exec("UPDATE decision_facts SET position = 'UNKNOWN' WHERE event_index = 2");
    // The UPDATE names no hand, so it touches event 2 of both hands, and changing the facts behind
    // a published hand is enough to make it stop counting as current.
    EXPECT_EQ(current(db), 0);
    {
        // The repair runs inside a savepoint that is released before the counts are read, so they
        // see its work as kept.
        qm::core::Savepoint savepoint(db, "repair");
        EXPECT_TRUE(qm::rebuild::repair_positions(db));
        savepoint.release();
    }
    EXPECT_EQ(current(db), 2);
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM stat_research_pending"), 0);
}

TEST(SidecarRoads, StartUpCompletesMissingSideTablesAndUpgradesTheLegacyLayout) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    {
        // The inner scope closes the store before a plain connection takes the file apart.
        Store store(path, nullptr, false);
        ASSERT_EQ(import_hands(store, json::array({two_calls_hand()})).imported, 1);
    }
    std::string generation;
    {
        // Back to the legacy layout, with its rows, and no side tables.
        qm::core::Connection db(path);
        for (const char* prefix : {"revealed_range_", "stack_depth_", "line_prefix_", "pair_depth_", "stat_research_"}) {
            auto select = db.prepare("SELECT type, name FROM sqlite_schema WHERE type = 'trigger' AND name LIKE ?1");
            select.bind(1, std::string(prefix) + "%");
            // The names are collected and the statement reset before anything is dropped, because
            // DROP TRIGGER deletes rows from the same sqlite_schema table the SELECT is stepping
            // through.
            std::vector<std::string> names;
            while (select.step()) names.push_back(select.column_text(1));
            select.reset();
            // An identifier cannot be bound as a parameter, so the name is joined into the
            // statement text.
            for (const auto& name : names) db.exec("DROP TRIGGER " + name);
        }
        // In each group the detail tables go before their header table. The stat_research hands
        // and decisions tables stay with their rows, and so does the stat_research_generation key,
        // which the upgrade has to continue from.
        db.exec(
            "DROP TABLE pair_depth_opponents; DROP TABLE pair_depth_events; DROP TABLE pair_depth_hands;"
            " DROP TABLE revealed_range_decisions; DROP TABLE revealed_range_hands; DROP TABLE stack_depth_decisions;"
            " DROP TABLE stack_depth_hands; DROP TABLE line_prefix_events; DROP TABLE line_prefix_hands;"
            " DROP TABLE stat_research_pending;"
            " DELETE FROM meta WHERE key IN ('revealed_range_format', 'revealed_range_generation',"
            " 'stack_depth_format', 'prior_line_version', 'pair_depth_format', 'pair_depth_generation');"
            " UPDATE meta SET value = '1' WHERE key = 'stat_research_format'");
        // Only the triggers are created from the legacy list, since the tables that hold the
        // legacy rows were never dropped.
        for (const auto& object : research::legacy_objects()) {
            if (object.type == "trigger") db.exec(object.ddl);
        }
        // A recognised older layout answers false; the foreign layout at the end of this test
        // throws instead.
        EXPECT_FALSE(research::schema_ready(db));
        const auto plan = qm::migrations::startup_plan(db);
        EXPECT_EQ(plan.kind, "upgrade");
        // Dropping tables changed the schema: the opening flags' cookie is
        // stale too, and the opening repair is listed first; the stream
        // verdicts lost their triggers with the stream table.
        EXPECT_EQ(plan.reasons, (std::vector<std::string>{"opening_projection_repair",
                                                          "stat_research_projection_repair",
                                                          "revealed_range_projection_repair",
                                                          "stack_depth_projection_repair",
                                                          "line_prefix_projection_repair",
                                                          "pair_depth_projection_repair",
                                                          "line_stream_verdicts_repair"}));
        // Read while the file is still in the legacy layout, so the raise made by the upgrade can
        // be measured against it.
        generation = research::generation(db);
    }
    // Opening the store carries out the plan that was only listed above.
    Store store(path, nullptr, false);
    auto& db = *store.db;
    EXPECT_TRUE(research::schema_ready(db));
    EXPECT_EQ(meta(db, "stat_research_format"), "2");
    // The upgrade raises the kept counter exactly once, so a legacy value of 4 would become 5.
    EXPECT_EQ(std::stoll(research::generation(db)), std::stoll(generation) + 1);
    // The legacy rows are kept; the new side tables start empty.
    EXPECT_EQ(row_count(db, "SELECT decision_count FROM stat_research_hands WHERE state = 'known'"), 11);
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM stat_research_decisions"), 11);
    // The upgrade creates the side tables but does not fill them, so current() would return 0 for
    // this store even though the research rows are intact.
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM stack_depth_hands"), 0);
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM pair_depth_hands"), 0);
    // Both side generations were deleted from meta above, so they start again at 1 instead of
    // continuing.
    EXPECT_EQ(meta(db, "pair_depth_generation"), "1");
    EXPECT_EQ(meta(db, "revealed_range_generation"), "1");
    // The plan has moved from upgrade to current, so a further start finds nothing left to do.
    EXPECT_EQ(qm::migrations::startup_plan(db).kind, "current");

    // A legacy layout with a foreign object is refused.
    qm::core::Connection raw(dir.file("other.sqlite3"));
    // The tables are made by hand on a plain connection, so the layout check is the only thing
    // that runs. Format 1 selects the legacy comparison, and the extra table carries the
    // stat_research_ prefix without belonging to that layout.
    raw.exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
             " INSERT INTO meta VALUES ('stat_research_format', '1'), ('stat_research_generation', '3');"
             " CREATE TABLE stat_research_extra(x)");
    EXPECT_EQ(error_text([&] { research::schema_ready(raw); }),
              "Unsupported legacy research projection layout; preserve the database");
}

}  // namespace
