// Shown-unchanged questions over the large read database: the research
// report of the hero's first-draw aggression frequency in his busiest exact
// game, causal (arg 0) beside the shown-unchanged form (arg 1), and the spot
// comparison of the same question beside its later-reveal matrix. Reads
// only; the kept database is never opened as a store.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/research_report.hpp"
#include "quill_mark/research/revealed_research.hpp"
#include "quill_mark/research/spot_comparison_report.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace {

using nlohmann::json;

// Both benchmarks ask about this one statistic at version 1; the shown form of BM_ShownMatrix also
// hashes its definition, so the id and version must stay in step there.
constexpr const char* STATISTIC = "aggression_frequency_draw_1";

// The hero's busiest exact game with its money scope, as the shown basis
// requires every member.
json hero_question(qm::core::Connection& db) {
    // The left join keeps hands that have no context row and groups them under 'unknown'. GROUP BY
    // goes by column position, so a new column means changing this list, the names array and the
    // loop bound together.
    auto statement = db.prepare(
        "SELECT p.room,p.family,p.variant,p.ruleset_id,p.currency,p.unit_scale,p.betting,"
        "COALESCE(gc.game_kind,'unknown') FROM participant_facts p LEFT JOIN hand_game_context gc ON "
        "gc.hand_row_id=p.hand_row_id WHERE p.player='Hero' GROUP BY 1,2,3,4,5,6,7,8 ORDER BY COUNT(*) DESC LIMIT 1");
    json out = {{"player", "Hero"}, {"statistic_id", STATISTIC}, {"version", 1}};
    // With no rows for the player, the question goes back without its eight game fields.
    if (!statement.step()) return out;
    const char* names[] = {"room", "family", "variant", "ruleset_id", "currency", "unit_scale", "betting", "game_kind"};
    for (int i = 0; i < 8; ++i) {
        // Column 5 is unit_scale, the one integer among the eight; the rest are read as text.
        out[names[i]] = i == 5 ? json(statement.column_int64(i)) : json(statement.column_text(i));
    }
    return out;
}

void BM_ShownResearch(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    // One read transaction spans the question's lookup and every iteration, so all of them see the
    // same snapshot even if another connection writes meanwhile.
    db.exec("BEGIN");
    json params = hero_question(db);
    if (state.range(0) == 1) params["holding_basis"] = "later_reveal_unchanged";
    json answer;
    for (auto _ : state) {
        if (state.range(0) == 1) {
            // Built inside the timed loop in both branches, so each iteration pays for
            // construction and starts with a new object.
            qm::revealed_research::RevealedResearch research(db);
            answer = json(qm::revealed_research::report(research, params));
        } else {
            qm::stat_research::StatResearch research(db);
            answer = json(qm::research_report::report(research, params));
        }
        benchmark::DoNotOptimize(answer);
    }
    state.counters["opportunities"] = answer["counts"].value("opportunities", 0.0);
    // The eligible counter appears only when the answer has this section.
    if (answer.contains("retrospective")) {
        state.counters["eligible"] = answer["retrospective"].value("unchanged_complete", 0.0);
    }
    db.exec("COMMIT");
}

void BM_ShownMatrix(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    // Built once before the loop, unlike in BM_ShownResearch, so its construction is not timed and
    // the iterations share it. The revision literal is repeated in expected_source_revision below;
    // change both together.
    qm::report_service::ReportService service(db, {.source_revision = std::string("bench")});
    json params = hero_question(db);
    params["expected_dataset"] = "user";
    params["expected_database_epoch"] = qm::migrations::meta_value(db, "database_epoch").value_or("");
    if (state.range(0) == 1) {
        params["holding_basis"] = "later_reveal_unchanged";
        params["expected_source_revision"] = "bench";
        // Taken from the same service that answers the question, before timing starts.
        params["expected_definition_hash"] =
            qm::hud_manifest::canonical_hash(service.analytics().definition(STATISTIC, 1));
    }
    json answer;
    for (auto _ : state) {
        answer = json(qm::spot_comparison_report::spot_comparison(service, params));
        benchmark::DoNotOptimize(answer);
    }
    state.counters["opportunities"] = answer["totals"].value("opportunities", 0.0);
    state.counters["rows"] = static_cast<double>(answer["rows"].size());
    db.exec("COMMIT");
}

}  // namespace

// Each Arg registers a separate run of three iterations. Time is reported as wall time, with CPU
// time counted over the whole process, including any worker threads.
BENCHMARK(BM_ShownResearch)->ArgName("shown")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ShownMatrix)->ArgName("shown")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();
