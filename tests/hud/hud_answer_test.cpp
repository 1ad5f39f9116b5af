// Seat fields built from counter records: the implicit statistic ids, the
// core values and counts, the draw-round summary and profile records.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quill_mark/hud/hud_answer.hpp"

using nlohmann::json;
namespace hud_answer = qm::hud_answer;

namespace {

// Two arguments leave the value null, which is how a record looks when it has raw counts and no
// finished percentage. The tests pass a third argument where they expect that number to come out
// again.
json counts(int64_t hits, int64_t opportunities, json value = nullptr) {
    return {{"hits", hits}, {"opportunities", opportunities}, {"value", value}};
}

}  // namespace

TEST(HudAnswer, ImplicitIdsArePrefixedAndDistinct) {
    const auto plain = hud_answer::implicit_ids("");
    ASSERT_EQ(plain.size(), 26u);
    // A set drops duplicates, so a size equal to the list's shows that no id occurs twice.
    EXPECT_EQ(std::set<std::string>(plain.begin(), plain.end()).size(), 26u);
    EXPECT_EQ(plain.front(), "observed_hands");
    // The order is pinned as well as the content: callers that index the list would break if an id
    // were inserted before this one.
    EXPECT_EQ(plain[5], "pat_draw_1");
    EXPECT_EQ(plain.back(), "draw_3_cards_5");
    // The prefix goes in front of the same list in the same order, so index 1 is vpip here too. A
    // plain draw family gets the empty prefix.
    const auto hybrid = hud_answer::implicit_ids(hud_answer::id_prefix("draw_community"));
    EXPECT_EQ(hybrid[1], "hybrid_vpip");
    EXPECT_EQ(hybrid.back(), "hybrid_draw_3_cards_5");
    EXPECT_EQ(hud_answer::id_prefix("draw"), "");
}

TEST(HudAnswer, DrawRoundsSummariseTheCardCounts) {
    // Round 1: three decisions drawing 1, 1 and 3 cards; round 2: one pat
    // decision; round 3: never reached.
    json values = {{"pat_draw_1", counts(0, 3, 0.0)},       {"draw_1_cards_1", counts(2, 3)},
                   {"draw_1_cards_3", counts(1, 3)},         {"draw_1_cards_0", counts(0, 3)},
                   {"pat_draw_2", counts(1, 1, 100.0)},      {"draw_2_cards_0", counts(1, 1)},
                   {"pat_draw_3", counts(0, 0)}};
    // Round 1 has 2 hits of one card and 1 hit of three, so 2*1 + 1*3 = 5 cards, and 5 / 3
    // decisions rounds to 1.67. Card counts with zero hits are left out of the distribution, and
    // round 3 is left out whole because it has no opportunities.
    const json rounds = hud_answer::draw_rounds(values, "");
    EXPECT_EQ(rounds, json::parse(R"({
        "1": {"opportunities": 3, "pat_hits": 0, "cards": 5, "distribution": {"1": 2, "3": 1}, "pat": 0.0,
              "average_cards": 1.67},
        "2": {"opportunities": 1, "pat_hits": 1, "cards": 0, "distribution": {"0": 1}, "pat": 100.0,
              "average_cards": 0.0}})"));
    // With no records at all the summary is an empty object rather than null.
    EXPECT_EQ(hud_answer::draw_rounds(json::object(), ""), json::object());
    // Half-way quotients round to even on the binary value: 1/8 is exact.
    values = {{"hybrid_pat_draw_1", counts(0, 8)}, {"hybrid_draw_1_cards_1", counts(1, 8)}};
    // One card over 8 decisions is 0.125, exactly between 0.12 and 0.13, and the even digit wins.
    // Rounding half up would give 0.13.
    EXPECT_EQ(hud_answer::draw_rounds(values, "hybrid_")["1"]["average_cards"], 0.12);
}

TEST(HudAnswer, SeatCarriesCoreValuesCountsAndHands) {
    const json values = {{"hybrid_observed_hands", counts(0, 9)},
                         {"hybrid_vpip", counts(3, 9, 33.33)},
                         {"hybrid_pfr", counts(1, 9, 11.11)},
                         {"hybrid_showdown", counts(0, 0)},
                         {"hybrid_pat", counts(0, 2, 0.0)}};
    json seat = {{"name", "Ann"}};
    // The seat is filled in place, under names without the prefix, and fields it already had, such
    // as the name, must survive.
    hud_answer::fill_seat(seat, values, "hybrid_");
    EXPECT_EQ(seat["vpip"], 33.33);
    // A null value stays null, so a statistic without opportunities can be told from a real 0
    // percent.
    EXPECT_TRUE(seat["showdown"].is_null());
    EXPECT_EQ(seat["pfr_opportunity"], 9);
    EXPECT_EQ(seat["pat_opportunity"], 2);
    EXPECT_EQ(seat["counts"]["vpip"], json({{"hits", 3}, {"opportunities", 9}}));
    EXPECT_EQ(seat["counts"]["showdown"], json({{"hits", 0}, {"opportunities", 0}}));
    // The number of hands is the opportunities of observed_hands; its hits are 0 in this record.
    EXPECT_EQ(seat["hands"], 9);
    // The plain pat record belongs to no single round, so it must not produce a round entry.
    EXPECT_EQ(seat["draw_rounds"], json::object());
    EXPECT_EQ(seat["name"], "Ann");
}

TEST(HudAnswer, StatisticRecords) {
    const json reference = {{"id", "wtsd"},   {"version", 2}, {"source", "participant"}, {"name", "WTSD"},
                            {"definition_hash", std::string(64, 'a')}};
    // One hit in four opportunities is the 25.0 given as the finished value.
    json value = counts(1, 4, 25.0);
    value["definition"] = {{"id", "wtsd"}, {"version", 2}, {"description", "Went to showdown"}};
    value["coverage"] = {{"state", "ready"}};
    value["denominator_unit"] = "player hands";
    // The name, source and hash come from the reference, the description from the nested
    // definition, and the numbers and coverage from the value.
    const json record = hud_answer::statistic_record(reference, value);
    EXPECT_EQ(record, json({{"id", "wtsd"},
                            {"name", "WTSD"},
                            {"version", 2},
                            {"source", "participant"},
                            {"definition_hash", std::string(64, 'a')},
                            {"description", "Went to showdown"},
                            {"value", 25.0},
                            {"hits", 1},
                            {"opportunities", 4},
                            {"coverage", {{"state", "ready"}}}}));

    json ratio = value;
    // The update also replaces the denominator unit set above, "player hands", with "x", which is
    // the text the ratio record has to show.
    ratio.update({{"unit", "ratio"},          {"numerator", 1},           {"denominator", 3},
                  {"numerator_label", "hits"}, {"denominator_label", "x"}, {"population_label", "y"},
                  {"denominator_unit", "x"}});
    const json ratio_record = hud_answer::statistic_record(reference, ratio);
    EXPECT_EQ(ratio_record["denominator"], 3);
    EXPECT_EQ(ratio_record["denominator_unit"], "x");
    // The plain value did hold a denominator unit, so its absence shows that the field is passed
    // on for ratios and held back here.
    EXPECT_FALSE(record.contains("denominator_unit"));

    const json expression = {{"id", "e"}, {"value", 1.5}, {"operands", json::array()}};
    // An expression is handed back as it came: its operands stay and no hits or opportunities are
    // added.
    EXPECT_EQ(hud_answer::statistic_record({{"id", "e"}, {"kind", "expression"}}, expression), expression);
}
