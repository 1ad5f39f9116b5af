// Composition of grouped expression results: a counter-sum expression with
// four terms per side over operand results of many player groups, the
// work an expression adds on top of evaluating its operands. Reports group
// rows composed per second.

#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/statistic_expressions.hpp"

namespace {

using nlohmann::json;

// Builds one term of the sum. The slot must equal the key under which ComposeGroupedSums stores
// that operand's result, such as "left_0".
json pin(const std::string& id, const std::string& slot) {
    return {{"reference",
             {{"id", id}, {"version", 1}, {"source", "participant"}, {"name", id}, {"definition_hash", std::string(64, 'a')}}},
            {"metric", "hits"},
            {"coverage_requirement", "not_required"},
            {"component", slot}};
}

void ComposeGroupedSums(benchmark::State& state) {
    const int groups = static_cast<int>(state.range(0));
    json left = json::array();
    json right = json::array();
    for (int i = 0; i < 4; ++i) {
        // For i = 2 this pins left_stat_2 to the component left_2; the ids differ per term, so the
        // eight operands are eight distinct statistics.
        left.push_back(pin("left_stat_" + std::to_string(i), "left_" + std::to_string(i)));
        right.push_back(pin("right_stat_" + std::to_string(i), "right_" + std::to_string(i)));
    }
    // The seven group_by fields are the ones each operand row below carries; a field added here
    // needs a value in those rows too.
    const json definition = {
        {"kind", "expression"}, {"id", "sums"}, {"version", 1}, {"name", "Sums"}, {"description", ""},
        {"source", "participant"}, {"families", {"draw"}},
        {"group_by", {"room", "family", "variant", "ruleset_id", "currency", "unit_scale", "player"}},
        {"unit", "ratio"},
        {"expression", {{"schema_version", 2}, {"operation", "count_sum_ratio"}, {"left", left}, {"right", right}}}};
    std::map<std::string, json> results;
    for (const char* side : {"left", "right"}) {
        for (int slot = 0; slot < 4; ++slot) {
            json rows = json::array();
            for (int g = 0; g < groups; ++g) {
                // Every operand gets the same groups, so each player has a row on both sides in
                // all four slots. Player 9 gets 9 % 7 = 2 hits out of 10 + 9 % 5 = 14
                // opportunities; hits stay at 6 or less and opportunities at 10 or more.
                rows.push_back({{"room", "PokerStars"}, {"family", "draw"}, {"variant", "deuce_triple"},
                                {"ruleset_id", "legacy.deuce_triple.v1"}, {"currency", "USD"}, {"unit_scale", 100},
                                {"player", "player_" + std::to_string(g)}, {"hits", g % 7}, {"opportunities", 10 + g % 5}});
            }
            results[std::string(side) + "_" + std::to_string(slot)] = {{"hits", groups}, {"opportunities", groups * 12},
                                                                       {"groups", rows}};
        }
    }
    // The definition and operand results are built once outside the loop. Destroying the composed
    // JSON falls inside it and is timed.
    for (auto _ : state) {
        json composed = qm::statistic_expressions::compose(definition, results, {}, true);
        benchmark::DoNotOptimize(composed);
    }
    // Counts each player group once per iteration, not once per operand: 1000 groups count as 1000
    // although 8000 operand rows go in.
    state.counters["group_rows_per_s"] =
        benchmark::Counter(static_cast<double>(groups) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(ComposeGroupedSums)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

