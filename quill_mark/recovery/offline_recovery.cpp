#include "quill_mark/recovery/offline_recovery.hpp"

#include "quill_mark/core/files.hpp"

namespace qm::offline_recovery {

bool recovery_pending(const std::string& path) { return core::path_status(path + CONTROL_SUFFIX).has_value(); }

}  // namespace qm::offline_recovery
