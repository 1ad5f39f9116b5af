#pragma once
// The research engine on the shown-unchanged basis: the ordinary research
// view is prepared and counted by later-reveal state, then its population
// stages are renamed and replaced by the eligible decisions, each described
// by the holding shown later. Reports and sample pages are the ordinary
// ones over that population, with the envelope and pins that reopen it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/research/stat_research.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::revealed_research {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

class RevealedResearch : public stat_research::StatResearch {
public:
    // `sample_mode`: "opportunities", "hits" or "misses".
    RevealedResearch(core::Connection& db, Check check = {}, std::string sample_mode = "opportunities");

    // The causal view admitted for the shown-unchanged basis, with the
    // defaulted request as `retrospective_params`.
    stat_research::ResearchView base(const json& params, const stat_research::PrepareOptions& options = {});
    // The retrospective view: `base`, partitioned, with the eligible
    // population in place of the causal one.
    stat_research::ResearchView prepare(const json& params,
                                        const stat_research::PrepareOptions& options = {}) override;

    const std::optional<stat_research::ResearchView>& last_view() const { return last_; }

private:
    std::string sample_mode_;
    std::optional<stat_research::ResearchView> last_;
};

// The research report of the shown-unchanged request, decorated.
ordered_json report(RevealedResearch& research, const json& params, bool reviewed_ownership = false,
                    const json& identities = nullptr);

// The sample page, each decision showing its causal holding again and the
// later reveal as `retrospective_observation`; decorated.
json hands(RevealedResearch& research, const json& params, const research_samples::SampleOptions& options = {});

// The later-reveal spot matrix of one request on the service's snapshot:
// the matrix admission against the service's source revision, the causal
// spot comparison of the same request, then its rows, cells and cash flow
// over the eligible decisions by shown holding. Counts, context counts and
// coverage stay the causal comparison's.
ordered_json matrix(const report_service::ReportService& service, const json& params);

}  // namespace qm::revealed_research
