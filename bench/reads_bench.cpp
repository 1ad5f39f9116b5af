// The interactive reads over a large database: the hand list (first page,
// a player's page and a deep filtered page), the dashboard (hero and one
// player's perspective), the player directory and a drilldown. The database
// is imported once from generated PokerStars hands (stars_generator.hpp)
// through Store::import_text and kept in the temporary folder for later
// runs. QM_BENCH_HANDS sets the hand count (default 100000; the interactive
// target is 500000).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/stars_generator.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/queries.hpp"
#include "quill_mark/storage/store.hpp"

namespace {

using nlohmann::json;

const int64_t HANDS = [] {
    const char* text = std::getenv("QM_BENCH_HANDS");
    return text ? std::max<int64_t>(1000, std::atoll(text)) : int64_t{100000};
}();

constexpr int BATCH = 1000;

void remove_database(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", ".admission.lock", ".admission-transition.lock"}) {
        std::filesystem::remove(path + suffix);
    }
}

// The database, imported once per hand count through Store::import_text in
// pasted batches (record preparation on worker threads) and kept for later
// runs; a marker written after the last batch tells a finished one apart.
const std::string& database() {
    static const std::string path = [] {
        const std::string file = (std::filesystem::temp_directory_path() /
                                  ("quillmark-reads-import-" + std::to_string(HANDS) + ".sqlite3"))
                                     .string();
        if (std::filesystem::exists(file)) {
            std::optional<std::string> marker;
            {
                qm::core::Connection db(file);
                marker = db.query_text("SELECT value FROM meta WHERE key='reads_bench_hands'");
            }
            if (marker && *marker == std::to_string(HANDS)) {
                // Opening migrates a kept database: indexes added since it
                // was made are built here, as for a user's database.
                qm::store::Store(file, nullptr, false).close();
                return file;
            }
        }
        remove_database(file);
        qm::store::Store store(file, nullptr, false);
        std::mt19937 random(20261214);
        stars_bench::Writer generator(random);
        int64_t id = 35839001292, made = 0;
        while (made < HANDS) {
            std::string text;
            for (int i = 0; i < BATCH && made < HANDS; ++i, ++made) {
                generator.hand(text, id, stars_bench::GAMES[static_cast<size_t>(made) % stars_bench::GAMES.size()],
                               static_cast<int>(made));
                id += 1 + random() % 5000;
            }
            store.import_text(text, "bench.txt");
        }
        store.db->exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('reads_bench_hands', '" +
                       std::to_string(HANDS) + "')");
        store.db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        store.close();
        return file;
    }();
    return path;
}

// A read-only connection, as a report snapshot reads.
qm::core::Connection reader() {
    qm::core::OpenOptions options;
    options.read_only = true;
    options.create = false;
    return qm::core::Connection(database(), options);
}

// The player in the most hands, or after skipping the `skip` busiest.
std::string busy_player(int skip = 0) {
    auto db = reader();
    auto query = db.prepare(
        "SELECT player FROM player_totals GROUP BY player ORDER BY MAX(hands) DESC LIMIT 1 OFFSET ?");
    query.bind(1, skip);
    return query.step() ? query.column_text(0) : std::string();
}

void run(benchmark::State& state, const std::function<json(qm::core::Connection&)>& read) {
    auto db = reader();
    json result;
    for (auto _ : state) {
        result = read(db);
        benchmark::DoNotOptimize(result);
    }
    state.counters["hands_in_db"] = static_cast<double>(db.query_int64("SELECT COUNT(*) FROM hands").value_or(0));
}

void BM_ListHandsFirstPage(benchmark::State& state) {
    run(state, [](auto& db) { return qm::queries::list_hands(db, json::object()); });
}
BENCHMARK(BM_ListHandsFirstPage)->Unit(benchmark::kMillisecond);

void BM_ListHandsDeepFilteredPage(benchmark::State& state) {
    run(state, [](auto& db) {
        return qm::queries::list_hands(
            db, {{"variant", "deuce_triple"}, {"status", "complete"}, {"limit", 100}, {"offset", 5000}});
    });
}
BENCHMARK(BM_ListHandsDeepFilteredPage)->Unit(benchmark::kMillisecond);

void BM_ListHandsCompleteFirstPage(benchmark::State& state) {
    run(state, [](auto& db) { return qm::queries::list_hands(db, {{"status", "complete"}}); });
}
BENCHMARK(BM_ListHandsCompleteFirstPage)->Unit(benchmark::kMillisecond);

void BM_ListHandsPlayerFirstPage(benchmark::State& state) {
    const std::string player = busy_player();
    run(state, [&](auto& db) { return qm::queries::list_hands(db, {{"player", player}}); });
}
BENCHMARK(BM_ListHandsPlayerFirstPage)->Unit(benchmark::kMillisecond);

// A regular opponent: in about a third of the hands.
void BM_ListHandsRegularFirstPage(benchmark::State& state) {
    const std::string player = busy_player(1);
    run(state, [&](auto& db) { return qm::queries::list_hands(db, {{"player", player}}); });
}
BENCHMARK(BM_ListHandsRegularFirstPage)->Unit(benchmark::kMillisecond);

void BM_ListHandsPlayerPage(benchmark::State& state) {
    const std::string player = busy_player();
    run(state, [&](auto& db) { return qm::queries::list_hands(db, {{"player", player}, {"offset", 200}}); });
}
BENCHMARK(BM_ListHandsPlayerPage)->Unit(benchmark::kMillisecond);

void BM_ListHandsPlayerSearch(benchmark::State& state) {
    const std::string player = busy_player();
    run(state, [&](auto& db) {
        return qm::queries::list_hands(db, {{"player", player}, {"q", "Table"}, {"offset", 200}});
    });
}
BENCHMARK(BM_ListHandsPlayerSearch)->Unit(benchmark::kMillisecond);

void BM_DashboardHero(benchmark::State& state) {
    run(state, [](auto& db) { return qm::queries::dashboard(db, json::object()); });
}
BENCHMARK(BM_DashboardHero)->Unit(benchmark::kMillisecond);

void BM_DashboardPlayer(benchmark::State& state) {
    const std::string player = busy_player();
    run(state, [&](auto& db) { return qm::queries::dashboard(db, {{"player", player}}); });
}
BENCHMARK(BM_DashboardPlayer)->Unit(benchmark::kMillisecond);

void BM_PlayerDirectory(benchmark::State& state) {
    run(state, [](auto& db) { return qm::queries::player_directory(db, json::object()); });
}
BENCHMARK(BM_PlayerDirectory)->Unit(benchmark::kMillisecond);

void BM_DrilldownVpip(benchmark::State& state) {
    const std::string player = busy_player();
    run(state, [&](auto& db) { return qm::queries::drilldown(db, {{"player", player}, {"stat", "vpip"}}); });
}
BENCHMARK(BM_DrilldownVpip)->Unit(benchmark::kMillisecond);

// The players part of the dashboard alone: statistics from the running
// totals, whose showdown hits are counted from the facts.
void BM_StatisticsForSelectionHero(benchmark::State& state) {
    run(state, [](auto& db) {
        const json request = qm::queries::normalized(json::object());
        return qm::queries::stats_for_selection(db, qm::queries::selection(request, "complete"), std::nullopt, 0,
                                                request);
    });
}
BENCHMARK(BM_StatisticsForSelectionHero)->Unit(benchmark::kMillisecond);

void BM_StatisticsForSelectionPlayer(benchmark::State& state) {
    const std::string player = busy_player();
    run(state, [&](auto& db) {
        const json request = qm::queries::normalized(json{{"player", player}});
        return qm::queries::stats_for_selection(db, qm::queries::selection(request, "complete"), player, 0, request);
    });
}
BENCHMARK(BM_StatisticsForSelectionPlayer)->Unit(benchmark::kMillisecond);

}  // namespace
