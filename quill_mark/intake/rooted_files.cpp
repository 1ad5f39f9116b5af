/*
 * Reaches a file by walking from "/" one component at a time, each opened relative to the
 * descriptor of the one before, so a path swapped during the walk cannot redirect it. rooted_path
 * splits a checked key into components, open_root proves the root's device and inode, and
 * open_parent goes on to the file's directory, where status_rooted and open_rooted finish. absent
 * walks for itself because it must judge the errno of each failed step. System failures are raised
 * as FileError and refused input as ValueError.
 */
#include "quill_mark/intake/rooted_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/storage/import/import_capture.hpp"

namespace qm::rooted_files {

namespace {

#if defined(O_DIRECTORY) && defined(O_NOFOLLOW) && defined(O_NONBLOCK) && defined(AT_SYMLINK_NOFOLLOW)
constexpr bool ROOTED = true;
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// O_NONBLOCK lets the open of a FIFO return at once, so the regular-file test can refuse it;
// otherwise the open would wait for a writer.
constexpr int FILE_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
#else
constexpr bool ROOTED = false;
constexpr int DIRECTORY_FLAGS = 0;
// Zero also tells open_direct that no flags are defined, and it then falls back to O_RDONLY.
constexpr int FILE_FLAGS = 0;
#endif

[[noreturn]] void fail(int error, const std::string& name) {
    throw FileError("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " + core::quote_value(name));
}

// The root's own directory, checked against the observation. Nullopt when
// `absence` and the walk cannot prove anything.
Fd open_root(const RootObservation& observation) {
    Fd dir(::open("/", DIRECTORY_FLAGS));
    if (!dir) fail(errno, "/");
    // A root of "/" has no components, so the descriptor opened above is already the root.
    for (const auto& part : components_of(observation.root)) {
        Fd child(::openat(dir.get(), part.c_str(), DIRECTORY_FLAGS));
        if (!child) fail(errno, part);
        // The assignment closes the parent, so the walk holds two descriptors at most, however
        // deep the path.
        dir = std::move(child);
    }
    struct stat status {};
    if (::fstat(dir.get(), &status) != 0) fail(errno, observation.root);
    // The identity is read from the held descriptor, so the directory compared is the very one the
    // walk continues from.
    if (static_cast<int64_t>(status.st_dev) != observation.device ||
        static_cast<int64_t>(status.st_ino) != observation.inode) {
        throw core::ValueError("Watched root identity changed; rediscover the source before retrying");
    }
    return dir;
}

}  // namespace

// Empty pieces are dropped: "/a//b/" gives "a" and "b", and "/" gives nothing. "." and ".." are
// returned as they stand.
std::vector<std::string> components_of(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);  // errors of a close are of no use here
}

RootObservation root_observation(const std::string& root, int64_t device, int64_t inode) {
    // A NUL inside the root would cut the name short once it is passed on through c_str().
    if (root.empty() || root.find('\0') != std::string::npos || !root.starts_with('/') ||
        import_capture::normalized_absolute(root) != root || device < 0 || inode < 0) {
        throw core::ValueError(
            "Capture root observation requires a normalized absolute root and physical identity");
    }
    return {root, device, inode};
}

RootedPath rooted_path(const std::string& key, const RootObservation& observation) {
    if (import_capture::normalized_absolute(key) != key) {
        throw core::ValueError("Rooted capture requires a normalized source path");
    }
    const std::string& root = observation.root;
    // The added slash keeps "/data/watch2" from counting as below "/data/watch". A root of "/"
    // needs its own case, since adding a slash would give "//".
    const bool below = root == "/" ? key.starts_with('/') : key.starts_with(root + "/") || key == root;
    if (!below) throw core::ValueError("Capture source is outside its observed root");
    RootedPath out{observation, components_of(key.substr(root == "/" ? 0 : root.size()))};
    // A key equal to the root passes the test above and ends here, so later code can rely on a
    // last component.
    if (out.components.empty()) throw core::ValueError("Capture source must be a file below its observed root");
    return out;
}

namespace {

// The directory that holds the file.
Fd open_parent(const RootedPath& path) {
    if (!ROOTED) throw core::ValueError(UNAVAILABLE);
    Fd dir = open_root(path.observation);
    // Stops before the last component; with a single one the root itself is the parent.
    for (std::size_t i = 0; i + 1 < path.components.size(); ++i) {
        Fd child(::openat(dir.get(), path.components[i].c_str(), DIRECTORY_FLAGS));
        if (!child) fail(errno, path.components[i]);
        dir = std::move(child);
    }
    return dir;
}

}  // namespace

// The type is not tested here, so `status` may describe a directory or a link.
void status_rooted(const RootedPath& path, struct stat& status) {
    const Fd dir = open_parent(path);
    if (::fstatat(dir.get(), path.components.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(errno, path.components.back());
    }
}

Fd open_rooted(const RootedPath& path, struct stat& status) {
    Fd dir = open_parent(path);
    Fd file(::openat(dir.get(), path.components.back().c_str(), FILE_FLAGS));
    if (!file) fail(errno, path.components.back());
    // Taken from the open descriptor, so it describes the file that will be read even if the name
    // is replaced meanwhile.
    if (::fstat(file.get(), &status) != 0) fail(errno, path.components.back());
    if (!S_ISREG(status.st_mode)) throw core::ValueError(NOT_REGULAR);
    return file;
}

Fd open_direct(const std::string& path, struct stat& status) {
    // The kernel resolves the whole path here, so O_NOFOLLOW covers the last component only; links
    // among the parent directories are followed.
    Fd file(::open(path.c_str(), FILE_FLAGS != 0 ? FILE_FLAGS : O_RDONLY));
    if (!file) fail(errno, path);
    if (::fstat(file.get(), &status) != 0) fail(errno, path);
    if (!S_ISREG(status.st_mode)) throw core::ValueError(NOT_REGULAR);
    return file;
}

// False means "not proved", which includes errors such as a denied permission.
bool absent(const RootedPath& path) {
    if (!ROOTED) return false;
    Fd dir;
    try {
        dir = open_root(path.observation);
    } catch (const std::exception&) {
        return false;  // a changed or missing root proves nothing below it
    }
    // A name that does not exist, or that is in the way as something other
    // than a link or a directory, proves the file absent.
    const auto missing = [&](int error, const std::string& name) {
        if (error == ENOENT) return true;
        // Opening a link with these flags can fail with either error, so the error alone cannot
        // tell a link from a plain file; the status below decides.
        if (error != ENOTDIR && error != ELOOP) return false;
        struct stat status {};
        if (::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
        // With a plain file at "a", "a/b.txt" cannot exist, so the answer is true. A link at "a"
        // gives false, as its target might hold the file.
        return !S_ISLNK(status.st_mode) && !S_ISDIR(status.st_mode);
    };
    for (std::size_t i = 0; i + 1 < path.components.size(); ++i) {
        Fd child(::openat(dir.get(), path.components[i].c_str(), DIRECTORY_FLAGS));
        if (!child) return missing(errno, path.components[i]);
        dir = std::move(child);
    }
    Fd file(::openat(dir.get(), path.components.back().c_str(), FILE_FLAGS));
    if (!file) return errno == ENOENT;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return false;
    // A directory or FIFO under the file's name counts as absence of the file.
    return !S_ISREG(status.st_mode);
}

}  // namespace qm::rooted_files
