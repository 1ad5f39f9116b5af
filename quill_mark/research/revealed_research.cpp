#include "quill_mark/research/revealed_research.hpp"

#include <utility>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/research_report.hpp"
#include "quill_mark/research/research_routes.hpp"
#include "quill_mark/spots/revealed_ranges.hpp"

namespace qm::revealed_research {

namespace {

using core::AnalyticsError;
using core::member;
using stat_research::PrepareOptions;
using stat_research::ResearchView;

bool present(const json& params, const char* key) { return !member(params, key).is_null(); }

// A pin as sent back: the generation text, or its number.
bool same_generation(const json& pin, const std::string& current) {
    if (pin.is_string()) return pin.get_ref<const std::string&>() == current;
    return pin.is_number_integer() && std::to_string(pin.get<int64_t>()) == current;
}

template <class Answer>
void decorate(Answer& answer, const ResearchView& view) {
    const json& m = view.members;
    const json& params = m["retrospective_params"];
    const json& envelope = m["retrospective"];
    answer["schema_version"] = 4;
    answer["holding_basis"] = revealed_ranges::BASIS;
    answer["filters"] = m["filters"];
    answer["retrospective"] = envelope;
    Answer controls = Answer::object();
    controls["round"] = member(params, "round");
    controls["decision"] = member(params, "decision");
    if (present(params, "facing")) controls["facing"] = params["facing"];
    controls["expected_generation"] = m["generation"];
    controls["expected_retrospective_generation"] = envelope["generation"];
    answer["controls"] = std::move(controls);
    Answer boundaries = Answer::array({revealed_ranges::RESEARCH_BOUNDARY});
    if (answer.contains("boundaries")) {
        for (const auto& sentence : answer["boundaries"]) boundaries.push_back(sentence);
    }
    answer["boundaries"] = std::move(boundaries);
}

}  // namespace

RevealedResearch::RevealedResearch(core::Connection& db, Check check, std::string sample_mode)
    : StatResearch(db, std::move(check)), sample_mode_(std::move(sample_mode)) {
    if (sample_mode_ != "opportunities" && sample_mode_ != "hits" && sample_mode_ != "misses") {
        throw AnalyticsError("Choose an exact retrospective sample mode");
    }
}

ResearchView RevealedResearch::base(const json& params, const PrepareOptions& options) {
    if (options.reviewed_ownership) throw AnalyticsError("Retrospective ranges cannot enter a causal HUD population");
    if (!revealed_range_projection::schema_ready(db())) {
        throw AnalyticsError("Retrospective projection is unavailable; wait for the bounded source upgrade");
    }
    const json request = revealed_ranges::defaults(params, !options.identities.is_null());
    const std::string generation = revealed_range_projection::generation(db());
    if (present(request, "expected_retrospective_generation") &&
        !same_generation(request["expected_retrospective_generation"], generation)) {
        throw revealed_ranges::RevealedRangeConflict("Retrospective projection changed; reopen its exact range");
    }
    if (!revealed_ranges::selection(member(request, "retrospective_selection")).is_null() &&
        (!present(request, "expected_generation") || !present(request, "expected_retrospective_generation"))) {
        throw AnalyticsError("Exact retrospective cells require both projection generation pins");
    }
    ResearchView view = StatResearch::prepare(revealed_ranges::without_controls(request), options);
    const json& definition = view.members["definition"];
    if (!research_routes::ordinary_percentage(definition, "draw")) {
        throw AnalyticsError("Shown unchanged ranges require an ordinary percentage with a certified opportunity anchor");
    }
    if (member(definition, "source") == "decision" && !present(view.members, "profile_selection")) {
        // Only the request's betting decisions are researched, but a question
        // that never opens on one would be a draw statistic in disguise.
        const auto kinds = rows(view.sql +
                                    " SELECT COALESCE(MAX(d.kind='draw'),0) AS draws,COALESCE(MAX(d.kind<>'draw'),0) "
                                    "AS betting FROM evaluated e JOIN decision_facts d ON d.hand_row_id=e.hand_row_id "
                                    "AND d.player=e.player AND d.event_index=e.event_index WHERE e.opportunity=1",
                                view.args);
        const auto flag = [&](const char* name) {
            const auto* value = std::get_if<int64_t>(&kinds.at(0).at(name));
            return value != nullptr && *value == 1;
        };
        if (flag("draws") && !flag("betting")) {
            throw AnalyticsError("This statistic has draw opportunities; explicitly choose a betting question");
        }
    }
    view.members["retrospective_params"] = request;
    view.members["retrospective_generation"] = generation;
    return view;
}

ResearchView RevealedResearch::prepare(const json& params, const PrepareOptions& options) {
    // The unconditioned population behind the coverage is the causal one:
    // coverage never narrows to the eligible reveals.
    if (options.raw_context) return StatResearch::prepare(params, options);
    ResearchView view = base(params, options);
    json& m = view.members;
    const json cell = revealed_ranges::selection(member(m["retrospective_params"], "retrospective_selection"));
    const revealed_ranges::Reader reader = [this](std::string_view sql, const std::vector<core::SqlValue>& args) {
        return rows(sql, args);
    };
    auto partition = revealed_ranges::partition(reader, view.sql, view.args, cell,
                                                m["retrospective_generation"].get<std::string>());
    revealed_ranges::Columns columns;
    for (const auto& [id, label] : research_report::active_dimensions(m)) columns.dimensions.emplace_back(id);
    columns.compositions = m["composition"] == true;
    columns.stack_depth = m["stack_depth"] == true;
    view.sql = revealed_ranges::retrospective_stages(revealed_ranges::rename_stages(view.sql), view.args, cell,
                                                     columns, sample_mode_);
    m["retrospective"] = std::move(partition.envelope);
    m["retrospective_actions"] = std::move(partition.actions);
    m["retrospective_selection"] = cell;
    m["population"] = sample_mode_;
    last_ = view;
    return view;
}

ordered_json report(RevealedResearch& research, const json& params, bool reviewed_ownership, const json& identities) {
    ordered_json answer = research_report::report(research, params, reviewed_ownership, identities);
    decorate(answer, *research.last_view());
    return answer;
}

json hands(RevealedResearch& research, const json& params, const research_samples::SampleOptions& options) {
    json page = research_samples::hands(research, params, options);
    const ResearchView& view = *research.last_view();
    const bool compositions = view.members["composition"] == true;
    for (json& hand : page["hands"]) {
        for (json& decision : hand["research_decisions"]) {
            decision["holding"] = decision["causal_holding"];
            decision["holding_state"] = decision["causal_holding_state"];
            const json& observation = decision["revealed_observation"];
            decision["retrospective_observation"] =
                observation.is_string() ? core::parse_strict_json(observation.get<std::string>()) : json();
            if (compositions) {
                decision["retrospective_holding_composition"] = decision["holding_composition"];
                decision["holding_composition"] = decision["causal_holding_composition"];
                holding_composition::detail(decision, true);
                decision.erase("causal_holding_composition");
            }
            for (const char* helper : {"causal_holding", "causal_holding_state", "revealed_observation"}) {
                decision.erase(helper);
            }
        }
    }
    decorate(page, view);
    return page;
}

ordered_json matrix(const report_service::ReportService& service, const json& params) {
    const auto& revision = service.source_revision();
    revealed_ranges::matrix_admission(params, revision ? json(*revision) : json(nullptr));
    // Rows, cells and cash flow are read over the causal comparison's
    // columns, totals and pins; until that comparison exists the shown
    // matrix refuses here.
    throw AnalyticsError("Shown unchanged spot matrices are not available in this version of Quillmark");
}

}  // namespace qm::revealed_research
