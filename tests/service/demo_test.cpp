/*
 * Checks the built-in demo poker hands both as records and as one exported text. Each test builds
 * its hands afresh, so no state passes from one test to the next. Every record must replay as
 * complete through the hand engine, a few chosen hands are compared value by value, no card may be
 * dealt twice within a hand, and the whole text must equal a stored fixture byte for byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/service/demo.hpp"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The reference points into the caller's vector, so that vector must outlive it; passing a
// temporary would leave it dangling. An unknown id throws, which fails the test with the id in the
// message.
const ordered_json& find_hand(const std::vector<ordered_json>& hands, const std::string& id) {
    for (const auto& hand : hands)
        if (hand["hand_id"] == id) return hand;
    throw std::runtime_error("no demo hand " + id);
}

// Copies the matching events in their recorded order, so index 0 is the earliest of that kind.
// With no match the result is empty.
std::vector<ordered_json> events_of(const ordered_json& hand, const std::string& kind) {
    std::vector<ordered_json> out;
    for (const auto& e : hand["events"])
        if (e["kind"] == kind) out.push_back(e);
    return out;
}

}  // namespace

TEST(DemoHands, EveryRecordReplaysComplete) {
    const auto hands = qm::demo::demo_hands();
    ASSERT_EQ(hands.size(), 72u);
    std::set<std::string> ids;
    for (const auto& hand : hands) {
        ids.insert(hand["hand_id"].get<std::string>());
        // Dumping and parsing turns the ordered record into plain json, which sorts its keys, so
        // the replay cannot lean on member order.
        const auto result = qm::history_knowledge::validate_source_hand(json::parse(hand.dump()));
        EXPECT_EQ(qm::engine::hand_status(result.validation), "complete")
            << hand["hand_id"] << ": " << (result.validation.errors.empty() ? "" : result.validation.errors[0]);
    }
    // A repeated id would collapse in the set and leave fewer than 72.
    EXPECT_EQ(ids.size(), 72u);
}

TEST(DemoHands, FirstHandFollowsTheWorkedExample) {
    const auto hands = qm::demo::demo_hands();
    const auto& hand = hands.front();
    EXPECT_EQ(hand["hand_id"], "demo-five_card_draw-1");
    EXPECT_EQ(hand["timestamp"], "2026-10-14T10:00:00+00:00");
    EXPECT_EQ(hand["table_name"], "5CD \u00b7 Sample table");
    EXPECT_EQ(hand["players"][1]["name"], "Northstar");
    // The chips add up: posts of 50 and 100 plus the call of 50 make 200, and the bet and call of
    // 100 each bring the collected pot to 400.
    const ordered_json expected = ordered_json::parse(R"([
        {"kind": "post", "actor": "You", "amount": 50, "phase": 0},
        {"kind": "post", "actor": "Northstar", "amount": 100, "phase": 0},
        {"kind": "deal", "actor": "You", "cards": ["2c", "4d", "7h", "9s", "Kc"], "phase": 0},
        {"kind": "call", "actor": "You", "amount": 50, "phase": 0},
        {"kind": "check", "actor": "Northstar", "phase": 0},
        {"kind": "draw", "actor": "Northstar", "draw_count": 2, "phase": 1},
        {"kind": "draw", "actor": "You", "draw_count": 0, "discard_cards": [], "phase": 1},
        {"kind": "check", "actor": "Northstar", "phase": 1},
        {"kind": "bet", "actor": "You", "amount": 100, "phase": 1},
        {"kind": "call", "actor": "Northstar", "amount": 100, "phase": 1},
        {"kind": "show", "actor": "You", "cards": ["2c", "4d", "7h", "9s", "Kc"], "phase": 1},
        {"kind": "collect", "actor": "Northstar", "amount": 400, "phase": 1}])");
    EXPECT_EQ(hand["events"], expected);
    // Member order is part of the written text.
    std::vector<std::string> keys;
    // An ordered_json walks its members in insertion order; plain json would list them
    // alphabetically and hide a change of order.
    for (const auto& item : hand.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "hand_id", "room", "variant", "timestamp",
                                              "table_name", "betting", "currency", "unit_scale", "small_blind",
                                              "big_blind", "button_seat", "hero", "players", "events", "complete",
                                              "rake"}));
}

TEST(DemoHands, ArchieKeepsItsPairAndSplitPotsAreHalved) {
    const auto hands = qm::demo::demo_hands();
    const auto& archie = find_hand(hands, "demo-archie_99-6");
    EXPECT_EQ(archie["timestamp"], "2026-10-14T21:40:00+00:00");
    EXPECT_EQ(archie["players"][1]["name"], "RiverFox");
    // The hero stands pat on every draw, so the holding never changes and one deal event covers
    // the whole hand.
    EXPECT_EQ(events_of(archie, "deal").size(), 1u);
    EXPECT_EQ(events_of(archie, "show")[0]["cards"], ordered_json::parse(R"(["9s","9h","2d","4c","7h"])"));
    for (const auto& draw : events_of(archie, "draw")) {
        if (draw["actor"] == "You") {
            EXPECT_EQ(draw["draw_count"], 0);
        }
    }

    // i 3: limped pot of 200 plus draws of 100, 200 and 200 called = 1200.
    const auto collects = events_of(find_hand(hands, "demo-badeucey-4"), "collect");
    // Stops the test here on a wrong count, because the lines below index both entries. The pot of
    // 1200 splits into 600 each.
    ASSERT_EQ(collects.size(), 2u);
    EXPECT_EQ(collects[0]["actor"], "You");
    EXPECT_EQ(collects[0]["amount"], 600);
    EXPECT_EQ(collects[1]["actor"], "RiverFox");
    EXPECT_EQ(collects[1]["amount"], 600);
}

TEST(DemoHands, NoCardIsDealtTwiceWithinAHand) {
    for (const auto& hand : qm::demo::demo_hands()) {
        std::set<std::string> seen;
        size_t dealt = 0;
        std::vector<std::string> previous;
        for (const auto& deal : events_of(hand, "deal")) {
            // Each deal records the whole holding: only cards new to it are dealt.
            for (const auto& card : deal["cards"]) {
                const auto text = card.get<std::string>();
                // A card kept from the previous deal is not counted again. Five cards, then three
                // kept and two new, give 7 dealt and 7 seen; if one of the new two had been
                // discarded earlier, dealt would still reach 7 but seen only 6.
                if (std::find(previous.begin(), previous.end(), text) != previous.end()) continue;
                seen.insert(text);
                ++dealt;
            }
            previous = deal["cards"].get<std::vector<std::string>>();
        }
        EXPECT_EQ(seen.size(), dealt) << hand["hand_id"];
    }
}

TEST(DemoHands, MatchesTheGoldenFileAndIsDeterministic) {
    const std::string text = qm::demo::demo_import_text();
    EXPECT_EQ(text, qm::demo::demo_import_text());
    // Binary mode keeps line endings untranslated, so the comparison is of the exact bytes on each
    // platform.
    std::ifstream in(std::filesystem::path(QM_TEST_FIXTURES) / "demo_hands.json", std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file";
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str());
    // Written with escapes: the middle dot and dashes never appear raw.
    for (unsigned char c : text) ASSERT_LT(c, 0x80);
}
