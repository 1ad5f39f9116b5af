/*
 * Lets one large import transaction drop secondary indexes and some triggers, then put them back
 * before it commits. The constructor decides from the record counts, saves the name and SQL of
 * each chosen object from sqlite_master and drops it. `finish` replays the index text, restores
 * the triggers through `keep_triggers` and then calls the cookie keepers. The saved text lives
 * only in the BulkRoad object, so `finish` has to run before the commit. Test hooks and keepers
 * are process-wide and share one mutex.
 */
#include "quill_mark/storage/import/bulk_indexes.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace qm::bulk_indexes {

namespace {

// The decision is taken on the hands about to be added against the hands
// stored (the fact rows grow with them); see ARCHITECTURE.md for the
// measurements behind both numbers.
constexpr int64_t MIN_BULK_RECORDS = 1000;
// With 1, the stored hands may at most equal the added ones: 1000 added to 1000 stored takes the
// road, 1000 added to 1001 does not.
constexpr int64_t STORED_PER_ADDED = 1;

std::mutex hooks_mutex;
TestHooks hooks;
std::vector<CookieKeeper> keepers;

// Returns a copy so that hooks run without the lock; the mutex is not recursive, and a hook
// calling `set_test_hooks` would otherwise deadlock.
TestHooks current_hooks() {
    std::lock_guard lock(hooks_mutex);
    return hooks;
}

}  // namespace

const std::vector<std::string_view>& droppable() {
    static const std::vector<std::string_view> names = {
        "participant_scope",  "participant_time",       "participant_player",     "participant_showdowns",
        "participant_hero_money", "participant_net",    "decisions_player_hand",  "decisions_phase_kind",
        "decisions_betting_kind", "decisions_draw_kind", "roster_player",
    };
    return names;
}

const std::vector<std::string_view>& droppable_triggers() {
    // Only side tables whose writers do not check their own triggers: the
    // other writers refuse a partial layout, or leave the hand to the
    // maintenance worker.
    static const std::vector<std::string_view> names = {
        "opening_decision_before_insert",
        "opening_decision_insert",
        "opening_participant_before_insert",
        "opening_participant_insert",
        "opening_hand_before_insert",
        "opening_hand_insert",
        "outcome_flags_participant_insert",
        "outcome_flags_decision_insert",
        "outcome_flags_source_event_insert",
    };
    return names;
}

namespace {

// The side tables those triggers delete from.
constexpr std::string_view CLEANED[] = {"opening_flags", "outcome_flags"};

}  // namespace

bool bulk_rule(int64_t adding, int64_t stored) {
    return adding >= MIN_BULK_RECORDS && stored <= adding * STORED_PER_ADDED;
}

void set_test_hooks(TestHooks value) {
    std::lock_guard lock(hooks_mutex);
    hooks = std::move(value);
}

void add_cookie_keeper(CookieKeeper keeper) {
    std::lock_guard lock(hooks_mutex);
    keepers.push_back(std::move(keeper));
}

BulkRoad::BulkRoad(core::Connection& db, int64_t adding) : db_(db) {
    if (!db_.in_transaction()) throw std::logic_error("The bulk road requires the import transaction");
    const TestHooks test = current_hooks();
    bool bulk = false;
    if (test.bulk) {
        // A forced value wins in both directions: false keeps even a huge import off the road.
        bulk = *test.bulk;
    } else if (adding >= MIN_BULK_RECORDS) {
        // The count over `hands` runs only when the import is large enough to qualify at all.
        bulk = bulk_rule(adding, db_.query_int64("SELECT count(*) FROM hands").value_or(0));
    }
    if (!bulk) return;
    // Read before the first DROP, because each schema change moves the cookie.
    cookie_before_ = db_.query_int64("PRAGMA schema_version").value_or(0);
    // Catalogue order, so that they come back in the order they had.
    dropped_ = listed(db_,
                      "SELECT m.name, m.sql FROM sqlite_master m WHERE m.type = 'index' AND m.sql IS NOT NULL "
                      "AND m.tbl_name IN ('participant_facts', 'decision_facts', 'hand_rosters') "
                      "AND NOT EXISTS (SELECT 1 FROM pragma_index_list(m.tbl_name) l WHERE l.name = m.name "
                      "AND l.\"unique\") ORDER BY m.rowid",
                      droppable());
    for (const auto& index : dropped_) db_.exec("DROP INDEX main.\"" + index.name + "\"");
    // If a side table may hold rows under ids still to be given out, the triggers stay and only
    // the indexes are dropped.
    if (new_ids_are_clean()) {
        triggers_ = listed(db_,
                           "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND sql IS NOT NULL "
                           "ORDER BY rowid",
                           droppable_triggers());
    }
    for (const auto& trigger : triggers_) db_.exec("DROP TRIGGER main.\"" + trigger.name + "\"");
    if (test.dropped) test.dropped();
}

std::vector<BulkRoad::Dropped> BulkRoad::listed(core::Connection& db, const std::string& select_sql,
                                                const std::vector<std::string_view>& names) {
    std::vector<Dropped> out;
    auto select = db.prepare(select_sql);
    while (select.step()) {
        std::string name = select.column_text(0);
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            out.push_back({std::move(name), select.column_text(1)});
        }
    }
    return out;
}

// Compares the highest hand id with the highest id in each side table. With hands up to 500 and a
// side row for 503, a new hand could meet that old row, so the answer is false.
bool BulkRoad::new_ids_are_clean() const {
    const int64_t last = db_.query_int64("SELECT coalesce(max(id), 0) FROM hands").value_or(0);
    for (const auto table : CLEANED) {
        const std::string name(table);
        if (db_.query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'")
                .value_or(0) == 0) {
            continue;
        }
        if (db_.query_int64("SELECT coalesce(max(hand_row_id), 0) FROM \"" + name + "\"").value_or(0) > last) {
            return false;
        }
    }
    return true;
}

void BulkRoad::keep_triggers() {
    if (triggers_.empty()) return;
    for (const auto& trigger : triggers_) db_.exec(trigger.sql);
    // Emptying the list makes the later call from `finish` do nothing.
    triggers_.clear();
    const TestHooks test = current_hooks();
    if (test.triggers_back) test.triggers_back();
}

void BulkRoad::finish() {
    if (!active()) return;
    const TestHooks test = current_hooks();
    std::size_t created = 0;
    for (const auto& index : dropped_) {
        db_.exec(index.sql);
        ++created;
        if (test.rebuilt) test.rebuilt(created);
    }
    keep_triggers();
    std::vector<CookieKeeper> each;
    {
        // The keepers are copied under the lock and called outside it, so a keeper may itself
        // register another.
        std::lock_guard lock(hooks_mutex);
        each = keepers;
    }
    // Comes after all the CREATE statements, since each of them moves the cookie again.
    for (const auto& keeper : each) keeper(db_, cookie_before_);
    dropped_.clear();
}

}  // namespace qm::bulk_indexes
