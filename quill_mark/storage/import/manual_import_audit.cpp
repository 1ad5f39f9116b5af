// Manual imports after the fact: start-up recovery of sessions another
// process left working, the pause of a restored candidate, the audit of
// every stored session against its chunks, ranges, seal and jobs, and the
// paged rejected ranges read on a report snapshot.

#include <array>
#include <set>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/storage/import/manual_import_session.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/database.hpp"

namespace qm::manual_imports {

using core::ValueError;
using detail::integer;
using detail::lower_hex;
using detail::run;
using detail::TABLE_SQL;
using detail::TABLES;
using detail::Session;
using nlohmann::json;

namespace {

// Stands in as the single message whenever details_of cannot show a stored error list, together
// with details_truncated = true and a null hand id.
constexpr const char* UNAVAILABLE = "Stored rejection details are unavailable. The original uploaded bytes are retained.";

// `where` is spliced into the SQL as it stands, so it must be fixed text that starts with a space.
// The ids are gathered in full before returning, so callers can load and save session rows without
// this select still open on the table.
std::vector<std::string> session_ids(core::Connection& db, const char* where = "") {
    auto select = db.prepare(std::string("SELECT id FROM manual_import_sessions") + where + " ORDER BY rowid");
    std::vector<std::string> ids;
    while (select.step()) ids.push_back(select.column_text(0));
    return ids;
}

// True when the four tables are legitimately absent (legacy allowed and an
// old schema); otherwise they must be exactly the four with their texts.
bool legacy_absent(core::Connection& db, bool allow_legacy_absent) {
    // In GLOB the underscore is a literal character, and `?*` asks for at least one character
    // after the prefix. The query is not limited to tables, so a stray index or trigger named this
    // way also raises the count and fails the check below.
    auto select = db.prepare("SELECT name, type, sql FROM sqlite_master WHERE name GLOB 'manual_import?*'");
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> found;
    while (select.step()) found[select.column_text(0)] = {select.column_text(1), select.column_optional_text(2)};
    // Only a database with none of these objects can pass as legacy. A partial set goes on to the
    // strict check and fails there.
    if (found.empty() && allow_legacy_absent) {
        const auto version = db.query_text("SELECT value FROM meta WHERE key = 'schema_version'");
        int64_t schema = 0;
        try {
            // A missing version row counts as 0 and so as an old schema.
            schema = version ? std::stoll(*version) : 0;
        } catch (const std::exception&) {
            // A version that cannot be read becomes a number far above 27, so the absent tables
            // are reported as an error and not excused as legacy.
            schema = 1 << 30;
        }
        if (schema <= 27) return true;
    }
    // An equal count here, with every expected name found in the loop below, means there are no
    // missing objects and no extra ones.
    if (found.size() != TABLES.size()) throw ValueError("Manual import storage is missing or has an unexpected layout");
    for (size_t i = 0; i < TABLES.size(); ++i) {
        const auto entry = found.find(std::string(TABLES[i]));
        if (entry == found.end()) throw ValueError("Manual import storage is missing or has an unexpected layout");
        // An object without stored SQL is refused before its text is used. The texts are compared
        // through the layout helpers, not byte for byte.
        if (entry->second.first != "table" || !entry->second.second ||
            !layout::same_blanks(layout::kept_form(*entry->second.second), TABLE_SQL[i])) {
            throw ValueError("Manual import storage has an unexpected layout");
        }
    }
    return false;
}

// Pauses one session left working, with its error; saved without a command.
void pause_left_working(core::Connection& db, Session& s, const char* code, const char* message) {
    s["state"] = "paused";
    s["requested_action"] = nullptr;
    s["error"] = {{"code", code}, {"message", message}, {"retryable", true}};
    // release works on the session object alone, so it has to run before save for its effect to
    // reach the stored row.
    detail::release(s);
    detail::save(db, s, false);
}

// Every audit check below ends here, so the first mismatch stops the whole audit with a
// ValueError.
[[noreturn]] void audit_failure(const char* message) { throw ValueError(message); }

// Rebuilds the session's figures from its rows and compares them with what the session claims:
// first the chunks, then the ranges, then the seal over those ranges, and last the jobs. It reads
// chunk lengths and the form of their digests but does not hash the chunk bytes.
void audit_session(core::Connection& db, const std::string& id, const Check& check) {
    run(check);
    const Session s = detail::load(db, id);
    const int64_t total = s["total_bytes"];
    {
        auto chunks = db.prepare(
            "SELECT offset, length(data), sha256 FROM manual_import_chunks WHERE session_id = ?1 ORDER BY offset");
        chunks.bind(1, id);
        // The offset at which the next chunk must start. Chunks of 10 and 5 bytes must sit at 0
        // and 10, leaving 15; a second chunk at 12 (a gap) or at 8 (an overlap) fails the same
        // test.
        int64_t next = 0;
        while (chunks.step()) {
            run(check);
            if (chunks.column_int64(0) != next) audit_failure("Manual upload metadata has a chunk gap");
            const int64_t length = chunks.column_int64(1);
            if (length < 1 || length > CHUNK_BYTES || chunks.column_type(2) != core::ColumnType::Text ||
                !lower_hex(chunks.column_text(2), 64)) {
                audit_failure("Manual upload metadata has a chunk gap");
            }
            next += length;
        }
        // A chunk missing from the end leaves no gap between the others, so only this total
        // reveals it.
        if (next != s["uploaded_bytes"].get<int64_t>()) {
            audit_failure("Manual uploaded-byte count differs from its retained chunks");
        }
    }
    // Filled during the same pass that checks the ranges, in ordinal order, so that the seal's
    // index_sha256 can be compared without reading the rows again.
    import_framing::IndexDigest index;
    // Serves both as the ordinal expected next and, after the loop, as the record count.
    int64_t ranges = 0;
    {
        auto select = db.prepare(
            "SELECT ordinal, start, end, sha256, adapter FROM manual_import_ranges WHERE session_id = ?1 "
            "ORDER BY ordinal");
        select.bind(1, id);
        while (select.step()) {
            run(check);
            const import_framing::RecordSpan span{select.column_int64(0), select.column_int64(1),
                                                  select.column_int64(2), select.column_text(3),
                                                  select.column_text(4)};
            // Ordinals must run 0, 1, 2 without a hole. `end` is exclusive, so a range may end
            // exactly at `total` but must hold at least one byte.
            if (span.ordinal != ranges || span.start < 0 || span.end <= span.start || span.end > total ||
                span.end - span.start > MAX_RECORD_BYTES ||
                (span.adapter != "canonical_json" && span.adapter != "pokerstars_english_draw") ||
                !lower_hex(span.sha256, 64)) {
                audit_failure("Invalid retained manual record range");
            }
            index.add(span);
            ++ranges;
        }
    }
    const std::string index_digest = index.finish_hex();
    const json& seal = s["_seal"];
    // An unsealed session has no promised index to compare with, so its ranges have only been
    // checked one by one.
    if (!seal.is_null()) {
        static const std::set<std::string> fields = {"version",          "source_bytes",       "source_sha256",
                                                     "adapter",          "container",          "selection_fingerprint",
                                                     "record_count",     "index_sha256",       "max_record_bytes",
                                                     "max_metadata_bytes"};
        // The right size together with every listed name present means exactly these keys; an
        // unknown extra key fails too.
        bool ok = seal.is_object() && seal.size() == fields.size();
        for (const auto& field : fields) ok = ok && seal.contains(field);
        static const std::set<std::string> containers = {"single", "array", "hands", "canonical_bundle",
                                                         "pokerstars_text"};
        // The order of this chain matters. A false `ok` stops it before seal[...] reads a key that
        // may be absent, which is undefined on a const json, and the type tests on selection and
        // container come before the calls that rely on them. The index_token comparison then ties
        // the session to the seal as a whole.
        ok = ok && seal["version"] == 1 && seal["source_bytes"] == total && seal["source_sha256"] == s["source_sha256"] &&
             seal["record_count"] == ranges && ranges >= 1 && seal["index_sha256"] == index_digest &&
             seal["max_record_bytes"] == MAX_RECORD_BYTES && seal["max_metadata_bytes"] == MAX_RECORD_BYTES &&
             s["selection"].is_object() && seal["container"].is_string() &&
             containers.count(seal["container"].get<std::string>()) == 1 &&
             seal["selection_fingerprint"] == import_sources::selection_fingerprint(s["selection"]) &&
             seal["adapter"] == s["selection"]["format"] &&
             s["index_token"] == core::sha256_hex(core::canonical_json(seal)) &&
             s["progress"]["records_total"] == ranges;
        if (!ok) audit_failure("Manual preflight seal differs from its durable source/index");
    }
    // The cursor and counters: every first job of the session, retries aside.
    const int64_t done = s["progress"]["records_done"];
    // A job without an intent row has a NULL origin and counts as a first job. A retry is bound to
    // the same ordinal as its parent, so counting it would break the distinct count and add its
    // results to the counters twice.
    auto jobs = db.prepare(
        "SELECT COUNT(*), COUNT(DISTINCT b.ordinal), COALESCE(MIN(b.ordinal), 0), COALESCE(MAX(b.ordinal), -1), "
        "COALESCE(SUM(i.imported), 0), COALESCE(SUM(i.duplicates), 0), COALESCE(SUM(i.pending), 0), "
        "COALESCE(SUM(i.invalid), 0) FROM manual_import_job_sources b JOIN imports i ON i.id = b.job_id "
        "LEFT JOIN import_job_intents t ON t.job_id = b.job_id "
        "WHERE b.session_id = ?1 AND (t.origin IS NULL OR t.origin <> 'retry')");
    jobs.bind(1, id);
    // An aggregate without GROUP BY yields exactly one row even when no job matches, so the result
    // of step needs no test.
    jobs.step();
    const json& counters = s["counters"];
    // Count, distinct count, minimum and maximum together prove that the ordinals are exactly 0 to
    // done - 1. With done = 3 they must be 3, 3, 0 and 2; with done = 0 the COALESCE defaults give
    // 0, 0, 0 and -1, which pass as well.
    if (jobs.column_int64(0) != done || jobs.column_int64(1) != done || jobs.column_int64(2) != 0 ||
        jobs.column_int64(3) != done - 1 || jobs.column_int64(4) != counters["imported"].get<int64_t>() ||
        jobs.column_int64(5) != counters["duplicates"].get<int64_t>() ||
        jobs.column_int64(6) != counters["pending"].get<int64_t>() ||
        jobs.column_int64(7) != counters["invalid"].get<int64_t>()) {
        audit_failure("Manual cursor/counters differ from committed import jobs");
    }
}

// The text with control characters, C1 controls and surrogates blanked,
// cut to `limit` characters, and whether it was cut.
std::pair<std::string, bool> cleaned_cut(const std::string& text, size_t limit) {
    // Decoding first makes `limit` count code points and not bytes, so a cut cannot split a
    // multi-byte character.
    const auto decoded = core::decode_utf8(text);
    if (!decoded) throw ValueError("Stored rejection text is not UTF-8");
    std::string out;
    size_t n = 0;
    for (char32_t c : *decoded) {
        // The cut is reported only when one more character really exists: with a limit of 160, a
        // text of exactly 160 characters returns false and one of 161 returns its first 160 with
        // true.
        if (n++ == limit) return {out, true};
        // Tabs and line breaks are below 32 and turn into spaces too. Each character is replaced
        // by one space, so the length in characters stays the same.
        if (c < 32 || (c >= 127 && c <= 159) || (c >= 0xD800 && c <= 0xDFFF)) c = U' ';
        core::append_utf8(out, c);
    }
    return {out, false};
}

// Turns one job's stored error list into display fields. It is all or nothing: if any of the first
// five entries cannot be read, the whole result is the unavailable form, so one damaged row does
// not fail the page.
json details_of(const std::optional<std::string>& stored) {
    const json unavailable = {{"hand_id", nullptr},
                              {"hand_id_truncated", false},
                              {"messages", json::array({UNAVAILABLE})},
                              {"details_truncated", true}};
    // The query in rejections fetches at most one byte more than the limit, so a longer list
    // arrives just over the size and is refused here instead of being parsed as cut-off JSON.
    if (!stored || stored->size() > REJECTION_JSON_BYTES || !core::is_utf8(*stored)) return unavailable;
    try {
        const json list = core::parse_strict_json(*stored);
        if (!list.is_array() || list.empty()) return unavailable;
        json messages = json::array();
        // Set when entries beyond the fifth are left out, and later when a message is cut. A
        // shortened hand id is reported by its own flag.
        bool truncated = list.size() > 5;
        json hand_id = nullptr;
        bool hand_cut = false;
        for (size_t i = 0; i < std::min<size_t>(list.size(), 5); ++i) {
            const json& entry = list[i];
            std::string message;
            if (entry.is_string()) {
                message = entry.get<std::string>();
            } else if (entry.is_object() && entry.contains("message") && entry["message"].is_string()) {
                message = entry["message"].get<std::string>();
                // The first non-empty hand id wins, and only from an entry that also has a text
                // message; ids in later entries are ignored.
                if (hand_id.is_null() && entry.contains("hand_id") && entry["hand_id"].is_string() &&
                    !entry["hand_id"].get_ref<const std::string&>().empty()) {
                    auto [text, cut] = cleaned_cut(entry["hand_id"].get<std::string>(), 160);
                    hand_id = text;
                    hand_cut = cut;
                }
            }
            // Also catches entries of any other shape, since they leave the message empty.
            if (message.empty()) return unavailable;
            auto [text, cut] = cleaned_cut(message, 1000);
            truncated = truncated || cut;
            messages.push_back(text);
        }
        return {{"hand_id", hand_id},
                {"hand_id_truncated", hand_cut},
                {"messages", messages},
                {"details_truncated", truncated}};
    } catch (const std::exception&) {
        return unavailable;
    }
}

}  // namespace

// Pauses sessions marked working whose owner differs from this store's, and returns how many. The
// epoch is copied under the lock first, because the command that makes the changes is given it.
json recover(database::Database& store) {
    int64_t paused = 0;
    std::string epoch;
    {
        std::lock_guard guard(store.lock);
        store.assert_available();
        epoch = store.database_epoch;
    }
    const std::string owner = detail::owner_of(store);
    detail::command(store, epoch, [&] {
        auto& db = *store.db;
        for (const auto& id : session_ids(db, " WHERE json_extract(data, '$.state') = 'working'")) {
            Session s = detail::load(db, id);
            // The JSON filter only picks candidates; the loaded session decides. A session owned
            // by this store is left alone.
            if (s["state"] != "working" || s["_owner"] == owner) continue;
            pause_left_working(db, s, "interrupted", RECOVERED);
            ++paused;
        }
    });
    return {{"paused", paused}};
}

// Unlike recover, this compares no owner: every session still marked working is paused. It changes
// rows in the caller's open transaction and neither commits nor rolls back.
void pause_restored(core::Connection& db) {
    // Comes before the transaction test, so an old database without these tables passes with
    // nothing to do.
    if (legacy_absent(db, true)) return;
    if (!db.in_transaction()) throw ValueError("Restored manual imports require the candidate transaction");
    for (const auto& id : session_ids(db, " WHERE json_extract(data, '$.state') = 'working'")) {
        Session s = detail::load(db, id);
        if (s["state"] != "working") continue;
        pause_left_working(db, s, "restored", "The database was restored. Review this import before resuming.");
    }
}

// Checks each session by itself first, then every job binding across the tables. Nothing is
// written.
void audit_metadata(core::Connection& db, const Check& check, bool allow_legacy_absent) {
    if (legacy_absent(db, allow_legacy_absent)) return;
    for (const auto& id : session_ids(db)) audit_session(db, id, check);
    // Every binding (retries included) against its range, source, session
    // and the review its job's ownership names.
    auto bindings = db.prepare(
        "SELECT b.job_id, r.session_id IS NOT NULL AND r.start = b.start AND r.end = b.end "
        "AND r.sha256 = b.range_sha256 AND b.source_sha256 = b.range_sha256 "
        "AND p.source_digest IS b.source_sha256 AND s.id IS NOT NULL, "
        "json_extract(s.data, '$.source_sha256') IS b.full_sha256, "
        "o.job_id IS NOT NULL AND v.kind IS 'input' AND v.target IS b.full_sha256 "
        "FROM manual_import_job_sources b "
        "LEFT JOIN manual_import_ranges r ON r.session_id = b.session_id AND r.ordinal = b.ordinal "
        "LEFT JOIN import_source_provenance p ON p.job_id = b.job_id "
        "LEFT JOIN manual_import_sessions s ON s.id = b.session_id "
        "LEFT JOIN hud_import_ownership o ON o.job_id = b.job_id "
        "LEFT JOIN hud_source_reviews v ON v.id = o.source_review_id ORDER BY b.job_id");
    // The LEFT JOINs keep a binding whose range, session, provenance or review row is missing, so
    // it turns up here with a false column instead of dropping out of the result.
    while (bindings.step()) {
        run(check);
        if (bindings.column_int64(1) != 1 || bindings.column_int64(2) != 1) {
            audit_failure("Manual import job/range association is invalid");
        }
        // The review must target the hash of the whole upload, not that of the job's own range.
        if (bindings.column_int64(3) != 1) audit_failure("Manual import ownership does not name its whole sealed source");
    }
}

// Lists jobs with invalid records, one item per job and not per hand. Retries are not filtered
// out, so one ordinal can appear more than once. A row that fails its checks throws and no page is
// returned, while unreadable error text only changes that item's messages.
json rejections(core::Connection& db, const json& id, const json& limit, const json& offset, const Check& check) {
    const std::string key = detail::session_id(id);
    const int64_t n = integer(limit, 1, REJECTION_PAGE);
    const int64_t skip = integer(offset, 0, SAFE);
    run(check);
    const Session s = detail::load(db, key);
    const int64_t done = s["progress"]["records_done"];
    const int64_t total_bytes = s["total_bytes"];
    // Uses the same filter as the page query but no limit, so an offset past the end gives an
    // empty page with the right total.
    auto count = db.prepare(
        "SELECT COUNT(*) FROM manual_import_job_sources b JOIN imports i ON i.id = b.job_id "
        "WHERE b.session_id = ?1 AND i.invalid > 0");
    count.bind(1, key);
    count.step();
    const int64_t total = count.column_int64(0);
    // The errors are cast to BLOB so that substr counts bytes and the size fetched is bounded.
    // Start and end are part of the range join, so a range that no longer agrees gives a NULL
    // hash, refused below. Ordering by ordinal and then job id fixes the order of jobs that share
    // an ordinal.
    auto page = db.prepare(
        "SELECT b.job_id, b.ordinal, b.start, b.end, b.range_sha256, b.full_sha256, r.sha256, "
        "CAST(substr(CAST(i.errors AS BLOB), 1, ?4) AS BLOB) "
        "FROM manual_import_job_sources b JOIN imports i ON i.id = b.job_id "
        "LEFT JOIN manual_import_ranges r ON r.session_id = b.session_id AND r.ordinal = b.ordinal "
        "AND r.start = b.start AND r.end = b.end "
        "WHERE b.session_id = ?1 AND i.invalid > 0 ORDER BY b.ordinal, b.job_id LIMIT ?2 OFFSET ?3");
    page.bind(1, key).bind(2, n).bind(3, skip).bind(4, static_cast<int64_t>(REJECTION_JSON_BYTES + 1));
    json items = json::array();
    while (page.step()) {
        run(check);
        const int64_t job = page.column_int64(0);
        const int64_t ordinal = page.column_int64(1);
        const int64_t start = page.column_int64(2);
        const int64_t end = page.column_int64(3);
        // A rejected record must lie behind the cursor: with 3 records done, only ordinals 0 to 2
        // are accepted.
        if (job < 1 || ordinal < 0 || ordinal > done - 1 || start < 0 || end < start + 1 || end > total_bytes) {
            throw ValueError("Invalid manual import integer");
        }
        // A NULL full hash compares unequal to the session's hash, so it is refused like a wrong
        // one.
        if (page.column_optional_text(5) != s["source_sha256"].get<std::string>() || page.column_is_null(6) ||
            page.column_text(6) != page.column_text(4)) {
            throw ValueError("The retained rejection source range could not be verified");
        }
        const std::optional<std::string> stored =
            page.column_is_null(7) ? std::nullopt : std::optional<std::string>(page.column_blob(7).bytes);
        json item = {{"job_id", job}, {"ordinal", ordinal}, {"start", start}, {"end", end}};
        item.update(details_of(stored));
        items.push_back(std::move(item));
    }
    return {{"id", key},
            {"revision", s.revision},
            {"progress_revision", s.progress_revision},
            {"source_sha256", s["source_sha256"]},
            {"total_bytes", total_bytes},
            {"records_done", done},
            {"total", total},
            {"limit", n},
            {"offset", skip},
            {"items", std::move(items)}};
}

}  // namespace qm::manual_imports
