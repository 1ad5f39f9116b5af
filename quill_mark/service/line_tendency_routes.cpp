#include "quill_mark/service/line_tendency_routes.hpp"

#include "quill_mark/core/json.hpp"
#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/lines/line_tendencies_v2.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/service/server_snapshot.hpp"

namespace qm::line_tendency_routes {

namespace {

// Only the JSON integer 2 selects the newer report; any other body is a
// first-version question (which refuses anything but the integer 1).
bool version_two(const nlohmann::json& body) {
    if (!body.is_object()) return false;
    const auto found = body.find("schema_version");
    return found != body.end() && (found->is_number_integer() || found->is_number_unsigned()) && *found == 2;
}

void admit_route(const std::string& dataset, store::Store& store, const nlohmann::json& body, bool hands) {
    const nlohmann::json admitted =
        version_two(body) ? line_tendencies_v2::admission(body, hands) : line_tendencies::admission(body, hands);
    server::require_context_report(admitted, store, dataset);
}

}  // namespace

bool is_tendency_path(std::string_view path) { return path == PATH || path == HANDS_PATH; }

void admit(server::RouteApplication&, const std::string& dataset, store::Store& store, const nlohmann::json& body) {
    admit_route(dataset, store, body, false);
}

void admit_hands(server::RouteApplication&, const std::string& dataset, store::Store& store,
                 const nlohmann::json& body) {
    admit_route(dataset, store, body, true);
}

server::ApiReply report(server::RouteCall& call) {
    const bool hands = call.path == HANDS_PATH;
    const auto& service = *call.reports;
    if (version_two(call.params)) return {line_tendencies_v2::report(service, call.params, hands)};
    return {line_tendencies::report(service, call.params, hands)};
}

void assert_publication(core::Connection& db, const nlohmann::ordered_json& result) {
    // The checks compare whole members, so they read a key-sorted copy of
    // the few members they look at.
    nlohmann::json sorted = nlohmann::json::object();
    for (const char* member : {"schema_version", "kind", "mode", "generations", "definition"}) {
        if (const auto found = result.find(member); found != result.end()) {
            sorted[member] = nlohmann::json::parse(found->dump());
        }
    }
    if (version_two(sorted)) {
        line_tendencies_v2::assert_publication(db, sorted);
    } else {
        line_tendencies::assert_publication(db, sorted);
    }
}

}  // namespace qm::line_tendency_routes
