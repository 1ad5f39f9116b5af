// Coverage of statistics over the continuation-bet projection: what each
// selected player-hand's evidence counts as, how the value is withheld, the
// per-account form, and statistics over a projection that is missing.

#include "quill_mark/statistics/statistic_coverage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"
#include "quill_mark/statistics/account_coverage.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/store/store.hpp"
#include "statistics/coverage_record.hpp"
#include "storage/hand_fixture.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using nlohmann::json;
using testing::error_text;

// replayable_hand: Ann raised before the draw and bets after draw 1; Bob
// and Cy fold to it. Two such hands give six player-hands of family draw;
// a hybrid hand adds rows of another family.
struct CoverageDatabase {
    // Members are built in the order written and destroyed in reverse. The directory has to come
    // first, because the store opens a file inside it and must be gone before the directory is.
    testing::TempDir dir;
    store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    // Both references point into the store, so they must stay declared after it.
    core::Connection& db = *store.db;
    analytics::Analytics& engine = *store.analytics;

    CoverageDatabase() {
        // Three hands go in, but the continuation statistics below count six player-hands: three
        // players in each of the two replayable hands. The hybrid hand belongs to another family
        // and must not raise that total.
        const std::string text = json{{"hands", json::array({testing::replayable_hand("1"),
                                                             testing::replayable_hand("2"), testing::hybrid_hand()})}}
                                     .dump();
        import_transaction::ImportRequest request;
        request.text = text;
        // EXPECT is used because the fatal ASSERT macros return from the function and so do not
        // compile in a constructor.
        EXPECT_EQ(import_transaction::import_text(store, request).imported, 3);
        // The projection arrives after the hands, and its lane publishes them.
        db.exec("BEGIN");
        // Each schema is installed before its batch is built and published, and one transaction
        // covers both projections, so they become visible together at COMMIT.
        draw_continuation::install_schema(db);
        EXPECT_TRUE(draw_continuation::publish_batch(db, draw_continuation::build_batch(db)));
        raise_opportunities::install_schema(db);
        EXPECT_TRUE(raise_opportunities::publish_batch(db, raise_opportunities::build_batch(db)));
        db.exec("COMMIT");
    }

    // Returns the row id as text, ready to be spliced into the SQL strings below. The query result
    // is dereferenced without a check, so the hand must already be imported.
    std::string row(const std::string& hand_id) {
        return std::to_string(*db.query_int64("SELECT id FROM hands WHERE hand_id='" + hand_id + "'"));
    }

    // Null filters select the whole population, which is six player-hands for the draw statistics.
    json evaluate(const json& id, const json& filters = nullptr) {
        return statistic_evaluation::evaluate(engine, id, filters);
    }
};

constexpr auto* expected_coverage = &qm::testing::coverage_record;

// Each case damages the projection inside a savepoint, then compares three routes to the same
// counts: the evaluation, coverage_parts, and a hand-built scope statement set against the
// separate count. The rollback returns the next case to the intact fixture.
TEST(StatisticCoverage, EveryPlayerHandIsKnownPendingOrUnavailable) {
    CoverageDatabase base;
    const std::string one = base.row("1"), two = base.row("2");
    // Replaces the per-player rows of hand one with rows whose player is empty, one for each of
    // rounds 1 to 3. They copy the hand's current digest and use format 1, so they count as
    // current evidence and are not pending. Hand one's three players all become unavailable
    // through them.
    const std::string whole_hand =
        "DELETE FROM draw_continuation WHERE hand_row_id=" + one +
        "; INSERT INTO draw_continuation SELECT hands.id,'',r.value,hands.digest,1,'unavailable',0,0,0,0 FROM hands, "
        "json_each('[1,2,3]') r WHERE hands.id=" + one;
    // The damage is SQL run before evaluating, and an empty string leaves the fixture intact. Only
    // opportunities are listed because the hits are expected to equal them in each case.
    struct Case {
        const char* name;
        std::string damage;
        json filters;
        json coverage;
        int opportunities;
    };
    // The numbers in a record are total, known, pending and unavailable, and the last three add up
    // to the first. One unavailable row outranks pending ones in the state. In the whole-hand
    // case, hand one gives 3 unavailable, Bob in hand two gives 1 pending, and Ann and Cy there
    // give 2 known. Opportunities follow Ann's rows: losing Bob's row leaves 2, while making Ann's
    // row in hand two stale leaves 1.
    const std::vector<Case> cases = {
        {"all known", "", nullptr, expected_coverage("ready", 6, 6, 0, 0), 2},
        {"a missing row is pending, not zero",
         "DELETE FROM draw_continuation WHERE player='Bob' AND round=1 AND hand_row_id=" + one, nullptr,
         expected_coverage("calculating", 6, 5, 1, 0), 2},
        {"only the referenced round counts",
         "DELETE FROM draw_continuation WHERE round=2 AND hand_row_id=" + one, nullptr, expected_coverage("ready", 6, 6, 0, 0), 2},
        {"a row of another digest is pending",
         "UPDATE draw_continuation SET source_digest='older' WHERE hand_row_id=" + two, nullptr,
         expected_coverage("calculating", 6, 3, 3, 0), 1},
        {"a row of another format is pending",
         "UPDATE draw_continuation SET format_version=2 WHERE player='Ann' AND hand_row_id=" + two, nullptr,
         expected_coverage("calculating", 6, 5, 1, 0), 1},
        {"an unavailable player row", "UPDATE draw_continuation SET state='unavailable',cbet_opportunity=0,cbet=0 "
                                      "WHERE player='Cy' AND hand_row_id=" + two,
         nullptr, expected_coverage("unavailable", 6, 5, 0, 1), 2},
        {"whole-hand rows make every player unavailable and win over pending",
         whole_hand + "; DELETE FROM draw_continuation WHERE player='Bob' AND hand_row_id=" + two, nullptr,
         expected_coverage("unavailable", 6, 2, 1, 3), 1},
        {"the statistic's own filters select the population",
         "DELETE FROM draw_continuation WHERE player='Bob' AND hand_row_id=" + one, {{"player", "Ann"}},
         expected_coverage("ready", 2, 2, 0, 0), 2},
        {"an empty selection", "", {{"player", "Nobody"}}, expected_coverage("ready", 0, 0, 0, 0), 0},
    };
    // The evaluation counts coverage in its own statement, over scope rows
    // that carry each round's state; a definition reading two rounds must
    // count there as the separate counting statement does.
    ASSERT_TRUE(statistic_coverage::counted_in_scope(base.engine, base.engine.definition("cbet_draw_1")));
    // The opportunity reads round 1 and the hit reads round 2, so a player-hand depends on both
    // rows. The case that deletes round 2 leaves cbet_draw_1 fully known but removes evidence this
    // definition needs.
    const json two_rounds = {
        {"source", "participant"},
        {"opportunity", {{"field", "cbet_draw_1_opportunity"}, {"op", "eq"}, {"value", 1}}},
        {"hit", {{"field", "fold_to_cbet_draw_2"}, {"op", "eq"}, {"value", 1}}}};
    // Builds the scope with the two derived fields and the round states switched on, appends the
    // counting select, and returns its single JSON cell.
    const auto in_scope = [&](const json& filters) {
        statistic_evaluation::ScopeOptions options;
        options.derived = {"cbet_draw_1_opportunity", "fold_to_cbet_draw_2"};
        options.continuation_states = true;
        auto compiled = statistic_evaluation::scope(base.engine, query_filters::QueryFilters::parse(filters), options);
        // The counting select is built with the scope's value list in hand, so binding has to wait
        // until this line has run.
        const std::string sql = compiled.sql + " " + statistic_coverage::scope_counts_sql(two_rounds, compiled.values);
        auto select = base.db.prepare(sql);
        // SQLite numbers parameters from 1 while the vector starts at 0, so value 0 goes to
        // parameter 1.
        for (std::size_t i = 0; i < compiled.values.size(); ++i) select.bind(static_cast<int>(i + 1), compiled.values[i]);
        EXPECT_TRUE(select.step());
        return json::parse(select.column_text(0));
    };
    // Runs the standalone counting statement and shapes its result like the JSON array from
    // in_scope, so the two compare directly. Pending is left out because it is the total less the
    // other two.
    const auto separately = [&](const json& filters) {
        const auto counts = statistic_coverage::count(base.engine, statistic_coverage::plan(two_rounds),
                                                      query_filters::QueryFilters::parse(filters), {}, false);
        // The pair of empty strings is the key of the count that is not split by account. When no
        // entry exists, default counts stand in, so an empty selection can still be compared.
        const auto found = counts.find({"", ""});
        const auto c = found == counts.end() ? statistic_coverage::Counts{} : found->second;
        return json::array({c.total, c.known, c.unavailable});
    };
    for (const auto& c : cases) {
        // The savepoint opens before the damage so that the rollback at the end of the loop undoes
        // it.
        core::Savepoint savepoint = core::Savepoint::named(base.db, "coverage_case");
        if (!c.damage.empty()) base.db.exec(c.damage);
        const json result = base.evaluate("cbet_draw_1", c.filters);
        EXPECT_EQ(result["coverage"], c.coverage) << c.name;
        const auto counted = statistic_coverage::coverage_parts(base.engine, base.engine.definition("cbet_draw_1"),
                                                                query_filters::QueryFilters::parse(c.filters));
        // This must be fatal, since back() on the next line needs at least one element.
        ASSERT_EQ(counted.size(), 1U) << c.name;
        EXPECT_EQ(counted.back(), c.coverage) << c.name;
        EXPECT_EQ(in_scope(c.filters), separately(c.filters)) << c.name;
        const bool ready = c.coverage["state"] == "ready";
        // Counts come from current known rows only and are kept when the
        // value is withheld.
        if (c.coverage["total_player_hands"] != 0) {
            // The empty selection is ready but has no hands to draw a value from, so the rule that
            // a value is null exactly when coverage is not ready is checked only for selections
            // with hands.
            EXPECT_EQ(result["value"].is_null(), !ready) << c.name;
            for (const auto& group : result["groups"]) {
                // A group without opportunities has no denominator, so its value is null even when
                // coverage is ready.
                EXPECT_EQ(group["value"].is_null(), !ready || group["opportunities"] == 0) << c.name;
            }
            // Without this check, the loop above would pass on a result that had no groups.
            EXPECT_FALSE(result["groups"].empty()) << c.name;
        }
        EXPECT_EQ(result["opportunities"], c.opportunities) << c.name;
        // Ann bets at each opportunity that is still known, so hits match opportunities and a
        // ready value is 100.
        EXPECT_EQ(result["hits"], c.opportunities) << c.name;
        if (ready && c.coverage["total_player_hands"] != 0) {
            EXPECT_EQ(result["value"], 100.0) << c.name;
        }
        // Undoes the damage before the next case. Skipping it would let deletions pile up from one
        // case to the next.
        savepoint.rollback();
    }

    // A sample page carries the same coverage record as the evaluation.
    base.db.exec("DELETE FROM draw_continuation WHERE player='Ann' AND hand_row_id=" + one);
    statistic_evaluation::SampleOptions options;
    options.mode = "opportunities";
    // Ann's missing row in hand one makes one player-hand pending, but Bob and Cy still have known
    // rows there. Hand one therefore stays on the page, and each hand is listed once although two
    // players fold in it.
    const json page = statistic_evaluation::samples(base.engine, "fold_to_cbet_draw_1", nullptr, options);
    EXPECT_EQ(page["coverage"], expected_coverage("calculating", 6, 5, 1, 0));
    // The row ids are held as text for building SQL, so they are turned back into integers to
    // match the JSON numbers.
    EXPECT_EQ(page["ids"], json::array({std::stoll(two), std::stoll(one)}));
}

// A round's row is looked up per selected row, so one player's rows are read
// in hand order: through the hand-ordered participant entry where the file
// has one (the account-ordered entry would scatter the lookups over the
// file), and sorted where it has none, with the same answers.
TEST(StatisticCoverage, OnePlayersContinuationRowsAreReadInHandOrder) {
    // The answers are first taken with the index in place and kept, then compared after the index
    // is dropped.
    CoverageDatabase base;
    const std::vector<std::pair<std::string, json>> cases = {{"cbet_draw_1", {{"player", "Ann"}}},
                                                             {"fold_to_cbet_draw_1", {{"player", "Bob"}}}};
    std::vector<json> indexed;
    for (const auto& [id, filters] : cases) {
        std::vector<std::string> statements;
        {
            // The trace lives in its own block so that it ends before the EXPLAIN statements below
            // run on the same connection.
            testing::StatementTrace trace(base.db, true);
            indexed.push_back(base.evaluate(id, filters));
            statements = std::move(trace.sql);
        }
        EXPECT_EQ(indexed.back()["hits"], 2) << id;
        std::string plans;
        for (const std::string& sql : statements) {
            // Other statements issued during the evaluation are skipped; only the scope queries
            // that read the projection have a plan of interest.
            if (!sql.starts_with("WITH") || sql.find("draw_continuation") == std::string::npos) continue;
            // Column 3 of EXPLAIN QUERY PLAN holds the readable detail text.
            auto plan = base.db.prepare("EXPLAIN QUERY PLAN " + sql);
            while (plan.step()) plans += plan.column_text(3) + "\n";
        }
        // This also fails when no statement matched the filter, because the plan text is then
        // empty. The negative check that follows relies on that, as it would pass on empty text.
        EXPECT_NE(plans.find("SEARCH p USING COVERING INDEX participant_player_reads (player=?)"), std::string::npos)
            << id << "\n"
            << plans;
        EXPECT_EQ(plans.find("participant_account_reads"), std::string::npos) << id << "\n" << plans;
    }
    // From here the query has to manage without the hand-ordered entry. Whole results are
    // compared, so a difference in groups or coverage would show as well as one in the value.
    base.db.exec("DROP INDEX participant_player_reads");
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(base.evaluate(cases[i].first, cases[i].second), indexed[i]) << cases[i].first;
}

TEST(StatisticCoverage, StatisticsWithoutProjectedFieldsAreUntouched) {
    CoverageDatabase base;
    // This statistic reads no projected field, so its result has no coverage key at all, and the
    // per-account form returns an empty optional instead of a ready record.
    const json vpip = base.evaluate("vpip");
    EXPECT_FALSE(vpip.contains("coverage"));
    EXPECT_EQ(vpip["value"], 100.0);
    EXPECT_FALSE(account_coverage::coverage(base.engine, base.engine.definition("vpip"), nullptr,
                                            {{"PokerStars", "Ann"}}));
}

TEST(StatisticCoverage, AMissingProjectionStillEvaluatesAsPendingAndAChangedOneIsRefused) {
    CoverageDatabase base;
    // With the table gone, no player-hand has a row, so all six count as pending. The evaluation
    // still succeeds, with zero opportunities and a null value.
    base.db.exec("DROP TABLE draw_continuation");
    ASSERT_FALSE(draw_continuation::schema_ready(base.db));
    const json result = base.evaluate("cbet_draw_1");
    EXPECT_EQ(result["coverage"], expected_coverage("calculating", 6, 0, 6, 0));
    EXPECT_EQ(result["opportunities"], 0);
    EXPECT_TRUE(result["value"].is_null());
    const auto accounts =
        account_coverage::coverage(base.engine, base.engine.definition("fold_to_cbet_draw_2"), nullptr,
                                   {{"PokerStars", "Cy"}});
    ASSERT_TRUE(accounts);
    // Cy played two of the six selected player-hands, and both are pending.
    EXPECT_EQ(accounts->at(0).second, expected_coverage("calculating", 2, 0, 2, 0));

    // A changed layout is never read around.
    CoverageDatabase changed;
    // The replacement trigger keeps its name, table and event and differs only in its body. The
    // projected rows are untouched, so the refusal comes from the layout alone and not from
    // missing data.
    changed.db.exec("DROP TRIGGER draw_continuation_removed; CREATE TRIGGER draw_continuation_removed AFTER DELETE ON "
                    "draw_continuation BEGIN SELECT 1; END");
    EXPECT_EQ(error_text([&] { changed.evaluate("cbet_draw_1"); }), draw_continuation::LAYOUT_REFUSAL);
}

// The pre-draw 3-bet of version 2 reads the raise-opportunity projection
// over its own family; unavailable rows name why.
TEST(StatisticCoverage, RaiseOpportunityRecordsCarryTheirKindAndReason) {
    CoverageDatabase base;
    // Evaluates version 2 and returns a copy of the coverage record alone, which outlives the
    // temporary result it came from.
    const auto raise = [&](const json& filters = nullptr) {
        statistic_evaluation::EvaluationOptions options;
        options.version = 2;
        return statistic_evaluation::evaluate(base.engine, "three_bet", filters, options)["coverage"];
    };
    json ready = expected_coverage("ready", 6, 6, 0, 0);
    ready["kind"] = "raise_opportunity";
    EXPECT_EQ(raise(), ready);

    // One missing row for Ann and one unavailable row for Bob leave 6 - 1 - 1 = 4 known.
    // Unavailable decides the state although a pending row is present.
    base.db.exec("DELETE FROM raise_opportunities WHERE player='Ann' AND hand_row_id=" + base.row("1"));
    base.db.exec("UPDATE raise_opportunities SET state='unavailable', reason='Opening minimum raise is not "
                 "established.', opportunity=0, hit=0 WHERE player='Bob' AND hand_row_id=" + base.row("2"));
    json unavailable = expected_coverage("unavailable", 6, 4, 1, 1);
    unavailable["kind"] = "raise_opportunity";
    unavailable["reason"] = projected_evidence::RAISE_UNAVAILABLE;
    EXPECT_EQ(raise(), unavailable);
    // Narrowed to Ann, the selection has two player-hands, one of them missing. Bob's unavailable
    // row is outside it, so the state falls back to calculating and no reason is expected.
    json pending = expected_coverage("calculating", 2, 1, 1, 0);
    pending["kind"] = "raise_opportunity";
    EXPECT_EQ(raise({{"player", "Ann"}}), pending);
}

TEST(AccountCoverage, EachAccountKeepsItsOwnUnknowns) {
    CoverageDatabase base;
    // Bob loses his row in hand one and Cy's rows in hand two become unavailable, so two accounts
    // are incomplete in different ways while Ann stays complete.
    base.db.exec("DELETE FROM draw_continuation WHERE player='Bob' AND hand_row_id=" + base.row("1"));
    base.db.exec("UPDATE draw_continuation SET state='unavailable' WHERE player='Cy' AND hand_row_id=" +
                 base.row("2"));
    const json definition = base.engine.definition("fold_to_cbet_draw_1");
    // The accounts are asked for out of alphabetical order, and one of them has no hands. The
    // result must keep the requested order and still include an entry for that account.
    const auto accounts = account_coverage::coverage(
        base.engine, definition, nullptr, {{"PokerStars", "Cy"}, {"PokerStars", "Nobody"}, {"PokerStars", "Bob"},
                                           {"PokerStars", "Ann"}});
    ASSERT_TRUE(accounts);
    const std::vector<std::pair<statistic_coverage::Account, json>> expected = {
        {{"PokerStars", "Cy"}, expected_coverage("unavailable", 2, 1, 0, 1)},
        {{"PokerStars", "Nobody"}, expected_coverage("ready", 0, 0, 0, 0)},
        {{"PokerStars", "Bob"}, expected_coverage("calculating", 2, 1, 1, 0)},
        {{"PokerStars", "Ann"}, expected_coverage("ready", 2, 2, 0, 0)}};
    EXPECT_EQ(*accounts, expected);
    // The same filters narrow every account.
    const auto filtered = account_coverage::coverage(base.engine, definition, {{"player", "Ann"}},
                                                     {{"PokerStars", "Bob"}});
    ASSERT_TRUE(filtered);
    EXPECT_EQ(filtered->at(0).second, expected_coverage("ready", 0, 0, 0, 0));
}

TEST(StatisticCoverage, ExpressionComponentsCarryTheirOperandsCoverage) {
    CoverageDatabase base;
    // Takes the reference and the coverage requirement from the engine's own metadata for version
    // 1, so the saved operands agree with the definitions they point to.
    const auto pin = [&](const char* id) {
        const json metadata = statistic_expressions::metadata(base.engine, id, 1);
        return json{{"reference", metadata["reference"]},
                    {"metric", "rate"},
                    {"coverage_requirement", metadata["coverage_requirement"]}};
    };
    const json saved = base.engine.save_definition(
        {{"kind", "expression"},
         {"name", "Continuation bet less VPIP"},
         {"expression",
          {{"schema_version", 1},
           {"operation", "rate_difference"},
           {"left", pin("cbet_draw_1")},
           {"right", pin("vpip")}}}});
    // Both operands are 100 while coverage is complete, so the difference is exactly 0. That is a
    // real value, distinct from the null expected further down.
    const json ready = base.evaluate(saved["id"]);
    EXPECT_EQ(ready["components"]["left"]["coverage"],
              json({{"kind", "required"}, {"record", expected_coverage("ready", 6, 6, 0, 0)}}));
    // VPIP reads no projection, so its component states that coverage is not required and has no
    // record to compare.
    EXPECT_EQ(ready["components"]["right"]["coverage"]["kind"], "not_required");
    EXPECT_EQ(ready["value"], 0.0);

    // Only the left operand depends on this table, so one missing row is enough to withhold the
    // whole difference.
    base.db.exec("DELETE FROM draw_continuation WHERE player='Ann' AND hand_row_id=" + base.row("2"));
    const json pending = base.evaluate(saved["id"]);
    EXPECT_EQ(pending["components"]["left"]["coverage"]["record"], expected_coverage("calculating", 6, 5, 1, 0));
    EXPECT_EQ(pending["components"]["left"]["availability"],
              json({{"state", "calculating"}, {"reason", "coverage_calculating"}}));
    // The reasons differ by level: the operand names its own coverage, while the expression names
    // the component that holds it back.
    EXPECT_EQ(pending["availability"], json({{"state", "calculating"}, {"reason", "component_calculating"}}));
    EXPECT_TRUE(pending["value"].is_null());
}

}  // namespace
}  // namespace qm
