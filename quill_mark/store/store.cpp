/*
 * Opens, maintains and closes one hand database. Opening takes the admission lease first, then the
 * connection, schema, migrations and dependent services, and finally the reader registries; a
 * failure at any point hands its cleanup to the start-up module. Closing runs the other way:
 * readers and the maintenance worker stop before the store lock is taken, the services go before
 * the connection, and the lease goes last. The import methods pass their work to the import
 * transaction module, whose counting hooks feed the HUD counters and account sums.
 */
#include "quill_mark/store/store.hpp"

#include <filesystem>

#include <unistd.h>
#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/hud/hud_profiles.hpp"
#include "quill_mark/maintenance/session_maintenance.hpp"
#include "quill_mark/recovery/offline_recovery.hpp"
#include "quill_mark/recovery/upgrade_checkpoint.hpp"
#include "quill_mark/storage/account_money.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/rebuild.hpp"
#include "quill_mark/storage/schema/schema.hpp"

namespace qm::store {

namespace {

using core::ReportReadError;
using core::ValueError;

// A Store can be opened without a progress object; start-up then runs with no cancellation checks
// and no phase reports.
void check(startup::StartupProgress* startup) {
    if (startup != nullptr) startup->check();
}

void report(startup::StartupProgress* startup, std::string_view phase) {
    if (startup != nullptr) startup->report(phase);
}

// No conversion is attempted: 0, null or "false" is refused, so a mistyped value cannot quietly
// switch the checkpoint off.
bool checkpoint_flag(const nlohmann::json& value) {
    if (!value.is_boolean()) throw ValueError("Choose an explicit startup checkpoint policy.");
    return value.get<bool>();
}

}  // namespace


Store::Store(const std::string& given_path, startup::StartupProgress* startup, bool checkpoint)
    : database::Database(given_path) {
    open(startup, checkpoint);
}

Store::Store(const std::string& given_path, startup::StartupProgress* startup, const nlohmann::json& checkpoint)
    : database::Database(given_path) {
    open(startup, checkpoint_flag(checkpoint));
}

Store::~Store() {
    try {
        close();
    } catch (...) {
        // Destruction cannot report; the lease and connection close quietly
        // with their own destructors.
    }
}

void Store::open(startup::StartupProgress* startup, bool checkpoint) {
    try {
        report(startup, "opening");
        check(startup);
        offline_recovery::check_open_guards(path);
        const auto folder = std::filesystem::path(path).parent_path();
        if (!folder.empty()) core::create_private_directories(folder.string());

        // The lease may name the file by another path than the one given. From here on `path` is
        // the lease's, so the restore marker is derived again and the guards are checked again for
        // that name.
        admission_ = std::make_unique<database_admission::DatabaseAdmission>(path);
        admission_->acquire(false);
        path = admission_->database_path();
        restore_marker = path + RESTORE_MARKER_SUFFIX;
        offline_recovery::check_open_guards(path);
        admission_->check();

        // Runs before this Store opens its own connection, and so before the schema steps and
        // migrations below can change the file.
        if (checkpoint) upgrade_checkpoint_record = upgrade_checkpoint::protect_store(*this, startup);

        // A new file is made owner read/write before SQLite sees it, so its
        // journal files inherit the same mode.
        if (!core::path_status(path)) ::close(core::open_private_file(path));
        db = std::make_unique<core::Connection>(path);
        db->busy_timeout(5000);

        startup::sql_progress_scope(*db, startup, [&] {
            // A new file has no meta table, so there is no stored version to compare and the
            // schema is simply created.
            const bool has_meta = layout::table_exists(*db, "meta");
            offline_recovery::check_open_guards(path);
            admission_->check();
            if (has_meta) {
                const auto stored = migrations::meta_value(*db, "schema_version");
                if (stored) {
                    int64_t value = 0;
                    // At most 18 digits always fit in int64_t, whose maximum has 19, so stoll
                    // cannot overflow. A sign or a space also clears `digits`, and the value is
                    // then not compared.
                    bool digits = !stored->empty() && stored->size() <= 18;
                    for (char c : *stored) {
                        if (c < '0' || c > '9') digits = false;
                    }
                    if (digits) value = std::stoll(*stored);
                    if (digits && value > migrations::SCHEMA_VERSION) {
                        throw std::runtime_error("Database schema is newer than this Quillmark version");
                    }
                }
            }
            check(startup);
            // Both this and the foreign key setting must precede BEGIN: SQLite cannot switch to
            // WAL inside a transaction and ignores a foreign_keys change there.
            db->query_text("PRAGMA journal_mode=WAL");
            db->exec("PRAGMA foreign_keys=ON");
            // Room for a whole import batch of dirty pages (hand rows are
            // ~15 KB, and every fact index takes its share): with SQLite's
            // 2 MB default the batch spilled into the WAL mid-transaction and
            // index pages were written there again and again. The cache
            // grows only as pages are used.
            db->exec("PRAGMA cache_size=-65536");
            report(startup, "schema");
            db->exec("BEGIN");
            schema::create_core_tables(*db);
            db->exec("COMMIT");
            check(startup);
        });
        migrations::migrate(*db, startup);

        report(startup, "preferences");
        check(startup);
        // Built only after the migration, and before the HUD cache, which is constructed over both
        // the connection and this engine.
        analytics = std::make_unique<analytics::Analytics>(*db);
        startup::sql_progress_scope(*db, startup, [&] {
            db->exec("BEGIN");
            try {
                hud_profiles::ensure_default(*db, now());
                check(startup);
                db->exec("COMMIT");
            } catch (...) {
                // A cancelled start-up must not interrupt its own rollback.
                startup::clear_sql_progress(*db, startup);
                // SQLite may already have rolled back by itself after some errors, and a second
                // ROLLBACK would then throw and hide the first error.
                if (db->in_transaction()) db->exec("ROLLBACK");
                throw;
            }
        });
        check(startup);
        hud_statistics = std::make_unique<hud_cache::HudCache>(*db, *analytics);
        check(startup);
        player_notes = std::make_unique<player_notes::PlayerNotes>(*db);
        // The opening projection's start step (ensure_projection), last.
        migrations::run_start_steps(*db, startup);
        // The counter restarts at 0 on every opening, so it cannot tell two openings apart by
        // itself; a fresh id is drawn along with it.
        revision = 0;
        read_revision_id_ = fresh_id();

        report(startup, "finishing");
        check(startup);
        load_epoch(startup);

        open_reader_registries();
        check(startup);
        // An exclusive lease is kept until the schema, services and registries are ready, and only
        // then shared with other processes.
        if (admission_->exclusive()) admission_->demote_to_shared();
        admission_->check();
        offline_recovery::check_open_guards(path);
    } catch (...) {
        // Tasks return true when their part is done. Readers are drained before the connection
        // closes, and a registry that was not yet created is skipped.
        std::vector<startup::Cleanup> sql_tasks;
        if (upgrade_cleanup) sql_tasks.push_back(upgrade_cleanup);
        if (db) {
            startup::clear_sql_progress(*db, startup);
            for (auto* registry : {report_readers_.get(), archive_readers_.get()}) {
                if (registry == nullptr) continue;
                sql_tasks.push_back([registry] {
                    registry->cancel_and_drain(true);
                    return true;
                });
            }
            sql_tasks.push_back([this, startup] {
                // Makes the task repeatable: once the connection is gone or closed, another run
                // has nothing left to do.
                if (!db || !db->is_open()) return true;
                startup::clear_sql_progress(*db, startup);
                // A failed rollback is ignored because closing the connection abandons the open
                // transaction anyway.
                try {
                    if (db->in_transaction()) db->exec("ROLLBACK");
                } catch (const core::SqliteError&) {
                }
                // Everything built on the connection is released before it closes, and the import
                // counts before the analytics engine they refer to.
                import_statements.reset();
                import_counts.reset();
                hud_statistics.reset();
                analytics.reset();
                player_notes.reset();
                db->close();
                closed_ = true;
                return true;
            });
        } else {
            closed_ = true;
        }
        auto sql = startup::cleanup_tasks(std::move(sql_tasks));
        auto lease = startup::cleanup_tasks({[this] { return !admission_ || admission_->close(); }});
        // The lease is released only if the SQL cleanup succeeded, so another process is not
        // admitted while this connection may still be open.
        startup::fail_construction([sql, lease] { return sql() && lease(); });
    }
}

// Takes `lock` first and the maintenance lock second. Stopping takes only the second, so the two
// cannot deadlock.
std::shared_ptr<SessionMaintenanceWorker> Store::start_session_maintenance(double interval) {
    std::lock_guard guard(lock);
    assert_available();
    if (report_readers_->closing()) throw ReportReadError("The database is shutting down.", 503);
    std::lock_guard maintenance(session_maintenance_lock_);
    if (session_maintenance_closing_) throw ReportReadError("The database is shutting down.", 503);
    if (!session_maintenance_) session_maintenance_ = session_maintenance::start_session_projection_maintenance(*this, interval);
    return session_maintenance_;
}

void Store::stop_session_maintenance(const nlohmann::json& closing) {
    if (!closing.is_boolean()) throw ValueError("Maintenance closing state must be boolean");
    stop_session_maintenance(closing.get<bool>());
}

void Store::stop_session_maintenance(bool closing) {
    std::lock_guard maintenance(session_maintenance_lock_);
    // Set before the early return, so closing a Store that never had a worker still prevents a
    // later start.
    if (closing) session_maintenance_closing_ = true;
    if (!session_maintenance_) return;
    // When the worker does not stop within five seconds, the pointer is kept, so a later call can
    // try again.
    if (!session_maintenance_->stop(5.0)) {
        throw std::runtime_error("Session maintenance did not stop; the database remains open.");
    }
    session_maintenance_.reset();
}

// The first two steps run without `lock`, because a reader or the worker may need it to finish. If
// the worker does not stop, the exception leaves the connection open and close can be called
// again.
void Store::close() {
    cancel_report_readers(true);
    stop_session_maintenance(true);
    std::lock_guard guard(lock);
    if (!closed_) {
        report_generation_ += 1;
        import_statements.reset();
        import_counts.reset();
        hud_statistics.reset();
        analytics.reset();
        player_notes.reset();
        if (db) db->close();
        closed_ = true;
    }
    // Outside the closed_ test on purpose: a retry after a failed lease release skips the
    // connection work and tries only the lease.
    if (admission_ && !admission_->close()) {
        throw database_admission::DatabaseAdmissionError(
            "Database admission cleanup is incomplete; retain this Store and retry close.");
    }
}

nlohmann::json Store::rebuild_projections() {
    std::lock_guard guard(lock);
    assert_available();
    // The revision moves before COMMIT, so a failed commit must put it back: from 7 it goes to 8,
    // and returns to 7 if anything throws.
    const int64_t before = revision;
    db->exec("BEGIN");
    try {
        rebuild::rebuild(*db);
        hud_statistics->invalidate_all();
        ++revision;
        db->exec("COMMIT");
    } catch (...) {
        revision = before;
        if (db->in_transaction()) db->exec("ROLLBACK");
        throw;
    }
    return {{"rebuilt", true}};
}

// Throws when the HUD cache is missing, since skipping a hand would leave the counters short; the
// two import notices below do nothing in that case.
void Store::count_hud_hand(int64_t row_id) {
    if (!hud_statistics) throw std::runtime_error("HUD statistics are not open");
    hud_statistics->add_hand(row_id);
}

void Store::hud_import_began() {
    if (hud_statistics) hud_statistics->import_began();
}

void Store::hud_import_committed() {
    if (hud_statistics) hud_statistics->import_committed();
}

// The money, inventory and stakes sums need only the connection, while the account counts also
// need the analytics engine. Their counter object is created on the first import and reused until
// it is reset.
void Store::count_imported_hands(const std::vector<int64_t>& row_ids) {
    if (db) {
        account_money::add(*db, row_ids);
        inventory_sums::add(*db, row_ids);
        account_stakes::add(*db, row_ids);
    }
    if (!analytics) return;
    if (!import_counts) import_counts = std::make_unique<account_counts::ImportCounts>(*analytics);
    import_counts->add(row_ids);
}

// ---- Imports -------------------------------------------------------------------

import_transaction::ImportResult Store::import_text(std::string_view text, std::string_view filename, bool provisional,
                                                    const nlohmann::json& capture_source,
                                                    const nlohmann::json& selection, const nlohmann::json& hud_source,
                                                    const nlohmann::json& hud_capture_root,
                                                    const nlohmann::json& capture_revision) {
    import_transaction::ImportRequest request;
    request.text = text;
    request.filename = std::string(filename);
    request.provisional = provisional;
    request.capture_source = capture_source;
    request.selection = selection;
    request.hud_source = hud_source;
    request.hud_capture_root = hud_capture_root;
    request.capture_revision = capture_revision;
    // No lock is taken here or in retry_import; both leave locking to the import transaction
    // module, which receives the Store itself.
    return import_transaction::import_text(*this, request);
}

import_transaction::ImportResult Store::retry_import(int64_t job_id, std::string_view token) {
    return import_transaction::retry_import(*this, job_id, token);
}

}  // namespace qm::store
