/*
 * Opens the user and demo stores, builds the background services around them and controls
 * switching, restoring and closing. Each service is listed as it is created; shutdown first stops
 * admission and then closes, both walking the list backwards, so the stores go last. A switch
 * raises a generation, and jobs carry the store and generation they began with, which
 * manual_import_current and archive_current compare with the current selection. switch_lock guards
 * that selection, while selection() reads a packed atomic copy without it.
 */
#include "quill_mark/service/application.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "quill_mark/conditions/contract_pins.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/lines/line_explorer_studies.hpp"
#include "quill_mark/lines/line_tendency_studies.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/research/research_conditions.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/notes/statistical_studies.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/service/build_identity.hpp"
#include "quill_mark/reports/tournament_journal.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"

namespace qm::application {

namespace {

constexpr const char* SWITCHED =
    "The active database changed while this report was running. Refresh before continuing.";
constexpr const char* CLOSING_REPORT = "Quillmark is closing. The report was cancelled.";
constexpr const char* STARTUP_UNFINISHED = "Startup did not finish.";

// A verified backup copy opened as a full store for its migration and audits.
class StagedCopy : public recovery_manager::StagedStore {
public:
    StagedCopy(const std::string& path, startup::StartupProgress* progress)
        : store_(std::make_unique<store::Store>(path, progress, false)) {}
    database::Database& database() override { return *store_; }
    void audit(const std::function<void()>& check) override {
        // The lock is taken once for all four audits, so no other holder of this store's lock can
        // change the copy between them. The first audit that throws ends the sequence.
        std::lock_guard guard(store_->lock);
        tournament_journal::audit_journal(*store_->db, check);
        store_->audit_hud_ownership(check);
        // Re-validating every hand is the bulk of a verification: each
        // thread reads its share of the committed copy on its own connection.
        history_knowledge_store::audit_knowledge_file(*store_->db, store_->path, check);
        validation_storage::audit_storage(*store_->db, check);
    }
    bool close() override {
        store_->close();
        return store_->closed();
    }

private:
    std::unique_ptr<store::Store> store_;
};

}  // namespace

std::unique_ptr<recovery_manager::StagedStore> open_staged_copy(const std::string& path,
                                                                startup::StartupProgress* progress) {
    return std::make_unique<StagedCopy>(path, progress);
}

Application::Application(std::string data_dir_, startup::StartupControl* control) : data_dir(std::move(data_dir_)) {
    const auto check = [control] {
        if (control != nullptr) control->check();
    };
    // The registrations come before the first store is constructed, so nothing opened below can
    // run ahead of them. They stand outside the try block because no store or service exists yet
    // that would need closing.
    sidecars::register_sidecars();
    research_workbooks::register_storage();
    statistical_studies::register_storage();
    condition_pins::install();
    prior_lines::install_prior_lines();
    research_conditions::install();
    line_explorer_studies::register_studies();
    line_tendency_studies::register_studies();
    try {
        // The stores come first and close last: shutdown cancels their
        // readers, close closes them user first, an abandoned start-up closes
        // them in reverse order of opening.
        const auto stores = stores_;
        // The entry is added while the list is still empty, so if opening demo fails, the clean-up
        // finds user in it and closes it. The steps hold the list by shared pointer and not
        // through this object, because a clean-up may be retried after construction has failed.
        add_service({"stores",
                     [stores] {
                         // Readers of both stores are cancelled first, so stopping one store's
                         // worker does not delay the cancellation in the other.
                         for (auto& [name, store] : *stores) store->cancel_report_readers(true);
                         // A worker that does not stop keeps its store open:
                         // the store's close reports it.
                         for (auto& [name, store] : *stores) {
                             try {
                                 store->stop_session_maintenance(true);
                             } catch (const std::exception&) {
                             }
                         }
                     },
                     [stores] {
                         for (auto& [name, store] : *stores) store->close();
                         return true;
                     },
                     [stores] {
                         for (auto it = stores->rbegin(); it != stores->rend(); ++it) it->second->close();
                         return true;
                     }});
        for (const auto& [name, file] : {std::pair{"user", USER_DATABASE}, std::pair{"demo", DEMO_DATABASE}}) {
            check();
            std::optional<startup::DatasetStartup> progress;
            if (control != nullptr) progress.emplace(control->for_dataset(name));
            const std::string path = (std::filesystem::path(data_dir) / file).string();
            stores->emplace_back(name, std::make_shared<store::Store>(path, progress ? &*progress : nullptr));
        }
        if (control != nullptr) control->report("finishing");
        check();

        // Its thread starts when the application is published.
        watcher_ = std::make_shared<folder_watcher::FolderWatcher>(store_of("user"));
        const auto watcher = watcher_;
        const auto stop_watcher = [watcher] {
            watcher->stop();
            return true;
        };
        // A restore may replace the watcher: close stops the current one.
        add_service({"folder watcher", nullptr,
                     [this] {
                         std::shared_ptr<folder_watcher::FolderWatcher> current;
                         {
                             // Only the pointer is copied under switch_lock; stop() runs after its
                             // release, so a slow stop does not block users of the lock. Taking
                             // the lock also waits out a restore that is replacing the watcher.
                             std::lock_guard guard(switch_lock);
                             current = watcher_;
                         }
                         current->stop();
                         return true;
                     },
                     stop_watcher});

        report_executor_ = std::make_shared<report_executor::ReportExecutor>();
        const auto executor = report_executor_;
        add_service({"report executor", [executor] { executor->invalidate(CLOSING_REPORT, 503, true); }, nullptr,
                     [executor] {
                         executor->invalidate(STARTUP_UNFINISHED, 503, true);
                         return true;
                     }});

        support_previews_ = std::make_shared<support_report::SupportReportPreviews>();
        try {
            support_report::set_packaged_build(build_identity::locate_installation().packaged);
        } catch (const std::exception&) {
            // An installation that cannot be located counts as a source build.
        }
        recovery_ = std::make_shared<recovery_manager::RecoveryManager>(data_dir, open_staged_copy);
        const auto recovery = recovery_;
        const auto close_recovery = [recovery] {
            recovery->close();
            return true;
        };
        add_service({"recovery manager", nullptr, close_recovery, close_recovery});
        hand_archives_ = std::make_shared<hand_archive_export::HandArchiveExports>(
            [this](const hand_archive_export::Identity& identity) { archive_current(identity); });
        const auto archives = hand_archives_;
        const auto close_archives = [archives] {
            archives->close();
            return true;
        };
        add_service({"hand-archive exports",
                     [archives] { archives->invalidate(hand_archive_export::CLOSING, 503, true); }, close_archives,
                     close_archives});

        // Sessions an earlier process left working are paused before any
        // worker could claim them.
        for (auto& [name, store] : *stores) {
            check();
            store->manual_import_recover();
        }
        manual_imports_ = std::make_shared<manual_import_worker::ManualImportWorkers>(
            [this](const manual_import_worker::Identity& identity) { manual_import_current(identity); });
        const auto workers = manual_imports_;
        // Without an abandon step, a failed start-up uses the close step instead. Being added
        // last, the workers are closed first, while the stores are still open.
        add_service({"manual-import workers", [workers] { workers->pause_all(manual_import_worker::CLOSING_REASON); },
                     [workers] {
                         workers->close();
                         return true;
                     },
                     nullptr});
        check();

        // One session-maintenance worker per store, last; a store that
        // awaits recovery serves nothing for it to fill.
        for (auto& [name, store] : *stores) {
            check();
            if (!store->recovery_required) store->start_session_maintenance();
        }
    } catch (...) {
        // From here on the identity checks refuse jobs. The destructor does not run for an object
        // whose constructor throws, so this block has to arrange the whole clean-up itself.
        closing.set();
        std::vector<startup::Cleanup> tasks;
        try {
            // The failure is rethrown only to learn its type. A StartupCleanupError can bring
            // unfinished clean-up of its own, which goes ahead of the services' steps; the task
            // keeps a copy of the error because it may be retried after this handler has ended.
            throw;
        } catch (const startup::StartupCleanupError& pending) {
            if (pending.cleanup_failed()) tasks.push_back([pending] { return pending.retry_cleanup(); });
        } catch (...) {
        }
        // An abandon step takes the place of close where both exist, as for the watcher, whose
        // close step reads this object and could not be used once it is gone.
        for (auto it = services_.rbegin(); it != services_.rend(); ++it) {
            if (it->abandon) {
                tasks.push_back(it->abandon);
            } else if (it->close) {
                tasks.push_back(it->close);
            }
        }
        startup::fail_construction(startup::cleanup_tasks(std::move(tasks)));
    }
}

Application::~Application() {
    if (closed_.load()) return;
    try {
        close();
    } catch (...) {
        // The stores close themselves quietly when they are destroyed.
    }
}

void Application::add_service(Service service) { services_.push_back(std::move(service)); }

std::string Application::dataset() {
    std::shared_lock lock(switch_lock);
    return dataset_;
}

void Application::set_dataset(const std::string& dataset) {
    if (dataset != "user" && dataset != "demo") throw core::ValueError("Choose user or demo dataset");
    std::lock_guard lock(switch_lock);
    // Choosing the active dataset again ends here, so it neither raises the generation nor
    // disturbs running work.
    if (dataset == dataset_) return;
    dataset_ = dataset;
    dataset_generation_ += 1;
    // Dataset and generation go out in one atomic store, so selection() cannot see a mixed pair.
    // The first switch to demo stores 1 << 1 | 1 = 3, read back as demo and 1; switching back
    // stores 2 << 1 | 0 = 4, read as user and 2.
    selection_.store(dataset_generation_ << 1 | (dataset_ == "demo" ? 1 : 0));
    report_executor_->invalidate(SWITCHED, 409);
    hand_archives_->invalidate(hand_archive_export::DATASET_CHANGED, 409);
    manual_imports_->pause_all();
}

void Application::manual_import_current(const manual_import_worker::Identity& identity) {
    // The shared lock is held through the store's own check below, so no switch can slip in
    // between the two checks.
    std::shared_lock lock(switch_lock);
    if (closing.is_set()) throw core::ReportReadError(manual_import_worker::CLOSING_REASON, 503);
    // The generation catches what store and name miss: a job begun on user at generation 0 finds
    // user active again after a switch to demo and back, but the generation is then 2.
    if (restoring.is_set() || identity.store != &store_of(dataset_) || identity.dataset != dataset_ ||
        identity.selection_generation != static_cast<int64_t>(dataset_generation_)) {
        throw manual_imports::ManualImportConflict(
            "The database selection changed. Resume this import explicitly in its original database.");
    }
    identity.store->assert_archive_identity(identity.database_epoch, identity.report_lifecycle_generation,
                                            identity.file_identity);
}

void Application::archive_current(const hand_archive_export::Identity& identity) {
    std::shared_lock lock(switch_lock);
    if (closing.is_set()) throw core::ReportReadError("Quillmark is closing. The hand archive is unavailable.", 503);
    if (restoring.is_set() || identity.store != &store_of(dataset_) || identity.dataset != dataset_ ||
        identity.selection_generation != static_cast<int64_t>(dataset_generation_)) {
        throw core::ReportReadError("The database selection changed. Prepare a new hand archive.", 409);
    }
    identity.store->assert_archive_identity(identity.database_epoch, identity.report_lifecycle_generation,
                                            identity.file_identity);
}

nlohmann::ordered_json Application::restore(const recovery_manager::RestoreRequest& request,
                                           const recovery_manager::RestoreProgress& progress) {
    {
        // The flag and the pause are set under the exclusive lock, which is then released. Workers
        // need switch_lock in manual_import_current, so holding it through wait_idle would block
        // the very imports being waited for.
        std::lock_guard lock(switch_lock);
        restoring.set();
        manual_imports_->pause_all(
            "A database restore started. Resume retained imports after reviewing the restored database.");
    }
    // Clears the event on return and on every later exception. It is declared before the second
    // lock, so that lock is released first and the identity checks refuse jobs until the event is
    // cleared.
    struct Clear {
        core::Event& event;
        ~Clear() { event.clear(); }
    } clear{restoring};
    hand_archives_->invalidate("A database restore started. Prepare a new hand archive afterward.", 409);
    report_executor_->invalidate("A database restore started while this report was running. Refresh when it finishes.",
                                 409);
    // An import that is still working after the wait fails the restore here, before the watcher or
    // the database has been touched.
    if (!manual_imports_->wait_idle(5.0)) {
        throw std::runtime_error("An import has not paused. Retry restore after it reaches a safe checkpoint.");
    }
    std::lock_guard lock(switch_lock);
    // The lock was free while the imports came to rest, so the selection may have changed since
    // the first block.
    if (dataset_ != request.dataset || &store_of(dataset_) != request.store) {
        throw core::ValueError("The active database changed. Verify the backup again.");
    }
    store::Store& target = store_of(dataset_);
    const bool user = request.dataset == "user";
    nlohmann::json watch = nullptr;
    if (user) {
        // The folder settings are read before the watcher stops and are handed to restore_database
        // with enabled set to false. For demo, watch stays null and the watcher is left alone.
        const nlohmann::json previous = watcher_->state();
        watch = nlohmann::json::object();
        for (const char* key : {"folders", "source_selections", "source_review_version", "pending_source_roots"}) {
            if (previous.contains(key)) watch[key] = previous[key];
        }
        watch["enabled"] = false;
        watcher_->stop();
    }
    bool restored = false;
    // A store that needs recovery keeps the stopped watcher, paused with the store's error.
    // Otherwise a new watcher is made, paused only if the restore succeeded, and started in either
    // case. The flag is captured by reference, so it must be set before this is called.
    const auto put_back_watcher = [&] {
        if (!user) return;
        if (target.recovery_required) {
            watcher_->pause_after_restore(target.recovery_error);
            return;
        }
        watcher_ = std::make_shared<folder_watcher::FolderWatcher>(target);
        if (restored) watcher_->pause_after_restore(std::nullopt);
        watcher_->start();
    };
    nlohmann::ordered_json result;
    try {
        result = target.restore_database(request.prepared, recovery_->directory, request.epoch, request.revision,
                                         request.read_revision, watch, progress);
        restored = true;
    } catch (...) {
        put_back_watcher();
        throw;
    }
    put_back_watcher();
    result["dataset"] = request.dataset;
    result["capture_paused"] = user;
    return result;
}

uint64_t Application::dataset_generation() {
    std::shared_lock lock(switch_lock);
    return dataset_generation_;
}

std::pair<std::string, uint64_t> Application::selection() const {
    const uint64_t packed = selection_.load();
    return {packed & 1 ? "demo" : "user", packed >> 1};
}

store::Store& Application::store() {
    // The lock covers only the choice. A caller that needs the store to stay the active one must
    // hold switch_lock itself.
    std::shared_lock lock(switch_lock);
    return store_of(dataset_);
}

store::Store& Application::store_of(const std::string& dataset) {
    // Takes no lock: the list does not change after construction, and callers such as restore
    // already hold switch_lock.
    for (auto& [name, store] : *stores_)
        if (name == dataset) return *store;
    throw core::ValueError("Choose user or demo dataset");
}

void Application::begin_shutdown() {
    // Set first, so the identity checks already refuse jobs while the services are told one after
    // another.
    closing.set();
    for (auto it = services_.rbegin(); it != services_.rend(); ++it)
        if (it->stop_admitting) it->stop_admitting();
}

void Application::close() {
    begin_shutdown();
    for (auto it = services_.rbegin(); it != services_.rend(); ++it)
        if (it->close) it->close();
    // Reached only when every step has returned. After a step that throws, the flag stays false
    // and the destructor tries once more.
    closed_.store(true);
}

}  // namespace qm::application
