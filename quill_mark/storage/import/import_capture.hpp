#pragma once
// What a watched-folder capture adds to the import: the capture source
// context of the watched file, the withdrawal of an owned open hand back to
// "pending", the capture branches of the import (an open-record revision or
// a retirement frame), and the receipts that say which watched file last
// produced each table's head hand. Receipts carry provenance only; they
// never claim that a table is live.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/storage/import/capture_revisions.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"

namespace qm::import_capture {

inline constexpr const char* WITHDRAWAL_WARNING =
    "A captured record is still open; a source append withdrew its prior unsealed result.";
inline constexpr int64_t MAX_LINK_BINDINGS = 100;

// The absolute, lexically normalised form of a path: a leading tilde is the
// home folder, a relative path is taken from the working folder, "." and
// ".." components and repeated or trailing separators are resolved.
std::string normalized_absolute(std::string_view path);

// "file:" and the SHA-256 of the path key.
std::string source_key_of(std::string_view path_key);

// Null for null; otherwise {source_key, path_key, source_generation} of a
// valid capture source context, or a value error.
nlohmann::json capture_source(const nlohmann::json& context);

// The receipt of the table whose head is this row with this digest; true
// when a receipt was inserted or changed. Nothing without a context.
bool write_capture_link(core::Connection& db, int64_t row_id, std::string_view digest, const nlohmann::json& context);

// The receipts of the chosen table bindings that still describe the table's
// current head, keyed by binding id.
nlohmann::json capture_links(database::Database& store, const nlohmann::json& binding_ids);

// Withdraws an owned complete open hand back to "pending" (inside the
// import transaction).
void retract_open_capture(database::Database& store, int64_t row_id, std::string_view expected_digest,
                          const nlohmann::json& context);

// The capture branches of the import, in its open transaction: admits the
// frame, applies `records` and records the revision or retirement.
struct CaptureImport {
    std::string_view text;
    std::string_view filename;
    const nlohmann::json& provenance;
    const nlohmann::json& context;  // the validated capture source
    bool provisional = false;
};
import_transaction::ImportResult apply_frame(database::Database& store, const capture_revisions::CaptureFrame& frame,
                                             parser::ParseResults& records, const CaptureImport& input,
                                             import_transaction::ApplyOptions options);

// Stored open captured records whose hand this job accepted as complete lose
// their publication authority to it.
void protect_external(core::Connection& db, int64_t job_id);
// The same on the import's kept statements (once per record of an upload).
void protect_external(statement_cache::StatementCache& sql, int64_t job_id);

}  // namespace qm::import_capture
