// The bulk road of a large import (fact indexes dropped and built again
// inside the transaction) stores exactly what the per-hand road stores, and
// a failure or a kill of it leaves the database as it was.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/stars_generator.hpp"
#include "hands/hybrid_hands.hpp"
#include "hands/native_records.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/projections/opening_flags_projection.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/storage/import/bulk_indexes.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/storage/queries/participant_cashflow_reads.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/store/store.hpp"
#include "support/killed_child.hpp"
#include "support/draw_line_flags_check.hpp"
#include "support/outcome_flags_check.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using qm::store::Store;
using qm::testing::TempDir;
namespace bulk = qm::bulk_indexes;

namespace {

std::vector<std::string> generated(int hands, int batch) {
    return stars_bench::pasted_batches(hands, batch, 4601, 61000000000);
}

// Every write stamp of this run ("<today>T..+00:00") reads as one token, so
// two imports made a moment apart compare equal.
std::string without_stamps(std::string text, const std::vector<std::string>& days) {
    for (const auto& day : days) {
        for (auto at = text.find(day); at != std::string::npos; at = text.find(day, at + 1)) {
            const auto end = text.find("+00:00", at);
            if (end == std::string::npos || end - at > 32) continue;
            text.replace(at, end + 6 - at, "<now>");
        }
    }
    return text;
}

struct Dump {
    std::map<std::string, std::vector<std::string>> tables;
    std::vector<std::string> catalogue;  // type, name, table and text of every object
};

// Every table's rows in row order (key order without row ids).
Dump dump(qm::core::Connection& db, const std::vector<std::string>& days) {
    Dump out;
    std::vector<std::pair<std::string, std::string>> tables;
    {
        auto select = db.prepare(
            "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type, name");
        while (select.step()) {
            out.catalogue.push_back(select.column_text(0) + "|" + select.column_text(1) + "|" +
                                    select.column_text(2) + "|" + select.column_text(3));
            if (select.column_text(0) == "table") tables.emplace_back(select.column_text(1), select.column_text(3));
        }
    }
    const std::string cookie_key(qm::opening_flags_projection::COOKIE_KEY);
    for (const auto& [name, sql] : tables) {
        const bool keyed = sql.find("WITHOUT ROWID") != std::string::npos;
        auto rows = db.prepare("SELECT * FROM \"" + name + "\"" + (keyed ? "" : " ORDER BY rowid"));
        auto& lines = out.tables[name];
        while (rows.step()) {
            std::string line;
            for (int i = 0; i < rows.column_count(); ++i) {
                const auto value = rows.column_value(i);
                if (const auto* text = std::get_if<std::string>(&value)) {
                    line += "t:" + *text;
                } else if (const auto* blob = std::get_if<qm::core::Blob>(&value)) {
                    line += "b:" + blob->bytes;
                } else if (const auto* integer = std::get_if<int64_t>(&value)) {
                    line += "i:" + std::to_string(*integer);
                } else if (const auto* real = std::get_if<double>(&value)) {
                    line += "r:" + std::to_string(*real);
                } else {
                    line += "n";
                }
                line += '\x1f';
            }
            // The opening flags' trust follows the schema cookie, which the
            // index rebuild moves; checked on its own below.
            if (name == "meta" && line.starts_with("t:" + cookie_key + '\x1f')) line = cookie_key;
            // Every database draws its own identity.
            if (name == "meta" && line.starts_with("t:database_epoch\x1f")) line = "database_epoch";
            if (name == "meta" && line.starts_with("t:session_projection_incarnation\x1f")) {
                line = "session_projection_incarnation";
            }
            lines.push_back(without_stamps(std::move(line), days));
        }
    }
    return out;
}

void expect_same(const Dump& bulk_dump, const Dump& single_dump) {
    EXPECT_EQ(bulk_dump.catalogue, single_dump.catalogue);
    ASSERT_EQ(bulk_dump.tables.size(), single_dump.tables.size());
    for (const auto& [name, rows] : single_dump.tables) {
        const auto& other = bulk_dump.tables.at(name);
        EXPECT_EQ(other.size(), rows.size()) << name;
        for (std::size_t i = 0; i < rows.size() && i < other.size(); ++i) {
            if (other[i] == rows[i]) continue;
            ADD_FAILURE() << name << " row " << i << "\n" << other[i].substr(0, 400) << "\n" << rows[i].substr(0, 400);
            break;
        }
    }
}

std::string today() { return qm::core::now().substr(0, 11); }

// One digest of the whole dump, and one per table so that a failure names
// the tables whose rows moved.
struct Digests {
    std::string whole;
    std::map<std::string, std::string> tables;
};

Digests digests(const Dump& dump) {
    Digests out;
    std::string whole;
    for (const auto& object : dump.catalogue) whole += object + '\x1e';
    for (const auto& [name, rows] : dump.tables) {
        std::string text;
        for (const auto& row : rows) text += row + '\x1e';
        out.tables[name] = qm::core::sha256_hex(text).substr(0, 16);
        whole += name + '\x1d' + text;
    }
    out.whole = qm::core::sha256_hex(whole);
    return out;
}

int64_t count_of(qm::core::Connection& db, const std::string& sql) { return db.query_int64(sql).value_or(-1); }

std::string last_hand_id(const std::string& text) {
    const auto start = text.rfind("Game #") + 6;
    return text.substr(start, text.find(':', start) - start);
}

class BulkImport : public ::testing::Test {
protected:
    void SetUp() override { qm::sidecars::register_sidecars(); }
    void TearDown() override { bulk::set_test_hooks({}); }

    // Imports each text on the road given; counts the times the indexes went.
    int import_all(Store& store, const std::vector<std::string>& texts, bool bulk_road) {
        int drops = 0;
        bulk::set_test_hooks({.bulk = bulk_road, .dropped = [&drops] { ++drops; }, .rebuilt = {}, .triggers_back = {}});
        for (const auto& text : texts) {
            const auto result = store.import_text(text, "history.txt");
            EXPECT_EQ(result.invalid, 0) << result.errors.dump();
        }
        bulk::set_test_hooks({});
        return drops;
    }

    TempDir dir;
};

TEST_F(BulkImport, TheRuleFiresOnlyForManyHandsAgainstFewStored) {
    struct Case {
        int64_t adding;
        int64_t stored;
        bool bulk;
    };
    for (const Case& c : std::vector<Case>{{100000, 0, true},
                                           {1000, 0, true},
                                           {999, 0, false},
                                           {5000, 5000, true},
                                           {5000, 5001, false},
                                           {1000, 500000, false}}) {
        EXPECT_EQ(bulk::bulk_rule(c.adding, c.stored), c.bulk) << c.adding << " into " << c.stored;
    }
}

TEST_F(BulkImport, BothRoadsStoreTheSameDatabase) {
    // A history of 750 hands: both databases hold its first 150, then the
    // bulk road adds the other 600 over rows and indexes already stored, and
    // the per-hand road the same. The road is forced, so the history need not
    // reach the rule's size.
    const auto first = generated(150, 150);
    const auto second = stars_bench::pasted_batches(600, 600, 4602, 62000000000);
    const std::vector<std::string> days = {today()};
    {
        Store start(dir.file("single.sqlite3"), nullptr, false);
        EXPECT_EQ(import_all(start, first, false), 0);
        start.close();
    }
    std::filesystem::copy_file(dir.file("single.sqlite3"), dir.file("bulk.sqlite3"));
    Store single(dir.file("single.sqlite3"), nullptr, false);
    Store bulky(dir.file("bulk.sqlite3"), nullptr, false);
    EXPECT_EQ(import_all(single, second, false), 0);
    EXPECT_EQ(import_all(bulky, second, true), 1);

    std::vector<std::string> both_days = days;
    if (today() != days[0]) both_days.push_back(today());
    EXPECT_EQ(single.revision, bulky.revision);
    EXPECT_EQ(count_of(*bulky.db, "SELECT count(*) FROM hands"), 750);
    for (Store* store : {&single, &bulky}) {
        EXPECT_EQ(store->db->query_text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(store->db->query_text("SELECT value FROM meta WHERE key = 'opening_projection_schema_cookie'"),
                  std::to_string(count_of(*store->db, "PRAGMA schema_version")));
    }
    expect_same(dump(*bulky.db, both_days), dump(*single.db, both_days));
}

int64_t left_out_present(qm::core::Connection& db) {
    int64_t present = 0;
    for (const auto name : bulk::droppable_triggers()) {
        present += count_of(db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = '" +
                                    std::string(name) + "'");
    }
    return present;
}

// Hybrid hands, one JSON array.
std::string hybrid_text() {
    nlohmann::json hands = nlohmann::json::array();
    for (int i = 0; i < 6; ++i) {
        hybrid_hands::Hand h("drawmaha_high.barge.qm1");
        h.hand["hand_id"] = "hy-" + std::to_string(i);
        h.opening().board(1, {"As", "Kd", "7c"});
        if (i % 3 == 0) {
            h.pay("bet", 1, "Bob", 2).act("fold", 1, "Ann").collect(1, "Bob", 6);
        } else {
            h.pay("bet", 1, "Ann", 2).act("fold", 1, "Bob").collect(1, "Ann", 6);
        }
        hands.push_back(h.hand);
    }
    return hands.dump();
}

// Native club records: the same triple-draw play under five hand ids.
std::string native_text() {
    std::string text;
    for (int i = 1; i <= 5; ++i) {
        std::string record = qm::testing::TRIPLE;
        record.replace(0, 5, "#" + std::to_string(2000 + i));
        text += record + "\n";
    }
    return text;
}

nlohmann::json native_selection() {
    return {{"schema_version", 2},
            {"format", "club_native_draw"},
            {"format_version", 1},
            {"room", "Club"},
            {"context", {{"currency", "CHIPS"}, {"unit_scale", 1}, {"time_zone", "America/New_York"}, {"hero", nullptr}}}};
}

TEST_F(BulkImport, LeftOutTriggersLeaveTheSameDatabaseForEveryFamily) {
    // Both stores hold some hands and one pending hand; then the same four
    // imports run on each road: draw, hybrid and native hands new to the
    // store, and a paste that completes the pending hand among new ones.
    const std::vector<std::string> days = {today()};
    {
        Store start(dir.file("single.sqlite3"), nullptr, false);
        EXPECT_EQ(import_all(start, generated(60, 60), false), 0);
        EXPECT_EQ(start.import_text(qm::testing::stars_fold_hand("601"), "open.txt", true).pending, 1);
        start.close();
    }
    std::filesystem::copy_file(dir.file("single.sqlite3"), dir.file("bulk.sqlite3"));
    Store single(dir.file("single.sqlite3"), nullptr, false);
    Store bulky(dir.file("bulk.sqlite3"), nullptr, false);

    struct Import {
        std::string text;
        nlohmann::json selection;
        int64_t imported;
    };
    const std::vector<Import> imports = {
        {stars_bench::pasted_batches(90, 90, 4606, 66000000000)[0], nullptr, 90},
        {hybrid_text(), nullptr, 6},
        {native_text(), native_selection(), 5},
        {stars_bench::pasted_batches(30, 30, 4607, 67000000000)[0] + "\n\n" + qm::testing::stars_fold_hand("601"),
         nullptr, 31},
    };
    std::vector<int64_t> present_while_out;
    std::vector<bool> back_before_the_last_hand;
    for (const auto& [store, bulk_road] : {std::pair{&single, false}, std::pair{&bulky, true}}) {
        int64_t revision_when_back = -1;
        bulk::set_test_hooks({.bulk = bulk_road,
                              .dropped = [&, store] { present_while_out.push_back(left_out_present(*store->db)); },
                              .rebuilt = {},
                              .triggers_back = [&, store] { revision_when_back = store->revision; }});
        for (const auto& import : imports) {
            const auto result = store->import_text(import.text, "history.txt", false, nullptr, import.selection);
            EXPECT_EQ(result.imported, import.imported) << result.errors.dump();
            EXPECT_EQ(result.invalid, 0) << result.errors.dump();
            if (bulk_road) back_before_the_last_hand.push_back(revision_when_back < store->revision);
        }
        bulk::set_test_hooks({});
    }
    // Every bulk transaction left all of them out; the last brought them
    // back before the stored pending hand, the others before the commit.
    EXPECT_EQ(present_while_out, std::vector<int64_t>(4, 0));
    EXPECT_EQ(back_before_the_last_hand, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(left_out_present(*bulky.db), static_cast<int64_t>(bulk::droppable_triggers().size()));
    EXPECT_EQ(single.revision, bulky.revision);
    EXPECT_EQ(bulky.db->query_text("PRAGMA integrity_check"), "ok");
    std::vector<std::string> both_days = days;
    if (today() != days[0]) both_days.push_back(today());
    expect_same(dump(*bulky.db, both_days), dump(*single.db, both_days));
}

// The stored bytes of a fixed generated history, as the import wrote them
// before its writers were made faster: every row of every table and the
// catalogue. Speed work must not move any of them; a change of stored form
// is a change of this digest, made on purpose.
TEST_F(BulkImport, TheStoredFormOfAFixedHistoryIsUnchanged) {
    // The note library's tables, the stored draw-outcome flags and the
    // stored post-draw line columns and the prior-line read index joined the
    // catalogue of every database; the post-draw line rows then gained the
    // response, check-raise and aggressor draw count columns; the line
    // explorer's two read indexes of the stream rows joined the catalogue.
    // The per-account statistic counts then joined it: their three tables
    // (the counts empty, the fact rows' generation moved by every written
    // fact row) and the triggers that move it; then, empty as well, the
    // hand counts of reads that pool players. The per-account money sums
    // then joined it: their two tables and index, the sums kept by every
    // import from the empty file on; then the read index of each account's
    // participant rows in time order. The stored source events then moved
    // the generation too (three more triggers; both generations count their
    // rows). Then the read index of the blinds' opening decisions. Then the
    // kept verdicts of the line explorer's stream proof (one row per hand)
    // and their six clearing triggers; without them the digest is the one
    // before. Then the read index of each family's recorded games. Then the
    // account's time-ordered read index, widened by the overview's columns,
    // under a new name, and the hand-ordered money read index. Then the
    // stakes inventory's hand counts: two tables, kept by every import from
    // the empty file on, and the trigger on a hand's status; without them
    // the digests are the ones before. Then the read index of a game
    // population's player-hands in hand order. Then the money sums by
    // stakes: two tables, their two indexes and their status trigger. Then
    // the research stages' narrow participant cashflow rows: one table, kept
    // by three triggers on the participant rows from the empty file on;
    // without them the digests are the ones before.
    const std::string expected = "6d51e221d2c81f02de6ec87cfacfb835ecd858c99b79e2f70f5d67b8bd605840";
    const std::string before_cashflow_rows = "2309e69a6d6c49d0b55b7a660642b5cbbfc48400f64577b5f1385c8ac7b1c2b1";
    // The same without the read indexes of the stream rows and of the
    // population's player-hands in hand order.
    const std::string without_read_index = "7891c1b6ce2f24f63c2652c12375a19471785a06a81b3d792eef0b3316b967fb";
    const auto texts = stars_bench::pasted_batches(240, 80, 4605, 65000000000);
    const std::vector<std::string> days = {today()};
    for (const int workers : {0, 4}) {
        Store store(dir.file("form-" + std::to_string(workers) + ".sqlite3"), nullptr, false);
        for (const auto& text : texts) {
            qm::import_transaction::ImportRequest request;
            request.text = text;
            request.filename = "history.txt";
            const auto result = qm::import_transaction::import_text(store, request, {.workers = workers});
            EXPECT_EQ(result.invalid, 0) << result.errors.dump();
        }
        EXPECT_EQ(count_of(*store.db, "SELECT count(*) FROM hands"), 240);
        const Digests found = digests(dump(*store.db, days));
        std::string tables;
        for (const auto& [name, digest] : found.tables) tables += name + " " + digest + "\n";
        EXPECT_EQ(found.whole, expected) << "workers " << workers << "\n" << tables;
        for (const auto& trigger : qm::participant_cashflow_reads::trigger_names()) store.db->exec("DROP TRIGGER " + trigger);
        store.db->exec("DROP TABLE " + std::string(qm::participant_cashflow_reads::TABLE));
        EXPECT_EQ(digests(dump(*store.db, days)).whole, before_cashflow_rows) << "workers " << workers;
        for (const char* index : {"prior_line_event_faults", "line_stream_proof", "line_stream_faults",
                                  "participant_population_hands"}) {
            store.db->exec("DROP INDEX " + std::string(index));
        }
        EXPECT_EQ(digests(dump(*store.db, days)).whole, without_read_index) << "workers " << workers;
    }
}

TEST_F(BulkImport, AFailureOnTheLastHandLeavesTheDatabaseAsBefore) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    import_all(store, generated(200, 200), false);
    const auto texts = stars_bench::pasted_batches(400, 400, 4603, 63000000000);
    const std::vector<std::string> days = {today()};
    const Dump before = dump(*store.db, days);
    const int64_t revision = store.revision;

    // A failure that is not the record's own aborts the whole import.
    store.db->exec("CREATE TEMP TRIGGER fail_last BEFORE INSERT ON main.hands WHEN NEW.hand_id = '" +
                   last_hand_id(texts[0]) + "' BEGIN SELECT json('not json'); END");
    int drops = 0;
    bulk::set_test_hooks({.bulk = true, .dropped = [&drops] { ++drops; }, .rebuilt = {}, .triggers_back = {}});
    EXPECT_THROW(store.import_text(texts[0], "history.txt"), qm::core::SqliteError);
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(store.revision, revision);
    store.db->exec("DROP TRIGGER temp.fail_last");
    expect_same(dump(*store.db, days), before);

    const auto again = store.import_text(texts[0], "history.txt");
    EXPECT_EQ(again.imported, 400);
    EXPECT_EQ(store.revision, revision + 400);
    EXPECT_EQ(store.db->query_text("PRAGMA integrity_check"), "ok");
}

TEST_F(BulkImport, AKillWithTriggersLeftOutLeavesTheDatabaseAsBefore) {
    const std::string path = dir.file("hands.sqlite3");
    {
        Store store(path, nullptr, false);
        import_all(store, generated(200, 200), false);
        store.close();
    }
    const std::vector<std::string> days = {today()};
    Dump before;
    {
        qm::core::Connection db(path);
        before = dump(db, days);
    }
    const auto texts = stars_bench::pasted_batches(400, 400, 4604, 64000000000);

    // The child stops for good after the third index was built again, its
    // left-out triggers still out.
    const pid_t child = qm::testing::fork_until_ready([&](int ready) {
        Store* importing = nullptr;
        bulk::set_test_hooks({.bulk = true,
                              .dropped = {},
                              .rebuilt =
                                  [ready, &importing](std::size_t built) {
                                      if (built < 3) return;
                                      if (importing == nullptr || left_out_present(*importing->db) != 0) ::_exit(4);
                                      if (!qm::testing::signal_ready(ready)) ::_exit(3);
                                      for (;;) ::pause();
                                  },
                              .triggers_back = {}});
        Store store(path, nullptr, false);
        importing = &store;
        store.import_text(texts[0], "history.txt");
    });
    ASSERT_GT(child, 0);
    ASSERT_TRUE(qm::testing::kill_and_reap(child));

    {
        Store reopened(path, nullptr, false);
        reopened.close();
        qm::core::Connection db(path);
        expect_same(dump(db, days), before);
    }
    Store store(path, nullptr, false);
    const auto again = store.import_text(texts[0], "history.txt");
    EXPECT_EQ(again.imported, 400);
    EXPECT_EQ(count_of(*store.db, "SELECT count(*) FROM hands"), 600);
    EXPECT_EQ(store.db->query_text("PRAGMA integrity_check"), "ok");
    // The stored draw-outcome rows follow the hands through the kill.
    EXPECT_EQ(count_of(*store.db, "SELECT count(*) FROM outcome_flags"),
              count_of(*store.db, "SELECT count(*) FROM participant_facts"));
    EXPECT_EQ(qm::testing::outcome_flag_differences(*store.db), 0);
    EXPECT_GT(count_of(*store.db, "SELECT count(*) FROM draw_line_flags"), 0);
    EXPECT_EQ(qm::testing::draw_line_flag_differences(*store.db), 0);
}

TEST_F(BulkImport, ASnapshotReportDuringTheBulkImportAnswersFromTheCommittedState) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    // Few hands: the import must end well inside a report reader's 30 s
    // lifetime on a slow, loaded machine.
    import_all(store, generated(100, 100), false);
    // A player in some hands only: the count comes from the roster index.
    const std::string player = "rumble1111";
    const std::string count_sql = "SELECT COUNT(*) FROM hand_rosters r WHERE r.player=?";
    const auto plan = [&](qm::core::Connection& db) {
        auto explain = db.prepare("EXPLAIN QUERY PLAN " + count_sql);
        explain.bind(1, player);
        std::string details;
        while (explain.step()) details += explain.column_text(3) + ";";
        return details;
    };
    // Made before the reader opens: its lifetime need only cover the import.
    const auto more = generated(120, 120)[0];
    auto early = store.open_report_reader();
    const int64_t committed = qm::queries::player_hands(*early->db(), player);
    ASSERT_GT(committed, 0);
    ASSERT_LT(committed, 100);

    int runs = 0;
    bulk::set_test_hooks({.bulk = true,
                          .dropped =
                              [&] {
                                  ++runs;
                                  // The importing connection has no index now.
                                  EXPECT_EQ(plan(*store.db).find("roster_player"), std::string::npos);
                                  auto late = store.open_report_reader();
                                  for (auto* db : {early->db(), late->db()}) {
                                      EXPECT_EQ(qm::queries::player_hands(*db, player), committed);
                                      EXPECT_NE(plan(*db).find("roster_player"), std::string::npos) << plan(*db);
                                  }
                                  late->close();
                              },
                          .rebuilt = {}, .triggers_back = {}});
    EXPECT_EQ(store.import_text(more, "history.txt").imported, 20);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(qm::queries::player_hands(*early->db(), player), committed);
    early->close();
    auto after = store.open_report_reader();
    EXPECT_GT(qm::queries::player_hands(*after->db(), player), committed);
    EXPECT_NE(plan(*after->db()).find("roster_player"), std::string::npos);
    after->close();
}

}  // namespace
