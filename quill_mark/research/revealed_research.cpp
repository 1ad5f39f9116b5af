/*
 * Answers percentage questions over decisions whose holding was revealed later, either as a
 * report, as a page of hands or as a matrix of holding by action. base() admits the request,
 * checks its generation pins and returns the causal view; prepare() adds the reveal partition,
 * rewrites the SQL stages and keeps the view in last_. report() and hands() run the shared
 * research code first and then decorate its answer from last_view(), so that order matters.
 * matrix() skips prepare(): it runs a causal comparison for columns and limits, calls base() for
 * the same question, and counts rows, cells and cash flow from one evidence query.
 */
#include "quill_mark/research/revealed_research.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/core/sqlite_held_rows.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/held_population.hpp"
#include "quill_mark/research/research_report.hpp"
#include "quill_mark/research/research_cashflow.hpp"
#include "quill_mark/research/research_routes.hpp"
#include "quill_mark/research/spot_comparison_report.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/spots/matrix_aggregation.hpp"
#include "quill_mark/spots/revealed_ranges.hpp"

namespace qm::revealed_research {

namespace {

using core::AnalyticsError;
using core::member;
using stat_research::PrepareOptions;
using stat_research::ResearchView;

// A control sent as null counts as not sent, so a null pin is not compared and a null selection
// asks for nothing.
bool present(const json& params, const char* key) { return !member(params, key).is_null(); }

// A pin as sent back: the generation text, or its number.
bool same_generation(const json& pin, const std::string& current) {
    // Text must match exactly, so "012" does not match "12". The integer 12 does match the
    // generation "12", while 12.0, a boolean or an object is refused as a mismatch.
    if (pin.is_string()) return pin.get_ref<const std::string&>() == current;
    return pin.is_number_integer() && std::to_string(pin.get<int64_t>()) == current;
}

// A template because report() builds an ordered_json and hands() a json. It reads members that
// prepare() sets, so it needs a view that came through there, and it replaces the answer's own
// controls, filters and schema version.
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
    // Round and decision are written even when null, while facing appears only if the request sent
    // it.
    controls["round"] = member(params, "round");
    controls["decision"] = member(params, "decision");
    if (present(params, "facing")) controls["facing"] = params["facing"];
    // Both current generations go back as pins, so a client that repeats these controls gets a
    // conflict from base() if the retrospective projection has moved since.
    controls["expected_generation"] = m["generation"];
    controls["expected_retrospective_generation"] = envelope["generation"];
    answer["controls"] = std::move(controls);
    // The new list is built apart and assigned last, because the old sentences are still read from
    // the answer. The retrospective boundary comes first and the report's own follow in their
    // order.
    Answer boundaries = Answer::array({revealed_ranges::RESEARCH_BOUNDARY});
    if (answer.contains("boundaries")) {
        for (const auto& sentence : answer["boundaries"]) boundaries.push_back(sentence);
    }
    answer["boundaries"] = std::move(boundaries);
}

}  // namespace

RevealedResearch::RevealedResearch(core::Connection& db, Check check, std::string sample_mode)
    : StatResearch(db, std::move(check)), sample_mode_(std::move(sample_mode)) {
    // The mode is checked once here, since prepare() later passes it unchecked to the stage
    // builder and also publishes it as the population.
    if (sample_mode_ != "opportunities" && sample_mode_ != "hits" && sample_mode_ != "misses") {
        throw AnalyticsError("Choose an exact retrospective sample mode");
    }
}

// Returns the view with its causal SQL still unchanged. prepare() rewrites that SQL afterwards,
// while matrix() depends on it staying as it is so that it can compare the chain with the
// comparison's.
ResearchView RevealedResearch::base(const json& params, const PrepareOptions& options) {
    if (options.reviewed_ownership) throw AnalyticsError("Retrospective ranges cannot enter a causal HUD population");
    if (!revealed_range_projection::schema_ready(db())) {
        throw AnalyticsError("Retrospective projection is unavailable; wait for the bounded source upgrade");
    }
    // Defaults are told whether accounts were given from outside. Any non-null identities value
    // counts, even an empty list.
    const json request = revealed_ranges::defaults(params, !options.identities.is_null());
    const std::string generation = revealed_range_projection::generation(db());
    // The pin is optional at this point; when sent, it must name the current generation. A
    // mismatch raises its own conflict type, so callers can tell a stale range from a badly formed
    // request.
    if (present(request, "expected_retrospective_generation") &&
        !same_generation(request["expected_retrospective_generation"], generation)) {
        throw revealed_ranges::RevealedRangeConflict("Retrospective projection changed; reopen its exact range");
    }
    // One cell only has meaning against the data it was picked from, so a selection without both
    // pins is refused instead of being counted on whatever is current.
    if (!revealed_ranges::selection(member(request, "retrospective_selection")).is_null() &&
        (!present(request, "expected_generation") || !present(request, "expected_retrospective_generation"))) {
        throw AnalyticsError("Exact retrospective cells require both projection generation pins");
    }
    // The retrospective controls are taken out before the ordinary preparation sees the request.
    // The full defaulted request comes back below as retrospective_params, which prepare() and
    // decorate() read.
    ResearchView view = StatResearch::prepare(revealed_ranges::without_controls(request), options);
    const json& definition = view.members["definition"];
    if (!research_routes::ordinary_percentage(definition, "draw")) {
        throw AnalyticsError("Shown unchanged ranges require an ordinary percentage with a certified opportunity anchor");
    }
    if (member(definition, "source") == "decision" && !present(view.members, "profile_selection")) {
        // Only the request's betting decisions are researched, but a question
        // that never opens on one would be a draw statistic in disguise. The
        // first betting opportunity settles it, so the opportunities are
        // read to the end only when there is none.
        const auto found = [&](const char* kind) {
            return !rows(view.sql +
                             " SELECT 1 AS found FROM evaluated e JOIN decision_facts d ON d.hand_row_id=e.hand_row_id "
                             "AND d.player=e.player AND d.event_index=e.event_index WHERE e.opportunity=1 AND " +
                             kind + " LIMIT 1",
                         view.args)
                        .empty();
        };
        // The second query runs only when the first finds no betting opportunity. A question with
        // no opportunities of either kind passes, so an empty population gives an empty answer and
        // not this error.
        if (!found("d.kind<>'draw'") && found("d.kind='draw'")) {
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
    // The selection is normalized once, and the same value goes to the partition and to the
    // rewritten stages, so both describe the same cell.
    const json cell = revealed_ranges::selection(member(m["retrospective_params"], "retrospective_selection"));
    const revealed_ranges::Reader reader = [this](std::string_view sql, const std::vector<core::SqlValue>& args) {
        return rows(sql, args);
    };
    // Must run before view.sql is replaced below: the partition is computed from the causal
    // stages, and afterwards those stages carry other names.
    auto partition = revealed_ranges::partition(reader, view.sql, view.args, cell,
                                                m["retrospective_generation"].get<std::string>());
    // Tells the stage builder which optional columns this question uses. Composition and stack
    // depth count as on only when the member is exactly true, so a missing or null member leaves
    // them off.
    revealed_ranges::Columns columns;
    for (const auto& [id, label] : research_report::active_dimensions(m)) columns.dimensions.emplace_back(id);
    columns.compositions = m["composition"] == true;
    columns.stack_depth = m["stack_depth"] == true;
    view.sql = revealed_ranges::retrospective_stages(revealed_ranges::rename_stages(view.sql), view.args, cell,
                                                     columns, sample_mode_);
    // The envelope is what decorate() publishes as "retrospective", including the generation it
    // sends back as a pin.
    m["retrospective"] = std::move(partition.envelope);
    m["retrospective_actions"] = std::move(partition.actions);
    m["retrospective_selection"] = cell;
    m["population"] = sample_mode_;
    // Saved last, once the SQL and the retrospective members are in place, because report() and
    // hands() read this copy after the shared code has finished.
    last_ = view;
    return view;
}

ordered_json report(RevealedResearch& research, const json& params, bool reviewed_ownership, const json& identities) {
    ordered_json answer = research_report::report(research, params, reviewed_ownership, identities);
    // last_view() is dereferenced without a test, so this has to follow the call above, which
    // prepares the view.
    decorate(answer, *research.last_view());
    return answer;
}

json hands(RevealedResearch& research, const json& params, const research_samples::SampleOptions& options) {
    json page = research_samples::hands(research, params, options);
    const ResearchView& view = *research.last_view();
    const bool compositions = view.members["composition"] == true;
    for (json& hand : page["hands"]) {
        for (json& decision : hand["research_decisions"]) {
            // The page keeps the causal holding under the plain names. The helper columns must be
            // copied before the loop below erases them.
            decision["holding"] = decision["causal_holding"];
            decision["holding_state"] = decision["causal_holding_state"];
            // This reference stays valid while the next statement inserts a key, because json
            // keeps its members in a std::map. With ordered_json, which stores them in a vector,
            // the insertion could leave it dangling.
            const json& observation = decision["revealed_observation"];
            decision["retrospective_observation"] =
                observation.is_string() ? core::parse_strict_json(observation.get<std::string>()) : json();
            if (compositions) {
                // The order of these steps matters: the composition from the rewritten stages is
                // saved under its retrospective name first, then the causal one takes its place,
                // and detail() works on the causal one.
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

// Builds the matrix in steps that share state: the causal comparison, the retrospective view, one
// evidence source, then rows, columns, cells, cash flow and totals. The answer starts as a copy of
// the causal one, and the parts that differ are overwritten at the end.
ordered_json matrix(const report_service::ReportService& service, const json& params) {
    const auto& revision = service.source_revision();
    const json request = revealed_ranges::matrix_admission(params, revision ? json(*revision) : json(nullptr));
    // An empty callback becomes one that does nothing, so the code below can call it without
    // testing.
    const auto check = service.check_callable() ? service.check_callable() : std::function<void()>([] {});

    // The causal comparison admits the whole request and gives the columns,
    // counts, coverage, limits and pins the shown matrix keeps.
    json causal_request = revealed_ranges::without_controls(request);
    // The comparison receives the source revision pin only together with an alias or a profile
    // selection. For a plain question it is dropped here, after matrix_admission has been given
    // both the pin and the current revision.
    if (!present(request, "alias_id") && !present(request, "alias_revision") &&
        !present(request, "profile_selection")) {
        causal_request.erase("expected_source_revision");
    }
    // Its population is held once, narrowed to what the matrix and the
    // reveal evidence read; the evidence reads the copy when its own chain
    // is the comparison's (below).
    std::optional<core::HeldRows> population;
    // Keeps the comparison's SQL and binds as they were before the hold rewrites them. The later
    // test for reuse compares against these, and the rewritten text would never match.
    ResearchView causal_chain;
    const spot_comparison_report::SpotComparison::Hold hold = [&](stat_research::StatResearch& engine,
                                                                 ResearchView& causal_view) {
        causal_chain.sql = causal_view.sql;
        causal_chain.args = causal_view.args;
        // The name is used for the held table and for the renamed stage: ",research AS (X)"
        // becomes ",research AS (SELECT * FROM name),name_source AS (X)". Readers of research then
        // get the held rows.
        const std::string name = held_population::fresh_name("held_research_");
        population.emplace(engine.db(), name,
                           causal_view.sql + " SELECT " + matrix_aggregation::population_columns() +
                               " FROM research",
                           causal_view.args, [&engine] { engine.check(); });
        // The chain's own stage stays in the text, unread, so the binds keep
        // their places.
        causal_view.sql = sql_rewrite::replace_marker(causal_view.sql, ",research AS (",
                                                      ",research AS (SELECT * FROM " + name + ")," + name + "_source AS (",
                                                      1, "Research stage contract changed: research");
    };
    spot_comparison_report::SpotComparison comparison(service.db(), check);
    // When recomputing, no hold is passed, so population stays empty and the evidence below is
    // read from the view's own chain.
    ordered_json causal = comparison.report(causal_request, service.dataset(), revision,
                                            held_population::recomputing() ? nullptr : hold);

    // The shown-unchanged view over the same question, the group's members
    // as its accounts.
    json base_request = json::object();
    // Keeps filters and the controls of either list and drops other keys, since base() asks the
    // question as ordinary Research and not as a comparison.
    for (const auto& [key, value] : request.items()) {
        const bool control =
            std::find(stat_research::CONTROLS.begin(), stat_research::CONTROLS.end(), key) !=
                stat_research::CONTROLS.end() ||
            std::find(revealed_ranges::CONTROLS.begin(), revealed_ranges::CONTROLS.end(), key) !=
                revealed_ranges::CONTROLS.end();
        if (query_filters::is_filter_key(key) || control) base_request[key] = value;
    }
    // Null means that no group was asked for, and base() treats it differently from a list. With a
    // group, its members become the accounts, taken from the causal answer so both sides use the
    // same membership.
    json identities = nullptr;
    if (causal.contains("research_group")) {
        identities = json::array();
        for (const auto& item : causal["research_group"]["members"])
            identities.push_back({{"room", item["room"]}, {"player", item["player"]}});
    }
    RevealedResearch research(service.db(), check);
    // Calls base() and not prepare(), because the matrix needs the untouched causal chain and the
    // partition of all decisions, not one cell.
    const ResearchView view = research.base(base_request, {.identities = identities});
    const std::string generation = view.members["retrospective_generation"].get<std::string>();
    const revealed_ranges::Reader reader = [&research](std::string_view sql, const std::vector<core::SqlValue>& args) {
        return research.rows(sql, args);
    };
    // The partition, rows, cells and cash flow all read the evidence of the
    // causal decisions: it is computed once, narrowed to what they read.
    std::string evidence = revealed_ranges::evidence_sql(view.sql);
    // The evidence text and its binds change together. Whenever the text below is replaced by a
    // read of a held table, the binds are cleared, because that text has no placeholders left.
    std::vector<core::SqlValue> evidence_args = view.args;
    std::optional<core::HeldRows> held;
    if (population && view.sql == causal_chain.sql && view.args == causal_chain.args) {
        // Both were admitted from the same defaulted request: the holding
        // dimension the comparison adds chooses columns, never decisions, so
        // the chains read alike and the held rows are this view's decisions.
        evidence = revealed_ranges::evidence_sql("WITH research AS (SELECT * FROM " + population->name() + ")");
        evidence_args.clear();
    }
    if (!held_population::recomputing()) {
        // This list has to cover the columns that the partition, rows, cells and cash flow read. A
        // query below that needs another evidence column must have it added here, or it works only
        // when recomputing.
        std::string read = "SELECT action,hand_row_id,stat_hit,remaining_net,cashflow_big_blind";
        for (const auto field : research_cashflow::GROUP_FIELDS) read += "," + std::string(field);
        read += ",revealed_classification,revealed_holding,revealed_observation FROM revealed_evidence";
        held.emplace(research.db(), held_population::fresh_name("held_evidence_"), evidence + " " + read,
                     evidence_args, [&research] { research.check(); });
        // The held copy is wrapped under the same stage name, so the queries below are written
        // once and run the same with or without it.
        evidence = "WITH revealed_evidence AS (SELECT * FROM " + held->name() + ")";
        evidence_args.clear();
    }
    // The null selection partitions the whole evidence instead of a single cell.
    const auto partition = revealed_ranges::partition_evidence(reader, evidence, evidence_args, nullptr, generation);
    std::map<std::string, json> by_action;
    for (const json& item : partition.actions)
        if (item["action"].is_string()) by_action[item["action"].get<std::string>()] = item;
    // A value that is not an integer, such as NULL, reads as 0, while a missing column still
    // throws from at().
    const auto count = [](const revealed_ranges::Row& row, const char* name) {
        const auto* value = std::get_if<int64_t>(&row.at(name));
        return value ? *value : int64_t{0};
    };

    // Rows: the eligible decisions by shown holding.
    const int64_t row_limit = causal["limits"]["row_limit"].get<int64_t>();
    // Fetches every eligible holding without a LIMIT, because the full number is needed for the
    // totals. The holding as second sort key keeps equal counts in a fixed order, so the cut below
    // is stable.
    const auto holdings = research.rows(
        evidence +
            " SELECT revealed_holding AS holding,COUNT(*) AS opportunities,COALESCE(SUM(stat_hit),0) AS hits,"
            "COUNT(DISTINCT hand_row_id) AS hands FROM revealed_evidence WHERE "
            "revealed_classification='unchanged_complete' GROUP BY revealed_holding ORDER BY opportunities DESC,holding",
        evidence_args);
    json shown_rows = json::array();
    std::map<std::string, int64_t> row_decisions;
    for (const auto& row : holdings) {
        // Only the shown list is cut. With a row limit of 2 and three holdings, shown_rows has 2
        // entries, totals report 3 rows and the matrix is marked truncated.
        if (static_cast<int64_t>(shown_rows.size()) >= row_limit) break;
        const json holding = stat_research::value_json(row.at("holding"));
        if (!holding.is_string()) throw AnalyticsError("Retrospective eligibility counts do not reconcile");
        row_decisions[holding.get<std::string>()] = count(row, "opportunities");
        shown_rows.push_back(holding);
    }

    // Columns: every causal decision of each visible action, with the
    // action's later-reveal partition.
    ordered_json columns = ordered_json::array();
    json actions = json::array();
    std::map<std::string, int64_t> action_opportunities, action_reveals;
    // The column is copied so that causal stays intact. An action with no partition entry gets 0
    // for each state instead of lacking the keys.
    for (ordered_json column : causal["columns"]) {
        const std::string action = column["action"].get<std::string>();
        const json counts = by_action.contains(action) ? by_action[action] : json::object();
        for (const auto state : revealed_ranges::PARTITION) {
            column[std::string(state)] = counts.contains(std::string(state)) ? counts[std::string(state)] : json(0);
        }
        action_opportunities[action] = column["opportunities"].get<int64_t>();
        action_reveals[action] = column["unchanged_complete"].get<int64_t>();
        actions.push_back(action);
        columns.push_back(std::move(column));
    }

    // Controls and the pin every cell reopens as exact Research.
    ordered_json controls = causal["controls"];
    controls["expected_retrospective_generation"] = generation;
    // Holds what the cells have in common; each cell copies it and adds its own selection and the
    // optional group, profile and prior line.
    ordered_json pin_base = ordered_json::object();
    pin_base["id"] = causal["definition"]["id"];
    pin_base["version"] = causal["definition"]["version"];
    pin_base["filters"] = causal["filters"];
    pin_base["controls"] = controls;
    pin_base["constraints"] = causal["constraints"];
    pin_base["holdingBasis"] = revealed_ranges::BASIS;
    // Takes two binds, actions first and then holdings, each one JSON array in text, so the SQL
    // does not depend on how many there are. An empty array matches nothing.
    const std::string visible =
        ",revealed_visible AS (SELECT * FROM revealed_evidence WHERE revealed_classification='unchanged_complete' AND "
        "action IN (SELECT value FROM json_each(?)) AND revealed_holding IN (SELECT value FROM json_each(?)))";
    // The evidence binds come first because the evidence text comes first in the query; the two
    // arrays must follow in the order of their placeholders.
    std::vector<core::SqlValue> args = evidence_args;
    args.emplace_back(actions.dump());
    args.emplace_back(shown_rows.dump());
    const auto cell_rows = research.rows(
        evidence + visible +
            " SELECT action,revealed_holding AS holding,COUNT(*) AS opportunities,COALESCE(SUM(stat_hit),0) AS hits,"
            "COUNT(DISTINCT hand_row_id) AS hands," +
            research_cashflow::big_blind_aggregates_sql() +
            " FROM revealed_visible GROUP BY action,revealed_holding ORDER BY holding,action",
        args);
    std::map<std::string, ordered_json> cells_by_row;
    int64_t visible_opportunities = 0;
    for (const auto& row : cell_rows) {
        json cell = json::object();
        for (const auto& [name, value] : row) cell[name] = stat_research::value_json(value);
        const std::string action = cell["action"].get<std::string>();
        const std::string holding = cell["holding"].get<std::string>();
        const int64_t opportunities = cell["opportunities"].get<int64_t>();
        visible_opportunities += opportunities;
        ordered_json out = ordered_json::object();
        out["action"] = action;
        out["holding"] = holding;
        out["holding_state"] = "known";
        out["opportunities"] = opportunities;
        out["hits"] = cell["hits"];
        out["hands"] = cell["hands"];
        out["big_blinds"] = research_cashflow::format_big_blinds(cell, opportunities);
        // The denominators differ on purpose. If an action has 100 causal decisions, 20 of them
        // eligible, and this cell has 5, then action_opportunities is 100, eligible_action_reveals
        // is 20 and opportunities is 5. The row count also includes eligible decisions of actions
        // that have no visible column.
        out["row_opportunities"] = row_decisions[holding];
        out["action_opportunities"] = action_opportunities[action];
        out["holding_row_decisions"] = row_decisions[holding];
        out["eligible_action_reveals"] = action_reveals[action];
        ordered_json pin = pin_base;
        pin["retrospectiveSelection"] = {{"schema_version", 1}, {"holding", holding}, {"action", action}};
        pin["sourceRevision"] = *revision;
        pin["expectedDefinitionHash"] = request["expected_definition_hash"];
        if (present(request, "prior_line")) pin["priorLine"] = request["prior_line"];
        if (causal.contains("research_group")) {
            const auto& group = causal["research_group"];
            pin["researchGroup"] = {{"alias_id", group["alias_id"]},
                                    {"alias_revision", group["alias_revision"]},
                                    {"membership_hash", group["membership_hash"]}};
        }
        if (present(request, "profile_selection")) pin["profileSelection"] = controls["profile_selection"];
        out["research"] = std::move(pin);
        cells_by_row[holding].push_back(std::move(out));
    }
    ordered_json rows = ordered_json::array();
    for (const auto& row : holdings) {
        const std::string holding = std::get<std::string>(row.at("holding"));
        // Holdings beyond the row limit have no entry and are skipped. The lookups by cell add
        // none, since the cell query is restricted to the shown holdings.
        if (!row_decisions.contains(holding)) continue;
        ordered_json out = ordered_json::object();
        out["holding"] = holding;
        out["holding_state"] = "known";
        out["opportunities"] = count(row, "opportunities");
        out["hits"] = count(row, "hits");
        out["hands"] = count(row, "hands");
        // A shown holding whose decisions all fall under hidden actions keeps its row with an
        // empty cell list.
        out["cells"] = cells_by_row.contains(holding) ? cells_by_row[holding] : ordered_json::array();
        out["holding_row_decisions"] = row_decisions[holding];
        rows.push_back(std::move(out));
    }

    // Cash flow of the visible decisions.
    const int64_t cash_limit = causal["limits"]["cashflow_limit"].get<int64_t>();
    std::string fields;
    // The same fields are selected, grouped and used as final sort keys, which makes the order of
    // groups complete and the cut at the limit repeatable.
    for (const auto field : research_cashflow::GROUP_FIELDS) fields += "," + std::string(field);
    std::vector<core::SqlValue> cash_args = args;
    // Asks for one group more than the limit to learn whether there are more. With a limit of 50,
    // a 51st row sets the truncated flag and is then left out.
    cash_args.emplace_back(cash_limit + 1);
    const auto cash_rows = research.rows(
        evidence + visible + " SELECT action,revealed_holding AS bucket" + fields +
            ",COUNT(*) AS decision_count,COUNT(remaining_net) AS known_decisions,SUM(remaining_net) AS net_sum,"
            "MIN(remaining_net) AS net_min,MAX(remaining_net) AS net_max,AVG(remaining_net) AS net_average," +
            research_cashflow::big_blind_aggregates_sql() + " FROM revealed_visible GROUP BY action,revealed_holding" +
            fields + " ORDER BY decision_count DESC,action,revealed_holding" + fields + " LIMIT ?",
        cash_args);
    std::vector<json> groups_in;
    json cash_actions = json::array();
    for (const auto& row : cash_rows) {
        json group = json::object();
        for (const auto& [name, value] : row)
            if (name != "action") group[name] = stat_research::value_json(value);
        // The action is kept beside the groups under the same index and joined again after
        // formatting. This relies on the formatter returning one group for each input, in the same
        // order.
        cash_actions.push_back(stat_research::value_json(row.at("action")));
        groups_in.push_back(std::move(group));
    }
    json cashflow = research_cashflow::format_cashflow_groups(groups_in, "holding", check);
    const bool cash_truncated = static_cast<int64_t>(groups_in.size()) > cash_limit;
    json groups = json::array();
    for (std::size_t i = 0; i < cashflow["groups"].size() && static_cast<int64_t>(i) < cash_limit; ++i) {
        json group = cashflow["groups"][i];
        group["action"] = cash_actions[i];
        groups.push_back(std::move(group));
    }
    cashflow["groups"] = std::move(groups);
    cashflow["truncated"] = cashflow["truncated"] == true || cash_truncated;
    cashflow["visible_matrix_only"] = true;

    // Totals: causal, with the eligible rows, and what the matrix omits
    // measured against the eligible decisions, not all of them.
    const json& envelope = partition.envelope;
    const int64_t eligible = envelope["unchanged_complete"].get<int64_t>();
    ordered_json totals = causal["totals"];
    totals["rows"] = static_cast<int64_t>(holdings.size());
    totals["eligible_opportunities"] = eligible;
    totals["visible_opportunities"] = visible_opportunities;
    // With 80 eligible decisions of which 65 fall in visible cells, 15 are omitted, however many
    // causal decisions there are.
    totals["omitted_opportunities"] = eligible - visible_opportunities;

    // Hidden actions, hidden holdings or a cut cash flow each make the matrix truncated.
    const bool truncated = causal["totals"]["actions"].get<int64_t>() > static_cast<int64_t>(columns.size()) ||
                           static_cast<int64_t>(holdings.size()) > static_cast<int64_t>(rows.size()) ||
                           cashflow["truncated"] == true;
    // Wider than truncated: a matrix shown in full is still incomplete when some decisions have no
    // usable chronology or the causal comparison was itself incomplete.
    const bool incomplete =
        truncated || envelope["chronology_unavailable"].get<int64_t>() > 0 || causal["incomplete"] == true;

    ordered_json answer = causal;
    answer["schema_version"] = 4;
    answer["holding_basis"] = revealed_ranges::BASIS;
    answer["source_revision"] = *revision;
    answer["retrospective"] = envelope;
    answer["rows"] = std::move(rows);
    answer["columns"] = std::move(columns);
    answer["cashflow"] = std::move(cashflow);
    answer["totals"] = std::move(totals);
    answer["controls"] = std::move(controls);
    answer["truncated"] = truncated;
    answer["incomplete"] = incomplete;
    ordered_json boundaries = ordered_json::array({revealed_ranges::MATRIX_BOUNDARY});
    for (const auto& sentence : causal["boundaries"]) boundaries.push_back(sentence);
    answer["boundaries"] = std::move(boundaries);
    return answer;
}

}  // namespace qm::revealed_research
