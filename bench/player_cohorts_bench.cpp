// Cohort discovery and the account-versus-group comparison over the large
// reads database (QM_BENCH_HANDS hands, bench/reads_database.hpp; 500000 is
// the interactive target), read inside one snapshot transaction as a report
// reader reads: a one-condition and a four-condition cohort over the busiest
// exact population, and the busiest account against a group of the next
// three with its first history page. The group lives in a temporary table
// of the reading connection, which shadows the stored one, so no database
// file is written. The database holds few accounts; the figures bound the
// cost of the population scope and one set-based evaluation.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/notes/player_cohorts.hpp"
#include "quill_mark/notes/player_comparison.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace {

using nlohmann::json;

struct Reading {
    qm::core::Connection db = reads_bench::reader(reads_bench::kept_database());
    json population;
    std::string epoch;

    Reading() {
        // The busiest exact population of the pure-draw hands.
        auto busiest = db.prepare(
            "SELECT room,family,variant,ruleset_id,currency,unit_scale,betting FROM hands WHERE family='draw' GROUP BY "
            "room,family,variant,ruleset_id,currency,unit_scale,betting ORDER BY COUNT(*) DESC LIMIT 1");
        busiest.step();
        population = {{"room", busiest.column_text(0)},     {"family", busiest.column_text(1)},
                      {"variant", busiest.column_text(2)},  {"ruleset_id", busiest.column_text(3)},
                      {"currency", busiest.column_text(4)}, {"unit_scale", std::to_string(busiest.column_int64(5))},
                      {"betting", busiest.column_text(6)},  {"game_kind", "cash"}};
        busiest.reset();
        epoch = *db.query_text("SELECT value FROM meta WHERE key='database_epoch'");
        json members = json::array();
        for (int skip = 1; skip <= 3; ++skip) {
            members.push_back({{"room", population["room"]}, {"player", reads_bench::busy_player(skip, reads_bench::kept_database())}});
        }
        const json alias = {{"id", "bench_group"}, {"name", "Group"}, {"kind", "group"}, {"members", members}};
        db.exec("CREATE TEMP TABLE player_aliases AS SELECT * FROM main.player_aliases WHERE 0");
        auto insert = db.prepare(
            "INSERT INTO temp.player_aliases(id, name, data, updated_at, deleted) VALUES ('bench_group','Group',?1,'t',0)");
        insert.bind(1, alias.dump()).run();
        db.exec("BEGIN");
    }
    ~Reading() { db.exec("ROLLBACK"); }

    // The first `count` ordinary participant percentages of the catalogue
    // that apply to pure draw.
    std::vector<json> statistics(std::size_t count) {
        qm::analytics::Analytics engine(db, false);
        std::vector<json> out;
        for (const json& definition : engine.definitions()) {
            if (out.size() == count) break;
            const auto families = qm::statistic_predicates::definition_families(definition);
            if (qm::statistic_expressions::is_expression(definition) || definition.value("unit", "percent") != "percent" ||
                definition.value("source", "participant") != "participant" ||
                std::find(families.begin(), families.end(), "draw") == families.end() ||
                definition["id"] == "observed_hands") {
                continue;
            }
            out.push_back(definition);
        }
        return out;
    }

    json context(json params) const {
        params.update(population);
        params["expected_dataset"] = "user";
        params["expected_database_epoch"] = epoch;
        return params;
    }
};

json condition(const json& definition) {
    return {{"statistic_id", definition["id"]},
            {"version", definition.value("version", 1)},
            {"expected_definition_hash", qm::hud_manifest::canonical_hash(definition)},
            {"min_opportunities", 1},
            {"max_rate_bps", 9000}};
}

void BM_CohortOneCondition(benchmark::State& state) {
    Reading reading;
    json params = reading.context(condition(reading.statistics(1).at(0)));
    for (auto& [key, value] : params.items()) {
        if (!value.is_string()) value = value.dump();
    }
    json preview;
    for (auto _ : state) {
        preview = qm::player_cohorts::PlayerCohorts(reading.db).select(params, "user");
        benchmark::DoNotOptimize(preview);
    }
    state.counters["accounts"] = preview["population"]["candidate_accounts"].get<double>();
    state.counters["player_hands"] = preview["population"]["player_hands"].get<double>();
    state.counters["matched"] = preview["total"].get<double>();
}
BENCHMARK(BM_CohortOneCondition)->Unit(benchmark::kMillisecond);

void BM_CohortFourConditions(benchmark::State& state) {
    Reading reading;
    json conditions = json::array();
    for (const json& definition : reading.statistics(4)) conditions.push_back(condition(definition));
    const json params = reading.context({{"conditions", conditions.dump()}});
    json preview;
    for (auto _ : state) {
        preview = qm::player_cohorts::PlayerCohorts(reading.db).select(params, "user");
        benchmark::DoNotOptimize(preview);
    }
    state.counters["accounts"] = preview["population"]["candidate_accounts"].get<double>();
    state.counters["conditions"] = static_cast<double>(conditions.size());
    state.counters["matched"] = preview["total"].get<double>();
}
BENCHMARK(BM_CohortFourConditions)->Unit(benchmark::kMillisecond);

json comparison_request(Reading& reading) {
    const json vpip = qm::analytics::Analytics(reading.db, false).definition("vpip", 1);
    const auto group = qm::alias_scope::resolve_alias(reading.db, "bench_group");
    return reading.context({{"target_player", reads_bench::busy_player(0, reads_bench::kept_database())},
                            {"statistic_id", "vpip"},
                            {"version", "1"},
                            {"expected_definition_hash", qm::hud_manifest::canonical_hash(vpip)},
                            {"alias_id", "bench_group"},
                            {"alias_revision", group.revision}});
}

void BM_ComparisonHeroAgainstThreeAccounts(benchmark::State& state) {
    Reading reading;
    const json params = comparison_request(reading);
    json report;
    for (auto _ : state) {
        report = qm::player_comparison::PlayerComparison(reading.db).report(params, "user");
        benchmark::DoNotOptimize(report);
    }
    state.counters["target_hands"] = report["target"]["population"]["player_hands"].get<double>();
    state.counters["group_hands"] = report["group"]["population"]["player_hands"].get<double>();
    state.counters["shared"] = report["shared_histories"]["unique_hands"].get<double>();
}
BENCHMARK(BM_ComparisonHeroAgainstThreeAccounts)->Unit(benchmark::kMillisecond);

// The page rebuilds the report (its hash must match) and reads 25 histories.
void BM_ComparisonGroupPage(benchmark::State& state) {
    Reading reading;
    json params = comparison_request(reading);
    const json report = qm::player_comparison::PlayerComparison(reading.db).report(params, "user");
    params.update({{"side", "group"}, {"mode", "opportunities"}, {"expected_comparison_hash", report["comparison_hash"]}});
    json page;
    for (auto _ : state) {
        page = qm::player_comparison::PlayerComparison(reading.db).hands(params, "user");
        benchmark::DoNotOptimize(page);
    }
    state.counters["total"] = page["total"].get<double>();
    state.counters["rows"] = static_cast<double>(page["hands"].size());
}
BENCHMARK(BM_ComparisonGroupPage)->Unit(benchmark::kMillisecond);

}  // namespace
