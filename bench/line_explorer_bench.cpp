// The line explorer over the kept reads database (QM_BENCH_HANDS hands,
// bench/reads_database.hpp), opened read-only: Hero's Triple Draw tree with
// an empty and a six-step path (the most frequent next choice six times; at
// schema 1 and, without conditions, at schema 2), a
// 100-hand page of the first node, node details of that node, and the
// validation of a 4096-step body. Each read runs inside one snapshot
// transaction as a report reader reads. Argument 1 of the reads compares
// every hand's stream with its decisions row by row (argument 0 takes the
// kept verdicts where the file holds them).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/lines/line_explorer.hpp"
#include "quill_mark/lines/line_explorer_details.hpp"

namespace {

using nlohmann::json;
namespace lx = qm::line_explorer;

struct Setting {
    qm::core::Connection db;
    std::string epoch;
    json filters;
};

Setting& setting() {
    static Setting made = [] {
        Setting out{reads_bench::reader(reads_bench::kept_database()), {}, {}};
        out.epoch = out.db.query_text("SELECT value FROM meta WHERE key='database_epoch'").value_or("");
        out.filters = {{"family", "draw"},
                       {"variant", "deuce_triple"},
                       {"ruleset_id", "legacy.deuce_triple.v1"},
                       {"currency", "USD"},
                       {"unit_scale", 100}};
        return out;
    }();
    return made;
}

json body(const json& path, const json& selection = nullptr) {
    return {{"schema_version", 1},
            {"filters", setting().filters},
            {"population", {{"kind", "account"}, {"room", "PokerStars"}, {"player", "Hero"}}},
            {"sizes", false},
            {"path", path},
            {"selection", selection},
            {"expected_dataset", "user"},
            {"expected_database_epoch", setting().epoch},
            {"expected_source_revision", selection.is_null() ? json(nullptr) : json("bench")}};
}

json run(const json& request, bool details = false, bool whole_prefix = false, bool compare_rows = false) {
    Setting& s = setting();
    s.db.exec("BEGIN");
    lx::Source source{s.db, "user", std::string("bench"), {}};
    source.whole_prefix = whole_prefix;
    source.compare_rows = compare_rows;
    json out = details ? qm::line_explorer_details::detail(source, request) : lx::detail(source, request);
    s.db.exec("ROLLBACK");
    return out;
}

// The busiest node's busiest action, `steps` times from the empty path.
const json& frequent_path(std::size_t steps) {
    static json path = [] {
        json built = json::array();
        for (int i = 0; i < 6; ++i) {
            const json report = run(body(built));
            if (report["nodes"].empty()) break;
            const auto busiest = [](const json& a, const json& b) {
                return a["counts"]["all"].get<int64_t>() < b["counts"]["all"].get<int64_t>();
            };
            const json& node = *std::max_element(report["nodes"].begin(), report["nodes"].end(), busiest);
            const json& entry = *std::max_element(node["actions"].begin(), node["actions"].end(), busiest);
            built.push_back({{"action", entry["action"]}, {"cohort", "all"}});
        }
        return built;
    }();
    static json cut;
    cut = json(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(std::min(steps, path.size())));
    return cut;
}

void describe(benchmark::State& state, const json& report) {
    state.counters["source_hands"] = report["coverage"]["source_hands"].get<double>();
    state.counters["matched_hands"] = report["coverage"]["matched_hands"].get<double>();
    state.counters["nodes"] = static_cast<double>(report["nodes"].size());
}

void BM_LineExplorerEmptyPath(benchmark::State& state) {
    const json request = body(json::array());
    json report;
    for (auto _ : state) report = run(request, false, false, state.range(0) == 1);
    describe(state, report);
}
BENCHMARK(BM_LineExplorerEmptyPath)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LineExplorerSixSteps(benchmark::State& state) {
    const json request = body(frequent_path(6));
    json report;
    for (auto _ : state) report = run(request, false, false, state.range(0) == 1);
    describe(state, report);
    state.counters["path_steps"] = static_cast<double>(request["path"].size());
}
BENCHMARK(BM_LineExplorerSixSteps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same path at schema 2 without conditions: from there the walked
// events' wide rows are read a second time.
void BM_LineExplorerSixStepsSchemaTwo(benchmark::State& state) {
    json request = body(json::array());
    request["schema_version"] = 2;
    request["expected_sizing_revision"] = nullptr;
    request["expected_causal_wager_generation"] = nullptr;
    for (json step : json(frequent_path(6))) {
        step["size_ranges"] = json::array();
        request["path"].push_back(std::move(step));
    }
    json report;
    for (auto _ : state) report = run(request, false, false, state.range(0) == 1);
    describe(state, report);
}
BENCHMARK(BM_LineExplorerSixStepsSchemaTwo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same path read over every known hand's whole prefix (the reference
// road the walk replaced), for comparison.
void BM_LineExplorerSixStepsWholePrefix(benchmark::State& state) {
    const json request = body(frequent_path(6));
    json report;
    for (auto _ : state) report = run(request, false, true);
    describe(state, report);
}
BENCHMARK(BM_LineExplorerSixStepsWholePrefix)->Unit(benchmark::kMillisecond)->Iterations(2);

json first_node_selection(const char* cohort) {
    const json report = run(body(json::array()));
    return {{"context", report["nodes"][0]["context"]},
            {"action", nullptr},
            {"cohort", cohort},
            {"limit", 100},
            {"offset", 0}};
}

void BM_LineExplorerHundredHandPage(benchmark::State& state) {
    const json request = body(json::array(), first_node_selection("all"));
    json report;
    for (auto _ : state) report = run(request, false, false, state.range(0) == 1);
    describe(state, report);
    state.counters["page_hands"] = static_cast<double>(report["hands"].size());
    state.counters["total"] = report["total"].get<double>();
}
BENCHMARK(BM_LineExplorerHundredHandPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LineExplorerNodeDetails(benchmark::State& state) {
    const json request = body(json::array(), first_node_selection("selected"));
    json report;
    for (auto _ : state) report = run(request, true, false, state.range(0) == 1);
    state.counters["decisions"] = report["node"]["decisions"].get<double>();
}
BENCHMARK(BM_LineExplorerNodeDetails)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LineExplorerValidateLongestBody(benchmark::State& state) {
    json path = json::array();
    const json call = {{"position", "BTN"}, {"round", 0}, {"draw_round", nullptr}, {"facing", "positive"},
                       {"kind", "call"},    {"draw_count", nullptr}, {"size", nullptr}};
    for (std::size_t i = 0; i < lx::MAX_CHOICES; ++i) path.push_back({{"action", call}, {"cohort", "all"}});
    const json request = body(path);
    state.counters["body_bytes"] = static_cast<double>(request.dump().size());
    for (auto _ : state) benchmark::DoNotOptimize(lx::request(request));
}
BENCHMARK(BM_LineExplorerValidateLongestBody)->Unit(benchmark::kMillisecond);

}  // namespace
