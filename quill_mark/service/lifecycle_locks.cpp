/*
 * Guards a data folder with advisory file locks and keeps the record of the backend that owns it.
 * A lock is an open descriptor that lives as long as its object, and a zero-wait attempt on the
 * server lock doubles as the test for a running backend. The state record is written to a
 * temporary file and renamed into place, and reading it back checks it against the folder at hand.
 * Removal goes through that same reading, so a record that is invalid or names another instance is
 * left alone.
 */
#include "quill_mark/service/lifecycle_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/files.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/service/access_token.hpp"
#include "quill_mark/service/data_folder.hpp"

namespace qm::lifecycle_locks {

namespace fs = std::filesystem;
using desktop_protocol::StateRecord;

namespace {

constexpr const char* NOT_ORDINARY = "The Quillmark lifecycle lock is not an ordinary unchanged file.";
constexpr const char* BUSY = "Another Quillmark process is opening this database. Try again shortly.";
constexpr const char* REPLACED = "The Quillmark lifecycle lock was replaced.";
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);

[[noreturn]] void raise_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Compares the file the path names now with the file behind the descriptor. They differ when the
// path was deleted or replaced after the opening, and a lock on the old file would not exclude a
// process that opens the path anew.
bool same_regular_file(const std::string& path, int fd) {
    const auto named = core::path_status(path);
    const auto open = core::descriptor_status(fd);
    return named && named->regular && open.regular && named->identity == open.identity;
}

std::string in_folder(const std::string& folder, const std::string& name) {
    return (fs::path(folder) / name).string();
}

}  // namespace

// A destructor does not run when its constructor throws, so the catch block closes the descriptor
// itself, and fd_ is set only once the lock is held.
FileLock::FileLock(const std::string& path, std::chrono::milliseconds timeout) {
    const auto started = std::chrono::steady_clock::now();
    const int fd = core::open_private_file(path);
    try {
        if (!same_regular_file(path, fd)) throw core::LifecycleError(NOT_ORDINARY);
        // Tries without blocking so that the time limit can be kept. With the default 15000 ms and
        // a 50 ms pause that is about 300 tries; with 0 ms the first failed try already throws.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() - started >= timeout) throw core::LifecycleError(BUSY);
            std::this_thread::sleep_for(RETRY_PAUSE);
        }
        // The file may have been swapped during the wait, so the check is repeated now that the
        // lock is held.
        if (!same_regular_file(path, fd)) {
            ::flock(fd, LOCK_UN);
            throw core::LifecycleError(REPLACED);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    fd_ = fd;
}

FileLock::~FileLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

// Making the path absolute and resolving links first gives a folder the same identity when it is
// reached by a relative path or through a link.
std::string data_identity(const std::string& data_folder) {
    return qm::data_folder::data_identity(fs::weakly_canonical(fs::absolute(data_folder)).string());
}

void create_data_folder(const std::string& data_folder) { qm::data_folder::create_data_folder(data_folder); }

std::optional<StateRecord> read_state(const std::string& data_folder) {
    try {
        const std::string path = in_folder(data_folder, STATE_FILE);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        // One byte more than the largest message, so an oversized file arrives too long instead of
        // being cut to an acceptable length.
        std::string bytes(desktop_protocol::MAX_MESSAGE_BYTES + 1, '\0');
        std::size_t used = 0;
        while (used < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            used += static_cast<std::size_t>(n);
        }
        ::close(fd);
        bytes.resize(used);

        const auto record = desktop_protocol::decode(bytes);
        if (!record.is_object()) return std::nullopt;
        // A hex_length of 0 accepts any string; otherwise the value must pass the hex check for
        // that length.
        const auto text = [&](const char* name, std::size_t hex_length) -> std::optional<std::string> {
            const auto found = record.find(name);
            if (found == record.end() || !found->is_string()) return std::nullopt;
            const auto& value = found->get_ref<const std::string&>();
            if (hex_length != 0 && !desktop_protocol::is_hex(value, hex_length)) return std::nullopt;
            return value;
        };
        const auto integer = [&](const char* name, int64_t low, int64_t high) -> std::optional<int64_t> {
            const auto found = record.find(name);
            if (found == record.end() || !desktop_protocol::integer_in(*found, low, high)) return std::nullopt;
            return found->get<int64_t>();
        };
        const auto application = text("application", 0);
        const auto protocol = integer("protocol", desktop_protocol::PROTOCOL, desktop_protocol::PROTOCOL);
        const auto port = integer("port", 1, 65535);
        const auto token = text("token", 64);
        const auto instance_id = text("instance_id", 32);
        const auto identity = text("data_identity", 0);
        // The identity derives from the folder's path, so a state file carried along when its
        // folder is moved or copied elsewhere no longer matches.
        if (application != desktop_protocol::PRODUCT || !protocol || !port || !token || !instance_id || !identity ||
            *identity != data_identity(data_folder))
            return std::nullopt;

        StateRecord state;
        state.instance_id = *instance_id;
        state.token = *token;
        state.data_identity = *identity;
        state.port = static_cast<int>(*port);
        // "pid" and "version" are kept as found but not checked here.
        if (const auto pid = record.find("pid"); pid != record.end() && pid->is_number_integer())
            state.pid = pid->get<int64_t>();
        if (const auto version = text("version", 0)) state.version = *version;
        state.access_token = access_token::read(data_folder).value_or("");
        return state;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void write_state(const std::string& data_folder, const StateRecord& state) {
    core::JsonTextOptions layout;
    layout.sort_keys = false;
    layout.spaced = true;
    layout.ensure_ascii = true;
    const std::string content = core::json_text(desktop_protocol::state_json(state), layout);

    const std::string temporary = in_folder(data_folder, ".desktop-instance-" + state.instance_id + ".tmp");
    // O_EXCL fails on a leftover of the same name. That failure comes before the cleanup block, so
    // a file this call did not create is not deleted.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) raise_errno("open " + temporary);
    // From here on the temporary name is ours and goes away however this ends.
    bool open = true;
    try {
        std::string_view rest = content;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) raise_errno("write " + temporary);
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // Flushed before the rename, so that the final name does not come to point at content
        // still missing from the disk.
        if (::fsync(fd) != 0) raise_errno("fsync " + temporary);
        // Cleared before close is tried: after a failed close the descriptor must not be closed
        // again, as its number may already belong to another file.
        open = false;
        if (::close(fd) != 0) raise_errno("close " + temporary);
    } catch (...) {
        if (open) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), in_folder(data_folder, STATE_FILE).c_str()) != 0) {
        // unlink may overwrite errno, which raise_errno reads.
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        raise_errno("rename " + temporary);
    }
}

bool remove_state_if_owned(const std::string& data_folder, const std::string& instance_id) {
    const auto state = read_state(data_folder);
    if (!state || state->instance_id != instance_id) return false;
    const std::string path = in_folder(data_folder, STATE_FILE);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) raise_errno("unlink " + path);
    return true;
}

// Probes by taking the lock and dropping it at once, so the answer holds only for that moment. Any
// LifecycleError, also one for a replaced lock file, is answered as still held; system errors
// propagate.
bool server_lock_released(const std::string& data_folder) {
    const auto status = core::path_status(data_folder);
    std::error_code ignored;
    if (!status || !fs::is_directory(data_folder, ignored)) return true;
    try {
        FileLock probe(in_folder(data_folder, SERVER_LOCK), std::chrono::milliseconds(0));
        return true;
    } catch (const core::LifecycleError&) {
        return false;
    }
}

}  // namespace qm::lifecycle_locks
