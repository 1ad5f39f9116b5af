/*
 * Builds and fills the write statement for a recorded-stakes table, and tests aliases that other
 * code joins into SQL text. upsert_sql numbers its placeholders by position in STAKES_COLUMNS and
 * bind_upsert binds those numbers by hand, so a change to the column order must be made in both.
 */
#include "quill_mark/storage/queries/stakes_sql.hpp"

namespace qm::stakes_sql {

bool valid_alias(std::string_view alias) {
    if (alias.empty()) return false;
    for (size_t i = 0; i < alias.size(); ++i) {
        const char c = alias[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        // A digit is accepted only after the first character: "h2" passes, "2h" does not.
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

bool same_alias(std::string_view a, std::string_view b) {
    // Folds only A to Z, so the result does not depend on the locale.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string upsert_sql(std::string_view table) {
    std::string columns, placeholders, assignments, differs;
    int index = 1;
    for (std::string_view column : STAKES_COLUMNS) {
        if (index > 1) {
            columns += ",";
            placeholders += ",";
        }
        columns.append(column);
        placeholders += '?';
        placeholders += std::to_string(index++);
        // The conflict key is equal on both sides by definition, so it is neither assigned nor
        // compared.
        if (column == "hand_row_id") continue;
        if (!assignments.empty()) {
            assignments += ",";
            differs += " OR ";
        }
        assignments.append(column).append("=excluded.").append(column);
        // IS NOT treats two NULLs as equal; with <> a change from NULL to 50 would go unnoticed.
        differs.append(column).append(" IS NOT excluded.").append(column);
    }
    return std::string("INSERT INTO ").append(table) + "(" + columns + ") VALUES(" + placeholders +
           ") ON CONFLICT(hand_row_id) DO UPDATE SET " + assignments + " WHERE " + differs;
}

// Each number is a column's place in STAKES_COLUMNS counted from 1, so unit_scale, the seventh,
// goes to ?7.
void bind_upsert(core::Statement& statement, int64_t hand_row_id, int stakes_version,
                 std::string_view canonical_digest, std::string_view raw_sha256,
                 const recorded_stakes::RecordedStakes& record) {
    statement.bind(1, hand_row_id)
        .bind(2, stakes_version)
        .bind(3, canonical_digest)
        .bind(4, raw_sha256)
        .bind(5, record.betting)
        .bind(6, record.currency)
        .bind(7, record.unit_scale)
        .bind(8, record.small_blind)
        .bind(9, record.big_blind)
        .bind(10, record.small_bet)
        .bind(11, record.big_bet)
        .bind(12, record.ante_amount)
        .bind(13, record.ante_mode)
        .bind(14, record.basis)
        .bind(15, record.issue)
        .bind(16, record.data());
}

}  // namespace qm::stakes_sql
