// The folder watcher over 20 roots of 5,000 small files each (QM_WATCH_FILES
// per root), all captured before timing starts, so every turn is idle.
//
// idle_turn: one watcher turn as the worker runs it every two seconds: a
// discovery batch when the pending queue is empty (up to 2,000 paths within
// 20,000 entries) and 8 unchanged files, each checked through its cursor's
// fingerprints only. Counters: files and discovery steps per turn.
//
// discovery_entries: one batch of 20,000 directory entries over the same
// roots (the watcher's entry budget): entries per second, and the open
// directories it keeps (at most one per root).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quill_mark/intake/capture_discovery.hpp"
#include "quill_mark/intake/folder_watcher.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct WatcherSetup {
    fs::path base;
    std::vector<std::string> roots;
    std::unique_ptr<qm::store::Store> store;
    std::unique_ptr<qm::folder_watcher::FolderWatcher> watcher;
    double setup_seconds = 0;

    WatcherSetup() {
        qm::sidecars::register_sidecars();
        const auto started = std::chrono::steady_clock::now();
        const char* scale = std::getenv("QM_WATCH_FILES");
        const int files = scale ? std::atoi(scale) : 5000;
        base = fs::temp_directory_path() / ("quillmark-watch-bench-" + std::to_string(::getpid()));
        fs::create_directories(base);
        base = fs::canonical(base);
        for (int r = 0; r < 20; ++r) {
            const fs::path root = base / ("root" + std::to_string(r));
            fs::create_directory(root);
            for (int i = 0; i < files; ++i) {
                std::string name = std::to_string(i);
                name.insert(0, 1, 'h');
                name += ".txt";
                std::ofstream(root / name) << "Hand notes " << i << "\n";
            }
            roots.push_back(root.string());
        }
        store = std::make_unique<qm::store::Store>((base / "hands.sqlite3").string(), nullptr, false);
        // Capture everything with a wide turn first, so the timed turns are
        // idle; without waiting for the disk, which only the setup skips.
        const int64_t kept = store->db->query_int64("PRAGMA synchronous").value_or(2);
        store->db->exec("PRAGMA synchronous=OFF");
        {
            qm::folder_watcher::Limits wide;
            wide.turn_files = 2000;
            wide.turn_seconds = 1e9;
            qm::folder_watcher::FolderWatcher capture(*store, wide);
            configure(capture);
            for (int turn = 0; turn < 20 * files / 2000 + 60; ++turn) capture.scan();
        }
        store->db->exec("PRAGMA synchronous=" + std::to_string(kept));
        watcher = std::make_unique<qm::folder_watcher::FolderWatcher>(*store);
        setup_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    ~WatcherSetup() {
        watcher.reset();
        store->close();
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    void configure(qm::folder_watcher::FolderWatcher& w) {
        const json state = w.state();
        qm::folder_watcher::ConfigureOptions options;
        json selections = json::object(), reviews = json::object();
        for (const auto& root : roots) {
            selections[root] = nullptr;
            reviews[root] = {{"purpose", "own_history"}, {"enabled", true}};
        }
        options.source_selections = selections;
        options.hud_reviews = reviews;
        options.expected_watch_revision = state["watch_revision"];
        options.expected_policy_revision = state["ownership_policy_revision"];
        w.configure(json(roots), true, options);
    }
};

WatcherSetup& watcher_setup() {
    static WatcherSetup instance;
    return instance;
}

void idle_turn(benchmark::State& state) {
    auto& s = watcher_setup();
    int64_t files = 0, steps = 0, discoveries = 0, turns = 0;
    double slowest = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        s.watcher->scan();
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        const json summary = s.watcher->state()["scan_summary"];
        files += summary["files_scanned"].get<int64_t>();
        const int64_t batch = summary["discovery_steps"].get<int64_t>();
        steps += batch;
        discoveries += batch > 0 ? 1 : 0;
        ++turns;
    }
    state.counters["files_per_turn"] = static_cast<double>(files) / static_cast<double>(turns);
    state.counters["discovery_turns"] = static_cast<double>(discoveries);
    state.counters["slowest_turn_ms"] = slowest * 1000;
    state.counters["discovery_steps_per_turn"] = static_cast<double>(steps) / static_cast<double>(turns);
    state.counters["imported_hands"] = static_cast<double>(
        s.store->db->query_int64("SELECT COUNT(*) FROM hands").value_or(-1));
    state.counters["setup_seconds"] = s.setup_seconds;
}
BENCHMARK(idle_turn)->Unit(benchmark::kMillisecond)->Iterations(300);

void discovery_entries(benchmark::State& state) {
    auto& s = watcher_setup();
    int64_t entries = 0, open = 0;
    for (auto _ : state) {
        qm::capture_discovery::CaptureDiscovery discovery;
        discovery.reset(s.roots, 0);
        const auto batch = discovery.batch(20000, 20000);
        entries += batch.steps;
        open = std::max(open, discovery.open_directories());
    }
    state.counters["entries_per_second"] =
        benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
    state.counters["open_directories"] = static_cast<double>(open);
}
BENCHMARK(discovery_entries)->Unit(benchmark::kMillisecond);

}  // namespace
