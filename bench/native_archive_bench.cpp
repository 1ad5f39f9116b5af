// Native club archives: framing alone, and framing with every record parsed
// and replayed, on an archive of heads-up limit triple draw records.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/club_archive_inventory.hpp"
#include "quill_mark/hands/club_native_adapter.hpp"

namespace {

// Only the id differs between records. The amounts must keep adding up when edited: both players
// put in 20, Ann's later bet of 10 is not called, so she wins 40 and ends with 100 - 20 + 40 =
// 120, and Bob with 80.
std::string record(int id) {
    std::string out = "#";
    out += std::to_string(id);
    out += ": Limit 2-7 Triple Draw - 10/20\n"
           "2024-03-09 21:07:45\n"
           "Table 'Club' Seat 1 is the button\n"
           "Seat 1: Ann (100)\n"
           "Seat 2: Bob (100)\n"
           "*** 1ST BETTING ROUND ***\n"
           "Ann: posts the small blind 5\n"
           "Bob: posts the big blind 10\n"
           "Dealt to Ann: [2c 3d 4h 5s Kc]\n"
           "Ann: raises to 20\n"
           "Bob: calls 20\n"
           "*** 1ST DRAW ***\n"
           "Ann: discards [Kc] draws [7d]\n"
           "Bob: draws 2\n"
           "*** 2ND BETTING ROUND ***\n"
           "Ann: bets 10\n"
           "Bob: folds\n"
           "*** SUMMARY * **\n"
           "Seat 1: Ann (120) +20\n"
           "Seat 2: Bob (80)\n"
           "Ann wins pot (40)\n\n";
    return out;
}

// Ids run from 1 to records, so no two records are the same text; 0 gives an empty archive.
std::string archive(int records) {
    std::string out;
    for (int i = 1; i <= records; ++i) out += record(i);
    return out;
}

const nlohmann::json SELECTION = {
    {"schema_version", 2},
    {"format", "club_native_draw"},
    {"format_version", 1},
    {"room", "Club"},
    {"context", {{"currency", "CHIPS"}, {"unit_scale", 1}, {"time_zone", "Europe/Paris"}, {"hero", nullptr}}}};

// The archive is built before the loop, so its cost stays out of the timing.
void BM_Scan(benchmark::State& state) {
    const std::string input = archive(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(qm::club_archive_inventory::scan(input));
    // One item is one record, so the item rates of both benchmarks compare directly although their
    // archives differ in size.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
    state.counters["records"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Scan)->Arg(10000);

// Takes the same kind of archive as BM_Scan; the gap between the two per-record costs is what
// parsing and replaying add to framing.
void BM_ParseText(benchmark::State& state) {
    const std::string input = archive(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(qm::club_native_adapter::parse_text(input, SELECTION));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_ParseText)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
