// The pure single-draw sizing measures: buckets by exact integers, the
// references as exact fractions, Wilson bounds, served percentages, the
// context and cutoff records, value classification and the definition pins.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/lines/sizing_responses.hpp"
#include "quill_mark/lines/sizing_tells.hpp"
#include "support/error_text.hpp"

namespace sizing_measures_test {

using nlohmann::json;
namespace st = qm::sizing_tells;
namespace sr = qm::sizing_responses;
using qm::testing::error_text;
// 2^53 - 1: up to here a double holds each integer exactly. The sizing functions take this value
// and refuse the next one, so it serves both as the largest valid input and, plus one, as the
// first invalid one.
constexpr int64_t SAFE = 9007199254740991;

TEST(SizingMeasures, BucketsAreExactIntegerBoundaries) {
    const struct {
        int64_t amount, pot;
        const char* bucket;
    } cases[] = {
        {1, 1000000, "pot_0_25"},  {249, 1000, "pot_0_25"},   {25, 100, "pot_25_40"},   {2, 5, "pot_40_60"},
        {3, 5, "pot_60_85"},       {85, 100, "pot_85_115"},   {100, 100, "pot_85_115"}, {1149, 1000, "pot_85_115"},
        {115, 100, "pot_115_160"}, {2249, 1000, "pot_160_225"}, {225, 100, "pot_225_plus"}, {SAFE, 1, "pot_225_plus"},
        // 10000 x B beyond 64 bits still compares exactly.
        {SAFE, SAFE, "pot_85_115"}, {SAFE / 4 + 1, SAFE, "pot_25_40"}, {SAFE / 4, SAFE, "pot_0_25"},
    };
    // A bucket includes its lower edge and excludes its upper one: 25 into 100 is already
    // pot_25_40, while 249 into 1000 (24.9%) is still pot_0_25. The SAFE / 4 pair sits one chip
    // either side of 25%: the integer quotient times 4 is SAFE - 3, just under the edge, and one
    // more gives SAFE + 1, just over it. A percentage rounded in floating point could put both on
    // the same side.
    for (const auto& c : cases) {
        EXPECT_EQ(st::bucket_for(c.amount, c.pot), c.bucket) << c.amount << " into " << c.pot;
    }
    // The index is the bucket's place in ascending size order, and the label is display text with
    // an en dash, unlike the underscored id.
    EXPECT_EQ(st::BUCKETS[1].label, "25\u201340% pot");
    EXPECT_EQ(st::BUCKETS[7].label, "225%+ pot");

    const std::string refused = "A benchmark needs positive exact bet and pre-action pot";
    // Zero, a negative bet and one past SAFE on either side are all refused. bucket_for and
    // benchmark must answer in the same words, while fold_reference has its own.
    for (const auto& [amount, pot] : {std::pair<int64_t, int64_t>{0, 100}, {10, 0}, {-1, 100}, {SAFE + 1, 100},
                                      {10, SAFE + 1}}) {
        EXPECT_EQ(error_text([&] { st::bucket_for(amount, pot); }), refused);
        EXPECT_EQ(error_text([&] { st::benchmark(amount, pot); }), refused);
    }
    EXPECT_EQ(error_text([&] { sr::fold_reference(0, 10); }), "A fold reference requires a positive exact bet and pre-bet pot");
}

TEST(SizingMeasures, ReferencesAreExactFractions) {
    // A pot-sized bet: B/(P+2B) = 1/3, fold reference 1/2 and defence 1/2;
    // half the pot: 1/3 and 2/3.
    EXPECT_EQ(st::to_double(st::benchmark(10, 10)), 1.0 / 3);
    EXPECT_EQ(st::percent(st::to_double(sr::fold_reference(10, 10))), 50.0);
    EXPECT_EQ(st::percent(st::to_double(sr::mdf_reference(10, 10))), 50.0);
    // The fold reference is B/(P+B) = 5/15 and the defence reference is the rest of it, P/(P+B) =
    // 10/15. The comparison is exact, so each fraction may be rounded just once, on its way to a
    // double.
    EXPECT_EQ(st::to_double(sr::fold_reference(5, 10)), 1.0 / 3);
    EXPECT_EQ(st::to_double(sr::mdf_reference(5, 10)), 2.0 / 3);
    // Percentages are served with six decimals, and the two rounded halves still add up to 100.
    EXPECT_EQ(st::percent(st::to_double(sr::fold_reference(5, 10))), 33.333333);
    EXPECT_EQ(st::percent(st::to_double(sr::mdf_reference(5, 10))), 66.666667);
    // A denominator beyond 2^53 is still rounded once, correctly.
    EXPECT_EQ(st::to_double(st::benchmark(SAFE, SAFE)), 1.0 / 3);
    // SAFE leaves remainder 1 when divided by 3, so cross-multiplying compares SAFE with SAFE + 2:
    // the right side is larger by a hair, and the order has to be decided on integers.
    EXPECT_TRUE(st::Fraction({1, 3}) < st::Fraction({SAFE / 3 + 1, SAFE}));
    // The double nearest 1/3 lies just below it: compared exactly, not as
    // two doubles that would be equal.
    EXPECT_TRUE(st::below(1.0 / 3, st::Fraction{1, 3}));
    // Both directions are checked because a comparison through doubles would answer false to each,
    // and the value must count as below and not as above.
    EXPECT_FALSE(st::above(1.0 / 3, st::Fraction{1, 3}));
}

TEST(SizingMeasures, WilsonBoundsAndServedPercentages) {
    const struct {
        int64_t s, n;
        double lower, upper;
    } cases[] = {
        {0, 30, 0.0, 0.11351339317396876},
        {30, 30, 0.8864866068260312, 1.0},
        {15, 30, 0.33154125640533766, 0.6684587435946623},
    };
    // The bounds are compared bit for bit, so reordering the floating-point steps in
    // wilson_interval can break this test. With no successes the upper bound is z²/(n+z²), about
    // 3.8415/33.8415 = 0.1135 for 30 trials; 30 of 30 mirrors it, and 15 of 30 is symmetric around
    // one half.
    for (const auto& c : cases) {
        const st::Wilson w = st::wilson_interval(c.s, c.n);
        EXPECT_EQ(w.lower, c.lower) << c.s << " of " << c.n;
        EXPECT_EQ(w.upper, c.upper) << c.s << " of " << c.n;
    }
    EXPECT_EQ(st::percent(0.11351339317396876), 11.351339);
    // One trial keeps the exact ends.
    EXPECT_EQ(st::wilson_interval(0, 1).lower, 0.0);
    EXPECT_EQ(st::wilson_interval(1, 1).upper, 1.0);
    // Huge counts stay finite and ordered.
    const st::Wilson huge = st::wilson_interval(SAFE / 2, SAFE);
    // SAFE / 2 of SAFE is almost exactly one half, and the interval reaches only about 1e-8 to
    // each side. The strict comparisons fail if the width is lost to rounding or overflow.
    EXPECT_LT(huge.lower, 0.5);
    EXPECT_GT(huge.upper, 0.5);
    // No trials is an error of its own and not an empty interval, so callers have to handle an
    // empty bucket first. The successes must lie within 0 and the trial count.
    EXPECT_EQ(error_text([] { st::wilson_interval(0, 0); }), "Invalid Wilson trial count");
    EXPECT_EQ(error_text([] { st::wilson_interval(31, 30); }), "Invalid Wilson candidate count");
    EXPECT_EQ(error_text([] { st::wilson_interval(-1, 30); }), "Invalid Wilson candidate count");
    EXPECT_EQ(st::percent(0.125), 12.5);
    EXPECT_EQ(st::percent(2.0 / 3), 66.666667);
}

TEST(SizingMeasures, ReferenceSumsMeansAndDirections) {
    st::shared::References thirds;
    for (int i = 0; i < 3; ++i) thirds.add({1, 3});
    // 50-digit sums, a 28-digit mean: no drift to 0.333...4 or below.
    EXPECT_EQ(thirds.mean_text(), "3.333333333333333333333333333e-01");
    EXPECT_EQ(st::percent(st::shared::decimal_double(thirds.mean_text())), 33.333333);
    // The complement is taken on the decimal text, before any rounding to a double, so the two
    // served percentages stay a matching pair.
    EXPECT_EQ(st::percent(st::shared::decimal_double(st::shared::complement_text(thirds.mean_text()))), 66.666667);

    st::shared::References spread;
    spread.add({1, 4});
    spread.add({1, 2});
    spread.add({1, 3});
    // The smallest goes in first and the largest second, so the extremes must come from comparing
    // and not from position. Cross-multiplying checks 1/4 and 1/2 whether or not the fractions are
    // stored reduced.
    EXPECT_EQ(spread.min().num * 4, spread.min().den);
    EXPECT_EQ(spread.max().num * 2, spread.max().den);

    const struct {
        int64_t n;
        bool unallocated;
        st::Wilson interval;
        const char* label;
    } cases[] = {
        {0, false, {0.6, 0.9}, "unavailable"},
        {300, true, {0.6, 0.9}, "unavailable"},
        {29, false, {0.6, 0.9}, "insufficient"},
        {30, false, {0.5 + 1e-9, 0.9}, "over"},
        {30, false, {0.5, 0.9}, "overlap"},  // not strictly above the largest
        {30, false, {0.1, 0.25 - 1e-9}, "under"},
        {30, false, {0.3, 0.4}, "overlap"},
    };
    // The checks run from the strongest objection down: no bets or any unallocated bet gives
    // unavailable, even with 300 bets; then fewer than 30 gives insufficient. Only after that does
    // the interval count, and it must clear the whole span of references: above the largest, 1/2,
    // for over, or below the smallest, 1/4, for under.
    for (const auto& c : cases) {
        EXPECT_EQ(st::shared::comparison(c.n, c.unallocated, c.interval, spread), c.label)
            << c.n << " " << c.interval.lower << " " << c.interval.upper;
    }
}

TEST(SizingMeasures, ContextAndCutoffRecords) {
    const json nulls = {{"own_draw", nullptr}, {"opponent_draw", nullptr}, {"opponent_position", nullptr},
                        {"bet_timing", nullptr}};
    // A null context is the same as four null members, which set no condition.
    EXPECT_EQ(st::sizing_context(nullptr, "deuce_single"), nulls);
    json five = nulls;
    // Five is the top of the range for a five-card game. It is also taken when no variant is
    // given, but refused for Badugi, whose hands have four cards.
    five["own_draw"] = 5;
    EXPECT_EQ(st::sizing_context(five, "five_card_draw"), five);
    EXPECT_EQ(st::sizing_context(five, std::nullopt), five);
    const struct {
        const char* name;
        json value;
        const char* variant;
        const char* message;
    } refused[] = {
        {"five in Badugi", five, "badugi_single", "Invalid own draw"},
        {"a missing member", json{{"own_draw", 1}}, "deuce_single", "Choose the complete sizing context"},
        {"a boolean draw", json{{"own_draw", nullptr}, {"opponent_draw", true}, {"opponent_position", nullptr},
                                {"bet_timing", nullptr}},
         "deuce_single", "Invalid opponent draw"},
        {"a made-up position", json{{"own_draw", nullptr}, {"opponent_draw", nullptr}, {"opponent_position", "seat 3"},
                                    {"bet_timing", nullptr}},
         "deuce_single", "Choose an original canonical opponent position"},
        {"another timing", json{{"own_draw", nullptr}, {"opponent_draw", nullptr}, {"opponent_position", nullptr},
                                {"bet_timing", "second"}},
         "deuce_single", "Choose first bet or bet after a check"},
    };
    // Each bad context has its own message: a context is all four members or null, and a boolean
    // does not pass for a number.
    for (const auto& c : refused) {
        EXPECT_EQ(error_text([&] { st::sizing_context(c.value, std::string_view(c.variant)); }), c.message) << c.name;
    }

    EXPECT_EQ(st::cutoff(json{{"kind", "low_max_high"}, {"rank", 8}}, "deuce_single"),
              (json{{"kind", "low_max_high"}, {"rank", 8}}));
    // The kind of cutoff is bound to the game, so a pair cutoff is refused for a low game although
    // its rank is fine.
    EXPECT_EQ(error_text([] { st::cutoff(json{{"kind", "high_min_pair"}, {"rank", 8}}, "deuce_single"); }),
              "Choose the value cutoff for this exact single-draw game");
    // 14 is accepted for this game in the classification cases below, so 15 is the first rank too
    // high.
    EXPECT_EQ(error_text([] { st::cutoff(json{{"kind", "low_max_high"}, {"rank", 15}}, "deuce_single"); }),
              "Invalid value-cutoff rank");
    // Four different ranks with the ace low reach at least a 4, so no four-card Badugi could meet
    // a cutoff of 3.
    EXPECT_EQ(error_text([] { st::cutoff(json{{"kind", "badugi_max_high"}, {"rank", 3}}, "badugi_single"); }),
              "Invalid value-cutoff rank");
    EXPECT_EQ(error_text([] { st::cutoff(json{{"kind", "low_max_high"}}, "deuce_single"); }),
              "Choose the complete explicit value cutoff");
}

TEST(SizingMeasures, ValueClassificationAgainstTheCutoff) {
    auto held = [](std::vector<std::string> cards) {
        // Nothing unknown and nothing pending marks the hand as fully known, which a verdict of
        // value or bluff needs.
        return json{{"cards", cards}, {"unknown_count", 0}, {"pending_replacements", 0}};
    };
    const json eight_low = held({"8s", "7h", "6d", "5c", "3s"});
    const json paired_low = held({"7s", "7h", "5d", "3c", "2s"});
    const struct {
        const char* name;
        json holding;
        const char* variant;
        json cutoff;
        const char* classification;
    } cases[] = {
        {"8-7 low, cutoff 8", eight_low, "deuce_single", {{"kind", "low_max_high"}, {"rank", 8}}, "value_candidate"},
        {"8-7 low, cutoff 7", eight_low, "deuce_single", {{"kind", "low_max_high"}, {"rank", 7}}, "bluff_candidate"},
        {"a pair, cutoff 14", paired_low, "deuce_single", {{"kind", "low_max_high"}, {"rank", 14}}, "bluff_candidate"},
        {"tens, cutoff 10", held({"Ts", "Th", "4d", "3c", "2s"}), "five_card_draw",
         {{"kind", "high_min_pair"}, {"rank", 10}}, "value_candidate"},
        {"nines, cutoff 10", held({"9s", "9h", "4d", "3c", "2s"}), "five_card_draw",
         {{"kind", "high_min_pair"}, {"rank", 10}}, "bluff_candidate"},
        {"two pair, cutoff 14", held({"3s", "3h", "2d", "2c", "4s"}), "five_card_draw",
         {{"kind", "high_min_pair"}, {"rank", 14}}, "value_candidate"},
        {"four-card Badugi to the 9", held({"9s", "7h", "4d", "2c"}), "badugi_single",
         {{"kind", "badugi_max_high"}, {"rank", 9}}, "value_candidate"},
        {"three-card Badugi", held({"9s", "7s", "4d", "2c"}), "badugi_single",
         {{"kind", "badugi_max_high"}, {"rank", 13}}, "bluff_candidate"},
        {"partial cards", json{{"cards", {"8s", "7h", "6d", "5c"}}, {"unknown_count", 1}}, "deuce_single",
         {{"kind", "low_max_high"}, {"rank", 14}}, "unknown"},
    };
    // The cutoff rank is inclusive, but the hand's shape is judged first. A pair is no low even at
    // 14, two pair beats a one-pair cutoff of 14, and 9s 7s share a suit, which leaves a
    // three-card Badugi that 13 cannot rescue. Four known cards with one unknown stay unknown
    // under the widest cutoff, since the fifth could still pair one of them.
    for (const auto& c : cases) {
        const json result = st::classify_holding(c.holding, c.variant, c.cutoff);
        EXPECT_EQ(result["classification"], c.classification) << c.name << ": " << result.dump();
    }
}

TEST(SizingMeasures, DefinitionHashesArePinned) {
    // The statements' wording is ours; a change must be a new version.
    EXPECT_EQ(st::definition_hash(), "9fc8e3392f346543e5629967e6242292eb9ebe6b2770f99919a58506eb8b0899");
    // Each report pins its own hash, so changing one definition leaves the other's pin alone.
    EXPECT_EQ(sr::definition_hash(), "41f8ec2fd7bc522a04efd5624a65770e2174fa2ac8769ee53f31e6045fdba5ac");
    EXPECT_EQ(st::contract()["version"], 3);
    // The same z yields the Wilson bounds above, so changing it also moves those expected values.
    EXPECT_EQ(st::contract()["sampling_interval"]["z"], 1.959963984540054);
    EXPECT_EQ(sr::contract()["version"], 1);
    // This is a JSON array, so the order of the variants is pinned as well as their names.
    EXPECT_EQ(sr::contract()["variants"], (json{"deuce_single", "ace_single", "badugi_single", "five_card_draw"}));
}

}  // namespace sizing_measures_test
