/*
 * Copies a hand's fold, post, return and collect events into the fact_source_events table in the
 * same form that SQLite's JSON functions give. source_events builds the rows for one parsed hand.
 * install_schema creates the table and fills it with one SQL statement over the stored hands. Both
 * routes must give equal rows, so the kinds, the event numbering and the value conversion agree
 * between them.
 */
#include "quill_mark/storage/import/fact_events.hpp"

#include <cstdio>

#include "quill_mark/core/errors.hpp"

namespace qm::fact_events {

namespace {

using nlohmann::json;

// The same four kinds stand in the WHERE clause of install_schema; a kind added in one place only
// would make repaired rows differ from freshly written ones.
bool source_kind(std::string_view kind) {
    return kind == "fold" || kind == "post" || kind == "return" || kind == "collect";
}

// The value SQLite's json_extract returns for a member.
core::SqlValue extracted(const json& event, const char* member) {
    const auto found = event.find(member);
    if (found == event.end() || found->is_null()) return nullptr;
    if (found->is_string()) return found->get<std::string>();
    if (found->is_boolean()) return int64_t{found->get<bool>() ? 1 : 0};
    if (found->is_number_integer()) return found->get<int64_t>();
    if (found->is_number_float()) return found->get<double>();
    // Arrays and objects become their JSON text, as json_extract returns them.
    return found->dump();
}

}  // namespace

std::optional<std::string> actor_text(const core::SqlValue& actor) {
    if (const auto* text = std::get_if<std::string>(&actor)) return *text;
    if (const auto* integer = std::get_if<int64_t>(&actor)) return std::to_string(*integer);
    if (const auto* real = std::get_if<double>(&actor)) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.15g", *real);
        std::string out = buffer;
        // A whole number prints without a point, so 2.0 gives "2" and needs ".0" added; 1e+20, inf
        // and nan already hold one of these letters.
        if (out.find_first_of(".eni") == std::string::npos) out += ".0";
        return out;
    }
    return std::nullopt;
}

bool marked_one(const core::SqlValue& value) {
    // Text never matches, so a stored "1" gives false while 1 and 1.0 give true.
    if (const auto* integer = std::get_if<int64_t>(&value)) return *integer == 1;
    if (const auto* real = std::get_if<double>(&value)) return *real == 1.0;
    return false;
}

std::vector<SourceEvent> source_events(const json& hand, int64_t hand_row_id) {
    std::vector<SourceEvent> out;
    const auto events = hand.find("events");
    if (events == hand.end() || !events->is_array()) return out;
    int64_t index = 0;
    for (const json& event : *events) {
        const auto kind = event.is_object() ? event.find("kind") : event.end();
        if (kind != event.end() && kind->is_string() && source_kind(kind->get_ref<const std::string&>())) {
            out.push_back({hand_row_id, index, extracted(event, "actor"), kind->get<std::string>(),
                           extracted(event, "automatic")});
        }
        // Skipped events are counted too, so deal, post, bet, fold stores indexes 1 and 3, the
        // same as the json_each keys in install_schema.
        ++index;
    }
    return out;
}

bool schema_ready(core::Connection& db) {
    const auto entry = layout::catalogue_entry(db, TABLE);
    return entry && entry->type == "table" && entry->sql && layout::same_blanks(*entry->sql, DDL);
}

bool install_schema(core::Connection& db, bool leave_empty, const layout::Check& check) {
    if (!db.in_transaction()) throw core::ValueError("Source event installation requires a transaction");
    if (schema_ready(db)) return false;
    layout::run_check(check);
    // The name may be held by a view, which SQLite will not remove with DROP TABLE.
    if (const auto entry = layout::catalogue_entry(db, TABLE)) {
        db.exec(std::string(entry->type == "view" ? "DROP VIEW " : "DROP TABLE ") + std::string(TABLE));
    }
    db.exec(DDL);
    if (leave_empty) return true;
    layout::run_check(check);
    // Once, at the repair: the same members the fact writer stores.
    db.exec(
        "INSERT INTO fact_source_events(hand_row_id, event_index, actor, kind, automatic) "
        "SELECT h.id, CAST(e.key AS INTEGER), json_extract(e.value,'$.actor'), json_extract(e.value,'$.kind'), "
        "json_extract(e.value,'$.automatic') FROM hand_summaries s JOIN hands h ON h.id = s.hand_row_id, "
        "json_each(h.canonical,'$.events') e WHERE json_extract(e.value,'$.kind') IN "
        "('fold','post','return','collect') ORDER BY h.id, CAST(e.key AS INTEGER)");
    return true;
}

}  // namespace qm::fact_events
