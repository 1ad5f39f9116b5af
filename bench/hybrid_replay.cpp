// Hybrid replay throughput: a six-handed single-draw hand (blinds, a raised
// flop, a draw with named discards and replacements, turn and river betting,
// two shows and split collections) and a heads-up triple-draw hand whose
// every knowledge operation re-checks the player's trace. Reports hands per
// second and the size of the replay state copied before every event.
// BM_HybridValidationStored is the validation plus stored form of one hybrid
// hand: the replay, its stored text written straight from the result and its
// encoded (compressed) value, with the text and stored bytes per hand (an
// import also builds the JSON tree its fact writers read).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/hybrid_engine.hpp"
#include "quill_mark/hands/hybrid_engine_replay.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "tests/hands/hybrid_hands.hpp"

namespace {

using hybrid_hands::heads_up_triple_draw;
using hybrid_hands::six_handed_single_draw;
using nlohmann::json;

void run(benchmark::State& state, const json& hand) {
    const auto check = qm::hybrid_engine::validate_hybrid_hand(hand);
    if (!check.valid) {
        state.SkipWithError(check.errors.front().c_str());
        return;
    }
    for (auto _ : state) {
        auto validation = qm::hybrid_engine::validate_hybrid_hand(hand);
        benchmark::DoNotOptimize(validation);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["hands/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["events"] = static_cast<double>(hand["events"].size());
    state.counters["state_bytes"] = static_cast<double>(sizeof(qm::hybrid_engine::detail::State));
}

void BM_HybridSixHandedSingleDraw(benchmark::State& state) { run(state, six_handed_single_draw()); }
BENCHMARK(BM_HybridSixHandedSingleDraw);

void BM_HybridHeadsUpTripleDraw(benchmark::State& state) { run(state, heads_up_triple_draw()); }
BENCHMARK(BM_HybridHeadsUpTripleDraw);

void BM_HybridValidateAndSerialise(benchmark::State& state) {
    const json hand = six_handed_single_draw();
    size_t bytes = 0;
    for (auto _ : state) {
        auto stored = qm::hybrid_engine::to_json(qm::hybrid_engine::validate_hybrid_hand(hand)).dump();
        bytes = stored.size();
        benchmark::DoNotOptimize(stored);
    }
    state.counters["hands/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["stored_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HybridValidateAndSerialise);

void stored_form(benchmark::State& state, const json& hand) {
    size_t text_bytes = 0, stored_bytes = 0;
    for (auto _ : state) {
        const std::string text = qm::validation_storage::dumps_replay_text(qm::engine::validate_hand(hand));
        const auto stored = qm::validation_storage::encode_text(text);
        text_bytes = text.size();
        if (const auto* blob = std::get_if<qm::core::Blob>(&stored)) {
            stored_bytes = blob->bytes.size();
        } else {
            stored_bytes = std::get<std::string>(stored).size();
        }
        benchmark::DoNotOptimize(stored);
    }
    state.counters["hands/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["text_bytes"] = static_cast<double>(text_bytes);
    state.counters["stored_bytes"] = static_cast<double>(stored_bytes);
}

void BM_HybridValidationStoredSixHanded(benchmark::State& state) { stored_form(state, six_handed_single_draw()); }
BENCHMARK(BM_HybridValidationStoredSixHanded);

void BM_HybridValidationStoredTripleDraw(benchmark::State& state) { stored_form(state, heads_up_triple_draw()); }
BENCHMARK(BM_HybridValidationStoredTripleDraw);

}  // namespace
