// The Sessions report over the large read database (reads_database.hpp;
// QM_BENCH_HANDS sets its size, 500000 for the interactive targets), as a
// report snapshot answers it: the first page with its summary for the
// recorded hero (the study report over everything), for every player (the
// live page plus the money summary), with a date window (the study report),
// and one page of a session's hands with their list rows. Each figure
// prints the sessions, hands and rows it found.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "bench/statement_profile.hpp"
#include "quill_mark/reports/report_service.hpp"

namespace {

using nlohmann::json;

void BM_Sessions(benchmark::State& state, const json& request) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    qm::report_service::ReportService reports(db);
    json report;
    statement_profile::StatementProfile profile(db, "BM_Sessions " + request.dump());
    for (auto _ : state) {
        report = reports.sessions(request);
        benchmark::DoNotOptimize(report);
    }
    state.counters["sessions"] = static_cast<double>(report["total"].get<int64_t>());
    state.counters["player_hands"] = static_cast<double>(report["summary"]["player_hands"].get<int64_t>());
    state.counters["page_rows"] = static_cast<double>(report["sessions"].size());
    db.exec("ROLLBACK");
}
BENCHMARK_CAPTURE(BM_Sessions, hero, json::object())->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Sessions, all_players, json{{"hero_only", false}})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Sessions, date_window,
                  json{{"date_from", "2024-03-08T00:00:00+00:00"}, {"date_to", "2024-03-12T00:00:00+00:00"}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The newest hero session's first page of 100 hands.
void BM_SessionHands(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    qm::report_service::ReportService reports(db);
    const json id = reports.sessions({{"limit", 1}})["sessions"].at(0)["id"];
    json page;
    statement_profile::StatementProfile profile(db, "BM_SessionHands");
    for (auto _ : state) {
        page = reports.session_hands({{"id", id}});
        benchmark::DoNotOptimize(page);
    }
    state.counters["session_hands"] = static_cast<double>(page["total"].get<int64_t>());
    state.counters["rows"] = static_cast<double>(page["hands"].size());
    db.exec("ROLLBACK");
}
BENCHMARK(BM_SessionHands)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
