// The two-population research comparison and the profile comparison over
// the large read database (reads_database.hpp): vpip for the hero against a
// group of the other accounts of his busiest exact draw game (up to ten),
// as the report, a page of the group side, and the hero's positional vpip
// profile against the same group. The group is saved in a temporary table
// that shadows the saved aliases, so a kept database is only read.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "bench/statement_profile.hpp"
#include "quill_mark/hud/saved_aliases.hpp"
#include "quill_mark/research/held_population.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/profile_comparison.hpp"
#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/research/research_comparison.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace {

using nlohmann::json;

constexpr const char* REVISION = "bench";

struct Setup {
    json filters;
    json group;  // {kind "group", alias_id, alias_revision}
    std::string epoch;
    std::string digest;
    int64_t members = 0;
};

// The hero's busiest exact game and its ten busiest other accounts, saved
// as a group in a temporary alias table.
Setup setup(qm::core::Connection& db) {
    Setup out;
    auto game = db.prepare(
        "SELECT p.room,p.variant,p.ruleset_id,p.currency,p.unit_scale,p.betting,g.game_kind FROM participant_facts p "
        "JOIN hand_game_context g ON g.hand_row_id=p.hand_row_id WHERE p.player='Hero' AND p.family='draw' GROUP BY "
        "1,2,3,4,5,6,7 ORDER BY COUNT(*) DESC LIMIT 1");
    if (!game.step()) return out;
    out.filters = {{"room", game.column_text(0)},     {"family", "draw"},
                   {"variant", game.column_text(1)},  {"ruleset_id", game.column_text(2)},
                   {"currency", game.column_text(3)}, {"unit_scale", game.column_int64(4)},
                   {"betting", game.column_text(5)},  {"game_kind", game.column_text(6)}};
    auto others = db.prepare(
        "SELECT player FROM participant_facts WHERE room=?1 AND variant=?2 AND ruleset_id=?3 AND player<>'Hero' "
        "GROUP BY player ORDER BY COUNT(*) DESC,player LIMIT 10");
    others.bind(1, out.filters["room"].get<std::string>());
    others.bind(2, out.filters["variant"].get<std::string>());
    others.bind(3, out.filters["ruleset_id"].get<std::string>());
    json members = json::array();
    while (others.step()) members.push_back({{"room", out.filters["room"]}, {"player", others.column_text(0)}});
    out.members = static_cast<int64_t>(members.size());
    const auto layout = db.query_text("SELECT sql FROM sqlite_master WHERE type='table' AND name='player_aliases'");
    std::string temporary = layout.value_or("");
    temporary.replace(0, std::string("CREATE TABLE").size(), "CREATE TEMP TABLE");
    db.exec(temporary);
    qm::saved_aliases::save_alias(db, {{"id", "others"}, {"name", "Others"}, {"kind", "group"}, {"members", members}},
                                  "2026-01-01T00:00:00Z");
    out.group = {{"kind", "group"},
                 {"alias_id", "others"},
                 {"alias_revision", qm::alias_scope::read_alias(db, "others")["revision"]}};
    out.epoch = qm::migrations::meta_value(db, "database_epoch").value_or("");
    out.digest = qm::hud_manifest::canonical_hash(qm::analytics::Analytics(db).definition("vpip", 1));
    return out;
}

json comparison_body(const Setup& s) {
    return {{"left", {{"kind", "account"}, {"room", s.filters["room"]}, {"player", "Hero"}}},
            {"right", s.group},
            {"question",
             {{"filters", s.filters},
              {"version", 1},
              {"controls",
               {{"round", nullptr}, {"facing", "any"}, {"decision", "all"}, {"opponent", "any"},
                {"population", "opportunities"}, {"opponent_basis", "aggressor"}}},
              {"prior_line", nullptr},
              {"constraints", nullptr},
              {"statistic_id", "vpip"},
              {"holding_basis", "before_decision"},
              {"numeric_constraints", nullptr},
              {"retrospective_selection", nullptr},
              {"expected_definition_hash", s.digest}}},
            {"presentation", {{"row_limit", 24}, {"action_limit", 8}, {"cashflow_limit", 100}}},
            {"overlap_policy", "retain"},
            {"schema_version", 1},
            {"expected_dataset", "user"},
            {"expected_database_epoch", s.epoch}};
}

// `state.range(0)` 0: the report; 1: a 25-hand page of the group side; 2:
// the report on the shown-unchanged basis (the first-draw aggression
// frequency over betting decisions); 3: the page of 1 with every statement
// evaluating the side's population again (the road before it was kept); 4:
// the report of 0 with each side's coverage counting over whole raw anchor
// rows (the road before they were narrowed).
void BM_ResearchComparison(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    const Setup s = setup(db);
    db.exec("BEGIN");
    json body = comparison_body(s);
    if (state.range(0) == 2) {
        // A decision percentage: the shown basis takes no opening statistic.
        const std::string id = "aggression_frequency_draw_1";
        body["question"].update(
            {{"statistic_id", id},
             {"expected_definition_hash", qm::hud_manifest::canonical_hash(qm::analytics::Analytics(db).definition(id, 1))},
             {"holding_basis", "later_reveal_unchanged"}});
        body["question"]["controls"]["decision"] = "betting";
    }
    json out;
    const bool page = state.range(0) == 1 || state.range(0) == 3;
    std::optional<qm::held_population::RecomputeEveryStatement> recompute;
    if (state.range(0) == 3 || state.range(0) == 4) recompute.emplace();
    if (page) {
        qm::research_comparison::ResearchComparison comparison(db, [] {});
        const json report = json(comparison.report(body, "user", std::string(REVISION)));
        body.update({{"expected_source_revision", REVISION},
                     {"expected_comparison_hash", report["comparison_hash"]},
                     {"limit", 25},
                     {"offset", 0},
                     {"selection", {{"side", "right"}, {"mode", "opportunities"}, {"cell", nullptr}}}});
    }
    statement_profile::StatementProfile profile(db, "comparison " + std::to_string(state.range(0)));
    for (auto _ : state) {
        qm::research_comparison::ResearchComparison comparison(db, [] {});
        out = json(page ? comparison.hands(body, "user", std::string(REVISION))
                                       : comparison.report(body, "user", std::string(REVISION)));
        benchmark::DoNotOptimize(out);
    }
    state.counters["members"] = static_cast<double>(s.members);
    if (!page) {
        state.counters["left"] = out["sides"]["left"]["totals"].value("opportunities", 0.0);
        state.counters["right"] = out["sides"]["right"]["totals"].value("opportunities", 0.0);
        // The one-statement coverage applies only when no anchor is missing.
        for (const char* side : {"left", "right"}) {
            const json& matrix = out["sides"][side];
            state.counters[std::string(side) + "_missing_anchors"] =
                matrix["totals"].value("missing_anchor_opportunities", 0.0);
            state.counters[std::string(side) + "_base_minus_research"] =
                matrix["totals"].value("base_opportunities", 0.0) - matrix["totals"].value("opportunities", 0.0);
        }
    } else {
        state.counters["total"] = out.value("total", 0.0);
    }
    db.exec("COMMIT");
}

// `state.range(0)` 0: as answered; 1: every statement evaluating each
// side's positional chain again (the road before a side was kept).
void BM_ProfileComparison(benchmark::State& state) {
    std::optional<qm::held_population::RecomputeEveryStatement> recompute;
    if (state.range(0) == 1) recompute.emplace();
    auto db = reads_bench::reader(reads_bench::kept_database());
    const Setup s = setup(db);
    db.exec("BEGIN");
    qm::report_service::ReportService service(db, {.source_revision = std::string(REVISION)});
    json filters = s.filters;
    for (const char* key : {"room", "betting", "game_kind"}) filters.erase(key);
    const json breakdown = qm::profile_statistic_breakdown::detail(
        service, {{"schema_version", 1},
                  {"filters", filters},
                  {"population", {{"kind", "account"}, {"room", s.filters["room"]}, {"player", "Hero"}}},
                  {"statistic", {{"id", "vpip"}, {"version", 1}, {"definition_hash", s.digest}}},
                  {"dimension", "position"},
                  {"selection", nullptr},
                  {"expected_dataset", "user"},
                  {"expected_database_epoch", s.epoch},
                  {"expected_source_revision", nullptr}});
    const json pin = {{"schema_version", breakdown["schema_version"]},
                      {"filters", breakdown["filters"]},
                      {"population", breakdown["population"]},
                      {"statistic", breakdown["statistic"]},
                      {"dimension", breakdown["dimension"]},
                      {"bucket", nullptr},
                      {"expected_dataset", breakdown["dataset"]},
                      {"expected_database_epoch", breakdown["database_epoch"]},
                      {"expected_source_revision", breakdown["source_revision"]}};
    const json body = {{"schema_version", 2},
                       {"profile_selection", pin},
                       {"expected_dataset", "user"},
                       {"expected_database_epoch", s.epoch},
                       {"expected_source_revision", REVISION},
                       {"group", {{"alias_id", "others"}, {"alias_revision", s.group["alias_revision"]}}},
                       {"exclude_profile_members", false}};
    json out;
    statement_profile::StatementProfile profile(db, "profile comparison");
    for (auto _ : state) {
        out = qm::profile_comparison::report(service, body);
        benchmark::DoNotOptimize(out);
    }
    state.counters["members"] = static_cast<double>(s.members);
    db.exec("COMMIT");
}

}  // namespace

BENCHMARK(BM_ResearchComparison)->ArgName("answer")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)
    ->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ProfileComparison)->ArgName("recomputed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->MeasureProcessCPUTime()->UseRealTime();
