// The navigation packet over imported hands: root lineages and current
// decisions are counted apart, the navigation block says where the walk
// stands, and the options list what each route would do next.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/research/research_navigation.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/spots/spot_navigation.hpp"
#include "support/error_text.hpp"

namespace spot_navigation_packet_test {

using nlohmann::json;
namespace nav = qm::spot_navigation;

// Every recorded betting decision is a root; Dee's are the hits.
constexpr const char* PACKET_ROOTS =
    "WITH context_population AS (SELECT hand_row_id,player,event_index,CASE WHEN player='Dee' THEN 1 ELSE 0 END AS "
    "stat_hit,kind AS action FROM decision_facts WHERE kind IN ('bet','raise','call','check','fold'))";

// Builds a later stage with an empty path, so the hop narrows by its via bucket alone. The default
// route, actor_next over decision, takes the subject's next recorded choice whether it is a bet or
// a draw.
json hop(const char* bucket, const char* operation = "actor_next", const char* scope = "decision") {
    return {{"path", json::array()}, {"via", {{"operation", operation}, {"scope", scope}, {"bucket", bucket}}}};
}

// Imports one four-player hand and runs a selection through the same steps for each test:
// normalize, walk, aggregate query, packet. rows_of stops before the packet so that a test can
// change the rows first; report goes straight through.
class NavigationPacket : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so research goes first, then the store whose
    // database it was built on, and the directory holding the files goes last. Keep this order
    // when adding members.
    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;
    std::unique_ptr<qm::stat_research::StatResearch> research;  // installs the engine's formats

    // The store has to exist before research, which is constructed from the store's open database.
    void SetUp() override {
        qm::research_navigation::install();
        store = qm::testing::store_with_hands(dir, json::array({qm::testing::four_player_hand()}));
        research = std::make_unique<qm::stat_research::StatResearch>(*store->db);
    }

    // The prepared view and the report's rows.
    std::pair<json, std::vector<qm::spot_analysis::Row>> rows_of(const json& stages, const char* population,
                                                                 const json& extra = json::object()) {
        // _analysis_choice_ready is set by hand here. Without it a hop finds nothing and reports
        // the source continuation as unavailable, as the walk tests show.
        json view = {{"analysis_selection", {{"schema_version", 2}, {"population", population}, {"stages", stages}}},
                     {"_analysis_choice_ready", true},
                     {"ready", true},
                     {"dimension", "holding"}};
        // The extra keys go in before prepare and aggregate_sql run, since both read the view.
        // Added later, they could not shape the rows.
        view.update(extra);
        // A refused selection throws here, before any statement of the walk runs.
        nav::normalize(view["analysis_selection"]);
        // prepare writes the walk's results into the view and aggregate_sql builds its query from
        // them, so the two calls cannot be swapped.
        nav::prepare({*store->db, {}, PACKET_ROOTS, {}}, view);
        const auto aggregate = nav::aggregate_sql(view);
        // PACKET_ROOTS opens the WITH list and aggregate.stages continues it, so the pieces must
        // be joined in this order. The roots text has no placeholders, which lets aggregate.args
        // be bound from the first parameter on.
        const auto rows = research->rows(std::string(PACKET_ROOTS) + aggregate.stages + " SELECT * FROM (" +
                                             aggregate.tail + ") ORDER BY kind,ordinal",
                                         aggregate.args);
        return {view, rows};
    }

    // Returns the packet of an unaltered walk. Tests that need the view or the rows themselves
    // call rows_of instead.
    json report(const json& stages, const char* population = "opportunities") {
        const auto [view, rows] = rows_of(stages, population);
        return nav::packet(view, rows);
    }

    // Returns a reference into the packet, so the packet must outlive it. The lookup is on const
    // json, where a missing key or index is not created; check the number of options first.
    static const json& option(const json& packet, std::size_t route) { return packet["navigation"]["options"][route]; }
};

TEST_F(NavigationPacket, TheRootStageOffersEveryRouteAndKeepsRootsApartFromDecisions) {
    const json packet = report(json::array({{{"path", json::array()}}}));
    const json& block = packet["navigation"];
    // Depth counts hops, not stages: one stage gives 0, and the nine stages of the next test give
    // 8.
    EXPECT_EQ(block["depth"], 0);
    EXPECT_EQ(block["last_operation"], nullptr);
    EXPECT_EQ(block["cursor_role"], "subject");
    EXPECT_EQ(block["state"], "active");
    EXPECT_EQ(block["stop_reason"], nullptr);
    // An assertion rather than an expectation, because the loops below index into the options.
    ASSERT_EQ(block["options"].size(), 4u);
    // Every root is its own current decision at the root stage.
    const int64_t roots = static_cast<int64_t>(
        qm::testing::query(*store->db, "SELECT 1 FROM decision_facts WHERE kind IN ('bet','raise','call','check','fold')").size());
    // With no path and no hop nothing is filtered out or merged, so the lineages at the start, the
    // lineages still followed and the current decisions are the same number.
    EXPECT_EQ(packet["root_coverage"]["root_anchors"], roots);
    EXPECT_EQ(packet["coverage"]["root_anchors"], roots);
    EXPECT_EQ(packet["coverage"]["decisions"], roots);
    // The roots do carry a stat_hit column, but the packet over opportunities reports no hit
    // count, neither here nor in the action groups below.
    EXPECT_FALSE(packet["coverage"].contains("hit_anchors"));
    // Known and unavailable roots split the root count between them. The imported hand's choice
    // stream is proven, so the unavailable part is zero.
    EXPECT_EQ(block["continuation_coverage"], json({{"root_anchors", roots}, {"known_root_anchors", roots},
                                                     {"unavailable_root_anchors", 0}}));
    // Faced next never moves the current decision.
    for (const json& group : option(packet, 0)["groups"]) EXPECT_EQ(group["child_subject_decisions"], 0);
    // One group that was found and has child decisions is enough. Groups for stop buckets may
    // stand beside it, so the test does not ask this of each group.
    bool found = false;
    for (const json& group : option(packet, 1)["groups"]) {
        EXPECT_EQ(group["label"], group["bucket"]);
        found = found || (group["state"] == "found" && group["child_subject_decisions"].get<int64_t>() > 0);
    }
    EXPECT_TRUE(found);
    // Root counts beside every facet group add up to the lineages.
    for (const json& facet : packet["facets"]) {
        if (facet["id"] != "action") continue;
        int64_t sum = 0;
        for (const json& group : facet["groups"]) {
            EXPECT_FALSE(group.contains("hit_anchors"));
            sum += group["root_anchors"].get<int64_t>();
        }
        EXPECT_EQ(sum, roots);
    }
    EXPECT_EQ(packet["boundaries"].size(), 7u);
    EXPECT_EQ(packet["schema_version"], 2);
}

TEST_F(NavigationPacket, ConvergingRootsCountOneDecisionAndNineStagesReachTheHopLimit) {
    // Cy's two calls before the draw both reach Cy's draw of two.
    const json converged = report(json::array({{{"path", json::array({{{"dimension", "action"}, {"bucket", "call"}}})}},
                                               hop("round 1 draw 2", "actor_next", "draw")}));
    // Two lineages end on the same draw event. Decisions and cursor events count that event once,
    // giving 1, while root anchors count the lineages, giving 2.
    EXPECT_EQ(converged["coverage"]["decisions"], 1);
    EXPECT_EQ(converged["coverage"]["root_anchors"], 2);
    EXPECT_EQ(converged["coverage"]["cursor_events"], 1);
    EXPECT_EQ(converged["navigation"]["cursor_role"], "subject");
    EXPECT_EQ(converged["navigation"]["last_operation"], "actor_next");

    // Cy's first call, then eight found hops through the hand.
    json stages = json::array({{{"path", json::array({{{"dimension", "action"}, {"bucket", "call"}}})}}});
    // The buckets must follow the order of the hand. The first hop already separates Cy's two
    // calls: the earlier one is followed by another call, the later one by the draw, so a single
    // root takes this walk.
    for (const char* bucket : {"round 0 call", "round 1 draw 2", "round 1 check", "round 1 call", "round 2 draw 0",
                               "round 2 check", "round 3 draw 0", "round 3 check"}) {
        stages.push_back(hop(bucket));
    }
    const json limit = report(stages);
    EXPECT_EQ(limit["coverage"]["root_anchors"], 1);
    // Nine stages are one root stage and eight hops.
    EXPECT_EQ(limit["navigation"]["depth"], 8);
    // The hop limit is not a stop bucket: the lineage is still active where it stands, and only
    // the options are withheld.
    EXPECT_EQ(limit["navigation"]["state"], "active");
    EXPECT_EQ(limit["navigation"]["stop_reason"], "hop_limit");
    EXPECT_EQ(limit["navigation"]["options"], json::array());

    // A stop bucket ends the walk where it stands.
    const json stopped = report(json::array({{{"path", json::array()}},
                                             hop("no later recorded subject draw decision", "actor_next", "draw")}));
    // A stop bucket leaves the cursor in place, hence the unchanged role, and its own text becomes
    // the stop reason.
    EXPECT_EQ(stopped["navigation"]["state"], "stopped");
    EXPECT_EQ(stopped["navigation"]["cursor_role"], "unchanged");
    EXPECT_EQ(stopped["navigation"]["stop_reason"], "no later recorded subject draw decision");
    EXPECT_EQ(stopped["navigation"]["options"], json::array());
}

// A path on a later stage tests the decision the hop arrived at, not the root it came from.
TEST_F(NavigationPacket, AHopPathFiltersTheCurrentDecisionsByTheirLabels) {
    // Cy's first call leads to his second; its next betting action is his
    // check after the draw.
    const struct {
        // Both cases share the hop and differ in the label asked of the decision it reaches. An
        // unmatched label gives a packet with zero counts, not an error.
        const char* label;
        int64_t roots;
    } cases[] = {{"round 1 check", 1}, {"round 1 bet", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The hop keeps one lineage, from the first call to the second. The second call is
        // followed by a check in round 1, so that label keeps 1 root and the bet label keeps 0.
        json next = hop("round 0 call");
        next["path"] = json::array({{{"dimension", "next_betting_action"}, {"bucket", c.label}}});
        const json packet = report(json::array({{{"path", json::array({{{"dimension", "action"}, {"bucket", "call"}}})}}, next}));
        EXPECT_EQ(packet["coverage"]["root_anchors"], c.roots);
        EXPECT_EQ(packet["coverage"]["decisions"], c.roots);
    }
}

TEST_F(NavigationPacket, SizingCellsSplitTheCurrentDecisionsWithoutChangingThem) {
    // These keys ask for the sizing cells. They are passed through rows_of because report takes no
    // extra keys, and because the rows are used again at the end of the test.
    const json sizing = {{"_sizing_active", true}, {"_sizing_dimension", "size_facing_pot"}, {"_sizing_revision", 0}};
    const auto [view, rows] = rows_of(json::array({{{"path", json::array()}}}), "opportunities", sizing);
    const json spot = nav::packet(view, rows);
    const json& cells = spot["_analysis_sizing"];
    EXPECT_EQ(cells["dimension"], "size_facing_pot");
    EXPECT_EQ(cells["coverage"]["decisions"], spot["coverage"]["decisions"]);
    int64_t decisions = 0;
    std::map<std::string, int64_t> by_bucket;
    for (const json& cell : cells["cells"]) {
        // A decision belongs to one cell, so the cells must add up to the decisions of the walk.
        // The packet enforces the same sum, as the last check shows.
        decisions += cell["decisions"].get<int64_t>();
        by_bucket[cell["bucket"]] = cell["decisions"].get<int64_t>();
        // Shares are taken over the decisions whose size is known, so a cell of unknown sizes does
        // not dilute them.
        if (cell["state"] == "known") {
            EXPECT_EQ(cell["share"]["denominator"], cells["coverage"]["known_decisions"]);
        }
        EXPECT_LE(cell["patterns"]["groups"].size(), 12u);
    }
    EXPECT_EQ(decisions, spot["coverage"]["decisions"]);
    // Checks facing no bet are priced at zero; folds and calls faced a bet.
    const int64_t unpriced = static_cast<int64_t>(
        qm::testing::query(*store->db, "SELECT 1 FROM decision_facts WHERE kind IN ('bet','raise','call','check','fold') "
                                        "AND facing_bet=0").size());
    // A missing zero cell would read as 0 here, because the map creates absent keys, and the
    // comparison would then fail against the query's count.
    EXPECT_EQ(by_bucket["zero"], unpriced);
    // Ann's raise: the opponents fold, call and re-raise, then she folds.
    bool seen = false;
    for (const json& cell : cells["cells"]) {
        for (const json& group : cell["patterns"]["groups"]) {
            // Both halves must hold in one group: the opponents' joined actions in the order they
            // acted, and the subject's own next action after them.
            seen = seen || (group["action"] == "raise" &&
                            group["opponent_response"] == json({{"state", "found"}, {"bucket", "round 0 · fold+call+raise"}}) &&
                            group["next_subject_action"]["bucket"] == "round 0 fold");
        }
    }
    EXPECT_TRUE(seen);

    // Rows that lose a decision do not reconcile with the walk.
    auto broken = rows;
    // With the cell rows gone the cells cover no decisions while the coverage row still reports
    // the full number, so the packet throws instead of showing a partial split.
    std::erase_if(broken, [](const auto& row) { return std::get<std::string>(row.at("kind")) == "sizing_cell"; });
    EXPECT_EQ(qm::testing::error_text([&] { nav::packet(view, broken); }),
              "Sizing cells do not reconcile with the complete current cohort");
}

TEST_F(NavigationPacket, MissingCoverageRowsRefuseThePacket) {
    // Each row is dropped on its own from a fresh walk, which shows that neither can stand in for
    // the other.
    for (const char* dropped : {"nav_root_coverage", "nav_selected_coverage"}) {
        auto [view, rows] = rows_of(json::array({{{"path", json::array()}}}), "hits");
        std::erase_if(rows, [&](const auto& row) { return std::get<std::string>(row.at("kind")) == dropped; });
        EXPECT_EQ(qm::testing::error_text([&] { nav::packet(view, rows); }), "Successive navigation root coverage is missing");
    }
    // This selection is well formed but prepare has not walked it, so compile refuses to build a
    // statement.
    const json unwalked = {{"analysis_selection", {{"schema_version", 2}, {"population", "hits"}, {"stages", json::array({{{"path", json::array()}}})}}}};
    EXPECT_EQ(qm::testing::error_text([&] { nav::compile(unwalked); }), "Successive navigation admission is missing");
}

}  // namespace spot_navigation_packet_test
