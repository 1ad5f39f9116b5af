/*
 * Checks how five private cards and a five-card board are scored as two separate halves: an Omaha
 * half that mixes both, and a draw half that uses private cards alone. Most scoring checks go
 * through a helper that reparses the serialized record, so comparisons ignore field order; the
 * record-shape test works on the record itself because order is what it checks. Lower scores are
 * better throughout, which is why high hands and point totals appear negated. Refusals are matched
 * by their exact message.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hands/error_of.hpp"
#include "quill_mark/hands/hybrid_eval.hpp"

namespace {

using nlohmann::json;
using qm::hybrid_eval::evaluate_hybrid;
using qm::hybrid_eval::to_json;
using qm::testing::error_of;

const json BOARD = {"Ah", "3c", "7d", "Ts", "Qd"};

// Dumping and reparsing turns the order-keeping record into plain json, whose objects sort their
// keys, so it can be compared with brace-built expectations.
json evaluated(const json& hole, const char* rule, const json& board = BOARD) {
    return json::parse(to_json(evaluate_hybrid(hole, board, rule)).dump());
}

TEST(HybridEval, OmahaHalfUsesExactlyTwoPrivateAndThreeBoardCards) {
    // Four private hearts and one board heart: no flush; the straight needs
    // two private cards with three from the board.
    const json out = evaluated({"2h", "5h", "9h", "Jh", "Kc"}, "drawmaha_high.barge.qm1");
    EXPECT_EQ(out["labels"]["omaha_high"], "Straight");
    // Jh and Kc join Ts, Qd and Ah for ten to ace. Board cards come back in ascending rank, not in
    // board order: Ah is first in BOARD but last here. "cards" is the private pair followed by the
    // board three.
    EXPECT_EQ(out["witnesses"]["omaha_high"],
              json({{"hole_cards", {"Jh", "Kc"}}, {"board_cards", {"Ts", "Qd", "Ah"}},
                    {"cards", {"Jh", "Kc", "Ts", "Qd", "Ah"}}}));
    EXPECT_EQ(out["labels"]["draw_high"], "High card") << "the draw half never borrows the board's heart";
    EXPECT_LT(out["scores"]["omaha_high"][0].get<int>(), 0) << "high scores are negated";
}

TEST(HybridEval, RecordShapeKeepsTheTwoHalvesApart) {
    // Worth 9+9+9+10+10 = 47 points in the draw half.
    const auto record = to_json(evaluate_hybrid(json{"9c", "9d", "9h", "Tc", "Td"}, BOARD, "drawmaha_49.barge.qm1"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"rule_id", "variant", "score_order", "score", "scores", "qualifies",
                                              "labels", "witnesses"}));
    EXPECT_EQ(record["variant"], "drawmaha_49");
    // There is no combined score, because the halves are won separately; callers must read
    // "scores" by component.
    EXPECT_TRUE(record["score"].is_null());
    EXPECT_EQ(record["score_order"], "lower_is_better");
    EXPECT_EQ(record["scores"].begin().key(), "omaha_high");
    EXPECT_EQ(json::parse(record["qualifies"].dump()), json({{"omaha_high", true}, {"points49", true}}));
}

struct DrawCase {
    const char* rule;
    json hole;
    const char* component;
    json score;
    const char* label;
    json witness_hole;
};

TEST(HybridEval, DrawHalfByRanking) {
    // Traced examples: ace to five scores 14,5,4,3,2 under deuce, where the ace is high and makes
    // no straight, but 5,4,3,2,1 under ace-five. Ks Kd Qs Qd Js holds two suits, so its badugi has
    // two cards, and Qd with Js beats any pairing with a king. Witnesses list the ace last even
    // where it scores as 1.
    const DrawCase cases[] = {
        {"drawmaha_49.barge.qm1", {"9c", "9d", "9h", "Tc", "Td"}, "points49", {-47}, "47 points",
         {"9c", "9d", "9h", "Tc", "Td"}},
        // 21 with T, T, A; the zero-point king makes a fourth card, which wins.
        {"drawmaha_21.barge.qm1", {"Tc", "Td", "As", "5c", "Kh"}, "points21", {-21, -4}, "21 points using 4 cards",
         {"Tc", "Td", "Kh", "As"}},
        // Nothing reaches 21: the highest total below it, with the most cards.
        {"drawmaha_21.barge.qm1", {"2c", "2d", "3c", "4c", "5s"}, "points21", {-16, -5}, "16 points using 5 cards",
         {"2c", "2d", "3c", "4c", "5s"}},
        {"drawmaha_deuce.swc.qm1", {"As", "2d", "3h", "4c", "5s"}, "draw_low", {0, 14, 5, 4, 3, 2},
         "2\u20137 High card", {"2d", "3h", "4c", "5s", "As"}},
        {"drawmaha_ace_five.wsop2026.qm1", {"As", "2d", "3h", "4c", "5s"}, "draw_low", {0, 5, 4, 3, 2, 1},
         "A\u20135 High card", {"2d", "3h", "4c", "5s", "As"}},
        // Two equal four-card badugis: the first in sorted combination order.
        {"drawmadugi.barge.qm1", {"As", "2d", "3h", "4c", "4s"}, "badugi", {-4, 4, 3, 2, 1}, "4-card Badugi holding",
         {"2d", "3h", "4c", "As"}},
        {"drawmadugi.barge.qm1", {"Ks", "Kd", "Qs", "Qd", "Js"}, "badugi", {-2, 12, 11}, "2-card Badugi holding",
         {"Js", "Qd"}},
        {"sviten_high.swc.qm1", {"Kc", "Kd", "2h", "2s", "7c"}, "draw_high", {-2, -13, -2, -7}, "Two pair",
         {"2h", "2s", "7c", "Kc", "Kd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule + std::string(" ") + c.hole.dump());
        // This board shares no card with any hole above, so one board serves every row without
        // tripping the duplicate check.
        const json out = evaluated(c.hole, c.rule, {"Jd", "8s", "6c", "Qh", "Th"});
        EXPECT_EQ(out["scores"][c.component], c.score);
        EXPECT_EQ(out["labels"][c.component], c.label);
        EXPECT_EQ(out["witnesses"][c.component]["hole_cards"], c.witness_hole);
        EXPECT_EQ(out["witnesses"][c.component]["board_cards"], json::array());
        EXPECT_EQ(out["scores"].size(), 2u);
    }
}

// The rows also pin the order of checks. BOARD holds 3c, and so do the six-card, unknown-rule and
// illegal-card holdings, yet their own messages are reported: count, rule id and card spelling are
// checked before the collision with the board.
TEST(HybridEval, RefusesIncompleteOrCollidingHoldings) {
    const struct {
        json hole;
        json board;
        json rule;
        const char* message;
    } cases[] = {
        {{"2c", "3c", "4c", "5c", "6c", "7c"}, BOARD, "drawmaha_high.barge.qm1",
         "Hybrid showdown requires five known private cards"},
        {{"2c", "3c", "4c", "5c", "6c"}, {"Ah", "3d", "7d", "Ts"}, "drawmaha_high.barge.qm1",
         "Hybrid showdown requires five known board cards"},
        {{"2c", "3c", "4c", "5c", "Ah"}, BOARD, "drawmaha_high.barge.qm1",
         "Duplicate known card across private holding and board"},
        {{"2c", "3c", "4c", "5c", "6c"}, BOARD, "drawmaha_high", "Unknown hybrid rule profile: 'drawmaha_high'"},
        {{"2c", "3c", "4c", "5c", "1c"}, BOARD, "drawmaha_high.barge.qm1", "Illegal card: '1c'"},
        {{"2c", "2c", "4c", "5c", "6c"}, BOARD, "drawmaha_high.barge.qm1", "Duplicate card in holding"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { evaluate_hybrid(c.hole, c.board, c.rule); }), c.message) << c.hole.dump();
    }
}

}  // namespace
