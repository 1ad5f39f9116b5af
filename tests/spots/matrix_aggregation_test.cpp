// The matrix sections over real imported hands: an empty population, a
// holding with two knowledge states, the row order under a small row limit,
// the cash-flow over-read, a comparison of one view with itself (equal
// sides, full overlap, one evaluation) and reals read bit for bit.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/research/matrix_engine.hpp"
#include "quill_mark/spots/matrix_aggregation.hpp"
#include "research/research_fixture.hpp"
#include "support/error_text.hpp"

namespace matrix_aggregation_test {

using nlohmann::json;
using qm::stat_research::ResearchView;
using qm::stat_research::StatResearch;
namespace matrix = qm::matrix_aggregation;

// The defaults lie inside the accepted ranges, which the refusal test below pins from both sides:
// 4 to 60 rows, 1 to 12 actions and 1 to 300 cash-flow groups.
json limits(int64_t rows = 24, int64_t actions = 8, int64_t cashflow = 100) {
    return {{"row_limit", rows}, {"action_limit", actions}, {"cashflow_limit", cashflow}};
}

class MatrixAggregation : public qm::testing::ResearchStore {
protected:
    json statistic;

    // Ten four-player hands; every decision is an opportunity, raises hit.
    void SetUp() override {
        // The base class has to run first, because the import and the analytics engine below work
        // on its store.
        ResearchStore::SetUp();
        json hands = json::array();
        // The ids run from 4100 to 4109. They are distinct, so all ten hands count as imported,
        // and with four players each the tests can expect 40 player hands.
        for (int i = 0; i < 10; ++i) hands.push_back(qm::testing::four_player_hand(std::to_string(4100 + i)));
        ASSERT_EQ(qm::testing::import_hands(*store, hands).imported, 10);
        qm::analytics::Analytics engine(db());
        // The opportunity test excludes only the kind none, so every recorded decision counts, and
        // a hit is a raise. The misses of this statistic are therefore all decisions that are not
        // raises, which two tests use to build an empty population.
        statistic = engine.save_definition({{"name", "Every decision"},
                                            {"source", "decision"},
                                            {"families", {"draw"}},
                                            {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "none"}}},
                                            {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
    }

    // Ties a request to the exact version that was saved in SetUp. Keys in extra are merged last,
    // so they add to the base request or replace its values.
    json params(json extra = json::object()) {
        json out = {{"statistic_id", statistic["id"]}, {"version", statistic["version"]}};
        out.update(extra);
        return out;
    }

    // Prepares a new view on every call, so a test may change rows with SQL between two calls and
    // see the change. The method shares its name with the namespace alias, which still works
    // because a name in front of :: is looked up among namespaces and types only.
    json matrix(const json& request, const json& presentation, bool grouped = false) {
        StatResearch research(db());
        const ResearchView view = research.prepare(request);
        qm::matrix_engine::ResearchMatrixEngine engine(research);
        return matrix::aggregate_matrix(engine, qm::matrix_engine::matrix_view(view), presentation, grouped);
    }

    // A missing value becomes -1, which no row count can equal, so a broken query fails the
    // comparison instead of passing as zero.
    int64_t count(const std::string& sql) { return db().query_int64(sql).value_or(-1); }
};

TEST_F(MatrixAggregation, AnEmptyPopulationKeepsTheBaseCountsAndZeroParticipation) {
    // The misses are the decisions that are not raises, and the constraint keeps raises only, so
    // nothing can be in both. Grouped is on to get the participation section as well.
    const json out = matrix(params({{"population", "misses"}, {"constraints", json::array({{{"dimension", "action"},
                                                                                             {"bucket", "raise"}}})}}),
                            limits(), true);
    ASSERT_EQ(out["totals"].size(), 1u);
    const json& totals = out["totals"][0];
    EXPECT_EQ(totals["opportunities"], 0);
    EXPECT_EQ(totals["hits"], 0);
    EXPECT_EQ(totals["rows"], 0);
    // The base and anchored counts ignore the population filter and the constraint: both still
    // equal the full number of stored decisions, and the base hits still include the raises.
    const int64_t decisions = count("SELECT COUNT(*) FROM decision_facts");
    EXPECT_EQ(totals["base_opportunities"], decisions);
    EXPECT_GT(totals["base_hits"].get<int64_t>(), 0);
    EXPECT_EQ(totals["anchored_opportunities"], decisions);
    // The sections must be present though empty: out is const, and reading an absent key of a
    // const JSON object is undefined.
    for (const char* section : {"inconsistent", "columns", "rows", "cells", "cashflow"})
        EXPECT_TRUE(out[section].empty()) << section;
    EXPECT_EQ(out["participation"], json::array({{{"player_hands", 0}, {"hands", 0}, {"overlap_hands", 0}}}));
    EXPECT_FALSE(matrix(params(), limits(), false).contains("participation"));
}

TEST_F(MatrixAggregation, SectionsPartitionThePopulationInOrder) {
    // Six holdings: three with special states, three known of distinct sizes.
    exec("UPDATE stat_research_decisions SET holding_state=CASE rowid%9 WHEN 0 THEN 'unavailable' WHEN 1 THEN "
         "'unknown' WHEN 2 THEN 'partial' ELSE 'known' END,holding=CASE rowid%9 WHEN 0 THEN 'gone' WHEN 1 THEN "
         "'hidden' WHEN 2 THEN 'half' WHEN 3 THEN 'small' WHEN 4 THEN 'middle' WHEN 5 THEN 'middle' ELSE 'large' "
         "END");
    // Four rows are allowed for six holdings, twelve actions leave the columns whole, and a single
    // cash-flow group is asked for. Each limit is thus tested on its own section.
    const json out = matrix(params(), limits(4, 12, 1), true);
    const json& totals = out["totals"][0];
    // The totals count the holdings before the row limit cuts them.
    EXPECT_EQ(totals["rows"], 6);
    std::vector<std::string> rows;
    for (const json& row : out["rows"]) rows.push_back(row["holding"].get<std::string>());
    // Special states come first, in the order unavailable, unknown, partial, and known holdings
    // follow by size. One place is left after the three special ones: large holds the remainders
    // 6, 7 and 8 of rowid%9, middle holds 4 and 5, and small holds 3, so large takes it.
    EXPECT_EQ(rows, (std::vector<std::string>{"gone", "hidden", "half", "large"}));
    EXPECT_EQ(out["rows"][3]["holding_state"], "known");
    EXPECT_TRUE(out["inconsistent"].empty());

    // Cells cover exactly the visible rows and columns, and the visible
    // rows' counts.
    int64_t cells = 0;
    // Cells are summed by holding here and compared with each row's own count below. That only
    // works while the action limit leaves no column out, since cells of hidden columns are not
    // returned.
    std::map<std::string, int64_t> per_row;
    for (const json& cell : out["cells"]) {
        cells += cell["opportunities"].get<int64_t>();
        per_row[cell["holding"].get<std::string>()] += cell["opportunities"].get<int64_t>();
        EXPECT_EQ(cell["bb_decision_count"], cell["opportunities"]);
    }
    int64_t visible = 0;
    for (const json& row : out["rows"]) {
        EXPECT_EQ(per_row[row["holding"].get<std::string>()], row["opportunities"]) << row;
        visible += row["opportunities"].get<int64_t>();
    }
    EXPECT_EQ(cells, visible);
    // The holdings middle and small fall outside the four visible rows, so the visible sum stays
    // below the total, which the limit does not touch.
    EXPECT_LT(visible, totals["opportunities"].get<int64_t>());
    EXPECT_EQ(totals["opportunities"], count("SELECT COUNT(*) FROM stat_research_decisions"));
    // The three state counts together leave out the unavailable decisions. In terms of rowid%9
    // they cover the remainders 1 to 8, and remainder 0 belongs to none of them.
    EXPECT_EQ(totals["known_holdings"].get<int64_t>() + totals["partial_holdings"].get<int64_t>() +
                  totals["unknown_holdings"].get<int64_t>(),
              totals["opportunities"].get<int64_t>() - count("SELECT COUNT(*) FROM stat_research_decisions WHERE "
                                                              "holding_state='unavailable'"));
    // cashflow_limit 1 reads one group more than it shows, so the caller sees truncation.
    EXPECT_EQ(out["cashflow"].size(), 2u);
    // The groups come largest first, so the additional group that was read is never bigger than
    // the one shown.
    EXPECT_GE(out["cashflow"][0]["decision_count"].get<int64_t>(), out["cashflow"][1]["decision_count"].get<int64_t>());
    // Participation counts hands and not decisions: ten hands with four players each give 40
    // player hands, however many decisions each player took.
    EXPECT_EQ(out["participation"][0]["hands"], 10);
    EXPECT_EQ(out["participation"][0]["player_hands"], 40);
    EXPECT_EQ(out["participation"][0]["overlap_hands"], 10);

    // Columns: largest first, at most action_limit.
    const json narrow = matrix(params(), limits(60, 1, 300));
    ASSERT_EQ(narrow["columns"].size(), 1u);
    // The totals still count every action, so a caller can tell that the single column is a cut
    // and not the whole axis.
    EXPECT_GT(narrow["totals"][0]["actions"].get<int64_t>(), 1);
    for (const json& cell : narrow["cells"]) EXPECT_EQ(cell["action"], narrow["columns"][0]["action"]);
}

TEST_F(MatrixAggregation, AHoldingWithTwoStatesIsReportedInconsistent) {
    exec("UPDATE stat_research_decisions SET holding='mixed',holding_state=CASE rowid%2 WHEN 0 THEN 'known' ELSE "
         "'partial' END WHERE rowid%3=0");
    // Every third rowid now carries the holding mixed, known for even ids and partial for odd
    // ones: rowid 3 is partial, rowid 6 is known.
    const json out = matrix(params(), limits());
    // The holding is listed once by name, whatever the number of decisions in conflict.
    EXPECT_EQ(out["inconsistent"], json::array({{{"holding", "mixed"}}}));
}

TEST_F(MatrixAggregation, RealsKeepEveryBitTheStatementComputed) {
    // Each cell's extremes against the quotients computed here from the same rows.
    StatResearch research(db());
    // The aggregation and the direct query below both use this one view, so they read the same
    // decisions.
    const ResearchView view = research.prepare(params());
    qm::matrix_engine::ResearchMatrixEngine engine(research);
    const json out = matrix::aggregate_matrix(engine, qm::matrix_engine::matrix_view(view), limits(60, 12, 300),
                                              false);
    // The prepared SQL ends in its WITH list, whose last entry is named research, so a SELECT can
    // be appended to it and run with the view's own arguments.
    const auto rows = research.rows(view.sql + " SELECT action,holding,remaining_net,cashflow_big_blind FROM research",
                                    view.args);
    std::map<std::pair<std::string, std::string>, std::vector<double>> quotients;
    for (const auto& row : rows) {
        const auto* net = std::get_if<int64_t>(&row.at("remaining_net"));
        const auto* blind = std::get_if<int64_t>(&row.at("cashflow_big_blind"));
        // get_if gives null when the column holds no integer, such as a NULL. Such a decision has
        // no quotient and must not take part in the extremes.
        if (!net || !blind) continue;
        // Both integers are converted before the division, since dividing them directly would drop
        // the fraction: a net of -3 over a blind of 2 has to give -1.5.
        quotients[{std::get<std::string>(row.at("action")), std::get<std::string>(row.at("holding"))}].push_back(
            static_cast<double>(*net) / static_cast<double>(*blind));
    }
    int checked = 0;
    for (const json& cell : out["cells"]) {
        const auto& values = quotients[{cell["action"].get<std::string>(), cell["holding"].get<std::string>()}];
        // The lookup adds an empty list for a cell without quotients, and such a cell has no
        // extremes to compare.
        if (values.empty()) continue;
        ASSERT_TRUE(cell["bb_minimum"].is_number()) << cell;
        double minimum = values[0], maximum = values[0];
        for (const double v : values) minimum = std::min(minimum, v), maximum = std::max(maximum, v);
        // Exact equality is meant. A tolerance would hide a value that lost its last bits on its
        // way through text or JSON.
        EXPECT_EQ(cell["bb_minimum"].get<double>(), minimum);
        EXPECT_EQ(cell["bb_maximum"].get<double>(), maximum);
        // Sums of several doubles depend on the order of addition, which is not known here, so
        // only a sum of one value can be compared bit for bit.
        if (values.size() == 1) {
            EXPECT_EQ(cell["bb_sum"].get<double>(), values[0]);
        }
        ++checked;
    }
    // Cells without quotients are skipped, so without this check the loop could pass with nothing
    // compared.
    EXPECT_GT(checked, 0);
    for (const json& group : out["cashflow"]) {
        // A group without known decisions has no average, and computing one here would divide by
        // zero.
        if (group["known_decisions"] == 0) continue;
        EXPECT_EQ(group["net_average"].get<double>(),
                  static_cast<double>(group["net_sum"].get<int64_t>()) / group["known_decisions"].get<double>());
    }
}

TEST_F(MatrixAggregation, LimitsAndAxesAreRefusedOutsideTheirBounds) {
    StatResearch research(db());
    const ResearchView view = research.prepare(params());
    qm::matrix_engine::ResearchMatrixEngine engine(research);
    const auto v = qm::matrix_engine::matrix_view(view);
    // The cases are a value that is no object, each limit one step outside its range, a key left
    // out, a boolean and a real number in place of an integer, and an unknown key. Even 4.0 is
    // refused although it equals an allowed value.
    const json bad_limits[] = {
        json::array(), limits(3), limits(61), limits(4, 0), limits(4, 13), limits(4, 1, 0), limits(4, 1, 301),
        {{"row_limit", 4}, {"action_limit", 1}}, {{"row_limit", true}, {"action_limit", 1}, {"cashflow_limit", 1}},
        {{"row_limit", 4.0}, {"action_limit", 1}, {"cashflow_limit", 1}},
        {{"row_limit", 4}, {"action_limit", 1}, {"cashflow_limit", 1}, {"extra", 1}},
    };
    for (const json& bad : bad_limits) {
        EXPECT_EQ(qm::testing::error_text([&] { matrix::aggregate_matrix(engine, v, bad, false); }),
                  "Choose bounded matrix presentation limits")
            << bad;
    }
    // The text must be refused and not converted to true, as a plain bool parameter would do with
    // a string literal.
    EXPECT_EQ(qm::testing::error_text([&] { matrix::aggregate_matrix(engine, v, limits(), "yes"); }),
              "Choose bounded matrix presentation limits");
    // Both axes have to be present and no other key may be. The long lists go one past the largest
    // limits: 13 copies of an action against 12, and 61 rows against 60.
    const json bad_axes[] = {
        json::array(),
        {{"actions", json::array()}},
        {{"actions", json::array()}, {"rows", json::array()}, {"more", 1}},
        {{"actions", json(13, "raise")}, {"rows", json::array()}},
        {{"actions", json::array()}, {"rows", json(61, {{"holding", "x"}, {"holding_state", "known"}})}},
    };
    for (const json& bad : bad_axes) {
        EXPECT_EQ(qm::testing::error_text([&] { matrix::aggregate_matrix(engine, v, limits(), false, bad); }),
                  "Matrix axes must be bounded and explicit")
            << bad;
    }

    // Explicit axes choose the columns and rows, unlimited.
    const json all = matrix::aggregate_matrix(engine, v, limits(4, 1, 1), false);
    // The axis is taken from a row that really exists, with the state it has there, so the
    // explicit choice can be found again.
    const std::string holding = all["rows"][0]["holding"];
    // The action limit of 1 still allows both raise and call, because explicit axes replace the
    // cut. A name that matches no decision adds no column and is no error.
    const json axes = {{"actions", {"raise", "call", "no such action"}},
                       {"rows", {{{"holding", holding}, {"holding_state", all["rows"][0]["holding_state"]}}}}};
    const json chosen = matrix::aggregate_matrix(engine, v, limits(4, 1, 1), false, axes);
    // Collected in a set because only the membership of the columns is claimed here, not their
    // order.
    std::set<std::string> actions;
    for (const json& column : chosen["columns"]) actions.insert(column["action"].get<std::string>());
    EXPECT_EQ(actions, (std::set<std::string>{"call", "raise"}));
    ASSERT_EQ(chosen["rows"].size(), 1u);
    EXPECT_EQ(chosen["rows"][0]["holding"], holding);
}

TEST_F(MatrixAggregation, OneViewComparedWithItselfIsEvaluatedOnce) {
    int64_t probed = 0;
    // The function counts the rows it is called for. It returns 1, so the filter built on it keeps
    // every row and the results stay those of the unchanged view.
    db().create_function("matrix_test_probe", 1, [&](const std::vector<qm::core::SqlValue>&) -> qm::core::SqlValue {
        ++probed;
        return int64_t{1};
    });
    StatResearch research(db());
    ResearchView view = research.prepare(params());
    const std::string head = ",research AS (";
    // The last research entry is renamed and a new one of the same name is put on top, so whatever
    // reads research passes through the probe. The search runs from the end because the entry
    // wanted is the last one.
    const auto at = view.sql.rfind(head);
    // Without this stop a changed SQL layout would make replace throw on an invalid position
    // instead of naming the cause.
    ASSERT_NE(at, std::string::npos);
    view.sql.replace(at, head.size(), ",research_inner AS (");
    view.sql += ",research AS (SELECT * FROM research_inner WHERE matrix_test_probe(hand_row_id))";
    qm::matrix_engine::ResearchMatrixEngine engine(research);
    const auto v = qm::matrix_engine::matrix_view(view);
    const int64_t decisions = count("SELECT COUNT(*) FROM stat_research_decisions");

    const json out = matrix::aggregate_comparison(engine, {{"left", v}, {"right", v}}, limits());
    // Passing the same view for both sides gives one probe call per decision; a second evaluation
    // would give 2 * decisions, as the copied view below does.
    EXPECT_EQ(probed, decisions);
    EXPECT_EQ(out["sides"]["left"], out["sides"]["right"]);
    EXPECT_EQ(out["overlap"], json::array({{{"eligible_histories", 10}, {"selected_histories", 10},
                                            {"selected_opportunities", decisions}}}));
    EXPECT_EQ(out["sides"]["left"]["totals"][0]["opportunities"], decisions);
    EXPECT_EQ(out["sides"]["left"]["population"][0]["player_hands"], 40);
    EXPECT_EQ(out["sides"]["left"]["population"][0]["unique_hands"], 10);
    EXPECT_EQ(out["sides"]["left"]["population"][0]["accounts_with_hands"], 4);
    // Both sides have the same actions, so pooling them does not lengthen the axis; only the
    // opportunities on it double.
    EXPECT_EQ(out["axis_totals"][0]["total_actions"], out["sides"]["left"]["totals"][0]["actions"]);
    // Pooled axis counts cover both sides.
    EXPECT_EQ(out["axis_actions"][0]["opportunities"].get<int64_t>(),
              2 * out["sides"]["left"]["columns"][0]["opportunities"].get<int64_t>());

    // An equal copy is a second population and is evaluated again; the
    // answer is the same to the last axis count, also when the limits cut
    // the axes and the cash flow.
    const ResearchView copy = view;
    const auto c = qm::matrix_engine::matrix_view(copy);
    for (const json& presentation : {limits(), limits(4, 1, 1)}) {
        // The counter runs on over all calls, the reference comparison at the end of the previous
        // round included, so each round starts from zero.
        probed = 0;
        const json twice = matrix::aggregate_comparison(engine, {{"left", v}, {"right", c}}, presentation);
        EXPECT_EQ(probed, 2 * decisions);
        EXPECT_EQ(twice, matrix::aggregate_comparison(engine, {{"left", v}, {"right", v}}, presentation))
            << presentation;
    }

    // The side summary agrees with the comparison's side.
    probed = 0;
    const json summary = matrix::aggregate_side_summary(engine, v);
    EXPECT_EQ(summary["opportunities"], decisions);
    EXPECT_EQ(summary["player_hands"], 40);
    EXPECT_EQ(summary["overlap_hands"], 10);
    // The summary must use the same definitions as a full side, because a caller may show the two
    // next to each other.
    EXPECT_EQ(summary["anchored_opportunities"], out["sides"]["left"]["totals"][0]["anchored_opportunities"]);
}

TEST_F(MatrixAggregation, OneViewComparedWithItselfAnswersAsTwoEqualViews) {
    // Holdings in every state, one carrying two states and one a state
    // outside the set, so the one-view road's grouped passes meet every
    // section the per-side statements count.
    exec("UPDATE stat_research_decisions SET holding=CASE rowid%7 WHEN 0 THEN 'gone' WHEN 1 THEN 'hidden' WHEN 2 "
         "THEN 'mixed' WHEN 3 THEN 'mixed' WHEN 4 THEN 'odd' ELSE 'h'||(rowid%3) END,holding_state=CASE rowid%7 WHEN "
         "0 THEN 'unavailable' WHEN 1 THEN 'unknown' WHEN 2 THEN 'partial' WHEN 4 THEN 'strange' ELSE 'known' END");
    // Misses restricted to raises again match no decision.
    const json no_raises = params({{"population", "misses"},
                                   {"constraints", json::array({{{"dimension", "action"}, {"bucket", "raise"}}})}});
    struct Case {
        const char* name;
        json request;
        json limits;
        // Set for the case where decisions remain but the hand-based population is empty.
        bool no_eligible_hands;
    };
    const Case cases[] = {
        {"whole axes", params(), limits(), false},
        {"cut axes and cash flow", params(), limits(4, 1, 1), false},
        {"no decisions", no_raises, limits(), false},
        {"no eligible hands", params(), limits(), true},
    };
    StatResearch research(db());
    qm::matrix_engine::ResearchMatrixEngine engine(research);
    for (const Case& c : cases) {
        ResearchView view = research.prepare(c.request);
        qm::matrix_engine::inline_population(view);
        // The filter is changed in the members after the SQL was prepared. The decisions therefore
        // stay, which is why mixed is still reported for this case, while the hand-based counts
        // find no player of that name.
        if (c.no_eligible_hands) view.members["filters"]["player"] = "Nobody";
        // Taken after both changes, so the two views are equal in content and differ only in being
        // two objects.
        const ResearchView copy = view;
        const auto v = qm::matrix_engine::matrix_view(view);
        const json once = matrix::aggregate_comparison(engine, {{"left", v}, {"right", v}}, c.limits);
        const json twice =
            matrix::aggregate_comparison(engine, {{"left", v}, {"right", qm::matrix_engine::matrix_view(copy)}},
                                         c.limits);
        // The whole answers are compared, so a section that only one of the two roads fills in or
        // orders differently fails here too.
        EXPECT_EQ(once, twice) << c.name;
        const json& side = once["sides"]["left"];
        if (c.request == no_raises) {
            EXPECT_EQ(side["totals"][0]["opportunities"], 0) << c.name;
            EXPECT_EQ(side["participation"][0]["hands"], 0) << c.name;
        } else {
            // The remainders 2 and 3 of rowid%7 both give the holding mixed, the first as partial
            // and the second as known. The state strange has a holding of its own and is not an
            // inconsistency.
            EXPECT_EQ(side["inconsistent"], json::array({{{"holding", "mixed"}}})) << c.name;
        }
        // A side without eligible rows has no account, hand or time.
        const json population = side["population"][0];
        EXPECT_EQ(population["accounts_with_hands"], c.no_eligible_hands ? 0 : 4) << c.name;
        EXPECT_EQ(population["unique_hands"], c.no_eligible_hands ? 0 : 10) << c.name;
        // The time must be null and not zero when there is no hand, since zero would read as a
        // real moment.
        EXPECT_EQ(population["first_hand"].is_null(), c.no_eligible_hands) << c.name;
    }
}

TEST_F(MatrixAggregation, ComparisonsRefuseOtherViewKeysRetrospectiveRowsAndUnboundedAxes) {
    StatResearch research(db());
    ResearchView view = research.prepare(params());
    qm::matrix_engine::ResearchMatrixEngine engine(research);
    const auto v = qm::matrix_engine::matrix_view(view);
    // A single side, and below a second side under another key, are both refused: the keys must be
    // exactly left and right.
    EXPECT_EQ(qm::testing::error_text([&] { matrix::aggregate_comparison(engine, {{"left", v}}, limits()); }),
              "Two explicit matrix populations are required");
    EXPECT_EQ(qm::testing::error_text(
                  [&] { matrix::aggregate_comparison(engine, {{"left", v}, {"other", v}}, limits()); }),
              "Two explicit matrix populations are required");
    // The same row limit of 3 is refused here with a message of its own, so callers can tell a
    // comparison from a single matrix.
    EXPECT_EQ(qm::testing::error_text(
                  [&] { matrix::aggregate_comparison(engine, {{"left", v}, {"right", v}}, limits(3)); }),
              "Choose bounded comparison axes");
    ResearchView shown = view;
    // Only one side is marked as retrospective, and that is enough to refuse the pair.
    shown.members["retrospective"] = {{"basis", "later_reveal_unchanged"}};
    EXPECT_EQ(qm::testing::error_text([&] {
                  matrix::aggregate_comparison(engine, {{"left", v}, {"right", qm::matrix_engine::matrix_view(shown)}},
                                               limits());
              }),
              "Causal aggregation cannot reinterpret retrospective rows");
}

}  // namespace matrix_aggregation_test
