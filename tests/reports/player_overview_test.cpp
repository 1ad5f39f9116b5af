// Player and alias overviews: the graph's SQL buckets, pooled alias counts
// and the request refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/reports/player_overview.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/store/store.hpp"
#include "reports/heads_up_hands.hpp"
#include "statistics/derived_flags.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::report_service::ReportService;
using qm::testing::error_text;

namespace {

// Imports the given hands into a fresh database file and closes the store before a test opens its
// own connection on the path. The directory is declared before the path because the path's
// initializer calls it.
struct OverviewFile {
    qm::testing::TempDir dir;
    std::string path = dir.file("hands.sqlite3");
    explicit OverviewFile(const json& hands) {
        qm::store::Store store(path);
        // Imports at most 250 hands at a time; 1002 hands make four full batches and one of 2. The
        // count is checked per batch, so a hand that fails to import shows up here and not just as
        // a wrong total later.
        for (std::size_t start = 0; start < hands.size(); start += 250) {
            json batch = json::array();
            for (std::size_t i = start; i < std::min(hands.size(), start + 250); ++i) batch.push_back(hands[i]);
            EXPECT_EQ(store.import_text(batch.dump(), "hands.json").to_json()["imported"], batch.size());
        }
        store.close();
    }
    // Saves an alias over the given accounts and returns its revision.
    std::string alias(const json& members) const {
        // The id is fixed, so a second call replaces the first alias. The row is written directly
        // and the revision is computed from the same record, which keeps the returned value in
        // step with what the reports read back.
        const json record = {{"id", "team"}, {"name", "Team"}, {"kind", "group"}, {"members", members}};
        qm::core::Connection writer(path);
        auto insert = writer.prepare(
            "INSERT OR REPLACE INTO player_aliases(id, name, data, updated_at, deleted) VALUES ('team','Team',?1,'t',0)");
        insert.bind(1, record.dump()).run();
        return qm::alias_scope::normalize_alias(record)["revision"];
    }
};

// Serves as the request, as the expected echo of it and as an alias member, so the room has to
// match the one on the fixture hands.
const json ANN_ACCOUNT = {{"room", "PokerStars"}, {"player", "Ann"}};

}  // namespace

TEST(PlayerOverview, GraphsAreAtMostThreeHundredBucketEndpointsPerMoneyGroup) {
    json hands = json::array();
    // Each hand is worth +2 to Ann: she puts in 1 + 1, her bet of 2 comes back uncalled, and she
    // collects 4.
    for (int i = 0; i < 1000; ++i) hands.push_back(qm::testing::heads_up(std::to_string(10000 + i), i, true));
    for (int i = 0; i < 2; ++i) {
        json hand = qm::testing::folded_blind(std::to_string(20000 + i), 2000 + i);
        // The changed currency is what forms the second money group. Ann loses her small blind of
        // 1 in both of these hands, which gives the -2 at the last EUR point.
        hand["currency"] = "EUR";
        hands.push_back(hand);
    }
    OverviewFile file(hands);
    qm::core::Connection db(file.path);
    ReportService reports(db);
    const json overview = reports.player_overview(ANN_ACCOUNT);
    EXPECT_EQ(overview["account"], ANN_ACCOUNT);
    EXPECT_EQ(overview["summary"]["hands"], 1002);
    // The hands span two currencies, so the summary carries counts but no net; money appears per
    // group, and the groups in turn carry no vpip.
    EXPECT_FALSE(overview["summary"].contains("net"));
    // Ann calls from the small blind in every heads-up hand and never raises.
    EXPECT_EQ(overview["summary"]["vpip"], (json{{"hits", 1000}, {"opportunities", 1002}, {"value", 99.8}}));
    EXPECT_EQ(overview["summary"]["pfr"]["hits"], 0);
    EXPECT_EQ(overview["summary"]["aggression"]["denominator"], 1000);
    EXPECT_EQ(overview["boundaries"].size(), 7u);

    const json& groups = overview["money_groups"];
    ASSERT_EQ(groups.size(), 2u);
    const json& usd = groups[0];
    EXPECT_EQ(usd["currency"], "USD");
    EXPECT_EQ(usd["net"], 2000);
    EXPECT_FALSE(usd.contains("vpip"));
    const json& points = usd["graph"]["points"];
    // The 1000 hands exceed the cap of 300 points. The first point is hand 1 and the last is hand
    // 1000, so the final running total equals the group's net of 2000.
    ASSERT_EQ(points.size(), 300u);
    EXPECT_EQ(points[0]["hand_number"], 1);
    EXPECT_EQ(points[0]["net"], 2);
    EXPECT_EQ(points[299]["hand_number"], 1000);
    EXPECT_EQ(points[299]["net"], 2000);
    EXPECT_EQ(usd["graph"]["total_hands"], 1000);
    const json& eur = groups[1];
    // Below the cap every hand gets its own point.
    ASSERT_EQ(eur["graph"]["points"].size(), 2u);
    EXPECT_EQ(eur["graph"]["points"][1]["net"], -2);
    // Both sets of hands are five_card_draw, so the two game entries come from the currencies.
    ASSERT_EQ(overview["games"].size(), 2u);
}

// Hands imported out of time order, two to a minute, with varied results:
// every point is the hand at its place in (time, hand) order with the
// running totals through it, and the points split the hands after the
// first into even runs.
TEST(PlayerOverview, GraphPointsAreRunningTotalsAtEvenStepsInTimeOrder) {
    json hands = json::array();
    for (int i = 0; i < 1000; ++i) {
        const std::string id = std::to_string(40000 + i);
        // 37 shares no factor with 500, so each minute is used exactly twice, by i and i + 500:
        // hands 1 and 501 both fall on minute 37. Such ties can be ordered only by row id. Hand 14
        // lands on minute 18, ahead of hand 1, so import order differs from time order.
        const int minute = (i * 37) % 500;
        // Three results keep the running total uneven: a folded blind is -1 for Ann, a fold by Bob
        // +2 and a call by Bob +4, with the opposite sign for Bob. A point taken from the wrong
        // hand is then unlikely to match by chance.
        hands.push_back(i % 7 == 0 ? qm::testing::folded_blind(id, minute) : qm::testing::heads_up(id, minute, i % 3 != 0));
    }
    for (int i = 0; i < 5; ++i) {
        // Minutes run from 900 down to 896, so these hands are imported in exactly reversed time
        // order.
        json hand = qm::testing::heads_up(std::to_string(50000 + i), 900 - i, i % 2 == 0);
        hand["currency"] = "EUR";
        hands.push_back(hand);
    }
    OverviewFile file(hands);
    qm::core::Connection db(file.path);
    ReportService reports(db);
    for (const std::string player : {"Ann", "Bob"}) {
        const json overview = reports.player_overview({{"room", "PokerStars"}, {"player", player}});
        ASSERT_EQ(overview["money_groups"].size(), 2u) << player;
        for (const auto& group : overview["money_groups"]) {
            struct Row { int64_t id; std::string timestamp; int64_t net; };
            std::vector<Row> rows;
            // The expected values come from the stored facts, not from the report. The sort by
            // time and then row id has to match the graph's own order, or the hand numbers below
            // would index the wrong rows.
            auto stored = db.prepare("SELECT hand_row_id, timestamp, net FROM participant_facts WHERE player=?1 AND "
                                     "currency=?2 ORDER BY julianday(timestamp), hand_row_id");
            stored.bind(1, player).bind(2, group["currency"].get<std::string>());
            while (stored.step()) rows.push_back({stored.column_int64(0), stored.column_text(1), stored.column_int64(2)});
            const json& points = group["graph"]["points"];
            // The USD group has 1000 rows and 300 points; the EUR group has 5 of each.
            ASSERT_EQ(points.size(), std::min<std::size_t>(rows.size(), 300)) << player << group["currency"];
            EXPECT_EQ(points.front()["hand_number"], 1);
            EXPECT_EQ(points.back()["hand_number"], rows.size());
            // Gaps are measured from hand 1, which is the first point, so that point itself adds
            // no gap.
            int64_t shortest = INT64_MAX, longest = 0, previous = 1;
            for (const auto& point : points) {
                const int64_t number = point["hand_number"].get<int64_t>();
                int64_t net = 0;
                // Sums again from the first row for every point, so an error in one total cannot
                // carry over into the next check. Hand numbers start at 1 and rows at 0, hence
                // number - 1 below.
                for (int64_t i = 0; i < number; ++i) net += rows[i].net;
                EXPECT_EQ(point["hand_row_id"], rows[number - 1].id) << player << number;
                EXPECT_EQ(point["timestamp"], rows[number - 1].timestamp) << player << number;
                EXPECT_EQ(point["net"], net) << player << number;
                EXPECT_EQ(point["known_net_hands"], number) << player << number;
                // This field belongs to alias graphs, where one hand can hold several accounts.
                EXPECT_FALSE(point.contains("known_account_hands"));
                if (number > 1) {
                    shortest = std::min(shortest, number - previous);
                    longest = std::max(longest, number - previous);
                }
                previous = number;
            }
            // For 1000 hands, 299 gaps cover 999 hands: 102 gaps of 4 and 197 of 3. A difference
            // above 1 would mean the points are bunched.
            EXPECT_LE(longest - shortest, 1) << player << group["currency"];
        }
    }
}

// Checks both ways of counting: account hands add up each member's hands, while unique hands count
// a shared hand once. It then goes through the requests that must be refused.
TEST(PlayerOverview, AnAliasPoolsAccountsAndCountsSharedHandsOnce) {
    // Ann and Bob both in one three-handed hand; Ann alone in another.
    json shared = qm::testing::replayable_hand("3001");
    shared["variant"] = "five_card_draw";
    // Ann's heads-up hand against an account outside the alias.
    OverviewFile file(json::array({shared, qm::testing::renamed(qm::testing::heads_up("3002", 5000, true), "Bob", "Zed")}));
    // The revision has to be the one for this exact membership, because the report compares it
    // with the saved alias.
    const std::string revision =
        file.alias(json::array({ANN_ACCOUNT, {{"room", "PokerStars"}, {"player", "Bob"}}}));
    qm::core::Connection db(file.path);
    ReportService reports(db, {.source_revision = "r1"});

    const json overview = reports.alias_overview({{"id", "team"}, {"alias_revision", revision}});
    EXPECT_EQ(overview["kind"], "alias_overview");
    EXPECT_EQ(overview["alias_revision"], revision);
    EXPECT_EQ(overview["_alias_publication_guard"], overview["alias"]);
    EXPECT_EQ(overview["source_revision"], "r1");
    const json& summary = overview["summary"];
    // Ann has 2 hands and Bob 1, so there are 3 account hands over 2 distinct hands. One hand is
    // shared, and it adds 3 - 2 = 1 extra account hand.
    EXPECT_EQ(summary["hands"], 3);
    EXPECT_EQ(summary["account_hands"], 3);
    EXPECT_EQ(summary["unique_hands"], 2);
    EXPECT_EQ(summary["overlap_hands"], 1);
    EXPECT_EQ(summary["extra_account_hands"], 1);
    ASSERT_EQ(overview["money_groups"].size(), 1u);
    const json& graph = overview["money_groups"][0]["graph"];
    EXPECT_EQ(graph["total_hands"], 2);
    EXPECT_EQ(graph["account_hands"], 3);
    ASSERT_EQ(graph["points"].size(), 2u);
    // One step for the shared hand: Ann's 8 and Bob's -4.
    EXPECT_EQ(graph["points"][0]["net"], 4);
    EXPECT_EQ(graph["points"][0]["known_account_hands"], 2);
    // Ann's +2 against Zed is added to the 4 from the shared hand.
    EXPECT_EQ(graph["points"][1]["net"], 6);
    EXPECT_EQ(overview["boundaries"].size(), 8u);

    const std::string stale(64, 'a');
    // Each message is compared in full, so a request refused for a different reason fails the
    // test. The calls capture the service and both revisions by reference and run while those are
    // still in scope.
    const std::vector<std::pair<std::function<void()>, std::string>> refusals{
        {[&] { reports.player_overview({{"player", "Ann"}}); }, "Player overview requires one exact room and player"},
        {[&] { reports.player_overview({{"room", "PokerStars"}, {"player", "Ann"}, {"id", "team"}}); },
         "Unknown player overview parameters"},
        {[&] { reports.alias_overview({{"id", "team"}, {"alias_revision", revision}, {"player", "Ann"}}); },
         "An alias overview selects the saved exact accounts; do not substitute a player filter"},
        {[&] { reports.alias_overview({{"id", "team"}, {"alias_revision", stale}}); },
         "Alias membership or semantics changed; reload the selected alias"},
        {[&] { reports.alias_overview({{"id", "team"}}); }, "Provide the current alias revision"},
        {[&] { reports.alias_overview({{"id", "team"}, {"alias_revision", revision}, {"limit", 1}}); },
         "Unknown saved-alias overview parameters"},
    };
    for (const auto& [call, message] : refusals) EXPECT_EQ(error_text(call), message);
    // A room filter keeps only the members in that room.
    EXPECT_EQ(reports.alias_overview({{"id", "team"}, {"alias_revision", revision}, {"room", "Other"}})["summary"]["hands"], 0);
}

// A hybrid game counts its first-round decisions by betting round, every
// other family by phase; each player's overview pools both games' counters
// exactly as the stored rows give them.
TEST(PlayerOverview, HybridGamesCountFirstRoundDecisionsByBettingRound) {
    using qm::testing::ev;
    // Ann raises, Dee calls, and Bob and Cy fold after posting blinds, so the players' first-round
    // counters differ. The pot is 1 + 2 + 2 + 6 = 11, less the 4 returned to Ann, which leaves the
    // 7 she collects.
    const json draw = qm::testing::draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}, {"Dee", 4}},
                                             {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("call", "Dee", 2),
                                              ev("raise", "Ann", 6), ev("fold", "Bob"), ev("fold", "Cy"),
                                              ev("fold", "Dee"), ev("return", "Ann", 4), ev("collect", "Ann", 7)},
                                             "601");
    // Stored as they are: the hybrid twin is no replayable hybrid hand.
    qm::testing::StoredHands hands;
    hands.add(draw);
    hands.add(qm::testing::hybrid_twin(draw));
    qm::core::Connection& db = hands.db;
    const qm::player_overview::PlayerOverview overviews(db);
    // The order fixes the positions used below: 0 and 1 are the vpip opportunity and hit, 2 and 3
    // the same for pfr. The SELECT for the draw game must list its columns in this order too.
    const std::vector<std::string> fields{"vpip_opportunity", "vpip", "pfr_opportunity", "pfr"};
    // One hand is stored per family, so any participant row of that family leads to the right
    // hand.
    const auto row_of = [&](const std::string& family) {
        return db.query_int64("SELECT p.hand_row_id FROM participant_facts p WHERE p.family='" + family + "' LIMIT 1")
            .value();
    };
    // A draw game's counters are stored on its rows.
    qm::testing::Flags plain;
    auto stored = db.prepare("SELECT player, vpip_opportunity, vpip, pfr_opportunity, pfr FROM participant_facts "
                             "WHERE hand_row_id=?1");
    stored.bind(1, row_of("draw"));
    while (stored.step())
        for (int i = 1; i <= 4; ++i) plain[stored.column_text(0)].push_back(stored.column_int64(i));
    const auto hybrid = qm::testing::derived_flags(db, row_of("draw_community"), "hybrid_", fields);
    // The fixture opens the first round differently for each player.
    ASSERT_EQ(hybrid.at("Ann"), (std::vector<int64_t>{1, 1, 1, 1}));
    // Bob posts a blind and folds: he had both opportunities, but a forced post is no vpip hit.
    ASSERT_EQ(hybrid.at("Bob"), (std::vector<int64_t>{1, 0, 1, 0}));
    for (const std::string player : {"Ann", "Bob", "Cy", "Dee"}) {
        const json overview = overviews.report({{"room", "PokerStars"}, {"player", player}});
        ASSERT_EQ(overview["games"].size(), 2u) << player;
        for (const auto& game : overview["games"]) {
            const auto& flags = game["family"] == "draw_community" ? hybrid.at(player) : plain.at(player);
            EXPECT_EQ(game["vpip"]["opportunities"], flags[0]) << player << game["family"];
            EXPECT_EQ(game["vpip"]["hits"], flags[1]) << player << game["family"];
            EXPECT_EQ(game["pfr"]["opportunities"], flags[2]) << player << game["family"];
            EXPECT_EQ(game["pfr"]["hits"], flags[3]) << player << game["family"];
        }
        const json& summary = overview["summary"];
        // The summary adds the two games: Ann's raise is a hit in each, so she should show 1 + 1 =
        // 2.
        EXPECT_EQ(summary["vpip"]["hits"], plain.at(player)[1] + hybrid.at(player)[1]) << player;
        EXPECT_EQ(summary["pfr"]["opportunities"], plain.at(player)[2] + hybrid.at(player)[2]) << player;
    }
}
