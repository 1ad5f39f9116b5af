// Feeds arbitrary bytes to parse_text and replays every hand it accepts
// through validate_source_hand, so that canonical JSON with arbitrary events
// reaches the validator. The faster roads must agree with it: validating a
// parsed hand against itself as its parsed source, and writing the stored
// text straight from the replay result. The first byte chooses the source selection (odd:
// canonical JSON for any room; even: automatic); the rest is the input text.
// Only value errors may escape parsing or validation; anything else that
// escapes, an inconsistent result, and every sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"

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

// Everything a source validation decides, as one text.
std::string decided(const qm::history_knowledge::SourceValidation& result) {
    nlohmann::ordered_json out;
    out["validation"] = qm::engine::to_json(result.validation);
    out["envelope"] = result.envelope ? qm::history_knowledge::to_json(*result.envelope) : nlohmann::ordered_json();
    out["issue"] = result.issue ? nlohmann::ordered_json(*result.issue) : nlohmann::ordered_json();
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The stored text of a validation, or the message of its refusal.
template <class Write>
std::string stored_or_refusal(Write write) {
    try {
        return "text:" + write();
    } catch (const qm::core::ValueError& error) {
        return std::string("refused:") + error.what();
    }
}

void validate(const nlohmann::json& hand, const std::optional<std::string_view>& raw_text, bool own_source) {
    qm::history_knowledge::SourceValidation result;
    try {
        result = qm::history_knowledge::validate_source_hand(hand, raw_text);
    } catch (const qm::core::ValueError&) {
        return;
    }
    // A hand straight from parse_text is its own parsed source.
    if (own_source && raw_text) {
        const auto reused = qm::history_knowledge::validate_parsed_source_hand(hand, *raw_text, hand);
        if (decided(reused) != decided(result)) std::abort();
    }
    const auto typed = stored_or_refusal([&] { return qm::validation_storage::dumps_replay_text(result.validation); });
    const auto tree =
        stored_or_refusal([&] { return qm::validation_storage::dumps_text(qm::engine::to_json(result.validation)); });
    if (typed != tree) std::abort();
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
            validate(record->hand(), std::string_view(record->raw_text()), false);
            continue;
        }
        const auto& hand = std::get<nlohmann::json>(item);
        if (qm::parser::is_parse_error(hand)) continue;
        validate(hand, raw_text_of(hand), true);
    }
    return 0;
}
