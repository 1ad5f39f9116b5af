// The spot comparison over the large read database (reads_database.hpp):
// vpip for the hero in his busiest exact draw game, as the selected Research
// report of the same question (holding dimension only), the comparison's
// matrix, and the fused comparison of that view with itself beside one
// side's matrix. A finished kept database in QM_BENCH_DB_DIR is only read.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/research/matrix_engine.hpp"
#include "quill_mark/research/research_report.hpp"
#include "quill_mark/research/spot_comparison_report.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/spots/matrix_aggregation.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace {

using nlohmann::json;

// vpip for the hero in his busiest exact game.
json question(qm::core::Connection& db) {
    auto statement = db.prepare(
        "SELECT h.room,h.variant,h.ruleset_id FROM participant_facts p JOIN hands h ON h.id=p.hand_row_id WHERE "
        "p.player='Hero' AND h.family='draw' GROUP BY 1,2,3 ORDER BY COUNT(*) DESC LIMIT 1");
    json out = {{"statistic_id", "vpip"}, {"version", 1}, {"player", "Hero"}};
    if (statement.step()) {
        out.update({{"room", statement.column_text(0)},
                    {"variant", statement.column_text(1)},
                    {"ruleset_id", statement.column_text(2)}});
    }
    return out;
}

const json LIMITS = {{"row_limit", 24}, {"action_limit", 8}, {"cashflow_limit", 100}};

void BM_SelectedResearch(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    json params = question(db);
    params.update({{"dimension", "holding"}, {"dimension_only", true}});
    json report;
    for (auto _ : state) {
        qm::stat_research::StatResearch research(db);
        report = qm::research_report::report(research, params);
        benchmark::DoNotOptimize(report);
    }
    state.counters["decisions"] = report["coverage"].value("decisions", 0.0);
    db.exec("COMMIT");
}

void BM_SpotComparison(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    json params = question(db);
    params.update({{"expected_dataset", "user"},
                   {"expected_database_epoch", qm::migrations::meta_value(db, "database_epoch").value_or("")}});
    json report;
    for (auto _ : state) {
        qm::spot_comparison_report::SpotComparison comparison(db, [] {});
        report = json(comparison.report(params, "user", std::string("bench")));
        benchmark::DoNotOptimize(report);
    }
    state.counters["opportunities"] = report["totals"].value("opportunities", 0.0);
    state.counters["cells"] = report["totals"].value("visible_opportunities", 0.0);
    db.exec("COMMIT");
}

// `state.range(0)` 1 compares the view with itself; 0 is one side's matrix.
void BM_MatrixSides(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    json params = question(db);
    params.update({{"dimension", "holding"}, {"dimension_only", true}});
    qm::stat_research::StatResearch research(db);
    const auto view = research.prepare(params);
    qm::matrix_engine::ResearchMatrixEngine engine(research);
    const auto side = qm::matrix_engine::matrix_view(view);
    json out;
    for (auto _ : state) {
        out = state.range(0) == 1
                  ? qm::matrix_aggregation::aggregate_comparison(engine, {{"left", side}, {"right", side}}, LIMITS)
                  : qm::matrix_aggregation::aggregate_matrix(engine, side, LIMITS, false);
        benchmark::DoNotOptimize(out);
    }
    db.exec("COMMIT");
}

}  // namespace

BENCHMARK(BM_SelectedResearch)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SpotComparison)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_MatrixSides)->ArgName("itself")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();
