/*
 * Cuts header lines out of retained hand text and reads back the stored row that a write is
 * checked against.
 */
#include "quill_mark/storage/import/source_binding.hpp"

#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/hands/canonical_identity.hpp"

namespace qm::source_binding {

std::string_view first_line(std::string_view raw_text) {
    std::string_view line = raw_text.substr(0, raw_text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::optional<StarsHeader> stars_header(std::string_view line) {
    const auto hand_id = import_sources::match_stars_header(line);
    if (!hand_id) return std::nullopt;
    // The id is a view into `line`, so the pointer difference is its offset; the 1 skips the
    // colon. An id of 3 characters at offset 17 gives 21.
    const size_t end = static_cast<size_t>(hand_id->data() - line.data()) + hand_id->size() + 1;
    return StarsHeader{*hand_id, line.substr(end)};
}

std::optional<StoredHand> read_stored_hand(core::Statement& statement, int64_t row_id) {
    statement.reset();
    statement.bind(1, row_id);
    std::optional<StoredHand> stored;
    if (statement.step()) {
        stored = StoredHand{statement.column_text(0), statement.column_text(1), statement.column_text(2)};
    }
    // The strings are already copied, so the reset can end the read and leave the statement ready
    // for reuse.
    statement.reset();
    return stored;
}

void bind(const nlohmann::json& hand, std::string_view digest, const std::string& literal) {
    canonical_identity::bind_canonical(hand, digest, literal);
}

}  // namespace qm::source_binding
