// The continuation-bet and raise-opportunity projections over generated
// PokerStars histories of mixed draw games (stars_generator.hpp) imported
// once into a temporary database: the pure projection of one hand (hands per
// second and microseconds per hand, from parsed hands and their decision
// facts, for comparison with the import's own time per hand), and the
// background batches that backfill every hand after the rows were deleted
// (hands per second built on the connection, and built and published in
// IMMEDIATE transactions, with the number of batches).
// QM_BENCH_HANDS sets the number of hands (default 20,000).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/stars_generator.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/store/store.hpp"

namespace {

constexpr int BATCH = 1000;

const int HANDS = [] {
    const char* text = std::getenv("QM_BENCH_HANDS");
    return text ? std::max(BATCH, std::atoi(text) / BATCH * BATCH) : 20000;
}();

struct Database {
    std::string path;
    std::unique_ptr<qm::store::Store> store;
    ~Database() {
        store.reset();
        for (const char* suffix : {"", "-wal", "-shm", ".admission.lock", ".admission-transition.lock"}) {
            std::filesystem::remove(path + suffix);
        }
    }
};

Database& projections_database() {
    static Database db;
    if (db.store) return db;
    qm::sidecars::register_sidecars();
    db.path = (std::filesystem::temp_directory_path() /
               ("quillmark-projections-bench-" + std::to_string(::getpid()) + ".sqlite3"))
                  .string();
    db.store = std::make_unique<qm::store::Store>(db.path, nullptr, false);
    for (const auto& text : stars_bench::pasted_batches(HANDS, BATCH, 20241215, 48000000000)) {
        qm::import_transaction::ImportRequest request;
        request.text = text;
        qm::import_transaction::import_text(*db.store, request, {.workers = 8});
    }
    return db;
}

struct Parsed {
    nlohmann::json hand;
    std::vector<qm::facts::DecisionFact> decisions;
};

const std::vector<Parsed>& parsed_hands() {
    static const std::vector<Parsed> hands = [] {
        std::vector<Parsed> out;
        auto select = projections_database().store->db->prepare("SELECT id, canonical FROM hands WHERE status='complete'");
        while (select.step()) {
            auto hand = nlohmann::json::parse(select.column_text(1));
            auto decisions = qm::facts::project_hand(hand, select.column_int64(0)).decisions;
            out.push_back({std::move(hand), std::move(decisions)});
        }
        return out;
    }();
    return hands;
}

template <class Project>
void project_all(benchmark::State& state, Project project) {
    const auto& hands = parsed_hands();
    size_t rows = 0;
    for (auto _ : state) {
        for (const auto& hand : hands) rows += project(hand).size();
    }
    const double total = static_cast<double>(hands.size()) * static_cast<double>(state.iterations());
    state.counters["hands_per_second"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
    state.counters["us_per_hand"] =
        benchmark::Counter(total * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rows_per_hand"] = static_cast<double>(rows) / total;
}

void BM_ProjectContinuation(benchmark::State& state) {
    project_all(state, [](const Parsed& p) { return qm::draw_continuation::project(p.hand, p.decisions); });
}

void BM_ProjectRaiseOpportunities(benchmark::State& state) {
    project_all(state, [](const Parsed& p) { return qm::raise_opportunities::project(p.hand, p.decisions); });
}

// Deletes every row, then builds and publishes batches until nothing is
// pending; with the argument 0 only the building is timed.
template <class Build, class Publish>
void backfill(benchmark::State& state, const char* table, Build build, Publish publish) {
    auto& db = *projections_database().store->db;
    const bool publishing = state.range(0) != 0;
    const auto hands = db.query_int64(std::string("SELECT COUNT(DISTINCT hand_row_id) FROM ") + table).value_or(0);
    int64_t built = 0, batches = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db.exec(std::string("DELETE FROM ") + table);
        state.ResumeTiming();
        while (true) {
            auto tickets = build(db);
            if (tickets.empty()) break;
            built += static_cast<int64_t>(tickets.size());
            ++batches;
            // Building alone still publishes, untimed, so that the next
            // batch moves on.
            if (!publishing) state.PauseTiming();
            db.exec("BEGIN IMMEDIATE");
            publish(db, tickets);
            db.exec("COMMIT");
            if (!publishing) state.ResumeTiming();
        }
    }
    state.counters["hands_per_second"] =
        benchmark::Counter(static_cast<double>(built), benchmark::Counter::kIsRate);
    state.counters["hands"] = static_cast<double>(hands);
    state.counters["batches"] = static_cast<double>(batches) / static_cast<double>(state.iterations());
    state.counters["published"] = publishing ? 1 : 0;
}

void BM_BackfillContinuation(benchmark::State& state) {
    backfill(
        state, "draw_continuation", [](qm::core::Connection& db) { return qm::draw_continuation::build_batch(db); },
        [](qm::core::Connection& db, const auto& tickets) { qm::draw_continuation::publish_batch(db, tickets); });
}

void BM_BackfillRaiseOpportunities(benchmark::State& state) {
    backfill(
        state, "raise_opportunities",
        [](qm::core::Connection& db) { return qm::raise_opportunities::build_batch(db); },
        [](qm::core::Connection& db, const auto& tickets) { qm::raise_opportunities::publish_batch(db, tickets); });
}

BENCHMARK(BM_ProjectContinuation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectRaiseOpportunities)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackfillContinuation)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BackfillRaiseOpportunities)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
