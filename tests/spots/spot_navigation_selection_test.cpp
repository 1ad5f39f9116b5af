// Successive selections of schemas 2 to 5 are admitted closed and in their
// canonical order, and a stop bucket can only end a walk.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/spots/spot_navigation.hpp"
#include "support/error_text.hpp"

namespace spot_navigation_selection_test {

using nlohmann::json;
namespace nav = qm::spot_navigation;
using qm::testing::error_text;

// Builds the hop part of a stage. The betting scope is the default because most cases here concern
// betting buckets.
json via(const char* bucket, const char* operation = "actor_next", const char* scope = "betting") {
    return {{"operation", operation}, {"scope", scope}, {"bucket", bucket}};
}

// Root stage and one hop, schema 2.
json two_stages() {
    // The starting point for the cases below: a root stage with a path and no via, then a stage
    // with both.
    return {{"schema_version", 2},
            {"population", "hits"},
            {"stages", json::array({{{"path", json::array({{{"dimension", "action"}, {"bucket", "bet"}}})}},
                                    {{"path", json::array()}, {"via", via("round 1 call")}}})}};
}

// Each case alters a fresh copy of the same selection, so the expected message points to the rule
// that was broken. The messages fall into levels: the selection, its stages, their paths, and the
// via of a hop.
TEST(NavigationSelection, RefusesOpenOversizedAndMisorderedSelections) {
    // Tried both as a path bucket and as a via bucket, which are refused with different messages.
    const std::string long_bucket(2001, 'x');
    // The two ranges differ only in their dimension, so swapping them changes nothing but the
    // order.
    const json pot_range = {{"target", {{"kind", "subject"}}}, {"dimension", "size_facing_pot"}, {"lower_bps", 0}, {"upper_bps", nullptr}};
    const json bet_range = {{"target", {{"kind", "subject"}}}, {"dimension", "size_bet_pot"}, {"lower_bps", 0}, {"upper_bps", nullptr}};
    struct Case {
        const char* name;
        // The change edits the selection in place. Some lambdas capture the locals above by
        // reference, which works because the table lives in the same scope.
        std::function<void(json&)> change;
        const char* message;
    };
    const Case refused[] = {
        {"schema 1 here", [](json& s) { s["schema_version"] = 1; }, "Use a supported successive spot analysis selection"},
        {"boolean schema", [](json& s) { s["schema_version"] = true; }, "Use a supported successive spot analysis selection"},
        {"extra member", [](json& s) { s["note"] = 1; }, "Use a supported successive spot analysis selection"},
        {"contract outside schema 5", [](json& s) { s["depth_contract"] = json::object(); },
         "Use a supported successive spot analysis selection"},
        {"unknown population", [](json& s) { s["population"] = "all"; }, "Use a supported successive spot analysis selection"},
        {"ten stages",
         [](json& s) {
             // Two stages and eight copies of the second make ten, one more than the nine-stage
             // walk that the packet test runs to its hop limit.
             for (int i = 0; i < 8; ++i) s["stages"].push_back(s["stages"][1]);
         },
         "Use a supported successive spot analysis selection"},
        {"via on the root stage", [](json& s) { s["stages"][0]["via"] = via("round 1 call"); },
         "Use closed successive navigation stages"},
        {"later stage without via", [](json& s) { s["stages"][1].erase("via"); }, "Use closed successive navigation stages"},
        {"ranges in schema 2", [](json& s) { s["stages"][1]["size_ranges"] = json::array(); },
         "Use closed successive navigation stages"},
        {"seventh path item",
         [](json& s) {
             // The path already holds the action, so six further facets bring it to seven. They
             // are distinct, which keeps the duplicate rule out of this case.
             json& path = s["stages"][0]["path"];
             for (const char* facet : {"holding", "opponent_draw", "response", "actor_response", "next_round_action", "terminal_outcome"}) {
                 path.push_back({{"dimension", facet}, {"bucket", "b"}});
             }
         },
         "Choose at most six current-decision consequence buckets"},
        {"action twice", [](json& s) { s["stages"][0]["path"].push_back({{"dimension", "action"}, {"bucket", "call"}}); },
         "Current-decision paths need unique bounded consequence buckets"},
        {"2,001-character bucket", [&](json& s) { s["stages"][0]["path"][0]["bucket"] = long_bucket; },
         "Current-decision paths need unique bounded consequence buckets"},
        {"unknown facet", [](json& s) { s["stages"][0]["path"][0]["dimension"] = "stack"; },
         "Current-decision paths need unique bounded consequence buckets"},
        {"sizing bucket outside its registry",
         [](json& s) { s["stages"][0]["path"].push_back({{"dimension", "size_bet_pot"}, {"bucket", "count1"}}); },
         "Choose one exact current-decision sizing bucket"},
        {"unknown route", [](json& s) { s["stages"][1]["via"] = via("round 1 call", "faced_next", "draw"); },
         "Use a bounded recorded navigation operation and exact bucket"},
        {"2,001-character via bucket", [&](json& s) { s["stages"][1]["via"]["bucket"] = long_bucket; },
         "Use a bounded recorded navigation operation and exact bucket"},
        {"stop bucket before the last stage",
         [](json& s) {
             // Both edits are needed: a stop bucket on the last stage is accepted, as shown below,
             // and becomes an error once another stage follows it.
             s["stages"][1]["via"]["bucket"] = "subject already folded";
             s["stages"].push_back({{"path", json::array()}, {"via", via("round 1 call")}});
         },
         "A stopped navigation branch cannot advance; return to an earlier stage"},
        {"ranges out of order",
         [&](json& s) {
             // The schema has to move to 3 first, because schema 2 refuses size ranges with the
             // message about closed stages and the order would not be reached.
             s["schema_version"] = 3;
             s["stages"][0]["size_ranges"] = json::array();
             s["stages"][1]["size_ranges"] = json::array({pot_range, bet_range});
         },
         "Use canonical ordered event size ranges"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // A new selection for each case, so that one change cannot leak into the next.
        json selection = two_stages();
        c.change(selection);
        EXPECT_EQ(error_text([&] { nav::normalize(selection); }), c.message);
    }

    // A stop bucket may end the walk; the canonical order is accepted.
    json stopped = two_stages();
    // The route changes along with the bucket, since this text is the stop bucket of the draw
    // scope.
    stopped["stages"][1]["via"] = via("no later recorded subject draw decision", "actor_next", "draw");
    EXPECT_EQ(nav::normalize(stopped), stopped);
    json ranged = two_stages();
    ranged["schema_version"] = 3;
    ranged["stages"][0]["size_ranges"] = json::array();
    // The same two ranges as in the refused case, now in canonical order with size_bet_pot ahead
    // of size_facing_pot.
    ranged["stages"][1]["size_ranges"] = json::array({bet_range, pot_range});
    // A sizing facet takes buckets from a fixed registry: pct25_50 passes here where count1 was
    // refused for the same dimension.
    ranged["stages"][1]["path"].push_back({{"dimension", "size_bet_pot"}, {"bucket", "pct25_50"}});
    EXPECT_EQ(nav::normalize(ranged), ranged);
}

}  // namespace spot_navigation_selection_test
