/*
 * Lists, saves and soft-deletes player aliases, relying on compare-then-write rather than locks.
 * Stored text is parsed strictly and normalised on reading, which also yields the revision that
 * callers send back as `expected_revision`. A save, or a delete given a revision, first compares
 * it with the stored one and then writes on condition that the row still holds the exact text just
 * read. A change between those two steps therefore shows up as a write that touches no row.
 */
#include "quill_mark/hud/saved_aliases.hpp"

#include <set>
#include <utility>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hud/saved_items.hpp"
#include "quill_mark/statistics/alias_scope.hpp"

namespace qm::saved_aliases {

using alias_scope::AliasScopeConflict;
using core::ValueError;
using nlohmann::json;
using saved_items::member;

namespace {

constexpr const char* TABLE = "player_aliases";

json normalized(const std::string& text) { return alias_scope::normalize_alias(core::parse_strict_json(text)); }

// The stored record without its revision.
json stored_record(json alias) {
    // Works on a copy, so save_alias can still return the revision after storing the text without
    // it.
    alias.erase("revision");
    return alias;
}

}  // namespace

json aliases(core::Connection& db) {
    json out = json::array();
    auto statement = db.prepare("SELECT data FROM player_aliases WHERE deleted = 0 ORDER BY name, id");
    while (statement.step()) out.push_back(normalized(statement.column_text(0)));
    return out;
}

json save_alias(core::Connection& db, const json& data, const std::string& now) {
    if (!data.is_object()) throw ValueError("Alias must be an object");
    const std::string id = saved_items::item_id(member(data, "id"), "alias_");
    const std::string name = saved_items::item_name(member(data, "name"), "Alias name");
    // Deleted rows are read too, so saving a known id without an expected revision brings that row
    // back.
    const auto row = saved_items::stored_row(db, TABLE, id);
    const json current = row.exists ? normalized(row.data) : json();
    const json expected = member(data, "expected_revision");
    if (!expected.is_null()) {
        const std::string revision = alias_scope::validate_revision(expected);
        // The `exists` test has to come first: for a missing row `current` is null and has no
        // revision to compare.
        if (!row.exists || row.deleted != 0 || current["revision"] != revision) {
            throw AliasScopeConflict("Alias changed since it was loaded; reload before saving");
        }
    }
    json kind = member(data, "kind");
    // An omitted kind keeps the stored one, even from a deleted row. Omitted members are not
    // carried over in this way; they reach the normaliser as null.
    if (kind.is_null()) kind = row.exists ? current["kind"] : json("group");
    json alias = alias_scope::normalize_alias({{"id", id},
                                               {"name", name},
                                               {"kind", kind},
                                               {"members", data.contains("members") ? data["members"] : json()},
                                               {"updated_at", now}});
    // A room and player pair may be saved in only one live person alias, while group aliases may
    // overlap. The query leaves out this alias's own id, or saving a person again would collide
    // with itself.
    if (alias["kind"] == "person") {
        std::set<std::pair<std::string, std::string>> pairs;
        for (const json& item : alias["members"]) pairs.emplace(item["room"], item["player"]);
        auto others = db.prepare("SELECT data FROM player_aliases WHERE deleted = 0 AND id <> ?1 ORDER BY name, id");
        others.bind(1, id);
        while (others.step()) {
            const json other = normalized(others.column_text(0));
            if (other["kind"] != "person") continue;
            for (const json& item : other["members"]) {
                if (pairs.contains({item["room"], item["player"]})) {
                    throw ValueError("A player identity already belongs to person alias " +
                                     other["name"].get<std::string>());
                }
            }
        }
    }
    const std::string text = core::canonical_json(stored_record(alias));
    // The write matches only the row state read above, so no changed row means another writer got
    // in between.
    if (saved_items::write_row(db, TABLE, id, name, text, now, row) != 1) {
        throw AliasScopeConflict("Alias changed while saving; reload the current membership");
    }
    return alias;
}

void remove(core::Connection& db, const std::string& id, const json& expected_revision, const std::string& now) {
    // Without a revision the delete is unconditional, and a missing row and one already deleted
    // give the same error.
    if (expected_revision.is_null()) {
        auto update = db.prepare("UPDATE player_aliases SET deleted = 1, updated_at = ?1 WHERE id = ?2 AND deleted = 0");
        update.bind(1, now).bind(2, id).run();
        if (db.changes() != 1) throw ValueError("Saved item not found");
        return;
    }
    const std::string revision = alias_scope::validate_revision(expected_revision);
    const auto row = saved_items::stored_row(db, TABLE, id);
    if (!row.exists || row.deleted != 0 || normalized(row.data)["revision"] != revision) {
        throw AliasScopeConflict("Alias changed since it was loaded; reload before deleting");
    }
    // The revision was computed from `row.data`, so matching that text in the WHERE clause extends
    // the check to the moment of the update.
    auto update = db.prepare(
        "UPDATE player_aliases SET deleted = 1, updated_at = ?1 WHERE id = ?2 AND deleted = 0 AND data = ?3");
    update.bind(1, now).bind(2, id).bind(3, row.data).run();
    if (db.changes() != 1) throw AliasScopeConflict("Alias changed while deleting; reload its current membership");
}

}  // namespace qm::saved_aliases
