/*
 * Rebuilds a hand database from a managed backup while the application is closed, keeping the
 * refused database files as evidence. A preview verifies the backup, prepares a candidate copy in
 * a job folder and writes a plan named by its own hash; apply_recovery then puts that plan into
 * effect by renaming files. The public functions run through guarded, which holds the launch lock,
 * the server lock and the database admission around one Run and completes pending closes before it
 * answers. A control file beside the database records how far an apply has come, so an interrupted
 * one resumes by comparing paths with recorded files. inspect_plan reads the same evidence without
 * moving anything, and a locator file remembers which plan is under review.
 */
#include "quill_mark/service/offline_recovery_engine.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/recovery/backup_files.hpp"
#include "quill_mark/service/lifecycle_locks.hpp"
#include "quill_mark/storage/database.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/storage/schema/database_admission.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/startup.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::offline_recovery_engine {

namespace fs = std::filesystem;
namespace rec = offline_recovery;
using nlohmann::json;
using rec::MaybeRecord;

namespace {

// The wait between two rounds of Run::drain while a close is still pending.
constexpr auto CLEANUP_WAIT = std::chrono::milliseconds(50);
// Slept after each reported copy step in prepare, on the thread that runs the operation.
constexpr auto COPY_PAUSE = std::chrono::milliseconds(10);
// The marker's bytes as the preview saw them, written into the job's original folder. It has
// another name than the retired marker because both lie in that folder once the live marker has
// been moved there.
constexpr const char* MARKER_COPY = "restore-state.preview.json";
constexpr const char* RETIRED_MARKER = "restore-state.json";

// Builds the error without throwing it, so call sites write "throw refusal(...)" and the compiler
// sees that control ends there. Callers tell refusals apart by the code: apply_recovery and
// managed_backup_choices depend on that or on the type.
OfflineRecoveryError refusal(const std::string& message, const std::string& code = "unsafe_state") {
    return OfflineRecoveryError(message, code);
}

// Reads errno, so it belongs directly after the failed system call. The result is a
// std::system_error and not an OfflineRecoveryError; code that wants to tolerate both must catch
// both, as the backup list does.
[[noreturn]] void raise_errno(const std::string& path) { throw std::system_error(errno, std::generic_category(), path); }

// Says that something has the name, not what it is. Where the contents matter the callers use
// rec::same with a recorded file instead.
bool present(const std::string& path) { return core::path_status(path).has_value(); }

// Counts the bytes that do not continue a UTF-8 sequence. The two bytes C3 A9 give 1: C3 & C0 is
// C0 and counts, A9 & C0 is 80 and does not. Malformed text is counted by the same rule, not
// refused.
std::size_t code_points(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// The guarded run of one operation: the data folder, its pinned folders,
// the held locks and admission, and the closes still to be completed.
class Run {
public:
    // The dataset must already be known to database_file, whose result is dereferenced untested;
    // guarded checks it first. The root folder is pinned here, before any other folder, and its
    // device and inode become the root_identity that plans carry, so a plan is tied to this very
    // folder and not just to its path.
    Run(std::string root_, const std::string& dataset_, const Hooks& hooks_) : root(std::move(root_)), dataset(dataset_), hooks(hooks_) {
        db = *rec::database_file(dataset);
        target = join(root, db);
        marker = target + database::RESTORE_MARKER_SUFFIX;
        control = target + rec::CONTROL_SUFFIX;
        review = target + rec::REVIEW_SUFFIX;
        const core::FileIdentity identity = folder(root, false);
        root_identity = json::array({identity.device, identity.inode});
    }

    std::string root, dataset, db, target, marker, control, review;
    json root_identity;
    // Held by reference: the caller's Hooks must outlive the run.
    const Hooks& hooks;
    // While this is set, check() tests it as well. guarded clears it before the final drain.
    std::shared_ptr<database_admission::DatabaseAdmission> admission;

    // The descriptor stays owned by the lock object; the run just compares it with the path. No
    // mutex is taken, so locks have to be added before the body starts a second thread, as guarded
    // does.
    void add_lock(const std::string& path, int fd) { locks_.push_back({path, fd}); }

    // Safe from the threads that hash or verify beside the run's own.
    void check() {
        // Held through the whole check, the caller's hook included, so two threads do not run that
        // hook at once through here. The mutex is not recursive: calling check() with guard_ held
        // would deadlock.
        std::lock_guard guard(guard_);
        if (hooks.check) hooks.check();
        // A pinned path must still lead to the folder seen first. A folder renamed away and
        // recreated under the same name has another identity and ends the run.
        for (const auto& [path, identity] : folders_) {
            const auto status = core::path_status(path);
            if (!status || !status->directory || status->identity != identity) {
                throw refusal("A recovery folder was replaced.");
            }
        }
        // A lock stays with the open file, not with its name. If the lock file were deleted and
        // created anew, another process could lock the new one while this run still held the old,
        // so the path must lead to the descriptor's own file.
        for (const auto& [path, fd] : locks_) {
            const auto status = core::path_status(path);
            if (!status || !status->single_name_file() || status->identity != core::descriptor_status(fd).identity) {
                throw refusal("A held recovery lock was replaced.");
            }
        }
        if (admission) {
            try {
                admission->check();
            } catch (const database_admission::DatabaseAdmissionError& error) {
                throw refusal(std::string("Database recovery admission is unsafe: ") + error.what());
            }
        }
    }

    // Checks first, so a phase is not reported when a lock or folder has been lost. The progress
    // callable runs after check() has released the mutex, and what it throws passes to the caller,
    // which lets it stop the operation. A "phase" in members is overwritten.
    void event(const std::string& phase, json members = json::object()) {
        check();
        members["phase"] = phase;
        if (hooks.progress) hooks.progress(members);
    }

    // The first call for a path pins its identity; later calls must find the same one, so calling
    // it twice is harmless and also serves as a check. rec::directory runs before the mutex is
    // taken.
    core::FileIdentity folder(const std::string& path, bool create) {
        const core::FileIdentity identity = rec::directory(path, create);
        std::lock_guard guard(guard_);
        const auto [it, added] = folders_.emplace(path, identity);
        if (!added && it->second != identity) throw refusal("A recovery folder was replaced.");
        return identity;
    }

    // Refuses a folder that folder() has not pinned. Both parent folders of a move must therefore
    // have been pinned earlier in the same run.
    core::FileIdentity pinned(const std::string& path) const {
        std::lock_guard guard(guard_);
        const auto it = folders_.find(path);
        if (it == folders_.end()) throw refusal("A recovery rename folder was replaced.");
        return it->second;
    }

    // Hands the object to the run for closing. The stored function shares ownership, so the object
    // lives at least until its close has returned true in drain. Retain an object right after
    // opening it, so that an error on the next line still gets it closed. The list has no mutex:
    // work on a side thread must close its own objects.
    template <typename T>
    T& retain(std::shared_ptr<T> object, std::function<bool(T&)> close) {
        T& held = *object;
        cleanup_.push_back([object, close] { return close(*object); });
        return held;
    }
    // For a close that has no object to keep, such as a retry of a failed start-up cleanup.
    void retain(std::function<bool()> close) { cleanup_.push_back(std::move(close)); }

    // Runs every pending close until all have completed; a signal raised by
    // the progress callable is kept and raised afterwards unless another
    // error is already on its way.
    void drain(bool propagating) {
        std::exception_ptr kept;
        // There is no limit on the rounds: the run's locks are to outlast its connections, so this
        // waits as long as a close is unfinished. Within a round the closes run in the order they
        // were retained.
        while (true) {
            std::vector<std::function<bool()>> pending;
            for (auto& close : cleanup_) {
                try {
                    // False means "not yet" and keeps the entry for the next round, as does an
                    // exception further down.
                    if (!close()) pending.push_back(std::move(close));
                } catch (const startup::StartupCleanupError& error) {
                    // A start-up cleanup error carries its own way to go on, so the retry replaces
                    // the original close. When the error reports that its cleanup did not fail,
                    // the entry is finished and dropped.
                    if (error.cleanup_failed()) pending.push_back([error] { return error.retry_cleanup(); });
                } catch (...) {
                    pending.push_back(std::move(close));
                }
            }
            cleanup_ = std::move(pending);
            if (cleanup_.empty()) break;
            try {
                // Calls the hook directly and not through event(), because event() would run
                // check(), and a failing check must not break off the cleanup.
                if (hooks.progress) hooks.progress(json{{"phase", "cleanup_pending"}, {"pending", cleanup_.size()}});
            } catch (...) {
                // Just the first exception is kept. Stopping here would leave connections open
                // while the locks are given up.
                if (!kept) kept = std::current_exception();
            }
            std::this_thread::sleep_for(CLEANUP_WAIT);
        }
        // With an error already under way the kept one is dropped, so the caller sees the original
        // cause.
        if (kept && !propagating) std::rethrow_exception(kept);
    }

private:
    // Guards folders_ and the course of check(). It does not cover locks_ outside check(), nor
    // cleanup_, which belong to the run's own thread.
    mutable std::mutex guard_;
    std::map<std::string, core::FileIdentity> folders_;
    std::vector<std::pair<std::string, int>> locks_;
    std::vector<std::function<bool()>> cleanup_;
};

// The start-up progress of the private store: every call runs the run's
// full check, and an SQLite interrupt comes back as the check's own error.
class Adapter final : public startup::StartupProgress {
public:
    // Keeps the run by reference. One adapter serves one thread, since remembered_ has no lock;
    // verify_backup therefore makes its own.
    explicit Adapter(Run& run) : run_(run) {}
    void check() override { run_.check(); }
    void report(std::string_view phase, std::optional<std::string>, std::optional<int64_t> completed,
                std::optional<int64_t> total) override {
        // Absent numbers are left out and not sent as null, so a listener must test for them.
        json members = json::object();
        if (completed) members["completed"] = *completed;
        if (total) members["total"] = *total;
        run_.event("preparing_" + std::string(phase), members);
    }
    // SQLite calls this in the middle of a statement, where an exception must not pass through its
    // C frames. The exception is stored and 1 is returned, which makes SQLite interrupt the
    // statement; sql_errors later raises the stored one. A later check that succeeds clears it.
    int sql_progress() override {
        try {
            run_.check();
            remembered_ = nullptr;
            return 0;
        } catch (...) {
            if (!remembered_) remembered_ = std::current_exception();
            return 1;
        }
    }
    const core::Event& cancelled() const override { return never_; }
    // The handler keeps this adapter's address, so it must be cleared or its connection closed
    // before it could run without the adapter. close_connection clears it first for that reason.
    // The 1000 is SQLite's count of instructions between calls.
    void install(core::Connection& db) {
        db.set_progress_handler(1000, [this] { return sql_progress(); });
    }

    // Runs SQL work and turns an interrupt caused by sql_progress back into the error that caused
    // it. Starting with an empty remembered_ keeps an exception from an earlier run out of this
    // one.
    template <typename F>
    auto sql_errors(F&& body) -> decltype(body()) {
        remembered_ = nullptr;
        try {
            // A void body has no result to hold, so the two cases need separate code; both forget
            // a remembered error once the body has succeeded.
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                remembered_ = nullptr;
            } else {
                auto result = body();
                remembered_ = nullptr;
                return result;
            }
        } catch (const std::exception& error) {
            // Takes the stored error and clears the field in one step. It replaces the SQLite
            // error when that is an interrupt; a constraint failure, say, passes unchanged even if
            // a check had failed before, and so does an interrupt with nothing remembered.
            const std::exception_ptr remembered = std::exchange(remembered_, nullptr);
            if (remembered && interrupted(error)) std::rethrow_exception(remembered);
            throw;
        }
    }

private:
    // An SqliteError is judged by its own code. Other exceptions are compared by their whole text
    // in lower case: "Interrupted" matches, "query interrupted" does not.
    static bool interrupted(const std::exception& error) {
        if (const auto* sqlite = dynamic_cast<const core::SqliteError*>(&error)) return sqlite->is_interrupt();
        std::string text = error.what();
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text == "interrupted";
    }

    Run& run_;
    std::exception_ptr remembered_;
    core::Event never_;
};

// Turns the caller's folder into one canonical absolute path. "~" and "~/x" are expanded, "~name"
// is not; with HOME at /home/a, "~/x" becomes "/home/a" + "/x". Without HOME the tilde stays and
// is taken as an ordinary name.
std::string resolve_root(const std::string& data_dir) {
    std::string path = data_dir;
    if (path == "~" || path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home != nullptr) path = std::string(home) + path.substr(1);
    }
    // Normalizing keeps a trailing slash, so "/data/x/" still needs the trimming that follows. The
    // root "/" itself is left alone.
    path = fs::absolute(path).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Tests the path as it was named. This has to come before canonical, which replaces symbolic
    // links and would hide them from the test.
    rec::directory(path, false);
    return fs::canonical(path).string();
}

// One public operation inside its guarded run.
json guarded(const std::string& data_dir, const std::string& dataset, const Hooks& hooks,
             const std::function<json(Run&)>& body) {
    // Must precede the Run, whose constructor dereferences the same lookup.
    if (!rec::database_file(dataset)) throw refusal("Choose exactly user or demo.", "invalid_request");
    if (!rec::offline_recovery_available(hooks.platform)) {
        throw refusal("Offline restore recovery currently requires POSIX directory synchronization.",
                      "unsupported_platform");
    }
    const std::string root = resolve_root(data_dir);
    // A wait of zero milliseconds: a held lock means that the application is running or still
    // stopping, and the caller hears "busy" at once instead of hanging.
    const auto take = [&](const char* name) {
        try {
            return std::make_unique<lifecycle_locks::FileLock>(join(root, name), std::chrono::milliseconds(0));
        } catch (const core::LifecycleError&) {
            throw refusal("Close Quillmark and let it finish stopping before offline recovery. No process was signalled.",
                          "busy");
        }
    };
    // Both locks are declared before the run, so they are destroyed after it, and their
    // descriptors stay valid as long as run.check() may use them.
    const auto launch = take(lifecycle_locks::LAUNCH_LOCK);
    const auto server = take(lifecycle_locks::SERVER_LOCK);
    Run run(root, dataset, hooks);
    run.add_lock(join(root, lifecycle_locks::LAUNCH_LOCK), launch->fd());
    run.add_lock(join(root, lifecycle_locks::SERVER_LOCK), server->fd());
    json result;
    std::exception_ptr failure;
    // Failures from here on are caught and kept, not passed straight out, because the closes below
    // have to finish before the locks are released.
    try {
        // The admission is set before acquire, so that even a failed attempt is closed at the end.
        run.admission = std::make_shared<database_admission::DatabaseAdmission>(run.target);
        try {
            run.admission->acquire(true);
            run.admission->check();
        } catch (const database_admission::DatabaseAdmissionBusy&) {
            throw refusal(
                "Close every Quillmark database connection before offline recovery. No process was signalled.", "busy");
        } catch (const database_admission::DatabaseAdmissionError& error) {
            throw refusal(std::string("Database recovery admission is unsafe: ") + error.what());
        }
        // Follows a successful acquire, which is when the lock path and descriptor are read. From
        // here on check() also notices a replaced admission lock file.
        run.add_lock(*run.admission->lock_path(), run.admission->descriptor());
        run.check();
        // An SQLite error that reaches this point becomes one fixed message with the code
        // "database_verification"; SQLite's own text is not passed on. Errors of the run's checks
        // have already been restored by Adapter::sql_errors.
        try {
            result = body(run);
        } catch (const core::SqliteError&) {
            throw refusal(
                "SQLite recovery verification did not finish. Preserve the guards and evidence; verify or explicitly "
                "resume the same plan.",
                "database_verification");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const auto admission = run.admission;
    // Queued behind whatever the body left open, so each round tries the database connections
    // before it tries the admission.
    if (admission) run.retain([admission] { return admission->close(); });
    // A check made while draining must not test an admission that is being closed, so the run lets
    // go of it. The retained close holds its own reference.
    run.admission.reset();
    run.drain(failure != nullptr);
    if (failure) std::rethrow_exception(failure);
    return result;
}

// The job folder, its "original" folder pinned with it.
std::string job_folder(Run& run, const std::string& job_id, bool create) {
    // The identity becomes a folder name, so its form is tested before any path is built from it.
    if (!rec::lower_hex(job_id, 64)) throw refusal("Recovery job identity is invalid.", "invalid_request");
    const std::string evidence = join(run.root, rec::EVIDENCE_FOLDER);
    // The three folders are pinned from the outside in. move() later needs the job folder and its
    // original folder among the pinned ones. With create false, a missing folder is left missing.
    run.folder(evidence, create);
    const std::string job = join(evidence, job_id);
    const core::FileIdentity identity = run.folder(job, create);
    run.folder(join(job, rec::ORIGINAL_FOLDER), create);
    // Apply moves files between the data folder and the job by rename, which cannot cross
    // filesystems. Element 0 of root_identity is the device.
    if (identity.device != run.root_identity[0].get<uint64_t>()) {
        throw refusal("Recovery preparation must remain on the database filesystem.");
    }
    return job;
}

// The checks run from cheap to costly: tables, schema version, SQLite integrity, then the
// validation audit. The same test is used for the backup, for the prepared candidate and for the
// installed file.
void verify_database(core::Connection& db, const std::function<void()>& check) {
    for (const char* table : {"meta", "hands", "notes", "imports", "sources"}) {
        auto select = db.prepare("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?1");
        select.bind(1, table);
        // COUNT(*) yields a row even when nothing matches, so the result of step() needs no test.
        select.step();
        if (select.column_int64(0) == 0) throw refusal("The managed backup is not a Quillmark hand database.");
    }
    // One to four digits, no sign: "12" passes and so does "0012", while "", "-1", "1.0" and
    // "12345" fail. The tests stand in this order because the length and digit checks keep
    // std::stoll from throwing.
    const auto version = migrations::meta_value(db, "schema_version");
    const bool supported = version && !version->empty() && version->size() <= 4 &&
                           version->find_first_not_of("0123456789") == std::string::npos &&
                           std::stoll(*version) >= 1 && std::stoll(*version) <= migrations::SCHEMA_VERSION;
    if (!supported) throw refusal("The managed backup schema is unsupported or newer than this product.");
    {
        // Read no further than a first row other than "ok": after reporting
        // a broken page, SQLite's check stops with an error of its own.
        auto quick = db.prepare("PRAGMA quick_check");
        // Sound means exactly one row that reads "ok". The && chain stops reading at the first row
        // that says something else.
        const bool sound = quick.step() && quick.column_text(0) == "ok" && !quick.step();
        auto foreign = db.prepare("PRAGMA foreign_key_check");
        // foreign_key_check returns one row for each violation, so a first row is enough to
        // refuse. It is not run at all if the quick check has failed.
        if (!sound || foreign.step()) throw refusal("Recovery database integrity verification failed.");
    }
    try {
        validation_storage::audit_storage(db, check);
    } catch (const validation_storage::ValidationStorageError& error) {
        throw refusal(std::string("Historical validation evidence could not be verified. Preserve the database and "
                                  "its recovery backups. ") +
                          error.what(),
                      "database_verification");
    }
}

// Immutable unless the file may still have a write-ahead log to read.
std::shared_ptr<core::Connection> readonly(const std::string& path, bool immutable = true) {
    // With immutable=1 SQLite takes no locks and ignores a write-ahead log, which fits a
    // standalone file nobody writes. The uri option is needed for the part after the question mark
    // to be read as parameters.
    return std::make_shared<core::Connection>(core::file_uri(path, immutable ? "mode=ro&immutable=1" : "mode=ro"),
                                              core::OpenOptions{.read_only = true, .create = false, .uri = true});
}

// May be called again on a closed connection, where it returns true at once. prepare relies on
// that: it closes a reader early and leaves the retained entry to find it closed. A failure to
// clear the handler is ignored; a throwing close() reaches drain, which tries again.
bool close_connection(core::Connection& db) {
    if (!db.is_open()) return true;
    try {
        db.clear_progress_handler();
    } catch (const core::SqliteError&) {
    }
    db.close();
    return true;
}

// Runs `beside` on a thread of its own while `body` runs on this one; they
// read different files, or the same file without writing it. A failure of
// `body` wins and `beside` is waited for; a failure of `beside` is raised
// once `body` has succeeded.
void overlapped(const std::function<void()>& beside, const std::function<void()>& body) {
    // With both policies the library may also choose to defer. Then `beside` runs on this thread
    // inside side.get(), later but with the same result, so callers must not count on real
    // overlap.
    std::future<void> side = std::async(std::launch::async | std::launch::deferred, beside);
    try {
        body();
        // Waits for `beside` and raises its failure here, into the catch below.
        side.get();
    } catch (...) {
        // get() leaves the future invalid, so valid() tells who failed: still valid means that
        // body() threw and `beside` has yet to be waited for. The wait cannot be left out, since
        // the callables refer to the caller's local variables.
        if (side.valid()) {
            try {
                side.get();
            } catch (...) {
                // The body's failure is the one passed on.
            }
        }
        throw;
    }
}

// The backup's integrity, schema and validation storage, on a reader of
// its own that is closed again.
void verify_backup(Run& run, const std::string& source) {
    // Runs on the side thread of overlapped. It keeps its own adapter and closes its reader by
    // hand because the run's cleanup list has no lock.
    Adapter adapter(run);
    adapter.sql_errors([&] {
        const auto reader = readonly(source);
        try {
            adapter.install(*reader);
            verify_database(*reader, [&] { run.check(); });
        } catch (...) {
            try {
                close_connection(*reader);
            } catch (const core::SqliteError&) {
                // The verification's own failure is the one passed on.
            }
            throw;
        }
        // Outside the try above, so that a failing close after a good verification is reported and
        // not swallowed.
        close_connection(*reader);
    });
}

// A prepared copy: `file` is the bare name that goes into the plan, `path` the same file within
// the job folder. `epoch` is written into the copy and into the plan, and apply compares the two.
struct Candidate {
    std::string path;
    std::string file;
    std::string epoch;
    json counts;
};

// Copies the verified backup into the job folder and prepares it there.
Candidate prepare(Run& run, const std::string& source, const std::string& job) {
    Candidate out;
    // A random name lets the same job be previewed again without touching the candidate of an
    // earlier plan, which can then still be applied.
    out.file = "prepared-" + core::random_hex(32) + ".sqlite3";
    out.path = join(job, out.file);
    // SQLite opens an empty file as a new database, so the copy below can write into it.
    rec::exclusive(out.path, "");
    {
        Adapter adapter(run);
        // First stage: copy page by page, then close both connections before the Store opens the
        // file in the second stage.
        adapter.sql_errors([&] {
            auto reader = readonly(source);
            run.retain(reader, std::function<bool(core::Connection&)>(close_connection));
            adapter.install(*reader);
            auto writer = std::make_shared<core::Connection>(out.path);
            run.retain(writer, std::function<bool(core::Connection&)>(close_connection));
            // Each step's event runs the full check, so the copy can be stopped between steps and
            // does not outlast a lost lock.
            core::copy_in_steps(*writer, *reader, 256, [&](int remaining, int total) {
                run.event("copying_backup", {{"remaining", remaining}, {"total", total}});
                std::this_thread::sleep_for(COPY_PAUSE);
            });
            run.drain(false);
        });
    }
    {
        Adapter adapter(run);
        adapter.sql_errors([&] {
            std::shared_ptr<store::Store> store;
            try {
                // The Store gets the adapter as its start-up progress, so the work of opening it
                // reports phases such as "preparing_..." and can be stopped by the run's check.
                store = std::make_shared<store::Store>(out.path, &adapter, false);
            } catch (const startup::StartupCleanupError& error) {
                // A failed start may leave its own cleanup unfinished. It is handed to the run and
                // drained before the error goes on, so that nothing still has the candidate open
                // when the caller hears of it.
                if (error.cleanup_failed()) run.retain([error] { return error.retry_cleanup(); });
                run.drain(true);
                std::rethrow_exception(startup::first_failure(std::current_exception()));
            }
            // Close reports the store's own state: if it is not closed yet, drain comes back to
            // it.
            run.retain(store, std::function<bool(store::Store&)>([](store::Store& s) {
                           s.close();
                           return s.closed();
                       }));
            {
                std::lock_guard guard(store->lock);
                core::Connection& db = *store->db;
                adapter.install(db);
                // Takes the write lock at the start, so the three meta rows below are written
                // together or not at all.
                db.exec("BEGIN IMMEDIATE");
                try {
                    // The copy brings the backup's meta rows with it, so a key may exist already
                    // and then has its value replaced.
                    auto upsert = db.prepare(
                        "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
                        "excluded.value");
                    // A fresh epoch marks the candidate as a generation of its own, different from
                    // the backup it was copied from. apply_recovery looks for this value in the
                    // installed file.
                    out.epoch = core::random_hex(32);
                    const std::pair<const char*, std::string> rows[] = {
                        {"database_epoch", out.epoch},
                        {"mutation_epoch_required", "1"},
                        {"watch", "{\"folders\": [], \"enabled\": false}"}};
                    for (const auto& [key, value] : rows) {
                        upsert.bind(1, key).bind(2, value).run();
                        upsert.reset();
                    }
                    // Drops the prepared statement before the commit, so none is left open on the
                    // connection.
                    upsert = core::Statement();
                    db.exec("COMMIT");
                } catch (...) {
                    // The handler goes first: a check that still fails would otherwise interrupt
                    // the ROLLBACK too. SQLite may have rolled back by itself after some errors,
                    // hence the test of in_transaction.
                    db.clear_progress_handler();
                    if (db.in_transaction()) db.exec("ROLLBACK");
                    throw;
                }
            }
            {
                // A reader of its own: on the store's connection the same
                // integrity check runs many times slower.
                auto reader = readonly(out.path, false);
                run.retain(reader, std::function<bool(core::Connection&)>(close_connection));
                adapter.install(*reader);
                verify_database(*reader, [&] { run.check(); });
                // Closed now and not at the drain, so that this reader is gone before the log is
                // checkpointed below.
                close_connection(*reader);
            }
            // The audits call their check for every parsed object: the
            // caller's check runs each time, the folder, lock and admission
            // tests every 1024th time (SQLite progress runs them too).
            // The knowledge audit's threads share these checks.
            std::atomic<int64_t> calls{0};
            // The audit's threads call one shared check; the lock lets the caller's hook run on
            // one of them at a time.
            std::mutex check_lock;
            const std::function<void()> check = [&] {
                // Calls 1 to 1023 run the caller's hook alone; call 1024 runs run.check(), which
                // begins with that hook. So the hook is not skipped on either branch.
                if (++calls % 1024 == 0) {
                    std::lock_guard guard(check_lock);
                    run.check();
                } else if (run.hooks.check) {
                    std::lock_guard guard(check_lock);
                    run.hooks.check();
                }
            };
            store->audit_hud_ownership(check);
            std::lock_guard guard(store->lock);
            // Re-validating every hand is the bulk of a preview: each thread
            // reads its share of the committed candidate on its own connection.
            history_knowledge_store::audit_knowledge_file(*store->db, out.path, check);
            core::Connection& db = *store->db;
            adapter.install(db);
            out.counts = store->recovery_counts();
            // The two fallbacks differ on purpose of the comparison: with no value on either side,
            // -1 meets -2 and the candidate is still refused.
            if (db.query_int64("SELECT COUNT(*) FROM hand_summaries").value_or(-1) !=
                out.counts.value("complete_count", int64_t{-2})) {
                throw refusal("Prepared facts disagree with the completed hand histories.");
            }
            // Moves the write-ahead log into the main file and empties it. The plan records the
            // main file alone, so nothing may be left outside it.
            db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            // Ends the checks on this connection before the store is closed by the drain below,
            // while the adapter still exists.
            db.clear_progress_handler();
        });
        run.drain(false);
    }
    // A sidecar left after closing could hold content that the recorded hash would not cover.
    for (const char* suffix : rec::SIDECARS) {
        if (present(out.path + suffix)) throw refusal("The closed recovery candidate still has SQLite sidecars.");
    }
    // The file's contents first, then the folder entry that names it, so that both are on disk
    // before a plan refers to them.
    rec::sync_file(out.path);
    rec::sync_folder(job);
    return out;
}

// Compares the blocks open to ordinary users, not the total free ones: 1,000 blocks of 4,096 bytes
// give 4,096,000. Exactly the required amount is enough.
void require_space(Run& run, int64_t required, const std::string& message) {
    struct statvfs info {};
    if (::statvfs(run.root.c_str(), &info) != 0) raise_errno(run.root);
    const auto available = static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
    if (available < required) throw refusal(message, "space");
}

// Records the database and its possible sidecars by bare name. A file that does not exist becomes
// null, which is itself part of the evidence: it must still be absent when the plan is applied.
json record_originals(Run& run, const std::function<void()>& check) {
    json originals = json::object();
    for (const auto& name : rec::original_names(run.db)) {
        originals[name] = rec::record_json(rec::record(join(run.root, name), check, true));
    }
    return originals;
}

// A null entry demands that the file is still missing, so a write-ahead log that has appeared
// since counts as a change.
bool originals_unchanged(Run& run, const json& originals, const std::function<void()>& check) {
    for (const auto& [name, expected] : originals.items()) {
        if (!rec::same(join(run.root, name), rec::record_from_json(expected), check)) return false;
    }
    return true;
}

// Absent files are null and add nothing: a database of 4,000 bytes, a log of 500 and two nulls
// give 4,500.
int64_t originals_bytes(const json& originals) {
    int64_t sum = 0;
    for (const auto& [name, value] : originals.items()) {
        if (value.is_object()) sum += value["bytes"].get<int64_t>();
    }
    return sum;
}

// Names from callers and from markers pass here before they are joined to a path. The limit counts
// bytes.
bool valid_backup_name(const std::string& name) { return name.size() <= 128 && backup_files::is_managed_name(name); }

// Any of the three files means that a recovery is under way or under review. The selected preview
// asks again after its long preparation, because one may have appeared meanwhile.
void selection_available(Run& run) {
    if (present(run.marker) || present(run.control) || present(run.review)) {
        throw refusal("An existing recovery must be inspected or resumed before choosing another backup.",
                      "recovery_pending");
    }
}

// `row` is what the user is shown; `sidecar` records the metadata file, so that a second look can
// tell whether that file was touched.
struct Choice {
    json row;
    rec::FileRecord sidecar;
    std::string path;
};

// Identifies a backup by its metadata and file status without reading the backup itself. The
// sha256 in the row is therefore what the metadata claims; selected_source compares it with the
// actual bytes.
Choice backup_choice(Run& run, const std::string& filename) {
    if (!valid_backup_name(filename)) throw refusal("Choose a listed managed backup filename.", "invalid_request");
    const std::string folder = join(run.root, backup_files::FOLDER);
    run.folder(folder, false);
    const std::string path = join(folder, filename);
    const auto first = rec::info(path, false);
    const auto metadata = rec::read(path + ".json", [&] { run.check(); });
    const json& value = metadata.value;
    const auto text_is = [&](const char* key, const std::string& expected) {
        return value.contains(key) && value[key].is_string() && value[key].get<std::string>() == expected;
    };
    const bool role_ok = value.contains("role") &&
                         (value["role"] == "manual" || value["role"] == "before_restore" || value["role"] == "before_upgrade");
    // The order matters: each type test stands before the get() that depends on it, so odd
    // metadata leads to a refusal and not to a JSON type error.
    const bool identified = text_is("product", "Quillmark") && text_is("dataset", run.dataset) &&
                            text_is("filename", filename) && role_ok && value.contains("sha256") &&
                            value["sha256"].is_string() && rec::lower_hex(value["sha256"].get<std::string>(), 64) &&
                            value.contains("size") && value["size"].is_number_integer() &&
                            value["size"].get<int64_t>() == static_cast<int64_t>(first->st_size);
    if (!identified) throw refusal("Backup metadata does not identify this dataset and file.", "backup_identity");
    // A second look after the metadata was read, to notice a backup replaced between the two.
    const auto again = rec::info(path, false);
    // The mask keeps the permission bits and drops the file type: 0100644 & 07777 is 0644. With
    // change time included, even a rewrite with equal contents or a chmod counts as another file.
    const auto file = [](const struct stat& s) {
        return json::array({static_cast<uint64_t>(s.st_dev), static_cast<uint64_t>(s.st_ino),
                            static_cast<int64_t>(s.st_size), rec::mtime_ns(s), rec::ctime_ns(s),
                            static_cast<int64_t>(s.st_mode & 07777)});
    };
    if (file(*first) != file(*again)) throw refusal("The backup changed during selection.", "stale_backup");
    // The selection_id is the hash of this seed. It covers the root folder, the file status and
    // the metadata record, so an id from an old list stops matching as soon as one of them
    // changes.
    const json seed = {{"root", run.root_identity},
                       {"dataset", run.dataset},
                       {"filename", filename},
                       {"file", file(*first)},
                       {"sidecar", metadata.record.to_json()}};
    Choice out;
    out.row = {{"filename", filename},
               {"sha256", value["sha256"]},
               {"bytes", static_cast<int64_t>(first->st_size)},
               {"selection_id", core::sha256_hex(rec::canonical(seed))}};
    out.sidecar = metadata.record;
    out.path = path;
    return out;
}

// A backup whose bytes have been hashed. `sidecar` is empty when a marker names a backup that has
// no metadata file; a selected backup has one in any case.
struct Source {
    std::string path;
    rec::FileRecord record;
    MaybeRecord sidecar;
};

// Turns a listed choice into a hashed source. The cheap identity is taken before and after the
// slow hashing, so a change during it is refused as "stale_backup".
Source selected_source(Run& run, const std::string& filename, const std::string& selection_id) {
    const std::function<void()> check = [&] { run.check(); };
    const Choice choice = backup_choice(run, filename);
    if (!rec::lower_hex(selection_id, 64) || selection_id != choice.row["selection_id"]) {
        throw refusal("The selected backup changed. Reload the backup list.", "stale_backup");
    }
    // A log or journal beside the file would mean that the file alone may not be the whole
    // database.
    for (const char* suffix : rec::SIDECARS) {
        if (rec::info(choice.path + suffix, true)) throw refusal("Selected recovery requires a standalone managed backup.");
    }
    const rec::FileRecord record = *rec::record(choice.path, check, false);
    // The first place where the metadata's claim meets the real contents.
    if (record.sha256 != choice.row["sha256"] || record.bytes != choice.row["bytes"]) {
        throw refusal("Actual backup bytes disagree with its dataset metadata.", "backup_identity");
    }
    const Choice again = backup_choice(run, filename);
    if (again.row != choice.row || again.sidecar != choice.sidecar) {
        throw refusal("The backup metadata changed during verification.", "stale_backup");
    }
    return Source{choice.path, record, choice.sidecar};
}

// The backup a restore marker names, checked and recorded.
Source marker_source(Run& run, const json& marker) {
    const std::function<void()> check = [&] { run.check(); };
    // Five members, and each of the five names below present, leaves no room for an unknown one.
    bool ok = marker.size() == 5;
    for (const char* key : {"product", "database", "created_at", "recovery_backup", "recovery_directory"}) {
        // Once ok is false the && skips the lookups, so a missing key is not read. The same holds
        // for the two lines after the loop. The length limit counts code points, not bytes.
        ok = ok && marker.contains(key) && marker[key].is_string() &&
             code_points(marker[key].get<std::string>()) <= MAX_MARKER_TEXT;
    }
    ok = ok && marker["product"] == "Quillmark" && marker["database"] == run.target &&
         valid_backup_name(marker["recovery_backup"].get<std::string>());
    if (!ok) throw refusal("The restore marker does not identify this selected Quillmark database.");
    const std::string filename = marker["recovery_backup"].get<std::string>();
    const std::string folder = join(run.root, backup_files::FOLDER);
    run.folder(folder, false);
    const std::string path = join(folder, filename);
    for (const char* suffix : rec::SIDECARS) {
        if (present(path + suffix)) {
            throw refusal("Recovery requires a standalone managed backup with no SQLite sidecars.");
        }
    }
    Source out{path, *rec::record(path, check, false), std::nullopt};
    const std::string metadata_path = path + ".json";
    // Here the metadata is optional, unlike for a selected backup: the marker already names the
    // file. When it does exist it must agree, and its size is tested before it is read.
    if (const auto metadata = rec::info(metadata_path, true)) {
        if (static_cast<std::size_t>(metadata->st_size) > rec::MAX_JSON) {
            throw refusal("Backup display metadata is too large.");
        }
        const auto metadata_read = rec::read(metadata_path, check);
        const json& value = metadata_read.value;
        // The default json() is null, which is unequal to the strings compared, so a missing
        // member is refused like a wrong one.
        if (value.value("product", json()) != "Quillmark" || value.value("dataset", json()) != run.dataset ||
            value.value("filename", json()) != filename || value.value("sha256", json()) != out.record.sha256) {
            throw refusal("Backup display metadata disagrees with the selected database or actual backup.");
        }
        out.sidecar = metadata_read.record;
    }
    return out;
}

// The fingerprint is the hash of the plan's canonical bytes and also part of its file name, so
// other contents mean another fingerprint and another file. Both previews call this last, when the
// candidate is complete and their inputs have been compared again.
json write_plan(const std::string& job, json plan) {
    const std::string bytes = rec::canonical(plan);
    const std::string fingerprint = core::sha256_hex(bytes);
    rec::exclusive(join(job, "plan-" + fingerprint + ".json"), bytes);
    return rec::preview(plan, fingerprint, false);
}

struct SavedPlan {
    json plan;
    std::string job;
    std::string fingerprint;
};

// Tests the fingerprint before it goes into a file name. `create` is false for inspection, which
// must not make folders; apply and the resumed preview pass true.
SavedPlan read_plan(Run& run, const std::string& job_id, const std::string& fingerprint, bool create) {
    if (!rec::lower_hex(fingerprint, 64)) throw refusal("Preview fingerprint is invalid.", "invalid_request");
    const std::string job = job_folder(run, job_id, create);
    const auto read = rec::read(join(job, "plan-" + fingerprint + ".json"), [&] { run.check(); });
    rec::check_plan(read, fingerprint, run.dataset, job_id, run.root_identity);
    return SavedPlan{read.value, job, fingerprint};
}

// The backup record and metadata record of a plan's source, read afresh.
std::pair<json, json> reconfirm_source(Run& run, const SavedPlan& saved) {
    // A selected plan repeats its selection test with the saved id. A marker plan uses the copy of
    // the marker made at preview, since on a resumed run the live marker may already have been
    // retired.
    const json& plan = saved.plan;
    if (rec::selected_plan(plan)) {
        if (!plan["marker"].is_null()) throw refusal("A selected-backup plan cannot claim a restore marker.");
        const Source source = selected_source(run, plan["backup"].value("filename", std::string()),
                                              plan["selection_id"].get<std::string>());
        return {source.record.to_json(), rec::record_json(source.sidecar)};
    }
    const auto copy = rec::read(join(join(saved.job, rec::ORIGINAL_FOLDER), MARKER_COPY), [&] { run.check(); });
    // The copy counts only while its hash is the one in the plan; otherwise it could name another
    // backup than the one reviewed.
    if (!plan["marker"].is_object() || copy.record.sha256 != plan["marker"].value("sha256", json())) {
        throw refusal("Preserved restore marker does not match the reviewed plan.");
    }
    const Source source = marker_source(run, copy.value);
    return {source.record.to_json(), rec::record_json(source.sidecar)};
}

// Moves within pinned folders by their descriptors; durable on return.
void move(Run& run, const std::string& source, const std::string& destination, bool final = false) {
    // The callers that pass `final` have run the check shortly before and have just compared the
    // file they are about to move.
    if (!final) run.check();
    // A rename silently replaces an existing destination, which here would destroy evidence.
    if (present(destination)) throw refusal("A recovery preservation destination already exists unexpectedly.");
    const fs::path from(source);
    const fs::path to(destination);
    const auto open_folder = [&](const std::string& folder) {
        // The folder is opened without following a link in its last component and compared with
        // its pinned identity. The rename then uses the descriptor, so a later change of the path
        // cannot send the file elsewhere.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) raise_errno(folder);
        if (core::descriptor_status(fd).identity != run.pinned(folder)) {
            ::close(fd);
            throw refusal("A recovery rename folder was replaced.");
        }
        return fd;
    };
    const int from_fd = open_folder(from.parent_path().string());
    int to_fd = -1;
    try {
        to_fd = open_folder(to.parent_path().string());
        if (::renameat(from_fd, from.filename().c_str(), to_fd, to.filename().c_str()) != 0) raise_errno(source);
        // The rename lasts through a power loss once both folders are synchronized. If one sync
        // fails the file has already moved although an error is raised; a resumed run finds it by
        // looking at both paths.
        if (::fsync(from_fd) != 0) raise_errno(from.parent_path().string());
        if (::fsync(to_fd) != 0) raise_errno(to.parent_path().string());
    } catch (...) {
        ::close(from_fd);
        if (to_fd >= 0) ::close(to_fd);
        throw;
    }
    // The first result is stored so that the second descriptor is closed even when closing the
    // first one failed.
    const bool closed = ::close(from_fd) == 0;
    if (::close(to_fd) != 0 || !closed) raise_errno(destination);
}

// The files of one plan.
struct Paths {
    // The receipt, the retired control and the plan carry the fingerprint in their names, so
    // several plans can share one job folder without clashing.
    std::string job, original, candidate, retired_marker, receipt, retired_control;
    MaybeRecord marker, candidate_record;
    std::vector<std::pair<std::string, MaybeRecord>> originals;  // {db}-wal, -shm, -journal, then {db}
};

Paths paths_of(Run& run, const SavedPlan& saved) {
    Paths p;
    p.job = saved.job;
    p.original = join(saved.job, rec::ORIGINAL_FOLDER);
    p.candidate = join(saved.job, saved.plan["candidate_file"].get<std::string>());
    p.retired_marker = join(p.original, RETIRED_MARKER);
    p.receipt = join(saved.job, "completed-" + saved.fingerprint + ".json");
    p.retired_control = join(saved.job, "retired-control-" + saved.fingerprint + ".json");
    // Null in a selected-backup plan. Comparing with it then means that no marker may exist.
    p.marker = rec::record_from_json(saved.plan["marker"]);
    p.candidate_record = rec::record_from_json(saved.plan["candidate"]);
    // The order of this list is the order in which apply_recovery moves the originals: the
    // sidecars, then the main file.
    for (const char* suffix : rec::SIDECARS) {
        p.originals.emplace_back(run.db + suffix, rec::record_from_json(saved.plan["originals"][run.db + suffix]));
    }
    p.originals.emplace_back(run.db, rec::record_from_json(saved.plan["originals"][run.db]));
    return p;
}

// The phases run prepared, preserving, installing, committed and then the plan's final phase. From
// "committed" on, the originals must lie in the job folder.
bool final_or_committed(const json& plan, const std::string& phase) {
    return phase == "committed" || phase == rec::final_phase(plan);
}

// From "installing" on, the candidate may stand at the database's path while the original is
// already kept.
bool installed_phase(const json& plan, const std::string& phase) {
    return phase == "installing" || final_or_committed(plan, phase);
}

bool sidecar_beside(const std::string& target) {
    for (const char* suffix : rec::SIDECARS) {
        if (present(target + suffix)) return true;
    }
    return false;
}

// The last proof before the control file is retired, made again when a finished plan is inspected.
// The marker must be gone from its place, the originals kept unchanged, and the database must be
// the recorded candidate without sidecars. Inspection of a finished plan thus succeeds while the
// installed file is still exactly that candidate.
void release_fence(Run& run, const SavedPlan& saved, const Paths& p) {
    const std::function<void()> check = [&] { run.check(); };
    const std::string remains = "; the active guard remains.";
    if (present(run.marker) || !rec::same(p.retired_marker, p.marker, check)) {
        throw refusal("The retired restore marker changed before recovery completion" + remains);
    }
    for (const auto& [name, expected] : p.originals) {
        if (!rec::same(join(p.original, name), expected, check)) {
            throw refusal("Retained original evidence changed before recovery completion" + remains);
        }
    }
    if (sidecar_beside(run.target)) {
        throw refusal("An unexpected SQLite sidecar appeared before recovery completion" + remains);
    }
    if (!rec::same(run.target, p.candidate_record, check)) {
        throw refusal("The installed candidate changed before recovery completion" + remains);
    }
    (void)saved;
}

// Must equal the control that apply_recovery writes last, member for member, because inspect_plan
// compares the whole value. A change to the control's form has to be made in both places.
json retired_control_value(const SavedPlan& saved) {
    return json{{"format", "quillmark.offline_restore_state"},
                {"schema_version", 1},
                {"dataset", saved.plan["dataset"]},
                {"job_id", saved.plan["job_id"]},
                {"fingerprint", saved.fingerprint},
                {"phase", rec::final_phase(saved.plan)},
                {"pending", nullptr}};
}

// The flag goes into the answer, not into the stored receipt. That keeps the stored bytes equal to
// a receipt computed afresh from the plan.
json with_completed(json receipt, bool already) {
    receipt["already_completed"] = already;
    return receipt;
}

// Works out a plan's state from two files. Receipt and no control: completed. Neither: a preview
// not yet begun. Control present: an apply that was started, with or without a receipt. Each state
// has its own set of paths that must match, and a mismatch is refused, not repaired.
json inspect_plan(Run& run, const std::string& job_id, const std::string& fingerprint) {
    const std::function<void()> check = [&] { run.check(); };
    SavedPlan saved;
    try {
        if (!rec::lower_hex(fingerprint, 64)) throw refusal("Preview fingerprint is invalid.", "invalid_request");
        job_folder(run, job_id, false);
    } catch (const std::system_error& error) {
        // Just a missing folder becomes "unavailable"; other system errors, such as a denied
        // permission, pass as they are.
        if (error.code() != std::errc::no_such_file_or_directory) throw;
        throw refusal("The saved recovery preview is unavailable. Preserve existing recovery evidence.", "unavailable");
    }
    saved = read_plan(run, job_id, fingerprint, false);
    const json& plan = saved.plan;
    const auto [backup, sidecar] = reconfirm_source(run, saved);
    if (backup != plan["backup"]["record"] || sidecar != plan["backup_sidecar"]) {
        throw refusal("The reviewed backup generation changed.");
    }
    const Paths p = paths_of(run, saved);
    const bool active = present(run.control);
    const json computed = rec::receipt(plan, fingerprint, p.job);
    const bool has_receipt = present(p.receipt);
    // A receipt is judged by recomputing it from the plan and comparing bytes, so its contents are
    // not taken on their own word.
    if (has_receipt && rec::read(p.receipt, check).bytes != rec::canonical(computed)) {
        throw refusal("The completed recovery receipt is invalid.");
    }
    if (has_receipt && !active) {
        const bool retired = present(p.retired_control) &&
                             rec::read(p.retired_control, check).value == retired_control_value(saved);
        if (!retired) throw refusal("The retired recovery guard does not match this completed plan.");
        release_fence(run, saved, p);
        if (present(p.candidate)) throw refusal("A completed recovery still has an unexpected prepared candidate.");
        return with_completed(computed, true);
    }
    if (!active) {
        // Nothing has been moved in this state: marker, candidate and originals must be where the
        // preview found them, and the original folder must not hold any of them yet.
        if (!rec::same(run.marker, p.marker, check)) throw refusal("The restore marker changed after the saved preview.");
        if (!rec::same(p.candidate, p.candidate_record, check)) throw refusal("The saved prepared recovery changed.");
        for (const auto& [name, expected] : p.originals) {
            if (!rec::same(join(run.root, name), expected, check) || present(join(p.original, name))) {
                throw refusal("The refused database generation differs from the saved preview.");
            }
        }
        if (present(p.retired_marker)) throw refusal("An inactive preview unexpectedly contains a retired marker.");
        return rec::preview(plan, fingerprint, false);
    }
    const auto control = rec::read(run.control, check);
    rec::check_control(control.value, plan, fingerprint, true);
    const std::string phase = control.value["phase"].get<std::string>();
    // Hashes are compared here, so this is true for the candidate alone and not for just any file
    // at the database's path.
    const bool installed = rec::same(run.target, p.candidate_record, check);
    for (const auto& [name, expected] : p.originals) {
        const std::string live = join(run.root, name);
        const std::string kept = join(p.original, name);
        // The file did not exist at preview, so it may not exist in either place now.
        if (!expected) {
            if (present(live) || present(kept)) {
                throw refusal("An unexpected SQLite sidecar appeared beside the reviewed recovery.");
            }
        } else if (rec::same(kept, expected, check)) {
            // The original is kept, so its old path must be empty. The one exception is the main
            // database once the candidate stands there and the phase allows it: in "preserving", a
            // file at both places is refused.
            if (present(live) && !(name == run.db && installed && installed_phase(plan, phase))) {
                throw refusal("Both original and replacement recovery paths are occupied.");
            }
        } else if (present(kept) || !rec::same(live, expected, check) || final_or_committed(plan, phase)) {
            // Reached when the original has not been moved. It must then be unchanged at its old
            // path, and the phase may not be "committed" or later, since those phases promise that
            // it is kept.
            throw refusal("A reviewed original recovery component is missing or changed.");
        }
    }
    if (installed) {
        // Installing is a rename, so the candidate is in one place or the other; both at once
        // cannot come from this operation.
        if (present(p.candidate)) throw refusal("The reviewed candidate exists in both prepared and installed locations.");
    } else if (!rec::same(p.candidate, p.candidate_record, check)) {
        throw refusal("The saved recovery candidate is missing or changed.");
    }
    if (rec::selected_plan(plan)) {
        if (present(run.marker) || present(p.retired_marker)) {
            throw refusal("An unexpected restore marker appeared in selected-backup recovery.");
        }
    } else if (rec::same(run.marker, p.marker, check) && !present(p.retired_marker)) {
        // The marker is retired between "committed" and the final phase. A stop in between leaves
        // "committed" with the marker in either place, so both are accepted there. A live marker
        // in the final phase, or a retired one before "committed", is a contradiction.
        if (phase == rec::final_phase(plan)) throw refusal("The recovery marker retirement state disagrees with its paths.");
    } else if (!final_or_committed(plan, phase) || present(run.marker) || !rec::same(p.retired_marker, p.marker, check)) {
        throw refusal("The active recovery marker differs from the reviewed plan.");
    }
    return rec::preview(plan, fingerprint, true);
}

// The same value is written as the locator and compared as a whole later, so it holds nothing that
// changes between calls, such as a time.
json locator_value(const Run& run, const std::string& job_id, const std::string& fingerprint) {
    return json{{"format", "quillmark.offline_restore_review"},
                {"schema_version", 1},
                {"dataset", run.dataset},
                {"root_identity", run.root_identity},
                {"job_id", job_id},
                {"fingerprint", fingerprint}};
}

}  // namespace

// Lists backups that can be identified, newest first, without hashing them; the answer says
// "verified": false for that reason. A missing backup folder gives an empty list and not an error.
json managed_backup_choices(const std::string& data_dir, const std::string& dataset, const Hooks& hooks) {
    return guarded(data_dir, dataset, hooks, [](Run& run) {
        selection_available(run);
        json out = {{"dataset", run.dataset}, {"backups", json::array()}, {"truncated", false}, {"verified", false}};
        const std::string folder = join(run.root, backup_files::FOLDER);
        if (!present(folder)) return out;
        run.folder(folder, false);
        // Newest first by modification time: checkpoint names carry no stamp,
        // so the name alone would not order them.
        std::vector<std::tuple<int64_t, std::string>> kept;
        std::size_t entries = 0;
        bool truncated = false;
        for (const auto& entry : fs::directory_iterator(folder)) {
            run.check();
            if (++entries > MAX_BACKUP_ENTRIES) break;
            const std::string name = entry.path().filename().string();
            if (valid_backup_name(name)) {
                struct stat status {};
                // An entry that vanished since the folder was read is left out.
                if (::lstat(entry.path().c_str(), &status) == 0) kept.emplace_back(rec::mtime_ns(status), name);
            }
            // Reading stops at the limit and the list is marked as truncated, even if the folder
            // holds exactly that many entries. The sort comes afterwards, so it orders just the
            // entries that were read.
            if (entries == MAX_BACKUP_ENTRIES) {
                truncated = true;
                break;
            }
        }
        // Larger time first; with equal times the larger name first, which keeps the order the
        // same from call to call.
        std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a > b; });
        for (const auto& [stamp, name] : kept) {
            // Outside the try below. A refusal of the run's own check within backup_choice would
            // be swallowed there like a bad backup; this call, and the one after the loop, raise
            // it again.
            run.check();
            json row;
            try {
                row = backup_choice(run, name).row;
            } catch (const OfflineRecoveryError&) {
                continue;
            } catch (const std::system_error&) {
                continue;
            }
            // Tested after a row has been found valid, so "truncated" is set because of a further
            // usable backup and not because of an unusable one.
            if (out["backups"].size() == MAX_BACKUP_CHOICES) {
                truncated = true;
                break;
            }
            out["backups"].push_back(row);
        }
        out["truncated"] = truncated;
        run.check();
        return out;
    });
}

// Prepares a plan for a backup the user picked, without moving the refused database. A failure
// before the last step may leave a candidate in the job folder, but no plan that refers to it.
json preview_managed_backup(const std::string& data_dir, const std::string& dataset, const std::string& filename,
                            const std::string& selection_id, const Hooks& hooks) {
    return guarded(data_dir, dataset, hooks, [&](Run& run) {
        const std::function<void()> check = [&] { run.check(); };
        selection_available(run);
        // The backup is verified by SQLite while it and the originals are
        // hashed; the selection's refusals still come first.
        const std::string path = backup_choice(run, filename).path;
        Source source;
        json originals;
        std::string job_id, job;
        overlapped([&] { verify_backup(run, path); }, [&] {
            source = selected_source(run, filename, selection_id);
            originals = record_originals(run, check);
            // Sidecars may be missing, the main file may not: without it there is no refused
            // database to preserve.
            if (originals[run.db].is_null()) {
                throw refusal("The refused original database is missing. Preserve existing evidence.");
            }
            // The job's identity is the hash of what goes in. Unchanged originals and the same
            // selection lead back to the same job folder, where a second preview adds another
            // candidate and plan.
            const json seed = {{"origin", "selected_managed_backup"},
                               {"dataset", run.dataset},
                               {"root", run.root_identity},
                               {"originals", originals},
                               {"backup", source.record.to_json()},
                               {"sidecar", rec::record_json(source.sidecar)},
                               {"selection_id", selection_id}};
            job_id = core::sha256_hex(rec::canonical(seed));
            job = job_folder(run, job_id, true);
            // Room for the originals, three times the backup and a margin. With originals of 40 MB
            // and a backup of 10 MB that is 70 MB plus the margin. It is tested before prepare
            // writes its copy.
            require_space(run, originals_bytes(originals) + 3 * source.record.bytes + backup_files::MARGIN,
                          "Not enough free space to retain originals and prepare the backup.");
        });
        const Candidate candidate = prepare(run, source.path, job);
        // The candidate is hashed while the backup and originals are again.
        rec::MaybeRecord prepared;
        // The candidate is closed by now, so it can be read on a side thread. Its record is used
        // after overlapped has returned, when that thread is finished.
        overlapped([&] { prepared = rec::record(candidate.path, check, false); }, [&] {
            selection_available(run);
            const Source again = selected_source(run, filename, selection_id);
            // Compares records, so contents and metadata must both be those the candidate was made
            // from.
            if (again.record != source.record || again.sidecar != source.sidecar) {
                throw refusal("The selected backup changed during preparation.", "stale_backup");
            }
            if (!originals_unchanged(run, originals, check)) {
                throw refusal("The refused database changed during preparation.");
            }
        });
        return write_plan(job, {{"format", "quillmark.offline_backup_plan"},
                                {"schema_version", 2},
                                {"origin", "selected_managed_backup"},
                                {"dataset", run.dataset},
                                {"root_identity", run.root_identity},
                                {"job_id", job_id},
                                {"marker", nullptr},
                                {"originals", originals},
                                {"backup", {{"filename", filename}, {"record", source.record.to_json()}}},
                                {"backup_sidecar", rec::record_json(source.sidecar)},
                                {"selection_id", selection_id},
                                {"candidate", rec::record_json(prepared)},
                                {"candidate_file", candidate.file},
                                {"database_epoch", candidate.epoch},
                                {"counts", candidate.counts}});
    });
}

// Prepares a plan for the backup named by the restore marker. If a control file exists, an apply
// has begun: the plan in progress is returned and nothing new is prepared, because a second plan
// would not fit the files already moved.
json preview_recovery(const std::string& data_dir, const std::string& dataset, const Hooks& hooks) {
    return guarded(data_dir, dataset, hooks, [&](Run& run) {
        const std::function<void()> check = [&] { run.check(); };
        if (present(run.control)) {
            const auto control = rec::read(run.control, check);
            if (control.value.value("dataset", json()) != run.dataset) {
                throw refusal("The active recovery belongs to another database.");
            }
            // Both members are tested to be strings before they are used, since the control is
            // read from disk and may lack them.
            const json job_id = control.value.value("job_id", json());
            const json fingerprint = control.value.value("fingerprint", json());
            if (!job_id.is_string() || !fingerprint.is_string()) {
                throw refusal("The active recovery record is not this reviewed operation.");
            }
            const SavedPlan saved = read_plan(run, job_id.get<std::string>(), fingerprint.get<std::string>(), true);
            rec::check_control(control.value, saved.plan, saved.fingerprint, true);
            return rec::preview(saved.plan, saved.fingerprint, true);
        }
        const auto marker = rec::read(run.marker, check);
        const Source source = marker_source(run, marker.value);
        // The backup is verified by SQLite while the originals are hashed.
        json originals;
        // One marker, one job: the marker's hash names the folder, so a repeated preview of an
        // unchanged marker returns to it.
        const std::string job_id = marker.record.sha256;
        std::string job;
        overlapped([&] { verify_backup(run, source.path); }, [&] {
            originals = record_originals(run, check);
            if (originals[run.db].is_null()) {
                throw refusal("The refused original database is missing; preserve the recovery evidence.");
            }
            job = job_folder(run, job_id, true);
            require_space(run, originals_bytes(originals) + 3 * source.record.bytes + backup_files::MARGIN,
                          "Not enough free space to prepare recovery while retaining original evidence.");
            const std::string copy = join(join(job, rec::ORIGINAL_FOLDER), MARKER_COPY);
            // A copy from an earlier preview is accepted when its bytes are equal and is not
            // overwritten. reconfirm_source reads it when the live marker is no longer in place.
            if (rec::info(copy, true)) {
                if (rec::read(copy, check).bytes != marker.bytes) {
                    throw refusal("The preserved marker preview disagrees.");
                }
            } else {
                rec::exclusive(copy, marker.bytes);
            }
        });
        const Candidate candidate = prepare(run, source.path, job);
        // The candidate is hashed while the marker, backup and originals are
        // again.
        rec::MaybeRecord prepared;
        overlapped([&] { prepared = rec::record(candidate.path, check, false); }, [&] {
            // The marker, the backup and the originals must be the same as before the long
            // preparation, or the plan would describe a state that no longer exists.
            if (!rec::same(run.marker, marker.record, check) || !rec::same(source.path, source.record, check)) {
                throw refusal("The marker or backup changed during preparation. Verify again.");
            }
            if (!originals_unchanged(run, originals, check)) {
                throw refusal("The refused database generation changed during preparation.");
            }
        });
        return write_plan(
            job, {{"format", "quillmark.offline_restore_plan"},
                  {"schema_version", 1},
                  {"dataset", run.dataset},
                  {"root_identity", run.root_identity},
                  {"job_id", job_id},
                  {"marker", marker.record.to_json()},
                  {"originals", originals},
                  {"backup", {{"filename", fs::path(source.path).filename().string()}, {"record", source.record.to_json()}}},
                  {"backup_sidecar", rec::record_json(source.sidecar)},
                  {"candidate", rec::record_json(prepared)},
                  {"candidate_file", candidate.file},
                  {"database_epoch", candidate.epoch},
                  {"counts", candidate.counts}});
    });
}

// Carries out a reviewed plan and can be called again after an interruption. A step first writes
// its phase to the control file and then renames; on a new call the paths are compared with the
// recorded files, and moves already made are recognized and passed over.
json apply_recovery(const std::string& data_dir, const std::string& dataset, const std::string& job_id,
                    const std::string& fingerprint, const std::string& confirmation, const Hooks& hooks) {
    return guarded(data_dir, dataset, hooks, [&](Run& run) {
        const std::function<void()> check = [&] { run.check(); };
        const SavedPlan saved = read_plan(run, job_id, fingerprint, true);
        const json& plan = saved.plan;
        // Tied to dataset and fingerprint, so the text typed for one preview does not confirm
        // another.
        if (confirmation != rec::confirmation_text(run.dataset, fingerprint)) {
            throw refusal("Type the exact recovery confirmation from the preview.", "confirmation");
        }
        const Paths p = paths_of(run, saved);
        // Completed earlier: the answer comes from the inspection and nothing is moved again.
        if (present(p.receipt) && !present(run.control)) return inspect_plan(run, job_id, fingerprint);
        std::pair<json, json> source;
        try {
            source = reconfirm_source(run, saved);
        } catch (const OfflineRecoveryError& error) {
            // A selected backup touched since the preview fails its selection
            // first; either way the generation the user reviewed is gone.
            if (error.code() != "stale_backup" && error.code() != "backup_identity") throw;
            // Two null values, which differ from the record in the plan, so the comparison that
            // follows refuses.
            source = {};
        }
        if (source.first != plan["backup"]["record"] || source.second != plan["backup_sidecar"]) {
            throw refusal("The verified backup generation changed. Recovery was not applied.");
        }

        json control;
        rec::FileRecord written;
        if (present(run.control)) {
            const auto read = rec::read(run.control, check);
            rec::check_control(read.value, plan, fingerprint, false);
            control = read.value;
            written = read.record;
        } else {
            // A first run must find the state of the preview untouched: marker, candidate and
            // originals are compared before the control file is created.
            if (!rec::same(run.marker, p.marker, check)) throw refusal("The restore marker changed after preview.");
            if (!rec::same(p.candidate, p.candidate_record, check)) {
                throw refusal("The prepared recovery changed after preview.");
            }
            for (const auto& [name, expected] : p.originals) {
                if (!rec::same(join(run.root, name), expected, check)) {
                    throw refusal("The refused database changed after preview.");
                }
            }
            control = {{"format", "quillmark.offline_restore_state"},
                       {"schema_version", 1},
                       {"dataset", run.dataset},
                       {"job_id", job_id},
                       {"fingerprint", fingerprint},
                       {"phase", "prepared"},
                       {"pending", nullptr}};
            // Written before the first rename. From here on an interrupted run shows itself by
            // this file, and a new preview or selection will not start beside it.
            written = rec::write(run.control, control, std::nullopt, check);
            run.event("intent_durable");
        }
        // Passes the record of the control as last written along with the new value, then keeps
        // the new record. The final comparison before retirement uses it to tell whether someone
        // else replaced the file.
        const auto advance = [&](const std::string& phase, const json& pending) {
            run.check();
            control["phase"] = phase;
            control["pending"] = pending;
            written = rec::write(run.control, control, written, check);
        };
        const auto phase = [&] { return control["phase"].get<std::string>(); };

        for (const auto& [name, expected] : p.originals) {
            const std::string live = join(run.root, name);
            const std::string kept = join(p.original, name);
            if (!expected) {
                if (rec::info(live, true) || rec::info(kept, true)) throw refusal("An unexpected SQLite sidecar appeared.");
            } else if (rec::same(kept, expected, check)) {
                // The original was kept by an earlier run. Its old path may then be empty or, for
                // the main file from "installing" on, hold the candidate.
                const bool replacement = name == run.db && installed_phase(plan, phase()) &&
                                         rec::same(live, p.candidate_record, check);
                if (present(live) && !replacement) {
                    throw refusal("Both original and replacement recovery paths are occupied.");
                }
            } else if (!present(kept) && rec::same(live, expected, check)) {
                // The original still lies at its old path. After "committed" that would contradict
                // the control file, so it is not moved then.
                if (final_or_committed(plan, phase())) throw refusal("A committed recovery lost its retained original.");
                if (!rec::same(run.marker, p.marker, check)) {
                    throw refusal("The original marker was replaced before adoption.");
                }
                // Names the file in the control before moving it. If the run stops in between, the
                // next one finds the file either at its old path or in the job folder, and both
                // cases are handled by this loop.
                advance("preserving", name);
                // The contents reach the disk before the rename does, so the kept copy is whole
                // even after a power loss.
                rec::sync_file(live);
                move(run, live, kept);
                // Reads the file again at its new place, as proof that the moved file is the one
                // compared above.
                if (!rec::same(kept, expected, check)) throw refusal("The preserved original differs from the preview.");
                run.event("preserved", {{"file", name}});
            } else {
                throw refusal("An original recovery component is missing or changed; preserve all evidence.");
            }
        }

        if (!present(run.target)) {
            if (!rec::same(p.candidate, p.candidate_record, check)) {
                throw refusal("The prepared recovery candidate is missing or changed.");
            }
            if (!rec::same(run.marker, p.marker, check)) throw refusal("The original restore marker changed.");
            // The phase comes before the rename, because a candidate at the database's path is
            // accepted just from "installing" on. In the other order a stop between the two would
            // leave a state that is refused.
            advance("installing", nullptr);
            move(run, p.candidate, run.target);
            run.event("installed");
        } else if (!rec::same(run.target, p.candidate_record, check) || present(p.candidate)) {
            // The path is occupied: either an earlier run installed the candidate, and then
            // nothing is left to move, or a foreign file stands there and is left untouched.
            throw refusal("The installed database is not the exact prepared candidate.");
        }
        // SQLite would take a log or journal with this name as part of the new database and could
        // apply its old pages to it.
        if (sidecar_beside(run.target)) throw refusal("An old SQLite sidecar remains beside the candidate.");

        {
            Adapter adapter(run);
            adapter.sql_errors([&] {
                // Opened as immutable, so the verification creates no sidecar beside the database.
                auto installed = readonly(run.target);
                run.retain(installed, std::function<bool(core::Connection&)>(close_connection));
                adapter.install(*installed);
                verify_database(*installed, check);
                // A missing epoch is an empty optional and unequal too, so it is refused like a
                // different one.
                if (migrations::meta_value(*installed, "database_epoch") != plan["database_epoch"].get<std::string>()) {
                    throw refusal("The installed database generation is not the reviewed generation.");
                }
                run.drain(false);
            });
        }
        rec::sync_file(run.target);
        // Written after the installed file has been verified and synchronized. Later runs take it
        // as proof that the originals are kept.
        advance("committed", nullptr);
        run.event("committed");

        if (rec::selected_plan(plan)) {
            if (present(run.marker) || present(p.retired_marker)) {
                throw refusal("A foreign restore marker appeared; it was not removed.");
            }
        } else if (rec::same(run.marker, p.marker, check) && !present(p.retired_marker)) {
            // The marker is retired after the commit, so that it stays in place as long as the new
            // database is unproven.
            move(run, run.marker, p.retired_marker);
        } else if (present(run.marker) || !rec::same(p.retired_marker, p.marker, check)) {
            // Neither still live nor already retired as recorded. Someone put another marker
            // there, and it is left alone.
            throw refusal("The original restore marker was replaced; no foreign marker was removed.");
        }
        const std::string last = rec::final_phase(plan);
        advance(last, nullptr);
        run.event(last);

        const json computed = rec::receipt(plan, fingerprint, p.job);
        // A run that stopped after writing the receipt finds it here. It must match byte for byte
        // and is not written again.
        if (present(p.receipt)) {
            if (rec::read(p.receipt, check).bytes != rec::canonical(computed)) {
                throw refusal("The completion receipt changed.");
            }
        } else {
            rec::exclusive(p.receipt, rec::canonical(computed));
        }
        run.check();
        // The receipt already exists when the control is retired. In the other order a stop in
        // between would leave neither file, and inspect_plan would take the finished recovery for
        // a preview not yet begun.
        release_fence(run, saved, p);
        // The control moved away must be the one this run last wrote or read.
        if (!rec::same(run.control, written, check)) throw refusal("The active recovery guard was replaced.");
        move(run, run.control, p.retired_control, true);
        return with_completed(computed, false);
    });
}

// With both identities it inspects that plan; with neither it follows the saved locator. One alone
// is refused, since the job names the folder and the fingerprint the plan within it.
json inspect_reviewed_recovery(const std::string& data_dir, const std::string& dataset,
                               const std::optional<std::string>& job_id, const std::optional<std::string>& fingerprint,
                               const Hooks& hooks) {
    return guarded(data_dir, dataset, hooks, [&](Run& run) {
        if (job_id.has_value() != fingerprint.has_value()) {
            throw refusal("Supply both saved recovery identities or neither.", "invalid_request");
        }
        if (job_id) return inspect_plan(run, *job_id, *fingerprint);
        if (!present(run.review)) {
            throw refusal("No saved reviewed recovery is available for this database.", "unavailable");
        }
        const auto locator = rec::read(run.review, [&] { run.check(); });
        // The locator is checked against dataset and root folder before its members are used as
        // names.
        rec::check_locator(locator.value, run.dataset, run.root_identity);
        return inspect_plan(run, locator.value["job_id"].get<std::string>(),
                            locator.value["fingerprint"].get<std::string>());
    });
}

// Saves which plan the user has confirmed, without applying it. The inspection comes first, so a
// plan that no longer matches its files is not remembered.
json remember_reviewed_recovery(const std::string& data_dir, const std::string& dataset, const std::string& job_id,
                                const std::string& fingerprint, const std::string& confirmation, const Hooks& hooks) {
    return guarded(data_dir, dataset, hooks, [&](Run& run) {
        const std::function<void()> check = [&] { run.check(); };
        const json result = inspect_plan(run, job_id, fingerprint);
        if (confirmation != rec::confirmation_text(run.dataset, fingerprint)) {
            throw refusal("Type the exact recovery confirmation from the preview.", "confirmation");
        }
        const json value = locator_value(run, job_id, fingerprint);
        const std::string acknowledged =
            join(join(join(run.root, rec::EVIDENCE_FOLDER), job_id), "acknowledged-review-" + fingerprint + ".json");
        // The recovery is finished and its review was acknowledged before. The locator is not
        // written again, or the closed review would appear as open once more.
        if (result.value("recovered", false) && present(acknowledged)) {
            if (rec::read(acknowledged, check).value != value || present(run.review)) {
                throw refusal("The already acknowledged review has conflicting locator state.");
            }
            return result;
        }
        if (present(run.review)) {
            const auto existing = rec::read(run.review, check);
            // An equal locator is left as it is. One for another plan is replaced, and its record
            // is passed along as the file expected there.
            if (existing.value != value) {
                run.check();
                rec::write(run.review, value, existing.record, check);
            }
        } else {
            run.check();
            rec::write(run.review, value, std::nullopt, check);
        }
        return result;
    });
}

// Closes a review by moving the locator into the job folder, where it stays as evidence. It
// demands a receipt whose control is already retired, so a recovery in progress cannot be
// acknowledged.
json acknowledge_reviewed_recovery(const std::string& data_dir, const std::string& dataset, const std::string& job_id,
                                   const std::string& fingerprint, const Hooks& hooks) {
    return guarded(data_dir, dataset, hooks, [&](Run& run) {
        const std::function<void()> check = [&] { run.check(); };
        const json result = inspect_plan(run, job_id, fingerprint);
        if (result.value("recovered", false) != true || result.value("already_completed", false) != true) {
            throw refusal("Only a completed reviewed recovery can be acknowledged.");
        }
        const json value = locator_value(run, job_id, fingerprint);
        const std::string job = join(join(run.root, rec::EVIDENCE_FOLDER), job_id);
        const std::string acknowledged = join(job, "acknowledged-review-" + fingerprint + ".json");
        // A repeated call: the locator was moved before. It succeeds if the moved file is the one
        // for this plan.
        if (!present(run.review)) {
            if (!present(acknowledged) || rec::read(acknowledged, check).value != value) {
                throw refusal("The acknowledged review belongs to another recovery plan.");
            }
            // The earlier call may have stopped between its rename and the synchronization of the
            // folders, so both are synchronized before the success is reported.
            rec::sync_folder(job);
            rec::sync_folder(run.root);
        } else {
            const auto locator = rec::read(run.review, check);
            // A locator for another plan is not moved, and neither is one whose destination is
            // taken.
            if (locator.value != value || present(acknowledged)) {
                throw refusal("Another reviewed recovery occupies the acknowledgement paths.");
            }
            run.check();
            // Compares the file once more directly before the move, which skips its own check
            // here.
            if (!rec::same(run.review, locator.record, check)) {
                throw refusal("The reviewed recovery locator was replaced before acknowledgement.");
            }
            move(run, run.review, acknowledged, true);
        }
        return json{{"acknowledged", true}, {"dataset", run.dataset}, {"job_id", job_id}, {"fingerprint", fingerprint}};
    });
}

}  // namespace qm::offline_recovery_engine
