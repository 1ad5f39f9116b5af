/*
 * Keeps one note per exact room and player pair and guards it with a version counter. A caller
 * loads a note with get, then hands its version back to save. The save checks the whole request
 * first and then runs one conditional upsert inside a savepoint, so a stale version changes no row
 * and is refused. Both paths send room and player through identity, which keeps lookups and writes
 * on the same key rules.
 */
#include "quill_mark/notes/player_notes.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/storage/schema/schema.hpp"

namespace qm::player_notes {

namespace {

using core::ValueError;
using nlohmann::json;

// Code points of well-formed text; malformed text counts as too long.
std::size_t length(std::string_view text) {
    // Malformed text gives npos, the largest size_t, so it fails the upper-limit checks below
    // without a separate test.
    auto decoded = core::decode_utf8(text);
    return decoded ? decoded->size() : std::string::npos;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Tags are stored as JSON array text in one column, which get parses back into strings.
std::string tags_text(const std::vector<std::string>& tags) {
    core::JsonTextOptions options;
    options.spaced = true;
    return core::json_text(json(tags), options);
}

}  // namespace

json PlayerNote::to_json() const {
    return json{{"room", room},       {"player", player},
                {"note", note},       {"tags", tags},
                {"version", version}, {"updated_at", updated_at ? json(*updated_at) : json(nullptr)}};
}

std::string identity(const json& value, std::string_view label) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // Trimming only tests for emptiness. The text is returned with its outer spaces, so "Ann"
        // and " Ann" are different keys.
        if (!core::trim(text).empty() && length(text) <= MAX_IDENTITY_LENGTH && !has_nul(text)) return text;
    }
    throw ValueError(std::string(label) + " must be a nonempty string up to 160 characters");
}

PlayerNotes::PlayerNotes(core::Connection& db) : db_(&db) { db.exec(schema::PLAYER_NOTES_DDL); }

// An account without a row gives an empty note at version 0, the same value save takes to create
// one.
PlayerNote PlayerNotes::get(const json& room_value, const json& player_value) {
    PlayerNote note;
    note.room = identity(room_value, "Room");
    note.player = identity(player_value, "Player");
    auto select =
        db_->prepare("SELECT note, tags, version, updated_at FROM player_notes WHERE room = ?1 AND player = ?2");
    select.bind(1, note.room).bind(2, note.player);
    if (select.step()) {
        note.note = select.column_text(0);
        for (const auto& tag : json::parse(select.column_text(1))) note.tags.push_back(tag.get<std::string>());
        note.version = select.column_int64(2);
        note.updated_at = select.column_text(3);
    }
    return note;
}

PlayerNote PlayerNotes::save(const json& data) {
    if (!data.is_object()) throw ValueError("Player note must be an object");
    for (const auto& [key, value] : data.items()) {
        (void)value;
        if (key != "note" && key != "room" && key != "tags" && key != "player" && key != "version") {
            throw ValueError("Unknown player note fields");
        }
    }
    const std::string room = identity(data.contains("room") ? data["room"] : json(), "Room");
    const std::string player = identity(data.contains("player") ? data["player"] : json(), "Player");
    // An absent field takes its default rather than the stored value, so saving without "note"
    // over an existing row replaces its text with an empty one.
    const json note = data.value("note", json(""));
    const json tags = data.value("tags", json::array());
    const json version = data.value("version", json(0));
    if (!note.is_string() || length(note.get_ref<const std::string&>()) > MAX_NOTE_LENGTH ||
        has_nul(note.get_ref<const std::string&>())) {
        throw ValueError("Note must be text up to 16,000 characters");
    }
    if (!tags.is_array() || tags.size() > MAX_TAGS) throw ValueError("Choose at most 20 player tags");
    std::vector<std::string> kept;
    for (const auto& tag : tags) {
        if (!tag.is_string() || has_nul(tag.get_ref<const std::string&>())) {
            throw ValueError("Each player tag must contain 1 to 40 characters");
        }
        const std::string trimmed(core::trim(tag.get_ref<const std::string&>()));
        const std::size_t size = length(trimmed);
        if (size < 1 || size > MAX_TAG_LENGTH) throw ValueError("Each player tag must contain 1 to 40 characters");
        // Duplicates are dropped after trimming and compared with case intact. The 20-tag limit
        // was applied to the list as sent, before this step.
        if (std::find(kept.begin(), kept.end(), trimmed) == kept.end()) kept.push_back(trimmed);
    }
    // The unsigned test comes first because a value above the int64_t range would not survive the
    // signed reads. MAX_VERSION is one below the int64_t maximum, so adding 1 still fits.
    if (!version.is_number_integer() || (version.is_number_unsigned() && version.get<uint64_t>() > MAX_VERSION) ||
        version.get<int64_t>() < 0 || version.get<int64_t>() > MAX_VERSION) {
        throw ValueError("Player note version must be a nonnegative integer");
    }
    const int64_t supplied = version.get<int64_t>();
    atomic(*db_, [&] {
        // Version 0 offers a row that can only be inserted, since saved rows start at 1. Version 3
        // yields a row only while the stored version is 3, and the conflict branch then moves it
        // to 4. With 4 already stored, nothing is selected.
        auto upsert = db_->prepare(
            "INSERT INTO player_notes(room, player, note, tags, version, updated_at)"
            " SELECT ?1, ?2, ?3, ?4, 1, ?6 WHERE ?5 = 0 OR EXISTS ("
            "  SELECT 1 FROM player_notes WHERE room = ?1 AND player = ?2 AND version = ?5)"
            " ON CONFLICT(room, player) DO UPDATE SET note = excluded.note, tags = excluded.tags,"
            "  updated_at = excluded.updated_at, version = player_notes.version + 1"
            "  WHERE player_notes.version = ?5");
        upsert.bind(1, room)
            .bind(2, player)
            .bind(3, note.get_ref<const std::string&>())
            .bind(4, tags_text(kept))
            .bind(5, supplied)
            .bind(6, core::now())
            .run();
        // No changed row means the version was stale, or 0 was sent for a note that already
        // exists.
        if (db_->changes() != 1) {
            throw ValueError(
                "This player note changed since it was loaded. Reload the saved note before saving your draft.");
        }
    });
    // Reading the row back returns the new version, which the caller needs for its next save.
    return get(json(room), json(player));
}

}  // namespace qm::player_notes
