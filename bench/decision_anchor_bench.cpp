// The anchor decision of participant statistics over the generated hero's
// player-hands in the kept read database (reads_database.hpp; QM_BENCH_HANDS
// sets its size, QM_BENCH_DB_DIR its folder). The database is opened
// immutable and read only: the large kept files are never migrated or
// copied here, so it must already exist (a file made before a read index
// was added lacks it until a store opens it). Each figure prints the
// player-hands looked at, how many have an anchor, and whether the plan
// reads the decisions only from covering index entries.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/pinned_participant.hpp"
#include "bench/reads_database.hpp"
#include "quill_mark/conditions/decision_context_sql.hpp"

namespace {

using nlohmann::json;

qm::core::Connection kept_reader() {
    const std::string file = reads_bench::database_path(reads_bench::HANDS);
    if (!std::filesystem::exists(file)) throw std::runtime_error("no kept read database at " + file);
    return qm::core::Connection(qm::core::file_uri(file, "immutable=1"),
                                {.read_only = true, .create = false, .uri = true});
}

void BM_AnchorIndex(benchmark::State& state, std::string base, int64_t version) {
    auto db = kept_reader();
    const std::string sql = "SELECT COUNT(*),COUNT(anchor) FROM (SELECT " +
                            qm::decision_context_sql::anchor_index(stars_bench::pinned_participant(base, version)) +
                            " AS anchor FROM participant_facts s WHERE s.player=?1)";
    bool covering = true;
    for (auto plan = db.prepare("EXPLAIN QUERY PLAN " + sql); plan.step();) {
        const std::string detail = plan.column_text(3);
        if (detail.find("anchor_event") != std::string::npos && detail.find("COVERING INDEX") == std::string::npos)
            covering = false;
    }
    auto select = db.prepare(sql);
    select.bind(1, "Hero");
    int64_t hands = 0, anchors = 0;
    for (auto _ : state) {
        select.reset();
        select.step();
        hands = select.column_int64(0);
        anchors = select.column_int64(1);
    }
    state.counters["player_hands"] = static_cast<double>(hands);
    state.counters["anchored"] = static_cast<double>(anchors);
    state.counters["covering"] = covering ? 1 : 0;
}

BENCHMARK_CAPTURE(BM_AnchorIndex, rfi, std::string("rfi"), 1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AnchorIndex, three_bet_2, std::string("three_bet"), 2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_AnchorIndex, cbet_draw_1, std::string("cbet_draw_1"), 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

