/*
 * Recomputes validation, facts and summary rows from the canonical text stored with each hand and
 * writes them back over the same connection. rebuild opens a savepoint and calls rebuild_contents,
 * which empties the derived tables, replays the hands one by one and then fills what needs the
 * whole set, such as table_heads and the money sums. repair_positions and reencode_validation are
 * narrower passes that correct rows in place. The passes walk their rows with stream_by_id, and a
 * null StartupProgress turns off both reporting and checks.
 */
#include "quill_mark/storage/schema/rebuild.hpp"

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/time.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/storage/account_money.hpp"
#include "quill_mark/storage/schema/hud_storage.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"

namespace qm::rebuild {

namespace {

using core::Connection;
using nlohmann::json;
using startup::StartupProgress;

// Accepts null so that the loops below can call it for every row without a test of their own.
void check(StartupProgress* startup) {
    if (startup != nullptr) startup->check();
}

// Null gives an empty Check. Otherwise the lambda holds the bare pointer, so the progress object
// must outlive every use of the callback.
layout::Check check_of(StartupProgress* startup) {
    if (startup == nullptr) return {};
    return [startup] { startup->check(); };
}

// Without an open transaction SQLite commits each statement by itself, and a pass that stopped
// halfway would leave a mix of old and new rows.
void require_transaction(Connection& db, const char* message) {
    if (!db.in_transaction()) throw std::runtime_error(message);
}

int64_t count(Connection& db, const char* sql) { return db.query_int64(sql).value_or(0); }

// The indexed stamp of a valid hand; otherwise the record's own timestamp
// text, or "".
std::string stored_timestamp(const json& hand, bool valid) {
    auto found = hand.find("timestamp");
    // A missing key is handed on as JSON null, so indexed_timestamp decides what an absent stamp
    // becomes.
    if (valid) return facts::indexed_timestamp(found == hand.end() ? json() : *found);
    if (found != hand.end() && found->is_string()) return found->get<std::string>();
    return "";
}

// Visits the rows of `select` one at a time in row id order. Its ?1 is the
// last row id seen and its first column the row id; each row is copied out
// and the statement reset before `visit` runs, so writes to the visited row
// never disturb the scan.
template <typename F>
void stream_by_id(core::Statement& select, F&& visit) {
    // The queries ask for id > ?1, so starting at -1 admits ids from 0 up. With rows 3 and 7 the
    // bound values are -1, 3 and 7, and the last one finds nothing and ends the loop.
    int64_t last = -1;
    while (true) {
        select.reset().bind(1, last);
        if (!select.step()) break;
        std::vector<core::SqlValue> row;
        for (int i = 0; i < select.column_count(); ++i) row.push_back(select.column_value(i));
        select.reset();
        last = std::get<int64_t>(row[0]);
        visit(row);
    }
}

// Throws std::bad_variant_access when the column holds NULL or a blob. The reference points into
// the copied row and is good only for the current visit.
const std::string& text(const core::SqlValue& value) { return std::get<std::string>(value); }

}  // namespace

// Old derived rows are removed first, then each hand is validated and written again, and only then
// come the tables computed across hands. validation_audits is not emptied, so differences found by
// earlier runs stay on record.
void rebuild_contents(Connection& db, std::string_view basis, StartupProgress* startup) {
    require_transaction(db, "Fact rebuild contents require an active transaction");
    int64_t total = 0;
    // The total serves only the progress report, so the count is skipped when nobody reads it.
    if (startup != nullptr) {
        total = count(db, "SELECT COUNT(*) FROM hands");
        startup->report("reconstructing", std::nullopt, 0, total);
        startup->check();
    }
    db.exec("DELETE FROM player_totals");
    // The HUD cache may not be installed. This one lookup stands for both cache tables and is used
    // again after the loop to refill hud_cache_completions.
    const bool hud_cache = layout::table_exists(db, "hud_statistic_cache");
    if (hud_cache) db.exec("DELETE FROM hud_statistic_cache; DELETE FROM hud_cache_completions");
    db.exec(
        "DELETE FROM hand_rosters; DELETE FROM hand_summaries; DELETE FROM participant_facts;"
        " DELETE FROM decision_facts; DELETE FROM fact_source_events");

    // Ties each audit row to the validation version that caused it: basis "rebuild" with a version
    // of 4 would give "rebuild;validation-4".
    const std::string audit_basis =
        std::string(basis) + ";validation-" + std::to_string(engine::VALIDATION_VERSION);
    const layout::Check hand_check = check_of(startup);
    facts::FactWriter writer(db);
    history_knowledge_store::KnowledgeWriter knowledge(db);
    auto update = db.prepare("UPDATE hands SET status = ?2, validation = ?3, timestamp = ?4 WHERE id = ?1");
    auto audit = db.prepare(
        "INSERT INTO validation_audits(hand_row_id, basis, before_status, after_status, canonical, raw_text,"
        " validation_before, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    auto next = db.prepare(
        "SELECT id, status, canonical, raw_text, validation, digest FROM hands WHERE id > ?1 ORDER BY id LIMIT 1");
    int64_t done = 0;
    stream_by_id(next, [&](const std::vector<core::SqlValue>& row) {
        const int64_t row_id = std::get<int64_t>(row[0]);
        const std::string& stored_status = text(row[1]);
        const std::string& canonical = text(row[2]);
        const std::string& raw_text = text(row[3]);
        const core::SqlValue& stored_validation = row[4];
        const std::string& digest = text(row[5]);
        check(startup);
        const json hand = canonical_identity::parse_canonical(canonical);
        auto result = history_knowledge::validate_source_hand(hand, std::string_view(raw_text), hand_check);
        // The status follows from the fresh validation alone; the stored one is used only for the
        // comparison and the audit row.
        const std::string status(engine::hand_status(result.validation));
        const auto ordered = engine::to_json(result.validation);
        const std::string new_text = validation_storage::dumps_text(ordered);
        // Both sides are compared as decoded text, so a row that merely uses another storage
        // encoding does not count as changed.
        const std::string old_text = validation_storage::decode_text(stored_validation);
        // An audit row is written only for a real difference. A hand stored as 'pending' that now
        // validates as 'complete' gets one with both statuses and its old validation text; a hand
        // with the same status and text gets none.
        if (status != stored_status || new_text != old_text) {
            audit.reset()
                .bind(1, row_id)
                .bind(2, audit_basis)
                .bind(3, stored_status)
                .bind(4, status)
                .bind(5, canonical)
                .bind(6, raw_text)
                .bind(7, validation_storage::encode_text(old_text))
                .bind(8, core::now())
                .run();
        }
        // Runs for unchanged hands too, which brings the timestamp and the storage encoding of the
        // validation up to date.
        update.reset()
            .bind(1, row_id)
            .bind(2, status)
            .bind(3, validation_storage::encode_text(new_text))
            .bind(4, stored_timestamp(hand, result.validation.valid))
            .run();
        // Dumping and parsing again yields a plain nlohmann::json, the type the writers below work
        // with.
        const json validation = json::parse(ordered.dump());
        knowledge.write_knowledge(row_id, hand, digest, raw_text, validation, hand_check);
        writer.write_roster(row_id, hand);
        // Knowledge and roster are written for hands of every status, facts only for complete
        // ones.
        if (status == "complete") writer.write_facts(row_id, &hand, &validation);
        ++done;
        if (startup != nullptr) {
            startup->report("reconstructing", std::nullopt, done, total);
            startup->check();
        }
    });

    if (hud_cache) {
        // Statuses are final only after the loop, so the list of complete hands cannot be filled
        // earlier.
        db.exec("INSERT INTO hud_cache_completions(hand_row_id) SELECT id FROM hands WHERE status = 'complete'");
    }
    // Keeps one head per room, table, family, variant and ruleset: the newest hand, with the
    // higher id winning a tie. Of hands 5 and 9 with equal stamps, 9 becomes the head. A stamp
    // julianday cannot read gives NULL, which sorts last here, so such a hand leads only when its
    // group has no readable stamp.
    db.exec(
        "DELETE FROM table_heads;"
        " INSERT INTO table_heads(room, table_name, family, variant, ruleset_id, hand_row_id, timestamp)"
        " SELECT room, table_name, family, variant, ruleset_id, id, timestamp FROM ("
        "  SELECT id, room, table_name, family, variant, ruleset_id, timestamp, ROW_NUMBER() OVER ("
        "   PARTITION BY room, table_name, family, variant, ruleset_id"
        "   ORDER BY julianday(timestamp) DESC, id DESC) AS newest"
        "  FROM hands WHERE status IN ('complete', 'pending')) WHERE newest = 1");
    writer.hydrate_table_presentations(hand_check);
    // Every fact row was rewritten: the money sums are counted afresh.
    if (account_money::schema_ready(db)) account_money::recount(db);
    if (inventory_sums::schema_ready(db)) inventory_sums::recount(db);
    if (account_stakes::schema_ready(db)) account_stakes::recount(db);
}

// Adds the undo step to rebuild_contents: an exception returns the database to the savepoint and
// is then passed on to the caller.
void rebuild(Connection& db, std::string_view basis, StartupProgress* startup) {
    startup::sql_progress_scope(db, startup, [&] {
        auto savepoint = core::Savepoint::named(db, "rebuild_facts");
        try {
            rebuild_contents(db, basis, startup);
            // Still inside the try block, so a throw from this last check rolls the finished work
            // back as well.
            check(startup);
        } catch (...) {
            // Cleared before the rollback so that the progress hook cannot interfere with the
            // statement that undoes the work.
            startup::clear_sql_progress(db, startup);
            // SQLite ends the whole transaction by itself after some errors, such as a full disk.
            // The savepoint is then gone, and rolling back to it would raise a second error that
            // hides the first.
            if (db.in_transaction()) savepoint.rollback();
            throw;
        }
        savepoint.release();
    });
}

// Works out the labels again from the canonical hand and updates only fact rows that differ. Hands
// whose labels already agree cost reads and updates that match no row.
bool repair_positions(Connection& db, StartupProgress* startup) {
    require_transaction(db, "Position repair requires an active transaction");
    int64_t total = 0;
    if (startup != nullptr) total = count(db, "SELECT COUNT(*) FROM hands WHERE status = 'complete'");
    auto next = db.prepare(
        "SELECT id, canonical, digest, validation FROM hands WHERE status = 'complete' AND id > ?1 ORDER BY id"
        " LIMIT 1");
    // UNION drops duplicates, so a player found in both fact tables is handled once.
    auto players = db.prepare(
        "SELECT player FROM participant_facts WHERE hand_row_id = ?1"
        " UNION SELECT player FROM decision_facts WHERE hand_row_id = ?1 ORDER BY 1");
    // IS NOT also treats NULL as a value: a NULL position differs from a label and gets filled,
    // where <> would skip the row. Rows that already match stay out of the change count.
    auto set_participant = db.prepare(
        "UPDATE participant_facts SET position = ?3 WHERE hand_row_id = ?1 AND player = ?2 AND position IS NOT ?3");
    auto set_decision = db.prepare(
        "UPDATE decision_facts SET position = ?3 WHERE hand_row_id = ?1 AND player = ?2 AND position IS NOT ?3");
    bool any_changed = false;
    int64_t done = 0;
    stream_by_id(next, [&](const std::vector<core::SqlValue>& row) {
        const int64_t row_id = std::get<int64_t>(row[0]);
        const std::string& canonical = text(row[1]);
        const std::string& digest = text(row[2]);
        check(startup);
        const json hand = canonical_identity::parse_canonical(canonical);
        canonical_identity::bind_canonical(hand, digest, std::string_view(canonical));
        const auto labels = facts::positions(hand);
        std::vector<std::string> names;
        // The names are collected and the query reset before the updates, because those write to
        // the very tables this query reads.
        players.reset().bind(1, row_id);
        while (players.step()) names.push_back(players.column_text(0));
        players.reset();
        bool changed = false;
        for (const auto& name : names) {
            check(startup);
            auto found = labels.find(name);
            // A player with fact rows but no computed label is set to UNKNOWN_POSITION instead of
            // keeping an old label.
            const std::string label = found == labels.end() ? std::string(facts::UNKNOWN_POSITION) : found->second;
            for (auto* statement : {&set_participant, &set_decision}) {
                statement->reset().bind(1, row_id).bind(2, name).bind(3, label).run();
                // changes() speaks of the latest statement, so it has to be read straight after
                // each run.
                if (db.changes() > 0) changed = true;
            }
        }
        // The changed facts retired the hand's sidecar rows; publish them
        // again from the stored validation.
        if (changed) {
            const facts::Projection projection = facts::project_hand(hand, row_id);
            const json validation = json::parse(validation_storage::decode_text(row[3]));
            facts::publish_sidecar_projections(db, row_id, hand, &validation, projection);
        }
        any_changed = any_changed || changed;
        ++done;
        if (startup != nullptr) startup->report("reconstructing", std::nullopt, done, total);
    });
    // Relabelled hands change what counted hands mean: the counters start
    // again and pinned HUD answers become stale.
    if (any_changed && layout::table_exists(db, "hud_statistic_cache")) hud_storage::reset_after_position_repair(db);
    return any_changed;
}

// Handles both tables with one loop and one progress total: 100 hands and 20 audits are reported
// as 120 steps.
void reencode_validation(Connection& db, StartupProgress* startup) {
    require_transaction(db, "Validation storage migration requires an active transaction");
    int64_t total = 0;
    if (startup != nullptr) {
        total = count(db, "SELECT (SELECT COUNT(*) FROM hands) + (SELECT COUNT(*) FROM validation_audits)");
        startup->report("verifying", std::nullopt, 0, total);
        startup->check();
    }
    // The visitor relies on the shape of each pair: the select returns the id and then the value,
    // and the update takes the id as ?1 and the new value as ?2.
    struct Column {
        const char* select;
        const char* update;
    };
    const Column columns[] = {
        {"SELECT id, validation FROM hands WHERE id > ?1 ORDER BY id LIMIT 1",
         "UPDATE hands SET validation = ?2 WHERE id = ?1"},
        {"SELECT id, validation_before FROM validation_audits WHERE id > ?1 ORDER BY id LIMIT 1",
         "UPDATE validation_audits SET validation_before = ?2 WHERE id = ?1"},
    };
    int64_t done = 0;
    for (const auto& column : columns) {
        auto next = db.prepare(column.select);
        auto write = db.prepare(column.update);
        stream_by_id(next, [&](const std::vector<core::SqlValue>& row) {
            check(startup);
            const int64_t id = std::get<int64_t>(row[0]);
            const core::SqlValue& stored = row[1];
            // Decoding verifies a stored blob even when it is kept as it is.
            const std::string text = validation_storage::decode_text(stored);
            if (!std::holds_alternative<core::Blob>(stored)) {
                const core::SqlValue encoded = validation_storage::encode_text(text);
                // encode_text can return exactly what is stored; the row is then left unwritten.
                if (encoded != stored) write.reset().bind(1, id).bind(2, encoded).run();
            }
            ++done;
            if (startup != nullptr) startup->report("verifying", std::nullopt, done, total);
        });
        // Also reached when a table is empty and the visitor never ran.
        check(startup);
    }
}

}  // namespace qm::rebuild
