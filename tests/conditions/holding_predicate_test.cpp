/*
 * Checks the holding predicates, conditions written as JSON trees over a draw hand that may be
 * only partly known. Small builders wrap a predicate in a full expression and describe a hand as a
 * snapshot. The tests then follow an expression through its stages: normalizing and hashing,
 * refusal of malformed input, evaluation to match, nonmatch or indeterminate, and the witnesses
 * reported with a result. The last test skips JSON snapshots and works on 64-bit card masks,
 * comparing answers on partial hands with answers on their completions.
 */
#include "quill_mark/conditions/holding_predicate.hpp"

#include <bit>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quill_mark/core/errors.hpp"

namespace hp = qm::holding_predicates;
using nlohmann::json;

namespace {

// Wraps a bare predicate in the closed set of outer fields. The contract comes from
// contract_pin(), so fixtures follow the library's current pin. The ruleset id is built from the
// variant: "badugi" gives "legacy.badugi.v1". The family stays "draw" whatever the variant, so an
// unsupported game differs in variant and ruleset id alone.
json predicate_expression(const json& predicate, const std::string& variant = "five_card_draw") {
    return {{"schema_version", 1},
            {"contract", hp::contract_pin()},
            {"game", {{"family", "draw"}, {"variant", variant}, {"ruleset_id", "legacy." + variant + ".v1"}}},
            {"predicate", predicate}};
}

json pattern_node(const char* mode, const char* suit_mode, std::vector<std::string> cards) {
    return {{"op", "pattern"}, {"mode", mode}, {"suit_mode", suit_mode}, {"cards", cards}};
}

// Serves the operators that share the min/max shape, such as count, distinct_ranks, distinct_suits
// and max_same_suit. Bounds are passed through unchecked because the refusal test needs bad ones,
// such as 3..2.
json range_node(const char* op, int min, int max) { return {{"op", op}, {"min", min}, {"max", max}}; }

// Nothing here forces the three amounts to add up to the hand size. Five-card draw needs known
// plus unknown plus pending to equal five, and the malformed rows rely on being able to break
// that.
json predicate_snapshot(std::vector<std::string> cards, int unknown, int pending = 0) {
    return {{"cards", cards}, {"unknown_count", unknown}, {"pending_replacements", pending}};
}

// Turns the outcome of normalizing into a string, so that refusals and acceptances can be compared
// the same way. Only ValueError is caught; an exception of another type escapes and GoogleTest
// reports the test as failed.
std::string refusal_of(const json& value) {
    try {
        hp::normalize(value);
    } catch (const qm::core::ValueError& error) {
        return error.what();
    }
    return "accepted";
}

}  // namespace

// Expressions that mean the same must normalize to the same form and so share a hash, while a real
// difference must change the hash.
TEST(HoldingPredicate, NormalFormsShareOneHash) {
    const json iso_hearts = predicate_expression(pattern_node("contains", "isomorphic", {"Ah", "Kh"}));
    const json iso_diamonds = predicate_expression(pattern_node("contains", "isomorphic", {"Ad", "Kd"}));
    const json literal = predicate_expression(pattern_node("contains", "literal", {"Ah", "Kh"}));
    // Under isomorphic mode the suit names carry no meaning, so hearts become clubs. Cards are
    // also put in ascending rank order, which moves the king ahead of the ace.
    EXPECT_EQ(hp::normalize(iso_hearts)["predicate"]["cards"], json({"Kc", "Ac"}));
    EXPECT_EQ(hp::normalize(literal)["predicate"]["cards"], json({"Kh", "Ah"}));
    EXPECT_EQ(hp::expression_hash(iso_hearts), hp::expression_hash(iso_diamonds));
    // Literal mode keeps hearts as hearts, so it is a different condition from the isomorphic one
    // even though both were written with Ah and Kh.
    EXPECT_NE(hp::expression_hash(iso_hearts), hp::expression_hash(literal));
    // The orbit keeps rank-suit associations: Ah Kd is not Kc Ac.
    EXPECT_EQ(hp::normalize(predicate_expression(pattern_node("exact", "isomorphic", {"Ah", "Kd", "2d"})))["predicate"]["cards"],
              json({"2c", "Kc", "Ad"}));

    const json counts = hp::normalize(predicate_expression({{"op", "rank_multiplicity"}, {"counts", {1, 2, 2}}}));
    // Counts are sorted from high to low, so 1, 2, 2 becomes 2, 2, 1 and the written order cannot
    // affect the hash.
    EXPECT_EQ(counts["predicate"]["counts"], json({2, 2, 1}));

    const json a = range_node("count", 5, 5);
    const json b = {{"op", "count_matches"}, {"min", 1}, {"max", 2},
                    {"where", {{"op", "rank_in"}, {"values", {"A", "2", "T"}}}}};
    // The same two terms in opposite order. Normalizing must give them one order, or equal
    // conditions would hash differently.
    const json forward = predicate_expression({{"op", "all"}, {"terms", {a, b}}});
    const json backward = predicate_expression({{"op", "all"}, {"terms", {b, a}}});
    EXPECT_EQ(hp::normalize(forward), hp::normalize(backward));
    // Index 0 holds the count_matches node although it was written second in this expression. Its
    // values are reordered too: A, 2, T becomes 2, T, A, with the ace high.
    EXPECT_EQ(hp::normalize(forward)["predicate"]["terms"][0]["where"]["values"], json({"2", "T", "A"}));
    // A compiled program must carry the same hash as the free function, here even when the terms
    // are given in reverse.
    EXPECT_EQ(hp::compile_expression(forward).expression_hash(), hp::expression_hash(backward));
}

TEST(HoldingPredicate, RefusesEveryMalformedExpression) {
    const json count = range_node("count", 0, 5);
    // Takes the node by value and returns the changed copy, so the shared count node stays intact
    // for the other cases.
    const auto with = [](json node, const char* key, json value) {
        node[key] = std::move(value);
        return node;
    };
    // 16 distinct boolean terms of four nodes each under one root: 65 nodes.
    json terms = json::array();
    // Each distinct low/high pair makes one term, since duplicate terms would be refused for
    // another reason. Low 0 gives six pairs, low 1 five, low 2 four and low 3 one, which makes 16,
    // also the most terms a boolean node may have. The inner condition stops the count there.
    for (int low = 0, made = 0; made < 16; ++low) {
        for (int high = low; high <= 5 && made < 16; ++high, ++made) {
            terms.push_back({{"op", "all"},
                             {"terms", {range_node("count", low, high), {{"op", "not"}, {"term", range_node("max_same_suit", low, high)}}}}});
        }
    }
    const json too_many = {{"op", "all"}, {"terms", terms}};
    json just_enough = too_many;
    // Replaces the last term's two-node "not" branch with a single node, bringing the tree from 65
    // nodes to 64, the largest size accepted.
    just_enough["terms"][15]["terms"][1] = range_node("distinct_ranks", 0, 5);
    // Puts the given number of "not" nodes above one count leaf. Eight are accepted and nine are
    // refused, so these two values pin the depth limit from both sides.
    const auto chain = [&](int nots) {
        json node = count;
        for (int i = 0; i < nots; ++i) node = {{"op", "not"}, {"term", node}};
        return node;
    };
    // The inner subset search sits below a select, which sits below an "any". This shows that the
    // ban on nesting reaches through other operators and not just to a direct child.
    const json inner_subset = {{"op", "exists_subset"}, {"size", 1}, {"test", count}};
    const json select_inner = {{"op", "select"}, {"where", {{"op", "any_card"}}}, {"test", inner_subset}};
    const json either = {{"op", "any"}, {"terms", {count, select_inner}}};
    const json nested_subset = {{"op", "exists_subset"}, {"size", 2}, {"test", either}};
    json missing = predicate_expression(count);
    missing.erase("game");
    json extra_contract = predicate_expression(count);
    extra_contract["contract"]["note"] = 1;
    json boolean_version = predicate_expression(count);
    boolean_version["contract"]["version"] = true;
    // The padding alone is longer than 32768 bytes. It is also an unknown field, yet the size
    // message is expected, so the size check has to come before the check of the node's fields.
    json huge = predicate_expression(with(count, "pad", std::string(32800, 'x')));
    // NaN has no representation in JSON, so this must be refused as unwritable data before the
    // range check on max can answer.
    json nan = predicate_expression(with(count, "max", std::numeric_limits<double>::quiet_NaN()));

    struct Case {
        const char* name;
        json value;
        const char* message;
    };
    // The messages are compared in full, so both the wording and the order of checks are fixed by
    // this table. The boolean rows make sure JSON true is not taken for a number. Several rows sit
    // just past a limit: count min 6 with five cards, distinct_suits max 5 with four suits, and
    // multiplicities 3 and 3, which total six.
    const Case cases[] = {
        {"missing member", missing, "Holding expression requires its exact closed fields"},
        {"too large", huge, "Holding expression exceeds 32768 UTF-8 bytes"},
        {"not writable", nan, "Holding expression must be bounded canonical JSON data"},
        {"boolean schema", with(predicate_expression(count), "schema_version", true),
         "Holding expression requires schema version 1"},
        {"contract member", extra_contract, "Predicate contract requires its exact closed fields"},
        {"boolean version", boolean_version, "Holding predicate contract/version/hash changed"},
        {"other game", predicate_expression(count, "hybrid_holdem"), "Choose one supported exact pure-draw game"},
        {"65 nodes", predicate_expression(too_many), "Holding predicate exceeds bounded node/depth limits"},
        {"depth 9", predicate_expression(chain(9)), "Holding predicate exceeds bounded node/depth limits"},
        {"nested subset", predicate_expression(nested_subset), "Nested subset searches are not supported by contract v1"},
        {"no operator", predicate_expression(json{{"min", 1}}), "Every holding predicate node needs one operator"},
        {"one term", predicate_expression({{"op", "any"}, {"terms", {count}}}), "Boolean predicates require 2..16 terms"},
        {"same terms", predicate_expression({{"op", "any"}, {"terms", {count, count}}}),
         "Duplicate boolean terms are not a new condition"},
        {"repeated rank", predicate_expression({{"op", "select"}, {"where", {{"op", "rank_in"}, {"values", {"A", "A"}}}}, {"test", count}}),
         "rank_in requires bounded unique canonical members"},
        {"ten card", predicate_expression({{"op", "select"}, {"where", {{"op", "card_in"}, {"values", {"10h"}}}}, {"test", count}}),
         "card_in requires bounded unique canonical members"},
        {"lower suit", predicate_expression({{"op", "select"}, {"where", {{"op", "suit_in"}, {"values", {"H"}}}}, {"test", count}}),
         "suit_in requires bounded unique canonical members"},
        {"set op as card test", predicate_expression({{"op", "select"}, {"where", count}, {"test", count}}),
         "Unknown card-test operator"},
        {"card test as set op", predicate_expression({{"op", "any_card"}}), "Unknown holding-set operator"},
        {"pattern mode", predicate_expression(pattern_node("some", "literal", {"Ah"})),
         "Patterns need exact/contains and literal/isomorphic modes"},
        {"pattern size", predicate_expression(pattern_node("exact", "literal", {"Ah", "Kh", "Qh", "Jh", "Th", "9h"})),
         "Pattern cards require 1..5 distinct canonical card tokens"},
        {"pattern member", predicate_expression(with(pattern_node("exact", "literal", {"Ah"}), "extra", 1)),
         "pattern requires its exact closed fields"},
        {"min", predicate_expression(range_node("count", 6, 6)), "min requires an integer in 0..5"},
        {"suits max", predicate_expression(range_node("distinct_suits", 0, 5)), "max requires an integer in 0..4"},
        {"boolean max", predicate_expression(with(range_node("count", 0, 0), "max", true)), "max requires an integer in 0..5"},
        {"min above max", predicate_expression(range_node("count", 3, 2)), "Count min must not exceed max"},
        {"multiplicity", predicate_expression({{"op", "rank_multiplicity"}, {"counts", {3, 3}}}),
         "Rank multiplicity requires nonzero rank counts totaling at most five"},
        {"subset size", predicate_expression({{"op", "exists_subset"}, {"size", 0}, {"test", count}}),
         "subset size requires an integer in 1..5"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row name
    // tells which one broke.
    for (const Case& c : cases) EXPECT_EQ(refusal_of(c.value), c.message) << c.name;
    // The largest accepted tree and chain are checked as well, so a limit that became too strict
    // would fail here.
    EXPECT_EQ(refusal_of(predicate_expression(just_enough)), "accepted");
    EXPECT_EQ(refusal_of(predicate_expression(chain(8))), "accepted");
}

// A partial hand gets a firm answer only if the unknown cards cannot change it; otherwise the
// result is indeterminate together with a reason.
TEST(HoldingPredicate, EvaluatesPartlyKnownHoldingsThreeValued) {
    const json ah_kh = pattern_node("contains", "literal", {"Ah", "Kh"});
    // False for any hand of five, so it can be decided before a single card is seen.
    const json never = range_node("count", 0, 0);
    // Qs is missing from the snapshots this is used with, so it stays undecided while slots are
    // unknown.
    const json maybe = pattern_node("contains", "literal", {"Qs"});
    // Source and variant come last with defaults, so rows name them only when they differ from a
    // known source and five-card draw.
    struct Case {
        const char* name;
        json predicate;
        json snapshot;
        const char* truth;
        const char* reason;
        const char* knowledge;
        std::string source = "known";
        std::string variant = "five_card_draw";
    };
    // The variant sets the hand size: one known and three unknown cards are valid in badugi but
    // malformed in five-card draw. Some rows are settled by counting alone. Five cards in four
    // suits must repeat a suit, so max_same_suit 2..5 matches with nothing seen. With Ah known and
    // one slot open, Kh and Qh cannot both arrive. Ah with Ad already rules out five different
    // ranks.
    const Case cases[] = {
        {"complete contains", ah_kh, predicate_snapshot({"Ah", "Kh", "2c", "3d", "4s"}, 0), "match", "proven", "complete"},
        {"partial contains", ah_kh, predicate_snapshot({"Ah"}, 4), "indeterminate", "unresolved_cards", "partial"},
        {"partial cannot contain", pattern_node("contains", "literal", {"Ah", "Kh", "Qh"}),
         predicate_snapshot({"Ah", "2c", "3c", "4c"}, 1), "nonmatch", "proven", "partial"},
        {"count always five", range_node("count", 5, 5), predicate_snapshot({}, 5), "match", "proven", "unknown"},
        {"count in badugi", range_node("count", 5, 5), predicate_snapshot({"Ah"}, 3), "nonmatch", "proven", "partial",
         "known", "badugi"},
        {"all false and unknown", {{"op", "all"}, {"terms", {never, maybe}}}, predicate_snapshot({"Ah"}, 4), "nonmatch",
         "proven", "partial"},
        {"any false and unknown", {{"op", "any"}, {"terms", {never, maybe}}}, predicate_snapshot({"Ah"}, 4),
         "indeterminate", "unresolved_cards", "partial"},
        {"not unknown", {{"op", "not"}, {"term", maybe}}, predicate_snapshot({"Ah"}, 4), "indeterminate",
         "unresolved_cards", "partial"},
        {"two of a suit", range_node("max_same_suit", 2, 5), predicate_snapshot({}, 5), "match", "proven", "unknown"},
        {"some rank", range_node("distinct_ranks", 1, 5), predicate_snapshot({}, 5), "match", "proven", "unknown"},
        {"calculating", ah_kh, predicate_snapshot({"Ah"}, 4), "indeterminate", "source_calculating", "calculating",
         "calculating"},
        {"odd source", ah_kh, predicate_snapshot({"Ah"}, 4), "indeterminate", "source_unavailable", "unavailable", "ready"},
        {"short counts", ah_kh, predicate_snapshot({"Ah"}, 3), "indeterminate", "malformed_snapshot", "unavailable"},
        {"repeated card", ah_kh, predicate_snapshot({"Ah", "Ah"}, 3), "indeterminate", "malformed_snapshot", "unavailable"},
        {"ten written 10", ah_kh, predicate_snapshot({"10h"}, 4), "indeterminate", "malformed_snapshot", "unavailable"},
        {"missing count", ah_kh, json{{"cards", {"Ah"}}, {"unknown_count", 4}}, "indeterminate", "malformed_snapshot",
         "unavailable"},
        {"pending", ah_kh, predicate_snapshot({"Ah", "2c", "3d", "4s"}, 0, 1), "indeterminate", "pending_replacements",
         "pending"},
        {"exact pair of one rank", {{"op", "rank_multiplicity"}, {"counts", {2, 1, 1, 1}}},
         predicate_snapshot({"Ah", "Ad", "2c", "3d", "4s"}, 0), "match", "proven", "complete"},
        {"multiplicity already broken", {{"op", "rank_multiplicity"}, {"counts", {1, 1, 1, 1, 1}}},
         predicate_snapshot({"Ah", "Ad"}, 3), "nonmatch", "proven", "partial"},
        {"isomorphic exact", pattern_node("exact", "isomorphic", {"Ah", "Kh", "Qh", "Jh", "Th"}),
         predicate_snapshot({"As", "Ks", "Qs", "Js", "Ts"}, 0), "match", "proven", "complete"},
    };
    for (const Case& c : cases) {
        const hp::CompiledPredicate program = hp::compile_expression(predicate_expression(c.predicate, c.variant));
        const auto result = program.to_json(program.evaluate(c.snapshot, c.source));
        EXPECT_EQ(result["truth"], c.truth) << c.name;
        EXPECT_EQ(result["reason"], c.reason) << c.name;
        EXPECT_EQ(result["knowledge"]["state"], c.knowledge) << c.name;
        EXPECT_EQ(result["expression_hash"], program.expression_hash()) << c.name;
        // Dumping and parsing again turns the ordered result into plain json, so key order plays
        // no part in the comparison with the pin.
        EXPECT_EQ(json::parse(result["contract"].dump()), hp::contract_pin()) << c.name;
    }
    // While the source is calculating, the card counts come back as null even though the snapshot
    // holds Ah. Only card_count stays, because it follows from the game.
    const auto calculating = hp::evaluate(predicate_expression(ah_kh), predicate_snapshot({"Ah"}, 4), "calculating");
    // The expected object is wrapped in parentheses because the macro would otherwise split its
    // arguments at the commas inside the braces.
    EXPECT_EQ(calculating["knowledge"],
              (nlohmann::ordered_json{{"state", "calculating"}, {"card_count", 5}, {"known_count", nullptr},
                                      {"unknown_count", nullptr}, {"pending_replacements", nullptr}}));
    // With nothing proven the field is still an empty array, neither null nor absent.
    EXPECT_EQ(calculating["witnesses"], nlohmann::ordered_json::array());
}

TEST(HoldingPredicate, WitnessesNameTheProvingObservedCards) {
    const json suited_pair = {{"op", "exists_subset"}, {"size", 2}, {"test", range_node("distinct_suits", 1, 1)}};
    // Ah and Kh already form a one-suit pair, so the two unknown cards cannot undo the match. The
    // witness names just those two, lower rank first, and leaves out 2c.
    auto result = hp::evaluate(predicate_expression(suited_pair), predicate_snapshot({"Ah", "Kh", "2c"}, 2));
    EXPECT_EQ(result["truth"], "match");
    EXPECT_EQ(result["witnesses"], nlohmann::ordered_json::parse(R"([{"op":"exists_subset","observed_cards":["Kh","Ah"]}])"));

    const json hearts = {{"op", "select"},
                         {"where", {{"op", "suit_in"}, {"values", {"h"}}}},
                         {"test", range_node("count", 4, 5)}};
    // Two hearts with no unknown slots fall short of four. A select reports the cards it picked
    // even when the answer is nonmatch, and both unresolved bounds are 0 as no card is open.
    result = hp::evaluate(predicate_expression(hearts), predicate_snapshot({"Ah", "Kh", "2c", "3d", "4s"}, 0));
    EXPECT_EQ(result["truth"], "nonmatch");
    EXPECT_EQ(result["witnesses"],
              nlohmann::ordered_json::parse(
                  R"([{"op":"select","observed_cards":["Kh","Ah"],"unresolved_min":0,"unresolved_max":0}])"));
    // Unknown slots may or may not be hearts: the bounds say so.
    result = hp::evaluate(predicate_expression(hearts), predicate_snapshot({"Ah", "2c", "3d"}, 2));
    // One heart plus two open slots gives at most three hearts, still below the four required, so
    // the answer is firm while the bounds run from 0 to 2.
    EXPECT_EQ(result["truth"], "nonmatch");
    EXPECT_EQ(result["witnesses"][0]["unresolved_min"], 0);
    EXPECT_EQ(result["witnesses"][0]["unresolved_max"], 2);
    // A false conjunct drops the witnesses of its true sibling.
    const json both = {{"op", "all"}, {"terms", {hearts, range_node("count", 0, 0)}}};
    // Four hearts satisfy the select on its own, but a count of five fails the 0..0 range, so the
    // whole "all" is false.
    result = hp::evaluate(predicate_expression(both), predicate_snapshot({"Ah", "Kh", "Qh", "Jh", "4s"}, 0));
    EXPECT_EQ(result["truth"], "nonmatch");
    EXPECT_TRUE(result["witnesses"].empty());
}

namespace {

// A hand as a bit mask, where bit n stands for card index n from 0 to 51, plus the number of cards
// not yet seen.
struct RandomHolding {
    uint64_t known = 0;
    int unknown = 0;
};

// Builds the snapshot struct straight from a mask, without JSON, and sets the flags by hand
// because no parser runs here. The mask must fit the cards array; the callers pass at most five
// bits.
qm::holding_snapshot::Snapshot typed_snapshot(uint64_t known, int unknown) {
    qm::holding_snapshot::Snapshot out;
    out.valid = out.has_cards = out.has_unknown = out.has_pending = true;
    // m &= m - 1 clears the lowest set bit, so cards are stored in ascending index order. A mask
    // with bits 0 and 2 set yields cards 0 and 2 and a count of two.
    for (uint64_t m = known; m != 0; m &= m - 1) {
        out.cards[static_cast<size_t>(out.card_count++)] = static_cast<qm::engine::Card>(std::countr_zero(m));
    }
    out.unknown_count = unknown;
    return out;
}

}  // namespace

// Soundness: a decided answer on a partial holding holds for every way of
// completing it, and a complete holding is always decided.
TEST(HoldingPredicate, DecidedAnswersHoldForEveryCompletion) {
    const json hearts = {{"op", "suit_in"}, {"values", {"h"}}};
    const json high = {{"op", "rank_in"}, {"values", {"T", "J", "Q", "K", "A"}}};
    const json high_spread = {{"op", "select"}, {"where", high}, {"test", range_node("distinct_ranks", 2, 3)}};
    // Tested against a subset of three cards: all in one suit, with at least one of them ten or
    // higher.
    const json high_suited = {{"op", "all"},
                              {"terms", {range_node("distinct_suits", 1, 1),
                                         {{"op", "count_matches"}, {"min", 1}, {"max", 3}, {"where", high}}}}};
    const json suited_trio = {{"op", "exists_subset"}, {"size", 3}, {"test", high_suited}};
    const json a_pair = {{"op", "exists_subset"}, {"size", 2}, {"test", {{"op", "rank_multiplicity"}, {"counts", {2}}}}};
    // True when fewer than five ranks appear, that is, when at least two cards of the hand share a
    // rank.
    const json unpaired = {{"op", "not"}, {"term", range_node("distinct_ranks", 5, 5)}};
    const json flushy_or_paired = {{"op", "any"}, {"terms", {range_node("max_same_suit", 4, 5), unpaired}}};
    const json hearts_or_high = {{"op", "any"}, {"terms", {hearts, high}}};
    const json matches = {{"op", "count_matches"}, {"min", 2}, {"max", 5}, {"where", hearts_or_high}};
    // Here "not" negates a test on one card, whereas above it negates a test on the whole hand.
    // Both levels need covering, as does "any" in the where clause of the previous predicate.
    const json not_hearts = {{"op", "select"},
                             {"where", {{"op", "not"}, {"term", hearts}}},
                             {"test", range_node("max_same_suit", 0, 2)}};
    const std::vector<json> predicates = {
        high_spread,
        suited_trio,
        a_pair,
        pattern_node("contains", "isomorphic", {"Ah", "Kh"}),
        pattern_node("exact", "isomorphic", {"2c", "3c", "4c", "5c", "7c"}),
        {{"op", "rank_multiplicity"}, {"counts", {2, 1, 1, 1}}},
        flushy_or_paired,
        matches,
        not_hearts,
    };
    // The fixed seed repeats the same raw sequence on each run. How the distribution maps it to
    // cards is left to the standard library, so the hands may differ between implementations.
    std::mt19937_64 random(55);
    std::vector<RandomHolding> holdings;
    for (int i = 0; i < 60; ++i) {
        RandomHolding h;
        // Cycles through 0, 1 and 2 unknown cards, giving twenty hands of each. Since the
        // half-deck alternates with i % 2, each unknown count meets both halves.
        h.unknown = i % 3;
        // Half-decks (low ranks, high ranks) make pairs and suits common.
        std::uniform_int_distribution<int> card(i % 2 ? 0 : 28, i % 2 ? 23 : 51);
        while (std::popcount(h.known) < 5 - h.unknown) h.known |= uint64_t{1} << card(random);
        holdings.push_back(h);
    }
    int decided_partials = 0;
    for (const json& predicate : predicates) {
        const hp::CompiledPredicate program = hp::compile_expression(predicate_expression(predicate));
        for (const RandomHolding& h : holdings) {
            const hp::PredicateEvaluation partial = program.evaluate(typed_snapshot(h.known, h.unknown));
            // A witness may name only cards that were observed; a bit outside the known mask would
            // claim a card nobody has seen.
            for (const hp::Witness& witness : partial.witnesses) EXPECT_EQ(witness.observed & ~h.known, 0u);
            if (h.unknown == 0) {
                EXPECT_NE(partial.truth, hp::Truth::Indeterminate) << predicate.dump();
                continue;
            }
            // Indeterminate makes no claim about the completions, so there is nothing to check.
            if (partial.truth == hp::Truth::Indeterminate) continue;
            ++decided_partials;
            for (int a = 0; a < 52; ++a) {
                // With one unknown card this runs once, at b = 52, and a alone is the completion.
                // With two, b starts above a so that each pair is tried once: three known cards
                // leave 49 others, or 1176 pairs.
                for (int b = h.unknown == 2 ? a + 1 : 52; b <= 52; ++b) {
                    uint64_t extra = uint64_t{1} << a;
                    if (h.unknown == 2 && b < 52) extra |= uint64_t{1} << b;
                    // For two unknown cards b = 52 would leave only a in the mask, a hand of four,
                    // so it is skipped.
                    if (h.unknown == 2 && b == 52) continue;
                    // A card already in the hand cannot be drawn again, and merging it would leave
                    // the mask short of five cards.
                    if (extra & h.known) continue;
                    const hp::PredicateEvaluation full = program.evaluate(typed_snapshot(h.known | extra, 0));
                    // ASSERT ends the test at the first contradiction, since one wrong decision
                    // could otherwise print hundreds of failures.
                    ASSERT_EQ(full.truth, partial.truth) << predicate.dump() << " completion " << a << "," << b;
                }
            }
        }
    }
    // The property is not vacuous: many partial holdings were decided.
    EXPECT_GT(decided_partials, 50);
}
