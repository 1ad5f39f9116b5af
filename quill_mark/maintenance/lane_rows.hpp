#pragma once
// What the two backfill lanes read of a selected hand: its id, digest,
// status, queue revision, whether it needs work and, only then, its text
// sizes; and their exact hand-id cursors.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::lane_rows {

// The digest and status lie behind the wide texts of `hands`: the lanes
// read them from the narrow identity index, and a text's size only for a
// hand that needs work.
inline constexpr const char* NARROW_HANDS = "hands h INDEXED BY hands_row_identity";
inline std::string text_size(const char* column) {
    return std::string("(SELECT length(CAST(") + column + " AS BLOB)) FROM hands WHERE id=h.id)";
}

struct Candidate {
    int64_t id = 0;
    std::optional<std::string> digest;
    std::optional<std::string> status;
    std::optional<int64_t> revision;
    bool needs = false;
    std::optional<int64_t> canonical_bytes;
    std::optional<int64_t> raw_bytes;  // only when the query selects a seventh column
};

// The selected columns, in the order above (the seventh is optional).
inline std::vector<Candidate> read(core::Statement& select) {
    std::vector<Candidate> out;
    const bool raw = select.column_count() > 6;
    while (select.step()) {
        out.push_back({select.column_int64(0), select.column_optional_text(1), select.column_optional_text(2),
                       select.column_optional_int64(3), select.column_int64(4) != 0, select.column_optional_int64(5),
                       raw ? select.column_optional_int64(6) : std::nullopt});
    }
    return out;
}

// A hand id from 0 to the largest 64-bit integer, else a value error.
inline int64_t hand_cursor(const nlohmann::json& value, const char* message) {
    if (!value.is_number_integer() || value.is_boolean()) throw core::ValueError(message);
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        throw core::ValueError(message);
    }
    if (value.get<int64_t>() < 0) throw core::ValueError(message);
    return value.get<int64_t>();
}

}  // namespace qm::lane_rows
