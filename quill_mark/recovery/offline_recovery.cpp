#include "quill_mark/recovery/offline_recovery.hpp"

#include <stdexcept>

#include "quill_mark/core/files.hpp"
#include "quill_mark/storage/database.hpp"

namespace qm::offline_recovery {

namespace {

bool exists_or_link(const std::string& path) { return core::path_status(path).has_value(); }

}  // namespace

bool offline_recovery_available(core::Platform platform) { return platform != core::Platform::Windows; }

bool recovery_pending(const std::string& path) { return core::path_status(path + CONTROL_SUFFIX).has_value(); }

void check_open_guards(const std::string& path) {
    if (exists_or_link(path + database::RESTORE_MARKER_SUFFIX)) {
        throw std::runtime_error("An interrupted database restore requires recovery before opening " + path +
                                 ". Preserve the database, its restore-state marker and the backup folder for "
                                 "recovery.");
    }
    if (recovery_pending(path)) {
        throw std::runtime_error(
            "Offline database recovery has not finished. Preserve its active recovery record and evidence folder; "
            "resume the reviewed recovery before opening " +
            path + ".");
    }
    if (exists_or_link(path + REVIEW_SUFFIX)) {
        throw std::runtime_error(
            "A reviewed database recovery still awaits explicit Reopen acknowledgement. Finish that reviewed "
            "recovery before opening " +
            path + ".");
    }
}

}  // namespace qm::offline_recovery
