// Situation selectors against a real SQLite database of hand-written hands.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/study_filters.hpp"
#include "statistics/situation_database.hpp"
#include "statistics/situation_selectors.hpp"

namespace {

using nlohmann::json;
using namespace qm::testing;
using Ids = std::set<std::string>;

// Ann's streams, per hand:
//   a: raise | draw 1, bet (unfaced) | draw 1, call (faced)
//   b: call | draw 2, fold (faced)
//   c: raise | draw 1, check | draw 1, bet (unfaced)
//   e, f, g, h, i, j: call | draw 1, check | draw 0, bet after Bob drew
//      again; Cy drew in round 1 and then: e nothing, f folded, g folded
//      automatically (sitting out), h and i as e with unreadable text, j
//      drew again.
//   s1: draw 1, bet, raise, call in phase 1; s2: draw 1, bet, raise.
//   n1: draw 1 then bet next; n2: the same with an own decision of unknown
//      value between.
class SituationSelection : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so this runs again every time and the
    // damage done to h and i below cannot leak into another test. The expected sets name hands
    // exactly, so a hand added here for Ann can change answers throughout the fixture's tests,
    // including the total of 13.
    void SetUp() override {
        db.add(scripted_hand("a", {"Ann raise 4", "Bob call 3", "Cy fold", "| 1", "Bob draw 2", "Ann draw 1",
                                   "Bob check", "Ann bet 2", "Bob call 2", "| 2", "Bob draw 1", "Ann draw 1",
                                   "Bob bet 4", "Ann call 4"}));
        db.add(scripted_hand("b", {"Ann call 2", "Bob call 1", "Cy check", "| 1", "Ann draw 2", "Bob draw 0",
                                   "Cy draw 3", "Bob bet 2", "Cy fold", "Ann fold"}));
        db.add(scripted_hand("c", {"Ann raise 4", "Bob call 3", "Cy fold", "| 1", "Ann draw 1", "Bob draw 1",
                                   "Bob check", "Ann check", "| 2", "Bob draw 0", "Ann draw 1", "Bob check",
                                   "Ann bet 4", "Bob fold"}));
        // Builds six hands from one script that differ only in what Cy does. Bob draws 1 and Cy
        // draws 2 in round 1, and Bob draws again in round 2, so any difference in the answers
        // comes from Cy's later events or from the stored text.
        const auto opponent_hand = [](const std::string& id, const std::string& cy_after_draw,
                                      const std::string& cy_in_round_2, bool sitting_out = false) {
            std::vector<std::string> script = {"Ann call 2", "Bob call 1", "Cy check", "| 1", "Bob draw 1",
                                               "Cy draw 2", "Ann draw 1", "Bob check"};
            // An empty string adds no event at all, which is how e, f, g, h and i leave Cy without
            // a line in round 2.
            if (!cy_after_draw.empty()) script.push_back(cy_after_draw);
            for (const char* line : {"Ann check", "| 2", "Bob draw 1"}) script.push_back(line);
            if (!cy_in_round_2.empty()) script.push_back(cy_in_round_2);
            for (const char* line : {"Ann draw 0", "Bob check", "Ann bet 4", "Bob call 4"}) script.push_back(line);
            return scripted_hand(id, script, sitting_out);
        };
        db.add(opponent_hand("e", "Cy check", ""));
        db.add(opponent_hand("f", "Cy fold", ""));
        db.add(opponent_hand("g", "Cy autofold", "", true));
        db.add(opponent_hand("h", "Cy check", ""));
        db.add(opponent_hand("i", "Cy check", ""));
        db.add(opponent_hand("j", "Cy check", "Cy draw 0"));
        // The text is replaced after the hands are added, so selectors that need only decision
        // rows still find h and i. The text of h stops inside an open array and cannot be parsed;
        // that of i parses, but its events value is the number 5 instead of a list.
        db.hands.db.exec("UPDATE hands SET canonical='{\"events\":[' WHERE hand_id='h'");
        db.hands.db.exec("UPDATE hands SET canonical='{\"events\":5}' WHERE hand_id='i'");

        // Ann bets, raises and then calls within phase 1. The s2 script ends her stream at the
        // raise, so the pair separates "raise with a call after it" from "raise with nothing after
        // it".
        db.add(scripted_hand("s1", {"Ann call 2", "Bob check", "| 1", "Ann draw 1", "Bob draw 1", "Ann bet 2",
                                    "Bob raise 4", "Ann raise 6", "Bob raise 8", "Ann call 2"}));
        db.add(scripted_hand("s2", {"Ann call 2", "Bob check", "| 1", "Ann draw 1", "Bob draw 1", "Ann bet 2",
                                    "Bob raise 4", "Ann raise 6", "Bob call 2"}));
        db.add(scripted_hand("n1", {"Ann call 2", "Bob check", "| 1", "Bob draw 1", "Ann draw 1", "mark",
                                    "Ann bet 2", "Bob call 2"}));
        // The row id is kept because the extra decision inserted below must belong to n2 alone; n1
        // has the same script and serves as the control.
        const int64_t n2 = db.add(scripted_hand("n2", {"Ann call 2", "Bob check", "| 1", "Bob draw 1", "Ann draw 1",
                                                       "mark", "Ann bet 2", "Bob call 2"}));
        // An own decision whose round is not known, at the marker's index.
        auto unknown = db.hands.db.prepare(
            "INSERT INTO decision_facts(hand_row_id, event_index, player, phase, betting_round, draw_round, "
            "source_order, kind, amount, pot_before, stack_before, facing_bet, prior_aggressor, draw_count, pat, "
            "position) VALUES (?1, 7, 'Ann', NULL, NULL, NULL, NULL, 'check', 0, 0, 0, 0, 0, NULL, NULL, 'BTN')");
        // With phase and draw_round NULL the row fits no stage or round a selector asks for, yet
        // it still takes a place in Ann's order of decisions. That breaks a "next" step in n2
        // while leaving a "later" step intact.
        unknown.bind(1, n2).run();

        // The players of k are A and B, so it stays out of the answers for Ann, and tests that
        // want it must name the player.
        db.add(hybrid());
    }

    // A then B for player A of a pot-limit hybrid: A raises facing the big
    // blind, both draw, then A bets unfaced and calls a raise.
    static json hybrid() {
        json hand = hybrid_hand();
        hand["hand_id"] = "k";
        auto& events = hand["events"];
        // The four new events carry source_order 6 to 9 in playing order. A's bet of 4 at 7 meets
        // no bet, B then makes it 12, and A's call of 8 (12 - 4) at 9 is therefore a faced
        // decision in the same betting round.
        events.push_back({{"kind", "draw"}, {"actor", "A"}, {"draw_count", 1}, {"draw_round", 1}, {"source_order", 6}});
        events.push_back({{"kind", "bet"}, {"actor", "A"}, {"amount", 4}, {"source_order", 7}});
        events.push_back({{"kind", "raise"}, {"actor", "B"}, {"amount", 12}, {"source_order", 8}});
        events.push_back({{"kind", "call"}, {"actor", "A"}, {"amount", 8}, {"source_order", 9}});
        return hand;
    }

    SituationDatabase db;
};

// When no player is named the selection is for Ann. Comparing whole sets catches a hand selected
// by mistake as well as one missed.
TEST_F(SituationSelection, DrawAndBettingAtoms) {
    // Leaving out the count accepts any number of cards, so b with its two-card draw stands beside
    // the one-card hands.
    EXPECT_EQ(db.selected(draw_atom(1)), (Ids{"a", "b", "c", "e", "f", "g", "h", "i", "j", "s1", "s2", "n1", "n2"}));
    EXPECT_EQ(db.selected(draw_atom(1, 2)), Ids{"b"});
    // A count of 0 means standing pat and must not be treated like a missing count. Hands a and c
    // drew one card in round 2, so they would appear here if 0 were taken as "any".
    EXPECT_EQ(db.selected(draw_atom(2, 0)), (Ids{"e", "f", "g", "h", "i", "j"}));
    EXPECT_EQ(db.selected(draw_atom(1, 1), "A"), Ids{"k"});

    // Pure draw games bet on the phase clock.
    EXPECT_EQ(db.selected(betting_atom("draw", 1, {"bet"}, "zero")), (Ids{"a", "s1", "s2", "n1", "n2"}));
    // Ann's phase 1 bets all come when nobody has bet before her; once Bob has raised, her answer
    // is recorded as a raise or a call.
    EXPECT_EQ(db.selected(betting_atom("draw", 1, {"bet"}, "positive")), Ids{});
    EXPECT_EQ(db.selected(betting_atom("draw", 1, {"fold"}, "positive")), Ids{"b"});
    // A raise before the first draw counts as faced, because the blind is already a bet to meet.
    // Stage 0 is the betting before any draw.
    EXPECT_EQ(db.selected(betting_atom("draw", 0, {"raise"}, "positive")), (Ids{"a", "c"}));
    // One list of actions can be met in different ways: a qualifies by calling Bob's 4, the others
    // by betting unfaced, and "any" lets both through.
    EXPECT_EQ(db.selected(betting_atom("draw", 2, {"call", "bet"}, "any")),
              (Ids{"a", "c", "e", "f", "g", "h", "i", "j"}));
    // Hybrids on the betting-round clock, each facing.
    EXPECT_EQ(db.selected(betting_atom("draw_community", 1, {"bet"}, "zero"), "A"), Ids{"k"});
    // A's stage 1 bet is unfaced and its call is faced, so each action must be found under one
    // facing and absent under the other. The four checks together would expose a facing test that
    // was ignored or reversed.
    EXPECT_EQ(db.selected(betting_atom("draw_community", 1, {"bet"}, "positive"), "A"), Ids{});
    EXPECT_EQ(db.selected(betting_atom("draw_community", 1, {"call"}, "positive"), "A"), Ids{"k"});
    EXPECT_EQ(db.selected(betting_atom("draw_community", 1, {"call"}, "zero"), "A"), Ids{});
    EXPECT_EQ(db.selected(betting_atom("draw_community", 0, {"raise"}, "any"), "A"), Ids{"k"});
    // The family guard: neither clock answers for the other family.
    EXPECT_EQ(db.selected(betting_atom("draw", 1, {"bet"}, "zero"), "A"), Ids{});
    // Ann has unfaced stage 1 bets in a, s1, s2, n1 and n2, so an empty answer here can only come
    // from the family test.
    EXPECT_EQ(db.selected(betting_atom("draw_community", 1, {"bet"}, "zero")), Ids{});
}

// An ordered atom ties a bet to the draw it follows: the bet must come after the named own draw
// and before the player's next own draw.
TEST_F(SituationSelection, OrderedAtomsStopAtTheNextOwnDraw) {
    EXPECT_EQ(db.selected(ordered_atom("draw", 1, 1, {"bet"})), (Ids{"a", "s1", "s2", "n1", "n2"}));
    // c bets in phase 2 only after its own second draw.
    EXPECT_EQ(db.selected(ordered_atom("draw", 1, 2, {"bet"})), Ids{});
    // In phase 2 both a and c had drawn one card, but a only calls there, so c alone has the bet.
    // With a count of 0 the next check picks the hands where Ann stood pat instead.
    EXPECT_EQ(db.selected(ordered_atom("draw", 2, 2, {"bet"}, 1)), Ids{"c"});
    EXPECT_EQ(db.selected(ordered_atom("draw", 2, 2, {"bet"}, 0)), (Ids{"e", "f", "g", "h", "i", "j"}));
    EXPECT_EQ(db.selected(ordered_atom("draw_community", 1, 1, {"call"}, std::nullopt, "positive"), "A"), Ids{"k"});
    // A raised before drawing, so the order is wrong and nothing matches. The hybrid family
    // accepts a stage below the draw round, while the pure draw family refuses one when the
    // selector is parsed.
    EXPECT_EQ(db.selected(ordered_atom("draw_community", 1, 0, {"raise"}), "A"), Ids{});
}

// An opponent's draw counts only if that opponent has neither folded nor drawn again before the
// player's action. By phase 2 this rules out Bob everywhere, and Cy in f and g by folding and in j
// by a second draw, which leaves e.
TEST_F(SituationSelection, OpponentDrawNeedsALiveUnchangedDraw) {
    // Cy's round-1 draw is the witness; Bob drew again in every hand.
    EXPECT_EQ(db.selected(opponent_draw_atom("draw", 1, 2, {"bet"})), Ids{"e"});
    EXPECT_EQ(db.selected(opponent_draw_atom("draw", 1, 2, {"bet"}, 2)), Ids{"e"});
    // Bob did draw one card in round 1, but he replaced that draw in round 2 before Ann bet, so
    // his old count may not answer for him.
    EXPECT_EQ(db.selected(opponent_draw_atom("draw", 1, 2, {"bet"}, 1)), Ids{});
    // In round 1 Bob's draw stands before Ann's check in every hand.
    EXPECT_EQ(db.selected(opponent_draw_atom("draw", 1, 1, {"check"}, 1)),
              (Ids{"c", "e", "f", "g", "j"}));  // h and i: unreadable text loses the witness
    EXPECT_EQ(db.selected(opponent_draw_atom("draw_community", 1, 1, {"bet"}), "A"), Ids{"k"});
    // Asked from the other seat, k has B raising after the draw, not betting, so A's draw has no
    // matching action to go with.
    EXPECT_EQ(db.selected(opponent_draw_atom("draw_community", 1, 1, {"bet"}), "B"), Ids{});
}

// Sequence steps are matched against the player's own decisions; what opponents do in between does
// not break a "next" gap. In a, for example, Bob's check falls between Ann's draw and her bet, and
// the hand still matches.
TEST_F(SituationSelection, SequencesGroupsAndDifferences) {
    const json raise = betting_atom("draw", 1, {"raise"});
    const json bet_or_call = betting_atom("draw", 1, {"bet", "call"});
    // [A later B]: s1 has a B after its A although another B precedes it.
    EXPECT_EQ(db.selected(situation_sequence("draw", {raise, bet_or_call}, {"later"})), Ids{"s1"});
    // Swapping the steps brings s2 back, since its bet comes before its raise. With the check
    // above, this shows that order matters and not just the presence of both actions.
    EXPECT_EQ(db.selected(situation_sequence("draw", {bet_or_call, raise}, {"later"})), (Ids{"s1", "s2"}));
    // [A next B] fails over an own decision of unknown value.
    const json draw_then_bet = situation_sequence("draw", {draw_atom(1, 1), betting_atom("draw", 1, {"bet"})},
                                                  {"next_own_decision"});
    EXPECT_EQ(db.selected(draw_then_bet), (Ids{"a", "s1", "s2", "n1"}));
    // Only the gap changes in this copy, so the return of n2 is due to "later" passing over the
    // inserted row.
    json later = draw_then_bet;
    later["gaps"] = {"later"};
    EXPECT_EQ(db.selected(later), (Ids{"a", "s1", "s2", "n1", "n2"}));
    const json draw_bet_call = situation_sequence("draw", {draw_atom(1), betting_atom("draw", 1, {"bet"}), bet_or_call},
                                                  {"next_own_decision", "later"});
    // One decision cannot fill two steps. The bet in a, s2, n1 and n2 satisfies the second step
    // but not also the third, and a's call comes in phase 2, so only s1 has a later bet or call in
    // phase 1.
    EXPECT_EQ(db.selected(draw_bet_call), Ids{"s1"});
    EXPECT_EQ(db.selected(situation_sequence("draw_community", {draw_atom(1), betting_atom("draw_community", 1, {"call"})},
                                             {"later"}),
                          "A"),
              Ids{"k"});

    // Group members are tested against the hand as a whole and need not follow each other; order
    // is the business of sequences.
    EXPECT_EQ(db.selected(situation_group("all", {draw_atom(1, 2), betting_atom("draw", 1, {"fold"})})), Ids{"b"});
    EXPECT_EQ(db.selected(situation_group("any", {draw_atom(1, 2), betting_atom("draw", 0, {"raise"})})),
              (Ids{"a", "b", "c"}));
    // A difference without include: every hand of Ann's but the excluded.
    EXPECT_EQ(db.selected(situation_difference(nullptr, draw_atom(1, 1))), (Ids{"b"}));
    // These five hands have no second draw by Ann. A missing decision must count as "not
    // excluded", not as unknown.
    EXPECT_EQ(db.selected(situation_difference(nullptr, draw_atom(2))), (Ids{"b", "s1", "s2", "n1", "n2"}));
    EXPECT_EQ(db.selected(situation_difference(draw_atom(2), betting_atom("draw", 2, {"bet"}))), Ids{"a"});
    // A null selector filters nothing: a, b, c, the six hands e to j, s1, s2, n1 and n2 make 13,
    // with k left to player A.
    EXPECT_EQ(db.selected(nullptr).size(), 13u);
}

// Every form seeks decision_facts through an index; only the opponent-draw
// atom reads canonical text.
TEST_F(SituationSelection, PlansSeekTheDecisionIndexes) {
    // The forms vary both the number of steps and the mix of gaps, because different mixes may
    // compile to differently shaped SQL, each needing its own look at the plan.
    const json bet = betting_atom("draw", 1, {"bet"});
    const std::vector<json> forms = {
        draw_atom(1, 2), bet, situation_group("all", {draw_atom(1), bet, betting_atom("draw", 0, {"raise"})}),
        situation_difference(nullptr, bet), ordered_atom("draw", 1, 1, {"bet"}),
        situation_sequence("draw", {draw_atom(1), bet}, {"later"}),
        situation_sequence("draw", {draw_atom(1), bet, bet}, {"next_own_decision", "next_own_decision"}),
        situation_sequence("draw", {draw_atom(1), bet, bet}, {"later", "next_own_decision"}),
        situation_sequence("draw", {draw_atom(1), bet, bet}, {"next_own_decision", "later"}),
        situation_sequence("draw", {draw_atom(1), bet, bet, bet}, {"later", "later", "next_own_decision"}),
        opponent_draw_atom("draw", 1, 1, {"bet"})};
    // Plan lines are recognised by these names alone. An alias the compiler introduces must be
    // added here, or a full scan under it would go unnoticed.
    const std::set<std::string> decision_aliases = {
        "d", "study_d", "study_draw", "study_bet", "study_next", "study_opponent_bet", "study_opponent_draw",
        "study_opponent_next", "study_opponent_fold", "study_sequence_fact", "decision_facts"};
    for (const auto& form : forms) {
        const auto compiled = qm::study_filters::compile_situation(form);
        // The two sides are compared as booleans, so the check fails both when another form starts
        // to read the stored text and when the opponent-draw form stops doing so.
        EXPECT_EQ(compiled.sql.find("canonical") != std::string::npos, form["mode"] == "betting_vs_draw") << form;
        auto plan = db.hands.db.prepare("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM participant_facts p WHERE "
                                        "p.player='Ann' AND " + compiled.sql);
        // SQLite numbers parameters from 1 while the vector counts from 0. Ann's name is written
        // as a literal so that the compiled values keep their own numbers.
        for (size_t i = 0; i < compiled.values.size(); ++i) plan.bind(static_cast<int>(i + 1), compiled.values[i]);
        int searches = 0;
        while (plan.step()) {
            const std::string detail = plan.column_text(3);
            // Takes the second word of the plan text. For "SEARCH study_d USING ..." the spaces
            // are at 6 and 14, so 14 - 6 - 1 = 7 characters from position 7 give "study_d". With
            // no second space the length becomes huge and substr stops at the end of the text.
            const std::string table = detail.substr(detail.find(' ') + 1, detail.find(' ', detail.find(' ') + 1) -
                                                                               detail.find(' ') - 1);
            if (!decision_aliases.count(table)) continue;
            EXPECT_TRUE(detail.starts_with("SEARCH ")) << detail << "\n" << form;
            ++searches;
        }
        // Without this the loop could skip every line, for instance after an alias was renamed,
        // and pass having checked nothing.
        EXPECT_GT(searches, 0) << form;
    }
}

// ---- Differential checks on random hands ---------------------------------------

class SituationDifferential : public ::testing::Test {
protected:
    // Stores 120 random hands and reads each player's decisions back, so that the model and the
    // SQL judge the same stored hands. The hands use up generator values first; changing their
    // number also changes every selector made afterwards.
    void SetUp() override {
        for (int i = 0; i < 120; ++i) db.add(random_hand(random, "r" + std::to_string(i)));
        for (const char* player : {"Ann", "Bob", "Cy"}) {
            for (auto& hand : db.player_hands(player)) streams[player].push_back(std::move(hand));
        }
    }

    // Gives a number from 0 to n - 1. The caller must pass n above zero, since the remainder by
    // zero is undefined.
    int pick(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }

    json random_atom() {
        if (pick(3) == 0) return pick(2) ? draw_atom(1 + pick(3)) : draw_atom(1 + pick(3), pick(4));
        static const std::vector<std::string> words = {"check", "bet", "raise", "call", "fold"};
        std::vector<std::string> actions;
        for (const auto& word : words) {
            if (pick(3) == 0) actions.push_back(word);
        }
        // The parser refuses an empty action list. Each word is kept one time in three, so all
        // five are dropped in about 13% of cases (32 of 243), and one is then chosen outright.
        if (actions.empty()) actions.push_back(words[static_cast<size_t>(pick(5))]);
        static const char* facings[] = {"any", "positive", "zero"};
        return betting_atom("draw", pick(4), actions, facings[pick(3)]);
    }

    // A step that the given row matches (its count or facing sometimes left open).
    json atom_for(const Decision& d) {
        // A draw row must have its round and count set, and a betting row its phase, because the
        // optionals are read without a test.
        if (d.kind == "draw") {
            return pick(2) ? draw_atom(static_cast<int>(*d.draw_round))
                           : draw_atom(static_cast<int>(*d.draw_round), static_cast<int>(*d.draw_count));
        }
        std::vector<std::string> actions = {d.kind};
        // The added word always differs from the row's own kind, since a repeated action would be
        // refused: a bet gains "raise", and any other kind gains "bet".
        if (pick(2)) actions.push_back(d.kind == "bet" ? "raise" : "bet");
        const std::string facing = pick(2) ? "any" : d.facing_bet > 0 ? "positive" : "zero";
        return betting_atom("draw", static_cast<int>(*d.phase), actions, facing);
    }

    // Half drawn from a stored stream (so they match somewhere), half random.
    json random_sequence() {
        // Gives 2 to 6 steps, the full range the parser accepts.
        const int steps = 2 + pick(5);
        json out_steps = json::array(), gaps = json::array();
        const auto& pool = streams["Ann"];
        const auto& hand = pool[static_cast<size_t>(pick(static_cast<int>(pool.size())))];
        if (pick(2) && static_cast<int>(hand.stream.size()) >= steps) {
            std::vector<size_t> rows;
            // The first row leaves space for the remaining steps: with 8 rows and 3 steps it is
            // one of 0 to 5.
            size_t row = static_cast<size_t>(pick(static_cast<int>(hand.stream.size()) - steps + 1));
            for (int i = 0; i < steps; ++i) {
                rows.push_back(row);
                // Counts the rows that can be skipped while still leaving one for each later step.
                // With 8 rows, 3 steps and the first at row 2, room is 8 - 2 - 1 - 2 = 3, so the
                // next row is 3 to 6 and row 7 at least remains for the last.
                const size_t room = hand.stream.size() - row - 1 - static_cast<size_t>(steps - i - 1);
                row += 1 + (room > 0 && pick(2) ? static_cast<size_t>(pick(static_cast<int>(room) + 1)) : 0);
            }
            for (size_t i = 0; i < rows.size(); ++i) {
                out_steps.push_back(atom_for(hand.stream[rows[i]]));
                // "Next" is used only for neighbouring rows, otherwise the source hand would no
                // longer match its own sequence. Neighbours may also be joined by "later", which
                // is the weaker condition.
                if (i) gaps.push_back(rows[i] == rows[i - 1] + 1 && pick(2) ? "next_own_decision" : "later");
            }
        } else {
            for (int i = 0; i < steps; ++i) {
                out_steps.push_back(random_atom());
                if (i) gaps.push_back(pick(2) ? "next_own_decision" : "later");
            }
        }
        return situation_sequence("draw", out_steps, gaps);
    }

    json random_tree(int depth) {
        // Depth 0 always gives a leaf, which ends the recursion. A quarter of the leaves are
        // sequences.
        if (depth == 0 || pick(3) == 0) return pick(4) ? random_atom() : random_sequence();
        json children = json::array();
        const int count = 2 + pick(3);
        // With 2 to 4 children per level a tree can outgrow the parser's limits, so callers must
        // be ready for a refusal.
        for (int i = 0; i < count; ++i) children.push_back(random_tree(depth - 1));
        return situation_group(pick(2) ? "all" : "any", children);
    }

    Ids expected(const json& selector, const std::string& player) {
        // The model gets the parsed form, with omitted fields filled in, and walks the decisions
        // directly instead of using SQL.
        const json canonical = qm::study_filters::parse_situation(selector);
        Ids out;
        for (const auto& hand : streams[player]) {
            if (model(canonical, hand)) out.insert(hand.hand_id);
        }
        return out;
    }

    // A fixed seed makes a failing case come back on the next run.
    std::mt19937 random{24};
    SituationDatabase db;
    std::map<std::string, std::vector<PlayerHand>> streams;
};

TEST_F(SituationDifferential, SequenceFormsAgreeWithSuffixPropagation) {
    // Each sequence is compiled once with the defaults and once with the first option on, so a
    // special form for short or simple sequences has to agree with the general one, and both with
    // the model.
    const qm::study_filters::CompileOptions general{true, false};
    int matched = 0;
    for (int i = 0; i < 150; ++i) {
        const json sequence = random_sequence();
        const std::string player = i % 5 == 4 ? "Bob" : "Ann";
        const Ids fast = db.selected(sequence, player);
        ASSERT_EQ(fast, db.selected(sequence, player, general)) << sequence;
        ASSERT_EQ(fast, expected(sequence, player)) << sequence;
        matched += fast.empty() ? 0 : 1;
    }
    // Empty sets agree trivially; more than 30 of the 150 sequences must select something for the
    // comparison to mean much.
    EXPECT_GT(matched, 30);  // the draw is not all empty answers
}

TEST_F(SituationDifferential, SimplifiedTreesSelectTheSameHands) {
    const qm::study_filters::CompileOptions plain{false, true};
    int simplified = 0;
    for (int i = 0; i < 120; ++i) {
        json tree = random_tree(i % 4 == 0 ? 2 : 3);
        // A lone atom or sequence at the root has no group to simplify, so it is passed over.
        if (tree["mode"] != "group") continue;
        // Every fourth tree becomes the excluded side of a difference, half the time with no
        // include. It was built one level shallower to make room for that.
        if (i % 4 == 0) tree = situation_difference(pick(2) ? json(nullptr) : random_atom(), tree);
        try {
            qm::study_filters::parse_situation(tree);
        } catch (const qm::core::ValueError&) {
            continue;  // over a bound
        }
        const Ids with = db.selected(tree);
        ASSERT_EQ(with, db.selected(tree, "Ann", plain)) << tree;
        ASSERT_EQ(with, expected(tree, "Ann")) << tree;
        // Counts trees whose SQL text really changes. If simplification did nothing, the
        // comparisons above would hold without testing it, and the final check would fail.
        simplified += qm::study_filters::compile_situation(tree).sql !=
                      qm::study_filters::compile_situation(tree, "p", plain).sql;
    }
    EXPECT_GT(simplified, 10);
}

}  // namespace
