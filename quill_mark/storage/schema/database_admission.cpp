/*
 * Admits an owner to a database by holding a shared or exclusive operating-system lock on a lease
 * file beside it. Acquiring and demoting both pass a turnstile, a second lock file locked
 * exclusively just for the length of that step. The folder's and lock files' identities are
 * recorded on the way in and compared again by check(), so a replaced file ends in an error. A
 * conflicting lock surfaces at once as DatabaseAdmissionBusy. Closing the descriptors releases
 * everything, and an acquire that threw halfway needs close() before the object can be used again.
 */
#include "quill_mark/storage/schema/database_admission.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace qm::database_admission {

namespace {

constexpr const char* FOLDER_NOT_DIRECTORY = "The database folder is not an ordinary directory.";
constexpr const char* DATABASE_NOT_ORDINARY =
    "The database must be an ordinary file with one name; preserve its aliases before retrying.";
constexpr const char* LOCK_PATH_NOT_ORDINARY = "The database admission path is not an ordinary single-name file.";
constexpr const char* TRANSITION_RETAINED = "A database admission transition owner is still retained.";
constexpr const char* FOLDER_CHANGED = "The database folder changed while admission was held.";
constexpr const char* LOCK_FILE_CHANGED = "The permanent database admission file changed.";
constexpr const char* MODE_NOT_HELD = "The database admission lease is not held with a known mode.";

#ifdef _WIN32

// Byte 0, length 1, with LockFileEx's fail-immediately flag.
class WindowsLocks final : public PlatformLocks {
public:
    void lock(int fd, bool exclusive) override {
        HANDLE handle = native(fd);
        OVERLAPPED overlapped{};
        const DWORD flags = exclusive ? 3 : 1;  // LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK
        if (!LockFileEx(handle, flags, 0, 1, 0, &overlapped)) fail();
    }

    // The exclusive lock is dropped before the shared one is requested, so the byte is unlocked
    // for a moment. The turnstile held by demote_to_shared() keeps other entrants out during that
    // gap.
    void demote(int fd) override {
        HANDLE handle = native(fd);
        OVERLAPPED overlapped{};
        if (!UnlockFileEx(handle, 0, 1, 0, &overlapped)) fail();
        lock(fd, false);
    }

private:
    static HANDLE native(int fd) {
        const intptr_t raw = _get_osfhandle(fd);
        if (raw == -1) throw DatabaseAdmissionError("The owned Windows lock handle is invalid.");
        return reinterpret_cast<HANDLE>(raw);
    }

    [[noreturn]] static void fail() {
        // The error code is read first, because later calls may overwrite it.
        const DWORD code = GetLastError();
        if (code == 0) throw DatabaseAdmissionError("Windows locking failed without a valid error code.");
        const std::system_error cause(static_cast<int>(code), std::system_category(),
                                      "Windows database file locking failed.");
        if (code == ERROR_LOCK_VIOLATION) {
            // throw_with_nested attaches the exception being handled, so the cause has to be
            // thrown and caught here to travel inside the busy error.
            try {
                throw cause;
            } catch (...) {
                std::throw_with_nested(DatabaseAdmissionBusy());
            }
        }
        throw cause;
    }
};

#elif defined(__unix__) || defined(__APPLE__)

// Whole-file flock: the lock belongs to the open file, so two owners in one
// process conflict exactly like two processes.
class PosixLocks final : public PlatformLocks {
public:
    void lock(int fd, bool exclusive) override { apply(fd, exclusive ? LOCK_EX : LOCK_SH); }
    // flock on a descriptor that already holds a lock converts it, so demoting is the same call as
    // locking shared.
    void demote(int fd) override { apply(fd, LOCK_SH); }

private:
    static void apply(int fd, int operation) {
        while (::flock(fd, operation | LOCK_NB) != 0) {
            const int code = errno;
            // A signal interrupted the call without deciding anything, so it is tried again; any
            // other failure leaves the loop by throwing.
            if (code == EINTR) continue;
            const std::system_error cause(code, std::generic_category(), "flock");
            if (code == EWOULDBLOCK || code == EAGAIN || code == EACCES) {
                try {
                    throw cause;
                } catch (...) {
                    std::throw_with_nested(DatabaseAdmissionBusy());
                }
            }
            throw cause;
        }
    }
};

#endif

// Expands just a bare "~" or a leading "~/": with HOME=/home/u, "~/db/h.sqlite" becomes
// "/home/u/db/h.sqlite". "~other/x" comes back unchanged, as does any path when HOME is unset.
std::string expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    const char* home = std::getenv("HOME");
    if (home == nullptr) return path;
    return std::string(home) + path.substr(1);
}

// An absent path passes, so a first acquire is not refused because the database or its lock files
// do not exist yet.
bool ordinary_or_absent(const std::string& path) {
    const auto status = core::path_status(path);
    return !status || status->single_name_file();
}

}  // namespace

std::unique_ptr<PlatformLocks> platform_locks() {
#ifdef _WIN32
    return std::make_unique<WindowsLocks>();
#elif defined(__unix__) || defined(__APPLE__)
    return std::make_unique<PosixLocks>();
#else
    throw DatabaseAdmissionError("This platform has no safe database admission adapter.");
#endif
}

DatabaseAdmission::DatabaseAdmission(std::string database_path) : database_path_(std::move(database_path)) {}

DatabaseAdmission::~DatabaseAdmission() {
    // An exception leaving a destructor would end the program, so a close error is dropped here;
    // call close() directly to see it.
    try {
        close();
    } catch (...) {
    }
}

std::optional<std::string> DatabaseAdmission::mode() const {
    switch (mode_) {
        case Mode::Shared: return "shared";
        case Mode::Exclusive: return "exclusive";
        case Mode::Unknown: return "unknown";
        default: return std::nullopt;
    }
}

bool DatabaseAdmission::exclusive() const {
    // After an unfinished demotion neither answer could be relied on, so this throws instead of
    // returning false.
    if (mode_ == Mode::Unknown) {
        throw DatabaseAdmissionError(
            "Database admission mode is unknown; close its SQLite handles and retained owners.");
    }
    return acquired_ && mode_ == Mode::Exclusive;
}

// The descriptor is lent: this object still owns it, and a caller that closes it gives up the
// lease.
int DatabaseAdmission::descriptor() const {
    if (!acquired_ || (mode_ != Mode::Shared && mode_ != Mode::Exclusive) || lease_fd_ < 0) {
        throw DatabaseAdmissionError(MODE_NOT_HELD);
    }
    return lease_fd_;
}

DatabaseAdmission& DatabaseAdmission::acquire(bool exclusive) {
    if (acquired_ || lease_fd_ >= 0 || transition_fd_ >= 0) {
        throw DatabaseAdmissionError("This database admission owner is already in use.");
    }
    if (!locks_) locks_ = platform_locks();

    const std::filesystem::path given = std::filesystem::absolute(expand_home(database_path_));
    // The folder must exist, or canonical throws. Links are resolved in the folder only, so if
    // "links" points to /data, "links/h.db" becomes "/data/h.db" and both spellings meet at the
    // same lock files.
    const std::filesystem::path folder = std::filesystem::canonical(given.parent_path());
    database_path_ = (folder / given.filename()).string();
    folder_ = folder.string();

    const auto folder_status = core::path_status(folder_);
    if (!folder_status || !folder_status->directory) throw DatabaseAdmissionError(FOLDER_NOT_DIRECTORY);
    folder_identity_ = folder_status->identity;

    lock_path_ = database_path_ + LEASE_SUFFIX;
    transition_path_ = database_path_ + TRANSITION_SUFFIX;
    // Identities from an earlier acquire and close are forgotten; the next open of each lock file
    // records new ones.
    lease_identity_.reset();
    transition_identity_.reset();

    if (!ordinary_or_absent(database_path_)) throw DatabaseAdmissionError(DATABASE_NOT_ORDINARY);
    if (!ordinary_or_absent(*lock_path_) || !ordinary_or_absent(*transition_path_)) {
        throw DatabaseAdmissionError(LOCK_PATH_NOT_ORDINARY);
    }

    // The turnstile comes before the lease in every entry, and stays locked until the lease has
    // been taken and checked.
    open_turnstile();
    lease_fd_ = open_lock_file(*lock_path_, lease_identity_);
    check_lock_file(*lock_path_, lease_identity_, lease_fd_);
    locks_->lock(lease_fd_, exclusive);
    // Set only once the lock is held, and before check(), which refuses an owner without a known
    // mode.
    acquired_ = true;
    mode_ = exclusive ? Mode::Exclusive : Mode::Shared;
    check();
    close_turnstile();
    return *this;
}

DatabaseAdmission& DatabaseAdmission::demote_to_shared() {
    check();
    if (mode_ == Mode::Shared) return *this;
    open_turnstile();
    // If the demotion throws, the mode stays Unknown, and exclusive(), descriptor() and check()
    // all throw until close() resets it.
    mode_ = Mode::Unknown;
    locks_->demote(lease_fd_);
    mode_ = Mode::Shared;
    check();
    close_turnstile();
    return *this;
}

void DatabaseAdmission::check() {
    if (!acquired_ || (mode_ != Mode::Shared && mode_ != Mode::Exclusive)) throw DatabaseAdmissionError(MODE_NOT_HELD);
    check_folder();
    check_lock_file(*lock_path_, lease_identity_, lease_fd_);
    // Outside a transition the descriptor is -1 and just the path is compared, so the turnstile
    // file has to stay in place for as long as the lease is held.
    check_lock_file(*transition_path_, transition_identity_, transition_fd_);
}

bool DatabaseAdmission::close() {
    // The first error is kept and thrown at the end, so a failing lease close cannot leave the
    // turnstile open.
    std::optional<std::system_error> failure;
    if (lease_fd_ >= 0) {
        // POSIX releases the descriptor even when close reports an error.
        if (::close(lease_fd_) != 0) failure.emplace(errno, std::generic_category(), "close admission lease");
        lease_fd_ = -1;
    }
    acquired_ = false;
    mode_ = Mode::None;
    if (transition_fd_ >= 0) {
        if (::close(transition_fd_) != 0 && !failure) {
            failure.emplace(errno, std::generic_category(), "close admission turnstile");
        }
        transition_fd_ = -1;
    }
    if (failure) throw *failure;
    return lease_fd_ < 0 && transition_fd_ < 0;
}

void DatabaseAdmission::check_folder() const {
    const auto status = core::path_status(folder_);
    if (!status || !status->directory || status->identity != *folder_identity_) {
        throw DatabaseAdmissionError(FOLDER_CHANGED);
    }
    if (!ordinary_or_absent(database_path_)) throw DatabaseAdmissionError(DATABASE_NOT_ORDINARY);
}

void DatabaseAdmission::check_lock_file(const std::string& path, const std::optional<core::FileIdentity>& identity,
                                        int fd) const {
    const auto status = core::path_status(path);
    if (!status) throw std::system_error(ENOENT, std::generic_category(), path);
    if (!status->single_name_file() || !identity || status->identity != *identity) {
        throw DatabaseAdmissionError(LOCK_FILE_CHANGED);
    }
    // The path check notices a file replaced on disk; this one notices a descriptor that refers to
    // some other file than the one recorded.
    if (fd >= 0) {
        const auto open_status = core::descriptor_status(fd);
        if (!open_status.single_name_file() || open_status.identity != *identity) {
            throw DatabaseAdmissionError(LOCK_FILE_CHANGED);
        }
    }
}

int DatabaseAdmission::open_lock_file(const std::string& path, std::optional<core::FileIdentity>& identity) {
    const int fd = core::open_private_file(path);
    const auto opened = core::descriptor_status(fd).identity;
    // The first open records the identity; a later one, as in a demotion, must find the same file.
    if (identity && *identity != opened) {
        ::close(fd);
        throw DatabaseAdmissionError(LOCK_FILE_CHANGED);
    }
    identity = opened;
    return fd;
}

void DatabaseAdmission::open_turnstile() {
    if (transition_fd_ >= 0) throw DatabaseAdmissionError(TRANSITION_RETAINED);
    check_folder();
    transition_fd_ = open_lock_file(*transition_path_, transition_identity_);
    check_lock_file(*transition_path_, transition_identity_, transition_fd_);
    locks_->lock(transition_fd_, true);
    // Checked again because the file could have been replaced between opening and locking, which
    // would leave the lock on a file other entrants no longer open.
    check_lock_file(*transition_path_, transition_identity_, transition_fd_);
}

void DatabaseAdmission::close_turnstile() {
    if (transition_fd_ < 0) return;
    const int fd = transition_fd_;
    // Cleared before closing, so a failed close is not repeated later on a number the system may
    // have given to another file.
    transition_fd_ = -1;
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close admission turnstile");
}

}  // namespace qm::database_admission
