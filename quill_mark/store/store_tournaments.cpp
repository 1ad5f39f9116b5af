// The Store's tournament wrappers: the four pages in one read savepoint
// each, and the journal save in its own immediate write transaction.

#include "quill_mark/core/errors.hpp"
#include "quill_mark/reports/tournament_reports.hpp"
#include "quill_mark/store/store.hpp"
#include "quill_mark/reports/tournament_journal.hpp"

namespace qm::store {

nlohmann::json Store::tournament_report(std::string_view report, const nlohmann::json& params) {
    // The name is checked before the lock, so an unknown report neither waits nor opens a
    // savepoint.
    if (report != "accounts" && report != "list" && report != "detail" && report != "history") {
        throw core::ValueError("Unknown tournament report");
    }
    std::lock_guard guard(lock);
    assert_available();
    return core::with_savepoint(*db, "tournament_report_", [&] {
        return tournament_reports::TournamentReports(*db, [this] { assert_available(); }).run(report, params);
    });
}

nlohmann::json Store::tournament_accounts(const nlohmann::json& params) { return tournament_report("accounts", params); }
nlohmann::json Store::tournaments(const nlohmann::json& params) { return tournament_report("list", params); }
nlohmann::json Store::tournament_detail(const nlohmann::json& params) { return tournament_report("detail", params); }
nlohmann::json Store::tournament_history(const nlohmann::json& params) { return tournament_report("history", params); }

nlohmann::json Store::save_tournament_outcome(const nlohmann::json& record, const nlohmann::json& version) {
    // Normalized before the lock and the transaction, so a malformed record is refused without
    // holding either.
    const nlohmann::json normalized = tournament_journal::normalize_record(record);
    std::lock_guard guard(lock);
    assert_available();
    // SQLite does not nest BEGIN, and the COMMIT below would otherwise end work that belongs to
    // the caller.
    if (db->in_transaction()) {
        throw core::ValueError("Finish the current database transaction before saving tournament results");
    }
    const int64_t before = revision;
    // IMMEDIATE takes the write lock at once, so a competing writer shows up here and not halfway
    // through the save.
    db->exec("BEGIN IMMEDIATE");
    try {
        nlohmann::json saved =
            tournament_journal::save_outcome(*db, normalized, version, now(), [this] { assert_available(); });
        db->exec("COMMIT");
        ++revision;
        return saved;
    } catch (...) {
        // SQLite ends the transaction by itself on some errors, and a ROLLBACK without one would
        // raise a new error over the first.
        if (db->in_transaction()) db->exec("ROLLBACK");
        // The counter returns to its value from before BEGIN, so a failed save does not announce a
        // change.
        revision = before;
        throw;
    }
}

}  // namespace qm::store
