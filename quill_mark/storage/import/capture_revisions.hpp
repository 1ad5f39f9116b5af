#pragma once
// The journal of open captured records: the last record of a watched
// PokerStars file may be published as a complete hand before the poker
// client has finished writing it, and later withdrawn, extended or sealed.
// Only a frozen frame made by the checked capture reader carries that
// authority. Every observed version keeps its exact bytes; a publication may
// replace only the hand it published itself, and an independent complete
// import of that hand takes the authority away for good.
//
// Every function runs inside the caller's import transaction, under the
// store lock, and never commits or rolls back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::capture_revisions {

inline constexpr int64_t MAX_BYTES = 2097152;
inline constexpr int64_t MAX_OBSERVATIONS = 128;
inline constexpr int64_t MAX_RETAINED_BYTES = 16777216;

inline constexpr const char* CHANGED_ELSEWHERE =
    "The open capture record changed in another reader; refresh its durable cursor";
inline constexpr const char* NOT_AN_APPEND = "The open capture bytes are not an append of the retained source version";
inline constexpr const char* NEWER_EVIDENCE =
    "The captured hand has independent newer evidence; its open revision cannot replace it";
inline constexpr const char* SEALED_CONFLICT =
    "The capture record is sealed; conflicting bytes are retained as an import rejection";
inline constexpr const char* REVISION_ONLY = "Only the checked capture reader may revise an open record";

// One observation of the record at `start` of one file generation.
struct CaptureRevision {
    std::string source_key;
    std::string generation;
    int64_t start = 0;
    std::string observed;  // the exact bytes from `start`
    std::string mode;      // "unsealed", "withdrawn" or "sealed"
    std::optional<int64_t> expected_end;
    std::optional<std::string> expected_sha256;

    int64_t end() const { return start + static_cast<int64_t>(observed.size()); }
    std::string sha256() const;
};

// The retirement of a formerly open record after a checked source reset.
struct CaptureRetirement {
    std::string source_key;
    std::string generation;  // the old one
    int64_t start = 0;
    std::optional<int64_t> expected_end;
    std::optional<std::string> expected_sha256;
    std::string current_generation;
    std::string reason;
};

using CaptureFrame = std::variant<CaptureRevision, CaptureRetirement>;

// The reset reasons a retirement admits. "legacy_rejection_state" is
// admitted too, so that a cursor from before rejections were kept apart is
// retired like any other reset instead of failing for ever.
bool retirement_reason(std::string_view reason);

struct OpenRecord {
    int64_t end = 0;
    std::string sha256;
    std::string mode;
    std::optional<int64_t> hand_row_id;
    std::optional<std::string> hand_digest;
    bool owns = false;
};

struct HandRef {
    int64_t id = 0;
    std::string status;
    std::string digest;
};

struct Admission {
    std::optional<OpenRecord> previous;
    std::optional<HandRef> existing;
    bool owns = false;
    bool identical = false;
    bool replace_pending = false;
    bool limited = false;
};

struct RetirementAdmission {
    std::string mode;  // the row's mode, or "closed" without a row
    bool owns_publication = false;
    std::optional<OpenRecord> row;
    std::optional<HandRef> existing;
    bool answered = false;  // nothing left to record ("retired" or "closed")
};

// The room and hand id of the single parsed record, when the parse gave
// exactly one record without a parse error.
using RecordIdentity = std::optional<std::pair<std::string, std::string>>;

bool schema_ready(core::Connection& db);
void assert_schema(core::Connection& db);
void install_schema(core::Connection& db);

// `context` is the validated capture source ({source_key, path_key,
// source_generation}).
Admission begin(core::Connection& db, const CaptureRevision& frame, const nlohmann::json& context,
                std::string_view text, const RecordIdentity& parsed);
// `mode` is the mode the import used (a limited admission withdraws).
nlohmann::json finish(core::Connection& db, const CaptureRevision& frame, std::string_view mode,
                      const Admission& admission, const RecordIdentity& parsed);
RetirementAdmission retirement(core::Connection& db, const CaptureRetirement& frame, const nlohmann::json& context,
                               std::string_view text);
void finish_retirement(core::Connection& db, const CaptureRetirement& frame, const RetirementAdmission& admission);

struct RecordKey {
    std::string source_key;
    std::string generation;
    int64_t start = 0;
};
// Open records whose hand this job accepted as complete lose their
// publication to it; nothing while the journal is not installed.
void protect_external(core::Connection& db, int64_t job_id, const std::optional<RecordKey>& exclude = std::nullopt);
// The same on a writer's kept statements, with the layout verdict kept per
// schema version: an upload batch protects once per record.
void protect_external(statement_cache::StatementCache& sql, int64_t job_id);

}  // namespace qm::capture_revisions
