/*
 * Checks how stored hands are cut into sessions, and how session pages, money totals, ids and
 * reports follow from those sessions. Tests play hands into a temporary database at chosen offsets
 * in seconds, read them back through a filter scope and compare the result by row id or by
 * position in the played list. The inserted row ids are the shared state, so hands have to be
 * played before a test can name them. Several tests hold two roads against each other: a session's
 * hand page against the segmentation, and the study report against the live one. The rest pin
 * limits, rounding and the exact refusal texts.
 */
#include "quill_mark/statistics/money_sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/statistics/session_reports.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"

namespace qm {
namespace {

using nlohmann::json;
using testing::error_text;

// "2024-05-01T12:00:00Z" plus `seconds`, to the millisecond.
std::string stamp(double seconds) {
    // Rounding happens once, before the split into fields. 1800.001 * 1000 need not be a whole
    // number in binary, and truncating it could lose the very millisecond that the gap test
    // depends on. It becomes 1800001, which prints as 12:30:00.001.
    const long long millis = std::llround(seconds * 1000.0);
    const long long whole = millis / 1000;
    char text[48];
    // The date is fixed and hours do not carry into it, so offsets have to stay below 43200
    // seconds. The largest one used, 40000, gives 12 + 11 hours and prints as 23:06:40.000.
    std::snprintf(text, sizeof text, "2024-05-01T%02lld:%02lld:%02lld.%03lldZ", 12 + whole / 3600, whole / 60 % 60,
                  whole % 60, millis % 1000);
    return text;
}

// One hand to store: its offset from noon, and the top-level fields that replace those of the
// standard three-player hand.
struct Played {
    double seconds;
    // The default has to be an empty object, because json::update throws when it is given null.
    json changes = json::object();
};

// Keeps the engine and the row ids of the played hands beside the stored-hands fixture. The base
// class is constructed first and destroyed last, so `db` exists for as long as `engine` refers to
// it.
struct SessionDatabase : testing::StoredHands {
    analytics::Analytics engine{db};
    // Row ids in order of play. Expectations name a hand by its index here, and the index keeps
    // counting over repeated calls of play().
    std::vector<int64_t> rows;

    void play(const std::vector<Played>& hands) {
        for (const Played& played : hands) {
            // The hand's own id comes from the number of rows so far, so it stays unique within
            // one database even when play() runs twice.
            json hand = testing::three_player_hand(std::to_string(1000 + rows.size()));
            hand["timestamp"] = stamp(played.seconds);
            // Merged last, so a case can override any top-level field, the timestamp included. A
            // given field is replaced whole, not merged deeper.
            hand.update(played.changes);
            rows.push_back(add(hand));
        }
    }

    // Gives the requested page of sessions and, beside it, the number of sessions in the whole
    // selection, which does not shrink with the limit or the offset.
    std::pair<json, int64_t> page(const json& filters = nullptr, int64_t limit = 100, int64_t offset = 0) {
        return money_sessions::session_rows(engine, money_sessions::results_scope(engine, filters), limit, offset);
    }

    json summary(const json& filters = nullptr) {
        return money_sessions::money_summary(engine, money_sessions::results_scope(engine, filters));
    }

    // Every session of the selection as the indices of its hands in session
    // order, sorted so that report order does not matter.
    std::vector<std::vector<size_t>> sessions(const json& filters) {
        std::map<int64_t, size_t> index;
        for (size_t k = 0; k < rows.size(); ++k) index[rows[k]] = k;
        std::vector<std::vector<size_t>> out;
        // The loop binds to a member of the returned pair, which keeps the whole temporary alive
        // until the loop ends. An accessor call such as first.at(0) in this place would not extend
        // it before C++23.
        for (const json& session : page(filters, 500).first) {
            std::vector<size_t> members;
            // at() throws for an id that was not played here, so a stray hand cannot pass
            // unnoticed. The order of hand_ids is kept as reported.
            for (const json& id : session["hand_ids"]) members.push_back(index.at(id.get<int64_t>()));
            out.push_back(members);
        }
        // Only the outer list is sorted. Sorting the members as well would hide a wrong order of
        // hands inside a session.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(MoneySessions, SegmentationSplitsOnGapsGameChangesAndIdentities) {
    using Sessions = std::vector<std::vector<size_t>>;
    const json hero_only_false = {{"hero_only", false}};
    struct Case {
        const char* name;
        std::vector<Played> hands;
        json filters;
        // Written in the form sessions() returns: the outer list ascending, the members in session
        // order.
        Sessions expected;
    };
    // The gap is measured between neighbouring hands of the same player and table after filtering.
    // Hands at 0 and 1200 therefore join once the badugi hand at 600 is filtered out, but form
    // three sessions with it. With equal stamps, hand 2 at second 0 comes first and hands 0 and 1
    // at second 60 follow by row id, giving {2, 0, 1}. With hero_only off, two hands yield the
    // same pair three times, once for each seated player.
    const std::vector<Case> cases = {
        {"exactly 1800 s stays", {{0}, {1800}}, nullptr, {{0, 1}}},
        {"1800.001 s splits", {{0}, {1800.001}}, nullptr, {{0}, {1}}},
        {"equal stamps by row id", {{60}, {60}, {0}}, nullptr, {{2, 0, 1}}},
        {"betting change within a minute", {{0}, {30, {{"betting", "no_limit"}}}}, nullptr, {{0}, {1}}},
        {"unit scale change", {{0}, {30, {{"unit_scale", 1}}}}, nullptr, {{0}, {1}}},
        {"two tables at once", {{0}, {10, {{"table_name", "Beta"}}}, {20}, {30, {{"table_name", "Beta"}}}},
         nullptr,
         {{0, 2}, {1, 3}}},
        {"two rooms never share", {{0}, {10, {{"room", "Other"}}}}, nullptr, {{0}, {1}}},
        {"without a player only each hand's hero", {{0}, {10, {{"hero", "Bob"}}}, {20}}, nullptr, {{0, 2}, {1}}},
        {"every player separately", {{0}, {10}}, hero_only_false, {{0, 1}, {0, 1}, {0, 1}}},
        {"one named player", {{0}, {10, {{"hero", "Bob"}}}}, {{"player", "Cy"}}, {{0, 1}}},
        {"variant filter joins stretches",
         {{0}, {600, {{"variant", "badugi"}}}, {1200}},
         {{"variant", "deuce_triple"}},
         {{0, 2}}},
        {"rotation without the filter", {{0}, {600, {{"variant", "badugi"}}}, {1200}}, nullptr, {{0}, {1}, {2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh database for each case makes the hand indices start at 0 again and keeps earlier
        // hands out of the sessions.
        SessionDatabase base;
        base.play(c.hands);
        EXPECT_EQ(base.sessions(c.filters), c.expected);
    }
}

TEST(MoneySessions, SessionRowsCarryTimesMoneyAndIds) {
    SessionDatabase base;
    // Two hands on the default table, 90.5 seconds apart, and one on another table that ends last
    // and so leads the page.
    base.play({{0}, {90.5}, {4000, {{"table_name", "Beta"}}}});
    const auto [page, total] = base.page();
    ASSERT_EQ(total, 2);
    ASSERT_EQ(page.size(), 2u);
    // Newest end first.
    EXPECT_EQ(page[0]["table_name"], "Beta");
    const json& alpha = page[1];
    EXPECT_EQ(alpha["start"], "2024-05-01T12:00:00.000Z");
    EXPECT_EQ(alpha["end"], "2024-05-01T12:01:30.500Z");
    EXPECT_EQ(alpha["duration_seconds"], 91);  // 90.5 rounds away from zero
    EXPECT_EQ(alpha["hands"], 2);
    EXPECT_EQ(alpha["hand_ids"], json::array({base.rows[0], base.rows[1]}));
    EXPECT_EQ(alpha["hand_ids_truncated"], false);
    EXPECT_EQ(alpha["bb_samples"], 2);
    // The id decodes to room, player, table and the row id of the session's first hand, which
    // serves as its anchor.
    EXPECT_EQ(money_sessions::session_identity(alpha["id"]),
              (money_sessions::SessionIdentity{"PokerStars", "Ann", "Alpha", base.rows[0]}));
    // Columns the segmentation works with must not leak into the report row.
    for (const char* internal : {"session_number", "anchor", "end_jd", "bb_net"}) EXPECT_FALSE(alpha.contains(internal));
    const json summary = base.summary();
    EXPECT_EQ(summary["hands"], 3);
    EXPECT_EQ(summary["currency"], "USD");
    // The sessions' nets may be added because the three hands share one currency and one unit
    // scale.
    EXPECT_EQ(summary["net"], alpha["net"].get<int64_t>() + page[0]["net"].get<int64_t>());
}

TEST(MoneySessions, PagesBoundSamplesAndKeepTheTotal) {
    SessionDatabase base;
    std::vector<Played> hands;
    // Hands one second apart never reach the idle gap, so all 600 fall into a single session.
    for (int k = 0; k < 600; ++k) hands.push_back({double(k)});
    base.play(hands);
    auto [page, total] = base.page();
    ASSERT_EQ(total, 1);
    const json& session = page.at(0);
    EXPECT_EQ(session["hands"], 600);
    ASSERT_EQ(session["hand_ids"].size(), 500u);
    // The list keeps the earliest 500 hands and cuts the late end, while `hands` still counts all
    // 600.
    EXPECT_EQ(session["hand_ids"][499], base.rows[499]);
    EXPECT_EQ(session["hand_ids_truncated"], true);

    // An offset past the last session is no error: the page is empty and the total stays.
    const auto [past, past_total] = base.page(nullptr, 100, 5);
    EXPECT_EQ(past, json::array());
    EXPECT_EQ(past_total, 1);

    // Offset 550 leaves 600 - 550 = 50 hands although the limit allows 500.
    const json hands_page =
        money_sessions::session_hands(base.engine, session["id"], nullptr, 500, 550);
    EXPECT_EQ(hands_page["total"], 600);
    EXPECT_EQ(hands_page["ids"].size(), 50u);
    EXPECT_EQ(hands_page["ids"][0], base.rows[550]);
    // The flag is set even though this page reaches the session's last hand: it holds 50 of 600.
    EXPECT_EQ(hands_page["truncated"], true);
    const json beyond = money_sessions::session_hands(base.engine, session["id"], nullptr, 10, 700);
    EXPECT_EQ(beyond["ids"], json::array());
    EXPECT_EQ(beyond["total"], 600);
}

// One session's hand page against the sessions page's own segmentation,
// over interleaved tables, currencies and a pending hand: the same hands,
// whatever the selection, including a floor that counts an account's hands
// across its tables.
TEST(MoneySessions, SessionHandsEqualTheSegmentedSessions) {
    SessionDatabase base;
    std::vector<Played> hands;
    const char* tables[] = {"Alpha", "Beta", "Gamma"};
    // Seconds grow by 200 a hand plus 3600 for every full nine hands. Hand 8 sits at 1600 and hand
    // 9 at 5400, a gap of 3800, while neighbours on one table within a block are only 400 apart.
    for (int k = 0; k < 40; ++k) {
        // Gaps past half an hour every ninth hand; Gamma gets one hand.
        const double seconds = k * 200.0 + (k / 9) * 3600.0;
        json changes = {{"table_name", k == 39 ? "Gamma" : tables[k % 2]}};
        // Hands 3, 10, 17 and so on are in EUR. They fall on both main tables, and hand 38 is both
        // EUR and badugi.
        if (k % 7 == 3) changes["currency"] = "EUR";
        if (k % 11 == 5) changes["variant"] = "badugi";
        hands.push_back({seconds, changes});
    }
    // The pending hand lies on Alpha exactly 1800 seconds before hand 18 at 10800. A road that
    // counted it would start that session with it, so the two roads would disagree if only one
    // did.
    hands.push_back({9000.0, {{"table_name", "Alpha"}, {"complete", false}}});
    base.play(hands);

    const json selections[] = {nullptr, {{"hero_only", false}}, {{"player", "Bob"}}, {{"currency", "EUR"}},
                               {{"min_hands", 2}}, {{"table_name", "Beta"}}, {{"variant", "deuce_triple"}}};
    for (const json& filters : selections) {
        const auto [page, total] = base.page(filters, 500);
        ASSERT_GT(total, 0) << filters.dump();
        // The page must hold the whole selection, or sessions beyond it would go uncompared.
        ASSERT_EQ(page.size(), static_cast<size_t>(total));
        std::set<std::string> tables_seen;
        for (const json& session : page) {
            // With a cut id list the comparison below would cover only part of the session.
            ASSERT_EQ(session["hand_ids_truncated"], false);
            // The session id does not carry the filters, so the same selection has to be passed
            // again.
            const json hands_page = money_sessions::session_hands(base.engine, session["id"], filters, 500, 0);
            EXPECT_EQ(hands_page["ids"], session["hand_ids"]) << filters.dump() << session.dump();
            EXPECT_EQ(hands_page["total"], session["hands"]);
            tables_seen.insert(session["table_name"].get<std::string>());
        }
        // Only the unfiltered selection is sure to reach all three tables. This guards the fixture
        // itself, including Gamma's single hand.
        if (filters.is_null()) {
            EXPECT_EQ(tables_seen.size(), 3u);
        }
    }
}

TEST(MoneySessions, SessionHandsFollowTheFilters) {
    SessionDatabase base;
    base.play({{0}, {600, {{"variant", "badugi"}}}, {1200}});
    const json filtered = {{"variant", "deuce_triple"}};
    // The session is copied out, since the returned pair is gone after this statement.
    const json session = base.page(filtered).first.at(0);
    const json same = money_sessions::session_hands(base.engine, session["id"], filtered);
    EXPECT_EQ(same["ids"], json::array({base.rows[0], base.rows[2]}));
    EXPECT_EQ(same["total"], 2);
    EXPECT_EQ(same["truncated"], false);
    // Without the filter the variant change closes the anchor's session early.
    EXPECT_EQ(money_sessions::session_hands(base.engine, session["id"], nullptr)["ids"], json::array({base.rows[0]}));
    // Filters that drop the anchor leave nothing.
    const json gone = money_sessions::session_hands(base.engine, session["id"], {{"variant", "badugi"}});
    EXPECT_EQ(gone["total"], 0);
    EXPECT_EQ(gone["ids"], json::array());
    // A malformed id is refused, unlike a well-formed id whose hands are filtered away, which
    // gives an empty page.
    EXPECT_EQ(error_text([&] { money_sessions::session_hands(base.engine, "x", nullptr); }), "Invalid session id");
}

TEST(MoneySessions, MoneySummaryKeepsCurrenciesAndScalesApart) {
    {
        SessionDatabase base;
        const json empty = base.summary();
        EXPECT_EQ(empty["hands"], 0);
        EXPECT_TRUE(empty["currency"].is_null());
        EXPECT_TRUE(empty["unit_scale"].is_null());
        // With no hands the amounts are 0, while the currency, the scale and the rate are null
        // because there is nothing to take them from.
        for (const char* amount : {"net", "invested", "won", "rake"}) EXPECT_EQ(empty[amount], 0) << amount;
        EXPECT_TRUE(empty["bb_per_100"].is_null());
        EXPECT_EQ(empty["money_groups"], json::array());
        EXPECT_EQ(empty["money_basis"], money_sessions::MONEY_BASIS);
        const auto [page, total] = base.page();
        EXPECT_EQ(page, json::array());
        EXPECT_EQ(total, 0);
    }
    {
        SessionDatabase base;
        base.play({{0}, {10, {{"unit_scale", 1}}}});
        const json mixed = base.summary();
        // Both hands share one currency. The differing unit scales alone make the total MIXED, as
        // amounts counted in different units cannot be added.
        EXPECT_EQ(mixed["currency"], "MIXED");
        // Null, not 0, tells an amount that cannot be given from the zero of an empty selection.
        for (const char* amount : {"unit_scale", "net", "invested", "won", "rake"}) {
            EXPECT_TRUE(mixed[amount].is_null()) << amount;
        }
        ASSERT_EQ(mixed["money_groups"].size(), 2u);
        // Groups come by ascending scale here, although the hand with scale 100 was played first.
        EXPECT_EQ(mixed["money_groups"][0]["unit_scale"], 1);
        EXPECT_EQ(mixed["money_groups"][1]["unit_scale"], 100);
    }
    {
        SessionDatabase base;
        base.play({{0}});
        base.db.exec("UPDATE hand_summaries SET rake=3");
        const json all = base.summary({{"hero_only", false}});
        EXPECT_EQ(all["player_hands"], 3);
        EXPECT_EQ(all["hands"], 1);
        // One hand gives three player rows, yet its rake is counted once: 3, not 9.
        EXPECT_EQ(all["rake"], 3);
        EXPECT_EQ(all["hero_hands"], 1);
        EXPECT_EQ(all["net"], 0);  // the pot only moves between the three
    }
}

TEST(MoneySessions, StudyReportEqualsTheLivePageAndSummary) {
    SessionDatabase base;
    // The hands vary variant, table, hero, scale, room, currency and gap, so the filter sets below
    // each cut the list differently.
    base.play({{0},
               {600, {{"variant", "badugi"}}},
               {1200},
               {1300, {{"table_name", "Beta"}, {"hero", "Bob"}}},
               {9000, {{"unit_scale", 1}}},
               {9100, {{"room", "Other"}, {"currency", "EUR"}}},
               {40000}});
    // Every hand gets a different rake, so a hand that is missing or counted twice changes the
    // sum.
    base.db.exec("UPDATE hand_summaries SET rake=hand_row_id");
    // Raises after the first draw: Ann's in every hand, nobody else's.
    const json raise_after_draw = {{"schema_version", 1}, {"evaluation_version", 1}, {"mode", "betting"},
                                   {"family", "draw"},    {"stage", 1},              {"actions", {"raise"}},
                                   {"facing", "any"}};
    // The date window runs from second 600, exactly the stamp of the badugi hand, to second 39600,
    // which leaves out the hands at 0 and 40000. The last set selects nothing, so the empty report
    // is compared too.
    const std::vector<json> filter_sets = {
        {{"situation", raise_after_draw}},
        {{"situation", raise_after_draw}, {"player", "Ann"}, {"variant", "deuce_triple"}},
        nullptr,
        {{"hero_only", false}},
        {{"player", "Bob"}},
        {{"variant", "deuce_triple"}},
        {{"date_from", "2024-05-01T12:10:00+00:00"}, {"date_to", "2024-05-01T23:00:00+00:00"}},
        {{"min_hands", 2}, {"hero_only", false}},
        {{"room", "Other"}},
        {{"date_from", "2030-01-01T00:00:00+00:00"}},
    };
    for (const json& filters : filter_sets) {
        SCOPED_TRACE(filters.dump());
        const auto scope = money_sessions::results_scope(base.engine, filters);
        // The three pages are everything, a short one from the middle and one past the end.
        for (const auto& [limit, offset] : std::vector<std::pair<int64_t, int64_t>>{{100, 0}, {2, 1}, {1, 50}}) {
            const json live = money_sessions::live_sessions(base.engine, scope, limit, offset);
            EXPECT_EQ(money_sessions::study_sessions(base.engine, scope, limit, offset), live);
            // This road builds its own scope from the raw filters, while the two above share one.
            EXPECT_EQ(money_sessions::sessions(base.engine, filters, limit, offset), live);
        }
    }
    // Bob's one hero hand has no raise of his: the situation drops his session.
    const auto players = [&](const json& filters) {
        std::set<std::string> found;
        // The report is held in a variable because looping straight over an element of the
        // returned value would leave a dangling reference before C++23.
        const json report = money_sessions::sessions(base.engine, filters);
        for (const json& session : report["sessions"]) {
            found.insert(session["player"].get<std::string>());
        }
        return found;
    };
    EXPECT_EQ(players(nullptr), (std::set<std::string>{"Ann", "Bob"}));
    EXPECT_EQ(players({{"situation", raise_after_draw}}), std::set<std::string>{"Ann"});
    const json report = money_sessions::sessions(base.engine, nullptr, 2);
    // The summary covers the whole selection, not just the two sessions on this page.
    EXPECT_EQ(report["summary"]["sessions"], report["total"]);
    EXPECT_EQ(report["summary"]["idle_gap_minutes"], 30);
    EXPECT_EQ(report["summary"]["definition"], money_sessions::SESSIONS_DEFINITION);
    EXPECT_EQ(report["summary"]["currency"], "MIXED");
    EXPECT_EQ(report["sessions"].size(), 2u);
    EXPECT_EQ(report["truncated"], true);
    EXPECT_EQ(error_text([&] { money_sessions::sessions(base.engine, nullptr, 501); }),
              "limit must be an integer between 1 and 500");
}

TEST(SessionReports, RequestsReadTheSameFiltersAndHydrateThePlayersRows) {
    SessionDatabase base;
    base.play({{0}, {10, {{"hero", "Bob"}}}, {20}});
    // The limit serves both requests: one session on the first page, then one hand on the second.
    // Because hero_only is off, Bob's seat counts in all three hands although he is hero in just
    // one.
    const json request = {{"hero_only", false}, {"player", "Bob"}, {"limit", 1}};
    const json report = session_reports::sessions(base.engine, request);
    ASSERT_EQ(report["sessions"].size(), 1u);
    EXPECT_EQ(report["limit"], 1);
    EXPECT_EQ(report["sessions"][0]["player"], "Bob");
    json hands_request = request;
    hands_request["id"] = report["sessions"][0]["id"];
    const json page = session_reports::session_hands(base.engine, hands_request);
    EXPECT_EQ(page["ids"], json::array({base.rows[0]}));
    EXPECT_EQ(page["total"], 3);
    EXPECT_EQ(page["truncated"], true);
    ASSERT_EQ(page["hands"].size(), 1u);
    EXPECT_EQ(page["session_review_version"], 1);
    // An absent and an empty id get the same text, which differs from that for an id that is
    // present but malformed.
    for (const json& missing : {json::object(), json{{"id", ""}}}) {
        EXPECT_EQ(error_text([&] { session_reports::session_hands(base.engine, missing); }), "Choose a session");
    }
    EXPECT_EQ(error_text([&] { session_reports::session_hands(base.engine, {{"id", "x"}}); }), "Invalid session id");
}

TEST(MoneySessions, OverviewKeepsTheNewestSeriesPointsOldestFirst) {
    SessionDatabase base;
    std::vector<Played> hands;
    // 834 hands with three players give 2502 points. At 10 seconds apart, each player has a single
    // session.
    for (int k = 0; k < 834; ++k) hands.push_back({double(k * 10)});
    base.play(hands);
    const json overview = money_sessions::overview(base.engine, {{"hero_only", false}});
    EXPECT_EQ(overview["series_total"], 2502);
    EXPECT_EQ(overview["series_truncated"], true);
    const json& series = overview["series"];
    ASSERT_EQ(series.size(), 2000u);
    EXPECT_EQ(series.front()["id"], base.rows[167]);  // 2502 - 2000 points dropped: two players of hand 167 kept
    EXPECT_EQ(series.back()["id"], base.rows.back());
    // Equal ids are allowed, since up to three players' points belong to one hand.
    for (size_t k = 1; k < series.size(); ++k) EXPECT_LE(series[k - 1]["id"], series[k]["id"]);
    // The running net counts every hand of the group, also those left out.
    std::map<std::string, int64_t> net;
    // One variant was played, so each player has one group and no entry overwrites another.
    for (const json& group : overview["by_variant"]) net[group["player"]] = group["net"];
    // The last three points are the three players' points of the final hand, where each running
    // net must have reached the group's total.
    for (const json& point : {series[series.size() - 1], series[series.size() - 2], series[series.size() - 3]}) {
        EXPECT_EQ(point["cumulative"], net.at(point["player"])) << point.dump();
    }
    ASSERT_EQ(overview["by_variant"].size(), 3u);
    EXPECT_EQ(overview["by_variant"][0]["hands"], 834);
    EXPECT_EQ(overview["by_variant"][0]["name"], variants::variant_name("deuce_triple"));
    EXPECT_EQ(overview["by_variant_truncated"], false);
    EXPECT_EQ(overview["summary"]["sessions"], 3);
    EXPECT_EQ(overview["sessions"].size(), 3u);
    EXPECT_EQ(overview["sessions_truncated"], false);
    EXPECT_EQ(money_sessions::overview(base.engine, nullptr, 5)["series"].size(), 5u);
    EXPECT_EQ(error_text([&] { money_sessions::overview(base.engine, nullptr, 2001); }),
              "series_limit must be an integer between 1 and 2000");
}

TEST(MoneySessions, BbPerHundredRoundsTheBinaryValueToEven) {
    // A count of zero gives null instead of a division. Otherwise the value is 100 times the first
    // argument over the second, to two places.
    EXPECT_TRUE(money_sessions::bb_per_100(5.0, 0).is_null());
    EXPECT_EQ(money_sessions::bb_per_100(1.0, 3), 33.33);
    EXPECT_EQ(money_sessions::bb_per_100(0.00125, 1), 0.12);  // 0.125 exactly: to even
    EXPECT_EQ(money_sessions::bb_per_100(0.00375, 1), 0.38);  // binary 0.37500000000000006
}

TEST(MoneySessions, SessionIdsRoundTripAndRefuseEveryMalformedForm) {
    const money_sessions::SessionIdentity identity{"PokerStars", "Zoë 猫", "Table ü", 42};
    const std::string id = money_sessions::session_id(identity);
    EXPECT_EQ(id.rfind("qm1_", 0), 0u);
    EXPECT_EQ(id.find('='), std::string::npos);
    EXPECT_EQ(money_sessions::session_identity(id), identity);

    // A second, independent base64url encoder. It lets the test fix the exact payload text and
    // also build tokens that session_id() would not produce.
    auto token = [](const std::string& text) {
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        unsigned buffer = 0;
        int bits = 0;
        // unsigned char matters for the UTF-8 bytes above 127: a negative char would smear sign
        // bits over the buffer.
        for (unsigned char c : text) {
            buffer = (buffer << 8) | c;
            bits += 8;
            while (bits >= 6) {
                bits -= 6;
                out += alphabet[(buffer >> bits) & 63];
            }
        }
        // The 2 or 4 bits left over are shifted up to fill a last character, without padding. The
        // byte 'A', 01000001, becomes 010000 and 01|0000, so "QQ".
        if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 63];
        return "qm1_" + out;
    };
    EXPECT_EQ(token(R"(["PokerStars","Zoë 猫","Table ü",42])"), id);
    // The tokens fail on a row id that is zero, boolean or fractional, a fifth element, a room one
    // character too long, text that is no JSON, a foreign prefix over a good body, an overlong id,
    // a lone character that cannot make a byte, and a character outside the alphabet. The last two
    // are not strings.
    const std::vector<json> refused = {
        token(R"(["a","b","c",0])"),
        token(R"(["a","b","c",true])"),
        token(R"(["a","b","c",1,2])"),
        token(R"(["a","b","c",1.5])"),
        token("[\"" + std::string(1501, 'x') + "\",\"b\",\"c\",1]"),
        token("not json"),
        "qm2_" + token(R"(["a","b","c",1])").substr(4),
        "qm1_" + std::string(8189, 'A'),
        "qm1_A",
        "qm1_ab+c",
        json(7),
        nullptr,
    };
    for (const json& bad : refused) {
        EXPECT_EQ(error_text([&] { money_sessions::session_identity(bad); }), "Invalid session id") << bad.dump();
    }
    // The accepted neighbour of the refused 1501: it shows that the length was the reason there.
    EXPECT_NO_THROW(money_sessions::session_identity(token("[\"" + std::string(1500, 'x') + "\",\"b\",\"c\",1]")));
}

TEST(MoneySessions, SegmentationReadsOnlyItsNamedRelations) {
    // A relation has to be one of the known names; an existing table is not enough.
    EXPECT_EQ(error_text([] { money_sessions::session_query("participant_facts"); }),
              "Unknown internal session relation");
    const std::string text = money_sessions::session_query("session_eligible");
    // The leading comma means the text continues a WITH list and cannot run as a statement alone.
    EXPECT_EQ(text.rfind(", ", 0), 0u);
    EXPECT_NE(text.find("FROM session_eligible"), std::string::npos);
    // The named relation must replace the other one throughout, or part of the segmentation would
    // read a different selection.
    EXPECT_EQ(text.find("FROM eligible"), std::string::npos);
}

}  // namespace
}  // namespace qm
