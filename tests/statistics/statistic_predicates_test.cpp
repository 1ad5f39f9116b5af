/*
 * Checks the translation of JSON predicates into SQL conditions, the validation of statistic
 * definitions built from such predicates, and the arithmetic that turns hit counts into reported
 * values. Small builders make predicate trees and a valid definition, and table-driven tests vary
 * these and compare the SQL text, the bound values or the exact error message. Accepted predicates
 * are also run on an in-memory SQLite table, so that NULL handling is tested by results and not by
 * text alone. Compiled conditions name their columns through the alias s and carry values as
 * placeholders, so the order of the argument list matters as much as the text.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::core::SqlValue;
using qm::testing::error_text;
namespace predicates = qm::statistic_predicates;

namespace {

// Shared by the predicate cases and by the definition case without a hit: validating a definition
// whose hit is absent ends in the same message as compiling a null predicate.
constexpr const char* SHAPE = "Predicates must be objects with at most 64 nodes and 6 nesting levels";

// Builds one comparison node. The defaults give field = 1, which suits the flag fields, and a
// braced pair of texts such as {"bet", "raise"} arrives as a JSON array, as in and not_in need.
json leaf(const std::string& field, json value = 1, const std::string& op = "eq") {
    return {{"field", field}, {"op", op}, {"value", std::move(value)}};
}

// A chain of `not` nodes `levels` deep above a leaf.
json nested(int levels) {
    json node = leaf("vpip");
    // Each turn wraps the tree built so far, so the leaf ends up `levels` steps below the root:
    // nested(6) puts it at depth 6, the deepest that is accepted, and nested(7) one too deep.
    for (int i = 0; i < levels; ++i) node = json{{"not", node}};
    return node;
}

// An `all` of `children` leaves: 1 + children nodes.
json wide(std::size_t children) {
    // Starting from an explicit array keeps wide(0) a list; a default json value would stay null
    // when nothing is pushed.
    json list = json::array();
    for (std::size_t i = 0; i < children; ++i) list.push_back(leaf("seat", static_cast<int64_t>(i)));
    return {{"all", list}};
}

// Works on a copy and replaces whole top-level members: a key in extra overwrites the one in base,
// and nested objects are not merged.
json with(json base, const json& extra) {
    base.update(extra);
    return base;
}

// The counterpart of with: removes one top-level member from a copy, and an absent key changes
// nothing.
json without(json base, const char* key) {
    base.erase(key);
    return base;
}

// Callers interested only in the text or the error leave args out, and the bound values then go to
// a local list that is dropped on return. Callers that check or bind the values pass their own
// list.
std::string compile(const json& predicate, const std::string& source, std::vector<SqlValue>* args = nullptr) {
    std::vector<SqlValue> own;
    return predicates::predicate_sql(predicate, source, args ? *args : own);
}

struct PredicateCase {
    const char* label;
    json predicate;
    const char* source;
    // Empty means that the predicate must compile but its text is not compared, which keeps the
    // long SQL of the 64-node tree out of the table.
    std::string expected;  // SQL text, or the error message
};

}  // namespace

TEST(StatisticPredicates, CompilesOrRefusesEachEdgeCase) {
    // 64 nodes: an all of 31 leaves beside an all of 31 leaves, under one all.
    // Root, two conjunctions and 61 leaves make 64 nodes.
    json sixty_four = {{"all", json::array({wide(31), wide(30)})}};
    // wide(31) counts 1 + 31 = 32 nodes, so two of them under the root make 1 + 32 + 32 = 65. The
    // accepted tree has one leaf fewer, 1 + 32 + 31 = 64. No conjunction here exceeds 32 children,
    // so the node limit alone decides.
    json sixty_five = {{"all", json::array({wide(31), wide(31)})}};
    // 34 nodes in all, well below 64, so the refusal must come from the limit of 32 children and
    // carries that message instead of SHAPE.
    json thirty_three = wide(33);
    // Limits are tried at or just past their edge: 64 and 65 nodes, depth 6 and 7, 33 children, 65
    // list values. The unsigned 18446744073709551615 is 2^64 - 1, which a signed 64-bit column
    // value cannot hold, so it is refused like a non-integer. The same field may compile for one
    // source and be unknown for the other, as bet_pot_percent and kind show.
    const std::vector<PredicateCase> cases = {
        {"64 nodes", sixty_four, "participant", ""},
        {"65 nodes", sixty_five, "participant", SHAPE},
        {"leaf at depth 6", nested(6), "participant", "(NOT (NOT (NOT (NOT (NOT (NOT s.\"vpip\" = ?))))))"},
        {"leaf at depth 7", nested(7), "participant", SHAPE},
        {"not an object", json::array({leaf("vpip")}), "participant", SHAPE},
        {"missing predicate", nullptr, "participant", SHAPE},
        {"empty all", {{"all", json::array()}}, "participant", "all requires 1 to 32 predicates"},
        {"33 children", thirty_three, "participant", "all requires 1 to 32 predicates"},
        {"any of a text", {{"any", "vpip"}}, "participant", "any requires 1 to 32 predicates"},
        {"percent on decisions", leaf("bet_pot_percent", 50.5, "gte"), "decision", "s.\"bet_pot_percent\" >= ?"},
        {"percent on participants", leaf("bet_pot_percent", 50.5, "gte"), "participant",
         "Unknown predicate field: bet_pot_percent"},
        {"kind in a list", leaf("kind", {"bet", "raise"}, "in"), "decision", "s.\"kind\" IN (?,?)"},
        {"kind on participants", leaf("kind", {"bet", "raise"}, "in"), "participant", "Unknown predicate field: kind"},
        {"non-text field", with(leaf("vpip"), {{"field", 5}}), "participant", "Unknown predicate field: 5"},
        {"quoted field", leaf("vpip\" OR 1=1 --"), "participant", "Unknown predicate field: vpip\" OR 1=1 --"},
        {"unknown operator", leaf("vpip", 1, "like"), "participant", "Unsupported predicate operator"},
        {"gt without value", {{"field", "won"}, {"op", "gt"}}, "participant",
         "Predicate contains missing or unexpected keys"},
        {"is_null with value", leaf("phase", 1, "is_null"), "decision", "Predicate contains missing or unexpected keys"},
        {"extra member", with(leaf("won"), {{"note", "x"}}), "participant",
         "Predicate contains missing or unexpected keys"},
        {"null value", leaf("vpip", nullptr), "participant", "Use is_null/not_null for unknown values"},
        {"null in a list", leaf("seat", {1, nullptr}, "in"), "participant", "Use is_null/not_null for unknown values"},
        {"empty in", leaf("seat", json::array(), "in"), "participant", "in/not_in requires 1 to 64 values"},
        {"in of a scalar", leaf("seat", 1, "not_in"), "participant", "in/not_in requires 1 to 64 values"},
        {"65 values", leaf("seat", json(std::vector<int>(65, 1)), "in"), "participant",
         "in/not_in requires 1 to 64 values"},
        {"negated seat", {{"not", leaf("seat", 1)}}, "participant", "(NOT s.\"seat\" = ?)"},
        {"is_null", {{"field", "phase"}, {"op", "is_null"}}, "decision", "s.\"phase\" IS NULL"},
        {"not_null", {{"field", "draw_count"}, {"op", "not_null"}}, "decision", "s.\"draw_count\" IS NOT NULL"},
        {"real on a stored number", leaf("won", 1.5, "gt"), "participant", "won requires integer values"},
        {"text on a number", leaf("won", "1", "gt"), "participant", "won requires integer values"},
        {"beyond 64 bits", leaf("won", json(18446744073709551615ull), "gt"), "participant",
         "won requires integer values"},
        {"number on a text field", leaf("room", 1), "participant", "room requires short string values"},
        {"long text", leaf("player", std::string(161, 'x')), "participant", "player requires short string values"},
        {"infinite percentage", leaf("call_pot_percent", std::numeric_limits<double>::infinity()), "decision",
         "call_pot_percent requires finite numeric percentages"},
        {"text percentage", leaf("call_pot_percent", "5"), "decision",
         "call_pot_percent requires finite numeric percentages"},
        {"unknown field inside any", {{"any", json::array({leaf("ne_field_is_absent", 1)})}}, "participant",
         "Unknown predicate field: ne_field_is_absent"},
        {"or of comparisons", {{"any", json::array({leaf("seat", 1, "ne"), leaf("seat", 3, "lte")})}}, "participant",
         "(s.\"seat\" != ? OR s.\"seat\" <= ?)"},
    };
    for (const auto& c : cases) {
        // A value already in the list makes it visible whether a refused predicate left partial
        // bindings behind: after an error the list must hold this one entry and nothing else.
        std::vector<SqlValue> args = {std::string("kept")};
        // error_text yields the message of the error thrown inside the callable, or "(no error)"
        // when it returns normally, so success and refusal can be compared as text.
        const std::string outcome = error_text([&] { compile(c.predicate, c.source, &args); });
        // The first characters decide how a case is read. Compiled SQL starts with the alias "s."
        // or with a parenthesis, and anything else that is not empty is taken as an error message.
        // A new case whose expected message began in either of these ways would be checked as SQL.
        if (c.expected.starts_with("s.") || c.expected.starts_with("(") || c.expected.empty()) {
            EXPECT_EQ(outcome, "(no error)") << c.label;
            if (!c.expected.empty()) {
                // Compiled a second time with a throwaway list, because the first run was only
                // kept as an outcome text.
                EXPECT_EQ(compile(c.predicate, c.source), c.expected) << c.label;
            }
        } else {
            EXPECT_EQ(outcome, c.expected) << c.label;
            // A refusal leaves the caller's arguments as they were.
            EXPECT_EQ(args, std::vector<SqlValue>{std::string("kept")}) << c.label;
        }
    }
}

// Placeholders are positional, so the values must be appended in the order in which their question
// marks appear in the text, also across nested groups and lists.
TEST(StatisticPredicates, DecisionTreeBindsInOrder) {
    std::vector<SqlValue> args;
    const json predicate = {{"all", json::array({leaf("hero", true),
                                                 {{"any", json::array({leaf("kind", {"bet", "raise"}, "in"),
                                                                       {{"not", leaf("seat", 1)}}})}},
                                                 leaf("bet_pot_percent", 50.5, "gte"), leaf("pat", false)})}};
    EXPECT_EQ(compile(predicate, "decision", &args),
              "(s.\"hero\" = ? AND (s.\"kind\" IN (?,?) OR (NOT s.\"seat\" = ?)) AND s.\"bet_pot_percent\" >= ? AND "
              "s.\"pat\" = ?)");
    // Six placeholders, six values: hero, the two kinds, seat, the percentage and pat. JSON true
    // and false become the integers 1 and 0, while 50.5 stays a floating-point value.
    const std::vector<SqlValue> expected = {int64_t{1}, std::string("bet"), std::string("raise"), int64_t{1}, 50.5,
                                            int64_t{0}};
    EXPECT_EQ(args, expected);
    // vpip compiles for participants in the table above but not for decisions: the source picks
    // the list of known fields.
    EXPECT_EQ(error_text([&] { compile(leaf("vpip", true), "decision"); }), "Unknown predicate field: vpip");
}

// Rows are evaluated with each group's stored tests before its derived
// fields' searches; every value still binds to its own test, and a refused
// predicate is refused as written.
TEST(StatisticPredicates, EvaluationTestsStoredFieldsFirstWithTheirValues) {
    std::vector<SqlValue> args;
    const json derived_first = {
        {"all", json::array({leaf("bet_pot_percent", 50.5, "gte"),
                             {{"any", json::array({leaf("draw_line_first_unopened"), leaf("kind", {"bet", "raise"}, "in")})}},
                             {{"not", leaf("seat", 1)}}, leaf("pat", false)})}};
    // Within each group the stored tests move ahead and keep their relative order: seat and pat
    // come before bet_pot_percent and the any group. The same happens inside the any group, where
    // kind passes draw_line_first_unopened. The groups themselves stay intact, so the condition
    // means the same.
    EXPECT_EQ(predicates::evaluation_sql(derived_first, "decision", args),
              "((NOT s.\"seat\" = ?) AND s.\"pat\" = ? AND s.\"bet_pot_percent\" >= ? AND (s.\"kind\" IN (?,?) OR "
              "s.\"draw_line_first_unopened\" = ?))");
    // As written the values would be 50.5, 1, bet, raise, 1, 0. The moved tests take theirs along,
    // which gives 1, 0, 50.5, bet, raise, 1. Moving the text without the values would compare seat
    // with 50.5.
    const std::vector<SqlValue> expected = {int64_t{1}, int64_t{0}, 50.5, std::string("bet"), std::string("raise"),
                                            int64_t{1}};
    EXPECT_EQ(args, expected);
    // Two faults in one tree: an unsupported operator first, then a field unknown to decisions.
    // Which one is reported depends on the order of checking, so equal messages show that
    // reordering does not change the refusal.
    const json refused = {{"all", json::array({leaf("bet_pot_percent", 1, "near"), leaf("vpip")})}};
    std::vector<SqlValue> unused;
    EXPECT_EQ(error_text([&] { predicates::evaluation_sql(refused, "decision", unused); }),
              error_text([&] { compile(refused, "decision"); }));
    // Pins the message itself; the comparison above would also hold if both calls succeeded.
    EXPECT_EQ(error_text([&] { compile(refused, "decision"); }), "Unsupported predicate operator");
}

TEST(StatisticPredicates, ConditionsRunOnSqliteWithThreeValuedLogic) {
    qm::core::Connection db(":memory:");
    db.exec("CREATE TABLE rows (id INTEGER, seat INTEGER, phase INTEGER, kind TEXT, pot_before INTEGER)");
    // Row 3 has a NULL phase. In SQL a comparison with NULL is neither true nor false, and WHERE
    // keeps only rows whose condition is true.
    db.exec("INSERT INTO rows VALUES (1, 1, 0, 'bet', 10), (2, 2, 1, 'call', 0), (3, 3, NULL, 'raise', 5),"
            " (4, 4, 2, 'fold', 20)");
    // Runs a predicate the way a caller would: compile, put the text after WHERE, bind the values
    // in order. The table must be aliased as s because the compiled text names its columns that
    // way, and ORDER BY makes the id lists comparable.
    const auto selected = [&](const json& predicate) {
        std::vector<SqlValue> args;
        const std::string sql = "SELECT s.id FROM rows AS s WHERE " + compile(predicate, "decision", &args) +
                                " ORDER BY s.id";
        auto select = db.prepare(sql);
        // SQLite numbers its parameters from 1, the vector from 0.
        for (std::size_t i = 0; i < args.size(); ++i) select.bind(static_cast<int>(i + 1), args[i]);
        std::vector<int64_t> ids;
        while (select.step()) ids.push_back(select.column_int64(0));
        return ids;
    };
    using Ids = std::vector<int64_t>;
    EXPECT_EQ(selected(leaf("phase", 1, "ne")), (Ids{1, 4}));                    // null row skipped
    EXPECT_EQ(selected(leaf("phase", {0, 2}, "not_in")), (Ids{2}));             // null row skipped
    // For row 3, phase = 0 is unknown and NOT unknown is still unknown, so negation does not bring
    // the row back. Only is_null finds it.
    EXPECT_EQ(selected({{"not", leaf("phase", 0)}}), (Ids{2, 4}));              // unknown stays unknown
    EXPECT_EQ(selected({{"field", "phase"}, {"op", "is_null"}}), (Ids{3}));
    EXPECT_EQ(selected(leaf("kind", {"bet", "raise"}, "in")), (Ids{1, 3}));
    EXPECT_EQ(selected({{"any", json::array({leaf("seat", 4, "gte"), leaf("seat", 1, "lt")})}}), (Ids{4}));
    EXPECT_EQ(selected({{"all", json::array({leaf("seat", 1, "gt"), leaf("seat", 3, "lte")})}}), (Ids{2, 3}));
    // A value that looks like SQL is bound, never spliced.
    EXPECT_EQ(selected(leaf("kind", "bet' OR '1'='1")), Ids{});
}

namespace {

// The smallest body the validator accepts, with padding around the name so that trimming can be
// seen. Members of extra replace those of the same name, so a case states only what it changes.
json definition(json extra = json::object()) {
    json body = {{"id", "my_limp"},
                 {"name", "  My limp  "},
                 {"opportunity", leaf("vpip_opportunity")},
                 {"hit", leaf("vpip")}};
    body.update(extra);
    return body;
}

struct ValidationCase {
    const char* label;
    json body;
    const char* error;
};

}  // namespace

TEST(DefinitionValidation, RefusesWithTheStepsMessages) {
    // Most bodies are the valid definition with one thing broken, so the message can be traced to
    // that change. Length cases go one past the limit: 161, 4001 and 81 characters. Unknown keys
    // are listed alphabetically, whatever their order in the body. The family cases show that a
    // field bound to one family is refused when the definition covers both, and not only when it
    // covers the other one.
    const std::vector<ValidationCase> cases = {
        {"not an object", json::array(), "Definition must be an object"},
        {"expression without engine", {{"kind", "expression"}},
         "Expression validation requires exact stored operand definitions"},
        {"unknown keys", definition({{"zeta", 1}, {"alpha", 2}}), "Unknown definition keys: alpha, zeta"},
        {"blank name", definition({{"name", "   "}}), "Definition name must contain 1 to 160 characters"},
        {"long name", definition({{"name", std::string(161, 'n')}}), "Definition name must contain 1 to 160 characters"},
        {"long description", definition({{"description", std::string(4001, 'd')}}),
         "Definition description must be a string of at most 4000 characters"},
        {"bad source", definition({{"source", "hand"}}), "source must be participant or decision"},
        {"bad unit", definition({{"unit", "count"}}),
         "unit must be percent or ratio (hits divided by non-hit opportunities)"},
        {"label without ratio", definition({{"numerator_label", "bets"}}),
         "Ratio counter labels must contain 1 to 160 characters"},
        {"blank ratio label", definition({{"unit", "ratio"}, {"numerator_label", "   "}}),
         "Ratio counter labels must contain 1 to 160 characters"},
        {"duplicate group", definition({{"group_by", {"position", "position"}}}),
         "group_by contains unsupported or duplicate fields"},
        {"unknown group", definition({{"group_by", {"hero"}}}), "group_by contains unsupported or duplicate fields"},
        {"repeated family", definition({{"families", {"draw", "draw"}}}),
         "Statistic families must contain draw and/or draw_community once"},
        {"no families", definition({{"families", json::array()}}),
         "Statistic families must contain draw and/or draw_community once"},
        {"missing hit", without(definition(), "hit"), SHAPE},
        {"phase on draw_community",
         definition({{"source", "decision"},
                     {"families", {"draw_community"}},
                     {"opportunity", leaf("phase", 1)},
                     {"hit", leaf("kind", "bet")}}),
         "Legacy phase predicates are draw-only; use explicit hybrid clocks"},
        {"hybrid_vpip on draw", definition({{"families", {"draw"}}, {"hit", leaf("hybrid_vpip")}}),
         "Hybrid clock and preflop fields require draw_community only"},
        {"betting_round with both families",
         definition({{"source", "decision"}, {"families", {"draw", "draw_community"}},
                     {"opportunity", leaf("betting_round", 0)}, {"hit", leaf("kind", "bet")}}),
         "Hybrid clock and preflop fields require draw_community only"},
        {"opening field on both families",
         definition({{"families", {"draw", "draw_community"}}, {"opportunity", leaf("open_limp_opportunity")},
                     {"hit", leaf("open_limp")}}),
         "Draw opening, transition and terminal-contest fields require pure draw only"},
        {"bad id", definition({{"id", "Vpip"}}), "Definition id must be a lowercase identifier (at most 80 characters)"},
        {"long id", definition({{"id", std::string(81, 'a')}}),
         "Definition id must be a lowercase identifier (at most 80 characters)"},
        {"built-in id", definition({{"id", "vpip"}}), "Built-in definitions are immutable; save a copy with a new id"},
        {"reserved provider id", definition({{"id", "limp"}}),
         "Built-in definitions are immutable; save a copy with a new id"},
        {"decision context", definition({{"decision_context", json::object()}}),
         "Decision contexts are not available in this build; no revision was saved"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { predicates::validate_definition(c.body); }), c.error) << c.label;
    }
}

TEST(DefinitionValidation, CleansTheAcceptedBody) {
    // version, builtin and the two timestamps are accepted as input, unlike other unknown keys,
    // but they are removed from the result.
    const json clean = predicates::validate_definition(
        definition({{"group_by", {"position", "room"}}, {"version", 7}, {"builtin", true}, {"updated_at", "x"},
                    {"created_at", "y"}}));
    EXPECT_EQ(clean["name"], "My limp");
    EXPECT_EQ(clean["description"], "");
    EXPECT_EQ(clean["source"], "participant");
    EXPECT_EQ(clean["unit"], "percent");
    // The fixed groups come first and the requested ones follow. room is already among the fixed
    // ones and is not repeated, so only position is appended.
    EXPECT_EQ(clean["group_by"], json({"room", "variant", "currency", "unit_scale", "player", "position"}));
    // Evaluation also groups by family and ruleset_id, which the cleaned body does not list.
    EXPECT_EQ(predicates::effective_groups(clean),
              (std::vector<std::string>{"room", "family", "variant", "ruleset_id", "currency", "unit_scale", "player",
                                        "position"}));
    for (const char* dropped : {"version", "builtin", "updated_at", "created_at"}) EXPECT_FALSE(clean.contains(dropped));

    // Hybrid flags with draw_community, and phase with draw.
    EXPECT_NO_THROW(predicates::validate_definition(
        definition({{"families", {"draw_community"}}, {"hit", leaf("hybrid_vpip")}})));
    // No families are given here, so the definition counts as draw, where phase is allowed.
    EXPECT_NO_THROW(predicates::validate_definition(
        definition({{"source", "decision"}, {"opportunity", leaf("phase", 1)}, {"hit", leaf("kind", "bet")}})));

    const json ratio = predicates::validate_definition(
        definition({{"unit", "ratio"}, {"numerator_label", "  bets "}, {"population_label", "all"}}));
    EXPECT_EQ(ratio["numerator_label"], "bets");
    EXPECT_EQ(ratio["population_label"], "all");
    // A label that was not supplied is not filled in at validation; statistic_counts puts in the
    // default wording when it reports.
    EXPECT_FALSE(ratio.contains("denominator_label"));

    for (const json& id : {json(nullptr), json("")}) {
        json body = definition();
        body["id"] = id;
        const std::string made = predicates::validate_definition(body)["id"];
        // Seven characters of "custom_" and 32 hexadecimal digits. The assertion stops the test on
        // a wrong length before the parts are examined.
        ASSERT_EQ(made.size(), 7u + 32u);
        EXPECT_TRUE(made.starts_with("custom_"));
        // The search starts behind the prefix, whose own letters are not all hexadecimal digits.
        EXPECT_EQ(made.find_first_not_of("0123456789abcdef", 7), std::string::npos) << made;
    }
    json unnamed = definition();
    unnamed.erase("id");
    // The same body validated twice gets two ids, so the id is made anew on each call and not
    // derived from the content.
    EXPECT_NE(predicates::validate_definition(unnamed)["id"], predicates::validate_definition(unnamed)["id"]);
}

TEST(DefinitionFamilies, FamiliesGroupsAndFamilyPredicate) {
    EXPECT_EQ(predicates::definition_families(json::object()), std::vector<std::string>{"draw"});
    const json both = {{"families", {"draw_community", "draw"}}};
    // The order in the definition is kept, and it shows again in the SQL list below.
    EXPECT_EQ(predicates::definition_families(both), (std::vector<std::string>{"draw_community", "draw"}));
    EXPECT_EQ(predicates::family_predicate(both), "s.family IN ('draw_community','draw')");
    EXPECT_EQ(predicates::family_predicate(json::object(), "p"), "p.family IN ('draw')");
    const std::vector<json> definitions = {{{"id", "a"}}, {{"id", "b"}, {"families", {"draw_community"}}}, both};
    // A definition without families counts as draw: a and both match here, b and both match
    // draw_community.
    EXPECT_EQ(predicates::definitions_for_family(definitions, "draw").size(), 2u);
    EXPECT_EQ(predicates::definitions_for_family(definitions, "draw_community").size(), 2u);
    EXPECT_EQ(error_text([&] { predicates::definitions_for_family(definitions, "stud"); }), "Unknown game family");
}

// A percentage is hits over opportunities, while a ratio is hits over the opportunities that were
// not hits. The two divide by different numbers and therefore become undefined in different cases.
TEST(StatisticCounts, RoundsToTwoDecimalsWithTiesToEven) {
    const json percent = {{"source", "participant"}};
    const json ratio = {{"unit", "ratio"}, {"source", "decision"}, {"numerator_label", "bets + raises"}};
    struct Case {
        const json* definition;
        int64_t hits;
        int64_t opportunities;
        json value;
    };
    // With ratio, 3 of 4 gives 3 / (4 - 3) = 3.0, and 4 of 4 would divide by zero, so the value is
    // null. 1 of 9 gives 1 / 8 = 0.125 and 3 of 11 gives 3 / 8 = 0.375, both exact ties, which
    // round to the even digits 0.12 and 0.38. A percentage is null only when there are no
    // opportunities.
    const std::vector<Case> cases = {
        {&percent, 1, 3, 33.33}, {&percent, 2, 3, 66.67}, {&percent, 0, 0, nullptr}, {&percent, 3, 3, 100.0},
        {&ratio, 3, 4, 3.0},     {&ratio, 4, 4, nullptr}, {&ratio, 1, 9, 0.12},      {&ratio, 3, 11, 0.38},
    };
    for (const auto& c : cases) {
        const json counts = predicates::statistic_counts(*c.definition, c.hits, c.opportunities);
        EXPECT_EQ(counts["value"], c.value) << c.hits << " of " << c.opportunities;
        EXPECT_EQ(counts["hits"], c.hits);
        EXPECT_EQ(counts["opportunities"], c.opportunities);
    }
    const json p = predicates::statistic_counts(percent, 1, 3);
    EXPECT_EQ(p["denominator_unit"], "player hands");
    // Percent results leave the unit out; only ratio results carry it, together with numerator,
    // denominator and labels.
    EXPECT_FALSE(p.contains("unit"));
    const json r = predicates::statistic_counts(ratio, 3, 4);
    EXPECT_EQ(r["unit"], "ratio");
    EXPECT_EQ(r["numerator"], 3);
    EXPECT_EQ(r["denominator"], 1);
    EXPECT_EQ(r["numerator_label"], "bets + raises");
    // Only the numerator label was set in the definition, so this one and the population label are
    // defaults.
    EXPECT_EQ(r["denominator_label"], "non-hit opportunities");
    EXPECT_EQ(r["population_label"], "evaluated opportunities");
    EXPECT_EQ(r["denominator_unit"], "non-hit opportunities");
    // For percentages the denominator unit follows the source: player hands or recorded decisions.
    // The ratio above also has the decision source, yet names its non-hit opportunities.
    EXPECT_EQ(predicates::statistic_counts({{"source", "decision"}}, 1, 2)["denominator_unit"], "recorded decisions");
    // 0.125 and 0.375 are exact binary ties; 0.285 lies just below its tie.
    EXPECT_EQ(predicates::round2(0.125), 0.12);
    // Rounding halves upward would also give 0.38 here but 0.13 for 0.125, so the two ties
    // together tell the rules apart.
    EXPECT_EQ(predicates::round2(0.375), 0.38);
    EXPECT_EQ(predicates::round2(0.285), 0.28);
}
