/*
 * Checks the reader that turns a JSON value into an int64_t within bounds, from both sides: what
 * it returns and what it refuses. Tables of cases drive the two main tests, and error_text
 * captures a refusal's message so that the whole text, with field name and both bounds, can be
 * compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/statistic_errors.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::statistic_errors::integer;
using qm::testing::error_text;

namespace {

constexpr int64_t SAFE = 9007199254740991;

TEST(StatisticIntegerReader, AcceptsIntegersAndDigitTextsWithinBounds) {
    struct Case {
        json value;
        int64_t minimum, maximum, expected;
    };
    const std::vector<Case> cases = {
        {json(1), 1, SAFE, 1},
        {json(SAFE), 1, SAFE, SAFE},
        {json("2"), 1, SAFE, 2},
        {json("0007"), 1, SAFE, 7},
        {json(0), 0, 10, 0},
        {json("9223372036854775807"), 0, INT64_MAX, INT64_MAX},
        {json(static_cast<uint64_t>(INT64_MAX)), 0, INT64_MAX, INT64_MAX},
    };
    for (const auto& c : cases) {
        // The dumped value is added to a failure, since the cases share one assertion.
        EXPECT_EQ(integer(c.value, "version", c.minimum, c.maximum), c.expected) << c.value.dump();
    }
    EXPECT_EQ(integer(json("12"), "min_hands"), 12);
}

TEST(StatisticIntegerReader, RefusesEverythingElseWithTheBoundsInTheMessage) {
    const std::string message = "version must be an integer between 1 and 9007199254740991";
    // With bounds 1 to SAFE, 0 and "0" fail on the lower bound, SAFE + 1 and its digit text on the
    // upper. 2.0 is refused although it is whole, because JSON holds it as a floating-point
    // number.
    const std::vector<json> refused = {
        json(0),        json(-1),        json(SAFE + 1),          json("0"),   json(""),
        json("-3"),     json("+3"),      json(" 3"),              json("3.0"), json(2.0),
        json(true),     json(false),     json(nullptr),           json::array({1}),
        json("9007199254740992"),        json("99999999999999999999999"),
        json(static_cast<uint64_t>(18446744073709551615ULL)),     json("\xd9\xa3"),  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& value : refused) {
        EXPECT_EQ(error_text([&] { integer(value, "version", 1, SAFE); }), message) << value.dump();
    }
    // Just a minimum is passed, so the message shows the default maximum, INT64_MAX.
    EXPECT_EQ(error_text([&] { integer(json(true), "unit_scale", 1); }),
              "unit_scale must be an integer between 1 and 9223372036854775807");
}

TEST(StatisticIntegerReader, RefusalIsAnAnalyticsError) {
    EXPECT_THROW(integer(json("x"), "limit"), qm::core::AnalyticsError);
}

}  // namespace
