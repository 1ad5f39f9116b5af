#pragma once
// Managed backups of the open hand database and their listing; the folder
// they live in is the data folder's "backups".

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/platform.hpp"
#include "quill_mark/storage/database.hpp"
#include "quill_mark/storage/schema/startup.hpp"

namespace qm::recovery_manager {

inline constexpr const char* BACKUP_SCOPE = "SQLite hand database only; desktop/browser UI preferences are separate";
inline constexpr size_t LISTING_LIMIT = 2000;
inline constexpr int64_t RECORD_LIMIT = 32768;
inline constexpr size_t JOB_LIMIT = 8;

// A refusal of the verification cancel route (answered 409).
class VerificationCancelConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

// A verified copy opened as a full store, so that it is migrated as a
// start-up would migrate it; the application opens it, since the full store
// sits above this layer.
class StagedStore {
public:
    virtual ~StagedStore() = default;
    virtual database::Database& database() = 0;
    // The tournament journal, HUD ownership, stored history knowledge and
    // validation storage audits, each with `check`.
    virtual void audit(const std::function<void()>& check) = 0;
    // True once closed.
    virtual bool close() = 0;
};
// Opens `path` as a store without the pre-upgrade checkpoint, reporting to
// `progress` (which cancels).
using StageOpener =
    std::function<std::unique_ptr<StagedStore>(const std::string& path, startup::StartupProgress* progress)>;

struct RestoreJob;

// What the restore callback receives of a ready job: the store and dataset
// it was verified on, the prepared copy and the fences of the preview.
struct RestoreRequest {
    database::Database* store = nullptr;
    std::string dataset;
    std::string prepared;
    std::string epoch;
    int64_t revision = 0;
    std::string read_revision;
};
using RestoreProgress = std::function<void(const std::string& phase, int remaining, int total)>;
// Replaces the job's database with its prepared copy and returns the
// restore result; runs on the restore thread.
using RestoreCallback = std::function<nlohmann::ordered_json(const RestoreRequest&, const RestoreProgress&)>;

class RecoveryManager {
public:
    // Creates the backups folder (owner-only when it is new). Without an
    // opener, verification refuses before it copies anything.
    // `platform` decides whether restores are offered at all.
    explicit RecoveryManager(std::string data_dir, StageOpener opener = {},
                             core::Platform platform = core::current_platform());
    ~RecoveryManager();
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

    // Verification jobs: at most one verification, restore or retained
    // clean-up at a time, at most eight jobs kept (the ninth retires the
    // oldest).
    nlohmann::ordered_json prepare(database::Database& store, const std::string& dataset,
                                   const nlohmann::json& filename);
    nlohmann::ordered_json status(const nlohmann::json& id);
    nlohmann::ordered_json cancel_verification(const std::string& id, database::Database* store,
                                               const std::string& dataset, const std::string& epoch);
    // Starts the restore of a ready job once `confirmation` is exactly its
    // offered text; `store` and `dataset` are the active ones.
    nlohmann::ordered_json apply(const nlohmann::json& id, const nlohmann::json& confirmation,
                                 database::Database& store, const std::string& dataset,
                                 const RestoreCallback& restore);
    // Stops every job and removes the private copies; raises when a
    // clean-up is still incomplete (safe to call again).
    void close();

private:
    using JobPtr = std::shared_ptr<RestoreJob>;
    bool busy() const;
    JobPtr find(const std::string& id) const;
    nlohmann::ordered_json public_view(const RestoreJob& job) const;
    void progress(RestoreJob& job, const std::string& phase, const nlohmann::ordered_json& values = {});
    void verification(const JobPtr& job);
    void finish_verification(const JobPtr& job, const nlohmann::ordered_json& outcome);
    void cleanup_failed(RestoreJob& job, const nlohmann::ordered_json& outcome, const std::string& error);
    void restore_thread(const JobPtr& job, const RestoreCallback& restore);
    void start_thread(const JobPtr& job, const std::string& name, std::function<void()> body);

    void refuse_without_offline_recovery() const;

    StageOpener opener_;
    core::Platform platform_;
    mutable std::recursive_mutex lock_;
    std::condition_variable_any changed_;
    std::list<JobPtr> jobs_;
    bool closing_ = false;
    bool admitting_ = false;
};

}  // namespace qm::recovery_manager
