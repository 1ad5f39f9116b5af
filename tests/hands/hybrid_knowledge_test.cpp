/*
 * Exercises a validator that decides whether what was seen of one player's five private cards can
 * fit a single physical history. A trace is an ordered list of operations: an initial deal,
 * observations, draws and the replacements that fill them. A fault within one operation is
 * reported with its 1-based position, while a conflict that shows only across the trace has no
 * position. The same rules are checked through json traces and through typed ones, and the number
 * of cards dealt is checked against the deck size.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hands/error_of.hpp"
#include "quill_mark/hands/hybrid_knowledge.hpp"

namespace {

using nlohmann::json;
using qm::hybrid_knowledge::validate_knowledge_trace;
using qm::testing::error_of;

// An observation says the cards are held at that moment; it does not deal new ones, so seeing the
// same card twice is fine.
json observe(json cards) { return {{"kind", "observe"}, {"cards", std::move(cards)}}; }
// Discards and retained cards may be partly or wholly unnamed; the empty defaults state only how
// many cards were exchanged.
json draw(int count, json discards = json::array(), json retained = json::array()) {
    return {{"kind", "draw"}, {"draw_count", count}, {"discard_cards", std::move(discards)},
            {"retained_cards", std::move(retained)}};
}
json replace(json cards, int unknown) { return {{"kind", "replace"}, {"cards", std::move(cards)}, {"unknown_count", unknown}}; }
json initial(json cards, int unknown) { return {{"kind", "initial"}, {"cards", std::move(cards)}, {"unknown_count", unknown}}; }

constexpr const char* REUSE = "Private observations cannot follow the declared draws without card reuse";
// The text error_of gives for a call that does not throw, so passing and failing rows share one
// comparison.
constexpr const char* OK = "<no error>";

TEST(HybridKnowledge, DecidesWhetherNamedCardsFitOnePhysicalHistory) {
    const json five = {"Ah", "Kd", "7c", "5s", "2h"};
    // Worked examples: after five cards are seen and two are drawn, at most three of them can
    // remain, so seeing all five again needs reuse. With 9c and 9d as replacements, seeing Ah, Kd
    // and 7c again works, because 5s and 2h can be the discards. Two different sets of five with
    // no draw between them name ten cards where five were dealt. A draw of four leaves one card,
    // so two retained names are too many.
    const struct {
        const char* name;
        json trace;
        const char* message;
    } cases[] = {
        {"a discarded card comes back", {observe({"Ah"}), draw(1, {"Ah"}), replace(json::array(), 1), observe({"Ah"})},
         REUSE},
        {"two of five observed cards must leave", {observe(five), draw(2), replace(json::array(), 2), observe(five)},
         REUSE},
        {"kept and new cards", {draw(3, json::array(), {"Ah", "Kd"}), replace({"7c", "5s", "2h"}, 0), observe(five)}, OK},
        {"three of five may stay after a two-card draw",
         {observe(five), draw(2), replace({"9c", "9d"}, 0), observe({"Ah", "Kd", "7c", "9c", "9d"})}, OK},
        {"one draw per three streets", {draw(1), replace(json::array(), 1), draw(0), draw(2), replace({"3c"}, 1)}, OK},
        {"a card seen before and after a pat draw stays", {observe({"Ah"}), draw(0), observe({"Ah"})}, OK},
        {"a kept card seen again later is no reuse",
         {observe({"Ah"}), draw(4, json::array(), {"Ah"}), replace(json::array(), 4), observe({"Ah"})}, OK},
        {"a replacement card cannot also have been held before",
         {initial({"Ah"}, 4), draw(1), replace({"Ah"}, 0)},
         "Knowledge operation 3: A physical card cannot be dealt or discarded twice: Ah"},
        {"more identities than cards dealt", {observe(five), observe({"3c", "3d", "3h", "3s", "4c"})},
         "Observed identities exceed physical card deals"},
        {"second draw before the replacement", {draw(1), draw(1)},
         "Knowledge operation 2: Cannot draw again while replacements are pending"},
        {"initial after the first operation", {observe({"Ah"}), initial({"Ah"}, 4)},
         "Knowledge operation 2: Initial knowledge must be the first operation"},
        {"initial counts", {initial({"Ah", "Kd", "7c"}, 3)},
         "Knowledge operation 1: Initial known and unknown card counts must total five"},
        {"replacement without pending slots", {replace({"Ah"}, 0)},
         "Knowledge operation 1: Replacement must exactly fill pending card slots"},
        {"replacement short of the pending slots", {draw(2), replace({"Ah"}, 0)},
         "Knowledge operation 2: Replacement must exactly fill pending card slots"},
        {"draw count above five", {draw(6)}, "Knowledge operation 1: Draw count must be an integer from zero through five"},
        {"more discards than the count", {draw(1, {"Ah", "Kd"})},
         "Knowledge operation 1: Discard/retained observations exceed declared exchange slots"},
        {"more kept cards than stay", {draw(4, json::array(), {"Ah", "Kd"})},
         "Knowledge operation 1: Discard/retained observations exceed declared exchange slots"},
        {"discarded and kept", {draw(2, {"Ah"}, {"Ah"})},
         "Knowledge operation 1: A card cannot be discarded and retained together"},
        {"six observed cards", {observe({"Ah", "Kd", "7c", "5s", "2h", "3c"})},
         "Knowledge operation 1: Observed private cards exceed five"},
        {"unknown kind", {{{"kind", "muck"}}}, "Knowledge operation 1: Unknown knowledge operation"},
        {"extra field", {{{"kind", "observe"}, {"cards", json::array()}, {"seat", 1}}},
         "Knowledge operation 1: Unknown fields in knowledge operation"},
        {"not an object", {json::array()}, "Knowledge operation 1: Knowledge operation must be an object"},
        {"illegal card", {observe({"Zz"})}, "Knowledge operation 1: Illegal card: 'Zz'"},
        {"not an array", json::object(), "Knowledge trace must be an array"},
    };
    for (const auto& c : cases) {
        // The row's name is the only pointer to the failing case.
        EXPECT_EQ(error_of([&] { validate_knowledge_trace(c.trace); }), c.message) << c.name;
    }
}

TEST(HybridKnowledge, CountsDealsAgainstTheDeck) {
    // Five starting cards plus three replacements make eight deals, though no card is named, so a
    // deck of 8 just suffices and 7 does not.
    const json trace = {draw(3), replace(json::array(), 3)};
    EXPECT_EQ(error_of([&] { validate_knowledge_trace(trace, 8); }), OK);
    EXPECT_EQ(error_of([&] { validate_knowledge_trace(trace, 7); }), "Private card deals exhaust the no-reshuffle deck");
    // 4 and 53 lie one outside the range; true and "52" show that booleans and numeric strings are
    // not taken as integers.
    for (const json& size : {json(4), json(53), json(true), json("52")}) {
        EXPECT_EQ(error_of([&] { validate_knowledge_trace(trace, size); }),
                  "Knowledge deck size must be an integer from five through 52")
            << size.dump();
    }
}

TEST(HybridKnowledge, TypedTraceMatchesTheJsonEntry) {
    using qm::hybrid_knowledge::KnowledgeOp;
    using qm::hybrid_knowledge::OpKind;
    const auto ace = *qm::engine::parse_card("Ah");
    // In these positional initializers the third field is the unknown count and the fourth the
    // draw count, so swapping them still compiles but changes the trace.
    KnowledgeOp seen{OpKind::observe, {}, 0, 0, {}, {}};
    seen.cards.push_back(ace);
    KnowledgeOp drawn{OpKind::draw, {}, 0, 1, {}, {}};
    drawn.discards.push_back(ace);
    KnowledgeOp replaced{OpKind::replace, {}, 1, 0, {}, {}};
    // The typed form of the first json case: Ah is seen, discarded, replaced by an unknown card,
    // then seen again.
    const std::vector<KnowledgeOp> trace = {seen, drawn, replaced, seen};
    EXPECT_EQ(error_of([&] { validate_knowledge_trace(trace); }), REUSE);
    // Dropping the last observation makes the trace valid, so the conflict comes from the return
    // of Ah and not from the discard.
    const std::vector<KnowledgeOp> prefix = {seen, drawn, replaced};
    EXPECT_EQ(error_of([&] { validate_knowledge_trace(prefix); }), OK);
}

}  // namespace
