// Feeds arbitrary bytes to parse_text and replays every hand it accepts
// through validate_source_hand, so that canonical JSON with arbitrary events
// reaches the validator. The first byte chooses the source selection (odd:
// canonical JSON for any room; even: automatic); the rest is the input text.
// Only value errors may escape parsing or validation; anything else that
// escapes, an inconsistent result, and every sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/parser.hpp"

namespace {

const nlohmann::json& selection_for(std::uint8_t choice) {
    static const nlohmann::json automatic = nullptr;
    static const nlohmann::json canonical = {
        {"schema_version", 1}, {"format", "canonical_json"}, {"format_version", 1}, {"room", nullptr}};
    return choice % 2 == 1 ? canonical : automatic;
}

std::optional<std::string_view> raw_text_of(const nlohmann::json& hand) {
    const auto it = hand.find("_raw_text");
    if (it == hand.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

void validate(const nlohmann::json& hand, const std::optional<std::string_view>& raw_text) {
    qm::history_knowledge::SourceValidation result;
    try {
        result = qm::history_knowledge::validate_source_hand(hand, raw_text);
    } catch (const qm::core::ValueError&) {
        return;
    }
    const auto& validation = result.validation;
    const std::string_view status = qm::engine::hand_status(validation);
    // The status follows the flags, and a refusal always says why.
    if (status != (!validation.valid ? "invalid" : validation.complete ? "complete" : "pending")) std::abort();
    if (!validation.valid && validation.errors.empty()) std::abort();
    if (result.envelope.has_value() == result.issue.has_value()) std::abort();
    (void)qm::engine::to_json(validation);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    qm::parser::ParseResults results;
    try {
        results = qm::parser::parse_text(text, "", selection_for(data[0]));
    } catch (const qm::core::ValueError&) {
        return 0;
    }
    for (const auto& item : results) {
        if (const auto* record = std::get_if<qm::hand_archive::ArchiveRecord>(&item)) {
            validate(record->hand(), std::string_view(record->raw_text()));
            continue;
        }
        const auto& hand = std::get<nlohmann::json>(item);
        if (qm::parser::is_parse_error(hand)) continue;
        validate(hand, raw_text_of(hand));
    }
    return 0;
}
