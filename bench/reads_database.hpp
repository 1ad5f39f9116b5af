#pragma once
// The large database of the read benchmarks: generated PokerStars hands
// (stars_generator.hpp) imported once per hand count through
// Store::import_text and kept in the temporary folder for later runs.
// QM_BENCH_HANDS sets the hand count (default 100000; the interactive target
// is 500000).

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "bench/stars_generator.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/opening_flags_projection.hpp"
#include "quill_mark/store/store.hpp"

namespace reads_bench {

inline const int64_t HANDS = [] {
    const char* text = std::getenv("QM_BENCH_HANDS");
    return text ? std::max<int64_t>(1000, std::atoll(text)) : int64_t{100000};
}();

inline constexpr int BATCH = 1000;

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
        if (batch >= done_batches) store.import_text(text, "bench.txt");
    }
}

// The database, imported once per hand count through Store::import_text in
// pasted batches (record preparation on worker threads) and kept for later
// runs; a marker written after the last batch tells a finished one apart.
// A database without the marker is resumed after its last committed batch.
inline const std::string& database() {
    static const std::string path = [] {
        const std::string file = (std::filesystem::temp_directory_path() /
                                  ("quillmark-reads-import-" + std::to_string(HANDS) + ".sqlite3"))
                                     .string();
        if (std::filesystem::exists(file)) {
            std::optional<std::string> marker;
            {
                qm::core::Connection db(file);
                marker = db.query_text("SELECT value FROM meta WHERE key='reads_bench_hands'");
            }
            if (marker && *marker == std::to_string(HANDS)) {
                // Opening migrates a kept database: indexes added since it
                // was made are built here, as for a user's database.
                qm::store::Store(file, nullptr, false).close();
                return file;
            }
        }
        // An unfinished database (a run cut off) is resumed: each batch is
        // one committed import job, so the batches already stored are
        // generated again (the same random stream) and skipped.
        int64_t done_batches = 0;
        if (std::filesystem::exists(file)) {
            qm::core::Connection db(file);
            done_batches = db.query_int64("SELECT COUNT(*) FROM imports WHERE filename = 'bench.txt'").value_or(0);
        } else {
            remove_database(file);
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

// The player in the most hands, or after skipping the `skip` busiest.
inline std::string busy_player(int skip = 0, const std::string& file = database()) {
    auto db = reader(file);
    auto query = db.prepare(
        "SELECT player FROM player_totals GROUP BY player ORDER BY MAX(hands) DESC LIMIT 1 OFFSET ?");
    query.bind(1, skip);
    return query.step() ? query.column_text(0) : std::string();
}

}  // namespace reads_bench
