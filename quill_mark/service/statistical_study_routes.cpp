/*
 * Writes a statistical study in up to three steps: admission under the locks, a fresh preview with
 * no lock held, and publication under the locks again. An archive skips the preview and goes to
 * publication with a null preview, an empty capture revision and no lease. Since the locks are
 * dropped in between, whatever admission established is compared again before the store is
 * written.
 */
#include "quill_mark/service/statistical_study_routes.hpp"

#include <mutex>
#include <optional>

#include "quill_mark/notes/statistical_studies.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::statistical_study_routes {

namespace {

constexpr std::string_view CAPTURE_PATH = "/api/statistical-studies/capture";
constexpr std::string_view ARCHIVE_PATH = "/api/statistical-studies/archive";
constexpr const char* PREVIEW_PATH = "/api/statistical-studies/preview";
constexpr const char* SOURCE_CHANGED = "The source changed since preview; evaluate the study again";

using statistical_studies::StatisticalStudyConflict;

}  // namespace

bool is_write_path(std::string_view path) { return path == CAPTURE_PATH || path == ARCHIVE_PATH; }

server::ApiReply write(server::RouteApplication& app, const std::string& path, const nlohmann::json& body) {
    // A path other than the archive path is handled as a capture, so callers are expected to ask
    // is_write_path first.
    const bool archive = path == ARCHIVE_PATH;
    // The capture body is checked before any lock is taken, so a bad request never waits for a
    // busy store.
    const nlohmann::json question = archive ? nlohmann::json() : statistical_studies::capture_request(body);

    server::SnapshotAdmission admission;
    std::optional<readers::ReportReaderRequest> request;
    {
        // The switch lock comes before the store's lock, the same order as in write_road;
        // reversing it in one place could deadlock the two. Both are released at the end of this
        // block.
        std::shared_lock switch_guard(app.switch_lock());
        if (app.closing() || app.restoring()) {
            throw StatisticalStudyConflict("The database is closing or restoring; retain the study draft");
        }
        admission.store = &app.store();
        admission.dataset = app.dataset();
        admission.selection_generation = app.dataset_generation();
        admission.controls = question;
        std::lock_guard store_guard(admission.store->lock);
        server::require_context_report(body, *admission.store, admission.dataset);
        if (!archive) {
            if (admission.store->read_revision() != body["expected_capture_revision"]) {
                throw StatisticalStudyConflict(SOURCE_CHANGED);
            }
            // Made under the same hold of the store's lock as the revision comparison, so no other
            // holder of that lock can write between the two.
            request = admission.store->report_reader_request();
        }
    }

    // The reviewed question again, on its own snapshot and outside every
    // lock: nothing expensive runs while the writer is reserved.
    nlohmann::json preview;
    std::string capture_revision;
    // Declared out here because publication below still needs the reader after the preview block
    // ends.
    std::shared_ptr<readers::ReportReader> lease;
    if (!archive) {
        auto execution = server::execute_snapshot_report(app, PREVIEW_PATH, question, admission, *request);
        lease = std::move(execution.lease);
        const auto& data = execution.reply.data;
        const auto revision = data.find("_study_publication_revision");
        // A write may land after admission and before the snapshot opens. If the client reviewed
        // revision A and the snapshot already stands at B, the result names B and the capture
        // stops here. A missing or non-string revision counts as changed.
        if (revision == data.end() || !revision->is_string() ||
            revision->get<std::string>() != body["expected_capture_revision"]) {
            throw StatisticalStudyConflict(SOURCE_CHANGED);
        }
        capture_revision = revision->get<std::string>();
        if (const auto packet = data.find("preview"); packet != data.end()) preview = nlohmann::json(*packet);
    }

    std::shared_lock switch_guard(app.switch_lock());
    // The selection may have moved during the preview, so generation, store and dataset are all
    // compared. The captured store pointer is used again only after it has been matched with the
    // active store.
    if (app.closing() || app.restoring() || app.dataset_generation() != admission.selection_generation ||
        &app.store() != admission.store || app.dataset() != admission.dataset) {
        throw StatisticalStudyConflict("The selected database changed; retain the study draft");
    }
    store::Store& store = *admission.store;
    std::lock_guard store_guard(store.lock);
    // An epoch can change while the same store stays selected, so the context is checked once more
    // under the store's lock, which is then held through the write.
    server::require_context_report(body, store, admission.dataset);
    nlohmann::ordered_json result =
        store.publish_statistical_study(body, admission.dataset, preview, capture_revision, lease.get(), archive);
    result["database_epoch"] = store.database_epoch;
    return {std::move(result)};
}

}  // namespace qm::statistical_study_routes
