/*
 * Connects the version-2 line tendency report to the saved-study code by installing a table of
 * forwarding lambdas for requests, cutoffs, bookmarks, reports and publication checks.
 */
#include "quill_mark/lines/line_tendency_studies.hpp"

#include <mutex>

#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/lines/line_tendencies_v2.hpp"
#include "quill_mark/lines/line_tendency_focus.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/saved_exact_studies.hpp"

namespace qm::line_tendency_studies {

// May be called repeatedly or from several threads: one caller installs the table while the others
// wait for it. If the installation throws, the flag stays unset and the next call tries again.
void register_studies() {
    using nlohmann::json;
    static std::once_flag once;
    std::call_once(once, [] {
        // Designated initializers must keep the order in which the struct declares its fields.
        saved_exact_studies::install_line_tendencies({
            .request = [](const json& body) { return line_tendencies_v2::request(body, false); },
            .cutoff = [](const json& value, const std::string& variant) {
                return line_tendencies::cutoff(value, variant);
            },
            .definition_hash = [] { return line_tendencies_v2::definition_hash(); },
            .normalize_focus = [](const json& bookmark, const json& question) {
                return line_tendency_focus::normalize(bookmark, question);
            },
            .report = [](const report_service::ReportService& service, const json& body) {
                // The false matches the one in the request hook, so a study is run in the same
                // mode it was checked in.
                return line_tendencies_v2::report(service, body, false);
            },
            .resolve = [](const report_service::ReportService& service, const json& question, const json& bookmark) {
                return line_tendency_focus::resolve(service, question, bookmark);
            },
            .validate_resolution = [](const json& bookmark, const json& question, const json& resolution,
                                      const json& report) {
                return line_tendency_focus::validate_resolution(bookmark, question, resolution, report);
            },
            .assert_publication = [](core::Connection& db, const json& result) {
                line_tendencies_v2::assert_publication(db, result);
            },
        });
    });
}

}  // namespace qm::line_tendency_studies
