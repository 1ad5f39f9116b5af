// The research event context stage over the generated hero's decisions in
// the kept read database (reads_database.hpp; QM_BENCH_HANDS sets its size,
// QM_BENCH_DB_DIR its folder; it is made when missing, and a finished one is
// only read): every column read, a count that reads none, both opponent
// bases, the composition label, and the cashflow summary grouped by action,
// and the cost of single columns.
// Each figure prints the rows.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/reads_database.hpp"
#include "quill_mark/conditions/decision_context_sql.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/research/event_context.hpp"
#include "quill_mark/research/research_cashflow.hpp"

namespace {

namespace stage = qm::event_context;

const std::string KEYS =
    "WITH anchors AS (SELECT hand_row_id,player,event_index,1 AS stat_hit FROM decision_facts WHERE player=?1)";

void BM_StageRows(benchmark::State& state, stage::Options options, bool count_only) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    const bool ready = qm::decision_context_sql::available(db);
    if (options.composition) qm::holding_composition::register_functions(db);
    auto select = db.prepare(KEYS + stage::event_context_sql(ready, options) +
                             (count_only ? " SELECT COUNT(*) FROM research_base" : " SELECT * FROM research_base"));
    select.bind(1, "Hero");
    int64_t rows = 0;
    for (auto _ : state) {
        select.reset();
        rows = 0;
        if (count_only) {
            select.step();
            rows = select.column_int64(0);
            continue;
        }
        const int columns = select.column_count();
        while (select.step()) {
            for (int i = 0; i < columns; ++i) benchmark::DoNotOptimize(select.column_value(i));
            ++rows;
        }
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["projection_ready"] = ready ? 1 : 0;
}

stage::Options with(stage::OpponentBasis basis, bool composition = false) {
    stage::Options options;
    options.opponent_basis = basis;
    options.composition = composition;
    return options;
}

BENCHMARK_CAPTURE(BM_StageRows, count, stage::Options{}, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_StageRows, aggressor, with(stage::OpponentBasis::aggressor), false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StageRows, live, with(stage::OpponentBasis::live), false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StageRows, composition, with(stage::OpponentBasis::aggressor, true), false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_CashflowByAction(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    const std::string sql =
        KEYS + stage::event_context_sql(qm::decision_context_sql::available(db)) + ",research AS (SELECT * FROM research_base)";
    const std::vector<qm::core::SqlValue> args = {std::string("Hero")};
    size_t groups = 0;
    for (auto _ : state) {
        const auto packet =
            qm::research_cashflow::cashflow_summary(db, {.sql = sql, .args = &args, .dimension = "action"});
        groups = packet["groups"].size();
    }
    state.counters["groups"] = static_cast<double>(groups);
}

BENCHMARK(BM_CashflowByAction)->Unit(benchmark::kMillisecond)->Iterations(1);

// One column counted at a time: the stage flattens into the count, so each
// figure is the base joins plus that column's own work.
void BM_StageColumn(benchmark::State& state, std::string column) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    auto select = db.prepare(KEYS + stage::event_context_sql(qm::decision_context_sql::available(db)) +
                             " SELECT COUNT(" + column + ") FROM research_base");
    select.bind(1, "Hero");
    for (auto _ : state) {
        select.reset();
        select.step();
    }
}

BENCHMARK_CAPTURE(BM_StageColumn, opponent_class, std::string("opponent_class"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StageColumn, aggressor_position, std::string("aggressor_position"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StageColumn, opponent_count, std::string("opponent_count"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StageColumn, later_holding, std::string("later_holding"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StageColumn, remaining_net, std::string("remaining_net"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

