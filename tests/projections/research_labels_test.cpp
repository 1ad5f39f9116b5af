// The research labels are stored data that readers select by exact text.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/projections/research_labels.hpp"

namespace labels = qm::research_labels;
using nlohmann::json;

namespace {

// The variant name alone selects the evaluation rules here: the document holds nothing else but
// its schema version, so each case below names its game with one string.
labels::Game game(const std::string& variant) { return labels::game_of(json{{"schema_version", 1}, {"variant", variant}}); }

TEST(ResearchLabels, SizeBucketsUseExactIntegerLimits) {
    struct Case {
        std::optional<int64_t> amount, pot;
        bool applicable;
        const char* label;
    };
    // Each limit belongs to the bucket beneath it, and the test multiplies instead of dividing, so
    // nothing is rounded: 10 into 40 is exactly 25%, while 11 into 40 gives 1100 > 40 x 25 and
    // moves to the 50% bucket. Zero has a label of its own, a zero or absent pot is unknown, and a
    // size that does not apply ignores usable numbers. The last row is 2^53 - 1, whose product
    // with 100 still fits in 64 bits.
    const Case cases[] = {
        {30, 40, true, "\u226475% pot"},   // 3000 > 40 x 50, 3000 <= 40 x 75
        {40, 40, true, "\u2264100% pot"},
        {10, 40, true, "\u226425% pot"},
        {11, 40, true, "\u226450% pot"},
        {200, 100, true, "\u2264200% pot"},
        {201, 100, true, ">200% pot"},
        {0, 40, true, "0% pot"},
        {10, 0, true, "unknown pot"},
        {10, std::nullopt, true, "unknown pot"},
        {10, 40, false, "not applicable"},
        {int64_t{9007199254740991}, int64_t{9007199254740991}, true, "\u2264100% pot"},
    };
    for (const auto& c : cases) EXPECT_EQ(labels::size_bucket(c.amount, c.pot, c.applicable), c.label);
}

TEST(ResearchLabels, KnownHoldingsNameEveryHalfAndTheCardShape) {
    struct Case {
        const char* variant;
        json cards;
        const char* holding;
        const char* rank_pattern;
    };
    // The same cards are repeated under different rules on purpose: the pair of sevens fails to
    // qualify in archie but qualifies in archie_66. The suit figures are counts sorted downwards,
    // so 8c and Ac with one card of each other suit give 2-1-1-1. In badeucey the ace is high, so
    // of the two clubs Ac is dropped and Tc kept, which makes the badugi half 10-high.
    const Case cases[] = {
        {"ace_triple", {"8c", "6d", "4h", "3s", "Ac"}, "A\u20135 8-high low",
         "A\u20135 8-6-4-3-A low \u00b7 8-6-4-3-A \u00b7 suits 2-1-1-1"},
        {"archie", {"7c", "7d", "Kh", "4s", "2c"}, "Pair (does not qualify) / A\u20135 Pair", nullptr},
        {"archie_66", {"7c", "7d", "Kh", "4s", "2c"}, "Pair (qualifies) / A\u20135 Pair", nullptr},
        {"archie", {"9c", "6d", "4h", "3s", "2c"},
         "High card (does not qualify) / A\u20135 9-high low (does not qualify)", nullptr},
        {"deuce_triple", {"7d", "5c", "4h", "3s", "2d"}, "2\u20137 7-high low",
         "2\u20137 7-5-4-3-2 low \u00b7 7-5-4-3-2 \u00b7 suits 2-1-1-1"},
        {"deuce_triple", {"6d", "5d", "4d", "3d", "2d"}, "2\u20137 Straight flush", nullptr},
        {"badugi", {"Ac", "2d", "3h", "4s"}, "4-card 4-high Badugi",
         "4-card 4-3-2-A Badugi \u00b7 4-3-2-A \u00b7 suits 1-1-1-1"},
        {"badeucey", {"Ac", "2d", "3h", "4s", "Tc"}, "2\u20137 A-high low / 4-card 10-high Badugi", nullptr},
        {"five_card_draw", {"Ah", "Ad", "Ks", "Kd", "2c"}, "Two pair",
         "Two pair \u00b7 A-A-K-K-2 \u00b7 suits 2-1-1-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        const auto held = labels::holding(json{{"cards", c.cards}}, game(c.variant));
        EXPECT_EQ(held.state, "known");
        EXPECT_EQ(held.holding, c.holding);
        // A null pattern means that the case leaves the pattern unchecked, not that the holding
        // has none.
        if (c.rank_pattern != nullptr) {
            EXPECT_EQ(held.rank_pattern, c.rank_pattern);
        }
        EXPECT_EQ(held.unknown_count, 0);
    }
}

TEST(ResearchLabels, IncompleteKnowledgeIsNeverEvaluated) {
    // Three cards with no unknown ones still do not make a known holding while two replacements
    // are pending. The state has to weigh the pending count too, and the cards already known are
    // kept although nothing is evaluated from them.
    const auto partial = labels::holding(
        json{{"cards", {"7d", "5c", "4h"}}, {"unknown_count", 0}, {"pending_replacements", 2}}, game("deuce_triple"));
    EXPECT_EQ(partial.state, "partial");
    EXPECT_EQ(partial.holding, "partial holding");
    EXPECT_EQ(partial.rank_pattern, "unavailable");
    EXPECT_EQ(partial.cards, (std::vector<std::string>{"7d", "5c", "4h"}));
    EXPECT_EQ(partial.pending_replacements, 2);

    // With no card known at all the state is unknown instead of partial, and the count of unseen
    // cards is passed through.
    const auto unknown = labels::holding(json{{"cards", json::array()}, {"unknown_count", 5}}, game("deuce_triple"));
    EXPECT_EQ(unknown.state, "unknown");
    EXPECT_EQ(unknown.holding, "unknown holding");
    EXPECT_EQ(unknown.unknown_count, 5);
}

TEST(ResearchLabels, BoardShape) {
    EXPECT_EQ(labels::board(json::array()), "no community board");
    // Pairing looks at ranks and the suit figure at the largest single suit: the two aces pair,
    // and Ah with 5h gives two hearts.
    EXPECT_EQ(labels::board(json{"Ah", "Ad", "5h"}), "3 cards \u00b7 paired \u00b7 max 2 of one suit");
    EXPECT_EQ(labels::board(json{"2c", "7d", "9h", "Js", "Kc"}), "5 cards \u00b7 unpaired \u00b7 max 2 of one suit");
}

TEST(ResearchLabels, LaterRevealIsTheFirstShowAfterTheDecision) {
    // Events are addressed by their position in this array: the bet is 0, the draws are 1 and 2,
    // and the two identical shows are 3 and 4. The second draw takes no cards, which separates the
    // count of draws from the count of positive draws.
    const json hand = {{"schema_version", 1},
                       {"variant", "deuce_triple"},
                       {"events",
                        {{{"kind", "bet"}, {"actor", "Ann"}, {"phase", 0}},
                         {{"kind", "draw"}, {"actor", "Ann"}, {"draw_count", 1}, {"phase", 1}},
                         {{"kind", "draw"}, {"actor", "Ann"}, {"draw_count", 0}, {"phase", 2}},
                         {{"kind", "show"}, {"actor", "Ann"}, {"cards", {"7d", "5c", "4h", "3s", "2d"}}, {"phase", 2}},
                         {{"kind", "show"}, {"actor", "Ann"}, {"cards", {"7d", "5c", "4h", "3s", "2d"}}, {"phase", 2}}}}};
    const auto index = labels::reveal_index(hand, game("deuce_triple"), nullptr, std::nullopt);
    const auto first = index.lookup("Ann", 0);
    // Comparing the dumped text puts the order of the keys under test along with their values.
    // From event 0 the nearest show is 3, and both draws lie between, so own_draws is 2 and
    // positive_draws is 1.
    EXPECT_EQ(first.dump(),
              R"({"holding":"2–7 7-high low","rank_pattern":"2–7 7-5-4-3-2 low · 7-5-4-3-2 · suits 2-1-1-1",)"
              R"("cards":["7d","5c","4h","3s","2d"],"source_kind":"show","source_event":3,"source_line":null,)"
              R"("draw_round":2,"betting_round":2,"state":"known","own_draws":2,"positive_draws":1,)"
              R"("basis":"Retrospective later source observation; never cards known at the selected decision. )"
              R"(Draw counts start at its pre-action snapshot"})");
    // A show at the decision's own index is not later.
    EXPECT_EQ(index.lookup("Ann", 3)["source_event"], 4);
    // A player who never shows still gets an answer, with a basis that says why. The index's last
    // argument replaces the default basis, so a failure found earlier reaches the reader instead
    // of the general text.
    const auto none = index.lookup("Bob", 0);
    EXPECT_EQ(none["state"], "unavailable");
    EXPECT_EQ(none["basis"], labels::DEFAULT_REVEAL_BASIS);
    EXPECT_EQ(labels::reveal_index(hand, game("deuce_triple"), nullptr, std::string("terminal knowledge failed"))
                  .lookup("Bob", 0)["basis"],
              "terminal knowledge failed");
}

}  // namespace
