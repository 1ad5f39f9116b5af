// The walk (the next event fetched only for hands still on the path) against
// the reference road that reads every known hand's whole path prefix: every
// report, page and node details must be byte-identical.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/line_explorer_fixture.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/lines/line_explorer.hpp"
#include "quill_mark/lines/line_explorer_details.hpp"

namespace line_explorer_walk_test {

using nlohmann::json;
namespace lx = qm::line_explorer;
using qm::testing::lines::action;
using qm::testing::lines::context;
using qm::testing::lines::step;

// Runs one request on both roads and compares the dumped text. Text is stricter than json
// equality, which treats 40 and 40.0 as the same number.
class LineExplorerWalk : public qm::testing::lines::LineExplorerStore {
protected:
    // The report of `request` on one road, or the refusal's text.
    std::string on(const json& request, bool whole_prefix, bool details) {
        // The source is built here, with the current revision, so that whole_prefix can be set on
        // it; that flag is the one difference between the two roads.
        lx::Source source{*store->db, "user", store->read_revision(), {}};
        source.whole_prefix = whole_prefix;
        try {
            return (details ? qm::line_explorer_details::detail(source, request) : lx::detail(source, request)).dump();
        } catch (const std::exception& error) {
            // An error becomes text as well, so both roads have to refuse with the same message.
            // Any std::exception ends up here, which is why agree() counts the real reports.
            return std::string("refused: ") + error.what();
        }
    }

    // Each request on both roads; returns how many gave a report (not a
    // refusal), so a table that only ever refuses cannot pass unnoticed.
    int agree(const std::vector<std::pair<std::string, json>>& cases, bool details = false) {
        int reports = 0;
        for (const auto& [name, request] : cases) {
            const std::string walked = on(request, false, details);
            // The expectation is not fatal: the remaining cases still run, and the name tells
            // which one differed.
            EXPECT_EQ(walked, on(request, true, details)) << name;
            // Looking at the walked text is enough, as a difference between the roads has already
            // failed. A dumped report begins with a brace and cannot be taken for a refusal.
            if (!walked.starts_with("refused")) ++reports;
        }
        return reports;
    }

    // A null action selects the whole node. The condition lists of the newer schemas are left out,
    // so callers from schema 2 on have to add them.
    json selection(const json& at, const json& taken, const char* cohort, int64_t limit = 10, int64_t offset = 0) {
        return {{"context", at}, {"action", taken}, {"cohort", cohort}, {"limit", limit}, {"offset", offset}};
    }

    // The limped hands' line up to Ann's bet after the draw.
    static json limped_line(std::size_t steps) {
        // The argument sets which choice comes next: 3 steps stop before the small blind's draw, 5
        // before Ann's draw and 8 before her bet.
        const json all = {step(action(context("BTN", "positive"), "call")),
                          step(action(context("SB", "positive"), "call")),
                          step(action(context("BB", "none"), "check")),
                          step(action(context("SB", "draw", 1, 1), "draw", 1)),
                          step(action(context("BB", "draw", 1, 1), "draw", 2)),
                          step(action(context("BTN", "draw", 1, 1), "draw", 0)),
                          step(action(context("SB", "none", 1), "check")),
                          step(action(context("BB", "none", 1), "check")),
                          step(action(context("BTN", "none", 1), "bet"))};
        // Takes the first steps as a new array. The count must not exceed the 9 steps above, since
        // moving the iterator past the end is undefined.
        return json(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(steps));
    }
};

const json BTN = context("BTN", "positive");

TEST_F(LineExplorerWalk, TreesAndPagesMatchTheWholePrefixRoad) {
    const json fold = step(action(BTN, "fold"));
    // Twelve folds ask for more steps than the streams hold, so the walk has to run out of hands
    // early and still report what the other road does.
    json longest = json::array();
    for (int i = 0; i < 12; ++i) longest.push_back(fold);
    const std::vector<std::pair<std::string, json>> trees = {
        {"empty path", body()},
        {"one step", body({fold})},
        {"a first step nobody took", body({step(action(BTN, "check"))})},
        {"a second step only opponents took, asked of the profile",
         body({fold, step(action(context("SB", "positive"), "call"), "selected")})},
        {"the whole limped line", body(limped_line(9))},
        {"the limped line to its draws", body(limped_line(4))},
        {"a raise then its folds, terminal", body({step(action(BTN, "raise")), step(action(context("SB", "positive"), "fold")),
                                                   step(action(context("BB", "positive"), "fold"))})},
        {"longer than every stream", body(longest)},
        {"sizes on", body({fold, step(action(context("SB", "positive"), "call", nullptr, "1/2"))}, true)},
        {"sizes on, a size nobody paid", body({fold, step(action(context("SB", "positive"), "call", nullptr, "1/4"))}, true)},
        {"page of the first node", body(json::array(), false, selection(BTN, nullptr, "all"))},
        {"page of one action after a step", body(limped_line(2), false, selection(context("BB", "none"), action(context("BB", "none"), "check"), "opponents"))},
        {"page past its end", body({fold}, false, selection(context("SB", "positive"), nullptr, "all", 1, 5))},
        {"page of the profile, second item", body(json::array(), false, selection(BTN, nullptr, "selected", 1, 1))},
        {"page of a node not on the path", body({fold}, false, selection(BTN, nullptr, "all"))},
    };
    // Of the 15 cases 14 give a report. A path without matches and a page past its end are
    // answered; asking for the button's node after its fold is refused, on both roads alike.
    EXPECT_EQ(agree(trees), static_cast<int>(trees.size()) - 1) << "only the absent node is refused";
}

TEST_F(LineExplorerWalk, DamagedAndPendingStreamsStayOutOnBothRoads) {
    // The two hands drop out for different reasons: 7001 loses its stream row and is pending,
    // while 7003 keeps a stream that no longer agrees with its facts.
    store->db->exec("DELETE FROM line_prefix_hands WHERE hand_row_id=" + std::to_string(hand("7001")));
    unsealed("UPDATE decision_facts SET amount=amount+1 WHERE kind='raise' AND hand_row_id=" + std::to_string(hand("7003")));
    const std::vector<std::pair<std::string, json>> cases = {
        {"empty path", body()},
        {"limped line", body(limped_line(5))},
        {"page", body(limped_line(3), false, selection(context("SB", "draw", 1, 1), nullptr, "all"))},
    };
    // Of Ann's two calls only 7002 is left, so the page's node exists through that one hand. Three
    // reports show that it was found and not refused.
    EXPECT_EQ(agree(cases), 3);
}

TEST_F(LineExplorerWalk, NodeDetailsMatchTheWholePrefixRoad) {
    // Each path ends just before one of Ann's own choices: her first action, her draw after 5
    // steps and her bet after 8.
    const std::vector<std::pair<std::string, json>> cases = {
        {"first node", body(json::array(), false, selection(BTN, nullptr, "selected", 1))},
        {"first node, one action", body(json::array(), false, selection(BTN, action(BTN, "call"), "selected", 1))},
        {"Ann's draw", body(limped_line(5), false, selection(context("BTN", "draw", 1, 1), nullptr, "selected", 1))},
        {"Ann's bet", body(limped_line(8), false, selection(context("BTN", "none", 1), nullptr, "selected", 1))},
    };
    // The flag sends the cases to the node details and not to the tree. A count of 4 rules out
    // that the roads merely agree on refusing.
    EXPECT_EQ(agree(cases, true), 4);
}

// The conditions are tested after the walk, on the rows it kept: their
// receipts, matches, inspections and witnesses must not move either.
TEST_F(LineExplorerWalk, ConditionedPathsMatchTheWholePrefixRoad) {
    const json raise_ranges = json::array({{{"target", {{"kind", "subject"}}},
                                            {"dimension", "size_prior_raises"},
                                            {"lower_count", 0},
                                            {"upper_count", 1}}});
    const json depths = qm::event_depth_conditions::normalize(
        json::array({{{"field", "actor_stack_bb"}, {"target", {{"kind", "subject"}}}, {"lower_bps", 0},
                      {"upper_bps", nullptr}}}),
        true);
    // A step of schema 4 with `member` set to `list`.
    const auto conditioned = [](const json& taken, const char* member, const json& list) {
        // All three lists are present because the request is of schema 4; the named one is then
        // overwritten.
        json out = {{"action", taken},
                    {"cohort", "all"},
                    {"size_ranges", json::array()},
                    {"holding_conditions", json::array()},
                    {"depth_conditions", json::array()}};
        out[member] = list;
        return out;
    };
    // A selection needs the live generations pinned.
    const json live = run(body(json::array(), false, nullptr, 4));
    // Builds a schema 4 request with all four generations pinned, so one helper serves trees and
    // pages. The values are read once, which holds because this test writes nothing to the
    // database.
    const auto v4 = [&](const json& path, const json& selected = nullptr) {
        json request = body(path, false, selected, 4);
        for (const char* pin : {"sizing_revision", "causal_wager_generation", "holding_generation", "depth_generation"}) {
            request["expected_" + std::string(pin)] = live[pin];
        }
        return request;
    };
    const json limp = action(BTN, "call");
    const json sb_call = action(context("SB", "positive"), "call");
    // Depth and size conditions alternate over the three steps, so the receipts of both kinds have
    // to line up with the right stages.
    const json deep_path = {conditioned(limp, "depth_conditions", depths), conditioned(sb_call, "size_ranges", raise_ranges),
                            conditioned(action(context("BB", "none"), "check"), "depth_conditions", depths)};
    json draw_selection = selection(context("SB", "draw", 1, 1), nullptr, "all");
    // selection() leaves these lists out, so they are added here; only the depth list holds a
    // condition.
    draw_selection["size_ranges"] = json::array();
    draw_selection["holding_conditions"] = json::array();
    draw_selection["depth_conditions"] = depths;
    json inspected = v4(deep_path, draw_selection);
    // The three path steps are stages 0 to 2, so stage 3 is the selection itself.
    inspected["depth_condition_inspection"] = {{"stage_index", 3}, {"state", "nonmatch"}};
    // This case uses schema 2, so its step carries size ranges alone. It has no selection and
    // needs no pins.
    json ranged = body(json::array({{{"action", action(BTN, "raise")}, {"cohort", "all"}, {"size_ranges", raise_ranges}}}),
                       false, nullptr, 2);
    const std::vector<std::pair<std::string, json>> cases = {
        {"ranged raise", ranged},
        {"depth on a first step most hands fail", v4(json::array({conditioned(action(BTN, "fold"), "depth_conditions", depths)}))},
        {"conditions on three steps", v4(deep_path)},
        {"conditions on three steps, conditioned page", v4(deep_path, draw_selection)},
        {"conditions on three steps, inspected page", inspected},
    };
    EXPECT_EQ(agree(cases), 5);
    // Details of Ann's draw: the profile's own node.
    json ann_draw = draw_selection;
    // The copy keeps the depth condition and changes only whose draw is asked for.
    ann_draw["context"] = context("BTN", "draw", 1, 1);
    ann_draw["cohort"] = "selected";
    // Ann draws after both blinds, so the path needs their two draws as well. The last step has an
    // empty list and adds no condition.
    const json extended = {deep_path[0], deep_path[1], deep_path[2],
                           conditioned(action(context("SB", "draw", 1, 1), "draw", 1), "depth_conditions", depths),
                           conditioned(action(context("BB", "draw", 1, 1), "draw", 2), "size_ranges", json::array())};
    EXPECT_EQ(agree({{"details under conditions", v4(extended, ann_draw)}}, true), 1);
}

// From schema 2 a path and selection without any condition read their
// stream from the walk alone; trees, pages and details must not move.
TEST_F(LineExplorerWalk, UnconditionedNewerSchemasMatchTheWholePrefixRoad) {
    // The order matters: the list at index n first appears in schema n + 2, and the loop below
    // relies on that.
    const char* lists[] = {"size_ranges", "holding_conditions", "depth_conditions"};
    // Every condition list of `version` present and empty.
    const auto bare = [&](json owner, int version) {
        // Version 2 gets the first list, 3 the first two and 4 all three. The owner is passed by
        // value, so the shared steps stay without lists.
        for (int kind = 0; kind + 2 <= version; ++kind) owner[lists[kind]] = json::array();
        return owner;
    };
    const std::vector<std::string> pins = {"sizing_revision", "causal_wager_generation", "holding_generation",
                                           "depth_generation"};
    const json sized = {step(action(BTN, "fold")), step(action(context("SB", "positive"), "call", nullptr, "1/2"))};
    int reports = 0;
    for (const int version : {2, 3, 4}) {
        const json live = run(body(json::array(), false, nullptr, version));
        const auto request = [&](const json& steps, bool sizes, const json& selected) {
            json path = json::array();
            for (const json& taken : steps) path.push_back(bare(taken, version));
            // A missing selection has to stay null. Passing it through bare() would turn it into
            // an object, because assigning a key on a null json value creates one.
            json out = body(path, sizes, selected.is_null() ? selected : bare(selected, version), version);
            // A selection needs the live generations pinned.
            for (const std::string& pin : pins) {
                // The older schemas do not report all four generations, so a pin is sent only if
                // the live report of the same version has it.
                if (!selected.is_null() && live.contains(pin)) out["expected_" + pin] = live[pin];
            }
            return out;
        };
        const std::string v = "schema " + std::to_string(version) + ": ";
        reports += agree({
            {v + "empty path", request(json::array(), false, nullptr)},
            {v + "the limped line to its draws", request(limped_line(4), false, nullptr)},
            {v + "sizes on", request(sized, true, nullptr)},
            {v + "page after two steps", request(limped_line(2), false, selection(context("BB", "none"), nullptr, "all"))},
            {v + "sized page", request(json::array({sized[0]}), true, selection(context("SB", "positive"), nullptr, "all"))},
        });
        // Details run in a call of their own because the flag applies to a whole table. Five steps
        // lead to Ann's draw, as the details are asked of the profile.
        reports += agree({{v + "details of Ann's draw", request(limped_line(5), false, selection(context("BTN", "draw", 1, 1),
                                                                                              nullptr, "selected", 1))}},
                         true);
    }
    // Three versions with 5 trees and pages and 1 details request each make 18, so no case was
    // refused in any version.
    EXPECT_EQ(reports, 18);
}

}  // namespace line_explorer_walk_test
