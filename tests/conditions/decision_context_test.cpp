// The decision-context record: the certified participant bases (assembled
// from the statistic providers' own id lists, so a provider that gains or
// loses an id would silently widen or narrow what may pin a participant
// context), the clean record of schemas 1 to 8, and the checks of a whole
// definition against its context.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/conditions/root_holding_predicate.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace {

// The total and the per-kind counts are held together: 6 + 2 + 2 + 2 + 16 + 48 + 4 + 3 = 83. The
// total alone would miss a revision that moved from one kind to another, and the kinds show which
// provider's list changed.
TEST(DecisionContextConstants, CertifiedBasesAreTheEightyThreeBuiltInRevisions) {
    const auto& table = qm::decision_context::certified();
    EXPECT_EQ(table.size(), 83u);
    std::map<std::string, int> per_kind;
    // A kind seen for the first time starts at zero in the map, so a kind that is not in the
    // expected table also shows up as a difference.
    for (const auto& [key, kind] : table) ++per_kind[kind];
    const std::map<std::string, int> expected = {
        {"continuation", 6}, {"rfi", 2},          {"raise", 2},         {"recorded_raise", 2},
        {"opening_extension", 16}, {"blind_opening", 48}, {"core_opening", 4}, {"legacy_opening", 3}};
    EXPECT_EQ(per_kind, expected);

    using nlohmann::json;
    // The id and version are JSON values rather than C++ ones so that a boolean or a fractional
    // version can reach the lookup unconverted. An empty kind means the pair is not certified.
    struct Case {
        json id, version;
        std::optional<std::string> kind;
    };
    // JSON comparison treats 1 and 1.0 as equal, so the lookup has to check the type of the
    // version as well as its value: `vpip` is certified at 1 but not at 1.0 or true. Certification
    // also goes by revision, as `three_bet` shows: version 3 has a kind and version 1 has none.
    const Case cases[] = {
        {"squeeze", 2, "opening_extension"}, {"squeeze", 1, "opening_extension"},
        {"three_bet", 3, "recorded_raise"},  {"three_bet", 1, std::nullopt},
        {"bvb_hu_sb_open", 1, "blind_opening"}, {"bvb_folded_sb_open", 1, "blind_opening"},
        {"vpip", true, std::nullopt},         {"vpip", 1.0, std::nullopt},
        {"vpip", 1, "core_opening"},          {"fold_three_bet", 1, "legacy_opening"},
    };
    // EXPECT keeps the loop going after a mismatch, so one run reports each failing pair with its
    // id and version.
    for (const Case& c : cases)
        EXPECT_EQ(qm::decision_context::certified_kind(c.id, c.version), c.kind) << c.id << " " << c.version;
}

// The two predicates differ on `holding_composition_v1`: it is causal but not a plain dimension.
// Records whose schema does not admit composition depend on that difference to refuse it.
TEST(DecisionContextConstants, DimensionSets) {
    using namespace qm::decision_context;
    EXPECT_TRUE(is_dimension("opponent_count"));
    EXPECT_FALSE(is_dimension("holding_composition_v1"));
    EXPECT_TRUE(is_causal_dimension("holding_composition_v1"));
    // The label is looked up by position, so inserting or reordering entries before index 3 breaks
    // this check. The apostrophe is the typographic U+2019, not the ASCII one.
    EXPECT_EQ(DIMENSIONS[3].label, "Opponents\u2019 prior draws");
}

}  // namespace

namespace {

using nlohmann::json;
namespace dc = qm::decision_context;

const std::string PAIR_K = "Pair \u00b7 K";

// The message of the AnalyticsError `body` raises; another kind is marked.
std::string refusal(const std::function<void()>& body) {
    // Handlers are tried in order, so the AnalyticsError one stands first; the general handler
    // would otherwise take an exception derived from both and mark it as the wrong kind.
    try {
        body();
    } catch (const qm::core::AnalyticsError& error) {
        return error.what();
    } catch (const std::exception& error) {
        // The prefix makes a case fail when the right text arrives in the wrong exception type,
        // which a comparison of messages alone would let through.
        return std::string("not an AnalyticsError: ") + error.what();
    }
    // `expect_cases` and the definition tests translate an empty expected message into this same
    // text, so the two spellings have to stay equal.
    return "(accepted)";
}

// The ruleset id is built from the variant, so the default gives `legacy.five_card_draw.v1` and
// `pin("badugi")` gives `legacy.badugi.v1`. Two pins for different variants therefore differ in
// more than one member.
json pin(const char* variant = "five_card_draw") {
    return qm::holding_composition::pin_for("draw", variant, std::string("legacy.") + variant + ".v1");
}

// The id and version must name an existing built-in revision, because the lookup result is
// dereferenced unchecked. The hash is taken from the catalogue's current body, so these anchors
// stay valid when a built-in definition changes.
json anchor_of(const char* id, int64_t version) {
    const json body = *qm::statistic_catalogue::builtin_revision(id, version);
    // The contract version is 2 for `vpip` and 1 for other ids, which fits `rfi`. It does not fit
    // `steal`, whose report carries 3, so extend this choice before anchoring to such a base. The
    // id is wrapped in a string so that characters are compared, not pointers.
    return {{"base_id", id},
            {"base_version", version},
            {"definition_hash", qm::hud_manifest::canonical_hash(body)},
            {"contract_version", id == std::string("vpip") ? 2 : 1}};
}

// The labels are not checked here, which lets a test build a group with an impossible bucket. The
// classifier is the five-card-draw pin; a group for another game has to replace it, as the
// prior-line definition test does with `with`.
json group_of(std::vector<std::string> labels, const char* name = "Kings") {
    return {{"schema_version", 1}, {"name", name}, {"holding_classifier", pin()}, {"buckets", labels}};
}

// The record is taken by value, so the edit lands on a copy and a shared fixture stays as it was.
// An existing member is replaced and a missing one is added.
json with(json value, const char* key, const json& replacement) {
    value[key] = replacement;
    return value;
}

// This yields an object, so wrapping one or more of them in braces gives a JSON array of
// constraints. An empty list has to be written `json::array()`, since empty braces do not produce
// an array.
json constraint(const char* dimension, const std::string& bucket) {
    return {{"dimension", dimension}, {"bucket", bucket}};
}

// Hands prior lines back as they came, as the prior-line subsystem would
// once it is installed; the record's own checks are what is under test.
struct EchoPriorLines : qm::opponent_group_consumers::PriorLines {
    std::vector<json> dependencies(const std::vector<json>&) override { return {}; }
    qm::opponent_group_consumers::ResolvedGroups preflight(qm::core::Connection&, const std::vector<json>&,
                                                           const std::optional<std::string>&, bool) override {
        return {};
    }
    json assert_current(qm::core::Connection&, const qm::opponent_group_consumers::ResolvedGroups&) override {
        return nullptr;
    }
    json receipt(const std::vector<json>&) override { return nullptr; }
    // The flag is ignored and no shape is refused, so a line with an odd schema or round gets past
    // this step and whatever refusal follows comes from the record.
    json normalize(const json& value, bool) override { return value; }
    std::string causal_wager_generation(qm::core::Connection&) override { return {}; }
};

// Installs the echo for the lifetime of one object and then puts back what was there before, so a
// test that needs prior lines to be missing is not affected by the tests run before it.
struct EchoInstalled {
    // Members are built in declaration order, so this one must stay above `previous`, whose
    // initialiser hands out its address.
    EchoPriorLines echo;
    qm::opponent_group_consumers::PriorLines* previous = qm::opponent_group_consumers::install_prior_lines(&echo);
    // A destructor body runs before the members are destroyed, so the installed pointer is
    // replaced while `echo` still exists.
    ~EchoInstalled() { qm::opponent_group_consumers::install_prior_lines(previous); }
};

// The defaults give a line with one self draw step in round 1 of the `draw` family. Only the
// schema number, the pin and the round vary, which are the parts the record compares with its own
// schema, root pin and game.
json line(int64_t schema, std::optional<json> classifier = std::nullopt, int64_t round = 1) {
    json out = {{"schema_version", schema},
                {"family", "draw"},
                {"steps", json::array({{{"mode", "draw"}, {"actor", "self"}, {"round", round}}})}};
    // Without a classifier the member is left out rather than set to null, so the record sees a
    // line that carries no pin.
    if (classifier) out["holding_classifier"] = *classifier;
    return out;
}

struct NormalizeCase {
    const char* what;
    json value;
    std::string message;  // empty: accepted
};

// An empty message stands for acceptance. Cases run independently and a failure is reported with
// its `what` text, so that text should tell similar records apart.
void expect_cases(const std::vector<NormalizeCase>& cases) {
    for (const NormalizeCase& c : cases) {
        // The clean record is thrown away here; these tables test only whether a record is
        // accepted and with which message it is refused. The form of accepted records is tested
        // separately.
        const std::string got = refusal([&] { dc::normalize(c.value); });
        EXPECT_EQ(got, c.message.empty() ? "(accepted)" : c.message) << c.what;
    }
}

// This test runs with no prior-line subsystem installed, which is why the schema-4 record with a
// line expects the "not available" refusal. The schema-7 and schema-8 cases carry a line too and
// still expect messages about the root holding, so the root is checked before the line is handed
// over.
TEST(DecisionContextRecord, EachStepRefusesWithItsOwnMessage) {
    const json held = constraint("holding", "Pair");
    const json composition = constraint("holding_composition_v1", PAIR_K);
    // One message covers three faults: more than nine constraints, a `constraints` member that is
    // not a list, and an empty list in schema 1, which has nothing else to carry a condition.
    const std::string too_many_9 = "Choose up to 9 causal decision-context conditions";
    // Any fault inside a single constraint gets this text: an unknown or repeated dimension, an
    // extra member, a bad label, or composition in a schema that does not admit it.
    const std::string bad_item = "Decision context requires unique causal dimensions and exact bounded labels";
    const std::string unsupported = "Unsupported decision context schema or fields";
    // One constraint for each causal dimension, composition included. Schema 2 does not admit
    // composition, yet the expected refusal is the one about the count, so the count has to be
    // checked before the items.
    json ten = json::array();
    // The temporary string lives until the end of the full expression, long enough for
    // `constraint` to copy the characters into JSON.
    for (const auto& d : dc::CAUSAL_DIMENSIONS) ten.push_back(constraint(std::string(d.id).c_str(), "x"));
    json eleven = ten;
    // `holding` is now present twice, but the schema-5 case still expects the limit of 10 to be
    // reported, so the count also comes before the check for repeats.
    eleven.push_back(constraint("holding", "y"));
    // Most records are sound apart from the named fault, so a message points at one rule. Edges
    // are tested from both sides where it matters: a bucket of 2000 characters is accepted and one
    // of 2001 is refused. The version must be a JSON integer, so "1", true and 1.0 are refused as
    // no version at all, while 0 and 15 are refused as unsupported. Schema 5 takes its pin as text
    // or object, schema 7 only as an object.
    const std::vector<NormalizeCase> cases = {
        {"not an object", json::array(), "Decision context requires an explicit schema version"},
        {"text version", {{"schema_version", "1"}, {"constraints", {held}}}, "Decision context requires an explicit schema version"},
        {"boolean version", {{"schema_version", true}, {"constraints", {held}}}, "Decision context requires an explicit schema version"},
        {"fractional version", {{"schema_version", 1.0}, {"constraints", {held}}}, "Decision context requires an explicit schema version"},
        {"schema 0", {{"schema_version", 0}, {"constraints", {held}}}, unsupported},
        // Schemas 13 and 14 reach their own rules, which want their base
        // version and added members.
        {"schema 13 without its base version", {{"schema_version", 13}, {"constraints", {held}}},
         "Holding conditions require explicit context13 and its unchanged base version"},
        {"schema 14 without its base version", {{"schema_version", 14}, {"constraints", {held}}},
         "Root depth requires closed context14 and its unchanged causal base"},
        {"schema 15", {{"schema_version", 15}, {"constraints", {held}}}, unsupported},
        {"anchor in schema 1", {{"schema_version", 1}, {"constraints", {held}}, {"anchor", anchor_of("rfi", 1)}}, unsupported},
        {"group in schema 5", {{"schema_version", 5}, {"constraints", {composition}}, {"holding_group", group_of({PAIR_K})}}, unsupported},
        {"no constraints member", {{"schema_version", 2}, {"opponent", {{"basis", "live"}, {"selection", "hero"}}}}, unsupported},
        {"schema 1 with none", {{"schema_version", 1}, {"constraints", json::array()}}, too_many_9},
        {"constraints not a list", {{"schema_version", 2}, {"constraints", held}}, too_many_9},
        {"ten in schema 2", {{"schema_version", 2}, {"constraints", ten}}, too_many_9},
        {"eleven in schema 5", {{"schema_version", 5}, {"constraints", eleven}, {"holding_classifier", pin()}},
         "Choose up to 10 causal decision-context conditions"},
        {"composition in schema 1", {{"schema_version", 1}, {"constraints", {composition}}}, bad_item},
        {"composition in schema 6", {{"schema_version", 6}, {"constraints", {composition}}, {"holding_group", group_of({PAIR_K})}}, bad_item},
        {"repeated dimension", {{"schema_version", 1}, {"constraints", {held, constraint("holding", "Two pair")}}}, bad_item},
        {"extra item member", {{"schema_version", 1}, {"constraints", {{{"dimension", "holding"}, {"bucket", "x"}, {"x", 1}}}}}, bad_item},
        {"empty bucket", {{"schema_version", 1}, {"constraints", {constraint("holding", "")}}}, bad_item},
        {"bucket with DEL", {{"schema_version", 1}, {"constraints", {constraint("holding", "a\x7f")}}}, bad_item},
        {"bucket with C1 control", {{"schema_version", 1}, {"constraints", {constraint("holding", "a\u0085")}}}, bad_item},
        {"bucket of 2001", {{"schema_version", 1}, {"constraints", {constraint("holding", std::string(2001, 'a'))}}}, bad_item},
        {"bucket of 2000", {{"schema_version", 1}, {"constraints", {constraint("holding", std::string(2000, 'a'))}}}, ""},
        {"unknown dimension", {{"schema_version", 1}, {"constraints", {constraint("colour", "x")}}}, bad_item},
        {"schema 5 without composition", {{"schema_version", 5}, {"constraints", {held}}, {"holding_classifier", pin()}},
         "Schema-5 context requires a known holding-composition condition"},
        {"schema 5 unclassified bucket",
         {{"schema_version", 5}, {"constraints", {constraint("holding_composition_v1", "Unclassified \u00b7 unavailable")}}, {"holding_classifier", pin()}},
         "Unknown or partial holdings cannot define a causal composition bucket"},
        {"schema 5 label of another game",
         {{"schema_version", 5}, {"constraints", {composition}}, {"holding_classifier", pin("deuce_single")}},
         "Unknown or partial holdings cannot define a causal composition bucket"},
        {"schema 5 wrong pin",
         {{"schema_version", 5}, {"constraints", {composition}}, {"holding_classifier", {{"id", "x"}}}},
         "Choose the exact supported pure-draw holding classifier contract"},
        {"schema 5 pin as text", {{"schema_version", 5}, {"constraints", {composition}}, {"holding_classifier", pin().dump()}}, ""},
        {"schema 7 pin as text",
         {{"schema_version", 7}, {"constraints", {composition}}, {"holding_classifier", pin().dump()}, {"prior_line", line(2)}},
         "Schema-7 holding classifier must be an exact object"},
        {"schema 7 composition without pin", {{"schema_version", 7}, {"constraints", {composition}}, {"prior_line", line(2)}},
         "Schema-7 root holding requires either a pinned singleton or a named group"},
        {"schema 8 with pin and group",
         {{"schema_version", 8}, {"constraints", {composition}}, {"holding_classifier", pin()}, {"holding_group", group_of({PAIR_K})}, {"prior_line", line(3)}},
         "Schema-7 root holding requires either a pinned singleton or a named group"},
        {"schema 6 bad group", {{"schema_version", 6}, {"constraints", json::array()}, {"holding_group", group_of({"Pair \u00b7 Z"})}},
         "Choose 1 to 64 complete known holding buckets for the exact game"},
        {"schema 6 group as text", {{"schema_version", 6}, {"constraints", json::array()}, {"holding_group", group_of({PAIR_K}).dump()}},
         "Holding group requires one closed object"},
        {"schema 3 without literals", {{"schema_version", 3}, {"constraints", {held}}},
         "Schema-3 context requires nonempty literal numeric sizing constraints"},
        {"schema 4 without line", {{"schema_version", 4}, {"constraints", {held}}}, "Schema-4 context requires an explicit causal prior line"},
        {"schema 4 line before prior lines exist", {{"schema_version", 4}, {"constraints", {held}}, {"prior_line", line(1)}},
         "Prior-line conditions are not available in this build"},
        {"anchor of an uncertified base",
         {{"schema_version", 2}, {"constraints", {held}}, {"anchor", with(anchor_of("rfi", 1), "base_id", "wtsd")}},
         "Choose a supported pinned participant opportunity anchor"},
        {"anchor with a wrong contract",
         {{"schema_version", 2}, {"constraints", {held}}, {"anchor", with(anchor_of("rfi", 1), "contract_version", 2)}},
         "Choose a supported pinned participant opportunity anchor"},
        {"anchor with an upper-case hash",
         {{"schema_version", 2}, {"constraints", {held}}, {"anchor", with(anchor_of("rfi", 1), "definition_hash", std::string(64, 'A'))}},
         "Choose a supported pinned participant opportunity anchor"},
        {"opponent with an unknown basis", {{"schema_version", 2}, {"constraints", {held}}, {"opponent", {{"basis", "first"}, {"selection", "hero"}}}},
         "Opponent context needs an explicit aggressor/live basis and hero/other selection"},
        {"opponent without selection", {{"schema_version", 2}, {"constraints", {held}}, {"opponent", {{"basis", "live"}}}},
         "Opponent context needs an explicit aggressor/live basis and hero/other selection"},
        {"selection round 4", {{"schema_version", 2}, {"constraints", {held}}, {"selection", {{"round", 4}}}},
         "Anchor selection requires recorded round/decision/facing restrictions"},
        {"selection round true", {{"schema_version", 2}, {"constraints", {held}}, {"selection", {{"round", true}}}},
         "Anchor selection requires recorded round/decision/facing restrictions"},
        {"selection with another member", {{"schema_version", 2}, {"constraints", {held}}, {"selection", {{"street", 1}}}},
         "Anchor selection requires recorded round/decision/facing restrictions"},
        {"anchor alone", {{"schema_version", 2}, {"constraints", json::array()}, {"anchor", anchor_of("rfi", 1)}},
         "Choose a causal condition, opponent or anchor-event selection"},
        {"anchor and an empty selection", {{"schema_version", 2}, {"constraints", json::array()}, {"anchor", anchor_of("rfi", 1)}, {"selection", json::object()}},
         "Choose a causal condition, opponent or anchor-event selection"},
        {"anchor and a selection",
         {{"schema_version", 2}, {"constraints", json::array()}, {"anchor", anchor_of("rfi", 1)}, {"selection", {{"decision", "betting"}}}}, ""},
        {"classifier pin alone", {{"schema_version", 5}, {"constraints", json::array()}, {"holding_classifier", pin()}},
         "Schema-5 context requires a known holding-composition condition"},
    };
    expect_cases(cases);
    // A malformed literal is refused as this record's kind with the literal
    // normaliser's own text.
    const json literals = {{{"field", "colour"}, {"lower_bps", 0}, {"upper_bps", nullptr}}};
    // The expected text is taken from the literal normaliser itself, so rewording its message does
    // not break this test; only a failure to pass the message on does.
    std::string own;
    try {
        qm::numeric_sizing::normalize_numeric_constraints(literals);
    } catch (const qm::core::ValueError& error) {
        own = error.what();
    }
    // Without a captured message there is nothing to compare, so the test ends here if the
    // normaliser accepted the literal, rather than blaming the record for it.
    ASSERT_FALSE(own.empty());
    // `refusal` would add its marker if the ValueError came through unconverted, so equality
    // proves both the text and the exception type.
    EXPECT_EQ(refusal([&] {
                  dc::normalize({{"schema_version", 3}, {"constraints", {held}}, {"numeric_constraints", literals}});
              }),
              own);
}

// Two records with the same meaning must come out identical, because the canonical hash is taken
// over the clean form. Order of constraints and an empty selection carry no meaning and have to
// vanish.
TEST(DecisionContextRecord, CleanRecordIsOneFormPerMeaning) {
    const json a = constraint("opponent_count", "1 opponent");
    const json b = constraint("holding", "Pair");
    const json c = constraint("action_size", "0");
    const json given = {{"schema_version", 2},
                        {"constraints", {a, b, c}},
                        {"selection", json::object()},
                        {"opponent", {{"basis", "aggressor"}, {"selection", "other"}}}};
    json reordered = given;
    // The same three constraints in another order; both forms must normalise to one list.
    reordered["constraints"] = {c, a, b};
    // The empty selection restricts nothing, so leaving it out must give the same record as
    // stating it.
    reordered.erase("selection");
    const json clean = dc::normalize(given);
    EXPECT_EQ(clean, dc::normalize(reordered));
    EXPECT_EQ(qm::hud_manifest::canonical_hash(clean), qm::hud_manifest::canonical_hash(dc::normalize(reordered)));
    // The clean order is `action_size`, `holding`, `opponent_count`, alphabetical by dimension,
    // although the input began with `opponent_count`. Changing this order would change the hash of
    // existing records.
    EXPECT_EQ(clean["constraints"], json({c, b, a}));
    EXPECT_FALSE(clean.contains("selection"));

    // Every kept member, the pin normalised from its text, literals sorted.
    const json numeric = {{{"field", "effective_stack_bb"}, {"lower_bps", 100000}, {"upper_bps", nullptr}},
                          {{"field", "bet_pot_percent"}, {"lower_bps", 5000}, {"upper_bps", 7500}}};
    // The inputs are deliberately out of clean form: the pin is text, the composition comes before
    // `holding`, and the stack literal comes before the pot one. The checks below show each of
    // them put right in one pass.
    const json schema5 = dc::normalize({{"schema_version", 5},
                                        {"constraints", {constraint("holding_composition_v1", PAIR_K), b}},
                                        {"holding_classifier", pin().dump()},
                                        {"numeric_constraints", numeric},
                                        {"anchor", anchor_of("vpip", 1)},
                                        {"selection", {{"round", 0}}}});
    // Comparing with the object form shows that the text was parsed, so a pin given either way
    // leads to the same clean record.
    EXPECT_EQ(schema5["holding_classifier"], pin());
    EXPECT_EQ(schema5["numeric_constraints"][0]["field"], "bet_pot_percent");
    // Index 1 shows the sort: `holding` was given second and now comes first.
    EXPECT_EQ(schema5["constraints"][1]["dimension"], "holding_composition_v1");
    EXPECT_EQ(schema5["anchor"], anchor_of("vpip", 1));
    // Empty literals are not kept in schemas past 3.
    const json schema6 = dc::normalize({{"schema_version", 6},
                                        {"constraints", json::array()},
                                        {"numeric_constraints", json::array()},
                                        {"holding_group", group_of({"Pair \u00b7 A", PAIR_K})}});
    EXPECT_FALSE(schema6.contains("numeric_constraints"));
    EXPECT_EQ(schema6["holding_group"]["buckets"], json({"Pair \u00b7 A", PAIR_K}));
}

// The line's schema is tied to the context's. Schemas 4 to 6 keep to line schema 1, while schema 7
// takes line schema 2 and schema 8 takes line schema 3; the mismatched pairs here get the `copied`
// refusal.
TEST(DecisionContextRecord, PriorLinesOfEachSchema) {
    // It must be a named local. An unnamed temporary would be destroyed at the end of its
    // statement and take the echo out again before the first case ran.
    const EchoInstalled installed;
    const json held = constraint("holding", "Pair");
    const json composition = constraint("holding_composition_v1", PAIR_K);
    const std::string copied =
        "Earlier holding lines require copied context schema 7; existing contexts retain prior-line schema 1";
    // A null line is refused like a missing one. The pins are compared only where the root has
    // one, directly or through its group: a schema-7 record with no root holding accepts a pinned
    // line, but a five-card-draw root refuses a `badugi` line.
    const std::vector<NormalizeCase> cases = {
        {"schema 4 with a schema-1 line", {{"schema_version", 4}, {"constraints", {held}}, {"prior_line", line(1)}}, ""},
        {"schema 4 with a schema-2 line", {{"schema_version", 4}, {"constraints", {held}}, {"prior_line", line(2, pin())}}, copied},
        {"schema 5 with a schema-3 line",
         {{"schema_version", 5}, {"constraints", {composition}}, {"holding_classifier", pin()}, {"prior_line", line(3)}}, copied},
        {"schema 6 with a null line",
         {{"schema_version", 6}, {"constraints", json::array()}, {"holding_group", group_of({PAIR_K})}, {"prior_line", nullptr}},
         "A context prior line requires an explicit causal prior line"},
        {"schema 7 without a line", {{"schema_version", 7}, {"constraints", {held}}},
         "A context prior line requires an explicit causal prior line"},
        {"schema 7 with a schema-1 line", {{"schema_version", 7}, {"constraints", {held}}, {"prior_line", line(1)}}, copied},
        {"schema 7 with neither pin nor group", {{"schema_version", 7}, {"constraints", json::array()}, {"prior_line", line(2, pin())}}, ""},
        {"schema 7 pin differs from the line's",
         {{"schema_version", 7}, {"constraints", {composition}}, {"holding_classifier", pin()}, {"prior_line", line(2, pin("badugi"))}},
         "Root and earlier holding conditions must use the exact same game pin"},
        {"schema 8 group pin differs from the line's",
         {{"schema_version", 8}, {"constraints", json::array()}, {"holding_group", group_of({PAIR_K})}, {"prior_line", line(3, pin("badugi"))}},
         "Root and earlier holding conditions must use the exact same game pin"},
        {"schema 8 group pin equals the line's",
         {{"schema_version", 8}, {"constraints", json::array()}, {"holding_group", group_of({PAIR_K})}, {"prior_line", line(3, pin())}}, ""},
    };
    expect_cases(cases);
}

// Records every line it is asked to normalise and hands it back.
struct RecordingPriorLines : EchoPriorLines {
    // Lines are kept in the order of the calls, so a test can check both how many were normalised
    // and which came first.
    std::vector<json> seen;
    json normalize(const json& value, bool) override {
        seen.push_back(value);
        return value;
    }
};

// A line of a later prior-line schema; the captured-group members only for
// schema 5.
json later_line(int64_t schema, std::optional<json> classifier = std::nullopt) {
    json out = line(schema, std::move(classifier));
    // A context of schema 10 refuses a line that lacks an actor basis or captured groups, so the
    // schema-5 line needs these two members to be accepted.
    if (schema == 5) {
        out["actor_basis"] = "causal_retained_price_v1";
        out["opponent_groups"] = json::array({{{"role", "opponent_1"}}});
    }
    return out;
}

// A schema-7 line that must have `round` checked through.
json checked_through(int64_t round) {
    // Schema 7 is the line schema that context schema 12 takes. The round is wrapped in braces to
    // make a one-element list, so `checked_through(2)` asks for round 2 alone.
    json out = later_line(7);
    out["sequence"] = {{"checked_through_rounds", {round}}};
    return out;
}

// Each composed schema takes one line schema here: 9 takes 4, 10 takes 5, 11 takes 6 and 12 takes
// 7. A schema-7 line is thus incomplete for 11 and accepted for 12.
TEST(DecisionContextRecord, ComposedSchemasCheckTheirRootsAndKeepTheirWholeLine) {
    const EchoInstalled installed;
    const json held = constraint("holding", "Pair");
    const json composition = constraint("holding_composition_v1", PAIR_K);
    const std::string copied =
        "Earlier holding lines require copied context schema 7; existing contexts retain prior-line schema 1";
    const std::string incomplete = "The copied context requires its complete composed prior line";
    // Root members of a composed context follow the older rules, so selection round 4 is refused
    // in schema 10 with the usual selection message. Five-card draw has a single draw, so under
    // its pin a line checked through round 1 fits and one checked through round 2 exceeds the
    // game. With no root pin there is no game to measure against, and round 2 passes.
    const std::vector<NormalizeCase> cases = {
        {"schema 9 with a schema-4 line", {{"schema_version", 9}, {"constraints", {held}}, {"prior_line", line(4)}}, ""},
        {"schema 9 with a schema-1 line", {{"schema_version", 9}, {"constraints", {held}}, {"prior_line", line(1)}}, copied},
        {"schema 9 without a line", {{"schema_version", 9}, {"constraints", {held}}},
         "A context prior line requires an explicit causal prior line"},
        {"schema 9 unknown member", {{"schema_version", 9}, {"constraints", json::array()}, {"prior_line", line(4)}, {"x", 1}},
         "Unsupported decision context schema or fields"},
        {"schema 9 pin and group",
         {{"schema_version", 9}, {"constraints", {composition}}, {"holding_classifier", pin()},
          {"holding_group", group_of({PAIR_K})}, {"prior_line", line(4)}},
         "Schema-7 root holding requires either a pinned singleton or a named group"},
        {"schema 9 root pin differs from the line's",
         {{"schema_version", 9}, {"constraints", {composition}}, {"holding_classifier", pin()}, {"prior_line", line(4, pin("badugi"))}},
         "Root and earlier holding conditions must use the exact same game pin"},
        {"schema 10 with a schema-4 line", {{"schema_version", 10}, {"constraints", {held}}, {"prior_line", line(4)}},
         "Prior-line schema 5 requires pure draw, an explicit actor basis and captured opponent groups"},
        {"schema 10 with its own line", {{"schema_version", 10}, {"constraints", {held}}, {"prior_line", later_line(5)}}, ""},
        {"schema 10 root member checked under schema 9",
         {{"schema_version", 10}, {"constraints", {held}}, {"prior_line", later_line(5)}, {"selection", {{"round", 4}}}},
         "Anchor selection requires recorded round/decision/facing restrictions"},
        {"schema 11 with a schema-7 line", {{"schema_version", 11}, {"constraints", {held}}, {"prior_line", later_line(7)}}, incomplete},
        {"schema 12 with a schema-7 line", {{"schema_version", 12}, {"constraints", {held}}, {"prior_line", later_line(7)}}, ""},
        {"schema 11 without a line", {{"schema_version", 11}, {"constraints", {held}}}, incomplete},
        {"schema 11 with only its line", {{"schema_version", 11}, {"constraints", json::array()}, {"prior_line", later_line(6)}}, ""},
        // A composed line must fit the root pin's game; without a root pin
        // the line is not bounded here.
        {"schema 12 checking round 2 under a single-draw root pin",
         {{"schema_version", 12}, {"constraints", {composition}}, {"holding_classifier", pin()},
          {"prior_line", checked_through(2)}},
         "Composed conditions exceed the pinned pure-draw game"},
        {"schema 12 checking round 1 under a single-draw root pin",
         {{"schema_version", 12}, {"constraints", {composition}}, {"holding_classifier", pin()},
          {"prior_line", checked_through(1)}},
         ""},
        {"schema 12 checking round 2 without a root pin",
         {{"schema_version", 12}, {"constraints", {held}}, {"prior_line", checked_through(2)}}, ""},
        {"schema 11 line of another game",
         {{"schema_version", 11}, {"constraints", {composition}}, {"holding_classifier", pin()},
          {"prior_line", later_line(6, pin("badugi"))}},
         "Root and earlier holdings must use the same exact draw game"},
    };
    expect_cases(cases);

    // The clean record keeps the complete line, not the form its roots were
    // checked against.
    const json ten = dc::normalize({{"schema_version", 10}, {"constraints", {held}}, {"prior_line", later_line(5)}});
    // The number must stay 10. Checking the roots under an older schema must not leave that
    // schema's number in the result.
    EXPECT_EQ(ten["schema_version"], 10);
    EXPECT_EQ(ten["prior_line"], later_line(5));
    const json twelve = dc::normalize({{"schema_version", 12}, {"constraints", json::array()}, {"prior_line", later_line(7)}});
    // The whole record is compared, so a member added while the roots were being checked would
    // fail here as well as a missing one.
    EXPECT_EQ(twelve, json({{"schema_version", 12}, {"constraints", json::array()}, {"prior_line", later_line(7)}}));
}

TEST(DecisionContextRecord, ComposedRootsAreCheckedAgainstTheInertLine) {
    // Declared before it is installed and removed again before the test returns, since the
    // subsystem keeps only a pointer to this local object.
    RecordingPriorLines recorder;
    qm::opponent_group_consumers::PriorLines* previous = qm::opponent_group_consumers::install_prior_lines(&recorder);
    dc::normalize({{"schema_version", 11}, {"constraints", json::array()}, {"prior_line", later_line(6)}});
    // The earlier subsystem goes back before the checks below, because a failing ASSERT returns at
    // once and would leave the pointer aimed at a destroyed recorder.
    qm::opponent_group_consumers::install_prior_lines(previous);
    const json inert = json::parse(R"({"schema_version": 4, "family": "draw",
        "wager_basis": "causal_retained_price_v1", "holding_classifier": null, "bindings": [], "gaps": [],
        "anchor_gap": "later", "steps": [{"actor": "self", "mode": "betting", "round": 0, "actions": ["check"],
        "facing": "any", "facing_actor": "any", "occurrence": "any", "constraints": [],
        "numeric_constraints": [], "holding": null}]})");
    // The size is asserted first because the two lookups below would read past the end if fewer
    // lines had been recorded.
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[0], later_line(6));
    EXPECT_EQ(recorder.seen[1], inert);
}

// Starts from a copy of the built-in body and adds nothing but the context, so its equation and
// families equal those of the base. Tests of the anchor rule then change a single member. The id
// and version must exist, since the result is dereferenced.
json participant(const char* id, int64_t version, const json& context) {
    json body = *qm::statistic_catalogue::builtin_revision(id, version);
    body["decision_context"] = context;
    return body;
}

// The source is `decision`, so the statistic needs no anchor and is refused if it has one. It
// states no `unit`, and the prior-line test relies on such a statistic counting as a percentage.
json decision_statistic(const json& families, const json& context) {
    return {{"id", "custom_decisions"},
            {"source", "decision"},
            {"families", families},
            {"opportunity", {{"field", "kind"}, {"op", "eq"}, {"value", "draw"}}},
            {"hit", {{"field", "draw_count"}, {"op", "eq"}, {"value", 0}}},
            {"decision_context", context}};
}

TEST(DecisionContextDefinition, ContextIsCheckedAgainstItsDefinition) {
    // The anchor pins `rfi` version 1, so it agrees only with definitions that still have that
    // base's equation and families.
    const json anchored = {{"schema_version", 2}, {"constraints", {constraint("holding", "Pair")}}, {"anchor", anchor_of("rfi", 1)}};
    const json with_round = {{"schema_version", 2}, {"constraints", json::array()}, {"selection", {{"round", 2}}}};
    // Round 2 is a legal selection for the record by itself, but `deuce_single` has one draw. The
    // fault can therefore only be found when the round is compared with the pinned game.
    const json pinned_round = {{"schema_version", 5},
                               {"constraints", {constraint("holding_composition_v1", "2\u20137 8\u20136 low")}},
                               {"holding_classifier", pin("deuce_single")},
                               {"selection", {{"round", 2}}}};
    json pinned_round_1 = pinned_round;
    // Round 1 is the last round of a single-draw game, the accepted side of the same edge.
    pinned_round_1["selection"]["round"] = 1;
    json changed_hit = participant("rfi", 1, anchored);
    // The replacement is a well-formed condition, so the refusal comes from the comparison with
    // the pinned base and not from a malformed hit.
    changed_hit["hit"] = {{"field", "vpip"}, {"op", "eq"}, {"value", 1}};
    json changed_families = participant("rfi", 1, anchored);
    changed_families["families"] = {"draw", "draw_community"};
    json tampered = anchored;
    // The text keeps the shape of a hash, 64 lower-case hexadecimal digits, so it passes the
    // anchor's format check and is refused only when compared with the hash of the base
    // definition.
    tampered["anchor"]["definition_hash"] = std::string(64, '0');
    // The body belongs to `hybrid_rfi` while the anchor names `rfi`. An anchor that is valid by
    // itself must still match the statistic that carries it.
    json on_other_base = participant("hybrid_rfi", 1, anchored);
    struct Case {
        const char* what;
        json definition;
        std::string message;
    };
    // A participant statistic needs an anchor and an individual decision must not have one. A
    // round needs exactly one family to have a meaning, and a pinned draw game rules out
    // `draw_community` even when the round fits.
    const std::vector<Case> cases = {
        {"anchored and unchanged", participant("rfi", 1, anchored), ""},
        {"anchored, hit changed", changed_hit, "Anchored participant conditions must preserve the exact pinned base equation and family"},
        {"anchored, families changed", changed_families, "Anchored participant conditions must preserve the exact pinned base equation and family"},
        {"anchored on another base", on_other_base, "Anchored participant conditions must preserve the exact pinned base equation and family"},
        {"anchor hash of a changed base", participant("rfi", 1, tampered), "Participant anchor base definition changed or its hash is invalid"},
        {"participant without anchor", participant("rfi", 1, with_round), "Participant context requires a certified opportunity anchor"},
        {"decision with an anchor", decision_statistic({"draw"}, anchored), "Individual-decision statistics cannot use participant anchors"},
        {"decision, round in two families", decision_statistic({"draw", "draw_community"}, with_round),
         "Round-specific context needs one explicit game family"},
        {"decision, round in one family", decision_statistic({"draw_community"}, with_round), ""},
        {"round beyond a single-draw game", decision_statistic({"draw"}, pinned_round), "The context round exceeds the pinned draw game"},
        {"round within a single-draw game", decision_statistic({"draw"}, pinned_round_1), ""},
        {"pinned game outside pure draw", decision_statistic({"draw_community"}, pinned_round_1),
         "Holding composition conditions require pure draw only"},
    };
    for (const Case& c : cases) {
        const std::string got = refusal([&] { dc::validate_definition(c.definition); });
        EXPECT_EQ(got, c.message.empty() ? "(accepted)" : c.message) << c.what;
    }
    // The validator returns the clean record, not the one it was given, so callers can use its
    // result without normalising again.
    EXPECT_EQ(dc::validate_definition(participant("rfi", 1, anchored)), dc::normalize(anchored));
}

TEST(DecisionContextDefinition, PriorLinesNeedOnePercentFamilyAndFitThePinnedGame) {
    const EchoInstalled installed;
    // No constraints and no opponent: the prior line alone is enough of a condition for this
    // schema.
    const json schema4 = {{"schema_version", 4}, {"constraints", json::array()}, {"prior_line", line(1)}};
    // The group helper pins five-card draw, so both the labels and the pin are replaced to make a
    // consistent `deuce_single` group. The line's step is in round 2, one past the single draw of
    // that game, and nothing else in the record is at fault.
    const json schema6 = {{"schema_version", 6},
                          {"constraints", json::array()},
                          {"holding_group", with(group_of({"2\u20137 8\u20136 low"}), "holding_classifier", pin("deuce_single"))},
                          {"prior_line", line(1, std::nullopt, 2)}};
    json ratio = decision_statistic({"draw"}, schema4);
    // Only the unit differs from the accepted definition, so the refusal is due to the ratio.
    ratio["unit"] = "ratio";
    struct Case {
        const char* what;
        json definition;
        std::string message;
    };
    // The line's family is `draw`, so the statistic must have that family and no other;
    // `draw_community` alone and both together are refused with the same text as a ratio.
    const std::vector<Case> cases = {
        {"percent, line of its family", decision_statistic({"draw"}, schema4), ""},
        {"ratio", ratio, "Prior lines require one compatible ordinary percentage"},
        {"line of the other family", decision_statistic({"draw_community"}, schema4), "Prior lines require one compatible ordinary percentage"},
        {"two families", decision_statistic({"draw", "draw_community"}, schema4), "Prior lines require one compatible ordinary percentage"},
        {"step round beyond the pinned game", decision_statistic({"draw"}, schema6), "Prior steps exceed the pinned pure-draw game"},
    };
    for (const Case& c : cases) {
        const std::string got = refusal([&] { dc::validate_definition(c.definition); });
        EXPECT_EQ(got, c.message.empty() ? "(accepted)" : c.message) << c.what;
    }
}

TEST(DecisionContextDefinition, PreviewDropsOnlyThePriorLine) {
    const EchoInstalled installed;
    // Apart from the line there is only an anchor, and an anchor alone is not a valid context.
    // Dropping the line must therefore drop the whole context, which leaves the plain built-in
    // definition.
    const json only_line = {{"schema_version", 4}, {"constraints", json::array()}, {"prior_line", line(1)}, {"anchor", anchor_of("rfi", 1)}};
    const json definition = participant("rfi", 1, only_line);
    json expected = definition;
    expected.erase("decision_context");
    EXPECT_EQ(dc::preview_definition(definition), expected);

    const json pinned = {{"schema_version", 5},
                         {"constraints", {constraint("holding_composition_v1", PAIR_K)}},
                         {"holding_classifier", pin()},
                         {"prior_line", line(1)}};
    // Here the composition condition survives without the line, so the context stays at schema 5
    // and keeps its pin.
    const json preview = dc::preview_definition(decision_statistic({"draw"}, pinned));
    json without = pinned;
    without.erase("prior_line");
    // The preview must equal what normalising the same record without its line gives, so
    // previewing introduces no form of its own.
    EXPECT_EQ(preview["decision_context"], dc::normalize(without));

    const json literal_line = {{"schema_version", 4},
                               {"constraints", json::array()},
                               {"numeric_constraints", {{{"field", "bet_pot_percent"}, {"lower_bps", 0}, {"upper_bps", 5000}}}},
                               {"prior_line", line(1)}};
    // Schema 4 requires a line, so the number has to fall when the line goes. With literals left
    // the result is schema 3, the schema that requires them.
    EXPECT_EQ(dc::preview_definition(decision_statistic({"draw"}, literal_line))["decision_context"]["schema_version"], 3);
    const json opponent_line = {{"schema_version", 4},
                                {"constraints", json::array()},
                                {"numeric_constraints", json::array()},
                                {"opponent", {{"basis", "live"}, {"selection", "hero"}}},
                                {"prior_line", line(1)}};
    const json opponent_preview = dc::preview_definition(decision_statistic({"draw"}, opponent_line))["decision_context"];
    // The empty literal list does not count as literals, so this record falls to schema 2 instead
    // of 3 and loses the list. The opponent restriction stays and is what keeps the context alive.
    EXPECT_EQ(opponent_preview,
              json({{"schema_version", 2}, {"constraints", json::array()}, {"opponent", {{"basis", "live"}, {"selection", "hero"}}}}));
    // Without a line nothing changes.
    const json plain = decision_statistic({"draw"}, {{"schema_version", 1}, {"constraints", {constraint("holding", "Pair")}}});
    EXPECT_EQ(dc::preview_definition(plain), plain);
}

// Root contexts preview only their base: the line goes, the predicate and
// the depth members stay, and a base that was only its line becomes the
// empty base with its anchor.
TEST(DecisionContextDefinition, RootContextsPreviewOnlyTheirBase) {
    const EchoInstalled installed;
    const json ace = {{"schema_version", 1},
                      {"contract", qm::holding_predicates::contract_pin()},
                      {"game", {{"family", "draw"}, {"variant", "five_card_draw"}, {"ruleset_id", "legacy.five_card_draw.v1"}}},
                      {"predicate", {{"op", "pattern"}, {"mode", "contains"}, {"suit_mode", "literal"}, {"cards", {"Ah"}}}}};
    // A null upper bound leaves the range open above, so with a lower bound of 0 this condition is
    // about having a depth value at all rather than about its size.
    const json deep = json::array({{{"field", "actor_spr"}, {"target", {{"kind", "subject"}}}, {"lower_bps", 0},
                                    {"upper_bps", nullptr}}});
    // Wraps a base record as a root context. A schema-4 base under 13 becomes schema 13 with base
    // version 4; putting 14 over that changes the schema to 14 and leaves the base version at 4.
    // The base is taken by value, so the shared fixtures can be wrapped repeatedly.
    const auto over = [](json base, int64_t schema, const json& members) {
        // The old number has to be copied before the next statement overwrites it. A base that is
        // already schema 13 has its causal base version recorded, and writing 13 there would lose
        // it.
        if (base["schema_version"] != 13) base["base_schema_version"] = base["schema_version"];
        base["schema_version"] = schema;
        // The merge adds the predicate or depth members beside those of the base and would replace
        // a member of the same name.
        base.update(members);
        return base;
    };
    const json predicate = {{"holding_predicate", ace}};
    const json depth = {{"depth_contract", qm::event_depth_conditions::contract_pin()},
                        {"pair_contract", qm::analysis_depth_conditions::pair_contract()},
                        {"depth_conditions", deep}};
    const json anchor = anchor_of("rfi", 1);
    const json only_line = {{"schema_version", 4}, {"constraints", json::array()}, {"prior_line", line(1)}, {"anchor", anchor}};
    const json held_line = {{"schema_version", 4}, {"constraints", {constraint("holding", "Pair")}}, {"prior_line", line(1)}};
    // A schema-2 record with nothing but an anchor is refused on its own. It is accepted as the
    // base of a root context, where the predicate or the depth conditions supply the condition.
    const json empty = {{"schema_version", 2}, {"constraints", json::array()}, {"anchor", anchor}};
    // The schema-2 form that `held_line` turns into once its line is gone: the condition stays and
    // the number falls from 4 to 2.
    const json held = {{"schema_version", 2}, {"constraints", {constraint("holding", "Pair")}}};
    struct Case {
        const char* what;
        json context;
        json expected;  // null: the definition comes back as it was
    };
    // The expected contexts wrap the reduced base in the same layers, so their base version is 2
    // where the input had 4. In the 14 over 13 case both the predicate and the depth members have
    // to survive.
    const std::vector<Case> cases = {
        {"13 over a line only", over(only_line, 13, predicate), over(empty, 13, predicate)},
        {"13 over a line and a condition", over(held_line, 13, predicate), over(held, 13, predicate)},
        {"13 without a line", over(held, 13, predicate), nullptr},
        {"14 over a line only", over(only_line, 14, depth), over(empty, 14, depth)},
        {"14 over 13 over a line", over(over(held_line, 13, predicate), 14, depth),
         over(over(held, 13, predicate), 14, depth)},
    };
    for (const Case& c : cases) {
        const json definition = participant("rfi", 1, c.context);
        const json preview = dc::preview_definition(definition);
        // With no line to drop, the definition must come back untouched, so it is compared with
        // the input itself and not with a normalised form.
        if (c.expected.is_null()) {
            EXPECT_EQ(preview, definition) << c.what;
        } else {
            json expected = definition;
            // A rebuilt context comes back in clean form, so the expected one is normalised too;
            // the rest of the definition must be as it was.
            expected["decision_context"] = dc::normalize(c.expected);
            EXPECT_EQ(preview, expected) << c.what;
            EXPECT_FALSE(preview["decision_context"].contains("prior_line")) << c.what;
        }
    }
}

TEST(DecisionContextAuthoring, AnchorReports) {
    const json rfi = *dc::authoring(*qm::statistic_catalogue::builtin_revision("rfi", 1));
    // Comparing the whole report shows that `rfi` has no `opportunity_context`, unlike `vpip` and
    // `steal` below.
    EXPECT_EQ(rfi, json({{"supported", true}, {"anchor", anchor_of("rfi", 1)}}));

    const json vpip = *dc::authoring(*qm::statistic_catalogue::builtin_revision("vpip", 1));
    EXPECT_EQ(vpip["anchor"]["contract_version"], 2);
    EXPECT_EQ(vpip["opportunity_context"]["kind"], "first_opening_decision");
    // The anchor leads back to the full built-in body, so a pin taken from a report is enough to
    // find its base again.
    EXPECT_EQ(dc::base(vpip["anchor"]), *qm::statistic_catalogue::builtin_revision("vpip", 1));

    const json steal = *dc::authoring(*qm::statistic_catalogue::builtin_revision("steal", 1));
    EXPECT_EQ(steal["anchor"]["contract_version"], 3);
    EXPECT_EQ(steal["opportunity_context"]["kind"], "legacy_opening_opportunity");

    // The pin a context copies reports itself again, through validation.
    const json anchored = participant("vpip", 1, {{"schema_version", 2}, {"constraints", json::array()},
                                                  {"anchor", vpip["anchor"]}, {"selection", {{"facing", "unopened"}}}});
    // The copied anchor carries a facing selection because it could not stand alone. The report
    // describes the base and not the selection, so it equals the one for the bare built-in.
    EXPECT_EQ(*dc::authoring(anchored), vpip);

    // The equation is still that of `rfi`; what changes is the identity. Certification rests on
    // being the built-in revision, not on resembling one.
    json custom = *qm::statistic_catalogue::builtin_revision("rfi", 1);
    custom["id"] = "custom_rfi";
    custom.erase("builtin");
    const json unsupported = {{"supported", false},
                              {"reason",
                               "This player-hand statistic has no certified unbiased opportunity event. Decision "
                               "statistics can use their own source event."}};
    EXPECT_EQ(*dc::authoring(custom), unsupported);
    json not_builtin = *qm::statistic_catalogue::builtin_revision("rfi", 1);
    // The number 1 is not the JSON value true, so this marker does not make the definition a
    // built-in.
    not_builtin["builtin"] = 1;
    EXPECT_EQ(*dc::authoring(not_builtin), unsupported);
    // A decision statistic gets no report at all, which differs from a report that says
    // unsupported: callers have to test for the empty result before reading `supported`.
    EXPECT_FALSE(dc::authoring(decision_statistic({"draw"}, nullptr)).has_value());

    json bad_anchor = anchored;
    // `vpip` has contract version 2, so 1 is a well-formed number that belongs to another base. A
    // faulty anchor raises an error here instead of giving an unsupported report.
    bad_anchor["decision_context"]["anchor"]["contract_version"] = 1;
    EXPECT_EQ(refusal([&] { dc::authoring(bad_anchor); }), "Choose a supported pinned participant opportunity anchor");
}

}  // namespace
