// A resumable manual import driven over HTTP end to end, beside the paste
// road over the same hands: generated PokerStars hands of mixed draw games
// uploaded as 512 KiB chunks, sealed, framed and imported by the background
// workers. Prints upload MiB/s, the seal and preflight seconds, import
// hands/s and the whole process's CPU per hand while importing.
// QM_BENCH_HANDS sets the number of hands (default 100,000); QM_BENCH_CORES
// pins the whole process to that many CPUs (1 gives the one-core figure).

#include <benchmark/benchmark.h>

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/http_backend.hpp"
#include "bench/manual_upload.hpp"
#include "bench/process_cpu.hpp"
#include "bench/stars_generator.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text ? std::max(1, std::atoi(text)) : fallback;
}

const int UPLOAD_HANDS = env_int("QM_BENCH_HANDS", 100000);

// The same hands for both roads: pasted as request bodies of at most 1 MiB,
// or uploaded as one file made of those bodies.
const std::vector<std::string>& bodies() {
    static const std::vector<std::string> parts = stars_bench::request_texts(UPLOAD_HANDS, 20261215, 52000000000, 1 << 20);
    return parts;
}

const std::string& source() {
    static const std::string text = [] {
        std::string out;
        for (const auto& part : bodies()) out += part;
        return out;
    }();
    return text;
}

void BM_ManualImportOverHttp(benchmark::State& state) {
    if (const char* cores = std::getenv("QM_BENCH_CORES")) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i = 0; i < std::max(1, std::atoi(cores)); ++i) CPU_SET(i, &set);
        sched_setaffinity(0, sizeof(set), &set);
    }
    const std::string& text = source();
    for (auto _ : state) {
        bench_http::Backend backend;
        const std::string epoch = backend.app().store_of("user").database_epoch;
        const bench_upload::Client client{backend.port(),
                                          {{"expected_dataset", "user"},
                                           {"expected_database_epoch", epoch},
                                           {"expected_selection_generation", 0}}};
        const std::string id(32, 'b');
        try {
            client.create(id, text);
            auto start = Clock::now();
            client.upload(id, text);
            const double upload = bench_cpu::wall_seconds_since(start);

            start = Clock::now();
            json view = client.seal(id);
            const double seal = bench_cpu::wall_seconds_since(start);

            start = Clock::now();
            view = client.preflight(id, view);
            const double preflight = bench_cpu::wall_seconds_since(start);

            start = Clock::now();
            const double cpu_before = bench_cpu::process_seconds();
            client.start(id, view);
            view = client.settled(id);
            const double import = bench_cpu::wall_seconds_since(start);
            const double import_cpu = bench_cpu::process_seconds() - cpu_before;
            if (view["state"] != "completed") throw std::runtime_error("import ended " + view.dump());

            const double records = view["progress"]["records_done"].get<double>();
            state.counters["source_MiB"] = static_cast<double>(text.size()) / 1048576.0;
            state.counters["upload_MiB_per_s"] = static_cast<double>(text.size()) / 1048576.0 / upload;
            state.counters["seal_s"] = seal;
            state.counters["preflight_s"] = preflight;
            state.counters["import_s"] = import;
            state.counters["import_hands_per_s"] = records / import;
            state.counters["import_cpu_ms_per_hand"] = import_cpu * 1e3 / records;
            state.counters["hands"] = records;
            state.counters["imported"] = view["counters"]["imported"].get<double>();
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
}

// The paste road over the same hands in the same process, for the ratio.
void BM_PasteOverHttp(benchmark::State& state) {
    const auto& parts = bodies();
    for (auto _ : state) {
        bench_http::Backend backend;
        const std::string epoch = backend.app().store_of("user").database_epoch;
        int64_t written = 0;
        const auto start = Clock::now();
        const double cpu_before = bench_cpu::process_seconds();
        try {
            for (const auto& text : parts) written += bench_http::paste(backend.port(), epoch, text);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
        const double seconds = bench_cpu::wall_seconds_since(start);
        const double cpu = bench_cpu::process_seconds() - cpu_before;
        state.counters["import_s"] = seconds;
        state.counters["import_hands_per_s"] = static_cast<double>(written) / seconds;
        state.counters["import_cpu_ms_per_hand"] = cpu * 1e3 / static_cast<double>(std::max<int64_t>(1, written));
        state.counters["hands"] = static_cast<double>(written);
    }
}

BENCHMARK(BM_PasteOverHttp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ManualImportOverHttp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
