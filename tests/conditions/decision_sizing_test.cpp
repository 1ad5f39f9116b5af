// The sizing registry and the exact ratio test, without a hand database.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/decision_sizing.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
namespace sizing = qm::decision_sizing;
using qm::testing::error_text;

namespace {

// n / d >= bps / 10000 in exact rational arithmetic.
bool exact_at_least(int64_t n, int64_t d, int64_t bps) {
    // Cross-multiplying avoids division, and it keeps the direction of the comparison only because
    // d is positive. The 128-bit casts are needed: with bps at 1000000000, a d above about 9.2
    // billion would overflow int64. For 25/100 at 2500 both sides are 250000, so equality passes;
    // 24/100 gives 240000 and fails.
    return static_cast<__int128>(n) * 10000 >= static_cast<__int128>(bps) * d;
}

// Checks the SQL text from ratio_ge against exact_at_least, pair by pair, in a real SQLite
// connection. A single statement holds one result column per threshold and is rebound for each
// pair.
TEST(DecisionSizing, RatioTestEqualsExactRationalComparison) {
    qm::core::Connection db(":memory:");
    std::vector<int64_t> bounds = {0, 1, 2500, 5000, 9999, 10000, 10001, 15000, 20000, 60000, 999999999, 1000000000};
    // The numbered placeholders repeat in each expression, so two bindings feed all seven columns.
    auto statement = db.prepare("SELECT " + sizing::ratio_ge("?1", "?2", 0) + "," + sizing::ratio_ge("?1", "?2", 2500) +
                                "," + sizing::ratio_ge("?1", "?2", 9999) + "," + sizing::ratio_ge("?1", "?2", 10001) +
                                "," + sizing::ratio_ge("?1", "?2", 60000) + "," +
                                sizing::ratio_ge("?1", "?2", 999999999) + "," + sizing::ratio_ge("?1", "?2", 1000000000));
    // Must list the thresholds in the same order as the SELECT above, because column k is checked
    // against asked[k].
    const std::vector<int64_t> asked = {0, 2500, 9999, 10001, 60000, 999999999, 1000000000};
    constexpr int64_t MAX = sizing::MAX_SAFE;
    // Hand-picked borders: 25/100 sits exactly on 2500 and 24/100 just under it, while 100000/1 is
    // exactly 1000000000 basis points. MAX / 4 rounds down, so it and its successor probe the
    // quarter mark at the largest values.
    std::vector<std::pair<int64_t, int64_t>> inputs = {
        {0, 1},         {1, 1},       {25, 100},     {24, 100},          {1, 3},         {MAX, 1},
        {MAX, MAX},     {MAX - 1, MAX}, {1, MAX},     {MAX / 4, MAX},     {MAX / 4 + 1, MAX}, {6, 1},
        {10001, 10000}, {9999, 10000}, {1, 10000},   {99999999, 1},      {100000, 1},    {MAX, 10000}};
    // A fixed seed gives the same 4000 pairs on each run, so a failure can be repeated.
    std::mt19937_64 random(20261216);
    for (int i = 0; i < 4000; ++i) {
        // Mixed magnitudes: small pots, chip counts near the ceiling.
        const int64_t scale = i % 3 == 0 ? 1000 : i % 3 == 1 ? 100000000 : MAX;
        // Adding 1 keeps the denominator at 1 or more; a zero would make the ratio meaningless.
        const int64_t d = static_cast<int64_t>(random() % static_cast<uint64_t>(scale)) + 1;
        // At the two smaller scales n may reach almost three times the scale, which produces
        // ratios well above 1. At the top scale it stays below MAX.
        const int64_t n = static_cast<int64_t>(random() % static_cast<uint64_t>(scale < MAX ? scale * 3 : MAX));
        inputs.emplace_back(n, std::min(d, MAX));
    }
    for (const auto& [n, d] : inputs) {
        // SQLite accepts new bindings only after a stepped statement has been reset.
        statement.reset();
        statement.bind(1, n);
        statement.bind(2, d);
        ASSERT_TRUE(statement.step());
        for (std::size_t k = 0; k < asked.size(); ++k) {
            ASSERT_EQ(statement.column_int64(static_cast<int>(k)) != 0, exact_at_least(n, d, asked[k]))
                << n << "/" << d << " at " << asked[k];
        }
    }
    // No product n × 10000 appears in the text.
    EXPECT_EQ(sizing::ratio_ge("n", "d", 2500).find("*10000"), std::string::npos);
    // A dot would betray a real literal such as 0.25. The operands are plain n and d because a
    // qualified column name would bring in a dot of its own.
    EXPECT_EQ(sizing::ratio_ge("n", "d", 2500).find("."), std::string::npos);
}

// Pins ids, labels and bounds by position, so moving or inserting a bucket breaks the test even if
// its contents are unchanged.
TEST(DecisionSizing, RegistriesKeepTheirOrderAndBounds) {
    const json pot = sizing::registry("size_bet_pot");
    EXPECT_EQ(pot["label"], "Bet/pot");
    EXPECT_EQ(pot["unit"], "pot_fraction");
    std::vector<std::string> ids;
    for (const auto& bucket : pot["buckets"]) ids.push_back(bucket["bucket"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"zero", "positive_lt25", "pct25_50", "pct50_75", "pct75_100",
                                             "pct100_150", "pct150_200", "pct200_plus", "not_applicable",
                                             "unavailable"}));
    EXPECT_EQ(pot["buckets"][0]["bounds"], json({{"equals", 0}}));
    // The lower bound is 0 but exclude_zero leaves an exact zero to the bucket before it. A bet of
    // 24 into 100 is 2400 basis points and falls here; 25 into 100 reaches 2500, which the label
    // shuts out.
    EXPECT_EQ(pot["buckets"][1],
              json({{"bucket", "positive_lt25"},
                    {"label", ">0–<25%"},
                    {"state", "known"},
                    {"bounds", {{"lower_bps", 0}, {"upper_bps", 2500}, {"exclude_zero", true}}}}));
    // A null upper bound marks the open-ended last range.
    EXPECT_EQ(pot["buckets"][7]["bounds"]["upper_bps"], nullptr);
    EXPECT_EQ(pot["buckets"][9], json({{"bucket", "unavailable"}, {"label", "Unavailable"}, {"state", "unavailable"},
                                       {"bounds", nullptr}}));

    const json units = sizing::registry("size_facing_big_bet");
    EXPECT_EQ(units["unit"], "recorded_big_bet_units");
    EXPECT_EQ(units["buckets"].size(), 9u);
    EXPECT_EQ(units["buckets"][6]["label"], "6+");
    const json count = sizing::registry("size_prior_raises");
    // A single count is written as a span one wide, and the bucket from 4 upwards has a null end.
    EXPECT_EQ(count["buckets"][2]["bounds"], json({{"lower_count", 2}, {"upper_count", 3}}));
    EXPECT_EQ(count["buckets"][4]["bounds"], json({{"lower_count", 4}, {"upper_count", nullptr}}));
    EXPECT_EQ(count["buckets"][5]["bucket"], "not_applicable");

    // Unknown names, wrong JSON types and wrong letter case all end in the same message, so the
    // lookup is exact.
    for (const json& bad : {json("bet_pot_percent"), json(nullptr), json(1), json("SIZE_BET_POT")}) {
        EXPECT_EQ(error_text([&] { sizing::registry(bad); }), "Choose one supported current-decision sizing quantity");
    }
}

// A step is valid only when its bucket belongs to its own dimension: pct25_50 is accepted for
// size_bet_pot and refused for size_facing_small_bet. Bad steps, even one without a bucket, return
// false instead of throwing.
TEST(DecisionSizing, PathsNameRegisteredBucketsOnly) {
    const struct {
        json step;
        bool valid;
    } steps[] = {
        {{{"dimension", "size_bet_pot"}, {"bucket", "pct25_50"}}, true},
        {{{"dimension", "size_prior_raises"}, {"bucket", "count4_plus"}}, true},
        {{{"dimension", "size_facing_small_bet"}, {"bucket", "unavailable"}}, true},
        {{{"dimension", "size_facing_small_bet"}, {"bucket", "pct25_50"}}, false},
        {{{"dimension", "size_bet_pot"}, {"bucket", "units1_2"}}, false},
        {{{"dimension", "action"}, {"bucket", "bet"}}, false},
        {{{"dimension", "size_bet_pot"}}, false},
    };
    for (const auto& s : steps) EXPECT_EQ(sizing::validate_path(s.step), s.valid) << s.step.dump();

    // size_prior_raises occurs both in a path and in a size range, yet is reported once. It is
    // also met first but listed second, so the result does not follow the order of the stages.
    const json selection = {
        {"schema_version", 3},
        {"stages", json::array({{{"path", json::array({{{"dimension", "action"}, {"bucket", "bet"}},
                                                       {{"dimension", "size_prior_raises"}, {"bucket", "count1"}}})}},
                                {{"path", json::array()},
                                 {"size_ranges", json::array({{{"dimension", "size_facing_pot"}},
                                                              {{"dimension", "size_prior_raises"}}})}}})}};
    EXPECT_EQ(sizing::path_dimensions(selection), (std::vector<std::string>{"size_facing_pot", "size_prior_raises"}));
    json v2 = selection;
    v2["schema_version"] = 2;  // no size ranges before schema 3
    EXPECT_EQ(sizing::path_dimensions(v2), (std::vector<std::string>{"size_prior_raises"}));
    // Under schema 1 even the size step inside the path is ignored.
    v2["schema_version"] = 1;
    EXPECT_TRUE(sizing::path_dimensions(v2).empty());
    EXPECT_TRUE(sizing::path_dimensions(nullptr).empty());
}

TEST(DecisionSizing, SqlRefusesQuantitiesOutsideTheSix) {
    EXPECT_EQ(error_text([] { sizing::enrich_sql(json::object(), "src", "sized", {"bet_pot_percent"}); }),
              "Unsupported sizing SQL mapping");
    EXPECT_EQ(error_text([] { sizing::terms(json::object(), "size_pot"); }), "Unsupported current sizing quantity");
    // With nothing requested the result is still a pass-through table expression. It starts with a
    // comma because it is appended to a WITH list that already has an entry.
    EXPECT_EQ(sizing::enrich_sql(json::object(), "src", "sized", {}), ",sized AS (SELECT * FROM src)");
    // Each requested bucket column once; joins only where the quantity needs them.
    const std::string pot = sizing::enrich_sql(json::object(), "src", "sized", {"size_bet_pot", "size_bet_pot"});
    EXPECT_EQ(pot.find("hand_recorded_stakes"), std::string::npos);
    EXPECT_EQ(pot.find("nav_proof"), std::string::npos);
    // A negative LIMIT sets no upper bound in SQLite, so this clause drops no rows.
    EXPECT_NE(pot.find("LIMIT -1)"), std::string::npos);
    EXPECT_EQ(pot.find("AS size_bet_pot"), pot.rfind("AS size_bet_pot"));
}

TEST(DecisionSizing, WitnessLeavesRowsAloneWithoutARequestedDimension) {
    // The row is edited in place, hence the copy taken before the call. An empty selection must
    // leave even the underscored key where it is.
    json row = {{"event_index", 4}, {"size_bet_pot", "zero"}, {"_size_numerator", 0}};
    const json before = row;
    sizing::sample_witness(json::object(), row);
    EXPECT_EQ(row, before);
}

}  // namespace
