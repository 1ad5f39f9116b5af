/*
 * Builds poker hands event by event with the Hand builder, passes their JSON to
 * validate_hybrid_hand and compares errors, warnings, frames and totals with exact expected
 * values. An accepted hand yields a starting frame and one frame per event, so frames[n] is the
 * state after event n. Replay ends at the first refused event, so a refusal test puts the
 * offending event last and expects a single error carrying that event's number. The flop, flop_bet
 * and to_showdown helpers build on each other, and the tests extend the hands they return. Rule
 * profile constants select where draws fall between the board cards.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hands/hybrid_hands.hpp"
#include "quill_mark/hands/hybrid_engine.hpp"

namespace {

using hybrid_hands::Hand;
using nlohmann::json;
using qm::hybrid_engine::HybridValidation;
using qm::hybrid_engine::validate_hybrid_hand;

// In this profile the single draw runs from declarations to draw end after flop betting, and the
// turn card has to wait for it.
constexpr const char* BEFORE_TURN = "drawmaha_high.barge.qm1";
// Here the turn card falls inside the draw: after the last declaration and before the first
// replacement.
constexpr const char* TURN_FIRST = "drawmaha_high.wsop2026.qm1";
// Three draws, one ahead of the betting on each of the flop, turn and river, so a street cannot be
// bet until its draw has ended.
constexpr const char* HYBRID_TRIPLE = "drawmaha_high.barge_triple.qm1";
// A single-draw profile that also accepts draw_offer and draw_offer_decision events, where a
// one-card draw is first shown face up and taken or rejected.
constexpr const char* SVITEN = "sviten_high.swc.qm1";
constexpr const char* JOINT = "Source collections exceed jointly eligible main/side pots or source component capacities";

// "Event <n>: <message>" for the last event added.
std::string last_event_error(const Hand& h, const std::string& message) {
    // Event numbers count from 1, so the size of the list is the number of the newest event. Call
    // this after adding the refused event and before adding another, or the number will not match.
    return "Event " + std::to_string(h.hand["events"].size()) + ": " + message;
}

// Comparing the whole list, not searching it, also proves that no second error was reported.
std::vector<std::string> errors_of(const Hand& h) { return validate_hybrid_hand(h.hand).errors; }

// A hand whose last event is refused with `message`.
struct EventCase {
    const char* name;
    // Held by value, so a later change to the hand a case was built from cannot alter the case.
    Hand hand;
    const char* message;
};

void expect_last_event_refused(const std::vector<EventCase>& cases) {
    // The message is built from each hand's final event, so a case that is refused earlier than
    // intended fails here with a different event number.
    for (const auto& c : cases) {
        EXPECT_EQ(errors_of(c.hand), std::vector<std::string>{last_event_error(c.hand, c.message)}) << c.name;
    }
}

// After opening() each of the two players has 2 in the pot, 4 together, and the pre-flop round is
// closed. The flop is then on the board with no flop betting yet.
Hand flop(const char* rule, const std::vector<hybrid_hands::Seat>& seats = {{"Ann", 1, 1000}, {"Bob", 2, 1000}}) {
    Hand h(rule, seats);
    h.opening().board(1, {"As", "Kd", "7c"});
    return h;
}

// Flop betting of 99 each: 101 per player in the pot.
Hand flop_bet(const char* rule) {
    // The round has to be closed here because the single-draw profiles refuse a declaration before
    // flop betting is complete.
    Hand h = flop(rule);
    h.pay("bet", 1, "Bob", 99).pay("call", 1, "Ann", 99).round_end(1);
    return h;
}

// A single-draw hand before the turn, through river betting; 202 in the pot.
Hand to_showdown(const char* rule = BEFORE_TURN) {
    // Ann declares 0 and so needs no replacement event; Bob's two new cards are dealt as unknown.
    // No collection is added, which lets each caller choose the payouts that it wants to test.
    Hand h = flop_bet(rule);
    h.declare(1, "Bob", 2).declare(1, "Ann", 0).replace(1, "Bob", json::array(), 2).draw_end(1);
    h.board(2, {"2h"}).checks(2).board(3, {"9s"}).checks(3);
    return h;
}

TEST(HybridReplay, UncontestedCollectionAfterAFoldOnTheFlop) {
    Hand h = flop(BEFORE_TURN);
    h.pay("bet", 1, "Bob", 2).act("fold", 1, "Ann");
    // Taken before the collection is added, so it indexes the frame right after the fold.
    const size_t fold = h.hand["events"].size();
    h.collect(1, "Bob", 6);
    const HybridValidation v = validate_hybrid_hand(h.hand);
    EXPECT_TRUE(v.valid) << json(v.errors).dump();
    EXPECT_TRUE(v.complete);
    // One more than the events, because frame 0 is the state before the first event.
    ASSERT_EQ(v.frames.size(), h.hand["events"].size() + 1);
    EXPECT_EQ(v.frames[fold].stage, "uncontested");
    EXPECT_EQ(v.frames[fold].label, "Ann: fold");
    EXPECT_EQ(v.frames.back().stage, "payouts");
    // The opening adds five events, which makes the flop event 6 and its state frame 6.
    EXPECT_EQ(v.frames[6].label, "board");
    std::vector<std::string> keys;
    // The result is kept in a named variable because items() refers to the object it is called on;
    // looping over a temporary would leave that reference dangling.
    const auto board_frame = qm::hybrid_engine::to_json(v.frames[6]);
    for (const auto& [key, value] : board_frame.items()) keys.push_back(key);
    // The expected order is not alphabetical, so this pins the order in which fields are written
    // as well as their names. An ordinary frame has no public_offers or history_summary key.
    EXPECT_EQ(keys, (std::vector<std::string>{"index", "source_order", "phase", "betting_round", "draw_round",
                                              "completed_draw_rounds", "stage", "board", "pot", "players",
                                              "evaluations", "event", "label"}));
    EXPECT_EQ(v.totals.total_collected, 6);
    EXPECT_EQ(v.totals.remaining_pot, 0);
    // Ann put in 2 and Bob 4. The first pot holds 2 from each, 4 in all, and the second holds
    // Bob's extra 2, which Ann cannot win. Together they make the 6 that Bob collects.
    ASSERT_EQ(v.totals.side_pots.size(), 2u);  // 2 each, then Bob's uncalled 2
    EXPECT_EQ(v.totals.side_pots[1].eligible, std::vector<std::string>{"Bob"});
}

// The pot of 202 splits into an Omaha half and a draw half of 101 each. Every new collection is
// checked together with the earlier ones, so an amount that would fit alone can still be refused
// once its half is used up. A collection without a component may draw on both halves.
TEST(HybridReplay, CollectionsMustFitThePotHalvesJointly) {
    const struct {
        const char* name;
        // Each entry is actor, amount and component; a null component stands for a collection that
        // names no half.
        std::vector<std::tuple<const char*, long long, const char*>> collections;
        int failing;  // index of the refused collection, -1 when all fit
        const char* message;
    } cases[] = {
        {"one half cannot take the whole pot", {{"Ann", 202, "omaha_high"}}, 0, JOINT},
        {"101 per half", {{"Ann", 101, "omaha_high"}, {"Bob", 101, "draw_high"}}, -1, ""},
        {"102 exceeds a half", {{"Ann", 102, "omaha_high"}, {"Bob", 100, "draw_high"}}, 0, JOINT},
        {"the second half overflows", {{"Ann", 100, "omaha_high"}, {"Bob", 102, "draw_high"}}, 1, JOINT},
        {"a scoop without component", {{"Ann", 202, nullptr}}, -1, ""},
        {"two omaha halves of one pot", {{"Ann", 101, "omaha_high"}, {"Bob", 101, "omaha_high"}}, 1, JOINT},
        {"a component of another profile", {{"Ann", 101, "draw_low"}}, 0, "Unknown payout component for exact profile"},
    };
    for (const auto& c : cases) {
        Hand h = to_showdown();
        std::string expected;
        for (size_t i = 0; i < c.collections.size(); ++i) {
            const auto& [actor, amount, component] = c.collections[i];
            h.collect(3, actor, amount, component);
            // The hand stops growing at the refused collection so that it is the last event when
            // the expected number is built. For 100 and then 102, the first fits its half of 101
            // and the second is refused.
            if (static_cast<int>(i) == c.failing) {
                expected = last_event_error(h, c.message);
                break;
            }
        }
        const HybridValidation v = validate_hybrid_hand(h.hand);
        // Accepted cases also have to be complete, which requires the collections to add up to the
        // full 202.
        if (c.failing < 0) {
            EXPECT_TRUE(v.valid && v.complete) << c.name << ": " << json(v.errors).dump();
        } else {
            EXPECT_EQ(v.errors, std::vector<std::string>{expected}) << c.name;
        }
    }
}

TEST(HybridReplay, AllocationsPinMoneyToPotHalves) {
    Hand h = to_showdown();
    // The allocation ties Ann's 101 to the Omaha half of pot 0. Bob's collection names no
    // component, so it can be met from the draw half that remains.
    h.act("collect", 3, "Ann",
          {{"amount", 101}, {"component", "omaha_high"},
           {"allocations", {{{"amount", 101}, {"component", "omaha_high"}, {"pot_index", 0}}}}});
    h.collect(3, "Bob", 101);
    const HybridValidation v = validate_hybrid_hand(h.hand);
    ASSERT_TRUE(v.valid) << json(v.errors).dump();
    // Going through text turns the result into plain json, whose objects are compared without
    // regard to key order.
    const json totals = json::parse(qm::hybrid_engine::to_json(v.totals).dump());
    EXPECT_EQ(totals["source_allocations"],
              json::parse(R"([{"actor":"Ann","amount":101,"component":"omaha_high","pot_index":0}])"));

    // The scoop of Bob cannot use the Omaha half that the allocation holds.
    Hand over = to_showdown();
    // Ann's collection names no component itself; its allocation alone reserves the Omaha half.
    // Bob's claim of 101 on that same half then has no capacity left.
    over.act("collect", 3, "Ann",
             {{"amount", 101}, {"allocations", {{{"amount", 101}, {"component", "omaha_high"}, {"pot_index", 0}}}}});
    over.collect(3, "Bob", 101, "omaha_high");
    EXPECT_EQ(errors_of(over), std::vector<std::string>{last_event_error(over, JOINT)});

    Hand unknown_pot = to_showdown();
    // Both players put in 101, so there is one pot and index 0 is the sole valid index. Index 1 is
    // refused even though the amount would fit.
    unknown_pot.act("collect", 3, "Ann",
                    {{"amount", 101}, {"allocations", {{{"amount", 101}, {"component", "draw_high"}, {"pot_index", 1}}}}});
    EXPECT_EQ(errors_of(unknown_pot),
              std::vector<std::string>{last_event_error(unknown_pot, "Allocation references an unknown pot")});
}

TEST(HybridReplay, ClosingChecksOfCompleteAndIncompleteHands) {
    Hand short_paid = to_showdown();
    // 200 collected from a pot of 202 leaves 2 unexplained. This surfaces when the hand is closed,
    // not at an event, so the error has no event number.
    short_paid.collect(3, "Ann", 200);
    EXPECT_EQ(errors_of(short_paid), std::vector<std::string>{
                                         "Payout reconciliation failed: contributions must equal source collections plus rake"});

    Hand unfinished = flop_bet(BEFORE_TURN);
    // Marking the hand incomplete turns the closing checks off: stopping after the flop betting is
    // valid, but the result carries a warning and is not complete.
    unfinished.hand["complete"] = false;
    const HybridValidation pending = validate_hybrid_hand(unfinished.hand);
    EXPECT_TRUE(pending.valid);
    EXPECT_FALSE(pending.complete);
    EXPECT_NE(std::find(pending.warnings.begin(), pending.warnings.end(),
                        "Incomplete source: excluded from results and statistics until complete"),
              pending.warnings.end());

    // The same events now have to satisfy both closing checks. Neither stops the other, so two
    // errors come back in this order.
    unfinished.hand["complete"] = true;
    EXPECT_EQ(validate_hybrid_hand(unfinished.hand).errors,
              (std::vector<std::string>{"Complete contested hand requires its full board, draw and closed final betting round",
                                        "Payout reconciliation failed: contributions must equal source collections plus rake"}));
}

TEST(HybridReplay, DeckIsNeverReshuffled) {
    std::vector<hybrid_hands::Seat> ten = {{"Ann", 1, 1000}, {"Bob", 2, 1000}};
    const char* others[] = {"Cy", "Di", "Ed", "Flo", "Gus", "Hal", "Ida", "Jo"};
    // The eight extra players have no chips, so they cannot owe a call. They still take five cards
    // each: 10 players use 50 of the 52 cards, and the flop's three would make 53.
    for (int i = 0; i < 8; ++i) ten.push_back({others[i], i + 3, 0});
    Hand h(BEFORE_TURN, ten);
    h.opening().board(1, {"As", "Kd", "7c"});
    EXPECT_EQ(errors_of(h), std::vector<std::string>{last_event_error(
                                h, "Standard deck exhausted; canonical reshuffle procedure is not supported")});

    // A player who started sitting out is dealt only when first seen.
    std::vector<hybrid_hands::Seat> nine = {ten.begin(), ten.end() - 1};
    nine.push_back({"Jo", 10, 0});
    Hand late(BEFORE_TURN, nine);
    late.hand["players"][9]["sitting_out"] = true;
    late.hand["complete"] = false;
    late.opening().board(1, {"As", "Kd", "7c"});
    EXPECT_TRUE(validate_hybrid_hand(late.hand).valid) << "45 cards dealt and a flop fit the deck";
    // One shown card is enough to prove that Jo holds a hand, so five cards are charged to her at
    // once: 48 + 5 = 53, one more than the deck has.
    late.show(1, "Jo", {"2c"});
    EXPECT_EQ(errors_of(late), std::vector<std::string>{last_event_error(
                                   late, "Standard deck exhausted; canonical reshuffle procedure is not supported")});

    // A named discard never comes back, in a show or in terminal evidence.
    Hand shown = flop_bet(BEFORE_TURN);
    // Naming the two discards is what makes them known to be out of play; an unnamed discard could
    // not be matched with a later card.
    shown.declare(1, "Bob", 2, 1, {"Qh", "Jh"});
    shown.declare(1, "Ann", 0).replace(1, "Bob", json::array(), 2).draw_end(1).board(2, {"2h"}).checks(2);
    shown.board(3, {"9s"}).checks(3);
    // Works on a copy, because the original hand goes on to a collection and terminal evidence
    // below.
    Hand reshown = shown;
    reshown.show(3, "Bob", {"Qh"});
    EXPECT_EQ(errors_of(reshown),
              std::vector<std::string>{last_event_error(
                  reshown, "A known discarded card cannot reappear without supported reshuffle evidence")});
    Hand on_board = flop_bet(BEFORE_TURN);
    on_board.declare(1, "Bob", 1, 1, {"Qh"}).declare(1, "Ann", 0).replace(1, "Bob", json::array(), 1).draw_end(1);
    // The discard is refused on the board too, with a message of its own that speaks of a card
    // seen in a private holding.
    on_board.board(2, {"Qh"});
    EXPECT_EQ(errors_of(on_board),
              std::vector<std::string>{last_event_error(
                  on_board, "Board card was previously observed in a private holding; reshuffle procedure is unsupported")});

    shown.collect(3, "Ann", 202);
    // This evidence sits outside the event list and is applied after the events have been
    // replayed. Its error therefore has a prefix in place of an event number, and the event frames
    // are kept.
    shown.hand["terminal_observations"] = {
        {"schema_version", 1},
        {"basis", "canonical_terminal"},
        {"observations", {{{"kind", "mucked"}, {"actor", "Bob"}, {"cards", {"Qh", "3c", "4c", "5c", "6d"}}, {"source_line", 9}}}}};
    const HybridValidation v = validate_hybrid_hand(shown.hand);
    EXPECT_EQ(v.errors, std::vector<std::string>{
                            "Terminal source evidence: A known discarded card cannot reappear without supported reshuffle evidence"});
    EXPECT_FALSE(v.history_knowledge.valid);
    EXPECT_EQ(v.frames.size(), shown.hand["events"].size() + 1) << "no summary frame";
}

TEST(HybridReplay, TerminalEvidenceCompletesKnownHoldings) {
    Hand h = to_showdown();
    h.show(3, "Ann", {"Ah", "Ac", "Kh", "Qs", "Js"});
    h.collect(3, "Ann", 202);
    h.hand["terminal_observations"] = {
        {"schema_version", 1},
        {"basis", "canonical_terminal"},
        {"observations", {{{"kind", "mucked"}, {"actor", "Bob"}, {"cards", {"3c", "4c", "5c", "6d", "8h"}}, {"source_line", 12}}}}};
    const HybridValidation v = validate_hybrid_hand(h.hand);
    ASSERT_TRUE(v.valid) << json(v.errors).dump();
    // Accepted evidence adds one summary frame after the starting frame and the event frames,
    // hence plus 2.
    ASSERT_EQ(v.frames.size(), h.hand["events"].size() + 2);
    const auto& summary = v.frames.back();
    EXPECT_TRUE(summary.history_summary);
    EXPECT_EQ(summary.label, "Source summary: recorded mucked cards");
    // The summary is not an event of its own, so it repeats the source order of the last event.
    EXPECT_EQ(summary.source_order, v.frames[v.frames.size() - 2].source_order);
    ASSERT_EQ(summary.evaluations.size(), 2u) << "both holdings are fully known once the evidence is applied";
    // The warning about unknown cards must be gone, since Ann's five were shown and Bob's five
    // come from the evidence.
    EXPECT_EQ(std::find(v.warnings.begin(), v.warnings.end(),
                        "Some cards are unknown; winner correctness cannot be established"),
              v.warnings.end());
    const json frame = json::parse(qm::hybrid_engine::to_json(v.frames[v.frames.size() - 2]).dump());
    // Ann holds Ah Ac Kh Qs Js on a board of As Kd 7c 2h 9s. Omaha uses exactly two hole cards, so
    // her two aces and the board's ace make three of a kind. Playing Ah Ac Kh with As Kd would be
    // a full house, but that takes three hole cards.
    EXPECT_EQ(frame["evaluations"]["Ann"]["labels"]["omaha_high"], "Three of a kind");
    EXPECT_EQ(frame["stage"], "payouts");

    // A card another player showed cannot be in a mucked holding.
    h.hand["terminal_observations"]["observations"][0]["cards"] = {"Ah", "4c", "5c", "6d", "8h"};
    const HybridValidation clash = validate_hybrid_hand(h.hand);
    EXPECT_EQ(clash.errors, std::vector<std::string>{
                                "Terminal source evidence: Known private card was previously owned by another player"});
    EXPECT_EQ(clash.frames.size(), h.hand["events"].size() + 1);
}

TEST(HybridReplay, BoardAndDrawTimingOfEachProfile) {
    std::vector<EventCase> cases;
    {
        Hand h = flop_bet(TURN_FIRST);
        // Ann has not declared yet when the turn card arrives.
        h.declare(1, "Bob", 2).board(2, {"2h"});
        cases.push_back({"turn before every declaration", h,
                         "WSOP turn must follow all draw declarations and precede every replacement"});
    }
    {
        Hand h = flop_bet(TURN_FIRST);
        // Both players have declared, so the turn card is the one step still due before a
        // replacement may be dealt.
        h.declare(1, "Bob", 2).declare(1, "Ann", 0).replace(1, "Bob", json::array(), 2);
        cases.push_back({"replacement before the turn", h, "Replacement dealt on the wrong side of the turn reveal"});
    }
    {
        Hand h = flop_bet(BEFORE_TURN);
        // The same order of events that the turn-first profile asks for is refused here.
        h.declare(1, "Bob", 2).declare(1, "Ann", 0).board(2, {"2h"});
        cases.push_back({"turn during the draw", h, "Draw must finish before the turn"});
    }
    {
        Hand h = flop_bet(BEFORE_TURN);
        h.declare(1, "Bob", 2).replace(1, "Bob", json::array(), 2);
        cases.push_back({"replacement before all declared", h, "All live players must declare before replacements"});
    }
    {
        Hand h = flop(BEFORE_TURN);
        h.declare(1, "Bob", 2);
        cases.push_back({"declaration before flop betting", h, "Single draw declarations follow completed flop betting"});
    }
    {
        Hand h = flop(HYBRID_TRIPLE);
        // The bet itself is legal in size; it is refused because the first draw has not taken
        // place.
        h.pay("bet", 1, "Bob", 2);
        cases.push_back({"triple draw betting before its draw", h,
                         "Street betting cannot begin before its required draw ends"});
    }
    {
        Hand h = flop_bet("drawmaha_49.barge.qm1");
        h.declare(1, "Bob", 4);
        cases.push_back({"draw above the cap", h, "Draw count exceeds the exact profile cap"});
    }
    {
        Hand h(BEFORE_TURN);
        // Three known cards and three unknown ones make six, not five.
        h.pay("post", 0, "Ann", 1).act("deal", 0, "Ann", {{"reason", "initial"}, {"cards", {"Ah", "Kh", "Qh"}}, {"unknown_count", 3}});
        cases.push_back({"initial deal counts", h, "Initial known cards plus unknown_count must equal five"});
    }
    {
        // Drew two from five known cards, then shows all five originals.
        Hand h(BEFORE_TURN);
        h.act("deal", 0, "Bob", {{"reason", "initial"}, {"cards", {"Ah", "Kh", "Qh", "Jh", "3c"}}, {"unknown_count", 0}});
        h.opening().board(1, {"As", "Kd", "7c"}).checks(1);
        // Bob's two discards are unnamed, so no single card is known to be gone. Drawing two still
        // means that at most three of his five known cards can remain, and the later show claims
        // all five.
        h.declare(1, "Bob", 2).declare(1, "Ann", 0).replace(1, "Bob", json::array(), 2).draw_end(1);
        h.board(2, {"2h"}).checks(2).board(3, {"9s"}).checks(3).show(3, "Bob", {"Ah", "Kh", "Qh", "Jh", "3c"});
        cases.push_back({"show keeps more than the draw allows", h,
                         "Observed holding retains more prior cards than the declared draw permits"});
    }
    {
        Hand h = flop_bet(BEFORE_TURN);
        // No declaration has been made either, yet the expected error is about the field:
        // unsupported fields are reported ahead of the draw order.
        h.act("deal", 1, "Bob", {{"reason", "replacement"}, {"cards", json::array()}, {"unknown_count", 1}, {"draw_round", 1}, {"offer_id", "x"}});
        cases.push_back({"offer_id outside the one-open profile", h, "Unsupported fields for deal: offer_id"});
    }
    expect_last_event_refused(cases);
}

TEST(HybridReplay, TurnBeforeReplacementsHandReplaysInItsOrder) {
    Hand ok(TURN_FIRST);
    ok.act("deal", 0, "Ann", {{"reason", "initial"}, {"cards", {"Ah", "Kh", "Qh"}}, {"unknown_count", 2}});
    ok.opening().board(1, {"As", "Kd", "7c"}).pay("bet", 1, "Bob", 99).pay("call", 1, "Ann", 99).round_end(1);
    ok.declare(1, "Bob", 3).declare(1, "Ann", 2, 1, {"Qh", "Kh"});
    // Frame index of the state after the last declaration, with the turn card as the next event.
    const size_t declared = ok.hand["events"].size();
    // The replacements carry betting round 2 because the turn is already out, while the draw they
    // belong to is still number 1. Bob drew three: one known card and two unknown.
    ok.board(2, {"2h"}).replace(2, "Bob", {"8d"}, 2).replace(2, "Ann", json::array(), 2).draw_end(2);
    ok.checks(2).board(3, {"9s"}).checks(3).collect(3, "Ann", 202);
    const HybridValidation v = validate_hybrid_hand(ok.hand);
    ASSERT_TRUE(v.valid && v.complete) << json(v.errors).dump();
    EXPECT_EQ(v.frames[declared].stage, "awaiting_turn_before_replacements");
    EXPECT_EQ(v.frames[declared + 1].stage, "draw_replacements");
    EXPECT_EQ(v.frames[declared + 1].draw_round, 1);
    const auto& ann = v.frames[declared].players[0];
    // Ann began with three known cards and two unknown. She threw away the known Qh and Kh,
    // leaving Ah, two unknown cards and two replacements still to come: 1 + 2 + 2 = 5.
    EXPECT_EQ(ann.cards.texts(), std::vector<std::string>{"Ah"});
    EXPECT_EQ(ann.pending_replacements, 2);
    EXPECT_EQ(ann.unknown_count, 2);
}

TEST(HybridReplay, TripleDrawChecksEveryTraceAndEvaluatesOnlyAfterTheLastDraw) {
    Hand h(HYBRID_TRIPLE);
    h.act("deal", 0, "Ann", {{"reason", "initial"}, {"cards", {"Ah", "Ac", "Kh", "Qs", "Js"}}, {"unknown_count", 0}});
    h.opening().board(1, {"As", "Kd", "7c"});
    // The last argument is the draw round, given separately from the betting round. Each draw ends
    // before the checks of its street.
    h.declare(1, "Bob", 2, 1).declare(1, "Ann", 0, 1).replace(1, "Bob", json::array(), 2, 1).draw_end(1, 1).checks(1);
    h.board(2, {"2h"}).declare(2, "Bob", 1, 2, {"3d"}).declare(2, "Ann", 0, 2).replace(2, "Bob", {"4d"}, 0, 2).draw_end(2, 2);
    h.checks(2).board(3, {"9s"});
    // Frame index of the state after the river card, when the third draw is still due before any
    // river betting.
    const size_t river = h.hand["events"].size();
    h.declare(3, "Bob", 0, 3).declare(3, "Ann", 0, 3).draw_end(3, 3);
    const size_t last_draw = h.hand["events"].size();
    h.checks(3).collect(3, "Ann", 4);
    const HybridValidation v = validate_hybrid_hand(h.hand);
    ASSERT_TRUE(v.valid && v.complete) << json(v.errors).dump();
    // Ann's five cards are known from the first event and she stands pat throughout, but her hand
    // is not evaluated while a draw is outstanding.
    for (size_t i = 0; i < last_draw; ++i) EXPECT_TRUE(v.frames[i].evaluations.empty()) << "frame " << i;
    EXPECT_EQ(v.frames[river].stage, "awaiting_draw");
    // Bob's holding still has unknown cards after the last draw, so Ann's is the sole evaluation.
    ASSERT_EQ(v.frames[last_draw].evaluations.size(), 1u);
    EXPECT_EQ(v.frames[last_draw].evaluations[0].first, "Ann");

    // Bob's discarded 3d never comes back.
    Hand back = h;
    // Cuts away the river checks and the collection, since a show that followed the payouts would
    // not test the same thing; the checks are then added again.
    back.hand["events"].erase(back.hand["events"].begin() + static_cast<long>(last_draw), back.hand["events"].end());
    back.checks(3).show(3, "Bob", {"3d"});
    EXPECT_EQ(errors_of(back), std::vector<std::string>{last_event_error(
                                   back, "A known discarded card cannot reappear without supported reshuffle evidence")});

    // Ann drew two unnamed cards in the second draw; all five originals
    // cannot be held afterwards.
    Hand kept(HYBRID_TRIPLE);
    kept.act("deal", 0, "Ann", {{"reason", "initial"}, {"cards", {"Ah", "Ac", "Kh", "Qs", "Js"}}, {"unknown_count", 0}});
    kept.opening().board(1, {"As", "Kd", "7c"});
    kept.declare(1, "Bob", 0, 1).declare(1, "Ann", 2, 1).replace(1, "Ann", json::array(), 2, 1).draw_end(1, 1).checks(1);
    // After drawing two, Ann can keep at most three of her five known cards. This profile follows
    // holdings across its draws and reports the conflict as observations that do not fit the
    // declared draws.
    kept.show(1, "Ann", {"Ah", "Ac", "Kh", "Qs", "Js"});
    EXPECT_EQ(errors_of(kept), std::vector<std::string>{last_event_error(
                                   kept, "Private observations cannot follow the declared draws without card reuse")});
}

TEST(HybridReplay, DrawsAndCollectionsKeepTheirOrder) {
    std::vector<EventCase> cases;
    {
        Hand h = flop_bet(BEFORE_TURN);
        // Bob's two replacements have not been dealt.
        h.declare(1, "Bob", 2).declare(1, "Ann", 0).draw_end(1);
        cases.push_back({"draw end before replacements", h, "Draw cannot end with pending replacements"});
    }
    {
        Hand h = flop_bet(BEFORE_TURN);
        h.declare(1, "Bob", 2).draw_end(1);
        cases.push_back({"draw end before every declaration", h, "Draw cannot end before every live player declares"});
    }
    {
        Hand h = flop_bet(BEFORE_TURN);
        // Both players stand pat, so no card is owed, but the draw stays open until its own end
        // event and blocks the collection.
        h.declare(1, "Bob", 0).declare(1, "Ann", 0).collect(1, "Ann", 202);
        cases.push_back({"collection inside a draw", h, "Cannot collect with an unfinished draw"});
    }
    {
        Hand h = flop_bet(BEFORE_TURN);
        h.collect(1, "Ann", 202);
        cases.push_back({"contested collection on the flop", h,
                         "Contested collections require a complete board, draw and final betting round"});
    }
    {
        Hand h = to_showdown();
        // Half of the 202 is still in the pot; the first collection alone is enough to close the
        // betting for good.
        h.collect(3, "Ann", 101).pay("bet", 3, "Ann", 2);
        cases.push_back({"betting after payouts", h, "Betting, drawing or returns cannot resume after payouts begin"});
    }
    {
        Hand h = flop(BEFORE_TURN);
        // Ann still has chips and owes 2, and the message names her.
        h.pay("bet", 1, "Bob", 2).round_end(1);
        cases.push_back({"closing while a call is owed", h, "Betting round closes while funded players still owe a call: Ann"});
    }
    {
        Hand h = flop_bet(BEFORE_TURN);
        // Showing Ah fixes it as Ann's card, so Bob cannot discard it.
        h.show(1, "Ann", {"Ah"}).declare(1, "Bob", 1, 1, {"Ah"});
        cases.push_back({"discarding another player's card", h, "Draw card collides with board or another player ownership"});
    }
    {
        Hand h = flop_bet(BEFORE_TURN);
        h.declare(1, "Bob", 1, 1, {"7c"});
        cases.push_back({"discarding a board card", h, "Draw card collides with board or another player ownership"});
    }
    {
        Hand h = flop_bet(BEFORE_TURN);
        h.declare(1, "Bob", 1).declare(1, "Bob", 1);
        cases.push_back({"declaring twice", h, "Player declares twice in the same draw round"});
    }
    {
        Hand h = flop_bet(BEFORE_TURN);
        // One known and one unknown card match the two that Bob drew, which leaves the clash of Kd
        // with the flop as the reason for refusal.
        h.declare(1, "Bob", 2).declare(1, "Ann", 0).replace(1, "Bob", {"Kd"}, 1);
        cases.push_back({"replacement of a board card", h, "Replacement collides with the board"});
    }
    {
        Hand h = flop_bet(BEFORE_TURN);
        // The shown card stays blocked for Bob although Ann still holds it and has discarded
        // nothing.
        h.show(1, "Ann", {"Ah"}).declare(1, "Bob", 2).declare(1, "Ann", 0).replace(1, "Bob", {"Ah"}, 1);
        cases.push_back({"replacement of a shown card", h,
                         "Replacement reuses an already observed private card; reshuffle procedure is unsupported"});
    }
    expect_last_event_refused(cases);
}

TEST(HybridReplay, OneOpenPublicOffers) {
    // Bob draws one card, Ann none, and Bob is then offered Qc face up. Every scenario calls this
    // again and so starts from its own hand.
    auto offered = [] {
        Hand h = flop_bet(SVITEN);
        h.declare(1, "Bob", 1).declare(1, "Ann", 0);
        h.act("draw_offer", 1, "Bob", {{"cards", {"Qc"}}, {"offer_id", "o-1"}, {"draw_round", 1}});
        return h;
    };
    // Takes the hand by value and returns the extended copy. The decision finds its offer through
    // the shared offer_id.
    auto decide = [](Hand h, const char* decision) {
        h.act("draw_offer_decision", 1, "Bob", {{"decision", decision}, {"offer_id", "o-1"}, {"draw_round", 1}});
        return h;
    };
    Hand early = offered();
    // The offer is still pending, so Bob may not yet receive a private card in its place.
    early.act("deal", 1, "Bob",
              {{"reason", "replacement"}, {"cards", json::array()}, {"unknown_count", 1}, {"draw_round", 1}, {"offer_id", "o-1"}});
    EXPECT_EQ(errors_of(early), std::vector<std::string>{last_event_error(
                                    early, "One-card private replacement requires its rejected public offer")});

    Hand unnamed = decide(offered(), "reject");
    // After a rejection the private replacement has to name the offer it replaces; replace() adds
    // no offer_id, so the event is refused.
    unnamed.replace(1, "Bob", json::array(), 1);
    EXPECT_EQ(errors_of(unnamed),
              std::vector<std::string>{last_event_error(unnamed, "offer_id must be a nonempty bounded string")});

    Hand rejected = decide(offered(), "reject");
    rejected.act("deal", 1, "Bob",
                 {{"reason", "replacement"}, {"cards", json::array()}, {"unknown_count", 1}, {"draw_round", 1}, {"offer_id", "o-1"}});
    rejected.draw_end(1).board(2, {"2h"}).checks(2).board(3, {"9s"}).checks(3).collect(3, "Ann", 202);
    const HybridValidation v = validate_hybrid_hand(rejected.hand);
    ASSERT_TRUE(v.valid) << json(v.errors).dump();
    // Frames are snapshots: the one after the offer event still says pending, although the last
    // frame of the same hand says rejected.
    const json offer_frame = json::parse(qm::hybrid_engine::to_json(v.frames[offered().hand["events"].size()]).dump());
    EXPECT_EQ(offer_frame["stage"], "draw_offer_decision");
    EXPECT_EQ(offer_frame["public_offers"],
              json::parse(R"([{"actor":"Bob","card":"Qc","offer_id":"o-1","status":"pending"}])"));
    EXPECT_EQ(v.frames.back().public_offers.at(0).status, qm::hybrid_engine::OfferStatus::rejected);

    Hand accepted = decide(offered(), "accept");
    // An accepted offer is itself the replacement, so the draw can end without a deal event and Qc
    // becomes a public card of Bob's.
    accepted.draw_end(1).board(2, {"2h"}).checks(2).board(3, {"9s"}).checks(3).collect(3, "Ann", 202);
    const HybridValidation taken = validate_hybrid_hand(accepted.hand);
    ASSERT_TRUE(taken.valid) << json(taken.errors).dump();
    EXPECT_EQ(taken.frames.back().players[1].public_cards.texts(), std::vector<std::string>{"Qc"});

    // A rejected offer is discarded: it never reaches the board.
    Hand reused = decide(offered(), "reject");
    reused.act("deal", 1, "Bob",
               {{"reason", "replacement"}, {"cards", json::array()}, {"unknown_count", 1}, {"draw_round", 1}, {"offer_id", "o-1"}});
    reused.draw_end(1).board(2, {"Qc"});
    EXPECT_EQ(errors_of(reused), std::vector<std::string>{last_event_error(
                                     reused, "Board reuses a public offer; reshuffle procedure is unsupported")});
}

TEST(HybridReplay, BettingAndReturns) {
    struct Case {
        const char* name;
        Hand hand;
        const char* message;  // nullptr: the prefix is valid
    };
    std::vector<Case> cases;
    {
        Hand h(BEFORE_TURN);
        // Ann's post of 1 and call of 1 match Bob's 2, so nobody owes anything. Bob's forced post
        // does not count as a response, and he must still check before the round can close.
        h.pay("post", 0, "Ann", 1).pay("post", 0, "Bob", 2).pay("call", 0, "Ann", 1).round_end(0);
        cases.push_back({"posts are no responses", h, "Betting round closes before every live funded player responds: Bob"});
    }
    {
        Hand h(BEFORE_TURN);
        // A forced post may be zero, unlike a bet. Ann then owes the full 2, and Bob's check
        // completes the round.
        h.pay("post", 0, "Ann", 0).pay("post", 0, "Bob", 2).pay("call", 0, "Ann", 2).act("check", 0, "Bob").round_end(0);
        h.hand["complete"] = false;
        cases.push_back({"a post of zero", h, nullptr});
    }
    {
        Hand h = flop(BEFORE_TURN);
        h.pay("bet", 1, "Bob", 0);
        cases.push_back({"a bet of zero", h, "Payment must be a nonnegative forced post or positive action delta"});
    }
    {
        Hand h = flop(BEFORE_TURN, {{"Ann", 1, 50}, {"Bob", 2, 1000}});
        // Ann starts with 50 and has 48 left after the opening. Of Bob's 99, the part she could
        // not match is 99 - 48 = 51, so a return of 52 is 1 too many.
        h.pay("bet", 1, "Bob", 99).pay("call", 1, "Ann", 48).pay("return", 1, "Bob", 52);
        cases.push_back({"return beyond the uncalled part", h,
                         "Return exceeds unmatched street contribution or uncallable dead ante"});
    }
    {
        Hand h = flop(BEFORE_TURN, {{"Ann", 1, 50}, {"Bob", 2, 1000}});
        h.pay("bet", 1, "Bob", 99).pay("call", 1, "Ann", 48).pay("return", 1, "Bob", 51);
        h.hand["complete"] = false;
        cases.push_back({"return of the uncalled part", h, nullptr});
    }
    {
        // The opening takes Ann's whole stack of 2.
        Hand h = flop(BEFORE_TURN, {{"Ann", 1, 2}, {"Bob", 2, 1000}});
        h.act("check", 1, "Ann");
        cases.push_back({"all-in check", h, "All-in player cannot make a betting decision"});
    }
    {
        Hand h(BEFORE_TURN, {{"Ann", 1, 1000}, {"Bob", 2, 1000}, {"Cy", 3, 0}});
        // The automatic fold depends on this flag in the player record, not on the reason written
        // in the event.
        h.hand["players"][2]["sitting_out"] = true;
        h.pay("post", 0, "Ann", 1).pay("post", 0, "Bob", 2).act("fold", 0, "Cy", {{"automatic", true}, {"reason", "sitting_out"}});
        h.hand["complete"] = false;
        cases.push_back({"automatic fold of a sitting-out player", h, nullptr});
    }
    {
        Hand h(BEFORE_TURN);
        h.pay("post", 0, "Ann", 1).pay("post", 0, "Bob", 2).act("fold", 0, "Ann", {{"automatic", true}, {"reason", "sitting_out"}});
        cases.push_back({"automatic fold of a seated player", h, "Automatic fold requires an initially sitting-out source player"});
    }
    {
        Hand h = flop(BEFORE_TURN);
        // Ann has nothing in on the flop yet, so adding 4 raises her to 4, not to 5.
        h.pay("bet", 1, "Bob", 2).act("raise", 1, "Ann", {{"amount", 4}, {"raise_to", 5}});
        cases.push_back({"raise_to mismatch", h, "raise_to differs from delta plus street contribution"});
    }
    {
        Hand h = flop(BEFORE_TURN);
        // Ann owes 2 and has plenty left, so paying 1 is neither a full call nor an all-in one.
        h.pay("bet", 1, "Bob", 2).pay("call", 1, "Ann", 1);
        cases.push_back({"short call", h, "Call must pay the owed amount or exhaust remaining stack"});
    }
    {
        Hand h = flop(BEFORE_TURN);
        h.pay("bet", 1, "Bob", 2).act("check", 1, "Ann");
        cases.push_back({"check facing a bet", h, "Cannot check while owing a call"});
    }
    {
        Hand h = flop(BEFORE_TURN);
        h.pay("bet", 1, "Zed", 2);
        cases.push_back({"unseated actor", h, "Unknown event actor: Zed"});
    }
    {
        Hand h = flop(BEFORE_TURN);
        // The turn has not been dealt, so the current betting round is still 1.
        h.pay("bet", 2, "Bob", 2);
        cases.push_back({"wrong round", h, "Event betting_round must match the current betting round"});
    }
    {
        Hand h = flop(BEFORE_TURN);
        h.act("draw_offer", 1, "Bob", {{"cards", {"Qc"}}, {"offer_id", "o"}, {"draw_round", 1}});
        cases.push_back({"offers outside the one-open profile", h, "Unsupported hybrid event kind: draw_offer"});
    }
    for (const auto& c : cases) {
        const HybridValidation v = validate_hybrid_hand(c.hand.hand);
        if (c.message == nullptr) {
            EXPECT_TRUE(v.valid) << c.name << ": " << json(v.errors).dump();
        } else {
            EXPECT_EQ(v.errors, std::vector<std::string>{last_event_error(c.hand, c.message)}) << c.name;
            // The starting frame and one for each event before the refused one add up to exactly
            // the number of events.
            EXPECT_EQ(v.frames.size(), c.hand.hand["events"].size()) << "frames stop at the last good event";
        }
    }
}

TEST(HybridReplay, HandChecksStopBeforeReplay) {
    const struct {
        const char* name;
        // Each lambda captures nothing and so converts to a plain function pointer. It makes one
        // change to a hand that is otherwise good, which ties the error to that change.
        void (*change)(json&);
        const char* message;
    } cases[] = {
        {"legacy phase key", [](json& h) { h["phase"] = "draw"; }, "Unknown canonical schema2 hand fields: phase"},
        {"private key", [](json& h) { h["_note"] = 1; }, "Unknown canonical schema2 hand fields: _note"},
        {"source order", [](json& h) { h["events"][1]["source_order"] = 1; },
         "source_order must be strictly increasing positive integers"},
        {"game id instead of rule set id", [](json& h) { h["ruleset_id"] = "drawmaha_high"; },
         "Unknown hybrid rule profile: 'drawmaha_high'"},
        {"variant of another profile", [](json& h) { h["variant"] = "drawmaha_49"; }, "variant must exactly match ruleset_id"},
        {"schema", [](json& h) { h["schema_version"] = 1; }, "schema_version must be two"},
        {"family", [](json& h) { h["family"] = "draw"; }, "family must be draw_community"},
        {"offset", [](json& h) { h["timestamp"] = "2026-11-02T18:00:00+01:00"; }, "timestamp requires explicit UTC"},
        {"no offset", [](json& h) { h["timestamp"] = "2026-11-02T18:00:00"; }, "timestamp requires explicit UTC"},
        {"blank room", [](json& h) { h["room"] = "  "; }, "room must be a nonempty string"},
        {"betting structure", [](json& h) { h["betting"] = "no_limit"; },
         "Betting structure is not documented by the exact profile"},
        {"boolean rake", [](json& h) { h["rake"] = true; }, "rake must be a bounded integer source value"},
        {"one player", [](json& h) { h["players"].erase(1); }, "players must contain two through ten players"},
        {"duplicate seat", [](json& h) { h["players"][1]["seat"] = 1; }, "Invalid or duplicate seat"},
        {"hero", [](json& h) { h["hero"] = "Zed"; }, "Hero must be a seated player"},
        {"event phase", [](json& h) { h["events"][0]["phase"] = "pre"; },
         "Legacy phase is unavailable in canonical schema2 events"},
        {"event round", [](json& h) { h["events"][0]["betting_round"] = 4; }, "betting_round must be zero through three"},
    };
    for (const auto& c : cases) {
        Hand h(BEFORE_TURN);
        h.opening();
        c.change(h.hand);
        const HybridValidation v = validate_hybrid_hand(h.hand);
        // These messages have no event number, even where the change was made inside an event,
        // because the hand is refused as a whole.
        EXPECT_EQ(v.errors, std::vector<std::string>{c.message}) << c.name;
        // Not even the starting frame is made, unlike a hand that is refused during replay.
        EXPECT_TRUE(v.frames.empty()) << c.name;
        EXPECT_FALSE(v.valid);
    }
    Hand off_table(BEFORE_TURN);
    // A button seat that no recorded player holds gives a warning and not an error, so the hand
    // stays valid.
    off_table.hand["button_seat"] = 0;
    off_table.hand["complete"] = false;
    const HybridValidation v = validate_hybrid_hand(off_table.hand);
    EXPECT_TRUE(v.valid);
    EXPECT_EQ(v.warnings.front(), "Button seat is not among recorded players");
    // An input that is not an object is reported as an ordinary error in the result, not by an
    // exception.
    EXPECT_EQ(validate_hybrid_hand(json::array()).errors, std::vector<std::string>{"Hand must be an object"});
}

}  // namespace
