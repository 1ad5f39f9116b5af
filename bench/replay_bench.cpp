// Replay validation throughput on a representative six-handed limit 2-7
// triple draw hand: blinds, a raised first round, three draw rounds with
// discards and draws of unknown replacements, a showdown and a collection.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/engine.hpp"

namespace {

using nlohmann::json;

// Times the rules engine on one fixed hand held in memory. Small helpers assemble the hand as a
// JSON object of players, ordered events and table facts, and both benchmarks build it once before
// their timed loop, so construction is not measured. One loop runs validation alone; the other
// also converts the result to JSON and dumps it to a string, so the gap between them is the cost
// of serialisation.
json ev(const char* kind, const char* actor, json extra = json::object()) {
    json e = {{"kind", kind}, {"actor", actor}};
    // Extra fields are copied last, so a key repeating kind or actor would replace the value set
    // above.
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
}
// The amount is what this action adds, not the player's total for the round: the big blind posts
// 10 and later calls 10 more to match the raise to 20.
json pay(const char* kind, const char* actor, int amount) { return ev(kind, actor, {{"amount", amount}}); }
json replay_phase(int n) { return {{"kind", "phase"}, {"phase", n}}; }

// Seats, button and event order must agree: with the button on seat 5, seat 6 posts the small
// blind and seat 1 the big blind.
json six_handed_triple_draw() {
    json players = json::array();
    const char* names[] = {"Hero", "rumble1111", "Eisenherz73", "cypis28", "bakter9", "TheLabman"};
    for (int i = 0; i < 6; ++i) players.push_back({{"name", names[i]}, {"seat", i + 1}, {"stack", 400 + 37 * i}});
    // Contributions are 85 before the first draw, then 60, 40 and 40, which makes 225. Changing
    // one amount means reworking the collect event and the totals below.
    json events = json::array({
        ev("post", "TheLabman", {{"amount", 5}, {"post_type", "small blind"}}),
        ev("post", "Hero", {{"amount", 10}, {"post_type", "big blind"}}),
        ev("deal", "Hero", {{"cards", {"8s", "Ts", "8h", "2s", "3s"}}}),
        pay("call", "rumble1111", 10), ev("fold", "Eisenherz73"), pay("raise", "cypis28", 20),
        pay("call", "bakter9", 20), ev("fold", "TheLabman"), pay("call", "Hero", 10), pay("call", "rumble1111", 10),
        replay_phase(1),
        ev("draw", "Hero", {{"draw_count", 2}, {"discard_cards", {"8h", "Ts"}},
                            {"cards", {"8s", "4d", "7c", "2s", "3s"}}}),
        ev("draw", "rumble1111", {{"draw_count", 2}}), ev("draw", "cypis28", {{"draw_count", 2}}),
        ev("draw", "bakter9", {{"draw_count", 1}}),
        ev("check", "Hero"), ev("check", "rumble1111"), pay("bet", "cypis28", 10), pay("raise", "bakter9", 20),
        ev("fold", "Hero"), pay("call", "rumble1111", 20), pay("call", "cypis28", 10),
        replay_phase(2),
        ev("draw", "rumble1111", {{"draw_count", 1}}), ev("draw", "cypis28", {{"draw_count", 1}}),
        ev("draw", "bakter9", {{"draw_count", 0}}),
        ev("check", "rumble1111"), pay("bet", "cypis28", 20), pay("call", "bakter9", 20), ev("fold", "rumble1111"),
        replay_phase(3),
        ev("draw", "cypis28", {{"draw_count", 0}}), ev("draw", "bakter9", {{"draw_count", 0}}),
        pay("bet", "cypis28", 20), pay("call", "bakter9", 20),
        ev("show", "cypis28", {{"cards", {"7c", "6d", "9c", "4s", "2c"}}}),
        ev("show", "bakter9", {{"cards", {"7s", "5s", "8d", "4h", "3c"}}}),
        pay("collect", "bakter9", 220),
    });
    // The 220 collected plus the rake of 5 equals the reported total of 225.
    return {{"schema_version", 1}, {"hand_id", "35839001292"}, {"room", "PokerStars"}, {"variant", "deuce_triple"},
            {"timestamp", "2009-11-25T19:12:58Z"}, {"table_name", "Theodora VI"}, {"betting", "limit"},
            {"currency", "USD"}, {"unit_scale", 100}, {"small_blind", 5}, {"big_blind", 10}, {"button_seat", 5},
            {"max_seats", 6}, {"hero", "Hero"}, {"players", players}, {"events", events}, {"complete", true},
            {"rake", 5}, {"reported_total", 225}};
}

void BM_ValidateSixHandedTripleDraw(benchmark::State& state) {
    const json hand = six_handed_triple_draw();
    // Checked once outside the timing, so that a rejected hand ends the run with its first error
    // instead of yielding a figure for the failure path.
    const auto check = qm::engine::validate_hand(hand);
    if (!check.valid) {
        state.SkipWithError(check.errors.front().c_str());
        return;
    }
    for (auto _ : state) {
        auto validation = qm::engine::validate_hand(hand);
        benchmark::DoNotOptimize(validation);
    }
    state.SetItemsProcessed(state.iterations());
    // Each iteration validates one hand, so the iteration count divided by elapsed time is hands
    // per second.
    state.counters["hands/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ValidateSixHandedTripleDraw);

void BM_ValidateAndStore(benchmark::State& state) {
    const json hand = six_handed_triple_draw();
    size_t bytes = 0;
    for (auto _ : state) {
        auto stored = qm::engine::to_json(qm::engine::validate_hand(hand)).dump();
        // The same hand is serialised every pass, so keeping only the last size is enough.
        bytes = stored.size();
        benchmark::DoNotOptimize(stored);
    }
    state.counters["stored bytes"] = static_cast<double>(bytes);
    state.counters["hands/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ValidateAndStore);

}  // namespace
