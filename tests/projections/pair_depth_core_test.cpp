// Same-clock pair depth: opponent states, round resets, the big blind and
// positions on small replays, and a differential against stack depth over
// real histories.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/projections/pair_depth_core.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "support/shared_fixture.hpp"

namespace pair = qm::pair_depth_core;
using nlohmann::json;
using namespace qm::testing;

namespace {

using Inputs = ReplayInputs;

// The reference points into the envelope, so the envelope must be held in a variable for as long
// as the row is read. A missing row throws, which keeps a wrong event number from passing as an
// empty value.
const pair::PairRow& row_of(const pair::Envelope& envelope, int64_t event, const std::string& opponent) {
    for (const auto& row : envelope.rows) {
        if (row.event_index == event && row.opponent == opponent) return row;
    }
    throw std::runtime_error("no row at " + std::to_string(event) + " against " + opponent);
}

// Returns the player inside the document, so an assignment through the result edits the replay
// that is projected next. Frame numbers are the event numbers of the hand, matched by the stored
// index and not by place in the array.
json& frame_player(json& validation, int64_t index, const std::string& name) {
    for (auto& frame : validation["frames"]) {
        if (frame["index"] != index) continue;
        for (auto& player : frame["players"]) {
            if (player["name"] == name) return player;
        }
    }
    throw std::runtime_error("no frame player");
}

// Stored headers carry this same hash, so a changed value here means rows published under the old
// one stop being current. The count and the one sampled slot also catch a label list that was
// resized or reordered before that slot.
TEST(PairDepthCore, ContractHashIsPinned) {
    EXPECT_EQ(pair::contract_hash(), "10be8c5d7b107b210619cb77f811614de8365f5f03325244377e46ed35605e5b");
    EXPECT_EQ(pair::positions().size(), 68u);
    EXPECT_EQ(pair::positions()[61], "MP");
}

// four_player_hand: 0 post Bob, 1 post Cy, 2 call Dee, 3 raise Ann, 4 fold
// Bob, 5 call Cy, 6 raise Dee, 7 fold Ann, 8 call Cy, 9 round 1, 10-11
// draws, 12 check Cy, 13 bet Dee, 14 call Cy, ...
TEST(PairDepthCore, OpponentStatesAndValues) {
    const Inputs base = replay_inputs(four_player_hand());
    {
        // Ann sits out: not enrolled until her first non-automatic action,
        // live afterwards; earlier rows stay.
        Inputs in = base;
        // The flag is set in all frames, so nothing in the replay itself says that Ann came back.
        // Her raise at event 3 alone has to turn her from not enrolled at event 2 to live at event
        // 4.
        for (auto& frame : in.validation["frames"]) {
            for (auto& player : frame["players"]) {
                if (player["name"] == "Ann") player["sitting_out"] = true;
            }
        }
        const auto envelope = pair::project(in.hand, in.decisions, in.validation);
        ASSERT_EQ(envelope.state, "known");
        const auto& before = row_of(envelope, 2, "Ann");
        EXPECT_EQ(before.opponent_state, "not_enrolled");
        // An opponent who is not enrolled has no cap at all, which is a different state from a cap
        // that could not be worked out. The value stays empty in step with the state.
        EXPECT_EQ(before.states.at("call_inclusive_pair_cap"), "not_applicable");
        EXPECT_FALSE(before.value("call_inclusive_pair_cap"));
        EXPECT_EQ(row_of(envelope, 4, "Ann").opponent_state, "live");
        EXPECT_EQ(row_of(envelope, 2, "Bob").opponent_state, "live");
    }
    {
        // An all-in opponent with nothing behind stays live.
        Inputs in = base;
        // Frame 4 holds the table as Bob faces it, just after Ann's raise. Emptying her stack
        // there leaves her 4 chips on the street in place, and those chips are what the cap must
        // still count.
        frame_player(in.validation, 4, "Ann")["stack"] = 0;
        const auto envelope = pair::project(in.hand, in.decisions, in.validation);
        const auto& row = row_of(envelope, 4, "Ann");
        EXPECT_EQ(row.opponent_state, "live");
        // The plain minimum looks only at chips behind: min(99, 0) is 0, although Bob can still
        // lose chips to Ann by calling.
        EXPECT_EQ(row.value("simple_min_remaining"), 0);
        // min(Bob's stack, max(0, 0 + 4 - 1))
        EXPECT_EQ(row.value("call_inclusive_pair_cap"), 3);
        EXPECT_EQ(row.value("opponent_live_commitment"), 4);
        EXPECT_EQ(row.value("actor_live_commitment"), 1);
        // Cy has 98 behind and his blind of 2 in, Bob has 99 behind and 1 in, so the cap is
        // min(99, 98 + 2 - 1) = 99, one more than the smaller stack.
        EXPECT_EQ(row_of(envelope, 4, "Cy").value("call_inclusive_pair_cap"), 99);
        EXPECT_EQ(row_of(envelope, 7, "Bob").opponent_state, "folded");
    }
    {
        // A choice whose own event opens the round reads both commitments
        // 0, whatever the frame still shows.
        Inputs in = base;
        // Event 9 would normally open round 1. Without its phase the next event has to open the
        // round itself, while the altered frame 10 still claims phase 0.
        in.hand["events"][9].erase("phase");
        for (auto& frame : in.validation["frames"]) {
            if (frame["index"] == 10) frame["phase"] = 0;
        }
        // The leftover 8s are what a direct read of the frame would give as commitments. They must
        // give way to 0 because the event starts a new round, and the mismatch must not retire the
        // decision either.
        frame_player(in.validation, 10, "Cy")["street_contributed"] = 8;
        frame_player(in.validation, 10, "Dee")["street_contributed"] = 8;
        const auto envelope = pair::project(in.hand, in.decisions, in.validation);
        const auto& row = row_of(envelope, 10, "Dee");
        EXPECT_FALSE(row.reasons.contains("decision"));
        EXPECT_EQ(row.value("actor_live_commitment"), 0);
        EXPECT_EQ(row.value("opponent_live_commitment"), 0);
    }
    {
        Inputs in = base;
        // A big blind of 0 counts as not recorded. It costs the row that one value and no more:
        // the pot before event 2 is still 1 + 2 = 3 from the two posts.
        in.hand["big_blind"] = 0;
        const auto envelope = pair::project(in.hand, in.decisions, in.validation);
        const auto& row = row_of(envelope, 2, "Bob");
        EXPECT_FALSE(row.value("big_blind"));
        EXPECT_EQ(row.states.at("big_blind"), "unavailable");
        EXPECT_EQ(row.reasons.at("big_blind"), "recorded_big_blind_unavailable");
        EXPECT_EQ(row.value("pot_before"), 3);
    }
}

TEST(PairDepthCore, PositionsComeOnlyFromAnExactMapping) {
    const Inputs in = replay_inputs(four_player_hand());
    // Two players share a label here and the other two have none. Such a mapping is dropped as a
    // whole, so even Ann's and Bob's rows get no label, and the supplied version 3 is not
    // reported.
    const auto envelope = pair::project(in.hand, in.decisions, in.validation, {},
                                        std::map<std::string, std::string>{{"Ann", "BTN"}, {"Bob", "BTN"}}, 3);
    for (const auto& row : envelope.rows) {
        EXPECT_EQ(row.reasons.at("positions"), "position_mapping_unavailable");
        EXPECT_FALSE(row.actor_position);
        EXPECT_FALSE(row.position_version);
    }
    const auto unmapped = pair::project(in.hand, in.decisions, in.validation);
    // No mapping at all has its own reason, so a caller who passed nothing can be told from one
    // whose mapping was rejected.
    EXPECT_EQ(unmapped.rows.front().reasons.at("positions"), "position_mapping_not_supplied");
    const auto labels = qm::facts::positions(in.hand);
    const auto mapped = pair::project(in.hand, in.decisions, in.validation, {},
                                      std::map<std::string, std::string>(labels.begin(), labels.end()), 3);
    const auto& row = row_of(mapped, 3, "Bob");
    EXPECT_EQ(row.position_version, 3);
    EXPECT_EQ(row.actor_position, labels.at("Ann"));
    EXPECT_EQ(row.opponent_position, labels.at("Bob"));
}

TEST(PairDepthCore, EnvelopeRefusalsAndRetiredDecisions) {
    const Inputs base = replay_inputs(four_player_hand());
    struct Case {
        const char* name;
        std::function<void(Inputs&)> change;
        const char* reason;
        // The value -1 stands for the number of decisions passed in, which is not known when the
        // table is written.
        int64_t decisions;
    };
    // A refusal of the contract, the roster or a player's identity reports 0 decisions. An
    // incomplete validation is different: the decisions are still counted, but no pair rows are
    // made from them.
    const std::vector<Case> cases = {
        {"hybrid version 3", [](Inputs& in) { in.hand["schema_version"] = 3; }, "unsupported_source_contract", 0},
        {"one player", [](Inputs& in) { in.hand["players"] = json::array({in.hand["players"][0]}); },
         "source_limit_or_shape", 0},
        {"a seat 0", [](Inputs& in) { in.hand["players"][0]["seat"] = 0; }, "declared_roster_unavailable", 0},
        {"a shared seat", [](Inputs& in) { in.hand["players"][1]["seat"] = 1; }, "declared_roster_ambiguous", 0},
        {"a stranger's decision", [](Inputs& in) { in.decisions[0].player = "Zed"; },
         "decision_identity_unavailable", 0},
        {"not complete", [](Inputs& in) { in.validation["complete"] = false; }, "source_invalid_or_incomplete", -1},
    };
    for (const auto& c : cases) {
        Inputs in = base;
        c.change(in);
        const auto envelope = pair::project(in.hand, in.decisions, in.validation);
        EXPECT_EQ(envelope.state, "unavailable") << c.name;
        EXPECT_EQ(envelope.reason.value_or(""), c.reason) << c.name;
        EXPECT_EQ(envelope.decision_count, c.decisions < 0 ? int64_t(in.decisions.size()) : c.decisions) << c.name;
        EXPECT_TRUE(envelope.rows.empty());
    }
    // A wrong amount and no frame: the later test wins, only that decision
    // is retired.
    Inputs in = base;
    // Both faults hit the decision at event 2. Renumbering its frame to 9999 takes the frame away
    // from the event without shortening the list, and the frame's reason must replace the one for
    // the amount.
    in.decisions[0].amount += 1;
    for (auto& frame : in.validation["frames"]) {
        if (frame["index"] == 2) frame["index"] = 9999;
    }
    const auto envelope = pair::project(in.hand, in.decisions, in.validation);
    EXPECT_EQ(row_of(envelope, 2, "Bob").reasons.at("decision"), "validated_frame_missing_or_ambiguous");
    EXPECT_FALSE(row_of(envelope, 3, "Bob").reasons.contains("decision"));
}

// Stack depth's effective stack is the largest call-inclusive cap over the
// live pair rows, and its live-opponent count their number.
TEST(PairDepthCore, AgreesWithStackDepthOnRealHands) {
    TempDir dir;
    qm::store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    const int files = import_shared_stars(store);
    if (files == 0) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    int64_t compared = 0;
    for (const auto& stored : query(*store.db, "SELECT canonical FROM hands WHERE status = 'complete'")) {
        const json hand = qm::core::parse_strict_json(std::get<std::string>(stored[0]));
        const Inputs in = replay_inputs(hand);
        const auto depth = qm::stack_depth_projection::project(in.hand, in.decisions, &in.validation);
        const auto envelope = pair::project(in.hand, in.decisions, in.validation);
        ASSERT_EQ(envelope.state, "known");
        for (const auto& row : depth.rows) {
            // A stack-depth row that is not known gives no number to compare with, so it is passed
            // over and does not count as compared.
            if (row.effective_state != "known") continue;
            int64_t live = 0;
            std::optional<int64_t> largest;
            bool all_known = true;
            for (const auto& pair_row : envelope.rows) {
                if (pair_row.event_index != row.event_index) continue;
                // An opponent in an unknown state might be live, and a live one without a cap
                // might hold the largest. Either would make the count or the maximum incomplete,
                // so the whole event is left out.
                if (pair_row.opponent_state == "unavailable") all_known = false;
                if (pair_row.opponent_state != "live") continue;
                ++live;
                const auto& cap = pair_row.value("call_inclusive_pair_cap");
                if (!cap) {
                    all_known = false;
                    continue;
                }
                // With caps of 3 and 99 the result is 99. If no opponent is live the maximum stays
                // empty and is compared as 0.
                largest = std::max(largest.value_or(0), *cap);
            }
            if (!all_known) continue;
            EXPECT_EQ(row.effective_stack, largest.value_or(0)) << "event " << row.event_index;
            EXPECT_EQ(row.live_opponents, live) << "event " << row.event_index;
            ++compared;
        }
    }
    // Skipped events could otherwise let the test pass without comparing anything, so more than
    // 100 real comparisons are required.
    EXPECT_GT(compared, 100);
}

}  // namespace
