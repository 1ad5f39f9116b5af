// The stored source events: written with a hand's fact rows, replaced and
// removed with them, rebuilt by the content rebuild, and repaired at start-up
// on a file that lacks them.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/import/fact_events.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/rebuild.hpp"
#include "quill_mark/store/store.hpp"
#include "statistics/situation_database.hpp"
#include "storage/hand_fixture.hpp"
#include "support/shared_fixture.hpp"
#include "support/source_events_check.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using nlohmann::json;
using store::Store;

int64_t event_rows(core::Connection& db, std::string_view where = "1") {
    return db.query_int64("SELECT COUNT(*) FROM fact_source_events WHERE " + std::string(where)).value_or(-1);
}

// Real PokerStars histories, scripted draw hands with an automatic fold and
// a returned bet, a hybrid hand, and hands without fact rows.
struct EventHands {
    testing::TempDir dir;
    std::string path = dir.file("hands.sqlite3");
    std::optional<Store> store{std::in_place, path, nullptr, false};
    int64_t scripted = 0, pending = 0, invalid = 0;

    EventHands() {
        const std::filesystem::path folder = std::filesystem::path(QM_SHARED_FIXTURES) / "pokerstars-draw";
        for (const auto& file : std::filesystem::directory_iterator(folder)) {
            if (file.path().extension() != ".txt") continue;
            const auto text = testing::read_shared_fixture("pokerstars-draw/" + file.path().filename().string());
            if (text) store->import_text(*text, file.path().filename().string());
        }
        core::Connection& db = *store->db;
        scripted = testing::write_stored_hand(
            db, testing::scripted_hand("s1", {"Ann call 2", "Cy autofold", "Bob check", "| 1", "Ann draw 1",
                                              "Bob draw 0", "Ann bet 2", "Bob fold", "Ann return 2", "Ann collect 4"},
                                       true));
        testing::write_stored_hand(db, testing::hybrid_hand());
        pending = testing::write_stored_hand(db, testing::scripted_hand("p1", {"Ann fold"}), "pending");
        invalid = testing::write_stored_hand(db, testing::scripted_hand("i1", {"Ann fold"}), "invalid");
    }
};

TEST(FactSourceEvents, TheFactWriterKeepsThemWithTheFactRows) {
    if (testing::shared_histories_absent()) GTEST_SKIP() << testing::SHARED_FIXTURES_ABSENT;
    EventHands hands;
    core::Connection& db = *hands.store->db;
    ASSERT_GT(db.query_int64("SELECT COUNT(*) FROM hand_summaries").value_or(0), 10);
    EXPECT_EQ(testing::source_event_differences(db), 0);
    EXPECT_GT(event_rows(db), 30);
    EXPECT_EQ(event_rows(db, "hand_row_id IN (" + std::to_string(hands.pending) + "," +
                                 std::to_string(hands.invalid) + ")"),
              0);

    // The scripted hand's rows, typed as the relation reads them.
    using Row = std::tuple<int64_t, std::string, std::string, std::string>;
    std::vector<Row> rows;
    auto select = db.prepare(
        "SELECT event_index, actor, kind, typeof(automatic) || ':' || coalesce(automatic, '') "
        "FROM fact_source_events WHERE hand_row_id = ?1 ORDER BY event_index");
    select.bind(1, hands.scripted);
    while (select.step()) {
        rows.emplace_back(select.column_int64(0), select.column_text(1), select.column_text(2), select.column_text(3));
    }
    const std::vector<Row> expected = {{0, "Bob", "post", "null:"},    {1, "Cy", "post", "null:"},
                                       {3, "Cy", "fold", "integer:1"}, {9, "Bob", "fold", "null:"},
                                       {10, "Ann", "return", "null:"}, {11, "Ann", "collect", "null:"}};
    EXPECT_EQ(rows, expected);

    // A rewrite replaces them, a write without a hand removes them, and so
    // does the hand's deletion.
    facts::FactWriter writer(db);
    const json shorter = testing::scripted_hand("s1", {"Ann fold", "Bob collect 3"});
    writer.write_facts(hands.scripted, &shorter);
    EXPECT_EQ(event_rows(db, "hand_row_id = " + std::to_string(hands.scripted)), 4);
    writer.write_facts(hands.scripted);
    EXPECT_EQ(event_rows(db, "hand_row_id = " + std::to_string(hands.scripted)), 0);
    const int64_t hybrid = db.query_int64("SELECT id FROM hands WHERE hand_id = 'h1'").value_or(0);
    ASSERT_GT(event_rows(db, "hand_row_id = " + std::to_string(hybrid)), 0);
    db.exec("DELETE FROM hands WHERE id = " + std::to_string(hybrid));
    EXPECT_EQ(event_rows(db, "hand_row_id = " + std::to_string(hybrid)), 0);
    EXPECT_EQ(testing::source_event_differences(db), 0);
}

TEST(FactSourceEvents, TheContentRebuildWritesThemAgain) {
    if (testing::shared_histories_absent()) GTEST_SKIP() << testing::SHARED_FIXTURES_ABSENT;
    EventHands hands;
    core::Connection& db = *hands.store->db;
    // The rebuild validates the hands again, which may change what has fact
    // rows: the count is taken after a first rebuild.
    rebuild::rebuild(db, "test");
    const int64_t before = event_rows(db);
    ASSERT_GT(before, 30);
    db.exec("DELETE FROM fact_source_events WHERE hand_row_id % 2 = 0");
    ASSERT_LT(event_rows(db), before);
    rebuild::rebuild(db, "test");
    EXPECT_EQ(event_rows(db), before);
    EXPECT_EQ(testing::source_event_differences(db), 0);
}

// A file without the table, or with a table of another layout, opens as an
// upgrade (after the pre-upgrade checkpoint) and has every event again.
TEST(FactSourceEvents, AFileThatLacksThemIsRepairedAtStart) {
    if (testing::shared_histories_absent()) GTEST_SKIP() << testing::SHARED_FIXTURES_ABSENT;
    EventHands hands;
    const int64_t before = event_rows(*hands.store->db);
    hands.store->close();
    hands.store.reset();
    for (const char* damage : {"DROP TABLE fact_source_events",
                               "DROP TABLE fact_source_events; CREATE TABLE fact_source_events(hand_row_id INTEGER, "
                               "event_index INTEGER, actor, kind, automatic)"}) {
        SCOPED_TRACE(damage);
        {
            core::Connection db(hands.path);
            db.exec(damage);
            EXPECT_FALSE(fact_events::schema_ready(db));
            const auto plan = migrations::startup_plan(db);
            EXPECT_EQ(plan.kind, "upgrade");
            EXPECT_EQ(plan.reasons, std::vector<std::string>{"source_events_repair"});
        }
        Store reopened(hands.path, nullptr, true);
        EXPECT_NE(reopened.upgrade_checkpoint_record, nullptr);
        core::Connection& db = *reopened.db;
        EXPECT_TRUE(fact_events::schema_ready(db));
        EXPECT_EQ(event_rows(db), before);
        EXPECT_EQ(testing::source_event_differences(db), 0);
        EXPECT_EQ(migrations::startup_plan(db).kind, "current");
        reopened.close();
    }
}

}  // namespace
}  // namespace qm
