/*
 * Opens one hand database file under a cross-process admission lease, hands out its readers and
 * workers, and closes everything in a fixed order. Opening runs guards, lease, optional
 * checkpoint, connection, schema, migration, helper objects, epoch and reader registries in turn,
 * and a failure at any step queues clean-up that lets go of the lease last. Later calls take the
 * recursive `lock`, test `closed_` and `recovery_required`, and compare the database epoch, the
 * lifecycle generation and the file identity to notice that the database was swapped. Reader
 * requests carry that epoch and generation from request through reservation and opening to the
 * final check before publication. close() drains readers and stops maintenance before taking
 * `lock`, and can be called again after a failure.
 */
#include "quill_mark/storage/store.hpp"

#include <filesystem>

#include <unistd.h>
#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/hud/hud_profiles.hpp"
#include "quill_mark/recovery/offline_recovery.hpp"
#include "quill_mark/recovery/upgrade_checkpoint.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/rebuild.hpp"
#include "quill_mark/storage/schema/schema.hpp"

namespace qm::store {

namespace {

using core::ReportReadError;
using core::ValueError;

// Stands in when `recovery_required` is set but `recovery_error` is absent or empty.
constexpr const char* RECOVERY_REQUIRED = "Database recovery is required before continuing.";

// load_epoch passes a newly drawn id through is_epoch, so this length and that test must change
// together.
std::string fresh_id() { return core::random_hex(32); }

// Accepts exactly 32 lowercase hex digits; an uppercase A to F is refused, since epochs are
// compared as plain strings.
bool is_epoch(const std::string& value) {
    if (value.size() != 32) return false;
    for (char c : value) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Any status at all counts as present; the marker's content is not read, so even an empty marker
// blocks opening.
bool exists_or_link(const std::string& path) { return core::path_status(path).has_value(); }

// A null `startup` means that nobody watches or cancels the opening, so the checkpoints in open()
// become no-ops.
void check(startup::StartupProgress* startup) {
    if (startup != nullptr) startup->check();
}

void report(startup::StartupProgress* startup, std::string_view phase) {
    if (startup != nullptr) startup->report(phase);
}

// Does not convert: 0, 1, null and the string "true" are all refused, so a caller cannot switch
// the checkpoint off by accident.
bool checkpoint_flag(const nlohmann::json& value) {
    if (!value.is_boolean()) throw ValueError("Choose an explicit startup checkpoint policy.");
    return value.get<bool>();
}

}  // namespace

std::string now() { return core::now(); }

// open() repeats this at several points, because another process may leave a marker between two
// steps. The first guard that matches throws, and none of them changes a file.
void check_open_guards(const std::string& path) {
    if (exists_or_link(path + RESTORE_MARKER_SUFFIX)) {
        throw std::runtime_error("An interrupted database restore requires recovery before opening " + path +
                                 ". Preserve the database, its restore-state marker and the backup folder for "
                                 "recovery.");
    }
    if (offline_recovery::recovery_pending(path)) {
        throw std::runtime_error(
            "Offline database recovery has not finished. Preserve its active recovery record and evidence folder; "
            "resume the reviewed recovery before opening " +
            path + ".");
    }
    if (exists_or_link(path + offline_recovery::REVIEW_SUFFIX)) {
        throw std::runtime_error(
            "A reviewed database recovery still awaits explicit Reopen acknowledgement. Finish that reviewed "
            "recovery before opening " +
            path + ".");
    }
}

Store::Store(const std::string& given_path, startup::StartupProgress* startup, bool checkpoint)
    : path(given_path), restore_marker(given_path + RESTORE_MARKER_SUFFIX) {
    open(startup, checkpoint);
}

Store::Store(const std::string& given_path, startup::StartupProgress* startup, const nlohmann::json& checkpoint)
    : path(given_path), restore_marker(given_path + RESTORE_MARKER_SUFFIX) {
    // checkpoint_flag runs before open() is entered, so a bad policy is refused before the lease
    // is requested or the database file is touched.
    open(startup, checkpoint_flag(checkpoint));
}

// close() throws when maintenance does not stop or the admission is not released; an exception
// leaving a destructor would end the process.
Store::~Store() {
    try {
        close();
    } catch (...) {
        // Destruction cannot report; the lease and connection close quietly
        // with their own destructors.
    }
}

// The order matters: the lease comes before the connection, the checkpoint before any schema
// change, and the reader registries after the epoch they serve. Any exception, including a
// cancellation from check(), goes to the one catch block at the end.
void Store::open(startup::StartupProgress* startup, bool checkpoint) {
    try {
        report(startup, "opening");
        check(startup);
        check_open_guards(path);
        const auto folder = std::filesystem::path(path).parent_path();
        if (!folder.empty()) core::create_private_directories(folder.string());

        admission_ = std::make_unique<database_admission::DatabaseAdmission>(path);
        admission_->acquire(false);
        // From here on the admission's form of the path replaces the caller's. The marker name is
        // derived again and the guards run again, because the earlier check may have looked beside
        // a different path and before the lease was held.
        path = admission_->database_path();
        restore_marker = path + RESTORE_MARKER_SUFFIX;
        check_open_guards(path);
        admission_->check();

        // Runs before `db` exists, and receives the whole Store because it may swap the admission
        // lease or leave an `upgrade_cleanup` behind. With `checkpoint` false the record stays
        // null.
        if (checkpoint) upgrade_checkpoint_record = upgrade_checkpoint::protect_store(*this, startup);

        // A new file is made owner read/write before SQLite sees it, so its
        // journal files inherit the same mode.
        if (!core::path_status(path)) ::close(core::open_private_file(path));
        db = std::make_unique<core::Connection>(path);
        // Waits up to five seconds for another connection's lock before a statement fails as busy.
        db->busy_timeout(5000);

        startup::sql_progress_scope(*db, startup, [&] {
            // Read before create_core_tables runs, so a new file is recognised by its lack of a
            // meta table and skips the version test.
            const bool has_meta = layout::table_exists(*db, "meta");
            // Last look at guards and lease before this connection writes anything.
            check_open_guards(path);
            admission_->check();
            if (has_meta) {
                const auto stored = migrations::meta_value(*db, "schema_version");
                if (stored) {
                    int64_t value = 0;
                    // At most 18 digits are parsed: the largest such value, 999999999999999999,
                    // fits in 64 bits, so std::stoll cannot overflow.
                    bool digits = !stored->empty() && stored->size() <= 18;
                    for (char c : *stored) {
                        if (c < '0' || c > '9') digits = false;
                    }
                    if (digits) value = std::stoll(*stored);
                    // An equal or older version goes on to migration. A newer one is refused here,
                    // ahead of the WAL switch and the table creation, so those steps do not alter
                    // its file.
                    if (digits && value > migrations::SCHEMA_VERSION) {
                        throw std::runtime_error("Database schema is newer than this Quillmark version");
                    }
                }
            }
            check(startup);
            db->query_text("PRAGMA journal_mode=WAL");
            // This setting belongs to the connection, not the file, and SQLite ignores it inside a
            // transaction, so it must be set on each opening before BEGIN.
            db->exec("PRAGMA foreign_keys=ON");
            // Room for a whole import batch of dirty pages (hand rows are
            // ~15 KB, and every fact index takes its share): with SQLite's
            // 2 MB default the batch spilled into the WAL mid-transaction and
            // index pages were written there again and again. The cache
            // grows only as pages are used.
            db->exec("PRAGMA cache_size=-65536");
            report(startup, "schema");
            // There is no local rollback: if table creation throws, the clean-up task in the outer
            // catch rolls this transaction back before closing.
            db->exec("BEGIN");
            schema::create_core_tables(*db);
            db->exec("COMMIT");
            check(startup);
        });
        migrations::migrate(*db, startup);

        report(startup, "preferences");
        check(startup);
        analytics = std::make_unique<analytics::Analytics>(*db);
        startup::sql_progress_scope(*db, startup, [&] {
            db->exec("BEGIN");
            try {
                hud_profiles::ensure_default(*db, now());
                // Cancelling here, before COMMIT, also undoes the default profile just written.
                check(startup);
                db->exec("COMMIT");
            } catch (...) {
                // A cancelled start-up must not interrupt its own rollback.
                startup::clear_sql_progress(*db, startup);
                // SQLite ends the transaction by itself on some errors; a ROLLBACK then would fail
                // and hide the original exception.
                if (db->in_transaction()) db->exec("ROLLBACK");
                throw;
            }
        });
        check(startup);
        // Built on both the connection and `analytics`, so it is created after them and reset
        // before them on closing.
        hud_statistics = std::make_unique<hud_cache::HudCache>(*db, *analytics);
        check(startup);
        player_notes = std::make_unique<player_notes::PlayerNotes>(*db);
        // The opening projection's start step (ensure_projection), last.
        migrations::run_start_steps(*db, startup);
        revision = 0;
        // `revision` restarts at 0 on each opening; this random part keeps read_revision() from
        // repeating a value handed out by an earlier opening.
        read_revision_id_ = fresh_id();

        report(startup, "finishing");
        check(startup);
        load_epoch(startup);

        // The file's identity is recorded now and compared later with a fresh look at `path`,
        // which shows whether another file has taken its place.
        report_readers_ = std::make_unique<readers::ReportReaderRegistry>(path, readers::file_identity(path));
        // Archives get their own registry with one slot and one queue place, so a running archive
        // does not use up report readers.
        readers::RegistryOptions archive_options;
        archive_options.capacity = 1;
        archive_options.lifetime = 300.0;
        archive_options.queue_capacity = 1;
        archive_readers_ =
            std::make_unique<readers::ReportReaderRegistry>(path, readers::file_identity(path), archive_options);
        check(startup);
        // The checkpoint may have left an exclusive lease. It is held through migration and the
        // epoch write, and lowered only now that those are done.
        if (admission_->exclusive()) admission_->demote_to_shared();
        admission_->check();
        check_open_guards(path);
    } catch (...) {
        // Clean-up is built as a list of tasks that return true when finished: checkpoint
        // clean-up, then readers, then the connection. The lease is kept separate so that it can
        // wait for all of them.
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
                // Reports success when the connection is already closed, so running the task again
                // does no harm.
                if (!db || !db->is_open()) return true;
                startup::clear_sql_progress(*db, startup);
                // A failed rollback is ignored because SQLite rolls back an open transaction when
                // its connection closes.
                try {
                    if (db->in_transaction()) db->exec("ROLLBACK");
                } catch (const core::SqliteError&) {
                }
                import_statements.reset();
                hud_statistics.reset();
                analytics.reset();
                player_notes.reset();
                db->close();
                closed_ = true;
                return true;
            });
        } else {
            // No connection was opened, so only a checkpoint clean-up, if there is one, and the
            // lease remain.
            closed_ = true;
        }
        auto sql = startup::cleanup_tasks(std::move(sql_tasks));
        auto lease = startup::cleanup_tasks({[this] { return !admission_ || admission_->close(); }});
        // The short circuit keeps the lease while SQL clean-up is unfinished, so another process
        // is not admitted while this one may still have the file open.
        startup::fail_construction([sql, lease] { return sql() && lease(); });
    }
}

// Reads or creates the database's identity in one transaction, so the epoch and the
// `mutation_epoch_required` flag come from the same state.
void Store::load_epoch(startup::StartupProgress* startup) {
    std::lock_guard guard(lock);
    startup::sql_progress_scope(*db, startup, [&] {
        db->exec("BEGIN");
        try {
            // A missing epoch gets a new id; a malformed one is refused below, not replaced, since
            // a new value would hide that the metadata is damaged.
            std::string value = migrations::meta_value(*db, "database_epoch").value_or(fresh_id());
            if (!is_epoch(value)) {
                throw ValueError("Database generation metadata is invalid; the original database was preserved");
            }
            // Runs in both cases: an existing row is left as it is and only a missing one is
            // added.
            auto insert = db->prepare("INSERT OR IGNORE INTO meta(key, value) VALUES ('database_epoch', ?1)");
            insert.bind(1, value).run();
            const auto required = migrations::meta_value(*db, "mutation_epoch_required");
            // A missing row or "0" leaves the epoch optional for callers; any other stored text,
            // such as "1", makes it mandatory.
            require_epoch = required.has_value() && *required != "0";
            check(startup);
            database_epoch = value;
            db->exec("COMMIT");
        } catch (...) {
            startup::clear_sql_progress(*db, startup);
            if (db->in_transaction()) db->exec("ROLLBACK");
            throw;
        }
    });
}

// Joins three parts because each sees a different change: the opening, this Store's own writes and
// commits by other connections, which SQLite counts in data_version. With "id:3:7", a rebuild here
// gives "id:4:7" and a commit from another connection gives "id:3:8".
std::string Store::read_revision() {
    std::lock_guard guard(lock);
    assert_available();
    const int64_t data_version = db->query_int64("PRAGMA main.data_version").value_or(0);
    return read_revision_id_ + ":" + std::to_string(revision) + ":" + std::to_string(data_version);
}

void Store::assert_available() const {
    // Closed is tested before recovery, so a closed Store that also needs recovery reports that it
    // is closed.
    if (closed_) throw ValueError("The database is closed. Restart Quillmark before continuing.");
    if (recovery_required) {
        throw ValueError(recovery_error && !recovery_error->empty() ? *recovery_error : RECOVERY_REQUIRED);
    }
}

void Store::assert_epoch(const std::optional<std::string>& expected, bool required) const {
    assert_available();
    // An absent epoch passes only if neither the caller nor the database demands one. An epoch
    // that is given is compared even when it was optional.
    if (!expected && !required && !require_epoch) return;
    if (!expected || *expected != database_epoch) {
        throw ValueError(
            "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this "
            "device.");
    }
}

std::map<std::string, int64_t> Store::counts() {
    std::lock_guard guard(lock);
    assert_available();
    // All four keys are set in advance, so a status without rows still reports 0.
    std::map<std::string, int64_t> out{
        {"hand_count", 0}, {"complete_count", 0}, {"pending_count", 0}, {"invalid_count", 0}};
    auto select = db->prepare("SELECT status, COUNT(*) FROM hands GROUP BY status");
    while (select.step()) {
        const std::string status = select.column_text(0);
        const int64_t n = select.column_int64(1);
        // The total takes in every status, the named counts just three. With 5 complete, 2 pending
        // and 1 of some other status, hand_count is 8, complete_count 5, pending_count 2 and
        // invalid_count 0.
        out["hand_count"] += n;
        if (status == "complete" || status == "pending" || status == "invalid") out[status + "_count"] = n;
    }
    return out;
}

// Takes `lock` first and the maintenance lock second. stop_session_maintenance takes only the
// second, so the two cannot block each other.
std::shared_ptr<SessionMaintenanceWorker> Store::start_session_maintenance(double interval) {
    std::lock_guard guard(lock);
    assert_available();
    // close() shuts the reader registries before it sets `session_maintenance_closing_`, so both
    // signs are tested to refuse a worker at either stage.
    if (report_readers_->closing()) throw ReportReadError("The database is shutting down.", 503);
    std::lock_guard maintenance(session_maintenance_lock_);
    if (session_maintenance_closing_) throw ReportReadError("The database is shutting down.", 503);
    // `interval` counts only when a worker is created; with one already present, the caller gets
    // that worker at its existing interval.
    if (!session_maintenance_) session_maintenance_ = start_session_projection_maintenance(*this, interval);
    return session_maintenance_;
}

void Store::stop_session_maintenance(const nlohmann::json& closing) {
    if (!closing.is_boolean()) throw ValueError("Maintenance closing state must be boolean");
    stop_session_maintenance(closing.get<bool>());
}

void Store::stop_session_maintenance(bool closing) {
    std::lock_guard maintenance(session_maintenance_lock_);
    // Set before the attempt to stop and kept if that attempt fails, so no new worker can start
    // between two tries at closing.
    if (closing) session_maintenance_closing_ = true;
    if (!session_maintenance_) return;
    // On a timeout the worker stays in `session_maintenance_`, so a later call can try again. The
    // exception also ends close() before it touches the connection the worker may be using.
    if (!session_maintenance_->stop(5.0)) {
        throw std::runtime_error("Session maintenance did not stop; the database remains open.");
    }
    session_maintenance_.reset();
}

// Both registries are drained even if the first one throws; the first exception is raised
// afterwards. A registry is null when opening failed before creating it.
void Store::cancel_report_readers(bool closing) {
    std::exception_ptr first;
    for (auto* registry : {report_readers_.get(), archive_readers_.get()}) {
        if (registry == nullptr) continue;
        try {
            registry->cancel_and_drain(closing);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void Store::close() {
    // Readers and the worker are stopped before `lock` is taken: a worker waiting for `lock` could
    // not finish while this thread held it.
    cancel_report_readers(true);
    stop_session_maintenance(true);
    std::lock_guard guard(lock);
    // Skipped once the connection is closed, so a repeated close() after an admission failure goes
    // straight to the lease.
    if (!closed_) {
        // Leases and requests stamped with the previous generation no longer match the Store.
        report_generation_ += 1;
        // Prepared statements and the helpers built on the connection are dropped before it
        // closes, `hud_statistics` before the `analytics` it was built with.
        import_statements.reset();
        hud_statistics.reset();
        analytics.reset();
        player_notes.reset();
        if (db) db->close();
        closed_ = true;
    }
    // `admission_` is kept on failure, so the next close() can try to release the same lease.
    if (admission_ && !admission_->close()) {
        throw database_admission::DatabaseAdmissionError(
            "Database admission cleanup is incomplete; retain this Store and retry close.");
    }
}

nlohmann::json Store::rebuild_projections() {
    std::lock_guard guard(lock);
    assert_available();
    // `revision` advances before COMMIT, so the old number is needed if the commit fails: 7
    // becomes 8, and the catch block puts 7 back along with the rolled-back rows.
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

// ---- Imports -------------------------------------------------------------------

import_transaction::ImportResult Store::import_text(std::string_view text, std::string_view filename, bool provisional,
                                                    const nlohmann::json& capture_source,
                                                    const nlohmann::json& selection, const nlohmann::json& hud_source,
                                                    const nlohmann::json& hud_capture_root,
                                                    const nlohmann::json& capture_revision) {
    // Arguments are packed as given, without validation; import_transaction receives them together
    // with the Store itself.
    import_transaction::ImportRequest request;
    request.text = text;
    request.filename = std::string(filename);
    request.provisional = provisional;
    request.capture_source = capture_source;
    request.selection = selection;
    request.hud_source = hud_source;
    request.hud_capture_root = hud_capture_root;
    request.capture_revision = capture_revision;
    return import_transaction::import_text(*this, request);
}

import_transaction::ImportResult Store::retry_import(int64_t job_id, std::string_view token) {
    return import_transaction::retry_import(*this, job_id, token);
}

// ---- Report readers ---------------------------------------------------------

void Store::check_report_available() const {
    // The same conditions as assert_available, but raised as ReportReadError with a status: 503
    // for a closed Store, 409 for one that needs recovery.
    if (closed_) throw ReportReadError("The database is closed. Restart Quillmark before continuing.", 503);
    if (recovery_required) {
        throw ReportReadError(recovery_error && !recovery_error->empty() ? *recovery_error : RECOVERY_REQUIRED, 409);
    }
}

readers::ReportReaderRequest Store::report_reader_request() {
    std::lock_guard guard(lock);
    check_report_available();
    // Stamps the request with the present epoch and generation, which ties it to this state of the
    // database.
    return report_readers_->request(database_epoch, report_generation_);
}

std::shared_ptr<readers::ReportReservation> Store::reserve_report_reader(const readers::ReportReaderRequest& request,
                                                                         std::optional<double> timeout) {
    // Called without `lock`, so a caller waiting up to `timeout` for a place does not hold up the
    // rest of the Store.
    return report_readers_->reserve(request, timeout);
}

std::shared_ptr<readers::ReportReader> Store::open_report_reader(
    const std::shared_ptr<readers::ReportReservation>& reservation, bool background) {
    std::lock_guard guard(lock);
    check_report_available();
    // Passes the epoch and generation as they are now, not as they were at the request, so the
    // registry can compare them with the reservation.
    return report_readers_->open(database_epoch, report_generation_, reservation, background);
}

// The last check before a finished report is published: it throws unless the lease still describes
// the database now open at `path`.
void Store::assert_report_current(readers::ReportReader& lease) {
    std::lock_guard guard(lock);
    if (lease.registry() != report_readers_.get()) {
        throw ReportReadError("The report belongs to another Store. Refresh before retrying.", 409);
    }
    // A plain runtime error, because calling in the wrong order is the caller's mistake and not a
    // state that a refresh could cure.
    if (!lease.closed()) throw std::runtime_error("Close the report snapshot before checking publication");
    lease.check();
    if (closed_ || report_readers_->closing()) {
        throw ReportReadError("The database is shutting down. Retry after restarting Quillmark.", 503);
    }
    if (recovery_required) {
        throw ReportReadError(recovery_error && !recovery_error->empty() ? *recovery_error : RECOVERY_REQUIRED, 409);
    }
    // The lease is compared with the Store's memory, and then the file now at `path` with the
    // identity recorded at opening. The second test is needed because an open connection keeps
    // using the old file after another is moved into its place.
    if (lease.lifecycle_generation() != report_generation_ || lease.database_epoch() != database_epoch ||
        !(lease.file_identity() == report_readers_->file_identity()) ||
        !(readers::file_identity(path) == report_readers_->file_identity())) {
        throw ReportReadError("The hand database was restored or replaced. Refresh before retrying the report.", 409);
    }
    // Reads the epoch from the database itself, as another connection may have changed it while
    // the cached `database_epoch` stayed the same. A missing row also compares unequal and is
    // refused.
    if (migrations::meta_value(*db, "database_epoch") != lease.database_epoch()) {
        throw ReportReadError("The hand database generation changed. Refresh before retrying the report.", 409);
    }
}

// ---- Archive readers ----------------------------------------------------------

void Store::assert_archive_identity(const std::string& epoch, int64_t lifecycle, const core::FileIdentity& identity) {
    // Callers here already hold `lock`; the nested acquisition works because the mutex is
    // recursive.
    std::lock_guard guard(lock);
    if (closed_ || archive_readers_->closing()) throw ReportReadError("The archive database is shutting down.", 503);
    if (recovery_required) {
        throw ReportReadError(recovery_error && !recovery_error->empty() ? *recovery_error : RECOVERY_REQUIRED, 409);
    }
    if (epoch != database_epoch || lifecycle != report_generation_ || !(identity == archive_readers_->file_identity()) ||
        !(readers::file_identity(path) == archive_readers_->file_identity())) {
        throw ReportReadError("The archive database was restored or replaced. Prepare a new archive.", 409);
    }
}

ArchiveIdentity Store::archive_identity() {
    std::lock_guard guard(lock);
    // Passes the Store's own values, so the epoch, lifecycle and recorded identity match by
    // construction. What this call really tests is shutdown, recovery and whether the file at
    // `path` is still the one opened.
    assert_archive_identity(database_epoch, report_generation_, archive_readers_->file_identity());
    return {database_epoch, report_generation_, archive_readers_->file_identity()};
}

readers::ReportReaderRequest Store::archive_reader_request() {
    std::lock_guard guard(lock);
    // Called for its exceptions; the returned identity is not needed.
    archive_identity();
    return archive_readers_->request(database_epoch, report_generation_);
}

std::shared_ptr<readers::ReportReservation> Store::reserve_archive_reader(const readers::ReportReaderRequest& request,
                                                                          std::optional<double> timeout) {
    // Runs outside `lock` for the same reason as reserve_report_reader.
    return archive_readers_->reserve(request, timeout);
}

std::shared_ptr<readers::ReportReader> Store::open_archive_reader(
    const std::shared_ptr<readers::ReportReservation>& reservation) {
    std::lock_guard guard(lock);
    // The checks are repeated because the database may have changed or begun closing since the
    // reservation was made.
    archive_identity();
    return archive_readers_->open(database_epoch, report_generation_, reservation, false);
}

void Store::assert_archive_current(readers::ReportReader* lease) {
    std::lock_guard guard(lock);
    // A null lease is refused in the same way as one from another registry, including this Store's
    // report registry.
    if (lease == nullptr || lease->registry() != archive_readers_.get()) {
        throw ReportReadError("The archive snapshot belongs to another Store.", 409);
    }
    if (!lease->closed()) throw std::runtime_error("Close the archive snapshot before checking publication");
    lease->check();
    // Here the values come from the lease, so a restore or a close since the snapshot was opened
    // shows up as a mismatch.
    assert_archive_identity(lease->database_epoch(), lease->lifecycle_generation(), lease->file_identity());
}

}  // namespace qm::store
