/*
 * Turns a request into filters, limit and offset for the Sessions report and for one session's
 * page of hands. For a page the id is checked and decoded, the matching hand ids are read, and
 * those ids become list rows seen from the session's player. Without its own values a request gets
 * limit 100 and offset 0.
 */
#include "quill_mark/statistics/session_reports.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/money_sessions.hpp"
#include "quill_mark/statistics/statistic_reports.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"

namespace qm::session_reports {

namespace {

using nlohmann::json;
using queries::detail::entry;
using queries::detail::entry_or;

}  // namespace

json session_id(const json& request) {
    // Only null and the empty string are refused here; any other malformed id is left to the
    // decoder.
    const json& id = entry(request, "id");
    if (id.is_null() || id == "") throw core::ValueError("Choose a session");
    return id;
}

json sessions(analytics::Analytics& engine, const json& request) {
    return money_sessions::sessions(engine, statistic_reports::analytics_filters(request),
                                    entry_or(request, "limit", 100), entry_or(request, "offset", 0));
}

json session_hands(analytics::Analytics& engine, const json& request, const std::function<void()>& check) {
    const json id = session_id(request);
    // Decoded first so that a malformed id reads nothing.
    const money_sessions::SessionIdentity identity = money_sessions::session_identity(id);
    json page = money_sessions::session_hands(engine, id, statistic_reports::analytics_filters(request),
                                              entry_or(request, "limit", 100), entry_or(request, "offset", 0));
    // Filters and paging were already applied when the ids were chosen, so this step only loads
    // rows for them.
    page["hands"] = queries::session_hand_rows(engine.db(), page["ids"], identity.player, check);
    page["session_review_version"] = SESSION_REVIEW_VERSION;
    return page;
}

}  // namespace qm::session_reports
