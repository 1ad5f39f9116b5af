#pragma once
// One immutable conditional Research question asked of two historical
// populations (an exact room account or a frozen saved group each) on the
// same snapshot: both sides share filters, statistic revision, controls and
// conditions, and are laid out on shared holding-by-action axes. Read-only:
// admission and every read run inside one configuration snapshot.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/research/revealed_research.hpp"
#include "quill_mark/research/stat_research.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::research_comparison {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr int64_t MAX_RESPONSE_BYTES = 8388608;

// What admission settled for one request.
struct Admitted {
    int schema_version = 1;
    json question;
    json definition;
    std::string digest;
    json filters;
    json request;
    stat_research::ResearchView left;
    std::optional<stat_research::ResearchView> right;  // empty: the left view serves both sides
    json members;      // {left, right}: the kept members
    json populations;  // {left, right}: the receipts
    json limits;
    std::string source_revision;
    std::string epoch;
    json generation;
    std::string question_hash;
    std::string comparison_hash;
    std::string policy;
    // The shown-unchanged basis: the views are later-reveal views, read
    // through `engine`, and the question may fix one retrospective cell.
    bool shown = false;
    json retrospective_selection;
    json retrospective_generation;
    stat_research::StatResearch* engine = nullptr;

    stat_research::ResearchView& view(const std::string& side) { return side == "right" && right ? *right : left; }
};

class ResearchComparison {
public:
    // ValueError "Comparison check must be callable" without a check.
    ResearchComparison(core::Connection& db, std::function<void()> check);

    // The "two_population_research_comparison" packet.
    ordered_json report(const json& body, const std::string& dataset, const std::optional<std::string>& source_revision);

    // The "two_population_research_comparison_hands" page of one side,
    // bound to the report by `expected_comparison_hash`.
    ordered_json hands(const json& body, const std::string& dataset, const std::optional<std::string>& source_revision);

    // Validates the request and admits both populations; `hands` for a
    // sample-page body.
    Admitted admit(const json& body, const std::string& dataset, const std::optional<std::string>& source_revision,
                   bool hands = false);

    // (receipt, kept members) of one side.
    std::pair<ordered_json, json> population(const json& selector, const json& room, const json& excluded);

private:
    core::Connection* db_;
    std::function<void()> check_;
    stat_research::StatResearch research_;
    std::unique_ptr<revealed_research::RevealedResearch> revealed_;
};

// The report facade's comparison (or, with `hands`, its sample page) on its
// snapshot.
ordered_json research_comparison(const report_service::ReportService& service, const json& body, bool hands = false);

// The group sides of an answered comparison body, as publication guards:
// each {selector, members} re-resolved before the answer is published.
ordered_json population_guards(core::Connection& db, const json& body);

}  // namespace qm::research_comparison
