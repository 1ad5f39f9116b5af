#pragma once
// The managed backups folder and the file helpers that backups, restore
// verification and the pre-upgrade checkpoint share: the stamp a file is
// recognised by, chunked hashing bound to a check, and free-space checks.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::backup_files {

inline constexpr const char* FOLDER = "backups";
// Room kept free beyond what a verification or a restore copies.
inline constexpr int64_t MARGIN = 67108864;

// (device, inode, size, modification ns, status-change ns): two equal
// signatures mean that the file was not changed in between.
using Signature = std::array<int64_t, 5>;
Signature signature_of(const struct stat& info);
// The signature of a path (no link followed); nullopt when absent.
std::optional<Signature> signature(const std::string& path);

// The lowercase hexadecimal SHA-256 of a whole file, read in 1 MiB chunks;
// `check` runs before every read and once more at the end.
std::string digest(const std::string& path, const std::function<void()>& check = {});

// Refuses (value error) when the file system holding `path` has fewer than
// `required` free bytes.
void check_space(const std::string& path, int64_t required);

// True for "quillmark-", one or more of A-Z a-z 0-9 "_" "-", ".sqlite3".
bool is_managed_name(std::string_view name);

}  // namespace qm::backup_files
