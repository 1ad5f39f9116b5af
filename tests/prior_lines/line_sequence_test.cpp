// Sequence-guarded lines: the record, its refusals in order, its stored
// order, the authoring copy and the explanation record.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/line_sequence.hpp"
#include "quill_mark/prior_lines/prior_bound_opponents.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "prior_line_lines.hpp"
#include "support/error_text.hpp"

namespace sequence_record_test {

using nlohmann::json;
namespace ls = qm::line_sequence;
using qm::testing::betting_step;
using qm::testing::bound_clause;
using qm::testing::draw_step;

// The refusals are compared as whole strings, so a reworded message has to be changed here too.
// Several kinds of bad input share one text, which means a match shows which check refused the
// line but not which detail it disliked.
const std::string ENVELOPE = "A sequence line requires schema7 and explicit sequence guards";
const std::string FIELDS = "Sequence guards require their closed versioned fields";
const std::string OCCURRENCE = "Choose one betting occurrence or any for every selected prior step";
const std::string GAP_COUNT = "Choose one sequence guard for each gap between prior steps";
// The escape is an en dash. The comparison is exact, so a plain hyphen in the message would fail.
const std::string ROUNDS = "Checked-through proof requires unique post-draw rounds 1\u20133";
const std::string ROOT_GUARD =
    "A root-only composed question has no prior-step gap; keep its sequence anchor guard neutral";
const std::string GUARD_FIELDS = "A sequence gap needs exact allowed_actions and no_raise fields";
const std::string GUARD_CHOICES = "Allowed intervening choices must be null or unique recorded actions";
const std::string AUTHORING = "Sequence authoring requires an existing pure-draw prior line";

// The defaults make the neutral guard: null allows whatever lies in between and no_raise is off.
// An empty list would be a real restriction, and root-only lines are refused for it.
json guard(json allowed = nullptr, bool no_raise = false) {
    return {{"allowed_actions", std::move(allowed)}, {"no_raise", no_raise}};
}

// A valid record has one occurrence for each step and one gap fewer than there are steps; the
// anchor guard is kept apart from the gaps. Nothing is checked here, so tests can also build
// records that break these counts.
json sequence_of(json occurrences, json gaps, json rounds = json::array(), json anchor = guard()) {
    return {{"schema_version", 1},
            {"occurrences", std::move(occurrences)},
            {"gaps", std::move(gaps)},
            {"anchor_gap", std::move(anchor)},
            {"checked_through_rounds", std::move(rounds)}};
}

// "villain" raised in the opening round, then drew; the subject stood pat
// in the first draw. Steps: betting, draw, draw.
json line7() {
    // The occurrence belongs to the betting step; the draw steps below get a null holding and no
    // such field.
    json raise = betting_step("villain", 0, {"raise"});
    raise["holding"] = nullptr;
    raise["occurrence"] = "any";
    json villain_draw = draw_step("villain", 1);
    villain_draw["holding"] = nullptr;
    json self_draw = draw_step("self", 1, 0);
    self_draw["holding"] = nullptr;
    return {{"schema_version", 7},
            {"family", "draw"},
            {"actor_basis", "recorded_actor_v3"},
            {"bindings", {{{"role", "villain"}, {"basis", "original_opener"}, {"anchor_relation", "live"}}}},
            {"steps", {raise, villain_draw, self_draw}},
            {"gaps", {"later", "later"}},
            {"anchor_gap", "later"},
            {"holding_classifier", nullptr},
            {"opponent_groups", json::array()},
            {"bound_context", json::array()},
            {"sequence", sequence_of({"last_actor_betting_in_round", "any", "any"}, {guard(), guard()})}};
}

// The line is taken by value, so the caller's copy stays as it was. Writing through a JSON pointer
// creates an object member that does not exist yet, which is how the "/why" case adds an extra
// field.
json with(json line, const json::json_pointer& at, json value) {
    line[at] = std::move(value);
    return line;
}

json with_sequence(json sequence) { return with(line7(), "/sequence"_json_pointer, std::move(sequence)); }

// Without steps both gap lists must be empty as well, and a clause at the anchor takes over as the
// question about "villain". The anchor guard is then the single part that varies between the
// cases.
json root_only(json anchor) {
    json line = line7();
    line["steps"] = json::array();
    line["gaps"] = json::array();
    line["bound_context"] = {bound_clause("anchor", "villain", {{"presence", "live"}})};
    line["sequence"] = sequence_of(json::array(), json::array(), json::array(), std::move(anchor));
    return line;
}

// The line with the villain's raise carrying a holding under a single-draw
// pin, checking `rounds` through.
json pinned(json rounds) {
    // The first step needs a real holding here so that the classifier pin is in use. The pinned
    // game has one draw and so one post-draw round: {1} passes, {1, 2} is refused.
    json line = line7();
    line["holding_classifier"] = qm::holding_composition::pin_for("draw", "five_card_draw", "legacy.five_card_draw.v1");
    line["steps"][0]["holding"] = {{"mode", "composition"}, {"bucket", "Pair \u00b7 K"}};
    line["sequence"]["checked_through_rounds"] = std::move(rounds);
    return line;
}

// Turns a result into one comparable string. Another kind of exception gets a prefix that no
// expected text has, so a stray JSON type error cannot be mistaken for a proper refusal.
std::string outcome(const json& value) {
    try {
        ls::normalize_line(value);
        return "ok";
    } catch (const qm::core::AnalyticsError& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("not an AnalyticsError: ") + error.what();
    }
}

// Most rows break one rule and show its message. The order of the checks shows in rows that break
// two at once, where the message tells which check ran first.
TEST(SequenceLine, RefusalsFollowTheRecordGrammarInOrder) {
    const auto occurrences = [](json list) { return with(line7(), "/sequence/occurrences"_json_pointer, list); };
    const auto rounds = [](json list) { return with(line7(), "/sequence/checked_through_rounds"_json_pointer, list); };
    const auto anchor = [](json value) { return with(line7(), "/sequence/anchor_gap"_json_pointer, value); };
    const auto first_gap = [](json value) { return with(line7(), "/sequence/gaps/0"_json_pointer, value); };
    // The pad alone is as long as the whole bound, so the rest of the line pushes it over. The
    // extra member is a fault of its own, shown by `small_pad`, whose one character brings the
    // field refusal; with the long pad the size is reported instead.
    json padded = line7();
    padded["sequence"]["pad"] = std::string(ls::MAX_BYTES, 'x');
    json small_pad = line7();
    small_pad["sequence"]["pad"] = "x";
    json without_sequence = line7();
    without_sequence.erase("sequence");
    // The first gap lacks no_raise, which alone would give GUARD_FIELDS, and the anchor guard
    // repeats "fold", which gives GUARD_CHOICES. Getting the second message proves that the anchor
    // guard is looked at first.
    json both_guards_bad = first_gap(guard(nullptr, true));
    both_guards_bad["sequence"]["gaps"][0].erase("no_raise");
    both_guards_bad["sequence"]["anchor_gap"] = guard({"fold", "fold"});

    // Numbers are judged by JSON type as well as value: schema "7" and 7.0 are refused although
    // both read as seven, and so are a round of true and a version of true. The row with a null
    // sequence and a wrong family reports the family, so the base line is checked before the
    // sequence.
    const struct {
        const char* name;
        json value;
        std::string expected;
    } cases[] = {
        {"the base line", line7(), "ok"},
        {"schema 6", with(line7(), "/schema_version"_json_pointer, 6), ENVELOPE},
        {"schema 7 as text", with(line7(), "/schema_version"_json_pointer, "7"), ENVELOPE},
        {"schema 7.0", with(line7(), "/schema_version"_json_pointer, 7.0), ENVELOPE},
        {"no sequence member", without_sequence, ENVELOPE},
        {"an array", json::array({line7()}), ENVELOPE},
        // The byte bound comes before every member check.
        {"over the byte bound", padded, "Sequence line exceeds 589824 UTF-8 bytes"},
        {"the base line's own refusal", with(line7(), "/bindings/0/role"_json_pointer, "self"),
         "Declare unique named opponent roles with a closed identity basis and anchor relation"},
        {"the base line before the sequence", with(with_sequence(nullptr), "/family"_json_pointer, "draw_community"),
         "Prior-line schema6 requires pure draw, at most four named opponents and at most six prior steps"},
        {"a null sequence", with_sequence(nullptr), FIELDS},
        {"an extra sequence member", small_pad, FIELDS},
        {"sequence version 2", with(line7(), "/sequence/schema_version"_json_pointer, 2), FIELDS},
        {"sequence version true", with(line7(), "/sequence/schema_version"_json_pointer, true), FIELDS},
        {"one occurrence for three steps", occurrences({"any"}), OCCURRENCE},
        {"four occurrences for three steps", occurrences({"any", "any", "any", "any"}), OCCURRENCE},
        {"a draw step's first betting occurrence", occurrences({"any", "first_actor_betting_in_round", "any"}),
         OCCURRENCE},
        {"a draw step's last betting occurrence", occurrences({"any", "any", "last_actor_betting_in_round"}),
         OCCURRENCE},
        {"an unknown occurrence", occurrences({"sometimes", "any", "any"}), OCCURRENCE},
        {"a first betting occurrence", occurrences({"first_actor_betting_in_round", "any", "any"}), "ok"},
        {"one gap for three steps", with(line7(), "/sequence/gaps"_json_pointer, {guard()}), GAP_COUNT},
        {"gaps as an object", with(line7(), "/sequence/gaps"_json_pointer, json::object()), GAP_COUNT},
        {"round 2 twice", rounds({2, 2}), ROUNDS},
        {"round 0", rounds({0}), ROUNDS},
        {"round 4", rounds({4}), ROUNDS},
        {"round true", rounds({true}), ROUNDS},
        {"round 1.5", rounds({1.5}), ROUNDS},
        {"four rounds", rounds({1, 2, 3, 1}), ROUNDS},
        {"every post-draw round", rounds({3, 2, 1}), "ok"},
        {"a non-neutral guard without steps", root_only(guard(json::array())), ROOT_GUARD},
        {"a no-raise guard without steps", root_only(guard(nullptr, true)), ROOT_GUARD},
        {"a neutral guard without steps", root_only(guard()), "ok"},
        {"a guard with an extra field", anchor(with(guard(), "/why"_json_pointer, 1)), GUARD_FIELDS},
        {"a guard without no_raise", anchor(json{{"allowed_actions", nullptr}}), GUARD_FIELDS},
        {"a text no_raise", anchor(with(guard(), "/no_raise"_json_pointer, "no")), GUARD_FIELDS},
        {"a guard as a list", first_gap(json::array()), GUARD_FIELDS},
        {"a repeated choice", first_gap(guard({"call", "call"})), GUARD_CHOICES},
        {"an unknown choice", first_gap(guard({"shove"})), GUARD_CHOICES},
        {"a choice as text", first_gap(guard("call")), GUARD_CHOICES},
        {"all six choices", first_gap(guard({"draw", "raise", "bet", "call", "check", "fold"}, true)), "ok"},
        {"no choice at all", anchor(guard(json::array())), "ok"},
        // The anchor guard is checked before the gap guards.
        {"a bad anchor guard and a bad gap guard", both_guards_bad, GUARD_CHOICES},
        {"round 1 under a single-draw pin", pinned({1}), "ok"},
        {"round 2 under a single-draw pin", pinned({1, 2}), "Checked-through round exceeds the pinned draw game"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.value), c.expected) << c.name;
}

// The dispatcher must give the same clean line as the direct call, with rounds {3, 1} stored as
// {1, 3}.
TEST(SequenceLine, TheDispatcherAdmitsOnlyObjects) {
    json line = line7();
    line["sequence"]["checked_through_rounds"] = {3, 1};
    EXPECT_EQ(qm::prior_lines::normalize(line), ls::normalize_line(line));
    EXPECT_EQ(qm::prior_lines::normalize(line)["sequence"]["checked_through_rounds"], json({1, 3}));
    // Its own refusals reach the caller through the dispatcher.
    EXPECT_EQ(qm::testing::normalize_outcome(with_sequence(json::object())), FIELDS);
    // The same valid line, but serialised to text. It is refused for being a string, before its
    // content can matter.
    EXPECT_EQ(qm::testing::normalize_outcome(line7().dump(), true), "Composed prior lines require object POST transport");
}

// Through the real line normaliser: only context schema 12 copies a
// sequence line, and it keeps the whole clean line.
TEST(SequenceLine, OnlyContextSchema12CopiesASequenceLine) {
    // Has to run before the first context is normalised below, so that the prior line inside the
    // context goes through the real normaliser.
    qm::prior_lines::install_prior_lines();
    json context = {{"schema_version", 11}, {"constraints", json::array()}, {"prior_line", line7()}};
    EXPECT_EQ(qm::testing::error_text([&] { qm::decision_context::normalize(context); }),
              "The copied context requires its complete composed prior line");
    // Nothing but the version number changes between the two calls, so the refusal above is due to
    // schema 11 and not to the line.
    context["schema_version"] = 12;
    const json clean = qm::decision_context::normalize(context);
    EXPECT_EQ(clean, json({{"schema_version", 12}, {"constraints", json::array()}, {"prior_line", ls::normalize_line(line7())}}));
}

TEST(SequenceLine, TheCleanLineSortsRoundsAndChoicesAndKeepsTheRest) {
    json line = line7();
    // "alpha" is added after "villain" and comes out first, because the base normaliser sorts
    // bindings by role. No step mentions "alpha"; the clause below is where it is used.
    line["bindings"].push_back({{"role", "alpha"}, {"basis", "prior_opponent"}, {"anchor_relation", "prior"}});
    line["bound_context"] = {bound_clause("anchor", "alpha", {{"presence", "live"}})};
    // Choices and rounds are given out of order on purpose. The stored order is not alphabetical:
    // "check" goes before "call" and "fold" before "draw". Occurrences and gaps belong to steps by
    // position, so they must not be sorted, and the empty list must stay empty and not turn into
    // null.
    line["sequence"] = sequence_of({"first_actor_betting_in_round", "any", "any"},
                                   {guard({"call", "check"}), guard(json::array(), true)}, {3, 1},
                                   guard({"draw", "fold"}));
    const json clean = ls::normalize_line(line);

    EXPECT_EQ(clean["schema_version"], 7);
    EXPECT_EQ(clean["sequence"], sequence_of({"first_actor_betting_in_round", "any", "any"},
                                             {guard({"check", "call"}), guard(json::array(), true)}, {1, 3},
                                             guard({"fold", "draw"})));
    // Everything but the sequence is the clean bound-opponent line.
    json base = qm::prior_bound_opponents::normalize_line(ls::base_line(line));
    // Putting back the version and the sequence has to give exactly the clean line, which shows
    // that the sequence layer changes nothing else in it.
    base["schema_version"] = 7;
    base["sequence"] = clean["sequence"];
    EXPECT_EQ(clean, base);
    EXPECT_EQ(clean["bindings"][0]["role"], "alpha");
    // Normalising twice must change nothing, otherwise one line could be stored in two forms.
    EXPECT_EQ(ls::normalize_line(clean), clean);

    const json stripped = ls::base_line(clean);
    EXPECT_EQ(stripped["schema_version"], 6);
    EXPECT_FALSE(stripped.contains("sequence"));
    EXPECT_TRUE(clean.contains("sequence"));  // a copy, not an edit
}

// Three separate checks, each differing from the base line in one point at most. The plain line
// has no money clause, the recorded basis and no checked-through round, so it needs no ledger. One
// checked round or the retained-price basis is enough to need it.
TEST(SequenceLine, MoneyIsNeededByTheBaseLineOrACheckedThroughRound) {
    const json plain = ls::normalize_line(line7());
    EXPECT_FALSE(ls::needs_money(plain));
    json checked = line7();
    checked["sequence"]["checked_through_rounds"] = {2};
    EXPECT_TRUE(ls::needs_money(ls::normalize_line(checked)));
    json retained = line7();
    retained["actor_basis"] = "causal_retained_price_v1";
    EXPECT_TRUE(ls::needs_money(ls::normalize_line(retained)));
}

TEST(SequenceLine, AuthoringCopiesConvertEveryEarlierSchema) {
    // Made for lines of two betting steps: two occurrences, one gap. The choices stand in the
    // wrong order so that the copy also has to sort them.
    const json sequence = sequence_of({"any", "last_actor_betting_in_round"}, {guard({"raise", "call"})}, {1});
    const json steps = {betting_step("opponent_1", 0, {"raise"}),
                        betting_step("self", 0, {"call"}, "positive", "opponent_1")};
    const json plain = qm::testing::prior_line(steps, {"later"}, {qm::testing::binding("opponent_1", "live_at_anchor")});
    // Schema 3 is derived from the plain line by adding what schema 1 lacks: a classifier,
    // bindings with basis and relation, and a holding and occurrence on each step.
    json roles = plain;
    roles["schema_version"] = 3;
    roles["holding_classifier"] = nullptr;
    roles["bindings"] = {{{"role", "opponent_1"}, {"basis", "opening_first_raiser"}, {"anchor_relation", "prior"}}};
    for (json& step : roles["steps"]) {
        step["holding"] = nullptr;
        step["occurrence"] = "first_actor_betting_in_round";
    }
    // Schema 4 names its basis in wager_basis. The copy must move that value to actor_basis and
    // drop the old member.
    json retained = roles;
    retained["schema_version"] = 4;
    retained["wager_basis"] = "causal_retained_price_v1";
    // line7 has three steps, so it is cut to two to fit the shared sequence. Its own sequence
    // differs from the one passed in, which shows that the copy replaces it.
    json already = line7();
    already["steps"] = {with(with(betting_step("villain", 0, {"raise"}), "/holding"_json_pointer, nullptr),
                             "/occurrence"_json_pointer, "any"),
                        with(with(betting_step("self", 0, {"call"}), "/holding"_json_pointer, nullptr),
                             "/occurrence"_json_pointer, "any")};
    already["gaps"] = {"later"};
    already["sequence"] = sequence_of({"any", "any"}, {guard()});

    // A step's own occurrence and the sequence's occurrences are separate fields. Schema 1 has
    // none on its steps and gets "any"; schema 3 keeps "first_actor_betting_in_round" even though
    // the sequence says "any" for the same step. The old "live_at_anchor" binding becomes basis
    // "prior_opponent" with relation "live".
    const struct {
        const char* name;
        json line;
        json binding;      // the copy's only binding
        json occurrence;   // the copy's first step occurrence
        std::string actor_basis;
    } cases[] = {
        {"schema 1", plain, {{"role", "opponent_1"}, {"basis", "prior_opponent"}, {"anchor_relation", "live"}}, "any",
         "recorded_actor_v3"},
        {"schema 3", roles, roles["bindings"][0], "first_actor_betting_in_round", "recorded_actor_v3"},
        {"schema 4", retained, roles["bindings"][0], "first_actor_betting_in_round", "causal_retained_price_v1"},
        {"schema 7", already, line7()["bindings"][0], "any", "recorded_actor_v3"},
    };
    for (const auto& c : cases) {
        const json copy = ls::copy_with_sequence(c.line, sequence);
        EXPECT_EQ(copy["schema_version"], 7) << c.name;
        EXPECT_EQ(copy["bindings"], json::array({c.binding})) << c.name;
        EXPECT_EQ(copy["steps"][0]["occurrence"], c.occurrence) << c.name;
        EXPECT_EQ(copy["steps"][0]["holding"], nullptr) << c.name;
        EXPECT_EQ(copy["actor_basis"], c.actor_basis) << c.name;
        EXPECT_FALSE(copy.contains("wager_basis")) << c.name;
        EXPECT_EQ(copy["sequence"], sequence_of({"any", "last_actor_betting_in_round"}, {guard({"call", "raise"})}, {1}))
            << c.name;
        // The copy is already in clean form, so it can be stored without another pass.
        EXPECT_EQ(ls::normalize_line(copy), copy) << c.name;
    }
    // Opponent roles keep their names through the copy.
    EXPECT_EQ(ls::copy_with_sequence(plain, sequence)["steps"][1]["facing_actor"], "opponent_1");

    // Catches AnalyticsError alone; another exception escapes and fails the test. The cases run
    // from an unsuitable line, through a sequence that does not fit its steps, to a line without
    // steps, which the base line's own step rule refuses.
    const auto refusal = [&](const json& line, const json& with_sequence) {
        try {
            ls::copy_with_sequence(line, with_sequence);
            return std::string("ok");
        } catch (const qm::core::AnalyticsError& error) {
            return std::string(error.what());
        }
    };
    EXPECT_EQ(refusal(nullptr, sequence), AUTHORING);
    EXPECT_EQ(refusal(with(plain, "/family"_json_pointer, "draw_community"), sequence), AUTHORING);
    EXPECT_EQ(refusal(plain, with(sequence, "/occurrences"_json_pointer, {"any"})), OCCURRENCE);
    EXPECT_EQ(refusal(with(plain, "/steps"_json_pointer, json::array()), sequence),
              "Choose 1\u20136 prefix steps and explicit bounded gaps");
}

TEST(SequenceLine, SemanticsExplainsOnlyAValidLine) {
    const json record = ls::semantics(line7());
    // Collected into a set, so the member names are compared exactly and their order is left open.
    std::set<std::string> members;
    for (const auto& [name, value] : record.items()) members.insert(name);
    const std::set<std::string> expected = {"schema_version", "counting_unit", "opportunity", "hit",
                                            "intervening_basis", "no_raise_basis", "checked_through_basis",
                                            "exclusions"};
    EXPECT_EQ(members, expected);
    EXPECT_EQ(record["counting_unit"], "original qualifying anchor decision");
    EXPECT_EQ(record["exclusions"].size(), 4u);
    // An empty gap list for three steps is invalid, so the explanation must throw and not describe
    // a line that could never be compiled.
    EXPECT_THROW(ls::semantics(with(line7(), "/sequence/gaps"_json_pointer, json::array())), qm::core::AnalyticsError);
}

}  // namespace sequence_record_test
