#include "quill_mark/hud/hud_cache.hpp"

#include <stdexcept>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_eligibility.hpp"
#include "quill_mark/hud/hud_manifest.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::hud_cache {

using core::Connection;

namespace {

constexpr const char* LAYOUT_ERROR = "HUD cache storage has an unsupported layout";
constexpr const char* FORMAT_ERROR = "HUD cache format is unavailable or unsupported";

struct CacheObject {
    const char* name;
    const char* type;
    std::string_view sql;
};

constexpr CacheObject OBJECTS[] = {
    {"hud_statistic_cache", "table", CACHE_TABLE_SQL},
    {"hud_statistic_cache_scope", "index", CACHE_INDEX_SQL},
    {"hud_cache_completions", "table", COMPLETIONS_SQL},
    {"hud_cache_meta", "table", CACHE_META_SQL},
};

void run(const std::function<void()>& check) {
    if (check) check();
}

// The stored "format_version": nullopt without the table or the row; a
// value that is not text reads as an unknown format.
std::optional<std::string> stored_format(Connection& db) {
    if (!layout::table_exists(db, "hud_cache_meta")) return std::nullopt;
    auto select = db.prepare("SELECT typeof(value), value FROM hud_cache_meta WHERE key='format_version'");
    if (!select.step()) return std::nullopt;
    if (select.column_text(0) != "text") return std::string("(not text)");
    return select.column_text(1);
}

bool older_format(const std::optional<std::string>& format) {
    return format && (*format == "1" || *format == "2" || *format == "3" || *format == "4");
}

bool text_type(const std::optional<layout::Column>& column) {
    return column && layout::strip_fold(column->declared_type) == "text";
}

// The planner's metadata check: a table keyed by `key`, both columns TEXT.
void assert_meta_layout(Connection& db) {
    const auto entry = layout::catalogue_entry(db, "hud_cache_meta");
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

void mark_complete_hands(Connection& db) {
    db.exec("DELETE FROM hud_statistic_cache");
    db.exec("DELETE FROM hud_cache_completions");
    db.exec("INSERT INTO hud_cache_completions(hand_row_id) SELECT id FROM hands WHERE status='complete'");
}

}  // namespace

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

void atomic(Connection& db, const std::function<void()>& body) {
    auto savepoint = core::Savepoint::named(db, hud_manifest::savepoint_name(SAVEPOINT_PREFIX));
    body();
    savepoint.release();
}

void assert_cache_storage(Connection& db, const std::function<void()>& check) {
    // The normal forms of the expected texts, made once.
    static const auto expected = [] {
        std::vector<std::string> out;
        for (const auto& object : OBJECTS) out.push_back(normal_sql(object.sql));
        for (auto name : hud_scope::CONTEXT_TRIGGERS) {
            out.push_back(normal_sql(hud_scope::context_trigger_sql(name.substr(std::string_view("hud_context_").size()))));
        }
        return out;
    }();
    std::vector<std::string_view> names;
    for (const auto& object : OBJECTS) names.push_back(object.name);
    names.insert(names.end(), hud_scope::CONTEXT_TRIGGERS.begin(), hud_scope::CONTEXT_TRIGGERS.end());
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
    hud_scope::context_revision(db);
    for (auto name : hud_scope::CONTEXT_TRIGGERS) {
        run(check);
        if (!matches(name, "trigger", expected[at++])) throw std::runtime_error(hud_scope::TRIGGERS_UNSUPPORTED);
    }
    run(check);
}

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
    if (hooks == 1 && !older_format(format)) {
        throw std::runtime_error("Current HUD cache storage cannot be silently recreated");
    }
    if (format && !older_format(format)) throw std::runtime_error(FORMAT_ERROR);
    return StoragePlan::Build;
}

std::optional<std::string> repair_reason(Connection& db) {
    if (plan_storage(db) == StoragePlan::Current) return std::nullopt;
    return "service_schema_repair:hud_cache";
}

void reset_after_position_repair(Connection& db) {
    assert_cache_storage(db);
    hud_eligibility::assert_schema(db, {}, true);
    if (hud_scope::context_revision(db) >= hud_scope::MAX_CONTEXT_REVISION) {
        throw std::runtime_error("HUD context revision is exhausted; preserve the database");
    }
    mark_complete_hands(db);
    db.exec(hud_scope::REVISION_ADVANCE_SQL);
}

HudCache::HudCache(Connection& db, analytics::Analytics& analytics) : db_(&db), analytics_(&analytics) {
    if (&analytics.db() != &db) {
        throw core::ValueError("HUD cache and analytics must share one transactional connection");
    }
    if (plan_storage(db) == StoragePlan::Build) build();
}

void HudCache::invalidate_all() {
    atomic(*db_, [&] { mark_complete_hands(*db_); });
}

void HudCache::build() {
    Connection& db = *db_;
    atomic(db, [&] {
        // Older layouts keyed without betting or game kind are discarded,
        // never converted.
        if (layout::table_exists(db, "hud_statistic_cache") && !has_key_columns(db)) {
            db.exec("DROP TABLE hud_statistic_cache");
        }
        for (const auto& object : OBJECTS) db.exec(object.sql);
        invalidate_all();
        db.exec(
            "INSERT INTO hud_cache_meta(key,value) VALUES ('format_version','5')"
            " ON CONFLICT(key) DO UPDATE SET value=excluded.value");
        hud_scope::install_context_invalidation(db);
        hud_eligibility::install_cache_invalidation(db);
        assert_cache_storage(db);
    });
}

}  // namespace qm::hud_cache
