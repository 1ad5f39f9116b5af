// Writes generated complete hands the way the import transaction does (hands
// row, terminal knowledge, roster, facts with running totals, table head) in
// one transaction on a file database, and reports hands per second and
// database bytes per hand.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/generated_hands.hpp"
#include "bench/hand_tables.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/storage/schema/schema.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"

namespace {

using nlohmann::json;

// QM_BENCH_HANDS overrides the count (a multiple of the batch size) for quick runs.
const int FACT_HANDS = [] {
    // Rounds down to whole batches with a floor of one: 2500 becomes 2000, while 300 or text that
    // is not a number becomes 1000. The write loop always fills a whole batch, so any other count
    // would make the per-hand figures wrong.
    const char* text = std::getenv("QM_BENCH_HANDS");
    return text ? std::max(1000, std::atoi(text) / 1000 * 1000) : 100000;
}();
// Must stay equal to the literal 1000 used to round FACT_HANDS.
constexpr int FACT_BATCH = 1000;

// Holds what the insert and the writers need for one hand, worked out in advance so that
// generating, serialising and hashing stay out of the timed part.
struct Prepared {
    json hand;
    std::string canonical;
    std::string digest;
    std::string raw_text;
    std::string validation_text;
    std::string timestamp;
};

// Advances the shared random engine, so the hands repeat between runs only if the indexes are
// prepared in the same order from the same seed.
Prepared prepare(int index, std::mt19937& random) {
    Prepared p;
    p.hand = generated_hands::generate(index, random);
    p.canonical = qm::canonical_identity::stable_canonical(p.hand);
    p.digest = qm::canonical_identity::hand_digest(p.hand);
    // The canonical text also serves as the raw text, so each hand stores it in two columns and
    // the bytes per hand include both.
    p.raw_text = p.canonical;
    json validation = {{"valid", true},
                       {"complete", true},
                       {"errors", json::array()},
                       {"history_knowledge",
                        {{"schema_version", 1},
                         {"status", "valid"},
                         {"basis", "none"},
                         {"observations", json::array()},
                         {"errors", json::array()}}}};
    p.validation_text = qm::validation_storage::dumps_text(validation);
    p.timestamp = qm::facts::indexed_timestamp(p.hand["timestamp"]);
    return p;
}

// Each iteration fills a new database file and then deletes it. The clock runs for the
// transaction, the inserts, the writers and the commit; schema creation, hand preparation,
// measuring and cleanup are paused.
void BM_WriteCompleteHands(benchmark::State& state) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("quillmark-facts-bench-" + std::to_string(::getpid()) + ".sqlite3"))
            .string();
    for (auto _ : state) {
        state.PauseTiming();
        // Leftovers of an earlier database must go together, as a stale -wal file does not belong
        // to a new main file. Removing a file that does not exist is not an error.
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
        std::mt19937 random(12345);
        int64_t bytes = 0;
        {
            qm::core::Connection db(path);
            bench_tables::create_schema(db);
            {
                // This inner block ends before the checkpoint, so the writers and the prepared
                // insert are destroyed while the connection is still open and idle.
                qm::facts::FactWriter writer(db);
                qm::history_knowledge_store::KnowledgeWriter knowledge(db);
                qm::game_context::ContextWriter context(db);
                qm::recorded_stakes::StakesWriter stakes(db);
                auto insert = db.prepare(
                    "INSERT INTO hands(room, hand_id, variant, timestamp, table_name, hero, currency, unit_scale,"
                    " status, canonical, raw_text, validation, digest, filename, created_at, updated_at, family,"
                    " ruleset_id) VALUES ('PokerStars', ?1, 'deuce_triple', ?2, ?3, ?4, 'USD', 100, 'complete', ?5,"
                    " ?6, ?7, ?8, 'bench.txt', ?9, ?9, 'draw', 'legacy.deuce_triple.v1')");
                state.ResumeTiming();
                // One transaction spans all batches, so the commit cost is paid once for the whole
                // run and not per batch.
                db.exec("BEGIN IMMEDIATE");
                for (int start = 0; start < FACT_HANDS; start += FACT_BATCH) {
                    // Batches are prepared with the clock stopped but the transaction open, which
                    // keeps at most FACT_BATCH prepared hands in memory.
                    state.PauseTiming();
                    std::vector<Prepared> batch;
                    batch.reserve(FACT_BATCH);
                    for (int i = start; i < start + FACT_BATCH; ++i) batch.push_back(prepare(i, random));
                    state.ResumeTiming();
                    for (const auto& p : batch) {
                        // The statement is reused for each hand, so it must be reset before new
                        // values can be bound.
                        insert.reset().clear_bindings();
                        insert.bind(1, p.hand["hand_id"].get_ref<const std::string&>())
                            .bind(2, p.timestamp)
                            .bind(3, p.hand["table_name"].get_ref<const std::string&>())
                            .bind(4, p.hand["hero"].get_ref<const std::string&>())
                            .bind(5, p.canonical)
                            .bind(6, p.raw_text)
                            .bind(7, p.validation_text)
                            .bind(8, p.digest)
                            .bind(9, "2026-01-01T00:00:00+00:00")
                            .run();
                        // Read directly after the insert, because a later insert on this
                        // connection into another rowid table would replace the value. The writers
                        // below use it to tie their rows to this hand.
                        int64_t row = db.last_insert_rowid();
                        // Parsing the stored text is timed on purpose of the loop's position: it
                        // happens once per hand after the clock resumes, and the same object then
                        // goes to the knowledge and the facts writers.
                        json validation = json::parse(p.validation_text);
                        knowledge.write_knowledge(row, p.hand, p.digest, p.raw_text, validation);
                        writer.write_roster(row, p.hand);
                        writer.write_facts(row, &p.hand, &validation);
                        writer.write_table_head(row, &p.hand);
                        context.write(row, p.hand, p.digest, p.raw_text);
                        stakes.write(row, p.hand, p.digest, p.raw_text);
                    }
                }
                // The commit is timed, so the figure includes writing the transaction out.
                db.exec("COMMIT");
                state.PauseTiming();
            }
            // In WAL mode this moves the logged pages into the main file and empties the log. The
            // size is then page count times page size, so 1000 pages of 4096 bytes give 4,096,000
            // bytes, without the side files.
            db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            bytes = db.query_int64("PRAGMA page_count").value_or(0) * db.query_int64("PRAGMA page_size").value_or(0);
            auto rows = [&](const char* table) {
                return static_cast<double>(db.query_int64(std::string("SELECT COUNT(*) FROM ") + table).value_or(0));
            };
            state.counters["participant_rows"] = rows("participant_facts");
            state.counters["decision_rows"] = rows("decision_facts");
            state.counters["totals_rows"] = rows("player_totals");
        }
        state.counters["db_bytes_per_hand"] = static_cast<double>(bytes) / FACT_HANDS;
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
        // The clock must be running again when the iteration ends, since the library stops it
        // itself after the last one.
        state.ResumeTiming();
    }
    state.counters["hands_per_second"] =
        benchmark::Counter(static_cast<double>(FACT_HANDS) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

// One iteration already writes FACT_HANDS hands. Real time makes the rate include waiting for the
// disk, which CPU time would leave out.
BENCHMARK(BM_WriteCompleteHands)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
