// Saved-alias reports: pooled counts against each account's own
// evaluation, histories and rake counted once, money kept per currency, the
// HUD and Sessions uses of person aliases, and the refusals.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/reports/alias_reports.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/money_sessions.hpp"
#include "quill_mark/reports/results.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/store/store.hpp"
#include "reports/heads_up_hands.hpp"
#include "statistics/recorded_funding.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/opponent_group_captures.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::alias_reports::AliasReports;
using qm::testing::error_text;

namespace {

// A room and player pair identifies one account. The same objects serve as alias members and,
// through account_filters, as report filters.
const json ANN = {{"room", "PokerStars"}, {"player", "Ann"}};
const json BOB = {{"room", "PokerStars"}, {"player", "Bob"}};

// The hand with every name `from` given to `to`, and others renamed after.
json rename_all(json hand, const std::vector<std::pair<std::string, std::string>>& names) {
    // Renames apply one after another, so order matters: Bob to Zed and then Ann to Bob keeps two
    // players apart, while the reverse order would turn both into Zed.
    for (const auto& [from, to] : names) hand = qm::testing::renamed(hand, from, to);
    return hand;
}

// A temporary database holding imported hands, for tests that then open their own connection on
// path. It must outlive those connections, since dir owns the folder.
struct AliasFile {
    qm::testing::TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in declaration
    // order.
    std::string path = dir.file("hands.sqlite3");

    explicit AliasFile(const json& hands, const std::function<void(qm::core::Connection&)>& edit = {}) {
        qm::store::Store store(path);
        // Requires the imported count to equal the number of hands given, so a skipped hand shows
        // up here and not as a puzzling total later.
        EXPECT_EQ(store.import_text(hands.dump(), "hands.json").to_json()["imported"], hands.size());
        store.close();
        // The recorded 3-bet of the core statistics reads the stack-depth
        // side tables, which programs install at start-up.
        qm::core::Connection writer(path);
        qm::testing::install_funding_tables(writer);
        // Runs last, after the import has written its rows, so an edit can overwrite stored values
        // such as the rake.
        if (edit) edit(writer);
    }

    // Saves an alias and returns its revision.
    std::string save(const std::string& id, const std::string& kind, const json& members) const {
        // Opens a Store of its own and closes it again, so the alias is saved before a test opens
        // its reading connection. The id doubles as the name.
        qm::store::Store store(path);
        const json saved = store.save_alias({{"id", id}, {"name", id}, {"kind", kind}, {"members", members}});
        store.close();
        return saved["revision"];
    }
};

// Ann calls her small blind in three hands and folds it in a fourth; Bob
// folds his small blind six times. Zed is never in the alias.
json vpip_hands() {
    // Ann ends with 3 hits in 4 opportunities and Bob with 0 in 6. They never sit in the same
    // hand, so the pool has 10 player hands and 10 histories.
    json hands = json::array();
    for (int i = 0; i < 3; ++i) {
        hands.push_back(rename_all(qm::testing::heads_up(std::to_string(100 + i), i, i == 0), {{"Bob", "Zed"}}));
    }
    hands.push_back(rename_all(qm::testing::folded_blind("110", 10), {{"Bob", "Zed"}}));
    for (int i = 0; i < 6; ++i) {
        hands.push_back(
            rename_all(qm::testing::folded_blind(std::to_string(200 + i), 20 + i), {{"Bob", "Zed"}, {"Ann", "Bob"}}));
    }
    return hands;
}

// Copies just the two identity fields, to ask for one account's figures without going through an
// alias.
json account_filters(const json& account) { return {{"room", account["room"]}, {"player", account["player"]}}; }

}  // namespace

// Pooling adds the counts and then divides: (3 + 0) / (4 + 6) gives 30, while averaging the two
// accounts' rates would give 37.5.
TEST(AliasReports, PooledStatisticsAreTotalHitsOverTotalOpportunities) {
    AliasFile file(vpip_hands());
    const std::string revision = file.save("team", "group", json::array({ANN, BOB}));
    qm::core::Connection db(file.path);
    AliasReports reports(db, false);

    // Each account's own rate first: 75 and 0, whose mean would be 37.5.
    const json ann = qm::statistic_evaluation::evaluate(reports.engine(), "vpip", account_filters(ANN));
    const json bob = qm::statistic_evaluation::evaluate(reports.engine(), "vpip", account_filters(BOB));
    // Asserted, not merely expected, because the pooled numbers below mean nothing if the hands do
    // not give these per-account counts.
    ASSERT_EQ(std::make_pair(ann["hits"], ann["opportunities"]), std::make_pair(json(3), json(4)));
    ASSERT_EQ(std::make_pair(bob["hits"], bob["opportunities"]), std::make_pair(json(0), json(6)));

    const json pooled = reports.statistic(
        {.alias_id = "team", .definition_id = "vpip", .expected_alias_revision = revision});
    EXPECT_EQ(pooled["hits"], 3);
    EXPECT_EQ(pooled["opportunities"], 10);
    EXPECT_EQ(pooled["value"], 30.0);
    EXPECT_EQ(pooled["denominator_unit"], "player hands");
    EXPECT_EQ(pooled["aggregation_note"], qm::alias_reports::RATE_NOTE);
    EXPECT_EQ(pooled["alias"]["revision"], revision);
    // vpip has a certified opening anchor: the pin a new context copies.
    const json& capability = pooled["context_authoring"];
    EXPECT_EQ(capability["supported"], true);
    EXPECT_EQ(capability["anchor"]["base_id"], "vpip");
    EXPECT_EQ(capability["anchor"]["base_version"], 1);
    EXPECT_EQ(capability["anchor"]["contract_version"], 2);
    // The anchor's hash must match the canonical hash of the definition returned beside it, so the
    // pin names exactly the definition that was evaluated.
    EXPECT_EQ(capability["anchor"]["definition_hash"], qm::hud_manifest::canonical_hash(pooled["definition"]));
    ASSERT_EQ(pooled["groups"].size(), 2u);
    EXPECT_EQ(pooled["total"], 2);
    // Groups come ordered by their identity columns: Ann before Bob.
    EXPECT_EQ(pooled["groups"][0]["player"], "Ann");
    EXPECT_EQ(pooled["groups"][0]["value"], 75.0);
    EXPECT_EQ(pooled["groups"][1]["value"], 0.0);
    // Skipping one group and taking one leaves Bob, the second in identity order. No revision is
    // passed, so the check against a pinned alias is optional.
    const json second = reports.statistic({.alias_id = "team", .definition_id = "vpip", .limit = 1, .offset = 1});
    ASSERT_EQ(second["groups"].size(), 1u);
    EXPECT_EQ(second["groups"][0]["player"], "Bob");

    // The summary report's core statistics pool the same way.
    const json report = reports.report("team");
    // Without this flag the loop would pass silently if the report left out vpip altogether.
    bool found = false;
    for (const json& item : report["statistics"]) {
        if (item["id"] != "vpip") continue;
        found = true;
        EXPECT_EQ(item["value"], 30.0);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(report["statistics"].size(), 26u);

    // Hands page of the hits: Ann's three calls, newest first.
    const json hits = reports.hands({.alias_id = "team", .statistic_id = "vpip"});
    EXPECT_EQ(hits["total"], 3);
    // The request names a statistic but no mode, so this pins "hits" as the default.
    EXPECT_EQ(hits["mode"], "hits");
    ASSERT_EQ(hits["hands"].size(), 3u);
    EXPECT_EQ(hits["hands"][0]["hand_id"], "102");
    EXPECT_EQ(hits["hands"][0]["members"][0]["hits"], 1);
    // ids runs parallel to hands, so the same index names the same history in both.
    EXPECT_EQ(hits["ids"][0], hits["hands"][0]["id"]);
    const json opportunities =
        reports.hands({.alias_id = "team", .limit = 4, .statistic_id = "vpip", .mode = "opportunities"});
    // The total counts all matching histories and is not cut by the page limit of 4.
    EXPECT_EQ(opportunities["total"], 10);
    EXPECT_EQ(opportunities["hands"].size(), 4u);
    // With no statistic the page lists the alias's hands themselves: Ann's 4 and Bob's 6, none of
    // them shared.
    EXPECT_EQ(reports.hands({.alias_id = "team"})["total"], 10);
}

// A ratio divides hits by misses. One hit in one opportunity leaves no misses, so the value is
// null instead of a division by zero.
TEST(AliasReports, ARatioWithoutMissesHasNoValue) {
    AliasFile file(json::array({qm::testing::replayable_hand("1")}));
    file.save("ann", "person", json::array({ANN}));
    qm::core::Connection db(file.path);
    AliasReports reports(db, false);
    const json ratio = reports.statistic({.alias_id = "ann", .definition_id = "aggression_factor_draw_1"});
    EXPECT_EQ(ratio["unit"], "ratio");
    EXPECT_EQ(ratio["hits"], 1);
    EXPECT_EQ(ratio["opportunities"], 1);
    EXPECT_TRUE(ratio["value"].is_null());
    EXPECT_EQ(ratio["aggregation_note"], qm::alias_reports::RATIO_NOTE);
    // No certified anchor: nothing to author.
    EXPECT_FALSE(ratio.contains("context_authoring"));
    const json page =
        reports.hands({.alias_id = "ann", .statistic_id = "aggression_factor_draw_1", .mode = "denominator"});
    // The denominator mode lists the hands behind the misses, so it is empty here although the
    // statistic has one opportunity.
    EXPECT_EQ(page["total"], 0);
    EXPECT_EQ(page["unit"], "ratio");
}

TEST(AliasReports, SharedHistoriesAreListedOnceAndTheirRakeCountedOnce) {
    // Ann, Bob and Cy in one hand; Ann alone with Zed in another.
    AliasFile file(json::array({qm::testing::replayable_hand("1"),
                                rename_all(qm::testing::heads_up("2", 900, true), {{"Bob", "Zed"}})}),
                   [](qm::core::Connection& db) { db.exec("UPDATE hand_summaries SET rake=3"); });
    // Cy and Zed stay outside the alias, so they add nothing to its player hands or net.
    file.save("team", "group", json::array({ANN, BOB}));
    qm::core::Connection db(file.path);
    AliasReports reports(db, false);

    // The variant filter leaves only the three-player hand, where two alias members share one
    // history.
    const json report = reports.report("team", {{"variant", "deuce_triple"}});
    const json& summary = report["summary"];
    // Player hands count seats and unique hands count histories: 2 seats in 1 history make 1
    // overlapping hand and 2 - 1 = 1 extra player hand.
    EXPECT_EQ(summary["player_hands"], 2);
    EXPECT_EQ(summary["unique_hands"], 1);
    EXPECT_EQ(summary["overlap_hands"], 1);
    EXPECT_EQ(summary["extra_player_hands"], 1);
    // Rake belongs to the table, not to a seat. Adding it per member would give 6 for this one
    // hand.
    EXPECT_EQ(summary["table_rake"], 3);
    EXPECT_EQ(summary["currency"], "USD");
    // Ann won 8 net, Bob lost 4.
    EXPECT_EQ(summary["net"], 4);
    ASSERT_EQ(report["warnings"].size(), 1u);
    EXPECT_EQ(report["warnings"][0], std::string("1 ") + qm::alias_reports::OVERLAP_WARNING);
    EXPECT_EQ(report["breakdowns"]["total"], 2);
    EXPECT_EQ(report["observed_families"], json::array({"draw"}));
    EXPECT_EQ(report["scope_note"], qm::alias_reports::SCOPE_NOTE);
    // Draw rounds: one entry per round; Ann drew 1 and Bob 2 in the first.
    ASSERT_EQ(report["draw_rounds"].size(), 3u);
    EXPECT_EQ(report["draw_rounds"][0]["opportunities"], 2);
    EXPECT_EQ(report["draw_rounds"][0]["cards"], 3);
    // Keys are the number of cards drawn and values are how many players drew that many: one drew
    // 1 and one drew 2, which makes the 3 cards above.
    EXPECT_EQ(report["draw_rounds"][0]["distribution"], (json{{"1", 1}, {"2", 1}}));
    EXPECT_EQ(report["draw_rounds"][1]["opportunities"], 0);

    const json page = reports.hands({.alias_id = "team", .filters = {{"variant", "deuce_triple"}}});
    ASSERT_EQ(page["hands"].size(), 1u);
    const json& hand = page["hands"][0];
    // The shared hand is a single row. Its alias net is the members' sum, 8 - 4 = 4, and the
    // members list keeps the separate results.
    EXPECT_EQ(hand["alias_player_hands"], 2);
    EXPECT_EQ(hand["overlap"], true);
    EXPECT_EQ(hand["alias_net"], 4);
    ASSERT_EQ(hand["members"].size(), 2u);
    EXPECT_EQ(hand["members"][0]["player"], "Ann");
    EXPECT_EQ(hand["members"][1]["net"], -4);
    EXPECT_EQ(page["result_basis"], qm::alias_reports::RESULT_BASIS);
    EXPECT_EQ(page["mode"], "all");

    // Both hands: the whole alias has two histories, one of them shared.
    const json all = reports.report("team");
    // Unfiltered, the alias has three player hands in two histories, so the rake is 3 + 3 = 6 and
    // not 9.
    EXPECT_EQ(all["summary"]["unique_hands"], 2);
    EXPECT_EQ(all["summary"]["table_rake"], 6);
}

// Amounts in different currencies are never added. Once the scope mixes them the single money
// fields become null and money_groups holds one entry per currency.
TEST(AliasReports, MoneyStaysInItsOwnCurrency) {
    json euro = qm::testing::heads_up("2", 30, true);
    // Only the currency is changed, so the two hands differ in nothing else that would split the
    // money.
    euro["currency"] = "EUR";
    AliasFile file(json::array({qm::testing::heads_up("1", 0, true), euro}));
    file.save("team", "group", json::array({ANN, BOB}));
    qm::core::Connection db(file.path);
    AliasReports reports(db, false);

    const json summary = reports.report("team")["summary"];
    for (const char* field : {"net", "invested", "won", "table_rake", "currency", "unit_scale"}) {
        EXPECT_TRUE(summary[field].is_null()) << field;
    }
    ASSERT_EQ(summary["money_groups"].size(), 2u);
    // Groups come in currency order, so EUR precedes USD although its hand is imported second.
    EXPECT_EQ(summary["money_groups"][0]["currency"], "EUR");
    EXPECT_EQ(summary["money_groups_truncated"], false);

    // An empty scope differs from a mixed one: its amounts are 0, since nothing was won or lost,
    // while the currency is null because no hand supplies one.
    const json empty = reports.report("team", {{"room", "Elsewhere"}})["summary"];
    EXPECT_EQ(empty["player_hands"], 0);
    for (const char* field : {"net", "invested", "won", "table_rake"}) EXPECT_EQ(empty[field], 0) << field;
    EXPECT_TRUE(empty["currency"].is_null());
}

// Compares the pooled reports with separate single-account reports instead of fixed numbers. The
// hands include some that Ann and Bob play alone and some they share, so double counting would
// show.
TEST(AliasReports, PooledCountsAndMoneyEqualTheAccountsSummed) {
    json hands = vpip_hands();
    hands.push_back(qm::testing::replayable_hand("1"));
    // Ann and Bob both play in these hands, as in hand "1", so the later unions are smaller than
    // the two lists added together.
    for (int i = 0; i < 4; ++i) hands.push_back(qm::testing::heads_up(std::to_string(300 + i), 100 + i, i % 2 == 0));
    AliasFile file(hands);
    file.save("team", "group", json::array({ANN, BOB}));
    qm::core::Connection db(file.path);
    AliasReports reports(db, false);

    // The list mixes percentages with a ratio, so the hit, opportunity and denominator hand counts
    // are all exercised.
    for (const char* id : {"vpip", "pfr", "showdown", "pat", "won_showdown", "aggression_frequency_draw_1",
                           "aggression_factor_draw_1"}) {
        int64_t hits = 0, opportunities = 0;
        // Histories the accounts share (the heads-up hands) count once in
        // the pooled hand counts: the union of each account's own lists.
        std::set<int64_t> hit_hands, opportunity_hands, denominator_hands;
        for (const json& account : {ANN, BOB}) {
            const json own = qm::statistic_evaluation::evaluate(reports.engine(), id, account_filters(account));
            hits += own["hits"].get<int64_t>();
            opportunities += own["opportunities"].get<int64_t>();
            // Checks that the account's list is complete and not truncated; the union built from a
            // shortened list would be too small.
            ASSERT_EQ(own["opportunity_hands_total"], own["opportunity_hands"].size()) << id;
            for (const json& hand : own["hands"]) hit_hands.insert(hand.get<int64_t>());
            for (const json& hand : own["opportunity_hands"]) opportunity_hands.insert(hand.get<int64_t>());
            // Falls back to an empty array when an account's result carries no denominator list.
            for (const json& hand : own.value("denominator_hands", json::array())) {
                denominator_hands.insert(hand.get<int64_t>());
            }
        }
        const json pooled = reports.statistic({.alias_id = "team", .definition_id = id});
        EXPECT_EQ(pooled["hits"], hits) << id;
        EXPECT_EQ(pooled["opportunities"], opportunities) << id;
        // Hand counts are compared with the size of the union, unlike the two checks above, which
        // compare plain sums.
        EXPECT_EQ(pooled["hit_hands"], hit_hands.size()) << id;
        EXPECT_EQ(pooled["opportunity_hands"], opportunity_hands.size()) << id;
        if (pooled.contains("denominator_hands")) {
            EXPECT_EQ(pooled["denominator_hands"], denominator_hands.size()) << id;
        }
    }

    // Collects the expected money by currency code, then by field, from each account's own results
    // report.
    json expected = json::object();
    qm::results::ResultsReports results(db);
    for (const json& account : {ANN, BOB}) {
        const json own = results.report(account_filters(account));
        for (const json& group : own["summary"]["money_groups"]) {
            json& sums = expected[group["currency"].get<std::string>()];
            // Indexing a currency for the first time creates a null entry, which is made an object
            // before it collects sums.
            if (sums.is_null()) sums = json::object();
            for (const char* field : {"net", "won", "invested"}) {
                // Starts from 0 the first time a field is met in a currency, then adds the second
                // account's amount.
                sums[field] = (sums.contains(field) ? sums[field].get<int64_t>() : 0) + group[field].get<int64_t>();
            }
        }
    }
    const json groups = reports.report("team")["summary"]["money_groups"];
    // Equal sizes catch a currency that is missing from the pooled summary, which the loop over
    // the pooled groups alone would not notice.
    ASSERT_EQ(groups.size(), expected.size());
    for (const json& group : groups) {
        const json& sums = expected[group["currency"].get<std::string>()];
        for (const char* field : {"net", "won", "invested"}) EXPECT_EQ(group[field], sums[field]) << field;
    }
}

// A person alias may span rooms under different names. HUD and Sessions accept it, while a group
// alias is refused even with a single member.
TEST(AliasReports, PersonAliasesServeHudAndSessionsInOneRoom) {
    // Ann plays at the club as "Ann" and at PokerStars as "Annie".
    json club = json::array();
    for (int i = 0; i < 3; ++i) {
        json hand = qm::testing::heads_up(std::to_string(400 + i), i, true);
        // Changing the room alone makes this Ann a different account from the PokerStars one.
        hand["room"] = "Club";
        club.push_back(hand);
    }
    club.push_back(rename_all(qm::testing::heads_up("500", 50, true), {{"Ann", "Annie"}}));
    AliasFile file(club);
    const json club_ann = {{"room", "Club"}, {"player", "Ann"}};
    const json stars_annie = {{"room", "PokerStars"}, {"player", "Annie"}};
    const std::string revision = file.save("ann", "person", json::array({club_ann, stars_annie}));
    // Has the same club member as the person alias, so its refusals below come from its kind and
    // not from its members.
    file.save("team", "group", json::array({club_ann}));
    qm::core::Connection db(file.path);
    AliasReports reports(db, false);

    const json everywhere = reports.statistic({.alias_id = "ann", .definition_id = "vpip"});
    // Three club hands as Ann and one PokerStars hand as Annie.
    EXPECT_EQ(everywhere["opportunities"], 4);
    // The room filter narrows the alias to its club member. Reviewed ownership with a named
    // current player raises the page limit from 200 to 500, as the refusals below confirm.
    const json club_only = reports.statistic({.alias_id = "ann",
                                              .definition_id = "vpip",
                                              .filters = {{"room", "Club"}},
                                              .limit = 500,
                                              .reviewed_ownership = true,
                                              .current_player = "Ann"});
    EXPECT_EQ(club_only["opportunities"], 3);
    EXPECT_EQ(club_only["alias"]["members"], json::array({club_ann}));
    EXPECT_EQ(club_only["limit"], 500);

    // Fixes game, stakes unit, room and player in one exact scope. Annie's PokerStars hand falls
    // outside it, leaving 3 opportunities.
    const json hud_scope = {{"room", "Club"},         {"family", "draw"},   {"variant", "five_card_draw"},
                            {"ruleset_id", "legacy.five_card_draw.v1"},     {"betting", "limit"},
                            {"game_kind", "unknown"}, {"currency", "USD"}, {"unit_scale", 100},
                            {"player", "Ann"}};
    const json hud = reports.hud_statistic({.alias_id = "ann", .scope = hud_scope, .statistic_id = "vpip"});
    EXPECT_EQ(hud["opportunities"], 3);
    EXPECT_EQ(hud["hands_total"], 3);
    EXPECT_EQ(hud["hands"].size(), 3u);
    EXPECT_EQ(hud["opportunity_hands_total"], 3);
    EXPECT_EQ(hud["samples_truncated"], false);
    // Sample mode returns a page of hand ids: the limit of 2 shortens ids, but the total stays at
    // 3.
    const json sample = reports.hud_statistic(
        {.alias_id = "ann", .scope = hud_scope, .statistic_id = "vpip", .limit = 2, .sample = true});
    EXPECT_EQ(sample["total"], 3);
    EXPECT_EQ(sample["ids"].size(), 2u);

    // The revision is passed here and echoed in the result, so that a later session_hands call can
    // be tied to the same alias membership.
    const json sessions = reports.sessions("ann", json::object(), 50, 0, revision);
    EXPECT_EQ(sessions["alias_revision"], revision);
    EXPECT_EQ(sessions["summary"]["money_basis"], qm::alias_reports::SESSIONS_BASIS);
    // The two accounts keep separate sessions, one in Club and one at PokerStars.
    ASSERT_EQ(sessions["total"], 2);
    json club_session;
    // Finds the session by room, so the test does not depend on the order in which sessions are
    // returned.
    for (const json& session : sessions["sessions"])
        if (session["room"] == "Club") club_session = session;
    ASSERT_TRUE(club_session.is_object());
    // The final true asks for the hand review summaries that are checked below; it is off in the
    // other calls.
    const json page = reports.session_hands("ann", club_session["id"], json::object(), 50, 0, revision, true);
    EXPECT_EQ(page["total"], 3);
    ASSERT_EQ(page["hands"].size(), 3u);
    EXPECT_EQ(page["hands"][0]["review_summary"]["available"], true);

    // A properly built session id for an account outside the alias, so the refusal comes from
    // ownership and not from a malformed id.
    const std::string bob_session = qm::money_sessions::session_id({"Club", "Bob", "Alpha", page["ids"][0].get<int64_t>()});
    // Pairs each call with its exact message. Several pass 1 where a boolean is wanted, which
    // shows that numbers are not converted, and null where a revision is required.
    const std::vector<std::pair<std::function<void()>, std::string>> refusals{
        {[&] { reports.session_hands("ann", bob_session, json::object(), 50, 0, revision); },
         "The selected session does not belong to this person alias"},
        {[&] { reports.session_hands("ann", club_session["id"], json::object(), 50, 0, nullptr); },
         "Provide the alias revision from the selected Sessions report"},
        {[&] { reports.session_hands("ann", club_session["id"], json::object(), 50, 0, revision, 1); },
         "Historical hand review selection must be boolean"},
        {[&] { reports.sessions("team"); },
         "Research groups cannot combine Sessions or HUD player identities; select a single-person alias"},
        {[&] {
             // Ownership options do not lift the ban on groups: the kind of the alias decides
             // first, although its one member matches the current player.
             reports.statistic({.alias_id = "team", .definition_id = "vpip", .filters = {{"room", "Club"}},
                                .reviewed_ownership = true, .current_player = "Ann"});
         },
         "Research groups cannot combine Sessions or HUD player identities; select a single-person alias"},
        {[&] { reports.statistic({.alias_id = "ann", .definition_id = "vpip", .limit = 201}); },
         "limit must be an integer between 1 and 200"},
        {[&] { reports.statistic({.alias_id = "ann", .definition_id = "vpip", .limit = 500}); },
         "limit must be an integer between 1 and 200"},
        {[&] {
             // One above the raised limit. The message names 500 here and 200 in the two cases
             // before it, so the bound follows the request.
             reports.statistic({.alias_id = "ann", .definition_id = "vpip", .filters = {{"room", "Club"}},
                                .limit = 501, .reviewed_ownership = true, .current_player = "Ann"});
         },
         "limit must be an integer between 1 and 500"},
        {[&] { reports.statistic({.alias_id = "ann", .definition_id = "vpip", .reviewed_ownership = 1}); },
         "Reviewed ownership selection must be boolean"},
        {[&] { reports.hands({.alias_id = "ann", .statistic_id = "vpip", .mode = "denominator"}); },
         "mode must be hits or opportunities; ratios also support denominator"},
        {[&] { reports.hands({.alias_id = "ann", .version = 1}); },
         "A statistic id is required with a definition version"},
        {[&] { reports.report("ann", json::object(), 50, 0, std::string(64, 'a')); },
         "Alias membership or semantics changed; reload the selected alias"},
    };
    for (const auto& [call, message] : refusals) EXPECT_EQ(error_text(call), message);
    // The same stale revision again, now for its type: callers can tell a changed alias from other
    // errors by catching AliasScopeConflict.
    EXPECT_THROW(reports.report("ann", json::object(), 50, 0, std::string(64, 'a')),
                 qm::alias_scope::AliasScopeConflict);
}

TEST(AliasReports, ReadOnlyReportsNeedTheSavedAliasTable) {
    AliasFile file(json::array({qm::testing::heads_up("1", 0, true)}));
    qm::core::Connection db(file.path);
    // Renaming the table makes the database look as if aliases had never been set up. The
    // constructor must then refuse instead of creating the table.
    db.exec("ALTER TABLE player_aliases RENAME TO other_aliases");
    EXPECT_EQ(error_text([&] { AliasReports reports(db, false); }),
              "Existing saved-alias schema is required for read-only reports");
}

// The Store adds dataset, epoch and source revision to a pinned answer so the caller can tell
// which state it came from; an unpinned answer leaves them out.
TEST(AliasReports, TheStoreAnswersTheSameReadsWithItsContextWhenPinned) {
    AliasFile file(vpip_hands());
    const std::string revision = file.save("team", "group", json::array({ANN, BOB}));
    qm::store::Store store(file.path);
    const json loose = store.alias_statistic({{"id", "team"}, {"statistic_id", "vpip"}});
    EXPECT_EQ(loose["value"], 30.0);
    for (const char* key : {"dataset", "database_epoch", "source_revision"}) EXPECT_FALSE(loose.contains(key)) << key;
    // Pins both the alias revision and the dataset, unlike the loose request above, which names
    // neither.
    const json pinned = store.alias_report({{"id", "team"}, {"alias_revision", revision}, {"expected_dataset", "demo"}});
    EXPECT_EQ(pinned["dataset"], "demo");
    EXPECT_EQ(pinned["database_epoch"], store.database_epoch);
    // Nothing is written between the two reads, so the revision in the answer must still be the
    // Store's current one.
    EXPECT_EQ(pinned["source_revision"], store.read_revision());
    EXPECT_EQ(pinned["summary"]["player_hands"], 10);
    EXPECT_EQ(store.alias_hands({{"id", "team"}, {"statistic_id", "vpip"}, {"alias_revision", revision}})["total"], 3);
    // The page limit holds on this route too, with the same message as a direct call.
    EXPECT_EQ(error_text([&] { store.alias_hands({{"id", "team"}, {"statistic_id", "vpip"}, {"limit", 201}}); }),
              "limit must be an integer between 1 and 200");
    store.close();
}

namespace {

// Stores a body past the save-time validation, which refuses decision
// contexts in this version.
class StoringAnalytics : public qm::analytics::Analytics {
public:
    using Analytics::Analytics;
    using Analytics::store_definition;
};

// A vpip statistic whose context line requires an earlier raiser from the
// captured group.
json captured_statistic(const json& group) {
    // A raise in round 0 by the role opponent_1. That role name is repeated in the bindings and in
    // opponent_groups below, and the three must agree for the group to restrict this actor.
    json step = {{"mode", "betting"},       {"actor", "opponent_1"}, {"round", 0},
                 {"actions", {"raise"}},    {"facing", "any"},       {"facing_actor", "any"},
                 {"constraints", json::array()}, {"numeric_constraints", nullptr},
                 {"holding", nullptr},      {"occurrence", "any"}};
    // Binds the role to an opponent who acted before the anchor decision, then limits who may fill
    // it to the captured group.
    const json line = {{"schema_version", 5},
                       {"family", "draw"},
                       {"actor_basis", "recorded_actor_v3"},
                       {"bindings", {{{"role", "opponent_1"}, {"basis", "prior_opponent"}, {"anchor_relation", "prior"}}}},
                       {"steps", {step}},
                       {"gaps", json::array()},
                       {"anchor_gap", "later"},
                       {"holding_classifier", nullptr},
                       {"opponent_groups", {{{"role", "opponent_1"}, {"group", group}}}}};
    // The hit and opportunity conditions use the vpip fields; only the decision context sets this
    // statistic apart.
    return {{"id", "vpip_after_regs"},
            {"name", "VPIP after a regular raised"},
            {"source", "participant"},
            {"unit", "percent"},
            {"opportunity", {{"field", "vpip_opportunity"}, {"op", "eq"}, {"value", 1}}},
            {"hit", {{"field", "vpip"}, {"op", "eq"}, {"value", 1}}},
            {"decision_context", {{"schema_version", 10}, {"prior_line", line}}}};
}

}  // namespace

// The Store's alias statistic and hand page admit a statistic's captured
// groups through the checked report road instead of refusing it.
TEST(AliasReports, CapturedGroupsAreAdmittedOnTheStoreRoad) {
    qm::prior_lines::install_prior_lines();
    AliasFile file(vpip_hands());
    file.save("team", "group", json::array({ANN, BOB}));
    // Saved below as an alias and also captured inside the statistic, so the two agree until the
    // alias is saved again under another name.
    const json regulars = qm::testing::group_alias("regs", {{"PokerStars", "Bob"}}, "Regulars");
    qm::store::Store store(file.path);
    {
        // The test writes through the Store's own connection, so it holds the Store's lock, and
        // the block releases it before the Store is called.
        std::lock_guard guard(store.lock);
        qm::testing::save_alias(*store.db, regulars);
        // The definition keeps the capture made from the alias at this moment; it does not follow
        // later edits to the alias.
        StoringAnalytics(*store.db).store_definition(captured_statistic(qm::testing::capture_of(regulars)));
    }
    const json request = {{"id", "team"}, {"statistic_id", "vpip_after_regs"}, {"version", 1}};
    // The alias and version are valid, so the missing room is what stops this request: groups need
    // one exact room to run in.
    EXPECT_EQ(error_text([&] { store.alias_statistic(request); }),
              "Opponent groups require one explicit exact execution room");
    // A copy, so the request without a room stays as it was. This one is used for all the calls
    // that follow.
    json in_room = request;
    in_room["room"] = "PokerStars";
    // Admitted; the evaluation itself is what this version refuses next.
    EXPECT_EQ(error_text([&] { store.alias_statistic(in_room); }),
              "Decision-context statistics are not available in this version of Quillmark");
    {
        std::lock_guard guard(store.lock);
        // Same id and same member, only the name differs, yet the saved alias no longer matches
        // the capture and both reads must report a conflict.
        qm::testing::save_alias(*store.db, qm::testing::group_alias("regs", {{"PokerStars", "Bob"}}, "Renamed"));
    }
    // Two lambdas have different types, so both are wrapped in std::function to share one list.
    for (const auto& call : {std::function<json()>([&] { return store.alias_statistic(in_room); }),
                             std::function<json()>([&] { return store.alias_hands(in_room); })}) {
        EXPECT_THROW(call(), qm::opponent_group_consumers::OpponentGroupConflict);
    }
    store.close();
}
