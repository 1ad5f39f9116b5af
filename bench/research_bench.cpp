// The research population over the large read database with its side
// tables (reads_database.hpp): `SELECT count(*) FROM research` of vpip for
// the hero, unconditioned, beside the statistic's own evaluation and the
// selected (`dimension_only`) and full reports of the same question in the
// same run; the 25-history sample page of the same question, and the
// recorded context inventory of the whole draw family; the positional
// breakdown of vpip for the hero by own and faced position (and one
// 25-history page of its largest bucket) beside vpip's evaluation over the
// same exact game. A finished kept
// database in QM_BENCH_DB_DIR is only read (never opened as a store, which
// would migrate it). QM_BENCH_CASHFLOW_READS=1 makes the narrow participant
// cashflow rows in the reader's temp schema first (a file made before them
// lacks them), so the stages read them instead of the wide rows.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/research/recorded_contexts.hpp"
#include "quill_mark/research/research_report.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/participant_cashflow_reads.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace {

using nlohmann::json;

const json RESEARCH_HERO = {{"player", "Hero"}};

void narrow_rows(qm::core::Connection& db) {
    const char* narrow = std::getenv("QM_BENCH_CASHFLOW_READS");
    if (narrow && std::string(narrow) == "1" && !qm::participant_cashflow_reads::ready(db)) {
        qm::participant_cashflow_reads::install(db, {}, "temp");
    }
}

void BM_ResearchCount(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    narrow_rows(db);
    db.exec("BEGIN");
    int64_t rows = 0;
    for (auto _ : state) {
        qm::stat_research::StatResearch research(db);
        json params = RESEARCH_HERO;
        params.update({{"statistic_id", "vpip"}, {"version", 1}});
        const auto view = research.prepare(params);
        const auto counted = research.rows(view.sql + " SELECT count(*) AS n FROM research", view.args);
        rows = std::get<int64_t>(counted.at(0).at("n"));
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
    db.exec("COMMIT");
}

// `state.range(0)` 1 narrows to the hero's busiest exact game, as the
// positional breakdown must.
void BM_EvaluateVpip(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    narrow_rows(db);
    db.exec("BEGIN");
    qm::analytics::Analytics engine(db, false);
    json filters = RESEARCH_HERO;
    if (state.range(0) == 1) filters.update(reads_bench::hero_game(db));
    json result;
    for (auto _ : state) {
        result = qm::statistic_evaluation::evaluate(engine, "vpip", filters);
        benchmark::DoNotOptimize(result);
    }
    state.counters["opportunities"] = result.value("opportunities", 0.0);
    db.exec("COMMIT");
}

// The report of vpip for the hero; `state.range(0)` 1 for the selected form.
void BM_ResearchReport(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    narrow_rows(db);
    db.exec("BEGIN");
    json report;
    for (auto _ : state) {
        qm::stat_research::StatResearch research(db);
        json params = RESEARCH_HERO;
        params.update({{"statistic_id", "vpip"}, {"version", 1}, {"dimension_only", state.range(0) == 1}});
        report = qm::research_report::report(research, params);
        benchmark::DoNotOptimize(report);
    }
    state.counters["decisions"] = report["coverage"].value("decisions", 0.0);
    state.counters["groups"] = static_cast<double>(report["dimensions"][0]["groups"].size());
    db.exec("COMMIT");
}

void BM_SamplePage(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    narrow_rows(db);
    db.exec("BEGIN");
    json params = RESEARCH_HERO;
    params.update({{"statistic_id", "vpip"}, {"version", 1}});
    json page;
    for (auto _ : state) {
        qm::stat_research::StatResearch research(db);
        page = qm::research_samples::hands(research, params);
        benchmark::DoNotOptimize(page);
    }
    state.counters["decisions"] = page.value("decision_total", 0.0);
    state.counters["histories"] = static_cast<double>(page["hands"].size());
    db.exec("COMMIT");
}

void BM_RecordedContexts(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    narrow_rows(db);
    db.exec("BEGIN");
    const json request = {{"schema_version", 1},
                          {"filters", {{"family", "draw"}}},
                          {"limit", 50},
                          {"offset", 0},
                          {"expected_dataset", "user"},
                          {"expected_database_epoch", qm::migrations::meta_value(db, "database_epoch").value_or("")},
                          {"expected_source_revision", nullptr}};
    json answer;
    for (auto _ : state) {
        answer = qm::recorded_contexts::report(db, {}, "user", std::string("bench"), request);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["contexts"] = answer.value("total", 0.0);
    db.exec("COMMIT");
}

// `state.range(0)` 1 adds the 25-history page of the largest bucket.
void BM_ProfileBreakdown(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    narrow_rows(db);
    db.exec("BEGIN");
    qm::report_service::ReportService service(db, {.source_revision = std::string("bench")});
    const json game = reads_bench::hero_game(db);
    const json definition = service.analytics().definition("vpip", 1);
    json body = {{"schema_version", 1},
                 {"filters", game},
                 {"population", {{"kind", "account"}, {"room", game.value("room", "")}, {"player", "Hero"}}},
                 {"statistic",
                  {{"id", "vpip"}, {"version", 1}, {"definition_hash", qm::hud_manifest::canonical_hash(definition)}}},
                 {"dimension", "position_vs_opponent"},
                 {"selection", nullptr},
                 {"expected_dataset", "user"},
                 {"expected_database_epoch", qm::migrations::meta_value(db, "database_epoch").value_or("")},
                 {"expected_source_revision", nullptr}};
    if (state.range(0) == 1) {
        // Kept whole: a loop over a member of the returned temporary would
        // read freed groups.
        const json summary = qm::profile_statistic_breakdown::detail(service, body);
        json largest;
        for (const json& group : summary["groups"]) {
            if (largest.is_null() || group["opportunities"] > largest["opportunities"]) largest = group;
        }
        body["expected_source_revision"] = "bench";
        body["selection"] = {{"bucket", largest["bucket"]}, {"mode", "opportunities"}, {"limit", 25}, {"offset", 0}};
    }
    json answer;
    for (auto _ : state) {
        answer = qm::profile_statistic_breakdown::detail(service, body);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["opportunities"] = answer["counts"].value("opportunities", 0.0);
    state.counters["groups"] = static_cast<double>(answer["groups"].size());
    state.counters["histories"] = static_cast<double>(answer["hands"].size());
    db.exec("COMMIT");
}

}  // namespace

BENCHMARK(BM_ResearchReport)->ArgName("selected")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ResearchCount)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_EvaluateVpip)->ArgName("game")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SamplePage)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RecordedContexts)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ProfileBreakdown)->ArgName("page")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();
