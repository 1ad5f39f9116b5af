// The walk over imported hands: a hop moves each lineage's cursor through
// the recorded choice stream, never claims an absence without the stream's
// proof, keeps converging roots apart, and one statement per hop reads only
// the bound lineages.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/navigation_lineages.hpp"
#include "quill_mark/spots/spot_navigation.hpp"
#include "support/statement_trace.hpp"

namespace spot_navigation_walk_test {

using nlohmann::json;
namespace nav = qm::spot_navigation;
using qm::testing::query;
using qm::testing::text_of;

// Every recorded betting decision is a root; Dee's are the hits.
constexpr const char* ROOTS =
    "WITH context_population AS (SELECT hand_row_id,player,event_index,CASE WHEN player='Dee' THEN 1 ELSE 0 END AS "
    "stat_hit,kind AS action FROM decision_facts WHERE kind IN ('bet','raise','call','check','fold'))";

constexpr const char* REMAINING = "(CASE WHEN typeof(p.net)='integer' THEN p.net END)";

class NavigationWalk : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;
    int64_t hand = 0;

    void SetUp() override {
        store = qm::testing::store_with_hands(dir, json::array({qm::testing::four_player_hand()}));
        hand = qm::testing::row_id_of(*store, "2001");
        ASSERT_EQ(query(*store->db, "SELECT state FROM line_prefix_hands").size(), 1u);
        ASSERT_EQ(text_of(query(*store->db, "SELECT state FROM line_prefix_hands")[0][0]), "known");
    }

    nav::Engine engine() { return {*store->db, {}, ROOTS, {}, {}, REMAINING}; }

    // The event index of a player's n-th recorded decision of `kind`.
    int64_t event(const std::string& player, const std::string& kind, int nth = 0) {
        const auto rows = query(*store->db, "SELECT event_index FROM decision_facts WHERE player='" + player +
                                                "' AND kind='" + kind + "' ORDER BY event_index");
        return std::get<int64_t>(rows.at(static_cast<std::size_t>(nth))[0]);
    }

    // The transition of one route from a cursor on `player`'s event, as
    // (state, bucket, child_cursor, child_subject).
    std::vector<std::string> hop(const json& view, const nav::Route& route, const std::string& player,
                                 int64_t cursor) {
        const std::string at = std::to_string(cursor);
        const std::string sql =
            "WITH src AS (SELECT " + std::to_string(hand) + " AS hand_row_id,'" + player +
            "' AS player,'" + player + "' AS cursor_player," + at + " AS cursor_event," + at + " AS subject_event)" +
            qm::navigation_lineages::proof_sql(view, "src") +
            nav::transition_sql("src", "t", route.operation, route.scope) +
            " SELECT transition_state,transition_bucket,child_cursor,child_subject,child_player FROM t";
        const auto rows = query(*store->db, sql);
        EXPECT_EQ(rows.size(), 1u);
        std::vector<std::string> out;
        for (const auto& value : rows.at(0)) out.push_back(text_of(value));
        return out;
    }

    static json view_of(const json& selection, bool ready = true) {
        return {{"analysis_selection", selection}, {"_analysis_choice_ready", ready}, {"ready", false}};
    }
};

const json READY = {{"_analysis_choice_ready", true}};

TEST_F(NavigationWalk, RoutesFindTheNextRecordedEventsAndProveAbsenceOnlyFromAProvenStream) {
    // Ann raises, Bob folds, Cy calls, Dee re-raises, then Ann folds.
    const int64_t raise = event("Ann", "raise");
    const int64_t fold = event("Ann", "fold");
    const auto faced = hop(READY, nav::ROUTES[0], "Ann", raise);
    EXPECT_EQ(faced[0], "found");
    EXPECT_EQ(faced[1], "round 0 \u00b7 fold+call+raise");
    // The cursor moves to Dee's re-raise; the current decision stays.
    EXPECT_EQ(faced[2], std::to_string(event("Dee", "raise")));
    EXPECT_EQ(faced[3], std::to_string(raise));
    EXPECT_EQ(faced[4], "Dee");

    const auto betting = hop(READY, nav::ROUTES[1], "Ann", raise);
    EXPECT_EQ(betting, (std::vector<std::string>{"found", "round 0 fold", std::to_string(fold), std::to_string(fold), "Ann"}));
    // Ann never draws: a recorded absence, proven by the complete stream.
    EXPECT_EQ(hop(READY, nav::ROUTES[2], "Ann", raise),
              (std::vector<std::string>{"none", "no later recorded subject draw decision", std::to_string(raise),
                                        std::to_string(raise), "Ann"}));
    const auto draw = hop(READY, nav::ROUTES[2], "Dee", event("Dee", "raise"));
    EXPECT_EQ(draw[1], "round 1 draw 1");

    for (const nav::Route& route : nav::ROUTES) {
        SCOPED_TRACE(std::string(route.operation) + "/" + std::string(route.scope));
        // A folded subject has no continuation on any route.
        EXPECT_EQ(hop(READY, route, "Ann", fold)[1], "subject already folded");
        // Without the stream's proof nothing is claimed, absence included.
        EXPECT_EQ(hop({{"_analysis_choice_ready", false}}, route, "Ann", raise),
                  (std::vector<std::string>{"unavailable", "source continuation unavailable", std::to_string(raise),
                                            std::to_string(raise), "Ann"}));
    }

    // A stream that no longer agrees with the decision facts proves nothing.
    store->db->exec("UPDATE line_prefix_hands SET decision_count=decision_count+1");
    for (const nav::Route& route : nav::ROUTES) EXPECT_EQ(hop(READY, route, "Ann", raise)[1], "source continuation unavailable");
}

}  // namespace spot_navigation_walk_test
