// What keeping the per-account statistic counts current costs an import,
// per kind of counted statistic. A fresh store gets QM_BENCH_HANDS
// (default 5,000) generated pasted hands in pastes of 1,000 (the paste
// road: records prepared on up to 8 workers). Every counted statistic is
// current before the paste before last, which adds its hands to them; the
// last paste finds them stale and counts nothing, so its CPU per hand (the
// whole process, workers included) is the reference. Each benchmark then
// counts the last paste's hands (`ImportCounts::add`, in a savepoint rolled
// back) for one kind alone: participant statistics that read stored fields
// only, participant statistics that read fields derived from the decisions
// (openings, blind defence, limps, cold calls), decision statistics that
// read no source event, the post-draw lines (decision statistics that read
// the stored source events), and every counted statistic.
// `share_of_import` is the counting CPU over the reference paste's.
// `BM_AddMoneySums` does the same for the per-account money sums,
// `BM_AddInventorySums` for the stakes inventory's hand counts,
// `BM_AddAccountStakesSums` for the money sums by stakes.
// `BM_ParticipantIndexEntries` writes the last paste's participant rows
// again with and without one read index of theirs (argument: 0 the account's
// time-ordered entries, 1 the family's game fields in hand order, 2 the
// hand-ordered money entries, 3 a game population's hand-ordered entries,
// 4 the triggers that keep the narrow cashflow rows; each write in a savepoint
// rolled back); the difference is what that index costs a paste.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/database_files.hpp"
#include "bench/process_cpu.hpp"
#include "bench/stars_generator.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/storage/queries/participant_cashflow_reads.hpp"
#include "quill_mark/statistics/account_counts.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_source_events.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/storage/account_money.hpp"
#include "quill_mark/storage/schema/account_counts_schema.hpp"
#include "quill_mark/store/store.hpp"

namespace {

using nlohmann::json;

constexpr int COUNTS_PASTE = 1000;

enum Kind : int64_t { STORED = 0, DECISION = 1, EVERY = 2, DERIVED = 3, LINES = 4 };

Kind kind_of(qm::analytics::Analytics& engine, const json& definition) {
    if (definition.value("source", std::string("participant")) == "decision") {
        const auto query = qm::statistic_evaluation::evaluation_query(engine, definition,
                                                                      qm::query_filters::QueryFilters::parse(nullptr));
        return qm::statistic_source_events::reads_source_events(query.sql) ? LINES : DECISION;
    }
    std::set<std::string> fields = qm::scope_compiler::referenced_fields(definition["opportunity"]);
    fields.merge(qm::scope_compiler::referenced_fields(definition["hit"]));
    for (const auto& [field, sql] : qm::statistic_catalogue::registries().derived_columns)
        if (fields.contains(field)) return DERIVED;
    return STORED;
}

struct Fixture {
    ~Fixture() {
        store.reset();
        if (!path.empty()) bench_files::remove_database(path);
    }
    std::string path;
    std::unique_ptr<qm::store::Store> store;
    std::vector<int64_t> last_paste;
    int64_t written = 0;
    // Import CPU per hand of the whole process (the paste's workers
    // included) and of the importing thread, with and without counting.
    double counted_process = 0, counted_thread = 0, plain_process = 0, plain_thread = 0;
    std::vector<json> definitions;
};

Fixture& fixture() {
    static Fixture out;
    if (!out.store) {
        qm::sidecars::register_sidecars();
        const char* size = std::getenv("QM_BENCH_HANDS");
        const int hands = std::max(2 * COUNTS_PASTE, size ? std::atoi(size) / COUNTS_PASTE * COUNTS_PASTE : 5000);
        out.path = (std::filesystem::temp_directory_path() /
                    ("quillmark-import-counts-bench-" + std::to_string(::getpid()) + ".sqlite3"))
                       .string();
        bench_files::remove_database(out.path);
        out.store = std::make_unique<qm::store::Store>(out.path, nullptr, false);
        const auto texts = stars_bench::pasted_batches(hands, COUNTS_PASTE, 8788, 98000000000);
        for (size_t i = 0; i + 2 < texts.size(); ++i) out.store->import_text(texts[i], "bench.txt");
        auto& db = *out.store->db;
        {
            qm::analytics::Analytics engine(db, false);
            qm::account_counts::recount_stale(engine);
            out.definitions = qm::account_counts::counted_definitions(engine);
        }
        // The paste before last adds its hands to every counted statistic and
        // the money sums; the last finds them all stale and counts nothing.
        const auto paste = [&](const std::string& text, double& process, double& thread) {
            const double process_before = bench_cpu::process_seconds();
            const double thread_before = bench_cpu::thread_seconds();
            const auto result = out.store->import_text(text, "bench.txt");
            process = (bench_cpu::process_seconds() - process_before) / static_cast<double>(result.imported);
            thread = (bench_cpu::thread_seconds() - thread_before) / static_cast<double>(result.imported);
        };
        paste(texts[texts.size() - 2], out.counted_process, out.counted_thread);
        db.exec("UPDATE account_statistic_counted SET generation=-1");
        db.exec("UPDATE account_money_counted SET generation=-1");
        const int64_t before = db.query_int64("SELECT COALESCE(MAX(id),0) FROM hands").value_or(0);
        paste(texts.back(), out.plain_process, out.plain_thread);
        auto select = db.prepare("SELECT id FROM hands WHERE id>? ORDER BY id");
        select.bind(1, before);
        while (select.step()) out.last_paste.push_back(select.column_int64(0));
        out.written = qm::account_counts_schema::written_rows(db, json(out.last_paste).dump());
    }
    return out;
}

// Puts the chosen statistics back to the generation before the last paste,
// so that `add` counts its hands for them alone.
void rewind(qm::core::Connection& db, const std::vector<json>& chosen, int64_t generation) {
    db.exec("UPDATE account_statistic_counted SET generation=-1");
    auto update = db.prepare("UPDATE account_statistic_counted SET generation=? WHERE definition_id=? AND "
                             "definition_version=?");
    for (const auto& definition : chosen) {
        update.reset();
        update.bind(1, generation)
            .bind(2, definition["id"].get<std::string>())
            .bind(3, definition["version"].get<int64_t>());
        update.run();
    }
}

void BM_CountImportedHands(benchmark::State& state) {
    Fixture& f = fixture();
    auto& db = *f.store->db;
    const Kind kind = static_cast<Kind>(state.range(0));
    qm::analytics::Analytics engine(db, false);
    std::vector<json> chosen;
    for (const auto& definition : f.definitions) {
        if (kind == EVERY || kind_of(engine, definition) == kind) chosen.push_back(definition);
    }
    qm::account_counts::ImportCounts counts(engine);
    const int64_t generation = qm::account_counts_schema::generation(db).value_or(0);
    const auto counted = [&] {
        db.exec("SAVEPOINT counts_bench");
        rewind(db, chosen, generation - f.written);
        const double before = bench_cpu::thread_seconds();
        const int64_t advanced = counts.add(f.last_paste);
        const double spent = bench_cpu::thread_seconds() - before;
        db.exec("ROLLBACK TO counts_bench");
        db.exec("RELEASE counts_bench");
        return std::pair{advanced, spent};
    };
    // The first run prepares the grouped statements, as an import session's
    // first paste does.
    int64_t advanced = counted().first;
    double cpu = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto [made, spent] = counted();
        advanced = made;
        cpu += spent;
        ++runs;
    }
    const double per_hand = runs ? cpu / static_cast<double>(runs) / static_cast<double>(f.last_paste.size()) : 0;
    state.counters["statistics"] = static_cast<double>(chosen.size());
    state.counters["advanced"] = static_cast<double>(advanced);
    state.counters["hands"] = static_cast<double>(f.last_paste.size());
    state.counters["count_cpu_us_per_hand"] = per_hand * 1e6;
    state.counters["import_cpu_us_per_hand"] = f.plain_process * 1e6;
    state.counters["importer_cpu_us_per_hand"] = f.plain_thread * 1e6;
    state.counters["import_counting_cpu_us_per_hand"] = f.counted_process * 1e6;
    state.counters["share_of_import"] = f.plain_process > 0 ? per_hand / f.plain_process : 0;
}

BENCHMARK(BM_CountImportedHands)
    ->ArgName("kind")
    ->Arg(STORED)
    ->Arg(DERIVED)
    ->Arg(DECISION)
    ->Arg(LINES)
    ->Arg(EVERY)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The CPU of `add` over the last paste's hands, `rewind` first marking the
// sums as they stood before that paste (each run in a savepoint rolled back).
void time_add(benchmark::State& state, Fixture& f, const std::function<void()>& rewind,
              const std::function<bool()>& add, const char* table) {
    auto& db = *f.store->db;
    const auto added = [&] {
        db.exec("SAVEPOINT sums_bench");
        rewind();
        const double before = bench_cpu::thread_seconds();
        const bool advanced = add();
        const double spent = bench_cpu::thread_seconds() - before;
        db.exec("ROLLBACK TO sums_bench");
        db.exec("RELEASE sums_bench");
        return std::pair{advanced, spent};
    };
    bool advanced = added().first;
    double cpu = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto [made, spent] = added();
        advanced = made;
        cpu += spent;
        ++runs;
    }
    const double per_hand = runs ? cpu / static_cast<double>(runs) / static_cast<double>(f.last_paste.size()) : 0;
    state.counters["advanced"] = advanced ? 1 : 0;
    state.counters["hands"] = static_cast<double>(f.last_paste.size());
    state.counters["sum_rows"] =
        static_cast<double>(db.query_int64(std::string("SELECT COUNT(*) FROM ") + table).value_or(0));
    state.counters["add_cpu_us_per_hand"] = per_hand * 1e6;
    state.counters["import_cpu_us_per_hand"] = f.plain_process * 1e6;
    state.counters["share_of_import"] = f.plain_process > 0 ? per_hand / f.plain_process : 0;
}

void BM_AddMoneySums(benchmark::State& state) {
    Fixture& f = fixture();
    auto& db = *f.store->db;
    const int64_t generation = qm::account_counts_schema::generation(db).value_or(0);
    time_add(
        state, f,
        // As current before the last paste's fact rows were written.
        [&] { db.prepare("UPDATE account_money_counted SET generation=?").bind(1, generation - f.written).run(); },
        [&] { return qm::account_money::add(db, f.last_paste); }, "account_money_sums");
}

BENCHMARK(BM_AddMoneySums)->Iterations(5)->Unit(benchmark::kMillisecond);

// Times `add` of counts keyed by reported stakes, marked by `counted` as
// they stood before the last paste.
void time_stakes_add(benchmark::State& state, const std::function<bool()>& recount, const std::string& counted,
                     const std::function<bool(qm::core::Connection&, const std::vector<int64_t>&)>& add,
                     const char* table) {
    Fixture& f = fixture();
    auto& db = *f.store->db;
    recount();
    const int64_t generation = qm::account_counts_schema::generation(db).value_or(0);
    const std::string hands = nlohmann::json(f.last_paste).dump();
    auto records = db.prepare(
        "SELECT (SELECT revision FROM recorded_stakes_revision)-(SELECT count(*) FROM hand_recorded_stakes WHERE "
        "hand_row_id IN (SELECT value FROM json_each(?1)))-(SELECT count(*) FROM hand_native_recorded_stakes WHERE "
        "hand_row_id IN (SELECT value FROM json_each(?1)))-(SELECT count(*) FROM hand_game_context WHERE "
        "hand_row_id IN (SELECT value FROM json_each(?1)))");
    records.bind(1, hands).step();
    const int64_t revision = records.column_int64(0);
    time_add(
        state, f,
        // As current before the last paste's fact rows and records were
        // written (the recount above already holds its hands: they are
        // added a second time, which costs the same).
        [&] {
            db.prepare("UPDATE " + counted + " SET generation=?1, revision=?2")
                .bind(1, generation - f.written)
                .bind(2, revision)
                .run();
        },
        [&] { return add(db, f.last_paste); }, table);
}

void BM_AddInventorySums(benchmark::State& state) {
    auto& db = *fixture().store->db;
    time_stakes_add(
        state, [&] { return qm::inventory_sums::recount(db); }, "stakes_inventory_counted", qm::inventory_sums::add,
        "stakes_inventory_sums");
}
BENCHMARK(BM_AddInventorySums)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_AddAccountStakesSums(benchmark::State& state) {
    auto& db = *fixture().store->db;
    time_stakes_add(
        state, [&] { return qm::account_stakes::recount(db); }, "account_stakes_counted", qm::account_stakes::add,
        "account_stakes_sums");
}
BENCHMARK(BM_AddAccountStakesSums)->Iterations(5)->Unit(benchmark::kMillisecond);

constexpr const char* PARTICIPANT_INDEXES[] = {"participant_account_reads", "participant_family_games",
                                                 "participant_hand_money", "participant_population_hands",
                                                 "participant_cashflow_reads"};

void BM_ParticipantIndexEntries(benchmark::State& state) {
    const std::string index = PARTICIPANT_INDEXES[state.range(0)];
    state.SetLabel(index);
    Fixture& f = fixture();
    auto& db = *f.store->db;
    const std::string last = std::to_string(f.last_paste.front());
    db.exec("DROP TABLE IF EXISTS temp.account_rows");
    db.exec("CREATE TEMP TABLE account_rows AS SELECT * FROM participant_facts WHERE hand_row_id>=" + last);
    // The CPU of writing the rows again, with or without the index.
    const auto rewrite = [&](bool indexed) {
        db.exec("SAVEPOINT account_reads_bench");
        if (!indexed && index == qm::participant_cashflow_reads::TABLE) {
            for (const auto& trigger : qm::participant_cashflow_reads::trigger_names()) db.exec("DROP TRIGGER " + trigger);
        } else if (!indexed) {
            db.exec("DROP INDEX " + index);
        }
        db.exec("DELETE FROM participant_facts WHERE hand_row_id>=" + last);
        const double before = bench_cpu::thread_seconds();
        db.exec("INSERT INTO participant_facts SELECT * FROM temp.account_rows");
        const double spent = bench_cpu::thread_seconds() - before;
        db.exec("ROLLBACK TO account_reads_bench");
        db.exec("RELEASE account_reads_bench");
        return spent;
    };
    rewrite(true);
    double with = 0, without = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        with += rewrite(true);
        without += rewrite(false);
        ++runs;
    }
    const double hands = static_cast<double>(f.last_paste.size());
    const double per_hand = runs ? (with - without) / static_cast<double>(runs) / hands : 0;
    state.counters["rows"] = static_cast<double>(db.query_int64("SELECT COUNT(*) FROM temp.account_rows").value_or(0));
    state.counters["rows_cpu_us_per_hand"] = runs ? with / static_cast<double>(runs) / hands * 1e6 : 0;
    state.counters["index_cpu_us_per_hand"] = per_hand * 1e6;
    state.counters["import_cpu_us_per_hand"] = f.plain_process * 1e6;
    state.counters["share_of_import"] = f.plain_process > 0 ? per_hand / f.plain_process : 0;
    db.exec("DROP TABLE temp.account_rows");
}

BENCHMARK(BM_ParticipantIndexEntries)
    ->ArgName("index")
    ->DenseRange(0, 4)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
