/*
 * Answers a report request from one read snapshot in three stages. Admission checks the request
 * against the selected database and records what it was admitted against; execution waits for a
 * reader slot, checks again and runs the route on the reader's own connection with no lock held;
 * publication retakes the locks and refuses an answer whose sources have moved. Facts to be
 * compared again travel inside the reply under underscore-prefixed keys, written during execution,
 * read during publication and then stripped. Identical shareable requests can join one execution,
 * yet each is published separately. The switch lock is taken before the store's lock in all three
 * stages.
 */
#include "quill_mark/service/server_snapshot.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json_walk.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/notes/statistical_studies.hpp"
#include "quill_mark/prior_lines/prior_wager_proof.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/store/hud_values.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/profile_comparison.hpp"
#include "quill_mark/research/research_comparison.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/research/response_branch_reports.hpp"
#include "quill_mark/service/line_tendency_routes.hpp"
#include "quill_mark/service/sizing_report_routes.hpp"
#include "quill_mark/research/saved_exact_studies.hpp"
#include "quill_mark/service/research_workbook_routes.hpp"
#include "quill_mark/service/response_episode_routes.hpp"
#include "quill_mark/service/alias_routes.hpp"
#include "quill_mark/service/support_routes.hpp"
#include "quill_mark/spots/spot_comparison.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/queries/report_executor.hpp"
#include "quill_mark/storage/queries/stakes_filters.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"

namespace qm::server {

using core::ReportReadError;
using core::ValueError;

namespace {

// Shared by the three stages, so a shutdown gives the same 503 text whether it is noticed before,
// during or after the wait for a reader.
constexpr const char* CLOSING = "Quillmark is closing. The report was cancelled.";
constexpr std::string_view COMPOSED_PROOF = "/api/stat-research/composed-proof";
constexpr std::string_view SPOT_COMPARISON = "/api/statistics/spot-comparison";

// Study reads are published only at the revision they were admitted at: a
// preview's revision is what a later capture pins.
bool study_read(std::string_view path) {
    return path == "/api/statistical-studies" || path == "/api/statistical-studies/detail" ||
           path == "/api/statistical-studies/preview";
}

// The controls that decide source kinds, pins and guards: a composed proof
// carries its question inside its admitted wrapper.
nlohmann::json execution_controls(const std::string& path, const nlohmann::json& params) {
    // Parameters of {"request": {"alias_id": 7}} on the composed proof path yield {"alias_id": 7},
    // and a wrapper without "request" yields an empty object. The object test comes first because
    // value() throws on other JSON types; such parameters are returned unchanged.
    if (path == COMPOSED_PROOF && params.is_object()) return params.value("request", nlohmann::json::object());
    return params;
}

// A saved-group source pin of a read that is always a group source: text of
// 1 to 2,000 characters without control characters, or absent.
std::optional<std::string> group_source_pin(const std::string& path, const nlohmann::json& params) {
    if (path != COMPOSED_PROOF) return std::nullopt;
    const nlohmann::json controls = execution_controls(path, params);
    const auto found = controls.find("expected_source_revision");
    // find() gives end() on a value that is not an object too, so both cases mean no pin. An
    // absent pin only skips the comparison in execute_snapshot_report, while one that is present
    // but malformed, null included, throws below.
    if (found == controls.end()) return std::nullopt;
    const auto fine = [](const nlohmann::json& value) {
        if (!value.is_string()) return false;
        const std::string& text = value.get_ref<const std::string&>();
        // size() counts bytes, so text outside ASCII reaches the limit with fewer characters.
        // Taking the byte as unsigned char matters: where char is signed, a UTF-8 byte above 127
        // would be negative and count as a control character.
        return !text.empty() && text.size() <= 2000 &&
               std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 32; });
    };
    if (!fine(*found)) throw ValueError("Source snapshot pins require one explicit historical saved group");
    return found->get<std::string>();
}

// A spot comparison of a saved group or a profile pin is a group source:
// it is answered at one read revision and published only at that revision.
// So is a shown-unchanged question on the research routes or the spot
// comparison, whose eligible reveals belong to the revision they were read at.
bool spot_group_source(const std::string& path, const nlohmann::json& params) {
    // Parameters that are not an object never make a group source, not even on the paths below
    // that are accepted without looking at a key.
    if (!params.is_object()) return false;
    const bool research = path == "/api/statistics/research" || path == "/api/statistics/research/hands";
    // The presence of the key decides, whatever its value, so a null holding_basis also holds the
    // answer to one revision.
    if ((research || path == SPOT_COMPARISON) && params.contains("holding_basis")) return true;
    // Next responses pin their summary to the revision it was read at.
    if (response_episode_routes::is_episode_path(path)) return true;
    // So do line tendencies: their samples belong to the summary's revision.
    if (line_tendency_routes::is_tendency_path(path)) return true;
    // And the sizing reports, which compare a source pin themselves.
    if (sizing_report_routes::is_sizing_path(path)) return true;
    // One of the three keys is enough. A spot comparison with none of them, and without
    // holding_basis, is not tied to a single read revision and can be published after other
    // writes.
    return path == SPOT_COMPARISON &&
           (params.contains("alias_id") || params.contains("alias_revision") || params.contains("profile_selection"));
}

// The snapshot routes that answer the values behind HUD cells.
constexpr std::string_view HUD_VALUE_PATHS[] = {"/api/statistics", "/api/statistics/batch", "/api/statistics/hands",
                                                "/api/statistics/research", "/api/statistics/research/hands"};

// Path and scope must both match. The test is shared by sharing_key and admit, so the requests
// that must prove their HUD context are the same ones whose sharing key carries the context
// revision. A missing scope becomes null and compares unequal.
bool hud_value_request(const std::string& path, const nlohmann::json& controls) {
    return std::find(std::begin(HUD_VALUE_PATHS), std::end(HUD_VALUE_PATHS), path) != std::end(HUD_VALUE_PATHS) &&
           controls.is_object() && controls.value("scope", nlohmann::json()) == "hud";
}

// A pinned workbook run's source revision: text of 1 to 2,000 characters
// without control characters, or absent (a preflight learns it).
std::optional<std::string> workbook_source_pin(const nlohmann::json& params) {
    // Absent and null differ here: a missing key means no pin, while "expected_source_revision":
    // null fails the string test and throws.
    if (!params.is_object() || !params.contains("expected_source_revision")) return std::nullopt;
    const nlohmann::json& value = params["expected_source_revision"];
    // The lambda runs only after is_string() has succeeded, because get_ref to a string throws on
    // other JSON types.
    const bool fine = value.is_string() && [&] {
        const auto& text = value.get_ref<const std::string&>();
        return !text.empty() && text.size() <= 2000 &&
               std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 32; });
    }();
    if (!fine) throw ValueError("Provide the exact ephemeral source revision");
    return value.get<std::string>();
}

constexpr const char* WORKBOOK_SOURCE_CHANGED = "Source changed \u2014 Refresh both";

}  // namespace

// Builds the text that decides whether two requests may share one run. The plain json type keeps
// its keys sorted, so {"b":1,"a":2} and {"a":2,"b":1} give the same dump. The store's address, its
// epoch, generations and read revision keep a later request from joining a run over different
// data. Call it with the store's lock held, as admit does, so those values belong to one moment.
std::string sharing_key(const std::string& path, const nlohmann::json& controls, store::Store& store,
                        int64_t selection_generation) {
    nlohmann::json sent = controls.is_object() ? controls : nlohmann::json::object();
    // These two controls only guard admission, and admit has compared them before it asks for a
    // key. Dropping them lets a request that sent the guards share with one that did not; the
    // epoch still enters the key from the store itself.
    sent.erase("expected_dataset");
    sent.erase("expected_database_epoch");
    nlohmann::json key = nlohmann::json::array(
        {path, sent.dump(), std::to_string(reinterpret_cast<std::uintptr_t>(&store)), selection_generation,
         store.database_epoch, store.report_lifecycle_generation(), store.read_revision()});
    // Stakes reports also depend on the recorded-stakes metadata. The flag is set by the path, by
    // grouping on stakes, or by a selector that parses to an actual value; a selector that parses
    // to nothing leaves it unset.
    bool stakes = path == "/api/stakes" || (sent.contains("by") && sent["by"] == "stakes");
    if (!stakes) {
        try {
            stakes = sent.contains("stakes") && stakes_filters::parse_stakes_selector(sent["stakes"]).has_value();
        } catch (const core::ValueError&) {
            // The report itself refuses the selector.
        }
    }
    // A HUD answer is counted under one sample context; a moved one is another answer.
    if (hud_value_request(path, controls)) key.push_back(hud_scope::context_revision(*store.db));
    // Whether this entry and the HUD entry are appended follows from the path and controls already
    // in the key, so a further entry in the same position cannot be read in two ways.
    if (stakes) key.push_back(recorded_stakes::metadata_revision(*store.db));
    return key.dump();
}

namespace {

// One difference is enough, so a selection that returns to the same dataset and store under
// another generation still counts as moved. Callers hold the switch lock, so that the three values
// are read from one selection.
bool admission_moved(RouteApplication& app, const SnapshotAdmission& admission) {
    return app.dataset_generation() != admission.selection_generation || app.dataset() != admission.dataset ||
           &app.store() != admission.store;
}

// The admission fences under switch_lock and the store's lock; returns the
// reader request taken there. A shared route claims its flight there too.
readers::ReportReaderRequest admit(RouteApplication& app, const std::string& path, const nlohmann::json& controls,
                                   SnapshotAdmission& admission,
                                   std::unique_ptr<report_executor::ReportExecution>* shared = nullptr) {
    // Held shared until the reader request has been taken, so several admissions can run side by
    // side while an exclusive holder of the lock has to wait. The dataset, generation and store
    // read below therefore describe the same selection.
    std::shared_lock switch_guard(app.switch_lock());
    if (app.closing()) throw ReportReadError(CLOSING, 503);
    // A restore met here answers 503, as the report was not yet admitted. One that begins while an
    // admitted report waits or runs answers 409 from the later stages.
    if (app.restoring()) throw ReportReadError("A database restore is in progress. Retry the report when it finishes.", 503);
    // These fields are the baseline for admission_moved, which compares them once the wait for a
    // reader is over and again before publication.
    admission.dataset = app.dataset();
    admission.selection_generation = app.dataset_generation();
    admission.controls = controls;
    admission.store = &app.store();
    store::Store& store = *admission.store;
    const Route* route = find_route(path, admission.post);
    // A route's own admit hook replaces the general context check. Without a hook, a POST needs
    // the dataset and epoch when its route is declared Context::Required, and other requests need
    // them when their path is listed as a context report.
    if (route && route->admit) {
        route->admit(app, admission.dataset, store, controls);
    } else if (admission.post ? route && route->context == Context::Required : is_context_report_path(path)) {
        require_context_report(controls, store, admission.dataset);
    }
    if (hud_value_request(path, controls)) hud_pins::require_context(controls, admission.dataset, store.database_epoch);
    // The capture taken at admission is what execute_snapshot_report later hands to the report
    // service, so the support report works from the state at admission.
    if (path == support_routes::REPORT_PATH) admission.support_capture = support_routes::admit(app, controls, admission.dataset);
    // The control is optional at this point. If it is sent, it must name the selected dataset:
    // "demo" sent while "user" is selected is refused before the store is touched.
    if (const auto expected = text_control(controls, "expected_dataset"); expected && *expected != admission.dataset) {
        throw ValueError(OTHER_WINDOW);
    }
    // Taken after the switch lock, and the later stages keep that order; reversing it in one place
    // could deadlock against them. The sharing key and the reader request are both made under this
    // lock, so they describe the same state of the store.
    std::lock_guard store_guard(store.lock);
    store.assert_available();
    if (const auto epoch = text_control(controls, "expected_database_epoch")) store.assert_epoch(epoch);
    // A claim needs a caller that passed a slot, a configured executor and a shareable path.
    // Otherwise the slot stays null, which tells read_snapshot_api to run the report alone.
    if (shared != nullptr && app.report_executor() != nullptr && is_shared_report_path(path)) {
        *shared = app.report_executor()->claim(sharing_key(path, controls, store, admission.selection_generation));
    }
    return store.report_reader_request();
}

}  // namespace

// Separates two failures. Missing or malformed controls raise ValueError: the dataset must be
// "user" or "demo" and the epoch 32 lowercase hex digits. Well-formed controls that name another
// dataset or an older epoch raise a 409, which asks the client to refresh. Controls that are not
// an object have no keys to find and fail the first test.
void require_context_report(const nlohmann::json& controls, store::Store& store, const std::string& dataset) {
    const auto dataset_it = controls.find("expected_dataset");
    const auto epoch_it = controls.find("expected_database_epoch");
    const bool dataset_ok = dataset_it != controls.end() && dataset_it->is_string() &&
                            (*dataset_it == "user" || *dataset_it == "demo");
    if (!dataset_ok || epoch_it == controls.end() || !is_lower_hex(*epoch_it, 32)) {
        throw ValueError("This report requires the selected database and current database epoch");
    }
    if (*dataset_it != dataset || *epoch_it != store.database_epoch) {
        throw ReportReadError("The report belongs to a different database. Refresh before continuing.", 409);
    }
}

void add_opponent_guards(nlohmann::ordered_json& data, const std::vector<opponent_group_consumers::Resolved>& admitted,
                         const nlohmann::json& revision) {
    // Without a union there is nothing to guard: the read revision moves with
    // every write, so holding every report to it would fail any report that
    // runs beside an import.
    if (admitted.empty() || !data.is_object()) return;
    // One entry is written for each admitted union. Keeping them inside the reply lets them travel
    // with the payload of a shared run, so each request that publishes it can repeat the check.
    nlohmann::json guards = nlohmann::json::array();
    for (const auto& resolved : admitted) guards.push_back(resolved->to_json());
    data["_opponent_publication_guards"] = std::move(guards);
    // A route that set its own revision (null: none is compared) keeps it.
    if (!data.contains("_opponent_publication_revision")) data["_opponent_publication_revision"] = revision;
}

// Applies two independent tests. The first holds the answer to one read revision and is skipped
// when the revision is absent or null; the second asks whether each recorded group is still
// current on the store's own connection. A route that set its revision to null thus relies on the
// second test alone.
void check_opponent_guards(store::Store& store, const nlohmann::ordered_json& data) {
    if (!data.is_object()) return;
    const auto revision = data.find("_opponent_publication_revision");
    if (revision != data.end() && !revision->is_null() && *revision != store.read_revision()) {
        throw opponent_group_consumers::OpponentGroupConflict("The captured opponent source changed during publication");
    }
    const auto guards = data.find("_opponent_publication_guards");
    if (guards == data.end() || !guards->is_array()) return;
    for (const auto& guard : *guards) {
        opponent_group_consumers::prior_lines().assert_current(
            *store.db, opponent_group_consumers::ResolvedGroups::from_json(guard));
    }
}

void check_alias_guard(store::Store& store, const nlohmann::ordered_json& data) {
    // Reports write the resolved alias record; nothing else is a guard.
    const auto guard = data.find("_alias_publication_guard");
    if (guard == data.end() || !guard->is_object()) return;
    constexpr const char* CHANGED = "Alias membership or semantics changed while its profile was read; reopen it";
    // Resolving can fail as well as return a different record, and for the reader of the profile
    // both mean the same thing. The handlers therefore turn ValueError and AliasScopeConflict into
    // one conflict with one message; other errors, such as database errors, pass through.
    try {
        const auto current = alias_scope::resolve_alias(*store.db, guard->value("id", nlohmann::json()), "report",
                                                        nullptr, nullptr, guard->value("revision", nlohmann::json()));
        // The whole record is compared, so a change in one field is enough to refuse. Converting
        // the guard to the plain json type first keeps the order of its keys from mattering.
        if (current.alias != nlohmann::json(*guard)) throw alias_scope::AliasScopeConflict(CHANGED);
    } catch (const core::ValueError&) {
        throw alias_scope::AliasScopeConflict(CHANGED);
    } catch (const alias_scope::AliasScopeConflict&) {
        throw alias_scope::AliasScopeConflict(CHANGED);
    }
}

// Records the members of the saved groups a report was computed from, so that
// check_population_guards can compare them at publication. A research comparison builds its guards
// from its own request; the proofs and research routes get a single guard for the group they name.
void add_population_guards(const std::string& path, const nlohmann::json& sent, core::Connection& db,
                           nlohmann::ordered_json& data) {
    if ((path == "/api/statistics/research-comparison" || path == "/api/statistics/research-comparison/hands") &&
        data.is_object()) {
        // Each frozen group side is re-resolved at publication.
        auto guards = research_comparison::population_guards(db, sent);
        if (!guards.empty()) data["_population_publication_guards"] = std::move(guards);
        return;
    }
    // A composed proof carries its alias inside the wrapper, so the keys must be looked up in the
    // inner question and not in the parameters as sent.
    const nlohmann::json params = execution_controls(path, sent);
    // Both alias keys are needed, since a group is frozen only by its id together with a revision.
    // A request that names one of them gets no guard here.
    if ((path != "/api/stat-research/prior-wager-proof" && path != COMPOSED_PROOF && path != "/api/statistics/research" &&
         path != "/api/statistics/research/hands") ||
        !data.is_object() ||
        !params.is_object() ||
        !params.contains("alias_id") || !params.contains("alias_revision")) {
        return;
    }
    const nlohmann::json selector = {
        {"kind", "group"}, {"alias_id", params["alias_id"]}, {"alias_revision", params["alias_revision"]}};
    // The connection passed in is the reader's, so these are the members as the report's own
    // snapshot saw them. The check at publication resolves the same id and revision on the store's
    // connection, and a difference between the two shows a change during the run.
    const auto resolved = alias_scope::resolve_alias(db, params["alias_id"], "report", nullptr, nullptr,
                                                     params["alias_revision"]);
    nlohmann::ordered_json guards = nlohmann::ordered_json::array();
    guards.push_back({{"selector", selector}, {"members", resolved.members}});
    data["_population_publication_guards"] = std::move(guards);
}

// Resolves each recorded selector again and demands the same members. If a guard holds A and B and
// the group now resolves to A, B and C, the answer is refused although its alias id and revision
// are unchanged. An alias whose kind is no longer "group" is refused too.
void check_population_guards(store::Store& store, const nlohmann::ordered_json& data) {
    const auto guards = data.find("_population_publication_guards");
    if (guards == data.end() || !guards->is_array()) return;
    constexpr const char* CHANGED = "A frozen comparison population changed during the read";
    for (const auto& guard : *guards) {
        const nlohmann::json selector = guard.value("selector", nlohmann::ordered_json());
        const nlohmann::json members = guard.value("members", nlohmann::ordered_json());
        // A group that can no longer be resolved at its revision changed too.
        try {
            const auto current = alias_scope::resolve_alias(*store.db, selector.value("alias_id", nlohmann::json()),
                                                            "report", nullptr, nullptr,
                                                            selector.value("alias_revision", nlohmann::json()));
            if (current.alias.value("kind", nlohmann::json()) != "group" || current.members != members) {
                throw alias_scope::ResearchComparisonConflict(CHANGED);
            }
        } catch (const core::ValueError&) {
            throw alias_scope::ResearchComparisonConflict(CHANGED);
        } catch (const alias_scope::AliasScopeConflict&) {
            throw alias_scope::ResearchComparisonConflict(CHANGED);
        }
    }
}

// The publication checks a result's own kind asks for.
static void check_kind_publication(store::Store& store, const nlohmann::ordered_json& data) {
    // A result without a kind has no check of this sort. The sizing check is called whatever the
    // kind is, while the other three are called only for a kind that matches.
    const auto kind = data.find("kind");
    if (kind == data.end()) return;
    if (*kind == response_branch_reports::KIND) response_branch_reports::assert_publication(*store.db, data);
    if (line_tendency_routes::publishes(*kind)) line_tendency_routes::assert_publication(*store.db, data);
    sizing_report_routes::assert_publication(*store.db, data);
    if (*kind == saved_exact_studies::KIND) saved_exact_studies::assert_publication(*store.db, data);
}

// Applies only to replies that execute_snapshot_report stamped or whose route set the key. The
// stamp must equal the store's present revision, and a source_revision in the reply must equal the
// stamp. With a stamp of r2 and a store still at r2, a reply that says it was read at r1 is still
// refused.
void check_group_revision(store::Store& store, const nlohmann::ordered_json& data) {
    const auto pinned = data.find("_group_publication_revision");
    if (pinned == data.end()) return;
    const auto answered = data.find("source_revision");
    if (*pinned != store.read_revision() || (answered != data.end() && *answered != *pinned)) {
        throw spot_comparison::SpotComparisonConflict(
            "The saved-group source changed while it was read; reopen the exact matrix");
    }
}

// Makes the same two comparisons as the saved-group check, under its own key, because a workbook
// run answers with its own conflict type and message.
void check_workbook_revision(store::Store& store, const nlohmann::ordered_json& data) {
    const auto pinned = data.find("_workbook_publication_revision");
    if (pinned == data.end()) return;
    const auto answered = data.find("source_revision");
    if (*pinned != store.read_revision() || (answered != data.end() && *answered != *pinned)) {
        throw research_workbooks::ResearchWorkbookConflict(WORKBOOK_SOURCE_CHANGED);
    }
}

// Takes the reply as mutable because a preview also gets capture_revision, copied from the private
// stamp. It therefore has to run before strip_private_keys, and the revision is handed out only
// after it was found unchanged.
void check_study_revision(store::Store& store, nlohmann::ordered_json& data) {
    const auto pinned = data.find("_study_publication_revision");
    if (pinned == data.end()) return;
    if (*pinned != store.read_revision()) {
        throw statistical_studies::StatisticalStudyConflict("The study source changed while it was read; retry");
    }
    if (data.contains("preview")) data["capture_revision"] = *pinned;
}

// A missing revision is a failure here, whereas the group, workbook and study checks treat a
// missing stamp as nothing to compare. A comparison of this kind is thus never published without
// proof of the revision it was read at.
void check_player_comparison(store::Store& store, const nlohmann::ordered_json& data) {
    if (data.value("kind", nlohmann::ordered_json()) != "player_group_comparison") return;
    const auto revision = data.find("_comparison_publication_revision");
    if (revision == data.end() || *revision != store.read_revision()) {
        throw profile_comparison::PlayerComparisonConflict(
            "The comparison database changed while it was running; refresh both sides");
    }
    // An unchanged revision is not taken as enough: the group is resolved again from the id and
    // revision in the reply, and its members must equal the saved_members the reply reports.
    const nlohmann::json group = data.value("group", nlohmann::ordered_json::object());
    alias_scope::ResolvedAlias current;
    try {
        current = alias_scope::resolve_alias(*store.db, group.value("alias_id", nlohmann::json()), "report", nullptr,
                                             nullptr, group.value("alias_revision", nlohmann::json()));
    } catch (const core::ValueError&) {
        throw profile_comparison::PlayerComparisonConflict("The frozen comparison group changed or was removed; reopen it");
    } catch (const alias_scope::AliasScopeConflict&) {
        throw profile_comparison::PlayerComparisonConflict("The frozen comparison group changed or was removed; reopen it");
    }
    if (current.alias.value("kind", nlohmann::json()) != "group" ||
        current.members != group.value("saved_members", nlohmann::json())) {
        throw profile_comparison::PlayerComparisonConflict("The frozen comparison group changed; reopen it");
    }
}

// Run this after the publication checks, which read these keys and mostly treat a missing one as
// nothing to check; stripping earlier would silently turn them off. Erasing a key that is not
// there does nothing.
void strip_private_keys(nlohmann::ordered_json& data) {
    if (!data.is_object()) return;
    for (auto key : PRIVATE_PUBLICATION_KEYS) data.erase(std::string(key));
}

// Runs the stages in order and chooses between running alone and sharing. In both cases the final
// checks use this request's own admission, so a follower whose database selection moved is refused
// even if the leader's answer was accepted.
ApiReply read_snapshot_api(RouteApplication& app, const std::string& path, const nlohmann::json& params,
                           bool post) {
    // A hint to batch writers only: a switch meanwhile leaves it on the other store.
    database::Database::ReadInFlight flight(app.store());
    SnapshotAdmission admission;
    admission.post = post;
    std::unique_ptr<report_executor::ReportExecution> shared;
    const auto request = admit(app, path, params, admission, &shared);
    if (!shared) {
        auto execution = execute_snapshot_report(app, path, params, admission, request);
        return publish_snapshot_report(app, std::move(execution.reply), *execution.lease, admission);
    }
    // Identical requests wait for the leader's run; each publishes its own
    // copy through its own re-checks.
    report_executor::ReportExecution::Work work;
    // Only the leader fills in the work; a follower passes an empty function and receives the
    // leader's payload. The lambda borrows this call's locals by reference, so it must not be
    // invoked after this function returns.
    if (shared->leader()) {
        work = [&](report_executor::ReportExecution& execution) {
            auto ran = execute_snapshot_report(app, path, params, admission, request, &execution);
            return report_executor::ReportPayload{std::move(ran.reply.data), ran.reply.status, ran.reply.download};
        };
    }
    auto outcome = shared->run(work);
    return publish_snapshot_report(app, ApiReply{std::move(outcome.data), outcome.status, outcome.download},
                                   *outcome.publication, admission);
}

// Waits for a reader slot, repeats the admission checks, opens the reader and runs the route on
// it. Cleanup changes hands on the way: until the reader is open a failure closes the reservation,
// and from then on it closes the lease.
SnapshotExecution execute_snapshot_report(RouteApplication& app, const std::string& path,
                                          const nlohmann::json& params, const SnapshotAdmission& admission,
                                          const readers::ReportReaderRequest& request,
                                          report_executor::ReportExecution* sharing) {
    store::Store& store = *admission.store;
    // Pins are parsed before the wait, so a malformed one is refused without taking up a reader
    // slot.
    const std::optional<std::string> group_pin = group_source_pin(path, params);
    const bool spot_group = spot_group_source(path, params);
    // The run is held to one revision even when no pin was sent. The pin only decides whether that
    // revision must also equal one the client already knows.
    const bool workbook_run = admission.post && research_workbook_routes::is_source_pinned(path);
    const std::optional<std::string> workbook_pin =
        workbook_run ? workbook_source_pin(params) : std::optional<std::string>();
    // The wait for a slot holds no lock.
    auto reservation = store.reserve_report_reader(request);
    std::shared_ptr<readers::ReportReader> lease;
    std::string source_revision;
    try {
        // The wait above may have been long, so the locks are taken afresh and the facts that
        // admission established are tested again before a reader is opened.
        std::shared_lock switch_guard(app.switch_lock());
        if (app.closing()) throw ReportReadError(CLOSING, 503);
        if (app.restoring()) {
            throw ReportReadError("A database restore started while this report was waiting. Refresh when it finishes.",
                                  409);
        }
        if (admission_moved(app, admission)) {
            throw ReportReadError(
                "The active database changed while this report was waiting. Refresh before continuing.", 409);
        }
        std::lock_guard store_guard(store.lock);
        reservation->check();
        // admission_moved compares the store's address and cannot notice that the same store
        // object now holds another database. The epoch and lifecycle generation recorded in the
        // reader request cover that case.
        if (request.database_epoch() != store.database_epoch ||
            request.lifecycle_generation() != store.report_lifecycle_generation()) {
            throw ReportReadError("The hand database was restored or replaced. Refresh before retrying.", 409);
        }
        // This is the reference for the rest of the run: the request's pins are compared with it,
        // the report service receives it, and it is stamped into the reply for publication.
        source_revision = store.read_revision();
        // A line tendency question names its source as null until its
        // summary was captured; a sizing report answers a stale pin itself.
        // The details and responses pin the source of their captured question.
        const nlohmann::json pinned = line_tendency_routes::source_controls(path, params);
        // Lifts only the comparison with the client's pin just below. A tendency question whose
        // pin is null or absent, or a sizing report, still goes through the revision check after
        // the reader opens and is still stamped for publication.
        const bool unpinned = (line_tendency_routes::is_tendency_path(path) && pinned.is_object() &&
                               pinned.value("expected_source_revision", nlohmann::json()).is_null()) ||
                              sizing_report_routes::is_sizing_path(path);
        if (spot_group && !unpinned && pinned.contains("expected_source_revision") &&
            pinned["expected_source_revision"] != source_revision) {
            throw spot_comparison::SpotComparisonConflict("The saved-group source changed; reopen the exact matrix");
        }
        if (group_pin && *group_pin != source_revision) {
            throw core::ConflictError("The saved-group source changed; reopen the exact matrix");
        }
        if (workbook_pin && *workbook_pin != source_revision) {
            throw research_workbooks::ResearchWorkbookConflict(WORKBOOK_SOURCE_CHANGED);
        }
        lease = store.open_report_reader(reservation);
        // The revision was read before the reader opened, so a change in between would leave the
        // reader on a state that source_revision does not name. This branch and the three after it
        // close the lease by hand, because the handler below closes only the reservation. Reports
        // outside these four groups are not held to the revision here.
        if (spot_group && store.read_revision() != source_revision) {
            lease->close();
            throw spot_comparison::SpotComparisonConflict(
                "The saved-group source changed during admission; reopen its matrix");
        }
        if (group_pin && store.read_revision() != source_revision) {
            lease->close();
            throw core::ConflictError("The saved-group source changed during admission; reopen its matrix");
        }
        if (workbook_run && store.read_revision() != source_revision) {
            lease->close();
            throw research_workbooks::ResearchWorkbookConflict(WORKBOOK_SOURCE_CHANGED);
        }
        if (study_read(path) && store.read_revision() != source_revision) {
            lease->close();
            throw statistical_studies::StatisticalStudyConflict(
                "The study source changed during admission; retry its preview");
        }
    } catch (...) {
        reservation->close();
        throw;
    }
    reservation->close();

    SnapshotExecution execution;
    try {
        lease->check();
        // Gives the shared run this reader's deadline and lease. The pointer is null when the
        // request runs alone.
        if (sharing != nullptr) sharing->admitted(lease->deadline(), lease);
        try {
            // The check callback can hold a plain pointer because the lease outlives the report
            // service, which is confined to this block. Reads go through the lease's connection
            // and not through the store's.
            report_service::ReportService reports(
                *lease->db(), {.path = store.path,
                               .check = [raw = lease.get()] { raw->check(); },
                               .dataset = admission.dataset,
                               .require_hud_manifest = true,
                               .support_capture = admission.support_capture,
                               .source_revision = source_revision});
            RouteCall call{app, path, params, admission.dataset, nullptr, &reports, &store};
            // The request's collector of admitted opponent-group unions.
            opponent_group_consumers::publication([&](std::vector<opponent_group_consumers::Resolved>& admitted) {
                // The route runs first, since the guards are written into the reply it produces
                // and the list of admitted unions is filled while it runs. The list belongs to
                // this callback, so it has to be turned into guards before the callback ends.
                execution.reply = admission.post ? write_api(call) : read_api(call);
                add_opponent_guards(execution.reply.data, admitted, source_revision);
                add_population_guards(path, params, *lease->db(), execution.reply.data);
                // The stamp is the revision from admission, not the present one. If the report was
                // admitted at r1 and a write moved the store to r2 during the run,
                // check_group_revision sees the difference and refuses the answer.
                if (spot_group && execution.reply.data.is_object()) {
                    execution.reply.data["_group_publication_revision"] = source_revision;
                }
                if (workbook_run && execution.reply.data.is_object()) {
                    execution.reply.data["_workbook_publication_revision"] = source_revision;
                }
                if (study_read(path) && execution.reply.data.is_object()) {
                    execution.reply.data["_study_publication_revision"] = source_revision;
                }
                // The comparison is published only at the revision it was admitted at.
                if (execution.reply.data.is_object() &&
                    execution.reply.data.contains("_comparison_publication_revision")) {
                    // Only a reply whose route already placed the key is touched, and the route's
                    // value is replaced, so the comparison is measured from admission.
                    execution.reply.data["_comparison_publication_revision"] = source_revision;
                }
            });
        } catch (const core::SqliteError&) {
            // An interrupted, expired or cancelled report answers its own error.
            lease->check();
            // Reached only when the lease is still good, which means the database error was a real
            // one and must not be hidden.
            throw;
        }
        // Catches a cancellation or expiry that came after the last check made while the route
        // ran, so a late result is not handed on.
        lease->check();
    } catch (...) {
        lease->close();
        throw;
    }
    // The reader is closed before the result is returned, so it is not kept open while publication
    // waits for its locks. The object itself stays alive because publication still asks it which
    // database it belonged to.
    lease->close();
    execution.lease = std::move(lease);
    return execution;
}

// Both locks are held from the checks through to the return, so a fact tested early still stands
// when the last one is tested. The reply is taken by value because it is edited on the way out:
// private keys go and the database epoch is added.
ApiReply publish_snapshot_report(RouteApplication& app, ApiReply reply, readers::ReportReader& lease,
                                 const SnapshotAdmission& admission) {
    std::shared_lock switch_guard(app.switch_lock());
    if (app.closing()) throw ReportReadError(CLOSING, 503);
    if (app.restoring()) {
        throw ReportReadError("A database restore started while this report was running. Refresh when it finishes.",
                              409);
    }
    if (admission_moved(app, admission)) {
        throw ReportReadError("The active database changed while this report was running. Refresh before continuing.",
                              409);
    }
    std::lock_guard store_guard(admission.store->lock);
    // Comes before the test for an object, so an answer of another JSON type, which can carry no
    // private keys, is still refused when its reader no longer matches the store.
    admission.store->assert_report_current(lease);
    if (!reply.data.is_object()) return reply;
    alias_routes::check_metadata_revision(*admission.store, reply.data);
    check_alias_guard(*admission.store, reply.data);
    check_opponent_guards(*admission.store, reply.data);
    check_kind_publication(*admission.store, reply.data);
    check_population_guards(*admission.store, reply.data);
    check_group_revision(*admission.store, reply.data);
    check_workbook_revision(*admission.store, reply.data);
    check_player_comparison(*admission.store, reply.data);
    check_study_revision(*admission.store, reply.data);
    hud_values::check_publication(*admission.store, reply.data, admission.controls, admission.dataset);
    check_condition_pins(*admission.store, reply.data);
    check_note_sources(*admission.store, reply.data);
    check_causal_pins(*admission.store, reply.data);
    // Placed after the checks so that a preview is issued only for an answer that passed them.
    support_routes::issue_preview(app, reply.data, *admission.store, admission.dataset,
                                  admission.selection_generation);
    // Must be read before the private keys are stripped. An answer carrying this mark is returned
    // without the added database_epoch.
    const bool exact_note_query = reply.data.contains("_note_query_exact");
    strip_private_keys(reply.data);
    if (!exact_note_query) reply.data["database_epoch"] = lease.database_epoch();
    return reply;
}

// Collects the pins found at whatever depth in the reply and compares them as sets with the one
// current value. Two different pins fail even if one is current: {4, 5} is not {4}. A reply
// without pins skips the comparison, but the depth conditions are checked in either case.
void check_condition_pins(store::Store& store, const nlohmann::ordered_json& data) {
    using ordered = nlohmann::ordered_json;
    std::set<int64_t> revisions;
    std::set<std::string> generations;
    core::walk_json(data, [&](const ordered& value, std::size_t, const std::string*) {
        if (!value.is_object()) return true;
        if (const auto sizing = value.find("analysis_sizing_context"); sizing != value.end()) {
            const ordered* revision = sizing->is_object() && sizing->contains("stakes_revision")
                                          ? &(*sizing)["stakes_revision"]
                                          : nullptr;
            // The upper bound is 2^53 - 1, up to which a double holds integers exactly. Unsigned
            // values are tested as unsigned, because a huge one read as int64_t could turn
            // negative; within the bound the conversion to int64_t below loses nothing.
            const bool exact = revision != nullptr && revision->is_number_integer() &&
                               (revision->is_number_unsigned() ? revision->get<uint64_t>() <= 9007199254740991u
                                                               : revision->get<int64_t>() >= 0 &&
                                                                     revision->get<int64_t>() <= 9007199254740991);
            if (!exact) throw ReportReadError("Sizing publication requires an exact recorded-stakes revision.", 409);
            revisions.insert(revision->get<int64_t>());
        }
        for (const char* key : {"analysis_holding_context", "root_holding_context", "_note_holding_context"}) {
            const auto holding = value.find(key);
            if (holding == value.end()) continue;
            const ordered* pin = holding->is_object() && holding->contains("projection_generation")
                                     ? &(*holding)["projection_generation"]
                                     : nullptr;
            const std::string text = pin != nullptr && pin->is_string() ? pin->get<std::string>() : std::string();
            // The generation is text holding a positive decimal number without leading zeros: "12"
            // passes, while "0", "012" and "" fail. That leaves one spelling for each number, so
            // comparing the text is the same as comparing the numbers.
            const bool exact = !text.empty() && text[0] != '0' &&
                               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!exact) throw ReportReadError("Holding publication requires an exact card-projection generation.", 409);
            generations.insert(text);
        }
        return true;
    });
    core::Connection& db = *store.db;
    if (!revisions.empty() && revisions != std::set<int64_t>{recorded_stakes::metadata_revision(db)}) {
        throw ReportReadError("Recorded stakes changed while the sizing report was running; refresh its question.", 409);
    }
    // The schema test comes first and short-circuits, so the generation is not queried while the
    // projection's schema is not ready. A pinned answer is refused in that case.
    if (!generations.empty() && (!stat_research_projection::schema_ready(db) ||
                                 generations != std::set<std::string>{stat_research_projection::generation(db)})) {
        throw ReportReadError("Before-action card evidence changed while the report was running; refresh its question.",
                              409);
    }
    analysis_depth_conditions::assert_publication(db, data);
}

void check_note_sources(store::Store& store, const nlohmann::ordered_json& data) {
    const auto holding = data.find("_note_holding_context");
    const auto depth = data.find("_note_root_depth_source_revision");
    if (holding == data.end() && depth == data.end()) return;
    const std::string current = store.read_revision();
    if (holding != data.end()) {
        // A holding context that is not an object yields end(), the same result as a missing
        // source_revision, so both are refused by the test below.
        const auto revision = holding->is_object() ? holding->find("source_revision") : holding->end();
        if (revision == holding->end() || !revision->is_string() || *revision != current) {
            throw ReportReadError("The source hand changed while its holding note was being checked; reopen the attachment.",
                                  409);
        }
    }
    // A value that is not a string never equals the revision text, so a malformed depth source is
    // refused along with an outdated one.
    if (depth != data.end() && *depth != current) {
        throw ReportReadError("The original note source changed before publication; refresh its exact question.", 409);
    }
}

// The reply names the projection generations its proofs rest on, and exactly the current one is
// accepted. Naming a second generation fails even when the current one is among them; naming none
// means there is nothing to check.
void check_causal_pins(store::Store& store, const nlohmann::ordered_json& data) {
    const std::set<std::string> named = prior_wager_proof::publication_generations(data);
    if (named.empty()) return;
    core::Connection& db = *store.db;
    bool same = false;
    try {
        // The capability test short-circuits, so the generation is read only where the projection
        // can be used. If storage damage is reported, the flag keeps its initial false and the
        // answer is refused.
        same = causal_wager_projection::capability(db) &&
               named == std::set<std::string>{causal_wager_projection::generation(db)};
    } catch (const causal_wager_projection::StorageDamaged&) {
        // Storage damaged since admission cannot hold the pinned generation.
    }
    if (!same) {
        throw ReportReadError("Causal wager authority changed while the report was running; refresh its question.", 409);
    }
}

}  // namespace qm::server
