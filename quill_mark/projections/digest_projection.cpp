/*
 * Keeps tables of rows derived from stored hands in step with the data they came from. Trigger
 * texts built here delete a hand's derived rows when the hand or its facts change, and the layout
 * check compares what the database holds with those expected objects and two meta keys. Rebuilding
 * then goes in batches: a caller's query selects pending hands, each canonical text is checked
 * against its digest, and a callback gets the parsed hand. The small queries at the end let a
 * writer test a hand's digest and size.
 */
#include "quill_mark/projections/digest_projection.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <tuple>

#include <sqlite3.h>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::digest_projection {

using nlohmann::json;

// Accepts statements with or without a final semicolon, since SQLite needs exactly one before END:
// "DELETE FROM x" gets "; END", while "DELETE FROM x;" gets " END".
sidecar::Object trigger(const std::string& name, const std::string& event, const std::string& statements) {
    const bool terminated = !statements.empty() && statements.back() == ';';
    return {"trigger", name,
            "CREATE TRIGGER " + name + " " + event + " BEGIN " + statements + (terminated ? " END" : "; END")};
}

// Updates select both the old and the new hand id, so a fact row moved from hand 3 to hand 5 drops
// the derived rows of both.
std::vector<sidecar::Object> invalidation_triggers(std::string_view table) {
    const std::string t(table);
    const std::tuple<const char*, const char*, const char*> sources[] = {
        {"participant_insert", "BEFORE INSERT ON participant_facts", "=NEW.hand_row_id"},
        {"participant_delete", "BEFORE DELETE ON participant_facts", "=OLD.hand_row_id"},
        {"participant_update", "BEFORE UPDATE ON participant_facts", " IN (OLD.hand_row_id,NEW.hand_row_id)"},
        {"decision_insert", "BEFORE INSERT ON decision_facts", "=NEW.hand_row_id"},
        {"decision_delete", "BEFORE DELETE ON decision_facts", "=OLD.hand_row_id"},
        {"decision_update", "BEFORE UPDATE ON decision_facts", " IN (OLD.hand_row_id,NEW.hand_row_id)"},
        {"hand_delete", "BEFORE DELETE ON hands", "=OLD.id"},
        {"hand_update", "BEFORE UPDATE OF id,room,hand_id,canonical,digest,status,family,variant,ruleset_id ON hands",
         " IN (OLD.id,NEW.id)"},
        // A replacing insert displaces the hand of the same room and id.
        {"hand_insert", "BEFORE INSERT ON hands",
         " IN (SELECT id FROM hands WHERE id=NEW.id OR (room=NEW.room AND hand_id=NEW.hand_id))"}};
    std::vector<sidecar::Object> out;
    for (const auto& [suffix, event, selector] : sources) {
        // With table "x", the suffix "hand_delete" gives the trigger "x_hand_delete", which runs
        // "DELETE FROM x WHERE hand_row_id=OLD.id".
        out.push_back(trigger(t + "_" + suffix, event, "DELETE FROM " + t + " WHERE hand_row_id" + selector));
    }
    return out;
}

// Keeps the table itself and names starting with the table name and an underscore, so for "x" it
// takes "x_y" but not "xy". Returned names are lower case, and `table` must be too, or nothing
// matches.
std::vector<sidecar::Stored> namespace_objects(core::Connection& db, std::string_view table) {
    const std::string prefix = std::string(table) + "_";
    std::vector<sidecar::Stored> out;
    // Names as SQL reads them, without letter case.
    for (auto object : sidecar::stored_with_prefix(db, table)) {
        std::transform(object.name.begin(), object.name.end(), object.name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (object.name == table || object.name.rfind(prefix, 0) == 0) out.push_back(std::move(object));
    }
    return out;
}

// Missing pieces give false, so a caller can tell an incomplete layout from a wrong one: an
// unexpected or altered object, a bad format or a bad generation throws the layout's own refusal
// text.
bool layout_ready(core::Connection& db, const Layout& layout, const std::vector<sidecar::Object>& expected) {
    std::set<std::string> seen;
    for (const auto& object : namespace_objects(db, layout.table)) {
        const auto* want = sidecar::find_object(expected, object.name);
        if (want == nullptr || !sidecar::matches(object, *want)) throw std::runtime_error(layout.layout_refusal);
        seen.insert(object.name);
    }
    if (!layout::table_exists(db, "meta")) return false;
    const auto format = sidecar::meta_raw(db, layout.format_key);
    if (format) {
        // The format must be stored as the text "1"; an integer 1 is refused as well.
        const auto* text = std::get_if<std::string>(&*format);
        if (text == nullptr || *text != "1") throw std::runtime_error(layout.version_refusal);
    }
    const auto stored = sidecar::meta_raw(db, layout.generation_key);
    if (stored && !sidecar::valid_generation(*stored)) throw std::runtime_error(layout.generation_refusal);
    // Every name in `seen` was found in `expected`, so equal sizes mean that no object is missing.
    return seen.size() == expected.size() && format && stored;
}

// Compares names only: an existing trigger with a different body is left as it is, and missing
// tables or indexes are not created.
void create_missing_triggers(core::Connection& db, const Layout& layout,
                             const std::vector<sidecar::Object>& expected) {
    const auto present = namespace_objects(db, layout.table);
    for (const auto& object : expected) {
        if (object.type != "trigger") continue;
        if (std::none_of(present.begin(), present.end(),
                         [&](const sidecar::Stored& s) { return s.name == object.name; })) {
            db.exec(object.ddl);
        }
    }
}

namespace {

// Recurses through arrays and the three combining keys; a node's own field and its children both
// count.
void collect_fields(const json& node, std::set<std::string>& fields) {
    if (node.is_array()) {
        for (const auto& item : node) collect_fields(item, fields);
        return;
    }
    if (!node.is_object()) return;
    if (const auto field = node.find("field"); field != node.end() && field->is_string()) {
        fields.insert(field->get<std::string>());
    }
    for (const char* key : {"all", "any", "not"}) {
        if (const auto child = node.find(key); child != node.end()) collect_fields(*child, fields);
    }
}

}  // namespace

// A hit of {"all":[{"field":"a"},{"not":{"field":"b"}}]} yields a and b; a definition that is not
// an object yields an empty set.
std::set<std::string> predicate_fields(const json& definition) {
    std::set<std::string> fields;
    if (!definition.is_object()) return fields;
    for (const char* key : {"opportunity", "hit"}) {
        if (const auto predicate = definition.find(key); predicate != definition.end()) {
            collect_fields(*predicate, fields);
        }
    }
    return fields;
}

namespace {

// The steps the connection's open statement of `sql` has run.
int64_t vm_steps(core::Connection& db, const std::string& sql) {
    // Finds the statement by its exact SQL text, so it must not be finalized yet. The last
    // argument 0 reads the counter without resetting it.
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db.handle(), nullptr); stmt; stmt = sqlite3_next_stmt(db.handle(), stmt)) {
        if (sql == sqlite3_sql(stmt)) return sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
    }
    return 0;
}

}  // namespace

// The query takes the hand size limit, the row limit and `after` as parameters 1 to 3, and returns
// id, digest and text. A null text still reaches `build`, with a null hand.
void build_batch(core::Connection& snapshot, const std::string& pending_sql, const char* unverified,
                 const Check& check, const std::function<void()>& on_empty,
                 const std::function<void(const Pending&)>& build, int64_t after) {
    const auto started = std::chrono::steady_clock::now();
    auto select = snapshot.prepare(pending_sql);
    select.bind(1, MAX_HAND_BYTES).bind(2, MAX_BATCH_HANDS).bind(3, after);
    int64_t bytes = 0;
    bool selected = false;
    while (select.step()) {
        selected = true;
        if (check) check();
        Pending pending{.id = select.column_int64(0), .digest = select.column_text(1), .hand = nullptr};
        const auto text = select.column_optional_text(2);
        if (!text) {
            build(pending);
        } else {
            const auto size = static_cast<int64_t>(text->size());
            // A hand that would pass the byte budget ends the batch before it is hashed or parsed;
            // `selected` is already true, so `on_empty` stays uncalled.
            if (bytes + size > MAX_BATCH_BYTES) break;
            bytes += size;
            if (core::sha256_hex(*text) != pending.digest) throw std::runtime_error(unverified);
            const json hand = json::parse(*text);
            // The pointer refers to a local of this loop pass, so `build` must not keep it after
            // returning.
            pending.hand = &hand;
            build(pending);
        }
        // Tested after a hand is built, so a slow hand is finished rather than cut off.
        if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(250)) break;
    }
    if (scan_steps_hook) scan_steps_hook(vm_steps(snapshot, pending_sql));
    if (!selected && on_empty) {
        if (check) check();
        on_empty();
    }
}

std::function<void(int64_t)> scan_steps_hook;

// A hand over either limit gives an empty list without being projected; exactly at the limit is
// still accepted, and a missing or non-array key counts as 0.
std::vector<facts::DecisionFact> batch_decisions(const json& hand, int64_t row_id, size_t max_players) {
    const auto count = [&](const char* key) {
        const auto found = hand.find(key);
        return found != hand.end() && found->is_array() ? found->size() : 0;
    };
    if (count("events") > MAX_EVENTS || count("players") > max_players) return {};
    return facts::project_hand(hand, row_id).decisions;
}

// False also when the query finds no row for the id.
bool still_current(sidecar::Statements& sql, const char* current_sql, int64_t row_id, std::string_view digest) {
    auto select = sql.use(current_sql);
    select->bind(1, row_id);
    return select->step() && select->column_text(0) == digest;
}

bool stored_size(sidecar::Statements& sql, int64_t row_id, std::string& digest, int64_t& bytes) {
    // The cast makes length count bytes instead of characters: "é" in UTF-8 is 2, not 1. Both
    // outputs stay untouched when the hand does not exist.
    auto select = sql.use("SELECT digest, length(CAST(canonical AS BLOB)) FROM hands WHERE id=?1");
    select->bind(1, row_id);
    if (!select->step()) return false;
    digest = select->column_text(0);
    bytes = select->column_int64(1);
    return true;
}

}  // namespace qm::digest_projection
