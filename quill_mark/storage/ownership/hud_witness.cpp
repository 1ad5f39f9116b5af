/*
 * Ties accepted imported hands to the source review their import ran under. bind_import_job comes
 * first: it matches the source digest against the import's provenance and intent rows, resolves
 * the review ticket and stores one ownership row for the job. record_import_hand then reads that
 * row for each hand, rehashes the stored hand, updates its current input, finds or adds a receipt
 * when a review is bound, and links the record to the hand. Both need the caller's transaction,
 * and a hand whose job is not yet bound is refused. job_ownership and retry_source set the stored
 * binding beside the review as it stands now.
 */
#include "quill_mark/storage/ownership/hud_witness.hpp"

#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "quill_mark/hands/canonical_identity.hpp"

namespace qm::hud_witness {

using core::Connection;
using hud_eligibility::HudOwnershipConflict;
using Statements = statement_cache::StatementCache;
using nlohmann::json;

namespace {

// Nothing here catches what the hook throws, so a throwing hook ends the operation at that point
// and leaves the rollback to the caller's transaction.
void run(const Check& check) {
    if (check) check();
}

// Used when stored rows contradict each other. Bad arguments raise ValueError instead, and state
// that moved under the caller raises HudOwnershipConflict.
[[noreturn]] void storage_error() { throw std::runtime_error(hud_eligibility::STORAGE_ERROR); }

// A number or blob in the column also becomes null, so a later comparison with the expected string
// fails instead of matching converted text.
json text_or_null(core::Statement& select, int column) {
    return select.column_type(column) == core::ColumnType::Text ? json(select.column_text(column)) : json();
}

// Any other storage class becomes null, a REAL 1.0 included, so a wrongly typed id or version
// never compares equal to an integer.
json optional_int(core::Statement& select, int column) {
    return select.column_type(column) == core::ColumnType::Integer ? json(select.column_int64(column)) : json();
}

// SHA-256 of one stored text column of a hand, read by byte offset in pieces.
std::string hash_column(Statements& sql, int64_t row_id, std::string_view column, int64_t* budget,
                        const Check& check) {
    // SQLite cannot bind an identifier as a parameter, so the name is spliced into the SQL. The
    // callers here pass the literals canonical and raw_text.
    const std::string c(column);  // fixed column names only
    int64_t length = 0;
    {
        // The cast makes length count bytes; on text it counts characters, so a single "é" would
        // measure 1 instead of its 2 UTF-8 bytes. A missing hand and a column that does not hold
        // text both end in the conflict.
        auto measure = sql.use("SELECT typeof(" + c + "), length(CAST(" + c + " AS BLOB)) FROM hands WHERE id=?1");
        measure->bind(1, row_id);
        if (!measure->step() || measure->column_text(0) != "text") throw HudOwnershipConflict();
        length = measure->column_int64(1);
    }
    // The whole length is charged before any piece is read, so oversized text is refused without
    // hashing part of it. The caller's counter carries on to the next column: from 100, a 60-byte
    // column leaves 40, and a following one of 41 bytes throws. A null pointer means no limit.
    if (budget) {
        if (length > *budget) throw core::ValueError(OVER_BUDGET);
        *budget -= length;
    }
    core::Sha256 hash;
    auto piece = sql.use("SELECT substr(CAST(" + c + " AS BLOB), ?2, ?3) FROM hands WHERE id=?1");
    // substr counts from 1, hence offset + 1 below. If READ_CHUNK were 4, a length of 10 would
    // read 4, 4 and 2 bytes from positions 1, 5 and 9. Empty text skips the loop and gives the
    // hash of zero bytes.
    for (int64_t offset = 0; offset < length; offset += READ_CHUNK) {
        run(check);
        const int64_t size = std::min(READ_CHUNK, length - offset);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to come first in each round.
        piece->reset().bind(1, row_id).bind(2, offset + 1).bind(3, size);
        if (!piece->step() || piece->column_type(0) != core::ColumnType::Blob) throw HudOwnershipConflict();
        const core::Blob bytes = piece->column_blob(0);
        // A short piece means the column no longer has the length measured above; hashing on would
        // give a digest of text that was never stored as a whole.
        if (static_cast<int64_t>(bytes.bytes.size()) != size) throw HudOwnershipConflict();
        hash.update(bytes.bytes);
    }
    run(check);
    return hash.finish_hex();
}

// Casting text to a blob yields bytes in the database's own encoding. In a UTF-16 database the
// same hand would hash differently, and its canonical text would not match a digest taken over
// UTF-8.
void require_utf8(Statements& sql) {
    auto encoding = sql.use("PRAGMA encoding");
    if (!encoding->step() || encoding->column_text(0) != "UTF-8") {
        throw core::ValueError("Ownership fingerprints require UTF-8 database text");
    }
}

// One stored ownership row. The review id and version are written together: both set for a
// reviewed job, both null with purpose "unknown" otherwise. They record the review as it was at
// import and do not follow later changes to it.
struct Binding {
    std::string source_digest;
    json review_id;
    json review_version;
    std::string purpose;
    std::string created_at;
    json to_json(int64_t job_id) const {
        return {{"job_id", job_id},
                {"source_digest", source_digest},
                {"source_review_id", review_id},
                {"source_review_version", review_version},
                {"purpose_at_import", purpose},
                {"created_at", created_at}};
    }
};

// No value means the job was never bound. That differs from a binding whose review is null, which
// was made without a review, and callers treat the two cases differently.
std::optional<Binding> read_binding(Statements& sql, int64_t job_id) {
    auto select = sql.use(
        "SELECT source_digest, source_review_id, source_review_version, purpose_at_import, created_at "
        "FROM hud_import_ownership WHERE job_id=?1");
    select->bind(1, job_id);
    if (!select->step()) return std::nullopt;
    Binding out{select->column_text(0), text_or_null(*select, 1), optional_int(*select, 2), select->column_text(3),
                select->column_text(4)};
    return out;
}

std::optional<Binding> read_binding(Connection& db, int64_t job_id) {
    Statements sql(db);
    return read_binding(sql, job_id);
}

// Null is returned only for a binding made without a review. When the binding names a review that
// can no longer be found, this throws, so callers may read null as "unreviewed" and need not test
// for a lost row.
json current_review(Statements& sql, const Binding& binding) {
    if (binding.review_id.is_null()) return nullptr;
    json review = hud_ownership::review_by_id(sql, binding.review_id.get<std::string>());
    if (review.is_null()) storage_error();
    return review;
}

json current_review(Connection& db, const Binding& binding) {
    Statements sql(db);
    return current_review(sql, binding);
}

// The ownership layout compared once per schema version on the import's
// statements, not once per hand; the meta row is still read every time.
void assert_ownership_schema(Statements& sql, const Check& check) {
    int64_t schema = -1;
    {
        auto select = sql.use("PRAGMA schema_version");
        if (select->step()) schema = select->column_int64(0);
    }
    constexpr std::string_view KEY = "hud_ownership_schema";
    // SQLite changes schema_version whenever the schema changes, so an equal number means the
    // layout that passed the full comparison is still in place.
    if (const auto* known = sql.remembered(KEY); known != nullptr && known->schema == schema && known->value) {
        run(check);
        // Changing a row's data does not move schema_version, so this check cannot rest on the
        // remembered result.
        hud_eligibility::cache_hooks_version(sql);
        run(check);
        return;
    }
    hud_eligibility::assert_schema(sql.db(), check);
    // Remembered only once the full comparison has returned. If it throws, nothing is kept and the
    // next call compares again.
    sql.remember(KEY, {schema, true});
}

int64_t job_id_of(int64_t job_id) {
    if (job_id < 1 || job_id > hud_eligibility::CEILING) throw core::ValueError("Invalid import job ID");
    return job_id;
}

}  // namespace

json Fingerprint::to_json() const {
    return {{"id", id}, {"room", room}, {"hero", hero}, {"status", status}, {"digest", digest},
            {"raw_sha256", raw_sha256}};
}

Fingerprint fingerprint(Connection& db, int64_t row_id, int64_t* budget, const Check& check) {
    Statements sql(db);
    return fingerprint(sql, row_id, budget, check);
}

// Proves that the stored canonical text still hashes to the digest stored beside it, then adds a
// fresh hash of the raw text, which has no stored value to be compared with here. Both columns
// draw on the same budget, the canonical one first, so a mismatch stops the work before the raw
// text is read.
Fingerprint fingerprint(Statements& sql, int64_t row_id, int64_t* budget, const Check& check) {
    if (row_id < 1 || row_id > hud_eligibility::CEILING) throw core::ValueError("Invalid hand ID");
    require_utf8(sql);
    Fingerprint out;
    {
        auto select = sql.use("SELECT room, hero, status, digest FROM hands WHERE id=?1");
        select->bind(1, row_id);
        if (!select->step()) throw HudOwnershipConflict(HAND_GONE);
        out.id = row_id;
        out.room = text_or_null(*select, 0);
        out.hero = text_or_null(*select, 1);
        // A status that is not text becomes empty, which record_import_hand later refuses because
        // it is neither "complete" nor "pending".
        out.status = select->column_type(2) == core::ColumnType::Text ? select->column_text(2) : "";
        const json digest = text_or_null(*select, 3);
        // The digest is null here when the column held no text; refusing it at this point keeps
        // the string conversion below from meeting a null.
        if (!hud_ownership::lower_hex(digest, 64)) throw core::ValueError("Retained canonical digest is invalid");
        out.digest = digest.get<std::string>();
    }
    if (hash_column(sql, row_id, "canonical", budget, check) != out.digest) {
        throw HudOwnershipConflict("Retained canonical bytes do not match their digest");
    }
    out.raw_sha256 = hash_column(sql, row_id, "raw_text", budget, check);
    return out;
}

void bind_input(Connection& db, const Fingerprint& hand) {
    Statements sql(db);
    bind_input(sql, hand);
}

// Keeps the hand's current-input row in step with the fingerprint: inserted when absent, left
// alone when equal, overwritten otherwise. Recording an unchanged hand again therefore writes
// nothing to this table.
void bind_input(Statements& sql, const Fingerprint& hand) {
    bool same = false;
    {
        auto select = sql.use(
            "SELECT input_version, canonical_digest, raw_sha256 FROM hud_current_hand_inputs WHERE hand_row_id=?1");
        select->bind(1, hand.id);
        if (!select->step()) {
            select->reset();
            auto insert = sql.use(
                "INSERT INTO hud_current_hand_inputs(hand_row_id, input_version, canonical_digest, raw_sha256) "
                "VALUES (?1, 1, ?2, ?3)");
            insert->bind(1, hand.id).bind(2, hand.digest).bind(3, hand.raw_sha256).run();
            return;
        }
        // A column of the wrong type reads as null or fails the type test, so a malformed row
        // counts as different and is rewritten.
        same = select->column_type(0) == core::ColumnType::Integer && select->column_int64(0) == 1 &&
               text_or_null(*select, 1) == hand.digest && text_or_null(*select, 2) == hand.raw_sha256;
    }
    if (same) return;
    auto update = sql.use(
        "UPDATE hud_current_hand_inputs SET input_version=1, canonical_digest=?2, raw_sha256=?3 WHERE hand_row_id=?1");
    update->bind(1, hand.id).bind(2, hand.digest).bind(3, hand.raw_sha256).run();
}

// Finds or adds the receipt for one hand, its two hashes and one review version. The insert does
// nothing when that key exists, and the select then returns the id in either case. A new review
// version or changed raw text makes a new key, so earlier receipts stay as they were.
Receipt witness(Statements& sql, const Fingerprint& hand, std::string_view review_id, int64_t review_version,
                std::string_view purpose, std::string_view basis, std::string_view stamp) {
    static const std::string key =
        " FROM hud_hand_eligibility_receipts WHERE hand_row_id=?1 AND canonical_digest=?2 AND retained_raw_sha256=?3 "
        "AND source_review_id=?4 AND source_review_version=?5";
    static const std::string insert_sql =
        "INSERT INTO hud_hand_eligibility_receipts(hand_row_id, canonical_digest, retained_raw_sha256, "
        "source_review_id, source_review_version, purpose_at_receipt, basis, created_at) "
        "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8 WHERE NOT EXISTS (SELECT 1" + key + ")";
    static const std::string select_sql = "SELECT id, purpose_at_receipt" + key;
    // Both statements number the key parameters 1 to 5 alike, so one binder serves them; the
    // insert adds 6 to 8 itself.
    const auto bind_key = [&](core::Statement& statement) {
        statement.bind(1, hand.id).bind(2, hand.digest).bind(3, hand.raw_sha256).bind(4, review_id);
        statement.bind(5, review_version);
    };
    Receipt out;
    {
        auto insert = sql.use(insert_sql);
        bind_key(*insert);
        insert->bind(6, purpose).bind(7, basis).bind(8, stamp).run();
        // Must be read straight after the insert, because another insert, update or delete on the
        // connection would replace the count. It is 1 for a new receipt and 0 when NOT EXISTS held
        // the row back.
        out.created = sql.db().changes() == 1;
    }
    auto select = sql.use(select_sql);
    bind_key(*select);
    // Purpose is not part of the key, so an existing receipt could carry another one; that is a
    // contradiction in storage. Basis and stamp are not compared, and an older receipt keeps its
    // own.
    if (!select->step() || text_or_null(*select, 1) != purpose) storage_error();
    out.id = select->column_int64(0);
    return out;
}

Receipt witness(Connection& db, const Fingerprint& hand, std::string_view review_id, int64_t review_version,
                std::string_view purpose, std::string_view basis, std::string_view stamp) {
    Statements sql(db);
    return witness(sql, hand, review_id, review_version, purpose, basis, stamp);
}

json job_ownership(Connection& db, int64_t job_id, const Check& check) {
    Statements sql(db);
    return job_ownership(sql, job_id, check);
}

// Reports the binding as recorded, the review as it is now and how the two relate. An import with
// no binding row still gets an answer, "legacy_unknown", while an unknown job id is an error.
json job_ownership(Statements& sql, int64_t job_id, const Check& check) {
    job_id_of(job_id);
    {
        auto select = sql.use("SELECT 1 FROM imports WHERE id=?1");
        select->bind(1, job_id);
        if (!select->step()) throw core::ValueError("Import job was not found");
    }
    run(check);
    const auto binding = read_binding(sql, job_id);
    int64_t accepted = 0;
    int64_t witnesses = 0;
    {
        // The distinct count skips nulls and counts a shared receipt once: three links with
        // witness ids 7, 7 and null give 3 accepted records and 1 witness.
        auto count = sql.use(
            "SELECT COUNT(*), COUNT(DISTINCT witness_id) FROM hud_import_hand_links WHERE job_id=?1");
        count->bind(1, job_id);
        count->step();
        accepted = count->column_int64(0);
        witnesses = count->column_int64(1);
    }
    json out = {{"schema_version", 1},       {"purpose_at_import", "unknown"}, {"source_review_id", nullptr},
                {"source_review_version", nullptr}, {"current_review", nullptr},      {"state", "legacy_unknown"},
                {"accepted_records", accepted},     {"witness_count", witnesses}};
    if (!binding) return out;
    const json review = current_review(sql, *binding);
    out["purpose_at_import"] = binding->purpose;
    out["source_review_id"] = binding->review_id;
    out["source_review_version"] = binding->review_version;
    out["current_review"] = review;
    // A job bound without a review has nothing that could go out of date, so it reads as current,
    // with purpose "unknown".
    if (review.is_null()) {
        out["state"] = "current";
    } else if (review["version"] != binding->review_version) {
        // The version is compared before the enabled flag: a job bound at version 2 whose review
        // is now at 3 is stale even if that review is also disabled.
        out["state"] = "stale";
    } else {
        out["state"] = review["enabled"] == true ? "current" : "disabled";
    }
    run(check);
    return out;
}

// The ticket offered for a retry names the review's present version, not the one the parent was
// bound to, so a retry runs under today's settings. A parent that was unbound or unreviewed gives
// a null ticket. The token state carries both the old binding and the present review, so a change
// in either alters it.
RetrySource retry_source(Connection& db, int64_t job_id, const json& manual_source, const Check& check) {
    job_id_of(job_id);
    run(check);
    const auto binding = read_binding(db, job_id);
    RetrySource out;
    json review = binding ? current_review(db, *binding) : json();
    out.hud_source = review.is_null() ? json() : hud_ownership::ticket_of(review);
    out.token_state = {{"association", binding ? binding->to_json(job_id) : json()}, {"current_review", review}};
    if (!manual_source.is_null()) out.token_state["manual_source"] = manual_source;
    return out;
}

namespace {

// bind_import_job once the layout was admitted.
json bind_admitted_job(Statements& sql, int64_t job_id, std::string_view source_digest, const json& ticket_value,
                       std::string_view stamp_value, const json& capture_root, std::optional<int64_t> retry_of,
                       const Check& check, const json& manual_source);

}  // namespace

json bind_import_job(Connection& db, int64_t job_id, std::string_view source_digest, const json& ticket_value,
                     std::string_view stamp_value, const json& capture_root, std::optional<int64_t> retry_of,
                     const Check& check, const json& manual_source) {
    hud_eligibility::require_caller_transaction(db);
    hud_eligibility::assert_schema(db, check);
    Statements sql(db);
    return bind_admitted_job(sql, job_id, source_digest, ticket_value, stamp_value, capture_root, retry_of, check,
                             manual_source);
}

// Meant for a cache kept over many jobs: the full layout comparison is skipped while the schema
// version stands still, whereas the Connection form repeats it on each call.
json bind_import_job(Statements& sql, int64_t job_id, std::string_view source_digest, const json& ticket_value,
                     std::string_view stamp_value, const json& capture_root, std::optional<int64_t> retry_of,
                     const Check& check, const json& manual_source) {
    hud_eligibility::require_caller_transaction(sql.db());
    assert_ownership_schema(sql, check);
    return bind_admitted_job(sql, job_id, source_digest, ticket_value, stamp_value, capture_root, retry_of, check,
                             manual_source);
}

namespace {

// The layout was asserted by the caller in this transaction.
json bind_admitted_job(Statements& sql, int64_t job_id, std::string_view source_digest, const json& ticket_value,
                       std::string_view stamp_value, const json& capture_root, std::optional<int64_t> retry_of,
                       const Check& check, const json& manual_source) {
    Connection& db = sql.db();
    if (job_id < 1 || job_id > hud_eligibility::CEILING) throw core::ValueError("Invalid import job ID");
    if (!hud_ownership::lower_hex(std::string(source_digest), 64)) throw core::ValueError("Invalid source digest");
    const std::string stamp = hud_ownership::stamp_text(std::string(stamp_value));
    const json ticket = hud_ownership::normalize_ticket(ticket_value);

    std::string origin;
    json intent_parent;
    {
        // The inner joins demand that the provenance and intent rows both exist, and each digest
        // must equal the caller's. Those rows must therefore be written before the job is bound.
        auto select = sql.use(
            "SELECT p.source_digest, t.source_digest, t.origin, t.retry_of FROM imports i "
            "JOIN import_source_provenance p ON p.job_id=i.id JOIN import_job_intents t ON t.job_id=i.id "
            "WHERE i.id=?1");
        select->bind(1, job_id);
        if (!select->step() || text_or_null(*select, 0) != source_digest ||
            text_or_null(*select, 1) != source_digest) {
            throw core::ValueError("Allocate original source and import metadata before ownership intent");
        }
        origin = select->column_text(2);
        intent_parent = optional_int(*select, 3);
    }
    // Stands ahead of the retry branch, so the two sources exclude each other for first imports
    // and retries alike.
    if (!manual_source.is_null() && !capture_root.is_null()) {
        throw core::ValueError("Manual source ranges cannot assert capture freshness");
    }
    run(check);

    // Stays null when no review applies, as with a retry of an unreviewed parent; the insert below
    // then stores "unknown".
    json recorded;
    if (retry_of) {
        if (*retry_of < 1 || *retry_of > hud_eligibility::CEILING) throw core::ValueError("Invalid retry parent");
        // The parent passed in must be the one the job's intent row already names; a caller cannot
        // pick another parent at binding time.
        if (intent_parent != *retry_of || origin != "retry" || !capture_root.is_null()) {
            throw core::ValueError("Retry ownership cannot assert capture freshness");
        }
        {
            // A retry has to repeat the parent's source: the same review on different bytes is a
            // conflict.
            auto parent = db.prepare("SELECT source_digest FROM import_source_provenance WHERE job_id=?1");
            parent.bind(1, *retry_of);
            if (!parent.step() || text_or_null(parent, 0) != source_digest) throw HudOwnershipConflict();
        }
        const RetrySource parent = retry_source(db, *retry_of, nullptr, check);
        // Compares with the parent's review as of now. If the caller's ticket names version 2 and
        // the review has since moved to 3, the retry is refused. Two nulls match, which lets an
        // unreviewed parent be retried without a ticket.
        if (parent.hud_source != ticket) throw HudOwnershipConflict();
        const json& review = parent.token_state["current_review"];
        if (!review.is_null()) {
            recorded = ticket;
            // Adds the fields a resolved ticket carries, taken from the review just read, so the
            // insert below can treat both branches alike.
            for (const char* key : {"kind", "target", "purpose", "enabled"}) recorded[key] = review[key];
            if (!manual_source.is_null()) {
                // With a manual source the ticket must also resolve as an "input" review of that
                // source's own digest, and be enabled with the same purpose. A retry under a watch
                // root's review therefore cannot take a manual source.
                const json input = hud_ownership::resolve_ticket(db, ticket, "input",
                                                                 manual_source.value("source_sha256", json()), check);
                if (input["enabled"] != true || input["purpose"] != review["purpose"]) throw HudOwnershipConflict();
            }
        }
    } else {
        // Without this, a job marked as a retry could pass as a first import and skip the
        // comparison with its parent.
        if (origin == "retry") throw core::ValueError("Retry parent is required");
        std::string kind = "input";
        json target = std::string(source_digest);
        // The review is looked up by the digest of the imported source unless a capture root or a
        // manual source replaces it. A manual source without source_sha256 gives a null target.
        if (!capture_root.is_null()) {
            if (origin != "capture") throw core::ValueError("Watch source requires an admitted capture callback");
            kind = "watch_root";
            target = capture_root;
        } else if (!manual_source.is_null()) {
            target = manual_source.value("source_sha256", json());
        }
        // Both callers asserted the layout earlier in this transaction, so the variant that does
        // not repeat the assertion is enough.
        recorded = hud_ownership::resolve_admitted_ticket(db, ticket, kind, target, check);
    }

    auto insert = sql.use(
        "INSERT INTO hud_import_ownership(job_id, source_digest, source_review_id, source_review_version, "
        "purpose_at_import, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert->bind(1, job_id).bind(2, source_digest);
    // Version and purpose are stored as copies. Later edits to the review do not reach this row,
    // which is how job_ownership can tell that a binding has gone stale.
    if (recorded.is_null()) {
        insert->bind(3, nullptr).bind(4, nullptr).bind(5, "unknown");
    } else {
        insert->bind(3, recorded["source_review_id"].get<std::string>());
        insert->bind(4, recorded["source_review_version"].get<int64_t>());
        insert->bind(5, recorded["purpose"].get<std::string>());
    }
    insert->bind(6, stamp).run();
    return job_ownership(sql, job_id, check);
}

}  // namespace

json record_import_hand(Connection& db, int64_t job_id, int64_t record_index, int64_t row_id, const json& hand,
                        std::string_view canonical_digest, std::string_view submitted_raw, std::string_view stamp,
                        const Check& check, std::optional<std::string_view> canonical_literal,
                        bool preserve_current_input) {
    Statements sql(db);
    return record_import_hand(sql, job_id, record_index, row_id, hand, canonical_digest, submitted_raw, stamp, check,
                              canonical_literal, preserve_current_input);
}

// Accepts one record of a bound job. Hash, binding, status and review checks all come before the
// first write. Repeating a call with the same values and stamp leaves the existing link in place;
// the same record index with anything different is refused.
json record_import_hand(Statements& sql, int64_t job_id, int64_t record_index, int64_t row_id, const json& hand,
                        std::string_view canonical_digest, std::string_view submitted_raw, std::string_view stamp,
                        const Check& check, std::optional<std::string_view> canonical_literal,
                        bool preserve_current_input) {
    Connection& db = sql.db();
    hud_eligibility::require_caller_transaction(db);
    assert_ownership_schema(sql, check);
    if (record_index < 0 || record_index > hud_eligibility::CEILING || !hand.is_object()) {
        throw core::ValueError("Invalid accepted hand source");
    }
    // The bound text (a literal, checked against the hand and the digest
    // first, or the hand's stable text) hashes to `canonical_digest`, and the
    // fingerprint proves that the stored canonical bytes hash to the stored
    // digest; so the stored text is the bound one exactly when the two
    // digests agree, without reading the text a second time.
    if (canonical_literal) canonical_identity::bind_canonical(hand, canonical_digest, canonical_literal);
    // The null budget lifts the size limit, so an accepted hand is hashed in full whatever its
    // length.
    const Fingerprint retained = fingerprint(sql, row_id, nullptr, check);
    if (retained.digest != canonical_digest) {
        throw core::ValueError("Accepted hand must use the retained literal canonical record");
    }
    const auto binding = read_binding(sql, job_id);
    if (!binding) throw core::ValueError("Record import ownership before accepted hands");
    // A reviewed import has to go on to bind_input, so that the hand's current input agrees with
    // the hashes in the receipt it is about to get.
    if (preserve_current_input && (!binding->review_id.is_null() || binding->purpose != "unknown")) {
        throw core::ValueError("Only unreviewed duplicate imports may preserve an existing ownership binding");
    }
    if (retained.status != "complete" && retained.status != "pending") {
        throw core::ValueError("Only a matching accepted valid hand can record source eligibility");
    }
    // Stops an import whose review changes between two hands: bound at version 4, it conflicts at
    // the next hand once the review is saved as 5. Hands from one job are thus never witnessed
    // under a review version other than the bound one.
    if (!binding->review_id.is_null()) {
        const json review = current_review(sql, *binding);
        if (review["version"] != binding->review_version || review["purpose"] != binding->purpose) {
            throw HudOwnershipConflict();
        }
    }
    if (!preserve_current_input) bind_input(sql, retained);
    std::optional<Receipt> receipt;
    // An unreviewed job gets no receipt, and its links carry a null witness id.
    if (!binding->review_id.is_null()) {
        receipt = witness(sql, retained, binding->review_id.get<std::string>(), binding->review_version.get<int64_t>(),
                          binding->purpose, "import", stamp);
    }
    // Hashes the text as it was submitted, which may differ from the retained raw text when the
    // hand was already stored; the link keeps both hashes.
    const std::string submitted = core::sha256_hex(submitted_raw);
    // Built before the lookup and with the same keys as the stored form below, so an existing row
    // can be compared in a single step.
    const json link = {{"hand_row_id", row_id},
                       {"canonical_digest", retained.digest},
                       {"retained_raw_sha256", retained.raw_sha256},
                       {"submitted_record_sha256", submitted},
                       {"source_digest", binding->source_digest},
                       {"witness_id", receipt ? json(receipt->id) : json()},
                       {"source_review_id", binding->review_id},
                       {"source_review_version", binding->review_version},
                       {"purpose_at_import", binding->purpose}};
    bool linked = false;
    auto select = sql.use(
        "SELECT hand_row_id, canonical_digest, retained_raw_sha256, submitted_record_sha256, source_digest, "
        "witness_id, source_review_id, source_review_version, purpose_at_import, created_at "
        "FROM hud_import_hand_links WHERE job_id=?1 AND record_index=?2");
    select->bind(1, job_id).bind(2, record_index);
    if (select->step()) {
        const json stored = {{"hand_row_id", optional_int(*select, 0)},
                             {"canonical_digest", text_or_null(*select, 1)},
                             {"retained_raw_sha256", text_or_null(*select, 2)},
                             {"submitted_record_sha256", text_or_null(*select, 3)},
                             {"source_digest", text_or_null(*select, 4)},
                             {"witness_id", optional_int(*select, 5)},
                             {"source_review_id", text_or_null(*select, 6)},
                             {"source_review_version", optional_int(*select, 7)},
                             {"purpose_at_import", text_or_null(*select, 8)}};
        // The stamp has to match too, so a replay must reuse the stamp of the first call; a fresh
        // one is refused even if all other values agree.
        if (stored != link || text_or_null(*select, 9) != stamp) {
            throw core::ValueError("An accepted import-record link is immutable");
        }
    } else {
        auto insert = sql.use(
            "INSERT INTO hud_import_hand_links(job_id, record_index, hand_row_id, canonical_digest, "
            "retained_raw_sha256, submitted_record_sha256, source_digest, witness_id, source_review_id, "
            "source_review_version, purpose_at_import, created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
        insert->bind(1, job_id).bind(2, record_index).bind(3, row_id).bind(4, retained.digest);
        insert->bind(5, retained.raw_sha256).bind(6, submitted).bind(7, binding->source_digest);
        insert->bind(8, receipt ? std::optional<int64_t>(receipt->id) : std::nullopt);
        insert->bind(9, binding->review_id.is_null() ? std::nullopt
                                                    : std::optional<std::string>(binding->review_id.get<std::string>()));
        insert->bind(10, binding->review_version.is_null()
                            ? std::nullopt
                            : std::optional<int64_t>(binding->review_version.get<int64_t>()));
        insert->bind(11, binding->purpose).bind(12, stamp).run();
        linked = true;
    }
    run(check);
    // "linked" is false for a replay. "witness_created" is false both when the job has no review
    // and when the receipt already existed, for example from an earlier import of the same hand
    // under the same review version.
    return {{"linked", linked}, {"witness_created", receipt && receipt->created}};
}

}  // namespace qm::hud_witness
