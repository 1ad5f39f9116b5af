// Cohort discovery and the account-versus-group comparison over the large
// reads database (QM_BENCH_HANDS hands, bench/reads_database.hpp; 500000 is
// the interactive target), read inside one snapshot transaction as a report
// reader reads: a one-condition and a four-condition cohort over the busiest
// exact population, and the busiest account against a group of the next
// three with its first history page. The group lives in a temporary table
// of the reading connection, which shadows the stored one, so no database
// file is written. The database holds twelve accounts, so the cases of up to
// and over 1000 accounts read one copy whose facts split each account by
// hand row id: 83 accounts per account in deuce triple draw (996 in its
// busiest population), 90 in the other games (1080, past the cap). The copy
// goes to QM_BENCH_COPY_DIR (default: beside the kept database); its
// triggers are dropped first, so the split leaves the side tables as they
// were.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "bench/statement_profile.hpp"
#include "quill_mark/notes/player_cohorts.hpp"
#include "quill_mark/notes/player_comparison.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace {

using nlohmann::json;

// The copy of the kept database with its accounts split, made once.
std::string split_database() {
    const std::string source = reads_bench::kept_database();
    const char* given = std::getenv("QM_BENCH_COPY_DIR");
    const std::filesystem::path folder = given ? std::filesystem::path(given) : std::filesystem::path(source).parent_path();
    const std::string file =
        (folder / ("quillmark-reads-" + std::to_string(reads_bench::HANDS) + "-cohort-split.sqlite3")).string();
    constexpr const char* MARKER = "deuce_triple 83, other 90";
    if (std::filesystem::exists(file)) {
        qm::core::Connection db(file);
        if (db.query_text("SELECT value FROM meta WHERE key='cohort_bench_split'") == MARKER) return file;
    }
    reads_bench::remove_database(file);
    std::filesystem::copy_file(source, file);
    if (std::filesystem::exists(source + "-wal")) std::filesystem::copy_file(source + "-wal", file + "-wal");
    qm::core::Connection db(file);
    // A throwaway copy: no journal, so the split needs no second copy's room.
    db.exec("PRAGMA journal_mode=DELETE");
    db.exec("PRAGMA journal_mode=OFF");
    db.exec("PRAGMA synchronous=OFF");
    std::vector<std::string> triggers;
    auto list = db.prepare("SELECT name FROM sqlite_master WHERE type='trigger'");
    while (list.step()) triggers.push_back(list.column_text(0));
    list.reset();
    db.exec("BEGIN");
    for (const auto& name : triggers) db.exec("DROP TRIGGER \"" + name + "\"");
    db.exec("UPDATE participant_facts SET player=player||'~'||(hand_row_id%(CASE WHEN variant='deuce_triple' THEN 83 "
            "ELSE 90 END))");
    db.exec("UPDATE decision_facts SET player=player||'~'||(hand_row_id%(SELECT CASE WHEN h.variant='deuce_triple' "
            "THEN 83 ELSE 90 END FROM hands h WHERE h.id=decision_facts.hand_row_id))");
    db.exec(std::string("INSERT OR REPLACE INTO meta(key, value) VALUES ('cohort_bench_split', '") + MARKER + "')");
    db.exec("COMMIT");
    return file;
}

struct Reading {
    // `variant` empty: the busiest exact pure-draw population of all.
    explicit Reading(const std::string& file, const std::string& variant = "") : db(reads_bench::reader(file)) {
        open(variant);
    }
    Reading() : db(reads_bench::reader(reads_bench::kept_database())) { open(""); }

    qm::core::Connection db;
    json population;
    std::string epoch;

    void open(const std::string& variant) {
        // The busiest exact population of the pure-draw hands.
        auto busiest = db.prepare(
            "SELECT h.room,h.family,h.variant,h.ruleset_id,h.currency,h.unit_scale,s.betting FROM hands h JOIN "
            "hand_summaries s ON s.hand_row_id=h.id WHERE h.family='draw' AND (?1='' OR h.variant=?1) GROUP BY "
            "1,2,3,4,5,6,7 ORDER BY COUNT(*) DESC LIMIT 1");
        busiest.bind(1, variant);
        busiest.step();
        population = {{"room", busiest.column_text(0)},     {"family", busiest.column_text(1)},
                      {"variant", busiest.column_text(2)},  {"ruleset_id", busiest.column_text(3)},
                      {"currency", busiest.column_text(4)}, {"unit_scale", std::to_string(busiest.column_int64(5))},
                      {"betting", busiest.column_text(6)},  {"game_kind", "cash"}};
        busiest.reset();
        epoch = *db.query_text("SELECT value FROM meta WHERE key='database_epoch'");
        json members = json::array();
        for (int skip = 1; skip <= 3; ++skip) {
            members.push_back(
                {{"room", population["room"]}, {"player", reads_bench::busy_player(skip, reads_bench::kept_database())}});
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

// The preview of `params`, selected once per iteration, with its counters.
void select(benchmark::State& state, Reading& reading, const json& params, const char* title) {
    json preview;
    statement_profile::StatementProfile profile(reading.db, title);
    for (auto _ : state) {
        preview = qm::player_cohorts::PlayerCohorts(reading.db).select(params, "user");
        benchmark::DoNotOptimize(preview);
    }
    if (const char* file = std::getenv("QM_COHORT_ANSWERS")) {
        std::ofstream(std::string(file) + "." + title + "." + std::to_string(state.range(0))) << preview.dump() << "\n";
    }
    state.counters["accounts"] = preview["population"]["candidate_accounts"].get<double>();
    state.counters["player_hands"] = preview["population"]["player_hands"].get<double>();
    state.counters["matched"] = preview["total"].is_null() ? -1.0 : preview["total"].get<double>();
    state.SetLabel(preview["state"].get<std::string>());
}

// `state.range(0)`: 0 for the kept database; 1 for the split copy's busiest
// population (996 accounts); 2 for its busiest ace-to-five triple draw
// population (1080 accounts, past the cap).
Reading reading_of(const benchmark::State& state) {
    if (state.range(0) == 0) return Reading();
    return Reading(split_database(), state.range(0) == 1 ? "" : "ace_triple");
}

void BM_CohortOneCondition(benchmark::State& state) {
    Reading reading = reading_of(state);
    json params = reading.context(condition(reading.statistics(1).at(0)));
    // As a query sends them: every value text.
    for (auto& [key, value] : params.items()) {
        if (!value.is_string()) value = value.dump();
    }
    select(state, reading, params, __func__);
}
BENCHMARK(BM_CohortOneCondition)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_CohortFourConditions(benchmark::State& state) {
    Reading reading = reading_of(state);
    json conditions = json::array();
    for (const json& definition : reading.statistics(4)) conditions.push_back(condition(definition));
    state.counters["conditions"] = static_cast<double>(conditions.size());
    select(state, reading, reading.context({{"conditions", conditions.dump()}}), __func__);
}
BENCHMARK(BM_CohortFourConditions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
    statement_profile::StatementProfile profile(reading.db, __func__);
    for (auto _ : state) {
        report = qm::player_comparison::PlayerComparison(reading.db).report(params, "user");
        benchmark::DoNotOptimize(report);
    }
    state.counters["target_hands"] = report["target"]["population"]["player_hands"].get<double>();
    state.counters["group_hands"] = report["group"]["population"]["player_hands"].get<double>();
    state.counters["shared"] = report["shared_histories"]["unique_hands"].get<double>();
}
BENCHMARK(BM_ComparisonHeroAgainstThreeAccounts)->Unit(benchmark::kMillisecond);

// A page must bring its report's hash. Argument 0: the page rebuilds the
// report to check it (a page whose report this reader did not keep);
// 1: the report was read through the same memo at the same revision, so the
// page takes it from there.
void BM_ComparisonGroupPage(benchmark::State& state) {
    Reading reading;
    json params = comparison_request(reading);
    qm::player_comparison::ReportMemo memo;
    const bool kept = state.range(0) == 1;
    // The reading transaction never moves, so one revision text stands for it.
    const auto comparison = [&] {
        auto made = std::make_unique<qm::player_comparison::PlayerComparison>(reading.db);
        if (kept) made->remember(memo, "bench");
        return made;
    };
    const json report = comparison()->report(params, "user");
    params.update({{"side", "group"}, {"mode", "opportunities"}, {"expected_comparison_hash", report["comparison_hash"]}});
    json page;
    statement_profile::StatementProfile profile(reading.db, __func__);
    for (auto _ : state) {
        page = comparison()->hands(params, "user");
        benchmark::DoNotOptimize(page);
    }
    if (const char* file = std::getenv("QM_COMPARISON_ANSWERS")) {
        std::ofstream(std::string(file) + (kept ? ".kept" : ".rebuilt")) << report.dump() << "\n" << page.dump() << "\n";
    }
    state.counters["total"] = page["total"].get<double>();
    state.counters["rows"] = static_cast<double>(page["hands"].size());
}
BENCHMARK(BM_ComparisonGroupPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
