// Validating a PokerStars hand with its already parsed record must decide
// exactly what validating it from its source text decides, over real
// histories and over generated hands of every draw game.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bench/stars_generator.hpp"
#include "hands/validation_text.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/parser.hpp"
#include "support/shared_fixture.hpp"

namespace {

using nlohmann::json;
using qm::history_knowledge::validate_parsed_source_hand;
using qm::history_knowledge::validate_source_hand;
using qm::testing::validation_text;

std::string generated_history(int count) {
    std::string text;
    std::mt19937 random(7);
    stars_bench::Writer writer(random);
    int64_t id = 41000000000;
    for (int i = 0; i < count; ++i) {
        writer.hand(text, id, stars_bench::GAMES[static_cast<size_t>(i) % stars_bench::GAMES.size()], i);
        id += 1 + random() % 5000;
    }
    return text;
}

// Every hand of the text, validated both ways; returns how many were hands.
size_t expect_same_validations(const std::string& text, const std::string& origin) {
    size_t hands = 0;
    for (const auto& item : qm::parser::parse_text(text)) {
        json hand = qm::parser::item_hand(item);
        if (qm::parser::is_parse_error(hand)) continue;
        ++hands;
        qm::parser::fill_missing_phases(hand);
        const std::string raw = hand["_raw_text"].get<std::string>();
        const std::string expected = validation_text(validate_source_hand(hand, raw));
        EXPECT_EQ(validation_text(validate_parsed_source_hand(hand, raw, hand)), expected)
            << origin << " " << hand["hand_id"];
        // A hand stored as still open next to its complete source.
        if (hand["complete"] == true) {
            json open = hand;
            open["complete"] = false;
            EXPECT_EQ(validation_text(validate_parsed_source_hand(open, raw, hand)),
                      validation_text(validate_source_hand(open, raw)))
                << origin << " " << hand["hand_id"];
        }
    }
    return hands;
}

TEST(SourceReuse, GeneratedHandsOfEveryGame) {
    EXPECT_EQ(expect_same_validations(generated_history(120), "generated"), 120u);
}

TEST(SourceReuse, RealHistories) {
    size_t hands = 0;
    for (const char* file : {"5-Carddraw-USD-0.10-0.20-200911.txt", "5-Carddraw-FL-USD-0.10-0.20-201106.sidepot.txt",
                             "3-Draw-Limit-USD-0.10-0.20-200911.txt", "Badugi-USD-0.25-0.50-201009.txt"}) {
        const auto text = qm::testing::read_shared_fixture(std::string("pokerstars-draw/") + file);
        if (!text) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
        hands += expect_same_validations(*text, file);
    }
    EXPECT_EQ(hands, 52u);
}

}  // namespace
