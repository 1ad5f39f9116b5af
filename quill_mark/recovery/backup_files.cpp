/*
 * Stamps and hashes files, checks their names, and refuses work when a file system is short of
 * room. signature() is a cheap lstat comparison, while digest() reads the whole file. Failed
 * system calls in digest() and check_space() surface as std::system_error, and too little space as
 * a ValueError. The functions share no state.
 */
#include "quill_mark/recovery/backup_files.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <system_error>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/files.hpp"

namespace qm::backup_files {

namespace {

// The first group holds size % 3 digits; adding 3 before subtracting `lead` keeps the unsigned sum
// from wrapping. 67108864 has eight digits, so lead is 2 and commas go in before indexes 2 and 5:
// 67,108,864.
std::string grouped(int64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    const size_t lead = digits.size() % 3;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (i + 3 - lead) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

Signature signature_of(const struct stat& info) {
    return {static_cast<int64_t>(info.st_dev), static_cast<int64_t>(info.st_ino), static_cast<int64_t>(info.st_size),
            static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
            static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

std::optional<Signature> signature(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return signature_of(info);
}

std::string digest(const std::string& path, const std::function<void()>& check) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    try {
        // Calling an empty std::function throws, so the default `check` is tested first.
        std::string hex = core::file_sha256(fd, [&](int64_t) {
            if (check) check();
        });
        ::close(fd);
        return hex;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void check_space(const std::string& path, int64_t required) {
    struct statvfs space {};
    if (::statvfs(path.c_str(), &space) != 0) throw std::system_error(errno, std::generic_category(), path);
    const auto available = static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
    if (available < required) {
        throw core::ValueError("Restore needs at least " + grouped(required) +
                               " free bytes for verification, a recovery backup and SQLite work files");
    }
}

bool is_managed_name(std::string_view name) {
    constexpr std::string_view prefix = "quillmark-";
    constexpr std::string_view suffix = ".sqlite3";
    // `<=` demands at least one character between the two: prefix and suffix take 10 + 8 = 18, so
    // the shortest match has 19.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return false;
    }
    for (char c : name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace qm::backup_files
