// Certified response episodes over the kept read database (reads_database.hpp;
// QM_BENCH_HANDS sets its size, QM_BENCH_DB_DIR its folder): loading and
// verifying one hand's typed evidence, alone and through a 64-hand typed
// batch, and the next-response summary of the hero's betting decisions
// after the first draw in his busiest deuce-to-seven triple draw game (also
// on the old road, every reader computing the view itself), and the same of
// a regular who bets there. Each
// figure prints the hands or roots it covered.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/held_population.hpp"
#include "quill_mark/research/response_episode_reports.hpp"
#include "quill_mark/spots/response_episodes.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/report_snapshots.hpp"

namespace {

using nlohmann::json;

// Complete pure-draw hands with a known wager ledger, in row order.
std::vector<int64_t> ledger_hands(qm::core::Connection& db, int64_t limit) {
    auto select = db.prepare(
        "SELECT hand_row_id FROM causal_wager_hands WHERE state='known' ORDER BY hand_row_id LIMIT ?1");
    select.bind(1, limit);
    std::vector<int64_t> out;
    while (select.step()) out.push_back(select.column_int64(0));
    return out;
}

qm::report_service::ReportServiceOptions options() { return {.source_revision = std::string("bench")}; }

void BM_LoadHand(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    const std::vector<int64_t> hands = ledger_hands(db, 4096);
    qm::report_service::ReportService service(db, options());
    qm::response_episodes::Loader loader(service);
    std::size_t next = 0;
    int64_t known = 0;
    for (auto _ : state) {
        if (hands.empty()) break;
        const auto bag = loader.load(hands[next++ % hands.size()]);
        known += bag.known() ? 1 : 0;
        benchmark::DoNotOptimize(bag);
    }
    state.counters["hands"] = static_cast<double>(hands.size());
    state.counters["known"] = static_cast<double>(known);
    db.exec("COMMIT");
}

// Windows of 64 hands, each prefetched once; the time is per hand.
void BM_LoadBatched(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    const std::vector<int64_t> hands = ledger_hands(db, 4096);
    qm::report_service::ReportService service(db, options());
    qm::response_episodes::Loader loader(service);
    int64_t loaded = 0;
    for (auto _ : state) {
        qm::report_snapshots::report_snapshot(service, [&](qm::report_snapshots::ReportSnapshot& snapshot) {
            for (std::size_t start = 0; start < hands.size(); start += 64) {
                json ids = json::array();
                for (std::size_t i = start; i < std::min(hands.size(), start + 64); ++i) ids.push_back(hands[i]);
                qm::report_snapshots::typed_source_batch(
                    service, ids, snapshot, [&](qm::report_snapshots::TypedSourceBatch& batch) {
                        for (const json& id : ids) {
                            const auto bag = loader.load(id.get<int64_t>(), &batch);
                            benchmark::DoNotOptimize(bag);
                            ++loaded;
                        }
                    });
            }
        });
    }
    state.SetItemsProcessed(loaded);
    state.counters["hands"] = static_cast<double>(hands.size());
    db.exec("COMMIT");
}

// A player's decisions after the first draw in his busiest triple draw game.
json question(qm::core::Connection& db, qm::report_service::ReportService& service,
              const std::string& player = "Hero") {
    auto game = db.prepare(
        "SELECT h.room,h.family,h.variant,h.ruleset_id,h.currency,h.unit_scale,p.betting FROM participant_facts p "
        "JOIN hands h ON h.id=p.hand_row_id WHERE p.player=?1 AND h.variant='deuce_triple' "
        "GROUP BY 1,2,3,4,5,6,7 ORDER BY COUNT(*) DESC LIMIT 1");
    game.bind(1, player);
    if (!game.step()) return json::object();
    const json definition = service.analytics().definition("aggression_frequency_draw_1");
    return {{"statistic_id", "aggression_frequency_draw_1"},
            {"version", definition["version"]},
            {"player", player},
            {"room", game.column_text(0)},
            {"family", game.column_text(1)},
            {"variant", game.column_text(2)},
            {"ruleset_id", game.column_text(3)},
            {"currency", game.column_text(4)},
            {"unit_scale", game.column_int64(5)},
            {"betting", game.column_text(6)},
            {"expected_dataset", "user"},
            {"expected_database_epoch", db.query_text("SELECT value FROM meta WHERE key='database_epoch'").value_or("")},
            {"expected_generation", qm::stat_research_projection::generation(db)},
            {"episode_definition_hash", qm::hud_manifest::canonical_hash(definition)}};
}

// The generated hero never bets after the first draw, so none of his roots
// has a family and no hand is loaded; a generated regular who does bets
// there shows the loads.
void summary_run(benchmark::State& state, const std::string& player, bool recompute = false) {
    std::optional<qm::held_population::RecomputeEveryStatement> old_road;
    if (recompute) old_road.emplace();
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    qm::report_service::ReportService service(db, options());
    const json params = question(db, service, player);
    nlohmann::ordered_json answer;
    for (auto _ : state) {
        answer = qm::response_episode_reports::report(service, params, false);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["roots"] = answer["episodes"].value("roots", 0.0);
    state.counters["hands"] = answer.value("total", 0.0);
    state.counters["known"] = answer["episodes"]["families"][0]["coverage"].value("known", 0.0);
    db.exec("COMMIT");
}

void BM_NextResponseSummary(benchmark::State& state) { summary_run(state, "Hero"); }
void BM_NextResponseSummaryBettor(benchmark::State& state) { summary_run(state, "Lino19"); }
// The old road, each reader computing the view itself.
void BM_NextResponseSummaryRecomputed(benchmark::State& state) { summary_run(state, "Hero", true); }

}  // namespace

BENCHMARK(BM_LoadHand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadBatched)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NextResponseSummary)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_NextResponseSummaryBettor)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_NextResponseSummaryRecomputed)->Unit(benchmark::kSecond)->Iterations(1);
