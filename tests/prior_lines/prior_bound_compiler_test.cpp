// Bound-opponent lines compiled over the two small fixture hands
// (tests/fixtures/prior_lines/hands.json): identities, clause states and
// witnesses, with projection rows changed where a case needs other evidence.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prior_lines/compiled_line.hpp"
#include "prior_lines/prior_line_lines.hpp"
#include "prior_lines/prior_line_hands.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"

namespace qm {
namespace bound_compiler_test {

using nlohmann::json;
using namespace testing;

// Four-handed "pl-four" by event index: 2 Dee calls, 3 Ann raises, 4 Bob
// folds, 5 Cy calls, 6 Dee re-raises, 7 Ann folds, 8 Cy calls, 10 Cy draws
// two, 11 Dee draws one, 12 Cy checks, 13 Dee bets, 14 Cy calls.
constexpr const char* FOUR = "pl-four";

// Compiles a line, runs it at one anchor of one hand and reads back either its state or its
// witness. The store is new for each test, but within a test a change made outside expect_states
// stays in force for the checks after it.
class BoundLines : public ::testing::Test {
protected:
    void SetUp() override { load_prior_line_hands(store); }

    // `witness` picks the form of the answer: false gives the integer state, true the JSON text
    // naming the chosen accounts and events.
    core::SqlValue value(const json& line, const std::string& hand_id, int64_t event_index, bool witness) {
        return compiled_value(*store.db, line, hand_id, event_index, witness);
    }
    int64_t state(const json& line, int64_t anchor = 14, const std::string& hand_id = FOUR) {
        const auto result = value(line, hand_id, anchor, false);
        const auto* number = std::get_if<int64_t>(&result);
        // An answer that is not an integer becomes -1, which no case expects, so a NULL state
        // cannot pass as 0.
        return number ? *number : -1;
    }
    json witness(const json& line, int64_t anchor = 14, const std::string& hand_id = FOUR) {
        const std::string text = text_of(value(line, hand_id, anchor, true));
        // SQL NULL arrives as the text "<null>", which is not JSON. It is turned into a JSON null,
        // so tests can ask is_null() when no witness exists.
        return text == "<null>" ? json() : json::parse(text);
    }

    // The state of each case, each under its own changes rolled back after.
    struct Case {
        const char* what;
        json line;
        std::string damage;
        int64_t expected;
        // Event 14 is Cy's call, so by default Cy is the anchor's player and Ann, Bob and Dee are
        // the possible opponents. Anchor 13 makes Dee the player and Cy an opponent.
        int64_t anchor = 14;
        const char* hand = FOUR;
    };
    // Each case starts from the rows as they stood when the function was called, since its changes
    // are rolled back and the savepoint released before the next.
    void expect_states(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            store.db->exec("SAVEPOINT damage");
            if (!c.damage.empty()) store.db->exec(c.damage);
            EXPECT_EQ(state(c.line, c.anchor, c.hand), c.expected) << c.what;
            store.db->exec("ROLLBACK TO damage; RELEASE damage");
        }
    }

    TempDir dir;
    store::Store store{dir.file("hands.sqlite3"), nullptr, false};
};

json role(const std::string& name, const std::string& basis = "prior_opponent", const std::string& relation = "prior") {
    return {{"role", name}, {"basis", basis}, {"anchor_relation", relation}};
}

json bound_line(json bindings, json clauses, json steps = json::array(), const std::string& basis = "recorded_actor_v3") {
    json gaps = json::array();
    // Counting from 1 gives one gap fewer than there are steps: none for zero or one step, one for
    // two.
    for (std::size_t i = 1; i < steps.size(); ++i) gaps.push_back("later");
    return {{"schema_version", 6},      {"family", "draw"},           {"actor_basis", basis},
            {"bindings", bindings},     {"steps", steps},             {"gaps", gaps},
            {"anchor_gap", "later"},    {"holding_classifier", nullptr}, {"opponent_groups", json::array()},
            {"bound_context", clauses}};
}

// One opponent at the anchor under one clause.
json one(const json& changes, const std::string& basis = "prior_opponent", const std::string& relation = "prior") {
    return bound_line({role("opp", basis, relation)}, {bound_clause("anchor", "opp", changes)});
}

json step6(json step) {
    // Occurrence is a field of betting steps alone, so a draw step gets just the null holding.
    step["holding"] = nullptr;
    if (step["mode"] == "betting") step["occurrence"] = "any";
    return step;
}

std::string on_four(const std::string& sql) {
    return sql + " hand_row_id=(SELECT id FROM hands WHERE hand_id='pl-four')";
}

TEST_F(BoundLines, IdentitiesAreChosenOnceAsDistinctAccounts) {
    // Every role needs its own account: Ann, Bob and Dee are the three
    // accounts besides the anchor's player.
    const auto roles = [](int count) {
        // The range 0 to 63 admits every table this hand can have, so the clauses never decide the
        // result. What remains is whether each role finds an account of its own: three roles fit
        // Ann, Bob and Dee, a fourth finds nobody.
        json bindings = json::array(), clauses = json::array();
        for (int i = 0; i < count; ++i) {
            const std::string name = "r" + std::to_string(i);
            bindings.push_back(role(name));
            clauses.push_back(bound_clause("anchor", name, {{"table_opponents", {{"min", 0}, {"max", 63}}}}));
        }
        return bound_line(bindings, clauses);
    };
    const json three_bettor = one({{"presence", "live"}}, "opening_three_bettor");
    // Presence "any" keeps the caller whether live or folded, so the cases turn on which calls
    // count and not on who is left.
    const json caller = one({{"presence", "any"}, {"table_opponents", {{"min", 0}, {"max", 63}}}}, "opening_caller");
    // In the second three-bettor case event 6 is given to Ann, who had raised at 3 and folds at 7;
    // she is the three-bettor but not live, hence 0. In the last caller case Cy's call at 5 is
    // worth nothing and the call at 8 comes after the raise at 6, now Cy's own.
    expect_states({
        {"three roles, three accounts", roles(3), "", 1},
        {"four roles, three accounts", roles(4), "", 0},
        {"the three-bettor (Dee) is live", three_bettor, "", 1},
        {"the first raiser made the second raise too, and folded", three_bettor,
         on_four("UPDATE line_prefix_events SET player='Ann' WHERE event_index=6 AND"), 0},
        // The anchor's player Dee (13): Cy called at 5 and 8.
        {"a caller after the first raise", caller, "", 1, 13},
        {"only calls of positive amount count", caller,
         on_four("UPDATE line_prefix_events SET amount=0 WHERE event_index IN (5,8) AND"), 0, 13},
        {"a call after the caller's own raise does not count", caller,
         on_four("UPDATE line_prefix_events SET amount=0 WHERE event_index=5 AND") + "; " +
             on_four("UPDATE line_prefix_events SET player='Cy' WHERE event_index=6 AND"),
         0, 13},
    });
    EXPECT_EQ(witness(three_bettor)["bindings"][0]["player"], "Dee");
    EXPECT_EQ(witness(three_bettor)["bindings"][0]["selector"]["event_index"], 6);
    // This change and the one below are not rolled back. Ann now holds the second raise, so the
    // folded three-bettor is found, and event 6 is no longer Dee's for the caller check either.
    store.db->exec(on_four("UPDATE line_prefix_events SET player='Ann' WHERE event_index=6 AND"));
    EXPECT_EQ(witness(one({{"presence", "folded"}}, "opening_three_bettor"))["bindings"][0]["player"], "Ann");
    // With the call at 5 worth nothing, the call at 8 is the one left to identify Cy, and the
    // witness must name that event and not the earlier one.
    store.db->exec(on_four("UPDATE line_prefix_events SET amount=0 WHERE event_index=5 AND"));
    const json called = witness(caller, 13);
    EXPECT_EQ(called["bindings"][0]["player"], "Cy");
    EXPECT_EQ(called["bindings"][0]["selector"]["event_index"], 8);
}

// Besides 1 for met and 0 for not met, a clause can be 2 while the ledger is being calculated or 3
// when the evidence is unavailable. Lack of evidence must not read as 0, since that would count as
// a known miss.
TEST_F(BoundLines, ClausesAreThreeValued) {
    // Makes Dee's starting stack equal to what Dee put in before the anchor, so exactly 0 chips
    // are left at event 14. That is the boundary between actionable and all-in.
    const std::string all_in_stack =
        on_four("UPDATE participant_facts SET data=json_set(data,'$.starting_stack',(SELECT SUM(amount) FROM "
                "causal_wager_transitions t WHERE t.hand_row_id=participant_facts.hand_row_id AND t.player='Dee' AND "
                "t.event_index<14)) WHERE player='Dee' AND");
    // Dee becomes the small blind; without Ann's and Bob's rows only two
    // accounts remain.
    const std::string dee_small_blind =
        on_four("UPDATE line_prefix_events SET position='SB' WHERE player='Dee' AND") + "; " +
        on_four("UPDATE participant_facts SET position='SB' WHERE player='Dee' AND");
    // Starts from the small-blind change, so Dee holds the same seat in both position cases and
    // the number of accounts is the one difference. That alone turns Cy from in position to out of
    // position.
    const std::string heads_up =
        dee_small_blind + "; " + on_four("DELETE FROM line_prefix_events WHERE player IN ('Ann','Bob') AND");
    json dee_live = one({{"presence", "live"}});
    // The draw-history cases show the split: Dee drew one, so asking for two is a known miss (0),
    // but once event 11 is deleted the same question has no answer (3). Likewise a pending ledger
    // gives 2 and an unavailable one 3 for the same all-in clause.
    expect_states({
        {"someone folded", one({{"presence", "folded"}}), "", 1},
        {"someone is live", dee_live, "", 1},
        {"nobody else is live", dee_live, on_four("UPDATE line_prefix_events SET live_players='[\"Cy\"]' WHERE event_index=14 AND"), 0},
        {"heads-up at the anchor", one({{"table_opponents", {{"min", 1}, {"max", 1}}}}), "", 1},
        {"two or more live opponents", one({{"table_opponents", {{"min", 2}, {"max", 3}}}}), "", 0},
        {"Dee drew one", one({{"presence", "live"}, {"draw_history", {1}}}), "", 1},
        {"nobody live drew two", one({{"presence", "live"}, {"draw_history", {2}}}), "", 0},
        {"Dee's draw is missing: unavailable, not a miss", one({{"presence", "live"}, {"draw_history", {2}}}),
         on_four("DELETE FROM line_prefix_events WHERE event_index=11 AND"), 3},
        {"actionable with a known ledger", one({{"presence", "actionable"}}), "", 1},
        {"all-in with a known ledger and chips left", one({{"presence", "all_in"}}), "", 0},
        {"all-in while the ledger is calculating", one({{"presence", "all_in"}}),
         "INSERT INTO causal_wager_pending(hand_row_id,revision) SELECT id,1 FROM hands WHERE hand_id='pl-four'", 2},
        {"all-in with an unavailable ledger", one({{"presence", "all_in"}}),
         on_four("UPDATE causal_wager_hands SET state='unavailable' WHERE"), 3},
        {"all-in with exactly 0 chips left", one({{"presence", "all_in"}}), all_in_stack, 1},
        {"the hero is never an opponent here", one({{"hero", true}}), "", 0},
        {"a non-hero opponent", one({{"hero", false}}), "", 1},
        {"an unknown hero", one({{"hero", false}}), "UPDATE hands SET hero=NULL", 3},
        // Heads-up the small blind acts last after the draw, so the big
        // blind is out of position; with more accounts it acts first.
        {"in position with four accounts", one({{"relative_position", "ip"}, {"opponent_position", "SB"}}),
         dee_small_blind, 1},
        {"out of position heads-up", one({{"relative_position", "oop"}, {"opponent_position", "SB"}}), heads_up, 1},
        {"not in position heads-up", one({{"relative_position", "ip"}, {"opponent_position", "SB"}}), heads_up, 0},
    });
}

TEST_F(BoundLines, StepsKeepTheirBoundOpponentAndTheWitnessNamesIt) {
    // "opp" raised in the opening round, then bet into the anchor's player:
    // only Dee did both; Ann's raise never reaches a bet of her own.
    const json line = bound_line({role("opp", "prior_opponent", "live")}, {bound_clause(0, "opp", {{"presence", "live"}})},
                                 {step6(betting_step("opp", 0, {"raise"})), step6(betting_step("opp", 1, {"bet"}))});
    EXPECT_EQ(state(line), 1);
    const json chosen = witness(line);
    // Stops the test before the lookups below if no witness came back, as they would be reading
    // members of a null.
    ASSERT_TRUE(chosen.is_object());
    EXPECT_EQ(chosen["schema_version"], 6);
    EXPECT_EQ(chosen["bindings"][0]["player"], "Dee");
    EXPECT_EQ(chosen["steps"][0]["event_index"], 6);
    EXPECT_EQ(chosen["steps"][1]["event_index"], 13);
    EXPECT_EQ(chosen["steps"][1]["knowledge_basis"], "before_selected_event");
    EXPECT_FALSE(chosen.contains("stack_proof_refs"));
    std::vector<std::string> keys;
    // The plain json type sorts its keys, so the text is parsed again with ordered_json to see the
    // order in which the SQL wrote them.
    const auto ordered = nlohmann::ordered_json::parse(text_of(value(line, FOUR, 14, true)));
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    const std::vector<std::string> expected = {"schema_version", "representative", "line_hash", "anchor_event_index",
                                               "actor_basis", "source_digest", "knowledge_basis", "bound_context",
                                               "bindings", "steps", "opponent_group_matches"};
    EXPECT_EQ(keys, expected);
    // A frame where the bound opponent had folded drops the chain.
    json folded = line;
    // The clause is judged at step 0, where Dee raises at event 6 and is plainly still in the
    // hand. The steps themselves still match, so the 0 comes from the clause alone, and without a
    // match there is no witness.
    folded["bound_context"][0]["presence"] = "folded";
    EXPECT_EQ(state(folded), 0);
    EXPECT_TRUE(witness(folded).is_null());
}

TEST_F(BoundLines, AnAllInClauseCarriesItsStackReference) {
    const json line = one({{"presence", "actionable"}});
    const json chosen = witness(line);
    ASSERT_TRUE(chosen.is_object());
    EXPECT_EQ(chosen["stack_basis"], "initial_stack_plus_certified_earlier_money_transitions");
    EXPECT_EQ(chosen["wager_proof_refs"], json::array());
    // One money clause gives one reference. Stopping here on another size keeps the index below in
    // range.
    ASSERT_EQ(chosen["stack_proof_refs"].size(), 1u);
    const json& ref = chosen["stack_proof_refs"][0];
    EXPECT_EQ(ref["role"], "opp");
    EXPECT_EQ(ref["at"], "anchor");
    EXPECT_EQ(ref["frame_event_index"], 14);
    EXPECT_EQ(ref["frame_player"], "Cy");
    EXPECT_EQ(ref["player"], "Dee");
    // Recomputes the payments straight from the ledger, so the expected stack does not depend on
    // the compiled SQL. If Dee started with 100 and paid 30 before event 14, the reference must
    // say 70.
    const auto paid = query(*store.db, on_four("SELECT SUM(amount) FROM causal_wager_transitions "
                                               "WHERE player='Dee' AND kind<>'return' AND event_index<14 AND"));
    // With nothing paid the stack would equal the starting stack, and the check below could pass
    // without any subtraction taking place.
    ASSERT_GT(std::get<int64_t>(paid[0][0]), 0);
    EXPECT_EQ(ref["stack"], ref["starting_stack"].get<int64_t>() - std::get<int64_t>(paid[0][0]));
    // The end of the money evidence is the last transition before the anchor by whichever player,
    // not the last one of Dee's.
    EXPECT_EQ(ref["transition_end"], std::get<int64_t>(query(*store.db, on_four("SELECT MAX(event_index) FROM "
                                                                                 "causal_wager_transitions WHERE "
                                                                                 "event_index<14 AND"))[0][0]));
    EXPECT_EQ(chosen["causal_wager_generation"].is_string(), true);
}

TEST_F(BoundLines, StagesComeInTheirFixedOrderAndShape) {
    // A money clause puts the ledger header first even under the recorded
    // basis; every bound stage follows the candidate stages.
    const json line = bound_line({role("opp", "opening_first_raiser")}, {bound_clause(1, "opp", {{"presence", "all_in"}})},
                                 {step6(betting_step("opp", 0, {"raise"})), step6(betting_step("self", 0, {"call"}))});
    // compile appends the values to bind here while it writes the SQL, so text and arguments must
    // be kept together and in order.
    std::vector<core::SqlValue> args;
    const std::string sql = prior_lines::compile(line, args);
    std::size_t at = 0;
    for (const char* stage : {"(WITH line_wager_header AS ", ",line_anchor AS ", ",line_stream AS ",
                              ",line_opening_roles AS ", ",line_step_0 AS ", ",line_step_1 AS ", ",line_accounts AS (",
                              ",line_role_0 AS (", ",line_front_0 AS (", ",line_front_1 AS (", ",line_front_2 AS ("}) {
        // The search goes on just after the previous hit, so a stage found earlier in the text
        // than its predecessor counts as absent.
        const std::size_t found = sql.find(stage, at);
        ASSERT_NE(found, std::string::npos) << stage;
        at = found + 1;
    }
    // A step frontier reads the candidate's mask as d.line_mask, its clause
    // terms included, before it groups.
    const std::size_t front = sql.find(",line_front_2 AS (");
    // Cuts out the last frontier from its name up to its final select, so the checks below look at
    // this stage and not at an equal term elsewhere. Three frontiers go with two steps, and the
    // clause at step 1 has its ledger terms in the last one.
    const std::string stage = sql.substr(front, sql.find(" SELECT CASE", front) - front);
    const std::size_t grouped = stage.find(" GROUP BY ");
    ASSERT_NE(grouped, std::string::npos);
    // find returns the largest possible value when the term is absent, so this comparison fails
    // for a lost mask term as well as for one placed after the grouping.
    EXPECT_LT(stage.find("d.line_mask"), grouped);
    EXPECT_LT(stage.find("causal_wager_transitions"), grouped);
    // Only the candidate stages bind values; role names stay literals.
    EXPECT_EQ(static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')), args.size());
    EXPECT_EQ(sql.find("opp AS"), std::string::npos);
}

TEST_F(BoundLines, ThePreviewListsTheStepsPossibleDecisions) {
    const json line = bound_line({role("opp", "prior_opponent", "live")}, json::array(),
                                 {step6(betting_step("opp", 0, {"raise"})), step6(betting_step("opp", 1, {"bet"}))});
    // The pin is built from the hand's own family, variant and ruleset, so the holding preview
    // classifies the cards under the game that was actually played.
    const auto game = query(*store.db, "SELECT family,variant,ruleset_id FROM hands WHERE hand_id='pl-four'");
    const json pin = holding_composition::pin_for(std::get<std::string>(game[0][0]), std::get<std::string>(game[0][1]),
                                                  std::get<std::string>(game[0][2]));
    const auto preview = [&](const json& step, const json& classifier) {
        std::vector<core::SqlValue> args;
        const std::string sql = prior_lines::preview_json_sql(line, args, step, classifier);
        auto select = store.db->prepare("SELECT " + sql +
                                        " FROM decision_facts sample_event JOIN hands h ON h.id=sample_event.hand_row_id"
                                        " WHERE h.hand_id='pl-four' AND sample_event.event_index=14");
        // SQLite numbers parameters from 1 while the vector starts at 0. The anchor is written
        // into the query as a literal, so the preview's values are the first and only ones to
        // bind.
        for (std::size_t i = 0; i < args.size(); ++i) select.bind(static_cast<int>(i + 1), args[i]);
        EXPECT_TRUE(select.step());
        return json::parse(text_of(select.column_value(0)));
    };
    // Only Dee's re-raise (6) continues to a bet of the same account; Ann's
    // raise (3) does not.
    const json targets = preview(0, pin);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0]["player"], "Dee");
    EXPECT_EQ(targets[0]["event_index"], 6);
    // The line has steps 0 and 1, so 2 is the first index past its end.
    EXPECT_EQ(error_text([&] { preview(2, pin); }), "Choose an exact earlier step for the holding preview");
    std::vector<core::SqlValue> args;
    EXPECT_EQ(error_text([&] {
                  prior_lines::preview_json_sql(
                      {{"schema_version", 6}}, args, 0, pin);
              }),
              "Prior-line schema6 requires pure draw, at most four named opponents and at most six prior steps");
    // The preview asks for step 0, which lies in the opening round, yet the line is refused: round
    // 2 of step 1 goes beyond the pinned single-draw game, and the rounds of the whole line must
    // fit the pin.
    json late = line;
    late["steps"][1]["round"] = 2;
    EXPECT_EQ(error_text([&] {
                  prior_lines::preview_json_sql(late, args, 0,
                                                holding_composition::pin_for("draw", "deuce_single", "legacy.deuce_single.v1"));
              }),
              "Earlier holding preview exceeds the pinned game rounds or card count");
}

}  // namespace bound_compiler_test
}  // namespace qm
