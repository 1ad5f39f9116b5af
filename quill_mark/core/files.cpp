/*
 * Wraps POSIX file calls so that failures surface as std::system_error carrying errno. The central
 * path is write_file_atomic: it writes a temporary file beside the target, flushes it, renames it
 * over the target and flushes the folder, in that order, so a reader of the path sees either the
 * old content or the new. The one shared state is an atomic counter that keeps temporary names
 * apart.
 */
#include "quill_mark/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "quill_mark/core/hashing.hpp"


namespace qm::core {

namespace {

// Reads errno at the moment it runs, so a caller that closes or unlinks something first has to
// save the failing call's errno and put it back.
[[noreturn]] void raise_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

PathStatus status_of(const struct stat& st) {
    PathStatus status;
    status.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    status.regular = S_ISREG(st.st_mode);
    status.directory = S_ISDIR(st.st_mode);
    status.symlink = S_ISLNK(st.st_mode);
    status.links = static_cast<uint64_t>(st.st_nlink);
    return status;
}

// One write may accept only part of the content, so the loop drops what was taken and offers the
// rest. An interrupted call wrote nothing and is simply repeated.
void write_all(int fd, std::string_view content, const std::string& path) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_errno("write " + path);
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
}

void fsync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) raise_errno("open " + folder);
    const int rc = ::fsync(fd);
    // close may overwrite errno, so the value from fsync is kept until the descriptor is released.
    const int saved = errno;
    ::close(fd);
    if (rc != 0) {
        errno = saved;
        raise_errno("fsync " + folder);
    }
}

std::atomic<uint64_t> temporary_counter{0};

}  // namespace

std::optional<PathStatus> path_status(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is not a folder, so nothing can exist there;
        // other failures, such as a denied search, are raised rather than reported as absence.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        raise_errno("lstat " + path);
    }
    return status_of(st);
}

PathStatus descriptor_status(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) raise_errno("fstat");
    return status_of(st);
}

void create_private_directories(const std::string& path) {
    std::filesystem::path target(path);
    std::filesystem::path current;
    for (const auto& part : target) {
        // Builds the path one prefix at a time: "a/b" tries "a", then "a/b". EEXIST is accepted
        // whatever holds the name, which is why the finished path is checked with stat, following
        // links, to be a folder. Existing folders keep their mode.
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) raise_errno("mkdir " + current.string());
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) raise_errno("stat " + path);
    if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), path);
}

int open_private_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) raise_errno("open " + path);
    return fd;
}

void write_file_atomic(const std::string& path, std::string_view content) {
    const std::filesystem::path target(path);
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    // The process id separates processes and the counter separates calls within one: "a/b.json" in
    // process 41 gives "a/.b.json.41.0.tmp" on the first call.
    std::string name = ".";
    name.append(target.filename().string());
    name.append(".").append(std::to_string(::getpid()));
    name.append(".").append(std::to_string(temporary_counter.fetch_add(1))).append(".tmp");
    const std::string temporary = (std::filesystem::path(folder) / name).string();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) raise_errno("open " + temporary);
    try {
        write_all(fd, content, temporary);
        // The content must reach the disk before the rename; otherwise a crash could leave the
        // final name on an incomplete file.
        if (::fsync(fd) != 0) raise_errno("fsync " + temporary);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        raise_errno("close " + temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        raise_errno("rename " + temporary);
    }
    // A failure here is raised after the rename, so the caller gets an exception although the new
    // content is already in place.
    fsync_folder(folder);
}

void sync_directory(const std::string& folder) { fsync_folder(folder); }

std::string file_sha256(int fd, const std::function<void(int64_t)>& before_chunk) {
    Sha256 hash;
    std::string buffer(HASH_CHUNK, '\0');
    int64_t done = 0;
    while (true) {
        // The final count is reported twice: once before the read that returns 0 and once after
        // the loop.
        if (before_chunk) before_chunk(done);
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_errno("read");
        }
        if (n == 0) break;
        hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
        done += n;
    }
    if (before_chunk) before_chunk(done);
    return hash.finish_hex();
}

}  // namespace qm::core
