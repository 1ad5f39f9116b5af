/*
 * Installs a table of captureless callbacks that forward saved table-line studies to the line
 * explorer's checks and its two panels, with both panels rebuilding their source from the report
 * service on each call.
 */
#include "quill_mark/lines/line_explorer_studies.hpp"

#include <mutex>

#include "quill_mark/lines/line_explorer.hpp"
#include "quill_mark/lines/line_explorer_details.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/saved_exact_studies.hpp"

namespace qm::line_explorer_studies {

namespace {

line_explorer::Source source_of(const report_service::ReportService& service) {
    return {service.db(), service.dataset(), service.source_revision(), service.check_callable()};
}

}  // namespace

void register_studies() {
    static std::once_flag once;
    // Later or concurrent calls wait for the first and then do nothing; if the install throws, the
    // flag stays unset and the next call tries again.
    std::call_once(once, [] {
        saved_exact_studies::install_table_lines({
            .request = [](const nlohmann::json& body) { return line_explorer::request(body); },
            .check_context = [](const nlohmann::json& context) { line_explorer::check_context(context); },
            .check_action = [](const nlohmann::json& action, bool sizes) { line_explorer::check_action(action, sizes); },
            .canonical_depths = [](const nlohmann::json& list, const char* refusal) {
                line_explorer::canonical_depths(list, refusal);
            },
            .report = [](const report_service::ReportService& service, const nlohmann::json& body) {
                // The report callback runs the explorer's own detail, while the details callback
                // below runs the separate details module.
                return line_explorer::detail(source_of(service), body);
            },
            .details = [](const report_service::ReportService& service, const nlohmann::json& body) {
                return line_explorer_details::detail(source_of(service), body);
            },
        });
    });
}

}  // namespace qm::line_explorer_studies
