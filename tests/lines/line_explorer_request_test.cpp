// The closed request: member sets per schema, the check order and every
// refusal's exact text; nothing here touches a database.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/lines/line_explorer.hpp"

namespace {

using nlohmann::json;
namespace lx = qm::line_explorer;

// The default context faces "positive" with a null draw clock. request_selection uses it
// unchanged, so an action built with the same defaults belongs to the selection's context and one
// facing "none" does not.
json request_context(const char* facing = "positive", json draw_round = nullptr) {
    return {{"round", 0}, {"facing", facing}, {"position", "BTN"}, {"draw_round", draw_round}};
}

// Writes draw_count and size even when they are null. The member set therefore stays complete, and
// a case tests a bad value instead of a missing member.
json request_action(const char* kind, const char* facing = "positive", json draw_round = nullptr,
                    json draw_count = nullptr, json size = nullptr) {
    json action = request_context(facing, draw_round);
    action["kind"] = kind;
    action["draw_count"] = draw_count;
    action["size"] = size;
    return action;
}

// Members add up with the version: 1 has action and cohort, 2 adds size_ranges, 3 adds
// holding_conditions and 4 adds depth_conditions. Version 3 thus gives four members. Passing a
// version lower than the body's makes an incomplete step, which one refusal case does on purpose.
json request_step(json action, const char* cohort = "all", int version = 1) {
    json step = {{"action", std::move(action)}, {"cohort", cohort}};
    if (version >= 2) step["size_ranges"] = json::array();
    if (version >= 3) step["holding_conditions"] = json::array();
    if (version == 4) step["depth_conditions"] = json::array();
    return step;
}

// Grows with the version in the same way as request_step. A null action means that no sample
// action is chosen, and the default cohort is "selected", where a step defaults to "all".
json request_selection(int version = 1) {
    json selection = {{"context", request_context()}, {"action", nullptr}, {"cohort", "selected"},
                      {"limit", 10},                  {"offset", 0}};
    if (version >= 2) selection["size_ranges"] = json::array();
    if (version >= 3) selection["holding_conditions"] = json::array();
    if (version == 4) selection["depth_conditions"] = json::array();
    return selection;
}

// Builds the smallest complete body for a version, with an empty path and no selection. The null
// source revision is accepted only while the selection is null too, so a test that adds a
// selection must also set the revision, as selected does.
json request_body(int version = 1) {
    json body = {{"schema_version", version},
                 {"filters",
                  {{"family", "draw"},
                   {"variant", "deuce_triple"},
                   {"ruleset_id", "legacy.deuce_triple.v1"},
                   {"currency", "USD"},
                   {"unit_scale", 100}}},
                 {"population", {{"kind", "account"}, {"room", "stars"}, {"player", "Hero"}}},
                 {"sizes", false},
                 {"path", json::array()},
                 {"selection", nullptr},
                 {"expected_dataset", "user"},
                 {"expected_database_epoch", std::string(32, 'a')},
                 {"expected_source_revision", nullptr}};
    // The pins add up by version as well: a version 3 body carries sizing revision 3, causal
    // generation "7" and holding generation "5". The sizing revision is a number and the
    // generations are strings, and the cases below depend on that difference in type.
    if (version >= 2) {
        body["expected_sizing_revision"] = 3;
        body["expected_causal_wager_generation"] = "7";
    }
    if (version >= 3) body["expected_holding_generation"] = "5";
    if (version == 4) {
        // Taken from the library, so the body keeps matching the contract that the request code
        // compares it with.
        body["depth_contract"] = qm::event_depth_conditions::contract_pin();
        body["expected_depth_generation"] = "9";
    }
    return body;
}

// Turns the outcome into text so that refusals and acceptances can share one table check. Only
// ValueError is caught; another exception type escapes and fails the whole test.
std::string refusal(const json& body) {
    try {
        lx::request(body);
    } catch (const qm::core::ValueError& error) {
        return error.what();
    }
    return "accepted";
}

// Takes the body by value, so an edit changes this case's copy alone.
json edited(json body, const std::function<void(json&)>& edit) {
    edit(body);
    return body;
}

// A body of `version` with a selection and its source revision, then `edit`.
json selected(int version, const std::function<void(json&)>& edit) {
    // The edit runs last and can therefore undo what was set up here, for example by setting a pin
    // back to null.
    json body = request_body(version);
    body["expected_source_revision"] = "r1";
    body["selection"] = request_selection(version);
    edit(body);
    return body;
}

// A body whose one path step takes `action`, sizes on or off.
json stepped(json action, bool sizes = false) {
    // Works on a version 1 body, so the step needs no condition lists. The braces around the step
    // make a one-element array.
    json body = request_body();
    body["sizes"] = sizes;
    body["path"] = {request_step(std::move(action))};
    return body;
}

// A list holding one range. It has to sit in the selection's size_ranges before a size inspection
// can be accepted, since an inspection of an empty list is refused.
const json SUBJECT_POT_RANGES = {
    {{"target", {{"kind", "subject"}}}, {"dimension", "size_bet_pot"}, {"lower_bps", 0}, {"upper_bps", nullptr}}};

// Each case pairs a body with the full text of its refusal. Where a body breaks two rules at once,
// the expected text also fixes which check runs first, so reordering checks in the request code
// can fail a case even if every rule is still enforced.
TEST(LineExplorerRequest, RefusalsInTheirOrderWithTheirExactTexts) {
    const struct {
        const char* name;
        json body;
        const char* message;
    } cases[] = {
        {"schema 1 with a sizing pin", edited(request_body(), [](json& b) { b["expected_sizing_revision"] = 1; }),
         "Choose the complete Line explorer request"},
        {"not an object", json::array(), "Choose the complete Line explorer request"},
        {"boolean schema", edited(request_body(), [](json& b) { b["schema_version"] = true; }),
         "Unsupported Line explorer schema"},
        {"schema 5 with the schema-1 set", edited(request_body(), [](json& b) { b["schema_version"] = 5; }),
         "Unsupported Line explorer schema"},
        {"other depth contract",
         edited(request_body(4),
                [](json& b) {
                    b["depth_contract"]["version"] = 2;
                    // The filters are broken as well, yet the expected refusal names the contract.
                    // The contract check must therefore run before the filters are looked at.
                    b["filters"] = "not even filters";
                }),
         "Use the exact immutable event-depth contract"},
        {"unknown filter", edited(request_body(), [](json& b) { b["filters"]["colour"] = "red"; }),
         "Unknown Line explorer filters"},
        {"no unit scale", edited(request_body(), [](json& b) { b["filters"].erase("unit_scale"); }),
         "Choose one exact family, game, ruleset, currency and source unit scale"},
        {"population not an object", edited(request_body(), [](json& b) { b["population"] = "Hero"; }),
         "Choose one exact profile population"},
        {"account with extra member", edited(request_body(), [](json& b) { b["population"]["id"] = "x"; }),
         "Choose the complete account population"},
        {"empty player", edited(request_body(), [](json& b) { b["population"]["player"] = ""; }),
         "Choose one exact room and player"},
        {"161-character room", edited(request_body(), [](json& b) { b["population"]["room"] = std::string(161, 'r'); }),
         "Choose one exact room and player"},
        {"filters name another player", edited(request_body(), [](json& b) { b["filters"]["player"] = "Villain"; }),
         "The account and report filters disagree"},
        {"alias with a bad id",
         edited(request_body(),
                [](json& b) { b["population"] = {{"kind", "alias"}, {"id", "a b"}, {"revision", std::string(64, 'f')}}; }),
         "Choose a saved alias"},
        {"alias with a bad revision",
         edited(request_body(),
                [](json& b) { b["population"] = {{"kind", "alias"}, {"id", "regs"}, {"revision", std::string(64, 'F')}}; }),
         "Provide the current alias revision"},
        {"alias with a player filter",
         edited(request_body(),
                [](json& b) {
                    // The id and the 64-character lowercase revision are both well formed, which
                    // leaves the player filter as the only reason to refuse.
                    b["population"] = {{"kind", "alias"}, {"id", "regs"}, {"revision", std::string(64, 'f')}};
                    b["filters"]["player"] = "Hero";
                }),
         "An alias cannot substitute a single-player filter"},
        {"other population kind", edited(request_body(), [](json& b) { b["population"] = {{"kind", "table"}}; }),
         "Choose an account or saved alias population"},
        {"sizes as text", edited(request_body(), [](json& b) { b["sizes"] = "yes"; }),
         "The exact sizing choice must be a boolean"},
        {"path not a list", edited(request_body(), [](json& b) { b["path"] = json::object(); }),
         "The path exceeds the accepted source limit of 4096 choices"},
        {"schema-2 step without ranges",
         edited(request_body(2), [](json& b) { b["path"] = {request_step(request_action("call"), "all", 1)}; }),
         "Choose the complete chronological path step"},
        {"unknown position",
         edited(request_body(),
                [](json& b) {
                    json action = request_action("call");
                    // Positions are matched by their exact recorded code: the helper's "BTN" is
                    // accepted and this spelling is not.
                    action["position"] = "BUTTON";
                    b["path"] = {request_step(action)};
                }),
         "Choose a canonical recorded position"},
        {"round 4",
         edited(request_body(),
                [](json& b) {
                    json action = request_action("call");
                    // Everything else in the action keeps its accepted default, so the round alone
                    // causes the refusal.
                    action["round"] = 4;
                    b["path"] = {request_step(action)};
                }),
         "Invalid recorded betting round"},
        {"draw facing without clock",
         stepped(request_action("draw", "draw", nullptr, 1)),
         "A draw context needs its independent draw clock"},
        {"unknown kind", stepped(request_action("limp")),
         "Unknown recorded action"},
        {"draw count 6",
         stepped(request_action("draw", "draw", 1, 6)),
         "Invalid recorded draw count"},
        {"call with a count",
         stepped(request_action("call", "positive", nullptr, 1)),
         "Only a draw choice has a draw count"},
        {"draw facing none",
         stepped(request_action("draw", "none", nullptr, 2)),
         "The action and draw clock disagree"},
        {"bet in a draw context",
         stepped(request_action("bet", "draw", 1)),
         "The action and draw clock disagree"},
        {"size while sizes off",
         edited(request_body(),
                [](json& b) { b["path"] = {request_step(request_action("call", "positive", nullptr, nullptr, "1/2"))}; }),
         "This action has no selected paid/BB size"},
        {"size on a fold",
         stepped(request_action("fold", "positive", nullptr, nullptr, "1/2"), true),
         "This action has no selected paid/BB size"},
        {"leading zero",
         stepped(request_action("call", "positive", nullptr, nullptr, "01/2"), true),
         "Choose the exact returned paid/BB fraction"},
        {"missing size with sizes on",
         stepped(request_action("bet", "none"), true),
         "Choose the exact returned paid/BB fraction"},
        {"not lowest terms",
         stepped(request_action("call", "positive", nullptr, nullptr, "2/4"), true),
         "Choose the canonical exact paid/BB fraction"},
        {"term above the exact range",
         stepped(request_action("call", "positive", nullptr, nullptr, "9007199254740993/1"), true),
         "Choose the canonical exact paid/BB fraction"},
        {"zero over two",
         stepped(request_action("call", "positive", nullptr, nullptr, "0/2"), true),
         "Choose the canonical exact paid/BB fraction"},
        {"unsorted ranges",
         edited(request_body(2),
                [](json& b) {
                    // Starts from a complete version 2 step so that the member set check passes
                    // and the check on the ranges is reached.
                    json step = request_step(request_action("call"), "all", 2);
                    // The value sent is an empty object where a list is required.
                    step["size_ranges"] = json::object();
                    b["path"] = {step};
                }),
         "Use canonical table-action size ranges"},
        {"bad cohort", edited(request_body(), [](json& b) { b["path"] = {request_step(request_action("call"), "hero")}; }),
         "Choose the acting account cohort"},
        {"control character in the source revision",
         edited(request_body(), [](json& b) { b["expected_source_revision"] = "r\n1"; }),
         "Invalid Line explorer source revision"},
        {"inspection off the selection stage",
         selected(2,
                [](json& b) {
                    b["selection"]["size_ranges"] = SUBJECT_POT_RANGES;
                    // The path is empty, so the selection itself is stage 0 and index 1 points
                    // past it. In the accepted version 2 case the path has one step, which makes
                    // index 1 the selection's stage.
                    b["size_range_inspection"] = {{"stage_index", 1}, {"state", "nonmatch"}};
                }),
         "Inspect one current table-action range rejection partition"},
        {"inspection of a match",
         selected(2,
                [](json& b) {
                    b["selection"]["size_ranges"] = SUBJECT_POT_RANGES;
                    // The stage is right this time, so the state is what gets refused: an
                    // inspection looks at rejected hands, not at matches.
                    b["size_range_inspection"] = {{"stage_index", 0}, {"state", "match"}};
                }),
         "Inspect one current table-action range rejection partition"},
        {"inspection without conditions",
         selected(2,
                [](json& b) {
                    // Stage and state are usable, but size_ranges is still the empty list from
                    // request_selection, so there is nothing to inspect.
                    b["size_range_inspection"] = {{"stage_index", 0}, {"state", "nonmatch"}};
                }),
         "Inspect one current table-action range rejection partition"},
        {"a second inspection",
         selected(3,
                [](json& b) {
                    b["selection"]["size_ranges"] = SUBJECT_POT_RANGES;
                    b["size_range_inspection"] = {{"stage_index", 0}, {"state", "nonmatch"}};
                    // Added on top of a size inspection while the selection's holding_conditions
                    // list is still empty. The expected text is the holding one, not the size one.
                    b["holding_condition_inspection"] = {{"stage_index", 0}, {"state", "nonmatch"}};
                }),
         "Inspect one current table-action holding partition"},
        {"empty depth generation", edited(request_body(4), [](json& b) { b["expected_depth_generation"] = ""; }),
         "Choose the exact event-depth generation"},
        {"holding generation as number", edited(request_body(3), [](json& b) { b["expected_holding_generation"] = 5; }),
         "Choose the exact causal holding generation"},
        {"negative sizing revision", edited(request_body(2), [](json& b) { b["expected_sizing_revision"] = -1; }),
         "Invalid recorded sizing revision"},
        {"causal generation too long",
         edited(request_body(2), [](json& b) { b["expected_causal_wager_generation"] = std::string(2001, '1'); }),
         "Choose the exact causal source generation"},
        {"selection with extra member",
         edited(request_body(),
                [](json& b) {
                    // This body starts from request_body, so its source revision is still null,
                    // which is a second reason to refuse. The expected text concerns the member
                    // set, so that check must come before the one for the revision.
                    b["selection"] = request_selection();
                    b["selection"]["page"] = 1;
                }),
         "Choose the complete contributing hand selection"},
        {"empty ranges still need both pins",
         selected(2,
                [](json& b) {
                    // Sizing revision 3 stays in place, so losing one of the two pins is enough.
                    // The selection's size_ranges list is empty, which shows that the pins are
                    // required even when no range is set.
                    b["expected_causal_wager_generation"] = nullptr;
                }),
         "Table range histories require their exact sizing and causal generations"},
        {"holding selection without its generation",
         selected(3,
                [](json& b) {
                    // Null and a wrong type are refused differently: the number 5 above fails as a
                    // malformed generation, while null fails because a holding selection needs
                    // one.
                    b["expected_holding_generation"] = nullptr;
                }),
         "Table holding histories require their exact projection generation"},
        {"depth selection without its generation",
         selected(4,
                [](json& b) {
                    // The same split applies to depth: an empty string is a malformed generation,
                    // and null is a missing one.
                    b["expected_depth_generation"] = nullptr;
                }),
         "Table depth histories require their exact projection generation"},
        {"sample action of another context",
         selected(1,
                [](json& b) {
                    // The selection's context faces "positive" and this action faces "none".
                    // Round, position and draw clock are equal, so a difference in one context
                    // member is enough for a refusal.
                    b["selection"]["action"] = request_action("check", "none");
                }),
         "The sample action belongs to another context"},
        {"sample cohort",
         selected(1,
                [](json& b) {
                    // The same bad word in a path step gives another text, because the step and
                    // the sample each have their own cohort check.
                    b["selection"]["cohort"] = "hero";
                }),
         "Choose the sample acting cohort"},
        {"limit 101",
         selected(1,
                [](json& b) {
                    b["selection"]["limit"] = 101;
                }),
         "Invalid hand page limit"},
        {"offset past the bound",
         selected(1,
                [](json& b) {
                    // One more than a hundred million, the first offset past the bound.
                    b["selection"]["offset"] = 100000001;
                }),
         "Invalid hand page offset"},
        {"selection without the source revision",
         edited(request_body(), [](json& b) { b["selection"] = request_selection(); }),
         "Contributing hands require their exact source revision"},
    };
    // EXPECT_EQ lets the loop run on after a mismatch, and the case name identifies the row that
    // failed.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.body), c.message) << c.name;
}

// The accepted table guards against checks that are too strict. The second half reads what request
// and admission return, which the refusal helper throws away.
TEST(LineExplorerRequest, AcceptsCanonicalShapesAndNormalisesTheFilters) {
    const struct {
        const char* name;
        json body;
    } accepted[] = {
        {"schema 1, empty path", request_body()},
        {"zero and unknown sizes",
         edited(stepped(request_action("call", "positive", nullptr, nullptr, "0/1"), true),
                [](json& b) {
                    // Appended after a first step of size "0/1", so one path carries a zero, an
                    // unknown and a very large size. "unknown" is accepted as a size in its own
                    // right, in the spelling that paid_bb returns.
                    b["path"].push_back(request_step(request_action("raise", "positive", nullptr, nullptr, "unknown")));
                    // The numerator is 2^53 - 1, the largest integer below which a double holds
                    // every integer exactly. It is odd, so over 2 it is already in lowest terms.
                    // The refused 9007199254740993 is 2^53 + 1.
                    b["path"].push_back(
                        request_step(request_action("bet", "none", nullptr, nullptr, "9007199254740991/2")));
                })},
        {"draw and UNKNOWN position",
         edited(request_body(),
                [](json& b) {
                    // A count of 0 is a valid draw choice, while 6 is refused above. Kind and
                    // facing both say "draw" and the clock is set, as the agreement check
                    // requires.
                    json action = request_action("draw", "draw", 2, 0);
                    // Accepted as a recorded position, unlike "BUTTON" in the refusals.
                    action["position"] = "UNKNOWN";
                    b["path"] = {request_step(action, "opponents")};
                }),
        },
        {"schema 2 inspection",
         selected(2,
                [](json& b) {
                    // This step takes stage 0, which moves the selection to stage 1, the index
                    // inspected below. It is built as version 2 to match the body's member set.
                    b["path"] = {request_step(request_action("call"), "all", 2)};
                    b["selection"]["size_ranges"] = SUBJECT_POT_RANGES;
                    b["size_range_inspection"] = {{"stage_index", 1}, {"state", "unavailable"}};
                }),
        },
        {"schema 4 selection",
         selected(4,
                [](json& b) {
                    // Built from the same defaults as the selection's context, so the two agree.
                    // Other accepted selections leave the action null, so both forms are valid.
                    b["selection"]["action"] = request_action("call");
                }),
        },
        {"alias population",
         edited(request_body(),
                [](json& b) { b["population"] = {{"kind", "alias"}, {"id", "regs_2-b"}, {"revision", std::string(64, 'e')}}; }),
        },
    };
    for (const auto& c : accepted) EXPECT_EQ(refusal(c.body), "accepted") << c.name;

    // The body's filters name neither a room nor a player. Both values come from the account
    // population and are merged into the returned filters.
    const json filters = lx::request(request_body());
    EXPECT_EQ(filters["room"], "stars");
    EXPECT_EQ(filters["player"], "Hero");
    EXPECT_EQ(filters["variant"], "deuce_triple");
    // The request did not send "tag", so its presence shows that the result also lists fields the
    // caller left out.
    EXPECT_TRUE(filters.contains("tag")) << "every filter field is listed";

    json pinned = request_body();
    pinned["expected_source_revision"] = "r7";
    const json admitted = lx::admission(pinned);
    EXPECT_EQ(admitted["expected_dataset"], "user");
    EXPECT_EQ(admitted["expected_source_revision"], "r7");
    // A null source revision is left out of the admission instead of being copied as null, so a
    // caller must test for the member before reading it.
    EXPECT_FALSE(lx::admission(request_body()).contains("expected_source_revision"));
}

TEST(LineExplorerRequest, ThePathIsBoundedAtFourThousandNinetySixSteps) {
    json body = request_body();
    json path = json::array();
    // Even steps raise and odd ones call, which gives exactly 4096 valid steps, the longest path
    // allowed.
    for (int i = 0; i < 4096; ++i) path.push_back(request_step(request_action(i % 2 ? "call" : "raise")));
    body["path"] = path;
    EXPECT_EQ(refusal(body), "accepted");
    // The extra step is valid in itself, so only the length, now 4097, can cause the refusal.
    body["path"].push_back(request_step(request_action("call")));
    EXPECT_EQ(refusal(body), "The path exceeds the accepted source limit of 4096 choices");
}

TEST(LineExplorerRequest, PaidSizeIsTheReducedFractionOrUnknown) {
    using V = qm::core::SqlValue;
    // Dividing both terms by their common divisor 2 gives 1/2, the same text as an amount that was
    // already reduced. Equal sizes need equal text because the request refuses a form such as
    // "2/4".
    EXPECT_EQ(lx::paid_bb(V(int64_t{2}), V(int64_t{4})), "1/2");
    EXPECT_EQ(lx::paid_bb(V(int64_t{1}), V(int64_t{2})), "1/2");
    // Zero reduces to "0/1" whatever the divisor, which is the zero form the request accepts;
    // "0/2" is refused.
    EXPECT_EQ(lx::paid_bb(V(int64_t{0}), V(int64_t{50})), "0/1");
    // The common divisor is 100, and a whole result keeps its denominator of 1 instead of becoming
    // plain "3".
    EXPECT_EQ(lx::paid_bb(V(int64_t{300}), V(int64_t{100})), "3/1");
    EXPECT_EQ(lx::paid_bb(V(int64_t{3}), V(nullptr)), "unknown");
    // A zero divisor has no fraction, so it gives the same answer as the null one above instead of
    // an error.
    EXPECT_EQ(lx::paid_bb(V(int64_t{3}), V(int64_t{0})), "unknown");
    EXPECT_EQ(lx::paid_bb(V(-1.0), V(int64_t{2})), "unknown");
    // A negative amount is not reduced to "-1/1"; it counts as unknown, as does the negative
    // floating-point value before it.
    EXPECT_EQ(lx::paid_bb(V(int64_t{-2}), V(int64_t{2})), "unknown");
}

}  // namespace
