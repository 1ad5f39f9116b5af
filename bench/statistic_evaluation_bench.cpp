// Statistic evaluation over the large read database (reads_database.hpp;
// QM_BENCH_HANDS sets its size, 500000 for the interactive targets): one
// statement per statistic for the hero (in every hand) and for every
// player, the hero's sample pages, and the pages of filtered hands (one of
// them the hero's, which walks the hero's hands newest first). Each figure prints
// the groups or ids it found; the first run of each statistic then prints
// how many plan steps of the statements it ran read the hands' canonical
// text (the statement-local source events), which must be 0 for a statistic
// that names no source-event column. The statement-local source events of the hero's
// hands are also measured alone (materialised and counted), since the
// draw-line and draw-outcome statistics pay for them once per statement
// (twice for draw-outcome statistics: evaluation and coverage). The
// recount of the per-account counts, and each of three statistics counted
// alone, are measured too. BM_ImportIntoCounts (run it first, on a copy)
// makes the counts of `vpip`, `rfi` and `pat_draw_1` current, then pastes
// 5,000 new hands in batches of 1,000: the reads after it show what an
// import leaves served from the counts, for the hero and for every player.

#include <benchmark/benchmark.h>

#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "bench/stars_generator.hpp"
#include "quill_mark/statistics/account_counts.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/store/store.hpp"
#include "tests/support/statement_trace.hpp"

namespace {

using nlohmann::json;
namespace evaluation = qm::statistic_evaluation;

const std::string EVALUATION_HERO = "Hero";

struct CanonicalReads {
    int steps = 0;
    size_t statements = 0;
};

// The plan steps that read source events from canonical text, over the
// statements one evaluation really runs: a statement written only to be
// explained lets SQLite drop the columns that decode them.
CanonicalReads canonical_reads(qm::core::Connection& db, qm::analytics::Analytics& engine,
                               const std::string& statistic, const json& filters) {
    std::vector<std::string> statements;
    {
        qm::testing::StatementTrace trace(db, true);
        benchmark::DoNotOptimize(evaluation::evaluate(engine, statistic, filters));
        statements = std::move(trace.sql);
    }
    CanonicalReads reads;
    for (const std::string& sql : statements) {
        if (!sql.starts_with("SELECT") && !sql.starts_with("WITH")) continue;
        ++reads.statements;
        auto plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
        while (plan.step()) {
            // The relation reads stored rows; a JSON table over it would be
            // the canonical text decoded again.
            const std::string step = plan.column_text(3);
            if (step.find("source_event") != std::string::npos && step.find("VIRTUAL TABLE") != std::string::npos) {
                ++reads.steps;
            }
        }
    }
    return reads;
}

void BM_Evaluate(benchmark::State& state, const std::string& statistic, bool hero) {
    auto db = reads_bench::reader();
    db.exec("BEGIN");
    qm::analytics::Analytics engine(db, false);
    const json filters = hero ? json{{"player", EVALUATION_HERO}} : json(nullptr);
    json result;
    for (auto _ : state) {
        result = evaluation::evaluate(engine, statistic, filters);
        benchmark::DoNotOptimize(result);
    }
    // After the timed runs, which stay as cold as before.
    static std::set<std::string> planned;
    if (planned.insert(statistic).second) {
        const CanonicalReads reads = canonical_reads(db, engine, statistic, filters);
        std::cout << statistic << ": plan steps reading canonical text: " << reads.steps << " (in "
                  << reads.statements << " statements run)" << std::endl;
    }
    state.counters["groups"] = static_cast<double>(result["groups"].size());
    state.counters["opportunities"] = static_cast<double>(result["opportunities"].get<int64_t>());
    db.exec("ROLLBACK");
}

void BM_ImportIntoCounts(benchmark::State& state) {
    const std::vector<std::string> ids = {"vpip", "rfi", "pat_draw_1"};
    qm::store::Store store(reads_bench::database(), nullptr, false);
    {
        std::lock_guard guard(store.lock);
        qm::analytics::Analytics engine(*store.db, false);
        for (const auto& id : ids) {
            const json definition = engine.definition(id);
            if (qm::account_counts::current(*store.db, definition)) continue;
            const auto made = qm::account_counts::count(engine, definition);
            if (made) qm::core::with_savepoint(*store.db, "account_counts", [&] { qm::account_counts::publish(*store.db, *made); });
        }
    }
    const auto texts = stars_bench::pasted_batches(5000, 1000, 8787, 99000000000);
    int64_t imported = 0;
    for (auto _ : state) {
        for (const auto& text : texts) imported += store.import_text(text, "bench.txt").imported;
    }
    int64_t current = 0;
    {
        qm::analytics::Analytics engine(*store.db, false);
        for (const auto& id : ids) current += qm::account_counts::current(*store.db, engine.definition(id)) ? 1 : 0;
    }
    store.close();
    state.counters["imported"] = static_cast<double>(imported);
    state.counters["current_of_three"] = static_cast<double>(current);
    state.counters["hands_per_second"] = benchmark::Counter(static_cast<double>(imported), benchmark::Counter::kIsRate);
}

// The maintenance recount of every stale per-account count on the
// database's own file (run it before the reads to measure them served from
// the counts; a later run finds them current and counts nothing).
void BM_RecountCounts(benchmark::State& state) {
    qm::core::Connection db(reads_bench::database());
    qm::analytics::Analytics engine(db, false);
    int64_t counted = 0;
    for (auto _ : state) counted = qm::account_counts::recount_stale(engine);
    state.counters["statistics"] = static_cast<double>(counted);
}

// Counting one statistic for every account, as one recount turn does.
void BM_CountOne(benchmark::State& state, const std::string& statistic) {
    auto db = reads_bench::reader();
    qm::analytics::Analytics engine(db, false);
    const json definition = engine.definition(statistic);
    size_t rows = 0;
    for (auto _ : state) {
        const auto made = qm::account_counts::count(engine, definition);
        rows = made ? made->rows.size() : 0;
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_SourceEvents(benchmark::State& state) {
    auto db = reads_bench::reader();
    db.exec("BEGIN");
    qm::scope_compiler::ScopeOptions options;
    options.projection = std::set<std::string>{"hand_row_id", "player"};
    const auto scope = qm::scope_compiler::compile_scope(json{{"player", EVALUATION_HERO}}, options);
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

void BM_Samples(benchmark::State& state, const std::string& statistic) {
    auto db = reads_bench::reader();
    db.exec("BEGIN");
    qm::analytics::Analytics engine(db, false);
    json page;
    for (auto _ : state) {
        page = evaluation::samples(engine, statistic, {{"player", EVALUATION_HERO}});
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

BENCHMARK(BM_ImportIntoCounts)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RecountCounts)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_CountOne, vpip, std::string("vpip"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_CountOne, rfi, std::string("rfi"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_CountOne, pat_draw_1, std::string("pat_draw_1"))->Unit(benchmark::kMillisecond)->Iterations(1);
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
BENCHMARK_CAPTURE(BM_Samples, vpip_hero, std::string("vpip"))->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Samples, rfi_hero, std::string("rfi"))->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Samples, three_bet_hero, std::string("three_bet"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_Samples, pat_draw_1_hero, std::string("pat_draw_1"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_FilterHands, unfiltered, json(nullptr))->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_FilterHands, hero, json{{"player", EVALUATION_HERO}})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_FilterHands, hero_min_hands, json({{"player", EVALUATION_HERO}, {"min_hands", 1000}}))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_FilterHands, min_hands, json{{"min_hands", 1000}})->Unit(benchmark::kMillisecond)->Iterations(2);
