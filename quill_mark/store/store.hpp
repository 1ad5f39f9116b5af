#pragma once
// The transactional facade over one hand database file, the one class
// callers use: opening under the cross-process admission lease (guards,
// schema creation, migration, the database epoch), the subsystems composed
// over the storage half (`database::Database`: connection, lock, fences,
// reader leases), one method per caller need, and the retryable close.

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
#include "quill_mark/notes/player_comparison.hpp"
#include "quill_mark/notes/player_notes.hpp"
#include "quill_mark/recovery/offline_recovery.hpp"
#include "quill_mark/statistics/account_counts.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/database.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/storage/schema/startup.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::store {

using database::ArchiveIdentity;
using database::now;
using database::RESTORE_MARKER_SUFFIX;
using database::SessionMaintenanceWorker;

using offline_recovery::check_open_guards;

class Store : public database::Database {
public:
    explicit Store(const std::string& path, startup::StartupProgress* startup = nullptr, bool checkpoint = true);
    // The checkpoint policy as received from a dynamic caller: anything but
    // a boolean is refused.
    Store(const std::string& path, startup::StartupProgress* startup, const nlohmann::json& checkpoint);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    // Closes quietly when close() was not called or did not finish.
    ~Store();

    std::unique_ptr<analytics::Analytics> analytics;
    std::unique_ptr<hud_cache::HudCache> hud_statistics;
    // Created on an import's first use; reset before `analytics`.
    std::unique_ptr<account_counts::ImportCounts> import_counts;
    std::unique_ptr<player_notes::PlayerNotes> player_notes;

    void count_hud_hand(int64_t row_id) override;
    // Republished evidence leaves the read revision as it was, so the
    // comparison memo goes with the HUD answers.
    void clear_hud_results() override {
        hud_results.clear();
        comparison_reports.clear();
    }
    void hud_import_began() override;
    void hud_import_committed() override;
    void count_imported_hands(const std::vector<int64_t>& row_ids) override;

    // Starts the maintenance worker once (or returns the running one);
    // refused with 503 while the Store is closing.
    std::shared_ptr<SessionMaintenanceWorker> start_session_maintenance(double interval = 1.0);
    // Never takes `lock`, so that a worker waiting for it can finish. With
    // `closing`, the worker can never start again on this Store.
    void stop_session_maintenance(bool closing = false);
    void stop_session_maintenance(const nlohmann::json& closing);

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

    // Hand detail, note save, hand lists, dashboard, player reads and table
    // line-ups on the store connection (bodies in store_reads.cpp).
    nlohmann::ordered_json hand(int64_t row_id);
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
    // The checked report road on the store connection: under the lock, the
    // read revision taken first, `method` run on a report service built here
    // with `dataset`, the availability check and that revision, inside one
    // configuration snapshot; the captured opponent groups it admitted are
    // re-checked after the snapshot (the revision must not have moved).
    nlohmann::json depth_report(const std::string& dataset,
                                const std::function<nlohmann::json(report_service::ReportService&)>& method);
    // The retained-price proof, the composed-line proof and the status on
    // the store connection (bodies in store_prior_wager.cpp), through
    // `depth_report`.
    nlohmann::json prior_wager_proof(const nlohmann::json& request, const std::string& dataset = "user");
    nlohmann::json composed_line_proof(const nlohmann::json& request, const std::string& dataset = "user");
    nlohmann::json prior_wager_status(const nlohmann::json& request, const std::string& dataset = "user");
    // The research report of one request on the store connection, through
    // `depth_report` (body in store_statistics.cpp).
    nlohmann::json stat_research(const nlohmann::json& request, const std::string& dataset = "user");
    // One research sample page on the store connection, through
    // `depth_report` (body in store_prior_wager.cpp).
    nlohmann::json stat_research_hands(const nlohmann::json& request, const std::string& dataset = "user");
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
    // One note-library write ("/api/note-library/..." path) on the shared
    // connection; `revision` advances once it succeeded, except for draft
    // saves and discards, which leave pinned readers current.
    nlohmann::ordered_json save_note_library(const std::string& path, const nlohmann::json& request,
                                             const std::string& dataset);
    // One note-library read on the shared connection. The closed queries,
    // the root-depth context and captured-opponent questions run on a report
    // service inside a configuration snapshot at the read revision taken
    // first, and are held to it (captured groups, holding evidence, depth
    // source) before they are returned; the other reads are dispatched
    // directly.
    nlohmann::ordered_json note_library(const std::string& path, const nlohmann::json& request,
                                        const std::string& dataset = "user");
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
    // The line explorer and its node details on the shared connection
    // (bodies in store_lines.cpp), each in its own read savepoint
    // ("line_explorer_", "line_details_") for the request's
    // `expected_dataset` (default "user") at the current read revision; the
    // private alias guard is removed.
    nlohmann::json line_explorer(const nlohmann::json& request);
    nlohmann::json line_explorer_details(const nlohmann::json& request);
    // The positional statistic breakdown on the shared connection (body in
    // store_profiles.cpp), the same way: read savepoint "profile_breakdown_".
    nlohmann::json profile_statistic_breakdown(const nlohmann::json& request);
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
    // Account-versus-group reports recently read, for their pages; emptied
    // with the HUD answers.
    player_comparison::ReportMemo comparison_reports;
    // HUD ownership (bodies in store_ownership.cpp): a read runs in an
    // "ownership_read_" savepoint; a write refuses an open transaction and
    // runs in its own immediate one with the current stamp. Both get the
    // store's availability check.
    using OwnershipRead = std::function<nlohmann::json(core::Connection&, const std::function<void()>&)>;
    using OwnershipWrite =
        std::function<nlohmann::json(core::Connection&, const std::string&, const std::function<void()>&)>;
    nlohmann::json ownership_read(const OwnershipRead& body);
    nlohmann::json ownership_write(const OwnershipWrite& body);
    // One Saved Research authoring action ("save", "state" or "adopt") in
    // its own immediate transaction that waits at most 50 ms for the write
    // lock; `revision` advances after the commit. Refuses to nest in an open
    // transaction.
    nlohmann::json publish_research_workbook(const nlohmann::json& request, const std::string& dataset = "user",
                                             const std::string& action = "save");
    // Test seam: runs after a Saved Research write was worked out on its
    // snapshot and before the store lock is taken again to publish it.
    std::function<void()> after_workbook_prepared;
    // One study capture, or one archive or restore revision (`archive`), in
    // the same kind of short transaction (bodies in store_publications.cpp):
    // the request's epoch is required and must still be the file's; a
    // capture also needs its closed preview `lease` current and the read
    // revision equal to `capture_revision` and the request's pin. A writer of
    // another connection holding the lock is a study conflict.
    nlohmann::json publish_statistical_study(const nlohmann::json& request, const std::string& dataset,
                                             const nlohmann::json& preview, const std::string& capture_revision,
                                             readers::ReportReader* lease, bool archive);
    // Every retained ownership row checked in an "ownership_audit_" savepoint;
    // `check` (the availability check when empty) runs while scanning.
    void audit_hud_ownership(const std::function<void()>& check = {});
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
    // The sizing category library (bodies in store_sizing.cpp). Reads run
    // inside a configuration snapshot after the request's database context
    // (a stale one is a sizing conflict without a current record); writes
    // run in the library's own transaction and advance `revision` after a
    // save or delete, never after an expansion, which writes nothing.
    nlohmann::json sizing_categories(std::string_view path, const nlohmann::json& request,
                                     const std::string& dataset = "user");
    nlohmann::json save_sizing_categories(std::string_view path, const nlohmann::json& request,
                                          const std::string& dataset = "user");
    // The counts restore verification compares between a backup and the
    // live database, read in one snapshot.
    nlohmann::json recovery_counts() override;
    // Every stored hand's terminal knowledge and validation compared with a
    // fresh validation of its stored texts, in one "history_knowledge_audit_"
    // read savepoint; returns the number of hands audited and refuses the
    // first that differs. `check` (the availability check when empty) runs
    // while scanning.
    int64_t audit_history_knowledge(const std::function<void()>& check = {});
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

    // In one store transaction: every derived row rebuilt from the stored
    // hands, the HUD counters emptied with every complete hand marked, and
    // `revision` advanced. {"rebuilt": true}.
    nlohmann::json rebuild_projections();

    // Replaces the whole database in place with a verified, migrated copy
    // (`prepared`), after a recovery backup into `recovery_directory` and
    // under a durable restore marker; a failure after the marker copies the
    // recovery backup back. The fences are those captured at the preview.
    // `progress("restoring", remaining, total)` follows the copy. Refusals
    // are value errors; failures after the target was touched are runtime
    // errors, and when the rollback fails too the store requires recovery.
    using RestoreProgress = std::function<void(const std::string&, int, int)>;
    nlohmann::ordered_json restore_database(const std::string& prepared, const std::string& recovery_directory,
                                            const std::string& expected_epoch, int64_t expected_revision,
                                            const std::optional<std::string>& expected_read_revision = std::nullopt,
                                            const nlohmann::json& watch_state = nullptr,
                                            const RestoreProgress& progress = {});

private:
    // Where the write connection stands: equal marks mean that nothing was
    // committed in between, by this connection or any other.
    struct WriteMark {
        const core::Connection* connection = nullptr;
        core::Connection::Place place;
        bool operator==(const WriteMark&) const = default;
    };
    WriteMark write_mark();

    // The publication envelope: under the lock, refusing to nest (`nested`
    // is the internal error), a 50 ms busy timeout around BEGIN IMMEDIATE,
    // `work`, COMMIT; a rollback on failure, `busy` turning a busy or locked
    // database into its conflict, the old timeout restored, and `revision`
    // advanced after the commit.
    nlohmann::json publication(const char* nested, const std::function<nlohmann::json()>& work,
                               const std::function<void()>& busy);

    // After a copy: the migration, the statistics engine, HUD statistics and
    // player notes rebuilt on the same connection, the opening projection,
    // no remembered HUD answers or import statements, and the epoch reloaded.
    void reset_runtime_services();

    void open(startup::StartupProgress* startup, bool checkpoint);

    // A statistic read that needs the checked report road (replay pins, a
    // component, captured opponent groups, a HUD expression): `method` of a
    // report service on this connection, its opponent-group admissions
    // re-checked after the snapshot (bodies in store_statistics.cpp).
    nlohmann::json checked_report(const std::string& method, const nlohmann::json& request);

    std::shared_ptr<SessionMaintenanceWorker> session_maintenance_;
    std::recursive_mutex session_maintenance_lock_;
    bool session_maintenance_closing_ = false;
};

}  // namespace qm::store
