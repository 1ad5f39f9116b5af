/*
 * Answers the player and alias routes by passing the request parameters to the call's report
 * service and wrapping the JSON it returns. Some replies also carry an underscore-prefixed key for
 * publication: the revision the metadata was read at, or the alias that a pinned report used.
 * check_metadata_revision later compares that revision with the store's.
 */
#include "quill_mark/service/alias_routes.hpp"

#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/alias_scope.hpp"

namespace qm::alias_routes {

using nlohmann::json;
using server::ApiReply;
using server::RouteCall;

ApiReply players(RouteCall& call) { return {call.reports->players(call.params)}; }

ApiReply alias_metadata(RouteCall& call) {
    json result = call.reports->alias_metadata(call.params);
    const auto& revision = call.reports->source_revision();
    // Without a source revision the key is still written, as null, so the later check is not
    // skipped.
    result["_alias_metadata_revision"] = revision ? json(*revision) : json();
    return {std::move(result)};
}

namespace {

// A pinned result is published only while its alias still resolves to the
// record the report used.
ApiReply guarded(RouteCall& call, json result) {
    // An absent or null alias_revision means the request is not pinned, and the reply gets no
    // guard.
    const auto revision = call.params.find("alias_revision");
    if (revision != call.params.end() && !revision->is_null()) result["_alias_publication_guard"] = result["alias"];
    return {std::move(result)};
}

}  // namespace

ApiReply alias_report(RouteCall& call) { return guarded(call, call.reports->alias_report(call.params)); }

ApiReply alias_hands(RouteCall& call) { return guarded(call, call.reports->alias_hands(call.params)); }

ApiReply alias_statistic(RouteCall& call) { return guarded(call, call.reports->alias_statistic(call.params)); }

ApiReply alias_sessions(RouteCall& call) { return {call.reports->alias_sessions(call.params)}; }

ApiReply alias_session_hands(RouteCall& call) { return {call.reports->alias_session_hands(call.params)}; }

void check_metadata_revision(store::Store& store, const nlohmann::ordered_json& data) {
    const auto revision = data.find("_alias_metadata_revision");
    // Data without the stamp passes unchecked.
    if (revision == data.end()) return;
    if (*revision != store.read_revision()) {
        throw alias_scope::AliasScopeConflict("Alias metadata changed while it was read; refresh it");
    }
}

}  // namespace qm::alias_routes
