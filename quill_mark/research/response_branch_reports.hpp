#pragma once
// Response branch research: one certified outcome of the next-response
// summary becomes the root of ordinary Research panels. Every known
// certificate of the outcome seeds a navigation lineage whose cursor stands
// at the certified response end while its subject stays the selected
// player's own decision; the branch's successive selection walks on from
// there and the ordinary engine answers over the reached decisions. The
// original statistic's counts travel beside the branch unchanged. Nothing
// is written.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::response_branch_reports {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view PATH = "/api/statistics/research/response-episodes/research";
inline constexpr std::string_view HANDS_PATH = "/api/statistics/research/response-episodes/research/hands";
inline constexpr std::string_view KIND = "research_response_branch";

// The normalized `episode_branch`.
json branch(const json& value);

struct Request {
    json params;    // the next-response request without `episode_branch`
    json question;  // its Research question
    json branch;    // the normalized branch
};
Request request(const json& params, bool hands);

// The Research question, for the HTTP layer's ordinary context admission.
json admission(const json& params, bool hands);

// The seed lineages of the known certificates of `family`/`outcome`, once
// each by canonical hash, in first-seen order.
json seeds(const std::vector<json>& certificates, const std::string& family, const std::string& outcome);

// The view's chain with its `context_population` and `research` stages
// renamed as the branch's originals; each head must occur exactly once.
std::string original_stages(std::string_view sql);

// The "research_response_branch" document: the branch panels, or with
// `hands` the branch's page of histories.
ordered_json report(const report_service::ReportService& service, const json& params, bool hands);

// Under the store lock, right before a branch result is published: its
// Research, depth and stakes generations must still be current (409s).
void assert_publication(core::Connection& db, const nlohmann::ordered_json& result);

}  // namespace qm::response_branch_reports
