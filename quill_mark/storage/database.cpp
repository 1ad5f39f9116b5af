/*
 * Runs the shared write connection of a hand database: whether work may go on at all, which
 * generation of the file callers are looking at, managed backups, and leases for report and
 * archive snapshots. Loading the epoch and opening the reader registries come first, since later
 * requests compare against both. A snapshot then goes from request to reservation to open, is
 * closed by its user, and is finally checked for still matching the live database before its
 * result counts. The epoch, lifecycle generation and recovery state are read under the recursive
 * `lock`, which lets these methods call one another while holding it. Reads in flight have a
 * separate mutex, so a writer can wait for them without `lock`.
 */
#include "quill_mark/storage/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/files.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::database {

namespace {

using core::ReportReadError;
using core::ValueError;

// Used when recovery is required but `recovery_error` is unset or empty, so the caller still gets
// a readable message.
constexpr const char* RECOVERY_REQUIRED = "Database recovery is required before continuing.";

// Accepts exactly 32 lowercase hex digits; an uppercase digit or a length of 31 fails.
// `load_epoch` puts fresh ids through this check too, so `fresh_id` has to keep to the same form.
bool is_epoch(const std::string& value) {
    if (value.size() != 32) return false;
    for (char c : value) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void check(startup::StartupProgress* startup) {
    if (startup != nullptr) startup->check();
}

}  // namespace

std::string now() { return core::now(); }

// Opens nothing: `db` and the registries stay null until they are set up later. The marker is the
// path with the suffix appended, so "hands.db" gives "hands.db.restore-state.json" beside it.
Database::Database(const std::string& given_path)
    : path(given_path), restore_marker(given_path + RESTORE_MARKER_SUFFIX) {}

Database::~Database() = default;

std::string Database::fresh_id() { return core::random_hex(32); }

nlohmann::ordered_json BackupFileRecord::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["filename"] = filename;
    out["created_at"] = created_at;
    out["size"] = size;
    out["sha256"] = sha256;
    return out;
}

std::string managed_backup_name() {
    // Cut to whole seconds, so 2024-01-31T23:59:59Z ends up as 20240131T235959Z in the name. Two
    // backups within one second differ by the random part alone.
    const auto second = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string stamp = core::format_utc_z(second);  // 2024-01-31T23:59:59Z
    std::string compact;
    for (char c : stamp) {
        if (c != '-' && c != ':') compact += c;
    }
    return "quillmark-" + compact + "-" + core::random_uuid().substr(0, 8) + ".sqlite3";
}

namespace {

// The SHA-256 and the size of a closed file.
std::pair<std::string, int64_t> hash_file(const std::string& path) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, so a link
    // put in place of the backup is not hashed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    struct stat info {};
    std::string sha256;
    try {
        // Hash and size come from the same descriptor, so they describe one file even if the path
        // is removed or replaced meanwhile.
        sha256 = core::file_sha256(fd);
        if (::fstat(fd, &info) != 0) throw std::system_error(errno, std::generic_category(), path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return {sha256, static_cast<int64_t>(info.st_size)};
}

}  // namespace

nlohmann::json Database::recovery_counts() { throw std::runtime_error("Recovery counts need the full store"); }

// The file is created empty with its final permissions first, then filled through SQLite, so the
// hands are not written to a file others could open. Any failure after creation ends in removing
// the file and rethrowing.
BackupFileRecord Database::backup(const std::string& directory) {
    std::filesystem::create_directories(directory);
    BackupFileRecord record;
    record.filename = managed_backup_name();
    const std::string target = (std::filesystem::path(directory) / record.filename).string();
    // O_EXCL turns a name that already exists into an error instead of overwriting an earlier
    // backup.
    const int created = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (created < 0) throw std::system_error(errno, std::generic_category(), target);
    struct stat identity {};
    // The umask can take bits away from the mode given to `open`; fchmod sets 0600 exactly. The
    // device and inode recorded here are what `remove_own` later recognises the file by.
    const bool owned = ::fchmod(created, 0600) == 0 && ::fstat(created, &identity) == 0;
    // Kept before `close`, which may overwrite errno.
    const int saved = errno;
    ::close(created);
    // Deletes the target only while it still has the recorded device and inode; a different file
    // that has since taken the name is left alone.
    const auto remove_own = [&] {
        struct stat now_there {};
        if (::lstat(target.c_str(), &now_there) == 0 && now_there.st_dev == identity.st_dev &&
            now_there.st_ino == identity.st_ino) {
            ::unlink(target.c_str());
        }
    };
    // `identity` may not have been filled in here, so `remove_own` could not match it and the name
    // is unlinked directly.
    if (!owned) {
        ::unlink(target.c_str());
        throw std::system_error(saved, std::generic_category(), target);
    }
    // Declared outside the locked block so that the result is awaited after `lock` is released;
    // writers are held up by the copy and the quick check, not by the rest of the hashing.
    std::future<std::pair<std::string, int64_t>> hashed;
    try {
        {
            std::lock_guard guard(lock);
            assert_available();
            // Without `create`, a target that has vanished is an error rather than a new file with
            // other permissions.
            core::Connection copy(core::file_uri(target, "mode=rw"),
                                  core::OpenOptions{.read_only = false, .create = false, .uri = true});
            try {
                {
                    // One step: every committed write, the log's included, and
                    // no writer can interleave since writers take `lock`.
                    core::Backup step(copy, *db);
                    // A negative page count copies all remaining pages in this one call.
                    step.step(-1);
                    step.finish();
                }
                // A standalone file: no log beside it once it is closed.
                copy.query_text("PRAGMA journal_mode=DELETE");
                // The file is final once its log is gone: it is hashed while
                // the quick check reads it (deferred to `get` when no thread
                // can start).
                hashed =
                    std::async(std::launch::async | std::launch::deferred, [&target] { return hash_file(target); });
                if (core::quick_check(copy) != "ok") {
                    throw ValueError("Backup integrity verification failed");
                }
            } catch (...) {
                // A failure to close is swallowed here so that the error that caused the clean-up
                // is the one reported.
                try {
                    copy.close();
                } catch (const core::SqliteError&) {
                }
                throw;
            }
            // Closed explicitly on success, so a close error reaches the outer handler and the
            // backup counts as failed.
            copy.close();
        }
        // `get` rethrows an error from the hashing, which also removes the backup.
        std::tie(record.sha256, record.size) = hashed.get();
        // Taken after the hashing, so it can be later than the second in the filename.
        record.created_at = now();
    } catch (...) {
        // A hash under way reads on from the removed file and is waited for
        // when `hashed` goes.
        remove_own();
        throw;
    }
    return record;
}

// Refuses instead of doing nothing, so a hand cannot pass as counted when no HUD is there.
void Database::count_hud_hand(int64_t) { throw std::runtime_error("HUD statistics are not open"); }

// The lock makes two simultaneous first callers agree on one id.
std::string Database::manual_import_owner() {
    std::lock_guard guard(lock);
    if (manual_import_owner_.empty()) manual_import_owner_ = core::random_hex(32);
    return manual_import_owner_;
}

// Has to run before any reader is requested, because the request, reserve and open methods use
// these pointers without a null check. Archives get a registry of their own with room for one
// reader and one waiter, so they do not use up the report readers' places.
void Database::open_reader_registries() {
    report_readers_ = std::make_unique<readers::ReportReaderRegistry>(path, readers::file_identity(path));
    readers::RegistryOptions archive_options;
    archive_options.capacity = 1;
    archive_options.lifetime = 300.0;
    archive_options.queue_capacity = 1;
    archive_readers_ =
        std::make_unique<readers::ReportReaderRegistry>(path, readers::file_identity(path), archive_options);
}

void Database::load_epoch(startup::StartupProgress* startup) {
    std::lock_guard guard(lock);
    startup::sql_progress_scope(*db, startup, [&] {
        db->exec("BEGIN");
        try {
            // A file without a stored epoch gets a fresh one; a stored value that is malformed is
            // refused below rather than replaced.
            std::string value = migrations::meta_value(*db, "database_epoch").value_or(fresh_id());
            if (!is_epoch(value)) {
                throw ValueError("Database generation metadata is invalid; the original database was preserved");
            }
            // For a file that already has its epoch this offers the same value again, and OR
            // IGNORE lets the stored row stand.
            auto insert = db->prepare("INSERT OR IGNORE INTO meta(key, value) VALUES ('database_epoch', ?1)");
            insert.bind(1, value).run();
            const auto required = migrations::meta_value(*db, "mutation_epoch_required");
            // A missing row or "0" leaves the rule off; any other text, even an empty one, turns
            // it on.
            require_epoch = required.has_value() && *required != "0";
            check(startup);
            database_epoch = value;
            db->exec("COMMIT");
        } catch (...) {
            // The progress hook goes first so that a start-up being stopped does not interrupt the
            // ROLLBACK as well. SQLite ends the transaction by itself on some errors, and a
            // ROLLBACK would then fail, hence the test.
            startup::clear_sql_progress(*db, startup);
            if (db->in_transaction()) db->exec("ROLLBACK");
            throw;
        }
    });
}

// Tickets only grow, so the first element of the ordered set is the oldest read still running.
Database::ReadInFlight::ReadInFlight(Database& database) : database_(database) {
    std::lock_guard guard(database_.reads_mutex_);
    ticket_ = database_.next_read_++;
    database_.reads_.insert(ticket_);
}

Database::ReadInFlight::~ReadInFlight() {
    {
        std::lock_guard guard(database_.reads_mutex_);
        database_.reads_.erase(ticket_);
    }
    // Notified after the mutex is released, so a woken writer can take it at once.
    database_.reads_done_.notify_all();
}

void Database::let_reads_finish(std::chrono::milliseconds most) {
    std::unique_lock guard(reads_mutex_);
    // Marks the boundary between reads to wait for and later ones. With reads 5 and 6 running,
    // `later` is 7; a read that starts now gets 7, and the wait ends once 5 and 6 are gone.
    const uint64_t later = next_read_;
    // The outcome is not reported: after `most` the writer goes ahead even if old reads are still
    // running.
    reads_done_.wait_for(guard, most, [&] { return reads_.empty() || *reads_.begin() >= later; });
}

int Database::reads_in_flight() {
    std::lock_guard guard(reads_mutex_);
    return static_cast<int>(reads_.size());
}

// Equal strings mean no change was seen. SQLite's data_version moves when another connection
// commits but not for commits on `db` itself, so those have to show in `revision`. Revision 4 and
// data version 9 give an ending of ":4:9".
std::string Database::read_revision() {
    std::lock_guard guard(lock);
    assert_available();
    const int64_t data_version = db->query_int64("PRAGMA main.data_version").value_or(0);
    return read_revision_id_ + ":" + std::to_string(revision) + ":" + std::to_string(data_version);
}

// Closed is tested before recovery, so a closed database asks for a restart even when recovery is
// pending too.
void Database::assert_available() const {
    if (closed_) throw ValueError("The database is closed. Restart Quillmark before continuing.");
    if (recovery_required) {
        throw ValueError(recovery_error && !recovery_error->empty() ? *recovery_error : RECOVERY_REQUIRED);
    }
}

void Database::assert_epoch(const std::optional<std::string>& expected, bool required) const {
    assert_available();
    // A caller without an epoch passes only when neither the call nor the database demands one. An
    // epoch that is given is compared in every case, required or not.
    if (!expected && !required && !require_epoch) return;
    if (!expected || *expected != database_epoch) {
        throw ValueError(
            "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this "
            "device.");
    }
}

std::map<std::string, int64_t> Database::counts() {
    std::lock_guard guard(lock);
    assert_available();
    // Starts from zeros so that all four keys are present even for an empty table.
    std::map<std::string, int64_t> out{
        {"hand_count", 0}, {"complete_count", 0}, {"pending_count", 0}, {"invalid_count", 0}};
    auto select = db->prepare("SELECT status, COUNT(*) FROM hands GROUP BY status");
    while (select.step()) {
        const std::string status = select.column_text(0);
        const int64_t n = select.column_int64(1);
        out["hand_count"] += n;
        // Other statuses enter the total only: 5 complete, 2 pending and 1 of another status give
        // a hand_count of 8 with an invalid_count of 0.
        if (status == "complete" || status == "pending" || status == "invalid") out[status + "_count"] = n;
    }
    return out;
}

void Database::cancel_report_readers(bool closing) {
    // The first error is held back so that the archive registry is still drained when the report
    // registry fails; a later error is dropped in its favour.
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

// ---- Report readers ---------------------------------------------------------

void Database::check_report_available() const {
    // Same order of tests as `assert_available`, but the errors carry a status for report callers:
    // 503 when closed, 409 when recovery is needed.
    if (closed_) throw ReportReadError("The database is closed. Restart Quillmark before continuing.", 503);
    if (recovery_required) {
        throw ReportReadError(recovery_error && !recovery_error->empty() ? *recovery_error : RECOVERY_REQUIRED, 409);
    }
}

readers::ReportReaderRequest Database::report_reader_request() {
    std::lock_guard guard(lock);
    check_report_available();
    return report_readers_->request(database_epoch, report_generation_);
}

std::shared_ptr<readers::ReportReservation> Database::reserve_report_reader(const readers::ReportReaderRequest& request,
                                                                         std::optional<double> timeout) {
    // Reserving may wait up to `timeout`, so `lock` is not taken here; holding it would block
    // writers and other readers meanwhile.
    return report_readers_->reserve(request, timeout);
}

std::shared_ptr<readers::ReportReader> Database::open_report_reader(
    const std::shared_ptr<readers::ReportReservation>& reservation, bool background) {
    std::lock_guard guard(lock);
    // Checked again because the database may have closed or entered recovery since the reservation
    // was made.
    check_report_available();
    return report_readers_->open(database_epoch, report_generation_, reservation, background);
}

// Last step before a report is published: passes only if the snapshot was read from the database
// that is still in use. The registry is compared first, since the other values mean nothing for a
// lease from elsewhere.
void Database::assert_report_current(readers::ReportReader& lease) {
    std::lock_guard guard(lock);
    if (lease.registry() != report_readers_.get()) {
        throw ReportReadError("The report belongs to another Store. Refresh before retrying.", 409);
    }
    // A plain runtime_error, because checking an open snapshot is a mistake in the calling code
    // and not something a refresh would cure.
    if (!lease.closed()) throw std::runtime_error("Close the report snapshot before checking publication");
    lease.check();
    if (closed_ || report_readers_->closing()) {
        throw ReportReadError("The database is shutting down. Retry after restarting Quillmark.", 503);
    }
    if (recovery_required) {
        throw ReportReadError(recovery_error && !recovery_error->empty() ? *recovery_error : RECOVERY_REQUIRED, 409);
    }
    // The file is compared twice: the lease's identity with the registry's, and the registry's
    // with what is at `path` now. The second catches a file swapped on disk while the values in
    // memory still agree.
    if (lease.lifecycle_generation() != report_generation_ || lease.database_epoch() != database_epoch ||
        !(lease.file_identity() == report_readers_->file_identity()) ||
        !(readers::file_identity(path) == report_readers_->file_identity())) {
        throw ReportReadError("The hand database was restored or replaced. Refresh before retrying the report.", 409);
    }
    // Reads the epoch from the file itself, as the test above saw only the copy in memory. A
    // missing row compares unequal and is refused too.
    if (migrations::meta_value(*db, "database_epoch") != lease.database_epoch()) {
        throw ReportReadError("The hand database generation changed. Refresh before retrying the report.", 409);
    }
}

// ---- Archive readers ----------------------------------------------------------

void Database::assert_archive_identity(const std::string& epoch, int64_t lifecycle, const core::FileIdentity& identity) {
    std::lock_guard guard(lock);
    if (closed_ || archive_readers_->closing()) throw ReportReadError("The archive database is shutting down.", 503);
    if (recovery_required) {
        throw ReportReadError(recovery_error && !recovery_error->empty() ? *recovery_error : RECOVERY_REQUIRED, 409);
    }
    // Epoch, lifecycle and identity come from the caller, so an archive prepared earlier can be
    // held against the present state; the last test looks at the file on disk.
    if (epoch != database_epoch || lifecycle != report_generation_ || !(identity == archive_readers_->file_identity()) ||
        !(readers::file_identity(path) == archive_readers_->file_identity())) {
        throw ReportReadError("The archive database was restored or replaced. Prepare a new archive.", 409);
    }
}

ArchiveIdentity Database::archive_identity() {
    std::lock_guard guard(lock);
    // Passes the current values to the check, so those comparisons hold by themselves; what can
    // fail is shutdown, recovery or a changed file at `path`.
    assert_archive_identity(database_epoch, report_generation_, archive_readers_->file_identity());
    return {database_epoch, report_generation_, archive_readers_->file_identity()};
}

readers::ReportReaderRequest Database::archive_reader_request() {
    std::lock_guard guard(lock);
    // Called for its exceptions; the returned identity is not needed.
    archive_identity();
    return archive_readers_->request(database_epoch, report_generation_);
}

std::shared_ptr<readers::ReportReservation> Database::reserve_archive_reader(const readers::ReportReaderRequest& request,
                                                                          std::optional<double> timeout) {
    return archive_readers_->reserve(request, timeout);
}

std::shared_ptr<readers::ReportReader> Database::open_archive_reader(
    const std::shared_ptr<readers::ReportReservation>& reservation) {
    std::lock_guard guard(lock);
    archive_identity();
    return archive_readers_->open(database_epoch, report_generation_, reservation, false);
}

void Database::assert_archive_current(readers::ReportReader* lease) {
    std::lock_guard guard(lock);
    // A null lease is refused like one from another registry, before anything is read from it.
    if (lease == nullptr || lease->registry() != archive_readers_.get()) {
        throw ReportReadError("The archive snapshot belongs to another Store.", 409);
    }
    if (!lease->closed()) throw std::runtime_error("Close the archive snapshot before checking publication");
    lease->check();
    assert_archive_identity(lease->database_epoch(), lease->lifecycle_generation(), lease->file_identity());
}

}  // namespace qm::database
