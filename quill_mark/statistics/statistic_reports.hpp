#pragma once
// What the statistic reads of the store and of a report snapshot share:
// the report filters of a request (with the HUD-scope refusals), the HUD
// participation rule, and the hydration of a page of hand row ids into
// hand list rows.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/analytics.hpp"

namespace qm::statistic_reports {

inline constexpr int64_t HYDRATION_LIMIT = 500;

// The request's filter entries; a HUD-scope request with a study situation
// or a recorded-stakes selector is refused first.
nlohmann::json analytics_filters(const nlohmann::json& request);

// Whether a HUD-scope request must keep to hands its hero took part in
// (the rooms whose HUD requires participation: PokerStars).
bool hud_participation(const nlohmann::json& request);

// The request's `id`, or "Choose a statistic" when it is missing or empty.
nlohmann::json statistic_id(const nlohmann::json& request);

// `result` with `hands`: the hand list rows of its `ids` (newest first) in
// the request player's perspective, or an empty list without ids.
// `include_review` travels only on historical requests.
nlohmann::json hydrate(core::Connection& db, nlohmann::json result, const nlohmann::json& request,
                       bool hud = false);

// The one statistic, its sample page and the page of filtered hands over a
// request's report filters.
nlohmann::json statistic(analytics::Analytics& engine, const nlohmann::json& request, bool participated_only,
                         bool reviewed_ownership);
nlohmann::json statistic_hands(analytics::Analytics& engine, const nlohmann::json& request, bool participated_only,
                               bool reviewed_ownership);
nlohmann::json filtered_hands(analytics::Analytics& engine, const nlohmann::json& request);

// The ids of an ordered batch request: `ids` split at commas, 1 to 64
// unique statistic identifiers, in request order.
std::vector<std::string> batch_ids(const nlohmann::json& request);

// The definitions of a batch in request order, each at its version in
// `versions` ({id: version}, an admitted HUD manifest's) or else at its
// default revision; with a `family`, each must serve that game family.
nlohmann::json batch_definitions(analytics::Analytics& engine, const std::vector<std::string>& ids,
                                 const std::string& family, const nlohmann::json& versions = nullptr);

// {"statistics": full results in the order of `ids`, "observed_hands"}: each
// id at its default revision (a historical batch pins no versions), all
// evaluated together over the request's report filters.
nlohmann::json statistic_batch(analytics::Analytics& engine, const nlohmann::json& request, bool participated_only,
                               bool reviewed_ownership);

}  // namespace qm::statistic_reports
