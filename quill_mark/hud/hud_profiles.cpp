/*
 * Reads, checks and writes HUD profile records, each held as JSON text in one table row. save
 * builds a fresh record from the request, falls back to the stored record for some fields,
 * resolves the selected statistics through the engine and writes last, so a failed check leaves
 * the table as it was. A caller that passes a hash goes through checked_profile in both save and
 * remove, which ties the change to the body it saw. ensure_default inserts the built-in records
 * directly, without the checks of save.
 */
#include "quill_mark/hud/hud_profiles.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_popups.hpp"
#include "quill_mark/hud/hud_presentation.hpp"
#include "quill_mark/hud/saved_items.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"

namespace qm::hud_profiles {

using core::ValueError;
using nlohmann::json;
using saved_items::member;

namespace {

constexpr const char* TABLE = "hud_profiles";

// A value that is not text compares unequal to both names, so null or a number gives false instead
// of throwing.
bool known_family(const json& family) { return family == "draw" || family == "draw_community"; }

// Ids in the given order, first occurrence kept; nullopt when `value` is
// not a list of at most 40 texts.
std::optional<json> distinct_list(const json& value) {
    // The size is tested before repeats are dropped, so 41 entries are refused even when they name
    // fewer distinct ids.
    if (!value.is_array() || value.size() > MAX_LIST) return std::nullopt;
    json out = json::array();
    std::set<std::string> seen;
    for (const json& item : value) {
        if (!item.is_string()) return std::nullopt;
        // insert reports true on the first sighting alone: ["a","b","a"] comes back as ["a","b"].
        if (seen.insert(item.get<std::string>()).second) out.push_back(item);
    }
    return out;
}

// Accepts 1 up to 2^53 - 1. The JSON library keeps unsigned and signed integers apart, so each
// kind is compared in its own type without narrowing. A float such as 1.0 is not an integer here
// and is refused.
bool safe_revision(const json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() >= 1 && value.get<uint64_t>() <= 9007199254740991ULL;
    return value.is_number_integer() && value.get<int64_t>() >= 1 && value.get<int64_t>() <= 9007199254740991LL;
}

json parse_record(const std::string& text) { return core::parse_strict_json(text); }

// Step 12: each selected id resolved at its pin, its family checked; the
// units and expression flags that the appearance needs come back.
struct Resolved {
    // Statistic id to its unit, with an entry for each selected id.
    std::map<std::string, std::string> units;
    // True once at least one selected statistic is an expression; save demands this for appearance
    // schema 2.
    bool expression = false;
};

// Throws on the first selected id that fails, so a returned result covers the whole selection.
Resolved resolve_selected(analytics::Analytics& engine, const std::vector<std::string>& selected, const json& pins,
                          const std::string& family) {
    Resolved out;
    for (const std::string& id : selected) {
        // The contains test must stay: operator[] on a const JSON object is undefined for a
        // missing key. An id without a pin is looked up with null.
        const json pin = pins.contains(id) ? pins[id] : json();
        const json definition = engine.definition(id, pin);
        if (statistic_expressions::is_expression(definition)) {
            out.expression = true;
            // A single unresolved operand blocks the save, since the expression would have no
            // usable value.
            for (const auto& [slot, resolution] : statistic_expressions::resolve(engine, definition)) {
                if (!resolution.resolved()) {
                    throw ValueError("An expression operand is unavailable; review its pinned definition");
                }
            }
        }
        const auto families = statistic_predicates::definition_families(definition);
        if (std::find(families.begin(), families.end(), family) == families.end()) {
            throw ValueError("Choose existing statistics compatible with " + family);
        }
        const json unit = member(definition, "unit");
        // A definition without a text unit counts as "percent", so the appearance check finds a
        // unit for each selected id.
        out.units[id] = unit.is_string() ? unit.get<std::string>() : "percent";
    }
    return out;
}

// Builds a complete record from short names. With the prefix "hybrid_", "vpip" becomes
// "hybrid_vpip" in the lists and in the pins alike, which keeps the pins limited to selected ids.
json built_in(const char* id, const char* name, const char* family, const std::string& prefix,
              const std::vector<std::string>& popup) {
    json stats = json::array({prefix + "vpip", prefix + "pfr", prefix + "pat"});
    json popups = json::array();
    for (const std::string& item : popup) popups.push_back(prefix + item);
    json versions = json::object();
    for (const json& list : {stats, popups}) {
        for (const json& item : list) versions[item.get<std::string>()] = 1;
    }
    // Must follow the loop, which pins each listed id at 1: three_bet is in the popup list of both
    // built-ins, so its pin goes from 1 to 3 here.
    versions[prefix + "three_bet"] = 3;
    return {{"id", id},       {"name", name},       {"family", family}, {"stats", stats},
            {"popup_stats", popups}, {"stat_versions", versions}, {"opacity", 0.96}, {"layout", "grid"},
            {"preferred_seat", nullptr}};
}

}  // namespace

// The hash covers the whole record, `updated_at` included, so saving the same choices at another
// time gives another hash.
std::string profile_hash(const json& value) {
    if (!value.is_object()) throw ValueError("Profile must be an object");
    return hud_manifest::canonical_hash(value);
}

// An explicit null reads as "draw" too; any other unknown value throws, so callers get one of the
// two known names.
std::string family_of(const json& record) {
    const json family = member(record, "family");
    if (family.is_null()) return "draw";
    if (!known_family(family)) throw ValueError("HUD profile has an unsupported game family");
    return family.get<std::string>();
}

// Each live row is parsed and checked before the filter applies, so one damaged row fails the
// listing even when the caller asked for the other family.
json profiles(core::Connection& db, const json& family) {
    if (!family.is_null() && !known_family(family)) throw ValueError("Unknown game family");
    json out = json::array();
    auto statement = db.prepare("SELECT data FROM hud_profiles WHERE deleted = 0 ORDER BY name, id");
    while (statement.step()) {
        json record = parse_record(statement.column_text(0));
        if (!record.is_object()) throw ValueError("Profile must be an object");
        // This can add a key that the stored text lacks, and the listed record then hashes
        // differently from the row. Hashes for checked_profile must come from profile_hashes,
        // which leaves the body untouched.
        record["family"] = family_of(record);
        if (family.is_null() || record["family"] == family) out.push_back(std::move(record));
    }
    return out;
}

json profile_hashes(core::Connection& db) {
    json out = json::object();
    auto statement = db.prepare("SELECT id, data FROM hud_profiles WHERE deleted = 0 ORDER BY id");
    while (statement.step()) out[statement.column_text(0)] = profile_hash(parse_record(statement.column_text(1)));
    return out;
}

// Missing, deleted and altered rows share one message, because the caller's remedy is the same:
// reload.
json checked_profile(core::Connection& db, const std::string& id, const json& expected) {
    if (!saved_items::is_lower_hex(expected, 64)) throw ValueError("Expected profile hash must be a SHA256 string");
    const auto row = saved_items::stored_row(db, TABLE, id);
    if (!row.exists || row.deleted != 0) throw ValueError(STALE_PROFILE);
    json body = parse_record(row.data);
    if (profile_hash(body) != expected) throw ValueError(STALE_PROFILE);
    return body;
}

json save(core::Connection& db, analytics::Analytics& engine, const json& data, const std::string& now) {
    if (!data.is_object()) throw ValueError("Profile must be an object");
    const std::string id = saved_items::item_id(member(data, "id"), "profile_");
    const std::string name = saved_items::item_name(member(data, "name"), "Profile name");
    // This snapshot serves twice: it supplies the fields the request omits, and it goes to
    // write_row at the end as the state the row must still have.
    const auto row = saved_items::stored_row(db, TABLE, id);
    const json stored = row.exists ? parse_record(row.data) : json::object();
    const json expected = member(data, "expected_profile_hash");
    if (!expected.is_null()) checked_profile(db, id, expected);
    // A field found in neither the request nor the stored record stays out of the new one, so
    // older records do not gain keys by being saved.
    const auto carried = [&](const char* key) { return data.contains(key) || stored.contains(key); };
    // Call this only after carried has returned true, since `stored` is const and must hold the
    // key when the request does not. A key present in the request wins even if its value is null.
    const auto chosen = [&](const char* key) { return data.contains(key) ? data[key] : stored[key]; };

    json family = member(data, "family");
    // An omitted or null family keeps that of the stored profile; a new profile starts as "draw".
    if (family.is_null()) family = row.exists ? json(family_of(stored)) : json("draw");
    if (!known_family(family)) throw ValueError("Unknown HUD profile game family");
    const std::string family_text = family.get<std::string>();

    json lists[2];
    const char* fields[2] = {"stats", "popup_stats"};
    for (int i = 0; i < 2; ++i) {
        // These two lists are not carried over from the stored record. Omitting `stats` therefore
        // ends in the error below, and omitting `popup_stats` empties that list.
        const json given = data.contains(fields[i]) ? data[fields[i]] : json::array();
        auto clean = distinct_list(given);
        if (!clean) {
            throw ValueError("Choose at most 40 existing statistics compatible with " + family_text + " for " +
                             fields[i]);
        }
        lists[i] = std::move(*clean);
    }
    const json& stats = lists[0];
    const json& popup_stats = lists[1];
    if (stats.empty()) throw ValueError("Choose at least one main HUD statistic");

    json record = {{"id", id}, {"name", name}, {"family", family}, {"stats", stats}, {"popup_stats", popup_stats}};
    if (carried("popup_configuration")) {
        // An existing profile needs the expected hash even when the request leaves popups out,
        // because assignments that are merely carried over also enter this branch.
        if (row.exists && expected.is_null()) {
            throw ValueError("Reload the HUD profile before changing statistic popup assignments");
        }
        json popups = hud_popups::normalize(chosen("popup_configuration"), stats, popup_stats);
        if (!popups.is_null()) record["popup_configuration"] = std::move(popups);
    }
    // Runs after the popup assignments are in the record, so they are part of what it sees. The
    // limit here is separate from the limit per list: 40 main and 40 other popup statistics pass
    // one by one but make 80 distinct ids.
    const auto selected = hud_popups::ordered_ids(record);
    if (selected.size() > MAX_SELECTED) {
        throw ValueError("Choose at most 64 distinct statistics across main HUD and popups");
    }

    // The request's pins replace the stored ones as a whole; the two sets are not merged.
    const json given_pins = data.contains("stat_versions") ? data["stat_versions"]
                            : stored.contains("stat_versions") ? stored["stat_versions"]
                                                                : json::object();
    bool pins_ok = given_pins.is_object();
    if (pins_ok) {
        for (const auto& item : given_pins.items()) pins_ok = pins_ok && safe_revision(item.value());
    }
    if (!pins_ok) throw ValueError("Statistic versions must map selected ids to positive integer revisions");
    const std::set<std::string> selected_set(selected.begin(), selected.end());
    json pins = json::object();
    // A stored pin whose statistic is no longer selected is dropped quietly, while the same pin in
    // the request is an error. With stored pins {a: 1, b: 2} and only a selected, {a: 1} remains.
    for (const auto& item : given_pins.items()) {
        if (selected_set.contains(item.key())) {
            pins[item.key()] = item.value();
        } else if (data.contains("stat_versions")) {
            throw ValueError("Only selected HUD statistics may have pinned versions");
        }
    }
    const Resolved resolved = resolve_selected(engine, selected, pins, family_text);
    // The key is written even when no pin is left, as long as the request or the stored record had
    // it.
    if (carried("stat_versions")) record["stat_versions"] = pins;

    if (carried("combine_person_aliases")) {
        const json combine = data.contains("combine_person_aliases") ? data["combine_person_aliases"]
                                                                      : stored["combine_person_aliases"];
        // Null is refused as well, so a request cannot use it to clear the setting.
        if (!combine.is_boolean()) {
            throw ValueError("Person-alias HUD combination must be enabled or disabled explicitly");
        }
        record["combine_person_aliases"] = combine;
    }
    if (carried("presentation")) {
        const json presentation = chosen("presentation");
        const json schema = member(presentation, "schema_version");
        // Needs the result of resolve_selected, which is why the statistics are resolved before
        // the appearance is checked.
        if (schema.is_number_integer() && schema == 2 && !resolved.expression) {
            throw ValueError("HUD appearance 2 requires an expression profile");
        }
        json clean = hud_presentation::normalize(presentation, stats, popup_stats, selected, resolved.units);
        if (!clean.is_null()) record["presentation"] = std::move(clean);
    }

    // Opacity, layout and seat are not carried over: a request without them resets the profile to
    // 1, "grid" and no seat, whatever was stored.
    const json opacity = data.contains("opacity") ? data["opacity"] : json(1);
    // The type test comes first because get<double> throws its own error on text. Both ends, 0.2
    // and 1, are allowed.
    if (!opacity.is_number() || !std::isfinite(opacity.get<double>()) || opacity.get<double>() < 0.2 ||
        opacity.get<double>() > 1.0) {
        throw ValueError("Opacity must be between 0.2 and 1");
    }
    const json layout = data.contains("layout") ? data["layout"] : json("grid");
    if (layout != "grid" && layout != "compact") throw ValueError("Layout must be grid or compact");
    const json seat = data.contains("preferred_seat") ? data["preferred_seat"] : json();
    // Null means no preference. A seat must be an integer in JSON, so 3 passes and 3.0 does not.
    if (!seat.is_null() && !(seat.is_number_integer() && seat.get<int64_t>() >= 1 && seat.get<int64_t>() <= 10 &&
                             !(seat.is_number_unsigned() && seat.get<uint64_t>() > 10))) {
        throw ValueError("Preferred seat must be between 1 and 10");
    }
    record["opacity"] = opacity;
    record["layout"] = layout;
    record["preferred_seat"] = seat;
    record["updated_at"] = now;

    // Any count but 1 means the row no longer matches the snapshot taken above. This guards the
    // time between read and write even for a request without an expected hash.
    if (saved_items::write_row(db, TABLE, id, name, core::canonical_json(record), now, row) != 1) {
        throw ValueError("HUD profile changed since it was loaded; reload before saving");
    }
    return record;
}

void remove(core::Connection& db, const std::string& id, const json& expected_hash, const std::string& now) {
    int64_t changed = 0;
    if (!expected_hash.is_null()) {
        checked_profile(db, id, expected_hash);
        // checked_profile returns the parsed body, but the update compares raw text, so the row is
        // read again for its exact `data`. A write that lands in between makes the update match
        // nothing.
        const auto row = saved_items::stored_row(db, TABLE, id);
        auto update = db.prepare(
            "UPDATE hud_profiles SET deleted = 1, updated_at = ?1 WHERE id = ?2 AND deleted = 0 AND data = ?3");
        update.bind(1, now).bind(2, id).bind(3, row.data).run();
        changed = db.changes();
    } else {
        // Without a hash, whatever live version is stored gets deleted.
        auto update = db.prepare("UPDATE hud_profiles SET deleted = 1, updated_at = ?1 WHERE id = ?2 AND deleted = 0");
        update.bind(1, now).bind(2, id).run();
        changed = db.changes();
    }
    // Zero rows means the id is unknown, already deleted, or changed after the hash check.
    if (changed != 1) throw ValueError("Saved item not found");
}

json default_profile() {
    return built_in("default", "Draw fundamentals", "draw", "",
                    {"rfi", "three_bet", "pat_draw_1", "pat_draw_2", "pat_draw_3"});
}

json default_hybrid_profile() {
    return built_in("default_hybrid", "Hybrid fundamentals", "draw_community", "hybrid_",
                    {"rfi", "three_bet", "pat_draw_1"});
}

void ensure_default(core::Connection& db, const std::string& now) {
    std::set<std::string> families;
    // Deleted rows are read on purpose: someone who removed the last profile of a family does not
    // get the built-in back at the next open.
    auto statement = db.prepare("SELECT data FROM hud_profiles");
    while (statement.step()) {
        json record;
        try {
            record = parse_record(statement.column_text(0));
        } catch (const ValueError&) {
            // An unreadable row names no family; the listing reports it.
            continue;
        }
        // family_of is avoided here because it throws on an unsupported family, which would make
        // the open fail. Such a name goes into the set and matches neither built-in.
        const json family = member(record, "family");
        families.insert(family.is_string() ? family.get<std::string>() : "draw");
    }
    for (json record : {default_profile(), default_hybrid_profile()}) {
        if (families.contains(record["family"].get<std::string>())) continue;
        std::string id = record["id"].get<std::string>();
        // The plain id may belong to a profile of the other family, for instance "default" saved
        // as "draw_community"; the suffix leaves that row untouched.
        if (saved_items::stored_row(db, TABLE, id).exists) id.append("_").append(core::random_hex(32));
        record["id"] = id;
        record["updated_at"] = now;
        auto insert = db.prepare(
            "INSERT INTO hud_profiles(id, name, data, updated_at, deleted) VALUES (?1, ?2, ?3, ?4, 0)");
        insert.bind(1, id).bind(2, record["name"].get<std::string>()).bind(3, core::canonical_json(record)).bind(4, now);
        insert.run();
    }
}

std::optional<json> profile_for_family(const json& available, const json& family, const json& profile_id) {
    if (!known_family(family)) throw ValueError("Unknown game family");
    // An empty or non-text id counts as no choice and falls through to the first profile of the
    // family.
    const bool named = profile_id.is_string() && !profile_id.get_ref<const std::string&>().empty();
    for (const json& profile : available) {
        if (named) {
            if (profile["id"] != profile_id) continue;
            // A named profile of the wrong family is an error; it is never swapped for one that
            // fits.
            if (family_of(profile) != family) {
                throw ValueError("The selected HUD profile is incompatible with this game family");
            }
            return profile;
        }
        if (family_of(profile) == family) return profile;
    }
    // A named id that is absent throws, while an unnamed search that finds nothing returns
    // nullopt.
    if (named) throw ValueError("HUD profile not found");
    return std::nullopt;
}

}  // namespace qm::hud_profiles
