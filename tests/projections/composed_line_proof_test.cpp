// The evidence behind one witness of a composed prior line: the research
// sample is re-run through the report service (a double answering one page
// that holds the witness), the captured groups and bound identities are
// compared, and for a line that needs money the imported hand's whole
// ledger is verified before price and stack prefixes are published.
// Clean lines and witnesses are mostly written here in the shapes the line
// normaliser and compiler produce; one test takes both from them.

#include "quill_mark/prior_lines/composed_line_proof.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "projections/projection_fixture.hpp"
#include "projections/proof_service_double.hpp"
#include "prior_lines/compiled_line.hpp"
#include "prior_lines/prior_line_lines.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_opponent_groups.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "support/opponent_group_captures.hpp"

namespace {

using nlohmann::json;
using qm::hud_manifest::canonical_hash;
namespace composed = qm::composed_line_proof;

// Marks a line matched on recorded actions. Such a line can still need money: an "actionable"
// clause calls for stack references, and a checked-through round does too, while "live" and
// "folded" clauses alone do not.
constexpr const char* RECORDED = "recorded_actor_v3";
// With this basis the anchor's own price has to be listed in wager_proof_refs even when the line
// has no steps and no stack clause.
constexpr const char* RETAINED = "causal_retained_price_v1";

// `at` is either the text "anchor" or the number of a step in the line's steps list, so clause(0,
// ...) is framed by step 0 and not by the anchor.
json clause(const json& at, const std::string& role, const std::string& presence) {
    return qm::testing::bound_clause(at, role, {{"presence", presence}});
}

// A recorded betting step of the opening round, as the normaliser keeps it.
json opening_step(const std::string& actor, const std::string& action) {
    // The two members set below are part of the line's canonical hash, so the step has to carry
    // them just as the normalised form does, or hashes taken from a handwritten line would not
    // agree.
    json step = qm::testing::betting_step(actor, 0, {action});
    step["holding"] = nullptr;
    step["occurrence"] = "any";
    return step;
}

// A clean root-only schema-6 line with one named opponent "villain".
json line6(const std::string& basis, const std::string& relation, json bound_context, json groups = json::array()) {
    // The extra pair of braces around the binding makes a JSON array holding one object. With
    // empty steps and gaps, the anchor is the only event such a line can be framed by, until a
    // test fills in the steps.
    return {{"schema_version", 6},
            {"family", "draw"},
            {"actor_basis", basis},
            {"bindings", {{{"role", "villain"}, {"basis", "prior_opponent"}, {"anchor_relation", relation}}}},
            {"steps", json::array()},
            {"gaps", json::array()},
            {"anchor_gap", "later"},
            {"holding_classifier", nullptr},
            {"opponent_groups", std::move(groups)},
            {"bound_context", std::move(bound_context)}};
}

// Turns a schema-6 line into a schema-7 one by adding an otherwise empty sequence. Passing {2} for
// the rounds gives the array [2], meaning that round 2 must have been checked through before the
// anchor.
json line7(json base, json rounds) {
    base["schema_version"] = 7;
    base["sequence"] = {{"schema_version", 1},
                        {"occurrences", json::array()},
                        {"gaps", json::array()},
                        {"anchor_gap", {{"allowed_actions", nullptr}, {"no_raise", false}}},
                        {"checked_through_rounds", std::move(rounds)}};
    return base;
}

// Decision events of the four-player hand (see four_player_hand).
struct Event {
    // An event is named by player and index together, because references and selections state both
    // and the two have to agree.
    const char* player;
    int index;
};
// Cy's call and Dee's raise both belong to the opening round. Event 4 between Ann's raise and this
// call has no money transition, which is why the prefix just before the call ends at 3.
constexpr Event CY_CALLS{"Cy", 5};
constexpr Event DEE_RAISES{"Dee", 6};
// This anchor lies after the whole of round 2, so a line that asks for round 2 to be checked
// through can be proved from it.
constexpr Event DEE_CHECKS_ROUND_3{"Dee", 24};

// The fixture builds a line's witness, the page that carries it and the selection that names it
// from the same inputs. Hashes and digests come from the stored hand, so an untouched set agrees
// and each test changes only the part it is about.
struct ComposedLineProof : qm::testing::LedgerHandProof {
    // The event must have a transition row, since the result is dereferenced directly. Events that
    // move no money cannot be used as a prefix end here.
    std::string transition_hash(int64_t at_hand, int event_index) {
        return *db.query_text("SELECT transition_sha256 FROM causal_wager_transitions WHERE hand_row_id=" +
                              std::to_string(at_hand) + " AND event_index=" + std::to_string(event_index));
    }
    // A column name cannot be a bound SQL parameter, so it is joined into the text. Callers pass
    // literal names of the hash columns.
    std::string header(const std::string& column, int64_t at_hand) {
        return *db.query_text("SELECT " + column + " FROM causal_wager_hands WHERE hand_row_id=" +
                              std::to_string(at_hand));
    }
    // Reads the fixture's main hand only. Unlike the helpers that take at_hand, it cannot give the
    // price of a second imported hand.
    std::string price(const Event& event) {
        return *db.query_text("SELECT proof_sha256 FROM causal_wager_decisions WHERE hand_row_id=" +
                              std::to_string(hand) + " AND event_index=" + std::to_string(event.index));
    }

    // A stack reference whose amounts the caller states; the hashes are the
    // stored ones for the transition prefix ending at `end`.
    json stack_ref(json extra, const Event& frame, const std::string& player, int64_t starting, int64_t stack,
                   int end, int64_t at_hand = 0) {
        // A default argument cannot name a non-static member, so 0 stands for the fixture's hand.
        // The other helpers with at_hand follow the same convention.
        if (at_hand == 0) at_hand = hand;
        // `extra` holds the members that differ by kind of reference: role and at for a bound
        // opponent, round for a checked-through round. The members below are common to both.
        json out = std::move(extra);
        out["frame_player"] = frame.player;
        out["frame_event_index"] = frame.index;
        out["player"] = player;
        out["starting_stack"] = starting;
        out["stack"] = stack;
        out["transition_end"] = end;
        // The hash follows `end`, so a reference with the wrong end still names a real stored
        // prefix. A refusal then has to come from comparing that prefix with the frame and the
        // amounts, not from an unknown hash.
        out["prefix_sha256"] = transition_hash(at_hand, end);
        out["fact_binding_sha256"] = header("fact_binding_sha256", at_hand);
        out["roster_sha256"] = header("roster_sha256", at_hand);
        out["proof_rows_sha256"] = header("proof_rows_sha256", at_hand);
        return out;
    }

    // Builds the witness with a single binding and with empty steps and matches. Tests add the
    // steps, group matches and references they need before handing it to prove, because its hash
    // is taken there.
    json witness(const json& line, const Event& anchor, const std::string& bound, int64_t at_hand = 0) {
        if (at_hand == 0) at_hand = hand;
        json out = {{"schema_version", line["schema_version"]},
                    {"representative", true},
                    {"line_hash", canonical_hash(line)},
                    {"anchor_event_index", anchor.index},
                    {"actor_basis", line["actor_basis"]},
                    {"source_digest", digest_of(at_hand)},
                    {"knowledge_basis", "before_selected_event"},
                    {"bound_context", line["bound_context"]},
                    {"bindings", {{{"role", "villain"}, {"room", "PokerStars"}, {"player", bound}}}},
                    {"steps", json::array()},
                    {"opponent_group_matches", json::array()}};
        // The money members exist only when the line needs them. Both lists start empty and the
        // test must fill the ones its line calls for; round_stack_proof_refs is never created here
        // and is added by the checked-through tests.
        if (composed::needs_money(line)) {
            out["causal_wager_generation"] = generation;
            out["stack_basis"] = composed::STACK_BASIS;
            out["wager_proof_refs"] = json::array();
            out["stack_proof_refs"] = json::array();
        }
        return out;
    }

    std::string digest_of(int64_t at_hand) {
        return *db.query_text("SELECT digest FROM hands WHERE id=" + std::to_string(at_hand));
    }

    // Replaces the double's whole answer with one hand holding one decision. The default receipt
    // is the one for no groups, which suits a line whose opponent_groups is empty; a line with
    // groups must pass its own.
    void set_page(const json& found, const Event& anchor, int64_t at_hand = 0,
                  const json& receipt = qm::prior_opponent_groups::receipt({})) {
        if (at_hand == 0) at_hand = hand;
        service.page = {{"database_epoch", "e"},
                        {"source_revision", "s"},
                        {"definition_hash", "d"},
                        {"generation", "g"},
                        {"opponent_group_receipt", receipt},
                        {"hands",
                         {{{"id", at_hand},
                           {"digest", digest_of(at_hand)},
                           {"research_decisions",
                            {{{"player", anchor.player},
                              {"event_index", anchor.index},
                              {"prior_line_witness", found}}}}}}}};
    }

    // The same needs_money test decides the pins of the question and the money members of the
    // witness, which keeps the two sides in step.
    json question(const json& line) const { return pinned_question(line, composed::needs_money(line)); }

    // Names one decision by player, event, hand and digest, and pins the line and witness by hash.
    // Changing either JSON value after this call makes the selection stale.
    json selection(const json& line, const json& chosen, const Event& anchor, int64_t at_hand = 0) {
        if (at_hand == 0) at_hand = hand;
        return {{"player", anchor.player},
                {"event_index", anchor.index},
                {"hand_row_id", at_hand},
                {"source_digest", digest_of(at_hand)},
                {"line_hash", canonical_hash(line)},
                {"witness_hash", canonical_hash(chosen)}};
    }

    // The proof of `chosen` (set as the page's witness) for `line`.
    json prove(const json& line, const json& chosen, const Event& anchor, int64_t at_hand = 0,
               const json& receipt = qm::prior_opponent_groups::receipt({})) {
        // The page and the selection are both built from the same `chosen`, so an edited witness
        // still matches its own hash. Refusals reached through this helper therefore concern the
        // content of the witness and not a mismatch of hashes.
        set_page(chosen, anchor, at_hand, receipt);
        return composed::prove(service, question(line), selection(line, chosen, anchor, at_hand), line);
    }

    // Returns the refusal text so that tests can compare exact messages. A run that is not refused
    // gives "(accepted)", which fails the comparison visibly, and an exception of another type is
    // not caught and fails the test.
    std::string refusal(const std::function<void()>& run) {
        try {
            run();
            return "(accepted)";
        } catch (const qm::core::AnalyticsError& error) {
            return error.what();
        }
    }
};

TEST_F(ComposedLineProof, TheBodyIsRefusedWholeBeforeAnyRead) {
    const json line = line6(RECORDED, "live", {clause("anchor", "villain", "live")});
    const json chosen = witness(line, DEE_RAISES, "Cy");
    // A well-formed body that every case below changes in one respect. No page is set on the
    // double, because none of these refusals may get as far as asking for one.
    const json body = {{"schema_version", 1},
                       {"request", question(line)},
                       {"selected_anchor", selection(line, chosen, DEE_RAISES)}};
    // Works on a copy, so one case's edit does not leak into the next.
    const auto edited = [&](const std::function<void(json&)>& edit) {
        json value = body;
        edit(value);
        return value;
    };
    const qm::testing::Members villains = {{"PokerStars", "Villain"}};
    // This line is normalised first so that it is valid under its own schema. The case that uses
    // it is then refused because a schema-5 line is not a composed one, and not because it is
    // malformed.
    const json captured = qm::prior_lines::normalize(
        {{"schema_version", 5},
         {"family", "draw"},
         {"actor_basis", RECORDED},
         {"bindings", {{{"role", "opponent_1"}, {"basis", "prior_opponent"}, {"anchor_relation", "live"}}}},
         {"steps", json::array({opening_step("opponent_1", "raise")})},
         {"gaps", json::array()},
         {"anchor_gap", "later"},
         {"holding_classifier", nullptr},
         {"opponent_groups", {{{"role", "opponent_1"}, {"group", qm::testing::capture("regs", villains)}}}}});
    // The cases move from the wrapper to its contents. Version true is listed beside 2 because a
    // JSON boolean converts to the integer 1, so the check has to look at the type as well. The
    // padding string is 8 * 1024 * 1024 = 8388608 bytes by itself, so the JSON around it takes the
    // body over the limit.
    const struct {
        const char* name;
        json value;
        std::string expected;
    } cases[] = {
        {"an extra member", edited([](json& v) { v["limit"] = 1; }), composed::WRAPPER},
        {"schema_version 2", edited([](json& v) { v["schema_version"] = 2; }), composed::WRAPPER},
        {"schema_version true", edited([](json& v) { v["schema_version"] = true; }), composed::WRAPPER},
        {"a text question", edited([](json& v) { v["request"] = "{}"; }), composed::WRAPPER},
        {"a body over 8 MiB", edited([](json& v) { v["request"]["pad"] = std::string(8388608, 'x'); }),
         "Composed evidence exceeds 8 MiB; no partial proof was published"},
        {"a malformed selection", edited([](json& v) { v["selected_anchor"]["event_index"] = 4096; }),
         "Selected prior4 account/event is malformed"},
        {"no line", edited([](json& v) { v["request"].erase("prior_line"); }),
         "The selected composed question changed"},
        {"a schema-5 line",
         edited([&](json& v) {
             v["request"]["prior_line"] = captured;
             // The selection's hash is updated with the line; otherwise the case could be refused
             // for a stale hash and would say nothing about the schema.
             v["selected_anchor"]["line_hash"] = canonical_hash(captured);
         }),
         "The selected composed question changed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { composed::detail(service, c.value); }), c.expected) << c.name;
    }
    // The double records each question and counts cancellation checks, so two empty tallies show
    // that the cases above stopped before the report service was used.
    EXPECT_TRUE(service.asked.empty());
    EXPECT_EQ(service.checks, 0);

    // The hash named by the selection belongs to the line before the edit.
    json edited_line = line;
    // The question and the line argument both carry the edited clause and agree with each other.
    // Only the hash in the selection still belongs to the old line.
    edited_line["bound_context"][0]["presence"] = "folded";
    EXPECT_EQ(refusal([&] {
                  composed::prove(service, question(edited_line), selection(line, chosen, DEE_RAISES), edited_line);
              }),
              "The selected composed question changed");
    EXPECT_TRUE(service.asked.empty());
}

TEST_F(ComposedLineProof, ARecordedLineWithoutMoneyPublishesNoMoneyProofs) {
    // "folded" asks where the opponent stands in the hand and not what stack is left, so this
    // recorded line needs no ledger.
    const json line = line6(RECORDED, "live", {clause("anchor", "villain", "folded")});
    const json chosen = witness(line, DEE_RAISES, "Bob");
    const json packet = prove(line, chosen, DEE_RAISES);
    EXPECT_EQ(packet["kind"], "composed_line_proof");
    EXPECT_EQ(packet["witness"], chosen);
    // The proof lists are present and empty instead of being left out, while the money generation
    // checked below is absent altogether.
    EXPECT_EQ(packet["price_proofs"], json::array());
    EXPECT_EQ(packet["stack_proofs"], json::array());
    EXPECT_EQ(packet["group_matches"], json::array());
    EXPECT_EQ(packet["opponent_group_receipt"], qm::prior_opponent_groups::receipt({}));
    EXPECT_FALSE(packet.contains("causal_wager_generation"));
    ASSERT_EQ(service.asked.size(), 1u);
    // The rerun asks for the single hand on the page and starts at its beginning: limit 1 and
    // offset 0.
    const json& asked = service.asked.front()["params"];
    EXPECT_FALSE(asked.contains("include_review"));
    EXPECT_EQ(asked["limit"], 1);
    EXPECT_EQ(asked["offset"], 0);

    // The page set by the earlier prove call is still in the double, so these two questions differ
    // from the accepted one only in their pins. A money pin is refused on a line that needs none,
    // and an empty generation pin does not count as a pin.
    json borrowed = question(line);
    borrowed["expected_causal_wager_generation"] = generation;
    EXPECT_EQ(refusal([&] { composed::prove(service, borrowed, selection(line, chosen, DEE_RAISES), line); }),
              "A recorded composed line cannot borrow money authority");
    json unpinned = question(line);
    unpinned["expected_generation"] = "";
    EXPECT_EQ(refusal([&] { composed::prove(service, unpinned, selection(line, chosen, DEE_RAISES), line); }),
              "Selected composed evidence requires complete current source and generation pins");

    // Each edit is applied before the witness is hashed again, so the content itself must be
    // refused. Even an empty object in place of the round stack list is rejected, since it is not
    // the absent or empty list that a line without money allows.
    const struct {
        const char* name;
        std::function<void(json&)> edit;
        std::string expected;
    } witnesses[] = {
        {"a price reference", [&](json& w) { w["wager_proof_refs"] = json::array({refs[0]}); },
         "A recorded composed witness cannot publish unrequested money proofs"},
        {"a round stack list that is not a list", [](json& w) { w["round_stack_proof_refs"] = json::object(); },
         "A recorded composed witness cannot publish unrequested money proofs"},
        {"another anchor", [](json& w) { w["anchor_event_index"] = 5; },
         "The selected composed witness source authority changed"},
        {"another basis", [](json& w) { w["actor_basis"] = RETAINED; },
         "The selected composed witness source authority changed"},
    };
    for (const auto& c : witnesses) {
        json edited = chosen;
        c.edit(edited);
        EXPECT_EQ(refusal([&] { prove(line, edited, DEE_RAISES); }), c.expected) << c.name;
    }
    // A page whose witness is not the selected one.
    set_page(chosen, DEE_RAISES);
    // Here the page keeps the original witness while the selection hashes one bound to Ann, so the
    // sample no longer contains the witness that was selected.
    json moved = chosen;
    moved["bindings"][0]["player"] = "Ann";
    EXPECT_EQ(refusal([&] { composed::prove(service, question(line), selection(line, moved, DEE_RAISES), line); }),
              "The selected composed witness is no longer in this exact sample");
}

TEST_F(ComposedLineProof, BoundAccountsMustBelongToTheirCapturedGroups) {
    const json regs = qm::testing::capture("regs", {{"PokerStars", "Bob"}, {"PokerStars", "Cy"}});
    // Neither a clause nor a retained basis asks for money here, so the test deals with the group
    // checks alone.
    const json line = line6(RECORDED, "prior", json::array(), {{{"role", "villain"}, {"group", regs}}});
    const json receipt = qm::prior_opponent_groups::receipt({regs});
    // A match repeats the group's revision and membership hash together with the bound account, so
    // it ties Cy to this exact capture and not just to the alias.
    const json match = {{"role", "villain"},
                        {"alias_id", "regs"},
                        {"alias_revision", regs["alias_revision"]},
                        {"membership_hash", regs["membership_hash"]},
                        {"room", "PokerStars"},
                        {"player", "Cy"}};
    json chosen = witness(line, DEE_RAISES, "Cy");
    chosen["opponent_group_matches"] = {match};
    const json packet = prove(line, chosen, DEE_RAISES, 0, receipt);
    EXPECT_EQ(packet["group_matches"], json::array({match}));
    EXPECT_EQ(packet["opponent_group_receipt"], receipt);

    // Ann is put in both the binding and the match so that the two agree. What remains wrong is
    // that the capture holds only Bob and Cy.
    json outside = witness(line, DEE_RAISES, "Ann");
    json outside_match = match;
    outside_match["player"] = "Ann";
    outside["opponent_group_matches"] = {outside_match};
    json unmatched = chosen;
    unmatched["opponent_group_matches"] = json::array();
    // The receipt is compared with the groups captured in the line, the account with the group's
    // members, and the matches with the bindings. Each case breaks one of these and keeps the
    // other two intact or out of reach.
    const struct {
        const char* name;
        json chosen;
        json receipt;
        std::string expected;
    } cases[] = {
        {"a page without the group", chosen, qm::prior_opponent_groups::receipt({}),
         "The selected composed opponent group authority changed"},
        {"an account outside the group", outside, receipt,
         "The selected bound account is outside its captured opponent group"},
        {"missing matches", unmatched, receipt,
         "The selected composed group matches differ from its exact bound identities"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { prove(line, c.chosen, DEE_RAISES, 0, c.receipt); }), c.expected) << c.name;
    }
}

// Ann's raise set the price Dee faces at the anchor, so a retained-basis
// "current_aggressor" line must list exactly the anchor's price.
TEST_F(ComposedLineProof, RetainedPricesAreProvedFromTheVerifiedLedger) {
    const json line = line6(RETAINED, "current_aggressor", {clause("anchor", "villain", "live")});
    // The reference names the decision and its stored proof hash. Dee is the one facing the price,
    // while Ann, who set it, appears only inside the proof as wager_actor.
    const json anchor_ref = {{"player", "Dee"}, {"event_index", 6}, {"proof_sha256", price(DEE_RAISES)}};
    json chosen = witness(line, DEE_RAISES, "Ann");
    chosen["wager_proof_refs"] = {anchor_ref};
    const json packet = prove(line, chosen, DEE_RAISES);
    EXPECT_EQ(packet["causal_wager_generation"], generation);
    ASSERT_EQ(packet["price_proofs"].size(), 1u);
    const json& proof = packet["price_proofs"][0]["proof"];
    EXPECT_EQ(proof["decision"]["proof_sha256"], anchor_ref["proof_sha256"]);
    EXPECT_EQ(proof["decision"]["wager_actor"], "Ann");
    // Every money event before the decision's price: posts, call, Ann's
    // raise and Cy's call.
    ASSERT_EQ(proof["transitions"].size(), 5u);
    // The decision is event 6, but its prefix stops at event 5: the price is what Dee faced before
    // her own raise moved any money. The prefix hash is therefore the hash of transition 5.
    EXPECT_EQ(proof["transitions"].back()["event_index"], 5);
    EXPECT_EQ(proof["prefix_sha256"], transition_hash(hand, 5));
    // Counts every transition and decision of the hand, including those after the anchor, because
    // the whole ledger is verified and not only the prefix that gets published.
    const int64_t rows = *db.query_int64("SELECT (SELECT COUNT(*) FROM causal_wager_transitions WHERE hand_row_id=" +
                                         std::to_string(hand) +
                                         ")+(SELECT COUNT(*) FROM causal_wager_decisions WHERE hand_row_id=" +
                                         std::to_string(hand) + ")");
    // One cancellation check before each transition, decision and price.
    EXPECT_EQ(service.checks, rows + 1);

    // This is a genuine price with its right hash, but the line has no step at Cy's call, so no
    // frame of the line asks for it.
    const json cy_ref = {{"player", "Cy"}, {"event_index", 5}, {"proof_sha256", price(CY_CALLS)}};
    json forged = anchor_ref;
    forged["proof_sha256"] = std::string(64, '0');
    json extra = anchor_ref;
    extra["round"] = 0;
    // The inventory has to cover each required frame once, no more and no less. The extra member
    // and the text index show that a reference is a closed shape with exact types: "6" is not
    // accepted for 6.
    const struct {
        const char* name;
        json refs;
        std::string expected;
    } cases[] = {
        {"the anchor missing", json::array(),
         "The selected retained-price inventory does not cover its exact line conditions"},
        {"the anchor twice", {anchor_ref, anchor_ref}, "A selected price reference is outside its exact line frame"},
        {"a frame of no step", {cy_ref, anchor_ref}, "A selected price reference is outside its exact line frame"},
        {"a forged proof hash", {forged}, "The selected composed retained-price proof changed"},
        {"an extra member", {extra}, "A selected composed price reference is malformed"},
        {"a text event index", {{{"player", "Dee"}, {"event_index", "6"}, {"proof_sha256", price(DEE_RAISES)}}},
         "A selected composed price event index is inexact"},
    };
    for (const auto& c : cases) {
        json edited = chosen;
        edited["wager_proof_refs"] = c.refs;
        EXPECT_EQ(refusal([&] { prove(line, edited, DEE_RAISES); }), c.expected) << c.name;
    }
    // Only the witness's own generation is changed, and its hash is taken again, so the refusal
    // comes from comparing the generation and not from the selection.
    json stale = chosen;
    stale["causal_wager_generation"] = "1";
    EXPECT_EQ(refusal([&] { prove(line, stale, DEE_RAISES); }), "The selected composed money witness changed");
}

// A damaged ledger is refused as a whole, whichever selected frame it
// touches. Each damage runs inside a savepoint that is rolled back, with
// the sidecar's triggers (which would drop a changed header) switched off
// so that the damage stays in place.
TEST_F(ComposedLineProof, TheWholeLedgerIsVerified) {
    const json line = line6(RETAINED, "current_aggressor", {clause("anchor", "villain", "live")});
    json chosen = witness(line, DEE_RAISES, "Ann");
    chosen["wager_proof_refs"] = {{{"player", "Dee"}, {"event_index", 6}, {"proof_sha256", price(DEE_RAISES)}}};
    // Limits each damage statement to the fixture's hand.
    const std::string at = " WHERE hand_row_id=" + std::to_string(hand);
    // Keeps the rows hash consistent with damaged rows, so that the damage
    // itself must be found.
    const auto rehash = [&] {
        // The rows are read in event order and with the projection's own column lists, because the
        // canonical hash depends on the order and content of both arrays. A different order would
        // fail as a changed rows hash and hide the damage under test.
        std::vector<json> decisions, transitions;
        auto d = db.prepare(std::string("SELECT ") + qm::causal_wager_projection::DECISION_COLUMNS +
                            " FROM causal_wager_decisions" + at + " ORDER BY event_index");
        while (d.step()) decisions.push_back(qm::causal_wager_projection::row_json(d, qm::causal_wager_projection::DECISION_COLUMNS));
        auto t = db.prepare(std::string("SELECT ") + qm::causal_wager_projection::TRANSITION_COLUMNS +
                            " FROM causal_wager_transitions" + at + " ORDER BY event_index");
        while (t.step()) transitions.push_back(qm::causal_wager_projection::row_json(t, qm::causal_wager_projection::TRANSITION_COLUMNS));
        db.prepare("UPDATE causal_wager_hands SET proof_rows_sha256=?1" + at)
            .bind(1, canonical_hash({{"decisions", decisions}, {"transitions", transitions}}))
            .run();
    };
    // Picks the second transition by position, so no event index is written into the cases. The
    // second one has a predecessor, which makes its previous hash a real link to break.
    const std::string second =
        "(SELECT event_index FROM causal_wager_transitions" + at + " ORDER BY event_index LIMIT 1 OFFSET 1)";
    // The three rehashed cases have a consistent rows hash, so the transition chain or a
    // decision's own proof has to reveal them. The others leave the header as the damage made it
    // and are caught by row counts, certification, the event bound or the fact binding. The bound
    // is probed with 4097.
    const struct {
        const char* name;
        std::string damage;
        bool rehashed;
        std::string expected;
    } cases[] = {
        {"a broken second previous hash",
         "UPDATE causal_wager_transitions SET previous_sha256='" + std::string(64, 'a') + "'" + at +
             " AND event_index=" + second,
         true, "The selected money transition chain is incomplete or changed"},
        {"a second transition of another kind",
         "UPDATE causal_wager_transitions SET kind='fold'" + at + " AND event_index=" + second, true,
         "The selected money transition chain is incomplete or changed"},
        {"a decision row edited after its proof", "UPDATE causal_wager_decisions SET actor_stack=actor_stack+1" + at,
         true, "The selected money decision proof changed"},
        {"a removed transition row", "DELETE FROM causal_wager_transitions" + at + " AND event_index=" + second,
         false, "The selected typed ledger is incomplete or changed"},
        {"a short decision count", "UPDATE causal_wager_hands SET decision_count=decision_count-1" + at, false,
         "The selected typed ledger is incomplete or changed"},
        {"a queued hand", "INSERT INTO causal_wager_pending(hand_row_id, revision) VALUES (" + std::to_string(hand) +
             ", 1)", false, "The selected composed money source is no longer certified"},
        {"an unknown header", "UPDATE causal_wager_hands SET fact_version=9" + at, false,
         "The selected composed money source is no longer certified"},
        {"an event count past the bound", "UPDATE causal_wager_hands SET source_event_count=4097" + at, false,
         "The selected money source exceeds its bounded event contract"},
        {"another fact binding", "UPDATE causal_wager_hands SET fact_binding_sha256='" + std::string(64, 'b') + "'" +
             at, false, "The selected composed fact bag changed"},
    };
    for (const auto& c : cases) {
        db.exec("SAVEPOINT damage");
        // This switch belongs to the connection and is not undone by the savepoint, so it has to
        // be turned back on by hand. The rehash also runs inside the switched-off span, since it
        // updates the header.
        sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
        db.exec(c.damage);
        if (c.rehashed) rehash();
        sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
        // An EXPECT lets the loop go on after a failure. An ASSERT would leave the test before the
        // rollback and keep the damage in place.
        EXPECT_EQ(refusal([&] { prove(line, chosen, DEE_RAISES); }), c.expected) << c.name;
        // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it,
        // so the next case can start its own.
        db.exec("ROLLBACK TO damage; RELEASE damage");
    }
    // The same witness is accepted again, which shows that the rollbacks restored the ledger and
    // that the refusals above came from the damage.
    EXPECT_NO_THROW(prove(line, chosen, DEE_RAISES));
}

// Cy called 2 over the blind of 2 before the anchor: 96 of 100 left.
TEST_F(ComposedLineProof, BoundStacksAreRecomputedFromTheLedgerPrefix) {
    // "actionable" depends on the opponent having chips left, so this recorded line needs a stack
    // proof although it needs no price.
    const json line = line6(RECORDED, "live", {clause("anchor", "villain", "actionable")});
    const json extra = {{"role", "villain"}, {"at", "anchor"}};
    json chosen = witness(line, DEE_RAISES, "Cy");
    // The frame is Dee's raise at 6 and the prefix ends at 5, the last transition before it. Cy
    // has paid the blind of 2 and a call of 2, so 100 - 4 = 96.
    chosen["stack_proof_refs"] = {stack_ref(extra, DEE_RAISES, "Cy", 100, 96, 5)};
    const json packet = prove(line, chosen, DEE_RAISES);
    ASSERT_EQ(packet["stack_proofs"].size(), 1u);
    const json& stack = packet["stack_proofs"][0];
    EXPECT_EQ(stack["kind"], "bound_opponent");
    EXPECT_EQ(stack["reference"], chosen["stack_proof_refs"][0]);
    EXPECT_EQ(stack["proof"]["stack"], 96);
    // The account in the proof carries room and seat, which the reference does not state; they are
    // filled in on the proving side.
    EXPECT_EQ(stack["proof"]["account"], json({{"room", "PokerStars"}, {"player", "Cy"}, {"seat", 3}, {"starting_stack", 100}}));
    EXPECT_EQ(stack["proof"]["frame"]["kind"], "raise");
    EXPECT_EQ(stack["proof"]["frame"]["round"], 0);
    EXPECT_EQ(stack["proof"]["transitions"].size(), 5u);
    EXPECT_EQ(packet["price_proofs"], json::array());

    // A clause at a step takes that step's chosen event as its frame: Cy
    // before calling had paid the blind only.
    json stepped = line6(RECORDED, "live", {clause(0, "villain", "actionable")});
    stepped["steps"] = json::array({opening_step("villain", "call")});
    json at_step = witness(stepped, DEE_RAISES, "Cy");
    at_step["steps"] = {{{"step_index", 0}, {"event_index", CY_CALLS.index}, {"player", "Cy"}, {"kind", "call"}}};
    // The prefix ends at 3 because the call at 5 is the frame itself and must not be counted. Only
    // the blind is gone, so the stack is 100 - 2 = 98.
    at_step["stack_proof_refs"] = {stack_ref({{"role", "villain"}, {"at", 0}}, CY_CALLS, "Cy", 100, 98, 3)};
    const json stepped_packet = prove(stepped, at_step, DEE_RAISES);
    EXPECT_EQ(stepped_packet["stack_proofs"][0]["proof"]["stack"], 98);
    EXPECT_EQ(stepped_packet["stack_proofs"][0]["proof"]["frame"]["kind"], "call");
    // The frame player and event still point to Cy's call while `at` now says anchor. The place
    // named and the frame given have to belong together.
    json anchor_framed = at_step;
    anchor_framed["stack_proof_refs"][0]["at"] = "anchor";
    EXPECT_EQ(refusal([&] { prove(stepped, anchor_framed, DEE_RAISES); }),
              "The bound stack proof inventory does not match the selected steps and identities");

    // A stack reference is a closed shape, so even a true extra fact such as Cy's seat is refused.
    json unknown_field = stack_ref(extra, DEE_RAISES, "Cy", 100, 96, 5);
    unknown_field["seat"] = 3;
    json negative = stack_ref(extra, DEE_RAISES, "Cy", 100, -1, 5);
    // The stated amounts are compared with the ledger and not merely with each other: 90 and 86
    // differ by the right 4 chips but are refused because the stored starting stack is 100. A
    // prefix ending at 3 omits Cy's call, so it does not reach the frame.
    const struct {
        const char* name;
        json refs;
        std::string expected;
    } cases[] = {
        {"a stated stack of 0", {stack_ref(extra, DEE_RAISES, "Cy", 100, 0, 5)},
         "The selected stack reference differs from its complete typed money prefix"},
        {"a prefix one transition short", {stack_ref(extra, DEE_RAISES, "Cy", 100, 96, 3)},
         "The selected stack reference differs from its complete typed money prefix"},
        {"another starting stack", {stack_ref(extra, DEE_RAISES, "Cy", 90, 86, 5)},
         "The selected stack reference differs from its complete typed money prefix"},
        {"no reference", json::array(),
         "The bound stack proof inventory does not match the selected steps and identities"},
        {"another opponent", {stack_ref(extra, DEE_RAISES, "Ann", 100, 96, 5)},
         "The bound stack proof inventory does not match the selected steps and identities"},
        {"not a list", json::object(), "The bound stack proof inventory must be a closed list"},
        {"an unsupported field", {unknown_field}, "A composed stack reference has unsupported fields"},
        {"a negative stack", {negative}, "A composed stack reference has inexact amounts, indices or authority hashes"},
    };
    for (const auto& c : cases) {
        json edited = chosen;
        edited["stack_proof_refs"] = c.refs;
        EXPECT_EQ(refusal([&] { prove(line, edited, DEE_RAISES); }), c.expected) << c.name;
    }
}

// Round 2 of the four-player hand was checked by Cy and then Dee, each with
// 90 left after paying 10.
TEST_F(ComposedLineProof, CheckedThroughRoundsProveEveryLiveAccount) {
    const json line = line7(line6(RECORDED, "live", {clause("anchor", "villain", "live")}), {2});
    // Cy's check opens the betting of round 2 and is the frame for every account in that round,
    // including Dee, who checks after him.
    const Event first_check{"Cy", 18};
    const json round = {{"round", 2}};
    json chosen = witness(line, DEE_CHECKS_ROUND_3, "Cy");
    // Event 14 is the last transition before the first check, so both stacks are read at the same
    // point: 100 - 10 = 90. Dee needs a reference although only Cy is bound, because the round's
    // proof covers all live accounts.
    chosen["round_stack_proof_refs"] = {stack_ref(round, first_check, "Cy", 100, 90, 14),
                                        stack_ref(round, first_check, "Dee", 100, 90, 14)};
    const json packet = prove(line, chosen, DEE_CHECKS_ROUND_3);
    EXPECT_EQ(packet["causal_wager_generation"], generation);
    ASSERT_EQ(packet["stack_proofs"].size(), 2u);
    for (const json& proof : packet["stack_proofs"]) {
        EXPECT_EQ(proof["kind"], "checked_through");
        EXPECT_EQ(proof["proof"]["stack"], 90);
        EXPECT_EQ(proof["proof"]["frame"]["kind"], "check");
    }

    json missing = chosen;
    // Removes Dee's reference and leaves only the bound opponent's, which is not enough for a
    // round.
    missing["round_stack_proof_refs"].erase(1);
    EXPECT_EQ(refusal([&] { prove(line, missing, DEE_CHECKS_ROUND_3); }),
              "The round stack proof inventory does not cover every exact live account");
    json wrong_round = chosen;
    // The line asks for round 2 alone, so a reference labelled round 4 leaves Cy uncovered in the
    // round that was asked for.
    wrong_round["round_stack_proof_refs"][0]["round"] = 4;
    EXPECT_EQ(refusal([&] { prove(line, wrong_round, DEE_CHECKS_ROUND_3); }),
              "The round stack proof inventory does not cover every exact live account");
    json unlisted = chosen;
    unlisted["round_stack_proof_refs"] = "none";
    EXPECT_EQ(refusal([&] { prove(line, unlisted, DEE_CHECKS_ROUND_3); }),
              "The round stack proof inventory must be a closed list");

    // A round that is still open at the anchor has no check before it.
    const json open = line7(line6(RECORDED, "live", {clause("anchor", "villain", "live")}), {3});
    // The anchor is the check at event 18, which opens round 2, while the line asks for round 3.
    // Dee's check in that round comes only at event 24, so nothing before the anchor can serve as
    // the frame.
    json early = witness(open, Event{"Cy", 18}, "Dee");
    EXPECT_EQ(refusal([&] { prove(open, early, Event{"Cy", 18}); }), "The checked-through round has no exact first check");
}

TEST_F(ComposedLineProof, ARoundOpenedByABetHasNoFirstCheck) {
    using qm::testing::ev;
    using qm::testing::phase;
    // Counting from 0, phase 1 is event 4, Bob's bet is event 7 and Ann's last check is event 18.
    // The pot collected is 1 + 2 + 1 + 2 + 2 = 8.
    const json bet_first = qm::testing::draw_hand(
        {{"Ann", 1}, {"Bob", 2}},
        {ev("post", "Ann", 1), ev("post", "Bob", 2), ev("call", "Ann", 1), ev("check", "Bob"), phase(1),
         qm::testing::drew("Bob", 1), qm::testing::drew("Ann", 1), ev("bet", "Bob", 2), ev("call", "Ann", 2),
         phase(2), qm::testing::drew("Bob", 0), qm::testing::drew("Ann", 0), ev("check", "Bob"), ev("check", "Ann"),
         phase(3), qm::testing::drew("Bob", 0), qm::testing::drew("Ann", 0), ev("check", "Bob"), ev("check", "Ann"),
         qm::testing::show("Ann", {"7d", "5c", "4h", "3s", "2d"}), qm::testing::show("Bob", {"Kh", "Qh", "Jc", "9d", "8s"}),
         ev("collect", "Ann", 8)},
        "2003");
    ASSERT_EQ(qm::testing::import_hands(store, json::array({bet_first})).imported, 1);
    const int64_t other = qm::testing::row_id_of(store, "2003");
    // The import changes the projection, so the generation is read again before the witness copies
    // it. With the old value the test could be refused for a stale generation and never reach the
    // round.
    generation = qm::causal_wager_projection::generation(db);
    const Event anchor{"Ann", 18};
    // Round 1 was opened by Bob's bet and closed by Ann's call, so it holds no check at all.
    // Rounds 2 and 3 were checked through, but the line does not ask about them.
    const json line = line7(line6(RECORDED, "live", {clause("anchor", "villain", "live")}), {1});
    const json chosen = witness(line, anchor, "Bob", other);
    EXPECT_EQ(refusal([&] { prove(line, chosen, anchor, other); }), "The checked-through round has no exact first check");
}

TEST_F(ComposedLineProof, APacketOverTheBudgetIsRefusedWhole) {
    const json line = line6(RECORDED, "live", {clause("anchor", "villain", "live")});
    json chosen = witness(line, DEE_RAISES, "Cy");
    // The padding sits in the witness, and the packet repeats the witness in full. The limit
    // therefore has to hold for what is published as well as for the body that was received.
    chosen["pad"] = std::string(8388608, 'x');
    EXPECT_EQ(refusal([&] { prove(line, chosen, DEE_RAISES); }),
              "Composed evidence exceeds 8 MiB; no partial proof was published");
}

// A line as a client sends it (bindings and clauses out of order) goes
// through the normaliser inside `detail`, and the witness is the compiler's
// own, so the proof reads what a real research page would carry.
TEST_F(ComposedLineProof, AClientLineAndItsCompiledWitnessProveThroughTheBody) {
    const json sent = {
        {"schema_version", 6},
        {"family", "draw"},
        {"actor_basis", RECORDED},
        {"bindings",
         {{{"role", "villain"}, {"basis", "prior_opponent"}, {"anchor_relation", "live"}},
          {{"role", "opener"}, {"basis", "opening_first_raiser"}, {"anchor_relation", "prior"}}}},
        {"steps", json::array({opening_step("opener", "raise")})},
        {"gaps", json::array()},
        {"anchor_gap", "later"},
        {"holding_classifier", nullptr},
        {"opponent_groups", json::array()},
        {"bound_context", {clause("anchor", "villain", "actionable"), clause("anchor", "opener", "folded")}}};
    // The test needs the normalised form itself, because the witness and the selection hash that
    // form and not the text the client sent.
    const json line = qm::prior_lines::normalize(sent, false);
    ASSERT_NE(canonical_hash(line), canonical_hash(sent));  // the normaliser reordered it

    // Dee bets round 1 after Ann's opening raise and fold; Cy is live with
    // 92 behind (2 posted, 2 and 4 called).
    const Event dee_bets{"Dee", 13};
    // The compiler's result is text, so it is parsed before its hash is taken and its members are
    // read.
    const json chosen = json::parse(qm::testing::text_of(qm::testing::compiled_value(db, line, "2001", dee_bets.index, true)));
    ASSERT_EQ(chosen["bindings"].size(), 2u);
    // The normaliser puts the opener before the villain, the reverse of the order sent, and the
    // witness lists its bindings in that normalised order.
    EXPECT_EQ(chosen["bindings"][0]["player"], "Ann");
    EXPECT_EQ(chosen["bindings"][1]["player"], "Cy");

    // The request carries the line as sent while the selection hashes the normalised one. The two
    // can agree only if detail normalises the line before comparing.
    const auto body = [&](const json& witness) {
        set_page(witness, dee_bets);
        return json{{"schema_version", 1},
                    {"request", question(sent)},
                    {"selected_anchor", selection(line, witness, dee_bets)}};
    };
    const json packet = composed::detail(service, body(chosen));
    EXPECT_EQ(packet["witness"], chosen);
    // Two accounts are bound, but only the villain's "actionable" clause needs a stack. The
    // opener's "folded" clause adds no reference.
    ASSERT_EQ(packet["stack_proofs"].size(), 1u);
    EXPECT_EQ(packet["stack_proofs"][0]["reference"]["player"], "Cy");
    EXPECT_EQ(packet["stack_proofs"][0]["proof"]["stack"], 92);
    EXPECT_EQ(packet["stack_proofs"][0]["proof"]["frame"]["kind"], "bet");

    // Ann is a bound account here, so naming her tests more than membership: the clause belongs to
    // the villain, and her role is the opener.
    const struct {
        const char* name;
        const char* field;
        json value;
        std::string expected;
    } tampered[] = {
        {"a stated stack of 0", "stack", 0, "The selected stack reference differs from its complete typed money prefix"},
        {"a prefix one transition short", "transition_end",
         chosen["stack_proof_refs"][0]["transition_end"].get<int>() - 1,
         "The selected stack reference differs from its complete typed money prefix"},
        {"another opponent", "player", "Ann",
         "The bound stack proof inventory does not match the selected steps and identities"},
    };
    for (const auto& c : tampered) {
        json edited = chosen;
        edited["stack_proof_refs"][0][c.field] = c.value;
        EXPECT_EQ(refusal([&] { composed::detail(service, body(edited)); }), c.expected) << c.name;
    }
}

}  // namespace

// The compiler's witness of a sequence line proves its checked-through
// round through the body: every roster account's stack prefix is recomputed
// from the verified ledger.
TEST_F(ComposedLineProof, ACompiledCheckedThroughWitnessProvesThroughTheBody) {
    // Members of an unnamed namespace stay visible in the rest of the same source file, so the
    // fixture and helpers above can be used here.
    const json sent = line7(line6(RECORDED, "live", {clause("anchor", "villain", "live")}), {2});
    const json line = qm::prior_lines::normalize(sent, false);
    const json chosen =
        json::parse(qm::testing::text_of(qm::testing::compiled_value(db, line, "2001", DEE_CHECKS_ROUND_3.index, true)));
    ASSERT_EQ(chosen["schema_version"], 7);
    // The compiler lists both live accounts by itself, matching the two references written by hand
    // in the earlier round test.
    ASSERT_EQ(chosen["round_stack_proof_refs"].size(), 2u);

    const auto body = [&](const json& witness) {
        set_page(witness, DEE_CHECKS_ROUND_3);
        return json{{"schema_version", 1},
                    {"request", question(sent)},
                    {"selected_anchor", selection(line, witness, DEE_CHECKS_ROUND_3)}};
    };
    const json packet = composed::detail(service, body(chosen));
    EXPECT_EQ(packet["witness"], chosen);
    ASSERT_EQ(packet["stack_proofs"].size(), 2u);
    for (const json& proof : packet["stack_proofs"]) {
        EXPECT_EQ(proof["kind"], "checked_through");
        EXPECT_EQ(proof["proof"]["stack"], 90);
        // Both proofs share event 18, the check that opened round 2, whichever account they cover.
        EXPECT_EQ(proof["proof"]["frame"]["event_index"], 18);
    }

    json stated = chosen;
    // The second reference is the one changed, so the refusal shows that recomputation does not
    // stop after the first account.
    stated["round_stack_proof_refs"][1]["stack"] = 0;
    EXPECT_EQ(refusal([&] { composed::detail(service, body(stated)); }),
              "The selected stack reference differs from its complete typed money prefix");
}
