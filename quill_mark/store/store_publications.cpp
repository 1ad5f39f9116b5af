// The two publications: work prepared outside the writer (a reviewed study
// preview, a client's workbook) written in one short immediate transaction
// that waits at most 50 ms for the write lock.

#include <memory>
#include <optional>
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

Store::WriteMark Store::write_mark() {
    std::lock_guard guard(lock);
    return {db.get(), db->place()};
}

nlohmann::json Store::publish_research_workbook(const nlohmann::json& request, const std::string& dataset,
                                                const std::string& action) {
    using research_workbook_service::PreparedWrite;
    using research_workbook_service::ResearchWorkbooks;
    if (action != "save" && action != "state" && action != "adopt") {
        throw core::ValueError("Unknown Saved Research authoring action");
    }
    constexpr const char* NESTED = "Saved Research publication cannot nest a writer transaction";
    // The revision is worked out on a read snapshot, so that the store lock
    // is held only to re-check what it read and to append: hydrating and
    // validating megabytes of rosters under it would stall every other
    // writer and reader of the store.
    std::optional<PreparedWrite> prepared;
    std::optional<WriteMark> mark;
    std::shared_ptr<readers::ReportReader> lease;
    {
        std::lock_guard guard(lock);
        assert_available();
        if (db->in_transaction()) throw std::runtime_error(NESTED);
        assert_epoch(request_epoch(request), true);
        mark = write_mark();
        try {
            // The snapshot is fixed while the lock is held, so it shows
            // exactly what `mark` describes.
            lease = open_report_reader(nullptr, true);
        } catch (const readers::ReportReadError&) {
            // No free snapshot: the whole action runs under the lock.
        }
    }
    if (lease) {
        try {
            analytics::Analytics engine(*lease->db(), false);
            ResearchWorkbooks snapshot(*lease->db(), engine, [&lease] { lease->check(); });
            prepared = snapshot.prepare(action, request, dataset);
        } catch (const readers::ReportReadError&) {
            prepared.reset();  // the snapshot was cancelled: work under the lock instead
        } catch (const core::SqliteError&) {
            prepared.reset();
        } catch (...) {
            lease->close();
            throw;
        }
        lease->close();
    }
    // A copy, so that a hook may unset itself.
    if (const auto hook = after_workbook_prepared) hook();
    return publication(
        NESTED,
        [&] {
            assert_epoch(request_epoch(request), true);
            ResearchWorkbooks service(*db, *analytics, [this] { assert_available(); });
            if (prepared) {
                bool current = false;
                try {
                    assert_report_current(*lease);
                    current = true;
                } catch (const readers::ReportReadError&) {
                }
                // Nothing committed since the snapshot, or at least nothing
                // the preparation read: the prepared revision is what the
                // action would prepare here.
                if (current && (write_mark() == *mark || service.still_current(*prepared, request, dataset))) {
                    return service.write(std::move(*prepared), dataset);
                }
            }
            // Something it read moved: the whole action again, as if it had
            // run here from the start, refusing what it would refuse.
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
