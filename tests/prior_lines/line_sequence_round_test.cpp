// The checked-through round stages run over the fixture hand "pl-four"
// (tests/fixtures/prior_lines/hands.json), with its rows changed where a
// case needs another round: the stages' own inputs are the plain stream,
// anchor and money-ledger header of the anchor decision.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prior_lines/prior_line_hands.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/prior_lines/line_sequence.hpp"
#include "quill_mark/prior_lines/prior_line_parts.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"

namespace qm {
namespace sequence_round_test {

using nlohmann::json;
using namespace testing;

// "pl-four" by event index: 10 Cy draws two, 11 Dee draws one, then in the
// first post-draw round 12 Cy checks, 13 Dee bets, 14 Cy calls (the anchor).
std::string on_four(const std::string& sql) {
    // The text passed in must end in WHERE or AND, because the hand filter is appended as one more
    // condition. "... WHERE event_index=13 AND" then changes event 13 of "pl-four" and leaves a
    // row with the same index in another hand alone.
    return sql + " hand_row_id=(SELECT id FROM hands WHERE hand_id='pl-four')";
}

class SequenceRounds : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so the hands are loaded into a fresh store
    // and changes made in one test cannot reach the next.
    void SetUp() override { load_prior_line_hands(store); }

    // `select` evaluated once at anchor `anchor` of "pl-four", with the
    // stream, anchor, header and `stages` in scope; -1 for a non-integer.
    int64_t evaluate(const std::string& select, const std::vector<std::string>& stages = {},
                     int64_t anchor = 14) {
        // The header stage opens the WITH list and so has no leading comma; what follows brings
        // its own. ctx and context_hand come from the outer FROM below, which makes the whole list
        // a correlated subquery. The stream stops strictly before the anchor: at anchor 14 it ends
        // with event 13.
        std::string with = prior_line_parts::wager_header_stage("ctx", "context_hand") +
                           ",line_anchor AS (SELECT * FROM line_prefix_events WHERE hand_row_id=ctx.hand_row_id AND "
                           "event_index=ctx.event_index),line_stream AS (SELECT * FROM line_prefix_events WHERE "
                           "hand_row_id=ctx.hand_row_id AND event_index<ctx.event_index)";
        for (const std::string& stage : stages) with += "," + stage;
        // The anchor's placeholder stands last in the text and is bound as parameter 1. A "?"
        // inside `select` or a stage would come earlier and take that number, so these fragments
        // have to carry their values as literals.
        auto statement = store.db->prepare("SELECT (WITH " + with + " " + select +
                                           ") FROM decision_facts ctx JOIN hands context_hand ON "
                                           "context_hand.id=ctx.hand_row_id WHERE context_hand.hand_id='pl-four' AND "
                                           "ctx.event_index=?");
        statement.bind(1, anchor);
        EXPECT_TRUE(statement.step());
        const auto result = statement.column_value(0);
        const auto* number = std::get_if<int64_t>(&result);
        // A select that finds no row yields NULL and ends up here as -1. The tests expect values
        // from 0 to 3, so an empty result cannot pass for one of them.
        return number ? *number : -1;
    }
    // The round number goes into both the stage name and the stages themselves; the two must agree
    // or the select names a stage that was never defined.
    int64_t state(int64_t round) {
        return evaluate("SELECT state FROM sequence_round_state_" + std::to_string(round),
                        line_sequence::round_ctes(round));
    }

    TempDir dir;
    // Members are built in declaration order, so `dir` has to stand before the store that takes
    // its path from it. Destruction runs the other way and closes the store while the directory
    // object still exists.
    store::Store store{dir.file("hands.sqlite3"), nullptr, false};
};

TEST_F(SequenceRounds, StagesKeepTheirNamesAndTheAnchorRoundTestOnce) {
    const auto stages = line_sequence::round_ctes(2);
    ASSERT_EQ(stages.size(), 4u);
    const std::vector<std::string> names = {"sequence_round_first_2 AS (", "sequence_round_roster_2 AS (",
                                            "sequence_round_checks_2 AS (", "sequence_round_state_2 AS ("};
    // rfind with start position 0 can match at the very beginning or not at all, which makes it a
    // prefix test: a stage must start with its name, in this order.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(stages[i].rfind(names[i], 0), 0u) << names[i];
    // For round 2 this rule answers 3 when the anchor's round is 2 or lower, as with an anchor in
    // round 1. The second search starts one character after the first hit and must find nothing.
    const std::string marker = "WHEN COALESCE(a.phase,a.betting_round)<=2 THEN 3";
    const auto first = stages[3].find(marker);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(stages[3].find(marker, first + 1), std::string::npos);
}

// The codes, as the cases pin them: 1 is checked through, 0 is a certain no, 2 is a ledger still
// queued and 3 cannot be proved. Order matters because several rules may apply at once: a bet
// gives 0 even with the ledger queued or the anchor still in that round.
TEST_F(SequenceRounds, TheFirstMatchingRuleDecidesTheRoundState) {
    // Dee checks instead of betting, so round 1 is checked by two; the
    // anchor then moves to a later round, closing round 1 before it.
    const std::string checked = on_four("UPDATE line_prefix_events SET kind='check',amount=0,facing_bet=0 WHERE "
                                        "event_index=13 AND");
    // The anchor's round is read as phase before betting_round, so phase 2 puts event 14 past
    // round 1. The pieces are joined with "; " and run by one exec call, each building on the
    // changes before it.
    const std::string closed = checked + "; " + on_four("UPDATE line_prefix_events SET phase=2 WHERE event_index=14 AND");
    // Dee's row is no betting decision: Cy's check is the only one.
    const std::string one_check = closed + "; " + on_four("UPDATE line_prefix_events SET kind='draw' WHERE "
                                                          "event_index=13 AND");
    // Sets the starting stack to `left` plus the player's net payments before event 12, the first
    // event of the round. With 30 paid and 10 returned, left=1 stores 21, so exactly 1 chip
    // remains as the round begins. A player without transitions sums to 0 through COALESCE.
    const auto chips_left = [](const std::string& player, int64_t left) {
        return on_four("UPDATE participant_facts SET data=json_set(data,'$.starting_stack'," + std::to_string(left) +
                       "+(SELECT COALESCE(SUM(CASE WHEN t.kind='return' THEN -t.amount ELSE t.amount END),0) FROM "
                       "causal_wager_transitions t WHERE t.hand_row_id=participant_facts.hand_row_id AND t.player='" +
                       player + "' AND t.event_index<12)) WHERE player='" + player + "' AND");
    };
    // Bob is still live through the round but never checks.
    const std::string third_live =
        closed + "; " + on_four("UPDATE line_prefix_events SET live_players=json_insert(live_players,'$[#]','Bob') "
                                "WHERE event_index IN (12,13) AND");
    // `damage` is SQL run before the state is read, and an empty string leaves the fixture as
    // loaded. The last two cases differ in Dee's chips alone: with chips her silence leaves the
    // round unproved (3), without them one check is a certain no (0).
    const struct {
        const char* what;
        std::string damage;
        int64_t expected;
        int64_t round = 1;
    } cases[] = {
        {"a bet in the round", "", 0},
        {"a bet in the round, whatever the ledger",
         "INSERT INTO causal_wager_pending(hand_row_id,revision) SELECT id,1 FROM hands WHERE hand_id='pl-four'", 0},
        {"checked by two, still open at the anchor", checked, 3},
        {"a later round than the anchor's", "", 3, 2},
        {"checked by two before the anchor", closed, 1},
        {"the ledger queued", closed + "; INSERT INTO causal_wager_pending(hand_row_id,revision) SELECT id,1 FROM "
                                       "hands WHERE hand_id='pl-four'",
         2},
        {"the ledger unavailable", closed + "; " + on_four("UPDATE causal_wager_hands SET state='unavailable' WHERE"),
         3},
        {"a check facing a price", closed + "; " + on_four("UPDATE line_prefix_events SET facing_bet=5 WHERE "
                                                           "event_index=12 AND"),
         3},
        {"a check without chips", closed + "; " + on_four("UPDATE line_prefix_events SET stack_before=0 WHERE "
                                                          "event_index=13 AND"),
         3},
        {"a check beside another table", closed + "; " + on_four("UPDATE line_prefix_events SET "
                                                                 "live_players=json_insert(live_players,'$[#]','Ann') "
                                                                 "WHERE event_index=13 AND"),
         3},
        {"a third live player with chips left", third_live, 3},
        {"a third live player with one chip left", third_live + "; " + chips_left("Bob", 1), 3},
        {"a third live player all-in with exactly 0 chips", third_live + "; " + chips_left("Bob", 0), 1},
        {"a third live player without a starting stack",
         third_live + "; " + on_four("UPDATE participant_facts SET data=json_remove(data,'$.starting_stack') WHERE "
                                     "player='Bob' AND"),
         3},
        {"one check, the other live player with chips", one_check, 3},
        {"one check, the other live player all-in", one_check + "; " + chips_left("Dee", 0), 0},
    };
    for (const auto& c : cases) {
        store.db->exec("SAVEPOINT damage");
        if (!c.damage.empty()) store.db->exec(c.damage);
        EXPECT_EQ(state(c.round), c.expected) << c.what;
        // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE closes it, so the
        // next case can open its own on unchanged rows.
        store.db->exec("ROLLBACK TO damage; RELEASE damage");
    }
}

TEST_F(SequenceRounds, GuardsJudgeTheChoicesStrictlyBetweenTheirEndpoints) {
    // null and an empty list are opposites here: null puts no limit on the choices in between,
    // while an empty list permits none.
    const auto guard = [](json allowed, bool no_raise = false) {
        return json{{"allowed_actions", std::move(allowed)}, {"no_raise", no_raise}};
    };
    // Events 4 and 5 lie between 3 and 6, a fold and a call, so allowing the call alone gives 0.
    // Between 2 and 8 stand the raises at 3 and 6, which no_raise refuses; with 3 and 6 as
    // endpoints the same raises do not count.
    const struct {
        const char* what;
        json guard;
        int left, right;
        int64_t expected;
    } cases[] = {
        {"neutral", guard(nullptr), 3, 6, 1},
        {"the fold and the call between two raises allowed", guard({"fold", "call"}), 3, 6, 1},
        {"a fold outside the allowed call", guard({"call"}), 3, 6, 0},
        {"nothing allowed and nothing between", guard(json::array()), 5, 6, 1},
        {"nothing allowed", guard(json::array()), 3, 6, 0},
        {"no raise between two raises, endpoints excluded", guard(nullptr, true), 3, 6, 1},
        {"no raise across two raises", guard(nullptr, true), 2, 8, 0},
        {"draws are recorded choices too", guard({"fold", "check", "call"}), 7, 12, 0},
        {"draws allowed", guard({"fold", "check", "call", "draw"}), 7, 12, 1},
    };
    for (const auto& c : cases) {
        // guard_sql takes the right endpoint before the left one. Swapping them would leave
        // nothing strictly in between.
        EXPECT_EQ(evaluate("SELECT " + line_sequence::guard_sql(c.guard, std::to_string(c.right),
                                                                std::to_string(c.left))),
                  c.expected)
            << c.what;
    }
    // A neutral guard becomes the constant 1 and does not mention its endpoints, so it adds no
    // lookup to the compiled line.
    EXPECT_EQ(line_sequence::guard_sql(guard(nullptr), "r", "l"), "1");
}

// The stream ends before the anchor, so event 12 holds as Cy's last decision although Cy acts
// again at 14 in the same round. The mask tells the two situations apart: 2 for event 12, and 0
// for event 8, whose round is closed.
TEST_F(SequenceRounds, OccurrencesLookAtTheActorsBettingDecisionsOfTheRound) {
    // Cy: 5 calls and 8 calls in the opening round, 10 draws and 12 checks
    // in the first post-draw round; the anchor 14 is in that round too.
    const struct {
        const char* what;
        const char* occurrence;
        int step;
        int64_t holds, mask;
    } cases[] = {
        {"Cy's first opening decision", "first_actor_betting_in_round", 5, 1, 0},
        {"Cy's second opening decision", "first_actor_betting_in_round", 8, 0, 0},
        {"a draw before is no betting decision", "first_actor_betting_in_round", 12, 1, 0},
        {"a later call in the same round", "last_actor_betting_in_round", 5, 0, 0},
        {"Cy's last opening decision, a closed round", "last_actor_betting_in_round", 8, 1, 0},
        {"a last decision in the anchor's own round", "last_actor_betting_in_round", 12, 1, 2},
        {"any", "any", 8, 1, 0},
    };
    for (const auto& c : cases) {
        // One stream row joined to the one anchor row. A step that is not in the stream gives no
        // row, hence -1, and fails the check instead of passing as "does not hold".
        const std::string at = " FROM line_stream d,line_anchor a WHERE d.event_index=" + std::to_string(c.step);
        EXPECT_EQ(evaluate("SELECT " + line_sequence::occurrence_sql(c.occurrence, "d") + at), c.holds) << c.what;
        EXPECT_EQ(evaluate("SELECT " + line_sequence::occurrence_mask_sql(c.occurrence, "d", "a") + at), c.mask)
            << c.what;
    }
}

}  // namespace sequence_round_test
}  // namespace qm
