// Pair depth in storage: the layout and its readiness, what the import
// publishes, what retires a published hand, and the publisher's refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/projections/pair_depth_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "support/error_text.hpp"
#include "support/row_count.hpp"

namespace pair_depth = qm::pair_depth_projection;
namespace research = qm::stat_research_projection;
using nlohmann::json;
using qm::core::Connection;
using qm::core::Savepoint;
using qm::store::Store;
using namespace qm::testing;

namespace {

using qm::testing::row_count;

// The counter is kept as text. On a database without the projection that text is "missing", which
// std::stoll rejects with an exception, so call this only once the layout is installed.
int64_t generation_of(Connection& db) { return std::stoll(pair_depth::generation(db)); }

// A stored hand as the producer takes it.
struct Stored {
    // A snapshot in memory: later SQL changes to the hand do not reach it. Several tests rely on
    // that to offer a value made from sources the database no longer holds.
    int64_t row = 0;
    std::string digest;
    std::string canonical;
    json hand;
    json validation;
    std::vector<qm::facts::DecisionFact> decisions;
};

Stored stored_hand(Store& store, const std::string& hand_id) {
    Stored out;
    out.row = row_id_of(store, hand_id);
    auto select = store.db->prepare("SELECT digest, canonical, validation FROM hands WHERE id = ?1");
    select.bind(1, out.row);
    EXPECT_TRUE(select.step());
    out.digest = select.column_text(0);
    out.canonical = select.column_text(1);
    // The validation column is stored in an encoded form and has to be decoded before it is
    // parsed, unlike the canonical text, which is parsed as it stands.
    out.validation = json::parse(qm::validation_storage::decode_text(select.column_value(2)));
    out.hand = json::parse(out.canonical);
    // The decisions are projected again from the hand and not read from decision_facts, so an
    // edited fact table disagrees with them. The publisher's check of changed facts is tested
    // through that difference.
    out.decisions = qm::facts::project_hand(out.hand, out.row).decisions;
    return out;
}

// Digest and canonical text go in beside the parsed hand so that the value is bound to the exact
// source it came from. The writer later compares those bindings with the database.
pair_depth::Value produce(const Stored& in) {
    return pair_depth::project(in.hand, in.decisions, in.validation, {}, in.digest, in.canonical);
}

// Column name -> text of the one row a query selects.
std::map<std::string, std::string> one_row(Connection& db, const std::string& sql) {
    // No row gives an empty map, so the caller's at() throws instead of comparing blanks. A second
    // row fails the test, and a null column reads as the text "<null>".
    auto select = db.prepare(sql);
    std::map<std::string, std::string> out;
    if (!select.step()) return out;
    for (int i = 0; i < select.column_count(); ++i) out[select.column_name(i)] = text_of(select.column_value(i));
    EXPECT_FALSE(select.step()) << sql;
    return out;
}

std::string hand_rows(const std::string& table, int64_t row) {
    return "SELECT COUNT(*) FROM " + table + " WHERE hand_row_id = " + std::to_string(row);
}

// Publishes inside its own savepoint, as every caller does inside its
// transaction.
bool publish(Connection& db, const Stored& in, const pair_depth::Value& value) {
    // The writer refuses to run outside a transaction, and an open savepoint meets that condition.
    // Releasing it keeps the rows for the checks that follow.
    Savepoint savepoint(db, "publish");
    const bool written = pair_depth::write_rows(db, in.row, in.digest, value);
    savepoint.release();
    return written;
}

// Of the 36 objects 33 are triggers, which leaves the three tables that the repair case below
// drops. The sampled names pin the order of the list as well as its contents.
TEST(PairDepthStorage, LayoutIsExactAndInstalledOnce) {
    const auto objects = pair_depth::expected_objects();
    ASSERT_EQ(objects.size(), 36u);
    EXPECT_EQ(std::count_if(objects.begin(), objects.end(), [](const auto& o) { return o.type == "trigger"; }), 33);
    EXPECT_EQ(objects[3].name, "pair_depth_parent_insert");
    EXPECT_EQ(objects[20].name, "pair_depth_roster_delete");
    EXPECT_EQ(objects[21].name, "pair_depth_source_insert");
    EXPECT_EQ(objects.back().name, "pair_depth_position_delete");
    EXPECT_EQ(pair_depth::pin(), (json{{"id", "same_clock_pair_depth"},
                                 {"version", 1},
                                 {"contract_hash", qm::pair_depth_core::contract_hash()}}));

    TempDir dir;
    {
        // A database with no tables at all must answer both questions without throwing, since
        // start-up asks them before anything is installed.
        Connection raw(dir.file("empty.sqlite3"));
        EXPECT_FALSE(pair_depth::schema_ready(raw));
        EXPECT_EQ(pair_depth::generation(raw), "missing");
    }
    const std::string path = dir.file("hands.sqlite3");
    {
        Store store(path, nullptr, false);
        auto& db = *store.db;
        EXPECT_TRUE(pair_depth::schema_ready(db));
        EXPECT_EQ(pair_depth::generation(db), "1");
        EXPECT_EQ(meta(db, "pair_depth_format"), "1");
        // The schema is already present at this point, yet the call is still refused: the demand
        // for a transaction does not depend on whether there is work to do.
        EXPECT_EQ(error_text([&] { pair_depth::install_schema(db); }), "Pair-depth installation requires caller transaction");
        // Stored text that differs only in white space and letter case.
        db.exec("DROP TRIGGER pair_depth_position_delete");
        // The trigger has to be dropped first because SQLite compares trigger names without regard
        // to case. Its new text differs from the expected one as plain text, so readiness must
        // rest on a normalised comparison.
        db.exec("create trigger PAIR_DEPTH_POSITION_DELETE\n  after delete on META when old.key = "
                "'position_projection_version'\nbegin\n  delete from PAIR_DEPTH_HANDS;\nend");
        EXPECT_TRUE(pair_depth::schema_ready(db));
    }
    const auto refused = &refusal_after;
    // An index under a foreign name is found through its table.
    EXPECT_EQ(refused("CREATE INDEX extra_lookup ON pair_depth_events(player)"), pair_depth::UNSUPPORTED);
    // A lost format marker with the tables still in place is a damaged layout and is refused. That
    // differs from the repair case further down, where tables, triggers and marker are all gone.
    EXPECT_EQ(refused("DELETE FROM meta WHERE key = 'pair_depth_format'"), pair_depth::UNSUPPORTED);
    EXPECT_EQ(refused("DROP TRIGGER pair_depth_removed"), pair_depth::UNSUPPORTED);
    // The replacement keeps the name, the table and the event and changes only the body, so a
    // check by name alone would let it through.
    EXPECT_EQ(refused("DROP TRIGGER pair_depth_marker_update; CREATE TRIGGER pair_depth_marker_update AFTER UPDATE"
                      " ON pair_depth_hands BEGIN SELECT 1; END"),
              pair_depth::UNSUPPORTED);
    // As a number '01' equals 1, but the counter must be stored in its one exact spelling, so the
    // text is rejected and not rewritten.
    EXPECT_EQ(refused("UPDATE meta SET value = '01' WHERE key = 'pair_depth_generation'"),
              "Invalid pair-depth generation; preserve the database");
    // Without the projection start-up plans its installation.
    {
        Connection db(path);
        // Triggers go before the tables. SQLite drops a table's own triggers with it, but those
        // placed on other tables, such as the position trigger on meta, would stay behind and
        // leave a partial layout.
        for (const auto& object : pair_depth::expected_objects()) {
            if (object.type == "trigger") db.exec("DROP TRIGGER " + object.name);
        }
        // Children are dropped before the header table, and both meta keys go too. With all traces
        // removed the database looks as if the projection had never been installed, which start-up
        // may repair.
        db.exec("DROP TABLE pair_depth_opponents; DROP TABLE pair_depth_events; DROP TABLE pair_depth_hands;"
                " DELETE FROM meta WHERE key IN ('pair_depth_format', 'pair_depth_generation')");
        EXPECT_FALSE(pair_depth::schema_ready(db));
        const auto reasons = qm::migrations::startup_plan(db).reasons;
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), "pair_depth_projection_repair"), reasons.end());
    }
    // Opening the store carries out the planned repair. The counter starts again at 1, as in a new
    // database, because its old value went with the meta row.
    Store reopened(path, nullptr, false);
    EXPECT_TRUE(pair_depth::schema_ready(*reopened.db));
    EXPECT_EQ(pair_depth::generation(*reopened.db), "1");
}

// four_player_hand: 0 post Bob, 1 post Cy, 2 call Dee, 3 raise Ann, 4 fold
// Bob, 5 call Cy, 6 raise Dee, 7 fold Ann, 8 call Cy, ...; Ann on the button.
TEST(PairDepthStorage, TheImportPublishesEveryDecisionAgainstEveryOpponent) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
    auto& db = *store.db;
    const int64_t row = row_id_of(store, "2001");
    const int64_t decisions = row_count(db, hand_rows("decision_facts", row));
    ASSERT_GT(decisions, 10);

    const auto header = one_row(db, "SELECT * FROM pair_depth_hands");
    EXPECT_EQ(header.at("state"), "known");
    EXPECT_EQ(header.at("reason"), "<null>");
    EXPECT_EQ(header.at("contract_hash"), qm::pair_depth_core::contract_hash());
    EXPECT_EQ(header.at("decision_count"), std::to_string(decisions));
    // Each decision is paired with the three other players at the table, folded ones included, so
    // the pair count is the decision count times three.
    EXPECT_EQ(header.at("pair_count"), std::to_string(decisions * 3));
    EXPECT_EQ(header.at("roster_count"), "4");
    EXPECT_EQ(pair_depth::current_state(db, row), "known");
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM stat_research_pending"), 0);
    // A new store starts at 1 and the single publication adds one. The research queue is empty as
    // well, so the import left no work for later.
    EXPECT_EQ(pair_depth::generation(db), "2");

    // One event row per decision fact on the same clock, three opponents each.
    EXPECT_EQ(row_count(db,
                    "SELECT COUNT(*) FROM pair_depth_events e JOIN decision_facts d ON d.hand_row_id = e.hand_row_id"
                    " AND d.player = e.player AND d.event_index = e.event_index"
                    " AND d.source_order IS e.source_order AND COALESCE(d.phase, d.betting_round) = e.round"),
              decisions);
    // The total in the header could still be right if one event had two opponents and another
    // four, so the opponents are also counted per event.
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM pair_depth_events e WHERE (SELECT COUNT(*) FROM pair_depth_opponents o"
                        " WHERE o.hand_row_id = e.hand_row_id AND o.player = e.player"
                        " AND o.event_index = e.event_index) = 3"),
              decisions);

    // Before event 4 the pot holds 1 + 2 + 2 + 4 = 9. Bob has 99 behind and 1 in, Cy 98 and 2, so
    // the smaller stack is 98 and the cap min(99, 98 + 2 - 1) = 99. Once Bob has folded his stack
    // is still recorded, but his cap is null.
    const std::vector<std::pair<std::string, std::map<std::string, std::string>>> expected = {
        {"SELECT * FROM pair_depth_events WHERE event_index = 4",
         {{"player", "Bob"}, {"actor_position", "SB"}, {"actor_stack", "99"}, {"actor_live_commitment", "1"},
          {"pot_before", "9"}, {"big_blind", "2"}, {"reasons", "{}"}}},
        {"SELECT * FROM pair_depth_opponents WHERE event_index = 4 AND opponent = 'Cy'",
         {{"opponent_position", "BB"}, {"opponent_state", "live"}, {"opponent_stack", "98"},
          {"opponent_live_commitment", "2"}, {"simple_min_remaining", "98"}, {"call_inclusive_pair_cap", "99"}}},
        {"SELECT * FROM pair_depth_opponents WHERE event_index = 7 AND opponent = 'Bob'",
         {{"opponent_state", "folded"}, {"call_inclusive_pair_cap_state", "not_applicable"},
          {"call_inclusive_pair_cap", "<null>"}, {"opponent_stack", "99"}}},
    };
    for (const auto& [sql, columns] : expected) {
        const auto stored = one_row(db, sql);
        // Just the listed columns are compared, so a new column does not break the table, while a
        // renamed one makes at() throw.
        for (const auto& [column, text] : columns) EXPECT_EQ(stored.at(column), text) << sql << ": " << column;
    }
}

TEST(PairDepthStorage, EveryRealHandIsPublishedKnown) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    if (import_shared_stars(store) == 0) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    auto& db = *store.db;
    // Taken before the join below, this count is the yardstick: a complete hand without a header,
    // or with one that fails a condition, makes the two numbers differ.
    const int64_t complete = row_count(db, "SELECT COUNT(*) FROM hands WHERE status = 'complete'");
    ASSERT_GT(complete, 0);
    // The stored counts must match the rows really present and the roster. For a hand with six
    // players and ten decisions that means ten event rows and 10 * (6 - 1) = 50 opponent rows.
    EXPECT_EQ(row_count(db,
                    "SELECT COUNT(*) FROM hands h JOIN pair_depth_hands p ON p.hand_row_id = h.id"
                    " WHERE h.status = 'complete' AND p.source_digest = h.digest AND p.state = 'known'"
                    " AND p.decision_count = (SELECT COUNT(*) FROM pair_depth_events e WHERE e.hand_row_id = h.id)"
                    " AND p.decision_count = (SELECT COUNT(*) FROM decision_facts d WHERE d.hand_row_id = h.id)"
                    " AND p.pair_count = (SELECT COUNT(*) FROM pair_depth_opponents o WHERE o.hand_row_id = h.id)"
                    " AND p.pair_count = p.decision_count * (p.roster_count - 1)"
                    " AND p.roster_count = (SELECT COUNT(*) FROM hand_rosters r WHERE r.hand_row_id = h.id)"),
              complete);
}

TEST(PairDepthStorage, ChangesRetireTheHandQueueItAndRaiseTheGeneration) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand(), two_calls_hand()})).imported, 2);
    auto& db = *store.db;
    const Stored in = stored_hand(store, "2001");
    const std::string row = std::to_string(in.row);
    // Reads the queue entry's revision and not a number of rows. A hand that is not queued selects
    // nothing, which row_count reports as -1.
    const auto queued = [&] { return row_count(db, "SELECT revision FROM stat_research_pending WHERE hand_row_id = " + row); };
    const auto rows = [&] {
        return row_count(db, hand_rows("pair_depth_events", in.row)) +
               row_count(db, hand_rows("pair_depth_opponents", in.row));
    };
    ASSERT_GT(rows(), 0);

    // One opponent row of a sealed hand.
    int64_t before = generation_of(db);
    // Losing a single opponent row makes the stored bag incomplete, so the triggers remove the
    // header and all remaining rows of the hand. The cascade must still raise the generation just
    // once, however many rows go with it.
    db.exec("DELETE FROM pair_depth_opponents WHERE hand_row_id = " + row + " AND event_index = 4 AND opponent = 'Cy'");
    EXPECT_EQ(row_count(db, hand_rows("pair_depth_hands", in.row)), 0);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(generation_of(db), before + 1);

    // Published again; republishing over a header raises by two and leaves
    // the hand queued.
    db.exec("DELETE FROM stat_research_pending");
    // The queue was emptied first so that the -1 below proves something: publishing a hand without
    // a header adds one to the generation and does not queue it.
    before = generation_of(db);
    ASSERT_TRUE(publish(db, in, produce(in)));
    EXPECT_EQ(generation_of(db), before + 1);
    EXPECT_EQ(pair_depth::current_state(db, in.row), "known");
    EXPECT_EQ(queued(), -1);
    ASSERT_TRUE(publish(db, in, produce(in)));
    // From the value read before both publications this is 1 for the first, then 1 for removing
    // the old header and 1 for the new one. The removal is also what puts the hand back in the
    // queue.
    EXPECT_EQ(generation_of(db), before + 3);
    EXPECT_EQ(queued(), 1);

    // Where the hand came from is not a source; its identity is.
    db.exec("UPDATE hands SET filename = 'elsewhere.txt' WHERE id = " + row);
    EXPECT_EQ(pair_depth::current_state(db, in.row), "known");
    // The hero belongs to the hand's identity, so the change takes the published rows away.
    // Setting it back does not return them, which is why the hand is published again afterwards.
    db.exec("UPDATE hands SET hero = 'Bob' WHERE id = " + row);
    EXPECT_EQ(row_count(db, hand_rows("pair_depth_hands", in.row)), 0);
    db.exec("UPDATE hands SET hero = 'Ann' WHERE id = " + row);
    ASSERT_TRUE(publish(db, in, produce(in)));

    // A sealed header is never edited in place, and none is born sealed.
    db.exec("UPDATE pair_depth_hands SET reason = 'x' WHERE hand_row_id = " + row);
    // The edit is not refused with an error. It goes through as a statement and costs the hand its
    // header, so changed text can never stay under a sealed state.
    EXPECT_EQ(row_count(db, hand_rows("pair_depth_hands", in.row)), 0);
    // A header has to be inserted as 'building' and turned to 'known' by an update once its rows
    // are in. An insert that claims 'known' at once would skip that check, so it is refused.
    EXPECT_EQ(error_text([&] {
                  db.exec("INSERT INTO pair_depth_hands SELECT " + row + ", digest, 1, 3, '" +
                          qm::pair_depth_core::contract_hash() + "', 3, digest, digest, 'known', NULL, 0, 0, 2"
                          " FROM hands WHERE id = " + row);
              }),
              "Pair depth publication must be atomic");
    ASSERT_TRUE(publish(db, in, produce(in)));

    // A position relabelling retires every hand, once each.
    ASSERT_EQ(row_count(db, "SELECT COUNT(*) FROM pair_depth_hands"), 2);
    before = generation_of(db);
    // The version lives in one meta row that all hands depend on. With two hands published, the
    // one update removes two headers and raises the generation by two.
    db.exec("UPDATE meta SET value = '2' WHERE key = 'position_projection_version'");
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM pair_depth_hands"), 0);
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM pair_depth_opponents"), 0);
    EXPECT_EQ(generation_of(db), before + 2);
    // Until the labels are current nothing is bound; the research road
    // leaves the hand queued for the lane.
    db.exec("DELETE FROM stat_research_pending");
    {
        // The research publication succeeds although the position labels are out of date. Pair
        // depth is then left unwritten and the hand queued, not bound to labels that may be wrong.
        Savepoint savepoint(db, "republish");
        ASSERT_TRUE(research::publish_hand(db, in.row, in.hand, in.decisions));
        savepoint.release();
    }
    EXPECT_EQ(row_count(db, hand_rows("pair_depth_hands", in.row)), 0);
    EXPECT_EQ(queued(), 1);
    // Version 3 is the one the publisher accepts. Restoring it does not bring headers back, so
    // both hands are published again below, this time with their pair depth.
    db.exec("UPDATE meta SET value = '3' WHERE key = 'position_projection_version'");
    const Stored other = stored_hand(store, "2002");
    {
        Savepoint savepoint(db, "republish");
        ASSERT_TRUE(research::publish_hand(db, in.row, in.hand, in.decisions));
        ASSERT_TRUE(research::publish_hand(db, other.row, other.hand, other.decisions));
        savepoint.release();
    }
    EXPECT_EQ(pair_depth::current_state(db, in.row), "known");
    EXPECT_EQ(pair_depth::current_state(db, other.row), "known");

    // The generation's bounds hold for trigger removals too.
    db.exec("UPDATE meta SET value = '9007199254740990' WHERE key = 'pair_depth_generation'");
    // The counter stands one below its limit, so this removal takes the last step, from
    // 9007199254740990 to 9007199254740991.
    db.exec("DELETE FROM pair_depth_hands WHERE hand_row_id = " + row);
    EXPECT_EQ(pair_depth::generation(db), "9007199254740991");
    ASSERT_EQ(row_count(db, hand_rows("pair_depth_hands", other.row)), 1);
    // The next removal cannot be counted, so the trigger aborts the whole statement and the other
    // hand keeps its header. A deletion must not happen without a new generation, or readers could
    // take old values for current ones.
    EXPECT_EQ(error_text([&] { db.exec("DELETE FROM pair_depth_hands"); }), pair_depth::EXHAUSTED);
    EXPECT_EQ(row_count(db, hand_rows("pair_depth_hands", other.row)), 1);
    // Counting starts at 1, so 0 is below the valid range and is reported as an invalid
    // generation, not read as an empty projection.
    db.exec("UPDATE meta SET value = '0' WHERE key = 'pair_depth_generation'");
    EXPECT_EQ(error_text([&] { pair_depth::generation(db); }), "Invalid pair-depth generation; preserve the database");
}

// A header of another contract is kept by the layout but is not current:
// the values are pending until published again.
TEST(PairDepthStorage, AHeaderOfAnotherContractIsNotCurrent) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    int64_t row = 0;
    {
        Store store(path, nullptr, false);
        ASSERT_EQ(import_hands(store, json::array({two_calls_hand()})).imported, 1);
        auto& db = *store.db;
        row = row_id_of(store, "2002");
        const std::string other(64, 'a');
        // The import has already published this hand under the current contract. That header must
        // go before one with the same row can be inserted.
        db.exec("DELETE FROM pair_depth_hands");
        // The store holds a single hand, so selecting from hands without a condition inserts
        // exactly one header. It starts as 'building' because a header may not be inserted as
        // sealed.
        const auto insert = [&](const std::string& hash) {
            db.exec("INSERT INTO pair_depth_hands SELECT id, digest, 1, 3, '" + hash +
                    "', 3, digest, digest, 'building', NULL, 11, 0, 3 FROM hands");
        };
        // The layout checks the form of a hash: 63 characters or capital letters are refused. It
        // does not compare the hash with the contract in use, as the accepted insert below shows.
        EXPECT_NE(error_text([&] { insert(std::string(63, 'a')); }), "(no error)");
        EXPECT_NE(error_text([&] { insert(std::string(64, 'A')); }), "(no error)");
        insert(other);
        db.exec("UPDATE pair_depth_hands SET state = 'known'");
        EXPECT_EQ(text_of(query(db, "SELECT contract_hash FROM pair_depth_hands")[0][0]), other);
        // The stored state reads 'known', yet no current state is returned, because the header's
        // contract is not the one this code works with. Readers must go through current_state and
        // not read the column themselves.
        EXPECT_EQ(pair_depth::current_state(db, row), std::nullopt);
    }
    Store store(path, nullptr, false);
    // Start-up judges the layout and not the contract of single headers, so it plans no repair and
    // leaves the old header where it is.
    EXPECT_EQ(qm::migrations::startup_plan(*store.db).kind, "current");
    EXPECT_EQ(pair_depth::current_state(*store.db, row), std::nullopt);
    EXPECT_EQ(row_count(*store.db, "SELECT COUNT(*) FROM pair_depth_hands"), 1);
}

// Each case spoils one thing, in the value or in the database, and expects the exact message of
// the check meant for it. A different message would mean that another check had stopped the case
// first.
TEST(PairDepthPublication, RefusalsWriteNothing) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
    auto& db = *store.db;
    const Stored in = stored_hand(store, "2001");
    const std::string row = std::to_string(in.row);
    const pair_depth::Value fresh = produce(in);
    // Gives the row itself, so a case can alter it inside the copy it was handed. Rows are
    // addressed by event and opponent, because their place in the list is not fixed by the test.
    const auto row_at = [](pair_depth::Value& value, int64_t event, const std::string& opponent) -> qm::pair_depth_core::PairRow& {
        for (auto& r : value.envelope.rows) {
            if (r.event_index == event && r.opponent == opponent) return r;
        }
        throw std::runtime_error("no such row");
    };
    // The research header as the import left it: the cases that touch facts
    // put it back, since fact changes retire it too.
    const auto research_header = query(db, "SELECT * FROM stat_research_hands");
    ASSERT_EQ(research_header.size(), 1u);
    // Without the research header, publication would be refused for lack of a known parent before
    // the changed fact could be named. The saved row is put back column by column, and nothing is
    // done while a header still exists.
    const auto restore_research = [&] {
        if (row_count(db, "SELECT COUNT(*) FROM stat_research_hands") == 1) return;
        auto insert = db.prepare("INSERT INTO stat_research_hands VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        for (int i = 0; i < 6; ++i) insert.bind(i + 1, research_header[0][static_cast<size_t>(i)]);
        insert.run();
    };
    struct Case {
        const char* name;
        std::function<void(pair_depth::Value&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a fact rewritten after production",
         [&](pair_depth::Value&) {
             // The value was produced before this update, so its bound facts now differ from the
             // table in one column of one decision.
             db.exec("UPDATE decision_facts SET prior_aggressor = prior_aggressor + 1 WHERE hand_row_id = " + row +
                     " AND event_index = 12");
             restore_research();
         },
         pair_depth::FACTS_CHANGED},
        {"a roster seat moved",
         [&](pair_depth::Value&) { db.exec("UPDATE hand_rosters SET seat = 9 WHERE player = 'Dee'"); },
         "Pair-depth declared roster changed"},
        {"another digest", [&](pair_depth::Value& v) { v.bindings.source_digest = std::string(64, '0'); },
         "Pair-depth source digest changed"},
        {"relabelled positions",
         [&](pair_depth::Value&) { db.exec("UPDATE meta SET value = '2' WHERE key = 'position_projection_version'"); },
         "Pair-depth position projection changed"},
        {"an unknown research parent",
         [&](pair_depth::Value&) { db.exec("UPDATE stat_research_hands SET state = 'unavailable'"); },
         "Known pair depth requires a known research parent"},
        {"two opponents of one decision see different pots",
         [&](pair_depth::Value& v) {
             auto& r = row_at(v, 4, "Dee");
             // Values are held by position and states by name: slot 0 is the actor's stack, 4 the
             // pot and 7 the call-inclusive cap. A case that empties or fills a slot must change
             // the matching state as well, or it fails on that mismatch instead.
             r.values[4].reset();
             r.states["pot_before"] = "unavailable";
         },
         "Pair-depth common event evidence disagrees across opponents"},
        {"a folded opponent with a known cap",
         [&](pair_depth::Value& v) {
             // Bob folded at event 4, so at event 7 no cap may be given against him. Value and
             // state agree with each other here, which leaves the rule on inactive opponents as
             // the one broken.
             auto& r = row_at(v, 7, "Bob");
             r.values[7] = 5;
             r.states["call_inclusive_pair_cap"] = "known";
         },
         "Inactive pair depth must be not applicable"},
        {"a cap off by one",
         [&](pair_depth::Value& v) { *row_at(v, 4, "Cy").values[7] -= 1; },
         "Pair-depth commitment arithmetic changed"},
        {"another actor stack",
         [&](pair_depth::Value& v) {
             // All three rows of the event change together, so they still agree with each other.
             // The arithmetic holds too: against Cy, min(100, 98 + 2 - 1) is still 99. The wrong
             // stack has to be caught by its own check.
             for (auto& r : v.envelope.rows) {
                 if (r.event_index == 4) *r.values[0] += 1;
             }
         },
         "Pair-depth actor stack changed"},
        {"a missing opponent", [&](pair_depth::Value& v) { v.envelope.rows.pop_back(); },
         "Pair-depth declared pair bag is incomplete"},
        {"a known value at a null state",
         [&](pair_depth::Value& v) { row_at(v, 4, "Cy").states["big_blind"] = "pending"; },
         "Unsupported pair-depth scalar state"},
        {"a position the facts do not give",
         [&](pair_depth::Value& v) { row_at(v, 4, "Cy").opponent_position = "UTG"; },
         "Pair-depth position certification changed"},
        {"partial rows behind an unavailable envelope",
         [&](pair_depth::Value& v) { v.envelope.state = "unavailable"; },
         "Unavailable pair-depth producer cannot publish partial rows"},
        {"another contract", [&](pair_depth::Value& v) { v.contract["version"] = 2; },
         "Unsupported pair-depth producer envelope"},
    };
    for (const auto& c : cases) {
        Savepoint savepoint(db, "refusal");
        pair_depth::Value value = fresh;
        // The import's header is removed first, so a count of 0 after the refusal shows that
        // nothing was written and not that old rows were replaced.
        db.exec("DELETE FROM pair_depth_hands");
        c.change(value);
        // Read after the deletion and the change, since both can raise the counter. From here on
        // only the refused publication could move it.
        const int64_t before = generation_of(db);
        EXPECT_EQ(error_text([&] { pair_depth::write_rows(db, in.row, in.digest, value); }), c.message) << c.name;
        EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM pair_depth_hands"), 0) << c.name;
        EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM pair_depth_events"), 0) << c.name;
        EXPECT_EQ(generation_of(db), before) << c.name;
        // Undoes the case's SQL along with the deletion, so the next case starts from the imported
        // state again.
        savepoint.rollback();
    }
    // The unaltered value still publishes, and a hand whose research is
    // unavailable can still be published as unavailable.
    {
        Savepoint savepoint(db, "refusal");
        EXPECT_TRUE(pair_depth::write_rows(db, in.row, in.digest, fresh));
        // A known result needs a known research parent, but an unavailable one does not. The same
        // hand can therefore be recorded as unavailable after its research has been marked so.
        db.exec("UPDATE stat_research_hands SET state = 'unavailable'");
        EXPECT_TRUE(pair_depth::write_unavailable(db, in.row, in.digest, "complete validated replay required"));
        savepoint.release();
    }
    const auto header = one_row(db, "SELECT state, reason, decision_count, pair_count FROM pair_depth_hands");
    EXPECT_EQ(header.at("state"), "unavailable");
    EXPECT_EQ(header.at("reason"), "complete validated replay required");
    // The refusal header still states how many decisions the hand has, taken from the stored
    // facts, while its pair count is 0 and no event or opponent rows exist.
    EXPECT_EQ(header.at("decision_count"), std::to_string(row_count(db, hand_rows("decision_facts", in.row))));
    EXPECT_EQ(header.at("pair_count"), "0");
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM pair_depth_events") + row_count(db, "SELECT COUNT(*) FROM pair_depth_opponents"), 0);
}

// A value bound to the sources the import writes in its own savepoint is
// checked without reading them back, and one checked ahead off the writer
// is compared with what is read back: both publish the rows the read-back
// road publishes, and refuse a bad value with the same message.
TEST(PairDepthPublication, WrittenSourcesPublishAndRefuseAsTheStoredOnes) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
    auto& db = *store.db;
    const Stored in = stored_hand(store, "2001");
    // Each road starts from the same stored hand without a header and is rolled back after
    // reading. Ordering by rowid means the order of insertion has to match as well as the
    // contents.
    const auto published = [&](const pair_depth::Value& value) {
        Savepoint savepoint(db, "written");
        db.exec("DELETE FROM pair_depth_hands");
        EXPECT_TRUE(pair_depth::write_rows(db, in.row, in.digest, value));
        auto rows = query(db, "SELECT * FROM pair_depth_opponents ORDER BY rowid");
        const auto events = query(db, "SELECT * FROM pair_depth_events ORDER BY rowid");
        rows.insert(rows.end(), events.begin(), events.end());
        savepoint.rollback();
        return rows;
    };
    // Works on a copy, so the caller's value can be used again for another road. The facts are
    // projected with row 0 instead of the stored row, so agreement cannot rest on the row number.
    const auto written = [&](pair_depth::Value value) {
        pair_depth::expect_written(value, in.hand, qm::facts::project_hand(in.hand, 0));
        return value;
    };
    const auto checked = [&](pair_depth::Value value) {
        pair_depth::check_ahead(value, in.hand, qm::facts::project_hand(in.hand, 0));
        return value;
    };
    const auto stored_rows = published(produce(in));
    // Two empty results would also be equal, so the comparisons below mean nothing unless the
    // read-back road published rows.
    ASSERT_FALSE(stored_rows.empty());
    EXPECT_EQ(published(written(produce(in))), stored_rows);
    EXPECT_EQ(published(checked(produce(in))), stored_rows);

    // No message is listed: the read-back road supplies it at run time, and the other two roads
    // are held to whatever it says.
    struct Case {
        const char* name;
        std::function<void(pair_depth::Value&)> change;
    };
    // A single added space in the bound facts is enough for a refusal, so the bindings are
    // compared as exact text. The cap case lowers just the first known cap and returns.
    const std::vector<Case> cases = {
        {"another fact bag", [](pair_depth::Value& v) { v.bindings.facts += " "; }},
        {"another roster", [](pair_depth::Value& v) { v.bindings.roster_sha256 = std::string(64, '0'); }},
        {"a missing opponent", [](pair_depth::Value& v) { v.envelope.rows.pop_back(); }},
        {"a cap off by one",
         [](pair_depth::Value& v) {
             for (auto& r : v.envelope.rows) {
                 if (r.values[7]) {
                     *r.values[7] -= 1;
                     return;
                 }
             }
         }},
        {"an unknown state", [](pair_depth::Value& v) { v.envelope.rows.front().states["big_blind"] = "pending"; }},
    };
    for (const auto& c : cases) {
        pair_depth::Value value = produce(in);
        c.change(value);
        Savepoint savepoint(db, "refusal");
        db.exec("DELETE FROM pair_depth_hands");
        // A refused write leaves nothing behind, so the three attempts can share one savepoint and
        // still meet the same database.
        const std::string stored = error_text([&] { pair_depth::write_rows(db, in.row, in.digest, value); });
        EXPECT_NE(stored, "(no error)") << c.name;
        // The preparation runs inside the guarded call, so a road may refuse while it checks the
        // value or later while it writes. Either way the message has to be the same.
        EXPECT_EQ(error_text([&] { pair_depth::write_rows(db, in.row, in.digest, written(value)); }), stored) << c.name;
        EXPECT_EQ(error_text([&] { pair_depth::write_rows(db, in.row, in.digest, checked(value)); }), stored) << c.name;
        EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM pair_depth_hands"), 0) << c.name;
        savepoint.rollback();
    }

    // Checked ahead, the stored sources are still read back: a fact or a
    // roster changed since is refused as on the read-back road.
    const std::vector<std::pair<const char*, const char*>> changed = {
        {"a decision fact", "UPDATE decision_facts SET amount = amount + 1 WHERE rowid = (SELECT MIN(rowid) FROM "
                            "decision_facts)"},
        {"a roster seat", "UPDATE hand_rosters SET seat = seat + 100 WHERE rowid = (SELECT MIN(rowid) FROM "
                          "hand_rosters)"},
    };
    for (const auto& [name, change] : changed) {
        // Order matters here: the value is checked while the sources still match and the change is
        // made afterwards. A writer that trusted the earlier check without reading the tables
        // again would publish this value.
        const pair_depth::Value value = checked(produce(in));
        Savepoint savepoint(db, "changed");
        db.exec(change);
        db.exec("DELETE FROM pair_depth_hands");
        // This value is produced from the snapshot, which does not see the update either, so it
        // shows what the read-back road says about the same change.
        const std::string stored = error_text([&] { pair_depth::write_rows(db, in.row, in.digest, produce(in)); });
        EXPECT_NE(stored, "(no error)") << name;
        EXPECT_EQ(error_text([&] { pair_depth::write_rows(db, in.row, in.digest, value); }), stored) << name;
        EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM pair_depth_hands"), 0) << name;
        savepoint.rollback();
    }
}

// A caller that stops during the insertions leaves the hand's previous rows
// as they were.
TEST(PairDepthPublication, ACancelledPublicationLeavesThePreviousRows) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
    auto& db = *store.db;
    const Stored in = stored_hand(store, "2001");
    // Sorted by event and opponent, so the two snapshots are compared by contents and do not
    // depend on the order in which the rows were stored.
    const auto before = query(db, "SELECT * FROM pair_depth_opponents ORDER BY event_index, opponent");
    const int64_t generation = generation_of(db);
    int calls = 0;
    // The writer calls this as it goes, and the tenth call throws. By then part of the new rows
    // may be in place, which is the state that has to be undone.
    const auto stop_at_tenth_row = [&] {
        if (++calls == 10) throw std::runtime_error("cancelled");
    };
    Savepoint savepoint(db, "cancel");
    EXPECT_EQ(error_text([&] { pair_depth::write_rows(db, in.row, in.digest, produce(in), stop_at_tenth_row); }),
              "cancelled");
    // Released and not rolled back on purpose: the old rows can then survive only if the writer
    // undid its own work before passing the exception on.
    savepoint.release();
    EXPECT_EQ(calls, 10);
    EXPECT_EQ(pair_depth::current_state(db, in.row), "known");
    EXPECT_EQ(query(db, "SELECT * FROM pair_depth_opponents ORDER BY event_index, opponent"), before);
    // A finished publication over an existing header adds two to the generation. A cancelled one
    // must add nothing, so readers have no reason to load the hand again.
    EXPECT_EQ(generation_of(db), generation);
}

TEST(PairDepthPublication, RefusalHeadersNeedAnExactSourceAndReason) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
    auto& db = *store.db;
    const Stored in = stored_hand(store, "2001");
    // Both calls are made before a savepoint is opened. Their arguments are valid, so the lack of
    // a transaction is the one thing left to refuse.
    EXPECT_EQ(error_text([&] { pair_depth::write_unavailable(db, in.row, in.digest, "reason"); }),
              "Pair-depth publication requires caller transaction");
    EXPECT_EQ(error_text([&] { pair_depth::write_rows(db, in.row, in.digest, produce(in)); }),
              "Pair-depth publication requires caller transaction");
    Savepoint savepoint(db, "refusals");
    // One message covers a reason that is empty, too long or broken over two lines, and a digest
    // of the wrong form. These are faults in the arguments, found without a change to the hand.
    const std::string choose = "Choose an exact pair-depth refusal source and reason";
    EXPECT_EQ(error_text([&] { pair_depth::write_unavailable(db, in.row, in.digest, std::string(241, 'r')); }), choose);
    EXPECT_EQ(error_text([&] { pair_depth::write_unavailable(db, in.row, in.digest, "two\nlines"); }), choose);
    EXPECT_EQ(error_text([&] { pair_depth::write_unavailable(db, in.row, in.digest, ""); }), choose);
    EXPECT_EQ(error_text([&] { pair_depth::write_unavailable(db, in.row, "ABC", "reason"); }), choose);
    // The limit is inclusive: 240 characters are accepted and 241 refused.
    EXPECT_TRUE(pair_depth::write_unavailable(db, in.row, in.digest, std::string(240, 'r')));
    // The arguments are good now, but the hand is no longer complete, so the refusal is about the
    // source and carries another message.
    db.exec("UPDATE hands SET status = 'pending' WHERE id = " + std::to_string(in.row));
    EXPECT_EQ(error_text([&] { pair_depth::write_unavailable(db, in.row, in.digest, "reason"); }),
              "Pair-depth refusal source changed");
    savepoint.rollback();

    // Without the projection both writers write nothing.
    Connection raw(dir.file("bare.sqlite3"));
    // The savepoint satisfies the transaction rule, so the false results come from the absent
    // layout. A database without the projection is a normal case for the writers and not an error.
    Savepoint bare(raw, "bare");
    EXPECT_FALSE(pair_depth::write_unavailable(raw, in.row, in.digest, "reason"));
    EXPECT_FALSE(pair_depth::write_rows(raw, in.row, in.digest, produce(in)));
    bare.rollback();
}

}  // namespace
