// The one replay-target writer: order, one target per recorded event, a
// refused page for two different targets, and `complete` only with targets.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/replay_targets.hpp"

namespace {

using nlohmann::json;
namespace rt = qm::replay_targets;

TEST(ReplayTargets, OrderedByEventThenPlayerWithDuplicatesFolded) {
    // The fields run player, event index, kind, round, amount, draw count and source order, as the
    // first expected JSON target spells out.
    const rt::Target bet{"Cy", 9, "bet", 1, 20, std::nullopt, 14};
    const rt::Target draw{"Ann", 7, "draw", 1, 0, 2, 11};
    const rt::Target call{"Bob", 7, "call", 0, 10, 3, std::nullopt};
    // Cy's bet goes in first and twice, so the input's order and count both have to change: four
    // targets become Ann at 7, Bob at 7 and Cy at 9.
    const json packet = rt::packet(42, {bet, draw, call, bet}, true);
    EXPECT_EQ(packet["version"], 1);
    EXPECT_EQ(packet["hand_id"], 42);
    EXPECT_EQ(packet["complete"], true);
    ASSERT_EQ(packet["targets"].size(), 3u);
    EXPECT_EQ(packet["targets"][0], json({{"player", "Ann"}, {"event_index", 7}, {"kind", "draw"}, {"round", 1},
                                          {"amount", 0}, {"draw_count", 2}, {"source_order", 11}}));
    EXPECT_EQ(packet["targets"][1]["player"], "Bob");
    // Only a draw carries a count, whatever the caller passed.
    EXPECT_TRUE(packet["targets"][1]["draw_count"].is_null());
    EXPECT_TRUE(packet["targets"][1]["source_order"].is_null());
    EXPECT_EQ(packet["targets"][2]["event_index"], 9);
}

TEST(ReplayTargets, TwoDifferentTargetsForOneEventRefuseThePage) {
    const rt::Target call{"Bob", 7, "call", 0, 10, std::nullopt, 3};
    rt::Target other = call;
    // Player and event still match and just the amount differs, 12 against 10, so this is a
    // contradiction and not a duplicate to fold.
    other.amount = 12;
    EXPECT_THROW(rt::packet(1, {call, other}, true), qm::core::AnalyticsError);
    rt::Target another_player = call;
    another_player.player = "Cy";
    // The same event index with another player is kept, so a target is keyed by event and player
    // together.
    EXPECT_EQ(rt::packet(1, {call, another_player}, true)["targets"].size(), 2u);
}

TEST(ReplayTargets, NoTargetIsNeverComplete) {
    // An empty list overrides the caller's true.
    const json packet = rt::packet(5, {}, true);
    EXPECT_EQ(packet["targets"], json::array());
    EXPECT_EQ(packet["complete"], false);
}

}  // namespace
