/*
 * Keeps one JSON document in the meta table that records which saved profiles are starter copies
 * and which profile is a game's default. selection_row reads and validates it, save_profile
 * changes it, and profile_for_game uses it to choose a profile. A change runs inside a savepoint:
 * the caller's hash is compared with the stored document, copy_preset or set_game_default edits it
 * in memory, and save_selection writes it back only if the row is still as it was read. A save
 * without an action leaves the document untouched.
 */
#include "quill_mark/hud/hud_profile_selection.hpp"

#include <set>

#include "quill_mark/core/json.hpp"
#include "quill_mark/hud/hud_popups.hpp"
#include "quill_mark/hud/hud_presets.hpp"
#include "quill_mark/hud/hud_profiles.hpp"
#include "quill_mark/hud/saved_items.hpp"

namespace qm::hud_profile_selection {

using core::ValueError;
using nlohmann::json;
using saved_items::member;

namespace {

constexpr const char* TOO_LARGE = "Saved HUD game selections exceed their bounded storage limit";

// Unsigned values take their own branch so that one beyond the int64_t range is not narrowed
// before the comparison. The limit is 2^53 - 1, up to which a double holds whole numbers exactly.
bool safe_count(const json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= 9007199254740991ULL;
    return value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<int64_t>() <= 9007199254740991LL;
}

// The document's checks with their own messages; returns its canonical text.
std::string validate(const json& document) {
    const bool shape = hud_popups::exact_fields(document, {"schema_version", "revision", "profiles", "defaults"}) &&
                       document["schema_version"].is_number_integer() && document["schema_version"] == 1 &&
                       safe_count(document["revision"]) && document["profiles"].is_object() &&
                       document["profiles"].size() <= MAX_PRESET_COPIES && document["defaults"].is_object() &&
                       document["defaults"].size() <= hud_presets::MAX_GAME_DEFAULTS;
    if (!shape) throw ValueError(INVALID);
    for (const auto& entry : document["profiles"].items()) {
        if (!saved_items::is_item_id(entry.key())) {
            throw ValueError("Saved HUD applicability has an invalid profile identity");
        }
        const json& copy = entry.value();
        const json* preset = hud_popups::exact_fields(copy, {"scope", "preset_id", "preset_revision"})
                                 ? hud_presets::find_preset(copy["preset_id"])
                                 : nullptr;
        // Revision and scope must equal the catalogue's values for that preset, so removing or
        // altering a catalogue preset would invalidate stored documents that record a copy of it.
        if (preset == nullptr || !copy["preset_revision"].is_number_integer() ||
            copy["preset_revision"] != (*preset)["revision"] || copy["scope"] != (*preset)["scope"]) {
            throw ValueError("Saved HUD applicability is invalid; preserve it and reload");
        }
    }
    // Only the form of the profile id is checked here; a default whose profile is gone shows up
    // when profile_for_game looks for it.
    for (const auto& entry : document["defaults"].items()) {
        if (!hud_presets::is_advertised_key(entry.key()) || !saved_items::is_item_id(entry.value())) {
            throw ValueError("Saved HUD game defaults are invalid; preserve them and reload");
        }
    }
    std::string text = core::canonical_json(document);
    if (text.size() > MAX_PROFILE_SELECTION_BYTES) throw ValueError(TOO_LARGE);
    return text;
}

// text is the row exactly as read, or absent when there was no row. save_selection chooses between
// insert and update by it and uses it to detect a concurrent write.
struct StoredDocument {
    json document;
    std::optional<std::string> text;
};

StoredDocument selection_row(core::Connection& db) {
    auto statement = db.prepare("SELECT value, typeof(value) FROM meta WHERE key = ?1");
    statement.bind(1, PROFILE_SELECTION_KEY);
    if (!statement.step()) return {empty_document(), std::nullopt};
    std::string text = statement.column_text(0);
    if (statement.column_text(1) != "text" || text.size() > MAX_PROFILE_SELECTION_BYTES) throw ValueError(TOO_LARGE);
    json document;
    // A ValueError from parsing or validation becomes the one INVALID message here, so the
    // specific texts of validate reach a caller only when a new document is being saved.
    try {
        document = core::parse_strict_json(text);
        validate(document);
    } catch (const ValueError&) {
        throw ValueError(INVALID);
    }
    return {std::move(document), std::move(text)};
}

void refuse_unknown_fields(const json& data, std::initializer_list<const char*> allowed) {
    const std::set<std::string> known(allowed.begin(), allowed.end());
    for (const auto& entry : data.items()) {
        if (!known.contains(entry.key())) throw ValueError("Unknown HUD preset or default request field");
    }
}

// Saves a new profile made from the preset, then notes its origin in document. The profile goes
// through hud_profiles::save at once, while document stays in memory until run_action calls
// save_selection; one savepoint spans both.
json copy_preset(core::Connection& db, analytics::Analytics& engine, const json& data, json& document,
                 const std::string& now) {
    const json* preset = hud_presets::find_preset(member(data, "preset_id"));
    const json revision = member(data, "preset_revision");
    // The revision must match the preset that was named, so draw_starter_badugi_v2 goes with
    // revision 2.
    if (preset == nullptr || !revision.is_number_integer() || revision != (*preset)["revision"]) {
        throw ValueError("Choose a current HUD starter template revision");
    }
    const json make_default = data.contains("make_default") ? data["make_default"] : json(false);
    if (!make_default.is_boolean()) throw ValueError("Make default must be a boolean");
    if (document["profiles"].size() >= MAX_PRESET_COPIES) {
        throw ValueError("The saved starter-copy limit has been reached");
    }
    json copy = (*preset)["profile"];
    if (!member(data, "name").is_null()) copy["name"] = data["name"];
    const std::string id = saved_items::item_id(nullptr, "profile_");
    // An id that is already taken is refused, because the copy must become a new profile and not
    // replace a stored one.
    if (saved_items::stored_row(db, "hud_profiles", id).exists) {
        throw HudProfileSelectionConflict(
            "A fresh HUD profile identity could not be allocated; retry the explicit copy");
    }
    copy["id"] = id;
    json saved = hud_profiles::save(db, engine, copy, now);
    document["profiles"][id] = {
        {"preset_id", (*preset)["id"]}, {"preset_revision", (*preset)["revision"]}, {"scope", (*preset)["scope"]}};
    if (make_default.get<bool>()) document["defaults"][hud_presets::game_key((*preset)["scope"])] = id;
    return saved;
}

// Any saved profile that fits the scope may become the default, a starter copy or not. game_key
// throws unless data holds a proper scope, which is why data["scope"] can be read directly further
// down.
json set_game_default(core::Connection& db, const json& data, json& document) {
    const std::string key = hud_presets::game_key(member(data, "scope"));
    const json id = member(data, "id");
    if (!saved_items::is_item_id(id)) throw ValueError("Choose an existing saved HUD profile");
    const json expected = member(data, "expected_profile_hash");
    if (expected.is_null()) throw ValueError("Provide the current HUD profile hash");
    json profile = hud_profiles::checked_profile(db, id.get<std::string>(), expected);
    if (!profile_applies(profile, data["scope"], document)) {
        throw ValueError("The selected HUD profile is incompatible with this game default");
    }
    document["defaults"][key] = id;
    return profile;
}

// The revision rises with each save, so the stored text changes even if the same default is set
// again. validate runs on the finished document, and the canonical text it returns is what gets
// written.
void save_selection(core::Connection& db, json document, const std::optional<std::string>& stored) {
    document["revision"] = document["revision"].get<int64_t>() + 1;
    const std::string text = validate(document);
    // Both statements change no row if another writer got in between: the insert meets an existing
    // key, and the update finds a value other than the text read. The count check below turns
    // either case into a conflict.
    if (!stored) {
        auto insert = db.prepare("INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO NOTHING");
        insert.bind(1, PROFILE_SELECTION_KEY).bind(2, text).run();
    } else {
        auto update = db.prepare("UPDATE meta SET value = ?2 WHERE key = ?1 AND value = ?3");
        update.bind(1, PROFILE_SELECTION_KEY).bind(2, text).bind(3, *stored).run();
    }
    if (db.changes() != 1) throw HudProfileSelectionConflict(SELECTION_CHANGED);
}

json run_action(core::Connection& db, analytics::Analytics& engine, const json& data, const std::string& now) {
    core::Savepoint savepoint(db, SAVEPOINT_PREFIX);
    StoredDocument current = selection_row(db);
    if (!saved_items::is_lower_hex(member(data, "expected_selection_hash"), 64)) {
        throw ValueError("Provide the current HUD game selection hash");
    }
    // The hash is taken of the document as it is now, so a request based on an earlier state is
    // refused even if it concerns another game.
    if (data["expected_selection_hash"] != hud_profiles::profile_hash(current.document)) {
        throw HudProfileSelectionConflict(SELECTION_CHANGED);
    }
    // Tested before any write, since save_selection adds 1 and the result must still pass
    // safe_count.
    if (current.document["revision"].get<int64_t>() >= saved_items::SAFE_INTEGER_MAXIMUM) {
        throw ValueError("HUD game selection revision is exhausted");
    }
    json profile = data["action"] == "copy_preset" ? copy_preset(db, engine, data, current.document, now)
                                                   : set_game_default(db, data, current.document);
    save_selection(db, current.document, current.text);
    savepoint.release();
    return profile;
}

// Keeps the parts in the same order as game_key, so the canonical text can be looked up in
// defaults.
json family_key(const json& scope) {
    return json::array({member(scope, "family"), member(scope, "variant"), member(scope, "ruleset_id")});
}

}  // namespace

// Stands in for a row that does not exist yet. The first request has to send the hash of this
// document, and the first save stores revision 1.
json empty_document() {
    return {{"schema_version", 1}, {"revision", 0}, {"profiles", json::object()}, {"defaults", json::object()}};
}

json read_document(core::Connection& db) { return selection_row(db).document; }

json profile_selection(core::Connection& db) {
    json document = read_document(db);
    std::string hash = hud_profiles::profile_hash(document);
    return {{"profile_selection", std::move(document)}, {"profile_selection_hash", std::move(hash)}};
}

// Without an action the data is an ordinary profile save, in which a recorded starter copy may not
// change its family. With an action the field names are checked first and run_action does the
// rest.
json save_profile(core::Connection& db, analytics::Analytics& engine, const json& data, const std::string& now) {
    if (!data.is_object() || !data.contains("action")) {
        const json document = read_document(db);
        const json id = member(data, "id");
        if (id.is_string() && document["profiles"].contains(id.get<std::string>())) {
            const json& recorded = document["profiles"][id.get<std::string>()]["scope"]["family"];
            const json family = member(data, "family");
            if (!family.is_null() && family != recorded) {
                throw ValueError("A starter copy must retain its recorded game family");
            }
        }
        return hud_profiles::save(db, engine, data, now);
    }
    const json& action = data["action"];
    if (action == "copy_preset") {
        refuse_unknown_fields(data, {"action", "preset_id", "preset_revision", "name", "make_default",
                                     "expected_selection_hash"});
    } else if (action == "set_game_default") {
        refuse_unknown_fields(data, {"action", "id", "scope", "expected_profile_hash", "expected_selection_hash"});
    } else {
        throw ValueError("Unknown HUD profile action");
    }
    try {
        return run_action(db, engine, data, now);
    } catch (const core::SqliteError& error) {
        // Busy means another connection holds the database, so the caller is told to reload; other
        // SQLite errors pass through unchanged.
        if (error.is_busy()) {
            throw HudProfileSelectionConflict(
                "HUD profiles or game selections changed during the save; reload before choosing again");
        }
        throw;
    }
}

// A profile not recorded as a copy fits all games of its family, but a copy fits just the scope it
// was made for: a Badugi copy does not apply to Badacey, though both are of family draw.
bool profile_applies(const json& profile, const json& scope, const json& selection) {
    if (json(hud_profiles::family_of(profile)) != member(scope, "family")) return false;
    const json id = member(profile, "id");
    const json& copies = selection["profiles"];
    if (!id.is_string() || !copies.contains(id.get<std::string>())) return true;
    const json& recorded = copies[id.get<std::string>()]["scope"];
    return family_key(recorded) == family_key(scope);
}

// Tries three sources in turn: the profile named by the caller, the game's saved default, then the
// first fitting entry of available. A named or default profile that is gone or does not fit raises
// a conflict and does not fall through to the next source, so a user's choice is not silently
// replaced.
std::optional<json> profile_for_game(const json& available, const json& scope, const json& selection,
                                     const json& profile_id, const std::function<bool(const json&)>& implicit_eligible) {
    const json family = member(scope, "family");
    if (family != "draw" && family != "draw_community") throw ValueError("Unknown game family");
    const auto find = [&](const json& id) -> const json* {
        for (const json& profile : available) {
            if (member(profile, "id") == id) return &profile;
        }
        return nullptr;
    };
    if (profile_id.is_string() && !profile_id.get_ref<const std::string&>().empty()) {
        const json* chosen = find(profile_id);
        if (chosen == nullptr || !profile_applies(*chosen, scope, selection)) {
            throw HudProfileSelectionConflict(
                "The selected HUD profile is unavailable or incompatible. Choose and admit a compatible profile.");
        }
        return *chosen;
    }
    const std::string key = core::canonical_json(family_key(scope));
    if (hud_presets::is_advertised_key(key) && selection["defaults"].contains(key)) {
        const json* chosen = find(selection["defaults"][key]);
        if (chosen == nullptr || !profile_applies(*chosen, scope, selection)) {
            throw HudProfileSelectionConflict(
                "The saved default HUD profile is unavailable or incompatible. Choose a new game default; it was "
                "not replaced.");
        }
        return *chosen;
    }
    // The order of available decides here. implicit_eligible filters this automatic choice alone,
    // and an empty function lets all fitting profiles through; nullopt means that none qualified.
    for (const json& profile : available) {
        if (profile_applies(profile, scope, selection) && (!implicit_eligible || implicit_eligible(profile))) {
            return profile;
        }
    }
    return std::nullopt;
}

}  // namespace qm::hud_profile_selection
