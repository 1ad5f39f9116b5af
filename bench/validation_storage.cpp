// Storage cost of validation results, as an import pays it per hand: the
// stored form of the replay (to_json), its text and its encoded value, over
// the hands of the generated PokerStars file (stars_generator.hpp;
// QM_STARS_FILE_MB sets its size). Reports hands per second (items).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/stars_generator.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"

namespace {

// Parses the generated hands and validates each one once, keeping the results in a static list so
// that none of this work is timed when a benchmark fetches the list before its loop. The four
// benchmarks then walk the same list and differ in two ways: whether the result first becomes a
// JSON value or is written directly, and whether the output is the stored form or only its text.
// Comparing them pairwise separates the cost of the JSON step from that of the encoding.
const std::vector<qm::engine::HandValidation>& validations() {
    static const std::vector<qm::engine::HandValidation> all = [] {
        std::vector<qm::engine::HandValidation> out;
        for (const auto& item : qm::parser::parse_text(stars_bench::stars_file().text)) {
            const auto& hand = qm::parser::item_hand(item);
            const auto raw = hand.find("_raw_text");
            // Items without source text can't be validated against it and are left out, so the
            // per-hand figures count only validated hands.
            if (raw == hand.end()) continue;
            out.push_back(qm::history_knowledge::validate_source_hand(hand, raw->get<std::string>()).validation);
        }
        return out;
    }();
    return all;
}

void BM_StoreValidations(benchmark::State& state) {
    const auto& all = validations();
    int64_t bytes = 0;
    for (auto _ : state) {
        // Restarting at zero leaves the size of a single pass, whatever the number of iterations.
        bytes = 0;
        for (const auto& validation : all) {
            // The conversion to JSON is deliberately inside the timing, as it is the step the
            // typed variant does without.
            auto stored = qm::validation_storage::dumps(qm::engine::to_json(validation));
            benchmark::DoNotOptimize(stored);
            // The stored value is a variant holding one alternative at a time, so at most one of
            // these two lines adds its size.
            if (const auto* text = std::get_if<std::string>(&stored)) bytes += static_cast<int64_t>(text->size());
            if (const auto* blob = std::get_if<qm::core::Blob>(&stored)) bytes += static_cast<int64_t>(blob->bytes.size());
        }
    }
    // Items add up over all passes while bytes covers one: 3 passes over 1,000 hands report 3,000
    // items, but the average still divides by 1,000.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
    state.counters["stored bytes/hand"] = static_cast<double>(bytes) / static_cast<double>(all.size());
}
BENCHMARK(BM_StoreValidations)->Unit(benchmark::kMillisecond);

// The same values written straight from the replay results.
void BM_StoreValidationsTyped(benchmark::State& state) {
    const auto& all = validations();
    for (auto _ : state) {
        for (const auto& validation : all) {
            // No JSON value is built here, and sizes are not summed, so the loop holds just the
            // writer and the guard that keeps its result alive.
            auto stored = qm::validation_storage::dumps_replay(validation);
            benchmark::DoNotOptimize(stored);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_StoreValidationsTyped)->Unit(benchmark::kMillisecond);

// The text alone, before encoding.
void BM_ValidationTexts(benchmark::State& state) {
    const auto& all = validations();
    int64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const auto& validation : all) {
            auto text = qm::validation_storage::dumps_text(qm::engine::to_json(validation));
            // The size is taken from the unencoded text, so set beside the stored bytes per hand
            // it shows what encoding saves or adds.
            bytes += static_cast<int64_t>(text.size());
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
    state.counters["text bytes/hand"] = static_cast<double>(bytes) / static_cast<double>(all.size());
}
BENCHMARK(BM_ValidationTexts)->Unit(benchmark::kMillisecond);

// Text written directly from the replay result, without JSON or encoding; the gap to
// BM_StoreValidationsTyped is roughly the cost of encoding.
void BM_ValidationTextsTyped(benchmark::State& state) {
    const auto& all = validations();
    for (auto _ : state) {
        for (const auto& validation : all) {
            auto text = qm::validation_storage::dumps_replay_text(validation);
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_ValidationTextsTyped)->Unit(benchmark::kMillisecond);

}  // namespace
