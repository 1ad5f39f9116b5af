// Where the bulk road pays: one paste of `adding` generated hands into a
// copy of a database already holding `stored` hands, on the per-hand road
// (third argument 0) and on the bulk road (1), 8 preparation workers. The
// base databases are built once per process (on the bulk road) and copied
// for every run. Reports hands per second of the one import and the whole
// process's CPU per hand.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/database_files.hpp"
#include "bench/process_cpu.hpp"
#include "bench/stars_generator.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/storage/import/bulk_indexes.hpp"
#include "quill_mark/store/store.hpp"

namespace {

namespace fs = std::filesystem;

const bool SIDECARS = [] {
    qm::sidecars::register_sidecars();
    return true;
}();

std::string temp_path(const std::string& name) {
    return (fs::temp_directory_path() / ("quillmark-bulk-rule-" + std::to_string(::getpid()) + "-" + name)).string();
}

// A closed, checkpointed database of `stored` hands.
const std::string& base(int64_t stored) {
    static std::map<int64_t, std::string> built;
    if (const auto found = built.find(stored); found != built.end()) return found->second;
    const std::string path = temp_path("base-" + std::to_string(stored) + ".sqlite3");
    bench_files::remove_database(path);
    {
        qm::store::Store store(path, nullptr, false);
        qm::bulk_indexes::set_test_hooks({.bulk = true, .dropped = {}, .rebuilt = {}, .triggers_back = {}});
        if (stored > 0) {
            for (const auto& text :
                 stars_bench::pasted_batches(static_cast<int>(stored), 5000 < stored ? 5000 : static_cast<int>(stored),
                                             7101, 71000000000)) {
                store.import_text(text, "base.txt");
            }
        }
        qm::bulk_indexes::set_test_hooks({});
        store.db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        store.close();
    }
    return built[stored] = path;
}

void BM_PasteInto(benchmark::State& state) {
    const int64_t stored = state.range(0);
    const int adding = static_cast<int>(state.range(1));
    const bool bulk = state.range(2) != 0;
    const std::string& from = base(stored);
    const std::string text = stars_bench::pasted_batches(adding, adding, 7102, 72000000000)[0];
    const std::string path = temp_path("run.sqlite3");
    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench_files::remove_database(path);
        fs::copy_file(from, path);
        {
            qm::store::Store store(path, nullptr, false);
            qm::bulk_indexes::set_test_hooks({.bulk = bulk, .dropped = {}, .rebuilt = {}, .triggers_back = {}});
            state.ResumeTiming();
            const auto start = std::chrono::steady_clock::now();
            const double cpu_before = bench_cpu::process_seconds();
            const auto result = store.import_text(text, "paste.txt");
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            cpu += bench_cpu::process_seconds() - cpu_before;
            state.PauseTiming();
            qm::bulk_indexes::set_test_hooks({});
            if (result.imported + result.invalid != adding) state.SkipWithError("not every hand was imported");
            store.close();
        }
        bench_files::remove_database(path);
        state.ResumeTiming();
    }
    state.counters["hands_per_second"] = static_cast<double>(adding) * static_cast<double>(state.iterations()) / seconds;
    state.counters["cpu_ms_per_hand"] = cpu * 1e3 / (static_cast<double>(adding) * static_cast<double>(state.iterations()));
    state.counters["stored"] = static_cast<double>(stored);
    state.counters["bulk"] = bulk ? 1 : 0;
}

BENCHMARK(BM_PasteInto)
    ->ArgsProduct({{0, 1000, 5000, 20000}, {1000, 5000}, {0, 1}})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
