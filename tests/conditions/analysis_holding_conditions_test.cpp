/*
 * Tests how holding conditions are normalized, bound to a stored decision and judged. Small
 * builders make conditions and stored contexts; normalize brings a list into its fixed form,
 * admit_context ties a stored context to one decision, evaluate_conditions gives a witness per
 * condition, and combined and coverage sum the states up. The last two tests are comparisons: they
 * feed damaged envelopes, as text and as columns, to the SQL function and TreeReader and require
 * the answer that tree_witnesses gives.
 */
#include "quill_mark/conditions/analysis_holding_conditions.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "conditions/damaged_json.hpp"

namespace holding_conditions_test {

namespace ahc = qm::analysis_holding_conditions;
namespace hp = qm::holding_predicates;
using nlohmann::json;

// Has the shape that admit_context accepts: 64 lower-case hexadecimal characters. The table below
// shows that 63 characters, or upper case, lose the binding.
const std::string DIGEST(64, 'a');

// The ruleset id is derived from the variant, so the two agree: "badugi" gives "legacy.badugi.v1".
// The contract pin comes from the module itself, which keeps these tests valid when the pin
// changes.
json holding_expression(const json& predicate, const std::string& variant = "five_card_draw") {
    return {{"schema_version", 1},
            {"contract", hp::contract_pin()},
            {"game", {{"family", "draw"}, {"variant", variant}, {"ruleset_id", "legacy." + variant + ".v1"}}},
            {"predicate", predicate}};
}

// Holds the ace of hearts (literal) or any ace (isomorphic single card).
json holds_ace(const char* suit_mode = "literal") {
    return holding_expression({{"op", "pattern"}, {"mode", "contains"}, {"suit_mode", suit_mode}, {"cards", {"Ah"}}});
}

json subject() { return {{"kind", "subject"}}; }
json ordinal(int index) { return {{"kind", "faced_action"}, {"event", "ordinal"}, {"index", index}}; }

json condition(const json& target, const json& expression) { return {{"target", target}, {"expression", expression}}; }

// Turns a refusal into its message so that tables can compare texts. Only AnalyticsError is
// caught; another exception type escapes and fails the test, so the type is checked as well.
std::string holding_refusal(const json& value, bool subject_only = false) {
    try {
        ahc::normalize(value, subject_only);
    } catch (const qm::core::AnalyticsError& error) {
        return error.what();
    }
    return "accepted";
}

// Two cards and three unknown ones make a five-card hand. The board text is there to be left out:
// a snapshot that contained it would fail the comparison in the admission test.
json stored_context(const json& source_event, const json& source_order) {
    return {{"source_event", source_event},
            {"source_order", source_order},
            {"cards", {"Ah", "Kd"}},
            {"unknown_count", 3},
            {"pending_replacements", 0},
            {"board", "never exposed"}};
}

TEST(AnalysisHoldingConditions, NormalizeRefusesEachMalformedList) {
    const json good = condition(subject(), holds_ace());
    json thirteen = json::array();
    // The thirteen targets differ, so the refusal comes from the length of the list and not from
    // the duplicate rule.
    for (int i = 0; i < 13; ++i) thirteen.push_back(condition(ordinal(i), holds_ace()));
    json extra = good;
    extra["note"] = 1;
    // A count range of 3 to 9 is refused by the predicate module. Its own message is recorded
    // here, so the table checks that the list's normalize passes the text on unchanged, without a
    // second copy of it in this test.
    const json bad_expression = condition(subject(), holding_expression({{"op", "count"}, {"min", 3}, {"max", 9}}));
    std::string expression_refusal;
    try {
        hp::normalize(bad_expression["expression"]);
    } catch (const qm::core::ValueError& error) {
        expression_refusal = error.what();
    }
    // Had the predicate module accepted the expression, the expected text would be empty and the
    // case would prove nothing.
    ASSERT_FALSE(expression_refusal.empty());

    // `subject_only` narrows the targets: an ordinal action is refused with it. Index 64 and a
    // subject carrying an extra `index` are refused without it too.
    const struct {
        json value;
        bool subject_only;
        std::string message;
    } cases[] = {
        {json::object(), false, "Choose at most twelve exact causal holding conditions per stage"},
        {thirteen, false, "Choose at most twelve exact causal holding conditions per stage"},
        {json::array({extra}), false, "Holding conditions require an exact target and expression"},
        {json::array({{{"target", subject()}}}), false, "Holding conditions require an exact target and expression"},
        {json::array({condition(ordinal(0), holds_ace())}), true,
         "Choose the subject or an exact action in the last selected faced episode"},
        {json::array({condition({{"kind", "faced_action"}, {"event", "cursor"}}, holds_ace())}), true,
         "Choose the subject or an exact action in the last selected faced episode"},
        {json::array({condition(ordinal(64), holds_ace())}), false,
         "Choose the subject or an exact action in the last selected faced episode"},
        {json::array({condition({{"kind", "subject"}, {"index", 0}}, holds_ace())}), false,
         "Choose the subject or an exact action in the last selected faced episode"},
        {json::array({bad_expression}), false, expression_refusal},
        // Two spellings of one normal form are one condition.
        {json::array({condition(subject(), holds_ace("isomorphic")),
                      condition(subject(), holding_expression({{"op", "pattern"},
                                                               {"mode", "contains"},
                                                               {"suit_mode", "isomorphic"},
                                                               {"cards", {"Ad"}}}))}),
         false, "Duplicate target holding expressions are not a new condition"},
    };
    for (const auto& c : cases) EXPECT_EQ(holding_refusal(c.value, c.subject_only), c.message) << c.value.dump();
    // The counterpart to the refusals: a subject condition passes even in the narrower mode, so
    // the table does not succeed merely because normalize refuses everything.
    EXPECT_EQ(holding_refusal(json::array({good}), true), "accepted");
}

TEST(AnalysisHoldingConditions, NormalizeSortsByTargetThenExpressionHash) {
    const json heart = holds_ace();
    const json any_ace = holds_ace("isomorphic");
    // The input order differs from the expected one: the ordinal target is given first with the
    // literal heart, then the two subject conditions, whose order depends on their hashes.
    const json list = ahc::normalize(json::array(
        {condition(ordinal(1), heart), condition(subject(), any_ace), condition(subject(), heart)}));
    ASSERT_EQ(list.size(), 3u);
    // {"event":...} sorts before {"kind":"subject"}.
    EXPECT_EQ(list[0]["target"], ordinal(1));
    EXPECT_EQ(list[1]["target"], subject());
    EXPECT_EQ(list[2]["target"], subject());
    // Both entries have the same target, so the hash alone decides. The strict comparison also
    // shows that the literal and the isomorphic ace do not share a hash.
    EXPECT_LT(hp::expression_hash(list[1]["expression"]), hp::expression_hash(list[2]["expression"]));
    // The expression is kept in its normal form: the isomorphic ace is clubs.
    const json& normal = list[1]["expression"]["predicate"]["cards"] == json({"Ac"}) ? list[1] : list[2];
    // The hash order of the two aces is not written into the test, so the isomorphic one is found
    // by its cards first.
    EXPECT_EQ(normal["expression"], hp::normalize(any_ace));
    // Normalising is idempotent.
    EXPECT_EQ(ahc::normalize(list), list);
}

// `extends(a, b)` asks whether a still holds each condition of b. Equality counts as extending,
// and extra conditions are welcome.
TEST(AnalysisHoldingConditions, ExtendsOnlyByAddingConditions) {
    const json saved = ahc::normalize(json::array({condition(subject(), holds_ace())}));
    const json added = ahc::normalize(json::array({condition(subject(), holds_ace()), condition(ordinal(0), holds_ace())}));
    const json changed = ahc::normalize(json::array({condition(subject(), holds_ace("isomorphic"))}));
    EXPECT_TRUE(ahc::extends(saved, saved));
    EXPECT_TRUE(ahc::extends(added, saved));
    EXPECT_FALSE(ahc::extends(saved, added));
    // Replacing the literal ace by the isomorphic one removes the saved condition, even though the
    // new one accepts more hands.
    EXPECT_FALSE(ahc::extends(changed, saved));
    // An empty list has dropped the saved condition, so it does not extend it.
    EXPECT_FALSE(ahc::extends(json::array(), saved));
}

TEST(AnalysisHoldingConditions, GameAndActivityFollowTheSelection) {
    const json five = ahc::normalize(json::array({condition(subject(), holds_ace())}));
    const json filters = {{"family", "draw"}, {"variant", "five_card_draw"}, {"ruleset_id", "legacy.five_card_draw.v1"}};
    EXPECT_NO_THROW(ahc::validate_game(five, filters));
    json other = filters;
    other["variant"] = "deuce_triple";
    // The ruleset id changes along with the variant, so the other selection is consistent in
    // itself and differs only in its game.
    other["ruleset_id"] = "legacy.deuce_triple.v1";
    EXPECT_THROW(
        {
            try {
                ahc::validate_game(five, other);
            } catch (const qm::core::AnalyticsError& error) {
                EXPECT_STREQ(error.what(), "Holding expressions require the exact selected pure-draw game");
                // Rethrown so that EXPECT_THROW still sees the exception: the inner catch checks
                // the message, the outer macro the type.
                throw;
            }
        },
        qm::core::AnalyticsError);
    // Assembled by hand, not through the list's normalize. The first condition fits the filters
    // and the second is for badugi, so the refusal shows that validation does not stop after the
    // first entry.
    const json mixed = json::array({five[0], condition(subject(), hp::normalize(holding_expression(
                                                                        {{"op", "count"}, {"min", 0}, {"max", 4}},
                                                                        "badugi")))});
    EXPECT_THROW(ahc::validate_game(mixed, filters), qm::core::AnalyticsError);
    // Filters that name no game are refused too; a missing selection is not read as a match.
    EXPECT_THROW(ahc::validate_game(five, json::object()), qm::core::AnalyticsError);

    const json stage = {{"holding_conditions", five}};
    // Active needs a numeric schema version of 4 or 5 here and a stage with a non-empty condition
    // list. In the first case that stage is the second one, so looking at stage 0 alone would not
    // do. Version 3, an empty list and the text "4" give false.
    const struct {
        json selection;
        bool active;
    } cases[] = {
        {{{"schema_version", 4}, {"stages", {json::object(), stage}}}, true},
        {{{"schema_version", 5}, {"stages", {stage}}}, true},
        {{{"schema_version", 3}, {"stages", {stage}}}, false},
        {{{"schema_version", 4}, {"stages", {{{"holding_conditions", json::array()}}}}}, false},
        {{{"schema_version", "4"}, {"stages", {stage}}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ahc::active(c.selection), c.active) << c.selection.dump();
}

TEST(AnalysisHoldingConditions, InspectionNamesOneRejectedPartition) {
    const json stage = {{"holding_conditions", ahc::normalize(json::array({condition(subject(), holds_ace())}))}};
    const json selection = {{"schema_version", 4}, {"stages", {json::object(), stage}}};
    const json partition = {{"stage_index", 1}, {"state", "indeterminate"}};
    // The partition is accepted as an object and, on the next line, as JSON text; both give the
    // same object.
    EXPECT_EQ(ahc::normalize_inspection(partition, selection), partition);
    EXPECT_EQ(ahc::normalize_inspection(partition.dump(), selection), partition);
    // Selection has two stages and the conditions sit in stage 1, so index 2 lies past the end and
    // index 0 has nothing to inspect. "match" is refused because an inspection names a rejected
    // partition. The text case repeats `state`, which a lenient parser would settle by keeping one
    // value.
    const struct {
        json value;
        json selection;
    } refused[] = {
        {{{"stage_index", 0}, {"state", "nonmatch"}}, selection},     // a stage without holding conditions
        {{{"stage_index", 1}, {"state", "not_applicable"}}, selection},  // not a holding state
        {{{"stage_index", 1}, {"state", "match"}}, selection},
        {{{"stage_index", 2}, {"state", "nonmatch"}}, selection},
        {{{"stage_index", 1}, {"state", "nonmatch"}, {"extra", 1}}, selection},
        {"{\"stage_index\":1,\"state\":\"nonmatch\",\"state\":\"unavailable\"}", selection},
        {partition, {{"schema_version", 3}, {"stages", {json::object(), stage}}}},
        {partition, nullptr},
    };
    for (const auto& c : refused) {
        EXPECT_THROW(ahc::normalize_inspection(c.value, c.selection), qm::core::AnalyticsError) << c.value.dump();
    }
}

TEST(AnalysisHoldingConditions, AdmitsOnlyTheSnapshotOfTheExactDecision) {
    // Two outcomes are tested separately. `bound` says whether the decision's identity is well
    // formed and is returned as `source`; `state` says whether its stored context may be used.
    // With stored event 6 against decision 7 the source stays and the state becomes "unavailable";
    // with a 63-character digest the source is null as well. Null and 0 are different orders. The
    // 7.0 case needs a type check, because nlohmann's `==` treats 7.0 and 7 as equal.
    const struct {
        const char* name;
        json raw;
        json event_index;
        json source_order;
        std::string digest;
        const char* state_in;
        const char* state;
        bool bound;
    } cases[] = {
        {"exact clock", stored_context(7, 2), 7, 2, DIGEST, "known", "known", true},
        {"exact null order", stored_context(7, nullptr), 7, nullptr, DIGEST, "known", "known", true},
        {"stored as text", stored_context(7, 2).dump(), 7, 2, DIGEST, "known", "known", true},
        {"source event one less", stored_context(6, 2), 7, 2, DIGEST, "known", "unavailable", true},
        {"null order against 0", stored_context(7, nullptr), 7, 0, DIGEST, "known", "unavailable", true},
        {"0 against null order", stored_context(7, 0), 7, nullptr, DIGEST, "known", "unavailable", true},
        {"order as text", stored_context(7, "2"), 7, 2, DIGEST, "known", "unavailable", true},
        {"event as real", stored_context(7.0, 2), 7, 2, DIGEST, "known", "unavailable", true},
        {"no order member", {{"source_event", 7}, {"cards", json::array()}}, 7, nullptr, DIGEST, "known",
         "unavailable", true},
        {"unreadable text", "{\"source_event\":7,", 7, 2, DIGEST, "known", "unavailable", true},
        {"not an object", json::array({7}), 7, 2, DIGEST, "known", "unavailable", true},
        {"missing row", nullptr, 7, 2, DIGEST, "known", "unavailable", true},
        {"calculating keeps binding", stored_context(7, 2), 7, 2, DIGEST, "calculating", "calculating", true},
        {"unavailable keeps binding", stored_context(7, 2), 7, 2, DIGEST, "unavailable", "unavailable", true},
        {"upper-case digest", stored_context(7, 2), 7, 2, std::string(64, 'A'), "known", "unavailable", false},
        {"short digest", stored_context(7, 2), 7, 2, std::string(63, 'a'), "known", "unavailable", false},
        {"negative event", stored_context(-1, 2), -1, 2, DIGEST, "known", "unavailable", false},
        {"negative order", stored_context(7, -1), 7, -1, DIGEST, "calculating", "unavailable", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json admitted = ahc::admit_context(c.raw, "Hero", c.event_index, c.source_order, c.digest, c.state_in);
        EXPECT_EQ(admitted["source_state"], c.state);
        if (c.bound) {
            EXPECT_EQ(admitted["source"], json({{"player", "Hero"},
                                                {"event_index", c.event_index},
                                                {"source_order", c.source_order},
                                                {"canonical_digest", c.digest}}));
        } else {
            EXPECT_TRUE(admitted["source"].is_null());
        }
        // Wrapped in std::string because comparing two `const char*` values would compare
        // addresses.
        if (std::string(c.state) == "known") {
            // Only the three card members leave; the board never does.
            EXPECT_EQ(admitted["snapshot"],
                      json({{"cards", {"Ah", "Kd"}}, {"unknown_count", 3}, {"pending_replacements", 0}}));
        } else {
            // A snapshot leaves only with a "known" state, even when the source itself stays
            // bound.
            EXPECT_TRUE(admitted["snapshot"].is_null());
        }
    }
    // An empty player name breaks the binding although the clock and the digest are in order.
    EXPECT_TRUE(ahc::admit_context(stored_context(7, 2), "", 7, 2, DIGEST)["source"].is_null());
}

TEST(AnalysisHoldingConditions, WitnessesReportPendingAndMissingEvidenceAsUnavailable) {
    // One condition asks the subject for the ace of hearts, the other asks the first faced action
    // for the king of diamonds. Different answers per condition show that states are not mixed up.
    const json conditions = ahc::normalize(json::array(
        {condition(subject(), holds_ace()),
         condition(ordinal(0), holding_expression({{"op", "pattern"},
                                                    {"mode", "contains"},
                                                    {"suit_mode", "literal"},
                                                    {"cards", {"Kd"}}}))}));
    // Event 4 and a null order stand on both sides, so the context is admitted and a case varies
    // only in its cards, its counts and the source state.
    const auto envelope = [](const json& cards, int unknown, int pending, const char* state = "known") {
        json raw = {{"source_event", 4},
                    {"source_order", nullptr},
                    {"cards", cards},
                    {"unknown_count", unknown},
                    {"pending_replacements", pending}};
        return ahc::admit_context(raw, "Hero", 4, nullptr, DIGEST, state);
    };
    const ahc::Programs programs = ahc::compile_conditions(conditions);
    EXPECT_EQ(programs.size(), 2u);
    // Missing evidence does not count against a condition while cards can still come. With Kd and
    // 2c held and three replacements pending, the king matches already and the ace is
    // "indeterminate". With five known cards and no ace of hearts, the ace is "nonmatch".
    // "unavailable" is left for a source that is calculating or belongs to another clock: stored
    // event 3 against decision 4.
    const struct {
        const char* name;
        json envelope;
        std::vector<std::string> states;
        std::string combined;
        std::string knowledge;
    } cases[] = {
        {"complete holding", envelope({"Ah", "Kd", "2c", "3c", "4c"}, 0, 0), {"match", "match"}, "match", "complete"},
        {"ace missing", envelope({"As", "Kd", "2c", "3c", "4c"}, 0, 0), {"nonmatch", "match"}, "nonmatch", "complete"},
        // States are listed as {the Ah condition, the Kd condition}.
        {"partial holding", envelope({"Kd", "2c"}, 3, 0), {"indeterminate", "match"}, "indeterminate", "partial"},
        {"pending replacements", envelope({"Kd", "2c"}, 0, 3), {"indeterminate", "match"}, "indeterminate", "pending"},
        {"pending without the king", envelope({"2c", "3c"}, 0, 3), {"indeterminate", "indeterminate"}, "indeterminate",
         "pending"},
        {"calculating source", envelope({"Ah", "Kd", "2c", "3c", "4c"}, 0, 0, "calculating"),
         {"unavailable", "unavailable"}, "unavailable", "calculating"},
        {"another clock", ahc::admit_context(stored_context(3, nullptr), "Hero", 4, nullptr, DIGEST),
         {"unavailable", "unavailable"}, "unavailable", "unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Evaluated once with the compiled programs and once with a null pointer; the programs are
        // optional and must not change the answer.
        for (const ahc::Programs* given : {&programs, static_cast<const ahc::Programs*>(nullptr)}) {
            const json witnesses = ahc::evaluate_conditions(conditions, c.envelope, given);
            ASSERT_EQ(witnesses.size(), 2u);
            for (std::size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(witnesses[i]["condition"], conditions[i]);
                EXPECT_EQ(witnesses[i]["source"], c.envelope["source"]);
                EXPECT_EQ(witnesses[i]["evaluation"]["knowledge"]["state"], c.knowledge);
                // Normalizing put the ordinal target first, so the witnesses are not in the order
                // of the table. The expected state is looked up by target instead of by position.
                const std::string& expected = conditions[i]["target"] == subject() ? c.states[0] : c.states[1];
                EXPECT_EQ(witnesses[i]["state"], expected);
                // An unavailable witness carries no cards; the other states show the snapshot they
                // were judged on.
                EXPECT_EQ(witnesses[i]["snapshot"],
                          expected == "unavailable" ? json(nullptr) : c.envelope["snapshot"]);
            }
            EXPECT_EQ(ahc::combined(witnesses), c.combined);
        }
    }
}

TEST(AnalysisHoldingConditions, CombinedAndCoverageCountEveryState) {
    // Builds witnesses that hold just a state, which is the member these combinations depend on.
    const auto of = [](std::vector<const char*> states) {
        json out = json::array();
        for (const char* state : states) out.push_back({{"state", state}});
        return out;
    };
    // The cases fix the precedence: "nonmatch" beats "unavailable", which beats "indeterminate",
    // which beats "match". One failed condition settles the stage whatever is unknown about the
    // others. An empty list gives "match", since no condition stands against it.
    const struct {
        json witnesses;
        const char* combined;
    } cases[] = {
        {json::array(), "match"},
        {of({"match", "match"}), "match"},
        {of({"indeterminate", "match"}), "indeterminate"},
        {of({"indeterminate", "unavailable"}), "unavailable"},
        {of({"unavailable", "nonmatch", "indeterminate"}), "nonmatch"},
    };
    for (const auto& c : cases) EXPECT_EQ(ahc::combined(c.witnesses), c.combined) << c.witnesses.dump();

    const json conditions = ahc::normalize(json::array({condition(subject(), holds_ace())}));
    // Five anchors go in and the four counts add up to them: 2 matching, 1 nonmatching, 1
    // indeterminate and 1 unavailable make 5.
    const json receipt = ahc::coverage(2, conditions, {"match", "unavailable", "match", "indeterminate", "nonmatch"});
    EXPECT_EQ(receipt["stage_index"], 2);
    EXPECT_EQ(receipt["unit"], "root_anchors");
    EXPECT_EQ(receipt["input_root_anchors"], 5);
    EXPECT_EQ(receipt["matching_root_anchors"], 2);
    EXPECT_EQ(receipt["nonmatching_root_anchors"], 1);
    EXPECT_EQ(receipt["indeterminate_root_anchors"], 1);
    EXPECT_EQ(receipt["unavailable_root_anchors"], 1);
    EXPECT_EQ(receipt["conditions_hash"].get<std::string>().size(), 64u);
    // Both receipts are for stage 2, but their condition lists differ, and so must the hashes.
    EXPECT_NE(receipt["conditions_hash"], ahc::coverage(2, json::array(), {})["conditions_hash"]);
}

// The tree function and the tree reader read envelope texts without a JSON
// tree; their answer must be the JSON road's for every envelope and stored context, however
// damaged.
TEST(AnalysisHoldingConditions, TreeFunctionAnswersAsTheJsonRoadOnDamagedEnvelopes) {
    // The two conditions together make all four states reachable: the ace of hearts decides
    // between match and nonmatch, and the count keeps a second predicate at work.
    const json conditions = ahc::normalize(
        json::array({condition(subject(), holds_ace()),
                     condition(subject(), holding_expression({{"op", "count"}, {"min", 2}, {"max", 5}}))}),
        true);
    qm::core::Connection db(":memory:");
    // Must precede `prepare`, because SQLite resolves function names when it compiles the
    // statement.
    ahc::register_tree(db, conditions);
    auto ask = db.prepare(std::string("SELECT ") + ahc::TREE_FUNCTION + "(?1,?2)");
    const std::string list = conditions.dump();
    const json raw = {{"source_event", 4},       {"source_order", 2},       {"cards", {"Ah", "Kd", "2c", "3c", "4c"}},
                      {"unknown_count", 0},      {"pending_replacements", 0}, {"board", json::array()}};
    const json base = {{"player", "Hero"}, {"event_index", 4},     {"source_order", 2},
                       {"canonical_digest", DIGEST}, {"source_state", "known"}, {"raw", raw}};
    const auto places = damaged_json::places_of(base);
    // Replacements include near misses as well as wrong types: 4.0 beside 4, a number beyond the
    // signed 64-bit range, an upper-case digest, a card that does not exist, a repeated card and a
    // hand of six.
    const std::vector<json> replacements = {
        nullptr, true, 0, -1, 2, 4, 5, 1000, 1001, 18446744073709551615ULL, 4.0, "", "Hero", "known", "calculating",
        "Ah", "As", "Kd", "XX", std::string(64, 'A'), json::array(), json::array({"Ah", "Ah"}),
        json::array({"2c", "3c", "4c", "5c", "6c", "7c"}), json::object()};
    ahc::TreeReader reader(list);
    // A null envelope is a legal question and must get the same answer on both roads.
    EXPECT_EQ(reader.state(nullptr), ahc::combined(ahc::tree_witnesses(list, nullptr)));
    // A fixed seed repeats the same sequence of draws, so a failing trial can be run again.
    std::mt19937 random(60);
    std::set<std::string> seen;
    // Trials start from a matching, an aceless and a partial holding, so
    // damages reach every partition.
    std::vector<json> starts(3, base);
    starts[1]["raw"]["cards"][0] = "As";
    // Three cards and two unknown ones still make five, so this start is a valid partial holding
    // and not a damaged one.
    starts[2]["raw"]["cards"] = {"Kd", "2c", "3c"};
    starts[2]["raw"]["unknown_count"] = 2;
    for (int trial = 0; trial < 1200; ++trial) {
        json envelope = damaged_json::damage(starts[static_cast<std::size_t>(trial % 3)], places, replacements,
                                             random, trial, false);
        // The stored context is text in the envelope, as the stage writes it,
        // or now and then a bare object or damaged text.
        if (envelope.is_object() && envelope.contains("raw") && envelope["raw"].is_object() && random() % 8 != 0) {
            // About seven in eight contexts that are still objects become text, and about one in
            // ten of those gets a trailing brace, which makes the text invalid JSON. The rest stay
            // bare objects.
            std::string text = envelope["raw"].dump();
            if (random() % 10 == 0) text += "}";
            envelope["raw"] = text;
        }
        const std::string text = envelope.dump();
        ask.reset().bind(1, list).bind(2, text);
        ASSERT_TRUE(ask.step());
        // The reference answer for this trial. The SQL function and the reader, which is reused
        // across trials so that leftovers from an earlier envelope would show, are both held
        // against it.
        const std::string tree = ahc::combined(ahc::tree_witnesses(list, text));
        ASSERT_EQ(ask.column_text(0), tree) << text;
        ASSERT_EQ(reader.state(&text), tree) << text;
        seen.insert(tree);
    }
    // Agreement would mean little if the damages led to one state only, so each of the four must
    // have occurred.
    for (const char* state : {"match", "nonmatch", "indeterminate", "unavailable"}) {
        EXPECT_TRUE(seen.count(state)) << state;
    }
    // A repeated member makes the envelope, or its stored context, no
    // strict document: unavailable where the clean text matches.
    json whole = base;
    whole["raw"] = raw.dump();
    const std::string clean = whole.dump();
    std::string doubled = clean;
    // Position 1 is just after the opening brace. The repeated member has the same value as the
    // original, so only the repetition can cause the refusal.
    doubled.insert(1, "\"source_state\":\"known\",");
    json doubled_raw = base;
    // `substr(1)` drops the opening brace of the clean text, so its own `source_event` follows the
    // one written here.
    doubled_raw["raw"] = "{\"source_event\":4," + raw.dump().substr(1);
    const std::vector<std::pair<std::string, const char*>> strict = {
        {clean, "match"}, {doubled, "unavailable"}, {doubled_raw.dump(), "unavailable"}};
    // The clean text goes first and matches, which shows that the two refusals come from the
    // repeated members and not from the base envelope.
    for (const auto& [text, state] : strict) {
        ask.reset().bind(1, list).bind(2, text);
        ASSERT_TRUE(ask.step());
        EXPECT_EQ(ask.column_text(0), state) << text;
    }
}

// The stage filter reads each row's envelope from its columns; every damaged
// column set answers as the envelope text those columns make, and a value no
// JSON text carries (a blob, malformed UTF-8, an infinity) as no envelope.
TEST(AnalysisHoldingConditions, ColumnsAnswerAsTheEnvelopeTheyMake) {
    using qm::core::SqlValue;
    const json conditions = ahc::normalize(
        json::array({condition(subject(), holds_ace()),
                     condition(subject(), holding_expression({{"op", "count"}, {"min", 2}, {"max", 5}}))}),
        true);
    const std::string list = conditions.dump();
    ahc::TreeReader columns_reader(list);
    // Two readers, so that neither way of asking can profit from what the other left behind. Both
    // are reused for the whole run.
    ahc::TreeReader text_reader(list);
    const json raw = {{"source_event", 4},  {"source_order", 2},          {"cards", {"Ah", "Kd", "2c", "3c", "4c"}},
                      {"unknown_count", 0}, {"pending_replacements", 0}, {"board", json::array()}};
    json aceless = raw;
    aceless["cards"][0] = "As";
    json partial = raw;
    partial["cards"] = {"Kd", "2c", "3c"};
    partial["unknown_count"] = 2;
    // This context and the next are intact but belong to another decision: the base row has order
    // 2 and event 4, these have a null order and event 5.
    json unordered = raw;
    unordered["source_order"] = nullptr;
    json later = raw;
    later["source_event"] = 5;
    // Each of these 23 values is tried in each of the six columns, 138 rows in all. Many are valid
    // in one column and wrong in another, such as "Hero" as a state or a digest as a player.
    const std::vector<SqlValue> values = {
        nullptr, int64_t{0}, int64_t{-1}, int64_t{2}, int64_t{4}, 4.0, std::string(), std::string("Hero"),
        std::string("known"), std::string("calculating"), DIGEST, std::string(64, 'A'), std::string("\xff"),
        std::numeric_limits<double>::infinity(), qm::core::Blob{}, raw.dump(), aceless.dump(), partial.dump(),
        unordered.dump(), later.dump(), raw.dump() + "}", "{\"source_event\":4," + raw.dump().substr(1),
        json::array({raw}).dump()};
    // The order is fixed: player, event index, source order, digest, state, stored context. The
    // name list in `text_of` follows the same order, and a change to one needs the other.
    const std::vector<SqlValue> base = {std::string("Hero"), int64_t{4}, int64_t{2}, DIGEST, std::string("known"),
                                        raw.dump()};
    // Builds the envelope text that a row stands for, or nothing when JSON cannot carry one of its
    // values.
    const auto text_of = [](const std::vector<SqlValue>& columns) -> std::optional<std::string> {
        const char* names[] = {"player", "event_index", "source_order", "canonical_digest", "source_state", "raw"};
        json envelope = json::object();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const SqlValue& value = columns[i];
            if (const auto* n = std::get_if<int64_t>(&value)) {
                envelope[names[i]] = *n;
            } else if (const auto* x = std::get_if<double>(&value)) {
                // nlohmann writes an infinity as null, which would quietly turn this row into a
                // different envelope.
                if (!std::isfinite(*x)) return std::nullopt;
                envelope[names[i]] = *x;
            } else if (const auto* t = std::get_if<std::string>(&value)) {
                // `dump` throws on malformed UTF-8, so this value is caught before it gets there.
                if (*t == "\xff") return std::nullopt;
                // The stored context stays a string inside the envelope; it is not parsed into an
                // object here.
                envelope[names[i]] = *t;
            } else if (std::holds_alternative<qm::core::Blob>(value)) {
                return std::nullopt;
            } else {
                envelope[names[i]] = nullptr;
            }
        }
        return envelope.dump();
    };
    std::set<std::string> seen;
    for (std::size_t place = 0; place < base.size(); ++place) {
        for (const SqlValue& value : values) {
            std::vector<SqlValue> columns = base;
            // One column is replaced at a time, so a wrong answer points to a single value in a
            // single place.
            columns[place] = value;
            const auto text = text_of(columns);
            // A row without an envelope text is expected to answer like a null envelope.
            const std::string expected = text ? ahc::combined(ahc::tree_witnesses(list, *text))
                                              : ahc::combined(ahc::tree_witnesses(list, nullptr));
            const std::string label = text.value_or("(no envelope) at " + std::to_string(place));
            ASSERT_EQ(columns_reader.state(columns), expected) << label;
            // The text reader is asked only where a text exists; the column reader has to cope
            // with the blob, the bad bytes and the infinity itself.
            if (text) {
                ASSERT_EQ(text_reader.state(&*text), expected) << label;
            }
            seen.insert(expected);
        }
    }
    // The full, aceless and partial contexts supply match, nonmatch and indeterminate, and broken
    // columns supply unavailable; a state that is absent would mean the grid no longer covers it.
    for (const char* state : {"match", "nonmatch", "indeterminate", "unavailable"}) {
        EXPECT_TRUE(seen.count(state)) << state;
    }
}

}  // namespace holding_conditions_test
