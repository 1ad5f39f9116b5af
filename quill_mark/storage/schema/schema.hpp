#pragma once
// The layout of the hand database: the source-of-truth tables (hands,
// sources, imports, notes, validation audits), the key/value table `meta`,
// the saved-preference tables whose layout the store guarantees, and the
// derived tables that are rebuilt from stored hands (rosters, table heads and
// presentations, capture links, summaries, participant and decision facts,
// running player totals). The migration calls the install functions below in
// its fixed order; start-up calls the checks.

#include <array>
#include <string>
#include <string_view>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::schema {

// ---- Source-of-truth tables -------------------------------------------------

inline constexpr std::string_view HANDS_DDL =
    "CREATE TABLE IF NOT EXISTS hands (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    room TEXT NOT NULL,\n"
    "    hand_id TEXT NOT NULL,\n"
    "    variant TEXT NOT NULL,\n"
    "    timestamp TEXT NOT NULL,\n"
    "    table_name TEXT NOT NULL,\n"
    "    hero TEXT,\n"
    "    currency TEXT NOT NULL,\n"
    "    unit_scale INTEGER NOT NULL,\n"
    "    status TEXT NOT NULL,\n"
    "    canonical TEXT NOT NULL,\n"
    "    raw_text TEXT NOT NULL,\n"
    "    validation TEXT NOT NULL,\n"
    "    digest TEXT NOT NULL,\n"
    "    filename TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL,\n"
    "    UNIQUE(room,hand_id)\n"
    ")";

// Added by the migration, so that they stand last.
inline constexpr std::string_view HANDS_FAMILY_COLUMN = "family TEXT NOT NULL DEFAULT 'draw'";
inline constexpr std::string_view HANDS_RULESET_COLUMN = "ruleset_id TEXT NOT NULL DEFAULT ''";

inline constexpr std::string_view HANDS_VARIANT_TIME_INDEX =
    "CREATE INDEX IF NOT EXISTS hands_variant_time ON hands(variant, timestamp)";
inline constexpr std::string_view HANDS_TABLE_TIME_INDEX =
    "CREATE INDEX IF NOT EXISTS hands_table_time ON hands(room, table_name, timestamp)";
inline constexpr std::string_view HANDS_JULIAN_TIME_INDEX =
    "CREATE INDEX IF NOT EXISTS hands_julian_time ON hands(julianday(timestamp), id)";
inline constexpr std::string_view HANDS_STATUS_TIME_INDEX =
    "CREATE INDEX IF NOT EXISTS hands_status_time ON hands(status, timestamp, id)";
inline constexpr std::string_view HANDS_RULESET_SCOPE_INDEX =
    "CREATE INDEX IF NOT EXISTS hands_ruleset_scope ON hands(room, family, variant, ruleset_id, currency, "
    "unit_scale, timestamp, id)";

// Written on one line without blanks after the commas: the import-retry
// storage compares the kept text in exactly this form.
inline constexpr std::string_view SOURCES_DDL =
    "CREATE TABLE IF NOT EXISTS sources (digest TEXT PRIMARY KEY,filename TEXT NOT NULL,raw_text TEXT NOT "
    "NULL,created_at TEXT NOT NULL)";

inline constexpr std::string_view IMPORTS_DDL =
    "CREATE TABLE IF NOT EXISTS imports (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    filename TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL,\n"
    "    imported INTEGER NOT NULL,\n"
    "    duplicates INTEGER NOT NULL,\n"
    "    pending INTEGER NOT NULL,\n"
    "    invalid INTEGER NOT NULL,\n"
    "    errors TEXT NOT NULL\n"
    ")";

// The constructor's four-column notes; the migration adds `version`.
inline constexpr std::string_view NOTES_CONSTRUCTOR_DDL =
    "CREATE TABLE IF NOT EXISTS notes (\n"
    "    hand_row_id INTEGER PRIMARY KEY REFERENCES hands(id),\n"
    "    note TEXT NOT NULL DEFAULT '',\n"
    "    tags TEXT NOT NULL DEFAULT '[]',\n"
    "    updated_at TEXT NOT NULL\n"
    ")";
inline constexpr std::string_view NOTES_VERSION_COLUMN =
    "version INTEGER NOT NULL DEFAULT 1 CHECK(version>=1 AND version<=9007199254740991)";
// The final definition, used when the migration finds no notes table.
inline constexpr std::string_view NOTES_DDL =
    "CREATE TABLE IF NOT EXISTS notes (\n"
    "    hand_row_id INTEGER PRIMARY KEY REFERENCES hands(id),\n"
    "    note TEXT NOT NULL DEFAULT '',\n"
    "    tags TEXT NOT NULL DEFAULT '[]',\n"
    "    updated_at TEXT NOT NULL,\n"
    "    version INTEGER NOT NULL DEFAULT 1 CHECK(version>=1 AND version<=9007199254740991)\n"
    ")";

inline constexpr std::string_view META_DDL =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

inline constexpr std::string_view VALIDATION_AUDITS_DDL =
    "CREATE TABLE IF NOT EXISTS validation_audits (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    hand_row_id INTEGER NOT NULL REFERENCES hands(id),\n"
    "    basis TEXT NOT NULL,\n"
    "    before_status TEXT NOT NULL,\n"
    "    after_status TEXT NOT NULL,\n"
    "    canonical TEXT NOT NULL,\n"
    "    raw_text TEXT NOT NULL,\n"
    "    validation_before TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL\n"
    ")";
inline constexpr std::string_view VALIDATION_AUDIT_HAND_INDEX =
    "CREATE INDEX IF NOT EXISTS validation_audit_hand ON validation_audits(hand_row_id, id)";

inline constexpr std::string_view HUD_PROFILES_DDL =
    "CREATE TABLE IF NOT EXISTS hud_profiles (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    data TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL,\n"
    "    deleted INTEGER NOT NULL DEFAULT 0\n"
    ")";
inline constexpr std::string_view PLAYER_ALIASES_DDL =
    "CREATE TABLE IF NOT EXISTS player_aliases (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    data TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL,\n"
    "    deleted INTEGER NOT NULL DEFAULT 0\n"
    ")";

// Created by the player notes and statistics services; start-up compares
// their kept definitions with these by the stripped rule.
inline constexpr std::string_view PLAYER_NOTES_DDL =
    "CREATE TABLE IF NOT EXISTS player_notes (room TEXT NOT NULL COLLATE BINARY, player TEXT NOT NULL COLLATE "
    "BINARY, note TEXT NOT NULL, tags TEXT NOT NULL, version INTEGER NOT NULL CHECK(version>=1), updated_at "
    "TEXT NOT NULL, PRIMARY KEY(room,player))";
inline constexpr std::string_view STATISTIC_DEFINITIONS_DDL =
    "CREATE TABLE IF NOT EXISTS statistic_definitions (id TEXT NOT NULL, version INTEGER NOT NULL, name TEXT NOT "
    "NULL, definition TEXT NOT NULL, created_at TEXT NOT NULL, PRIMARY KEY(id,version))";

// ---- Derived tables ---------------------------------------------------------

inline constexpr std::string_view HAND_ROSTERS_DDL =
    "CREATE TABLE IF NOT EXISTS hand_rosters (\n"
    "    hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    player TEXT NOT NULL,\n"
    "    seat INTEGER NOT NULL,\n"
    "    PRIMARY KEY(hand_row_id,player)\n"
    ")";
inline constexpr std::string_view ROSTER_PLAYER_INDEX =
    "CREATE INDEX IF NOT EXISTS roster_player ON hand_rosters(player, hand_row_id)";

// "{table}" stands for the table name (the migration also builds a
// temporary copy from it).
inline constexpr std::string_view HEAD_DDL =
    "CREATE TABLE {table} (\n"
    "    room TEXT NOT NULL,\n"
    "    table_name TEXT NOT NULL,\n"
    "    family TEXT NOT NULL,\n"
    "    variant TEXT NOT NULL,\n"
    "    ruleset_id TEXT NOT NULL,\n"
    "    hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    timestamp TEXT NOT NULL,\n"
    "    PRIMARY KEY(room,table_name,family,variant,ruleset_id)\n"
    ")";
inline constexpr std::string_view TABLE_HEAD_HAND_ROW_INDEX =
    "CREATE INDEX IF NOT EXISTS table_head_hand_row ON table_heads(hand_row_id)";

inline constexpr std::string_view PRESENTATION_BETTING_COLUMN =
    "betting TEXT CHECK(betting IN ('limit','pot_limit','no_limit'))";
inline constexpr std::string_view TABLE_PRESENTATIONS_DDL =
    "CREATE TABLE IF NOT EXISTS table_presentations (\n"
    "    binding_id TEXT PRIMARY KEY,\n"
    "    room TEXT NOT NULL,\n"
    "    table_name TEXT NOT NULL,\n"
    "    hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    hand_digest TEXT NOT NULL,\n"
    "    hand_status TEXT NOT NULL,\n"
    "    max_seats INTEGER,\n"
    "    capacity_evidence TEXT NOT NULL,\n"
    "    capacity_issue TEXT,\n"
    "    button_seat INTEGER,\n"
    "    hero_seat INTEGER,\n"
    "    roster TEXT NOT NULL,\n"
    "    roster_digest TEXT NOT NULL,\n"
    "    lineup_revision TEXT NOT NULL,\n"
    "    betting TEXT CHECK(betting IN ('limit','pot_limit','no_limit')),\n"
    "    UNIQUE(room,table_name)\n"
    ")";

inline constexpr std::string_view CAPTURE_TABLE_LINKS_DDL =
    "CREATE TABLE IF NOT EXISTS capture_table_links (\n"
    "    binding_id TEXT PRIMARY KEY,\n"
    "    source_key TEXT NOT NULL,\n"
    "    path_key TEXT NOT NULL,\n"
    "    source_generation TEXT NOT NULL,\n"
    "    hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    hand_digest TEXT NOT NULL,\n"
    "    captured_at TEXT NOT NULL\n"
    ")";

inline constexpr std::string_view HAND_SUMMARIES_DDL =
    "CREATE TABLE IF NOT EXISTS hand_summaries (\n"
    "    hand_row_id INTEGER PRIMARY KEY REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    player_count INTEGER NOT NULL,\n"
    "    event_count INTEGER NOT NULL,\n"
    "    big_blind INTEGER NOT NULL,\n"
    "    betting TEXT NOT NULL,\n"
    "    total_pot INTEGER NOT NULL,\n"
    "    rake INTEGER NOT NULL,\n"
    "    hero_net INTEGER\n"
    ")";

inline constexpr std::string_view PARTICIPANT_FACTS_DDL =
    "CREATE TABLE IF NOT EXISTS participant_facts (\n"
    "    hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    player TEXT NOT NULL,\n"
    "    room TEXT NOT NULL,\n"
    "    family TEXT NOT NULL,\n"
    "    variant TEXT NOT NULL,\n"
    "    ruleset_id TEXT NOT NULL,\n"
    "    currency TEXT NOT NULL,\n"
    "    unit_scale INTEGER NOT NULL,\n"
    "    timestamp TEXT NOT NULL,\n"
    "    table_name TEXT NOT NULL,\n"
    "    seat INTEGER NOT NULL,\n"
    "    position TEXT NOT NULL,\n"
    "    hero INTEGER NOT NULL,\n"
    "    net INTEGER NOT NULL,\n"
    "    invested INTEGER NOT NULL,\n"
    "    won INTEGER NOT NULL,\n"
    "    big_blind INTEGER NOT NULL,\n"
    "    betting TEXT NOT NULL,\n"
    "    vpip_opportunity INTEGER NOT NULL,\n"
    "    vpip INTEGER NOT NULL,\n"
    "    pfr_opportunity INTEGER NOT NULL,\n"
    "    pfr INTEGER NOT NULL,\n"
    "    showdown_opportunity INTEGER NOT NULL,\n"
    "    showdown INTEGER NOT NULL,\n"
    "    pat_opportunity INTEGER NOT NULL,\n"
    "    pat INTEGER NOT NULL,\n"
    "    aggressive INTEGER NOT NULL,\n"
    "    calls INTEGER NOT NULL,\n"
    "    draws INTEGER NOT NULL,\n"
    "    drawn_cards INTEGER NOT NULL,\n"
    "    data TEXT NOT NULL,\n"
    "    PRIMARY KEY(hand_row_id,player)\n"
    ")";
inline constexpr std::string_view PARTICIPANT_SCOPE_INDEX =
    "CREATE INDEX IF NOT EXISTS participant_scope ON participant_facts(room, family, variant, ruleset_id, player, "
    "currency, unit_scale)";
inline constexpr std::string_view PARTICIPANT_TIME_INDEX =
    "CREATE INDEX IF NOT EXISTS participant_time ON participant_facts(timestamp, hand_row_id)";
inline constexpr std::string_view PARTICIPANT_PLAYER_INDEX =
    "CREATE INDEX IF NOT EXISTS participant_player ON participant_facts(player, variant, ruleset_id, timestamp)";

inline constexpr std::string_view DECISION_DDL =
    "CREATE TABLE {table} (\n"
    "    hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    event_index INTEGER NOT NULL,\n"
    "    player TEXT NOT NULL,\n"
    "    phase INTEGER,\n"
    "    betting_round INTEGER,\n"
    "    draw_round INTEGER,\n"
    "    source_order INTEGER,\n"
    "    kind TEXT NOT NULL,\n"
    "    amount INTEGER NOT NULL,\n"
    "    pot_before INTEGER NOT NULL,\n"
    "    stack_before INTEGER NOT NULL,\n"
    "    facing_bet INTEGER NOT NULL,\n"
    "    prior_aggressor INTEGER NOT NULL,\n"
    "    draw_count INTEGER,\n"
    "    pat INTEGER,\n"
    "    position TEXT NOT NULL,\n"
    "    PRIMARY KEY(hand_row_id,event_index)\n"
    ")";
inline constexpr std::string_view DECISIONS_PLAYER_HAND_INDEX =
    "CREATE INDEX IF NOT EXISTS decisions_player_hand ON decision_facts(player, hand_row_id, phase, kind)";
inline constexpr std::string_view DECISIONS_PHASE_KIND_INDEX =
    "CREATE INDEX IF NOT EXISTS decisions_phase_kind ON decision_facts(phase, kind, hand_row_id)";
inline constexpr std::string_view DECISIONS_BETTING_KIND_INDEX =
    "CREATE INDEX IF NOT EXISTS decisions_betting_kind ON decision_facts(betting_round, kind, hand_row_id)";
inline constexpr std::string_view DECISIONS_DRAW_KIND_INDEX =
    "CREATE INDEX IF NOT EXISTS decisions_draw_kind ON decision_facts(draw_round, kind, hand_row_id)";

inline constexpr std::string_view TOTALS_DDL =
    "CREATE TABLE {table} (\n"
    "    room TEXT NOT NULL,\n"
    "    family TEXT NOT NULL,\n"
    "    variant TEXT NOT NULL,\n"
    "    ruleset_id TEXT NOT NULL,\n"
    "    player TEXT NOT NULL,\n"
    "    currency TEXT NOT NULL,\n"
    "    unit_scale INTEGER NOT NULL,\n"
    "    hands INTEGER NOT NULL,\n"
    "    net INTEGER NOT NULL,\n"
    "    invested INTEGER NOT NULL,\n"
    "    won INTEGER NOT NULL,\n"
    "    aggressive INTEGER NOT NULL,\n"
    "    calls INTEGER NOT NULL,\n"
    "    draws INTEGER NOT NULL,\n"
    "    drawn_cards INTEGER NOT NULL,\n"
    "    vpip_opportunity INTEGER NOT NULL,\n"
    "    vpip INTEGER NOT NULL,\n"
    "    pfr_opportunity INTEGER NOT NULL,\n"
    "    pfr INTEGER NOT NULL,\n"
    "    showdown_opportunity INTEGER NOT NULL,\n"
    "    showdown INTEGER NOT NULL,\n"
    "    pat_opportunity INTEGER NOT NULL,\n"
    "    pat INTEGER NOT NULL,\n"
    "    data TEXT NOT NULL,\n"
    "    PRIMARY KEY(room,family,variant,ruleset_id,player,currency,unit_scale)\n"
    ")";

// Column-order lists: writers insert by them and readers of fact rows rely
// on their order, which is the table order.
inline constexpr std::array<std::string_view, 8> SUMMARY_COLUMNS = {
    "hand_row_id", "player_count", "event_count", "big_blind", "betting", "total_pot", "rake", "hero_net"};
inline constexpr std::array<std::string_view, 31> PARTICIPANT_COLUMNS = {
    "hand_row_id", "player", "room", "family", "variant", "ruleset_id", "currency", "unit_scale",
    "timestamp", "table_name", "seat", "position", "hero", "net", "invested", "won",
    "big_blind", "betting", "vpip_opportunity", "vpip", "pfr_opportunity", "pfr",
    "showdown_opportunity", "showdown", "pat_opportunity", "pat", "aggressive", "calls",
    "draws", "drawn_cards", "data"};
inline constexpr std::array<std::string_view, 16> DECISION_COLUMNS = {
    "hand_row_id", "event_index", "player", "phase", "betting_round", "draw_round", "source_order", "kind",
    "amount", "pot_before", "stack_before", "facing_bet", "prior_aggressor", "draw_count", "pat", "position"};
inline constexpr std::array<std::string_view, 7> SCOPE_COLUMNS = {
    "room", "family", "variant", "ruleset_id", "player", "currency", "unit_scale"};
inline constexpr std::array<std::string_view, 16> NUMERIC_TOTALS = {
    "hands", "net", "invested", "won", "aggressive", "calls", "draws", "drawn_cards",
    "vpip_opportunity", "vpip", "pfr_opportunity", "pfr", "showdown_opportunity", "showdown",
    "pat_opportunity", "pat"};
inline constexpr std::array<std::string_view, 7> HEAD_COLUMNS = {
    "room", "table_name", "family", "variant", "ruleset_id", "hand_row_id", "timestamp"};

// ---- Installation -------------------------------------------------------------

// The constructor's script: hands with its two first indexes, sources,
// imports, the four-column notes and meta, each only when absent, then the
// schema marker "1" unless one exists. Does not commit.
void create_core_tables(core::Connection& db);

// Migration: the two time indexes of hands and the tables validation_audits
// (with its index), hand_rosters (with its index), table_presentations,
// capture_table_links, hand_summaries, participant_facts, hud_profiles and
// player_aliases, one statement at a time with a check before each.
void install_migration_tables(core::Connection& db, const layout::Check& check = {});

// Migration: adds table_presentations.betting when missing; true when added.
bool add_presentation_betting(core::Connection& db);

// Migration: table_heads, decision_facts and player_totals from their
// templates, each only when the table does not exist.
void install_templated_tables(core::Connection& db);

// Migration: creates notes whole when missing and adds notes.version when
// the table lacks it.
void ensure_notes(core::Connection& db);

// Identity upgrade: hands.family and hands.ruleset_id when missing, then
// "draw" and "legacy." + variant + ".v1" on every hand whose rule set id is
// still empty.
void add_hand_identity_columns(core::Connection& db);

// Migration: the nine scope indexes (hands_ruleset_scope, table_head_hand_row,
// the three participant and the four decision indexes), with a check before
// each.
void install_migration_indexes(core::Connection& db, const layout::Check& check = {});

// ---- Checks -----------------------------------------------------------------

// The core layout record: hands, sources, imports, notes and meta exist as
// tables with a kept definition, their primary keys and required columns
// with the required declared types. Shared with the pre-upgrade checkpoint.
bool startup_core_matches(core::Connection& db);
// Raises "Unrecognized hand database core; preserve the original database".
void assert_startup_core(core::Connection& db);
inline constexpr std::string_view UNRECOGNIZED_CORE_MESSAGE =
    "Unrecognized hand database core; preserve the original database";

// The identity rules on hands that the opening projection and start-up rely
// on: no COLLATE and no WITHOUT ROWID in its kept definition, no hidden or
// generated column and no column named like the row id, primary key `id`
// declared INTEGER, and every unique index exactly (room, hand_id) in binary
// collation without a WHERE clause.
bool hands_identity_layout_valid(core::Connection& db);

// The same kind of rules on participant_facts and decision_facts.
bool fact_identity_layout_valid(core::Connection& db);

// Whether the kept definition of sources reads exactly as SOURCES_DDL by the
// blanks rule.
bool sources_layout_matches(core::Connection& db);

// A start-up service table ("statistic_definitions" or "player_notes"):
// false when absent; true when it matches its expected definition by the
// stripped rule; otherwise raises "Unsupported startup service layout;
// preserve the database: " followed by the table name.
bool service_table_present(core::Connection& db, std::string_view table);

// notes.version: false when absent, true when declared INTEGER and NOT NULL,
// otherwise raises "Unsupported note version layout; preserve the database".
bool notes_version_present(core::Connection& db);

}  // namespace qm::schema
