/*
 * Validates ids, names and digests for saved items and reads, writes and soft-deletes their rows
 * in either of two tables. A save is a pair of calls: stored_row takes the current text and flag,
 * and write_row succeeds only if both are still the same. The caller must pass that row on
 * unchanged and treat a result of 0 as a lost race. Deletion checks the request here and leaves
 * the row itself to the module that owns the table.
 */
#include "quill_mark/hud/saved_items.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hud/hud_profiles.hpp"
#include "quill_mark/hud/saved_aliases.hpp"

namespace qm::saved_items {

using core::ValueError;
using nlohmann::json;

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For "é", stored as C3 A9, C3
// is counted and A9 is not, giving 1. The count is meaningful only for valid UTF-8.
std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// The table names are a closed pair, so they may be spliced into SQL.
std::string_view checked_table(std::string_view table) {
    // SQL parameters can stand for values but not for table names, so this check takes the place
    // of binding.
    if (table != "hud_profiles" && table != "player_aliases") throw ValueError("Unknown saved item type");
    return table;
}

}  // namespace

bool is_item_id(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 100) return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

std::string item_id(const json& value, std::string_view prefix) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
        // A generated id passes is_item_id itself: "alias_" plus 32 characters is 38, well under
        // 100.
        return std::string(prefix) + core::random_hex(32);
    }
    if (!is_item_id(value)) throw ValueError("Invalid saved item id");
    return value.get<std::string>();
}

std::string item_name(const json& value, std::string_view label, std::size_t maximum) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        const std::string_view trimmed = core::trim(text);
        // The limit applies to the text as sent: with a maximum of 100, 99 letters and two spaces
        // make 101 code points and are refused, although 99 would remain after trimming.
        if (core::is_utf8(text) && code_points(text) <= maximum && !trimmed.empty()) return std::string(trimmed);
    }
    throw ValueError(std::string(label) + " must be a nonempty string up to " + std::to_string(maximum) +
                     " characters");
}

bool is_lower_hex(const json& value, std::size_t size) {
    if (!value.is_string() || value.get_ref<const std::string&>().size() != size) return false;
    for (char c : value.get_ref<const std::string&>()) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

json member(const json& object, const char* key) {
    // Accepting a non-object lets remove pass null controls straight through and get a null
    // control back.
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? json() : *found;
}

StoredRow stored_row(core::Connection& db, std::string_view table, const std::string& id) {
    auto statement =
        db.prepare("SELECT data, deleted FROM " + std::string(checked_table(table)) + " WHERE id = ?1");
    statement.bind(1, id);
    StoredRow row;
    if (statement.step()) {
        row.exists = true;
        row.data = statement.column_text(0);
        row.deleted = statement.column_int64(1);
    }
    return row;
}

int64_t write_row(core::Connection& db, std::string_view table, const std::string& id, const std::string& name,
                  const std::string& data, const std::string& now, const StoredRow& row) {
    const std::string name_of_table(checked_table(table));
    if (!row.exists) {
        auto insert = db.prepare("INSERT INTO " + name_of_table +
                                 "(id, name, data, updated_at, deleted) VALUES (?1, ?2, ?3, ?4, 0)"
                                 " ON CONFLICT(id) DO NOTHING");
        insert.bind(1, id).bind(2, name).bind(3, data).bind(4, now).run();
    } else {
        // The flag is compared as well as the text because a soft delete of an alias leaves `data`
        // untouched; by text alone, a save could silently undo a delete made after the row was
        // read.
        auto update = db.prepare("UPDATE " + name_of_table +
                                 " SET name = ?2, data = ?3, updated_at = ?4, deleted = 0"
                                 " WHERE id = ?1 AND data = ?5 AND deleted = ?6");
        update.bind(1, id).bind(2, name).bind(3, data).bind(4, now).bind(5, row.data).bind(6, row.deleted).run();
    }
    return db.changes();
}

json remove(core::Connection& db, const json& kind, const json& id, const json& controls, const std::string& now) {
    if (kind != "hud_profiles" && kind != "player_aliases") throw ValueError("Unknown saved item type");
    const bool profile = kind == "hud_profiles";
    // A null or empty id becomes a fresh random one here, so an alias delete without an id ends in
    // the error for a row that does not exist.
    const std::string item = item_id(id, profile ? "profile_" : "alias_");
    const char* control = profile ? "expected_profile_hash" : "expected_revision";
    if (!controls.is_null() && !controls.is_object()) throw ValueError("Unknown saved item control");
    if (controls.is_object()) {
        // An unexpected key is refused rather than ignored, since a misspelt control would
        // otherwise turn a checked delete into an unconditional one.
        for (const auto& entry : controls.items()) {
            if (entry.key() != control) throw ValueError("Unknown saved item control");
        }
    }
    const json expected = member(controls, control);
    if (profile) {
        hud_profiles::remove(db, item, expected, now);
    } else {
        saved_aliases::remove(db, item, expected, now);
    }
    return {{"deleted", true}, {"id", item}};
}

}  // namespace qm::saved_items
