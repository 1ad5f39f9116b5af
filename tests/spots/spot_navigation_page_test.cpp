// Connected history pages of a successive selection: the pins are checked
// before any walk, details and root witnesses are capped and say so, and
// every returned hand carries its replay targets.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "prior_lines/prior_line_lines.hpp"
#include "research/research_fixture.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"

namespace spot_navigation_page_test {

using nlohmann::json;
using qm::stat_research::StatResearch;

// Works on the research fixture's store. A test first calls import, which fills the store and
// saves the statistic, then builds its request with params.
class NavigationPage : public qm::testing::ResearchStore {
protected:
    // Dee decides eight times a hand: 64 hands hold more decisions than a
    // page details.
    static constexpr int HANDS = 64;
    // Set by import and read by params. A request built before the import would carry a null id
    // and version.
    json statistic;

    // The numbers from 7000 up give the otherwise equal hands distinct identities, so the imported
    // count can match the requested one.
    void import(int count) {
        json hands = json::array();
        for (int i = 0; i < count; ++i) hands.push_back(qm::testing::four_player_hand(std::to_string(7000 + i)));
        ASSERT_EQ(qm::testing::import_hands(*store, hands).imported, count);
        qm::analytics::Analytics engine(db());
        // Each recorded kind other than none is an opportunity and a raise is a hit, so the
        // population is as wide as the decisions themselves.
        statistic = engine.save_definition({{"name", "Every decision"},
                                            {"source", "decision"},
                                            {"families", {"draw"}},
                                            {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "none"}}},
                                            {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
    }

    // Dee's decisions, walked one hop to her next decision.
    json params(const char* population = "opportunities") {
        const json via = {{"operation", "actor_next"}, {"scope", "decision"}, {"bucket", "round 0 raise"}};
        // The argument sets the request's own population and leaves the selection at
        // opportunities, which is how the mismatch below is made. The generation is read at the
        // call, so build the request after the last import.
        return {{"statistic_id", statistic["id"]},
                {"version", statistic["version"]},
                {"room", "PokerStars"},
                {"family", "draw"},
                {"variant", "deuce_triple"},
                {"ruleset_id", "legacy.deuce_triple.v1"},
                {"currency", "USD"},
                {"unit_scale", 100},
                {"betting", "limit"},
                {"game_kind", "unknown"},
                {"player", "Dee"},
                {"population", population},
                {"limit", 100},
                {"expected_generation", qm::stat_research_projection::generation(db())},
                {"analysis_selection",
                 {{"schema_version", 3},
                  {"population", "opportunities"},
                  {"stages", json::array({{{"path", json::array()}, {"size_ranges", json::array()}},
                                          {{"path", json::array()}, {"size_ranges", json::array()}, {"via", via}}})}}}};
    }
};

TEST_F(NavigationPage, PinsAreCheckedBeforeAnyWalk) {
    import(1);
    json unpinned = params();
    // The request is otherwise complete, so the refusal can come from the missing generation
    // alone.
    unpinned.erase("expected_generation");
    const struct {
        json request;
        const char* message;
    } refused[] = {
        {params("hits"), "History sample must match the connected analysis population"},
        {unpinned, "Connected history samples require the current projection generation"},
    };
    for (const auto& c : refused) {
        StatResearch research(db());
        // The trace starts after the research object is built, so it sees the statements of the
        // request and not those of the setup.
        qm::testing::StatementTrace trace(db());
        EXPECT_EQ(qm::testing::error_text([&] { qm::research_samples::hands(research, c.request, {}); }), c.message);
        // The walk's statements use names beginning with nav_, so a count of zero shows the
        // refusal came before the walk.
        EXPECT_EQ(trace.count("nav_"), 0u);
    }
}

TEST_F(NavigationPage, ThePageCapsDetailsAndWitnessesAndSaysSo) {
    import(HANDS);
    StatResearch research(db());
    const json page = qm::research_samples::hands(research, params(), {});
    // Every Dee call before the draw leads to her re-raise: one current
    // decision and one root per hand.
    EXPECT_EQ(page["total"], HANDS);
    // One decision and one root in each of 64 hands stay below the cap of 500, so nothing is cut.
    EXPECT_EQ(page["decision_total"], HANDS);
    EXPECT_EQ(page["root_decision_total"], HANDS);
    EXPECT_EQ(page["decision_details_truncated"], false);
    EXPECT_EQ(page["navigation_details"],
              json({{"limit", 500}, {"total_root_anchors", HANDS}, {"returned_root_anchors", HANDS}, {"truncated", false}}));
    // The size is asserted before the first hand is indexed.
    ASSERT_EQ(page["hands"].size(), static_cast<std::size_t>(HANDS));
    const json& hand = page["hands"][0];
    EXPECT_EQ(hand["betting"], "limit");
    ASSERT_EQ(hand["research_decisions"].size(), 1u);
    const json& decision = hand["research_decisions"][0];
    EXPECT_EQ(decision["player"], "Dee");
    EXPECT_FALSE(decision.contains("stat_hit"));
    EXPECT_TRUE(decision.contains("source_order"));
    ASSERT_EQ(hand["navigation_roots"].size(), 1u);
    const json& root = hand["navigation_roots"][0];
    EXPECT_EQ(root["state"], "active");
    EXPECT_EQ(root["root"]["player"], "Dee");
    // The subject anchor is where the lineage stands after the hop, so it is the decision detailed
    // above; the root stays the earlier call.
    EXPECT_EQ(root["subject_anchor"]["event_index"], decision["event_index"]);
    EXPECT_EQ(root["subject_anchor"]["kind"], "raise");
    // A lineage records one step for each hop taken, and this selection has one.
    ASSERT_EQ(root["steps"].size(), 1u);
    EXPECT_EQ(root["steps"][0]["events"][0]["kind"], "raise");
    // Neither stage sets size ranges, so there is nothing to witness.
    EXPECT_EQ(root["range_witnesses"], json::array());
    const json& targets = hand["replay_targets"];
    EXPECT_EQ(targets["complete"], true);
    ASSERT_EQ(targets["targets"].size(), 1u);
    EXPECT_EQ(targets["targets"][0]["event_index"], decision["event_index"]);
    EXPECT_EQ(targets["targets"][0]["kind"], "raise");
    EXPECT_EQ(targets["targets"][0]["source_order"], decision["source_order"]);

    // The root stage alone: every Dee decision is current, more than the
    // page may detail.
    json all = params();
    // Removing the stage that holds the via leaves no hop.
    all["analysis_selection"]["stages"].erase(1);
    const json capped = qm::research_samples::hands(research, all, {});
    // Eight decisions in 64 hands are 512, twelve more than the cap. With 62 hands it would be 496
    // and nothing would be cut, so keep HANDS at 63 or above.
    EXPECT_GT(capped["decision_total"].get<int64_t>(), 500);
    EXPECT_EQ(capped["decision_details_truncated"], true);
    std::size_t shown = 0;
    for (const json& h : capped["hands"]) {
        shown += h["research_decisions"].size();
        // The cap counts over the whole page, and so does this flag: twelve decisions are missing
        // from at most twelve hands, yet each hand reports its targets as incomplete.
        EXPECT_EQ(h["replay_targets"]["complete"], false);
    }
    EXPECT_EQ(shown, 500u);
    // Root witnesses have the same cap as decision details, and without a hop a root and its
    // decision are the same event.
    EXPECT_EQ(capped["navigation_details"]["returned_root_anchors"], 500);
    EXPECT_EQ(capped["navigation_details"]["truncated"], true);
}

TEST_F(NavigationPage, RootWitnessesCarryThePriorLineAtTheirOwnDecision) {
    import(2);
    // The roots alone: Dee's decisions after an earlier call of hers.
    json request = params();
    request["analysis_selection"]["stages"].erase(1);
    // The prior line belongs to the request and not to the selection, so it still applies with the
    // hop stage removed.
    request["prior_line"] = qm::testing::prior_line({qm::testing::betting_step("self", 0, {"call"})});
    StatResearch research(db());
    const json page = qm::research_samples::hands(research, request, {});
    EXPECT_EQ(page["prior_line"]["steps"].size(), 1u);
    ASSERT_EQ(page["hands"].size(), 2u);
    for (const json& hand : page["hands"]) {
        // An empty list would let the loop below pass without looking at a witness.
        ASSERT_FALSE(hand["navigation_roots"].empty());
        for (const json& witness : hand["navigation_roots"]) {
            ASSERT_TRUE(witness["root"].contains("prior_line_witness"));
            EXPECT_TRUE(witness["root"]["prior_line_witness"].is_object());
        }
        // The witness is attached to the root alone, even here where root and current decision
        // coincide.
        EXPECT_FALSE(hand["research_decisions"][0].contains("prior_line_witness"));
    }
}

}  // namespace spot_navigation_page_test
