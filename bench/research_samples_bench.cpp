// Research samples over the large read database with its side tables
// (reads_database.hpp): the 25-history sample page of vpip for the hero
// beside the engine's `count(*)` of the same population, and the recorded
// context inventory of the whole draw family. A finished kept database in
// QM_BENCH_DB_DIR is only read (never opened as a store, which would
// migrate it).

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/research/recorded_contexts.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace {

using nlohmann::json;

const json VPIP_HERO = {{"player", "Hero"}, {"statistic_id", "vpip"}, {"version", 1}};

void BM_SampleCount(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    int64_t rows = 0;
    for (auto _ : state) {
        qm::stat_research::StatResearch research(db);
        const auto view = research.prepare(VPIP_HERO);
        rows = std::get<int64_t>(research.rows(view.sql + " SELECT count(*) AS n FROM research", view.args)
                                     .at(0)
                                     .at("n"));
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
    db.exec("COMMIT");
}

void BM_SamplePage(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    json page;
    for (auto _ : state) {
        qm::stat_research::StatResearch research(db);
        page = qm::research_samples::hands(research, VPIP_HERO);
        benchmark::DoNotOptimize(page);
    }
    state.counters["decisions"] = page.value("decision_total", 0.0);
    state.counters["histories"] = static_cast<double>(page["hands"].size());
    db.exec("COMMIT");
}

void BM_RecordedContexts(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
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

}  // namespace

BENCHMARK(BM_SampleCount)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SamplePage)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RecordedContexts)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
