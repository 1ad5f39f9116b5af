#pragma once
// The tournament cash journal: the only source of tournament money. One
// record per exact (room, tournament id, player), every save an immutable
// revision, the latest revision mirrored in a current table for reading.
// Costs, returns, net and return on investment come from the entered legs
// alone and are never added across (currency, unit scale) groups; chip
// results of tournament hands never enter here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/tournament_journal_schema.hpp"

namespace qm::tournament_journal {

inline constexpr int64_t SAFE_MAX = 9007199254740991;
inline constexpr size_t MAX_LEGS = 100;
inline constexpr size_t MAX_STORED_RECORD_BYTES = 524288;

using tournament_journal_schema::LAYOUT_UNAVAILABLE;
inline constexpr const char* INCONSISTENT = "Stored tournament journal is inconsistent; preserve the database";

using Check = std::function<void()>;

// A stale expected version (answered 409).
class TournamentConflict : public core::ConflictError {
public:
    using ConflictError::ConflictError;
};

// The normalised sixteen-member record, or a ValueError naming the first
// failing rule.
nlohmann::json normalize_record(const nlohmann::json& record);
nlohmann::json empty_record(const std::string& room, const std::string& tournament_id, const std::string& player);
// The finances of the record (normalised again first).
nlohmann::json calculate_finances(const nlohmann::json& record);
// The finances of a record already normalised.
nlohmann::json finances_of_normalized(const nlohmann::json& record);

// A UTC time in journal form ("2024-03-01T18:30:00Z", microseconds only when
// not zero), or nullopt for anything that is not a zero-offset date and time.
std::optional<std::string> normalize_utc(const nlohmann::json& value);

// Identity and text rules, shared with the report requests. Each raises
// ValueError with `field` in its message.
std::string identity_text(const nlohmann::json& value, std::string_view field);
std::string free_text(const nlohmann::json& value, std::string_view field, size_t limit);

// Two decimals, ties to even, of numerator * 100 / denominator (denominator
// above 0), written with a fraction by the canonical writer.
double roi_percent(int64_t numerator, int64_t denominator);

// The stored layout belongs to the storage layer.
using tournament_journal_schema::assert_schema;
using tournament_journal_schema::install_schema;

// One revision inside the caller's transaction (its own savepoint).
nlohmann::json save_outcome(core::Connection& db, const nlohmann::json& record, const nlohmann::json& expected_version,
                            const nlohmann::json& updated_at, const Check& check = {});

nlohmann::json journal_counts(core::Connection& db);

// The whole journal verified; raises ValueError with the first inconsistency.
void audit_journal(core::Connection& db, const Check& check = {});

// One stored row (revision or current) checked against its identity and
// its canonical texts.
struct StoredRow {
    std::string room, tournament_id, player;
    nlohmann::json version;  // as stored
    nlohmann::json updated_at;
    nlohmann::json record_text;
    nlohmann::json projection_text;
    nlohmann::json source;
};
struct AuditedRow {
    nlohmann::json record;
    nlohmann::json finances;
    int64_t version = 0;
    std::string updated_at;
};
AuditedRow audit_row(const StoredRow& row);

// The current row of an identity, audited, with its copied columns checked;
// nullopt when the identity has none.
std::optional<AuditedRow> current_row(core::Connection& db, const std::string& room, const std::string& tournament_id,
                                      const std::string& player);

}  // namespace qm::tournament_journal
