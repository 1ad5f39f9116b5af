/*
 * Defines, installs and verifies the tables, indexes and triggers that tie a stored hand to a
 * reviewed source and an enabled account, and compiles the SQL condition that reads them.
 * objects() holds one definition per object; installing executes that text and checking compares
 * the catalogue with it, so the two cannot drift apart. Setup has two stages: install_schema
 * creates the core objects, and install_cache_invalidation adds the cache hooks once the cache
 * tables exist, moving cache_hooks_version from 0 to 1. From then on the triggers carry later
 * writes into the witness revisions and the statistic cache.
 */
#include "quill_mark/storage/ownership/hud_eligibility.hpp"

#include <map>
#include <stdexcept>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/storage/schema/hud_storage.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/queries/stakes_sql.hpp"

namespace qm::hud_eligibility {

using core::Connection;

namespace {

// Pasted into SQL as text, while read_meta compares with the numeric CEILING; the two must agree,
// or a revision the table accepts could be refused on reading. It is also part of the stored
// definitions, so changing it makes existing databases fail admit().
const std::string CEILING_TEXT = "9007199254740991";

std::string table_sql(std::string_view name, const std::vector<std::string>& parts) {
    std::string out = "CREATE TABLE " + std::string(name) + " (";
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out + ")";
}

// The typeof test is needed because an INTEGER column still stores 1.5 as a REAL, and 1.5 would
// pass the range test alone. NULL fails too, since its typeof is 'null'.
std::string bounded(std::string_view column, std::string_view minimum) {
    const std::string c(column);
    return "CHECK(typeof(" + c + ")='integer' AND " + c + ">=" + std::string(minimum) + " AND " + c + "<=" +
           CEILING_TEXT + ")";
}

// Shared by the CHECK clauses of three tables. Even reordering the words changes the stored text
// that admit() compares.
const std::string PURPOSE_LIST = "('own_history','reference','unknown')";

// ---- Witness revision advance -------------------------------------------------

// Raises the witness revision of hand `x`, creating its row at 0 first; with
// a condition, only when it holds.
std::string advance_witness(std::string_view x, std::string_view condition = {}) {
    // The order of the three statements matters: changes() reports the UPDATE just before it, so
    // nothing may come between them. A hand without a row gets 0 and then 1. At the ceiling the
    // UPDATE matches no row, changes() is 0 and RAISE(ABORT) undoes the write that fired the
    // trigger. The condition is repeated in the last SELECT because a skipped UPDATE also leaves
    // changes() at 0 and must not abort.
    const std::string hand(x);
    const std::string when = condition.empty() ? "" : std::string(condition) + " AND ";
    return "INSERT INTO hud_hand_eligibility_revisions(hand_row_id,witness_revision) SELECT " + hand +
           ",0 WHERE " + when + "NOT EXISTS (SELECT 1 FROM hud_hand_eligibility_revisions WHERE hand_row_id=" +
           hand + "); UPDATE hud_hand_eligibility_revisions SET witness_revision=witness_revision+1 WHERE " + when +
           "hand_row_id=" + hand + " AND typeof(witness_revision)='integer' AND witness_revision>=0 AND " +
           "witness_revision<" + CEILING_TEXT + "; SELECT CASE WHEN " + when +
           "changes()<>1 THEN RAISE(ABORT,'HUD witness revision is unavailable or exhausted') END;";
}

// Update conditions: at least one listed column changed, nulls included.
const std::string INPUT_CHANGED = stakes_sql::any_column_differs(
    std::array<std::string_view, 4>{"hand_row_id", "input_version", "canonical_digest", "raw_sha256"});
const std::string RECEIPT_CHANGED = stakes_sql::any_column_differs(std::array<std::string_view, 7>{
    "hand_row_id", "canonical_digest", "retained_raw_sha256", "source_review_id", "source_review_version",
    "purpose_at_receipt", "basis"});
const std::string HAND_CHANGED = stakes_sql::any_column_differs(
    std::array<std::string_view, 7>{"id", "room", "hero", "status", "canonical", "raw_text", "digest"});
// Must name the same columns as HAND_CHANGED. UPDATE OF fires when a listed column is merely
// assigned, and HAND_CHANGED then filters out assignments of an equal value; a column left out of
// either list could change without being noticed.
const std::string HAND_COLUMN_LIST = "id, room, hero, status, canonical, raw_text, digest";

std::string trigger(std::string_view name, std::string_view timing, std::string_view when, std::string_view body) {
    std::string out = "CREATE TRIGGER " + std::string(name) + " " + std::string(timing);
    if (!when.empty()) out += " WHEN " + std::string(when);
    return out + " BEGIN " + std::string(body) + " END";
}

// ---- Cache hooks ----------------------------------------------------------------

std::string counted(std::string_view hands) {
    // `hands` is pasted into IN (...), so it may be one expression or a comma-separated pair such
    // as OLD and NEW. A hand without a completion row or without PokerStars participant facts
    // leaves the cache alone.
    return "EXISTS (SELECT 1 FROM hud_cache_completions done JOIN participant_facts p ON "
           "p.hand_row_id=done.hand_row_id WHERE done.hand_row_id IN (" +
           std::string(hands) + ") AND p.room='PokerStars')";
}

std::string invalidation(std::string_view hands) {
    // Drops the cached rows of each participant of the hand, not just the hero's, by matching the
    // whole key from room to unit scale. A hand with facts for six players can thus clear the
    // entries of six players. The guard runs before the delete and the revision advance after it.
    // Both fragments must bring their own closing semicolons, because none is added here.
    return std::string(hud_storage::REVISION_GUARD_SQL) +
           " DELETE FROM hud_statistic_cache WHERE room='PokerStars' AND EXISTS (SELECT 1 FROM participant_facts p "
           "WHERE p.hand_row_id IN (" +
           std::string(hands) +
           ") AND p.room=hud_statistic_cache.room AND p.family=hud_statistic_cache.family AND "
           "p.variant=hud_statistic_cache.variant AND p.ruleset_id=hud_statistic_cache.ruleset_id AND "
           "p.player=hud_statistic_cache.player AND p.currency=hud_statistic_cache.currency AND "
           "p.unit_scale=hud_statistic_cache.unit_scale); " +
           std::string(hud_storage::REVISION_ADVANCE_SQL);
}

std::string hook(std::string_view name, std::string_view timing, std::string_view hands,
                 std::string_view changed = {}) {
    // The change condition is put in parentheses because it may be a chain of OR terms, and AND
    // would otherwise bind to the first term alone.
    std::string when = counted(hands);
    if (!changed.empty()) when += " AND (" + std::string(changed) + ")";
    return trigger(name, timing, when, invalidation(hands));
}

// `blanks` stays empty until the last loop of objects() fills it; same_text relies on that.
struct Object {
    std::string_view type;
    std::string sql;
    std::string blanks = {};  // the form stored text is compared with, made once
};

const std::vector<std::pair<std::string_view, Object>>& objects() {
    // Built once, on the first call, so references handed out by object() and object_sql() stay
    // valid for the life of the program. The names are views of string literals and need no owner.
    static const std::vector<std::pair<std::string_view, Object>> list = [] {
        std::vector<std::pair<std::string_view, Object>> out;
        const auto table = [&](std::string_view name, const std::vector<std::string>& parts) {
            out.push_back({name, {"table", table_sql(name, parts)}});
        };
        // CHECK(id=1) together with the primary key limits this table to a single row, which
        // read_meta insists on.
        table("hud_ownership_meta",
              {"id INTEGER PRIMARY KEY CHECK(id=1)", "policy_revision INTEGER NOT NULL " + bounded("policy_revision", "0"),
               "cache_hooks_version INTEGER NOT NULL CHECK(typeof(cache_hooks_version)='integer' AND "
               "cache_hooks_version IN (0,1))"});
        table("hud_own_accounts",
              {"id TEXT PRIMARY KEY", "room TEXT NOT NULL", "player TEXT NOT NULL",
               "enabled INTEGER NOT NULL CHECK(typeof(enabled)='integer' AND enabled IN (0,1))",
               "version INTEGER NOT NULL " + bounded("version", "1"), "updated_at TEXT NOT NULL",
               "UNIQUE(room,player)"});
        table("hud_source_reviews",
              {"id TEXT PRIMARY KEY", "kind TEXT NOT NULL CHECK(kind IN ('input','watch_root','stored_batch'))",
               "target TEXT NOT NULL", "purpose TEXT NOT NULL CHECK(purpose IN " + PURPOSE_LIST + ")",
               "enabled INTEGER NOT NULL CHECK(typeof(enabled)='integer' AND enabled IN (0,1))",
               "version INTEGER NOT NULL " + bounded("version", "1"), "created_at TEXT NOT NULL",
               "updated_at TEXT NOT NULL", "UNIQUE(kind,target)"});
        table("hud_current_hand_inputs",
              {"hand_row_id INTEGER PRIMARY KEY REFERENCES hands(id) ON DELETE CASCADE",
               "input_version INTEGER NOT NULL CHECK(input_version=1)", "canonical_digest TEXT NOT NULL",
               "raw_sha256 TEXT NOT NULL"});
        // Unlike the neighbouring tables, this one has no foreign key to hands, so a revision
        // outlives its hand. Should the row id be used again, counting goes on from the old
        // number, and a reader holding an earlier revision cannot mistake the new hand for the old
        // one.
        table("hud_hand_eligibility_revisions",
              {"hand_row_id INTEGER PRIMARY KEY CHECK(hand_row_id>0 AND hand_row_id<=" + CEILING_TEXT + ")",
               "witness_revision INTEGER NOT NULL " + bounded("witness_revision", "0")});
        // Either review id and version are both null and the purpose is 'unknown', or both are
        // set. The typeof test carries weight here: a CHECK that evaluates to NULL passes, so a
        // set id with a null version would get through on the range comparisons alone.
        table("hud_import_ownership",
              {"job_id INTEGER PRIMARY KEY REFERENCES imports(id) ON DELETE CASCADE",
               "source_digest TEXT NOT NULL REFERENCES sources(digest)",
               "source_review_id TEXT REFERENCES hud_source_reviews(id)", "source_review_version INTEGER",
               "purpose_at_import TEXT NOT NULL CHECK(purpose_at_import IN " + PURPOSE_LIST + ")",
               "created_at TEXT NOT NULL",
               "CHECK((source_review_id IS NULL AND source_review_version IS NULL AND purpose_at_import='unknown') "
               "OR (source_review_id IS NOT NULL AND typeof(source_review_version)='integer' AND "
               "source_review_version>=1 AND source_review_version<=" +
                   CEILING_TEXT + "))"});
        // The review version is part of the unique key, so the same hand and text can get a new
        // receipt after the review moves on, while the earlier receipt stays as a record of the
        // older version.
        table("hud_hand_eligibility_receipts",
              {"id INTEGER PRIMARY KEY", "hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE",
               "canonical_digest TEXT NOT NULL", "retained_raw_sha256 TEXT NOT NULL",
               "source_review_id TEXT NOT NULL REFERENCES hud_source_reviews(id)",
               "source_review_version INTEGER NOT NULL " + bounded("source_review_version", "1"),
               "purpose_at_receipt TEXT NOT NULL CHECK(purpose_at_receipt IN " + PURPOSE_LIST + ")",
               "basis TEXT NOT NULL CHECK(basis IN ('import','stored_review'))", "created_at TEXT NOT NULL",
               "UNIQUE(hand_row_id,canonical_digest,retained_raw_sha256,source_review_id,source_review_version)"});
        // The key is the record's position in the job, so two records of one import may point at
        // the same hand. Deleting a receipt only clears witness_id; the link keeps its own
        // digests, review and purpose.
        table("hud_import_hand_links",
              {"job_id INTEGER NOT NULL REFERENCES imports(id) ON DELETE CASCADE",
               "record_index INTEGER NOT NULL CHECK(typeof(record_index)='integer' AND record_index>=0)",
               "hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE",
               "canonical_digest TEXT NOT NULL", "retained_raw_sha256 TEXT NOT NULL",
               "submitted_record_sha256 TEXT NOT NULL", "source_digest TEXT NOT NULL REFERENCES sources(digest)",
               "witness_id INTEGER REFERENCES hud_hand_eligibility_receipts(id) ON DELETE SET NULL",
               "source_review_id TEXT REFERENCES hud_source_reviews(id)", "source_review_version INTEGER",
               "purpose_at_import TEXT NOT NULL CHECK(purpose_at_import IN " + PURPOSE_LIST + ")",
               "created_at TEXT NOT NULL", "PRIMARY KEY(job_id,record_index)"});

        out.push_back({"hud_receipts_hand",
                       {"index", "CREATE INDEX hud_receipts_hand ON hud_hand_eligibility_receipts(hand_row_id,id)"}});
        out.push_back({"hud_links_hand",
                       {"index", "CREATE INDEX hud_links_hand ON hud_import_hand_links(hand_row_id,job_id)"}});

        const auto add_trigger = [&](std::string_view name, std::string sql) {
            out.push_back({name, {"trigger", std::move(sql)}});
        };
        // Used for the second advance in the update triggers. If a row moves from hand 7 to hand
        // 9, both revisions rise; if it stays on 7, the condition is false and the second advance
        // does nothing.
        const std::string moved = "OLD.hand_row_id IS NOT NEW.hand_row_id";
        add_trigger("hud_input_insert", trigger("hud_input_insert", "AFTER INSERT ON hud_current_hand_inputs", "",
                                                advance_witness("NEW.hand_row_id")));
        add_trigger("hud_input_update",
                    trigger("hud_input_update", "AFTER UPDATE ON hud_current_hand_inputs",
                            INPUT_CHANGED,
                            advance_witness("NEW.hand_row_id") + " " + advance_witness("OLD.hand_row_id", moved)));
        add_trigger("hud_input_delete", trigger("hud_input_delete", "AFTER DELETE ON hud_current_hand_inputs", "",
                                                advance_witness("OLD.hand_row_id")));
        add_trigger("hud_witness_insert", trigger("hud_witness_insert", "AFTER INSERT ON hud_hand_eligibility_receipts",
                                                  "", advance_witness("NEW.hand_row_id")));
        add_trigger("hud_witness_update",
                    trigger("hud_witness_update", "AFTER UPDATE ON hud_hand_eligibility_receipts",
                            RECEIPT_CHANGED,
                            advance_witness("NEW.hand_row_id") + " " + advance_witness("OLD.hand_row_id", moved)));
        add_trigger("hud_witness_delete", trigger("hud_witness_delete", "AFTER DELETE ON hud_hand_eligibility_receipts",
                                                  "", advance_witness("OLD.hand_row_id")));
        // Removing the input row is what disqualifies an edited hand, since compile_predicate
        // requires one; the hand counts again only after a new input row is written. The nested
        // DELETE also fires hud_input_delete, so a revision of 4 becomes 5 here and 6 there.
        // Readers may rely on the revision changing, not on a step of one.
        add_trigger("hud_input_taint",
                    trigger("hud_input_taint", "AFTER UPDATE OF " + HAND_COLUMN_LIST + " ON hands",
                            HAND_CHANGED,
                            advance_witness("OLD.id") + " DELETE FROM hud_current_hand_inputs WHERE hand_row_id=OLD.id; " +
                                advance_witness("NEW.id", "OLD.id IS NOT NEW.id")));
        // Runs before the delete, while the hand and its dependent rows can still be read.
        add_trigger("hud_input_hand_delete",
                    trigger("hud_input_hand_delete", "BEFORE DELETE ON hands", "",
                            advance_witness("OLD.id") + " DELETE FROM hud_current_hand_inputs WHERE hand_row_id=OLD.id;"));

        // An update may move the row to another hand, so the cache hooks look at both the old and
        // the new one.
        const std::string both = "OLD.hand_row_id,NEW.hand_row_id";
        add_trigger("hud_ownership_cache_input_insert",
                    hook("hud_ownership_cache_input_insert", "AFTER INSERT ON hud_current_hand_inputs",
                         "NEW.hand_row_id"));
        add_trigger("hud_ownership_cache_input_update",
                    hook("hud_ownership_cache_input_update", "AFTER UPDATE ON hud_current_hand_inputs", both,
                         INPUT_CHANGED));
        add_trigger("hud_ownership_cache_input_delete",
                    hook("hud_ownership_cache_input_delete", "AFTER DELETE ON hud_current_hand_inputs",
                         "OLD.hand_row_id"));
        add_trigger("hud_ownership_cache_witness_insert",
                    hook("hud_ownership_cache_witness_insert", "AFTER INSERT ON hud_hand_eligibility_receipts",
                         "NEW.hand_row_id"));
        add_trigger("hud_ownership_cache_witness_update",
                    hook("hud_ownership_cache_witness_update", "AFTER UPDATE ON hud_hand_eligibility_receipts", both,
                         RECEIPT_CHANGED));
        add_trigger("hud_ownership_cache_witness_delete",
                    hook("hud_ownership_cache_witness_delete", "AFTER DELETE ON hud_hand_eligibility_receipts",
                         "OLD.hand_row_id"));
        add_trigger("hud_ownership_cache_hand_update",
                    hook("hud_ownership_cache_hand_update", "AFTER UPDATE OF " + HAND_COLUMN_LIST + " ON hands",
                         "OLD.id", HAND_CHANGED));
        // BEFORE, not AFTER, because the hook finds the affected cache rows through facts keyed by
        // this hand and needs them still in place.
        add_trigger("hud_ownership_cache_hand_delete",
                    hook("hud_ownership_cache_hand_delete", "BEFORE DELETE ON hands", "OLD.id"));
        // Has to come after the last push_back, or later objects would keep an empty comparison
        // form and fail the check.
        for (auto& [name, object] : out) object.blanks = layout::collapse_blanks(layout::kept_form(object.sql));
        return out;
    }();
    return list;
}

// Stored text equal to the object's under the blanks rule (letter case counts).
bool same_text(const std::optional<std::string>& stored, const Object& expected) {
    return stored && layout::collapse_blanks(*stored) == expected.blanks;
}

const Object& object(std::string_view name) {
    for (const auto& [object_name, found] : objects()) {
        if (object_name == name) return found;
    }
    // An unknown name is a mistake in the calling code, hence invalid_argument and not the storage
    // error used for a bad database.
    throw std::invalid_argument("unknown HUD ownership object");
}

[[noreturn]] void storage_error() { throw std::runtime_error(STORAGE_ERROR); }

void run(const std::function<void()>& check) {
    // Calling an empty std::function would throw, so a missing check is skipped. Whatever a given
    // check throws passes through and stops the work in progress.
    if (check) check();
}

// One catalogue query for every expected name; each must be present with its
// type and its text equal under the blanks rule (letter case counts).
void admit(Connection& db, const std::vector<std::string_view>& names, const std::function<void()>& check) {
    // Only the listed names are looked up, so unrelated objects in the database do not cause a
    // refusal.
    const auto found = layout::catalogue_entries(db, names);
    for (auto name : names) {
        run(check);
        const auto entry = found.find(name);
        const Object& expected = object(name);
        if (entry == found.end() || entry->second.type != expected.type || !same_text(entry->second.sql, expected)) {
            storage_error();
        }
    }
}

struct Meta {
    int64_t policy_revision = 0;
    int64_t cache_hooks_version = 0;
};

// LIMIT 2 is enough to notice a surplus row. read_meta reads the columns by position, so their
// order is fixed.
constexpr const char* META_SQL =
    "SELECT id, typeof(policy_revision), policy_revision, typeof(cache_hooks_version), cache_hooks_version"
    " FROM hud_ownership_meta LIMIT 2";

Meta read_meta(core::Statement& select) {
    if (!select.step()) storage_error();
    Meta meta;
    // The types are tested before the numbers are read because SQLite converts on request: the
    // text 'abc' read as an integer gives 0, which would pass for a valid revision.
    const bool valid = select.column_type(0) == core::ColumnType::Integer && select.column_int64(0) == 1 &&
                       select.column_text(1) == "integer" && select.column_text(3) == "integer";
    if (!valid) storage_error();
    meta.policy_revision = select.column_int64(2);
    meta.cache_hooks_version = select.column_int64(4);
    if (meta.policy_revision < 0 || meta.policy_revision > CEILING) storage_error();
    if (meta.cache_hooks_version != 0 && meta.cache_hooks_version != 1) storage_error();
    // This step looks for a second row and must stay after the column reads, because it moves the
    // statement off the first one.
    if (select.step()) storage_error();
    return meta;
}

Meta read_meta(Connection& db) {
    auto select = db.prepare(META_SQL);
    return read_meta(select);
}

// The cache tables the hooks read must exist and carry the current format
// and a readable context revision.
void cache_storage(Connection& db) {
    const auto tables =
        layout::catalogue_entries(db, {"hud_cache_meta", "hud_cache_completions", "hud_statistic_cache", "participant_facts"});
    // Missing tables are simply absent from the result, so this number must change together with
    // the list of names above.
    if (tables.size() != 4) storage_error();
    for (const auto& [name, entry] : tables) {
        if (entry.type != "table") storage_error();
    }
    auto select = db.prepare("SELECT typeof(value), value FROM hud_cache_meta WHERE key=?1");
    select.bind(1, "format_version");
    if (!select.step() || select.column_text(0) != "text" || select.column_text(1) != hud_storage::CACHE_FORMAT_VERSION) {
        throw std::runtime_error("HUD ownership requires admitted cache format 5");
    }
    // SQLite refuses to bind a statement that is still on a row, so the reset has to come first.
    select.reset().bind(1, "context_revision");
    if (!select.step() || select.column_text(0) != "text" || !hud_storage::canonical_revision(select.column_text(1))) {
        storage_error();
    }
}

}  // namespace

void require_caller_transaction(Connection& db) {
    if (!db.in_transaction()) throw std::runtime_error(CALLER_TRANSACTION);
}

int64_t policy_revision(Connection& db) { return read_meta(db).policy_revision; }

const std::string& object_sql(std::string_view name) { return object(name).sql; }

bool requires_ownership(std::string_view room) { return room == "PokerStars"; }

void install_schema(Connection& db) {
    require_caller_transaction(db);
    {
        // Looks for the cache hooks as well as the core objects, whatever their type. A single
        // leftover name stops the installation before anything is created.
        std::string sql = "SELECT 1 FROM main.sqlite_master WHERE name IN (";
        for (size_t i = 0; i < objects().size(); ++i) sql += i ? ",?" : "?";
        auto select = db.prepare(sql + ") LIMIT 1");
        for (size_t i = 0; i < objects().size(); ++i) select.bind(static_cast<int>(i + 1), objects()[i].first);
        if (select.step()) {
            throw std::runtime_error(
                "Prior database contains HUD ownership namespace objects; preserve the database before upgrading");
        }
    }
    // Tables come first because SQLite rejects an index or a trigger whose table does not exist.
    // If a later statement fails, the earlier ones are undone only by the caller's rollback, which
    // is why a transaction is demanded at the top.
    for (const auto& names : {std::vector<std::string_view>(TABLES.begin(), TABLES.end()),
                              std::vector<std::string_view>(INDEXES.begin(), INDEXES.end()),
                              std::vector<std::string_view>(CORE_TRIGGERS.begin(), CORE_TRIGGERS.end())}) {
        for (auto name : names) db.exec(object_sql(name));
    }
    // Must precede assert_schema, since read_meta raises on an empty table. The last 0 says that
    // the cache hooks are not installed yet.
    db.exec("INSERT INTO hud_ownership_meta(id, policy_revision, cache_hooks_version) VALUES (1, 0, 0)");
    assert_schema(db);
}

void assert_schema(Connection& db, const std::function<void()>& check, const nlohmann::json& require_cache) {
    // Numbers and null are refused, so a 1 from JSON is not taken for true.
    if (!require_cache.is_boolean()) throw core::ValueError("require_cache must be boolean");
    assert_schema(db, check, require_cache.get<bool>());
}

void assert_schema(Connection& db, const std::function<void()>& check, bool require_cache) {
    std::vector<std::string_view> core_names(TABLES.begin(), TABLES.end());
    core_names.insert(core_names.end(), INDEXES.begin(), INDEXES.end());
    core_names.insert(core_names.end(), CORE_TRIGGERS.begin(), CORE_TRIGGERS.end());
    // Comes before read_meta so that a missing or altered meta table ends in the storage error and
    // not in a failed SELECT.
    admit(db, core_names, check);
    run(check);
    const Meta meta = read_meta(db);
    if (require_cache) {
        cache_storage(db);
        // Version 0 is acceptable as long as the cache is not required; that is the state between
        // the two setup stages.
        if (meta.cache_hooks_version != 1) throw std::runtime_error("HUD ownership cache setup is incomplete");
        admit(db, {CACHE_TRIGGERS.begin(), CACHE_TRIGGERS.end()}, check);
    }
    run(check);
}

int64_t cache_hooks_version(Connection& db) { return read_meta(db).cache_hooks_version; }

int64_t cache_hooks_version(statement_cache::StatementCache& sql) {
    auto select = sql.use(META_SQL);
    return read_meta(*select).cache_hooks_version;
}

void install_cache_invalidation(Connection& db) {
    require_caller_transaction(db);
    assert_schema(db);
    cache_storage(db);
    // Makes a repeated call harmless: an installed set is verified in full and nothing is written.
    if (read_meta(db).cache_hooks_version == 1) {
        assert_schema(db, {}, true);
        return;
    }
    for (auto name : CACHE_TRIGGERS) {
        // At version 0 some hooks may already exist. One with the expected text is kept, a missing
        // one is created, and a differing one raises and is not replaced.
        const auto stored = layout::catalogue_entry(db, name);
        const Object& expected = object(name);
        if (!stored) {
            db.exec(expected.sql);
        } else if (stored->type != "trigger" || !same_text(stored->sql, expected)) {
            storage_error();
        }
    }
    // Written after the loop, so the value 1 implies that the hooks are in place. The final check
    // requires that value and would fail if it ran earlier.
    db.exec("UPDATE hud_ownership_meta SET cache_hooks_version=1 WHERE id=1");
    assert_schema(db, {}, true);
}

std::string exact_label(const nlohmann::json& value, std::string_view field, size_t limit) {
    const auto invalid = [&] { return core::ValueError("Invalid exact " + std::string(field)); };
    if (!value.is_string()) throw invalid();
    const auto& text = value.get_ref<const std::string&>();
    // The limit counts code points, not bytes: "é" takes two bytes but counts as one. Malformed
    // UTF-8 gives no value and is refused along with empty text.
    const auto points = core::decode_utf8(text);
    if (!points || points->empty() || points->size() > limit) throw invalid();
    for (char32_t c : *points) {
        // Refuses the control ranges below 0x20 and from 0x7f to 0x9f. Spaces pass, even at the
        // ends, and the text is returned untrimmed because labels are compared exactly.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) throw invalid();
    }
    return text;
}

nlohmann::json HudOwnershipIdentity::to_json() const {
    return {{"schema_version", schema_version}, {"policy_revision", policy_revision}, {"accounts_hash", accounts_hash}};
}

HudOwnershipIdentity ownership_identity(Connection& db, const std::function<void()>& check) {
    assert_schema(db, check);
    nlohmann::json pairs = nlohmann::json::array();
    {
        // The sort gives the same set of enabled accounts the same hash regardless of insertion
        // order. Disabled accounts do not influence it.
        auto select = db.prepare("SELECT room, player FROM hud_own_accounts WHERE enabled=1 ORDER BY room, player");
        while (select.step()) {
            run(check);
            // A TEXT column can still hold a BLOB. Passing it on as null makes exact_label raise,
            // where column_text would have converted it.
            const auto text = [&](int column) {
                return select.column_type(column) == core::ColumnType::Text ? nlohmann::json(select.column_text(column))
                                                                            : nlohmann::json(nullptr);
            };
            pairs.push_back({exact_label(text(0)), exact_label(text(1))});
        }
    }
    HudOwnershipIdentity identity;
    identity.accounts_hash = core::sha256_hex(core::canonical_json(pairs));
    identity.policy_revision = read_meta(db).policy_revision;
    return identity;
}

Predicate compile_predicate(std::string_view room, std::string_view hand_alias, std::string_view participant_alias) {
    // The aliases are pasted into the SQL, so they are checked first, even for rooms that get the
    // empty predicate.
    if (!stakes_sql::valid_alias(hand_alias) || !stakes_sql::valid_alias(participant_alias)) {
        throw core::ValueError("Invalid internal HUD ownership alias");
    }
    if (!requires_ownership(room)) return {};
    std::vector<std::string> taken = {std::string(hand_alias), std::string(participant_alias)};
    std::vector<std::string> chosen;
    // An inner table with the caller's alias would capture references meant for the outer hand.
    // With a hand alias of own_input, the first inner alias becomes own_inputx. Chosen names join
    // `taken`, so they cannot collide with each other either. The participant alias serves only to
    // keep its name free.
    for (std::string_view stem : {"own_input", "own_receipt", "own_review", "own_account", "own_player"}) {
        std::string alias(stem);
        const auto clashes = [&] {
            for (const auto& other : taken) {
                if (stakes_sql::same_alias(alias, other)) return true;
            }
            return false;
        };
        while (clashes()) alias += 'x';
        taken.push_back(alias);
        chosen.push_back(alias);
    }
    const std::string h(hand_alias);
    const std::string& i = chosen[0];
    const std::string& w = chosen[1];
    const std::string& s = chosen[2];
    const std::string& a = chosen[3];
    const std::string& p = chosen[4];
    Predicate out;
    // The receipt must match the current input's digest and raw hash, and its review must still
    // have the version it was issued under. A receipt for version 2 stops counting once the review
    // is at 3, until one for 3 exists. The purpose must be 'own_history' both on the receipt and
    // on the review now, and the hero must have an enabled account and have taken part. EXISTS
    // keeps several matching receipts from repeating the hand in the outer query.
    out.sql = "(" + h + ".status='complete' AND EXISTS (SELECT 1 FROM hud_current_hand_inputs " + i +
              " JOIN hud_hand_eligibility_receipts " + w + " ON " + w + ".hand_row_id=" + i + ".hand_row_id AND " + w +
              ".canonical_digest=" + i + ".canonical_digest AND " + w + ".retained_raw_sha256=" + i +
              ".raw_sha256 JOIN hud_source_reviews " + s + " ON " + s + ".id=" + w + ".source_review_id AND " + s +
              ".version=" + w + ".source_review_version AND " + s + ".enabled=1 AND " + s +
              ".purpose='own_history' JOIN hud_own_accounts " + a + " ON " + a + ".room=" + h + ".room AND " + a +
              ".player=" + h + ".hero AND " + a + ".enabled=1 JOIN participant_facts " + p + " ON " + p +
              ".hand_row_id=" + h + ".id AND " + p + ".player=" + h + ".hero AND " + p + ".hero=1 AND json_extract(" +
              p + ".data,'$.participated')=1 WHERE " + i + ".hand_row_id=" + h + ".id AND " + i +
              ".input_version=1 AND " + i + ".canonical_digest=" + h + ".digest AND " + w +
              ".purpose_at_receipt='own_history'))";
    return out;
}

}  // namespace qm::hud_eligibility
