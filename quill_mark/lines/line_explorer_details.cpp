/*
 * Builds the detail report for one selected tree node: how often the profile took each action,
 * with cashflow, sizing, results and holdings. A request is validated, then handed to the explorer
 * with the selection stripped and an extra SQL stage attached, so tree and node rows come from one
 * statement. A row callback folds each decision into accumulators while that statement runs. Only
 * afterwards are the accumulated keys and totals reconciled with the tree's own node, and the
 * report and its condition receipts are assembled from both. The accumulators therefore must not
 * be read before the explorer call returns.
 */
#include "quill_mark/lines/line_explorer_details.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/depth_witness.hpp"
#include "quill_mark/conditions/flat_json.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/hybrid_rules.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/research/research_cashflow.hpp"
#include "quill_mark/statistics/alias_scope.hpp"

namespace qm::line_explorer_details {

namespace lx = line_explorer;
using core::AnalyticsError;
using core::SqlValue;
using lx::MAX_EXACT;

namespace {

constexpr const char* CASHFLOW_RANGE = "Recorded decision cashflow exceeds the supported exact amount range";

const char* const BOUNDARIES[] = {
    "Only the selected profile account acting at this exact seat and global-prefix node contributes. Another alias "
    "member in the hand never supplies this actor’s cards or result.",
    "Action comparison uses every selected-profile opportunity at the node. An optional selected action narrows the "
    "detail summary and holding distribution, not the comparison denominator.",
    "Pure-draw holding groups use the existing version-1 rank-sensitive holding-composition classifier on the "
    "current digest-bound snapshot strictly before the decision. Hybrid games retain their existing private "
    "draw-half holding class. Later shows, terminal cards and replacement cards not yet dealt never fill earlier "
    "information.",
    "Known holding shares are percentages of complete known holdings only. Partial, unknown and unavailable holdings "
    "remain in explicit coverage; this subset can be selection-biased. Pending replacements are retained as partial "
    "or unknown by the existing holding classifier.",
    "Recorded cashflow in BB compares the actor’s final recorded stack with their stack before this action, "
    "including this and later transfers while excluding earlier investments. Each observation is normalized by its "
    "own recorded big blind before averaging. This is historical cashflow, not counterfactual EV.",
    "Paid sizing applies to bets, calls and raises. It is the amount paid at this event, not raise-to or the raise "
    "increment. Pot share divides by the pot before the action. Other choices are not applicable; missing blinds or "
    "invalid pots stay unknown.",
    "Results describe the actor’s whole recorded hand net and payout. A positive payout can be partial or split and "
    "does not establish a scoop, showdown, profit or action quality. WTSD and W$SD are not inferred here.",
    "Numeric normalized sums and means are approximate floating-point measurements. No observations means "
    "unavailable values, not zero profit. Zero action rows are unobserved branches, not proof of legal availability.",
};

// Yields the value only when it is stored as an integer within the inclusive bounds. Null, text
// and floating-point values all come back empty, so callers treat a wrong type and an out-of-range
// amount alike.
std::optional<int64_t> integer_in(const SqlValue& value, int64_t low, int64_t high) {
    const auto* number = std::get_if<int64_t>(&value);
    if (number == nullptr || *number < low || *number > high) return std::nullopt;
    return *number;
}

json rounded(double value) { return std::round(value * 1e6) / 1e6; }

// A percentage rounded to six decimals, so 1 of 3 gives 33.333333. A zero whole gives null rather
// than 0, which keeps "nothing to divide by" distinct from a real zero share.
json share(int64_t part, int64_t whole) {
    if (whole == 0) return nullptr;
    return rounded(100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// One decision at the node, as read.
struct Row {
    json action;
    std::string family, variant, ruleset_id;
    std::string kind;
    // Kept as raw SQL values because null and wrongly typed amounts must stay distinguishable
    // until the accumulators decide whether each one is known, missing or an error.
    SqlValue amount, pot_before, big_blind, actor_net, actor_payout, remaining_net, source_order;
    int64_t event_index = 0;
    std::optional<std::string> context, holding_state, holding;
    // The admitted holding: its coverage state and, when known, its label.
    std::pair<std::string, std::string> held;
};

// The accumulator for one set of decisions. The same type serves each action at the node, each
// action after conditions, and the selected summary, so their packets have the same shape.
struct Metrics {
    int64_t decisions = 0;
    // All four states start at zero so that each appears in the packet even when unobserved, and
    // so that the later lookup of "known" on an empty summary cannot fail.
    std::map<std::string, int64_t> coverage = {{"known", 0}, {"partial", 0}, {"unknown", 0}, {"unavailable", 0}};
    std::map<std::string, int64_t> holdings;
    Numeric cashflow, paid_bb, paid_pot;
    std::map<std::string, int64_t> results = {{"net_known", 0},    {"net_unknown", 0},    {"profitable", 0},
                                              {"breakeven", 0},    {"losing", 0},         {"payout_known", 0},
                                              {"payout_unknown", 0}, {"positive_payout", 0}};
    // Summed in 128 bits because the range is checked only on the final total: 1,025 decisions at
    // MAX_EXACT would already overflow a 64-bit sum. It guards the range and is not reported
    // itself.
    __int128 exact_cashflow = 0;

    void add(const Row& row);
    json packet() const;
};

// The stored before-decision holding, admitted only when its own clock is
// this decision's. The context is read as a flat document, reused from row
// to row: a JSON tree per decision was most of the node's own cost.
std::pair<std::string, std::string> holding(const Row& row, flat_json::Document& document) {
    using flat_json::Kind;
    // Every failed check returns this one value, so a decision with a missing, malformed or
    // mismatched context still counts in coverage instead of being dropped.
    const std::pair<std::string, std::string> unavailable = {"unavailable", ""};
    if (!row.context || !document.parse(*row.context)) return unavailable;
    const flat_json::Node* context = document.root();
    if (context->kind != Kind::Object) return unavailable;
    // An integer beyond 64 bits is never this decision's clock.
    const flat_json::Node* event = document.find(context, "source_event");
    if (event == nullptr || event->kind != Kind::Integer || event->wide || event->integer != row.event_index) {
        return unavailable;
    }
    const flat_json::Node* order = document.find(context, "source_order");
    if (order == nullptr) return unavailable;
    const auto* recorded = std::get_if<int64_t>(&row.source_order);
    // Source orders match when both are null or both are the same integer. A recorded order
    // against a null in the context, or the reverse, makes the holding unavailable.
    const bool same = recorded == nullptr ? order->kind == Kind::Null
                                          : order->kind == Kind::Integer && !order->wide && order->integer == *recorded;
    if (!same) return unavailable;
    std::string state = row.holding_state.value_or("");
    std::string label = row.holding.value_or("");
    // For the draw family the stored state and label are replaced by a classification of the
    // context itself. The stored columns are used as they stand for other families.
    if (row.family == "draw") {
        const auto summary =
            holding_composition::summarize_text(*row.context, row.family, row.variant, row.ruleset_id);
        const std::string classified(summary.state);
        label = summary.label;
        // A pending classification never counts as known: a stored "partial" stays partial and
        // anything else, even a stored "known", becomes unknown. Other classified states replace
        // the stored one.
        state = classified == "pending" ? (state == "partial" ? "partial" : "unknown") : classified;
    }
    // Restricting the state to these four names keeps the coverage map from growing new keys. A
    // known state without a label is refused because it could not be placed in a holding group.
    const bool listed = state == "known" || state == "partial" || state == "unknown" || state == "unavailable";
    if (!listed || (state == "known" && label.empty())) return unavailable;
    return {state, state == "known" ? label : std::string()};
}

// Folds one decision into every measurement. Each measurement sorts the row into known, unknown or
// not applicable on its own, so a missing blind costs the BB figures but not the pot share or the
// results.
void Metrics::add(const Row& row) {
    ++decisions;
    const auto& [state, label] = row.held;
    ++coverage[state];
    if (state == "known") ++holdings[label];

    // Null means the cashflow is not recorded and is merely counted as missing below. A value that
    // is present but not an integer in range stops the whole report. The exact sum is taken even
    // when the blind is missing.
    if (!std::holds_alternative<std::nullptr_t>(row.remaining_net)) {
        const auto net = integer_in(row.remaining_net, -MAX_EXACT, MAX_EXACT);
        if (!net) throw AnalyticsError(CASHFLOW_RANGE);
        exact_cashflow += *net;
    }
    const auto blind = integer_in(row.big_blind, 1, MAX_EXACT);
    const auto remaining = integer_in(row.remaining_net, -MAX_EXACT, MAX_EXACT);
    if (remaining && blind) {
        // Each decision is divided by its own blind before summing, so hands at different stakes
        // weigh equally: 300 at a blind of 100 and 6 at a blind of 2 both add 3.
        cashflow.add(static_cast<double>(*remaining) / static_cast<double>(*blind));
    } else {
        cashflow.missing();
    }

    if (row.kind == "bet" || row.kind == "call" || row.kind == "raise") {
        const auto amount = integer_in(row.amount, 0, MAX_EXACT);
        // The pot must be at least 1 because it is a divisor, while a paid amount of 0 is still a
        // known measurement. Paying 50 into 200 at a blind of 20 adds 2.5 BB and 25 percent.
        const auto pot = integer_in(row.pot_before, 1, MAX_EXACT);
        if (amount && blind) {
            paid_bb.add(static_cast<double>(*amount) / static_cast<double>(*blind));
        } else {
            paid_bb.missing();
        }
        if (amount && pot) {
            paid_pot.add(100.0 * static_cast<double>(*amount) / static_cast<double>(*pot));
        } else {
            paid_pot.missing();
        }
    } else {
        // Choices that pay nothing by kind are counted apart from unknown ones, so that the
        // unknown count speaks only of bets, calls and raises with unusable amounts.
        paid_bb.not_applicable();
        paid_pot.not_applicable();
    }

    if (const auto net = integer_in(row.actor_net, -MAX_EXACT, MAX_EXACT)) {
        ++results["net_known"];
        // These three outcomes partition the known nets, so their counts add up to net_known.
        // Payout is tallied separately because it may be recorded when the net is not.
        ++results[*net > 0 ? "profitable" : *net < 0 ? "losing" : "breakeven"];
    } else {
        ++results["net_unknown"];
    }
    if (const auto payout = integer_in(row.actor_payout, 0, MAX_EXACT)) {
        ++results["payout_known"];
        if (*payout > 0) ++results["positive_payout"];
    } else {
        ++results["payout_unknown"];
    }
}

json Metrics::packet() const {
    // Only the finished total has to fit the exact range; a sum that leaves it midway and comes
    // back is accepted. This can throw while the report is being assembled.
    if (exact_cashflow > MAX_EXACT || exact_cashflow < -MAX_EXACT) throw AnalyticsError(CASHFLOW_RANGE);
    return {{"decisions", decisions},
            {"holding_coverage", coverage},
            {"cashflow_bb", cashflow.packet()},
            {"sizing", {{"paid_bb", paid_bb.packet()}, {"paid_pot_percent", paid_pot.packet()}}},
            {"results", results}};
}

// The unobserved branches a context always lists with zero decisions.
std::vector<json> empty_actions(const json& context, const json& filters, bool sizes) {
    std::vector<json> out;
    // With sizes on no branches are invented, since each action would then need a size and these
    // carry a null one.
    if (sizes) return out;
    const auto make = [&](const char* kind, json draw_count = nullptr) {
        // Starting from a copy of the context gives the action the same key members as an observed
        // one, which is what lets the caller detect duplicates by comparing keys.
        json action = context;
        action["kind"] = kind;
        action["draw_count"] = std::move(draw_count);
        action["size"] = nullptr;
        out.push_back(std::move(action));
    };
    const std::string facing = context["facing"].get<std::string>();
    if (facing == "draw") {
        // Five is the fallback when neither lookup finds a record. Counts run from 0 to the limit
        // inclusive, so a limit of 3 lists four draw actions, the first being no cards.
        int cards = 5;
        if (filters.value("family", std::string()) == "draw_community") {
            if (const auto* rule = hybrid_rules::HYBRID_RULES.find(filters.value("ruleset_id", std::string()))) {
                cards = rule->max_draw;
            }
        } else if (const auto* record = variants::VARIANTS.find(filters.value("variant", std::string()))) {
            cards = record->cards;
        }
        for (int count = 0; count <= cards; ++count) make("draw", count);
    } else if (facing == "positive") {
        for (const char* kind : {"fold", "call", "raise"}) make(kind);
    } else if (facing == "none") {
        for (const char* kind : {"check", "bet"}) make(kind);
    }
    return out;
}

// The rank is the kind's place in the shared list of kinds. A kind not in that list ranks after
// all the others.
int kind_rank(const json& kind) {
    const auto found = std::find(lx::KINDS.begin(), lx::KINDS.end(), kind.get_ref<const std::string&>());
    return static_cast<int>(found - lx::KINDS.begin());
}

bool action_before(const json& a, const json& b) {
    const auto rank = [](const json& x) {
        return std::make_tuple(kind_rank(x["kind"]), x["draw_count"].is_null() ? 0 : x["draw_count"].get<int64_t>(),
                               x["size"].is_null() ? std::string() : x["size"].get<std::string>());
    };
    return rank(a) < rank(b);
}

}  // namespace

void Numeric::add(double value) {
    // Tested before any field changes, so a refused value leaves the accumulator as it was. The
    // finite check also keeps NaN out of the minimum and maximum comparisons.
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(MAX_EXACT)) {
        throw AnalyticsError("Recorded node measurement exceeds the supported amount range");
    }
    ++known_;
    const double next = total_ + value;
    // Compensated summation: the low-order part lost in rounding is recovered from whichever
    // operand is larger. Adding 0.25 to a total of MAX_EXACT leaves total_ unchanged but puts 0.25
    // into correction_. It must run before total_ is overwritten, as it needs the old total.
    correction_ += std::fabs(total_) >= std::fabs(value) ? (total_ - next) + value : (value - next) + total_;
    total_ = next;
    minimum_ = minimum_ ? std::min(*minimum_, value) : value;
    maximum_ = maximum_ ? std::max(*maximum_, value) : value;
}

json Numeric::packet() const {
    json out = {{"known", known_}, {"unknown", unknown_}, {"not_applicable", not_applicable_}};
    // With nothing known the four figures are null but still present, so readers find the same
    // members in every packet. This return also protects the average from dividing by zero.
    if (known_ == 0) {
        for (const char* name : {"sum", "average", "minimum", "maximum"}) out[name] = nullptr;
        return out;
    }
    // The correction is applied only here, once. The average divides by known values alone, so
    // unknown and inapplicable decisions do not pull it towards zero.
    const double sum = total_ + correction_;
    if (!std::isfinite(sum) || std::fabs(sum) > static_cast<double>(MAX_EXACT)) {
        throw AnalyticsError("Recorded node aggregate exceeds the supported approximate amount range");
    }
    out["sum"] = sum;
    out["average"] = sum / static_cast<double>(known_);
    out["minimum"] = *minimum_;
    out["maximum"] = *maximum_;
    return out;
}

json request(const json& body) {
    // The shared validation has to come first: the lookups below are on a const document, where
    // indexing a member that does not exist is undefined.
    json filters = lx::request(body);
    const json& selection = body["selection"];
    if (selection.is_null() || selection["cohort"] != "selected") {
        throw AnalyticsError("Node details require the selected profile at one exact current node");
    }
    for (const json& step : body["path"]) {
        // Path steps must follow the whole table's choices; only the final selection is narrowed
        // to the profile. A narrower cohort on any step is refused.
        if (step["cohort"] != "all") throw AnalyticsError("Node details preserve the complete global table line");
    }
    return filters;
}

json admission(const json& body) {
    // Called for its refusals only; the normalised filters are discarded. Without it a body that
    // fails the node rules above could still be admitted by the explorer's check.
    request(body);
    return lx::admission(body);
}

json detail(const lx::Source& source, const json& body) {
    const json filters = request(body);
    json global = body;
    // The tree is read without a selection, and the inspection members are dropped with it. The
    // selection is passed separately later, so that the chain still computes the condition columns
    // it needs.
    global["selection"] = nullptr;
    for (const char* name : {"size_range_inspection", "holding_condition_inspection", "depth_condition_inspection"}) {
        global.erase(name);
    }
    const json& selection = body["selection"];
    const bool sizes = body["sizes"].get<bool>();
    const int version = body["schema_version"].get<int>();

    // The kinds the selection stage applies, in order, up to an inspected one.
    struct Stage {
        const lx::ConditionKind* kind;
        json list;
        std::string partition;
        std::vector<std::string> states;
        std::function<std::string(const std::optional<std::string>&)> read;
    };
    std::vector<Stage> stages;
    for (const lx::ConditionKind& kind : lx::condition_kinds()) {
        // The early exit relies on the kinds being listed in ascending schema order.
        if (kind.schema > version) break;
        if (!selection[kind.member].empty()) {
            stages.push_back({&kind, selection[kind.member],
                              body.contains(kind.inspection) ? body[kind.inspection]["state"].get<std::string>()
                                                             : std::string("match"),
                              {}, kind.state_reader(selection[kind.member])});
        }
        // Kinds after the inspected one are not applied, even if the selection names conditions
        // for them. Inspecting holdings, for example, leaves depth conditions out.
        if (body.contains(kind.inspection)) break;
    }

    // The node's profile decisions are read in the explorer's own statement
    // and folded into their accumulators as they come; which keys the node
    // allows is checked once the tree is known.
    std::map<std::string, Metrics> metrics;
    // Keeps the action behind each key so that keys met in the rows can be checked against the
    // tree afterwards.
    std::map<std::string, json> seen_actions;
    std::map<std::string, Metrics> conditioned;
    Metrics summary;
    const json& selected_action = selection["action"];
    // An empty key stands for no selected action. It cannot collide with a real one, since the
    // JSON text of an action is never empty.
    const std::string selected_key = selected_action.is_null() ? std::string() : lx::key(selected_action);
    const json& context = selection["context"];
    flat_json::Document context_document;
    lx::Fold fold;
    fold.stages =
        ",details_node AS (SELECT n.* FROM line_next n WHERE n.cohort='selected' AND n.actor_position=? AND "
        "n.round=? AND n.choice_draw_round IS ? AND n.facing=?)";
    // Bound in the order of the placeholders in the stage text. The draw round may be null, which
    // is why that comparison uses IS: with an equals sign a null would match no row.
    fold.binds = {context["position"].get<std::string>(), context["round"].get<int64_t>(),
                  context["draw_round"].is_null() ? SqlValue(nullptr) : SqlValue(context["draw_round"].get<int64_t>()),
                  context["facing"].get<std::string>()};
    // The digest from the narrow identity index, not behind the wide row's
    // texts.
    fold.selects =
        " UNION ALL SELECT * FROM (SELECT 2,d.actor_position,d.round,d.choice_draw_round,d.facing,d.kind,"
        "d.choice_draw_count,d.amount,d.big_blind,d.pot_before,d.event_index,d.source_order,p.family,p.variant,"
        "p.ruleset_id,p.net,p.won,p.big_blind," +
        research_cashflow::remaining_net_sql("p", "d") + ",r.context,r.holding_state,r.holding," +
        std::string(version >= 2 ? "d._range_measurements" : "NULL") + "," +
        (version >= 3 ? "d._holding_envelope" : "NULL") + "," + (version == 4 ? "d._depth_envelope" : "NULL") +
        " FROM details_node d JOIN participant_facts p ON p.hand_row_id=d.hand_row_id AND p.player=d.player AND "
        "p.room=d.room JOIN hands h INDEXED BY hands_row_identity ON h.id=d.hand_row_id LEFT JOIN stat_research_hands "
        "rh ON "
        "rh.hand_row_id=d.hand_row_id AND rh.state='known' AND rh.source_digest=h.digest AND rh.format_version=" +
        std::to_string(stat_research_projection::FORMAT_VERSION) +
        " LEFT JOIN stat_research_decisions r ON rh.hand_row_id IS NOT NULL AND r.hand_row_id=d.hand_row_id AND "
        "r.player=d.player AND r.event_index=d.event_index)";
    // The result rows are united with the tree's rows, so both sides need the same column count.
    // Adding a column here means changing the shared width, the tree's rows and the positions read
    // below.
    static_assert(lx::FOLD_WIDTH == 25, "the details row is 25 columns wide");
    static const std::map<std::string_view, int> POSITIONS = {
        {"actor_position", 1}, {"round", 2},  {"choice_draw_round", 3}, {"facing", 4},
        {"kind", 5},           {"choice_draw_count", 6}, {"amount", 7}, {"big_blind", 8}};
    fold.row = [&](const core::Statement& statement) {
        const auto column = [&](std::string_view name) { return statement.column_value(POSITIONS.at(name)); };
        Row row;
        row.action = lx::descriptor(column, sizes).second;
        row.kind = statement.column_text(5);
        row.amount = statement.column_value(7);
        row.pot_before = statement.column_value(9);
        row.event_index = statement.column_int64(10);
        row.source_order = statement.column_value(11);
        row.family = statement.column_text(12);
        row.variant = statement.column_text(13);
        row.ruleset_id = statement.column_text(14);
        row.actor_net = statement.column_value(15);
        row.actor_payout = statement.column_value(16);
        // This blind comes from the participant's facts and normalises the measurements, while the
        // one in column 8 belongs to the stream row and is used for the action's size.
        row.big_blind = statement.column_value(17);
        row.remaining_net = statement.column_value(18);
        row.context = statement.column_optional_text(19);
        row.holding_state = statement.column_optional_text(20);
        row.holding = statement.column_optional_text(21);
        // Worked out once, after the fields it reads are filled, because the row may be added to
        // three accumulators.
        row.held = holding(row, context_document);
        const std::string action_key = lx::key(row.action);
        // Counted before any condition or action filter, so the action comparison and its
        // denominator cover every profile decision at the node.
        metrics[action_key].add(row);
        seen_actions.emplace(action_key, row.action);
        const bool chosen = selected_key.empty() || selected_key == action_key;
        // Before schema 3 there is no conditioned comparison, so an unselected action has nothing
        // left to contribute. From schema 3 it goes on through the stages but never reaches the
        // summary.
        if (!chosen && version < 3) return;
        // Each stage kind may reject the decision: its state is recorded for
        // the stage receipt when the decision is selected, and only the
        // inspected partition (or "match") continues.
        for (Stage& stage : stages) {
            // The three condition columns end the row in schema order: schema 2 reads column 22,
            // schema 3 column 23 and schema 4 column 24.
            std::string state = stage.read(statement.column_optional_text(22 + stage.kind->schema - 2));
            // Recorded before "calculating" is folded into "unavailable", so the receipt sees the
            // original state. Since a rejected row returns below, each stage's list holds just the
            // selected decisions that passed the earlier stages.
            if (chosen) stage.states.push_back(state);
            if (state == "calculating") state = "unavailable";
            if (state != stage.partition) return;
        }
        if (version >= 3) conditioned[action_key].add(row);
        if (chosen) summary.add(row);
    };
    // The callback captures local variables by reference and runs inside this call; everything
    // after it depends on the accumulators being complete.
    const json explorer = lx::detail(source, global, &fold, selection);

    const std::string wanted = lx::key(selection["context"]);
    const json* node = nullptr;
    for (const json& item : explorer["nodes"]) {
        if (lx::key(item["context"]) == wanted) node = &item;
    }
    if (node == nullptr) {
        throw alias_scope::AliasScopeConflict("This current node is not in the recorded source snapshot");
    }

    // Metrics per action key: the node's actions, then the unobserved ones.
    std::vector<json> keys;
    std::set<std::string> allowed;
    for (const json& entry : (*node)["actions"]) {
        keys.push_back(entry["action"]);
        allowed.insert(lx::key(entry["action"]));
    }
    for (json& action : empty_actions(selection["context"], filters, sizes)) {
        // The insertion succeeds only for a key not yet present, so an observed action is never
        // listed twice and the unobserved ones fill the gaps.
        if (allowed.insert(lx::key(action)).second) keys.push_back(std::move(action));
    }
    // Checked after the unobserved branches are added, so selecting a fold nobody made is accepted
    // and yields an empty summary.
    if (!selected_action.is_null() && !allowed.contains(selected_key)) {
        throw alias_scope::AliasScopeConflict("This action is not part of the current recorded node");
    }
    for (const auto& [action_key, action] : seen_actions) {
        if (!allowed.contains(action_key)) throw AnalyticsError("The node details changed their action allocation");
    }

    // Rows and tree are counted independently, and a difference means the joins lost or duplicated
    // decisions. The sum runs before the indexing below adds empty entries for unobserved actions.
    int64_t denominator = 0;
    for (const auto& [name, set] : metrics) denominator += set.decisions;
    if (denominator != (*node)["counts"]["selected"].get<int64_t>()) {
        throw AnalyticsError("The node details do not reconcile with the profile frequency denominator");
    }
    std::sort(keys.begin(), keys.end(), action_before);
    json actions = json::array();
    for (const json& action : keys) {
        // Indexing creates a zeroed accumulator for an action without decisions, which is how
        // unobserved branches get a full packet.
        const Metrics& set = metrics[lx::key(action)];
        actions.push_back({{"action", action},
                           {"decisions", set.decisions},
                           {"frequency", share(set.decisions, denominator)},
                           {"metrics", set.packet()}});
    }
    std::vector<std::pair<std::string, int64_t>> groups(summary.holdings.begin(), summary.holdings.end());
    // Most frequent first, with ties broken by label to keep the output repeatable: counts of a 2,
    // b 5 and c 2 come out as b, a, c.
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    json holding_groups = json::array();
    for (const auto& [label, count] : groups) {
        holding_groups.push_back(
            {{"label", label}, {"decisions", count}, {"share_known", share(count, summary.coverage.at("known"))}});
    }

    json report = {{"schema_version", body["schema_version"]},
                   {"kind", "player_line_explorer_details"},
                   {"selection", selection},
                   {"node", {{"context", selection["context"]}, {"decisions", denominator}}},
                   {"summary", summary.packet()},
                   {"actions", std::move(actions)},
                   {"holding_groups", std::move(holding_groups)},
                   {"boundaries", std::vector<std::string>(std::begin(BOUNDARIES), std::end(BOUNDARIES))}};
    for (const char* name :
         {"dataset", "database_epoch", "source_revision", "population", "filters", "path", "sizes", "coverage"}) {
        report[name] = explorer[name];
    }
    if (version >= 2) {
        report["sizing_revision"] = explorer["sizing_revision"];
        report["causal_wager_generation"] = explorer["causal_wager_generation"];
        // The receipts here are made from the caller's body, not the stripped copy given to the
        // explorer, so that they cover the selection too.
        report["analysis_sizing_context"] = lx::sizing_context(body, explorer["sizing_revision"].get<int64_t>());
    }
    if (version >= 3) {
        report["holding_generation"] = explorer["holding_generation"];
        report["analysis_holding_context"] =
            lx::holding_context(body, explorer["holding_generation"].get<std::string>());
        // Over the conditioned decisions of every action, in action order.
        int64_t total = 0;
        // Frequencies here are shares of the decisions that passed the conditions, not of the
        // node's denominator. If none passed, the total is 0 and each frequency is null.
        for (const auto& [name, set] : conditioned) total += set.decisions;
        json listed = json::array();
        for (const json& action : keys) {
            const Metrics& set = conditioned[lx::key(action)];
            listed.push_back({{"action", action},
                              {"decisions", set.decisions},
                              {"frequency", share(set.decisions, total)},
                              {"metrics", set.packet()}});
        }
        report["conditioned_actions"] = {{"schema_version", 1}, {"decisions", total}, {"actions", std::move(listed)}};
    }
    if (version == 4) {
        report["depth_contract"] = explorer["depth_contract"];
        report["depth_generation"] = explorer["depth_generation"];
        report["analysis_depth_context"] = analysis_depth_conditions::tree_context(source.db, lx::semantic(body));
    }
    for (const lx::ConditionKind& kind : lx::condition_kinds()) {
        if (kind.schema > version) break;
        // The explorer's receipts for the path steps are copied first, because the loop below
        // appends the selection's own to the same arrays; copying later would overwrite them.
        report[kind.coverage_key] = explorer[kind.coverage_key];
        if (body.contains(kind.inspection)) report[kind.inspection] = body[kind.inspection];
    }
    // The selection counts as the stage after the last path step, so a path of three steps gives
    // its receipts index 3.
    const auto stage_index = static_cast<int64_t>(body["path"].size());
    for (const Stage& stage : stages) {
        report[stage.kind->coverage_key].push_back(stage.kind->coverage(stage_index, stage.list, stage.states));
    }
    if (explorer.contains("_alias_publication_guard")) {
        report["_alias_publication_guard"] = explorer["_alias_publication_guard"];
    }
    // A last cancellation check, so that a read cancelled during assembly raises instead of
    // returning a report.
    if (source.check) source.check();
    return report;
}

}  // namespace qm::line_explorer_details
