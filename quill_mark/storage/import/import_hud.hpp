#pragma once
// The import's calls into the HUD ownership work: binding a job to its
// source review, linking each accepted or duplicate record, counting a
// complete hand into the HUD statistics, the job's ownership summary and the
// HUD part of a retry. Also the named call sites of the manual-import work
// (its range binding and its metadata audit), which fills them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::database {
class Database;
}

namespace qm::import_hud {

using Check = std::function<void()>;

// A source-review ticket as received: null, or an exact version-1 ticket.
nlohmann::json normalize_ticket(const nlohmann::json& ticket);

// Manual imports: the audit of their metadata.
void audit_manual_imports(core::Connection& db, const Check& check);

// HUD: bind the job to the review of its input before any record is
// applied; returns the job's ownership summary. `manual_source` names the
// manual range ({id, ordinal, lease}) a background import made the job from.
nlohmann::json bind_import_job(statement_cache::StatementCache& sql, int64_t job_id, std::string_view source_digest,
                               const nlohmann::json& ticket, std::string_view job_stamp,
                               std::optional<int64_t> retry_of, const Check& check,
                               const nlohmann::json& capture_root = nullptr,
                               const nlohmann::json& manual_source = nullptr);

// HUD: the current input, receipt and immutable link of one accepted or
// duplicate record; returns the number of ownership witnesses created.
int64_t record_import_hand(statement_cache::StatementCache& sql, int64_t job_id, int64_t index, int64_t row_id,
                           const nlohmann::json& hand, std::string_view digest, std::string_view raw_text,
                           std::string_view job_stamp, const Check& check,
                           std::optional<std::string_view> canonical_literal, bool keep_input_binding);

// HUD: counts a complete hand into the store's durable HUD statistics
// inside the hand's savepoint; a value or constraint error makes the hand
// invalid, any other error fails the import.
void add_hand(database::Database& store, int64_t row_id);

// HUD: the ownership summary of a job; null when the job does not exist.
nlohmann::json job_ownership(core::Connection& db, int64_t job_id);
// The same on the import's kept statements.
nlohmann::json job_ownership(statement_cache::StatementCache& sql, int64_t job_id);

// HUD: the retried job's current review ticket and the HUD state its retry
// token covers.
struct RetrySource {
    nlohmann::json ticket;
    nlohmann::json token_state;
};
RetrySource retry_source(core::Connection& db, int64_t job_id);

}  // namespace qm::import_hud
