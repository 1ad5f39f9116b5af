#pragma once
// The three tables of the note library (dated reads, templates and per-editor
// drafts) and their installation. A layout that differs from these
// statements is refused, never repaired: the rows are the user's writing.

#include <array>
#include <string_view>

#include "quill_mark/core/sqlite.hpp"

namespace qm::note_library_schema {

inline constexpr const char* UNSUPPORTED_LAYOUT = "Unsupported note library layout; preserve the database.";

// The seven statements in installation order: each table before its indexes.
inline constexpr std::array<std::string_view, 7> STATEMENTS = {
    "CREATE TABLE player_note_entries (id TEXT PRIMARY KEY, room TEXT NOT NULL COLLATE BINARY, "
    "player TEXT NOT NULL COLLATE BINARY, body TEXT NOT NULL, tags TEXT NOT NULL, statistic TEXT, "
    "statistic_key TEXT, attachments TEXT NOT NULL, template TEXT, "
    "version INTEGER NOT NULL CHECK(version>=1 AND version<=9007199254740991), "
    "deleted INTEGER NOT NULL DEFAULT 0 CHECK(deleted IN (0,1)), created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)",
    "CREATE INDEX player_note_entries_account ON player_note_entries(room, player, deleted, updated_at DESC, id)",
    "CREATE INDEX player_note_entries_statistic ON player_note_entries(room, player, statistic_key, deleted, "
    "updated_at DESC, id)",
    "CREATE TABLE player_note_templates (id TEXT PRIMARY KEY, name TEXT NOT NULL, body TEXT NOT NULL, "
    "tags TEXT NOT NULL, version INTEGER NOT NULL CHECK(version>=1 AND version<=9007199254740991), "
    "deleted INTEGER NOT NULL DEFAULT 0 CHECK(deleted IN (0,1)), updated_at TEXT NOT NULL)",
    "CREATE INDEX player_note_templates_name ON player_note_templates(deleted, name, id)",
    "CREATE TABLE player_note_drafts (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, "
    "room TEXT NOT NULL COLLATE BINARY, player TEXT NOT NULL COLLATE BINARY, payload TEXT NOT NULL, "
    "revision INTEGER NOT NULL CHECK(revision>=1 AND revision<=9007199254740991), "
    "deleted INTEGER NOT NULL DEFAULT 0 CHECK(deleted IN (0,1)), created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)",
    "CREATE INDEX player_note_drafts_account ON player_note_drafts(room, player, deleted, updated_at DESC, id)",
};

// True when all seven objects are present as expected, false when some are
// missing; std::runtime_error UNSUPPORTED_LAYOUT when any object under the
// three table names differs, is unexpected or has no kept statement.
bool schema_ready(core::Connection& db);

// Inside the caller's transaction ("Note library installation requires a
// transaction" otherwise, a ValueError): creates what is missing.
void install_schema(core::Connection& db);

}  // namespace qm::note_library_schema
