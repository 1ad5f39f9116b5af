// The price-origin ledger over real replays of small hands: who set the price
// each choice faced, the refunds, and every refusal.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/projections/causal_wager_ledger.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "support/error_text.hpp"

namespace ledger = qm::causal_wager_ledger;
using nlohmann::json;
using namespace qm::testing;

namespace {

using Inputs = ReplayInputs;

// Leaves out the fourth argument of project, the callback that RefusalsComeInTheirOrder uses to
// stop a projection with an exception.
ledger::Ledger run(const Inputs& in) { return ledger::project(in.hand, in.decisions, in.validation); }

// (player, event, state, reason or "", wager actor or "", wager event or -1,
// original range, retained range)
struct Expected {
    std::string player;
    int64_t event_index;
    std::string state;
    std::string reason;
    std::string wager_actor;
    // The value -1 stands for an absent number, as an empty string does for absent text. A row
    // with no voluntary wager can therefore stop after wager_actor, and expect_rows then demands
    // that the wager event and the four range ends are unset.
    int64_t wager_event = -1;
    int64_t original_low = -1, original_high = -1, retained_low = -1, retained_high = -1;
};

// Checks state and row count before the loop, since the loop indexes result.rows by position in
// expected. Rows must come in the order listed, and the absent optionals are mapped to the same
// defaults that Expected uses.
void expect_rows(const ledger::Ledger& result, const std::vector<Expected>& expected) {
    ASSERT_EQ(result.state, "known") << result.reason.value_or("");
    ASSERT_EQ(result.rows.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& row = result.rows[i];
        const auto& e = expected[i];
        // Names the player and event in a failure message, because the field checks below look the
        // same for every row.
        SCOPED_TRACE(e.player + " at " + std::to_string(e.event_index));
        EXPECT_EQ(row.player, e.player);
        EXPECT_EQ(row.event_index, e.event_index);
        EXPECT_EQ(row.state, e.state);
        EXPECT_EQ(row.reason.value_or(""), e.reason);
        EXPECT_EQ(row.wager_actor.value_or(""), e.wager_actor);
        EXPECT_EQ(row.wager_event_index.value_or(-1), e.wager_event);
        EXPECT_EQ(row.wager_original_low.value_or(-1), e.original_low);
        EXPECT_EQ(row.wager_original_high.value_or(-1), e.original_high);
        EXPECT_EQ(row.wager_retained_low.value_or(-1), e.retained_low);
        EXPECT_EQ(row.wager_retained_high.value_or(-1), e.retained_high);
    }
}

TEST(CausalWagerLedger, ABlindOnlyRoundHasNoVoluntaryOrigin) {
    const auto result = run(replay_inputs(two_calls_hand()));
    ASSERT_EQ(result.state, "known");
    // Ann calls the big blind, Bob completes, the big blind checks his option.
    expect_rows(result, {{"Ann", 2, "no_voluntary_wager", "forced_price_only", ""},
                         {"Bob", 3, "no_voluntary_wager", "forced_price_only", ""},
                         {"Cy", 4, "no_voluntary_wager", "no_price_to_call", ""},
                         {"Bob", 9, "no_voluntary_wager", "no_price_to_call", ""},
                         {"Cy", 10, "no_voluntary_wager", "no_price_to_call", ""},
                         {"Ann", 11, "no_voluntary_wager", "no_price_to_call", ""},
                         {"Bob", 12, "known", "", "Ann", 11, 0, 2, 0, 2},
                         {"Cy", 13, "known", "", "Ann", 11, 0, 2, 0, 2}});
    // Ann has nothing in yet at event 2, so she faces the full floor of 2. The last transition
    // before her choice is the second post, which is where transition_end points.
    EXPECT_EQ(result.rows[0].price_floor, 2);
    EXPECT_EQ(result.rows[0].facing_amount, 2);
    EXPECT_EQ(result.rows[0].transition_end, 1);
    // Posts never make an increase.
    EXPECT_FALSE(result.transitions[0].new_increase_low);
    EXPECT_FALSE(result.transitions[1].new_increase_low);
}

// A row names the wager that stood before the choice, not the one the choice makes. Ann's own row
// at event 3 therefore still reads forced_price_only, while Bob at event 4 faces her raise as
// 2..4. Dee's raise to 8 then starts where Ann's ended and reads 4..8.
TEST(CausalWagerLedger, ARaiseOverACallNamesTheRaiser) {
    const auto result = run(replay_inputs(four_player_hand()));
    // Dee calls the blind, Ann raises to 4 over it, Cy re-raised by Dee to 8.
    expect_rows(result, {{"Dee", 2, "no_voluntary_wager", "forced_price_only", ""},
                         {"Ann", 3, "no_voluntary_wager", "forced_price_only", ""},
                         {"Bob", 4, "known", "", "Ann", 3, 2, 4, 2, 4},
                         {"Cy", 5, "known", "", "Ann", 3, 2, 4, 2, 4},
                         {"Dee", 6, "known", "", "Ann", 3, 2, 4, 2, 4},
                         {"Ann", 7, "known", "", "Dee", 6, 4, 8, 4, 8},
                         {"Cy", 8, "known", "", "Dee", 6, 4, 8, 4, 8},
                         {"Cy", 12, "no_voluntary_wager", "no_price_to_call", ""},
                         {"Dee", 13, "no_voluntary_wager", "no_price_to_call", ""},
                         {"Cy", 14, "known", "", "Dee", 13, 0, 2, 0, 2},
                         {"Cy", 18, "no_voluntary_wager", "no_price_to_call", ""},
                         {"Dee", 19, "no_voluntary_wager", "no_price_to_call", ""},
                         {"Cy", 23, "no_voluntary_wager", "no_price_to_call", ""},
                         {"Dee", 24, "no_voluntary_wager", "no_price_to_call", ""}});
    // Dee's first call is a "call" layer below Ann's increase.
    const auto& call = result.transitions[2];
    // The two blind posts take transitions 0 and 1, so Dee's call is number 2 and Ann's raise
    // number 3.
    EXPECT_EQ(call.player, "Dee");
    EXPECT_FALSE(call.new_increase_low);
    EXPECT_EQ(result.transitions[3].new_increase_low, 2);
    EXPECT_EQ(result.transitions[3].new_increase_high, 4);
    // Row 5 is Ann at event 7, facing Dee's raise from event 6. The folded flag describes Dee, the
    // wager's actor, and not Ann, who is choosing.
    EXPECT_EQ(result.rows[5].wager_actor_folded, 0);
    EXPECT_EQ(result.rows[5].wager_actor_funded, 1);
}

// The collect amount follows from the return, so the chips balance: 1 + 2 + 4 makes 7, and a
// return of 2 leaves 5 to collect.
json refund_hand(int returned) {
    // Ann raises to 4, both blinds fold, the uncalled 2 comes back.
    return draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}},
                     {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Ann", 4), ev("fold", "Bob"),
                      ev("fold", "Cy"), ev("return", "Ann", returned), ev("collect", "Ann", 7 - returned)});
}

TEST(CausalWagerLedger, RefundsShrinkTheRetainedRangeOnly) {
    const Inputs in = replay_inputs(refund_hand(2));
    const auto result = run(in);
    ASSERT_EQ(result.state, "known") << result.reason.value_or("");
    // The return is the last transition even though a collect follows it in the hand, as a collect
    // adds no transition.
    const auto& refund = result.transitions.back();
    EXPECT_EQ(refund.kind, "return");
    EXPECT_EQ(refund.live_return, 2);
    EXPECT_EQ(refund.dead_return, 0);
    // Ann's 4 less the returned 2 leaves 2, the amount Cy had matched with the big blind. The
    // whole refund counts as live and none of it as dead.
    EXPECT_EQ(refund.contribution_after, 2);
    EXPECT_FALSE(refund.new_increase_low);
    // The folders named the raise at its full range.
    EXPECT_EQ(result.rows[1].wager_retained_high, 4);

    // A refund the frames do not show in full.
    Inputs larger = in;
    // Event 5 is the return. Just the hand is edited here: the decisions and frames still come
    // from the replay of a return of 2, so a return of 3 has no frame to prove its split.
    larger.hand["events"][5]["amount"] = 3;
    EXPECT_EQ(run(larger).reason, "return_split_unproved");
}

// Bob starts with 3, which caps what he can match. The pot adds up to the 8 he collects: 3 from
// Bob, 2 from Cy's blind, and 3 left of Ann's 6 after the return.
TEST(CausalWagerLedger, APartlyReturnedRaiseKeepsItsRangeAsBet) {
    // Ann raises to 6, Bob calls all in for 3 in total, Cy folds: 3 of
    // Ann's raise come back and her increase layer keeps 2..3 of 2..6.
    const json hand = draw_hand({{"Ann", 1}, {"Bob", 2, 3}, {"Cy", 3}},
                                {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Ann", 6),
                                 ev("call", "Bob", 2), ev("fold", "Cy"), ev("return", "Ann", 3), phase(1),
                                 drew("Bob", 0), drew("Ann", 0), phase(2), drew("Bob", 0), drew("Ann", 0), phase(3),
                                 drew("Bob", 0), drew("Ann", 0), show("Bob", {"7d", "5c", "4h", "3s", "2d"}),
                                 show("Ann", {"Kh", "Qh", "Jc", "9d", "8s"}), ev("collect", "Bob", 8)});
    const auto result = run(replay_inputs(hand));
    // Both choices facing the raise come before the return, so their retained range still equals
    // the original 2..6.
    expect_rows(result, {{"Ann", 2, "no_voluntary_wager", "forced_price_only", ""},
                         {"Bob", 3, "known", "", "Ann", 2, 2, 6, 2, 6},
                         {"Cy", 4, "known", "", "Ann", 2, 2, 6, 2, 6}});
    // Bob has posted 1, so he faces 6 - 1 = 5, but his stack holds 3 - 1 = 2 and that is the most
    // he can be required to pay.
    EXPECT_EQ(result.rows[1].required_payment, 2);
    EXPECT_EQ(result.rows[1].facing_amount, 5);
    // Posts, raise and call are transitions 0 to 3, and Cy's fold adds none, so the return is
    // number 4.
    const auto& refund = result.transitions[4];
    EXPECT_EQ(refund.kind, "return");
    EXPECT_EQ(refund.live_return, 3);
    EXPECT_EQ(refund.contribution_before, 6);
    EXPECT_EQ(refund.contribution_after, 3);
    // The raise's own transition keeps its range as bet.
    EXPECT_EQ(result.transitions[2].new_increase_low, 2);
    EXPECT_EQ(result.transitions[2].new_increase_high, 6);
}

TEST(CausalWagerLedger, RefusalsComeInTheirOrder) {
    const Inputs base = replay_inputs(four_player_hand());
    // A change edits a copy of the good inputs, and name appears just in failure messages.
    struct Case {
        const char* name;
        std::function<void(Inputs&)> change;
        const char* reason;
    };
    // Some cases break more than one rule, which is what pins the order. The 4097 events have no
    // matching frames either, yet the answer is source_limit, so the bounds are tested before the
    // frames. The boolean version must be refused although true could convert to 1.
    const std::vector<Case> cases = {
        {"hybrid", [](Inputs& in) { in.hand["schema_version"] = 2; }, "unsupported_source_contract"},
        {"a boolean version", [](Inputs& in) { in.hand["schema_version"] = true; }, "unsupported_source_contract"},
        {"4097 events",
         [](Inputs& in) {
             while (in.hand["events"].size() < 4097) in.hand["events"].push_back(ev("check", "Cy"));
         },
         "source_limit"},
        {"65 players",
         [](Inputs& in) {
             // The hand has four players, so 61 more make 65.
             for (int i = 0; i < 61; ++i) in.hand["players"].push_back({{"name", "P" + std::to_string(i)}});
         },
         "source_limit"},
        {"a negative big blind", [](Inputs& in) { in.hand["big_blind"] = -1; }, "source_limit"},
        {"a fractional big blind", [](Inputs& in) { in.hand["big_blind"] = 2.5; }, "source_limit"},
        {"a big blind above 2^53-1", [](Inputs& in) { in.hand["big_blind"] = 9007199254740992LL; }, "source_limit"},
        {"invalid", [](Inputs& in) { in.validation["valid"] = false; }, "source_invalid_or_incomplete"},
        {"a frame missing", [](Inputs& in) { in.validation["frames"].erase(5); }, "frame_mismatch"},
        {"facing off by one", [](Inputs& in) { in.decisions[4].facing_bet += 1; }, "frame_mismatch"},
        {"a decision fact missing", [](Inputs& in) { in.decisions.erase(in.decisions.begin() + 3); },
         "frame_mismatch"},
        {"a round skipped", [](Inputs& in) { in.hand["events"][9]["phase"] = 2; }, "ledger_mismatch"},
        {"a frame amount that is text",
         [](Inputs& in) { in.validation["frames"][3]["players"][0]["stack"] = "1"; }, "frame_mismatch"},
        {"a contribution the layers do not show",
         [](Inputs& in) { in.validation["frames"][4]["players"][0]["street_contributed"] = 3; }, "ledger_mismatch"},
    };
    for (const auto& c : cases) {
        // A fresh copy keeps one case's damage out of the next.
        Inputs in = base;
        c.change(in);
        const auto result = run(in);
        EXPECT_EQ(result.state, "unavailable") << c.name;
        EXPECT_EQ(result.reason.value_or("<none>"), c.reason) << c.name;
        // A refusal must not carry rows or transitions built before the mismatch was found.
        EXPECT_TRUE(result.rows.empty() && result.transitions.empty()) << c.name;
    }
    // A reason outside the fixed set throws, so a mistyped reason cannot become a stored refusal.
    EXPECT_EQ(error_text([] { ledger::unavailable("no_such_reason"); }), "Choose an exact wager refusal");
    // An exception from the callback leaves project unchanged. It must not be turned into an
    // unavailable ledger, or a cancelled run would look like a finding about the hand.
    EXPECT_EQ(error_text([&] {
                  ledger::project(base.hand, base.decisions, base.validation,
                                  [] { throw std::runtime_error("cancelled"); });
              }),
              "cancelled");
}

}  // namespace
