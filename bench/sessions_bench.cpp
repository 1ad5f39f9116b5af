// The Sessions report over the large read database (reads_database.hpp;
// QM_BENCH_HANDS sets its size, 500000 for the interactive targets), as a
// report snapshot answers it: the first page with its summary for the
// recorded hero (the study report over everything), for every player (the
// live page plus the money summary), with a date window (the study report),
// and one page of a session's hands with their list rows. Each figure
// prints the sessions, hands and rows it found.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "bench/statement_profile.hpp"
#include "quill_mark/maintenance/session_lane.hpp"
#include "quill_mark/maintenance/session_maintenance.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/store/store.hpp"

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

// A copy of the kept database whose stored Sessions partitions the
// maintenance lane has filled, as a running application's are; kept beside
// it for later runs (the kept database itself is never written).
const std::string& stored_partitions() {
    static const std::string file = [] {
        const std::string source = reads_bench::kept_database();
        const std::string copy = source.substr(0, source.size() - std::string(".sqlite3").size()) + "-sessions.sqlite3";
        if (std::filesystem::exists(copy) &&
            reads_bench::reader(copy).query_text("SELECT value FROM meta WHERE key='reads_bench_sessions'")) {
            return copy;
        }
        reads_bench::remove_database(copy);
        for (const char* suffix : {"", "-wal"}) {
            if (std::filesystem::exists(source + suffix)) std::filesystem::copy_file(source + suffix, copy + suffix);
        }
        qm::sidecars::register_sidecars();
        qm::store::Store store(copy, nullptr, false);
        {
            qm::session_maintenance::Worker worker(store);
            std::string failure;
            worker.log = [&](const std::string& line) { failure = line; };
            for (int quiet = 0; quiet < 3 && failure.empty();) {
                const std::string outcome = worker.outcome_of([&] {
                    worker.clear_yield();
                    return qm::session_lane::maintenance_cycle(worker);
                });
                if (outcome == "errors") break;
                quiet = outcome == "idle" ? quiet + 1 : 0;
            }
            if (!failure.empty()) throw std::runtime_error("the Sessions lane failed: " + failure);
        }
        store.db->exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('reads_bench_sessions', '1')");
        store.db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        store.close();
        return copy;
    }();
    return file;
}

void BM_SessionsStored(benchmark::State& state, const json& request) {
    auto db = reads_bench::reader(stored_partitions());
    const int64_t ready = db.query_int64(
                              "SELECT COUNT(*) FROM session_projection_partitions "
                              "WHERE ready_generation=source_generation")
                              .value_or(0);
    db.exec("BEGIN");
    qm::report_service::ReportService reports(db);
    json report;
    statement_profile::StatementProfile profile(db, "BM_SessionsStored " + request.dump());
    for (auto _ : state) {
        report = reports.sessions(request);
        benchmark::DoNotOptimize(report);
    }
    state.counters["ready_partitions"] = static_cast<double>(ready);
    state.counters["sessions"] = static_cast<double>(report["total"].get<int64_t>());
    state.counters["page_rows"] = static_cast<double>(report["sessions"].size());
    db.exec("ROLLBACK");
}
BENCHMARK_CAPTURE(BM_SessionsStored, hero, json::object())->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_SessionsStored, all_players, json{{"hero_only", false}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The newest hero session's first page of 100 hands, segmented live on the
// kept database and read from the stored partitions on the filled copy.
void BM_SessionHands(benchmark::State& state, const std::string& (*file)()) {
    auto db = reads_bench::reader(file());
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
BENCHMARK_CAPTURE(BM_SessionHands, live, reads_bench::kept_database)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_SessionHands, stored, stored_partitions)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
