#pragma once
// The dataset and epoch pins of HUD and exact-revision requests: a request
// names the database it was admitted under, and a stale pin is never
// corrected silently.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"

namespace qm::hud_pins {

// A HUD pin that no longer matches (409).
class HudManifestConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

inline constexpr const char* DATABASE_CHANGED =
    "The HUD database changed. Select the table and admit its configuration again.";

// `expected_dataset` must be "user" or "demo" and `expected_database_epoch`
// 32 lowercase hexadecimal characters (ValueError otherwise); either
// differing from the current one is a HudManifestConflict.
void require_context(const nlohmann::json& params, const std::string& dataset, const std::string& epoch);

inline constexpr int64_t MAX_HAND_ROW_ID = 9007199254740991;

// The replay anchor {hand_row_id, hand_digest} of a request, or null when
// it names neither `replay_hand_id` nor `expected_replay_hand_digest`. Both
// or neither; the id an integer from 1 to MAX_HAND_ROW_ID or its decimal
// text without a leading zero; the digest 64 lowercase hex characters.
nlohmann::json replay_anchor(const nlohmann::json& params);

}  // namespace qm::hud_pins
