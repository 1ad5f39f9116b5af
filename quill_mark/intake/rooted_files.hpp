#pragma once
// Opening a watched file without trusting its path: below an observed root
// every component is opened relative to its parent's descriptor, as a
// directory, without following links and without blocking, and the root's
// physical identity is compared with what discovery saw. A held directory
// descriptor never vouches for a path: every re-check walks again.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::rooted_files {

inline constexpr const char* UNAVAILABLE =
    "Root-safe watched capture is unavailable on this platform; manual import remains available";
inline constexpr const char* NOT_REGULAR = "Capture source is not a regular file";

// A file-system failure while opening or reading (blocks the file).
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The identity of a configured root as discovery observed it; never stored.
struct RootObservation {
    std::string root;
    int64_t device = 0;
    int64_t inode = 0;
};
// A checked observation, or a value error.
RootObservation root_observation(const std::string& root, int64_t device, int64_t inode);

// The non-empty components of a path.
std::vector<std::string> components_of(const std::string& path);

// An owned descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The protected way to a file below a watched root.
struct RootedPath {
    RootObservation observation;
    std::vector<std::string> components;  // below the root, the file last
};
RootedPath rooted_path(const std::string& key, const RootObservation& observation);

// Opens the file read-only, without following links or blocking; `status`
// receives its status. Refuses anything but a regular file.
Fd open_rooted(const RootedPath& path, struct stat& status);
Fd open_direct(const std::string& path, struct stat& status);
// The re-check of a rooted path: the same walk, the file's status taken
// relative to its directory without following a link (no descriptor is
// kept, so the file need not be opened).
void status_rooted(const RootedPath& path, struct stat& status);

// True only when the file is proved absent below the observed root.
bool absent(const RootedPath& path);

}  // namespace qm::rooted_files
