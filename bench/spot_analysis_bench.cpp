// Connected spot analysis and successive navigation over the kept read database (reads_database.hpp;
// QM_BENCH_HANDS sets its size, QM_BENCH_DB_DIR its folder; a finished one
// is only read): the schema-1 panel report of the hero's busiest exact
// game beside the same report without a selection, and the 25-history page
// of a selection whose path needs the next-betting label. Each figure
// prints the panel decisions and actor-hands. QM_BENCH_PLANS names a file
// for the navigation statements' times and plans.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "bench/statement_profile.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/research/held_population.hpp"
#include "quill_mark/research/research_report.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/spots/spot_navigation.hpp"

namespace {

using nlohmann::json;

// A certified decision percentage: every betting decision after the first
// draw.
constexpr const char* SPOT_STATISTIC = "aggression_frequency_draw_1";

// `statistic` for the hero in the hero's busiest exact game, every exact
// filter set as connected analysis requires.
json question(qm::core::Connection& db, const std::string& statistic) {
    auto statement = db.prepare(
        "SELECT h.room,h.family,h.variant,h.ruleset_id,h.currency,h.unit_scale,p.betting FROM participant_facts p "
        "JOIN hands h ON h.id=p.hand_row_id WHERE p.player='Hero' AND h.family='draw' GROUP BY 1,2,3,4,5,6,7 "
        "ORDER BY COUNT(*) DESC LIMIT 1");
    if (!statement.step()) return json::object();
    json out = {{"statistic_id", statistic},
                {"version", 1},
                {"player", "Hero"},
                {"room", statement.column_text(0)},
                {"family", statement.column_text(1)},
                {"variant", statement.column_text(2)},
                {"ruleset_id", statement.column_text(3)},
                {"currency", statement.column_text(4)},
                {"unit_scale", statement.column_int64(5)},
                {"betting", statement.column_text(6)}};
    qm::stat_research::StatResearch research(db);
    const auto view = research.prepare(out);
    const auto kinds =
        research.rows(view.sql + " SELECT game_kind,COUNT(*) AS n FROM research GROUP BY 1 ORDER BY 2 DESC LIMIT 1",
                      view.args);
    out["game_kind"] = kinds.empty() ? json("cash") : qm::stat_research::value_json(kinds.at(0).at("game_kind"));
    return out;
}

json selection(json path) { return {{"schema_version", 1}, {"population", "opportunities"}, {"path", std::move(path)}}; }

// `state.range(0)` 1 adds the connected selection to the report.
void BM_SpotReport(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    json params = question(db, SPOT_STATISTIC);
    if (state.range(0) == 1) params["analysis_selection"] = selection(json::array());
    json report;
    for (auto _ : state) {
        qm::stat_research::StatResearch research(db);
        report = qm::research_report::report(research, params);
        benchmark::DoNotOptimize(report);
    }
    state.counters["supported"] = report.value("spot_analysis_supported", false) ? 1 : 0;
    const json coverage = report.contains("spot_analysis") ? report["spot_analysis"]["coverage"] : report["coverage"];
    state.counters["decisions"] = coverage.value("decisions", 0.0);
    state.counters["player_hands"] = coverage.value("player_hands", 0.0);
    db.exec("COMMIT");
}

void BM_SpotHistoryPage(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    json params = question(db, SPOT_STATISTIC);
    params["analysis_selection"] =
        selection({{{"dimension", "next_betting_action"}, {"bucket", "round 2 call"}}});
    json page;
    for (auto _ : state) {
        qm::stat_research::StatResearch research(db);
        page = qm::research_samples::hands(research, params);
        benchmark::DoNotOptimize(page);
    }
    state.counters["decisions"] = page.value("decision_total", 0.0);
    state.counters["histories"] = static_cast<double>(page["hands"].size());
    db.exec("COMMIT");
}

// The busiest found bucket of `route` in a walk's options.
json busiest(const json& report, std::size_t route) {
    const json& options = report["spot_analysis"]["navigation"]["options"];
    if (options.size() <= route) return nullptr;
    for (const json& group : options[route]["groups"])
        if (group["state"] == "found") return group["bucket"];
    return nullptr;
}

// A three-stage walk along the busiest buckets: the subject's next betting
// decision, then the opponents' answer. Found in untimed reports.
json walk(qm::core::Connection& db, json params) {
    json stages = json::array({{{"path", json::array()}}});
    const std::pair<std::size_t, const char*> hops[] = {{1, "actor_next"}, {0, "faced_next"}};
    for (const auto& [route, operation] : hops) {
        params["analysis_selection"] = {{"schema_version", 2}, {"population", "opportunities"}, {"stages", stages}};
        qm::stat_research::StatResearch research(db);
        const json bucket = busiest(json(qm::research_report::report(research, params)), route);
        if (bucket.is_null()) break;
        stages.push_back({{"path", json::array()},
                          {"via", {{"operation", operation}, {"scope", "betting"}, {"bucket", bucket}}}});
    }
    params["analysis_selection"] = {{"schema_version", 2}, {"population", "opportunities"}, {"stages", stages}};
    return params;
}

// `state.range(0)` 0 is the three-stage navigation report, 1 its history
// page; `state.range(1)` 0 computes the population and the choice-stream
// proofs in every statement, as before they were held once per report and
// walk.
void BM_NavigationReport(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    json params = walk(db, question(db, SPOT_STATISTIC));
    params["expected_generation"] = qm::stat_research_projection::generation(db);
    json answer;
    statement_profile::StatementProfile profile(db, state.range(0) == 0 ? "navigation report" : "navigation page");
    std::optional<qm::held_population::RecomputeEveryStatement> recompute;
    std::optional<qm::spot_navigation::ProveEveryStatement> prove;
    if (state.range(1) == 0) {
        recompute.emplace();
        prove.emplace();
    }
    for (auto _ : state) {
        qm::stat_research::StatResearch research(db);
        answer = state.range(0) == 0 ? json(qm::research_report::report(research, params))
                                     : qm::research_samples::hands(research, params);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["stages"] = static_cast<double>(params["analysis_selection"]["stages"].size());
    if (state.range(0) == 0) {
        const json& coverage = answer["spot_analysis"]["coverage"];
        state.counters["decisions"] = coverage.value("decisions", 0.0);
        state.counters["root_anchors"] = coverage.value("root_anchors", 0.0);
    } else {
        state.counters["decisions"] = answer.value("decision_total", 0.0);
        state.counters["histories"] = static_cast<double>(answer["hands"].size());
    }
    db.exec("COMMIT");
}

}  // namespace

BENCHMARK(BM_NavigationReport)->ArgNames({"page", "held"})->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)->Iterations(1)
    ->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SpotReport)->ArgName("connected")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SpotHistoryPage)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();
