/*
 * Checks the rows that facts::FactWriter keeps for stored hands, using a fresh in-memory database
 * for each fixture test. A hand row is stored first, because its id links the roster, the facts
 * and the table head written after it. The tests then rewrite, move, invalidate or remove hands
 * and compare the derived tables with sums or projections computed anew. Changing a hand takes two
 * steps: the row is rewritten, then the writer is called for the same id. The tests outside the
 * fixture need no database and check table ids and presentation records directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "storage/hand_fixture.hpp"
#include "storage/schema_fixture.hpp"

namespace {

using nlohmann::json;
using qm::core::Connection;
using qm::testing::draw_hand;
using qm::testing::ev;
namespace facts = qm::facts;

class FactWritersTest : public ::testing::Test {
protected:
    // The members are built before SetUp runs, so the writer already exists when the tables are
    // installed.
    void SetUp() override { qm::testing::install_hand_schema(db); }

    // Stores a hand with its derived rows and returns the row id. Roster and table head are
    // written whatever the status, but facts need a complete hand: for another status the null
    // pointer asks the writer for none.
    int64_t store(const json& hand, const std::string& status = "complete") {
        int64_t row = qm::testing::store_hand_row(db, hand, status);
        writer.write_roster(row, hand);
        writer.write_facts(row, status == "complete" ? &hand : nullptr);
        writer.write_table_head(row, &hand);
        return row;
    }

    // A query without a value gives -1, so an absent row cannot pass for a count of 0.
    int64_t count(const std::string& sql) { return db.query_int64(sql).value_or(-1); }

    // player_totals must equal the sums over participant_facts, draw rounds
    // included; every scope with participants has a row and no other does.
    void expect_totals_match_facts() {
        using Key = std::vector<std::string>;
        // The first seven columns identify a totals row. Both queries below must begin with the
        // same seven in the same order, or the two maps would hold different keys for the same
        // scope.
        auto scope_key = [](qm::core::Statement& s) {
            Key key;
            for (int i = 0; i < 7; ++i) key.push_back(s.column_text(i));
            return key;
        };
        std::map<Key, std::pair<std::vector<int64_t>, facts::DrawRounds>> expected;
        auto participants = db.prepare(
            "SELECT room, family, variant, ruleset_id, player, currency, unit_scale, net, invested, won, aggressive,"
            " calls, draws, drawn_cards, vpip_opportunity, vpip, pfr_opportunity, pfr, showdown_opportunity,"
            " showdown, pat_opportunity, pat, data FROM participant_facts");
        while (participants.step()) {
            auto& [sums, rounds] = expected[scope_key(participants)];
            // A new scope starts with an empty vector. Slot 0 counts hands and the other 15 hold
            // the columns from net to pat.
            if (sums.empty()) sums.assign(16, 0);
            sums[0] += 1;
            // Column 7 is net and goes to slot 1; column 21 is pat and goes to slot 15. Adding a
            // counter means changing both queries, the 15 and 16 here, and the data column numbers
            // 22 and 23.
            for (int i = 0; i < 15; ++i) sums[static_cast<size_t>(i) + 1] += participants.column_int64(7 + i);
            // The rounds of a participant are kept as text in data, so they are parsed and merged
            // by round key, with the distribution summed for each draw size.
            for (const auto& [key, round] : facts::parse_draw_rounds(participants.column_text(22))) {
                auto& merged = rounds[key];
                merged.cards += round.cards;
                merged.opportunities += round.opportunities;
                merged.pat_hits += round.pat_hits;
                for (const auto& [drawn, n] : round.distribution) merged.distribution[drawn] += n;
            }
        }
        std::map<Key, std::pair<std::vector<int64_t>, facts::DrawRounds>> stored;
        auto totals = db.prepare(
            "SELECT room, family, variant, ruleset_id, player, currency, unit_scale, hands, net, invested, won,"
            " aggressive, calls, draws, drawn_cards, vpip_opportunity, vpip, pfr_opportunity, pfr,"
            " showdown_opportunity, showdown, pat_opportunity, pat, data FROM player_totals");
        while (totals.step()) {
            std::vector<int64_t> sums;
            // This query has the stored hands column in front of net, so 16 values are read from
            // column 7 and data moves to column 23.
            for (int i = 0; i < 16; ++i) sums.push_back(totals.column_int64(7 + i));
            stored[scope_key(totals)] = {sums, facts::parse_draw_rounds(totals.column_text(23))};
        }
        // Comparing whole maps finds a scope that is absent as well as one left over. A draw size
        // that stays behind in the totals, even with count 0, differs too when no participant row
        // names it.
        EXPECT_EQ(stored, expected);
    }

    Connection db = qm::testing::open_memory_database();
    facts::FactWriter writer{db};
};

TEST(TableBindingTest, BindingIdOfAPhysicalTable) {
    // The expected id is fixed text, and the presentation record test further down expects the
    // same one for this room and table name.
    EXPECT_EQ(facts::table_binding_id("PokerStars", "Alpha"), "table_775fd6c215efe85827939e88960d5840");
    EXPECT_NE(facts::table_binding_id("PokerStars", "Alpha"), facts::table_binding_id("PokerStars", "Alpha II"));
}

TEST_F(FactWritersTest, TotalsFollowReplaceAndDelete) {
    int64_t first = store(qm::testing::three_player_hand("1"));
    int64_t second = store(qm::testing::three_player_hand("2"));
    json other_room = qm::testing::three_player_hand("3");
    // The room is part of the scope, so the same three players get totals rows of their own.
    other_room["room"] = "Other";
    int64_t lone = store(other_room);
    expect_totals_match_facts();
    EXPECT_EQ(count("SELECT hands FROM player_totals WHERE room = 'PokerStars' AND player = 'Ann'"), 2);
    // Three players in two rooms make six rows; the second hand in the first room adds to existing
    // ones.
    EXPECT_EQ(count("SELECT COUNT(*) FROM player_totals"), 6);

    // Rewriting a hand with other facts replaces its contribution.
    auto without_draws = [](const char* hand_id) {
        // Ann's raise of 4 finds no caller, so 2 comes back and the pot she collects is 1 + 2 + 2
        // = 5.
        return draw_hand({{"Ann", 1}, {"Bob", 2}, {"Eve", 3}},
                         {ev("post", "Bob", 1), ev("post", "Eve", 2), ev("raise", "Ann", 4), ev("fold", "Bob"),
                          ev("fold", "Eve"), ev("return", "Ann", 2), ev("collect", "Ann", 5)},
                         hand_id);
    };
    json changed = without_draws("1");
    // Eve takes Cy's seat, and Ann now draws three cards where the earlier hand had her draw one.
    // The writer has to take out the old contribution, Cy's included, before it adds this one.
    changed["events"] = json::array({ev("post", "Bob", 1), ev("post", "Eve", 2), ev("call", "Ann", 2),
                                     ev("fold", "Bob"), ev("check", "Eve"), qm::testing::phase(1),
                                     json{{"kind", "draw"}, {"actor", "Ann"}, {"draw_count", 3}, {"phase", 1}},
                                     ev("fold", "Eve"), ev("collect", "Ann", 5)});
    qm::testing::rewrite_hand_row(db, first, changed);
    writer.write_facts(first, &changed);
    expect_totals_match_facts();
    EXPECT_EQ(count("SELECT hands FROM player_totals WHERE player = 'Eve'"), 1);
    // Cy still has the second hand, so his row stays with a count of one instead of going away.
    EXPECT_EQ(count("SELECT hands FROM player_totals WHERE room = 'PokerStars' AND player = 'Cy'"), 1);
    // Ann's call, Bob's fold, Eve's check, Ann's draw and Eve's fold are the five decisions. The
    // posts, the phase marker and the collect are events without one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM decision_facts WHERE hand_row_id = " + std::to_string(first)), 5);

    // A draw size that no hand of the scope has any more leaves the
    // distribution; a round without draws leaves the rounds.
    json second_plain = without_draws("2");
    // Ann's one-card draw came from this hand alone by now, so size 1 must go from her
    // distribution while size 3 from the first hand stays.
    qm::testing::rewrite_hand_row(db, second, second_plain);
    writer.write_facts(second, &second_plain);
    expect_totals_match_facts();
    json first_plain = without_draws("1");
    qm::testing::rewrite_hand_row(db, first, first_plain);
    writer.write_facts(first, &first_plain);
    expect_totals_match_facts();
    // With neither hand holding a draw, round 1 itself is gone, not kept with zero counters.
    EXPECT_EQ(db.query_text("SELECT data FROM player_totals WHERE room = 'PokerStars' AND player = 'Ann'"),
              "{\"draw_rounds\": {}}");

    // Removing the last participants of a scope deletes its totals rows.
    writer.write_facts(lone);
    expect_totals_match_facts();
    EXPECT_EQ(count("SELECT COUNT(*) FROM player_totals WHERE room = 'Other'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hand_summaries WHERE hand_row_id = " + std::to_string(lone)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM participant_facts WHERE hand_row_id = " + std::to_string(lone)), 0);
}

TEST_F(FactWritersTest, StoredFactRowsMatchTheProjection) {
    json hand = qm::testing::three_player_hand();
    int64_t row = store(hand);
    // The projection is computed a second time here and serves as the expected value for the rows
    // that the writer stored.
    auto projection = facts::project_hand(hand, row);
    auto summary = db.prepare("SELECT player_count, event_count, big_blind, betting, total_pot, rake, hero_net "
                              "FROM hand_summaries WHERE hand_row_id = ?1");
    summary.bind(1, row);
    ASSERT_TRUE(summary.step());
    EXPECT_EQ(summary.column_int64(0), 3);
    EXPECT_EQ(summary.column_int64(1), projection.summary.event_count);
    EXPECT_EQ(summary.column_text(3), "limit");
    EXPECT_EQ(summary.column_int64(4), 20);
    EXPECT_EQ(summary.column_int64(6), 12);

    auto decisions = db.prepare(
        "SELECT event_index, player, kind, facing_bet, prior_aggressor, draw_count, pat, position "
        "FROM decision_facts WHERE hand_row_id = ?1 ORDER BY event_index");
    decisions.bind(1, row);
    size_t i = 0;
    while (decisions.step()) {
        // Stops before reading past the end if the table holds too many rows; the check after the
        // loop catches too few.
        ASSERT_LT(i, projection.decisions.size());
        const auto& d = projection.decisions[i++];
        EXPECT_EQ(decisions.column_int64(0), d.event_index);
        EXPECT_EQ(decisions.column_text(1), d.player);
        EXPECT_EQ(decisions.column_text(2), d.kind);
        EXPECT_EQ(decisions.column_int64(3), d.facing_bet);
        EXPECT_EQ(decisions.column_int64(4), d.prior_aggressor);
        // Reading an optional keeps NULL apart from 0: a decision without a draw has no count,
        // while standing pat has a count of 0.
        EXPECT_EQ(decisions.column_optional_int64(5), d.draw_count);
        EXPECT_EQ(decisions.column_optional_int64(6), d.pat);
        EXPECT_EQ(decisions.column_text(7), d.position);
    }
    EXPECT_EQ(i, projection.decisions.size());
    // One hand is stored in this test, so the player name is enough to find the row.
    EXPECT_EQ(db.query_text("SELECT data FROM participant_facts WHERE player = 'Ann'"),
              projection.participants[0].data);
}

TEST_F(FactWritersTest, RostersForEveryHandAndFactsOnlyForCompleteOnes) {
    json hand = draw_hand({{"Ann", 1}, {"Bob", 2}}, {ev("post", "Ann", 1), ev("post", "Bob", 2)}, "9");
    // Three entries that must add no roster row: a second Ann, whose first seat is the one kept, a
    // string in place of a player, and a seat given as a boolean.
    hand["players"].push_back({{"name", "Ann"}, {"seat", 5}, {"stack", 10}});
    hand["players"].push_back("not a player");
    hand["players"].push_back({{"name", "Zed"}, {"seat", true}, {"stack", 10}});
    int64_t row = store(hand, "pending");
    EXPECT_EQ(count("SELECT COUNT(*) FROM hand_rosters"), 2);
    EXPECT_EQ(count("SELECT seat FROM hand_rosters WHERE player = 'Ann'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hand_summaries"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM participant_facts"), 0);
    // A pending hand can head its table although it has no facts.
    EXPECT_EQ(count("SELECT hand_row_id FROM table_heads"), row);

    // Writing a roster replaces the former one whole: Ann and Bob go when the new list names Cy
    // alone.
    json shorter = draw_hand({{"Cy", 4}}, json::array(), "9");
    writer.write_roster(row, shorter);
    EXPECT_EQ(db.query_text("SELECT group_concat(player || ':' || seat) FROM hand_rosters"), "Cy:4");
}

TEST_F(FactWritersTest, HeadsPreferLaterStampsThenGreaterRowIds) {
    json early = draw_hand({{"Ann", 1}, {"Bob", 2}}, json::array(), "1");
    // This stamp is an hour before the other two, which are equal, so between those the row id
    // decides.
    early["timestamp"] = "2024-05-01T11:00:00Z";
    json late_a = draw_hand({{"Ann", 1}, {"Bob", 2}}, json::array(), "2");
    json late_b = draw_hand({{"Ann", 1}, {"Bob", 2}}, json::array(), "3");

    // Rows are stored in id order; heads are written newest row first here
    // and oldest row first at a second table: the same head wins.
    int64_t r1 = qm::testing::store_hand_row(db, early);
    int64_t r2 = qm::testing::store_hand_row(db, late_a);
    int64_t r3 = qm::testing::store_hand_row(db, late_b);
    writer.write_table_head(r3, &late_b);
    writer.write_table_head(r2, &late_a);
    writer.write_table_head(r1, &early);
    EXPECT_EQ(count("SELECT hand_row_id FROM table_heads"), r3);
    EXPECT_EQ(count("SELECT hand_row_id FROM table_presentations"), r3);
    std::vector<int64_t> beta_rows;
    // The loop variable is a copy, so renaming the table and the hand leaves the three originals
    // as they are.
    for (json hand : {early, late_a, late_b}) {
        hand["table_name"] = "Beta";
        hand["hand_id"] = hand["hand_id"].get<std::string>() + "b";
        beta_rows.push_back(qm::testing::store_hand_row(db, hand));
    }
    // With no hand passed, the writer has the row id alone and must take the table from the
    // database.
    for (int64_t row : beta_rows) writer.write_table_head(row);
    EXPECT_EQ(count("SELECT hand_row_id FROM table_heads WHERE table_name = 'Beta'"), beta_rows[2]);
    EXPECT_EQ(count("SELECT hand_row_id FROM table_presentations WHERE table_name = 'Beta'"), beta_rows[2]);
    // The queries below name no table, so the Beta hands are removed first to leave Alpha's row as
    // the one they find.
    db.exec("DELETE FROM hands WHERE table_name = 'Beta'");

    // Turning the head invalid hands the key to the next newest hand.
    db.exec("UPDATE hands SET status = 'invalid' WHERE id = " + std::to_string(r3));
    // The second hand takes over: its stamp of 12:00 beats the early hand's 11:00.
    writer.write_table_head(r3);
    EXPECT_EQ(count("SELECT hand_row_id FROM table_heads"), r2);
    EXPECT_EQ(count("SELECT hand_row_id FROM table_presentations"), r2);

    // An older hand of the table changes nothing at all.
    json older = draw_hand({{"Ann", 1}, {"Bob", 2}}, json::array(), "4");
    older["timestamp"] = "2024-04-01T11:00:00Z";
    int64_t r4 = qm::testing::store_hand_row(db, older);
    // The counter is read after the insert, so it covers the head write alone. It also counts
    // updates that store the same value, which makes equality mean that nothing was written.
    auto before = db.total_changes();
    writer.write_table_head(r4, &older);
    EXPECT_EQ(db.total_changes(), before);
}

TEST_F(FactWritersTest, MovedHandReleasesItsOldTable) {
    json a = draw_hand({{"Ann", 1}, {"Bob", 2}}, json::array(), "1");
    json b = draw_hand({{"Ann", 1}, {"Bob", 2}}, json::array(), "2");
    // Half an hour later than the first hand, so this one heads Alpha until it moves.
    b["timestamp"] = "2024-05-01T12:30:00Z";
    int64_t ra = store(a);
    int64_t rb = store(b);
    EXPECT_EQ(count("SELECT hand_row_id FROM table_presentations WHERE table_name = 'Alpha'"), rb);

    json moved = b;
    moved["table_name"] = "Beta";
    qm::testing::rewrite_hand_row(db, rb, moved);
    // The stored row already names Beta, so the writer has to find the head that this hand still
    // holds at Alpha, release it to the older hand and then claim Beta.
    writer.write_table_head(rb, &moved);
    EXPECT_EQ(count("SELECT hand_row_id FROM table_heads WHERE table_name = 'Alpha'"), ra);
    EXPECT_EQ(count("SELECT hand_row_id FROM table_heads WHERE table_name = 'Beta'"), rb);
    EXPECT_EQ(count("SELECT hand_row_id FROM table_presentations WHERE table_name = 'Alpha'"), ra);
    EXPECT_EQ(count("SELECT hand_row_id FROM table_presentations WHERE table_name = 'Beta'"), rb);
    EXPECT_EQ(db.query_text("SELECT binding_id FROM table_presentations WHERE table_name = 'Alpha'"),
              facts::table_binding_id("PokerStars", "Alpha"));

    json gone = a;
    gone["table_name"] = "Beta";
    // The last hand leaves Alpha and turns invalid at once, so no hand is left to take over and
    // both of Alpha's rows must go.
    qm::testing::rewrite_hand_row(db, ra, gone, "invalid");
    writer.write_table_head(ra);
    EXPECT_EQ(count("SELECT COUNT(*) FROM table_heads WHERE table_name = 'Alpha'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM table_presentations WHERE table_name = 'Alpha'"), 0);

    // Hydration rebuilds exactly what the incremental writer kept.
    auto snapshot = [&] {
        // The inner ordering gives the rows a fixed sequence, so two snapshots can be compared as
        // text.
        return db.query_text("SELECT group_concat(binding_id || hand_row_id || lineup_revision || roster) FROM "
                             "(SELECT * FROM table_presentations ORDER BY binding_id)");
    };
    auto kept = snapshot();
    int checks = 0;
    // The callback is invoked during the rebuild; the count below fixes how often for this data.
    writer.hydrate_table_presentations([&] { ++checks; });
    EXPECT_EQ(snapshot(), kept);
    EXPECT_EQ(checks, 3);
}

TEST(PresentationRecordTest, CapacityEvidence) {
    struct Case {
        const char* name;
        json max_seats;  // null: no key
        int extra_seat;
        int button;
        json expected_max;
        const char* evidence;
        json issue;
    };
    // A capacity of 6 conflicts with a seat 7 or a button at 8, and when both apply the button's
    // message is reported. A conflicting capacity is not handed on: the expected maximum is null,
    // just as when no capacity was recorded, and the evidence tells the two apart. The value true
    // is rejected like 11, not read as 1.
    const Case cases[] = {
        {"no key", json(), 2, 1, json(), "unknown", json()},
        {"recorded", 6, 2, 1, 6, "recorded", json()},
        {"seat beyond capacity", 6, 7, 1, json(), "conflicting",
         "Recorded seats conflict with the recorded table capacity."},
        {"button beyond capacity", 6, 2, 8, json(), "conflicting",
         "Recorded button conflicts with the recorded table capacity."},
        {"both: the button wins", 6, 7, 8, json(), "conflicting",
         "Recorded button conflicts with the recorded table capacity."},
        {"legacy range", 11, 2, 1, json(), "conflicting",
         "Legacy table capacity is outside the supported integer range 2 through 10."},
        {"boolean capacity", true, 2, 1, json(), "conflicting",
         "Legacy table capacity is outside the supported integer range 2 through 10."},
    };
    for (const auto& c : cases) {
        json hand = draw_hand({{"Ann", 1}, {"Bob", c.extra_seat}}, json::array());
        hand["button_seat"] = c.button;
        // A null in the case leaves the key out of the hand altogether instead of storing a null.
        if (!c.max_seats.is_null()) hand["max_seats"] = c.max_seats;
        auto record = facts::presentation_record({1, "PokerStars", "Alpha", "d", "complete", "f"}, hand);
        // An empty optional becomes JSON null, so one comparison serves cases with and without a
        // value.
        EXPECT_EQ(record.max_seats ? json(*record.max_seats) : json(), c.expected_max) << c.name;
        EXPECT_EQ(record.capacity_evidence, c.evidence) << c.name;
        EXPECT_EQ(record.capacity_issue ? json(*record.capacity_issue) : json(), c.issue) << c.name;
    }
}

TEST(PresentationRecordTest, RosterHeroButtonAndRevision) {
    json hand = draw_hand({{"Bob", 3}, {"Ann", 1, 50, true}}, json::array());
    // Abe shares seat 3 with Bob and has no stack. The roster is sorted by seat and then by name,
    // so he comes before Bob, and what the hand does not say is written as null, not as 0 or
    // false.
    hand["players"].push_back({{"name", "Abe"}, {"seat", 3}});
    hand["betting"] = "spread";
    // Seat 0 is no seat and "spread" no betting kind the record takes over, so both fields are
    // expected empty.
    hand["button_seat"] = 0;
    auto record = facts::presentation_record({42, "PokerStars", "Alpha", "digest", "pending", "up.txt"}, hand);
    EXPECT_EQ(record.roster,
              "[{\"initial_sitting_out\":true,\"name\":\"Ann\",\"seat\":1,\"starting_stack\":50},"
              "{\"initial_sitting_out\":null,\"name\":\"Abe\",\"seat\":3,\"starting_stack\":null},"
              "{\"initial_sitting_out\":null,\"name\":\"Bob\",\"seat\":3,\"starting_stack\":100}]");
    // The digest is taken over the exact roster text, so a change in key order or spacing changes
    // it, and the revision with it.
    EXPECT_EQ(record.roster_digest, qm::core::sha256_hex(record.roster));
    EXPECT_EQ(record.hero_seat, 1);
    EXPECT_FALSE(record.button_seat);
    EXPECT_FALSE(record.betting);
    EXPECT_EQ(record.binding_id, "table_775fd6c215efe85827939e88960d5840");
    // The revision hashes a compact JSON array of the row values and the roster digest; room and
    // table name are not in it.
    EXPECT_EQ(record.lineup_revision,
              qm::core::sha256_hex("[42,\"digest\",\"pending\",\"up.txt\",\"" + record.roster_digest + "\"]"));
    // A change of the last value alone, with the roster untouched, must still give a new revision.
    auto renamed = facts::presentation_record({42, "PokerStars", "Alpha", "digest", "pending", "other.txt"}, hand);
    EXPECT_NE(renamed.lineup_revision, record.lineup_revision);
}

}  // namespace
