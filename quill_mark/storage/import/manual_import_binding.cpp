// The binding of import jobs to the exact sealed ranges they were made
// from: the batch's BLOB reader, `bind_job` (called through the HUD
// ownership binding of every new job) and the retry side `retry_binding`.

#include <optional>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/sqlite_blob.hpp"
#include "quill_mark/storage/import/manual_import_session.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"

namespace qm::manual_imports {

using core::ValueError;
using nlohmann::json;
using detail::run;

namespace {

// Shared by the BLOB reader and the plain queries, so a damaged chunk gives the same error on both
// roads.
constexpr const char* CHUNK_FAILED = "Manual range source chunk failed its retained SHA256";

// One stored chunk as the reader identifies it.
struct ChunkRow {
    int64_t rowid = 0;
    int64_t offset = 0;
    // Left empty when the stored value is not text, which then fails the 64-digit test in read.
    std::string digest;
    int64_t length = 0;
    bool blob = false;

    // Decides whether an open handle may be used again: a difference in any field makes the reader
    // open and hash the chunk anew.
    bool operator==(const ChunkRow&) const = default;
};

// Finds the last chunk that starts at or before `position`. With chunks at 0 and 100, position 150
// gives the one at 100. This does not prove that the chunk reaches the position, so the caller
// must still check its end.
std::optional<ChunkRow> chunk_at(statement_cache::StatementCache& sql, const std::string& session, int64_t position) {
    auto select = sql.use(
        "SELECT rowid, offset, sha256, length(data), typeof(data) = 'blob' FROM manual_import_chunks "
        "WHERE session_id = ?1 AND offset <= ?2 ORDER BY offset DESC LIMIT 1");
    select->bind(1, session).bind(2, position);
    if (!select->step()) return std::nullopt;
    return ChunkRow{select->column_int64(0), select->column_int64(1),
                    select->column_type(2) == core::ColumnType::Text ? select->column_text(2) : std::string(),
                    select->column_int64(3), select->column_int64(4) == 1};
}

}  // namespace

// The batch's reader: one open read-only handle on the chunk last used and
// that chunk's identity; never any chunk bytes between reads.
struct BindingBatch::Reader {
    // Not owned; the connection must outlive the batch. Its address is also what tells this
    // connection from another.
    core::Connection* db = nullptr;
    std::string session;
    std::string lease;
    std::string full;
    std::string token;
    Check check;
    // The session row as the batch transaction loaded it once: nothing but
    // the batch's own final save changes it inside that transaction.
    std::optional<detail::Session> loaded;
    std::optional<core::BlobReader> handle;
    // Describes the chunk behind `handle` and means nothing while `handle` is empty.
    ChunkRow open;
    bool closed = false;

    void require() const;
    // Reads one byte as a probe, because SQLite expires a BLOB handle once its row is modified and
    // later reads through it fail. The empty error thrown here is caught just below and replaced
    // by the real message. With no handle there is nothing to check.
    void verify_open() {
        if (!handle) return;
        try {
            if (handle->size() < 1 || handle->read(0, 1).size() != 1) throw ValueError("");
        } catch (const std::exception&) {
            handle.reset();
            throw ValueError("Manual binding BLOB is no longer readable");
        }
    }
    // Guards against a job that would borrow the batch's reader for another connection, session,
    // lease, upload or index.
    void matches(const core::Connection& other, const std::string& id, const std::string& lease_id,
                 const std::string& whole, const std::string& index) const {
        require();
        if (&other != db || id != session || lease_id != lease || whole != full || index != token) {
            throw ValueError("Manual binding reader belongs to a different source or lease");
        }
    }
    // Up to `length` bytes at `position`, from within one chunk.
    std::string read(statement_cache::StatementCache& sql, int64_t position, int64_t length) {
        require();
        if (&sql.db() != db) throw ValueError("Manual binding reader belongs to a different source or lease");
        if (length < 1 || length > READ_BYTES) throw ValueError("Invalid manual import integer");
        run(check);
        // The row is looked up on every read, even within the same chunk, so the identity compared
        // below is current. Only the opening and hashing of the chunk are saved.
        const auto row = chunk_at(sql, session, position);
        if (!row || !row->blob) throw ValueError("Retained manual source BLOB is missing");
        if (row->length < 1 || row->length > CHUNK_BYTES || !detail::lower_hex(row->digest, 64)) {
            throw ValueError(CHUNK_FAILED);
        }
        // A chunk is hashed in full when it is opened, and later reads from it reuse the handle.
        // Many small ranges within one chunk, read in order, therefore cost one hash of that
        // chunk.
        if (!handle || !(open == *row)) {
            // Probes the old handle before it is dropped, so a chunk that became unreadable while
            // in use is noticed at the switch.
            verify_open();
            handle.reset();
            try {
                handle.emplace(*db, "manual_import_chunks", "data", row->rowid);
                core::Sha256 sha;
                // Hashes piece by piece, so no more than READ_BYTES of the chunk is held at a
                // time.
                for (int64_t at = 0; at < handle->size(); at += READ_BYTES) {
                    run(check);
                    sha.update(handle->read(at, std::min(READ_BYTES, handle->size() - at)));
                }
                if (handle->size() != row->length || sha.finish_hex() != row->digest) throw ValueError(CHUNK_FAILED);
            } catch (...) {
                // `open` still describes the earlier chunk at this point. If the handle stayed, a
                // later read of that earlier chunk would match `open` and take bytes from the
                // wrong BLOB; an empty handle forces a new open.
                handle.reset();
                throw;
            }
            open = *row;
        }
        // chunk_at checks only the start, so a position beyond the chunk's end shows up here as a
        // gap.
        if (position < open.offset || position >= open.offset + open.length) {
            throw ValueError("Manual range source has a gap");
        }
        // Stops at the chunk's end: for a chunk at 100 of 50 bytes, asking for 30 bytes at 140
        // returns 10. The caller must loop for the rest.
        const int64_t take = std::min(length, open.offset + open.length - position);
        std::string bytes;
        try {
            bytes = handle->read(position - open.offset, take);
        } catch (const core::SqliteError&) {
            throw ValueError("Manual range source BLOB ended early");
        }
        return bytes;
    }
};

namespace {

// The reader of the batch running on this thread, if any.
thread_local BindingBatch::Reader* active_reader = nullptr;
// Kept per thread, so it forbids a second batch on the same thread only.
thread_local bool batch_open = false;

}  // namespace

// The reader works only inside the transaction and on the thread of its batch: another thread has
// its own active_reader, which does not point here.
void BindingBatch::Reader::require() const {
    if (closed || !db->in_transaction() || active_reader != this) {
        throw ValueError("Manual binding reader escaped its batch transaction");
    }
}

BindingBatch::BindingBatch(core::Connection& db, const std::string& session_id, const std::string& lease,
                           const std::string& full_sha256, const std::string& index_token, Check check) {
    if (batch_open) throw ValueError("Nested manual binding batches are not allowed");
    if (!db.in_transaction()) throw ValueError("Manual binding reader requires the batch transaction");
    reader_ = std::make_unique<Reader>();
    reader_->db = &db;
    reader_->session = session_id;
    reader_->lease = lease;
    reader_->full = full_sha256;
    reader_->token = index_token;
    reader_->check = std::move(check);
    // This can throw, so the thread's flags are set only after it. A constructor that fails runs
    // no destructor, and flags set earlier would block every later batch on this thread.
    reader_->loaded = detail::load(db, session_id);
    batch_open = true;
    active_reader = reader_.get();
}

// Runs on success and on failure alike and clears the thread's state, so the batch must be
// destroyed on the thread that created it. It does not call finish.
BindingBatch::~BindingBatch() {
    reader_->closed = true;
    reader_->handle.reset();
    active_reader = nullptr;
    batch_open = false;
}

// To be called while the transaction is still open. Reads probe a handle only when they leave its
// chunk, so the last chunk used gets its probe here.
void BindingBatch::finish() {
    reader_->require();
    reader_->verify_open();
}

namespace {

// A half-open range of the upload: `end` is the first byte after the record.
struct RangeRow {
    int64_t start = 0;
    int64_t end = 0;
    std::string sha256;
};

std::optional<RangeRow> range_row(statement_cache::StatementCache& sql, const std::string& session, int64_t ordinal) {
    auto select = sql.use("SELECT start, end, sha256 FROM manual_import_ranges WHERE session_id = ?1 AND ordinal = ?2");
    select->bind(1, session).bind(2, ordinal);
    if (!select->step()) return std::nullopt;
    return RangeRow{select->column_int64(0), select->column_int64(1), select->column_text(2)};
}

// The range's bytes hashed chunk by chunk with plain queries.
std::string hash_by_queries(core::Connection& db, const std::string& session, const RangeRow& range,
                            const Check& check) {
    core::Sha256 sha;
    int64_t position = range.start;
    while (position < range.end) {
        run(check);
        auto select = db.prepare(
            "SELECT offset, sha256, data FROM manual_import_chunks WHERE session_id = ?1 AND offset <= ?2 "
            "ORDER BY offset DESC LIMIT 1");
        select.bind(1, session).bind(2, position);
        // A missing row means that no chunk starts at or before the position.
        if (!select.step() || select.column_type(2) != core::ColumnType::Blob) {
            throw ValueError("Manual range source has a gap");
        }
        const int64_t offset = select.column_int64(0);
        const std::string bytes = select.column_blob(2).bytes;
        // The whole chunk is verified again on each turn, before any of its bytes enter the
        // range's hash.
        if (bytes.empty() || static_cast<int64_t>(bytes.size()) > CHUNK_BYTES ||
            core::sha256_hex(bytes) != select.column_text(1)) {
            throw ValueError(CHUNK_FAILED);
        }
        // Also guarantees that the step below is positive, so the loop ends.
        if (position >= offset + static_cast<int64_t>(bytes.size())) throw ValueError("Manual range source has a gap");
        // For a range 90 to 130 over 100-byte chunks at 0 and 100, the first turn takes 10 bytes
        // and the second 30.
        const int64_t take = std::min(range.end, offset + static_cast<int64_t>(bytes.size())) - position;
        sha.update(std::string_view(bytes).substr(static_cast<size_t>(position - offset), static_cast<size_t>(take)));
        position += take;
    }
    return sha.finish_hex();
}

// Gives the same digest as hash_by_queries, but through the batch's open handle. The reader may
// return less than asked at a chunk's end, so the position advances by what was received.
std::string hash_by_reader(statement_cache::StatementCache& sql, BindingBatch::Reader& reader, const RangeRow& range) {
    core::Sha256 sha;
    int64_t position = range.start;
    while (position < range.end) {
        const std::string piece = reader.read(sql, position, std::min(READ_BYTES, range.end - position));
        // An empty piece would leave the position unchanged and the loop without an end.
        if (piece.empty()) throw ValueError("Manual range source BLOB ended early");
        sha.update(piece);
        position += static_cast<int64_t>(piece.size());
    }
    return sha.finish_hex();
}

}  // namespace

// Returns null when the job has no manual binding, which bind_job takes as a retry of an ordinary
// import.
json retry_binding(core::Connection& db, int64_t job_id) {
    auto select = db.prepare(
        "SELECT job_id, session_id, ordinal, start, end, range_sha256, source_sha256, full_sha256 "
        "FROM manual_import_job_sources WHERE job_id = ?1");
    select.bind(1, job_id);
    if (!select.step()) return nullptr;
    return {{"job_id", select.column_int64(0)},      {"session_id", select.column_text(1)},
            {"ordinal", select.column_int64(2)},     {"start", select.column_int64(3)},
            {"end", select.column_int64(4)},         {"range_sha256", select.column_text(5)},
            {"source_sha256", select.column_text(6)}, {"full_sha256", select.column_text(7)}};
}

// Ties a new job to its sealed range, or returns null when neither the request nor the retried job
// is a manual one. The row is written only after every check has passed; any failure throws and
// leaves the caller's transaction to undo the job.
json bind_job(statement_cache::StatementCache& sql, int64_t job_id, std::string_view source_digest,
              const json& manual_source, std::optional<int64_t> retry_of, const Check& check) {
    core::Connection& db = sql.db();
    if (!db.in_transaction()) throw ValueError("Manual source binding requires the hand/cursor transaction");
    const json parent = retry_of ? retry_binding(db, *retry_of) : json();
    if (manual_source.is_null() && parent.is_null()) return nullptr;
    std::string session_id;
    int64_t ordinal = 0;
    std::string lease;
    // A retry takes session and ordinal from its parent's binding, even if manual_source is given,
    // and leaves the lease empty because it is not compared for retries.
    if (!parent.is_null()) {
        session_id = parent["session_id"];
        ordinal = parent["ordinal"];
    } else {
        // Size 3 with all three names present means that no other key is there.
        if (!manual_source.is_object() || manual_source.size() != 3 || !manual_source.contains("id") ||
            !manual_source.contains("lease") || !manual_source.contains("ordinal") ||
            !manual_source["id"].is_string() || !manual_source["lease"].is_string() ||
            !manual_source["ordinal"].is_number_integer() || manual_source["ordinal"].get<int64_t>() < 0) {
            throw ValueError("Invalid internal manual source binding");
        }
        session_id = manual_source["id"];
        ordinal = manual_source["ordinal"];
        lease = manual_source["lease"];
    }
    // A job of the running batch reads the session its transaction loaded;
    // anything else loads it.
    const bool batch_session = parent.is_null() && active_reader != nullptr && active_reader->db == &db &&
                               active_reader->session == session_id && active_reader->loaded;
    // Holds the loaded session for as long as `s` refers to it, so it must stay in this scope.
    std::optional<detail::Session> own;
    if (!batch_session) own = detail::load(db, detail::session_id(session_id));
    const detail::Session& s = batch_session ? *active_reader->loaded : *own;
    const auto range = range_row(sql, session_id, ordinal);
    // The digest of the text this job imports must equal the range's own hash, so a job cannot
    // cover part of a record or several records.
    if (!range || s["_seal"].is_null() || !s["source_sha256"].is_string() || range->sha256 != source_digest) {
        throw ValueError("Import job is not the exact sealed manual record source");
    }
    const std::string full = s["source_sha256"];
    if (range->start < 0 || range->end <= range->start || range->end > s["total_bytes"].get<int64_t>() ||
        range->end - range->start > MAX_RECORD_BYTES) {
        throw ValueError("Manual ownership source range exceeds its bound");
    }
    BindingBatch::Reader* reader = nullptr;
    // Only a first import needs a working session in its import phase under the same lease. A
    // retry skips this, so it also works once the session has stopped.
    if (parent.is_null()) {
        if (s["state"] != "working" || s["phase"] != "import" || s["_lease"] != lease) {
            throw ManualImportInterrupted("Manual source admission changed");
        }
        if (active_reader != nullptr) {
            const std::string token = s["index_token"].is_string() ? s["index_token"].get<std::string>() : "";
            active_reader->matches(db, session_id, lease, full, token);
            reader = active_reader;
        }
    }
    // The bytes are hashed again from the chunks, so the stored chunks, the range row and the
    // job's digest must all agree.
    const std::string digest =
        reader != nullptr ? hash_by_reader(sql, *reader, *range) : hash_by_queries(db, session_id, *range, check);
    if (digest != range->sha256) throw ValueError("Manual range bytes differ from the preflight index");
    {
        // The stored text is hashed as well, not just found by its digest. The source row must
        // therefore exist before this call.
        auto source = sql.use("SELECT raw_text FROM sources WHERE digest = ?1");
        source->bind(1, std::string(source_digest));
        if (!source->step() || source->column_type(0) != core::ColumnType::Text ||
            core::sha256_hex(source->column_text(0)) != range->sha256) {
            throw ValueError("Manual job source bytes changed");
        }
    }
    // The parent's binding must still describe the same record and the same upload, or the retry
    // would be recorded against different bytes.
    if (!parent.is_null() && (parent["source_sha256"] != source_digest || parent["full_sha256"] != full)) {
        throw ValueError("Retry source does not match its original manual range");
    }
    sql.use("INSERT INTO manual_import_job_sources(job_id, session_id, ordinal, start, end, range_sha256, "
            "source_sha256, full_sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        ->bind(1, job_id)
        .bind(2, session_id)
        .bind(3, ordinal)
        .bind(4, range->start)
        .bind(5, range->end)
        .bind(6, range->sha256)
        .bind(7, std::string(source_digest))
        .bind(8, full)
        .run();
    // Here source_sha256 is the hash of the whole upload, while the column of that name in the
    // inserted row holds the range's digest. Do not swap them: audit_metadata expects the review
    // named by the job's ownership to target the whole upload.
    return {{"source_sha256", full}, {"session_id", session_id}, {"ordinal", ordinal}};
}

}  // namespace qm::manual_imports
