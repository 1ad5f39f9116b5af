#pragma once
// The verified copy of an untouched database that start-up holds before its
// first upgrade write, and the source summary of a hand database file.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/recovery/backup_files.hpp"
#include "quill_mark/storage/schema/startup.hpp"

namespace qm::database {
class Database;
}

namespace qm::upgrade_checkpoint {

inline constexpr std::size_t MAX_METADATA = 65536;
inline constexpr int64_t SPACE_MARGIN = backup_files::MARGIN;

class UpgradeCheckpointError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The versions and base counts of one hand database file.
struct SourceSummary {
    int64_t source_schema = 1;
    int64_t source_reconstruction = 0;
    std::map<std::string, int64_t> source_counts;
    bool operator==(const SourceSummary&) const = default;
};

// Read inside the caller's read transaction; `check` runs before and after
// every statement. Refusals are value errors.
SourceSummary source_info(core::Connection& db, const std::function<void()>& check = {});

// Classifies the database under the store's shared lease. A current
// database keeps the shared lease and gets no checkpoint; a new one or one
// that needs an upgrade gets the exclusive lease (the constructor demotes
// it after the migration), and before an upgrade a verified copy of the
// untouched file is taken, or an earlier one reused, in the data folder's
// "backups" folder. Returns the checkpoint record, or null.
nlohmann::json protect_store(database::Database& store, startup::StartupProgress* startup);

}  // namespace qm::upgrade_checkpoint
