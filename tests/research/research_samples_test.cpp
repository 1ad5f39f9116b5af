// Research sample pages (histories newest first with their research
// decisions, the 500-row bound, paging and review summaries), the navigation
// snapshot, and the earlier-holding preview over imported hands.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "prior_lines/prior_line_lines.hpp"
#include "research/research_fixture.hpp"
#include "support/error_text.hpp"

namespace research_samples_test {

using nlohmann::json;
using qm::stat_research::StatResearch;
using qm::testing::error_text;

// Runs research sample pages, the navigation snapshot and the earlier-holding preview against a
// database filled with imported hands. Tests import hands first, save a statistic over their
// decisions, and send its id and version as the request. A new research object is built for each
// request, so state carries over only through the database. Totals are compared with known hands
// or with a direct SQL count. The preview tests reuse the same helpers and add one hand whose
// earlier holding is known.
class ResearchSamples : public qm::testing::ResearchStore {
protected:
    // The four-player hand at `time`; its row id.
    int64_t import_at(const std::string& hand_id, const std::string& time) {
        json hand = qm::testing::four_player_hand(hand_id);
        hand["timestamp"] = time;
        return import_one(hand);
    }

    // The kinds choose the opportunities, and a raise is the hit. With only raise given, each
    // opportunity is also a hit; with all six kinds, folds and calls count as opportunities
    // without being hits. Tests call this repeatedly in one store, so saving the same definition
    // again has to succeed.
    json decision_statistic(const json& kinds) {
        qm::analytics::Analytics engine(db());
        return engine.save_definition({{"name", "Decisions"},
                                       {"source", "decision"},
                                       {"families", {"draw"}},
                                       {"opportunity", {{"field", "kind"}, {"op", "in"}, {"value", kinds}}},
                                       {"hit", {{"field", "kind"}, {"op", "in"}, {"value", {"raise"}}}}});
    }
    json raises() { return question(decision_statistic({"raise"})); }
    json every_decision() {
        return question(decision_statistic({"fold", "check", "call", "bet", "raise", "draw"}));
    }
    // The request names the saved version beside the id, so it asks for exactly the definition
    // just stored.
    static json question(const json& saved) { return {{"statistic_id", saved["id"]}, {"version", saved["version"]}}; }

    // Errors are not caught here; callers that expect a refusal wrap the call in error_text.
    json page(const json& params, const qm::research_samples::SampleOptions& options = {}) {
        StatResearch research(db());
        return qm::research_samples::hands(research, params, options);
    }

    // A query that yields no value gives -1, which no COUNT(*) can equal, so a missing result
    // fails the comparison instead of passing as zero.
    int64_t count(const std::string& sql) { return store->db->query_int64(sql).value_or(-1); }
};

// Page order is kept, so comparing the result checks the sorting as well as which hands are
// present.
std::vector<int64_t> ids_of(const json& page) {
    std::vector<int64_t> out;
    for (const json& hand : page["hands"]) out.push_back(hand["id"].get<int64_t>());
    return out;
}

TEST_F(ResearchSamples, HistoriesComeNewestFirstWithTheirDecisionsInEventOrder) {
    // Import order is early, late, tied. Sorting by row id alone would put tied first, so the
    // expected late, tied, early shows that time is compared before row id.
    const int64_t early = import_at("3001", "2024-05-01T12:00:00Z");
    const int64_t late = import_at("3002", "2024-05-01T13:00:00Z");
    const int64_t tied = import_at("3003", "2024-05-01T12:00:00Z");
    const json params = raises();
    const json answer = page(params);
    EXPECT_EQ(answer["total"], 3);
    EXPECT_EQ(answer["decision_total"], 6);  // Ann and Dee raise in each hand
    // Equal times: the higher row id first.
    EXPECT_EQ(ids_of(answer), (std::vector<int64_t>{late, tied, early}));
    EXPECT_EQ(answer["decision_details_truncated"], false);
    // The request sent neither limit nor offset, so 25 and 0 are the defaults.
    EXPECT_EQ(answer["limit"], 25);
    EXPECT_EQ(answer["offset"], 0);
    EXPECT_EQ(answer["population"], "opportunities");
    EXPECT_EQ(answer["schema_version"], 1);

    const json& hand = answer["hands"][0];
    EXPECT_EQ(hand["hand_id"], "3002");
    EXPECT_EQ(hand["hero"], "Ann");
    EXPECT_TRUE(hand.contains("net") && hand.contains("tags") && hand.contains("variant_name")) << hand.dump();
    // The summary is added only on request, and these params do not set include_review.
    EXPECT_FALSE(hand.contains("review_summary"));
    const json& decisions = hand["research_decisions"];
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0]["player"], "Ann");
    EXPECT_EQ(decisions[1]["player"], "Dee");
    // Both rows belong to one hand, so a smaller event index means Ann acted before Dee.
    EXPECT_LT(decisions[0]["event_index"], decisions[1]["event_index"]);
    for (const json& decision : decisions) {
        EXPECT_EQ(decision["hand_row_id"], late);
        EXPECT_EQ(decision["kind"], "raise");
        // The engine's own columns stay private; the context is a document.
        for (const auto& [name, value] : decision.items()) {
            // A leading underscore marks an internal column. The two names checked next have no
            // such prefix, so each needs its own check.
            EXPECT_FALSE(name.starts_with("_")) << name;
            EXPECT_NE(name, "cashflow_big_blind");
            EXPECT_NE(name, "line_state");
        }
        EXPECT_TRUE(decision["context"].is_null() || decision["context"].is_object()) << decision["context"];
    }

    // One page further on, the totals still count the whole population.
    json second = params;
    // Over the order late, tied, early, offset 1 skips late and limit 1 stops after tied.
    second["limit"] = 1;
    second["offset"] = 1;
    const json middle = page(second);
    EXPECT_EQ(ids_of(middle), (std::vector<int64_t>{tied}));
    EXPECT_EQ(middle["total"], 3);
    EXPECT_EQ(middle["decision_total"], 6);

    // A selected root narrows the page to it.
    const json one = page(params, {.selected_anchor = {{"hand_row_id", early},
                                                       {"player", "Dee"},
                                                       {"event_index", decisions[1]["event_index"]}}});
    // The anchor names a hand, a player and an event. The event index was read from the later
    // hand, yet it fits the early one because both come from the same stock hand. Unlike paging,
    // the anchor reduces the totals too, from 3 hands and 6 decisions to 1 and 1.
    EXPECT_EQ(one["total"], 1);
    EXPECT_EQ(one["decision_total"], 1);
    ASSERT_EQ(ids_of(one), (std::vector<int64_t>{early}));
    ASSERT_EQ(one["hands"][0]["research_decisions"].size(), 1u);
    EXPECT_EQ(one["hands"][0]["research_decisions"][0]["player"], "Dee");
}

// One hand is imported, so the emptiness comes from the room filter and not from an empty
// database. The page still holds an empty array rather than null, which lets readers loop over it
// without a special case.
TEST_F(ResearchSamples, AnEmptyPopulationIsAnEmptyPage) {
    import_at("3001", "2024-05-01T12:00:00Z");
    json params = raises();
    params["room"] = "Nowhere";
    const json answer = page(params);
    EXPECT_EQ(answer["total"], 0);
    EXPECT_EQ(answer["decision_total"], 0);
    EXPECT_EQ(answer["hands"], json::array());
    EXPECT_EQ(answer["decision_details_truncated"], false);
}

TEST_F(ResearchSamples, APageAttachesAtMost500DecisionRows) {
    for (int i = 0; i < 30; ++i) {
        // The minute is padded to two digits, so i = 7 gives 12:07. Each hand is one minute newer
        // than the one before, which makes 4029 the newest and 4000 the oldest.
        import_at(std::to_string(4000 + i), "2024-05-01T12:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z");
    }
    // The expected total is counted straight from the facts table, so the test does not depend on
    // how many decisions the stock hand holds.
    const int64_t matching = count(
        "SELECT COUNT(*) FROM decision_facts WHERE kind IN ('fold','check','call','bet','raise','draw')");
    // The bound is exercised only when more than 500 rows match. With 30 equal hands that takes at
    // least 17 decisions each, since 30 times 16 is only 480.
    ASSERT_GT(matching, 500);
    json params = every_decision();
    // The highest allowed limit puts all 30 hands on one page, so only the row bound can cut
    // anything off.
    params["limit"] = 100;
    const json answer = page(params);
    // The bound applies to attached rows alone; both totals still describe the full population.
    EXPECT_EQ(answer["decision_total"], matching);
    EXPECT_EQ(answer["total"], 30);
    EXPECT_EQ(answer["decision_details_truncated"], true);
    std::size_t attached = 0;
    for (const json& hand : answer["hands"]) attached += hand["research_decisions"].size();
    EXPECT_EQ(attached, 500u);
    // The oldest histories lose their rows first.
    EXPECT_EQ(answer["hands"].back()["research_decisions"], json::array());
    EXPECT_EQ(answer["hands"][0]["hand_id"], "4029");

    // A page whose histories hold fewer rows attaches them all.
    params["limit"] = 2;
    const json small = page(params);
    EXPECT_EQ(small["decision_details_truncated"], false);
    // The 30 hands have the same events, so the division leaves no remainder and gives the row
    // count of one hand.
    const int64_t per_hand = matching / 30;
    EXPECT_EQ(small["hands"][0]["research_decisions"].size(), static_cast<std::size_t>(per_hand));
}

TEST_F(ResearchSamples, PagingControlsAndReviewSummaries) {
    import_at("3001", "2024-05-01T12:00:00Z");
    // The limits 0 and 101 lie just outside 1 to 100, and the large offset is one past its
    // maximum. Whole numbers sent as text are accepted, while the boolean true is refused instead
    // of being read as 1.
    const struct {
        const char* key;
        json value;
        std::string said;
    } controls[] = {
        {"limit", 101, "limit must be an integer between 1 and 100"},
        {"limit", 0, "limit must be an integer between 1 and 100"},
        {"limit", true, "limit must be an integer between 1 and 100"},
        {"limit", "25", "(no error)"},
        {"offset", 100000001, "offset must be an integer between 0 and 100000000"},
        {"offset", "3", "(no error)"},
    };
    for (const auto& c : controls) {
        // Fresh params for each case keep an earlier bad value from causing the next refusal.
        json params = raises();
        params[c.key] = c.value;
        EXPECT_EQ(error_text([&] { page(params); }), c.said) << c.key << " " << c.value;
    }
    // True, 1 and their text forms switch the summaries on. Other values, even the text yes, leave
    // them off without raising an error.
    const struct {
        json value;
        bool summaries;
    } reviews[] = {{true, true}, {1, true}, {"1", true}, {"true", true},
                   {false, false}, {0, false}, {"yes", false}, {"0", false}};
    for (const auto& c : reviews) {
        json params = raises();
        params["include_review"] = c.value;
        const json answer = page(params);
        // This stops the test before the next line indexes into an empty list.
        ASSERT_EQ(answer["hands"].size(), 1u);
        EXPECT_EQ(answer["hands"][0].contains("review_summary"), c.summaries) << c.value;
    }
}

TEST_F(ResearchSamples, ABucketNarrowsThePageAndNumericLiteralsAddTheirCoverage) {
    import_at("3001", "2024-05-01T12:00:00Z");
    json calls = every_decision();
    calls["dimension"] = "action";
    calls["bucket"] = "call";
    const json called = page(calls);
    // Only one hand is in the store, so the count over all call rows is also the count for this
    // page.
    EXPECT_EQ(called["decision_total"], count("SELECT COUNT(*) FROM decision_facts WHERE kind='call'"));
    EXPECT_EQ(called["bucket"], "call");
    for (const json& decision : called["hands"][0]["research_decisions"]) EXPECT_EQ(decision["kind"], "call");

    json stacked = raises();
    // A null upper end leaves the range open, so with a lower end of 0 both raises stay in. The
    // explicit array call makes this a list holding one object.
    stacked["numeric_constraints"] = json::array({{{"field", "actor_stack_bb"}, {"lower_bps", 0}, {"upper_bps", nullptr}}});
    const json answer = page(stacked);
    // A request without numeric constraints answers with schema version 1, as the first test
    // shows; adding them raises it to 2 and brings the coverage block.
    EXPECT_EQ(answer["schema_version"], 2);
    EXPECT_EQ(answer["numeric_constraints"], stacked["numeric_constraints"]);
    const json& coverage = answer["numeric_coverage"];
    // Both raises passed the intersections, and their stacks were recorded.
    EXPECT_EQ(coverage, (json{{"state", "ready"}, {"total_decisions", 2}, {"known_decisions", 2},
                              {"unavailable_decisions", 0}}));
    for (const json& hand : answer["hands"]) {
        for (const json& decision : hand["research_decisions"]) {
            EXPECT_EQ(decision["stack_depth"]["schema_version"], 1) << decision["stack_depth"];
            EXPECT_EQ(decision["stack_depth"]["basis"], "predecision_call_inclusive");
        }
    }
}

// The snapshot wrapper owns a transaction only when the caller holds none,
// and always rolls it back.
TEST_F(ResearchSamples, TheNavigationSnapshotOwnsOnlyItsOwnTransaction) {
    auto& connection = db();
    // Reports whether a transaction was open while the callback ran. The state has to be captured
    // inside the callback, because the wrapper may have closed its transaction by the time it
    // returns.
    const auto inside = [&](const json& params) {
        bool open = false;
        qm::research_samples::navigation_snapshot(connection, params, [&] {
            open = connection.in_transaction();
            return json();
        });
        return open;
    };
    // No selection, a selection of schema 1 and text that is not JSON all run without a
    // transaction, and the unreadable text raises no error here.
    EXPECT_FALSE(inside(json::object()));
    EXPECT_FALSE(inside({{"analysis_selection", {{"schema_version", 1}}}}));
    EXPECT_FALSE(inside({{"analysis_selection", "not json"}}));
    // A selection of schema 3 or 5 opens one, whether it arrives as an object or as JSON text.
    EXPECT_TRUE(inside({{"analysis_selection", {{"schema_version", 3}}}}));
    EXPECT_TRUE(inside({{"analysis_selection", R"({"schema_version":5})"}}));
    // The presence of the key decides, since even a null predicate opens a transaction.
    EXPECT_TRUE(inside({{"holding_predicate", nullptr}}));
    EXPECT_FALSE(connection.in_transaction());

    // A failing answer rolls its transaction back and passes the error on.
    EXPECT_EQ(error_text([&] {
                  // The body only throws, so its return type is spelled out; otherwise it would be
                  // deduced as void.
                  qm::research_samples::navigation_snapshot(connection, {{"holding_predicate", 1}}, [&]() -> json {
                      // SQLite rolls back schema changes too, so a table that is gone afterwards
                      // proves the rollback really happened.
                      connection.exec("CREATE TABLE scratch(x)");
                      throw std::runtime_error("stopped");
                  });
              }),
              "stopped");
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='scratch'"), 0);

    // A caller's transaction is kept open.
    connection.exec("BEGIN");
    // SQLite does not nest BEGIN, so the wrapper has to run inside the transaction that is already
    // open.
    EXPECT_TRUE(inside({{"holding_predicate", 1}}));
    EXPECT_TRUE(connection.in_transaction());
    // The test began this transaction, so the test must end it.
    connection.exec("ROLLBACK");

    // Through the sample page: admission refuses the malformed predicate, nothing stays open.
    json params = raises();
    // An empty object still counts as a present predicate, so this request takes the transaction
    // path before it is refused.
    params["holding_predicate"] = json::object();
    EXPECT_EQ(error_text([&] { page(params); }), "Holding expression requires its exact closed fields");
    EXPECT_FALSE(connection.in_transaction());
}

// Adds one hand with a known earlier holding and a complete request that the preview accepts.
// Tests copy that request and change what they need, so a refusal can be traced to the change.
class EarlierHoldingPreview : public ResearchSamples {
protected:
    // The game is the family, variant and ruleset of the imported hand, the pin is the classifier
    // for that game, and params is the accepted request built from both.
    json game, pin, params;

    // Dee is dealt her cards, calls, then raises; Ann raises first in.
    void SetUp() override {
        // The base set-up comes first, because the import and the queries below need the store.
        ResearchSamples::SetUp();
        json hand = qm::testing::four_player_hand();
        // Inserted as the third event, ahead of Dee's call, so her five cards are already known
        // when the earlier step is classified.
        hand["events"].insert(hand["events"].begin() + 2,
                              json{{"kind", "deal"}, {"actor", "Dee"}, {"cards", {"7d", "5c", "4h", "3s", "2d"}}});
        import_one(hand);
        // The game is read back from the stored facts rather than from the hand, so the request
        // uses the values the projections hold. One row is enough, as only one hand was imported.
        auto row = db().prepare("SELECT family,variant,ruleset_id FROM participant_facts LIMIT 1");
        ASSERT_TRUE(row.step());
        game = {{"family", row.column_text(0)}, {"variant", row.column_text(1)}, {"ruleset_id", row.column_text(2)}};
        pin = qm::holding_composition::pin_for(row.column_text(0), row.column_text(1), row.column_text(2));
        params = raises();
        params.update(game);
        // The line requires an earlier call by the player who raises. Dee meets it; Ann raised
        // first in and drops out, which leaves one decision out of two.
        params["prior_line"] = qm::testing::prior_line({qm::testing::betting_step("self", 0, {"call"})});
        params["preview_step"] = 0;
        params["preview_classifier"] = pin;
        // Read after the import, so it names the generation that the preview will find.
        params["expected_generation"] = qm::testing::meta(db(), "stat_research_generation");
    }

    json preview(const json& sent) {
        StatResearch research(db());
        return qm::research_samples::prior_holding_preview(research, sent);
    }
};

TEST_F(EarlierHoldingPreview, CountsTheKnownHoldingsOfTheEarlierStep) {
    const json answer = preview(params);
    EXPECT_EQ(answer["kind"], "prior_holding_choices");
    EXPECT_EQ(answer["schema_version"], 1);
    EXPECT_EQ(answer["preview_step"], 0);
    EXPECT_EQ(answer["holding_classifier"], pin);
    EXPECT_EQ(answer["prior_line"]["steps"].size(), 1u);
    // Only the length of the hash is checked, so a change to its input does not break this test.
    EXPECT_EQ(answer["line_hash"].get<std::string>().size(), 64u);
    // Only Dee called before her raise; her holding was dealt and known.
    EXPECT_EQ(answer["coverage"], (json{{"known", 1}, {"unknown", 0}, {"partial", 0}, {"pending_replacements", 0},
                                        {"calculating", 0}, {"unavailable", 0}}));
    EXPECT_EQ(answer["earlier_choices"], 1);
    EXPECT_EQ(answer["total_buckets"], 1);
    ASSERT_EQ(answer["choices"].size(), 1u);
    EXPECT_EQ(answer["choices"][0]["choices"], 1);
    // The bucket is checked against the pinned classifier instead of a literal, so the test does
    // not fix its layout.
    EXPECT_TRUE(qm::holding_composition::known_bucket(answer["choices"][0]["bucket"], pin));
    EXPECT_EQ(answer["unresolved_anchors"], (json{{"calculating", 0}, {"unavailable", 0}}));
    // No preview limit was sent, so 60 is the default. It is also the largest value allowed, since
    // 61 is refused below.
    EXPECT_EQ(answer["limit"], 60);
    EXPECT_EQ(answer["truncated"], false);
    EXPECT_FALSE(answer.contains("causal_wager_generation"));

    // Past the only bucket, the page is empty and not truncated.
    json later = params;
    // Offsets count from zero, so 1 is the first position past a single bucket.
    later["preview_offset"] = 1;
    const json empty = preview(later);
    EXPECT_EQ(empty["choices"], json::array());
    EXPECT_EQ(empty["total_buckets"], 1);
    EXPECT_EQ(empty["truncated"], false);
}

TEST_F(EarlierHoldingPreview, RefusesOpenOrUnboundedRequests) {
    json two_steps = params;
    two_steps["prior_line"] = qm::testing::prior_line(
        {qm::testing::betting_step("self", 0, {"call"}), qm::testing::betting_step("self", 0, {"call"})},
        {"later"});
    // Step 6 fails the index check itself, while step 1 is a valid index that only goes past this
    // one-step line, hence the two messages.
    const struct {
        const char* what;
        json change;
        std::string said;
    } cases[] = {
        {"an unknown key", {{"limit", 5}}, "Earlier choices require one closed historical root request"},
        {"a step out of range", {{"preview_step", 6}}, "Choose one exact earlier step index"},
        {"a step as text", {{"preview_step", "0"}}, "Choose one exact earlier step index"},
        {"a limit as text", {{"preview_limit", "10"}}, "Use bounded earlier-choice paging"},
        {"a limit of 61", {{"preview_limit", 61}}, "Use bounded earlier-choice paging"},
        {"a boolean offset", {{"preview_offset", true}}, "Use bounded earlier-choice paging"},
        {"the hits", {{"population", "hits"}}, "Earlier choices use the original opportunity population"},
        {"no generation", {{"expected_generation", nullptr}}, "Earlier choices require the exact current projection generation"},
        {"a step past the line", {{"preview_step", 1}}, "Choose a step in the admitted prior line"},
    };
    for (const auto& c : cases) {
        json sent = params;
        sent.update(c.change);
        // A null in the table stands for a missing field. The merge above would store the null, so
        // the key is removed to test its absence.
        if (c.change.contains("expected_generation")) sent.erase("expected_generation");
        EXPECT_EQ(error_text([&] { preview(sent); }), c.said) << c.what;
    }
    // Two steps have the indices 0 and 1, so 2 is refused and 1 is accepted.
    two_steps["preview_step"] = 2;
    EXPECT_EQ(error_text([&] { preview(two_steps); }), "Choose a step in the admitted prior line");
    two_steps["preview_step"] = 1;
    EXPECT_EQ(error_text([&] { preview(two_steps); }), "(no error)");
}

}  // namespace research_samples_test
