/*
 * Keeps each resumable import as one JSON body in manual_import_sessions and its uploaded bytes as
 * rows in manual_import_chunks. The usual path is create, append until the byte counts meet,
 * request_seal, request_preflight, then start, while control pauses, resumes or cancels along the
 * way. Commands that change a session hold the store lock, open one transaction, load and check
 * the whole row, alter the body, and save it only if neither revision counter moved. The seal,
 * preflight and import commands just mark the session as working; through check_lease, the holder
 * of a lease learns that a later command has taken it away.
 */
#include "quill_mark/storage/import/manual_imports.hpp"

#include <algorithm>
#include <array>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/import_framing.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "quill_mark/storage/import/manual_import_session.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/database.hpp"

namespace qm::manual_imports {

using nlohmann::json;
using core::ValueError;

namespace {

// The JSON library keeps signed and unsigned integers apart, so both forms are handled. An
// unsigned value is compared with high before it is cast, because 2^63 + 5 read as int64_t would
// turn negative. This needs high to be zero or more. Floats such as 3.0, booleans and null fail
// the first test.
bool in_range(const json& value, int64_t low, int64_t high) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        return n <= static_cast<uint64_t>(high) && static_cast<int64_t>(n) >= low;
    }
    const auto n = value.get<int64_t>();
    return n >= low && n <= high;
}

}  // namespace

namespace detail {

// Uppercase digits are refused, so equal IDs and digests are also equal as plain strings, which
// the comparisons further down depend on. Null returns false, so callers that allow null have to
// test for it first.
bool lower_hex(const json& value, size_t size) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}


// The range check comes first, so the conversion to int64_t cannot wrap or truncate.
int64_t integer(const json& value, int64_t low, int64_t high) {
    if (!in_range(value, low, high)) throw ValueError("Invalid manual import integer");
    return value.get<int64_t>();
}

// The limit counts UTF-8 characters, not bytes. Continuation bytes (10xxxxxx) fail the first test
// and leave count alone, so the cut falls just before the first character over the limit and does
// not split one. With "aéb" and limit 2, the loop stops at b, byte 3, and returns "aé".
std::string cut(const std::string& text, size_t limit) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == limit) return text.substr(0, i);
    }
    return text;
}

}  // namespace detail

using detail::integer;
using detail::lower_hex;
using detail::TABLE_SQL;
using detail::TABLES;

namespace {


// load accepts a stored body only with exactly these keys, and create has to write them all.
// Adding or removing a key therefore makes rows written earlier fail to load unless they are
// migrated.
constexpr std::array<const char*, 20> BODY_KEYS = {
    "filename", "total_bytes", "uploaded_bytes", "source_sha256", "selection", "framing_version", "index_token",
    "purpose",  "state",       "phase",          "requested_action", "progress", "counters", "error",
    "_owner",   "_lease",      "_created_epoch", "_review",  "_seal",  "_reset_index"};
// The same names without the underscore fields, which keeps the owner, lease, review and seal data
// out of what public_view returns.
constexpr std::array<const char*, 14> PUBLIC_KEYS = {
    "filename", "total_bytes", "uploaded_bytes", "source_sha256", "selection", "framing_version", "index_token",
    "purpose",  "state",       "phase",          "requested_action", "progress", "counters", "error"};
// The last three are the terminal states. They are spelled out again in terminal() and in the SQL
// count in create, so a new end state has to be added in all three places.
constexpr std::array<const char*, 7> STATES = {"uploading", "working", "ready", "paused",
                                               "completed", "cancelled", "failed"};
constexpr std::array<const char*, 4> PHASES = {"upload", "seal", "preflight", "import"};

[[noreturn]] void invalid(const char* message) { throw ValueError(message); }

template <size_t N>
bool one_of(const json& value, const std::array<const char*, N>& names) {
    return value.is_string() &&
           std::any_of(names.begin(), names.end(), [&](const char* name) { return value == name; });
}

// Counts the bytes that are not UTF-8 continuation bytes, so "é", stored as C3 A9, adds one. It
// does not check that the text is well formed.
size_t characters(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

bool clean_filename(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    // Encoding is checked before counting, since characters() gives a meaningful number only for
    // valid UTF-8.
    if (!core::is_utf8(text)) return false;
    const size_t n = characters(text);
    if (n < 1 || n > 1000) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Rejects ASCII control characters and DEL. Bytes of multi-byte characters are 128 or
        // higher, so they pass.
        return b < 32 || b == 127;
    });
}

bool has_exactly(const json& value, std::initializer_list<const char*> keys) {
    // With equal sizes and every listed key present, no extra key can exist, provided the caller
    // lists each key once.
    if (!value.is_object() || value.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return value.contains(key); });
}

// The selection a manual import accepts: a version-1 history format, chosen
// explicitly.
json manual_selection(const json& value) {
    const json normalized = import_sources::normalize_selection(value);
    if (normalized.is_null()) invalid("Choose an installed history format explicitly for a resumable manual import");
    if (normalized["format"] == import_sources::NATIVE_FORMAT) {
        invalid(
            "Native draw archives use the file or paste import with explicit context; resumable native uploads are "
            "not installed");
    }
    // The normalized form is what gets stored and compared. check_body demands that a stored
    // selection is already in this form, and start compares against it directly.
    return normalized;
}

// Runs at the end of load, after the key set is known to be complete; reading a missing key
// through a const json is undefined. save does not run it, so each transition must leave a body
// that passes here, or the next load refuses the session.
void check_body(const detail::Session& s) {
    const json& b = s.body;
    integer(s.revision, 1, SAFE);
    integer(s.progress_revision, 0, SAFE);
    const int64_t total = integer(b["total_bytes"], 1, MAX_FILE_BYTES);
    integer(b["uploaded_bytes"], 0, total);
    const json& progress = b["progress"];
    const json& counters = b["counters"];
    if (!has_exactly(progress, {"checked_bytes", "committed_bytes", "records_total", "records_done"}) ||
        !has_exactly(counters, {"imported", "duplicates", "pending", "invalid"})) {
        invalid("Invalid manual progress counters");
    }
    integer(progress["checked_bytes"], 0, total);
    integer(progress["committed_bytes"], 0, total);
    const int64_t done = integer(progress["records_done"], 0, SAFE);
    // The lower bound is done, not 0, so a total of 4 with 5 records done is refused. Null means
    // the total is not known yet.
    if (!progress["records_total"].is_null()) integer(progress["records_total"], done, SAFE);
    for (const char* key : {"imported", "duplicates", "pending", "invalid"}) integer(counters[key], 0, SAFE);
    if (!clean_filename(b["filename"])) invalid("Invalid manual filename");
    for (const char* key : {"source_sha256", "index_token"}) {
        if (!b[key].is_null() && !lower_hex(b[key], 64)) invalid("Invalid manual import SHA256");
    }
    if (!b["selection"].is_null() && manual_selection(b["selection"]) != b["selection"]) {
        invalid("Invalid manual import state");
    }
    const json& purpose = b["purpose"];
    const json& action = b["requested_action"];
    // Equal bounds in in_range demand the integer VERSION itself; a plain json comparison would
    // also accept a float of the same value.
    if (!(b["framing_version"].is_null() || in_range(b["framing_version"], VERSION, VERSION)) ||
        !(purpose.is_null() || purpose == "unknown" || purpose == "reference" || purpose == "own_history") ||
        !(action.is_null() || action == "pause" || action == "cancel") || !b["_reset_index"].is_boolean()) {
        invalid("Invalid manual import state");
    }
    if (!lower_hex(b["_created_epoch"], 32) || !(b["_owner"].is_null() || lower_hex(b["_owner"], 32)) ||
        !(b["_lease"].is_null() || lower_hex(b["_lease"], 32))) {
        invalid("Invalid manual import ID");
    }
    // Owner and lease are set together and cleared together, as release does. A row with only one
    // of them is refused.
    if (b["_owner"].is_null() != b["_lease"].is_null()) invalid("Invalid manual worker lease");
    if (done > 0 && progress["records_total"].is_null()) invalid("Manual record progress has no sealed total");
    const json& error = b["error"];
    if (!error.is_null()) {
        if (!has_exactly(error, {"code", "message", "retryable"}) || !error["code"].is_string() ||
            !error["message"].is_string() || characters(error["message"].get_ref<const std::string&>()) > 2000 ||
            !error["retryable"].is_boolean()) {
            invalid("Invalid manual error metadata");
        }
    }
    if (!b["_seal"].is_null() && !b["_seal"].is_object()) invalid("Manual import metadata is invalid");
    // The result is not used, so the body keeps the ticket as it was stored.
    hud_ownership::normalize_ticket(b["_review"]);
}

void same_source(const detail::Session& s, const json& digest) {
    if (!lower_hex(digest, 64)) invalid("Invalid manual import SHA256");
    // Before a seal the stored digest is null, which equals no hex string, so an unsealed session
    // also ends in this conflict.
    if (s["source_sha256"] != digest) throw ManualImportConflict("The sealed source changed. Reload this manual import");
}

void check_version(const detail::Session& s, const json& expected) {
    // Stops a caller that acts on an old view. Only a save made as a command raises revision, so
    // appended chunks do not make it stale: after create it is 1, after three new chunks it is
    // still 1, and request_seal with 1 then moves it to 2.
    if (integer(expected, 1, SAFE) != s.revision) throw ManualImportConflict(CHANGED);
}

bool terminal(std::string_view state) { return state == "completed" || state == "cancelled" || state == "failed"; }

json receipt(int64_t offset, int64_t bytes, const std::string& sha256) {
    return {{"offset", offset}, {"bytes", bytes}, {"sha256", sha256}};
}

// A user command on one session: load, the revision check, `body`, then a
// save that raises `revision`; returns the public view.
json user_command(database::Database& store, const std::string& key, const json& expected_revision,
                  const json& expected_epoch,
                  const std::function<void(core::Connection&, detail::Session&, const std::string& owner)>& body);

// A transition that clears the stop request and the error and releases the
// lease.
void enter(detail::Session& s, const std::string& state, const std::string& phase) {
    s["state"] = state;
    s["phase"] = phase;
    s["requested_action"] = nullptr;
    s["error"] = nullptr;
    // This leaves a working session without an owner. effective_state still reports that as
    // working, not as interrupted.
    detail::release(s);
}

}  // namespace

namespace detail {

// The current review of the sealed source, or ManualImportReviewRequired.
void review_current(core::Connection& db, const Session& s, const Check& check) {
    const json& ticket = s["_review"];
    // Without a ticket or a sealed digest there is nothing to resolve, so the caller is told to
    // review instead of getting a lookup error.
    if (ticket.is_null() || !s["source_sha256"].is_string()) throw ManualImportReviewRequired();
    json resolved;
    try {
        resolved = hud_ownership::resolve_ticket(db, ticket, "input", s["source_sha256"], check);
    } catch (const hud_eligibility::HudOwnershipConflict&) {
        // An ownership conflict is turned into the same exception as a missing review, so callers
        // handle one outcome. Other errors pass through unchanged.
        throw ManualImportReviewRequired();
    }
    // The ticket must still be enabled and must resolve to the purpose stored beside it. start
    // writes both in one transaction, so code that changes one has to change the other.
    if (resolved.is_null() || resolved["enabled"] != true || resolved["purpose"] != s["purpose"]) {
        throw ManualImportReviewRequired();
    }
}

std::string session_id(const json& id) {
    if (!lower_hex(id, 32)) invalid("Invalid manual import ID");
    return id.get<std::string>();
}

Session load(core::Connection& db, const std::string& id) {
    auto select = db.prepare("SELECT revision, progress_revision, data FROM manual_import_sessions WHERE id = ?1");
    select.bind(1, id);
    if (!select.step()) invalid("Manual import was not found");
    Session s;
    s.id = id;
    // SQLite can hold text or null in an integer column and would quietly convert it on reading,
    // so the stored type is checked before the value is trusted as a counter.
    if (select.column_type(0) != core::ColumnType::Integer || select.column_type(1) != core::ColumnType::Integer) {
        invalid("Invalid manual import integer");
    }
    s.revision = select.column_int64(0);
    s.progress_revision = select.column_int64(1);
    if (select.column_type(2) != core::ColumnType::Text) invalid("Manual import metadata is invalid");
    const std::string data = select.column_text(2);
    if (characters(data) > MAX_BODY_CHARS) invalid("Manual import metadata is invalid");
    try {
        s.body = core::parse_strict_json(data);
    } catch (const ValueError&) {
        invalid("Manual import metadata is invalid");
    }
    // The order matters: the state and phase lookups, and everything in check_body, rely on the
    // key test having passed. Equal size plus all keys present also rules out unknown keys.
    if (!s.body.is_object() || s.body.size() != BODY_KEYS.size() ||
        !std::all_of(BODY_KEYS.begin(), BODY_KEYS.end(), [&](const char* key) { return s.body.contains(key); }) ||
        !one_of(s.body["state"], STATES) || !one_of(s.body["phase"], PHASES)) {
        invalid("Manual import metadata is invalid");
    }
    check_body(s);
    return s;
}

// Writes the body only if the row still has both counters that were loaded. From revision 3 and
// progress 7, a command writes 4 and 8, while any other save writes 3 and 8. progress_revision
// thus moves on every save, and revision only on commands.
void save(core::Connection& db, Session& s, bool command) {
    const int64_t revision = s.revision + (command ? 1 : 0);
    const int64_t progress = s.progress_revision + 1;
    if (revision > SAFE || progress > SAFE) invalid("Invalid manual import integer");
    const std::string data = core::canonical_json(s.body);
    if (characters(data) > MAX_BODY_CHARS) invalid("Manual import metadata is invalid");
    auto update = db.prepare(
        "UPDATE manual_import_sessions SET revision = ?1, progress_revision = ?2, data = ?3 "
        "WHERE id = ?4 AND revision = ?5 AND progress_revision = ?6");
    update.bind(1, revision).bind(2, progress).bind(3, data).bind(4, s.id).bind(5, s.revision).bind(6,
                                                                                                  s.progress_revision);
    update.run();
    // No row matched, so the session is gone or someone else saved it first. Inside command the
    // exception rolls the whole transaction back.
    if (db.changes() != 1) throw ManualImportConflict(CHANGED);
    // Updated only after the write succeeded, so the same Session can be viewed or saved again
    // with the counters now in the row.
    s.revision = revision;
    s.progress_revision = progress;
}

std::string effective_state(const Session& s, const std::string& owner) {
    const std::string& state = s["state"].get_ref<const std::string&>();
    // Work left behind by another owner, for instance one from before a restart, reads as paused
    // without the row being touched. A null owner is not treated this way, since the work was
    // requested but not yet claimed.
    if (state == "working" && s["_owner"].is_string() && s["_owner"] != owner) return "paused";
    return state;
}

json public_view(const Session& s, const std::string& owner) {
    json view = json::object();
    for (const char* key : PUBLIC_KEYS) view[key] = s.body.at(key);
    view["id"] = s.id;
    view["revision"] = s.revision;
    view["progress_revision"] = s.progress_revision;
    // The two differ only for interrupted work. The view then shows a retryable error in place of
    // any stored one, while the row keeps its own state and error until a command changes them.
    if (effective_state(s, owner) != view["state"]) {
        view["state"] = "paused";
        view["error"] = {{"code", "interrupted"}, {"message", RESTARTED}, {"retryable", true}};
    }
    return view;
}

void release(Session& s) {
    s["_owner"] = nullptr;
    s["_lease"] = nullptr;
}

void check_lease(const Session& s, const std::string& owner, const std::string& lease) {
    // All three must match. Pausing or cancelling changes the state and clears the lease; if the
    // session is resumed afterwards the state is working again, but the old lease no longer
    // matches, so an earlier holder stays shut out.
    if (s["state"] != "working" || s["_lease"] != lease || s["_owner"] != owner) {
        throw ManualImportInterrupted(NOT_CURRENT);
    }
}

namespace {

// The store's import transaction block (commit when `body` returns,
// rollback and the write counter put back when it fails), begun IMMEDIATE;
// a command writes a few rows, so its journals stay where SQLite puts them.
void in_command(database::Database& store, const std::function<void()>& body) {
    // SQLite does not nest BEGIN, and joining an outer transaction would leave the commit to
    // someone else.
    if (store.db->in_transaction()) invalid("Finish the current transaction before changing a manual import");
    const int64_t revision = store.revision;
    // IMMEDIATE takes the write lock at once, so no other connection can write between the load,
    // the revision check and the save.
    store.db->exec("BEGIN IMMEDIATE");
    try {
        body();
        store.db->exec("COMMIT");
    } catch (...) {
        try {
            if (store.db->in_transaction()) store.db->exec("ROLLBACK");
        } catch (const core::SqliteError&) {
            // The transaction may already be gone; the original failure matters.
        }
        // ROLLBACK restores the database but not this counter in memory, so it is put back by
        // hand.
        store.revision = revision;
        throw;
    }
}

}  // namespace

// The lock is held from the availability check to the commit, so the epoch that was checked is the
// one the transaction runs under. An expected_epoch that is not a string goes on as nullopt
// instead of being converted.
void command(database::Database& store, const json& expected_epoch, const std::function<void()>& body) {
    std::lock_guard guard(store.lock);
    store.assert_available();
    store.assert_epoch(expected_epoch.is_string() ? std::optional<std::string>(expected_epoch.get<std::string>())
                                                  : std::nullopt,
                       true);
    in_command(store, body);
}

void command(database::Database& store, const std::string& epoch, const std::function<void()>& body) {
    std::lock_guard guard(store.lock);
    store.assert_available();
    store.assert_epoch(epoch, true);
    in_command(store, body);
}

std::string owner_of(database::Database& store) { return store.manual_import_owner(); }

}  // namespace detail

using detail::Session;

namespace {

json user_command(database::Database& store, const std::string& key, const json& expected_revision,
                  const json& expected_epoch,
                  const std::function<void(core::Connection&, Session&, const std::string& owner)>& body) {
    json view;
    detail::command(store, expected_epoch, [&] {
        auto& db = *store.db;
        const std::string owner = detail::owner_of(store);
        Session s = detail::load(db, key);
        // The check comes before body, so a stale caller changes nothing. If body throws, save is
        // skipped and the transaction rolls back.
        check_version(s, expected_revision);
        body(db, s, owner);
        detail::save(db, s, true);
        // Built after save, so the returned revision is the one the next command has to send.
        view = detail::public_view(s, owner);
    });
    return view;
}

}  // namespace

json limits() {
    return {{"max_file_bytes", MAX_FILE_BYTES}, {"chunk_bytes", CHUNK_BYTES},
            {"max_sessions", MAX_ACTIVE},       {"max_record_bytes", MAX_RECORD_BYTES},
            {"max_metadata_bytes", import_framing::MAX_METADATA_BYTES}, {"max_retained_bytes", nullptr}};
}

// ---- Storage -----------------------------------------------------------------------------

void assert_layout(core::Connection& db, int64_t schema) {
    const auto entries = layout::catalogue_entries(db, {TABLES.begin(), TABLES.end()});
    // The tables must be all there or all absent, and absence is accepted only below schema 28.
    // With none present, schema 27 passes and 28 throws; with only some present, both throw.
    if ((!entries.empty() && entries.size() < TABLES.size()) || (schema >= 28 && entries.size() < TABLES.size())) {
        invalid("Manual import storage is missing or has an unexpected layout; preserve the database");
    }
    for (size_t i = 0; i < TABLES.size(); ++i) {
        const auto entry = entries.find(TABLES[i]);
        if (entry == entries.end()) continue;
        // TABLES and TABLE_SQL are matched by index, so they must stay in the same order. The
        // stored definition is compared as text, not by its columns, so rewording TABLE_SQL can
        // make existing databases fail this check.
        if (entry->second.type != "table" || !entry->second.sql ||
            !layout::same_blanks(layout::kept_form(*entry->second.sql), TABLE_SQL[i])) {
            invalid("Manual import storage has an unexpected layout; preserve the database");
        }
    }
}

void install_schema(core::Connection& db, int64_t schema) {
    // The tables are created one by one; the caller's transaction is what lets a failure part way
    // undo the earlier ones.
    if (!db.in_transaction()) invalid("Manual import installation requires the migration transaction");
    assert_layout(db, schema);
    for (size_t i = 0; i < TABLES.size(); ++i) {
        if (!layout::catalogue_entry(db, TABLES[i])) db.exec(TABLE_SQL[i]);
    }
}

json counts(core::Connection& db) {
    // SUM over no rows is NULL, hence the COALESCE to 0. The aggregate returns one row even for
    // empty tables, so the step result needs no test.
    auto select = db.prepare(
        "SELECT (SELECT COUNT(*) FROM manual_import_sessions), COUNT(*), COALESCE(SUM(length(data)), 0) "
        "FROM manual_import_chunks");
    select.step();
    return {{"manual_import_sessions", select.column_int64(0)},
            {"manual_import_chunks", select.column_int64(1)},
            {"manual_import_raw_bytes", select.column_int64(2)}};
}

// ---- Request commands ----------------------------------------------------------------------

json create(database::Database& store, const json& id, const json& filename, const json& total_bytes,
            const json& expected_epoch) {
    const std::string key = detail::session_id(id);
    const int64_t total = integer(total_bytes, 1, MAX_FILE_BYTES);
    if (!clean_filename(filename)) invalid("Provide a filename up to 1000 characters without control characters");
    json view;
    detail::command(store, expected_epoch, [&] {
        auto& db = *store.db;
        const std::string owner = detail::owner_of(store);
        auto exists = db.prepare("SELECT 1 FROM manual_import_sessions WHERE id = ?1");
        // Repeating a request with the same ID, filename and size returns the existing session
        // unchanged, so a client that lost the answer can retry. This comes before the limit
        // check, so a retry still works when no further session may be opened.
        if (exists.bind(1, key).step()) {
            const Session s = detail::load(db, key);
            if (s["filename"] != filename || s["total_bytes"] != total) {
                throw ManualImportConflict("This request ID already identifies a different file");
            }
            view = detail::public_view(s, owner);
            return;
        }
        // Paused and ready sessions count as unfinished too, so pausing one does not make room for
        // another.
        const int64_t unfinished =
            db.query_int64(
                  "SELECT COUNT(*) FROM manual_import_sessions WHERE json_extract(data, '$.state') NOT IN "
                  "('completed', 'cancelled', 'failed')")
                .value_or(0);
        if (unfinished >= MAX_ACTIVE) {
            invalid("Finish or cancel an unfinished manual import; at most 8 unfinished sessions are supported");
        }
        Session s;
        s.id = key;
        s.revision = 1;
        s.progress_revision = 0;
        // Every name in BODY_KEYS has to appear here with a value check_body accepts, otherwise
        // the new session could be inserted but not loaded again.
        s.body = {{"filename", filename},
                  {"total_bytes", total},
                  {"uploaded_bytes", 0},
                  {"source_sha256", nullptr},
                  {"selection", nullptr},
                  {"framing_version", nullptr},
                  {"index_token", nullptr},
                  {"purpose", nullptr},
                  {"state", "uploading"},
                  {"phase", "upload"},
                  {"requested_action", nullptr},
                  {"progress", {{"checked_bytes", 0}, {"committed_bytes", 0}, {"records_total", nullptr},
                                {"records_done", 0}}},
                  {"counters", {{"imported", 0}, {"duplicates", 0}, {"pending", 0}, {"invalid", 0}}},
                  {"error", nullptr},
                  {"_owner", nullptr},
                  {"_lease", nullptr},
                  {"_created_epoch", store.database_epoch},
                  {"_review", nullptr},
                  {"_seal", nullptr},
                  {"_reset_index", false}};
        // The literal 1 and 0 must agree with the counters set on s above, because the returned
        // view reads those and the first save compares against the row.
        auto insert = db.prepare(
            "INSERT INTO manual_import_sessions(id, revision, progress_revision, data) VALUES (?1, 1, 0, ?2)");
        insert.bind(1, key).bind(2, core::canonical_json(s.body)).run();
        view = detail::public_view(s, owner);
    });
    return view;
}

json append(database::Database& store, const json& id, const json& expected_revision, const json& offset,
            const json& sha256, std::string_view data, const json& expected_epoch) {
    const std::string key = detail::session_id(id);
    const int64_t at = integer(offset, 0, SAFE);
    if (!lower_hex(sha256, 64)) invalid("Invalid manual import SHA256");
    // The size tests come first, so empty or oversized data is refused without hashing it. All of
    // this happens before the store lock is taken.
    if (data.empty() || static_cast<int64_t>(data.size()) > CHUNK_BYTES || core::sha256_hex(data) != sha256) {
        invalid("Upload chunk bytes do not match their bounded SHA256");
    }
    const auto length = static_cast<int64_t>(data.size());
    json out;
    detail::command(store, expected_epoch, [&] {
        auto& db = *store.db;
        const std::string owner = detail::owner_of(store);
        Session s = detail::load(db, key);
        // A stored chunk at this offset is looked for before the revision and state checks. A
        // client that resends a chunk after losing the reply thus gets its receipt with replayed
        // true, even if the session has since been sealed.
        auto stored = db.prepare("SELECT sha256, data FROM manual_import_chunks WHERE session_id = ?1 AND offset = ?2");
        if (stored.bind(1, key).bind(2, at).step()) {
            // The bytes themselves are compared as well as the digest, so a receipt is given only
            // when the stored data is really what was sent.
            if (stored.column_text(0) != sha256 || stored.column_type(1) != core::ColumnType::Blob ||
                stored.column_blob(1).bytes != data) {
                throw ManualImportConflict("A different chunk already occupies this exact offset");
            }
            out = {{"job", detail::public_view(s, owner)}, {"receipt", receipt(at, length, sha256)}, {"replayed", true}};
            return;
        }
        check_version(s, expected_revision);
        const int64_t uploaded = s["uploaded_bytes"].get<int64_t>();
        // New chunks must start exactly where the last one ended, which keeps the upload free of
        // gaps and overlaps. With 200 of 250 bytes uploaded, 50 bytes at 200 are accepted and 100
        // are refused, as 300 passes the total. Because at equals uploaded by then, the sum stays
        // small enough not to overflow.
        if (s["state"] != "uploading" || at != uploaded || at + length > s["total_bytes"].get<int64_t>()) {
            throw ManualImportConflict("Upload only the next exact offset in the current uploading session");
        }
        auto insert =
            db.prepare("INSERT INTO manual_import_chunks(session_id, offset, sha256, data) VALUES (?1, ?2, ?3, ?4)");
        insert.bind(1, key).bind(2, at).bind(3, sha256.get<std::string>()).bind_blob(4, data).run();
        s["uploaded_bytes"] = uploaded + length;
        // Saved as progress, not as a command, so the client can send the next chunk with the same
        // expected revision.
        detail::save(db, s, false);
        out = {{"job", detail::public_view(s, owner)}, {"receipt", receipt(at, length, sha256)}, {"replayed", false}};
    });
    return out;
}

json get(database::Database& store, const json& id) {
    const std::string key = detail::session_id(id);
    std::lock_guard guard(store.lock);
    store.assert_available();
    return detail::public_view(detail::load(*store.db, key), detail::owner_of(store));
}

json listing(database::Database& store, const json& limit, const json& offset) {
    const int64_t n = integer(limit, 1, 20);
    const int64_t skip = integer(offset, 0, SAFE);
    std::lock_guard guard(store.lock);
    store.assert_available();
    auto& db = *store.db;
    const std::string owner = detail::owner_of(store);
    // The savepoint lets the total, the page of IDs and each load read the same state of the
    // database.
    return core::with_savepoint(db, "manual_list_", [&] {
        const int64_t total = db.query_int64("SELECT COUNT(*) FROM manual_import_sessions").value_or(0);
        auto select = db.prepare("SELECT id FROM manual_import_sessions ORDER BY rowid DESC LIMIT ?1 OFFSET ?2");
        select.bind(1, n).bind(2, skip);
        // The IDs are gathered first and each row then goes through load, so listed sessions get
        // the same checks as a single get.
        std::vector<std::string> ids;
        while (select.step()) ids.push_back(select.column_text(0));
        json jobs = json::array();
        for (const auto& key : ids) jobs.push_back(detail::public_view(detail::load(db, key), owner));
        return json{{"limits", limits()}, {"jobs", std::move(jobs)}, {"total", total}};
    });
}

json chunks(database::Database& store, const json& id, const json& offset, const json& limit) {
    const std::string key = detail::session_id(id);
    const int64_t from = integer(offset, 0, SAFE);
    const int64_t n = integer(limit, 1, 64);
    std::lock_guard guard(store.lock);
    store.assert_available();
    auto& db = *store.db;
    return core::with_savepoint(db, "manual_chunks_", [&] {
        const Session s = detail::load(db, key);
        auto select = db.prepare(
            "SELECT offset, length(data), sha256 FROM manual_import_chunks WHERE session_id = ?1 AND offset >= ?2 "
            "ORDER BY offset LIMIT ?3");
        select.bind(1, key).bind(2, from).bind(3, n);
        json receipts = json::array();
        const int64_t uploaded = s["uploaded_bytes"].get<int64_t>();
        // Starting at uploaded makes an empty page return a null next_offset. With three 100-byte
        // chunks and limit 2, end becomes 200, below 300, so next_offset is 200; the next page
        // ends at 300 and returns null.
        int64_t end = uploaded;
        while (select.step()) {
            receipts.push_back(receipt(select.column_int64(0), select.column_int64(1), select.column_text(2)));
            end = select.column_int64(0) + select.column_int64(1);
        }
        return json{{"id", key},
                    {"revision", s.revision},
                    {"progress_revision", s.progress_revision},
                    {"receipts", std::move(receipts)},
                    {"next_offset", end < uploaded ? json(end) : json(nullptr)}};
    });
}

json request_seal(database::Database& store, const json& id, const json& expected_revision, const json& expected_epoch) {
    return user_command(store, detail::session_id(id), expected_revision, expected_epoch,
                        [&](core::Connection&, Session& s, const std::string&) {
                            if (s["state"] != "uploading" || s["uploaded_bytes"] != s["total_bytes"]) {
                                throw ManualImportConflict("Upload the complete file before sealing it");
                            }
                            enter(s, "working", "seal");
                            // enter leaves progress alone, so the checked count is set back here
                            // for the pass over the whole file.
                            s["progress"]["checked_bytes"] = 0;
                        });
}

json request_preflight(database::Database& store, const json& id, const json& expected_revision, const json& source_sha256,
                       const json& selection, const json& expected_epoch) {
    const std::string key = detail::session_id(id);
    // The selection is checked before the lock and transaction are taken, so a bad one costs no
    // database work.
    const json chosen = manual_selection(selection);
    return user_command(store, key, expected_revision, expected_epoch,
                        [&](core::Connection&, Session& s, const std::string& owner) {
                            same_source(s, source_sha256);
                            const std::string state = detail::effective_state(s, owner);
                            const json& phase = s["phase"];
                            // A finished seal or preflight can be followed by a new preflight, for
                            // example with another selection. Because state is the effective one,
                            // a preflight cut off by a restart counts as paused and can be run
                            // again.
                            const bool allowed = (state == "ready" && (phase == "seal" || phase == "preflight")) ||
                                                 (state == "paused" && phase == "preflight");
                            // Once a record is done, choosing a new selection would no longer fit
                            // the work already counted, so preflight is closed from then on.
                            if (!allowed || s["progress"]["records_done"] != 0) {
                                throw ManualImportConflict("Preflight requires an unprocessed sealed source");
                            }
                            s["selection"] = chosen;
                            // Drops the results of the previous preflight. start wants a matching
                            // index_token and a _seal that is not null, so an import cannot begin
                            // until both have been set again.
                            s["index_token"] = nullptr;
                            s["framing_version"] = nullptr;
                            s["_seal"] = nullptr;
                            s["_reset_index"] = true;
                            s["progress"]["checked_bytes"] = 0;
                            s["progress"]["records_total"] = nullptr;
                            enter(s, "working", "preflight");
                        });
}

json start(database::Database& store, const json& id, const json& expected_revision, const json& source_sha256,
           const json& index_token, const json& selection, const json& purpose, const json& expected_policy_revision,
           const json& expected_epoch) {
    const std::string key = detail::session_id(id);
    const json chosen = manual_selection(selection);
    if (!lower_hex(index_token, 64)) invalid("Invalid manual import SHA256");
    return user_command(
        store, key, expected_revision, expected_epoch, [&](core::Connection& db, Session& s, const std::string& owner) {
            same_source(s, source_sha256);
            const std::string state = detail::effective_state(s, owner);
            // Besides a first start after preflight, this lets a paused or interrupted import
            // start again with a fresh review, where control's resume needs the old review to be
            // still valid.
            if (!(state == "ready" && s["phase"] == "preflight") && !(state == "paused" && s["phase"] == "import")) {
                throw ManualImportConflict("Finish the complete source preflight before starting imports");
            }
            // The caller must name the same selection and index the preflight ended with. A null
            // index_token fails as well, since the argument is known to be hex.
            if (s["selection"] != chosen || s["index_token"] != index_token || s["_seal"].is_null()) {
                throw ManualImportConflict("Selection or preflight index changed. Check the source again");
            }
            const json resolved = hud_ownership::resolve_input_sources(
                db, json::array({s["source_sha256"]}), purpose, expected_policy_revision, database::now(),
                [&store] { store.assert_available(); });
            // One digest was passed in, so the first ticket is the one for this source. Ticket and
            // purpose are stored together because review_current compares them on resume.
            s["_review"] = resolved["tickets"][0]["hud_source"];
            s["purpose"] = purpose;
            enter(s, "working", "import");
        });
}

json control(database::Database& store, const json& id, const json& expected_revision, const json& action,
             const json& expected_epoch) {
    const std::string key = detail::session_id(id);
    if (action != "pause" && action != "resume" && action != "cancel") invalid("Choose pause, resume or cancel");
    return user_command(
        store, key, expected_revision, expected_epoch, [&](core::Connection& db, Session& s, const std::string& owner) {
            // Using the effective state lets interrupted work, still stored as working, be resumed
            // like a paused session.
            const std::string state = detail::effective_state(s, owner);
            if (terminal(state)) throw ManualImportConflict("This manual import is already terminal");
            if (action == "resume") {
                if (state != "paused") throw ManualImportConflict("Only a paused manual import can resume");
                // Only the import phase depends on an ownership review. Paused uploads, seals and
                // preflights may resume without one, as start has not stored a ticket for them
                // yet.
                if (s["phase"] == "import") detail::review_current(db, s, [&store] { store.assert_available(); });
                // The phase stays as it was and decides the state: a paused upload returns to
                // uploading, a paused seal to working. Progress is kept, since enter does not
                // touch it.
                enter(s, s["phase"] == "upload" ? "uploading" : "working", s["phase"].get<std::string>());
            } else {
                // The stop keeps its phase and its last error.
                s["state"] = action == "pause" ? "paused" : "cancelled";
                s["requested_action"] = nullptr;
                // Clearing the lease is what stops work in progress: the holder's next check_lease
                // throws ManualImportInterrupted.
                detail::release(s);
            }
        });
}

}  // namespace qm::manual_imports
