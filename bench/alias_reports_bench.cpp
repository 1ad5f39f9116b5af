// Saved-alias reads over the large reads database (QM_BENCH_HANDS hands,
// bench/reads_database.hpp; 500000 is the interactive target): the summary
// report, one pooled statistic and the first hand page of a person alias of
// the three busiest accounts, on the copy of the database that carries the
// stored opening flags, read inside one snapshot transaction as a report
// reader reads. The alias lives in a temporary table of the
// reading connection, which shadows the stored one, so no database file is
// written by the reads.

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "bench/statement_profile.hpp"
#include "quill_mark/reports/report_service.hpp"

namespace {

using nlohmann::json;

void run(benchmark::State& state, const char* title, const std::function<json(qm::report_service::ReportService&)>& read,
         const std::function<void(const json&)>& describe) {
    // A kept database that already carries the opening flags is read as it
    // is; only one without them is copied.
    const std::string& kept = reads_bench::kept_database();
    const bool has_flags =
        reads_bench::reader(kept).query_text("SELECT name FROM sqlite_master WHERE name='opening_flags'").has_value();
    const std::string& file = has_flags ? kept : reads_bench::database_with_opening_flags();
    auto db = reads_bench::reader(file);
    // This database predates the stack-depth side tables that the recorded
    // 3-bet of the core statistics reads; empty ones stand in (every hand
    // then reads as pending), again only on this connection.
    if (!db.query_text("SELECT name FROM sqlite_master WHERE name='stack_depth_hands'")) {
        db.exec("CREATE TEMP TABLE stack_depth_hands(hand_row_id INTEGER PRIMARY KEY,source_digest TEXT NOT NULL,"
                "format_version INTEGER NOT NULL,research_format INTEGER NOT NULL,state TEXT NOT NULL,reason TEXT,"
                "decision_count INTEGER NOT NULL);"
                "CREATE TEMP TABLE stack_depth_decisions(hand_row_id INTEGER NOT NULL,player TEXT NOT NULL,"
                "event_index INTEGER NOT NULL,actor_state TEXT NOT NULL,effective_state TEXT NOT NULL,actor_stack "
                "INTEGER,effective_stack INTEGER,big_blind INTEGER,pot_before INTEGER,live_opponents INTEGER,reason "
                "TEXT,PRIMARY KEY(hand_row_id,player,event_index))");
    }
    json members = json::array();
    for (int skip = 0; skip < 3; ++skip) {
        members.push_back({{"room", "PokerStars"}, {"player", reads_bench::busy_player(skip, file)}});
    }
    const json alias = {{"id", "bench_trio"}, {"name", "Trio"}, {"kind", "person"}, {"members", members}};
    db.exec("CREATE TEMP TABLE player_aliases AS SELECT * FROM main.player_aliases WHERE 0");
    auto insert = db.prepare(
        "INSERT INTO temp.player_aliases(id, name, data, updated_at, deleted) VALUES ('bench_trio','Trio',?1,'t',0)");
    insert.bind(1, alias.dump()).run();

    // The stored opening flags are read only inside a snapshot.
    db.exec("BEGIN");
    qm::report_service::ReportService reports(db);
    json result;
    statement_profile::StatementProfile profile(db, title);
    for (auto _ : state) {
        result = read(reports);
        benchmark::DoNotOptimize(result);
    }
    state.counters["hands_in_db"] = static_cast<double>(db.query_int64("SELECT COUNT(*) FROM hands").value_or(0));
    db.exec("ROLLBACK");
    describe(result);
}

void BM_AliasReportThreeAccounts(benchmark::State& state) {
    run(state, __func__, [](auto& reports) { return reports.alias_report({{"id", "bench_trio"}}); },
        [&](const json& result) {
            state.counters["player_hands"] = result["summary"]["player_hands"].get<double>();
            state.counters["unique_hands"] = result["summary"]["unique_hands"].get<double>();
        });
}
BENCHMARK(BM_AliasReportThreeAccounts)->Unit(benchmark::kMillisecond);

void BM_AliasStatisticThreeAccounts(benchmark::State& state) {
    run(state, __func__, [](auto& reports) { return reports.alias_statistic({{"id", "bench_trio"}, {"statistic_id", "vpip"}}); },
        [&](const json& result) { state.counters["opportunities"] = result["opportunities"].get<double>(); });
}
BENCHMARK(BM_AliasStatisticThreeAccounts)->Unit(benchmark::kMillisecond);

void BM_AliasHitsPageThreeAccounts(benchmark::State& state) {
    run(state, __func__,
        [](auto& reports) {
            return reports.alias_hands({{"id", "bench_trio"}, {"statistic_id", "vpip"}, {"limit", 200}});
        },
        [&](const json& result) { state.counters["hit_hands"] = result["total"].get<double>(); });
}
BENCHMARK(BM_AliasHitsPageThreeAccounts)->Unit(benchmark::kMillisecond);

}  // namespace
