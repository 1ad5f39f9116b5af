/*
 * Puts the report reads behind one service object that shares a connection, a check callback and
 * the dataset context. The constructor refuses a database without the required tables and then
 * sets up the analytics and alias readers that later calls reuse. A typical method wraps its work
 * in checked() and delegates to the module that holds the query, while some add context, aliases
 * or a player for the reply. Methods call each other inside checked(), so it has to tolerate
 * nesting.
 */
#include "quill_mark/reports/report_service.hpp"

#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/reports/alias_reports.hpp"
#include "quill_mark/hud/saved_aliases.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/reports/player_overview.hpp"
#include "quill_mark/reports/results.hpp"
#include "quill_mark/storage/queries/hand_review.hpp"
#include "quill_mark/storage/queries/hand_detail.hpp"
#include "quill_mark/storage/import/import_provenance.hpp"
#include "quill_mark/statistics/money_sessions.hpp"
#include "quill_mark/statistics/session_reports.hpp"
#include "quill_mark/statistics/statistic_reports.hpp"
#include "quill_mark/storage/queries/hand_export.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"
#include "quill_mark/reports/tournament_reports.hpp"

namespace qm::report_service {

namespace {

// Returns the missing names joined by ", ", or an empty string when none is missing. Views do not
// count, since just entries of type 'table' are read.
std::string missing_tables(core::Connection& db) {
    std::set<std::string> present;
    auto select = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    while (select.step()) present.insert(select.column_text(0));
    // A std::set keeps the names sorted, so the error message is the same whatever the order of
    // REQUIRED_TABLES.
    std::set<std::string> missing;
    for (auto name : REQUIRED_TABLES)
        if (!present.count(std::string(name))) missing.insert(std::string(name));
    std::string joined;
    for (const auto& name : missing) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

std::string main_database_file(core::Connection& db) {
    auto select = db.prepare("PRAGMA database_list");
    while (select.step()) {
        if (select.column_text(1) == "main") return select.column_optional_text(2).value_or("");
    }
    return "";
}

// The controls that pin a HUD manifest.
constexpr const char* HUD_MANIFEST_CONTROLS[] = {"profile", "binding_id", "expected_hud_manifest",
                                                 "expected_hud_manifests"};

// 8 MiB, applied to the reply text in alias_metadata().
constexpr std::size_t ALIAS_METADATA_LIMIT = 8388608;

// Gives JSON null when no epoch is stored. alias_context() publishes that null, whereas
// alias_metadata() refuses it.
nlohmann::json stored_epoch(core::Connection& db) {
    const auto epoch = db.query_text("SELECT value FROM meta WHERE key='database_epoch'");
    return epoch ? nlohmann::json(*epoch) : nlohmann::json();
}

}  // namespace

// An absent check becomes a function that does nothing, so check_ can be called throughout without
// a test.
ReportService::ReportService(core::Connection& db, ReportServiceOptions options)
    : db_(&db), check_(options.check ? std::move(options.check) : Check([] {})) {
    check_();
    // Checked before the readers are created, so a foreign or empty database fails with the list
    // of missing tables and not in a later query.
    if (const auto missing = missing_tables(db); !missing.empty()) {
        throw core::ValueError("Existing report schema is required; missing tables: " + missing);
    }
    // require_hud_manifest arrives as JSON, so its type is tested before the conversion: true
    // passes, while 1 or "true" is refused.
    if ((options.dataset != "user" && options.dataset != "demo") || !options.require_hud_manifest.is_boolean()) {
        throw core::ValueError("Invalid HUD report context");
    }
    dataset_ = options.dataset;
    source_revision_ = std::move(options.source_revision);
    require_hud_manifest_ = options.require_hud_manifest.get<bool>();
    support_capture_ = std::move(options.support_capture);
    // The same check callback goes to both readers, by assignment here and through the constructor
    // for the alias reports.
    analytics_ = std::make_unique<analytics::Analytics>(db, false);
    analytics_->check = check_;
    alias_reports_ = std::make_unique<alias_reports::AliasReports>(db, false, check_);
    // An explicit path wins, even an empty one; otherwise the connection is asked for its main
    // file.
    path_ = options.path ? *options.path : main_database_file(db);
    check_();
}

// Defined here because deleting what the unique_ptr members hold requires complete types, which
// the includes above provide.
ReportService::~ReportService() = default;

// Finds the statistic definition a request refers to, as a list of none or one. The list is empty
// for a non-object, for a request naming no statistic, and for a HUD request without a version.
std::vector<nlohmann::json> ReportService::pinned_definitions(const nlohmann::json& params) const {
    if (!params.is_object()) return {};
    const bool named_by_statistic_id = params.contains("statistic_id");
    const nlohmann::json id = params.value(named_by_statistic_id ? "statistic_id" : "id", nlohmann::json());
    // Null and the empty string both count as not named.
    const auto named = [&](const char* key) {
        const nlohmann::json value = params.value(key, nlohmann::json());
        return !value.is_null() && value != "";
    };
    if (!named("id") && !named("statistic_id")) return {};
    const nlohmann::json version = params.value("version", nlohmann::json());
    // Tests for the key and not its value, so a HUD request with an explicit null version still
    // goes on to the lookup.
    if (params.value("scope", nlohmann::json()) == "hud" && !params.contains("version")) return {};
    return {analytics_->definition(id, version)};
}

nlohmann::json ReportService::list_hands(const nlohmann::json& params) const {
    return checked([&] { return queries::list_hands(*db_, params); });
}

nlohmann::json ReportService::drilldown(const nlohmann::json& params) const {
    return checked([&] { return queries::drilldown(*db_, params); });
}

// Returns ordered_json, which keeps the members in the order they were written; plain json would
// sort them by key.
nlohmann::ordered_json ReportService::hand(int64_t row_id) const {
    return checked([&] { return hand_detail::hand(*db_, row_id, check_); });
}

nlohmann::json ReportService::recent_jobs() const {
    return checked([&] { return import_provenance::read_recent_jobs(*db_, check_); });
}

// Adds the recent jobs and the statistic definitions to the query result. recent_jobs() enters
// checked() a second time inside this call.
nlohmann::json ReportService::dashboard(const nlohmann::json& params) const {
    return checked([&] {
        nlohmann::json result = queries::dashboard(*db_, params);
        result["recent_jobs"] = recent_jobs();
        result["stat_definitions"] = queries::stat_definitions();
        return result;
    });
}

nlohmann::json ReportService::filtered_hands(const nlohmann::json& params) const {
    return checked([&] { return statistic_reports::filtered_hands(*analytics_, params); });
}

// The results readers are built anew for each call on the shared connection, so they carry no
// state from one request to the next.
nlohmann::json ReportService::results(const nlohmann::json& params) const {
    return checked([&] { return results::ResultsReports(*db_, check_).report(params); });
}

nlohmann::json ReportService::results_hands(const nlohmann::json& params) const {
    return checked([&] { return results::ResultsReports(*db_, check_).hands(params); });
}

nlohmann::json ReportService::stakes_inventory(const nlohmann::json& params) const {
    return checked([&] { return results::ResultsReports(*db_, check_).stakes_inventory(params); });
}

nlohmann::json ReportService::sessions(const nlohmann::json& params) const {
    return checked([&] { return session_reports::sessions(*analytics_, params); });
}

// Reads the page first and then applies the preview rules, so a refused include_review discards a
// page that was already read.
nlohmann::json ReportService::session_hands(const nlohmann::json& params) const {
    return checked([&] {
        nlohmann::json page = session_reports::session_hands(*analytics_, params, check_);
        // The previews speak for the session's own player.
        const std::string player = money_sessions::session_identity(page["id"]).player;
        // The player must be taken out of page["id"] before this line, because the page is moved
        // away here.
        return hand_review::decorate_result(*db_, std::move(page), params, player);
    });
}

nlohmann::json ReportService::results_series(const nlohmann::json& params) const {
    return checked([&] { return results::ResultsReports(*db_, check_).series(params); });
}

nlohmann::json ReportService::results_series_hands(const nlohmann::json& params) const {
    return checked([&] { return results::ResultsReports(*db_, check_).series_hands(params); });
}

// The reader lives for this one call and borrows the service's connection, so nothing of it may be
// kept in the returned document.
nlohmann::json ReportService::player_overview(const nlohmann::json& params) const {
    return checked([&] { return player_overview::PlayerOverview(*db_, check_).report(params); });
}

// Writes into the caller's object and returns a reference to that same object, so the argument has
// to outlive the use of the result. A missing source revision is written as null, not left out.
nlohmann::json& ReportService::alias_context(nlohmann::json& result) const {
    result["dataset"] = dataset_;
    result["database_epoch"] = stored_epoch(*db_);
    result["source_revision"] = source_revision_ ? nlohmann::json(*source_revision_) : nlohmann::json();
    return result;
}

nlohmann::json ReportService::alias_overview(const nlohmann::json& params) const {
    return checked([&] {
        nlohmann::json result = player_overview::AliasOverview(*db_, check_).report(params);
        // The pinned overview carries its context; publication resolves the
        // alias again against this record.
        alias_context(result);
        // A copy of the alias as the report resolved it, kept beside the published one for the
        // later comparison.
        result["_alias_publication_guard"] = result["alias"];
        return result;
    });
}

namespace {

using queries::detail::entry;
using queries::detail::entry_or;

// A control counts by its presence, so "profile": null already makes a HUD request, as does scope
// "hud" on its own.
bool hud_request(const nlohmann::json& params) {
    bool hud = entry(params, "scope") == "hud";
    for (const char* key : HUD_MANIFEST_CONTROLS) hud = hud || (params.is_object() && params.contains(key));
    return hud;
}

// Alias components are historical; a HUD component is read through the
// admitted root statistic.
void refuse_hud_component(const nlohmann::json& params) {
    // Both conditions must hold: a component without HUD controls is served, and so is a HUD
    // request without a component.
    if (!entry(params, "component").is_null() && hud_request(params)) {
        throw core::ValueError(
            "Use the admitted root statistic route for HUD expression components; alias component routes are "
            "historical");
    }
}

}  // namespace

nlohmann::json ReportService::alias_report(const nlohmann::json& params) const {
    return checked([&] {
        nlohmann::json result = alias_reports::report(*alias_reports_, params);
        // The context is added just when the request pins a revision; without one the report goes
        // back as it was built.
        return entry(params, "alias_revision").is_null() ? result : alias_context(result);
    });
}

nlohmann::json ReportService::alias_hands(const nlohmann::json& params) const {
    return checked([&] {
        // Refused before the hands are read, so a HUD component request costs no query.
        refuse_hud_component(params);
        nlohmann::json result = alias_reports_->hands(alias_reports::hands_request(params));
        return entry(params, "alias_revision").is_null() ? result : alias_context(result);
    });
}

nlohmann::json ReportService::alias_statistic(const nlohmann::json& params) const {
    return checked([&] {
        // The same refusal as in alias_hands(), since this route accepts a component as well.
        refuse_hud_component(params);
        nlohmann::json result = alias_reports_->statistic(alias_reports::statistic_request(params));
        return entry(params, "alias_revision").is_null() ? result : alias_context(result);
    });
}

nlohmann::json ReportService::alias_sessions(const nlohmann::json& params) const {
    return checked([&] {
        // Passes a page of 50 from offset 0 when the request gives no limit or offset. The
        // revision goes on to the reader, but no database context is added to the reply.
        return alias_reports_->sessions(entry(params, "id"), statistic_reports::analytics_filters(params),
                                        entry_or(params, "limit", 50), entry_or(params, "offset", 0),
                                        entry(params, "alias_revision"));
    });
}

nlohmann::json ReportService::alias_session_hands(const nlohmann::json& params) const {
    return checked([&] {
        // The preview flag goes into the reader here, unlike session_hands(), which decorates the
        // finished page.
        return alias_reports_->session_hands(
            entry(params, "id"), entry(params, "session_id"), statistic_reports::analytics_filters(params),
            entry_or(params, "limit", 50), entry_or(params, "offset", 0), entry(params, "alias_revision"),
            hand_review::review_requested(params));
    });
}

nlohmann::json ReportService::aliases() const {
    return checked([&] { return saved_aliases::aliases(*db_); });
}

// The aliases are read without the request's parameters, so the list is the same whichever page of
// players is asked for.
nlohmann::json ReportService::players(const nlohmann::json& params) const {
    return checked([&] {
        nlohmann::json page = queries::players_page(*db_, params);
        page["aliases"] = aliases();
        return page;
    });
}

nlohmann::json ReportService::alias_metadata(const nlohmann::json& params) const {
    return checked([&] {
        // A size of 2 with both keys present proves that there are no others.
        if (!params.is_object() || params.size() != 2 || !params.contains("expected_dataset") ||
            !params.contains("expected_database_epoch")) {
            throw core::ValueError("Alias metadata requires only the selected database and epoch");
        }
        const nlohmann::json epoch = stored_epoch(*db_);
        // A database without a stored epoch is refused even if the request expects null, because
        // there is nothing to pin the aliases to.
        if (epoch.is_null() || params["expected_database_epoch"] != epoch || params["expected_dataset"] != dataset_) {
            throw alias_scope::AliasScopeConflict("The alias database changed; refresh its metadata");
        }
        // Reuses the epoch compared above, so the reply names the value that the request was
        // matched against.
        nlohmann::json result = {{"aliases", aliases()}, {"database_epoch", epoch}};
        // Measured as the reply is written; a partial list would read as complete.
        if (core::json_text(result, {.sort_keys = false, .spaced = true}).size() > ALIAS_METADATA_LIMIT) {
            throw core::ValueError("Complete alias metadata exceeds 8 MiB; no groups were omitted");
        }
        return result;
    });
}

// Like the results readers, the tournament reader is created per call and receives the service's
// check.
nlohmann::json ReportService::tournament_accounts(const nlohmann::json& params) const {
    return checked([&] { return tournament_reports::TournamentReports(*db_, check_).accounts(params); });
}

nlohmann::json ReportService::tournaments(const nlohmann::json& params) const {
    return checked([&] { return tournament_reports::TournamentReports(*db_, check_).list(params); });
}

nlohmann::json ReportService::tournament_detail(const nlohmann::json& params) const {
    return checked([&] { return tournament_reports::TournamentReports(*db_, check_).detail(params); });
}

nlohmann::json ReportService::tournament_history(const nlohmann::json& params) const {
    return checked([&] { return tournament_reports::TournamentReports(*db_, check_).history(params); });
}

// The dataset label comes from the argument, not from dataset_, so the caller has to pass the one
// it means.
nlohmann::ordered_json ReportService::export_bundle(const std::string& dataset,
                                                   const std::optional<std::string>& exported_at) const {
    return checked([&] { return hand_export::canonical_bundle(*db_, dataset, exported_at, check_); });
}

// All five filters are strings passed by position, so two swapped arguments would compile and
// select the wrong records. No check is handed to this read, unlike the export calls around it.
nlohmann::json ReportService::all_records(const std::string& variant, const std::string& player,
                                          const std::string& status, const std::string& family,
                                          const std::string& ruleset_id) const {
    return checked([&] { return hand_detail::all_records(*db_, variant, player, status, family, ruleset_id); });
}

nlohmann::ordered_json ReportService::counts() const {
    return checked([&] { return hand_export::counts(*db_, check_); });
}

// Passes on the path settled in the constructor, which is empty for an in-memory database opened
// without an explicit path.
nlohmann::ordered_json ReportService::diagnostics() const {
    return checked([&] { return hand_export::diagnostics(*db_, path_, check_); });
}

}  // namespace qm::report_service
