#include "quill_mark/service/server_writes.hpp"

#include <mutex>
#include <optional>

#include "quill_mark/core/errors.hpp"

namespace qm::server {

using core::ValueError;

namespace {

// A null context member counts as absent; any other value that is not the
// current text fails the comparison.
std::optional<std::string> kept_epoch(const nlohmann::json& body) {
    const auto it = body.find("expected_database_epoch");
    if (it == body.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ApiReply write_road(RouteApplication& app, const std::string& path, const nlohmann::json& body) {
    const Route* route = find_route(path, true);
    if (route && route->fields) route->fields(body);
    if (app.restoring()) throw ValueError(RESTORE_IN_PROGRESS);

    std::lock_guard switch_guard(app.switch_lock());
    const std::string dataset = app.dataset();
    if (app.restoring()) throw ValueError(RESTORE_IN_PROGRESS);
    if (const auto it = body.find("expected_dataset"); it != body.end() && !it->is_null() && *it != dataset) {
        throw ValueError("The active database changed in another window. Refresh before continuing.");
    }
    const auto epoch = kept_epoch(body);
    nlohmann::json data = body;
    for (const char* key : {"expected_dataset", "expected_database_epoch", "expected_watch_epoch"}) data.erase(key);

    ApiReply reply;
    if (route && !route->store_fenced) {
        // The dataset switch and the demo load choose their store themselves.
        RouteCall call{app, path, data, dataset};
        reply = write_api(call);
    } else {
        store::Store& store = app.store();
        std::lock_guard store_guard(store.lock);
        store.assert_epoch(epoch, route && route->epoch_required);
        RouteCall call{app, path, data, dataset, &store};
        reply = write_api(call);
    }
    if (reply.data.is_object()) reply.data["database_epoch"] = app.store().database_epoch;
    return reply;
}

}  // namespace qm::server
