// Restore of the open database: fences, the exclusive lock held across the
// copy, the durable marker, and the rollback from the recovery backup.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/files.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/core/sqlite_read_ahead.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

namespace {

using core::ValueError;
using nlohmann::ordered_json;

constexpr const char* RESTORE_SCOPE =
    "SQLite hand database, notes, tags, aliases, saved report views, profit comparisons, statistics and HUD "
    "definitions; desktop/browser preferences remain separate";
constexpr const char* OTHER_CONNECTION =
    "Another database connection is open. Close other Quillmark copies or database readers, then retry the restore.";
constexpr const char* DIFFERENT_MARKER = "A different recovery marker must be preserved";

std::string spaced_text(const ordered_json& value) {
    core::JsonTextOptions options;
    options.sort_keys = false;
    options.spaced = true;
    return core::json_text(value, options);
}

// Copies a whole source connection into `target`, 256 pages a step.
void copy_database(core::Connection& target, core::Connection& source, const Store::RestoreProgress& progress) {
    core::copy_in_steps(target, source, 256, [&](int remaining, int total) {
        if (progress) progress("restoring", remaining, total);
    });
}

// A restore rewrites every page of the database. Through the write-ahead log
// each page would be written twice, into the log and again by its
// checkpoint; so the copy runs with no log at all. Nothing is lost by that:
// the marker is durable before the first page is written, a failure copies
// the recovery backup over whatever was written, and a process killed
// mid-copy leaves the marker for offline recovery. Switching out of WAL
// checkpoints and removes the log first, under the exclusive lock.
void stop_logging(core::Connection& db) {
    if (db.query_text("PRAGMA main.journal_mode=OFF").value_or("") != "off") {
        throw std::runtime_error("The database log could not be switched off for the restore copy");
    }
}

// Back to the write-ahead log, and SQLite's exclusive lock taken again. A log
// opened in exclusive locking mode would live in this process's memory and
// pin the connection to that mode, so the log is opened (by a read) in normal
// mode first; another connection can get in only for that one read.
void resume_logging(core::Connection& db) {
    if (db.query_text("PRAGMA main.journal_mode").value_or("") == "wal") return;
    db.query_text("PRAGMA main.locking_mode=NORMAL");
    if (db.query_text("PRAGMA main.journal_mode=WAL").value_or("") != "wal") {
        throw std::runtime_error("The database log could not be switched back on after the restore copy");
    }
    migrations::meta_value(db, "database_epoch");
    db.query_text("PRAGMA main.locking_mode=EXCLUSIVE");
    db.exec("BEGIN EXCLUSIVE");
    migrations::meta_value(db, "database_epoch");
    db.exec("COMMIT");
}

// The marker beside the database, created exclusively and made durable;
// returns its identity.
core::FileIdentity begin_restore(const std::string& marker, const std::string& database,
                                 const std::string& recovery_backup, const std::string& recovery_directory) {
    ordered_json record = ordered_json::object();
    record["product"] = "Quillmark";
    record["database"] = database;
    record["recovery_backup"] = recovery_backup;
    record["recovery_directory"] = recovery_directory;
    record["created_at"] = now();
    const std::string text = spaced_text(record);
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), marker);
    const core::FileIdentity identity = core::descriptor_status(fd).identity;
    try {
        bool written = ::fchmod(fd, 0600) == 0;
        size_t done = 0;
        while (written && done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            written = n > 0;
            if (written) done += static_cast<size_t>(n);
        }
        if (!written || ::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), marker);
        ::close(fd);
        fd = -1;
        core::sync_directory(std::filesystem::path(marker).parent_path().string());
    } catch (...) {
        if (fd >= 0) ::close(fd);
        const auto now_there = core::path_status(marker);
        if (now_there && now_there->identity == identity) ::unlink(marker.c_str());
        throw;
    }
    return identity;
}

// Removes the marker only while it is the regular file this restore wrote.
void retire_marker(const std::string& marker, const core::FileIdentity& identity) {
    const auto status = core::path_status(marker);
    if (!status || !status->regular || status->symlink || status->identity != identity) {
        throw std::runtime_error(DIFFERENT_MARKER);
    }
    if (::unlink(marker.c_str()) != 0) throw std::system_error(errno, std::generic_category(), marker);
    core::sync_directory(std::filesystem::path(marker).parent_path().string());
}

}  // namespace

void Store::reset_runtime_services() {
    import_statements.reset();
    import_counts.reset();
    hud_statistics.reset();
    player_notes.reset();
    analytics.reset();
    migrations::migrate(*db, nullptr);
    analytics = std::make_unique<analytics::Analytics>(*db);
    hud_statistics = std::make_unique<hud_cache::HudCache>(*db, *analytics);
    player_notes = std::make_unique<player_notes::PlayerNotes>(*db);
    migrations::run_start_steps(*db, nullptr);
    clear_hud_results();
    load_epoch(nullptr);
}

ordered_json Store::restore_database(const std::string& prepared, const std::string& recovery_directory,
                                     const std::string& expected_epoch, int64_t expected_revision,
                                     const std::optional<std::string>& expected_read_revision,
                                     const nlohmann::json& watch_state, const RestoreProgress& progress) {
    std::lock_guard guard(lock);
    assert_available();
    if (db->in_transaction()) throw ValueError("Finish the current database transaction before restoring a backup");
    const std::string read_fence = expected_read_revision.value_or(read_revision());
    report_generation_ += 1;
    cancel_report_readers(false);
    {
        // The worker keeps a connection for its checkpoints; the exclusion
        // below needs every other connection closed.
        std::lock_guard maintenance(session_maintenance_lock_);
        if (session_maintenance_) session_maintenance_->release_file();
    }

    // The exclusion: SQLite's exclusive lock kept from here to the end of
    // the copy, so that no other connection reads or writes in between.
    if (db->in_transaction()) throw ValueError("Finish the current database transaction before restoring a backup");
    if (db->query_text("PRAGMA main.locking_mode").value_or("") != "normal") {
        throw ValueError("Finish the current exclusive database operation before restoring a backup");
    }
    const int64_t timeout = db->query_int64("PRAGMA busy_timeout").value_or(0);
    bool resolved = true;
    const auto leave = [&] {
        try {
            if (db->in_transaction()) db->exec("ROLLBACK");
            db->query_text("PRAGMA main.locking_mode=NORMAL");
            // A failure while the log was off: it is switched back on, in
            // normal locking mode (see resume_logging).
            if (db->query_text("PRAGMA main.journal_mode").value_or("") != "wal" &&
                db->query_text("PRAGMA main.journal_mode=WAL").value_or("") != "wal") {
                throw std::runtime_error("The database log could not be switched back on");
            }
            migrations::meta_value(*db, "database_epoch");
            if (db->query_text("PRAGMA main.locking_mode").value_or("") != "normal") {
                throw std::runtime_error("SQLite did not return to normal locking mode");
            }
            db->busy_timeout(static_cast<int>(timeout));
        } catch (const std::exception&) {
            recovery_required = true;
            recovery_error =
                resolved ? "The resolved database image was preserved, but this connection is unavailable because "
                           "restore lock cleanup failed. Close this Quillmark copy before reopening the database."
                         : "Database recovery is required. Restore lock cleanup failed while the mandatory recovery "
                           "marker remains; preserve the database and its recovery backup.";
            return false;
        }
        return true;
    };
    ordered_json result;
    try {
        db->busy_timeout(50);
        db->query_text("PRAGMA main.locking_mode=EXCLUSIVE");
        try {
            db->exec("BEGIN EXCLUSIVE");
            migrations::meta_value(*db, "database_epoch");
            db->exec("COMMIT");
        } catch (const core::SqliteError& error) {
            if (error.is_busy()) throw ValueError(OTHER_CONNECTION);
            throw;
        }
        if (db->in_transaction()) throw std::runtime_error("Restore exclusion did not finish its owned transaction");

        assert_epoch(expected_epoch, true);
        const auto stored = migrations::meta_value(*db, "database_epoch");
        if (!stored || *stored != database_epoch || *stored != expected_epoch) {
            throw ValueError("The hand database was restored or replaced. Reopen this Quillmark copy before continuing.");
        }
        if (expected_revision != revision || read_fence != read_revision()) {
            throw ValueError("The database changed after the restore preview. Pause capture and verify the backup again.");
        }
        // The prepared copy is checked on a thread of its own while the
        // recovery backup is taken: both only read, each its own file, and at
        // full size each takes tens of seconds. A failed backup is still the
        // failure reported, as if the checks had never started.
        core::Connection copy(prepared);
        std::atomic<bool> abandoned{false};
        const std::function<void()> check = [this, &abandoned] {
            if (abandoned.load()) throw ValueError("Restore was abandoned");
            assert_available();
        };
        std::future<void> checked = std::async(std::launch::async | std::launch::deferred, [&copy, &check] {
            if (core::quick_check_read_ahead(copy) != "ok") {
                throw ValueError("Prepared restore integrity verification failed");
            }
            validation_storage::audit_storage(copy, check);
            manual_imports::audit_metadata(copy, check, true);
        });
        database::BackupFileRecord recovery;
        try {
            recovery = backup(recovery_directory);
        } catch (...) {
            abandoned = true;
            copy.interrupt();
            try {
                checked.get();
            } catch (...) {
                // The backup's failure is the one passed on.
            }
            throw;
        }
        checked.get();
        const std::string previous_epoch = database_epoch;
        const int64_t previous_revision = revision;
        copy.exec("BEGIN IMMEDIATE");
        try {
            const std::string epoch = fresh_id();
            auto upsert = copy.prepare(
                "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
            upsert.bind(1, "database_epoch").bind(2, epoch).run();
            upsert.reset();
            upsert.bind(1, "mutation_epoch_required").bind(2, "1").run();
            manual_imports::pause_restored(copy);
            if (!watch_state.is_null()) {
                core::JsonTextOptions options;
                options.spaced = true;
                options.ensure_ascii = true;
                upsert.reset();
                upsert.bind(1, "watch").bind(2, core::json_text(watch_state, options)).run();
            }
            upsert = core::Statement();
            copy.exec("COMMIT");
        } catch (...) {
            if (copy.in_transaction()) copy.exec("ROLLBACK");
            throw;
        }

        const std::string folder = std::filesystem::path(path).parent_path().string();
        const std::string database = (std::filesystem::canonical(folder) / std::filesystem::path(path).filename()).string();
        // The copy takes the source's header; one that names WAL would open
        // the log in exclusive locking mode at the next read (see
        // resume_logging). The prepared copy is private, so it leaves WAL.
        if (copy.query_text("PRAGMA main.journal_mode=DELETE").value_or("") != "delete") {
            throw std::runtime_error("The prepared copy could not leave its log for the restore copy");
        }
        stop_logging(*db);
        core::FileIdentity marker = begin_restore(restore_marker, database, recovery.filename, recovery_directory);
        resolved = false;
        try {
            copy_database(*db, copy, progress);
            if (core::quick_check_read_ahead(*db) != "ok") {
                throw std::runtime_error("Restored database integrity verification failed");
            }
            resume_logging(*db);
            reset_runtime_services();
            revision = previous_revision + 1;
            resolved = true;
            retire_marker(restore_marker, marker);
        } catch (const std::exception& failure) {
            const std::string cause = failure.what();
            bool reset_done = false;
            try {
                const auto status = core::path_status(restore_marker);
                if (!status) {
                    marker = begin_restore(restore_marker, database, recovery.filename, recovery_directory);
                } else if (!status->regular || status->symlink || status->identity != marker) {
                    throw std::runtime_error(DIFFERENT_MARKER);
                }
                core::sync_directory(folder);
                {
                    core::Connection saved(recovery_directory + "/" + recovery.filename);
                    copy_database(*db, saved, {});
                    if (core::quick_check_read_ahead(*db) != "ok") {
                        throw std::runtime_error("Recovery integrity verification failed");
                    }
                    resume_logging(*db);
                    reset_runtime_services();
                    database_epoch = previous_epoch;
                    revision = previous_revision;
                    resolved = true;
                    reset_done = true;
                    retire_marker(restore_marker, marker);
                    saved.close();
                }
            } catch (const std::exception&) {
                recovery_required = true;
                recovery_error =
                    reset_done
                        ? "A verified database image was preserved, but this connection is unavailable because restore "
                          "marker cleanup failed. Close this Quillmark copy before reopening the database. Recovery "
                          "backup: " + recovery.filename + "."
                        : "Database recovery is required: restore and automatic rollback could not complete. Capture "
                          "and editing are disabled. Preserve recovery backup " + recovery.filename +
                              " and the database restore-state marker.";
                throw std::runtime_error(*recovery_error);
            }
            throw std::runtime_error("Restore failed; the previous database was recovered. Recovery backup: " +
                                     recovery.filename + ". " + cause);
        }
        copy.close();

        result["restored"] = true;
        result["database_epoch"] = database_epoch;
        result["recovery_backup"] = recovery.to_json();
        ordered_json counted = ordered_json::object();
        const auto now_counts = counts();
        for (const char* key : {"hand_count", "complete_count", "pending_count", "invalid_count"}) {
            counted[key] = now_counts.at(key);
        }
        result["counts"] = counted;
        result["scope"] = RESTORE_SCOPE;
    } catch (...) {
        // The failure under way is passed on; a failed clean-up has already
        // marked the store as requiring recovery.
        leave();
        throw;
    }
    if (!leave()) throw std::runtime_error(*recovery_error);
    return result;
}

}  // namespace qm::store
