#pragma once
// Retained prices: a line whose price conditions (a step's causal facing
// actor, a binding's "current_aggressor" relation) are proved from the
// causal wager ledger instead of the recorded aggressor, and the generation
// pin every consumer of retained prices carries so that no answer mixes
// evidence from two publications of the ledger.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quill_mark/core/sqlite.hpp"

namespace qm::prior_wager {

using nlohmann::json;

inline constexpr std::string_view BASIS = "causal_retained_price_v1";

inline constexpr const char* STORAGE_REFUSED = "Causal retained-price proof requires complete schema 45 sidecar storage";
inline constexpr const char* GENERATION_REQUIRED = "Prior4 samples require the current causal wager generation";
inline constexpr const char* GENERATION_CHANGED = "Causal wager proof changed; refresh the exact question";

// Whether the database holds retained-price storage. Storage that exists
// but is damaged is refused with the projection's own message (it asks to
// preserve the database), as the route's value error rather than a failure.
bool capability(core::Connection& db);

// The current causal wager generation; damaged storage is refused as above.
std::string generation(core::Connection& db);

// The current causal wager generation; refuses a database without complete
// retained-price storage.
std::string assert_storage(core::Connection& db);

// assert_storage, then the request's pin `expected` (null: absent) must be
// the current generation as text; with `required` an absent pin is refused.
std::string request_generation(core::Connection& db, const json& expected, bool required = false);

// The clean schema-4 line; every refusal is an AnalyticsError.
json normalize_line(const json& value);

}  // namespace qm::prior_wager
