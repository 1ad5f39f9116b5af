// Statistic evaluation over the large read database (reads_database.hpp;
// QM_BENCH_HANDS sets its size, 500000 for the interactive targets): one
// statement per statistic for the hero (in every hand) and for every
// player, a sample page, and the page of filtered hands. Each figure prints
// the groups or ids it found; the first run of each statistic prints how
// many plan steps read the hands' canonical text (the statement-local
// source events), which must be 0 for a statistic that names no
// source-event column. The statement-local source events of the hero's
// hands are also measured alone (materialised and counted), since the
// draw-line and draw-outcome statistics pay for them once per statement
// (twice for draw-outcome statistics: evaluation and coverage).

#include <benchmark/benchmark.h>

#include <iostream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"

namespace {

using nlohmann::json;
namespace evaluation = qm::statistic_evaluation;

const std::string HERO = "Hero";

// The plan steps that read source events from canonical text.
int canonical_reads(qm::core::Connection& db, qm::analytics::Analytics& engine, const std::string& statistic,
                    const json& filters) {
    const json definition = engine.definition(statistic);
    const auto query =
        evaluation::evaluation_query(engine, definition, qm::query_filters::QueryFilters::parse(filters));
    auto plan = db.prepare("EXPLAIN QUERY PLAN " + query.sql + " SELECT COUNT(*) FROM evaluated");
    for (size_t i = 0; i < query.values.size(); ++i) plan.bind(static_cast<int>(i + 1), query.values[i]);
    int reads = 0;
    while (plan.step()) {
        if (plan.column_text(3).find("source_event") != std::string::npos) ++reads;
    }
    return reads;
}

void BM_Evaluate(benchmark::State& state, const std::string& statistic, bool hero) {
    auto db = reads_bench::reader();
    db.exec("BEGIN");
    qm::analytics::Analytics engine(db, false);
    const json filters = hero ? json{{"player", HERO}} : json(nullptr);
    static std::set<std::string> planned;
    if (planned.insert(statistic).second) {
        std::cout << statistic << ": plan steps reading canonical text: " << canonical_reads(db, engine, statistic, filters)
                  << std::endl;
    }
    json result;
    for (auto _ : state) {
        result = evaluation::evaluate(engine, statistic, filters);
        benchmark::DoNotOptimize(result);
    }
    state.counters["groups"] = static_cast<double>(result["groups"].size());
    state.counters["opportunities"] = static_cast<double>(result["opportunities"].get<int64_t>());
    db.exec("ROLLBACK");
}

void BM_SourceEvents(benchmark::State& state) {
    auto db = reads_bench::reader();
    db.exec("BEGIN");
    qm::scope_compiler::ScopeOptions options;
    options.projection = std::set<std::string>{"hand_row_id", "player"};
    const auto scope = qm::scope_compiler::compile_scope(json{{"player", HERO}}, options);
    int64_t events = 0, hands = 0;
    for (auto _ : state) {
        auto select =
            db.prepare(scope.sql + " SELECT COUNT(*), COUNT(DISTINCT hand_row_id) FROM statistic_source_events");
        for (size_t i = 0; i < scope.values.size(); ++i) select.bind(static_cast<int>(i + 1), scope.values[i]);
        select.step();
        events = select.column_int64(0);
        hands = select.column_int64(1);
    }
    state.counters["events"] = static_cast<double>(events);
    state.counters["hands"] = static_cast<double>(hands);
    db.exec("ROLLBACK");
}

void BM_Samples(benchmark::State& state) {
    auto db = reads_bench::reader();
    db.exec("BEGIN");
    qm::analytics::Analytics engine(db, false);
    json page;
    for (auto _ : state) {
        page = evaluation::samples(engine, "vpip", {{"player", HERO}});
        benchmark::DoNotOptimize(page);
    }
    state.counters["ids"] = static_cast<double>(page["ids"].size());
    state.counters["total"] = static_cast<double>(page["total"].get<int64_t>());
    db.exec("ROLLBACK");
}

void BM_FilterHands(benchmark::State& state, const json& filters) {
    auto db = reads_bench::reader();
    db.exec("BEGIN");
    qm::analytics::Analytics engine(db, false);
    json page;
    for (auto _ : state) {
        page = evaluation::filter_hands(engine, filters);
        benchmark::DoNotOptimize(page);
    }
    state.counters["total"] = static_cast<double>(page["total"].get<int64_t>());
    db.exec("ROLLBACK");
}

}  // namespace

BENCHMARK_CAPTURE(BM_Evaluate, vpip_hero, std::string("vpip"), true)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Evaluate, vpip_all, std::string("vpip"), false)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Evaluate, pfr_hero, std::string("pfr"), true)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Evaluate, pfr_all, std::string("pfr"), false)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Evaluate, rfi_hero, std::string("rfi"), true)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Evaluate, rfi_all, std::string("rfi"), false)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Evaluate, pat_draw_1_hero, std::string("pat_draw_1"), true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_Evaluate, pat_draw_1_all, std::string("pat_draw_1"), false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_Evaluate, open_limp_hero, std::string("open_limp"), true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_Evaluate, cold_call_open_hero, std::string("cold_call_open"), true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_SourceEvents)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Evaluate, check_raise_draw_1_hero, std::string("check_raise_draw_1"), true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// The draw-line columns look up the source events from every decision
// row; run at two or three QM_BENCH_HANDS sizes, their time must grow with
// the hands, not with their square.
BENCHMARK_CAPTURE(BM_Evaluate, bet_draw_vs_pat_draw_1_hero, std::string("bet_draw_vs_pat_draw_1"), true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Evaluate, barrel_draw_3_hero, std::string("barrel_draw_3"), true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Evaluate, wtsd_after_first_draw_hero, std::string("wtsd_after_first_draw"), true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Evaluate, bb_fold_vs_open_hero, std::string("bb_fold_vs_open"), true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
// Its proofs read the research context; a database imported without it
// reads them as nulls and measures only the scope and the coverage count.
BENCHMARK_CAPTURE(BM_Evaluate, bvb_sb_open_hero, std::string("bvb_sb_open"), true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_Samples)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_FilterHands, unfiltered, json(nullptr))->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_FilterHands, min_hands, json{{"min_hands", 1000}})->Unit(benchmark::kMillisecond)->Iterations(2);
