/*
 * Checks how stored hands turn into the table list, single table lookups, replay rows and HUD
 * answers. Each fixture test starts from two hands, one at Alpha and a newer pending one at Beta,
 * then adds hands or edits rows through SQL and queries again. A table is addressed by its binding
 * id, and a lineup revision read earlier serves as the token that a later request must still
 * match. Replay requests instead pin one stored hand by row id and digest, so they keep showing
 * that hand after a newer one has become the table's head. Refusals are compared by their full
 * message text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/storage/queries/table_replays.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"

namespace {

using nlohmann::json;
using qm::testing::error_text;
using qm::testing::variant_of;
namespace queries = qm::queries;

// Keeps the order of the rows, so one comparison against a literal vector checks both which tables
// came back and how they were sorted.
std::vector<std::string> names(const json& tables) {
    std::vector<std::string> out;
    for (const auto& table : tables) out.push_back(table["name"].get<std::string>());
    return out;
}

// A newer hand at Alpha with another line-up: Ann and Bob only.
json heads_up_later() {
    // Ann posts 1 and folds, Bob posts 2 and collects the 3 in the pot. Cy is missing, and that is
    // what gives this hand a different lineup revision from the fixture's three-player hand.
    json later = qm::testing::draw_hand({{"Ann", 1}, {"Bob", 2}},
                                        {qm::testing::ev("post", "Ann", 1), qm::testing::ev("post", "Bob", 2),
                                         qm::testing::ev("fold", "Ann"), qm::testing::ev("collect", "Bob", 3)},
                                        "3");
    // Has to be later than the fixture's Alpha hand of 1 May, because the tests expect this hand
    // to become the table's head once it is added.
    later["timestamp"] = "2024-05-03T12:00:00Z";
    return later;
}

// googletest builds a new fixture object for each test, so rows added or forced to invalid in one
// test do not reach the next.
class TableLineupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value kept is the row id that add returns, which the tests use in SQL and compare
        // with hand_row_id. It is separate from the hand's own id "1", which comes back as
        // last_hand.
        alpha = hands.add(variant_of("1", "2024-05-01T12:00:00Z", "Alpha"));
        // Beta is stored second but is also a day newer, and its pending status has to show up in
        // the list rather than hide the table.
        beta = hands.add(variant_of("2", "2024-05-02T12:00:00Z", "Beta"), "pending");
    }

    qm::testing::StoredHands hands;
    int64_t alpha = 0, beta = 0;
    // Computed from room and table name without the database, so a stored binding_id can be
    // compared with an independently derived one.
    const std::string alpha_binding = qm::facts::table_binding_id("PokerStars", "Alpha");
};

// Alpha was inserted first, yet Beta is expected first: the order follows the hand's time, not the
// insertion.
TEST_F(TableLineupTest, CurrentHeadsNewestFirst) {
    const json tables = queries::table_lineups(hands.db, json::object());
    EXPECT_EQ(names(tables), (std::vector<std::string>{"Beta", "Alpha"}));
    EXPECT_EQ(tables[0]["status"], "pending");
    const json& a = tables[1];
    EXPECT_EQ(a["binding_id"], alpha_binding);
    // The exact binding id comes first, followed by a key made of table, room and variant.
    EXPECT_EQ(a["binding_keys"], (json{alpha_binding, "Alpha::PokerStars::deuce_triple"}));
    EXPECT_EQ(a["hand_row_id"], alpha);
    EXPECT_EQ(a["last_hand"], "1");
    EXPECT_EQ(a["hero"], "Ann");
    EXPECT_EQ(a["game_kind"], "unknown");
    EXPECT_EQ(a["betting"], "limit");
    EXPECT_EQ(a["button_seat"], 1);
    EXPECT_EQ(a["roster_initial_state"], true);
    EXPECT_EQ(a["source"], (json{{"filename", "upload.txt"},
                                 {"observed_at", "2026-01-01T00:00:00+00:00"},
                                 {"kind", "imported_history"},
                                 {"live", false}}));
    EXPECT_EQ(a["lineup_revision"].get<std::string>().size(), 64u);
    // The list leaves the players out; table_lookup and table_rows deliver them.
    EXPECT_FALSE(a.contains("players"));

    // Filters combine, as the pair game_kind and betting shows by keeping both tables. A filter
    // that matches nothing gives an empty array, not null and not an error.
    EXPECT_EQ(names(queries::table_lineups(hands.db, {{"table", "Alpha"}})), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(names(queries::table_lineups(hands.db, {{"game_kind", "unknown"}, {"betting", "limit"}})).size(), 2u);
    EXPECT_EQ(queries::table_lineups(hands.db, {{"game_kind", "cash"}}), json::array());
    EXPECT_EQ(queries::table_lineups(hands.db, {{"currency", "EUR"}}), json::array());

    // A head whose hand is no longer what the presentation describes is not shown.
    hands.db.exec("UPDATE hands SET status='invalid' WHERE id=" + std::to_string(beta));
    EXPECT_EQ(names(queries::table_lineups(hands.db, json::object())), std::vector<std::string>{"Alpha"});
}

// Covers the three outcomes of a lookup: an object for a known id, null for a well-formed id that
// no table has, and an exception when the expected revision is out of date.
TEST_F(TableLineupTest, LookupWithPlayersAndRevisionCheck) {
    const json found = queries::table_lookup(hands.db, alpha_binding);
    // ASSERT stops the test here on failure, since the lines below index into the object and its
    // players.
    ASSERT_TRUE(found.is_object());
    ASSERT_EQ(found["players"].size(), 3u);
    EXPECT_EQ(found["players"][0]["name"], "Ann");
    EXPECT_EQ(found["players"][0]["hero"], true);
    EXPECT_EQ(found["players"][1]["hero"], false);
    EXPECT_EQ(found["players"][1]["seat"], 2);
    const std::string revision = found["lineup_revision"];
    EXPECT_TRUE(queries::table_lookup(hands.db, "table_" + std::string(32, '0')).is_null());
    EXPECT_EQ(queries::table_lookup(hands.db, alpha_binding, {{"expected_lineup_revision", revision}})["hand_row_id"],
              alpha);

    // A newer hand at the table with another line-up moves the revision on.
    hands.add(heads_up_later());
    // The revision was read before the newer hand was added, so it describes Ann, Bob and Cy while
    // the head now seats two players. The caller gets an error instead of a silently different
    // table.
    EXPECT_EQ(error_text([&] {
                  queries::table_lookup(hands.db, alpha_binding, {{"expected_lineup_revision", revision}});
              }),
              "The imported table lineup changed. Refresh the table before continuing.");
    // An explicit null counts as no expectation, so the lookup succeeds and shows the new head.
    const json current = queries::table_lookup(hands.db, alpha_binding, {{"expected_lineup_revision", nullptr}});
    EXPECT_EQ(current["last_hand"], "3");
    EXPECT_EQ(current["players"].size(), 2u);
}

// The variant is not part of a table's identity. Two hands at the same room and table name with
// different variants give one row, which shows the newest hand's variant and lists a binding key
// for both.
TEST_F(TableLineupTest, RotatedVariantsShareOneTable) {
    json other = variant_of("9", "2024-05-04T12:00:00Z", "Alpha");
    other["variant"] = "ace_triple";
    hands.add(other);
    const json tables = queries::table_lineups(hands.db, {{"table_name", "Alpha"}});
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0]["variant"], "ace_triple");
    EXPECT_EQ(tables[0]["binding_keys"],
              (json{alpha_binding, "Alpha::PokerStars::ace_triple", "Alpha::PokerStars::deuce_triple"}));
}

TEST_F(TableLineupTest, Refusals) {
    struct Case {
        json params;
        std::string message;
    };
    const std::string exact = "An exact table binding_id is required";
    std::string upper = alpha_binding;
    // Index 10 lies behind the six characters of "table_". The next line covers the case that an
    // 'A' already stood there, so the altered id is sure to differ from the real one.
    upper[10] = 'A';
    if (upper == alpha_binding) upper[10] = 'B';
    // The binding ids here are malformed, so they throw instead of giving the null of an unknown
    // id. The cut to 37 characters is one short of "table_" plus 32. A null expected revision,
    // harmless in a lookup, is refused here because no binding_id comes with it.
    for (const auto& c : std::vector<Case>{
             {{{"binding_id", ""}}, exact},
             {{{"binding_id", upper}}, exact},
             {{{"binding_id", alpha_binding.substr(0, 37)}}, exact},
             {{{"expected_lineup_revision", nullptr}}, "expected_lineup_revision requires an exact binding_id"},
             {{{"binding_id", alpha_binding}, {"expected_lineup_revision", "abc"}},
              "expected_lineup_revision must be an exact imported lineup revision"},
             {{{"unit_scale", "x"}}, "unit_scale must be an integer between 1 and 9223372036854775807"},
             {{{"replay_hand_id", 1}}, "Replay HUD requests require both hand ID and exact source digest"},
         }) {
        EXPECT_EQ(error_text([&] { queries::table_lineups(hands.db, c.params); }), c.message) << c.params;
    }
    EXPECT_EQ(error_text([&] { queries::table_lookup(hands.db, "table_x"); }), exact);
}

// The row must exist, because the value is taken without a check for an empty result.
std::string digest_of(qm::core::Connection& db, int64_t row) {
    return db.query_text("SELECT digest FROM hands WHERE id=" + std::to_string(row)).value();
}

TEST_F(TableLineupTest, ReplayShowsTheRecordedLineupOfOneExactHand) {
    // Read before the later hand is added, so it stays the revision of the anchored hand and no
    // longer that of the table's head.
    const std::string revision = queries::table_lookup(hands.db, alpha_binding)["lineup_revision"];
    hands.add(heads_up_later());
    // The row id is passed as a string here and as a number in the HUD replay test; both forms are
    // accepted.
    const json anchor = {{"replay_hand_id", std::to_string(alpha)}, {"expected_replay_hand_digest", digest_of(hands.db, alpha)}};

    json request = anchor;
    // These fields repeat what the anchored hand already says. They are allowed as long as they
    // agree with it; the cases further down change one at a time.
    request.update({{"room", "PokerStars"}, {"table", "Alpha"}, {"expected_lineup_revision", revision},
                    {"binding_id", alpha_binding}, {"betting", "limit"}, {"game_kind", "unknown"}});
    const json rows = queries::table_rows(hands.db, request);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["hand_row_id"], alpha);
    EXPECT_EQ(rows[0]["lineup_revision"], revision);
    EXPECT_EQ(rows[0]["replay_anchor"], (json{{"hand_row_id", alpha}, {"hand_digest", digest_of(hands.db, alpha)}}));
    ASSERT_EQ(rows[0]["players"].size(), 3u);
    EXPECT_EQ(rows[0]["players"][2]["name"], "Cy");
    // The stored head is still the later hand.
    EXPECT_EQ(queries::table_lookup(hands.db, alpha_binding)["last_hand"], "3");

    struct Case {
        json extra;
        std::string message;
    };
    // Each case starts from the valid anchor and overrides or adds one field. update replaces an
    // existing key, so the first case swaps the right digest for one of the same length that does
    // not match.
    for (const auto& c : std::vector<Case>{
             {{{"expected_replay_hand_digest", std::string(64, 'a')}},
              "The replay hand source changed or is no longer a valid imported history"},
             {{{"room", "Other"}}, "The replay hand differs from the requested HUD table or game scope"},
             {{{"unit_scale", "7"}}, "The replay hand differs from the requested HUD table or game scope"},
             {{{"table_name", "Beta"}}, "The replay hand differs from the requested table"},
             {{{"expected_lineup_revision", std::string(64, 'b')}}, "The replay hand initial lineup changed"},
         }) {
        json conflicting = anchor;
        conflicting.update(c.extra);
        // The request runs twice: once to check the exception type, once to check its text.
        EXPECT_THROW(queries::table_rows(hands.db, conflicting), qm::table_replays::HudManifestConflict) << c.extra;
        EXPECT_EQ(error_text([&] { queries::table_rows(hands.db, conflicting); }), c.message) << c.extra;
    }
    // The digest in the anchor still matches, so this shows that the hand's status is checked as
    // well. Both failures share one message.
    hands.db.exec("UPDATE hands SET status='invalid' WHERE id=" + std::to_string(alpha));
    EXPECT_EQ(error_text([&] { queries::table_rows(hands.db, anchor); }),
              "The replay hand source changed or is no longer a valid imported history");
}

TEST_F(TableLineupTest, HudReadAsksTenPlayersAtATimeAndSkipsReviewedRooms) {
    // Nine seated strangers first, so Bob and Cy fall into the second chunk.
    json roster = json::array();
    // The roster index is seat minus one. Ghosts take indexes 0 to 8, Ann at 9 is the tenth and
    // last name of the first chunk, and Bob and Cy at 10 and 11 start the second.
    for (int seat = 1; seat <= 9; ++seat) {
        roster.push_back({{"name", "Ghost" + std::to_string(seat)}, {"seat", seat}, {"starting_stack", 10},
                          {"initial_sitting_out", false}});
    }
    for (const auto& [name, seat] : std::vector<std::pair<std::string, int>>{{"Ann", 10}, {"Bob", 11}, {"Cy", 12}}) {
        roster.push_back({{"name", name}, {"seat", seat}, {"starting_stack", 10}, {"initial_sitting_out", false}});
    }
    // Rewrites the stored roster alone. The hand itself still has three players, which is why the
    // ghosts have a seat but no hands.
    auto update = hands.db.prepare("UPDATE table_presentations SET roster=?1 WHERE binding_id=?2");
    update.bind(1, roster.dump()).bind(2, alpha_binding).run();

    const json answer = queries::hud(hands.db, {{"binding_id", alpha_binding}}, "r1");
    EXPECT_EQ(answer["revision"], "r1");
    EXPECT_FALSE(answer.contains("replay_anchor"));
    ASSERT_EQ(answer["tables"].size(), 1u);
    const json& players = answer["tables"][0]["players"];
    ASSERT_EQ(players.size(), 12u);
    EXPECT_EQ(players[0]["name"], "Ghost1");
    // A seated player without recorded hands still gets a row, with a zero count and an empty
    // object instead of missing fields.
    EXPECT_EQ(players[0]["hands"], 0);
    EXPECT_EQ(players[0]["draw_rounds"], json::object());
    // Ann, Bob and Cy each played the one Alpha hand. Wrong merging of the two chunks would show
    // here as a zero count or a shifted seat.
    for (size_t i = 9; i < 12; ++i) {
        EXPECT_EQ(players[i]["hands"], 1) << players[i]["name"];
        EXPECT_TRUE(players[i].contains("net")) << players[i]["name"];
        EXPECT_EQ(players[i]["seat"], i + 1);
        EXPECT_EQ(players[i]["betting"], "limit");
        EXPECT_EQ(players[i]["game_kind"], "unknown");
    }
    EXPECT_EQ(players[9]["hero"], true);
    EXPECT_EQ(players[10]["hero"], false);

    // A room whose values come from the HUD counters gets no legacy totals.
    const json reviewed = queries::hud(hands.db, {{"binding_id", alpha_binding}}, "r1", {"PokerStars"});
    for (const json& player : reviewed["tables"][0]["players"]) {
        EXPECT_EQ(player["hands"], 0);
        EXPECT_FALSE(player.contains("net"));
    }

    // Without a betting structure the HUD read stops with an error rather than returning players
    // without one.
    hands.db.exec("UPDATE table_presentations SET betting=NULL");
    EXPECT_EQ(error_text([&] { queries::hud(hands.db, {{"binding_id", alpha_binding}}, "r1"); }),
              "The current table betting structure is unavailable; refresh its accepted history");
}

// The anchor alone is enough to find the table, with no binding_id in the request. The scope
// sentence says that the statistics are current samples, even though the seats come from the
// replayed hand.
TEST_F(TableLineupTest, HudReadOfAReplayCarriesItsAnchorAndSentence) {
    const json anchor = {{"replay_hand_id", alpha}, {"expected_replay_hand_digest", digest_of(hands.db, alpha)}};
    const json answer = queries::hud(hands.db, anchor, "r2");
    EXPECT_EQ(answer["replay_anchor"]["hand_row_id"], alpha);
    EXPECT_TRUE(answer["scope"].get<std::string>().starts_with("Current historical samples"));
    EXPECT_EQ(answer["tables"][0]["players"].size(), 3u);
}

TEST_F(TableLineupTest, HybridSeatsOfCounterRoomsNameTheirOpeningStatistics) {
    hands.add(qm::testing::hybrid_hand());
    const std::string binding = qm::facts::table_binding_id("Club", "T");
    // Naming "Club" in the last argument moves the room to the HUD counters. The rows then name
    // their statistics, such as hybrid_pfr for pfr, and report zero hands.
    const json counted = queries::hud(hands.db, {{"binding_id", binding}}, "r", {"Club"});
    const json& players = counted["tables"][0]["players"];
    ASSERT_EQ(players.size(), 2u);
    for (const json& player : players) {
        EXPECT_EQ(player["opening_statistics"],
                  "Observed preflop decisions in betting_round 0; one opportunity per player-hand.");
        EXPECT_EQ(player["statistic_ids"]["pfr"], "hybrid_pfr");
        EXPECT_EQ(player["hands"], 0);
    }
    // Read from the facts, the hybrid row carries its own totals.
    EXPECT_EQ(queries::hud(hands.db, {{"binding_id", binding}}, "r")["tables"][0]["players"][0]["hands"], 1);
}

}  // namespace
