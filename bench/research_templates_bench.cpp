// The prepared-template catalogue at its widest: schema 6 for 2–7 Triple
// Draw, 23 listed templates whose 46 cards each load, check and hash their
// pinned statistic and normalise their earlier line, on an empty store (the
// catalogue reads definitions only, never hands). Prints the templates and
// cards listed and the answer's bytes.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/research/research_templates.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/store/store.hpp"

namespace {

using nlohmann::json;

void BM_WidestCatalogue(benchmark::State& state) {
    qm::sidecars::register_sidecars();
    qm::research_workbooks::register_storage();
    std::string folder = (std::filesystem::temp_directory_path() / "quillmark-templates-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    {
        qm::store::Store store(folder + "/hands.sqlite3", nullptr, false);
        qm::research_templates::ResearchTemplates templates(*store.db, *store.analytics, [] {});
        const json params = {{"family", "draw"},
                             {"variant", "deuce_triple"},
                             {"ruleset_id", "legacy.deuce_triple.v1"},
                             {"schema_version", "6"},
                             {"expected_dataset", "user"},
                             {"expected_database_epoch", store.database_epoch}};
        json answer;
        for (auto _ : state) {
            answer = templates.catalog(params, "user", "revision-1");
            benchmark::DoNotOptimize(answer);
        }
        std::size_t cards = 0;
        for (const json& entry : answer["templates"]) cards += entry["cards"].size();
        state.counters["templates"] = static_cast<double>(answer["templates"].size());
        state.counters["cards"] = static_cast<double>(cards);
        state.counters["answer_bytes"] = static_cast<double>(answer.dump().size());
        store.close();
    }
    std::filesystem::remove_all(folder);
}

BENCHMARK(BM_WidestCatalogue)->Unit(benchmark::kMillisecond);

}  // namespace
