/*
 * Joins four request paths to two report modules, sizing_tells and sizing_responses, with a flag
 * that selects the hands page of either. The admit functions and report choose the module by route
 * or path. assert_publication receives no path, so it chooses by the "kind" in the result.
 */
#include "quill_mark/service/sizing_report_routes.hpp"

#include "quill_mark/lines/sizing_responses.hpp"
#include "quill_mark/lines/sizing_tells.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/service/server_snapshot.hpp"

namespace qm::sizing_report_routes {

namespace {

// Position in PATHS carries meaning: in both modules entry 1 is the hands page, as the next
// function relies on.
bool tells(std::string_view path) { return path == sizing_tells::PATHS[0] || path == sizing_tells::PATHS[1]; }
bool hands(std::string_view path) { return path == sizing_tells::PATHS[1] || path == sizing_responses::PATHS[1]; }

}  // namespace

bool is_sizing_path(std::string_view path) {
    return tells(path) || path == sizing_responses::PATHS[0] || path == sizing_responses::PATHS[1];
}

// The module's admission runs first, so a malformed request is reported before a stale context.
// What it returns must still hold both context fields, because require_context_report reads them
// from there. The other three admit functions follow the same order.
void admit_tells(server::RouteApplication&, const std::string& dataset, store::Store& store, const nlohmann::json& body) {
    server::require_context_report(sizing_tells::admission(body, false), store, dataset);
}

void admit_tell_hands(server::RouteApplication&, const std::string& dataset, store::Store& store,
                      const nlohmann::json& body) {
    server::require_context_report(sizing_tells::admission(body, true), store, dataset);
}

void admit_responses(server::RouteApplication&, const std::string& dataset, store::Store& store,
                     const nlohmann::json& body) {
    server::require_context_report(sizing_responses::admission(body, false), store, dataset);
}

void admit_response_hands(server::RouteApplication&, const std::string& dataset, store::Store& store,
                          const nlohmann::json& body) {
    server::require_context_report(sizing_responses::admission(body, true), store, dataset);
}

// A path that is not a tells path is taken as a responses path, so callers must route just the
// four sizing paths here.
server::ApiReply report(server::RouteCall& call) {
    const auto& service = *call.reports;
    if (tells(call.path)) return {sizing_tells::report(service, call.params, hands(call.path))};
    return {sizing_responses::report(service, call.params, hands(call.path))};
}

void assert_publication(core::Connection& db, const nlohmann::ordered_json& result) {
    const auto kind = result.find("kind");
    if (kind == result.end() || (*kind != sizing_tells::KIND && *kind != sizing_responses::KIND)) return;
    // The checks compare whole members, so they read a key-sorted copy of
    // the few members they look at.
    nlohmann::json sorted = nlohmann::json::object();
    // Dumping and parsing rebuilds nested objects with sorted keys, so {"b":1,"a":2} becomes
    // {"a":2,"b":1}. A member the result lacks stays absent from the copy instead of turning into
    // null.
    for (const char* member : {"generations", "definition"}) {
        if (const auto found = result.find(member); found != result.end()) {
            sorted[member] = nlohmann::json::parse(found->dump());
        }
    }
    if (*kind == sizing_tells::KIND) {
        sizing_tells::assert_publication(db, sorted);
    } else {
        sizing_responses::assert_publication(db, sorted);
    }
}

}  // namespace qm::sizing_report_routes
