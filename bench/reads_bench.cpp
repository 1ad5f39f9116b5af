// The interactive reads over a large database: the hand list (first page,
// a player's page and a deep filtered page), the dashboard (hero and one
// player's perspective), the player directory and a drilldown. The database
// is imported once from generated PokerStars hands (stars_generator.hpp)
// and kept for later runs (reads_database.hpp names the folder and the side
// tables). QM_BENCH_HANDS sets the hand count (default 100000; the
// interactive target is 500000).

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/queries.hpp"

namespace {

using nlohmann::json;

using reads_bench::busy_player;
using reads_bench::reader;

void run(benchmark::State& state, const std::function<json(qm::core::Connection&)>& read) {
    auto db = reader();
    json result;
    for (auto _ : state) {
        result = read(db);
        benchmark::DoNotOptimize(result);
    }
    state.counters["hands_in_db"] = static_cast<double>(db.query_int64("SELECT COUNT(*) FROM hands").value_or(0));
}

void BM_ListHandsFirstPage(benchmark::State& state) {
    run(state, [](auto& db) { return qm::queries::list_hands(db, json::object()); });
}
BENCHMARK(BM_ListHandsFirstPage)->Unit(benchmark::kMillisecond);

void BM_ListHandsDeepFilteredPage(benchmark::State& state) {
    run(state, [](auto& db) {
        return qm::queries::list_hands(
            db, {{"variant", "deuce_triple"}, {"status", "complete"}, {"limit", 100}, {"offset", 5000}});
    });
}
BENCHMARK(BM_ListHandsDeepFilteredPage)->Unit(benchmark::kMillisecond);

void BM_ListHandsCompleteFirstPage(benchmark::State& state) {
    run(state, [](auto& db) { return qm::queries::list_hands(db, {{"status", "complete"}}); });
}
BENCHMARK(BM_ListHandsCompleteFirstPage)->Unit(benchmark::kMillisecond);

void BM_ListHandsPlayerFirstPage(benchmark::State& state) {
    const std::string player = busy_player();
    run(state, [&](auto& db) { return qm::queries::list_hands(db, {{"player", player}}); });
}
BENCHMARK(BM_ListHandsPlayerFirstPage)->Unit(benchmark::kMillisecond);

// A regular opponent: in about a third of the hands.
void BM_ListHandsRegularFirstPage(benchmark::State& state) {
    const std::string player = busy_player(1);
    run(state, [&](auto& db) { return qm::queries::list_hands(db, {{"player", player}}); });
}
BENCHMARK(BM_ListHandsRegularFirstPage)->Unit(benchmark::kMillisecond);

void BM_ListHandsPlayerPage(benchmark::State& state) {
    const std::string player = busy_player();
    run(state, [&](auto& db) { return qm::queries::list_hands(db, {{"player", player}, {"offset", 200}}); });
}
BENCHMARK(BM_ListHandsPlayerPage)->Unit(benchmark::kMillisecond);

void BM_ListHandsPlayerSearch(benchmark::State& state) {
    const std::string player = busy_player();
    run(state, [&](auto& db) {
        return qm::queries::list_hands(db, {{"player", player}, {"q", "Table"}, {"offset", 200}});
    });
}
BENCHMARK(BM_ListHandsPlayerSearch)->Unit(benchmark::kMillisecond);

void BM_DashboardHero(benchmark::State& state) {
    run(state, [](auto& db) { return qm::queries::dashboard(db, json::object()); });
}
BENCHMARK(BM_DashboardHero)->Unit(benchmark::kMillisecond);

void BM_DashboardPlayer(benchmark::State& state) {
    const std::string player = busy_player();
    run(state, [&](auto& db) { return qm::queries::dashboard(db, {{"player", player}}); });
}
BENCHMARK(BM_DashboardPlayer)->Unit(benchmark::kMillisecond);

void BM_PlayerDirectory(benchmark::State& state) {
    run(state, [](auto& db) { return qm::queries::player_directory(db, json::object()); });
}
BENCHMARK(BM_PlayerDirectory)->Unit(benchmark::kMillisecond);

void BM_DrilldownVpip(benchmark::State& state) {
    const std::string player = busy_player();
    run(state, [&](auto& db) { return qm::queries::drilldown(db, {{"player", player}, {"stat", "vpip"}}); });
}
BENCHMARK(BM_DrilldownVpip)->Unit(benchmark::kMillisecond);

// The players part of the dashboard alone: statistics from the running
// totals, whose showdown hits are counted from the facts.
void BM_StatisticsForSelectionHero(benchmark::State& state) {
    run(state, [](auto& db) {
        const json request = qm::queries::normalized(json::object());
        return qm::queries::stats_for_selection(db, qm::queries::selection(request, "complete"), std::nullopt, 0,
                                                request);
    });
}
BENCHMARK(BM_StatisticsForSelectionHero)->Unit(benchmark::kMillisecond);

void BM_StatisticsForSelectionPlayer(benchmark::State& state) {
    const std::string player = busy_player();
    run(state, [&](auto& db) {
        const json request = qm::queries::normalized(json{{"player", player}});
        return qm::queries::stats_for_selection(db, qm::queries::selection(request, "complete"), player, 0, request);
    });
}
BENCHMARK(BM_StatisticsForSelectionPlayer)->Unit(benchmark::kMillisecond);

}  // namespace
