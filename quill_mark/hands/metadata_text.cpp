/*
 * Checks short texts and integers against the limits that recorded metadata must keep; the text
 * tests build on one another, from the code point count through exact_text to is_label, and
 * malformed UTF-8 is refused at each step.
 */
#include "quill_mark/hands/metadata_text.hpp"

#include <cstdint>

#include "quill_mark/core/text.hpp"
#include "quill_mark/core/utf8.hpp"

namespace qm::metadata_text {

std::optional<size_t> code_points(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0; pos < text.size(); ++count) {
        const size_t length = core::utf8_sequence_length(text, pos);
        if (length == 0) return std::nullopt;
        pos += length;
    }
    return count;
}

bool has_control_or_surrogate(std::string_view text) {
    const auto decoded = core::decode_utf8(text);
    if (!decoded) return true;
    for (const char32_t cp : *decoded) {
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    }
    return false;
}

bool exact_text(std::string_view text, size_t limit) {
    const auto count = code_points(text);
    // The limit counts code points, not bytes: a euro sign takes three bytes but counts as one.
    return count && *count >= 1 && *count <= limit && !has_control_or_surrogate(text);
}

bool is_label(std::string_view text, size_t limit) {
    return exact_text(text, limit) && !core::trim(text).empty();
}

std::optional<int64_t> safe_integer(const nlohmann::json& value, int64_t low) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        // The upper bound is tested unsigned first, so the cast to int64_t cannot change the value
        // before it meets a possibly negative `low`.
        if (number > static_cast<uint64_t>(SAFE_INTEGER_MAX) || static_cast<int64_t>(number) < low) {
            return std::nullopt;
        }
        return static_cast<int64_t>(number);
    }
    const auto number = value.get<int64_t>();
    if (number < low || number > SAFE_INTEGER_MAX) return std::nullopt;
    return number;
}

}  // namespace qm::metadata_text
