// Coverage of continuation-bet statistics over the large read database
// (reads_database.hpp; QM_BENCH_HANDS sets its size, 500000 for the target
// figure): the counting statement of `cbet_draw_1` for the hero, the whole
// evaluation with its coverage, and how many pending hands per second the
// background batch builds. The read database with its side tables is read
// as the import left it; a bare one (QM_BENCH_SIDECARS=0) is copied once per
// hand count and given one known continuation row per draw player-hand and
// round, so the timing covers every join the coverage makes.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"

namespace {

using nlohmann::json;

// With the side tables the import itself wrote the continuation rows, so
// the kept database is read as it is.
const std::string& coverage_database() {
    static const std::string path = [] {
        if (reads_bench::SIDECARS) return reads_bench::database();
        const std::string file = (reads_bench::folder() /
                                  ("quillmark-coverage-" + std::to_string(reads_bench::HANDS) + ".sqlite3"))
                                     .string();
        if (std::filesystem::exists(file)) {
            qm::core::Connection db(file);
            const auto marker = db.query_text("SELECT value FROM meta WHERE key='coverage_bench_hands'");
            if (marker && *marker == std::to_string(reads_bench::HANDS)) return file;
        }
        reads_bench::remove_database(file);
        {
            // A finished read database is copied as it is; otherwise it is
            // made first.
            const std::string reads = reads_bench::database_path(reads_bench::HANDS);
            const bool finished = reads_bench::finished_hands(reads) == reads_bench::HANDS;
            qm::core::Connection source(finished ? reads : reads_bench::database());
            auto copy = source.prepare("VACUUM INTO ?1");
            copy.bind(1, file).run();
        }
        qm::core::Connection db(file);
        db.exec("BEGIN");
        qm::draw_continuation::install_schema(db);
        db.exec("INSERT INTO draw_continuation SELECT p.hand_row_id,p.player,r.round,h.digest,1,'known',0,0,0,0 FROM "
                "participant_facts p JOIN hands h ON h.id=p.hand_row_id, (SELECT 1 AS round UNION ALL SELECT 2 UNION "
                "ALL SELECT 3) r WHERE h.family='draw' AND h.status='complete'");
        db.exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('coverage_bench_hands', '" +
                std::to_string(reads_bench::HANDS) + "')");
        db.exec("COMMIT");
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        return file;
    }();
    return path;
}

qm::core::Connection coverage_reader() {
    qm::core::OpenOptions options;
    options.read_only = true;
    options.create = false;
    return qm::core::Connection(coverage_database(), options);
}

const json HERO = {{"player", "Hero"}};

void BM_CoverageStatement(benchmark::State& state) {
    auto db = coverage_reader();
    db.exec("BEGIN");
    qm::analytics::Analytics engine(db, false);
    const json definition = engine.definition("cbet_draw_1");
    const auto filters = qm::query_filters::QueryFilters::parse(HERO);
    json result = json::object();
    for (auto _ : state) {
        result = json::object();
        qm::statistic_coverage::continuation_coverage(result, engine, definition, filters);
        benchmark::DoNotOptimize(result);
    }
    state.counters["player_hands"] = static_cast<double>(result["coverage"]["total_player_hands"].get<int64_t>());
    state.counters["known"] = static_cast<double>(result["coverage"]["known_player_hands"].get<int64_t>());
    db.exec("ROLLBACK");
}

void BM_EvaluateWithCoverage(benchmark::State& state) {
    auto db = coverage_reader();
    db.exec("BEGIN");
    qm::analytics::Analytics engine(db, false);
    json result;
    for (auto _ : state) {
        result = qm::statistic_evaluation::evaluate(engine, "cbet_draw_1", HERO);
        benchmark::DoNotOptimize(result);
    }
    state.counters["player_hands"] = static_cast<double>(result["coverage"]["total_player_hands"].get<int64_t>());
    db.exec("ROLLBACK");
}

// The first 3200 hands made pending inside a transaction that is rolled
// back; every iteration builds the same first batch.
void BM_BuildBatch(benchmark::State& state) {
    qm::core::Connection db(coverage_database());
    db.exec("BEGIN");
    db.exec("DELETE FROM draw_continuation WHERE hand_row_id IN (SELECT id FROM hands ORDER BY id LIMIT 3200)");
    int64_t hands = 0;
    for (auto _ : state) {
        const auto tickets = qm::draw_continuation::build_batch(db);
        hands += static_cast<int64_t>(tickets.size());
        benchmark::DoNotOptimize(tickets);
    }
    state.counters["hands_per_second"] = benchmark::Counter(static_cast<double>(hands), benchmark::Counter::kIsRate);
    db.exec("ROLLBACK");
}

}  // namespace

BENCHMARK(BM_CoverageStatement)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EvaluateWithCoverage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildBatch)->Unit(benchmark::kMillisecond)->Iterations(20);
