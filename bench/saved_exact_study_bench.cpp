// A saved exact study over the large read database (reads_database.hpp):
// vpip for the hero rooted at the positional profile of the hero's busiest
// exact game. Arg 0 is the root report alone (the research request the
// study rebuilds), arg 1 the whole study run (stored validation, the
// re-hydration with its dry admission, the token and the root report), and
// arg 2 the publication check, which re-reads generations, the frozen
// identity and the pinned definition only. A finished kept database in
// QM_BENCH_DB_DIR is only read.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/research/research_routes.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/research/saved_exact_studies.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

void BM_SavedExactStudy(benchmark::State& state) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    db.exec("BEGIN");
    const std::string source = "bench";
    qm::report_service::ReportService service(db, {.source_revision = source});
    const json game = reads_bench::hero_game(db);
    const json population = {{"kind", "account"}, {"room", game.value("room", "")}, {"player", "Hero"}};
    const json statistic = {{"id", "vpip"},
                            {"version", 1},
                            {"definition_hash", qm::hud_manifest::canonical_hash(service.analytics().definition("vpip", 1))}};
    const json filters = qm::profile_statistic_breakdown::request(
        {{"schema_version", 1}, {"filters", game}, {"population", population}, {"statistic", statistic},
         {"dimension", "position_vs_opponent"}, {"selection", nullptr}, {"expected_dataset", "user"},
         {"expected_database_epoch", qm::migrations::meta_value(db, "database_epoch").value_or("")},
         {"expected_source_revision", nullptr}});
    const json draft = {{"key", "a"},
                        {"label", "Hero by position"},
                        {"study_recipe",
                         {{"kind", "research"},
                          {"schema_version", 1},
                          {"panel", "actions"},
                          {"root",
                           {{"kind", "profile"},
                            {"selection",
                             {{"schema_version", 1}, {"filters", filters}, {"population", population},
                              {"statistic", statistic}, {"dimension", "position_vs_opponent"}, {"bucket", nullptr}}}}},
                          {"controls", json::object()},
                          {"response_branch", nullptr}}}};
    qm::research_workbooks::Cards cards(db, service.analytics());
    const json card = cards.hydrate(draft);
    const json body = {{"expected_source_revision", source}, {"expected_generation", nullptr}, {"selection", nullptr}};
    const ordered_json first = qm::saved_exact_studies::execute(service, card, body);
    const json root_request = first["execution"]["root_request"];
    for (auto _ : state) {
        if (state.range(0) == 0) {
            benchmark::DoNotOptimize(qm::research_routes::stat_research(service, root_request));
        } else if (state.range(0) == 1) {
            benchmark::DoNotOptimize(qm::saved_exact_studies::execute(service, card, body));
        } else {
            qm::saved_exact_studies::assert_publication(db, first);
        }
    }
    state.counters["opportunities"] = first["study"]["counts"].value("opportunities", 0.0);
    db.exec("COMMIT");
}

}  // namespace

BENCHMARK(BM_SavedExactStudy)->ArgName("step")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();
