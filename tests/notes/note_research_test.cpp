// The Research question a read keeps, note schemas 1 to 12: each schema's
// closed member set, the checks in their order, the byte bound of the
// captured-opponent schemas and the clean record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/notes/note_research.hpp"
#include "prior_lines/prior_line_lines.hpp"
#include "support/error_text.hpp"
#include "support/opponent_group_captures.hpp"

namespace note_research_test {

using nlohmann::json;
using qm::note_research::normalize_research_context;
using qm::testing::error_text;

// Used by both the holding group and CAUSAL, so the schema 6 case that combines them names one and
// the same bucket.
const std::string PAIR_OF_KINGS = "Pair \u00b7 K";

// The pin is asked from the classifier and not spelled out, so a row that carries it is decided by
// the rule under test and not by an outdated literal.
json draw_pin() { return qm::holding_composition::pin_for("draw", "five_card_draw", "legacy.five_card_draw.v1"); }

// An earlier opponent raised and the subject called (prior-line schema 1).
json line1() {
    using namespace qm::testing;
    return prior_line({betting_step("opponent_1", 0, {"raise"}), betting_step("self", 0, {"call"}, "positive", "opponent_1")},
                      {"later"}, {binding("opponent_1", "prior_opponent")});
}

// Bob's captured group raised first before the anchor (prior-line schema 5).
json line5() { return qm::testing::opening_raiser_line(qm::testing::capture("regs", {{"PokerStars", "Bob"}})); }

// extra is laid over the defaults with json::update: a key already there is replaced whole, a new
// one is added. A null in extra stays as a member with a null value, so it cannot leave a member
// out; the schema 4 row with a null prior line depends on that.
json selection(int schema, json extra = json::object()) {
    json out = {{"schema_version", schema}, {"population", "hits"},   {"decision", "betting"},
                {"facing", "any"},          {"opponent", "any"},      {"opponent_basis", "aggressor"},
                {"round", ""},              {"dimension", "holding"}, {"bucket", nullptr},
                {"constraints", json::array()}};
    out.update(extra);
    return out;
}

// The game is the same family, variant and ruleset that draw_pin asks for; change both together.
json predicate() {
    return {{"schema_version", 1},
            {"contract", qm::holding_predicates::contract_pin()},
            {"game", {{"family", "draw"}, {"variant", "five_card_draw"}, {"ruleset_id", "legacy.five_card_draw.v1"}}},
            {"predicate", {{"op", "pattern"}, {"mode", "contains"}, {"suit_mode", "literal"}, {"cards", {"Ah"}}}}};
}

// json::array is spelled out because a bare brace list with one element may be taken as that
// element and not as a list around it.
const json CAUSAL = json::array({{{"dimension", "holding_composition_v1"}, {"bucket", PAIR_OF_KINGS}}});

// A row may break more than one rule, and the expected text then fixes which check answers first.
// The schema 6 row with classifier and group also sits on a schema 1 line, yet the refusal is
// about combining the two, so that check precedes the prior-line one.
TEST(NoteResearchSelections, EachSchemaKeepsItsOwnMembersAndChecks) {
    // Expected for ranges on schema 1, for the number 13 and for true as the schema: a JSON
    // boolean does not pass as the integer 1.
    const std::string complete = "Statistic research notes require the complete versioned selection";
    const std::string prior_schema = "Earlier holding selections require note schema 6; prior note schemas retain prior-line 1";
    const json group = {{"schema_version", 1}, {"name", "Kings"}, {"holding_classifier", draw_pin()},
                        {"buckets", {PAIR_OF_KINGS}}};
    struct Case {
        const char* label;
        json value;
        std::string outcome;  // "ok" or the refusal
    };
    // The text does not always name the schema that was sent: schema 10 over a schema 5 line
    // answers with the words of note 9. Under schema 12, base 0, base 12 and a missing predicate
    // share one refusal.
    const std::vector<Case> cases = {
        {"schema 1 with size ranges", selection(1, {{"numeric_constraints", json::array()}}), complete},
        {"schema 3 with empty ranges", selection(3, {{"prior_line", line1()}, {"numeric_constraints", json::array()}}),
         "ok"},
        {"schema 2 without ranges", selection(2, {{"numeric_constraints", json::array()}}),
         "Schema-2 research notes require nonempty literal numeric constraints"},
        {"schema 5 with a causal intersection", selection(5, {{"holding_group", group}, {"constraints", CAUSAL}}),
         "Causal holding research notes require their versioned classifier pin"},
        {"schema 4 without a prior line", selection(4, {{"holding_classifier", draw_pin()}, {"constraints", CAUSAL}}),
         "ok"},
        {"schema 4 with a null prior line",
         selection(4, {{"holding_classifier", draw_pin()}, {"constraints", CAUSAL}, {"prior_line", nullptr}}),
         "Prior-line research notes require an explicit prefix"},
        {"schema 6 over a schema-1 line", selection(6, {{"prior_line", line1()}}), prior_schema},
        {"schema 6 with classifier and group",
         selection(6, {{"prior_line", line1()}, {"holding_classifier", draw_pin()}, {"holding_group", group},
                       {"constraints", CAUSAL}}),
         "A root holding group cannot combine with a singleton holding condition"},
        {"schema 9 over a schema-1 line", selection(9, {{"prior_line", line1()}}),
         "Note 9 requires an explicit captured opponent prior-line 5"},
        {"schema 9 with an extra member", selection(9, {{"prior_line", line5()}, {"limit", 5}}),
         "Note 9 requires the complete closed research selection"},
        {"schema 9 over a captured line", selection(9, {{"prior_line", line5()}}), "ok"},
        {"schema 10 over a schema-5 line", selection(10, {{"prior_line", line5()}}),
         "Note 9 requires an explicit captured opponent prior-line 5"},
        {"a check decision", selection(1, {{"decision", "check"}}), "Unknown statistic research note selector"},
        {"a position basis", selection(1, {{"opponent_basis", "position"}}), "Unknown statistic research note selector"},
        {"an unknown dimension", selection(1, {{"dimension", "colour"}}), "Unknown statistic research note dimension"},
        {"an empty bucket", selection(1, {{"bucket", ""}}), "Research note bucket must be exact bounded text"},
        {"schema 13", selection(13), complete},
        {"a boolean schema", selection(1, {{"schema_version", true}}), complete},
        {"schema 12 over base 12", selection(12, {{"base_schema_version", 12}, {"holding_predicate", predicate()}}),
         "Precise holding notes require one copied note schema and predicate"},
        {"schema 12 over base 0", selection(12, {{"base_schema_version", 0}, {"holding_predicate", predicate()}}),
         "Precise holding notes require one copied note schema and predicate"},
        {"schema 12 without a predicate", selection(12, {{"base_schema_version", 1}}),
         "Precise holding notes require one copied note schema and predicate"},
    };
    for (const Case& c : cases) {
        // error_text yields "(no error)" when the call returns, which the next step turns into the
        // table's "ok".
        const std::string got = error_text([&] { normalize_research_context(c.value); });
        EXPECT_EQ(got == "(no error)" ? "ok" : got, c.outcome) << c.label;
    }
}

TEST(NoteResearchSelections, TheCleanRecordReadsRoundsSortsIntersectionsAndDropsEmptyRanges) {
    // The lambda returns by value, so the round is copied out before the temporary record it is
    // read from goes away.
    const auto round_of = [](const json& round) { return normalize_research_context(selection(1, {{"round", round}}))["round"]; };
    // Text and number come out as the number 2, and the empty text and null both come out as empty
    // text, so each meaning has one stored form.
    EXPECT_EQ(round_of("2"), 2);
    EXPECT_EQ(round_of(2), 2);
    EXPECT_EQ(round_of(""), "");
    EXPECT_EQ(round_of(nullptr), "");
    // Only the subject of the refusal is pinned. An accepted round 4 would fail here as well,
    // since "(no error)" does not contain it.
    EXPECT_NE(error_text([] { normalize_research_context(selection(1, {{"round", 4}})); }).find("Research round"),
              std::string::npos);

    // Given in reverse order of dimension name, so keeping the input order would fail the checks
    // below.
    const json unsorted = {{{"dimension", "round_label"}, {"bucket", "Draw 1"}}, {{"dimension", "action"}, {"bucket", "raise"}}};
    const json sorted = normalize_research_context(selection(1, {{"constraints", unsorted}}))["constraints"];
    // Asserted because indexing a const json array past its end is undefined behaviour.
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0]["dimension"], "action");
    EXPECT_EQ(sorted[1]["dimension"], "round_label");

    const json three = normalize_research_context(
        selection(3, {{"prior_line", line1()}, {"numeric_constraints", json::array()}}));
    // Schema 3 accepts the empty range list, but the record must not carry it on.
    EXPECT_FALSE(three.contains("numeric_constraints"));
    EXPECT_EQ(three["prior_line"], qm::prior_lines::normalize(line1()));
    // Only the question's members: nothing of the input survives unread.
    for (const auto& item : three.items()) {
        // Only the keys of this selection count: the ten defaults and prior_line. The value 1 is
        // never normalized.
        EXPECT_TRUE(selection(3, {{"prior_line", 1}}).contains(item.key())) << item.key();
    }
}

TEST(NoteResearchSelections, PreciseHoldingNotesWrapTheirBaseSchemaAndKeepItsBound) {
    const json precise = normalize_research_context(
        selection(12, {{"base_schema_version", 9}, {"holding_predicate", predicate()}, {"prior_line", line5()}}));
    EXPECT_EQ(precise["schema_version"], 12);
    EXPECT_EQ(precise["base_schema_version"], 9);
    EXPECT_EQ(precise["holding_predicate"], qm::holding_predicates::normalize(predicate()));
    EXPECT_EQ(precise["prior_line"]["schema_version"], 5);
    // For a schema 12 record research_version answers with the base schema, not with the 12 that
    // wraps it.
    EXPECT_EQ(qm::note_research::research_version(precise), 9);

    // The base's own rules apply: a schema-9 base over a schema-1 line.
    EXPECT_EQ(error_text([] {
                  normalize_research_context(selection(
                      12, {{"base_schema_version", 9}, {"holding_predicate", predicate()}, {"prior_line", line1()}}));
              }),
              "Note 9 requires an explicit captured opponent prior-line 5");
    // A captured-opponent selection over the bound, as schema 9 and as the
    // base of schema 12.
    json large = selection(9, {{"prior_line", line5()}, {"bucket", std::string(1048576, 'b')}});
    // The bucket alone fills the 1048576 bytes, one per ASCII letter, so the other members push
    // the selection over the bound. The size is reported, and nothing about the bucket's own text.
    EXPECT_EQ(error_text([&] { normalize_research_context(large); }), "Note 9 selection exceeds 1048576 UTF-8 bytes");
    // The same oversized selection is now wrapped in place, and the refusal still speaks of note 9
    // because the base sets the bound.
    large["schema_version"] = 12;
    large["base_schema_version"] = 9;
    large["holding_predicate"] = predicate();
    EXPECT_EQ(error_text([&] { normalize_research_context(large); }), "Note 9 selection exceeds 1048576 UTF-8 bytes");
    // normalize_selection is called directly here, and schema 8 is refused although its members
    // are the plain defaults.
    EXPECT_EQ(error_text([] { qm::note_research::normalize_selection(selection(8)); }),
              "Opponent research notes require explicit selection 9");
}

}  // namespace note_research_test
