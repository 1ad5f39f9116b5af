// Time to open (and close) a current hand database of 200,000 stored hands:
// the pre-upgrade classification, the migration that finds everything
// present, the services and the epoch. No hand may be decoded on this path.
//
// The database is built once: generated hands are stored at schema 1 and a
// first open migrates them, so that every derived row (validation, terminal
// knowledge, rosters, facts, game context, recorded stakes) comes from the
// real replay and writers. Building takes minutes; QM_STORE_OPEN_DB names a
// file that keeps the built database between runs (reused when it exists).
// QM_BENCH_HANDS overrides the count for quick runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/generated_hands.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/schema/schema.hpp"
#include "quill_mark/store/store.hpp"

namespace {

const int OPEN_HANDS = [] {
    const char* text = std::getenv("QM_BENCH_HANDS");
    return text ? std::max(1000, std::atoi(text)) : 200000;
}();

void build_database(const std::string& path) {
    {
        qm::core::Connection db(path);
        db.exec("BEGIN");
        qm::schema::create_core_tables(db);
        auto insert = db.prepare(
            "INSERT INTO hands(room, hand_id, variant, timestamp, table_name, hero, currency, unit_scale, status,"
            " canonical, raw_text, validation, digest, filename, created_at, updated_at)"
            " VALUES ('PokerStars', ?1, 'deuce_triple', ?2, ?3, ?4, 'USD', 100, 'pending', ?5, ?5, '{}', ?6,"
            " 'bench.json', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        std::mt19937 random(12345);
        for (int index = 0; index < OPEN_HANDS; ++index) {
            const auto hand = generated_hands::generate(index, random);
            insert.reset()
                .bind(1, hand["hand_id"].get_ref<const std::string&>())
                .bind(2, hand["timestamp"].get_ref<const std::string&>())
                .bind(3, hand["table_name"].get_ref<const std::string&>())
                .bind(4, hand["hero"].get_ref<const std::string&>())
                .bind(5, qm::canonical_identity::stable_canonical(hand))
                .bind(6, qm::canonical_identity::hand_digest(hand))
                .run();
        }
        db.exec("COMMIT");
    }
    // Schema 1 without a reconstruction version: the first open rebuilds
    // every hand through the replay and the writers.
    qm::store::Store(path, nullptr, false).close();
}

std::filesystem::path temporary_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmark-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

void BM_OpenCurrentDatabase(benchmark::State& state) {
    const char* kept = std::getenv("QM_STORE_OPEN_DB");
    std::filesystem::path folder;
    std::string path;
    if (kept != nullptr && *kept != '\0') {
        path = std::filesystem::absolute(kept).string();
    } else {
        folder = temporary_folder();
        if (folder.empty()) {
            state.SkipWithError("mkdtemp failed");
            return;
        }
        path = (folder / "hands.sqlite3").string();
    }
    if (!std::filesystem::exists(path)) build_database(path);
    int64_t hands = 0;
    for (auto _ : state) {
        qm::store::Store store(path);
        state.PauseTiming();
        hands = store.counts()["hand_count"];
        state.ResumeTiming();
        store.close();
    }
    state.counters["hands"] = static_cast<double>(hands);
    if (!folder.empty()) std::filesystem::remove_all(folder);
}
BENCHMARK(BM_OpenCurrentDatabase)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
