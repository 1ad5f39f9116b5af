#include "quill_mark/store/research_sample_reports.hpp"

#include <algorithm>
#include <string>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_wager_proof.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/recorded_contexts.hpp"
#include "quill_mark/research/research_routes.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_reports.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::research_sample_reports {

using nlohmann::json;

namespace {

using alias_scope::AliasScopeConflict;
using core::member;
using core::ValueError;

constexpr const char* CLOSED_PREVIEW = "Earlier choices require one closed historical root request";

// Text of 1 to 2000 characters without control characters.
bool source_token(const json& value) {
    if (!value.is_string()) return false;
    const auto points = core::decode_utf8(value.get_ref<const std::string&>());
    return points && !points->empty() && points->size() <= 2000 &&
           std::none_of(points->begin(), points->end(), [](char32_t c) { return c < 32; });
}

bool nonempty_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// A question whose prior line ties it to one source: the engine request
// without the route's own pins, and the hash of the definition it pinned.
struct Pinned {
    json question;
    std::string definition_hash;
};

// The pins of a prior-line question, checked against the service before any
// population is read. Saved groups, HUD populations, components and the
// other pinned sources belong to the research route.
Pinned pinned_question(report_service::ReportService& service, const json& params, const json& line) {
    for (const char* key : {"alias_id", "alias_revision", "scope", "component"}) {
        if (params.contains(key)) {
            throw ValueError("Research control " + std::string(key) +
                             " is not available on research samples and earlier choices in this version of Quillmark");
        }
    }
    const auto epoch = migrations::meta_value(service.db(), "database_epoch");
    if (member(params, "expected_dataset") != service.dataset()) {
        throw AliasScopeConflict("The prior-line database changed; reopen its question");
    }
    if (!epoch || member(params, "expected_database_epoch") != *epoch) {
        throw AliasScopeConflict("The prior-line database epoch changed; reopen its question");
    }
    if (params.contains("situation")) {
        throw ValueError("Source-pinned group Research cannot reinterpret an actor-specific situation");
    }
    const json own = service.source_revision() ? json(*service.source_revision()) : json();
    const json token = params.contains("expected_source_revision") ? params["expected_source_revision"] : own;
    if (!source_token(token)) throw ValueError("Provide the exact source snapshot revision");
    if (token != own) throw AliasScopeConflict("The saved-group source changed; reopen the exact matrix");
    const json& expected_hash = member(params, "expected_definition_hash");
    if (!prior_wager_proof::hex64(expected_hash)) throw ValueError("Source-pinned Research requires the immutable statistic body hash");
    const json definition = service.analytics().definition(member(params, "statistic_id"), member(params, "version"));
    const json& family = member(line, "family");
    if (!family.is_string() || !research_routes::ordinary_percentage(definition, family.get<std::string>())) {
        throw ValueError(
            "Source-pinned matrix Research requires an ordinary draw percentage with a certified opportunity anchor");
    }
    Pinned out;
    out.definition_hash = hud_manifest::canonical_hash(definition);
    if (out.definition_hash != expected_hash) {
        throw AliasScopeConflict("The pinned Research definition changed; reopen the matrix");
    }
    const json filters = statistic_reports::analytics_filters(params);
    bool scoped = true;
    for (const char* key : {"family", "variant", "ruleset_id", "currency", "unit_scale", "room", "betting", "game_kind"})
        scoped = scoped && !member(filters, key).is_null() && member(filters, key) != "";
    if (!scoped || member(filters, "family") != member(line, "family")) {
        throw ValueError("Source-pinned group Research requires the exact common draw game and money scope");
    }
    out.question = params;
    out.question.erase("expected_source_revision");
    out.question.erase("expected_definition_hash");
    return out;
}

json& stamp_source(json& answer, report_service::ReportService& service, const json& params, const Pinned& pinned) {
    answer["source_revision"] = service.source_revision() ? json(*service.source_revision()) : json();
    answer["dataset"] = service.dataset();
    answer["database_epoch"] = member(params, "expected_database_epoch");
    answer["definition_hash"] = pinned.definition_hash;
    return answer;
}

}  // namespace

json stat_research_hands(report_service::ReportService& service, const json& params, const json& selected_anchor) {
    service.check();
    stat_research::StatResearch research(service.db(), service.check_callable());
    research_samples::SampleOptions options;
    options.selected_anchor = selected_anchor;
    const json line = params.is_object() ? prior_lines::request_line(service.analytics(), params) : json();
    json answer;
    if (line.is_null()) {
        if (params.is_object() && params.contains("expected_definition_hash")) {
            throw ValueError("Research definition hashes require an explicit source-pinned saved group");
        }
        answer = research_samples::hands(research, params, options);
    } else {
        const Pinned pinned = pinned_question(service, params, line);
        answer = research_samples::hands(research, pinned.question, options);
        answer["filters"] = query_filters::QueryFilters::parse(statistic_reports::analytics_filters(pinned.question)).to_json();
        stamp_source(answer, service, params, pinned);
    }
    service.check();
    return answer;
}

json prior_holding_preview(report_service::ReportService& service, const json& params) {
    service.check();
    if (!params.is_object()) throw ValueError(CLOSED_PREVIEW);
    for (const auto& [key, value] : params.items()) {
        const bool known =
            query_filters::is_filter_key(key) ||
            std::find(stat_research::PRIOR_PREVIEW_CONTROLS.begin(), stat_research::PRIOR_PREVIEW_CONTROLS.end(),
                      key) != stat_research::PRIOR_PREVIEW_CONTROLS.end() ||
            key == "alias_id" || key == "alias_revision" || key == "expected_definition_hash" ||
            key == "expected_source_revision";
        if (!known) throw ValueError(CLOSED_PREVIEW);
    }
    for (const char* pin : {"expected_source_revision", "expected_definition_hash", "expected_generation",
                            "expected_dataset", "expected_database_epoch"}) {
        if (!nonempty_text(member(params, pin))) {
            throw ValueError("Earlier choices require complete current source, definition and generation pins");
        }
    }
    const json line = prior_lines::request_line(service.analytics(), params);
    if (line.is_null()) throw ValueError("Earlier choices require the admitted prior line");
    const Pinned pinned = pinned_question(service, params, line);
    stat_research::StatResearch research(service.db(), service.check_callable());
    json answer = research_samples::prior_holding_preview(research, pinned.question);
    stamp_source(answer, service, params, pinned);
    service.check();
    return answer;
}

json research_recorded_contexts(report_service::ReportService& service, const json& params) {
    return recorded_contexts::report(service.db(), service.check_callable(), service.dataset(),
                                     service.source_revision(), params);
}

}  // namespace qm::research_sample_reports
