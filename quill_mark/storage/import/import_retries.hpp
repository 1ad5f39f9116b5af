#pragma once
// How each import job came about (its intent: stored source, size, origin,
// provisional flag, retried parent) and the retry of a job from exactly its
// stored source. A retry is offered through a token over the job's stored
// metadata, so a preview that went stale is refused rather than merged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::import_retries {

inline constexpr int64_t MAX_SOURCE_BYTES = 16777216;
inline constexpr int64_t MAX_JOB_ID = 9007199254740991;

inline constexpr std::string_view INTENTS_SQL =
    "CREATE TABLE import_job_intents(\n"
    "    job_id INTEGER PRIMARY KEY REFERENCES imports(id) ON DELETE CASCADE,\n"
    "    source_digest TEXT NOT NULL REFERENCES sources(digest),\n"
    "    raw_bytes INTEGER NOT NULL CHECK(typeof(raw_bytes)='integer' AND raw_bytes>=0),\n"
    "    origin TEXT NOT NULL CHECK(origin IN ('direct','capture','retry')),\n"
    "    provisional INTEGER NOT NULL CHECK(typeof(provisional)='integer' AND provisional IN (0,1)),\n"
    "    retry_of INTEGER REFERENCES imports(id),\n"
    "    CHECK(retry_of IS NULL OR retry_of!=job_id),\n"
    "    CHECK((origin='retry')=(retry_of IS NOT NULL))\n"
    ")";

inline constexpr const char* OLDER_JOB =
    "Retry is unavailable for this older job; import the original history file again.";
inline constexpr const char* INVALID_METADATA =
    "Stored retry metadata is invalid or unavailable; the original job is preserved.";
inline constexpr const char* NOTHING_REJECTED = "Only an import job with rejected records can be retried.";
inline constexpr const char* TOO_LARGE =
    "Stored input exceeds the 16 MiB retry limit; import the original history file.";
inline constexpr const char* STALE_PREVIEW = "The retry preview changed; refresh the import jobs and try again.";
inline constexpr const char* RUNTIME_UNSUPPORTED =
    "This runtime cannot safely load stored retry input; import the original file.";
inline constexpr const char* MISSING_JOB = "Import job was not found.";

// Refuses a retry and leaves the job untouched (answered 400).
class RetryUnavailable : public core::ValueError {
public:
    using ValueError::ValueError;
};

// The job's metadata changed since its retry was previewed (answered 409).
class ImportRetryConflict : public core::ConflictError {
public:
    ImportRetryConflict() : ConflictError(STALE_PREVIEW) {}
    explicit ImportRetryConflict(const std::string& message) : ConflictError(message) {}
};

using Check = std::function<void()>;

// Inside the migration transaction: creates the table or admits its exact
// layout (a different one raises RetryUnavailable(INVALID_METADATA)).
void install_schema(core::Connection& db);

// Inside the import transaction: the job's intent row. Origin "retry" when
// `retry_of` is given, else "capture" when `captured`, else "direct".
void record_intent(core::Connection& db, int64_t job_id, std::string_view digest, int64_t raw_bytes,
                   bool provisional, bool captured, std::optional<int64_t> retry_of = std::nullopt);
// The same on the writer's kept statements (an upload writes one job per
// record).
void record_intent(statement_cache::StatementCache& sql, int64_t job_id, std::string_view digest, int64_t raw_bytes,
                   bool provisional, bool captured, std::optional<int64_t> retry_of = std::nullopt);

// The retry capability of one job: {"retry": {"version", "allowed",
// "reason", "token"}, "retry_of_job_id", "hud_ownership"}. Reads only;
// unusable metadata is reported as a reason, never raised.
nlohmann::json job_retry(core::Connection& db, int64_t job_id, const Check& check = {});

// What a verified retry imports again.
struct RetryInput {
    std::string text;
    std::string filename;
    nlohmann::json selection;
    bool provisional = false;
    int64_t retry_of = 0;
    nlohmann::json hud_source;  // the retried job's review ticket, or null
};

// Inside the caller's write transaction: verifies the token and the stored
// source bytes and returns the input to import again.
RetryInput load_for_retry(core::Connection& db, int64_t job_id, std::string_view token, const Check& check = {});

}  // namespace qm::import_retries
