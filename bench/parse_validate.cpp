// Import-path throughput: parse the generated PokerStars file of mixed draw
// games (stars_generator.hpp; QM_STARS_FILE_MB sets its size) and validate
// every hand from its own source text, as an import does. Reports hands per
// second (items). BM_ValidateParsedHands times the validation alone over
// hands parsed once. The "ReusingSource" variants hand the parsed record to
// the validation instead of letting it parse the source again.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bench/stars_generator.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/parser.hpp"

namespace {

using stars_bench::stars_file;

std::optional<std::string_view> raw_text_of(const nlohmann::json& hand) {
    const auto it = hand.find("_raw_text");
    if (it == hand.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

// Validates every parsed hand; returns the number of hands per status.
std::map<std::string, int64_t, std::less<>> validate_all(const qm::parser::ParseResults& results) {
    std::map<std::string, int64_t, std::less<>> statuses;
    for (const auto& item : results) {
        const auto& hand = qm::parser::item_hand(item);
        const auto checked = qm::history_knowledge::validate_source_hand(hand, raw_text_of(hand));
        benchmark::DoNotOptimize(checked);
        ++statuses[std::string(qm::engine::hand_status(checked.validation))];
    }
    return statuses;
}

// The same, handing each hand over as its own parsed source.
std::map<std::string, int64_t, std::less<>> validate_all_reusing(const qm::parser::ParseResults& results) {
    std::map<std::string, int64_t, std::less<>> statuses;
    for (const auto& item : results) {
        const auto& hand = qm::parser::item_hand(item);
        const auto checked =
            qm::history_knowledge::validate_parsed_source_hand(hand, raw_text_of(hand).value_or(""), hand);
        benchmark::DoNotOptimize(checked);
        ++statuses[std::string(qm::engine::hand_status(checked.validation))];
    }
    return statuses;
}

// The generated hands must all be complete, or the figure measures error paths.
bool usable(benchmark::State& state, const qm::parser::ParseResults& results, int64_t hands) {
    if (static_cast<int64_t>(results.size()) != hands) {
        state.SkipWithError("hand count differs from the generated count");
        return false;
    }
    for (const auto& item : results) {
        const auto& hand = qm::parser::item_hand(item);
        if (qm::parser::is_parse_error(hand)) {
            state.SkipWithError(("generated hand failed: " + hand["parse_error"].get<std::string>()).c_str());
            return false;
        }
        const auto checked = qm::history_knowledge::validate_source_hand(hand, raw_text_of(hand));
        if (qm::engine::hand_status(checked.validation) != "complete") {
            const std::string why = checked.validation.errors.empty() ? "" : checked.validation.errors.front();
            state.SkipWithError(("generated hand " + hand.value("hand_id", std::string()) + " is not complete: " + why)
                                    .c_str());
            return false;
        }
    }
    return true;
}

void BM_ParseAndValidateStarsFile(benchmark::State& state) {
    const auto& file = stars_file();
    if (!usable(state, qm::parser::parse_text(file.text), file.hands)) return;
    for (auto _ : state) {
        const auto results = qm::parser::parse_text(file.text);
        benchmark::DoNotOptimize(validate_all(results));
    }
    state.SetItemsProcessed(state.iterations() * file.hands);
    state.counters["hands"] = static_cast<double>(file.hands);
    state.counters["MB"] = static_cast<double>(file.text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ParseAndValidateStarsFile)->Unit(benchmark::kMillisecond);

void BM_ValidateParsedHands(benchmark::State& state) {
    const auto& file = stars_file();
    const auto results = qm::parser::parse_text(file.text);
    if (!usable(state, results, file.hands)) return;
    for (auto _ : state) benchmark::DoNotOptimize(validate_all(results));
    state.SetItemsProcessed(state.iterations() * file.hands);
}
BENCHMARK(BM_ValidateParsedHands)->Unit(benchmark::kMillisecond);

void BM_ParseAndValidateReusingSource(benchmark::State& state) {
    const auto& file = stars_file();
    if (!usable(state, qm::parser::parse_text(file.text), file.hands)) return;
    for (auto _ : state) {
        const auto results = qm::parser::parse_text(file.text);
        benchmark::DoNotOptimize(validate_all_reusing(results));
    }
    state.SetItemsProcessed(state.iterations() * file.hands);
}
BENCHMARK(BM_ParseAndValidateReusingSource)->Unit(benchmark::kMillisecond);

void BM_ValidateParsedHandsReusingSource(benchmark::State& state) {
    const auto& file = stars_file();
    const auto results = qm::parser::parse_text(file.text);
    if (!usable(state, results, file.hands)) return;
    for (auto _ : state) benchmark::DoNotOptimize(validate_all_reusing(results));
    state.SetItemsProcessed(state.iterations() * file.hands);
}
BENCHMARK(BM_ValidateParsedHandsReusingSource)->Unit(benchmark::kMillisecond);

}  // namespace
