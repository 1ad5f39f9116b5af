/*
 * Answers API requests by looking up one table row by path and method and running its handler on
 * the road that the row names. get_api and post_api are the way in: both first hand certain path
 * families to their own modules. After that, GETs run directly, on a snapshot or through
 * store_road, and POSTs go to a snapshot or to the write road. Each road checks the request's
 * context and prepares a RouteCall before it calls read_api or write_api. A handler must therefore
 * suit its row's road: store_road supplies a store but no report service, and the direct road
 * supplies neither. Where both locks are needed, the switch lock is taken before the store lock.
 */
#include "quill_mark/service/server_routes.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_opponent_group_proof.hpp"
#include "quill_mark/research/research_routes.hpp"
#include "quill_mark/research/response_branch_reports.hpp"
#include "quill_mark/research/response_episode_reports.hpp"
#include "quill_mark/research/spot_comparison_report.hpp"
#include "quill_mark/research/research_comparison.hpp"
#include "quill_mark/store/prior_wager_reports.hpp"
#include "quill_mark/store/research_sample_reports.hpp"
#include "quill_mark/research/profile_research.hpp"
#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/research/recorded_contexts.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/service/alias_routes.hpp"
#include "quill_mark/service/demo.hpp"
#include "quill_mark/service/hand_archive_routes.hpp"
#include "quill_mark/service/hud_breakdown_routes.hpp"
#include "quill_mark/service/response_episode_routes.hpp"
#include "quill_mark/service/hud_routes.hpp"
#include "quill_mark/service/line_explorer_routes.hpp"
#include "quill_mark/service/line_tendency_routes.hpp"
#include "quill_mark/service/sizing_report_routes.hpp"
#include "quill_mark/service/support_routes.hpp"
#include "quill_mark/service/manual_import_routes.hpp"
#include "quill_mark/service/note_library_routes.hpp"
#include "quill_mark/service/ownership_routes.hpp"
#include "quill_mark/service/player_comparison_routes.hpp"
#include "quill_mark/service/recovery_routes.hpp"
#include "quill_mark/service/report_library_routes.hpp"
#include "quill_mark/service/research_workbook_routes.hpp"
#include "quill_mark/service/statistical_study_routes.hpp"
#include "quill_mark/service/sizing_routes.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/service/server_writes.hpp"
#include "quill_mark/service/watch_routes.hpp"
#include "quill_mark/spots/spot_analysis.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/storage/import/import_hud.hpp"

namespace qm::server {

using core::ValueError;
using nlohmann::json;

namespace {

// The research report and its sample pages: POST bodies are holding questions.
constexpr std::string_view RESEARCH_PATHS[] = {"/api/statistics/research", "/api/statistics/research/hands"};
// Kept out of RESEARCH_PATHS because post_api treats the two differently. A research body with a
// profile_selection is validated there, while a spot comparison with one goes on to the snapshot
// road without that step.
constexpr std::string_view SPOT_COMPARISON_PATH = "/api/statistics/spot-comparison";

// Its row is on the direct road, where get_api passes no store and a blank dataset name, so only
// call.app may be used here.
ApiReply status(RouteCall& call) { return {call.app.status()}; }

// Reads nothing from the store, and its row is not store-fenced, so store_road answers it without
// calling assert_available. It still waits for the store lock like the other store reads, and its
// reply gets the database epoch added.
ApiReply variants(RouteCall&) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["variants"] = variants::canonical_variant_list_in_order();
    return {std::move(reply)};
}

// Only the type of the name is checked here. A text other than the two expected names goes on to
// set_dataset, which has to deal with it.
ApiReply switch_dataset(RouteCall& call) {
    const auto it = call.params.find("dataset");
    if (it == call.params.end() || !it->is_string()) throw ValueError("Choose user or demo dataset");
    call.app.set_dataset(it->get<std::string>());
    // The status is read after the switch, so the reply describes the dataset just chosen and not
    // the one the request arrived under.
    return {call.app.status()};
}

ApiReply hand_list(RouteCall& call) { return {call.reports->list_hands(call.params)}; }

// Handler and service names cross here: this one serves "/api/stats/hands" through drilldown,
// while the service's statistic_hands is called by statistic_samples for "/api/statistics/hands".
ApiReply statistic_hands(RouteCall& call) { return {call.reports->drilldown(call.params)}; }

ApiReply dashboard(RouteCall& call) { return {call.reports->dashboard(call.params)}; }

// A plain json object keeps its keys sorted by name, so the record is rebuilt as ordered json to
// give its members the result order.
ApiReply statistic(RouteCall& call) {
    return {statistic_evaluation::in_result_order(call.reports->statistic(call.params))};
}

// Only the elements of "statistics" are put in result order. The other members of the batch are
// copied in the sorted order in which plain json holds them.
ApiReply statistic_batch(RouteCall& call) {
    return {with_ordered_elements(call.reports->statistic_batch(call.params), "statistics",
                                  statistic_evaluation::in_result_order)};
}

ApiReply statistic_samples(RouteCall& call) { return {call.reports->statistic_hands(call.params)}; }

ApiReply filtered_hands(RouteCall& call) { return {call.reports->filtered_hands(call.params)}; }

ApiReply results(RouteCall& call) { return {call.reports->results(call.params)}; }

ApiReply results_hands(RouteCall& call) { return {call.reports->results_hands(call.params)}; }

ApiReply stakes_inventory(RouteCall& call) { return {call.reports->stakes_inventory(call.params)}; }

ApiReply sessions(RouteCall& call) { return {call.reports->sessions(call.params)}; }

ApiReply session_hands(RouteCall& call) { return {call.reports->session_hands(call.params)}; }

// Works on call.store under the store lock that store_road holds, not on a snapshot, so
// call.reports must not be used here.
ApiReply player_note(RouteCall& call) { return {call.store->get_player_note(call.params)}; }

ApiReply save_player_note(RouteCall& call) { return {call.store->save_player_note(call.params)}; }
ApiReply results_series(RouteCall& call) { return {call.reports->results_series(call.params)}; }

ApiReply results_series_hands(RouteCall& call) { return {call.reports->results_series_hands(call.params)}; }

ApiReply player_overview(RouteCall& call) { return {call.reports->player_overview(call.params)}; }

ApiReply alias_overview(RouteCall& call) { return {call.reports->alias_overview(call.params)}; }

ApiReply support_report(RouteCall& call) { return support_routes::support_report(call); }

// The hand row id in the last path segment, read as a decimal integer.
int64_t hand_row_id(std::string_view path) {
    // When the path has no slash, rfind returns npos and adding one wraps to 0, so the whole text
    // is taken as the segment. "/api/hands/42" gives "42", and "/api/hands/" gives an empty
    // segment that is refused below.
    const std::string_view segment = path.substr(path.rfind('/') + 1);
    int64_t id = 0;
    // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over by hand:
    // "+42" reads as 42.
    const char* first = segment.data() + (segment.starts_with('+') ? 1 : 0);
    const char* last = segment.data() + segment.size();
    const auto [end, error] = std::from_chars(first, last, id);
    // All three tests are needed to accept whole numbers only. "12a" parses as 12 but stops before
    // the end, a number beyond 64 bits sets the error, and a lone "+" leaves no digits. The
    // message quotes the whole segment, plus sign included.
    if (error != std::errc() || end != last || first == last) {
        throw ValueError("invalid literal for int() with base 10: " + core::quote_text(segment));
    }
    return id;
}

// Two refusals are possible and they differ: a malformed id throws from hand_row_id, while a
// well-formed id without a hand gets the 404 reply below.
ApiReply hand_detail(RouteCall& call) {
    nlohmann::ordered_json detail = call.reports->hand(hand_row_id(call.path));
    // A null record is how the report service says that no such hand exists. Without this test the
    // client would receive a bare null with the normal status.
    if (detail.is_null()) return {json{{"error", "Hand not found"}}, 404};
    return {std::move(detail)};
}

// Separates what the client left out from what it sent as null before the store sees the values,
// because the call at the end turns a missing digest into null.
ApiReply save_note(RouteCall& call) {
    const json& body = call.params;
    const auto version = body.find("version");
    // The version must be present, so a note cannot be saved without saying which version it
    // replaces. Only absence and null are caught here; the value itself goes to the store
    // unexamined, whatever its type or sign.
    if (version == body.end() || version->is_null()) {
        throw ValueError("Hand note version must be a nonnegative safe integer");
    }
    const auto digest = body.find("expected_hand_digest");
    // Leaving the digest out is allowed and means no digest was given. An explicit null is
    // refused, because the store would get the same null for both and could not tell them apart.
    if (digest != body.end() && digest->is_null()) {
        throw ValueError("Expected hand digest must be a lowercase SHA-256 digest");
    }
    // A missing note or tag list is replaced by a default instead of being reported as missing, so
    // the store cannot tell an omitted field from one the client sent with that default. A client
    // that wants to change only the tags must send the current note too.
    return {call.store->save_note(hand_row_id(call.path), body.contains("note") ? body["note"] : json(""),
                                  body.contains("tags") ? body["tags"] : json::array(), *version,
                                  digest == body.end() ? json(nullptr) : *digest)};
}

// ---- Intake --------------------------------------------------------------------

constexpr size_t FILENAME_CHARACTERS = 1000;
// This is 2^53 - 1, the largest integer up to which a double, and so a JavaScript number, holds
// every integer exactly. A larger id could come back from a browser client changed.
constexpr int64_t SAFE_INTEGER_MAX = 9007199254740991;

// A closed list of names: a misspelt field is refused instead of silently ignored. No field is
// required here; the presence of the text is checked in import_history. The two expected_ members
// are let through although import_history does not read them.
void import_fields(const json& body) {
    static const std::set<std::string, std::less<>> allowed{"text",       "filename",         "selection",
                                                            "hud_source", "expected_dataset", "expected_database_epoch"};
    for (const auto& item : body.items())
        if (!allowed.count(item.key())) throw ValueError("Unknown import request fields");
    // The normalized ticket is dropped, so this call matters only for the exception it can throw.
    // import_history later passes the member to the store as it was sent.
    if (const auto it = body.find("hud_source"); it != body.end()) import_hud::normalize_ticket(*it);
}

// The first `count` characters of UTF-8 text.
std::string first_characters(const std::string& text, size_t count) {
    // Moves over whole UTF-8 sequences, so the cut cannot fall inside a character. With count 2,
    // "é7x" moves 2 bytes and then 1, giving "é7". The max keeps the position moving by at least
    // one byte should a sequence length of 0 be reported.
    size_t pos = 0;
    for (size_t n = 0; n < count && pos < text.size(); ++n)
        pos += std::max<size_t>(1, core::utf8_sequence_length(text, pos));
    // A sequence that claims more bytes than the text has left can push pos past the end. substr
    // clips its length, so the rest of the text is returned.
    return text.substr(0, pos);
}

// Makes an absent member and an explicit null look the same to the callee. It returns a copy, so
// the result does not depend on the lifetime of the body.
json member_or_null(const json& body, const char* key) {
    const auto it = body.find(key);
    return it == body.end() ? json(nullptr) : *it;
}

ApiReply import_history(RouteCall& call) {
    // Any string passes this test, even one without content; what the text holds is for
    // import_text to judge.
    const auto text = call.params.find("text");
    if (text == call.params.end() || !text->is_string()) throw ValueError("Provide hand-history text");
    std::string filename = "pasted history";
    // A filename of another type is not refused but turned into its JSON text, so 12 becomes "12"
    // and null becomes "null". The default name applies only when the member is absent. The limit
    // counts characters, not bytes.
    if (const auto it = call.params.find("filename"); it != call.params.end()) {
        filename = first_characters(it->is_string() ? it->get<std::string>() : it->dump(), FILENAME_CHARACTERS);
    }
    // The history text is handed over by reference into the request body, which avoids copying
    // what may be a large import. A missing selection or HUD source arrives as null.
    const auto result =
        call.store->import_text(text->get_ref<const std::string&>(), filename, false, nullptr,
                                member_or_null(call.params, "selection"), member_or_null(call.params, "hud_source"));
    return {result.to_json()};
}

// Demands all four members and no others. The checks after the key test depend on it, and retry in
// turn reads its members without testing them again.
void retry_fields(const json& body) {
    static const std::set<std::string, std::less<>> exact{"job_id", "retry_token", "expected_dataset",
                                                          "expected_database_epoch"};
    // Object keys are unique, so an equal count together with every key being in the set proves
    // that the two sets are the same. With four members of which one is misspelt, the count passes
    // and the loop turns the result false.
    bool all = body.size() == exact.size();
    for (const auto& item : body.items()) all = all && exact.count(item.key());
    if (!all) throw ValueError("Retry requires exactly job_id, retry_token, expected_dataset and expected_database_epoch");
    // Indexing a const json object with a missing key is undefined behaviour, so this line and
    // those below are valid only because the key check above has already thrown for incomplete
    // bodies.
    const json& job = body["job_id"];
    // Parsed nonnegative integers are stored as unsigned, and reading a huge one as int64_t could
    // wrap it to a negative number, so each kind is compared in its own type. A value such as 5.0
    // is a float and fails at once.
    const bool job_ok = job.is_number_integer() && (job.is_number_unsigned() ? job.get<uint64_t>() <= SAFE_INTEGER_MAX
                                                                            : job.get<int64_t>() >= 1 &&
                                                                                  job.get<int64_t>() <= SAFE_INTEGER_MAX);
    // The unsigned branch above has no lower bound, so 0 passes it and has to be refused
    // separately. The accepted range is 1 to SAFE_INTEGER_MAX.
    if (!job_ok || job == 0) throw ValueError("Choose a valid import job ID");
    // Only the shape is tested, 64 lowercase hex digits. Whether the token belongs to the job is
    // left to the store's retry_import.
    if (!is_lower_hex(body["retry_token"], 64)) throw ValueError("Provide the current retry token");
    // Accepts either known dataset name; it does not compare the name with the dataset that is
    // active now.
    if (body["expected_dataset"] != "user" && body["expected_dataset"] != "demo") {
        throw ValueError("Retry requires the current database selection");
    }
    if (!is_lower_hex(body["expected_database_epoch"], 32)) throw ValueError("Retry requires the current database epoch");
}

// Both get calls would throw a json type error on a wrong member type, so this handler relies on
// retry_fields, named in its row, having passed the body first.
ApiReply retry(RouteCall& call) {
    nlohmann::ordered_json result =
        call.store->retry_import(call.params["job_id"].get<int64_t>(), call.params["retry_token"].get<std::string>())
            .to_json();
    // Added after the store's own members. Ordered json appends new keys, so the dataset comes
    // last in the reply.
    result["dataset"] = call.dataset;
    return {result};
}

// Writes to the demo store by name, not to call.store, which may be the user's database. That
// keeps the demo hands out of the user's data whichever dataset is active.
ApiReply load_demo(RouteCall& call) {
    nlohmann::ordered_json result =
        call.app.store_for("demo").import_text(demo::demo_import_text(), demo::DEMO_FILENAME).to_json();
    // Switching comes after the import, so an import that throws leaves the user on the dataset
    // they were using.
    call.app.set_dataset("demo");
    result["dataset"] = "demo";
    result["synthetic"] = true;
    return {result};
}

// ---- Statistic definitions --------------------------------------------------

ApiReply definitions(RouteCall& call) {
    return {json{{"definitions", call.store->definitions()}, {"statistic_expressions_version", 2}}};
}

ApiReply save_definition(RouteCall& call) { return {json{{"definition", call.store->save_definition(call.params)}}}; }

// Exactly the revision and its database context; the context is a HUD pin.
void admit_definition_revision(RouteApplication& app, const std::string& dataset, store::Store& store,
                               const json& params) {
    static const std::set<std::string, std::less<>> exact{"id", "version", "expected_dataset",
                                                          "expected_database_epoch"};
    // The object test comes first because an array of four elements would also have the right
    // size. As in retry_fields, equal size and known keys together mean exactly these four
    // members.
    bool all = params.is_object() && params.size() == exact.size();
    for (const auto& item : params.items()) all = all && exact.count(item.key());
    if (!all) throw ValueError("Choose an exact statistic id, version and database context");
    // Comes before the restore test, so a request with a wrong context meets that check first even
    // while a restore is running. store_road calls this function before it takes the store lock.
    hud_pins::require_context(params, dataset, store.database_epoch);
    if (app.restoring()) {
        throw hud_pins::HudManifestConflict(
            "The database is being restored. Reopen the statistic version chooser when it finishes.");
    }
}

// The hash lets the client tell whether a definition it holds still has the same content as the
// stored revision.
ApiReply definition_revision(RouteCall& call) {
    json definition = call.store->definition_revision(call.params);
    // The hash must be taken before the reply is built, because building the reply moves the
    // definition away.
    const std::string hash = hud_manifest::canonical_hash(definition);
    return {json{{"definition", std::move(definition)},
                 {"definition_hash", hash},
                 {"stat_versions_version", 1},
                 {"dataset", call.dataset}}};
}

ApiReply expression_leaf(RouteCall& call) { return {call.store->expression_leaf_metadata(call.params, call.dataset)}; }

// ---- HUD profiles and saved aliases ----------------------------------------

ApiReply profile_packet(RouteCall& call) { return {call.store->profile_packet()}; }

ApiReply save_profile(RouteCall& call) { return {call.store->profile_answer(call.store->save_profile(call.params))}; }

// The delete routes pass their one control only when the body has it.
ApiReply delete_preference(RouteCall& call, const char* kind, const char* control) {
    // Only the named control and the id are passed on; other members of the body do not reach the
    // store. A control sent as null is still forwarded as null, which the store can tell apart
    // from an absent one.
    json controls = json::object();
    if (call.params.contains(control)) controls[control] = call.params[control];
    // A missing id becomes null instead of throwing here, so the store decides how to refuse it.
    return {call.store->delete_preference(kind, call.params.value("id", json()), controls)};
}

// Profiles are guarded by a content hash and aliases by a revision, so the two delete routes
// differ only in the preference kind and in the name of the control they forward.
ApiReply delete_profile(RouteCall& call) { return delete_preference(call, "hud_profiles", "expected_profile_hash"); }

ApiReply save_alias(RouteCall& call) { return {json{{"alias", call.store->save_alias(call.params)}}}; }

ApiReply delete_alias(RouteCall& call) { return delete_preference(call, "player_aliases", "expected_revision"); }

// Serves the POST form of its path on a snapshot. The GET form has the same path but its own row,
// and runs store_prior_wager_proof on the store's connection.
ApiReply prior_wager_proof(RouteCall& call) { return {prior_wager_reports::proof(*call.reports, call.params)}; }

// The store side road: the store's own form on its shared connection.
ApiReply store_prior_wager_proof(RouteCall& call) {
    return {call.store->prior_wager_proof(call.params, call.dataset)};
}

ApiReply prior_wager_status(RouteCall& call) { return {prior_wager_reports::status(*call.reports, call.params)}; }

// The status of held group captures. It proves alias freshness only, so its
// publication re-check is not tied to the source read revision.
ApiReply opponent_group_status(RouteCall& call) {
    report_service::ReportService& reports = *call.reports;
    json data = prior_opponent_group_proof::status(reports.db(), reports.dataset(), call.params);
    // Set after status has returned, so it also replaces a revision which that call may have put
    // into the record.
    data["_opponent_publication_revision"] = nullptr;
    return {std::move(data)};
}

// The proof's inner question is what the context checks hold.
void admit_opponent_group_proof(RouteApplication&, const std::string& dataset, store::Store& store,
                                const json& params) {
    // Only the question half of the parsed request is needed for admission. Parsing comes first,
    // so a malformed body is refused before its context is looked at.
    const json question = prior_opponent_group_proof::request(params).first;
    require_context_report(question, store, dataset);
    // A question with HUD scope must pass this second context check as well. A missing scope reads
    // as null, which is not equal to "hud", so other questions skip it.
    if (question.value("scope", json()) == "hud") hud_pins::require_context(question, dataset, store.database_epoch);
}

ApiReply opponent_group_proof(RouteCall& call) {
    return {prior_wager_reports::opponent_group_proof(*call.reports, call.params)};
}

// The positional statistic breakdown: its closed request and database
// context are checked before a reader is reserved.
void admit_profile_breakdown(RouteApplication&, const std::string& dataset, store::Store& store, const json& body) {
    // The argument is evaluated first, so a body that does not fit the closed request is refused
    // before the context is compared. What is compared is the result of admission, not the raw
    // body.
    require_context_report(profile_statistic_breakdown::admission(body), store, dataset);
}

ApiReply profile_breakdown(RouteCall& call) {
    report_service::ReportService& reports = *call.reports;
    // The lambda captures by reference, so it must run before this handler returns; keeping it for
    // later use would leave it with dangling references.
    return {reports.wrapped(call.params,
                            [&] { return profile_statistic_breakdown::detail(reports, call.params); })};
}

ApiReply store_profile_breakdown(RouteCall& call) {
    return {call.store->profile_statistic_breakdown(call.params)};
}

ApiReply composed_line_proof(RouteCall& call) {
    return {prior_wager_reports::composed_line_proof(*call.reports, call.params)};
}

ApiReply store_composed_line_proof(RouteCall& call) {
    return {call.store->composed_line_proof(call.params, call.dataset)};
}

// The GET and POST rows of the research path share this handler. For POST, post_api has already
// checked that the body is a profile or a holding question, so nothing is checked again here.
ApiReply stat_research(RouteCall& call) { return {research_routes::stat_research(*call.reports, call.params)}; }
ApiReply spot_comparison(RouteCall& call) {
    return {spot_comparison_report::spot_comparison(*call.reports, call.params)};
}
ApiReply research_comparison(RouteCall& call) {
    return {research_comparison::research_comparison(*call.reports, call.params)};
}
// Calls the same report function as the summary handler with a trailing true, as
// stat_research_hands does below. A change to how the question is read therefore affects the
// summary and its hand pages together.
ApiReply research_comparison_hands(RouteCall& call) {
    return {research_comparison::research_comparison(*call.reports, call.params, true)};
}
ApiReply stat_research_hands(RouteCall& call) {
    return {research_routes::stat_research(*call.reports, call.params, true)};
}

// A POST research body is a holding question: it names a holding selector,
// or a versioned earlier-holding condition of its own or of its statistic.
void require_holding_question(RouteApplication& app, const json& body) {
    // A successive navigation is a holding question through its own event
    // sizing or holding conditions.
    const json selection = body.value("analysis_selection", json());
    // Both arms of the conditional yield temporaries, and binding the result to a const reference
    // keeps it alive for the whole function. A selection that is not an object gives null here and
    // falls through to the ordinary keys.
    const json& schema = selection.is_object() ? selection.value("schema_version", json()) : json();
    if (schema.is_number_integer() && schema.get<int64_t>() >= 3 && schema.get<int64_t>() <= 5 &&
        selection.value("stages", json()).is_array()) {
        // Normalizing comes first so that the tests below see the settled form of the stages and a
        // malformed selection can be refused early. The version is also read again from the
        // normalized form.
        const json normalized = spot_analysis::normalize(selection);
        // Version 5 is accepted as soon as it normalizes. Versions 3 and 4 have to prove
        // themselves through their stages.
        if (normalized["schema_version"] == 5) return;
        // One filled condition list in one stage is enough. With version 4 and two stages, where
        // only the second has a size_ranges entry, the search returns at that stage; if all lists
        // are empty or absent, the throw below is reached.
        for (const json& stage : normalized["stages"]) {
            for (const char* key : {"size_ranges", "holding_conditions"}) {
                const json& conditions = stage.is_object() ? stage.value(key, json()) : json();
                if (conditions.is_array() && !conditions.empty()) return;
            }
        }
        // Throws instead of going on to the checks below, so a staged selection without conditions
        // cannot get through by also carrying a key such as row_axis.
        throw ValueError("POST connected Research requires explicit event sizing or holding conditions");
    }
    // Presence alone decides, even with a null value. What the selector contains is left to the
    // report that reads it.
    for (const char* key : {"row_axis", "holding_group", "matrix_selection", "holding_predicate"})
        if (body.contains(key)) return;
    // Accepts line schemas 2 to 7. A line of version 1, one without a version, or a value that is
    // not an object does not count as a holding condition.
    const auto versioned = [](const json& line) {
        const json& schema = line.is_object() ? line.value("schema_version", json()) : json();
        return schema.is_number_integer() && schema.get<int64_t>() >= 2 && schema.get<int64_t>() <= 7;
    };
    // The body's own line takes precedence over that of the statistic. If it is present but not
    // versioned, the request is refused without consulting the definition, even if the definition
    // has a line that would qualify.
    if (const auto line = body.find("prior_line"); line != body.end()) {
        if (versioned(prior_lines::normalize(*line, true))) return;
    } else {
        // The shared switch lock keeps the store and the dataset name belonging together while
        // both are used. It is taken before the store lock, the same order as in store_road;
        // reversing it in one place could deadlock. Both guards end with this block, so the
        // snapshot road starts with neither held by this function.
        std::shared_lock switch_guard(app.switch_lock());
        store::Store& store = app.store();
        // Checked before the store lock is requested, so a request made for another database need
        // not wait behind a busy store to be refused.
        require_context_report(body, store, app.dataset());
        std::lock_guard store_guard(store.lock);
        // The definition is read from the store's live data, so availability has to be confirmed
        // first and under the same lock as the read.
        store.assert_available();
        // Missing ids and versions are passed as null, so it is the definition lookup that decides
        // what they mean.
        const json definition =
            store.analytics->definition(body.value("statistic_id", json()), body.value("version", json()));
        const json context = definition.value("decision_context", json());
        const json& schema = context.is_object() ? context.value("schema_version", json()) : json();
        // 0 stands for a context without an integer version and lies outside every range tested
        // below. A nonzero number also proves that the context is an object, which makes the
        // member reads in those tests valid.
        const int64_t number = schema.is_number_integer() ? schema.get<int64_t>() : 0;
        // Any of three forms qualifies: versions 7 to 14 with a versioned line, 13 with a holding
        // predicate object, or 14 with depth conditions. A version 13 context whose line has
        // schema 1 fails this test but still passes the next if it has a predicate.
        if (number >= 7 && number <= 14 && versioned(context.value("prior_line", json()))) return;
        if (number == 13 && context.value("holding_predicate", json()).is_object()) return;
        // Evaluated for every version, unlike the tests around it that stop early on the number,
        // so it needs its own object check: value() throws on json that is not an object.
        const json depth = context.is_object() ? context.value("depth_conditions", json()) : json();
        if (number == 14 && depth.is_array() && !depth.empty()) return;
    }
    throw ValueError("POST holding research requires an explicit holding selector or versioned earlier-holding condition");
}

ApiReply prior_holding_preview(RouteCall& call) {
    return {research_sample_reports::prior_holding_preview(*call.reports, call.params)};
}

// The closed inventory request is refused before a snapshot is claimed.
void admit_recorded_contexts(RouteApplication&, const std::string& dataset, store::Store& store, const json& params) {
    // Called only for its refusal, since the result is dropped. It comes before the context check,
    // so a malformed inventory request is reported as such whichever database it names.
    recorded_contexts::admission(params);
    require_context_report(params, store, dataset);
}

ApiReply recorded_contexts(RouteCall& call) {
    return {research_sample_reports::research_recorded_contexts(*call.reports, call.params)};
}

// One row per path and method, searched from the top, so a later row with the same path and method
// would not be reached. The same path may use different roads per method: the prior-wager proof
// reads the store on GET and a snapshot on POST. On store_road, a row with an admit check replaces
// the plain comparison of expected_dataset, so that check must cover the dataset itself.
const std::vector<Route> ROUTES{
    {.path = "/api/status", .road = Road::Direct, .operation = status},
    {.path = "/api/variants", .road = Road::Store, .operation = variants, .store_fenced = false},
    {.path = "/api/hands", .road = Road::Snapshot, .operation = hand_list},
    {.path = "/api/hands/", .road = Road::Snapshot, .operation = hand_detail, .prefix = true},
    {.path = "/api/dashboard", .road = Road::Snapshot, .operation = dashboard},
    {.path = "/api/stats/hands", .road = Road::Snapshot, .operation = statistic_hands},
    {.path = "/api/statistics", .road = Road::Snapshot, .operation = statistic},
    {.path = "/api/statistics/batch", .road = Road::Snapshot, .operation = statistic_batch},
    {.path = "/api/statistics/hands", .road = Road::Snapshot, .operation = statistic_samples},
    {.path = "/api/filters/hands", .road = Road::Snapshot, .operation = filtered_hands},
    {.path = "/api/results", .road = Road::Snapshot, .operation = results, .context = Context::Required},
    {.path = "/api/results/hands",
     .road = Road::Snapshot,
     .operation = results_hands,
     .context = Context::Required},
    {.path = "/api/stakes", .road = Road::Snapshot, .operation = stakes_inventory, .context = Context::Required},
    {.path = "/api/stat-research/prior-wager-proof",
     .post = true,
     .road = Road::Snapshot,
     .operation = prior_wager_proof,
     .context = Context::Required},
    {.path = "/api/stat-research/prior-wager-proof", .road = Road::Store, .operation = store_prior_wager_proof},
    {.path = "/api/stat-research/prior-wager-status",
     .road = Road::Snapshot,
     .operation = prior_wager_status,
     .context = Context::Required},
    {.path = "/api/stat-research/opponent-group-status",
     .post = true,
     .road = Road::Snapshot,
     .operation = opponent_group_status,
     .context = Context::Required},
    {.path = "/api/stat-research/opponent-group-proof",
     .post = true,
     .road = Road::Snapshot,
     .operation = opponent_group_proof,
     .admit = admit_opponent_group_proof},
    // Its body has the opponent-group proof's closed shape, so it is admitted
    // by the same check.
    {.path = "/api/stat-research/composed-proof",
     .post = true,
     .road = Road::Snapshot,
     .operation = composed_line_proof,
     .admit = admit_opponent_group_proof},
    {.path = "/api/stat-research/composed-proof", .road = Road::Store, .operation = store_composed_line_proof},
    {.path = "/api/statistics/research", .road = Road::Snapshot, .operation = stat_research,
     .context = Context::Required},
    {.path = "/api/statistics/research", .post = true, .road = Road::Snapshot, .operation = stat_research,
     .context = Context::Required},
    {.path = "/api/statistics/research/hands", .road = Road::Snapshot, .operation = stat_research_hands,
     .context = Context::Required},
    {.path = "/api/statistics/research-comparison", .post = true, .road = Road::Snapshot,
     .operation = research_comparison, .context = Context::Required},
    {.path = "/api/statistics/research-comparison/hands", .post = true, .road = Road::Snapshot,
     .operation = research_comparison_hands, .context = Context::Required},
    {.path = SPOT_COMPARISON_PATH, .road = Road::Snapshot, .operation = spot_comparison, .context = Context::Required},
    {.path = SPOT_COMPARISON_PATH, .post = true, .road = Road::Snapshot, .operation = spot_comparison,
     .context = Context::Required},
    {.path = "/api/statistics/research/hands", .post = true, .road = Road::Snapshot, .operation = stat_research_hands,
     .context = Context::Required},
    {.path = "/api/stat-research/prior-holdings",
     .post = true,
     .road = Road::Snapshot,
     .operation = prior_holding_preview,
     .context = Context::Required},
    {.path = "/api/stat-research/recorded-contexts",
     .post = true,
     .road = Road::Snapshot,
     .operation = recorded_contexts,
     .admit = admit_recorded_contexts},
    // Reached only through the manual-import routes, which check the context.
    {.path = "/api/manual-imports/rejections", .road = Road::Snapshot, .operation = manual_import_routes::rejection_page},
    {.path = "/api/sessions", .road = Road::Snapshot, .operation = sessions},
    {.path = "/api/sessions/hands", .road = Road::Snapshot, .operation = session_hands},
    {.path = "/api/player-notes", .road = Road::Store, .operation = player_note},
    {.path = "/api/player-notes", .post = true, .road = Road::Write, .operation = save_player_note},
    {.path = "/api/results/series", .road = Road::Snapshot, .operation = results_series, .context = Context::Required},
    {.path = "/api/results/series/hands",
     .road = Road::Snapshot,
     .operation = results_series_hands,
     .context = Context::Required},
    {.path = "/api/players/overview", .road = Road::Snapshot, .operation = player_overview, .context = Context::Required},
    {.path = "/api/players/cohorts", .road = Road::Snapshot, .operation = player_comparison_routes::player_cohorts,
     .context = Context::Required},
    {.path = "/api/statistical-studies", .road = Road::Snapshot,
     .operation = player_comparison_routes::statistical_studies, .context = Context::Required},
    {.path = "/api/statistical-studies/detail", .road = Road::Snapshot,
     .operation = player_comparison_routes::statistical_studies, .context = Context::Required},
    {.path = "/api/statistical-studies/preview", .road = Road::Snapshot,
     .operation = player_comparison_routes::statistical_studies, .context = Context::Required},
    {.path = "/api/aliases/overview", .road = Road::Snapshot, .operation = alias_overview, .context = Context::Required},
    {.path = "/api/aliases/report", .road = Road::Snapshot, .operation = alias_routes::alias_report},
    {.path = "/api/aliases/hands", .road = Road::Snapshot, .operation = alias_routes::alias_hands},
    {.path = "/api/aliases/statistic", .road = Road::Snapshot, .operation = alias_routes::alias_statistic},
    {.path = "/api/aliases/sessions", .road = Road::Snapshot, .operation = alias_routes::alias_sessions,
     .context = Context::Required},
    {.path = "/api/aliases/sessions/hands", .road = Road::Snapshot, .operation = alias_routes::alias_session_hands,
     .context = Context::Required},
    {.path = "/api/support-report", .road = Road::Snapshot, .operation = support_report, .context = Context::Required},
    {.path = "/api/dataset", .post = true, .road = Road::Write, .operation = switch_dataset, .store_fenced = false},
    {.path = "/api/notes/", .post = true, .road = Road::Write, .operation = save_note, .prefix = true},
    {.path = "/api/demo", .post = true, .road = Road::Write, .operation = load_demo, .store_fenced = false},
    {.path = "/api/import", .post = true, .road = Road::Write, .operation = import_history, .fields = import_fields},
    {.path = "/api/definitions", .road = Road::Store, .operation = definitions},
    {.path = "/api/definitions", .post = true, .road = Road::Write, .operation = save_definition},
    {.path = "/api/definitions/revision",
     .road = Road::Store,
     .operation = definition_revision,
     .admit = admit_definition_revision},
    {.path = "/api/definitions/expression-leaf",
     .road = Road::Store,
     .operation = expression_leaf,
     .admit = admit_definition_revision},
    {.path = "/api/profiles", .road = Road::Store, .operation = profile_packet},
    {.path = "/api/profiles", .post = true, .road = Road::Write, .operation = save_profile,
     .family = WriteFamily::HudProfile},
    {.path = "/api/profiles/delete", .post = true, .road = Road::Write, .operation = delete_profile},
    {.path = "/api/players", .road = Road::Snapshot, .operation = alias_routes::players},
    {.path = "/api/aliases", .road = Road::Snapshot, .operation = alias_routes::alias_metadata,
     .context = Context::Required},
    {.path = "/api/aliases", .post = true, .road = Road::Write, .operation = save_alias},
    {.path = "/api/aliases/delete", .post = true, .road = Road::Write, .operation = delete_alias},
    {.path = "/api/import/retry",
     .post = true,
     .road = Road::Write,
     .operation = retry,
     .fields = retry_fields,
     .epoch_required = true,
     .family = WriteFamily::ImportRetry},
    {.path = "/api/watch", .post = true, .road = Road::Write, .operation = watch_routes::watch,
     .fields = watch_routes::watch_fields, .store_fenced = false, .family = WriteFamily::Ownership,
     .watch_epoch = true},
    {.path = "/api/hud", .operation = hud_routes::values, .store_admit = hud_routes::admit_values},
    {.path = "/api/hud/manifest", .operation = hud_routes::manifest, .store_admit = hud_routes::admit_manifest},
    {.path = "/api/tables", .operation = watch_routes::tables},
    {.path = "/api/tables/lookup", .operation = watch_routes::table_lookup},
    {.path = "/api/hud/ownership/accounts", .operation = ownership_routes::accounts, .admit = ownership_routes::admit_read},
    {.path = "/api/hud/ownership/sources", .operation = ownership_routes::sources, .admit = ownership_routes::admit_read},
    {.path = "/api/hud/ownership/accounts", .post = true, .road = Road::Write,
     .operation = ownership_routes::save_account, .fields = ownership_routes::account_fields,
     .epoch_required = true, .family = WriteFamily::Ownership},
    {.path = "/api/hud/ownership/sources", .post = true, .road = Road::Write,
     .operation = ownership_routes::save_source, .fields = ownership_routes::source_fields,
     .epoch_required = true, .family = WriteFamily::Ownership},
    {.path = "/api/hud/ownership/sources/resolve", .post = true, .road = Road::Write,
     .operation = ownership_routes::resolve_sources, .fields = ownership_routes::resolve_fields,
     .epoch_required = true, .family = WriteFamily::Ownership},
    {.path = "/api/hud/ownership/review/preview", .post = true, .road = Road::Write,
     .operation = ownership_routes::preview, .fields = ownership_routes::preview_fields,
     .epoch_required = true, .family = WriteFamily::Ownership},
    {.path = "/api/hud/ownership/review/apply", .post = true, .road = Road::Write,
     .operation = ownership_routes::apply, .fields = ownership_routes::apply_fields,
     .epoch_required = true, .family = WriteFamily::Ownership},
    // Tournaments, saved views, comparisons, the hand export and diagnostics.
    {.path = "/api/tournaments", .road = Road::Snapshot, .operation = report_library_routes::tournaments,
     .context = Context::Required},
    {.path = "/api/tournaments/detail", .road = Road::Snapshot, .operation = report_library_routes::tournament_detail,
     .context = Context::Required},
    {.path = "/api/tournaments/accounts", .road = Road::Snapshot,
     .operation = report_library_routes::tournament_accounts, .context = Context::Required},
    {.path = "/api/tournaments/outcome/history", .road = Road::Snapshot,
     .operation = report_library_routes::tournament_history, .context = Context::Required},
    {.path = "/api/tournaments/outcome", .post = true, .road = Road::Write,
     .operation = report_library_routes::save_tournament, .fields = report_library_routes::tournament_fields,
     .epoch_required = true, .family = WriteFamily::Tournament},
    {.path = "/api/report-views", .operation = report_library_routes::report_views,
     .admit = report_library_routes::admit_report_views},
    {.path = "/api/report-views", .post = true, .road = Road::Write, .operation = report_library_routes::save_report_view,
     .family = WriteFamily::SavedView},
    {.path = "/api/report-views/delete", .post = true, .road = Road::Write,
     .operation = report_library_routes::delete_report_view, .family = WriteFamily::SavedView},
    {.path = "/api/result-comparisons", .operation = report_library_routes::comparisons,
     .context = Context::Required, .admit = report_library_routes::admit_comparisons},
    {.path = "/api/result-comparisons/export", .operation = report_library_routes::export_comparisons,
     .context = Context::Required, .admit = report_library_routes::admit_comparisons},
    {.path = "/api/result-comparisons", .post = true, .road = Road::Write,
     .operation = report_library_routes::save_comparisons, .family = WriteFamily::Comparison},
    {.path = "/api/result-comparisons/adopt", .post = true, .road = Road::Write,
     .operation = report_library_routes::adopt_comparisons, .family = WriteFamily::Comparison},
    // The sizing category library.
    {.path = "/api/sizing-categories", .operation = sizing_routes::read, .context = Context::Required,
     .admit = sizing_routes::admit_reads},
    {.path = "/api/sizing-categories/revision", .operation = sizing_routes::read, .context = Context::Required,
     .admit = sizing_routes::admit_reads},
    {.path = "/api/sizing-categories", .post = true, .road = Road::Write, .operation = sizing_routes::write,
     .family = WriteFamily::Sizing},
    {.path = "/api/sizing-categories/delete", .post = true, .road = Road::Write, .operation = sizing_routes::write,
     .family = WriteFamily::Sizing},
    {.path = "/api/sizing-categories/expand", .post = true, .road = Road::Write, .operation = sizing_routes::write,
     .family = WriteFamily::Sizing},
    {.path = "/api/export", .road = Road::Snapshot, .operation = report_library_routes::hand_export,
     .context = Context::Required, .admit = report_library_routes::admit_hand_export},
    {.path = "/api/diagnostics", .road = Road::Snapshot, .operation = report_library_routes::diagnostics},
    // Managed backups; the listing stays visible while recovery is required.
    {.path = "/api/backups", .operation = recovery_routes::backups, .store_fenced = false},
    {.path = "/api/backup", .post = true, .road = Road::Write, .operation = recovery_routes::backup},
    {.path = "/api/restore/preview", .post = true, .road = Road::Write, .operation = recovery_routes::preview,
     .epoch_required = true},
    {.path = "/api/restore/apply", .post = true, .road = Road::Write, .operation = recovery_routes::apply,
     .epoch_required = true},
    {.path = "/api/restore/job", .road = Road::Direct, .operation = recovery_routes::job},
    // Saved Research: reads and pinned runs on a snapshot; its three writes
    // have their own road in post_api.
    {.path = research_workbook_routes::LIBRARY_PATH, .road = Road::Snapshot, .operation = research_workbook_routes::read,
     .context = Context::Required},
    {.path = "/api/research-workbooks/detail", .road = Road::Snapshot, .operation = research_workbook_routes::read,
     .context = Context::Required},
    {.path = "/api/research-workbooks/preflight", .post = true, .road = Road::Snapshot,
     .operation = research_workbook_routes::read, .context = Context::Required},
    {.path = "/api/research-workbooks/research", .post = true, .road = Road::Snapshot,
     .operation = research_workbook_routes::read, .context = Context::Required},
    {.path = "/api/research-workbooks/hands", .post = true, .road = Road::Snapshot,
     .operation = research_workbook_routes::read, .context = Context::Required},
    {.path = "/api/research-workbooks/study-research", .post = true, .road = Road::Snapshot,
     .operation = research_workbook_routes::read, .context = Context::Required},
    {.path = "/api/research-workbooks/study-hands", .post = true, .road = Road::Snapshot,
     .operation = research_workbook_routes::read, .context = Context::Required},
    {.path = research_workbook_routes::TEMPLATES_PATH, .road = Road::Snapshot,
     .operation = research_workbook_routes::template_read, .context = Context::Required},
    {.path = "/api/research-workbooks/prepare", .post = true, .road = Road::Snapshot,
     .operation = research_workbook_routes::template_read, .context = Context::Required},
    {.path = "/api/research-workbooks/template-research", .post = true, .road = Road::Snapshot,
     .operation = research_workbook_routes::template_read, .context = Context::Required},
    {.path = "/api/research-workbooks/template-hands", .post = true, .road = Road::Snapshot,
     .operation = research_workbook_routes::template_read, .context = Context::Required},
    // The note library: reads and closed queries on a snapshot, writes under the store lock.
    {.path = "/api/note-library/entries", .road = Road::Snapshot, .operation = note_library_routes::read,
     .context = Context::Required, .admit = note_library_routes::admit_read},
    {.path = "/api/note-library/templates", .road = Road::Snapshot, .operation = note_library_routes::read,
     .context = Context::Required, .admit = note_library_routes::admit_read},
    {.path = "/api/note-library/drafts", .road = Road::Snapshot, .operation = note_library_routes::read,
     .context = Context::Required, .admit = note_library_routes::admit_read},
    {.path = "/api/note-library/attachment", .road = Road::Snapshot, .operation = note_library_routes::read,
     .context = Context::Required, .admit = note_library_routes::admit_read},
    // The HUD position breakdown and its history page, GET or POST alike.
    {.path = hud_breakdown_routes::SUMMARY_PATH, .road = Road::Snapshot, .operation = hud_breakdown_routes::report,
     .admit = hud_breakdown_routes::admit_summary},
    {.path = hud_breakdown_routes::SUMMARY_PATH, .post = true, .road = Road::Snapshot,
     .operation = hud_breakdown_routes::report, .admit = hud_breakdown_routes::admit_summary},
    {.path = hud_breakdown_routes::HANDS_PATH, .road = Road::Snapshot, .operation = hud_breakdown_routes::report,
     .admit = hud_breakdown_routes::admit_hands},
    {.path = hud_breakdown_routes::HANDS_PATH, .post = true, .road = Road::Snapshot,
     .operation = hud_breakdown_routes::report, .admit = hud_breakdown_routes::admit_hands},
    // Next responses of a Research question and their histories, GET or POST alike.
    {.path = response_episode_reports::PATH, .road = Road::Snapshot, .operation = response_episode_routes::report,
     .context = Context::Required, .admit = response_episode_routes::admit_summary},
    {.path = response_episode_reports::PATH, .post = true, .road = Road::Snapshot,
     .operation = response_episode_routes::report, .context = Context::Required,
     .admit = response_episode_routes::admit_summary},
    {.path = response_episode_reports::HANDS_PATH, .road = Road::Snapshot, .operation = response_episode_routes::report,
     .context = Context::Required, .admit = response_episode_routes::admit_hands},
    {.path = response_episode_reports::HANDS_PATH, .post = true, .road = Road::Snapshot,
     .operation = response_episode_routes::report, .context = Context::Required,
     .admit = response_episode_routes::admit_hands},
    // Response branch research: POST only (GET is answered 405 before routing).
    {.path = response_branch_reports::PATH, .post = true, .road = Road::Snapshot,
     .operation = response_episode_routes::branch_report, .context = Context::Required,
     .admit = response_episode_routes::admit_branch},
    {.path = response_branch_reports::HANDS_PATH, .post = true, .road = Road::Snapshot,
     .operation = response_episode_routes::branch_report, .context = Context::Required,
     .admit = response_episode_routes::admit_branch_hands},
    {.path = profile_statistic_breakdown::PATH, .post = true, .road = Road::Snapshot, .operation = profile_breakdown,
     .context = Context::Required, .admit = admit_profile_breakdown},
    {.path = profile_statistic_breakdown::PATH, .road = Road::Store, .operation = store_profile_breakdown},
    // The profile-versus-group comparison (POST) and the account-versus-group
    // comparison (GET).
    {.path = "/api/statistics/player-comparison", .post = true, .road = Road::Snapshot,
     .operation = player_comparison_routes::profile_comparison, .context = Context::Required,
     .admit = player_comparison_routes::admit_report},
    {.path = "/api/statistics/player-comparison/hands", .post = true, .road = Road::Snapshot,
     .operation = player_comparison_routes::profile_comparison, .context = Context::Required,
     .admit = player_comparison_routes::admit_hands},
    {.path = "/api/statistics/player-comparison", .road = Road::Snapshot,
     .operation = player_comparison_routes::account_group_comparison, .context = Context::Required},
    {.path = "/api/statistics/player-comparison/hands", .road = Road::Snapshot,
     .operation = player_comparison_routes::account_group_comparison, .context = Context::Required},
    // The line explorer: closed POST reads admitted before a reader is reserved.
    {.path = "/api/players/line-explorer", .post = true, .road = Road::Snapshot,
     .operation = line_explorer_routes::explore, .context = Context::Required, .admit = line_explorer_routes::admit},
    {.path = "/api/players/line-explorer/details", .post = true, .road = Road::Snapshot,
     .operation = line_explorer_routes::details, .context = Context::Required,
     .admit = line_explorer_routes::admit_details},
    // Line tendencies: closed POST reads admitted before a reader is reserved.
    {.path = line_tendency_routes::PATH, .post = true, .road = Road::Snapshot, .operation = line_tendency_routes::report,
     .context = Context::Required, .admit = line_tendency_routes::admit},
    {.path = line_tendency_routes::HANDS_PATH, .post = true, .road = Road::Snapshot,
     .operation = line_tendency_routes::report, .context = Context::Required, .admit = line_tendency_routes::admit_hands},
    {.path = line_tendency_routes::DETAILS_PATH, .post = true, .road = Road::Snapshot,
     .operation = line_tendency_routes::details, .context = Context::Required,
     .admit = line_tendency_routes::admit_details},
    {.path = line_tendency_routes::DETAILS_HANDS_PATH, .post = true, .road = Road::Snapshot,
     .operation = line_tendency_routes::details, .context = Context::Required,
     .admit = line_tendency_routes::admit_details_hands},
    {.path = line_tendency_routes::RESPONSES_PATH, .post = true, .road = Road::Snapshot,
     .operation = line_tendency_routes::responses, .context = Context::Required,
     .admit = line_tendency_routes::admit_responses},
    {.path = line_tendency_routes::RESPONSES_HANDS_PATH, .post = true, .road = Road::Snapshot,
     .operation = line_tendency_routes::responses, .context = Context::Required,
     .admit = line_tendency_routes::admit_responses_hands},
    // Single-draw sizing tells and responses: closed POST reads, as above.
    {.path = "/api/players/sizing-tells", .post = true, .road = Road::Snapshot,
     .operation = sizing_report_routes::report, .context = Context::Required, .admit = sizing_report_routes::admit_tells},
    {.path = "/api/players/sizing-tells/hands", .post = true, .road = Road::Snapshot,
     .operation = sizing_report_routes::report, .context = Context::Required,
     .admit = sizing_report_routes::admit_tell_hands},
    {.path = "/api/players/sizing-responses", .post = true, .road = Road::Snapshot,
     .operation = sizing_report_routes::report, .context = Context::Required,
     .admit = sizing_report_routes::admit_responses},
    {.path = "/api/players/sizing-responses/hands", .post = true, .road = Road::Snapshot,
     .operation = sizing_report_routes::report, .context = Context::Required,
     .admit = sizing_report_routes::admit_response_hands},
    {.path = "/api/note-library/attachment", .post = true, .road = Road::Snapshot,
     .operation = note_library_routes::read, .context = Context::Required,
     .admit = note_library_routes::admit_attachment},
    {.path = "/api/note-library/root-depth-context", .post = true, .road = Road::Snapshot,
     .operation = note_library_routes::root_depth, .context = Context::Required},
    {.path = "/api/note-library/entries/query", .post = true, .road = Road::Snapshot,
     .operation = note_library_routes::query, .context = Context::Required},
    {.path = "/api/note-library/drafts/query", .post = true, .road = Road::Snapshot,
     .operation = note_library_routes::query, .context = Context::Required},
    {.path = "/api/note-library/entries", .post = true, .road = Road::Write, .operation = note_library_routes::write,
     .family = WriteFamily::Note},
    {.path = "/api/note-library/entries/delete", .post = true, .road = Road::Write,
     .operation = note_library_routes::write, .family = WriteFamily::Note},
    {.path = "/api/note-library/templates", .post = true, .road = Road::Write, .operation = note_library_routes::write,
     .family = WriteFamily::Note},
    {.path = "/api/note-library/templates/delete", .post = true, .road = Road::Write,
     .operation = note_library_routes::write, .family = WriteFamily::Note},
    {.path = "/api/note-library/drafts", .post = true, .road = Road::Write, .operation = note_library_routes::write,
     .family = WriteFamily::Note},
    {.path = "/api/note-library/drafts/delete", .post = true, .road = Road::Write,
     .operation = note_library_routes::write, .family = WriteFamily::Note},
};

// Prefix rows take exactly one more path segment and all other rows need the full path.
// "/api/hands/42" matches the hand row, "/api/hands/42/x" does not.
bool matches(const Route& route, std::string_view path) {
    if (!route.prefix) return path == route.path;
    // An empty last segment still names the route, whose id reader refuses it.
    if (!path.starts_with(route.path)) return false;
    // The search starts just behind the prefix, so the slash that ends the prefix itself is not
    // counted.
    return path.find('/', route.path.size()) == std::string_view::npos;
}

// Runs the handler with whatever the call already holds: it takes no lock and does not look at the
// road, admit or fields of the row. Those are the duty of the road that calls it through read_api
// or write_api.
ApiReply dispatch(RouteCall& call, bool post) {
    const Route* route = find_route(call.path, post);
    if (!route) return unknown_endpoint();
    return route->operation(call);
}

// Answers a GET from the live store. The order is fixed: switch lock, dataset and store,
// admission, store lock, availability, epoch, handler. Cheap refusals come before the wait for the
// store lock, and the checks that must still hold while the handler runs come after it.
ApiReply store_road(RouteApplication& app, const std::string& path, const json& params) {
    // Can be null, since get_api also sends unknown paths here. The tests below therefore check
    // the pointer, and an unknown path gets its 404 only from the dispatch at the end, after the
    // locks and the availability check.
    const Route* route = find_route(path, false);
    // Held shared until the reply is complete, so other reads can go on but a dataset switch that
    // needs the lock exclusively cannot come between choosing the store and reading it.
    std::shared_lock switch_guard(app.switch_lock());
    const std::string dataset = app.dataset();
    store::Store& store = app.store();
    // Created before the wait for the store lock, so it covers the waiting time too. Locals are
    // destroyed in reverse order, so it ends after the store lock has been released.
    database::Database::ReadInFlight flight(store);
    // Three cases: a row with admit uses that check alone, a row with store_admit is spared the
    // comparison because it does its own later, and the rest must name the active dataset if they
    // name one. With "user" active, an expected_dataset of "demo" throws. For a store_admit row
    // the control must still be text, because it is read before the exemption applies.
    if (route && route->admit) {
        route->admit(app, dataset, store, params);
    } else if (const auto expected = text_control(params, "expected_dataset");
               expected && *expected != dataset && !(route && route->store_admit)) {
        throw ValueError(OTHER_WINDOW);
    }
    // The handler runs under this lock too, so the availability and epoch checks below still hold
    // when it reads.
    std::lock_guard store_guard(store.lock);
    // An unknown path counts as fenced. Rows that opt out, such as the backup listing, can answer
    // even when the store would be refused as unavailable.
    if (!route || route->store_fenced) store.assert_available();
    // Unlike admit, this check runs with the store lock held and, for fenced rows, after
    // availability is known, so it may read the store.
    if (route && route->store_admit) route->store_admit(app, dataset, store, params);
    // The epoch is optional for store reads: absent or null skips the check. It comes after the
    // lock so that the epoch that was compared is the one the handler reads under.
    if (const auto epoch = text_control(params, "expected_database_epoch")) store.assert_epoch(epoch);
    // Fills in the store but no report service. get_api keeps snapshot rows away from here, and a
    // row moved to this road needs a handler that does not use call.reports.
    RouteCall call{app, path, params, dataset, &store};
    ApiReply reply = read_api(call);
    // An array or scalar reply has no place for the epoch and is returned as it is. For an object,
    // this value replaces any member of that name set by the handler.
    if (reply.data.is_object()) reply.data["database_epoch"] = store.database_epoch;
    return reply;
}

}  // namespace

const std::vector<Route>& route_map() { return ROUTES; }

// Returns a pointer into the constant table, so it stays valid for the life of the process and
// must not be freed. Null means that no row has this path with this method, even if the other
// method has one.
const Route* find_route(std::string_view path, bool post) {
    for (const auto& route : ROUTES)
        if (route.post == post && matches(route, path)) return &route;
    return nullptr;
}

// Looks at GET rows only, so a path that takes a snapshot only on POST gives false here. Anything
// below "/api/hands/" counts without a lookup, even a deeper path such as "/api/hands/42/x" that
// matches no row.
bool is_snapshot_path(std::string_view path) {
    if (path.starts_with("/api/hands/")) return true;
    const Route* route = find_route(path, false);
    return route && route->road == Road::Snapshot;
}

// Narrower than is_context_checked_read: the GET row must both run on a snapshot and require a
// context. A store-road row with a required context, such as the sizing categories, gives false
// here.
bool is_context_report_path(std::string_view path) {
    const Route* route = find_route(path, false);
    return route && route->road == Road::Snapshot && route->context == Context::Required;
}

bool is_context_checked_read(std::string_view path) {
    // These families would fail the table test at the end. Manual imports, hand archives and the
    // support download are answered before the table is used, and the ownership and breakdown rows
    // have their own admit check and no Context::Required.
    if (path.starts_with("/api/hud/ownership/") || manual_import_routes::is_manual_import_path(path) ||
        hand_archive_routes::is_hand_archive_path(path) || path == support_routes::DOWNLOAD_PATH ||
        hud_breakdown_routes::is_breakdown_path(path)) {
        return true;
    }
    // The store side road holds its query keys like the context-checked
    // reads, and its context only to the optional rule.
    if (path == "/api/stat-research/prior-wager-proof" || path == "/api/stat-research/composed-proof" ||
        path == profile_statistic_breakdown::PATH) {
        return true;
    }
    // The rest follows its GET row, whatever its road. A path with only a POST row gives false,
    // even if that row requires a context.
    const Route* route = find_route(path, false);
    return route && route->context == Context::Required;
}

bool is_shared_report_path(std::string_view path) {
    return std::find(std::begin(SHARED_REPORT_PATHS), std::end(SHARED_REPORT_PATHS), path) !=
           std::end(SHARED_REPORT_PATHS);
}

ApiReply unknown_endpoint() { return {json{{"error", "Unknown API endpoint"}}, 404}; }

// Entry for a road that has already taken its locks and filled in the call. Calling it without
// that preparation would run a handler on members that were not set.
ApiReply read_api(RouteCall& call) { return dispatch(call, false); }

ApiReply write_api(RouteCall& call) { return dispatch(call, true); }

// Applies to an application that does not override it. It refuses with a 503 instead of returning
// quietly, because a normal return would let the caller carry on as if the identity had been
// confirmed. ApplicationRoutes replaces it, as it does archive_current.
void RouteApplication::manual_import_current(const manual_import_worker::Identity&) {
    throw core::ReportReadError("Background manual imports are not running.", 503);
}

void RouteApplication::archive_current(const hand_archive_export::Identity&) {
    throw core::ReportReadError("Hand archives are not available.", 503);
}

// The order of the tests matters: special families first, then direct rows, then snapshots, and
// everything left over goes to the store. Paths that nobody knows also end in store_road and get
// their 404 there.
ApiReply get_api(RouteApplication& app, const std::string& path, const json& params) {
    // Must stay ahead of the table lookup. The table has a row for the rejection page that does
    // not check the context itself, and testing for snapshot paths first would serve that row
    // straight to a client.
    if (manual_import_routes::is_manual_import_path(path)) {
        return manual_import_routes::read_manual_import_api(app, path, params);
    }
    if (hand_archive_routes::is_hand_archive_path(path)) {
        return hand_archive_routes::read_hand_archive_api(app, path, params);
    }
    if (path == support_routes::DOWNLOAD_PATH) return support_routes::download_support_report(app, params);
    // Runs the handler with no lock taken here, so status and the restore job can be asked for
    // while the store or a switch holds its locks. The handler gets the application and the
    // request but no usable store.
    if (const Route* route = find_route(path, false); route && route->road == Road::Direct) {
        static const std::string no_dataset;
        RouteCall call{app, path, params, no_dataset};
        return route->operation(call);
    }
    // Comes after the direct test and before the fallback: a snapshot handler needs the report
    // service, which store_road does not supply.
    if (is_snapshot_path(path)) return read_snapshot_api(app, path, params);
    return store_road(app, path, params);
}

// As with GET, separate path families are taken out before the table is used. Snapshot rows are
// then checked as questions, and all else goes to write_road, including a path that has no POST
// row.
ApiReply post_api(RouteApplication& app, const std::string& path, const json& body) {
    if (manual_import_routes::is_manual_import_path(path)) {
        return manual_import_routes::write_manual_import_api(app, path, body);
    }
    if (hand_archive_routes::is_hand_archive_path(path)) {
        return hand_archive_routes::write_hand_archive_api(app, path, body);
    }
    // This path has no row in the table, so without this line a cancel request would go on to the
    // write road.
    if (path == "/api/restore/preview/cancel") return recovery_routes::cancel(app, body);
    // The workbook writes publish in the store's own transaction, which
    // checks the epoch itself; their answer carries no added epoch.
    if (research_workbook_routes::is_write_path(path)) return research_workbook_routes::write(app, path, body);
    if (statistical_study_routes::is_write_path(path)) return statistical_study_routes::write(app, path, body);
    // Not every POST writes: these rows only read, and use POST because their question is sent as
    // a body. They therefore go to the snapshot road and not to write_road.
    if (const Route* route = find_route(path, true); route && route->road == Road::Snapshot) {
        // Both checks run before a snapshot is asked for, so a body that is not a proper question
        // costs no snapshot. A profile_selection decides which check applies, and a body with one
        // does not also need a holding selector.
        if (std::find(std::begin(RESEARCH_PATHS), std::end(RESEARCH_PATHS), path) != std::end(RESEARCH_PATHS)) {
            if (body.contains("profile_selection")) {
                profile_research::validate_params(body);
            } else {
                require_holding_question(app, body);
            }
        }
        // A posted comparison is a holding question too, or a profile's.
        if (path == SPOT_COMPARISON_PATH && !body.contains("profile_selection")) require_holding_question(app, body);
        // The trailing true is passed for posted questions only; get_api leaves it out. It matters
        // because several paths have both a GET and a POST row, with different handlers or checks.
        return read_snapshot_api(app, path, body, true);
    }
    return write_road(app, path, body);
}

// Rebuilds one list of a record with ordered elements and copies the rest. For a record with
// "count" and "statistics" and the key "statistics", count is copied as it is and each list
// element goes through the given function, in list order.
nlohmann::ordered_json with_ordered_elements(
    const json& record, std::string_view key, const std::function<nlohmann::ordered_json(const json&)>& element) {
    // A record that is not an object has no members to walk through, so it is returned unchanged
    // instead of being refused.
    if (!record.is_object()) return record;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, value] : record.items()) {
        // A member that has the right name but is not an array is copied like any other, so the
        // element function sees list elements only.
        if (name != key || !value.is_array()) {
            out[name] = value;
            continue;
        }
        // The reference points into the member just stored, so the elements are added in place.
        // Ordered json keeps its members in a vector, and adding another member to out could move
        // them, so the reference must not be used beyond this turn of the loop.
        nlohmann::ordered_json& elements = out[name] = nlohmann::ordered_json::array();
        for (const json& item : value) elements.push_back(element(item));
    }
    return out;
}

// Needs the exact length and lowercase digits: with size 2, "a0" passes while "A0" and "a01" do
// not. A value of another type gives false instead of throwing, so callers can report their own
// message.
bool is_lower_hex(const json& value, size_t size) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Absent and null both mean that the control was not given, so store_road skips the matching
// check. A value of another type is refused instead of ignored, since ignoring it would drop a
// check the client asked for: an expected_dataset of 5 throws.
std::optional<std::string> text_control(const json& params, const char* key) {
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw ValueError(std::string(key) + " must be text");
    return it->get<std::string>();
}

}  // namespace qm::server
