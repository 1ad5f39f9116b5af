// Saved Research record reads: one stored revision of two cards, each a
// frozen group with the largest roster an alias may hold (1,000 accounts),
// read back and validated in full (strict JSON, record hash, each card's
// definition, roster, question and presentation), as a library page does
// for each of its at most 20 entries. Prints the record's bytes.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/store/store.hpp"

namespace {

using nlohmann::json;
namespace wb = qm::research_workbooks;

constexpr const char* ID = "workbook_0123456789abcdef0123456789abcdef";

json draft(const json& group, const json& members, const json& vpip) {
    return {{"key", "a"},
            {"label", "Regulars opening"},
            {"definition", {{"id", "vpip"}, {"version", 1}, {"definition_hash", qm::hud_manifest::canonical_hash(vpip)}}},
            {"population",
             {{"kind", "group"},
              {"alias_id", "regs"},
              {"alias_revision", group["revision"]},
              {"membership_hash", qm::hud_manifest::canonical_hash({{"members", members}})}}},
            {"presentation", {{"metric", "observations"}, {"dimension", "holding"}, {"group_limit", 10}, {"samples_mode", "hits"}}},
            {"filters", qm::query_filters::QueryFilters::parse(json{{"room", "Club"},
                                                                {"family", "draw"},
                                                                {"variant", "deuce_triple"},
                                                                {"ruleset_id", "legacy.deuce_triple.v1"},
                                                                {"currency", "USD"},
                                                                {"unit_scale", 100},
                                                                {"betting", "limit"},
                                                                {"game_kind", "cash"}})
                            .to_json()},
            {"controls",
             {{"round", nullptr}, {"facing", "any"}, {"decision", "all"}, {"opponent", "any"},
              {"population", "opportunities"}, {"opponent_basis", "aggressor"}}},
            {"prior_line", nullptr},
            {"constraints", json::array()},
            {"holding_basis", "before_decision"},
            {"numeric_constraints", json::array()},
            {"retrospective_selection", nullptr}};
}

void BM_ReadLargestRosterRecord(benchmark::State& state) {
    qm::sidecars::register_sidecars();
    wb::register_storage();
    std::string folder = (std::filesystem::temp_directory_path() / "quillmark-workbook-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    {
        qm::store::Store store(folder + "/hands.sqlite3", nullptr, false);
        json members = json::array();
        for (int i = 0; i < 1000; ++i) {
            char player[16];
            std::snprintf(player, sizeof player, "player%04d", i);
            members.push_back({{"room", "Club"}, {"player", player}});
        }
        const json group = store.save_alias({{"id", "regs"}, {"name", "Regulars"}, {"kind", "group"}, {"members", members}});
        wb::Cards cards(*store.db, *store.analytics);
        const json a = cards.hydrate(draft(group, members, store.analytics->definition("vpip", 1)));
        json b = a;
        b["key"] = "b";
        b["label"] = "Regulars second look";
        b["question_hash"] = wb::question_hash(b);
        json record = {{"schema_version", 1},
                       {"id", ID},
                       {"version", 1},
                       {"name", "Regulars"},
                       {"context", {{"dataset", "user"}, {"database_epoch", store.database_epoch}}},
                       {"cards", json::array({a, b})},
                       {"created_at", "2026-01-02T03:04:05+00:00"},
                       {"updated_at", "2026-01-02T03:04:05+00:00"},
                       {"deleted", false}};
        record["record_hash"] = wb::record_hash(record);
        const std::string body = wb::body_text(record);
        {
            auto insert = store.db->prepare(
                "INSERT INTO research_workbook_revisions VALUES (?1, 1, 'Regulars', 'regulars', ?2, 0, "
                "'2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00')");
            insert.bind(1, ID).bind(2, body).run();
        }
        for (auto _ : state) {
            benchmark::DoNotOptimize(cards.read(ID));
        }
        state.counters["record_bytes"] = static_cast<double>(body.size());
        state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
        store.close();
    }
    std::filesystem::remove_all(folder);
}

BENCHMARK(BM_ReadLargestRosterRecord)->Unit(benchmark::kMillisecond);

}  // namespace
