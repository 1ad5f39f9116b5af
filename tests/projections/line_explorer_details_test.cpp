// Node details over imported hands: one denominator for every action of the
// profile at the node, unobserved branches listed at zero, the admitted
// before-decision holding, cashflow and paid sizes.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "projections/line_explorer_fixture.hpp"
#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/lines/line_explorer_details.hpp"
#include "quill_mark/statistics/alias_scope.hpp"

namespace line_explorer_details_test {

using nlohmann::json;
namespace details = qm::line_explorer_details;
using qm::testing::lines::action;
using qm::testing::lines::context;
using qm::testing::lines::step;

// Opens the details of one exact decision node over the five fixture hands and checks the counts,
// metrics, coverage and refusals that come back. A request is built from the shared body plus a
// selection, then answered against the store's current revision, so a test that changes the store
// builds or opens its request afterwards. Some tests edit the stored rows directly to show what
// the report still admits. The last test needs no store and exercises the running totals on their
// own.
class LineExplorerDetails : public qm::testing::lines::LineExplorerStore {
protected:
    // A null action selects the whole node, while a given action narrows the summary to that
    // branch. Because the selection is not null, body() also pins the store revision read at this
    // moment.
    json node_request(const json& path, const json& at, const json& selected_action = nullptr, bool sizes = false) {
        return body(path, sizes,
                    {{"context", at}, {"action", selected_action}, {"cohort", "selected"}, {"limit", 1}, {"offset", 0}});
    }

    // The source is built anew for each call, so a report opened after an edit reads the revision
    // as it then stands.
    json open(const json& request) {
        const qm::line_explorer::Source source{*store->db, "user", store->read_revision(), {}};
        return details::detail(source, request);
    }

    // The path to Ann's first-round draw in the limped hands.
    json to_draw(bool sizes = false) {
        // Sizes are written as fractions of the big blind: Ann's call of 2 at a big blind of 2 is
        // 1/1, and Bob's completion of 1 is 1/2. Without sizes these members stay null.
        const json whole = sizes ? json("1/1") : json(nullptr);
        const json half = sizes ? json("1/2") : json(nullptr);
        return {step(action(context("BTN", "positive"), "call", nullptr, whole)),
                step(action(context("SB", "positive"), "call", nullptr, half)),
                step(action(context("BB", "none"), "check")), step(action(context("SB", "draw", 1, 1), "draw", 1)),
                step(action(context("BB", "draw", 1, 1), "draw", 2))};
    }
};

// Finds the branch by kind and draw count together, since draws of different counts share one
// kind. The pointer leads into the report, so the report must outlive it; nullptr means that the
// branch is not listed.
const json* entry_for(const json& report, const char* kind, const json& draw_count = nullptr) {
    for (const json& entry : report["actions"])
        if (entry["action"]["kind"] == kind && entry["action"]["draw_count"] == draw_count) return &entry;
    return nullptr;
}

// At Ann's first decision she folds in 7004 and 7005, calls in 7001 and 7002, and raises in 7003.
// That gives 2/5, 2/5 and 1/5 of one shared denominator, or 40, 40 and 20 percent, although the
// call is selected.
TEST_F(LineExplorerDetails, EveryActionSharesTheNodeDenominatorAndASelectedActionNarrowsOnlyTheSummary) {
    const json btn = context("BTN", "positive");
    const json report = open(node_request(json::array(), btn, action(btn, "call")));
    EXPECT_EQ(report["kind"], "player_line_explorer_details");
    EXPECT_EQ(report["node"], json({{"context", btn}, {"decisions", 5}}));
    // The indexes below rely on this length and on the order fold, call, raise.
    ASSERT_EQ(report["actions"].size(), 3u);
    EXPECT_EQ(report["actions"][0]["action"]["kind"], "fold");
    EXPECT_EQ(report["actions"][0]["frequency"], 40.0);
    EXPECT_EQ(report["actions"][2]["action"]["kind"], "raise");
    EXPECT_EQ(report["actions"][2]["frequency"], 20.0);
    // Only the two calls remain in the summary, while the node above still counts all five
    // decisions.
    EXPECT_EQ(report["summary"]["decisions"], 2);
    EXPECT_EQ(report["boundaries"].size(), 8u);
    EXPECT_EQ(report["coverage"]["source_hands"], 5);

    // Folds pay nothing: not applicable to sizing, still counted in results.
    const json& fold = report["actions"][0]["metrics"];
    EXPECT_EQ(fold["sizing"]["paid_bb"]["not_applicable"], 2);
    // With no applicable value the sum is null, which keeps "nothing to measure" apart from a
    // measured total of zero, as in the fold's cashflow below.
    EXPECT_TRUE(fold["sizing"]["paid_bb"]["sum"].is_null());
    EXPECT_EQ(fold["results"]["net_known"], 2);
    EXPECT_EQ(fold["cashflow_bb"]["known"], 2);
    EXPECT_EQ(fold["cashflow_bb"]["sum"], 0.0) << "a fold from the button moves no chips";
    // The calls paid one big blind each, 2 into a pot of 3.
    const json& call = report["summary"]["sizing"];
    EXPECT_EQ(call["paid_bb"]["known"], 2);
    EXPECT_EQ(call["paid_bb"]["average"], 1.0);
    EXPECT_NEAR(call["paid_pot_percent"]["maximum"].get<double>(), 200.0 / 3.0, 1e-12);
    // Ann put in 2 and 2 and won 8 in both: +4 from the call on, 2 BB each.
    EXPECT_EQ(report["summary"]["cashflow_bb"]["sum"], 4.0);
    EXPECT_EQ(report["summary"]["results"]["profitable"], 2);
    EXPECT_EQ(report["summary"]["results"]["positive_payout"], 2);
}

TEST_F(LineExplorerDetails, UnobservedBranchesAreListedAtZeroPerContext) {
    // Facing no bet after the draw, Ann only ever bet: the check is listed.
    json path = to_draw();
    // Ann stands pat, then both blinds check to her. Once the draws are over, the contexts stay in
    // round 1 but carry no draw round.
    path.push_back(step(action(context("BTN", "draw", 1, 1), "draw", 0)));
    path.push_back(step(action(context("SB", "none", 1), "check")));
    path.push_back(step(action(context("BB", "none", 1), "check")));
    const json facing_none = open(node_request(path, context("BTN", "none", 1)));
    ASSERT_EQ(facing_none["actions"].size(), 2u);
    EXPECT_EQ(facing_none["actions"][0]["action"]["kind"], "check");
    EXPECT_EQ(facing_none["actions"][0]["decisions"], 0);
    EXPECT_EQ(facing_none["actions"][0]["frequency"], 0.0);
    // The frequency of an unseen branch is a true zero because the node has decisions, but an
    // average over no decisions has no value and stays null.
    EXPECT_TRUE(facing_none["actions"][0]["metrics"]["cashflow_bb"]["average"].is_null());
    EXPECT_EQ(facing_none["actions"][1]["decisions"], 2);

    // A draw in a five-card game lists every count from 0 to 5.
    const json draw = open(node_request(to_draw(), context("BTN", "draw", 1, 1)));
    ASSERT_EQ(draw["actions"].size(), 6u);
    for (int count = 0; count <= 5; ++count) {
        const json* entry = entry_for(draw, "draw", count);
        ASSERT_NE(entry, nullptr) << count;
        // Ann drew 0 in both limped hands, so that count holds both decisions and the other five
        // are listed empty.
        EXPECT_EQ((*entry)["decisions"], count == 0 ? 2 : 0);
    }
    // With sizes on nothing unobserved is listed.
    EXPECT_EQ(open(node_request(to_draw(true), context("BTN", "draw", 1, 1), nullptr, true))["actions"].size(), 1u);
}

// Badugi is played with four cards, so the listed counts run from 0 to 4, five entries against six
// in the five-card game.
TEST_F(LineExplorerDetails, ASingleDrawBadugiNodeListsCountsUpToFour) {
    json badugi = qm::testing::lines::limped("7101");
    badugi["variant"] = "badugi_single";
    // The import comes before the request is built, so the revision pinned in the request already
    // includes this hand.
    qm::testing::import_hands(*store, json::array({badugi}));
    json request = node_request(to_draw(), context("BTN", "draw", 1, 1));
    request["filters"]["variant"] = "badugi_single";
    // The shared filters take their ruleset from whichever hand the query returns first, so the
    // badugi ruleset has to be read from the hand just imported.
    request["filters"]["ruleset_id"] = qm::testing::text_of(
        qm::testing::query(*store->db, "SELECT ruleset_id FROM hands WHERE hand_id='7101'")[0][0]);
    const json report = open(request);
    EXPECT_EQ(report["node"]["decisions"], 1);
    ASSERT_EQ(report["actions"].size(), 5u);
    EXPECT_EQ(report["actions"][4]["action"]["draw_count"], 4);
}

// Moves the recorded event of one holding away from its decision. The decision must stay in the
// counts, and only its holding may be lost.
TEST_F(LineExplorerDetails, AHoldingRecordedForAnotherEventIsUnavailable) {
    const json at = context("BTN", "draw", 1, 1);
    const json before = open(node_request(to_draw(), at));
    const json& coverage = before["summary"]["holding_coverage"];
    EXPECT_EQ(coverage["unavailable"], 0) << coverage.dump();
    // Ann draws once in this hand, so the subquery names a single event. Event 999 lies far beyond
    // the hand's few events and cannot match it. The write goes through unsealed() because a seal
    // would otherwise drop the stream being damaged.
    unsealed("UPDATE stat_research_decisions SET context=json_set(context,'$.source_event',999) WHERE player='Ann' "
             "AND hand_row_id=" + std::to_string(hand("7001")) + " AND event_index=(SELECT event_index FROM "
             "decision_facts WHERE hand_row_id=" + std::to_string(hand("7001")) + " AND player='Ann' AND kind='draw')");
    const json after = open(node_request(to_draw(), at));
    EXPECT_EQ(after["summary"]["holding_coverage"]["unavailable"], 1);
    // Both limped hands still count as decisions, even though one of them no longer has a usable
    // holding.
    EXPECT_EQ(after["summary"]["decisions"], 2);
    int64_t known = 0;
    // The groups may contain only known holdings, so their decisions must add up to the known
    // coverage.
    for (const json& group : after["holding_groups"]) known += group["decisions"].get<int64_t>();
    EXPECT_EQ(known, after["summary"]["holding_coverage"]["known"]);
}

// The stored context is read strictly and must carry this decision's own
// clock; anything else leaves the holding unavailable, never known.
TEST_F(LineExplorerDetails, OnlyAStrictContextOfThisDecisionsClockIsAdmitted) {
    const json at = context("BTN", "draw", 1, 1);
    const std::string id = std::to_string(hand("7001"));
    const std::string decision =
        " WHERE player='Ann' AND hand_row_id=" + id + " AND event_index=(SELECT event_index FROM decision_facts WHERE "
        "hand_row_id=" + id + " AND player='Ann' AND kind='draw')";
    // Keeps the stored text exactly as written, so it can be put back after each case without
    // passing through a JSON writer.
    store->db->exec("CREATE TEMP TABLE kept AS SELECT context FROM stat_research_decisions" + decision);
    const json original = json::parse(qm::testing::text_of(qm::testing::query(*store->db, "SELECT context FROM kept")[0][0]));
    // Several cases turn on a source order that is present but null. With a recorded order, "an
    // order where none is recorded" would test something else.
    ASSERT_TRUE(original.contains("source_order") && original["source_order"].is_null())
        << "the case table is written for a decision without a source order";
    struct Case {
        const char* name;
        std::string context;  // an SQL expression over the stored text `context`
        // At most 1, because only the holding of hand 7001 is edited while that of 7002 stays
        // intact.
        int64_t unavailable;
    };
    // The first two cases are controls that must stay admitted. The others alter type, range,
    // presence or form. Adding 0.0 turns an integer such as 12 into 12.0, which is equal in value
    // yet refused. The two large numbers are 2^63 and 2^64, each one past the top of the signed
    // and the unsigned 64-bit range. The repeated name puts a second source_event in front of the
    // real one, and cutting the first character removes the opening brace.
    const Case cases[] = {
        {"unchanged", "context", 0},
        {"rewritten with the same members", "json(context)", 0},
        {"another event", "json_set(context,'$.source_event',999)", 1},
        {"the event as a real", "json_set(context,'$.source_event',json_extract(context,'$.source_event')+0.0)", 1},
        {"the event as text", "json_set(context,'$.source_event',CAST(json_extract(context,'$.source_event') AS "
                              "TEXT))", 1},
        {"the event beyond 63 bits", "json_set(context,'$.source_event',json('9223372036854775808'))", 1},
        {"the event beyond 64 bits", "json_set(context,'$.source_event',json('18446744073709551616'))", 1},
        {"no event", "json_remove(context,'$.source_event')", 1},
        {"an order where none is recorded", "json_set(context,'$.source_order',0)", 1},
        {"the order as text", "json_set(context,'$.source_order','null')", 1},
        {"no order", "json_remove(context,'$.source_order')", 1},
        {"a repeated name", "'{\"source_event\":0,'||substr(context,2)", 1},
        {"not JSON", "substr(context,2)", 1},
        {"a list", "json_array(json(context))", 1},
    };
    // The triggers are lifted once for the table, so no seal drops the row.
    const auto triggers = qm::testing::query(
        *store->db, "SELECT name,sql FROM sqlite_master WHERE type='trigger' AND tbl_name='stat_research_decisions'");
    for (const auto& row : triggers) store->db->exec("DROP TRIGGER " + qm::testing::text_of(row[0]));
    for (const Case& c : cases) {
        // The expression is evaluated over the row's current text, which is the original only
        // because the previous case restored it.
        store->db->exec("UPDATE stat_research_decisions SET context=" + c.context + decision);
        const json report = open(node_request(to_draw(), at));
        EXPECT_EQ(report["summary"]["holding_coverage"]["unavailable"], c.unavailable) << c.name;
        EXPECT_EQ(report["summary"]["decisions"], 2) << c.name;
        store->db->exec("UPDATE stat_research_decisions SET context=(SELECT context FROM kept)" + decision);
    }
    // The triggers are created again from the SQL saved before they were dropped, since SQLite
    // keeps no definition of a dropped trigger.
    for (const auto& row : triggers) store->db->exec(qm::testing::text_of(row[1]));
}

// Each refusal is pinned by its message. The first three concern the shape of the request, while
// the last two depend on what the hands recorded.
TEST_F(LineExplorerDetails, RefusalsAndConflicts) {
    const json btn = context("BTN", "positive");
    json all_cohort = node_request(json::array(), btn);
    all_cohort["selection"]["cohort"] = "all";
    // A path step limited to the selected profile would no longer describe the line of the whole
    // table, so it is refused even though its action exists.
    const json selected_step = node_request(json::array({step(action(btn, "call"), "selected")}), context("SB", "positive"));
    EXPECT_EQ(qm::testing::error_text([&] { open(all_cohort); }),
              "Node details require the selected profile at one exact current node");
    EXPECT_EQ(qm::testing::error_text([&] { open(selected_step); }),
              "Node details preserve the complete global table line");
    json no_selection = body();
    // Calls the request check directly with no source, so this refusal does not depend on the
    // store's contents.
    EXPECT_EQ(qm::testing::error_text([&] { details::request(no_selection); }),
              "Node details require the selected profile at one exact current node");
    // No hand here seats a cutoff, so the context is well formed but absent from the data. The
    // type is checked as well as the text, because this case is a conflict with the snapshot and
    // not a malformed request.
    EXPECT_THROW(open(node_request(json::array(), context("CO", "positive"))), qm::alias_scope::AliasScopeConflict);
    EXPECT_EQ(qm::testing::error_text([&] { open(node_request(json::array(), context("CO", "positive"))); }),
              "This current node is not in the recorded source snapshot");
    // A check is no branch of a node that faces a bet.
    EXPECT_EQ(qm::testing::error_text([&] { open(node_request(json::array(), btn, action(btn, "check"))); }),
              "This action is not part of the current recorded node");
}

// Ann's only raise at this node, in 7003, has no raise before it. A range of one to two prior
// raises therefore rejects it: the summary falls from 1 to 0 and the stage reports one nonmatching
// anchor.
TEST_F(LineExplorerDetails, SelectionRangesNarrowTheSummaryAndAddTheirStageReceipt) {
    const json btn = context("BTN", "positive");
    // A plain tree run at the same version supplies the current revisions, which the request then
    // has to name.
    const json live = run(body(json::array(), false, nullptr, 2));
    json request = body(json::array(), false,
                        {{"context", btn},
                         {"action", action(btn, "raise")},
                         {"cohort", "selected"},
                         {"limit", 1},
                         {"offset", 0},
                         {"size_ranges", json::array({{{"target", {{"kind", "subject"}}},
                                                       {"dimension", "size_prior_raises"},
                                                       {"lower_count", 1},
                                                       {"upper_count", 2}}})}},
                        2);
    request["expected_sizing_revision"] = live["sizing_revision"];
    request["expected_causal_wager_generation"] = live["causal_wager_generation"];
    const json narrowed = open(request);
    EXPECT_EQ(narrowed["summary"]["decisions"], 0);
    EXPECT_EQ(narrowed["node"]["decisions"], 5) << "the comparison keeps every decision";
    ASSERT_EQ(narrowed["size_range_coverage"].size(), 1u);
    EXPECT_EQ(narrowed["size_range_coverage"][0]["stage_index"], 0);
    EXPECT_EQ(narrowed["size_range_coverage"][0]["nonmatching_root_anchors"], 1);
    EXPECT_EQ(narrowed["analysis_sizing_context"]["stakes_revision"], live["sizing_revision"]);
    // Adding a selection and its range must change the selection hash, although both reports rest
    // on the same stakes revision.
    EXPECT_NE(narrowed["analysis_sizing_context"]["selection_hash"], live["analysis_sizing_context"]["selection_hash"]);

    // Inspecting the nonmatching side of stage 0 turns the filter around, so the one rejected
    // raise becomes the summary.
    request["size_range_inspection"] = {{"stage_index", 0}, {"state", "nonmatch"}};
    const json inspected = open(request);
    EXPECT_EQ(inspected["summary"]["decisions"], 1);
    EXPECT_EQ(inspected["size_range_inspection"], request["size_range_inspection"]);
}

// A count between 0 and 5 excludes none of Ann's five holdings, so the conditioned comparison must
// repeat the plain one branch by branch. Any difference would come from the conditioning itself.
TEST_F(LineExplorerDetails, HoldingConditionsGiveTheConditionedComparison) {
    const json btn = context("BTN", "positive");
    const json live = run(body(json::array(), false, nullptr, 3));
    const json holding = {{"target", {{"kind", "subject"}}},
                          {"expression",
                           {{"schema_version", 1},
                            {"contract", qm::holding_predicates::contract_pin()},
                            {"game", {{"family", "draw"}, {"variant", "deuce_triple"}, {"ruleset_id", ruleset()}}},
                            {"predicate", {{"op", "count"}, {"min", 0}, {"max", 5}}}}}};
    json request = body(json::array(), false,
                        {{"context", btn},
                         {"action", nullptr},
                         {"cohort", "selected"},
                         {"limit", 1},
                         {"offset", 0},
                         {"size_ranges", json::array()},
                         {"holding_conditions",
                          qm::analysis_holding_conditions::normalize(json::array({holding}), true)}},
                        3);
    // Version 3 adds the holding generation to the two pins of version 2. All three are copied
    // from the live run so that the request names the current state.
    for (const char* pin : {"sizing_revision", "causal_wager_generation", "holding_generation"}) {
        request["expected_" + std::string(pin)] = live[pin];
    }
    const json report = open(request);
    const json& conditioned = report["conditioned_actions"];
    EXPECT_EQ(conditioned["schema_version"], 1);
    EXPECT_EQ(conditioned["decisions"], 5);
    ASSERT_EQ(conditioned["actions"].size(), report["actions"].size());
    for (std::size_t i = 0; i < conditioned["actions"].size(); ++i) {
        // Entries are compared by position, so the conditioned list must also keep the order of
        // the plain list.
        EXPECT_EQ(conditioned["actions"][i]["action"], report["actions"][i]["action"]);
        EXPECT_EQ(conditioned["actions"][i]["frequency"], report["actions"][i]["frequency"]);
    }
    ASSERT_EQ(report["holding_condition_coverage"].size(), 1u);
    EXPECT_EQ(report["holding_condition_coverage"][0]["matching_root_anchors"], 5);
    EXPECT_EQ(report["analysis_holding_context"]["projection_generation"], live["holding_generation"]);

    // The rejected partition holds none of them: no conditioned decision.
    request["holding_condition_inspection"] = {{"stage_index", 0}, {"state", "nonmatch"}};
    const json rejected = open(request);
    EXPECT_EQ(rejected["conditioned_actions"]["decisions"], 0);
    // The conditioned denominator is zero here, so the frequency is null. An unseen branch of a
    // node that has decisions reports 0.0 instead.
    EXPECT_TRUE(rejected["conditioned_actions"]["actions"][0]["frequency"].is_null());
    EXPECT_EQ(rejected["summary"]["decisions"], 0);
    // The condition narrows the summary and the conditioned list, but the node's own count stays
    // at all five decisions.
    EXPECT_EQ(rejected["node"]["decisions"], 5);
}

// Doubles near 1e15 lie 0.125 apart, so each plain addition of 0.1 is rounded up to 0.125. Ten of
// them give 1.25, printed as .2 at the end, where the compensated sum gives the exact 1.0.
TEST(LineExplorerNumeric, CompensatedSumsKeepSmallValuesBesideLargeOnes) {
    details::Numeric numeric;
    double plain = 1e15;
    numeric.add(1e15);
    for (int i = 0; i < 10; ++i) {
        numeric.add(0.1);
        plain += 0.1;
    }
    // Missing and inapplicable values have counters of their own and leave the sum, the minimum
    // and the known count of 11 untouched.
    numeric.missing();
    numeric.not_applicable();
    const json packet = numeric.packet();
    EXPECT_EQ(qm::core::format_double(packet["sum"].get<double>()), "1000000000000001.0");
    EXPECT_EQ(qm::core::format_double(plain), "1000000000000001.2");
    EXPECT_EQ(packet["known"], 11);
    EXPECT_EQ(packet["unknown"], 1);
    EXPECT_EQ(packet["not_applicable"], 1);
    EXPECT_EQ(packet["minimum"], 0.1);
    EXPECT_EQ(packet["maximum"], 1e15);

    details::Numeric huge;
    // This value is 2^54, beyond the range of exactly representable whole numbers, and is refused
    // as soon as it is added.
    EXPECT_THROW(huge.add(9007199254740992.0 * 2), qm::core::AnalyticsError);
    huge.add(9007199254740991.0);
    huge.add(9007199254740991.0);
    // Each value of 2^53 - 1 is accepted by itself, but their total is out of range. That refusal
    // comes when the packet is read, not from add().
    EXPECT_EQ(qm::testing::error_text([&] { huge.packet(); }),
              "Recorded node aggregate exceeds the supported approximate amount range");
    // A total over no values is null, not zero.
    EXPECT_TRUE(details::Numeric().packet()["sum"].is_null());
}

}  // namespace line_explorer_details_test
