/*
 * Produces a support report, keeps it as a preview and later serves that same preview as a
 * download. admit takes the watcher state, support_report builds the document, issue_preview
 * registers it and adds the preview's members to the reply, and download_support_report fetches it
 * by id. Issue and download both describe their context through support_identity, which ties a
 * preview to the database state it was issued for.
 */
#include "quill_mark/service/support_routes.hpp"

#include <memory>
#include <mutex>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/intake/folder_watcher.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/storage/queries/support_report.hpp"

namespace qm::support_routes {

using core::ReportReadError;
using core::ValueError;
using nlohmann::json;
using server::ApiReply;

namespace {

// The document in member order travels to publication under this private
// key; the reply's "report" is the same document.
constexpr const char* DOCUMENT_KEY = "_support_report";

support_report::SupportReportPreviews& previews(server::RouteApplication& app) {
    auto* kept = app.support_previews();
    if (kept == nullptr) throw ReportReadError("Support reports are not available.", 503);
    return *kept;
}

// The dataset name alone would not tell a restored or reselected database from the earlier one, so
// the identity also carries the store, the selection generation, the epoch and the lifecycle
// generation. Issue and lookup must build it from the same fields or no preview would match.
support_report::ContextIdentity support_identity(store::Store& store, const std::string& dataset,
                                                 int64_t selection_generation) {
    return {&store, dataset, selection_generation, store.database_epoch, store.report_lifecycle_generation()};
}

}  // namespace

json admit(server::RouteApplication& app, const json& controls, const std::string& dataset) {
    // This loop refuses extra keys but does not demand the two context fields: an empty object
    // passes it.
    for (const auto& item : controls.items()) {
        if (item.key() != "expected_dataset" && item.key() != "expected_database_epoch")
            throw ValueError("Support reports accept only their database context");
    }
    // The demo dataset is summarised without watcher state, so the watcher is not consulted for
    // it.
    if (dataset == "demo") return support_report::capture_summary(nullptr, "demo");
    return support_report::capture_summary(app.watcher().state(), dataset);
}

ApiReply support_report(server::RouteCall& call) {
    const auto document = call.reports->support_report(call.params);
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["report"] = document;
    data["dataset"] = call.dataset;
    data[DOCUMENT_KEY] = document.dump();
    return {std::move(data)};
}

// A reply without the private document is left untouched. Otherwise the document is taken out,
// registered, and the preview's members are copied into the reply, replacing members of the same
// name.
void issue_preview(server::RouteApplication& app, nlohmann::ordered_json& data, store::Store& store, const std::string& dataset,
                   int64_t selection_generation) {
    const auto found = data.find(DOCUMENT_KEY);
    if (found == data.end() || !found->is_string()) return;
    // Parsed before the erase, which invalidates the iterator. The ordered type keeps the members
    // in the order they were dumped.
    const auto document = nlohmann::ordered_json::parse(found->get<std::string>());
    data.erase(DOCUMENT_KEY);
    try {
        const auto preview = previews(app).issue(document, support_identity(store, dataset, selection_generation));
        for (const auto& [key, value] : preview.items()) data[key] = value;
    } catch (const support_report::SupportReportError& error) {
        // Rethrown as a report error with the same text and status, so the caller has one
        // exception type to handle.
        throw ReportReadError(error.what(), error.status());
    }
}

ApiReply download_support_report(server::RouteApplication& app, const json& controls) {
    // Three members together with all three names present means exactly these keys: {id,
    // expected_dataset, note} has the right size but fails on the missing epoch.
    bool exact = controls.is_object() && controls.size() == 3;
    for (const char* key : {"id", "expected_dataset", "expected_database_epoch"}) exact = exact && controls.contains(key);
    if (!exact) throw ValueError("Choose one reviewed support report and its database context");
    std::string bytes;
    {
        // Held exclusively, unlike the shared hold in the study and ordinary write roads, so the
        // selection cannot move between the context check and the lookup.
        std::lock_guard switch_guard(app.switch_lock());
        const std::string dataset = app.dataset();
        store::Store& store = app.store();
        server::require_context_report(controls, store, dataset);
        if (app.restoring() || app.closing())
            throw ReportReadError("The workspace changed. Review the support report again.", 409);
        std::lock_guard store_guard(store.lock);
        store.assert_available();
        try {
            bytes = previews(app).resolve(controls["id"], support_identity(store, dataset, app.dataset_generation()));
        } catch (const support_report::SupportReportError& error) {
            // A failed lookup becomes an ordinary JSON reply with the error's own status, whereas
            // the context failures above are thrown.
            return {json{{"error", error.what()}}, error.status()};
        }
    }
    // The reply is put together after both locks are released; the bytes were copied out for that.
    auto raw = std::make_shared<server::RawReply>();
    raw->headers = {{"Content-Type", "application/json; charset=utf-8"},
                    {"Content-Disposition", std::string("attachment; filename=\"") + support_report::DOWNLOAD_NAME + "\""},
                    {"Content-Length", std::to_string(bytes.size())},
                    {"Cache-Control", "no-store"}};
    // Moved last, because Content-Length above is computed from the size of this string.
    raw->body = std::move(bytes);
    ApiReply reply;
    reply.raw = std::move(raw);
    return reply;
}

}  // namespace qm::support_routes
