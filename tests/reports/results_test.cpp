/*
 * Runs results, results_hands and stakes_inventory of ReportService against real SQLite files, and
 * the safe guard on plain JSON. A fixture imports generated hand text into a temporary file. Some
 * tests then rewrite stored facts with SQL to reach states the import does not give, and a
 * Connection with a ReportService on it reads the file. The central path is a round trip: a report
 * yields groups, each group holds a selector, and that selector sent back must list exactly the
 * hands the group counted. Refusals are compared by their full message text.
 */
#include <gtest/gtest.h>

#include <string>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/reports/results.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::report_service::ReportService;
using qm::testing::error_text;

namespace {

// Heads-up hands recorded from p2's seat (the big blind, who wins the
// small blind's fold) and one hand without a recorded hero.
struct ResultsFile {
    // Members are built in declaration order, so dir must stay ahead of path, which is derived
    // from it. A test declares the fixture before its Connection, so the connection is destroyed
    // before the directory object.
    qm::testing::TempDir dir;
    std::string path = dir.file("hands.sqlite3");
    ResultsFile() {
        qm::store::Store store(path);
        std::string text;
        for (const char* id : {"9001", "9002"})
            text += qm::testing::stars_fold_hand(id, "Dealt to p2 [2c 3d 4h 5s 7c]\n") + "\n\n";
        text += qm::testing::stars_fold_hand("9003") + "\n\n";
        store.import_text(text);
        store.close();
    }
};

}  // namespace

TEST(Results, ByPositionIsTheRecordedHerosAndEveryGroupOpensItsHands) {
    ResultsFile file;
    qm::core::Connection db(file.path);
    ReportService reports(db);
    // hero_only=false is overridden: with no player named, the report stays on recorded heroes and
    // its echoed filter says true. Hand 9003 has no hero, so only 9001 and 9002 count.
    const json report = reports.results({{"hero_only", false}});
    EXPECT_EQ(report["perspective"], "recorded_hero");
    EXPECT_EQ(report["filters"]["hero_only"], true);
    // This check has to be fatal, because indexing a const json array past its end is undefined
    // and groups[0] is read next.
    ASSERT_EQ(report["total"], 1);
    const json& group = report["groups"][0];
    EXPECT_EQ(group["player"], "p2");
    EXPECT_EQ(group["hands"], 2);
    EXPECT_EQ(group["bb_samples"], 2);
    ASSERT_TRUE(group["net"].is_number_integer());
    EXPECT_GT(group["net"].get<int64_t>(), 0);
    const json& money = report["summary"]["money_groups"];
    ASSERT_EQ(money.size(), 1u);
    EXPECT_EQ(money[0]["net"], group["net"]);
    EXPECT_EQ(money[0]["hands"], 2);
    EXPECT_EQ(money[0]["player_hands"], 2);
    EXPECT_EQ(report["truncated"], false);

    // The selector goes back unchanged, as an object or as JSON text.
    for (const json& selector : {group["group"], json(group["group"].dump())}) {
        const json page = reports.results_hands({{"group", selector}});
        EXPECT_EQ(page["total"], 2);
        EXPECT_EQ(page["ids"].size(), 2u);
        // The two hands are the same fold with different ids, so each row carries half of the
        // group's net.
        for (const auto& row : page["hands"]) EXPECT_EQ(row["net"].get<int64_t>() * 2, group["net"]);
    }

    const json blind = reports.results({{"by", "blind"}});
    ASSERT_EQ(blind["total"], 1);
    // The breakdown must be named again along with its selector, since a request without "by" is
    // read as the position breakdown.
    EXPECT_EQ(reports.results_hands({{"by", "blind"}, {"group", blind["groups"][0]["group"]}})["total"], 2);
}

TEST(Results, ThresholdEmptySelectionAndPaging) {
    ResultsFile file;
    qm::core::Connection db(file.path);
    ReportService reports(db);
    // p2 has two hands, so a threshold of 3 leaves nothing and the summary is empty rather than an
    // error. The threshold is inclusive: 2 keeps the group.
    const json none = reports.results({{"min_hands", 3}});
    EXPECT_EQ(none["total"], 0);
    EXPECT_EQ(none["summary"]["hands"], 0);
    EXPECT_TRUE(none["summary"]["money_groups"].empty());
    EXPECT_EQ(none["truncated"], false);
    EXPECT_EQ(reports.results({{"min_hands", 2}})["total"], 1);
    // Numbers may arrive as text. Offset 1 skips the only group, and truncated is true although
    // nothing follows, because the page does not show the whole result.
    EXPECT_EQ(reports.results({{"offset", "1"}})["truncated"], true);
}

TEST(Results, RefusesBadRequestsAndSelectors) {
    ResultsFile file;
    qm::core::Connection db(file.path);
    ReportService reports(db);
    const json selector = reports.results(json::object())["groups"][0]["group"];
    // Turns a genuine position selector into a well-formed blind one whose only fault is the
    // negative amount, so the request gets past the breakdown check and reaches the range check.
    json blind = selector;
    blind.erase("position");
    blind["by"] = "blind";
    blind["recorded_big_blind"] = -1;
    json renamed = selector;
    renamed["position"] = std::string(170, 'x');
    // Several cases pin which check answers. Unknown names come back sorted because json objects
    // order their keys, so alpha precedes colour. The 4097 spaces are not valid JSON either, yet
    // the size message wins. A repeated key is refused instead of one value silently winning, and
    // a missing group gets the same answer as one from another breakdown.
    const std::vector<std::pair<json, std::string>> cases{
        {{{"by", "seat"}}, "Results by must be position, blind or stakes"},
        {{{"colour", 1}, {"alpha", 2}}, "Unknown results parameters: alpha, colour"},
        {{{"limit", 201}}, "limit must be an integer between 1 and 200"},
        {{{"group", std::string(4097, ' ')}}, "Results group is too large"},
        {{{"group", "{\"a\":1,\"a\":1}"}}, "Results group must be valid closed JSON"},
        {{{"by", "blind"}, {"group", selector}}, "Choose an exact results group from this breakdown"},
        {{{"by", "blind"}, {"group", blind}}, "Results group requires a nonnegative recorded big blind"},
        {{{"group", renamed}}, "Results group contains an invalid position"},
        {json::object(), "Choose an exact results group from this breakdown"},
        {{{"group", selector}, {"include_review", "true"}}, "Hand review previews require include_review=1"},
    };
    for (const auto& [params, message] : cases)
        EXPECT_EQ(error_text([&] { reports.results_hands(params); }), message) << params.dump();
}

TEST(Results, TheGuardRefusesInexactNumbers) {
    // 9007199254740991 is 2^53 - 1; from 2^53 on, a double can no longer tell every integer from
    // its neighbour. The limit itself passes with either sign, and one more is refused.
    EXPECT_NO_THROW(qm::results::safe(json{{"net", 9007199254740991}, {"rows", {-9007199254740991}}}));
    EXPECT_EQ(error_text([] { qm::results::safe(json{{"net", 9007199254740992}}); }),
              "Results contain an integer beyond the exact supported range");
    // The guard has to descend through nested arrays and test the negative side as well.
    EXPECT_EQ(error_text([] { qm::results::safe(json::array({json::array({-9007199254740992})})); }),
              "Results contain an integer beyond the exact supported range");
    EXPECT_EQ(error_text([] { qm::results::safe(json{{"rate", std::nan("")}}); }),
              "Results contain a non-finite rate");
}

TEST(Results, SumsBeyondSixtyFourBitsAreRefused) {
    ResultsFile file;
    {
        qm::core::Connection writer(file.path);
        // Two hero rows of this size add up to about 1.8e19, past the 64-bit maximum of
        // 9223372036854775807, so the summing itself must refuse.
        writer.exec("UPDATE participant_facts SET net=9223372036854775000 WHERE hero=1");
    }
    qm::core::Connection db(file.path);
    ReportService reports(db);
    EXPECT_EQ(error_text([&] { reports.results(json::object()); }), "Results totals exceed the exact supported integer range");
    {
        qm::core::Connection writer(file.path);
        // Now the sum is 18014398509481982, which fits in 64 bits but lies beyond 2^53 - 1, so the
        // guard's message appears instead. The same ReportService sees the new values, so totals
        // are read afresh on each call.
        writer.exec("UPDATE participant_facts SET net=9007199254740991 WHERE hero=1");
    }
    EXPECT_EQ(error_text([&] { reports.results(json::object()); }),
              "Results contain an integer beyond the exact supported range");
}

TEST(Results, ByRecordedStakesKeepsUnknownStakesApartAndTheInventoryListsExactSelectors) {
    ResultsFile file;
    int64_t unknown = 0;
    {
        qm::core::Connection writer(file.path);
        // This is the row id of the hands table, not the printed hand number; the ids in a hand
        // page are compared with it below.
        unknown = *writer.query_int64("SELECT id FROM hands WHERE hand_id='9002'");
        const std::string id = std::to_string(unknown);
        // Both stakes tables must lose their row for hand 9002 to count as having unknown stakes.
        writer.exec("DELETE FROM hand_native_recorded_stakes WHERE hand_row_id=" + id +
                    "; DELETE FROM hand_recorded_stakes WHERE hand_row_id=" + id);
    }
    qm::core::Connection db(file.path);
    ReportService reports(db);
    const json report = reports.results({{"by", "stakes"}});
    EXPECT_EQ(report["recorded_stakes_version"], 1);
    ASSERT_EQ(report["total"], 2);
    EXPECT_EQ(report["summary"]["metadata_issue_hands"], 1);
    EXPECT_EQ(report["summary"]["money_groups"][0]["metadata_issue_hands"], 1);
    // Null amounts sort first and select exactly the hands recorded without.
    const json& missing = report["groups"][0];
    EXPECT_TRUE(missing["small_blind"].is_null());
    EXPECT_EQ(missing["ante_mode"], "unknown");
    EXPECT_EQ(missing["metadata_issue_hands"], 1);
    EXPECT_EQ(missing["group"]["schema_version"], 2);
    const json page = reports.results_hands({{"by", "stakes"}, {"group", missing["group"]}});
    EXPECT_EQ(page["ids"], json::array({unknown}));
    const json& known = report["groups"][1];
    EXPECT_FALSE(known["big_bet"].is_null());
    EXPECT_EQ(known["metadata_issue_hands"], 0);
    const json other = reports.results_hands({{"by", "stakes"}, {"group", known["group"]}});
    ASSERT_EQ(other["ids"].size(), 1u);
    EXPECT_NE(other["ids"][0], unknown);

    // No hero default: the hand without a recorded hero counts too.
    const json inventory = reports.stakes_inventory(json::object());
    ASSERT_EQ(inventory["total"], 2);
    EXPECT_EQ(inventory["options"][0]["hands"], 1);
    // Hands 9001 and 9003 share the known stakes; 9002 stands alone under the unknown option.
    EXPECT_EQ(inventory["options"][1]["hands"], 2);
    const json selector = inventory["options"][1]["selector"];
    EXPECT_EQ(selector["schema_version"], 1);
    // A stakes filter does not shorten the inventory's own list, but it does narrow results: of
    // the two hands with these stakes, only 9001 has a recorded hero.
    EXPECT_EQ(reports.stakes_inventory({{"stakes", selector.dump()}})["options"], inventory["options"]);
    EXPECT_EQ(reports.results({{"stakes", selector.dump()}})["summary"]["hands"], 1);

    // Despite its name this holds a stakes selector. Sent without "by" it meets the position
    // breakdown and is refused as foreign; sent with the right "by" but an altered game_kind, it
    // fails on its content.
    json position = report["groups"][0]["group"];
    EXPECT_EQ(error_text([&] { reports.results_hands({{"group", position}}); }),
              "Choose an exact results group from this breakdown");
    position["game_kind"] = "ring";
    EXPECT_EQ(error_text([&] { reports.results_hands({{"by", "stakes"}, {"group", position}}); }),
              "Results group contains an invalid game identity");
    EXPECT_EQ(error_text([&] { reports.stakes_inventory({{"by", "stakes"}}); }),
              "Unknown stakes inventory parameters");
}

// Every row, or (for the inventory, which reads every account) a single
// opponent's row beside its hand's sound ones.
TEST(Results, AnUnsupportedUnitScaleFailsTheStakesReads) {
    for (const std::string rows : {"1=1", "rowid=(SELECT MAX(rowid) FROM participant_facts WHERE hero=0)"}) {
        ResultsFile file;
        {
            qm::core::Connection writer(file.path);
            writer.exec("UPDATE participant_facts SET unit_scale=0 WHERE " + rows);
        }
        qm::core::Connection db(file.path);
        ReportService reports(db);
        const std::string message = "Recorded stakes contain a unit scale beyond the exact supported range";
        // results reads recorded heroes by default, so its failure is expected only when the hero
        // rows are damaged too.
        if (rows == "1=1") {
            EXPECT_EQ(error_text([&] { reports.results({{"by", "stakes"}}); }), message);
        }
        EXPECT_EQ(error_text([&] { reports.stakes_inventory(json::object()); }), message) << rows;
    }
}

namespace {

// `count` heads-up hands recorded from p2's seat.
struct HeroFile {
    qm::testing::TempDir dir;
    std::string path = dir.file("hands.sqlite3");
    explicit HeroFile(int count) {
        qm::store::Store store(path);
        std::string text;
        for (int i = 0; i < count; ++i)
            text += qm::testing::stars_fold_hand(std::to_string(9100 + i), "Dealt to p2 [2c 3d 4h 5s 7c]\n") + "\n\n";
        store.import_text(text);
        store.close();
    }
    void exec(const std::string& sql) const {
        qm::core::Connection writer(path);
        writer.exec(sql);
    }
    // Gives a parenthesised subquery to splice into a WHERE clause: id(2) looks up the row of hand
    // 9102.
    std::string id(int index) const { return "(SELECT id FROM hands WHERE hand_id='" + std::to_string(9100 + index) + "')"; }
};

}  // namespace

TEST(Results, PositionsSortByTheirRankAndUnknownLast) {
    HeroFile file(5);
    // The labels are stored in an order that matches neither the expected ranking nor the
    // alphabet, which would put BB first and UNKNOWN before UTG+2, so neither can pass by
    // accident.
    const char* labels[] = {"UNKNOWN", "BB", "MP", "UTG+3", "UTG+2"};
    for (int i = 0; i < 5; ++i)
        file.exec("UPDATE participant_facts SET position='" + std::string(labels[i]) + "' WHERE player='p2' AND "
                  "hand_row_id=" + file.id(i));
    qm::core::Connection db(file.path);
    ReportService reports(db);
    json order = json::array();
    const json report = reports.results(json::object());
    for (const auto& group : report["groups"]) order.push_back(group["position"]);
    ASSERT_EQ(report["summary"]["player_hands"], 5) << report.dump();
    EXPECT_EQ(order, json::array({"UTG+2", "UTG+3", "MP", "BB", "UNKNOWN"}));
}

TEST(Results, TheThresholdCountsTheWholeAccountAndAZeroBlindCountsOnlyInMoney) {
    HeroFile file(3);
    file.exec("UPDATE participant_facts SET position='UTG' WHERE player='p2' AND hand_row_id=" + file.id(0));
    file.exec("UPDATE participant_facts SET position='BTN', big_blind=0 WHERE player='p2' AND hand_row_id=" +
              file.id(1));
    // The third hand becomes p1's only recorded hand.
    file.exec("UPDATE participant_facts SET hero=0 WHERE hand_row_id=" + file.id(2) +
              "; UPDATE participant_facts SET hero=1 WHERE player='p1' AND hand_row_id=" + file.id(2) +
              "; UPDATE participant_facts SET position='SB' WHERE player='p2' AND hand_row_id=" + file.id(2));
    qm::core::Connection db(file.path);
    ReportService reports(db);

    const json all = reports.results(json::object());
    EXPECT_EQ(all["summary"]["player_hands"], 3);
    // p2 is hero in two hands split over two positions, p1 in one. Both of p2's groups survive
    // with a single hand each, because the threshold is compared with the player's total and not
    // the group's.
    const json kept = reports.results({{"min_hands", 2}});
    ASSERT_EQ(kept["total"], 2);
    for (const auto& group : kept["groups"]) {
        EXPECT_EQ(group["player"], "p2");
        EXPECT_EQ(group["hands"], 1);
        EXPECT_EQ(reports.results_hands({{"min_hands", 2}, {"group", group["group"]}})["total"], 1);
    }
    EXPECT_EQ(kept["summary"]["hands"], 2);
    EXPECT_EQ(kept["summary"]["money_groups"][0]["player_hands"], 2);

    const json blind = reports.results({{"by", "blind"}, {"player", "p2"}});
    json zero;
    for (const auto& group : blind["groups"])
        if (group["recorded_big_blind"] == 0) zero = group;
    // zero stays null if no group has a zero blind, so this stops the test before its fields are
    // read.
    ASSERT_TRUE(zero.is_object()) << blind.dump();
    EXPECT_EQ(zero["hands"], 1);
    EXPECT_TRUE(zero["net"].is_number_integer());
    // A net cannot be expressed in blinds of size zero, so the hand keeps its money but gives no
    // sample, and the blind-based figures are null instead of 0.
    EXPECT_EQ(zero["bb_samples"], 0);
    EXPECT_TRUE(zero["bb_net"].is_null());
    EXPECT_TRUE(zero["bb_per_100"].is_null());
    // With a named player every one of his rows counts, the third hand too.
    const json& money = blind["summary"]["money_groups"][0];
    EXPECT_EQ(money["player_hands"], 3);
    // Three rows count for money, less the one with a zero blind, leaves two samples.
    EXPECT_EQ(money["bb_samples"], 2);
}

TEST(Results, HandPagesCarryPreviewsOnRequest) {
    HeroFile file(2);
    qm::core::Connection db(file.path);
    ReportService reports(db);
    const json selector = reports.results(json::object())["groups"][0]["group"];
    const json page = reports.results_hands({{"group", selector}, {"include_review", "1"}});
    ASSERT_EQ(page["hands"].size(), 2u);
    for (const auto& row : page["hands"]) {
        const json& preview = row["review_summary"];
        ASSERT_EQ(preview["available"], true) << row.dump();
        EXPECT_EQ(preview["subject"], "p2");
        EXPECT_EQ(preview["initial"]["cards"], json::array({"2c", "3d", "4h", "5s", "7c"}));
    }
    // Without include_review the key is absent altogether, not present with a null.
    EXPECT_FALSE(reports.results_hands({{"group", selector}})["hands"][0].contains("review_summary"));
}
