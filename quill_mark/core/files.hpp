#pragma once
// File helpers: owner-only creation, atomic replacement of small files, and
// the (device, inode) identity by which a file is recognised again.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::core {

// The identity of a file: its device and inode numbers.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// What lstat (no link followed) says about a path; nullopt when absent.
struct PathStatus {
    FileIdentity identity;
    bool regular = false;
    bool directory = false;
    bool symlink = false;
    uint64_t links = 0;
    // A regular file with exactly one name.
    bool single_name_file() const { return regular && links == 1; }
};
std::optional<PathStatus> path_status(const std::string& path);
// The same for an open descriptor (fstat).
PathStatus descriptor_status(int fd);

// Creates `path` and any missing parents; the folders it creates are
// readable only by their owner. Raises std::system_error on failure.
void create_private_directories(const std::string& path);

// Opens (creating with mode 0600 when absent) a file read-write without
// following a final symbolic link, close-on-exec. Returns the descriptor;
// raises std::system_error on failure.
int open_private_file(const std::string& path);

// Replaces `path` with `content` atomically: a temporary file in the same
// folder (mode 0600) is written, flushed to disk and renamed over `path`,
// then the folder itself is flushed.
void write_file_atomic(const std::string& path, std::string_view content);

// Opens a folder read-only and flushes it, so that names created or removed
// in it last; raises std::system_error on failure.
void sync_directory(const std::string& folder);

// The lowercase hexadecimal SHA-256 of what remains to be read from `fd`,
// read in chunks of 1 MiB (never the whole file at once). `before_chunk`,
// when given, is called with the bytes read so far before every read and
// once more at the end; it may raise to stop.
inline constexpr std::size_t HASH_CHUNK = 1048576;
std::string file_sha256(int fd, const std::function<void(int64_t)>& before_chunk = {});

}  // namespace qm::core
