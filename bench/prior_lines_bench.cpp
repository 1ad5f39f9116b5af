// Compiled prior lines over the kept read-benchmark database (the variant
// with every side table; QM_BENCH_HANDS and QM_BENCH_DB_DIR name it, as in
// reads_database.hpp), opened read-only and never rebuilt here. One
// statement counts `line_state` over the hero's betting decisions of round
// 1 or later facing a bet, for a two-step line and a six-step all-"later"
// line, and for the two-step line with a holding group, a proved price,
// two bound opponents or a round checked through.
// QM_PRIOR_LINE_HANDS limits the anchors to the first hands (by row
// id); QM_PRIOR_LINE_PRINT=1 prints the statement.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/prior_lines/prior_holding.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"

namespace {

using nlohmann::json;

json step(const std::string& actor, int round, json actions, const std::string& facing = "any",
          const std::string& facing_actor = "any") {
    return {{"mode", "betting"},       {"actor", actor},      {"round", round},
            {"actions", std::move(actions)}, {"facing", facing}, {"facing_actor", facing_actor},
            {"constraints", json::array()}, {"numeric_constraints", nullptr}};
}

json drew(const std::string& actor, int round) {
    return {{"mode", "draw"}, {"actor", actor}, {"round", round}, {"count", nullptr},
            {"constraints", json::array()}, {"numeric_constraints", nullptr}};
}

// "opponent_1" raised in round 0, the hero called; the anchor any time later.
json two_step() {
    return {{"schema_version", 1},
            {"family", "draw"},
            {"bindings", {{{"role", "opponent_1"}, {"basis", "prior_opponent"}}}},
            {"steps", {step("opponent_1", 0, {"raise"}), step("self", 0, {"call"})}},
            {"gaps", {"later"}},
            {"anchor_gap", "later"}};
}

// The mirror that the generated histories hold: the hero raised in round 0
// and "opponent_1" called that raise.
json two_step_matching() {
    return {{"schema_version", 1},
            {"family", "draw"},
            {"bindings", {{{"role", "opponent_1"}, {"basis", "prior_opponent"}}}},
            {"steps", {step("self", 0, {"raise"}), step("opponent_1", 0, {"call"}, "positive", "self")}},
            {"gaps", {"later"}},
            {"anchor_gap", "later"}};
}

json six_step() {
    const json any = {"fold", "check", "call", "bet", "raise"};
    return {{"schema_version", 1},
            {"family", "draw"},
            {"bindings", {{{"role", "opponent_1"}, {"basis", "prior_opponent"}}}},
            {"steps",
             {step("self", 0, any), step("opponent_1", 0, any), drew("self", 1), drew("opponent_1", 1),
              step("self", 1, any), step("opponent_1", 1, any)}},
            {"gaps", {"later", "later", "later", "later", "later"}},
            {"anchor_gap", "later"}};
}

json truncated(json line, std::size_t steps) {
    line["steps"].erase(line["steps"].begin() + static_cast<std::ptrdiff_t>(steps), line["steps"].end());
    line["gaps"].erase(line["gaps"].begin() + static_cast<std::ptrdiff_t>(steps - 1), line["gaps"].end());
    return line;
}

std::string prior_lines_database() { return reads_bench::database_path(reads_bench::HANDS); }

int64_t hand_limit() {
    const char* text = std::getenv("QM_PRIOR_LINE_HANDS");
    return text ? std::atoll(text) : 0;
}

// Counts the snapshots the earlier-holding function classifies, and how
// many distinct ones it saw.
struct ClassifierCount {
    int64_t calls = 0;
    std::set<std::size_t> distinct;
};

void count_states(benchmark::State& state, const json& line, ClassifierCount* classified = nullptr) {
    const std::string file = prior_lines_database();
    if (!std::filesystem::exists(file)) {
        state.SkipWithError(("no kept database at " + file).c_str());
        return;
    }
    qm::core::Connection db(qm::core::file_uri(file, "mode=ro"), {.read_only = true, .create = false, .uri = true});
    qm::prior_lines::assert_storage(db);
    if (classified != nullptr) {
        qm::prior_holding::register_function(db, [classified](std::string_view context, std::string_view family,
                                                              std::string_view variant, std::string_view ruleset) {
            ++classified->calls;
            classified->distinct.insert(std::hash<std::string_view>{}(context));
            return qm::holding_composition::summarize_text(context, family, variant, ruleset);
        });
    }
    std::vector<qm::core::SqlValue> args;
    const std::string expression = qm::prior_lines::compile(line, args);
    const std::string hero = db.query_text("SELECT hero FROM hands WHERE hero IS NOT NULL LIMIT 1").value_or("");
    // Materialised first so that the expression is evaluated once per anchor
    // (a grouped or repeated column would be evaluated again).
    std::string sql = "WITH anchors AS MATERIALIZED (SELECT " +
                      expression +
                      " AS line_state FROM decision_facts ctx JOIN hands context_hand ON "
                      "context_hand.id=ctx.hand_row_id WHERE ctx.player=? AND ctx.kind IN "
                      "('fold','check','call','bet','raise') AND COALESCE(ctx.phase,ctx.betting_round)>=1 AND "
                      "ctx.facing_bet>0";
    if (hand_limit() > 0) sql += " AND ctx.hand_row_id<=" + std::to_string(hand_limit());
    sql += ") SELECT line_state,COUNT(*) FROM anchors GROUP BY line_state";
    if (std::getenv("QM_PRIOR_LINE_PRINT")) std::cout << sql << "\n";
    auto select = db.prepare(sql);
    int at = 1;
    for (const auto& arg : args) select.bind(at++, arg);
    select.bind(at, hero);
    int64_t anchors = 0;
    std::vector<int64_t> by_state(4, 0);
    for (auto _ : state) {
        select.reset();
        anchors = 0;
        std::fill(by_state.begin(), by_state.end(), 0);
        while (select.step()) {
            const int64_t line_state = select.column_int64(0);
            if (line_state >= 0 && line_state < 4) by_state[static_cast<std::size_t>(line_state)] = select.column_int64(1);
            anchors += select.column_int64(1);
        }
    }
    state.counters["anchors"] = static_cast<double>(anchors);
    state.counters["us_per_anchor"] =
        benchmark::Counter(static_cast<double>(anchors) * static_cast<double>(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (int s = 0; s < 4; ++s) state.counters["state_" + std::to_string(s)] = static_cast<double>(by_state[s]);
    if (classified != nullptr && !classified->distinct.empty()) {
        state.counters["classifier_calls"] = static_cast<double>(classified->calls);
        state.counters["calls_per_snapshot"] =
            static_cast<double>(classified->calls) / static_cast<double>(classified->distinct.size());
    }
}

// The game most hands of the database are, as a classifier pin.
json main_pin(qm::core::Connection& db) {
    const std::string variant =
        db.query_text("SELECT variant FROM hands WHERE family='draw' GROUP BY variant ORDER BY COUNT(*) DESC LIMIT 1")
            .value_or("deuce_triple");
    return qm::holding_composition::pin_for("draw", variant, "legacy." + variant + ".v1");
}

// The matching two-step line with a holding group on the hero's raise: the
// eight labels the hero holds most often among the first snapshots of the
// game.
json held_two_step() {
    qm::core::Connection db(qm::core::file_uri(prior_lines_database(), "mode=ro"),
                            {.read_only = true, .create = false, .uri = true});
    const json pin = main_pin(db);
    std::map<std::string, int> seen;
    auto select = db.prepare(
        "SELECT rd.context,h.family,h.variant,h.ruleset_id FROM stat_research_decisions rd JOIN hands h ON "
        "h.id=rd.hand_row_id WHERE h.variant=?1 AND rd.player=h.hero LIMIT 5000");
    select.bind(1, pin["variant"].get<std::string>());
    while (select.step()) {
        const auto summary = qm::holding_composition::summarize_text(select.column_text(0), select.column_text(1),
                                                                     select.column_text(2), select.column_text(3));
        if (summary.state == "known") ++seen[summary.label];
    }
    std::vector<std::pair<int, std::string>> common;
    for (const auto& [label, count] : seen) common.emplace_back(-count, label);
    std::sort(common.begin(), common.end());
    json buckets = json::array();
    for (std::size_t i = 0; i < common.size() && i < 8; ++i) buckets.push_back(common[i].second);
    json line = two_step_matching();
    line["schema_version"] = 2;
    line["holding_classifier"] = pin;
    line["steps"][1]["holding"] = nullptr;
    line["steps"][0]["holding"] = {
        {"mode", "group"},
        {"holding_group",
         {{"schema_version", 1}, {"name", "Common"}, {"holding_classifier", pin}, {"buckets", buckets}}}};
    return line;
}

// The matching two-step line whose call faces a price the hero is proved to
// have set, from the retained-price ledger.
json priced_two_step() {
    json line = two_step_matching();
    line["schema_version"] = 4;
    line["wager_basis"] = "causal_retained_price_v1";
    line["holding_classifier"] = nullptr;
    line["bindings"][0]["anchor_relation"] = "prior";
    for (json& step : line["steps"]) {
        step["holding"] = nullptr;
        step["occurrence"] = "any";
    }
    return line;
}

// A two-step line with two named opponents: "villain" takes the
// opponent's step; one anchor clause asks for a second, distinct account
// ("other") still live at the anchor.
json bound(json line, std::size_t villain_step) {
    line["schema_version"] = 6;
    line["actor_basis"] = "recorded_actor_v3";
    line["holding_classifier"] = nullptr;
    line["opponent_groups"] = json::array();
    line["bindings"] = {{{"role", "other"}, {"basis", "prior_opponent"}, {"anchor_relation", "prior"}},
                        {{"role", "villain"}, {"basis", "prior_opponent"}, {"anchor_relation", "prior"}}};
    line["steps"][villain_step]["actor"] = "villain";
    for (json& step : line["steps"]) {
        step["holding"] = nullptr;
        step["occurrence"] = "any";
    }
    line["bound_context"] = {{{"at", "anchor"},
                              {"role", "other"},
                              {"presence", "live"},
                              {"action_order", "any"},
                              {"draw_history", nullptr},
                              {"table_opponents", nullptr},
                              {"subject_position", nullptr},
                              {"opponent_position", nullptr},
                              {"relative_position", "any"}}};
    return line;
}

// A bound-opponent line with `round` proved checked through before the
// anchor: every anchor reads the round's stream, roster, checks and money
// ledger.
json checked_through(json line, int round) {
    const json neutral = {{"allowed_actions", nullptr}, {"no_raise", false}};
    line["schema_version"] = 7;
    line["sequence"] = {{"schema_version", 1},
                        {"occurrences", {"any", "any"}},
                        {"gaps", {neutral}},
                        {"anchor_gap", neutral},
                        {"checked_through_rounds", {round}}};
    return line;
}

void BM_TwoStepLine(benchmark::State& state) { count_states(state, two_step()); }
// "villain" raised in round 0 and the hero called.
void BM_TwoStepBoundOpponentsLine(benchmark::State& state) { count_states(state, bound(two_step(), 0)); }
// The mirror the generated histories hold, so that the frontiers are built.
void BM_TwoStepMatchingBoundOpponentsLine(benchmark::State& state) {
    count_states(state, bound(two_step_matching(), 1));
}
// The two-step bound line (the schema-1 two-step line with named opponents)
// with one round checked through: round 1 is closed before most anchors,
// round 3 still open at every one, so its chains are all read.
void BM_TwoStepCheckedThroughLine(benchmark::State& state) {
    count_states(state, checked_through(bound(two_step(), 0), static_cast<int>(state.range(0))));
}
void BM_TwoStepMatchingLine(benchmark::State& state) { count_states(state, two_step_matching()); }
void BM_SixStepAllLaterLine(benchmark::State& state) { count_states(state, six_step()); }
void BM_TwoStepHeldGroupLine(benchmark::State& state) {
    if (!std::filesystem::exists(prior_lines_database())) {
        state.SkipWithError("no kept database");
        return;
    }
    ClassifierCount classified;
    count_states(state, held_two_step(), &classified);
}
void BM_TwoStepPricedFacingLine(benchmark::State& state) { count_states(state, priced_two_step()); }

void BM_SixStepPrefix(benchmark::State& state) {
    json line = truncated(six_step(), static_cast<std::size_t>(state.range(0)));
    if (state.range(0) < 2) line["bindings"] = json::array();  // no opponent step yet
    count_states(state, line);
}
BENCHMARK(BM_SixStepPrefix)->DenseRange(1, 6)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TwoStepLine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TwoStepBoundOpponentsLine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TwoStepMatchingBoundOpponentsLine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TwoStepCheckedThroughLine)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TwoStepMatchingLine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SixStepAllLaterLine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TwoStepHeldGroupLine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TwoStepPricedFacingLine)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
