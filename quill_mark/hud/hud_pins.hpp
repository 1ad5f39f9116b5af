#pragma once
// The dataset and epoch pins of HUD and exact-revision requests: a request
// names the database it was admitted under, and a stale pin is never
// corrected silently.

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

}  // namespace qm::hud_pins
