/*
 * Checks the read queries over stored hands: dashboard totals and series, per-player statistics,
 * the player directory and paged drilldowns. Hands built as JSON go through hands.add into a fresh
 * database, and the queries read them back through hands.db. The expected figures rest on one
 * repeated hand in which Ann, the hero, wins 12, Bob loses 4 and Cy loses 8. A query may answer
 * from running totals, from a scan of per-player facts or through the hands themselves, so many
 * tests ask one question along two routes and require identical JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/statistics/queries.hpp"
#include "storage/hand_fixture.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"

namespace {

using nlohmann::json;
using qm::testing::error_text;
using qm::testing::variant_of;
namespace queries = qm::queries;

// Turns a count of minutes into a time in May 2024, so a higher index is a later hand. Index 699
// gives 2024-05-01T11:39:00Z and 1500 gives 2024-05-02T01:00:00Z. Zero padding makes text order
// equal time order, and the day stays inside May up to index 44639.
std::string stamp(int index) {
    char text[40];
    std::snprintf(text, sizeof text, "2024-05-%02dT%02d:%02d:00Z", 1 + index / 1440, (index / 60) % 24, index % 60);
    return text;
}

TEST(Dashboard, EmptySelection) {
    qm::testing::StoredHands hands;
    const json board = queries::dashboard(hands.db, json::object());
    const json& summary = board["summary"];
    EXPECT_EQ(summary["hands"], 0);
    EXPECT_EQ(summary["net"], 0);
    EXPECT_EQ(summary["rake"], 0);
    EXPECT_EQ(summary["currency"], "USD");
    EXPECT_EQ(summary["unit_scale"], 100);
    // A rate has no value without hands to divide by, so it is null, whereas the sums above are a
    // true zero.
    EXPECT_TRUE(summary["bb_per_100"].is_null());
    EXPECT_EQ(board["series"], json::array());
    EXPECT_EQ(board["series_truncated"], false);
    EXPECT_EQ(board["players"], json::array());
    EXPECT_EQ(board["player_directory"], json::array());
}

TEST(Dashboard, OneCurrencyTotalsSeriesAndGames) {
    qm::testing::StoredHands hands;
    hands.add(variant_of("1", "2024-05-01T12:00:00Z"));
    hands.add(variant_of("2", "2024-05-02T12:00:00Z"));
    hands.add(variant_of("3", "2024-05-03T12:00:00Z"), "pending");
    const json board = queries::dashboard(hands.db, json::object());
    const json& summary = board["summary"];
    EXPECT_EQ(summary["hands"], 2);  // complete hands only by default
    EXPECT_EQ(summary["hero_hands"], 2);
    EXPECT_EQ(summary["net"], 24);
    EXPECT_EQ(summary["won"], 40);
    EXPECT_EQ(summary["invested"], 16);
    EXPECT_EQ(summary["currency"], "USD");
    // Each hand wins 20 on 8 invested, a net of 12. With a big blind of 2 units that is 12 / 2 *
    // 100 = 600.
    EXPECT_EQ(summary["bb_per_100"], 600.0);  // +6 big blinds a hand
    // The size is asserted, not just expected, because the next line indexes into a const array,
    // where reading past the end is undefined.
    ASSERT_EQ(summary["money_groups"].size(), 1u);
    EXPECT_EQ(summary["money_groups"][0]["bb_samples"], 2);
    ASSERT_EQ(board["series"].size(), 2u);
    EXPECT_EQ(board["series"][0]["hand_id"], "1");
    EXPECT_EQ(board["series"][1]["cumulative"], 24);
    EXPECT_EQ(board["series_offset"], 0);
    ASSERT_EQ(board["by_variant"].size(), 1u);
    EXPECT_EQ(board["by_variant"][0]["hands"], 2);
    EXPECT_EQ(board["by_variant"][0]["net"], 24);
    EXPECT_EQ(board["by_variant"][0]["family"], "draw");
    EXPECT_EQ(board["by_variant"][0]["name"], "2\u20137 Triple Draw");

    // Hands without facts count by their own row; their money is unknown.
    const json pending = queries::dashboard(hands.db, {{"status", "pending"}});
    EXPECT_EQ(pending["summary"]["hands"], 1);
    EXPECT_EQ(pending["summary"]["hero_hands"], 0);
    // Null, not the 0 of an empty selection: a hand is there, but its result is not known.
    EXPECT_TRUE(pending["summary"]["net"].is_null());
    EXPECT_EQ(pending["summary"]["currency"], "USD");
    ASSERT_EQ(pending["by_variant"].size(), 1u);
    EXPECT_EQ(pending["by_variant"][0]["hands"], 1);
    EXPECT_TRUE(pending["by_variant"][0]["net"].is_null());
    EXPECT_EQ(pending["series"], json::array());

    // Bob's perspective: he loses 4 each time.
    const json bob = queries::dashboard(hands.db, {{"player", "Bob"}});
    EXPECT_EQ(bob["summary"]["net"], -8);
    // A loss of 4 is 2 big blinds a hand, so the rate is -200 however many hands are counted.
    EXPECT_EQ(bob["summary"]["bb_per_100"], -200.0);
    EXPECT_EQ(bob["series"][1]["cumulative"], -8);
    ASSERT_EQ(bob["players"].size(), 1u);
    EXPECT_EQ(bob["players"][0]["name"], "Bob");
}

TEST(Dashboard, MoneyIsNeverPooledAcrossCurrencies) {
    qm::testing::StoredHands hands;
    hands.add(variant_of("1", "2024-05-01T12:00:00Z", "Alpha", "USD"));
    hands.add(variant_of("2", "2024-05-02T12:00:00Z", "Alpha", "EUR"));
    hands.add(variant_of("3", "2024-05-03T12:00:00Z", "Alpha", "EUR"));
    const json board = queries::dashboard(hands.db, json::object());
    const json& summary = board["summary"];
    EXPECT_TRUE(summary["net"].is_null());
    EXPECT_TRUE(summary["won"].is_null());
    EXPECT_EQ(summary["currency"], "MIXED");
    EXPECT_EQ(summary["unit_scale"], 100);
    EXPECT_EQ(summary["money_groups"].size(), 2u);
    // Big blinds carry no currency, so this rate can cover both groups even though net cannot:
    // each of the three hands is worth 6 big blinds.
    EXPECT_EQ(summary["bb_per_100"], 600.0);
    // Running sums restart per currency.
    EXPECT_EQ(board["series"][0]["cumulative"], 12);
    // Hand 1 brings USD to 12; hands 2 and 3 then bring EUR to 12 and 24, without the earlier USD
    // 12 beneath them.
    EXPECT_EQ(board["series"][1]["cumulative"], 12);
    EXPECT_EQ(board["series"][2]["cumulative"], 24);
    EXPECT_EQ(board["by_variant"].size(), 2u);
    const json eur = queries::dashboard(hands.db, {{"currency", "EUR"}});
    EXPECT_EQ(eur["summary"]["net"], 24);
    EXPECT_EQ(eur["summary"]["currency"], "EUR");
}

// The room does not split a game entry, but the currency does: hands 1 and 2 merge into one USD
// entry with net 24, and hand 3 stands alone in EUR with 12.
TEST(Dashboard, OneGameInTwoRoomsIsOneGameEntry) {
    qm::testing::StoredHands hands;
    hands.add(variant_of("1", "2024-05-01T12:00:00Z"));
    json other_room = variant_of("2", "2024-05-02T12:00:00Z");
    other_room["room"] = "Club";
    hands.add(other_room);
    hands.add(variant_of("3", "2024-05-03T12:00:00Z", "Alpha", "EUR"));
    const json board = queries::dashboard(hands.db, json::object());
    ASSERT_EQ(board["by_variant"].size(), 2u);
    for (const auto& game : board["by_variant"]) {
        EXPECT_EQ(game["hands"], game["currency"] == "USD" ? 2 : 1) << game;
        EXPECT_EQ(game["hero_hands"], game["hands"]) << game;
        EXPECT_EQ(game["net"], game["currency"] == "USD" ? 24 : 12) << game;
    }
    EXPECT_EQ(board["summary"]["hands"], 3);
}

TEST(Dashboard, SeriesKeepsTheNewestFiveHundredWithOlderSums) {
    qm::testing::StoredHands hands;
    for (int i = 0; i < 700; ++i) hands.add(variant_of(std::to_string(5000 + i), stamp(i)));
    const json board = queries::dashboard(hands.db, json::object());
    ASSERT_EQ(board["series"].size(), 500u);
    EXPECT_EQ(board["series_total"], 700);
    EXPECT_EQ(board["series_truncated"], true);
    // The list drops the oldest 700 - 500 = 200 hands, 5000 to 5199, so its first point is hand
    // 5200.
    EXPECT_EQ(board["series_offset"], 200);
    EXPECT_EQ(board["series"][0]["hand_id"], "5200");
    // Dropped hands still count in the running sum. Point 0 is the 201st hand and starts at 2412
    // instead of 12, and the last point reaches the same 8400 as the summary.
    EXPECT_EQ(board["series"][0]["cumulative"], 201 * 12);
    EXPECT_EQ(board["series"][499]["cumulative"], 700 * 12);
    EXPECT_EQ(board["summary"]["net"], 700 * 12);

    // A few selected hands out of many are read hand by hand; the sums agree.
    const json few = queries::dashboard(hands.db, {{"ids", "3,5,700"}});
    // The ids filter takes database row ids; the hand_id values here start at 5000.
    EXPECT_EQ(few["summary"]["hands"], 3);
    EXPECT_EQ(few["summary"]["hero_hands"], 3);
    EXPECT_EQ(few["summary"]["net"], 3 * 12);
    EXPECT_EQ(few["summary"]["money_groups"][0]["bb_samples"], 3);
    EXPECT_EQ(few["series"][2]["cumulative"], 3 * 12);
}

TEST(Dashboard, Refusals) {
    qm::testing::StoredHands hands;
    EXPECT_EQ(error_text([&] { queries::dashboard(hands.db, {{"family", "stud"}}); }),
              "family must be draw or draw_community");
    EXPECT_EQ(error_text([&] { queries::dashboard(hands.db, {{"status", "open"}}); }), "Unknown hand status");
}

// Starts each test with five hands in three identities, where variant and currency tell them
// apart: 100 to 102 are deuce_triple in USD, 200 is ace_triple in USD and 201 is ace_triple in
// EUR. Ann, Bob and Cy play in all five. Tests add further hands on top, so their expected counts
// build on this base.
class PlayerReadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) hands.add(variant_of(std::to_string(100 + i), stamp(i)));
        for (int i = 0; i < 2; ++i) {
            json hand = variant_of(std::to_string(200 + i), stamp(10 + i), "Beta", i == 0 ? "USD" : "EUR");
            hand["variant"] = "ace_triple";
            hands.add(hand);
        }
    }

    // Runs the statistics query for one selection. participant_filters also steers the route: an
    // empty object reads running totals, while null forces a scan of the facts. minimum drops rows
    // with fewer hands, and players is null for everybody or an array of the names to include.
    json stats(const json& participant_filters, int64_t minimum = 0, const json& players = nullptr,
               const std::string& status = "complete") {
        // The selection carries the same filters, as every caller builds it.
        json request = participant_filters.is_object() ? participant_filters : json::object();
        request["status"] = status;
        return queries::stats_for_selection(hands.db, queries::selection(request), std::nullopt, minimum,
                                            participant_filters, players);
    }

    // Finds a row by player and variant but ignores currency, so where a variant exists in two
    // currencies the first match wins. The pointer leads into rows and is valid only while that
    // value lives, so do not pass a temporary. The result is nullptr when nothing matches.
    const json* row_of(const json& rows, const std::string& name, const std::string& variant) {
        for (const auto& row : rows) {
            if (row["name"] == name && row["variant"] == variant) return &row;
        }
        return nullptr;
    }

    qm::testing::StoredHands hands;
};

TEST_F(PlayerReadsTest, StatisticsRowsFromFacts) {
    const json rows = stats(nullptr);
    // Three players in three identities: deuce_triple USD, ace_triple USD, ace_triple EUR.
    EXPECT_EQ(rows.size(), 9u);
    const json* ann = row_of(rows, "Ann", "deuce_triple");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ((*ann)["hands"], 3);
    EXPECT_EQ((*ann)["net"], 36);
    EXPECT_EQ((*ann)["vpip"], 100.0);
    EXPECT_EQ((*ann)["pfr"], 100.0);
    EXPECT_EQ((*ann)["counts"]["vpip"], (json{{"hits", 3}, {"opportunities", 3}}));
    EXPECT_TRUE((*ann)["aggression"].is_null());  // raises only, no calls
    EXPECT_FALSE(ann->contains("statistic_ids"));
    const json* cy = row_of(rows, "Cy", "deuce_triple");
    ASSERT_NE(cy, nullptr);
    EXPECT_EQ((*cy)["pfr"], 0.0);
    EXPECT_EQ((*cy)["aggression"], 0.5);  // one bet, two calls
    const json* bob = row_of(rows, "Bob", "deuce_triple");
    ASSERT_NE(bob, nullptr);
    // Bob drew two cards in round 1 of each of the three hands: 6 cards over 3 opportunities
    // average 2.0, and he never stood pat. The distribution maps the number of cards drawn to how
    // often that happened.
    const json expected_round = {{"opportunities", 3}, {"pat_hits", 0},  {"cards", 6},
                                 {"distribution", {{"2", 3}}}, {"pat", 0.0}, {"average_cards", 2.0}};
    EXPECT_EQ((*bob)["draw_rounds"]["1"], expected_round);
    // Ordered by hands, then player.
    EXPECT_EQ(rows[0]["name"], "Ann");
    EXPECT_EQ(rows[0]["hands"], 3);
    EXPECT_EQ(rows[3]["hands"], 1);
}

TEST_F(PlayerReadsTest, TotalsPathAgreesWithFacts) {
    // An empty filter map reads the running totals; no map scans the facts.
    EXPECT_EQ(stats(json::object()), stats(nullptr));
    // The two filter maps differ but must name the same EUR rows; the empty position restricts
    // nothing.
    EXPECT_EQ(stats(json{{"room", "PokerStars"}, {"currency", "EUR"}, {"limit", 5}}),
              stats(json{{"currency", "EUR"}, {"position", ""}, {"betting", "limit"}}));
    EXPECT_EQ(stats(json{{"currency", "EUR"}}).size(), 3u);
    // Only the three deuce_triple USD rows, with three hands each, reach a minimum of 2; the six
    // rows with one hand drop out.
    EXPECT_EQ(stats(json::object(), 2).size(), 3u);
    EXPECT_EQ(stats(nullptr, 2).size(), 3u);
}

TEST_F(PlayerReadsTest, ManyShowdownIdentitiesAgreeWithFacts) {
    // Many identities with shows, each counted from the showdown index.
    // Ann shows in every hand: 3 identities so far and 15 more here.
    for (const char* currency : {"CAD", "GBP", "JPY", "AUD", "CHF", "SEK", "NOK", "DKK", "PLN", "CZK", "HUF", "NZD",
                                 "SGD", "HKD", "MXN"}) {
        hands.add(variant_of(std::string("c") + currency, stamp(40), "Gamma", currency));
    }
    const json totals = stats(json::object());
    // 3 + 15 identities with three players each make 54 rows.
    EXPECT_EQ(totals.size(), 54u);
    EXPECT_EQ(totals, stats(nullptr));
    for (const auto& row : totals) {
        EXPECT_EQ(row["counts"]["showdown"]["hits"], row["name"] == "Ann" ? row["hands"] : json(0)) << row;
    }
}

TEST_F(PlayerReadsTest, ShowsWithoutOpportunityAreNotHitsOnEitherCountingRoute) {
    // Ann's identities differ in size (forty more hands in GBP); two of her
    // shows lose their opportunity, which the totals still count as shows.
    for (int i = 0; i < 40; ++i) hands.add(variant_of(std::to_string(300 + i), stamp(20 + i), "Delta", "GBP"));
    // Facts and totals are two records of the same hands, so both have to be lowered here. Hand
    // 100 belongs to deuce_triple USD and hand 201 to ace_triple EUR. Changing only one table
    // would make the routes disagree because of the setup and not because of the queries.
    hands.db.exec(
        "UPDATE participant_facts SET showdown_opportunity=0 WHERE player='Ann' AND hand_row_id IN "
        "(SELECT id FROM hands WHERE hand_id IN ('100','201'));"
        "UPDATE player_totals SET showdown_opportunity=showdown_opportunity-1 WHERE player='Ann' AND "
        "((variant='deuce_triple' AND currency='USD') OR (variant='ace_triple' AND currency='EUR'))");
    const json facts = stats(nullptr);
    // A missing row gives null, which equals none of the expected objects, so absence fails the
    // check instead of passing for zero hits.
    const auto hits = [&](const json& rows, const std::string& variant, const std::string& currency) {
        for (const auto& row : rows) {
            if (row["name"] == "Ann" && row["variant"] == variant && row["currency"] == currency) {
                return row["counts"]["showdown"];
            }
        }
        return json();
    };
    // Three USD shows without hand 100 leave 2 of 2, the single EUR show leaves 0 of 0, and the
    // forty GBP hands are untouched.
    EXPECT_EQ(hits(facts, "deuce_triple", "USD"), (json{{"hits", 2}, {"opportunities", 2}}));
    EXPECT_EQ(hits(facts, "ace_triple", "EUR"), (json{{"hits", 0}, {"opportunities", 0}}));
    EXPECT_EQ(hits(facts, "deuce_triple", "GBP"), (json{{"hits", 40}, {"opportunities", 40}}));
    const json totals = stats(json::object());
    EXPECT_EQ(totals, facts);
    const json indexed = stats(json{{"player", "Ann"}, {"currency", "EUR"}});
    ASSERT_EQ(indexed.size(), 1u);
    EXPECT_EQ(indexed[0]["counts"]["showdown"], hits(facts, "ace_triple", "EUR"));
    // Rows are collected in the order of facts, so the comparison below checks order as well as
    // content.
    json anns = json::array();
    for (const auto& row : facts) {
        if (row["name"] == "Ann") anns.push_back(row);
    }
    EXPECT_EQ(stats(json{{"player", "Ann"}}), anns);
}

TEST_F(PlayerReadsTest, PlayerListsAndParticipantRestrictions) {
    // An empty list selects nobody, unlike null, which leaves every player in.
    EXPECT_EQ(stats(nullptr, 0, json::array()), json::array());
    const json two = stats(nullptr, 0, json{"Bob", "Cy"});
    EXPECT_EQ(two.size(), 6u);
    const json hero = stats(json{{"hero_only", "TRUE"}});
    EXPECT_EQ(hero.size(), 3u);
    for (const auto& row : hero) EXPECT_EQ(row["name"], "Ann");
    const char* message = "Choose at most ten exact current roster players";
    json eleven = json::array();
    for (int i = 0; i < 11; ++i) eleven.push_back("p" + std::to_string(i));
    // Too many names, a repeated name, an empty name and a bare string in place of an array all
    // get the same refusal.
    for (const json& bad : {eleven, json{"Bob", "Bob"}, json{""}, json("Bob")}) {
        EXPECT_EQ(error_text([&] { stats(nullptr, 0, bad); }), message) << bad;
    }
}

TEST_F(PlayerReadsTest, DirectoryPoolsGamesAndKeepsMoneyApart) {
    const json directory = queries::player_directory(hands.db, json::object());
    ASSERT_EQ(directory.size(), 3u);
    EXPECT_EQ(directory[0]["name"], "Ann");
    EXPECT_EQ(directory[0]["hands"], 5);
    EXPECT_EQ(directory[0]["games"].size(), 3u);
    EXPECT_EQ(directory[0]["games"][0]["hands"], 3);
    // Money is grouped by currency across games: USD is 36 + 12 = 48 from four hands, EUR is 12
    // from one. With two groups there is no single net, so the fields below are null.
    EXPECT_EQ(directory[0]["money"],
              (json{{{"currency", "EUR"}, {"unit_scale", 100}, {"net", 12}, {"hands", 1}},
                    {{"currency", "USD"}, {"unit_scale", 100}, {"net", 48}, {"hands", 4}}}));
    EXPECT_TRUE(directory[0]["net"].is_null());
    EXPECT_TRUE(directory[0]["currency"].is_null());
    EXPECT_EQ(directory[0]["vpip"], 100.0);

    // The running totals and a scan of the facts give the same directory.
    EXPECT_EQ(directory, queries::player_directory(hands.db, {{"betting", "limit"}}));

    const json usd = queries::player_directory(hands.db, {{"currency", "USD"}, {"player", "Cy"}});
    ASSERT_EQ(usd.size(), 1u);
    // Cy loses 8 in each of four USD hands. Only one currency is selected, so net and currency are
    // filled in again.
    EXPECT_EQ(usd[0]["net"], -32);
    EXPECT_EQ(usd[0]["currency"], "USD");
    EXPECT_EQ(usd[0]["pfr"], 0.0);
}

TEST_F(PlayerReadsTest, DrilldownPagesTheHits) {
    for (int i = 0; i < 9; ++i) hands.add(variant_of(std::to_string(300 + i), stamp(20 + i)));
    // Bob calls voluntarily in each of the 14 stored draw hands.
    const json page = queries::drilldown(hands.db, {{"player", "Bob"}, {"limit", 5}, {"offset", 5}});
    EXPECT_EQ(page["total"], 14);
    EXPECT_EQ(page["hits"], 14);
    EXPECT_EQ(page["opportunities"], 14);
    // This page holds hits 6 to 10 of 14, and more follow, so it is truncated. Offset 10 below
    // returns the last four and is not.
    EXPECT_EQ(page["hands"].size(), 5u);
    EXPECT_EQ(page["truncated"], true);
    EXPECT_EQ(page["mode"], "hits");
    EXPECT_EQ(page["hands"][0]["net"], -4);
    const json last = queries::drilldown(hands.db, {{"player", "Bob"}, {"limit", 5}, {"offset", 10}});
    EXPECT_EQ(last["hands"].size(), 4u);
    EXPECT_EQ(last["truncated"], false);
    const json pfr = queries::drilldown(hands.db, {{"player", "Bob"}, {"stat", "pfr"}});
    // total follows the hits, not the opportunities: Bob had 14 chances and took none.
    EXPECT_EQ(pfr["hits"], 0);
    EXPECT_EQ(pfr["total"], 0);
    EXPECT_EQ(pfr["opportunities"], 14);
    for (const json& bad : {json{{"stat", "vpip"}}, json{{"player", "Bob"}, {"stat", "rfi"}}}) {
        EXPECT_EQ(error_text([&] { queries::drilldown(hands.db, bad); }), "Choose a player and known statistic");
    }
}

TEST_F(PlayerReadsTest, FactsAloneAgreeWithTheHandsRoute) {
    // Pending and invalid hands have no facts; Dee replaces Cy in two hands,
    // so her drilldown is few hits among many hands.
    for (int i = 0; i < 40; ++i) {
        // Index arithmetic mixes the games so that the variant and currency filters below match
        // some hands but not all: every third hand from 400 is EUR and every fifth is ace_triple.
        json hand = variant_of(std::to_string(400 + i), stamp(30 + i), "Gamma", i % 3 ? "USD" : "EUR");
        if (i % 5 == 0) hand["variant"] = "ace_triple";
        if (i == 4 || i == 17) {
            std::string text = hand.dump();
            // Searching for the name with its quotes replaces whole strings only, and does so
            // throughout the hand, so it stays consistent. The new name cannot match again, so the
            // loop ends.
            for (size_t at = text.find("\"Cy\""); at != std::string::npos; at = text.find("\"Cy\"", at)) {
                text.replace(at, 4, "\"Dee\"");
            }
            hand = json::parse(text);
        }
        hands.add(hand, i == 6 ? "pending" : i == 7 ? "invalid" : "complete");
    }
    // A date filter that keeps every hand sends the same request through the
    // hands; the answers must not differ.
    const auto through_hands = [](json request) {
        // The request was taken by value, so the caller's map stays without the date and keeps its
        // own route.
        request["date_from"] = "2000-01-01T00:00:00Z";
        return request;
    };
    for (const json& request :
         {json::object(), json{{"variant", "ace_triple"}}, json{{"currency", "EUR"}, {"unit_scale", 100}},
          json{{"room", "PokerStars"}, {"status", "complete"}}, json{{"family", "draw"}},
          json{{"ruleset_id", "legacy.ace_triple.v1"}}}) {
        // Without this guard, a request that no longer qualified for the facts would send both
        // sides through the hands, and the comparison would prove nothing.
        ASSERT_TRUE(queries::facts_selection(queries::normalized(request))) << request;
        EXPECT_EQ(queries::dashboard(hands.db, request), queries::dashboard(hands.db, through_hands(request)))
            << request;
        // The drilldown under the same requests reads the same hits.
        for (const char* player : {"Bob", "Dee", "Ann"}) {
            for (const char* stat : {"vpip", "showdown", "pat"}) {
                // The pages are the whole list, a slice from inside it and a single row at offset
                // 40. In the unfiltered request that last one reaches the 41st of Bob's 43
                // voluntary calls but lies past the end of Dee's two.
                for (const auto& [limit, offset] : std::vector<std::pair<int, int>>{{500, 0}, {3, 2}, {1, 40}}) {
                    json drill = request;
                    drill["player"] = player;
                    drill["stat"] = stat;
                    drill["limit"] = limit;
                    drill["offset"] = offset;
                    EXPECT_EQ(queries::drilldown(hands.db, drill), queries::drilldown(hands.db, through_hands(drill)))
                        << drill;
                }
            }
        }
    }
    // Dee's two hits are few among many hands: collected and sorted, newest
    // first, where Bob's many are walked from the time index.
    const json dee = queries::drilldown(hands.db, {{"player", "Dee"}});
    EXPECT_EQ(dee["total"], 2);
    ASSERT_EQ(dee["hands"].size(), 2u);
    EXPECT_EQ(dee["hands"][0]["hand_id"], "417");
    EXPECT_EQ(dee["hands"][1]["hand_id"], "404");
    EXPECT_EQ(dee["hands"][0]["net"], -8);
    const json bob = queries::drilldown(hands.db, {{"player", "Bob"}, {"limit", 2}, {"offset", 1}});
    ASSERT_EQ(bob["hands"].size(), 2u);
    // Offset 1 skips hand 439, the newest one.
    EXPECT_EQ(bob["hands"][0]["hand_id"], "438");
    EXPECT_EQ(bob["hands"][1]["hand_id"], "437");
    // Anything beyond complete hands of given games is read through the hands.
    for (const json& request : {json{{"status", "pending"}}, json{{"table_name", "Gamma"}}, json{{"position", "BTN"}},
                                json{{"date_to", "2030-01-01T00:00:00Z"}}, json{{"ids", "1"}}, json{{"player", "Bob"}}}) {
        EXPECT_FALSE(queries::facts_selection(queries::normalized(request))) << request;
    }
}

TEST(HybridPlayerReads, OpeningStatisticsFromRoundZeroDecisions) {
    qm::testing::StoredHands hands;
    hands.add(qm::testing::hybrid_hand());
    hands.add(variant_of("1", "2024-05-02T12:00:00Z"));
    const auto selected = queries::selection({{"status", "complete"}});
    // The empty map takes the totals route and null scans the facts; both must give these five
    // rows, two from the hybrid hand and three from the draw hand.
    for (const json& filters : {json::object(), json(nullptr)}) {
        const json rows = queries::stats_for_selection(hands.db, selected, std::nullopt, 0, filters);
        ASSERT_EQ(rows.size(), 5u);
        for (const auto& row : rows) {
            if (row["family"] == "draw") {
                EXPECT_FALSE(row.contains("statistic_ids"));
                continue;
            }
            EXPECT_EQ(row["statistic_ids"]["vpip"], "hybrid_vpip");
            EXPECT_EQ(row["opening_statistics"],
                      "Observed preflop decisions in betting_round 0; one opportunity per player-hand.");
            EXPECT_EQ(row["vpip"], 100.0) << row["name"];
            // A is the only one credited with an opening raise, while everyone in the hand entered
            // voluntarily.
            EXPECT_EQ(row["pfr"], row["name"] == "A" ? 100.0 : 0.0) << row["name"];
            EXPECT_EQ(row["counts"]["pfr"]["opportunities"], 1);
        }
    }
    // Running totals with hybrid counters, and a scan of the facts, agree.
    const json directory = queries::player_directory(hands.db, {{"room", "Club"}});
    EXPECT_EQ(directory, queries::player_directory(hands.db, {{"room", "Club"}, {"betting", "pot_limit"}}));
    ASSERT_EQ(directory.size(), 2u);
    for (const auto& account : directory) {
        EXPECT_EQ(account["vpip"], 100.0);
        EXPECT_EQ(account["pfr"], account["name"] == "A" ? 100.0 : 0.0);
    }
    // Drilldowns cover legacy draw hands only.
    EXPECT_EQ(queries::drilldown(hands.db, {{"player", "A"}})["total"], 0);
}

}  // namespace
