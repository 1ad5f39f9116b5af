// The two publications: work prepared outside the writer (a reviewed study
// preview, a client's workbook) written in one short immediate transaction
// that waits at most 50 ms for the write lock.

#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/notes/statistical_studies.hpp"
#include "quill_mark/research/research_workbook_service.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

namespace {

std::optional<std::string> request_epoch(const nlohmann::json& request) {
    if (!request.is_object() || !request.contains("expected_database_epoch") ||
        !request["expected_database_epoch"].is_string()) {
        return std::nullopt;
    }
    return request["expected_database_epoch"].get<std::string>();
}

}  // namespace

nlohmann::json Store::publication(const char* nested, const std::function<nlohmann::json()>& work,
                                  const std::function<void()>& busy) {
    std::lock_guard guard(lock);
    assert_available();
    if (db->in_transaction()) throw std::runtime_error(nested);
    int previous = 0;
    {
        auto pragma = db->prepare("PRAGMA busy_timeout");
        if (pragma.step()) previous = int(pragma.column_int64(0));
    }
    // The work was prepared beforehand; another writer holding the lock is
    // answered at once instead of stalling the request.
    db->busy_timeout(50);
    nlohmann::json result;
    try {
        db->exec("BEGIN IMMEDIATE");
        result = work();
        db->exec("COMMIT");
    } catch (const core::SqliteError& error) {
        if (db->in_transaction()) db->exec("ROLLBACK");
        db->busy_timeout(previous);
        if (error.is_busy()) busy();
        throw;
    } catch (...) {
        if (db->in_transaction()) db->exec("ROLLBACK");
        db->busy_timeout(previous);
        throw;
    }
    db->busy_timeout(previous);
    ++revision;
    return result;
}

nlohmann::json Store::publish_research_workbook(const nlohmann::json& request, const std::string& dataset,
                                                const std::string& action) {
    if (action != "save" && action != "state" && action != "adopt") {
        throw core::ValueError("Unknown Saved Research authoring action");
    }
    return publication(
        "Saved Research publication cannot nest a writer transaction",
        [&] {
            assert_epoch(request_epoch(request), true);
            research_workbook_service::ResearchWorkbooks service(*db, *analytics, [this] { assert_available(); });
            if (action == "save") return service.save(request, dataset);
            if (action == "state") return service.state(request, dataset);
            return service.adopt(request, dataset);
        },
        [] {
            throw research_workbooks::ResearchWorkbookConflict(
                "Saved Research changed during publication; reload the saved revision");
        });
}

nlohmann::json Store::publish_statistical_study(const nlohmann::json& request, const std::string& dataset,
                                                const nlohmann::json& preview, const std::string& capture_revision,
                                                readers::ReportReader* lease, bool archive) {
    using statistical_studies::StatisticalStudyConflict;
    return publication(
        "Study publication cannot nest a writer transaction",
        [&] {
            const auto epoch = request_epoch(request);
            assert_epoch(epoch, true);
            // A file replaced under this connection carries another epoch.
            if (db->query_text("SELECT value FROM meta WHERE key='database_epoch'") != epoch) {
                throw StatisticalStudyConflict("The hand database was replaced; reopen the study");
            }
            statistical_studies::StatisticalStudies studies(*db, [this] { assert_available(); });
            if (archive) return studies.archive(request, dataset);
            if (lease == nullptr) throw std::logic_error("A study capture needs its closed preview lease");
            assert_report_current(*lease);
            if (read_revision() != capture_revision ||
                request.value("expected_capture_revision", nlohmann::json()) != capture_revision) {
                throw StatisticalStudyConflict("The source changed since preview; evaluate the study again");
            }
            return studies.capture(request, preview, dataset, capture_revision);
        },
        [] { throw StatisticalStudyConflict("The study database changed during capture; preview it again"); });
}

}  // namespace qm::store
