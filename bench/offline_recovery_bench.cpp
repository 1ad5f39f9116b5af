// Offline recovery of a refused database from a managed backup of a large
// database: the preview (the backup hashed, verified, copied in 256-page
// steps, migrated, stamped, verified and audited again) and the apply (the
// originals moved, the candidate installed and verified, every record
// re-hashed at each step).
//
// The backup is a byte copy of QM_BENCH_RECOVERY_SOURCE when given (opened
// by nothing but that copy), else of the read benchmarks' generated database
// of QM_BENCH_HANDS hands (default 100,000). The data folder lies in
// QM_BENCH_DB_DIR (default the temporary folder) and is removed afterwards;
// it needs room for the backup, the candidate and the refused database.
// Counters: wall seconds and process CPU seconds of each operation, and the
// peak resident size, which stays far below the backup's size because no
// file is read whole.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/process_cpu.hpp"
#include "bench/reads_database.hpp"
#include "quill_mark/core/files.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/service/offline_recovery_engine.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "quill_mark/store/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace engine = qm::offline_recovery_engine;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string source_database() {
    if (const char* given = std::getenv("QM_BENCH_RECOVERY_SOURCE")) return given;
    return reads_bench::database();
}

// A fresh folder in the benchmark folder, resolved; empty when none could
// be made.
std::string fresh_folder(const char* prefix) {
    std::string path = (reads_bench::folder() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(path.data()) == nullptr) return {};
    return fs::canonical(path).string();
}

void BM_OfflineRecovery(benchmark::State& state) {
    const std::string source = source_database();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string root = fresh_folder("offline-recovery-bench");
        if (root.empty()) {
            state.SkipWithError("no data folder");
            return;
        }
        {
            qm::store::Store live(root + "/hands.sqlite3", nullptr, false);
            live.close();
        }
        fs::create_directory(root + "/backups");
        const std::string name = "quillmark-bench-backup.sqlite3";
        const std::string backup = root + "/backups/" + name;
        fs::copy_file(source, backup);
        fs::permissions(backup, fs::perms::owner_read | fs::perms::owner_write);
        const int fd = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC);
        const std::string sha256 = qm::core::file_sha256(fd);
        ::close(fd);
        const json display = {{"product", "Quillmark"},     {"dataset", "user"},  {"filename", name},
                              {"role", "manual"},           {"sha256", sha256},
                              {"size", static_cast<int64_t>(fs::file_size(backup))}};
        std::ofstream(backup + ".json") << qm::core::canonical_json(display);
        const json row = engine::managed_backup_choices(root, "user")["backups"].at(0);
        state.ResumeTiming();

        const auto preview_start = Clock::now();
        const double preview_cpu = bench_cpu::process_seconds();
        // Where the preview's time goes: until the copy starts (hashing and
        // verifying the backup), the copy, the private store's opening, and
        // the rest (stamp, verification, audits, hashing again).
        std::optional<Clock::time_point> first_copy, last_copy, last_opening;
        engine::Hooks hooks;
        hooks.progress = [&](const json& event) {
            const std::string phase = event.value("phase", "");
            if (phase == "copying_backup") {
                if (!first_copy) first_copy = Clock::now();
                last_copy = Clock::now();
            } else if (phase.starts_with("preparing_")) {
                last_opening = Clock::now();
            }
        };
        const json preview = engine::preview_managed_backup(root, "user", row["filename"], row["selection_id"], hooks);
        const auto preview_end = Clock::now();
        const auto span = [](Clock::time_point from, Clock::time_point to) {
            return std::chrono::duration<double>(to - from).count();
        };
        state.counters["preview_s"] = span(preview_start, preview_end);
        if (first_copy && last_copy) {
            const Clock::time_point opened = last_opening.value_or(*last_copy);
            state.counters["p_before_copy_s"] = span(preview_start, *first_copy);
            state.counters["p_copy_s"] = span(*first_copy, *last_copy);
            state.counters["p_store_open_s"] = span(*last_copy, opened);
            state.counters["p_after_open_s"] = span(opened, preview_end);
        }
        state.counters["preview_cpu_s"] = bench_cpu::process_seconds() - preview_cpu;

        const auto apply_start = Clock::now();
        const double apply_cpu = bench_cpu::process_seconds();
        const json receipt = engine::apply_recovery(root, "user", preview["job_id"], preview["fingerprint"],
                                                    preview["confirmation"]);
        state.counters["apply_s"] = std::chrono::duration<double>(Clock::now() - apply_start).count();
        state.counters["apply_cpu_s"] = bench_cpu::process_seconds() - apply_cpu;

        state.PauseTiming();
        if (receipt.value("recovered", false) != true) state.SkipWithError("apply did not finish");
        state.counters["hands"] = static_cast<double>(preview["counts"]["hand_count"].get<int64_t>());
        state.counters["backup_GB"] = static_cast<double>(row["bytes"].get<int64_t>()) / 1e9;
        rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
        fs::remove_all(root);
        state.ResumeTiming();
    }
}

// The verification steps a preview runs, each alone on a copy of the
// backup: which of them the preview's time goes to.
void BM_OfflineRecoveryVerificationSteps(benchmark::State& state) {
    const std::string source = source_database();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = fresh_folder("offline-recovery-steps");
        if (folder.empty()) {
            state.SkipWithError("no folder");
            return;
        }
        const std::string copy = folder + "/copy.sqlite3";
        fs::copy_file(source, copy);
        state.ResumeTiming();
        const auto timed = [&](const char* name, const std::function<void()>& step) {
            const auto start = Clock::now();
            step();
            state.counters[name] = std::chrono::duration<double>(Clock::now() - start).count();
        };
        {
            qm::core::Connection db(qm::core::file_uri(copy, "mode=ro&immutable=1"),
                                    qm::core::OpenOptions{.read_only = true, .create = false, .uri = true});
            timed("quick_check_s", [&] { db.query_text("PRAGMA quick_check"); });
            timed("foreign_key_check_s", [&] { db.query_text("PRAGMA foreign_key_check"); });
            timed("audit_storage_s", [&] { qm::validation_storage::audit_storage(db); });
        }
        std::unique_ptr<qm::store::Store> opened;
        timed("store_open_s", [&] { opened = std::make_unique<qm::store::Store>(copy, nullptr, false); });
        qm::store::Store& store = *opened;
        timed("store_quick_check_s", [&] { store.db->query_text("PRAGMA quick_check"); });
        {
            qm::core::Connection beside(qm::core::file_uri(copy, "mode=ro"),
                                        qm::core::OpenOptions{.read_only = true, .create = false, .uri = true});
            timed("beside_quick_check_s", [&] { beside.query_text("PRAGMA quick_check"); });
        }
        timed("store_foreign_key_check_s", [&] { store.db->query_text("PRAGMA foreign_key_check"); });
        timed("audit_hud_ownership_s", [&] { store.audit_hud_ownership({}); });
        timed("audit_history_knowledge_s", [&] { store.audit_history_knowledge({}); });
        timed("recovery_counts_s", [&] { store.recovery_counts(); });
        store.close();
        state.PauseTiming();
        fs::remove_all(folder);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_OfflineRecoveryVerificationSteps)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK(BM_OfflineRecovery)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
