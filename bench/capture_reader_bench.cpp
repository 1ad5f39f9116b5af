// Folder capture of one watched file.
//
// reader_alone: an 8 MiB append of generated PokerStars hands (about 4,000)
// below a root observation, scanned by a reader whose callback accepts every
// record without storing it and whose cursors stay in memory: the reader's
// own work per record (rooted re-checks, fingerprints, re-verification,
// record cutting, cursor building) and the bytes it reads per streamed byte.
//
// capture_into_store: a 20,000-hand file (QM_CAPTURE_HANDS) captured by an
// EOF-reconciling reader into a real store, each record's cursor saved into
// the store's `meta` in its own commit, as the folder watcher does: hands per
// second, with the time split into reading (everything but the two calls),
// import (the import transaction with its commit) and cursor commits.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/process_cpu.hpp"
#include "bench/stars_generator.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/intake/capture_reader.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/store/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The flag exists only for its initializer, which registers the sidecars before main and so before
// capture_into_store opens a store.
const bool CAPTURE_SIDECARS = [] {
    qm::sidecars::register_sidecars();
    return true;
}();

// Stops at whichever limit is reached first, and callers disable the other one with a huge value.
// The size is checked before each hand, so the text can run past `bytes` by part of a hand. The
// fixed seed makes equal arguments give equal text.
std::string generated(std::size_t bytes, int64_t max_hands) {
    std::string out;
    std::mt19937 random(20261215);
    stars_bench::Writer writer(random);
    int64_t id = 41000000001, hands = 0;
    while (out.size() < bytes && hands < max_hands) {
        writer.hand(out, id, stars_bench::GAMES[static_cast<std::size_t>(hands) % stars_bench::GAMES.size()],
                    static_cast<int>(hands));
        // The step is between 1 and 5000, so ids rise strictly with gaps and no hand repeats an
        // earlier id, which would make it a duplicate on import.
        id += 1 + random() % 5000;
        ++hands;
    }
    return out;
}

// Owns a temporary directory with one history file and the root observation a scan is given.
// Everything below the root goes with it, including the database that capture_into_store puts
// there.
struct Folder {
    std::filesystem::path root;
    std::string file;
    qm::capture_reader::RootObservation observation;
    explicit Folder(const std::string& text) {
        // The process id keeps benchmarks running at the same time apart. Leftovers under the same
        // name are removed first.
        root = std::filesystem::temp_directory_path() / ("quillmark-capture-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "histories");
        // The path must exist before it can be made canonical, so this follows the creation. It
        // comes before the file path and the observation are built, so both use the root with
        // symbolic links resolved.
        root = std::filesystem::canonical(root);
        file = (root / "histories" / "table.txt").string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before any reader opens it.
        std::ofstream(file, std::ios::binary) << text;
        struct stat status {};
        ::stat(root.c_str(), &status);
        // Device and inode identify the directory itself, not just its path, so the observation
        // must be taken after the directory is in its final state.
        observation = qm::capture_reader::root_observation(root.string(), static_cast<int64_t>(status.st_dev),
                                                           static_cast<int64_t>(status.st_ino));
    }
    ~Folder() { std::filesystem::remove_all(root); }
};

// The one-minute average, reported beside the timings to show how busy the machine was. It stays 0
// when the system gives no value.
double load_average() {
    double loads[3] = {0, 0, 0};
    ::getloadavg(loads, 3);
    return loads[0];
}

void reader_alone(benchmark::State& state) {
    const std::string text = generated(8 * 1024 * 1024, 1 << 30);
    Folder folder(text);
    int64_t records = 0, bytes_read = 0, streamed = 0;
    double cpu = 0;
    for (auto _ : state) {
        // A new reader on each pass holds no cursor from the last one, so the whole file is
        // streamed again.
        qm::capture_reader::CaptureReader reader(nullptr, nullptr);
        qm::capture_reader::ScanOptions options;
        options.include_source_context = true;
        options.root = folder.observation;
        int64_t calls = 0;
        const auto accept = [&calls](const qm::capture_reader::ImportCall&) {
            ++calls;
            // The answer has the form of an import result and claims one stored hand per call, so
            // the reader moves on as after a real import.
            return json{{"imported", 1}, {"duplicates", 0}, {"pending", 0}, {"invalid", 0}, {"errors", json::array()}};
        };
        const double start = bench_cpu::thread_seconds();
        const json report = reader.scan(folder.file, accept, options);
        cpu += bench_cpu::thread_seconds() - start;
        records += calls;
        bytes_read += report["bytes_read"].get<int64_t>();
        streamed += report["stream_bytes"].get<int64_t>();
    }
    state.counters["records"] = static_cast<double>(records) / static_cast<double>(state.iterations());
    // Both totals span all passes, so no division by iterations is needed: 0.6 CPU seconds over
    // 12,000 records is 50 microseconds each.
    state.counters["us_per_record_cpu"] = cpu * 1e6 / static_cast<double>(records);
    // A value of 1 means each streamed byte was read once; 2 means the checks read as many bytes
    // again as were streamed.
    state.counters["read_per_streamed_byte"] = static_cast<double>(bytes_read) / static_cast<double>(streamed);
    state.counters["load_average"] = load_average();
}

void capture_into_store(benchmark::State& state) {
    const char* setting = std::getenv("QM_CAPTURE_HANDS");
    const int64_t hands = setting != nullptr ? std::atoll(setting) : 20000;
    const std::string text = generated(SIZE_MAX, hands);
    Folder folder(text);
    double import_seconds = 0, commit_seconds = 0, total_seconds = 0;
    int64_t imported = 0, scans = 0;
    for (auto _ : state) {
        // A database left by an earlier pass would already hold these hands, and the import would
        // then meet duplicates.
        std::filesystem::remove(folder.root / "hands.sqlite3");
        qm::store::Store store((folder.root / "hands.sqlite3").string(), nullptr, false);
        // No transaction is opened here, so the upsert commits by itself. The clock starts before
        // the lock is taken, so waiting for it and preparing the statement count as commit time.
        const auto save = [&](const std::string& key, const json& cursor) {
            const auto start = Clock::now();
            std::lock_guard guard(store.lock);
            auto upsert = store.db->prepare(
                "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
            upsert.bind(1, "capture:" + key).bind(2, qm::core::canonical_json(cursor)).run();
            commit_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        };
        std::map<std::string, json> kept;
        qm::capture_reader::Limits limits;
        limits.reconcile_eof = true;
        // Cursors are loaded from memory, so no database read enters the reading time. The count
        // check keeps a lookup of an unknown key from inserting an entry; such a key yields null.
        qm::capture_reader::CaptureReader reader([&](const std::string& key) { return kept.count(key) ? kept[key] : json(); },
                                                 [&](const std::string& key, const json& cursor) {
                                                     // The store is written first. If that throws, memory
                                                     // doesn't hold a cursor that was never saved.
                                                     save(key, cursor);
                                                     kept[key] = cursor;
                                                 },
                                                 limits);
        const auto import = [&](const qm::capture_reader::ImportCall& call) {
            const auto start = Clock::now();
            const json result = qm::capture_reader::import_into(store, call);
            import_seconds += std::chrono::duration<double>(Clock::now() - start).count();
            return result;
        };
        qm::capture_reader::ScanOptions options;
        options.include_source_context = true;
        options.root = folder.observation;
        const auto start = Clock::now();
        json report;
        // One scan may stop before the end of the file, so scans repeat while more remains. A
        // blocked file ends the loop too, since it could otherwise repeat without progress.
        do {
            report = reader.scan(folder.file, import, options);
            imported += report["imported"].get<int64_t>();
            ++scans;
        } while (report["has_more"] == true && report["blocked"] == false);
        // Covers only the scans. Opening and closing the store fall outside these counters but
        // inside the benchmark's own time.
        total_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (!report["issues"].empty()) state.SkipWithError(report["issues"].dump().c_str());
        store.close();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["hands"] = static_cast<double>(imported) / runs;
    state.counters["hands_per_s"] = static_cast<double>(imported) / total_seconds;
    state.counters["scans"] = static_cast<double>(scans) / runs;
    // Reading is what remains after both callbacks: 10 s in total with 6 s of import and 1.5 s of
    // commits leaves 2.5 s. This holds because the two timed parts never nest, so no second is
    // subtracted twice.
    state.counters["reading_s"] = (total_seconds - import_seconds - commit_seconds) / runs;
    state.counters["import_s"] = import_seconds / runs;
    state.counters["cursor_commit_s"] = commit_seconds / runs;
    state.counters["load_average"] = load_average();
}

BENCHMARK(reader_alone)->Unit(benchmark::kMillisecond)->Iterations(3);
// A single pass, because one run already covers thousands of separate commits.
BENCHMARK(capture_into_store)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

