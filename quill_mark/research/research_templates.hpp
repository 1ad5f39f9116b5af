#pragma once
// Prepared research templates: a built-in catalogue of two-card research
// questions for one exact pure-draw game, and the unsaved runs of one of
// their cards. A recipe (template, population, filters) is hydrated exactly
// as a Saved Research card would be and run through the shared research
// question executor. Nothing is stored or cached: every run rebuilds the
// recipe, and its pins (template, prepared and question hashes, source
// revision, projection generations) turn any change into a conflict.

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/statistics/analytics.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::research_templates {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr int64_t MAX_SCHEMA = 6;
inline constexpr const char* UNAVAILABLE_REASON = "A pinned statistic revision is unavailable or unsupported.";
inline constexpr const char* CARD_UNAVAILABLE = "Pinned statistic revision is unavailable.";

// The stale pins of a prepared question (409).
class ResearchTemplateConflict : public research_workbooks::ResearchWorkbookConflict {
public:
    using ResearchWorkbookConflict::ResearchWorkbookConflict;
};

// Every template a catalogue schema knows, listed or not, in catalogue
// order; each with its `triple_only` flag. Fresh records per call.
json templates(int64_t schema);

class ResearchTemplates {
public:
    // `check` is called between cards and before every run; it must be set.
    ResearchTemplates(core::Connection& db, analytics::Analytics& analytics, std::function<void()> check);

    json catalog(const json& params, const std::string& dataset, const json& source_revision);
    json prepare(const json& body, const std::string& dataset, const json& source_revision);
    ordered_json research(const json& body, const std::string& dataset, const json& source_revision,
                          bool hands = false);

private:
    struct Prepared {
        json entry;
        json cards;
        std::string hash;
        json answer;
    };
    // The catalogue entry of one template for one game.
    json descriptor(const json& spec, const json& game, int64_t schema);
    json population(const json& value);
    Prepared prepared(const json& recipe, const json& context, int64_t schema, const json& source_revision);
    void check();

    core::Connection& db_;
    analytics::Analytics& analytics_;
    std::function<void()> check_;
};

// One snapshot read of the report facade by its action: "catalog",
// "prepare", "research" or "hands".
ordered_json read_action(report_service::ReportService& reports, const json& params, const std::string& action);

}  // namespace qm::research_templates
