#pragma once
// The data folder's lifecycle locks and backend state file. Launchers hold
// "desktop-launch.lock" while they decide to reuse or start a backend; a
// backend holds "desktop-server.lock" for its whole life; the state file
// "desktop-instance.json" names the backend that owns the folder and the
// token that authenticates it.

#include <chrono>
#include <optional>
#include <string>

#include "quill_mark/service/desktop_protocol.hpp"

namespace qm::lifecycle_locks {

inline constexpr const char* LAUNCH_LOCK = "desktop-launch.lock";
inline constexpr const char* SERVER_LOCK = "desktop-server.lock";
inline constexpr const char* STATE_FILE = "desktop-instance.json";
inline constexpr std::chrono::milliseconds DEFAULT_LOCK_TIMEOUT{15000};

// A held advisory lock on one lock file; released and closed on destruction.
// A time-out of zero makes exactly one attempt. Raises core::LifecycleError
// when the lock stays busy, when the path is not an ordinary unchanged file
// or when it is replaced while waiting; operating-system errors of opening
// propagate as std::system_error.
class FileLock {
public:
    explicit FileLock(const std::string& path, std::chrono::milliseconds timeout = DEFAULT_LOCK_TIMEOUT);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // The open lock file, for callers that must prove they hold the lock.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The data identity of a folder: SHA-256 of its absolute path with links
// resolved.
std::string data_identity(const std::string& data_folder);

// Creates the data folder with any missing parents (a created folder is
// owner-only; an existing one is left as it is). Raises core::LifecycleError
// "The Quillmark data location is not a folder." when the path is something
// else.
void create_data_folder(const std::string& data_folder);

// The folder's valid state record, or nullopt (never an error): missing,
// unreadable, malformed, or written for another folder. Its access token is
// read from the folder's token file (empty when that is unusable).
std::optional<desktop_protocol::StateRecord> read_state(const std::string& data_folder);

// Atomically replaces the state file (owner-only). Operating-system errors
// propagate.
void write_state(const std::string& data_folder, const desktop_protocol::StateRecord& state);

// Removes the state file when it is valid and still names `instance_id`;
// true when it was removed.
bool remove_state_if_owned(const std::string& data_folder, const std::string& instance_id);

// True when no backend holds the folder's server lock (also when the folder
// does not exist).
bool server_lock_released(const std::string& data_folder);

}  // namespace qm::lifecycle_locks
