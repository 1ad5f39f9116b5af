/*
 * Exports retained hands from a database snapshot into size-limited JSON parts plus an index, kept
 * in a temporary folder until cancelled or expired. The manager holds one job at a time: prepare()
 * starts a worker that writes and re-reads the files, and the first status() or open_download()
 * after the worker ends turns the job ready. Cancels, time limits, invalidation and failed
 * downloads go through signal(), which starts a cleaner thread. Job state is shared under lock_. A
 * handle's own lock may be held while lock_ is taken, so the two must not be taken in the reverse
 * order.
 */
#include "quill_mark/recovery/hand_archive_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hands/hand_archive.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/storage/queries/readers.hpp"
#include "quill_mark/storage/database.hpp"

namespace qm::hand_archive_export {

using core::ReportReadError;
using core::ValueError;
using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using JobPtr = std::shared_ptr<Job>;

namespace {

// This is 2^53 - 1. Up to here a double holds every integer exactly, so generations and part
// numbers survive clients that read JSON numbers as doubles.
constexpr int64_t SAFE_INTEGER_MAX = 9007199254740991;
constexpr int64_t MAX_RECORD_BYTES = 16777216;
constexpr auto JOIN_WAIT = std::chrono::seconds(5);
// One second longer than JOIN_WAIT, which the cleaner may spend waiting for the worker before it
// reaches the files.
constexpr auto CLEANUP_JOIN_WAIT = std::chrono::seconds(6);

constexpr const char* CANCELLED = "Hand archive preparation was cancelled.";
constexpr const char* TIME_LIMIT = "Hand archive preparation exceeded its time limit.";
constexpr const char* EXPIRED = "The prepared hand archive expired. Prepare a new archive.";
constexpr const char* TARGET_CHANGED = "The archive database or selection changed. Prepare a new archive.";
constexpr const char* FILE_UNAVAILABLE = "The prepared archive file is unavailable or changed. Prepare a new archive.";
constexpr const char* GENERAL =
    "Hand archive preparation could not validate a retained record or owned file. No partial archive is ready.";
constexpr const char* SHUTTING_DOWN = "Hand archive preparation is shutting down.";
constexpr const char* SPOOL_CLEANUP = "Archive spool cleanup failed; owned paths remain retained";

// A fixed preparation refusal: its text is shown to the client as written.
class Refusal : public ValueError {
public:
    using ValueError::ValueError;
};

// Any other preparation failure; its text stays internal.
class Fault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Picks the text a client may see by the exception's type. A plain ValueError, a Fault or a
// system_error falls to the last branch, where GENERAL replaces its text, so paths and errno
// details stay internal.
std::string public_message(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Refusal& refusal) {
        return refusal.what();
    } catch (const ReportReadError& error) {
        return error.what();
    } catch (...) {
        return GENERAL;
    }
}

// Takes json because ids arrive unparsed: null or a number gives false instead of a type error.
// Upper-case digits fail, so an id has one accepted spelling.
bool lower_hex(const json& value, size_t size) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void validate_target(const Target& target) {
    if ((target.dataset != "user" && target.dataset != "demo") || !lower_hex(target.database_epoch, 32) ||
        target.selection_generation < 0 || target.selection_generation > SAFE_INTEGER_MAX) {
        throw ValueError("Choose an exact hand archive database target");
    }
}

// prepare() dereferences the store soon after this call, so a null pointer has to be refused here.
void validate_identity(const Identity& identity) {
    if (identity.store == nullptr) throw ValueError("Hand archive identity is incomplete");
    validate_target(identity.target());
    if (identity.report_lifecycle_generation < 0 || identity.report_lifecycle_generation > SAFE_INTEGER_MAX) {
        throw ValueError("Hand archive lifecycle is invalid");
    }
}

// A UUID in its usual text form has 32 hex digits and four hyphens. Two of them without the
// hyphens give the 64 characters that find() demands.
std::string job_id() {
    std::string id;
    for (int i = 0; i < 2; ++i) {
        for (char c : core::random_uuid())
            if (c != '-') id += c;
    }
    return id;
}

// Built on the steady clock, so a change of the wall clock neither shortens nor extends a
// deadline.
Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

[[noreturn]] void raise_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

core::FileIdentity identity_of(const struct stat& info) {
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// The stamp of an open file: identity, size and both change times.
struct Stamp {
    core::FileIdentity identity;
    int64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& info) {
    return {identity_of(info), static_cast<int64_t>(info.st_size),
            static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
            static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

}  // namespace

// ---- Owned pieces ----------------------------------------------------------------

namespace {

// An open descriptor of an owned file (or the spool folder), recorded in the
// job's ledger until it is closed. Its lock serialises stream operations
// against the clean-up's close.
struct Handle {
    explicit Handle(int descriptor) : fd(descriptor) {}
    // No lock is needed here: the last owner is gone, so no other thread can be using the
    // descriptor. A close error at this point has nowhere to go and is dropped.
    ~Handle() {
        if (!closed) ::close(fd);
    }
    // A failed close leaves the handle open and recorded.
    void close() {
        std::lock_guard guard(lock);
        if (closed) return;
        // On Linux the descriptor is already released when close reports EINTR. Closing it again
        // could hit a number that another thread has since been given, so EINTR counts as closed.
        if (::close(fd) != 0 && errno != EINTR) raise_errno("close");
        closed = true;
    }
    int fd;
    // Recursive because open_download() holds it across its hashing loop while Download::check()
    // locks it again on the same thread.
    std::recursive_mutex lock;
    bool closed = false;
};

// A thread the manager owns; `done` is set as its body returns, so that a
// bounded wait can precede the join.
struct OwnedThread {
    std::thread thread;
    core::Event done;
    // settle(), cleanup(), close() and prepare() can reach join_for() for the same thread. A
    // std::thread may be joined only once, so joinable() is tested and join() called under this
    // lock.
    std::mutex join_lock;
    bool running() const { return !done.is_set(); }
    // True once the thread has ended.
    bool join_for(Clock::duration wait) {
        if (!done.wait_for(wait)) return false;
        std::lock_guard guard(join_lock);
        if (thread.joinable()) thread.join();
        return true;
    }
};
using ThreadPtr = std::shared_ptr<OwnedThread>;

// The new thread keeps only a raw pointer to its OwnedThread, so the owner must outlive it; jobs
// therefore hold each one in `threads` until it is joined. Exceptions stop inside the lambda
// because one that escaped a thread would terminate the process. `done` is set on both paths, or
// waiters would time out on a thread that has ended.
ThreadPtr start_thread(const std::string& name, std::function<void()> body) {
    auto owned = std::make_shared<OwnedThread>();
    owned->thread = std::thread([name, body = std::move(body), raw = owned.get()] {
        core::name_current_thread(name);
        try {
            body();
        } catch (...) {
            // The body records its own failures in the job.
        }
        raw->done.set();
    });
    return owned;
}

// Describes a finished file whose bytes were read back and matched. Parts count from 1, while the
// index file carries 0 for both `index` and `records`. open_download() later compares the file on
// disk with the identity, length and digest kept here.
struct Sealed {
    std::string path;
    std::string filename;
    int64_t bytes = 0;
    std::string sha256;
    core::FileIdentity identity;
    int64_t records = 0;
    int64_t index = 0;
    // ordered_json keeps insertion order, so the assignments below fix the key order in the index
    // file.
    ordered_json part_json() const {
        ordered_json out = ordered_json::object();
        out["index"] = index;
        out["filename"] = filename;
        out["bytes"] = bytes;
        out["sha256"] = sha256;
        out["records"] = records;
        return out;
    }
};

}  // namespace

// Everything about one export, shared by the worker, the cleaner, timers and client calls.
// `status` moves from preparing to ready, or through cancelling to cancelled or failed; `phase`
// gives the finer step. The ledger lists what must still be released: an entry leaves it only
// after its release succeeded, which is what makes a failed clean-up repeatable.
struct Job {
    std::string id;
    Identity identity;
    Target target;
    std::string status = "preparing";
    std::string phase = "waiting";
    int64_t records_written = 0;
    // Counts everything written across parts and index, punctuation included. It is both the
    // progress figure shown to clients and the total tested against the spool limit.
    int64_t bytes_written = 0;
    std::optional<std::string> error;
    // True from the start of a withdrawal until a clean-up pass ends without errors. While it is
    // set, prepare() refuses to replace the job.
    bool cleanup_pending = false;
    json manifest;
    // Filled by the worker, but copied to `manifest` only by settle(). Clients therefore see null
    // until the final checks have passed.
    json built_manifest;
    // Set once the job is withdrawn or has failed, and not cleared again. The worker notices it at
    // its next check().
    core::Event event;
    // The status that cleanup() gives the job once everything is released; until then the job
    // shows cancelling or failed.
    std::string desired_terminal = "cancelled";
    Clock::time_point deadline;
    Clock::time_point expires;
    // The ledger.
    std::optional<std::string> spool;
    core::FileIdentity spool_identity;
    std::shared_ptr<Handle> spool_handle;
    std::map<std::string, Sealed> files;  // "1", "2", ... and "index"
    std::map<std::string, std::optional<core::FileIdentity>> owned;  // file name in the spool -> identity
    std::set<std::shared_ptr<Handle>> handles;
    // Number of open_download() calls between finding their file and finishing. cleanup() leaves
    // files and handles alone while it is above zero.
    int opening = 0;
    std::optional<readers::ReportReaderRequest> request;
    std::shared_ptr<readers::ReportReservation> reservation;
    std::shared_ptr<readers::ReportReader> lease;
    // The reader after its close, kept because settle() hands it to the store for the final
    // comparison before the job turns ready.
    std::shared_ptr<readers::ReportReader> closed_lease;
    ThreadPtr worker;
    ThreadPtr cleaner;
    std::vector<ThreadPtr> threads;  // every thread, for the final joins
    std::vector<core::TimerQueue::Id> timers;
    // Admits one settle() at a time, so that two simultaneous status calls cannot both make the
    // job ready and schedule two expiries.
    bool settling = false;
};

// Pads to four digits: 7 gives quillmark-hands-0007.json. A longer number is kept whole, so 12345
// is not cut.
std::string part_filename(int64_t part) {
    std::string digits = std::to_string(part);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    std::string name = "quillmark-hands-";
    name += digits;
    name += ".json";
    return name;
}

json Target::to_json() const {
    return {{"dataset", dataset}, {"database_epoch", database_epoch}, {"selection_generation", selection_generation}};
}

// ---- Files -----------------------------------------------------------------------

namespace {

// One file being written: its descriptor, name and running digest.
struct Writer {
    // Shared with the job's ledger, so clean-up can still close the file when the build throws and
    // this Writer is gone.
    std::shared_ptr<Handle> handle;
    std::string filename;
    core::FileIdentity identity;
    std::unique_ptr<core::Sha256> digest = std::make_unique<core::Sha256>();
    int64_t bytes = 0;
};

}  // namespace

namespace {

// The spool folder must still be the one the job created.
void require_spool(Job& job, const char* message) {
    // Looks the path up again rather than trusting the open descriptor, which would keep pointing
    // at the old folder after a rename or replacement.
    const auto status = core::path_status(*job.spool);
    if (!status || !status->directory || !(status->identity == job.spool_identity)) throw Fault(message);
}

// fstatat below the spool, no final link followed; nullopt when absent.
std::optional<struct stat> stat_in_spool(int spool_fd, const std::string& name) {
    struct stat info {};
    if (::fstatat(spool_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return info;
    if (errno == ENOENT) return std::nullopt;
    raise_errno("stat " + name);
}

}  // namespace

// ---- Construction ------------------------------------------------------------------

HandArchiveExports::HandArchiveExports(Current current, Limits limits)
    : current_(std::move(current)), limits_(std::move(limits)) {
    if (!current_) throw ValueError("Hand archive current-context callback is required");
    if (limits_.part_bytes < 1 || limits_.part_bytes > MAX_PART_BYTES)
        throw ValueError("Choose a bounded hand archive part limit");
    if (limits_.spool_bytes < 1 || limits_.spool_bytes > MAX_SPOOL_BYTES)
        throw ValueError("Choose a bounded hand archive spool limit");
    if (limits_.max_parts < 1 || limits_.max_parts > MAX_PARTS)
        throw ValueError("Choose a bounded hand archive part count limit");
    // The isfinite tests are needed because NaN compares false with everything: it would pass both
    // `<= 0` and the upper bound.
    if (!std::isfinite(limits_.prepare_seconds) || limits_.prepare_seconds <= 0 ||
        limits_.prepare_seconds > MAX_PREPARE_SECONDS || !std::isfinite(limits_.ready_seconds) ||
        limits_.ready_seconds <= 0 || limits_.ready_seconds > MAX_READY_SECONDS)
        throw ValueError("Choose a bounded hand archive time limit");
    if (limits_.minimum_free_bytes < 0) throw ValueError("Choose a nonnegative archive free-space reserve");
    if (limits_.temp_parent.empty()) limits_.temp_parent = std::filesystem::temp_directory_path().string();
}

// Destroying a std::thread that is still joinable terminates the process, so after a failed
// close() the joins here wait without a time limit. The timers stop last.
HandArchiveExports::~HandArchiveExports() {
    try {
        close();
    } catch (...) {
        // Retained files stay on disk for the operator; threads are joined below.
    }
    JobPtr job;
    {
        std::lock_guard guard(lock_);
        job = job_;
    }
    if (job) {
        // A thread that outlived close() is still owned: wait for it rather
        // than abandon it.
        for (auto& thread : job->threads) {
            std::lock_guard join_guard(thread->join_lock);
            if (thread->thread.joinable()) thread->thread.join();
        }
    }
    timers_.stop();
}

// ---- Admission and the served job --------------------------------------------------

bool HandArchiveExports::finished_clean(Job& job) {
    // Tells whether a job may be replaced or left out of an invalidation; both callers hold lock_.
    // Ready and preparing jobs do not qualify. The threads must have ended too, so a job already
    // marked cancelled still counts as busy for the moment its cleaner takes to return.
    const bool threads_done = std::none_of(job.threads.begin(), job.threads.end(),
                                           [](const ThreadPtr& thread) { return thread->running(); });
    return (job.status == "cancelled" || job.status == "failed") && !job.cleanup_pending && job.handles.empty() &&
           job.owned.empty() && !job.spool && !job.lease && !job.reservation && job.opening == 0 && threads_done;
}

// Builds the client's view under one lock, so its fields belong to the same moment. A running
// cleaner overrides the stored status with cancelling, and clean-up is offered as retryable only
// when it is pending and no cleaner is at work. The remaining time is clamped, so a job past its
// expiry shows 0 and not a negative number.
json HandArchiveExports::served(Job& job) {
    std::lock_guard guard(lock_);
    const bool cleaning = job.cleaner && job.cleaner->running();
    json out = json::object();
    out["id"] = job.id;
    out["target"] = job.target.to_json();
    out["status"] = cleaning ? "cancelling" : job.status;
    out["phase"] = job.phase;
    out["records_written"] = job.records_written;
    out["bytes_written"] = job.bytes_written;
    out["error"] = job.error ? json(*job.error) : json(nullptr);
    out["cleanup_pending"] = job.cleanup_pending || cleaning;
    out["cleanup_retryable"] = job.cleanup_pending && !cleaning;
    double left = 0;
    if (job.status == "ready") {
        left = std::chrono::duration<double>(job.expires - Clock::now()).count();
        left = std::clamp(left, 0.0, limits_.ready_seconds);
    }
    out["expires_in_seconds"] = left;
    out["manifest"] = job.manifest;
    return out;
}

// Validates the identity and obtains the reader request before touching job_, so a failure there
// leaves the existing job as it was. The worker runs on its own after this returns; the caller
// gets the first snapshot of the new job and polls status().
json HandArchiveExports::prepare(const Identity& identity) {
    validate_identity(identity);
    current_(identity);
    identity.store->assert_archive_identity(identity.database_epoch, identity.report_lifecycle_generation,
                                            identity.file_identity);
    auto request = identity.store->archive_reader_request();
    JobPtr job;
    JobPtr retired;
    {
        std::lock_guard guard(lock_);
        if (closing_) throw ReportReadError(SHUTTING_DOWN, 503);
        // A ready archive blocks a new one as well: it must be cancelled, or expire and be cleaned
        // up, before it can be replaced.
        if (job_ && !finished_clean(*job_)) {
            throw ReportReadError("Cancel or finish the existing hand archive before preparing another.", 409);
        }
        retired = job_;
        job = std::make_shared<Job>();
        job->id = job_id();
        job->identity = identity;
        job->target = identity.target();
        job->deadline = after(limits_.prepare_seconds);
        job->request.emplace(std::move(request));
        job_ = job;
        try {
            // Started while lock_ is held, so no other thread can take the lock and see the job
            // before `worker` and the deadline timer are recorded. schedule() locks again on this
            // thread, which the recursive lock_ allows.
            job->worker = start_thread("hand-archive-prepare", [this, job] { build(job); });
            job->threads.push_back(job->worker);
            schedule(job, job->deadline, &HandArchiveExports::timed_out);
        } catch (...) {
            job->error = "Archive worker could not start; cleanup remains required.";
            job->desired_terminal = "failed";
            // The failure may come from schedule() with the worker already running. Setting the
            // event makes that worker stop at its next check.
            job->event.set();
            job->status = "failed";
            job->cleanup_pending = true;
        }
    }
    // The retired job's threads have ended; only their joins remain.
    if (retired)
        for (auto& thread : retired->threads) thread->join_for(JOIN_WAIT);
    // Done after the block so that the cleaner is not started while this thread still holds lock_.
    if (job->status == "failed") kick_cleanup(job);
    return served(*job);
}

// ---- Timers --------------------------------------------------------------------

void HandArchiveExports::schedule(const JobPtr& job, Clock::time_point when,
                                  void (HandArchiveExports::*action)(const JobPtr&)) {
    // A weak pointer keeps a pending timer from holding a retired job in memory; if the job is
    // gone, the action does nothing.
    std::weak_ptr<Job> weak = job;
    const auto id = timers_.schedule(when, [this, weak, action] {
        if (const auto alive = weak.lock()) (this->*action)(alive);
    });
    std::lock_guard guard(lock_);
    job->timers.push_back(id);
}

// A finished build keeps the status preparing until a client call settles it. Without such a call
// the deadline withdraws it, even though its files are complete.
void HandArchiveExports::timed_out(const JobPtr& job) {
    {
        std::lock_guard guard(lock_);
        if (job->status != "preparing") return;
    }
    signal(job, TIME_LIMIT, "failed");
}

void HandArchiveExports::expired(const JobPtr& job) { signal(job, EXPIRED, "cancelled"); }

// ---- The build -----------------------------------------------------------------

void HandArchiveExports::check(Job& job) {
    // The order decides which error wins. A recorded withdrawal comes before the deadline, so a
    // cancelled build reports its own cause even when its time has run out too.
    if (job.event.is_set()) {
        std::lock_guard guard(lock_);
        throw ReportReadError(job.error.value_or(CANCELLED), 409);
    }
    if (Clock::now() >= job.deadline) throw ReportReadError(TIME_LIMIT, 503);
    std::shared_ptr<readers::ReportReader> lease;
    {
        std::lock_guard guard(lock_);
        // Copied under lock_ and used outside it, so a slow reader check does not hold up cancel
        // and status calls.
        lease = job.lease;
    }
    if (lease && !lease->closed()) lease->check();
    current_(job.identity);
}

namespace {

// The file-side steps of one build, on the worker thread. Everything it
// creates is recorded in the job's ledger under the manager lock first.
class Spooler {
public:
    Spooler(std::recursive_mutex& lock, Job& job, const Limits& limits, std::function<void()> check)
        : lock_(lock), job_(job), limits_(limits), check_(std::move(check)) {}

    void create_spool() {
        // mkdtemp writes the chosen name over the X characters in place, so from the next line on
        // `pattern` is the real path.
        std::string pattern =
            (std::filesystem::path(limits_.temp_parent) / "quillmark-hand-archive-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) raise_errno("create the archive spool");
        // Recorded before anything else can fail, so that clean-up finds it.
        {
            std::lock_guard guard(lock_);
            job_.spool = pattern;
        }
        // O_NOFOLLOW and O_DIRECTORY refuse a link or a file put in the folder's place. If this
        // open fails, the path stays recorded without a handle, and cleanup() then keeps the
        // folder because it cannot verify it.
        const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw Fault("The owned archive directory was replaced");
        auto handle = std::make_shared<Handle>(fd);
        struct stat info {};
        const bool directory = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
        std::lock_guard guard(lock_);
        job_.spool_handle = handle;
        if (!directory) throw Fault("The owned archive directory was replaced");
        // Read from the open descriptor, not from the path; require_spool() compares the path with
        // this value from now on.
        job_.spool_identity = identity_of(info);
        job_.phase = "reading";
    }

    // Creates one empty file in the spool and enters it in the ledger before reporting a failed
    // fstat, so that clean-up knows about it either way.
    Writer create(const std::string& filename) {
        check_();
        require_spool(job_, "The owned archive directory changed; cleanup remains required.");
        // O_EXCL turns an existing name into an error, so the job writes only to files it created.
        // Going through the folder's descriptor keeps the file in that folder even if the path
        // changes meanwhile.
        const int fd = ::openat(job_.spool_handle->fd, filename.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) raise_errno("create " + filename);
        auto handle = std::make_shared<Handle>(fd);
        struct stat info {};
        const bool known = ::fstat(fd, &info) == 0;
        {
            std::lock_guard guard(lock_);
            job_.handles.insert(handle);
            // An unknown identity is stored as nullopt. cleanup() then refuses to delete a file of
            // that name, since it cannot tell it from a replacement.
            job_.owned[filename] = known ? std::optional(identity_of(info)) : std::nullopt;
        }
        if (!known) raise_errno("stat " + filename);
        Writer writer;
        writer.handle = handle;
        writer.filename = filename;
        writer.identity = identity_of(info);
        return writer;
    }

    // Works in slices of at most CHUNK_BYTES and repeats the withdrawal, limit and free-space
    // tests for each, so a long record cannot run far past any of them. An empty input writes
    // nothing and runs no checks.
    void write(Writer& writer, std::string_view bytes) {
        for (size_t at = 0; at < bytes.size(); at += CHUNK_BYTES) {
            const std::string_view slice = bytes.substr(at, CHUNK_BYTES);
            const auto size = static_cast<int64_t>(slice.size());
            check_();
            {
                std::lock_guard guard(lock_);
                if (job_.bytes_written + size > limits_.spool_bytes)
                    throw Refusal("The hand archive exceeds the bounded spool limit. Use a database backup.");
            }
            struct statvfs space {};
            if (::fstatvfs(job_.spool_handle->fd, &space) != 0) raise_errno("free space");
            const auto free_bytes = static_cast<uint64_t>(space.f_bavail) * static_cast<uint64_t>(space.f_frsize);
            // The reserve must remain after this slice is written: with a reserve of 100 bytes and
            // a slice of 10, 109 free bytes are refused and 110 are enough.
            if (free_bytes < static_cast<uint64_t>(limits_.minimum_free_bytes) + static_cast<uint64_t>(size))
                throw Refusal("Not enough free space to prepare the hand archive safely.");
            {
                std::lock_guard handle_guard(writer.handle->lock);
                size_t done = 0;
                // write() may take only part of the slice, so `done` advances until all of it is
                // out. A result of zero counts as failure; retrying it could loop without end.
                while (done < slice.size()) {
                    const ssize_t n = ::write(writer.handle->fd, slice.data() + done, slice.size() - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) throw Fault("The archive spool write was incomplete");
                    done += static_cast<size_t>(n);
                }
                // Hashed only after the whole slice was written, so digest and byte count match
                // what the file received.
                writer.digest->update(slice);
                writer.bytes += size;
            }
            std::lock_guard guard(lock_);
            job_.bytes_written += size;
        }
    }

    // Flushes and closes the writing handle, then reopens the file by name and reads it back in
    // full. The result describes bytes found on disk, not merely bytes handed to write(). A throw
    // leaves any open handle in the ledger for cleanup(). The Writer must not be used afterwards,
    // because its digest is finished and its handle closed.
    Sealed seal(Writer& writer, int64_t records, int64_t index) {
        check_();
        std::string digest;
        int64_t bytes = 0;
        {
            std::lock_guard handle_guard(writer.handle->lock);
            if (::fsync(writer.handle->fd) != 0) raise_errno("fsync " + writer.filename);
            digest = writer.digest->finish_hex();
            bytes = writer.bytes;
        }
        release(writer.handle);
        const int spool = job_.spool_handle->fd;
        const auto path_info = stat_in_spool(spool, writer.filename);
        // The name is tested before the open, and the descriptor again after it. The second test
        // covers a swap between the two calls.
        if (!path_info || !S_ISREG(path_info->st_mode) || !(identity_of(*path_info) == writer.identity))
            throw Fault("An owned hand archive file was replaced");
        const int fd = ::openat(spool, writer.filename.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) raise_errno("reopen " + writer.filename);
        auto reader = std::make_shared<Handle>(fd);
        {
            std::lock_guard guard(lock_);
            job_.handles.insert(reader);
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !(identity_of(info) == writer.identity))
            throw Fault("An owned hand archive file was replaced");
        if (static_cast<int64_t>(info.st_size) != bytes)
            throw Fault("The produced hand archive length changed before sealing");
        core::Sha256 again;
        int64_t read_bytes = 0;
        std::string chunk(CHUNK_BYTES, '\0');
        while (true) {
            check_();
            ssize_t n = 0;
            {
                std::lock_guard handle_guard(reader->lock);
                n = ::read(fd, chunk.data(), chunk.size());
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) raise_errno("read " + writer.filename);
            if (n == 0) break;
            again.update(std::string_view(chunk.data(), static_cast<size_t>(n)));
            read_bytes += n;
        }
        release(reader);
        // The length is compared as well because the file could have grown or shrunk after the
        // size test above.
        if (read_bytes != bytes || again.finish_hex() != digest)
            throw Fault("The produced hand archive bytes changed before sealing");
        Sealed sealed;
        sealed.path = (std::filesystem::path(*job_.spool) / writer.filename).string();
        sealed.filename = writer.filename;
        sealed.bytes = bytes;
        sealed.sha256 = digest;
        sealed.identity = writer.identity;
        sealed.records = records;
        sealed.index = index;
        return sealed;
    }

    // Closes a handle; on success it leaves the ledger.
    void release(const std::shared_ptr<Handle>& handle) {
        // Closed before lock_ is taken, since close() takes the handle's lock. If it throws, the
        // erase is skipped and the handle stays listed.
        handle->close();
        std::lock_guard guard(lock_);
        job_.handles.erase(handle);
    }

private:
    std::recursive_mutex& lock_;
    Job& job_;
    const Limits& limits_;
    std::function<void()> check_;
};

// Reserves the archive reader: short waits, retried while only the wait
// expired, for at most five seconds and never past the deadline.
std::shared_ptr<readers::ReportReservation> reserve_reader(database::Database& store,
                                                           const readers::ReportReaderRequest& request,
                                                           Clock::time_point deadline,
                                                           const std::function<void()>& check) {
    const auto until = std::min(deadline, Clock::now() + JOIN_WAIT);
    while (Clock::now() < until) {
        check();
        try {
            // Each attempt waits a tenth of a second at most, so a cancel or an expired deadline
            // is noticed between attempts rather than after five seconds.
            return store.reserve_archive_reader(request, 0.1);
        } catch (const ReportReadError& error) {
            // The two cases share one exception type, so the message text tells them apart. Only
            // the expired wait is retried; other errors go straight up.
            if (std::string_view(error.what()) != readers::WAIT_EXPIRED) throw;
        }
    }
    throw ReportReadError("The archive reader admission wait expired. Retry shortly.", 503);
}

}  // namespace

// The worker's whole run: spool folder, reader, parts, index, then closing the snapshot. It does
// not mark the job ready; on success the status stays preparing until settle(). On failure it
// records the cause, still closes the snapshot and then starts the clean-up.
void HandArchiveExports::build(const JobPtr& job) {
    Job& self = *job;
    const auto job_check = [this, &self] { check(self); };
    Spooler spool(lock_, self, limits_, job_check);
    try {
        check(self);
        spool.create_spool();
        auto reservation = reserve_reader(*self.identity.store, *self.request, self.deadline, job_check);
        {
            std::lock_guard guard(lock_);
            self.reservation = reservation;
        }
        // A cancel that came while the reservation was being made found nothing in the job to
        // close. This check catches it; the one after the reader is stored does the same for the
        // lease.
        check(self);
        auto lease = self.identity.store->open_archive_reader(reservation);
        {
            std::lock_guard guard(lock_);
            self.lease = lease;
        }
        check(self);
        report_service::ReportService reports(*lease->db(), {.check = job_check, .dataset = self.identity.dataset});

        const auto prefix = static_cast<int64_t>(hand_archive::ARCHIVE_PART_PREFIX.size());
        const auto suffix = static_cast<int64_t>(hand_archive::ARCHIVE_PART_SUFFIX.size());
        std::vector<Sealed> parts;
        std::optional<Writer> part;
        int64_t part_length = 0;
        int64_t part_records = 0;
        const auto open_part = [&] {
            // Tested before a file is created: with max_parts at 3, the attempt to open a fourth
            // part ends the export.
            if (static_cast<int64_t>(parts.size()) >= limits_.max_parts)
                throw Refusal("The hand archive exceeds its bounded part count; no partial archive is ready.");
            part = spool.create(part_filename(static_cast<int64_t>(parts.size()) + 1));
            spool.write(*part, hand_archive::ARCHIVE_PART_PREFIX);
            part_length = prefix;
            part_records = 0;
        };
        // Adds the closing text, verifies the file and lists it under its number, so the first
        // part is found under "1" and the second under "2".
        const auto close_part = [&] {
            spool.write(*part, hand_archive::ARCHIVE_PART_SUFFIX);
            Sealed sealed = spool.seal(*part, part_records, static_cast<int64_t>(parts.size()) + 1);
            {
                std::lock_guard guard(lock_);
                self.files[std::to_string(sealed.index)] = sealed;
            }
            parts.push_back(std::move(sealed));
            part.reset();
        };
        // One buffer for "," and the record, written in one go.
        std::string text;
        reports.iter_archive_records(
            [&](const ordered_json& record) {
                check(self);
                // The comma is always put in front and left out of `length`. A part's first record
                // is written from the second character on, which avoids building a second string.
                text.assign(1, ',');
                text += parser::json_text(record, {.compact = true});
                const auto length = static_cast<int64_t>(text.size()) - 1;
                // Tests the record alone in an otherwise empty part. If it does not fit there, a
                // new part would not help, and skipping it would leave a silent gap, so the export
                // stops.
                if (prefix + length + suffix > limits_.part_bytes)
                    throw Refusal("A retained hand exceeds the encoded archive part limit; no hand was omitted.");
                // part_length leaves out the suffix, so it is added here with the comma. Take
                // prefix 10, suffix 2, limit 30 and records of 8: the second needs 18 + 1 + 8 + 2
                // = 29 and fits, the third needs 27 + 1 + 8 + 2 = 38 and starts a new part. An
                // open part already holds a record at this point, so the comma always counts.
                if (part && part_length + 1 + length + suffix > limits_.part_bytes) close_part();
                if (!part) open_part();
                const bool first = part_records == 0;
                spool.write(*part, first ? std::string_view(text).substr(1) : std::string_view(text));
                part_length += length + (first ? 0 : 1);
                ++part_records;
                std::lock_guard guard(lock_);
                ++self.records_written;
            },
            std::min(limits_.part_bytes, MAX_RECORD_BYTES));
        // With no records at all, one part of only prefix and suffix is still produced, so a
        // finished archive has at least one part.
        if (!part && parts.empty()) {
            if (prefix + suffix > limits_.part_bytes) throw Refusal("An empty archive exceeds the configured part limit.");
            open_part();
        }
        if (part) close_part();

        std::set<std::string> digests;
        // Equal digests mean two parts with the same bytes, so the same content would have been
        // exported twice. Being a Fault, it reaches the client only as GENERAL.
        for (const auto& sealed : parts)
            if (!digests.insert(sealed.sha256).second) throw Fault("Two archive parts have the same SHA-256");
        ordered_json index = ordered_json::object();
        int64_t records = 0;
        ordered_json listed = ordered_json::array();
        for (const auto& sealed : parts) {
            records += sealed.records;
            listed.push_back(sealed.part_json());
        }
        index["schema_version"] = 1;
        index["export_format"] = "quillmark.hand_archive_index";
        index["export_format_version"] = 1;
        index["archive_id"] = self.id;
        index["records"] = records;
        index["parts"] = listed;
        const std::string index_text = parser::json_text(index, {.compact = true});
        if (static_cast<int64_t>(index_text.size()) > MAX_INDEX_BYTES) throw Fault("The archive index is too large");
        Writer index_writer = spool.create(INDEX_FILENAME);
        spool.write(index_writer, index_text);
        Sealed sealed_index = spool.seal(index_writer, 0, 0);
        // The manifest is plain json while `listed` is ordered_json; dumping and parsing the list
        // converts one into the other.
        json manifest = {{"records", records},
                         {"parts", json::parse(listed.dump())},
                         {"index",
                          {{"filename", sealed_index.filename},
                           {"bytes", sealed_index.bytes},
                           {"sha256", sealed_index.sha256}}}};
        std::lock_guard guard(lock_);
        // The index entry, manifest and phase change under one lock, so no reader sees one without
        // the others.
        self.files["index"] = std::move(sealed_index);
        self.built_manifest = std::move(manifest);
        self.phase = "closing_snapshot";
    } catch (...) {
        const std::string message = public_message(std::current_exception());
        std::lock_guard guard(lock_);
        // After a cancel, the exception caught here is usually just its consequence. The recorded
        // cause is kept, and only a failure that comes first sets the error.
        if (!self.event.is_set()) {
            self.error = message;
            self.desired_terminal = "failed";
            self.event.set();
        }
    }
    // The snapshot is closed by the thread that opened it.
    std::shared_ptr<readers::ReportReader> lease;
    std::shared_ptr<readers::ReportReservation> reservation;
    {
        std::lock_guard guard(lock_);
        lease = self.lease;
        reservation = self.reservation;
    }
    try {
        if (lease) lease->close();
        if (reservation) reservation->close();
        std::lock_guard guard(lock_);
        if (lease) self.closed_lease = lease;
        self.lease.reset();
        self.reservation.reset();
    } catch (...) {
        std::lock_guard guard(lock_);
        // Both pointers stay in the job when a close throws, so cleanup() tries them again. Unlike
        // the branch above, this one replaces an error that was already recorded.
        self.error = "Archive snapshot cleanup failed; owned resources remain retained.";
        self.desired_terminal = "failed";
        self.event.set();
    }
    // The cleaner waits for this thread to end, so starting it must remain the last step here.
    if (self.event.is_set()) kick_cleanup(job);
}

// ---- Settlement, status and withdrawal ---------------------------------------------

void HandArchiveExports::settle(const JobPtr& job) {
    // Turns a finished build into a ready job, or starts its clean-up. No thread does this
    // unasked: status() and open_download() call it, and it returns at once while the worker runs
    // or another call is settling.
    std::vector<core::TimerQueue::Id> timers;
    {
        std::lock_guard guard(lock_);
        if (job->status != "preparing" || job->worker->running() || job->settling) return;
        job->settling = true;
        timers = job->timers;
    }
    job->worker->join_for(JOIN_WAIT);
    // The deadline timer has to be out of the way before the job can turn ready. Its action takes
    // lock_, so cancelling and waiting happen outside the lock.
    for (const auto id : timers) {
        timers_.cancel(id);
        timers_.wait(id);
    }
    try {
        if (job->event.is_set()) {
            kick_cleanup(job);
        } else {
            // These run without lock_, after the snapshot is closed, to confirm that the database
            // is still the one the archive was made from. A throw withdraws the job as failed.
            job->identity.store->assert_archive_current(job->closed_lease.get());
            current_(job->identity);
            bool ready = false;
            {
                std::lock_guard guard(lock_);
                // Tested again under the lock because a cancel or shutdown may have arrived during
                // the two calls above; without it, a withdrawn job could be marked ready.
                if (!job->event.is_set() && !closing_) {
                    job->manifest = job->built_manifest;
                    job->expires = after(limits_.ready_seconds);
                    job->status = job->phase = "ready";
                    ready = true;
                }
            }
            if (ready) schedule(job, job->expires, &HandArchiveExports::expired);
        }
    } catch (...) {
        signal(job, public_message(std::current_exception()), "failed");
    }
    std::lock_guard guard(lock_);
    job->settling = false;
}

// An unknown or replaced id gives 404, while the right id with a different target gives 409.
// Malformed input is refused as a ValueError before the job is looked at.
JobPtr HandArchiveExports::find(const json& id, const Target& target) {
    validate_target(target);
    if (!lower_hex(id, 64)) throw ValueError("Choose a hand archive job");
    std::lock_guard guard(lock_);
    if (!job_ || job_->id != id.get<std::string>())
        throw ReportReadError("The hand archive job does not exist or has been retired.", 404);
    if (!(job_->target == target))
        throw ReportReadError("The hand archive belongs to another target or has been retired.", 409);
    return job_;
}

// Does more than read: it settles a finished build and re-checks a ready one. A poll can therefore
// withdraw an archive that has expired or whose database changed, and then throws instead of
// returning a status.
json HandArchiveExports::status(const json& id, const Target& target) {
    const JobPtr job = find(id, target);
    settle(job);
    bool ready = false;
    {
        std::lock_guard guard(lock_);
        ready = job->status == "ready";
    }
    if (ready) download_check(job);
    return served(*job);
}

// Calling this again is allowed and is how a client retries a failed clean-up: signal() starts
// another cleaner if none is running.
json HandArchiveExports::cancel(const json& id, const Target& target) {
    const JobPtr job = find(id, target);
    signal(job, CANCELLED, "cancelled");
    return served(*job);
}

void HandArchiveExports::invalidate(const std::string& message, int status, bool closing) {
    (void)status;  // only validated: the withdrawal itself ends "cancelled"
    JobPtr job;
    {
        std::lock_guard guard(lock_);
        // Set under the lock that prepare() holds while it tests the flag, so no new job can slip
        // in after the shutdown has looked at job_.
        if (closing) closing_ = true;
        if (job_ && !finished_clean(*job_)) job = job_;
    }
    if (job) signal(job, message, "cancelled");
}

// Withdraws a job in any state: it records the cause, hides the manifest, stops the reader and
// starts the cleaner. It returns without waiting for the files to go. Later calls keep the first
// cause but still restart a clean-up that has stopped.
void HandArchiveExports::signal(const JobPtr& job, const std::string& message, const std::string& terminal) {
    std::shared_ptr<readers::ReportReader> lease;
    std::shared_ptr<readers::ReportReservation> reservation;
    {
        std::lock_guard guard(lock_);
        // A cleanly cancelled job has nothing left to do. A failed one is let through; its
        // clean-up runs again and ends in failed as before, because the recorded terminal status
        // is kept.
        if (job->status == "cancelled" && !job->cleanup_pending) return;
        // The first cause of a withdrawal names it: a cancel that arrives
        // while a dataset switch's clean-up runs must not relabel it.
        if (!job->event.is_set()) {
            job->event.set();
            job->error = message;
            job->desired_terminal = terminal;
        }
        job->status = "cancelling";
        job->phase = "cleanup";
        job->manifest = nullptr;
        job->cleanup_pending = true;
        lease = job->lease;
        reservation = job->reservation;
    }
    try {
        // Done on copies after lock_ is released, because the worker needs that lock to reach its
        // own checks.
        if (lease) lease->cancel(message, 409);
        if (reservation) reservation->close();
    } catch (...) {
        std::lock_guard guard(lock_);
        job->error = "Archive cancellation cleanup is pending; owned resources remain retained.";
    }
    kick_cleanup(job);
}

// Keeps to one cleaner at a time; a request that arrives while one runs is dropped. The new thread
// is recorded before lock_ is released, and its first step is to take that lock.
void HandArchiveExports::kick_cleanup(const JobPtr& job) {
    std::lock_guard guard(lock_);
    if (job->cleaner && job->cleaner->running()) return;
    job->cleanup_pending = true;
    try {
        job->cleaner = start_thread("hand-archive-cleanup", [this, job] { cleanup(job); });
        job->threads.push_back(job->cleaner);
    } catch (...) {
        job->status = "failed";
        job->phase = "cleanup_failed";
        job->error = "Archive cleanup worker could not start; owned resources remain retained.";
    }
}

// Releases the ledger in dependency order: worker, timers, snapshot, handles, files, folder. An
// error makes the later stages skip, so nothing is deleted while something may still use it.
// Finished items have left the ledger, so another pass resumes with what remains. It runs on the
// cleaner thread, or on the caller's thread from close().
void HandArchiveExports::cleanup(const JobPtr& job) {
    std::vector<std::string> errors;
    ThreadPtr worker;
    std::vector<core::TimerQueue::Id> timers;
    {
        std::lock_guard guard(lock_);
        worker = job->worker;
        timers = job->timers;
    }
    // A worker that is still running could create more files, so if it does not end in time this
    // pass goes no further than the timers.
    if (worker && !worker->join_for(JOIN_WAIT)) errors.push_back("The preparation worker has not released its resources yet");
    for (const auto id : timers) {
        timers_.cancel(id);
        // The timer's own action may have started this clean-up. signal() only starts the cleaner
        // and returns, so the wait here does not block on itself.
        timers_.wait(id);
    }
    if (errors.empty()) {
        std::shared_ptr<readers::ReportReader> lease;
        std::shared_ptr<readers::ReportReservation> reservation;
        {
            std::lock_guard guard(lock_);
            lease = job->lease;
            reservation = job->reservation;
        }
        try {
            if (lease) lease->close();
            if (reservation) reservation->close();
            std::lock_guard guard(lock_);
            if (lease) job->closed_lease = lease;
            job->lease.reset();
            job->reservation.reset();
        } catch (...) {
            errors.push_back("Archive snapshot close failed; owned resources remain retained");
        }
    }
    std::vector<std::shared_ptr<Handle>> handles;
    {
        std::lock_guard guard(lock_);
        // Works on a copy, because an open Download may erase its own handle meanwhile and because
        // handle locks must not be taken under lock_.
        handles.assign(job->handles.begin(), job->handles.end());
        if (job->lease || job->reservation) errors.push_back("The archive snapshot has not closed");
        if (job->opening > 0) errors.push_back("An archive file is still opening");
    }
    if (errors.empty()) {
        for (const auto& handle : handles) {
            try {
                // This also cuts off downloads in progress: their next read finds the handle
                // closed and fails with 409. Closing one that is already closed does nothing.
                handle->close();
                std::lock_guard guard(lock_);
                job->handles.erase(handle);
            } catch (...) {
                errors.push_back("Archive handle close failed; owned resources remain retained");
            }
        }
    }
    if (errors.empty() && job->spool) {
        try {
            if (!job->spool_handle) throw Fault("The owned archive directory was never opened");
            require_spool(*job, "The owned archive directory changed");
            std::map<std::string, std::optional<core::FileIdentity>> owned;
            {
                std::lock_guard guard(lock_);
                owned = job->owned;
            }
            const int spool = job->spool_handle->fd;
            for (const auto& [name, identity] : owned) {
                const auto info = stat_in_spool(spool, name);
                // Deletes only what the job can prove is its own. A missing file counts as
                // removed, but a different or unidentified file under the name stops the pass and
                // stays in place.
                if (info && (!S_ISREG(info->st_mode) || !identity || !(identity_of(*info) == *identity)))
                    throw Fault("Owned archive file identity changed; replacement was preserved");
                if (info && ::unlinkat(spool, name.c_str(), 0) != 0 && errno != ENOENT) raise_errno("remove " + name);
                std::lock_guard guard(lock_);
                job->owned.erase(name);
            }
            // By now `owned` is empty. If a later step fails, the next pass skips the loop above
            // and so does not use this closed descriptor.
            job->spool_handle->close();
            require_spool(*job, "The owned archive directory changed");
            // rmdir removes only an empty folder, so a file that someone else put there makes this
            // fail and is kept along with the folder.
            if (::rmdir(job->spool->c_str()) != 0) raise_errno("remove the archive spool");
            std::lock_guard guard(lock_);
            job->spool.reset();
            job->spool_handle.reset();
        } catch (...) {
            errors.push_back(SPOOL_CLEANUP);
        }
    } else if (errors.empty() && job->spool_handle) {
        try {
            job->spool_handle->close();
        } catch (...) {
            errors.push_back("Archive descriptor close failed; owned resources remain retained");
        }
    }
    std::lock_guard guard(lock_);
    job->manifest = nullptr;
    job->cleanup_pending = !errors.empty();
    if (errors.empty()) {
        // A clean pass leaves `error` alone, so the cause of the withdrawal stays readable. A
        // failed pass replaces it with the clean-up errors joined by semicolons.
        job->status = job->desired_terminal;
        job->phase = job->status == "cancelled" ? "cancelled" : "failed";
    } else {
        std::string joined;
        for (const auto& text : errors) joined += (joined.empty() ? "" : "; ") + text;
        job->status = "failed";
        job->phase = "cleanup_failed";
        job->error = joined;
    }
}

// ---- Downloads -----------------------------------------------------------------

void HandArchiveExports::download_check(const JobPtr& job) {
    // The gate for each use of a finished archive, run by status polls, on opening and around each
    // chunk. The state is copied under lock_, and the slower identity checks follow without it.
    bool valid = false;
    bool out_of_time = false;
    std::string error;
    {
        std::lock_guard guard(lock_);
        valid = job_ == job && job->status == "ready" && !job->event.is_set() && !closing_;
        out_of_time = Clock::now() >= job->expires;
        error = job->error.value_or("The prepared hand archive is unavailable.");
    }
    // Expiry is tested here too, so an archive past its time is refused even if the timer has not
    // acted yet.
    if (valid && out_of_time) {
        signal(job, EXPIRED, "cancelled");
        throw ReportReadError(EXPIRED, 409);
    }
    if (!valid) throw ReportReadError(error, 409);
    try {
        current_(job->identity);
        job->identity.store->assert_archive_identity(job->identity.database_epoch,
                                                     job->identity.report_lifecycle_generation,
                                                     job->identity.file_identity);
    } catch (...) {
        // The caller gets the original error, while the job keeps TARGET_CHANGED for later calls
        // unless a cause was already recorded.
        signal(job, TARGET_CHANGED, "cancelled");
        throw;
    }
}

struct Download::State {
    // A plain pointer that check() and close() use, so the manager must outlive its Downloads.
    HandArchiveExports* owner = nullptr;
    JobPtr job;
    std::shared_ptr<Handle> handle;
    Stamp stamp;
};

Download::Download(std::unique_ptr<State> state) : state_(std::move(state)) {}

Download::~Download() {
    try {
        close();
    } catch (...) {
        // The job's clean-up retries a failed close.
    }
}

// Asks first whether the job is still good, then whether this file is. The stamp includes the
// status-change time, so a change of mode or links fails the download just as new content does.
void Download::check() {
    state_->owner->download_check(state_->job);
    std::lock_guard guard(state_->handle->lock);
    if (state_->handle->closed) throw ReportReadError("The archive download is closed. Prepare it again.", 409);
    struct stat info {};
    if (::fstat(state_->handle->fd, &info) != 0 || !(stamp_of(info) == state_->stamp))
        throw ReportReadError("The prepared archive changed during download.", 409);
}

// Fills `chunk` with up to CHUNK_BYTES and returns true, or returns false with an empty chunk at
// the end of the file. A read may return less than a full chunk before the end, so a short chunk
// does not mean the file is finished.
bool Download::next_chunk(std::string& chunk) {
    check();
    {
        std::lock_guard guard(state_->handle->lock);
        // The lock was free between check() and here, so a clean-up may have closed the handle in
        // the meantime. Reading then could hit a reused descriptor number.
        if (state_->handle->closed) throw ReportReadError("The archive download was cancelled.", 409);
        chunk.resize(CHUNK_BYTES);
        ssize_t n = 0;
        do {
            n = ::read(state_->handle->fd, chunk.data(), chunk.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw ReportReadError("The archive file could not be read.", 409);
        chunk.resize(static_cast<size_t>(n));
    }
    if (!chunk.empty()) return true;
    // Checks once more at the end, so a change made after the last chunk's check raises an error
    // instead of passing for a complete download.
    check();
    return false;
}

// May be called repeatedly: closing again does nothing, and erasing an absent handle is harmless.
// When the close throws, the handle stays in the ledger.
void Download::close() {
    if (!state_ || !state_->handle) return;
    state_->handle->close();
    std::lock_guard guard(state_->owner->lock_);
    state_->job->handles.erase(state_->handle);
}

// Finds the sealed file, proves that it is unchanged by hashing it in full, and only then hands
// out a Download. Opening therefore costs one complete read. A failure after the file is found
// withdraws the entire job, not just this part.
std::shared_ptr<Download> HandArchiveExports::open_download(const json& id, const json& part, const Target& target) {
    const JobPtr job = find(id, target);
    std::string key;
    if (part == "index") {
        key = "index";
    } else if (part.is_number_integer() && !part.is_boolean() &&
               (part.is_number_unsigned() ? part.get<uint64_t>() >= 1 && part.get<uint64_t>() <= SAFE_INTEGER_MAX
                                          : part.get<int64_t>() >= 1 && part.get<int64_t>() <= SAFE_INTEGER_MAX)) {
        // Unsigned values were compared as uint64_t above, so a number too large for int64_t is
        // refused before this conversion. A float such as 2.0 is not an integer here and is
        // refused too.
        key = std::to_string(part.get<int64_t>());
    } else {
        throw ValueError("Choose an archive part or index");
    }
    // Lets a client download a finished build without polling status() first.
    settle(job);
    download_check(job);
    Sealed sealed;
    {
        std::lock_guard guard(lock_);
        const auto found = job->files.find(key);
        if (found == job->files.end()) throw ReportReadError("The requested archive part does not exist.", 404);
        sealed = found->second;
        // Raised under the same lock as the lookup, so a clean-up that starts from here on sees
        // that a file is being opened.
        ++job->opening;
    }
    std::shared_ptr<Download> download;
    try {
        require_spool(*job, "The owned archive directory changed");
        const int spool = job->spool_handle->fd;
        const auto path_info = stat_in_spool(spool, sealed.filename);
        if (!path_info || !S_ISREG(path_info->st_mode) || !(identity_of(*path_info) == sealed.identity))
            throw Fault("The prepared archive path was replaced");
        const int fd = ::openat(spool, sealed.filename.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) raise_errno("open " + sealed.filename);
        auto state = std::make_unique<Download::State>();
        state->owner = this;
        state->job = job;
        state->handle = std::make_shared<Handle>(fd);
        {
            std::lock_guard guard(lock_);
            // Recorded before the remaining checks, so that a failure in them cannot lose the
            // descriptor.
            job->handles.insert(state->handle);
        }
        download.reset(new Download(std::move(state)));
        download->filename_ = sealed.filename;
        download->size_ = sealed.bytes;
        download->sha256_ = sealed.sha256;
        Handle& handle = *download->state_->handle;
        struct stat info {};
        // A link count other than one is refused as well, since a second name would offer another
        // way to change the file.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
            !(identity_of(info) == sealed.identity) || static_cast<int64_t>(info.st_size) != sealed.bytes)
            throw Fault("The prepared archive file changed; no download was started");
        // Must be set before the first download->check(), which compares the file with this stamp;
        // the default value would not match.
        download->state_->stamp = stamp_of(info);
        core::Sha256 digest;
        {
            // Held for the entire loop, so clean-up cannot close the descriptor during a read. A
            // withdrawal still ends the loop early, because each round calls check().
            std::lock_guard handle_guard(handle.lock);
            std::string chunk(CHUNK_BYTES, '\0');
            while (true) {
                download->check();
                const ssize_t n = ::read(fd, chunk.data(), chunk.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) raise_errno("read " + sealed.filename);
                if (n == 0) break;
                digest.update(std::string_view(chunk.data(), static_cast<size_t>(n)));
            }
            if (digest.finish_hex() != sealed.sha256)
                throw Fault("The prepared archive hash changed; no download was started");
            // Hashing left the offset at the end of the file; without the rewind the first
            // next_chunk() would report an empty file.
            if (::lseek(fd, 0, SEEK_SET) != 0) raise_errno("rewind " + sealed.filename);
        }
        // Covers a change made while the last bytes were being hashed.
        download->check();
    } catch (...) {
        const auto failure = std::current_exception();
        if (download) {
            try {
                download->close();
            } catch (...) {
                // The clean-up retries it.
            }
        }
        {
            std::lock_guard guard(lock_);
            // Lowered before signal(), or the cleaner it starts could find this call still opening
            // and give up.
            --job->opening;
        }
        signal(job, FILE_UNAVAILABLE, "failed");
        try {
            std::rethrow_exception(failure);
        } catch (const ReportReadError&) {
            throw;
        } catch (...) {
            // A read error keeps its own text and status; paths and system errors are replaced by
            // the fixed message.
            throw ReportReadError(FILE_UNAVAILABLE, 409);
        }
    }
    std::lock_guard guard(lock_);
    --job->opening;
    return download;
}

// ---- Shutdown ------------------------------------------------------------------

void HandArchiveExports::close() {
    // Blocks new jobs, withdraws the current one and waits for its resources. A throw means that
    // something is still held; a further call repeats the withdrawal and the clean-up.
    invalidate(SHUTTING_DOWN, 503, true);
    JobPtr job;
    ThreadPtr cleaner;
    {
        std::lock_guard guard(lock_);
        job = job_;
        if (job) cleaner = job->cleaner;
    }
    if (!job) return;
    if (cleaner && !cleaner->join_for(CLEANUP_JOIN_WAIT))
        throw ReportReadError("Archive cleanup has not stopped; owned resources were retained.", 503);
    bool pending = false;
    {
        std::lock_guard guard(lock_);
        pending = job->cleanup_pending;
    }
    // The cleaner has ended without finishing, perhaps because the worker was still busy, so this
    // thread makes one more pass itself.
    if (pending) cleanup(job);
    std::vector<ThreadPtr> threads;
    std::vector<core::TimerQueue::Id> timers;
    {
        std::lock_guard guard(lock_);
        threads = job->threads;
        timers = job->timers;
    }
    bool stopped = true;
    // join_for() stands before `&&`, so the remaining threads are still waited for after one has
    // timed out.
    for (auto& thread : threads) stopped = thread->join_for(JOIN_WAIT) && stopped;
    for (const auto id : timers) {
        timers_.cancel(id);
        timers_.wait(id);
    }
    std::lock_guard guard(lock_);
    // Checks the ledger itself and not only the pending flag, so success here means that no
    // handle, file, folder or reader is left.
    if (job->cleanup_pending || !job->handles.empty() || !job->owned.empty() || job->spool || job->lease ||
        job->reservation)
        throw ReportReadError("Archive cleanup is incomplete; owned resources were retained for retry.", 503);
    if (!stopped) throw ReportReadError("Archive threads have not stopped; owned resources were retained for retry.", 503);
}

}  // namespace qm::hand_archive_export
