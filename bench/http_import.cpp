// Import throughput through HTTP against the same work in process: generated
// PokerStars histories of mixed draw games posted to "/api/import" in bodies
// of at most 1 MiB, and the same texts given to Store::import_text directly.
// QM_BENCH_HANDS sets the number of hands (default 100,000).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/http_backend.hpp"
#include "bench/stars_generator.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/store/store.hpp"
#include "tests/service/http_client.hpp"

namespace {

constexpr size_t BODY_LIMIT = 1 << 20;

// The application registers every storage subsystem before its first store
// opens; the in-process run must write the same rows and open its store
// first.
const bool HTTP_SIDECARS = [] {
    qm::sidecars::register_sidecars();
    return true;
}();

const int HTTP_HANDS = [] {
    const char* text = std::getenv("QM_BENCH_HANDS");
    return text ? std::max(1, std::atoi(text)) : 100000;
}();

// Pasted texts whose JSON request body stays within 1 MiB.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> out = stars_bench::request_texts(HTTP_HANDS, 20241214, 48000000000, BODY_LIMIT);
    return out;
}

void BM_ImportOverHttp(benchmark::State& state) {
    const auto& parts = texts();
    int64_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto backend = std::make_unique<bench_http::Backend>();
        const std::string epoch = backend->app().store_of("user").database_epoch;
        state.ResumeTiming();
        try {
            for (const auto& text : parts) written += bench_http::paste(backend->port(), epoch, text);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
        state.PauseTiming();
        backend.reset();
        state.ResumeTiming();
    }
    state.counters["hands_per_second"] =
        benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
    state.counters["bodies"] = static_cast<double>(parts.size());
}

void BM_ImportInProcess(benchmark::State& state) {
    const auto& parts = texts();
    int64_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        qm::testing::TempDir dir;
        {
            qm::store::Store store(dir.file("hands.sqlite3"), nullptr, false);
            state.ResumeTiming();
            for (const auto& text : parts) {
                const auto result = store.import_text(text);
                written += result.imported + result.invalid;
            }
            state.PauseTiming();
            store.close();
        }
        state.ResumeTiming();
    }
    state.counters["hands_per_second"] =
        benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ImportInProcess)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ImportOverHttp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
