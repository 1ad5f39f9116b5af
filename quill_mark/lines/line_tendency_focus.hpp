#pragma once
// Line bookmarks: a saved question's chosen line named by its semantic key
// (never by rank, sources or counts), found again in one ordinary pass of
// the newer report, and the page that holds it. `normalize` checks that a
// bookmark is canonical for its question, `resolve` runs the report with a
// page selector that finds the line, and `validate_resolution` re-checks a
// resolution against its bookmark and page before anything is published.

#include <array>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

namespace qm::report_service {
class ReportService;
}

namespace qm::line_tendency_focus {

using json = nlohmann::json;

inline constexpr std::array<std::string_view, 3> STATES = {"matched", "below_min_samples", "no_current_match"};
inline constexpr int64_t PAGE = 25;

// A deep copy of a canonical bookmark, or AnalyticsError.
json normalize(const json& bookmark, const json& question);
// The key of a report line rebuilt from the question and the row.
json line_key(const json& question, const json& row);
// (the question at the resolved page, that page's report, the resolution).
std::tuple<json, json, json> resolve(const report_service::ReportService& service, const json& question,
                                     const json& bookmark);
// A deep copy of a resolution that still holds against its bookmark and page.
json validate_resolution(const json& bookmark, const json& question, const json& resolution, const json& report);

}  // namespace qm::line_tendency_focus
