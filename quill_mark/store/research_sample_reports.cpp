/*
 * Turns report requests into calls on the research route and the recorded-contexts report, with
 * the service supplying connection, dataset and checks. The sample page and the contexts are
 * passed straight on. The earlier-holding preview first refuses requests that are open-ended,
 * unpinned or without a prior line, and only then reaches the route.
 */
#include "quill_mark/store/research_sample_reports.hpp"

#include <algorithm>
#include <string>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/recorded_contexts.hpp"
#include "quill_mark/research/research_routes.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/statistics/query_filters.hpp"

namespace qm::research_sample_reports {

using nlohmann::json;

namespace {

using core::member;
using core::ValueError;

// Shared by two refusals: parameters that are not an object, and an object with an unknown key.
constexpr const char* CLOSED_PREVIEW = "Earlier choices require one closed historical root request";

// The type test must come first, since get_ref throws a JSON type error on anything but a string.
bool nonempty_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

}  // namespace

json stat_research_hands(report_service::ReportService& service, const json& params, const json& selected_anchor) {
    return json(research_routes::stat_research(service, params, true, selected_anchor));
}

json prior_holding_preview(report_service::ReportService& service, const json& params) {
    service.check();
    if (!params.is_object()) throw ValueError(CLOSED_PREVIEW);
    // An unknown key is refused rather than ignored, so a misspelled filter cannot silently widen
    // the request. An empty object passes this loop and fails at the pins below.
    for (const auto& [key, value] : params.items()) {
        const bool known =
            query_filters::is_filter_key(key) ||
            std::find(stat_research::PRIOR_PREVIEW_CONTROLS.begin(), stat_research::PRIOR_PREVIEW_CONTROLS.end(),
                      key) != stat_research::PRIOR_PREVIEW_CONTROLS.end() ||
            key == "alias_id" || key == "alias_revision" || key == "expected_definition_hash" ||
            key == "expected_source_revision";
        if (!known) throw ValueError(CLOSED_PREVIEW);
    }
    // Three of these pins, generation, dataset and epoch, are not named in the key test above, so
    // the filter keys or the preview controls have to admit them; otherwise no request could pass
    // both loops.
    for (const char* pin : {"expected_source_revision", "expected_definition_hash", "expected_generation",
                            "expected_dataset", "expected_database_epoch"}) {
        if (!nonempty_text(member(params, pin))) {
            throw ValueError("Earlier choices require complete current source, definition and generation pins");
        }
    }
    // Comes after the checks on the request's shape because it consults the analytics engine; a
    // null line means that the request carries none to preview.
    if (prior_lines::request_line(service.analytics(), params).is_null()) {
        throw ValueError("Earlier choices require the admitted prior line");
    }
    return json(research_routes::prior_holding_preview(service, params));
}

json research_recorded_contexts(report_service::ReportService& service, const json& params) {
    return recorded_contexts::report(service.db(), service.check_callable(), service.dataset(),
                                     service.source_revision(), params);
}

}  // namespace qm::research_sample_reports
