// Throughput of the canonical JSON path and of archive part reading: hands
// per second and bytes per second for inputs of many small hands.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hands/hand_archive.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/hands/canonical_identity.hpp"

namespace {

// Only the id varies, so all generated records have the same shape and nearly the same length. The
// chips balance: the blinds put in 5 and 10, a folds, the unmatched 5 goes back to b, and the 10
// that b collects is what remains of the 15.
std::string hand_record(int id) {
    return R"({"schema_version": 1, "hand_id": ")" + std::to_string(id) +
           R"(", "room": "Club", "variant": "Triple Draw 2-7 Lowball", "timestamp": "2024-05-01T12:00:00Z",
        "table_name": "T1", "betting": "limit", "currency": "USD", "unit_scale": 100, "small_blind": 5,
        "big_blind": 10, "button_seat": 1,
        "players": [{"name": "a", "seat": 1, "stack": 1000}, {"name": "b", "seat": 2, "stack": 1000}],
        "events": [{"kind": "post", "actor": "a", "amount": 5, "post_type": "small blind"},
                   {"kind": "post", "actor": "b", "amount": 10, "post_type": "big blind"},
                   {"kind": "fold", "actor": "a"}, {"kind": "return", "actor": "b", "amount": 5},
                   {"kind": "collect", "actor": "b", "amount": 10}],
        "complete": true})";
}

void BM_JsonPath(benchmark::State& state) {
    const int hands = static_cast<int>(state.range(0));
    std::string text = "[";
    for (int i = 0; i < hands; ++i) {
        // The comma goes before every record except the first, so three hands give [r0,r1,r2] and
        // zero hands still give a valid empty array.
        if (i) text += ',';
        text += hand_record(i);
    }
    text += "]";
    // The text is built once before the loop, so only parsing is timed. DoNotOptimize keeps the
    // unused result from being optimized away.
    for (auto _ : state) benchmark::DoNotOptimize(qm::parser::parse_text(text));
    // An item is a hand, not a parse: with the registered argument, each iteration counts as 1000
    // items.
    state.SetItemsProcessed(state.iterations() * hands);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonPath)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ArchivePart(benchmark::State& state) {
    const int hands = static_cast<int>(state.range(0));
    std::string text(qm::hand_archive::ARCHIVE_PART_PREFIX);
    for (int i = 0; i < hands; ++i) {
        const std::string source = hand_record(i);
        auto hand = nlohmann::json(qm::parser::json_record(nlohmann::ordered_json::parse(source)));
        // The events in hand_record carry no phase, so this has to run before the canonical text
        // is taken. The digest is computed from that same literal; a later change to the hand
        // would reach neither of them.
        qm::parser::fill_missing_phases(hand);
        const std::string literal = qm::canonical_identity::stable_canonical(hand);
        if (i) text += ',';
        text += qm::hand_archive::archive_record_text(
            qm::hand_archive::make_archive_record(literal, qm::core::sha256_hex(literal), source));
    }
    text += qm::hand_archive::ARCHIVE_PART_SUFFIX;
    for (auto _ : state) benchmark::DoNotOptimize(qm::hand_archive::parse_archive(text));
    state.SetItemsProcessed(state.iterations() * hands);
    // The size covers the whole part, including prefix, suffix and separators, because the parser
    // gets all of it.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ArchivePart)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
