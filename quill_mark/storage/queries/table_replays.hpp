#pragma once
// The replay anchor of a HUD table request and the conflict a stale admitted
// HUD configuration raises. The table read below the HUD parses the anchor
// and refuses a replay hand that no longer matches with this conflict, so
// both live here rather than in the HUD modules that also use them.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"

namespace qm::table_replays {

// An admitted HUD configuration, its table or replay hand no longer matches
// (409); a stale pin is never corrected silently.
class HudManifestConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

inline constexpr int64_t MAX_HAND_ROW_ID = 9007199254740991;

// The replay anchor {hand_row_id, hand_digest} of a request, or null when
// it names neither `replay_hand_id` nor `expected_replay_hand_digest`. Both
// or neither; the id an integer from 1 to MAX_HAND_ROW_ID or its decimal
// text without a leading zero; the digest 64 lowercase hex characters.
nlohmann::json replay_anchor(const nlohmann::json& params);

}  // namespace qm::table_replays
