/*
 * Replays recorded hands through validate_hand and checks the errors, warnings, frames and totals
 * that come out. Control runs from a resource preflight through checks of the hand itself to the
 * events, which are taken in order and numbered from 1. Accepted events add frames after the
 * initial one; a refused event adds an error and the replay goes on. Complete hands are then
 * reconciled, so many tests set complete to false to see the event errors alone. Hybrid hands go
 * to a separate validator whose result is carried in the same return value.
 */
#include <gtest/gtest.h>

#include "hands/replay_hands.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/hybrid_engine.hpp"
#include "hands/hybrid_hands.hpp"
#include "quill_mark/hands/reconstruction_limits.hpp"

using namespace replay_hands;
using qm::engine::CERTIFICATION_WARNING;
using qm::engine::hand_status;
using qm::engine::validate_hand;
using qm::reconstruction_limits::preflight_error;
using Texts = std::vector<std::string>;

namespace {

const std::string CERTIFY(CERTIFICATION_WARNING);
// Expected while the cards of an unfolded player are unknown. The showdown hand does without it
// although the cards of Bob, who folded, were not seen.
const std::string UNKNOWN_CARDS =
    "Some opponent cards are unknown; holding rankings and winner correctness cannot be established";
const std::string INCOMPLETE =
    "Incomplete source: excluded from results and statistics until a complete hand is imported";

// The hand is taken by value, so the caller's table is left unchanged.
json with_events(json hand, const std::vector<json>& events) {
    hand["events"] = events;
    return hand;
}

// Appending to blinds(), which holds two events, makes the first added event number 3 in the
// messages.
std::vector<json> concat(std::vector<json> a, const std::vector<json>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Returns a reference into the frame, valid while the validation result lives. An unknown name
// throws, so a misspelt name fails the test instead of reading some other player.
const qm::engine::PlayerSnapshot& player(const qm::engine::ReplayFrame& frame, const std::string& name) {
    for (const auto& p : frame.players) {
        if (p.name == name) return p;
    }
    throw std::runtime_error("no player " + name);
}

}  // namespace

TEST(ValidateHand, CompleteShowdownReplays) {
    const json hand = showdown_hand();
    const json before = hand;
    const auto v = validate_hand(hand);
    EXPECT_EQ(hand, before) << "the hand is never changed";
    EXPECT_TRUE(v.errors.empty()) << v.errors.front();
    EXPECT_TRUE(v.valid);
    EXPECT_TRUE(v.complete);
    EXPECT_EQ(hand_status(v), "complete");
    EXPECT_EQ(v.warnings, Texts{CERTIFY});
    EXPECT_EQ(v.reconstruction_version, 6);
    // One frame stands before the first event, so with nothing refused frames[i] shows the state
    // after events[i - 1]. ASSERT ends the test if the count is off, before the fixed indexes
    // below are used.
    ASSERT_EQ(v.frames.size(), hand["events"].size() + 1);

    const auto& first = v.frames.front();
    EXPECT_EQ(first.label, "Initial seats");
    EXPECT_TRUE(first.event.is_null());
    // Nothing has been reported yet, so the five cards of the holding count as unknown, not as
    // absent.
    EXPECT_EQ(player(first, "Ann").unknown_count, 5);
    EXPECT_EQ(v.frames[7].label, "Draw 1 / betting round 2");
    EXPECT_EQ(v.frames[7].index, 7);
    EXPECT_EQ(v.frames[8].label, "Bob: draw 2");
    EXPECT_EQ(v.frames[8].event, hand["events"][7]);
    // The draw event says how many cards were replaced but not which came in, so the two are held
    // as pending at first.
    EXPECT_EQ(player(v.frames[8], "Bob").pending_replacements, 2);
    // The next check settles Bob's unreported replacements into unknown slots.
    EXPECT_EQ(player(v.frames[11], "Bob").pending_replacements, 0);
    EXPECT_EQ(player(v.frames[11], "Bob").unknown_count, 5);
    EXPECT_EQ(player(v.frames[10], "Ann").cards.texts(), (Texts{"7c", "5d", "4h", "3s", "2d"}));

    const auto& last = v.frames.back();
    EXPECT_EQ(last.index, static_cast<int>(hand["events"].size()));
    // 260 went in and 255 came out. The rake is not taken from the running pot, so its 5 remain
    // there.
    EXPECT_EQ(last.pot, 5);
    EXPECT_EQ(last.phase, 3);
    EXPECT_EQ(player(last, "Cy").public_cards.texts(), (Texts{"8c", "6d", "4c", "3d", "2h"}));
    // Starting stack, less the 120 she put in, plus the 255 she collected.
    EXPECT_EQ(player(last, "Ann").stack, 1000 - 120 + 255);

    const auto& totals = v.totals;
    // Ann and Cy put in 120 each and Bob 20.
    EXPECT_EQ(totals.total_contributed, 260);
    EXPECT_EQ(totals.total_collected, 255);
    EXPECT_EQ(totals.rake, 5);
    EXPECT_EQ(totals.remaining_pot, 5);
    // Bob's folded 20 sets a level of its own.
    ASSERT_EQ(totals.side_pots.size(), 2u);
    // Three players reach the level of 20, which gives 60; the next 100 from Ann and from Cy give
    // 200. The two pots have the same eligible names and are still kept apart.
    EXPECT_EQ(totals.side_pots[0].amount, 60);
    EXPECT_EQ(totals.side_pots[0].eligible, (Texts{"Ann", "Cy"}));
    EXPECT_EQ(totals.side_pots[1].amount, 200);
    EXPECT_EQ(totals.side_pots[1].eligible, (Texts{"Ann", "Cy"}));
}

TEST(ValidateHand, StoredFormKeepsMemberOrder) {
    const auto stored = to_json(validate_hand(showdown_hand()));
    // The order of members is part of the stored form, so the keys are collected as they come and
    // compared as a list.
    Texts keys;
    for (const auto& item : stored.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (Texts{"valid", "complete", "errors", "warnings", "frames", "totals", "reconstruction_version",
                           "history_knowledge"}));
    // Frame 1 follows Bob's post of 10: his stack falls to 990 and the pot rises to 10, while the
    // other two players are untouched.
    const auto& frame = stored["frames"][1];
    // The whole text is compared, so renaming, reordering or dropping a member breaks the test.
    // Values not yet known are written out too: draw_count is null, and cards is an empty list
    // beside an unknown_count of 5.
    EXPECT_EQ(frame.dump(),
              R"({"index":1,"phase":0,"label":"Bob: post","pot":10,"players":[)"
              R"({"name":"Ann","seat":1,"stack":1000,"contributed":0,"street_contributed":0,"folded":false,"cards":[],)"
              R"("draw_count":null,"pat":false,"unknown_count":5,"pending_replacements":0,"public_cards":[],)"
              R"("sitting_out":false,"dead_contributed":0},)"
              R"({"name":"Bob","seat":2,"stack":990,"contributed":10,"street_contributed":10,"folded":false,"cards":[],)"
              R"("draw_count":null,"pat":false,"unknown_count":5,"pending_replacements":0,"public_cards":[],)"
              R"("sitting_out":false,"dead_contributed":0},)"
              R"({"name":"Cy","seat":3,"stack":1000,"contributed":0,"street_contributed":0,"folded":false,"cards":[],)"
              R"("draw_count":null,"pat":false,"unknown_count":5,"pending_replacements":0,"public_cards":[],)"
              R"("sitting_out":false,"dead_contributed":0}],)"
              R"("event":{"actor":"Bob","amount":10,"kind":"post","post_type":"small blind"}})");
    // The block is written even for a hand without observations; its status is then valid and its
    // basis none.
    EXPECT_EQ(stored["history_knowledge"].dump(),
              R"({"schema_version":1,"status":"valid","basis":"none","observations":[],"errors":[]})");
}

TEST(ValidateHand, FramesAreOrderedBySeat) {
    // The roster order Cy, Ann, Bob differs from the seat order 2, 4, 7, so the two can be told
    // apart in the checks below.
    json hand = with_events(table({{"Cy", 7, 500}, {"Ann", 2, 500}, {"Bob", 4, 500}}), blinds());
    // Blinds alone leave the pot unpaid, so a hand marked complete would fail reconciliation and
    // not be valid.
    hand["complete"] = false;
    const auto v = validate_hand(hand);
    ASSERT_TRUE(v.valid);
    Texts names;
    for (const auto& p : v.frames.back().players) names.push_back(p.name);
    EXPECT_EQ(names, (Texts{"Ann", "Bob", "Cy"}));
    EXPECT_EQ(v.totals.contributed.front().first, "Cy") << "totals keep roster order";
}

TEST(Preflight, ResourceLimits) {
    // Builds a hand of a given size. Its events repeat one check by P0, which need not be legal
    // play, because the preflight looks at sizes and seat numbers and does not replay anything.
    auto hand_with = [](int players, int events) {
        std::vector<Seat> seats;
        static const Texts names{"P0", "P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "P10"};
        // Seats wrap after ten, so an eleventh player repeats seat 1. The refusal still names the
        // player count and not the seat.
        for (int i = 0; i < players; ++i) seats.push_back({names[static_cast<size_t>(i)], i % 10 + 1, 100});
        json hand = table(seats);
        hand["events"] = json::array();
        for (int i = 0; i < events; ++i) hand["events"].push_back(ev("check", "P0"));
        return hand;
    };
    EXPECT_EQ(preflight_error(hand_with(11, 0)), "players must contain two through ten players");
    // For ten players the border lies between 3,274 and 3,275 events. That agrees with counting
    // two frames beyond the events: 10 x 3,277 = 32,770 is over 32,768, and 10 x 3,276 = 32,760 is
    // not.
    EXPECT_EQ(preflight_error(hand_with(10, 3275)),
              "Reconstruction resource limit: at most 32,768 player-frame entries per hand are supported; "
              "this is not a room betting-rule ruling");
    EXPECT_EQ(preflight_error(hand_with(10, 3274)), std::nullopt);
    // Two players stay far below the frame limit, so the event limit alone is what stops 4,097
    // events.
    EXPECT_EQ(preflight_error(hand_with(2, 4097)),
              "Reconstruction resource limit: at most 4,096 source events per hand are supported; "
              "this is not a room betting-rule ruling");
    EXPECT_EQ(preflight_error(hand_with(2, 4096)), std::nullopt);
    json seat11 = table();
    seat11["players"][1]["seat"] = 11;
    EXPECT_EQ(preflight_error(seat11), "Recorded player seats must be integers from one through ten");
    // Zero is a legal button_seat and means unknown, unlike a player's seat, which starts at one.
    json button11 = table();
    button11["button_seat"] = 11;
    EXPECT_EQ(preflight_error(button11), "button_seat must be zero (unknown) or an integer from one through ten");
    // A value that is not an object passes the preflight; validate_hand refuses it later with its
    // own message.
    EXPECT_EQ(preflight_error(json::array()), std::nullopt);

    // validate_hand runs the preflight itself, and a refusal ends the work there, so even the
    // standing certification warning is not added.
    const auto refused = validate_hand(hand_with(11, 0));
    EXPECT_EQ(refused.errors, Texts{"players must contain two through ten players"});
    EXPECT_TRUE(refused.frames.empty());
    EXPECT_TRUE(refused.warnings.empty());
    EXPECT_EQ(refused.totals.total_contributed, 0);
}

TEST(ValidateHand, HandChecks) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        Texts errors;
        bool stops = true;  // before the initial frame
    };
    // Faults that do not depend on each other are gathered in one run and reported in a fixed
    // order. Types are strict: true is not schema version 1, and 1 is not a boolean. A timestamp
    // needs a zone with zero offset, so +01:00 gets the same message as no zone. An unknown hero
    // is the one fault here after which the initial frame is still built.
    const std::vector<Case> cases{
        {"schema", [](json& h) { h["schema_version"] = true; }, {"schema_version must be 1"}},
        {"blank id and room",
         [](json& h) {
             // Text made of blanks counts as empty, and an absent room is reported in the same
             // words as an unusable one.
             h["hand_id"] = " \t";
             h.erase("room");
         },
         {"hand_id must be a nonempty string", "room must be a nonempty string"}},
        {"timestamp unreadable", [](json& h) { h["timestamp"] = "yesterday"; },
         {"timestamp must be an ISO8601 UTC timestamp"}},
        {"timestamp without zone", [](json& h) { h["timestamp"] = "2024-03-01T12:00:00"; },
         {"timestamp must include an explicit UTC timezone"}},
        {"timestamp off UTC", [](json& h) { h["timestamp"] = "2024-03-01T12:00:00+01:00"; },
         {"timestamp must include an explicit UTC timezone"}},
        {"complete", [](json& h) { h["complete"] = 1; }, {"complete must be a boolean"}},
        {"betting", [](json& h) { h["betting"] = "spread"; }, {"betting must be limit, pot_limit or no_limit"}},
        {"amount fields",
         [](json& h) {
             // Zero is refused for unit_scale, which must be positive, while big_blind and rake
             // may be zero but not negative or fractional.
             h["unit_scale"] = 0;
             h["big_blind"] = -1;
             h["rake"] = 1.5;
         },
         {"unit_scale must be a positive integer", "big_blind must be a nonnegative integer",
          "rake must be a nonnegative integer"}},
        {"max seats", [](json& h) { h["max_seats"] = 11; }, {"max_seats must be an integer from 2 through 10 when recorded"}},
        {"button past max seats",
         [](json& h) {
             // Cy is moved to seat 2, which Bob holds, so the duplicate is reported. Left in seat
             // 3, Cy would be reported for exceeding max_seats instead, as a later row shows.
             h["max_seats"] = 2;
             h["button_seat"] = 3;
             h["players"][2]["seat"] = 2;
         },
         {"button_seat exceeds recorded max_seats", "Invalid or duplicate seat for Cy"}},
        {"variant stops", [](json& h) { h["variant"] = "Spanish Draw"; },
         {"Unsupported or ambiguous draw variant: Spanish Draw"}},
        {"one player stops", [](json& h) { h["players"].erase(1); h["players"].erase(1); },
         {"players must contain at least two players"}},
        {"player faults",
         [](json& h) {
             // Five faulty entries follow the good players, and each gives one message. The second
             // Ann has a free seat and a legal stack, so the repeated name is that entry's only
             // fault.
             h["players"].push_back(7);
             h["players"].push_back({{"name", "Ann"}, {"seat", 5}, {"stack", 1}});
             h["players"].push_back({{"name", "Dee"}, {"seat", 0}, {"stack", 1}});
             h["players"].push_back({{"name", "Eve"}, {"seat", 6}, {"stack", -1}});
             h["players"].push_back({{"name", "Fay"}, {"seat", 7}, {"stack", 1}, {"sitting_out", "no"}});
         },
         {"Player must be an object", "Player names must be nonempty and unique", "Invalid or duplicate seat for Dee",
          "Invalid starting stack for Eve", "sitting_out must be a boolean for Fay"}},
        {"seat past max seats", [](json& h) { h["max_seats"] = 2; h["button_seat"] = 2; },
         {"Seat for Cy exceeds recorded max_seats"}},
        {"hero", [](json& h) { h["hero"] = "Zed"; }, {"hero is not a seated player"}, false},
        {"events", [](json& h) { h["events"] = json::object(); }, {"events must be an array"}},
    };
    for (const auto& c : cases) {
        // The table is built anew for each row, so one row's change cannot reach the next.
        json hand = table();
        c.change(hand);
        const auto v = validate_hand(hand);
        EXPECT_EQ(v.errors, c.errors) << c.name;
        EXPECT_FALSE(v.valid) << c.name;
        EXPECT_FALSE(v.complete) << c.name;
        EXPECT_EQ(v.frames.empty(), c.stops) << c.name;
    }
    const auto not_a_map = validate_hand(json::array());
    EXPECT_EQ(not_a_map.errors, Texts{"Hand must be an object"});

    // A button at an unoccupied seat is a warning and not an error, since 9 is a legal seat
    // number. The variant is given as a free label and still resolves.
    json moved = table();
    moved["button_seat"] = 9;
    moved["variant"] = "Triple Draw 2-7 Lowball";
    const auto warned = validate_hand(moved);
    EXPECT_TRUE(warned.valid);
    EXPECT_EQ(warned.warnings, (Texts{"Button seat is not among recorded players", UNKNOWN_CARDS, CERTIFY}));
}

TEST(ValidateHand, EventChecks) {
    // Bob has 10 in and Cy 20, so Ann owes 20, Bob 10 and Cy nothing.
    const auto B = blinds();
    struct Case {
        const char* name;
        std::vector<json> events;
        Texts errors;
    };
    // A refused payment changes neither price nor stacks, so several faulty events can share a row
    // and meet the same state. Some rows turn on sums: Bob's raise of 30 brings him to 40, not to
    // the stated raise_to of 30, and a raise of 20 by Ann would merely call. In the last row one
    // event gives two errors, for the unpaid debts and for taking 40 from a pot of 30; though
    // refused, it still counts as the start of payouts, so the bet after it is refused too.
    const std::vector<Case> cases{
        {"not an object", concat(B, {5}), {"Event 3: must be an object"}},
        {"unknown kind", concat(B, {ev("dance", "Ann"), json{{"actor", "Ann"}}, json{{"kind", 7}}}),
         {"Event 3: unsupported kind dance", "Event 4: unsupported kind None", "Event 5: unsupported kind 7"}},
        {"phase range", concat(B, {pay("call", "Ann", 20, {{"phase", 4}}), pay("call", "Ann", 20, {{"phase", true}})}),
         {"Event 3: phase outside variant draw rounds", "Event 4: phase outside variant draw rounds"}},
        {"phase jump", concat(B, {phase(2)}), {"Event 3: phase must advance monotonically one round at a time"}},
        {"advance while owing", concat(B, {phase(1)}),
         {"Event 3: round advances while funded players still owe a call: Ann, Bob"}},
        {"unknown actor", concat(B, {ev("check", "Zed"), json{{"kind", "check"}}}),
         {"Event 3: unknown actor Zed", "Event 4: unknown actor None"}},
        {"folded", concat(B, {ev("fold", "Ann"), pay("call", "Ann", 20)}), {"Event 4: folded player cannot call"}},
        {"automatic",
         concat(B, {pay("call", "Ann", 20, {{"automatic", true}}), ev("fold", "Ann", {{"automatic", "yes"}})}),
         {"Event 3: automatic action requires a sourced fold from an initially sitting-out player",
          "Event 4: automatic action requires a sourced fold from an initially sitting-out player"}},
        {"check owing", concat(B, {ev("check", "Ann")}), {"Event 3: cannot check while owing 20"}},
        {"dead on call", concat(B, {pay("call", "Ann", 20, {{"dead", true}}), pay("call", "Ann", 20, {{"dead", 1}})}),
         {"Event 3: dead must be a boolean used only for forced posts",
          "Event 4: dead must be a boolean used only for forced posts"}},
        {"amounts",
         concat(B, {pay("call", "Ann", -5), ev("call", "Ann", {{"amount", "20"}}), ev("call", "Ann"),
                    pay("call", "Ann", 0)}),
         {"Event 3: amount must be a nonnegative integer delta", "Event 4: amount must be a nonnegative integer delta",
          "Event 5: amount must be a nonnegative integer delta", "Event 6: call requires a positive payment"}},
        {"over the stack", concat(B, {pay("raise", "Ann", 1001)}), {"Event 3: payment exceeds remaining stack"}},
        {"short call", concat(B, {pay("call", "Ann", 10), pay("call", "Cy", 10)}),
         {"Event 3: call must pay the owed amount 20 or exhaust the remaining stack",
          "Event 4: call must pay the owed amount 0 or exhaust the remaining stack"}},
        {"bet into price", concat(B, {pay("bet", "Ann", 20)}),
         {"Event 3: cannot bet into an existing street price; use call or raise"}},
        {"raise not above debt", concat(B, {pay("raise", "Ann", 20)}),
         {"Event 3: raise must exceed the call amount and increase an existing street price"}},
        {"raise_to", concat(B, {pay("raise", "Bob", 30, {{"raise_to", 30}})}),
         {"Event 3: raise_to does not match paid delta plus street contribution"}},
        {"no funded opponent", concat(B, {ev("fold", "Ann"), ev("fold", "Bob"), pay("raise", "Cy", 20)}),
         {"Event 5: cannot bet or raise without another funded opponent"}},
        {"return over contribution", concat(B, {pay("return", "Bob", 11)}), {"Event 3: return exceeds player contribution"}},
        {"return of a matched amount", concat(B, {pay("call", "Ann", 20), pay("return", "Ann", 20)}),
         {"Event 4: return exceeds unmatched street contribution or uncallable dead ante"}},
        {"draw in phase 0", concat(B, {draw("Ann", 1)}), {"Event 3: draw requires phase 1..draws and legal draw_count"}},
        {"deal size", concat(B, {cards("deal", "Ann", {"2c", "3c", "4c", "5c"})}),
         {"Event 3: full observed holding must contain 5 cards"}},
        {"deal cards", concat(B, {ev("deal", "Ann"), cards("show", "Ann", {"Xx"})}),
         {"Event 3: Cards must be an array", "Event 4: Illegal card: 'Xx'"}},
        {"duplicate across holdings",
         concat(B, {cards("deal", "Ann", {"2c", "3c", "4c", "5c", "7d"}), cards("show", "Bob", {"7d"})}),
         {"Event 4: duplicate known card across current active holdings"}},
        {"folded holdings are not compared",
         concat(B, {cards("deal", "Ann", {"2c", "3c", "4c", "5c", "7d"}), ev("fold", "Bob"), cards("show", "Bob", {"7d"})}),
         {}},
        {"phase event of the current phase", concat(B, {phase(0)}), {}},
        {"collect while owing, over the pot", concat(B, {pay("collect", "Cy", 40), pay("bet", "Cy", 20)}),
         {"Event 3: cannot collect while a funded active player still owes a response",
          "Event 3: payout exceeds current pot",
          "Event 4: betting or drawing cannot resume after payouts begin"}},
    };
    for (const auto& c : cases) {
        json hand = with_events(table(), c.events);
        // An incomplete hand skips reconciliation, so the list holds the event errors alone.
        hand["complete"] = false;
        const auto v = validate_hand(hand);
        EXPECT_EQ(v.errors, c.errors) << c.name;
        // The warnings do not depend on the events being accepted: the same three come in the same
        // order for every row.
        EXPECT_EQ(v.warnings, (Texts{INCOMPLETE, UNKNOWN_CARDS, CERTIFY})) << c.name;
    }
}

TEST(ValidateHand, DrawRoundChecks) {
    // Six events close the first betting round and open draw round 1, so the events added to them
    // start at number 7.
    const auto opened = concat(blinds(), {pay("call", "Ann", 20), pay("call", "Bob", 10), ev("check", "Cy"), phase(1)});
    struct Case {
        const char* name;
        std::vector<json> events;
        Texts errors;
    };
    // Betting closes the drawing for the whole table: Bob's check stops Cy's draw. Standing pat
    // with 0 is a draw like any other, so it is refused after a draw of 1. In the last row Bob's
    // draw carries phase 1 and moves the hand there by itself, and Cy's draw without a phase falls
    // in that same round.
    const std::vector<Case> cases{
        {"draw after betting", concat(opened, {draw("Bob", 1), ev("check", "Bob"), draw("Cy", 1)}),
         {"Event 9: draw cannot follow accepted betting in the same draw round"}},
        {"draw count", concat(opened, {draw("Bob", 6), ev("draw", "Bob")}),
         {"Event 7: draw requires phase 1..draws and legal draw_count",
          "Event 8: draw requires phase 1..draws and legal draw_count"}},
        {"twice", concat(opened, {draw("Bob", 1), draw("Bob", 0)}), {"Event 8: player draws twice in the same draw round"}},
        {"discards", concat(opened, {draw("Bob", 2, {{"discard_cards", {"2c"}}})}),
         {"Event 7: Discard count differs from draw count"}},
        {"implicit advance", concat(blinds(), {pay("call", "Ann", 20), pay("call", "Bob", 10), ev("check", "Cy"),
                                               draw("Bob", 1, {{"phase", 1}}), draw("Cy", 2)}),
         {}},
    };
    for (const auto& c : cases) {
        json hand = with_events(table(), c.events);
        hand["complete"] = false;
        EXPECT_EQ(validate_hand(hand).errors, c.errors) << c.name;
    }
    // A check by a player in phase 1 or later blocks draws only when it was
    // accepted without any error.
    json hand = with_events(table(), concat(opened, {ev("check", "Zed"), draw("Bob", 1)}));
    hand["complete"] = false;
    // Bob's draw passes because the refused check did not count as betting.
    EXPECT_EQ(validate_hand(hand).errors, Texts{"Event 7: unknown actor Zed"});
}

TEST(ValidateHand, RefusedEventsLeaveTheStateAlone) {
    // The refused call changes nothing: the later check still owes the big
    // blind, and frame indexes skip the refused event.
    json hand = with_events(table(), concat(blinds(), {pay("call", "Ann", 10), pay("call", "Ann", 20)}));
    hand["complete"] = false;
    const auto v = validate_hand(hand);
    EXPECT_EQ(v.errors, Texts{"Event 3: call must pay the owed amount 20 or exhaust the remaining stack"});
    // These are the initial state, the two blinds and the accepted call.
    ASSERT_EQ(v.frames.size(), 4u);
    // index is the number of the source event, so after a refusal it no longer equals the position
    // in the list. Look events up by index.
    EXPECT_EQ(v.frames[3].index, 4);
    EXPECT_EQ(player(v.frames[3], "Ann").stack, 980);
    // 10 + 20 + 20: the refused payment of 10 did not reach the pot.
    EXPECT_EQ(v.frames[3].pot, 50);
}

TEST(ValidateHand, PhaseZeroPriceIsTheBigBlind) {
    // Nothing posted: the first check owes the big blind, the first bet is
    // refused, a raise opens.
    const auto v = validate_hand(with_events(table(), {ev("check", "Ann"), pay("bet", "Ann", 20), pay("raise", "Ann", 40),
                                                        pay("call", "Bob", 40)}));
    // Ann has put in nothing, so she owes the whole big blind even though no event posted one.
    EXPECT_EQ(v.errors[0], "Event 1: cannot check while owing 20");
    // A bet can only open a round that has no price yet. Here 20 is already asked, so the later
    // raise to 40 is the accepted way in.
    EXPECT_EQ(v.errors[1], "Event 2: cannot bet into an existing street price; use call or raise");
    EXPECT_EQ(v.errors.size(), 2u + 1u) << "the complete hand also fails reconciliation";
}

TEST(ValidateHand, ReturnsAndAllIns) {
    // Cy raises, Ann calls all in for less, Bob folds: the unmatched part of
    // Cy's raise comes back.
    json hand = table({{"Ann", 1, 30}, {"Bob", 2, 1000}, {"Cy", 3, 1000}});
    // The 30 is Ann's whole stack. Bob adds 50 to his blind of 10 and reaches 60, and Cy adds 40
    // to 20. Ann's check is then refused, but the round still advances, since a player without
    // chips owes no further call.
    hand["events"] = concat(blinds(), {pay("raise", "Ann", 30), pay("raise", "Bob", 50, {{"raise_to", 60}}),
                                       pay("call", "Cy", 40), ev("check", "Ann"), phase(1)});
    hand["complete"] = false;
    auto v = validate_hand(hand);
    EXPECT_EQ(v.errors, Texts{"Event 6: all-in player has no chips for a betting decision"});

    // Bob has 40 in against 30 from Ann, who is all in, so 10 is unmatched and a return of 11 is
    // one too many.
    hand["events"] = concat(blinds(), {pay("call", "Ann", 20), pay("raise", "Bob", 30, {{"raise_to", 40}}),
                                       pay("call", "Ann", 10), ev("fold", "Cy"), pay("return", "Bob", 11)});
    v = validate_hand(hand);
    EXPECT_EQ(v.errors, Texts{"Event 7: return exceeds unmatched street contribution or uncallable dead ante"});

    // Ann can pay just 15 of the 20 owed, which is allowed because it exhausts her stack. Cy takes
    // back 20 - 15 = 5, and 15 + 10 + 15 = 40 are left to collect.
    json short_call = table({{"Ann", 1, 15}, {"Bob", 2, 1000}, {"Cy", 3, 1000}});
    short_call["events"] = concat(blinds(), {pay("call", "Ann", 15), ev("fold", "Bob"), pay("return", "Cy", 5),
                                             pay("collect", "Cy", 40)});
    v = validate_hand(short_call);
    EXPECT_TRUE(v.errors.empty()) << v.errors.front();
    EXPECT_EQ(v.totals.total_contributed, 40);
    // Frame 4 stands before the return and frame 5 after it. The return lowers Cy's street
    // contribution, and the total above is likewise net of it.
    EXPECT_EQ(player(v.frames[4], "Cy").street_contributed, 20);
    EXPECT_EQ(player(v.frames[5], "Cy").street_contributed, 15);
}

TEST(ValidateHand, DeadPostsAndRefundableAntes) {
    json hand = table();
    // The antes and Cy's dead blind go to the pot without counting toward the street price; Bob's
    // 20 is live. Once the others have folded, Bob takes the 20 back and collects 3 x 5 + 10 = 25.
    hand["events"] = {pay("post", "Ann", 5, {{"dead", true}, {"post_type", "ante"}}),
                      pay("post", "Bob", 5, {{"dead", true}, {"post_type", "ante"}}),
                      pay("post", "Cy", 5, {{"dead", true}, {"post_type", "ante"}}),
                      pay("post", "Cy", 10, {{"dead", true}, {"post_type", "dead blind"}}),
                      pay("post", "Bob", 20, {{"post_type", "big blind"}}),
                      ev("fold", "Ann"), ev("fold", "Cy"), pay("return", "Bob", 20), pay("collect", "Bob", 25)};
    auto v = validate_hand(hand);
    EXPECT_TRUE(v.errors.empty()) << v.errors.front();
    // Cy's ante of 5 and dead blind of 10 add up here, while the street contribution below stays
    // at 0.
    EXPECT_EQ(player(v.frames[4], "Cy").dead_contributed, 15);
    EXPECT_EQ(player(v.frames[4], "Cy").street_contributed, 0);
    ASSERT_EQ(v.totals.side_pots.size(), 1u);
    EXPECT_EQ(v.totals.side_pots[0].amount, 25) << "the dead blind joins the main pot of the one unfolded player";

    // Bob may take back his uncalled big blind but not the ante that others
    // matched.
    hand["events"][7] = pay("return", "Bob", 25);
    v = validate_hand(hand);
    // The first error alone is checked: the refused return leaves money in the pot, so the collect
    // of 25 no longer balances the hand.
    EXPECT_EQ(v.errors.front(), "Event 8: return exceeds unmatched street contribution or uncallable dead ante");

    // An ante above everyone else's, uncalled, may come back once nobody
    // funded is left to call it.
    json lone = table();
    // Ann's ante stands 5 above Bob's. With both others folded that excess can return, and 5 + 5
    // are left for her to collect.
    lone["events"] = {pay("post", "Ann", 10, {{"dead", true}, {"post_type", "ante"}}),
                      pay("post", "Bob", 5, {{"dead", true}, {"post_type", "ante"}}),
                      ev("fold", "Bob"), ev("fold", "Cy"), pay("return", "Ann", 5), pay("collect", "Ann", 10)};
    v = validate_hand(lone);
    EXPECT_TRUE(v.errors.empty()) << v.errors.front();
    EXPECT_EQ(player(v.frames.back(), "Ann").stack, 1005) << "her extra ante back and Bob's ante";
    // 6 is one more than the excess. The collect is cut to 9 so that return and collect still add
    // up to the 15 posted.
    lone["events"][4] = pay("return", "Ann", 6);
    lone["events"][5] = pay("collect", "Ann", 9);
    EXPECT_EQ(validate_hand(lone).errors.front(),
              "Event 5: return exceeds unmatched street contribution or uncallable dead ante");
}

TEST(ValidateHand, SittingOutFolds) {
    // Cy starts without chips, which the seat checks accept; a negative stack is what they refuse.
    json hand = table({{"Ann", 1, 1000}, {"Bob", 2, 1000}, {"Cy", 3, 0}});
    hand["players"][2]["sitting_out"] = true;
    hand["complete"] = false;
    hand["events"] = {ev("fold", "Cy", {{"automatic", true}, {"reason", "sitting_out"}})};
    auto v = validate_hand(hand);
    EXPECT_TRUE(v.errors.empty()) << v.errors.front();
    EXPECT_TRUE(player(v.frames.back(), "Cy").sitting_out);

    // The event still gives sitting_out as its reason, but the flag in the roster decides, so the
    // same fold is now refused.
    hand["players"][2]["sitting_out"] = false;
    v = validate_hand(hand);
    EXPECT_EQ(v.errors, Texts{"Event 1: automatic action requires a sourced fold from an initially sitting-out player"});
}

TEST(ValidateHand, PendingHandsAreNotReconciled) {
    json hand = showdown_hand();
    hand["complete"] = false;
    // The last event is the payout; without it the pot stays unpaid.
    hand["events"].erase(hand["events"].size() - 1);
    // A text here would be an error in a complete hand. In an incomplete one the reported total is
    // not compared.
    hand["reported_total"] = "unknown";
    const auto v = validate_hand(hand);
    EXPECT_TRUE(v.valid);
    EXPECT_FALSE(v.complete);
    EXPECT_EQ(hand_status(v), "pending");
    // The unfolded players' cards are known from the showdown, so the warning about unknown cards
    // is absent.
    EXPECT_EQ(v.warnings, (Texts{INCOMPLETE, CERTIFY}));

    // The same gap becomes an error once the hand is marked complete. The status follows that
    // flag, not how far the events go.
    json complete = showdown_hand();
    complete["events"].erase(complete["events"].size() - 1);
    const auto unpaid = validate_hand(complete);
    EXPECT_EQ(hand_status(unpaid), "invalid");
    EXPECT_EQ(unpaid.errors, Texts{"Payout reconciliation failed: contributions 260 != payouts 0 + rake 5"});
}

TEST(ValidateHand, HybridHandsGoToTheirOwnValidator) {
    // A schema-2 hand must never be replayed by the draw rules; its stored
    // form is the hybrid one, stamped with the reconstruction version.
    hybrid_hands::Hand h("drawmaha_high.barge.qm1");
    h.opening().board(1, {"As", "Kd", "7c"});
    h.pay("bet", 1, "Bob", 2).act("fold", 1, "Ann");
    h.collect(1, "Bob", 6);
    const auto v = validate_hand(h.hand);
    // The pointer is set for a hybrid hand and null for a draw hand, which is how the two kinds of
    // result are told apart.
    ASSERT_NE(v.hybrid, nullptr);
    EXPECT_EQ(hand_status(v), "complete") << json(v.errors).dump();
    // The outer totals are filled for a hybrid hand too, so the money can be read without going
    // through hybrid.
    EXPECT_EQ(v.totals.total_collected, 6);
    const auto stored = to_json(v);
    EXPECT_EQ(stored["reconstruction_version"], 6);
    EXPECT_EQ(stored["frames"].back()["stage"], "payouts");

    // The hand was already settled in full by the collect of 6, so one unit more has to break it.
    h.collect(1, "Bob", 1);
    const auto over = validate_hand(h.hand);
    EXPECT_EQ(hand_status(over), "invalid");
    // The outer list repeats the hybrid errors, so a reader of either one sees the fault.
    EXPECT_EQ(over.errors, over.hybrid->errors);

    EXPECT_EQ(validate_hand(showdown_hand()).hybrid, nullptr);
}

TEST(ValidateHand, MoneyStaysWithin64Bits) {
    // Starting stacks and collections together bound every running amount;
    // beyond the signed 64-bit range the input is refused, never wrapped.
    const long long max = INT64_MAX;
    // Ann's stack alone reaches the limit and is accepted. Adding Bob's 1 would pass it, so the
    // error names Bob.
    json rich = table({{"Ann", 1, max}, {"Bob", 2, 1}});
    EXPECT_EQ(validate_hand(rich).errors, Texts{"Invalid starting stack for Bob"});

    // The stacks add up to max - 50. The collect of 40 is refused because the pot holds 10, yet it
    // still counts toward the bound and brings it to max - 10. The next 20 would pass max, so that
    // event gets the range error and not the pot error.
    json hand = table({{"Ann", 1, max - 100}, {"Bob", 2, 50}});
    hand["complete"] = false;
    hand["events"] = {pay("post", "Bob", 10), ev("fold", "Ann"), pay("collect", "Bob", 40), pay("collect", "Bob", 20)};
    EXPECT_EQ(validate_hand(hand).errors,
              (Texts{"Event 3: payout exceeds current pot",
                     "Event 4: amount exceeds the 64-bit money range of this reconstruction"}));

    json huge = table();
    // This value fits only an unsigned 64-bit integer; converted to a signed one it would become
    // -1.
    huge["players"][0]["stack"] = 18446744073709551615u;
    EXPECT_EQ(validate_hand(huge).errors, Texts{"Invalid starting stack for Ann"});
}

TEST(ValidateHand, KindsSpelledNearlyRightAreRefused) {
    // Each shares its first letter, and mostly its length, with a real kind.
    const Texts near = {"bat", "cell", "chuck", "collect ", "deaf", "drew", "fald", "pose", "plase",
                        "rinse", "retain", "shaw", "c", "", "Call", "betting"};
    std::vector<json> events = blinds();
    Texts expected;
    for (const auto& kind : near) {
        // Ann is a seated player, so the kind is the one fault these events have. Whole words must
        // match, case and trailing space included.
        events.push_back(ev(kind.c_str(), "Ann"));
        // The size after the push is the number of the event just added; the blinds take 1 and 2.
        expected.push_back("Event " + std::to_string(events.size()) + ": unsupported kind " + kind);
    }
    // Settlement adds its own errors after the events' ones.
    const auto errors = validate_hand(with_events(table(), events)).errors;
    // Without this guard the range below would run past the end of a shorter list.
    ASSERT_GE(errors.size(), expected.size());
    EXPECT_EQ(Texts(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
}
