// The cost of the SQLite wrapper on hot paths: cached prepared inserts inside
// one transaction, typed row reads, and the start-up progress callback that
// runs every 1000 virtual-machine steps of every preparation statement.

#include <benchmark/benchmark.h>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/startup.hpp"

namespace {

using qm::core::Connection;

// Times bind and step alone: the statement is prepared once, and a single transaction around the
// loop keeps commit costs out of each row.
void BM_PreparedInsert(benchmark::State& state) {
    Connection db(":memory:");
    db.exec("CREATE TABLE facts (hand INTEGER, player TEXT, amount INTEGER, rate REAL)");
    auto insert = db.prepare("INSERT INTO facts VALUES (?, ?, ?, ?)");
    const std::string player = "deuce_hunter";
    int64_t rows = 0;
    db.exec("BEGIN");
    for (auto _ : state) {
        // The reset comes first because SQLite refuses new bindings on a statement that has been
        // stepped and not reset. With rows at 3, the row stored is (3, deuce_hunter, 75, 0.5).
        insert.reset().bind(1, rows).bind(2, player).bind(3, rows * 25).bind(4, 0.5).run();
        ++rows;
    }
    db.exec("COMMIT");
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreparedInsert);

void BM_TypedRowRead(benchmark::State& state) {
    Connection db(":memory:");
    db.exec("CREATE TABLE facts (hand INTEGER, player TEXT, amount INTEGER)");
    // Fills 10000 rows in one statement; x = 7 gives player1 and amount 175.
    db.exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000) "
            "INSERT INTO facts SELECT x, 'player' || (x % 6), x * 25 FROM c");
    auto select = db.prepare("SELECT hand, player, amount FROM facts");
    int64_t rows = 0;
    for (auto _ : state) {
        select.reset();
        int64_t total = 0;
        while (select.step()) {
            // The sum and the DoNotOptimize calls use every column read, so the compiler cannot
            // drop the reads being timed.
            total += select.column_int64(0) + select.column_int64(2);
            benchmark::DoNotOptimize(select.column_text(1));
            ++rows;
        }
        benchmark::DoNotOptimize(total);
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TypedRowRead);

// A statement run with and without the start-up progress handler installed.
void BM_StatementUnderStartupProgress(benchmark::State& state) {
    Connection db(":memory:");
    qm::startup::StartupControl control;
    const bool with_progress = state.range(0) != 0;
    // Needs no table, and its 100000 recursion steps give the handler many chances to fire. The
    // sum, 5000050000, does not fit in 32 bits, hence query_int64.
    const char* query = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
                        "SELECT sum(x) FROM c";
    for (auto _ : state) {
        auto run = [&] { return db.query_int64(query); };
        // Both cases run the same lambda, so the gap between them is the cost of the progress
        // scope, entered anew in each iteration.
        benchmark::DoNotOptimize(with_progress ? qm::startup::sql_progress_scope(db, &control, run) : run());
    }
    state.SetLabel(with_progress ? "with progress handler" : "without progress handler");
}
BENCHMARK(BM_StatementUnderStartupProgress)->Arg(0)->Arg(1);

}  // namespace
