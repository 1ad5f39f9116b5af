#pragma once
// SQL shared by the two recorded-stakes tables, which have the same columns.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"

namespace qm::stakes_sql {

inline constexpr std::array<std::string_view, 16> STAKES_COLUMNS = {
    "hand_row_id", "stakes_version", "canonical_digest", "raw_sha256", "betting",     "currency",
    "unit_scale",  "small_blind",    "big_blind",        "small_bet",  "big_bet",     "ante_amount",
    "ante_mode",   "basis",          "issue",            "data"};

// "OLD.c IS NOT NEW.c" for every column, joined by " OR ".
template <size_t N>
std::string any_column_differs(const std::array<std::string_view, N>& columns) {
    std::string out;
    for (std::string_view column : columns) {
        if (!out.empty()) out += " OR ";
        out.append("OLD.").append(column).append(" IS NOT NEW.").append(column);
    }
    return out;
}

// An SQL alias: a letter or "_", then letters, digits or "_".
bool valid_alias(std::string_view alias);
// Aliases compare ignoring ASCII case, as SQLite does.
bool same_alias(std::string_view a, std::string_view b);

inline constexpr std::array<std::string_view, 3> HAND_SOURCE_COLUMNS = {"canonical", "raw_text", "digest"};

// Insert of every column; on a conflicting hand row, every column is set only
// when one of them differs, so an identical rewrite changes nothing.
std::string upsert_sql(std::string_view table);

void bind_upsert(core::Statement& statement, int64_t hand_row_id, int stakes_version,
                 std::string_view canonical_digest, std::string_view raw_sha256,
                 const recorded_stakes::RecordedStakes& record);

}  // namespace qm::stakes_sql
