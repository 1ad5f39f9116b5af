/*
 * Turns Saved Research requests into service calls, taking the action name from the last path
 * segment. Reads use the call's report snapshot and parameters, while writes go to the
 * application's current store under a shared hold of the switch lock. The path predicates compare
 * whole paths, so a trailing slash does not match.
 */
#include "quill_mark/service/research_workbook_routes.hpp"

#include <mutex>

#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/research_workbook_service.hpp"
#include "quill_mark/research/research_templates.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::research_workbook_routes {

namespace {

// "/api/research-workbooks/save" gives "save". A path without a slash comes back whole, since npos
// + 1 wraps to 0.
std::string action_of(std::string_view path) {
    if (path == LIBRARY_PATH) return "list";
    return std::string(path.substr(path.rfind('/') + 1));
}

}  // namespace

ApiReply read(RouteCall& call) {
    return {research_workbook_service::read_action(*call.reports, call.params, action_of(call.path))};
}

ApiReply template_read(RouteCall& call) {
    if (call.path == TEMPLATES_PATH) return {research_templates::read_action(*call.reports, call.params, "catalog")};
    std::string action = action_of(call.path);
    // The prefix is 9 characters long, so "template-hands" becomes "hands"; an action without it
    // passes unchanged.
    if (action.starts_with("template-")) action.erase(0, 9);
    nlohmann::ordered_json data = research_templates::read_action(*call.reports, call.params, action);
    // A run answers for the source revision it was admitted at; publication
    // refuses it once the source moved.
    if (data.contains("prepared_context") && call.reports->source_revision()) {
        data["_workbook_publication_revision"] = *call.reports->source_revision();
    }
    return {std::move(data)};
}

bool is_source_pinned(std::string_view path) {
    return path == "/api/research-workbooks/preflight" || path == "/api/research-workbooks/research" ||
           path == "/api/research-workbooks/hands" || path == "/api/research-workbooks/study-research" ||
           path == "/api/research-workbooks/study-hands";
}

bool is_write_path(std::string_view path) {
    return path == "/api/research-workbooks/save" || path == "/api/research-workbooks/state" ||
           path == "/api/research-workbooks/adopt";
}

ApiReply write(RouteApplication& app, const std::string& path, const nlohmann::json& body) {
    // Held until the store call returns, so no exclusive holder of the lock can come between the
    // flag checks, the choice of store and the publication.
    std::shared_lock switch_guard(app.switch_lock());
    if (app.closing() || app.restoring()) {
        throw research_workbooks::ResearchWorkbookConflict("The database is closing or restoring; retain the recipes");
    }
    const std::string dataset = app.dataset();
    store::Store& store = app.store();
    // Comes before publishing, so a body refused here by an exception writes nothing.
    server::require_context_report(body, store, dataset);
    return {store.publish_research_workbook(body, dataset, action_of(path))};
}

}  // namespace qm::research_workbook_routes
