// Scoring speed of fully known draw holdings, per game: the typed entry used
// by replay and projections, and the text entry with labels and JSON-shaped
// input. Items are holdings scored.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/engine_cards.hpp"

namespace {

// Power of two or not, the size only bounds the prepared set: the timed loops step through it and
// start again at the front, so no shuffling is timed.
constexpr size_t HOLDINGS = 4096;

// Shuffles the whole deck for each holding and copies the first cards, so no card repeats within a
// holding and the count must stay at or below 52. The same count and seed give the same holdings
// again, which lets both benchmarks below score equal input.
std::vector<std::vector<qm::engine::Card>> random_holdings(size_t cards, uint32_t seed) {
    std::mt19937 rng(seed);
    std::array<qm::engine::Card, 52> deck{};
    std::iota(deck.begin(), deck.end(), qm::engine::Card{0});
    std::vector<std::vector<qm::engine::Card>> out;
    out.reserve(HOLDINGS);
    for (size_t i = 0; i < HOLDINGS; ++i) {
        std::shuffle(deck.begin(), deck.end(), rng);
        out.emplace_back(deck.begin(), deck.begin() + static_cast<std::ptrdiff_t>(cards));
    }
    return out;
}

void evaluate_cards(benchmark::State& state, const char* variant) {
    const auto& game = *qm::variants::VARIANTS.find(variant);
    const auto holdings = random_holdings(static_cast<size_t>(game.cards), 7);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::engine::evaluate_cards(holdings[i], game));
        // Wraps from 4095 back to 0, so any iteration count stays in range.
        i = (i + 1) % HOLDINGS;
    }
    state.SetItemsProcessed(state.iterations());
}

void evaluate_hand(benchmark::State& state, const char* variant) {
    const auto& game = *qm::variants::VARIANTS.find(variant);
    std::vector<nlohmann::json> holdings;
    // The seed 7 matches evaluate_cards, so the two figures differ by entry point and not by
    // cards. Turning cards into text happens here, before the clock starts.
    for (const auto& codes : random_holdings(static_cast<size_t>(game.cards), 7)) {
        nlohmann::json cards = nlohmann::json::array();
        for (auto card : codes) cards.push_back(qm::engine::card_text(card));
        holdings.push_back(std::move(cards));
    }
    const nlohmann::json id = variant;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::engine::evaluate_hand(holdings[i], id));
        i = (i + 1) % HOLDINGS;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The bare token becomes the benchmark's case name and #game the lookup string, so each argument
// must be spelled exactly like a key of VARIANTS.
#define QM_EVALUATE_BENCH(game)                            \
    BENCHMARK_CAPTURE(evaluate_cards, game, #game);        \
    BENCHMARK_CAPTURE(evaluate_hand, game, #game)

QM_EVALUATE_BENCH(five_card_draw);
QM_EVALUATE_BENCH(deuce_single);
QM_EVALUATE_BENCH(deuce_triple);
QM_EVALUATE_BENCH(ace_single);
QM_EVALUATE_BENCH(ace_triple);
QM_EVALUATE_BENCH(badugi);
QM_EVALUATE_BENCH(badugi_single);
QM_EVALUATE_BENCH(badeucey);
QM_EVALUATE_BENCH(badacey);
QM_EVALUATE_BENCH(archie);
QM_EVALUATE_BENCH(archie_66);
QM_EVALUATE_BENCH(archie_99);
