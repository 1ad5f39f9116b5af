#pragma once
// Resumable manual uploads: one file of up to 8 GiB stored in chunks in the
// hand database before anything is parsed, so a broken connection, a restart
// or a crash never loses accepted bytes. A session is one row whose body is
// canonical JSON; its chunks, its framed record ranges and the import jobs
// made from them are rows of their own, and none of them is ever deleted by
// the system (only a new preflight deletes the ranges of an earlier one).
//
// Two revisions fence every change: `revision` rises with user commands
// only, `progress_revision` with every write of the row. Request commands
// record durable state; the long work (seal, preflight, import batches) runs
// in worker quanta that hold a lease on the session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hands/import_framing.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::database {
class Database;
}

namespace qm::manual_imports {

inline constexpr int64_t MAX_FILE_BYTES = 8589934592;
inline constexpr int64_t CHUNK_BYTES = 524288;
inline constexpr int64_t READ_BYTES = import_framing::READ_BYTES;
inline constexpr int64_t MAX_RECORD_BYTES = import_framing::MAX_RECORD_BYTES;
inline constexpr int64_t MAX_BATCH_RECORDS = 32;
// How long a batch's transaction keeps the store while a read is in flight:
// past it the batch commits the records written so far with their cursor
// and writes the rest in another transaction after the reads.
inline constexpr std::chrono::milliseconds WRITE_TURN{100};
inline constexpr int64_t MAX_ACTIVE = 8;
inline constexpr int64_t SAFE = 9007199254740991;
inline constexpr int64_t VERSION = import_framing::VERSION;
inline constexpr size_t MAX_BODY_CHARS = 32768;
inline constexpr int64_t RANGE_DELETIONS = 500;  // per quantum
inline constexpr size_t SPAN_GROUP = 128;        // spans per write, rows per index page

inline constexpr std::string_view SESSIONS_SQL =
    "CREATE TABLE manual_import_sessions( id TEXT PRIMARY KEY,revision INTEGER NOT NULL CHECK(revision>=1 AND "
    "revision<=9007199254740991), progress_revision INTEGER NOT NULL CHECK(progress_revision>=0 AND "
    "progress_revision<=9007199254740991),data TEXT NOT NULL)";
inline constexpr std::string_view CHUNKS_SQL =
    "CREATE TABLE manual_import_chunks( session_id TEXT NOT NULL REFERENCES manual_import_sessions(id),offset "
    "INTEGER NOT NULL CHECK(offset>=0), sha256 TEXT NOT NULL,data BLOB NOT NULL CHECK(typeof(data)='blob' AND "
    "length(data)>0 AND length(data)<=524288), PRIMARY KEY(session_id,offset))";
inline constexpr std::string_view RANGES_SQL =
    "CREATE TABLE manual_import_ranges( session_id TEXT NOT NULL REFERENCES manual_import_sessions(id),ordinal "
    "INTEGER NOT NULL CHECK(ordinal>=0), start INTEGER NOT NULL CHECK(start>=0),end INTEGER NOT NULL "
    "CHECK(end>start),sha256 TEXT NOT NULL,adapter TEXT NOT NULL, PRIMARY KEY(session_id,ordinal))";
inline constexpr std::string_view JOB_SOURCES_SQL =
    "CREATE TABLE manual_import_job_sources( job_id INTEGER PRIMARY KEY REFERENCES imports(id),session_id TEXT NOT "
    "NULL REFERENCES manual_import_sessions(id), ordinal INTEGER NOT NULL,start INTEGER NOT NULL,end INTEGER NOT "
    "NULL,range_sha256 TEXT NOT NULL, source_sha256 TEXT NOT NULL,full_sha256 TEXT NOT NULL, FOREIGN "
    "KEY(session_id,ordinal) REFERENCES manual_import_ranges(session_id,ordinal))";

inline constexpr const char* CHANGED = "Manual import changed. Reload its progress before continuing.";
inline constexpr const char* NOT_CURRENT = "The manual import worker is no longer current";
inline constexpr const char* REVIEW_CHANGED =
    "The source purpose changed. Review this exact sealed source before resuming.";
inline constexpr const char* RESTARTED = "Quillmark restarted. Resume this preserved import explicitly.";
inline constexpr const char* RECOVERED = "Quillmark restarted. Resume the preserved import explicitly.";
inline constexpr int64_t REJECTION_PAGE = 20;
inline constexpr size_t REJECTION_JSON_BYTES = 16384;

// A request that must first reload the session (answered 409 with its code).
class ManualImportConflict : public core::ConflictError {
public:
    explicit ManualImportConflict(const std::string& message, std::string code = "manual_import_conflict")
        : core::ConflictError(message), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }
    // The HTTP answer's body: {"error": message, "code": code}.
    nlohmann::json body() const { return {{"error", what()}, {"code", code_}}; }

private:
    std::string code_;
};

// The reviewed purpose of the sealed source is no longer current.
class ManualImportReviewRequired : public ManualImportConflict {
public:
    ManualImportReviewRequired() : ManualImportConflict(REVIEW_CHANGED, "review_required") {}
};

// The cooperative stop of a worker quantum; a worker turns it into a paused
// session. Deliberately not a value error.
class ManualImportInterrupted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Check = std::function<void()>;
using ProgressSink = std::function<void(const nlohmann::json& view)>;

// The public limits shown with listings and in the application status.
nlohmann::json limits();

// ---- Storage ----------------------------------------------------------------------

// Inside the migration transaction: creates the four tables or admits their
// exact layout. `schema` is the stored schema version before the migration.
void install_schema(core::Connection& db, int64_t schema);
// The read-only refusals of start-up: from schema 28 on every table must be
// present with its exact text; before, all or none.
void assert_layout(core::Connection& db, int64_t schema);
// {manual_import_sessions, manual_import_chunks, manual_import_raw_bytes}.
nlohmann::json counts(core::Connection& db);

// ---- Request commands (each under the store lock) ------------------------------------

nlohmann::json create(database::Database& store, const nlohmann::json& id, const nlohmann::json& filename,
                      const nlohmann::json& total_bytes, const nlohmann::json& expected_epoch);
nlohmann::json append(database::Database& store, const nlohmann::json& id, const nlohmann::json& expected_revision,
                      const nlohmann::json& offset, const nlohmann::json& sha256, std::string_view data,
                      const nlohmann::json& expected_epoch);
nlohmann::json get(database::Database& store, const nlohmann::json& id);
nlohmann::json listing(database::Database& store, const nlohmann::json& limit = 20, const nlohmann::json& offset = 0);
nlohmann::json chunks(database::Database& store, const nlohmann::json& id, const nlohmann::json& offset = 0,
                      const nlohmann::json& limit = 64);
nlohmann::json request_seal(database::Database& store, const nlohmann::json& id, const nlohmann::json& expected_revision,
                            const nlohmann::json& expected_epoch);
nlohmann::json request_preflight(database::Database& store, const nlohmann::json& id,
                                 const nlohmann::json& expected_revision, const nlohmann::json& source_sha256,
                                 const nlohmann::json& selection, const nlohmann::json& expected_epoch);
nlohmann::json start(database::Database& store, const nlohmann::json& id, const nlohmann::json& expected_revision,
                     const nlohmann::json& source_sha256, const nlohmann::json& index_token,
                     const nlohmann::json& selection, const nlohmann::json& purpose,
                     const nlohmann::json& expected_policy_revision, const nlohmann::json& expected_epoch);
nlohmann::json control(database::Database& store, const nlohmann::json& id, const nlohmann::json& expected_revision,
                       const nlohmann::json& action, const nlohmann::json& expected_epoch);

// ---- Worker quanta -----------------------------------------------------------------------

// A new lease on a "working" session that has no owner, or null.
nlohmann::json claim(database::Database& store, const nlohmann::json& id, const nlohmann::json& expected_epoch);
// One quantum: the seal pass, one preflight pass (or one step of deleting
// an earlier index), or one import batch. Returns the public view after it.
nlohmann::json work(database::Database& store, const nlohmann::json& id, const nlohmann::json& lease,
                    const Check& check = {}, const ProgressSink& progress = {});
// Pauses (or cancels, when asked) the session held by `lease`; a stale lease
// changes nothing.
nlohmann::json interrupt(database::Database& store, const nlohmann::json& id, const nlohmann::json& lease,
                         const nlohmann::json& reason, const nlohmann::json& expected_epoch);


// Pauses every session left "working" by another Store instance (or never
// claimed); run once at start-up before any worker exists. {"paused": n}.
nlohmann::json recover(database::Database& store);

// ---- Job binding --------------------------------------------------------------------------

// The verified binding of the import batch's jobs to their sealed ranges:
// one per batch and thread, holding one read-only BLOB handle so a chunk is
// hashed once however many ranges read it. Needs the batch transaction.
class BindingBatch {
public:
    BindingBatch(core::Connection& db, const std::string& session_id, const std::string& lease,
                 const std::string& full_sha256, const std::string& index_token, Check check);
    BindingBatch(const BindingBatch&) = delete;
    BindingBatch& operator=(const BindingBatch&) = delete;
    ~BindingBatch();
    // The normal end: the open handle is verified once more.
    void finish();

    struct Reader;

private:
    std::unique_ptr<Reader> reader_;
};

// Binds a new import job to its manual range (or a retry to its parent's
// range) inside the import transaction; null when the job comes from no
// manual range. Returns {source_sha256 (the whole file), session_id, ordinal}.
// The statements are kept by the caller's writer: an upload binds one job
// per record.
nlohmann::json bind_job(statement_cache::StatementCache& sql, int64_t job_id, std::string_view source_digest,
                        const nlohmann::json& manual_source, std::optional<int64_t> retry_of,
                        const Check& check = {});
// The job's binding row as a map, or null.
nlohmann::json retry_binding(core::Connection& db, int64_t job_id);

// ---- Restore and audit --------------------------------------------------------------------

// Inside a restore candidate's open transaction: every "working" session
// becomes "paused" with the "restored" error.
void pause_restored(core::Connection& db);
// Checks every session, chunk list, range index, seal and job binding;
// raises a value error on the first inconsistency and changes nothing.
void audit_metadata(core::Connection& db, const Check& check = {}, bool allow_legacy_absent = false);

// ---- Rejections (on a read-only snapshot, no store lock) ----------------------------------

nlohmann::json rejections(core::Connection& db, const nlohmann::json& id, const nlohmann::json& limit = REJECTION_PAGE,
                          const nlohmann::json& offset = 0, const Check& check = {});

}  // namespace qm::manual_imports
