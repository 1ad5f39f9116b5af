/*
 * Checks the path from raw card text to a scored hand: texts are normalised, parsed into codes,
 * scored for the halves of a draw game and turned into JSON with a label. Whole hands go through
 * evaluate_hand, while the badugi and five-card scorers are also called directly on parsed codes.
 * Scores are lists of integers in which the lower list is the better hand, so high hands appear
 * with negated elements. Tables of literal cases fix messages and labels; loops over the deck and
 * a repeatable shuffle check the scorers against known totals and against themselves.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "hands/error_of.hpp"
#include "quill_mark/hands/engine_cards.hpp"

namespace qm::engine {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// Score. With it a failed comparison prints the score's own text.
void PrintTo(const Score& score, std::ostream* out) { *out << to_string(score); }
}  // namespace qm::engine

namespace e = qm::engine;
using nlohmann::json;
using qm::testing::error_of;

namespace {

// Turns literal texts into codes for the scorers that take parsed cards. The result of parse_card
// is dereferenced unchecked, so callers must use the exact form such as Th; with th there would be
// no value to read.
std::vector<e::Card> codes(std::initializer_list<const char*> texts) {
    std::vector<e::Card> out;
    for (const char* text : texts) out.push_back(*e::parse_card(text));
    return out;
}

// Converting to JSON lets the tests write an expected score as a plain brace list.
json score_json(const e::Score& score) { return e::to_json(score); }

}  // namespace

TEST(NormalizeCards, AcceptsTenAndAnyCaseKeepingOrder) {
    struct Case {
        std::string input;
        std::string card;
    };
    // Rank and suit case are folded, 10 becomes T, and surrounding space is dropped. The last
    // input is wrapped in a no-break space and an ideographic space, so trimming ASCII blanks
    // alone would fail it.
    const std::vector<Case> cases{{"10h", "Th"}, {" th ", "Th"}, {"TH", "Th"}, {"tH", "Th"},
                                  {"as", "As"},  {"2C", "2c"},   {"10S", "Ts"}, {"\u00a0kd\u3000", "Kd"}};
    for (const auto& c : cases) {
        EXPECT_EQ(e::normalize_cards(json::array({c.input})), std::vector<std::string>{c.card}) << c.input;
    }
    EXPECT_EQ(e::normalize_cards(json{"Kd", "2c", "10s", "aH"}), (std::vector<std::string>{"Kd", "2c", "Ts", "Ah"}));
    EXPECT_TRUE(e::normalize_cards(json::array()).empty());
}

TEST(NormalizeCards, RefusalsNameTheFault) {
    struct Case {
        json cards;
        std::string message;
    };
    // The quoted text follows the style of Python's repr: a text holding an apostrophe is put in
    // double quotes, and a newline is shown as an escape. Duplicates are found after
    // normalisation, so 10c and Tc clash although their texts differ.
    const std::vector<Case> cases{
        {json("Ah Kd"), "Cards must be an array"},
        {json::object(), "Cards must be an array"},
        {json{"Ah", 5}, "Card must be a string"},
        {json{"Ah", nullptr}, "Card must be a string"},
        {json{"1h"}, "Illegal card: '1h'"},
        {json{"Xx"}, "Illegal card: 'Xx'"},
        {json{""}, "Illegal card: ''"},
        {json{"10"}, "Illegal card: '10'"},
        {json{"1010"}, "Illegal card: '1010'"},
        {json{"Ahh"}, "Illegal card: 'Ahh'"},
        {json{"A'"}, "Illegal card: \"A'\""},
        {json{"A\n"}, "Illegal card: 'A\\n'"},
        {json{"Ah", "aH"}, "Duplicate card in holding"},
        {json{"10c", "Tc"}, "Duplicate card in holding"},
        // The first faulty element decides.
        {json{"Zz", "Ah", "Ah"}, "Illegal card: 'Zz'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { e::normalize_cards(c.cards); }), c.message) << c.cards.dump();
    }
}

TEST(CardCodes, RoundTripEveryCard) {
    // Codes run from 0 to 51 without gaps, and each must survive the trip to text and back.
    for (int code = 0; code < 52; ++code) {
        const e::Card card = static_cast<e::Card>(code);
        const std::string text = e::card_text(card);
        ASSERT_EQ(e::parse_card(text), card) << text;
        // RANKS is indexed by the rank character itself. This ties the text to card_rank; a round
        // trip alone would still pass if both conversions swapped the same two ranks.
        EXPECT_EQ(e::RANKS[static_cast<size_t>(text[0])], e::card_rank(card));
    }
    // parse_card does not fold case; that is left to normalize_cards.
    EXPECT_FALSE(e::parse_card("th").has_value());
    EXPECT_EQ(e::RANK_NAMES[10], "10");
    // The ace has two entries because games count it as 1 or as 14, and both must print as A.
    EXPECT_EQ(e::RANK_NAMES[1], "A");
    EXPECT_EQ(e::RANK_NAMES[14], "A");
    EXPECT_EQ(e::RANKS['T'], 10);
}

TEST(Score, ComparesElementByElementPrefixFirst) {
    // When one score is the beginning of the other, the shorter one is lower and so better.
    EXPECT_LT((e::Score{1, 2}), (e::Score{1, 2, 3}));
    // The first differing element decides: -4 is below -3, so the ranks 13 and 2 behind them are
    // not reached.
    EXPECT_LT((e::Score{-4, 13}), (e::Score{-3, 2}));
    EXPECT_GT((e::Score{0, 14, 5}), (e::Score{0, 7, 6}));
    EXPECT_EQ((e::Score{0, 5}), (e::Score{0, 5}));
    // Negation reverses the order, so a strong high hand sorts low just as a strong low hand does.
    // A zero category stays zero, which leaves the ranks after it to decide.
    EXPECT_EQ((e::Score{0, 5, 4}).negated(), (e::Score{0, -5, -4}));
}

// One row per holding: the game, the cards, the expected scores by half and
// the full label.
struct EvaluationCase {
    const char* variant;
    json cards;
    json scores;
    std::string label;
};

TEST(EvaluateHand, ScoresAndLabelsOfEveryGame) {
    // For high and low hands the first element is the category, from 0 for no pair to 8 for a
    // straight flush; the ranks follow, paired groups before kickers. 3c Kd 3d 3h Kc is category
    // 6, threes over kings, negated to -6, -3, -13. An offsuit A-2-3-4-5 gives three results: a
    // straight topped by 5 in five card draw, an unpaired 0, 14, 5, 4, 3, 2 in 2-7, and 0, 5, 4,
    // 3, 2, 1 where the ace is low. A badugi score starts with minus its card count.
    const std::vector<EvaluationCase> cases{
        // Five card draw: conventional high, negated.
        {"five_card_draw", {"As", "2d", "3h", "4c", "5s"}, {{"high", {-4, -5}}}, "Straight"},
        {"five_card_draw", {"2s", "3d", "4h", "5c", "6s"}, {{"high", {-4, -6}}}, "Straight"},
        {"five_card_draw", {"Ts", "Js", "Qs", "Ks", "As"}, {{"high", {-8, -14}}}, "Straight flush"},
        {"five_card_draw", {"As", "2s", "3s", "4s", "5s"}, {{"high", {-8, -5}}}, "Straight flush"},
        {"five_card_draw", {"9c", "2c", "9d", "9h", "9s"}, {{"high", {-7, -9, -2}}}, "Four of a kind"},
        {"five_card_draw", {"3c", "Kd", "3d", "3h", "Kc"}, {{"high", {-6, -3, -13}}}, "Full house"},
        {"five_card_draw", {"2h", "7h", "Kh", "9h", "Jh"}, {{"high", {-5, -13, -11, -9, -7, -2}}}, "Flush"},
        {"five_card_draw", {"7c", "Ac", "7d", "2d", "7h"}, {{"high", {-3, -7, -14, -2}}}, "Three of a kind"},
        {"five_card_draw", {"4h", "Kc", "9c", "Kd", "4s"}, {{"high", {-2, -13, -4, -9}}}, "Two pair"},
        {"five_card_draw", {"Qc", "2c", "8h", "Qd", "5s"}, {{"high", {-1, -12, -8, -5, -2}}}, "Pair"},
        {"five_card_draw", {"Kc", "Ad", "2h", "3s", "4c"}, {{"high", {0, -14, -13, -4, -3, -2}}}, "High card"},
        // 2-7: aces high, straights and flushes count, no wheel.
        {"deuce_single", {"As", "2d", "3h", "4c", "5s"}, {{"low", {0, 14, 5, 4, 3, 2}}}, "2\u20137 A-5-4-3-2 low"},
        {"deuce_triple", {"7s", "5d", "4h", "3c", "2s"}, {{"low", {0, 7, 5, 4, 3, 2}}}, "2\u20137 7-5-4-3-2 low"},
        {"deuce_single", {"2s", "3d", "4h", "5c", "6s"}, {{"low", {4, 6}}}, "2\u20137 Straight"},
        {"deuce_single", {"7h", "5h", "4h", "3h", "2h"}, {{"low", {5, 7, 5, 4, 3, 2}}}, "2\u20137 Flush"},
        {"deuce_single", {"2c", "2d", "5h", "7s", "8c"}, {{"low", {1, 2, 8, 7, 5}}}, "2\u20137 Pair"},
        // aces low, straights and flushes ignored.
        {"ace_single", {"As", "2d", "3h", "4c", "5s"}, {{"low", {0, 5, 4, 3, 2, 1}}}, "A\u20135 5-4-3-2-A low"},
        {"ace_triple", {"As", "2s", "3s", "4s", "5s"}, {{"low", {0, 5, 4, 3, 2, 1}}}, "A\u20135 5-4-3-2-A low"},
        {"ace_single", {"Ks", "Qd", "Jh", "Tc", "9s"}, {{"low", {0, 13, 12, 11, 10, 9}}},
         "A\u20135 K-Q-J-10-9 low"},
        {"ace_single", {"Ac", "Ad", "2h", "3s", "4c"}, {{"low", {1, 1, 4, 3, 2}}}, "A\u20135 Pair"},
        // Badugi: aces low, more cards beat fewer.
        {"badugi", {"Kc", "7d", "3h", "As"}, {{"badugi", {-4, 13, 7, 3, 1}}}, "4-card K-7-3-A Badugi"},
        {"badugi_single", {"2c", "5c", "9c", "Kc"}, {{"badugi", {-1, 2}}}, "1-card 2"},
        {"badugi", {"8c", "5d", "2h", "3h"}, {{"badugi", {-3, 8, 5, 2}}}, "3-card 8-5-2"},
        {"badugi", {"Ac", "Ad", "2h", "3s"}, {{"badugi", {-3, 3, 2, 1}}}, "3-card 3-2-A"},
        {"badugi", {"Kc", "Kd", "Kh", "Ks"}, {{"badugi", {-1, 13}}}, "1-card K"},
        // Split games: both halves, in order.
        {"badeucey", {"Kc", "7d", "3h", "As", "Ks"}, {{"low", {1, 13, 14, 7, 3}}, {"badugi", {-4, 14, 13, 7, 3}}},
         "2\u20137 Pair / 4-card A-K-7-3 Badugi"},
        {"badacey", {"Ac", "2d", "3h", "4s", "8c"}, {{"low", {0, 8, 4, 3, 2, 1}}, {"badugi", {-4, 4, 3, 2, 1}}},
         "A\u20135 8-4-3-2-A low / 4-card 4-3-2-A Badugi"},
        {"archie_99", {"8c", "6d", "4h", "3s", "2c"}, {{"high", {0, -8, -6, -4, -3, -2}}, {"low", {0, 8, 6, 4, 3, 2}}},
         "High card / A\u20135 8-6-4-3-2 low"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + c.cards.dump());
        const e::HandEvaluation evaluation = e::evaluate_hand(c.cards, c.variant);
        // out is const, and reading an absent key of a const json is undefined rather than null,
        // so to_json must write the keys read below.
        const json out = e::to_json(evaluation);
        EXPECT_EQ(out["variant"], c.variant);
        EXPECT_EQ(out["scores"], c.scores);
        EXPECT_EQ(out["label"], c.label);
        EXPECT_EQ(out["score_order"], "lower_is_better");
        // Half order follows high, low, badugi.
        std::vector<std::string> halves;
        // The order is read from the evaluation itself because a json object sorts its keys and
        // would lose it.
        for (const auto& half : evaluation.scores) halves.emplace_back(e::half_name(half.half));
        std::vector<std::string> expected_order;
        for (const char* name : {"high", "low", "badugi"}) {
            if (c.scores.contains(name)) expected_order.emplace_back(name);
        }
        EXPECT_EQ(halves, expected_order);
        if (c.scores.size() == 1) {
            // A game with one half repeats that half's score at the top level; a split game has no
            // single score and stores null.
            EXPECT_EQ(out["score"], c.scores.begin().value());
        } else {
            EXPECT_TRUE(out["score"].is_null());
        }
    }
}

TEST(EvaluateHand, AcceptsAnyGameLabelAndSourceCards) {
    // A free label and the source spellings 10s and jS must give the same result as the canonical
    // id and cards. A royal flush scores -8, -14.
    const json out = e::to_json(e::evaluate_hand(json{"10s", "jS", "Qs", "ks", "As"}, "5 Card Draw"));
    EXPECT_EQ(out["variant"], "five_card_draw");
    EXPECT_EQ(out["score"], json({-8, -14}));
}

// Holdings listed best first must score strictly ascending.
TEST(EvaluateHand, HoldingsOrderFromBestToWorst) {
    // Neighbours alone are compared, which ranks a whole ladder because the order is transitive.
    // The rows sit on borders between rules: in deuce_single A-2-3-4-5 comes after a king-high
    // hand but before a pair of deuces, and in badugi K-Q-J-10 with four cards beats 4-3-2 with
    // three.
    const std::map<std::string, std::vector<json>> ladders{
        {"five_card_draw",
         {{"Ts", "Js", "Qs", "Ks", "As"}, {"As", "2s", "3s", "4s", "5s"}, {"9c", "9d", "9h", "9s", "Kc"},
          {"9c", "9d", "9h", "9s", "2c"}, {"3c", "3d", "3h", "2c", "2d"}, {"2h", "7h", "Kh", "9h", "Jh"},
          {"2s", "3d", "4h", "5c", "6s"}, {"As", "2d", "3h", "4c", "5s"}, {"Ac", "Ad", "Ah", "3c", "2d"},
          {"Kc", "Kd", "4h", "4s", "9c"}, {"Kc", "Kd", "4h", "4s", "8c"}, {"Qc", "Qd", "8h", "5s", "2c"},
          {"Kc", "Ad", "2h", "3s", "4c"}, {"Ac", "Jd", "8h", "5s", "3c"}, {"7c", "5d", "4h", "3s", "2c"}}},
        {"deuce_single",
         {{"7s", "5d", "4h", "3c", "2s"}, {"7s", "6d", "4h", "3c", "2s"}, {"8s", "5d", "4h", "3c", "2s"},
          {"Ks", "Qd", "Jh", "Tc", "8s"}, {"As", "2d", "3h", "4c", "5s"}, {"2c", "2d", "5h", "7s", "8c"},
          {"Ac", "Ad", "Kh", "Qs", "Jc"}, {"2c", "2d", "3h", "3s", "4c"}, {"2s", "3d", "4h", "5c", "6s"},
          {"7h", "5h", "4h", "3h", "2h"}}},
        {"ace_single",
         {{"As", "2s", "3s", "4s", "5s"}, {"6s", "4d", "3h", "2c", "As"}, {"6s", "5d", "4h", "3c", "2s"},
          {"Ks", "Qd", "Jh", "Tc", "9s"}, {"Ac", "Ad", "2h", "3s", "4c"}, {"2c", "2d", "Ah", "3s", "4c"},
          {"Ac", "Ad", "2h", "2s", "3c"}}},
        {"badugi",
         {{"4c", "3d", "2h", "As"}, {"Kc", "7d", "3h", "As"}, {"Kc", "Qd", "Jh", "Ts"}, {"2c", "3d", "4h", "4s"},
          {"8c", "5d", "2h", "3h"}, {"Ac", "2c", "3d", "4d"}, {"2c", "5c", "9c", "Kc"}, {"Kc", "Kd", "Kh", "Ks"}}},
    };
    for (const auto& [variant, holdings] : ladders) {
        for (size_t i = 1; i < holdings.size(); ++i) {
            // These games have one half and so a single score to dereference; a split game added
            // to the table would have none.
            const auto better = *e::evaluate_hand(holdings[i - 1], variant).score;
            const auto worse = *e::evaluate_hand(holdings[i], variant).score;
            EXPECT_LT(better, worse) << variant << ": " << holdings[i - 1].dump() << " vs " << holdings[i].dump();
        }
    }
}

TEST(EvaluateHand, ArchieQualifiers) {
    struct Case {
        const char* variant;
        json cards;
        bool high;
        bool low;
    };
    // In archie_99 the high half needs a pair of nines or better and the low half five different
    // ranks no higher than 8. Eights fail, while threes and deuces pass as two pair, since a
    // higher category beats the required pair whatever its ranks. A suited wheel passes both
    // halves: a straight flush for high and 5-4-3-2-A for low.
    const std::vector<Case> cases{
        {"archie_99", {"8c", "8d", "Kh", "4s", "2c"}, false, false},
        {"archie_99", {"9c", "9d", "Kh", "4s", "2c"}, true, false},
        {"archie_99", {"3c", "3d", "2h", "2s", "Kc"}, true, false},
        {"archie_99", {"7c", "8d", "9h", "Ts", "Jc"}, true, false},
        {"archie_99", {"8c", "6d", "4h", "3s", "2c"}, false, true},
        {"archie_99", {"9c", "4d", "3h", "2s", "Ac"}, false, false},
        {"archie_99", {"As", "2s", "3s", "4s", "5s"}, true, true},
        {"archie_66", {"6c", "6d", "Kh", "4s", "2c"}, true, false},
        {"archie_66", {"5c", "5d", "Kh", "4s", "2c"}, false, false},
        {"archie", {"8c", "8d", "Kh", "4s", "2c"}, false, false},
        {"archie", {"Ac", "Ad", "Kh", "4s", "2c"}, true, false},
    };
    for (const auto& c : cases) {
        const json out = e::to_json(e::evaluate_hand(c.cards, c.variant));
        EXPECT_EQ(out["qualifies"], json({{"high", c.high}, {"low", c.low}})) << c.variant << " " << c.cards.dump();
    }
    // Non-Archie games always qualify.
    EXPECT_EQ(e::to_json(e::evaluate_hand(json{"Kc", "Kd", "Kh", "Ks"}, "badugi"))["qualifies"],
              json({{"badugi", true}}));
}

TEST(EvaluateHand, ArchieOverrides) {
    const json eights{"8c", "8d", "Kh", "4s", "2c"};
    const json nine_low{"9c", "4d", "3h", "2s", "Ac"};
    auto qualifies = [](const json& cards, const char* variant, e::QualifierOverrides overrides) {
        return e::to_json(e::evaluate_hand(cards, variant, overrides))["qualifies"];
    };
    // Without the override these eights fail the high half of archie. Lowering the limit to 8
    // admits them and leaves the low half false, since a paired hand is no low.
    EXPECT_EQ(qualifies(eights, "archie", {.high_min_pair = 8}), json({{"high", true}, {"low", false}}));
    EXPECT_EQ(qualifies(nine_low, "archie", {.low_max = 9}), json({{"high", false}, {"low", true}}));
    // Archie 99 accepts overrides that repeat its own fixed limits.
    EXPECT_EQ(qualifies(eights, "archie_99", {.high_min_pair = 9, .low_max = 8}),
              json({{"high", false}, {"low", false}}));

    struct Case {
        const char* variant;
        e::QualifierOverrides overrides;
        std::string message;
    };
    const std::string tail = "; use the legacy Archie evaluator for custom qualifiers";
    // The type counts as well as the value: true is not taken for a number, and 9.0 is refused
    // although it equals 9. Plain archie has no fixed limits to quote, so a string there gets a
    // message about the type.
    const std::vector<Case> cases{
        {"archie_99", {.high_min_pair = 7}, "Archie 99 fixes high_min_pair at 9" + tail},
        {"archie_66", {.low_max = 7}, "Archie 66 fixes low_max at 8" + tail},
        {"archie_66", {.high_min_pair = true}, "Archie 66 fixes high_min_pair at 6" + tail},
        {"archie_99", {.high_min_pair = 9.0}, "Archie 99 fixes high_min_pair at 9" + tail},
        {"archie", {.high_min_pair = "9"}, "Archie qualifier overrides must be integers"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { e::evaluate_hand(eights, c.variant, c.overrides); }), c.message);
    }
    // Overrides do not matter outside the Archie games.
    EXPECT_EQ(error_of([&] { e::evaluate_hand(eights, "deuce_single", {.high_min_pair = "x"}); }), "<no error>");
}

TEST(EvaluateHand, RefusesWrongCountsAndPassesInputErrorsThrough) {
    struct Case {
        json cards;
        json variant;
        std::string message;
    };
    // The count message uses the game's display name even when an alias was given, as with 2-7 TD.
    // Faults in the cards or the variant keep their own wording instead of being wrapped.
    const std::vector<Case> cases{
        {{"As", "2d", "3h", "4c"}, "five_card_draw", "Five Card Draw requires 5 known cards"},
        {{"As", "2d", "3h"}, "badugi", "Badugi requires 4 known cards"},
        {{"As", "2d", "3h", "4c", "5c"}, "badugi_single", "Single Draw Badugi requires 4 known cards"},
        {{"Kc", "7d", "3h", "As"}, "badeucey", "Badeucey requires 5 known cards"},
        {{"As", "2d", "3h", "4c", "5c", "6c"}, "2-7 TD", "2\u20137 Triple Draw requires 5 known cards"},
        {{"As", "2d", "3h", "4c", "xx"}, "five_card_draw", "Illegal card: 'xx'"},
        {{"As", "2d", "3h", "4c", "as"}, "five_card_draw", "Duplicate card in holding"},
        {{"As", "2d", "3h", "4c", "5s"}, "omaha", "Unsupported or ambiguous draw variant: omaha"},
        {{"As", "2d", "3h", "4c", "5s"}, 3, "Variant must be a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { e::evaluate_hand(c.cards, c.variant); }), c.message) << c.cards.dump();
    }
    // evaluate_cards takes parsed codes and a variant record and so does not pass through
    // normalisation; the count check has to hold on this path as well.
    const auto& badugi = *qm::variants::VARIANTS.find("badugi");
    const auto three = codes({"As", "2d", "3h"});
    EXPECT_EQ(error_of([&] { e::evaluate_cards(three, badugi); }), "Badugi requires 4 known cards");
}

TEST(BadugiSubset, AceHighAndFirstFoundAmongEquals) {
    // The second argument says whether the ace is low, and it is true when left out. The same
    // cards put the ace first as 14 here and last as 1 in the next check.
    EXPECT_EQ(score_json(e::badugi(codes({"Kc", "7d", "3h", "As"}), false).score), json({-4, 14, 13, 7, 3}));
    EXPECT_EQ(score_json(e::badugi(codes({"Kc", "7d", "3h", "As"})).score), json({-4, 13, 7, 3, 1}));
    // Two equal three-card subsets: the first in position order is chosen.
    const e::BadugiScore tie = e::badugi(codes({"2c", "2d", "3h", "4s"}));
    EXPECT_EQ(score_json(tie.score), json({-3, 4, 3, 2}));
    // 2c 3h 4s and 2d 3h 4s score alike, so the subset whose cards come earlier in the holding
    // must be kept.
    EXPECT_EQ(std::vector<e::Card>(tie.chosen_cards().begin(), tie.chosen_cards().end()), codes({"2c", "3h", "4s"}));
    const e::BadugiScore later = e::badugi(codes({"9d", "2d", "3h", "2c", "4s"}));
    EXPECT_EQ(score_json(later.score), json({-4, 9, 4, 3, 2}));
    // The diamond has to be 9d, because 2d repeats the rank of 2c. chosen_cards keeps the order of
    // the holding, not of rank, so 3h stands before 2c.
    EXPECT_EQ(std::vector<e::Card>(later.chosen_cards().begin(), later.chosen_cards().end()),
              codes({"9d", "3h", "2c", "4s"}));
    // Large holdings take the same rules.
    const auto ten = codes({"Kc", "Kd", "Kh", "Ks", "Qc", "Qd", "Qh", "Qs", "2c", "3d"});
    const e::BadugiScore large = e::badugi(ten);
    // With 2c and 3d taken, hearts and spades are left for a king and a queen. Kh Qs and Ks Qh tie
    // at 13, 12, 3, 2, and Kh comes before Ks in the holding.
    EXPECT_EQ(score_json(large.score), json({-4, 13, 12, 3, 2}));
    EXPECT_EQ(std::vector<e::Card>(large.chosen_cards().begin(), large.chosen_cards().end()),
              codes({"Kh", "Qs", "2c", "3d"}));
    // Fewer than four cards are scored on what is there.
    EXPECT_EQ(score_json(e::badugi(codes({"5h", "5s"})).score), json({-1, 5}));
}

// Category counts over every five-card holding match the known totals.
TEST(FiveCardScore, CategoryCountsOverTheWholeDeck) {
    struct Mode {
        bool low_ace;
        bool lowball;
        std::array<int, 9> counts;
    };
    // The rows are indexed by category and differ by known shifts. With the ace high only, 1,020
    // offsuit wheels move from straights to no pair (10,200 to 9,180) and 4 suited wheels from
    // straight flushes to flushes. Where straights and flushes are ignored, 10,200 + 5,108 + 40
    // hands join the 1,302,540 unpaired ones and make 1,317,888.
    const std::vector<Mode> modes{
        {false, false, {1302540, 1098240, 123552, 54912, 10200, 5108, 3744, 624, 40}},
        {false, true, {1303560, 1098240, 123552, 54912, 9180, 5112, 3744, 624, 36}},
        {true, true, {1317888, 1098240, 123552, 54912, 0, 0, 3744, 624, 0}},
    };
    for (const auto& mode : modes) {
        std::array<int, 9> counts{};
        std::array<e::Card, 5> hand{};
        // Each index starts above the one before it, so a holding is met once, in one order:
        // 2,598,960 per mode. An index named e would hide the namespace alias used in the body.
        for (int a = 0; a < 52; ++a)
            for (int b = a + 1; b < 52; ++b)
                for (int c = b + 1; c < 52; ++c)
                    for (int d = c + 1; d < 52; ++d)
                        for (int f = d + 1; f < 52; ++f) {
                            hand = {static_cast<e::Card>(a), static_cast<e::Card>(b), static_cast<e::Card>(c),
                                    static_cast<e::Card>(d), static_cast<e::Card>(f)};
                            // five returns its category unnegated, so the first element, 0 to 8,
                            // can serve as the array index.
                            ++counts[static_cast<size_t>(e::five(hand, mode.low_ace, mode.lowball).score[0])];
                        }
        EXPECT_EQ(counts, mode.counts) << mode.low_ace << mode.lowball;
    }
}

// A five-card holding's badugi is the best among its four-card parts.
TEST(BadugiSubset, FiveCardsScoreAsTheirBestFourCardPart) {
    // Cards are only swapped within this deck, so it remains a permutation and the first five
    // cards are distinct in every round.
    std::array<e::Card, 52> deck{};
    for (size_t i = 0; i < deck.size(); ++i) deck[i] = static_cast<e::Card>(i);
    // The fixed seed gives the same hands on each run, so a failure can be repeated.
    uint32_t state = 12345;
    auto next = [&state](uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short cycles, so eight of them are dropped
        // before the remainder is taken.
        return (state >> 8) % bound;
    };
    for (int round = 0; round < 20000; ++round) {
        // A partial Fisher-Yates shuffle: position i swaps with one from i to 51, which is enough
        // for the five cards used.
        for (uint32_t i = 0; i < 5; ++i) std::swap(deck[i], deck[i + next(52 - i)]);
        const std::span<const e::Card> five(deck.data(), 5);
        for (bool ace_low : {true, false}) {
            e::Score best;
            // A badugi uses at most four cards, so the best one survives in some part that leaves
            // one card out.
            for (size_t skip = 0; skip < 5; ++skip) {
                std::array<e::Card, 4> part{};
                for (size_t i = 0, k = 0; i < 5; ++i) {
                    // k moves only when a card is kept, so it ends at 4 and fills part exactly.
                    if (i != skip) part[k++] = deck[i];
                }
                const e::Score score = e::badugi(part, ace_low).score;
                // The first part sets best outright, so the result does not rest on how a default
                // Score compares.
                if (skip == 0 || score < best) best = score;
            }
            ASSERT_EQ(e::badugi(five, ace_low).score, best) << ace_low;
        }
    }
}

TEST(BadugiSubset, SizeCountsOverEveryFourCardHolding) {
    std::array<int, 5> sizes{};
    std::array<e::Card, 4> hand{};
    for (int a = 0; a < 52; ++a)
        for (int b = a + 1; b < 52; ++b)
            for (int c = b + 1; c < 52; ++c)
                for (int d = c + 1; d < 52; ++d) {
                    hand = {static_cast<e::Card>(a), static_cast<e::Card>(b), static_cast<e::Card>(c),
                            static_cast<e::Card>(d)};
                    // The first element is minus the badugi size, so it is negated before use as
                    // an index.
                    ++sizes[static_cast<size_t>(-e::badugi(hand).score[0])];
                }
    // Four-card badugis: four ranks in the 24 suit orders; one-card: one
    // suit or one rank throughout.
    EXPECT_EQ(sizes[4], 715 * 24);
    // One suit gives 4 x C(13,4) = 2,860 holdings and one rank gives 13 more; the two groups
    // cannot overlap.
    EXPECT_EQ(sizes[1], 4 * 715 + 13);
    // This is C(52,4), so no holding was counted with size 0.
    EXPECT_EQ(sizes[1] + sizes[2] + sizes[3] + sizes[4], 270725);
}
