// Portable hand archive of a large database through a running backend:
// the preparation (every hand read from one snapshot, verified, written to
// the spool and sealed by reading it back) and the download of every part
// over loopback. The verifying share is measured alone on a snapshot, so the
// writing and sealing share is the rest.
//
// The database holds QM_BENCH_HANDS hands (default 100,000): the read
// benchmarks' generated database of that size, imported once and kept in the
// temporary folder; the backend works on a copy.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/process_cpu.hpp"
#include "bench/http_backend.hpp"
#include "bench/reads_database.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/store/store.hpp"
#include "tests/service/http_client.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const int64_t ARCHIVE_HANDS = reads_bench::HANDS;

// The benchmark database: the read benchmarks' imported database of that
// size (a real import, so every derived table is in place).
const std::string& archive_database() {
    static const std::string path = [] {
        // Stores opened here and later by the backend share one registry.
        qm::sidecars::register_sidecars();
        return reads_bench::database();
    }();
    return path;
}

// Walking and verifying every record on one snapshot, without writing.
void BM_VerifyRecords(benchmark::State& state) {
    int64_t records = 0;
    int64_t bytes = 0;
    const std::string& path = archive_database();  // made (or imported) outside the timing
    for (auto _ : state) {
        qm::core::Connection db(qm::core::file_uri(path, "mode=ro"), {.read_only = true, .create = false, .uri = true});
        db.exec("BEGIN");
        qm::report_service::ReportService reports(db);
        records = bytes = 0;
        reports.iter_archive_records([&](const nlohmann::ordered_json& record) {
            bytes += static_cast<int64_t>(qm::parser::json_text(record, {.compact = true}).size());
            ++records;
        });
        db.exec("ROLLBACK");
    }
    state.counters["records"] = static_cast<double>(records);
    state.counters["record_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_VerifyRecords)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Prepare through the route, poll to "ready", then download every part and
// the index over loopback.
void BM_PrepareAndDownload(benchmark::State& state) {
    const std::string source = archive_database();
    bench_http::Backend backend([&](const std::string& data) {
        ::chmod(data.c_str(), 0700);
        std::filesystem::copy_file(source, data + "/hands.sqlite3");
    });
    const auto get = [&](const std::string& target) {
        return qm::testing::http_request(backend.port(), "GET", target);
    };
    const std::string epoch = json(get("/api/status").json())["database_epoch"];
    const std::string context = "expected_dataset=user&expected_database_epoch=" + epoch + "&expected_selection_generation=0";
    double prepare_seconds = 0, download_seconds = 0;
    int64_t parts = 0, spool_bytes = 0, downloaded = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const json body = {{"expected_dataset", "user"}, {"expected_database_epoch", epoch},
                           {"expected_selection_generation", 0}};
        const auto prepared = qm::testing::http_request(backend.port(), "POST", "/api/hand-archives/prepare",
                                                        {{"Content-Type", "application/json"}}, body.dump());
        json job = json(prepared.json())["job"];
        const std::string id = job["id"];
        while (job["status"] == "preparing") {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            job = json(get("/api/hand-archives/job?id=" + id + "&" + context).json())["job"];
        }
        prepare_seconds = bench_cpu::wall_seconds_since(start);
        if (job["status"] != "ready") {
            state.SkipWithError(job.dump().c_str());
            return;
        }
        parts = static_cast<int64_t>(job["manifest"]["parts"].size());
        spool_bytes = job["bytes_written"];
        const auto download_start = Clock::now();
        downloaded = 0;
        for (int64_t part = 1; part <= parts; ++part) {
            downloaded += static_cast<int64_t>(
                get("/api/hand-archives/part?id=" + id + "&part=" + std::to_string(part) + "&" + context).body.size());
        }
        downloaded += static_cast<int64_t>(get("/api/hand-archives/part?id=" + id + "&part=index&" + context).body.size());
        download_seconds = bench_cpu::wall_seconds_since(download_start);
        qm::testing::http_request(backend.port(), "POST", "/api/hand-archives/cancel",
                                  {{"Content-Type", "application/json"}},
                                  json{{"expected_dataset", "user"}, {"expected_database_epoch", epoch},
                                       {"expected_selection_generation", 0}, {"id", id}}
                                      .dump());
    }
    state.counters["hands"] = static_cast<double>(ARCHIVE_HANDS);
    state.counters["parts"] = static_cast<double>(parts);
    state.counters["spool_MB"] = static_cast<double>(spool_bytes) / 1e6;
    state.counters["prepare_s"] = prepare_seconds;
    state.counters["download_s"] = download_seconds;
    state.counters["download_MB_per_s"] = static_cast<double>(downloaded) / 1e6 / download_seconds;
}
BENCHMARK(BM_PrepareAndDownload)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

