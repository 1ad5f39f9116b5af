#pragma once
// The exact HUD population key and the HUD sample-context generation: the
// scope normaliser, the context revision kept in `hud_cache_meta`, the three
// correction triggers on `hand_game_context` that advance it when an already
// counted hand's recorded game context changes, and the read-only admission
// of the complete HUD storage.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::hud_scope {

inline constexpr std::array<std::string_view, 8> HUD_SCOPE_FIELDS = {
    "room", "family", "variant", "ruleset_id", "betting", "game_kind", "currency", "unit_scale"};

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

// The normalised `HudScope` (with `player` when asked for); AnalyticsError on
// any refusal.
nlohmann::json normalize_scope(const nlohmann::json& scope, bool include_player = false);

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

}  // namespace qm::hud_scope
