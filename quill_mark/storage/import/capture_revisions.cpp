/*
 * Tracks capture records that may still grow: `capture_open_records` holds the current row for
 * each record start, and `capture_record_versions` keeps the distinct byte versions seen there.
 * `begin` checks a new frame against that row and decides whether the record may publish its hand;
 * after the hand is written, `finish` stores the version and the row. `retirement` and
 * `finish_retirement` close a record of another source generation in the same two steps.
 * `protect_external` takes publication away from records whose complete hand is linked to a given
 * import job. Bytes may only be appended, and a hand's digest shows whether something else changed
 * it.
 */
#include "quill_mark/storage/import/capture_revisions.hpp"

#include <array>
#include <vector>
#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::capture_revisions {

namespace {

using core::Connection;
using nlohmann::json;

// `ddl` serves twice: it is executed on installation and compared with the catalogue text on each
// layout check.
struct Object {
    const char* name;
    const char* type;
    const char* ddl;
};

// The exact statements, in installation order.
constexpr std::array<Object, 4> OBJECTS = {{
    {"capture_open_records", "table",
     "CREATE TABLE capture_open_records(source_key TEXT NOT NULL,source_generation TEXT NOT NULL,"
     "record_start INTEGER NOT NULL,record_end INTEGER NOT NULL,raw_sha256 TEXT NOT NULL,mode TEXT NOT NULL,"
     "hand_row_id INTEGER REFERENCES hands(id) ON DELETE SET NULL,hand_digest TEXT,"
     "owns_publication INTEGER NOT NULL CHECK(owns_publication IN (0,1)),"
     "PRIMARY KEY(source_key,source_generation,record_start))"},
    {"capture_record_versions", "table",
     "CREATE TABLE capture_record_versions(id INTEGER PRIMARY KEY,source_key TEXT NOT NULL,"
     "source_generation TEXT NOT NULL,record_start INTEGER NOT NULL,record_end INTEGER NOT NULL,"
     "raw_sha256 TEXT NOT NULL,mode TEXT NOT NULL,raw_bytes BLOB NOT NULL,hand_row_id INTEGER,hand_digest TEXT,"
     "owns_publication INTEGER NOT NULL,"
     "UNIQUE(source_key,source_generation,record_start,record_end,raw_sha256,mode))"},
    {"capture_open_records_hand", "index",
     "CREATE INDEX capture_open_records_hand ON capture_open_records(hand_row_id,owns_publication)"},
    {"capture_record_confirmations", "table",
     "CREATE TABLE capture_record_confirmations(source_key TEXT NOT NULL,source_generation TEXT NOT NULL,"
     "record_start INTEGER NOT NULL,job_id INTEGER NOT NULL REFERENCES imports(id),hand_row_id INTEGER NOT NULL,"
     "canonical_digest TEXT NOT NULL,PRIMARY KEY(source_key,source_generation,record_start,job_id))"},
}};

constexpr const char* UNSUPPORTED = "Capture revision storage has an unsupported layout; preserve the database";
constexpr const char* FRAME_REFUSAL = "Capture revision requires an exact checked-reader frame";
constexpr const char* RETIREMENT_REFUSAL = "Capture retirement requires an exact checked source reset";

// Uppercase digits are refused, because hashes and generations are compared as plain text, where
// "AB" and "ab" would differ.
bool lower_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Which objects exist; refuses any that exists with another type or text.
std::array<bool, OBJECTS.size()> present_objects(Connection& db) {
    std::vector<std::string_view> names;
    for (const auto& object : OBJECTS) names.emplace_back(object.name);
    const auto found = layout::catalogue_entries(db, names);
    std::array<bool, OBJECTS.size()> present{};
    for (std::size_t i = 0; i < OBJECTS.size(); ++i) {
        const auto entry = found.find(OBJECTS[i].name);
        if (entry == found.end()) continue;
        // Both texts go through `strip_fold` before they are compared. Changing a statement in
        // OBJECTS beyond what that folds away makes databases holding the earlier text fail here,
        // so a new layout needs its own migration.
        if (entry->second.type != OBJECTS[i].type || !entry->second.sql ||
            layout::strip_fold(*entry->second.sql) != layout::strip_fold(OBJECTS[i].ddl)) {
            throw std::runtime_error(UNSUPPORTED);
        }
        present[i] = true;
    }
    return present;
}

std::optional<OpenRecord> read_row(Connection& db, std::string_view key, std::string_view generation, int64_t start) {
    auto select = db.prepare(
        "SELECT record_end, raw_sha256, mode, hand_row_id, hand_digest, owns_publication FROM capture_open_records "
        "WHERE source_key=?1 AND source_generation=?2 AND record_start=?3");
    select.bind(1, key).bind(2, generation).bind(3, start);
    if (!select.step()) return std::nullopt;
    return OpenRecord{select.column_int64(0),          select.column_text(1),
                      select.column_text(2),           select.column_optional_int64(3),
                      select.column_optional_text(4), select.column_int64(5) == 1};
}

// The bytes of the latest version of (record, end, sha).
std::optional<std::string> latest_version(Connection& db, std::string_view key, std::string_view generation,
                                          int64_t start, int64_t end, std::string_view sha) {
    // The unique key includes the mode, so the same range and hash can be stored more than once,
    // for example as unsealed and then as sealed. The highest id is the latest of them.
    auto select = db.prepare(
        "SELECT raw_bytes FROM capture_record_versions WHERE source_key=?1 AND source_generation=?2 "
        "AND record_start=?3 AND record_end=?4 AND raw_sha256=?5 ORDER BY id DESC LIMIT 1");
    select.bind(1, key).bind(2, generation).bind(3, start).bind(4, end).bind(5, sha);
    if (!select.step()) return std::nullopt;
    return select.column_blob(0).bytes;
}

std::optional<HandRef> hand_by_id(Connection& db, int64_t id) {
    auto select = db.prepare("SELECT id, status, digest FROM hands WHERE id=?1");
    select.bind(1, id);
    if (!select.step()) return std::nullopt;
    return HandRef{select.column_int64(0), select.column_text(1), select.column_text(2)};
}

// A record without a parsed identity gives the same answer as an identity with no stored hand.
std::optional<HandRef> hand_by_identity(Connection& db, const RecordIdentity& parsed) {
    if (!parsed) return std::nullopt;
    auto select = db.prepare("SELECT id, status, digest FROM hands WHERE room=?1 AND hand_id=?2");
    select.bind(1, parsed->first).bind(2, parsed->second);
    if (!select.step()) return std::nullopt;
    return HandRef{select.column_int64(0), select.column_text(1), select.column_text(2)};
}

// A frame cannot claim `external`, `retired` or `closed`; those modes are assigned by the code
// below.
bool mode_of_frame(std::string_view mode) { return mode == "unsealed" || mode == "withdrawn" || mode == "sealed"; }

void validate(const CaptureRevision& frame, const json& context, std::string_view text) {
    // `is_object` comes first because `value` throws on other JSON types. A missing key yields
    // null, which equals no string and so fails the check. The parsed text may be shorter than the
    // observed bytes but must be their beginning, and the expected end and hash come as a pair or
    // not at all.
    const bool valid =
        context.is_object() && context.value("source_key", json()) == frame.source_key &&
        context.value("source_generation", json()) == frame.generation && mode_of_frame(frame.mode) &&
        frame.start >= 0 && !frame.observed.empty() && static_cast<int64_t>(frame.observed.size()) <= MAX_BYTES &&
        std::string_view(frame.observed).starts_with(text) && lower_hex(frame.generation, 32) &&
        frame.expected_end.has_value() == frame.expected_sha256.has_value() &&
        (!frame.expected_end || (*frame.expected_end >= frame.start && lower_hex(*frame.expected_sha256, 64)));
    if (!valid) throw core::ValueError(FRAME_REFUSAL);
}

void validate(const CaptureRetirement& frame, const json& context, std::string_view text) {
    // The context names the current generation while the frame names the one being retired, so the
    // two must differ. No record text may come with it. An expected end must lie past the start by
    // at most MAX_BYTES; unlike in a revision, an end equal to the start is refused.
    const bool valid =
        text.empty() && context.is_object() && context.value("source_key", json()) == frame.source_key &&
        context.value("source_generation", json()) == frame.current_generation &&
        frame.generation != frame.current_generation && lower_hex(frame.generation, 32) &&
        lower_hex(frame.current_generation, 32) && frame.start >= 0 &&
        frame.expected_end.has_value() == frame.expected_sha256.has_value() &&
        (!frame.expected_end || (frame.start < *frame.expected_end && *frame.expected_end <= frame.start + MAX_BYTES &&
                                 lower_hex(*frame.expected_sha256, 64))) &&
        retirement_reason(frame.reason);
    if (!valid) throw core::ValueError(RETIREMENT_REFUSAL);
}

void insert_version(Connection& db, std::string_view key, std::string_view generation, int64_t start, int64_t end,
                    std::string_view sha, std::string_view mode, std::string_view bytes,
                    const std::optional<int64_t>& hand, const std::optional<std::string>& digest, bool owns) {
    // Seeing the same bytes again in the same mode keeps the first row, including the hand, digest
    // and ownership recorded then. Only `capture_open_records` follows later changes to those.
    auto insert = db.prepare(
        "INSERT INTO capture_record_versions(source_key, source_generation, record_start, record_end, raw_sha256, "
        "mode, raw_bytes, hand_row_id, hand_digest, owns_publication) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) "
        "ON CONFLICT(source_key, source_generation, record_start, record_end, raw_sha256, mode) DO NOTHING");
    insert.bind(1, key).bind(2, generation).bind(3, start).bind(4, end).bind(5, sha).bind(6, mode);
    insert.bind_blob(7, bytes).bind(8, hand).bind(9, digest).bind(10, owns ? 1 : 0).run();
}

}  // namespace

// Hashes all observed bytes, not just the part that was parsed as text.
std::string CaptureRevision::sha256() const { return core::sha256_hex(observed); }

// A closed list: `validate` refuses a retirement with any other reason, so a new reason has to be
// added here first.
bool retirement_reason(std::string_view reason) {
    for (const char* known :
         {"file_replaced", "file_truncated", "file_rewritten", "file_prefix_or_suffix_changed",
          "open_record_bytes_changed", "source_selection_changed", "invalid_cursor_state", "legacy_rejection_state"}) {
        if (reason == known) return true;
    }
    return false;
}

// A missing object gives false, but one that exists with another layout makes `present_objects`
// throw.
bool schema_ready(Connection& db) {
    for (bool present : present_objects(db)) {
        if (!present) return false;
    }
    return true;
}

void assert_schema(Connection& db) {
    if (!schema_ready(db)) throw core::ValueError("Capture revision storage is unavailable; reopen Quillmark");
}

void install_schema(Connection& db) {
    if (!db.in_transaction()) throw core::ValueError("Capture revision installation requires a transaction");
    // Checks the objects already there before creating the first one, so an unsupported layout is
    // refused before any DDL runs.
    const auto present = present_objects(db);
    // Follows the order of OBJECTS, because the index can only be created after its table.
    for (std::size_t i = 0; i < OBJECTS.size(); ++i) {
        if (!present[i]) db.exec(OBJECTS[i].ddl);
    }
    assert_schema(db);
}

// Only reads: it throws when the frame conflicts with what is stored, and otherwise returns the
// decisions that `finish` needs.
Admission begin(Connection& db, const CaptureRevision& frame, const json& context, std::string_view text,
                const RecordIdentity& parsed) {
    validate(frame, context, text);
    assert_schema(db);
    Admission out;
    out.previous = read_row(db, frame.source_key, frame.generation, frame.start);
    const std::string sha = frame.sha256();
    const auto& row = out.previous;
    // The same bytes in a new mode are not identical, so sealing an unchanged record still goes
    // through the checks below. An external row matches in any mode, because `finish` leaves it
    // external whatever the frame says.
    out.identical = row && row->end == frame.end() && row->sha256 == sha &&
                    (row->mode == frame.mode || row->mode == "external");
    if (row && !out.identical) {
        // The caller's cursor may lag behind the row. If it expects end 400 while the row is
        // already at 600, the frame passes this step only when the version ending at 400 with that
        // hash is still retained. A frame without an expected pair skips the check.
        const bool expected_is_row = frame.expected_end == row->end && frame.expected_sha256 == row->sha256;
        if (!expected_is_row && frame.expected_end &&
            !latest_version(db, frame.source_key, frame.generation, frame.start, *frame.expected_end,
                            *frame.expected_sha256)) {
            throw core::ValueError(CHANGED_ELSEWHERE);
        }
        // A record may only grow: the bytes of the current row must open the new observation. The
        // hash alone cannot show this for a longer text, so the retained bytes are needed, and
        // their absence is refused as well.
        const auto bytes = latest_version(db, frame.source_key, frame.generation, frame.start, row->end, row->sha256);
        if (!bytes || !std::string_view(frame.observed).starts_with(*bytes)) throw core::ValueError(NOT_AN_APPEND);
    }
    // The cursor remembers a record that has no row, so there is nothing left to check it against.
    if (!row && frame.expected_end) {
        throw core::ValueError("The open capture record no longer matches its durable cursor");
    }
    // Only a changed unsealed frame can be limited; a sealed or withdrawn one may still end a
    // record that has reached the limits.
    if (frame.mode == "unsealed" && row && !out.identical) {
        auto count = db.prepare(
            "SELECT COUNT(*), COALESCE(SUM(length(raw_bytes)), 0) FROM capture_record_versions "
            "WHERE source_key=?1 AND source_generation=?2 AND record_start=?3");
        count.bind(1, frame.source_key).bind(2, frame.generation).bind(3, frame.start);
        count.step();
        // The new bytes count towards the total, so reaching MAX_RETAINED_BYTES exactly is still
        // within the limit, while already having MAX_OBSERVATIONS versions is not. This only sets
        // a flag and does not throw.
        out.limited = count.column_int64(0) >= MAX_OBSERVATIONS ||
                      count.column_int64(1) + static_cast<int64_t>(frame.observed.size()) > MAX_RETAINED_BYTES;
    }
    out.existing = hand_by_identity(db, parsed);
    // An owning row must still point to the hand it published, with the same digest. A deleted
    // hand sets `hand_row_id` to NULL through the foreign key, and that is refused here like a
    // changed digest.
    if (row && row->owns) {
        std::optional<HandRef> hand;
        if (row->hand_row_id) hand = hand_by_id(db, *row->hand_row_id);
        if (!hand || hand->digest != row->hand_digest) throw core::ValueError(NEWER_EVIDENCE);
        // The hand the row points to replaces the one found by identity, so the record stays with
        // the hand it published.
        out.existing = hand;
        out.owns = true;
        out.replace_pending = true;
    } else if (row && row->mode == "external") {
        // Once a row is external, later frames cannot win publication back.
        out.owns = false;
    } else if (!out.existing || out.existing->status != "complete") {
        // Reached when no hand is stored under the identity or the stored one is not complete. A
        // complete hand that this record does not own takes none of these branches.
        out.owns = true;
        if (out.existing) {
            // Each hand gets one publisher: if another record's row already owns this hand, this
            // one gives way.
            auto other = db.prepare(
                "SELECT 1 FROM capture_open_records WHERE hand_row_id=?1 AND owns_publication=1 "
                "AND NOT (source_key=?2 AND source_generation=?3 AND record_start=?4) LIMIT 1");
            other.bind(1, out.existing->id).bind(2, frame.source_key).bind(3, frame.generation).bind(4, frame.start);
            if (other.step()) {
                out.owns = false;
            } else if (out.existing->status == "pending") {
                // Passes a pending hand on after a source reset. A retired row of the same source,
                // in whichever generation, shows that this source published the hand; the matching
                // digest shows that the hand has not changed since, so it may be replaced.
                auto retired = db.prepare(
                    "SELECT 1 FROM capture_open_records WHERE source_key=?1 AND mode='retired' AND hand_row_id=?2 "
                    "AND hand_digest=?3 LIMIT 1");
                retired.bind(1, frame.source_key).bind(2, out.existing->id).bind(3, out.existing->digest);
                out.replace_pending = retired.step();
            }
        }
    }
    // A sealed row accepts only an identical frame. Longer bytes that pass the append check above
    // still end here.
    if (row && row->mode == "sealed" && !out.identical) throw core::ValueError(SEALED_CONFLICT);
    return out;
}

// Call it after the hand has been written: it reads the hand afresh, so the stored digest is the
// one later ownership checks will compare.
json finish(Connection& db, const CaptureRevision& frame, std::string_view mode, const Admission& admission,
            const RecordIdentity& parsed) {
    std::optional<HandRef> hand = hand_by_identity(db, parsed);
    // Falls back to the hand `begin` settled on, for instance when this frame yields no identity.
    if (!hand && admission.existing) hand = hand_by_id(db, admission.existing->id);
    // Sealing ends ownership, so a sealed row no longer takes part in the ownership checks of
    // `begin`.
    const bool owned = admission.owns && hand && mode != "sealed";
    const std::string stored_mode =
        admission.previous && admission.previous->mode == "external" ? "external" : std::string(mode);
    const std::string sha = frame.sha256();
    const std::optional<int64_t> hand_id = hand ? std::optional<int64_t>(hand->id) : std::nullopt;
    const std::optional<std::string> digest = hand ? std::optional<std::string>(hand->digest) : std::nullopt;
    // The version is stored beside the row because later append checks read the row's bytes from
    // there; the row itself holds only their end and hash.
    insert_version(db, frame.source_key, frame.generation, frame.start, frame.end(), sha, stored_mode, frame.observed,
                   hand_id, digest, owned);
    // Replaces everything but the key, so the earlier end, hash and mode survive only in
    // `capture_record_versions`.
    auto upsert = db.prepare(
        "INSERT INTO capture_open_records(source_key, source_generation, record_start, record_end, raw_sha256, mode, "
        "hand_row_id, hand_digest, owns_publication) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9) "
        "ON CONFLICT(source_key, source_generation, record_start) DO UPDATE SET record_end=excluded.record_end, "
        "raw_sha256=excluded.raw_sha256, mode=excluded.mode, hand_row_id=excluded.hand_row_id, "
        "hand_digest=excluded.hand_digest, owns_publication=excluded.owns_publication");
    upsert.bind(1, frame.source_key).bind(2, frame.generation).bind(3, frame.start).bind(4, frame.end());
    upsert.bind(5, sha).bind(6, stored_mode).bind(7, hand_id).bind(8, digest).bind(9, owned ? 1 : 0).run();
    return {{"mode", stored_mode}, {"record_end", frame.end()}, {"raw_sha256", sha}, {"owns_publication", owned}};
}

// The reading half of a retirement. `answered` means that there is nothing left to do, and
// `finish_retirement` then returns without writing.
RetirementAdmission retirement(Connection& db, const CaptureRetirement& frame, const json& context,
                               std::string_view text) {
    validate(frame, context, text);
    assert_schema(db);
    RetirementAdmission out;
    out.row = read_row(db, frame.source_key, frame.generation, frame.start);
    if (!out.row) {
        // Without a row, an expected pair is a conflict; without that pair, the record simply
        // counts as closed.
        if (frame.expected_end) {
            throw core::ValueError("The retiring capture record no longer matches its durable cursor");
        }
        out.mode = "closed";
        out.answered = true;
        return out;
    }
    const OpenRecord& row = *out.row;
    // Without an expected pair the cursor knew no open bytes here; there is
    // nothing to compare.
    if (frame.expected_end && (*frame.expected_end != row.end || *frame.expected_sha256 != row.sha256)) {
        // The row may have moved past the cursor, but only by appending: both versions must be
        // retained and the current bytes must begin with the expected ones.
        const auto expected = latest_version(db, frame.source_key, frame.generation, frame.start,
                                             *frame.expected_end, *frame.expected_sha256);
        const auto current = latest_version(db, frame.source_key, frame.generation, frame.start, row.end, row.sha256);
        if (!expected || !current || !std::string_view(*current).starts_with(*expected)) {
            throw core::ValueError("The retiring capture record no longer extends its durable cursor");
        }
    }
    // These rows have already ended, so repeating a retirement gives the same answer. A sealed row
    // is reported as closed but keeps its stored mode.
    if (row.mode == "retired" || row.mode == "closed" || row.mode == "sealed") {
        out.mode = row.mode == "sealed" ? "closed" : row.mode;
        out.answered = true;
        return out;
    }
    out.mode = row.mode;
    out.owns_publication = row.owns;
    // The digest matters only to an owning row; the hand of any other row may change without
    // blocking the retirement.
    if (row.owns) {
        std::optional<HandRef> hand;
        if (row.hand_row_id) hand = hand_by_id(db, *row.hand_row_id);
        if (!hand || hand->digest != row.hand_digest) {
            throw core::ValueError("The retiring hand has independent newer evidence");
        }
        out.existing = hand;
    }
    return out;
}

void finish_retirement(Connection& db, const CaptureRetirement& frame, const RetirementAdmission& admission) {
    if (admission.answered || !admission.row) return;
    const OpenRecord& row = *admission.row;
    // The bytes are read back because the retirement frame brings none, and the version stored
    // below needs them.
    const auto bytes = latest_version(db, frame.source_key, frame.generation, frame.start, row.end, row.sha256);
    if (!bytes) throw core::ValueError("The retiring capture record has no retained source observation");
    // Only an owning row becomes `retired`, the mode `begin` looks for when it passes on a pending
    // hand. Any other row, an external one included, becomes `closed`.
    const std::string mode = row.owns ? "retired" : "closed";
    std::optional<std::string> digest = row.hand_digest;
    if (row.hand_row_id) {
        // Takes the hand's digest as it is now, since the hand may have been rewritten after
        // `retirement` ran. If the hand is gone, the row's own digest stays.
        if (const auto hand = hand_by_id(db, *row.hand_row_id)) digest = hand->digest;
    }
    // Adds a second version of the same bytes under the new mode, without ownership; the earlier
    // version stays.
    insert_version(db, frame.source_key, frame.generation, frame.start, row.end, row.sha256, mode, *bytes,
                   row.hand_row_id, digest, false);
    auto update = db.prepare(
        "UPDATE capture_open_records SET mode=?4, owns_publication=0, hand_digest=?5 "
        "WHERE source_key=?1 AND source_generation=?2 AND record_start=?3");
    update.bind(1, frame.source_key).bind(2, frame.generation).bind(3, frame.start).bind(4, mode).bind(5, digest);
    update.run();
}

namespace {

// The link must carry the digest the hand has now, so a job that saw an earlier form of the hand
// does not count. DISTINCT folds repeated links from one job to the same hand into one row.
constexpr const char* OPEN_OF_JOB =
    "SELECT DISTINCT r.source_key, r.source_generation, r.record_start, h.id, h.digest "
    "FROM capture_open_records r JOIN hands h ON h.id=r.hand_row_id "
    "JOIN hud_import_hand_links l ON l.job_id=?1 AND l.hand_row_id=h.id AND l.canonical_digest=h.digest "
    "WHERE r.owns_publication=1 AND h.status='complete'";

// `select` is OPEN_OF_JOB with the job bound.
void protect_selected(Connection& db, core::Statement& select, int64_t job_id, const std::optional<RecordKey>& exclude) {
    struct Taken {
        std::string key, generation;
        int64_t start, hand;
        std::string digest;
    };
    // Collects all rows before writing, because the loop below updates `capture_open_records`, the
    // table the SELECT is reading.
    std::vector<Taken> taken;
    while (select.step()) {
        Taken row{select.column_text(0), select.column_text(1), select.column_int64(2), select.column_int64(3),
                  select.column_text(4)};
        // All three parts of the key must match, so another record of the same source is still
        // protected.
        if (exclude && exclude->source_key == row.key && exclude->generation == row.generation &&
            exclude->start == row.start) {
            continue;
        }
        taken.push_back(std::move(row));
    }
    // Ends the read before the updates start and leaves a cached statement ready for its next use.
    select.reset();
    for (const auto& row : taken) {
        // The key includes the job, so several jobs can confirm one record, while a repeat by the
        // same job keeps its first confirmation.
        auto confirm = db.prepare(
            "INSERT INTO capture_record_confirmations(source_key, source_generation, record_start, job_id, "
            "hand_row_id, canonical_digest) VALUES (?1,?2,?3,?4,?5,?6) ON CONFLICT DO NOTHING");
        confirm.bind(1, row.key).bind(2, row.generation).bind(3, row.start).bind(4, job_id).bind(5, row.hand);
        confirm.bind(6, row.digest).run();
        // The row keeps its hand but gives up ownership. From then on `begin` takes its external
        // branch, and `finish` keeps this mode.
        auto update = db.prepare(
            "UPDATE capture_open_records SET mode='external', owns_publication=0, hand_digest=?4 "
            "WHERE source_key=?1 AND source_generation=?2 AND record_start=?3");
        update.bind(1, row.key).bind(2, row.generation).bind(3, row.start).bind(4, row.digest).run();
    }
}

}  // namespace

void protect_external(Connection& db, int64_t job_id, const std::optional<RecordKey>& exclude) {
    // Without the tables there are no open records to protect, so this returns quietly; an
    // unsupported layout still throws.
    if (!schema_ready(db)) return;
    auto select = db.prepare(OPEN_OF_JOB);
    select.bind(1, job_id);
    protect_selected(db, select, job_id, exclude);
}

// The same work for callers with a statement cache. The layout check is remembered together with
// the schema cookie: a result stored at cookie 41 is reused until DDL moves the cookie, say to 42,
// and then the check runs again.
void protect_external(statement_cache::StatementCache& sql, int64_t job_id) {
    int64_t schema = -1;
    {
        auto cookie = sql.use("PRAGMA schema_version");
        if (cookie->step()) schema = cookie->column_int64(0);
    }
    constexpr std::string_view KEY = "capture_revisions_ready";
    bool ready = false;
    if (const auto* known = sql.remembered(KEY); known != nullptr && known->schema == schema) {
        ready = known->value;
    } else {
        ready = schema_ready(sql.db());
        // A negative result is remembered too, so a store without these tables is not checked
        // again until its schema changes.
        sql.remember(KEY, {schema, ready});
    }
    if (!ready) return;
    auto select = sql.use(OPEN_OF_JOB);
    select->bind(1, job_id);
    protect_selected(sql.db(), *select, job_id, std::nullopt);
}

}  // namespace qm::capture_revisions
