// Depth witnesses from decoded envelopes: measured quantities, every reason
// code reached by its own piece of missing or contradictory evidence, the
// coverage partitions and the per-request tree functions.

#include "quill_mark/conditions/depth_witness.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "conditions/damaged_json.hpp"

namespace dw = qm::depth_witness;
using nlohmann::json;

namespace {

// Parentheses matter here: braces would build a two-character string instead of 64 letters. The
// envelope checks want exactly 64 lowercase characters, as the cases with 63 and with capitals
// show.
const std::string HAND_DIGEST(64, 'a');

// Builds one raw condition; bounds are in basis points, so 25 big blinds is 250000, and a null
// upper bound leaves the range open. The counterparty key is left out entirely when none is given,
// because its presence is what separates a pair condition from an aggregate one.
json witness_condition(const char* field, json lower, json upper, const json& counterparty = json(),
                       const json& target = {{"kind", "subject"}}) {
    json out = {{"field", field}, {"target", target}, {"lower_bps", lower}, {"upper_bps", upper}};
    if (!counterparty.is_null()) out["counterparty"] = counterparty;
    return out;
}

// The three selectors find the opponent in different ways: by being the sole live one, by recorded
// position, or through the envelope's identity_source.
const json ONLY_LIVE = {{"kind", "only_live"}};
json at_position(const char* label) { return {{"kind", "position"}, {"position", label}}; }
const json FACED = {{"kind", "faced_action"}, {"event", "cursor"}};

// Each measured value has a companion state field, so a test can withdraw the evidence without
// touching the number. The stack, remaining and cap values differ (1000, 500, 480), which makes
// reading the wrong column visible in the numerator.
json opponent_row(const char* player, int seat, const char* position, const char* state) {
    return {{"opponent", player},
            {"opponent_seat", seat},
            {"opponent_position", position},
            {"opponent_position_state", "known"},
            {"opponent_state", state},
            {"opponent_stack", 1000},
            {"opponent_stack_state", "known"},
            {"opponent_live_commitment", 0},
            {"opponent_live_commitment_state", "known"},
            {"simple_min_remaining", 500},
            {"simple_min_remaining_state", "known"},
            {"call_inclusive_pair_cap", 480},
            {"call_inclusive_pair_cap_state", "known"}};
}

// Names one event of one hand. These four keys are the exact set that dw::source accepts; a
// missing or additional key makes it return null.
json binding(const char* player, int event) {
    return {{"player", player}, {"event_index", event}, {"source_order", 2}, {"canonical_digest", HAND_DIGEST}};
}

// Hero on the button facing Villain (small blind, live) and Other (big
// blind, folded): 500 chips, big blind 20, pot 60.
json base_envelope() {
    // Stack, pot and big blind appear both under aggregate and under actor. Conditions without a
    // counterparty divide by the aggregate copy and pair conditions by the actor copy, so a test
    // that changes only one of them affects only that kind. expected_pairs has to agree with the
    // number of rows in pairs, and identity_source stays null until a test binds a faced action.
    return {{"source", binding("Hero", 4)},
            {"target_available", true},
            {"choice_known", true},
            {"aggregate_state", "known"},
            {"aggregate",
             {{"actor_state", "known"},
              {"effective_state", "known"},
              {"actor_stack", 500},
              {"effective_stack", 300},
              {"big_blind", 20},
              {"pot_before", 60},
              {"live_opponents", 1}}},
            {"pair_state", "known"},
            {"actor",
             {{"actor_seat", 1},
              {"actor_position", "BTN"},
              {"actor_position_state", "known"},
              {"actor_stack", 500},
              {"actor_stack_state", "known"},
              {"actor_live_commitment", 0},
              {"actor_live_commitment_state", "known"},
              {"pot_before", 60},
              {"pot_before_state", "known"},
              {"big_blind", 20},
              {"big_blind_state", "known"}}},
            {"expected_pairs", 2},
            {"pairs", json::array({opponent_row("Villain", 3, "SB", "live"), opponent_row("Other", 5, "BB", "folded")})},
            {"identity_source", nullptr}};
}

// Wraps a binding in the form that faced-action selectors read from identity_source.
json faced_by(const json& bound) { return {{"available", true}, {"source", bound}}; }

}  // namespace

// Runs each condition through normalize and then through both evaluate and decide, which must
// agree on state and knowledge. The witness must also report the raw numerator and denominator
// rather than a rounded ratio.
TEST(DepthWitness, MeasuresEachQuantityAgainstItsOwnRowAndDivisor) {
    struct Case {
        json condition;
        std::function<void(json&)> change;
        int64_t numerator;
        int64_t denominator;
        const char* state;
    };
    const auto none = [](json&) {};
    // Lower bounds are inclusive and upper bounds exclusive: 500/20 is 25 big blinds, or 250000
    // basis points, which matches from 250000 upwards and misses the range ending there. Ranges
    // one point wide pin the other values, such as 300/60 at 50000 and 480/20 at 240000. 500/60 is
    // 83333.3 recurring, so it lies strictly between 83333 and 83334 and needs an exact
    // comparison.
    const std::vector<Case> cases = {
        {witness_condition("actor_stack_bb", 250000, nullptr), none, 500, 20, "match"},
        {witness_condition("actor_stack_bb", 0, 250000), none, 500, 20, "nonmatch"},
        {witness_condition("effective_spr", 50000, 50001), none, 300, 60, "match"},
        {witness_condition("opponent_stack_bb", 500000, 500001, ONLY_LIVE), none, 1000, 20, "match"},
        {witness_condition("pair_remaining_spr", 83333, 83334, at_position("SB")), none, 500, 60, "match"},
        {witness_condition("pair_commitment_stack_bb", 240000, 240001, ONLY_LIVE), none, 480, 20, "match"},
        // The pair divisor is the event row's, not the aggregate row's.
        {witness_condition("opponent_spr", 0, nullptr, ONLY_LIVE),
         [](json& e) { e["aggregate"]["pot_before"] = 7; }, 1000, 60, "match"},
        {witness_condition("opponent_stack_bb", 500000, 500001, FACED,
                           {{"kind", "faced_action"}, {"event", "ordinal"}, {"index", 0}}),
         [](json& e) { e["identity_source"] = faced_by(binding("Villain", 3)); }, 1000, 20, "match"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh envelope, so one change cannot leak into the next case.
        json envelope = base_envelope();
        c.change(envelope);
        // normalize takes and returns a list, hence the array around a single condition and the
        // index after it.
        const json item = dw::normalize(json::array({c.condition}))[0];
        const json witness = dw::evaluate(item, envelope);
        SCOPED_TRACE(c.condition.dump());
        EXPECT_EQ(witness["state"], c.state);
        EXPECT_EQ(witness["knowledge"], "known");
        // Decided without the witness, the same state and knowledge.
        const dw::Decision decided = dw::decide(item, envelope);
        EXPECT_EQ(decided.state, c.state);
        EXPECT_EQ(decided.knowledge, "known");
        EXPECT_EQ(witness["numerator"], c.numerator);
        EXPECT_EQ(witness["denominator"], c.denominator);
        EXPECT_TRUE(witness["reason"].is_null());
        // The source names the event being judged, so it stays Hero's even when the opponent was
        // found through Villain's faced action.
        EXPECT_EQ(witness["source"], binding("Hero", 4));
        const bool pair = c.condition.contains("counterparty");
        EXPECT_EQ(witness["projection"]["kind"], pair ? "pair" : "aggregate");
        if (pair) {
            // Each pair case in the table resolves to Villain, whichever selector it uses.
            EXPECT_EQ(witness["counterparty"]["player"], "Villain");
            EXPECT_EQ(witness["counterparty"]["position"], "SB");
            EXPECT_EQ(witness["identity"]["state"], "known");
        } else {
            EXPECT_TRUE(witness["counterparty"].is_null());
        }
    }
}

// Each case spoils one piece of an otherwise good envelope and expects one reason code. State and
// knowledge are checked together because pending work reads as unavailable in the state and shows
// as calculating only in the knowledge.
TEST(DepthWitness, EveryReasonComesFromItsOwnMissingEvidence) {
    struct Case {
        const char* name;
        json condition;
        std::function<void(json&)> change;
        const char* state;
        const char* knowledge;
        const char* reason;
    };
    // The three shared conditions run from 0 with no upper end, so any measured value would match.
    // A different outcome can therefore come only from the damaged evidence.
    const json pair_bb = witness_condition("opponent_stack_bb", 0, nullptr, ONLY_LIVE);
    const json faced = witness_condition("opponent_stack_bb", 0, nullptr, FACED);
    const json aggregate_bb = witness_condition("effective_stack_bb", 0, nullptr);
    // The explicit reference return type is essential: without it the lambda would return a copy
    // and the changes would never reach the envelope.
    const auto other = [](json& e) -> json& { return e["pairs"][1]; };
    // Two outcomes are kept apart throughout. Known facts that rule the question out, such as two
    // live opponents or a folded position, give not_applicable; facts that are missing or
    // contradictory give unavailable. That is why one live and one unknown opponent is
    // unavailable: the unknown one might be live too. Likewise Villain is known to hold SB, but
    // Other's unknown position still prevents a choice by that position.
    const std::vector<Case> cases = {
        {"no envelope", pair_bb, [](json& e) { e = nullptr; }, "unavailable", "unavailable", "target_unavailable"},
        {"target lost", pair_bb, [](json& e) { e["target_available"] = 1; }, "unavailable", "unavailable",
         "target_unavailable"},
        {"digest not lowercase", pair_bb,
         [](json& e) { e["source"]["canonical_digest"] = std::string(64, 'A'); }, "unavailable", "unavailable",
         "source_mismatch"},
        {"choice not proven", aggregate_bb, [](json& e) { e["choice_known"] = false; }, "unavailable",
         "unavailable", "choice_unavailable"},
        {"pair pending", pair_bb, [](json& e) { e["pair_state"] = "calculating"; }, "unavailable", "calculating",
         "projection_calculating"},
        {"pair unavailable", pair_bb, [](json& e) { e["pair_state"] = "unavailable"; }, "unavailable",
         "unavailable", "projection_unavailable"},
        {"fewer opponents than the roster", pair_bb, [](json& e) { e["pairs"].erase(1); }, "unavailable",
         "unavailable", "source_mismatch"},
        {"opponent names the actor", pair_bb, [&](json& e) { other(e)["opponent"] = "Hero"; }, "unavailable",
         "unavailable", "source_mismatch"},
        {"opponent on the actor's seat", pair_bb, [&](json& e) { other(e)["opponent_seat"] = 1; }, "unavailable",
         "unavailable", "source_mismatch"},
        {"one live, one unavailable", pair_bb, [&](json& e) { other(e)["opponent_state"] = "unavailable"; },
         "unavailable", "unavailable", "counterparty_unavailable"},
        {"two live", pair_bb, [&](json& e) { other(e)["opponent_state"] = "live"; }, "not_applicable",
         "not_applicable", "multiple_live_opponents"},
        {"none live", pair_bb, [](json& e) { e["pairs"][0]["opponent_state"] = "folded"; }, "not_applicable",
         "not_applicable", "no_live_opponent"},
        {"own position", witness_condition("opponent_stack_bb", 0, nullptr, at_position("BTN")), [](json&) {},
         "not_applicable", "not_applicable", "counterparty_self"},
        {"position folded", witness_condition("opponent_stack_bb", 0, nullptr, at_position("BB")), [](json&) {},
         "not_applicable", "not_applicable", "counterparty_folded"},
        {"position not enrolled", witness_condition("opponent_stack_bb", 0, nullptr, at_position("BB")),
         [&](json& e) { other(e)["opponent_state"] = "not_enrolled"; }, "not_applicable", "not_applicable",
         "counterparty_not_enrolled"},
        {"position nobody holds", witness_condition("opponent_stack_bb", 0, nullptr, at_position("CO")),
         [](json&) {}, "not_applicable", "not_applicable", "counterparty_absent"},
        {"enrolled position unknown", witness_condition("opponent_stack_bb", 0, nullptr, at_position("SB")),
         [&](json& e) { other(e)["opponent_position_state"] = "unavailable"; }, "unavailable", "unavailable",
         "position_unavailable"},
        {"position held twice", witness_condition("opponent_stack_bb", 0, nullptr, at_position("SB")),
         [&](json& e) { other(e)["opponent_position"] = "SB"; }, "unavailable", "unavailable",
         "position_ambiguous"},
        {"faced action unbound", faced, [](json&) {}, "unavailable", "unavailable", "faced_identity_unavailable"},
        {"faced action of another hand version", faced,
         [](json& e) {
             // The binding is well formed and names a real opponent; only the digest differs from
             // that of the envelope's source. That alone is enough to reject the identity.
             json bound = binding("Villain", 3);
             bound["canonical_digest"] = std::string(64, 'b');
             e["identity_source"] = faced_by(bound);
         },
         "unavailable", "unavailable", "faced_identity_unavailable"},
        {"faced action by the actor", faced, [](json& e) { e["identity_source"] = faced_by(binding("Hero", 1)); },
         "not_applicable", "not_applicable", "counterparty_self"},
        {"faced actor not in the rows", faced,
         [](json& e) { e["identity_source"] = faced_by(binding("Stranger", 1)); }, "unavailable", "unavailable",
         "source_mismatch"},
        {"opponent stack unknown", pair_bb, [](json& e) { e["pairs"][0]["opponent_stack_state"] = "unavailable"; },
         "unavailable", "unavailable", "scalar_unavailable"},
        {"opponent stack stored as a real", pair_bb, [](json& e) { e["pairs"][0]["opponent_stack"] = 1000.5; },
         "unavailable", "unavailable", "scalar_unavailable"},
        {"big blind zero", pair_bb, [](json& e) { e["actor"]["big_blind"] = 0; }, "unavailable", "unavailable",
         "denominator_unavailable"},
        {"big blind not known", pair_bb, [](json& e) { e["actor"]["big_blind_state"] = "unavailable"; },
         "unavailable", "unavailable", "denominator_unavailable"},
        {"pot zero", witness_condition("opponent_spr", 0, nullptr, ONLY_LIVE),
         [](json& e) { e["actor"]["pot_before"] = 0; }, "unavailable", "unavailable", "denominator_unavailable"},
        {"aggregate pending", aggregate_bb, [](json& e) { e["aggregate_state"] = "calculating"; }, "unavailable",
         "calculating", "projection_calculating"},
        {"aggregate row missing", aggregate_bb, [](json& e) { e["aggregate"] = json::array(); }, "unavailable",
         "unavailable", "source_mismatch"},
        {"effective with no live opponent", aggregate_bb,
         [](json& e) { e["aggregate"]["effective_state"] = "not_applicable"; }, "not_applicable", "not_applicable",
         "no_live_opponent"},
        {"actor stack unknown", witness_condition("actor_spr", 0, nullptr),
         [](json& e) { e["aggregate"]["actor_state"] = "unavailable"; }, "unavailable", "unavailable",
         "scalar_unavailable"},
        {"aggregate big blind zero", aggregate_bb, [](json& e) { e["aggregate"]["big_blind"] = 0; }, "unavailable",
         "unavailable", "denominator_unavailable"},
        {"aggregate stack beyond safe", aggregate_bb,
         [](json& e) { e["aggregate"]["effective_stack"] = 9007199254740992; }, "unavailable", "unavailable",
         "scalar_unavailable"},
    };
    std::set<std::string> reached;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json envelope = base_envelope();
        c.change(envelope);
        const json item = dw::normalize(json::array({c.condition}))[0];
        const json witness = dw::evaluate(item, envelope);
        EXPECT_EQ(witness["state"], c.state);
        EXPECT_EQ(witness["knowledge"], c.knowledge);
        EXPECT_EQ(witness["reason"], c.reason);
        const dw::Decision decided = dw::decide(item, envelope);
        EXPECT_EQ(decided.state, c.state);
        EXPECT_EQ(decided.knowledge, c.knowledge);
        // An undecided witness carries no numbers at all, even when one half of the ratio was
        // readable.
        EXPECT_TRUE(witness["numerator"].is_null());
        EXPECT_TRUE(witness["denominator"].is_null());
        reached.insert(c.reason);
    }
    // Requires the set of reasons in the table to equal dw::REASONS exactly, so a reason code
    // added there fails this test until it has a case of its own.
    EXPECT_EQ(reached, std::set<std::string>(dw::REASONS.begin(), dw::REASONS.end()));
}

// Looks at resolve directly, whose result holds a state, an identity record, the chosen
// counterparty and its row, before any quantity is measured.
TEST(DepthWitness, ResolutionRecordsWhoWasChosenAndHow) {
    json envelope = base_envelope();
    envelope["pairs"][1]["opponent_state"] = "unavailable";
    const json only = dw::normalize(json::array({witness_condition("opponent_stack_bb", 0, nullptr, ONLY_LIVE)}))[0];
    dw::Resolution unresolved = dw::resolve(only, envelope);
    // With one opponent's state unknown the number of live opponents is unknown as well, so it is
    // null rather than 1.
    EXPECT_TRUE(unresolved.identity["live_opponents"].is_null());
    EXPECT_TRUE(unresolved.counterparty.is_null());

    envelope["pairs"][1]["opponent_state"] = "live";
    dw::Resolution two = dw::resolve(only, envelope);
    // Both states are known now, so the count is definite and the answer changes from unavailable
    // to not_applicable.
    EXPECT_EQ(two.identity["live_opponents"], 2);
    EXPECT_EQ(two.identity["candidates"], 2);
    EXPECT_EQ(two.identity["state"], "not_applicable");

    const json self = dw::normalize(json::array({witness_condition("opponent_stack_bb", 0, nullptr, at_position("BTN"))}))[0];
    // Choosing the actor's own position is refused, yet the witness still says who was found.
    // There is no pair row for Hero, so the details match the actor's side of the envelope: seat 1
    // and BTN.
    const json witness = dw::evaluate(self, base_envelope());
    EXPECT_EQ(witness["counterparty"],
              json({{"player", "Hero"}, {"seat", 1}, {"position", "BTN"}, {"position_version", 3}, {"opponent_state", "live"}}));
    EXPECT_EQ(witness["identity"]["selector"], at_position("BTN"));

    json faced_envelope = base_envelope();
    // A faced action finds its opponent by player, so an unknown position does not stop it. The
    // position and its version are then reported as null instead of repeating the unproven label.
    faced_envelope["pairs"][0]["opponent_position_state"] = "unavailable";
    faced_envelope["identity_source"] = faced_by(binding("Villain", 3));
    const json faced = dw::normalize(json::array({witness_condition("opponent_stack_bb", 0, nullptr, FACED)}))[0];
    dw::Resolution chosen = dw::resolve(faced, faced_envelope);
    EXPECT_EQ(chosen.state, "known");
    EXPECT_EQ(chosen.identity["source"], binding("Villain", 3));
    EXPECT_TRUE(chosen.counterparty["position"].is_null());
    EXPECT_TRUE(chosen.counterparty["position_version"].is_null());
    EXPECT_EQ(chosen.row["opponent_seat"], 3);
}

// Covers the small gatekeepers that the other functions depend on: safe for integers, decode for
// texts, source for bindings and the strict form of normalize.
TEST(DepthWitness, EvidenceHelpersRefuseLooseValues) {
    // 9007199254740991 is 2^53 - 1, the end of the range in which a double holds each integer
    // exactly. The next integer is refused, and so are true, 1.0 and "1", because the JSON type
    // counts and not just the value.
    EXPECT_TRUE(dw::safe(json(9007199254740991)));
    for (const json& loose : {json(9007199254740992), json(-1), json(true), json(1.0), json("1")}) {
        EXPECT_FALSE(dw::safe(loose)) << loose.dump();
    }
    // A JSON string is taken as text to be parsed. A repeated key or broken syntax yields null,
    // whereas a value that is not a string, like the 7 below, passes through unchanged.
    EXPECT_TRUE(dw::decode(json(R"({"a":1,"a":2})")).is_null());
    EXPECT_TRUE(dw::decode(json("{")).is_null());
    EXPECT_EQ(dw::decode(json(R"({"a":[1]})")), json({{"a", {1}}}));
    EXPECT_EQ(dw::decode(json(7)), json(7));

    EXPECT_EQ(dw::source(binding("Hero", 4)), binding("Hero", 4));
    json open_order = binding("Hero", 4);
    // A null source_order is accepted, but leaving the key out is not, as the last of the breaks
    // shows.
    open_order["source_order"] = nullptr;
    EXPECT_EQ(dw::source(open_order), open_order);
    // Each change breaks one rule: an empty player, a negative event, an order given as text, a
    // digest one character short, an unknown key and a missing key.
    const std::vector<std::function<void(json&)>> breaks = {
        [](json& b) { b["player"] = ""; },
        [](json& b) { b["event_index"] = -1; },
        [](json& b) { b["source_order"] = "2"; },
        [](json& b) { b["canonical_digest"] = std::string(63, 'a'); },
        [](json& b) { b["extra"] = 1; },
        [](json& b) { b.erase("source_order"); },
    };
    for (const auto& change : breaks) {
        json broken = binding("Hero", 4);
        change(broken);
        EXPECT_TRUE(dw::source(broken).is_null()) << broken.dump();
    }
    try {
        // The second argument turns on the narrower form, in which a faced-action counterparty is
        // not allowed. FAIL returns from the test rather than throwing, so the catch below sees
        // only the library's error.
        dw::normalize(json::array({witness_condition("opponent_stack_bb", 0, nullptr, FACED)}), true);
        FAIL() << "a faced-action counterparty passed the subject-only form";
    } catch (const qm::core::AnalyticsError& error) {
        EXPECT_STREQ(error.what(), "Choose a single live, recorded-position or exact faced-action opponent");
    }
}

// Shows how single witnesses combine into one stage state, and how those states are then counted
// into a coverage receipt.
TEST(DepthWitness, CoverageKeepsPendingEvidenceApart) {
    const json condition = dw::normalize(json::array({witness_condition("actor_stack_bb", 0, nullptr)}))[0];
    json calculating = base_envelope();
    calculating["aggregate_state"] = "calculating";
    json lost = base_envelope();
    lost["aggregate_state"] = "unavailable";
    json small = base_envelope();
    // A stack of 0 over a pot of 60 is 0 basis points, just what the condition starting at 10
    // needs for a known nonmatch.
    small["aggregate"]["actor_stack"] = 0;
    const json pending = dw::evaluate(condition, calculating);
    const json permanent = dw::evaluate(condition, lost);
    const json other_condition = dw::normalize(json::array({witness_condition("actor_spr", 10, nullptr)}))[0];
    const json nonmatch = dw::evaluate(other_condition, small);
    // The combinations below rely on this being a real nonmatch, so the test stops here if it is
    // not.
    ASSERT_EQ(nonmatch["state"], "nonmatch");
    // All conditions must hold, and that fixes the precedence. If only queued evidence is missing,
    // waiting can still settle the stage, so it is calculating.
    EXPECT_EQ(dw::coverage_state(json::array({pending, dw::evaluate(other_condition, calculating)})), "calculating");
    // One permanently lost piece outweighs the pending one, since finishing the queue would not
    // decide the stage.
    EXPECT_EQ(dw::coverage_state(json::array({pending, permanent})), "unavailable");
    // One known miss decides the stage whatever the pending condition turns out to be.
    EXPECT_EQ(dw::coverage_state(json::array({pending, nonmatch})), "nonmatch");

    const json conditions = json::array({condition});
    const json receipt = dw::coverage(
        2, conditions, json::array({"match", "calculating", "unavailable", "not_applicable", "nonmatch", "calculating"}));
    EXPECT_EQ(receipt["stage_index"], 2);
    EXPECT_EQ(receipt["unit"], "root_anchors");
    EXPECT_EQ(receipt["input_root_anchors"], 6);
    // Pending anchors are a subset of the unavailable ones: two calculating and one unavailable
    // give 3 here. The partitions therefore add up without them, 1 + 1 + 1 + 3 = 6, and adding the
    // calculating count as well would count those anchors twice.
    EXPECT_EQ(receipt["calculating_root_anchors"], 2);
    EXPECT_EQ(receipt["unavailable_root_anchors"], 3);
    EXPECT_EQ(receipt["matching_root_anchors"], 1);
    EXPECT_EQ(receipt["nonmatching_root_anchors"], 1);
    EXPECT_EQ(receipt["not_applicable_root_anchors"], 1);
    EXPECT_NE(receipt["condition_hash"], dw::coverage(2, json::array({other_condition}), json::array())["condition_hash"]);
    // An unknown state name throws instead of being dropped from the counts.
    EXPECT_THROW(dw::coverage(0, conditions, json::array({"maybe"})), qm::core::ValueError);
}

// The SQL functions answer only for condition lists made up of those registered on the connection,
// so the test asks with the full list, with parts of it and with a stranger.
TEST(DepthWitness, TreeFunctionsAnswerOnlyRegisteredConditions) {
    qm::core::Connection db(":memory:");
    const json admitted = json::array({witness_condition("actor_stack_bb", 250000, nullptr),
                                       witness_condition("opponent_stack_bb", 0, 10000, ONLY_LIVE)});
    dw::register_tree(db, admitted);
    json pending = base_envelope();
    pending["pair_state"] = "calculating";
    // Binds SQL NULL for a missing envelope, not the text "null". EXPECT_TRUE is used inside
    // because GoogleTest's ASSERT macros return without a value and so cannot stand in a lambda
    // that returns one.
    const auto ask = [&](const char* function, const json& conditions, const json& envelope) {
        auto statement = db.prepare(std::string("SELECT ") + function + "(?1, ?2)");
        statement.bind(1, conditions.dump());
        if (envelope.is_null()) {
            statement.bind(2, nullptr);
        } else {
            statement.bind(2, envelope.dump());
        }
        EXPECT_TRUE(statement.step());
        return statement.column_text(0);
    };
    const json first = json::array({admitted[0]});
    EXPECT_EQ(ask(dw::TREE_FUNCTION, first, base_envelope()), "match");
    // Listed in another order, the same conditions are still admitted.
    const json both = json::array({admitted[1], admitted[0]});
    // The stack condition matches at 25 big blinds, but Villain's 1000/20 is 500000 basis points,
    // far above the upper bound of 10000. One miss makes the list a nonmatch.
    EXPECT_EQ(ask(dw::TREE_FUNCTION, both, base_envelope()), "nonmatch");
    EXPECT_EQ(ask(dw::TREE_FUNCTION, first, nullptr), "unavailable");
    // The state function folds pending evidence into unavailable. Only the coverage function,
    // asked next, reveals that the pair rows are still being calculated.
    EXPECT_EQ(ask(dw::TREE_FUNCTION, both, pending), "unavailable");
    EXPECT_EQ(ask(dw::TREE_COVERAGE_FUNCTION, json::array({admitted[1]}), pending), "calculating");
    // The same answers are available in C++ without SQL; both functions take the condition list
    // and the envelope as text.
    EXPECT_EQ(dw::tree_coverage_state(json::array({admitted[1]}).dump(), pending.dump()), "calculating");
    EXPECT_EQ(dw::tree_state(first.dump(), base_envelope().dump()), "match");

    // The lower bound differs from the admitted one by a single basis point, which is enough to
    // make it a different condition.
    const json unregistered = json::array({witness_condition("actor_stack_bb", 250001, nullptr)});
    try {
        ask(dw::TREE_FUNCTION, unregistered, base_envelope());
        FAIL() << "an unregistered condition list was answered";
    } catch (const std::exception& error) {
        // Searches for the message instead of comparing the whole text, so wording added around it
        // on the way out of SQLite does not matter.
        EXPECT_NE(std::string(error.what()).find("Depth tree conditions were not admitted for this request"),
                  std::string::npos);
    }
}

// The typed road reads envelope texts without a JSON tree; its decisions
// must be the tree road's for every envelope, however damaged.
namespace {

// Conditions that read every part of the envelope: both projections, each
// selector, a faced target.
json reader_conditions() {
    // Here the target itself is a faced action, in addition to the counterparty in the last
    // condition, so both uses of that selector are read.
    const json faced_target = {{"kind", "faced_action"}, {"event", "ordinal"}, {"index", 0}};
    // The BTN condition points at Hero's own seat, so on the undamaged envelope it takes the
    // self-reference branch while the others are measured.
    return dw::normalize(json::array({
        witness_condition("actor_stack_bb", 250000, nullptr),
        witness_condition("effective_spr", 0, 50001),
        witness_condition("opponent_stack_bb", 0, 500001, ONLY_LIVE),
        witness_condition("pair_remaining_spr", 83333, nullptr, at_position("SB")),
        witness_condition("pair_commitment_stack_bb", 0, 240001, at_position("BTN")),
        witness_condition("opponent_spr", 0, nullptr, FACED, faced_target),
    }));
}

}  // namespace

// Feeds the same damaged text to the typed reader and to the JSON functions and requires identical
// decisions for each condition. The full witness is also compared between the original and the
// reversed pair order.
TEST(DepthEnvelopeReader, DecidesAsTheJsonRoadOnDamagedEnvelopes) {
    const json items = reader_conditions();
    json base = base_envelope();
    // Without a bound identity the faced-action condition would stop at its first check, and
    // damage further along its path would go unnoticed.
    base["identity_source"] = faced_by(binding("Villain", 3));
    const auto places = damaged_json::places_of(base);
    // Mixes wrong types and numbers around the integer limits with words that are valid in some
    // other field, so that damage often yields a plausible but contradictory envelope. The
    // complete opponent rows can replace a whole entry, one of them naming the actor on the
    // actor's own seat.
    const std::vector<json> replacements = {
        nullptr, true, false, 0, -1, 1, 2, 3, 20, 9007199254740991, 9007199254740992ULL,
        std::numeric_limits<uint64_t>::max(), 1.5, 20.0, "", "known", "live", "folded", "not_enrolled",
        "unavailable", "calculating", "not_applicable", "Hero", "Villain", "SB", "BTN", HAND_DIGEST,
        json::array(), json::object(), binding("Other", 5), opponent_row("Hero", 1, "BTN", "live"),
        opponent_row("Third", 7, "SB", "live")};
    // One reader serves all the trials, so anything left over from an earlier envelope would show
    // up as a disagreement.
    dw::EnvelopeReader reader(items);
    std::mt19937 random(60);
    std::set<std::string> seen;
    std::size_t turned = 0;
    for (int trial = 0; trial < 1500; ++trial) {
        const json envelope = damaged_json::damage(base, places, replacements, random, trial, true);
        const std::string text = envelope.dump();
        const std::vector<dw::Decision> typed = reader.decide(&text);
        ASSERT_EQ(typed.size(), items.size());
        // The stage filter reads the pairs in key order, not by seat: the
        // same pairs in another order must decide and witness alike.
        json reversed = envelope;
        // The type check comes first because indexing a JSON value that is not an object by key
        // throws. Comparing the first and last pair makes sure that reversing really changes the
        // text, so the trial counts as turned.
        const bool turn = reversed.is_object() && reversed.contains("pairs") && reversed["pairs"].is_array() &&
                          reversed["pairs"].size() > 1 && reversed["pairs"][0] != reversed["pairs"].back();
        if (turn) std::reverse(reversed["pairs"].begin(), reversed["pairs"].end());
        const std::string reversed_text = reversed.dump();
        const std::vector<dw::Decision> reversed_typed = reader.decide(&reversed_text);
        turned += turn;
        for (std::size_t n = 0; n < items.size(); ++n) {
            // The JSON side parses the same text again instead of using the envelope in memory, so
            // both sides start from identical bytes.
            const dw::Decision tree = dw::decide(items[n], dw::decode(json(text)));
            ASSERT_EQ(typed[n].state, tree.state) << items[n].dump() << "\n" << text;
            ASSERT_EQ(typed[n].knowledge, tree.knowledge) << items[n].dump() << "\n" << text;
            // The reversed text is held to the decision made for the original order.
            ASSERT_EQ(reversed_typed[n].state, tree.state) << items[n].dump() << "\n" << reversed_text;
            ASSERT_EQ(reversed_typed[n].knowledge, tree.knowledge) << items[n].dump() << "\n" << reversed_text;
            ASSERT_EQ(dw::evaluate(items[n], dw::decode(json(reversed_text))), dw::evaluate(items[n], dw::decode(json(text))))
                << items[n].dump() << "\n" << text;
            seen.insert(tree.state + "/" + tree.knowledge);
        }
    }
    // Damage can remove the pairs or make them equal, so not every trial is turned. This demands
    // more than 1000 of the 1500, which keeps the order check from passing with little to compare.
    EXPECT_GT(turned, 1000u);
    // The damages reached every partition, not only the first refusal.
    for (const char* partition : {"match/known", "nonmatch/known", "not_applicable/not_applicable",
                                  "unavailable/unavailable", "unavailable/calculating"}) {
        EXPECT_TRUE(seen.count(partition)) << partition;
    }
}

// Texts the strict reader refuses are no envelope on both roads; escaped
// and re-spelled texts it accepts read the same.
TEST(DepthEnvelopeReader, ReadsTextsByTheStrictRules) {
    // One condition reads the aggregate row and the other the pair rows, so a change to either
    // part can alter a decision.
    const json items = dw::normalize(json::array({witness_condition("actor_stack_bb", 250000, nullptr),
                                                  witness_condition("opponent_stack_bb", 0, 500001, ONLY_LIVE)}));
    const std::string base = base_envelope().dump();
    // Replaces only the first occurrence, and the dump writes keys in sorted order. The actor
    // object therefore precedes the aggregate one, and a swap of "big_blind":20 changes the pair
    // divisor while the aggregate divisor stays at 20. A pattern that is not found fails the test
    // and returns the text unchanged.
    const auto swap = [&](const std::string& from, const std::string& to) {
        std::string out = base;
        const auto at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? out : out.replace(at, from.size(), to);
    };
    // The cases carry no expected outcome, since each is judged by what decode and decide make of
    // the same text. The checks after the loop refer to entries 0 and 4 by index, so new cases
    // belong after those.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"as written", base},
        {"spaced", swap("{", " \n{\t")},
        {"escaped state", swap("\"aggregate_state\":\"known\"", "\"aggregate_state\":\"kn\\u006fwn\"")},
        {"escaped member name", swap("\"target_available\"", "\"target\\u005favailable\"")},
        {"duplicate member", swap("\"target_available\":true", "\"target_available\":true,\"target_available\":true")},
        {"duplicate after an escape",
         swap("\"choice_known\":true", "\"choice_known\":true,\"choice\\u005fknown\":true")},
        {"duplicate nested", swap("\"actor_seat\":1", "\"actor_seat\":1,\"actor_seat\":1")},
        {"byte-order mark", "\xEF\xBB\xBF" + base},
        {"trailing text", base + " x"},
        {"trailing comma", swap("]", ",]")},
        {"integer beyond 64 bits", swap("\"big_blind\":20", "\"big_blind\":18446744073709551616")},
        {"largest unsigned", swap("\"big_blind\":20", "\"big_blind\":18446744073709551615")},
        {"negative beyond 64 bits", swap("\"big_blind\":20", "\"big_blind\":-9223372036854775809")},
        {"negative zero", swap("\"live_opponents\":1", "\"live_opponents\":-0")},
        {"infinite real", swap("\"live_opponents\":1", "\"live_opponents\":1e400")},
        {"vanishing real", swap("\"live_opponents\":1", "\"live_opponents\":1e-400")},
        {"real divisor", swap("\"big_blind\":20", "\"big_blind\":20.0")},
        {"leading zero", swap("\"live_opponents\":1", "\"live_opponents\":01")},
        {"lone surrogate", swap("\"BTN\"", "\"\\ud800\"")},
        {"surrogate pair", swap("\"BTN\"", "\"\\ud83d\\ude00\"")},
        {"invalid UTF-8", swap("\"BTN\"", "\"\xff\"")},
        {"raw control character", swap("\"BTN\"", "\"B\tN\"")},
        {"not JSON", "tru"},
        {"empty", ""},
    };
    dw::EnvelopeReader reader(items);
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const json decoded = dw::decode(json(text));
        const std::vector<dw::Decision> typed = reader.decide(&text);
        for (std::size_t n = 0; n < items.size(); ++n) {
            const dw::Decision tree = dw::decide(items[n], decoded);
            EXPECT_EQ(typed[n].state, tree.state);
            EXPECT_EQ(typed[n].knowledge, tree.knowledge);
        }
    }
    // The cases differ: a refused text is no envelope, the others read.
    EXPECT_EQ(reader.decide(&cases[0].second)[0].state, "match");
    // Entry 4 repeats target_available with the same value. Both copies agree, yet the repetition
    // alone makes the whole text count as no envelope.
    EXPECT_EQ(reader.decide(&cases[4].second)[0].knowledge, "unavailable");
    EXPECT_EQ(reader.decide(nullptr)[0].knowledge, "unavailable");
    // Nesting is bounded as the strict reader bounds it.
    for (const int depth : {999, 1000, 1001}) {
        // The brackets sit inside the root object, so the text nests one level deeper than the
        // number shown. Trying three neighbouring depths makes both roads switch at the same one.
        const std::string nested = std::string(static_cast<std::size_t>(depth), '[') +
                                   std::string(static_cast<std::size_t>(depth), ']');
        std::string text = swap("\"identity_source\":null", "\"identity_source\":" + nested);
        const std::vector<dw::Decision> typed = reader.decide(&text);
        // The first condition selects no counterparty, so the nested value matters to it only
        // through the text being accepted or refused as a whole.
        EXPECT_EQ(typed[0].state, dw::decide(items[0], dw::decode(json(text))).state) << depth;
    }
}

// The stage filter makes each envelope's text from the row's raw columns
// instead of SQLite's json_object. Every column replaced by each value gives
// the same text as the stage's own expression over that row; where that
// statement fails (a blob, an infinity inside a nested object, pairs that
// are not JSON) the made text is refused too or reads as no envelope.
TEST(DepthEnvelopeReader, ColumnsMakeTheTextTheStageMakes) {
    using qm::core::SqlValue;
    const json items = reader_conditions();
    json base = base_envelope();
    base["identity_source"] = faced_by(binding("Villain", 3));
    // Turns an envelope value into the column value SQLite would hold. Booleans become 0 or 1
    // because SQLite has no separate type for them. The base envelope holds no reals, so only
    // arrays and objects reach the last line, which stores them as JSON text.
    const auto value_of = [](const json& value) -> SqlValue {
        if (value.is_boolean()) return int64_t{value.get<bool>() ? 1 : 0};
        if (value.is_number_integer()) return value.get<int64_t>();
        if (value.is_string()) return value.get<std::string>();
        if (value.is_null()) return nullptr;
        return value.dump();
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Chosen for values whose text is easy to get wrong: the int64 limits, negative zero, reals
    // needing many digits or an exponent, infinities, control characters and a cut-off UTF-8
    // sequence. The string with a NUL inside needs its explicit length, or it would end after the
    // first letter.
    const std::vector<SqlValue> replacements = {
        nullptr, int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{20}, std::numeric_limits<int64_t>::max(),
        std::numeric_limits<int64_t>::min(), 0.5, -0.0, 20.0, 1e300, 1e-7, 2.5e15, 0.1 + 0.2, inf, -inf,
        std::string(), std::string("known"), std::string("calculating"), std::string("Hero"), HAND_DIGEST,
        std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9"), std::string("\xc3"), std::string("a\0b", 3),
        std::string("[]"), std::string("7"), std::string("{\"opponent\":\"X\"}"), qm::core::Blob{std::string("\x01\x02", 2)}};
    qm::core::Connection db(":memory:");
    // Two separate readers, one for texts and one for column values. columns.decide returns a
    // pointer that is read only after reader.decide has run, so the two results should not share
    // an object.
    dw::EnvelopeReader reader(items);
    dw::EnvelopeReader columns(items);
    std::set<std::string> seen, built_seen;
    std::size_t left_to_text = 0;
    // Runs everything for a null condition list and for the full list, since the layout of the
    // columns is computed from that argument.
    for (const json& layout_items : {json(), items}) {
        const dw::EnvelopeColumns layout = dw::envelope_columns(layout_items);
        ASSERT_EQ(layout.names.size(), layout.count);
        std::string row;
        std::vector<SqlValue> values;
        for (std::size_t slot = 0; slot < layout.count; ++slot) {
            // Slots count from 0 and SQL parameters from 1, so slot 0 becomes "?1 AS _depth_v0".
            row += std::string(slot ? "," : "") + "?" + std::to_string(slot + 1) + " AS _depth_v" + std::to_string(slot);
            const std::string& name = layout.names[slot];
            // Names ending in a question mark have no counterpart in the envelope to look up, so
            // they start out as 1.
            if (name.back() == '?') {
                values.emplace_back(int64_t{1});
                continue;
            }
            // A dotted column name becomes a JSON pointer: identity_source.available turns into
            // /identity_source/available.
            std::string pointer = "/" + name;
            std::replace(pointer.begin(), pointer.end(), '.', '/');
            values.push_back(value_of(base.at(json::json_pointer(pointer))));
        }
        auto statement = db.prepare("SELECT " + layout.sql + " FROM (SELECT " + row + ") r");
        // Serves as the reference: it runs the stage's own expression over the given values. A
        // failure while stepping becomes an empty optional, and the reset at the top makes the
        // statement usable again after such a failure.
        const auto made_by_sql = [&](const std::vector<SqlValue>& given) -> std::optional<std::string> {
            statement.reset();
            for (std::size_t slot = 0; slot < given.size(); ++slot) statement.bind(static_cast<int>(slot) + 1, given[slot]);
            try {
                statement.step();
                return statement.column_text(0);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        // The undamaged row must agree first. An empty optional never equals a string, so a
        // failing statement cannot pass here.
        ASSERT_EQ(made_by_sql(values), dw::envelope_text(layout_items, values));
        for (std::size_t slot = 0; slot < layout.count; ++slot) {
            const bool flag = layout.names[slot].back() == '?' || layout.names[slot] == "target_available" ||
                              layout.names[slot] == "choice_known" || layout.names[slot] == "identity_source.available";
            for (const SqlValue& replacement : replacements) {
                // The statement's flags are only ever 0 or 1.
                if (flag && !std::holds_alternative<int64_t>(replacement)) continue;
                // Reading the integer is valid here because the line before has already skipped
                // the other types. Of the integers, values such as -1 and 20 are skipped too.
                if (flag && std::get<int64_t>(replacement) != 0 && std::get<int64_t>(replacement) != 1) continue;
                // Starts from the good values each time, so exactly one column is replaced.
                std::vector<SqlValue> given = values;
                given[slot] = replacement;
                const auto expected = made_by_sql(given);
                std::optional<std::string> made;
                try {
                    made = dw::envelope_text(layout_items, given);
                } catch (const qm::core::ValueError&) {
                }
                const std::string where = layout.names[slot] + " " + (made ? *made : std::string("(refused)"));
                // If the statement gave a text, the made text must be identical and a refusal is
                // an error. If the statement failed, either a refusal or a text that decodes to
                // null is accepted.
                if (expected) {
                    ASSERT_EQ(made, expected) << where;
                } else if (made) {
                    // Refused by the statement: the made text is no envelope.
                    ASSERT_TRUE(dw::decode(json(*made)).is_null()) << where;
                }
                // The filter decides most rows from a document built of the
                // values; it must read as the made text does.
                const std::vector<dw::Decision>* built = columns.decide(layout_items, given);
                if (!made) {
                    ASSERT_EQ(built, nullptr) << where;
                    continue;
                }
                const std::vector<dw::Decision> decided = reader.decide(&*made);
                for (const dw::Decision& d : decided) seen.insert(d.state + "/" + d.knowledge);
                if (built == nullptr) {
                    ++left_to_text;
                    continue;
                }
                // Where both ways give an answer, they must agree for each condition, not just on
                // the combined result.
                for (std::size_t n = 0; n < decided.size(); ++n) {
                    ASSERT_EQ((*built)[n].state, decided[n].state) << where << " " << items[n].dump();
                    ASSERT_EQ((*built)[n].knowledge, decided[n].knowledge) << where << " " << items[n].dump();
                    built_seen.insert(decided[n].state + "/" + decided[n].knowledge);
                }
            }
        }
    }
    for (const char* partition : {"match/known", "nonmatch/known", "not_applicable/not_applicable",
                                  "unavailable/unavailable", "unavailable/calculating"}) {
        EXPECT_TRUE(seen.count(partition)) << partition;
        // Tracked separately from seen, because the values' own path could otherwise skip a whole
        // partition by leaving those rows to the text.
        EXPECT_TRUE(built_seen.count(partition)) << partition;
    }
    // Reals, malformed text and pairs that are not JSON go the text's way.
    EXPECT_GT(left_to_text, 0U);
}

// The root depth function: the combined state of the subject's conditions,
// `calculating` only when queued work is all that is missing, and the SQL
// answer equal to the evaluation it registers.
TEST(DepthWitness, TheRootDepthFunctionCombinesItsWitnesses) {
    namespace rd = qm::root_depth_context;
    const json deep = json::array({witness_condition("actor_stack_bb", 100000, nullptr)});  // 10 big blinds up
    // Hero's 25 big blinds miss the range below 10, while the second condition accepts any ratio.
    // The single miss has to decide the result.
    const json shallow_and_deep =
        json::array({witness_condition("actor_stack_bb", 0, 100000), witness_condition("actor_spr", 0, nullptr)});
    json queued = base_envelope();
    queued["aggregate_state"] = "calculating";
    json lost = base_envelope();
    lost["aggregate_state"] = "unavailable";
    struct Case {
        const char* label;
        json conditions;
        json envelope;
        std::string state;
        bool calculating;
    };
    // Queued and lost evidence share the state unavailable and differ only in the calculating
    // flag. A missing envelope counts as lost, not as queued.
    const std::vector<Case> cases = {
        {"deep enough", deep, base_envelope(), "match", false},
        {"one condition misses", shallow_and_deep, base_envelope(), "nonmatch", false},
        {"queued evidence", deep, queued, "unavailable", true},
        {"lost evidence", deep, lost, "unavailable", false},
        {"no envelope", deep, nullptr, "unavailable", false},
    };
    qm::core::Connection db(":memory:");
    rd::register_function(db);
    // Registering a second time on the same connection must be harmless, so callers need not keep
    // track of it.
    rd::register_function(db);
    for (const Case& c : cases) {
        const json answer = rd::evaluate(c.conditions, c.envelope);
        EXPECT_EQ(answer["state"], c.state) << c.label;
        EXPECT_EQ(answer["calculating"], c.calculating) << c.label;
        // One witness per condition is expected even when there is no envelope to read.
        ASSERT_EQ(answer["witnesses"].size(), c.conditions.size()) << c.label;
        auto select = db.prepare(std::string("SELECT ") + rd::FUNCTION + "(?1,?2)");
        select.bind(1, c.conditions.dump());
        if (c.envelope.is_null()) {
            select.bind(2, nullptr);
        } else {
            select.bind(2, c.envelope.dump());
        }
        ASSERT_TRUE(select.step());
        // Compares whole texts, so the SQL function has to return the canonical form of the same
        // answer, not merely equivalent JSON.
        EXPECT_EQ(select.column_text(0), qm::core::canonical_json(answer)) << c.label;
    }
}
