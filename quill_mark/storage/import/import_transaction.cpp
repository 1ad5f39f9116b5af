/*
 * Turns the text of a poker hand file into stored rows inside one SQLite transaction. import_with
 * parses before taking the store lock, run_import_transaction commits or rolls back around it, and
 * apply_import_hands records the source and a job row, then lets an Applier work through the
 * records in order. The Applier inserts a hand, replaces its stored row, or counts it as a
 * duplicate or as invalid. A savepoint around a hand's writes lets a bad hand be undone and
 * reported while the job goes on. A failure that is not about one record ends the whole import.
 */
#include "quill_mark/storage/import/import_transaction.hpp"

#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/hand_archive.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/storage/import/bulk_indexes.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/storage/import/import_capture.hpp"
#include "quill_mark/storage/import/import_hud.hpp"
#include "quill_mark/storage/import/import_prepare.hpp"
#include "quill_mark/storage/import/import_retries.hpp"
#include "quill_mark/storage/import/pending_imports.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/database.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"

namespace qm::import_transaction {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using import_prepare::Prepared;

// Caps the messages per hand, not the count: a hand with 8 validation errors adds 5 entries and
// still raises invalid by 1.
constexpr std::size_t MAX_REPORTED_VALIDATION_ERRORS = 5;
// Multiplied by workers + 1, so the preparation window is 32 for 3 workers and still 8 when there
// are none.
constexpr std::size_t PREPARE_WINDOW_PER_WORKER = 8;

// Entries without an index come from hands that were compared with a stored row or written. The
// ordered object keeps hand_id ahead of message in the errors text saved with the job.
ordered_json error_entry(const json& hand_id, std::string_view message) {
    ordered_json entry = ordered_json::object();
    entry["hand_id"] = hand_id;
    entry["message"] = message;
    return entry;
}

// The index is the record's position in the parsed text, which still points at a record whose
// hand_id is null.
ordered_json indexed_error(const json& hand_id, std::string_view message, std::size_t index) {
    ordered_json entry = error_entry(hand_id, message);
    entry["index"] = index;
    return entry;
}

// The text of a library type or key error: a missing member is named in
// single quotes, other messages lose the library's bracketed prefix.
std::string json_error_text(const nlohmann::json::exception& error) {
    // For example "[json.exception.type_error.302] type must be string, but is null" becomes "type
    // must be string, but is null".
    std::string text = error.what();
    if (const auto close = text.find("] "); text.starts_with("[json.exception.") && close != std::string::npos) {
        text.erase(0, close + 2);
    }
    // Id 403 is the library's missing key error: "key 'timestamp' not found" is cut down to
    // 'timestamp', quotes included. Searching from both ends keeps a key that itself contains a
    // quote whole.
    if (error.id == 403) {
        const auto open = text.find('\'');
        const auto close = text.rfind('\'');
        if (open != std::string::npos && close > open) return text.substr(open, close - open + 1);
    }
    return text;
}

// SQLite integrity (constraint) and data errors (too big, mismatch, range)
// concern one record; anything else concerns the whole import.
bool record_sqlite_error(const core::SqliteError& error) {
    // 19 is SQLITE_CONSTRAINT, 18 SQLITE_TOOBIG, 20 SQLITE_MISMATCH and 25 SQLITE_RANGE. These are
    // primary codes, so an extended code such as 2067, a unique constraint, has to be reduced to
    // 19 before it can match.
    const int code = error.primary_code();
    return code == 19 || code == 18 || code == 20 || code == 25;
}

// Absent, null and non-text members all give nullopt, while an empty string counts as present. The
// caller picks the default for each column.
std::optional<std::string> text_member(const json& hand, const char* key) {
    const auto found = hand.find(key);
    if (found == hand.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A structured variant is stored as its canonical JSON, so equal objects give equal column text.
// Missing and null both become the empty string.
std::string variant_text(const json& hand) {
    const auto found = hand.find("variant");
    if (found == hand.end() || found->is_null()) return {};
    if (found->is_string()) return found->get<std::string>();
    return core::canonical_json(*found);
}

// Accepts positive integers that fit a signed 64-bit column. Zero, negatives, fractions, text and
// larger unsigned values all fall back to 100: a scale of 1000 stays 1000, while 0 or 1000.0 gives
// 100.
int64_t unit_scale_of(const json& hand) {
    const auto found = hand.find("unit_scale");
    if (found != hand.end() && found->is_number_integer()) {
        if (found->is_number_unsigned()) {
            const auto value = found->get<uint64_t>();
            if (value > 0 && value <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(value);
        } else if (found->get<int64_t>() > 0) {
            return found->get<int64_t>();
        }
    }
    return 100;
}

// existing() fills this by position, so the field order must follow the column order of FIND_HAND.
struct ExistingRow {
    int64_t id = 0;
    std::string status;
    std::string digest;
    std::string created_at;
};

// Applies the records of one job on the store's connection.
constexpr const char* FIND_HAND = "SELECT id, status, digest, created_at FROM hands WHERE room = ?1 AND hand_id = ?2";
// Parameters ?1 to ?18 mean the same columns here and in UPDATE_HAND, which lets write() bind one
// list for both. A new column has to take the same number in the two statements.
constexpr const char* INSERT_HAND =
    "INSERT INTO hands(room, hand_id, variant, timestamp, table_name, hero, currency, unit_scale, status,"
    " canonical, raw_text, validation, digest, filename, created_at, updated_at, family, ruleset_id)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";
// The update names the row by id in ?19, the one parameter the insert lacks.
constexpr const char* UPDATE_HAND =
    "UPDATE hands SET room = ?1, hand_id = ?2, variant = ?3, timestamp = ?4, table_name = ?5, hero = ?6,"
    " currency = ?7, unit_scale = ?8, status = ?9, canonical = ?10, raw_text = ?11, validation = ?12,"
    " digest = ?13, filename = ?14, created_at = ?15, updated_at = ?16, family = ?17, ruleset_id = ?18"
    " WHERE id = ?19";

// Serves one job and keeps references to the store, options and result, so all three must outlive
// it. It neither begins nor commits a transaction; the caller owns that.
class Applier {
public:
    Applier(database::Database& store, int64_t job_id, std::string job_stamp, std::string filename,
            const ApplyOptions& options, bool native, ImportResult& result)
        : store_(store),
          db_(*store.db),
          job_id_(job_id),
          job_stamp_(std::move(job_stamp)),
          filename_(std::move(filename)),
          options_(options),
          native_(native),
          result_(result),
          facts_(store.import_cache()),
          knowledge_(store.import_cache()),
          context_(store.import_cache()),
          stakes_(store.import_cache()),
          statements_(store.import_cache()) {
        facts_.remember_totals(options.totals);
    }

    // Classifies all records first, because the number of real hands decides how many workers are
    // used, then applies them strictly in text order. That order matters for repeats within one
    // text: the first copy is inserted, and the second finds that row and becomes a duplicate.
    void apply(parser::ParseResults& records, std::string_view text) {
        std::vector<import_prepare::ItemHead> heads;
        heads.reserve(records.size());
        std::size_t hands = 0;
        for (const auto& item : records) {
            heads.push_back(import_prepare::item_head(item));
            if (heads.back().kind == import_prepare::Kind::hand) ++hands;
        }
        import_prepare::Context context;
        context.provisional = options_.provisional;
        // The same four conditions make import_entry refuse a text that is an archive as a whole.
        // Here they travel with the context into the preparation of the individual records.
        context.refuse_archives = options_.provisional || !options_.hud_source.is_null() ||
                                  !options_.capture_source.is_null() || !options_.hud_capture_root.is_null();
        context.stars_adapter = stars_adapter_;
        const unsigned workers = import_prepare::worker_count(hands, options_.tuning.workers);
        import_prepare::Pipeline pipeline(records, heads, text, context, workers,
                                          PREPARE_WINDOW_PER_WORKER * (workers + 1), options_.prepared,
                                          options_.spent);
        for (std::size_t index = 0; index < records.size(); ++index) {
            // Stands outside the try block below, so a failed check ends the import instead of
            // being booked as one rejected hand.
            check();
            const auto& head = heads[index];
            if (head.kind == import_prepare::Kind::unsupported) {
                // Without the native adapter an unsupported record aborts the job, since this
                // throw is outside the per-record handlers. With it the record is merely counted.
                if (!native_) throw core::ValueError(UNSUPPORTED_WITHOUT_ADAPTER);
                result_.unsupported = result_.unsupported.value_or(0) + 1;
                continue;
            }
            if (head.kind == import_prepare::Kind::rejected) {
                // Nothing was written for this record yet, so there is no savepoint to undo.
                reject(head.hand_id, head.rejection, index);
                continue;
            }
            try {
                try {
                    // Taking the prepared hand inside the try means an error raised by it is
                    // handled like an error from applying the hand.
                    Prepared prepared = pipeline.take(index);
                    apply_record(prepared, index);
                    pipeline.retire(std::move(prepared));
                } catch (...) {
                    // The record's savepoint took back what it added.
                    facts_.forget_totals();
                    // Passes the error to the outer handlers, which decide whether it costs one
                    // record or the whole import.
                    throw;
                }
            } catch (const core::ValueError& error) {
                // SQLite can roll back the entire transaction on some errors. If that happened,
                // earlier hands of this job are gone and going on would write outside a
                // transaction, so the error is passed up. The handlers below repeat this test for
                // the same reason.
                if (!db_.in_transaction()) throw;
                reject(head.hand_id, error.what(), index);
            } catch (const nlohmann::json::exception& error) {
                if (!db_.in_transaction()) throw;
                reject(head.hand_id, json_error_text(error), index);
            } catch (const std::overflow_error& error) {
                if (!db_.in_transaction()) throw;
                reject(head.hand_id, error.what(), index);
            } catch (const core::SqliteError& error) {
                // Errors such as a full disk or a busy database are not the record's fault and
                // leave through this throw.
                if (!record_sqlite_error(error) || !db_.in_transaction()) throw;
                reject(head.hand_id, error.what(), index);
            }
        }
    }

    // Set by apply_import_hands before apply(), which copies it into the preparation context; a
    // later change has no effect on that run.
    bool stars_adapter_ = false;
    // Sum of what record_import_hand returned for hands whose savepoint was released. It is read
    // once apply() has finished.
    int64_t witnesses = 0;

private:
    // A check supplied in the options replaces the store's own availability test; the two are not
    // both run here.
    void check() {
        if (options_.check) {
            options_.check();
        } else {
            store_.assert_available();
        }
    }

    // Raises invalid but not imported: a rejected record leaves no row in hands, only this entry
    // in the job.
    void reject(const json& hand_id, std::string_view message, std::size_t index) {
        result_.invalid += 1;
        result_.errors.push_back(indexed_error(hand_id, message, index));
    }

    // With fallback set, an invalid hand that carries no message still gets a general one, so a
    // refused hand never goes unexplained. Without it an empty list adds nothing.
    void validation_errors(const Prepared& p, bool fallback) {
        const json hand_id = p.record.value("hand_id", json());
        const auto& errors = p.validation.errors;
        if (errors.empty() && fallback) {
            result_.errors.push_back(error_entry(hand_id, INCOMING_INVALID));
            return;
        }
        for (std::size_t i = 0; i < errors.size() && i < MAX_REPORTED_VALIDATION_ERRORS; ++i) {
            result_.errors.push_back(error_entry(hand_id, errors[i]));
        }
    }

    // The identity is room plus hand_id, so equal numbers from two rooms are different hands. Rows
    // written earlier in this transaction are seen as well.
    std::optional<ExistingRow> existing(const Prepared& p) {
        auto find = statements_.use(FIND_HAND);
        find->bind(1, p.room).bind(2, p.hand_id);
        if (!find->step()) {
            return std::nullopt;
        }
        // The values are copied out while the statement is still leased, so the row stays usable
        // after the cached statement is reused.
        ExistingRow row{find->column_int64(0), find->column_text(1), find->column_text(2), find->column_text(3)};
        return row;
    }

    // The stored text columns of one row.
    std::pair<std::string, std::string> stored_texts(int64_t row_id) {
        // The lookup by identity leaves these two columns out; they are read here on the paths
        // that compare content. A missing row raises a runtime_error, which no per-record handler
        // takes, so it ends the import.
        auto select = db_.prepare("SELECT canonical, raw_text FROM hands WHERE id = ?1");
        select.bind(1, row_id);
        if (!select.step()) throw std::runtime_error("Stored hand disappeared during the import");
        return {select.column_text(0), select.column_text(1)};
    }

    // The order of the tests is the policy: an invalid incoming hand is refused first, then a
    // stale text for a pending hand, then identical content, then a conflict with a complete hand.
    // What is left is written. Moving a test changes which counter and message a hand gets.
    void apply_record(Prepared& p, std::size_t index) {
        const auto row = existing(p);
        // import_with uses this hook to call keep_triggers() on its bulk road once an incoming
        // hand meets a stored row. It must run before anything below touches that row.
        if (row && options_.before_stored_identity) options_.before_stored_identity();
        const bool valid = p.validation.valid;
        // An invalid version never touches a stored row.
        if (row && !valid) {
            result_.invalid += 1;
            validation_errors(p, true);
            return;
        }
        // Equal digests settle the question without reading the stored texts.
        bool same = row && row->digest == p.digest;
        std::optional<std::pair<std::string, std::string>> texts;
        if (row && !same && p.archive != nullptr) {
            texts = stored_texts(row->id);
            try {
                // An archive hand may carry the same content under another digest, so it is tested
                // against the stored canonical text. A ValueError here is the answer "different"
                // and not a failure, which is why it is swallowed.
                canonical_identity::bind_canonical(p.record, row->digest, texts->first);
                same = true;
            } catch (const core::ValueError&) {
            }
        }
        // An owned open capture replaces its own pending hand in place.
        const bool replacement = row && options_.capture_replacement_row == row->id;
        // This comes before the sameness test, so a stale text for a pending hand ends here even
        // when its digest is equal. It counts as a duplicate, but unlike duplicate() it writes no
        // import record and no capture link.
        if (row && row->status == "pending" && !replacement) {
            // The archive comparison above may have loaded the texts already; they are read once
            // at most.
            if (!texts) texts = stored_texts(row->id);
            const json previous = canonical_identity::parse_canonical(texts->first);
            if (pending_imports::pending_upgrade(previous, p.record, texts->second, p.source_text, p.stars_source) ==
                pending_imports::Upgrade::stale) {
                result_.duplicates += 1;
                return;
            }
        }
        bool retained = false;  // an identical stored invalid hand that now validates
        if (row && same) {
            // The incoming hand is valid at this point, since an invalid one has returned above.
            // Equal content under a stored "invalid" status therefore means validation now judges
            // the same hand differently.
            if (row->status == "invalid") {
                retained = true;
            } else {
                duplicate(p, *row, texts, index);
                return;
            }
        }
        // A complete row is never overwritten from here. A pending version adds nothing and counts
        // as a duplicate; a differing complete version is reported as a conflict, and the stored
        // one stays.
        if (row && row->status == "complete") {
            if (p.status == "pending") {
                result_.duplicates += 1;
            } else {
                result_.invalid += 1;
                result_.errors.push_back(error_entry(p.record.value("hand_id", json()), CONFLICTING_COMPLETE));
            }
            return;
        }
        // Arrives here with no row, with a pending or invalid row to be replaced by different
        // content, or with an invalid row to be kept and judged again.
        write(p, row, retained, index);
    }

    // Leaves the hand's row in hands as it is and records that this job saw it. The compatibility
    // assertions come first; if one throws a ValueError, the savepoint is undone and the record is
    // rejected instead of counted as a duplicate.
    void duplicate(const Prepared& p, const ExistingRow& row,
                   const std::optional<std::pair<std::string, std::string>>& texts, std::size_t index) {
        auto savepoint = core::Savepoint::named(db_, "import_hand");
        recorded_stakes::assert_duplicate_compatible(db_, row.id, p.record, p.source_text);
        history_knowledge_store::assert_duplicate_compatible(db_, row.id, p.record, p.source_text,
                                                             p.validation_json, options_.check);
        std::optional<std::string> literal;
        // For an archive hand the stored canonical text is passed along, reusing the copy
        // apply_record may have loaded.
        if (p.archive != nullptr) literal = texts ? texts->first : stored_texts(row.id).first;
        // Uses the digest of the stored row and not the incoming one, since an archive hand can
        // match with a different digest.
        const int64_t created = import_hud::record_import_hand(
            statements_, job_id_, static_cast<int64_t>(index), row.id, p.record, row.digest, p.source_text, job_stamp_,
            options_.check, literal ? std::optional<std::string_view>(*literal) : std::nullopt, p.archive != nullptr);
        import_capture::write_capture_link(db_, row.id, row.digest, options_.capture_source);
        savepoint.release();
        // Counted after the release, so a failure above leaves both counters unchanged.
        witnesses += created;
        result_.duplicates += 1;
    }

    // Writes the hand row and everything derived from it under one savepoint, so a hand is stored
    // with all its derived rows or not at all. For a retained hand the stored texts are written
    // back, not the incoming ones.
    void write(Prepared& p, const std::optional<ExistingRow>& row, bool retained, std::size_t index) {
        const std::string stamp = core::now();
        std::string filename = filename_;
        std::string created_at = stamp;
        // A replaced open capture keeps its first creation time, and a retained row does so
        // further down. Any other replaced row takes the new stamp for both created_at and
        // updated_at.
        if (row && options_.capture_replacement_row == row->id) created_at = row->created_at;
        // The prepared texts are not needed again once written.
        std::string canonical = std::move(p.canonical);
        // From here on the members of p that were moved are spent; the code below must use the
        // local canonical, raw_text and digest.
        std::string raw_text = std::move(p.source_text);
        std::string digest = std::move(p.digest);
        std::optional<std::string> audit_canonical, audit_raw;
        core::SqlValue audit_validation;
        const json* record = &p.record;
        // Declared outside the branch because record may point at it until the end of the method.
        json retained_record;
        // Validates the stored text again instead of relying on the incoming hand's result,
        // because the stored text is what the row will keep. All of this runs before the savepoint
        // opens, so a failure here has written nothing.
        if (retained) {
            auto select =
                db_.prepare("SELECT canonical, raw_text, validation, filename, created_at FROM hands WHERE id = ?1");
            select.bind(1, row->id);
            if (!select.step()) throw std::runtime_error("Stored hand disappeared during the import");
            canonical = select.column_text(0);
            raw_text = select.column_text(1);
            // The old validation has to be captured now: the UPDATE below overwrites that column,
            // and the audit row needs the earlier value.
            audit_validation = validation_storage::encode_text(validation_storage::decode_text(select.column_value(2)));
            filename = select.column_text(3);
            created_at = select.column_text(4);
            digest = row->digest;
            retained_record = canonical_identity::parse_canonical(canonical);
            // Checks that the stored canonical text still belongs to its digest before both are
            // written back. A ValueError rejects the record and leaves the row as it was.
            canonical_identity::bind_canonical(retained_record, digest, canonical);
            auto checked = history_knowledge::validate_source_hand(retained_record, std::string_view(raw_text),
                                                                   options_.check);
            if (!checked.validation.valid) throw core::ValueError(RETAINED_STILL_INVALID);
            // Validation, its stored text, its JSON form and the status are all read below, so
            // they have to be replaced together. Leaving one out would mix the incoming hand's
            // result with that of the stored hand.
            p.validation = std::move(checked.validation);
            const nlohmann::ordered_json stored = engine::to_json(p.validation);
            p.validation_stored = validation_storage::dumps(stored);
            p.validation_json = json(stored);
            p.status = std::string(engine::hand_status(p.validation));
            record = &retained_record;
        }
        const bool valid = p.validation.valid;
        // Undone when an exception leaves this method before release(), which takes back the
        // audit, the hand row and the derived rows together.
        auto savepoint = core::Savepoint::named(db_, "import_hand");
        if (retained) {
            // 'invalid' can be fixed in the statement because a hand is retained only when its
            // stored status is exactly that.
            auto audit = db_.prepare(
                "INSERT INTO validation_audits(hand_row_id, basis, before_status, after_status, canonical, raw_text,"
                " validation_before, created_at) VALUES (?1, ?2, 'invalid', ?3, ?4, ?5, ?6, ?7)");
            // The basis names job and rule version: job 12 under validation version 3 gives
            // "explicit-identical-import-retry;job-12;validation-3".
            audit.bind(1, row->id)
                .bind(2, "explicit-identical-import-retry;job-" + std::to_string(job_id_) + ";validation-" +
                             std::to_string(engine::VALIDATION_VERSION))
                .bind(3, p.status)
                .bind(4, canonical)
                .bind(5, raw_text)
                .bind(6, audit_validation)
                .bind(7, stamp)
                .run();
        }
        const json& hand = *record;
        std::string timestamp;
        // A valid hand must have a timestamp that can be indexed; if the key is missing, at()
        // throws and the record is rejected as "'timestamp'". An invalid hand keeps whatever text
        // it has, or an empty string, so it can still be stored.
        if (valid) {
            timestamp = facts::indexed_timestamp(hand.at("timestamp"));
        } else {
            timestamp = text_member(hand, "timestamp").value_or("");
        }
        auto lease = statements_.use(row ? UPDATE_HAND : INSERT_HAND);
        core::Statement& statement = *lease;
        // The hero is passed on without a default, so an absent hero stays distinct from an empty
        // name. The other optional text members get one, such as "UNKNOWN" for the currency.
        statement.bind(1, p.room)
            .bind(2, p.hand_id)
            .bind(3, variant_text(hand))
            .bind(4, timestamp)
            .bind(5, text_member(hand, "table_name").value_or(""))
            .bind(6, text_member(hand, "hero"))
            .bind(7, text_member(hand, "currency").value_or("UNKNOWN"))
            .bind(8, unit_scale_of(hand))
            .bind(9, p.status)
            .bind(10, canonical)
            .bind(11, raw_text)
            .bind(12, p.validation_stored)
            .bind(13, digest)
            .bind(14, filename)
            .bind(15, created_at)
            .bind(16, stamp)
            .bind(17, p.identity.family)
            .bind(18, p.identity.ruleset_id);
        if (row) statement.bind(19, row->id);
        statement.run();
        statement.reset();
        // Must be read before the writers below insert rows of their own, which would change
        // last_insert_rowid().
        const int64_t row_id = row ? row->id : db_.last_insert_rowid();

        // A new text's row was just written here from exactly the prepared
        // hand, its canonical text and digest and its source: the derived
        // writers need not read it back, and what depends on the hand alone
        // was derived ahead. A retained row or an archive literal goes the
        // checking road.
        const bool trusted = !retained && p.archive == nullptr;
        if (trusted) {
            knowledge_.write_trusted(row_id, hand, digest, p.raw_sha256, p.validation_json, options_.check);
        } else {
            knowledge_.write_knowledge(row_id, hand, digest, raw_text, p.validation_json, options_.check,
                                       &p.validation_stored);
        }
        // Counts kept above this layer may add a hand that had no fact rows
        // (a new one, or a pending one completed); a hand whose rows are
        // replaced leaves them stale instead.
        const bool fresh = !row || !has_fact_rows(row->id);
        // The fact writes start here, which is why fresh is settled just before: afterwards
        // has_fact_rows() could see the new rows and a new hand would look like a replaced one.
        facts_.write_roster(row_id, hand);
        if (trusted && p.status == "complete") {
            facts_.write_facts(row_id, hand, &p.validation_json, p.projection);
        } else {
            // A hand that is not complete is passed as null, so no facts are derived from its
            // unfinished or invalid content.
            facts_.write_facts(row_id, p.status == "complete" ? &hand : nullptr, &p.validation_json);
        }
        facts_.write_table_head(row_id, &hand);
        if (trusted) {
            // Context and stakes were computed during preparation from this same hand; the other
            // branch derives them from the texts being stored, which for a retained hand differ
            // from the prepared ones.
            context_.write_trusted(row_id, p.context, digest, p.raw_sha256);
            stakes_.write_trusted(row_id, hand, digest, raw_text, p.raw_sha256, p.stakes);
        } else {
            context_.write(row_id, hand, digest, raw_text);
            stakes_.write(row_id, hand, digest, raw_text);
        }
        int64_t created = 0;
        // Invalid hands are stored but get no import record and no capture link, so created stays
        // 0 for them.
        if (valid) {
            const std::optional<std::string_view> literal =
                p.archive != nullptr ? std::optional<std::string_view>(canonical) : std::nullopt;
            created = import_hud::record_import_hand(statements_, job_id_, static_cast<int64_t>(index), row_id, hand,
                                                     digest, raw_text, job_stamp_, options_.check, literal, false);
        }
        // Runs after the derived rows exist and still inside the savepoint, so a failure here
        // takes the hand back too.
        if (p.status == "complete") import_hud::add_hand(store_, row_id);
        if (valid) import_capture::write_capture_link(db_, row_id, digest, options_.capture_source);
        savepoint.release();
        // Added after the release, so a hand that was undone never reaches the list.
        // run_import_transaction passes the list to count_imported_hands() before it commits.
        if (fresh) store_.imported_hands.push_back(row_id);

        witnesses += created;
        // A new hand that fails validation is still stored, so it raises both imported and invalid
        // by 1, whereas a rejected record raises only invalid.
        result_.imported += 1;
        if (p.status == "pending") result_.pending += 1;
        if (p.status == "invalid") {
            result_.invalid += 1;
            validation_errors(p, false);
        }
        // Rises once per written hand and not for duplicates or rejections. run_import_transaction
        // puts the old value back if the import fails.
        store_.revision += 1;
    }

    // A row in either table is enough. The outer SELECT yields one row even when both tables hold
    // nothing for the hand, so the column can be read without testing step().
    bool has_fact_rows(int64_t row_id) {
        auto found = statements_.use(
            "SELECT EXISTS(SELECT 1 FROM participant_facts WHERE hand_row_id=?1) OR EXISTS(SELECT 1 FROM "
            "decision_facts WHERE hand_row_id=?1)");
        found->bind(1, row_id).step();
        return found->column_int64(0) != 0;
    }

    database::Database& store_;
    core::Connection& db_;
    int64_t job_id_;
    std::string job_stamp_;
    std::string filename_;
    // Held by reference, so the caller's options must stay alive and unchanged while records are
    // applied.
    const ApplyOptions& options_;
    bool native_;
    ImportResult& result_;
    facts::FactWriter facts_;
    history_knowledge_store::KnowledgeWriter knowledge_;
    game_context::ContextWriter context_;
    recorded_stakes::StakesWriter stakes_;
    // The same cache the writers above were built on, and one that outlives this object, so
    // statements are reused from one job to the next.
    statement_cache::StatementCache& statements_;
};

// Whether the text, read as the archive check reads it, is a portable hand
// archive part. Text that does not parse is simply not one.
bool is_archive_text(std::string_view text) {
    // This copy is trimmed only to peek at the first real character. Byte order marks and blanks
    // are skipped in any order.
    std::string_view rest = text;
    for (;;) {
        if (rest.starts_with("\xEF\xBB\xBF")) {
            rest.remove_prefix(3);
        } else if (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' ||
                                      rest.front() == '\n')) {
            rest.remove_prefix(1);
        } else {
            break;
        }
    }
    // Ordinary hand histories do not begin with a brace and leave here without the cost of a JSON
    // parse.
    if (!rest.starts_with('{')) return false;
    // The parser gets the text with leading byte order marks removed but blanks kept, since JSON
    // allows blanks before the document.
    std::string_view document = text;
    while (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
    try {
        return hand_archive::is_archive_document(core::parse_strict_json(document));
    } catch (const core::ValueError&) {
        return false;
    }
}

// What can be worked out from the request alone, gathered before the store is locked.
struct Entry {
    parser::ParseResults records;
    json provenance;
    json ticket;
    json capture_source;  // validated, or null
};

// The checks, provenance and parse that run before the store lock.
Entry import_entry(const ImportRequest& request) {
    // The order puts refusals before the parse: a request with contradictory settings throws and
    // creates no job, while a text that fails to parse still gets one.
    const json selection = import_sources::normalize_selection(request.selection);
    const bool native = selection.is_object() && selection["format"] == import_sources::NATIVE_FORMAT;
    // The native format is accepted as a plain import only; provisional, capture and ownership
    // settings are each refused with it.
    if (native && (request.provisional || !request.capture_source.is_null() || !request.hud_source.is_null() ||
                   !request.hud_capture_root.is_null() || !request.capture_revision.is_null())) {
        throw core::ValueError(NATIVE_REFUSAL);
    }
    Entry entry;
    entry.provenance = import_sources::provenance_for(request.text, selection);
    entry.capture_source = import_capture::capture_source(request.capture_source);
    entry.ticket = import_hud::normalize_ticket(request.hud_source);
    // Ownership of a watched folder needs a capture source to tie it to, so the root alone is
    // refused.
    if (!request.hud_capture_root.is_null() && entry.capture_source.is_null()) {
        throw core::ValueError("A watched ownership root requires an admitted capture callback");
    }
    // Compared in normalized form, so two spellings of one path agree while a callback for another
    // file is refused.
    if (!entry.capture_source.is_null() &&
        import_capture::normalized_absolute(request.filename) != entry.capture_source["path_key"]) {
        throw core::ValueError("Capture source path does not match the callback filename");
    }
    if (!request.capture_revision.is_null()) throw core::ValueError(capture_revisions::REVISION_ONLY);
    // The archive test parses the text as JSON, so it runs only for requests in which an archive
    // would be refused. A plain import skips it.
    if ((request.provisional || !entry.ticket.is_null() || !entry.capture_source.is_null() ||
         !request.hud_capture_root.is_null()) &&
        is_archive_text(request.text)) {
        throw core::ValueError(import_prepare::ARCHIVE_REFUSAL);
    }
    // A text that cannot be parsed becomes a single record holding the error and the whole text.
    // It then takes the normal road, so the job and its source are still recorded.
    try {
        entry.records = parser::parse_text(request.text, request.filename, selection);
    } catch (const core::ValueError& error) {
        entry.records.clear();
        entry.records.emplace_back(json{{"parse_error", error.what()}, {"raw_text", std::string(request.text)}});
    } catch (const nlohmann::json::exception& error) {
        entry.records.clear();
        entry.records.emplace_back(
            json{{"parse_error", json_error_text(error)}, {"raw_text", std::string(request.text)}});
    }
    return entry;
}

ImportResult import_with(database::Database& store, const ImportRequest& request, std::optional<int64_t> retry_of,
                         const Tuning& tuning) {
    // Built before the lock is taken, so a long parse does not hold up other users of the store. A
    // retry already holds the lock when it comes here.
    Entry entry = import_entry(request);
    // run_import_transaction takes the same lock again on this thread, so store.lock has to allow
    // nested locking.
    std::lock_guard guard(store.lock);
    ImportResult result;
    run_import_transaction(store, [&] {
        // A retry has already begun its transaction and it is joined here. In either case the
        // surrounding run_import_transaction commits it.
        if (!store.db->in_transaction()) store.db->exec("BEGIN");
        ApplyOptions options;
        options.provisional = request.provisional;
        options.retry_of = retry_of;
        options.hud_source = entry.ticket;
        options.capture_source = entry.capture_source;
        options.hud_capture_root = request.hud_capture_root;
        options.tuning = tuning;
        // A captured frame has its own way of applying records and skips the bulk road and the
        // began and committed notices. The condition after the transaction must stay in step with
        // this one.
        if (request.capture_frame) {
            const import_capture::CaptureImport input{request.text, request.filename, entry.provenance,
                                                      entry.capture_source, request.provisional};
            result = import_capture::apply_frame(store, *request.capture_frame, entry.records, input, options);
            return;
        }
        store.hud_import_began();
        bulk_indexes::BulkRoad road(*store.db, static_cast<int64_t>(entry.records.size()));
        // Needed only if triggers were left out. The lambda refers to road, so it may be called
        // only while this body runs, which holds for the call to apply_import_hands.
        if (road.triggers_left_out() > 0) options.before_stored_identity = [&road] { road.keep_triggers(); };
        result = apply_import_hands(store, entry.records, request.text, request.filename, entry.provenance, options);
        if (!request.provisional) import_capture::protect_external(*store.db, result.job_id);
        // Finishes inside the body, so its work belongs to the same commit or rollback as the
        // hands.
        road.finish();
    });
    // Reached only after the commit; if the import throws, the notice is not given.
    if (!request.capture_frame) store.hud_import_committed();
    return result;
}

}  // namespace

ordered_json ImportResult::to_json() const {
    ordered_json out = ordered_json::object();
    out["imported"] = imported;
    out["duplicates"] = duplicates;
    out["pending"] = pending;
    out["invalid"] = invalid;
    out["errors"] = errors;
    // The key appears for native imports even when the count is 0, and is absent for other
    // formats.
    if (unsupported) out["unsupported"] = *unsupported;
    out["job_id"] = job_id;
    out["hud_ownership"] = ordered_json(hud_ownership);
    out["source_provenance"] = ordered_json(source_provenance);
    if (retry_of_job_id) out["retry_of_job_id"] = *retry_of_job_id;
    if (!capture_revision.is_null()) out["capture_revision"] = ordered_json(capture_revision);
    return out;
}

std::string stable_hand(const json& hand) { return canonical_identity::stable_canonical(hand); }

JournalsInMemory::JournalsInMemory(core::Connection& db) : db_(db) {
    // temp_store cannot be changed within a transaction. In a retry the inner import finds one
    // open and does nothing here, and the outer object keeps the setting until the end.
    if (db_.in_transaction()) return;
    // Changing temp_store drops existing temporary tables, so it is left alone when there are any.
    // A null filename is taken to mean that no temporary database is open yet, and the count is
    // skipped.
    if (sqlite3_db_filename(db_.handle(), "temp") != nullptr &&
        db_.query_int64("SELECT count(*) FROM temp.sqlite_master").value_or(0) != 0) {
        return;
    }
    try {
        db_.exec("PRAGMA temp_store=MEMORY");
        set_ = true;
    } catch (const core::SqliteError&) {
        // A statement still reading holds the temporary storage; the
        // journals then go to files, which is only slower.
    }
}

JournalsInMemory::~JournalsInMemory() {
    if (!set_ || db_.in_transaction()) return;
    try {
        db_.exec("PRAGMA temp_store=DEFAULT");
    } catch (const core::SqliteError&) {
        // The next import sets it again; nothing else depends on it.
    }
}

// Runs the body under the store lock and commits whatever transaction it leaves open. The body
// begins the transaction itself.
void run_import_transaction(database::Database& store, const std::function<void()>& body) {
    std::lock_guard guard(store.lock);
    const int64_t revision = store.revision;
    std::optional<JournalsInMemory> journals;
    // Created before the body begins a transaction and declared outside the try, so the setting is
    // restored only after the commit or rollback has ended it.
    if (store.db) journals.emplace(*store.db);
    try {
        body();
        // Taking the list and leaving it empty stops an enclosing run from counting the same hands
        // again.
        const auto hands = std::exchange(store.imported_hands, {});
        // In a retry the inner run has already committed, so the outer one finds no open
        // transaction and has nothing left to do. The counts are updated before COMMIT so that
        // they stand or fall with the hands.
        if (store.db->in_transaction()) {
            store.count_imported_hands(hands);
            store.db->exec("COMMIT");
        }
    } catch (...) {
        store.imported_hands.clear();
        try {
            if (store.db && store.db->in_transaction()) store.db->exec("ROLLBACK");
        } catch (const core::SqliteError&) {
            // The transaction may already be gone; the original failure matters.
        }
        // The increments made for written hands are in memory and no ROLLBACK undoes them, so the
        // starting value is put back by hand.
        store.revision = revision;
        throw;
    }
}

// Reserves the job row first because the rows written next refer to its id, then applies the
// records and fills in the final counts. Any exception that leaves here is meant to roll back the
// caller's transaction, job row included.
ImportResult apply_import_hands(database::Database& store, parser::ParseResults& records, std::string_view text,
                                std::string_view filename, const json& provenance, const ApplyOptions& options) {
    if (options.check) {
        options.check();
    } else {
        store.assert_available();
    }
    const bool native = provenance.value("resolved_adapter", json()) == import_sources::NATIVE_FORMAT;
    ImportResult result;
    if (native) result.unsupported = 0;
    // Runs even when options.check took the place of the store's test above, before the connection
    // is used.
    store.assert_available();
    core::Connection& db = *store.db;
    // Without an outer transaction, releasing a hand's savepoint would commit that hand at once,
    // and a later failure could no longer undo it.
    if (!db.in_transaction()) throw core::ValueError("Import application requires the caller transaction");

    // Kept across jobs: an upload applies one job per record.
    auto& statements = store.import_cache();
    // The text is stored under its digest, so importing the same text twice makes two jobs but one
    // source row, which keeps its first filename and time.
    const std::string source_digest = core::sha256_hex(text);
    statements
        .use("INSERT INTO sources(digest, filename, raw_text, created_at) VALUES (?1, ?2, ?3, ?4) "
             "ON CONFLICT(digest) DO NOTHING")
        ->bind(1, source_digest)
        .bind(2, filename)
        .bind(3, text)
        .bind(4, core::now())
        .run();
    const std::string job_stamp = core::now();
    statements
        .use("INSERT INTO imports(filename, created_at, imported, duplicates, pending, invalid, errors) "
             "VALUES (?1, ?2, 0, 0, 0, 0, '[]')")
        ->bind(1, filename)
        .bind(2, job_stamp)
        .run();
    // Read before the provenance insert, which would replace the value.
    result.job_id = db.last_insert_rowid();
    statements.use("INSERT INTO import_source_provenance(job_id, source_digest, data) VALUES (?1, ?2, ?3)")
        ->bind(1, result.job_id)
        .bind(2, source_digest)
        .bind(3, core::canonical_json(provenance))
        .run();
    import_retries::record_intent(statements, result.job_id, source_digest, static_cast<int64_t>(text.size()),
                                  options.provisional, !options.capture_source.is_null(), options.retry_of);
    import_hud::bind_import_job(statements, result.job_id, source_digest, options.hud_source, job_stamp, options.retry_of,
                                options.check, options.hud_capture_root, options.manual_source);

    {
        Applier applier(store, result.job_id, job_stamp, std::string(filename), options, native, result);
        // Has to be set before apply(), which builds the preparation context from it.
        applier.stars_adapter_ = provenance.value("resolved_adapter", json()) == import_sources::FORMAT_POKERSTARS;
        applier.apply(records, text);
        // Asked for after all records are applied, so that it reflects the rows they added. The
        // witness count is attached only when the answer is an object.
        result.hud_ownership = import_hud::job_ownership(statements, result.job_id);
        if (result.hud_ownership.is_object()) result.hud_ownership["witnesses_created"] = applier.witnesses;
    }

    // Replaces the zeros of the reserved row. Keys are not sorted, so entries keep the order
    // hand_id, message, index.
    statements
        .use("UPDATE imports SET imported = ?1, duplicates = ?2, pending = ?3, invalid = ?4, errors = ?5 "
             "WHERE id = ?6")
        ->bind(1, result.imported)
        .bind(2, result.duplicates)
        .bind(3, result.pending)
        .bind(4, result.invalid)
        .bind(5, core::json_text(result.errors, {.sort_keys = false, .spaced = true, .ensure_ascii = true}))
        .bind(6, result.job_id)
        .run();
    // Exactly one row must change. Otherwise the job would keep its zero counts, so the import is
    // failed and rolled back.
    if (db.changes() != 1) throw std::runtime_error("Reserved import job could not be finalized");
    result.source_provenance = provenance;
    result.retry_of_job_id = options.retry_of;
    return result;
}

ImportResult import_text(database::Database& store, const ImportRequest& request, const Tuning& tuning) {
    return import_with(store, request, std::nullopt, tuning);
}

// Loads the saved input of an earlier job and runs it as a new job that names the old one.
ImportResult retry_import(database::Database& store, int64_t job_id, std::string_view token, const Tuning& tuning) {
    std::lock_guard guard(store.lock);
    store.assert_available();
    // The retry begins and commits its own transaction; inside a caller's transaction the BEGIN
    // would fail.
    if (store.db->in_transaction()) {
        throw core::ValueError("Finish the current database transaction before retrying an import");
    }
    ImportResult result;
    run_import_transaction(store, [&] {
        // IMMEDIATE takes the write lock before the old job is read, so no other connection can
        // change it between the loading and the new import.
        store.db->exec("BEGIN IMMEDIATE");
        const auto input =
            import_retries::load_for_retry(*store.db, job_id, token, [&store] { store.assert_available(); });
        // Capture settings stay at their defaults, since just the text, filename, selection,
        // provisional flag and ownership source are taken over. The loaded input lives until
        // import_with returns, so the request may refer to its text.
        ImportRequest request;
        request.text = input.text;
        request.filename = input.filename;
        request.provisional = input.provisional;
        request.selection = input.selection;
        request.hud_source = input.hud_source;
        // This call already commits, so the hands and the new job are final when it returns, and
        // the enclosing run has only its own cleanup left.
        result = import_with(store, request, input.retry_of, tuning);
    });
    return result;
}

}  // namespace qm::import_transaction
