// Parsing speed of a whole PokerStars history file: the generated text of
// stars_generator.hpp (QM_STARS_FILE_MB sets its size). Reports hands per
// second (items) and source bytes per second. Each iteration also drops its
// results, as an import does: freeing the JSON trees costs about as much as
// building them.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/stars_generator.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/parser.hpp"

namespace {

using stars_bench::File;
using stars_bench::stars_file;

void BM_ParseStarsFile(benchmark::State& state) {
    const File& file = stars_file();
    {
        // The generated text must parse cleanly, or the figure measures error paths.
        const auto results = qm::parser::parse_text(file.text);
        if (static_cast<int64_t>(results.size()) != file.hands) {
            state.SkipWithError("hand count differs from the generated count");
            return;
        }
        for (const auto& item : results) {
            const auto& hand = qm::parser::item_hand(item);
            if (qm::parser::is_parse_error(hand)) {
                state.SkipWithError(("generated hand failed: " + hand["parse_error"].get<std::string>()).c_str());
                return;
            }
        }
    }
    for (auto _ : state) {
        auto results = qm::parser::parse_text(file.text);
        benchmark::DoNotOptimize(results);
        // The import frees each spent hand this way.
        for (auto& item : results) {
            if (auto* hand = std::get_if<nlohmann::json>(&item)) qm::core::release_json(*hand);
        }
    }
    state.SetItemsProcessed(state.iterations() * file.hands);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.text.size()));
    state.counters["hands"] = static_cast<double>(file.hands);
    state.counters["MB"] = static_cast<double>(file.text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ParseStarsFile)->Unit(benchmark::kMillisecond);

}  // namespace
