/*
 * Admits, answers and publishes the line tendency questions: the summary, its details and its
 * responses, each with a hands variant. Admission turns the body into controls and checks them
 * against the store; the report functions then work on a call's reader. For the summary, one
 * shared test of the schema version picks between two modules at admission, at the report and at
 * publication, so the three stages agree. The hands variant is fixed by the admission function but
 * read from the path in the report functions.
 */
#include "quill_mark/service/line_tendency_routes.hpp"

#include "quill_mark/core/json.hpp"
#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/lines/line_tendencies_v2.hpp"
#include "quill_mark/lines/line_tendency_details.hpp"
#include "quill_mark/lines/line_tendency_responses.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/service/server_snapshot.hpp"

namespace qm::line_tendency_routes {

namespace {

// Only the JSON integer 2 selects the newer report; any other body is a
// first-version question (which refuses anything but the integer 1).
bool version_two(const nlohmann::json& body) {
    if (!body.is_object()) return false;
    const auto found = body.find("schema_version");
    // The type test is needed because the JSON library compares numbers across types, so 2.0 would
    // equal 2.
    return found != body.end() && (found->is_number_integer() || found->is_number_unsigned()) && *found == 2;
}

void admit_route(const std::string& dataset, store::Store& store, const nlohmann::json& body, bool hands) {
    const nlohmann::json admitted =
        version_two(body) ? line_tendencies_v2::admission(body, hands) : line_tendencies::admission(body, hands);
    server::require_context_report(admitted, store, dataset);
}

}  // namespace

bool is_tendency_path(std::string_view path) {
    return path == PATH || path == HANDS_PATH || path == DETAILS_PATH || path == DETAILS_HANDS_PATH ||
           path == RESPONSES_PATH || path == RESPONSES_HANDS_PATH;
}

nlohmann::json source_controls(std::string_view path, const nlohmann::json& params) {
    // These four routes carry the original question inside their body, so the controls that pin
    // the source sit one level down.
    const bool captured = path == DETAILS_PATH || path == DETAILS_HANDS_PATH || path == RESPONSES_PATH ||
                          path == RESPONSES_HANDS_PATH;
    if (!captured || !params.is_object()) return params;
    // A missing question yields an empty object rather than an error.
    return params.value("question", nlohmann::json::object());
}

void admit(server::RouteApplication&, const std::string& dataset, store::Store& store, const nlohmann::json& body) {
    admit_route(dataset, store, body, false);
}

void admit_hands(server::RouteApplication&, const std::string& dataset, store::Store& store,
                 const nlohmann::json& body) {
    admit_route(dataset, store, body, true);
}

void admit_details(server::RouteApplication&, const std::string& dataset, store::Store& store,
                   const nlohmann::json& body) {
    server::require_context_report(line_tendency_details::admission(body, false), store, dataset);
}

void admit_details_hands(server::RouteApplication&, const std::string& dataset, store::Store& store,
                         const nlohmann::json& body) {
    server::require_context_report(line_tendency_details::admission(body, true), store, dataset);
}

void admit_responses(server::RouteApplication&, const std::string& dataset, store::Store& store,
                     const nlohmann::json& body) {
    server::require_context_report(line_tendency_responses::admission(body, false), store, dataset);
}

void admit_responses_hands(server::RouteApplication&, const std::string& dataset, store::Store& store,
                           const nlohmann::json& body) {
    server::require_context_report(line_tendency_responses::admission(body, true), store, dataset);
}

server::ApiReply details(server::RouteCall& call) {
    return {line_tendency_details::report(*call.reports, call.params, call.path == DETAILS_HANDS_PATH)};
}

server::ApiReply responses(server::RouteCall& call) {
    return {line_tendency_responses::report(*call.reports, call.params, call.path == RESPONSES_HANDS_PATH)};
}

// The version is chosen again from the call's parameters, not handed on from admission, so those
// parameters must still hold the schema_version that was admitted.
server::ApiReply report(server::RouteCall& call) {
    const bool hands = call.path == HANDS_PATH;
    const auto& service = *call.reports;
    if (version_two(call.params)) return {line_tendencies_v2::report(service, call.params, hands)};
    return {line_tendencies::report(service, call.params, hands)};
}

// Both summary versions go by one kind, so three comparisons cover four modules.
bool publishes(const nlohmann::ordered_json& kind) {
    return kind == line_tendencies::KIND || kind == line_tendency_details::KIND || kind == line_tendency_responses::KIND;
}

void assert_publication(core::Connection& db, const nlohmann::ordered_json& result) {
    // The checks compare whole members, so they read a key-sorted copy of
    // the few members they look at.
    nlohmann::json sorted = nlohmann::json::object();
    for (const char* member : {"schema_version", "kind", "mode", "generations", "definition", "question"}) {
        if (const auto found = result.find(member); found != result.end()) {
            // Ordered objects compare by member order, sorted ones do not; going through text
            // rebuilds nested objects sorted as well.
            sorted[member] = nlohmann::json::parse(found->dump());
        }
    }
    // Of the parent, just its definition is copied. A parent without one gets null, and a parent
    // that is not an object is left out.
    if (const auto parent = result.find("parent"); parent != result.end() && parent->is_object()) {
        sorted["parent"] = {{"definition", nlohmann::json::parse(parent->value("definition", nlohmann::ordered_json()).dump())}};
    }
    // A result without a kind becomes null here and falls through to the version test, where
    // anything but the integer 2 goes to the first module.
    const nlohmann::json kind = sorted.value("kind", nlohmann::json());
    if (kind == line_tendency_details::KIND) {
        line_tendency_details::assert_publication(db, sorted);
    } else if (kind == line_tendency_responses::KIND) {
        line_tendency_responses::assert_publication(db, sorted);
    } else if (version_two(sorted)) {
        line_tendencies_v2::assert_publication(db, sorted);
    } else {
        line_tendencies::assert_publication(db, sorted);
    }
}

}  // namespace qm::line_tendency_routes
