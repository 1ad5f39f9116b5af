// Saved Research publication: the workbook service's writes inside the
// store's short immediate transaction.

#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/research/research_workbook_service.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

// Runs one authoring action, save, state or adopt, as a single immediate transaction on the shared
// connection. The epoch check and the service's work share that transaction, so they commit or
// roll back together. The connection's busy timeout is lowered for the duration and put back on
// success and failure alike.
nlohmann::json Store::publish_research_workbook(const nlohmann::json& request, const std::string& dataset,
                                                const std::string& action) {
    if (action != "save" && action != "state" && action != "adopt") {
        throw core::ValueError("Unknown Saved Research authoring action");
    }
    std::lock_guard guard(lock);
    assert_available();
    // Tested before the timeout changes and outside the try, so the rollback below can never undo
    // a caller's transaction.
    if (db->in_transaction()) throw std::runtime_error("Saved Research publication cannot nest a writer transaction");
    int previous = 0;
    {
        auto pragma = db->prepare("PRAGMA busy_timeout");
        if (pragma.step()) previous = int(pragma.column_int64(0));
    }
    // The work was prepared by the client; another writer holding the lock
    // is answered at once instead of stalling the request.
    db->busy_timeout(50);
    nlohmann::json result;
    try {
        // IMMEDIATE claims the write lock up front, so a competing writer shows up here, before
        // any work is done.
        db->exec("BEGIN IMMEDIATE");
        const auto epoch = request.is_object() && request.contains("expected_database_epoch") &&
                                   request["expected_database_epoch"].is_string()
                               ? std::optional<std::string>(request["expected_database_epoch"].get<std::string>())
                               : std::nullopt;
        assert_epoch(epoch, true);
        research_workbook_service::ResearchWorkbooks service(*db, *analytics, [this] { assert_available(); });
        if (action == "save") {
            result = service.save(request, dataset);
        } else if (action == "state") {
            result = service.state(request, dataset);
        } else {
            result = service.adopt(request, dataset);
        }
        db->exec("COMMIT");
    } catch (const core::SqliteError& error) {
        // SQLite ends the transaction itself on some errors, and a ROLLBACK with none open would
        // fail and hide the first error.
        if (db->in_transaction()) db->exec("ROLLBACK");
        db->busy_timeout(previous);
        if (error.is_busy()) {
            throw research_workbooks::ResearchWorkbookConflict(
                "Saved Research changed during publication; reload the saved revision");
        }
        throw;
    } catch (...) {
        if (db->in_transaction()) db->exec("ROLLBACK");
        db->busy_timeout(previous);
        throw;
    }
    db->busy_timeout(previous);
    // Failures have thrown by now, so only a committed action counts.
    ++revision;
    return result;
}

}  // namespace qm::store
