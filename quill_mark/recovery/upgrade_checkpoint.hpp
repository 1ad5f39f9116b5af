#pragma once
// The verified copy of an untouched database that start-up holds before its
// first upgrade write.

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "quill_mark/storage/startup.hpp"

namespace qm::store {
class Store;
}

namespace qm::upgrade_checkpoint {

class UpgradeCheckpointError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Classifies the database under the store's shared lease. A current
// database keeps the shared lease and gets no checkpoint; a new one gets the
// exclusive lease, which the constructor demotes after the migration. The
// copy for an upgrade is not built yet: an upgrade is refused before any
// write. Returns the checkpoint record, or null.
nlohmann::json protect_store(store::Store& store, startup::StartupProgress* startup);

}  // namespace qm::upgrade_checkpoint
