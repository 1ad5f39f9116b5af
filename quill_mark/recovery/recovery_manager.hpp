#pragma once
// Managed backups of the open hand database and their listing; the folder
// they live in is the data folder's "backups".

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/storage/database.hpp"

namespace qm::recovery_manager {

inline constexpr const char* BACKUP_SCOPE = "SQLite hand database only; desktop/browser UI preferences are separate";
inline constexpr size_t LISTING_LIMIT = 2000;
inline constexpr int64_t RECORD_LIMIT = 32768;

class RecoveryManager {
public:
    // Creates the backups folder (owner-only when it is new).
    explicit RecoveryManager(std::string data_dir);
    RecoveryManager(const RecoveryManager&) = delete;
    RecoveryManager& operator=(const RecoveryManager&) = delete;

    const std::string data_dir;
    const std::string directory;

    // A backup of `store` into the folder under the store lock, held until
    // its display record is written. Returns that record, or, when only the
    // record could not be written, the file record with `dataset`, `role`
    // and `warning`.
    nlohmann::ordered_json backup(database::Database& store, const std::string& dataset);
    // {"backups", "truncated", "scope"}: at most 2000 rows, newest first.
    nlohmann::ordered_json backups() const;
    // The path of a managed backup in the folder; value errors otherwise.
    std::string source(const nlohmann::json& filename) const;
    // Writes the display record of a backup and returns it.
    nlohmann::ordered_json record(const database::BackupFileRecord& file, const std::string& dataset,
                                  const std::string& role, const nlohmann::json& counts) const;
};

}  // namespace qm::recovery_manager
