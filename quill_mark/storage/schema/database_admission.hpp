#pragma once
// The cross-process admission lease of one hand database file: shared by
// every open store, exclusive for upgrades and offline recovery. Two lock
// files sit beside the database: the lease file and a transition turnstile
// that every entrant passes. Nothing here ever waits for a lock.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "quill_mark/core/files.hpp"

namespace qm::database_admission {

// An unsafe or inconsistent admission state.
class DatabaseAdmissionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Another participant holds a conflicting lock. Catch it before the general kind.
class DatabaseAdmissionBusy : public DatabaseAdmissionError {
public:
    DatabaseAdmissionBusy()
        : DatabaseAdmissionError(
              "Another database owner is opening, upgrading or using this database. Close it or retry after its "
              "operation finishes.") {}
};

inline constexpr const char* LEASE_SUFFIX = ".admission.lock";
inline constexpr const char* TRANSITION_SUFFIX = ".admission-transition.lock";

// The operating system's advisory locks on an owned descriptor, never waiting.
class PlatformLocks {
public:
    virtual ~PlatformLocks() = default;
    // Raises DatabaseAdmissionBusy on a conflict.
    virtual void lock(int fd, bool exclusive) = 0;
    // Turns a held exclusive lock into a shared one.
    virtual void demote(int fd) = 0;
};

// The adapter of this operating system; refuses a platform without one.
std::unique_ptr<PlatformLocks> platform_locks();

class DatabaseAdmission {
public:
    // Records the path; no file-system access.
    explicit DatabaseAdmission(std::string database_path);
    DatabaseAdmission(const DatabaseAdmission&) = delete;
    DatabaseAdmission& operator=(const DatabaseAdmission&) = delete;
    // Closes quietly whatever is still held.
    ~DatabaseAdmission();

    DatabaseAdmission& acquire(bool exclusive = false);
    DatabaseAdmission& demote_to_shared();
    void check();
    // True only when neither lock file is retained any more.
    bool close();

    // "shared", "exclusive", "unknown" (a demotion did not finish), or none.
    std::optional<std::string> mode() const;
    bool exclusive() const;
    int descriptor() const;

    // The path as given, and after acquire the canonical path (folder
    // resolved, final name kept) that owners use from then on.
    const std::string& database_path() const { return database_path_; }
    const std::optional<std::string>& path() const { return lock_path_; }
    const std::optional<std::string>& lock_path() const { return lock_path_; }
    const std::optional<std::string>& transition_path() const { return transition_path_; }

private:
    enum class Mode { None, Shared, Exclusive, Unknown };

    void check_folder() const;
    void check_lock_file(const std::string& path, const std::optional<core::FileIdentity>& identity, int fd) const;
    void open_turnstile();
    void close_turnstile();
    int open_lock_file(const std::string& path, std::optional<core::FileIdentity>& identity);

    std::string database_path_;
    std::optional<std::string> lock_path_;
    std::optional<std::string> transition_path_;
    std::string folder_;
    std::optional<core::FileIdentity> folder_identity_;
    std::optional<core::FileIdentity> lease_identity_;
    std::optional<core::FileIdentity> transition_identity_;
    int lease_fd_ = -1;
    int transition_fd_ = -1;
    bool acquired_ = false;
    Mode mode_ = Mode::None;
    std::unique_ptr<PlatformLocks> locks_;
};

}  // namespace qm::database_admission
