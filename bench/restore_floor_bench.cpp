// What SQLite itself needs for a backup, a verification and a restore's copy
// of the kept database (reads_database.hpp; QM_BENCH_HANDS sets which), with
// none of the product around it: the lower bound for restore_bench's phases.
// backup.*: the one-step copy, its check and hash; verify.*: the backup
// hashed beside its read-only check, the copy in 256-page steps into a new
// file, that copy's check (read ahead, as the product runs it) and its hash,
// which is also what apply's first digest costs; apply_off.*: the copy over
// a live database without a log and the restored image's check.
//
// The kept database is only read. Its copy goes into QM_BENCH_SCRATCH_DIR
// (default: the temporary folder), one file at a time, removed at the end.
// The copies into a database that logs its writes (WAL, rollback journal)
// need as much space again for the log; they are skipped, with a counter
// saying so, when that would leave less than QM_BENCH_MIN_FREE_GB
// (default 12) free.
//
// Counters per phase: `<phase>_s` wall seconds, `<phase>_cpu_s` process CPU
// seconds (every thread).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "bench/process_cpu.hpp"
#include "bench/reads_database.hpp"
#include "quill_mark/core/files.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/core/sqlite_read_ahead.hpp"

namespace {

namespace fs = std::filesystem;

// Times `work` as one phase into the counters `<name>_s` and `<name>_cpu_s`.
template <typename Work>
void phase(benchmark::State& state, const std::string& name, Work&& work) {
    const double cpu = bench_cpu::process_seconds();
    const auto start = std::chrono::steady_clock::now();
    work();
    state.counters[name + "_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters[name + "_cpu_s"] = bench_cpu::process_seconds() - cpu;
}

fs::path scratch_folder() {
    const char* given = std::getenv("QM_BENCH_SCRATCH_DIR");
    fs::path folder = given ? fs::path(given) : fs::temp_directory_path();
    folder /= "quillmark-restore-floor-" + std::to_string(::getpid());
    fs::create_directories(folder);
    return folder;
}

double min_free_bytes() {
    const char* given = std::getenv("QM_BENCH_MIN_FREE_GB");
    return (given ? std::atof(given) : 12.0) * 1e9;
}

qm::core::Connection open_source() {
    return qm::core::Connection(qm::core::file_uri(reads_bench::kept_database(), "mode=ro"),
                                qm::core::OpenOptions{.read_only = true, .create = false, .uri = true});
}

std::string sha256_of(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    std::string digest = qm::core::file_sha256(fd);
    ::close(fd);
    return digest;
}

void remove_copy(const fs::path& file) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix);
}

// Copies the source into `target` 256 pages a step, as a restore does,
// into a connection in `journal_mode` holding SQLite's exclusive lock with
// the store's page cache.
void restore_copy(benchmark::State& state, const std::string& name, qm::core::Connection& target,
                  qm::core::Connection& source) {
    phase(state, name + ".copy", [&] { qm::core::copy_in_steps(target, source, 256, {}); });
}

qm::core::Connection live_target(const fs::path& file, const char* journal_mode) {
    qm::core::Connection target(file.string());
    target.exec("PRAGMA cache_size=-65536");
    target.query_text(std::string("PRAGMA journal_mode=") + journal_mode);
    target.query_text("PRAGMA main.locking_mode=EXCLUSIVE");
    target.exec("BEGIN EXCLUSIVE");
    target.exec("COMMIT");
    return target;
}

void BM_RestoreFloor(benchmark::State& state) {
    const fs::path folder = scratch_folder();
    const fs::path copy = folder / "copy.sqlite3";
    for (auto _ : state) {
        auto source = open_source();
        const double bytes = static_cast<double>(fs::file_size(reads_bench::kept_database()));
        state.counters["bytes"] = bytes;

        // A backup: one step into a new file, then its checks.
        {
            qm::core::Connection target(copy.string());
            phase(state, "backup.copy", [&] {
                qm::core::Backup step(target, source);
                step.step(-1);
                step.finish();
            });
            target.query_text("PRAGMA journal_mode=DELETE");
            phase(state, "backup.quick_check_rw", [&] {
                if (qm::core::quick_check(target) != "ok") throw std::runtime_error("copy failed its quick check");
            });
        }
        {
            qm::core::Connection reader(qm::core::file_uri(copy.string(), "mode=ro"),
                                        qm::core::OpenOptions{.read_only = true, .create = false, .uri = true});
            phase(state, "backup.quick_check_ro", [&] {
                if (qm::core::quick_check(reader) != "ok") throw std::runtime_error("copy failed its quick check");
            });
        }
        phase(state, "backup.sha256", [&] { benchmark::DoNotOptimize(sha256_of(copy)); });
        {
            qm::core::Connection target(copy.string());
            phase(state, "backup.check_with_sha256", [&] {
                auto hashed = std::async(std::launch::async, [&] { return sha256_of(copy); });
                if (qm::core::quick_check(target) != "ok") throw std::runtime_error("copy failed its quick check");
                benchmark::DoNotOptimize(hashed.get());
            });
        }

        // A verification: the backup hashed while a read-only reader checks
        // it, then copied in steps into a new file, which is checked (read
        // ahead) and hashed once closed.
        remove_copy(copy);
        phase(state, "verify.check_with_sha256", [&] {
            auto hashed = std::async(std::launch::async, [] { return sha256_of(reads_bench::kept_database()); });
            if (qm::core::quick_check(source) != "ok") throw std::runtime_error("source failed its quick check");
            benchmark::DoNotOptimize(hashed.get());
        });
        {
            qm::core::Connection target(copy.string());
            phase(state, "verify.copy_steps", [&] { qm::core::copy_in_steps(target, source, 256, {}); });
            target.query_text("PRAGMA journal_mode=DELETE");
            phase(state, "verify.quick_check_read_ahead", [&] {
                if (qm::core::quick_check_read_ahead(target) != "ok") throw std::runtime_error("copy failed");
            });
        }
        phase(state, "verify.sha256", [&] { benchmark::DoNotOptimize(sha256_of(copy)); });

        // A restore's copy over a live database of the same size, without a
        // log: every page written once; then the restored image's check, read
        // ahead as the product runs it.
        {
            auto target = live_target(copy, "OFF");
            restore_copy(state, "apply_off", target, source);
            phase(state, "apply_off.quick_check_read_ahead", [&] {
                if (qm::core::quick_check_read_ahead(target) != "ok") throw std::runtime_error("restored copy failed");
            });
        }

        // The same into a live WAL database, then its checkpoint; and into a
        // rollback journal. Both log a whole database's worth first.
        const bool room = static_cast<double>(fs::space(folder).available) - 1.05 * bytes > min_free_bytes();
        state.counters["logged_variants_skipped"] = room ? 0 : 1;
        if (room) {
            {
                auto target = live_target(copy, "WAL");
                restore_copy(state, "apply_wal", target, source);
                phase(state, "apply_wal.quick_check", [&] {
                    if (qm::core::quick_check(target) != "ok") throw std::runtime_error("restored copy failed");
                });
                phase(state, "apply_wal.checkpoint", [&] { target.query_text("PRAGMA wal_checkpoint(TRUNCATE)"); });
                target.query_text("PRAGMA journal_mode=DELETE");
            }
            {
                auto target = live_target(copy, "DELETE");
                restore_copy(state, "apply_journal", target, source);
                phase(state, "apply_journal.quick_check", [&] {
                    if (qm::core::quick_check(target) != "ok") throw std::runtime_error("restored copy failed");
                });
            }
        }
        remove_copy(copy);
    }
    fs::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_RestoreFloor)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
