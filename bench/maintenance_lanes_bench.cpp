// Each maintenance lane on its own: a store of N imported hands whose lane
// rows were removed, drained by single turns of a worker that is never
// started, in the hands.sqlite3 file the application opens. Reports the
// lane's hands per second and the longest publication; for the statistic
// lanes also one idle turn's time with every research hand queued. The
// worker benchmark drains queued research through the whole rotation, as
// the running worker does. QM_BENCH_LANE_HANDS
// lists the store sizes (default "5000,20000"; the full run adds 100000).
// QM_BENCH_LANE_SEEDS names a folder that keeps the seeded stores between
// runs (seeding 100,000 hands takes longer than draining them); with
// QM_BENCH_LANE_IN_PLACE=1 the lanes run on the kept store itself instead of
// a copy (the lane's rows are removed first either way). QM_BENCH_LANE_SECONDS
// ends a drain after that long, for a rate at a large queue without draining
// all of it. The store lock's hold times are reported as p50/p90/p99 and the
// longest, with how many held it past 50 ms. BM_ImportSameHands imports the
// seeding's hands into an empty file on the per-hand road, the rate the
// research lane is held to; both report the process's CPU per hand, which a
// run on one core (taskset) makes the rate's inverse. Both also report the
// pages per hand through write and read calls (the log, the file, the
// checkpoint's copy and any spilled journal) and what reached storage; the
// research lane its measured cost per unit of writing and of its commit.
// A lane that drains nothing fails the benchmark instead of printing zero.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/process_cpu.hpp"
#include "bench/stars_generator.hpp"
#include "quill_mark/maintenance/causal_wager_lane.hpp"
#include "quill_mark/maintenance/research_backfill.hpp"
#include "quill_mark/maintenance/session_maintenance.hpp"
#include "quill_mark/maintenance/statistic_lanes.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/service/application.hpp"
#include "quill_mark/storage/import/bulk_indexes.hpp"
#include "quill_mark/store/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<int> sizes() {
    const char* text = std::getenv("QM_BENCH_LANE_HANDS");
    std::stringstream list(text ? text : "5000,20000");
    std::vector<int> out;
    for (std::string item; std::getline(list, item, ',');) {
        if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
    }
    return out;
}

struct Lane {
    const char* name;
    std::string (*cycle)(qm::session_maintenance::Worker&);
    // Removes the lane's rows so every hand is work again (research hands
    // land in the queue through its removal trigger).
    const char* clear;
    const char* done;
    bool statistic;
};

const Lane LANES[] = {
    {"draw_continuation", qm::statistic_lanes::draw_continuation_cycle, "DELETE FROM draw_continuation",
     "SELECT COUNT(DISTINCT hand_row_id) FROM draw_continuation", true},
    {"raise_opportunities", qm::statistic_lanes::raise_opportunities_cycle, "DELETE FROM raise_opportunities",
     "SELECT COUNT(DISTINCT hand_row_id) FROM raise_opportunities", true},
    {"research", qm::research_backfill::maintenance_cycle, "DELETE FROM stat_research_hands",
     "SELECT COUNT(*) FROM stat_research_hands", false},
    {"causal_wager", qm::causal_wager_lane::maintenance_cycle, "DELETE FROM causal_wager_hands",
     "SELECT COUNT(*) FROM causal_wager_hands", false},
};

// This thread's CPU time: the lane's reads and publications, not the
// values computed on its worker threads.
double drain_seconds() {
    const char* text = std::getenv("QM_BENCH_LANE_SECONDS");
    const double value = text ? std::atof(text) : 0;
    return value > 0 ? value : 20 * 60;
}

bool in_place() {
    const char* text = std::getenv("QM_BENCH_LANE_IN_PLACE");
    return text && std::string(text) == "1";
}

// The file a run drains: a fresh copy of the seeded store, or the store.
std::string working_file(const std::string& source, const qm::testing::TempDir& data) {
    if (in_place()) return source;
    const std::string file = data.file(qm::application::USER_DATABASE);
    std::filesystem::copy_file(source, file);
    return file;
}

// The store lock's hold times of every publication of a run.
void report_holds(benchmark::State& state, std::vector<double> held) {
    if (held.empty()) return;
    std::sort(held.begin(), held.end());
    const auto at = [&](double share) {
        return held[std::min(held.size() - 1, static_cast<size_t>(share * static_cast<double>(held.size())))] * 1000;
    };
    state.counters["publications"] = static_cast<double>(held.size());
    state.counters["hold_p50_ms"] = at(0.5);
    state.counters["hold_p90_ms"] = at(0.9);
    state.counters["hold_p99_ms"] = at(0.99);
    state.counters["hold_max_ms"] = held.back() * 1000;
    state.counters["holds_over_50ms"] =
        static_cast<double>(held.end() - std::upper_bound(held.begin(), held.end(), 0.05));
}

// Pages through write and read calls per hand (the log, the file and the
// checkpoint's copy together) and what reached storage.
void report_pages(benchmark::State& state, const std::map<std::string, double>& before, double hands) {
    const auto after = bench_io::counters();
    state.counters["pages_written_per_hand"] = bench_io::pages_per(before, after, "wchar", hands);
    state.counters["pages_read_per_hand"] = bench_io::pages_per(before, after, "rchar", hands);
    state.counters["storage_pages_written_per_hand"] = bench_io::pages_per(before, after, "write_bytes", hands);
}

// The pasted texts every store of `hands` is seeded with.
std::vector<std::string> seed_texts(int hands) { return stars_bench::request_texts(hands, 7, 40000000000, 1 << 20); }

// One seeded store per size, made once (or found in the seed folder).
const std::string& seeded(int hands) {
    static qm::testing::TempDir folder;
    static std::map<int, std::string> made;
    auto found = made.find(hands);
    if (found != made.end()) return found->second;
    qm::sidecars::register_sidecars();
    const char* kept = std::getenv("QM_BENCH_LANE_SEEDS");
    const std::string name = "lanes-" + std::to_string(hands) + ".sqlite3";
    const std::string file = kept && *kept ? (std::filesystem::path(kept) / name).string() : folder.file(name);
    if (!std::filesystem::exists(file)) {
        const std::string partial = file + ".partial";
        std::filesystem::remove(partial);
        {
            qm::store::Store store(partial, nullptr, false);
            for (const auto& text : seed_texts(hands)) {
                store.import_text(text);
            }
            store.close();
        }
        std::filesystem::rename(partial, file);
    }
    return made.emplace(hands, file).first->second;
}

void BM_Lane(benchmark::State& state, const Lane& lane) {
    const int hands = static_cast<int>(state.range(0));
    const std::string& source = seeded(hands);
    for (auto _ : state) {
        qm::testing::TempDir data;
        const std::string file = working_file(source, data);
        qm::store::Store store(file, nullptr, false);
        const auto count = [&](const char* sql) { return store.db->query_int64(sql).value_or(0); };
        store.db->exec(lane.clear);
        const int64_t before = count(lane.done);
        auto worker = std::make_unique<qm::session_maintenance::Worker>(store);
        std::string failure;
        worker->log = [&](const std::string& line) { failure = line; };
        std::vector<double> held;
        worker->publication_held = [&](double seconds) { held.push_back(seconds); };
        int64_t turns = 0;
        const auto io_started = bench_io::counters();
        const double cpu_started = bench_cpu::thread_seconds();
        const double process_started = bench_cpu::process_seconds();
        const auto started = Clock::now();
        const auto until = started + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(drain_seconds()));
        for (int quiet = 0; quiet < 3 && Clock::now() < until;) {
            const std::string outcome = worker->outcome_of([&] {
                worker->clear_yield();
                return lane.cycle(*worker);
            });
            ++turns;
            if (outcome == "errors") break;
            quiet = outcome == "idle" ? quiet + 1 : 0;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const double cpu = bench_cpu::thread_seconds() - cpu_started;
        const double process_cpu = bench_cpu::process_seconds() - process_started;
        const int64_t drained = count(lane.done) - before;
        report_pages(state, io_started, static_cast<double>(drained));
        const double longest = worker->longest_publication();
        worker->publication_held = nullptr;
        report_holds(state, held);
        if (!lane.statistic) {
            // The research lane's last measures: a unit's writing and its
            // share of the commit, which size its parts.
            state.counters["publish_us_per_unit"] = worker->research.seconds_per_unit * 1e6;
            state.counters["commit_us_per_unit"] = worker->research.commit_seconds_per_unit * 1e6;
        }
        if (lane.statistic && failure.empty()) {
            // Queued research keeps the idle certificate off: each turn
            // runs its selection.
            store.db->exec("DELETE FROM stat_research_hands");
            constexpr int TURNS = 5;
            const auto idle_started = Clock::now();
            for (int turn = 0; turn < TURNS; ++turn) {
                worker->outcome_of([&] {
                    worker->clear_yield();
                    return lane.cycle(*worker);
                });
            }
            state.counters["idle_turn_ms_research_queued"] =
                std::chrono::duration<double, std::milli>(Clock::now() - idle_started).count() / TURNS;
        }
        worker.reset();
        store.close();
        if (!failure.empty() || drained <= 0) {
            state.SkipWithError((std::string(lane.name) + " drained nothing" +
                                 (failure.empty() ? std::string() : ": " + failure))
                                    .c_str());
            return;
        }
        state.counters["hands_per_second"] = static_cast<double>(drained) / seconds;
        state.counters["turn_thread_cpu_ms_per_hand"] = cpu * 1000 / static_cast<double>(drained);
        state.counters["process_cpu_ms_per_hand"] = process_cpu * 1000 / static_cast<double>(drained);
        state.counters["drained"] = static_cast<double>(drained);
        state.counters["turns"] = static_cast<double>(turns);
        state.counters["longest_publication_ms"] = longest * 1000;
    }
}

void BM_WorkerResearch(benchmark::State& state) {
    const int hands = static_cast<int>(state.range(0));
    const std::string& source = seeded(hands);
    for (auto _ : state) {
        qm::testing::TempDir data;
        const std::string file = working_file(source, data);
        qm::store::Store store(file, nullptr, false);
        const auto count = [&](const char* sql) { return store.db->query_int64(sql).value_or(0); };
        store.db->exec("DELETE FROM stat_research_hands");
        const int64_t queued = count("SELECT COUNT(*) FROM stat_research_pending");
        auto worker = std::make_unique<qm::session_maintenance::Worker>(store);
        std::string failure;
        worker->log = [&](const std::string& line) { failure = line; };
        std::vector<double> held;
        worker->publication_held = [&](double seconds) { held.push_back(seconds); };
        const auto io_started = bench_io::counters();
        const auto started = Clock::now();
        const auto until = started + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(drain_seconds()));
        while (failure.empty() && Clock::now() < until &&
               count("SELECT EXISTS(SELECT 1 FROM stat_research_pending)") != 0) {
            worker->outcome_of([&] { return worker->cycle(); });
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const int64_t drained = count("SELECT COUNT(*) FROM stat_research_hands");
        report_pages(state, io_started, static_cast<double>(drained));
        const double longest = worker->longest_publication();
        worker->publication_held = nullptr;
        report_holds(state, held);
        worker.reset();
        store.close();
        if (!failure.empty() || drained <= 0) {
            state.SkipWithError(("the worker drained no research" + (failure.empty() ? std::string() : ": " + failure))
                                    .c_str());
            return;
        }
        state.counters["research_hands_per_second"] = static_cast<double>(drained) / seconds;
        state.counters["queued"] = static_cast<double>(queued);
        state.counters["drained"] = static_cast<double>(drained);
        state.counters["longest_publication_ms"] = longest * 1000;
    }
}

// The import of the same hands into an empty file, every paste on the
// per-hand road: what the research lane is measured against.
void BM_ImportSameHands(benchmark::State& state) {
    const int hands = static_cast<int>(state.range(0));
    qm::sidecars::register_sidecars();
    const auto texts = seed_texts(hands);
    qm::bulk_indexes::TestHooks hooks;
    hooks.bulk = false;
    qm::bulk_indexes::set_test_hooks(hooks);
    for (auto _ : state) {
        qm::testing::TempDir data;
        qm::store::Store store(data.file(qm::application::USER_DATABASE), nullptr, false);
        int64_t imported = 0;
        const auto io_started = bench_io::counters();
        const double cpu_started = bench_cpu::thread_seconds();
        const double process_started = bench_cpu::process_seconds();
        const auto started = Clock::now();
        for (const auto& text : texts) imported += store.import_text(text).imported;
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const double cpu = bench_cpu::thread_seconds() - cpu_started;
        const double process_cpu = bench_cpu::process_seconds() - process_started;
        report_pages(state, io_started, static_cast<double>(imported));
        store.close();
        if (imported <= 0) {
            state.SkipWithError("the import stored no hand");
            break;
        }
        state.counters["hands_per_second"] = static_cast<double>(imported) / seconds;
        state.counters["importer_thread_cpu_ms_per_hand"] = cpu * 1000 / static_cast<double>(imported);
        state.counters["process_cpu_ms_per_hand"] = process_cpu * 1000 / static_cast<double>(imported);
        state.counters["imported"] = static_cast<double>(imported);
    }
    qm::bulk_indexes::set_test_hooks({});
}

const bool registered = [] {
    for (const auto& lane : LANES) {
        auto* bench = benchmark::RegisterBenchmark((std::string("BM_Lane/") + lane.name).c_str(),
                                                   [&lane](benchmark::State& state) { BM_Lane(state, lane); });
        for (int size : sizes()) bench->Arg(size);
        bench->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    }
    auto* worker = benchmark::RegisterBenchmark("BM_WorkerResearch", BM_WorkerResearch);
    for (int size : sizes()) worker->Arg(size);
    worker->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    auto* import = benchmark::RegisterBenchmark("BM_ImportSameHands", BM_ImportSameHands);
    for (int size : sizes()) import->Arg(size);
    import->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    return true;
}();

}  // namespace
