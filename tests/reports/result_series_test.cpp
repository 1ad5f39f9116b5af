// The profit series of one account group: bucket endpoints, outcome classes,
// the selection token and the hands behind a stretch of the graph.

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/store/store.hpp"
#include "reports/heads_up_hands.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::report_service::ReportService;
using qm::testing::error_text;

namespace {

// Stores small sets of hands in a temporary database and reads their profit series back through
// ReportService on a separate connection. SeriesFile opens a store for each import and closes it
// again, so a test can add hands later while its own connection stays open. results_series lists
// the groups and returns one group's summary, points and selection token; results_series_hands
// needs that group and token back before it lists the hands. The path member is initialised from
// dir and must stay declared after it.
struct SeriesFile {
    qm::testing::TempDir dir;
    std::string path = dir.file("hands.sqlite3");
    explicit SeriesFile(const json& hands) { import(hands); }
    void import(const json& hands) const {
        qm::store::Store store(path);
        const auto result = store.import_text(hands.dump(), "hands.json").to_json();
        EXPECT_EQ(result["imported"], hands.size()) << result.dump();
        store.close();
    }
};

json hero_hands(int count) {
    json hands = json::array();
    for (int i = 0; i < count; ++i) hands.push_back(qm::testing::heads_up(std::to_string(700 + i), i, true));
    return hands;
}

}  // namespace

TEST(ResultSeries, BucketsEndAtTheirLastHandAndEveryHandCounts) {
    SeriesFile file(hero_hands(5));
    qm::core::Connection db(file.path);
    ReportService reports(db);

    // Five hands in at most two points make buckets of three, the last one short: hands 1 to 3,
    // then 4 and 5.
    const json two = reports.results_series({{"points", 2}});
    ASSERT_EQ(two["groups_total"], 1);
    EXPECT_EQ(two["group"], two["groups"][0]["group"]);
    ASSERT_EQ(two["points"].size(), 2u);
    EXPECT_EQ(two["points"][0]["from_index"], 1);
    EXPECT_EQ(two["points"][0]["hand_index"], 3);
    EXPECT_EQ(two["points"][1]["from_index"], 4);
    EXPECT_EQ(two["points"][1]["hand_index"], 5);
    // Ann nets 2 a hand: the cumulative net and its extremes in the bucket.
    EXPECT_EQ(two["points"][0]["net"], 6);
    // The running net inside the first bucket is 2, 4, 6, so the minimum is 2; the zero before the
    // first hand is not part of it.
    EXPECT_EQ(two["points"][0]["min_net"], 2);
    EXPECT_EQ(two["points"][0]["max_net"], 6);
    EXPECT_EQ(two["points"][1]["net"], 10);
    EXPECT_EQ(two["summary"]["hands"], 5);
    EXPECT_EQ(two["summary"]["net"], 10);
    EXPECT_EQ(two["summary"]["non_showdown_hands"], 5);
    EXPECT_EQ(two["summary"]["showdown_net"], 0);
    EXPECT_EQ(two["point_limit"], 2);
    EXPECT_EQ(two["selection_token"].get<std::string>().size(), 64u);

    const json each = reports.results_series(json::object());
    ASSERT_EQ(each["points"].size(), 5u);
    EXPECT_EQ(each["points"][4]["hand_index"], 5);
    // The token does not depend on the number of points, so a coarse and a fine graph of the same
    // hands open the same pages.
    EXPECT_EQ(each["selection_token"], two["selection_token"]);

    // A selection without rows has no group; a group without rows has zeros.
    const json none = reports.results_series({{"player", "Nobody"}});
    EXPECT_TRUE(none["group"].is_null());
    EXPECT_TRUE(none["summary"].is_null());
    EXPECT_TRUE(none["selection_token"].is_null());
    json empty_group = two["group"];
    // The group stays well formed but matches no stored hand. The answer then keeps a summary with
    // 0 hands and a null net, unlike the null summary of a selection without any group.
    empty_group["game_kind"] = "tournament";
    const json empty = reports.results_series({{"group", empty_group}});
    EXPECT_EQ(empty["summary"]["hands"], 0);
    EXPECT_TRUE(empty["summary"]["net"].is_null());
    EXPECT_EQ(empty["summary"]["unknown_net"], 0);
    EXPECT_TRUE(empty["points"].empty());
    EXPECT_EQ(empty["selection_token"].get<std::string>().size(), 64u);
}

TEST(ResultSeries, OutcomesComeFromRecordedShowsAndFolds) {
    // Bob folds and Ann shows anyway; both show; Ann folds her blind.
    SeriesFile file(json::array({qm::testing::heads_up("801", 1, true, true), qm::testing::heads_up("802", 2, false),
                                 qm::testing::folded_blind("803", 3)}));
    qm::core::Connection db(file.path);
    ReportService reports(db);
    const json series = reports.results_series(json::object());
    ASSERT_EQ(series["summary"]["hands"], 3) << series.dump();
    // Hands 801 and 803: a fold ends each of them, and Ann showing her cards afterwards does not
    // turn 801 into a showdown.
    EXPECT_EQ(series["summary"]["non_showdown_hands"], 2);
    EXPECT_EQ(series["summary"]["showdown_hands"], 1);
    EXPECT_EQ(series["summary"]["unknown_hands"], 0);
    EXPECT_EQ(series["summary"]["showdown_net"], 4);

    const json group = series["group"];
    const json token = series["selection_token"];
    // Takes its argument by value and adds the group and the token captured above, so each call
    // states only what differs, and later calls still send the old token.
    const auto page = [&](json extra) {
        extra["group"] = group;
        extra["selection_token"] = token;
        return reports.results_series_hands(extra);
    };
    const json showdown = page({{"outcome", "showdown"}});
    ASSERT_EQ(showdown["total"], 1);
    EXPECT_EQ(showdown["hands"][0]["hand_id"], "802");
    // Indexes count from 1 in the order of the graph and include both ends, so 2 to 3 covers hands
    // 802 and 803.
    const json stretch = page({{"from_index", 2}, {"through_index", 3}});
    EXPECT_EQ(stretch["total"], 2);
    EXPECT_EQ(stretch["hands"][0]["hand_id"], "802");
    EXPECT_EQ(stretch["hands"][1]["hand_id"], "803");
    EXPECT_EQ(stretch["hands"][1]["net"], -1);
    EXPECT_EQ(page({{"limit", 1}, {"offset", 2}})["ids"].size(), 1u);

    // Each entry spoils one thing in an otherwise acceptable request. The lower bound for
    // through_index follows from_index, hence "between 3" when from_index is 3, and a group sent
    // as text is refused when it repeats a key.
    const std::vector<std::pair<json, std::string>> refusals{
        {{{"group", group}, {"selection_token", token}, {"outcome", "fold"}}, "Choose a recorded profit outcome"},
        {{{"selection_token", token}}, "Choose an exact profit series group"},
        {{{"group", group}, {"selection_token", "ABC"}}, "Choose a current profit graph before opening its hands"},
        {{{"group", group}, {"selection_token", token}, {"from_index", 3}, {"through_index", 2}},
         "through_index must be an integer between 3 and 9007199254740991"},
        {{{"group", std::string(4097, ' ')}, {"selection_token", token}}, "Profit series group is too large"},
        {{{"group", "{\"a\":1,\"a\":2}"}, {"selection_token", token}}, "Choose an exact profit series group"},
        {{{"group", group}, {"selection_token", token}, {"colour", 1}}, "Unknown profit series parameters"},
    };
    for (const auto& [params, message] : refusals)
        EXPECT_EQ(error_text([&] { reports.results_series_hands(params); }), message) << params.dump();

    // A hand imported into the group makes the old graph's token stale.
    file.import(json::array({qm::testing::heads_up("804", 4, true)}));
    // The group is unchanged and only its hands have grown, so the refusal comes from the token
    // taken before the import.
    EXPECT_EQ(error_text([&] { page(json::object()); }),
              "Results changed since this graph was captured. Refresh profit analysis before opening its hands.");
}

// Each listed group's graph and hands, read through the group's own account,
// hold exactly the hands and money the inventory counted over the whole
// selection, with and without a hand floor (counted over the account's
// betting structures together) and with filters the group repeats.
TEST(ResultSeries, EveryListedGroupDrawsTheHandsTheInventoryCounted) {
    // Hands 0 to 2 and 910 share the default betting and USD, 3, 4 and 6 are pot_limit in USD, and
    // 5 is pot_limit in EUR: three groups of 4, 3 and 1 hands. The incomplete 911 must count
    // nowhere.
    json hands = json::array();
    for (int i = 0; i < 7; ++i) {
        json hand = qm::testing::heads_up(std::to_string(900 + i), i, i % 2 == 0);
        if (i >= 3) hand["betting"] = "pot_limit";
        if (i == 5) hand["currency"] = "EUR";
        hands.push_back(hand);
    }
    hands.push_back(qm::testing::folded_blind("910", 10));
    json pending = qm::testing::heads_up("911", 11, true);
    pending["complete"] = false;
    hands.push_back(pending);
    SeriesFile file(hands);
    qm::core::Connection db(file.path);
    ReportService reports(db);

    // A floor of 4 keeps both USD groups, since their account has 4 + 3 = 7 hands, and drops the
    // single EUR hand. A floor of 8 leaves nothing; counting the pending hand would bring the
    // account to 8 and let it through.
    const std::vector<std::pair<json, std::size_t>> selections{
        {json::object(), 3u},
        {{{"min_hands", 4}}, 2u},
        {{{"min_hands", 4}, {"currency", "USD"}}, 2u},
        {{{"betting", "pot_limit"}, {"player", "Ann"}}, 2u},
        {{{"min_hands", 8}}, 0u},
    };
    for (const auto& [filters, groups] : selections) {
        json listing = filters;
        listing["points"] = 2;
        const json inventory = reports.results_series(listing);
        // For the floor of 8 this is the whole check, because the loop below has no group to
        // visit.
        ASSERT_EQ(inventory["groups"].size(), groups) << filters.dump();
        for (const auto& listed : inventory["groups"]) {
            // Repeats the filters beside the group, floor included. The pot_limit USD group has
            // only 3 hands, so judging a floor of 4 on the group alone would empty it.
            json request = filters;
            request["group"] = listed["group"];
            const json series = reports.results_series(request);
            EXPECT_EQ(series["summary"]["hands"], listed["hands"]) << filters.dump() << listed["group"].dump();
            EXPECT_EQ(series["summary"]["net"], listed["net"]) << filters.dump() << listed["group"].dump();
            EXPECT_EQ(series["points"].back()["hand_index"], listed["hands"]) << filters.dump();
            // The hand list accepts only a token that matches the current selection, so it is
            // taken from the series just read with the same filters.
            request["selection_token"] = series["selection_token"];
            request["limit"] = 100;
            EXPECT_EQ(reports.results_series_hands(request)["total"], listed["hands"]) << filters.dump();
        }
    }
}
