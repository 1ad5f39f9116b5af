#pragma once
// The transactional facade over one hand database file: opening under the
// cross-process admission lease (guards, schema creation, migration, the
// database epoch), the freshness fences every caller uses, the report and
// archive reader fences, and the retryable close.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "quill_mark/core/files.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hud/hud_cache.hpp"
#include "quill_mark/hud/hud_result_cache.hpp"
#include "quill_mark/notes/player_notes.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/schema/database_admission.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/storage/queries/readers.hpp"
#include "quill_mark/storage/schema/startup.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::store {

inline constexpr const char* RESTORE_MARKER_SUFFIX = ".restore-state.json";

// The current UTC time as ISO-8601 with "+00:00" (microseconds left out
// when zero).
std::string now();

// The three file guards of opening: an interrupted restore, an unfinished
// offline recovery and a reviewed recovery awaiting acknowledgement.
void check_open_guards(const std::string& path);

// The session maintenance worker as the Store holds it: one background thread
// per open store that drains the projection lanes and fills the stored
// session partitions.
class SessionMaintenanceWorker {
public:
    virtual ~SessionMaintenanceWorker() = default;
    // Asks the worker to stop and waits at most `timeout` seconds; true when
    // it has stopped.
    virtual bool stop(double timeout) = 0;
};

class Store;

// Creates and starts the maintenance worker for `store` (defined in
// maintenance/session_maintenance.cpp). The application starts one per store
// that needs no recovery, as its last start-up step.
std::shared_ptr<SessionMaintenanceWorker> start_session_projection_maintenance(Store& store, double interval);

struct ArchiveIdentity {
    std::string database_epoch;
    int64_t lifecycle_generation = 0;
    core::FileIdentity file_identity;
};

class Store {
public:
    explicit Store(const std::string& path, startup::StartupProgress* startup = nullptr, bool checkpoint = true);
    // The checkpoint policy as received from a dynamic caller: anything but
    // a boolean is refused.
    Store(const std::string& path, startup::StartupProgress* startup, const nlohmann::json& checkpoint);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    // Closes quietly when close() was not called or did not finish.
    ~Store();

    std::string path;
    std::string restore_marker;
    bool recovery_required = false;
    std::optional<std::string> recovery_error;
    std::recursive_mutex lock;
    std::unique_ptr<core::Connection> db;
    std::unique_ptr<analytics::Analytics> analytics;
    std::unique_ptr<hud_cache::HudCache> hud_statistics;
    // The import writers' prepared statements, kept across imports on `db`
    // (statements over tables with many triggers are costly to prepare);
    // dropped before the connection closes.
    std::unique_ptr<statement_cache::StatementCache> import_statements;
    statement_cache::StatementCache& import_cache() {
        if (!import_statements) import_statements = std::make_unique<statement_cache::StatementCache>(*db);
        return *import_statements;
    }
    std::unique_ptr<player_notes::PlayerNotes> player_notes;
    int64_t revision = 0;
    std::string database_epoch;
    bool require_epoch = false;
    // What the pre-upgrade checkpoint returned; null when none was taken.
    nlohmann::json upgrade_checkpoint_record;

    int64_t report_lifecycle_generation() const { return report_generation_; }
    bool closed() const { return closed_; }

    std::string read_revision();
    void assert_available() const;
    void assert_epoch(const std::optional<std::string>& expected, bool required = false) const;
    std::map<std::string, int64_t> counts();

    // Starts the maintenance worker once (or returns the running one);
    // refused with 503 while the Store is closing.
    std::shared_ptr<SessionMaintenanceWorker> start_session_maintenance(double interval = 1.0);
    // Never takes `lock`, so that a worker waiting for it can finish. With
    // `closing`, the worker can never start again on this Store.
    void stop_session_maintenance(bool closing = false);
    void stop_session_maintenance(const nlohmann::json& closing);

    void cancel_report_readers(bool closing = false);
    void close();

    // Imports; the import transaction module does the work.
    import_transaction::ImportResult import_text(std::string_view text, std::string_view filename = "pasted history",
                                                 bool provisional = false,
                                                 const nlohmann::json& capture_source = nullptr,
                                                 const nlohmann::json& selection = nullptr,
                                                 const nlohmann::json& hud_source = nullptr,
                                                 const nlohmann::json& hud_capture_root = nullptr,
                                                 const nlohmann::json& capture_revision = nullptr);
    import_transaction::ImportResult retry_import(int64_t job_id, std::string_view token);

    // Report reader fences.
    readers::ReportReaderRequest report_reader_request();
    std::shared_ptr<readers::ReportReservation> reserve_report_reader(const readers::ReportReaderRequest& request,
                                                                      std::optional<double> timeout = std::nullopt);
    std::shared_ptr<readers::ReportReader> open_report_reader(
        const std::shared_ptr<readers::ReportReservation>& reservation = nullptr, bool background = false);
    void assert_report_current(readers::ReportReader& lease);

    // Archive reader fences.
    ArchiveIdentity archive_identity();
    void assert_archive_identity(const std::string& epoch, int64_t lifecycle, const core::FileIdentity& identity);
    readers::ReportReaderRequest archive_reader_request();
    std::shared_ptr<readers::ReportReservation> reserve_archive_reader(const readers::ReportReaderRequest& request,
                                                                       std::optional<double> timeout = std::nullopt);
    std::shared_ptr<readers::ReportReader> open_archive_reader(
        const std::shared_ptr<readers::ReportReservation>& reservation = nullptr);
    void assert_archive_current(readers::ReportReader* lease);

    // Hand detail, note save, hand lists, dashboard, player reads and table
    // line-ups on the store connection (bodies in store_reads.cpp).
    nlohmann::json hand(int64_t row_id);
    nlohmann::json save_note(int64_t row_id, const nlohmann::json& note, const nlohmann::json& tags,
                             const nlohmann::json& version = nullptr,
                             const nlohmann::json& expected_hand_digest = nullptr);
    nlohmann::json list_hands(const nlohmann::json& params);
    nlohmann::json recent_jobs();
    nlohmann::json dashboard(const nlohmann::json& params);
    nlohmann::json drilldown(const nlohmann::json& params);
    nlohmann::json players(const nlohmann::json& params);
    nlohmann::json tables(const nlohmann::json& params);
    nlohmann::json table_lookup(const nlohmann::json& params);
    nlohmann::json all_records(const std::string& variant = "", const std::string& player = "",
                               const std::string& status = "", const std::string& family = "",
                               const std::string& ruleset_id = "");
    static nlohmann::json hand_row(const nlohmann::json& record, const std::string& player = "");

    // Statistic definitions through the engine (bodies in
    // store_definitions.cpp): the listing, a save (which advances `revision`
    // once it succeeded) and one exact revision named by `id` and `version`.
    nlohmann::json definitions();
    nlohmann::json save_definition(const nlohmann::json& definition);
    nlohmann::json definition_revision(const nlohmann::json& request);
    // Statistic reads on the store connection (bodies in
    // store_statistics.cpp): one statistic, its contributing hands and the
    // page of filtered hands, each under the lock after the availability
    // check.
    nlohmann::json statistic(const nlohmann::json& request);
    nlohmann::json statistic_hands(const nlohmann::json& request);
    nlohmann::json filtered_hands(const nlohmann::json& request);
    // Sessions on the store connection (bodies in store_sessions.cpp): the
    // Sessions report, and one session's hand page read in a
    // "session_review_" savepoint ("Choose a session" before the lock). The
    // page carries no review previews: those belong to the report service.
    nlohmann::json sessions(const nlohmann::json& request);
    nlohmann::json session_hands(const nlohmann::json& request);
    // The note of one exact room account, and its compare-and-save, which
    // advances `revision` once it succeeded.
    nlohmann::json get_player_note(const nlohmann::json& request);
    nlohmann::json save_player_note(const nlohmann::json& note);
    // Results, profit series, stakes inventory and overviews on the store
    // connection (bodies in store_results.cpp): under the lock, checked by
    // `assert_available`, each inside its own read savepoint ("results_",
    // "stakes_inventory_", "player_overview_", "alias_overview_"; the series
    // in a configuration snapshot) so its statements read one state.
    nlohmann::json results(const nlohmann::json& request);
    nlohmann::json results_hands(const nlohmann::json& request);
    nlohmann::json stakes_inventory(const nlohmann::json& request);
    nlohmann::json results_series(const nlohmann::json& request);
    nlohmann::json results_series_hands(const nlohmann::json& request);
    nlohmann::json player_overview(const nlohmann::json& request);
    // With `dataset` (the request's `expected_dataset`, default "user"),
    // `database_epoch` and `source_revision`.
    nlohmann::json alias_overview(const nlohmann::json& request);
    // Pooled alias reads (bodies in store_aliases.cpp): the summary report,
    // a hand page and one statistic, under the lock after the availability
    // check; a request with `alias_revision` gets `dataset` (its
    // `expected_dataset`, default "user"), `database_epoch` and
    // `source_revision`.
    nlohmann::json alias_report(const nlohmann::json& request);
    nlohmann::json alias_hands(const nlohmann::json& request);
    nlohmann::json alias_statistic(const nlohmann::json& request);
    // The metadata of one exact ordinary revision that an expression may pin,
    // read in a configuration snapshot after the request's HUD context
    // check; with `dataset` and `database_epoch`.
    nlohmann::json expression_leaf_metadata(const nlohmann::json& request, const std::string& dataset = "user");
    // HUD profiles, per-game selection and saved aliases (bodies in
    // store_preferences.cpp). Writes run in one store transaction and
    // advance `revision` once they succeeded.
    nlohmann::json profiles();
    nlohmann::json profile_hashes();
    // The GET "/api/profiles" packet, read in one configuration snapshot.
    nlohmann::json profile_packet();
    // An ordinary save, or a preset copy or game-default action; returns the
    // profile saved or chosen.
    nlohmann::json save_profile(const nlohmann::json& request);
    // {profile, profile_hash, profile_selection, profile_selection_hash},
    // read in one configuration snapshot.
    nlohmann::json profile_answer(const nlohmann::json& profile);
    nlohmann::json aliases();
    nlohmann::json save_alias(const nlohmann::json& request);
    // kind "hud_profiles" (control expected_profile_hash) or
    // "player_aliases" (control expected_revision); `controls` holds only
    // the controls given.
    nlohmann::json delete_preference(const nlohmann::json& kind, const nlohmann::json& id,
                                     const nlohmann::json& controls = nlohmann::json::object());
    // Recent HUD answers (read and written only under `lock`), empty at
    // open; restores and the maintenance lanes that republish counted
    // evidence empty it.
    hud_result_cache::HudResultCache hud_results;
    // HUD ownership (bodies in store_ownership.cpp): a read runs in an
    // "ownership_read_" savepoint; a write refuses an open transaction and
    // runs in its own immediate one with the current stamp. Both get the
    // store's availability check.
    using OwnershipRead = std::function<nlohmann::json(core::Connection&, const std::function<void()>&)>;
    using OwnershipWrite =
        std::function<nlohmann::json(core::Connection&, const std::string&, const std::function<void()>&)>;
    nlohmann::json ownership_read(const OwnershipRead& body);
    nlohmann::json ownership_write(const OwnershipWrite& body);
    // Every retained ownership row checked in an "ownership_audit_" savepoint.
    void audit_hud_ownership();
    // The tournament pages on the store connection, each in a read savepoint
    // "tournament_report_" (bodies in store_tournaments.cpp), and the journal
    // save in its own immediate transaction, which advances `revision`.
    nlohmann::json tournament_accounts(const nlohmann::json& params);
    nlohmann::json tournaments(const nlohmann::json& params);
    nlohmann::json tournament_detail(const nlohmann::json& params);
    nlohmann::json tournament_history(const nlohmann::json& params);
    nlohmann::json tournament_report(std::string_view report, const nlohmann::json& params);
    nlohmann::json save_tournament_outcome(const nlohmann::json& record, const nlohmann::json& version);
    // Saved report views and the result comparison library (bodies in
    // store_report_library.cpp): under the lock after the availability
    // check; every successful save or delete advances `revision`.
    nlohmann::json report_views();
    nlohmann::json save_report_view(const nlohmann::json& request);
    nlohmann::json delete_report_view(const nlohmann::json& request);
    nlohmann::json result_comparisons(const std::string& dataset = "user");
    nlohmann::json save_result_comparisons(const nlohmann::json& request, const std::string& dataset = "user",
                                           bool adopt = false);
    // The counts restore verification compares between a backup and the
    // live database, read in one snapshot.
    nlohmann::json recovery_counts();
    // Product, version, schema, SQLite's quick check, counts and recent jobs.
    nlohmann::ordered_json diagnostics();
    // The support summary of this database (only the two context controls
    // are accepted) in one "support_" read savepoint.
    nlohmann::ordered_json support_report(const nlohmann::json& request, const std::string& dataset,
                                          const nlohmann::json& capture = nullptr);

    // Resumable manual uploads (bodies in store_manual_imports.cpp): each
    // forwards to the manual-import module, which takes `lock`, checks the
    // epoch and runs its own transactions.
    nlohmann::json manual_import_create(const nlohmann::json& id, const nlohmann::json& filename,
                                        const nlohmann::json& total_bytes, const nlohmann::json& expected_epoch);
    nlohmann::json manual_import_chunk(const nlohmann::json& id, const nlohmann::json& expected_revision,
                                       const nlohmann::json& offset, const nlohmann::json& sha256,
                                       std::string_view data, const nlohmann::json& expected_epoch);
    nlohmann::json manual_import_seal(const nlohmann::json& id, const nlohmann::json& expected_revision,
                                      const nlohmann::json& expected_epoch);
    nlohmann::json manual_import_preflight(const nlohmann::json& id, const nlohmann::json& expected_revision,
                                           const nlohmann::json& source_sha256, const nlohmann::json& selection,
                                           const nlohmann::json& expected_epoch);
    nlohmann::json manual_import_start(const nlohmann::json& id, const nlohmann::json& expected_revision,
                                       const nlohmann::json& source_sha256, const nlohmann::json& index_token,
                                       const nlohmann::json& selection, const nlohmann::json& purpose,
                                       const nlohmann::json& expected_policy_revision,
                                       const nlohmann::json& expected_epoch);
    nlohmann::json manual_import_control(const nlohmann::json& id, const nlohmann::json& expected_revision,
                                         const nlohmann::json& action, const nlohmann::json& expected_epoch);
    nlohmann::json manual_import_job(const nlohmann::json& id);
    nlohmann::json manual_import_list(const nlohmann::json& limit = 20, const nlohmann::json& offset = 0);
    nlohmann::json manual_import_chunks(const nlohmann::json& id, const nlohmann::json& offset = 0,
                                        const nlohmann::json& limit = 64);
    nlohmann::json manual_import_claim(const nlohmann::json& id, const nlohmann::json& expected_epoch);
    nlohmann::json manual_import_work(const nlohmann::json& id, const nlohmann::json& lease,
                                      const std::function<void()>& check = {},
                                      const std::function<void(const nlohmann::json&)>& progress = {});
    nlohmann::json manual_import_interrupt(const nlohmann::json& id, const nlohmann::json& lease,
                                           const nlohmann::json& reason, const nlohmann::json& expected_epoch);
    // Start-up: pauses the sessions another instance left working.
    nlohmann::json manual_import_recover();
    // The random id naming this instance's manual-import workers, drawn on
    // first use (a new process has a new one).
    std::string manual_import_owner();

    // In one store transaction: every derived row rebuilt from the stored
    // hands, the HUD counters emptied with every complete hand marked, and
    // `revision` advanced. {"rebuilt": true}.
    nlohmann::json rebuild_projections();

    database_admission::DatabaseAdmission* database_admission() const { return admission_.get(); }
    // Swaps the admission lease (the pre-upgrade checkpoint takes an
    // exclusive one in place of the shared one).
    void replace_database_admission(std::unique_ptr<database_admission::DatabaseAdmission> admission) {
        admission_ = std::move(admission);
    }
    // A pending clean-up of an unfinished checkpoint inspection.
    std::function<bool()> upgrade_cleanup;

private:
    void open(startup::StartupProgress* startup, bool checkpoint);
    void load_epoch(startup::StartupProgress* startup);
    void check_report_available() const;

    bool closed_ = false;
    int64_t report_generation_ = 0;
    std::string read_revision_id_;
    std::unique_ptr<database_admission::DatabaseAdmission> admission_;
    std::unique_ptr<readers::ReportReaderRegistry> report_readers_;
    std::unique_ptr<readers::ReportReaderRegistry> archive_readers_;
    std::shared_ptr<SessionMaintenanceWorker> session_maintenance_;
    std::recursive_mutex session_maintenance_lock_;
    bool session_maintenance_closing_ = false;
    std::string manual_import_owner_;
};

}  // namespace qm::store
