// One attachment preview of a depth read and of a captured-opponent-group
// read over the generated reads database (QM_BENCH_HANDS hands,
// bench/reads_database.hpp; 500000 is the interactive target), warm, on a
// read-only connection inside one snapshot transaction as a report reader
// reads. The depth statistic and the group alias are written once into the
// database (a marker keeps them), so point QM_BENCH_DB_DIR at a folder of
// your own. The Research question is prepared for the cited hand alone, so
// the figure should not grow with the account's population.

#include <benchmark/benchmark.h>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/conditions/contract_pins.hpp"
#include "quill_mark/notes/note_library.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "tests/support/opponent_group_captures.hpp"
#include "tests/support/raise_statistics.hpp"

namespace {

using nlohmann::json;

struct Question {
    std::string room = "PokerStars";
    std::string player;
    int64_t hand = 0;
    json filters;
    json depth;  // the depth statistic context
    json group;  // a schema-9 selection over the opponent who raised first
};

json statistic(qm::store::Store& store, const std::string& id, const json& filters) {
    return {{"id", id},
            {"version", 1},
            {"definition_hash", qm::hud_manifest::canonical_hash(store.analytics->definition(id, 1))},
            {"filters", filters}};
}

// The latest draw hand in which the busiest account raised first in the
// opening round before another account's betting decision: that account is
// cited, and the group captures the busiest one.
const Question& question() {
    static const Question prepared = [] {
        qm::condition_pins::install();
        qm::prior_lines::install_prior_lines();
        const std::string& file = reads_bench::database();
        Question out;
        const std::string busiest = reads_bench::busy_player(0, file);
        qm::store::Store store(file, nullptr, false);
        if (!store.db->query_text("SELECT value FROM meta WHERE key = 'note_depth_bench'")) {
            store.analytics->save_definition(qm::testing::raise_statistic("bench_deep_raises", true));
            store.analytics->save_definition(qm::testing::raise_statistic("bench_raises", false));
            store.db->exec("INSERT INTO meta(key, value) VALUES ('note_depth_bench', '1')");
        }
        std::string raiser;
        {
            auto pick = store.db->prepare(
                "SELECT d.hand_row_id, o.player, p.variant, p.ruleset_id, p.currency, p.unit_scale, d.player FROM "
                "decision_facts d "
                "JOIN participant_facts p ON p.hand_row_id = d.hand_row_id AND p.player = d.player JOIN decision_facts o "
                "ON o.hand_row_id = d.hand_row_id AND o.player <> d.player AND o.kind = 'raise' AND o.phase = 0 "
                "AND o.event_index < d.event_index WHERE o.player = ?1 AND d.kind <> 'draw' AND p.family = 'draw' "
                "ORDER BY d.hand_row_id DESC, o.event_index LIMIT 1");
            pick.bind(1, busiest);
            if (!pick.step()) throw std::runtime_error("no hand with an earlier opening raise");
            out.hand = pick.column_int64(0);
            raiser = pick.column_text(1);
            out.player = pick.column_text(6);
            out.filters = {{"room", out.room},           {"player", out.player},         {"family", "draw"},
                           {"variant", pick.column_text(2)}, {"ruleset_id", pick.column_text(3)},
                           {"currency", pick.column_text(4)}, {"unit_scale", pick.column_int64(5)}};
        }
        const json alias = qm::testing::group_alias("bench_regs", {{out.room, raiser}});
        qm::testing::save_alias(*store.db, alias);
        out.depth = statistic(store, "bench_deep_raises", out.filters);
        out.group = statistic(store, "bench_raises", out.filters);
        out.group["research"] =
            qm::testing::selection9(qm::testing::opening_raiser_line(qm::testing::capture_of(alias)));
        store.close();
        return out;
    }();
    return prepared;
}

void BM_NoteDepthAttachmentPreview(benchmark::State& state) {
    const Question& q = question();
    auto db = reads_bench::reader(reads_bench::database());
    db.exec("BEGIN");
    const std::string revision = "bench:1:1";
    qm::note_library::NoteLibrary notes(db, {.source_revision = [&] { return revision; }});
    const std::string epoch = *db.query_text("SELECT value FROM meta WHERE key = 'database_epoch'");
    const json receipt = json::parse(notes
                                         .root_depth_context({{"room", q.room},
                                                              {"player", q.player},
                                                              {"statistic", q.depth},
                                                              {"schema_version", 1},
                                                              {"expected_dataset", "user"},
                                                              {"expected_database_epoch", epoch}})
                                         .dump())["root_depth"];
    nlohmann::ordered_json preview;
    for (auto _ : state) {
        preview = notes.resolve_attachment(q.room, q.player, q.hand, nullptr, q.depth, receipt);
        benchmark::DoNotOptimize(preview);
    }
    db.exec("ROLLBACK");
    state.counters["witnesses"] = static_cast<double>(preview["attachment"]["root_depth_witnesses"].size());
    state.counters["hands_in_db"] = static_cast<double>(db.query_int64("SELECT COUNT(*) FROM hands").value_or(0));
}
BENCHMARK(BM_NoteDepthAttachmentPreview)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_NoteGroupAttachmentPreview(benchmark::State& state) {
    const Question& q = question();
    auto db = reads_bench::reader(reads_bench::database());
    db.exec("BEGIN");
    qm::note_library::NoteLibrary notes(db);
    bool admitted = true;
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(notes.resolve_attachment(q.room, q.player, q.hand, nullptr, q.group));
        } catch (const qm::note_library::NoteLibraryConflict&) {
            // Measured all the same: the question is prepared and read.
            admitted = false;
        }
    }
    db.exec("ROLLBACK");
    state.counters["admitted"] = admitted ? 1 : 0;
    state.counters["hands_in_db"] = static_cast<double>(db.query_int64("SELECT COUNT(*) FROM hands").value_or(0));
}
BENCHMARK(BM_NoteGroupAttachmentPreview)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
