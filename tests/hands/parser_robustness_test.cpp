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

// Amounts that each fit 64 bits but whose running sums in one hand do not
// (posts, bets, raises, returns). No sum may wrap around: a hand either fails
// with its own message or keeps every amount as written (replay refuses
// the money later).
TEST(ParseTextFuzzFindings, RunningSumsPastSixtyFourBitsNeverWrap) {
    const std::string head =
        "PokerStars Game #77: 5 Card Draw No Limit (10/20) - 2024/01/15 08:00:00 ET\n"
        "Table 'Play Table' Seat #3 is the button\nSeat 1: Ann (1,500 in chips)\nSeat 2: Ben (2000 in chips)\n"
        "Seat 3: Cid (800 in chips)\nAnn: posts small blind 10\nBen: posts big blind 20\n";
    struct Case {
        std::string tail;
        std::string message;  // empty: the hand parses
        int64_t huge = 0;     // an amount that events keep as written
        int events = 0;       // how many
    };
    const std::vector<Case> cases{
        {"Cid: posts the ante 7000000000000000000\nCid: posts the ante 7000000000000000000\n"
         "Cid: posts small & big blinds 30\n",
         "", 7000000000000000000, 2},
        {"Cid: posts small & big blinds 30\n*** DEALING HANDS ***\nCid: bets 9000000000000000000\n"
         "Ann: calls 9000000000000000000\nAnn: raises 10 to 9223372036854775807\n",
         "Line 12: raise increment does not match prior street price"},
        {"Cid: posts small & big blinds 30\n*** DEALING HANDS ***\nUncalled bet (9000000000000000000) returned to Cid\n"
         "Uncalled bet (9000000000000000000) returned to Cid\nCid collected 9000000000000000000 from pot\n",
         "", 9000000000000000000, 3},
    };
    for (const Case& c : cases) {
        const auto results = qm::parser::parse_text(head + c.tail);
        ASSERT_EQ(results.size(), 1u);
        const json& item = std::get<json>(results[0]);
        EXPECT_EQ(item.value("parse_error", ""), c.message) << c.tail;
        if (!c.message.empty()) continue;
        int kept = 0;
        for (const json& event : item["events"]) kept += event.value("amount", int64_t{0}) == c.huge ? 1 : 0;
        EXPECT_EQ(kept, c.events) << c.tail;
    }
}

}  // namespace
