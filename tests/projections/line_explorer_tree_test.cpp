// The line explorer over hands imported into a real database file: proof
// states, the path match, nodes and their counts, sizes, and the page of
// contributing hands with its replay targets.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "projections/line_explorer_fixture.hpp"
#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/lines/line_explorer.hpp"
#include "quill_mark/statistics/alias_scope.hpp"

namespace line_explorer_tree_test {

using nlohmann::json;
namespace lx = qm::line_explorer;

using LineExplorerTree = qm::testing::lines::LineExplorerStore;
using qm::testing::lines::action;
using qm::testing::lines::context;
using qm::testing::lines::node_at;
using qm::testing::lines::step;

// Five imported hands, 7001 to 7005, stand behind these numbers, with Ann on the button in each.
// She calls in 7001 and 7002, raises in 7003 and folds in 7004 and 7005. The later tests lean on
// that split.
TEST_F(LineExplorerTree, AnEmptyPathListsEveryFirstChoiceAndCountsProofStates) {
    const json report = run(body());
    // The counters add up in two ways. Known, unavailable and pending hands make up the source
    // hands (5 + 0 + 0), and matched hands split into those with a next choice and those whose
    // stream ends there (5 + 0).
    EXPECT_EQ(report["coverage"], json({{"source_hands", 5},
                                        {"known_hands", 5},
                                        {"unavailable_hands", 0},
                                        {"pending_hands", 0},
                                        {"matched_hands", 5},
                                        {"next_hands", 5},
                                        {"terminal_hands", 0}}));
    // The size is asserted, not just expected: these reports are const json, where indexing past
    // the end of an array is undefined, so the test has to stop before it reads element 0.
    ASSERT_EQ(report["nodes"].size(), 1u) << report["nodes"].dump();
    const json& node = report["nodes"][0];
    EXPECT_EQ(node["context"], context("BTN", "positive"));
    EXPECT_EQ(node["counts"], json({{"all", 5}, {"selected", 5}, {"opponents", 0}}));
    ASSERT_EQ(node["actions"].size(), 3u);
    // Kinds in their fixed order: fold, call, raise.
    EXPECT_EQ(node["actions"][0]["action"], action(context("BTN", "positive"), "fold"));
    EXPECT_EQ(node["actions"][1]["action"]["kind"], "call");
    EXPECT_EQ(node["actions"][2]["action"]["kind"], "raise");
    EXPECT_EQ(node["actions"][0]["counts"]["selected"], 2);
    // A frequency is a percentage of the cohort's own count at the node: 2 folds of 5 give 40.0, 1
    // raise of 5 gives 20.0.
    EXPECT_EQ(node["actions"][0]["frequencies"]["selected"], 40.0);
    EXPECT_EQ(node["actions"][1]["frequencies"]["selected"], 40.0);
    EXPECT_EQ(node["actions"][2]["frequencies"]["selected"], 20.0);
    // Nobody else acted first: a zero cohort has no rate, not 0.
    EXPECT_TRUE(node["actions"][0]["frequencies"]["opponents"].is_null());
    EXPECT_EQ(report["kind"], "player_line_explorer");
    EXPECT_EQ(report["boundaries"].size(), 6u);
    // The request carries no selection, so there is no page to count: the total is null, not 0,
    // while the list of hands is present and empty.
    EXPECT_TRUE(report["total"].is_null());
    EXPECT_EQ(report["hands"], json::array());
    EXPECT_FALSE(report.contains("_alias_publication_guard"));
}

TEST_F(LineExplorerTree, PendingAndUnavailableHandsAreCountedApartAndPlacedNowhere) {
    // Without its line_prefix_hands row, hand 7001 is pending: it still counts as a source hand
    // but has no stream to place in the tree.
    store->db->exec("DELETE FROM line_prefix_hands WHERE hand_row_id=" + std::to_string(hand("7001")));
    // A stream whose recorded amounts no longer agree with the decision facts.
    unsealed("UPDATE decision_facts SET amount=amount+1 WHERE kind='raise' AND hand_row_id=" +
             std::to_string(hand("7003")));
    // A digest mismatch alone is enough to make 7002 unavailable; together with 7003 that gives
    // the two unavailable hands below.
    unsealed("UPDATE line_prefix_hands SET source_digest='other' WHERE hand_row_id=" + std::to_string(hand("7002")));
    const json report = run(body());
    EXPECT_EQ(report["coverage"]["source_hands"], 5);
    EXPECT_EQ(report["coverage"]["pending_hands"], 1);
    EXPECT_EQ(report["coverage"]["unavailable_hands"], 2);
    // 5 source hands less 1 pending and 2 unavailable leave 7004 and 7005. Both are folds, so the
    // node counts 2 and neither call nor raise can appear.
    EXPECT_EQ(report["coverage"]["known_hands"], 2);
    EXPECT_EQ(report["coverage"]["matched_hands"], 2);
    const json& node = report["nodes"][0];
    EXPECT_EQ(node["counts"]["all"], 2);
    // The raise was the unavailable hand's only first choice.
    for (const json& entry : node["actions"]) EXPECT_NE(entry["action"]["kind"], "raise");
}

TEST_F(LineExplorerTree, APathMatchesStepByStepAndSplitsCohortsAtTheNextNode) {
    const json btn = context("BTN", "positive");
    // After Ann's fold the small blind completes: only an opponent acts there.
    const json after_fold = run(body({step(action(btn, "fold"))}));
    EXPECT_EQ(after_fold["coverage"]["matched_hands"], 2);
    const json* sb = node_at(after_fold, context("SB", "positive"));
    ASSERT_NE(sb, nullptr) << after_fold["nodes"].dump();
    // The cohort comes from who acts at this node, not from who took the steps before it: Ann made
    // the fold, yet the two choices here are Bob's and count as opponents.
    EXPECT_EQ((*sb)["counts"], json({{"all", 2}, {"selected", 0}, {"opponents", 2}}));
    EXPECT_TRUE((*sb)["actions"][0]["frequencies"]["selected"].is_null());
    EXPECT_EQ((*sb)["actions"][0]["frequencies"]["opponents"], 100.0);

    // A "selected" step does not match an opponent's choice; "all" does.
    const json sb_call = action(context("SB", "positive"), "call");
    // A step without a cohort matches either side, as the folds by Ann and by her opponents in
    // this test show. Naming one restricts that step alone, so the same two completions give 0 for
    // "selected" and 2 for "opponents".
    EXPECT_EQ(run(body({step(action(btn, "fold")), step(sb_call, "selected")}))["coverage"]["matched_hands"], 0);
    EXPECT_EQ(run(body({step(action(btn, "fold")), step(sb_call, "opponents")}))["coverage"]["matched_hands"], 2);

    // The raise ends its hand's choices after two folds: terminal there.
    const json after_raise = run(body({step(action(btn, "raise")), step(action(context("SB", "positive"), "fold")),
                                       step(action(context("BB", "positive"), "fold"))}));
    // Matched hands still equal next plus terminal, now 1 = 0 + 1. With nothing left to choose,
    // the node list is an empty array and not a missing key.
    EXPECT_EQ(after_raise["coverage"]["matched_hands"], 1);
    EXPECT_EQ(after_raise["coverage"]["terminal_hands"], 1);
    EXPECT_EQ(after_raise["coverage"]["next_hands"], 0);
    EXPECT_EQ(after_raise["nodes"], json::array());

    // A path longer than every stream matches nothing.
    json longest = json::array();
    // Forty steps must yield an ordinary report with zero matches, not a refusal or a read past
    // the end of a stream.
    for (int i = 0; i < 40; ++i) longest.push_back(step(action(btn, "fold")));
    EXPECT_EQ(run(body(longest))["coverage"]["matched_hands"], 0);
}

TEST_F(LineExplorerTree, DrawNodesCarryTheirClockAndCounts) {
    const json btn = context("BTN", "positive");
    // Braces around step objects build a json array, because the elements are not pairs that begin
    // with a string. The three steps bring the limped hands to the end of the first betting, so
    // the next choice is a draw.
    const json path = {step(action(btn, "call")), step(action(context("SB", "positive"), "call")),
                       step(action(context("BB", "none"), "check"))};
    const json report = run(body(path));
    ASSERT_EQ(report["nodes"].size(), 1u);
    EXPECT_EQ(report["nodes"][0]["context"], context("SB", "draw", 1, 1));
    // The number drawn belongs to the action, not to the node's context. Actions that are no draw
    // pass nullptr in this place when a size follows it.
    EXPECT_EQ(report["nodes"][0]["actions"][0]["action"], action(context("SB", "draw", 1, 1), "draw", 1));
}

TEST_F(LineExplorerTree, SizesTellCallsApartByTheirReducedPaidFraction) {
    const json fold = step(action(context("BTN", "positive"), "fold"));
    // 2 paid at a big blind of 4 and 1 at 2 are one action.
    const json sized = run(body({fold}, true));
    const json* sb = node_at(sized, context("SB", "positive"));
    ASSERT_NE(sb, nullptr);
    ASSERT_EQ((*sb)["actions"].size(), 1u) << (*sb)["actions"].dump();
    EXPECT_EQ((*sb)["actions"][0]["action"]["size"], "1/2");
    EXPECT_EQ((*sb)["actions"][0]["counts"]["all"], 2);
    // A sized step matches only its own fraction.
    const json half = step(action(context("SB", "positive"), "call", nullptr, "1/2"));
    const json whole = step(action(context("SB", "positive"), "call", nullptr, "1/1"));
    EXPECT_EQ(run(body({fold, half}, true))["coverage"]["matched_hands"], 2);
    // A size that nobody paid is a valid question: it matches no hand and is still answered with a
    // report.
    EXPECT_EQ(run(body({fold, whole}, true))["coverage"]["matched_hands"], 0);
    // Without a recorded big blind the size is unknown.
    unsealed("UPDATE participant_facts SET big_blind=0 WHERE hand_row_id=" + std::to_string(hand("7004")));
    // The report is kept in a named variable because node_at() returns a pointer that is read
    // several times after the call.
    const json unknown_report = run(body({fold}, true));
    const json* unknown = node_at(unknown_report, context("SB", "positive"));
    ASSERT_NE(unknown, nullptr);
    // Only 7004 lost its big blind; 7005 still pays 1/2. The node therefore splits into two
    // actions, with the unknown size listed after the known one.
    ASSERT_EQ((*unknown)["actions"].size(), 2u);
    EXPECT_EQ((*unknown)["actions"][0]["action"]["size"], "1/2");
    EXPECT_EQ((*unknown)["actions"][1]["action"]["size"], "unknown");
    // With sizes off a call has no size.
    const json unsized = run(body({fold}));
    // Null is not the same as "unknown": hand 7004 still has no big blind here, but with sizes off
    // nothing is measured.
    EXPECT_TRUE((*node_at(unsized, context("SB", "positive")))["actions"][0]["action"]["size"].is_null());
}

TEST_F(LineExplorerTree, ConflictsAndRefusalsBeforeAnyTreeIsRead) {
    // Each request below departs from an answerable one in a single point, so the message tells
    // which check refused it.
    json other_epoch = body();
    other_epoch["expected_database_epoch"] = std::string(32, '0');
    json other_source = body();
    other_source["expected_source_revision"] = "other";
    // An empty path leads to the button's node alone, so a selection at CO finds no node.
    json missing_node = body(json::array(), false, {{"context", context("CO", "positive")}, {"action", nullptr},
                                          {"cohort", "all"}, {"limit", 5}, {"offset", 0}});
    // This context does exist, but its actions are fold, call and raise. The selection passes the
    // node check and fails on the action, which has a message of its own.
    json missing_action = body(json::array(), false, {{"context", context("BTN", "positive")},
                                           {"action", action(context("BTN", "positive"), "check")},
                                           {"cohort", "all"}, {"limit", 5}, {"offset", 0}});
    const struct {
        const char* name;
        json request;
        const char* message;
    } cases[] = {
        {"epoch", other_epoch, "The profile database changed; reopen Line explorer"},
        {"source", other_source, "The source changed; refresh Line explorer"},
        {"node", missing_node, "The selected node is not in this source snapshot"},
        {"action", missing_action, "The selected action is not in this source snapshot"},
    };
    for (const auto& c : cases) {
        // Only AliasScopeConflict is caught. A refusal of another type escapes the loop and fails
        // the test, so the type is checked along with the text.
        try {
            run(c.request);
            ADD_FAILURE() << c.name << " was answered";
        } catch (const qm::alias_scope::AliasScopeConflict& conflict) {
            EXPECT_STREQ(conflict.what(), c.message) << c.name;
        }
    }
    // The revision that normally bounds the source is left empty. lx::detail is called directly so
    // that this source is the one used.
    const lx::Source unbounded{*store->db, "user", std::nullopt, {}};
    EXPECT_EQ(qm::testing::error_text([&] { lx::detail(unbounded, body()); }),
              "Line explorer requires a bounded source snapshot");
    // A damaged layout answers the projection's own error; a missing one
    // this report's.
    store->db->exec("DROP TABLE line_prefix_events");
    // line_prefix_hands and the version row in meta are still there, so the layout counts as
    // partial and not as absent.
    EXPECT_EQ(qm::testing::error_text([&] { run(body()); }),
              "Unsupported or partial prior-line projection; preserve the database");
    // Dropping a table in SQLite removes only the triggers attached to that table. Those on other
    // tables have to be dropped by name before the layout can count as missing.
    for (const auto& row : qm::testing::query(*store->db, "SELECT name FROM sqlite_master WHERE type='trigger' AND "
                                                          "name LIKE 'line_prefix%'")) {
        store->db->exec("DROP TRIGGER " + qm::testing::text_of(row[0]));
    }
    // The last table and the version row go together, which leaves no trace of the projection.
    // These destructive steps stand at the end because no tree can be read after them.
    store->db->exec("DROP TABLE line_prefix_hands; DELETE FROM meta WHERE key='prior_line_version'");
    EXPECT_EQ(qm::testing::error_text([&] { run(body()); }), "The certified recorded-choice projection is unavailable");
}

TEST_F(LineExplorerTree, TheSamplePageIsNewestFirstWithOneReplayTargetEach) {
    const json at = context("BTN", "positive");
    json selection = {{"context", at}, {"action", nullptr}, {"cohort", "selected"}, {"limit", 2}, {"offset", 0}};
    // The arguments of body() are the path, the sizes switch and the selection; a fourth gives the
    // schema version. An empty path with a selection pages the first node.
    const json first = run(body(json::array(), false, selection));
    // The total counts all hands of the selection before paging, so it stays 5 although the limit
    // of 2 lets through just two ids.
    EXPECT_EQ(first["total"], 5);
    EXPECT_EQ(first["limit"], 2);
    // Equal time stamps: descending row id.
    EXPECT_EQ(first["ids"], json({hand("7005"), hand("7004")}));
    ASSERT_EQ(first["hands"].size(), 2u);
    const json& newest = first["hands"][0];
    EXPECT_EQ(newest["id"], hand("7005"));
    EXPECT_EQ(newest["line_explorer_actor"],
              json({{"room", "PokerStars"}, {"player", "Ann"}, {"cohort", "selected"}, {"position", "BTN"}}));
    EXPECT_EQ(newest["line_explorer_accounts"], json::array({{{"room", "PokerStars"}, {"player", "Ann"}, {"net", 0}}}));
    // The hand's net follows from its account nets. Ann's is the one account here, at 0, so both
    // values agree.
    EXPECT_EQ(newest["net"], 0);
    const json& packet = newest["replay_targets"];
    EXPECT_EQ(packet["version"], 1);
    EXPECT_EQ(packet["hand_id"], hand("7005"));
    EXPECT_EQ(packet["complete"], true);
    // The packet points at the decision that put the hand on this page, here Ann's opening fold. A
    // fold puts in nothing, hence amount 0, and draw_count is null because the action is no draw.
    ASSERT_EQ(packet["targets"].size(), 1u);
    EXPECT_EQ(packet["targets"][0]["player"], "Ann");
    EXPECT_EQ(packet["targets"][0]["kind"], "fold");
    EXPECT_EQ(packet["targets"][0]["round"], 0);
    EXPECT_EQ(packet["targets"][0]["amount"], 0);
    EXPECT_TRUE(packet["targets"][0]["draw_count"].is_null());
    EXPECT_EQ(packet["targets"][0]["event_index"], 2);

    // One action narrows the page; past the end keeps the total.
    selection["action"] = action(at, "call");
    EXPECT_EQ(run(body(json::array(), false, selection))["ids"], json({hand("7002"), hand("7001")}));
    // Offset 7 lies beyond the 2 calls. The page comes back empty with its total intact, so a
    // caller can tell a page past the end from a selection without hands.
    selection["offset"] = 7;
    const json beyond = run(body(json::array(), false, selection));
    EXPECT_EQ(beyond["total"], 2);
    EXPECT_EQ(beyond["hands"], json::array());
    EXPECT_EQ(beyond["ids"], json::array());

    // A member's net that is not an exact integer leaves the hand's net unknown.
    unsealed("UPDATE participant_facts SET net=0.5 WHERE player='Ann' AND hand_row_id=" + std::to_string(hand("7002")));
    // Back at offset 0 the page lists 7002 and then 7001. The net of 0.5 belongs to 7002, so the
    // first hand loses its net while the second keeps one equal to its single account's.
    selection["offset"] = 0;
    const json page = run(body(json::array(), false, selection));
    EXPECT_TRUE(page["hands"][0]["net"].is_null());
    EXPECT_EQ(page["hands"][1]["net"], page["hands"][1]["line_explorer_accounts"][0]["net"]);
}

TEST_F(LineExplorerTree, AnOpponentsPageStillListsOnlyTheProfileAccounts) {
    const json sb = context("SB", "positive");
    // The cohort "all" is what the selection asks for; each listed hand still reports the cohort
    // of its own actor, which is "opponents" for Bob.
    const json selection = {{"context", sb}, {"action", nullptr}, {"cohort", "all"}, {"limit", 10}, {"offset", 0}};
    const json page = run(body({step(action(context("BTN", "positive"), "fold"))}, false, selection));
    ASSERT_EQ(page["hands"].size(), 2u);
    for (const json& listed : page["hands"]) {
        EXPECT_EQ(listed["line_explorer_actor"]["player"], "Bob");
        EXPECT_EQ(listed["line_explorer_actor"]["cohort"], "opponents");
        // The actor and the replay target follow Bob's decision, but the accounts stay with the
        // profile. Mixing the two would show an opponent's result as the profile's own.
        ASSERT_EQ(listed["line_explorer_accounts"].size(), 1u);
        EXPECT_EQ(listed["line_explorer_accounts"][0]["player"], "Ann");
        EXPECT_EQ(listed["replay_targets"]["targets"][0]["player"], "Bob");
        EXPECT_EQ(listed["replay_targets"]["targets"][0]["kind"], "call");
    }
}

using LineExplorerRanges = qm::testing::lines::LineExplorerStore;

// Builds a list with one condition on the number of earlier raises. A count of 0 matches the
// bounds (0, 1) and fails (1, 2). json::array is spelled out so that the single condition stays
// wrapped in a list.
json prior_raises(int64_t lower, int64_t upper) {
    return json::array({{{"target", {{"kind", "subject"}}},
                         {"dimension", "size_prior_raises"},
                         {"lower_count", lower},
                         {"upper_count", upper}}});
}

// A step in the form schema 2 uses: it carries a size_ranges list even when there is no condition,
// which is why the default is an empty array and not null.
json ranged(const json& taken, const json& ranges = json::array()) {
    return {{"action", taken}, {"cohort", "all"}, {"size_ranges", ranges}};
}

TEST_F(LineExplorerRanges, TheSizingReceiptHashesThePathAndSelectionAndPinsAreLive) {
    json request = body(json::array(), false, nullptr, 2);
    // Null pins mean that the caller does not yet know the live values. A request without a
    // selection is answered that way, and its report supplies the values to pin next.
    request["expected_sizing_revision"] = nullptr;
    request["expected_causal_wager_generation"] = nullptr;
    const json report = run(request);
    // The literal fixes the hash for an empty path without a selection. A change in how either is
    // written out before hashing changes this value, even if the tree stays the same.
    EXPECT_EQ(report["analysis_sizing_context"]["selection_hash"],
              "6a00dfa54f21e25b8197469f316d2cdfabdcf9030fc4cb33d9cd143a22709da4");
    EXPECT_EQ(report["analysis_sizing_context"]["dimension"], nullptr);
    EXPECT_EQ(report["analysis_sizing_context"]["stakes_revision"], report["sizing_revision"]);
    EXPECT_EQ(report["size_range_coverage"], json::array());
    EXPECT_EQ(report["nodes"], run(body())["nodes"]) << "no condition: the schema-1 tree";

    // The live values sent back as pins are accepted; a moved one is not.
    request["expected_sizing_revision"] = report["sizing_revision"];
    // The two pins are sent back exactly as the report gave them. Raising the sizing revision by
    // one afterwards leaves the other pin valid, so the refusal comes from that single difference.
    request["expected_causal_wager_generation"] = report["causal_wager_generation"];
    EXPECT_EQ(run(request)["coverage"], report["coverage"]);
    request["expected_sizing_revision"] = report["sizing_revision"].get<int64_t>() + 1;
    EXPECT_EQ(qm::testing::error_text([&] { run(request); }),
              "Table sizing or causal source evidence changed; refresh the exact line");
}

TEST_F(LineExplorerRanges, StepRangesNarrowTheMatchAndCoverTheHandsThatReachedThem) {
    const json raise = action(context("BTN", "positive"), "raise");
    // Ann's raise in 7003 is the hand's first, so the count of earlier raises is 0 and falls
    // within (0, 1).
    json request = body(json::array({ranged(raise, prior_raises(0, 1))}), false, nullptr, 2);
    request["expected_sizing_revision"] = nullptr;
    request["expected_causal_wager_generation"] = nullptr;
    const json matching = run(request);
    EXPECT_EQ(matching["coverage"]["matched_hands"], 1);
    ASSERT_EQ(matching["size_range_coverage"].size(), 1u);
    EXPECT_EQ(matching["size_range_coverage"][0]["stage_index"], 0);
    // The input counts the hands that took the step's action, before its ranges are tested. The
    // one raise goes in and the same one matches.
    EXPECT_EQ(matching["size_range_coverage"][0]["input_root_anchors"], 1);
    EXPECT_EQ(matching["size_range_coverage"][0]["matching_root_anchors"], 1);

    request["path"][0]["size_ranges"] = prior_raises(1, 2);
    const json rejecting = run(request);
    // The same hand now fails, as 0 is below the lower bound 1. It leaves the match but stays in
    // the receipt as a nonmatch, so the narrowing remains visible.
    EXPECT_EQ(rejecting["coverage"]["matched_hands"], 0);
    EXPECT_EQ(rejecting["size_range_coverage"][0]["nonmatching_root_anchors"], 1);
}

TEST_F(LineExplorerRanges, AnInspectionPagesTheRejectedRowsWithTheirWitnesses) {
    const json at = context("BTN", "positive");
    // A first request without a selection fetches the live revisions, which the request with a
    // selection below has to pin.
    const json live = run(body(json::array(), false, nullptr, 2));
    json selection = {{"context", at},  {"action", action(at, "raise")}, {"cohort", "all"},
                      {"limit", 10},    {"offset", 0},                   {"size_ranges", prior_raises(1, 2)}};
    json request = body(json::array(), false, selection, 2);
    request["expected_sizing_revision"] = live["sizing_revision"];
    request["expected_causal_wager_generation"] = live["causal_wager_generation"];
    const json matching = run(request);
    // The only raise has no raise before it and the selection asks for at least one, so the page
    // is empty while the receipt still counts the rejected hand.
    EXPECT_EQ(matching["total"], 0);
    ASSERT_EQ(matching["size_range_coverage"].size(), 1u);
    // Path steps are numbered from 0 and the selection takes the number after them. With an empty
    // path the selection itself is stage 0.
    EXPECT_EQ(matching["size_range_coverage"][0]["stage_index"], 0);
    EXPECT_EQ(matching["size_range_coverage"][0]["nonmatching_root_anchors"], 1);

    // The inspection turns the page around: it lists the rows of this stage that ended in the
    // named state, so the total goes from 0 to 1 with the same conditions.
    request["size_range_inspection"] = {{"stage_index", 0}, {"state", "nonmatch"}};
    const json inspected = run(request);
    EXPECT_EQ(inspected["size_range_inspection"], request["size_range_inspection"]);
    EXPECT_EQ(inspected["total"], 1);
    ASSERT_EQ(inspected["hands"].size(), 1u);
    EXPECT_EQ(inspected["ids"], json::array({hand("7003")}));
    const json& witnesses = inspected["hands"][0]["line_explorer_size_ranges"];
    ASSERT_EQ(witnesses.size(), 1u);
    EXPECT_EQ(witnesses[0]["stage_index"], 0);
    EXPECT_EQ(witnesses[0]["measurements"][0]["state"], "nonmatch");
    // The witness carries the measured count and not just the verdict: 0, which the range from 1
    // to 2 rejects.
    EXPECT_EQ(witnesses[0]["measurements"][0]["count"], 0);

    // Path steps with ranges witness their own rows on every page hand.
    json stepped = request;
    // The copy keeps the pinned revisions, which still hold because nothing has been written
    // since. Without the inspection it asks for an ordinary page again.
    stepped.erase("size_range_inspection");
    stepped["path"] = json::array({ranged(action(at, "raise"), prior_raises(0, 1))});
    // After the raise the next choice is the small blind's. The selection has no ranges of its
    // own, so the witness checked below comes from the path step.
    stepped["selection"] = {{"context", context("SB", "positive")}, {"action", nullptr}, {"cohort", "all"},
                            {"limit", 10}, {"offset", 0}, {"size_ranges", json::array()}};
    const json page = run(stepped);
    ASSERT_EQ(page["hands"].size(), 1u);
    EXPECT_EQ(page["hands"][0]["line_explorer_size_ranges"][0]["measurements"][0]["state"], "match");
    EXPECT_EQ(page["size_range_coverage"].size(), 1u) << "no selection ranges: no selection receipt";
}

// A step of `version` taking `taken`, with one kind's list set.
json conditioned(const json& taken, int version, const char* member = nullptr, const json& list = json::array()) {
    json out = {{"action", taken}, {"cohort", "all"}, {"size_ranges", json::array()}};
    // Each newer schema adds a list: version 2 has size_ranges, 3 adds holding_conditions and 4
    // adds depth_conditions. They are present even when empty.
    if (version >= 3) out["holding_conditions"] = json::array();
    if (version == 4) out["depth_conditions"] = json::array();
    // Set last, so that the given list replaces the empty one. The member should belong to the
    // version, since a name from a newer schema would be added as well.
    if (member != nullptr) out[member] = list;
    return out;
}

// Checks that the named parts of a receipt add up to its input and returns that input. The check
// is not fatal, so the caller still gets the number to compare when the sum is off.
int64_t receipt_total(const json& receipt, const char* input, std::initializer_list<const char*> parts) {
    int64_t sum = 0;
    for (const char* part : parts) sum += receipt[part].get<int64_t>();
    EXPECT_EQ(sum, receipt[input].get<int64_t>()) << receipt.dump();
    return receipt[input].get<int64_t>();
}

TEST_F(LineExplorerRanges, HoldingAndDepthStepsCountTheHandsThatReachedThemAndMatchOnlyMatches) {
    const json fold = action(context("BTN", "positive"), "fold");
    const std::string game_ruleset = ruleset();
    const json holding = {{"target", {{"kind", "subject"}}},
                          {"expression",
                           {{"schema_version", 1},
                            {"contract", qm::holding_predicates::contract_pin()},
                            {"game", {{"family", "draw"}, {"variant", "deuce_triple"}, {"ruleset_id", game_ruleset}}},
                            {"predicate", {{"op", "count"}, {"min", 0}, {"max", 5}}}}}};
    // The condition is normalized before it goes into the step, so the request carries the form
    // the library itself produces.
    const json holdings = qm::analysis_holding_conditions::normalize(json::array({holding}), true);
    json request = body(json::array({conditioned(fold, 3, "holding_conditions", holdings)}), false, nullptr, 3);
    const json held = run(request);
    EXPECT_TRUE(held["holding_generation"].is_string());
    EXPECT_EQ(held["analysis_holding_context"]["projection_generation"], held["holding_generation"]);
    ASSERT_EQ(held["holding_condition_coverage"].size(), 1u);
    const json& receipt = held["holding_condition_coverage"][0];
    // Both folds reached the step; only the matching ones go on.
    EXPECT_EQ(receipt_total(receipt, "input_root_anchors",
                            {"matching_root_anchors", "nonmatching_root_anchors", "indeterminate_root_anchors",
                             "unavailable_root_anchors"}),
              2);
    // The test does not fix how the two folds divide among the four states, only that they sum to
    // 2. The match is therefore compared with the receipt and not with a number.
    EXPECT_EQ(held["coverage"]["matched_hands"], receipt["matching_root_anchors"]);
    // Until here no holding generation was pinned. A stale one is refused with the message for
    // holdings, separate from those for sizing and depth.
    request["expected_holding_generation"] = "0";
    EXPECT_EQ(qm::testing::error_text([&] { run(request); }), "Causal holding snapshots changed; refresh the exact line");

    const json depths = qm::event_depth_conditions::normalize(
        json::array({{{"field", "actor_stack_bb"}, {"target", {{"kind", "subject"}}}, {"lower_bps", 0},
                      {"upper_bps", nullptr}}}),
        true);
    json deep = body(json::array({conditioned(fold, 4, "depth_conditions", depths)}), false, nullptr, 4);
    const json report = run(deep);
    EXPECT_EQ(report["analysis_depth_context"]["projection_generation"], report["depth_generation"]);
    EXPECT_EQ(report["depth_contract"], qm::event_depth_conditions::contract_pin());
    ASSERT_EQ(report["depth_condition_coverage"].size(), 1u);
    EXPECT_EQ(report["coverage"]["matched_hands"], report["depth_condition_coverage"][0]["matching_root_anchors"]);
    EXPECT_EQ(report["depth_condition_coverage"][0]["stage_index"], 0);
    // A lower bound of 0 with no upper bound accepts both folds, so this checks that a depth
    // condition can pass hands through unchanged.
    EXPECT_EQ(report["coverage"]["matched_hands"], 2) << "a stack of at least 0 BB";
    // The change is made on a copy, as the accepting request is used again below. No stack reaches
    // this bound, so both folds move from matching to nonmatching.
    json too_deep = deep;
    too_deep["path"][0]["depth_conditions"][0]["lower_bps"] = 1000000000;
    const json none = run(too_deep);
    EXPECT_EQ(none["coverage"]["matched_hands"], 0);
    EXPECT_EQ(none["depth_condition_coverage"][0]["nonmatching_root_anchors"], 2);
    // No conditions at all: the schema-1 tree.
    EXPECT_EQ(run(body(json::array({conditioned(fold, 4)}), false, nullptr, 4))["nodes"],
              run(body(json::array({step(fold)})))["nodes"]);
    // This is the request that was just answered with 2 hands; the stale pin alone makes it fail.
    deep["expected_depth_generation"] = "x";
    EXPECT_EQ(qm::testing::error_text([&] { run(deep); }), "Event-depth snapshots changed; refresh the exact line");
}

TEST_F(LineExplorerRanges, AnInspectionAppliesItsKindAfterTheEarlierOnesAndSkipsTheLaterOnes) {
    const json at = context("BTN", "positive");
    const json live = run(body(json::array(), false, nullptr, 4));
    // A bound that no stack reaches, so the depth stage rejects each hand that gets to it. That
    // makes it plain below whether the stage was applied.
    const json too_deep = qm::event_depth_conditions::normalize(
        json::array({{{"field", "actor_stack_bb"}, {"target", {{"kind", "subject"}}}, {"lower_bps", 1000000000},
                      {"upper_bps", nullptr}}}),
        true);
    json selection = {{"context", at},     {"action", nullptr},  {"cohort", "selected"},
                      {"limit", 10},       {"offset", 0},        {"size_ranges", json::array()},
                      {"holding_conditions", json::array()}, {"depth_conditions", too_deep}};
    json request = body(json::array(), false, selection, 4);
    // Schema 4 has four generations to pin. The report gives each under its plain name and the
    // request takes it with "expected_" in front.
    for (const char* pin : {"sizing_revision", "causal_wager_generation", "holding_generation", "depth_generation"}) {
        request["expected_" + std::string(pin)] = live[pin];
    }
    const json matching = run(request);
    EXPECT_EQ(matching["total"], 0);
    ASSERT_EQ(matching["depth_condition_coverage"].size(), 1u);
    // All five hands reach the node and fail the depth bound. The selection is stage 0 again
    // because the path is empty.
    EXPECT_EQ(matching["depth_condition_coverage"][0]["nonmatching_root_anchors"], 5);
    EXPECT_EQ(matching["size_range_coverage"], json::array()) << "empty lists add no receipt";

    request["depth_condition_inspection"] = {{"stage_index", 0}, {"state", "nonmatch"}};
    const json inspected = run(request);
    // The five rejected hands are now the page itself, each with a depth witness. The size list is
    // empty because no size range was set.
    EXPECT_EQ(inspected["total"], 5);
    const json& witnesses = inspected["hands"][0]["line_explorer_depth_conditions"];
    ASSERT_EQ(witnesses.size(), 1u);
    EXPECT_EQ(witnesses[0]["stage_index"], 0);
    EXPECT_EQ(witnesses[0]["measurements"].size(), 1u);
    EXPECT_EQ(inspected["hands"][0]["line_explorer_size_ranges"], json::array());

    // A size-range inspection: the later depth stage is neither applied nor received.
    request.erase("depth_condition_inspection");
    // Narrowing to the raise leaves 7003, whose count of 0 fails the range from 1 to 2. The
    // impossible depth bound stays in the selection on purpose.
    request["selection"]["action"] = action(at, "raise");
    request["selection"]["size_ranges"] = prior_raises(1, 2);
    request["size_range_inspection"] = {{"stage_index", 0}, {"state", "nonmatch"}};
    const json ranged_only = run(request);
    EXPECT_EQ(ranged_only["total"], 1);
    // Sizes are tested before depths, so an inspection of sizes stops there. The depth bound is
    // still in the request but leaves neither a receipt nor a witness.
    EXPECT_EQ(ranged_only["depth_condition_coverage"], json::array());
    EXPECT_EQ(ranged_only["hands"][0]["line_explorer_depth_conditions"], json::array());
}

}  // namespace line_explorer_tree_test
