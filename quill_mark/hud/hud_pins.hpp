#pragma once
// The dataset and epoch pins of HUD and exact-revision requests: a request
// names the database it was admitted under, and a stale pin is never
// corrected silently.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/queries/table_replays.hpp"

namespace qm::hud_pins {

// A HUD pin that no longer matches (409); declared with the table read's
// replay anchor, which raises it too.
using table_replays::HudManifestConflict;

inline constexpr const char* DATABASE_CHANGED =
    "The HUD database changed. Select the table and admit its configuration again.";

// `expected_dataset` must be "user" or "demo" and `expected_database_epoch`
// 32 lowercase hexadecimal characters (ValueError otherwise); either
// differing from the current one is a HudManifestConflict.
void require_context(const nlohmann::json& params, const std::string& dataset, const std::string& epoch);

using table_replays::MAX_HAND_ROW_ID;
using table_replays::replay_anchor;

}  // namespace qm::hud_pins
