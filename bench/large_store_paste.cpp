// One 1,000-hand paste into a large database: QM_BENCH_BASE names a copy of
// a kept store (for instance the read benchmarks' 500,000-hand database,
// copied aside; the copy grows by 1,000 hands per run). The first benchmark
// lets the bulk rule choose, which must keep such a paste on the per-hand
// road; the second forces the per-hand road. 8 preparation workers.
// QM_BENCH_SIDECARS=1 registers the research side tables, for a base built
// with them. Reports hands per second and whether the bulk road fired.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/stars_generator.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/storage/import/bulk_indexes.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/store/store.hpp"

namespace {

const bool PASTE_SIDECARS = [] {
    const char* text = std::getenv("QM_BENCH_SIDECARS");
    const bool on = text != nullptr && std::string(text) == "1";
    if (on) qm::sidecars::register_sidecars();
    return on;
}();

void BM_PasteIntoLargeStore(benchmark::State& state) {
    const char* base = std::getenv("QM_BENCH_BASE");
    if (base == nullptr) {
        state.SkipWithError("QM_BENCH_BASE names the copy to paste into");
        return;
    }
    const bool forced = state.range(0) != 0;
    int drops = 0;
    qm::bulk_indexes::TestHooks hooks;
    if (forced) hooks.bulk = false;
    hooks.dropped = [&drops] { ++drops; };
    qm::bulk_indexes::set_test_hooks(hooks);
    // Hand ids far above the read benchmarks' range, new for every run
    // (a paste spans at most 5,000,000 ids).
    const int64_t run = 2 * (::getpid() % 1000) + state.range(0);
    const auto texts =
        stars_bench::pasted_batches(1000, 1000, 4620 + static_cast<uint32_t>(run), 90000000000 + run * 10000000);
    qm::store::Store store(base, nullptr, false);
    const int64_t before = store.db->query_int64("SELECT count(*) FROM hands").value_or(0);
    int64_t imported = 0;
    for (auto _ : state) {
        qm::import_transaction::ImportRequest request;
        request.text = texts[0];
        request.filename = "pasted history";
        imported += qm::import_transaction::import_text(store, request, {}).imported;
    }
    qm::bulk_indexes::set_test_hooks({});
    store.close();
    state.counters["stored_before"] = static_cast<double>(before);
    state.counters["imported"] = static_cast<double>(imported);
    state.counters["bulk_fired"] = drops;
    state.counters["research_side_tables"] = PASTE_SIDECARS ? 1 : 0;
    state.counters["hands_per_second"] = benchmark::Counter(static_cast<double>(imported), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PasteIntoLargeStore)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
