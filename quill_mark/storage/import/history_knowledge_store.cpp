/*
 * Keeps one terminal knowledge row for a stored hand and refuses to work with it when it disagrees
 * with the hand's canonical text, raw text or validation. A write needs an open transaction and a
 * hand that is already stored: it checks the layout, then upserts the record found inside the
 * validation. A read checks the layout, the hashes and the record's own shape before returning it.
 * The audits go further and validate each hand again from its raw text, one range of ids after
 * another or on several connections at once. Failures are raised, except that read_knowledge turns
 * most of them into an invalid record.
 */
#include "quill_mark/storage/import/history_knowledge_store.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <optional>
#include <set>
#include <vector>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/hybrid_engine.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"

namespace qm::history_knowledge_store {

namespace {

using core::Connection;
using nlohmann::json;
using statement_cache::StatementCache;

[[noreturn]] void fail(std::string_view message) {
    throw HistoryKnowledgeError(std::string(message));
}

// Every read: check first; a database error lets a cancellation win, then
// reports the storage as unavailable.
template <typename F>
auto guarded_read(const layout::Check& check, F&& read) -> decltype(read()) {
    layout::run_check(check);
    try {
        return read();
    } catch (const core::SqliteError&) {
        layout::run_check(check);
        fail("Terminal source knowledge storage is unavailable; preserve this database");
    }
}

// Strict reading of stored JSON with this storage's own messages.
json read_stored_json(std::string_view text) {
    // Only these two parser errors get this storage's wording; any other parse error leaves with
    // its own type and message.
    try {
        return core::parse_strict_json(text);
    } catch (const core::JsonDuplicateField&) {
        fail("Duplicate terminal knowledge JSON field");
    } catch (const core::JsonNonFinite&) {
        fail("Nonfinite terminal knowledge JSON");
    }
}

// Drops top-level members whose name starts with an underscore, so that a hand in memory can be
// compared with its stored canonical text. Nested members keep such names, and a value that is not
// an object comes back unchanged.
json hand_without_private(const json& hand) {
    json copy = json::object();
    if (!hand.is_object()) return hand;
    for (const auto& [key, value] : hand.items()) {
        if (!key.empty() && key[0] == '_') continue;
        copy[key] = value;
    }
    return copy;
}

// Compares the SQL text SQLite keeps for the table and the trigger with the two DDL constants. If
// either one is missing the answer is false, the same as for a differing text.
bool layout_matches(StatementCache& cache, const layout::Check& check) {
    auto kept = [&](std::string_view type, std::string_view name) {
        return guarded_read(check, [&]() -> std::optional<std::string> {
            auto select = cache.use("SELECT sql FROM main.sqlite_master WHERE type = ?1 AND name = ?2");
            select->bind(1, type).bind(2, name);
            if (!select->step()) return std::nullopt;
            return select->column_optional_text(0);
        });
    };
    auto table = kept("table", TABLE);
    auto trigger = kept("trigger", TRIGGER);
    return table && trigger && layout::same_stripped(*table, TABLE_DDL, true) &&
           layout::same_stripped(*trigger, TRIGGER_DDL, true);
}

void assert_layout(StatementCache& cache, const layout::Check& check) {
    if (!layout_matches(cache, check)) fail(UNSUPPORTED_LAYOUT);
}

// The same, skipped while the schema cookie still has the value under which
// the layout was last verified on this connection: any change to a table or
// trigger changes the cookie.
void assert_layout(StatementCache& cache, const layout::Check& check, std::optional<int64_t>& verified_cookie) {
    // Reading the cookie is one small query, while the full check reads and compares two schema
    // texts.
    int64_t cookie = guarded_read(check, [&] {
        auto select = cache.use("PRAGMA schema_version");
        select->step();
        return select->column_int64(0);
    });
    // An empty optional never equals a cookie, so the first call always makes the full check.
    if (verified_cookie == cookie) return;
    assert_layout(cache, check);
    // Reached only when the full check did not throw, so a failed check leaves the old value and
    // the next call checks again.
    verified_cookie = cookie;
}

// Requires the stored type to be integer as well as the value: a real 1.0 or a text "1" is
// refused.
bool is_version_one(const core::SqlValue& value) {
    return std::holds_alternative<int64_t>(value) && std::get<int64_t>(value) == KNOWLEDGE_VERSION;
}

const std::set<std::string>& record_keys() {
    static const std::set<std::string> keys = {"basis", "errors", "observations", "schema_version", "status"};
    return keys;
}

// The presentation check of a knowledge record against its hand.
void check_record(const json& hand, const json& record) {
    // Object keys are unique, so an equal count together with every key being known means exactly
    // this set of keys, none missing and none extra.
    bool shaped = record.is_object() && record.size() == record_keys().size();
    if (shaped) {
        for (const auto& [key, value] : record.items()) {
            if (record_keys().count(key) == 0) shaped = false;
        }
    }
    // The members are looked up only once the keys are known to exist, because operator[] on a
    // const json object must not be given a missing key.
    if (shaped) {
        const json& version = record["schema_version"];
        const json& status = record["status"];
        const json& errors = record["errors"];
        shaped = version.is_number_integer() && version.get<int64_t>() == 1 && status.is_string() &&
                 (status == "valid" || status == "invalid") && errors.is_array() &&
                 std::all_of(errors.begin(), errors.end(),
                             [](const json& e) { return e.is_string() && !e.get_ref<const std::string&>().empty(); });
    }
    if (!shaped) fail("Stored terminal source knowledge is malformed");
    const json& basis = record["basis"];
    if (!basis.is_string() || (basis != "none" && basis != "pokerstars_summary" && basis != "canonical_terminal") ||
        !record["observations"].is_array()) {
        fail("Stored terminal source knowledge has an unsupported basis or observations");
    }
    // The stored status is not taken at its word. The observations are normalised against the hand
    // again, the result is derived from them and the recorded errors, and the whole record must
    // equal that result in canonical text. A record that says "valid" while the derived one says
    // "invalid" is refused here, and so are observations that were not stored in normalised form.
    json envelope = {{"schema_version", 1}, {"basis", basis}, {"observations", record["observations"]}};
    auto normalised = history_knowledge::normalize_terminal_observations(hand, envelope);
    std::vector<std::string> errors;
    for (const auto& e : record["errors"]) errors.push_back(e.get<std::string>());
    auto expected = history_knowledge::to_json(history_knowledge::knowledge_result(&normalised, errors));
    if (core::canonical_json(expected) != core::canonical_json(record)) {
        fail("Stored terminal source knowledge status does not match its observations");
    }
}

// Returns a reference into `validation`, so that must outlive the result. When there is no
// knowledge the reference is to a static null, which check_record then refuses as malformed
// because it is not an object.
const json& knowledge_of(const json& validation) {
    static const json missing;
    if (!validation.is_object()) return missing;
    auto found = validation.find("history_knowledge");
    return found == validation.end() ? missing : *found;
}

// The current record of a stored hand, every failure raised.
// A retained hand's stored knowledge, checked against its canonical hand
// and validation, with both as they were read.
struct StoredKnowledge {
    json hand, validation, record;
};

// A hand's stored texts and knowledge row; nullopt without a knowledge row.
struct KnowledgeRow {
    // The optional fields stand for columns that may be NULL; an empty one never equals a digest,
    // so such a row fails bound_to_bytes.
    std::string canonical, digest, raw_text;
    core::SqlValue validation;
    core::SqlValue version;
    std::optional<std::string> canonical_digest, raw_sha256, data;
};

std::optional<KnowledgeRow> read_row(StatementCache& cache, int64_t row_id, const layout::Check& check) {
    return guarded_read(check, [&]() -> std::optional<KnowledgeRow> {
        auto select = cache.use(
            "SELECT h.canonical, h.digest, h.raw_text, h.validation, k.knowledge_version, k.canonical_digest, "
            "k.raw_sha256, k.data, k.hand_row_id FROM hands AS h LEFT JOIN hand_history_knowledge AS k "
            "ON k.hand_row_id = h.id WHERE h.id = ?1");
        select->bind(1, row_id);
        // The left join returns a line even for a hand without knowledge, with NULL in the joined
        // columns. Testing the joined row id tells that case from a knowledge row whose other
        // columns are NULL. An unknown hand id also ends here.
        if (!select->step() || select->column_is_null(8)) return std::nullopt;
        return KnowledgeRow{select->column_text(0),          select->column_text(1),
                            select->column_text(2),          select->column_value(3),
                            select->column_value(4),         select->column_optional_text(5),
                            select->column_optional_text(6), select->column_optional_text(7)};
    });
}

// The knowledge row is of this version and bound to the hand's bytes.
bool bound_to_bytes(const KnowledgeRow& row) {
    // Both hashes are computed again from the stored texts. The canonical text must hash to the
    // hand's own digest and the knowledge row must name that digest, so a change to either text or
    // to either stored digest breaks the binding.
    return is_version_one(row.version) && core::sha256_hex(row.canonical) == row.digest &&
           row.canonical_digest == row.digest && row.raw_sha256 == core::sha256_hex(row.raw_text);
}

StoredKnowledge read_stored(StatementCache& cache, int64_t row_id, const layout::Check& check) {
    assert_layout(cache, check);
    // The order matters for the message: a missing row, then unbound bytes, and only then the
    // content of the JSON. Nothing is parsed before the hashes agree.
    const auto row = read_row(cache, row_id, check);
    if (!row) fail("Terminal source knowledge is unavailable for this retained hand");
    if (!bound_to_bytes(*row)) fail("Terminal source knowledge does not match the retained canonical and raw bytes");
    json hand = read_stored_json(row->canonical);
    json validation = read_stored_json(validation_storage::decode_text(row->validation));
    json record = read_stored_json(row->data.value_or(""));
    check_record(hand, record);
    // The same record is stored twice, in the knowledge row and inside the validation, and the two
    // copies must stay equal.
    if (knowledge_of(validation) != record) fail("Terminal source knowledge does not match the retained validation");
    layout::run_check(check);
    return {std::move(hand), std::move(validation), std::move(record)};
}

json read_current(StatementCache& cache, int64_t row_id, const layout::Check& check) {
    return read_stored(cache, row_id, check).record;
}

json upsert_record(StatementCache& cache, int64_t row_id, const json& hand, std::string_view digest,
                   std::string_view raw_sha256, const json& validation, const layout::Check& check);

json write_with(StatementCache& cache, std::optional<int64_t>& verified_cookie, int64_t row_id, const json& hand,
                std::string_view digest, std::string_view raw_text, const json& validation,
                const layout::Check& check, const core::SqlValue* stored_validation = nullptr) {
    // The stored row is compared first and the knowledge written afterwards; one transaction keeps
    // both steps on the same state and lets the caller undo a write that fails later.
    if (!cache.db().in_transaction()) throw core::ValueError("Terminal knowledge writing requires a transaction");
    assert_layout(cache, check, verified_cookie);
    struct Row {
        std::string canonical, digest, raw_text;
        core::SqlValue validation;
        core::SqlValue version;
    };
    auto row = guarded_read(check, [&]() -> std::optional<Row> {
        auto select = cache.use(
            "SELECT h.canonical, h.digest, h.raw_text, h.validation, k.knowledge_version FROM hands AS h "
            "LEFT JOIN hand_history_knowledge AS k ON k.hand_row_id = h.id WHERE h.id = ?1");
        select->bind(1, row_id);
        if (!select->step()) return std::nullopt;
        return Row{select->column_text(0), select->column_text(1), select->column_text(2), select->column_value(3),
                   select->column_value(4)};
    });
    // A NULL version means there is no knowledge row yet, so the write goes on and inserts one. A
    // row of another version is refused instead of being overwritten.
    if (row && !std::holds_alternative<std::nullptr_t>(row->version) && !is_version_one(row->version)) {
        fail(UNSUPPORTED_VERSION);
    }
    constexpr std::string_view unbound = "Terminal knowledge must use the retained canonical digest and original source";
    // The caller's digest must match the stored digest and also the hash of the stored canonical
    // text, since a stored digest could itself be out of step with its text.
    if (!row || row->digest != digest || row->raw_text != raw_text || core::sha256_hex(row->canonical) != digest) {
        fail(unbound);
    }
    // Texts the caller knows byte for byte are compared as bytes; anything
    // else is read back.
    const bool same_hand = row->canonical == canonical_identity::stable_canonical(hand) ||
                           read_stored_json(row->canonical) == hand_without_private(hand);
    // With `stored_validation` the comparison is on the stored value itself, type included, and a
    // difference is final: there is no second attempt by parsing. Without it the stored text is
    // decoded and compared as JSON, so spacing and key order do not matter.
    const bool same_validation =
        stored_validation != nullptr
            ? row->validation == *stored_validation
            : read_stored_json(validation_storage::decode_text(row->validation)) == validation;
    if (!same_hand || !same_validation) fail(unbound);
    // The raw text was just shown to equal the stored one, so its hash describes the retained
    // source.
    return upsert_record(cache, row_id, hand, digest, core::sha256_hex(raw_text), validation, check);
}

json upsert_record(StatementCache& cache, int64_t row_id, const json& hand, std::string_view digest,
                   std::string_view raw_sha256, const json& validation, const layout::Check& check) {
    // The record comes from the validation and is not passed separately, which keeps the two
    // stored copies equal. It is checked against the hand before any SQL runs.
    const json& record = knowledge_of(validation);
    check_record(hand, record);
    {
        // The WHERE clause turns a repeated write of identical values into no update at all. IS
        // NOT is used in place of <> because it also counts NULL against a value as a difference,
        // where <> would give NULL and skip the update.
        auto upsert = cache.use(
            "INSERT INTO hand_history_knowledge (hand_row_id, knowledge_version, canonical_digest, raw_sha256, data) "
            "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(hand_row_id) DO UPDATE SET "
            "knowledge_version = excluded.knowledge_version, canonical_digest = excluded.canonical_digest, "
            "raw_sha256 = excluded.raw_sha256, data = excluded.data "
            "WHERE knowledge_version IS NOT excluded.knowledge_version "
            "OR canonical_digest IS NOT excluded.canonical_digest OR raw_sha256 IS NOT excluded.raw_sha256 "
            "OR data IS NOT excluded.data");
        upsert->bind(1, row_id)
            .bind(2, KNOWLEDGE_VERSION)
            .bind(3, digest)
            .bind(4, raw_sha256)
            .bind(5, core::canonical_json(record))
            .run();
    }
    // A cancellation raised here comes after the upsert, so the row stays changed until the caller
    // rolls back.
    layout::run_check(check);
    return record;
}

}  // namespace

// Creates the table and its trigger together, or checks them when either is already there. A table
// without its trigger, or the reverse, therefore fails the check and is not completed.
void install_schema(Connection& db) {
    if (!db.in_transaction()) throw core::ValueError("Terminal knowledge installation requires a transaction");
    if (layout::catalogue_entry(db, TABLE) || layout::catalogue_entry(db, TRIGGER)) {
        assert_schema(db);
        return;
    }
    db.exec(TABLE_DDL);
    db.exec(TRIGGER_DDL);
}

namespace {

// The type test is needed beside the value test: in SQL a real 1.0 equals 1, and a NULL compared
// with <> gives NULL and would not be found.
void assert_row_versions(StatementCache& cache, const layout::Check& check) {
    bool bad_version = guarded_read(check, [&] {
        auto select = cache.use(
            "SELECT 1 FROM hand_history_knowledge WHERE typeof(knowledge_version) <> 'integer' "
            "OR knowledge_version <> 1 LIMIT 1");
        return select->step();
    });
    if (bad_version) fail(UNSUPPORTED_VERSION);
}

// Finds a hand without a knowledge row, or one whose row names another canonical digest. LIMIT 1
// ends the search at the first, since one is enough to refuse.
void assert_complete(StatementCache& cache, const layout::Check& check) {
    bool stale = guarded_read(check, [&] {
        auto select = cache.use(
            "SELECT 1 FROM hands AS h LEFT JOIN hand_history_knowledge AS k ON k.hand_row_id = h.id "
            "WHERE k.hand_row_id IS NULL OR k.canonical_digest IS NOT h.digest LIMIT 1");
        return select->step();
    });
    if (stale) fail(MISSING_OR_STALE);
}

}  // namespace

void assert_schema(Connection& db, const layout::Check& check, bool require_complete) {
    StatementCache cache(db);
    // The layout comes first because the later queries name columns that exist only if it matches;
    // versions come before completeness, so an unsupported version is reported as such.
    assert_layout(cache, check);
    assert_row_versions(cache, check);
    if (require_complete) assert_complete(cache, check);
    layout::run_check(check);
}

// A cheaper form of assert_schema for opening. It compares the number of knowledge rows with the
// number of hands and runs the join of assert_complete only when they differ: 100 hands with 99
// rows lead to the join, 100 with 100 do not. With equal counts the digests are not compared here.
void assert_schema_at_open(Connection& db, const layout::Check& check) {
    StatementCache cache(db);
    assert_layout(cache, check);
    // One pass over the rows for their versions and their count.
    struct Counts {
        bool bad_version;
        bool same_count;
    };
    const Counts counts = guarded_read(check, [&] {
        auto select = cache.use(
            "SELECT k.bad > 0, k.n = (SELECT COUNT(*) FROM hands) FROM (SELECT COUNT(*) AS n,"
            " COUNT(*) FILTER (WHERE typeof(knowledge_version) <> 'integer' OR knowledge_version <> 1) AS bad"
            " FROM hand_history_knowledge) AS k");
        select->step();
        return Counts{select->column_int64(0) == 1, select->column_int64(1) == 1};
    });
    if (counts.bad_version) fail(UNSUPPORTED_VERSION);
    if (!counts.same_count) assert_complete(cache, check);
    layout::run_check(check);
}

namespace {

constexpr std::string_view VERIFIED_KEY = "history_knowledge_layout";

}  // namespace

// Writers that share one statement cache also share this remembered cookie, so a layout verified
// by one is not compared again by the next while the schema stays the same.
std::optional<int64_t> KnowledgeWriter::verified_cookie() const {
    const auto* known = cache_->remembered(VERIFIED_KEY);
    if (known == nullptr || !known->value) return std::nullopt;
    return known->schema;
}

void KnowledgeWriter::verified(std::optional<int64_t> cookie) {
    if (cookie) cache_->remember(VERIFIED_KEY, {*cookie, true});
}

json KnowledgeWriter::write_knowledge(int64_t row_id, const json& hand, std::string_view digest,
                                      std::string_view raw_text, const json& validation, const layout::Check& check,
                                      const core::SqlValue* stored_validation) {
    // write_with updates this local through a reference. It is stored back on both ways out,
    // because the layout may have been verified before a later step failed, and that result still
    // holds.
    std::optional<int64_t> cookie = verified_cookie();
    const auto checked = [&] { verified(cookie); };
    try {
        json out = write_with(*cache_, cookie, row_id, hand, digest, raw_text, validation, check, stored_validation);
        checked();
        return out;
    } catch (...) {
        checked();
        throw;
    }
}

// Takes the digest and the raw hash as given and does not compare them, the hand or the validation
// with the stored hand row. The caller must pass the values that belong to `row_id`. The
// transaction, the layout, the existing row's version and the record itself are still checked.
json KnowledgeWriter::write_trusted(int64_t row_id, const json& hand, std::string_view digest,
                                    std::string_view raw_sha256, const json& validation, const layout::Check& check) {
    if (!cache_->db().in_transaction()) throw core::ValueError("Terminal knowledge writing requires a transaction");
    std::optional<int64_t> cookie = verified_cookie();
    assert_layout(*cache_, check, cookie);
    verified(cookie);
    const core::SqlValue version = guarded_read(check, [&]() -> core::SqlValue {
        auto select = cache_->use("SELECT knowledge_version FROM hand_history_knowledge WHERE hand_row_id = ?1");
        select->bind(1, row_id);
        // A null stands for no row yet and passes the version test below, so the upsert inserts.
        if (!select->step()) return nullptr;
        return select->column_value(0);
    });
    if (!std::holds_alternative<std::nullptr_t>(version) && !is_version_one(version)) fail(UNSUPPORTED_VERSION);
    return upsert_record(*cache_, row_id, hand, digest, raw_sha256, validation, check);
}

json write_knowledge(Connection& db, int64_t row_id, const json& hand, std::string_view digest,
                     std::string_view raw_text, const json& validation, const layout::Check& check) {
    StatementCache cache(db);
    // Starts without a cookie, so each call of this form compares the full layout.
    std::optional<int64_t> unverified;
    return write_with(cache, unverified, row_id, hand, digest, raw_text, validation, check);
}

// Reports a problem as a record, not as an exception: a missing row, a wrong hash or malformed
// JSON all give an invalid record whose single error is the message.
json read_knowledge(Connection& db, int64_t row_id, const layout::Check& check) {
    std::string reason;
    try {
        StatementCache cache(db);
        return read_current(cache, row_id, check);
    } catch (const core::ReportReadError&) {
        throw;
    } catch (const core::ValueError& error) {
        reason = error.what();
    } catch (const json::exception& error) {
        reason = error.what();
    }
    // A cancellation takes precedence over the failure that was caught.
    layout::run_check(check);
    json invalid = json::parse(history_knowledge::to_json(history_knowledge::knowledge_result(nullptr, {reason})).dump());
    return invalid;
}

json decorate_detail(Connection& db, int64_t row_id, json detail, const layout::Check& check) {
    json record = read_knowledge(db, row_id, check);
    detail["history_knowledge_version"] = KNOWLEDGE_VERSION;
    detail["history_knowledge"] = record;
    if (detail.contains("validation") && detail["validation"].is_object()) {
        json& validation = detail["validation"];
        // Without valid knowledge the frames of kind "history_summary" are left out of the detail
        // and the others keep their order. Frames that are not objects, or have no kind, are kept.
        if (record["status"] != "valid" && validation.contains("frames") && validation["frames"].is_array()) {
            json kept = json::array();
            for (const auto& frame : validation["frames"]) {
                if (frame.is_object() && frame.contains("frame_kind") && frame["frame_kind"] == "history_summary") {
                    continue;
                }
                kept.push_back(frame);
            }
            validation["frames"] = std::move(kept);
        }
        // Replaces whatever knowledge the validation carried, so that both places in the detail
        // show the record as just read.
        validation["history_knowledge"] = record;
    }
    return detail;
}

// Decides whether a hand that is imported again agrees with the one already stored. Each incoming
// observation must be among the retained ones; the retained record may hold more, and an incoming
// record with no observations passes. Nothing is written.
void assert_duplicate_compatible(Connection& db, int64_t row_id, const json& hand, std::string_view raw_text,
                                 const json& validation, const layout::Check& check) {
    (void)raw_text;  // the incoming knowledge was resolved from it already
    const json& incoming = knowledge_of(validation);
    check_record(hand, incoming);
    if (incoming["status"] != "valid") {
        std::string joined;
        for (const auto& error : incoming["errors"]) {
            if (!joined.empty()) joined += "; ";
            joined += error.get<std::string>();
        }
        fail("Conflicting or malformed terminal source knowledge: " + joined);
    }
    StatementCache cache(db);
    json retained = read_current(cache, row_id, check);
    if (retained["status"] != "valid") fail("Retained terminal source knowledge is invalid; original history preserved");
    // A multiset ignores the order of the cards but counts repeats, so the same two cards in
    // reverse order match while one card listed twice does not match it listed once.
    auto cards_of = [](const json& observation) {
        std::multiset<std::string> cards;
        for (const auto& card : observation["cards"]) cards.insert(card.get<std::string>());
        return cards;
    };
    for (const auto& observation : incoming["observations"]) {
        bool matched = false;
        for (const auto& kept : retained["observations"]) {
            if (kept["actor"] == observation["actor"] && cards_of(kept) == cards_of(observation)) matched = true;
        }
        if (!matched) {
            fail("Conflicting terminal source knowledge for the same hand; original history and receipts preserved");
        }
    }
    layout::run_check(check);
}

namespace {

// The common case of the audit without reading the stored validation as
// JSON: its stored text is compared byte for byte with the text the
// re-validation writes. True when the hand passes every check the full road
// makes; false when anything differs or fails, and the full road then
// decides, with its own message. Only the read can raise.
bool audit_by_text(StatementCache& cache, std::optional<int64_t>& verified_cookie, const layout::Check& check,
                   int64_t row_id, std::string_view status) {
    assert_layout(cache, check, verified_cookie);
    const auto row = read_row(cache, row_id, check);
    // The layout check and the read stay outside this block, so storage errors and cancellations
    // from them reach the caller. Inside it, a standard exception only means that the full road
    // must decide.
    try {
        if (!row || !bound_to_bytes(*row)) return false;
        const json hand = read_stored_json(row->canonical);
        const json record = read_stored_json(row->data.value_or(""));
        check_record(hand, record);
        // Called without the check, so no cancellation can arise inside this block and be mistaken
        // for a mismatch.
        const auto revalidated = history_knowledge::validate_source_hand(hand, std::string_view(row->raw_text));
        const engine::HandValidation& validation = revalidated.validation;
        // A hybrid verdict without a reconstruction version lacks a member
        // the full road requires.
        if (validation.hybrid && validation.hybrid->reconstruction_version == 0) return false;
        const std::string stored = validation_storage::decode_text(row->validation);
        // Non-finite numbers are written as bare words the strict reader
        // refuses; any such text takes the full road.
        if (stored.find("NaN") != std::string::npos || stored.find("Infinity") != std::string::npos) return false;
        // Compares bytes, so even a harmless difference in formatting gives false; that costs the
        // slower road but does not fail the hand.
        if (stored != validation_storage::dumps_replay_text(validation)) return false;
        const json fresh = history_knowledge::to_json(validation.hybrid ? validation.hybrid->history_knowledge
                                                                       : validation.history_knowledge);
        return fresh == record && status == engine::hand_status(validation);
    } catch (const std::exception&) {
        return false;
    }
}

// Audits the hands with `first <= id <= last`; the layout was checked.
int64_t audit_rows(Connection& db, const layout::Check& check, int64_t first, int64_t last) {
    StatementCache cache(db);
    std::optional<int64_t> verified_cookie;
    int64_t audited = 0;
    constexpr std::string_view failed = "Terminal knowledge/validation audit failed; preserve the original database";
    // This statement stays open and partly read for the whole loop, while the checks of each row
    // run their own statements on the same connection.
    auto hands = guarded_read(check, [&] {
        auto statement = db.prepare("SELECT id, raw_text, status FROM hands WHERE id BETWEEN ?1 AND ?2 ORDER BY id");
        statement.bind(1, first).bind(2, last);
        return statement;
    });
    while (guarded_read(check, [&] { return hands.step(); })) {
        layout::run_check(check);
        int64_t row_id = hands.column_int64(0);
        std::string raw_text = hands.column_text(1);
        std::string status = hands.column_text(2);
        if (audit_by_text(cache, verified_cookie, check, row_id, status)) {
            ++audited;
            continue;
        }
        // The stored hand and validation as the knowledge check read them.
        StoredKnowledge current = read_stored(cache, row_id, check);
        auto revalidated = history_knowledge::validate_source_hand(current.hand, std::string_view(raw_text), check);
        const json& stored = current.validation;
        json fresh(engine::to_json(revalidated.validation));
        bool same = current.record == fresh["history_knowledge"];
        // A member missing from the stored validation counts as a difference. Only these members
        // and the knowledge record are compared, so other members of the stored validation do not
        // affect the result.
        for (const char* key : {"valid", "complete", "errors", "frames", "totals", "reconstruction_version"}) {
            if (!stored.is_object() || !stored.contains(key) || stored[key] != fresh[key]) same = false;
        }
        if (status != engine::hand_status(revalidated.validation)) same = false;
        if (!same) fail(failed);
        ++audited;
    }
    return audited;
}

}  // namespace

int64_t audit_knowledge(Connection& db, const layout::Check& check) {
    assert_schema(db, check, true);
    // The widest possible bounds, so that negative ids are audited as well.
    const int64_t audited =
        audit_rows(db, check, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    layout::run_check(check);
    return audited;
}

// Splits the id range among several connections. The schema and the bounds are read through `db`,
// the hands through the connections `open` returns, so these must lead to the same database.
// `open` and `check` are called from several threads at once and must allow that.
int64_t audit_knowledge_parallel(Connection& db, const layout::Check& check,
                                 const std::function<std::unique_ptr<Connection>()>& open, int workers,
                                 int64_t range) {
    assert_schema(db, check, true);
    auto bounds = guarded_read(check, [&] { return db.prepare("SELECT MIN(id), MAX(id) FROM hands"); });
    guarded_read(check, [&] { return bounds.step(); });
    // MIN and MAX give NULL on an empty table, where there is nothing to audit.
    if (bounds.column_is_null(0)) {
        layout::run_check(check);
        return 0;
    }
    const int64_t low = bounds.column_int64(0);
    const int64_t high = bounds.column_int64(1);
    bounds = core::Statement();
    // Small ranges taken in turn keep every thread busy to the end.
    const int64_t step = std::max<int64_t>(1, range);
    std::atomic<int64_t> next{low};
    std::atomic<int64_t> audited{0};
    std::atomic<bool> stop{false};
    std::mutex failure_lock;
    std::exception_ptr failure;
    // Caught by type in `work`, so a thread that halts because of another's failure does not
    // record a failure of its own.
    struct Stopped {};
    // Every thread stops at its next row once one has failed.
    const layout::Check halt = [&] {
        if (stop.load()) throw Stopped{};
        if (check) check();
    };
    const auto work = [&] {
        try {
            const std::unique_ptr<Connection> reader = open();
            // One transaction around all ranges of a thread, so that it sees the same state of the
            // database from its first read to its last.
            reader->exec("BEGIN");
            while (true) {
                // fetch_add gives each thread its own start without a lock. With ids 1 to 250 and
                // a step of 100 the ranges are 1-100, 101-200 and 201-250; the next start, 301,
                // lies above `high` and ends the loop. Gaps between ids only make a range hold
                // fewer hands.
                const int64_t first = next.fetch_add(step);
                if (first > high) break;
                audited += audit_rows(*reader, halt, first, std::min(high, first + step - 1));
            }
            reader->exec("COMMIT");
        } catch (const Stopped&) {
        } catch (...) {
            std::lock_guard guard(failure_lock);
            // Only the first failure is kept; later ones are dropped.
            if (!failure) failure = std::current_exception();
            stop = true;
        }
    };
    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread works too: 4 workers mean 3 new threads, and 1 or
    // less means none.
    for (int i = 1; i < std::max(1, workers); ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the threads already started and this one share the rest
        }
    }
    work();
    // Joining must come before any return or throw, since the threads use this function's local
    // variables by reference and destroying a joinable thread ends the program. Afterwards
    // `failure` can be read without the lock.
    for (auto& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
    layout::run_check(check);
    return audited.load();
}

int64_t audit_knowledge_file(Connection& db, const std::string& path, const layout::Check& check) {
    const std::string uri = core::file_uri(std::filesystem::absolute(path).string(), "mode=ro");
    // hardware_concurrency may return 0 when the number is not known, which becomes 1 here; 16
    // becomes 8.
    const int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 8U));
    return audit_knowledge_parallel(
        db, check,
        [&uri] {
            // Each worker gets its own read-only connection, which sees only what is committed to
            // the file, not pending changes made through `db`.
            return std::make_unique<Connection>(uri, core::OpenOptions{.read_only = true, .create = false, .uri = true});
        },
        workers);
}

}  // namespace qm::history_knowledge_store
