#pragma once
// The stored layout of the HUD: the counter tables (counters per statistic
// revision and exact account scope, the completion ledger of hands already
// counted, the cache meta rows) with their format, the HUD sample-context
// revision kept in `hud_cache_meta` with the three correction triggers on
// `hand_game_context` that advance it, and the read-only admission of the
// whole HUD storage that start-up, the statistics engine and the HUD run.
// Current storage is never rebuilt silently.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quill_mark/core/sqlite.hpp"

namespace qm::hud_storage {

inline constexpr const char* CACHE_FORMAT_VERSION = "5";

inline constexpr std::string_view CACHE_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS hud_statistic_cache ("
    "id INTEGER PRIMARY KEY,"
    "definition_id TEXT NOT NULL, definition_version INTEGER NOT NULL,"
    "definition_hash TEXT NOT NULL,"
    "room TEXT NOT NULL, family TEXT NOT NULL, variant TEXT NOT NULL, ruleset_id TEXT NOT NULL,"
    "betting TEXT NOT NULL, game_kind TEXT NOT NULL, currency TEXT NOT NULL, unit_scale INTEGER NOT NULL, "
    "player TEXT NOT NULL,"
    "hits INTEGER NOT NULL CHECK(hits>=0),"
    "opportunities INTEGER NOT NULL CHECK(opportunities>=hits),"
    "UNIQUE(definition_id,definition_version,room,family,variant,ruleset_id,betting,game_kind,currency,unit_scale,"
    "player))";
inline constexpr std::string_view CACHE_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS hud_statistic_cache_scope "
    "ON hud_statistic_cache(room,family,variant,ruleset_id,betting,game_kind,currency,unit_scale,player)";
inline constexpr std::string_view COMPLETIONS_SQL =
    "CREATE TABLE IF NOT EXISTS hud_cache_completions ("
    "hand_row_id INTEGER PRIMARY KEY REFERENCES hands(id) ON DELETE CASCADE)";
inline constexpr std::string_view CACHE_META_SQL =
    "CREATE TABLE IF NOT EXISTS hud_cache_meta (key TEXT PRIMARY KEY,value TEXT NOT NULL)";

// The nine key columns of a counter row besides the definition.
inline constexpr std::array<std::string_view, 9> SCOPE_FIELDS = {
    "room", "family", "variant", "ruleset_id", "betting", "game_kind", "currency", "unit_scale", "player"};

inline constexpr int64_t MAX_CONTEXT_REVISION = 9007199254740991;

inline constexpr const char* REVISION_INVALID = "HUD context revision is unavailable or invalid";
inline constexpr const char* REVISION_EXHAUSTED = "HUD context revision is unavailable or exhausted";
inline constexpr const char* TRIGGERS_UNSUPPORTED = "HUD context invalidation storage has an unsupported layout";

// Trigger statements shared with the ownership cache hooks: the refusal of a
// damaged or exhausted revision, and its advance by one.
inline constexpr std::string_view REVISION_GUARD_SQL =
    "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM hud_cache_meta"
    " WHERE key='context_revision' AND typeof(value)='text'"
    " AND value!='' AND value NOT GLOB '*[^0-9]*'"
    " AND CAST(CAST(value AS INTEGER) AS TEXT)=value"
    " AND CAST(value AS INTEGER)<9007199254740991)"
    " THEN RAISE(ABORT,'HUD context revision is unavailable or exhausted') END;";
inline constexpr std::string_view REVISION_ADVANCE_SQL =
    "UPDATE hud_cache_meta SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT) WHERE key='context_revision';";

// A stored layout text with every "IF NOT EXISTS" and all white space
// removed and the rest lower-cased: the form stored objects are compared in.
std::string normal_sql(std::string_view sql);

// Read-only admission of the four objects, the format, the context revision
// and the three context triggers; `check` before each object and at the end.
void assert_cache_storage(core::Connection& db, const std::function<void()>& check = {});

// What opening must do with the cache storage, decided read-only: nothing
// but admit it (current format), or build it (absent, or formats "1" to "4"
// before the ownership hooks exist). Refuses every other state.
enum class StoragePlan { Current, Build };
StoragePlan plan_storage(core::Connection& db);

// The start-up planner's repair reason for the cache, when it must be built.
std::optional<std::string> repair_reason(core::Connection& db);

// After the migration relabelled positions of counted hands: empties the
// counters, marks every complete hand and advances the context revision.
void reset_after_position_repair(core::Connection& db);

// Building the counter storage, in the cache's savepoint: the four objects
// (an older table keyed without betting or game kind is dropped, never
// converted), then, after every complete hand was marked, the format, both
// invalidation hooks and the admission.
void create_cache_objects(core::Connection& db);
void finish_cache_storage(core::Connection& db);

// Deletes every counter and ledger row and marks every complete hand.
void mark_complete_hands(core::Connection& db);

// The stored context revision; never assumes 0 (runtime error otherwise).
int64_t context_revision(core::Connection& db);

// True when `value` is a canonical stored revision: "0" or digits without a
// leading zero, at most 16 of them, at most MAX_CONTEXT_REVISION.
bool canonical_revision(std::string_view value);

// The expected text of `hud_context_insert`, `_update` or `_delete`
// (event "insert", "update" or "delete").
std::string context_trigger_sql(std::string_view event);

// The three trigger names, in creation order.
inline constexpr std::array<std::string_view, 3> CONTEXT_TRIGGERS = {"hud_context_insert", "hud_context_update",
                                                                     "hud_context_delete"};

// Seeds the revision and creates or admits the correction triggers; only
// inside a transaction, only while the HUD cache builds its storage.
void install_context_invalidation(core::Connection& db);

// Read-only: the ownership schema with its cache hooks, then the counter
// storage. Missing or different objects are reported, never recreated.
void assert_hud_storage(core::Connection& db, const std::function<void()>& check = {});

}  // namespace qm::hud_storage
