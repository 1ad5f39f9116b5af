// Throughput of the per-hand metadata writers of the import transaction
// (game context, then recorded stakes) on one connection with cached
// statements, for PokerStars hands with a header stakes pair.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/schema/schema.hpp"

namespace {

// Sets both the number of rows prepared before timing and the number of hands passed to the two
// writers in each iteration.
constexpr int METADATA_HANDS = 2000;

nlohmann::json hand(int id) {
    return {{"schema_version", 1}, {"room", "PokerStars"}, {"hand_id", std::to_string(id)},
            {"variant", "deuce_triple"}, {"timestamp", "2024-05-01T12:00:00Z"}, {"betting", "limit"},
            {"currency", "USD"}, {"unit_scale", 100}};
}

// The id must match the one given to hand(), since both describe the same stored row. The
// $0.10/$0.20 pair in the first line is the header stakes pair.
std::string raw(int id) {
    return "PokerStars Hand #" + std::to_string(id) +
           ": Triple Draw 2-7 Lowball Limit ($0.10/$0.20 USD) - 2024/05/01 12:00:00 UTC\n"
           "Table 'Alpha' 6-max Seat #1 is the button";
}

void BM_ContextAndStakesWriters(benchmark::State& state) {
    qm::core::Connection db(":memory:");
    // The transaction stays open across the setup and every iteration, and this function issues no
    // COMMIT, so the rate contains no commit cost.
    db.exec("BEGIN");
    qm::schema::create_core_tables(db);
    qm::game_context::install_schema(db);
    qm::recorded_stakes::install_schema(db);
    auto insert = db.prepare(
        "INSERT INTO hands(id,room,hand_id,variant,timestamp,table_name,currency,unit_scale,status,canonical,"
        "raw_text,validation,digest,filename,created_at,updated_at) VALUES(?1,'PokerStars',?2,'deuce_triple','',"
        "'Alpha','USD',100,'complete',?3,?4,'',?5,'f','n','n')");
    std::vector<nlohmann::json> hands;
    // These run parallel to hands: index i belongs to row id i + 1, so index 0 is hand 1. All
    // three must be filled in the same order.
    std::vector<std::string> raws, digests;
    for (int id = 1; id <= METADATA_HANDS; ++id) {
        hands.push_back(hand(id));
        raws.push_back(raw(id));
        const std::string canonical = qm::core::canonical_json(hands.back());
        digests.push_back(qm::core::sha256_hex(canonical));
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        insert.reset();
        insert.bind(1, id).bind(2, std::to_string(id)).bind(3, canonical).bind(4, raws.back()).bind(5, digests.back());
        insert.run();
    }
    // Both writers are built once, outside the loop, so their construction is not timed and they
    // are reused by every iteration.
    qm::game_context::ContextWriter contexts(db);
    qm::recorded_stakes::StakesWriter stakes(db);
    int64_t written = 0;
    for (auto _ : state) {
        // Each iteration passes the same 2000 ids again, so from the second one on the writers get
        // hands they have already been given. The context is written before the stakes for each
        // hand, as in the import.
        for (int i = 0; i < METADATA_HANDS; ++i) {
            contexts.write(i + 1, hands[i], digests[i], raws[i]);
            benchmark::DoNotOptimize(stakes.write(i + 1, hands[i], digests[i], raws[i]));
        }
        written += METADATA_HANDS;
    }
    // kIsRate divides the total by elapsed time, so three iterations report 6000 hands over their
    // combined time.
    state.counters["hands_per_second"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ContextAndStakesWriters)->Unit(benchmark::kMillisecond);

}  // namespace
