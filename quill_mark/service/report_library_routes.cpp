/*
 * Holds the handlers and gatekeepers for tournaments, hand export, diagnostics, saved report views
 * and result comparisons. Admission and field functions check the form of a request first and its
 * database context next; the handlers then read from the report snapshot or the store. For writes,
 * refuse_restoring, check_write_context and check_write_epoch act per WriteFamily, so a refusal
 * has the conflict type and draft wording of its own feature. Bad form is a ValueError, while a
 * stale context is a conflict or a ReportReadError.
 */
#include "quill_mark/service/report_library_routes.hpp"

#include <mutex>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/maintenance/session_maintenance.hpp"
#include "quill_mark/intake/folder_watcher.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/reports/result_comparisons.hpp"
#include "quill_mark/reports/saved_report_views.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/reports/tournament_journal.hpp"

namespace qm::report_library_routes {

using core::ValueError;
using nlohmann::json;
using server::is_lower_hex;
using server::WriteFamily;

namespace {

// Upper bound for a selection generation and for an unsigned tournament version. It has 16 digits,
// which is where the length limit in admit_hand_export comes from.
constexpr int64_t SAFE_MAX = 9007199254740991;

// Equal size plus every key present rules out extra members, provided the listed keys are
// distinct. Callers may index those keys afterwards.
bool exact_keys(const json& body, std::initializer_list<const char*> keys) {
    if (!body.is_object() || body.size() != keys.size()) return false;
    for (const char* key : keys)
        if (!body.contains(key)) return false;
    return true;
}

// Sets "dataset" last, so it replaces a member of that name in the data.
ApiReply with_dataset(RouteCall& call, json data) {
    data["dataset"] = call.dataset;
    return {std::move(data)};
}

// A view's or comparison's context: both fields in form, then current.
template <class Conflict>
void require_library_context(server::RouteApplication& app, const json& controls, store::Store& store,
                             const std::string& dataset, const char* dataset_message, const char* epoch_message,
                             const char* moved, const char* restoring) {
    // A missing member reads as null and fails the form test, so the indexing further down finds
    // both members present. Form is judged before state: a bad epoch is a ValueError even during a
    // restore. The restore test precedes the comparison so that a caller with a separate restoring
    // text gets that one rather than the moved text.
    const json expected = controls.value("expected_dataset", json());
    if (expected != "user" && expected != "demo") throw ValueError(dataset_message);
    if (!is_lower_hex(controls.value("expected_database_epoch", json()), 32)) throw ValueError(epoch_message);
    if (app.restoring()) throw Conflict(restoring);
    if (expected != dataset || controls["expected_database_epoch"] != store.database_epoch) throw Conflict(moved);
}

constexpr const char* VIEW_DATASET = "Saved report views require the selected user or demo database";
constexpr const char* VIEW_EPOCH = "Saved report views require the current database epoch";
constexpr const char* VIEW_MOVED =
    "The database changed or is being restored. Refresh saved views before continuing; your unsaved view is "
    "preserved.";

void require_view_context(server::RouteApplication& app, const json& controls, store::Store& store,
                          const std::string& dataset) {
    // Views use one text for both refusals, as VIEW_MOVED already mentions the change and the
    // restore.
    require_library_context<saved_report_views::SavedReportViewConflict>(app, controls, store, dataset, VIEW_DATASET,
                                                                         VIEW_EPOCH, VIEW_MOVED, VIEW_MOVED);
}

// The snapshot road's context check, with its refusals as comparison
// conflicts.
void require_comparison_context(server::RouteApplication& app, const json& controls, store::Store& store,
                                const std::string& dataset, const char* restoring) {
    if (app.restoring()) throw result_comparisons::ResultComparisonConflict(restoring);
    // Only ReportReadError is translated, keeping its text but not its status; other exceptions
    // leave unchanged.
    try {
        server::require_context_report(controls, store, dataset);
    } catch (const core::ReportReadError& error) {
        throw result_comparisons::ResultComparisonConflict(error.what());
    }
}

}  // namespace

ApiReply tournaments(RouteCall& call) { return with_dataset(call, call.reports->tournaments(call.params)); }
ApiReply tournament_detail(RouteCall& call) {
    return with_dataset(call, call.reports->tournament_detail(call.params));
}
ApiReply tournament_accounts(RouteCall& call) {
    return with_dataset(call, call.reports->tournament_accounts(call.params));
}
ApiReply tournament_history(RouteCall& call) {
    return with_dataset(call, call.reports->tournament_history(call.params));
}

ApiReply hand_export(RouteCall& call) {
    // The snapshot is a pointer that may be null, and the export must come from it rather than
    // from the live store.
    if (call.reports == nullptr) throw ValueError("Hand export requires an admitted read-only snapshot");
    return {call.reports->export_bundle(call.dataset), 200, true};
}

ApiReply diagnostics(RouteCall& call) {
    nlohmann::ordered_json data = call.reports->diagnostics();
    data["dataset"] = call.dataset;
    // Held until the reply is built, so an exclusive holder of the switch lock cannot get in
    // between reading the watcher state and looking up the store. The snapshot diagnostics above
    // are gathered before the lock is taken, which keeps the time under it short.
    std::shared_lock switch_guard(call.app.switch_lock());
    data["watch"] = call.app.watcher().state();
    data["maintenance"] = session_maintenance::state_of(call.app.store_for(call.dataset));
    return {std::move(data)};
}

// Checks run from form to state: exact members, database context, generation text, then the live
// generation. The last step catches a selection that changed even though dataset and epoch still
// match, for example away and back again.
void admit_hand_export(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                       const json& params) {
    if (!exact_keys(params, {"expected_dataset", "expected_database_epoch", "expected_selection_generation"})) {
        throw ValueError(
            "Hand export requires exactly the selected database, database epoch and selection generation");
    }
    server::require_context_report(params, store, dataset);
    const json& generation = params["expected_selection_generation"];
    bool canonical = generation.is_string();
    int64_t value = 0;
    if (canonical) {
        const auto& text = generation.get_ref<const std::string&>();
        // One spelling per number: "0" and "12" pass, while "", "07", "+5" and "-1" do not. The
        // length and digit tests must come before stoll, since 16 digits give at most
        // 9999999999999999, which fits int64_t, so the conversion cannot overflow or meet a stray
        // character. The bound is applied to the number afterwards.
        canonical = !text.empty() && text.size() <= 16 && (text == "0" || text[0] != '0');
        for (char c : text) canonical = canonical && c >= '0' && c <= '9';
        if (canonical) value = std::stoll(text);
        canonical = canonical && value <= SAFE_MAX;
    }
    if (!canonical) throw ValueError("Hand export selection generation must be a nonnegative safe integer");
    const int64_t current = app.dataset_generation();
    // A live generation outside the range could never equal an accepted value, so it is reported
    // as unavailable with 503 instead of as a changed selection.
    if (current < 0 || current > SAFE_MAX) {
        throw core::ReportReadError("The export selection is unavailable. Restart the local tracker before exporting.",
                                    503);
    }
    // A request naming generation 4 while the application is at 5 is refused with 409.
    if (current != value) {
        throw core::ReportReadError("The selected database changed before hand export. Refresh before downloading.",
                                    409);
    }
}

void tournament_fields(const json& body) {
    if (!exact_keys(body, {"record", "version", "expected_dataset", "expected_database_epoch"})) {
        throw ValueError("Tournament save requires exactly record, version, expected_dataset and expected_database_epoch");
    }
    if (!body["record"].is_object()) throw ValueError("Provide a tournament outcome record");
    const json& version = body["version"];
    // Unsigned values are compared as uint64_t, so a huge one such as 18446744073709551615 is
    // rejected rather than wrapping to -1. Negative numbers are stored signed and fail the second
    // branch; 5.0 is a float and fails the integer test.
    const bool version_ok = version.is_number_integer() &&
                            (version.is_number_unsigned() ? version.get<uint64_t>() <= static_cast<uint64_t>(SAFE_MAX)
                                                          : version.get<int64_t>() >= 0);
    if (!version_ok) throw ValueError("Tournament version must be a nonnegative safe integer");
    // Form only. Whether the dataset and epoch are current is decided in check_write_context and
    // check_write_epoch.
    if (body["expected_dataset"] != "user" && body["expected_dataset"] != "demo") {
        throw ValueError("Tournament save requires the current database selection");
    }
    if (!is_lower_hex(body["expected_database_epoch"], 32)) {
        throw ValueError("Tournament save requires the current database epoch");
    }
}

ApiReply save_tournament(RouteCall& call) {
    // Both members are indexed untested, so tournament_fields must have accepted the body.
    return with_dataset(call, call.store->save_tournament_outcome(call.params["record"], call.params["version"]));
}

void admit_report_views(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                        const json& params) {
    // Refuses extra members here; a missing one is caught by require_view_context, so together
    // they demand exactly the two context fields.
    for (const auto& item : params.items()) {
        if (item.key() != "expected_dataset" && item.key() != "expected_database_epoch") {
            throw ValueError("Unknown saved report view request fields");
        }
    }
    require_view_context(app, params, store, dataset);
}

ApiReply report_views(RouteCall& call) { return with_dataset(call, json{{"views", call.store->report_views()}}); }

ApiReply save_report_view(RouteCall& call) {
    return with_dataset(call, json{{"view", call.store->save_report_view(call.params)}});
}

ApiReply delete_report_view(RouteCall& call) {
    return with_dataset(call, call.store->delete_report_view(call.params));
}

void admit_comparisons(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                       const json& params) {
    if (!exact_keys(params, {"expected_dataset", "expected_database_epoch"})) {
        throw ValueError("Comparison reads require only the selected database and epoch");
    }
    require_comparison_context(app, params, store, dataset,
                               "The database is being restored. Reload comparisons when it finishes.");
}

// The dataset goes into the store call, and the store's result is returned as it stands, without
// with_dataset.
ApiReply comparisons(RouteCall& call) { return {call.store->result_comparisons(call.dataset)}; }

ApiReply export_comparisons(RouteCall& call) { return {call.store->result_comparisons(call.dataset), 200, true}; }

ApiReply save_comparisons(RouteCall& call) {
    return {call.store->save_result_comparisons(call.params, call.dataset, false)};
}

// Shares the store function with save_comparisons; the final flag is all that tells adopting from
// saving.
ApiReply adopt_comparisons(RouteCall& call) {
    return {call.store->save_result_comparisons(call.params, call.dataset, true)};
}

// Has no returning path: call it once a restore is known to be running. A new library family needs
// its own case, or it ends in the logic_error meant for a wrong caller.
void refuse_restoring(WriteFamily family) {
    switch (family) {
        case WriteFamily::Tournament:
            throw tournament_journal::TournamentConflict(
                "A database restore is in progress. Refresh tournament results when it finishes; your draft is "
                "preserved.");
        case WriteFamily::SavedView:
            throw saved_report_views::SavedReportViewConflict(
                "A database restore is in progress. Refresh saved views when it finishes; your unsaved view is "
                "preserved.");
        case WriteFamily::Comparison:
            throw result_comparisons::ResultComparisonConflict(
                "A database restore is in progress. Your comparison window is preserved.");
        default:
            throw std::logic_error("Not a report library write");
    }
}

// Views and comparisons have dataset and epoch checked together here. A tournament write has just
// its dataset compared, and its epoch waits for check_write_epoch, so both calls are needed for
// it. Other families pass through untouched.
void check_write_context(WriteFamily family, server::RouteApplication& app, const json& body,
                         const std::string& dataset) {
    if (family == WriteFamily::Tournament) {
        // The null default makes a missing dataset count as a mismatch instead of throwing a JSON
        // error.
        if (body.value("expected_dataset", json()) != dataset) {
            throw tournament_journal::TournamentConflict(
                "The active database changed. Refresh tournament results before saving; your draft is preserved.");
        }
    } else if (family == WriteFamily::SavedView) {
        require_view_context(app, body, app.store(), dataset);
        // Tested after the context, so a stale view request gets the conflict, with its promise
        // that the draft is kept, before this field is complained about.
        if (body.contains("expected_watch_epoch")) {
            throw ValueError("Unknown saved report view request field: expected_watch_epoch");
        }
    } else if (family == WriteFamily::Comparison) {
        require_comparison_context(app, body, app.store(), dataset,
                                   "A database restore is in progress. Your comparison window is preserved.");
    }
}

void check_write_epoch(WriteFamily family, store::Store& store, const json& epoch) {
    // Does nothing for the other families. The epoch arrives as JSON, so null or a number differs
    // from the store's string and is a conflict too.
    if (family == WriteFamily::Tournament && epoch != store.database_epoch) {
        throw tournament_journal::TournamentConflict(
            "The database was restored or replaced. Refresh tournament results before saving; your draft is "
            "preserved.");
    }
}

}  // namespace qm::report_library_routes
