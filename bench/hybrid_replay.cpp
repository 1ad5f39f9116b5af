// Hybrid replay throughput: a six-handed single-draw hand (blinds, a raised
// flop, a draw with named discards and replacements, turn and river betting,
// two shows and split collections) and a heads-up triple-draw hand whose
// every knowledge operation re-checks the player's trace. Reports hands per
// second and the size of the replay state copied before every event.
// BM_HybridValidationStored is what an import pays per hybrid hand off the
// store lock: the replay, its stored tree, text and encoded (compressed)
// value, with the text and stored bytes per hand.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/hybrid_engine.hpp"
#include "quill_mark/hands/hybrid_engine_replay.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "tests/hands/hybrid_hands.hpp"

namespace {

using hybrid_hands::Hand;
using nlohmann::json;

json six_handed_single_draw() {
    Hand h("drawmaha_high.swc.qm1", {{"P1", 1, 1000}, {"P2", 2, 1000}, {"P3", 3, 1000},
                                     {"P4", 4, 1000}, {"P5", 5, 1000}, {"P6", 6, 1000}});
    h.pay("post", 0, "P1", 1).pay("post", 0, "P2", 2);
    h.act("deal", 0, "P3", {{"reason", "initial"}, {"cards", {"Ah", "Ac", "Qd", "Jc", "4s"}}, {"unknown_count", 0}});
    h.pay("call", 0, "P3", 2).act("fold", 0, "P4").pay("call", 0, "P5", 2).act("fold", 0, "P6");
    h.pay("call", 0, "P1", 1).act("check", 0, "P2").round_end(0);
    h.board(1, {"As", "Kd", "7c"});
    h.act("check", 1, "P1").pay("bet", 1, "P2", 2).pay("call", 1, "P3", 2);
    h.act("raise", 1, "P5", {{"amount", 4}, {"raise_to", 4}}).act("fold", 1, "P1");
    h.pay("call", 1, "P2", 2).pay("call", 1, "P3", 2).round_end(1);
    h.declare(1, "P2", 2).declare(1, "P3", 1, 1, {"4s"}).declare(1, "P5", 0);
    h.replace(1, "P2", json::array(), 2).replace(1, "P3", {"8c"}, 0).draw_end(1);
    h.board(2, {"2h"}).act("check", 2, "P2").pay("bet", 2, "P3", 4).pay("call", 2, "P5", 4).pay("call", 2, "P2", 4);
    h.round_end(2).board(3, {"9s"}).act("check", 3, "P2").act("check", 3, "P3").act("check", 3, "P5").round_end(3);
    h.show(3, "P3", {"Ah", "Ac", "Qd", "Jc", "8c"}).show(3, "P5", {"Th", "Tc", "6h", "6s", "3d"});
    h.collect(3, "P3", 16, "omaha_high").collect(3, "P5", 16, "draw_high");
    return h.hand;
}

json heads_up_triple_draw() {
    Hand h("drawmaha_high.barge_triple.qm1");
    h.act("deal", 0, "Ann", {{"reason", "initial"}, {"cards", {"Ah", "Ac", "Kh", "Qs", "Js"}}, {"unknown_count", 0}});
    h.opening().board(1, {"As", "Kd", "7c"});
    h.declare(1, "Bob", 2, 1, {"5d", "6d"}).declare(1, "Ann", 1, 1, {"Js"});
    h.replace(1, "Bob", json::array(), 2, 1).replace(1, "Ann", {"Jd"}, 0, 1).draw_end(1, 1);
    h.pay("bet", 1, "Bob", 2).pay("call", 1, "Ann", 2).round_end(1);
    h.board(2, {"2h"}).declare(2, "Bob", 1, 2, {"3d"}).declare(2, "Ann", 0, 2);
    h.replace(2, "Bob", {"4d"}, 0, 2).draw_end(2, 2).checks(2);
    h.board(3, {"9s"}).declare(3, "Bob", 1, 3).declare(3, "Ann", 0, 3).replace(3, "Bob", json::array(), 1, 3);
    h.draw_end(3, 3).checks(3).show(3, "Ann", {"Ah", "Ac", "Kh", "Qs", "Jd"}).collect(3, "Ann", 8);
    return h.hand;
}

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
        const auto tree = qm::hybrid_engine::to_json(qm::hybrid_engine::validate_hybrid_hand(hand));
        const std::string text = qm::validation_storage::dumps_text(tree);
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
