// The stored text written straight from a replay result must be the text of
// its JSON form, byte for byte, and fail the same way.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "bench/stars_generator.hpp"
#include "hands/replay_hands.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "support/error_text.hpp"
#include "support/shared_fixture.hpp"

namespace {

using nlohmann::json;
using qm::engine::HandValidation;
using qm::engine::to_json;
using qm::testing::error_text;
namespace vs = qm::validation_storage;

void expect_same_storage(const HandValidation& validation, const std::string& origin) {
    const std::string expected = vs::dumps_text(to_json(validation));
    EXPECT_EQ(vs::dumps_replay_text(validation), expected) << origin;
    EXPECT_EQ(vs::dumps_replay(validation), vs::dumps(to_json(validation))) << origin;
}

// Every hand of a PokerStars text, validated from its source.
size_t expect_same_for_text(const std::string& text, const std::string& origin) {
    size_t hands = 0;
    for (const auto& item : qm::parser::parse_text(text)) {
        const json& hand = qm::parser::item_hand(item);
        if (qm::parser::is_parse_error(hand)) continue;
        ++hands;
        const auto result = qm::history_knowledge::validate_source_hand(hand, hand["_raw_text"].get<std::string>());
        expect_same_storage(result.validation, origin + " " + hand["hand_id"].get<std::string>());
    }
    return hands;
}

TEST(ValidationDumps, GeneratedHandsOfEveryGame) {
    std::string text;
    std::mt19937 random(11);
    stars_bench::Writer writer(random);
    for (int i = 0; i < 42; ++i) {
        writer.hand(text, 52000000000 + i * 17, stars_bench::GAMES[static_cast<size_t>(i) % stars_bench::GAMES.size()], i);
    }
    EXPECT_EQ(expect_same_for_text(text, "generated"), 42u);
}

TEST(ValidationDumps, RealHistoriesWithMuckedSummaries) {
    size_t hands = 0;
    for (const char* file : {"5-Carddraw-USD-0.10-0.20-200911.txt", "5-Carddraw-FL-USD-0.10-0.20-201106.sidepot.txt",
                             "3-Draw-Limit-USD-0.10-0.20-200911.txt", "Badugi-USD-0.25-0.50-201009.txt"}) {
        const auto text = qm::testing::read_shared_fixture(std::string("pokerstars-draw/") + file);
        if (!text) GTEST_SKIP() << "shared fixtures are not available";
        hands += expect_same_for_text(*text, file);
    }
    EXPECT_EQ(hands, 52u);
}

TEST(ValidationDumps, EscapesErrorsAndOtherShapes) {
    using namespace replay_hands;
    json named = showdown_hand();
    // Non-ASCII names (one beyond the basic plane), a quote and a control
    // character: every escape of the layout.
    const std::vector<std::pair<std::string, std::string>> renames{
        {"Ann", "J\u00f6rg \"A\""}, {"Bob", "\U0001F0A1\tb"}, {"Cy", "c\u00e9\x7f"}};
    std::string text = named.dump();
    for (const auto& [from, to] : renames) {
        for (size_t at = text.find('"' + from + '"'); at != std::string::npos; at = text.find('"' + from + '"', at)) {
            const std::string quoted = json(to).dump();
            text.replace(at, from.size() + 2, quoted);
            at += quoted.size();
        }
    }
    named = json::parse(text);
    const auto renamed = qm::engine::validate_hand(named);
    ASSERT_TRUE(renamed.valid) << renamed.errors.front();
    expect_same_storage(renamed, "renamed");

    json broken = showdown_hand();
    broken["events"][4]["amount"] = 7;
    const auto invalid = qm::engine::validate_hand(broken);
    ASSERT_FALSE(invalid.valid);
    expect_same_storage(invalid, "invalid");

    json extra = showdown_hand();
    extra["events"][3]["note"] = {{"ratio", 0.1}, {"list", {1, -2, nullptr, true}}};
    expect_same_storage(qm::engine::validate_hand(extra), "extra members");

    expect_same_storage(qm::engine::validate_hand(json::array()), "not a hand");

    json hybrid = showdown_hand();
    hybrid["schema_version"] = 2;
    const auto hybrid_result = qm::engine::validate_hand(hybrid);
    ASSERT_TRUE(hybrid_result.hybrid);
    expect_same_storage(hybrid_result, "hybrid");
}

TEST(ValidationDumps, RefusalsAreTheSame) {
    using namespace replay_hands;
    // A name that is not UTF-8.
    json bad_name = showdown_hand();
    bad_name["players"][1]["name"] = "B\xff";
    const auto bad = qm::engine::validate_hand(bad_name);
    ASSERT_FALSE(bad.frames.empty());
    EXPECT_EQ(error_text([&] { vs::dumps_replay_text(bad); }), "Validation object cannot be serialized as JSON.");
    EXPECT_EQ(error_text([&] { vs::dumps_text(to_json(bad)); }), "Validation object cannot be serialized as JSON.");

    // An event member nested just deep enough to pass on its own and to
    // exceed the limit inside the stored validation.
    json deep = showdown_hand();
    json nested = json::array();
    for (int i = 0; i < 996; ++i) nested = json::array({nested});
    deep["events"][3]["note"] = nested;
    const auto deep_result = qm::engine::validate_hand(deep);
    EXPECT_EQ(error_text([&] { vs::dumps_text(to_json(deep_result)); }),
              "Validation object cannot be serialized as JSON.");
    EXPECT_EQ(error_text([&] { vs::dumps_replay_text(deep_result); }), "Validation object cannot be serialized as JSON.");
}

}  // namespace
