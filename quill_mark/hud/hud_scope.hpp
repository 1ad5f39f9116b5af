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
#include "quill_mark/storage/schema/hud_storage.hpp"

namespace qm::hud_scope {

inline constexpr std::array<std::string_view, 8> HUD_SCOPE_FIELDS = {
    "room", "family", "variant", "ruleset_id", "betting", "game_kind", "currency", "unit_scale"};

// The context revision and the storage admission live in the storage layer.
using hud_storage::assert_hud_storage;
using hud_storage::canonical_revision;
using hud_storage::context_revision;
using hud_storage::context_trigger_sql;
using hud_storage::CONTEXT_TRIGGERS;
using hud_storage::install_context_invalidation;
using hud_storage::MAX_CONTEXT_REVISION;
using hud_storage::REVISION_ADVANCE_SQL;
using hud_storage::REVISION_EXHAUSTED;
using hud_storage::REVISION_GUARD_SQL;
using hud_storage::REVISION_INVALID;
using hud_storage::TRIGGERS_UNSUPPORTED;

// The normalised `HudScope` (with `player` when asked for); AnalyticsError on
// any refusal.
nlohmann::json normalize_scope(const nlohmann::json& scope, bool include_player = false);

}  // namespace qm::hud_scope
