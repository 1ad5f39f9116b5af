#pragma once
// Offline recovery of a database the store refuses to open, run while no
// Quillmark process uses the data folder: the backups offered, previews that
// prepare a verified, migrated candidate with an immutable plan, the
// forward-only apply that installs it, inspection of a saved plan and the
// review locator of the guided window. Every operation is one guarded run:
// both lifecycle locks (one attempt each) and the database's exclusive
// admission, held and re-checked throughout, released before it returns.
// Refusals are offline_recovery::OfflineRecoveryError.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/platform.hpp"
#include "quill_mark/recovery/offline_recovery.hpp"

namespace qm::offline_recovery_engine {

using offline_recovery::OfflineRecoveryError;

inline constexpr std::size_t MAX_BACKUP_ENTRIES = 2000;
inline constexpr std::size_t MAX_BACKUP_CHOICES = 24;
inline constexpr std::size_t MAX_MARKER_TEXT = 4096;

// What the caller hands every operation: `check` raises to stop the work
// (it runs before every hashed block and in every SQLite progress call),
// `progress` receives {"phase", ...} events, `platform` is the system the
// run must support.
struct Hooks {
    std::function<void()> check;
    std::function<void(const nlohmann::json&)> progress;
    core::Platform platform = core::current_platform();
};

// {"dataset", "backups": [{"filename", "sha256", "bytes", "selection_id"}],
// "truncated", "verified": false}; newest first.
nlohmann::json managed_backup_choices(const std::string& data_dir, const std::string& dataset,
                                      const Hooks& hooks = {});
nlohmann::json preview_managed_backup(const std::string& data_dir, const std::string& dataset,
                                      const std::string& filename, const std::string& selection_id,
                                      const Hooks& hooks = {});
// A new plan from the backup the restore marker names, or the plan being
// applied (with "resume" true) while an apply is under way.
nlohmann::json preview_recovery(const std::string& data_dir, const std::string& dataset, const Hooks& hooks = {});
// The completion receipt with "already_completed".
nlohmann::json apply_recovery(const std::string& data_dir, const std::string& dataset, const std::string& job_id,
                              const std::string& fingerprint, const std::string& confirmation,
                              const Hooks& hooks = {});
// Both ids or neither (then the review locator names them).
nlohmann::json inspect_reviewed_recovery(const std::string& data_dir, const std::string& dataset,
                                         const std::optional<std::string>& job_id,
                                         const std::optional<std::string>& fingerprint, const Hooks& hooks = {});
nlohmann::json remember_reviewed_recovery(const std::string& data_dir, const std::string& dataset,
                                          const std::string& job_id, const std::string& fingerprint,
                                          const std::string& confirmation, const Hooks& hooks = {});
nlohmann::json acknowledge_reviewed_recovery(const std::string& data_dir, const std::string& dataset,
                                             const std::string& job_id, const std::string& fingerprint,
                                             const Hooks& hooks = {});

}  // namespace qm::offline_recovery_engine
