#pragma once
// The snapshot report road: admission under the application and store
// locks, execution on a read-only report reader outside every lock, and
// publication only after the store, its epoch and its lifecycle are
// re-checked under the locks again.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/storage/queries/readers.hpp"

namespace qm::report_executor {
class ReportExecution;
}

namespace qm::server {

// Members a report execution leaves in its result for the publication
// re-checks; removed before the reply, and no other key is.
inline constexpr std::array<std::string_view, 15> PRIVATE_PUBLICATION_KEYS{
    "_hud_publication_params",        "_hud_publication_context_revision",
    "_comparison_publication_revision", "_study_publication_revision",
    "_group_publication_revision",    "_population_publication_guards",
    "_opponent_publication_guards",   "_opponent_publication_revision",
    "_note_query_exact",              "_alias_metadata_revision",
    "_alias_publication_guard",       "_exact_study_publication",
    "_note_holding_context",          "_note_root_depth_source_revision",
    "_workbook_publication_revision"};

// What admission captured and execution must still find.
struct SnapshotAdmission {
    store::Store* store = nullptr;
    std::string dataset;
    int64_t selection_generation = 0;
    // The support summary's capture part, taken at admission.
    nlohmann::json support_capture = nullptr;
    // The controls as sent, re-admitted at publication by checks that fall
    // back to them.
    nlohmann::json controls = nullptr;
    // A read posted as a JSON body (a POST route of the snapshot road).
    bool post = false;
};

struct SnapshotExecution {
    ApiReply reply;
    std::shared_ptr<readers::ReportReader> lease;  // closed
};

// Both context fields present, well formed and current, else 400 "This
// report requires the selected database and current database epoch" or
// ReportReadError 409 "The report belongs to a different database. ...".
void require_context_report(const nlohmann::json& controls, store::Store& store, const std::string& dataset);

// The key under which identical requests of a shared route share one run:
// the path, the controls without the two context fields (keys sorted), the
// store, its selection generation, epoch, report lifecycle generation and
// read revision, the HUD context revision of a HUD statistic read, and the
// recorded-stakes revision when `stakes` selects.
// Under the store's lock.
std::string sharing_key(const std::string& path, const nlohmann::json& controls, store::Store& store,
                        int64_t selection_generation);

// The published reply of one snapshot route.
// With `post`, the POST route of the path serves the body.
ApiReply read_snapshot_api(RouteApplication& app, const std::string& path, const nlohmann::json& params,
                           bool post = false);

// Reserves a reader, re-checks the admission under the locks, runs the
// route's operation on a fresh ReportService and closes the lease.
// A sharing leader passes its claim, which learns the lease and its
// deadline as soon as the lease is open.
SnapshotExecution execute_snapshot_report(RouteApplication& app, const std::string& path,
                                          const nlohmann::json& params, const SnapshotAdmission& admission,
                                          const readers::ReportReaderRequest& request,
                                          report_executor::ReportExecution* sharing = nullptr);

// Re-checks under the locks, strips the private keys and stamps the
// snapshot's epoch (not on exact note queries).
ApiReply publish_snapshot_report(RouteApplication& app, ApiReply reply, readers::ReportReader& lease,
                                 const SnapshotAdmission& admission);

// The admitted opponent-group unions of a report, with the read revision at
// admission, as private publication keys; nothing without a union.
void add_opponent_guards(nlohmann::ordered_json& data, const std::vector<opponent_group_consumers::Resolved>& admitted,
                         const nlohmann::json& revision);

// Under the store's lock: OpponentGroupConflict "The captured opponent source
// changed during publication" when a non-null opponent revision differs from
// `read_revision`, then every guarded union re-checked on the store's
// connection.
void check_opponent_guards(store::Store& store, const nlohmann::ordered_json& data);
// The saved group a proof read through (both `alias_id` and `alias_revision`
// sent), resolved on the report's connection: one population guard
// {selector, members}. Nothing on other paths or without both controls.
void add_population_guards(const std::string& path, const nlohmann::json& params, core::Connection& db,
                           nlohmann::ordered_json& data);
// Under the store's lock: each guarded selector must resolve again, at its
// revision, to a group with exactly the guard's members; else
// ResearchComparisonConflict "A frozen comparison population changed during
// the read".
void check_population_guards(store::Store& store, const nlohmann::ordered_json& data);
// A group source's answer belongs to the read revision it was admitted at:
// SpotComparisonConflict (409) when the store or the answer moved on.
void check_group_revision(store::Store& store, const nlohmann::ordered_json& data);
// A pinned Saved Research run or preflight: the store's read revision is
// still the one it ran at, and a source revision the answer names is it
// (409 otherwise).
void check_workbook_revision(store::Store& store, const nlohmann::ordered_json& data);
// A player-group comparison: its admitted revision is still the store's and
// its frozen group still holds the saved members it answered.
void check_player_comparison(store::Store& store, const nlohmann::ordered_json& data);
// A pinned alias result: its alias must resolve again, at its revision, to
// exactly the record the report used (409 otherwise).
void check_alias_guard(store::Store& store, const nlohmann::ordered_json& data);

// Every causal wager generation the result names, at any depth, must be the
// live database's current one, with its retained-price capability; else 409.
// A malformed generation is refused (400).
void check_causal_pins(store::Store& store, const nlohmann::ordered_json& data);
// A holding note's and a depth note's source revision against the store's
// current `read_revision`.
void check_note_sources(store::Store& store, const nlohmann::ordered_json& data);

// Sizing pins (every `stakes_revision` of an `analysis_sizing_context`) must
// be exactly the current recorded-stakes revision, holding pins exactly the
// current research generation, then the event-depth fence; 409 otherwise.
// Receipts are found at any depth.
void check_condition_pins(store::Store& store, const nlohmann::ordered_json& data);

// The reply map without the private publication keys.
void strip_private_keys(nlohmann::ordered_json& data);

}  // namespace qm::server
