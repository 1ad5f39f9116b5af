// Single-draw sizing tells and sizing responses over the kept reads
// database (QM_BENCH_HANDS hands, bench/reads_database.hpp), opened
// read-only: Hero's 2-7 Single Draw report of each kind, one report
// snapshot inside one read transaction as a report reader's. The generated
// Hero never bets after the draw in this game, so the tells are also timed
// for "bakter9", the busiest bettor there. Counters: the population's
// hands, the final-round bets read and the eligible ones.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/lines/sizing_responses.hpp"
#include "quill_mark/lines/sizing_tells.hpp"
#include "quill_mark/reports/report_service.hpp"

namespace {

using nlohmann::json;

json sizing_question(qm::core::Connection& db, bool tells, const std::string& player) {
    json body = {{"schema_version", 1},
                 {"filters",
                  {{"family", "draw"},
                   {"variant", "deuce_single"},
                   {"ruleset_id", "legacy.deuce_single.v1"},
                   {"currency", "USD"},
                   {"unit_scale", 100}}},
                 {"population", {{"kind", "account"}, {"room", "PokerStars"}, {"player", player}}},
                 {"selection", nullptr},
                 {"expected_dataset", "user"},
                 {"expected_database_epoch",
                  db.query_text("SELECT value FROM meta WHERE key='database_epoch'").value_or("")},
                 {"expected_source_revision", nullptr},
                 {"expected_summary_hash", nullptr}};
    if (tells) body["cutoff"] = {{"kind", "low_max_high"}, {"rank", 9}};
    return body;
}

void sizing_run(benchmark::State& state, bool tells, const std::string& player = "Hero") {
    auto db = reads_bench::reader(reads_bench::kept_database());
    const json body = sizing_question(db, tells, player);
    nlohmann::ordered_json report;
    for (auto _ : state) {
        db.exec("BEGIN");
        {
            qm::report_service::ReportService service(db, {.source_revision = std::string("bench")});
            report = tells ? qm::sizing_tells::report(service, body, false)
                           : qm::sizing_responses::report(service, body, false);
        }
        db.exec("ROLLBACK");
    }
    const auto& coverage = report["coverage"];
    state.counters["source_hands"] = coverage["source_hands"].get<double>();
    state.counters["final_bets"] = coverage["final_bets"].get<double>();
    state.counters["eligible"] =
        coverage[tells ? "eligible_bets" : "eligible_responses"].get<double>();
    state.counters["unallocated"] = coverage["unallocated_bets"].get<double>();
}

void BM_SizingTellsDeuceSingle(benchmark::State& state) { sizing_run(state, true); }
BENCHMARK(BM_SizingTellsDeuceSingle)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SizingTellsDeuceSingleBettor(benchmark::State& state) { sizing_run(state, true, "bakter9"); }
BENCHMARK(BM_SizingTellsDeuceSingleBettor)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SizingResponsesDeuceSingle(benchmark::State& state) { sizing_run(state, false); }
BENCHMARK(BM_SizingResponsesDeuceSingle)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
