// What reviewed ownership costs: generated PokerStars histories imported in
// batches of 1,000 hands with and without a reviewed source ticket (a
// reviewed hand adds one fingerprint of its stored texts, its current input,
// a receipt and a link), and the preview of a 500-hand stored-hand review
// whose retained texts fill most of the 16 MiB fingerprint budget.
// QM_BENCH_HANDS sets the number of imported hands (default 20,000).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/database_files.hpp"
#include "bench/own_history.hpp"
#include "bench/stars_generator.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "quill_mark/hud/hud_review.hpp"
#include "quill_mark/store/store.hpp"

namespace {

// Hands per pasted text, and so per import call and per ticket; also the step to which the hand
// count is rounded.
constexpr int OWNERSHIP_BATCH = 1000;

// Rounds down to whole batches with a minimum of one: 2500 gives 2000, while 400 or text that is
// no number gives 1000.
const int OWNERSHIP_HANDS = [] {
    const char* text = std::getenv("QM_BENCH_HANDS");
    return text ? std::max(OWNERSHIP_BATCH, std::atoi(text) / OWNERSHIP_BATCH * OWNERSHIP_BATCH) : 20000;
}();

// Generated once, so the runs with and without tickets import identical texts.
const std::vector<std::string>& ownership_batches() {
    static const std::vector<std::string> texts = stars_bench::pasted_batches(OWNERSHIP_HANDS, OWNERSHIP_BATCH, 20241215, 49000000000);
    return texts;
}

// The process id keeps benchmark processes running side by side off each other's files.
std::string database_path(const char* name) {
    return (std::filesystem::temp_directory_path() /
            ("quillmark-" + std::string(name) + "-" + std::to_string(::getpid()) + ".sqlite3"))
        .string();
}

void BM_ImportOwnership(benchmark::State& state) {
    const bool reviewed = state.range(0) == 1;
    const auto& texts = ownership_batches();
    const std::string path = database_path("ownership-bench");
    // Reset in every iteration, so the counters describe one import of all batches and not a
    // running total.
    int64_t imported = 0, witnesses = 0;
    for (auto _ : state) {
        // Removing the old file, opening the store and resolving the tickets stay out of the
        // measured time.
        state.PauseTiming();
        bench_files::remove_database(path);
        {
            qm::store::Store store(path, nullptr, false);
            // Ticket i belongs to text i. Without review the vector holds one null per text, so
            // the import loop can index it the same way in both cases.
            const auto sources =
                reviewed ? own_history::tickets(store, texts) : std::vector<nlohmann::json>(texts.size());
            state.ResumeTiming();
            imported = witnesses = 0;
            for (size_t i = 0; i < texts.size(); ++i) {
                const auto result = store.import_text(texts[i], "bench.txt", false, nullptr, nullptr, sources[i]);
                imported += result.imported;
                // An answer without this key counts as zero witnesses.
                witnesses += result.hud_ownership.value("witnesses_created", int64_t{0});
            }
            state.PauseTiming();
            store.close();
        }
        // The timer must be running again when the iteration ends, as the benchmark loop stops it
        // itself.
        state.ResumeTiming();
    }
    bench_files::remove_database(path);
    state.counters["hands"] = static_cast<double>(imported);
    state.counters["witnesses"] = static_cast<double>(witnesses);
    // The count is per iteration, so this flag multiplies it by the iterations before dividing by
    // the time.
    state.counters["hands_per_second"] =
        benchmark::Counter(static_cast<double>(imported), benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(reviewed ? "reviewed ticket" : "no ticket");
}
// One full import per case, measured by wall clock so that waiting for the disk counts too.
BENCHMARK(BM_ImportOwnership)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 500 stored hands whose raw texts are padded so that both texts of all of
// them come to about 15 MiB.
void BM_PreviewNearBudget(benchmark::State& state) {
    const std::string path = database_path("ownership-preview");
    bench_files::remove_database(path);
    qm::store::Store store(path, nullptr, false);
    {
        std::mt19937 random(7);
        stars_bench::Writer writer(random);
        std::string text;
        int64_t id = 51000000000;
        for (int i = 0; i < 500; ++i) writer.hand(text, id++, stars_bench::GAMES[0], i);
        store.import_text(text, "preview.txt");
        // Bytes per hand for both texts together: 15,728,640 / 500 = 31,457, rounded down.
        const int64_t target = 15 * 1024 * 1024 / 500;
        std::vector<std::pair<int64_t, std::string>> padded;
        {
            // The cast makes `length` count bytes; on text it would count characters and not match
            // `raw.size()`. All rows are collected first, so no update runs while this select is
            // still reading the table.
            auto select = store.db->prepare("SELECT id, raw_text, length(CAST(canonical AS BLOB)) FROM hands");
            while (select.step()) {
                std::string raw = select.column_text(1);
                const int64_t room = target - static_cast<int64_t>(raw.size()) - select.column_int64(2);
                // With 1,457 raw and 10,000 canonical bytes, 20,000 spaces are added. A hand
                // already at or over the target keeps its text.
                if (room > 0) raw.append(static_cast<size_t>(room), ' ');
                padded.emplace_back(select.column_int64(0), std::move(raw));
            }
        }
        store.db->exec("BEGIN");
        auto update = store.db->prepare("UPDATE hands SET raw_text=?1 WHERE id=?2");
        for (const auto& [row, raw] : padded) update.reset().bind(1, raw).bind(2, row).run();
        store.db->exec("COMMIT");
    }
    // Measured after the padding, so the figures rest on what is stored rather than on the target.
    const int64_t bytes = store.db->query_int64(
        "SELECT SUM(length(CAST(raw_text AS BLOB)) + length(CAST(canonical AS BLOB))) FROM hands").value_or(0);
    nlohmann::json ids = nlohmann::json::array();
    // Row ids, not the generated hand numbers; this relies on the new file numbering its 500 hands
    // from 1.
    for (int64_t i = 1; i <= 500; ++i) ids.push_back(i);
    for (auto _ : state) {
        // The store is opened and filled once, before the loop; the iterations repeat the same
        // read.
        const auto answer = store.ownership_read([&](qm::core::Connection& db, const std::function<void()>& check) {
            return qm::hud_review::preview_review(db, ids, "own_history", check);
        });
        benchmark::DoNotOptimize(answer);
    }
    // Closed before its file is removed.
    store.close();
    bench_files::remove_database(path);
    state.counters["selected_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["mib_per_second"] = benchmark::Counter(static_cast<double>(bytes) / (1024.0 * 1024.0),
                                                          benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PreviewNearBudget)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
