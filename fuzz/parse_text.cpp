// Feeds arbitrary bytes to parse_text. The first byte chooses the source
// selection (automatic, canonical JSON for any room, PokerStars); the rest is
// the input text. A whole-input failure must be a ValueError; anything else
// that escapes, and every sanitizer report, is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/parser.hpp"

namespace {

const nlohmann::json& selection_for(std::uint8_t choice) {
    static const nlohmann::json automatic = nullptr;
    static const nlohmann::json canonical = {
        {"schema_version", 1}, {"format", "canonical_json"}, {"format_version", 1}, {"room", nullptr}};
    static const nlohmann::json stars = {
        {"schema_version", 1}, {"format", "pokerstars_english_draw"}, {"format_version", 1}, {"room", "PokerStars"}};
    switch (choice % 3) {
        case 1: return canonical;
        case 2: return stars;
        default: return automatic;
    }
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
    if (results.empty()) std::abort();  // success always yields at least one item
    for (const auto& item : results) {
        const nlohmann::json& hand = qm::parser::item_hand(item);
        // Every item is a hand or a parse-error record, and both are objects.
        if (!hand.is_object()) std::abort();
    }
    return 0;
}
