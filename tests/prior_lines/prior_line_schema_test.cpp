// Lines with earlier holdings, opening roles and retained prices: their
// normalisers refuse in order with exact messages and clean to one form.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "prior_lines/prior_line_lines.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_holding.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm {
namespace {

using nlohmann::json;
using namespace testing;

const std::string KINGS = "Pair \u00b7 K";
// This label is known to the badugi pin and not to the default one, so a line or group that uses
// it must be pinned to badugi as well.
const std::string BADUGI_KING = "3-card Badugi \u00b7 K\u20137\u2013A";

// The third argument repeats the variant, so game_pin("badugi") asks for "legacy.badugi.v1".
// Without an argument the pin is five_card_draw, the game that held_line and KINGS belong to.
json game_pin(const std::string& variant = "five_card_draw") {
    return holding_composition::pin_for("draw", variant, "legacy." + variant + ".v1");
}

json label_selector(const std::string& bucket) { return {{"mode", "composition"}, {"bucket", bucket}}; }

// The pin sits inside the group as well as on the line, so a test can pass a different one here
// and get a group that disagrees with its line's classifier.
json group_selector(const json& buckets, const json& pin = game_pin()) {
    return {{"mode", "group"},
            {"holding_group",
             {{"schema_version", 1}, {"name", "Held"}, {"holding_classifier", pin}, {"buckets", buckets}}}};
}

// The line is taken by value, so a shared base stays unchanged between cases. Assigning through
// the pointer creates an object member that is absent, which is how cases add "/wager_basis" to a
// line that has none.
json edited(json line, const json::json_pointer& at, json value) {
    line[at] = std::move(value);
    return line;
}

// The opponent raises in the opening round holding kings; the anchor's
// player then calls facing that raise.
json held_line() {
    json line = prior_line(
        {betting_step("opponent_1", 0, {"raise"}), betting_step("self", 0, {"call"}, "positive", "opponent_1")},
        {"later"}, {binding("opponent_1", "prior_opponent")});
    // The builder's line is raised to schema 2 by adding the classifier and a holding member on
    // both steps. The null on the second step is required: leaving the member out is refused,
    // while null means that the step has no condition and is not counted.
    line["schema_version"] = 2;
    line["holding_classifier"] = game_pin();
    line["steps"][0]["holding"] = label_selector(KINGS);
    line["steps"][1]["holding"] = nullptr;
    return line;
}

// The same chain with recorded roles: a role binding, optional selectors
// and a betting occurrence on each betting step.
json role_line(int schema, const std::string& basis = "opening_first_raiser", const std::string& relation = "live") {
    // Starts from the schema-2 line and clears its classifier and selectors together, since a pin
    // without a selector is refused. The default basis keeps the line from being an ordinary one,
    // which schema 3 would refuse.
    json line = held_line();
    line["schema_version"] = schema;
    line["holding_classifier"] = nullptr;
    line["bindings"] = {{{"role", "opponent_1"}, {"basis", basis}, {"anchor_relation", relation}}};
    for (json& step : line["steps"]) {
        step["holding"] = nullptr;
        step["occurrence"] = "any";
    }
    // Schema 4 must carry this exact basis, and schema 3 must not have the member at all.
    if (schema == 4) line["wager_basis"] = "causal_retained_price_v1";
    return line;
}

// More than 65536 canonical bytes, through a label bucket the later checks
// would refuse.
json oversized(json line) {
    // One string of 70000 bytes exceeds the 65536 limit whatever else the line holds, so a case
    // can add a second fault and still expect the size message.
    line["steps"][0]["constraints"] = {{{"dimension", "holding"}, {"bucket", std::string(70000, 'x')}}};
    return line;
}

// The first `count` known labels of five-card draw among pairs and two pairs.
json known_labels(std::size_t count, std::size_t skip = 0) {
    // Both "10" and "T" are listed, because the filter below keeps just the labels that the
    // classifier knows. Going from the ace down puts the higher rank first in a two-pair label.
    // The 14 entries give 14 pairs and 14 * 13 / 2 = 91 two pairs, so 105 candidates.
    const std::vector<std::string> ranks = {"A", "K", "Q", "J", "10", "T", "9", "8", "7", "6", "5", "4", "3", "2"};
    std::vector<std::string> candidates;
    for (const auto& high : ranks) candidates.push_back("Pair \u00b7 " + high);
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        for (std::size_t j = i + 1; j < ranks.size(); ++j) {
            candidates.push_back("Two pair \u00b7 " + ranks[i] + "\u2013" + ranks[j]);
        }
    }
    json out = json::array();
    for (const auto& label : candidates) {
        // Unknown candidates are dropped before the skip is counted, so skip = 1 passes over the
        // first known label and not merely the first candidate.
        if (!holding_composition::known_bucket(label, game_pin())) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        if (out.size() < count) out.push_back(label);
    }
    return out;
}

TEST(PriorLineHoldingRecord, NormaliserRefusesInOrderWithExactMessages) {
    const std::string ENVELOPE = "Prior-line schema 2 requires pure draw and its exact classifier pin";
    const std::string COUNT = "Choose one or two earlier holding conditions; an unconditioned line remains schema 1";
    const std::string PINNED = "Prior steps exceed the pinned game rounds or card count";
    const json base = held_line();
    json three = base;
    three["steps"][1]["holding"] = label_selector(KINGS);
    three["steps"].push_back(edited(betting_step("self", 1, {"bet"}), "/holding"_json_pointer, label_selector(KINGS)));
    three["gaps"].push_back("later");
    // Schema 1 does not know the member at all, so even a null holding is refused as an
    // unsupported field.
    json schema1_with_holding = prior_line({betting_step("self", 0, {"call"})});
    schema1_with_holding["steps"][0]["holding"] = nullptr;
    // The pin and the label change together, since a label is checked against the pinned game.
    // Badugi gives a limit of four cards, against which the two draw cases are measured.
    json badugi = base;
    badugi["holding_classifier"] = game_pin("badugi");
    badugi["steps"][0]["holding"] = label_selector(BADUGI_KING);
    // The two draw variants differ just in their count: 5 exceeds the four-card hand and is
    // refused, 4 equals it and passes. The added step carries an explicit null holding, as schema
    // 2 asks of each step.
    json badugi_draw = badugi;
    badugi_draw["steps"].push_back(edited(draw_step("self", 1, 5), "/holding"_json_pointer, nullptr));
    badugi_draw["gaps"].push_back("later");
    json four_card_draw = badugi_draw;
    four_card_draw["steps"][2]["count"] = 4;

    struct Case {
        const char* what;
        json value;
        std::string expected;
    };
    // Two selectors of 64 buckets each are accepted, so the limit of two counts selectors and not
    // buckets. Round 1 passes and round 3 fails under the single-draw pin. The unknown member is a
    // field that schema 4 requires; at schema 2 it breaks the envelope. An empty gaps list gets
    // the schema-1 wording unchanged.
    const std::vector<Case> cases = {
        {"one label selector", base, "ok"},
        {"two selectors", edited(base, "/steps/1/holding"_json_pointer, label_selector(KINGS)), "ok"},
        {"no selector", edited(base, "/steps/0/holding"_json_pointer, nullptr), COUNT},
        {"three selectors", three, COUNT},
        {"a schema-1 line with holding members", schema1_with_holding,
         "Prior-line step has unsupported fields, actor or round"},
        {"no pin", edited(base, "/holding_classifier"_json_pointer, nullptr), ENVELOPE},
        {"another family", edited(base, "/family"_json_pointer, "draw_community"), ENVELOPE},
        {"an unknown member", edited(base, "/wager_basis"_json_pointer, "causal_retained_price_v1"), ENVELOPE},
        {"over 65536 bytes, before the pin is read",
         edited(oversized(base), "/holding_classifier"_json_pointer, json::object()),
         "Prior-line schema 2 exceeds 65536 UTF-8 bytes"},
        {"a pin of another classifier", edited(base, "/holding_classifier/version"_json_pointer, 2),
         "Choose the exact supported pure-draw holding classifier contract"},
        {"steps not a list", edited(base, "/steps"_json_pointer, json::object()), "Choose bounded earlier steps"},
        {"a step without holding", edited(base, "/steps/1"_json_pointer, betting_step("self", 0, {"call"})),
         "Every schema 2 step requires an explicit holding selector or null"},
        {"a selector as text", edited(base, "/steps/0/holding"_json_pointer, KINGS),
         "Choose an exact earlier holding composition or named group"},
        {"an unknown label", edited(base, "/steps/0/holding"_json_pointer, label_selector("Pair \u00b7 Z")),
         "Earlier holding composition requires a complete known bucket for the pinned game"},
        {"a group of another game",
         edited(base, "/steps/0/holding"_json_pointer, group_selector({BADUGI_KING}, game_pin("badugi"))),
         "Every earlier holding group must use the exact prior-line classifier"},
        {"a label with a group member",
         edited(base, "/steps/0/holding"_json_pointer, {{"mode", "composition"}, {"holding_group", KINGS}}),
         "Earlier holding selectors require their exact mode-specific fields"},
        {"two groups of 64 buckets each",
         edited(edited(base, "/steps/0/holding"_json_pointer, group_selector(known_labels(64))),
                "/steps/1/holding"_json_pointer, group_selector(known_labels(64, 1))),
         "ok"},
        {"a schema-1 refusal passes through", edited(base, "/gaps"_json_pointer, json::array()),
         "Choose 1\u20136 prefix steps and explicit bounded gaps"},
        {"betting round 1 of a single-draw game", edited(base, "/steps/1/round"_json_pointer, 1), "ok"},
        {"betting round 3 of a single-draw game", edited(base, "/steps/1/round"_json_pointer, 3), PINNED},
        {"a draw of 4 under a four-card game", four_card_draw, "ok"},
        {"a draw of 5 under a four-card game", badugi_draw, PINNED},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_outcome(c.value), c.expected) << c.what;
    // The second group skips one label and takes 64, so it reaches the 65th. With fewer known
    // labels it would silently be shorter than 64, and the accepted case would no longer test two
    // full groups.
    ASSERT_EQ(known_labels(65).size(), 65u) << "the group fixtures need 65 known labels";
}

TEST(PriorLineHoldingRecord, CleanRecordKeepsSelectorsInTheirSteps) {
    json line = held_line();
    // Buckets go in as K, A and actions as raise, bet, so the order expected below cannot come
    // from keeping the input order.
    line["steps"][1]["holding"] = group_selector({KINGS, "Pair \u00b7 A"});
    line["steps"][0]["actions"] = {"raise", "bet"};
    const json clean = prior_lines::normalize(line);
    EXPECT_EQ(clean["schema_version"], 2);
    EXPECT_EQ(clean["holding_classifier"], game_pin());
    EXPECT_EQ(clean["steps"][0]["holding"], label_selector(KINGS));
    EXPECT_EQ(clean["steps"][0]["actions"], json({"bet", "raise"}));
    EXPECT_EQ(clean["steps"][1]["holding"]["holding_group"]["buckets"], json({"Pair \u00b7 A", KINGS}));
    EXPECT_EQ(clean["steps"][1]["numeric_constraints"], json::array());
    EXPECT_EQ(prior_lines::normalize(clean), clean);
    EXPECT_EQ(prior_lines::normalize(line.dump(), true), clean);
    // The hash covers the selector alone, with no step or line data, so equal selectors hash alike
    // wherever they stand.
    EXPECT_EQ(prior_holding::selector_hash(clean["steps"][0]["holding"]),
              hud_manifest::canonical_hash(label_selector(KINGS)));
    EXPECT_NE(prior_holding::selector_hash(clean["steps"][0]["holding"]),
              prior_holding::selector_hash(label_selector("Pair \u00b7 A")));
}

TEST(PriorLineRoleRecord, NormalisersRefuseInOrderWithExactMessages) {
    const std::string ENVELOPE3 =
        "Prior-line schema 3 requires pure draw and explicit role, occurrence and holding fields";
    const std::string ENVELOPE4 =
        "Prior-line schema 4 requires pure draw and explicit role, occurrence and holding fields";
    const std::string ROLE_BINDINGS = "Recorded raiser bindings require an exact basis and anchor relation";
    const std::string ORDINARY = "An ordinary line remains schema 1 or schema 2; remove no existing holding conditions";
    const std::string PIN_USE = "Use an exact classifier only with one or two earlier holding conditions";
    const json three = role_line(3);
    const json four = role_line(4);
    // The plain lines use no opening role, no special occurrence and no holding selector. Schema 3
    // refuses such a line as one that belongs in schema 1 or 2, while schema 4 accepts it together
    // with its retained price basis.
    const json plain3 = role_line(3, "prior_opponent", "prior");
    const json plain4 = role_line(4, "prior_opponent", "prior");
    // One occurrence other than "any" is enough to lift the plain line out of the ordinary form,
    // with the binding unchanged.
    json first_actor = plain3;
    first_actor["steps"][1]["occurrence"] = "first_actor_betting_in_round";
    json held = three;
    held["holding_classifier"] = game_pin();
    held["steps"][0]["holding"] = label_selector(KINGS);
    json draw_with_occurrence = three;
    draw_with_occurrence["steps"].push_back(edited(draw_step("self", 1), "/holding"_json_pointer, nullptr));
    draw_with_occurrence["steps"][2]["occurrence"] = "any";
    draw_with_occurrence["gaps"].push_back("later");
    json betting_without_occurrence = three;
    betting_without_occurrence["steps"][1].erase("occurrence");
    // The extra binding is well formed, so it passes the role check and is refused by the older
    // rule that each declared role must be used by a step.
    json unused_role = three;
    unused_role["bindings"].push_back(
        {{"role", "opponent_2"}, {"basis", "prior_opponent"}, {"anchor_relation", "prior"}});

    struct Case {
        const char* what;
        json value;
        std::string expected;
    };
    // Round limits come from the pin: betting round 3 is refused with the five-card classifier and
    // accepted with none. Steps and bindings swapped for schema-1 forms lack the newer fields and
    // get the message for what they lack. A basis known to schema 1, live_at_anchor, is not
    // accepted in a three-field binding.
    const std::vector<Case> cases = {
        {"an opening role", three, "ok"},
        {"a first-actor occurrence", first_actor, "ok"},
        {"a priced line with roles", four, "ok"},
        {"an ordinary schema-3 line", plain3, ORDINARY},
        {"the same line with retained prices", plain4, "ok"},
        {"a current aggressor relation", role_line(3, "opening_final_aggressor", "current_aggressor"), "ok"},
        {"a selector with its pin", held, "ok"},
        {"a pin without a selector", edited(three, "/holding_classifier"_json_pointer, game_pin()), PIN_USE},
        {"a selector without a pin", edited(held, "/holding_classifier"_json_pointer, nullptr), PIN_USE},
        {"a selector without a pin, priced",
         edited(edited(four, "/steps/0/holding"_json_pointer, label_selector(KINGS)),
                "/holding_classifier"_json_pointer, nullptr),
         PIN_USE},
        {"an unknown label under the pin",
         edited(held, "/steps/0/holding"_json_pointer, label_selector("Pair \u00b7 Z")),
         "Earlier holding composition requires a complete known bucket for the pinned game"},
        {"betting round 3 under a single-draw pin", edited(held, "/steps/1/round"_json_pointer, 3),
         "Prior steps exceed the pinned game rounds or card count"},
        {"betting round 3 without a pin", edited(three, "/steps/1/round"_json_pointer, 3), "ok"},
        {"a draw step with an occurrence", draw_with_occurrence, "Draw steps do not have betting occurrence fields"},
        {"a betting step without an occurrence", betting_without_occurrence,
         "Every betting step requires an explicit occurrence"},
        {"an unknown occurrence", edited(three, "/steps/0/occurrence"_json_pointer, "second"),
         "Every betting step requires an explicit occurrence"},
        {"a step without holding, schema 3",
         edited(three, "/steps/0"_json_pointer, betting_step("opponent_1", 0, {"raise"})),
         "Every schema 3 step retains its explicit earlier holding selector or null"},
        {"a step without holding, schema 4",
         edited(four, "/steps/0"_json_pointer, betting_step("opponent_1", 0, {"raise"})),
         "Every schema 4 step retains its explicit earlier holding selector or null"},
        {"a two-field binding", edited(three, "/bindings/0"_json_pointer, binding("opponent_1", "prior_opponent")),
         ROLE_BINDINGS},
        {"a schema-1 basis", edited(three, "/bindings/0/basis"_json_pointer, "live_at_anchor"), ROLE_BINDINGS},
        {"an unknown relation", edited(four, "/bindings/0/anchor_relation"_json_pointer, "nearby"), ROLE_BINDINGS},
        {"an unused role passes the schema-1 check", unused_role,
         "Declare every used opponent role exactly once; unused bindings are not allowed"},
        {"another family", edited(three, "/family"_json_pointer, "draw_community"), ENVELOPE3},
        {"bindings not a list", edited(three, "/bindings"_json_pointer, json::object()), ENVELOPE3},
        {"schema 3 with a wager basis", edited(three, "/wager_basis"_json_pointer, "causal_retained_price_v1"),
         ENVELOPE3},
        {"schema 4 without a wager basis", edited(four, "/wager_basis"_json_pointer, "recorded"), ENVELOPE4},
        {"schema 4 over 65536 bytes, before its bindings",
         edited(oversized(four), "/bindings/0"_json_pointer, json::object()),
         "Prior-line schema 4 exceeds 65536 UTF-8 bytes"},
        {"schema 3 over 65536 bytes", oversized(three), "Prior-line schema 3 exceeds 65536 UTF-8 bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_outcome(c.value), c.expected) << c.what;
    EXPECT_EQ(normalize_outcome(three.dump(), true), "ok");
}

TEST(PriorLineRoleRecord, CleanRecordCarriesRolesOccurrencesAndPrices) {
    json line = role_line(4, "opening_final_aggressor", "current_aggressor");
    // The draw goes in at index 0 and pushes the raise to 1 and the call to 2, which is why the
    // edits below use those indexes. It gets no occurrence, since draw steps may not have one.
    line["steps"].insert(line["steps"].begin(), edited(draw_step("opponent_2", 1), "/holding"_json_pointer, nullptr));
    line["gaps"].push_back("next_actor_betting");
    line["bindings"].insert(line["bindings"].begin(),
                            json{{"role", "opponent_2"}, {"basis", "prior_opponent"}, {"anchor_relation", "live"}});
    line["steps"][2]["occurrence"] = "first_actor_betting_in_round";
    // Both betting steps move from round 0 to round 1, so that they come after the round-1 draw
    // now in front of them.
    line["steps"][1]["round"] = 1;
    line["steps"][2]["round"] = 1;
    const json clean = prior_lines::normalize(line);
    EXPECT_EQ(clean["schema_version"], 4);
    EXPECT_EQ(clean["wager_basis"], "causal_retained_price_v1");
    EXPECT_TRUE(clean["holding_classifier"].is_null());
    EXPECT_EQ(
        clean["bindings"],
        json({{{"role", "opponent_1"}, {"basis", "opening_final_aggressor"}, {"anchor_relation", "current_aggressor"}},
              {{"role", "opponent_2"}, {"basis", "prior_opponent"}, {"anchor_relation", "live"}}}));
    EXPECT_FALSE(clean["steps"][0].contains("occurrence"));
    EXPECT_TRUE(clean["steps"][0]["holding"].is_null());
    EXPECT_EQ(clean["steps"][1]["occurrence"], "any");
    EXPECT_EQ(clean["steps"][2]["occurrence"], "first_actor_betting_in_round");
    EXPECT_EQ(prior_lines::normalize(clean), clean);

    // The same line is valid as schema 3 once the wager basis is gone, since its opening role and
    // first-actor occurrence keep it from being ordinary. Its steps clean to the same form under
    // both schemas.
    json as_three = line;
    as_three["schema_version"] = 3;
    as_three.erase("wager_basis");
    const json clean3 = prior_lines::normalize(as_three);
    EXPECT_EQ(clean3["schema_version"], 3);
    EXPECT_FALSE(clean3.contains("wager_basis"));
    EXPECT_EQ(clean3["steps"], clean["steps"]);
}

TEST(PriorLinePreview, RefusesInOrderBeforeCompiling) {
    const json line = held_line();
    // Bound values are collected and thrown away; just the outcome counts. The two error types are
    // kept apart, since a bad alias is a ValueError and gets a prefix, while a refused request is
    // an AnalyticsError. Other exceptions escape and fail the test.
    const auto refusal = [](const json& value, const json& step, const json& classifier,
                            std::string_view event = "sample_event") {
        std::vector<core::SqlValue> args;
        try {
            prior_lines::preview_json_sql(value, args, step, classifier, event);
            return std::string("ok");
        } catch (const core::AnalyticsError& error) {
            return std::string(error.what());
        } catch (const core::ValueError& error) {
            return std::string("value error: ") + error.what();
        }
    };
    // A schema-1 line has no pin of its own, so the preview's classifier sets the limit: round 3
    // is too far for five_card_draw but allowed for deuce_triple.
    json four_rounds = prior_line({betting_step("self", 3, {"call"})});
    json draw_community =
        prior_line({betting_step("self", 0, {"call"})}, json::array(), json::array(), "later", "draw_community");
    EXPECT_EQ(refusal(line, 0, game_pin()), "ok");
    EXPECT_EQ(refusal(line, 2, game_pin()), "Choose an exact earlier step for the holding preview");
    // A JSON true must not pass as index 1.
    EXPECT_EQ(refusal(line, true, game_pin()), "Choose an exact earlier step for the holding preview");
    EXPECT_EQ(refusal(line, 0, game_pin().dump()), "Earlier holding previews require the exact classifier object");
    EXPECT_EQ(refusal(line, 0, edited(game_pin(), "/version"_json_pointer, 2)),
              "Choose the exact supported pure-draw holding classifier contract");
    // The line is pinned to five_card_draw, so a preview may not read it under another game, even
    // though that pin is valid by itself.
    EXPECT_EQ(refusal(line, 0, game_pin("deuce_triple")),
              "Earlier holding preview must preserve the admitted pure-draw line pin");
    EXPECT_EQ(refusal(draw_community, 0, game_pin()),
              "Earlier holding preview must preserve the admitted pure-draw line pin");
    EXPECT_EQ(refusal(four_rounds, 0, game_pin()),
              "Earlier holding preview steps exceed the pinned game rounds or card count");
    EXPECT_EQ(refusal(four_rounds, 0, game_pin("deuce_triple")), "ok");
    EXPECT_EQ(refusal(line, 0, game_pin(), "anchor"), "value error: Use exact internal prior-line aliases");
}

// Each compiled statement carries its own memo token as its first bound
// value, so no statement reuses another's classifications.
TEST(PriorLineHoldingRecord, EveryCompilationBindsAFreshTokenFirst) {
    std::vector<core::SqlValue> first, second;
    prior_lines::compile(held_line(), first);
    prior_lines::compile(held_line(), second, "sample_event", "h", true);
    // front() on an empty vector is undefined, so emptiness ends the test here. get_if then yields
    // null, not an exception, if the first value is not a string.
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const auto* a = std::get_if<std::string>(&first.front());
    const auto* b = std::get_if<std::string>(&second.front());
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
    EXPECT_NE(*a, *b);
    // Then per step its structural values and its selector's labels.
    const std::vector<core::SqlValue> rest(first.begin() + 1, first.end());
    // Both steps bind their values in order. The first gives 0, raise and its label; the second
    // gives 0 and call, and its null selector adds nothing.
    EXPECT_EQ(rest, (std::vector<core::SqlValue>{int64_t{0}, std::string("raise"), KINGS, int64_t{0},
                                                 std::string("call")}));
}

}  // namespace
}  // namespace qm
