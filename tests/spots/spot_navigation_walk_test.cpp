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
#include "quill_mark/research/research_navigation.hpp"
#include "quill_mark/spots/spot_navigation.hpp"
#include "support/error_text.hpp"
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

class NavigationWalk : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;
    int64_t hand = 0;

    void SetUp() override {
        qm::research_navigation::install();
        store = qm::testing::store_with_hands(dir, json::array({qm::testing::four_player_hand()}));
        hand = qm::testing::row_id_of(*store, "2001");
        ASSERT_EQ(query(*store->db, "SELECT state FROM line_prefix_hands").size(), 1u);
        ASSERT_EQ(text_of(query(*store->db, "SELECT state FROM line_prefix_hands")[0][0]), "known");
    }

    nav::Engine engine() { return {*store->db, {}, ROOTS, {}}; }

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

TEST_F(NavigationWalk, AStreamBoundToAnEarlierVersionOfItsHandProvesNothing) {
    const int64_t raise = event("Ann", "raise");
    ASSERT_EQ(hop(READY, nav::ROUTES[2], "Ann", raise)[0], "none");
    // The hand's triggers would withdraw the stream at once; without them
    // only the proof's digest binding stands between the stream and the
    // changed hand, whose digest the proof reads from a read index.
    for (const auto& row : query(*store->db, "SELECT name FROM sqlite_schema WHERE type='trigger' AND tbl_name='hands'")) {
        store->db->exec("DROP TRIGGER \"" + text_of(row[0]) + "\"");
    }
    store->db->exec("UPDATE hands SET digest=digest||'0' WHERE id=" + std::to_string(hand));
    ASSERT_EQ(text_of(query(*store->db, "SELECT state FROM line_prefix_hands")[0][0]), "known");
    for (const nav::Route& route : nav::ROUTES) {
        EXPECT_EQ(hop(READY, route, "Ann", raise)[1], "source continuation unavailable") << route.operation;
    }
}

}  // namespace spot_navigation_walk_test

namespace spot_navigation_walk_test {

json stage(const json& path, const char* operation = nullptr, const char* scope = nullptr, const char* bucket = nullptr) {
    json out = {{"path", path}};
    if (operation != nullptr) out["via"] = {{"operation", operation}, {"scope", scope}, {"bucket", bucket}};
    return out;
}

json selection(int schema, const json& stages, const char* population = "opportunities") {
    return {{"schema_version", schema}, {"population", population}, {"stages", stages}};
}

json lineages_of(const json& view, const char* key) { return json::parse(view[key].get<std::string>()); }

TEST_F(NavigationWalk, ConvergingRootsKeepTheirLineagesAndStopBucketsEndThem) {
    // Cy's two calls before the draw both lead to Cy's draw of two.
    json view = view_of(selection(2, json::array({stage(json::array({{{"dimension", "action"}, {"bucket", "call"}}})),
                                                 stage(json::array(), "actor_next", "draw", "round 1 draw 2")})));
    nav::prepare(engine(), view, false, true);
    const json roots = lineages_of(view, "_navigation_roots_json");
    // The root path narrows the roots: every recorded call, none other.
    ASSERT_EQ(roots.size(), query(*store->db, "SELECT 1 FROM decision_facts WHERE kind='call'").size());
    for (const json& root : roots) {
        EXPECT_EQ(root["cursor_event"], root["root_event"]);
        EXPECT_EQ(root["subject_event"], root["root_event"]);
        EXPECT_EQ(root["steps"], "[]");
    }
    const json final = lineages_of(view, "_navigation_lineages_json");
    ASSERT_EQ(final.size(), 2u);
    const int64_t draw = event("Cy", "draw");
    EXPECT_EQ(final[0]["root_event"], event("Cy", "call", 0));
    EXPECT_EQ(final[1]["root_event"], event("Cy", "call", 1));
    for (const json& lineage : final) {
        EXPECT_EQ(lineage["player"], "Cy");
        EXPECT_EQ(lineage["subject_event"], draw);
        EXPECT_EQ(lineage["cursor_event"], draw);
        EXPECT_EQ(lineage["stopped"], 0);
        EXPECT_EQ(lineage["root_hit"], 0);
        const json steps = json::parse(lineage["steps"].get<std::string>());
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0]["state"], "found");
        EXPECT_EQ(steps[0]["from_cursor"], json({{"player", "Cy"}, {"event_index", lineage["root_event"]}}));
        EXPECT_EQ(steps[0]["subject_anchor"], json({{"player", "Cy"}, {"event_index", draw}}));
        EXPECT_EQ(steps[0]["events"], json::array({draw}));
    }
    EXPECT_EQ(view["_range_coverage"], json::array());

    // A stop bucket is a last stage: the lineages that followed it stay
    // where they were, stopped. Only Ann's fold comes after her own fold.
    json stopped = view_of(selection(2, json::array({stage(json::array(), nullptr), stage(json::array(), "faced_next",
                                                                                      "betting", "subject already folded")}),
                                     "misses"));
    nav::prepare(engine(), stopped);
    const json folded = lineages_of(stopped, "_navigation_lineages_json");
    ASSERT_EQ(folded.size(), 2u);  // Ann's and Bob's folds
    for (const json& lineage : folded) {
        EXPECT_EQ(lineage["stopped"], 1);
        EXPECT_EQ(lineage["cursor_event"], lineage["root_event"]);
        EXPECT_EQ(lineage["faced_known"], 0);
        EXPECT_EQ(lineage["steps"], "[]");
    }
}

TEST_F(NavigationWalk, EachHopIsOneStatementOverTheBoundLineagesAndAnInspectionEndsTheWalk) {
    const json ranges = json::array(
        {{{"target", {{"kind", "subject"}}}, {"dimension", "size_facing_pot"}, {"lower_bps", 0}, {"upper_bps", nullptr}}});
    json stages = json::array({stage(json::array()),
                               stage(json::array(), "actor_next", "betting", "round 0 call"),
                               stage(json::array(), "faced_next", "betting", "round 0 \u00b7 call")});
    stages[0]["size_ranges"] = json::array();
    stages[1]["size_ranges"] = ranges;
    stages[2]["size_ranges"] = json::array();
    for (const bool inspected : {false, true}) {
        SCOPED_TRACE(inspected);
        json view = view_of(selection(3, stages));
        if (inspected) view["size_range_inspection"] = {{"stage_index", 1}, {"state", "nonmatch"}};
        qm::testing::StatementTrace trace(*store->db);
        nav::prepare(engine(), view);
        // The roots once, then one statement per hop that ran; no hop reads
        // the Research chain again.
        EXPECT_EQ(trace.count("context_population"), 1u);
        EXPECT_EQ(trace.count("nav_hop"), inspected ? 1u : 2u);
        EXPECT_EQ(view["_range_coverage"].size(), 1u);
        // Preparing again does nothing.
        const std::size_t before = trace.sql.size();
        nav::prepare(engine(), view);
        EXPECT_EQ(trace.sql.size(), before);
    }
}

// The walk proves its hands once, at its roots, and its hops and stage
// conditions read those proofs: everything it keeps equals the road where
// each statement proves its own hands, with the stream proven and not.
TEST_F(NavigationWalk, HopsAndStageConditionsReadTheWalksProofsAsTheirOwn) {
    const json ranges = json::array(
        {{{"target", {{"kind", "subject"}}}, {"dimension", "size_facing_pot"}, {"lower_bps", 0}, {"upper_bps", nullptr}}});
    json stages = json::array({stage(json::array()),
                               stage(json::array(), "actor_next", "betting", "round 0 call"),
                               stage(json::array(), "faced_next", "betting", "round 0 \u00b7 call")});
    for (json& s : stages) s["size_ranges"] = ranges;
    for (const bool proven : {true, false}) {
        SCOPED_TRACE(proven);
        // A stream that no longer agrees with the decision facts.
        if (!proven) store->db->exec("UPDATE line_prefix_hands SET decision_count=decision_count+1");
        json walked = view_of(selection(3, stages));
        nav::prepare(engine(), walked, false, true);
        json alone = view_of(selection(3, stages));
        {
            const nav::ProveEveryStatement prove;
            nav::prepare(engine(), alone, false, true);
        }
        EXPECT_EQ(json::parse(walked["_navigation_proof_json"].get<std::string>()),
                  json({{std::to_string(hand), proven ? 1 : 0}}));
        EXPECT_FALSE(alone.contains("_navigation_proof_json"));
        for (const char* key : {"_navigation_roots_json", "_navigation_lineages_json", "_range_coverage"}) {
            EXPECT_EQ(walked[key], alone[key]) << key;
        }
        // The final statement's proof of the current hands.
        const auto final_proof = [&](const json& view) {
            const nav::Sql compiled = nav::compile(view);
            auto statement = store->db->prepare(std::string(ROOTS) + compiled.text +
                                                " SELECT hand_row_id,known FROM nav_proof ORDER BY 1");
            for (std::size_t i = 0; i < compiled.args.size(); ++i) {
                statement.bind(static_cast<int>(i + 1), compiled.args[i]);
            }
            json rows = json::array();
            while (statement.step()) rows.push_back({statement.column_int64(0), statement.column_int64(1)});
            return rows;
        };
        EXPECT_EQ(final_proof(walked), final_proof(alone));
    }
}

// A choice stream written by hand: the subject Ann acts at 0, then the
// opponents act `episode` times in round 0 before Ann's next choice.
std::string episode_bucket(int episode) {
    qm::core::Connection db(":memory:");
    db.exec("CREATE TABLE decision_facts(hand_row_id,player,event_index,kind);CREATE TABLE "
            "line_prefix_events(hand_row_id,player,event_index,kind,phase,betting_round,draw_count,live_players)");
    std::string rows = "(1,'Ann',0,'bet',NULL,0,NULL,'[\"Bob\",\"Cy\"]')";
    for (int i = 1; i <= episode; ++i) {
        rows += ",(1,'" + std::string(i % 2 ? "Bob" : "Cy") + "'," + std::to_string(i) + ",'raise',NULL,0,NULL,'[\"Ann\",\"" +
                (i % 2 ? "Cy" : "Bob") + "\"]')";
    }
    rows += ",(1,'Ann'," + std::to_string(episode + 1) + ",'call',NULL,0,NULL,'[\"Bob\",\"Cy\"]')";
    db.exec("INSERT INTO line_prefix_events VALUES " + rows);
    db.exec("INSERT INTO decision_facts SELECT hand_row_id,player,event_index,kind FROM line_prefix_events");
    auto select = db.prepare(
        "WITH src AS (SELECT 1 AS hand_row_id,'Ann' AS player,'Ann' AS cursor_player,0 AS cursor_event,0 AS "
        "subject_event),nav_proof AS (SELECT 1 AS hand_row_id,1 AS known)" +
        nav::transition_sql("src", "t", "faced_next", "betting") + " SELECT transition_bucket,child_cursor FROM t");
    EXPECT_TRUE(select.step());
    return select.column_text(0) + "@" + select.column_text(1);
}

TEST(NavigationEpisodes, AnOpponentEpisodeLongerThanSixtyFourActionsIsNotFollowed) {
    std::string sixty_four = "round 0 \u00b7 raise";
    for (int i = 1; i < 64; ++i) sixty_four += "+raise";
    EXPECT_EQ(episode_bucket(64), sixty_four + "@64");
    EXPECT_EQ(episode_bucket(65), std::string(nav::OVERFLOW) + "@0");
}

}  // namespace spot_navigation_walk_test

namespace spot_navigation_walk_test {

TEST_F(NavigationWalk, AMalformedStoredContextFailsTheWalkWhereTheLooseSchemasReadIt) {
    const json stages = json::array({stage(json::array({{{"dimension", "action"}, {"bucket", "call"}}})),
                                     stage(json::array(), "actor_next", "draw", "round 1 draw 2")});
    store->db->exec("UPDATE stat_research_decisions SET context='{\"broken' WHERE player='Cy' AND event_index=" +
                    std::to_string(event("Cy", "draw")));
    json loose = view_of(selection(2, stages));
    loose["ready"] = true;
    EXPECT_NE(qm::testing::error_text([&] { nav::prepare(engine(), loose); }).find("malformed JSON"), std::string::npos);

    // Schema 4 reads contexts strictly elsewhere; the guard leaves them be.
    json strict_stages = stages;
    for (json& s : strict_stages) {
        s["size_ranges"] = json::array();
        s["holding_conditions"] = json::array();
    }
    json strict = view_of(selection(4, strict_stages));
    strict["ready"] = true;
    nav::prepare(engine(), strict);
    EXPECT_EQ(lineages_of(strict, "_navigation_lineages_json").size(), 2u);
}

}  // namespace spot_navigation_walk_test
