// Managed backup, backup verification and restore of a generated database
// (reads_database.hpp; QM_BENCH_HANDS sets its size). The shared database is
// copied into a private folder first, since a restore writes: beside it, or
// under QM_BENCH_WORK_DIR when the kept databases' folder must stay as it is
// (a run holds four copies at once: the database, the backup, the prepared
// copy and the recovery backup). The copy and every file made here are
// removed at the end. BM_KnowledgeAudit
// only reads the kept database.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "bench/process_cpu.hpp"
#include "bench/reads_database.hpp"
#include "quill_mark/recovery/recovery_manager.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/service/application.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qm::recovery_manager::RecoveryManager;

struct Workspace {
    fs::path folder;
    std::unique_ptr<qm::store::Store> store;
    std::unique_ptr<RecoveryManager> manager;
    Workspace() {
        const std::string source = reads_bench::database();
        const char* work = std::getenv("QM_BENCH_WORK_DIR");
        folder = (work ? fs::path(work) : fs::path(source).parent_path()) /
                 ("quillmark-restore-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        fs::copy_file(source, folder / "hands.sqlite3");
        store = std::make_unique<qm::store::Store>((folder / "hands.sqlite3").string(), nullptr, false);
        manager = std::make_unique<RecoveryManager>(folder.string(), qm::application::open_staged_copy);
    }
    ~Workspace() {
        manager->close();
        store->close();
        fs::remove_all(folder);
    }
    // Polls the job while its status is `busy`, adding the seconds spent in
    // each reported phase to `phases` (sampled every 20 ms); a restore's
    // time after its last copied page counts as "restored_checks".
    ordered_json wait(const std::string& id, const char* busy, std::map<std::string, double>& phases) {
        auto last = std::chrono::steady_clock::now();
        while (true) {
            ordered_json view = manager->status(id);
            const auto now = std::chrono::steady_clock::now();
            std::string phase = view["phase"].get<std::string>();
            // After the last page: the restored image's checks and reset.
            if (phase == "restoring" && view.value("remaining_pages", -1) == 0) phase = "restored_checks";
            phases[phase] += std::chrono::duration<double>(now - last).count();
            last = now;
            if (view["status"] != busy) return view;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

void BM_BackupVerifyRestore(benchmark::State& state) {
    Workspace work;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const ordered_json backup = work.manager->backup(*work.store, "user");
        state.counters["backup_s"] = bench_cpu::wall_seconds_since(start);
        state.counters["bytes"] = static_cast<double>(backup["size"].get<int64_t>());

        start = std::chrono::steady_clock::now();
        const std::string id = work.manager->prepare(*work.store, "user", backup["filename"])["id"];
        std::map<std::string, double> verify_phases;
        const ordered_json ready = work.wait(id, "verifying", verify_phases);
        for (const auto& [phase, seconds] : verify_phases) state.counters["verify." + phase + "_s"] = seconds;
        state.counters["verify_s"] = bench_cpu::wall_seconds_since(start);
        if (ready["status"] != "ready") {
            state.SkipWithError(ready.value("error", std::string("verification failed")).c_str());
            break;
        }

        start = std::chrono::steady_clock::now();
        work.manager->apply(id, ready["confirmation"], *work.store, "user",
                            [&](const qm::recovery_manager::RestoreRequest& request,
                                const qm::recovery_manager::RestoreProgress& progress) {
                                return work.store->restore_database(request.prepared, work.manager->directory,
                                                                    request.epoch, request.revision,
                                                                    request.read_revision, nullptr, progress);
                            });
        std::map<std::string, double> apply_phases;
        const ordered_json done = work.wait(id, "restoring", apply_phases);
        for (const auto& [phase, seconds] : apply_phases) {
            state.counters["apply." + phase + "_s"] = seconds;
        }
        state.counters["apply_s"] = bench_cpu::wall_seconds_since(start);
        if (done["status"] != "complete") state.SkipWithError(done.value("error", std::string("restore failed")).c_str());
        state.counters["hands"] = static_cast<double>(work.store->counts().at("hand_count"));
    }
}

// The verification's re-validation of every hand, on range(0) threads, read
// straight from the kept database (never opened as a store, so a shared one
// is not migrated) or, without one, the generated database.
void BM_KnowledgeAudit(benchmark::State& state) {
    const std::string uri = qm::core::file_uri(reads_bench::kept_database(), "mode=ro");
    const auto open = [&uri] {
        return std::make_unique<qm::core::Connection>(
            uri, qm::core::OpenOptions{.read_only = true, .create = false, .uri = true});
    };
    for (auto _ : state) {
        const auto db = open();
        const int64_t audited =
            qm::history_knowledge_store::audit_knowledge_parallel(*db, {}, open, static_cast<int>(state.range(0)));
        state.counters["hands"] = static_cast<double>(audited);
    }
}

}  // namespace

BENCHMARK(BM_KnowledgeAudit)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime()->Arg(1)->Arg(8);
BENCHMARK(BM_BackupVerifyRestore)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
