// The connected panels of a Research report over hands imported into a real
// store: next betting actions only from a proven choice stream, terminal
// outcomes per actor-hand, the six-group cut, whole-hand money and the
// refusal of unsupported questions.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/research/held_population.hpp"
#include "quill_mark/research/research_navigation.hpp"
#include "quill_mark/research/research_report.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/spots/spot_analysis.hpp"
#include "quill_mark/spots/spot_navigation.hpp"
#include "research/research_fixture.hpp"
#include "support/error_text.hpp"

namespace spot_panels_test {

using nlohmann::json;
using qm::stat_research::StatResearch;
using qm::testing::error_text;

class SpotPanels : public qm::testing::ResearchStore {
protected:
    json statistic;

    void import(const json& hands) {
        ASSERT_EQ(qm::testing::import_hands(*store, hands).imported, static_cast<int64_t>(hands.size()));
        qm::analytics::Analytics engine(db());
        statistic = engine.save_definition({{"name", "Every decision"},
                                            {"source", "decision"},
                                            {"families", {"draw"}},
                                            {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "none"}}},
                                            {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
    }

    json params(const std::string& player, json path = json::array(), const char* population = "opportunities") {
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
                {"player", player},
                {"analysis_selection",
                 {{"schema_version", 1}, {"population", population}, {"path", std::move(path)}}}};
    }

    json spot(const json& request) {
        StatResearch research(db());
        const json report = json(qm::research_report::report(research, request));
        EXPECT_EQ(report["spot_analysis_supported"], true);
        return report["spot_analysis"];
    }

    static const json& facet(const json& packet, const std::string& id) {
        for (const json& item : packet["facets"])
            if (item["id"] == id) return item;
        static const json none;
        return none;
    }

    static json buckets(const json& facet) {
        json out = json::object();
        for (const json& group : facet["groups"]) out[group["bucket"].get<std::string>()] = group;
        return out;
    }
};

// Seven Triple Draw hands as four_player_hand (Dee wins a showdown
// against Cy, Ann folds a re-raise) and one whose pot Dee and Cy split.
class SpotHands : public SpotPanels {
protected:
    static constexpr int HANDS = 8;
    std::vector<int64_t> ids;

    void SetUp() override {
        SpotPanels::SetUp();
        json hands = json::array();
        for (int i = 0; i < HANDS - 1; ++i) hands.push_back(qm::testing::four_player_hand(std::to_string(5000 + i)));
        json split = qm::testing::four_player_hand("5099");
        json& events = split["events"];
        events.erase(events.size() - 1);
        events.push_back(qm::testing::ev("collect", "Dee", 13));
        events.push_back(qm::testing::ev("collect", "Cy", 12));
        hands.push_back(split);
        import(hands);
        for (int i = 0; i < HANDS - 1; ++i) ids.push_back(qm::testing::row_id_of(*store, std::to_string(5000 + i)));
        ids.push_back(qm::testing::row_id_of(*store, "5099"));
    }
};

TEST_F(SpotHands, NextBettingActionsNeedACompleteChoiceStream) {
    const json before = buckets(facet(spot(params("Dee")), "next_betting_action"));
    // Dee's last check has no later betting decision; the call before his
    // re-raise is followed by it.
    EXPECT_EQ(before["no later recorded betting decision"]["decisions"], HANDS);
    EXPECT_EQ(before["round 0 raise"]["decisions"], HANDS);
    EXPECT_EQ(before["round 1 bet"]["decisions"], 2 * HANDS);  // after the call and after the draw
    EXPECT_FALSE(before.contains("projection unavailable"));

    // Without its stream's marker a hand proves nothing: its decisions are
    // unavailable, never "no later" decisions.
    exec("DELETE FROM line_prefix_hands WHERE hand_row_id=" + std::to_string(ids[0]));
    const json after = buckets(facet(spot(params("Dee")), "next_betting_action"));
    EXPECT_EQ(after["no later recorded betting decision"]["decisions"], HANDS - 1);
    EXPECT_EQ(after["projection unavailable"]["decisions"], 8);
    EXPECT_EQ(after["projection unavailable"]["hands"], 1);

    // Exact ranks as the research dimension replace the holding panel.
    json ranked = params("Dee");
    ranked["dimension"] = "rank_pattern";
    const json ranks = spot(ranked);
    EXPECT_EQ(ranks["facets"][1]["id"], "rank_pattern");
    EXPECT_EQ(ranks["facets"][1]["label"], "Exact ranks before the decision");
    ASSERT_EQ(ranks["facets"][1]["groups"].size(), 1u);
    const json rank = ranks["facets"][1]["groups"][0]["bucket"];

    // A path on the label (and on a holding grouping the panels do not
    // show) narrows to the labelled decisions.
    const json called = spot(params("Dee", {{{"dimension", "next_betting_action"}, {"bucket", "round 0 raise"}},
                                            {{"dimension", "rank_pattern"}, {"bucket", rank}}}));
    EXPECT_EQ(called["coverage"]["decisions"], HANDS - 1);
    EXPECT_EQ(buckets(facet(called, "action")).begin().key(), "call");
}

TEST_F(SpotHands, TerminalOutcomesCountEachActorHandOnce) {
    const json dee = spot(params("Dee"));
    const json& terminal = facet(dee, "terminal_outcome");  // `dee` outlives it
    EXPECT_EQ(terminal["unit"], "player_hands");
    EXPECT_EQ(terminal["denominator"], HANDS);
    const json won = buckets(terminal);
    ASSERT_EQ(won.size(), 1u) << terminal.dump();
    EXPECT_EQ(won["Terminal contest \u00b7 positive payout"]["player_hands"], HANDS);
    EXPECT_EQ(won["Terminal contest \u00b7 positive payout"]["decisions"], 8 * HANDS);
    EXPECT_EQ(dee["coverage"]["decisions"], 8 * HANDS);
    EXPECT_EQ(dee["coverage"]["player_hands"], HANDS);

    const json ann = buckets(facet(spot(params("Ann")), "terminal_outcome"));
    EXPECT_EQ(ann["Actor did not reach terminal contest"]["player_hands"], HANDS);
    // Cy loses every showdown but the split one, where he is paid.
    const json cy = buckets(facet(spot(params("Cy")), "terminal_outcome"));
    EXPECT_EQ(cy["Terminal contest \u00b7 no payout"]["player_hands"], HANDS - 1);
    EXPECT_EQ(cy["Terminal contest \u00b7 positive payout"]["player_hands"], 1);
    EXPECT_EQ(cy["Terminal contest \u00b7 positive payout"]["hands"], 1);

    // The flags the fact writer stored and the predicates worked out
    // without them give the same outcomes.
    ASSERT_GT(db().query_int64("SELECT COUNT(*) FROM outcome_flags").value_or(0), 0);
    std::vector<json> stored;
    for (const char* player : {"Ann", "Cy", "Dee"}) stored.push_back(facet(spot(params(player)), "terminal_outcome"));
    exec("DELETE FROM outcome_flags");
    std::vector<json> computed;
    for (const char* player : {"Ann", "Cy", "Dee"}) computed.push_back(facet(spot(params(player)), "terminal_outcome"));
    EXPECT_EQ(stored, computed);

    // The terminal bucket as a path narrows to its actor-hands.
    const json paid = spot(
        params("Cy", {{{"dimension", "terminal_outcome"}, {"bucket", "Terminal contest \u00b7 positive payout"}}}));
    EXPECT_EQ(paid["coverage"]["hands"], 1);
    EXPECT_EQ(paid["coverage"]["player_hands"], 1);
}

TEST_F(SpotHands, AFacetShowsSixGroupsOfMore) {
    // One holding class per hand for the first seven hands.
    exec("UPDATE stat_research_decisions SET holding='class '||(SELECT COUNT(*) FROM hands x WHERE "
         "x.id<=stat_research_decisions.hand_row_id) WHERE hand_row_id<>" + std::to_string(ids.back()));
    exec("UPDATE stat_research_decisions SET holding='class 1' WHERE hand_row_id=" + std::to_string(ids.back()));
    const json packet = spot(params("Dee"));
    const json& holding = facet(packet, "holding");
    EXPECT_EQ(holding["total_groups"], 7);
    EXPECT_EQ(holding["truncated"], true);
    ASSERT_EQ(holding["groups"].size(), 6u);
    EXPECT_EQ(holding["groups"][0]["bucket"], "class 1");
    EXPECT_EQ(holding["groups"][0]["decisions"], 16);
    EXPECT_FALSE(holding["groups"][0].contains("player_hands"));
}

TEST_F(SpotHands, OneUnknownNetNullsItsMoneyGroup) {
    const auto bet = [&] {
        const json packet = spot(params("Dee"));
        for (const json& group : packet["outcomes"])
            if (group["bucket"] == "bet") return group;
        return json();
    };
    const json known = bet();
    EXPECT_EQ(known["player_hands"], HANDS);
    EXPECT_TRUE(known["net"].is_number_integer()) << known.dump();
    exec("UPDATE participant_facts SET net=1.5 WHERE player='Dee' AND hand_row_id=" + std::to_string(ids[0]));
    const json unknown = bet();
    EXPECT_EQ(unknown["player_hands"], HANDS);
    EXPECT_TRUE(unknown["net"].is_null()) << unknown.dump();
}

TEST_F(SpotHands, UnsupportedQuestionsAreRefused) {
    json no_betting = params("Dee");
    no_betting.erase("betting");
    json no_player = params("Dee");
    no_player.erase("player");
    for (const json& request : {no_betting, no_player}) {
        EXPECT_EQ(error_text([&] {
                      StatResearch research(db());
                      qm::research_report::report(research, request);
                  }),
                  qm::spot_analysis::UNSUPPORTED)
            << request.dump();
    }
    // Without a selection the same question only reports it is unsupported.
    no_player.erase("analysis_selection");
    StatResearch research(db());
    const json plain = json(qm::research_report::report(research, no_player));
    EXPECT_EQ(plain["spot_analysis_supported"], false);
    EXPECT_FALSE(plain.contains("spot_analysis"));
}

TEST_F(SpotHands, HistoryPagesHoldOnlyTheSelectedDecisions) {
    StatResearch research(db());
    const json page = qm::research_samples::hands(
        research, params("Dee", {{{"dimension", "next_betting_action"}, {"bucket", "round 0 raise"}}}), {});
    ASSERT_EQ(page["hands"].size(), static_cast<std::size_t>(HANDS));
    for (const json& hand : page["hands"]) {
        ASSERT_EQ(hand["research_decisions"].size(), 1u);
        EXPECT_EQ(hand["research_decisions"][0]["action"], "call");
    }
    EXPECT_EQ(page["analysis_context"]["selection"]["path"][0]["bucket"], "round 0 raise");
    EXPECT_EQ(page["analysis_context"]["selection_hash"].get<std::string>().size(), 64u);
}

TEST_F(SpotHands, ThePopulationChoosesHitsOrMissesOfTheSameAnchors) {
    // Dee raises once a hand (the hits) among his eight decisions.
    const struct {
        const char* population;
        int decisions;
        int hits;
    } cases[] = {{"opportunities", 8 * HANDS, HANDS}, {"hits", HANDS, HANDS}, {"misses", 7 * HANDS, 0}};
    for (const auto& c : cases) {
        const json packet = spot(params("Dee", json::array(), c.population));
        EXPECT_EQ(packet["coverage"]["decisions"], c.decisions) << c.population;
        EXPECT_EQ(packet["coverage"]["hit_anchors"], c.hits) << c.population;
        EXPECT_EQ(packet["selection"]["population"], c.population);
    }
}

// A connected report computes its population once and lets every later
// statement read the copy, and a walk proves its hands' choice streams once
// for every later statement. Its answers must equal those of the road that
// computes both in each statement: the panels, and a three-stage walk's
// roots, hops (both routes), options and a hop's path, also with one hand
// left without proof.
TEST_F(SpotHands, AHeldPopulationAnswersAsEveryStatementComputingItAgain) {
    const auto report = [&](const json& request, bool held) {
        std::optional<qm::held_population::RecomputeEveryStatement> recompute;
        std::optional<qm::spot_navigation::ProveEveryStatement> prove;
        if (!held) {
            recompute.emplace();
            prove.emplace();
        }
        StatResearch research(db());
        return json(qm::research_report::report(research, request));
    };
    const auto walk = [&](json stages, const char* population = "opportunities") {
        json request = params("Dee", json::array(), population);
        request["analysis_selection"] = {{"schema_version", 2}, {"population", population}, {"stages", stages}};
        return request;
    };
    const auto found = [](const json& answer, std::size_t route) {
        for (const json& group : answer["spot_analysis"]["navigation"]["options"][route]["groups"])
            if (group["state"] == "found") return group["bucket"];
        return json();
    };
    const auto via = [](const char* operation, const json& bucket, json path = json::array()) {
        return json{{"path", std::move(path)},
                    {"via", {{"operation", operation}, {"scope", "betting"}, {"bucket", bucket}}}};
    };

    json stages = json::array({{{"path", json::array()}}});
    const json root = report(walk(stages), true);
    const json actor = found(root, 1);
    ASSERT_TRUE(actor.is_string());
    stages.push_back(via("actor_next", actor));
    const json faced = found(report(walk(stages), true), 0);
    ASSERT_TRUE(faced.is_string());
    json three = stages;
    three.push_back(via("faced_next", faced, {{{"dimension", "action"}, {"bucket", "call"}}}));

    // Reports are slow here (a fifth of a second each), so two requests.
    const json requests[] = {
        params("Dee", {{{"dimension", "next_betting_action"}, {"bucket", "round 0 raise"}}}),
        walk(three),
    };
    for (const json& request : requests) {
        const std::string label = request["analysis_selection"].dump();
        {
            StatResearch research(db());
            auto view = research.prepare(request);
            const qm::held_population::HeldPopulation held(research, view);
            EXPECT_TRUE(held.held()) << label;
        }
        const json held = report(request, true);
        ASSERT_TRUE(held.contains("spot_analysis")) << label;
        EXPECT_EQ(held, report(request, false)) << label;
    }

    // One hand without its stream's marker proves nothing; the walk keeps
    // each hand's own proof.
    exec("DELETE FROM line_prefix_hands WHERE hand_row_id=" + std::to_string(ids[0]));
    for (const json& stages_now : {json::array({{{"path", json::array()}}}), three}) {
        const json damaged = report(walk(stages_now), true);
        EXPECT_EQ(damaged, report(walk(stages_now), false)) << stages_now.size();
        if (stages_now.size() == 1) {
            EXPECT_GT(damaged["spot_analysis"]["navigation"]["continuation_coverage"]["unavailable_root_anchors"], 0);
        }
    }
    {
        StatResearch research(db());
        auto view = research.prepare(walk(three));
        qm::research_navigation::prepare(research, view);
        json expected = json::object();
        for (const int64_t id : ids) expected[std::to_string(id)] = id == ids[0] ? 0 : 1;
        EXPECT_EQ(json::parse(view.members["_navigation_proof_json"].get<std::string>()), expected);
    }
    // A view without a selection is left to its own statements.
    json plain = params("Dee");
    plain.erase("analysis_selection");
    StatResearch research(db());
    auto view = research.prepare(plain);
    const std::string chain = view.sql;
    const qm::held_population::HeldPopulation held(research, view);
    EXPECT_FALSE(held.held());
    EXPECT_EQ(view.sql, chain);
}

}  // namespace spot_panels_test
