// Time to open (and close) a current hand database of 200,000 stored hands:
// the start-up plan, the migration that finds everything present, the
// services and the epoch. No hand may be decoded on this path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/canonical_identity.hpp"
#include "quill_mark/storage/facts.hpp"
#include "quill_mark/storage/layout.hpp"
#include "quill_mark/storage/schema.hpp"
#include "quill_mark/storage/store.hpp"

namespace {

using namespace qm;

// Builds a throwaway database, then times store::Store opening and closing it. One finished hand
// is inserted directly, a first Store open derives its dependent rows, and plain SQL multiplies
// the rows of hand 1 up to this count, so only one hand has to be derived before copying. Another
// open follows before any timing, so the measured opens start from a settled file. The stages hand
// over nothing but the file path, and each closes its connection before the next begins.
constexpr int64_t HANDS = 200000;

// A negative amount means the event has none and the key is left out; 0 would still be written.
nlohmann::json ev(const std::string& kind, const std::string& actor, int64_t amount = -1) {
    nlohmann::json event = {{"kind", kind}, {"actor", actor}};
    if (amount >= 0) event["amount"] = amount;
    return event;
}

nlohmann::json drew(const std::string& actor, int count) {
    // The phase is fixed at 1, which suits the sample hand because it ends after the first draw.
    return {{"kind", "draw"}, {"actor", actor}, {"draw_count", count}, {"phase", 1}};
}

// A complete three-handed Triple Draw hand.
nlohmann::json sample_hand() {
    nlohmann::json players = nlohmann::json::array();
    int seat = 1;
    for (const char* name : {"Ann", "Bob", "Cy"}) players.push_back({{"name", name}, {"seat", seat++}, {"stack", 100}});
    // The chips must balance: Bob's 1 + 3, Cy's 2 + 2 and Ann's 4 make the 12 she collects. Her
    // later bet of 2 comes back uncalled and stays out of that sum.
    return {{"schema_version", 1}, {"hand_id", "1"}, {"room", "PokerStars"}, {"variant", "deuce_triple"},
            {"timestamp", "2024-05-01T12:00:00Z"}, {"table_name", "Alpha"}, {"betting", "limit"},
            {"currency", "USD"}, {"unit_scale", 100}, {"small_blind", 1}, {"big_blind", 2}, {"button_seat", 1},
            {"hero", "Ann"}, {"players", players}, {"complete", true},
            {"events",
             {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Ann", 4), ev("call", "Bob", 3),
              ev("call", "Cy", 2), {{"kind", "phase"}, {"phase", 1}}, drew("Bob", 2), drew("Cy", 0), drew("Ann", 1),
              ev("check", "Bob"), ev("check", "Cy"), ev("bet", "Ann", 2), ev("fold", "Bob"), ev("fold", "Cy"),
              ev("return", "Ann", 2), ev("collect", "Ann", 12)}}};
}

// Copies the rows keyed by hand row id 1 of `table` to every id of `ids`.
void copy_rows(core::Connection& db, const std::string& table, const std::string& key,
               const std::string& extra_target = "", const std::string& extra_value = "") {
    std::string columns;
    for (const auto& column : layout::table_columns(db, table)) {
        // Both skipped columns receive new values below; keeping them here would name them twice
        // in the INSERT.
        if (column.name == key || (!extra_target.empty() && column.name == extra_target)) continue;
        columns += ", " + column.name;
    }
    // Targets and values must stay in the same order. For hands they begin "id, hand_id" and
    // "ids.n, CAST(ids.n AS TEXT)", then share the remaining columns.
    const std::string targets = key + (extra_target.empty() ? "" : ", " + extra_target) + columns;
    const std::string values = "ids.n" + (extra_value.empty() ? "" : ", " + extra_value) + columns;
    // The join pairs each row of hand 1 with each id, so three source rows become three rows per
    // copy.
    db.exec("INSERT INTO " + table + "(" + targets + ") SELECT " + values + " FROM " + table +
            ", ids WHERE " + key + " = 1");
}

std::string build_database(const std::filesystem::path& folder) {
    const std::string path = (folder / "hands.sqlite3").string();
    {
        core::Connection db(path);
        db.exec("BEGIN");
        schema::create_core_tables(db);
        const auto hand = sample_hand();
        // The id must be 1, because copy_rows picks its source rows by that key.
        auto insert = db.prepare(
            "INSERT INTO hands(id, room, hand_id, variant, timestamp, table_name, hero, currency, unit_scale, status,"
            " canonical, raw_text, validation, digest, filename, created_at, updated_at)"
            " VALUES (1, 'PokerStars', '1', 'deuce_triple', ?1, 'Alpha', 'Ann', 'USD', 100, 'complete', ?2,"
            " 'raw history', '{}', ?3, 'bench.txt', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        insert.bind(1, facts::indexed_timestamp(hand["timestamp"]))
            .bind(2, canonical_identity::stable_canonical(hand))
            .bind(3, canonical_identity::hand_digest(hand))
            .run();
        db.exec("COMMIT");
    }
    // The first open migrates and derives every row of the one hand.
    { store::Store(path, nullptr, false).close(); }
    {
        core::Connection db(path);
        db.exec("BEGIN");
        db.exec("CREATE TEMP TABLE ids(n INTEGER PRIMARY KEY)");
        // Row 1 already exists, so the series starts at 2. The limit tests the previous value,
        // which makes HANDS the last id: 199,999 copies plus the original.
        db.exec("WITH RECURSIVE c(n) AS (SELECT 2 UNION ALL SELECT n + 1 FROM c WHERE n < " + std::to_string(HANDS) +
                ") INSERT INTO temp.ids SELECT n FROM c");
        // Hands are copied before the tables that refer to them. Each copy gets its own hand_id,
        // while canonical and digest are carried over from hand 1.
        copy_rows(db, "hands", "id", "hand_id", "CAST(ids.n AS TEXT)");
        for (const char* table : {"hand_history_knowledge", "hand_game_context", "hand_recorded_stakes",
                                  "hand_rosters", "hand_summaries", "participant_facts", "decision_facts"}) {
            if (layout::table_exists(db, table)) copy_rows(db, table, "hand_row_id");
        }
        db.exec("COMMIT");
    }
    // Settles whatever a first open of the copies still writes.
    { store::Store(path, nullptr, false).close(); }
    return path;
}

void BM_OpenCurrentDatabase(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmark-bench-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so pattern holds the real folder name only
    // after this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path folder(pattern);
    const std::string path = build_database(folder);
    for (auto _ : state) {
        store::Store store(path);
        benchmark::DoNotOptimize(store.database_epoch);
        store.close();
    }
    state.counters["hands"] = static_cast<double>(HANDS);
    std::filesystem::remove_all(folder);
}
// The fixed count keeps the library from calling the function repeatedly to find one, which would
// rebuild the database each time.
BENCHMARK(BM_OpenCurrentDatabase)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
