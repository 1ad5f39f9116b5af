// End-to-end import throughput: generated PokerStars histories of mixed draw
// games (stars_generator.hpp) pasted into a fresh database through
// Store::import_text in batches of 1,000 hands, as a user would paste them.
// Reports hands per second, database bytes per hand and the importing
// thread's own CPU time per hand (parse and the writes under the store lock
// when workers prepare the records), with the record preparation spread over
// 8 worker threads and kept on one thread, and the instructions the importing
// thread retires per hand (where the kernel lets a process count them).
// QM_BENCH_HANDS sets the number of hands (default 100,000);
// QM_BENCH_SIDECARS=0 runs without the research side tables (they are
// installed for the whole process or not at all). The second argument 0
// drops the continuation-bet and raise-opportunity tables and their triggers
// from the fresh database, so the import neither writes their rows nor fires
// their triggers: the difference is what projecting both costs. The third
// argument picks the road: 0 the bulk rule decides, 1 every paste per hand,
// 2 every paste on the bulk road (fact indexes dropped and built again).
// QM_BENCH_OUTCOME_FLAGS=0 drops the stored draw-outcome columns and their
// triggers the same way: the difference is what storing them costs.
// QM_BENCH_DRAW_LINE_FLAGS=0 does the same for the stored post-draw line
// columns, QM_BENCH_LINE_STREAM_VERDICTS=0 for the kept verdicts of the
// line explorer's stream proof. QM_BENCH_ACCOUNT_COUNTS=0 drops the
// per-account statistic counts' tables and the triggers that move their
// generation; QM_BENCH_ACCOUNT_COUNTS=2 makes every counted statistic
// current on the fresh database first, so each paste adds its hands to all
// of them (`counts_current` after the run says how many still are).
// BM_ImportOnePaste gives all the hands in one paste.
// BM_ImportHud imports the same batches as reviewed own history ("Hero" an
// own account of "PokerStars", each batch with its own-history ticket) into
// empty HUD counters (second argument 0) or warm ones (1): before the timed
// run every account of the generator's pool is read once per game, the 26
// implicit statistics of the HUD answer and the built-in profile's, so every
// imported hand adds to existing counter rows.

#include <benchmark/benchmark.h>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/database_files.hpp"
#include "bench/process_cpu.hpp"
#include "bench/own_history.hpp"
#include "bench/stars_generator.hpp"
#include "quill_mark/hud/hud_answer.hpp"
#include "quill_mark/hud/hud_cache.hpp"
#include "quill_mark/hud/hud_profiles.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/draw_line_flags.hpp"
#include "quill_mark/projections/line_stream_verdicts.hpp"
#include "quill_mark/projections/outcome_flags.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/statistics/account_counts.hpp"
#include "quill_mark/storage/import/bulk_indexes.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/storage/schema/account_counts_schema.hpp"
#include "quill_mark/store/store.hpp"

namespace {

constexpr int IMPORT_BATCH = 1000;

const bool IMPORT_SIDECARS = [] {
    const char* text = std::getenv("QM_BENCH_SIDECARS");
    const bool on = text == nullptr || std::string(text) != "0";
    if (on) qm::sidecars::register_sidecars();
    return on;
}();

bool switched_on(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr || std::string(text) != "0";
}

const bool OUTCOME_FLAGS = switched_on("QM_BENCH_OUTCOME_FLAGS");
const bool DRAW_LINE_FLAGS = switched_on("QM_BENCH_DRAW_LINE_FLAGS");
const bool LINE_STREAM_VERDICTS = switched_on("QM_BENCH_LINE_STREAM_VERDICTS");
const bool ACCOUNT_COUNTS = switched_on("QM_BENCH_ACCOUNT_COUNTS");
const bool COUNTS_CURRENT = [] {
    const char* text = std::getenv("QM_BENCH_ACCOUNT_COUNTS");
    return text != nullptr && std::string(text) == "2";
}();

// Instructions retired by the calling thread (user space); unavailable where
// the kernel refuses performance counters.
class InstructionCounter {
public:
    InstructionCounter() {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof(attr);
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.disabled = 1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
        if (fd_ >= 0) ::ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    ~InstructionCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    InstructionCounter(const InstructionCounter&) = delete;
    InstructionCounter& operator=(const InstructionCounter&) = delete;
    bool available() const { return fd_ >= 0; }
    double read() const {
        uint64_t value = 0;
        if (fd_ < 0 || ::read(fd_, &value, sizeof(value)) != sizeof(value)) return 0;
        return static_cast<double>(value);
    }

private:
    int fd_ = -1;
};

const int IMPORT_HANDS = [] {
    const char* text = std::getenv("QM_BENCH_HANDS");
    return text ? std::max(IMPORT_BATCH, std::atoi(text) / IMPORT_BATCH * IMPORT_BATCH) : 100000;
}();

// One pasted text per batch.
const std::vector<std::string>& batches() {
    static const std::vector<std::string> texts = stars_bench::pasted_batches(IMPORT_HANDS, IMPORT_BATCH, 20241214, 47000000000);
    return texts;
}

// CPU time of the calling thread: with workers, the importing thread's own
// share is what the store lock serialises.
// Their publishers then find the storage absent and write nothing.
void drop_disposable(qm::core::Connection& db, std::string_view table,
                     const std::vector<qm::sidecar::Object>& triggers) {
    for (const auto& trigger : triggers) db.exec("DROP TRIGGER IF EXISTS " + trigger.name);
    db.exec("DROP TABLE IF EXISTS " + std::string(table));
}

void drop_draw_projections(qm::core::Connection& db) {
    for (const auto& objects :
         {qm::draw_continuation::expected_objects(), qm::raise_opportunities::expected_objects()}) {
        for (auto object = objects.rbegin(); object != objects.rend(); ++object) {
            db.exec("DROP " + object->type + " IF EXISTS " + object->name);
        }
    }
}

// The road an argument names; the rule's own when 0.
void choose_road(int64_t road) {
    qm::bulk_indexes::TestHooks hooks;
    if (road != 0) hooks.bulk = road == 2;
    qm::bulk_indexes::set_test_hooks(hooks);
}

void import_texts(benchmark::State& state, const std::vector<std::string>& texts) {
    const int workers = static_cast<int>(state.range(0));
    const bool projections = state.range(1) != 0;
    choose_road(state.range(2));
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("quillmark-import-bench-" + std::to_string(::getpid()) + ".sqlite3"))
                                 .string();
    int64_t imported = 0, invalid = 0;
    double bytes_per_hand = 0;
    double importer_cpu = 0;
    double importer_instructions = 0;
    int64_t counts_current = 0;
    const InstructionCounter counter;
    for (auto _ : state) {
        state.PauseTiming();
        bench_files::remove_database(path);
        {
            qm::store::Store store(path, nullptr, false);
            if (!projections) drop_draw_projections(*store.db);
            if (!OUTCOME_FLAGS) drop_disposable(*store.db, qm::outcome_flags::TABLE, qm::outcome_flags::triggers());
            if (!DRAW_LINE_FLAGS) {
                drop_disposable(*store.db, qm::draw_line_flags::TABLE, qm::draw_line_flags::triggers());
            }
            if (!LINE_STREAM_VERDICTS) {
                drop_disposable(*store.db, qm::line_stream_verdicts::TABLE, qm::line_stream_verdicts::triggers());
            }
            if (!ACCOUNT_COUNTS) {
                for (const auto& name : qm::account_counts_schema::trigger_names()) {
                    store.db->exec("DROP TRIGGER " + name);
                }
                for (const auto& name : qm::account_counts_schema::table_names()) store.db->exec("DROP TABLE " + name);
            }
            if (COUNTS_CURRENT) {
                qm::analytics::Analytics engine(*store.db, false);
                qm::account_counts::recount_stale(engine);
            }
            state.ResumeTiming();
            const double cpu_before = bench_cpu::thread_seconds();
            const double instructions_before = counter.read();
            for (const auto& text : texts) {
                qm::import_transaction::ImportRequest request;
                request.text = text;
                request.filename = "pasted history";
                const auto result = qm::import_transaction::import_text(store, request, {.workers = workers});
                imported += result.imported;
                invalid += result.invalid;
            }
            importer_cpu += bench_cpu::thread_seconds() - cpu_before;
            importer_instructions += counter.read() - instructions_before;
            state.PauseTiming();
            if (ACCOUNT_COUNTS) {
                qm::analytics::Analytics engine(*store.db, false);
                counts_current = 0;
                for (const auto& definition : qm::account_counts::counted_definitions(engine))
                    counts_current += qm::account_counts::current(*store.db, definition) ? 1 : 0;
            }
            store.db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
            const auto pages = store.db->query_int64("PRAGMA page_count").value_or(0);
            const auto page_size = store.db->query_int64("PRAGMA page_size").value_or(0);
            bytes_per_hand = static_cast<double>(pages * page_size) / IMPORT_HANDS;
            store.close();
        }
        bench_files::remove_database(path);
        state.ResumeTiming();
    }
    // A few generated hands fall into the hour that daylight saving time
    // skips; the parser refuses them, and they count as refused records.
    if (imported + invalid < static_cast<int64_t>(IMPORT_HANDS) * state.iterations()) {
        state.SkipWithError(("imported " + std::to_string(imported) + " hands, " + std::to_string(invalid) +
                             " invalid")
                                .c_str());
        return;
    }
    state.counters["hands_per_second"] =
        benchmark::Counter(static_cast<double>(IMPORT_HANDS) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["refused"] = static_cast<double>(invalid);
    state.counters["db_bytes_per_hand"] = bytes_per_hand;
    state.counters["workers"] = workers;
    state.counters["road"] = static_cast<double>(state.range(2));
    state.counters["research_side_tables"] = IMPORT_SIDECARS ? 1 : 0;
    state.counters["draw_projections"] = IMPORT_SIDECARS && projections ? 1 : 0;
    state.counters["outcome_flags"] = IMPORT_SIDECARS && OUTCOME_FLAGS ? 1 : 0;
    state.counters["draw_line_flags"] = IMPORT_SIDECARS && DRAW_LINE_FLAGS ? 1 : 0;
    state.counters["line_stream_verdicts"] = IMPORT_SIDECARS && LINE_STREAM_VERDICTS ? 1 : 0;
    state.counters["account_counts"] = ACCOUNT_COUNTS ? 1 : 0;
    state.counters["counts_current"] = static_cast<double>(counts_current);
    if (counter.available()) {
        state.counters["importer_instructions_per_hand"] =
            importer_instructions / (static_cast<double>(IMPORT_HANDS) * static_cast<double>(state.iterations()));
    }
    state.counters["importer_cpu_us_per_hand"] =
        importer_cpu * 1e6 / (static_cast<double>(IMPORT_HANDS) * static_cast<double>(state.iterations()));
}

void BM_ImportPastedBatches(benchmark::State& state) { import_texts(state, batches()); }

void BM_ImportOnePaste(benchmark::State& state) {
    static const std::vector<std::string> one = [] {
        std::string text;
        for (const auto& batch : batches()) text += batch;
        return std::vector<std::string>{std::move(text)};
    }();
    import_texts(state, one);
}

BENCHMARK(BM_ImportPastedBatches)
    ->Args({8, 1, 0})
    ->Args({8, 1, 1})
    ->Args({8, 1, 2})
    ->Args({8, 0, 0})
    ->Args({0, 1, 0})
    ->Args({0, 0, 0})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ImportOnePaste)
    ->Args({8, 1, 0})
    ->Args({8, 1, 1})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One hand of every game, imported before the timed run so that the reads
// know each game's exact key; its hand ids lie below the timed batches'.
const std::string& game_sampler() {
    static const std::string text =
        stars_bench::pasted_batches(static_cast<int>(stars_bench::GAMES.size()),
                                    static_cast<int>(stars_bench::GAMES.size()), 20261216, 46000000000)
            .front();
    return text;
}

// Every account of the pool read once per stored game: the implicit
// statistics at their default revisions, then the built-in profile's at its
// pinned ones.
int64_t read_pool(qm::store::Store& store) {
    std::vector<nlohmann::json> games;
    {
        auto select = store.db->prepare(
            "SELECT DISTINCT family, variant, ruleset_id, betting, currency, unit_scale FROM participant_facts"
            " WHERE room='PokerStars'");
        while (select.step()) {
            games.push_back({{"room", "PokerStars"},          {"family", select.column_text(0)},
                             {"variant", select.column_text(1)}, {"ruleset_id", select.column_text(2)},
                             {"betting", select.column_text(3)}, {"game_kind", "cash"},
                             {"currency", select.column_text(4)}, {"unit_scale", select.column_int64(5)}});
        }
    }
    const nlohmann::json profile = qm::hud_profiles::default_profile();
    nlohmann::json profile_ids = profile["stats"];
    for (const auto& id : profile["popup_stats"]) profile_ids.push_back(id);
    nlohmann::json implicit_ids = nlohmann::json::array();
    for (const auto& id : qm::hud_answer::implicit_ids("")) implicit_ids.push_back(id);
    for (nlohmann::json scope : games) {
        for (const char* name : stars_bench::NAMES) {
            scope["player"] = name;
            store.hud_statistics->values(implicit_ids, scope);
            store.hud_statistics->values(profile_ids, scope, profile["stat_versions"]);
        }
    }
    return static_cast<int64_t>(games.size());
}

void BM_ImportHud(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    const bool warm = state.range(1) != 0;
    choose_road(0);
    const auto& texts = batches();
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("quillmark-import-hud-bench-" + std::to_string(::getpid()) + ".sqlite3"))
                                 .string();
    int64_t imported = 0, invalid = 0, games = 0, rows = 0, observed = 0;
    double importer_cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench_files::remove_database(path);
        {
            qm::store::Store store(path, nullptr, false);
            own_history::own_account(store, "PokerStars", "Hero");
            std::vector<std::string> all = {game_sampler()};
            all.insert(all.end(), texts.begin(), texts.end());
            const auto sources = own_history::tickets(store, all);
            qm::import_transaction::ImportRequest sampler;
            sampler.text = all.front();
            sampler.hud_source = sources.front();
            qm::import_transaction::import_text(store, sampler, {.workers = workers});
            if (warm) games = read_pool(store);
            state.ResumeTiming();
            const double cpu_before = bench_cpu::thread_seconds();
            for (size_t i = 1; i < all.size(); ++i) {
                qm::import_transaction::ImportRequest request;
                request.text = all[i];
                request.hud_source = sources[i];
                const auto result = qm::import_transaction::import_text(store, request, {.workers = workers});
                imported += result.imported;
                invalid += result.invalid;
            }
            importer_cpu += bench_cpu::thread_seconds() - cpu_before;
            state.PauseTiming();
            rows = store.db->query_int64("SELECT COUNT(*) FROM hud_statistic_cache").value_or(0);
            observed = store.db->query_int64(
                "SELECT COALESCE(SUM(opportunities), 0) FROM hud_statistic_cache WHERE definition_id='observed_hands'")
                           .value_or(0);
            store.close();
        }
        bench_files::remove_database(path);
        state.ResumeTiming();
    }
    if (imported + invalid < static_cast<int64_t>(IMPORT_HANDS) * state.iterations()) {
        state.SkipWithError(("imported " + std::to_string(imported) + " hands").c_str());
        return;
    }
    const double hands = static_cast<double>(IMPORT_HANDS) * static_cast<double>(state.iterations());
    state.counters["hands_per_second"] = benchmark::Counter(hands, benchmark::Counter::kIsRate);
    state.counters["importer_cpu_us_per_hand"] = importer_cpu * 1e6 / hands;
    state.counters["workers"] = workers;
    state.counters["warm_games"] = static_cast<double>(games);
    state.counters["counter_rows"] = static_cast<double>(rows);
    // Player-hands the observed-hands rows hold at the end: with warm
    // counters about every seat of every hand.
    state.counters["observed_in_counters"] = static_cast<double>(observed);
    state.SetLabel(warm ? "warm counters" : "empty counters");
}
BENCHMARK(BM_ImportHud)
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
