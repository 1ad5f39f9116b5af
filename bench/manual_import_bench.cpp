// Manual uploads: framing speed of generated PokerStars text and of a
// canonical JSON array read from memory, appending a file through Store in
// 512 KiB chunks, and the seal plus preflight quanta of that file.
//
// QM_MANUAL_BENCH_MB sets the file size in MiB (default 1024). The file is
// a generated block repeated, served piece by piece, so no copy of the whole
// file is ever held: the peak resident size printed with each figure shows
// that memory stays flat.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench/generated_hands.hpp"
#include "bench/stars_generator.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/import_framing.hpp"
#include "quill_mark/store/store.hpp"

namespace {

using nlohmann::json;
namespace framing = qm::import_framing;

// Fractions work: "0.5" gives 524,288 bytes. Text that is no number gives 0, which the source
// builders raise to one repeat of their block.
int64_t target_bytes() {
    const char* setting = std::getenv("QM_MANUAL_BENCH_MB");
    return static_cast<int64_t>((setting ? std::atof(setting) : 1024.0) * 1024 * 1024);
}

// Linux gives ru_maxrss in KiB, hence the single division. It is the process's high-water mark and
// never falls, so a later benchmark's figure includes the peaks of those run before it.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// head + body repeated + tail, read from the one body in memory.
class PatternSource : public framing::ByteSource {
public:
    // The body must not be empty, since read_at takes a remainder by its size.
    PatternSource(std::string head, std::string body, std::string tail, int64_t repeats)
        : head_(std::move(head)), body_(std::move(body)), tail_(std::move(tail)), repeats_(repeats) {}
    int64_t size() const override {
        return static_cast<int64_t>(head_.size() + tail_.size()) + static_cast<int64_t>(body_.size()) * repeats_;
    }
    // Each pass copies up to the end of the head, of one body repeat or of the tail, so a read
    // across a seam takes several passes. With a 1-byte head, a 10-byte body and 3 repeats,
    // read_at(8, 5) takes body bytes 7 to 9, then bytes 0 and 1 of the next repeat.
    std::string read_at(int64_t offset, int64_t length) override {
        std::string out;
        // A read past the end comes back shorter, and one at exactly size() comes back empty. The
        // offset may not exceed size(): the length would turn negative and reach reserve as a huge
        // unsigned value.
        length = std::min(length, size() - offset);
        out.reserve(static_cast<size_t>(length));
        const auto body_end = static_cast<int64_t>(head_.size()) + static_cast<int64_t>(body_.size()) * repeats_;
        while (length > 0) {
            std::string_view piece;
            if (offset < static_cast<int64_t>(head_.size())) {
                piece = std::string_view(head_).substr(static_cast<size_t>(offset));
            } else if (offset < body_end) {
                piece = std::string_view(body_).substr(
                    static_cast<size_t>((offset - static_cast<int64_t>(head_.size())) % static_cast<int64_t>(body_.size())));
            } else {
                piece = std::string_view(tail_).substr(static_cast<size_t>(offset - body_end));
            }
            // The piece is never empty here, because the offset lies inside the chosen region and
            // length is above zero; that is what ends the loop.
            piece = piece.substr(0, static_cast<size_t>(length));
            out.append(piece);
            offset += static_cast<int64_t>(piece.size());
            length -= static_cast<int64_t>(piece.size());
        }
        return out;
    }

private:
    std::string head_, body_, tail_;
    int64_t repeats_;
};

PatternSource stars_source() {
    const std::string& block = stars_bench::stars_file().text;
    // Whole blocks only, so the source falls short of the target by less than one block: a 10 MiB
    // block and a 1024 MiB target give 102 repeats, 1020 MiB.
    return PatternSource("", block, "", std::max<int64_t>(1, target_bytes() / static_cast<int64_t>(block.size())));
}

PatternSource json_source() {
    // The fixed seed makes the same hands on every run.
    std::mt19937 random(7);
    std::string body;
    while (body.size() < 4 * 1024 * 1024) {
        // The growing body size gives each hand a different first argument.
        body += qm::core::canonical_json(generated_hands::generate(static_cast<int>(body.size()), random));
        // Every hand in the body ends in a comma, so repeats join into one array; the separate
        // last hand carries none and closes it as valid JSON.
        body += ",\n";
    }
    const std::string last = qm::core::canonical_json(generated_hands::generate(1, random));
    return PatternSource("[", body, last + "]", std::max<int64_t>(1, target_bytes() / static_cast<int64_t>(body.size())));
}

void frame(benchmark::State& state, PatternSource source) {
    int64_t records = 0;
    for (auto _ : state) {
        // Reset per pass, so the counter is the records of one pass while the bytes below are
        // summed over all iterations.
        records = 0;
        const auto seal = framing::preflight(source, nullptr, [&](const framing::RecordSpan&) { ++records; });
        benchmark::DoNotOptimize(seal);
    }
    state.SetBytesProcessed(state.iterations() * source.size());
    state.counters["records"] = static_cast<double>(records);
    state.counters["source_MiB"] = static_cast<double>(source.size()) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_FrameStarsText(benchmark::State& state) { frame(state, stars_source()); }
void BM_FrameJsonArray(benchmark::State& state) { frame(state, json_source()); }

// Appends the whole file through the Store, then seals and frames it.
void BM_UploadSealPreflight(benchmark::State& state) {
    PatternSource source = stars_source();
    // The random suffix keeps runs side by side out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("qm-manual-bench-" + qm::core::random_hex(8));
    std::filesystem::create_directories(folder);
    double append_seconds = 0, seal_seconds = 0, preflight_seconds = 0;
    json last;
    for (auto _ : state) {
        qm::store::Store store((folder / "hands.sqlite3").string(), nullptr, false);
        const std::string epoch = store.database_epoch;
        const std::string id = qm::core::random_hex(32);
        const auto t0 = std::chrono::steady_clock::now();
        store.manual_import_create(id, "bench.txt", source.size(), epoch);
        // The last chunk may be shorter, as read_at clamps it. Building and hashing each chunk
        // fall inside append_seconds.
        for (int64_t at = 0; at < source.size(); at += 524288) {
            const std::string chunk = source.read_at(at, 524288);
            store.manual_import_chunk(id, 1, at, qm::core::sha256_hex(chunk), chunk, epoch);
        }
        const auto t1 = std::chrono::steady_clock::now();
        // Claims one lease and repeats work under it until the state leaves "working", then
        // returns that final view. The seal and the preflight each need their own call, as the
        // requests alone do not finish the job.
        const auto drive = [&] {
            const json lease = store.manual_import_claim(id, epoch);
            json view;
            do {
                view = store.manual_import_work(id, lease);
            } while (view["state"] == "working");
            return view;
        };
        last = store.manual_import_seal(id, 1, epoch);
        last = drive();
        const auto t2 = std::chrono::steady_clock::now();
        // The revision and hash come from the view drive returned after the seal, not from the
        // seal request's own reply, so the seal must be driven to its end first.
        last = store.manual_import_preflight(
            id, last["revision"], last["source_sha256"],
            {{"schema_version", 1}, {"format", "pokerstars_english_draw"}, {"format_version", 1}, {"room", "PokerStars"}},
            epoch);
        last = drive();
        const auto t3 = std::chrono::steady_clock::now();
        append_seconds = std::chrono::duration<double>(t1 - t0).count();
        seal_seconds = std::chrono::duration<double>(t2 - t1).count();
        preflight_seconds = std::chrono::duration<double>(t3 - t2).count();
        // Any end state but "ready" marks the benchmark as failed, with the whole view as its
        // message; the store is still closed and the folder removed.
        if (last["state"] != "ready") state.SkipWithError(("preflight ended " + last.dump()).c_str());
        store.close();
    }
    // Must follow store.close(), since the database file lies in this folder.
    std::filesystem::remove_all(folder);
    const double mib = static_cast<double>(source.size()) / (1024.0 * 1024.0);
    state.counters["source_MiB"] = mib;
    state.counters["append_MiB_per_s"] = mib / append_seconds;
    state.counters["seal_s"] = seal_seconds;
    state.counters["preflight_s"] = preflight_seconds;
    state.counters["seal_plus_preflight_s"] = seal_seconds + preflight_seconds;
    // A total that is not a number is reported as 0 instead of throwing in get.
    state.counters["records"] = last["progress"]["records_total"].is_number() ? last["progress"]["records_total"].get<double>() : 0;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

}  // namespace

// Wall time makes the bytes per second cover waiting as well as the main thread's CPU time.
BENCHMARK(BM_FrameStarsText)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FrameJsonArray)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UploadSealPreflight)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
