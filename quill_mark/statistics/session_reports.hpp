#pragma once
// The Sessions report and one session's hand page as the store and a
// report snapshot answer them: request entries read the same way on both,
// and the page's hands as list rows in the session player's money
// perspective. Locks, savepoints and snapshots are the caller's.

#include <functional>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/analytics.hpp"

namespace qm::session_reports {

inline constexpr int SESSION_REVIEW_VERSION = 1;

// The request's `id`, or "Choose a session" when it is missing or empty.
nlohmann::json session_id(const nlohmann::json& request);

// The Sessions report over the request's filters, `limit` and `offset`.
nlohmann::json sessions(analytics::Analytics& engine, const nlohmann::json& request);

// One session's page with `hands` and `session_review_version`; `check`
// runs between the hand rows.
nlohmann::json session_hands(analytics::Analytics& engine, const nlohmann::json& request,
                             const std::function<void()>& check = {});

}  // namespace qm::session_reports
