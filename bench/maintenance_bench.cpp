// The session maintenance worker against a research backlog: HTTP import
// throughput while the worker drains it against the same import with the
// worker stopped, the longest time one worker publication held the store
// lock, the hand-list page's latency meanwhile, and the research lane's
// hands per second. QM_BENCH_BACKLOG sets the backlog (default 5,000; the
// full figure is 200,000), QM_BENCH_HANDS the hands imported over HTTP
// (default 2,000).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/http_backend.hpp"
#include "bench/stars_generator.hpp"
#include "quill_mark/maintenance/session_maintenance.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/service/application.hpp"
#include "quill_mark/store/store.hpp"
#include "tests/service/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t MAINTENANCE_BODY_LIMIT = 1 << 20;

int from_environment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text ? std::max(1, std::atoi(text)) : fallback;
}

const int BACKLOG = from_environment("QM_BENCH_BACKLOG", 5000);
const int MAINTENANCE_HANDS = from_environment("QM_BENCH_HANDS", 2000);

// Pasted texts of `count` generated hands, each within one request body.
std::vector<std::string> texts(int count, int64_t first_id, uint32_t seed) {
    return stars_bench::request_texts(count, seed, first_id, MAINTENANCE_BODY_LIMIT);
}

// A user database of BACKLOG hands whose research rows were removed, made
// once and copied into each backend's data folder.
const std::string& backlog_database() {
    static qm::testing::TempDir folder;
    static const std::string path = [] {
        qm::sidecars::register_sidecars();
        const std::string file = folder.file("user.sqlite3");
        qm::store::Store store(file, nullptr, false);
        for (const auto& text : texts(BACKLOG, 30000000000, 7)) store.import_text(text);
        store.db->exec("DELETE FROM stat_research_hands; DELETE FROM stat_research_pending");
        store.close();
        return file;
    }();
    return path;
}

struct Run {
    double seconds = 0;
    int64_t written = 0;
    double worst_page_ms = 0;
};

Run import_over_http(bench_http::Backend& backend, const std::vector<std::string>& parts) {
    Run run;
    const std::string epoch = backend.app().store_of("user").database_epoch;
    std::atomic<bool> importing{true};
    std::thread pages([&] {
        while (importing) {
            const auto started = Clock::now();
            const auto reply = qm::testing::http_request(backend.port(), "GET", "/api/hands?limit=50");
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            if (reply.status == 200) run.worst_page_ms = std::max(run.worst_page_ms, ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto started = Clock::now();
    for (const auto& text : parts) {
        const nlohmann::json body = {{"text", text}, {"expected_dataset", "user"}, {"expected_database_epoch", epoch}};
        const auto reply = qm::testing::http_request(backend.port(), "POST", "/api/import",
                                                     {{"Content-Type", "application/json"}}, body.dump());
        if (reply.status != 200) throw std::runtime_error("import status " + std::to_string(reply.status));
        const auto result = reply.json();
        run.written += result["imported"].get<int64_t>() + result["invalid"].get<int64_t>();
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    importing = false;
    pages.join();
    return run;
}

std::unique_ptr<bench_http::Backend> seeded_backend() {
    const std::string& source = backlog_database();
    return std::make_unique<bench_http::Backend>([&](const std::string& data) {
        std::filesystem::copy_file(source, std::filesystem::path(data) / qm::application::USER_DATABASE);
    });
}

int64_t research_rows(qm::store::Store& store) {
    std::lock_guard guard(store.lock);
    return store.db->query_int64("SELECT COUNT(*) FROM stat_research_hands").value_or(0);
}

int64_t complete_hands(qm::store::Store& store) {
    std::lock_guard guard(store.lock);
    return store.db->query_int64("SELECT COUNT(*) FROM hands WHERE status='complete'").value_or(0);
}

void BM_ImportWhileDraining(benchmark::State& state) {
    const auto parts = texts(MAINTENANCE_HANDS, 60000000000, 11);
    for (auto _ : state) {
        // Without the worker.
        auto quiet = seeded_backend();
        quiet->app().store_of("user").stop_session_maintenance(false);
        const Run alone = import_over_http(*quiet, parts);
        quiet.reset();

        // With the worker draining the backlog.
        auto busy = seeded_backend();
        auto& store = busy->app().store_of("user");
        // A backlog seeded into a file the backend does not open would time
        // only the imported hands.
        if (complete_hands(store) == 0) {
            state.SkipWithError("the backend did not open the seeded backlog");
            return;
        }
        const int64_t before = research_rows(store);
        const auto drain_started = Clock::now();
        const Run beside = import_over_http(*busy, parts);
        const double imported_seconds = std::chrono::duration<double>(Clock::now() - drain_started).count();
        const int64_t during = research_rows(store) - before;
        // The rest of the backlog, for the lane's own rate.
        const auto until = Clock::now() + std::chrono::minutes(30);
        while (research_rows(store) < complete_hands(store) && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const double drained_seconds = std::chrono::duration<double>(Clock::now() - drain_started).count();
        const int64_t drained = research_rows(store) - before;
        auto worker = std::dynamic_pointer_cast<qm::session_maintenance::Worker>(store.start_session_maintenance());
        state.counters["import_hands_per_second_alone"] = static_cast<double>(alone.written) / alone.seconds;
        state.counters["import_hands_per_second_draining"] = static_cast<double>(beside.written) / beside.seconds;
        state.counters["draining_over_alone"] =
            (static_cast<double>(beside.written) / beside.seconds) / (static_cast<double>(alone.written) / alone.seconds);
        state.counters["worst_hand_page_ms_alone"] = alone.worst_page_ms;
        state.counters["worst_hand_page_ms_draining"] = beside.worst_page_ms;
        state.counters["research_hands_during_import"] = static_cast<double>(during) / imported_seconds;
        state.counters["research_lane_hands_per_second"] = static_cast<double>(drained) / drained_seconds;
        state.counters["longest_publication_ms"] = worker ? worker->longest_publication() * 1000 : -1;
        state.counters["backlog"] = BACKLOG;
        busy.reset();
    }
}

BENCHMARK(BM_ImportWhileDraining)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
