#pragma once
// Review previews on hand pages: a short summary of each listed hand's
// recorded actions for the subject player.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::hand_review {

// Adds `review_summary` to every row of `result["hands"]` when the request
// asks for previews (`include_review` "1" or 1, outside the HUD scope) and
// returns the result. Any other non-null `include_review` is refused. The
// summaries themselves come with the hand review work; until then a request
// for them is refused with a clear message rather than answered without.
nlohmann::json decorate_result(core::Connection& db, nlohmann::json result, const nlohmann::json& params,
                               const std::optional<std::string>& player);

}  // namespace qm::hand_review
