/*
 * Plans, builds and verifies the stored HUD cache: its tables and index, its metadata rows, and
 * the triggers that drop cached rows when a hand's game context changes. plan_storage decides
 * whether the storage is current or must be built. A build runs create_cache_objects before
 * finish_cache_storage, which needs the metadata table and an open transaction and ends by
 * verifying the result. Verification compares the SQL text kept in SQLite's catalogue with the
 * texts this code would create, so editing one of those texts makes existing databases fail the
 * check.
 */
#include "quill_mark/storage/schema/hud_storage.hpp"

#include <stdexcept>
#include <vector>

#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::hud_storage {

using core::Connection;

namespace {

constexpr const char* LAYOUT_ERROR = "HUD cache storage has an unsupported layout";
constexpr const char* FORMAT_ERROR = "HUD cache format is unavailable or unsupported";

struct CacheObject {
    const char* name;
    const char* type;
    std::string_view sql;
};

// Created in this order, and verified in the same order by assert_cache_storage.
constexpr CacheObject OBJECTS[] = {
    {"hud_statistic_cache", "table", CACHE_TABLE_SQL},
    {"hud_statistic_cache_scope", "index", CACHE_INDEX_SQL},
    {"hud_cache_completions", "table", COMPLETIONS_SQL},
    {"hud_cache_meta", "table", CACHE_META_SQL},
};

void run(const std::function<void()>& check) {
    // Calling an empty std::function throws, so a caller without a check may pass {}.
    if (check) check();
}

// The stored "format_version": nullopt without the table or the row; a
// value that is not text reads as an unknown format.
std::optional<std::string> stored_format(Connection& db) {
    // Preparing the SELECT would fail on a missing table, so its existence is tested first.
    if (!layout::table_exists(db, "hud_cache_meta")) return std::nullopt;
    auto select = db.prepare("SELECT typeof(value), value FROM hud_cache_meta WHERE key='format_version'");
    if (!select.step()) return std::nullopt;
    if (select.column_text(0) != "text") return std::string("(not text)");
    return select.column_text(1);
}

// Formats "1" to "4" may be rebuilt. A missing format gives false here, and so does an unknown one
// such as "7", which plan_storage then refuses rather than overwrites.
bool older_format(const std::optional<std::string>& format) {
    return format && (*format == "1" || *format == "2" || *format == "3" || *format == "4");
}

bool text_type(const std::optional<layout::Column>& column) {
    return column && layout::strip_fold(column->declared_type) == "text";
}

// The planner's metadata check: a table keyed by `key`, both columns TEXT.
void assert_meta_layout(Connection& db) {
    const auto entry = layout::catalogue_entry(db, "hud_cache_meta");
    // A missing table is acceptable at this point: the build creates it.
    if (!entry) return;
    bool valid = entry->type == "table";
    if (valid) {
        const auto columns = layout::table_columns(db, "hud_cache_meta");
        valid = layout::primary_key(columns) == std::vector<std::string>{"key"} &&
                text_type(layout::find_column(columns, "key")) && text_type(layout::find_column(columns, "value"));
    }
    if (!valid) throw std::runtime_error("Unsupported HUD cache metadata layout; preserve the database");
}

bool has_key_columns(Connection& db) {
    const auto columns = layout::table_columns(db, "hud_statistic_cache");
    for (auto field : SCOPE_FIELDS) {
        if (!layout::find_column(columns, field)) return false;
    }
    return true;
}

}  // namespace

// SQLite leaves IF NOT EXISTS out of the text it stores, so the clause is cut from both sides
// before they are compared. It is matched in capitals only, because folding happens afterwards.
std::string normal_sql(std::string_view sql) {
    static constexpr std::string_view clause = "IF NOT EXISTS";
    std::string without;
    for (size_t pos = 0; pos < sql.size();) {
        if (sql.substr(pos, clause.size()) == clause) {
            pos += clause.size();
        } else {
            without += sql[pos++];
        }
    }
    return layout::strip_fold(without);
}

void assert_cache_storage(Connection& db, const std::function<void()>& check) {
    // The normal forms of the expected texts, made once.
    static const auto expected = [] {
        // The objects come first and the context triggers after them; the index "at" below walks
        // the list in that same order. A trigger's event is its name without the prefix, so
        // "hud_context_insert" gives "insert".
        std::vector<std::string> out;
        for (const auto& object : OBJECTS) out.push_back(normal_sql(object.sql));
        for (auto name : CONTEXT_TRIGGERS) {
            out.push_back(normal_sql(context_trigger_sql(name.substr(std::string_view("hud_context_").size()))));
        }
        return out;
    }();
    std::vector<std::string_view> names;
    for (const auto& object : OBJECTS) names.push_back(object.name);
    names.insert(names.end(), CONTEXT_TRIGGERS.begin(), CONTEXT_TRIGGERS.end());
    // One catalogue read serves all the comparisons below.
    const auto found = layout::catalogue_entries(db, names);
    const auto matches = [&](std::string_view name, std::string_view type, const std::string& normal) {
        const auto stored = found.find(name);
        return stored != found.end() && stored->second.type == type && stored->second.sql &&
               normal_sql(*stored->second.sql) == normal;
    };
    size_t at = 0;
    for (const auto& object : OBJECTS) {
        run(check);
        if (!matches(object.name, object.type, expected[at++])) throw std::runtime_error(LAYOUT_ERROR);
    }
    if (stored_format(db) != CACHE_FORMAT_VERSION) throw std::runtime_error(FORMAT_ERROR);
    // Called for its exceptions alone: a missing or malformed revision stops the check here.
    context_revision(db);
    for (auto name : CONTEXT_TRIGGERS) {
        run(check);
        if (!matches(name, "trigger", expected[at++])) throw std::runtime_error(TRIGGERS_UNSUPPORTED);
    }
    run(check);
}

// Returns Current only after the whole storage has been verified, Build for a missing or older
// format, and throws for anything it must not replace.
StoragePlan plan_storage(Connection& db) {
    assert_meta_layout(db);
    const auto format = stored_format(db);
    if (format == CACHE_FORMAT_VERSION) {
        // The ownership admission with the cache requirement includes the
        // plain one; opening a current database runs it once.
        hud_eligibility::assert_schema(db, {}, true);
        assert_cache_storage(db);
        return StoragePlan::Current;
    }
    hud_eligibility::assert_schema(db);
    const int64_t hooks = hud_eligibility::cache_hooks_version(db);
    // Installed hooks together with an older format, say "4", still lead to a build. Hooks with no
    // recorded format mean the metadata no longer matches the rest, and rebuilding would hide
    // that.
    if (hooks == 1 && !older_format(format)) {
        throw std::runtime_error("Current HUD cache storage cannot be silently recreated");
    }
    if (format && !older_format(format)) throw std::runtime_error(FORMAT_ERROR);
    return StoragePlan::Build;
}

// Storage that plan_storage refuses makes this throw as well; a reason is returned only for
// storage that can be built.
std::optional<std::string> repair_reason(Connection& db) {
    if (plan_storage(db) == StoragePlan::Current) return std::nullopt;
    return "service_schema_repair:hud_cache";
}

void reset_after_position_repair(Connection& db) {
    assert_cache_storage(db);
    hud_eligibility::assert_schema(db, {}, true);
    // Tested before anything is deleted, so a revision at its maximum leaves the cache and
    // completions untouched.
    if (context_revision(db) >= MAX_CONTEXT_REVISION) {
        throw std::runtime_error("HUD context revision is exhausted; preserve the database");
    }
    mark_complete_hands(db);
    db.exec(REVISION_ADVANCE_SQL);
}

// Empties the cache and lists every complete hand anew. The old completions go first, so hands
// that are no longer complete drop out. No transaction is opened here; the three statements take
// effect together only inside the caller's.
void mark_complete_hands(Connection& db) {
    db.exec("DELETE FROM hud_statistic_cache");
    db.exec("DELETE FROM hud_cache_completions");
    db.exec("INSERT INTO hud_cache_completions(hand_row_id) SELECT id FROM hands WHERE status='complete'");
}

void create_cache_objects(Connection& db) {
    // A cache table lacking one of the scope columns cannot be kept, so it is dropped, along with
    // its indexes, before the current one is created.
    if (layout::table_exists(db, "hud_statistic_cache") && !has_key_columns(db)) {
        db.exec("DROP TABLE hud_statistic_cache");
    }
    for (const auto& object : OBJECTS) db.exec(object.sql);
}

void finish_cache_storage(Connection& db) {
    // The literal has to equal CACHE_FORMAT_VERSION, or the closing assert_cache_storage throws.
    db.exec(
        "INSERT INTO hud_cache_meta(key,value) VALUES ('format_version','5')"
        " ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    // This also creates the context revision row, which the final assertion reads.
    install_context_invalidation(db);
    hud_eligibility::install_cache_invalidation(db);
    assert_cache_storage(db);
}

// Accepts "0" and "42" but not "", "042", "-1" or "4x", so each number has one spelling. The limit
// of 16 digits keeps the sum far below the int64_t maximum while it is built.
bool canonical_revision(std::string_view value) {
    if (value.empty() || value.size() > 16) return false;
    if (value.size() > 1 && value[0] == '0') return false;
    int64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    return number <= MAX_CONTEXT_REVISION;
}

int64_t context_revision(core::Connection& db) {
    if (!layout::table_exists(db, "hud_cache_meta")) throw std::runtime_error(REVISION_INVALID);
    auto select = db.prepare("SELECT typeof(value), value FROM hud_cache_meta WHERE key='context_revision'");
    if (!select.step() || select.column_text(0) != "text") throw std::runtime_error(REVISION_INVALID);
    const std::string value = select.column_text(1);
    if (!canonical_revision(value)) throw std::runtime_error(REVISION_INVALID);
    // Cannot fail or overflow: the text is already known to be at most 16 digits.
    return std::stoll(value);
}

std::string context_trigger_sql(std::string_view event) {
    std::string hands;
    std::string when_changed;
    if (event == "insert") {
        hands = "NEW.hand_row_id";
    } else if (event == "delete") {
        hands = "OLD.hand_row_id";
    } else if (event == "update") {
        // Both hands are named, so moving a context row from hand 7 to hand 9 clears the cached
        // rows of the players of either.
        hands = "OLD.hand_row_id,NEW.hand_row_id";
        // IS NOT treats NULL as a comparable value: NULL to 'x' is a change and NULL to NULL is
        // none. An update that alters none of these columns leaves the cache alone.
        when_changed =
            " AND (OLD.hand_row_id IS NOT NEW.hand_row_id"
            " OR OLD.context_version IS NOT NEW.context_version"
            " OR OLD.canonical_digest IS NOT NEW.canonical_digest"
            " OR OLD.game_kind IS NOT NEW.game_kind OR OLD.issue IS NOT NEW.issue)";
    } else {
        throw std::invalid_argument("unknown HUD context trigger event");
    }
    std::string upper(event);
    // Only the three lower-case event names get this far, so the letter arithmetic holds.
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    // Fires only for a hand that is listed as completed and has participant rows. The guard runs
    // first, then the cached rows matching those participants in all seven columns are deleted,
    // then the revision statement runs.
    return "CREATE TRIGGER hud_context_" + std::string(event) + " AFTER " + upper +
           " ON hand_game_context"
           " WHEN EXISTS (SELECT 1 FROM hud_cache_completions done"
           " JOIN participant_facts p ON p.hand_row_id=done.hand_row_id"
           " WHERE done.hand_row_id IN (" +
           hands + "))" + when_changed +
           " BEGIN " + std::string(REVISION_GUARD_SQL) +
           " DELETE FROM hud_statistic_cache WHERE EXISTS ("
           " SELECT 1 FROM participant_facts p WHERE p.hand_row_id IN (" +
           hands +
           ")"
           " AND p.room=hud_statistic_cache.room AND p.family=hud_statistic_cache.family"
           " AND p.variant=hud_statistic_cache.variant AND p.ruleset_id=hud_statistic_cache.ruleset_id"
           " AND p.player=hud_statistic_cache.player AND p.currency=hud_statistic_cache.currency"
           " AND p.unit_scale=hud_statistic_cache.unit_scale); " +
           std::string(REVISION_ADVANCE_SQL) + " END";
}

void install_context_invalidation(core::Connection& db) {
    if (!db.in_transaction()) throw std::runtime_error("HUD context setup requires a transaction");
    // An existing revision is kept; starting again from 0 would repeat numbers already used.
    db.exec("INSERT INTO hud_cache_meta(key,value) VALUES ('context_revision','0') ON CONFLICT(key) DO NOTHING");
    context_revision(db);
    // A trigger cannot be created on a missing table, so none is made here; assert_cache_storage
    // still demands all of them.
    if (!layout::catalogue_entry(db, "hand_game_context")) return;
    game_context::assert_schema(db);
    for (std::string_view event : {"insert", "update", "delete"}) {
        const std::string name = "hud_context_" + std::string(event);
        const std::string expected = context_trigger_sql(event);
        const auto stored = layout::catalogue_entry(db, name);
        if (!stored) {
            db.exec(expected);
        } else if (stored->type != "trigger" || !stored->sql || !layout::same_stripped(*stored->sql, expected)) {
            throw std::runtime_error(TRIGGERS_UNSUPPORTED);
        }
    }
}

void assert_hud_storage(core::Connection& db, const std::function<void()>& check) {
    // Every HUD read admits the storage first; where nothing has moved since
    // it last passed on this connection, the catalogue is what it was.
    constexpr std::string_view CHECK = "hud_storage";
    if (db.passed_here(CHECK)) {
        run(check);
        return;
    }
    hud_eligibility::assert_schema(db, check, true);
    assert_cache_storage(db, check);
    // Noted only after both assertions pass; if either throws, the next call runs them in full
    // again.
    db.note_passed(CHECK);
}

}  // namespace qm::hud_storage
