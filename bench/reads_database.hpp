#pragma once
// The large database of the read benchmarks: generated PokerStars hands
// (stars_generator.hpp) imported once per hand count through the paste
// import and kept for later runs. QM_BENCH_HANDS sets the hand count
// (default 100000; the interactive target is 500000). The database carries
// every side table the application registers, as a user's does;
// QM_BENCH_SIDECARS=0 keeps the bare store of earlier runs (a separate file:
// a store opened with the side tables registered refuses a database made
// without them). QM_BENCH_DB_DIR names the folder of the kept databases
// (default the temporary folder); QM_BENCH_IMPORT_WORKERS caps the import's
// preparation threads (default: the hardware's count, at most 8).

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/stars_generator.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/opening_flags_projection.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/store/store.hpp"

namespace reads_bench {

inline const int64_t HANDS = [] {
    const char* text = std::getenv("QM_BENCH_HANDS");
    return text ? std::max<int64_t>(1000, std::atoll(text)) : int64_t{100000};
}();

inline constexpr int BATCH = 1000;

inline const bool SIDECARS = [] {
    const char* text = std::getenv("QM_BENCH_SIDECARS");
    return text == nullptr || std::string(text) != "0";
}();

inline const int IMPORT_WORKERS = [] {
    const char* text = std::getenv("QM_BENCH_IMPORT_WORKERS");
    return text ? std::max(0, std::atoi(text)) : qm::import_transaction::AUTO_WORKERS;
}();

inline std::filesystem::path folder() {
    const char* given = std::getenv("QM_BENCH_DB_DIR");
    return given ? std::filesystem::path(given) : std::filesystem::temp_directory_path();
}

// The kept database of `hands` generated hands, with or without the side
// tables.
inline std::string database_path(int64_t hands) {
    const std::string name = SIDECARS ? "quillmark-reads-" + std::to_string(hands) + "-full.sqlite3"
                                      : "quillmark-reads-import-" + std::to_string(hands) + ".sqlite3";
    return (folder() / name).string();
}

// The hand count a kept database was finished with, if it was.
inline std::optional<int64_t> finished_hands(const std::string& file) {
    if (!std::filesystem::exists(file)) return std::nullopt;
    qm::core::Connection db(file);
    const auto marker = db.query_text("SELECT value FROM meta WHERE key='reads_bench_hands'");
    if (!marker) return std::nullopt;
    return std::atoll(marker->c_str());
}

inline void remove_database(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", ".admission.lock", ".admission-transition.lock"}) {
        std::filesystem::remove(path + suffix);
    }
}

// Imports `hands` generated hands into `store` in pasted batches of BATCH,
// skipping the first `done_batches` (the same random stream every time).
inline void import_generated(qm::store::Store& store, int64_t hands, int64_t done_batches = 0) {
    std::mt19937 random(20261214);
    stars_bench::Writer generator(random);
    int64_t id = 35839001292, made = 0;
    for (int64_t batch = 0; made < hands; ++batch) {
        std::string text;
        for (int i = 0; i < BATCH && made < hands; ++i, ++made) {
            generator.hand(text, id, stars_bench::GAMES[static_cast<size_t>(made) % stars_bench::GAMES.size()],
                           static_cast<int>(made));
            id += 1 + random() % 5000;
        }
        if (batch >= done_batches) {
            qm::import_transaction::ImportRequest request;
            request.text = text;
            request.filename = "bench.txt";
            qm::import_transaction::import_text(store, request, {.workers = IMPORT_WORKERS});
        }
    }
}

// A smaller finished database of whole batches, the largest kept: its hands
// are the first ones of the same random stream, so a larger database
// starts from a copy of it.
inline std::optional<std::string> smaller_finished() {
    for (int64_t hands = (HANDS - 1) / BATCH * BATCH; hands >= BATCH; hands -= BATCH) {
        const std::string file = database_path(hands);
        if (finished_hands(file) == hands) return file;
    }
    return std::nullopt;
}

// The database, imported once per hand count through the paste import in
// batches of BATCH (record preparation on worker threads) and kept for later
// runs; a marker written after the last batch tells a finished one apart.
// A database without the marker is resumed after its last committed batch.
inline const std::string& database() {
    static const std::string path = [] {
        if (SIDECARS) qm::sidecars::register_sidecars();
        const std::string file = database_path(HANDS);
        if (finished_hands(file) == HANDS) {
            // Opening migrates a kept database: indexes added since it
            // was made are built here, as for a user's database.
            qm::store::Store(file, nullptr, false).close();
            return file;
        }
        if (!std::filesystem::exists(file)) {
            remove_database(file);
            if (const auto seed = smaller_finished()) {
                std::filesystem::copy_file(*seed, file);
                if (std::filesystem::exists(*seed + "-wal")) std::filesystem::copy_file(*seed + "-wal", file + "-wal");
            }
        }
        // An unfinished database (a run cut off, or a smaller one copied) is
        // resumed: each batch is one committed import job, so the batches
        // already stored are generated again (the same random stream) and
        // skipped.
        int64_t done_batches = 0;
        if (std::filesystem::exists(file)) {
            qm::core::Connection db(file);
            done_batches = db.query_int64("SELECT COUNT(*) FROM imports WHERE filename = 'bench.txt'").value_or(0);
        }
        qm::store::Store store(file, nullptr, false);
        import_generated(store, HANDS, done_batches);
        store.db->exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('reads_bench_hands', '" +
                       std::to_string(HANDS) + "')");
        store.db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        store.close();
        return file;
    }();
    return path;
}

// A copy of the database with the opening flags a user's database carries
// (installed and backfilled as a store's start-up does); the shared database
// stays as it was.
inline const std::string& database_with_opening_flags() {
    static const std::string path = [] {
        const std::string source = database();
        const std::string file = source.substr(0, source.size() - std::string(".sqlite3").size()) + "-flags.sqlite3";
        if (std::filesystem::exists(file)) {
            qm::core::Connection db(file);
            if (db.query_text("SELECT value FROM meta WHERE key='reads_bench_opening_flags'")) return file;
        }
        remove_database(file);
        for (const char* suffix : {"", "-wal"}) {
            if (std::filesystem::exists(source + suffix)) std::filesystem::copy_file(source + suffix, file + suffix);
        }
        qm::core::Connection db(file);
        qm::opening_flags_projection::ensure_projection(db);
        db.exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('reads_bench_opening_flags', '1')");
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        return file;
    }();
    return path;
}

// A read-only connection, as a report snapshot reads.
inline qm::core::Connection reader(const std::string& file = database()) {
    qm::core::OpenOptions options;
    options.read_only = true;
    options.create = false;
    return qm::core::Connection(file, options);
}

// The finished kept database of HANDS hands with its side tables, only ever
// read: a shared one is never opened as a store, which would migrate it.
// Without one, the database above is made.
inline const std::string& kept_database() {
    static const std::string file = [] {
        const std::string kept = database_path(HANDS);
        if (SIDECARS && std::filesystem::exists(kept)) {
            const auto marker = reader(kept).query_text("SELECT value FROM meta WHERE key='reads_bench_hands'");
            if (marker && *marker == std::to_string(HANDS)) return kept;
        }
        return database();
    }();
    return file;
}

// The player in the most hands, or after skipping the `skip` busiest.
inline std::string busy_player(int skip = 0, const std::string& file = database()) {
    auto db = reader(file);
    auto query = db.prepare(
        "SELECT player FROM player_totals GROUP BY player ORDER BY MAX(hands) DESC LIMIT 1 OFFSET ?");
    query.bind(1, skip);
    return query.step() ? query.column_text(0) : std::string();
}

// The hero's busiest exact game, as a positional breakdown's filters.
inline nlohmann::json hero_game(qm::core::Connection& db) {
    auto statement = db.prepare(
        "SELECT h.room,h.family,h.variant,h.ruleset_id,h.currency,h.unit_scale FROM participant_facts p JOIN hands h "
        "ON h.id=p.hand_row_id WHERE p.player='Hero' GROUP BY 1,2,3,4,5,6 ORDER BY COUNT(*) DESC LIMIT 1");
    if (!statement.step()) return nlohmann::json::object();
    return {{"room", statement.column_text(0)},     {"family", statement.column_text(1)},
            {"variant", statement.column_text(2)},  {"ruleset_id", statement.column_text(3)},
            {"currency", statement.column_text(4)}, {"unit_scale", statement.column_int64(5)}};
}

}  // namespace reads_bench
