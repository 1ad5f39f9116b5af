// A decision-context statistic against the same statistic without its
// context, over the kept read database (reads_database.hpp; QM_BENCH_HANDS
// sets its size), opened read-only. One statement each counts the hero's
// betting decisions and raises; the context adds two causal conditions
// (live opponent count and the recorded holding class); the root-depth
// variant adds one stack-depth condition measured per anchor on top of
// them. Prints the totals of each. The coverage cases count the same
// statistics' original anchors as known, pending and unavailable (one
// statement over the research engine's raw population).

#include <benchmark/benchmark.h>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/contract_pins.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/research/research_conditions.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"

namespace {

using nlohmann::json;

enum class Context { none, two_conditions, root_depth };

json raises(Context context) {
    json out = {{"id", "bench_raises"},
                {"name", "bench_raises"},
                {"source", "decision"},
                {"families", {"draw"}},
                {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "draw"}}},
                {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}};
    if (context == Context::none) return out;
    out["decision_context"] = {{"schema_version", 2},
                               {"constraints",
                                {{{"dimension", "holding"}, {"bucket", "Pair"}},
                                 {{"dimension", "opponent_count"}, {"bucket", "1 opponent"}}}}};
    if (context == Context::root_depth) {
        json& record = out["decision_context"];
        record["base_schema_version"] = 2;
        record["schema_version"] = 14;
        record["depth_contract"] = qm::event_depth_conditions::contract_pin();
        record["pair_contract"] = qm::analysis_depth_conditions::pair_contract();
        record["depth_conditions"] = {{{"field", "actor_spr"}, {"target", {{"kind", "subject"}}}, {"lower_bps", 10000},
                                       {"upper_bps", nullptr}}};
    }
    return out;
}

void BM_Raises(benchmark::State& state, Context context) {
    qm::condition_pins::install();
    auto db = reads_bench::reader(reads_bench::kept_database());
    qm::analytics::Analytics engine(db, false);
    const auto filters = qm::query_filters::QueryFilters::parse(json{{"player", "Hero"}});
    int64_t opportunities = 0, hits = 0;
    for (auto _ : state) {
        const auto query = qm::statistic_evaluation::evaluation_query(engine, raises(context), filters);
        auto select = db.prepare(query.sql + " SELECT COALESCE(SUM(opportunity),0),"
                                             "COALESCE(SUM(CASE WHEN opportunity=1 AND hit=1 THEN 1 END),0) "
                                             "FROM evaluated");
        for (std::size_t i = 0; i < query.values.size(); ++i) select.bind(static_cast<int>(i + 1), query.values[i]);
        select.step();
        opportunities = select.column_int64(0);
        hits = select.column_int64(1);
    }
    state.counters["opportunities"] = static_cast<double>(opportunities);
    state.counters["hits"] = static_cast<double>(hits);
}

// The statistics engine's own coverage entry, as a statistic read calls it.
void BM_Coverage(benchmark::State& state, Context context) {
    qm::condition_pins::install();
    qm::research_conditions::install();
    auto db = reads_bench::reader(reads_bench::kept_database());
    qm::analytics::Analytics engine(db, false);
    const auto filters = qm::query_filters::QueryFilters::parse(json{{"player", "Hero"}});
    json packet;
    for (auto _ : state) {
        json result = json::object();
        qm::statistic_coverage::continuation_coverage(result, engine, raises(context), filters);
        packet = result["coverage"];
    }
    for (const char* name : {"total_decisions", "known_decisions", "pending_decisions", "unavailable_decisions",
                             "total_player_hands", "unavailable_player_hands"}) {
        state.counters[name] = packet.value(name, 0.0);
    }
    state.SetLabel(packet.value("state", std::string()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Raises, plain_hero, Context::none)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Raises, two_conditions_hero, Context::two_conditions)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Raises, root_depth_hero, Context::root_depth)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Coverage, two_conditions_hero, Context::two_conditions)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Coverage, root_depth_hero, Context::root_depth)->Unit(benchmark::kMillisecond)->Iterations(1);
