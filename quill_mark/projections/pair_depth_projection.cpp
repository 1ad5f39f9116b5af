/*
 * Builds the SQLite schema for stored pair depth, three tables and the triggers that guard them,
 * and installs or verifies it as one unit. Installation and verification work from the same
 * generated object list, so the stored text is compared with the strings that created it. The
 * header table drives the lifecycle: a change to a source row deletes the header, and the header's
 * own delete trigger clears the child rows, queues the hand and raises the generation. Child rows
 * may change freely only while their header is 'building', which is how a writer fills a hand
 * before its state is set. Two rows in `meta`, the format and the generation, belong to the unit,
 * and a database holding only part of it is refused rather than repaired.
 */
#include "quill_mark/projections/pair_depth_projection.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::pair_depth_projection {

namespace {

// 2^53 - 1, kept as text because it is spliced into CHECK clauses.
const std::string MAX_SAFE_TEXT = "9007199254740991";

// Also nests: four value columns joined here form one element of a table's definition list, and
// the outer join flattens them into the same comma-separated text.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ',';
        out += parts[i];
    }
    return out;
}

// Yields two columns, the value and its `_state`, tied by one CHECK. For big_blind (positive)
// 'known' with 0 is refused, 'known' with 1 passes, and 'unavailable' passes only with NULL.
std::string value_column(std::string_view name, bool pair_quantity, bool positive) {
    const std::string f(name);
    const std::string states =
        pair_quantity ? "'known','unavailable','not_applicable'" : "'known','unavailable'";
    // SQLite lets a CHECK pass when it evaluates to NULL, so the typeof test matters: for 'known'
    // with a NULL value it is false, which makes the whole branch false instead of NULL.
    return f + " INTEGER," + f + "_state TEXT NOT NULL CHECK(" + f + "_state IN (" + states + ")) CHECK((" + f +
           "_state='known' AND typeof(" + f + ")='integer' AND " + f + " BETWEEN " + (positive ? "1" : "0") +
           " AND " + MAX_SAFE_TEXT + ") OR (" + f + "_state!='known' AND " + f + " IS NULL))";
}

// The labels become part of the DDL text, so changing the core's list changes the expected schema
// and an installed database no longer matches it. They are quoted as they stand and must hold no
// single quote.
std::string position_column(std::string_view name) {
    const std::string f(name);
    std::vector<std::string> labels;
    for (const auto& label : pair_depth_core::positions()) labels.push_back("'" + label + "'");
    return f + " TEXT," + f + "_state TEXT NOT NULL CHECK(" + f + "_state IN ('known','unavailable')) CHECK((" + f +
           "_state='known' AND typeof(" + f + ")='text' AND " + f + " IN (" + joined(labels) + ")) OR (" + f +
           "_state='unavailable' AND " + f + " IS NULL))";
}

// The GLOB pattern matches text with at least one character outside 0-9a-f, so its negation
// demands lower-case hex throughout; GLOB is case-sensitive.
std::string hex_column(std::string_view name) {
    const std::string f(name);
    return f + " TEXT NOT NULL CHECK(length(" + f + ")=64 AND " + f + " NOT GLOB '*[^0-9a-f]*')";
}

std::string table(std::string_view name, const std::vector<std::string>& definitions) {
    return "CREATE TABLE " + std::string(name) + "(" + joined(definitions) + ")";
}

// The hand's row id is both primary key and foreign key, which allows one header per hand. The
// pair_count bound is 4096 decisions times the 63 other seats of a 64-seat roster, 258048.
std::string hands_table() {
    return table("pair_depth_hands",
                 {"hand_row_id INTEGER PRIMARY KEY REFERENCES stat_research_hands(hand_row_id) ON DELETE CASCADE",
                  hex_column("source_digest"), "format_version INTEGER NOT NULL CHECK(format_version=1)",
                  "research_format INTEGER NOT NULL CHECK(research_format=3)",
                  // A format check only: a header of another contract is
                  // simply not current and is published again.
                  hex_column("contract_hash"), "position_version INTEGER NOT NULL CHECK(position_version=3)",
                  hex_column("roster_sha256"), hex_column("fact_binding_sha256"),
                  "state TEXT NOT NULL CHECK(state IN ('building','known','unavailable'))", "reason TEXT",
                  "decision_count INTEGER NOT NULL CHECK(decision_count BETWEEN 0 AND 4096)",
                  "pair_count INTEGER NOT NULL CHECK(pair_count BETWEEN 0 AND 258048)",
                  "roster_count INTEGER NOT NULL CHECK(roster_count BETWEEN 2 AND 64)"});
}

// UNIQUE(hand_row_id,event_index) is stricter than the primary key: one event index belongs to one
// player. The primary key still carries the player because the opponents' foreign key refers to
// all three columns.
std::string events_table() {
    return table("pair_depth_events",
                 {"hand_row_id INTEGER NOT NULL REFERENCES pair_depth_hands(hand_row_id) ON DELETE CASCADE",
                  "player TEXT NOT NULL", "event_index INTEGER NOT NULL CHECK(event_index BETWEEN 0 AND 4095)",
                  "source_order INTEGER CHECK(source_order IS NULL OR (typeof(source_order)='integer' AND "
                  "source_order BETWEEN 0 AND " +
                      MAX_SAFE_TEXT + "))",
                  "round INTEGER NOT NULL CHECK(round BETWEEN 0 AND 63)",
                  "actor_seat INTEGER NOT NULL CHECK(actor_seat BETWEEN 1 AND " + MAX_SAFE_TEXT + ")",
                  position_column("actor_position"),
                  joined({value_column("actor_stack", false, false), value_column("actor_live_commitment", false, false),
                          value_column("pot_before", false, false), value_column("big_blind", false, true)}),
                  "reasons TEXT NOT NULL CHECK(json_valid(reasons))", "PRIMARY KEY(hand_row_id,player,event_index)",
                  "UNIQUE(hand_row_id,event_index)"});
}

// Each row hangs on an event row through the three-column foreign key, so events have to be
// inserted first.
std::string opponents_table() {
    return table(
        "pair_depth_opponents",
        {"hand_row_id INTEGER NOT NULL", "player TEXT NOT NULL", "event_index INTEGER NOT NULL",
         "opponent TEXT NOT NULL CHECK(opponent!=player)",
         "opponent_seat INTEGER NOT NULL CHECK(opponent_seat BETWEEN 1 AND " + MAX_SAFE_TEXT + ")",
         position_column("opponent_position"),
         "opponent_state TEXT NOT NULL CHECK(opponent_state IN ('live','folded','not_enrolled','unavailable'))",
         joined({value_column("opponent_stack", false, false), value_column("opponent_live_commitment", false, false),
                 value_column("simple_min_remaining", true, false),
                 value_column("call_inclusive_pair_cap", true, false)}),
         "reasons TEXT NOT NULL CHECK(json_valid(reasons))", "PRIMARY KEY(hand_row_id,player,event_index,opponent)",
         "FOREIGN KEY(hand_row_id,player,event_index) REFERENCES pair_depth_events(hand_row_id,player,event_index) "
         "ON DELETE CASCADE"});
}

// Left open on purpose: each user appends an id list and the closing parenthesis. Deleting the
// header is enough, since pair_depth_removed does the rest.
const char* const REMOVE = "DELETE FROM pair_depth_hands WHERE hand_row_id IN (";

sidecar::Object trigger(std::string name, const std::string& text) {
    return {"trigger", name, "CREATE TRIGGER " + name + " " + text};
}

std::vector<sidecar::Object> triggers() {
    std::vector<sidecar::Object> out;
    const std::pair<const char*, const char*> sources[] = {
        {"stat_research_hands", "parent"}, {"stat_research_decisions", "research"}, {"decision_facts", "fact"},
        {"participant_facts", "participant"}, {"hand_summaries", "summary"},      {"hand_rosters", "roster"}};
    for (const auto& [source, stem] : sources) {
        for (const auto& a : sidecar::TRIGGER_ACTIONS) {
            out.push_back(trigger(std::string("pair_depth_") + stem + a.suffix,
                                  std::string("AFTER ") + a.action + " ON " + source + " BEGIN " + REMOVE + a.ids +
                                      "); END"));
        }
    }
    // `hands` is keyed by `id`, so its id lists are spelled out. The update trigger names the
    // columns behind the digest and the identity list; an update of other columns leaves the pair
    // rows alone.
    const std::tuple<const char*, const char*, const char*> hand_events[] = {
        {"_insert", "INSERT", "NEW.id"},
        {"_update",
         "UPDATE OF id,room,hand_id,canonical,digest,status,family,variant,ruleset_id,currency,unit_scale,timestamp,"
         "table_name,hero",
         "OLD.id,NEW.id"},
        {"_delete", "DELETE", "OLD.id"}};
    for (const auto& [suffix, event, ids] : hand_events) {
        out.push_back(trigger(std::string("pair_depth_source") + suffix,
                              std::string("AFTER ") + event + " ON hands BEGIN " + REMOVE + ids + "); END"));
    }
    // The WHEN clause lets a writer insert under a 'building' header, while touching a row of a
    // published hand drops the whole hand. Once the header is gone EXISTS is false, so the
    // clean-up deletes do not set off another removal.
    for (const auto& [stem, rows] : {std::pair{"event", "pair_depth_events"}, std::pair{"opponent", "pair_depth_opponents"}}) {
        for (const auto& a : sidecar::TRIGGER_ACTIONS) {
            out.push_back(trigger(std::string("pair_depth_") + stem + a.suffix,
                                  std::string("AFTER ") + a.action + " ON " + rows +
                                      " WHEN EXISTS(SELECT 1 FROM pair_depth_hands WHERE hand_row_id IN (" + a.ids +
                                      ") AND state!='building') BEGIN " + REMOVE + a.ids + "); END"));
        }
    }
    // A header has to start as 'building' and be published by a later UPDATE, so nobody can insert
    // a finished header ahead of its rows.
    out.push_back(trigger("pair_depth_marker_insert",
                          "BEFORE INSERT ON pair_depth_hands WHEN NEW.state!='building' BEGIN SELECT "
                          "RAISE(ABORT,'Pair depth publication must be atomic'); END"));
    // Tests OLD.state, so the step from 'building' to a final state passes, and a change to an
    // already published header removes it.
    out.push_back(trigger("pair_depth_marker_update",
                          std::string("AFTER UPDATE ON pair_depth_hands WHEN OLD.state!='building' BEGIN ") + REMOVE +
                              "OLD.hand_row_id,NEW.hand_row_id); END"));
    // The foreign key cascades only on connections that have enforcement switched on; this trigger
    // gives the same result on the others.
    out.push_back(trigger("pair_depth_event_removed",
                          "AFTER DELETE ON pair_depth_events BEGIN DELETE FROM pair_depth_opponents WHERE "
                          "hand_row_id=OLD.hand_row_id AND player=OLD.player AND event_index=OLD.event_index; END"));
    // Runs for each deleted header, including the one write_rows deletes before publishing again.
    // The hand is queued only if it still exists and is complete.
    out.push_back(trigger(
        "pair_depth_removed",
        "AFTER DELETE ON pair_depth_hands BEGIN DELETE FROM pair_depth_opponents WHERE hand_row_id=OLD.hand_row_id; "
        "DELETE FROM pair_depth_events WHERE hand_row_id=OLD.hand_row_id; " +
            sidecar::enqueue_sql(" WHERE id=OLD.hand_row_id AND status='complete'") + " " +
            sidecar::trigger_generation_raise(GENERATION_KEY, EXHAUSTED) + " END"));
    // IS NOT compares NULL safely, so writing the same version again clears nothing. A real change
    // drops the headers of all hands, because their labels were certified under the old version.
    out.push_back(trigger("pair_depth_position_update",
                          "AFTER UPDATE ON meta WHEN OLD.key='position_projection_version' AND (NEW.key!=OLD.key OR "
                          "NEW.value IS NOT OLD.value) BEGIN DELETE FROM pair_depth_hands; END"));
    out.push_back(trigger("pair_depth_position_delete",
                          "AFTER DELETE ON meta WHEN OLD.key='position_projection_version' BEGIN DELETE FROM "
                          "pair_depth_hands; END"));
    return out;
}

// Every object of the namespace, and every object with stored text that
// belongs to one of the three tables whatever its name. Names as SQL reads
// them, without letter case.
std::vector<sidecar::Stored> stored_objects(core::Connection& db) {
    // In GLOB the underscore is literal, where LIKE would match any character. Indexes SQLite
    // makes for PRIMARY KEY and UNIQUE have NULL sql and are left out, or the count in
    // schema_ready would never agree.
    auto select = db.prepare(
        "SELECT type, lower(name), sql FROM sqlite_schema WHERE lower(name) GLOB 'pair_depth_*' OR (sql IS NOT NULL"
        " AND lower(tbl_name) IN ('pair_depth_hands','pair_depth_events','pair_depth_opponents')) ORDER BY 2");
    std::vector<sidecar::Stored> out;
    while (select.step()) out.push_back({select.column_text(0), select.column_text(1), select.column_optional_text(2)});
    return out;
}

}  // namespace

nlohmann::json pin() {
    return {{"id", pair_depth_core::CONTRACT_ID},
            {"version", FORMAT_VERSION},
            {"contract_hash", pair_depth_core::contract_hash()}};
}

// Tables come first because SQLite needs a trigger's table to exist. With three trigger actions
// the triggers number 18 + 3 + 6 + 6, which with three tables gives 36.
std::vector<sidecar::Object> expected_objects() {
    std::vector<sidecar::Object> out = {{"table", "pair_depth_hands", hands_table()},
                                        {"table", "pair_depth_events", events_table()},
                                        {"table", "pair_depth_opponents", opponents_table()}};
    for (auto& object : triggers()) out.push_back(std::move(object));
    return out;
}

std::string generation(core::Connection& db) {
    return sidecar::read_generation(db, GENERATION_KEY, "Invalid pair-depth generation; preserve the database");
}

bool schema_ready(core::Connection& db) {
    const auto stored = stored_objects(db);
    std::optional<core::SqlValue> format;
    std::string current = "missing";
    if (layout::table_exists(db, "meta")) {
        format = sidecar::meta_raw(db, FORMAT_KEY);
        current = generation(db);
    }
    // Only a complete absence of objects, format and generation counts as not installed; a single
    // trace of any of them leads on to the refusals below.
    if (stored.empty() && !format && current == "missing") return false;
    static const std::vector<sidecar::Object> expected = expected_objects();
    // A format stored as the integer 1 gives a null pointer here and is refused like a missing
    // one.
    const auto* format_text = format ? std::get_if<std::string>(&*format) : nullptr;
    if (stored.size() != expected.size() || format_text == nullptr || *format_text != "1" || current == "missing") {
        throw std::runtime_error(UNSUPPORTED);
    }
    // The counts are equal already, so distinct names that are each expected prove that none is
    // missing.
    std::set<std::string> seen;
    for (const auto& object : stored) {
        const auto* want = sidecar::find_object(expected, object.name);
        if (want == nullptr || !seen.insert(object.name).second || !sidecar::matches(object, *want)) {
            throw std::runtime_error(UNSUPPORTED);
        }
    }
    return true;
}

void install_schema(core::Connection& db) {
    sidecar::require_transaction(db, "Pair-depth installation requires caller transaction");
    // Makes a repeated call harmless, and throws before anything is created when a partial
    // installation is found.
    if (schema_ready(db)) return;
    auto savepoint = core::Savepoint::named(db, "install_pair_depth");
    try {
        for (const auto& object : expected_objects()) db.exec(object.ddl);
        // `meta` itself is not created here and has to exist beforehand; two of the triggers above
        // are attached to it as well.
        db.exec("INSERT INTO meta(key, value) VALUES ('pair_depth_format', '1'), ('pair_depth_generation', '1')");
    } catch (...) {
        // Some SQLite errors roll back the whole transaction and the savepoint with it, leaving
        // nothing to roll back to.
        if (db.in_transaction()) savepoint.rollback();
        throw;
    }
    savepoint.release();
}

}  // namespace qm::pair_depth_projection
