#include "quill_mark/recovery/recovery_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/recovery/backup_files.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::recovery_manager {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int64_t MAX_COUNT = 9007199254740991;
const std::array<const char*, 8> SOURCE_COUNT_KEYS = {"total_count",        "complete_count", "pending_count",
                                                      "invalid_count",      "other_status_count",
                                                      "sources_count",      "imports_count",  "notes_count"};

std::string record_text(const ordered_json& record) {
    core::JsonTextOptions options;
    options.sort_keys = false;
    options.spaced = true;
    return core::json_text(record, options);
}

// The display record beside a backup, when it is a regular file of at most
// RECORD_LIMIT bytes holding a Quillmark object; null otherwise.
ordered_json read_record(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > RECORD_LIMIT) return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    std::string text(static_cast<size_t>(RECORD_LIMIT) + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > static_cast<size_t>(RECORD_LIMIT)) return nullptr;
    text.resize(got);
    ordered_json value;
    try {
        value = core::parse_strict_json_ordered(text);
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!value.is_object() || value.value("product", ordered_json()) != "Quillmark") return nullptr;
    return value;
}

bool integer_in(const ordered_json& value, int64_t low, int64_t high) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(MAX_COUNT)) return false;
    const int64_t number = value.get<int64_t>();
    return number >= low && number <= high;
}

bool lower_hex64(const ordered_json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool valid_checkpoint_record(const ordered_json& record, const std::string& filename, int64_t size) {
    const auto member = [&](const char* key) { return record.contains(key) ? record[key] : ordered_json(); };
    if (!integer_in(member("source_schema"), 1, migrations::SCHEMA_VERSION) ||
        !integer_in(member("source_reconstruction"), 0, migrations::RECONSTRUCTION_VERSION)) {
        return false;
    }
    const ordered_json counts = member("source_counts");
    if (!counts.is_object() || counts.size() != SOURCE_COUNT_KEYS.size()) return false;
    for (const char* key : SOURCE_COUNT_KEYS) {
        if (!counts.contains(key) || !integer_in(counts[key], 0, MAX_COUNT)) return false;
    }
    const auto count = [&](const char* key) { return counts[key].get<int64_t>(); };
    if (count("total_count") !=
        count("complete_count") + count("pending_count") + count("invalid_count") + count("other_status_count")) {
        return false;
    }
    const ordered_json dataset = member("dataset");
    return (dataset == "user" || dataset == "demo") && member("filename") == filename &&
           member("size").is_number_integer() && integer_in(member("size"), size, size) &&
           lower_hex64(member("sha256"));
}

}  // namespace

RecoveryManager::RecoveryManager(std::string data_dir_)
    : data_dir(std::move(data_dir_)), directory((std::filesystem::path(data_dir) / backup_files::FOLDER).string()) {
    std::error_code exists;
    if (!std::filesystem::is_directory(directory, exists)) {
        std::filesystem::create_directories(data_dir);
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), directory);
        }
    }
}

ordered_json RecoveryManager::record(const database::BackupFileRecord& file, const std::string& dataset,
                                     const std::string& role, const json& counts) const {
    ordered_json out = ordered_json::object();
    out["product"] = "Quillmark";
    out["dataset"] = dataset;
    out["role"] = role;
    out["counts"] = counts;
    const ordered_json members = file.to_json();
    for (const auto& [key, value] : members.items()) out[key] = value;
    const std::string text = record_text(out);
    const std::string temporary = directory + "/." + core::random_hex(32) + ".tmp";
    const std::string target = directory + "/" + file.filename + ".json";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), temporary);
    try {
        size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), temporary);
            written += static_cast<size_t>(n);
        }
        if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
            throw std::system_error(errno, std::generic_category(), temporary);
        }
        ::close(fd);
        fd = -1;
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            throw std::system_error(errno, std::generic_category(), target);
        }
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    return out;
}

ordered_json RecoveryManager::backup(database::Database& store, const std::string& dataset) {
    // Held throughout, so that no write lands between the copy and the counts.
    std::lock_guard guard(store.lock);
    const database::BackupFileRecord file = store.backup(directory);
    try {
        return record(file, dataset, "manual", store.recovery_counts());
    } catch (const std::system_error& error) {
        ordered_json out = file.to_json();
        out["dataset"] = dataset;
        out["role"] = "manual";
        out["warning"] = std::string("The backup is valid, but its display metadata could not be saved: ") +
                         error.what();
        return out;
    }
}

ordered_json RecoveryManager::backups() const {
    std::vector<ordered_json> rows;
    bool truncated = false;
    if (DIR* folder = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (!name.starts_with("quillmark-") || !name.ends_with(".sqlite3")) continue;
            if (rows.size() >= LISTING_LIMIT) {
                truncated = true;
                break;
            }
            if (!backup_files::is_managed_name(name)) continue;
            struct stat info {};
            const std::string path = directory + "/" + name;
            if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            ordered_json row = ordered_json::object();
            row["filename"] = name;
            row["size"] = static_cast<int64_t>(info.st_size);
            row["modified_ns"] = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
            const ordered_json display = read_record(path + ".json");
            if (display.is_object() && display.value("role", ordered_json()) == "before_upgrade") {
                if (valid_checkpoint_record(display, name, static_cast<int64_t>(info.st_size))) {
                    for (const char* key : {"dataset", "created_at", "role", "sha256", "source_schema",
                                            "source_reconstruction", "source_counts"}) {
                        if (display.contains(key)) row[key] = display[key];
                    }
                    row["metadata_verified"] = false;
                    row["source_counts_basis"] = "unverified_backup_sidecar";
                }
            } else if (display.is_object()) {
                for (const char* key : {"dataset", "created_at", "role", "counts", "sha256"}) {
                    if (display.contains(key)) row[key] = display[key];
                }
            }
            rows.push_back(std::move(row));
        }
        ::closedir(folder);
    }
    std::sort(rows.begin(), rows.end(), [](const ordered_json& a, const ordered_json& b) {
        return std::make_tuple(a["modified_ns"].get<int64_t>(), a["filename"].get<std::string>()) >
               std::make_tuple(b["modified_ns"].get<int64_t>(), b["filename"].get<std::string>());
    });
    ordered_json out = ordered_json::object();
    out["backups"] = std::move(rows);
    out["truncated"] = truncated;
    out["scope"] = BACKUP_SCOPE;
    return out;
}

std::string RecoveryManager::source(const json& filename) const {
    if (!filename.is_string() || !backup_files::is_managed_name(filename.get_ref<const std::string&>())) {
        throw core::ValueError("Choose a managed Quillmark database backup filename");
    }
    const std::string path = directory + "/" + filename.get<std::string>();
    struct stat info {};
    std::error_code error;
    const bool found = ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                       std::filesystem::canonical(std::filesystem::path(path).parent_path(), error) ==
                           std::filesystem::canonical(directory, error) &&
                       !error;
    if (!found) throw core::ValueError("Backup not found in the local backup folder");
    return path;
}

}  // namespace qm::recovery_manager
