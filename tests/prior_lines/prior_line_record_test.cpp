// The prior-line record: its normaliser, the storage fence on a real file,
// the active line of a research request and the base a statistic must have.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prior_lines/prior_line_lines.hpp"
#include "quill_mark/conditions/decision_context_sql.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/line_sequence.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/store/store.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using nlohmann::json;
using namespace testing;

// One opponent raise in the opening round, then the anchor's player calls it.
json raise_then_call() {
    // Two steps take one gap, the "later" between them. The bindings must name the opponent roles
    // the steps use, here opponent_1 alone; "self" takes no binding, and binding it is refused.
    return prior_line({betting_step("opponent_1", 0, {"raise"}),
                       betting_step("self", 0, {"call"}, "positive", "opponent_1")},
                      {"later"}, {binding("opponent_1", "prior_opponent")});
}

// The line is taken by value, so the caller's record stays as it was. A pointer to a missing place
// creates it: "/bindings/1" on the one-entry list appends a second binding, and "/steps/0/count"
// adds a new key.
json with(json line, const json::json_pointer& at, json value) {
    line[at] = std::move(value);
    return line;
}

// Rows start from a line that passes and mostly break one rule, so the exact message shows which
// check answered. A row that breaks two rules fixes the order of those checks, as when a bad basis
// is reported before a bad step mode.
TEST(PriorLineRecord, NormaliserRefusesInOrderWithExactMessages) {
    const std::string ENVELOPE = "Prior line requires schema 1, exact family, bindings, steps, gaps and anchor_gap";
    const std::string SHAPE = "Choose 1\u20136 prefix steps and explicit bounded gaps";
    const std::string ROLES = "Declare every used opponent role exactly once; unused bindings are not allowed";
    const std::string BETTING = "Choose exact recorded actions and a compatible causal facing actor";
    const std::string FIELDS = "Prior-line step has unsupported fields, actor or round";
    const std::string LABELS = "Prior-step causal labels require unique supported dimensions and bounded exact buckets";
    const std::string BINDINGS = "Prior-line bindings require unique named opponent roles and an explicit basis";
    const json base = raise_then_call();
    json seven = base;
    for (int i = 0; i < 5; ++i) {
        // Two steps plus five make seven, and one gap plus five makes six. Gaps therefore stay one
        // fewer than steps, and the limit of six steps is the sole rule broken.
        seven["steps"].push_back(betting_step("self", 1, {"check"}));
        seven["gaps"].push_back("later");
    }
    // Fewer than 65536 characters, more than 65536 bytes.
    std::string two_byte_text = R"({"schema_version":2,"pad":")";
    // 32,800 two-byte letters and 29 characters of JSON around them give 32,829 characters but
    // 65,629 bytes. The text thus passes the general limit on characters and reaches the byte
    // limit of schema 2.
    for (int i = 0; i < 32800; ++i) two_byte_text += "\u00e9";
    two_byte_text += "\"}";
    json unversioned = base;
    // The helper above can set a value but not remove a key, so the record without a version is
    // made by hand.
    unversioned.erase("schema_version");
    // The gap asks for the actor's next betting action while the step to its right is a draw. Draw
    // round 1 is itself valid, so the refusal can come from the pairing alone.
    json draw_after_betting_gap = prior_line({betting_step("self", 0, any_action()), draw_step("self", 1)},
                                             {"next_actor_betting"});
    // A valid label, repeated in the rows below: three copies break the limit of two labels, while
    // two copies pass that limit and fail as duplicates.
    const json label = {{"dimension", "holding"}, {"bucket", "pair"}};

    // expected holds the complete message, or "ok" for a line that is accepted. allow_json says
    // whether a string value may be read as JSON text; without it a string is refused as a bad
    // envelope.
    struct Case {
        const char* what;
        json value;
        bool allow_json;
        std::string expected;
    };
    // Length is checked before parsing: 65,537 spaces are too large, while 65,536 reach the parser
    // and fail there. Small texts of schemas 5, 6 and 7 are refused for their transport, but the
    // same versions sent as objects get past that and fail on their missing fields. Version 1.0
    // has its own row because nlohmann compares it as equal to the integer 1, so the type must be
    // checked as well. Betting round 4 and draw round 0 are both out of range, and a draw count of
    // 6 lies just past the top of 0–5.
    const std::vector<Case> cases = {
        {"a clean line", base, false, "ok"},
        {"the same line as text", base.dump(), true, "ok"},
        {"text without allow_json is not read", base.dump(), false, ENVELOPE},
        {"65,537 characters", std::string(65537, ' '), true, "Prior line is too large"},
        {"65,536 characters are parsed", std::string(65536, ' '), true, "Prior line requires closed JSON"},
        {"a duplicated key", R"({"schema_version":1,"schema_version":1})", true, "Prior line requires closed JSON"},
        {"a small schema-6 text", R"({"schema_version":6})", true, "Composed prior lines require object POST transport"},
        {"a small schema-7 text", R"({"schema_version":7})", true, "Composed prior lines require object POST transport"},
        {"schema 6 as an object", {{"schema_version", 6}}, true,
         "Prior-line schema6 requires pure draw, at most four named opponents and at most six prior steps"},
        {"schema 7 without its sequence", {{"schema_version", 7}}, true,
         "A sequence line requires schema7 and explicit sequence guards"},
        {"a schema-5 text", R"({"schema_version":5})", true, "Prior-line schema 5 requires object POST transport"},
        {"schema 5 as an object", {{"schema_version", 5}}, false,
         "Prior-line schema 5 requires pure draw, an explicit actor basis and captured opponent groups"},
        {"schema 4", {{"schema_version", 4}}, false,
         "Prior-line schema 4 requires pure draw and explicit role, occurrence and holding fields"},
        {"schema 3 as text", R"({"schema_version":3})", true,
         "Prior-line schema 3 requires pure draw and explicit role, occurrence and holding fields"},
        {"schema 2 over 65536 UTF-8 bytes", two_byte_text, true, "Prior-line schema 2 exceeds 65536 UTF-8 bytes"},
        {"schema 2 as a small text", R"({"schema_version":2})", true,
         "Prior-line schema 2 requires pure draw and its exact classifier pin"},
        {"schema_version true", with(base, "/schema_version"_json_pointer, true), false, ENVELOPE},
        {"schema_version 8", with(base, "/schema_version"_json_pointer, 8), false, ENVELOPE},
        {"schema_version 1.0", with(base, "/schema_version"_json_pointer, 1.0), false, ENVELOPE},
        {"no schema_version", unversioned, false, ENVELOPE},
        {"another family", with(base, "/family"_json_pointer, "stud"), false, ENVELOPE},
        {"seven steps", seven, false, SHAPE},
        {"two steps with two gaps", with(base, "/gaps"_json_pointer, {"later", "later"}), false, SHAPE},
        {"an unknown anchor gap", with(base, "/anchor_gap"_json_pointer, "soon"), false, SHAPE},
        {"three bindings", with(base, "/bindings"_json_pointer, {binding("opponent_1", "prior_opponent"),
                                                                 binding("opponent_2", "prior_opponent"),
                                                                 binding("opponent_2", "prior_opponent")}),
         false, SHAPE},
        {"a binding twice", with(base, "/bindings/1"_json_pointer, binding("opponent_1", "live_at_anchor")), false,
         BINDINGS},
        {"a binding of self", with(base, "/bindings/0/role"_json_pointer, "self"), false, BINDINGS},
        {"an unknown basis", with(base, "/bindings/0/basis"_json_pointer, "nearby"), false, BINDINGS},
        {"bindings decide before steps",
         with(with(base, "/bindings/0/basis"_json_pointer, "nearby"), "/steps/0/mode"_json_pointer, "show"), false,
         BINDINGS},
        {"an unused opponent_2 binding",
         with(base, "/bindings/1"_json_pointer, binding("opponent_2", "live_at_anchor")), false, ROLES},
        {"opponent_1 without a binding", with(base, "/bindings"_json_pointer, json::array()), false, ROLES},
        {"a step of another mode", with(base, "/steps/0/mode"_json_pointer, "show"), false,
         "Choose a recorded betting or draw step"},
        {"a betting step with a count", with(base, "/steps/0/count"_json_pointer, 1), false, FIELDS},
        {"betting round 4", with(base, "/steps/0/round"_json_pointer, 4), false, FIELDS},
        {"draw round 0", prior_line({draw_step("self", 0)}), false, FIELDS},
        {"an unknown actor", with(base, "/steps/0/actor"_json_pointer, "opponent_3"), false, FIELDS},
        {"a repeated action", with(base, "/steps/0/actions"_json_pointer, {"raise", "raise"}), false, BETTING},
        {"no action", with(base, "/steps/0/actions"_json_pointer, json::array()), false, BETTING},
        {"facing_actor with facing any", with(base, "/steps/1/facing"_json_pointer, "any"), false, BETTING},
        {"facing_actor equal to the actor",
         with(with(base, "/steps/1/actor"_json_pointer, "opponent_1"), "/steps/1/facing_actor"_json_pointer,
              "opponent_1"),
         false, BETTING},
        {"a draw count of 6", prior_line({draw_step("self", 1, 6)}), false, "Draw step count must be null or 0\u20135"},
        {"three labels", with(base, "/steps/0/constraints"_json_pointer, {label, label, label}), false,
         "Choose at most two causal labels per prior step"},
        {"a label twice", with(base, "/steps/0/constraints"_json_pointer, {label, label}), false, LABELS},
        {"an unknown dimension",
         with(base, "/steps/0/constraints"_json_pointer, {{{"dimension", "mood"}, {"bucket", "x"}}}), false, LABELS},
        {"an empty bucket",
         with(base, "/steps/0/constraints"_json_pointer, {{{"dimension", "holding"}, {"bucket", ""}}}), false, LABELS},
        {"a control character in a bucket",
         with(base, "/steps/0/constraints"_json_pointer, {{{"dimension", "holding"}, {"bucket", "a\u0085"}}}), false,
         LABELS},
        {"three numeric fields",
         with(base, "/steps/0/numeric_constraints"_json_pointer, json::array({1, 2, 3})), false,
         "Choose at most two distinct numeric sizing fields"},
        {"next_actor_betting before a draw step", draw_after_betting_gap, false,
         "Next actor betting requires a betting right step"},
        {"next_actor_betting as the anchor gap", with(base, "/anchor_gap"_json_pointer, "next_actor_betting"), false,
         "ok"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's
    // description tells which one failed.
    for (const Case& c : cases) EXPECT_EQ(normalize_outcome(c.value, c.allow_json), c.expected) << c.what;

    // Null stands for "no line" and is no error: it comes back as null whether or not JSON text is
    // allowed.
    EXPECT_TRUE(prior_lines::normalize(nullptr).is_null());
    EXPECT_TRUE(prior_lines::normalize(nullptr, true).is_null());
}

// Two records that differ just in the order of their unordered parts must normalise to the same
// JSON and so to the same hash. Without that, one line could be stored or looked up under several
// identities.
TEST(PriorLineRecord, CleanRecordsOfTheSameMeaningHashAlike) {
    json first = raise_then_call();
    // The actions, labels, sizing fields and bindings are deliberately given in the reverse of
    // their clean order, so the checks below fail if the normaliser leaves any of these lists as
    // it came.
    first["steps"][0]["actions"] = {"raise", "call"};
    first["steps"][0]["constraints"] = {{{"dimension", "rank_pattern"}, {"bucket", "K"}},
                                        {{"dimension", "holding"}, {"bucket", "pair"}}};
    first["steps"][1]["numeric_constraints"] = {
        {{"field", "call_pot_percent"}, {"lower_bps", 0}, {"upper_bps", nullptr}},
        {{"field", "actor_stack_bb"}, {"lower_bps", 100000}, {"upper_bps", nullptr}}};
    // The second binding needs the opponent_2 step added next, because an unused binding is
    // refused. That third step in turn needs a second gap, or the record would fail on its shape.
    first["bindings"] = {binding("opponent_2", "live_at_anchor"), binding("opponent_1", "prior_opponent")};
    first["steps"].push_back(betting_step("opponent_2", 1, {"bet"}));
    first["gaps"].push_back("next_table_decision");

    // Steps and gaps are left in place in the copy, since their order is part of the line's
    // meaning; the lists inside the steps and the bindings are what gets reordered.
    json second = first;
    second["steps"][0]["actions"] = {"call", "raise"};
    std::swap(second["steps"][0]["constraints"][0], second["steps"][0]["constraints"][1]);
    std::swap(second["steps"][1]["numeric_constraints"][0], second["steps"][1]["numeric_constraints"][1]);
    std::swap(second["bindings"][0], second["bindings"][1]);

    const json clean = prior_lines::normalize(first);
    EXPECT_EQ(clean["steps"][0]["actions"], json({"call", "raise"}));
    EXPECT_EQ(clean["steps"][0]["constraints"][0]["dimension"], "holding");
    EXPECT_EQ(clean["steps"][1]["numeric_constraints"][0]["field"], "actor_stack_bb");
    // A step without sizing limits carries an empty list in the clean form, not null or a missing
    // key, so there is one spelling to hash.
    EXPECT_EQ(clean["steps"][2]["numeric_constraints"], json::array());
    EXPECT_EQ(clean["bindings"][0]["role"], "opponent_1");
    // Gaps belong to positions: entry 0 lies between steps 0 and 1, entry 1 between steps 1 and 2.
    // They must come out in the order given.
    EXPECT_EQ(clean["gaps"], json({"later", "next_table_decision"}));
    // Normalising a clean line changes nothing, so code may normalise a line again without
    // altering its hash.
    EXPECT_EQ(prior_lines::normalize(clean), clean);
    // The reordered copy goes in as text and the first one went in as an object, so this also
    // shows that the transport leaves no trace in the hash.
    EXPECT_EQ(hud_manifest::canonical_hash(prior_lines::normalize(second.dump(), true)),
              hud_manifest::canonical_hash(clean));
    // A different action set is a different line.
    second["steps"][0]["actions"] = {"call"};
    EXPECT_NE(hud_manifest::canonical_hash(prior_lines::normalize(second)), hud_manifest::canonical_hash(clean));
}

// gap() returns SQL text for a condition on the candidate row. The alias and the expression for
// the last matched index are spliced in as given, so the latter can be a column or a literal such
// as 7.
TEST(PriorLineRecord, GapKindsReadTheChoiceStreamPointers) {
    // "later" adds no condition of its own, hence the constant true value.
    EXPECT_EQ(prior_lines::gap("later", "c", "f.last_index"), "1");
    // The candidate passes when no table decision lies between it and the last match. With
    // last_index 5, a previous decision at 5 or none at all passes, while one at 6 means a
    // decision was skipped.
    EXPECT_EQ(prior_lines::gap("next_table_decision", "c", "f.last_index"),
              "(c.prev_table_decision IS NULL OR c.prev_table_decision<=f.last_index)");
    // The same test on the actor's own previous betting action, with draw rows shut out first.
    // SQLite's IS NOT yields true for a NULL kind, where <> would yield NULL and drop the row.
    EXPECT_EQ(prior_lines::gap("next_actor_betting", "a", "7"),
              "(a.kind IS NOT 'draw' AND (a.prev_actor_betting IS NULL OR a.prev_actor_betting<=7))");
    // An unknown kind throws instead of yielding a condition, so a misspelt gap cannot turn into a
    // query that matches too much.
    EXPECT_THROW(prior_lines::gap("sooner", "c", "1"), core::ValueError);
}

// Googletest builds a new fixture for each test, so every test gets its own database file and no
// saved statistic or damaged marker carries over.
class PriorLineStorage : public ::testing::Test {
protected:
    // As at start-up: the statistics engine normalises lines through this
    // module and lines without captured groups depend on nothing.
    void SetUp() override { prior_lines::install_prior_lines(); }
    // Turns the storage check into a comparable string: "ok" or the message. Just AnalyticsError
    // is caught, so an exception outside that type still fails the test instead of passing for a
    // refusal.
    std::string refusal() {
        try {
            prior_lines::assert_storage(*store.db);
            return "ok";
        } catch (const core::AnalyticsError& error) {
            return error.what();
        }
    }
    // Sorting by key makes two snapshots comparable entry by entry.
    std::vector<std::string> meta() {
        std::vector<std::string> out;
        auto select = store.db->prepare("SELECT key || '=' || value FROM meta ORDER BY key");
        while (select.step()) out.push_back(select.column_text(0));
        return out;
    }

    // Must be declared before the store, whose initialiser asks it for a path. Members are
    // destroyed in reverse, so the store goes first.
    TempDir dir;
    store::Store store{dir.file("hands.sqlite3"), nullptr, false};
};

// Each row damages a working database inside a savepoint, checks the message, checks that the
// check itself wrote nothing, and undoes the damage before the next row.
TEST_F(PriorLineStorage, TheFenceRefusesAnOlderFileAndLeavesTheConnectionAlone) {
    const std::string FORMAT = "Prior lines require the current database format and certified prefix projection";
    const std::string NUMERIC =
        "Literal numeric contexts require the current database format and numeric context capability";
    // An ASSERT, because the refusals below prove nothing unless the undamaged file is accepted.
    ASSERT_EQ(refusal(), "ok");
    struct Case {
        const char* what;
        std::string damage;
        std::string expected;
    };
    // The numeric check comes first and also covers the schema version, so version 46 gives the
    // numeric message. The last row damages both markers and still expects that message alone.
    const std::vector<Case> cases = {
        {"prior_line_version 2", "UPDATE meta SET value='2' WHERE key='prior_line_version'", FORMAT},
        {"an older schema", "UPDATE meta SET value='46' WHERE key='schema_version'", NUMERIC},
        {"no choice-stream table and marker",
         "DROP TABLE line_prefix_events; DROP TABLE line_prefix_hands; DELETE FROM meta WHERE "
         "key='prior_line_version'",
         FORMAT},
        {"numeric_context_version 1 is reported before the stream",
         "UPDATE meta SET value='1' WHERE key='numeric_context_version'; UPDATE meta SET value='2' WHERE "
         "key='prior_line_version'",
         NUMERIC},
    };
    for (const Case& c : cases) {
        store.db->exec("SAVEPOINT damage");
        store.db->exec(c.damage);
        // Both snapshots are taken after the damage, so a difference can come only from the check.
        // The change counter also catches a write to another table, or one that puts the same
        // value back, which the meta rows would not show.
        const auto before = meta();
        const auto changes = store.db->total_changes();
        EXPECT_EQ(refusal(), c.expected) << c.what;
        EXPECT_EQ(meta(), before) << c.what;
        EXPECT_EQ(store.db->total_changes(), changes) << c.what;
        // ROLLBACK TO undoes the damage but leaves the savepoint open; RELEASE closes it, so the
        // next round does not nest inside this one.
        store.db->exec("ROLLBACK TO damage; RELEASE damage");
    }
    // The file is accepted again, which confirms that no damage outlived its rollback.
    EXPECT_EQ(refusal(), "ok");
}

// A saved custom statistic whose stored body embeds `line` in a decision
// context, written as a stored revision would hold it.
json embed_line(store::Store& store, const std::string& id, const json& line) {
    // Saved first without a line, so the engine creates an ordinary revision. The id must be new,
    // because the update below addresses version 1.
    json body = store.analytics->save_definition(
        {{"id", id},
         {"name", id},
         {"opportunity", {{"field", "vpip_opportunity"}, {"op", "eq"}, {"value", 1}}},
         {"hit", {{"field", "vpip"}, {"op", "eq"}, {"value", 1}}}});
    // A null line asks for the plain statistic, and the saved body is returned unchanged.
    if (line.is_null()) return body;
    body["decision_context"] = {{"schema_version", 4}, {"prior_line", line}};
    // Writes the row directly and so bypasses the checks of save_definition. The returned body is
    // the one with the line in it.
    auto update = store.db->prepare("UPDATE statistic_definitions SET definition=?1 WHERE id=?2 AND version=1");
    update.bind(1, body.dump()).bind(2, id).run();
    return body;
}

// A schema-12 context keeps its whole sequence line; the same line under
// schema 11 is refused and stores nothing.
TEST_F(PriorLineStorage, OnlyASchema12ContextSavesASequenceLine) {
    // The fixture's SetUp installs the prior-line module; the decision-context module has its own
    // install step, done here before the save.
    qm::decision_context_sql::install();
    const json neutral = {{"allowed_actions", nullptr}, {"no_raise", false}};
    // The sizes follow the line it is joined to: two occurrences for the two steps and one guard
    // for the single gap, with a separate guard for the gap before the anchor.
    const json sequence = {{"schema_version", 1},
                           {"occurrences", {"any", "any"}},
                           {"gaps", {neutral}},
                           {"anchor_gap", neutral},
                           {"checked_through_rounds", json::array()}};
    const json line = qm::line_sequence::copy_with_sequence(raise_then_call(), sequence);
    const json definition = {{"id", "sequenced"},
                             {"name", "sequenced"},
                             {"source", "decision"},
                             {"families", {"draw"}},
                             {"opportunity", {{"field", "phase"}, {"op", "eq"}, {"value", 0}}},
                             {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}},
                             {"decision_context",
                              {{"schema_version", 12}, {"constraints", json::array()}, {"prior_line", line}}}};
    const json saved = store.analytics->save_definition(definition);
    // The saved context must hold the complete normalised line with its sequence part, not a
    // reduced copy.
    EXPECT_EQ(saved["decision_context"]["prior_line"], qm::prior_lines::normalize(line));
    EXPECT_EQ(store.db->query_int64("SELECT COUNT(*) FROM statistic_definitions WHERE id='sequenced'"), 1);
    // The same line as a schema-11 context is not its composed line at all.
    json eleven = definition;
    // A new id keeps the count below apart from the row just saved. Apart from id and schema
    // version the two definitions are equal, so the version decides the refusal.
    eleven["id"] = "sequenced_11";
    eleven["decision_context"]["schema_version"] = 11;
    EXPECT_EQ(error_text([&] { store.analytics->save_definition(eleven); }),
              "The copied context requires its complete composed prior line");
    EXPECT_EQ(store.db->query_int64("SELECT COUNT(*) FROM statistic_definitions WHERE id='sequenced_11'"), 0);
}

// A line may come from the request or from the statistic's stored context. The cases go through
// neither, one or the other, and both, first for plain statistics and then for the two sides of an
// expression.
TEST_F(PriorLineStorage, TheRequestLineIsTheOuterOrTheEmbeddedOneNeverBoth) {
    // request_line answers with normalised lines, so the expected value is normalised too.
    const json line = prior_lines::normalize(raise_then_call());
    embed_line(store, "with_line", line);
    embed_line(store, "plain", nullptr);
    analytics::Analytics& engine = *store.analytics;
    // Without an outer line the key is left out altogether, not sent as null.
    const auto request = [](const char* id, const json& outer) {
        json params = {{"statistic_id", id}, {"version", 1}};
        if (!outer.is_null()) params["prior_line"] = outer;
        return params;
    };
    EXPECT_EQ(prior_lines::request_line(engine, request("plain", nullptr)), json());
    // An outer line sent as text comes back as the normalised object.
    EXPECT_EQ(prior_lines::request_line(engine, request("plain", line.dump())), line);
    EXPECT_EQ(prior_lines::request_line(engine, request("with_line", nullptr)), line);
    // Two sources are refused even when their lines are identical, and the next check shows that
    // sending the outer one as text makes no difference.
    EXPECT_EQ(error_text([&] { prior_lines::request_line(engine, request("with_line", line)); }),
              prior_lines::COMBINED_REFUSED);
    EXPECT_EQ(error_text([&] { prior_lines::request_line(engine, request("with_line", line.dump())); }),
              prior_lines::COMBINED_REFUSED);

    // A component answers with its own leaf's line only.
    const auto pin = [&](const char* id) {
        // Reference and coverage requirement are copied from the engine's own metadata for version
        // 1, so the expression pins the saved leaf instead of repeating those values by hand.
        const json metadata = statistic_expressions::metadata(engine, id, 1);
        return json{{"reference", metadata["reference"]},
                    {"metric", "rate"},
                    {"coverage_requirement", metadata["coverage_requirement"]}};
    };
    json expression = {{"kind", "expression"},
                       {"id", "two_leaves"},
                       {"name", "Two leaves"},
                       {"expression",
                        {{"schema_version", 1},
                         {"operation", "rate_difference"},
                         {"left", pin("with_line")},
                         {"right", pin("plain")}}}};
    // The requests below need the saved expression, so a failed save stops the test here.
    ASSERT_EQ(error_text([&] { engine.save_definition(expression); }), "(no error)");
    // The outer line is accepted for "right", whose leaf has none, and refused for "left", whose
    // leaf embeds one. With the outer line erased, "left" answers with its embedded line and
    // "right" with null. A line in one leaf therefore neither blocks nor leaks into the other.
    json params = request("two_leaves", line);
    params["component"] = "right";
    EXPECT_EQ(prior_lines::request_line(engine, params), line);
    params["component"] = "left";
    EXPECT_EQ(error_text([&] { prior_lines::request_line(engine, params); }), prior_lines::COMBINED_REFUSED);
    params.erase("prior_line");
    EXPECT_EQ(prior_lines::request_line(engine, params), line);
    params["component"] = "right";
    EXPECT_EQ(prior_lines::request_line(engine, params), json());
}

// validate_base judges the definition object it is handed, so this test needs no store and saves
// nothing.
TEST(PriorLineRecord, OnlyAnOrdinaryPercentageOfTheLinesFamilyCarriesALine) {
    const json line = raise_then_call();
    const json decision = {{"id", "mine"}, {"source", "decision"}, {"families", {"draw"}}};
    // Returns a copy with one key replaced or added, so a refused row differs from the accepted
    // decision percentage in that key alone.
    const auto changed = [&](const char* key, json value) {
        json out = decision;
        out[key] = std::move(value);
        return out;
    };
    struct Case {
        const char* what;
        json definition;
        bool accepted;
    };
    // Missing families and unit count as acceptable defaults, while naming a second family next to
    // the right one is refused. A participant source fails for the custom statistic but passes for
    // the built-in vpip, which has an anchor decision.
    const std::vector<Case> cases = {
        {"a decision percentage", decision, true},
        {"the default family and unit", {{"id", "mine"}, {"source", "decision"}}, true},
        {"an expression", changed("kind", "expression"), false},
        {"a ratio", changed("unit", "ratio"), false},
        {"the other family", changed("families", {"draw_community"}), false},
        {"both families", changed("families", {"draw", "draw_community"}), false},
        {"a participant statistic without a certified anchor", changed("source", "participant"), false},
        {"the built-in vpip, anchored at the first opening decision",
         {{"id", "vpip"}, {"version", 1}, {"builtin", true}, {"source", "participant"}, {"families", {"draw"}}},
         true},
    };
    // All refusals share one message, so the row's description is what tells them apart when a
    // check fails.
    for (const Case& c : cases) {
        EXPECT_EQ(error_text([&] { prior_lines::validate_base(c.definition, line); }),
                  c.accepted ? "(no error)" : prior_lines::BASE_REFUSED)
            << c.what;
    }
}

}  // namespace
}  // namespace qm
