// Expression statistics: authoring against stored operands, resolution that
// never falls back, composition of values, availability and coverage,
// evaluation through a recording evaluator, the authority checks and the
// component drill-down.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;
namespace expr = qm::statistic_expressions;

namespace {

// The ceiling for counter sums: a sum equal to it is still ready, one above it is unavailable.
constexpr int64_t MAX = 9007199254740991;

// The smallest result an operand can return. The count of non-hits is not given; composition
// derives it as opportunities minus hits.
json counts(int64_t hits, int64_t opportunities) { return {{"hits", hits}, {"opportunities", opportunities}}; }

// Builds a record that agrees with itself: the total is the sum of the three counts, and
// unavailable hands outrank pending ones in the state. For example, (1, 1, 1) gives a total of 3
// and the state "unavailable". Tests of invalid records start from such a record and then break
// it.
json coverage(int64_t known, int64_t pending, int64_t unavailable) {
    const char* state = unavailable > 0 ? "unavailable" : pending > 0 ? "calculating" : "ready";
    return {{"version", 1},
            {"state", state},
            {"total_player_hands", known + pending + unavailable},
            {"known_player_hands", known},
            {"pending_player_hands", pending},
            {"unavailable_player_hands", unavailable}};
}

// A database whose `meta` names the current schema and expression format.
void mark_current(qm::core::Connection& db, const char* format = "2") {
    db.exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    // Replacing instead of inserting lets a test call this again on the same database, to change
    // the marker or to restore it. The number must equal the current schema version; with '46' the
    // storage check refuses.
    db.exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('schema_version', '47')");
    auto marker = db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES ('statistic_expressions_version', ?1)");
    marker.bind(1, std::string(format)).run();
}

// Fixture with an engine on an in-memory database. The helpers build submissions in the form a
// client sends, and each takes its pins from stored metadata, so a test starts from a valid body
// and spoils what it wants to examine.
class Expressions : public ::testing::Test {
protected:
    // Runs before each test body; without the markers the first attempt to save an expression
    // would be refused.
    void SetUp() override { mark_current(db); }

    // The pin of one exact revision as a client builds it from the metadata.
    json pin(const std::string& id, int64_t version, const std::string& metric) {
        // Reference and requirement both come from the named revision. A hand-written pin would
        // have to reproduce the definition hash exactly to be accepted.
        const json metadata = expr::metadata(engine, id, version);
        return {{"reference", metadata["reference"]},
                {"metric", metric},
                {"coverage_requirement", metadata["coverage_requirement"]}};
    }
    // The slot names the position of the term, such as "left_0" for the first on the left. Saving
    // refuses a name that differs from the position.
    json sum_pin(const std::string& id, int64_t version, const std::string& metric, const std::string& slot) {
        json value = pin(id, version, metric);
        value["component"] = slot;
        return value;
    }
    // Schema 1 has a single pin on each side and divides one counter by another, so the pins must
    // name counters, not rates.
    json ratio(const json& left, const json& right, const std::string& name = "Ratio") {
        return {{"kind", "expression"},
                {"name", name},
                {"expression", {{"schema_version", 1}, {"operation", "count_ratio"}, {"left", left}, {"right", right}}}};
    }
    // Subtracts two percentages, so both pins need the metric "rate" and both operands must be
    // percent statistics.
    json difference(const json& left, const json& right) {
        return {{"kind", "expression"},
                {"name", "Difference"},
                {"expression",
                 {{"schema_version", 1}, {"operation", "rate_difference"}, {"left", left}, {"right", right}}}};
    }
    // Schema 2 takes an array of one to four terms on each side, adds the counters of a side and
    // divides the sums. Its pins come from sum_pin.
    json sums(const json& left, const json& right) {
        return {{"kind", "expression"},
                {"name", "Sums"},
                {"expression",
                 {{"schema_version", 2}, {"operation", "count_sum_ratio"}, {"left", left}, {"right", right}}}};
    }
    // Without a version this saves revision 1 of a new identifier. Passing the existing revision n
    // saves the change as revision n + 1, so a second call with version 1 produces revision 2.
    json custom(const std::string& id, const std::string& hit_field, const json& version = nullptr) {
        json body = {{"id", id},
                     {"name", id},
                     {"opportunity", {{"field", "vpip_opportunity"}, {"op", "eq"}, {"value", 1}}},
                     {"hit", {{"field", hit_field}, {"op", "eq"}, {"value", 1}}}};
        if (!version.is_null()) body["version"] = version;
        return engine.save_definition(body);
    }

    // Must stay before `engine`, because members are initialised in order of declaration and the
    // engine is built from this connection.
    qm::core::Connection db{":memory:"};
    qm::analytics::Analytics engine{db};
};

// A stored-looking expression for composition without a database.
json stored(json descriptor, const std::string& unit = "ratio") {
    // Has the shape of a saved expression without having been saved. That is enough for
    // composition, which works from the descriptor and the given results.
    return {{"kind", "expression"},
            {"id", "my_expression"},
            {"version", 1},
            {"name", "Mine"},
            {"description", ""},
            {"source", "participant"},
            {"families", {"draw"}},
            {"group_by", {"room", "family", "variant", "ruleset_id", "currency", "unit_scale", "player"}},
            {"unit", unit},
            {"builtin", false},
            {"expression", std::move(descriptor)}};
}

// The hash has the right length but belongs to no definition. These references serve tests that
// compose directly; resolving them against a database would fail.
json reference_of(const std::string& id) {
    return {{"id", id},
            {"version", 1},
            {"source", "participant"},
            {"name", id},
            {"definition_hash", std::string(64, 'a')}};
}

json stored_pin(const std::string& id, const std::string& metric, const std::string& coverage = "not_required",
                const std::string& slot = "") {
    json pin = {{"reference", reference_of(id)}, {"metric", metric}, {"coverage_requirement", coverage}};
    // Left out when empty, because the component name belongs to schema 2 pins alone and an
    // additional member makes a pin invalid.
    if (!slot.empty()) pin["component"] = slot;
    return pin;
}

// The unit must fit the operation: a difference of rates is in percentage points, a quotient of
// counts is a ratio.
json first_schema(const std::string& operation, json left, json right) {
    return stored({{"schema_version", 1}, {"operation", operation}, {"left", std::move(left)}, {"right", std::move(right)}},
                  operation == "rate_difference" ? "percentage_points" : "ratio");
}

}  // namespace

TEST(ExpressionValues, FirstSchemaArithmeticAndUndefinedValues) {
    const json count_ratio = first_schema("count_ratio", stored_pin("a", "hits"), stored_pin("b", "non_hits"));
    const json rate_difference = first_schema("rate_difference", stored_pin("a", "rate"), stored_pin("b", "rate"));
    // The ready values follow from the counters: 3 hits over 4 - 3 = 1 non-hit is 3.0; 50 percent
    // less 25 percent is 25.0; 0 percent less 100 percent is -100.0. A divisor of zero or an empty
    // sample is "undefined", whereas 5 hits in 4 opportunities are impossible counters and make
    // the result "unavailable".
    const struct {
        const char* name;
        json definition;
        json left;
        json right;
        json value;
        const char* state;
        json reason;
    } cases[] = {
        {"hits over non-hits", count_ratio, counts(3, 4), counts(3, 4), 3.0, "ready", nullptr},
        {"no non-hits on the right", count_ratio, counts(3, 4), counts(4, 4), nullptr, "undefined", "zero_denominator"},
        {"rates", rate_difference, counts(1, 2), counts(1, 4), 25.0, "ready", nullptr},
        {"negative difference", rate_difference, counts(0, 3), counts(1, 1), -100.0, "ready", nullptr},
        {"empty right rate", rate_difference, counts(1, 2), counts(0, 0), nullptr, "undefined", "empty_rate_sample"},
        {"invalid counters", count_ratio, counts(5, 4), counts(3, 4), nullptr, "unavailable", "component_unavailable"},
    };
    for (const auto& c : cases) {
        // The second argument holds results by slot, the third holds failures by slot, and the
        // last one selects the full form with definition and groups.
        const json result = expr::compose(c.definition, {{"left", c.left}, {"right", c.right}}, {}, false);
        EXPECT_EQ(result["value"], c.value) << c.name;
        EXPECT_EQ(result["availability"], json({{"state", c.state}, {"reason", c.reason}})) << c.name;
        EXPECT_EQ(result["statistic_result_version"], 2) << c.name;
        EXPECT_EQ(result["samples"], json({{"kind", "components"}, {"sides", {"left", "right"}}})) << c.name;
        // Counter sums belong to the results of schema 2.
        EXPECT_FALSE(result.contains("sum_counts")) << c.name;
    }
    // Values are not rounded; components keep their counters and metric.
    const json third = expr::compose(count_ratio, {{"left", counts(1, 4)}, {"right", counts(1, 4)}}, {}, false);
    // One hit over 4 - 1 = 3 non-hits; the quotient must arrive unrounded.
    EXPECT_DOUBLE_EQ(third["value"].get<double>(), 1.0 / 3.0);
    EXPECT_EQ(third["components"]["right"]["counters"], json({{"hits", 1}, {"opportunities", 4}, {"non_hits", 3}}));
    EXPECT_EQ(third["components"]["right"]["metric_value"], 3);
    EXPECT_EQ(third["components"]["left"]["coverage"], json({{"kind", "not_required"}, {"basis", "ordinary_predicate_v1"}}));
    const json invalid = expr::compose(count_ratio, {{"left", counts(5, 4)}, {"right", counts(3, 4)}}, {}, false);
    // The component names the exact cause, while the root just reports that a component is
    // unavailable.
    EXPECT_EQ(invalid["components"]["left"]["availability"]["reason"], "counter_invalid");
    EXPECT_TRUE(invalid["components"]["left"]["counters"].is_null());
    // No metric is offered for rejected counters, so a reader cannot mistake 5 of 4 for a usable
    // number.
    EXPECT_FALSE(invalid["components"]["left"].contains("metric_value"));

    // A failed slot is unavailable with its failure, never a zero.
    const json failed = expr::compose(count_ratio, {{"right", counts(3, 4)}}, {{"left", "definition_missing"}}, false);
    EXPECT_TRUE(failed["value"].is_null());
    EXPECT_EQ(failed["availability"]["reason"], "component_unavailable");
    // The failure reason takes the place of the coverage record, since a slot that did not resolve
    // has no operand whose coverage could be judged.
    EXPECT_EQ(failed["components"]["left"]["coverage"], json({{"kind", "unavailable"}, {"reason", "definition_missing"}}));
}

TEST(ExpressionValues, CounterSumsKeepKnownSidesAndStopAtTheSafeCeiling) {
    const auto definition = [](json left, json right) {
        return stored({{"schema_version", 2}, {"operation", "count_sum_ratio"}, {"left", left}, {"right", right}});
    };
    // The left sum is the hits of a plus the opportunities of b; the right sum is the non-hits of
    // c, which also needs a coverage record.
    const json two_by_one = definition(
        json::array({stored_pin("a", "hits", "not_required", "left_0"),
                     stored_pin("b", "opportunities", "not_required", "left_1")}),
        json::array({stored_pin("c", "non_hits", "required", "right_0")}));
    const json ready_coverage = {{"coverage", coverage(4, 0, 0)}};
    // Takes the counters by value and merges the additional members into that copy, so the shared
    // coverage object is left unchanged.
    const auto result_of = [](json counters, const json& extra = json::object()) {
        counters.update(extra);
        return counters;
    };

    // Left is 2 + 3 = 5, right is 4 - 2 = 2, and 5 / 2 gives 2.5.
    json value = expr::compose(two_by_one,
                               {{"left_0", counts(2, 5)}, {"left_1", counts(0, 3)}, {"right_0", result_of(counts(2, 4), ready_coverage)}},
                               {}, false);
    EXPECT_EQ(value["value"], 2.5);
    EXPECT_EQ(value["sum_counts"], json({{"left", 5}, {"right", 2}}));
    EXPECT_EQ(value["statistic_result_version"], 3);
    EXPECT_EQ(value["samples"], json({{"kind", "components"}, {"slots", {"left_0", "left_1", "right_0"}}}));

    // With 4 hits of 4 the right sum is 0. The value is undefined, but both sums are known and are
    // still reported.
    value = expr::compose(two_by_one,
                          {{"left_0", counts(2, 5)}, {"left_1", counts(0, 3)}, {"right_0", result_of(counts(4, 4), ready_coverage)}},
                          {}, false);
    EXPECT_TRUE(value["value"].is_null());
    EXPECT_EQ(value["availability"], json({{"state", "undefined"}, {"reason", "zero_denominator"}}));
    EXPECT_EQ(value["sum_counts"], json({{"left", 5}, {"right", 0}}));

    // A calculating left component withholds the value; the right sum stays.
    const json left_required = definition(
        json::array({stored_pin("a", "hits", "required", "left_0")}),
        json::array({stored_pin("b", "opportunities", "not_required", "right_0")}));
    // One hand of five is pending, so the 2 hits on the left may still change and its sum is null.
    // The right needs no coverage and reports its 6 opportunities.
    value = expr::compose(left_required,
                          {{"left_0", result_of(counts(2, 5), {{"coverage", coverage(4, 1, 0)}})}, {"right_0", counts(1, 6)}},
                          {}, false);
    EXPECT_TRUE(value["value"].is_null());
    EXPECT_EQ(value["availability"], json({{"state", "calculating"}, {"reason", "component_calculating"}}));
    EXPECT_EQ(value["sum_counts"], json({{"left", nullptr}, {"right", 6}}));
    EXPECT_EQ(value["components"]["left_0"]["availability"],
              json({{"state", "calculating"}, {"reason", "coverage_calculating"}}));
    EXPECT_EQ(value["components"]["left_0"]["coverage"]["kind"], "required");

    // Terms within the ceiling whose sum is not.
    const json two_terms = definition(
        json::array({stored_pin("a", "hits", "not_required", "left_0"), stored_pin("b", "hits", "not_required", "left_1")}),
        json::array({stored_pin("c", "opportunities", "not_required", "right_0")}));
    // Each term is allowed by itself, but MAX + 1 passes the ceiling. Just the side that overflows
    // loses its sum; the right one stays 2.
    value = expr::compose(two_terms, {{"left_0", counts(MAX, MAX)}, {"left_1", counts(1, 1)}, {"right_0", counts(0, 2)}},
                          {}, false);
    EXPECT_TRUE(value["value"].is_null());
    EXPECT_EQ(value["availability"], json({{"state", "unavailable"}, {"reason", "counter_sum_overflow"}}));
    EXPECT_EQ(value["sum_counts"], json({{"left", nullptr}, {"right", 2}}));
    // (MAX - 1) + 1 is exactly the ceiling, which is still accepted.
    value = expr::compose(two_terms, {{"left_0", counts(MAX - 1, MAX)}, {"left_1", counts(1, 1)}, {"right_0", counts(0, 1)}},
                          {}, false);
    EXPECT_EQ(value["sum_counts"]["left"], MAX);
    EXPECT_EQ(value["availability"]["state"], "ready");
}

TEST(ExpressionValues, FullFormPoolsGroupRowsByKeyInOrder) {
    const json definition = first_schema("count_ratio", stored_pin("a", "hits"), stored_pin("b", "opportunities"));
    // The first seven members identify a group and the last two are its counters. The rows here
    // differ in the player alone, so the player decides which rows are paired and how they are
    // ordered.
    const auto row = [](const std::string& player, int64_t hits, int64_t opportunities) {
        return json{{"room", "PokerStars"}, {"family", "draw"}, {"variant", "badugi"}, {"ruleset_id", "r"},
                    {"currency", "USD"},    {"unit_scale", 100},  {"player", player},     {"hits", hits},
                    {"opportunities", opportunities}};
    };
    // The totals equal the sums of the rows: 1 + 2 hits and 2 + 3 opportunities on the left, 0 + 0
    // and 4 + 2 on the right.
    json left = counts(3, 5);
    left["groups"] = {row("zed", 1, 2), row("amy", 2, 3)};
    json right = counts(0, 6);
    right["groups"] = {row("amy", 0, 4), row("bob", 0, 2)};
    const json full = expr::compose(definition, {{"left", left}, {"right", right}}, {}, true);
    EXPECT_EQ(full["grouping_note"], expr::GROUPING_NOTE);
    EXPECT_EQ(full["definition"], definition);
    ASSERT_EQ(full["groups"].size(), 3u);
    std::vector<std::string> players;
    for (const json& group : full["groups"]) players.push_back(group["player"]);
    // The left operand lists zed before amy, so this order comes from sorting by key and not from
    // the order of arrival. Players found on one side only are kept.
    EXPECT_EQ(players, (std::vector<std::string>{"amy", "bob", "zed"}));
    // amy has 2 hits on the left over 4 opportunities on the right.
    EXPECT_EQ(full["groups"][0]["value"], 0.5);
    // bob has no left row: 0 of 0, a value of 0 over 2.
    EXPECT_EQ(full["groups"][1]["components"]["left"]["counters"], json({{"hits", 0}, {"opportunities", 0}, {"non_hits", 0}}));
    EXPECT_EQ(full["groups"][1]["value"], 0.0);
    // zed has no right row: a denominator of 0.
    EXPECT_EQ(full["groups"][2]["availability"], json({{"state", "undefined"}, {"reason", "zero_denominator"}}));
    EXPECT_EQ(full["groups"][2]["unit_scale"], 100);
    // The root divides the totals, 3 by 6. It is not an average of the group values, which would
    // be impossible here because zed has none.
    EXPECT_EQ(full["value"], 0.5);
}

TEST(ExpressionCoverage, RequiredPinsAcceptOnlyExactCoverageRecords) {
    // Coverage is required on the left alone, so a change in the outcome of a case comes from the
    // left record.
    const json definition = first_schema("count_ratio", stored_pin("a", "hits", "required"), stored_pin("b", "opportunities"));
    const auto with = [](const json& record) {
        json result = counts(1, 2);
        result["coverage"] = record;
        return result;
    };
    json extra = coverage(2, 0, 0);
    extra["note"] = "x";
    // Known, pending and unavailable still add up to 2, so a stated total of 3 contradicts them.
    json short_total = coverage(2, 0, 0);
    short_total["total_player_hands"] = 3;
    // One hand is pending, which calls for "calculating"; claiming "ready" must not let an
    // unfinished count through.
    json contradicting = coverage(2, 1, 0);
    contradicting["state"] = "ready";
    json boolean_version = coverage(2, 0, 0);
    // JSON true is not the number 1, and the record must not pass by a loose conversion.
    boolean_version["version"] = true;
    // The total is adjusted to 2 - 1 = 1, so the arithmetic agrees and the negative count is what
    // remains wrong.
    json negative = coverage(2, 0, 0);
    negative["pending_player_hands"] = -1;
    negative["total_player_hands"] = 1;
    // A valid record of a special kind: it may carry a reason, and the state "unavailable" is its
    // honest content. The case therefore expects "coverage_unavailable", not "coverage_invalid".
    json raise = coverage(1, 0, 1);
    raise["kind"] = "raise_opportunity";
    raise["reason"] = "Some histories lack established opening-raise or reopening rules.";
    json raise_control = raise;
    // A reason is text meant to be shown, so a line break inside it makes the whole record
    // invalid.
    raise_control["reason"] = "Line\nbreak";
    json raise_format = raise;
    // U+200B is a zero-width space. It is no control character but an invisible format character,
    // and it is refused as well.
    raise_format["reason"] = "zero\u200bwidth";
    // This kind must say what it is based on. The same record is refused without a basis and
    // accepted once the basis is added.
    json recorded = coverage(2, 0, 0);
    recorded["kind"] = "recorded_raise_opportunity";
    json recorded_basis = recorded;
    recorded_basis["basis"] = "Recorded stack depth";
    json composed = coverage(2, 0, 0);
    // An unknown kind is refused even though its counts are consistent.
    composed["kind"] = "composed";
    composed["components"] = {"draw_outcome"};
    json context = coverage(2, 0, 0);
    // Three levels must agree here: 3 known decisions of 3, a prior line with 1 matching and 2
    // nonmatching opportunities, also 3, and a base record with the same 2 player hands as the
    // outer one.
    context.update({{"kind", "decision_context"},
                    {"basis", "One original opportunity anchor"},
                    {"projection_version", 3},
                    {"total_decisions", 3},
                    {"known_decisions", 3},
                    {"pending_decisions", 0},
                    {"unavailable_decisions", 0},
                    {"prior_line_coverage",
                     {{"schema_version", 1}, {"state", "ready"}, {"total_opportunities", 3}, {"known_opportunities", 3},
                      {"matched_opportunities", 1}, {"nonmatching_opportunities", 2}, {"pending_opportunities", 0},
                      {"unavailable_opportunities", 0}}},
                    {"base_coverage", coverage(2, 0, 0)}});
    json context_line_total = context;
    // The prior-line record stays consistent in itself, 0 + 2 = 2 of 2, but no longer covers the 3
    // decisions of the context around it.
    context_line_total["prior_line_coverage"]["total_opportunities"] = 2;
    context_line_total["prior_line_coverage"]["known_opportunities"] = 2;
    context_line_total["prior_line_coverage"]["matched_opportunities"] = 0;
    json context_base_state = context;
    // The base still has 2 hands in total, but one is pending, so its state "calculating"
    // contradicts the "ready" outside.
    context_base_state["base_coverage"] = coverage(1, 1, 0);
    json nested_context = context;
    // The base must be a plain record; a context inside a context is refused.
    nested_context["base_coverage"] = context;

    const struct {
        const char* name;
        json result;
        const char* state;
        const char* reason;
    } cases[] = {
        {"ready", with(coverage(2, 0, 0)), "ready", nullptr},
        {"pending", with(coverage(1, 1, 0)), "calculating", "coverage_calculating"},
        {"unavailable", with(coverage(1, 1, 1)), "unavailable", "coverage_unavailable"},
        {"missing", counts(1, 2), "unavailable", "coverage_missing"},
        {"extra member", with(extra), "unavailable", "coverage_invalid"},
        {"totals", with(short_total), "unavailable", "coverage_invalid"},
        {"state against counts", with(contradicting), "unavailable", "coverage_invalid"},
        {"boolean version", with(boolean_version), "unavailable", "coverage_invalid"},
        {"negative count", with(negative), "unavailable", "coverage_invalid"},
        {"raise with reason", with(raise), "unavailable", "coverage_unavailable"},
        {"control character", with(raise_control), "unavailable", "coverage_invalid"},
        {"format character", with(raise_format), "unavailable", "coverage_invalid"},
        {"recorded without basis", with(recorded), "unavailable", "coverage_invalid"},
        {"recorded with basis", with(recorded_basis), "ready", nullptr},
        {"unknown kind", with(composed), "unavailable", "coverage_invalid"},
        {"decision context", with(context), "ready", nullptr},
        {"prior-line total", with(context_line_total), "unavailable", "coverage_invalid"},
        {"base state", with(context_base_state), "unavailable", "coverage_invalid"},
        {"nested context", with(nested_context), "unavailable", "coverage_invalid"},
    };
    for (const auto& c : cases) {
        // The right operand is the same in each case and needs no coverage, so it cannot cause an
        // unavailable result.
        const json result = expr::compose(definition, {{"left", c.result}, {"right", counts(1, 4)}}, {}, false);
        const json& left = result["components"]["left"];
        EXPECT_EQ(left["availability"], json({{"state", c.state}, {"reason", c.reason ? json(c.reason) : json()}}))
            << c.name;
        // The metric appears exactly when the component is ready, so counters without complete
        // coverage are not presented as a result.
        EXPECT_EQ(left.contains("metric_value"), std::string(c.state) == "ready") << c.name;
        if (std::string(c.state) != "ready") {
            EXPECT_TRUE(result["value"].is_null()) << c.name;
        }
    }
    // A not-required pin ignores whatever coverage the operand carries.
    const json ordinary = first_schema("count_ratio", stored_pin("a", "hits"), stored_pin("b", "opportunities"));
    // The record with the additional member was invalid above. Here it is not examined, and 1 hit
    // over 4 opportunities gives 0.25.
    EXPECT_EQ(expr::compose(ordinary, {{"left", with(extra)}, {"right", counts(1, 4)}}, {}, false)["value"], 0.25);
}

TEST(ExpressionCoverage, RequirementFollowsTheFieldsThatCarryCoverage) {
    // Has no `meta` markers: reading built-in definitions and deriving their requirement does not
    // depend on the expression format.
    qm::core::Connection db(":memory:");
    qm::analytics::Analytics engine(db);
    const auto builtin = [&](const char* id, int version) { return engine.definition(id, version); };
    // Puts the field below "not" and the opportunity below "all", so the requirement is found only
    // if nested conditions are searched too.
    const auto custom = [](const char* field) {
        return json{{"opportunity", {{"all", {{{"field", "vpip_opportunity"}, {"op", "eq"}, {"value", 1}}}}}},
                    {"hit", {{"not", {{"field", field}, {"op", "eq"}, {"value", 1}}}}}};
    };
    EXPECT_EQ(expr::coverage_requirement(builtin("vpip", 1)), "not_required");
    EXPECT_EQ(expr::coverage_requirement(builtin("three_bet", 1)), "not_required");
    EXPECT_EQ(expr::coverage_requirement(builtin("cbet_draw_2", 1)), "required");
    // The requirement belongs to the revision, not to the identifier: version 1 of the same
    // statistic needs none. A pin must therefore name its version.
    EXPECT_EQ(expr::coverage_requirement(builtin("three_bet", 2)), "required");
    for (const char* field : {"fold_to_cbet_draw_3_opportunity", "hybrid_raise_v2_three_bet", "recorded_v3_three_bet",
                              "hybrid_recorded_v3_three_bet_opportunity", "bvb_sb_fold_opportunity"}) {
        EXPECT_EQ(expr::coverage_requirement(custom(field)), "required") << field;
    }
    EXPECT_EQ(expr::coverage_requirement(custom("pfr")), "not_required");
    // The same predicate needed no coverage one line earlier; the decision context alone changes
    // the answer.
    json context = custom("pfr");
    context["decision_context"] = {{"schema_version", 1}};
    EXPECT_EQ(expr::coverage_requirement(context), "required");
}

TEST(ExpressionStorage, TheDatabaseMustNameTheCurrentFormat) {
    // A new connection has no `meta` table at all, and this must give the same refusal as a wrong
    // marker, not an SQL error.
    qm::core::Connection db(":memory:");
    const std::string message = "Expression definitions require the matching database definition format";
    EXPECT_EQ(error_text([&] { expr::assert_storage(db); }), message);
    mark_current(db);
    EXPECT_NO_THROW(expr::assert_storage(db));
    mark_current(db, "1");
    EXPECT_EQ(error_text([&] { expr::assert_storage(db); }), message);
    // The schema row is still present, so a missing format marker is enough to refuse.
    db.exec("DELETE FROM meta WHERE key = 'statistic_expressions_version'");
    EXPECT_EQ(error_text([&] { expr::assert_storage(db); }), message);
    // Restores both markers first, so that the schema version changed next is the one thing that
    // differs.
    mark_current(db);
    db.exec("UPDATE meta SET value = '46' WHERE key = 'schema_version'");
    EXPECT_EQ(error_text([&] { expr::assert_storage(db); }), message);

    // Saving and evaluating start with it.
    qm::analytics::Analytics engine(db);
    // The body lacks nearly everything an expression needs, yet the message is about storage, so
    // that check comes before the body is validated.
    EXPECT_EQ(error_text([&] { engine.save_definition({{"kind", "expression"}}); }), message);
    EXPECT_EQ(error_text([&] {
                  // The descriptor is empty and the evaluator returns null, but neither matters,
                  // because the storage check ends the call first.
                  expr::evaluate(engine, stored(json::object()), [](const json&) { return json(); }, false);
              }),
              message);
}

TEST_F(Expressions, MetadataOfOrdinaryOperands) {
    const json vpip = expr::metadata(engine, "vpip", 1);
    EXPECT_EQ(vpip["schema_version"], 1);
    // This number describes the metadata format. It is separate from the marker in `meta`, which
    // the fixture sets to "2".
    EXPECT_EQ(vpip["statistic_expressions_version"], 1);
    EXPECT_EQ(vpip["definition"], engine.definition("vpip", 1));
    // The reference must be the one computed from the definition itself, or a pin built from this
    // metadata would not match when it is saved.
    EXPECT_EQ(vpip["reference"], qm::statistic_expressions::definition_reference(engine.definition("vpip", 1)));
    EXPECT_EQ(vpip["coverage_requirement"], "not_required");
    EXPECT_EQ(vpip["families"], json({"draw"}));
    EXPECT_EQ(vpip["group_by"], json({"room", "family", "variant", "ruleset_id", "currency", "unit_scale", "player"}));
    // An unknown version is an error; the newest revision is not offered in its place.
    EXPECT_EQ(error_text([&] { expr::metadata(engine, "vpip", 9); }), "Unknown statistic version");

    const json saved = engine.save_definition(ratio(pin("vpip", 1, "hits"), pin("pfr", 1, "hits")));
    // Metadata is what pins are built from, so refusing it for an expression already prevents a
    // client from nesting expressions.
    EXPECT_EQ(error_text([&] { expr::metadata(engine, saved["id"], 1); }),
              "Expression operands must be ordinary non-expression statistics");
}

TEST_F(Expressions, SavedExpressionsAreCleanPinnedBodies) {
    json submitted = ratio(pin("vpip", 1, "hits"), pin("pfr", 1, "hits"));
    submitted["expression"]["left"].erase("coverage_requirement");  // a schema-1 pin may omit it
    const json saved = engine.save_definition(submitted);
    EXPECT_EQ(saved["version"], 1);
    EXPECT_TRUE(saved["id"].get<std::string>().starts_with("custom_"));
    // The prefix "custom_" has 7 characters, which leaves 32 for the generated part.
    EXPECT_EQ(saved["id"].get<std::string>().size(), 39u);
    EXPECT_EQ(saved["unit"], "ratio");
    EXPECT_EQ(saved["source"], "participant");
    EXPECT_EQ(saved["families"], json({"draw"}));
    // The requirement erased before saving is back: it was filled in from the pinned definition,
    // so the stored pin is complete.
    EXPECT_EQ(saved["expression"]["left"], pin("vpip", 1, "hits"));
    EXPECT_EQ(engine.definition(saved["id"], 1), saved);
    // A stored pin never omits its coverage requirement.
    json incomplete = saved;
    incomplete["expression"]["left"].erase("coverage_requirement");
    // What a submission may leave out is an error in a stored body, since reading does not repair
    // it.
    EXPECT_EQ(error_text([&] { expr::ordered_parts(incomplete); }),
              "Each expression occurrence requires an exact ordinary reference, counter and coverage requirement");

    const json sum = engine.save_definition(
        sums(json::array({sum_pin("vpip", 1, "hits", "left_0"), sum_pin("pfr", 1, "non_hits", "left_1")}),
             json::array({sum_pin("vpip", 1, "opportunities", "right_0")})));
    // The array order is kept, and with it the link between position and component name.
    EXPECT_EQ(sum["expression"]["left"][1]["component"], "left_1");

    // Unit, source, families and grouping may be repeated when they agree.
    json explicit_members = ratio(pin("vpip", 1, "hits"), pin("pfr", 1, "hits"));
    // These members are normally derived from the operation and the operands. Repeating them is
    // allowed because they are compared with the derived values; the refusal test shows what a
    // difference does.
    explicit_members.update({{"id", "vpip_over_pfr"},
                             {"unit", "ratio"},
                             {"source", "participant"},
                             {"families", {"draw"}},
                             {"group_by", expr::metadata(engine, "vpip", 1)["group_by"]},
                             {"description", "VPIP hands per raise"}});
    // A given identifier is kept, where the submissions above received a generated one.
    EXPECT_EQ(engine.save_definition(explicit_members)["id"], "vpip_over_pfr");
}

TEST_F(Expressions, SameFormulaUnderTwoNamesSharesItsEquation) {
    const json first = engine.save_definition(ratio(pin("vpip", 1, "hits"), pin("pfr", 1, "hits"), "First"));
    const json second = engine.save_definition(ratio(pin("vpip", 1, "hits"), pin("pfr", 1, "hits"), "Second"));
    const json a = expr::reference(first);
    const json b = expr::reference(second);
    // The equation hash leaves the name out and the definition hash includes it. Equal formulas
    // can thus be recognised while each saved definition keeps its own identity.
    EXPECT_EQ(a["equation_hash"], b["equation_hash"]);
    EXPECT_NE(a["definition_hash"], b["definition_hash"]);
    // The hash is taken over the complete saved body, so it can be recomputed from what the
    // database returns.
    EXPECT_EQ(a["definition_hash"], qm::hud_manifest::canonical_hash(first));
    EXPECT_EQ(qm::statistic_expressions::definition_reference(first), a);
    EXPECT_EQ(a["kind"], "expression");
    // The name is the same as before but the operands are swapped; the sides are not
    // interchangeable, so the equation is another one.
    const json other = engine.save_definition(ratio(pin("pfr", 1, "hits"), pin("vpip", 1, "hits"), "First"));
    EXPECT_NE(expr::reference(other)["equation_hash"], a["equation_hash"]);
}

TEST_F(Expressions, InvalidSubmissionsAreRefusedInOrderAndStoreNothing) {
    const json good = ratio(pin("vpip", 1, "hits"), pin("pfr", 1, "hits"));
    // Edits a fresh copy, so a case cannot affect the next one and `good` stays valid for the end
    // of the test.
    const auto changed = [&](const std::function<void(json&)>& edit) {
        json value = good;
        edit(value);
        return value;
    };
    // The smallest valid body of schema 2, with one term per side, as the starting point for
    // errors that schema 1 cannot have.
    const json two_sided =
        sums(json::array({sum_pin("vpip", 1, "hits", "left_0")}), json::array({sum_pin("pfr", 1, "hits", "right_0")}));
    const auto changed_sums = [&](const std::function<void(json&)>& edit) {
        json value = two_sided;
        edit(value);
        return value;
    };
    const char* PIN = "Each expression occurrence requires an exact ordinary reference, counter and coverage requirement";
    const char* IDENTITY = "Expression identity, name or description is invalid";
    const char* GROUPING = "Expression families and grouping must match all pinned operands";
    // The entries follow the path of validation: fields, descriptor, operation, terms, pins,
    // references, identity and the derived members. Since each starts from a valid body, the
    // message shows which check stopped it. A version or schema given as text is refused, not
    // converted.
    const struct {
        json value;
        const char* message;
    } cases[] = {
        {changed([](json& v) { v["scope"] = "hud"; }), "Unsupported expression definition fields"},
        {changed([](json& v) { v["opportunity"] = json::object(); }), "Unsupported expression definition fields"},
        {changed([](json& v) { v.erase("expression"); }), "Choose a supported pinned expression descriptor"},
        {changed([](json& v) { v["expression"]["extra"] = 1; }), "Choose a supported pinned expression descriptor"},
        {changed([](json& v) { v["expression"]["schema_version"] = "1"; }), "Choose a supported pinned expression descriptor"},
        {changed([](json& v) { v["expression"]["operation"] = "count_sum_ratio"; }), "Choose a supported pinned expression operation"},
        {changed([](json& v) { v["expression"]["schema_version"] = 3; }), "Choose a supported pinned expression operation"},
        {changed_sums([](json& v) { v["expression"]["right"] = json::array(); }), "Choose 1 to 4 ordinary counter terms per side"},
        {changed_sums([&](json& v) {
             // Adds left_1 to left_4 behind the existing left_0. The names fit their positions, so
             // the five terms are refused for their number alone.
             for (int i = 1; i <= 4; ++i) v["expression"]["left"].push_back(sum_pin("vpip", 1, "hits", "left_" + std::to_string(i)));
         }),
         "Choose 1 to 4 ordinary counter terms per side"},
        {changed_sums([](json& v) { v["expression"]["left"][0]["component"] = "left_1"; }),
         "Expression component IDs must match their exact ordered positions"},
        {changed_sums([](json& v) { v["expression"]["left"][0].erase("coverage_requirement"); }), PIN},
        {changed([](json& v) { v["expression"]["left"]["extra"] = 1; }), PIN},
        {changed([](json& v) { v["expression"]["left"]["metric"] = "rate"; }), PIN},
        {changed([](json& v) { v["expression"]["right"]["coverage_requirement"] = "sometimes"; }), PIN},
        {changed([](json& v) { v["expression"]["left"] = json::array(); }), PIN},
        {changed([](json& v) { v["expression"]["left"]["reference"]["version"] = "1"; }),
         "Expression operands require exact immutable revisions"},
        {changed([](json& v) { v["expression"]["left"]["reference"]["name"] = "Renamed"; }),
         "Expression operand reference differs from its immutable definition"},
        {changed([](json& v) { v["expression"]["left"]["reference"]["definition_hash"] = std::string(64, '0'); }),
         "Expression operand reference differs from its immutable definition"},
        {changed([](json& v) { v["expression"]["right"]["coverage_requirement"] = "required"; }),
         "Expression operand coverage requirement differs from its pinned definition"},
        {changed([&](json& v) { v["expression"]["right"] = pin("hybrid_vpip", 1, "hits"); }),
         "Expression operands must share grain, game families and grouping identities"},
        {changed([](json& v) { v["id"] = "Bad id"; }), IDENTITY},
        {changed([](json& v) { v["id"] = "pfr"; }), IDENTITY},
        {changed([](json& v) { v["name"] = "   "; }), IDENTITY},
        {changed([](json& v) { v["name"] = std::string(161, 'n'); }), IDENTITY},
        {changed([](json& v) { v["description"] = std::string(4001, 'd'); }), IDENTITY},
        {changed([](json& v) { v["unit"] = "percent"; }), "Expression unit and source must match its operation and operands"},
        {changed([](json& v) { v["source"] = "decision"; }), "Expression unit and source must match its operation and operands"},
        {changed([](json& v) { v["families"] = {"draw_community"}; }), GROUPING},
        {changed([](json& v) { v["families"] = "draw"; }), GROUPING},
        {changed([](json& v) { v["group_by"] = {"room", "player"}; }), GROUPING},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { engine.save_definition(c.value); }), c.message) << c.value.dump();
    }
    EXPECT_EQ(error_text([&] {
                  // The aggression factor is a ratio, not a percentage. Both pins are otherwise
                  // exact, so the unit is what prevents the difference.
                  engine.save_definition(difference(pin("aggression_factor_draw_1", 1, "rate"), pin("vpip", 1, "rate")));
              }),
              "Rate differences require two percent statistics and rate metrics");
    EXPECT_EQ(error_text([&] { engine.save_definition(changed([](json& v) {
                  // The reference points to a revision that does not exist, and the lookup reports
                  // this before a hash can be compared.
                  v["expression"]["left"]["reference"]["version"] = 7;
              })); }),
              "Unknown statistic version");
    // None of the refusals above left a row behind. The fallback of -1 makes the check fail if the
    // query returns nothing.
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM statistic_definitions").value_or(-1), 0);

    // An expression operand is refused, also when its reference is exact.
    const json saved = engine.save_definition(good);
    json nested = good;
    nested["expression"]["left"]["reference"] = expr::reference(saved);
    // The reference is genuine and matches the stored row, so this refusal is about the kind of
    // operand, not about a mismatch.
    EXPECT_EQ(error_text([&] { engine.save_definition(nested); }),
              "Expression operands must be ordinary non-expression statistics");
    // The one row is the valid expression saved just before; the nested attempt added nothing.
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM statistic_definitions").value_or(-1), 1);
}

TEST_F(Expressions, ResolutionNeverFallsBackToAnotherRevision) {
    // Creates revision 1, which counts vpip; the next call creates revision 2, which counts pfr.
    custom("my_stat", "vpip");
    custom("my_stat", "pfr", 1);
    const json expression =
        engine.save_definition(ratio(pin("my_stat", 2, "hits"), pin("my_stat", 1, "hits"), "Pinned"));
    // The pinned revisions are now both older than the newest one. An evaluation that took the
    // latest revision would receive version 3.
    custom("my_stat", "showdown", 2);  // version 3

    std::vector<json> evaluated;
    const auto recorder = [&](const json& operand) {
        evaluated.push_back(operand);
        // Revision 2 answers 4 hits and revision 1 answers 2, so mixing up the revisions would
        // change the quotient.
        return counts(operand["version"] == 2 ? 4 : 2, 10);
    };
    const json result = expr::evaluate(engine, expression, recorder, false);
    ASSERT_EQ(evaluated.size(), 2u);
    EXPECT_EQ(evaluated[0], engine.definition("my_stat", 2));
    EXPECT_EQ(evaluated[1], engine.definition("my_stat", 1));
    // 4 hits of revision 2 over 2 hits of revision 1.
    EXPECT_EQ(result["value"], 2.0);
    // The snapshot opened for the evaluation is closed again when the caller had no transaction of
    // its own.
    EXPECT_FALSE(db.in_transaction());

    // A pin whose hash differs, and a pin of a revision that does not exist.
    json changed = expression;
    changed["expression"]["left"]["reference"]["definition_hash"] = std::string(64, 'f');
    changed["expression"]["right"]["reference"]["version"] = 9;
    // resolve does not throw for a bad pin. It records a failure for each slot, so both problems
    // are visible at once.
    const auto leaves = expr::resolve(engine, changed);
    EXPECT_EQ(leaves.at("left").failure, "definition_hash_mismatch");
    EXPECT_EQ(leaves.at("right").failure, "definition_missing");
    evaluated.clear();
    const json failed = expr::evaluate(engine, changed, recorder, true);
    // Neither slot resolved, so the evaluator is not called: there is no definition that it could
    // be given.
    EXPECT_TRUE(evaluated.empty());
    EXPECT_TRUE(failed["value"].is_null());
    EXPECT_EQ(failed["availability"], json({{"state", "unavailable"}, {"reason", "component_unavailable"}}));
    EXPECT_EQ(failed["components"]["left"]["availability"]["reason"], "definition_hash_mismatch");
    EXPECT_EQ(failed["components"]["right"]["availability"]["reason"], "definition_missing");
    // The full form was requested, and it still has its group list, which is empty.
    EXPECT_EQ(failed["groups"], json::array());

    // An operand that is itself an expression never resolves.
    json nested = expression;
    nested["expression"]["left"]["reference"] = expr::reference(expression);
    // Reported as a mismatch like any other changed reference; no separate reason exists for a
    // nested expression at this point.
    EXPECT_EQ(expr::resolve(engine, nested).at("left").failure, "definition_hash_mismatch");

    // A pinned coverage requirement that no longer holds is a mismatch too.
    json requirement = expression;
    requirement["expression"]["left"]["coverage_requirement"] = "required";
    // The reference itself is still exact. The requirement is part of what was pinned, so a
    // difference there blocks the slot as well.
    EXPECT_EQ(expr::resolve(engine, requirement).at("left").failure, "definition_hash_mismatch");
}

TEST_F(Expressions, EvaluationRunsInOneSnapshotOnTheCallersConnection) {
    // Both slots pin the same revision with different counters, so a single evaluation can supply
    // them.
    const json expression = engine.save_definition(ratio(pin("vpip", 1, "hits"), pin("vpip", 1, "non_hits")));
    int calls = 0;
    int checks = 0;
    // Counts the calls of the engine's check hook, which is replaced further down by one that
    // throws.
    engine.check = [&] { ++checks; };
    db.exec("BEGIN");
    const json result = expr::evaluate(engine, expression, [&](const json& operand) {
        ++calls;
        // Inside the configuration snapshot, nested in the caller's transaction.
        EXPECT_TRUE(db.in_transaction());
        EXPECT_EQ(operand["id"], "vpip");
        return counts(3, 4);
    }, false);
    // The evaluation was nested in the caller's transaction and must leave it open; the caller
    // commits it.
    EXPECT_TRUE(db.in_transaction());
    db.exec("COMMIT");
    EXPECT_EQ(calls, 1);  // one revision in two slots is evaluated once
    EXPECT_EQ(checks, 1);
    // One result serves both slots: 3 hits over 4 - 3 = 1 non-hit.
    EXPECT_EQ(result["value"], 3.0);
    EXPECT_EQ(result["components"]["left"]["counters"], result["components"]["right"]["counters"]);

    // An exception from the hook stops the evaluation and reaches the caller with its own message,
    // instead of becoming an unavailable component.
    engine.check = [] { throw std::runtime_error("cancelled"); };
    EXPECT_EQ(error_text([&] { expr::evaluate(engine, expression, [&](const json&) { return counts(1, 1); }, false); }),
              "cancelled");
}

TEST_F(Expressions, MixedBatchesHoldAtMost64RevisionsOfDistinctIdentifiers) {
    std::vector<json> ordinary;
    // Collects 70 definitions, six more than fit into one batch.
    for (const json& definition : engine.definitions()) {
        if (ordinary.size() == 70) break;
        ordinary.push_back(definition);
    }
    ASSERT_EQ(ordinary.size(), 70u);
    std::vector<std::vector<std::string>> calls;
    const auto recorder = [&](const std::vector<json>& batch) {
        std::vector<std::string> revisions;
        std::map<std::string, json> answer;
        for (const json& definition : batch) {
            // Notes id and version, since the version is what tells apart two revisions of one
            // statistic.
            revisions.push_back(definition["id"].get<std::string>() + "@" + definition["version"].dump());
            // The answer is keyed by identifier alone, which is why two revisions of one
            // identifier cannot be in the same batch. The version doubles as the number of hits,
            // so a result shows which revision it came from.
            answer[definition["id"].get<std::string>()] = counts(definition["version"].get<int64_t>(), 4);
        }
        calls.push_back(revisions);
        return answer;
    };
    const auto out = expr::evaluate_mixed(engine, ordinary, recorder, false);
    ASSERT_EQ(calls.size(), 2u);
    // 70 definitions are split into 64 and 6.
    EXPECT_EQ(calls[0].size(), 64u);
    EXPECT_EQ(calls[1].size(), 6u);
    EXPECT_EQ(out.size(), 70u);
    EXPECT_EQ(out.at("vpip"), counts(1, 4));

    // Two revisions of one identifier never share a call; a revision that an
    // ordinary definition and an operand share is evaluated once.
    custom("my_stat", "vpip");
    custom("my_stat", "pfr", 1);
    const json both = engine.save_definition(ratio(pin("my_stat", 1, "hits"), pin("my_stat", 2, "hits"), "Both"));
    const json shared = engine.save_definition(ratio(pin("vpip", 1, "hits"), pin("vpip", 1, "non_hits"), "Shared"));
    calls.clear();
    // The three requests need vpip twice, once as an ordinary statistic and once as an operand,
    // and two revisions of my_stat.
    const auto mixed = expr::evaluate_mixed(engine, {both, engine.definition("vpip", 1), shared}, recorder, true);
    // vpip joins the first batch and is not repeated. Revision 2 of my_stat has to wait for a
    // second batch, although the first one has room.
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"my_stat@1", "vpip@1"}, {"my_stat@2"}}));
    EXPECT_EQ(mixed.at("vpip"), counts(1, 4));
    // Revision 1 gives 1 hit and revision 2 gives 2, hence 1 / 2.
    EXPECT_EQ(mixed.at(both["id"].get<std::string>())["value"], 0.5);
    EXPECT_EQ(mixed.at(both["id"].get<std::string>())["grouping_note"], expr::GROUPING_NOTE);
    // vpip has 1 hit and 4 - 1 = 3 non-hits.
    EXPECT_EQ(mixed.at(shared["id"].get<std::string>())["value"], 1.0 / 3.0);

    // The evaluator must answer every identifier of its batch; a statistic it
    // left out is refused as a statistics error that says what to do.
    const auto omitting = [](const std::vector<json>&) { return std::map<std::string, json>{}; };
    EXPECT_THROW(expr::evaluate_mixed(engine, {shared}, omitting, false), qm::core::AnalyticsError);
    // The caller asked for the expression, but the message names vpip, the operand that has no
    // answer.
    EXPECT_EQ(error_text([&] { expr::evaluate_mixed(engine, {shared}, omitting, false); }),
              "The statistic batch returned no result for vpip; evaluate that statistic on its own");
}

namespace {

// Stands for the prior-line subsystem: a line's captured groups are its
// `opponent_groups`, a receipt names them, the causal-wager generation is 5.
class StandInPriorLines : public qm::opponent_group_consumers::PriorLines {
public:
    std::vector<json> dependencies(const std::vector<json>& lines) override {
        // Groups are collected in the order of the lines, and repeated ones are kept. A line
        // without `opponent_groups` adds nothing.
        std::vector<json> groups;
        for (const json& line : lines) {
            for (const json& group : line.value("opponent_groups", json::array())) groups.push_back(group);
        }
        return groups;
    }
    qm::opponent_group_consumers::ResolvedGroups preflight(qm::core::Connection&, const std::vector<json>& groups,
                                                           const std::optional<std::string>&, bool) override {
        qm::opponent_group_consumers::ResolvedGroups resolved;
        // Hands the groups back as they came, without reading the database, so a test decides by
        // its line alone which groups count as captured.
        resolved.groups = groups;
        return resolved;
    }
    json assert_current(qm::core::Connection&, const qm::opponent_group_consumers::ResolvedGroups&) override {
        return nullptr;
    }
    // Repeats the groups in full, so a change in one member of a group makes a receipt differ from
    // the expected one.
    json receipt(const std::vector<json>& groups) override { return {{"schema_version", 1}, {"group_pins", groups}}; }
    json normalize(const json& value, bool) override { return value; }
    // A fixed value, so a result that carries another generation is out of date by definition.
    std::string causal_wager_generation(qm::core::Connection&) override { return "5"; }
};

// Stores an operand whose decision context carries `line`, since prior lines
// cannot be authored in this build.
json store_with_line(qm::core::Connection& db, qm::analytics::Analytics& engine, const std::string& id, const json& line) {
    // The using-declarations take over the constructor and make store_definition callable from
    // here. The object is a second engine on the same connection, so the caller's engine can read
    // the row it writes.
    struct Storing : qm::analytics::Analytics {
        using Analytics::Analytics;
        using Analytics::store_definition;
    } storing(db);
    json body = engine.definition("vpip", 1);
    // The body starts as a built-in statistic; without this marker and under a new identifier it
    // can be stored as an ordinary definition.
    body.erase("builtin");
    body["id"] = id;
    body["decision_context"] = {{"schema_version", 10}, {"prior_line", line}};
    return storing.store_definition(body);
}

}  // namespace

TEST_F(Expressions, ReceiptsNeitherLoseNorBorrowAuthority) {
    const json expression = engine.save_definition(ratio(pin("vpip", 1, "hits"), pin("vpip", 1, "non_hits")));
    const auto leaves = expr::resolve(engine, expression);
    const json composed = expr::compose(expression, {{"left", counts(3, 4)}, {"right", counts(3, 4)}}, {}, true);
    // The unedited result must pass. Otherwise the refusals below would prove nothing about their
    // edits.
    EXPECT_NO_THROW(expr::assert_causal_receipts(engine, leaves, composed));

    const auto refused = [&](const std::function<void(json&)>& edit) {
        // Works on a copy, so each edit is the only difference from the accepted result.
        json result = composed;
        edit(result);
        return error_text([&] { expr::assert_causal_receipts(engine, leaves, result); });
    };
    // The pinned vpip has no prior line and thus no claim to a generation; having one is as wrong
    // as missing one.
    EXPECT_EQ(refused([](json& r) { r["components"]["left"]["causal_wager_generation"] = "5"; }),
              "An expression component lost or borrowed recorded-price authority");
    EXPECT_EQ(refused([](json& r) { r["opponent_group_receipt"] = {{"schema_version", 1}}; }),
              "Expression roots do not carry opponent-group authority");
    // The slots of the result must be the same set as the resolved leaves.
    EXPECT_EQ(refused([](json& r) { r["components"].erase("right"); }), "Expression occurrence inventory changed");
    // Both slots hold one revision, so they must show the same counters. Here the right says 2
    // hits and the left still says 3.
    EXPECT_EQ(refused([](json& r) { r["components"]["right"]["counters"]["hits"] = 2; }),
              "Repeated immutable expression occurrences disagree");
    // vpip may not carry a receipt in any case, but the edit touches one of two identical
    // occurrences, and the disagreement between them is what is reported.
    EXPECT_EQ(refused([](json& r) { r["components"]["left"]["opponent_group_receipt"] = {{"schema_version", 1}}; }),
              "Repeated immutable expression occurrences disagree");

    // Through evaluation: an operand result that carries a generation it
    // has no right to is refused, not composed.
    EXPECT_EQ(error_text([&] {
                  expr::evaluate(engine, expression, [](const json&) {
                      json result = counts(1, 2);
                      result["causal_wager_generation"] = "5";
                      return result;
                  }, false);
              }),
              "An expression component lost or borrowed recorded-price authority");
    // Two different operands are needed here: with one revision in both slots the check for
    // repeated occurrences could answer first.
    const json single = engine.save_definition(ratio(pin("vpip", 1, "hits"), pin("pfr", 1, "hits")));
    EXPECT_EQ(error_text([&] {
                  expr::evaluate(engine, single, [](const json& operand) {
                      json result = counts(1, 2);
                      if (operand["id"] == "pfr") result["opponent_group_receipt"] = {{"schema_version", 1}};
                      return result;
                  }, false);
              }),
              "An ordinary resolved expression occurrence cannot carry opponent-group authority");
}

TEST_F(Expressions, CausalComponentsCarryTheCurrentGeneration) {
    // An operand whose prior line needs recorded-price authority.
    StandInPriorLines prior_lines;
    // Installs a pointer to a local object for the whole process. It has to be cleared before the
    // object goes out of scope, as is done at the end of this test.
    qm::opponent_group_consumers::install_prior_lines(&prior_lines);
    const json operand = store_with_line(db, engine, "causal_vpip", {{"schema_version", 4}});
    const json left = pin("causal_vpip", 1, "hits");
    // The requirement comes from the decision context that carries the line; the vpip predicate
    // itself would need none.
    EXPECT_EQ(left["coverage_requirement"], "required");
    // Built by hand around exact pins instead of being saved, since evaluation resolves the pins
    // and not the root.
    json definition = stored(ratio(left, pin("causal_vpip", 1, "opportunities"))["expression"]);
    definition["id"] = "causal_ratio";

    const auto evaluate_with = [&](const char* generation) {
        return expr::evaluate(engine, definition, [&](const json&) {
            json result = counts(2, 4);
            // Both pins require coverage, so without this record the components would be
            // unavailable whatever their generation.
            result["coverage"] = coverage(4, 0, 0);
            if (generation != nullptr) result["causal_wager_generation"] = generation;
            return result;
        }, false);
    };
    // 2 hits over 4 opportunities, accepted because "5" is the generation that the installed
    // object reports.
    EXPECT_EQ(evaluate_with("5")["value"], 0.5);
    EXPECT_EQ(evaluate_with("5")["components"]["left"]["causal_wager_generation"], "5");
    // A missing generation and an outdated one are told apart by their messages; neither result is
    // composed.
    EXPECT_EQ(error_text([&] { evaluate_with(nullptr); }),
              "An expression component lost or borrowed recorded-price authority");
    EXPECT_EQ(error_text([&] { evaluate_with("4"); }),
              "A causal expression component lost or changed its recorded-price authority");
    qm::opponent_group_consumers::install_prior_lines(nullptr);
    EXPECT_EQ(operand["version"], 1);
}

TEST_F(Expressions, ComponentDrillDown) {
    const json expression = engine.save_definition(difference(pin("vpip", 1, "rate"), pin("pfr", 1, "rate")));
    // Returns the operand to evaluate together with the lineage, the record that says which slot
    // of which root it came from.
    const auto component = expr::context(engine, expression, "right");
    EXPECT_EQ(component.operand, engine.definition("pfr", 1));
    const json lineage = component.lineage;
    // The root is stored as a complete reference and the leaf as the exact pinned one, so the
    // record can later be compared with the database on its own.
    EXPECT_EQ(lineage, json({{"schema_version", 1},
                             {"root", expr::reference(expression)},
                             {"component", "right"},
                             {"leaf", pin("pfr", 1, "rate")["reference"]},
                             {"metric", "rate"}}));
    // Checks the form without an engine and returns a valid record unchanged.
    EXPECT_EQ(expr::context_shape(lineage), lineage);
    // Reads root and operand again from the database, so the definitions come from storage and not
    // from the record.
    const auto verified = expr::verify_context(engine, lineage);
    EXPECT_EQ(verified.root, expression);
    EXPECT_EQ(verified.operand, engine.definition("pfr", 1));

    // A lineage whose root changed.
    json changed = lineage;
    // Still 64 hexadecimal characters, so the record keeps a valid form and fails in the
    // comparison with the stored root.
    changed["root"]["definition_hash"] = std::string(64, 'e');
    EXPECT_EQ(error_text([&] { expr::verify_context(engine, changed); }),
              "Expression component context differs from its pinned root");
    const std::string shape = "Unsupported immutable expression component context";
    // The edits break the form itself, at the top level and inside leaf and root. "left_0" is a
    // slot name of schema 2, and "hits" does not fit a difference of rates, so both are refused
    // without a database.
    for (const auto& edit : std::vector<std::function<void(json&)>>{
             [](json& l) { l["extra"] = 1; },
             [](json& l) { l["schema_version"] = 2; },
             [](json& l) { l["component"] = "left_0"; },
             [](json& l) { l["metric"] = "hits"; },
             [](json& l) { l["leaf"]["unit"] = "ratio"; },
             [](json& l) { l["root"]["equation_hash"] = "ABC"; },
             [](json& l) { l["root"]["expression"]["left"]["reference"]["source"] = "decision"; },
             [](json& l) { l["root"].erase("kind"); }}) {
        json raw = lineage;
        edit(raw);
        EXPECT_EQ(error_text([&] { expr::context_shape(raw); }), shape) << raw.dump();
    }

    json page = {{"ids", json::array()}, {"definition", engine.definition("pfr", 1)}};
    const json attached = expr::attach_component(page, lineage);
    EXPECT_EQ(attached["expression_context"], lineage);
    // The page receives the hash of the leaf, so a reader can tell which definition the ids belong
    // to.
    EXPECT_EQ(attached["definition_hash"], lineage["leaf"]["definition_hash"]);
    page["definition"] = engine.definition("vpip", 1);
    // The lineage names pfr but the page was made for vpip, so the two must not be joined.
    EXPECT_EQ(error_text([&] { expr::attach_component(page, lineage); }),
              "Expression response differs from its immutable leaf");

    // Modes: a rate pin pages opportunities by default and has no counter.
    EXPECT_EQ(expr::sample_mode(expression, "left", nullptr), "opportunities");
    EXPECT_EQ(expr::sample_mode(expression, "left", "hits"), "hits");
    const std::string modes = "Expression component mode must be counter, hits or opportunities";
    // "counter" stands for the metric of the pin, and a rate is not a list of hands that could be
    // paged.
    EXPECT_EQ(error_text([&] { expr::sample_mode(expression, "left", "counter"); }), modes);
    EXPECT_EQ(error_text([&] { expr::sample_mode(expression, "left", "non_hits"); }), modes);
    const json counter_pins = engine.save_definition(ratio(pin("vpip", 1, "non_hits"), pin("pfr", 1, "hits")));
    // Without a mode, a counter pin pages its own counter, here the non-hits.
    EXPECT_EQ(expr::sample_mode(counter_pins, "left", nullptr), "non_hits");
    // "counter" is resolved to the pinned metric, which is "hits" on the right side.
    EXPECT_EQ(expr::sample_mode(counter_pins, "right", "counter"), "hits");
    EXPECT_EQ(error_text([&] { expr::sample_mode(counter_pins, "left_0", nullptr); }),
              "Choose an exact occurrence from the pinned expression root");

    EXPECT_EQ(error_text([&] { expr::context(engine, engine.definition("vpip", 1), "left"); }),
              "Choose an expression root and exact component");
    json missing = expression;
    missing["expression"]["left"]["reference"]["version"] = 5;
    EXPECT_EQ(error_text([&] { expr::context(engine, missing, "left"); }),
              "Expression component unavailable: definition_missing");
}

TEST_F(Expressions, ComponentsCarryExactlyTheirOperandsCapturedGroups) {
    StandInPriorLines prior_lines;
    qm::opponent_group_consumers::install_prior_lines(&prior_lines);
    const json group = {{"alias_id", "regulars"}, {"alias_revision", std::string(64, 'b')}, {"membership_hash", "m"}};
    // The line names one captured group, so results of this operand must carry a receipt for
    // exactly that group.
    store_with_line(db, engine, "versus_regulars", {{"schema_version", 6}, {"opponent_groups", {group}}});
    const json definition = stored(ratio(pin("versus_regulars", 1, "hits"), pin("vpip", 1, "hits"))["expression"]);
    const json receipt = {{"schema_version", 1}, {"group_pins", {group}}};
    const auto evaluate_with = [&](const json& left_receipt) {
        return expr::evaluate(engine, definition, [&](const json& operand) {
            json result = counts(1, 2);
            // Given to both operands for simplicity; the vpip pin does not require coverage and
            // ignores it.
            result["coverage"] = coverage(2, 0, 0);
            // The receipt goes to the operand that has the groups. On vpip it would count as
            // borrowed.
            if (operand["id"] == "versus_regulars" && !left_receipt.is_null()) {
                result["opponent_group_receipt"] = left_receipt;
            }
            return result;
        }, true);
    };
    const json result = evaluate_with(receipt);
    EXPECT_EQ(result["components"]["left"]["opponent_group_receipt"], receipt);
    // The receipt stays with the component; a root that carried one would be refused.
    EXPECT_FALSE(result.contains("opponent_group_receipt"));
    const std::string message = "An expression occurrence lost or borrowed captured opponent-group authority";
    // No receipt at all: the component lost the groups that its definition captured.
    EXPECT_EQ(error_text([&] { evaluate_with(nullptr); }), message);
    json other = receipt;
    // Alias and revision still agree, but the membership differs. The receipt is compared as a
    // whole, so naming the right alias is not enough.
    other["group_pins"][0]["membership_hash"] = "changed";
    EXPECT_EQ(error_text([&] { evaluate_with(other); }), message);
    // Removes the pointer while `prior_lines` still exists, so later tests do not reach a
    // destroyed object.
    qm::opponent_group_consumers::install_prior_lines(nullptr);
}
