#include "quill_mark/reports/report_service.hpp"

#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/player_overview.hpp"
#include "quill_mark/statistics/results.hpp"
#include "quill_mark/storage/queries/hand_review.hpp"
#include "quill_mark/storage/queries/hand_detail.hpp"
#include "quill_mark/storage/import/import_provenance.hpp"
#include "quill_mark/statistics/money_sessions.hpp"
#include "quill_mark/statistics/session_reports.hpp"
#include "quill_mark/statistics/statistic_reports.hpp"
#include "quill_mark/storage/queries/hand_export.hpp"
#include "quill_mark/storage/queries/queries.hpp"
#include "quill_mark/storage/queries/tournament_reports.hpp"

namespace qm::report_service {

namespace {

std::string missing_tables(core::Connection& db) {
    std::set<std::string> present;
    auto select = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    while (select.step()) present.insert(select.column_text(0));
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

// The admission of a HUD manifest for a statistic read: a historical request
// has none. HUD requests (and manifest controls) need the HUD payload work,
// which is not part of this version.
void report_manifest(const nlohmann::json& params) {
    bool hud = params.is_object() && params.value("scope", nlohmann::json()) == "hud";
    for (const char* control : HUD_MANIFEST_CONTROLS) hud = hud || (params.is_object() && params.contains(control));
    if (hud) throw core::ValueError("HUD statistics are not available in this version of Quillmark");
}

// Root-depth pins need the decision-depth work, which is not part of this
// version.
void refuse_pins(const nlohmann::json& params) {
    if (!params.is_object()) return;
    if (params.contains("expected_depth_generation")) {
        throw core::ValueError("Root-depth pins are not available in this version of Quillmark");
    }
}

// The opening-anchor context of anchored built-ins, from the result's own
// definition.
void attach_opening_anchor(nlohmann::json& result) { core_opening_anchors::attach(result); }

}  // namespace

ReportService::ReportService(core::Connection& db, ReportServiceOptions options)
    : db_(&db), check_(options.check ? std::move(options.check) : Check([] {})) {
    check_();
    if (const auto missing = missing_tables(db); !missing.empty()) {
        throw core::ValueError("Existing report schema is required; missing tables: " + missing);
    }
    if ((options.dataset != "user" && options.dataset != "demo") || !options.require_hud_manifest.is_boolean()) {
        throw core::ValueError("Invalid HUD report context");
    }
    dataset_ = options.dataset;
    source_revision_ = std::move(options.source_revision);
    require_hud_manifest_ = options.require_hud_manifest.get<bool>();
    support_capture_ = std::move(options.support_capture);
    analytics_ = std::make_unique<analytics::Analytics>(db, false);
    analytics_->check = check_;
    path_ = options.path ? *options.path : main_database_file(db);
    check_();
}

nlohmann::json ReportService::list_hands(const nlohmann::json& params) const {
    return checked([&] { return queries::list_hands(*db_, params); });
}

nlohmann::json ReportService::drilldown(const nlohmann::json& params) const {
    return checked([&] { return queries::drilldown(*db_, params); });
}

nlohmann::json ReportService::hand(int64_t row_id) const {
    return checked([&] { return hand_detail::hand(*db_, row_id, check_); });
}

nlohmann::json ReportService::recent_jobs() const {
    return checked([&] { return import_provenance::read_recent_jobs(*db_, check_); });
}

nlohmann::json ReportService::dashboard(const nlohmann::json& params) const {
    return checked([&] {
        nlohmann::json result = queries::dashboard(*db_, params);
        result["recent_jobs"] = recent_jobs();
        result["stat_definitions"] = queries::stat_definitions();
        return result;
    });
}

nlohmann::json ReportService::statistic(const nlohmann::json& params) const {
    return checked([&] {
        statistic_reports::statistic_id(params);
        report_manifest(params);
        refuse_pins(params);
        nlohmann::json result = statistic_reports::statistic(*analytics_, params, false, false);
        attach_opening_anchor(result);
        return result;
    });
}

nlohmann::json ReportService::statistic_batch(const nlohmann::json& params) const {
    return checked([&] {
        statistic_reports::batch_ids(params);
        report_manifest(params);
        refuse_pins(params);
        nlohmann::json result = statistic_reports::statistic_batch(*analytics_, params, false, false);
        for (nlohmann::json& item : result["statistics"]) attach_opening_anchor(item);
        return result;
    });
}

nlohmann::json ReportService::statistic_hands(const nlohmann::json& params) const {
    return checked([&] {
        statistic_reports::statistic_id(params);
        refuse_pins(params);
        report_manifest(params);
        nlohmann::json result = statistic_reports::statistic_hands(*analytics_, params, false, false);
        attach_opening_anchor(result);
        return result;
    });
}

nlohmann::json ReportService::filtered_hands(const nlohmann::json& params) const {
    return checked([&] { return statistic_reports::filtered_hands(*analytics_, params); });
}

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

nlohmann::json ReportService::session_hands(const nlohmann::json& params) const {
    return checked([&] {
        nlohmann::json page = session_reports::session_hands(*analytics_, params, check_);
        // The previews speak for the session's own player.
        const std::string player = money_sessions::session_identity(page["id"]).player;
        return hand_review::decorate_result(*db_, std::move(page), params, player);
    });
}

nlohmann::json ReportService::results_series(const nlohmann::json& params) const {
    return checked([&] { return results::ResultsReports(*db_, check_).series(params); });
}

nlohmann::json ReportService::results_series_hands(const nlohmann::json& params) const {
    return checked([&] { return results::ResultsReports(*db_, check_).series_hands(params); });
}

nlohmann::json ReportService::player_overview(const nlohmann::json& params) const {
    return checked([&] { return player_overview::PlayerOverview(*db_, check_).report(params); });
}

nlohmann::json ReportService::alias_overview(const nlohmann::json& params) const {
    return checked([&] {
        nlohmann::json result = player_overview::AliasOverview(*db_, check_).report(params);
        // The pinned overview carries its context; publication resolves the
        // alias again against this record.
        result["dataset"] = dataset_;
        const auto epoch = db_->query_text("SELECT value FROM meta WHERE key='database_epoch'");
        result["database_epoch"] = epoch ? nlohmann::json(*epoch) : nlohmann::json();
        result["source_revision"] = source_revision_ ? nlohmann::json(*source_revision_) : nlohmann::json();
        result["_alias_publication_guard"] = result["alias"];
        return result;
    });
}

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

nlohmann::ordered_json ReportService::export_bundle(const std::string& dataset,
                                                   const std::optional<std::string>& exported_at) const {
    return checked([&] { return hand_export::canonical_bundle(*db_, dataset, exported_at, check_); });
}

nlohmann::json ReportService::all_records(const std::string& variant, const std::string& player,
                                          const std::string& status, const std::string& family,
                                          const std::string& ruleset_id) const {
    return checked([&] { return hand_detail::all_records(*db_, variant, player, status, family, ruleset_id); });
}

nlohmann::ordered_json ReportService::counts() const {
    return checked([&] { return hand_export::counts(*db_, check_); });
}

nlohmann::ordered_json ReportService::diagnostics() const {
    return checked([&] { return hand_export::diagnostics(*db_, path_, check_); });
}

}  // namespace qm::report_service
