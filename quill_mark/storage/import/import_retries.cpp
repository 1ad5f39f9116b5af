/*
 * Records how each import job came about and decides whether its stored source may be imported
 * again. Preview and loading both go through one metadata check, which validates the job, intent,
 * provenance and source rows and hashes them, with the job's ownership state, into a token. The
 * preview hands out that token; loading recomputes it inside the caller's transaction and compares
 * before it touches the text. The text must then match its recorded size and digest and reproduce
 * the stored provenance. The intent table must be installed before intents are recorded.
 */
#include "quill_mark/storage/import/import_retries.hpp"

#include <vector>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/storage/import/import_hud.hpp"
#include "quill_mark/storage/import/import_provenance.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/schema.hpp"

namespace qm::import_retries {

namespace {

using nlohmann::json;

// Being noreturn lets callers such as column_json end in a refusal without a return value.
[[noreturn]] void unavailable(const char* reason) { throw RetryUnavailable(reason); }

void run(const Check& check) {
    if (check) check();
}

bool valid_job_id(int64_t id) { return id >= 1 && id <= MAX_JOB_ID; }

void require_job_id(int64_t id) {
    if (!valid_job_id(id)) throw core::ValueError("Choose a valid import job ID");
}

bool lowercase_sha256(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A column as JSON; a blob has no JSON form and is unusable metadata.
json column_json(const core::Statement& row, int index) {
    switch (row.column_type(index)) {
        case core::ColumnType::Integer: return row.column_int64(index);
        case core::ColumnType::Float: return row.column_double(index);
        case core::ColumnType::Text: return row.column_text(index);
        case core::ColumnType::Null: return nullptr;
        // Leaves the switch for the refusal below it, so a row holding a blob can never reach the
        // token.
        case core::ColumnType::Blob: break;
    }
    unavailable(INVALID_METADATA);
}

// Every column of the current row, by name.
json row_json(const core::Statement& row) {
    json out = json::object();
    for (int i = 0; i < row.column_count(); ++i) out[row.column_name(i)] = column_json(row, i);
    return out;
}

// A real such as 3.0 is refused too, since SQLite can hand back a float where an integer is
// expected.
bool non_negative_integer(const json& value) { return value.is_number_integer() && value.get<int64_t>() >= 0; }

bool table_matches(core::Connection& db, std::string_view name, std::string_view ddl) {
    const auto entry = layout::catalogue_entry(db, name);
    return entry && entry->type == "table" && entry->sql && layout::same_blanks(*entry->sql, ddl);
}

// The checked metadata of one job and its current retry token. Every
// refusal is RetryUnavailable.
struct Metadata {
    json job;
    json intent;
    json provenance;  // normalised
    int64_t source_rowid = 0;
    std::string source_digest;
    int64_t raw_bytes = 0;
    json hud_ticket;
    std::string token;
};

// Checks run from the table layouts to the single rows and then across rows, so later steps may
// rely on types settled earlier. The first failure decides the reason shown to the user.
Metadata retry_metadata(core::Connection& db, int64_t job_id) {
    // Source sizes are measured later by casting text to a blob, which yields bytes in the
    // database's encoding. "abc" is 3 bytes in UTF-8 but 6 in UTF-16, so the sizes would not agree
    // with the recorded ones.
    if (db.query_text("PRAGMA encoding").value_or("") != "UTF-8") unavailable(RUNTIME_UNSUPPORTED);
    // No intent table at all means the job predates intents; a table with another layout is
    // reported as invalid metadata instead.
    if (!layout::catalogue_entry(db, "import_job_intents")) unavailable(OLDER_JOB);
    if (!table_matches(db, "import_job_intents", INTENTS_SQL) || !import_provenance::provenance_available(db) ||
        !schema::sources_layout_matches(db)) {
        unavailable(INVALID_METADATA);
    }
    Metadata out;
    {
        auto select = db.prepare("SELECT * FROM imports WHERE id = ?1");
        select.bind(1, job_id);
        if (!select.step()) unavailable(MISSING_JOB);
        const std::vector<std::string> expected = {"id",         "filename", "created_at", "imported",
                                                   "duplicates", "pending",  "invalid",    "errors"};
        // The whole row goes into the token, so the column set and order are pinned; an added or
        // renamed column refuses the retry.
        if (select.column_names() != expected) unavailable(INVALID_METADATA);
        out.job = row_json(select);
    }
    {
        auto select = db.prepare(
            "SELECT job_id, source_digest, raw_bytes, origin, provisional, retry_of FROM import_job_intents "
            "WHERE job_id = ?1");
        select.bind(1, job_id);
        // The job exists but has no intent row, which is treated like a missing table: the user is
        // told to import the file again.
        if (!select.step()) unavailable(OLDER_JOB);
        out.intent = row_json(select);
    }
    json provenance_row;
    {
        auto select = db.prepare("SELECT job_id, source_digest, data FROM import_source_provenance WHERE job_id = ?1");
        select.bind(1, job_id);
        if (!select.step()) unavailable(INVALID_METADATA);
        provenance_row = row_json(select);
    }
    const json& intent = out.intent;
    const json& origin = intent["origin"];
    const bool origin_known = origin.is_string() && (origin == "direct" || origin == "capture" || origin == "retry");
    // The table's own CHECK constraints are not relied on; types and ranges are tested again on
    // the values read. Intent and provenance must also name the same source digest.
    if (!non_negative_integer(intent["raw_bytes"]) || !intent["provisional"].is_number_integer() ||
        (intent["provisional"] != 0 && intent["provisional"] != 1) || !origin_known ||
        !provenance_row["source_digest"].is_string() || intent["source_digest"] != provenance_row["source_digest"] ||
        !lowercase_sha256(provenance_row["source_digest"].get_ref<const std::string&>())) {
        unavailable(INVALID_METADATA);
    }
    const json& retry_of = intent["retry_of"];
    // Origin "retry" and a parent go together. "retry" with a null parent compares true with false
    // and is refused; "direct" with a null parent compares false with false and passes.
    if ((origin == "retry") != !retry_of.is_null()) unavailable(INVALID_METADATA);
    if (!retry_of.is_null()) {
        if (!retry_of.is_number_integer() || !valid_job_id(retry_of.get<int64_t>()) || retry_of == job_id) {
            unavailable(INVALID_METADATA);
        }
        // The parent job must still exist, or the retry chain would point at nothing.
        auto parent = db.prepare("SELECT 1 FROM imports WHERE id = ?1");
        parent.bind(1, retry_of.get<int64_t>());
        if (!parent.step()) unavailable(INVALID_METADATA);
    }
    for (const char* counter : {"imported", "duplicates", "pending", "invalid"}) {
        if (!non_negative_integer(out.job[counter])) unavailable(INVALID_METADATA);
    }
    for (const char* text : {"filename", "created_at", "errors"}) {
        if (!out.job[text].is_string()) unavailable(INVALID_METADATA);
    }
    if (!provenance_row["data"].is_string()) unavailable(INVALID_METADATA);
    try {
        // Only the normalised form is kept for the later comparison; the token hashes the
        // provenance row as it was stored.
        out.provenance = import_provenance::read_stored_provenance(provenance_row["data"].get_ref<const std::string&>());
    } catch (const core::ValueError&) {
        unavailable(INVALID_METADATA);
    }
    out.source_digest = provenance_row["source_digest"].get<std::string>();
    out.raw_bytes = intent["raw_bytes"].get<int64_t>();
    json source;
    {
        // Asks for typeof(raw_text) and not the text, so a preview never loads a large source.
        auto select = db.prepare(
            "SELECT rowid, digest, filename, created_at, typeof(raw_text) FROM sources WHERE digest = ?1");
        select.bind(1, out.source_digest);
        if (!select.step()) unavailable(INVALID_METADATA);
        source = {{"source_rowid", column_json(select, 0)},
                  {"digest", column_json(select, 1)},
                  {"filename", column_json(select, 2)},
                  {"created_at", column_json(select, 3)},
                  {"raw_type", column_json(select, 4)}};
        if (source["raw_type"] != "text" || !source["digest"].is_string() || !source["filename"].is_string() ||
            !source["created_at"].is_string()) {
            unavailable(INVALID_METADATA);
        }
        // Loading reads the text by this rowid, so it gets the same row that was checked here.
        out.source_rowid = select.column_int64(0);
    }
    auto hud = import_hud::retry_source(db, job_id);
    out.hud_ticket = std::move(hud.ticket);
    // Any change to these rows or to the ownership state gives another token. If a job's "invalid"
    // count goes from 2 to 1, for instance, a token previewed earlier no longer matches.
    const json token_input = {{"version", 1},         {"job", out.job},       {"intent", out.intent},
                              {"provenance", provenance_row}, {"source", source}, {"ownership", hud.token_state}};
    out.token = core::sha256_hex(core::canonical_json(token_input));
    return out;
}

}  // namespace

void install_schema(core::Connection& db) {
    // Creating the table within a transaction lets it roll back with the rest of the migration.
    if (!db.in_transaction()) throw core::ValueError("Import intent installation requires a transaction");
    const auto entry = layout::catalogue_entry(db, "import_job_intents");
    if (!entry) {
        db.exec(INTENTS_SQL);
        return;
    }
    if (!table_matches(db, "import_job_intents", INTENTS_SQL)) unavailable(INVALID_METADATA);
}

void record_intent(statement_cache::StatementCache& sql, int64_t job_id, std::string_view digest, int64_t raw_bytes,
                   bool provisional, bool captured, std::optional<int64_t> retry_of) {
    // Arguments are checked before the insert, so a bad call gets a specific message and not a
    // bare constraint failure.
    require_job_id(job_id);
    if (retry_of) require_job_id(*retry_of);
    if (!lowercase_sha256(digest) || raw_bytes < 0) throw core::ValueError("Invalid internal import intent");
    if (retry_of && *retry_of == job_id) throw core::ValueError("Retry parent must differ from its child");
    if (!sql.db().in_transaction()) throw core::ValueError("Import intent requires the import transaction");
    // A given parent takes precedence over `captured`: a retried capture is stored as "retry",
    // which the table's CHECK on origin and retry_of requires.
    sql.use("INSERT INTO import_job_intents(job_id, source_digest, raw_bytes, origin, provisional, retry_of) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        ->bind(1, job_id)
        .bind(2, digest)
        .bind(3, raw_bytes)
        .bind(4, retry_of ? "retry" : (captured ? "capture" : "direct"))
        .bind(5, int64_t{provisional ? 1 : 0})
        .bind(6, retry_of)
        .run();
}

void record_intent(core::Connection& db, int64_t job_id, std::string_view digest, int64_t raw_bytes,
                   bool provisional, bool captured, std::optional<int64_t> retry_of) {
    // A statement cache that lives for this one call; callers writing many jobs should pass their
    // own.
    statement_cache::StatementCache sql(db);
    record_intent(sql, job_id, digest, raw_bytes, provisional, captured, retry_of);
}

json job_retry(core::Connection& db, int64_t job_id, const Check& check) {
    require_job_id(job_id);
    run(check);
    // Starts as a refusal, so every path that does not explicitly allow the retry leaves the token
    // null.
    json retry = {{"version", 1}, {"allowed", false}, {"reason", nullptr}, {"token", nullptr}};
    json retry_of_job_id = nullptr;
    try {
        const Metadata metadata = retry_metadata(db, job_id);
        // A job with nothing rejected gets that reason even when its source is also too large.
        if (metadata.job["invalid"] == 0) {
            retry["reason"] = NOTHING_REJECTED;
        } else if (metadata.raw_bytes > MAX_SOURCE_BYTES) {
            retry["reason"] = TOO_LARGE;
        } else {
            retry["allowed"] = true;
            retry["token"] = metadata.token;
        }
        retry_of_job_id = metadata.intent["retry_of"];
    } catch (const RetryUnavailable& refusal) {
        // The parent ID stays null on this path, because metadata that failed its checks is not
        // passed on.
        retry["reason"] = refusal.what();
    }
    // Ownership is read outside the try, so it is reported for refused retries as well.
    json out = {{"retry", std::move(retry)},
                {"retry_of_job_id", std::move(retry_of_job_id)},
                {"hud_ownership", import_hud::job_ownership(db, job_id)}};
    run(check);
    return out;
}

RetryInput load_for_retry(core::Connection& db, int64_t job_id, std::string_view token, const Check& check) {
    require_job_id(job_id);
    if (!lowercase_sha256(token)) throw core::ValueError("Provide the current retry token");
    // Verification and the import that follows must see one state of the database; the caller's
    // transaction keeps other writers from changing it in between.
    if (!db.in_transaction()) throw core::ValueError("Retry loading requires the owned transaction");
    run(check);
    const Metadata metadata = retry_metadata(db, job_id);
    // Compared before the other refusals, so a job that changed since its preview is reported as a
    // conflict and not by its new state.
    if (!core::constant_time_equals(token, metadata.token)) throw ImportRetryConflict();
    if (metadata.job["invalid"] == 0) unavailable(NOTHING_REJECTED);
    if (metadata.raw_bytes > MAX_SOURCE_BYTES) unavailable(TOO_LARGE);

    // The stored bytes are measured before they are read whole.
    std::string text;
    {
        // The cast counts bytes where length() on text counts characters: "é" has length 1 as text
        // and 2 as a blob.
        auto measure = db.prepare("SELECT length(CAST(raw_text AS BLOB)) FROM sources WHERE rowid = ?1");
        measure.bind(1, metadata.source_rowid);
        if (!measure.step()) unavailable(INVALID_METADATA);
        const int64_t length = measure.column_int64(0);
        // A source that is too large or differs from the recorded size is refused before its text
        // is loaded into memory.
        if (length > MAX_SOURCE_BYTES || length != metadata.raw_bytes) unavailable(INVALID_METADATA);
        auto read = db.prepare("SELECT raw_text FROM sources WHERE rowid = ?1");
        read.bind(1, metadata.source_rowid);
        if (!read.step()) unavailable(INVALID_METADATA);
        text = read.column_text(0);
    }
    run(check);
    // Equal length does not prove equal content, so the text is hashed against the digest that
    // names the source.
    if (static_cast<int64_t>(text.size()) != metadata.raw_bytes || core::sha256_hex(text) != metadata.source_digest ||
        !core::is_utf8(text)) {
        unavailable(INVALID_METADATA);
    }
    const json& selection = metadata.provenance["selection"];
    // RetryUnavailable is itself a ValueError, so it is rethrown first; other ValueErrors from
    // deriving the provenance become the invalid-metadata refusal.
    try {
        // Derives the provenance again from the text and the stored selection. A difference means
        // that the recorded description does not fit this text, so the retry is refused.
        if (import_sources::provenance_for(text, selection) != metadata.provenance) unavailable(INVALID_METADATA);
    } catch (const RetryUnavailable&) {
        throw;
    } catch (const core::ValueError&) {
        unavailable(INVALID_METADATA);
    }
    run(check);
    RetryInput out;
    out.text = std::move(text);
    out.filename = metadata.job["filename"].get<std::string>();
    out.selection = selection;
    out.provisional = metadata.intent["provisional"] == 1;
    // The new job's parent is the job being retried, not that job's own parent, so repeated
    // retries form a chain.
    out.retry_of = job_id;
    out.hud_source = metadata.hud_ticket;
    return out;
}

}  // namespace qm::import_retries
