// Note-library reads over the generated reads database (QM_BENCH_HANDS
// hands, bench/reads_database.hpp; 500000 is the interactive target): the
// entries query of the busiest account's 100 historical reads, each citing
// eight of its hands, bound to one statistic question and read on a
// read-only connection inside one snapshot transaction, as a report reader
// reads. The reads are written once into the database (a marker keeps them
// for later runs), so point QM_BENCH_DB_DIR at a folder of your own: the
// shared kept databases are never written.

#include <benchmark/benchmark.h>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/notes/note_library.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace {

using nlohmann::json;

// Together they ask for 800 hands. The marker in the database is tested for presence alone, so a
// change to either number does not alter reads already written; it needs a fresh database.
constexpr int READS = 100;
constexpr int CITED = 8;

struct Account {
    std::string player;
    json statistic;
};

// The busiest account's reads, written once.
const Account& account() {
    // The static runs the setup once per process, while the marker in meta limits the writing to
    // once per database.
    static const Account prepared = [] {
        const std::string& file = reads_bench::database();
        Account out;
        out.player = reads_bench::busy_player(0, file);
        qm::store::Store store(file, nullptr, false);
        // The hash comes from the definition stored in this database, so the reads and the later
        // query name the same statistic.
        out.statistic = {{"id", "vpip"},
                         {"version", 1},
                         {"definition_hash", qm::hud_manifest::canonical_hash(store.analytics->definition("vpip", 1))},
                         {"filters", {{"room", "PokerStars"}, {"player", out.player}}}};
        if (!store.db->query_text("SELECT value FROM meta WHERE key = 'note_bench_reads'")) {
            auto hands = store.db->prepare(
                "SELECT h.id, h.digest FROM hand_rosters r JOIN hands h ON h.id = r.hand_row_id "
                "WHERE r.player = ?1 AND h.room = 'PokerStars' AND h.status = 'complete' ORDER BY h.id LIMIT ?2");
            // At most 800 hands, lowest ids first; an account with fewer gives a shorter list.
            hands.bind(1, out.player).bind(2, READS * CITED);
            std::vector<json> cited;
            while (hands.step()) cited.push_back({{"hand_row_id", hands.column_int64(0)}, {"digest", hands.column_text(1)}});
            qm::note_library::NoteLibrary notes(*store.db);
            for (int read = 0; read < READS; ++read) {
                json attachments = json::array();
                // Read 3 starts at index 24. With only 500 hands, read 62 reaches index 500 at its
                // fifth citation and wraps to hand 0. At least one hand must have been found, as
                // the list's size is the divisor.
                for (int i = 0; i < CITED; ++i) attachments.push_back(cited.at(static_cast<size_t>(read * CITED + i) % cited.size()));
                notes.save_entry({{"room", "PokerStars"}, {"player", out.player}, {"version", 0},
                                  {"body", "Read " + std::to_string(read) + ": calls wide after a draw of one"},
                                  {"tags", {"bench"}}, {"statistic", out.statistic}, {"attachments", attachments}});
            }
            // Written after the last save, so the marker is there only when the loop has saved all
            // the reads.
            store.db->exec("INSERT INTO meta(key, value) VALUES ('note_bench_reads', '100')");
        }
        // The writing connection is closed before the benchmark opens its read-only one.
        store.close();
        return out;
    }();
    return prepared;
}

// Prints how SQLite would run a statement. EXPLAIN QUERY PLAN does not execute it, so the bound
// values need not match any row. Parameters 1 to 3 are bound for each statement, and 4 and 5, the
// limit and offset, only where the statement has them.
void plans(qm::core::Connection& db, const std::string& sql) {
    auto explain = db.prepare("EXPLAIN QUERY PLAN " + sql);
    explain.bind(1, "PokerStars").bind(2, account().player).bind(3, std::string(64, '0'));
    if (explain.parameter_count() >= 4) explain.bind(4, 100).bind(5, 0);
    // Column 3 of the result holds the readable detail of a plan step.
    std::cout << sql << "\n";
    while (explain.step()) std::cout << "  " << explain.column_text(3) << "\n";
}

void BM_NoteEntriesQueryHundredReadsEightHandsEach(benchmark::State& state) {
    // Must come before the reader is used: the first call may still write the reads.
    const Account& target = account();
    auto db = reads_bench::reader(reads_bench::database());
    const std::string epoch = *db.query_text("SELECT value FROM meta WHERE key = 'database_epoch'");
    const json query = {{"room", "PokerStars"}, {"player", target.player},  {"statistic", target.statistic},
                        {"schema_version", 1},  {"expected_dataset", "user"}, {"expected_database_epoch", epoch},
                        {"limit", READS},       {"include_general", true}};
    db.exec("BEGIN");
    nlohmann::ordered_json page;
    for (auto _ : state) {
        // Built anew in each iteration, so its construction is timed and nothing the object holds
        // carries over to the next.
        qm::note_library::NoteLibrary notes(db);
        page = notes.query_entries(query);
        benchmark::DoNotOptimize(page);
    }
    db.exec("ROLLBACK");
    // Counts over the last iteration's page; when all 100 reads come back with each cited hand
    // available, this is 800.
    std::size_t available = 0;
    for (const auto& entry : page["entries"]) {
        for (const auto& attachment : entry["attachments"]) available += attachment["available"] == true;
    }
    state.counters["reads"] = static_cast<double>(page["entries"].size());
    state.counters["available_hands"] = static_cast<double>(available);
    state.counters["hands_in_db"] = static_cast<double>(db.query_int64("SELECT COUNT(*) FROM hands").value_or(0));
    // The library may call this function several times while it settles the iteration count; the
    // plans are printed on the first call only, after the timed loop.
    static bool shown = false;
    if (!shown) {
        shown = true;
        plans(db, "SELECT COUNT(*) FROM player_note_entries WHERE room = ?1 AND player = ?2 AND deleted = 0 AND "
                  "(statistic_key = ?3 OR statistic_key IS NULL)");
        plans(db, "SELECT id FROM player_note_entries WHERE room = ?1 AND player = ?2 AND deleted = 0 AND "
                  "(statistic_key = ?3 OR statistic_key IS NULL) ORDER BY updated_at DESC, id LIMIT ?4 OFFSET ?5");
        plans(db, "SELECT id FROM player_note_entries WHERE room = ?1 AND player = ?2 AND deleted = 0 AND "
                  "statistic_key = ?3 ORDER BY updated_at DESC, id LIMIT ?4 OFFSET ?5");
        // The test on ?3 keeps a third parameter in the statement, because plans binds three in
        // any case.
        plans(db, "SELECT h.room, h.hand_id, h.digest, h.status IN ('complete', 'pending'), EXISTS (SELECT 1 FROM "
                  "hand_rosters r WHERE r.hand_row_id = h.id AND r.player = ?2) FROM hands h WHERE h.id = ?1 AND ?3 IS NOT NULL");
    }
}
// CPU time is taken for the whole process, and wall time decides how many iterations run.
BENCHMARK(BM_NoteEntriesQueryHundredReadsEightHandsEach)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
