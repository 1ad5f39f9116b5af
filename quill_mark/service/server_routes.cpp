#include "quill_mark/service/server_routes.hpp"

#include <mutex>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/service/server_writes.hpp"

namespace qm::server {

using core::ValueError;
using nlohmann::json;

namespace {

ApiReply status(RouteCall& call) { return {call.app.status()}; }

ApiReply variants(RouteCall&) { return {json{{"variants", variants::canonical_variant_list()}}}; }

ApiReply switch_dataset(RouteCall& call) {
    const auto it = call.params.find("dataset");
    if (it == call.params.end() || !it->is_string()) throw ValueError("Choose user or demo dataset");
    call.app.set_dataset(it->get<std::string>());
    return {call.app.status()};
}

ApiReply hand_list(RouteCall& call) { return {call.reports->list_hands(call.params)}; }

ApiReply statistic_hands(RouteCall& call) { return {call.reports->drilldown(call.params)}; }

const std::vector<Route> ROUTES{
    {.path = "/api/status", .road = Road::Direct, .operation = status},
    {.path = "/api/variants", .road = Road::Store, .operation = variants, .store_fenced = false},
    {.path = "/api/hands", .road = Road::Snapshot, .operation = hand_list},
    {.path = "/api/stats/hands", .road = Road::Snapshot, .operation = statistic_hands},
    {.path = "/api/dataset", .post = true, .road = Road::Write, .operation = switch_dataset, .store_fenced = false},
};

bool matches(const Route& route, std::string_view path) {
    if (!route.prefix) return path == route.path;
    if (path.size() <= route.path.size() || path.substr(0, route.path.size()) != route.path) return false;
    return path.find('/', route.path.size()) == std::string_view::npos;
}

ApiReply dispatch(RouteCall& call, bool post) {
    const Route* route = find_route(call.path, post);
    if (!route) return unknown_endpoint();
    return route->operation(call);
}

ApiReply store_road(RouteApplication& app, const std::string& path, const json& params) {
    const Route* route = find_route(path, false);
    std::lock_guard switch_guard(app.switch_lock());
    const std::string dataset = app.dataset();
    if (const auto expected = text_control(params, "expected_dataset"); expected && *expected != dataset) {
        throw ValueError("The active database changed in another window. Refresh before continuing.");
    }
    store::Store& store = app.store();
    std::lock_guard store_guard(store.lock);
    if (!route || route->store_fenced) store.assert_available();
    if (const auto epoch = text_control(params, "expected_database_epoch")) store.assert_epoch(epoch);
    RouteCall call{app, path, params, dataset, &store};
    ApiReply reply = read_api(call);
    if (reply.data.is_object()) reply.data["database_epoch"] = store.database_epoch;
    return reply;
}

}  // namespace

const std::vector<Route>& route_map() { return ROUTES; }

const Route* find_route(std::string_view path, bool post) {
    for (const auto& route : ROUTES)
        if (route.post == post && matches(route, path)) return &route;
    return nullptr;
}

bool is_snapshot_path(std::string_view path) {
    if (path.starts_with("/api/hands/")) return true;
    const Route* route = find_route(path, false);
    return route && route->road == Road::Snapshot;
}

bool is_context_report_path(std::string_view path) {
    const Route* route = find_route(path, false);
    return route && route->road == Road::Snapshot && route->context == Context::Required;
}

JsonMode body_mode(std::string_view path) {
    const Route* route = find_route(path, true);
    return route ? route->body : JsonMode::Lenient;
}

ApiReply unknown_endpoint() { return {json{{"error", "Unknown API endpoint"}}, 404}; }

ApiReply read_api(RouteCall& call) { return dispatch(call, false); }

ApiReply write_api(RouteCall& call) { return dispatch(call, true); }

ApiReply get_api(RouteApplication& app, const std::string& path, const json& params) {
    if (const Route* route = find_route(path, false); route && route->road == Road::Direct) {
        static const std::string no_dataset;
        RouteCall call{app, path, params, no_dataset};
        return route->operation(call);
    }
    if (is_snapshot_path(path)) return read_snapshot_api(app, path, params);
    return store_road(app, path, params);
}

ApiReply post_api(RouteApplication& app, const std::string& path, const json& body) {
    return write_road(app, path, body);
}

std::optional<std::string> text_control(const json& params, const char* key) {
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw ValueError(std::string(key) + " must be text");
    return it->get<std::string>();
}

}  // namespace qm::server
