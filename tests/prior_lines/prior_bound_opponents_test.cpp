// Bound-opponent lines: the record, its refusals in order, and its stored
// order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/professional_context.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_bound_opponents.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "prior_line_lines.hpp"
#include "support/opponent_group_captures.hpp"

namespace bound_record_test {

using nlohmann::json;
namespace bo = qm::prior_bound_opponents;
using qm::testing::betting_step;
using qm::testing::normalize_outcome;
using qm::testing::bound_clause;

// Shared step builders make the general shape; this adds what the schema-6 line here carries: a
// null holding on each step, and an occurrence on betting steps alone, because a draw step with an
// occurrence is refused.
json step6(json step) {
    step["holding"] = nullptr;
    if (step["mode"] == "betting") step["occurrence"] = "any";
    return step;
}

// "villain" opened the pot and the subject called its raise.
json line6() {
    // The role name appears in three places: the binding, the actor of step 0 and the facing actor
    // of step 1. A case that changes one must keep the other two in step, or it fails for a
    // different reason than the one it names. Two steps take one gap between them.
    return {{"schema_version", 6},
            {"family", "draw"},
            {"actor_basis", "recorded_actor_v3"},
            {"bindings", {{{"role", "villain"}, {"basis", "original_opener"}, {"anchor_relation", "live"}}}},
            {"steps",
             {step6(betting_step("villain", 0, {"raise"})),
              step6(betting_step("self", 0, {"call"}, "positive", "villain"))}},
            {"gaps", {"later"}},
            {"anchor_gap", "later"},
            {"holding_classifier", nullptr},
            {"opponent_groups", json::array()},
            {"bound_context", json::array()}};
}

// Steps and gaps are emptied together, and anchor_gap keeps its value "later", since a root-only
// line with any other anchor gap is refused. The villain binding stays declared, so the clauses or
// a group must use it. Assigning a vector gives a JSON array even for a single clause.
json root_only(const std::vector<json>& clauses) {
    json line = line6();
    line["steps"] = json::array();
    line["gaps"] = json::array();
    line["bound_context"] = clauses;
    return line;
}

// The line is taken by value, so the caller's copy stays unchanged. Indexing a mutable json by
// pointer creates a missing last member, so this can add a field as well as replace one.
json edited(json line, const json::json_pointer& at, json value) {
    line[at] = std::move(value);
    return line;
}


// Each case compares the whole outcome, either "ok" or the exact refusal text. Where a line could
// break several rules, the expected text therefore also fixes which rule is reported.
TEST(BoundOpponentLine, RefusalsAndAcceptancesFollowTheRecordGrammar) {
    const std::string BINDINGS =
        "Declare unique named opponent roles with a closed identity basis and anchor relation";
    const std::string FIELDS = "Bound context requires unique exact frame/role position, presence, order and draw fields";
    const std::string TABLE = "Live table-opponent bounds require exact integer min/max from 0 through 63";
    const std::string ROOT =
        "A root-only situation needs a meaningful anchor bound-opponent condition or captured opponent group";
    // All three uses of the role are renamed together, so only the spelling of the name is under
    // test. The length limit is met from both sides: "r_9" plus 29 letters makes 32 characters and
    // passes, while "r" plus 32 makes 33 and is refused.
    const auto renamed = [](const std::string& role) {
        json line = line6();
        line["bindings"][0]["role"] = role;
        line["steps"][0]["actor"] = role;
        line["steps"][1]["facing_actor"] = role;
        return line;
    };
    // The two steps remain and already use villain, so a refusal here comes from the clauses and
    // not from an unused role or an empty situation.
    const auto with_clauses = [](const std::vector<json>& clauses) {
        return edited(line6(), "/bound_context"_json_pointer, clauses);
    };
    // The bounds are json values rather than integers so that a case can pass false, which must be
    // refused and not read as 0.
    const auto bounds = [](const json& min, const json& max) {
        return json{{"table_opponents", {{"min", min}, {"max", max}}}};
    };
    // This neutral clause is refused when it stands alone in a root-only line. The captured group
    // added for villain is what makes the same line acceptable.
    json grouped = root_only({bound_clause("anchor", "villain")});
    grouped["opponent_groups"] = {
        {{"role", "villain"}, {"group", qm::testing::capture("regs", {{"Stars", "ann"}})}}};
    json pinned = line6();
    // The pin ties the line to a single-draw game. Three draw counts of 5 fit the general limit of
    // 0 to 3 entries, so the refusal comes from the pinned game's rules and not from the list's
    // shape, unlike the case with four counts.
    pinned["holding_classifier"] = qm::holding_composition::pin_for("draw", "five_card_draw", "legacy.five_card_draw.v1");
    pinned["steps"][0]["holding"] = {{"mode", "composition"}, {"bucket", "Pair \u00b7 K"}};
    pinned["bound_context"] = {bound_clause("anchor", "villain", {{"draw_history", {5, 5, 5}}})};
    json unused = line6();
    // The spare binding is well formed by itself; it is refused because no step, clause or group
    // mentions it.
    unused["bindings"].push_back({{"role", "spare"}, {"basis", "prior_opponent"}, {"anchor_relation", "prior"}});
    json self_facing = line6();
    self_facing["steps"][0]["facing_actor"] = "villain";
    self_facing["steps"][0]["facing"] = "positive";

    const struct {
        const char* name;
        json value;
        std::string expected;
    } cases[] = {
        {"the base line", line6(), "ok"},
        {"role self", renamed("self"), BINDINGS},
        {"role starting with a digit", renamed("1a"), BINDINGS},
        {"role with an upper-case letter", renamed("Opp"), BINDINGS},
        {"role of 33 characters", renamed("r" + std::string(32, 'x')), BINDINGS},
        {"role of 32 characters", renamed("r_9" + std::string(29, 'x')), "ok"},
        {"root-only with a live anchor clause", root_only({bound_clause("anchor", "villain", {{"presence", "live"}})}),
         "ok"},
        {"root-only with an all-neutral clause", root_only({bound_clause("anchor", "villain")}), ROOT},
        {"the neutral root-only line with a group", grouped, "ok"},
        {"root-only with a gap", edited(root_only({bound_clause("anchor", "villain", {{"presence", "live"}})}),
                                        "/anchor_gap"_json_pointer, "next_table_decision"),
         "A root-only bound situation has no prior gaps and requires anchor_gap later"},
        {"a clause at the step count", with_clauses({bound_clause(2, "villain")}), FIELDS},
        {"a clause at a boolean frame", with_clauses({bound_clause(true, "villain")}), FIELDS},
        {"a repeated frame and role", with_clauses({bound_clause(1, "villain"), bound_clause(1, "villain")}), FIELDS},
        {"one role at two frames", with_clauses({bound_clause(0, "villain"), bound_clause("anchor", "villain")}), "ok"},
        {"an undeclared clause role", with_clauses({bound_clause(0, "hero")}), FIELDS},
        {"an unknown position", with_clauses({bound_clause(0, "villain", {{"opponent_position", "UTG+61"}})}), FIELDS},
        {"table opponents 0 to 63", with_clauses({bound_clause(0, "villain", bounds(0, 63))}), "ok"},
        {"table opponents max 64", with_clauses({bound_clause(0, "villain", bounds(0, 64))}), TABLE},
        {"table opponents min above max", with_clauses({bound_clause(0, "villain", bounds(3, 2))}), TABLE},
        {"table opponents boolean min", with_clauses({bound_clause(0, "villain", bounds(false, 2))}), TABLE},
        {"a text hero", with_clauses({bound_clause(0, "villain", {{"hero", "yes"}})}),
         "Bound versus-Hero requires an explicit boolean or null"},
        {"four draw counts", with_clauses({bound_clause(0, "villain", {{"draw_history", {1, 1, 1, 1}}})}),
         "Bound draw history is an exact before-event list of 0\u20133 recorded draw counts"},
        {"draw history 5 5 5 under a single-draw pin", pinned, "Bound draw history exceeds the pinned game rules"},
        {"an unused role", unused, "Use every declared bound opponent in a step, context clause or group inclusion"},
        {"a step facing its own actor", self_facing, "Choose exact recorded actions and a compatible causal facing actor"},
        {"an undeclared step actor", edited(line6(), "/steps/0/actor"_json_pointer, "other"),
         "Every prior step must use self or a declared named opponent"},
        {"a draw step with an occurrence",
         edited(line6(), "/steps/0"_json_pointer, edited(step6(qm::testing::draw_step("self", 1)),
                                                         "/occurrence"_json_pointer, "any")),
         "Draw steps do not have a betting occurrence"},
        {"five bindings", edited(line6(), "/bindings"_json_pointer, json::array({1, 2, 3, 4, 5})),
         "Prior-line schema6 requires pure draw, at most four named opponents and at most six prior steps"},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(normalize_outcome(c.value), c.expected) << c.name;
    // The same base line is accepted above as an object; here it is handed over as serialized
    // text.
    EXPECT_EQ(normalize_outcome(line6().dump(), true), "Composed prior lines require object POST transport");
}

TEST(BoundOpponentLine, TheCleanLineKeepsNamesAndSortsBindingsAndClausesByFrame) {
    json line = line6();
    // Added after villain so that sorting by role has to move it to the front. The clauses below
    // use alpha, which keeps the binding from being refused as unused.
    line["bindings"].push_back({{"role", "alpha"}, {"basis", "prior_opponent"}, {"anchor_relation", "prior"}});
    line["steps"][1].erase("facing_actor");
    line["steps"][1]["facing"] = "any";
    // The clauses are given out of order on purpose. Numbered frames must come first in ascending
    // order, then the anchor, with roles in name order inside a frame. The hero value marks the
    // first clause, which must arrive at index 4 with that value intact.
    line["bound_context"] = {bound_clause("anchor", "villain", {{"hero", false}}), bound_clause(1, "villain"),
                             bound_clause("anchor", "alpha"), bound_clause(0, "villain"), bound_clause(1, "alpha")};
    const json clean = qm::prior_lines::normalize(line);
    EXPECT_EQ(clean["bindings"][0]["role"], "alpha");
    EXPECT_EQ(clean["bindings"][1]["role"], "villain");
    EXPECT_EQ(clean["steps"][0]["actor"], "villain");
    // An absent facing actor is stored as "any".
    EXPECT_EQ(clean["steps"][1]["facing_actor"], "any");
    EXPECT_EQ(clean["steps"][1]["occurrence"], "any");
    // Pairs of json hold both integer frames and the text "anchor" in one list.
    std::vector<std::pair<json, json>> frames;
    for (const json& c : clean["bound_context"]) frames.emplace_back(c["at"], c["role"]);
    const std::vector<std::pair<json, json>> expected = {
        {0, "villain"}, {1, "alpha"}, {1, "villain"}, {"anchor", "alpha"}, {"anchor", "villain"}};
    EXPECT_EQ(frames, expected);
    EXPECT_EQ(clean["bound_context"][4]["hero"], false);
    // Normalizing must be stable: a line that is already clean comes back unchanged.
    EXPECT_EQ(qm::prior_lines::normalize(clean), clean);
    // Slots follow the sorted bindings, not the order of declaration, so alpha gets b1 although it
    // was declared second.
    const auto slots = bo::slot_map(clean);
    EXPECT_EQ(slots.at("alpha"), "b1");
    EXPECT_EQ(slots.at("villain"), "b2");
    EXPECT_FALSE(bo::needs_money(clean));
    // This edits the unsorted input, where index 1 is villain's clause at frame 1. An all-in
    // presence there is enough to make the line need money data.
    line["bound_context"][1]["presence"] = "all_in";
    EXPECT_TRUE(bo::needs_money(qm::prior_lines::normalize(line)));
}

TEST(ComposedGameBounds, AComposedLineMustFitTheGame) {
    const std::string EXCEEDED = "Composed conditions exceed the pinned pure-draw game";
    // Only AnalyticsError becomes an outcome text; an exception of another type escapes and fails
    // the test.
    const auto outcome = [](const json& line, const std::string& variant) {
        try {
            qm::professional_context::validate_game(line, variant);
            return std::string("ok");
        } catch (const qm::core::AnalyticsError& error) {
            return std::string(error.what());
        }
    };
    json second_round = line6();
    second_round["steps"][1]["round"] = 2;
    json two_draws = line6();
    two_draws["bound_context"] = {bound_clause("anchor", "villain", {{"draw_history", {1, 2}}})};
    // A single draw of five cards fits the number of draws in either game, so the hand size
    // decides: a badugi hand has four cards.
    json five_cards = line6();
    five_cards["bound_context"] = {bound_clause("anchor", "villain", {{"draw_history", {5}}})};
    // The steps stay in round 0, so the only mention of round 2 is in the sequence, which must be
    // checked as well.
    json sequenced = line6();
    sequenced["schema_version"] = 7;
    sequenced["sequence"] = {{"checked_through_rounds", {2}}};
    // It differs from second_round only in its schema version, which shows that the limit is not
    // applied to schema 4.
    json older = second_round;
    older["schema_version"] = 4;
    const struct {
        const char* name;
        json line;
        std::string variant;
        std::string expected;
    } cases[] = {
        {"a single-draw line", line6(), "five_card_draw", "ok"},
        {"a step in round 2 of a single-draw game", second_round, "deuce_single", EXCEEDED},
        {"the same step in a triple-draw game", second_round, "deuce_triple", "ok"},
        {"two earlier draws in a single-draw game", two_draws, "five_card_draw", EXCEEDED},
        {"five cards drawn in badugi", five_cards, "badugi", EXCEEDED},
        {"five cards drawn in a five-card game", five_cards, "ace_triple", "ok"},
        {"checked-through round 2 in a single-draw game", sequenced, "ace_single", EXCEEDED},
        {"checked-through round 2 in a triple-draw game", sequenced, "archie", "ok"},
        {"a schema-4 line is not a composed line", older, "five_card_draw", "ok"},
        {"an unknown game", second_round, "stud", "ok"},
        {"no line", json(), "five_card_draw", "ok"},
    };
    // An unknown game and a null line also give "ok", so passing this check does not show that the
    // game is a known one.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.line, c.variant), c.expected) << c.name;
}

}  // namespace bound_record_test
