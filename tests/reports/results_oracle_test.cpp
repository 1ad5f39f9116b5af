// Results by position against a plain walk over the stored canonical hands:
// generated three-handed hands in two currencies and two unit scales, whose
// generator records where the hero sat.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/account_money.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/hand_fixture.hpp"
#include "storage/stored_hands.hpp"
#include "support/stars_hands.hpp"
#include "support/statement_trace.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::testing::ev;

namespace {

constexpr int HANDS = 2000;

// Button on seat 1, so seats 1, 2 and 3 are BTN, SB and BB.
const char* const SEAT_POSITION[] = {"BTN", "SB", "BB"};

json drew(const std::string& actor, int count) {
    return {{"kind", "draw"}, {"actor", actor}, {"draw_count", count}, {"phase", 1}};
}

// One hand: everyone folds to the big blind, or the button raises, both
// blinds call, and the button's bet after the draw takes the pot.
json generated(int index, std::mt19937& random, std::string& hero_position) {
    std::vector<std::string> names{"Ann", "Bob", "Cy", "Dee", "Eve", "Fay"};
    std::shuffle(names.begin(), names.end(), random);
    const std::string btn = names[0], sb = names[1], bb = names[2];
    const long long k = 1 + static_cast<long long>(random() % 3);
    json events;
    if (random() % 2) {
        events = {ev("post", sb, k), ev("post", bb, 2 * k), ev("fold", btn), ev("fold", sb), ev("return", bb, k),
                  ev("collect", bb, 2 * k)};
    } else {
        events = {ev("post", sb, k), ev("post", bb, 2 * k), ev("raise", btn, 4 * k), ev("call", sb, 3 * k),
                  ev("call", bb, 2 * k), qm::testing::phase(1), drew(sb, 2), drew(bb, 0), drew(btn, 1),
                  ev("check", sb), ev("check", bb), ev("bet", btn, 2 * k), ev("fold", sb), ev("fold", bb),
                  ev("return", btn, 2 * k), ev("collect", btn, 12 * k)};
    }
    json hand = qm::testing::draw_hand({{btn, 1}, {sb, 2}, {bb, 3}}, events, std::to_string(500000 + index));
    const int hero_seat = static_cast<int>(random() % 3);
    hand["hero"] = names[static_cast<size_t>(hero_seat)];
    hero_position = SEAT_POSITION[hero_seat];
    hand["currency"] = index % 2 ? "USD" : "EUR";
    hand["unit_scale"] = (index / 2) % 2 ? 100 : 1;
    hand["small_blind"] = k;
    hand["big_blind"] = 2 * k;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-06-%02dT%02d:%02d:%02dZ", 1 + index / 3600, (index / 60) % 60 % 24,
                  index % 60, (index * 7) % 60);
    hand["timestamp"] = stamp;
    return hand;
}

// The recorded whole-hand net of `player`: collects and returns less posts,
// bets, raises and calls.
int64_t net_of(const json& hand, const std::string& player) {
    int64_t net = 0;
    for (const auto& event : hand["events"]) {
        if (event.value("actor", std::string()) != player || !event.contains("amount")) continue;
        const std::string kind = event["kind"];
        const int64_t amount = event["amount"];
        if (kind == "collect" || kind == "return") net += amount;
        if (kind == "post" || kind == "bet" || kind == "raise" || kind == "call") net -= amount;
    }
    return net;
}

struct Expected {
    int64_t hands = 0, net = 0, bb_samples = 0;
    double bb_net = 0;
    std::set<int64_t> ids;
};

// Imports `count` generated hands (each shaped by `shape` when given), a
// pending copy of the last, and Ann's tournament hand.
void import_generated(qm::store::Store& store, int count, unsigned seed,
                      const std::function<void(int, json&)>& shape = {}) {
    std::mt19937 random(seed);
    json batch = json::array();
    for (int i = 0; i < count; ++i) {
        std::string position;
        batch.push_back(generated(i, random, position));
        if (shape) shape(i, batch.back());
    }
    json pending = batch.back();
    pending["hand_id"] = "pending-1";
    pending["complete"] = false;
    batch.push_back(pending);
    ASSERT_EQ(store.import_text(batch.dump(), "generated.json").to_json()["imported"], batch.size());
    const std::string tournament = qm::testing::stars_tournament_hand("9001", "555", "2024/06/02 10:00:00", "Ann");
    ASSERT_EQ(store.import_text(tournament, "tournament.txt").to_json()["imported"], 1);
}

}  // namespace

TEST(ResultsOracle, PositionAndMoneyGroupsEqualSumsOverTheStoredHands) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    std::map<std::string, std::string> hero_position;
    {
        qm::store::Store store(path);
        std::mt19937 random(39);
        for (int start = 0; start < HANDS; start += 250) {
            json batch = json::array();
            for (int i = start; i < std::min(HANDS, start + 250); ++i) {
                std::string position;
                batch.push_back(generated(i, random, position));
                hero_position[batch.back()["hand_id"]] = position;
            }
            ASSERT_EQ(store.import_text(batch.dump(), "generated.json").to_json()["imported"], batch.size());
        }
        store.close();
    }

    qm::core::Connection db(path);
    using GroupKey = std::tuple<std::string, std::string, int64_t, std::string>;  // player, currency, scale, position
    std::map<GroupKey, Expected> groups;
    std::map<std::pair<std::string, int64_t>, Expected> money;
    auto select = db.prepare("SELECT id, hand_id, canonical, status FROM hands");
    while (select.step()) {
        ASSERT_EQ(select.column_text(3), "complete");
        const json hand = json::parse(select.column_text(2));
        const std::string hero = hand["hero"];
        const int64_t net = net_of(hand, hero);
        const int64_t big_blind = hand["big_blind"];
        for (Expected* target : {&groups[{hero, hand["currency"], hand["unit_scale"], hero_position.at(select.column_text(1))}],
                                 &money[{hand["currency"], hand["unit_scale"]}]}) {
            ++target->hands;
            target->net += net;
            ++target->bb_samples;
            target->bb_net += static_cast<double>(net) / static_cast<double>(big_blind);
            target->ids.insert(select.column_int64(0));
        }
    }

    qm::report_service::ReportService reports(db);
    const json report = reports.results({{"limit", 200}});
    ASSERT_EQ(report["total"], groups.size());
    ASSERT_EQ(report["groups"].size(), groups.size());
    for (const auto& group : report["groups"]) {
        const GroupKey key{group["player"], group["currency"], group["unit_scale"], group["position"]};
        ASSERT_TRUE(groups.contains(key)) << group.dump();
        const Expected& expected = groups[key];
        EXPECT_EQ(group["hands"], expected.hands);
        EXPECT_EQ(group["net"], expected.net);
        EXPECT_EQ(group["bb_samples"], expected.bb_samples);
        EXPECT_NEAR(group["bb_net"].get<double>(), expected.bb_net, 1e-9);
        const json page = reports.results_hands({{"group", group["group"]}, {"limit", 200}});
        EXPECT_EQ(page["total"], expected.hands);
        std::set<int64_t> listed;
        for (const auto& id : page["ids"]) listed.insert(id.get<int64_t>());
        EXPECT_EQ(listed, expected.ids) << group.dump();
    }
    const json& money_groups = report["summary"]["money_groups"];
    ASSERT_EQ(money_groups.size(), money.size());
    for (const auto& group : money_groups) {
        const Expected& expected = money[{group["currency"], group["unit_scale"]}];
        EXPECT_EQ(group["player_hands"], expected.hands);
        EXPECT_EQ(group["hands"], expected.ids.size());
        EXPECT_EQ(group["net"], expected.net);
        EXPECT_NEAR(group["bb_net"].get<double>(), expected.bb_net, 1e-9);
    }
    EXPECT_EQ(report["summary"]["hands"], HANDS);
}

// The stakes inventory counts hands, not participant rows, and the player
// overview's summary, money groups and graph ends all equal sums over the
// stored complete hands; a pending hand counts in neither, and a tournament
// hand keeps its chips in a tournament group of their own.
TEST(ResultsOracle, InventoryAndOverviewEqualSumsOverTheStoredHands) {
    constexpr int COUNT = 400;
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    {
        qm::store::Store store(path);
        import_generated(store, COUNT, 41);
        store.close();
    }

    qm::core::Connection db(path);
    ASSERT_EQ(db.query_int64("SELECT COUNT(*) FROM hands WHERE status='complete'"), COUNT + 1);
    std::map<std::pair<std::string, int64_t>, int64_t> hands_by_money;
    std::map<std::pair<std::string, int64_t>, Expected> ann;
    // Only a room's own tournament header makes a tournament hand.
    std::map<std::pair<std::string, int64_t>, std::string> kind_by_money;
    auto select = db.prepare("SELECT id, canonical, raw_text FROM hands WHERE status='complete'");
    while (select.step()) {
        const json hand = json::parse(select.column_text(1));
        const std::pair<std::string, int64_t> money{hand["currency"], hand["unit_scale"]};
        ++hands_by_money[money];
        kind_by_money[money] =
            select.column_text(2).find(": Tournament #") != std::string::npos ? "tournament" : "unknown";
        bool seated = false;
        for (const auto& player : hand["players"]) seated = seated || player["name"] == "Ann";
        if (!seated) continue;
        Expected& expected = ann[money];
        ++expected.hands;
        expected.net += net_of(hand, "Ann");
    }
    ASSERT_EQ(hands_by_money.size(), 5u);

    qm::report_service::ReportService reports(db);
    const json inventory = reports.stakes_inventory({{"limit", 200}});
    std::map<std::pair<std::string, int64_t>, int64_t> listed;
    for (const auto& option : inventory["options"]) {
        EXPECT_EQ(option["metadata_issue_hands"], 0);
        listed[{option["selector"]["currency"], option["selector"]["unit_scale"]}] += option["hands"].get<int64_t>();
    }
    EXPECT_EQ(listed, hands_by_money);

    const json overview = reports.player_overview({{"room", "PokerStars"}, {"player", "Ann"}});
    int64_t total = 0;
    for (const auto& [money, expected] : ann) total += expected.hands;
    EXPECT_EQ(overview["summary"]["hands"], total);
    ASSERT_EQ(overview["money_groups"].size(), ann.size());
    int64_t previous_hands = std::numeric_limits<int64_t>::max();
    for (const auto& group : overview["money_groups"]) {
        const Expected& expected = ann.at({group["currency"], group["unit_scale"]});
        EXPECT_EQ(group["hands"], expected.hands);
        EXPECT_EQ(group["net"], expected.net);
        EXPECT_EQ(group["game_kind"], kind_by_money.at({group["currency"], group["unit_scale"]})) << group.dump();
        // Largest group first; the graph ends on the group's last hand.
        EXPECT_LE(group["hands"].get<int64_t>(), previous_hands);
        previous_hands = group["hands"];
        const json& points = group["graph"]["points"];
        ASSERT_FALSE(points.empty());
        EXPECT_EQ(points.back()["hand_number"], expected.hands);
        EXPECT_EQ(points.back()["net"], expected.net);
        for (size_t i = 1; i < points.size(); ++i)
            EXPECT_LT(points[i - 1]["hand_number"].get<int64_t>(), points[i]["hand_number"].get<int64_t>());
    }
    int64_t game_hands = 0;
    for (const auto& game : overview["games"]) game_hands += game["hands"].get<int64_t>();
    EXPECT_EQ(game_hands, total);

    // A hand that is no longer complete counts in neither, though its rows
    // are still stored.
    const int64_t hand = db.query_int64("SELECT MAX(hand_row_id) FROM participant_facts WHERE player='Ann'").value();
    db.exec("UPDATE hands SET status='pending' WHERE id=" + std::to_string(hand));
    int64_t options_hands = 0;
    const json after = reports.stakes_inventory({{"limit", 200}});
    for (const auto& option : after["options"]) options_hands += option["hands"].get<int64_t>();
    EXPECT_EQ(options_hands, COUNT);
    const json without = reports.player_overview({{"room", "PokerStars"}, {"player", "Ann"}});
    EXPECT_EQ(without["summary"]["hands"], total - 1);
    int64_t last_points = 0;
    for (const auto& group : without["money_groups"])
        last_points += group["graph"]["points"].back()["hand_number"].get<int64_t>();
    EXPECT_EQ(last_points, total - 1);
}

namespace {

// Equal answers; a big-blind net is a sum of divisions whose last bit
// depends on the order of its terms, so it is compared within 1e-12.
void expect_same(const json& summed, const json& rows, const std::string& where) {
    if (summed.is_object() && rows.is_object()) {
        ASSERT_EQ(summed.size(), rows.size()) << where;
        for (const auto& [key, value] : rows.items()) {
            ASSERT_TRUE(summed.contains(key)) << where << "/" << key;
            if (key == "bb_net" && value.is_number_float() && summed[key].is_number_float()) {
                EXPECT_NEAR(summed[key].get<double>(), value.get<double>(), 1e-12 * std::abs(value.get<double>()))
                    << where;
            } else {
                expect_same(summed[key], value, where + "/" + key);
            }
        }
    } else if (summed.is_array() && rows.is_array()) {
        ASSERT_EQ(summed.size(), rows.size()) << where;
        for (size_t i = 0; i < rows.size(); ++i) expect_same(summed[i], rows[i], where + "/" + std::to_string(i));
    } else {
        EXPECT_EQ(summed, rows) << where;
    }
}

// The hand pages of the first groups a breakdown lists: the first page, a
// later one, one past the end, and the first under a further filter.
std::vector<json> hand_page_requests(const json& request, const json& report) {
    std::vector<json> out;
    if (request.value("by", std::string("position")) == "stakes") return out;
    for (size_t i = 0; i < std::min<size_t>(3, report["groups"].size()); ++i) {
        const json& group = report["groups"][i];
        for (const auto& [limit, offset] : {std::pair{50, 0}, {2, 1}, {5, 1000}}) {
            json page = request;
            page["group"] = group["group"];
            page["limit"] = limit;
            page["offset"] = offset;
            out.push_back(std::move(page));
        }
        // Filters the group contradicts, or whose threshold drops its account.
        for (const json& narrower : {json{{"currency", "EUR"}}, json{{"min_hands", 13}}}) {
            json page = request;
            page.update(narrower);
            page["group"] = group["group"];
            out.push_back(std::move(page));
        }
    }
    return out;
}

// Each request, and each listed group's hand pages, answered from the money
// sums and then, the sums marked stale, from the rows.
void expect_both_roads_agree(qm::core::Connection& db, const std::vector<json>& requests) {
    ASSERT_TRUE(qm::account_money::current(db));
    qm::report_service::ReportService reports(db);
    std::vector<json> summed, pages, summed_pages;
    for (const auto& request : requests) {
        summed.push_back(reports.results(request));
        for (auto& page : hand_page_requests(request, summed.back())) {
            summed_pages.push_back(reports.results_hands(page));
            pages.push_back(std::move(page));
        }
    }
    const auto generation = db.query_int64("SELECT generation FROM account_money_counted");
    db.exec("UPDATE account_money_counted SET generation=-1");
    for (size_t i = 0; i < requests.size(); ++i) expect_same(summed[i], reports.results(requests[i]), requests[i].dump());
    for (size_t i = 0; i < pages.size(); ++i)
        expect_same(summed_pages[i], reports.results_hands(pages[i]), pages[i].dump());
    db.prepare("UPDATE account_money_counted SET generation=?").bind(1, *generation).run();
}

}  // namespace

// The money sums, kept by each import and recounted by the full rebuild,
// answer every breakdown they serve, and the hand pages of its groups, exactly
// as the rows do: two currencies and unit scales, a pending hand, a
// tournament hand, and three hands in four within one millisecond, the
// fractions of their times ordered against their ids, so only the hand
// breaks the tie of time.
TEST(ResultsOracle, MoneySumsAnswerAsTheRowsDo) {
    constexpr int COUNT = 48;
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    qm::store::Store store(path);
    std::mt19937 random(43);
    for (int start = 0; start < COUNT; start += COUNT / 2) {
        json batch = json::array();
        for (int i = start; i < start + COUNT / 2; ++i) {
            std::string position;
            batch.push_back(generated(i, random, position));
            if (i % 4 != 0) batch.back()["timestamp"] = i < COUNT / 2 ? "2024-06-01T05:00:00.000400Z"
                                                                       : "2024-06-01T05:00:00.000100Z";
        }
        json pending = batch.back();
        pending["hand_id"] = "pending-" + std::to_string(start);
        pending["complete"] = false;
        batch.push_back(pending);
        ASSERT_EQ(store.import_text(batch.dump(), "generated.json").to_json()["imported"], batch.size());
    }
    ASSERT_EQ(store.import_text(qm::testing::stars_tournament_hand("9001", "555", "2024/06/02 10:00:00", "Ann"),
                                "tournament.txt")
                  .to_json()["imported"],
              1);
    qm::core::Connection& db = *store.db;

    const std::vector<json> requests{
        json::object(),
        {{"by", "blind"}},
        {{"room", "PokerStars"}, {"player", "Ann"}},
        {{"player", "Bob"}, {"by", "blind"}, {"hero_only", true}},
        {{"currency", "USD"}, {"unit_scale", 100}},
        {{"position", "BB"}, {"by", "blind"}},
        {{"min_hands", 5}},
        {{"player", "Cy"}, {"min_hands", 1000}},
        {{"player", "Nobody"}},
        {{"limit", 3}, {"offset", 2}},
        // Served by the rows alone.
        {{"by", "stakes"}},
        {{"date_from", "2024-06-01T00:10:00Z"}},
    };
    expect_both_roads_agree(db, requests);

    // The sums are read: without their rows the hero has no hands.
    db.exec("SAVEPOINT emptied; DELETE FROM account_money_sums");
    EXPECT_EQ(qm::report_service::ReportService(db).results(json::object())["summary"]["player_hands"], 0);
    db.exec("ROLLBACK TO emptied; RELEASE emptied");

    // A deletion leaves them stale, so the rows answer until a recount.
    db.exec("DELETE FROM hands WHERE id=(SELECT MIN(id) FROM hands WHERE status='complete')");
    EXPECT_FALSE(qm::account_money::current(db));
    ASSERT_TRUE(qm::account_money::recount(db));
    expect_both_roads_agree(db, requests);

    // The full rebuild counts them afresh over the rewritten rows.
    db.exec("UPDATE account_money_sums SET net=net+7, hands=hands+1");
    store.rebuild_projections();
    expect_both_roads_agree(db, requests);
    store.close();
}

// A sum past the integer range leaves the sums stale rather than failing the
// import.
TEST(ResultsOracle, MoneySumsBeyondTheIntegerRangeStayStale) {
    qm::testing::TempDir dir;
    qm::store::Store store(dir.file("hands.sqlite3"));
    std::mt19937 random(44);
    std::string position;
    json hand = generated(0, random, position);
    ASSERT_EQ(store.import_text(json::array({hand}).dump(), "generated.json").to_json()["imported"], 1);
    qm::core::Connection& db = *store.db;
    ASSERT_TRUE(qm::account_money::current(db));
    db.exec("UPDATE account_money_sums SET invested=9223372036854775807");
    hand["hand_id"] = "next";
    ASSERT_EQ(store.import_text(json::array({hand}).dump(), "generated.json").to_json()["imported"], 1);
    EXPECT_FALSE(qm::account_money::current(db));
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM participant_facts"), 6);
    store.close();
}

// The profit series inventory, read from the money sums while every complete
// hand is a current cash hand, lists the groups and money the rows list; one
// hand of another or an unproven kind sends it back to the rows.
TEST(ResultsOracle, SeriesInventoryFromTheSumsListsWhatTheRowsList) {
    constexpr int COUNT = 40;
    qm::testing::TempDir dir;
    qm::store::Store store(dir.file("hands.sqlite3"));
    std::mt19937 random(45);
    json batch = json::array();
    for (int i = 0; i < COUNT; ++i) {
        std::string position;
        batch.push_back(generated(i, random, position));
        if (i % 3 == 0) batch.back()["betting"] = "pot_limit";
    }
    json pending = batch.back();
    pending["hand_id"] = "pending";
    pending["complete"] = false;
    batch.push_back(pending);
    ASSERT_EQ(store.import_text(batch.dump(), "generated.json").to_json()["imported"], batch.size());
    qm::core::Connection& db = *store.db;
    // Every complete hand a current cash hand, as a PokerStars cash history
    // records it; the pending one has none.
    const auto all_cash = [&] {
        db.exec("INSERT OR REPLACE INTO hand_game_context(hand_row_id,context_version,canonical_digest,raw_sha256,"
                "game_kind,basis,data) SELECT id,1,digest,digest,'cash','canonical','{}' FROM hands WHERE "
                "status='complete'");
    };
    all_cash();
    ASSERT_TRUE(qm::account_money::current(db));
    qm::report_service::ReportService reports(db);

    const std::vector<json> requests{
        {{"points", 3}},
        {{"player", "Bob"}, {"points", 4}},
        {{"player", "Cy"}, {"hero_only", true}},
        {{"currency", "USD"}, {"unit_scale", 100}},
        {{"position", "BB"}},
        {{"min_hands", 4}},
        {{"player", "Dee"}, {"min_hands", 1000}},
        {{"player", "Nobody"}},
        {{"group_limit", 2}, {"group_offset", 1}},
        {{"date_from", "2024-06-01T00:00:20Z"}},
    };
    const auto both_roads_agree = [&](const std::string& stage) {
        std::vector<json> summed;
        for (const auto& request : requests) summed.push_back(reports.results_series(request));
        const auto generation = db.query_int64("SELECT generation FROM account_money_counted");
        db.exec("UPDATE account_money_counted SET generation=-1");
        for (size_t i = 0; i < requests.size(); ++i)
            expect_same(summed[i], reports.results_series(requests[i]), stage + " " + requests[i].dump());
        db.prepare("UPDATE account_money_counted SET generation=?").bind(1, *generation).run();
    };
    both_roads_agree("all cash");
    const json listed = reports.results_series(requests[0]);
    ASSERT_GT(listed["groups"].size(), 2u);
    for (const auto& group : listed["groups"]) EXPECT_EQ(group["game_kind"], "cash");

    // The sums are read: without their rows the hero has no groups.
    db.exec("SAVEPOINT emptied; DELETE FROM account_money_sums");
    EXPECT_EQ(reports.results_series(requests[0])["groups_total"], 0);
    db.exec("ROLLBACK TO emptied; RELEASE emptied");

    // One hero hand of another kind, or whose context no longer matches its
    // history, is listed by the rows in its own group on both roads.
    const std::vector<std::pair<std::string, std::string>> breaks{
        {"tournament", "UPDATE hand_game_context SET game_kind='tournament',tournament_id='T1'"},
        {"unknown", "UPDATE hand_game_context SET canonical_digest='changed'"},
    };
    for (const auto& [kind, change] : breaks) {
        db.exec("SAVEPOINT broken; " + change +
                " WHERE hand_row_id=(SELECT MIN(hand_row_id) FROM participant_facts WHERE hero=1)");
        ASSERT_TRUE(qm::account_money::current(db));
        both_roads_agree(kind);
        std::set<std::string> kinds;
        const json answer = reports.results_series(requests[0]);
        for (const auto& group : answer["groups"]) kinds.insert(group["game_kind"].get<std::string>());
        EXPECT_EQ(kinds, (std::set<std::string>{"cash", kind})) << kind << answer.dump();
        db.exec("ROLLBACK TO broken; RELEASE broken");
    }

    // Recounted after a deletion, and counted afresh by the full rebuild.
    db.exec("DELETE FROM hands WHERE id=(SELECT MIN(hand_row_id) FROM participant_facts WHERE hero=1)");
    ASSERT_TRUE(qm::account_money::recount(db));
    both_roads_agree("recounted");
    db.exec("UPDATE account_money_sums SET net=net+7, hands=hands+1");
    store.rebuild_projections();
    all_cash();
    ASSERT_TRUE(qm::account_money::current(db));
    both_roads_agree("rebuilt");
    store.close();
}

// The account's read entries (every column the player overview and a named
// player's results read, in the account's time order) answer as the wide
// rows do: hands in three betting structures, two currencies and unit
// scales, a pending hand, a tournament hand and a hybrid hand, after the
// full rebuild, for player and alias overviews with and without filters and
// a named player's breakdowns from the rows; so do the hand-ordered money
// entries for the stakes inventory. The overview's selection and the
// inventory's rows read the entries alone; a file that still holds the
// narrower account entry of the same order loses it when the store opens.
TEST(ResultsOracle, TheReadEntriesAnswerAsTheWideRows) {
    constexpr int COUNT = 120;
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    {
        qm::store::Store store(path);
        const char* const BETTING[] = {"limit", "pot_limit", "no_limit"};
        import_generated(store, COUNT, 45, [&](int i, json& hand) { hand["betting"] = BETTING[(i / 4) % 3]; });
        store.rebuild_projections();
        // Stored as it is: the fixture's hybrid hand does not replay.
        qm::testing::write_stored_hand(*store.db, qm::testing::hybrid_hand());
        store.close();
    }
    {
        qm::core::Connection old(path);
        old.exec("CREATE INDEX participant_account_moments ON participant_facts(player, room, family, variant, "
                 "ruleset_id, currency, unit_scale, betting, julianday(timestamp), hand_row_id, position, big_blind, "
                 "hero)");
    }
    qm::store::Store store(path);
    qm::core::Connection& db = *store.db;
    const auto indexed = [&](const std::string& name) {
        return db.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='" + name + "'");
    };
    EXPECT_EQ(indexed("participant_account_moments"), 0);
    ASSERT_EQ(indexed("participant_account_reads"), 1);
    ASSERT_GT(db.query_int64("SELECT COUNT(*) FROM participant_facts WHERE family='draw_community'"), 0);
    ASSERT_GT(db.query_int64("SELECT COUNT(DISTINCT betting) FROM participant_facts WHERE player='Ann'"), 2);

    const json alias = {{"id", "team"},
                        {"name", "Team"},
                        {"kind", "group"},
                        {"members", json::array({{{"room", "PokerStars"}, {"player", "Ann"}},
                                                 {{"room", "PokerStars"}, {"player", "Bob"}}})}};
    db.prepare("INSERT INTO player_aliases(id, name, data, updated_at, deleted) VALUES ('team','Team',?1,'t',0)")
        .bind(1, alias.dump())
        .run();
    const std::string revision = qm::alias_scope::normalize_alias(alias)["revision"];
    // The money sums stale, so the breakdowns read the rows too.
    db.exec("UPDATE account_money_counted SET generation=-1");

    qm::report_service::ReportService reports(db);
    const std::vector<std::function<json()>> reads{
        [&] { return reports.player_overview({{"room", "PokerStars"}, {"player", "Ann"}}); },
        [&] { return reports.player_overview({{"room", "PokerStars"}, {"player", "Bob"}, {"currency", "USD"}}); },
        [&] { return reports.player_overview({{"room", "PokerStars"}, {"player", "Cy"}, {"betting", "no_limit"}}); },
        [&] {
            return reports.player_overview(
                {{"room", "PokerStars"}, {"player", "Dee"}, {"date_from", "2024-06-01T00:30:00Z"}});
        },
        [&] { return reports.player_overview({{"room", "Club"}, {"player", "A"}}); },
        [&] { return reports.alias_overview({{"id", "team"}, {"alias_revision", revision}}); },
        [&] { return reports.results({{"room", "PokerStars"}, {"player", "Ann"}}); },
        [&] { return reports.results({{"player", "Eve"}, {"by", "blind"}}); },
        [&] { return reports.stakes_inventory({{"limit", 200}}); },
        [&] { return reports.stakes_inventory({{"currency", "USD"}, {"betting", "pot_limit"}}); },
    };
    std::vector<std::string> statements;
    std::vector<json> answers;
    {
        qm::testing::StatementTrace trace(db, true);
        for (const auto& read : reads) answers.push_back(read());
        statements = std::move(trace.sql);
    }
    // Every read found rows, so the comparison below compares something.
    for (size_t i = 0; i < 6; ++i) EXPECT_GT(answers[i]["summary"]["hands"].get<int64_t>(), 0) << i;
    EXPECT_GT(answers[6]["summary"]["player_hands"].get<int64_t>(), 0);
    std::string plans;
    for (const auto& sql : statements) {
        if (sql.find("overview_rows AS") == std::string::npos) continue;
        auto plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
        while (plan.step()) plans += plan.column_text(3) + "\n";
    }
    EXPECT_NE(plans.find("SEARCH p USING COVERING INDEX participant_account_reads (player=? AND room=?)"),
              std::string::npos)
        << plans;
    EXPECT_GT(answers[8]["total"].get<int64_t>(), 1);
    EXPECT_GT(answers[9]["total"].get<int64_t>(), 0);
    std::string inventory;
    for (const auto& sql : statements) {
        if (sql.find("inventory_rows AS") == std::string::npos) continue;
        auto plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
        while (plan.step()) inventory += plan.column_text(3) + "\n";
    }
    EXPECT_NE(inventory.find("SCAN p USING COVERING INDEX participant_hand_money"), std::string::npos) << inventory;

    db.exec("DROP INDEX participant_account_reads");
    db.exec("DROP INDEX participant_hand_money");
    for (size_t i = 0; i < reads.size(); ++i) expect_same(reads[i](), answers[i], std::to_string(i));
    store.close();
}

namespace {

// Each inventory request answered from the kept hand counts and then, those
// marked stale, from the rows: the same whole answers.
void expect_inventory_roads_agree(qm::core::Connection& db) {
    ASSERT_TRUE(qm::inventory_sums::current(db));
    qm::report_service::ReportService reports(db);
    const std::vector<json> requests{json::object(), {{"limit", 200}}, {{"limit", 3}, {"offset", 2}},
                                     {{"offset", 1000}}};
    std::vector<json> summed;
    for (const auto& request : requests) summed.push_back(reports.stakes_inventory(request));
    EXPECT_GT(summed[1]["total"].get<int64_t>(), 4);
    db.exec("SAVEPOINT rows_road; UPDATE stakes_inventory_counted SET generation=-1");
    for (size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(summed[i], reports.stakes_inventory(requests[i])) << requests[i].dump();
    db.exec("ROLLBACK TO rows_road; RELEASE rows_road");
}

// Results by stakes answered from the money sums by stakes and then, those
// marked stale, from the rows: the hero's, named players', filtered and
// thresholded breakdowns and a later page.
void expect_stakes_results_roads_agree(qm::core::Connection& db) {
    ASSERT_TRUE(qm::account_stakes::current(db));
    qm::report_service::ReportService reports(db);
    const std::vector<json> requests{
        {{"by", "stakes"}},
        {{"by", "stakes"}, {"player", "Ann"}},
        {{"by", "stakes"}, {"player", "Bob"}, {"hero_only", true}},
        {{"by", "stakes"}, {"currency", "USD"}, {"unit_scale", 100}},
        {{"by", "stakes"}, {"position", "BB"}, {"betting", "pot_limit"}},
        {{"by", "stakes"}, {"min_hands", 5}},
        {{"by", "stakes"}, {"player", "Cy"}, {"min_hands", 1000}},
        {{"by", "stakes"}, {"player", "Nobody"}},
        {{"by", "stakes"}, {"limit", 3}, {"offset", 2}},
    };
    std::vector<json> summed;
    for (const auto& request : requests) summed.push_back(reports.results(request));
    EXPECT_GT(summed[0]["total"].get<int64_t>(), 4);
    db.exec("SAVEPOINT rows_road; UPDATE account_stakes_counted SET generation=-1");
    for (size_t i = 0; i < requests.size(); ++i) expect_same(summed[i], reports.results(requests[i]), requests[i].dump());
    db.exec("ROLLBACK TO rows_road; RELEASE rows_road");
}

// Both kinds of counts keyed by reported stakes.
void expect_stakes_roads_agree(qm::core::Connection& db) {
    expect_inventory_roads_agree(db);
    expect_stakes_results_roads_agree(db);
}

}  // namespace

// The unfiltered stakes inventory reads hand counts kept per participant
// money identity and reported stakes, and results by stakes money sums kept
// per account, game kind and reported stakes; each import adds its hands to
// both, and they answer exactly as the rows do: three betting structures, two
// currencies and unit scales, blinds of three sizes, a pending hand, a
// tournament hand, a stored hand without a stakes record, a hand no longer
// complete, after a recount and after the full rebuild.
TEST(ResultsOracle, StakesCountsAnswerAsTheRowsDo) {
    constexpr int COUNT = 90;
    qm::testing::TempDir dir;
    qm::store::Store store(dir.file("hands.sqlite3"));
    qm::core::Connection& db = *store.db;
    ASSERT_TRUE(qm::inventory_sums::current(db));
    ASSERT_TRUE(qm::account_stakes::current(db));
    const char* const BETTING[] = {"limit", "pot_limit", "no_limit"};
    import_generated(store, COUNT, 46, [&](int i, json& hand) { hand["betting"] = BETTING[(i / 4) % 3]; });
    // A second import adds to counts that already hold its keys.
    std::mt19937 random(47);
    json more = json::array();
    for (int i = COUNT; i < COUNT + 12; ++i) {
        std::string position;
        more.push_back(generated(i, random, position));
    }
    ASSERT_EQ(store.import_text(more.dump(), "more.json").to_json()["imported"], more.size());
    expect_stakes_roads_agree(db);

    // The kept counts are what is read.
    db.exec("SAVEPOINT emptied; DELETE FROM stakes_inventory_sums");
    EXPECT_EQ(qm::report_service::ReportService(db).stakes_inventory(json::object())["total"], 0);
    db.exec("DELETE FROM account_stakes_sums");
    EXPECT_EQ(qm::report_service::ReportService(db).results({{"by", "stakes"}})["summary"]["player_hands"], 0);
    db.exec("ROLLBACK TO emptied; RELEASE emptied");

    // A lost stakes record moves the revision: the counts wait for a recount,
    // which reports the hand's stakes unavailable.
    db.exec("DELETE FROM hand_recorded_stakes WHERE hand_row_id=(SELECT MIN(hand_row_id) FROM participant_facts)");
    EXPECT_FALSE(qm::inventory_sums::current(db));
    EXPECT_FALSE(qm::account_stakes::current(db));
    ASSERT_TRUE(qm::inventory_sums::recount(db));
    ASSERT_TRUE(qm::account_stakes::recount(db));
    expect_stakes_roads_agree(db);
    EXPECT_EQ(db.query_int64("SELECT SUM(unavailable_hands) FROM stakes_inventory_sums"), 1);
    EXPECT_EQ(db.query_int64("SELECT SUM(unavailable_hands) FROM account_stakes_sums"), 3);

    // A hand leaving the complete ones, its rows kept.
    db.exec("UPDATE hands SET status='pending' WHERE id=(SELECT MAX(hand_row_id) FROM participant_facts)");
    EXPECT_FALSE(qm::inventory_sums::current(db));
    EXPECT_FALSE(qm::account_stakes::current(db));
    ASSERT_TRUE(qm::inventory_sums::recount(db));
    ASSERT_TRUE(qm::account_stakes::recount(db));
    expect_stakes_roads_agree(db);

    // An import after a write the counts did not follow leaves them stale.
    db.exec("DELETE FROM hands WHERE id=(SELECT MIN(id) FROM hands WHERE status='complete')");
    std::string position;
    const json late = json::array({generated(COUNT + 20, random, position)});
    ASSERT_EQ(store.import_text(late.dump(), "late.json").to_json()["imported"], 1);
    EXPECT_FALSE(qm::inventory_sums::current(db));
    EXPECT_FALSE(qm::account_stakes::current(db));

    // The full rebuild counts them afresh.
    store.rebuild_projections();
    expect_stakes_roads_agree(db);
    store.close();
}
