// The pure parts of line tendencies: the closed question of both versions,
// the component catalog and cutoffs, holding classification, the Merkle
// commitments with their verifiers, and the pinned definitions.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/lines/line_commitments.hpp"
#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/lines/line_tendencies_v2.hpp"
#include "quill_mark/lines/sizing_responses.hpp"
#include "quill_mark/lines/sizing_tells.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "lines/line_question.hpp"

namespace {

using nlohmann::json;
namespace lt = qm::line_tendencies;
namespace v2 = qm::line_tendencies_v2;
namespace lc = qm::line_commitments;

// The third argument takes the place of the database epoch, here a fixed 32-character string, so
// no store is needed. The body passes lt::request as it stands, which lets each test change one
// member and blame the refusal on that change.
json question(const std::string& variant = "deuce_triple") {
    return qm::testing::line_question(variant, "Hero", std::string(32, 'a'));
}

// Starts from the first-version body, overwrites schema_version and mode, and adds round and
// grouping, the two members that only version 2 knows. The cutoff stays as question() left it, so
// a caller asking for "bluffs" must set one itself.
json question2(int round = 3, const std::string& mode = "folds") {
    json body = question();
    body["schema_version"] = 2;
    body["round"] = round;
    body["grouping"] = "round_line";
    body["mode"] = mode;
    return body;
}

// Fits games whose only component is a low half. The rank is the highest card that still counts as
// value: with rank 8, a clean 8-6-4-3-2 is value and a 9-7-4-3-2 is not.
json low_cutoff(int rank) {
    return {{"value_if", "any_component"}, {"components", {{{"half", "low"}, {"kind", "low_max_high"}, {"rank", rank}}}}};
}

// Turns a call into a string so that one EXPECT_EQ covers both outcomes. Only ValueError is
// caught; an exception of another type leaves the helper and fails the test instead of passing for
// a refusal.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const qm::core::ValueError& error) {
        // The text is copied into the returned string here, because the error object is gone once
        // the handler ends.
        return error.what();
    }
    return "accepted";
}

// Each row edits an otherwise accepted question, and the exact message shows which check answered.
// Messages are compared whole, so rewording one in the library breaks its row here.
TEST(LineTendencyQuestions, RefusalsComeInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        // Passed on as the second argument of lt::request. False checks a report question, true
        // checks a request for source hands, which needs a selection and both pins.
        bool hands;
        std::string message;
    };
    // The schema rows guard the type as well as the value. In nlohmann::json the number 1.0
    // compares equal to 1, so a plain comparison would let the float through; the expected refusal
    // needs an integer check. The boolean floor likewise must not pass as a count.
    const std::vector<Case> cases = {
        {"extra member", [](json& b) { b["extra"] = 1; }, false, "Choose the complete historical line question"},
        {"missing member", [](json& b) { b.erase("sort"); }, false, "Choose the complete historical line question"},
        {"text schema", [](json& b) { b["schema_version"] = "1"; }, false, "Unsupported line-tendency schema"},
        {"float schema", [](json& b) { b["schema_version"] = 1.0; }, false, "Unsupported line-tendency schema"},
        {"unknown filter", [](json& b) { b["filters"]["colour"] = "red"; }, false, "Unknown line filters"},
        {"no currency", [](json& b) { b["filters"].erase("currency"); }, false,
         "Choose one exact pure draw game, ruleset, currency and unit scale"},
        {"mode", [](json& b) { b["mode"] = "calls"; }, false, "Choose folds or final-round bluffs"},
        {"position", [](json& b) { b["opponent_position"] = "XX"; }, false, "Choose a canonical opponent position"},
        {"fold cutoff", [](json& b) { b["cutoff"] = low_cutoff(8); }, false,
         "Fold frequencies do not accept holding cutoffs"},
        {"filter player differs", [](json& b) { b["filters"]["player"] = "Villain"; }, false,
         "The account and filters disagree"},
        {"alias with player",
         [](json& b) {
             // The filter names Hero, the same player the account question uses, so the refusal
             // comes from joining an alias with a player filter and not from two names that
             // differ.
             b["population"] = {{"kind", "alias"}, {"id", "regs"}, {"revision", std::string(64, 'b')}};
             b["filters"]["player"] = "Hero";
         },
         false, "An alias cannot substitute a single account filter"},
        {"other population", [](json& b) { b["population"] = {{"kind", "table"}}; }, false,
         "Choose an exact historical account or alias"},
        {"boolean floor", [](json& b) { b["min_samples"] = true; }, false, "Invalid minimum sample count"},
        {"limit", [](json& b) { b["limit"] = 26; }, false, "Invalid line page limit"},
        {"sort", [](json& b) { b["sort"] = "name"; }, false, "Choose a supported line ordering"},
        {"epoch", [](json& b) { b["expected_database_epoch"] = "A"; }, false, "Choose the current player database"},
        {"summary", [](json& b) { b["expected_summary_hash"] = "abc"; }, false, "Choose the captured line summary"},
        {"selection on report",
         [](json& b) {
             // The selection is well formed in itself. It is refused because the row asks for a
             // report, and a selection belongs to the request for hands.
             b["selection"] = {{"line_id", std::string(64, 'c')}, {"classification", "all"}, {"limit", 1}, {"offset", 0}};
         },
         false, "Open line histories to select a source sample"},
        {"hands without pins",
         [](json& b) {
             // Only the source revision is set here. The row shows that a revision without a
             // summary hash is not enough to open hands, even with a complete selection.
             b["expected_source_revision"] = "r";
             b["selection"] = {{"line_id", std::string(64, 'c')}, {"classification", "all"}, {"limit", 1}, {"offset", 0}};
         },
         true, "Line histories require their exact source and summary"},
        {"hands with a bluff class in fold mode",
         [](json& b) {
             // Both pins are present, so checking gets as far as the selection. The class
             // "unknown" belongs to bluff questions, while the body is still in its default fold
             // mode.
             b["expected_source_revision"] = "r";
             b["expected_summary_hash"] = std::string(64, 'd');
             b["selection"] = {
                 {"line_id", std::string(64, 'c')}, {"classification", "unknown"}, {"limit", 1}, {"offset", 0}};
         },
         true, "Choose a returned line and recorded classification"},
    };
    // The body is built anew for each row, so an edit never carries over into the next one.
    for (const Case& c : cases) {
        json body = question();
        c.edit(body);
        EXPECT_EQ(refusal([&] { lt::request(body, c.hands); }), c.message) << c.name;
    }
}

// Admission turns the nested question into a flat filter set: the player comes from the
// population, since the filters of question() name none, and the source revision is handed through
// unchanged.
TEST(LineTendencyQuestions, AcceptedQuestionPinsTheAccountAndAdmitsItsContext) {
    json body = question();
    body["expected_source_revision"] = "rev:1:2";
    const json admitted = lt::admission(body, false);
    EXPECT_EQ(admitted["player"], "Hero");
    EXPECT_EQ(admitted["room"], "PokerStars");
    EXPECT_EQ(admitted["expected_source_revision"], "rev:1:2");
    EXPECT_EQ(admitted["expected_dataset"], "user");
}

// One population check serves the line tendency and both sizing routes;
// each route keeps its own words, and an alias keeps no account filter.
TEST(LineTendencyQuestions, PopulationRefusalsKeepEachRoutesWords) {
    // The sizing requests are the line question without its line members.
    json single_draw = question("five_card_draw");
    for (const char* member : {"mode", "cutoff", "opponent_position", "min_samples", "sort", "limit", "offset"}) {
        single_draw.erase(member);
    }
    // Sizing tells take a cutoff of one kind and one rank, not the value_if and components form of
    // a line question. Sizing responses take none, so only this copy gains the member.
    json tells = single_draw;
    tells["cutoff"] = {{"kind", "high_min_pair"}, {"rank", 10}};
    const json alias = {{"kind", "alias"}, {"id", "regs"}, {"revision", std::string(64, 'b')}};
    // The position in this list is the link to the messages below: fault i must produce
    // messages[i] on each route. A new fault therefore needs a new message in the same place for
    // all three routes. The third fault breaks only the alias id, which may not hold a space; the
    // fourth keeps the alias valid and adds a player filter.
    const std::vector<std::function<void(json&)>> faults = {
        [](json& b) { b["population"] = "Hero"; },
        [](json& b) { b["population"]["room"] = ""; },
        [&](json& b) { b["population"] = alias; b["population"]["id"] = "two words"; },
        [&](json& b) { b["population"] = alias; b["filters"]["player"] = "Hero"; },
        [](json& b) { b["population"] = {{"kind", "table"}}; },
        [](json& b) { b["filters"]["player"] = "Villain"; },
    };
    const struct {
        const char* route;
        json body;
        std::function<json(const json&)> request;
        std::vector<std::string> messages;  // one per fault, in order
    } routes[] = {
        {"line tendencies", question(), [](const json& b) { return lt::request(b, false); },
         {"Choose an exact historical player or alias", "Choose an exact room and player",
          "Choose an existing saved alias", "An alias cannot substitute a single account filter",
          "Choose an exact historical account or alias", "The account and filters disagree"}},
        {"sizing tells", tells, [](const json& b) { return qm::sizing_tells::request(b, false); },
         {"Choose one exact player or saved alias", "Choose one exact room and player", "Choose a saved alias",
          "An alias cannot substitute a single-player filter", "Choose an account or saved alias",
          "The account and filters disagree"}},
        {"sizing responses", single_draw, [](const json& b) { return qm::sizing_responses::request(b, false); },
         {"Choose one exact historical player or saved alias", "Choose one exact room and player",
          "Choose a saved alias", "An alias cannot substitute a single-player filter",
          "Choose an account or saved alias", "The account and filters disagree"}},
    };
    for (const auto& route : routes) {
        // A fatal check, because the loop below indexes messages by the fault number and would
        // read past the end of a shorter list.
        ASSERT_EQ(route.messages.size(), faults.size());
        for (std::size_t i = 0; i < faults.size(); ++i) {
            json body = route.body;
            faults[i](body);
            EXPECT_EQ(refusal([&] { route.request(body); }), route.messages[i]) << route.route << " fault " << i;
        }
        // The alias goes into an untouched body, so the result shows that the fourth fault was
        // refused for its player filter and not for the alias.
        json aliased = route.body;
        aliased["population"] = alias;
        const json filters = route.request(aliased);
        // value() gives null for an absent key, where operator[] on a const object requires the
        // key to exist.
        EXPECT_EQ(filters.value("player", json()), "") << route.route << filters.dump();
        EXPECT_EQ(route.request(route.body)["player"], "Hero") << route.route;
    }
}

// Version 2 repeats the member and schema checks in its own words and adds three of its own: the
// round must exist in the game, the grouping must be one of two names, and a bluff question must
// ask about the last round.
TEST(LineTendencyQuestions, VersionTwoChecksRoundGroupingAndBluffRound) {
    EXPECT_EQ(refusal([] { v2::request(question2(), false); }), "accepted");
    json extra = question2();
    extra["more"] = 1;
    EXPECT_EQ(refusal([&] { v2::request(extra, false); }), "Choose the complete version 2 historical line question");
    // A version-2 body whose schema is text is a first-version question.
    json text_schema = question2();
    // The two versions disagree on the cause. Version 2 finds its full member set and stops at the
    // schema; version 1 stops earlier, at round and grouping, which it doesn't know. So version 1
    // compares the member set before it looks at the schema.
    text_schema["schema_version"] = "2";
    EXPECT_EQ(refusal([&] { v2::request(text_schema, false); }), "Unsupported version 2 line-tendency schema");
    EXPECT_EQ(refusal([&] { lt::request(text_schema, false); }), "Choose the complete historical line question");
    // This game has three draws and so four betting rounds, numbered 0 to 3; 4 is the first number
    // past the end.
    EXPECT_EQ(refusal([] { v2::request(question2(4), false); }), "Invalid selected betting round");
    json grouping = question2();
    grouping["grouping"] = "street";
    EXPECT_EQ(refusal([&] { v2::request(grouping, false); }), "Choose round_line or full_line grouping");
    // The cutoff is set at once so that the round is the only fault left. Moving the round from 0
    // to 3, with nothing else changed, gets the same body accepted.
    json bluff = question2(0, "bluffs");
    bluff["cutoff"] = low_cutoff(8);
    EXPECT_EQ(refusal([&] { v2::request(bluff, false); }), "Bluff frequencies require the final betting round");
    bluff["round"] = 3;
    EXPECT_EQ(refusal([&] { v2::request(bluff, false); }), "accepted");
}

// The catalog fixes which components a game has, their order, the kind of cutoff each takes and
// its rank range. The cutoff check then holds a request against that list.
TEST(LineTendencyCutoffs, CatalogOrderAndRefusals) {
    const json catalog = lt::catalog("badeucey");
    EXPECT_EQ(catalog["final_round"], 3);
    EXPECT_EQ(catalog["components"][0]["half"], "low");
    // The bounds are inclusive at the low end at least: the badugi cutoff used further down has
    // rank 5 and is accepted.
    EXPECT_EQ(catalog["components"][1], (json{{"half", "badugi"}, {"kind", "badugi_max_high"}, {"min_rank", 5}, {"max_rank", 14}}));
    EXPECT_EQ(lt::catalog("five_card_draw")["components"].size(), 1u);
    EXPECT_EQ(refusal([] { lt::catalog("holdem"); }), "Choose a supported pure draw game");

    const json low = {{"half", "low"}, {"kind", "low_max_high"}, {"rank", 7}};
    const json badugi = {{"half", "badugi"}, {"kind", "badugi_max_high"}, {"rank", 5}};
    // The components are sent with badugi first and come back with low first. Putting them in
    // catalog order gives two spellings of one cutoff the same form.
    const json normal = lt::cutoff({{"value_if", "any_component"}, {"components", {badugi, low}}}, "badeucey");
    EXPECT_EQ(normal["components"], json::array({low, badugi}));
    EXPECT_EQ(refusal([&] { lt::cutoff({{"value_if", "any_component"}, {"components", {low}}}, "badeucey"); }),
              "Choose one explicit cutoff for every game component");
    // The half is right but the kind belongs to a high hand, so matching on the half alone would
    // not be enough.
    EXPECT_EQ(refusal([&] {
                  lt::cutoff({{"value_if", "any_component"},
                              {"components", {{{"half", "low"}, {"kind", "high_min_pair"}, {"rank", 8}}}}},
                             "deuce_triple");
              }),
              "Choose one matching cutoff for each component");
    // In deuce-to-seven low the ace is high and straights count against the hand, so 6-5-4-3-2 is
    // no low and 7-5-4-3-2 is the best one. A six can never be the top card of a qualifying hand,
    // hence the refusal below 7.
    EXPECT_EQ(refusal([] { lt::cutoff(low_cutoff(6), "deuce_triple"); }), "Invalid component cutoff rank");
}

// A holding is a value candidate as soon as one component meets its cutoff, and a bluff candidate
// when its cards are complete and none does.
TEST(LineTendencyCutoffs, HoldingClassification) {
    struct Case {
        const char* variant;
        json cards;
        json cutoff;
        const char* expected;
    };
    // Rank 13 is generous on purpose: the badugi row must fail because the pair of fours leaves
    // only three usable cards, not because a card is too high.
    const json badugi_cutoff = {{"value_if", "any_component"},
                                {"components", {{{"half", "badugi"}, {"kind", "badugi_max_high"}, {"rank", 13}}}}};
    // K-K-7-7-2 has no low, yet it counts as value: two pairs beat the pair of aces that rank 14
    // asks for on the high half, and one half is enough.
    const json archie_cutoff = {{"value_if", "any_component"},
                                {"components",
                                 {{{"half", "high"}, {"kind", "high_min_pair"}, {"rank", 14}},
                                  {{"half", "low"}, {"kind", "low_max_high"}, {"rank", 5}}}}};
    // The first four rows share a cutoff of 8. An eight-high passes and a nine-high fails on rank;
    // the pair of eights and the five clubs fail although no card is above 8, since pairs and
    // flushes spoil a deuce-to-seven low.
    const std::vector<Case> cases = {
        {"deuce_triple", {"8c", "6d", "4h", "3s", "2c"}, low_cutoff(8), "value_candidate"},
        {"deuce_triple", {"9c", "7d", "4h", "3s", "2c"}, low_cutoff(8), "bluff_candidate"},
        {"deuce_triple", {"8c", "8d", "4h", "3s", "2c"}, low_cutoff(8), "bluff_candidate"},
        {"deuce_triple", {"8c", "6c", "4c", "3c", "2c"}, low_cutoff(8), "bluff_candidate"},
        {"badugi", {"2c", "3d", "4h", "4s"}, badugi_cutoff, "bluff_candidate"},
        {"archie", {"Kc", "Kd", "7h", "7s", "2c"}, archie_cutoff, "value_candidate"},
    };
    for (const Case& c : cases) {
        const json result = lt::classify_holding({{"cards", c.cards}}, c.variant, c.cutoff);
        EXPECT_EQ(result["classification"], c.expected) << c.cards.dump();
        EXPECT_TRUE(result["detail"].is_object());
    }
    // One missing card is never a bluff.
    const json partial = lt::classify_holding({{"cards", {"8c", "6d", "4h", "3s"}}, {"unknown_count", 1}},
                                              "deuce_triple", low_cutoff(8));
    // With 8-6-4-3 held, a deuce would make value and a king would not, so neither class can be
    // claimed yet.
    EXPECT_EQ(partial["classification"], "unknown");
}

// ---- Merkle commitments ----

json leaf(int64_t hand, const std::string& actor, int64_t event, json order, const std::string& classification) {
    // Hand, actor and event index together identify a leaf; the other members are only hashed with
    // it. source_order is passed as json because one golden leaf has null there. The prefix hash
    // is that of an empty list.
    return {{"line_id", std::string(64, '1')},
            {"hand_id", hand},
            {"source_digest", std::string(64, 'a')},
            {"actor", actor},
            {"event_index", event},
            {"source_order", std::move(order)},
            {"round", 0},
            {"classification", classification},
            {"full_prefix_hash", qm::hud_manifest::canonical_hash(json::array())}};
}

// Listed out of order on purpose. Commitment order is by hand, then actor, then event: hand 3,
// hand 7 alice, hand 7 bob, hand 12 event 4, hand 12 event 11. The last two share hand and actor,
// so only the event index separates them.
std::vector<json> golden_leaves() {
    return {leaf(7, "alice", 9, 14, "fold"), leaf(7, "bob", 9, 14, "call"), leaf(12, "alice", 11, nullptr, "raise"),
            leaf(3, "Zed", 5, 2, "fold"), leaf(12, "alice", 4, 6, "fold")};
}

// The literal hashes pin the canonical form, the leaf order and the tree layout together. A change
// in any of them moves the roots, and proofs made against earlier roots stop verifying.
TEST(LineCommitments, GoldenRootsAndLeaves) {
    const auto leaves = golden_leaves();
    const auto all = lc::source_tree(leaves);
    EXPECT_EQ(all.levels[0][0], "26ba2b67a1a2239448bf9f561df903cee65917b38e97cd428cf6b51c9a3e6c4a");
    EXPECT_EQ(all.commitment, (json{{"root", "97909ace42bc11ae5dff8fd2c67d6a4a1aad10c82f0584b7ba724b53a1d530d1"},
                                    {"leaf_count", 5}}));
    // The first three in commitment order.
    const auto three = lc::source_tree({leaves[3], leaves[0], leaves[1]});
    EXPECT_EQ(three.commitment["root"], "9f88b7598c3e3571868a00d149eb0006fa78b4dc1ddc0662ccd739bd1a9ab5f6");
    // The response leaf names its source leaf by hash, which ties the outcome to one decision. A
    // known outcome goes with a null reason.
    const json response = {{"parent_leaf_hash", all.levels[0][0]},
                           {"root_action", "raise"},
                           {"state", "known"},
                           {"outcome", "faced_raise"},
                           {"reason", nullptr},
                           {"witness_hash", qm::hud_manifest::canonical_hash(json::array())}};
    EXPECT_EQ(lc::response_leaf_hash(response), "8ccd4b46b8cb2d276ac4bb2407feb08f573a9ae2b119db423b0795385eb496ef");

    // Any input order gives the same root and proofs.
    std::vector<json> reversed(leaves.rbegin(), leaves.rend());
    const auto again = lc::source_tree(reversed);
    EXPECT_EQ(again.commitment, all.commitment);
    // Proofs are looked up by hand, actor and event, so the caller needn't know where sorting put
    // the leaf.
    EXPECT_EQ(lc::source_proof(again, {12, "alice", 11}), lc::source_proof(all, {12, "alice", 11}));
}

// Each genuine proof is checked first; then copies of one proof are altered in a single place, and
// the message tells which rule caught the change.
TEST(LineCommitments, EveryProofVerifiesAndTamperingFails) {
    const auto leaves = golden_leaves();
    const auto tree = lc::source_tree(leaves);
    for (const json& l : leaves) {
        const json proof = lc::source_proof(
            tree, {l["hand_id"].get<int64_t>(), l["actor"].get<std::string>(), l["event_index"].get<int64_t>()});
        EXPECT_TRUE(lc::verify_source_proof(l, tree.commitment, proof));
    }
    // The last leaf of five sits alone at the odd end of level 0.
    const json& last = leaves[2];  // hand 12, event 11: sorted last
    const json proof = lc::source_proof(tree, {12, "alice", 11});
    // Index 4 of five leaves has no partner at index 5, so the leaf is paired with itself and the
    // first sibling must repeat its own hash.
    ASSERT_EQ(proof["leaf_index"], 4);
    // A surplus level is found only when the recomputed root differs, whereas a proof that is too
    // short is reported as a missing level.
    json extra = proof;
    extra["siblings"].push_back(std::string(64, 'e'));
    EXPECT_EQ(refusal([&] { lc::verify_source_proof(last, tree.commitment, extra); }),
              "Original source proof does not match the captured summary");
    json missing = proof;
    missing["siblings"].erase(missing["siblings"].size() - 1);
    EXPECT_EQ(refusal([&] { lc::verify_source_proof(last, tree.commitment, missing); }),
              "Missing original source proof level");
    // The wrong sibling sits in the self-paired place, so it gets its own message rather than the
    // general root mismatch.
    json odd = proof;
    odd["siblings"][0] = std::string(64, 'f');
    EXPECT_EQ(refusal([&] { lc::verify_source_proof(last, tree.commitment, odd); }), "Invalid duplicated odd source leaf");
    json moved = tree.commitment;
    moved["leaf_count"] = 0;
    EXPECT_EQ(refusal([&] { lc::verify_source_proof(last, moved, proof); }), "Invalid captured source leaf count");

    // One member: the root is its leaf hash and the proof is empty.
    const auto single = lc::source_tree({leaves[0]});
    EXPECT_EQ(single.commitment["root"], lc::source_leaf_hash(leaves[0]));
    EXPECT_EQ(lc::proof(single, 0), (json{{"leaf_index", 0}, {"siblings", json::array()}}));
}

TEST(LineCommitments, LeafRefusals) {
    const auto leaves = golden_leaves();
    // Only source_order differs from the first leaf. It isn't part of the identity, so the two
    // still count as the same decision.
    json twin = leaves[0];
    twin["source_order"] = 99;
    EXPECT_EQ(refusal([&] { lc::source_tree({leaves[0], twin}); }), "Duplicate original line source commitment identity");
    EXPECT_EQ(refusal([] { lc::source_tree({}); }), "Choose a nonempty bounded original source population");
    json bad_actor = leaves[0];
    bad_actor["actor"] = "";
    EXPECT_EQ(refusal([&] { lc::source_leaf_hash(bad_actor); }), "Invalid original line source commitment identity");
    json bad_round = leaves[0];
    bad_round["round"] = 4;
    EXPECT_EQ(refusal([&] { lc::source_leaf_hash(bad_round); }), "Invalid original source round");

    json fold = {{"parent_leaf_hash", std::string(64, '0')},
                 {"root_action", "fold"},
                 {"state", "known"},
                 {"outcome", "faced_raise"},
                 {"reason", nullptr},
                 {"witness_hash", std::string(64, '0')}};
    EXPECT_EQ(refusal([&] { lc::response_leaf_hash(fold); }), "Only a recorded wager can have a wager response");
    // The root action is still a fold, so this body now breaks two rules. The new message shows
    // that state and reason are checked before the action.
    fold["reason"] = "x";
    EXPECT_EQ(refusal([&] { lc::response_leaf_hash(fold); }), "Invalid response source commitment");
    EXPECT_EQ(refusal([] { lc::holding_tree({}); }), "A selected line requires original source members");
    const json holding = {{"parent_leaf_hash", std::string(64, '0')},
                          {"action", "bet"},
                          {"bucket", "unknown"},
                          {"basis", "unknown"},
                          {"witness_hash", std::string(64, '0')}};
    // Three equal holdings are accepted, unlike equal source leaves: the tree keeps the given
    // order and has no identity to compare. Index 2 of three is unpaired, so its first sibling
    // must again be its own hash.
    const auto tree = lc::holding_tree({holding, holding, holding});
    EXPECT_TRUE(lc::verify_holding_proof(holding, tree.commitment, lc::proof(tree, 2)));
    json wrong = lc::proof(tree, 2);
    wrong["siblings"][0] = std::string(64, '9');
    EXPECT_EQ(refusal([&] { lc::verify_holding_proof(holding, tree.commitment, wrong); }),
              "Invalid odd holding source proof");
}

// ---- Definitions ----

TEST(LineTendencyDefinitions, GoldenPins) {
    // These hashes stand for the meaning of the results. If one changes, the definition behind it
    // has changed, and the new literal should be entered only when that was intended.
    EXPECT_EQ(qm::holding_composition::semantic_contract_sha256(),
              "2be1bce15f4233d10f8cc760b06f949e03f6042a143a8da78f1e38cdbc391199");
    EXPECT_EQ(lt::definition_hash(), "eeba363a8234982d516d42674653d2a5df1bc445614efcd46cdcc2ccd7b7ce55");
    EXPECT_EQ(v2::definition_hash(), "1ee49ebf6f0ce556cd0315a70c9e5df9168cd23b09f4d06fd7354710ae708e33");
    // The size counts top-level members, so an added or dropped one shows here at once, next to
    // the less telling hash.
    EXPECT_EQ(lt::contract().size(), 15u);
    EXPECT_EQ(v2::contract().size(), 22u);
}

// ---- Grouping projection ----

json step(const std::string& position, int round, const std::string& kind, json draw_round = nullptr) {
    // A draw step faces "draw" and carries a count of one card; other steps face "none" and have a
    // null count. The default draw_round of null suits the betting steps.
    const bool draw = kind == "draw";
    return {{"action",
             {{"position", position},
              {"round", round},
              {"draw_round", draw_round},
              {"facing", draw ? "draw" : "none"},
              {"kind", kind},
              {"draw_count", draw ? json(1) : json(nullptr)},
              {"size", nullptr}}},
            {"cohort", "opponents"}};
}

// With round_line a step stays only if it is in the selected round and its player is either the
// one acting or a live opponent. Round 2 has four steps here; CO's draw goes because CO is neither
// BTN nor listed as live, which leaves indexes 3, 4 and 6 in their old order. With full_line
// nothing is dropped.
TEST(LineTendencyGrouping, RoundLineKeepsTheSelectedRoundOfLivePlayers) {
    const json full = {step("BTN", 1, "bet"),      step("BB", 1, "call"),         step("SB", 1, "fold"),
                       step("BB", 2, "draw", 2),   step("BTN", 2, "draw", 2),     step("CO", 2, "draw", 2),
                       step("BB", 2, "check")};
    const json current = {{"position", "BTN"}, {"round", 2}, {"draw_round", nullptr}, {"facing", "none"}};
    const json table = {{"live_opponents", {{{"position", "BB"}, {"all_in", false}}}}};
    const json kept = v2::project_prefix(full, "round_line", 2, current, table);
    EXPECT_EQ(kept, (json{full[3], full[4], full[6]}));
    EXPECT_EQ(v2::project_prefix(full, "full_line", 2, current, table), full);
}

}  // namespace
