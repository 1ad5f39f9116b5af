// Inputs found by fuzzing parse_text. Each once escaped as something other
// than a ValueError or a parse-error record; each must now fail its hand (or
// the whole input) with a plain message.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/parser.hpp"

namespace {

using nlohmann::json;

const std::string TABLE_AND_SEATS =
    "\nTable 'Alpha' 6-max Seat #1 is the button\nSeat 1: Alice ($10 in chips)\nSeat 2: Bob ($10 in chips)";

TEST(ParseTextFuzzFindings, MalformedHandsBecomeParseErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases{
        // A game name ending in "hold" and a cut-off multi-byte character.
        {"PokerStars Game #7: Badugi Limit hold\xff" + TABLE_AND_SEATS,
         "Unsupported or ambiguous draw variant:  Badugi Limit hold\xff"},
        {"PokerStars Game #7: Badugi Limit hold\xf0\x9f" + TABLE_AND_SEATS,
         "Unsupported or ambiguous draw variant:  Badugi Limit hold\xf0\x9f"},
    };
    for (const Case& c : cases) {
        const auto results = qm::parser::parse_text(c.text);
        ASSERT_EQ(results.size(), 1u) << c.text;
        const json& item = std::get<json>(results[0]);
        ASSERT_TRUE(qm::parser::is_parse_error(item)) << item.dump(-1, ' ', false, json::error_handler_t::replace);
        EXPECT_EQ(item["parse_error"], c.message) << c.text;
        EXPECT_EQ(item["hand_id"], "7");
    }
}

}  // namespace
