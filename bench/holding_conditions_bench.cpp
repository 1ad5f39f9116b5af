// The holding languages on their hot paths: the composition label computed
// by its SQLite function over stored research context texts (one full scan
// of 1,000,000 rows of mixed games per iteration), and one compiled holding
// predicate with `select` and `exists_subset` evaluated over snapshots with
// and without unknown slots.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hands/engine_cards.hpp"

namespace {

using nlohmann::json;

constexpr int ROWS = 1000000;

// A context text as the research projection writes it: the holding, the
// board, opponents' earlier draws, the later reveal and the bases.
std::string context_text(std::mt19937_64& random, int cards, int unknown) {
    std::array<int, 52> deck{};
    for (int i = 0; i < 52; ++i) deck[static_cast<size_t>(i)] = i;
    // Dealing from the front of a shuffled deck means that no card can appear twice in one
    // holding.
    std::shuffle(deck.begin(), deck.end(), random);
    std::string out = "{\"cards\":[";
    // Only the known cards are listed. With cards 5 and unknown 2, three cards are written and
    // unknown_count is 2. The unknown count must not exceed the number of cards; when they are
    // equal the list is empty.
    for (int i = 0; i < cards - unknown; ++i) {
        if (i) out += ',';
        out += '"';
        out += qm::engine::card_text(static_cast<qm::engine::Card>(deck[static_cast<size_t>(i)]));
        out += '"';
    }
    out += "],\"unknown_count\":";
    out += std::to_string(unknown);
    out += ",\"pending_replacements\":0,\"board\":[],\"opponent_prior_draws\":[{\"player\":\"deuce_hunter\",\"draws\":[2,1]},"
           "{\"player\":\"Lowball Larry\",\"draws\":[3]}],\"opponent_presence_basis\":\"live_at_decision\","
           "\"later_reveal\":{\"state\":\"shown\",\"holding\":[\"2c\",\"3d\",\"4h\",\"7s\",\"8c\"],\"own_draws\":[2,1],"
           "\"positive_draws\":2},\"knowledge_basis\":\"before_event_snapshot\",\"action_size_basis\":\"pot_before\","
           "\"source_event\":";
    // Together with the cards and the unknown count, these are the only parts that vary: an event
    // from 0 to 59 and an order from 0 to 399. Both draw from the shared generator, so adding or
    // removing a draw changes every text made after it.
    out += std::to_string(random() % 60);
    out += ",\"source_order\":";
    out += std::to_string(random() % 400);
    out += '}';
    return out;
}

// The table is built on the first call and then kept for the life of the process. Callers should
// ask for it before their timed loop, or the million inserts would be measured too.
qm::core::Connection& context_table() {
    static qm::core::Connection db = [] {
        qm::core::Connection made(":memory:");
        made.exec("CREATE TABLE r(family TEXT, variant TEXT, ruleset_id TEXT, context TEXT)");
        // The number beside each variant is its holding size, which context_text uses as the card
        // count.
        const std::array<std::pair<const char*, int>, 5> games = {
            {{"deuce_triple", 5}, {"badugi", 4}, {"five_card_draw", 5}, {"badacey", 5}, {"archie", 5}}};
        // The fixed seed makes repeated runs of the same build scan the same data.
        std::mt19937_64 random(7);
        // One transaction covers all the inserts; otherwise each of the million rows would be its
        // own commit.
        made.exec("BEGIN");
        auto insert = made.prepare("INSERT INTO r VALUES('draw',?,?,?)");
        for (int i = 0; i < ROWS; ++i) {
            // The games rotate every 5 rows and the unknown rows come every 8. As 5 and 8 share no
            // factor, each block of 40 rows gives every game exactly one partly unknown row: rows
            // 0, 8, 16, 24 and 32 fall on games 0, 3, 1, 4 and 2.
            const auto& [variant, cards] = games[static_cast<size_t>(i % games.size())];
            // One row in eight is still partly unknown.
            const int unknown = i % 8 == 0 ? 2 : 0;
            insert.reset()
                .bind(1, variant)
                .bind(2, "legacy." + std::string(variant) + ".v1")
                .bind(3, context_text(random, cards, unknown))
                .run();
        }
        made.exec("COMMIT");
        // SQL functions belong to a connection and SQLite resolves them when a statement is
        // prepared, so this must happen before the scan query is prepared on it.
        qm::holding_composition::register_functions(made);
        return made;
    }();
    return db;
}

void BM_CompositionFunctionScan(benchmark::State& state) {
    qm::core::Connection& db = context_table();
    auto query = db.prepare("SELECT " + qm::holding_composition::dimension_sql("context", "family", "variant",
                                                                               "ruleset_id") +
                            " FROM r");
    int64_t rows = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        // Rewinds the statement so that every iteration scans the whole table again.
        query.reset();
        while (query.step()) {
            // Fetching each label and adding up its length makes the computed text count as used.
            bytes += query.column_text(0).size();
            ++rows;
        }
    }
    benchmark::DoNotOptimize(bytes);
    // This rate uses rows summed over all iterations, 3,000,000 for the three registered, while
    // the counter named rows gives the table size alone.
    state.counters["rows_per_second"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
    state.counters["rows"] = static_cast<double>(ROWS);
}
BENCHMARK(BM_CompositionFunctionScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Both terms must hold. Without its cards from T to A, the holding must keep 3 to 5 distinct
// ranks, and some two cards must share a suit with at most one heart between them, which rules out
// a pair of hearts. For example, 2c 3d 4h 7s Kc passes: 2, 3, 4 and 7 are four ranks, and 2c with
// Kc is a suited pair.
json bench_expression() {
    const json high = {{"op", "rank_in"}, {"values", {"T", "J", "Q", "K", "A"}}};
    const json hearts = {{"op", "suit_in"}, {"values", {"h"}}};
    const json rest_spread = {{"op", "select"},
                              {"where", {{"op", "not"}, {"term", high}}},
                              {"test", {{"op", "distinct_ranks"}, {"min", 3}, {"max", 5}}}};
    const json one_suit = {{"op", "distinct_suits"}, {"min", 1}, {"max", 1}};
    const json few_hearts = {{"op", "count_matches"}, {"min", 0}, {"max", 1}, {"where", hearts}};
    const json suited_pair = {
        {"op", "exists_subset"}, {"size", 2}, {"test", {{"op", "all"}, {"terms", {one_suit, few_hearts}}}}};
    const json predicate = {{"op", "all"}, {"terms", {rest_spread, suited_pair}}};
    return {{"schema_version", 1},
            {"contract", qm::holding_predicates::contract_pin()},
            {"game", {{"family", "draw"}, {"variant", "deuce_triple"}, {"ruleset_id", "legacy.deuce_triple.v1"}}},
            {"predicate", predicate}};
}

void BM_CompiledPredicateEvaluation(benchmark::State& state) {
    // Compiled once, before timing, so the loop measures evaluation alone.
    const qm::holding_predicates::CompiledPredicate program =
        qm::holding_predicates::compile_expression(bench_expression());
    std::vector<qm::holding_snapshot::Snapshot> snapshots;
    std::mt19937_64 random(11);
    for (int i = 0; i < 1024; ++i) {
        // One snapshot in four, 256 of the 1024, has two unknown slots. The five-card size fits
        // the deuce_triple game named in the expression.
        json context = json::parse(context_text(random, 5, i % 4 == 0 ? 2 : 0));
        snapshots.push_back(qm::holding_snapshot::read(context, 1 << 20));
    }
    size_t i = 0;
    int64_t matches = 0;
    for (auto _ : state) {
        // The mask wraps the index without a division, so iteration 1024 reuses snapshot 0. It
        // works only because the count is a power of two; a different count needs a matching mask.
        const auto result = program.evaluate(snapshots[i++ & 1023]);
        // The comparison adds 1 for Match and 0 for any other truth value, so an undecided holding
        // is not counted as a match.
        matches += result.truth == qm::holding_predicates::Truth::Match;
        benchmark::DoNotOptimize(result);
    }
    benchmark::DoNotOptimize(matches);
    state.counters["evaluations_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CompiledPredicateEvaluation);

}  // namespace
