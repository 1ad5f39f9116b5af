// The tournament pages of one account with many tournament hands: the list
// (with chip groups and money summary) and one tournament's detail, warm.
// QM_TOURNAMENT_HANDS sets the hand count (default 100000) spread over 100
// tournaments of one hero; the database is imported once through
// Store::import_text and kept in the temporary folder for later runs.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/statement_profile.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/store/store.hpp"
#include "quill_mark/reports/tournament_journal.hpp"

namespace {

using nlohmann::json;

// Generates PokerStars hand texts, imports them into a database file and times two ReportService
// queries on it. tournament_database builds or reuses that file once per process and hands its
// path to run, which both benchmarks call with their own parameters. A separate ".done" file is
// written last and marks a complete build, so an interrupted one is started again. The queries use
// a read-only connection inside a single transaction.
const int64_t TOURNAMENT_HANDS = [] {
    const char* text = std::getenv("QM_TOURNAMENT_HANDS");
    // Text that is not a number reads as 0 and, like any value under 1000, becomes 1000.
    return text ? std::max<int64_t>(1000, std::atoll(text)) : int64_t{100000};
}();
constexpr int64_t TOURNAMENTS = 100;

std::string tournament_hand(int64_t number) {
    // Consecutive hands rotate through tournaments 5000 to 5099, so hand 100001 belongs to 5001.
    const int64_t tournament = 5000 + number % TOURNAMENTS;
    const int64_t seconds = number * 30;
    char stamp[32];
    // Days stop at 28 so that each month accepts them. Stamps can therefore repeat: hand 80640
    // falls 28 days after hand 0 and gets the same 2024/01/01 00:00:00. The game number is what
    // keeps hands distinct.
    std::snprintf(stamp, sizeof stamp, "2024/%02d/%02d %02d:%02d:%02d", static_cast<int>(1 + (seconds / 2592000) % 12),
                  static_cast<int>(1 + (seconds / 86400) % 28), static_cast<int>((seconds / 3600) % 24),
                  static_cast<int>((seconds / 60) % 60), static_cast<int>(seconds % 60));
    const std::string id = std::to_string(tournament);
    return "PokerStars Game #" + std::to_string(100000000 + number) + ": Tournament #" + id +
           ", $1+$0.10 USD 5 Card Draw Limit - Level I (10/20) - " + stamp +
           " ET\nTable '" + id + " 1' 6-max Seat #1 is the button\n"
           "Seat 1: p1 (1500 in chips)\nSeat 2: Hero (1500 in chips)\n"
           "p1: posts small blind 5\nHero: posts big blind 10\n*** DEALING HANDS ***\n"
           "Dealt to Hero [2c 3d 4h 5s 7c]\np1: folds\nUncalled bet (5) returned to Hero\n"
           "Hero collected 10 from pot\nHero: doesn't show hand\n*** SUMMARY ***\nTotal pot 10 | Rake 0\n"
           "Seat 1: p1 (button) (small blind) folded before the Draw\nSeat 2: Hero (big blind) collected (10)\n";
}

const std::string& tournament_database() {
    static const std::string path = [] {
        // The hand count is part of the name, so runs of different sizes don't reuse each other's
        // data.
        const std::string file =
            (std::filesystem::temp_directory_path() / ("quillmark-tournament-bench-" + std::to_string(TOURNAMENT_HANDS) + ".sqlite3"))
                .string();
        if (std::filesystem::exists(file + ".done")) return file;
        // The side files must go too, since SQLite could otherwise apply a leftover log to the new
        // database.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
        qm::store::Store store(file);
        // Each import takes up to 1000 hands as one text; 2500 hands would give batches of 1000,
        // 1000 and 500.
        for (int64_t first = 0; first < TOURNAMENT_HANDS; first += 1000) {
            std::string text;
            for (int64_t n = first; n < std::min(TOURNAMENT_HANDS, first + 1000); ++n) text += tournament_hand(n) + "\n\n";
            store.import_text(text, "bench.txt");
        }
        // Only every second tournament gets an outcome, so the list covers 50 with a money record
        // and 50 without.
        for (int64_t t = 0; t < TOURNAMENTS; t += 2) {
            json record = qm::tournament_journal::empty_record("PokerStars", std::to_string(5000 + t), "Hero");
            record["status"] = "finished";
            record["costs_complete"] = true;
            record["returns_complete"] = true;
            // At a unit scale of 100, 110 is the $1 + $0.10 entry printed in the hands. Prizes
            // below run from 0 to 686.
            record["costs"] = json::array({{{"kind", "entry"}, {"note", ""}, {"amount", 110}, {"currency", "USD"}, {"unit_scale", 100}}});
            record["returns"] = json::array({{{"kind", "prize"}, {"note", ""}, {"amount", t * 7}, {"currency", "USD"}, {"unit_scale", 100}}});
            store.save_tournament_outcome(record, 0);
        }
        store.close();
        // Creating a table forces SQLite to write the marker file; it must come after the store is
        // closed.
        qm::core::Connection(file + ".done").exec("CREATE TABLE done(x)");
        return file;
    }();
    return path;
}

void run(benchmark::State& state, const char* report, const json& params) {
    qm::core::OpenOptions options;
    options.read_only = true;
    options.create = false;
    // The build, if needed, happens here and so stays outside the timed loop.
    qm::core::Connection db(tournament_database(), options);
    db.exec("BEGIN");
    qm::report_service::ReportService reports(db);
    json result;
    statement_profile::StatementProfile profile(db, report);
    for (auto _ : state) {
        result = std::string(report) == "list" ? reports.tournaments(params) : reports.tournament_detail(params);
        benchmark::DoNotOptimize(result);
    }
    db.exec("COMMIT");
    state.counters["hands_in_db"] = static_cast<double>(TOURNAMENT_HANDS);
    // Read from the last result, so both reports must supply a numeric total.
    state.counters["items"] = static_cast<double>(result["total"].get<int64_t>());
}

void TournamentList(benchmark::State& state) {
    run(state, "list", {{"room", "PokerStars"}, {"player", "Hero"}, {"limit", 100}});
}
void TournamentDetail(benchmark::State& state) {
    // Tournament 5000 has a saved outcome with a prize of 0. At the default count it holds 1,000
    // hands, twice this limit.
    run(state, "detail", {{"room", "PokerStars"}, {"tournament_id", "5000"}, {"player", "Hero"}, {"limit", 500}});
}

}  // namespace

BENCHMARK(TournamentList)->Unit(benchmark::kMillisecond);
BENCHMARK(TournamentDetail)->Unit(benchmark::kMillisecond);
