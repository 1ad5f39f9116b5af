// Canonical text and hand digest of a typical stored hand: a six-player
// triple-draw hand with about forty events and its source text.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/canonical_identity.hpp"

namespace {

using nlohmann::json;

// Builds the same hand on every call, with no random part, so the benchmarks here work on equal
// input. Amounts are in hundredths (unit_scale 100): blinds of 50 and 100 match the $0.50/$1 in
// the header line of the raw text.
json typical_hand() {
    // Two of the names hold letters outside ASCII, so the canonical text has to carry multi-byte
    // UTF-8 as well as plain characters.
    const char* names[] = {"Ágnes_92", "deuce_hunter", "Lowball Larry", "kk_draw", "silent.sevens", "Zoë"};
    json players = json::array();
    for (int seat = 1; seat <= 6; ++seat) {
        // Every stack differs, from 20137 at seat 1 to 20822 at seat 6.
        players.push_back({{"name", names[seat - 1]}, {"seat", seat}, {"stack", 20000 + seat * 137}});
    }
    json events = json::array();
    // nlohmann turns a braced list into an object when every element is a pair starting with a
    // string. The card lists below are plain strings and therefore stay arrays.
    events.push_back({{"kind", "post"}, {"phase", 0}, {"actor", names[1]}, {"amount", 50}, {"post_type", "small blind"}, {"dead", false}});
    events.push_back({{"kind", "post"}, {"phase", 0}, {"actor", names[2]}, {"amount", 100}, {"post_type", "big blind"}, {"dead", false}});
    events.push_back({{"kind", "deal"}, {"phase", 0}, {"actor", names[0]}, {"cards", {"2c", "3d", "4h", "7s", "Kd"}}});
    const char* round_actions[] = {"fold", "raise", "call", "fold", "call", "call"};
    for (int i = 0; i < 6; ++i) {
        // The offset of 3 starts the round right after the big blind, names[2]: i = 0 gives
        // names[3], i = 3 wraps to names[0], and i = 5 ends on the big blind.
        json action = {{"kind", round_actions[i]}, {"phase", 0}, {"actor", names[(i + 3) % 6]}};
        // A fold carries no amount key at all, rather than a zero, so events differ in their set
        // of keys.
        if (action["kind"] != "fold") action["amount"] = 100;
        events.push_back(action);
    }
    // Each pass adds nine events: the phase, three draws, a deal, a bet, a raise and two calls.
    // Three passes give 27, and with three opening events, six actions and three closing ones the
    // hand has 39.
    for (int draw = 1; draw <= 3; ++draw) {
        events.push_back({{"kind", "phase"}, {"phase", draw}});
        for (int p = 0; p < 3; ++p) {
            // p * 2 picks names[0], names[2] and names[4]. The count falls with the round: 2, 1,
            // then 0 cards.
            events.push_back({{"kind", "draw"}, {"phase", draw}, {"actor", names[p * 2]}, {"draw_count", 3 - draw}});
        }
        events.push_back({{"kind", "deal"}, {"phase", draw}, {"actor", names[0]}, {"cards", {"2c", "3d", "4h", "7s", "8c"}}});
        // Bets double from the second draw on. The raise is twice the bet, so the bettor's later
        // call adds only the difference, 200 - 100 = 100 on the first draw, while names[0] pays
        // the full 200.
        events.push_back({{"kind", "bet"}, {"phase", draw}, {"actor", names[2]}, {"amount", draw < 2 ? 100 : 200}});
        events.push_back({{"kind", "raise"}, {"phase", draw}, {"actor", names[4]}, {"amount", draw < 2 ? 200 : 400}, {"raise_to", draw < 2 ? 200 : 400}});
        events.push_back({{"kind", "call"}, {"phase", draw}, {"actor", names[0]}, {"amount", draw < 2 ? 200 : 400}});
        events.push_back({{"kind", "call"}, {"phase", draw}, {"actor", names[2]}, {"amount", draw < 2 ? 100 : 200}});
    }
    events.push_back({{"kind", "show"}, {"phase", 3}, {"actor", names[0]}, {"cards", {"2c", "3d", "4h", "7s", "8c"}}});
    events.push_back({{"kind", "show"}, {"phase", 3}, {"actor", names[4]}, {"cards", {"2d", "3c", "5h", "7d", "8s"}}});
    // The amount collected is the reported total less the rake: 3300 - 150 = 3150.
    events.push_back({{"kind", "collect"}, {"phase", 3}, {"actor", names[0]}, {"amount", 3150}});

    json hand = {
        {"schema_version", 1},      {"hand_id", "254871236541"},
        {"room", "PokerStars"},     {"variant", "deuce_triple"},
        {"timestamp", "2024-03-05T21:14:07Z"},
        {"table_name", "Hypatia III"},
        {"betting", "limit"},       {"currency", "USD"},
        {"unit_scale", 100},        {"small_blind", 50},
        {"big_blind", 100},         {"button_seat", 1},
        {"hero", names[0]},         {"players", players},
        {"events", events},         {"complete", true},
        {"rake", 150},              {"max_seats", 6},
        {"reported_total", 3300},
    };
    std::string raw = "PokerStars Hand #254871236541: Triple Draw 2-7 Lowball Limit ($0.50/$1 USD)\n";
    // Filler that gives the source text its length, with seats cycling from 1 to 6. Nothing in
    // these benchmarks parses it.
    for (int line = 0; line < 50; ++line) raw += "Seat " + std::to_string(line % 6 + 1) + ": player action line\n";
    hand["_raw_text"] = raw;
    return hand;
}

// The bytes are summed over all iterations, and kIsRate divides the sum by the measured time.
void BM_StableCanonical(benchmark::State& state) {
    const json hand = typical_hand();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = qm::canonical_identity::stable_canonical(hand);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
    state.counters["hands_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StableCanonical);

void BM_HandDigest(benchmark::State& state) {
    const json hand = typical_hand();
    // The hand never changes, so its canonical length is measured once, outside the timing. The
    // byte rate below counts canonical text, not the length of the digest.
    const std::size_t size = qm::canonical_identity::stable_canonical(hand).size();
    for (auto _ : state) {
        const std::string digest = qm::canonical_identity::hand_digest(hand);
        benchmark::DoNotOptimize(digest.data());
    }
    state.counters["canonical_bytes"] = static_cast<double>(size);
    state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(size * state.iterations()),
                                                            benchmark::Counter::kIsRate);
    state.counters["hands_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandDigest);

// Measures the way back from text to a JSON tree. The tree dies at the end of each iteration, so
// freeing it is part of the time.
void BM_ParseCanonical(benchmark::State& state) {
    const std::string literal = qm::canonical_identity::stable_canonical(typical_hand());
    for (auto _ : state) {
        const json hand = qm::canonical_identity::parse_canonical(literal);
        benchmark::DoNotOptimize(&hand);
    }
    state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(literal.size() * state.iterations()),
                                                            benchmark::Counter::kIsRate);
    state.counters["hands_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseCanonical);

}  // namespace
