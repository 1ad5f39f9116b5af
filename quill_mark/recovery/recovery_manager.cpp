/*
 * Keeps a folder of database backups and restores from it in two steps. prepare admits one job and
 * starts a thread that checks the chosen backup, copies it to a private folder, migrates the copy
 * and hashes it; apply then takes a ready job with its typed confirmation and starts a thread that
 * hands the copy to a restore callback. lock_ covers the job list, changes to job views and the
 * shutdown flag, while changed_ signals that a thread or an admission has ended. Each job's Ledger
 * closes its handles before removing its folder, and close joins the threads and retries leftover
 * cleanup.
 */
#include "quill_mark/recovery/recovery_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/core/sqlite_read_ahead.hpp"
#include "quill_mark/core/sync.hpp"
#include "quill_mark/recovery/backup_files.hpp"
#include "quill_mark/recovery/offline_recovery.hpp"
#include "quill_mark/recovery/upgrade_checkpoint.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::recovery_manager {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Upper bound for every count in a checkpoint record. integer_in also holds unsigned values
// against it before converting them to a signed type.
constexpr int64_t MAX_COUNT = 9007199254740991;
// A checkpoint record must hold exactly these eight counts. The first must equal the sum of the
// next four; the last three stand on their own.
const std::array<const char*, 8> SOURCE_COUNT_KEYS = {"total_count",        "complete_count", "pending_count",
                                                      "invalid_count",      "other_status_count",
                                                      "sources_count",      "imports_count",  "notes_count"};

// Keys stay in insertion order, so a record reads in the order in which RecoveryManager::record
// fills it.
std::string record_text(const ordered_json& record) {
    core::JsonTextOptions options;
    options.sort_keys = false;
    options.spaced = true;
    return core::json_text(record, options);
}

// The display record beside a backup, when it is a regular file of at most
// RECORD_LIMIT bytes holding a Quillmark object; null otherwise.
ordered_json read_record(const std::string& path) {
    // lstat does not follow links, so a symbolic link fails the regular-file test. O_NOFOLLOW
    // below repeats that refusal in case the path is swapped before the open.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > RECORD_LIMIT) return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    // One byte more than the limit, so that a file which grew after the lstat shows itself by
    // filling the extra byte and is refused instead of being cut short.
    std::string text(static_cast<size_t>(RECORD_LIMIT) + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        // A read interrupted by a signal is repeated. End of file and any other error both end the
        // loop, and the parser then judges the bytes that arrived.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > static_cast<size_t>(RECORD_LIMIT)) return nullptr;
    text.resize(got);
    ordered_json value;
    try {
        value = core::parse_strict_json_ordered(text);
    } catch (const std::exception&) {
        return nullptr;
    }
    // A missing product yields null, which differs from the expected text, so an unlabelled object
    // is refused like a foreign one.
    if (!value.is_object() || value.value("product", ordered_json()) != "Quillmark") return nullptr;
    return value;
}

// Both bounds are inclusive. Large unsigned values are refused before the conversion to int64_t,
// where they could turn negative; a floating-point 3.0 is refused as well, because it is not
// stored as an integer.
bool integer_in(const ordered_json& value, int64_t low, int64_t high) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(MAX_COUNT)) return false;
    const int64_t number = value.get<int64_t>();
    return number >= low && number <= high;
}

// Tests the form of a SHA-256 text only: 64 characters, digits and lower-case a to f. Whether it
// matches a file is not examined here.
bool lower_hex64(const ordered_json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Decides whether a before_upgrade record is consistent in itself and belongs to the named file of
// the given size. The backup is not opened, so a pass says nothing about its contents.
bool valid_checkpoint_record(const ordered_json& record, const std::string& filename, int64_t size) {
    // Absent members become null, which fails each test below. Indexing a const object with a
    // missing key directly would be undefined.
    const auto member = [&](const char* key) { return record.contains(key) ? record[key] : ordered_json(); };
    if (!integer_in(member("source_schema"), 1, migrations::SCHEMA_VERSION) ||
        !integer_in(member("source_reconstruction"), 0, migrations::RECONSTRUCTION_VERSION)) {
        return false;
    }
    const ordered_json counts = member("source_counts");
    // Eight members here, and each of the eight keys found below, together mean that there is no
    // extra key either.
    if (!counts.is_object() || counts.size() != SOURCE_COUNT_KEYS.size()) return false;
    for (const char* key : SOURCE_COUNT_KEYS) {
        if (!counts.contains(key) || !integer_in(counts[key], 0, MAX_COUNT)) return false;
    }
    const auto count = [&](const char* key) { return counts[key].get<int64_t>(); };
    // For example, a total of 10 passes with 7 complete, 2 pending, 1 invalid and 0 other, while a
    // total of 11 is refused. Each count is already bounded, so the sum of four cannot overflow.
    if (count("total_count") !=
        count("complete_count") + count("pending_count") + count("invalid_count") + count("other_status_count")) {
        return false;
    }
    const ordered_json dataset = member("dataset");
    // Passing the same size as both bounds asks for equality, so a record left beside a file of
    // another length is refused.
    return (dataset == "user" || dataset == "demo") && member("filename") == filename &&
           member("size").is_number_integer() && integer_in(member("size"), size, size) &&
           lower_hex64(member("sha256"));
}

constexpr const char* SHUTTING_DOWN = "Quillmark is shutting down";
constexpr const char* JOB_SCOPE =
    "SQLite hands, sources, notes, tags, aliases, statistic definitions, HUD profiles, saved report views, profit "
    "comparisons and the tournament financial journal with its revisions. Desktop/browser preferences and unsaved "
    "drafts are separate.";

// Used for database epochs and job ids, both 32 characters long in this class.
bool lower_hex(const std::string& text, size_t size) {
    return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The word serves as both status and phase. The error member is left out when empty, and since
// RestoreJob::apply merges, an older error on the job survives such an outcome unless it is erased
// separately.
ordered_json outcome(const char* status, const std::string& error = {}) {
    ordered_json out = {{"status", status}, {"phase", status}};
    if (!error.empty()) out["error"] = error;
    return out;
}

// The first text of a chain whose outer links are retained clean-ups.
std::string first_cause_text(std::exception_ptr error, bool* cancelled) {
    // The flag is set for a cancellation and otherwise left alone, so the caller must initialise
    // it to false.
    error = startup::first_failure(error);
    try {
        std::rethrow_exception(error);
    } catch (const startup::StartupCancelled& cancel) {
        *cancelled = true;
        return cancel.what();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Backup verification failed";
    }
}

}  // namespace

// The handles and the private folder one job owns. Closing runs newest
// first; what fails stays for a later retry.
class Ledger {
public:
    // The function must return true once its handle is closed. Returning false or throwing a
    // standard exception means that it is still open, and close_handles keeps it for another
    // attempt.
    void add(std::function<bool()> close) {
        std::lock_guard guard(lock_);
        handles_.push_back(std::move(close));
    }
    void set_folder(const std::string& folder) {
        std::lock_guard guard(lock_);
        folder_ = folder;
    }
    void close_handles() {
        // The lock is held while the closing functions run, so none of them may call back into
        // this ledger.
        std::lock_guard guard(lock_);
        std::vector<std::function<bool()>> kept;
        std::string failure;
        // With handles A, B and C added in that order, C closes first. If B and A both fail,
        // inserting at the front leaves A, B, so a retry again runs newest first.
        for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) {
            try {
                if ((*it)()) continue;
                if (failure.empty()) failure = "Owned verification handle did not close";
            } catch (const std::exception&) {
                // The first failure supplies the message, but the loop goes on so that one stuck
                // handle does not keep the others open.
                if (failure.empty()) failure = "Owned verification handles are still open";
            }
            kept.insert(kept.begin(), *it);
        }
        // Stored before the throw, so that a retry does not run the functions that have already
        // succeeded.
        handles_ = std::move(kept);
        if (!failure.empty()) throw std::runtime_error(failure);
    }
    void cleanup() {
        // Throws while any handle is open, which keeps the folder from being removed beneath it.
        // It takes the lock itself, so the guard may only follow.
        close_handles();
        std::lock_guard guard(lock_);
        // An empty name means that there is nothing to remove, so repeated calls do no harm. The
        // name is cleared after the removal has succeeded; if remove_all throws, the next call
        // tries the same folder again.
        if (folder_.empty()) return;
        std::filesystem::remove_all(folder_);
        folder_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::function<bool()>> handles_;
    std::string folder_;
};

// One verification and the restore that may follow it. Threads share it through a JobPtr, so it
// outlives its removal from the job list for as long as one of them runs.
struct RestoreJob {
    // The members shown to callers. The status must be set before the job joins the list, since
    // state() reads it without testing for its presence.
    ordered_json view = ordered_json::object();
    // Not owned. It is compared by address to tie the job to one open database, and restore_thread
    // reads its path, so the database must outlive the job's threads.
    database::Database* store = nullptr;
    std::string id;
    std::string dataset;
    std::string source;
    // Together with the two revisions below, this records the state of the database at admission;
    // restore_thread passes all three on unchanged.
    std::string epoch;
    std::string read_revision;
    int64_t revision = 0;
    startup::StartupControl control;
    Ledger ledger;
    std::thread thread;
    // Cleared by the thread itself as its last act under the manager's lock. The thread remains
    // joinable afterwards, so this flag and joinable() answer different questions.
    bool running = false;
    std::string folder;
    std::string prepared;
    // Set while prepare is clearing this job away to make room. It counts as busy, and it stops a
    // second cleanup from being started on the same ledger.
    bool retiring = false;
    // Set by apply and not reset. From then on cancel_verification no longer offers a cleanup
    // retry for the job.
    bool restore_started = false;
    // The outcome to publish once a cleanup that failed finally succeeds.
    std::optional<ordered_json> remembered;

    // Refers into the view, so a later apply changes the text behind it. Copy it when the old
    // state is still needed.
    const std::string& state() const { return view["status"].get_ref<const std::string&>(); }
    // Merges: members that are not named keep their old values, so removing one takes an explicit
    // erase.
    void apply(const ordered_json& values) {
        for (const auto& [key, value] : values.items()) view[key] = value;
        view["updated_at"] = database::now();
    }
};

// The folder path is built from the member data_dir, because the parameter has been moved from by
// then; data_dir must therefore be initialised first.
RecoveryManager::RecoveryManager(std::string data_dir_, StageOpener opener, core::Platform platform)
    : data_dir(std::move(data_dir_)),
      directory((std::filesystem::path(data_dir) / backup_files::FOLDER).string()),
      opener_(std::move(opener)),
      platform_(platform) {
    std::error_code exists;
    if (!std::filesystem::is_directory(directory, exists)) {
        std::filesystem::create_directories(data_dir);
        // EEXIST is accepted because another process may create the folder between the test and
        // this call.
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), directory);
        }
    }
}

// Writes the display record beside a backup through a temporary file and a rename, so that a
// reader finds either the earlier record or the whole new one. Any failure removes the temporary
// file and is rethrown.
ordered_json RecoveryManager::record(const database::BackupFileRecord& file, const std::string& dataset,
                                     const std::string& role, const json& counts) const {
    ordered_json out = ordered_json::object();
    out["product"] = "Quillmark";
    out["dataset"] = dataset;
    out["role"] = role;
    out["counts"] = counts;
    const ordered_json members = file.to_json();
    for (const auto& [key, value] : members.items()) out[key] = value;
    const std::string text = record_text(out);
    // In the same folder, so that the rename stays within one file system. The leading dot keeps
    // it clear of the quillmark- prefix that backups() looks for.
    const std::string temporary = directory + "/." + core::random_hex(32) + ".tmp";
    const std::string target = directory + "/" + file.filename + ".json";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), temporary);
    try {
        size_t written = 0;
        // write may take fewer bytes than offered, so the loop continues from what has been
        // accepted.
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), temporary);
            written += static_cast<size_t>(n);
        }
        // The mode given to open is reduced by the process umask, so it is set again here. The
        // fsync precedes the rename so that the final name does not appear before its contents are
        // on disk.
        if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
            throw std::system_error(errno, std::generic_category(), temporary);
        }
        ::close(fd);
        // Marks the descriptor as closed; otherwise a failed rename would make the handler close
        // the same number twice.
        fd = -1;
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            throw std::system_error(errno, std::generic_category(), target);
        }
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    return out;
}

ordered_json RecoveryManager::backup(database::Database& store, const std::string& dataset) {
    // Held throughout, so that no write lands between the copy and the counts.
    std::lock_guard guard(store.lock);
    const database::BackupFileRecord file = store.backup(directory);
    try {
        // A system error while saving the record leaves a usable backup, so it becomes a warning
        // on the result. Other exceptions, such as a failure to read the counts, pass through to
        // the caller.
        return record(file, dataset, "manual", store.recovery_counts());
    } catch (const std::system_error& error) {
        ordered_json out = file.to_json();
        out["dataset"] = dataset;
        out["role"] = "manual";
        out["warning"] = std::string("The backup is valid, but its display metadata could not be saved: ") +
                         error.what();
        return out;
    }
}

// Lists what the folder holds without opening any backup; details come from the display records.
// If the folder cannot be opened, the list is empty and not an error.
ordered_json RecoveryManager::backups() const {
    std::vector<ordered_json> rows;
    bool truncated = false;
    if (DIR* folder = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (!name.starts_with("quillmark-") || !name.ends_with(".sqlite3")) continue;
            // Tested before a row is added, so truncated is set once a further candidate name
            // turns up after the limit. Rows count in the order readdir gives them, as sorting
            // comes later.
            if (rows.size() >= LISTING_LIMIT) {
                truncated = true;
                break;
            }
            if (!backup_files::is_managed_name(name)) continue;
            struct stat info {};
            const std::string path = directory + "/" + name;
            if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            ordered_json row = ordered_json::object();
            row["filename"] = name;
            row["size"] = static_cast<int64_t>(info.st_size);
            // Seconds and nanoseconds in one integer: 1700000000 s and 5 ns become
            // 1700000000000000005.
            row["modified_ns"] = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
            const ordered_json display = read_record(path + ".json");
            // Checkpoint records carry counts of their own and must pass validation first. If one
            // fails, the row keeps just the facts of the file, without even the role.
            if (display.is_object() && display.value("role", ordered_json()) == "before_upgrade") {
                if (valid_checkpoint_record(display, name, static_cast<int64_t>(info.st_size))) {
                    for (const char* key : {"dataset", "created_at", "role", "sha256", "source_schema",
                                            "source_reconstruction", "source_counts"}) {
                        if (display.contains(key)) row[key] = display[key];
                    }
                    // Tells the reader that the figures come from the record beside the backup and
                    // were not recounted from the database.
                    row["metadata_verified"] = false;
                    row["source_counts_basis"] = "unverified_backup_sidecar";
                }
            } else if (display.is_object()) {
                // Records of other roles are copied as they stand; absent members are left out of
                // the row.
                for (const char* key : {"dataset", "created_at", "role", "counts", "sha256"}) {
                    if (display.contains(key)) row[key] = display[key];
                }
            }
            rows.push_back(std::move(row));
        }
        ::closedir(folder);
    }
    // Newest first; equal times fall back to the filename in descending order, which keeps the
    // result stable between calls.
    std::sort(rows.begin(), rows.end(), [](const ordered_json& a, const ordered_json& b) {
        return std::make_tuple(a["modified_ns"].get<int64_t>(), a["filename"].get<std::string>()) >
               std::make_tuple(b["modified_ns"].get<int64_t>(), b["filename"].get<std::string>());
    });
    ordered_json out = ordered_json::object();
    out["backups"] = std::move(rows);
    out["truncated"] = truncated;
    out["scope"] = BACKUP_SCOPE;
    return out;
}

// Turns a filename from a request into a path, refusing everything that is not a regular file
// directly in the backup folder.
std::string RecoveryManager::source(const json& filename) const {
    // The name is tested before it is joined to the folder, so no arbitrary text becomes part of a
    // path.
    if (!filename.is_string() || !backup_files::is_managed_name(filename.get_ref<const std::string&>())) {
        throw core::ValueError("Choose a managed Quillmark database backup filename");
    }
    const std::string path = directory + "/" + filename.get<std::string>();
    struct stat info {};
    std::error_code error;
    // A failed canonical call returns an empty path and sets the error, so an unresolvable folder
    // counts as not found even when both sides come back empty.
    const bool found = ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                       std::filesystem::canonical(std::filesystem::path(path).parent_path(), error) ==
                           std::filesystem::canonical(directory, error) &&
                       !error;
    if (!found) throw core::ValueError("Backup not found in the local backup folder");
    return path;
}

RecoveryManager::~RecoveryManager() {
    try {
        // close reports incomplete cleanup by throwing, and an exception leaving a destructor
        // would end the process.
        close();
    } catch (const std::exception&) {
        // Retained files stay for the next start; the threads are joined.
    }
}

// Takes no lock itself; prepare calls it with lock_ held. A job that is merely ready does not
// count, so a waiting preview does not block another verification.
bool RecoveryManager::busy() const {
    // Covers the time in which prepare has been admitted but its job is not in the list yet.
    if (admitting_) return true;
    return std::any_of(jobs_.begin(), jobs_.end(), [](const JobPtr& job) {
        const std::string& state = job->state();
        return job->view["cleanup_pending"] == true || job->retiring || state == "verifying" ||
               state == "cancelling" || state == "restoring";
    });
}

// Returns null for an unknown id. Callers hold lock_, since prepare may be changing the list.
RecoveryManager::JobPtr RecoveryManager::find(const std::string& id) const {
    for (const auto& job : jobs_) {
        if (job->id == id) return job;
    }
    return nullptr;
}

// Returns a copy with flags worked out at this moment, so the caller can use it after the lock is
// released. The flags do not become part of the stored view, apart from cleanup_pending, which is
// already there.
ordered_json RecoveryManager::public_view(const RestoreJob& job) const {
    ordered_json out = job.view;
    out["verification_cancel_version"] = 1;
    out["cancellable"] = job.state() == "verifying" && !job.control.cancelled().is_set();
    const bool pending = job.view["cleanup_pending"] == true;
    out["cleanup_pending"] = pending;
    // Mirrors the conditions under which cancel_verification starts a cleanup thread; change the
    // two together.
    out["cleanup_retryable"] = pending && !job.running && !job.retiring && !job.restore_started && !closing_;
    return out;
}

// Checks for a cancel before and after taking the lock. The second check catches one that arrived
// during the wait, which keeps a late phase from overwriting the cancelling state set under the
// same lock.
void RecoveryManager::progress(RestoreJob& job, const std::string& phase, const ordered_json& values) {
    job.control.check();
    std::lock_guard guard(lock_);
    job.control.check();
    ordered_json update = values.is_object() ? values : ordered_json::object();
    update["phase"] = phase;
    job.apply(update);
}

// The caller must hold lock_. It may be released during the wait, so anything other callers must
// see has to be on the job before this call.
void RecoveryManager::start_thread(const JobPtr& job, const std::string& name, std::function<void()> body) {
    // A job turns ready before its verification thread has left: that
    // thread still takes this lock to clear its running flag. Joining it
    // while holding the lock would never return, so wait (lock released)
    // until it is on its way out. Shutdown may begin meanwhile; it joins
    // the job's threads itself.
    changed_.wait(lock_, [&job] { return !job->running; });
    if (closing_) throw core::ValueError(SHUTTING_DOWN);
    // A finished thread still needs joining: assigning to a std::thread that is joinable ends the
    // process. The wait is short, as the old thread has already cleared its flag.
    if (job->thread.joinable()) job->thread.join();
    // Set before the thread exists. The new thread cannot clear it until the caller gives up
    // lock_.
    job->running = true;
    try {
        job->thread = std::thread([this, job, name, body = std::move(body)] {
            core::name_current_thread(name);
            // An exception that left the thread function would end the process, and the running
            // flag below must be cleared on every way out.
            try {
                body();
            } catch (...) {
                // The body records its own outcome on the job.
            }
            std::lock_guard guard(lock_);
            job->running = false;
            changed_.notify_all();
        });
    } catch (const std::exception& error) {
        // No thread exists to clear the flag, so it is reset here; otherwise a later start on this
        // job would wait forever.
        job->running = false;
        job->apply(outcome("failed", error.what()));
        throw;
    }
}

// A failed rollback or a kill during the copy leaves a marker that only
// offline recovery settles; where it is not available, the database would
// never open again, so no restore starts at all.
void RecoveryManager::refuse_without_offline_recovery() const {
    if (!offline_recovery::offline_recovery_available(platform_)) {
        throw core::ValueError(
            "Restoring a backup needs offline recovery, which is not available on this operating system. Nothing "
            "was changed.");
    }
}

// Reserves the admission, retires the oldest job if the list is full, notes the state of the
// database, adds the new job and starts its verification. lock_ is released between these steps,
// so shutdown is tested again after each gap.
ordered_json RecoveryManager::prepare(database::Database& store, const std::string& dataset, const json& filename) {
    refuse_without_offline_recovery();
    const std::string path = source(filename);
    JobPtr victim;
    {
        std::lock_guard guard(lock_);
        if (closing_) throw core::ValueError(SHUTTING_DOWN);
        if (busy()) throw core::ValueError("Another backup verification, restore or retained cleanup is in progress");
        // Makes busy() true, makes apply refuse and holds close back until settle() runs. Every
        // way out after this point must therefore reach settle().
        admitting_ = true;
        if (jobs_.size() >= JOB_LIMIT) {
            // Jobs are appended, so the front is the oldest. busy() has just ruled out a running
            // one; it may still be a ready preview, whose copy is then given up.
            victim = jobs_.front();
            victim->retiring = true;
        }
    }
    JobPtr job;
    const auto settle = [&] {
        std::lock_guard guard(lock_);
        if (victim) victim->retiring = false;
        admitting_ = false;
        changed_.notify_all();
    };
    try {
        if (victim) {
            // Joined without lock_, because the thread needs that lock to clear its running flag.
            if (victim->thread.joinable()) victim->thread.join();
            try {
                // Comes before the removal from the list: if it fails, the job must stay reachable
                // so that its cleanup can be retried.
                victim->ledger.cleanup();
            } catch (const std::exception& error) {
                cleanup_failed(*victim,
                               outcome("failed", "The old verification preview was retired. Verify the backup again."),
                               error.what());
                throw core::ValueError(
                    "The old verification copy could not be removed; retry its retained cleanup before verifying "
                    "another backup");
            }
            std::lock_guard guard(lock_);
            jobs_.remove(victim);
        }
        std::string epoch, read_revision;
        int64_t revision = 0;
        json counts;
        {
            std::lock_guard store_guard(store.lock);
            store.assert_available();
            // One savepoint around all reads, so that the epoch, the revisions and the counts
            // describe the same state of the database.
            core::with_savepoint(*store.db, "restore_admission_", [&] {
                store.assert_available();
                const auto stored = migrations::meta_value(*store.db, "database_epoch");
                // The epoch in the file must have the right form and equal the one the open store
                // remembers. A difference means that the file no longer belongs to this store.
                if (!stored || !lower_hex(*stored, 32) || *stored != store.database_epoch) {
                    throw core::ValueError(
                        "The hand database was restored or replaced. Reopen Quillmark and verify the backup again.");
                }
                epoch = *stored;
                read_revision = store.read_revision();
                revision = store.revision;
                counts = store.recovery_counts();
            });
        }
        std::lock_guard guard(lock_);
        if (closing_) throw core::ValueError(SHUTTING_DOWN);
        job = std::make_shared<RestoreJob>();
        job->id = core::random_uuid();
        // A UUID has 36 characters; without its 4 dashes it has the 32 that cancel_verification
        // demands of an id.
        job->id.erase(std::remove(job->id.begin(), job->id.end(), '-'), job->id.end());
        job->store = &store;
        job->dataset = dataset;
        job->source = path;
        job->epoch = epoch;
        job->read_revision = read_revision;
        job->revision = revision;
        const std::string created = database::now();
        ordered_json& view = job->view;
        view["id"] = job->id;
        view["status"] = "verifying";
        view["phase"] = "checking_source";
        view["filename"] = filename;
        view["dataset"] = dataset;
        view["created_at"] = created;
        view["updated_at"] = created;
        view["current_counts"] = counts;
        view["current_database_epoch"] = epoch;
        view["current_revision"] = revision;
        view["cleanup_pending"] = false;
        view["scope"] = JOB_SCOPE;
        jobs_.push_back(job);
    } catch (...) {
        settle();
        throw;
    }
    // The job is now listed as verifying, which keeps busy() true without the admission flag.
    settle();
    {
        std::lock_guard guard(lock_);
        // Shutdown may have begun after settle() let it go on. No thread has been started yet, so
        // the job is marked as cancelled on the spot.
        if (closing_) {
            job->control.request_cancel();
            job->apply(outcome("cancelled"));
            throw core::ValueError(SHUTTING_DOWN);
        }
        start_thread(job, "quillmark-verify-backup", [this, job] { verification(job); });
    }
    return status(job->id);
}

// An id that is not a string is treated like an unknown one.
ordered_json RecoveryManager::status(const json& id) {
    std::lock_guard guard(lock_);
    const JobPtr job = id.is_string() ? find(id.get<std::string>()) : nullptr;
    if (!job) throw core::ValueError("Restore verification is no longer available. Verify the backup again.");
    return public_view(*job);
}

// Runs on the job's thread. Each failure or cancel ends in the handler below, which cleans up
// before it publishes the outcome; success leaves the private copy in place for apply.
void RecoveryManager::verification(const JobPtr& job) {
    startup::StartupControl& control = job->control;
    const std::function<void()> check = [&control] { control.check(); };
    const std::string& path = job->source;
    try {
        check();
        // Taken before anything is read and compared again after the copy, so that the hash, the
        // checks and the copy can be tied to one unchanged file.
        const auto before = backup_files::signature(path);
        if (!before) throw core::ValueError("Backup not found in the local backup folder");
        // Asks for twice the backup's size plus the margin: a backup of 100 MB needs 200 MB and
        // the margin on top.
        backup_files::check_space(data_dir, 2 * (*before)[2] + backup_files::MARGIN);
        check();
        progress(*job, "hashing_source");
        // The backup is hashed while its reader checks it; a failed check
        // stops the hash at its next chunk (the future waits for it).
        struct ChecksFailed {};
        std::atomic<bool> checks_failed{false};
        // The hash may start on its own thread or be deferred; when deferred, it runs inside
        // source_hash.get().
        std::future<std::string> source_hash =
            std::async(std::launch::async | std::launch::deferred, [&path, &checks_failed, &check] {
                return backup_files::digest(path, [&] {
                    if (checks_failed.load()) throw ChecksFailed{};
                    check();
                });
            });
        // Declared after the future and therefore destroyed before it. When a check throws, the
        // flag is already up by the time the future's destructor waits for the hash.
        struct StopHash {
            std::atomic<bool>& failed;
            ~StopHash() { failed = true; }
        } stop_hash{checks_failed};

        auto reader = std::make_shared<core::Connection>(
            core::file_uri(std::filesystem::absolute(path).lexically_normal().string(), "mode=ro"),
            core::OpenOptions{.read_only = true, .create = false, .uri = true});
        // Builds the closing function for the ledger. It shares ownership of the connection, so
        // the handle survives this function's locals if closing fails and has to be retried.
        const auto close_connection = [](const std::shared_ptr<core::Connection>& db) {
            return [db] {
                startup::clear_sql_progress(*db, nullptr);
                try {
                    if (db->in_transaction()) db->exec("ROLLBACK");
                } catch (const core::SqliteError&) {
                }
                db->close();
                return true;
            };
        };
        job->ledger.add(close_connection(reader));
        const upgrade_checkpoint::SourceSummary summary = startup::sql_progress_scope(*reader, &control, [&] {
            // Stays open until the ledger closes the reader, so the checks, the summary and the
            // copy all see the same state.
            reader->exec("BEGIN");
            // Comes before the version is read, so that a foreign SQLite file gets a clear message
            // and not an SQL error about a missing table.
            for (const char* table : {"meta", "hands", "notes", "imports", "sources"}) {
                auto select = reader->prepare("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?1");
                select.bind(1, table);
                select.step();
                if (select.column_int64(0) == 0) throw core::ValueError("This file is not a Quillmark hand database");
            }
            const auto version = migrations::meta_value(*reader, "schema_version");
            // Digits and length are tested before std::stoi, which could otherwise throw. "-1" and
            // "12345" fail the form, "0" fails the range.
            const bool supported = version && !version->empty() && version->size() <= 4 &&
                                   version->find_first_not_of("0123456789") == std::string::npos &&
                                   std::stoi(*version) >= 1 && std::stoi(*version) <= migrations::SCHEMA_VERSION;
            if (!supported) {
                throw core::ValueError("Backup database version is unsupported or newer than this Quillmark version");
            }
            if (core::quick_check(*reader) != "ok") {
                throw core::ValueError("Backup database integrity verification failed");
            }
            return upgrade_checkpoint::source_info(*reader, check);
        });

        // Waits for the hash and rethrows its failure. Standing after the checks, it lets their
        // error be the one reported.
        const std::string source_sha256 = source_hash.get();
        check();
        // mkdtemp writes the chosen name over the X characters in place, so the string holds the
        // real folder afterwards.
        std::string folder = (std::filesystem::path(data_dir) / "quillmark-restore-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) throw std::system_error(errno, std::generic_category(), folder);
        // Registered at once, so that a failure in any later step removes the folder.
        job->ledger.set_folder(folder);
        const std::string prepared = folder + "/prepared.sqlite3";
        {
            std::lock_guard guard(lock_);
            job->folder = folder;
            job->prepared = prepared;
        }
        check();
        auto writer = std::make_shared<core::Connection>(prepared);
        job->ledger.add(close_connection(writer));
        core::copy_in_steps(*writer, *reader, 256, [&](int remaining, int total) {
            // progress throws after a cancel, which ends the copy at its next report.
            progress(*job, "copying_backup", {{"remaining_pages", remaining}, {"total_pages", total}});
        });
        check();
        // Reader and writer must both be closed before the signature is compared and the copy is
        // opened as a store.
        job->ledger.close_handles();
        check();
        if (backup_files::signature(path) != before) {
            throw core::ValueError("The backup file changed while it was being verified. Verify it again.");
        }

        progress(*job, "validating_and_migrating");
        // Calling an empty std::function would raise an error with no useful text.
        if (!opener_) throw core::ValueError("Backup verification is not available in this process.");
        startup::DatasetStartup view = control.for_dataset(job->dataset);
        std::shared_ptr<StagedStore> staged;
        try {
            // Opens the private copy, so that migrations write there and the backup stays as it
            // was.
            staged = opener_(prepared, &view);
        } catch (const startup::StartupCleanupError& retained) {
            // A failed opening can leave handles behind. Handing the retry to the ledger keeps the
            // folder until they have closed.
            if (retained.cleanup_failed()) job->ledger.add([retained] { return retained.retry_cleanup(); });
            throw;
        }
        job->ledger.add([staged] { return staged->close(); });
        database::Database& store = staged->database();
        ordered_json ready;
        // The quick check reads the whole copy once on a connection of its
        // own while the staged store's checks and audits run (the knowledge
        // audit reads on connections of its own too): at full size each takes
        // tens of seconds. Its failure is still the one reported first.
        std::future<std::string> quick = std::async(std::launch::async | std::launch::deferred, [&prepared, &control] {
            // The connection lives inside the task, so it is closed by the time quick.get()
            // returns.
            core::Connection checker(core::file_uri(std::filesystem::absolute(prepared).string(), "mode=ro"),
                                     core::OpenOptions{.read_only = true, .create = false, .uri = true});
            return startup::sql_progress_scope(checker, &control, [&] { return core::quick_check_read_ahead(checker); });
        });
        // Holds back a failure of the audits, so that the quick check can finish and its result
        // come first.
        std::exception_ptr after_check;
        try {
            std::lock_guard store_guard(store.lock);
            core::Connection& db = *store.db;
            startup::sql_progress_scope(db, &control, [&] {
                if (db.query_text("PRAGMA foreign_key_check")) {
                    throw core::ValueError("Backup has broken hand-reference integrity");
                }
                // Every completed hand needs its summary: 120 completed hands with 119 summaries
                // are refused. The fallback of -1 cannot match a count.
                const int64_t facts = db.query_int64("SELECT COUNT(*) FROM hand_summaries").value_or(-1);
                if (facts != store.counts().at("complete_count")) {
                    throw core::ValueError(
                        "Backup hand facts do not match its completed histories; use the matching source version to "
                        "rebuild it first");
                }
                staged->audit(check);
                const json counts = store.recovery_counts();
                // Both members hold the counts of the migrated copy. What the backup held before
                // migration is reported separately as source_counts.
                ready["prepared_counts"] = counts;
                ready["backup_counts"] = counts;
                ready["prepared_schema"] = std::stoll(migrations::meta_value(db, "schema_version").value_or("0"));
                ready["prepared_reconstruction"] =
                    std::stoll(migrations::meta_value(db, "reconstruction_version").value_or("0"));
            });
        } catch (...) {
            after_check = std::current_exception();
        }
        if (quick.get() != "ok") throw core::ValueError("Prepared backup integrity verification failed");
        if (after_check) std::rethrow_exception(after_check);
        {
            std::lock_guard store_guard(store.lock);
            // Last, once the checker has closed: the copy complete in its main file.
            startup::sql_progress_scope(*store.db, &control, [&] { store.db->exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
        }
        check();
        job->ledger.close_handles();
        check();
        // Taken after the handles are closed. restore_thread hashes the file again, so a write to
        // the copy after this point makes the restore refuse it.
        const std::string prepared_sha256 = backup_files::digest(prepared, check);

        std::lock_guard guard(lock_);
        check();
        // Cancelling happens under the same lock, so a job becomes either ready or cancelling, and
        // a late cancel cannot reach a job already published as ready.
        if (!control.mark_ready()) throw core::ValueError("Backup verification was cancelled.");
        ordered_json members = ordered_json::object();
        members["status"] = "ready";
        members["phase"] = "ready";
        members["source_schema"] = summary.source_schema;
        members["source_reconstruction"] = summary.source_reconstruction;
        ordered_json source_counts = ordered_json::object();
        for (const char* key : SOURCE_COUNT_KEYS) source_counts[key] = summary.source_counts.at(key);
        members["source_counts"] = source_counts;
        members["prepared_schema"] = ready["prepared_schema"];
        members["prepared_reconstruction"] = ready["prepared_reconstruction"];
        members["prepared_counts"] = ready["prepared_counts"];
        members["backup_counts"] = ready["backup_counts"];
        members["source_sha256"] = source_sha256;
        members["prepared_sha256"] = prepared_sha256;
        members["capture_after_restore"] = "paused";
        // apply compares the typed text with this member exactly, so case and spacing count.
        members["confirmation"] = "RESTORE " + job->view["filename"].get<std::string>();
        job->apply(members);
    } catch (...) {
        bool cancelled = false;
        const std::string text = first_cause_text(std::current_exception(), &cancelled);
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& error) {
            // A cancel can also surface as an interrupted SQL statement, which is an ordinary
            // error by type and is recognised here.
            cancelled = cancelled || startup::is_cancelled_interrupt(error, &control);
        } catch (...) {
        }
        // Without a recorded request, an error that looks like a cancellation is reported as a
        // failure.
        cancelled = cancelled && control.cancelled().is_set();
        control.mark_failed();
        finish_verification(job, cancelled ? outcome("cancelled") : outcome("failed", text));
    }
}

// Cleans up first and publishes the result second, so a final status means that the private copy
// is gone. Must be called without lock_, which it takes itself.
void RecoveryManager::finish_verification(const JobPtr& job, const ordered_json& result) {
    try {
        job->ledger.cleanup();
    } catch (const std::exception& error) {
        cleanup_failed(*job, result, error.what());
        return;
    }
    std::lock_guard guard(lock_);
    job->remembered.reset();
    // The copy that this text would have confirmed no longer exists.
    job->view.erase("confirmation");
    // A cancelled outcome brings no error of its own, so the message of an earlier failed cleanup
    // would otherwise remain.
    if (result["status"] == "cancelled") job->view.erase("error");
    job->apply(result);
    job->view["cleanup_pending"] = false;
}

void RecoveryManager::cleanup_failed(RestoreJob& job, const ordered_json& result, const std::string& error) {
    std::lock_guard guard(lock_);
    // Kept so that a later retry can publish the real outcome in place of the cleanup failure.
    // Until then cleanup_pending keeps the job busy and blocks new verifications and restores.
    job.remembered = result;
    job.view.erase("confirmation");
    job.apply({{"status", "failed"},
               {"phase", "cleanup_pending"},
               {"cleanup_pending", true},
               {"error", "Verification cleanup is incomplete; the private copy and owned handles were retained: " +
                             error}});
}

// Cancels a running verification or retries a retained cleanup. Repeating the call is harmless: a
// job already cancelling or cancelled just returns its view.
ordered_json RecoveryManager::cancel_verification(const std::string& id, database::Database* store,
                                                  const std::string& dataset, const std::string& epoch) {
    std::lock_guard guard(lock_);
    const JobPtr job = find(id);
    // Every part of the target must match, so that a request meant for a database since replaced
    // cannot stop another one's job.
    if (!job || !lower_hex(id, 32) || !lower_hex(epoch, 32) || (dataset != "user" && dataset != "demo") ||
        job->store != store || job->dataset != dataset || job->epoch != epoch) {
        throw VerificationCancelConflict("The verification job does not match that original database target");
    }
    // A copy, because applying an outcome would change the text behind the reference.
    const std::string state = job->state();
    if (state == "verifying") {
        // Asks only; the verification thread stops at its next check and publishes the final
        // status itself.
        job->control.request_cancel();
        job->apply(outcome("cancelling"));
    } else if (state == "cancelling" || state == "cancelled") {
    } else if (job->view["cleanup_pending"] == true && !job->restore_started) {
        if (closing_) {
            throw VerificationCancelConflict("Quillmark is shutting down; retained cleanup is owned by shutdown");
        }
        // If a cleanup is already under way, the current view is returned and no second thread is
        // started.
        if (!job->running && !job->retiring) {
            const ordered_json remembered = job->remembered.value_or(outcome("cancelled"));
            start_thread(job, "quillmark-verification-cleanup",
                         [this, job, remembered] { finish_verification(job, remembered); });
        }
    } else {
        throw VerificationCancelConflict("Only an active verification or its retained cleanup can be cancelled");
    }
    return public_view(*job);
}

// Stops verifications, waits for all job threads and removes what they own. A restore in progress
// is not interrupted but waited for. It may be called again after a failure, as the destructor
// does.
void RecoveryManager::close() {
    std::vector<JobPtr> jobs;
    {
        std::unique_lock guard(lock_);
        closing_ = true;
        for (const auto& job : jobs_) {
            if (job->state() == "verifying") {
                job->control.request_cancel();
                job->apply(outcome("cancelling"));
            }
        }
        // An admission may still be joining or cleaning up the oldest job. Waiting for it keeps
        // two threads from joining the same one and settles the list before it is copied.
        changed_.wait(guard, [this] { return !admitting_; });
        jobs.assign(jobs_.begin(), jobs_.end());
    }
    for (const auto& job : jobs) {
        // Joined without lock_, which the threads need in order to finish. A thread cannot join
        // itself, hence the comparison of ids.
        if (job->thread.joinable() && job->thread.get_id() != std::this_thread::get_id()) job->thread.join();
    }
    std::vector<std::string> collected;
    for (const auto& job : jobs) {
        std::optional<ordered_json> remembered;
        bool finish = false;
        {
            std::lock_guard guard(lock_);
            // Covers a job that is still cancelling although its thread has ended, and one whose
            // earlier cleanup failed.
            finish = job->state() == "cancelling" || job->view["cleanup_pending"] == true;
            remembered = job->remembered;
        }
        if (finish) {
            finish_verification(job, remembered.value_or(outcome("cancelled")));
            std::lock_guard guard(lock_);
            if (job->view["cleanup_pending"] == true) collected.push_back(job->view["error"].get<std::string>());
            continue;
        }
        try {
            // Ready, complete and failed jobs come here. For those already cleaned up the ledger
            // is empty and the call does nothing.
            job->ledger.cleanup();
        } catch (const std::exception& error) {
            cleanup_failed(*job, outcome("failed", "The verification preview was closed."), error.what());
            collected.push_back(error.what());
        }
    }
    // Thrown after all jobs have been tried, so that one failed cleanup does not keep the others
    // from being done.
    if (!collected.empty()) {
        std::string joined;
        for (const auto& text : collected) joined += (joined.empty() ? "" : "; ") + text;
        throw std::runtime_error(
            "Backup verification cleanup is still incomplete; retain its owned files and handles: " + joined);
    }
}

// Starts the restore of a verified copy and returns at once; progress and result are read through
// status.
ordered_json RecoveryManager::apply(const json& id, const json& confirmation, database::Database& store,
                                    const std::string& dataset, const RestoreCallback& restore) {
    refuse_without_offline_recovery();
    std::lock_guard guard(lock_);
    if (closing_) throw core::ValueError(SHUTTING_DOWN);
    const bool cleaning = admitting_ || std::any_of(jobs_.begin(), jobs_.end(), [](const JobPtr& job) {
                              return job->view["cleanup_pending"] == true || job->retiring;
                          });
    if (cleaning) throw core::ValueError("Verification cleanup must finish before restoring a backup");
    const JobPtr job = id.is_string() ? find(id.get<std::string>()) : nullptr;
    if (!job || job->state() != "ready") throw core::ValueError("Verify the selected backup before restoring it");
    // Compared by address: a store opened anew is a different target, even for the same file.
    if (job->store != &store || job->dataset != dataset) {
        throw core::ValueError("The selected database changed. Verify the backup in the intended database.");
    }
    if (!confirmation.is_string() || confirmation != job->view["confirmation"]) {
        throw core::ValueError("Type the exact restore confirmation shown in the preview");
    }
    if (std::any_of(jobs_.begin(), jobs_.end(), [](const JobPtr& other) { return other->state() == "restoring"; })) {
        throw core::ValueError("A restore is already in progress");
    }
    job->restore_started = true;
    // Set before start_thread, which may release the lock while it waits. Another apply in that
    // gap then finds a restore in progress and is refused.
    job->apply({{"status", "restoring"}, {"phase", "waiting_for_imports"}});
    start_thread(job, "quillmark-restore-backup", [this, job, restore] { restore_thread(job, restore); });
    return public_view(*job);
}

// Runs on the job's thread and records success or failure on the job. The private copy is removed
// in both cases, so another attempt needs a new verification.
void RecoveryManager::restore_thread(const JobPtr& job, const RestoreCallback& restore) {
    try {
        // The copy may have waited a long time for its confirmation, so its bytes are hashed again
        // before use.
        if (backup_files::digest(job->prepared) != job->view["prepared_sha256"]) {
            throw core::ValueError("The verified restore snapshot changed. Verify the backup again.");
        }
        std::error_code ignored;
        // If the size of the current database cannot be read, it counts as 0 below. The prepared
        // copy has no such fallback: failing to read its size throws and fails the job.
        const auto database_size = static_cast<int64_t>(std::filesystem::file_size(job->store->path, ignored));
        const auto prepared_size = static_cast<int64_t>(std::filesystem::file_size(job->prepared));
        // With a database of 300 MB and a copy of 200 MB this asks for 700 MB plus the margin.
        backup_files::check_space(data_dir, (ignored ? 0 : database_size) + 2 * prepared_size + backup_files::MARGIN);
        // The epoch and revisions are those noted at admission, not the current ones.
        const RestoreRequest request{job->store, job->dataset, job->prepared, job->epoch, job->revision,
                                     job->read_revision};
        ordered_json result = restore(request, [this, job](const std::string& phase, int remaining, int total) {
            std::lock_guard guard(lock_);
            job->apply({{"phase", phase}, {"remaining_pages", remaining}, {"total_pages", total}});
        });
        // The callback may report a backup of the database as it was before the restore. It gets a
        // display record like a manual backup, with the counts noted at admission.
        if (result.contains("recovery_backup") && result["recovery_backup"].is_object()) {
            const ordered_json& saved = result["recovery_backup"];
            const database::BackupFileRecord file{saved["filename"].get<std::string>(),
                                                 saved["created_at"].get<std::string>(), saved["size"].get<int64_t>(),
                                                 saved["sha256"].get<std::string>()};
            ordered_json counts;
            {
                std::lock_guard guard(lock_);
                counts = job->view["current_counts"];
            }
            try {
                record(file, job->dataset, "before_restore", counts);
            } catch (const std::system_error& error) {
                // The restore has already taken place, so a record that cannot be saved adds a
                // warning and does not turn the job into a failure.
                result["warning"] = std::string(
                                        "The restore succeeded and its recovery backup is valid, but backup display "
                                        "metadata could not be saved: ") +
                                    error.what();
            }
        }
        std::lock_guard guard(lock_);
        job->apply({{"status", "complete"}, {"phase", "complete"}, {"result", result}});
    } catch (const std::exception& error) {
        std::lock_guard guard(lock_);
        job->apply(outcome("failed", error.what()));
    }
    try {
        job->ledger.cleanup();
    } catch (const std::exception&) {
        // Not recorded on the job: shutdown removes the folder again.
    }
}

}  // namespace qm::recovery_manager
