#pragma once
// The positional breakdown of one admitted HUD statistic: the request
// check that runs before any report reader is admitted. The authority it
// returns is what the manifest check and the scalar statistic see.

#include <nlohmann/json.hpp>

namespace qm::hud_breakdown {

inline constexpr std::size_t MAX_REQUEST_BYTES = 65536;
inline constexpr const char* FIELDS_REFUSED =
    "HUD breakdown requires only its exact HUD authority and positional controls";

// Validates a breakdown request (`hands`: the history page route) and
// returns its authority: the eight scope fields, `scope`, the five context
// texts, `profile`, `id`, `version` as an integer and the replay fields when
// present. Every refusal is an AnalyticsError.
nlohmann::json admission(const nlohmann::json& params, bool hands);

// A dependency generation pin: decimal text of 1 to 16 digits without a
// leading zero, at most 9007199254740991.
bool generation_text(const nlohmann::json& value);

}  // namespace qm::hud_breakdown
