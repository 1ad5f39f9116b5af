// Position-bucket coverage of the recorded 3-bet statistic over the large
// read database (reads_database.hpp), for the hero: the statistic's own
// global coverage beside the allocation that proves the position of every
// unresolved player-hand (one scan in hand order, the evidence of a hand
// read once). The kept database has no unresolved response, so the proof
// itself is timed apart: the seven evidence reads and the proof of the
// hero's first opening response facing a bet, for 5,000 hands. The kept
// database is only read.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/profile_bucket_coverage.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"

namespace {

using nlohmann::json;

// The definition is copied once during static initialization, so provider() has to work before
// main runs. The global coverage and the allocation both take this same copy, which keeps their
// counts comparable.
const json THREE_BET = qm::recorded_three_bet::provider().definitions()[0];

// Restricts coverage to one identity, a room and a player together. BM_BucketAllocation names the
// same pair again in its call to collect, so the two have to change together.
qm::statistic_coverage::CoverageOptions hero_only() {
    qm::statistic_coverage::CoverageOptions options;
    options.identities = json::array({{{"room", "PokerStars"}, {"player", "Hero"}}});
    return options;
}

// The result is overwritten on each pass, so the counters describe the last pass and not a sum
// over all of them.
void BM_ThreeBetCoverage(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    // One open transaction keeps every pass on the same snapshot. SQLite takes that snapshot at
    // the first read, not at BEGIN itself.
    db.exec("BEGIN");
    qm::analytics::Analytics engine(db, false);
    json coverage;
    for (auto _ : state) {
        coverage = qm::recorded_three_bet::coverage(engine, THREE_BET, qm::query_filters::QueryFilters::parse(json::object()),
                                                    hero_only());
        benchmark::DoNotOptimize(coverage);
    }
    // A key absent from the report also reads as 0 here, so a zero counter doesn't prove that the
    // report carried the field.
    state.counters["known"] = coverage.value("known_player_hands", 0.0);
    state.counters["pending"] = coverage.value("pending_player_hands", 0.0);
    state.counters["unavailable"] = coverage.value("unavailable_player_hands", 0.0);
    db.exec("COMMIT");
}

// The global coverage is computed once before the loop and handed to every collect call, so the
// time covers the allocation alone.
void BM_BucketAllocation(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    qm::analytics::Analytics engine(db, false);
    const auto filters = qm::query_filters::QueryFilters::parse(json::object());
    const json base = qm::recorded_three_bet::coverage(engine, THREE_BET, filters, hero_only());
    qm::report_service::ReportService service(db, {.source_revision = std::string("bench")});
    json allocation;
    for (auto _ : state) {
        allocation = qm::profile_bucket_coverage::collect(service, THREE_BET, filters, {{"PokerStars", "Hero"}},
                                                          "position_vs_opponent", base, hero_only());
        benchmark::DoNotOptimize(allocation);
    }
    double proved = 0;
    // Adds up the player-hands of patterns with a known position. With one pattern at a position
    // holding 3 pending and 1 unavailable, and another with a null position holding 5 pending,
    // proved is 4.
    for (const json& pattern : allocation["unresolved"]) {
        if (!pattern["position"].is_null()) {
            proved += pattern["pending_player_hands"].get<double>() + pattern["unavailable_player_hands"].get<double>();
        }
    }
    // Pending plus unavailable from the global coverage, the same two kinds that proved adds up
    // per pattern, so the two counters can be set side by side.
    state.counters["unresolved"] = base.value("pending_player_hands", 0.0) + base.value("unavailable_player_hands", 0.0);
    state.counters["proved"] = proved;
    state.counters["patterns"] = static_cast<double>(allocation["unresolved"].size());
    db.exec("COMMIT");
}

// The candidates are selected before the loop, so the query is not timed, only the evidence reads
// and the proofs.
void BM_ProofPerHand(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    std::vector<qm::profile_bucket_coverage::Candidate> candidates;
    // Grouping by hand with MIN(event_index) gives one row per hand, its earliest matching
    // decision. The order is applied before the limit, so the same database yields the same 5,000
    // hands.
    auto select = db.prepare(
        "SELECT d.hand_row_id,h.room,d.player,MIN(d.event_index) FROM decision_facts d JOIN hands h ON "
        "h.id=d.hand_row_id WHERE d.player='Hero' AND d.phase=0 AND d.facing_bet>0 AND d.kind IN "
        "('fold','call','raise') GROUP BY d.hand_row_id ORDER BY d.hand_row_id LIMIT 5000");
    while (select.step()) {
        candidates.push_back({select.column_int64(0), select.column_text(1), select.column_text(2),
                              select.column_value(3)});
    }
    int64_t proved = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter holds one pass: 5,000 proved hands over three passes
        // report 5,000 and not 15,000.
        proved = 0;
        // A new reader for each pass keeps one pass from profiting by anything an earlier reader
        // held, and puts its construction inside the timing.
        qm::profile_bucket_coverage::EvidenceReader reader(db);
        for (const auto& candidate : candidates) {
            const auto evidence = reader.read(candidate.hand_row_id);
            const auto [position, opponent] = qm::profile_bucket_coverage::positions(candidate, evidence);
            proved += !position.is_null();
        }
        benchmark::DoNotOptimize(proved);
    }
    state.counters["hands"] = static_cast<double>(candidates.size());
    state.counters["proved"] = static_cast<double>(proved);
    db.exec("COMMIT");
}

}  // namespace

// Three fixed passes replace the library's own search for an iteration count. The CPU column
// covers the whole process, and the wall clock is the reported time.
BENCHMARK(BM_ProofPerHand)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ThreeBetCoverage)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BucketAllocation)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
