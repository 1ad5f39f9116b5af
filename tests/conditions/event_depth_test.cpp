/*
 * Checks conditions that bound a stack or SPR quantity at a recorded event, from the shape of one
 * condition to the combined answer of several. Small builders make conditions and scalars as JSON;
 * the tests hand them to normalize, evaluate, extends, combined and validate_contract and compare
 * results and exact refusal texts. Bounds are in ten-thousandths of a unit, while a scalar is a
 * fraction of two integers. The last test has to install the contract pins before it reads them
 * back through the opponent-group hooks.
 */
#include "quill_mark/conditions/event_depth.hpp"

#include <string>

#include <gtest/gtest.h>

#include "quill_mark/conditions/contract_pins.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"

namespace ed = qm::event_depth_conditions;
using nlohmann::json;

namespace {

const json SUBJECT = {{"kind", "subject"}};

// A null upper means no upper limit. A null counterparty leaves the key out altogether, since its
// presence is itself checked: opponent_spr is refused without one and actor_spr is refused with
// one.
json depth_condition(const char* field, json lower, json upper, const json& target = SUBJECT,
                     const json& counterparty = json()) {
    json out = {{"field", field}, {"target", target}, {"lower_bps", lower}, {"upper_bps", upper}};
    if (!counterparty.is_null()) out["counterparty"] = counterparty;
    return out;
}

json known_scalar(json numerator, json denominator) {
    return {{"state", "known"}, {"numerator", numerator}, {"denominator", denominator}};
}

// Returns "accepted" when nothing is thrown, so a case that wrongly passes shows up as a text
// mismatch. An exception that is not a ValueError escapes and fails the test.
std::string depth_refusal(const json& list, bool subject_only = false) {
    try {
        ed::normalize(list, subject_only);
    } catch (const qm::core::ValueError& error) {
        return error.what();
    }
    return "accepted";
}

}  // namespace

TEST(EventDepth, MembershipIsDecidedWithExactIntegers) {
    struct Case {
        const char* name;
        json lower;
        json upper;
        json scalar;
        const char* state;
    };
    // The answers follow from lower * denominator <= numerator * 10000 < upper * denominator, with
    // no division or rounding. For 20/2 against a limit of 100000 both sides are 200000: the
    // inclusive lower matches and the exclusive upper does not. For 19/2 the scalar side is
    // 190000, which is below. The largest safe integer, 9007199254740991, times 10000 no longer
    // fits 64 bits, so the products need a wider type.
    const Case cases[] = {
        {"lower inclusive", 100000, nullptr, known_scalar(20, 2), "match"},
        {"upper exclusive", 0, 100000, known_scalar(20, 2), "nonmatch"},
        {"just below upper", 0, 100000, known_scalar(19, 2), "match"},
        {"known zero", 0, 1, known_scalar(0, 7), "match"},
        {"largest safe scalar", 0, 1000000000, known_scalar(9007199254740991LL, 1), "nonmatch"},
        {"largest safe divisor", 0, 1, known_scalar(9007199254740991LL, 9007199254740991LL), "nonmatch"},
        // Both sides are 90071992547000000000, past 64 bits.
        {"at the exclusive upper", 0, 1000000000, known_scalar(9007199254700000LL, 90071992547LL), "nonmatch"},
        {"one chip below the upper", 0, 1000000000, known_scalar(9007199254699999LL, 90071992547LL), "match"},
        {"at the inclusive lower", 1000000000, nullptr, known_scalar(9007199254700000LL, 90071992547LL), "match"},
        {"one chip below the lower", 1000000000, nullptr, known_scalar(9007199254699999LL, 90071992547LL), "nonmatch"},
        {"not applicable", 0, nullptr, json{{"state", "not_applicable"}, {"numerator", nullptr}, {"denominator", nullptr}},
         "not_applicable"},
        {"calculating", 0, nullptr, json{{"state", "calculating"}, {"numerator", nullptr}, {"denominator", nullptr}},
         "unavailable"},
    };
    for (const Case& c : cases) {
        const json witness = ed::evaluate(depth_condition("effective_stack_bb", c.lower, c.upper), c.scalar);
        EXPECT_EQ(witness["state"], c.state) << c.name;
        // The witness keeps the scalar's own state beside the verdict: a calculating scalar gives
        // state unavailable but knowledge calculating.
        EXPECT_EQ(witness["knowledge"], c.scalar["state"]) << c.name;
        EXPECT_EQ(witness["numerator"], c.scalar["numerator"]) << c.name;
        EXPECT_EQ(witness["unit"], "bb") << c.name;
        EXPECT_EQ(witness["basis"], "all_live_call_inclusive") << c.name;
        EXPECT_EQ(witness["contract"], ed::contract_pin()) << c.name;
        // Fixes the witness at nine members, three more than the six named above, so a member
        // added to evaluate's result fails here.
        EXPECT_EQ(witness.size(), 9u) << c.name;
    }
    struct Refusal {
        json scalar;
        const char* message;
    };
    // The numerator may reach 9007199254740991, so one more is refused, and 1.0 is refused because
    // it is a JSON float even though its value is whole. A missing key or the unlisted state
    // pending is a shape error and gets another message than bad numbers do.
    const Refusal refusals[] = {
        {json{{"state", "unavailable"}, {"numerator", 5}, {"denominator", nullptr}},
         "Unavailable depth must not carry inferred numeric values"},
        {known_scalar(9007199254740992LL, 1), "A known depth scalar needs safe integer chips and a positive divisor"},
        {known_scalar(1, 0), "A known depth scalar needs safe integer chips and a positive divisor"},
        {known_scalar(1.0, 1), "A known depth scalar needs safe integer chips and a positive divisor"},
        {json{{"state", "known"}, {"numerator", 1}}, "Use one exact typed depth scalar"},
        {json{{"state", "pending"}, {"numerator", nullptr}, {"denominator", nullptr}}, "Use one exact typed depth scalar"},
    };
    for (const Refusal& r : refusals) {
        try {
            ed::evaluate(depth_condition("actor_spr", 0, nullptr), r.scalar);
            ADD_FAILURE() << r.message;
        } catch (const qm::core::ValueError& error) {
            EXPECT_STREQ(error.what(), r.message);
        }
    }
}

TEST(EventDepth, NormalizeRefusesOpenOrRepeatedConditions) {
    const json ordinal = {{"kind", "faced_action"}, {"event", "ordinal"}, {"index", 63}};
    const json cursor = {{"kind", "faced_action"}, {"event", "cursor"}};
    const json live = {{"kind", "only_live"}};
    const json bb = {{"kind", "position"}, {"position", "BB"}};
    struct Case {
        const char* name;
        json list;
        bool subject_only;
        const char* message;
    };
    json twelve = json::array();
    // Makes thirteen entries, one over the limit. They also share one identity, since just the
    // lower bound differs, so the expected message shows that the count is checked before repeats.
    for (int i = 0; i < 13; ++i) twelve.push_back(depth_condition("actor_spr", i, nullptr));
    // Several cases sit one step past the last good value: index 64 after 63, UTG+61 after UTG+60,
    // 1000000001 after 1000000000. The range from 5 up to but excluding 5 holds no value. With
    // subject_only set, a cursor is refused both as target and as counterparty. In the
    // same-identity case the two ranges do not touch, yet they clash because bounds are not part
    // of the identity.
    const Case cases[] = {
        {"thirteen", twelve, false, "Choose at most twelve exact event stack or SPR conditions"},
        {"not a list", json::object(), false, "Choose at most twelve exact event stack or SPR conditions"},
        {"unknown field", json::array({depth_condition("stack", 0, nullptr)}), false,
         "Choose one explicit event stack or SPR quantity"},
        {"missing counterparty", json::array({depth_condition("opponent_spr", 0, nullptr)}), false,
         "Use a closed stack condition at an exact recorded event"},
        {"needless counterparty", json::array({depth_condition("actor_spr", 0, nullptr, SUBJECT, live)}), false,
         "Use a closed stack condition at an exact recorded event"},
        {"index 64", json::array({depth_condition("actor_spr", 0, nullptr, {{"kind", "faced_action"}, {"event", "ordinal"}, {"index", 64}})}),
         false, "Use a closed stack condition at an exact recorded event"},
        {"UTG+61", json::array({depth_condition("opponent_spr", 0, nullptr, SUBJECT, {{"kind", "position"}, {"position", "UTG+61"}})}),
         false, "Choose a single live, recorded-position or exact faced-action opponent"},
        {"subject-only target", json::array({depth_condition("actor_spr", 0, nullptr, cursor)}), true,
         "Use a closed stack condition at an exact recorded event"},
        {"subject-only counterparty", json::array({depth_condition("opponent_spr", 0, nullptr, SUBJECT, cursor)}), true,
         "Choose a single live, recorded-position or exact faced-action opponent"},
        {"boolean lower", json::array({depth_condition("actor_spr", false, nullptr)}), false,
         "Use bounded inclusive lower and exclusive upper depth limits"},
        {"empty range", json::array({depth_condition("actor_spr", 5, 5)}), false,
         "Use bounded inclusive lower and exclusive upper depth limits"},
        {"upper too large", json::array({depth_condition("actor_spr", 5, 1000000001)}), false,
         "Use bounded inclusive lower and exclusive upper depth limits"},
        {"same identity", json::array({depth_condition("pair_remaining_spr", 0, 10, SUBJECT, live),
                                       depth_condition("pair_remaining_spr", 20, nullptr, SUBJECT, live)}),
         false, "Each event quantity and counterparty may appear only once"},
    };
    for (const Case& c : cases) EXPECT_EQ(depth_refusal(c.list, c.subject_only), c.message) << c.name;

    // Two counterparties make two identities; the counterparty ones sort first.
    const json kept = ed::normalize(json::array({depth_condition("actor_spr", 0, nullptr, ordinal),
                                                 depth_condition("pair_remaining_spr", 0, 10, SUBJECT, live),
                                                 depth_condition("pair_remaining_spr", 0, 10, SUBJECT, bb)}));
    ASSERT_EQ(kept.size(), 3u);
    // The order agrees with the identity text: "counterparty" sorts before "field", and
    // "only_live" before "position". The input had actor_spr first.
    EXPECT_EQ(kept[0]["counterparty"], live);
    EXPECT_EQ(kept[1]["counterparty"], bb);
    EXPECT_EQ(kept[2]["field"], "actor_spr");
    // The identity leaves the bounds out and writes its keys in sorted order, so two conditions on
    // one quantity are recognised as repeats whatever their limits.
    EXPECT_EQ(ed::identity(kept[1]),
              R"({"counterparty":{"kind":"position","position":"BB"},"field":"pair_remaining_spr","target":{"kind":"subject"}})");
    EXPECT_EQ(ed::normalize(json::array()), json::array());
    EXPECT_EQ(ed::positions().size(), 68u);
    // UTG+60 is the last numbered seat; seven more names follow it, ending with BB at index 67.
    EXPECT_EQ(ed::positions()[60], "UTG+60");
    EXPECT_EQ(ed::positions()[67], "BB");
}

TEST(EventDepth, ExtendsOnlyNarrowsSavedRestrictions) {
    const json saved = json::array({depth_condition("effective_stack_bb", 100000, 400000)});
    struct Case {
        const char* name;
        json current;
        bool extends;
    };
    // The saved range runs from 100000 up to 400000. A lower of 150000 narrows it, 50000 widens
    // it, and a null upper reaches past 400000. An extra condition on another quantity is fine
    // because it restricts further. actor_stack_bb has the saved limits but another identity, so
    // the saved condition counts as dropped.
    const Case cases[] = {
        {"narrower", json::array({depth_condition("effective_stack_bb", 150000, 400000)}), true},
        {"equal plus extra", json::array({depth_condition("effective_stack_bb", 100000, 400000), depth_condition("actor_spr", 0, nullptr)}), true},
        {"wider below", json::array({depth_condition("effective_stack_bb", 50000, 400000)}), false},
        {"unbounded", json::array({depth_condition("effective_stack_bb", 100000, nullptr)}), false},
        {"absent", json::array({depth_condition("actor_stack_bb", 100000, 400000)}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(ed::extends(c.current, saved), c.extends) << c.name;
    EXPECT_THROW(ed::extends(json::object(), saved), qm::core::ValueError);
}

TEST(EventDepth, CombinedAnswerPutsKnownNonmatchFirst) {
    // Each entry carries nothing but its state, which shows that combined needs no other witness
    // member.
    const auto of = [](std::initializer_list<const char*> states) {
        json out = json::array();
        for (const char* state : states) out.push_back({{"state", state}});
        return ed::combined(out);
    };
    // Precedence runs nonmatch, not_applicable, unavailable, match. One known nonmatch settles the
    // answer even while another condition is still unavailable, and an empty list restricts
    // nothing, so it matches.
    EXPECT_EQ(of({"match", "unavailable", "nonmatch"}), "nonmatch");
    EXPECT_EQ(of({"unavailable", "not_applicable"}), "not_applicable");
    EXPECT_EQ(of({"match", "unavailable"}), "unavailable");
    EXPECT_EQ(of({}), "match");
    EXPECT_THROW(of({"maybe"}), qm::core::ValueError);
    EXPECT_THROW(ed::combined(json::object()), qm::core::ValueError);
}

TEST(EventDepth, ValidateContractAcceptsOnlyTheExactPin) {
    const json pin = ed::contract_pin();
    EXPECT_EQ(ed::validate_contract(pin), pin);
    // Each bad pin departs from the real one in a single way: a boolean version, an added key,
    // another hash, or text in place of an object.
    json boolean_version = pin;
    boolean_version["version"] = true;
    json extra = pin;
    extra["note"] = "x";
    json other = pin;
    other["contract_hash"] = std::string(64, 'a');
    for (const json& bad : {boolean_version, extra, other, json("pin")}) {
        try {
            ed::validate_contract(bad);
            ADD_FAILURE() << bad.dump();
        } catch (const qm::core::ValueError& error) {
            EXPECT_STREQ(error.what(), "Use the exact immutable event-depth contract");
        }
    }
}

TEST(EventDepth, InstalledPinsAnswerAndRootDepthRecordsAreChecked) {
    namespace og = qm::opponent_group_consumers;
    // A second install must neither throw nor disturb the pins read back below. decision_depth()
    // takes no arguments, so the pins have to be in place before it is first asked for them.
    qm::condition_pins::install();
    qm::condition_pins::install();
    EXPECT_EQ(og::decision_depth().event_depth_contract_pin(), ed::contract_pin());
    EXPECT_EQ(og::decision_depth().holding_predicate_contract_pin(), qm::holding_predicates::contract_pin());
    try {
        // This refusal arrives as AnalyticsError, whereas the condition checks above are caught as
        // ValueError.
        og::decision_depth().validate_root_depth(json::object());
        ADD_FAILURE() << "root depth admitted";
    } catch (const qm::core::AnalyticsError& error) {
        EXPECT_STREQ(error.what(), "Root depth requires closed context14 and its unchanged causal base");
    }
    // A transport that names the current pin needs the newer transport.
    const json stages = {{"schema_version", 5}, {"stages", json::array()}, {"depth_contract", ed::contract_pin()}};
    // With an empty stages list there is no stage to decide the matter, so the answer has to come
    // from the top-level members.
    EXPECT_TRUE(og::new_transport(stages));
}
