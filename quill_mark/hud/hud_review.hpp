#pragma once
// Stored hands declared after the fact: a preview of each selected hand's
// live-HUD eligibility now and after a review, bound by a token to the apply
// that writes exactly what was previewed; the audit of every retained
// ownership row and the row counts restore verification compares.

#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::hud_review {

using Check = std::function<void()>;

inline constexpr size_t MAX_SELECTION = 500;
inline constexpr size_t LISTED_WITNESSES = 20;

// The preview answer; writes nothing.
nlohmann::json preview_review(core::Connection& db, const nlohmann::json& ids, const nlohmann::json& purpose,
                              const Check& check = {});

// Inside the caller's transaction: the stored-batch review of the selection
// with a receipt for each hand, when the token still matches the state.
nlohmann::json apply_review(core::Connection& db, const nlohmann::json& ids, const nlohmann::json& purpose,
                            const nlohmann::json& preview_token, const nlohmann::json& expected_policy_revision,
                            const nlohmann::json& stamp, const Check& check = {});

// Row count of each ownership table under "<table>_count".
nlohmann::json ownership_counts(core::Connection& db);

// Raises on the first inconsistent ownership row.
void audit_metadata(core::Connection& db, const Check& check = {});

}  // namespace qm::hud_review
