// Sequence-guarded lines compiled over the fixture hand "pl-four"
// (tests/fixtures/prior_lines/hands.json): occurrences, gap guards and
// checked-through rounds as states, witnesses and previews, with projection
// rows changed where a case needs other evidence.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prior_lines/compiled_line.hpp"
#include "prior_lines/prior_line_hands.hpp"
#include "prior_lines/prior_line_lines.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/prior_lines/line_sequence.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm {
namespace sequence_compiler_test {

using nlohmann::json;
using namespace testing;

// "pl-four" by event index: 2 Dee calls, 3 Ann raises, 4 Bob folds, 5 Cy
// calls, 6 Dee re-raises, 7 Ann folds, 8 Cy calls; round 1: 10 Cy and 11
// Dee draw, 12 Cy checks, 13 Dee bets, 14 Cy calls; round 2: 16 and 17
// draws, 18 Cy and 19 Dee check; round 3: 21 and 22 draws, 23 Cy and 24 Dee
// check. Only Cy and Dee are live after the opening round.
constexpr const char* FOUR = "pl-four";

json guard(json allowed = nullptr, bool no_raise = false) {
    return {{"allowed_actions", std::move(allowed)}, {"no_raise", no_raise}};
}

json bet_step(const std::string& actor, int round, json actions) {
    json step = betting_step(actor, round, std::move(actions));
    step["holding"] = nullptr;
    step["occurrence"] = "any";
    return step;
}

// One live opponent "villain" and the given steps, all gaps "later", with
// neutral guards unless the caller sets them. Without a step of its own the
// villain is named by a live clause at the anchor.
json line7(json steps, json rounds = json::array()) {
    json gaps = json::array(), guards = json::array(), occurrences = json::array(), clauses = json::array();
    bool acts = false;
    for (const json& step : steps) acts = acts || step["actor"] == "villain";
    if (!acts) clauses.push_back(bound_clause("anchor", "villain", {{"presence", "live"}}));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        occurrences.push_back("any");
        if (i > 0) {
            gaps.push_back("later");
            guards.push_back(guard());
        }
    }
    return {{"schema_version", 7},
            {"family", "draw"},
            {"actor_basis", "recorded_actor_v3"},
            {"bindings", {{{"role", "villain"}, {"basis", "prior_opponent"}, {"anchor_relation", "live"}}}},
            {"steps", std::move(steps)},
            {"gaps", std::move(gaps)},
            {"anchor_gap", "later"},
            {"holding_classifier", nullptr},
            {"opponent_groups", json::array()},
            {"bound_context", std::move(clauses)},
            {"sequence",
             {{"schema_version", 1},
              {"occurrences", std::move(occurrences)},
              {"gaps", std::move(guards)},
              {"anchor_gap", guard()},
              {"checked_through_rounds", std::move(rounds)}}}};
}

// Dee's bet in round 1 before the anchor, checking `rounds` through.
json dee_bets(json rounds = json::array()) { return line7({bet_step("villain", 1, {"bet"})}, std::move(rounds)); }

json with(json line, const json::json_pointer& at, json value) {
    line[at] = std::move(value);
    return line;
}

std::string on_four(const std::string& sql) {
    return sql + " hand_row_id=(SELECT id FROM hands WHERE hand_id='pl-four')";
}

// `player`'s starting stack set so that exactly `left` remains before
// round 2's first check.
std::string chips_left(const std::string& player, int64_t left) {
    return on_four("UPDATE participant_facts SET data=json_set(data,'$.starting_stack'," + std::to_string(left) +
                   "+(SELECT COALESCE(SUM(CASE WHEN t.kind='return' THEN -t.amount ELSE t.amount END),0) FROM "
                   "causal_wager_transitions t WHERE t.hand_row_id=participant_facts.hand_row_id AND t.player='" +
                   player + "' AND t.event_index<18)) WHERE player='" + player + "' AND");
}

const std::string QUEUED =
    "INSERT INTO causal_wager_pending(hand_row_id,revision) SELECT id,1 FROM hands WHERE hand_id='pl-four'";

class SequenceLines : public ::testing::Test {
protected:
    void SetUp() override { load_prior_line_hands(store); }

    int64_t state(const json& line, int64_t anchor) {
        const auto result = compiled_value(*store.db, line, FOUR, anchor, false);
        const auto* number = std::get_if<int64_t>(&result);
        return number ? *number : -1;
    }
    json witness(const json& line, int64_t anchor) {
        const std::string text = text_of(compiled_value(*store.db, line, FOUR, anchor, true));
        return text == "<null>" ? json() : json::parse(text);
    }

    struct Case {
        const char* what;
        json line;
        int64_t anchor;
        int64_t expected;
        std::string damage = "";
    };
    // Each case under its own changes, rolled back after. A matching state
    // must come with a witness, and only then.
    void expect_states(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            store.db->exec("SAVEPOINT damage");
            if (!c.damage.empty()) store.db->exec(c.damage);
            EXPECT_EQ(state(c.line, c.anchor), c.expected) << c.what;
            EXPECT_EQ(witness(c.line, c.anchor).is_object(), c.expected == 1) << c.what;
            store.db->exec("ROLLBACK TO damage; RELEASE damage");
        }
    }

    TempDir dir;
    store::Store store{dir.file("hands.sqlite3"), nullptr, false};
};

TEST_F(SequenceLines, CheckedThroughRoundsDecideTheState) {
    // Bob stays live through round 2 without ever checking.
    const std::string bob_live = on_four(
        "UPDATE line_prefix_events SET live_players=json_insert(live_players,'$[#]','Bob') WHERE event_index IN "
        "(18,19) AND");
    // Dee's check becomes no betting decision: Cy's is the round's only one.
    const std::string one_check = on_four("UPDATE line_prefix_events SET kind='draw' WHERE event_index=19 AND");
    expect_states({
        {"no round to check", dee_bets(), 23, 1},
        {"a bet in the round", dee_bets({1}), 23, 0},
        {"a bet in the round, whatever the ledger", dee_bets({1}), 23, 0, QUEUED},
        {"checked by two before the anchor", dee_bets({2}), 23, 1},
        {"one round fails, the other holds", dee_bets({1, 2}), 23, 0},
        {"still open at the anchor", dee_bets({2}), 18, 3},
        {"a round after the anchor's", dee_bets({3}), 23, 3},
        {"the ledger queued", dee_bets({2}), 23, 2, QUEUED},
        {"the ledger unavailable", dee_bets({2}), 23, 3,
         on_four("UPDATE causal_wager_hands SET state='unavailable' WHERE")},
        {"a live non-checker with chips", dee_bets({2}), 23, 3, bob_live},
        {"a live non-checker with one chip", dee_bets({2}), 23, 3, bob_live + "; " + chips_left("Bob", 1)},
        {"a live non-checker exempt at exactly 0 chips", dee_bets({2}), 23, 1, bob_live + "; " + chips_left("Bob", 0)},
        {"one check, the other live player with chips", dee_bets({2}), 23, 3, one_check},
        {"one check, the other live player all-in", dee_bets({2}), 23, 0, one_check + "; " + chips_left("Dee", 0)},
    });
}

TEST_F(SequenceLines, OccurrencesFilterStepsAndMaskOpenRounds) {
    const auto occurring = [](json step, const char* occurrence) {
        json line = line7({std::move(step)});
        line["sequence"]["occurrences"] = {occurrence};
        return line;
    };
    const json first_bet = occurring(bet_step("villain", 1, {"bet"}), "first_actor_betting_in_round");
    const json last_bet = occurring(bet_step("villain", 1, {"bet"}), "last_actor_betting_in_round");
    // Dee called (2) before her re-raise (6); Ann's raise (3) was her first
    // but she is not live at the anchor.
    const json first_raise = occurring(bet_step("villain", 0, {"raise"}), "first_actor_betting_in_round");
    const json last_raise = occurring(bet_step("villain", 0, {"raise"}), "last_actor_betting_in_round");
    // Cy's calls at 5 and 8: only the second is his last of the round.
    const json own_last_call = occurring(bet_step("self", 0, {"call"}), "last_actor_betting_in_round");
    expect_states({
        {"Dee's bet opens her round 1", first_bet, 23, 1},
        {"Dee's re-raise follows her call", first_raise, 23, 0},
        {"Dee's re-raise is her last opening decision", last_raise, 23, 1},
        {"Dee's bet is her last of a closed round", last_bet, 23, 1},
        {"a last decision in the anchor's own round", last_bet, 14, 3},
    });
    EXPECT_EQ(witness(own_last_call, 23)["steps"][0]["event_index"], 8);
}

TEST_F(SequenceLines, GuardsJudgeEachJoinBeforeItIsMerged) {
    // The opponent's raise, then the subject's call, in the opening round.
    const json raise_call = line7({bet_step("villain", 0, {"raise"}), bet_step("self", 0, {"call"})});
    const auto gap = [&](json value) { return with(raise_call, "/sequence/gaps/0"_json_pointer, std::move(value)); };
    const auto anchor = [](json line, json value) {
        return with(std::move(line), "/sequence/anchor_gap"_json_pointer, std::move(value));
    };
    // Cy called at 5 and at 8; only after 8 is there no raise before the
    // anchor 14, so the guard must keep the later candidate.
    const json own_call = line7({bet_step("self", 0, {"call"})});
    expect_states({
        {"Ann's fold lies between Dee's raise and Cy's call", gap(guard({"fold"})), 23, 1},
        {"nothing may lie between", gap(guard(json::array())), 23, 0},
        {"no raise between the raise and the call", gap(guard(nullptr, true)), 23, 1},
        {"draws and checks up to the anchor", anchor(dee_bets(), guard({"check", "call", "draw"})), 23, 1},
        {"the draws are recorded choices", anchor(dee_bets(), guard({"check", "call"})), 23, 0},
        {"a raise before the anchor after the first call only", anchor(own_call, guard(nullptr, true)), 14, 1},
        {"the only candidate has a raise after it", anchor(own_call, guard(nullptr, true)), 8, 0},
        {"the same without the guard", own_call, 8, 1},
    });
    EXPECT_EQ(witness(anchor(own_call, guard(nullptr, true)), 14)["steps"][0]["event_index"], 8);
}

TEST_F(SequenceLines, TheWitnessCarriesTheRoundEvidence) {
    const json line = dee_bets({2});
    const json chosen = witness(line, 23);
    ASSERT_TRUE(chosen.is_object());
    const json clean = line_sequence::normalize_line(line);
    EXPECT_EQ(chosen["schema_version"], 7);
    EXPECT_EQ(chosen["line_hash"], hud_manifest::canonical_hash(clean));
    EXPECT_EQ(chosen["sequence"], clean["sequence"]);
    EXPECT_EQ(chosen["bindings"][0]["player"], "Dee");
    EXPECT_EQ(chosen["steps"][0]["event_index"], 13);
    EXPECT_EQ(chosen["sequence_evidence"],
              json({{"knowledge_basis", "closed_round_before_anchor"},
                    {"anchor_event_index", 23},
                    {"checked_through_rounds",
                     {{{"round", 2},
                       {"state", "known"},
                       {"checks", {{{"player", "Cy"}, {"event_index", 18}}, {{"player", "Dee"}, {"event_index", 19}}}},
                       {"all_in_exemptions", json::array()}}}}}));
    // Checked-through rounds read money: the generation and empty price
    // and bound stack lists come with them.
    EXPECT_TRUE(chosen["causal_wager_generation"].is_string());
    EXPECT_EQ(chosen["stack_basis"], "initial_stack_plus_certified_earlier_money_transitions");
    EXPECT_EQ(chosen["wager_proof_refs"], json::array());
    EXPECT_EQ(chosen["stack_proof_refs"], json::array());

    const json& refs = chosen["round_stack_proof_refs"];
    ASSERT_EQ(refs.size(), 2u);
    const auto ledger = [&](const std::string& sql) { return query(*store.db, on_four(sql))[0][0]; };
    const auto last_before = ledger("SELECT MAX(event_index) FROM causal_wager_transitions WHERE event_index<18 AND");
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const json& ref = refs[i];
        const std::string player = i == 0 ? "Cy" : "Dee";
        EXPECT_EQ(ref["round"], 2);
        EXPECT_EQ(ref["frame_player"], "Cy");
        EXPECT_EQ(ref["frame_event_index"], 18);
        EXPECT_EQ(ref["player"], player);
        const auto paid = ledger("SELECT SUM(amount) FROM causal_wager_transitions WHERE player='" + player +
                                 "' AND kind<>'return' AND event_index<18 AND");
        ASSERT_GT(std::get<int64_t>(paid), 0);
        EXPECT_EQ(ref["stack"], ref["starting_stack"].get<int64_t>() - std::get<int64_t>(paid)) << player;
        EXPECT_EQ(ref["transition_end"], std::get<int64_t>(last_before));
        EXPECT_EQ(ref["prefix_sha256"],
                  text_of(ledger("SELECT transition_sha256 FROM causal_wager_transitions WHERE event_index=" +
                                 std::to_string(std::get<int64_t>(last_before)) + " AND")));
        EXPECT_EQ(ref["proof_rows_sha256"], text_of(ledger("SELECT proof_rows_sha256 FROM causal_wager_hands WHERE")));
    }

    // Bob, live and all-in at round 2, is exempt and proved like the rest.
    store.db->exec(on_four("UPDATE line_prefix_events SET live_players=json_insert(live_players,'$[#]','Bob') WHERE "
                           "event_index IN (18,19) AND") +
                   "; " + chips_left("Bob", 0));
    const json exempt = witness(line, 23);
    ASSERT_TRUE(exempt.is_object());
    EXPECT_EQ(exempt["sequence_evidence"]["checked_through_rounds"][0]["all_in_exemptions"], json({"Bob"}));
    ASSERT_EQ(exempt["round_stack_proof_refs"].size(), 3u);
    EXPECT_EQ(exempt["round_stack_proof_refs"][0]["player"], "Bob");
    EXPECT_EQ(exempt["round_stack_proof_refs"][0]["stack"], 0);

    // Without rounds the evidence is empty and no money is read.
    const json plain = witness(dee_bets(), 23);
    EXPECT_EQ(plain["sequence_evidence"]["checked_through_rounds"], json::array());
    EXPECT_EQ(plain["round_stack_proof_refs"], json::array());
    EXPECT_FALSE(plain.contains("causal_wager_generation"));
}

TEST_F(SequenceLines, StagesKeepTheBoundOrderAndAddTheGuardsInPlace) {
    json line = line7({bet_step("villain", 0, {"raise"}), bet_step("self", 0, {"call"})}, {2});
    line["sequence"]["occurrences"] = {"last_actor_betting_in_round", "any"};
    line["sequence"]["gaps"][0] = guard({"fold"});
    std::vector<core::SqlValue> args;
    const std::string sql = prior_lines::compile(line, args);
    std::size_t at = 0;
    for (const char* stage :
         {"(WITH line_wager_header AS ", ",line_anchor AS ", ",line_stream AS ", ",line_step_0 AS ",
          ",line_step_1 AS ", ",line_accounts AS (", ",line_role_0 AS (", ",line_front_0 AS (", ",line_front_1 AS (",
          ",line_front_2 AS (", ",sequence_round_first_2 AS (", ",sequence_round_roster_2 AS (",
          ",sequence_round_checks_2 AS (", ",sequence_round_state_2 AS ("}) {
        const std::size_t found = sql.find(stage, at);
        ASSERT_NE(found, std::string::npos) << stage;
        at = found + 1;
    }
    const std::string marker = "WHEN COALESCE(a.phase,a.betting_round)<=2 THEN 3";
    ASSERT_NE(sql.find(marker), std::string::npos);
    EXPECT_EQ(sql.find(marker, sql.find(marker) + 1), std::string::npos);
    // The gap guard is a join condition of the second frontier, before its
    // grouping, which merges the guarded masks.
    const std::size_t front = sql.find(",line_front_2 AS (");
    const std::string stage = sql.substr(front, sql.find(",sequence_round_first_2", front) - front);
    const std::size_t grouped = stage.find(" GROUP BY ");
    ASSERT_NE(grouped, std::string::npos);
    EXPECT_LT(stage.find("g.kind NOT IN ('fold')"), grouped);
    EXPECT_LT(stage.find("d.sequence_mask"), grouped);
    EXPECT_EQ(stage.find("d.line_mask"), std::string::npos);
    EXPECT_EQ(static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')), args.size());
}

TEST_F(SequenceLines, ThePreviewMasksTargetsByTheGuards) {
    const auto game = query(*store.db, "SELECT family,variant,ruleset_id FROM hands WHERE hand_id='pl-four'");
    const json pin = holding_composition::pin_for(std::get<std::string>(game[0][0]), std::get<std::string>(game[0][1]),
                                                  std::get<std::string>(game[0][2]));
    const auto preview = [&](const json& line, int64_t anchor) {
        std::vector<core::SqlValue> args;
        const std::string sql = prior_lines::preview_json_sql(line, args, 0, pin);
        auto select = store.db->prepare("SELECT " + sql +
                                        " FROM decision_facts sample_event JOIN hands h ON h.id=sample_event.hand_row_id"
                                        " WHERE h.hand_id='pl-four' AND sample_event.event_index=?");
        int at = 1;
        for (const auto& arg : args) select.bind(at++, arg);
        select.bind(at, anchor);
        EXPECT_TRUE(select.step());
        return json::parse(text_of(select.column_value(0)));
    };
    json last_bet = dee_bets();
    last_bet["sequence"]["occurrences"] = {"last_actor_betting_in_round"};
    // Closed before the anchor, the bet is a certain target; in the
    // anchor's own open round it stays unavailable.
    const json closed = preview(last_bet, 23);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["event_index"], 13);
    EXPECT_NE(closed[0]["proof_state"], "unavailable");
    const json open = preview(last_bet, 14);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["holding_state"], "unavailable");
    EXPECT_EQ(open[0]["proof_state"], "unavailable");
    // A round guard that removes the chain leaves no target.
    EXPECT_EQ(preview(dee_bets({1}), 23), json::array());

    std::vector<core::SqlValue> args;
    const json single = holding_composition::pin_for("draw", "deuce_single", "legacy.deuce_single.v1");
    EXPECT_EQ(error_text([&] { prior_lines::preview_json_sql(dee_bets({2}), args, 0, single); }),
              "Earlier holding preview exceeds the pinned game rounds or card count");
    EXPECT_EQ(error_text([&] { prior_lines::preview_json_sql(dee_bets(), args, 0, "pin"); }),
              "Earlier holding previews require the exact classifier object");
    json other_game = with(dee_bets(), "/holding_classifier"_json_pointer,
                           holding_composition::pin_for("draw", "five_card_draw", "legacy.five_card_draw.v1"));
    other_game["steps"][0]["holding"] = {{"mode", "composition"}, {"bucket", "Pair \u00b7 K"}};
    EXPECT_EQ(error_text([&] { prior_lines::preview_json_sql(other_game, args, 0, pin); }),
              "Earlier holding preview must preserve the admitted pure-draw line pin");
    EXPECT_EQ(error_text([&] { prior_lines::preview_json_sql(dee_bets(), args, 1, pin); }),
              "Choose an exact earlier step for the holding preview");
}

}  // namespace sequence_compiler_test
}  // namespace qm
