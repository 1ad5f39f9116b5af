// The stored text written straight from a replay result must be the text of
// its JSON form, byte for byte, and fail the same way.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "bench/stars_generator.hpp"
#include "hands/hybrid_hands.hpp"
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

// The reference is the JSON form passed through the general writer; the direct writer must match
// it. The second comparison covers the stored value too, including whether it ends up as text or
// as a compressed blob. The origin names the hand in a failure.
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
        // Hands that fail to parse are skipped and not counted, so callers compare the returned
        // count with a fixed number to notice any that were dropped.
        if (qm::parser::is_parse_error(hand)) continue;
        ++hands;
        const auto result = qm::history_knowledge::validate_source_hand(hand, hand["_raw_text"].get<std::string>());
        expect_same_storage(result.validation, origin + " " + hand["hand_id"].get<std::string>());
    }
    return hands;
}

TEST(ValidationDumps, GeneratedHandsOfEveryGame) {
    std::string text;
    // The fixed seed keeps the generated text the same from run to run.
    std::mt19937 random(11);
    stars_bench::Writer writer(random);
    for (int i = 0; i < 42; ++i) {
        // The index modulo the number of games walks through the list again and again, and the
        // step of 17 keeps the hand numbers distinct.
        writer.hand(text, 52000000000 + i * 17, stars_bench::GAMES[static_cast<size_t>(i) % stars_bench::GAMES.size()], i);
    }
    EXPECT_EQ(expect_same_for_text(text, "generated"), 42u);
}

TEST(ValidationDumps, RealHistoriesWithMuckedSummaries) {
    size_t hands = 0;
    for (const char* file : {"5-Carddraw-USD-0.10-0.20-200911.txt", "5-Carddraw-FL-USD-0.10-0.20-201106.sidepot.txt",
                             "3-Draw-Limit-USD-0.10-0.20-200911.txt", "Badugi-USD-0.25-0.50-201009.txt"}) {
        const auto text = qm::testing::read_shared_fixture(std::string("pokerstars-draw/") + file);
        // A missing fixture ends the whole test as skipped, even when earlier files have already
        // been compared.
        if (!text) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
        hands += expect_same_for_text(*text, file);
    }
    // The total over all four files, so a file that suddenly yields fewer hands fails here even
    // though every remaining hand still matches.
    EXPECT_EQ(hands, 52u);
}

TEST(ValidationDumps, EscapesErrorsAndOtherShapes) {
    using namespace replay_hands;
    json named = showdown_hand();
    // Non-ASCII names (one beyond the basic plane), a quote and a control
    // character: every escape of the layout.
    const std::vector<std::pair<std::string, std::string>> renames{
        {"Ann", "J\u00f6rg \"A\""}, {"Bob", "\U0001F0A1\tb"}, {"Cy", "c\u00e9\x7f"}};
    // The renaming works on the dumped text so that a name changes wherever it occurs, in the
    // player list and in the events alike. Changing only one place would leave events that refer
    // to an unknown player.
    std::string text = named.dump();
    for (const auto& [from, to] : renames) {
        // The search includes the surrounding quotes, so only whole strings match and not names
        // inside longer ones. That is why two more characters than the name are replaced. The
        // position then moves past the inserted text, which is never searched again.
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
    // A wrong amount makes the replay refuse the hand, and a result that carries errors must be
    // written identically as well.
    broken["events"][4]["amount"] = 7;
    const auto invalid = qm::engine::validate_hand(broken);
    ASSERT_FALSE(invalid.valid);
    expect_same_storage(invalid, "invalid");

    json extra = showdown_hand();
    // An event member the hand does not normally have, with a fraction, a negative number, null
    // and a boolean, to cover the value types inside a copied event.
    extra["events"][3]["note"] = {{"ratio", 0.1}, {"list", {1, -2, nullptr, true}}};
    expect_same_storage(qm::engine::validate_hand(extra), "extra members");

    expect_same_storage(qm::engine::validate_hand(json::array()), "not a hand");

    json hybrid = showdown_hand();
    // The schema version alone sends the same hand down the hybrid path. The assertion on the
    // hybrid flag makes sure that branch is really the one being compared.
    hybrid["schema_version"] = 2;
    const auto hybrid_result = qm::engine::validate_hand(hybrid);
    ASSERT_TRUE(hybrid_result.hybrid);
    expect_same_storage(hybrid_result, "hybrid");
}

// Hybrid hands are written from their own result: evaluations (both halves,
// split pots, the points profiles), public offers, a terminal-evidence
// summary, a refused event and escaped names.
TEST(ValidationDumps, HybridHandsOfEveryShape) {
    using hybrid_hands::Hand;
    std::vector<std::pair<std::string, json>> hands{{"six-handed single draw", hybrid_hands::six_handed_single_draw()},
                                                    {"triple draw", hybrid_hands::heads_up_triple_draw()}};
    // Plays a hand under the given rule up to the showdown: a bet and a call of 99, a draw in
    // which Bob replaces two unseen cards and Ann none, then two checked streets. Callers add the
    // ending. The two payments make 198 of the 202 that Ann collects; the rest comes from the
    // opening.
    auto to_showdown = [](const char* rule) {
        Hand h(rule);
        h.opening().board(1, {"As", "Kd", "7c"}).pay("bet", 1, "Bob", 99).pay("call", 1, "Ann", 99).round_end(1);
        h.declare(1, "Bob", 2).declare(1, "Ann", 0).replace(1, "Bob", json::array(), 2).draw_end(1);
        h.board(2, {"2h"}).checks(2).board(3, {"9s"}).checks(3);
        return h;
    };
    for (const char* rule : {"drawmaha_49.barge.qm1", "drawmaha_21.barge.qm1", "drawmadugi.barge.qm1", "drawmaha_deuce.swc.qm1"}) {
        Hand h = to_showdown(rule);
        h.show(3, "Ann", {"Ah", "Ac", "Kh", "Qs", "Js"}).collect(3, "Ann", 202);
        hands.emplace_back(rule, h.hand);
    }
    Hand evidence = to_showdown("drawmaha_high.barge.qm1");
    evidence.show(3, "Ann", {"Ah", "Ac", "Kh", "Qs", "Js"}).collect(3, "Ann", 202);
    // Bob never shows in the events. His cards appear only in this observation, so the result has
    // a summary that rests on it.
    evidence.hand["terminal_observations"] = {
        {"schema_version", 1},
        {"basis", "canonical_terminal"},
        {"observations",
         {{{"kind", "mucked"}, {"actor", "Bob"}, {"cards", {"3c", "4c", "5c", "6d", "8h"}}, {"source_line", 12}}}}};
    hands.emplace_back("terminal evidence", evidence.hand);

    Hand offered("sviten_high.swc.qm1");
    offered.opening().board(1, {"As", "Kd", "7c"}).pay("bet", 1, "Bob", 99).pay("call", 1, "Ann", 99).round_end(1);
    offered.declare(1, "Bob", 1).declare(1, "Ann", 0);
    // The offer, the refusal and the replacement deal belong together through offer_id and
    // draw_round. Bob declares one card, turns down the visible Qc and receives one unknown card
    // instead, matching unknown_count 1.
    offered.act("draw_offer", 1, "Bob", {{"cards", {"Qc"}}, {"offer_id", "o-1"}, {"draw_round", 1}});
    offered.act("draw_offer_decision", 1, "Bob", {{"decision", "reject"}, {"offer_id", "o-1"}, {"draw_round", 1}});
    offered.act("deal", 1, "Bob",
                {{"reason", "replacement"}, {"cards", json::array()}, {"unknown_count", 1}, {"draw_round", 1},
                 {"offer_id", "o-1"}});
    offered.draw_end(1).board(2, {"2h"}).checks(2).board(3, {"9s"}).checks(3).collect(3, "Ann", 202);
    hands.emplace_back("public offer", offered.hand);

    json refused = hybrid_hands::six_handed_single_draw();
    refused["events"][12]["amount"] = 3;
    hands.emplace_back("refused event", refused);

    json named = hybrid_hands::six_handed_single_draw();
    std::string text = named.dump();
    for (size_t at = text.find("\"P3\""); at != std::string::npos; at = text.find("\"P3\"", at)) {
        // The replacement is JSON source, so the quotes inside the name are already escaped and
        // the text still parses. It does not contain "P3" itself, so the loop moves on and ends.
        text.replace(at, 4, "\"J\u00f6rg \\\"\U0001F0A1\\\"\"");
    }
    hands.emplace_back("escaped name", json::parse(text));

    // Refused hands are collected instead of failing at once, so the assertion below can print all
    // of them. Exactly one is expected, the hand with the altered amount; any other entry means a
    // sample above is no longer valid.
    std::vector<std::string> refusals;
    for (const auto& [origin, hand] : hands) {
        const HandValidation validation = qm::engine::validate_hand(hand);
        ASSERT_TRUE(validation.hybrid) << origin;
        if (!validation.valid) refusals.push_back(origin + ": " + validation.errors.front());
        expect_same_storage(validation, origin);
    }
    ASSERT_EQ(refusals.size(), 1u) << json(refusals).dump();
    EXPECT_EQ(refusals[0].rfind("refused event: ", 0), 0u) << refusals[0];
}

TEST(ValidationDumps, RefusalsAreTheSame) {
    using namespace replay_hands;
    // A name that is not UTF-8.
    json bad_name = showdown_hand();
    bad_name["players"][1]["name"] = "B\xff";
    const auto bad = qm::engine::validate_hand(bad_name);
    // The replay got far enough to produce frames, so the refusals below come from writing a
    // filled result.
    ASSERT_FALSE(bad.frames.empty());
    EXPECT_EQ(error_text([&] { vs::dumps_replay_text(bad); }), "Validation object cannot be serialized as JSON.");
    EXPECT_EQ(error_text([&] { vs::dumps_text(to_json(bad)); }), "Validation object cannot be serialized as JSON.");

    // An event member nested just deep enough to pass on its own and to
    // exceed the limit inside the stored validation.
    json deep = showdown_hand();
    json nested = json::array();
    // Starts from one empty array and wraps it 996 times, giving 997 levels. The levels that the
    // stored validation adds around the event then push it over the limit.
    for (int i = 0; i < 996; ++i) nested = json::array({nested});
    deep["events"][3]["note"] = nested;
    const auto deep_result = qm::engine::validate_hand(deep);
    EXPECT_EQ(error_text([&] { vs::dumps_text(to_json(deep_result)); }),
              "Validation object cannot be serialized as JSON.");
    EXPECT_EQ(error_text([&] { vs::dumps_replay_text(deep_result); }), "Validation object cannot be serialized as JSON.");
}

}  // namespace
